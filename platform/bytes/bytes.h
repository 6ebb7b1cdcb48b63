// Little-endian field-by-field encoding of binary layouts with fixed-width
// types. Every on-disk and on-wire layout goes through here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform::bytes {

inline void put_u8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void put_u16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void put_u64(uint8_t* p, uint64_t v) { put_u32(p, uint32_t(v)); put_u32(p + 4, uint32_t(v >> 32)); }
inline void put_i16(uint8_t* p, int16_t v) { put_u16(p, uint16_t(v)); }
inline void put_i32(uint8_t* p, int32_t v) { put_u32(p, uint32_t(v)); }
inline void put_f32(uint8_t* p, float v) { uint32_t u; std::memcpy(&u, &v, 4); put_u32(p, u); }
inline void put_f64(uint8_t* p, double v) { uint64_t u; std::memcpy(&u, &v, 8); put_u64(p, u); }

inline uint8_t get_u8(const uint8_t* p) { return p[0]; }
inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | (uint64_t(get_u32(p + 4)) << 32); }
inline int16_t get_i16(const uint8_t* p) { return int16_t(get_u16(p)); }
inline int32_t get_i32(const uint8_t* p) { return int32_t(get_u32(p)); }
inline float get_f32(const uint8_t* p) { uint32_t u = get_u32(p); float v; std::memcpy(&v, &u, 4); return v; }
inline double get_f64(const uint8_t* p) { uint64_t u = get_u64(p); double v; std::memcpy(&v, &u, 8); return v; }

// Appends fields to a growing buffer.
class writer {
 public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { grow(2); put_u16(end(2), v); }
  void u32(uint32_t v) { grow(4); put_u32(end(4), v); }
  void u64(uint64_t v) { grow(8); put_u64(end(8), v); }
  void i16(int16_t v) { u16(uint16_t(v)); }
  void i32(int32_t v) { u32(uint32_t(v)); }
  void f32(float v) { grow(4); put_f32(end(4), v); }
  void f64(double v) { grow(8); put_f64(end(8), v); }
  // A fixed-size text field: the text's bytes, cut to `size` - 1, then NULs.
  void text(const std::string& s, size_t size);
  void raw(const void* data, size_t n);
  void zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }
  const std::vector<uint8_t>& data() const { return buf_; }
  std::vector<uint8_t>& data() { return buf_; }
  size_t size() const { return buf_.size(); }

 private:
  void grow(size_t n) { buf_.resize(buf_.size() + n); }
  uint8_t* end(size_t n) { return buf_.data() + buf_.size() - n; }
  std::vector<uint8_t> buf_;
};

// Reads fields from a buffer with a bounds check: a read past the end
// yields zeros and marks the reader failed, so a short input is told apart.
class reader {
 public:
  reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  explicit reader(const std::vector<uint8_t>& v) : p_(v.data()), n_(v.size()) {}
  uint8_t u8() { return take(1) ? get_u8(at()) : 0; }
  uint16_t u16() { return take(2) ? get_u16(at()) : 0; }
  uint32_t u32() { return take(4) ? get_u32(at()) : 0; }
  uint64_t u64() { return take(8) ? get_u64(at()) : 0; }
  int16_t i16() { return int16_t(u16()); }
  int32_t i32() { return int32_t(u32()); }
  float f32() { return take(4) ? get_f32(at()) : 0.0f; }
  double f64() { return take(8) ? get_f64(at()) : 0.0; }
  // A fixed-size text field: the bytes up to the first NUL, at most `size`.
  std::string text(size_t size);
  bool raw(void* out, size_t n);
  void skip(size_t n) { take(n); }
  size_t position() const { return pos_; }
  size_t remaining() const { return pos_ <= n_ ? n_ - pos_ : 0; }
  bool ok() const { return ok_; }

 private:
  bool take(size_t n) {
    if (!ok_ || n > n_ - pos_) { ok_ = false; pos_ = n_; last_ = n_; return false; }
    last_ = pos_; pos_ += n; return true;
  }
  const uint8_t* at() const { return p_ + last_; }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  size_t last_ = 0;
  bool ok_ = true;
};

}  // namespace platform::bytes
