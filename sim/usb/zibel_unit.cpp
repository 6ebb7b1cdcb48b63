/*
 * Simulates a probe that can appear on the bus under two identities and answers one-byte commands.
 * The settings produce both configurations, and attach() picks the one to start with. Commands
 * arrive in on_out(), which queues replies built from the same settings. m_ guards the signal
 * values and the EEPROM image, while the error flag and the measurement counter are atomics used
 * outside it.
 */
#include "sim/usb/zibel_unit.h"

#include <algorithm>
#include <cstring>

#include "platform/project_constants.h"

namespace sim::usb {

namespace pc = platform::constants;

namespace {

unit_config configured_of(const zibel_unit::settings& s) {
  unit_config c = make_unit(pc::usb_vendor_id, pc::usb_pid_zibel, s.revision, s.serial);
  c.bound = s.generic ? binding::generic : binding::kernel;
  c.instance = s.serial;
  return c;
}

// The FX2's own identity, without pipes, until its program runs.
unit_config unconfigured_of(const zibel_unit::settings& s) {
  unit_config c = make_unit(0x04B4, 0x8613, 0x0001);
  // Without pipes no command can reach the unit in this state.
  c.iface.pipes.clear();
  c.bound = s.generic ? binding::generic : binding::kernel;
  c.instance = s.serial;
  return c;
}

}  // namespace

// The base is initialised before s_, so both configurations are built before s is moved from.
zibel_unit::zibel_unit(settings s) : fx2_unit(unconfigured_of(s), configured_of(s)), s_(std::move(s)) {}

unit_config zibel_unit::unconfigured_config() const { return unconfigured(); }

unit_config zibel_unit::configured_config() const { return configured_of(s_); }

std::shared_ptr<unit> zibel_unit::attach(bus& b, const std::shared_ptr<zibel_unit>& model) {
  return b.attach(model->s_.configured ? model->configured_config() : model->unconfigured_config(), model);
}

std::vector<uint8_t> zibel_unit::make_eeprom(const settings& s) {
  std::vector<uint8_t> e(256, 0);
  e[9] = uint8_t(s.hardware_version & 0xFF);
  e[10] = uint8_t(s.hardware_version >> 8);
  e[11] = s.variant;
  std::memcpy(&e[19], s.serial.data(), std::min<size_t>(s.serial.size(), 9));
  std::memcpy(&e[29], s.calibration.data(), std::min<size_t>(s.calibration.size(), 200));
  uint32_t sum = 188;
  // Sign extension makes 0xFF subtract 1 modulo 2^32, which leaves the low 16 bits correct.
  for (int i = 0; i < 254; ++i) sum += uint32_t(int32_t(int8_t(e[i])));
  if (s.bad_checksum) ++sum;
  e[254] = uint8_t(sum & 0xFF);
  e[255] = uint8_t((sum >> 8) & 0xFF);
  return e;
}

// Takes m_, which is not recursive, so callers must not hold it.
std::vector<uint8_t> zibel_unit::eeprom() const {
  std::lock_guard<std::mutex> g(m_);
  return make_eeprom(s_);
}

// The measurement count is not reset: with step 10 after three measurements, sot 7000 next reads
// 7030.
void zibel_unit::set_signal(int16_t sot, int16_t sorh) {
  std::lock_guard<std::mutex> g(m_);
  s_.sot = sot;
  s_.sorh = sorh;
}

void zibel_unit::on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) {
  if (address != pc::usb_ep_command_out || n != 1) return;
  switch (data[0]) {
    case 0x04:
      u.queue_in(pc::usb_ep_reply_in, eeprom());
      break;
    case 0x01: {
      std::vector<uint8_t> reply(4, 0xFE);
      // Counts failed measurements too, so the signal moves on during a sensor error.
      const uint32_t k = measurements_++;
      if (!sensor_error_) {
        std::lock_guard<std::mutex> g(m_);
        const auto t = uint16_t(int16_t(s_.sot + int32_t(k) * s_.sot_step));
        const auto h = uint16_t(int16_t(s_.sorh + int32_t(k) * s_.sorh_step));
        reply = {uint8_t(t >> 8), uint8_t(t & 0xFF), uint8_t(h >> 8), uint8_t(h & 0xFF)};
      }
      u.queue_in(pc::usb_ep_reply_in, reply);
      break;
    }
    case 0x07:
      u.queue_in(pc::usb_ep_reply_in, {0x07});
      break;
    default:  // 0x00 and anything unknown: no answer
      break;
  }
}

}  // namespace sim::usb
