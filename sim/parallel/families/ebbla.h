// The parallel-port Ebbla on an LPT port (and, through adapter_reading,
// behind the parallel-port adapter): seven built-in sensors, two sockets
// for external sensors that identify themselves by a resistor, three
// reference inputs, a digital output and an LED. Each conversion answers
// with its own reading (no late readings).
//
// Conversions: IOCTL_PORT_CONVERT_EBBLA only (another request reads 0xFFFF
// and is a complaint). Control bytes: byte 0 the channel's multiplexer code
// (channels 1 to 14: E0 10 90 50 60 80 00 A0 C0 20 40 D0 30 B0; a code of
// none reads 0xFFFF and is a complaint), byte 1 the output byte (0 or 1,
// the digital output as last written), byte 2 zero.
//
// Registers: the data register takes 0xCE plus the digital output (0xCE
// off, 0xCF on); the control register takes 4 (LED on) or 6 (LED off).
// Anything else is a complaint.
//
// The signal (unit_model): channel n of the built-in sensors (1 to 7)
// reads n x 400; the external channels 8 and 9 read 1000 and 3000; the
// detect channels 10 and 11 read what the resistor plugged into socket 1
// or 2 gives on the unit's 100-kilohm divider, rounded up,
//   ceil(4095 x R / (R + 100)) for R kilohms,
// so that m x 100 / (4095 - m), truncated, gives R back; 4095 with nothing
// plugged (the default). The reference channels
// 12, 13 and 14 read 2047, 1024 and 3071. A fixed level (set_level,
// `ch<N>=`) replaces any of them, e.g. channel 12 across its 2047 +/- 9.
//
// Behind the adapter it takes the adapter codes (70 80 90 A0 60 10 00 50
// 30 40 20 B0 C0 D0 for channels 1 to 14; 0x3FFF for another); its output
// byte carries the digital output in bit 0 and the LED in bit 1, and the
// command's variant byte must be 2 (byte 1 always 1).
#pragma once
#include <cstdint>

#include "sim/parallel/families/unit_model.h"

namespace sim::parallel {

class ebbla_unit : public unit_model {
 public:
  static constexpr int32_t nothing_plugged = -1;
  ebbla_unit();

  // The resistor in socket 1 or 2, in kilohms (nothing_plugged: none).
  void plug_sensor(int socket, int32_t kilohms);
  int32_t sensor(int socket) const;
  // The digital output and the LED as the PC last set them (off until set).
  bool digital_output() const;
  bool led() const;

  static int lpt_channel(uint8_t code);      // 1..14, 0 for none
  static int adapter_channel(uint8_t code);  // 1..14, 0 for none
  // The detect reading of a resistor.
  static uint16_t detect_reading(int32_t kilohms);

  int32_t adapter_reading(uint8_t code, uint8_t outputs, uint8_t variant);

  bool answers_late() const override { return false; }
  uint32_t conversion_us() const override { return 25; }

 protected:
  void written(int reg, uint8_t value) override;
  uint16_t convert(uint32_t code, const uint8_t control[3]) override;
  uint16_t default_level(int channel) const override;
  bool has_channel(int channel) const override { return channel >= 1 && channel <= 14; }
  bool option(const std::string& key, const std::string& value, bool flag, std::string& error) override;

 private:
  int32_t sockets_[2] = {nothing_plugged, nothing_plugged};
  bool do_ = false, led_ = false, do_known_ = false;
};

}  // namespace sim::parallel
