// The Telva and Tesca multiplexed converters on an LPT port (and, through
// adapter_reading, behind the parallel-port adapter).
//
// Variants: the Telva in its 10-bit variant (model 111) and its two 12-bit
// variants (112 and 113), and the 22-channel 10-bit Tesca (22). Each takes
// its own conversion request: 111 IOCTL_PORT_CONVERT_TELVA_B, 112
// IOCTL_PORT_CONVERT_EBBLA, 113 IOCTL_PORT_CONVERT_TELVA_A, the Tesca
// IOCTL_PORT_CONVERT_TESCA. Every Telva also answers channels 12 and 14
// of the TELVA_A request, which is how a Telva of unknown variant is told
// apart; any other request gets 0xFFFF and a complaint.
//
// A conversion request's control bytes: byte 0 the channel's LPT code (the
// request's code table names the channel, 1-based), byte 1 the output byte
// (its output bit must agree with output 1 as last written), byte 2 the
// settling byte of the previous conversion: the settling-table entry of
// the channel the previous request named, or 0. A reading answers the
// request before it (the port's pipelining).
//
// Code tables (LPT; adapter), channel 1 first:
//   TELVA_B (10-bit):            00 40 20 60 10 50 30 70 08 48 28 68 18 58
//   TELVA_A, EBBLA (12-bit):     50 90 10 E0 60 A0 20 C0 40 80 00 D0 30 B0
//   TESCA: 02 0C 04 08 00 09 05 01 0E 06 0A 02 0C 0A 06 0E 01 05 09 00 08 04
//          (and six more entries); a code two channels share names the
//          first of them, so such channels read the same input.
//   adapter, 10-bit:  00 10 20 30 40 50 60 70 80 90 A0 B0 C0 D0
//   adapter, 12-bit:  A0 90 80 70 60 50 40 30 20 10 00 B0 C0 D0
//   adapter, Tesca:   40 30 20 10 00 91 A1 81 71 61 51 41 31 50 60 70 80
//                     A0 90 01 11 21
// Settling table, channel 1 first: 08 08 08 08 08 10 10 10 10 10 10 10 10
// 08 08 08 08 08 08 10 10 10 08 08 08 10 10 10.
//
// Levels (the unit_model signal): channel n reads n x 256 on a 12-bit
// Telva, n x 64 on the 10-bit one and n x 40 on the Tesca; a Telva's
// channel 12 is its reference at half scale (2048, 10-bit 512) and its
// channel 14 reads 4095 (113), 4092 (112) or 1023 (111), the values its
// detection looks at (set_level moves them across the detection bands).
//
// Registers: the data register takes the parameter byte plus output 1's
// bit (parameter byte 204 on a 12-bit Telva, 114 on the 10-bit one, 185
// on the Tesca; output bit 1, the Tesca's 64); the control register takes
// 0 (output 2 on) or 1 (output 2 off). Anything else is a complaint.
//
// Behind the adapter the unit takes the adapter codes above; its output
// byte carries output 1 in bit 0 and output 2 in bit 1. As a USB Telva
// unit (set_usb, the word `usb`) it takes the 12-bit adapter codes in both
// variants, and its 10-bit variant answers 12-bit counts: the 10-bit
// reading times 4 plus the channel's conversion count mod 4 (two low bits
// of noise).
#pragma once
#include <cstdint>

#include "sim/parallel/families/unit_model.h"

namespace sim::parallel {

enum class telva_variant : uint16_t { tesca = 22, ten_bit = 111, twelve_bit_first = 112, twelve_bit_second = 113 };

class telva_unit : public unit_model {
 public:
  explicit telva_unit(telva_variant v = telva_variant::twelve_bit_second);

  telva_variant variant() const;
  uint16_t full_scale() const;             // 4095 or 1023
  uint32_t own_request() const;            // the conversion request it takes
  uint8_t parameter_byte() const;
  uint8_t output_bit() const;

  // Outputs 1 and 2 as the PC last set them (LPT registers or the
  // adapter's output byte); off until set.
  bool output1() const;
  bool output2() const;

  // The channel (1-based) a request's LPT code names, or an adapter code
  // for this variant; 0 for none.
  static int lpt_channel(uint32_t request, uint8_t code);
  int adapter_channel(uint8_t code) const;
  static uint8_t settling(int channel);  // 0 outside the table

  // A conversion behind the adapter: the reading of the channel its code
  // names (0x3FFF, and a complaint, for a code without a channel), with
  // the output byte it carried.
  int32_t adapter_reading(uint8_t code, uint8_t outputs, bool single);
  void set_usb(bool on);
  bool usb() const;

  bool answers_late() const override { return true; }
  uint32_t conversion_us() const override { return 100; }

 protected:
  void written(int reg, uint8_t value) override;
  uint16_t convert(uint32_t code, const uint8_t control[3]) override;
  uint16_t default_level(int channel) const override;
  bool has_channel(int channel) const override;
  bool option(const std::string& key, const std::string& value, bool flag, std::string& error) override;

 private:
  uint16_t full_scale_locked() const;
  telva_variant variant_;
  bool usb_ = false;
  bool out1_ = false, out2_ = false, out1_known_ = false;
  int previous_channel_ = 0;  // the channel the previous request named
  uint32_t previous_request_ = 0;
};

}  // namespace sim::parallel
