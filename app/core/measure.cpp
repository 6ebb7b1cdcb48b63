// Waveform measurements and integer maths.
#include "app/core/measure.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace {

// Samples first..last (inclusive), n = last - first + 1.
struct span {
  uint32_t first;
  uint32_t last;
  uint32_t n;
};

// Levels are compared in the sample form's own arithmetic: int for 16-bit
// samples, double for float samples.
template <typename Level>
struct channel {
  Level mean;
  span whole;  // the whole cycles the mean was taken over
};

template <typename Level>
struct band {
  Level low;
  Level high;
};

// Mean of n samples from first: the 64-bit sum plus n / 2, divided by n.
int mean_of(const int16_t* s, uint32_t first, uint32_t n) {
  int64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += s[first + i];
  return static_cast<int16_t>((sum + n / 2) / static_cast<int64_t>(n));
}

double mean_of(const float* s, uint32_t first, uint32_t n) {
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += s[first + i];
  return sum / n;
}

// Mean absolute deviation from m over the span, a quarter of it.
int quarter_deviation(const int16_t* s, span sp, int m) {
  int64_t sum = 0;
  for (uint32_t i = sp.first; i <= sp.last; ++i) sum += std::abs(s[i] - m);
  return static_cast<int>(sum / static_cast<int64_t>(sp.n) / 4);
}

double quarter_deviation(const float* s, span sp, double m) {
  double sum = 0;
  for (uint32_t i = sp.first; i <= sp.last; ++i) sum += std::fabs(s[i] - m);
  return sum / sp.n / 4.0;
}

// Root of the mean square deviation from m over the span, in sample steps.
// The 16-bit form stays in integers up to the root: differences in 32 bits
// (a full-scale lop-sided block can be more than 32767 from its mean) and
// the squares in 64 bits (long full-scale blocks), the mean rounded down.
double rms_of(const int16_t* s, span sp, int m) {
  uint64_t sum = 0;
  for (uint32_t i = sp.first; i <= sp.last; ++i) {
    const int64_t d = static_cast<int32_t>(s[i]) - m;
    sum += static_cast<uint64_t>(d * d);
  }
  return std::sqrt(static_cast<double>(sum / sp.n));
}

double rms_of(const float* s, span sp, double m) {
  double sum = 0;
  for (uint32_t i = sp.first; i <= sp.last; ++i) {
    const double d = s[i] - m;
    sum += d * d;
  }
  return std::sqrt(sum / sp.n);
}

// The span between the first and last crossings of m of the kind (rising
// or falling) that spans longer; a crossing is never at index 0, so 0
// means none.
template <typename Sample, typename Level>
span crossing_span(const Sample* s, uint32_t count, Level m) {
  uint32_t rise_first = 0, rise_last = 0, fall_first = 0, fall_last = 0;
  bool was_above = s[0] > m;
  for (uint32_t i = 1; i < count; ++i) {
    const bool above = s[i] > m;
    if (above && !was_above) {
      if (rise_first == 0) rise_first = i;
      rise_last = i;
    } else if (!above && was_above) {
      if (fall_first == 0) fall_first = i;
      fall_last = i;
    }
    was_above = above;
  }
  const uint32_t rise_n = rise_last - rise_first + 1;
  const uint32_t fall_n = fall_last - fall_first + 1;
  if (fall_n > rise_n) return {fall_first, fall_last, fall_n};
  return {rise_first, rise_last, rise_n};
}

// The mean over whole cycles: the block's mean, taken again over the span
// between its crossings when that covers more than half the block.
template <typename Sample>
auto whole_cycles(const Sample* s, uint32_t count) {
  auto m = mean_of(s, 0, count);
  span sp = crossing_span(s, count, m);
  if (sp.n > count / 2)
    m = mean_of(s, sp.first, sp.n);
  else
    sp = {0, count - 1, count};
  return channel<decltype(m)>{m, sp};
}

template <typename Sample, typename Level>
band<Level> hysteresis(const Sample* s, const channel<Level>& ch) {
  const Level dev = quarter_deviation(s, ch.whole, ch.mean);
  return {ch.mean - dev, ch.mean + dev};
}

// A cycle starts at the first sample at or above the band after a sample
// below it.
class cycle_starts {
 public:
  template <typename Sample, typename Level>
  bool at(Sample v, const band<Level>& b) {
    if (v < b.low) {
      below_ = true;
    } else if (below_ && v >= b.high) {
      below_ = false;
      return true;
    }
    return false;
  }

 private:
  bool below_ = false;
};

// Cycles per second between the first and the last cycle start; 0 with
// fewer than two cycle starts.
template <typename Sample, typename Level>
double cycle_frequency(const int32_t* times, const Sample* s, uint32_t count,
                       const band<Level>& b, float total_time, float time_unit) {
  cycle_starts starts;
  uint32_t cycles = 0, first = 0, last = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!starts.at(s[i], b)) continue;
    if (cycles == 0) first = i;
    last = i;
    ++cycles;
  }
  if (cycles < 2) return 0;
  const double time =
      times ? static_cast<double>(static_cast<int64_t>(times[last]) - times[first]) * time_unit
            : static_cast<double>(last - first) * total_time / count;
  // Times that do not advance, or a zero or negative time base, give no
  // frequency at all.
  if (!(time > 0) || !std::isfinite(time)) return measure_invalid;
  return (cycles - 1) / time;
}

// Phase of the measured channel's cycle starts against the reference's, in
// degrees 0 up to 360.
template <typename Sample, typename Level>
double cycle_phase(const Sample* s, const Sample* ref, uint32_t count, const band<Level>& b,
                   const band<Level>& ref_band, double f, float total_time) {
  cycle_starts starts, ref_starts;
  uint32_t j = 0;  // the reference scan goes on from where it stopped
  int64_t sum = 0;
  uint32_t pairs = 0;
  for (uint32_t i = 0; i < count && j < count; ++i) {
    if (!starts.at(s[i], b)) continue;
    while (j < count) {
      const uint32_t k = j++;
      if (ref_starts.at(ref[k], ref_band)) {
        sum += static_cast<int64_t>(k) - i;
        ++pairs;
        break;
      }
    }
  }
  if (pairs == 0) return measure_invalid;
  double phase = (static_cast<double>(total_time) / count) *
                 (static_cast<double>(sum) / pairs) * f * 360.0;
  if (!(phase <= 360.0 && phase >= -360.0)) return measure_invalid;
  if (phase < 0) phase += 360.0;
  if (static_cast<float>(phase) == 360.0f) phase = 0;
  return phase;
}

// A result that does not fit a float (a huge scale, a tiny time base) is
// no reading.
float to_reading(double v) {
  if (!(std::fabs(v) <= FLT_MAX)) return measure_invalid;
  return static_cast<float>(v);
}

template <typename Sample>
float measure_block(const int32_t* times, const Sample* samples, float scale,
                    const Sample* samples2, uint32_t count, int16_t offset, float total_time,
                    float time_unit, uint32_t type, bool milli) {
  // No result is defined for other types, for fewer than two samples or
  // without the channels the type needs.
  if (type > measure_type::phase || samples == nullptr || count < 2) return measure_invalid;
  if (type == measure_type::phase && samples2 == nullptr) return measure_invalid;

  const auto ch = whole_cycles(samples, count);
  // A float block holding a non-number or an infinity has no finite mean
  // and cannot be measured.
  if (!std::isfinite(static_cast<double>(ch.mean))) return measure_invalid;
  const double milli_factor = milli ? 1000.0 : 1.0;

  switch (type) {
    case measure_type::dc:
      return to_reading((static_cast<double>(ch.mean) - offset) * scale * milli_factor);
    case measure_type::ac_rms:
      return to_reading(rms_of(samples, ch.whole, ch.mean) * scale * milli_factor);
    case measure_type::dbu: {
      const double r = rms_of(samples, ch.whole, ch.mean) * scale;
      if (r <= 0) return -1000.0f;
      return to_reading(20.0 * std::log10(r / static_cast<double>(0.775f)));
    }
    case measure_type::frequency:
      return to_reading(cycle_frequency(times, samples, count, hysteresis(samples, ch),
                                        total_time, time_unit));
    case measure_type::phase: {
      const auto b = hysteresis(samples, ch);
      const double f = cycle_frequency(times, samples, count, b, total_time, time_unit);
      if (f == 0 || f == measure_invalid) return measure_invalid;
      const auto ref = whole_cycles(samples2, count);
      if (!std::isfinite(static_cast<double>(ref.mean))) return measure_invalid;
      return to_reading(
          cycle_phase(samples, samples2, count, b, hysteresis(samples2, ref), f, total_time));
    }
  }
  return measure_invalid;
}

template <typename Out, typename Wide>
Out saturate(Wide v) {
  using limits = std::numeric_limits<Out>;
  if (v > static_cast<Wide>(limits::max())) return limits::max();
  if constexpr (std::is_signed_v<Out>)
    if (v < static_cast<Wide>(limits::min())) return limits::min();
  return static_cast<Out>(v);
}

}  // namespace

float measure_block_int16(const int32_t* times, const int16_t* samples, float scale,
                          const int16_t* samples2, [[maybe_unused]] float reserved,
                          uint32_t count, int16_t offset, float total_time, float time_unit,
                          uint32_t type, bool milli) {
  return measure_block(times, samples, scale, samples2, count, offset, total_time, time_unit,
                       type, milli);
}

float measure_block_float(const int32_t* times, const float* samples, float scale,
                          const float* samples2, [[maybe_unused]] float reserved,
                          uint32_t count, int16_t offset, float total_time, float time_unit,
                          uint32_t type, bool milli) {
  return measure_block(times, samples, scale, samples2, count, offset, total_time, time_unit,
                       type, milli);
}

uint16_t mul_div_round_u16(uint16_t a, uint16_t b, uint16_t c) {
  if (c == 0) return 0;
  // At most 65535 * 65535 + 32767: fits 32 bits.
  const uint32_t q = (static_cast<uint32_t>(a) * b + c / 2u) / c;
  return saturate<uint16_t>(q);
}

int16_t mul_div_round_s16(int16_t a, int16_t b, int16_t c) {
  if (c == 0) return 0;
  // At most 32768 * 32768 + 16383 in magnitude: fits 32 bits.
  const int32_t q = (static_cast<int32_t>(a) * b + c / 2) / c;
  return saturate<int16_t>(q);
}

uint32_t mul_div_round_u32(uint32_t a, uint32_t b, uint32_t c) {
  if (c == 0) return 0;
  // At most (2^32 - 1)^2 + 2^31: fits 64 bits.
  const uint64_t q = (static_cast<uint64_t>(a) * b + c / 2u) / c;
  return saturate<uint32_t>(q);
}

int32_t mul_div_round(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return 0;
  auto magnitude = [](int32_t v) {
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  };
  const bool negative = ((a < 0) + (b < 0) + (c < 0)) % 2 == 1;
  const int64_t q = mul_div_round_u32(magnitude(a), magnitude(b), magnitude(c));
  return saturate<int32_t>(negative ? -q : q);
}
