// The older USB Telva unit (product 0x1002, release 1) on the simulated
// bus: a kernel-driver unit with the pipe table of telva_wire.h (the
// isochronous stream IN 0x86, the command pipe OUT 0x01, the reply pipe IN
// 0x81) and 11 channels behind a multiplexer, channels 1 to 11 on the codes
// 0xA0, 0x90, 0x80, 0x70, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x00.
//
// Its 64-byte EEPROM (little-endian): byte 0 0xB4; 1-2 the maker's vendor
// id; 3-4 the product id 0x1002; 5-6 = 1; 7 = 0; 8 = 1; 9-10 the hardware
// version; 11 the variant code (0 TelvaA, 1 TelvaB; any other code can be
// given to try a driver on it); 19-28 the serial and batch text; 29-36 the
// calibration date text; 37-61 zero; 62-63 the check word (telva_wire.h).
//
// Its commands (command pipe; answers on the reply pipe):
//   {0x00}                          stop the stream; no answer;
//   17 bytes 01 00 rL rH out n c1..cn ...
//                                   start the stream: timer reload r, the
//                                   output byte, n slots (1 to 11) and their
//                                   codes; no answer;
//   17 bytes 02 00 00 00 out 01 c ...
//                                   one conversion of code c: 3 bytes
//                                   00, low seven bits << 1, high seven
//                                   bits << 1;
//   64 bytes 03 off d0..d60         EEPROM write of up to 61 bytes from
//                                   `off` (0 to 63): one byte, 1 (0 when
//                                   refused);
//   {0x04}                          the 64-byte EEPROM;
//   {0x05, s}                       the LED on (s = 1) or off (0): one byte, 1;
//   {0x06, out}                     the digital outputs (bit n output n); no answer.
// The bytes of a start or single command after its codes carry no meaning.
// A command of another length or with other fixed bytes is not taken and
// counts as a complaint (complaints()).
//
// The stream: while started and while the host's isochronous pipe runs,
// the unit converts 4,000,000 / (65536 - r) times a second of the platform
// clock, slot after slot, and each 1-ms frame carries the conversions of
// its millisecond, three bytes each (telva_wire.h), at most 33.
//
// Its signal: conversion n (0 up, counted per slot since the start) of
// channel c reads
//     v = (256 x c + n) mod 4096,
// and a single conversion of channel c reads v with n = 0, 256 x c; a
// code of no channel reads 0x3FFF. set_signal() puts another signal in
// place (a steady level, for instance).
//
// Faults: silent (commands taken, nothing answered, no frames), a silent
// stream (frames stop, commands are answered), answers of the wrong
// length, EEPROM writes spoiled, a wrong EEPROM check word, frames of a
// fixed length or with a wrong length in their descriptor (iso_frames.h),
// unplugging now or after a number of frames of a stream and re-plugging
// after a delay.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/usb/iso_frames.h"
#include "sim/usb/sim_usb.h"
#include "sim/usb/telva_wire.h"

namespace sim::usb {

class telva_older_unit : public behaviour {
 public:
  static constexpr int channels = 11;
  static constexpr std::array<uint8_t, channels> codes{0xA0, 0x90, 0x80, 0x70, 0x60, 0x50,
                                                       0x40, 0x30, 0x20, 0x10, 0x00};
  // The channel (1 to 11) of a multiplexer code; 0 for a code of none.
  static int channel_of(uint8_t code);

  struct options {
    uint8_t variant_code = 0;         // EEPROM byte 11
    std::string serial = "NT123/045"; // EEPROM bytes 19-28 (at most 10 characters)
    std::string date = "14Feb03";     // EEPROM bytes 29-36 (at most 8 characters)
    uint16_t hardware_version = 1;
    uint16_t release = 1;             // the descriptor's device release
    bool bad_checksum = false;
    uint32_t replug_ms = 500;         // how long a re-plug keeps it away
  };
  explicit telva_older_unit(const options& o);
  ~telva_older_unit() override;

  using eeprom_image = std::array<uint8_t, telva_wire::block_size>;
  static eeprom_image make_eeprom(const options& o);

  unit_config config() const;
  // Attaches a unit with this behaviour and binds it (the stream's frames
  // go to the bound unit).
  static std::shared_ptr<unit> attach(bus& b, const std::shared_ptr<telva_older_unit>& model);
  void bind(const std::shared_ptr<unit>& u);

  // The reading of channel `channel` (1 to 11) at its conversion `n`.
  using signal_fn = std::function<int32_t(int channel, uint64_t n)>;
  void set_signal(signal_fn f);
  static int32_t default_signal(int channel, uint64_t n);

  // Queues the frames due by the platform clock now (a thread does this
  // every millisecond of real time; a test with a manual clock calls it).
  void pump();

  // Faults.
  void silent(bool on);
  void silent_stream(bool on);
  void wrong_length(int delta, int count = 1);  // the next `count` answers carry `delta` bytes more (or fewer)
  void spoil_eeprom_writes(bool on);            // writes store their first byte changed
  void frame_bytes(uint32_t n);                 // 0: natural frames; else every frame carries exactly n bytes
  void claim_extra(int32_t delta);              // each frame's descriptor claims `delta` bytes more
  void unplug();                                // leaves the bus for good
  void replug(uint32_t delay_ms);               // leaves now, comes back after the delay
  void unplug_after_frames(uint32_t frames, int64_t replug_ms = -1);  // mid-stream, counted from its start

  // What it was told and what it did.
  eeprom_image eeprom() const;
  void set_eeprom(const eeprom_image& e);
  std::vector<std::vector<uint8_t>> commands() const;  // each command-pipe write, in order
  void clear_commands();
  bool streaming() const;
  uint16_t reload() const;
  std::vector<uint8_t> slots() const;  // the start's codes
  uint8_t outputs() const;
  bool led() const;
  uint32_t complaints() const;
  uint64_t frames_sent() const;   // frames queued since the stream started
  uint64_t conversions() const;   // conversions made since the stream started

  void on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) override;

 private:
  struct stream_source;
  void command(const uint8_t* d, size_t n, std::vector<uint8_t>& reply);  // with m_ held
  int32_t reading(uint8_t code, uint64_t n) const;                        // with m_ held
  void produce(unit& u);
  void leave(uint32_t delay_ms);

  options o_;
  mutable std::mutex m_;
  std::weak_ptr<unit> unit_;
  eeprom_image eeprom_{};
  signal_fn signal_;
  std::vector<std::vector<uint8_t>> log_;
  uint16_t reload_ = 0;
  std::vector<uint8_t> slots_;
  uint8_t outputs_ = 0;
  bool led_ = false;
  uint32_t complaints_ = 0;
  uint64_t conversions_ = 0;
  iso_frames stream_;
  bool silent_ = false, silent_stream_ = false, spoil_ = false;
  int length_delta_ = 0, length_count_ = 0;
  frame_pump pump_;  // last: it stops before the rest goes
};

}  // namespace sim::usb
