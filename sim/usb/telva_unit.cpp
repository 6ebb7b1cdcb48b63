#include "sim/usb/telva_unit.h"

#include <algorithm>
#include <cstring>

#include "platform/project_constants.h"

namespace sim::usb {

namespace pc = platform::constants;

namespace {
stm32_unit::settings stm32_settings(const telva_unit::options& o) {
  stm32_unit::settings s;
  s.product = pc::usb_pid_orrin;
  s.generic = o.generic;
  s.version = o.version;
  return s;
}
sampling_unit::wire telva_wire(const telva_unit::options& o) {
  sampling_unit::wire w;
  w.little_endian_samples = true;
  w.mark_trigger = true;
  w.paced = o.paced;
  return w;
}
}  // namespace

telva_unit::telva_unit(const options& o) : sampling_unit(stm32_settings(o), telva_wire(o)) {
  eeprom_ = make_eeprom(o.variant, o.serial, o.date);
}

void telva_unit::seal(std::array<uint8_t, 128>& e) {
  uint32_t sum = 188;
  for (int i = 0; i < 126; ++i) sum += uint32_t(int32_t(int8_t(e[i])));
  e[126] = uint8_t(sum);
  e[127] = uint8_t(sum >> 8);
}

std::array<uint8_t, 128> telva_unit::make_eeprom(uint8_t variant, const std::string& serial, const std::string& date) {
  std::array<uint8_t, 128> e{};
  e[0] = 0xB4;
  e[1] = uint8_t(pc::usb_vendor_id);
  e[2] = uint8_t(pc::usb_vendor_id >> 8);
  e[3] = uint8_t(pc::usb_pid_orrin);
  e[4] = uint8_t(pc::usb_pid_orrin >> 8);
  e[5] = 1;
  e[8] = 1;
  e[9] = 1;
  e[11] = variant;
  std::memcpy(&e[19], serial.data(), std::min<size_t>(serial.size(), 9));
  std::memcpy(&e[29], date.data(), std::min<size_t>(date.size(), 7));
  for (int c = 0; c < 16; ++c) {
    e[69 + 2 * c] = 0x00;
    e[70 + 2 * c] = 0x40;
  }
  seal(e);
  return e;
}

uint8_t telva_unit::outputs() const {
  std::lock_guard<std::mutex> g(m_);
  return outputs_;
}
std::pair<uint16_t, uint8_t> telva_unit::pwm() const {
  std::lock_guard<std::mutex> g(m_);
  return {period_, duty_};
}
bool telva_unit::converting() const {
  std::lock_guard<std::mutex> g(m_);
  return converting_;
}

void telva_unit::on_command(unit& u, const uint8_t* data, size_t n, std::vector<uint8_t>& reply) {
  switch (data[0]) {
    case 0x0F:
      if (n >= 4) mask_ = uint16_t(data[1] | data[2] << 8), count_ = data[3];
      break;
    case 0x0C:
      if (n >= 3) timer_ = uint16_t(data[1] | data[2] << 8);
      break;
    case 0x0E:
      converting_ = true;
      break;
    case 0x1E:
      converting_ = false;
      break;
    case 0x1D:
      if (n >= 2) outputs_ = data[1];
      break;
    case 0x2E:
      if (n >= 4) period_ = uint16_t(data[1] << 8 | data[2]), duty_ = data[3];
      break;
    case 0x2A: {
      const uint16_t v = raw(enabled()[0], 0);
      single_reply(u, {uint8_t(v), uint8_t(v >> 8)}, reply);
      break;
    }
    case 0x3C:
      if (n >= 3)
        for (size_t i = 0; i < data[2] && 3 + i < n && data[1] + i < 128; ++i)
          eeprom_[data[1] + i] = uint8_t(data[3 + i] ^ (spoil_ && i == 0 ? 1 : 0));
      break;
    default:
      break;
  }
}

}  // namespace sim::usb
