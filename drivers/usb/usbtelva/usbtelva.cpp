// The UsbTelva driver: the USB Telva loggers (USB TelvaA, USB TelvaB) of
// both hardware generations through plain exports that return handles,
// counts and flags. An older unit is looked for first; the current units
// after it.
// The driver keeps one process-wide last error, which line 7 of an unknown
// handle reads. At most four units are open at a time. Callers must not
// call in from two threads at once; the table's own locks only make a
// second caller fail instead of racing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/usb/common/unit_table.h"
#include "drivers/usb/telva/telva_device.h"
#include "drivers/usb/usbtelva/telva_normal.h"
#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/status.h"
#include "platform/dynlib/dynlib.h"

TARVEL_VERSION_RECORD(1, 0, 1, 5);  // what the application's USB Telva converter asks at least

namespace {

using namespace usblib;
using telva::TelvaDevice;
using telva::TelvaNormal;
using telva::TelvaPlus;

// The variant rows of this build: both variants 11 channels, 2 outputs.
const telva::VariantRow usbtelva_rows[] = {
    {3, "USB TelvaA", 11, 4095, 2, false},
    {4, "USB TelvaB", 11, 4095, 2, false},
};

// What this build of the unit does its own way.
telva::TelvaBuild UsbTelvaBuild() {
  telva::TelvaBuild b;
  b.check_hardware_version = false;
  b.cache_commands = false;
  b.min_timer_per_channel = 897;
  b.slow_timer_rate = 1000.0;
  b.single_timer = 897;
  b.calibrated = false;
  b.fetch_pause_before_ms = 5;
  b.fetch_pause_after_ms = 10;
  b.abort_pause_ms = 10;
  b.times_in_us = true;
  return b;
}

constexpr size_t max_units = 4;

// The driver's last error.
enum LastError : int32_t {
  kDriverTooOld = 0,
  kInvalidEeprom = 2,
  kOpenFailed = 5,
  kOperationFailed = 6,
  kTooManyUnits = 7,
  kOperationOk = 11,
};

struct Driver : usbdrv::DriverState {
  Driver() { SetUnitFirmwareSettings(UnitFirmwareSettings{}); }
  std::atomic<int32_t> last_error{0};
};
Driver driver;

// The open: the handle, or 0 with the last error set as the failure says.
int16_t OpenUnit() {
  if (driver.Units().Count() >= max_units) {
    driver.last_error = kTooManyUnits;
    return 0;
  }
  int16_t handle = 0;
  const VeskStatus s = usbdrv::OpenStatus([&]() -> VeskStatus {
    if (telva::ProbeNormalUnit()) {
      // The older unit opens itself on its own worker.
      auto unit = std::make_unique<TelvaNormal>();
      if (!unit->Opened()) {
        driver.last_error = kOpenFailed;
        return VESK_OPERATION_FAILED;
      }
      handle = int16_t(unit->Handle());
      driver.Units().Add(std::move(unit));
      return VESK_OK;
    }
    std::unique_ptr<UsbDevice> device;
    FirmwareVersion version;
    VeskStatus failure = VESK_NOT_FOUND;
    if (OpenUnitDevice(device, false, &version, &failure) != 2 || !device) return failure;
    auto unit = std::make_unique<TelvaPlus>(usbtelva_rows, std::size(usbtelva_rows), version, UsbTelvaBuild());
    if (unit->Open(std::move(device)) != VESK_OK) {
      driver.last_error = kOpenFailed;
      return VESK_OPERATION_FAILED;
    }
    unit->StartWorker();
    handle = int16_t(unit->Handle());
    driver.Units().Add(std::move(unit));
    return VESK_OK;
  });
  switch (s) {
    case VESK_OK:
      return handle;
    case VESK_KERNEL_DRIVER_TOO_OLD:
      driver.last_error = kDriverTooOld;
      break;
    case VESK_INVALID_EEPROM:
      driver.last_error = kInvalidEeprom;
      break;
    case VESK_FIRMWARE_FAIL:
      driver.last_error = kOpenFailed;
      break;
    default:
      break;  // nothing found, or a failure without its own code: the last error stays
  }
  return 0;
}

// The frame of the exports that reach a unit and keep the last error: 11
// after a unit operation that succeeded, 6 after one that failed. An
// unknown handle gives 0 and leaves the last error alone.
template <class R, class F>
R OnUnit(int16_t handle, R failed, F operation) {
  R result = failed;
  bool reached = false;
  const VeskStatus s = driver.OnUnit<TelvaDevice>(handle, [&](TelvaDevice& u) {
    reached = true;
    VeskStatus status = VESK_OK;
    result = operation(u, status);
    return status;
  });
  if (!reached) return failed;
  driver.last_error = s == VESK_OK ? kOperationOk : kOperationFailed;
  return s == VESK_OK ? result : failed;
}

// The class of a unit's status that lines 7 and 8 report.
int StatusClass(VeskStatus s) {
  switch (s) {
    case 0: case 2: case 7: case 13: case 16: case 22: case 37: case 43: case 63:
      return 1;
    default:
      return 8;
  }
}

// The last error as line 7 of an unknown handle reports it.
int ReportedLastError(int32_t e) {
  switch (e) {
    case kDriverTooOld: return 1;
    case kInvalidEeprom: return 3;
    case kOpenFailed: return 4;
    case kOperationFailed: return 8;
    case kTooManyUnits: return 6;
    case kOperationOk: return 0;
    default: return e;
  }
}

// Copies a line cut to the caller's length with its terminator; the text's
// length.
int16_t PutLine(const std::string& text, char* string, int16_t length) {
  usbdrv::CopyInfoLine(text, string, length, nullptr);
  return int16_t(std::min<size_t>(text.size(), 0x7FFF));
}

template <class Values>
uint32_t FetchValues(int16_t handle, int32_t* times, Values* values, uint32_t n) {
  return OnUnit(handle, uint32_t(0), [&](TelvaDevice& u, VeskStatus& s) -> uint32_t {
    if (!values) {
      s = VESK_NULL_PARAMETER;
      return 0;
    }
    uint32_t count = n;
    std::vector<double> t;
    if (times && n) t.assign(n, 0.0);
    s = u.GetValues(times && n ? t.data() : nullptr, reinterpret_cast<uint16_t*>(values), &count, nullptr, nullptr);
    if (s != VESK_OK) return 0;
    if (times)
      for (uint32_t i = 0; i < count; ++i) times[i] = int32_t(t[i]);
    return count;
  });
}

}  // namespace

#define USBTELVA_EXPORT extern "C" __attribute__((visibility("default")))

USBTELVA_EXPORT int16_t UsbTelvaOpenUnit() { return OpenUnit(); }

USBTELVA_EXPORT int16_t UsbTelvaCloseUnit(int16_t handle) { return driver.Close(handle) == VESK_OK ? 1 : 0; }

USBTELVA_EXPORT int16_t UsbTelvaGetUnitInfo(int16_t handle, char* string, int16_t stringLength, int16_t info) {
  if (!string) return 0;
  if (info == 0)
    return PutLine(usbdrv::OwnFileVersion(reinterpret_cast<const void*>(&UsbTelvaGetUnitInfo)), string,
                   stringLength);
  int16_t result = 0;
  bool known = false;
  driver.OnUnit<TelvaDevice>(handle, [&](TelvaDevice& u) {
    known = true;
    std::string text;
    if (info == 7 || info == 8) {
      text = std::to_string(StatusClass(u.LastStatus()));
    } else if (info < 1 || info > 6 || !u.InfoLine(info, text)) {
      text.clear();
    }
    PutLine(text, string, stringLength);
    // The size the unit reports: an older unit's without the terminator.
    result = int16_t(std::min<size_t>(text.size() + (u.InfoSizeCountsTerminator() ? 1 : 0), 0x7FFF));
    return VESK_OK;
  });
  if (known) return result;
  if (info != 7) {
    PutLine("", string, stringLength);  // an empty line, so that no caller reads what was there
    return 0;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%d", ReportedLastError(driver.last_error));
  return PutLine(text, string, stringLength);
}

USBTELVA_EXPORT int16_t UsbTelvaSetDo(int16_t handle, int16_t state, int16_t outputNumber) {
  return OnUnit(handle, int16_t(0), [&](TelvaDevice& u, VeskStatus& s) {
    s = u.SetDo(state, outputNumber);
    return int16_t(1);
  });
}

USBTELVA_EXPORT int16_t UsbTelvaRun(int16_t handle, uint32_t noOfValues, int16_t method) {
  return OnUnit(handle, int16_t(0), [&](TelvaDevice& u, VeskStatus& s) {
    s = u.StartRun(noOfValues, method);
    return int16_t(1);
  });
}

USBTELVA_EXPORT int16_t UsbTelvaReady(int16_t handle) {
  int16_t ready = 0;
  driver.OnUnit<TelvaDevice>(handle, [&](TelvaDevice& u) {
    if (u.Ready(&ready) != VESK_OK) ready = 0;
    return VESK_OK;
  });
  return ready;
}

USBTELVA_EXPORT int16_t UsbTelvaStop(int16_t handle) {
  return OnUnit(handle, int16_t(0), [&](TelvaDevice& u, VeskStatus& s) {
    s = u.StopRun();
    return int16_t(1);
  });
}

USBTELVA_EXPORT int16_t UsbTelvaMaxValue(int16_t handle, int16_t* maxValue) {
  return OnUnit(handle, int16_t(0), [&](TelvaDevice& u, VeskStatus& s) {
    s = maxValue ? u.MaxValue(maxValue) : VESK_NULL_PARAMETER;
    return int16_t(1);
  });
}

USBTELVA_EXPORT uint32_t UsbTelvaSetInterval(int16_t handle, uint32_t microsecondsForBlock, uint32_t idealNoOfSamples,
                                             int16_t* channels, int16_t noOfChannels) {
  return OnUnit(handle, uint32_t(0), [&](TelvaDevice& u, VeskStatus& s) {
    uint32_t us = microsecondsForBlock;
    s = u.SetInterval(&us, idealNoOfSamples, channels, noOfChannels);
    return us;
  });
}

USBTELVA_EXPORT int16_t UsbTelvaSetTriggerEx(int16_t handle, int16_t enabled, int16_t autoTrigger, int16_t autoMs,
                                             int16_t channel, int16_t direction, int16_t threshold,
                                             int16_t hysteresis, uint16_t delay) {
  return OnUnit(handle, int16_t(0), [&](TelvaDevice& u, VeskStatus& s) {
    // A whole percent: only 0 to 100 pass the unit's check.
    s = u.SetTrigger(uint16_t(enabled), uint16_t(autoTrigger), uint16_t(autoMs), uint16_t(channel),
                     uint16_t(direction), uint16_t(threshold), uint16_t(hysteresis), float(delay));
    return int16_t(1);
  });
}

USBTELVA_EXPORT int16_t UsbTelvaSetTrigger(int16_t handle, int16_t enabled, int16_t autoTrigger, int16_t autoMs,
                                           int16_t channel, int16_t direction, int16_t threshold, uint16_t delay) {
  return UsbTelvaSetTriggerEx(handle, enabled, autoTrigger, autoMs, channel, direction, threshold, 60, delay);
}

USBTELVA_EXPORT uint32_t UsbTelvaGetValues(int16_t handle, int16_t* values, uint32_t noOfValues) {
  return FetchValues(handle, nullptr, values, noOfValues);
}

USBTELVA_EXPORT uint32_t UsbTelvaGetTimesAndValues(int16_t handle, int32_t* times, int16_t* values,
                                                   uint32_t noOfValues) {
  return FetchValues(handle, times, values, noOfValues);
}

USBTELVA_EXPORT int16_t UsbTelvaGetValue(int16_t handle, int16_t channel, int16_t* value) {
  return OnUnit(handle, int16_t(0), [&](TelvaDevice& u, VeskStatus& s) {
    s = u.GetSingle(channel, value);
    return int16_t(1);
  });
}

USBTELVA_EXPORT int16_t UsbTelvaOpenUnitAsync() {
  int16_t started = 0;
  const VeskStatus s = driver.Async().Start(
      [](int16_t& handle) {
        handle = OpenUnit();
        return handle > 0 ? VESK_OK : VESK_NOT_FOUND;
      },
      &started);
  if (s != VESK_OK) return -1;
  return started ? 1 : 0;
}

USBTELVA_EXPORT int16_t UsbTelvaOpenUnitProgress(int16_t* handle, int16_t* percent) {
  if (!handle) return -1;
  int16_t complete = 0, p = 0;
  if (driver.Async().Progress(handle, &p, &complete) != VESK_OK) return -1;
  if (percent) *percent = p;
  return complete ? 1 : 0;
}

USBTELVA_EXPORT void UsbTelvaApplyFix(uint32_t, uint32_t) {}
