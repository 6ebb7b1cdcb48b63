// The auto-trigger of a block that a unit captures on its own trigger: a
// thread that, once armed, waits (a millisecond at a time on the platform
// clock) until the block has ended or was stopped, or until its time has
// passed, and then forces the unit's trigger.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/sync/sync.h"

namespace usbdrv {

class AutoTrigger {
 public:
  // `delay_ms` tells the time of each wait as it starts; `force` runs on the
  // thread when that time has passed.
  AutoTrigger(std::function<uint32_t()> delay_ms, std::function<void()> force);
  // Ends the thread (a wait under way gives up).
  ~AutoTrigger();
  AutoTrigger(const AutoTrigger&) = delete;
  AutoTrigger& operator=(const AutoTrigger&) = delete;

  void Arm();  // a wait from now
  void End();  // the block ended or was stopped: the wait gives up
  bool Forced() const { return forced_; }

 private:
  void Body();
  std::function<uint32_t()> delay_ms_;
  std::function<void()> force_;
  std::atomic<bool> running_{true}, ended_{false}, forced_{false};
  platform::sync::event event_{true, false};
  std::thread thread_;
};

}  // namespace usbdrv
