// The Quarn single-channel converters on an LPT port (and, through
// adapter_reading, behind the parallel-port adapter): model 10 (8-bit,
// unipolar), 40 (8-bit, bipolar), 12 (12-bit, unipolar) and 42 (12-bit,
// bipolar), all on a 5 V span.
//
// The unit is powered from the data lines: it answers only while the
// data register holds 254 (as the PC last wrote it outside a conversion);
// before that every conversion reads 0xFFFF and is a complaint.
//
// Conversions: IOCTL_PORT_CONVERT_QUARN_A for the 8-bit models,
// IOCTL_PORT_CONVERT_QUARN_B for the 12-bit ones (the other request, or
// one of another family, reads 0xFFFF and is a complaint); the request's
// control bytes are not looked at. A reading answers the request before it
// (the port's pipelining).
//
// The signal (unit_model): channel 0 only, level 200 on the 8-bit models
// and 3000 on the 12-bit ones; set_volts puts the level where the driver's
// volts of the model turn back into the given voltage (unipolar r x 5 /
// full scale, bipolar (r - half) x 5 / half with half 127 or 2047), rounded.
//
// Behind the adapter the firmware's resolution (release 0x1001 and the USB
// unit 8-bit, 0x1004 12-bit) must be the unit's, else a complaint.
#pragma once
#include <cstdint>

#include "sim/parallel/families/unit_model.h"

namespace sim::parallel {

class quarn_unit : public unit_model {
 public:
  explicit quarn_unit(uint16_t model = 12);  // 10, 40, 12 or 42

  uint16_t model() const;
  uint16_t full_scale() const;  // 255 or 4095
  uint32_t own_request() const;
  bool powered() const;         // the data register holds 254
  void set_volts(double v);

  // A conversion behind the adapter, whose firmware speaks 12-bit readings
  // or not.
  int32_t adapter_reading(bool twelve_bit);

  bool answers_late() const override { return true; }
  uint32_t conversion_us() const override { return 20; }

 protected:
  void written(int reg, uint8_t value) override;
  uint16_t convert(uint32_t code, const uint8_t control[3]) override;
  uint16_t default_level(int channel) const override;
  bool has_channel(int channel) const override { return channel == 0; }
  bool option(const std::string& key, const std::string& value, bool flag, std::string& error) override;

 private:
  bool twelve_bit() const { return model_ == 12 || model_ == 42; }
  uint16_t model_;
  bool powered_ = false;
};

}  // namespace sim::parallel
