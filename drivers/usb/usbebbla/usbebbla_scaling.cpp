/*
 * Converts calibrated counts to a sensor's scaled values and back, by a straight line, a table of
 * points, a resistance formula or a pH formula. MakeScaling picks the class from the record's
 * method, and callers then use ToScaled and ToRaw without knowing which they hold. The line and
 * the table give marks for values outside the record's range, while the two formulas hold them at
 * the nearest limit.
 */
#include "drivers/usb/usbebbla/usbebbla_scaling.h"

#include <algorithm>
#include <cmath>

namespace usbebbla {

namespace {
// A value against the scaling's range: the marks outside it.
float Limited(double v, float min, float max) {
  if (v > max) return mark_above;
  if (v < min) return mark_below;
  return float(v);
}
// The 16-bit truncation of a value that may lie far outside it.
int16_t Trunc16(double v) {
  // Infinity has no integer form, so it becomes the end of the range; a NaN fails the comparison
  // and gives -32767.
  if (!std::isfinite(v)) return v > 0 ? int16_t(32767) : int16_t(-32767);
  return int16_t(int64_t(std::clamp(v, -2147483648.0, 2147483647.0)));
}
}  // namespace

float ScalingLinear::ToScaled(int16_t raw) const {
  const int16_t v = Trunc16(double(gain_) * raw + offset_);
  return Limited(v, min_, max_);
}

int32_t ScalingLinear::ToRaw(float scaled) const {
  // A record without a gain is refused when it is read; this one divides by 1.
  const double g = gain_ != 0 ? gain_ : 1.0;
  return int32_t(std::clamp((double(scaled) - offset_) / g, -2147483648.0, 2147483647.0));
}

// The points must be in ascending order of raw count, because the search below is a binary one.
float ScalingLookUp::ToScaled(int16_t raw) const {
  if (points_.empty()) return float(raw);
  const auto& p = points_;
  const double r = raw;
  auto along = [&](size_t a, size_t b) {
    const double dr = double(p[b].raw) - p[a].raw;
    // Two points with the same count would divide by zero; the first one's value is used.
    if (dr == 0) return double(p[a].scaled);
    return p[a].scaled + (r - p[a].raw) * (double(p[b].scaled) - p[a].scaled) / dr;
  };
  double v;
  const bool below = r < p.front().raw, above = r > p.back().raw;
  if (below || above) {
    // Outside the table, 1 gives a mark, 2 holds the end point's value, 4 extends the end segment
    // (or holds the value if there is a single point), and other codes pass the count through.
    switch (out_of_range_ & 0xFFFF) {
      case 1:
        v = raw < 0 ? mark_below : mark_above;
        break;
      case 2:
        v = below ? p.front().scaled : p.back().scaled;
        break;
      case 4:
        v = p.size() < 2 ? (below ? p.front().scaled : p.back().scaled)
                         : below ? along(0, 1) : along(p.size() - 2, p.size() - 1);
        break;
      default:
        v = r;
        break;
    }
  } else {
    // The first point at or above the count, and the one before it.
    const auto at = std::lower_bound(p.begin(), p.end(), r, [](const auto& q, double x) { return q.raw < x; });
    // With points 0:0, 100:50 and 200:80, a count of 150 finds the third point and gives 50 + 50 *
    // 30 / 100 = 65. j is 0 only when the count equals the first point's.
    const size_t j = size_t(at - p.begin());
    v = j == 0 ? p[0].scaled : along(j - 1, j);
  }
  return Limited(v, min_, max_);
}

int32_t ScalingLookUp::ToRaw(float scaled) const {
  if (points_.empty()) return int32_t(scaled);
  const auto& p = points_;
  const double x = scaled;
  // The segment that holds the value, whichever way the scaled column runs;
  // outside the column the raw count of its nearer end.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    const double a = p[i].scaled, b = p[i + 1].scaled;
    // The first segment that holds the value wins, so a column that turns back gives the lowest
    // matching count.
    if ((x >= std::min(a, b)) && (x <= std::max(a, b))) {
      if (a == b) return int32_t(p[i].raw);
      return int32_t(p[i].raw + (x - a) * (double(p[i + 1].raw) - p[i].raw) / (b - a));
    }
  }
  const bool rising = p.back().scaled >= p.front().scaled;
  const bool past_first = rising ? x < p.front().scaled : x > p.front().scaled;
  return int32_t(past_first ? p.front().raw : p.back().raw);
}

// A divider with 100000 ohms, result in thousands of ohms: a count of 819 gives 0.5 of 2.5 and so
// 25. A count of 4095 divides by zero and gives infinity, which ToScaled clamps to the maximum.
double ResistanceFromRaw(double raw) {
  const double v = raw / 4095 * 2.5;
  return v * 100000 / (2.5 - v) / 1000;
}

int32_t RawFromResistance(double r) {
  const double ohms = r * 1000;
  if (ohms + 100000 == 0) return 0;
  return int32_t(std::clamp((ohms * 2.5 / (ohms + 100000)) / 2.5 * 4095, -2147483648.0, 2147483647.0));
}

float ScalingEquation::ToScaled(int16_t raw) const {
  const double v = ResistanceFromRaw(raw);
  if (std::isnan(v)) return min_;
  return float(std::clamp(v, double(min_), double(max_)));
}

int32_t ScalingEquation::ToRaw(float scaled) const { return RawFromResistance(scaled); }

namespace {
// Temperature is in tenths of a degree Celsius, so 250 makes t 2981, and the result is in
// hundredths of pH. At that temperature a count of 100 gives a = 437, c = 209 and 491, which is pH
// 4.91; a count of 0 gives 700.
int32_t PhForward(int32_t raw, int16_t temperature) {
  const int32_t t = temperature + 2731;
  if (t == 0) return 700;
  const int32_t a = int16_t(int32_t(raw * 4.3753));
  const int32_t b = (a * 2981 + t / 2) / t;
  const int32_t c = (b * 4775 + 5000) / 10000;
  return std::clamp(700 - c, 0, 1400);
}
}  // namespace

float ScalingPH::ToScaled(int16_t raw) const { return float(PhForward(raw, temperature_)); }

// The pH falls as the count rises, so the first count that reaches the value is the lowest one. A
// value below 0 is never reached and gives 2047.
int32_t ScalingPH::ToRaw(float scaled) const {
  for (int32_t r = -2048; r <= 2047; ++r)
    if (PhForward(r, temperature_) <= scaled) return r;
  return 2047;
}

std::unique_ptr<IScaling> MakeScaling(const ebbla_scale::scale_record& r, bool others_ph) {
  switch (r.method) {
    case 0: return std::make_unique<ScalingLookUp>(r.points, r.out_of_range, r.min, r.max);
    case 10: return std::make_unique<ScalingEquation>(r.min, r.max);
    case 1: return std::make_unique<ScalingLinear>(r.offset, r.gain, r.min, r.max);
    default:
      // The pH scaling starts at 25.0 degrees.
      if (others_ph) return std::make_unique<ScalingPH>(250);
      return std::make_unique<ScalingLinear>(r.offset, r.gain, r.min, r.max);
  }
}

}  // namespace usbebbla
