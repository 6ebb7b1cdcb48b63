#include "drivers/usb/telva/telva_device.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "drivers/usb/common/mode_step.h"
#include "drivers/usb/telva/telva_modes.h"
#include "drivers/usblib/usb_device.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/trace/trace.h"

namespace telva {

using namespace usblib;
namespace pk = platform::clock;
namespace pb = platform::bytes;

void DebugOut(const char* format, ...) {
  char text[512];
  va_list a;
  va_start(a, format);
  std::vsnprintf(text, sizeof text, format, a);
  va_end(a);
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  platform::trace::line(t);
}

// ---- EEPROM ----

uint16_t EepromChecksum(const uint8_t* image, size_t bytes) {
  uint32_t sum = 188;
  for (size_t i = 0; i < bytes; ++i) sum += uint32_t(int32_t(int8_t(image[i])));
  return uint16_t(sum & 0xFFFF);
}

bool EepromValid(const TelvaEeprom& e) { return pb::get_u16(&e[126]) == EepromChecksum(e.data()); }

void SealEeprom(TelvaEeprom& e) { pb::put_u16(&e[126], EepromChecksum(e.data())); }

TelvaEeprom DefaultEeprom() {
  TelvaEeprom e{};
  e[0] = 0xB4;
  pb::put_u16(&e[1], MakerVendorId());
  pb::put_u16(&e[3], 0x100C);
  pb::put_u16(&e[5], 1);
  e[7] = 0;
  e[8] = 1;
  pb::put_u16(&e[9], 1);
  e[11] = 4;
  std::memcpy(&e[19], "DEFLT/000", 9);
  std::memcpy(&e[29], "01Jan01", 7);
  for (int c = 1; c <= 16; ++c) pb::put_u16(&e[69 + 2 * (c - 1)], 0x4000);
  return e;  // bytes 101-127 zero
}

uint16_t EepromHardwareVersion(const TelvaEeprom& e) { return pb::get_u16(&e[9]); }
uint8_t EepromVariant(const TelvaEeprom& e) { return e[11]; }
std::string EepromText(const TelvaEeprom& e, size_t at, size_t size) {
  size_t n = 0;
  while (n < size && at + n < e.size() && e[at + n]) ++n;
  return std::string(reinterpret_cast<const char*>(&e[at]), n);
}
int16_t EepromOffset(const TelvaEeprom& e, int c) { return int16_t(pb::get_u16(&e[37 + 2 * (c - 1)])); }
uint16_t EepromGain(const TelvaEeprom& e, int c) { return pb::get_u16(&e[69 + 2 * (c - 1)]); }

// ---- commands ----

VeskStatus TelvaCommands::Send(const uint8_t* bytes, uint32_t n) {
  return m_.WriteCommand(bytes, n, false) ? VESK_OK : VESK_NOT_RESPONDING;
}

VeskStatus TelvaCommands::SetChannels(uint16_t mask, uint8_t count) {
  const bool cache = info_.build.cache_commands;
  if (cache && cached_mask_ == mask && cached_count_ == count) return VESK_OK;
  const uint8_t c[4] = {0x0F, uint8_t(mask), uint8_t(mask >> 8), count};
  const VeskStatus s = Send(c, 4);
  if (s == VESK_OK) cached_mask_ = mask, cached_count_ = count;
  if (!cache) pk::sleep_ms(10);
  return s;
}

VeskStatus TelvaCommands::SetTimer(uint16_t timer) {
  const bool cache = info_.build.cache_commands;
  if (cache && cached_timer_ == timer) return VESK_OK;
  const uint8_t c[3] = {0x0C, uint8_t(timer), uint8_t(timer >> 8)};
  const VeskStatus s = Send(c, 3);
  if (s == VESK_OK) cached_timer_ = timer;
  if (!cache) pk::sleep_ms(10);
  return s;
}

VeskStatus TelvaCommands::StartConversions() {
  const uint8_t c = 0x0E;
  const VeskStatus s = Send(&c, 1);
  if (s != VESK_OK) return s;
  pk::sleep_ms(1990);
  pk::sleep_ms(10);
  return s;
}

VeskStatus TelvaCommands::StopConversions() {
  const uint8_t c = 0x1E;
  const VeskStatus s = Send(&c, 1);
  pk::sleep_ms(10);
  return s;
}

VeskStatus TelvaCommands::SetOutputs(uint8_t state) {
  const uint8_t c[2] = {0x1D, state};
  const VeskStatus s = Send(c, 2);
  pk::sleep_ms(10);
  return s;
}

VeskStatus TelvaCommands::SetPwm(uint16_t period, uint8_t duty) {
  const uint8_t c[4] = {0x2E, uint8_t(period >> 8), uint8_t(period), duty};
  const VeskStatus s = Send(c, 4);
  pk::sleep_ms(10);
  return s;
}

VeskStatus TelvaCommands::Single(uint16_t& raw) {
  const uint8_t c = 0x2A;
  uint8_t r[2] = {};
  if (!m_.WriteCommand(&c, 1, true)) return VESK_NOT_RESPONDING;
  if (!m_.ReadReply(r, 2, true)) return VESK_NOT_RESPONDING;
  raw = uint16_t(r[0] | r[1] << 8);
  return VESK_OK;
}

VeskStatus TelvaCommands::ReadEeprom(TelvaEeprom& image) {
  for (uint8_t offset : {uint8_t(0), uint8_t(64)}) {
    const uint8_t c[4] = {0x3D, offset, 0, 64};
    if (!m_.WriteCommand(c, 4, true)) return VESK_NOT_RESPONDING;
    if (!m_.ReadReply(&image[offset], 64, true)) return VESK_NOT_RESPONDING;
  }
  pk::sleep_ms(10);
  return VESK_OK;
}

VeskStatus TelvaCommands::WriteEeprom(const TelvaEeprom& image) {
  const uint8_t pieces[3][2] = {{0, 60}, {60, 60}, {120, 8}};
  for (const auto& p : pieces) {
    uint8_t c[3 + 60];
    c[0] = 0x3C;
    c[1] = p[0];
    c[2] = p[1];
    std::memcpy(c + 3, &image[p[0]], p[1]);
    if (Send(c, 3u + p[1]) != VESK_OK) return VESK_NOT_RESPONDING;
  }
  pk::sleep_ms(10);
  return VESK_OK;
}

// ---- the unit ----

TelvaPlus::TelvaPlus(const VariantRow* rows, size_t row_count, const FirmwareVersion& firmware,
                     const TelvaBuild& build)
    : rows_(rows), row_count_(row_count), firmware_(firmware) {
  info_.build = build;
  info_.times_in_us = build.times_in_us;
  try {
    manager_ = std::make_unique<OperationManager>();
    commands_ = std::make_unique<TelvaCommands>(*manager_, info_);
  } catch (const std::bad_alloc&) {
    DebugOut("TelvaPlus constructor: Failed to allocate meomry for 'configuration'\n");
    throw "TelvaPlus constructor: Failed to allocate meomry for 'configuration'\n";
  }
  info_.transfer_step = 64;
}

TelvaPlus::~TelvaPlus() {
  // The worker ends first; then the modes stop (which also frees a block
  // step that waits for the unit), the unit stops converting, and the
  // manager goes with the device.
  manager_->Stop();
  manager_->Step();
  if (block_) block_->Stop();
  block_.reset();
  if (stream_) stream_->Stop();
  stream_.reset();
  if (manager_->GetDevice()) commands_->StopConversions();
  commands_.reset();
  manager_.reset();
}

VeskStatus TelvaPlus::ReadAndCheckEeprom() {
  TelvaEeprom image{};
  if (commands_->ReadEeprom(image) != VESK_OK) return VESK_NOT_RESPONDING;
  if (!EepromValid(image)) {
    info_.eeprom = DefaultEeprom();
    return VESK_INVALID_EEPROM;
  }
  info_.eeprom = image;
  return VESK_OK;
}

VeskStatus TelvaPlus::Open(std::unique_ptr<UsbDevice> device) {
  uint16_t handle = 0;
  VeskStatus s = manager_->AttachDevice(std::move(device), 1, &handle);
  if (s != VESK_OK) return Done(s);
  SetHandle(handle);
  info_.unit_handle = handle;
  s = ReadAndCheckEeprom();
  if (s != VESK_OK) return Done(s);
  const uint16_t hw = EepromHardwareVersion(info_.eeprom);
  if (info_.build.check_hardware_version && (hw < 1 || hw > 1)) return Done(VESK_HARDWARE_VERSION_NOT_SUPPORTED);
  s = commands_->SetChannels(1, 1);
  if (s == VESK_OK) s = commands_->StartConversions();
  if (s == VESK_OK) s = commands_->SetOutputs(info_.do_state);
  if (s == VESK_OK) s = commands_->SetPwm(1820, 0);
  if (s != VESK_OK) return Done(s);
  const uint8_t v = EepromVariant(info_.eeprom);
  const VariantRow* row = nullptr;
  for (size_t i = 0; i < row_count_; ++i)
    if (rows_[i].variant == v) row = &rows_[i];
  // A variant this build has no row for has no channels to work with.
  if (!row) return Done(VESK_INVALID_EEPROM);
  variant_name_ = row->name;
  info_.channel_count = row->channels;
  info_.max_value = row->full_scale;
  info_.outputs = row->outputs;
  info_.pwm = row->pwm;
  info_.variant = v;
  // Without calibration every channel has offset 0 and gain 1.0, so the
  // collected values are the raw counts (masked as the variant's).
  for (int c = 1; c <= 16; ++c) {
    info_.offset[c] = info_.build.calibrated ? EepromOffset(info_.eeprom, c) : 0;
    info_.gain[c] = info_.build.calibrated ? EepromGain(info_.eeprom, c) : 16384;
  }
  try {
    block_ = std::make_unique<TelvaBlock>(manager_.get(), &info_, commands_.get());
  } catch (const std::bad_alloc&) {
    DebugOut("TelvaPlus::Init: Failed to allocate meomry for 'blockmode'\n");
    throw "TelvaPlus::Init: Failed to allocate meomry for 'blockmode'\n";
  }
  try {
    stream_ = std::make_unique<TelvaStream>(manager_.get(), &info_, commands_.get());
  } catch (const std::bad_alloc&) {
    info_.last_status = VESK_MEMORY_FAIL;
    DebugOut("TelvaPlus::Init: Failed to allocate meomry for 'streammode'\n");
    throw "TelvaPlus::Init: Failed to allocate meomry for 'streammode'\n";
  }
  current_ = stream_.get();
  manager_->SetMode(current_);
  return Done(VESK_OK);
}

void TelvaPlus::StartWorker() { manager_->Start(); }

VeskStatus TelvaPlus::StartRun(uint32_t n, int32_t method) {
  VeskStatus s = VESK_OK;
  if (current_) {
    current_->Stop();
    s = current_->LastStatus();
  }
  const uint64_t total64 = uint64_t(n) * info_.enabled_count;
  if (s == VESK_OK && (method < 0 || method > 2 || n < 1 || n > max_values)) s = VESK_INVALID_PARAMETER;
  if (s == VESK_OK && info_.mask == 0) s = VESK_INVALID_CHANNEL;
  if (s == VESK_OK && info_.trigger_enabled &&
      (info_.trig_channel < 1 || info_.trig_channel > 16 || !(info_.mask & (1u << (info_.trig_channel - 1)))))
    s = VESK_INVALID_TRIGGER_CHANNEL;
  if (s == VESK_OK && info_.timer < 180 && (total64 > block_limit || method != 0)) s = VESK_INVALID_TIMEBASE;
  if (s != VESK_OK) return Done(s);
  const uint32_t total = uint32_t(total64);
  const bool block = total <= block_limit && info_.divider == 0 && method == 0;
  info_.method = uint32_t(method);
  s = commands_->SetChannels(info_.mask, info_.enabled_count);
  if (s == VESK_OK) s = commands_->SetTimer(info_.timer);
  if (s != VESK_OK) return Done(s);
  return Done(block ? StartBlock(total) : StartStreaming(total));
}

// Makes the mode current with a ring for `total` values, lets the worker
// run its step and waits until the step has reached its point.
template <class Mode, class Reached>
static VeskStatus StartMode(OperationManager& manager, IMode*& current, Mode& mode, uint32_t total, Reached reached) {
  current = &mode;
  manager.SetMode(current);
  return usbdrv::StepMode(manager, mode, total, reached);
}

VeskStatus TelvaPlus::StartBlock(uint32_t total) {
  // Until the block command has been written.
  return StartMode(*manager_, current_, *block_, total, [&] { return block_->GetState() != 0; });
}

VeskStatus TelvaPlus::StartStreaming(uint32_t total) {
  return StartMode(*manager_, current_, *stream_, total, [&] { return stream_->HasStarted(); });
}

VeskStatus TelvaPlus::Ready(int16_t* ready) {
  if (!current_) return Done(VESK_NO_SAMPLES_AVAILABLE);
  if (!ready) return Done(VESK_NULL_PARAMETER);
  return Done(current_->Ready(ready));
}

VeskStatus TelvaPlus::StopRun() {
  if (!current_) return Done(VESK_OK);
  current_->Stop();
  return Done(current_->LastStatus());
}

VeskStatus TelvaPlus::GetValues(double* times, uint16_t* values, uint32_t* count, uint16_t* overflow,
                                int32_t* trigger) {
  if (!current_) return Done(VESK_NO_SAMPLES_AVAILABLE);
  return Done(current_->GetValues(values, times, count, overflow, trigger));
}

VeskStatus TelvaPlus::GetSingle(int16_t channel, int16_t* value) {
  if (!value) return Done(VESK_NULL_PARAMETER);
  if (channel < 1 || channel > info_.channel_count) return Done(VESK_INVALID_CHANNEL);
  StopRun();
  VeskStatus s = commands_->SetTimer(info_.build.single_timer);
  if (s == VESK_OK) s = commands_->SetChannels(uint16_t(1u << (channel - 1)), 1);
  uint16_t raw = 0;
  if (s == VESK_OK) s = commands_->Single(raw);
  if (s != VESK_OK) return Done(s);
  if (!info_.build.calibrated) {
    *value = int16_t(info_.variant == 4 ? raw : raw & 0xFFC);
  } else if (info_.variant == 4) {
    double v = (double(raw) + info_.offset[channel]) * info_.gain[channel] / 16384.0;
    int32_t whole = int32_t(std::clamp(v, -1.0, 65535.0));
    if (whole < 1) whole = 0;
    if (whole >= info_.max_value) whole = info_.max_value;
    *value = int16_t(whole);
  } else {
    *value = int16_t(raw & 0xFFC);
  }
  return Done(VESK_OK);
}

bool TelvaPlus::InfoLine(int32_t info, std::string& line) {
  char text[256] = {};
  const TelvaEeprom& e = info_.eeprom;
  switch (info) {
    case 1:
      std::snprintf(text, sizeof text, "USB 1.1");
      break;
    case 2:
      std::snprintf(text, sizeof text, "%d", EepromHardwareVersion(e));
      break;
    case 3:
      // The name of the variant's row in this build.
      std::snprintf(text, sizeof text, "%s", variant_name_.empty() ? "Unknown" : variant_name_.c_str());
      break;
    case 4:
      std::snprintf(text, sizeof text, "%s", EepromText(e, 19, 10).c_str());
      break;
    case 5:
      std::snprintf(text, sizeof text, "%s", EepromText(e, 29, 8).c_str());
      break;
    case 6: {
      DriverVersion v;
      UsbDevice* d = manager_->GetDevice();
      if (d) d->GetDriverVersion(&v);
      std::snprintf(text, sizeof text, "VESKPP.SYS V%u.%u", v.major, v.minor);
      break;
    }
    case 9:
      if (firmware_.a || firmware_.b || firmware_.c || firmware_.d)
        std::snprintf(text, sizeof text, "%s", firmware_.Text().c_str());
      break;
    default:
      return false;
  }
  line = text;
  return true;
}

VeskStatus TelvaPlus::GetUnitInfo(char* string, int16_t length, int16_t* required, int32_t info) {
  std::string text;
  if (!InfoLine(info, text)) return Done(VESK_INVALID_PARAMETER);
  usbdrv::CopyInfoLine(text, string, length, required);
  return Done(VESK_OK);
}

VeskStatus TelvaPlus::SetDo(int16_t state, int16_t output) {
  if (output < 0 || output >= info_.outputs) return Done(VESK_INVALID_PARAMETER);
  if (state)
    info_.do_state |= uint8_t(1u << output);
  else
    info_.do_state &= uint8_t(~(1u << output));
  return Done(commands_->SetOutputs(info_.do_state));
}

VeskStatus TelvaPlus::SetPulseWidth(uint16_t period, uint8_t duty) {
  if (!info_.pwm) return Done(VESK_NOT_SUPPORTED);
  if (duty > 100 || period < 100 || period > 1800) return Done(VESK_INVALID_PARAMETER);
  return Done(commands_->SetPwm(period, duty));
}

VeskStatus TelvaPlus::MaxValue(int16_t* max_value) {
  if (max_value) *max_value = int16_t(info_.max_value);
  return Done(VESK_OK);
}

VeskStatus TelvaPlus::SetInterval(uint32_t* us, uint32_t n, const int16_t* channels, int16_t c) {
  if (!us) return Done(VESK_NULL_PARAMETER);
  if (!channels || c < 1 || c > info_.channel_count) return Done(VESK_INVALID_CHANNEL);
  uint16_t mask = 0;
  for (int i = 0; i < c; ++i) {
    const int16_t ch = channels[i];
    // A channel listed twice would put more values in a frame than the unit sends.
    if (ch < 1 || ch > info_.channel_count || (mask & (1u << (ch - 1)))) return Done(VESK_INVALID_CHANNEL);
    mask |= uint16_t(1u << (ch - 1));
  }
  if (n == 0) return Done(VESK_INVALID_PARAMETER);
  info_.enabled_count = uint8_t(c);
  info_.active_channels = uint8_t(c);
  info_.mask = mask;
  for (int i = 0; i < 16; ++i) info_.list[i] = i < c ? uint16_t(channels[i]) : 0;
  // Values arrive in ascending channel order and are calibrated so.
  int at = 0;
  for (int ch = 1; ch <= 16; ++ch)
    if (mask & (1u << (ch - 1))) info_.channels[at++] = uint16_t(ch);
  double t = *us;
  if (t / n > 60000000.0) t = 60000000.0;
  const double cn = double(c) * n;
  const uint32_t min_timer = info_.build.min_timer_per_channel ? uint32_t(info_.build.min_timer_per_channel) * c
                             : cn <= block_limit                ? 18
                                                                : 180;
  double timer = min_timer;
  uint32_t divider = 0;
  double per_sample = 0;
  if (t > 0) {
    const double rate = std::max(cn * (1000000.0 / t), 1.0);
    timer = std::floor(clock_hz / rate + 0.5);
    timer = std::max<double>(timer, min_timer);
    if (timer >= 65536) {
      timer = std::floor(clock_hz / (c * info_.build.slow_timer_rate));
      const double conversion_us = std::floor(timer * 1000000.0 / clock_hz);
      divider = uint32_t(std::min((t / cn) / conversion_us, 4294967295.0));
      per_sample = std::floor(timer * 1000000.0 * divider / clock_hz * c);
    }
  }
  info_.timer = uint16_t(timer);
  info_.divider = divider;
  if (!divider) per_sample = std::floor(timer * 1000000.0 / clock_hz * c);
  info_.time_per_sample = uint32_t(std::min(per_sample, 4294967295.0));
  info_.interval_us = info_.time_per_sample;
  const double achieved = divider ? std::floor(cn * 1000000.0 * timer * divider / clock_hz + 0.5)
                                  : std::floor(cn * 1000000.0 * timer / clock_hz + 0.5);
  *us = uint32_t(std::min(achieved, 4294967295.0));
  return Done(VESK_OK);
}

int16_t TelvaPlus::ToRaw(double value) const {
  if (info_.variant != 4 || !info_.build.calibrated) return int16_t(value);
  const int c = info_.trig_channel;
  // A gain of 0 in the unit's record would divide by zero: it counts as 1.0.
  const double g = info_.gain[c] ? info_.gain[c] / 16384.0 : 1.0;
  const double raw = std::ceil(value / g) - info_.offset[c];
  return int16_t(std::clamp(raw, -32768.0, 32767.0));
}

VeskStatus TelvaPlus::SetTrigger(uint16_t enabled, uint16_t auto_trigger, uint16_t auto_ms, uint16_t channel,
                                 uint16_t direction, uint16_t threshold, uint16_t hysteresis, float delay) {
  info_.trigger_enabled = enabled != 0;
  info_.auto_expired = false;
  if (!enabled) return Done(VESK_OK);
  if (channel < 1 || channel > info_.channel_count) return Done(VESK_INVALID_PARAMETER);
  if (threshold > 4095 || hysteresis > 4095 || !std::isfinite(delay) || delay <= -101.0f || delay >= 101.0f)
    return Done(VESK_INVALID_PARAMETER);
  if (hysteresis == 0) hysteresis = 1;
  info_.trig_auto = auto_trigger != 0;
  info_.auto_ms = auto_ms;
  info_.delay = delay;
  info_.trig_channel = channel;
  info_.trigger_direction = direction != 0;
  const uint16_t m = info_.variant == 4 ? 0xFFF : 0xFFC;
  const int32_t th = threshold & m, hy = hysteresis & m;
  int32_t a, b;
  if (!info_.trigger_direction) {
    a = ToRaw(th);
    b = ToRaw(th - hy);
    if (b < 0) b = 0;
    if (a == b) ++a;
  } else {
    b = ToRaw(th);
    a = ToRaw(th + hy);
    if (a > info_.max_value) a = info_.max_value;
    if (a == b) --b;
  }
  info_.level_a = int16_t(a);
  info_.level_b = int16_t(b);
  info_.threshold[0] = int16_t(a);
  info_.threshold[1] = int16_t(b);
  return Done(VESK_OK);
}

VeskStatus TelvaPlus::Ping() {
  if (current_ && current_->GetState() != 0) return Done(VESK_BUSY);
  return Done(manager_->CheckFirmwareVersion());
}

VeskStatus TelvaPlus::GetTriggerTimeOffset(int64_t* ns) {
  if (!ns) return Done(VESK_NULL_PARAMETER);
  if (!current_) {
    *ns = 0;
    return Done(VESK_OK);
  }
  return Done(current_->GetTriggerTimeOffset(ns));
}

VeskStatus TelvaPlus::WriteEeprom(uint8_t* image, uint32_t length, bool write_to_device) {
  // Only a whole image has its checksum in bytes 126-127.
  if (!image) return Done(VESK_NULL_PARAMETER);
  if (length != eeprom_size) return Done(VESK_INVALID_PARAMETER);
  TelvaEeprom e;
  std::memcpy(e.data(), image, eeprom_size);
  SealEeprom(e);
  std::memcpy(image, e.data(), eeprom_size);
  if (write_to_device) {
    TelvaEeprom back{};
    if (commands_->WriteEeprom(e) != VESK_OK || commands_->ReadEeprom(back) != VESK_OK)
      return Done(VESK_NOT_RESPONDING);
    if (back != e) return Done(VESK_INVALID_EEPROM);
  }
  info_.eeprom = e;
  return Done(VESK_OK);
}

int TelvaPlus::ReadEeprom(uint8_t* image) {
  const VeskStatus s = Done(ReadAndCheckEeprom());
  if (image) std::memcpy(image, info_.eeprom.data(), eeprom_size);
  return s == VESK_OK ? 1 : 0;
}

}  // namespace telva
