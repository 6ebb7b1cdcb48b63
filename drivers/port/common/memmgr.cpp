/*
 * Hands out memory behind numeric handles and, in the checking build, finds callers that overrun,
 * lose or misuse it. A checked global lies between two copies of a guard that also goes into a
 * table, itself such a block. The alloc, lock, unlock and free calls first compare the guards of
 * all recorded blocks with the table. Findings are gathered under the manager's mutex and shown
 * after it is released. Checking starts with init and ends with exit; outside that span, and in
 * the thin build, calls go straight to the memory functions.
 */
#include "drivers/port/common/memmgr.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "platform/bytes/bytes.h"
#include "platform/ui/ui.h"

namespace port::memmgr {

namespace {

namespace pb = platform::bytes;

// ---- movable global and local memory behind handles ----
struct block {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
  // Counts locks but does not hold the block: memory_free erases it whatever the count is.
  int locks = 0;
};
constexpr uint32_t largest_block = 256u << 20;

// Taken inside the memory functions, often while a manager already holds its own mutex. None of
// them calls another while holding it, and taking the two in the opposite order could deadlock.
std::mutex& memory_mutex() {
  static std::mutex m;
  return m;
}
// The blocks live as long as the library: whatever is still allocated at
// unload or exit is freed with them. Every manager touches them as it is
// made, so they are destroyed after the last static manager.
std::map<handle, block>& blocks() {
  static std::map<handle, block> b;
  return b;
}
// Counts upwards, so a freed handle is not given out again until 32 bits wrap, and a stale one
// finds no block.
handle next_handle = 0x1000;

handle memory_alloc(uint32_t size, bool zero) {
  if (size > largest_block) return no_handle;
  block b;
  // A size of 0 still gets one byte, so that it has a valid handle and a pointer that is not null.
  b.bytes.reset(zero ? new (std::nothrow) uint8_t[size ? size : 1]() : new (std::nothrow) uint8_t[size ? size : 1]);
  if (!b.bytes) return no_handle;
  b.size = size;
  std::lock_guard<std::mutex> g(memory_mutex());
  const handle h = next_handle++;
  blocks()[h] = std::move(b);
  return h;
}

uint8_t* memory_lock(handle h) {
  std::lock_guard<std::mutex> g(memory_mutex());
  auto it = blocks().find(h);
  if (it == blocks().end()) return nullptr;
  ++it->second.locks;
  return it->second.bytes.get();
}

void memory_unlock(handle h) {
  std::lock_guard<std::mutex> g(memory_mutex());
  auto it = blocks().find(h);
  if (it != blocks().end() && it->second.locks > 0) --it->second.locks;
}

void memory_free(handle h) {
  std::lock_guard<std::mutex> g(memory_mutex());
  blocks().erase(h);
}

// The table starts with its 4-byte count, and record i follows at 4 + i x guard_size.
constexpr uint32_t table_bytes = 4 + max_globals * guard_size;

// A guard record for a block.
void make_guard(uint8_t* g, const char* file, uint32_t size, int line, handle h) {
  std::memset(g, 0, guard_size);
  if (file) {
    // At least one zero byte is left after the name, which is cut if it is too long.
    const size_t n = std::min<size_t>(std::strlen(file), file_field - 1);
    std::memcpy(g, file, n);
  }
  pb::put_u32(g + 40, size);
  pb::put_u16(g + 44, uint16_t(line));
  pb::put_u32(g + 46, h);
  // Has to come last, as the sum covers the fields written above.
  pb::put_u16(g + 50, manager::guard_sum(g));
}

}  // namespace

uint16_t manager::guard_sum(const uint8_t* guard) {
  uint16_t s = 0;
  // Twenty-five words are bytes 0 to 49; the sum itself sits at 50 and is left out.
  for (int i = 0; i < 25; ++i) s = uint16_t(s + pb::get_u16(guard + 2 * i));
  return s;
}

manager::manager(build b) : build_(b) {
  memory_mutex();
  blocks();
}

manager::~manager() {
  if (table_) memory_free(table_);
}

// Called without m_ held, so other threads can go on using the manager while a message box is
// open. Text beyond 99 characters is cut.
void manager::show(const std::vector<pending_report>& reports) {
  for (const pending_report& r : reports) {
    char text[100];
    std::snprintf(text, sizeof text, "%s\r\nFile %s Line %d", r.message.c_str(), r.file.c_str(), r.line);
    platform::ui::message_box(nullptr, text, "MEMMGR", platform::ui::mb_ok | platform::ui::mb_iconwarning);
  }
}

uint32_t manager::count() {
  uint8_t* t = memory_lock(table_);
  const uint32_t n = t ? pb::get_u32(t) : 0;
  memory_unlock(table_);
  // The limit keeps the loops over the records inside the table whatever the stored count says.
  return n > max_globals ? max_globals : n;
}

void manager::set_count(uint32_t n) {
  if (uint8_t* t = memory_lock(table_)) pb::put_u32(t, n);
  memory_unlock(table_);
}

record manager::read_record(uint32_t index) {
  record r;
  uint8_t* t = memory_lock(table_);
  if (t) {
    const uint8_t* g = t + 4 + index * guard_size;
    r.file.assign(reinterpret_cast<const char*>(g), strnlen(reinterpret_cast<const char*>(g), file_field));
    r.size = pb::get_u32(g + 40);
    r.line = pb::get_u16(g + 44);
    r.h = pb::get_u32(g + 46);
    r.sum = pb::get_u16(g + 50);
  }
  memory_unlock(table_);
  return r;
}

void manager::write_record(uint32_t index, const uint8_t* guard) {
  if (uint8_t* t = memory_lock(table_)) std::memcpy(t + 4 + index * guard_size, guard, guard_size);
  memory_unlock(table_);
}

int manager::find_record(handle h) {
  const uint32_t n = count();
  for (uint32_t i = 0; i < n; ++i)
    if (read_record(i).h == h) return int(i);
  return -1;
}

void manager::check_guards(std::vector<pending_report>& reports) {
  const uint32_t n = count();
  for (uint32_t i = 0; i < n; ++i) {
    const record r = read_record(i);
    uint8_t* b = memory_lock(r.h);
    // A record whose block no longer exists is passed over without a report.
    if (!b) continue;
    // The end guard begins after the start guard and the caller's size bytes. Both are measured
    // against the sum in the table, which lies apart from the block.
    if (guard_sum(b + guard_size + r.size) != r.sum) reports.push_back({"Global End guard damaged", r.file, r.line});
    if (guard_sum(b) != r.sum) reports.push_back({"Global Start guard damaged", r.file, r.line});
    memory_unlock(r.h);
  }
}

void manager::init() {
  std::lock_guard<std::mutex> g(m_);
  if (build_ == build::thin) return;
  // A second init keeps the table it has and only sets the count back to 0.
  if (!table_) table_ = memory_alloc(table_bytes, true);
  set_count(0);
  initialised_ = table_ != no_handle;
}

handle manager::global_alloc(uint32_t size, const char* file, int line) {
  std::vector<pending_report> reports;
  handle h = no_handle;
  {
    std::lock_guard<std::mutex> g(m_);
    // Each forced failure uses up one of the count, and at 0 nothing is subtracted.
    const bool fail = fail_allocations_ > 0 && fail_allocations_--;
    if (build_ == build::thin || !initialised_) {
      h = fail ? no_handle : memory_alloc(size, false);
    } else {
      // Runs before the new block is recorded, so the reports concern earlier blocks only.
      check_guards(reports);
      const uint32_t n = count();
      if (n >= max_globals) {
        // Refused: the table has no room for its record.
        reports.push_back({"Too many globals", file ? file : "", line});
      } else if (size > largest_block - 2 * guard_size || fail ||
                 (h = memory_alloc(size + 2 * guard_size, false)) == no_handle) {
        // The size was tested first, so adding two guards to it cannot wrap past 32 bits. A forced
        // failure gives the same report as a real one.
        reports.push_back({"Out of global memory", file ? file : "", line});
      } else {
        uint8_t guard[guard_size];
        make_guard(guard, file, size, line, h);
        write_record(n, guard);
        set_count(n + 1);
        // The pointer is only needed for the two guards, and the unlock below leaves the caller a
        // block with no locks.
        uint8_t* b = memory_lock(h);
        std::memcpy(b, guard, guard_size);
        std::memcpy(b + guard_size + size, guard, guard_size);
        memory_unlock(h);
      }
    }
  }
  show(reports);
  return h;
}

void* manager::global_lock(handle h, const char* file, int line) {
  std::vector<pending_report> reports;
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    if (build_ == build::thin || !initialised_) return memory_lock(h);
    check_guards(reports);
    const bool known = find_record(h) >= 0;
    if (!known) reports.push_back({"Attempt to lock unknown global", file ? file : "", line});
    uint8_t* b = memory_lock(h);
    if (!b) reports.push_back({"Attempt to lock global failed", file ? file : "", line});
    // An unknown block has no guard before it: its own start is given.
    else p = known ? b + guard_size : b;
  }
  show(reports);
  return p;
}

void manager::global_unlock(handle h, const char* file, int line) {
  std::vector<pending_report> reports;
  {
    std::lock_guard<std::mutex> g(m_);
    if (build_ == build::checking && initialised_) {
      check_guards(reports);
      if (find_record(h) < 0) reports.push_back({"Attempt to unlock unknown global", file ? file : "", line});
    }
    // Done for an unknown handle too; the memory function ignores one it does not have and never
    // takes the lock count below 0.
    memory_unlock(h);
  }
  show(reports);
}

void manager::global_free(handle h, const char* file, int line) {
  std::vector<pending_report> reports;
  {
    std::lock_guard<std::mutex> g(m_);
    if (build_ == build::checking && initialised_) {
      check_guards(reports);
      const int i = find_record(h);
      if (i < 0) {
        reports.push_back({"Attempt to release unknown global", file ? file : "", line});
      } else {
        const uint32_t n = count();
        // The last record fills the gap, so the table stays dense but not in order of allocation.
        // Freeing record 1 of 4 moves record 3 into its place.
        if (uint32_t(i) != n - 1) {
          uint8_t* t = memory_lock(table_);
          if (t) std::memcpy(t + 4 + i * guard_size, t + 4 + (n - 1) * guard_size, guard_size);
          memory_unlock(table_);
        }
        set_count(n - 1);
      }
    }
    // The block goes even if it had no record; a handle without a block changes nothing.
    memory_free(h);
  }
  show(reports);
}

// Locals are zeroed, unlike globals, and have neither guards nor a record, so exit does not report
// them.
handle manager::local_alloc(uint16_t size) { return memory_alloc(size, true); }
void* manager::local_lock(handle h) { return memory_lock(h); }
void manager::local_free(handle h) { memory_free(h); }

void manager::exit() {
  std::vector<pending_report> reports;
  {
    std::lock_guard<std::mutex> g(m_);
    if (build_ == build::thin || !initialised_) return;
    // Cleared first, so a second exit returns at once and reports nothing twice. The blocks are
    // reported but not freed, and the table keeps its count, so records() still lists them.
    initialised_ = false;
    const uint32_t n = count();
    for (uint32_t i = 0; i < n; ++i) {
      const record r = read_record(i);
      reports.push_back({"Unreleased global", r.file, r.line});
    }
  }
  show(reports);
}

std::vector<record> manager::records() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<record> out;
  if (!table_) return out;
  const uint32_t n = count();
  for (uint32_t i = 0; i < n; ++i) out.push_back(read_record(i));
  return out;
}

}  // namespace port::memmgr
