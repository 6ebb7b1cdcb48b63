// The calibration memories' check word of the maker's units: 188 plus the
// bytes it covers taken as signed bytes, modulo 65536.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim::usb {

inline uint16_t eeprom_sum(const uint8_t* bytes, size_t count) {
  uint16_t sum = 188;
  for (size_t i = 0; i < count; ++i) sum = uint16_t(sum + int16_t(int8_t(bytes[i])));
  return sum;
}

}  // namespace sim::usb
