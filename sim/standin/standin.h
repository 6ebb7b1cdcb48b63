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
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/trace/trace.h"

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

// What every simulated unit of a stand-in has: its name in the file, its
// serial, whether it is on the bus, silent, or gone while a handle of it
// was open, its handle (0 while not open) and the code its open fails with.
struct unit_base {
  std::string name;
  std::string serial;
  bool attached = true;
  bool silent = false;
  bool gone = false;
  int16_t handle = 0;
  int open_fail = 0;
  // Hooks a unit may hide with its own: what a detach stops, what silence does.
  void on_detach() {}
  void set_silent(bool on) { silent = on; }
};

// The units a stand-in serves and the driver state around them: opening
// the next free unit (at once or in `open_ms` with its progress), handles,
// closing, the last failed open, and the file's timed events. `Unit`
// derives from unit_base and gives `Unit reopened() const`: itself as a
// fresh open finds it (its settings kept, what the last open told it gone).
template <class Unit>
struct unit_table {
  explicit unit_table(std::string version_text) : version(version_text), default_version(std::move(version_text)) {}

  std::mutex m;
  std::vector<Unit> units;
  std::string version;
  const std::string default_version;
  int last_open_error = 0;
  int16_t next_handle = 1;
  bool async_running = false;
  int async_unit = -1;
  uint32_t async_start = 0;
  event_runner events;
  static constexpr uint32_t open_ms = 300;

  // With m held.
  Unit* by_handle(int16_t h) {
    if (h <= 0) return nullptr;
    for (Unit& u : units)
      if (u.handle == h) return &u;
    return nullptr;
  }
  // The unit of a call that must reach it: nullptr when not open or gone.
  Unit* live(int16_t h) {
    Unit* u = by_handle(h);
    return u && !u->gone ? u : nullptr;
  }
  int next_free() const {
    for (size_t i = 0; i < units.size(); ++i)
      if (units[i].attached && units[i].handle == 0) return int(i);
    return -1;
  }
  // Opens unit i: its new handle, or -1 when it fails its open.
  int16_t open_index(int i) {
    Unit& u = units[size_t(i)];
    if (u.open_fail) {
      last_open_error = u.open_fail;
      return -1;
    }
    u = u.reopened();
    u.handle = next_handle;
    next_handle = next_handle == 32767 ? 1 : int16_t(next_handle + 1);
    return u.handle;
  }

  // The driver's open entries.
  int16_t open_next() {
    std::lock_guard<std::mutex> g(m);
    const int i = next_free();
    return i < 0 ? 0 : open_index(i);
  }
  int16_t open_async() {
    std::lock_guard<std::mutex> g(m);
    if (async_running) return -1;
    const int i = next_free();
    if (i < 0) return 0;
    async_running = true;
    async_unit = i;
    async_start = platform::clock::tick_count();
    return 1;
  }
  int16_t open_progress(int16_t* handle, int16_t* percent) {
    std::lock_guard<std::mutex> g(m);
    if (!async_running) return -1;
    const uint32_t passed = platform::clock::elapsed(async_start, platform::clock::tick_count());
    if (passed < open_ms) {
      if (percent) *percent = int16_t(passed * 100 / open_ms);
      return 0;
    }
    async_running = false;
    if (percent) *percent = 100;
    Unit& u = units[size_t(async_unit)];
    int16_t h = 0;
    if (u.attached && u.handle == 0) {
      h = open_index(async_unit);
      if (h < 0) return -1;
    }
    if (handle) *handle = h;
    return 1;
  }
  // Releases a handle; false when it names no unit.
  bool close(int16_t h) {
    std::lock_guard<std::mutex> g(m);
    Unit* u = by_handle(h);
    if (!u) return false;
    *u = u->reopened();
    u->handle = 0;
    return true;
  }

  // A timed event of the file; an arrival is told with the family's product id.
  void run_event(const event_line& e, uint16_t product_id) {
    std::lock_guard<std::mutex> g(m);
    for (Unit& u : units) {
      if (u.name != e.name) continue;
      if (e.action == "detach" && u.attached) {
        u.attached = false;
        u.on_detach();
        if (u.handle) u.gone = true;
      } else if (e.action == "attach" && !u.attached) {
        u.attached = true;
        if (u.gone) u.handle = 0;  // found again only by a new open
        u.gone = false;
        announce_arrival(product_id, u.serial);
      } else if (e.action == "silent" && u.silent != e.on) {
        u.set_silent(e.on);
      }
    }
  }

  // The family's simulation-file entry: reads the file's lines of `family`
  // (unit keys `keys`, the driver line's "version"), `read(lines, units,
  // version, error)` makes the units; 0 when taken, 1 unreadable, 2 not
  // understood (traced). The file's events start.
  template <class Read>
  int load(const char* path, const std::string& family, const std::vector<std::string>& keys, uint16_t product_id,
           Read read) {
    std::string text, error;
    if (!read_file(path, text)) return 1;
    family_lines f;
    std::vector<Unit> loaded;
    std::string v;
    {
      std::lock_guard<std::mutex> g(m);
      v = version;
    }
    if (!parse(text, family, keys, {"version"}, f, error) || !read_version(f, family, v, error) ||
        !read(f, loaded, error)) {
      platform::trace::line(error);
      return 2;
    }
    events.stop();
    {
      std::lock_guard<std::mutex> g(m);
      units = std::move(loaded);
      version = v;
      async_running = false;
      last_open_error = 0;
    }
    events.start(f.events, [this, product_id](const event_line& e) { run_event(e, product_id); });
    return 0;
  }
  // One unit a line: its name; its serial `prefix` + (base + its place)
  // unless `serial=` gives one (shorter than `serial_room`); `openfail=`;
  // every other key goes to `key(unit, key, value)`, which says whether it
  // understood the value. False with the line named in `error`.
  template <class Key>
  static bool read_lines(const family_lines& f, std::vector<Unit>& out, std::string& error, const std::string& prefix,
                         int base, size_t serial_room, Key key) {
    for (const unit_line& l : f.units) {
      Unit u;
      u.name = l.name;
      u.serial = prefix + std::to_string(base + int(out.size()));
      for (const auto& [k, value] : l.keys) {
        long x = 0;
        bool ok = true;
        if (k == "serial") {
          ok = value.size() < serial_room;
          u.serial = value;
        } else if (k == "openfail") {
          ok = integer(value, 1, 1000, x);
          u.open_fail = int(x);
        } else {
          ok = key(u, k, value);
        }
        if (!ok) {
          error = "simulation file line " + std::to_string(l.line) + ": not understood: " + k + "=" + value;
          return false;
        }
      }
      out.push_back(u);
    }
    return true;
  }

  // Takes every unit away and ends the events.
  void stop() {
    events.stop();
    std::lock_guard<std::mutex> g(m);
    units.clear();
    version = default_version;
    async_running = false;
  }

 private:
  static bool read_version(const family_lines& f, const std::string& family, std::string& v, std::string& error) {
    auto it = f.driver.find("version");
    if (it == f.driver.end()) return true;
    v = version_text(it->second);
    if (!v.empty()) return true;
    error = "simulation file: " + family + " driver version=A.B.C.D";
    return false;
  }
};

}  // namespace sim::standin
