// Files opened with the sharing rules the program relies on: a handle
// opened without sharing holds an exclusive lock for its life, one opened
// with sharing a shared lock, so copies of the program see each other's
// busy files (outside programs are not detected). Only regular files open:
// a FIFO, a folder or a device is refused at once (access_denied), never
// waited on. Positional reads and writes; tests can inject failures.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::fs {

enum class access { read, write, read_write };
// What other handles may do while this one is open.
enum class share { none, read, write, read_write };
enum class disposition {
  create_always,  // create, or empty an existing file
  create_new,     // create; fail when it exists
  open_existing,  // fail when missing
  open_always     // open, or create when missing
};
enum class file_error { none, not_found, exists, sharing_violation, access_denied, other };

class file {
 public:
  file() = default;
  ~file();
  file(file&& other) noexcept;
  file& operator=(file&& other) noexcept;
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  static file open(const std::string& path, access a, share s, disposition d,
                   file_error* error = nullptr);

  bool is_open() const { return fd_ >= 0; }
  // Bytes read or written, or -1 on an error; a short count at the end of
  // the file for reads.
  long long read_at(uint64_t offset, void* buffer, size_t n);
  long long write_at(uint64_t offset, const void* buffer, size_t n);
  // Reads or writes exactly n bytes; false otherwise.
  bool read_exact(uint64_t offset, void* buffer, size_t n);
  bool write_exact(uint64_t offset, const void* buffer, size_t n);
  bool truncate(uint64_t size);
  // Writes what the system holds of the file to the disk; false on an error.
  bool sync();
  int64_t size() const;  // -1 on an error
  // False when the file has no name any more (removed, or replaced by
  // another file under its name) or on an error.
  bool linked() const;
  void close();
  // The sharing lock of an open handle taken again or given up while the
  // handle stays open: exclusive (share::none) or shared, never waiting;
  // false, with the lock as it was, when another handle holds one that
  // conflicts (the sharing failure of an open).
  bool lock(share s);
  void unlock();

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens a regular file for reading as file::open does (never blocking in
// the open, anything but a regular file refused), without a lock: a POSIX
// descriptor the caller closes, or -1 with errno set (EACCES for a FIFO or
// a device, EISDIR for a folder).
int open_regular_for_reading(const std::string& path);

// Whole-file helpers.
bool read_whole_file(const std::string& path, std::string& out, size_t limit = SIZE_MAX);
// Reads a whole file that is a regular file of at most `limit` bytes (a
// FIFO, a device or a folder is never opened for reading, so nothing
// blocks or grows without end); false otherwise, with the reason in
// `refused` ("not a regular file", "3221225472 bytes, more than the
// 16777216 a file of its kind holds", or the system's error text).
bool read_regular_file(const std::string& path, std::string& out, size_t limit, std::string* refused = nullptr);
bool remove_file(const std::string& path);
// Writes a whole file under a temporary name beside it and then renames it
// over `path`, so that the name holds either its old file or the whole new
// one; false (with nothing left behind) when any step fails.
bool replace_whole_file(const std::string& path, const void* data, size_t n);

// A file made under a new temporary name beside `path` (never through a
// link: the name is made new), written by the caller and renamed over
// `path` by commit() once it is whole. Until then `path` keeps what it
// held; a replacement that is not committed takes its temporary file away.
class replacement {
 public:
  explicit replacement(const std::string& path);
  ~replacement();
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;
  bool is_open() const { return out_.is_open(); }
  file& out() { return out_; }
  // Closes the file (data flushed to the disk) and renames it over the
  // target; false, with the temporary file removed, when a step fails.
  bool commit();
  // Removes the temporary file (also done by the destructor).
  void abandon();

 private:
  std::string path_, temp_;
  file out_;
};

// Fault injection for tests: the hook sees each open, write and the rename
// of a replacement ("open", "write", "rename", with the target's path), and returns 0 to let it happen or an errno value
// to make it fail. Empty removes the hook.
using io_fault_hook = std::function<int(const char* operation, const std::string& path)>;
void set_io_fault_hook(io_fault_hook hook);

}  // namespace platform::fs
