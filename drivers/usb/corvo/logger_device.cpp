/*
 * Turns the raw sub-readings a logger queues into temperatures, resistances and voltages, and
 * handles the 128-byte block that holds the calibration. SetChannel records an input's set-up and
 * sends the resulting mask through the transport; GetValue later fetches that input's queued
 * readings and converts them by the recorded type. The block comes in through Attach, which has to
 * happen before a resistance can be scaled. A USB unit must have been opened by prepareUsbUnit
 * before its block is read or written.
 */
#include "drivers/usb/corvo/logger_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "drivers/usblib/firmware.h"
#include "platform/bytes/bytes.h"
#include "platform/trace/trace.h"

namespace corvo {

namespace pb = platform::bytes;
using namespace usblib;

// ---- calibration memory ----

uint16_t EepromChecksum(const uint8_t* b) {
  uint16_t sum = 188;
  // The cast through int8_t sign-extends: 0xB4 adds -76, not 180. Starting from 188 means that a
  // block of zeros does not hold, since its stored word is 0.
  for (size_t i = 0; i < 126; ++i) sum = uint16_t(sum + int16_t(int8_t(b[i])));
  return sum;
}
bool EepromChecksumHolds(const uint8_t* b) { return pb::get_u16(b + 126) == EepromChecksum(b); }

void setDefaultCalibrationBlock(uint8_t* b, uint16_t product_id) {
  std::memset(b, 0, eeprom_size);
  b[0] = 0xB4;
  pb::put_u16(b + 1, MakerVendorId());
  pb::put_u16(b + 3, product_id);
  pb::put_u16(b + 5, 1);
  b[8] = 1;
  pb::put_u16(b + 9, 1);
  std::memcpy(b + 19, "Default", 7);
  std::memcpy(b + 29, "00Jan00", 7);
  for (int i = 0; i < 4; ++i) pb::put_u32(b + 37 + 4 * i, 100000000u);
}

uint16_t EepromTypeWord(const uint8_t* b) { return pb::get_u16(b + 9); }
std::string EepromSerial(const uint8_t* b) {
  const char* s = reinterpret_cast<const char*>(b + 19);
  return std::string(s, strnlen(s, 10));
}
std::string EepromDate(const uint8_t* b) {
  const char* s = reinterpret_cast<const char*>(b + 29);
  return std::string(s, strnlen(s, 8));
}
uint32_t EepromCalibration(const uint8_t* b, int input) { return pb::get_u32(b + 37 + 4 * (input - 1)); }

// Works on a bounded copy, so `text` may lack a terminator within `length`. `out` is filled part
// by part and may be half written when the status is an error.
VeskStatus parseUnitAddress(const char* text, uint16_t length, uint8_t out[4]) {
  if (!text) return VESK_NULL_PARAMETER;
  const size_t n = strnlen(text, length);
  const std::string t(text, n);
  if (t == "255.255.255.255" || t == "127.0.0.1") return VESK_INVALID_IP_ADDRESS;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    int digits = 0;
    unsigned v = 0;
    while (pos < n && t[pos] != '.') {
      // A fourth digit fails before it is added, so v cannot pass 999 and the check against 255
      // below sees the true number: "300" is refused there, "0300" here.
      if (t[pos] < '0' || t[pos] > '9' || ++digits > 3) return VESK_INVALID_IP_ADDRESS;
      v = v * 10 + unsigned(t[pos++] - '0');
    }
    if (digits == 0 || v > 255) return VESK_INVALID_IP_ADDRESS;
    out[part] = uint8_t(v);
    if (part < 3) {
      if (pos >= n) return VESK_INVALID_IP_ADDRESS;  // fewer than four parts
      ++pos;
    }
  }
  if (out[3] < 1 || out[3] > 254) return VESK_INVALID_IP_ADDRESS;
  return VESK_OK;
}

// ---- USB ----


VeskStatus readEepromOverUsb(UsbDevice& d, std::mutex& command_lock, uint8_t* block) {
  uint8_t image[eeprom_size] = {};
  VeskStatus s = VESK_OK;
  {
    std::lock_guard<std::mutex> g(command_lock);
    BulkOrInterruptEndpoint* out = d.CommandEndpoint();
    BulkOrInterruptEndpoint* in = d.ReplyEndpoint();
    for (uint8_t offset : {uint8_t(0), uint8_t(64)}) {
      uint8_t ask[4] = {0xC4, offset, 0x00, 0x40};
      uint8_t piece[64] = {};
      if (!out || !in || out->Transfer(ask, 4, false, false) != 4 || in->Transfer(piece, 64, false, false) != 64) {
        s = VESK_NOT_RESPONDING;
        break;
      }
      std::memcpy(image + offset, piece, 64);
    }
  }
  if (s == VESK_OK) {
    // Copied only after both transfers worked, but before the check: with VESK_INVALID_EEPROM the
    // caller still gets the bytes that were read.
    std::memcpy(block, image, eeprom_size);
    if (!EepromChecksumHolds(image)) s = VESK_INVALID_EEPROM;
  }
  abortAndResetPipes(d);
  return s;
}

// Changes the caller's block, whose last two bytes receive the check word. A failed piece ends the
// write at once, when the pieces before it have already gone out.
VeskStatus writeEepromOverUsb(UsbDevice& d, std::mutex& command_lock, uint8_t* block) {
  pb::put_u16(block + 126, EepromChecksum(block));
  static const uint8_t pieces[3][2] = {{0, 60}, {60, 60}, {120, 8}};
  for (const auto& p : pieces) {
    uint8_t c[3 + 60];
    c[0] = 0xC3;
    c[1] = p[0];
    c[2] = p[1];
    std::memcpy(c + 3, block + p[0], p[1]);
    // Taken anew for each piece and released at the end of the pass; std::mutex is not recursive,
    // so holding it into readEepromOverUsb below would deadlock.
    std::lock_guard<std::mutex> g(command_lock);
    BulkOrInterruptEndpoint* out = d.CommandEndpoint();
    if (!out || out->Transfer(c, uint32_t(3 + p[1]), false, false) != uint32_t(3 + p[1])) return VESK_NOT_RESPONDING;
  }
  uint8_t back[eeprom_size];
  return readEepromOverUsb(d, command_lock, back);
}

namespace {
// 0x01: the firmware version; sets `differs` only when the unit answered.
VeskStatus checkFirmwareVersion(UsbDevice& d, const FirmwareVersion& wanted, bool& differs) {
  bool update = false;
  FirmwareVersion v;
  const VeskStatus s = QueryFirmwareVersion(d, update, &v);
  if (s == VESK_OK) differs = v.Compare(wanted) != 0;
  return s;
}
}  // namespace

bool prepareUsbUnit(UsbDevice& d, const LoggerBuild& build) {
  if (!d.OpenProduct(build.product_id, 0)) {
    d.Close();
    return false;
  }
  if (d.CommandEndpoint() && d.ReplyEndpoint() && d.DataEndpoint()) {
    uint8_t stop[2] = {0xC0, 0x00};
    d.CommandEndpoint()->Transfer(stop, 2, false, false);
    abortAndResetPipes(d);
  }
  bool differs = d.GetRelease() == stm32::bootloader_release;
  // If the unit does not answer, `differs` stays false and the unit is accepted without an update.
  if (!differs) checkFirmwareVersion(d, build.required, differs);
  if (!differs) return true;
  STM32_DFU dfu;
  dfu.SetFamily(0);
  bool ok = dfu.Update(d, build.product_id, false, 116);
  if (!ok) platform::trace::line(std::string("corvo: firmware update failed: ") + dfu.LastError());
  if (ok) {
    // After an update the rule is stricter: the unit must answer and report the wanted version,
    // otherwise it is closed.
    bool still = true;
    ok = checkFirmwareVersion(d, build.required, still) == VESK_OK && !still;
  }
  if (!ok) d.Close();
  return ok;
}

// ---- conversions ----

const std::array<int32_t, 1001>& PlatinumTable() {
  static const std::array<int32_t, 1001> table = [] {
    std::array<int32_t, 1001> t{};
    const double a = 3.9083e-3, b = -5.775e-7, c = -4.183e-12;
    for (int i = 0; i <= 1000; ++i) {
      const double deg = i - 200;
      double r = 1 + a * deg + b * deg * deg;
      // The Callendar-Van Dusen equation, whose cubic term applies only below 0 degrees. At 800
      // degrees: 1 + 3.12664 - 0.3696 = 3.75704, stored as 375704000.
      if (deg < 0) r += c * (deg - 100) * deg * deg * deg;
      t[size_t(i)] = int32_t(std::llround(r * 100000000.0));
    }
    return t;
  }();
  return table;
}

std::optional<int32_t> resistanceToTemperature(int64_t r) {
  const auto& t = PlatinumTable();
  if (r < t[0] || r > t[1000]) return std::nullopt;
  // Finds the step with t[i] < r <= t[i + 1]; r = t[0] stays at i = 0. The limit of 999 keeps t[i
  // + 1] inside the table.
  size_t i = 0;
  while (i < 999 && t[i + 1] < r) ++i;
  // Linear between two whole degrees. For r = 100000000 the search stops at i = 199, and 1000 +
  // (199 - 200) * 1000 gives 0. Fractions of a milli-degree are cut towards zero.
  const double v = double(r - t[i]) * 1000.0 / double(t[i + 1] - t[i]) + (double(i) - 200.0) * 1000.0;
  return int32_t(std::trunc(v));
}

VeskStatus filterReadings(const std::vector<ChannelReading>& list, bool filtered, std::array<int32_t, 4>& out) {
  out = {};
  const size_t n = list.size();
  bool any_new = false;
  // The filter uses the whole list, so one new reading anywhere makes the result new; unfiltered,
  // only the newest reading counts.
  if (filtered) {
    for (const auto& r : list) any_new = any_new || !r.reported;
  } else {
    any_new = n > 0 && !list.back().reported;
  }
  for (size_t k = 0; k < 4 && n > 0; ++k) {
    if (!filtered) {
      out[k] = list.back().sub[k];
      continue;
    }
    std::vector<int32_t> v;
    for (const auto& r : list) v.push_back(r.sub[k]);
    std::sort(v.begin(), v.end());
    if (n <= 6) {
      // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
      out[k] = v[n / 2];
    } else {
      // The rounded mean of the middle five.
      const size_t m = n / 2;
      int64_t sum = 0;
      // n is at least 7 here, so m - 2 is at least 1 and m + 2 at most n - 1. For 1000 to 1006 the
      // sum is 5015 and the result 5017 / 5 = 1003.
      for (size_t j = m - 2; j <= m + 2; ++j) sum += v[j];
      out[k] = int32_t((sum + 2) / 5);
    }
  }
  return any_new ? VESK_OK : VESK_NO_NEW_DATA;
}

// ---- devices ----

GenericLoggerDevice::GenericLoggerDevice(std::unique_ptr<LoggerOperationManager> t) : transport_(std::move(t)) {}

GenericLoggerDevice::~GenericLoggerDevice() {
  if (transport_) transport_->Stop();
  working_.clear();
  transport_.reset();
}

VeskStatus GenericLoggerDevice::AttachWithHandle(std::unique_ptr<UsbDevice> device, const uint8_t* block,
                                                 uint16_t handle) {
  // Set first, because Attach lets the transport overwrite it when a USB device comes along;
  // without a device the given handle stays.
  handle_ = handle;
  return Attach(std::move(device), block);
}

VeskStatus GenericLoggerDevice::Attach(std::unique_ptr<UsbDevice> device, const uint8_t* block) {
  std::memcpy(block_.data(), block, eeprom_size);
  // Has to be read before the move, which leaves `device` null.
  const bool usb = device != nullptr;
  transport_->AttachDevice(std::move(device), usb ? &handle_ : nullptr);
  transport_->GetUsbVersion(&usb_version_);
  return VESK_OK;
}

void GenericLoggerDevice::ClearSessionData() { type_text_ = transport_->TypeText(); }

void GenericLoggerDevice::SetDefaultCalibration(uint16_t product_id) {
  setDefaultCalibrationBlock(block_.data(), product_id);
}

// The status is not passed on, so SetChannel returns VESK_OK even when the link fails; the next
// GetValue then reports the transport's error.
void GenericLoggerDevice::SendMask(uint8_t mask) { transport_->SendCommand(command_mask, mask); }

namespace {
// Bit n for input n + 1 enabled, bit n + 4 for its odd type.
template <class Records>
uint8_t mask_of(const Records& records) {
  uint8_t m = 0;
  for (size_t n = 0; n < records.size(); ++n) {
    if (records[n].enabled) m |= uint8_t(1u << n);
    if (records[n].type & 1) m |= uint8_t(1u << (n + 4));
  }
  return m;
}
}  // namespace

uint8_t corvoDevice::Mask() const { return mask_of(records_); }

void corvoDevice::ClearSessionData() {
  records_ = {};
  GenericLoggerDevice::ClearSessionData();
}

VeskStatus corvoDevice::SetChannel(int channel, int type, int wires) {
  if (channel < 1 || channel > 8 || type < 0 || type > 8) return VESK_INVALID_PARAMETER;
  if (type != 0 && (wires < 2 || wires > 4)) return VESK_INVALID_PARAMETER;
  if (type == 0) wires = 4;
  // Channels 5 to 8 share the records of inputs 1 to 4, so setting channel 5 replaces whatever
  // channel 1 had set.
  const int input = channel <= 4 ? channel : channel - 4;
  ChannelRecord r;
  r.type = type;
  r.enabled = type != 0;
  r.first_group = channel <= 4;
  r.second_group = channel > 4;
  r.wires = int16_t(wires);
  ChannelRecord& stored = records_[size_t(input - 1)];
  // An unchanged set-up sends nothing, because a command pauses the conversion and makes the
  // receive loop drop the next packet.
  if (stored == r) return VESK_OK;
  stored = r;
  SendMask(Mask());
  return VESK_OK;
}

VeskStatus corvoDevice::GetValue(int channel, int32_t* value, bool filtered) {
  if (channel < 1 || channel > 8) return VESK_INVALID_CHANNEL;
  const int input = channel <= 4 ? channel : channel - 4;
  const ChannelRecord& rec = records_[size_t(input - 1)];
  if (channel > 4 && rec.type != 7 && rec.type != 8) return VESK_INVALID_CHANNEL;
  if (transport_->Error() != VESK_OK) return transport_->Error();
  if (!rec.enabled) return VESK_NO_SAMPLES_AVAILABLE;
  if (!value) return VESK_NULL_PARAMETER;
  working_.clear();
  // The queue keeps its readings; fetching only marks them reported, so a later call can return
  // the same value again.
  const VeskStatus fetched = transport_->fetchChannelReadings(input, working_);
  if (fetched != VESK_OK || working_.empty()) {
    working_.clear();
    return fetched != VESK_OK ? fetched : VESK_NO_SAMPLES_AVAILABLE;
  }
  std::array<int32_t, 4> s{};
  const VeskStatus status = filterReadings(working_, filtered, s);
  working_.clear();
  const double cal = double(EepromCalibration(block_.data(), input));
  // Widened before subtracting, as the difference of two int32_t can overflow. With sub-readings
  // 0, 1000, 0, 1000, three wires give n = 1000 + 1000 and d = 1000: twice the calibration, 200
  // ohms for an input calibrated at 100.
  const double n = double(int64_t(s[3]) - s[2] + (rec.wires == 3 ? int64_t(s[1]) - s[2] : 0));
  const double d = double(int64_t(s[1]) - s[0]);
  std::optional<int64_t> v;
  switch (rec.type) {
    case 1:
    case 2:
      if (d > 0) {
        int64_t r = int64_t(std::trunc(n * cal / d));
        // Scales a PT1000 down to the PT100 table: 1000 ohms are looked up as 100 ohms, 0 degrees.
        if (rec.type == 2) r /= 10;
        if (auto t = resistanceToTemperature(r)) v = *t;
      }
      break;
    case 3:
      if (d > 0) v = int64_t(std::trunc(n * cal / d));
      break;
    case 4:
      // Milli-ohms instead of micro-ohms, which lets the 32-bit result go beyond about 2147 ohms.
      if (d > 0) v = int64_t(std::trunc((cal / 1000.0) * n / d));
      break;
    case 5:
      v = int64_t(std::trunc(double(int64_t(s[3]) - s[2]) * 2500000.0 / 5637135.0));
      break;
    case 6:
      v = int64_t(std::trunc(double(int64_t(s[3]) - s[2]) * 2500000.0 / 2684354.0));
      break;
    case 7:
      // With s[2] = 11274270 and s[3] = 5637135, channel 1 gives 2500000 and channel 5 gives
      // 5000000.
      v = int64_t(std::trunc(double(channel <= 4 ? s[3] : s[2]) * 2500000.0 / 5637135.0));
      break;
    case 8:
      v = int64_t(std::trunc(double(channel <= 4 ? s[3] : s[2]) * 2500000.0 / 2684354.56));
      break;
    default:
      break;
  }
  // A value the 32-bit result cannot hold is no value.
  if (!v || *v > INT32_MAX || *v < INT32_MIN) return VESK_NO_SAMPLES_AVAILABLE;
  *value = int32_t(*v);
  // May be VESK_NO_NEW_DATA, with *value written all the same.
  return status;
}

uint8_t WoldeDevice::Mask() const { return mask_of(records_); }

void WoldeDevice::ClearSessionData() {
  records_ = {};
  GenericLoggerDevice::ClearSessionData();
}

VeskStatus WoldeDevice::SetChannel(int channel, int type, int) {
  if (channel < 1 || channel > 3 || type < 0 || type > 4) return VESK_INVALID_PARAMETER;
  ChannelRecord r{type, type != 0, true};
  ChannelRecord& stored = records_[size_t(channel - 1)];
  if (stored == r) return VESK_OK;
  stored = r;
  SendMask(Mask());
  return VESK_OK;
}

VeskStatus WoldeDevice::GetValue(int channel, int32_t* value, bool) {
  if (channel < 1 || channel > 3) return VESK_INVALID_CHANNEL;
  if (transport_->Error() != VESK_OK) return transport_->Error();
  const ChannelRecord& rec = records_[size_t(channel - 1)];
  if (!rec.enabled) return VESK_NO_SAMPLES_AVAILABLE;
  if (!value) return VESK_NULL_PARAMETER;
  std::vector<ChannelReading> fetched;
  const VeskStatus s = transport_->fetchChannelReadings(channel, fetched);
  if (s != VESK_OK) return s;
  if (!fetched.empty()) working_ = std::move(fetched);
  if (working_.empty()) return VESK_NO_SAMPLES_AVAILABLE;
  // The mean of the newest reading's four sub-readings in microvolts.
  int64_t total = 0;
  for (int32_t x : working_.back().sub) {
    // A sub-reading of 268435456 is 2.5 volts, 2500000 microvolts; together with three zeros it
    // gives a mean of 625000.
    const float volts = float(x) * 2.5f / 268435456.0f;
    total += int64_t(volts * 1000000.0f);
    // The floor applies after each addition: -2500000 followed by 2500000 counts as 2500000, not
    // 0.
    if (total < 0) total = 0;
  }
  int64_t v = total / 4;
  working_.clear();
  switch (rec.type) {
    case 2:
      v /= 10;
      break;
    case 3:
      v /= 100;
      break;
    default:
      break;
  }
  *value = int32_t(v);
  return VESK_OK;
}

std::unique_ptr<GenericLoggerDevice> MakeDevice(const LoggerBuild& build, std::unique_ptr<LoggerOperationManager> t) {
  if (build.kind == LoggerKind::wolde) return std::make_unique<WoldeDevice>(std::move(t));
  return std::make_unique<corvoDevice>(std::move(t));
}

}  // namespace corvo
