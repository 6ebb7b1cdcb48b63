#include "sim/usb/usbebbla_unit.h"

#include <algorithm>
#include <cmath>

#include "platform/bytes/bytes.h"
#include "platform/project_constants.h"

namespace sim::usb {

namespace pc = platform::constants;
namespace pb = platform::bytes;

namespace {
stm32_unit::settings stm32_settings(const usbebbla_unit::options& o) {
  stm32_unit::settings s;
  s.product = pc::usb_pid_ebbla;
  s.serial = o.usb_serial;
  s.generic = o.generic;
  s.version = o.version;
  s.page_size = 2048;
  return s;
}
sampling_unit::wire ebbla_wire(const usbebbla_unit::options& o) {
  sampling_unit::wire w;
  w.little_endian_samples = false;
  w.mark_trigger = false;
  w.second_out_controls = true;
  w.paced = o.paced;
  return w;
}
// Index 0-3 of a digital line's command, or -1.
int line_of(uint8_t cmd, const uint8_t (&codes)[4]) {
  for (int i = 0; i < 4; ++i)
    if (codes[i] == cmd) return i;
  return -1;
}
constexpr uint8_t output_codes[4] = {0x4B, 0x4C, 0x55, 0x57};
constexpr uint8_t input_codes[4] = {0x4F, 0x50, 0x56, 0x58};
}  // namespace

usbebbla_unit::usbebbla_unit(const options& o) : sampling_unit(stm32_settings(o), ebbla_wire(o)), sensors_(o.sensors) {
  eeprom_ = make_eeprom(o.cal);
  if (o.bad_checksum) eeprom_[114] = uint8_t(eeprom_[114] + 1);
}

void usbebbla_unit::seal(std::array<uint8_t, 128>& e) {
  uint16_t sum = 188;
  for (int i = 0; i < 114; ++i) sum = uint16_t(sum + int8_t(e[i]));
  pb::put_u16(&e[114], sum);
}

std::array<uint8_t, 128> usbebbla_unit::make_eeprom(const calibration& c) {
  std::array<uint8_t, 128> e{};
  e[0] = 0xB4;
  pb::put_u16(&e[1], pc::usb_vendor_id);
  pb::put_u16(&e[3], pc::usb_pid_ebbla);
  pb::put_u16(&e[5], 1);
  e[7] = 0;
  e[8] = 1;
  pb::put_u16(&e[9], c.hardware_version);
  e[11] = 1;
  std::copy_n(c.serial.begin(), std::min<size_t>(c.serial.size(), 9), &e[19]);
  std::copy_n(c.date.begin(), std::min<size_t>(c.date.size(), 7), &e[29]);
  for (int k = 0; k < 10; ++k) {
    pb::put_i16(&e[37 + 2 * k], c.offsets[size_t(k)]);
    pb::put_u16(&e[57 + 2 * k], c.gains[size_t(k)]);
  }
  pb::put_u16(&e[79], c.ga);
  pb::put_i16(&e[81], c.ob);
  pb::put_u16(&e[83], c.gb);
  seal(e);
  return e;
}

uint16_t usbebbla_unit::id_count(uint32_t ohms) {
  if (ohms == 0) return 4095;
  // The line divides 2.5 V between the sensor's resistor and 100 kilo-ohms.
  return uint16_t(std::lround(double(ohms) / (double(ohms) + 100000.0) * 4095.0));
}

int usbebbla_unit::id_channel(int socket) {
  static constexpr int channels[3] = {7, 2, 4};
  return socket >= 1 && socket <= 3 ? channels[socket - 1] : 0;
}

uint16_t usbebbla_unit::raw(int channel, uint64_t frame) const {
  for (int s = 1; s <= 3; ++s)
    if (channel == id_channel(s)) return id_count(sensors_[size_t(s - 1)]);
  return sampling_unit::raw(channel, frame);
}

void usbebbla_unit::plug_sensor(int socket, uint32_t ohms) {
  std::lock_guard<std::mutex> g(m_);
  if (socket >= 1 && socket <= 3) sensors_[size_t(socket - 1)] = ohms;
}
uint32_t usbebbla_unit::sensor(int socket) const {
  std::lock_guard<std::mutex> g(m_);
  return socket >= 1 && socket <= 3 ? sensors_[size_t(socket - 1)] : 0;
}
void usbebbla_unit::set_input(int line, bool high) {
  std::lock_guard<std::mutex> g(m_);
  if (line >= 1 && line <= 4) inputs_[size_t(line - 1)] = high;
}
void usbebbla_unit::set_pulse_count(int counter, uint16_t count) {
  std::lock_guard<std::mutex> g(m_);
  if (counter >= 1 && counter <= 2) counts_[size_t(counter - 1)] = count;
}
int usbebbla_unit::claims() const {
  std::lock_guard<std::mutex> g(m_);
  return claims_;
}
int usbebbla_unit::releases() const {
  std::lock_guard<std::mutex> g(m_);
  return releases_;
}
int usbebbla_unit::output(int line) const {
  std::lock_guard<std::mutex> g(m_);
  return line >= 1 && line <= 4 ? outputs_[size_t(line - 1)] : -1;
}
usbebbla_unit::pwm_setting usbebbla_unit::pwm(int output) const {
  std::lock_guard<std::mutex> g(m_);
  return output >= 1 && output <= 2 ? pwm_[size_t(output - 1)] : pwm_setting{};
}
int usbebbla_unit::pull_up(int line) const {
  std::lock_guard<std::mutex> g(m_);
  return line >= 1 && line <= 4 ? pull_ups_[size_t(line - 1)] : -1;
}
int usbebbla_unit::pulse_start(int counter) const {
  std::lock_guard<std::mutex> g(m_);
  return counter >= 1 && counter <= 2 ? pulse_starts_[size_t(counter - 1)] : -1;
}
bool usbebbla_unit::rgb_enabled() const {
  std::lock_guard<std::mutex> g(m_);
  return rgb_enabled_;
}
std::array<uint8_t, 3> usbebbla_unit::rgb() const {
  std::lock_guard<std::mutex> g(m_);
  return rgb_;
}
usbebbla_unit::generator usbebbla_unit::sig_gen() const {
  std::lock_guard<std::mutex> g(m_);
  return gen_;
}

void usbebbla_unit::on_command(unit& u, const uint8_t* data, size_t n, std::vector<uint8_t>& reply) {
  const uint8_t cmd = data[0];
  if (const int i = line_of(cmd, output_codes); i >= 0) {
    if (n >= 2) outputs_[size_t(i)] = data[1];
    return;
  }
  if (const int i = line_of(cmd, input_codes); i >= 0) {
    if (n >= 2) pull_ups_[size_t(i)] = data[1];
    reply.push_back(inputs_[size_t(i)] ? 1 : 0);
    return;
  }
  switch (cmd) {
    case 0x0C:
      if (n >= 3) timer_ = get_be16(data + 1);
      break;
    case 0x0F:
      if (n >= 4) mask_ = get_be16(data + 1), count_ = data[3];
      break;
    case 0x2A: {
      const uint16_t v = raw(enabled()[0], 0);
      std::vector<uint8_t> r(2);
      pb::put_u16(r.data(), v);
      single_reply(u, r, reply);
      break;
    }
    case 0x5C:
      ++claims_;
      break;
    case 0x5D:
      ++releases_;
      break;
    case 0x4D:
    case 0x4E:
      if (n >= 5) pwm_[cmd - 0x4D] = {get_be16(data + 1), get_be16(data + 3), true};
      break;
    case 0x51:
    case 0x53:
      if (n >= 2) pulse_starts_[(cmd - 0x51) / 2] = data[1];
      break;
    case 0x52:
    case 0x54: {
      reply.resize(2);
      put_be16(reply.data(), counts_[(cmd - 0x52) / 2]);
      break;
    }
    case 0x5A:
    case 0x5B:
      rgb_enabled_ = cmd == 0x5B;
      break;
    case 0x59:
      if (n >= 7) rgb_ = {data[1], data[3], data[5]};
      break;
    case 0x43:
      if (n >= 4) {
        const size_t start = get_be16(data + 1), count = data[3];
        for (size_t i = 0; i < count && 4 + 2 * i + 1 < n && start + i < gen_.points.size(); ++i)
          gen_.points[start + i] = get_be16(data + 4 + 2 * i);
      }
      break;
    case 0x48:
      if (n >= 3) gen_.offset = get_be16(data + 1);
      break;
    case 0x3E:
      if (n >= 8) {
        gen_.length = get_be16(data + 2);
        gen_.prescaler = get_be16(data + 4);
        gen_.divider = get_be16(data + 6);
        ++gen_.runs;
      }
      break;
    default:
      break;
  }
}

}  // namespace sim::usb
