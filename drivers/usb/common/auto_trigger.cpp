/*
 * One thread sleeps on an event until Arm sets it, then polls the clock until End, the destructor
 * or the delay ends the wait. When the delay has passed, the forced flag is set before the
 * callback runs, so the callback already sees Forced() true.
 */
#include "drivers/usb/common/auto_trigger.h"

#include "platform/clock/clock.h"

namespace usbdrv {

namespace pk = platform::clock;

AutoTrigger::AutoTrigger(std::function<uint32_t()> delay_ms, std::function<void()> force)
    : delay_ms_(std::move(delay_ms)), force_(std::move(force)) {
  thread_ = std::thread([this] { Body(); });
}

AutoTrigger::~AutoTrigger() {
  // Cleared before the event is set, so that a thread woken from its wait sees it and leaves;
  // otherwise join would not return.
  running_ = false;
  event_.set();
  if (thread_.joinable()) thread_.join();
}

void AutoTrigger::Arm() {
  ended_ = false;
  forced_ = false;
  event_.set();
}

void AutoTrigger::End() { ended_ = true; }

void AutoTrigger::Body() {
  while (running_) {
    event_.wait();
    event_.reset();
    if (!running_) break;
    const uint32_t start = pk::tick_count();
    const uint32_t delay = delay_ms_();
    while (running_ && !ended_) {
      if (pk::elapsed(start, pk::tick_count()) >= delay) {
        forced_ = true;
        force_();
        break;
      }
      pk::sleep_ms(1);
    }
  }
}

}  // namespace usbdrv
