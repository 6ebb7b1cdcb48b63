#include "app/core/measure.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

namespace {

// dc + amplitude * sin(2 pi cycles i / count + phase), plus a ripple of
// ripple_cycles in the block.
struct wave {
  double dc, amplitude, cycles, phase_deg;
  double ripple = 0, ripple_cycles = 0;
};

template <typename S>
std::vector<S> make_block(uint32_t count, wave w) {
  std::vector<S> v(count);
  for (uint32_t i = 0; i < count; ++i) {
    const double x = w.dc + w.amplitude * std::sin(2 * std::numbers::pi * w.cycles * i / count +
                                                   w.phase_deg * std::numbers::pi / 180) +
                     w.ripple * std::sin(2 * std::numbers::pi * w.ripple_cycles * i / count);
    if constexpr (std::is_same_v<S, int16_t>)
      v[i] = static_cast<int16_t>(std::lround(x));
    else
      v[i] = static_cast<float>(x);
  }
  return v;
}

struct call {
  uint32_t type;
  float scale = 1;
  int16_t offset = 0;
  bool milli = false;
  float total_time = 0.5f;
  const int32_t* times = nullptr;
  float time_unit = 0;
};

float measure(const int16_t* s, const int16_t* ref, uint32_t count, call c) {
  return measure_block_int16(c.times, s, c.scale, ref, 0.0f, count, c.offset, c.total_time,
                             c.time_unit, c.type, c.milli);
}
float measure(const float* s, const float* ref, uint32_t count, call c) {
  return measure_block_float(c.times, s, c.scale, ref, 0.0f, count, c.offset, c.total_time,
                             c.time_unit, c.type, c.milli);
}
template <typename S>
float measure(const std::vector<S>& s, call c, const std::vector<S>* ref = nullptr) {
  return measure(s.empty() ? nullptr : s.data(), ref ? ref->data() : nullptr,
                 static_cast<uint32_t>(s.size()), c);
}

constexpr float invalid = -1e30f;
const double sqrt2 = std::numbers::sqrt2;

template <typename S>
class MeasureBlock : public ::testing::Test {};
using SampleForms = ::testing::Types<int16_t, float>;
TYPED_TEST_SUITE(MeasureBlock, SampleForms);

struct block_case {
  const char* what;
  uint32_t count;
  wave w;
  call c;
  double expected;
  double tolerance;
  bool has_ref = false;
  wave ref = {};
};

using namespace measure_type;

const block_case known_blocks[] = {
    {"DC level", 1000, {1000, 0, 0, 0}, {dc, 0.01f, 200}, 8.0, 1e-5},
    {"DC level in milli", 1000, {1000, 0, 0, 0}, {dc, 0.01f, 200, true}, 8000, 1e-2},
    {"DC of a sine", 10000, {-1500, 8000, 10, 0}, {dc, 0.002f}, -3.0, 0.004},
    {"AC RMS of an offset sine", 10000, {3000, 10000, 10, 30}, {ac_rms, 0.001f}, 10 / sqrt2, 0.002},
    {"AC RMS in milli", 10000, {3000, 10000, 10, 30}, {ac_rms, 0.001f, 0, true}, 10000 / sqrt2, 2},
    {"dBu at the reference level", 1000, {-200, 10000, 10, 0},
     {dbu, static_cast<float>(0.775 * sqrt2 / 10000)}, 0.0, 0.01},
    {"dBu at ten times the reference", 1000, {-200, 10000, 10, 0},
     {dbu, static_cast<float>(7.75 * sqrt2 / 10000)}, 20.0, 0.01},
    {"dBu at a tenth of the reference, milli ignored", 1000, {-200, 10000, 10, 0},
     {dbu, static_cast<float>(0.0775 * sqrt2 / 10000), 0, true}, -20.0, 0.01},
    {"frequency", 1000, {0, 12000, 7.3, 0}, {frequency}, 14.6, 0.05},
    {"frequency of an offset sine", 1000, {5000, 4000, 23.7, 60}, {frequency}, 47.4, 0.1},
    // The ripple crosses the mean several times at every crossing of the
    // sine; it stays inside the hysteresis band.
    {"frequency of a sine with ripple", 10000, {0, 10000, 7.3, 0, 1000, 365}, {frequency}, 14.6,
     0.05},
    {"frequency with one cycle start", 1000, {0, 12000, 1.2, 0}, {frequency}, 0, 0},
    // 4.5 cycles: over the whole block the mean would be 707 high and the
    // RMS 7036; over the whole cycles they are 2000 and 7071.
    {"4.5 cycles: DC over whole cycles", 9000, {2000, 10000, 4.5, 0}, {dc}, 2000, 10},
    {"4.5 cycles: RMS over whole cycles", 9000, {2000, 10000, 4.5, 0}, {ac_rms}, 10000 / sqrt2, 5},
    {"phase of a reference lagging 90", 10000, {0, 12000, 7.3, 0}, {phase}, 90, 1, true,
     {-2000, 5000, 7.3, -90}},
    {"phase of a reference lagging 45", 10000, {0, 12000, 7.3, 0}, {phase}, 45, 1, true,
     {-2000, 5000, 7.3, -45}},
    {"phase of an inverted reference", 10000, {0, 12000, 7.3, 0}, {phase}, 180, 1, true,
     {-2000, 5000, 7.3, 180}},
    {"phase of a reference leading 30", 10000, {0, 12000, 7.3, 0}, {phase}, 330, 1, true,
     {-2000, 5000, 7.3, 30}},
    {"phase of the channel itself", 1000, {0, 12000, 7.3, 0}, {phase}, 0, 0, true,
     {0, 12000, 7.3, 0}},
    {"phase against a reference without cycles", 1000, {0, 12000, 7.3, 0}, {phase}, invalid, 0,
     true, {700, 0, 0, 0}},
    {"phase beyond a turn", 1000, {0, 12000, 7.3, 0}, {phase}, invalid, 0, true,
     {0, 5000, 1.5, 0}},
    {"constant block: DC", 1000, {1234, 0, 0, 0}, {dc, 0.5f, 34}, 600, 0},
    {"constant block: RMS", 1000, {1234, 0, 0, 0}, {ac_rms}, 0, 0},
    {"constant block: dBu", 1000, {1234, 0, 0, 0}, {dbu}, -1000, 0},
    {"constant block: frequency", 1000, {1234, 0, 0, 0}, {frequency}, 0, 0},
    {"constant block: phase", 1000, {1234, 0, 0, 0}, {phase}, invalid, 0, true,
     {0, 12000, 7.3, 0}},
};

TYPED_TEST(MeasureBlock, KnownBlocks) {
  for (const block_case& k : known_blocks) {
    SCOPED_TRACE(k.what);
    const auto s = make_block<TypeParam>(k.count, k.w);
    const auto ref = make_block<TypeParam>(k.count, k.ref);
    EXPECT_NEAR(measure(s, k.c, k.has_ref ? &ref : nullptr), k.expected, k.tolerance);
  }
}

// A ramp crosses its mean once: no whole cycle, so the whole block counts.
TYPED_TEST(MeasureBlock, RampIsMeasuredOverTheWholeBlock) {
  std::vector<TypeParam> s(1000);
  for (int i = 0; i < 1000; ++i) s[i] = static_cast<TypeParam>(i);
  EXPECT_NEAR(measure(s, {dc}), 499.5, 0.5);
  EXPECT_NEAR(measure(s, {ac_rms}), 1000 / std::sqrt(12.0), 0.01);
}

// Whole cycles 2..10 (mean 56, band 44..68 in 16 bits); cycle starts at
// 2, 6 and 10: two cycles in 8 of the 12 time units.
TYPED_TEST(MeasureBlock, HandCountedCycles) {
  const std::vector<TypeParam> s = {0, 0, 100, 100, 0, 0, 100, 100, 0, 0, 100, 100};
  EXPECT_FLOAT_EQ(measure(s, {frequency, 1, 0, false, 12}), 0.25f);
  EXPECT_NEAR(measure(s, {dc}), 500.0 / 9, 0.5);
}

TYPED_TEST(MeasureBlock, FrequencyFromSampleTimes) {
  const auto s = make_block<TypeParam>(1000, {0, 12000, 7.3, 0});
  std::vector<int32_t> times(1000);
  for (int i = 0; i < 1000; ++i) times[i] = 1000000 + 250 * i;  // 500 us apart
  // No total time: only the sample times can give the answer.
  EXPECT_NEAR(measure(s, {frequency, 1, 0, false, 0, times.data(), 2e-6f}), 14.6, 0.05);

  std::vector<int32_t> stuck(1000, 42);
  EXPECT_EQ(measure(s, {frequency, 1, 0, false, 0.5f, stuck.data(), 2e-6f}), invalid);
  // The difference of the first and last cycle start times must not wrap.
  for (int i = 0; i < 1000; ++i) times[i] = static_cast<int32_t>(INT32_MIN + 4000000LL * i);
  EXPECT_NEAR(measure(s, {frequency, 1, 0, false, 0, times.data(), 1.25e-10f}), 14.6, 0.05);
}

TYPED_TEST(MeasureBlock, BlocksThatCannotBeMeasured) {
  const auto sine = make_block<TypeParam>(1000, {0, 12000, 7.3, 0});
  const std::vector<TypeParam> none, one(1, 5);
  for (uint32_t type : {dc, ac_rms, dbu, frequency, phase}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(measure(none, {type}, &sine), invalid);
    EXPECT_EQ(measure(one, {type}, &sine), invalid);
    EXPECT_EQ(measure(static_cast<const TypeParam*>(nullptr), sine.data(), 1000, {type}), invalid);
  }
  EXPECT_EQ(measure(sine, {5}), invalid);
  EXPECT_EQ(measure(sine, {0xFFFFFFFFu}), invalid);
  EXPECT_EQ(measure(sine, {phase}), invalid);  // no reference channel
  EXPECT_EQ(measure(sine, {frequency, 1, 0, false, 0}), invalid);
  EXPECT_EQ(measure(sine, {phase, 1, 0, false, 0}, &sine), invalid);
}

// 99 samples at the bottom and one at the top: the top one is more than
// 32767 steps from the mean.
TEST(MeasureBlockInt16, FullScaleLopsidedBlock) {
  std::vector<int16_t> s(100, INT16_MIN);
  s[50] = INT16_MAX;
  const double expected = 65535 * std::sqrt(0.01 * 0.99);
  EXPECT_NEAR(measure(s, {ac_rms}), expected, 1);
  std::vector<float> f(s.begin(), s.end());
  EXPECT_NEAR(measure(f, {ac_rms}), expected, 1);
}

// 300000 full-scale samples: the sum of squares needs more than 48 bits.
TEST(MeasureBlockInt16, LongFullScaleBlock) {
  std::vector<int16_t> s(300000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = i % 300 < 150 ? 32767 : -32767;
  EXPECT_EQ(measure(s, {ac_rms}), 32767.0f);
  EXPECT_NEAR(measure(s, {dc}), 0, 1);
}

TEST(MeasureBlockFloat, NonNumbersAndHugeResults) {
  const auto sine = make_block<float>(1000, {0, 12000, 7.3, 0});
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto s = sine;
    s[500] = bad;
    for (uint32_t type : {dc, ac_rms, dbu, frequency, phase}) {
      SCOPED_TRACE(type);
      EXPECT_EQ(measure(s, {type}, &sine), invalid);
      EXPECT_EQ(measure(sine, {type}, &s), type == phase ? invalid : measure(sine, {type}));
    }
  }
  const std::vector<float> huge(100, 3e38f);
  EXPECT_FLOAT_EQ(measure(huge, {dc}), 3e38f);
  EXPECT_EQ(measure(huge, {dc, 1, 0, true}), invalid);
}

struct u16_case { uint16_t a, b, c, expected; };
struct s16_case { int16_t a, b, c, expected; };
struct u32_case { uint32_t a, b, c, expected; };
struct s32_case { int32_t a, b, c, expected; };

TEST(MulDivRound, Unsigned16) {
  const u16_case cases[] = {
      {100, 200, 3, 6667}, {1, 1, 2, 1}, {1, 1, 3, 0},
      {65535, 65535, 65535, 65535},  // product needs all 32 bits
      {65535, 65535, 1, 65535}, {300, 300, 1, 65535},  // saturate
      {5, 7, 0, 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(mul_div_round_u16(k.a, k.b, k.c), k.expected) << k.a << "*" << k.b << "/" << k.c;
}

TEST(MulDivRound, Signed16TruncatesTowardZero) {
  const s16_case cases[] = {
      {-7, 3, 2, -10}, {7, 3, 2, 11}, {-7, -3, 2, 11}, {7, 3, -2, -10}, {-7, 3, -2, 11},
      {-1, 1, 2, 0},
      {-32768, 32767, 32767, -32767},
      {-32768, -32768, 32767, 32767}, {-32768, 1, -1, 32767}, {-300, 300, 1, -32768},  // saturate
      {100, 100, 0, 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(mul_div_round_s16(k.a, k.b, k.c), k.expected) << k.a << "*" << k.b << "/" << k.c;
}

TEST(MulDivRound, Unsigned32) {
  const u32_case cases[] = {
      {4000000000u, 3, 4, 3000000000u},  // 64-bit product
      {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX},
      {UINT32_MAX, 2, 1, UINT32_MAX},  // saturates
      {1, 1, 2, 1}, {2, 1, 3, 1}, {1, 1, 3, 0}, {7, 0, 5, 0}, {9, 9, 0, 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(mul_div_round_u32(k.a, k.b, k.c), k.expected) << k.a << "*" << k.b << "/" << k.c;
}

TEST(MulDivRound, Signed32RoundsMagnitudes) {
  const s32_case cases[] = {
      {-7, 3, 2, -11}, {7, -3, -2, 11}, {-7, -3, -2, -11}, {-7, -3, 2, 11}, {-1, 1, 2, -1},
      {-5, 0, 3, 0},
      {1000000, 1000000, 1000, 1000000000},  // 64-bit product
      {INT32_MIN, 1, 1, INT32_MIN}, {INT32_MIN, -1, -1, INT32_MIN},
      {INT32_MIN, -1, 1, INT32_MAX}, {INT32_MIN, 2, 1, INT32_MIN},  // saturate
      {2000000000, 3, 2, INT32_MAX}, {-1000000, 1000000, 3, INT32_MIN},
      {5, 5, 0, 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(mul_div_round(k.a, k.b, k.c), k.expected) << k.a << "*" << k.b << "/" << k.c;
}

}  // namespace
