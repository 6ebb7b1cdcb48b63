// The trace file is opened for appending, and each line goes out in one
// write under a lock, so lines from several threads never mix.
#include "platform/trace/trace.h"

#include "platform/text/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace platform::trace {
namespace {

struct trace_state {
  std::mutex m;
  int fd = -1;
  std::string path;
  std::atomic<bool> on{false};
};

trace_state& state() {
  static trace_state* s = new trace_state;
  return *s;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a trace that cannot be written is dropped, never fatal
    }
    p += w;
    n -= size_t(w);
  }
}

}  // namespace

bool open(const std::string& file) {
  trace_state& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;  // the trace stays as it was
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.path = file;
  s.on.store(true);
  return true;
}

void close() {
  trace_state& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.on.store(false);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.path.clear();
}

bool enabled() { return state().on.load(); }

std::string path() {
  trace_state& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.path;
}

void line(const std::string& text) {
  trace_state& s = state();
  if (!s.on.load(std::memory_order_relaxed)) return;
  // Texts carry the single-byte code page; the trace is read by a person.
  std::string out = platform::text::to_utf8(text);
  out += '\n';
  std::lock_guard<std::mutex> lock(s.m);
  if (s.fd >= 0) write_all(s.fd, out.data(), out.size());
}

void linef(const char* format, ...) {
  if (!enabled() || !format) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n >= 0) {
    std::vector<char> buf(size_t(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, again);
    line(std::string(buf.data(), size_t(n)));
  }
  va_end(again);
}

}  // namespace platform::trace
