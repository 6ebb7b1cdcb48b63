// The orrin driver: the Orrin loggers (OrrinA, OrrinB) through plain
// exports that each return a status. Every export but the opens takes a
// unit handle, finds the unit in the process-wide table and tries its lock
// (67 at once while another call is inside it).
#include <cstdint>
#include <cstring>
#include <memory>

#include "drivers/usb/common/unit_table.h"
#include "drivers/usb/telva/telva_device.h"
#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/status.h"
#include "drivers/usblib/threads.h"
#include "platform/dynlib/dynlib.h"

TARVEL_VERSION_RECORD(1, 0, 0, 2);

namespace {

using namespace usblib;
using telva::TelvaDevice;
using telva::TelvaPlus;

// The variant rows of this build.
const telva::VariantRow orrin_rows[] = {
    {3, "OrrinA", 12, 4092, 2, false},
    {4, "OrrinB", 16, 4095, 4, true},
};

// The library's process-wide state, from attach to detach.
struct Driver : usbdrv::DriverState {
  // Runs while the library's static objects are constructed, so default firmware settings are in
  // place before an export can open a unit.
  Driver() { SetUnitFirmwareSettings(UnitFirmwareSettings{}); }
};
Driver driver;

// Shared by the blocking and the background open. A found device is wrapped in a unit, opened,
// given its worker and only then added to the table, so no other call can find a half-opened unit.
// A null handle is refused before any device is looked for.
VeskStatus OpenUnit(int16_t* handle) {
  if (!handle) return VESK_INVALID_HANDLE;
  return usbdrv::OpenStatus([&]() -> VeskStatus {
    std::unique_ptr<UsbDevice> device;
    FirmwareVersion version;
    VeskStatus failure = VESK_NOT_FOUND;
    // Only a result of 2 together with a device counts as opened. Anything else ends here with
    // handle 0 and the failure status, which starts as VESK_NOT_FOUND in case the call sets none.
    if (OpenUnitDevice(device, false, &version, &failure) != 2 || !device) {
      *handle = 0;
      return failure;
    }
    auto unit = std::make_unique<TelvaPlus>(orrin_rows, std::size(orrin_rows), version);
    const VeskStatus s = unit->Open(std::move(device));
    if (s != VESK_OK) return s;
    unit->StartWorker();
    // Read before the move below, after which `unit` is empty.
    const uint16_t h = unit->Handle();
    driver.Units().Add(std::move(unit));
    *handle = int16_t(h);
    return VESK_OK;
  });
}

// Runs `f` on the unit with its lock held and returns the status `f` gives. `f` does not run when
// the handle is unknown, which gives `not_found`, or when the lock is taken, so the caller's
// outputs then stay as they were. The call ends before the export returns, which is why the
// lambdas may capture its arguments by reference.
template <class F>
VeskStatus OnUnit(int16_t handle, F f, VeskStatus not_found = VESK_NOT_FOUND) {
  return driver.OnUnit<TelvaPlus>(handle, f, not_found);
}

}  // namespace

// C linkage keeps the names unmangled for lookup by name, and the attribute exports them even if
// the build hides symbols by default.
#define ORRIN_EXPORT extern "C" __attribute__((visibility("default")))

ORRIN_EXPORT uint32_t orrinOpenUnit(int16_t* handle) { return OpenUnit(handle); }

ORRIN_EXPORT uint32_t orrinCloseUnit(int16_t handle) {
  return driver.Close(handle);
}

ORRIN_EXPORT uint32_t orrinGetUnitInfo(int16_t handle, char* string, int16_t stringLength, int16_t* requiredSize,
                                       int32_t info) {
  // Info 0 is the driver's own version, so it is answered without looking at the handle and works
  // with no unit open.
  if (info == 0) {
    usbdrv::CopyInfoLine(usbdrv::OwnFileVersion(reinterpret_cast<const void*>(&orrinGetUnitInfo)), string,
                         stringLength, requiredSize);
    return VESK_OK;
  }
  // Checked before the handle: info 7 gives VESK_INVALID_PARAMETER even when the handle is unknown
  // too.
  if ((info < 1 || info > 6) && info != 9) return VESK_INVALID_PARAMETER;
  return OnUnit(
      handle, [&](TelvaPlus& u) { return u.GetUnitInfo(string, stringLength, requiredSize, info); },
      VESK_INVALID_HANDLE);
}

ORRIN_EXPORT uint32_t orrinSetDo(int16_t handle, int16_t state, int16_t outputNumber) {
  return OnUnit(handle, [&](TelvaPlus& u) { return u.SetDo(state, outputNumber); });
}

ORRIN_EXPORT uint32_t orrinSetPulseWidth(int16_t handle, uint16_t period, uint8_t duty) {
  return OnUnit(handle, [&](TelvaPlus& u) { return u.SetPulseWidth(period, duty); });
}

ORRIN_EXPORT uint32_t orrinRun(int16_t handle, uint32_t noOfValues, int32_t method) {
  return OnUnit(handle, [&](TelvaPlus& u) { return u.StartRun(noOfValues, method); });
}

// A poll that meets another call inside the unit returns the busy status and leaves `ready`
// unwritten, so the status has to be checked before the flag is read.
ORRIN_EXPORT uint32_t orrinReady(int16_t handle, int16_t* ready) {
  return OnUnit(handle, [&](TelvaPlus& u) { return u.Ready(ready); });
}

ORRIN_EXPORT uint32_t orrinStop(int16_t handle) {
  return OnUnit(handle, [&](TelvaPlus& u) { return u.StopRun(); });
}

ORRIN_EXPORT uint32_t orrinMaxValue(int16_t handle, int16_t* maxValue) {
  return OnUnit(handle, [&](TelvaPlus& u) { return u.MaxValue(maxValue); });
}

ORRIN_EXPORT uint32_t orrinSetInterval(int16_t handle, uint32_t* microsecondsForBlock, uint32_t idealNoOfSamples,
                                       int16_t* channels, int16_t noOfChannels) {
  return OnUnit(handle, [&](TelvaPlus& u) {
    return u.SetInterval(microsecondsForBlock, idealNoOfSamples, channels, noOfChannels);
  });
}

ORRIN_EXPORT uint32_t orrinSetTrigger(int16_t handle, uint16_t enabled, uint16_t autoTrigger, uint16_t autoMs,
                                      uint16_t channel, uint16_t direction, uint16_t threshold, uint16_t hysteresis,
                                      float delay) {
  return OnUnit(handle, [&](TelvaPlus& u) {
    return u.SetTrigger(enabled, autoTrigger, autoMs, channel, direction, threshold, hysteresis, delay);
  });
}

ORRIN_EXPORT uint32_t orrinGetValues(int16_t handle, int16_t* values, uint32_t* noOfValues, uint16_t* overflow,
                                     uint32_t* triggerIndex) {
  // The unit reports the trigger position as a signed number while the export hands out an
  // unsigned one, so it goes through a local. A null `triggerIndex` is passed on as null.
  return OnUnit(handle, [&](TelvaPlus& u) {
    int32_t trigger = -1;
    const VeskStatus s =
        u.GetValues(nullptr, reinterpret_cast<uint16_t*>(values), noOfValues, overflow, triggerIndex ? &trigger : nullptr);
    // Written only on success. A position left at -1 reaches the caller as 4294967295.
    if (triggerIndex && s == VESK_OK) *triggerIndex = uint32_t(trigger);
    return s;
  });
}

ORRIN_EXPORT uint32_t orrinGetTriggerTimeOffsetNs(int16_t handle, int64_t* timeNs) {
  return OnUnit(handle, [&](TelvaPlus& u) { return u.GetTriggerTimeOffset(timeNs); });
}

ORRIN_EXPORT uint32_t orrinGetSingle(int16_t handle, int16_t channel, int16_t* value) {
  return OnUnit(handle, [&](TelvaPlus& u) { return u.GetSingle(channel, value); });
}

// The open runs on a handle variable supplied by the shared async state, not by the caller, who
// collects the result through orrinOpenUnitProgress.
ORRIN_EXPORT uint32_t orrinOpenUnitAsync(int16_t* status) {
  return driver.Async().Start([](int16_t& handle) { return OpenUnit(&handle); }, status);
}

// Here `handle` is an output, so there is no unit to look up or lock; the call asks the same async
// state that orrinOpenUnitAsync started.
ORRIN_EXPORT uint32_t orrinOpenUnitProgress(int16_t* handle, int16_t* progressPercent, int16_t* complete) {
  return driver.Async().Progress(handle, progressPercent, complete);
}

ORRIN_EXPORT uint32_t orrinPingUnit(int16_t handle) {
  return OnUnit(handle, [&](TelvaPlus& u) { return u.Ping(); });
}

ORRIN_EXPORT void orrinApplyFix(uint32_t, uint32_t) {}
