#include "platform/fs/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::fs {
namespace {

std::mutex hook_mutex;
io_fault_hook fault_hook;

int injected(const char* operation, const std::string& path) {
  std::lock_guard<std::mutex> g(hook_mutex);
  return fault_hook ? fault_hook(operation, path) : 0;
}

file_error error_of(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: return file_error::not_found;
    case EEXIST: return file_error::exists;
    case EWOULDBLOCK: return file_error::sharing_violation;
    case EACCES: case EPERM: case EROFS: case EISDIR: case ENXIO: return file_error::access_denied;
    default: return file_error::other;
  }
}

// Opens without blocking (a FIFO would wait for its other end) and without
// taking a terminal as the controlling one; only a regular file is kept,
// anything else is a file that cannot be opened. The descriptor blocks
// again for reads and writes; -1 with errno set on a failure.
int open_regular(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    ::close(fd);
    errno = e;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int open_regular_for_reading(const std::string& path) { return open_regular(path, O_RDONLY); }

void set_io_fault_hook(io_fault_hook hook) {
  std::lock_guard<std::mutex> g(hook_mutex);
  fault_hook = std::move(hook);
}

file::~file() { close(); }

file::file(file&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

file& file::operator=(file&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

file file::open(const std::string& path, access a, share s, disposition d, file_error* error) {
  file f;
  auto fail = [&](int e) {
    if (error) *error = error_of(e);
    return file();
  };
  if (const int e = injected("open", path)) return fail(e);
  int flags = a == access::read ? O_RDONLY : a == access::write ? O_WRONLY : O_RDWR;
  switch (d) {
    case disposition::create_always: case disposition::open_always: flags |= O_CREAT; break;
    case disposition::create_new: flags |= O_CREAT | O_EXCL; break;
    case disposition::open_existing: break;
  }
  const int fd = open_regular(path, flags);
  if (fd < 0) return fail(errno);
  // The lock comes before any emptying, so a busy file is never truncated.
  if (flock(fd, (s == share::none ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (d == disposition::create_always && ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  f.fd_ = fd;
  f.path_ = path;
  if (error) *error = file_error::none;
  return f;
}

long long file::read_at(uint64_t offset, void* buffer, size_t n) {
  if (fd_ < 0) return -1;
  size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd_, static_cast<char*>(buffer) + done, n - done, off_t(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += size_t(r);
  }
  return (long long)done;
}

long long file::write_at(uint64_t offset, const void* buffer, size_t n) {
  if (fd_ < 0) return -1;
  if (const int e = injected("write", path_)) {
    errno = e;
    return -1;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = pwrite(fd_, static_cast<const char*>(buffer) + done, n - done, off_t(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += size_t(w);
  }
  return (long long)done;
}

bool file::read_exact(uint64_t offset, void* buffer, size_t n) {
  return read_at(offset, buffer, n) == (long long)n;
}

bool file::write_exact(uint64_t offset, const void* buffer, size_t n) {
  return write_at(offset, buffer, n) == (long long)n;
}

bool file::truncate(uint64_t size) { return fd_ >= 0 && ftruncate(fd_, off_t(size)) == 0; }

int64_t file::size() const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool file::linked() const {
  struct stat st;
  return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

bool file::lock(share s) { return fd_ >= 0 && flock(fd_, (s == share::none ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0; }

void file::unlock() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

void file::close() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  fd_ = -1;
  path_.clear();
}

bool read_whole_file(const std::string& path, std::string& out, size_t limit) {
  file f = file::open(path, access::read, share::read_write, disposition::open_existing);
  if (!f.is_open()) return false;
  const int64_t n = f.size();
  if (n < 0) return false;
  out.resize(size_t(std::min<uint64_t>(uint64_t(n), limit)));
  return f.read_exact(0, out.data(), out.size());
}

bool read_regular_file(const std::string& path, std::string& out, size_t limit, std::string* refused) {
  auto refuse = [&](const std::string& why) {
    if (refused) *refused = why;
    return false;
  };
  const int fd = open_regular(path, O_RDONLY);
  if (fd < 0) {
    const int e = errno;
    return refuse(e == EACCES || e == EISDIR ? std::string("not a regular file") : std::string(std::strerror(e)));
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) > limit) {
    ::close(fd);
    return refuse(std::to_string(st.st_size) + " bytes, more than the " + std::to_string(limit) +
                  " a file of its kind holds");
  }
  // Read to one byte past the limit at most: a file that grows meanwhile
  // is refused too.
  out.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return refuse(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (out.size() > limit) {
      ::close(fd);
      out.clear();
      return refuse("more than the " + std::to_string(limit) + " bytes a file of its kind holds");
    }
  }
  ::close(fd);
  return true;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

namespace {
std::string temporary_name_beside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + base + ".part" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
}
}  // namespace

bool file::sync() { return fd_ >= 0 && ::fsync(fd_) == 0; }

replacement::replacement(const std::string& path) : path_(path), temp_(temporary_name_beside(path)) {
  out_ = file::open(temp_, access::read_write, share::none, disposition::create_new);
}

replacement::~replacement() { abandon(); }

void replacement::abandon() {
  if (out_.is_open()) out_.close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool replacement::commit() {
  if (!out_.is_open() || temp_.empty()) return false;
  bool ok = out_.sync();
  out_.close();
  if (ok && injected("rename", path_) != 0) ok = false;
  if (ok && ::rename(temp_.c_str(), path_.c_str()) != 0) ok = false;
  if (ok) temp_.clear();
  else abandon();
  return ok;
}

bool replace_whole_file(const std::string& path, const void* data, size_t n) {
  replacement r(path);
  if (!r.is_open()) return false;
  return r.out().write_exact(0, data, n) && r.commit();
}

}  // namespace platform::fs
