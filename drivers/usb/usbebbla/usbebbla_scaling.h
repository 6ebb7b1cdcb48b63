// The arithmetic that turns a USB Ebbla channel's calibrated count into a
// value in its sensor's units: a linear gain, a table of points, the
// resistance equation and the pH formula. Values are in units of 10 to
// the minus the record's places; 32767 and -32767 mark values above and
// below the scaling's range.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/common/ebbla_scale/ebbla_scale.h"

namespace usbebbla {

constexpr float mark_above = 32767, mark_below = -32767;
constexpr uint32_t fahrenheit_bit = 0x20000;

class IScaling {
 public:
  virtual ~IScaling() = default;
  // `raw` is the calibrated count taken as a signed 16-bit number.
  virtual float ToScaled(int16_t raw) const = 0;
  virtual int32_t ToRaw(float scaled) const = 0;
  virtual void SetTemperature(int16_t) {}  // tenths of a degree Celsius
  virtual uint32_t GetUnitFlags() const { return 0; }
  virtual bool IsEquation() const { return false; }
};

class ScalingLinear : public IScaling {
 public:
  ScalingLinear(int16_t offset, float gain, float min, float max) : offset_(offset), gain_(gain), min_(min), max_(max) {}
  float ToScaled(int16_t raw) const override;
  int32_t ToRaw(float scaled) const override;

 private:
  int16_t offset_;
  float gain_, min_, max_;
};

class ScalingLookUp : public IScaling {
 public:
  ScalingLookUp(std::vector<ebbla_scale::scale_record::fpoint> points, uint32_t out_of_range, float min, float max)
      : points_(std::move(points)), out_of_range_(out_of_range), min_(min), max_(max) {}
  float ToScaled(int16_t raw) const override;
  int32_t ToRaw(float scaled) const override;
  uint32_t GetUnitFlags() const override { return out_of_range_ & fahrenheit_bit ? 0x20001 : 0; }

 private:
  std::vector<ebbla_scale::scale_record::fpoint> points_;
  uint32_t out_of_range_;
  float min_, max_;
};

// The resistance of the built-in resistance channel, in kilo-ohms.
double ResistanceFromRaw(double raw);
int32_t RawFromResistance(double kilo_ohms);

class ScalingEquation : public IScaling {
 public:
  ScalingEquation(float min, float max) : min_(min), max_(max) {}
  float ToScaled(int16_t raw) const override;
  int32_t ToRaw(float scaled) const override;
  bool IsEquation() const override { return true; }

 private:
  float min_, max_;
};

class ScalingPH : public IScaling {
 public:
  explicit ScalingPH(int16_t temperature = 250) : temperature_(temperature) {}
  float ToScaled(int16_t raw) const override;
  // The first count of the pH input's range (-2048 to 2047) at which the
  // forward conversion reaches `scaled` or less: the forward conversion
  // falls as the count rises, so this is its exact inverse, bounded.
  int32_t ToRaw(float scaled) const override;
  void SetTemperature(int16_t t) override { temperature_ = t; }
  int16_t Temperature() const { return temperature_; }

 private:
  int16_t temperature_;
};

// A scaling made from a record by its method: 0 a table, 10 the
// resistance equation, 2 (or any other method when `others_ph`) the pH
// formula at 25.0 degrees, else linear.
std::unique_ptr<IScaling> MakeScaling(const ebbla_scale::scale_record& r, bool others_ph);

}  // namespace usbebbla
