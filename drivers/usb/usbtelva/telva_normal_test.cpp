// The older USB Telva unit's pieces that need no unit: its 64-byte EEPROM
// image, the choice of timer reload and oversampling, and the stream's
// bytes made into averaged, triggered frames. And an older unit that is
// not there: its object fails to open instead of waiting.
#include "drivers/usb/usbtelva/telva_normal.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/testing/fast_clock.h"
#include "sim/usb/telva_older_unit.h"
#include "sim/usb/test_bus.h"

namespace {

using namespace telva;

TEST(TelvaNormalEeprom, ChecksumDefaultAndVariant) {
  NormalEeprom e{};
  EXPECT_EQ(NormalEepromChecksum(e), 188);
  e[0] = 0xB4;   // -76 as a signed byte
  e[61] = 0x01;  // the last byte summed
  e[62] = 0x7F;  // the checksum's own bytes are not
  EXPECT_EQ(NormalEepromChecksum(e), 188 - 76 + 1);
  SealNormalEeprom(e);
  EXPECT_TRUE(NormalEepromValid(e));
  EXPECT_EQ(e[62], uint8_t(188 - 76 + 1));
  e[20] ^= 1;
  EXPECT_FALSE(NormalEepromValid(e));

  const NormalEeprom d = DefaultNormalEeprom();
  EXPECT_EQ(d[0], 0xB4);
  EXPECT_EQ(d[3] | d[4] << 8, 0x1002);
  EXPECT_EQ(d[9] | d[10] << 8, 1);
  EXPECT_EQ(d[11], 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[19])), "DEFLT/000");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[29])), "01Jan01");
  for (size_t i = 37; i < 64; ++i) EXPECT_EQ(d[i], 0) << i;

  // Code 0 TelvaA, 1 TelvaB; the default's 2, and any other, as code 0.
  for (auto [code, variant] : {std::pair<uint8_t, uint8_t>{0, 1}, {1, 2}, {2, 1}, {0xFF, 1}}) {
    NormalEeprom v = d;
    v[11] = code;
    EXPECT_EQ(NormalVariant(v), variant) << int(code);
  }
}

TEST(TelvaNormalEeprom, MultiplexerCodesOfTheChannels) {
  const uint8_t codes[11] = {0xA0, 0x90, 0x80, 0x70, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x00};
  for (int c = 1; c <= 11; ++c) EXPECT_EQ(MultiplexerCode(c), codes[c - 1]) << c;
}

TEST(TelvaNormalTiming, NearestAchievedTimeWithTheLatestReload) {
  struct row {
    uint32_t us, n, slots;
    uint16_t reload;
    uint32_t m, achieved;
  };
  const row rows[] = {
      // The fastest frame rate is 20000 / slots frames a second, reached at
      // reload 65336 (200 ticks a slot); an exact time found there wins
      // over the same time at any earlier reload.
      {1000000, 1000, 1, 65336, 20, 1000000},
      {1000, 1, 1, 65336, 20, 1000},
      // As fast as it goes: one reading a slot, 50 us a slot and frame.
      {0, 100, 1, 65336, 1, 5000},
      {0, 100, 2, 65336, 1, 10000},
      {0, 100, 3, 65335, 1, 15075},  // 20000 / 3 frames a second at most: 201 ticks a slot
      // 16384 us is exact wherever M x (65536 - reload) is 65536: the
      // latest such reload within the rate wins.
      {16384, 1, 1, 65280, 256, 16384},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.us << " us, " << r.n << " frames of " << r.slots);
    const NormalTiming t = ChooseNormalTiming(r.us, r.n, r.slots);
    EXPECT_EQ(t.achieved_us, r.achieved);
    EXPECT_EQ(t.reload, r.reload);
    EXPECT_EQ(t.oversampling, r.m);
    EXPECT_DOUBLE_EQ(NormalFrameUs(t, r.slots) * r.n, double(r.achieved));
  }
  // No frames or no slots choose nothing (and divide by nothing).
  EXPECT_EQ(ChooseNormalTiming(1000, 0, 1).achieved_us, 0u);
  EXPECT_EQ(ChooseNormalTiming(1000, 1, 0).achieved_us, 0u);
  // The longest time there is stays within 32 bits.
  EXPECT_GT(ChooseNormalTiming(4294967295u, 1, 11).achieved_us, 4000000000u);
}

// The bytes the unit sends for one reading of a slot.
void put(std::vector<uint8_t>& b, uint32_t slot, uint16_t v) {
  b.push_back(uint8_t(2 * slot + 1));
  b.push_back(uint8_t(((v & 0x7F) << 1) | 1));
  b.push_back(uint8_t((v >> 7) << 1));
}

// Frames of `slots` slots, `m` readings each, slot s of frame k reading
// value(k, s) (the m readings around it so that they average to it).
template <class Value>
std::vector<uint8_t> frames(uint32_t first, uint32_t count, uint32_t slots, uint32_t m, Value value) {
  std::vector<uint8_t> b;
  for (uint32_t k = first; k < first + count; ++k)
    for (uint32_t i = 0; i < m; ++i)
      for (uint32_t s = 0; s < slots; ++s) {
        const uint16_t v = value(k, s);
        put(b, s, uint16_t(m == 2 ? (i ? v + 1 : v - 1) : v));
      }
  return b;
}

std::vector<uint16_t> newest(usblib::SampleRingBuffer& ring, uint32_t n) {
  std::vector<uint16_t> v(n);
  ring.CopyNewest(v.data(), n);
  v.resize(n);
  return v;
}

TEST(TelvaNormalFrames, AveragesOfTheListedChannelsAfterTheTrigger) {
  usblib::SampleRingBuffer ring(100);
  NormalFrames f;
  const NormalRun run{.slots = 2, .listed = 2, .oversampling = 2, .variant_a = false, .pre = 5, .post = 3};
  f.Start(run, &ring);
  const auto bytes = frames(0, 10, 2, 2, [](uint32_t k, uint32_t s) { return uint16_t(s ? 4000 + k : 10 + 3 * k); });
  // Five frames before the trigger, three after it: the third ends the
  // collection, and the frames after it are not taken.
  EXPECT_EQ(f.Process(bytes.data(), bytes.size()), NormalFrames::Outcome::done);
  EXPECT_EQ(f.Frames(), 8u);
  EXPECT_EQ(ring.Count(), 16u);
  EXPECT_EQ(newest(ring, 6), (std::vector<uint16_t>{25, 4005, 28, 4006, 31, 4007}));
  EXPECT_EQ(f.Process(bytes.data(), bytes.size()), NormalFrames::Outcome::done);
  EXPECT_EQ(ring.Count(), 16u);
}

TEST(TelvaNormalFrames, TelvaAAveragesLoseTheirLowTwoBits) {
  usblib::SampleRingBuffer ring(100);
  NormalFrames f;
  const NormalRun run{.slots = 1, .listed = 1, .method = 1, .pre = 0, .post = 4};
  f.Start(run, &ring);
  const auto bytes = frames(0, 4, 1, 1, [](uint32_t k, uint32_t) { return uint16_t(4095 - k); });
  EXPECT_EQ(f.Process(bytes.data(), bytes.size()), NormalFrames::Outcome::collected);
  EXPECT_EQ(newest(ring, 4), (std::vector<uint16_t>{4092, 4092, 4092, 4092}));
}

TEST(TelvaNormalFrames, AFrameMissingAListedChannelIsDroppedWhole) {
  usblib::SampleRingBuffer ring(96);
  NormalFrames f;
  const NormalRun run{.slots = 3, .listed = 3, .variant_a = false, .method = 2, .pre = 0, .post = 1000};
  f.Start(run, &ring);
  auto value = [](uint32_t k, uint32_t s) { return uint16_t(100 * s + k); };
  // The stream begins inside a frame: only its last slot comes.
  std::vector<uint8_t> bytes;
  put(bytes, 2, 777);
  const auto rest = frames(1, 4, 3, 1, value);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  // Bytes before any header, and a slot past the list, are no readings.
  bytes.insert(bytes.begin(), {0x00, 0x10});
  put(bytes, 9, 1234);
  f.Process(bytes.data(), bytes.size());
  EXPECT_EQ(f.DroppedFrames(), 1u);
  EXPECT_EQ(f.Frames(), 4u);
  std::vector<uint16_t> got(12);
  uint32_t n = 12;
  ring.PopOldest(got.data(), n);
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 101, 201, 2, 102, 202, 3, 103, 203, 4, 104, 204}));
  // After a lost transfer the next bytes do not join the partial frame.
  usblib::SampleRingBuffer ring2(96);
  f.Start(run, &ring2);
  std::vector<uint8_t> half;
  put(half, 0, 50);
  f.Process(half.data(), half.size());
  f.Resynchronise();
  std::vector<uint8_t> tail;
  put(tail, 1, 60);
  put(tail, 2, 70);
  f.Process(tail.data(), tail.size());
  EXPECT_EQ(ring2.Count(), 0u);
  EXPECT_EQ(f.DroppedFrames(), 1u);
}

struct TriggerCase {
  const char* name;
  bool falling;
  std::vector<uint16_t> signal;  // the trigger channel, frame by frame
  int fires_at;                  // frame index, -1 never
  friend void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }
};

class TelvaNormalTrigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TelvaNormalTrigger, FiresWhenTheComparisonWithTheThresholdChanges) {
  const TriggerCase& c = GetParam();
  usblib::SampleRingBuffer ring(200);
  NormalFrames f;
  // The channel listed, the trigger channel a slot of its own.
  const NormalRun run{.slots = 2, .listed = 1, .trigger_slot = 1, .variant_a = false, .trigger_on = true,
                      .falling = c.falling, .threshold = 2000, .pre = 2, .post = 3};
  f.Start(run, &ring);
  const auto bytes = frames(0, uint32_t(c.signal.size()), 2, 1, [&](uint32_t k, uint32_t s) {
    return s ? c.signal[k] : uint16_t(k);
  });
  const auto o = f.Process(bytes.data(), bytes.size());
  if (c.fires_at < 0) {
    EXPECT_FALSE(f.Fired());
    EXPECT_EQ(o, NormalFrames::Outcome::running);
  } else {
    EXPECT_EQ(o, NormalFrames::Outcome::done);
    // The firing frame and two after it, the listed channel only.
    const uint16_t k = uint16_t(c.fires_at);
    EXPECT_EQ(newest(ring, 3), (std::vector<uint16_t>{k, uint16_t(k + 1), uint16_t(k + 2)}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, TelvaNormalTrigger,
    ::testing::Values(
        TriggerCase{"Rising", false, {100, 100, 100, 100, 2500, 2500, 2500, 2500}, 4},
        // Above from the start: only a fall and a rise again fire it.
        TriggerCase{"RisingNotFromAbove", false, {2500, 2500, 2500, 2500, 1000, 2001, 2001, 2001, 2001}, 5},
        // The threshold itself is not above it.
        TriggerCase{"RisingNeedsMoreThanTheThreshold", false, {100, 100, 100, 2000, 2000, 2000, 2000}, -1},
        TriggerCase{"Falling", true, {3000, 3000, 3000, 3000, 3000, 1000, 1000, 1000}, 5},
        // During the pre-trigger frames an edge does not count.
        TriggerCase{"NotDuringThePreFrames", false, {100, 2500, 2500, 2500, 2500, 2500}, -1}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TelvaNormalFrames, StreamingKeepsThePreFramesBeforeTheTrigger) {
  usblib::SampleRingBuffer ring(200);
  NormalFrames f;
  const NormalRun run{.slots = 2, .listed = 2, .trigger_slot = 1, .variant_a = false, .method = 2, .trigger_on = true,
                      .threshold = 2000, .pre = 3, .post = 10};
  f.Start(run, &ring);
  const auto bytes = frames(0, 22, 2, 1, [](uint32_t k, uint32_t s) {
    return s ? uint16_t(k < 12 ? 100 : 3000) : uint16_t(k);
  });
  EXPECT_EQ(f.Process(bytes.data(), bytes.size()), NormalFrames::Outcome::collected);
  std::vector<uint16_t> got(40);
  uint32_t n = 40;
  ring.PopOldest(got.data(), n);
  ASSERT_EQ(n, 26u);  // frames 9 to 11 before the trigger at 12, then 12 to 21
  for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(got[2 * i], 9 + i) << i;
}

TEST(TelvaNormalFrames, TheAutoTriggerFiresOnce) {
  usblib::SampleRingBuffer ring(200);
  NormalFrames f;
  const NormalRun run{.slots = 1, .listed = 1, .trigger_slot = 0, .trigger_on = true, .threshold = 4000, .pre = 5,
                      .post = 2};
  f.Start(run, &ring);
  const auto bytes = frames(0, 8, 1, 1, [](uint32_t, uint32_t) { return uint16_t(100); });
  EXPECT_EQ(f.Process(bytes.data(), bytes.size()), NormalFrames::Outcome::running);
  f.ForceTrigger();
  const auto more = frames(8, 2, 1, 1, [](uint32_t, uint32_t) { return uint16_t(100); });
  EXPECT_EQ(f.Process(more.data(), more.size()), NormalFrames::Outcome::done);
  EXPECT_TRUE(f.Fired());
}

class TelvaNormalAbsent : public sim::usb::test_bus {
 protected:
  void SetUp() override {
    test_bus::SetUp();
    platform::clock::set_source(&fast_);
  }
  platform::testing::fast_clock fast_{10};
};

TEST_F(TelvaNormalAbsent, WithoutAUnitTheObjectFailsToOpenAtOnce) {
  EXPECT_FALSE(ProbeNormalUnit());
  TelvaNormal unit;
  EXPECT_FALSE(unit.Opened());
  EXPECT_EQ(unit.SetWorkerState(TelvaNormal::collecting), usblib::VESK_NOT_RESPONDING);
  int16_t v = 0;
  EXPECT_EQ(unit.GetSingle(1, &v), usblib::VESK_NOT_RESPONDING);
  EXPECT_EQ(unit.GetSingle(12, &v), usblib::VESK_INVALID_CHANNEL);
  EXPECT_EQ(unit.GetSingle(1, nullptr), usblib::VESK_INVALID_PARAMETER);
}

TEST_F(TelvaNormalAbsent, AWrongChecksumOpensWithTheDefaultImage) {
  sim::usb::telva_older_unit::options o;
  o.variant_code = 1;
  o.bad_checksum = true;
  auto m = std::make_shared<sim::usb::telva_older_unit>(o);
  auto u = sim::usb::telva_older_unit::attach(*bus_, m);
  TelvaNormal unit;
  ASSERT_TRUE(unit.Opened());
  EXPECT_EQ(unit.Handle(), 1);
  EXPECT_EQ(unit.Eeprom(), DefaultNormalEeprom());
  EXPECT_EQ(unit.Variant(), 1);  // the default's code 2 counts as TelvaA
  std::string line;
  ASSERT_TRUE(unit.InfoLine(4, line));
  EXPECT_EQ(line, "DEFLT/000");
  ASSERT_TRUE(unit.InfoLine(5, line));
  EXPECT_EQ(line, "01Jan01");
  ASSERT_TRUE(unit.InfoLine(3, line));
  EXPECT_EQ(line, "USB TelvaA");
  EXPECT_FALSE(unit.InfoLine(9, line));
  // Its own read says so, and a write puts a good image in place.
  uint8_t image[64] = {};
  EXPECT_EQ(unit.ReadEeprom(image), 0);
  EXPECT_EQ(unit.LastStatus(), usblib::VESK_INVALID_EEPROM);
  sim::usb::telva_older_unit::options sound = o;
  sound.bad_checksum = false;
  const NormalEeprom good = sim::usb::telva_older_unit::make_eeprom(sound);
  std::memcpy(image, good.data(), 64);
  image[62] = image[63] = 0;  // the write seals it
  EXPECT_EQ(unit.WriteEeprom(image, 64, true), usblib::VESK_OK);
  EXPECT_EQ(m->eeprom(), good);
  EXPECT_EQ(unit.ReadEeprom(image), 1);
  EXPECT_EQ(unit.Variant(), 2);
  EXPECT_EQ(unit.WriteEeprom(image, 63, true), usblib::VESK_INVALID_PARAMETER);
  EXPECT_EQ(unit.WriteEeprom(nullptr, 64, true), usblib::VESK_NULL_PARAMETER);
  m->spoil_eeprom_writes(true);
  EXPECT_EQ(unit.WriteEeprom(image, 64, true), usblib::VESK_INVALID_EEPROM);  // the read-back differs
  EXPECT_EQ(unit.SetLed(1), usblib::VESK_OK);
  EXPECT_TRUE(m->led());
  EXPECT_EQ(m->complaints(), 0u);
}

TEST_F(TelvaNormalAbsent, AUnitThatDoesNotAnswerIsNotSetUp) {
  auto m = std::make_shared<sim::usb::telva_older_unit>(sim::usb::telva_older_unit::options{});
  auto u = sim::usb::telva_older_unit::attach(*bus_, m);
  m->silent(true);
  EXPECT_FALSE(ProbeNormalUnit());
  {
    TelvaNormal unit;
    EXPECT_FALSE(unit.Opened());
  }
  // Gone with its object: the unit is free for the next.
  m->silent(false);
  EXPECT_TRUE(ProbeNormalUnit());
  TelvaNormal unit;
  EXPECT_TRUE(unit.Opened());
}

}  // namespace
