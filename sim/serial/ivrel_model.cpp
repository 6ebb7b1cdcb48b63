#include <cstring>

#include "platform/bytes/bytes.h"
#include "sim/serial/models.h"

namespace sim::serial {

namespace {
const uint8_t commands[9] = {0x01, 0x04, 0x05, 0x0C, 0x0D, 0x14, 0x15, 0x1C, 0x1D};
}

ivrel_model::ivrel_model() {
  raw.fill(32768);
  set_info(10486, 51118, "K20A", 412, "03/05/26");
}

void ivrel_model::set_info(uint16_t low, uint16_t high, const char* batch, uint16_t batch_no, const char* date) {
  info.fill(0);
  info[2] = 0x11;
  info[3] = 0x22;
  platform::bytes::put_u16(&info[4], low);
  platform::bytes::put_u16(&info[6], high);
  std::strncpy(reinterpret_cast<char*>(&info[8]), batch, 6);
  platform::bytes::put_u16(&info[14], batch_no);
  std::strncpy(reinterpret_cast<char*>(&info[16]), date, 8);
  uint16_t sum = 0;
  for (int i = 2; i < 32; ++i) sum = uint16_t(sum + info[size_t(i)]);
  platform::bytes::put_u16(&info[0], uint16_t(0xDEAD - sum));
}

void ivrel_model::on_byte(logger& l, uint8_t b) {
  if (write_state == 2) {
    write_index = b;
    write_state = 1;
    return;
  }
  if (write_state == 1) {
    if (write_armed && write_index < 32) info[write_index] = b;
    write_state = 0;
    return;
  }
  if (b == 0x40) {
    write_state = 2;
    return;
  }
  if (b == 0x41) {
    write_armed = true;
    return;
  }
  if (b == 0x02) {
    std::vector<uint8_t> block(info.begin(), info.end());
    if (l.take_garble(garble::checksum)) block[0] ^= 0xFF;
    l.reply(block);
    return;
  }
  if (b == 0x01) {
    l.reply({type, version});
    return;
  }
  if (channels_silent) return;
  const int slots = type == 4 ? 8 : 2;
  for (int s = 1; s <= slots; ++s)
    if (commands[s] == b) {
      l.reply_in_window({uint8_t(raw[size_t(s)] >> 8), uint8_t(raw[size_t(s)])}, 2000);
      return;
    }
}

}  // namespace sim::serial
