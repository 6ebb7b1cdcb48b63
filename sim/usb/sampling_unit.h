// The machinery the maker's sampling STM32 units share (the current
// Telva/Orrin unit and the USB Ebbla unit): a 128-byte EEPROM read in
// pieces (0x3D, address, 0x00, length), a block the unit captures on its
// own trigger (0x0D and its 11 bytes), the block fetch (0x3B, count hi, lo:
// count 16-bit samples on the data pipe), the force-trigger (0x00 0xFF 0x00)
// and block-stop (0xFF 0xFF 0xFF) commands, and streaming (0x0A start, 0x1A
// stop, 0x1B state: 1 while streaming, 3 when stopped) with the conversions
// of the enabled channels in ascending channel order on the data pipe, paced
// at 18 MHz / timer conversions a second of the platform clock.
//
// The block command: 0x0D; lower level hi, lo; upper level hi, lo; pre hi,
// lo; post hi, lo; edge (1 rising, 0 falling, 0xFF no trigger); trigger
// position among the enabled channels + 1. With no trigger the block is
// complete at once; with one, at the first crossing of the trigger
// channel's signal after `pre` scans (rising: a sample at or below the lower
// level, then one at or above the upper), and the block holds `pre` scans
// before that scan and `post` from it. A block whose signal never crosses
// waits for the force or the stop. The end of a block wait is answered
// with one 0x00 byte on the reply pipe, also when the block is stopped
// while that answer is pending.
//
// Each model decides the byte order of the samples, whether the trigger
// sample carries bit 15, and whether the force and stop commands are also
// taken on the second OUT pipe; its own commands come to on_command().
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/usb/firmware_units.h"

namespace sim::usb {

class sampling_unit : public stm32_unit {
 public:
  struct wire {
    bool little_endian_samples = true;  // data-pipe samples low byte first, else high byte first
    bool mark_trigger = true;           // the block's trigger sample carries bit 15
    bool second_out_controls = false;   // force and stop also taken on the second OUT pipe
    bool paced = true;                  // the stream at the timer's rate, else as fast as it is read
  };
  sampling_unit(stm32_unit::settings s, wire w);

  void set_eeprom(const std::array<uint8_t, 128>& image);
  std::array<uint8_t, 128> eeprom() const;

  // The raw value of `channel` (1 up) at scan `frame`; the default signal is
  // 1 + (7 x frame + 300 x channel) mod 4000.
  using signal_fn = std::function<uint16_t(int channel, uint64_t frame)>;
  void set_signal(signal_fn f);
  uint16_t signal(int channel, uint64_t frame) const;
  // Single conversions wait until release_single() while held.
  void hold_single(bool on);
  void release_single();
  // The stream's state query never answers 3.
  void never_stop(bool on) { never_stop_ = on; }

  // What the unit was told.
  std::vector<std::vector<uint8_t>> commands() const;  // each command-pipe write, in order
  void clear_commands();
  uint16_t mask() const;
  uint16_t timer() const;
  bool streaming() const;
  bool block_pending() const;
  uint64_t values_streamed() const;  // values sent on the data pipe since the stream started
  int forced() const { return forced_; }
  int stopped_blocks() const { return stops_; }

  void on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) final;

 protected:
  // A command of the model's own, with m_ held; bytes for the reply pipe go
  // into `reply`.
  virtual void on_command(unit& u, const uint8_t* data, size_t n, std::vector<uint8_t>& reply) = 0;
  // The value a conversion of `channel` gives at `frame`, with m_ held.
  virtual uint16_t raw(int channel, uint64_t frame) const { return signal_(channel, frame); }
  // The enabled channels in ascending order (channel 1 when none), with m_ held.
  std::vector<int> enabled() const;
  // A single conversion's reply, held back while single conversions are held.
  void single_reply(unit& u, std::vector<uint8_t> bytes, std::vector<uint8_t>& reply);

  mutable std::mutex m_;
  std::array<uint8_t, 128> eeprom_{};
  uint16_t mask_ = 0, timer_ = 0;
  uint8_t count_ = 0;

 private:
  void capture_block(const uint8_t* c);
  void finish_block(uint64_t first_frame);
  std::vector<uint8_t> sample_bytes(const std::vector<uint16_t>& v) const;

  wire w_;
  signal_fn signal_;
  std::vector<std::vector<uint8_t>> log_;
  bool streaming_ = false;
  bool hold_single_ = false;
  unit* held_unit_ = nullptr;
  std::vector<uint8_t> held_reply_;
  std::atomic<bool> never_stop_{false};
  // block
  bool block_pending_ = false;
  uint32_t pre_ = 0, post_ = 0;
  uint8_t edge_ = 0xFF, position_ = 1;
  int16_t upper_ = 0, lower_ = 0;
  std::vector<uint16_t> block_;
  // stream
  uint64_t sent_ = 0;
  uint32_t stream_start_ = 0;
  std::atomic<int> forced_{0}, stops_{0};
};

// 16-bit numbers on the units' wires.
inline void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline uint16_t get_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace sim::usb
