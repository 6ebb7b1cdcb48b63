// The start of a capture on a unit's operation manager, as the status-
// returning drivers make it: the mode's ring made for the run, its ready
// flag and last status cleared, the worker let run one step, and a wait
// (yielding) until the step has reached its point.
#pragma once
#include <cstdint>

#include "drivers/usblib/modes.h"
#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/status.h"
#include "platform/clock/clock.h"

namespace usbdrv {

// How long a start waits for the worker to reach its point.
constexpr uint32_t mode_start_wait_ms = 5000;

// The ring's status (13 for no samples, 2 without memory), 7 when the step
// does not reach its point in time, else the mode's last status. `Mode`
// has SetTotal(total); `reached()` says the step is there.
template <class Mode, class Reached>
usblib::VeskStatus StepMode(usblib::OperationManager& manager, Mode& mode, uint32_t total, Reached reached) {
  namespace pk = platform::clock;
  const usblib::VeskStatus s = mode.AllocateBuffers(total);
  if (s != usblib::VESK_OK) return s;
  mode.SetTotal(total);
  mode.SetLastStatus(usblib::VESK_OK);
  mode.SetReady(false);
  manager.Step();
  const uint32_t start = pk::tick_count();
  while (!reached()) {
    if (pk::elapsed(start, pk::tick_count()) > mode_start_wait_ms) return usblib::VESK_NOT_RESPONDING;
    pk::sleep_ms(0);
  }
  return mode.LastStatus();
}

}  // namespace usbdrv
