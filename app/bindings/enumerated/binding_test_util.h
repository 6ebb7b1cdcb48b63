// Waits and readings the enumerated bindings' tests share.
#pragma once
#include <chrono>
#include <thread>

#include "app/core/params.h"

namespace enumerated_testing {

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
