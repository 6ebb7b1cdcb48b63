/*
 * Turns a unit's calibration memory and the requested settings into the numbers a block needs, and
 * turns the raw words read back into calibrated values. The calibration record comes first,
 * because the timebase, block size and trigger level are computed from it. The timebase choice
 * yields an interleave factor, a double-rate flag and a hardware timebase; the run counts and the
 * final conversion take the same three settings, so both must be given the same values. Apart from
 * lookup tables built on first use, the functions keep no state and work only on their arguments.
 */
#include "drivers/port/pellar32/pellar_calc.h"

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" const unsigned char tarvel_pellar_nvr[];
extern "C" const uint32_t tarvel_pellar_nvr_size;

namespace pellar {

namespace {

// Row i belongs to variant i + 3, so rows must stay in variant order without gaps; variant_of does
// the range check before indexing.
constexpr variant_info variants[] = {
    {200, 0, 256, 0, 35, 8192, 0},       // 3
    {200, 0, 256, 0, 35, 8192, 0},       // 4
    {200, 0, 256, 1500, 35, 8192, 0},    // 5
    {200, 0, 512, 1500, 35, 32768, 0},   // 6
    {200, 0, 512, 1500, 35, 32768, 0},   // 7
    {212, 0, 512, 1500, 35, 32768, 0},   // 8
    {216, 0, 512, 1500, 35, 32768, 0},   // 9
    {214, 0, 512, 1500, 35, 32768, 0},   // 10
    {212, 0, 512, 1500, 35, 32768, 0},   // 11
    {200, 0, 512, 1500, 35, 32768, 0},   // 12
    {212, 1, 1, 1000, 35, 65535, 100},   // 13
};

// The % operator keeps the sign of the dividend, so a negative remainder is moved up by m:
// wrap(-5, 8192) is 8187. The result lies in 0..m-1, or is 0 when m is not positive.
int64_t wrap(int64_t x, int64_t m) {
  if (m <= 0) return 0;
  x %= m;
  return x < 0 ? x + m : x;
}

}  // namespace

const variant_info* variant_of(int v) { return valid_variant(v) ? &variants[v - 3] : nullptr; }

// ---- calibration memory ----

std::string nvr::date() const {
  std::string s;
  for (size_t i = 102; i < 110 && b[i]; ++i) s += char(b[i]);
  return s;
}

uint16_t nvr_checksum(const nvr_bytes& b) {
  uint32_t sum = 0xDEAD;
  // Each byte is sign-extended before adding, so 0xFF subtracts 1 rather than adding 255. Bytes 0
  // and 1 are left out because they hold the result, which lets seal store it without changing the
  // sum.
  for (size_t i = 2; i < nvr_size; ++i) sum += uint32_t(int32_t(int8_t(b[i])));
  return uint16_t(sum);
}

// Call this after the last edit of an image, since put_u16 and direct writes leave the stored sum
// untouched.
void seal(nvr_bytes& b) {
  const uint16_t s = nvr_checksum(b);
  b[0] = uint8_t(s);
  b[1] = uint8_t(s >> 8);
}

// Images lie back to back, 128 bytes each, so variant 13 starts at byte 1664. If the built-in
// array is too short for the requested image, the record stays all zero.
nvr default_nvr(int variant) {
  nvr n;
  const int v = variant < 0 || variant > 13 ? 0 : variant;
  const size_t at = size_t(v) * nvr_size;
  if (at + nvr_size <= tarvel_pellar_nvr_size) std::memcpy(n.b.data(), tarvel_pellar_nvr + at, nvr_size);
  return n;
}

// Nothing is taken from a record with a bad sum. Whatever the outcome, out is filled, so a caller
// may continue with defaults after false.
bool accept_nvr(const nvr_bytes& read, int variant, nvr& out) {
  const uint16_t stored = uint16_t(read[0] | read[1] << 8);
  const uint8_t layout = read[4];
  const bool sum_ok = stored == nvr_checksum(read);
  if (sum_ok && layout == 3) {
    out.b = read;
    return true;
  }
  if (sum_ok && (layout == 1 || layout == 2)) {
    const uint16_t rate = uint16_t(read[12] | read[13] << 8);
    if (rate != 0) {  // a rate of 0 gives no interval: such a record is not taken
      // Starting from the default image supplies the fields that the older layouts do not carry,
      // such as the calibration of range indices 0 and 1.
      nvr n = default_nvr(variant);
      std::memcpy(&n.b[2], &read[2], 10);  // tag, layout, flags, batch
      // Layout 3 stores an interval instead of a rate: a rate of 50 becomes 20 ns. The division
      // truncates.
      n.put_u16(114, uint16_t(1000 / rate));
      // The old blocks hold nine 16-bit entries and start at 14, 32, 50 and 68. The new ones hold
      // eleven, so the copies go to 16, 38, 60 and 82, two entries into each block.
      for (int block = 0; block < 4; ++block)  // offsets A, B, gains A, B for indices 2..10
        std::memcpy(&n.b[12 + 22 * size_t(block) + 4], &read[14 + 18 * size_t(block)], 18);
      std::memcpy(&n.b[100], &read[86], 2);
      std::memcpy(&n.b[102], &read[88], 8);
      n.b[110] = read[96];
      n.b[111] = read[97];
      // The low byte of 2048 is 0, so interleave_gain() reads 0 from byte 112.
      n.put_u16(112, 2048);
      n.b[116] = 3;
      out = n;
      return true;
    }
  }
  out = default_nvr(variant);
  return false;
}

// ---- timebases and block sizes ----

int channels_of(int variant, int s) {
  // For variant 10 the selection is a four-bit channel mask minus 1, so selection 4 is mask 5 and
  // gives two channels.
  if (variant == 10) {
    if (s < 0 || s > 14) return 0;
    return __builtin_popcount(unsigned(s + 1));
  }
  if (s == 0 || s == 1) return 1;
  if (s == 2) return 2;
  return 0;
}

timebase_choice choose_timebase(int variant, const nvr& cal, int channels, bool ets, const trigger& trig, int t,
                                int oversample) {
  timebase_choice r;
  if (!valid_variant(variant) || t < 0 || oversample < 1) return r;
  // True when an internal trigger source needs a channel beyond the single one selected; that
  // channel's converter is then not free for double rate.
  const bool trigger_other = trig.enabled && trig.source != 2 && (channels == 2 || trig.source != channels);
  const bool both = channels == 2 || (trig.enabled && trig.source != 2 && trig.source != channels);
  if (variant == 10) r.interleave = 4;
  else if (variant == 8 || variant == 9 || variant == 11) r.interleave = both ? 2 : 1;
  const uint16_t fastest = cal.fastest_ns();
  int n = t;
  // These units start one hardware step later, so request 0 means n = 1 and the slowest accepted
  // request is one lower than the limit on n.
  if (variant == 7 || variant == 12 || ((variant == 5 || variant == 6) && (fastest == 20 || fastest == 10))) ++n;
  const bool eight_to_eleven = variant >= 8 && variant <= 11;
  r.double_rate_possible = cal.interleave_capable() && channels != 2 && !ets && !trigger_other && variant != 10;
  int highest = 18;
  if (variant == 9) highest = 14;
  else if (variant == 13) highest = r.double_rate_possible ? 16 : 15;
  else highest = r.double_rate_possible ? 19 : 18;
  // This check also bounds the shift below: n is at most 19 here. On refusal valid stays false and
  // the interval stays 0.
  if (n > highest) return r;
  r.valid = true;
  uint64_t ps = uint64_t(fastest) * 1000u * (uint64_t(1) << n) * uint64_t(r.interleave) * uint64_t(oversample);
  r.hw_timebase = n;
  // When double rate is possible the interval is halved in either branch, by doubling the rate or
  // by going one hardware step faster. Variant 6 at 20 ns: t = 0 gives n = 1 and 20 ns with double
  // rate on; t = 1 gives n = 2, and 40 ns comes from hardware timebase 1 at single rate. Variants
  // 3 to 5 use double rate for every step except the last.
  if (r.double_rate_possible && !eight_to_eleven) {
    ps /= 2;
    bool use = false;
    if (variant >= 3 && variant <= 5) use = n != highest;
    else use = t == 0;
    if (use) {
      r.double_rate = true;
    } else {
      r.hw_timebase = n > 0 ? n - 1 : 0;
    }
  }
  r.interval_ps = ps;
  r.interval_ns = uint32_t(std::min<uint64_t>(ps / 1000, 0xFFFFFFFFu));
  uint32_t m = uint32_t(cal.memory_size()) * 1024u;
  if (variant == 13 && m > 0) --m;
  const uint32_t limit = r.double_rate ? 524288u : 262144u;
  r.max_block = std::min<uint32_t>(m / uint32_t(oversample * r.interleave), limit);
  return r;
}

// Overhead comes off the memory before the doubling for double rate and the division by interleave
// and oversampling. A memory too small for the overhead gives 0 through the final clamp.
uint32_t max_samples(int variant, const nvr& cal, const trigger& trig, bool double_rate, int interleave,
                     int oversample) {
  const variant_info* v = variant_of(variant);
  if (!v || interleave < 1 || oversample < 1) return 0;
  int64_t m = int64_t(cal.memory_size()) * 1024;
  if (variant == 13 && m > 0) --m;
  if (trig.enabled) {
    // With a positive delay the unit counts past the block, so block plus delay must fit. With
    // 65536 samples, a delay of 100 percent and a step of 256, m becomes 32768, then 32768 - 35 -
    // 512 = 32221.
    if (trig.delay > 0) m = m * 100 / (trig.delay + 100);
    m -= int64_t(v->overhead) + 2 * int64_t(v->delay_step);
  } else {
    m -= v->overhead;
  }
  int64_t limit = 262144;
  if (double_rate) m *= 2, limit = 524288;
  m /= int64_t(interleave) * oversample;
  return uint32_t(std::clamp<int64_t>(m, 0, limit));
}

// Tries four dividers of 1 MHz and keeps the result closest to f. For f = 100 the period is 10000:
// divisors 8 and 10 saturate at 255 and reach 490 and 392, while divisor 100 with divider 100 hits
// 100 exactly, giving code 17.
frequency_choice choose_frequency(int32_t f) {
  frequency_choice best;
  if (f > 250000) f = 250000;
  if (f <= 0) return best;
  const int64_t p = (1000000 + f / 2) / f;
  static constexpr uint8_t codes[] = {5, 9, 17, 33};
  static constexpr int64_t divisors[] = {8, 10, 100, 1000};
  // The starting distance is that of the default 250000 setting, so a divider replaces it only
  // when strictly closer. On a tie the earlier entry stays.
  int64_t nearest = 250000 - f;
  for (int i = 0; i < 4; ++i) {
    const int64_t c = std::clamp<int64_t>(p / divisors[i], 1, 255);
    const int64_t achieved = 1000000 / (c * divisors[i]);
    const int64_t distance = achieved > f ? achieved - f : f - achieved;
    if (distance < nearest) {
      nearest = distance;
      best.code = codes[i];
      best.divider = uint8_t(c);
      best.achieved = uint32_t(achieved);
    }
  }
  return best;
}

// ---- trigger level and control word ----

uint8_t level_byte(int variant, const nvr& cal, const trigger& trig, const int ranges[2]) {
  // Any source other than A, external included, uses channel B's calibration.
  const int ch = trig.source != 0 ? 1 : 0;
  const int range = std::clamp(ranges[ch], 0, range_count - 1);
  int32_t gain = cal.gain(ch, range);
  if (gain == 0) gain = default_nvr(variant).gain(ch, range);
  if (gain == 0) gain = 16384;
  // This is the inverse of the scaling in convert_values, with 16384 as unit gain. With offset
  // 2048, threshold 1024 and unit gain, l is 3072, and l >> 4 is 192. The inverting variants 6, 7
  // and 12 then send 63, and generation 1 sends 64 * 102 / 256 + 77 = 102.
  const int32_t l = cal.offset(ch, range) + int32_t(int64_t(trig.threshold) * 16384 / gain);
  const variant_info* v = variant_of(variant);
  if (v && v->generation == 1) return uint8_t(((256 - (l >> 4)) * 102) / 256 + 77);
  if (variant == 6 || variant == 7 || variant == 12) return uint8_t(~(l >> 4));
  if (variant == 9) return uint8_t(l >> 8);
  return uint8_t(l >> 4);
}

namespace {

// A word is built by OR-ing one base, chosen by channel index, with one entry per channel, chosen
// by range index 0..10.
struct control_table {
  uint32_t base[3];
  uint32_t a[11], b[11];
};

// Extends bit 15 through the upper half, so 0x8019 becomes 0xFFFF8019.
constexpr uint32_t sx(uint32_t v) { return v & 0x8000 ? v | 0xFFFF0000u : v; }

constexpr control_table table_34 = {
    {0x1800, 0, 0x1000},
    {0, 0, 0, 16, 17, 24, 25, 9, sx(0x8019), sx(0x8009), sx(0x8008)},
    {0x2004, 0x2004, 0x2004, 0x2002, 0x4002, 0x2000, 0x4000, 0x4006, 0, 6, 0x6006}};
constexpr control_table table_5 = {
    {0x1800, 0, 0x1000},
    {0, 0, 0x11, 0x19, 0x8019, 0x9, 0x20008011, 0x20008010, 0x20000009, 0x20008009, 0x20008008},
    {0, 0, 0x14002, 0x14000, 0x10000, 0x14006, 0x2, 0x6002, 0x4006, 0x6, 0x6006}};
constexpr control_table table_6 = {
    {0x1000, 0x800, 0x1800},
    {0, 0x10, 0x19, 0x8019, 0x8018, 0x20000000, 0x20000011, 0x20008011, 0x20000009, 0x20008009, 0x20008008},
    {0x12004, 0x12002, 0x14000, 0x10000, 0x16000, 0x2004, 0x4002, 0x2, 0x4006, 0x6, 0x6006}};
// Differs from table_6 only in the entries for range index 5.
constexpr control_table table_7 = {
    {0x1000, 0x800, 0x1800},
    {0, 0x10, 0x19, 0x8019, 0x8018, 0x8008, 0x20000011, 0x20008011, 0x20000009, 0x20008009, 0x20008008},
    {0x12004, 0x12002, 0x14000, 0x10000, 0x16000, 0x16006, 0x4002, 0x2, 0x4006, 0x6, 0x6006}};
constexpr control_table table_8 = {
    {0, 0, 0},
    {0, 0x1, 0x10, 0x18, 0x19, 0x8011, 0x8019, 0x8018, 0x20008011, 0x20008019, 0x20008018},
    {0x12004, 0x14004, 0x12002, 0x12000, 0x14000, 0x10002, 0x10000, 0x16000, 0x2, 0, 0x6000}};
constexpr control_table table_9 = {
    {0, 0, 0},
    {0xC000, 0xE000, 0x8000, 0xA000, 0x2000, 0x4000, 0, 0x6000, 0x20004000, 0x20000000, 0x20006000},
    {0x10005, 0x10007, 0x10004, 0x10006, 0x10002, 0x10001, 0x10000, 0x10003, 0x1, 0, 0x3}};
constexpr control_table table_13 = {
    {0x1800, 0, 0x800},
    {0x1, 0x1, 0x1, 0x8001, 0x8011, 0x8009, 0x8008, 0x20008001, 0x20008019, 0x20008009, 0x20008008},
    {0x14004, 0x14004, 0x14004, 0x10004, 0x10002, 0x10006, 0x16006, 0x4, 0, 0x6, 0x6006}};

const control_table* table_of(int variant) {
  switch (variant) {
    case 3:
    case 4: return &table_34;
    case 5: return &table_5;
    case 6: return &table_6;
    case 7: return &table_7;
    case 8:
    case 10:
    case 11: return &table_8;
    case 9: return &table_9;
    case 13: return &table_13;
  }
  return nullptr;
}

}  // namespace

uint32_t control_word(const control_inputs& in) {
  const control_table* t = table_of(in.variant);
  if (!t) return in.previous;  // variant 12 keeps the word it has
  const int idx = std::clamp(in.channel_index, 0, 2);
  const int ra = std::clamp(in.range[0], 0, range_count - 1), rb = std::clamp(in.range[1], 0, range_count - 1);
  uint32_t w = in.variant == 13 && in.mode_flag ? 0x1000u : t->base[idx];
  w |= t->a[ra] | t->b[rb];
  if (in.variant == 5 && in.relays) {
    if (in.dc[0]) w |= 1u << 30;
    if (in.dc[1]) w |= 1u << 31;
  }
  // From variant 6 on, the upper half is repacked: bit 29 moves to 31, bit 16 to 28, and the two
  // dc flags take bits 30 and 29. Variant 6 with both ranges at 8, index 2 and no dc goes from
  // 0x2000580F to 0x8000580F.
  if (in.variant >= 6) {
    uint32_t top = 0;
    if (w & (1u << 29)) top |= 0x80;
    if (w & (1u << 16)) top |= 0x10;
    if (in.dc[0]) top |= 0x40;
    if (in.dc[1]) top |= 0x20;
    w = (w & 0xFFFFu) | top << 24;
  }
  return w;
}

// ---- counts of a block ----

namespace {

// Double rate keeps two samples per memory position, rounded up, so 1001 samples take 501
// positions. The result never exceeds the memory.
uint32_t kept_samples(const run_inputs& in) {
  uint64_t c = uint64_t(in.n) * uint64_t(std::max(in.oversample, 1));
  if (in.double_rate) c = (c + 1) / 2;
  c *= uint64_t(std::max(in.interleave, 1));
  return uint32_t(std::min<uint64_t>(c, in.memory_samples));
}

}  // namespace

run_counts generation0_counts(const run_inputs& in) {
  run_counts r;
  const int64_t f = in.v->counter_range, step = in.v->delay_step;
  const int64_t c = kept_samples(in);
  r.c = uint32_t(c);
  // The margin is halved with each slower timebase: 1500 at timebase 3 becomes 187.
  int64_t e = int64_t(in.v->margin) >> std::clamp(in.timebase, 0, 31);
  int64_t h = 0, g = 0;
  // The fixed leads h and g apply only while block, margin and 35 more counts fit in the counter
  // range. Otherwise they are dropped and e takes exactly what the block leaves.
  if (c < f - e - 35) h = 25, g = 10;
  else e = f - c;
  if (in.trig.enabled) {
    const int64_t d = in.trig.delay;
    r.first = d < 0 ? wrap(3 * f / 2 + c * d / 100 - g, f) : f / 2 - g;
    const int64_t m = c * (d + 100) / 100;
    r.q = int(f / step);
    r.read_offset = m - c;
    // Finds the smallest number of delay steps that covers m, and read_offset makes up for the
    // rounding. With c = 1000, delay 0 and step 256, q is 4 (1024 counts) and read_offset is 1000
    // - 1024 - 1000 - 5 = -1029. If no step count below f / step is enough, the values set above
    // stand.
    for (int64_t i = 1; i < f / step; ++i) {
      if (step * i >= m) {
        r.q = int(i);
        r.read_offset = m - step * i - c - 5;
        break;
      }
    }
  } else {
    r.q = 0;
    // Modulo f, this start lies h + g + e + c counts before f / 2. For variant 3 with c = 1000 it
    // is 12288 - 1035 = 11253, wrapped to 3061.
    r.first = wrap(3 * f / 2 - h - g - e - c, f);
    r.read_offset = 1 - h - c;
  }
  // Two interleaved converters share the memory in pairs, so the start must be even; read_start
  // applies the same rule to the read address.
  if (in.interleave == 2) r.first &= ~int64_t(1);
  r.first_state = uint32_t(r.first);
  return r;
}

int spartan_t(int t) {
  static constexpr int values[] = {-1, 3, 5};
  return t >= 0 && t < 3 ? values[t] : 6;
}

// Computes two plain counts, each placed below the counter range by the length it has to run, and
// then converts them to shift-register states. Untriggered with c = 1000 at timebase 0, e is 1000,
// first is 65535 - 1000 - 40 = 64495 and second is 65535 - 25 - 1000 = 64510.
run_counts generation1_counts(const run_inputs& in) {
  run_counts r;
  const int64_t f = in.v->counter_range;
  const int64_t c = kept_samples(in);
  r.c = uint32_t(c);
  int64_t e = int64_t(in.v->margin) >> std::clamp(in.timebase, 0, 31);
  int64_t g = 40, h = 25;
  // 65 is the sum of the leads g and h; without room for them, e absorbs the remainder, as on
  // generation 0.
  if (c >= f - e - 65) e = f - c, g = h = 0;
  const int64_t n = in.n, d = in.trig.delay;
  const int tt = spartan_t(in.timebase);
  if (!in.trig.enabled) {
    r.first = f - e - g;
    r.second = f - h - c;
    r.read_offset = 1 - h / 2 - c;
  } else if (in.ets) {
    r.mode_flag = in.trig.source == 0;
    const int64_t l = (n - 6) * d / 100;
    r.first = f + l - e - g;
    r.second = f - h - n - l - 1997;
    r.read_offset = -tt - h - n - 2000;
  } else {
    r.mode_flag = in.trig.source == 0 && !in.double_rate;
    // A negative delay moves samples from the second count to the first: with c = 1000 and -40
    // percent, o is -400, leaving 600 for the second. A positive delay lengthens the second
    // instead, to 1500 at 50 percent.
    if (d < 0) {
      const int64_t o = c * d / 100;
      r.first = f + o - e - g;
      r.second = f - h - c - o;
    } else {
      r.first = f - g;
      r.second = f - h - c * (d + 100) / 100;
    }
    r.read_offset = -h - tt - c;
  }
  r.first_state = index_to_lfsr17(r.first);
  r.second_state = index_to_lfsr17(r.second);
  uint8_t m = 0;
  if (in.timebase == 0) m |= 0x30;
  if (in.trig.enabled) m |= 8;
  // The direction flag acts in the opposite sense for an external source: bit 2 is set for
  // direction 0 on A or B, and for a non-zero direction on external.
  if ((in.trig.source != 2) != (in.trig.direction != 0)) m |= 4;
  if (in.trig.source == 2) m |= 1;
  r.mode = m;
  return r;
}

// Generation 0 addresses memory by plain count, generation 1 by shift-register state, so
// trigger_count must already be an index in both cases. A count of 100 with offset -1029 in a
// range of 8192 reads from 7263.
uint32_t read_start(int generation, uint32_t f, int interleave, int64_t trigger_count, int64_t read_offset) {
  int64_t at = wrap(trigger_count + read_offset, f);
  if (generation == 0) {
    if (interleave == 2) at = (at & 0xFFFF) & ~int64_t(1);
    return uint32_t(at);
  }
  return index_to_lfsr17(at);
}

// ---- counters ----

namespace {

// The forward tables map index to state and the inverse tables map state to index. The inverse
// tables have a slot for every bit pattern, so a masked state cannot index past the end. All ones
// is the one pattern outside each sequence, and it reads as index 0.
struct lfsr_tables {
  std::vector<uint32_t> forward14, inverse14, forward17, inverse17;
  lfsr_tables() {
    forward14.resize(lfsr14_period);
    inverse14.assign(1u << 14, 0);
    uint32_t s = 0;
    for (uint32_t i = 0; i < lfsr14_period; ++i) {
      forward14[i] = s;
      inverse14[s] = i;
      const uint32_t parity = uint32_t(__builtin_parity(s & 0x2015));
      // The feedback is inverted, so the sequence can start at 0 (0, 1, 2, 5, ...), while all ones
      // would repeat itself forever.
      s = ((2 * s + 1) ^ parity) & 0x3FFF;
    }
    forward17.resize(lfsr17_period);
    inverse17.assign(1u << 17, 0);
    s = 0;
    for (uint32_t i = 0; i < lfsr17_period; ++i) {
      forward17[i] = s;
      inverse17[s] = i;
      const bool equal = ((s >> 13) & 1) == ((s >> 16) & 1);
      s = ((2 * s) & 0x1FFFF) | (equal ? 1u : 0u);
    }
  }
};

const lfsr_tables& tables() {
  // The language serializes this initialization and the tables are const afterwards, so threads
  // can share them without a lock.
  static const lfsr_tables t;  // built once per process
  return t;
}

}  // namespace

uint32_t lfsr14_to_index(uint32_t state) { return tables().inverse14[state & 0x3FFF]; }
uint32_t lfsr17_to_index(uint32_t state) { return tables().inverse17[state & 0x1FFFF]; }
// Negative indices wrap to the end of the period, so -1 is the state just before 0.
uint32_t index_to_lfsr17(int64_t index) { return tables().forward17[size_t(wrap(index, lfsr17_period))]; }
uint32_t index_to_lfsr14(int64_t index) { return tables().forward14[size_t(wrap(index, lfsr14_period))]; }

// ---- ETS calibration ----

ets_limits ets_calibrate(const std::vector<uint16_t>& counts) {
  ets_limits l;
  std::vector<int64_t> cum(1501, 0);  // cum[i]: stored counts in 1..i
  for (uint16_t c : counts)
    if (c >= 1 && c <= 1499) ++cum[c];
  for (size_t i = 1; i < cum.size(); ++i) cum[i] += cum[i - 1];
  const int64_t all = int64_t(counts.size());
  auto in = [&](int from, int to) { return cum[size_t(std::clamp(to, 0, 1500))] - cum[size_t(std::clamp(from, 0, 1500))]; };
  l.lo = 1480;
  for (int i = 20; i < 1480; ++i) {
    const int64_t after = in(i, i + 20), before = in(i - 20, i);
    // The window above must hold over 2 percent of all counts and the one below more than a tenth
    // of that, so a few stray counts do not pass for the edge. With 1000 counts that means at
    // least 21 above and, for 21, at least 3 below. The search for hi mirrors this from the top.
    if (after * 50 > all && before * 10 > after) {
      l.lo = i;
      break;
    }
  }
  l.hi = 20;
  for (int i = 1479; i > 20; --i) {
    const int64_t before = in(i - 20, i), after = in(i, i + 20);
    if (before * 50 > all && after * 10 > before) {
      l.hi = i;
      break;
    }
  }
  return l;
}

// Interpolates linearly: hi gives 0 and lo a full interval. With lo 200, hi 1200 and 20000 ps, a
// count of 700 gives 10000. Counts beyond the limits are not clamped, and equal limits return 0 to
// avoid dividing by zero.
int64_t fine_position(int timebase, uint64_t interval_ps, const ets_limits& l, uint32_t phase_count) {
  if (timebase != 0 || l.hi == l.lo) return 0;
  return int64_t(interval_ps) * (int64_t(l.hi) - int64_t(phase_count)) / (int64_t(l.hi) - int64_t(l.lo));
}

// ---- value conversion ----

uint32_t raw_words(const conversion& c, uint32_t n) {
  const uint64_t k = uint64_t(std::max(c.oversample, 1));
  const uint64_t w = c.double_rate ? k * (uint64_t(n) + 1) / 2 : uint64_t(std::max(c.interleave, 1)) * k * n;
  return uint32_t(std::min<uint64_t>(w, 0xFFFFFFFFu));
}

int convert_values(const conversion& c, const std::vector<uint32_t>& words, int16_t* a, int16_t* b, uint32_t n) {
  // One slot per converter stream: the output array it feeds and the calibration applied to it.
  struct slot {
    int array = -1;  // 0 A, 1 B, -1 off
    int offset = 0, gain = 0;
  };
  slot s[2];
  const int oA = c.offset[0], gA = c.gain[0], oB = c.offset[1], gB = c.gain[1];
  const int corrected_a_offset = oA + c.io, corrected_a_gain = gA + 6 * c.ig;
  const int corrected_b_offset = oB - c.io, corrected_b_gain = gB - 6 * c.ig;
  // With double rate both slots feed one array in turn, and the converter borrowed from the other
  // channel gets the interleave correction. With mode_flag the converters are swapped, so slot 0
  // carries B and both are corrected.
  if (c.double_rate) {
    if (c.selection == 1) s[0] = {1, corrected_b_offset, corrected_b_gain}, s[1] = {1, oB, gB};
    else s[0] = {0, oA, gA}, s[1] = {0, corrected_a_offset, corrected_a_gain};
  } else if (c.mode_flag) {
    if (c.selection != 1) s[1] = {0, corrected_a_offset, corrected_a_gain};
    if (c.selection != 0) s[0] = {1, corrected_b_offset, corrected_b_gain};
  } else {
    if (c.selection != 1) s[0] = {0, oA, gA};
    if (c.selection != 0) s[1] = {1, oB, gB};
  }
  const int k = std::max(c.oversample, 1);
  const int32_t L = c.variant == 9 ? 32767 : 2047;
  const bool mirrored = c.variant == 6 || c.variant == 7 || c.variant == 13;
  int64_t factor[2];
  // Scaled so that k samples add up to their average in 1/256 units. At unit gain and k = 1 the
  // factor is 65536, so raw 3072 with offset 2048 adds 1024 * 256 and is stored as 1024.
  for (int i = 0; i < 2; ++i) factor[i] = int64_t(s[i].gain) * 16 / (int64_t(k) * 4);
  int32_t sum[2] = {0, 0};
  int count[2] = {0, 0};
  uint32_t stored[2] = {0, 0};
  int overflow = 0;
  int16_t* out[2] = {a, b};
  auto take = [&](int which, int32_t r) {
    const slot& sl = s[which];
    if (sl.array < 0) return;
    // These variants deliver inverted samples; with L = 2047, raw 1022 becomes 3072 before the
    // offset is removed.
    if (mirrored) r = 2 * L - r;
    const int arr = sl.array;
    // Adding as unsigned makes an excessive sum wrap instead of being undefined signed overflow.
    sum[arr] = int32_t(uint32_t(sum[arr]) + uint32_t(int32_t((int64_t(r) - sl.offset) * factor[which] / 256)));
    if (++count[arr] < k) return;
    int32_t v = sum[arr];
    // Clipping sets the overflow bit even for values past n or for a null array, because the
    // storage checks come afterwards.
    if (v < -(L * 256)) v = -(L * 256), overflow |= 1 << arr;
    if (v > L * 256) v = L * 256, overflow |= 1 << arr;
    if (stored[arr] < n && out[arr]) out[arr][stored[arr]] = int16_t(v >> 8);
    if (stored[arr] < n) ++stored[arr];
    sum[arr] = 0;
    count[arr] = 0;
  };
  const bool pairs = c.variant <= 7 || c.variant == 10 || c.variant == 12;
  const bool single_slot = !pairs && c.variant != 13;  // 8, 9, 11
  const int lone = c.selection == 1 ? 1 : 0;
  size_t alternate = 0;
  for (uint32_t w : words) {
    if (pairs) {
      // Two 8-bit samples share a word, the low byte first; the shift brings them to the 12-bit
      // scale of the offsets, so 0xC0 becomes 3072.
      take(0, int32_t((w & 0xFF) << 4));
      take(1, int32_t(((w >> 8) & 0xFF) << 4));
    } else if (c.variant == 13) {
      take(0, int32_t(w & 0xFFF));
      take(1, int32_t((w >> 12) & 0xFFF));
    } else if (single_slot) {
      int32_t r;
      if (c.variant == 9) {
        r = int16_t(uint16_t(w));
      } else {
        r = int32_t(w & 0xFFF);
        // Sign-extends a 12-bit two's complement sample: 0x800 becomes -2048.
        if (r & 0x800) r -= 0x1000;
      }
      // Interleaved words alternate between the slots, starting with slot 0. Words of an
      // unselected channel must still be stepped over, and take drops them because their slot is
      // off.
      if (c.interleave == 2) take(int(alternate++ & 1), r);
      else take(lone, r);
    }
  }
  return overflow;
}

}  // namespace pellar
