/*
 * Follows the writes to a port's data and control registers and answers conversion requests with
 * 12-bit readings. Data writes clock bits into a shift register that a load turns into the range
 * byte, and a control write after data 0 powers the unit up; convert() then checks request and
 * control byte before taking a reading on the range in force. Behind the adapter,
 * adapter_reading() brings the range with it and skips the register protocol. State is shared
 * under m_: the public accessors lock it, while range_locked() and the protected overrides do not,
 * so they must not call those accessors.
 */
#include "sim/parallel/families/dravo.h"

#include <algorithm>
#include <cmath>

namespace sim::parallel {

namespace {

struct range_bits {
  uint32_t mv;
  uint8_t a, b;  // the nibbles of channel A (high) and B (low)
};
// A nibble means different ranges on the two channels: 0xD is 2000 mV on A but 100 mV on B. Only
// 0xF (200) and 0x0 (5000) agree, so a lookup always needs the channel.
const range_bits ranges[] = {{50, 0x3, 0x9},    {100, 0xB, 0xD},  {200, 0xF, 0xF},
                             {500, 0x2, 0x8},   {1000, 0xA, 0xC}, {2000, 0xD, 0xE},
                             {5000, 0x0, 0x0},  {10000, 0x8, 0x4}, {20000, 0xC, 0x6}};

constexpr uint8_t clock_bit = 0x40, data_bit = 0x10;

}  // namespace

dravo_unit::dravo_unit(bool accessory, bool needs_pulse) : accessory_(accessory), needs_pulse_(needs_pulse) {}

bool dravo_unit::accessory() const {
  std::lock_guard<std::mutex> g(m_);
  return accessory_;
}

uint8_t dravo_unit::idle_byte() const { return accessory() ? 0x07 : 0x0F; }

uint8_t dravo_unit::range_byte() const {
  std::lock_guard<std::mutex> g(m_);
  return range_;
}

uint32_t dravo_unit::range_of_nibble(int channel, uint8_t nibble) {
  for (const range_bits& r : ranges)
    if ((channel == 0 ? r.a : r.b) == nibble) return r.mv;
  // No row has a range of 0 mV, which leaves 0 free to mean "no such nibble".
  return 0;
}

// The caller holds m_. Range byte 0x24 gives nibble 2 for A, 500 mV, and nibble 4 for B, 10000 mV.
// The fallback also keeps default_level() from dividing by 0.
uint32_t dravo_unit::range_locked(int channel) const {
  const uint8_t nibble = channel == 0 ? uint8_t(range_ >> 4) : uint8_t(range_ & 0x0F);
  const uint32_t mv = range_of_nibble(channel, nibble);
  return mv ? mv : 5000;
}

uint32_t dravo_unit::range_mv(int channel) const {
  std::lock_guard<std::mutex> g(m_);
  return range_locked(channel);
}

uint32_t dravo_unit::bits_pending() const {
  std::lock_guard<std::mutex> g(m_);
  return bits_;
}

uint32_t dravo_unit::loads() const {
  std::lock_guard<std::mutex> g(m_);
  return loads_;
}

uint32_t dravo_unit::power_pulses() const {
  std::lock_guard<std::mutex> g(m_);
  return pulses_;
}

void dravo_unit::set_input_mv(int channel, double mv) {
  std::lock_guard<std::mutex> g(m_);
  if (channel == 0 || channel == 1) input_mv_[channel] = mv;
}

// Locks m_ through accessory(), so it cannot be called with the lock held.
uint32_t dravo_unit::conversion_us() const { return accessory() ? 15 : 10; }

void dravo_unit::written(int reg, uint8_t value) {
  if (reg == 2) {
    if (value == 0x0B) {
      if (last_data() == 0) {
        ++pulses_;
        powered_ = true;
      } else {
        complain("control 0x0B (the power-up pulse) with data " + hex(last_data()) + ", not 0");
      }
    } else if (value != 4 && value != 2) {
      complain("control register " + hex(value) + " is none of 0x0B, 4 and 2");
    }
    // Control writes leave here, before the data history moves, so one between two data writes
    // does not disturb the clock and load patterns below.
    return;
  }
  if (value != 0 && (((value & 0x0F) != 0x0F && (value & 0x0F) != 0x07) || (value & 0xA0)))
    complain("data register " + hex(value) + " is neither an idle byte nor a shift of one");
  // The data bit is sampled in the same write that raises the clock: 0x1F then 0x5F shifts in a 1,
  // 0x0F then 0x4F a 0. Holding the clock high adds nothing.
  const bool rising = (value & clock_bit) && !(data_before_ & clock_bit);
  if (rising) {
    shift_ = (shift_ << 1) | ((value & data_bit) ? 1 : 0);
    ++bits_;
  }
  // The load: after a clock, a write with bits 4 and 6 clear, then one with
  // bit 4 set and bit 6 clear.
  const bool load = (value & data_bit) && !(value & clock_bit) && !(data_before_ & (data_bit | clock_bit)) &&
                    (data_before2_ & clock_bit);
  // A wrong bit count is reported but the load still happens, with the low eight bits of shift_. A
  // nibble of no range likewise stays in range_ and is read as 5000 mV later.
  if (load) {
    if (bits_ != 8) complain(std::to_string(bits_) + " bits shifted into the range register, not 8");
    range_ = uint8_t(shift_);
    for (int ch = 0; ch < 2; ++ch) {
      const uint8_t nibble = ch == 0 ? uint8_t(range_ >> 4) : uint8_t(range_ & 0x0F);
      if (!range_of_nibble(ch, nibble))
        complain(std::string("range nibble ") + hex(nibble) + " of channel " + (ch ? "B" : "A") + " is no range");
    }
    bits_ = 0;
    shift_ = 0;
    ++loads_;
  }
  // Must come last: the edge and load tests above compare this write with the two before it.
  data_before2_ = data_before_;
  data_before_ = value;
}

uint8_t dravo_unit::drive_status(uint8_t, uint8_t control) {
  const bool sense = accessory_ ? (control & 4) != 0 : (control & 2) != 0;
  return uint8_t(0x77 | (sense ? 0x08 : 0));
}

uint16_t dravo_unit::convert(uint32_t code, const uint8_t control[3]) {
  const uint32_t own = accessory_ ? pp::IOCTL_PORT_CONVERT_DRAVO_ADAPTER : pp::IOCTL_PORT_CONVERT_DRAVO;
  if (code != own) {
    complain(std::string("conversion request ") + hex(code) + " is not this unit's (" +
             (accessory_ ? "DRAVO_ADAPTER" : "DRAVO") + ")");
    return 0xFFFF;
  }
  const uint8_t idle = accessory_ ? 0x07 : 0x0F;
  // The accepted bytes are 0x1F and 0x3F without the accessory, 0x17 and 0x37 with it.
  int channel = -1;
  if (control[0] == idle + 0x10) channel = 0;
  else if (control[0] == idle + 0x30) channel = 1;
  if (channel < 0) {
    complain("control byte " + hex(control[0]) + " names neither channel A nor B");
    return 0xFFFF;
  }
  // Tested after the checks above, so a wrong request complains even before power-up, while a
  // right one just reads 0xFFFF.
  if (needs_pulse_ && !powered_) return 0xFFFF;
  return take(channel, 4095);
}

uint16_t dravo_unit::default_level(int channel) const {
  if (channel != 0 && channel != 1) return 0;
  // 1000 mV on 5000 gives 409.5 + 0.5, so 410 and a reading of 2458; -500 mV gives floor(-204.25)
  // = -205 and 1843. At full scale 1000 mV on 1000 comes to 4096, which the clamp brings down to
  // 4095.
  const double counts = std::floor(input_mv_[channel] * 2047.5 / double(range_locked(channel)) + 0.5);
  return uint16_t(std::clamp(2048.0 + counts, 0.0, 4095.0));
}

int32_t dravo_unit::adapter_reading(int channel, uint8_t range, bool accessory_mode) {
  std::lock_guard<std::mutex> g(m_);
  // Set before take(), so that the reading is on the range this command carried. No load is
  // counted and the nibbles are not checked here.
  range_ = range;
  if (accessory_mode != accessory_)
    complain(std::string("adapter mode ") + (accessory_mode ? "with" : "without") + " the accessory on a unit " +
             (accessory_ ? "with" : "without") + " it");
  if (!is_answering() || channel < 0 || channel > 1) return 2048 - 4095;
  // A reading of 2458 goes out as -410.
  return 2048 - int32_t(take(channel, 4095));
}

bool dravo_unit::option(const std::string& key, const std::string&, bool flag, std::string&) {
  // Both options are bare words, so a key with a value, such as accessory=1, is refused.
  if (!flag) return false;
  if (key == "accessory") accessory_ = true;
  else if (key == "pulse") needs_pulse_ = true;
  else return false;
  return true;
}

}  // namespace sim::parallel
