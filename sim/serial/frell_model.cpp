#include <cstdlib>

#include "sim/serial/models.h"

namespace sim::serial {

void frell_model::on_byte(logger& l, uint8_t b) {
  auto unsigned_reply = [&](uint16_t v) { l.reply_in_window({uint8_t('+'), uint8_t(v >> 8), uint8_t(v)}, 1000); };
  if (b == 0x01) {
    l.reply({uint8_t('V'), uint8_t(version >> 8), uint8_t(version)});
    return;
  }
  last_code = b & 0x1C;
  if ((b & 0x03) == 0x02) {
    if ((b & 0xE0) == 0x20) unsigned_reply(reference);
    else if ((b & 0xE0) == 0x40) unsigned_reply(thermistor);
    return;
  }
  if ((b & 0x03) != 0) return;
  const int32_t v = reading[size_t(b >> 5)];
  const uint32_t mag = std::abs(v) > 0xFFFF ? 0xFFFF : uint32_t(std::abs(v));
  l.reply_in_window({uint8_t(v < 0 ? '-' : '+'), uint8_t(mag >> 8), uint8_t(mag)}, 1000);
}

}  // namespace sim::serial
