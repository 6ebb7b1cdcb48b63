#include <cstdlib>

#include "sim/serial/models.h"

namespace sim::serial {

namespace {
// The driver's reply window of a conversion at each resolution (ms).
const uint32_t conversion_window[17] = {0, 0, 0, 0, 0, 0, 0, 0, 10, 20, 25, 30, 50, 90, 160, 310, 750};
}  // namespace

void morsk_model::on_byte(logger& l, uint8_t b) {
  if (b == 0x01) {
    l.reply({uint8_t(version >> 8), uint8_t(version)});
    return;
  }
  const int channel = b >> 5;
  const int res = ((b >> 1) & 15) + 1;
  if (res < 8 || res > 16) return;
  resolution[size_t(channel)] = res;
  option[size_t(channel)] = b & 1;
  const int32_t v = reading[size_t(channel)];
  const uint32_t mag = std::abs(v) > 0xFFFF ? 0xFFFF : uint32_t(std::abs(v));
  l.reply_in_window({uint8_t(v < 0 ? '-' : '+'), uint8_t(mag >> 8), uint8_t(mag)}, conversion_window[res]);
}

}  // namespace sim::serial
