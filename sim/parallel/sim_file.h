// The "parallel" lines of a run's simulation file (TARVEL_SIM): they set
// up the ports of a simulated board that is installed as the platform's
// parallel-port back end, with timed events. Line based; '#' starts a
// comment; numbers are decimal or 0x-hex.
//
//   parallel LPT<n> [base=N] [unit=NAME] [reading=N] [pipelined]
//            [counter=stepped|real] [start=N] [step=N] [read_step=N]
//            [frequency=N] [version=N] [FAMILY WORDS...]
//   at MS LPT<n> unplug | plug | gone | back | silent [on|off]
//
// `base` is the port's base address (0: "LPT<n> not found"; LPT1 defaults
// to 0x378, LPT2 and LPT3 to 0); `unit` names a converter family that
// registered its model (register_family; "fixed" answers `reading` to
// every conversion); `pipelined` makes each conversion answer the reading
// of the request before it; the counter starts at `start` and runs on
// real time or advances `step` counts a conversion and `read_step` counts
// a counter read. `version` is the kernel driver's version word (board
// wide). `family=NAME` is the same as `unit=NAME`. A converter family's
// model (families/families.h: telva, tesca, dravo, quarn, ebbla) takes the
// line's other words as its own, sets the port's pipelining as the family
// answers, and, on a stepped counter given neither step, steps the counter
// by the family's conversion time at the port's frequency. Events: unplug
// takes the unit off the port, plug puts it back, gone makes the port
// disappear (base address 0, conversions fail), back brings it back,
// silent on|off makes a family's unit stop answering or answer again.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/parallel/sim_parallel.h"

namespace sim::parallel {

struct port_line {
  int lpt = 1;
  int64_t base = -1;  // -1: the board's default
  std::string unit;
  uint16_t reading = 0;
  bool pipelined = false;
  counter_mode mode = counter_mode::stepped;
  uint32_t start = 0, step = 0, read_step = 0, frequency = 0;
  std::vector<std::string> options;  // the family's words, in order
};

struct event_line {
  uint32_t at_ms = 0;
  int lpt = 1;
  std::string action;  // unplug, plug, gone, back, silent
  bool on = true;       // silent on|off
};

struct plan {
  std::vector<port_line> ports;
  std::vector<event_line> events;
  int32_t version = -1;
};

// Reads a simulation text's parallel lines (other families' lines are
// left alone); false with a text naming the line when one of its own is
// not understood.
bool parse_sim_text(const std::string& text, plan& out, std::string& error);

// A family model by name, made from its port line (the family's
// options are the line's words); a factory that does not take the words
// returns nullptr with a text in `error`.
using family_factory = std::function<std::shared_ptr<family>(const port_line& line, std::string& error)>;
void register_family(const std::string& name, family_factory make);
// nullptr: no such family (`error` empty) or words it does not take.
std::shared_ptr<family> make_family(const port_line& line, std::string& error);

// A running simulation: the board it installed and its timed events.
class simulation {
 public:
  ~simulation();
  static std::unique_ptr<simulation> start(const plan& p);
  std::shared_ptr<board> the_board() const { return board_; }
  bool wait_for_events(uint32_t timeout_ms);

 private:
  struct state;
  std::shared_ptr<state> s_;
  std::shared_ptr<board> board_;
};

}  // namespace sim::parallel
