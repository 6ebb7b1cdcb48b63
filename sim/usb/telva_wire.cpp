#include "sim/usb/telva_wire.h"

#include <algorithm>

#include "platform/bytes/bytes.h"
#include "platform/project_constants.h"
#include "sim/usb/eeprom_sum.h"

namespace sim::usb::telva_wire {

namespace pc = platform::constants;
namespace pu = platform::usb;
namespace pb = platform::bytes;

std::vector<pu::pipe_info> pipes() {
  pu::pipe_info iso;
  iso.address = pc::usb_ep_iso_in;
  iso.type = pu::pipe_type::isochronous;
  iso.max_packet = 256;
  iso.interval = 1;
  pu::pipe_info out;
  out.address = pc::usb_ep_command_out;
  pu::pipe_info in;
  in.address = pc::usb_ep_reply_in;
  return {iso, out, in};
}

void seal(std::array<uint8_t, block_size>& b) { pb::put_u16(&b[62], eeprom_sum(b.data(), 62)); }

bool sealed(const std::array<uint8_t, block_size>& b) { return pb::get_u16(&b[62]) == eeprom_sum(b.data(), 62); }

bool block_command(uint8_t first, const std::array<uint8_t, block_size>& block, const uint8_t* d, size_t n,
                   std::vector<uint8_t>& reply) {
  if (n == 0 || (d[0] != first && d[0] != first + 1)) return false;
  if (d[0] == first)
    reply.assign(block.begin(), block.end());
  else if (n >= 2)
    reply = {1};
  return true;
}

int32_t clamp_reading(int32_t v) { return std::min(std::max(v, 0), 0x3FFF); }

std::vector<uint8_t> single_answer(int32_t reading, size_t length) {
  const int32_t v = clamp_reading(reading);
  std::vector<uint8_t> a(std::max<size_t>(length, 3), 0);
  a[1] = uint8_t((v & 0x7F) << 1);
  a[2] = uint8_t(((v >> 7) & 0x7F) << 1);
  a.resize(length);
  return a;
}

void put_conversion(std::vector<uint8_t>& out, size_t slot, int32_t reading) {
  const int32_t v = clamp_reading(reading);
  out.push_back(uint8_t(slot << 1 | 1));
  out.push_back(uint8_t((v & 0x7F) << 1 | 1));
  out.push_back(uint8_t(((v >> 7) & 0x7F) << 1));
}

uint64_t conversions_in_frame(uint64_t m, uint16_t reload, uint64_t cap) {
  const uint64_t span = uint64_t(65536u - reload);
  return std::min<uint64_t>(m * 4000 / span - (m - 1) * 4000 / span, cap);
}

}  // namespace sim::usb::telva_wire
