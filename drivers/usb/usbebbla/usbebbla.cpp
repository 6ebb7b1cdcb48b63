// The UsbEbbla driver: the USB Ebbla loggers through plain exports that
// each return a status. Every export but the opens and the driver's own
// version line takes a unit handle, finds the unit in the process-wide
// table and tries its lock (67 at once while another call is inside it).
// The sensor scale files ("*.ebq") of the driver's own folder are read once,
// when the library is loaded.
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <memory>
#include <string>

#include "drivers/common/ebbla_scale/ebbla_scale.h"
#include "drivers/usb/common/unit_table.h"
#include "drivers/usb/usbebbla/usbebbla_device.h"
#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/status.h"
#include "platform/dynlib/dynlib.h"
#include "platform/project_constants.h"

TARVEL_VERSION_RECORD(1, 0, 0, 0);

namespace {

using namespace usblib;
using usbebbla::UsbEbbla;

// Handed to the library by the Driver constructor, so the settings are in place before an export
// can open a unit.
UnitFirmwareSettings EbblaFirmware() {
  UnitFirmwareSettings f;
  f.product_id = platform::constants::usb_pid_ebbla;
  f.alternate_product_id = platform::constants::usb_pid_alternate;
  f.page_family = 1;  // 2048-byte pages
  f.required = FirmwareVersion{1, 1, 0, 0};
  f.resource_id = 116;
  return f;
}

// Does nothing when called; its address lies inside this library, and that is how module_folder
// finds the folder the library was loaded from.
void Anchor() {}

// The library's process-wide state, from attach to detach.
struct Driver : usbdrv::DriverState {
  Driver() {
    SetUnitFirmwareSettings(EbblaFirmware());
    // Kept as text because each UsbEbbla parses it for itself in its constructor. Scale files
    // changed later are not seen until the library is loaded again.
    scale_text = ebbla_scale::gather_scale_text(ebbla_scale::module_folder(reinterpret_cast<const void*>(&Anchor)));
  }
  std::string scale_text;
};
Driver driver;

// An open's failures other than the library's six texts find no unit.
VeskStatus OpenFailure(const std::function<VeskStatus()>& open, int16_t* handle) {
  // Catches everything, since no exception may leave through the C exports. A text found in the
  // table gives that entry's status, compared by content and not by pointer; an unknown text falls
  // through to the end, where the handle becomes 0 and the result is VESK_NOT_FOUND.
  try {
    return open();
  } catch (const char* text) {
    for (const usbdrv::FailureText& f : usbdrv::open_failure_texts)
      if (text && std::strcmp(text, f.text) == 0) return f.status;
  } catch (const std::bad_alloc&) {
    *handle = 0;
    return VESK_MEMORY_FAIL;
  } catch (...) {
  }
  *handle = 0;
  return VESK_NOT_FOUND;
}

VeskStatus OpenUnit(int16_t* handle) {
  // Tested before anything else, because the failure paths in OpenFailure write through handle.
  if (!handle) return VESK_INVALID_HANDLE;
  return OpenFailure(
      [&]() -> VeskStatus {
        std::unique_ptr<UsbDevice> device;
        FirmwareVersion version;
        if (OpenUnitDevice(device, false, &version) != 2 || !device) {
          *handle = 0;
          return VESK_NOT_FOUND;
        }
        auto unit = std::make_unique<UsbEbbla>(driver.scale_text, version);
        const VeskStatus s = unit->PostOpenInit(std::move(device));
        if (s != VESK_OK) return s;
        // The worker starts only after PostOpenInit, which talks to the unit directly and sets the
        // current mode. If PostOpenInit fails, the unique_ptr destroys the unit and nothing enters
        // the table.
        unit->StartWorker();
        // Read before the move, after which unit is empty.
        const uint16_t h = unit->Handle();
        driver.Units().Add(std::move(unit));
        *handle = int16_t(h);
        return VESK_OK;
      },
      handle);
}

// OpenUnit is what puts units in the table, and it makes them as UsbEbbla, so the type named here
// and the cast in UsbEbblaCloseUnit hold.
template <class F>
VeskStatus OnUnit(int16_t handle, F f) {
  return driver.OnUnit<UsbEbbla>(handle, f);
}

}  // namespace

#define EBBLA_EXPORT extern "C" __attribute__((visibility("default")))

EBBLA_EXPORT uint32_t UsbEbblaOpenUnit(int16_t* handle) { return OpenUnit(handle); }

EBBLA_EXPORT uint32_t UsbEbblaCloseUnit(int16_t handle) {
  VeskStatus result;
  {
    // Handles are unsigned in the table and signed in the exports: 40000 reaches the caller as
    // -25536, and the cast turns it back.
    usbdrv::UnitTable::Call c = driver.Units().Find(uint16_t(handle));
    if (!c) {
      if (c.Status() == VESK_NOT_FOUND) return VESK_NOT_FOUND;
      result = c.Status();  // busy: removed all the same, once that call has ended
    } else {
      auto& u = static_cast<UsbEbbla&>(*c.Unit());
      result = u.StopCapture();
      if (result == VESK_OK) u.EnableRgbLed(0);
    }
  }
  // Runs after the inner scope has released c, because Close waits for a call still inside the
  // unit and would otherwise wait for this one. The unit goes even if its capture did not stop
  // well; result tells the caller about that.
  driver.Units().Close(uint16_t(handle));
  return result;
}

EBBLA_EXPORT uint32_t UsbEbblaGetUnitInfo(int16_t handle, char* string, int16_t stringLength, int16_t* requiredSize,
                                          int32_t line) {
  // Needs no unit, so it works before the first open and with any handle. The size includes the
  // closing zero: a version of 7 characters reports 8, and no version reports 0.
  if (line == 0) {
    const std::string v = usbdrv::OwnFileVersion(reinterpret_cast<const void*>(&UsbEbblaGetUnitInfo));
    usbdrv::CopyInfoLine(v, string, stringLength, nullptr);
    if (requiredSize) *requiredSize = v.empty() ? 0 : int16_t(v.size() + 1);
    return VESK_OK;
  }
  // Comes before the unit is looked up, so a bad line is reported even with a bad handle.
  if ((line < 1 || line > 6) && line != 9) return VESK_INVALID_PARAMETER;
  return OnUnit(handle, [&](UsbEbbla& u) { return u.GetUnitInfo(string, stringLength, requiredSize, line); });
}

// noOfValues is per channel; StartRun multiplies it by the number of channels.
EBBLA_EXPORT uint32_t UsbEbblaRun(int16_t handle, uint32_t noOfValues, int32_t method) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.StartRun(method, noOfValues); });
}

EBBLA_EXPORT uint32_t UsbEbblaReady(int16_t handle, int16_t* ready) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.Ready(ready); });
}

EBBLA_EXPORT uint32_t UsbEbblaStop(int16_t handle) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.StopCapture(); });
}

EBBLA_EXPORT uint32_t UsbEbblaSetInterval(int16_t handle, uint32_t* microsecondsForBlock, uint32_t idealNoOfSamples,
                                          int32_t* channels, int16_t noOfChannels) {
  return OnUnit(handle, [&](UsbEbbla& u) {
    // Passed on as null so that the unit itself reports VESK_NULL_PARAMETER.
    if (!microsecondsForBlock) return u.SetInterval(nullptr, idealNoOfSamples, channels, noOfChannels);
    float t = float(*microsecondsForBlock);
    const VeskStatus s = u.SetInterval(&t, idealNoOfSamples, channels, noOfChannels);
    // The unit has added 0.5 to the time, so cutting the fraction rounds to the nearest: 100
    // values of one channel at 180 ticks give 1000.5 and come out as 1000. Larger times are held
    // at 0xFFFFFFFF, since a float beyond the range has no defined conversion.
    if (s == VESK_OK) *microsecondsForBlock = t >= 4294967295.0f ? 0xFFFFFFFFu : uint32_t(t);
    return s;
  });
}

EBBLA_EXPORT uint32_t UsbEbblaSetIntervalF(int16_t handle, float* microsecondsForBlock, uint32_t idealNoOfSamples,
                                           int32_t* channels, int16_t noOfChannels) {
  return OnUnit(handle,
                [&](UsbEbbla& u) { return u.SetInterval(microsecondsForBlock, idealNoOfSamples, channels, noOfChannels); });
}

// threshold is in the units of the channel's selected scaling, so choose the scaling first: a
// later UsbEbblaSetScalings does not recompute the trigger levels. With enabled 0 the other
// arguments are not looked at.
EBBLA_EXPORT uint32_t UsbEbblaSetTrigger(int16_t handle, uint16_t enabled, uint16_t autoTrigger, uint16_t autoMs,
                                         uint16_t channel, uint16_t direction, int16_t threshold, uint16_t hysteresis,
                                         float delay) {
  return OnUnit(handle, [&](UsbEbbla& u) {
    return u.SetTrigger(enabled, autoTrigger, autoMs, channel, direction, threshold, hysteresis, delay);
  });
}

// noOfValues counts scans, going in as the number wanted and coming out as the number read. values
// therefore needs room for noOfValues times the number of channels.
EBBLA_EXPORT uint32_t UsbEbblaGetValues(int16_t handle, int16_t* values, uint32_t* noOfValues, uint16_t* overflow,
                                        int32_t* triggerIndex) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.GetValues(values, noOfValues, overflow, triggerIndex); });
}

EBBLA_EXPORT uint32_t UsbEbblaGetValuesF(int16_t handle, float* values, uint32_t* noOfValues, uint16_t* overflow,
                                         int32_t* triggerIndex) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.GetValuesF(values, noOfValues, overflow, triggerIndex); });
}

EBBLA_EXPORT uint32_t UsbEbblaGetTriggerTimeOffsetNs(int16_t handle, int64_t* timeNs) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.TriggerTimeOffset(timeNs); });
}

// Runs a short capture of its own: it ends a running one, switches the trigger off and replaces
// the channels and interval set before, so these have to be set again afterwards.
EBBLA_EXPORT uint32_t UsbEbblaGetSingle(int16_t handle, int16_t channel, int16_t* value, uint16_t* overflow) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.GetSingle(channel, value, overflow); });
}

EBBLA_EXPORT uint32_t UsbEbblaGetSingleF(int16_t handle, int16_t channel, float* value, uint16_t* overflow) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.GetSingleF(channel, value, overflow); });
}

// Uses the same OpenUnit as the direct open; the handle it fills in is collected through
// UsbEbblaOpenUnitProgress.
EBBLA_EXPORT uint32_t UsbEbblaOpenUnitAsync(int16_t* status) {
  return driver.Async().Start([](int16_t& handle) { return OpenUnit(&handle); }, status);
}

EBBLA_EXPORT uint32_t UsbEbblaOpenUnitProgress(int16_t* handle, int16_t* progressPercent, int16_t* complete) {
  return driver.Async().Progress(handle, progressPercent, complete);
}

EBBLA_EXPORT uint32_t UsbEbblaGetScalings(int16_t handle, int16_t channel, int16_t* noOfScalings,
                                          int16_t* currentScaling, char* names, int16_t namesLength) {
  return OnUnit(handle,
                [&](UsbEbbla& u) { return u.GetScalings(channel, noOfScalings, currentScaling, names, namesLength); });
}

EBBLA_EXPORT uint32_t UsbEbblaSetScalings(int16_t handle, int16_t channel, int16_t scalingNumber) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.SetScaling(channel, scalingNumber); });
}

EBBLA_EXPORT uint32_t UsbEbblaGetChannelInfo(int16_t handle, float* min, float* max, int16_t* places,
                                             int16_t* divider, int16_t channel) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.GetChannelInfo(min, max, places, divider, channel); });
}

EBBLA_EXPORT uint32_t UsbEbblaSetSigGenBuiltIn(int16_t handle, int32_t offsetMicrovolts, uint32_t pkToPkMicrovolts,
                                               uint16_t frequency, int32_t waveType) {
  return OnUnit(handle,
                [&](UsbEbbla& u) { return u.SetSigGenBuiltIn(offsetMicrovolts, pkToPkMicrovolts, frequency, waveType); });
}

EBBLA_EXPORT uint32_t UsbEbblaSetSigGenArbitrary(int16_t handle, int32_t offsetMicrovolts, uint32_t pkToPkMicrovolts,
                                                 int16_t* waveform, uint16_t waveformLength, uint32_t updateRate) {
  return OnUnit(handle, [&](UsbEbbla& u) {
    return u.SetSigGenArbitrary(offsetMicrovolts, pkToPkMicrovolts, waveform, waveformLength, updateRate);
  });
}

EBBLA_EXPORT uint32_t UsbEbblaStopSigGen(int16_t handle) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.StopSigGen(); });
}

EBBLA_EXPORT uint32_t UsbEbblaSetDO(int16_t handle, int16_t output, uint16_t state) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.SetDigitalOutput(output, state); });
}

EBBLA_EXPORT uint32_t UsbEbblaSetPWM(int16_t handle, int16_t output, uint16_t period, uint8_t duty) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.SetPwm(output, period, duty); });
}

EBBLA_EXPORT uint32_t UsbEbblaGetInput(int16_t handle, int16_t input, uint16_t pullUp, int16_t* state) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.GetDigitalInput(input, pullUp, state); });
}

EBBLA_EXPORT uint32_t UsbEbblaStartPulseCount(int16_t handle, int16_t input, uint16_t direction) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.StartPulseCount(input, direction); });
}

EBBLA_EXPORT uint32_t UsbEbblaGetPulseCount(int16_t handle, int16_t input, uint16_t* count) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.GetPulseCount(input, count); });
}

EBBLA_EXPORT uint32_t UsbEbblaEnableRGBLED(int16_t handle, uint16_t enabled) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.EnableRgbLed(enabled); });
}

EBBLA_EXPORT uint32_t UsbEbblaSetRGBLED(int16_t handle, uint16_t red, uint16_t green, uint16_t blue) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.SetRgbLed(red, green, blue); });
}

// Answers VESK_BUSY while the current mode is not in state 0.
EBBLA_EXPORT uint32_t UsbEbblaPingUnit(int16_t handle) {
  return OnUnit(handle, [&](UsbEbbla& u) { return u.Ping(); });
}

EBBLA_EXPORT void UsbEbblaApplyFix(uint32_t, uint32_t) {}
