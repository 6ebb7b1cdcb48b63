// What every family's simulation-file library shares: reading the file and
// handing its text to the family's parser, and running timed events on a
// thread of their own by the platform clock.
#pragma once
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"

namespace sim {

// Reads the file, parses it with `parse(text, plan, error)` and starts it
// with `start(plan)`. 0 when it was taken; 1 when it cannot be read, 2
// when a line is not understood (the trace says which).
template <class Plan, class Parse, class Start>
int load_simulation_file(const char* path, Parse parse, Start start) {
  std::ifstream f(path ? path : "", std::ios::binary);
  if (!f) {
    platform::trace::line(std::string("simulation file not readable: ") + (path ? path : ""));
    return 1;
  }
  std::stringstream text;
  text << f.rdbuf();
  Plan plan;
  std::string error;
  if (!parse(text.str(), plan, error)) {
    platform::trace::line(error);
    return 2;
  }
  start(plan);
  return 0;
}

// Runs `apply(e)` for each event (in order of their `at_ms`) once that many
// milliseconds have passed since `start_tick`; false when `stop` was set first.
template <class Event, class Apply>
bool run_timed_events(std::vector<Event> events, uint32_t start_tick, platform::sync::event& stop, Apply apply) {
  namespace pk = platform::clock;
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; });
  for (const Event& e : events) {
    for (;;) {
      const uint32_t passed = pk::elapsed(start_tick, pk::tick_count());
      if (passed >= e.at_ms) break;
      if (stop.wait(std::min<uint32_t>(e.at_ms - passed, 10)) == platform::sync::wait_result::signalled) return false;
    }
    apply(e);
  }
  return true;
}

}  // namespace sim
