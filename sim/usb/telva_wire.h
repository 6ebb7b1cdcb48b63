// The bytes the maker's kernel-driver Telva units share on the wire: the
// older USB Telva unit (telva_older_unit.h) and the USB units behind the
// parallel-port adapter's protocol (parport_adapter.h) answer these the
// same way.
//
// - The pipe table: 0 the isochronous stream IN (0x86), 1 the command pipe
//   OUT (0x01), 2 the reply pipe IN (0x81).
// - The 64-byte stored block (the unit's EEPROM): its check word in bytes
//   62-63, 188 plus bytes 0-61 taken as signed bytes (eeprom_sum.h),
//   little-endian. Command `first` answers the whole block; command
//   `first` + 1 with one argument byte (the LED) answers one byte, 1.
// - A conversion's reading v (at most 14 bits) as a single conversion
//   answers it: byte 1 = low seven bits << 1, byte 2 = high seven bits << 1,
//   the other bytes 0 (the reading is (byte 2 >> 1) x 128 + (byte 1 >> 1)).
// - A conversion in the isochronous stream: three bytes, (slot << 1) | 1,
//   (low seven bits << 1) | 1, high seven bits << 1, where the slot is the
//   channel's position in the start command.
// - The pacing: the unit converts 4000000 / (65536 - reload) times a second
//   (one slot after the other) and sends, in each 1-ms frame, the
//   conversions of that millisecond, whole, at most as many as the frame's
//   stride holds.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/usb/usb.h"

namespace sim::usb::telva_wire {

constexpr size_t block_size = 64;
constexpr uint32_t stride = 100;        // bytes a frame of the stream holds
constexpr uint32_t frames_per_read = 400;
constexpr uint32_t conversion_bytes = 3;

// The three pipes, in the order of the pipe table.
std::vector<platform::usb::pipe_info> pipes();

// The check word into bytes 62-63.
void seal(std::array<uint8_t, block_size>& block);
bool sealed(const std::array<uint8_t, block_size>& block);

// The stored-block and LED commands at `first` and `first` + 1: true when
// the command was one of them, with its answer in `reply`.
bool block_command(uint8_t first, const std::array<uint8_t, block_size>& block, const uint8_t* d, size_t n,
                   std::vector<uint8_t>& reply);

// A single conversion's answer of `length` bytes.
std::vector<uint8_t> single_answer(int32_t reading, size_t length);

// Appends one conversion of the stream.
void put_conversion(std::vector<uint8_t>& out, size_t slot, int32_t reading);

// The conversions 1-ms frame `m` (1 up) of a stream carries at `reload`,
// at most `cap`.
uint64_t conversions_in_frame(uint64_t m, uint16_t reload, uint64_t cap);

// The 14 bits a reading goes out with.
int32_t clamp_reading(int32_t reading);

}  // namespace sim::usb::telva_wire
