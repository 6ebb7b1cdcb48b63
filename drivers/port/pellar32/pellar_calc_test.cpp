// The Pellar arithmetic against values worked by hand: calibration memory,
// timebases, block sizes, frequency output, trigger level, control words,
// the counts of both generations, the counters, the ETS limits, value
// conversion, and the gate-array configuration with its service files.
#include "drivers/port/pellar32/pellar_calc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "drivers/port/pellar32/pellar_gate.h"
#include "platform/testing/temp_folder.h"
#include "platform/ui/ui.h"

namespace {

using namespace pellar;

// Starts from the variant's default and sets the fastest interval, the 16-bit word at 114, and the
// interleave capability in byte 5. The result is not sealed, so it suits functions that take an
// nvr directly, not accept_nvr.
nvr with_fastest(int variant, uint16_t ns, bool interleave_capable) {
  nvr n = default_nvr(variant);
  n.put_u16(114, ns);
  n.b[5] = interleave_capable ? 1 : 0;
  return n;
}

TEST(PellarVariants, TableAndRanges) {
  EXPECT_EQ(variant_of(2), nullptr);
  EXPECT_EQ(variant_of(14), nullptr);
  // ASSERT ends the test here if the pointer is null, before the lines below dereference it.
  ASSERT_NE(variant_of(13), nullptr);
  EXPECT_EQ(variant_of(13)->product, 212);
  EXPECT_EQ(variant_of(13)->generation, 1);
  EXPECT_EQ(variant_of(13)->counter_range, 65535u);
  EXPECT_EQ(variant_of(9)->product, 216);
  EXPECT_EQ(variant_of(4)->counter_range, 8192u);
  EXPECT_EQ(lowest_range(3), 2);
  EXPECT_EQ(lowest_range(8), 0);
  // The expected count for selection s is the number of ones in s + 1: s = 6 gives 7, binary 111,
  // hence three channels, and s = 7 gives 8, hence one. Selection 15 would need a fifth bit and
  // counts as none.
  const int v10[15] = {1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  for (int s = 0; s < 15; ++s) EXPECT_EQ(channels_of(10, s), v10[s]) << s;
  EXPECT_EQ(channels_of(10, 15), 0);
  EXPECT_EQ(channels_of(3, 2), 2);
  EXPECT_EQ(channels_of(3, 3), 0);
}

// The checksum is 0xDEAD plus the bytes from 2 on, stored low byte first in bytes 0 and 1. A
// refused calibration leaves the variant's defaults in out, so the caller has values to work with
// either way.
TEST(PellarNvr, ChecksumAndValidity) {
  nvr_bytes b{};
  b[4] = 3;
  b[0] = 0xB0;
  b[1] = 0xDE;  // 0xDEAD + 3
  nvr out;
  EXPECT_TRUE(accept_nvr(b, 6, out));
  EXPECT_EQ(out.b, b);
  for (size_t at : {size_t(2), size_t(50), size_t(127)}) {
    nvr_bytes bad = b;
    bad[at] ^= 0x01;
    EXPECT_FALSE(accept_nvr(bad, 6, out)) << at;
    EXPECT_EQ(out.b, default_nvr(6).b) << at;
  }
  nvr_bytes neg{};
  neg[4] = 3;
  neg[20] = 0xFF;  // -1 as a signed byte
  // Summed as unsigned, the byte 0xFF would add 255 and give 0xDFAF; as a signed byte it takes one
  // away and gives 0xDEAF.
  seal(neg);
  EXPECT_EQ(neg[0] | neg[1] << 8, 0xDEAD + 3 - 1);
  EXPECT_TRUE(accept_nvr(neg, 6, out));
  nvr_bytes layout7 = b;
  layout7[4] = 7;
  seal(layout7);
  EXPECT_FALSE(accept_nvr(layout7, 6, out));
}

// A layout 1 image keeps its fields at other places and is rearranged on acceptance. Values it
// lacks come from the variant's defaults, while the layout number stays 1 in the result.
TEST(PellarNvr, OlderLayoutConverted) {
  nvr_bytes old{};
  old[2] = 'P';
  old[3] = 'L';
  old[4] = 1;
  old[7] = 'A';
  old[12] = 50;  // 50 megasamples a second
  // Each table holds words, low byte first, for indices 2 to 10: i = 8 lands at index 10, so A's
  // offset there is 18. Indices 0 and 1 have no place in this layout.
  for (int i = 0; i < 9; ++i) {
    old[14 + 2 * i] = uint8_t(10 + i);    // A offsets for indices 2..10
    old[68 + 2 * i] = uint8_t(100 + i);   // B gains
  }
  old[86] = 16;  // memory size
  std::memcpy(&old[88], "12/05/99", 8);
  old[96] = 1;
  old[97] = 0xFE;
  seal(old);
  nvr out;
  ASSERT_TRUE(accept_nvr(old, 8, out));
  const nvr d = default_nvr(8);
  EXPECT_EQ(out.fastest_ns(), 20);
  EXPECT_EQ(out.layout(), 1);
  EXPECT_EQ(out.offset(0, 0), d.offset(0, 0));
  EXPECT_EQ(out.offset(0, 1), d.offset(0, 1));
  EXPECT_EQ(out.offset(0, 2), 10);
  EXPECT_EQ(out.offset(0, 10), 18);
  EXPECT_EQ(out.gain(1, 2), 100);
  EXPECT_EQ(out.gain(1, 1), d.gain(1, 1));
  EXPECT_EQ(out.memory_size(), 16);
  EXPECT_EQ(out.date(), "12/05/99");
  EXPECT_TRUE(out.relays());
  EXPECT_EQ(out.interleave_offset(), -2);
  EXPECT_EQ(out.u16(112), 2048);
  EXPECT_EQ(out.b[116], 3);
  EXPECT_EQ(out.batch()[0], 'A');

  // A rate of 0 gives no interval: not taken (it used to divide by zero).
  old[12] = 0;
  // Without a fresh checksum the image would be refused for its sum, and the zero rate would go
  // untested.
  seal(old);
  EXPECT_FALSE(accept_nvr(old, 8, out));
  EXPECT_EQ(out.b, d.b);
}

TEST(PellarNvr, Defaults) {
  EXPECT_EQ(default_nvr(3).memory_size(), 8);
  EXPECT_EQ(default_nvr(6).memory_size(), 32);
  EXPECT_EQ(default_nvr(13).memory_size(), 128);
  EXPECT_EQ(default_nvr(3).layout(), 3);
  EXPECT_EQ(default_nvr(3).checksum(), 0);
  EXPECT_EQ(default_nvr(20).b, default_nvr(0).b);
  EXPECT_EQ(default_nvr(7).b, default_nvr(12).b);
  EXPECT_EQ(default_nvr(0).b, default_nvr(4).b);
}

// One row of the table: the request first, then from valid on the expected choice. The member
// channels is a selection index and not a count. In refused rows the members after valid are
// fillers, since the loop does not compare them.
struct timebase_case {
  int variant;
  uint16_t fastest;
  bool capable;
  int channels;
  int t;
  int oversample;
  bool valid;
  uint64_t ps;
  int interleave;
  bool double_rate;
  int hw;
};

TEST(PellarTimebase, Table) {
  // The interval is the fastest one shifted left by the hardware timebase, times interleave and
  // oversampling, and halved at double rate. For variant 10 at timebase 2, 50 ns << 2 is 200 ns,
  // and interleave 4 makes it 800 ns although selection 3 is a single channel. Timebase 19 on a
  // capable variant 3 runs as hardware timebase 18 without double rate.
  const timebase_case cases[] = {
      {3, 100, false, 0, 0, 1, true, 100000, 1, false, 0},
      {3, 100, false, 0, 18, 1, true, 100000ull << 18, 1, false, 18},
      {3, 100, false, 0, 19, 1, false, 0, 1, false, 0},
      {3, 100, true, 0, 0, 1, true, 50000, 1, true, 0},        // double rate at every timebase
      {3, 100, true, 0, 5, 2, true, 100000ull * 32, 1, true, 5},
      {3, 100, true, 0, 19, 1, true, 50000ull << 19, 1, false, 18},  // but the highest
      {3, 100, true, 2, 0, 1, true, 100000, 1, false, 0},      // two channels: none
      {7, 10, false, 0, 0, 1, true, 20000, 1, false, 1},       // counted from 1
      {7, 10, true, 0, 0, 1, true, 10000, 1, true, 1},         // double rate only at 0
      {7, 10, true, 0, 1, 1, true, 20000, 1, false, 1},        // the next lower timebase
      {7, 10, false, 0, 18, 1, false, 0, 1, false, 0},
      {5, 50, false, 0, 0, 1, true, 50000, 1, false, 0},       // counted from 0
      {5, 20, false, 0, 0, 1, true, 40000, 1, false, 1},       // from 1
      {9, 1000, false, 2, 0, 1, true, 2000000, 2, false, 0},
      {9, 1000, false, 0, 14, 1, true, 1000000ull << 14, 1, false, 14},
      {9, 1000, false, 0, 15, 1, false, 0, 1, false, 0},
      {8, 20, true, 0, 0, 3, true, 60000, 1, false, 0},        // never double rate
      {10, 50, false, 3, 2, 1, true, 800000, 4, false, 2},
      {13, 10, false, 0, 15, 1, true, 10000ull << 15, 1, false, 15},
      {13, 10, false, 0, 16, 1, false, 0, 1, false, 0},
      {13, 10, true, 0, 16, 1, true, 5000ull << 16, 1, false, 15},
      {13, 10, true, 0, 0, 1, true, 5000, 1, true, 0},
      {3, 100, false, 0, -1, 1, false, 0, 1, false, 0},
  };
  for (const auto& c : cases) {
    const timebase_choice r =
        choose_timebase(c.variant, with_fastest(c.variant, c.fastest, c.capable), c.channels, false, trigger{}, c.t,
                        c.oversample);
    SCOPED_TRACE("variant " + std::to_string(c.variant) + " t " + std::to_string(c.t));
    EXPECT_EQ(r.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(r.interval_ps, c.ps);
    EXPECT_EQ(r.interval_ns, c.ps / 1000);
    EXPECT_EQ(r.interleave, c.interleave);
    EXPECT_EQ(r.double_rate, c.double_rate);
    EXPECT_EQ(r.hw_timebase, c.hw);
  }
  // A trigger on the other channel needs both converters.
  trigger other;
  other.enabled = true;
  other.source = 1;
  EXPECT_EQ(choose_timebase(9, default_nvr(9), 0, false, other, 0, 1).interleave, 2);
  other.source = 2;
  EXPECT_EQ(choose_timebase(9, default_nvr(9), 0, false, other, 0, 1).interleave, 1);
  EXPECT_FALSE(choose_timebase(3, with_fastest(3, 100, true), 0, true, trigger{}, 0, 1).double_rate);  // ETS
  EXPECT_FALSE(choose_timebase(2, default_nvr(3), 0, false, trigger{}, 0, 1).valid);
}

TEST(PellarTimebase, LargestBlock) {
  EXPECT_EQ(choose_timebase(13, default_nvr(13), 0, false, trigger{}, 3, 1).max_block, 131071u);
  EXPECT_EQ(choose_timebase(6, default_nvr(6), 0, false, trigger{}, 3, 4).max_block, 8192u);
  // Here the memory is too large to set the limit: variant 3 stops at 262144 samples, and at twice
  // that with double rate.
  nvr big = with_fastest(3, 100, true);
  big.put_u16(100, 1024);  // a million samples
  EXPECT_EQ(choose_timebase(3, big, 0, false, trigger{}, 0, 1).max_block, 524288u);
  EXPECT_EQ(choose_timebase(3, big, 2, false, trigger{}, 0, 1).max_block, 262144u);

  const nvr n = default_nvr(6);  // 32 x 1024
  // A run gives up 35 samples, and 1024 more with a trigger enabled. A delay of 100 leaves half of
  // the memory to count from, 16384 - 1059 = 15325, and double rate doubles that. The last two
  // arguments divide the result, rounding down: 32733 / 32 is 1022.
  EXPECT_EQ(max_samples(6, n, trigger{}, false, 1, 1), 32768u - 35);
  trigger t;
  t.enabled = true;
  EXPECT_EQ(max_samples(6, n, t, false, 1, 1), 32768u - 35 - 1024);
  t.delay = 100;
  EXPECT_EQ(max_samples(6, n, t, false, 1, 1), 16384u - 1059);
  EXPECT_EQ(max_samples(6, n, t, true, 1, 1), (16384u - 1059) * 2);
  EXPECT_EQ(max_samples(6, n, trigger{}, false, 2, 16), (32768u - 35) / 32);
  nvr empty = n;
  // The overheads now exceed the size, and the unsigned result must stop at 0 instead of wrapping
  // to a huge count.
  empty.put_u16(100, 0);
  EXPECT_EQ(max_samples(6, empty, trigger{}, false, 1, 1), 0u);
}

TEST(PellarFrequency, Table) {
  struct {
    int32_t f;
    uint8_t code, divider;
    uint32_t achieved;
  } cases[] = {
      {1000, 5, 125, 1000},     // the later exact candidates do not replace it
      {300000, 3, 0, 250000},   // taken as 250000
      {250000, 3, 0, 250000},
      {100, 17, 100, 100},
      {1, 33, 255, 3},
      {50000, 9, 2, 50000},
  };
  for (const auto& c : cases) {
    const frequency_choice r = choose_frequency(c.f);
    EXPECT_EQ(r.code, c.code) << c.f;
    EXPECT_EQ(r.divider, c.divider) << c.f;
    EXPECT_EQ(r.achieved, c.achieved) << c.f;
  }
}

TEST(PellarRun, LevelByte) {
  const int ranges[2] = {8, 8};
  trigger t;
  t.threshold = 100;  // L = 2048 + 100 = 2148
  // Variant 3 drops the low four bits of L, 2148 >> 4 = 134; variant 6 also inverts them, giving
  // 121; variant 9 drops eight bits, 2148 >> 8 = 8.
  EXPECT_EQ(level_byte(3, default_nvr(3), t, ranges), 134);
  EXPECT_EQ(level_byte(6, default_nvr(6), t, ranges), uint8_t(~134));
  EXPECT_EQ(level_byte(9, default_nvr(9), t, ranges), 8);
  EXPECT_EQ(level_byte(13, default_nvr(13), t, ranges), 125);
  // A calibration of zeros (valid) has no gain: the default's is used.
  nvr zero;
  zero.b[4] = 3;
  EXPECT_EQ(level_byte(3, zero, t, ranges), 6);
  // Source 1 switches to channel B's calibration. Its offsets start at byte 34, two bytes an
  // index, so index 8 is at 50, and L = 1124 gives 70.
  t.source = 1;
  nvr b = default_nvr(3);
  b.put_u16(34 + 16, 1024);  // B offset at index 8
  EXPECT_EQ(level_byte(3, b, t, ranges), (1024 + 100) >> 4);
}

// The words leave as bytes through protocol::control_bytes, which sends the lower two for variants
// 3 and 4, so the upper 0xFFFF of the first row does not reach the unit. The two variant 5 rows
// differ in the relays alone, which account for the top bits 0xC0000000. Variant 12 hands back the
// previous word unchanged.
TEST(PellarRun, ControlWord) {
  struct {
    int variant, index, ra, rb;
    bool dca, dcb, relays, m;
    uint32_t previous, expected;
  } cases[] = {
      {3, 2, 8, 9, false, false, false, false, 0, 0xFFFF901F},
      {4, 0, 3, 0, false, false, false, false, 0, 0x1800 | 16 | 0x2004},
      {5, 2, 6, 3, true, true, true, false, 0, 0xE001D011},
      {5, 2, 6, 3, true, true, false, false, 0, 0x2001D011},
      {6, 2, 6, 0, true, false, true, false, 0, 0xD0003815},
      {12, 2, 6, 0, true, false, true, false, 0x12345678, 0x12345678},
      {13, 2, 0, 10, false, false, true, true, 0, 0x7007},
      {13, 1, 0, 10, false, true, true, false, 0, 0x20006007},
      {9, 2, 8, 9, false, false, true, false, 0, 0x80004000},
  };
  for (const auto& c : cases) {
    control_inputs in;
    in.variant = c.variant;
    in.channel_index = c.index;
    in.range[0] = c.ra;
    in.range[1] = c.rb;
    in.dc[0] = c.dca;
    in.dc[1] = c.dcb;
    in.relays = c.relays;
    in.mode_flag = c.m;
    in.previous = c.previous;
    EXPECT_EQ(control_word(in), c.expected) << "variant " << c.variant;
  }
}

run_inputs inputs(int variant, uint32_t n, int timebase = 0) {
  run_inputs in;
  in.v = variant_of(variant);
  in.memory_samples = uint32_t(default_nvr(variant).memory_size()) * 1024;
  in.n = n;
  in.timebase = timebase;
  return in;
}

// For variant 6 without a trigger, first is 14849 less the samples times the interleave where that
// fits, so 1000 gives 13849; with interleave 2 the 12849 is lowered to an even 12848. The delay is
// in percent of the block: -50 of 1000 samples lowers first by 500, from 16374 to 15874.
TEST(PellarRun, Generation0Counts) {
  struct {
    int variant;
    uint32_t n;
    int interleave;
    bool trig;
    int delay;
    int64_t first, read_offset;
    int q;
  } cases[] = {
      {6, 1000, 1, false, 0, 13849, -1024, 0},
      {6, 1000, 1, true, 0, 16374, -1029, 2},
      {6, 1000, 1, true, -50, 15874, -1017, 1},
      {6, 1000, 2, false, 0, 12848, -2024, 0},    // made even
      {6, 32000, 1, false, 0, 16384, -31999, 0},  // no room for the margin
      {6, 40000, 1, false, 0, 16384, -32767, 0},  // kept to the memory
      {3, 100, 1, true, 9000, 4086, 9000, 32},    // no step reaches the delay
  };
  for (const auto& c : cases) {
    run_inputs in = inputs(c.variant, c.n);
    in.interleave = c.interleave;
    in.trig.enabled = c.trig;
    in.trig.delay = c.delay;
    const run_counts r = generation0_counts(in);
    SCOPED_TRACE("n " + std::to_string(c.n) + " delay " + std::to_string(c.delay));
    EXPECT_EQ(r.first, c.first);
    // This generation's counter is loaded in plain binary, so state and count are equal;
    // generation 1 has to translate with index_to_lfsr17.
    EXPECT_EQ(r.first_state, uint32_t(c.first));
    EXPECT_EQ(r.read_offset, c.read_offset);
    EXPECT_EQ(r.q, c.q);
  }
}

TEST(PellarRun, Generation1Counts) {
  // Both counts lie below 65535 by the block and a fixed margin: 65535 - 1000 - 40 for the first,
  // 65535 - 1000 - 25 for the second.
  run_inputs in = inputs(13, 1000);
  run_counts r = generation1_counts(in);
  EXPECT_EQ(r.first, 64495);
  EXPECT_EQ(r.second, 64510);
  EXPECT_EQ(r.read_offset, -1011);
  EXPECT_EQ(r.mode, 0x34);
  EXPECT_FALSE(r.mode_flag);
  EXPECT_EQ(r.first_state, index_to_lfsr17(64495));
  EXPECT_EQ(r.second_state, index_to_lfsr17(64510));

  in.trig.enabled = true;
  r = generation1_counts(in);
  EXPECT_EQ(r.first, 65495);
  EXPECT_EQ(r.second, 64510);
  EXPECT_EQ(r.read_offset, -1024);
  EXPECT_EQ(r.mode, 0x3C);
  EXPECT_TRUE(r.mode_flag);

  in.trig.delay = -20;
  in.timebase = 3;  // e = 1000 >> 3 = 125, T = 6
  // A delay of -20 percent puts 200 of the 1000 samples before the trigger, so the first count is
  // lowered by 200 and the second raised by 200, to 65170 and 64710.
  r = generation1_counts(in);
  EXPECT_EQ(r.first, 65535 - 200 - 125 - 40);
  EXPECT_EQ(r.second, 65535 - 25 - 1000 + 200);
  EXPECT_EQ(r.read_offset, -25 - 6 - 1000);
  EXPECT_EQ(r.mode, 0x0C);

  in.double_rate = true;
  EXPECT_FALSE(generation1_counts(in).mode_flag);

  run_inputs ets = inputs(13, 100);
  ets.trig.enabled = true;
  ets.trig.delay = 10;
  ets.trig.source = 2;
  ets.ets = true;
  r = generation1_counts(ets);
  EXPECT_EQ(r.first, 64504);
  EXPECT_EQ(r.second, 63404);
  EXPECT_EQ(r.read_offset, -2124);
  EXPECT_FALSE(r.mode_flag);
  EXPECT_EQ(r.mode, 0x30 | 8 | 1);
}

TEST(PellarRun, ReadStart) {
  // The start is the stop position plus the offset, wrapped into the memory: 100 - 1024 + 32768 =
  // 31844. With 2 as the third argument, 101 is first lowered to 100. Generation 1 gives the same
  // 976 as a register state.
  EXPECT_EQ(read_start(0, 32768, 1, 100, -1024), 31844u);
  EXPECT_EQ(read_start(0, 32768, 2, 101, -1024), 31844u);
  EXPECT_EQ(read_start(0, 32768, 1, 2000, -1024), 976u);
  EXPECT_EQ(read_start(1, 65535, 1, 2000, -1024), index_to_lfsr17(976));
}

TEST(PellarCounters, Sequences) {
  EXPECT_EQ(index_to_lfsr17(0), 0u);
  EXPECT_EQ(index_to_lfsr17(1), 1u);
  EXPECT_EQ(index_to_lfsr17(2), 3u);
  EXPECT_EQ(index_to_lfsr17(3), 7u);
  // The round trip over the full period proves that no two indices share a state. ASSERT stops at
  // the first mismatch, where EXPECT could report thousands.
  for (uint32_t k = 0; k < lfsr17_period; ++k) ASSERT_EQ(lfsr17_to_index(index_to_lfsr17(k)), k);
  for (uint32_t k = 0; k < lfsr14_period; ++k) ASSERT_EQ(lfsr14_to_index(index_to_lfsr14(k)), k);
  EXPECT_EQ(index_to_lfsr14(1), 1u);  // (2 x 0 + 1) xor parity(0)
  EXPECT_EQ(index_to_lfsr17(-1), index_to_lfsr17(lfsr17_period - 1));
}

TEST(PellarEts, Limits) {
  std::vector<uint16_t> counts;
  // Ten counts of each of 201 values. The expected limits leave out a few at both ends, 500 and
  // 501 below and 698 to 700 above, so rare extremes do not stretch the range.
  for (int v = 500; v <= 700; ++v)
    for (int k = 0; k < 10; ++k) counts.push_back(uint16_t(v));
  const ets_limits l = ets_calibrate(counts);
  EXPECT_EQ(l.lo, 502);
  EXPECT_EQ(l.hi, 697);
  // The position falls from 10000 at lo to 0 at hi: 600 is 97 below 697 in a span of 195, which
  // gives 4974. A first argument of 1 reverses the direction.
  EXPECT_EQ(fine_position(0, 10000, l, 697), 0);
  EXPECT_EQ(fine_position(0, 10000, l, 502), 10000);
  EXPECT_EQ(fine_position(0, 10000, l, 600), 10000 * 97 / 195);
  EXPECT_EQ(fine_position(1, 10000, l, 502), 0);
  // Nothing to find: the searches' ends.
  const ets_limits none = ets_calibrate({});
  EXPECT_EQ(none.lo, 1480);
  EXPECT_EQ(none.hi, 20);
  // Counts outside 1..1499 are not in the histogram.
  EXPECT_EQ(ets_calibrate(std::vector<uint16_t>(100, 16000)).lo, 1480);
  // Equal limits leave a span of 0, which must not be divided by.
  EXPECT_EQ(fine_position(0, 10000, ets_limits{500, 500}, 400), 0);
}

TEST(PellarValues, Conversion) {
  conversion c;
  c.variant = 8;
  c.offset[0] = 0;
  int16_t a[4] = {-1, -1, -1, -1};
  // Gain 16384 is unity; a raw sample equal to the offset gives 0.
  EXPECT_EQ(convert_values(c, {100, 0, uint32_t(-100) & 0xFFF}, a, nullptr, 3), 0);
  EXPECT_EQ(a[0], 100);
  EXPECT_EQ(a[1], 0);
  // The raw sample was 0xF9C, a negative 12-bit number that has to be sign-extended. The place
  // after it keeps its -1, since the count was three.
  EXPECT_EQ(a[2], -100);
  EXPECT_EQ(a[3], -1);
  c.oversample = 4;
  EXPECT_EQ(convert_values(c, {100, 100, 100, 100, 50, 50, 50, 50}, a, nullptr, 2), 0);
  EXPECT_EQ(a[0], 100);
  EXPECT_EQ(a[1], 50);
  EXPECT_EQ(raw_words(c, 2), 8u);

  // Beyond 2047 x 256: clamped, and the channel's overflow bit.
  c.oversample = 1;
  // This gain is just under twice unity, so 2047 would become about 4094 and -2048 about -4096.
  // The lower clamp is -2047 and not -2048, and bit 0 of the result stands for channel A.
  c.gain[0] = 32767;
  EXPECT_EQ(convert_values(c, {2047, 0x800}, a, nullptr, 2), 1);
  EXPECT_EQ(a[0], 2047);
  EXPECT_EQ(a[1], -2047);

  // Two 8-bit samples a word; channel B from the high byte.
  conversion p;
  // 0x80 is the middle of an 8-bit sample and one step is worth 16: in 0x9080 the low byte gives A
  // 0 and the high byte gives B 0x10 x 16 = 256.
  p.variant = 3;
  p.selection = 2;
  int16_t b[2] = {};
  EXPECT_EQ(convert_values(p, {0x9080, 0x7F81}, a, b, 2), 0);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(b[0], 256);
  EXPECT_EQ(a[1], 16);
  EXPECT_EQ(b[1], -16);
  p.selection = 1;
  b[0] = 0;
  a[0] = 77;
  convert_values(p, {0x9080}, a, b, 1);
  EXPECT_EQ(a[0], 77);  // A is not selected
  EXPECT_EQ(b[0], 256);

  // Double rate on A: both slots into A, the second corrected.
  conversion d;
  d.variant = 3;
  // The value of io is taken off the second slot: 0x81 gives 16 - 16 = 0 and 0x82 gives 32 - 16 =
  // 16.
  d.double_rate = true;
  d.io = 16;
  int16_t v[4] = {};
  EXPECT_EQ(raw_words(d, 4), 2u);
  convert_values(d, {0x8180, 0x8280}, v, nullptr, 4);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 16);

  // Variants 6, 7 and 13 mirror the raw sample about 2047.
  conversion m;
  // Bits 0 to 11 hold A and bits 12 to 23 hold B: 4094 - 1948 - 2048 = 98 and 4094 - 3000 - 2048 =
  // -954.
  m.variant = 13;
  m.selection = 2;
  int16_t ma[1] = {}, mb[1] = {};
  convert_values(m, {uint32_t(1948) | uint32_t(3000) << 12}, ma, mb, 1);
  EXPECT_EQ(ma[0], 2 * 2047 - 1948 - 2048);
  EXPECT_EQ(mb[0], 2 * 2047 - 3000 - 2048);

  // With the mode flag: slot 1 feeds A with the corrections.
  conversion mf;
  mf.variant = 13;
  mf.mode_flag = true;
  mf.io = 10;
  convert_values(mf, {uint32_t(5) | uint32_t(1000) << 12}, ma, nullptr, 1);
  EXPECT_EQ(ma[0], 2 * 2047 - 1000 - 2058);

  // Interleaved 16-bit samples of variant 9.
  conversion i9;
  i9.variant = 9;
  // Words alternate between A and B, so two values a channel take four words. The -2000 arrives
  // with the upper half of its word zero and has to be extended from bit 15.
  i9.interleave = 2;
  i9.selection = 2;
  i9.offset[0] = i9.offset[1] = 0;
  int16_t ia[2] = {}, ib[2] = {};
  EXPECT_EQ(raw_words(i9, 2), 4u);
  convert_values(i9, {1000, uint32_t(uint16_t(-2000)), 3000, 4000}, ia, ib, 2);
  EXPECT_EQ(ia[0], 1000);
  EXPECT_EQ(ib[0], -2000);
  EXPECT_EQ(ia[1], 3000);
  EXPECT_EQ(ib[1], 4000);
}

// The service files are opened by bare name in the working directory, so each test runs in its own
// temporary folder. What the process remembers of them is reset on both sides, so a forced image
// cannot reach the next test.
class PellarGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    reset_service_files();
    platform::ui::clear_shown_boxes();
  }
  // Runs before dir_ is destroyed, so the process has left the folder by then.
  void TearDown() override {
    reset_service_files();
    EXPECT_EQ(chdir(saved_), 0);
  }
  platform::testing::temp_folder dir_{"pellar-gate"};
  char saved_[4096] = {};
};

TEST_F(PellarGate, StreamPatchedByOptions) {
  gate_settings s;
  const std::vector<uint8_t> a = build_stream(3, s);
  ASSERT_EQ(a.size(), stream_size);
  EXPECT_EQ(std::string(a.begin(), a.begin() + 21), "TARVEL-PLACEHOLDER-FW");
  // Option 0 holds 18 - s in bytes 100-101, option 3 the direction in 106-107.
  EXPECT_EQ(a[100] << 8 | a[101], 17);
  s.direction = 1;
  const std::vector<uint8_t> b = build_stream(3, s);
  // Outside the two bytes of option 3 the streams must agree, which proves that the patch leaves
  // its neighbours alone.
  for (size_t i = 0; i < stream_size; ++i) {
    if (i == 106 || i == 107) continue;
    ASSERT_EQ(a[i], b[i]) << i;
  }
  EXPECT_EQ(b[106] << 8 | b[107], 1);
  EXPECT_EQ(a[106] << 8 | a[107], 0);
  // Variant 8 takes the opposite direction on option 4.
  EXPECT_EQ(build_stream(8, gate_settings{})[109], 1);
  s.double_rate = true;
  // The direction is still 1, but the loop above showed that it leaves byte 21 alone, so the
  // difference comes from double rate.
  EXPECT_NE(build_stream(3, s)[21], a[21]);  // the other template
  EXPECT_TRUE(build_stream(13, s).empty());
  // A value with no patch list in the table changes nothing.
  gate_settings far;
  far.timebase = 40;
  EXPECT_EQ(build_stream(3, far).size(), stream_size);
}

TEST_F(PellarGate, ServiceFiles) {
  gate_settings s;
  const std::vector<uint8_t> built = build_stream(6, s);
  {
    std::ofstream f("FORCE.BIT", std::ios::binary);
    f << std::string(500, 'x');  // too short: the built stream stays
  }
  EXPECT_EQ(configuration_stream(6, s, true, false), built);
  EXPECT_TRUE(platform::ui::shown_boxes().empty());
  {
    std::ofstream f("FORCE.BIT", std::ios::binary);
    // The first 118 bytes of a service file are skipped and the stream follows. Leaving the block
    // closes the file, so its contents are written out before the next call reads it.
    f << std::string(118, '\0') << std::string(stream_size, 'F');
  }
  EXPECT_EQ(configuration_stream(6, s, true, false), std::vector<uint8_t>(stream_size, 'F'));
  // FORCE.BIT is still there, yet with forcing off the built stream comes back, so the forced one
  // was not kept. The last flag writes OUT.BIT in the same form, 118 bytes and then the stream.
  EXPECT_EQ(configuration_stream(6, s, false, true), built);
  std::ifstream out("OUT.BIT", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, std::string(118, '\0') + std::string(built.begin(), built.end()));
  const auto boxes = platform::ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 1u);  // once a process
  EXPECT_EQ(boxes[0].text, "Using FORCE.BIT");
  EXPECT_EQ(boxes[0].caption, "INFO");
}

TEST_F(PellarGate, SpartanImages) {
  const std::vector<uint8_t> plain = spartan_image(false, false), dr = spartan_image(true, false);
  EXPECT_EQ(plain.size(), spartan_size);
  EXPECT_EQ(dr.size(), spartan_size);
  EXPECT_NE(plain, dr);
  // ForceBit without force.BIT: the notice, and the built-in image.
  EXPECT_EQ(spartan_image(false, true), plain);
  auto boxes = platform::ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "force.BIT file missing");
  EXPECT_EQ(boxes[0].caption, "Spartan_Configure");
  {
    std::ofstream f("force.BIT", std::ios::binary);
    // This file has a shorter lead of 71 bytes, and its name differs in case from the one above,
    // which matters on a case-sensitive file system.
    f << std::string(71, '\0') << std::string(spartan_size, 'S');
  }
  EXPECT_EQ(spartan_image(false, true), std::vector<uint8_t>(spartan_size, 'S'));
  // With the file gone, the next call can get these bytes from memory alone.
  std::remove("force.BIT");
  // It replaced the image for the rest of the process.
  EXPECT_EQ(spartan_image(false, false), std::vector<uint8_t>(spartan_size, 'S'));
  // The replacement went to the plain image; the double-rate one is unchanged.
  EXPECT_EQ(spartan_image(true, false), dr);
  boxes = platform::ui::shown_boxes();
  EXPECT_EQ(boxes.back().text, "Using FORCE.BIT");
}

}  // namespace
