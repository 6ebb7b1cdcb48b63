/*
 * Answers USB commands with computed samples, so captures and streams can be checked without
 * hardware. on_out() is the entry point: it logs a command, changes state under m_, and gathers
 * replies that go to the pipes after the lock is dropped. Blocks and streams draw their values
 * from raw(), as a function of channel and scan number, so a trigger can be searched for at once
 * instead of waiting. enabled() sets the channel order for both.
 */
#include "sim/usb/sampling_unit.h"

#include <algorithm>

#include "platform/clock/clock.h"
#include "platform/project_constants.h"

namespace sim::usb {

namespace pc = platform::constants;
namespace pk = platform::clock;

sampling_unit::sampling_unit(stm32_unit::settings s, wire w) : stm32_unit(std::move(s)), w_(w) {
  // Values run from 1 to 4000, so the 12-bit mask used later leaves them unchanged; channel 1 at
  // frame 0 gives 301.
  signal_ = [](int ch, uint64_t frame) { return uint16_t(1 + (frame * 7 + uint64_t(ch) * 300) % 4000); };
}

void sampling_unit::set_eeprom(const std::array<uint8_t, 128>& image) {
  std::lock_guard<std::mutex> g(m_);
  eeprom_ = image;
}
std::array<uint8_t, 128> sampling_unit::eeprom() const {
  std::lock_guard<std::mutex> g(m_);
  return eeprom_;
}
void sampling_unit::set_signal(signal_fn f) {
  std::lock_guard<std::mutex> g(m_);
  signal_ = std::move(f);
}
uint16_t sampling_unit::signal(int channel, uint64_t frame) const {
  std::lock_guard<std::mutex> g(m_);
  return raw(channel, frame);
}
// Turning the hold off here leaves a parked reply parked; only release_single() sends it.
void sampling_unit::hold_single(bool on) {
  std::lock_guard<std::mutex> g(m_);
  hold_single_ = on;
}
void sampling_unit::release_single() {
  unit* u = nullptr;
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> g(m_);
    hold_single_ = false;
    u = held_unit_;
    // The swap empties the parked reply, so a second release sends nothing.
    reply.swap(held_reply_);
    held_unit_ = nullptr;
  }
  if (u && !reply.empty()) u->queue_in(pc::usb_ep_reply_in, reply);
}
std::vector<std::vector<uint8_t>> sampling_unit::commands() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}
void sampling_unit::clear_commands() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
}
uint16_t sampling_unit::mask() const {
  std::lock_guard<std::mutex> g(m_);
  return mask_;
}
uint16_t sampling_unit::timer() const {
  std::lock_guard<std::mutex> g(m_);
  return timer_;
}
bool sampling_unit::streaming() const {
  std::lock_guard<std::mutex> g(m_);
  return streaming_;
}
bool sampling_unit::block_pending() const {
  std::lock_guard<std::mutex> g(m_);
  return block_pending_;
}
uint64_t sampling_unit::values_streamed() const {
  std::lock_guard<std::mutex> g(m_);
  return sent_;
}

// Bit c - 1 stands for channel c: mask 0x0005 gives {1, 3}. The list is never empty, which the
// stream relies on when it divides by its size.
std::vector<int> sampling_unit::enabled() const {
  std::vector<int> ch;
  for (int c = 1; c <= 16; ++c)
    if (mask_ & (1u << (c - 1))) ch.push_back(c);
  if (ch.empty()) ch.push_back(1);
  return ch;
}

// Runs with m_ held, from on_command(). There is room for one parked reply, so a second conversion
// during a hold replaces the first.
void sampling_unit::single_reply(unit& u, std::vector<uint8_t> bytes, std::vector<uint8_t>& reply) {
  if (hold_single_) {
    held_unit_ = &u;
    held_reply_ = std::move(bytes);
  } else {
    reply = std::move(bytes);
  }
}

std::vector<uint8_t> sampling_unit::sample_bytes(const std::vector<uint16_t>& v) const {
  std::vector<uint8_t> b(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    const uint8_t lo = uint8_t(v[i]), hi = uint8_t(v[i] >> 8);
    b[2 * i] = w_.little_endian_samples ? lo : hi;
    b[2 * i + 1] = w_.little_endian_samples ? hi : lo;
  }
  return b;
}

// With m_ held: the block from `first_frame`, the trigger sample marked when the model marks it.
void sampling_unit::finish_block(uint64_t first_frame) {
  const std::vector<int> ch = enabled();
  const uint32_t frames = pre_ + post_;
  // Samples are interleaved by scan: channel index i of scan f sits at f * ch.size() + i.
  block_.assign(size_t(frames) * ch.size(), 0);
  for (uint32_t f = 0; f < frames; ++f)
    for (size_t i = 0; i < ch.size(); ++i) block_[f * ch.size() + i] = raw(ch[i], first_frame + f) & 0x0FFF;
  const size_t t = size_t(position_ ? position_ - 1 : 0);
  // With pre 10, two channels and position 2, the mark lands on index 21. With post 0 that scan
  // lies past the end of the block, hence the check against frames.
  if (w_.mark_trigger && edge_ != 0xFF && pre_ < frames && t < ch.size()) block_[size_t(pre_) * ch.size() + t] |= 0x8000;
  block_pending_ = false;
}

// Reads c[0] to c[10], so the caller must have checked for 11 bytes. block_pending_ tells it
// afterwards whether the block is already complete.
void sampling_unit::capture_block(const uint8_t* c) {
  lower_ = int16_t(get_be16(c + 1));
  upper_ = int16_t(get_be16(c + 3));
  pre_ = get_be16(c + 5);
  post_ = get_be16(c + 7);
  edge_ = c[9];
  position_ = c[10];
  block_pending_ = true;
  if (edge_ == 0xFF) {
    finish_block(0);
    return;
  }
  // The unit's own trigger: the first crossing after `pre` frames.
  const std::vector<int> ch = enabled();
  const size_t t = size_t(position_ ? position_ - 1 : 0);
  // A position beyond the enabled channels can never trigger, so the block stays pending until the
  // force or the stop.
  if (t >= ch.size()) return;
  bool armed = false;
  // Starting at pre_ keeps f - pre_ from going below zero.
  for (uint64_t f = pre_; f < pre_ + 200000; ++f) {
    const int32_t s = raw(ch[t], f) & 0x0FFF;
    if (edge_ == 1) {
      // The sample that arms cannot also fire. With levels 1000 and 2000, the samples 900, 1500,
      // 2100 arm on the first and fire on the third.
      if (!armed) armed = s <= lower_;
      else if (s >= upper_) return finish_block(f - pre_);
    } else {
      if (!armed) armed = s >= upper_;
      else if (s <= lower_) return finish_block(f - pre_);
    }
  }
  // No crossing: the block waits for the force or the stop.
}

void sampling_unit::on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) {
  if (n == 0) return;
  const uint8_t cmd = data[0];
  const bool force = n == 3 && cmd == 0x00 && data[1] == 0xFF && data[2] == 0x00;
  const bool stop = n == 3 && cmd == 0xFF && data[1] == 0xFF && data[2] == 0xFF;
  const bool control = address == pc::usb_ep_second_out && w_.second_out_controls && (force || stop);
  // What is passed to the base class here is neither logged nor handled below, and m_ is not held
  // during the call.
  if ((address != pc::usb_ep_command_out && !control) || in_bootloader() || cmd == 0x01 || cmd == 0x1F) {
    stm32_unit::on_out(u, address, data, n);
    return;
  }
  std::vector<uint8_t> reply_pipe, data_pipe;
  bool start_stream = false, stop_stream = false;
  {
    std::lock_guard<std::mutex> g(m_);
    log_.emplace_back(data, data + n);
    if (force) {
      ++forced_;
      // A force with no block waiting is counted but gets no answer.
      if (block_pending_) {
        finish_block(0);
        reply_pipe.push_back(0);
      }
    } else if (stop) {
      ++stops_;
      if (block_pending_) {
        block_pending_ = false;
        block_.clear();
        reply_pipe.push_back(0);
      }
    } else {
      switch (cmd) {
        case 0x3D:
          if (n >= 4) {
            // Clamped to the image: address 120 with length 20 returns 8 bytes, and address 128 or
            // above returns none.
            const size_t off = std::min<size_t>(data[1], 128), len = std::min<size_t>(data[3], 128 - off);
            reply_pipe.assign(eeprom_.begin() + off, eeprom_.begin() + off + len);
          }
          break;
        case 0x0D:
          if (n >= 11) {
            capture_block(data);
            if (!block_pending_) reply_pipe.push_back(0);
          }
          break;
        case 0x3B:
          if (n >= 3) {
            const size_t count = get_be16(data + 1);
            std::vector<uint16_t> v(block_.begin(), block_.begin() + std::min(count, block_.size()));
            // The host gets the count it asked for: 25 samples from a block of 20 end in five
            // zeros.
            v.resize(count, 0);
            data_pipe = sample_bytes(v);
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
          // m_ is not recursive, so a model's on_command() must not call the public getters that
          // lock it.
          on_command(u, data, n, reply_pipe);
          break;
      }
    }
  }
  if (start_stream) {
    // Runs at each read of the data pipe, after on_out() has returned, so it takes m_ itself.
    // Leaving out untouched means no data yet.
    u.set_in_source(pc::usb_ep_data_in, [this](std::vector<uint8_t>& out, uint32_t wanted) {
      std::lock_guard<std::mutex> g(m_);
      if (!streaming_) return;
      const std::vector<int> ch = enabled();
      const uint32_t values = wanted / 2;
      if (w_.paced) {
        // 18 MHz / timer conversions a second.
        const uint64_t ms = pk::elapsed(stream_start_, pk::tick_count());
        // With timer 1800, 10 ms make 100 values due. A timer of 0 counts as 1 to avoid dividing
        // by zero.
        const uint64_t due = ms * 18000ull / std::max<uint16_t>(timer_, 1);
        if (due < sent_ + values) return;
      }
      std::vector<uint16_t> v(values);
      for (uint32_t i = 0; i < values; ++i) {
        // k numbers the values since the start, so reads of any size join up: with channels {1,
        // 3}, k = 5 is channel 3 at scan 2.
        const uint64_t k = sent_ + i;
        v[i] = raw(ch[k % ch.size()], k / ch.size()) & 0x0FFF;
      }
      sent_ += values;
      out = sample_bytes(v);
    });
  }
  if (stop_stream) u.set_in_source(pc::usb_ep_data_in, nullptr);
  if (!reply_pipe.empty()) u.queue_in(pc::usb_ep_reply_in, reply_pipe);
  if (!data_pipe.empty()) u.queue_in(pc::usb_ep_data_in, data_pipe);
}

}  // namespace sim::usb
