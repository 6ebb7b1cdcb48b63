/*
 * Translates between the PELLAR request structures and their fixed byte layouts, and recognises
 * the request codes. Each encode has a decode that reads the same offsets, so a layout change must
 * be made in both. The array parameters are plain pointers, so the caller must supply buffers of
 * the full stated size.
 */
#include "platform/parport/pellar.h"

#include <cstring>

#include "platform/bytes/bytes.h"

namespace platform::parport {

namespace pb = platform::bytes;

bool is_pellar_request(uint32_t code) {
  for (uint32_t c : pellar_codes)
    if (c == code) return true;
  return false;
}

std::string pellar_device_name(int index) { return "\\\\.\\PELLAR" + std::to_string(index); }

namespace pellar {

// The two 16-bit halves go out low half first, but each half has its high byte first: 0x11223344
// becomes 33 44 11 22.
void put_control_word(uint8_t out[4], uint32_t w) {
  out[0] = uint8_t(w >> 8);
  out[1] = uint8_t(w);
  out[2] = uint8_t(w >> 24);
  out[3] = uint8_t(w >> 16);
}

uint32_t get_control_word(const uint8_t in[4]) {
  // Each byte is widened before shifting, since a promoted int could overflow into its sign bit at
  // 24.
  return uint32_t(in[1]) | uint32_t(in[0]) << 8 | uint32_t(in[3]) << 16 | uint32_t(in[2]) << 24;
}

void encode(const start_block& s, uint8_t out[start_in]) {
  // Clears bytes 14 and 15, which no field below fills.
  std::memset(out, 0, start_in);
  pb::put_u16(out, s.base);
  out[2] = s.variant;
  out[3] = s.generation;
  put_control_word(out + 4, s.control_word);
  out[8] = s.prescaler;
  out[9] = s.divider;
  out[10] = s.mode;
  out[11] = s.level;
  out[12] = s.timebase;
  out[13] = s.rapid;
  pb::put_u32(out + 16, s.first);
  pb::put_u32(out + 20, s.second);
}

start_block decode_start(const uint8_t in[start_in]) {
  start_block s;
  s.base = pb::get_u16(in);
  s.variant = in[2];
  s.generation = in[3];
  s.control_word = get_control_word(in + 4);
  s.prescaler = in[8];
  s.divider = in[9];
  s.mode = in[10];
  s.level = in[11];
  s.timebase = in[12];
  s.rapid = in[13];
  s.first = pb::get_u32(in + 16);
  s.second = pb::get_u32(in + 20);
  return s;
}

void encode(const stop_reply& s, uint8_t out[stop_out]) {
  // The two fields cover bytes 0 to 5, so this keeps stale data out of bytes 6 and 7.
  std::memset(out, 0, stop_out);
  pb::put_u32(out + stop_trigger_offset, s.trigger);
  pb::put_u16(out + stop_phase_offset, s.phase);
}

stop_reply decode_stop(const uint8_t out[stop_out]) {
  return {pb::get_u32(out + stop_trigger_offset), pb::get_u16(out + stop_phase_offset)};
}

void encode(const identify_reply& r, uint8_t out[identify_out]) {
  // No clearing is needed, as the three fields fill all four bytes.
  pb::put_u16(out + identify_result_offset, r.result);
  out[identify_variant_offset] = r.variant;
  out[identify_hw_offset] = r.hw_version;
}

identify_reply decode_identify(const uint8_t out[identify_out]) {
  return {pb::get_u16(out + identify_result_offset), out[identify_variant_offset], out[identify_hw_offset]};
}

}  // namespace pellar

}  // namespace platform::parport
