// Waits and readings the enumerated bindings' tests share.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "app/core/params.h"
#include "platform/clock/clock.h"

namespace enumerated_testing {

// A clock that moves only when told to, or by the time a sleep asks for.
class manual_clock : public platform::clock::source {
 public:
  uint32_t tick() override { return now_; }
  platform::clock::local_time local() override { return platform::clock::local_time{2026, 1, 1, 12, 0, 0, 0, 4}; }
  void sleep(uint32_t ms) override { now_ += ms; }
  void advance(uint32_t ms) { now_ += ms; }

 private:
  std::atomic<uint32_t> now_{1000000};
};

// Runs `step` until `done` holds or `ms` of real time have passed.
template <typename Step, typename Done>
bool run_until(Step step, Done done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    step();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return false;
}

// The parameter's last reading (0 for a parameter that is not defined).
inline float reading(int param) {
  param_record r;
  return param_copy_record(param, r) ? r.last_reading : 0.0f;
}

}  // namespace enumerated_testing
