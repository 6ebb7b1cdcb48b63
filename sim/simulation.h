// What every family's simulation-file library shares: reading the file and
// handing its text to the family's parser, and running timed events on a
// thread of their own by the platform clock.
#pragma once
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/fs/file.h"
#include "platform/simfile/simfile.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"

namespace sim {

// Reads the file, parses it with `parse(text, plan, error)` and starts it
// with `start(plan)`. 0 when it was taken; 1 when it cannot be read, 2
// when a line is not understood (the trace says which).
template <class Plan, class Parse, class Start>
int load_simulation_file(const char* path, Parse parse, Start start) {
  // Only a regular file of a simulation file's size is read (a FIFO would
  // block, a device could be read without end).
  std::string content, why;
  if (!platform::fs::read_regular_file(path ? path : "", content, platform::simfile::max_file_size, &why)) {
    platform::trace::line(std::string("simulation file not readable: ") + (path ? path : "") + ": " + why);
    return 1;
  }
  std::stringstream text(content);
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

// The thread of a simulation's timed events: started once, stopped (and
// joined) by stop() or at its end; `apply` must not outlive what it uses.
class event_thread {
 public:
  event_thread() = default;
  event_thread(const event_thread&) = delete;
  event_thread& operator=(const event_thread&) = delete;
  ~event_thread() { stop(); }

  template <class Event, class Apply>
  void start(std::vector<Event> events, Apply apply) {
    const uint32_t start_tick = platform::clock::tick_count();
    thread_ = std::thread([this, events = std::move(events), apply, start_tick]() mutable {
      if (run_timed_events(std::move(events), start_tick, stop_, apply)) done_.set();
    });
  }
  void stop() {
    stop_.set();
    if (thread_.joinable()) thread_.join();
  }
  // True when every event has run (waits at most `timeout_ms`).
  bool wait(uint32_t timeout_ms) { return done_.wait(timeout_ms) == platform::sync::wait_result::signalled; }

 private:
  platform::sync::event stop_{true, false};
  platform::sync::event done_{true, false};
  std::thread thread_;
};

}  // namespace sim
