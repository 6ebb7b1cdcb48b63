// The Dravo two-channel 12-bit converter on an LPT port (and, through
// adapter_reading, behind the parallel-port adapter), with or without its
// accessory.
//
// Channels 0 (A) and 1 (B). A reading is 12-bit with 2048 at 0 V: the
// input in millivolts on the channel's range gives
//   reading = 2048 + floor(mV x 2047.5 / range + 1/2), clamped to 0..4095,
// so that reading - 2048 = mV x 2047500 / (range x 1000) as the driver
// turns it back. Inputs default to +1000 mV on A and -500 mV on B
// (set_input_mv); a fixed level (set_level, `ch0=`/`ch1=`) replaces that.
//
// Conversions: IOCTL_PORT_CONVERT_DRAVO without the accessory,
// IOCTL_PORT_CONVERT_DRAVO_ADAPTER with it (the other request, or one of
// another family, reads 0xFFFF and is a complaint). The control byte at
// request offset 2 names the channel: the idle byte plus 0x10 for A, plus
// 0x30 for B, the idle byte being 0x0F without and 0x07 with the accessory;
// offsets 3 and 4 are not looked at. A reading answers the request before
// it (the port's pipelining).
//
// Registers, as the PC writes them outside conversions:
// - power-up pulse: data 0, then control 0x0B (counted; a unit made with
//   `needs_pulse` reads 0xFFFF until it had one);
// - idle: data 0x0F (0x07 with the accessory), control 4;
// - accessory sense: status bit 3 follows control bit 1 (the value 2) on a
//   unit without the accessory and control bit 2 (the value 4) on one with
//   it; the other status bits read 0x77;
// - range shift register: data bit 4 carries a bit, a rising edge of data
//   bit 6 clocks it in, most significant bit first; a write with bits 4 and
//   6 clear after a clock, then one with bit 4 set and bit 6 clear, loads
//   the last eight bits as the range byte (fewer or more than eight bits
//   since the last load is a complaint). The range byte's high nibble is
//   channel A's range, its low nibble B's (the driver's bit tables; 0 is
//   5000 mV, the range at power-up). A nibble of neither table is a
//   complaint and counts as 5000 mV.
// Data bytes other than 0 with a low nibble other than 0x0F or 0x07, or
// with bit 5 or 7 set, and control bytes other than 0x0B, 4 and 2, are
// complaints.
//
// Behind the adapter the range byte comes with every command and the
// reading goes out as the two's-complement value 2048 - reading (a unit
// that stopped answering reads 4095 there); the identify command answers
// the accessory flag.
#pragma once
#include <cstdint>

#include "sim/parallel/families/unit_model.h"

namespace sim::parallel {

class dravo_unit : public unit_model {
 public:
  explicit dravo_unit(bool accessory = false, bool needs_pulse = false);

  bool accessory() const;
  uint8_t idle_byte() const;  // 0x0F, or 0x07 with the accessory
  // The range byte last loaded (LPT) or sent (adapter), and the ranges in
  // millivolts it selects for A (0) and B (1).
  uint8_t range_byte() const;
  uint32_t range_mv(int channel) const;
  // Bits clocked in since the last load, and loads so far.
  uint32_t bits_pending() const;
  uint32_t loads() const;
  uint32_t power_pulses() const;
  void set_input_mv(int channel, double mv);

  // The range of a nibble of the range byte (0 for none), and the nibble
  // of a range (the driver's tables: A's bits are the high nibble).
  static uint32_t range_of_nibble(int channel, uint8_t nibble);

  // A conversion behind the adapter: the signed value 2048 - reading of
  // channel 0 or 1 with the range byte and accessory mode it carried.
  int32_t adapter_reading(int channel, uint8_t range, bool accessory_mode);

  bool answers_late() const override { return true; }
  uint32_t conversion_us() const override;

 protected:
  void written(int reg, uint8_t value) override;
  uint8_t drive_status(uint8_t data, uint8_t control) override;
  uint16_t convert(uint32_t code, const uint8_t control[3]) override;
  uint16_t default_level(int channel) const override;
  bool has_channel(int channel) const override { return channel == 0 || channel == 1; }
  bool option(const std::string& key, const std::string& value, bool flag, std::string& error) override;

 private:
  uint32_t range_locked(int channel) const;
  bool accessory_, needs_pulse_;
  bool powered_ = false;
  double input_mv_[2] = {1000.0, -500.0};
  uint8_t range_ = 0;
  uint32_t shift_ = 0, bits_ = 0, loads_ = 0, pulses_ = 0;
  // The write before, and the one before that, of the data register.
  uint8_t data_before_ = 0, data_before2_ = 0;
  bool clocked_ = false;  // the write before was a clock
};

}  // namespace sim::parallel
