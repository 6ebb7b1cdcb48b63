/*
 * Runs one opened logger: it loads the calibration, turns channels, times and trigger levels into
 * the settings s_ shared with both capture modes, and turns raw samples into scaled readings. A
 * capture goes from SetInterval to StartRun, which picks block or stream, then to Ready, then to a
 * read that puts each scan in user channel order and scales it. Sensor detection takes single
 * conversions, which end a capture, so its place on that path matters. The generator, digital and
 * LED calls write their commands straight to the unit.
 */
#include "drivers/usb/usbebbla/usbebbla_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "drivers/usb/common/mode_step.h"
#include "drivers/usb/telva/telva_device.h"
#include "drivers/usb/usbebbla/usbebbla_modes.h"
#include "drivers/usblib/usb_device.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"

namespace usbebbla {

using namespace usblib;
namespace es = ebbla_scale;
namespace pk = platform::clock;
namespace pb = platform::bytes;

namespace {
constexpr uint16_t hardware_of_user[user_channels] = {8, 3, 1, 9, 10, 11, 13, 14, 15, 16};
// no_sensor selects the records for an empty or unknown socket; no_type marks the hardware lines
// that no user channel reaches.
constexpr int32_t no_sensor = 19, no_type = 20;
constexpr size_t max_offered = 100;
constexpr uint32_t single_wait_ms = 2000;
bool Bipolar(int user) { return user == 4 || user == 5; }
}  // namespace

// Gives 0 for a number out of range. Callers check the channel first, because 0 would make the
// shift in 1 << (line - 1) negative.
uint16_t HardwareChannel(int user) { return user >= 1 && user <= user_channels ? hardware_of_user[user - 1] : 0; }

int UserChannel(int hardware) {
  for (int u = 1; u <= user_channels; ++u)
    if (hardware_of_user[u - 1] == hardware) return u;
  return 0;
}

uint16_t CalibrationChecksum(const CalibrationRecord& r) {
  uint16_t sum = 188;
  // Bytes count as signed and the sum wraps at 16 bits: a byte of 0xB4 takes 76 away instead of
  // adding 180.
  for (size_t i = 0; i < 114; ++i) sum = uint16_t(sum + int8_t(r[i]));
  return sum;
}

// Used when the unit's own record fails its checksum. A gain of 16384 means 1.0 and the offsets
// stay 0, so the calibration changes nothing; the 1 at byte 9 satisfies the hardware version test
// in PostOpenInit.
CalibrationRecord DefaultCalibration() {
  CalibrationRecord r{};
  r[0] = 0xB4;
  pb::put_u16(&r[1], MakerVendorId());
  pb::put_u16(&r[3], 0x1014);
  pb::put_u16(&r[5], 1);
  r[8] = 1;
  pb::put_u16(&r[9], 1);
  r[11] = 1;
  std::memcpy(&r[19], "DEFLT/000", 9);
  std::memcpy(&r[29], "01Jan01", 7);
  for (int k = 0; k < 10; ++k) pb::put_u16(&r[57 + 2 * k], 16384);
  pb::put_u16(&r[79], 16384);
  pb::put_u16(&r[83], 16384);
  return r;
}

uint16_t EbblaSettings::TriggerPosition() const {
  uint16_t p = 0;
  for (int h = 1; h < trigger_hardware && h <= 16; ++h)
    if (mask & (1u << (h - 1))) ++p;
  return p;
}

std::array<uint16_t, user_channels> EbblaSettings::ArrivalOrder() const {
  std::array<uint16_t, user_channels> order{};
  size_t at = 0;
  for (int h = 1; h <= 16 && at < user_channels; ++h)
    if (mask & (1u << (h - 1))) order[at++] = uint16_t(UserChannel(h));
  return order;
}

// ---- commands ----

VeskStatus EbblaCommands::Send(const uint8_t* bytes, uint32_t n, bool second_channel) {
  return m_.WriteCommand(bytes, n, false, second_channel) ? VESK_OK : VESK_NOT_RESPONDING;
}

VeskStatus EbblaCommands::Ask(const uint8_t* bytes, uint32_t n, uint8_t* answer, uint32_t answer_n) {
  if (!m_.WriteCommand(bytes, n, true)) return VESK_NOT_RESPONDING;
  return m_.ReadReply(answer, answer_n, true) ? VESK_OK : VESK_NOT_RESPONDING;
}

VeskStatus EbblaCommands::SetChannelMask(uint16_t mask, uint8_t count, bool force) {
  // A mask the unit already has is not sent again unless forced. The last values are stored only
  // after a good write, so a failed one goes out again at the next call.
  if (!force && last_mask_ == mask && last_count_ == count) return VESK_OK;
  const uint8_t c[4] = {0x0F, uint8_t(mask >> 8), uint8_t(mask), count};
  const VeskStatus s = Send(c, 4);
  if (s == VESK_OK) last_mask_ = mask, last_count_ = count;
  return s;
}

VeskStatus EbblaCommands::SetTimebase(uint16_t ticks) {
  if (last_ticks_ == ticks) return VESK_OK;
  const uint8_t c[3] = {0x0C, uint8_t(ticks >> 8), uint8_t(ticks)};
  const VeskStatus s = Send(c, 3);
  if (s == VESK_OK) last_ticks_ = ticks;
  return s;
}

VeskStatus EbblaCommands::ReadCalibration(CalibrationRecord& out) {
  uint8_t image[128] = {};
  for (uint8_t address : {uint8_t(0), uint8_t(64)}) {
    const uint8_t c[4] = {0x3D, address, 0x00, 0x40};
    if (Ask(c, 4, image + address, 64) != VESK_OK) {
      pk::sleep_ms(10);
      return VESK_NOT_RESPONDING;
    }
  }
  std::memcpy(out.data(), image, calibration_size);
  // A wrong checksum is no failure: the unit opens with the default record. Only a missing reply
  // returns an error.
  if (pb::get_u16(&out[114]) != CalibrationChecksum(out)) out = DefaultCalibration();
  pk::sleep_ms(10);
  return VESK_OK;
}

// ---- the unit ----

UsbEbbla::UsbEbbla(const std::string& scale_text, const FirmwareVersion& firmware) : firmware_(firmware) {
  if (!scale_text.empty()) es::parse_scale_text(scale_text, parsed_);
  try {
    manager_ = std::make_unique<OperationManager>();
    // The commands work through the manager, so it is made first, and the destructor releases it
    // after them.
    commands_ = std::make_unique<EbblaCommands>(*manager_, s_);
  } catch (const std::bad_alloc&) {
    telva::DebugOut("UsbEbbla constructor: Failed to allocate meomry for 'configuration'\n");
    throw "UsbEbbla constructor: Failed to allocate meomry for 'configuration'\n";
  }
}

UsbEbbla::~UsbEbbla() {
  // The worker ends first; then the modes stop (which also frees a block
  // step that waits for the unit), and the manager goes with the device.
  manager_->Stop();
  manager_->Step();
  if (block_) block_->Stop();
  block_.reset();
  if (stream_) stream_->Stop();
  stream_.reset();
  // After an open that failed early no device may be attached, and then there is nothing to send
  // to.
  if (manager_->GetDevice()) {
    const uint8_t leave[2] = {0x5D, 0x00};
    commands_->Send(leave, 2);
  }
  commands_.reset();
  manager_.reset();
}

VeskStatus UsbEbbla::PostOpenInit(std::unique_ptr<UsbDevice> device) {
  uint16_t handle = 0;
  VeskStatus st = manager_->AttachDevice(std::move(device), 1, &handle);
  if (st != VESK_OK) return Done(st);
  SetHandle(handle);
  const uint8_t claimed[2] = {0x5C, 0x00};
  if (commands_->Send(claimed, 2) != VESK_OK) return VESK_NOT_RESPONDING;
  s_.unit_handle = handle;
  st = commands_->ReadCalibration(s_.calibration);
  if (st != VESK_OK) return Done(st);
  const CalibrationRecord& r = s_.calibration;
  hardware_version_ = pb::get_u16(&r[9]);
  if (hardware_version_ != 1) return Done(VESK_HARDWARE_VERSION_NOT_SUPPORTED);
  for (int k = 1; k <= user_channels; ++k) {
    // Each user channel has two bytes in each table, a signed offset from byte 37 and an unsigned
    // gain from byte 57: channel 3 has them at 41 and 61.
    s_.cal_offset[k] = pb::get_i16(&r[37 + 2 * (k - 1)]);
    s_.cal_gain[k] = pb::get_u16(&r[57 + 2 * (k - 1)]);
  }
  manager_->GetUsbVersion(&s_.usb_version);
  st = commands_->SetChannelMask(0x0001, 1, false);
  if (st != VESK_OK) return Done(st);
  Init();
  return Done(s_.status);
}

void UsbEbbla::Init() {
  try {
    block_ = std::make_unique<EbblaBlock>(manager_.get(), &s_, commands_.get());
  } catch (const std::bad_alloc&) {
    telva::DebugOut("UsbEbbla::Init: Failed to allocate meomry for 'blockmode'\n");
    throw "UsbEbbla::Init: Failed to allocate meomry for 'blockmode'\n";
  }
  try {
    stream_ = std::make_unique<EbblaStream>(manager_.get(), &s_, commands_.get());
  } catch (const std::bad_alloc&) {
    s_.status = VESK_MEMORY_FAIL;
    telva::DebugOut("UsbEbbla::Init: Failed to allocate meomry for 'streammode'\n");
    throw "UsbEbbla::Init: Failed to allocate meomry for 'streammode'\n";
  }
  // Comes before BuildScalings, whose single conversions call StopCurrent and so need current_ to
  // be set.
  MakeCurrent(stream_.get());
  s_.status = VESK_OK;
  BuildScalings();
  // A failed ID reading only counts as an empty socket, so the status it left is cleared and the
  // open still succeeds.
  s_.status = VESK_OK;
}

void UsbEbbla::StartWorker() { manager_->Start(); }

void UsbEbbla::MakeCurrent(EbblaMode* mode) {
  current_ = mode;
  manager_->SetMode(&mode->Base());
}

VeskStatus UsbEbbla::StopCurrent() {
  IMode& m = current_->Base();
  // An idle mode has nothing to stop.
  if (m.GetState() == 0 && (m.GetModeKind() == 2 || !stream_->Active())) return VESK_OK;
  m.Stop();
  return s_.status;
}

VeskStatus UsbEbbla::ReadSingleConversion(uint16_t hardware, uint16_t* raw) {
  s_.status = VESK_OK;
  if (!raw) return Done(VESK_NULL_PARAMETER);
  // Ends any capture, and the lines below leave the unit on a single line at 180 ticks. A run
  // therefore has to send its own mask and timebase after the last single conversion.
  StopCurrent();
  VeskStatus st = commands_->SetTimebase(180);
  if (st == VESK_OK) st = commands_->SetChannelMask(uint16_t(1u << (hardware - 1)), 1, false);
  uint8_t r[2] = {};
  const uint8_t c = 0x2A;
  if (st == VESK_OK) st = commands_->Ask(&c, 1, r, 2);
  if (st != VESK_OK) return Done(st);
  *raw = uint16_t(pb::get_u16(r) & 0x0FFC);
  return Done(VESK_OK);
}

VeskStatus UsbEbbla::GetUnitInfo(char* string, int16_t length, int16_t* required, int32_t line) {
  char text[256] = {};
  const CalibrationRecord& r = s_.calibration;
  auto field = [&](size_t at, size_t size) {
    // A text that fills its field has no closing zero, so the field's size ends the reading as
    // well.
    size_t n = 0;
    while (n < size && r[at + n]) ++n;
    return std::string(reinterpret_cast<const char*>(&r[at]), n);
  };
  switch (line) {
    case 1: std::snprintf(text, sizeof text, "USB %.1f", double(s_.usb_version)); break;
    case 2: std::snprintf(text, sizeof text, "%d", int(hardware_version_)); break;
    case 3: std::snprintf(text, sizeof text, "USB Ebbla"); break;
    case 4: std::snprintf(text, sizeof text, "%s", field(19, 10).c_str()); break;
    case 5: std::snprintf(text, sizeof text, "%s", field(29, 8).c_str()); break;
    case 6: {
      DriverVersion v;
      if (UsbDevice* d = manager_->GetDevice()) d->GetDriverVersion(&v);
      std::snprintf(text, sizeof text, "VESKPP.SYS V%u.%u", unsigned(v.major), unsigned(v.minor));
      break;
    }
    case 9:
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", firmware_.a, firmware_.b, firmware_.c, firmware_.d);
      break;
    default: return Done(VESK_INVALID_PARAMETER);
  }
  usbdrv::CopyInfoLine(text, string, length, required);
  return Done(VESK_OK);
}

// ---- capture set-up ----

VeskStatus UsbEbbla::SetInterval(float* us, uint32_t n, int32_t* list, int16_t c) {
  // Until the arguments have passed, only the status in s_ changes, so a refused call leaves the
  // earlier set-up in force.
  s_.status = VESK_OK;
  if (!us) return Done(VESK_NULL_PARAMETER);
  if (!list || c < 1 || c > user_channels) return Done(VESK_INVALID_CHANNEL);
  uint16_t mask = 0;
  for (int i = 0; i < c; ++i) {
    if (list[i] < 1 || list[i] > user_channels) return Done(VESK_INVALID_CHANNEL);
    const uint16_t bit = uint16_t(1u << (HardwareChannel(list[i]) - 1));
    // A channel listed twice would put more samples in a scan than the unit sends.
    if (mask & bit) return Done(VESK_INVALID_CHANNEL);
    mask |= bit;
  }
  // No samples to spread the time over.
  if (n == 0) return Done(VESK_INVALID_PARAMETER);
  // Sorts the caller's own array, which afterwards shows the order of the values within a scan.
  std::sort(list, list + c);
  ph_ = std::find(list, list + c, 5) != list + c;
  double t = *us;
  // A negative time, or one that is not a finite number, counts as 0, which selects the shortest
  // interval. The next line limits each scan to 60 seconds.
  if (!std::isfinite(t) || t < 0) t = 0;
  if (t / n > 60000000.0) t = 60000000.0;
  const double d = double(c) * n;
  // Up to block_limit values in all may run at 18 ticks; more need at least 180, which StartRun
  // checks again.
  const uint32_t min_ticks = d <= block_limit ? 18 : 180;
  double ticks = min_ticks;
  uint32_t multiplier = 0;
  uint32_t scan_us = 0;
  if (uint64_t(t) != 0) {
    const double rate = std::max(d * 1000000.0 / t, 1.0);
    ticks = std::max(std::floor(clock_hz / rate + 0.5), double(min_ticks));
    if (ticks >= 65536) {
      // A tick count too large for 16 bits is replaced by a fixed one and a multiplier. For 100
      // values of one channel over 10000000 us, t / d is 100000, which gives 1800 ticks, a
      // multiplier of 1000 and a scan_us of 100000.
      ticks = double(c) * 1800;
      multiplier = uint32_t(std::min((t / d) / (double(c) * 100), 4294967295.0));
      scan_us = uint32_t(std::min(double(multiplier) * c * 100 * c, 4294967295.0));
    }
  }
  if (!multiplier) scan_us = uint32_t(ticks * 1000000.0 / clock_hz * c);
  if (c != s_.count || mask != s_.mask || uint16_t(ticks) != s_.ticks || multiplier != s_.multiplier)
    settings_unchanged_ = false;
  s_.count = uint8_t(c);
  s_.active_channels = uint8_t(c);
  s_.mask = mask;
  for (int i = 0; i < user_channels; ++i) {
    s_.user[size_t(i)] = i < c ? uint16_t(list[i]) : 0;
    s_.hardware[size_t(i)] = i < c ? HardwareChannel(list[i]) : 0;
  }
  s_.ticks = uint16_t(ticks);
  s_.multiplier = multiplier;
  s_.scan_time_us = scan_us;
  s_.interval_us = scan_us;
  *us = float(double(n) * c * ticks * std::max<uint32_t>(multiplier, 1) / 18.0 + 0.5);
  return Done(VESK_OK);
}

VeskStatus UsbEbbla::SetTrigger(uint16_t enabled, uint16_t auto_trigger, uint16_t auto_ms, uint16_t channel,
                                uint16_t direction, int16_t threshold, uint16_t hysteresis, float delay) {
  s_.status = VESK_OK;
  s_.trigger_enabled = enabled != 0;
  s_.auto_due = false;
  if (!enabled) return Done(VESK_OK);
  if (channel < 1 || channel > user_channels) return Done(VESK_INVALID_PARAMETER);
  const uint16_t hw = HardwareChannel(channel);
  Channel& ch = channels_[hw];
  const es::scale_record* rec =
      size_t(ch.selected) < ch.records.size() ? &ch.records[size_t(ch.selected)] : nullptr;
  // A hysteresis of 5 becomes 204 counts; 0 becomes 1, so the two levels start out apart.
  const int32_t h = std::max<int32_t>(int16_t(int32_t(hysteresis * 40.9)), 1);
  const bool delay_ok = std::isfinite(delay) && std::trunc(delay) >= -100 && std::trunc(delay) <= 100;
  // A refused trigger is left switched off and does not fall back to its earlier settings.
  if (!rec || !ch.scaling || threshold < rec->min || threshold > rec->max || h >= 4096 || !delay_ok) {
    s_.trigger_enabled = false;
    return Done(VESK_INVALID_PARAMETER);
  }
  s_.delay = delay;
  s_.trigger_auto = auto_trigger != 0;
  s_.trigger_direction = direction != 0;
  s_.auto_ms = auto_ms;
  s_.trigger_hardware = hw;
  const int32_t raw = ch.scaling->ToRaw(threshold);
  int32_t hy = h;
  if (hw == 9) hy = ch.scaling->ToRaw(float(h));
  hy &= 0xFFF;
  int32_t upper, lower;
  // The threshold itself is one level and the other lies hy away. With raw 2000 and hy 204, a
  // direction of 0 gives 2000 and 1796, and a direction of 1 gives 2204 and 2000.
  if (s_.trigger_direction)
    upper = raw + hy, lower = raw;
  else
    upper = raw, lower = raw - hy;
  // Back through the channel's calibration to the counts the unit sees.
  auto uncalibrate = [&](int32_t v) {
    // A stored gain of 0 counts as 1.0. With gain 16384 and offset 5, a level of 1000 becomes 995
    // on most channels and 3043 on channels 4 and 5, whose counts are centred on 2048.
    const double g = s_.cal_gain[channel] ? s_.cal_gain[channel] / 16384.0 : 1.0;
    const double x = std::ceil(v / g) - s_.cal_offset[channel] + (Bipolar(channel) ? 2048 : 0);
    return int32_t(std::clamp(x, -32768.0, 32767.0));
  };
  upper = uncalibrate(upper);
  lower = uncalibrate(lower);
  // Rounding or the limits 4095 and 0 can bring the two levels together; the level that was not
  // limited then moves by one to keep them apart.
  if (s_.trigger_direction) {
    upper = std::min(upper, 4095);
    if (upper == lower) --lower;
  } else {
    lower = std::max(lower, 0);
    if (upper == lower) ++upper;
  }
  s_.upper = int16_t(upper);
  s_.lower = int16_t(lower);
  s_.threshold[0] = s_.upper;
  s_.threshold[1] = s_.lower;
  return Done(VESK_OK);
}

// Channel 5 counts as well, because its scaling takes its temperature from the sensor on channel
// 1.
bool UsbEbbla::NeedsDetection() const {
  for (int i = 0; i < s_.count; ++i)
    if (s_.user[size_t(i)] <= 3 || s_.user[size_t(i)] == 5) return true;
  return false;
}

VeskStatus UsbEbbla::StartRun(int32_t m, uint32_t n) {
  VeskStatus st = StopCurrent();
  const uint64_t total64 = uint64_t(n) * s_.count;
  // Each test runs only while st is still good, so the first failure found is the one reported.
  if (st == VESK_OK && (m < 0 || m > 2 || n < 1 || n > max_values)) st = VESK_INVALID_PARAMETER;
  if (st == VESK_OK && s_.mask == 0) st = VESK_INVALID_CHANNEL;
  if (st == VESK_OK && s_.trigger_enabled && !(s_.mask & (1u << (s_.trigger_hardware - 1))))
    st = VESK_INVALID_TRIGGER_CHANNEL;
  if (st == VESK_OK && s_.ticks < 180 && (total64 > block_limit || m != 0)) st = VESK_INVALID_TIMEBASE;
  if (st != VESK_OK) return Done(st);
  if (m != last_method_) settings_unchanged_ = false;
  last_method_ = m;
  s_.method = uint32_t(m);
  const uint32_t total = uint32_t(total64);
  s_.status = VESK_OK;
  const bool block = total <= block_limit && s_.multiplier == 0 && m == 0;
  if (!block) {
    // A stream has its sockets read now, since a single conversion during the capture would end
    // it. For a block, ReadScaled does this when the values are fetched.
    if (NeedsDetection()) DetectSensors();
    if (ph_) UpdatePhTemperature();
    s_.status = VESK_OK;
  }
  if (!settings_unchanged_) {
    // Sent after the detection above, which may have left the unit on another mask and timebase.
    st = commands_->SetChannelMask(s_.mask, s_.count, true);
    if (st == VESK_OK) st = commands_->SetTimebase(s_.ticks);
    if (st != VESK_OK) return Done(st);
  }
  return Done(block ? StartBlock(total) : StartStream(total));
}

VeskStatus UsbEbbla::StartBlock(uint32_t total) {
  // The manager works on its current mode, so the switch comes before StepMode.
  MakeCurrent(block_.get());
  // Until the block command has been written.
  const VeskStatus st = usbdrv::StepMode(*manager_, *block_, total, [&] { return block_->GetState() != 0; });
  // A failure of the step call itself comes first; otherwise the status that the step left in s_
  // is returned.
  return st != VESK_OK ? st : s_.status.load();
}

VeskStatus UsbEbbla::StartStream(uint32_t total) {
  MakeCurrent(stream_.get());
  const VeskStatus st = usbdrv::StepMode(*manager_, *stream_, total, [&] { return stream_->HasStarted(); });
  return st != VESK_OK ? st : s_.status.load();
}

VeskStatus UsbEbbla::Ready(int16_t* ready) {
  if (!ready) return Done(VESK_NULL_PARAMETER);
  return Done(current_->Base().Ready(ready));
}

VeskStatus UsbEbbla::StopCapture() { return Done(StopCurrent()); }

void UsbEbbla::ReorderSockets(uint16_t* v, uint32_t scans, int32_t* trigger) const {
  uint32_t k = 0;
  for (uint16_t h : {1, 3, 8})
    if (s_.mask & (1u << (h - 1))) ++k;
  const uint32_t c = s_.count;
  if (k < 2 || c == 0) return;
  for (uint32_t f = 0; f < scans; ++f) std::reverse(v + size_t(f) * c, v + size_t(f) * c + k);
  // The trigger's sample moves with its scan's sockets.
  if (trigger && *trigger >= 0) {
    const uint32_t pos = uint32_t(*trigger) % c;
    // With 3 channels and k 2, a trigger at index 4 has pos 1, so it moves to 4 - 1 + 0 = 3, where
    // its sample now is.
    if (pos < k) *trigger = int32_t(uint32_t(*trigger) - pos + (k - 1 - pos));
  }
}

std::array<UsbEbbla::Position, user_channels> UsbEbbla::Positions() const {
  std::array<Position, user_channels> p{};
  for (uint32_t i = 0; i < s_.count && i < user_channels; ++i) {
    Position& q = p[i];
    q.user = s_.user[i];
    const uint16_t hw = HardwareChannel(q.user);
    const Channel& ch = channels_[hw];
    q.scaling = ch.scaling.get();
    // The oscilloscope input loses low bits by its range.
    if (hw == 9) q.keep = uint16_t(~((1u << (ch.selected == 0 ? 3 : ch.selected == 1 ? 2 : ch.selected == 2 ? 1 : 0)) - 1));
    if (q.scaling) {
      q.equation = q.scaling->IsEquation();
      q.fahrenheit = (q.scaling->GetUnitFlags() & fahrenheit_bit) != 0;
      // 32 degrees in the record's own decimal places: with one place it is 320, so a reading of
      // 250 (25.0) becomes 320 + 450 = 770 (77.0).
      if (q.fahrenheit) q.freezing = std::pow(10.0, std::clamp<int>(ch.records[size_t(ch.selected)].places, 0, 4)) * 32;
    }
  }
  return p;
}

void UsbEbbla::ApplyScaling(uint32_t n, const uint16_t* in, int16_t* out, uint16_t* overflow) const {
  const uint32_t c = std::max<uint32_t>(s_.count, 1);
  const auto positions = Positions();
  for (uint32_t i = 0, at = 0; i < n; ++i, at = at + 1 == c ? 0 : at + 1) {
    const Position& q = positions[at];
    const int16_t raw = int16_t(in[i] & q.keep);
    if (!q.scaling) {
      out[i] = raw;
      continue;
    }
    double x = q.scaling->ToScaled(raw);
    // Prepares for the cut to a whole number on the next line, so that positive results of an
    // equation round to the nearest.
    if (q.equation) x += 0.5;
    int16_t v = int16_t(int32_t(x));
    // These two values mean out of range. They set the user channel's bit and are not converted to
    // Fahrenheit, so the caller can still recognise them; bits already set in overflow stay.
    if (v == 32767 || v == -32767) {
      if (overflow) *overflow |= uint16_t(1u << (q.user - 1));
    } else if (q.fahrenheit) {
      v = int16_t(int32_t(q.freezing + v * 1.8));
    }
    out[i] = v;
  }
}

void UsbEbbla::ApplyScalingF(uint32_t n, const uint16_t* in, float* out, uint16_t* overflow) const {
  const uint32_t c = std::max<uint32_t>(s_.count, 1);
  const auto positions = Positions();
  for (uint32_t i = 0, at = 0; i < n; ++i, at = at + 1 == c ? 0 : at + 1) {
    const Position& q = positions[at];
    const int16_t raw = int16_t(in[i] & q.keep);
    if (!q.scaling) {
      out[i] = raw;
      continue;
    }
    float x = q.scaling->ToScaled(raw);
    const int32_t whole = int32_t(x);
    if (whole == 32767 || whole == -32767) {
      if (overflow) *overflow |= uint16_t(1u << (q.user - 1));
    } else if (q.fahrenheit) {
      x = float(x * 1.8 + q.freezing);
    }
    out[i] = x;
  }
}

template <class T, class Apply>
VeskStatus UsbEbbla::ReadScaled(T* values, uint32_t* count, uint16_t* overflow, int32_t* trigger, Apply apply) {
  s_.status = VESK_OK;
  if (!values || !count) return Done(VESK_NULL_PARAMETER);
  // For a block this was left out of StartRun. It can be done now, since the capture no longer
  // needs the unit's lines.
  if (*count <= block_limit && s_.multiplier == 0 && last_method_ == 0) {
    if (NeedsDetection()) DetectSensors();
    if (ph_) UpdatePhTemperature();
  }
  if (*count == 0) return Done(VESK_INVALID_PARAMETER);
  IMode& m = current_->Base();
  if (m.GetState() == 7) return Done(VESK_NOT_RESPONDING);
  // The samples go through a scratch buffer no larger than the ring.
  std::vector<uint16_t>& raw = scratch_;
  // count is in scans and raw in values. A ring of 1000 values with 3 channels holds 333 whole
  // scans, so want is cut to that below.
  raw.resize(std::min<uint64_t>(uint64_t(*count) * std::max<uint8_t>(s_.count, 1), m.Ring() ? m.Ring()->Capacity() : 0));
  uint32_t want = *count;
  if (raw.empty()) return Done(VESK_NO_SAMPLES_AVAILABLE);
  // No more whole scans than the temporary holds.
  want = std::min<uint32_t>(want, uint32_t(raw.size() / std::max<uint8_t>(s_.count, 1)));
  const VeskStatus st = current_->GetValues(raw.data(), &want, overflow, trigger);
  if (st != VESK_OK) return Done(st);
  *count = want;
  const uint32_t n = want * s_.count;
  // Must come before the scaling, which looks up each sample's channel by its place in user order.
  ReorderSockets(raw.data(), want, trigger);
  apply(n, raw.data(), values, overflow);
  return Done(VESK_OK);
}

VeskStatus UsbEbbla::GetValues(int16_t* values, uint32_t* count, uint16_t* overflow, int32_t* trigger) {
  return ReadScaled(values, count, overflow, trigger, [this](uint32_t n, const uint16_t* in, int16_t* out, uint16_t* o) {
    ApplyScaling(n, in, out, o);
  });
}

VeskStatus UsbEbbla::GetValuesF(float* values, uint32_t* count, uint16_t* overflow, int32_t* trigger) {
  return ReadScaled(values, count, overflow, trigger, [this](uint32_t n, const uint16_t* in, float* out, uint16_t* o) {
    ApplyScalingF(n, in, out, o);
  });
}

VeskStatus UsbEbbla::TriggerTimeOffset(int64_t* ns) {
  if (!ns) return Done(VESK_NULL_PARAMETER);
  return Done(current_->TriggerTimeOffset(ns));
}

namespace {
// The 16-bit form sums in 64 bits and divides with truncation; the float
// form divides the float sum.
int16_t Average(const int16_t* v, uint32_t n) {
  int64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += v[i];
  // n has to be at least 1, which Single checks first. Truncation goes towards zero: a sum of -7
  // over 2 gives -3.
  return int16_t(sum / int64_t(n));
}
float Average(const float* v, uint32_t n) {
  float sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += v[i];
  return sum / float(n);
}
}  // namespace

template <class T, class Read>
VeskStatus UsbEbbla::Single(int16_t channel, T* value, uint16_t* overflow, float us, Read read) {
  if (channel < 1 || channel > user_channels) return Done(VESK_INVALID_CHANNEL);
  if (!value) return Done(VESK_NULL_PARAMETER);
  // Replaces the caller's trigger, channel list and interval with its own; they are not restored
  // afterwards.
  s_.trigger_enabled = false;
  s_.auto_due = false;
  int32_t list[1] = {channel};
  VeskStatus st = SetInterval(&us, 100, list, 1);
  if (st == VESK_OK) st = StartRun(0, 100);
  if (st != VESK_OK) return Done(st);
  const uint32_t start = pk::tick_count();
  for (;;) {
    int16_t ready = 0;
    st = current_->Base().Ready(&ready);
    if (st != VESK_OK || s_.status != VESK_OK) return Done(st != VESK_OK ? st : s_.status.load());
    if (ready) break;
    if (pk::elapsed(start, pk::tick_count()) >= single_wait_ms) return Done(VESK_NOT_RESPONDING);
    pk::sleep_ms(1);
  }
  // Sized for the 100 values of one channel requested above; the two numbers have to change
  // together.
  T v[100];
  uint32_t n = 100;
  st = read(v, &n, overflow);
  if (st != VESK_OK) return Done(st);
  if (n == 0) return Done(VESK_NO_SAMPLES_AVAILABLE);
  *value = Average(v, n);
  return Done(VESK_OK);
}


VeskStatus UsbEbbla::GetSingle(int16_t channel, int16_t* value, uint16_t* overflow) {
  return Single(channel, value, overflow, 1000,
                [this](int16_t* v, uint32_t* n, uint16_t* o) { return GetValues(v, n, o, nullptr); });
}

VeskStatus UsbEbbla::GetSingleF(int16_t channel, float* value, uint16_t* overflow) {
  return Single(channel, value, overflow, 10000,
                [this](float* v, uint32_t* n, uint16_t* o) { return GetValuesF(v, n, o, nullptr); });
}

VeskStatus UsbEbbla::Ping() {
  if (current_->Base().GetState() != 0) return Done(VESK_BUSY);
  return Done(manager_->CheckFirmwareVersion());
}

// ---- scalings ----

int32_t UsbEbbla::ChannelType(int hw) const {
  switch (hw) {
    case 8: return socket_types_[0];
    case 3: return socket_types_[1];
    case 1: return socket_types_[2];
    case 9: return 18;
    case 10: return 9;
    case 11: return 8;
    case 13: return 12;
    case 14: return 11;
    case 15: return 6;
    case 16: return 7;
    default: return no_type;
  }
}

std::vector<es::scale_record> UsbEbbla::RecordsOf(int32_t type) const {
  std::vector<es::scale_record> list;
  // Built-in records come first and parsed ones after them, so the position of a built-in record,
  // which SetScaling takes as its number, does not depend on the scale files.
  for (const auto& r : es::usb_builtin_records())
    if (r.type == type && list.size() < max_offered) list.push_back(r);
  for (const auto& r : parsed_)
    if (r.type == type && list.size() < max_offered) list.push_back(r);
  return list;
}

void UsbEbbla::ReadSensorIds(std::array<int32_t, 3>& types) {
  static constexpr uint16_t id_lines[3] = {7, 2, 4};
  struct window {
    double low, high;
    int32_t type;
  };
  static constexpr window windows[] = {{108000, 132000, 14}, {81900, 100100, 17}, {297000, 363000, 10},
                                       {135000, 165000, 13}, {900, 1100, 0},      {1980, 2420, 1},
                                       {2970, 3630, 2},      {5040, 6160, 3},     {6750, 8250, 4},
                                       {9000, 11000, 5}};
  for (int s = 0; s < 3; ++s) {
    uint16_t count = 0;
    if (ReadSingleConversion(id_lines[s], &count) != VESK_OK) count = 0;
    types[size_t(s)] = no_sensor;
    if (count >= 4095) continue;  // nothing divides the line's voltage
    const double v = count / 4095.0 * 2.5;
    // Works out the sensor's ID resistance from a divider with 100000: a count of 372 gives 100000
    // * 372 / 3723, about 9992, which falls in the last window and means type 5. The windows do
    // not overlap, so their order does not matter.
    const double r = v * 100000 / 2.5 / (1 - v / 2.5);
    for (const window& w : windows)
      if (r > w.low && r < w.high) {
        types[size_t(s)] = w.type;
        break;
      }
  }
}

void UsbEbbla::BuildScalings() {
  ReadSensorIds(socket_types_);
  last_detection_ = pk::tick_count();
  for (int hw = 1; hw <= 16; ++hw) {
    Channel& ch = channels_[size_t(hw)];
    ch = Channel{};
    const int32_t type = ChannelType(hw);
    if (type == no_type) continue;
    ch.records = RecordsOf(type);
    ch.offered = ch.records.size();
    const bool socket = hw == 1 || hw == 3 || hw == 8;
    if (socket && type >= 0 && type <= 5) {
      if (ch.records.empty()) {
        // Taken without a test for an empty list, so the records must hold at least one of type
        // no_sensor, as DetectSensors also expects.
        es::scale_record none = RecordsOf(no_sensor).front();
        none.type = type;
        ch.records.push_back(none);
      }
      // Further records of the type stay in the list, but SetScaling goes by offered and accepts
      // only number 0.
      ch.offered = 1;
    }
    if (hw == 10) {
      ch.scaling = std::make_unique<ScalingPH>(250);
    } else if (!ch.records.empty()) {
      const es::scale_record& r = ch.records.front();
      if (hw == 11)
        ch.scaling = MakeScaling(r, false);
      else if (r.method == 0)
        ch.scaling = std::make_unique<ScalingLookUp>(r.points, r.out_of_range, r.min, r.max);
      else
        ch.scaling = std::make_unique<ScalingLinear>(r.offset, r.gain, r.min, r.max);
    }
  }
}

VeskStatus UsbEbbla::DetectSensors() {
  // At most one detection a second, because each takes three single conversions. Within that
  // second the known types are kept and VESK_OK is returned.
  if (pk::elapsed(last_detection_, pk::tick_count()) < 1000) return VESK_OK;
  last_detection_ = pk::tick_count();
  std::array<int32_t, 3> types{};
  ReadSensorIds(types);
  static constexpr int socket_hw[3] = {8, 3, 1};
  for (int s = 0; s < 3; ++s) {
    // A socket whose type has not changed keeps the scaling the caller selected; a changed one
    // goes back to its first record.
    if (types[size_t(s)] == socket_types_[size_t(s)]) continue;
    socket_types_[size_t(s)] = types[size_t(s)];
    Channel& ch = channels_[size_t(socket_hw[s])];
    if (types[size_t(s)] == no_sensor) {
      ch.records.assign(1, RecordsOf(no_sensor).front());
      ch.offered = 1;
    } else {
      ch.records = RecordsOf(types[size_t(s)]);
      ch.offered = ch.records.size();
      if (ch.records.empty()) {
        ch.records.push_back(RecordsOf(no_sensor).front());
        ch.offered = 1;
      }
    }
    ch.scaling = MakeScaling(ch.records.front(), false);
    ch.selected = 0;
  }
  return VESK_OK;
}

void UsbEbbla::UpdatePhTemperature() {
  Channel& socket1 = channels_[8];
  Channel& ph = channels_[10];
  // The same 250 that BuildScalings starts with stays in use when channel 1 holds no temperature
  // sensor or its reading fails.
  int16_t t = 250;
  if (!socket1.records.empty() && socket1.records.front().long_name == "Temperature" && socket1.scaling) {
    uint16_t raw = 0;
    if (ReadSingleConversion(8, &raw) == VESK_OK) t = int16_t(int32_t(socket1.scaling->ToScaled(int16_t(raw))));
  }
  if (ph.scaling) ph.scaling->SetTemperature(t);
}

VeskStatus UsbEbbla::GetScalings(int16_t channel, int16_t* count, int16_t* current, char* names, int16_t length) {
  if (channel < 1 || channel > user_channels) return Done(VESK_INVALID_CHANNEL);
  // Only the sockets can change their sensor. When a detection is due it takes single conversions,
  // so asking about channels 1 to 3 can end a running capture.
  if (channel <= 3) DetectSensors();
  const Channel& ch = channels_[HardwareChannel(channel)];
  if (count) *count = int16_t(ch.offered);
  if (current) *current = ch.selected;
  if (names && length > 0) {
    std::string text;
    for (size_t i = 0; i < ch.offered; ++i) text += ch.records[i].long_name + ":" + ch.records[i].units + "\r";
    usbdrv::CopyInfoLine(text, names, length, nullptr);
  }
  return Done(VESK_OK);
}

VeskStatus UsbEbbla::SetScaling(int16_t channel, int16_t number) {
  if (channel < 1 || channel > user_channels) return Done(VESK_INVALID_CHANNEL);
  Channel& ch = channels_[HardwareChannel(channel)];
  // number is an index into the list in the order GetScalings names it, counted from 0.
  if (number < 0 || size_t(number) >= ch.offered) return Done(VESK_INVALID_PARAMETER);
  ch.selected = number;
  ch.scaling = MakeScaling(ch.records[size_t(number)], true);
  return Done(VESK_OK);
}

VeskStatus UsbEbbla::GetChannelInfo(float* min, float* max, int16_t* places, int16_t* divider, int16_t channel) {
  if (channel < 1 || channel > user_channels) return Done(VESK_INVALID_CHANNEL);
  const Channel& ch = channels_[HardwareChannel(channel)];
  if (size_t(ch.selected) >= ch.records.size()) return Done(VESK_INVALID_CHANNEL);
  const es::scale_record& r = ch.records[size_t(ch.selected)];
  static constexpr int16_t dividers[5] = {1, 10, 100, 1000, 10000};
  const int16_t d = dividers[std::clamp<int>(r.places, 0, 4)];
  float lo = r.min, hi = r.max;
  // The limits convert as the samples do: with one decimal place d is 10, and a minimum of -300
  // (-30.0) becomes 320 - 540 = -220 (-22.0).
  if (r.out_of_range & fahrenheit_bit) lo = float(d * 32 + lo * 1.8), hi = float(d * 32 + hi * 1.8);
  if (places) *places = r.places;
  if (divider) *divider = d;
  if (min) *min = lo;
  if (max) *max = hi;
  return Done(VESK_OK);
}

// ---- outputs, inputs and the signal generator ----

VeskStatus UsbEbbla::SetDigitalOutput(int16_t output, uint16_t state) {
  static constexpr uint8_t codes[4] = {0x4B, 0x4C, 0x55, 0x57};
  if (output < 1 || output > 4 || state > 1) return Done(VESK_INVALID_PARAMETER);
  const uint8_t c[2] = {codes[output - 1], uint8_t(state)};
  return Done(commands_->Send(c, 2));
}

VeskStatus UsbEbbla::SetPwm(int16_t output, uint16_t period, uint8_t duty) {
  if (duty > 100 || output < 1 || output > 2) return Done(VESK_INVALID_PARAMETER);
  // duty is a percentage: a period of 1000 with duty 25 gives 250. As duty is at most 100, the
  // result fits the same 16 bits as the period.
  const uint16_t on = uint16_t(duty * 0.01 * period);
  const uint8_t c[5] = {uint8_t(output == 1 ? 0x4D : 0x4E), uint8_t(period >> 8), uint8_t(period), uint8_t(on >> 8),
                        uint8_t(on)};
  return Done(commands_->Send(c, 5));
}

VeskStatus UsbEbbla::GetDigitalInput(int16_t input, uint16_t pull_up, int16_t* state) {
  static constexpr uint8_t codes[4] = {0x4F, 0x50, 0x56, 0x58};
  if (input < 1 || input > 4 || !state) return Done(VESK_INVALID_PARAMETER);
  const uint8_t c[2] = {codes[input - 1], uint8_t(pull_up ? 1 : 0)};
  uint8_t r = 0;
  // A reply that does not come in full leaves the state as it was.
  const VeskStatus st = commands_->Ask(c, 2, &r, 1);
  if (st == VESK_OK) *state = r;
  return Done(st);
}

VeskStatus UsbEbbla::StartPulseCount(int16_t input, uint16_t direction) {
  if (input < 1 || input > 2 || direction > 1) return Done(VESK_INVALID_PARAMETER);
  // The unit takes the direction inverted: 0 goes out as 1, and 1 as 0.
  const uint8_t c[2] = {uint8_t(input == 1 ? 0x51 : 0x53), uint8_t(direction == 0 ? 1 : 0)};
  return Done(commands_->Send(c, 2));
}

VeskStatus UsbEbbla::GetPulseCount(int16_t input, uint16_t* count) {
  if (input < 1 || input > 2 || !count) return Done(VESK_INVALID_PARAMETER);
  const uint8_t c = input == 1 ? 0x52 : 0x54;
  uint8_t r[2] = {};
  const VeskStatus st = commands_->Ask(&c, 1, r, 2);
  // High byte first, so 0x01, 0x2C is 300; without a full reply the caller's count is left as it
  // was.
  if (st == VESK_OK) *count = uint16_t(r[0] << 8 | r[1]);
  return Done(st);
}

VeskStatus UsbEbbla::EnableRgbLed(uint16_t enabled) {
  const uint8_t c = enabled ? 0x5B : 0x5A;
  return Done(commands_->Send(&c, 1));
}

VeskStatus UsbEbbla::SetRgbLed(uint16_t red, uint16_t green, uint16_t blue) {
  // Limits instead of cutting off: 300 becomes 255, where a plain cast would give 44.
  auto byte = [](uint16_t v) { return uint8_t(std::min<uint16_t>(v, 255)); };
  const uint8_t c[7] = {0x59, byte(red), 0x00, byte(green), 0x00, byte(blue), 0x00};
  return Done(commands_->Send(c, 7));
}

namespace {
constexpr double full_span_uv = 3000000.0;  // 1647 counts of the generator
constexpr double span_counts = 1647.0;
}  // namespace

void UsbEbbla::CalibrateSigGen(int32_t offset_uv, std::vector<int32_t>& points, int32_t& offset_counts) const {
  const CalibrationRecord& r = s_.calibration;
  // Gains of 0 in the unit's record count as 1.0.
  const uint16_t ga = pb::get_u16(&r[79]), gb = pb::get_u16(&r[83]);
  const double a = ga ? ga / 16384.0 : 1.0, b = gb ? gb / 16384.0 : 1.0;
  const int16_t ob = pb::get_i16(&r[81]);
  // The sign is reversed on the way to counts: an offset of 1500000 gives -823.5 + 2047, cut to
  // 1223.
  offset_counts = int32_t(-offset_uv / full_span_uv * span_counts + 2047);
  // The points must still be centred on 0 here, so that the gain scales their swing and not their
  // middle; callers add 2048 afterwards.
  for (int32_t& p : points) p = int32_t(p / a);
  offset_counts = int32_t(int16_t(offset_counts - ob - 2047) / b + 2047);
}

VeskStatus UsbEbbla::UploadSigGen(const std::vector<int32_t>& points, int32_t offset_counts, uint32_t rate) {
  const size_t n = points.size();
  // Each command carries its start index and at most 30 points, so 1000 points take 34 commands,
  // the last with 10.
  for (size_t start = 0; start < n; start += 30) {
    const size_t k = std::min<size_t>(30, n - start);
    std::vector<uint8_t> c{0x43, uint8_t(start >> 8), uint8_t(start), uint8_t(k)};
    for (size_t i = 0; i < k; ++i) {
      const uint16_t p = uint16_t(points[start + i]);
      c.push_back(uint8_t(p >> 8));
      c.push_back(uint8_t(p));
    }
    if (commands_->Send(c.data(), uint32_t(c.size())) != VESK_OK) return VESK_NOT_RESPONDING;
  }
  const uint8_t off[3] = {0x48, uint8_t(uint16_t(offset_counts) >> 8), uint8_t(offset_counts)};
  if (commands_->Send(off, 3) != VESK_OK) return VESK_NOT_RESPONDING;
  uint32_t prescaler = 0;
  // Keeps the divider within 16 bits by holding (prescaler + 1) * rate at 1200 or more. A rate of
  // 1 ends at prescaler 1200 and divider 72000000 / 1201 - 1 = 59949. The rate has to be at least
  // 1, as the callers ensure, or this loop would not end.
  if (rate < 1200)
    while (uint64_t(prescaler + 1) * rate < 1200) prescaler += 10;
  const uint16_t divider = uint16_t(72000000ull / (uint64_t(prescaler + 1) * std::max<uint32_t>(rate, 1)) - 1);
  // Goes last, once the points and the offset have been written.
  const uint8_t run[8] = {0x3E,
                          0x00,
                          uint8_t(n >> 8),
                          uint8_t(n),
                          uint8_t(prescaler >> 8),
                          uint8_t(prescaler),
                          uint8_t(divider >> 8),
                          uint8_t(divider)};
  return commands_->Send(run, 8);
}

VeskStatus UsbEbbla::SetSigGenBuiltIn(int32_t offset_uv, uint32_t pk_pk_uv, uint16_t frequency, int32_t wave) {
  if (offset_uv < -1500000 || offset_uv > 1500000 || pk_pk_uv > 3000000) return Done(VESK_INVALID_PARAMETER);
  if (wave < 0 || wave > 5) return Done(VESK_INVALID_PARAMETER);
  size_t n = 1000;
  uint32_t rate = 1;
  if (wave != 5) {
    if (frequency < 1 || frequency > 20000) return Done(VESK_INVALID_PARAMETER);
    // Fewer points above 2000 Hz keep the point rate at 2000000 or less: 2000 * 1000 and 20000 *
    // 100 both reach just that, the limit SetSigGenArbitrary also sets.
    n = frequency <= 2000 ? 1000 : 100;
    rate = uint32_t(frequency) * uint32_t(n);
  }
  const int32_t a = int32_t(pk_pk_uv / full_span_uv * span_counts);
  std::vector<int32_t> points(n);
  const double half = double(n) / 2;
  for (size_t i = 0; i < n; ++i) {
    const double x = double(i);
    double p = 0;
    switch (wave) {
      case 0: p = a * std::sin(2 * M_PI * x / double(n)) * 0.5; break;
      case 1: p = x < half ? -a / 2 : a / 2; break;
      case 2: p = x < half ? a * (x / half - 0.5) : a * ((double(n) - x) / half - 0.5); break;
      case 3: p = a * (x / double(n) - 0.5); break;
      case 4: p = a * (1 - x / double(n) - 0.5); break;
      default: p = 0; break;
    }
    points[i] = int32_t(p);
  }
  int32_t offset_counts = 0;
  CalibrateSigGen(offset_uv, points, offset_counts);
  for (int32_t& p : points) p += 2048;
  return Done(UploadSigGen(points, offset_counts, rate));
}

VeskStatus UsbEbbla::SetSigGenArbitrary(int32_t offset_uv, uint32_t pk_pk_uv, const int16_t* samples, uint16_t n,
                                        uint32_t rate) {
  if (!samples) return Done(VESK_INVALID_PARAMETER);
  if (offset_uv < -1500000 || offset_uv > 1500000 || pk_pk_uv > 3000000) return Done(VESK_INVALID_PARAMETER);
  if (n < 10 || n > 4096 || rate < 1 || rate > 2000000) return Done(VESK_INVALID_PARAMETER);
  std::vector<int32_t> points(samples, samples + n);
  for (int32_t p : points)
    if (p < -1000 || p > 1000) return Done(VESK_INVALID_PARAMETER);
  int32_t offset_counts = 0;
  CalibrateSigGen(offset_uv, points, offset_counts);
  // Scales by the requested span and then centres on 2048: with a span of 3000000 and a
  // calibration gain of 1.0, a sample of 1000 becomes 2048 + 819 = 2867.
  for (int32_t& p : points) p = int32_t(2048 + 0.819 * int16_t(int32_t(pk_pk_uv / full_span_uv * p)));
  return Done(UploadSigGen(points, offset_counts, rate));
}

VeskStatus UsbEbbla::StopSigGen() {
  // There is no separate stop command: a flat waveform at offset 0 is loaded and run in place of
  // the old one, at the lowest rate.
  std::vector<int32_t> points(1000, 0);
  int32_t offset_counts = 0;
  CalibrateSigGen(0, points, offset_counts);
  for (int32_t& p : points) p += 2048;
  return Done(UploadSigGen(points, offset_counts, 1));
}

}  // namespace usbebbla
