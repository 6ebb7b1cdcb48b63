// What the stand-ins for other makers' drivers share: their units come
// from one family's lines of a run's simulation file,
//
//   FAMILY NAME key=value ...      a unit
//   FAMILY driver key=value ...    settings of the driver itself
//   at MS NAME EVENT [on|off]      detach, attach, silent on|off
//
// an event thread runs the timed events on the platform's clock, and the
// entry points copy their texts into the caller's buffers the same way.
// Each stand-in is also its family's model library (tarvel_sim_FAMILY.so
// links to the driver file), so the platform's loader and the binding
// reach one copy of it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim::standin {

struct unit_line {
  std::string name;
  std::map<std::string, std::string> keys;
  int line = 0;  // in the file, for messages
};

struct event_line {
  uint32_t at_ms = 0;
  std::string name;
  std::string action;  // detach, attach, silent
  bool on = true;
};

struct family_lines {
  std::vector<unit_line> units;
  std::map<std::string, std::string> driver;  // the "driver" line's keys
  std::vector<event_line> events;             // in time order
};

// Reads the lines of `family` and the events that name its units (events
// of other families' units are theirs). False with a text naming the line
// when one is not understood, or a key is not in `allowed` (unit lines) or
// `driver_allowed` (the driver line).
bool parse(const std::string& text, const std::string& family, const std::vector<std::string>& allowed,
           const std::vector<std::string>& driver_allowed, family_lines& out, std::string& error);

// Reads a whole file; false (and a trace line) when it cannot be read.
bool read_file(const char* path, std::string& text);

// Key values: false when the text is not a number within the bounds.
bool integer(const std::string& text, long min, long max, long& out);
bool real(const std::string& text, double& out);
// "A.B.C.D" as the drivers write their version ("A, B, C, D"); empty when
// it is not four numbers.
std::string version_text(const std::string& dotted);

// A text into a caller's buffer of `size` bytes with its terminator, cut
// to fit; the length copied (0 for no buffer).
int16_t copy_text(const std::string& text, char* out, int16_t size);

// Tells the platform's arrival listeners that a unit of the maker's with
// this product id has arrived.
void announce_arrival(uint16_t product_id, const std::string& instance);

// The timed events of a loaded file, each run once on a thread of its own
// when its time has come (counted from `start`); ended (and joined) by
// `stop` or the destructor.
class event_runner {
 public:
  event_runner() = default;
  ~event_runner();
  event_runner(const event_runner&) = delete;
  event_runner& operator=(const event_runner&) = delete;
  void start(std::vector<event_line> events, std::function<void(const event_line&)> run);
  void stop();

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace sim::standin
