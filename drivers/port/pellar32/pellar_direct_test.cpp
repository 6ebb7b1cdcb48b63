// The direct port protocol's line sequences on a recording set of lines
// whose status register a test scripts.
#include "drivers/port/pellar32/pellar_direct.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

using namespace pellar;
using namespace pellar::direct;

struct recording : lines {
  struct step {
    char what;  // 'd' data, 'c' control, 'w' wait
    uint32_t value;
    bool operator==(const step&) const = default;
  };
  std::vector<step> log;
  std::deque<uint8_t> statuses;  // served in turn; then `idle`
  uint8_t idle = 0x7F;
  void data(uint8_t v) override { log.push_back({'d', v}); }
  void control(uint8_t v) override { log.push_back({'c', v}); }
  uint8_t status() override {
    if (statuses.empty()) return idle;
    const uint8_t s = statuses.front();
    statuses.pop_front();
    return s;
  }
  void wait(uint32_t units) override { log.push_back({'w', units}); }
  std::vector<uint32_t> datas() const {
    std::vector<uint32_t> out;
    for (const auto& s : log)
      if (s.what == 'd') out.push_back(s.value);
    return out;
  }
  size_t waits_of(uint32_t units) const {
    size_t n = 0;
    for (const auto& s : log) n += s.what == 'w' && s.value == units;
    return n;
  }
};

TEST(PellarDirect, SendByteLeastSignificantFirst) {
  recording l;
  protocol p(l);
  EXPECT_TRUE(p.send_byte(0x05));
  std::vector<uint32_t> want = {4};
  for (int i = 0; i < 8; ++i) {
    const bool one = (0x05 >> i) & 1;
    want.push_back(one ? 1 : 3);
    want.push_back(one ? 0 : 2);
  }
  want.push_back(1);
  want.push_back(0);
  EXPECT_EQ(l.datas(), want);
  EXPECT_EQ(l.log[1], (recording::step{'w', 500}));
}

TEST(PellarDirect, ReceiveByteMostSignificantFirst) {
  recording l;
  for (int i = 7; i >= 0; --i) l.statuses.push_back((0xA6 >> i) & 1 ? 0x08 : 0x00);
  protocol p(l);
  EXPECT_EQ(p.receive_byte(), 0xA6);
}

TEST(PellarDirect, NoAnswerThreeTimesGivesNoUnit) {
  recording l;  // S3 always set: every byte received is 255
  protocol p(l);
  uint8_t variant = 0, hw = 0;
  EXPECT_EQ(p.identify(variant, hw), status_no_unit);
  EXPECT_EQ(variant, 255);
  EXPECT_EQ(l.waits_of(1000), 1u);
  EXPECT_EQ(l.waits_of(5000), 3u);
  EXPECT_EQ(l.log[0], (recording::step{'d', 0}));
  EXPECT_EQ(l.log[1], (recording::step{'w', 1000}));
}

TEST(PellarDirect, IdentifyReadsVariantAndHardwareVersion) {
  recording l;
  auto byte = [&](uint8_t b) {
    for (int i = 7; i >= 0; --i) l.statuses.push_back((b >> i) & 1 ? 0x08 : 0x00);
  };
  l.statuses.push_back(0x08);  // the send's poll
  byte(6);
  l.statuses.push_back(0x08);
  byte(60);
  protocol p(l);
  uint8_t variant = 0, hw = 0;
  EXPECT_EQ(p.identify(variant, hw), 0);
  EXPECT_EQ(variant, 6);
  EXPECT_EQ(hw, 60);
}

TEST(PellarDirect, CounterWriteOfVariant10) {
  recording l;
  protocol p(l);
  p.set_variant(10);
  p.counter_write(5);  // (5 OR 3) x 2 = 14 in 15 bits
  std::vector<uint32_t> want;
  for (int i = 3; i >= 0; --i) {
    const bool one = (10 >> i) & 1;
    want.push_back(one ? 0x48 : 0x08);
    want.push_back(one ? 0xC8 : 0x88);
  }
  for (int i = 0; i < 15; ++i) {
    const bool one = (14 >> (15 - i)) & 1;
    if (i < 14) {
      want.insert(want.end(), {one ? 0x48u : 0x08u, one ? 0xC8u : 0x88u, one ? 0x48u : 0x08u});
    } else {
      want.insert(want.end(), {one ? 0x40u : 0x00u, one ? 0xC0u : 0x80u});
    }
  }
  EXPECT_EQ(l.datas(), want);
  // 14 >> 1 = 7: the last three bits written are ones.
  EXPECT_EQ(l.datas()[l.datas().size() - 2], 0x40u);
}

TEST(PellarDirect, CalibrationMemoryWordsFromS3) {
  recording l;
  for (int w = 0; w < 64; ++w) {
    const uint16_t word = uint16_t(0x1234 + w);
    l.statuses.push_back(0);  // the first of 17 clocks is dropped
    for (int i = 15; i >= 0; --i) l.statuses.push_back((word >> i) & 1 ? 0x08 : 0x00);
  }
  protocol p(l);
  nvr_bytes out{};
  p.nvr_read(out, 1);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(out[126], 0x34 + 63);
  // Read command of word 1 in 8 bits (128 OR 1), most significant first:
  // after control 8, 0 and the framing 0, 4.
  std::vector<uint32_t> controls;
  for (const auto& s : l.log)
    if (s.what == 'c') controls.push_back(s.value);
  ASSERT_GT(controls.size(), 4u + 16u);
  EXPECT_EQ(controls[0], 8u);
  EXPECT_EQ(controls[1], 0u);
  EXPECT_EQ(controls[2], 0u);
  EXPECT_EQ(controls[3], 4u);
  EXPECT_EQ(controls[4], 0u);  // bit 7 of 128 is a one: control 0 then 4
  EXPECT_EQ(controls[5], 4u);
  EXPECT_EQ(controls[6], 2u);  // then zeros: control 2 then 6
  EXPECT_EQ(controls[7], 6u);
}

TEST(PellarDirect, DelayFactor) {
  EXPECT_EQ(delay_factor(500, 500), 400);
  EXPECT_EQ(delay_factor(1500, 3000), 2);
  EXPECT_EQ(delay_factor(10, 1000), 200);
}

}  // namespace
