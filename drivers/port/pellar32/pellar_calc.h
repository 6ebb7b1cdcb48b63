// The Pellar family's arithmetic, apart from any transport: the variant
// table and the input ranges, the calibration memory's fields, checksum
// and older layouts, the timebase and block-size rules, the frequency
// output, the trigger level, the control word, the counts of a block on
// both gate-array generations, the linear-feedback counters of the
// Spartan generation, the ETS phase calibration, and the conversion of raw
// converter samples into calibrated values.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pellar {

// ---- variants ----
struct variant_info {
  uint16_t product;
  uint8_t generation;      // 0: 1854-byte stream; 1: the Spartan gate array
  uint16_t delay_step;     // r
  uint16_t margin;         // E
  uint16_t overhead;       // block overhead
  uint32_t counter_range;  // f
  uint16_t max_ets;
};
// nullptr for a variant outside 3..13.
const variant_info* variant_of(int variant);
inline bool valid_variant(int v) { return v >= 3 && v <= 13; }
inline bool valid_hw_version(int h) { return h >= 59 && h <= 62; }

constexpr int range_count = 11;
constexpr int32_t range_mv[range_count] = {10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
inline int lowest_range(int variant) { return variant >= 8 && variant <= 11 ? 0 : 2; }

// ---- the calibration memory (128 bytes, little-endian) ----
constexpr size_t nvr_size = 128;
using nvr_bytes = std::array<uint8_t, nvr_size>;

struct nvr {
  nvr_bytes b{};

  uint16_t checksum() const { return u16(0); }
  uint8_t layout() const { return b[4]; }
  bool interleave_capable() const { return b[5] != 0; }
  std::string batch() const { return std::string(reinterpret_cast<const char*>(&b[7]), 5); }
  int16_t offset(int channel, int range) const { return int16_t(u16(size_t(channel ? 34 : 12) + 2 * size_t(range))); }
  int16_t gain(int channel, int range) const { return int16_t(u16(size_t(channel ? 78 : 56) + 2 * size_t(range))); }
  uint16_t memory_size() const { return u16(100); }  // units of 1024 samples
  std::string date() const;                           // up to its terminating zero (8 bytes at most)
  bool relays() const { return b[110] != 0; }
  int8_t interleave_offset() const { return int8_t(b[111]); }
  int8_t interleave_gain() const { return int8_t(b[112]); }
  uint16_t fastest_ns() const { return u16(114); }
  uint8_t variant_byte() const { return b[117]; }

  uint16_t u16(size_t at) const { return uint16_t(b[at] | b[at + 1] << 8); }
  void put_u16(size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  }
};

// 0xDEAD plus the sum of bytes 2..127 as signed bytes, modulo 2^16.
uint16_t nvr_checksum(const nvr_bytes& b);
// Stores the checksum into bytes 0-1.
void seal(nvr_bytes& b);
// The variant's built-in default image (variants above 13 use variant 0's).
nvr default_nvr(int variant);
// A memory as read from the unit: valid (current layout with a good
// checksum, or an older layout with a good checksum and a non-zero rate,
// converted) into `out`; otherwise `out` is the variant's default image
// and the result false.
bool accept_nvr(const nvr_bytes& read, int variant, nvr& out);

// ---- settings that shape a block ----
struct trigger {
  bool enabled = false;
  int source = 0;     // 0 A, 1 B, 2 external
  int direction = 0;  // the direction flag
  int delay = 0;      // percent
  int threshold = 0;
};

// Interleave factor, double-rate choice and interval of a timebase.
struct timebase_choice {
  bool valid = false;
  int interleave = 1;
  bool double_rate_possible = false;
  bool double_rate = false;
  int hw_timebase = 0;
  uint64_t interval_ps = 0;  // units of 10^-12 s
  uint32_t interval_ns = 0;
  uint32_t max_block = 0;
};
// `channels` the selection (0 A, 1 B, 2 both; variant 10 a mask minus 1).
timebase_choice choose_timebase(int variant, const nvr& cal, int channels, bool ets, const trigger& trig, int timebase,
                                int oversample);
// The number of channels a selection gives (0: refused).
int channels_of(int variant, int selection);
// The largest block for the settings.
uint32_t max_samples(int variant, const nvr& cal, const trigger& trig, bool double_rate, int interleave,
                     int oversample);

struct frequency_choice {
  uint8_t code = 3;
  uint8_t divider = 0;
  uint32_t achieved = 250000;
};
// f > 0 (0 switches the output off, which the caller handles).
frequency_choice choose_frequency(int32_t f);

// ---- the values a run sends ----
// The trigger-level byte; a calibrated gain of 0 uses the default image's.
uint8_t level_byte(int variant, const nvr& cal, const trigger& trig, const int ranges[2]);

struct control_inputs {
  int variant = 3;
  int channel_index = 2;  // the selection with double rate on, else 2
  int range[2] = {8, 8};
  bool dc[2] = {false, false};
  bool relays = false;
  bool mode_flag = false;  // M of the generation-1 run
  uint32_t previous = 0;   // variant 12 keeps it
};
uint32_t control_word(const control_inputs& in);

struct run_counts {
  int64_t first = 0, second = 0;  // counts (before the counter-state conversion)
  uint32_t first_state = 0, second_state = 0;
  int q = 0;                 // trigger-delay step count (generation 0)
  int64_t read_offset = 0;
  uint8_t mode = 0;          // generation 1
  bool mode_flag = false;    // M
  uint32_t c = 0;            // samples kept in the unit's memory
};
struct run_inputs {
  const variant_info* v = nullptr;
  uint32_t memory_samples = 0;  // memory size x 1024
  uint32_t n = 0;
  int oversample = 1;
  int interleave = 1;
  bool double_rate = false;
  int timebase = 0;  // the hardware timebase
  trigger trig;
  bool ets = false;
};
run_counts generation0_counts(const run_inputs& in);
run_counts generation1_counts(const run_inputs& in);
// T(t) of the generation-1 read offset.
int spartan_t(int timebase);

// Where a block is read from: the trigger position (a count; generation 1
// converted from its counter state) plus the read offset, wrapped.
uint32_t read_start(int generation, uint32_t counter_range, int interleave, int64_t trigger_count,
                    int64_t read_offset);

// ---- counters of the Spartan generation ----
uint32_t lfsr14_to_index(uint32_t state);
uint32_t lfsr17_to_index(uint32_t state);
uint32_t index_to_lfsr17(int64_t index);  // wrapped into the sequence's period
uint32_t index_to_lfsr14(int64_t index);
constexpr uint32_t lfsr14_period = 16383, lfsr17_period = 131071;

// ---- ETS phase calibration ----
struct ets_limits {
  int lo = 1480, hi = 20;
};
// The limits from the stored phase counts.
ets_limits ets_calibrate(const std::vector<uint16_t>& counts);
// The trigger's position within a sample at timebase 0 (0 at others).
int64_t fine_position(int timebase, uint64_t interval_ps, const ets_limits& l, uint32_t phase_count);

// ---- value conversion ----
struct conversion {
  int variant = 3;
  int oversample = 1;
  int interleave = 1;
  bool double_rate = false;
  int selection = 0;      // 0 A, 1 B, 2 both
  bool mode_flag = false; // M
  int offset[2] = {2048, 2048};  // of the current ranges, A and B
  int gain[2] = {16384, 16384};
  int io = 0, ig = 0;
};
// Raw words a block of n values per channel takes.
uint32_t raw_words(const conversion& c, uint32_t n);
// Bytes per raw word on the transports: 2 on generation 0, 4 on generation 1.
inline uint32_t bytes_per_word(int variant) { return variant == 13 ? 4 : 2; }
// Converts `words` into a[] and b[] (n values each at most; a null array
// is skipped); returns the overflow bits (bit 0 A, bit 1 B).
int convert_values(const conversion& c, const std::vector<uint32_t>& words, int16_t* a, int16_t* b, uint32_t n);

}  // namespace pellar
