// The out-of-line parts of the byte-order helper: text and raw fields.
#include "platform/bytes/bytes.h"

namespace platform::bytes {

void writer::text(const std::string& s, size_t size) {
  if (size == 0) return;
  // The text as a C string would hold it: up to its first NUL, cut so that
  // one NUL always fits.
  size_t n = s.find('\0');
  if (n == std::string::npos) n = s.size();
  if (n > size - 1) n = size - 1;
  buf_.insert(buf_.end(), s.begin(), s.begin() + std::ptrdiff_t(n));
  zeros(size - n);
}

void writer::raw(const void* data, size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + n);
}

std::string reader::text(size_t size) {
  if (!take(size) || size == 0) return {};
  const char* p = reinterpret_cast<const char*>(at());
  size_t n = 0;
  while (n < size && p[n] != '\0') ++n;
  return std::string(p, n);
}

bool reader::raw(void* out, size_t n) {
  if (!take(n)) {
    if (n > 0) std::memset(out, 0, n);
    return false;
  }
  if (n > 0) std::memcpy(out, at(), n);
  return true;
}

}  // namespace platform::bytes
