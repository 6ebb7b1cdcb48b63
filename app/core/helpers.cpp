#include "app/core/helpers.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/core/dialogs.h"
#include "app/core/prefs.h"
#include "platform/clock/clock.h"
#include "platform/trace/trace.h"

namespace {

// Each block carries its requested size in front of the caller's bytes, so
// that a copy can be made of a block alone; the header keeps the caller's
// bytes aligned for any type.
constexpr size_t header_size = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t)
                                                                         : sizeof(size_t);

unsigned char* block_base(const void* block) {
  return static_cast<unsigned char*>(const_cast<void*>(block)) - header_size;
}

}  // namespace

void* mem_alloc_raw(size_t bytes) {
  if (bytes > SIZE_MAX - header_size) return nullptr;
  auto* base = static_cast<unsigned char*>(std::calloc(1, header_size + bytes));
  if (!base) return nullptr;
  std::memcpy(base, &bytes, sizeof bytes);
  return base + header_size;
}

void mem_free_raw(void* block) {
  if (block) std::free(block_base(block));
}

size_t mem_size(const void* block) {
  if (!block) return 0;
  size_t n;
  std::memcpy(&n, block_base(block), sizeof n);
  return n;
}

void* mem_alloc(size_t bytes) {
  void* block = mem_alloc_raw(bytes);
  if (!block) fatal_error(205);
  return block;
}

void* mem_duplicate(const void* block) {
  if (!block) return nullptr;
  const size_t n = mem_size(block);
  void* copy = mem_alloc(n);
  std::memcpy(copy, block, n);
  return copy;
}

void mem_free(void* block) { mem_free_raw(block); }

global_block* mem_global_alloc(size_t bytes) {
  auto* handle = new (std::nothrow) global_block{bytes, nullptr};
  if (handle) handle->data = static_cast<unsigned char*>(std::malloc(bytes ? bytes : 1));
  if (!handle || !handle->data) {
    delete handle;
    fatal_error(206);
  }
  return handle;
}

void mem_global_free(global_block* handle) {
  if (!handle) return;
  std::free(handle->data);
  delete handle;
}

uint32_t tick_count() { return platform::clock::tick_count(); }

uint32_t busy_wait_ms(uint32_t ms) {
  const uint32_t start = tick_count();
  uint32_t now = start;
  // Unsigned difference: correct when the tick wraps during the wait.
  while (platform::clock::elapsed(start, now) < ms) now = tick_count();
  return now;
}

void trace_open() {
  const std::string file = prefs_trace_file();
  if (!file.empty()) platform::trace::open(file);
}

void mem_check_start() {}
