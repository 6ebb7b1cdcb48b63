// The Zibel driver: the Zibel humidity probes through plain exports that
// return handles, flags and lengths. Each open probe is one ZibelDevice
// that talks to its device directly and runs a measurement thread of its
// own; callers take the newest pair through a hand-off semaphore that they
// never wait for. A process-wide last error tells why the last open failed.
// The exports take no lock on the unit list: callers open, close and read
// from one thread at a time.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/usb/common/unit_table.h"
#include "drivers/usblib/endpoint.h"
#include "drivers/usblib/exceptions.h"
#include "drivers/usblib/firmware.h"
#include "drivers/usblib/threads.h"
#include "drivers/usblib/usb_device.h"
#include "drivers/usblib/vesk_usb_device.h"
#include "drivers/usblib/winusb_device.h"
#include "platform/bytes/bytes.h"
#include "platform/dynlib/dynlib.h"
#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"

TARVEL_VERSION_RECORD(1, 3, 0, 0);

// The two FX2 RAM images the driver carries.
extern "C" const unsigned char tarvel_zibel_rev100[];
extern "C" const uint32_t tarvel_zibel_rev100_size;
extern "C" const unsigned char tarvel_zibel_rev200[];
extern "C" const uint32_t tarvel_zibel_rev200_size;

namespace {

using namespace usblib;
namespace pc = platform::constants;
namespace pk = platform::clock;
namespace ps = platform::sync;

constexpr size_t max_units = 64;
constexpr uint32_t interval_ms = 2000;
constexpr size_t eeprom_size = 256;
constexpr size_t serial_offset = 19, serial_field = 10;  // bytes 19-28
constexpr size_t date_offset = 29, date_field = 254 - 29;
constexpr size_t semaphore_name_limit = 19;

// The internal open and unit error codes.
enum : int {
  err_driver_too_old = 0,
  err_not_found = 1,
  err_eeprom = 2,
  err_no_output = 4,
  err_sensor = 5,
  err_firmware = 5,
  err_windows = 6,
  err_too_many = 7,
  err_communication = 8,
  err_none = 9,
};

constexpr const char* text_communication = "Communication exception";
constexpr const char* text_eeprom = "Invalid Eeprom exception";
constexpr const char* text_windows = "Invalid OS exception";

// The EEPROM checksum: 188 plus bytes 0 to 253 taken as signed, modulo 65536.
uint16_t EepromChecksum(const uint8_t* e) {
  uint32_t sum = 188;
  for (size_t i = 0; i < 254; ++i) sum += uint32_t(int32_t(int8_t(e[i])));
  return uint16_t(sum & 0xFFFF);
}

// A zero-terminated text held in a field of the EEPROM, never read past it.
std::string FieldText(const uint8_t* e, size_t offset, size_t field) {
  const auto* begin = reinterpret_cast<const char*>(e + offset);
  return std::string(begin, strnlen(begin, field));
}

class ZibelDevice : public IRunnable {
 public:
  ~ZibelDevice() override { Close(); }

  // 1 when the probe is open and measuring; 0 when none was found. Throws
  // the failure texts and the library's exceptions.
  int Open();
  uint32_t Run() override;
  void Stop() override { running_ = false; }

  uint16_t Handle() const { return handle_; }
  bool Running() const { return running_; }
  void SetPause(bool on) { pause_ = on; }
  bool Busy() const { return busy_; }
  std::string Line(int info) const;
  int16_t GetSingleValue(float* temperature, float* humidity);
  int16_t Acknowledge();

 private:
  bool FindAndLoadFirmware(UsbDevice& device);
  // One command out and, when `answer` is given, `n` bytes back.
  bool Exchange(uint8_t command, uint8_t* answer, uint32_t n);
  void Reading();
  void Close();

  std::unique_ptr<UsbDevice> device_;
  uint16_t handle_ = 0;
  DriverVersion driver_version_;
  uint16_t revision_ = 0;
  uint8_t eeprom_[eeprom_size] = {};
  std::atomic<int> last_error_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> thread_alive_{false};
  std::string semaphore_name_;
  std::shared_ptr<ps::semaphore> handoff_;
  float newest_[2] = {0, 0}, previous_[2] = {0, 0};
  int reading_state_ = 0;
  std::deque<std::array<float, 2>> history_;
  std::atomic<bool> pause_{false};
  std::atomic<bool> busy_{false};
  float c1_ = 0, c2_ = 0, c3_ = 0;
  std::unique_ptr<Thread> thread_;
  // One exchange on the pipes at a time: an acknowledge from a caller never
  // lands between a measurement's command and its answer.
  std::mutex exchange_;
};

bool ZibelDevice::FindAndLoadFirmware(UsbDevice& device) {
  device.SetDeviceType(2);
  device.CreateFirmwareDownloader();
  uint16_t product = pc::usb_pid_zibel, release = 0;
  if (!device.FindAndClassify(product, MakerVendorId(), release, true)) return false;
  const bool second = release == 0x200 || release == 1;
  revision_ = second ? 0x200 : 0x100;
  const unsigned char* image = second ? tarvel_zibel_rev200 : tarvel_zibel_rev100;
  const uint32_t size = second ? tarvel_zibel_rev200_size : tarvel_zibel_rev100_size;
  std::vector<FirmwareRecord> records;
  std::string why;
  if (!ReadFx2Image(image, size, records, why)) {
    platform::trace::line("zibel: the probe's RAM image is unusable: " + why);
    throw "No firmware exception";
  }
  product = pc::usb_pid_zibel;
  bool needs_firmware = true;
  bool ok = false;
  try {
    ok = device.OpenOrFindUnconfigured(product, revision_, records.data(), uint32_t(records.size()), needs_firmware);
  } catch (const FirmwareException&) {
    ok = false;  // nothing there to work on
  }
  // A probe already running its program was opened, not yet configured.
  if (ok && !device.CommandEndpoint()) ok = device.Configure(0, 0);
  if (!ok) {
    device.Close();
    return false;
  }
  for (BulkOrInterruptEndpoint* e : {device.CommandEndpoint(), device.ReplyEndpoint()})
    if (e) e->ResetPipe(device.GetDeviceIndex());
  return true;
}

int ZibelDevice::Open() {
  const int major = WindowsMajorVersion(), minor = WindowsMinorVersion();
  if (!(major > 4 || (major == 4 && minor > 9))) {
    last_error_ = 7;
    throw text_windows;
  }
  device_ = std::make_unique<VeskUsbDevice>();
  if (!FindAndLoadFirmware(*device_)) {
    auto w = std::make_unique<WinUsbDevice>();
    if (!w->FindFreeDevice(MakerVendorId(), pc::usb_pid_zibel)) {
      if (w->FindFreeDevice(0x04B4, 0x8613)) w->SetVidPidFilter(MakerVendorId(), pc::usb_pid_zibel);
    }
    device_ = std::move(w);
    if (!FindAndLoadFirmware(*device_)) {
      device_.reset();
      return 0;
    }
  }
  pk::sleep_ms(200);
  if (!Exchange(0x00, nullptr, 0)) throw text_communication;
  pk::sleep_ms(12);
  if (!Exchange(0x04, eeprom_, eeprom_size)) throw text_communication;
  if (EepromChecksum(eeprom_) != platform::bytes::get_u16(eeprom_ + 254)) throw text_eeprom;
  handle_ = uint16_t(device_->GetDeviceIndex() + 1);
  // The serial is taken from its own field only, and the name is bounded.
  const std::string serial = FieldText(eeprom_, serial_offset, serial_field);
  char name[semaphore_name_limit + 1];
  std::snprintf(name, sizeof name, "%s-%d", serial.c_str(), int(handle_));
  semaphore_name_ = name;
  if (eeprom_[11] > 1) throw text_eeprom;
  device_->GetDriverVersion(&driver_version_);

  last_error_ = 0;
  running_ = true;
  handoff_ = ps::create_named_semaphore(semaphore_name_, 1, 1).sem;
  c1_ = -4.0f;
  c2_ = 0.0405f;
  c3_ = -0.0000028f;
  thread_ = std::make_unique<Thread>(this);
  thread_->Start();
  return 1;
}

bool ZibelDevice::Exchange(uint8_t command, uint8_t* answer, uint32_t n) {
  BulkOrInterruptEndpoint* out = device_ ? device_->CommandEndpoint() : nullptr;
  BulkOrInterruptEndpoint* in = device_ ? device_->ReplyEndpoint() : nullptr;
  if (!out || !in) return false;
  std::lock_guard<std::mutex> one_at_a_time(exchange_);
  try {
    if (out->Transfer(&command, 1, false, false) != 1) return false;
    if (!answer) return true;
    uint32_t got = 0;
    while (got < n) {
      const uint32_t k = in->Transfer(answer + got, n - got, true, false);
      if (k == 0) return false;
      got += k;
    }
    return true;
  } catch (const VeskException&) {
    return false;
  }
}

uint32_t ZibelDevice::Run() {
  // The claim on the device moves to this thread.
  device_->ReleaseLock();
  device_->TakeLock();
  thread_alive_ = true;
  bool first = true;
  uint32_t last_end = pk::tick_count();
  while (running_) {
    if ((first || pk::elapsed(last_end, pk::tick_count()) >= interval_ms) && !pause_) {
      first = false;
      Reading();
      last_end = pk::tick_count();
    } else {
      pk::sleep_ms(100);
    }
  }
  thread_alive_ = false;
  return 0;
}

void ZibelDevice::Reading() {
  busy_ = true;
  uint8_t answer[4] = {};
  if (!Exchange(0x01, answer, sizeof answer)) {
    last_error_ = err_communication;
    running_ = false;
    handoff_->wait();
    reading_state_ = 0;
    handoff_->release();
  } else if (answer[0] == 0xFE && answer[1] == 0xFE && answer[2] == 0xFE && answer[3] == 0xFE) {
    last_error_ = err_sensor;
    handoff_->wait();
    reading_state_ = 0;
    handoff_->release();
  } else {
    const double sot = int16_t(uint16_t(answer[0] << 8 | answer[1]));
    const double sorh = int16_t(uint16_t(answer[2] << 8 | answer[3]));
    const double t = 0.01 * sot - 39.64 - 2e-8 * (sot - 7000) * (sot - 7000);
    const double rh = c1_ + c2_ * sorh + c3_ * sorh * sorh + (t - 25) * (0.01 + 0.00008 * sorh);
    const std::array<float, 2> pair{float(t), float(rh)};
    history_.push_back(pair);
    if (history_.size() > 5) history_.pop_front();
    handoff_->wait();
    newest_[0] = pair[0];
    newest_[1] = pair[1];
    reading_state_ = 2;
    handoff_->release();
  }
  busy_ = false;
}

int16_t ZibelDevice::GetSingleValue(float* temperature, float* humidity) {
  if (!running_) return 0;
  if (!temperature && !humidity) {
    last_error_ = err_no_output;
    return 0;
  }
  if (handoff_->wait(0) != ps::wait_result::signalled) {
    if (temperature) *temperature = previous_[0];
    if (humidity) *humidity = previous_[1];
    return 1;
  }
  if (temperature) *temperature = newest_[0];
  if (humidity) *humidity = newest_[1];
  previous_[0] = newest_[0];
  previous_[1] = newest_[1];
  const int state = reading_state_;
  if (state == 2) reading_state_ = 1;
  handoff_->release();
  return int16_t(state);
}

int16_t ZibelDevice::Acknowledge() {
  uint8_t answer = 0;
  if (!Exchange(0x07, &answer, 1)) {
    last_error_ = err_communication;
    return 0;
  }
  return answer;
}

std::string ZibelDevice::Line(int info) const {
  char s[64] = {};
  switch (info) {
    case 1: return "USB 1.1";
    case 2: std::snprintf(s, sizeof s, "%d", int(platform::bytes::get_u16(eeprom_ + 9))); return s;
    case 3: return "1";
    case 4: return FieldText(eeprom_, serial_offset, serial_field);
    case 5: return FieldText(eeprom_, date_offset, date_field);
    case 6:
      std::snprintf(s, sizeof s, "VESKPP.SYS V%u.%u", unsigned(driver_version_.major), unsigned(driver_version_.minor));
      return s;
    case 7: std::snprintf(s, sizeof s, "%d", int(last_error_)); return s;
    default: return "";
  }
}

void ZibelDevice::Close() {
  running_ = false;
  if (thread_) {
    // An exchange in progress ends within the requests' time-out.
    if (!thread_->Join(ps::infinite)) platform::trace::line("zibel: the measurement thread did not end");
    thread_.reset();
  }
  if (handoff_) {
    handoff_->wait();
    handoff_.reset();
  }
  if (device_) {
    device_->Close();
    device_.reset();
  }
}

// ---- the process-wide state ----

struct Driver {
  std::vector<std::unique_ptr<ZibelDevice>> units;  // in open order
  std::atomic<int> last_open_error{err_none};
  AsyncOpen async;
  ~Driver() {
    // The detach closes every probe in list order.
    for (auto& u : units) u.reset();
    units.clear();
  }
  ZibelDevice* Find(int16_t handle) {
    for (auto& u : units)
      if (u->Handle() == uint16_t(handle)) return u.get();
    return nullptr;
  }
};
Driver driver;

int16_t OpenUnit() {
  driver.last_open_error = err_none;
  if (driver.units.size() >= max_units) {
    driver.last_open_error = err_too_many;
    return 0;
  }
  auto unit = std::make_unique<ZibelDevice>();
  for (auto& u : driver.units) {
    u->SetPause(true);
    for (int i = 0; i < 100 && u->Busy(); ++i) pk::sleep_ms(50);
  }
  int opened = 0;
  int error = err_none;
  try {
    opened = unit->Open();
  } catch (const char* text) {
    static const struct {
      const char* text;
      int error;
    } texts[] = {{"Driver version too old exception", err_driver_too_old},
                 {text_eeprom, err_eeprom},
                 {text_windows, err_windows},
                 {"No firmware exception", err_firmware},
                 {text_communication, err_communication}};
    error = err_not_found;
    for (const auto& t : texts)
      if (std::strcmp(text, t.text) == 0) error = t.error;
  } catch (const VeskException& e) {
    platform::trace::line(std::string("zibel: ") + e.what());
    const VeskStatus s = e.GetStatus();
    error = (s == 4 || s == 63) ? err_firmware : s == 9 ? err_driver_too_old : err_not_found;
  } catch (const std::exception& e) {
    platform::trace::line(std::string("zibel: ") + e.what());
    error = err_not_found;
  }
  for (auto& u : driver.units) u->SetPause(false);
  if (error == err_none && !opened) error = err_not_found;
  if (error != err_none) {
    driver.last_open_error = error;
    return 0;
  }
  const int16_t handle = int16_t(unit->Handle());
  driver.units.push_back(std::move(unit));
  return handle;
}

// The last open error as line 7 of an unknown handle tells it.
std::string OpenErrorText(int error) {
  switch (error) {
    case 0: return "1\n";
    case 1: return "2";
    case 2: return "3";
    case 3:
    case 4:
    case 5: return "6";
    case 6: return "7";
    case 7: return "9";
    case 8: return "8";
    default: return "";
  }
}

// Copies a line cut to the caller's length (terminated); its written length.
int16_t WriteLine(const std::string& text, char* string, int16_t length) {
  if (!string || length <= 0) return 0;
  usbdrv::CopyInfoLine(text, string, length, nullptr);
  return int16_t(std::strlen(string));
}

}  // namespace

#define ZIBEL_EXPORT extern "C" __attribute__((visibility("default")))

ZIBEL_EXPORT int16_t ZibelOpenUnit() { return OpenUnit(); }

ZIBEL_EXPORT int16_t ZibelOpenUnitAsync() {
  int16_t status = 0;
  const VeskStatus s = driver.async.Start(
      [](int16_t& handle) {
        handle = OpenUnit();
        return handle ? VESK_OK : VESK_NOT_FOUND;
      },
      &status);
  if (s != VESK_OK) return -1;
  return status;
}

ZIBEL_EXPORT int16_t ZibelOpenUnitProgress(int16_t* handle, int16_t* percent) {
  if (!handle) return -1;
  int16_t complete = 0, p = 0;
  int16_t h = 0;
  if (driver.async.Progress(&h, &p, &complete) != VESK_OK) return -1;
  if (!complete) {
    if (percent) *percent = std::min<int16_t>(p, 99);
    return 0;
  }
  *handle = h;
  if (percent) *percent = 100;
  return 1;
}

ZIBEL_EXPORT int16_t ZibelCloseUnit(int16_t handle) {
  for (auto it = driver.units.begin(); it != driver.units.end(); ++it) {
    if ((*it)->Handle() != uint16_t(handle)) continue;
    std::unique_ptr<ZibelDevice> unit = std::move(*it);
    driver.units.erase(it);
    unit.reset();
    return 1;
  }
  return 0;
}

ZIBEL_EXPORT int16_t ZibelGetUnitInfo(int16_t handle, char* string, int16_t stringLength, int16_t info) {
  if (!string) return 0;
  if (info == 0)
    return WriteLine(usbdrv::OwnFileVersion(reinterpret_cast<const void*>(&ZibelGetUnitInfo)), string,
                     stringLength);
  ZibelDevice* unit = driver.Find(handle);
  if (!unit) return WriteLine(info == 7 ? OpenErrorText(driver.last_open_error) : "", string, stringLength);
  return WriteLine(info >= 1 && info <= 7 ? unit->Line(info) : "", string, stringLength);
}

ZIBEL_EXPORT int16_t ZibelGetSingleValue(int16_t handle, float* temperature, int16_t, float* humidity, int16_t) {
  ZibelDevice* unit = driver.Find(handle);
  return unit ? unit->GetSingleValue(temperature, humidity) : 0;
}

ZIBEL_EXPORT int16_t ZibelAcknowledge(int16_t handle) {
  ZibelDevice* unit = driver.Find(handle);
  return unit ? unit->Acknowledge() : 0;
}
