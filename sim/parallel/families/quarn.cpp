/*
 * Simulates a single-channel converter whose resolution and polarity follow from its model number.
 * Register writes switch its power, and a port conversion is checked for request and power before
 * a level is taken. The adapter path draws on the same channel but does not look at the power.
 * Public methods take the inherited m_, while the protected hooks use the members without locking
 * and rely on their caller for it.
 */
#include "sim/parallel/families/quarn.h"

#include <algorithm>
#include <cmath>

namespace sim::parallel {

quarn_unit::quarn_unit(uint16_t model) : model_(model) {}

uint16_t quarn_unit::model() const {
  std::lock_guard<std::mutex> g(m_);
  return model_;
}

uint16_t quarn_unit::full_scale() const {
  std::lock_guard<std::mutex> g(m_);
  return twelve_bit() ? 4095 : 255;
}

uint32_t quarn_unit::own_request() const {
  std::lock_guard<std::mutex> g(m_);
  return twelve_bit() ? pp::IOCTL_PORT_CONVERT_QUARN_B : pp::IOCTL_PORT_CONVERT_QUARN_A;
}

bool quarn_unit::powered() const {
  std::lock_guard<std::mutex> g(m_);
  return powered_;
}

void quarn_unit::set_volts(double v) {
  uint16_t full = 0, half = 0;
  bool bipolar = false;
  {
    std::lock_guard<std::mutex> g(m_);
    full = twelve_bit() ? 4095 : 255;
    half = twelve_bit() ? 2047 : 127;
    bipolar = model_ == 40 || model_ == 42;
  }
  // On model 42, 2.5 V gives 2047 + 1023.5 = 3070.5, which the next line rounds to 3071; 9 V gives
  // about 5732 and is clamped to 4095.
  const double r = bipolar ? half + v * half / 5.0 : v * full / 5.0;
  set_level(0, uint16_t(std::clamp(std::floor(r + 0.5), 0.0, double(full))));
}

void quarn_unit::written(int reg, uint8_t value) {
  if (reg == 0) powered_ = value == 254;
}

uint16_t quarn_unit::convert(uint32_t code, const uint8_t*) {
  const uint32_t own = twelve_bit() ? pp::IOCTL_PORT_CONVERT_QUARN_B : pp::IOCTL_PORT_CONVERT_QUARN_A;
  if (code != own) {
    complain("conversion request " + hex(code) + " is not the Quarn-" + std::to_string(model_) + "'s " +
             (twelve_bit() ? "QUARN_B" : "QUARN_A"));
    return 0xFFFF;
  }
  if (!powered_) {
    complain("a conversion while the data register does not hold 254");
    return 0xFFFF;
  }
  return take(0, twelve_bit() ? 4095 : 255);
}

int32_t quarn_unit::adapter_reading(bool twelve) {
  std::lock_guard<std::mutex> g(m_);
  if (twelve != twelve_bit())
    complain(std::string("a ") + (twelve ? "12" : "8") + "-bit firmware for the Quarn-" + std::to_string(model_));
  const uint16_t full = twelve ? 4095 : 255;
  if (!is_answering()) return full;
  // The level is taken on the unit's own scale, then capped at the firmware's: 3000 from a 12-bit
  // unit reads 255 under 8-bit firmware.
  return std::min<int32_t>(take(0, twelve_bit() ? 4095 : 255), full);
}

uint16_t quarn_unit::default_level(int) const { return twelve_bit() ? 3000 : 200; }

bool quarn_unit::option(const std::string& key, const std::string& value, bool flag, std::string& error) {
  // False with error untouched means the word is not this unit's; a bad model also returns false
  // but sets error.
  if (flag || key != "model") return false;
  if (value != "10" && value != "40" && value != "12" && value != "42")
    return error = "model is 10, 40, 12 or 42: " + value, false;
  model_ = uint16_t(std::stoi(value));
  return true;
}

}  // namespace sim::parallel
