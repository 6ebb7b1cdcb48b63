// The port drivers' memory manager: every movable global block a driver
// takes (collection rings, the adapter's frame buffers, the speed
// measurement's buffer) goes through it. Two builds of one interface,
// chosen per driver:
// - checking: a table of every block with the caller's file and line,
//   guard records before and after each block, all guards checked on every
//   call, misuse and leaks reported in message boxes captioned "MEMMGR";
// - thin: the same calls passed straight to global and local memory.
// The global and local memory here are movable blocks behind handles, as
// the drivers were written against; a handle that is not a live block is
// refused by that memory (nothing is written through it).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace port::memmgr {

using handle = uint32_t;  // 0: no handle
constexpr handle no_handle = 0;

enum class build { checking, thin };

constexpr uint32_t max_globals = 200;
constexpr uint32_t guard_size = 52;  // one guard record
constexpr uint32_t file_field = 40;  // file name: 39 characters and a terminator

// One tracked block, as its guard record holds it.
struct record {
  std::string file;
  uint32_t size = 0;
  uint16_t line = 0;
  handle h = no_handle;
  uint16_t sum = 0;
};

class manager {
 public:
  explicit manager(build b);
  ~manager();

  void init();
  handle global_alloc(uint32_t size, const char* file, int line);
  void* global_lock(handle h, const char* file, int line);
  void global_unlock(handle h, const char* file, int line);
  void global_free(handle h, const char* file, int line);
  // Zero-filled local blocks (the thin build's; the checking build passes
  // them through the same way).
  handle local_alloc(uint16_t size);
  void* local_lock(handle h);
  void local_free(handle h);
  void exit();

  // ---- for tests ----
  std::vector<record> records();
  bool initialised() const { return initialised_; }
  // The next global allocations fail (as when memory is exhausted).
  void fail_next_allocations(int count) { fail_allocations_ = count; }

  // The guard sum of a 52-byte guard record: the 16-bit wrap-around sum of
  // its 25 little-endian words at offsets 0..49.
  static uint16_t guard_sum(const uint8_t* guard);

 private:
  struct pending_report {
    std::string message, file;
    int line;
  };
  void check_guards(std::vector<pending_report>& reports);
  int find_record(handle h);  // index in the table, or -1
  record read_record(uint32_t index);
  void write_record(uint32_t index, const uint8_t* guard);
  uint32_t count();
  void set_count(uint32_t n);
  static void show(const std::vector<pending_report>& reports);

  const build build_;
  std::mutex m_;
  bool initialised_ = false;
  handle table_ = no_handle;
  int fail_allocations_ = 0;
};

}  // namespace port::memmgr

// The caller's source file and line go with every call.
#define MEMMGR_GLOBAL_ALLOC(mgr, size) (mgr).global_alloc((size), __FILE_NAME__, __LINE__)
#define MEMMGR_GLOBAL_LOCK(mgr, h) (mgr).global_lock((h), __FILE_NAME__, __LINE__)
#define MEMMGR_GLOBAL_UNLOCK(mgr, h) (mgr).global_unlock((h), __FILE_NAME__, __LINE__)
#define MEMMGR_GLOBAL_FREE(mgr, h) (mgr).global_free((h), __FILE_NAME__, __LINE__)
