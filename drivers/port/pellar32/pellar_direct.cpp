/*
 * Drives a unit by writing the parallel port's data and control registers directly and sampling
 * its status bits. The protocol methods turn each operation into timed bit sequences: bytes for
 * the controller, shifted addresses and values for the gate array, and nibbles for sample data.
 * direct_transport binds them to a real port and picks the generation 0 or 1 routine for each
 * call. Opening the port measures the delay factor that scales the waits, so it comes before other
 * traffic, and the variant must be set before counters or control bytes are sent, because their
 * widths and order depend on it.
 */
#include "drivers/port/pellar32/pellar_direct.h"

#include <algorithm>
#include <thread>

#include "drivers/port/common/parallel_port.h"
#include "drivers/port/common/lpt_block.h"
#include "platform/parport/parport.h"

namespace pellar::direct {

namespace {
namespace pl = port::parallel;
}  // namespace

// ---- the controller's byte protocol ----

bool protocol::send_byte(uint8_t b) {
  l_.data(4);
  l_.wait(500);
  bool taken = false;
  // The count bounds the wait, so an absent unit cannot hang the caller. The byte is clocked out
  // even without an answer, and the result tells whether one came.
  for (int i = 0; i < 1000000; ++i) {
    if (l_.status() & s3) {
      taken = true;
      break;
    }
    l_.yield();
  }
  // The low bit goes first. Data bit 1 carries the inverted value and bit 0 is the clock, high
  // then low: 64 leaves as six zeros, a one and a zero.
  for (int i = 0; i < 8; ++i) {
    const bool one = (b >> i) & 1;
    l_.data(one ? 1 : 3);
    l_.wait(20);
    l_.data(one ? 0 : 2);
    l_.wait(20);
  }
  l_.data(1);
  l_.wait(20);
  l_.data(0);
  return taken;
}

uint8_t protocol::receive_byte() {
  l_.data(6);
  l_.wait(40);
  l_.data(3);
  l_.wait(20);
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i) {
    // Received bytes come high bit first, the reverse of send_byte, and the line is sampled before
    // the clock pulse that moves to the next bit.
    v = uint8_t(v << 1 | ((l_.status() & s3) ? 1 : 0));
    l_.data(3);
    l_.wait(20);
    l_.data(2);
    l_.wait(20);
  }
  l_.data(3);
  l_.wait(20);
  l_.data(2);
  l_.wait(20);
  return v;
}

int protocol::identify(uint8_t& variant, uint8_t& hw) {
  pl::raised_priority raised(pl::raised_priority::scope::thread);
  l_.data(0);
  l_.wait(1000);
  variant = 255;
  hw = 0;
  // A reply of 255 counts as no answer and is asked for again after a pause, three times in all.
  // The version is requested once the variant is known to be valid; until then hw stays 0.
  for (int t = 0; t < 3; ++t) {
    send_byte(64);
    variant = receive_byte();
    if (variant != 255) break;
    l_.wait(5000);
  }
  if (variant == 255) return status_no_unit;
  if (!valid_variant(variant)) return status_bad_variant;
  send_byte(128);
  hw = receive_byte();
  return valid_hw_version(hw) ? 0 : status_bad_hw_version;
}

void protocol::control_bytes(uint32_t w, uint8_t prescaler, uint8_t divider) {
  const uint8_t b0 = uint8_t(w), b1 = uint8_t(w >> 8), b2 = uint8_t(w >> 16), b3 = uint8_t(w >> 24);
  std::vector<uint8_t> seq;
  // Each byte of the word is preceded by a selector byte. Variant 5 sends b2 three times, with bit
  // 7 as it is, set and cleared: 0xE001D011 leaves as 8 E0, 4 01, 4 81, 4 01, 8 D0, 4 11. Variant
  // 12 sends no word at all.
  if (variant_ == 3 || variant_ == 4) seq = {8, b1, 4, b0};
  else if (variant_ == 5) seq = {8, b3, 4, b2, 4, uint8_t(b2 | 0x80), 4, uint8_t(b2 & 0x7F), 8, b1, 4, b0};
  else if (variant_ != 12) seq = {0, b3, 4, b0, 8, b1};
  for (uint8_t b : seq) send_byte(b);
  init(1);
  if (prescaler) send_byte(prescaler);
  if (divider) send_byte(divider);
}

// ---- generation 0 ----

void protocol::g0_address(int a) {
  for (int i = 3; i >= 0; --i) {
    const bool one = (a >> i) & 1;
    l_.data(one ? 0x48 : 0x08);
    l_.data(one ? 0xC8 : 0x88);
  }
}

void protocol::g0_write(uint16_t value, int n) {
  // Bits are taken from bit 15 down, so callers must align the value to the left. The last bit
  // goes out with data bit 3 low, which ends the access.
  for (int i = 0; i < n; ++i) {
    const bool one = (value >> (15 - i)) & 1;
    if (i + 1 < n) {
      l_.data(one ? 0x48 : 0x08);
      l_.data(one ? 0xC8 : 0x88);
      l_.data(one ? 0x48 : 0x08);
    } else {
      l_.data(one ? 0x40 : 0x00);
      l_.data(one ? 0xC0 : 0x80);
    }
  }
}

uint16_t protocol::g0_read(int n) {
  uint16_t v = 0;
  for (int i = 0; i < n; ++i) {
    v = uint16_t(v << 1 | ((l_.status() & s7) ? 1 : 0));
    if (i + 1 < n) {
      l_.data(0x08);
      l_.data(0x88);
      l_.data(0x08);
    } else {
      l_.data(0x00);
      l_.data(0x80);
    }
  }
  return v;
}

void protocol::counter_write(uint32_t value) {
  // The multiplications do that alignment: for 13 bits, 1444 x 8 = 11552 has 1444 in its top 13
  // bits, and 15 bits need a factor of 2.
  g0_address(10);
  if (variant_ == 10) g0_write(uint16_t((value | 3) * 2), 15);
  else if (variant_ >= 6 && variant_ <= 12) g0_write(uint16_t(value * 2), 15);
  else g0_write(uint16_t(value * 8), 13);
}

uint32_t protocol::counter_read() {
  g0_address(11);
  if (variant_ >= 6 && variant_ <= 12) return g0_read(16) & 0x7FFF;
  return g0_read(14);
}

bool protocol::g0_configured() {
  counter_write(1444);
  return counter_read() == 1444;
}

bool protocol::g0_start(const start_block& b) {
  // A rapid start skips the control bytes and relies on those of an earlier full start. Counter
  // and level are loaded before the pulse on data bit 3, which comes last.
  if (!g0_configured()) return false;
  if (!b.rapid) control_bytes(b.control_word, b.prescaler, b.divider);
  counter_write(b.first);
  g0_address(8);
  g0_write(uint16_t(b.level << 8), 7);
  l_.data(8);
  l_.data(0);
  return true;
}

uint32_t protocol::g0_stop(bool rapid) {
  l_.data(0xC0);
  l_.data(0x40);
  // The position is read before init(0); a rapid stop leaves init out, so the next rapid start
  // finds the settings in place.
  const uint32_t position = counter_read();
  if (!rapid) init(0);
  return position;
}

uint8_t protocol::nibble() { return uint8_t(l_.status() >> 4); }

namespace {
// A nibble's bit i moved to bit 4 x i.
uint32_t spread(uint8_t n) { return (n & 1) | (n & 2) << 3 | (n & 4) << 6 | (n & 8) << 9; }
}  // namespace

void protocol::g0_read_block(uint32_t start, uint32_t words, std::vector<uint32_t>& out) {
  out.assign(words, 0);
  counter_write(start);
  l_.data(0x18);
  l_.data(0x98);
  l_.data(0x28);
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t w[4];
    for (int k = 0; k < 4; ++k) {
      w[k] = spread(nibble());
      if (k < 2) l_.data(0x28), l_.data(0xA8);
      else if (k == 2) l_.data(0x20), l_.data(0xA0);
      else l_.data(0x18), l_.data(0x98);
    }
    // The data comes in bit slices: each nibble brings one bit for each of the word's four hex
    // digits, highest first. Nibbles A, 0, 0, 8 give 0x1010 x 8 | 0x1000 = 0x9080.
    out[i] = (((w[0] * 2 | w[1]) * 2 | w[2]) * 2 | w[3]) & 0xFFFF;
    l_.data(0x28);
  }
}

bool protocol::g0_send_configuration(const std::vector<uint8_t>& stream) {
  send_byte(0x80);
  receive_byte();
  send_byte(0x10);
  l_.wait(40000);
  send_byte(0x20);
  l_.wait(1000);
  if (receive_byte() == 0) return false;  // the unit refuses
  {
    pl::raised_priority raised(pl::raised_priority::scope::process);
    l_.data(0xC0);
    for (uint8_t b : stream) {
      for (int i = 7; i >= 0; --i) {
        const bool one = (b >> i) & 1;
        // High bit first: data bit 6 carries the inverted value and bit 7 falls as the clock.
        l_.data(one ? 0x80 : 0xC0);
        l_.data(one ? 0x00 : 0x40);
      }
    }
  }
  return g0_configured();
}

// ---- generation 1 ----

void protocol::g1_bit(bool one) {
  // Here the roles are swapped: bit 7 carries the inverted value and bit 6 falls as the clock.
  l_.data(one ? 0x60 : 0xE0);
  l_.data(one ? 0x20 : 0xA0);
}

void protocol::g1_address(int a) {
  l_.data(0x40);
  for (int i = 3; i >= 0; --i) g1_bit((a >> i) & 1);
}

void protocol::g1_write(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) g1_bit((value >> i) & 1);
  l_.data(0x40);
}

uint32_t protocol::g1_exchange(uint32_t value) {
  g1_address(12);
  // Seventeen bits go out while seventeen come in, so the shift by 15 puts bit 16 at the top. The
  // result is what the register held before, sampled ahead of each clock.
  const uint32_t shifted = value << 15;
  uint32_t in = 0;
  for (int i = 0; i < 17; ++i) {
    in = in << 1 | ((l_.status() & s7) ? 1 : 0);
    g1_bit((shifted >> (31 - i)) & 1);
  }
  l_.data(0x40);
  return in & 0x1FFFF;
}

uint32_t protocol::g1_read11() {
  g1_address(11);
  uint32_t in = 0;
  for (int i = 0; i < 14; ++i) {
    in = in << 1 | ((l_.status() & s7) ? 1 : 0);
    g1_bit(false);
  }
  l_.data(0x40);
  return in;
}

void protocol::g1_mode_sequence(uint8_t v) {
  l_.data(0x60);
  g1_address(13);
  l_.data(0xA0);
  for (int i = 7; i >= 0; --i) g1_bit((0x5E >> i) & 1);
  for (int i = 0; i < 10; ++i) g1_bit(false);
  for (int i = 7; i >= 0; --i) g1_bit((v >> i) & 1);
  g1_bit(false);
  g1_bit(false);
  l_.data(0x20);
  l_.data(0x40);
}

bool protocol::g1_configured() {
  g1_address(10);
  g1_write(4096, 17);
  // A value comes back one exchange later, so the first call stores 6746 and the second must
  // return it.
  g1_exchange(6746);
  return g1_exchange(4096) == 6746;
}

bool protocol::g1_start(const start_block& b) {
  if (!g1_configured()) return false;
  if (b.rapid) {
    g1_address(10);
    g1_write(b.second, 17);
    g1_exchange(b.first);
  } else {
    control_bytes(b.control_word, b.prescaler, b.divider);
    g1_address(14);
    g1_write(b.timebase, 8);
    g1_address(10);
    g1_write(b.second, 17);
    g1_exchange(b.first);
    g1_address(9);
    g1_write(b.mode, 8);
    g1_mode_sequence(b.level);
  }
  g1_address(8);
  l_.data(0x30);
  return true;
}

stop_result protocol::g1_stop(bool rapid) {
  stop_result r;
  // The exchange returns the position but leaves 1 in the register, so it cannot be repeated to
  // read the position again.
  r.trigger = g1_exchange(1);
  r.phase = uint16_t(g1_read11());
  if (!rapid) init(0);
  return r;
}

void protocol::g1_read_block(uint32_t start, uint32_t words, std::vector<uint32_t>& out) {
  out.assign(words, 0);
  g1_exchange(start);
  g1_address(15);
  for (int k = 0; k < 3; ++k) {  // one word read and dropped
    nibble();
    l_.data(0x60);
    nibble();
    l_.data(0x20);
  }
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t w = 0;
    for (int k = 0; k < 3; ++k) {
      const uint8_t lo = nibble();
      l_.data(0x60);
      const uint8_t hi = nibble();
      l_.data(0x20);
      // Three bytes a word, low byte and low nibble first: 0xBB879C arrives as C, 9, 7, 8, B, B
      // and holds two 12-bit samples.
      w |= uint32_t(lo | hi << 4) << (8 * k);
    }
    out[i] = w;
  }
}

bool protocol::g1_send_configuration(const std::vector<uint8_t>& image) {
  l_.data(8);
  l_.data(0);
  l_.wait(2500);
  l_.data(0xC0);
  for (uint8_t b : image) {
    for (int i = 7; i >= 0; --i) {
      const bool one = (b >> i) & 1;
      l_.data(one ? 0x40 : 0xC0);
      l_.data(one ? 0x00 : 0x80);
    }
  }
  return g1_configured();
}

// ---- the calibration memory ----

void protocol::nvr_command(int operation, int address, uint8_t mode) {
  l_.control(0);
  l_.wait(100);
  l_.control(4);
  l_.wait(100);
  const int bits = mode == 4 ? 10 : 8;
  // Mode 4 has two more address bits, so the operation moves up by two: reading word 5 is 0x205
  // there and 0x85 otherwise.
  const int command = mode == 4 ? (operation * 4 | address) : (operation | address);
  for (int i = bits - 1; i >= 0; --i) {
    const bool one = (command >> i) & 1;
    l_.control(one ? 0 : 2);
    l_.wait(100);
    l_.control(one ? 4 : 6);
    l_.wait(100);
  }
}

void protocol::nvr_read(nvr_bytes& out, uint8_t mode) {
  for (size_t i = 0; i < nvr_size / 2; ++i) {
    l_.control(8);
    l_.control(0);
    nvr_command(128, int(i), mode);
    uint32_t w = 0;
    // The first of the 17 bits is a leading one that the casts below discard. Words are stored low
    // byte first.
    for (int k = 0; k < 17; ++k) {
      w = w << 1 | ((l_.status() & s3) ? 1 : 0);
      l_.control(0);
      l_.control(4);
    }
    l_.control(8);
    out[2 * i] = uint8_t(w);
    out[2 * i + 1] = uint8_t(w >> 8);
  }
}

void protocol::nvr_write(const nvr_bytes& in, uint8_t mode) {
  // Each word takes three commands, and the long wait comes before the next word. An interrupted
  // write leaves old and new words mixed.
  for (size_t i = 0; i < nvr_size / 2; ++i) {
    l_.control(8);
    l_.control(0);
    nvr_command(48, 0, mode);
    l_.control(8);
    l_.control(0);
    nvr_command(64, int(i), mode);
    const uint16_t w = uint16_t(in[2 * i] | in[2 * i + 1] << 8);
    for (int k = 15; k >= 0; --k) {
      const bool one = (w >> k) & 1;
      l_.control(one ? 0 : 2);
      l_.wait(100);
      l_.control(one ? 4 : 6);
      l_.wait(100);
    }
    l_.control(8);
    l_.control(0);
    nvr_command(0, 0, mode);
    l_.control(8);
    l_.wait(10000);
  }
}

// ---- delays ----

uint16_t delay_factor(uint32_t a, uint32_t b) {
  // Finds the factor at which 1000 units take 1000 microseconds, on a line through a for factor 1
  // and b for factor 100, and returns it doubled. With a = 20 and b = 2000, f = 99 x 980 / 1980 +
  // 1 = 50, so 100 is returned. If b is not above a the line has no use and 200 is taken, which
  // also avoids dividing by zero.
  uint32_t f;
  if (a >= b) f = 200;
  else if (a > 1000) f = 1;
  else f = 99 * (1000 - a) / (b - a) + 1;
  return uint16_t(f * 2);
}

// ---- the transport ----

namespace {

// The delay factor, shared by all units.
uint16_t shared_factor = 2;

class port_lines : public lines {
 public:
  explicit port_lines(pl::access& a) : a_(a) {}
  void data(uint8_t v) override { a_.port_write_byte(a_.lpt_base(), v); }
  void control(uint8_t v) override { a_.port_write_byte(a_.control_address(), v); }
  uint8_t status() override { return a_.port_read_byte(a_.status_address()); }
  void wait(uint32_t units) override { port::lpt::busy_loop(uint32_t(shared_factor) * units / 16); }
  void yield() override { std::this_thread::yield(); }

 private:
  pl::access& a_;
};

class direct_transport : public transport {
 public:
  explicit direct_transport(int port) : port_(port), access_(pl::config{107, 0, status_no_vxd}), lines_(access_),
                                        p_(lines_) {}
  int16_t open(int) override {
    if (!access_.open(port_)) {
      const int32_t s = access_.port_status(port_);
      return s == pl::status_lpt_not_found ? int16_t(status_no_device) : int16_t(status_no_vxd);
    }
    version_ = access_.driver_version();
    calibrate();
    return status_open;
  }
  void close() override { access_.close(port_); }
  std::string driver_file() const override { return "vesk.vxd"; }
  uint16_t driver_version() const override { return version_; }
  bool init(int flag) override {
    p_.init(flag);
    return true;
  }
  void identify(uint8_t& variant, uint8_t& hw) override {
    p_.identify(variant, hw);
    p_.set_variant(variant);
  }
  bool configure(uint8_t variant, uint8_t generation, const std::vector<uint8_t>& bytes) override {
    p_.set_variant(variant);
    return generation ? p_.g1_send_configuration(bytes) : p_.g0_send_configuration(bytes);
  }
  bool start(const start_block& b) override {
    p_.set_variant(b.variant);
    return b.generation ? p_.g1_start(b) : p_.g0_start(b);
  }
  bool ready(uint8_t generation) override { return generation ? p_.g1_ready() : p_.g0_ready(); }
  stop_result stop(uint8_t, uint8_t generation, bool rapid) override {
    if (generation) return p_.g1_stop(rapid);
    return stop_result{p_.g0_stop(rapid), 0};
  }
  bool read_block(uint8_t, uint8_t generation, uint32_t start, uint32_t words, std::vector<uint32_t>& out) override {
    if (generation) p_.g1_read_block(start, words, out);
    else p_.g0_read_block(start, words, out);
    return true;
  }
  bool read_nvr(nvr_bytes& out, uint8_t mode) override {
    p_.nvr_read(out, mode);
    return true;
  }
  bool write_nvr(const nvr_bytes& in, uint8_t mode) override {
    p_.nvr_write(in, mode);
    return true;
  }

 private:
  // The shortest counter difference of ten tries around one wait of 1000
  // units with factor f, in microseconds.
  uint32_t time_of(uint16_t f) {
    // Interruptions can lengthen a try but not shorten it, so the minimum is the best estimate.
    // The unsigned difference stays right when the counter wraps once.
    uint32_t best = UINT32_MAX;
    for (int i = 0; i < 10; ++i) {
      const uint32_t t0 = access_.port_read_counter();
      port::lpt::busy_loop(uint32_t(f) * 1000 / 16);
      const uint32_t t1 = access_.port_read_counter();
      best = std::min(best, t1 - t0);
    }
    // 1192 counts make 1000 microseconds; the product is 64 bits wide because it could overflow
    // 32.
    return uint32_t(uint64_t(best) * 1000 / 1192);
  }
  void calibrate() {
    pl::raised_priority raised(pl::raised_priority::scope::process);
    const uint32_t a = time_of(1), b = time_of(100);
    shared_factor = delay_factor(a, b);
  }
  int port_;
  // Members are constructed in this order, and lines_ and p_ refer to the one before, so it must
  // not change.
  pl::access access_;
  port_lines lines_;
  protocol p_;
  uint16_t version_ = 0;
};

}  // namespace

std::unique_ptr<transport> make_transport(int port) { return std::make_unique<direct_transport>(port); }

}  // namespace pellar::direct
