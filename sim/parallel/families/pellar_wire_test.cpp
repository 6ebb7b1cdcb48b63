// The Pellar unit on the direct parallel-port protocol: a PC side that
// clocks the data and control lines and samples S3, S4 and S7 as the Pellar
// driver's direct transport does, against the unit's register model.
#include <gtest/gtest.h>

#include <vector>

#include "sim/parallel/families/pellar.h"
#include "sim/parallel/sim_parallel.h"

namespace sim::parallel {
namespace {

// Plays the PC against a simulated unit by writing the port's data and control registers and
// sampling status bits, so each test exercises the unit's own wire decoding. Small helpers send
// single bits or bytes, and larger ones chain them into register transfers, configuration streams,
// block reads and calibration memory commands. The unit decodes edges, so the order of writes is
// the protocol, and a helper relies on the line state the one before it left. Tests plug a
// variant, configure it where needed, start a block, stop it and read back, then compare with the
// unit's recorded state.
constexpr uint16_t base = 0x378;

// Helpers ending in 0 clock register bits on a rise of D7 with the bit on D6. Those ending in 1
// clock on a fall of D6 with the inverted bit on D7. A test must therefore use the set that
// matches the variant it plugs.
class PellarWire : public ::testing::Test {
 protected:
  // Builds a new board and unit each time, so a test that plugs twice starts again with no
  // registers or configuration left from the first unit.
  void plug(uint8_t variant) {
    board_ = std::make_shared<board>();
    unit_ = std::make_shared<pellar_unit>(variant);
    port_ = board_->port(1);
    port_->plug(unit_);
  }
  void data(uint8_t v) { port_->write(base, v); }
  void control(uint8_t v) { port_->write(base + 2, v); }
  uint8_t status() { return port_->read(base + 1); }
  int s3() { return (status() >> 3) & 1; }
  int s4() { return (status() >> 4) & 1; }
  int s7() { return (status() >> 7) & 1; }

  // ---- the controller's bytes ----
  bool send(uint8_t b) {
    // Writing 4 puts the unit in its taking mode, which it shows by raising S3; the poll gives up
    // after about a hundred looks.
    data(4);
    for (int polls = 0; !s3(); ++polls)
      if (polls > 100) return false;
    // Bits go lowest first, inverted on D1, and are taken when D0 falls: 1 then 0 sends a one, 3
    // then 2 sends a zero.
    for (int i = 0; i < 8; ++i) {
      if ((b >> i) & 1) {
        data(1);
        data(0);
      } else {
        data(3);
        data(2);
      }
    }
    // The ninth fall of D0 carries no data; it makes the unit execute the byte it has collected.
    data(1);
    data(0);
    return true;
  }
  // Writing 6 loads the pending reply, whose top bit is on S3 at once, so each bit is sampled
  // before the clock that moves to the next. The ninth clock returns the unit to idle.
  uint8_t receive() {
    data(6);
    data(3);
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i) {
      b = uint8_t(b << 1 | s3());
      data(3);
      data(2);
    }
    data(3);
    data(2);
    return b;
  }

  // ---- generation 0 ----
  void address0(int a) {
    // The address goes highest bit first with D3 held high, which keeps the transfer open for the
    // value bits that follow.
    for (int i = 3; i >= 0; --i) {
      const bool one = (a >> i) & 1;
      data(one ? 0x48 : 0x08);
      data(one ? 0xC8 : 0x88);
    }
  }
  // Sends the top n bits of value, so callers align it to bit 15. Register 8 with 0x9A00 and n = 7
  // sends 0x4D, which the unit doubles back to 0x9A; an odd level would lose its low bit.
  void write0(int a, uint16_t value, int n) {
    address0(a);
    for (int i = 0; i < n; ++i) {
      const bool one = (value >> (15 - i)) & 1;
      if (i < n - 1) {
        for (uint8_t d : one ? std::vector<uint8_t>{0x48, 0xC8, 0x48} : std::vector<uint8_t>{0x08, 0x88, 0x08}) data(d);
      } else {
        // D3 is low on the last bit's rise, which closes the transfer and makes the unit execute
        // it.
        data(one ? 0x40 : 0x00);
        data(one ? 0xC0 : 0x80);
      }
    }
  }
  // The first bit is on S7 as soon as the address is complete, so sampling comes before each
  // clock. n has to equal the width the unit presents for its variant, 16 or 14 bits.
  uint16_t read0(int a, int n) {
    address0(a);
    uint16_t v = 0;
    for (int i = 0; i < n; ++i) {
      v = uint16_t(v << 1 | s7());
      if (i < n - 1) {
        data(0x08);
        data(0x88);
        data(0x08);
      } else {
        data(0x00);
        data(0x80);
      }
    }
    return v;
  }
  bool wide(uint8_t variant) { return variant >= 6 && variant <= 12; }
  // The factor moves the counter's top bit to bit 15: 15 bits need a shift of one, 13 bits a shift
  // of three. Larger values lose their high bits.
  void counter_write(uint8_t variant, uint16_t value) {
    if (variant == 10) write0(10, uint16_t((value | 3) * 2), 15);
    else if (wide(variant)) write0(10, uint16_t(value * 2), 15);
    else write0(10, uint16_t(value * 8), 13);
  }
  uint16_t counter_read(uint8_t variant) {
    return wide(variant) ? uint16_t(read0(11, 16) & 0x7FFF) : read0(11, 14);
  }
  // Moves S4-S7 to bits 0, 4, 8 and 12, because one look at the status lines shows one bit from
  // each nibble of the word.
  static uint16_t spread(uint8_t s) {
    return uint16_t(((s >> 4) & 1) | ((s >> 5) & 1) << 4 | ((s >> 6) & 1) << 8 | ((s >> 7) & 1) << 12);
  }
  // Writing the counter first makes the next word fetch start at that position; later fetches run
  // on from there. A D7 rise with D4 set fetches a word, and one with D5 alone moves to the next
  // lower bit of each nibble. For 0x8001 the first look spreads to 0x1000, shifted by three to
  // 0x8000, and the fourth adds 0x0001.
  std::vector<uint16_t> block0(uint8_t variant, uint16_t from, int words) {
    counter_write(variant, from);
    data(0x18);
    data(0x98);
    data(0x28);
    std::vector<uint16_t> out;
    for (int k = 0; k < words; ++k) {
      const uint16_t w1 = spread(status());
      data(0x28);
      data(0xA8);
      const uint16_t w2 = spread(status());
      data(0x28);
      data(0xA8);
      const uint16_t w3 = spread(status());
      data(0x20);
      data(0xA0);
      const uint16_t w4 = spread(status());
      data(0x18);
      data(0x98);
      data(0x28);
      out.push_back(uint16_t(((w1 * 2 | w2) * 2 | w3) * 2 | w4));
    }
    return out;
  }
  bool configure0(size_t n) {
    send(0x80);
    receive();
    send(0x10);
    send(0x20);
    // A zero reply means the unit has not armed its stream, so sending the bits would only be
    // decoded as register traffic.
    if (!receive()) return false;
    // With the stream armed, 0xC0 opens it. From then on each fall of D7 is a stream bit, a one
    // when D6 is low, until the full byte count has arrived, so n must match exactly.
    data(0xC0);
    for (size_t i = 0; i < n; ++i)
      for (int b = 7; b >= 0; --b) {
        const bool one = (uint8_t(i * 3) >> b) & 1;
        data(one ? 0x80 : 0xC0);
        data(one ? 0x00 : 0x40);
      }
    // A configured unit copies the written counter to the register that is read back, so 1444
    // returning shows that the stream took effect.
    counter_write(unit_->variant(), 1444);
    return counter_read(unit_->variant()) == 1444;
  }

  // ---- generation 1 ----
  void clock1(bool one) {
    data(one ? 0x60 : 0xE0);
    data(one ? 0x20 : 0xA0);
  }
  void address1(int a) {
    data(0x40);
    for (int i = 3; i >= 0; --i) clock1((a >> i) & 1);
  }
  void bits1(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) clock1((v >> i) & 1);
  }
  // The closing 0x40 executes the write and also opens an empty transfer, which the next address
  // can use without harm.
  void write1(int a, uint32_t v, int n) {
    address1(a);
    bits1(v, n);
    data(0x40);
  }
  // Returns the old contents of register 12 while clocking in the new ones, highest bit first. If
  // a block is running, completing the address stops it, and the bits returned are the stop
  // position.
  uint32_t exchange(uint32_t v) {
    address1(12);
    const uint32_t x = v << 15;
    uint32_t r = 0;
    for (int i = 0; i < 17; ++i) {
      r = r << 1 | uint32_t(s7());
      clock1((x >> (31 - i)) & 1);
    }
    data(0x40);
    return r;
  }
  // The zeros clocked in are discarded by the unit. The phase is set when an exchange stops the
  // block, so that exchange has to come first.
  uint32_t read11() {
    address1(11);
    uint32_t r = 0;
    for (int i = 0; i < 14; ++i) {
      r = r << 1 | uint32_t(s7());
      clock1(false);
    }
    data(0x40);
    return r;
  }
  // Register 12 receives the first counter state and register 10 the second. The mode sequence
  // must total 28 bits, 8 + 1 + 9 + 8 + 2, with the level after the first 18. Address 8 followed
  // by 0x30 instead of value bits starts the block, so everything else must be written before it.
  void start1(uint8_t t, uint32_t a, uint32_t b, uint8_t m, uint8_t v) {
    write1(14, t, 8);
    write1(10, b, 17);
    exchange(a);
    write1(9, m, 8);
    data(0x60);
    address1(13);
    data(0xA0);
    bits1(0x5E, 8);
    bits1(0, 1);
    bits1(0, 9);
    bits1(v, 8);
    bits1(0, 2);
    data(0x20);
    data(0x40);
    address1(8);
    data(0x30);
  }
  // Each change between 0x20 and 0x60 advances one nibble, low nibble first, and six make a 24-bit
  // word. The extra pass covers the leading word, which holds no sample.
  std::vector<uint32_t> block1(uint32_t from, int words) {
    exchange(from);
    address1(15);
    std::vector<uint32_t> out;
    for (int k = 0; k <= words; ++k) {
      uint32_t w = 0;
      for (int byte = 0; byte < 3; ++byte) {
        const uint32_t lo = uint32_t(status() >> 4);
        data(0x60);
        const uint32_t hi = uint32_t(status() >> 4);
        data(0x20);
        w |= (lo | hi << 4) << (8 * byte);
      }
      if (k > 0) out.push_back(w);  // the first word is dropped
    }
    data(0x40);
    return out;
  }
  // The fall from 8 to 0 opens the stream with no arming command. Bits are taken as D6 falls, a
  // one when D7 is low; the second exchange returns 6746 only if the unit is configured.
  bool configure1(size_t n) {
    data(8);
    data(0);
    data(0xC0);
    for (size_t i = 0; i < n; ++i)
      for (int b = 7; b >= 0; --b) {
        const bool one = (uint8_t(i * 5) >> b) & 1;
        data(one ? 0x40 : 0xC0);
        data(one ? 0x00 : 0x80);
      }
    write1(10, 4096, 17);
    exchange(6746);
    return exchange(4096) == 6746;
  }

  // ---- the calibration memory ----
  void nvr_command(uint32_t cmd, int n) {
    control(0);
    control(4);
    for (int i = n - 1; i >= 0; --i) nvr_bit((cmd >> i) & 1);
  }
  void nvr_bit(bool one) {
    control(one ? 0 : 2);
    control(one ? 4 : 6);
  }
  // The first of the 17 samples is the dummy zero before the word, and the cast to 16 bits drops
  // it.
  uint16_t nvr_read(uint32_t i, int mode) {
    control(8);
    control(0);
    nvr_command(mode == 4 ? (128u * 4 | i) : (128u | i), mode == 4 ? 10 : 8);
    uint32_t w = 0;
    for (int k = 0; k < 17; ++k) {
      w = w << 1 | uint32_t(s3());
      control(0);
      control(4);
    }
    control(8);
    return uint16_t(w);
  }
  // The word is stored only when the select line is released after exactly 16 data bits, and only
  // if writing was enabled. The last command, 0, disables writing again, so each write needs its
  // own enable.
  void nvr_write(uint32_t i, uint16_t word, int mode, bool enable) {
    const int n = mode == 4 ? 10 : 8;
    const uint32_t scale = mode == 4 ? 4 : 1;
    if (enable) {
      control(8);
      control(0);
      nvr_command(48 * scale, n);
    }
    control(8);
    control(0);
    nvr_command(64 * scale | i, n);
    for (int b = 15; b >= 0; --b) nvr_bit((word >> b) & 1);
    control(8);
    control(0);
    nvr_command(0, n);
    control(8);
  }

  std::shared_ptr<board> board_;
  std::shared_ptr<pellar_unit> unit_;
  std::shared_ptr<lpt_port> port_;
};

TEST_F(PellarWire, IdentifyAndInit) {
  plug(6);
  data(0);
  ASSERT_TRUE(send(64));
  EXPECT_EQ(receive(), 6);
  ASSERT_TRUE(send(128));
  EXPECT_EQ(receive(), 62);
  ASSERT_TRUE(send(6));
  ASSERT_TRUE(send(2));
  EXPECT_EQ(unit_->inits(), (std::vector<uint16_t>{1, 0}));
  // A unit that does not answer drives every line high: 255.
  unit_->set_answering(false);
  ASSERT_TRUE(send(64));
  EXPECT_EQ(receive(), 255);
  EXPECT_TRUE(unit_->complaints().empty());
}

TEST_F(PellarWire, GenerationZeroConfigurationBlockAndCounters) {
  plug(6);
  EXPECT_FALSE(unit_->configured());
  ASSERT_TRUE(configure0(1854));
  EXPECT_EQ(unit_->configurations(), 1u);
  EXPECT_EQ(unit_->last_configuration()[10], 30);
  // Control bytes, then the start: counter 13849, level 0x9A.
  for (uint8_t b : {0, 0x44, 4, 0x19, 8, 0x18}) ASSERT_TRUE(send(b));
  ASSERT_TRUE(send(6));
  ASSERT_TRUE(send(5));
  // 125 is odd and would be a prescaler code itself; it counts as the divider because it directly
  // follows the 5.
  ASSERT_TRUE(send(125));
  counter_write(6, 13849);
  write0(8, uint16_t(0x9A << 8), 7);
  data(8);
  data(0);
  ASSERT_EQ(unit_->starts().size(), 1u);
  const auto s = unit_->starts()[0];
  EXPECT_EQ(s.first, 13849u);
  EXPECT_EQ(s.level, 0x9A);
  EXPECT_EQ(s.control_word, 0x44001819u);
  EXPECT_EQ(s.prescaler, 5);
  EXPECT_EQ(s.divider, 125);
  EXPECT_EQ(s7(), 0);  // ready at the second look
  EXPECT_EQ(s7(), 1);
  // One single-bit transfer, a one with D3 low, stops the block and puts the trigger position in
  // the register read next.
  data(0xC0);
  data(0x40);
  const uint16_t p = counter_read(6);
  EXPECT_EQ(p, 16384);
  const auto words = block0(6, uint16_t(p - 1024), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(words[size_t(i)], unit_->word_at(uint32_t(p - 1024 + i))) << i;
  EXPECT_TRUE(unit_->complaints().empty());
}

TEST_F(PellarWire, GenerationZeroRefusesAStreamWhenItTakesNone) {
  plug(3);
  unit_->refuse_configurations(true);
  EXPECT_FALSE(configure0(1854));
  plug(10);
  ASSERT_TRUE(configure0(1854));
  counter_write(10, 5);  // written as (5 OR 3) x 2 = 14 in 15 bits: the unit keeps 4
  EXPECT_EQ(counter_read(10), 4);
}

TEST_F(PellarWire, GenerationOneConfigurationBlockAndPhase) {
  plug(13);
  ASSERT_TRUE(configure1(11968));
  EXPECT_EQ(unit_->configurations(), 1u);
  const uint32_t f = 65535, c = 500, h = 25, g = 40;
  start1(2, lfsr17_state(f - g), lfsr17_state(f - h - c), 8, 0x77);
  ASSERT_EQ(unit_->starts().size(), 1u);
  const auto s = unit_->starts()[0];
  EXPECT_EQ(s.first, lfsr17_state(f - g));
  EXPECT_EQ(s.second, lfsr17_state(f - h - c));
  EXPECT_EQ(s.mode, 8);
  EXPECT_EQ(s.level, 0x77);
  EXPECT_EQ(s.timebase, 2);
  EXPECT_EQ(s4(), 0);
  EXPECT_EQ(s4(), 1);
  const uint32_t state = exchange(1);
  const uint32_t phase = read11();
  EXPECT_EQ(lfsr17_index(state), int32_t(g + h + c));
  EXPECT_EQ(lfsr14_index(phase), 400);
  EXPECT_FALSE(unit_->started());
  // The stop index is 40 + 25 + 500 = 565, so reading begins at 565 - 25 - 5 - 500 = 35.
  const uint32_t from = uint32_t(lfsr17_index(state)) - h - 5 - c;  // T(2) = 5
  const auto words = block1(lfsr17_state(from), 12);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(words[size_t(i)], unit_->word_at(from + uint32_t(i))) << i;
    EXPECT_EQ(4094 - int32_t(words[size_t(i)] & 0xFFF) - 2048, pellar_unit::signal(0, i, 16)) << i;
  }
  EXPECT_TRUE(unit_->complaints().empty());
}

TEST_F(PellarWire, GenerationOneUnconfiguredFailsItsCheck) {
  plug(13);
  write1(10, 4096, 17);
  exchange(6746);
  EXPECT_EQ(exchange(4096), 0u);
}

TEST_F(PellarWire, CalibrationMemoryWords) {
  // The two variants cover both command lengths: 8 bits for variant 3 and 10 bits for variant 13,
  // selected by mode 4.
  for (uint8_t variant : {3, 13}) {
    plug(variant);
    const int mode = variant == 13 ? 4 : 1;
    const auto n = unit_->nvr();
    for (uint32_t i = 0; i < 64; ++i)
      ASSERT_EQ(nvr_read(i, mode), uint16_t(n[2 * i] | n[2 * i + 1] << 8)) << int(variant) << " " << i;
    nvr_write(5, 0xBEEF, mode, false);  // not enabled: nothing written
    EXPECT_EQ(unit_->nvr()[10], n[10]);
    nvr_write(5, 0xBEEF, mode, true);
    EXPECT_EQ(unit_->nvr()[10], 0xEF);
    EXPECT_EQ(unit_->nvr()[11], 0xBE);
    EXPECT_EQ(nvr_read(5, mode), 0xBEEF);
    EXPECT_EQ(unit_->nvr_writes(), 1u);
    EXPECT_TRUE(unit_->complaints().empty());
  }
}

}  // namespace
}  // namespace sim::parallel
