#include "sim/usb/telva_unit.h"

#include <algorithm>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "sim/usb/eeprom_sum.h"

namespace sim::usb {

namespace pc = platform::constants;
namespace pk = platform::clock;

namespace {
stm32_unit::settings stm32_settings(const telva_unit::options& o) {
  stm32_unit::settings s;
  s.product = pc::usb_pid_orrin;
  s.generic = o.generic;
  s.version = o.version;
  return s;
}
}  // namespace

telva_unit::telva_unit(const options& o) : stm32_unit(stm32_settings(o)), o_(o) {
  eeprom_ = make_eeprom(o.variant, o.serial, o.date);
  signal_ = [](int ch, uint64_t frame) { return uint16_t(1 + (frame * 7 + uint64_t(ch) * 300) % 4000); };
}

void telva_unit::seal(std::array<uint8_t, 128>& e) {
  const uint16_t sum = eeprom_sum(e.data(), 126);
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

void telva_unit::set_eeprom(const std::array<uint8_t, 128>& image) {
  std::lock_guard<std::mutex> g(m_);
  eeprom_ = image;
}
std::array<uint8_t, 128> telva_unit::eeprom() const {
  std::lock_guard<std::mutex> g(m_);
  return eeprom_;
}
void telva_unit::set_signal(signal_fn f) {
  std::lock_guard<std::mutex> g(m_);
  signal_ = std::move(f);
}
uint16_t telva_unit::signal(int channel, uint64_t frame) const {
  std::lock_guard<std::mutex> g(m_);
  return signal_(channel, frame);
}
void telva_unit::hold_single(bool on) {
  std::lock_guard<std::mutex> g(m_);
  hold_single_ = on;
}
void telva_unit::release_single() {
  unit* u = nullptr;
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> g(m_);
    hold_single_ = false;
    u = held_unit_;
    reply.swap(held_reply_);
    held_unit_ = nullptr;
  }
  if (u && !reply.empty()) u->queue_in(pc::usb_ep_reply_in, reply);
}
std::vector<std::vector<uint8_t>> telva_unit::commands() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}
void telva_unit::clear_commands() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
}
uint16_t telva_unit::mask() const {
  std::lock_guard<std::mutex> g(m_);
  return mask_;
}
uint16_t telva_unit::timer() const {
  std::lock_guard<std::mutex> g(m_);
  return timer_;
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
bool telva_unit::streaming() const {
  std::lock_guard<std::mutex> g(m_);
  return streaming_;
}
uint64_t telva_unit::values_streamed() const {
  std::lock_guard<std::mutex> g(m_);
  return sent_;
}

std::vector<int> telva_unit::enabled() const {
  std::vector<int> ch;
  for (int c = 1; c <= 16; ++c)
    if (mask_ & (1u << (c - 1))) ch.push_back(c);
  if (ch.empty()) ch.push_back(1);
  return ch;
}

static std::vector<uint8_t> le_bytes(const std::vector<uint16_t>& v) {
  std::vector<uint8_t> b(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    b[2 * i] = uint8_t(v[i]);
    b[2 * i + 1] = uint8_t(v[i] >> 8);
  }
  return b;
}

// With m_ held: the block from `first_frame`, the trigger frame marked.
void telva_unit::finish_block(unit& u, uint64_t first_frame) {
  const std::vector<int> ch = enabled();
  const uint32_t frames = pre_ + post_;
  block_.assign(size_t(frames) * ch.size(), 0);
  for (uint32_t f = 0; f < frames; ++f)
    for (size_t i = 0; i < ch.size(); ++i) block_[f * ch.size() + i] = signal_(ch[i], first_frame + f) & 0x0FFF;
  const size_t t = size_t(position_ ? position_ - 1 : 0);
  if (edge_ != 0xFF && pre_ < frames && t < ch.size()) block_[size_t(pre_) * ch.size() + t] |= 0x8000;
  block_pending_ = false;
  (void)u;
}

void telva_unit::capture_block(unit& u, const uint8_t* c) {
  level_b_ = int16_t(c[1] << 8 | c[2]);
  level_a_ = int16_t(c[3] << 8 | c[4]);
  pre_ = uint32_t(c[5] << 8 | c[6]);
  post_ = uint32_t(c[7] << 8 | c[8]);
  edge_ = c[9];
  position_ = c[10];
  block_pending_ = true;
  if (edge_ == 0xFF) {
    finish_block(u, 0);
    return;
  }
  // The unit's own trigger: the first crossing after `pre` frames.
  const std::vector<int> ch = enabled();
  const size_t t = size_t(position_ ? position_ - 1 : 0);
  if (t >= ch.size()) return;
  bool armed = false;
  for (uint64_t f = pre_; f < pre_ + 200000; ++f) {
    const int32_t s = signal_(ch[t], f) & 0x0FFF;
    if (edge_ == 1) {
      if (!armed) armed = s <= level_b_;
      else if (s >= level_a_) return finish_block(u, f - pre_);
    } else {
      if (!armed) armed = s >= level_a_;
      else if (s <= level_b_) return finish_block(u, f - pre_);
    }
  }
  // No crossing: the block waits for the force or the abort.
}

void telva_unit::on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) {
  if (n == 0) return;
  const uint8_t cmd = data[0];
  if (address != pc::usb_ep_command_out || in_bootloader() || cmd == 0x01 || cmd == 0x1F) {
    stm32_unit::on_out(u, address, data, n);
    return;
  }
  std::vector<uint8_t> reply_pipe, data_pipe;
  bool start_stream = false, stop_stream = false;
  {
    std::lock_guard<std::mutex> g(m_);
    log_.emplace_back(data, data + n);
    if (n == 3 && cmd == 0x00 && data[1] == 0xFF && data[2] == 0x00) {  // force the trigger
      ++forced_;
      if (block_pending_) {
        finish_block(u, 0);
        reply_pipe.push_back(0);
      }
    } else if (n == 3 && cmd == 0xFF && data[1] == 0xFF && data[2] == 0xFF) {  // abort the block
      if (block_pending_) {
        block_pending_ = false;
        block_.clear();
        reply_pipe.push_back(0);
      }
    } else {
      switch (cmd) {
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
          const uint16_t raw = signal_(enabled()[0], 0);
          std::vector<uint8_t> r = {uint8_t(raw), uint8_t(raw >> 8)};
          if (hold_single_) {
            held_unit_ = &u;
            held_reply_ = r;
          } else {
            reply_pipe = r;
          }
          break;
        }
        case 0x3D:
          if (n >= 4) {
            const size_t off = std::min<size_t>(data[1], 128), len = std::min<size_t>(data[3], 128 - off);
            reply_pipe.assign(eeprom_.begin() + off, eeprom_.begin() + off + len);
          }
          break;
        case 0x3C:
          if (n >= 3)
            for (size_t i = 0; i < data[2] && 3 + i < n && data[1] + i < 128; ++i)
              eeprom_[data[1] + i] = uint8_t(data[3 + i] ^ (spoil_ && i == 0 ? 1 : 0));
          break;
        case 0x0D:
          if (n >= 11) {
            capture_block(u, data);
            if (!block_pending_) reply_pipe.push_back(0);
          }
          break;
        case 0x3B:
          if (n >= 3) {
            const size_t count = size_t(data[1] << 8 | data[2]);
            std::vector<uint16_t> v(block_.begin(), block_.begin() + std::min(count, block_.size()));
            v.resize(count, 0);
            data_pipe = le_bytes(v);
          }
          break;
        case 0x0A:
          streaming_ = true;
          sent_ = 0;
          stream_start_ = pk::tick_count();
          start_stream = true;
          break;
        case 0x1A:
          streaming_ = false;
          stop_stream = true;
          break;
        case 0x1B:
          reply_pipe.push_back(streaming_ || never_stop_ ? 1 : 3);
          break;
        default:
          break;
      }
    }
  }
  if (start_stream) {
    u.set_in_source(pc::usb_ep_data_in, [this](std::vector<uint8_t>& out, uint32_t wanted) {
      std::lock_guard<std::mutex> g(m_);
      if (!streaming_) return;
      const std::vector<int> ch = enabled();
      const uint32_t values = wanted / 2;
      if (o_.paced) {
        // 18 MHz / timer conversions a second.
        const uint64_t ms = pk::elapsed(stream_start_, pk::tick_count());
        const uint64_t due = ms * 18000ull / std::max<uint16_t>(timer_, 1);
        if (due < sent_ + values) return;
      }
      std::vector<uint16_t> v(values);
      for (uint32_t i = 0; i < values; ++i) {
        const uint64_t k = sent_ + i;
        v[i] = signal_(ch[k % ch.size()], k / ch.size()) & 0x0FFF;
      }
      sent_ += values;
      out = le_bytes(v);
    });
  }
  if (stop_stream) u.set_in_source(pc::usb_ep_data_in, nullptr);
  if (!reply_pipe.empty()) u.queue_in(pc::usb_ep_reply_in, reply_pipe);
  if (!data_pipe.empty()) u.queue_in(pc::usb_ep_data_in, data_pipe);
}

}  // namespace sim::usb
