/*
 * Models a data logger with predictable readings and puts it behind a simulated USB unit. A
 * command reaches on_out, which logs it and turns it into a call on the shared corvo_logger;
 * answers go back through reply. A channel mask also installs a source on the data pipe, which
 * asks due_packets for the next packet once the platform clock makes it due. One mutex in the
 * logger guards its memory, mask, counters and network settings, and the unit has a second one for
 * its command log. Packets need a mask that enables an input, and every new mask restarts the
 * readings from 0.
 */
#include "sim/usb/corvo_unit.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "sim/usb/eeprom_sum.h"

namespace sim::usb {

namespace pb = platform::bytes;
namespace pc = platform::constants;
namespace pk = platform::clock;

const logger_product& product_of(logger_kind k) {
  // Wolde's default: 0.1 V (0.1 x 2^28 / 2.5 counts) per input number.
  static const logger_product corvo{logger_kind::corvo, pc::usb_pid_corvo, 4, "CORVO", {1, 1, 0, 0}, 1000000};
  static const logger_product wolde{logger_kind::wolde, pc::usb_pid_wolde, 3, "WLD", {1, 0, 0, 0}, 10737418};
  return k == logger_kind::wolde ? wolde : corvo;
}

// ---- the logger ----

corvo_logger::corvo_logger(const options& o) : product_(product_of(o.kind)), o_(o) {
  // The default must be in place before the signal below copies the options. With level 1000 and
  // step -300, input 2 gives 2000 - 900 = 1100 at k = 3.
  if (o_.level == 0) o_.level = product_.level;
  eeprom_ = make_eeprom(o_);
  net_ = {o_.ip, o_.port, o_.ethernet};
  const options s = o_;
  const logger_kind kind = o_.kind;
  signal_ = [s, kind](int input, uint64_t k) -> std::array<int32_t, 4> {
    const int32_t x = int32_t(int64_t(s.level) * input + int64_t(k) * s.step);
    if (kind == logger_kind::wolde) return {x, x, x, x};
    return {0, s.ref, 0, x};
  };
}

corvo_logger::options corvo_logger::settings() const { return o_; }

void corvo_logger::seal(std::array<uint8_t, 128>& e) { pb::put_u16(&e[126], eeprom_sum(e.data(), 126)); }

// The serial takes bytes 19-28, the date 29-36, the calibration words 37-52 and the address 53-58;
// bytes not set here stay zero. A serial of 10 characters leaves no zero before the date, so a
// reader must bound it by length. The seal comes last because it sums what was written before it.
std::array<uint8_t, 128> corvo_logger::make_eeprom(const options& o) {
  const logger_product& p = product_of(o.kind);
  std::array<uint8_t, 128> e{};
  e[0] = 0xB4;
  pb::put_u16(&e[1], pc::usb_vendor_id);
  pb::put_u16(&e[3], p.product_id);
  pb::put_u16(&e[5], 1);
  e[8] = 1;
  pb::put_u16(&e[9], o.type_word);
  std::memcpy(&e[19], o.serial.data(), std::min<size_t>(o.serial.size(), 10));
  std::memcpy(&e[29], o.date.data(), std::min<size_t>(o.date.size(), 8));
  for (int i = 0; i < 4; ++i) pb::put_u32(&e[37 + 4 * i], o.calibration[i]);
  std::copy(o.mac.begin(), o.mac.end(), e.begin() + 53);
  seal(e);
  return e;
}

std::array<uint8_t, 128> corvo_logger::eeprom() const {
  std::lock_guard<std::mutex> g(m_);
  return eeprom_;
}
void corvo_logger::set_eeprom(const std::array<uint8_t, 128>& image) {
  std::lock_guard<std::mutex> g(m_);
  eeprom_ = image;
}
// The check word is not renewed here: a writer has to send bytes 126-127 itself.
void corvo_logger::write_eeprom(size_t offset, const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> g(m_);
  for (size_t i = 0; i < n && offset + i < eeprom_.size(); ++i) eeprom_[offset + i] = data[i];
}
std::vector<uint8_t> corvo_logger::read_eeprom(size_t offset, size_t n) const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<uint8_t> out(n, 0);
  for (size_t i = 0; i < n && offset + i < eeprom_.size(); ++i) out[i] = eeprom_[offset + i];
  return out;
}

// The low four bits enable inputs 1 to 4, the high four are their range bits. Three inputs give 7
// x 0x11 = 0x77, so mask 0x0D becomes 0x05. Counters and start time restart even when the same
// mask comes again.
void corvo_logger::set_mask(uint8_t mask) {
  std::lock_guard<std::mutex> g(m_);
  // Inputs the product does not have never convert.
  mask_ = uint8_t(mask & (((1u << product_.inputs) - 1) * 0x11));
  ++masks_;
  sent_ = {};
  packets_ = 0;
  next_input_ = 0;
  since_tick_ = pk::tick_count();
}
void corvo_logger::set_mains(bool sixty) {
  std::lock_guard<std::mutex> g(m_);
  sixty_ = sixty;
  ++mains_;
}
uint8_t corvo_logger::mask() const {
  std::lock_guard<std::mutex> g(m_);
  return mask_;
}
bool corvo_logger::converting() const {
  std::lock_guard<std::mutex> g(m_);
  return (mask_ & 0x0F) != 0;
}
bool corvo_logger::sixty_hertz() const {
  std::lock_guard<std::mutex> g(m_);
  return sixty_;
}
uint32_t corvo_logger::masks_taken() const {
  std::lock_guard<std::mutex> g(m_);
  return masks_;
}
uint32_t corvo_logger::mains_taken() const {
  std::lock_guard<std::mutex> g(m_);
  return mains_;
}

corvo_logger::network corvo_logger::net() const {
  std::lock_guard<std::mutex> g(m_);
  return net_;
}
void corvo_logger::set_net(uint32_t ip, uint16_t port, bool ethernet_on) {
  std::lock_guard<std::mutex> g(m_);
  net_ = {ip, port, ethernet_on};
}
void corvo_logger::set_ethernet(bool on) {
  std::lock_guard<std::mutex> g(m_);
  net_.ethernet = on;
}

void corvo_logger::set_signal(signal_fn f) {
  std::lock_guard<std::mutex> g(m_);
  signal_ = std::move(f);
}
// The function runs with the mutex held, here and in due_packets, so one given to set_signal must
// not call back into this logger: it would deadlock.
std::array<int32_t, 4> corvo_logger::signal(int input, uint64_t k) const {
  std::lock_guard<std::mutex> g(m_);
  return signal_(input, k);
}

void corvo_logger::encode_value(uint8_t* p, int32_t v) {
  // Bit 5 of the first byte set: a positive value in the 29 bits below it;
  // clear: a negative one whose first byte's top four bits are set.
  const int32_t lo = -(int32_t(1) << 28), hi = (int32_t(1) << 29) - 1;
  // Without the clamp a value outside the range would turn into another one: -2^28 - 1 is
  // 0xEFFFFFFF, loses its top four bits and would read back as -1.
  v = std::clamp(v, lo, hi);
  const uint32_t u = uint32_t(v);
  p[0] = v >= 0 ? uint8_t(0x20 | ((u >> 24) & 0x1F)) : uint8_t((u >> 24) & 0x0F);
  p[1] = uint8_t(u >> 16);
  p[2] = uint8_t(u >> 8);
  p[3] = uint8_t(u);
}

std::vector<uint8_t> corvo_logger::encode_packet(int input, const std::array<int32_t, 4>& sub) {
  std::vector<uint8_t> packet(20, 0);
  for (int i = 0; i < 4; ++i) {
    // Bits 2-3 carry the input counted from 0, bits 0-1 the sub-reading: input 3, sub-reading 3
    // gives 2 << 2 | 3 = 0x0B.
    packet[5 * i] = uint8_t(((input - 1) & 3) << 2 | i);
    encode_value(&packet[5 * i + 1], sub[i]);
  }
  return packet;
}

std::vector<std::vector<uint8_t>> corvo_logger::due_packets(size_t limit) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::vector<uint8_t>> out;
  // Also keeps the list of inputs below from being empty, which the modulo by its size relies on.
  if ((mask_ & 0x0F) == 0) return out;
  uint64_t due = limit;
  if (o_.period_ms) {
    // The + 1 makes the first packet due at once. With a period of 20 ms, 45 ms after the mask 45
    // / 20 + 1 = 3 packets are due in total; if one was sent, two remain, so a late caller catches
    // up instead of losing readings.
    const uint64_t total = pk::elapsed(since_tick_, pk::tick_count()) / o_.period_ms + 1;
    due = total > packets_ ? std::min<uint64_t>(total - packets_, limit) : 0;
  }
  std::vector<int> inputs;
  for (int c = 0; c < product_.inputs; ++c)
    if (mask_ & (1u << c)) inputs.push_back(c + 1);
  for (uint64_t i = 0; i < due; ++i) {
    // next_input_ is a place in the list of enabled inputs, not an input number: mask 0x05 lists 1
    // and 3, which then alternate.
    const int input = inputs[next_input_ % inputs.size()];
    next_input_ = (next_input_ + 1) % inputs.size();
    out.push_back(encode_packet(input, signal_(input, sent_[input - 1]++)));
    ++packets_;
  }
  return out;
}

uint64_t corvo_logger::readings_sent(int input) const {
  std::lock_guard<std::mutex> g(m_);
  return input >= 1 && input <= 4 ? sent_[input - 1] : 0;
}

// ---- the USB face ----

namespace {
stm32_unit::settings usb_settings(const corvo_logger& l, std::array<uint8_t, 4> firmware, bool generic) {
  stm32_unit::settings s;
  s.product = l.product().product_id;
  s.serial = l.settings().serial;
  s.generic = generic;
  s.version = firmware;
  return s;
}
}  // namespace

// The base is built before logger_, so the settings are read from the pointer before it is moved
// from.
corvo_unit::corvo_unit(std::shared_ptr<corvo_logger> logger, std::array<uint8_t, 4> firmware, bool generic)
    : stm32_unit(usb_settings(*logger, firmware, generic)), logger_(std::move(logger)) {}

corvo_unit::corvo_unit(const corvo_logger::options& o, bool generic)
    : corvo_unit(std::make_shared<corvo_logger>(o), product_of(o.kind).firmware, generic) {}

std::vector<std::vector<uint8_t>> corvo_unit::commands() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}

void corvo_unit::reply(unit& u, std::vector<uint8_t> bytes) {
  // An empty answer does not use up one of the faults.
  if (!bytes.empty() && garble_ > 0) {
    --garble_;
    bytes[0] ^= 0x5A;
  }
  u.queue_in(pc::usb_ep_reply_in, bytes);
}

void corvo_unit::on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) {
  if (n == 0) return;
  const uint8_t cmd = data[0];
  // What goes to the STM32 unit here returns before the log, so commands() does not list it.
  if (address != pc::usb_ep_command_out || in_bootloader() || cmd == 0x01 || cmd == 0x1F) {
    stm32_unit::on_out(u, address, data, n);
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    log_.emplace_back(data, data + n);
  }
  corvo_logger& l = *logger_;
  switch (cmd) {
    case 0xC0:
      if (n >= 2) {
        l.set_mask(data[1]);
        // The data pipe gives the packets due while an input converts (set
        // again with every mask, since the unit may have arrived anew).
        std::weak_ptr<corvo_logger> weak = logger_;
        // The weak pointer keeps the pipe's source from holding the logger alive; once the logger
        // is gone, the source adds nothing.
        u.set_in_source(pc::usb_ep_data_in, [weak](std::vector<uint8_t>& out, uint32_t) {
          // One packet a chunk: each ends its own transfer as a short packet.
          if (auto logger = weak.lock())
            for (auto& p : logger->due_packets(1)) out = p;
        });
      }
      break;
    case 0xC1:
      if (n >= 2) {
        l.set_mains(data[1] == 1);
        reply(u, {0x00});
      }
      break;
    case 0xC3:
      // The length byte is cut to the data that really came, so a short transfer is not read past
      // its end.
      if (n >= 3) l.write_eeprom(data[1], data + 3, std::min<size_t>(data[2], n - 3));
      break;
    case 0xC4:
      // The length comes high byte first and is capped at 128; a range running past the memory is
      // filled with zeros, so the answer keeps its length.
      if (n >= 4) reply(u, l.read_eeprom(data[1], std::min<size_t>(size_t(data[2]) << 8 | data[3], 128)));
      break;
    case 0xC5:
      if (n >= 8)
        l.set_net(uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5],
                  uint16_t(data[6] | data[7] << 8), data[1] == 0x00);
      break;
    case 0xC6: {
      const corvo_logger::network net = l.net();
      reply(u, {uint8_t(net.ip >> 24), uint8_t(net.ip >> 16), uint8_t(net.ip >> 8), uint8_t(net.ip),
                uint8_t(net.port >> 8), uint8_t(net.port), uint8_t(net.ethernet ? 0 : 1)});
      break;
    }
    case 0xC7:
      l.set_ethernet(true);
      break;
    case 0xC8:
      l.set_ethernet(false);
      break;
    default:
      break;
  }
}

}  // namespace sim::usb
