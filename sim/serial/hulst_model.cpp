#include "sim/serial/models.h"

namespace sim::serial {

void hulst_model::set_type(uint8_t t) {
  type = t;
  if (t == 2) {
    ref1 = 15240;
    ref2 = 41244;
  } else {
    ref1 = 20082;
    ref2 = 43773;
  }
}

void hulst_model::on_byte(logger& l, uint8_t b) {
  auto word = [&](uint16_t v) { l.reply_in_window({uint8_t(v >> 8), uint8_t(v)}, 1500); };
  switch (b & ~0x10) {
    case 0x01: l.reply({type, version}); break;
    case 0x02: word(ref1); break;
    case 0x03: word(ref2); break;
    case 0x04: word(channel[0]); break;
    case 0x08: word(channel[1]); break;
    case 0x0C: word(channel[2]); break;
    default: break;
  }
}

}  // namespace sim::serial
