#include "app/core/filestore.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <new>

#include "platform/bytes/bytes.h"
#include "platform/fs/file.h"
#include "platform/sync/sync.h"

namespace {

std::shared_ptr<platform::sync::semaphore> semaphore_;
std::list<filestore_entry> queue_;
// Written under the semaphore, read without it by filestore_is_empty.
std::atomic<size_t> queued_{0};

platform::sync::semaphore& store_semaphore() {
  if (!semaphore_) filestore_init();
  return *semaphore_;
}

// Holds the semaphore for a scope.
class held {
 public:
  held() : s_(store_semaphore()) { s_.wait(); }
  ~held() { s_.release(); }
  held(const held&) = delete;
  held& operator=(const held&) = delete;

 private:
  platform::sync::semaphore& s_;
};

}  // namespace

void filestore_init() {
  if (!semaphore_) semaphore_ = platform::sync::create_named_semaphore("FileStore", 1, 1).sem;
}

bool filestore_put(const uint8_t* block, int32_t size, const uint8_t* header, size_t header_bytes,
                   int32_t block_index, int32_t block_length) {
  if (size < 0 || block_length < 0) return false;
  filestore_entry fresh;
  try {
    fresh.data.assign(size_t(block_length), 0);
    std::copy_n(block, size_t(std::min(size, block_length)), fresh.data.begin());
    fresh.header.assign(header, header + header_bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  fresh.size = size;
  fresh.block_index = block_index;
  fresh.block_length = block_length;
  held lock;
  for (filestore_entry& e : queue_) {
    if (e.block_index == block_index) {
      e = std::move(fresh);
      return true;
    }
  }
  try {
    queue_.push_back(std::move(fresh));
  } catch (const std::bad_alloc&) {
    return false;
  }
  queued_ = queue_.size();
  return true;
}

bool filestore_flush(platform::fs::file& f) {
  held lock;
  while (!queue_.empty()) {
    const filestore_entry& e = queue_.front();
    const uint64_t header_size = e.header.size() >= 2 ? platform::bytes::get_u16(e.header.data()) : 0;
    const uint64_t at = header_size + uint64_t(uint32_t(e.block_index)) * uint32_t(e.block_length);
    if (!f.write_exact(at, e.data.data(), e.data.size())) return false;
    if (!f.write_exact(0, e.header.data(), e.header.size())) return false;
    queue_.pop_front();
    queued_ = queue_.size();
  }
  return true;
}

bool filestore_is_empty() { return queued_ == 0; }

size_t filestore_count() { return queued_; }

bool filestore_peek(int32_t block_index, std::vector<uint8_t>& data) {
  held lock;
  for (const filestore_entry& e : queue_) {
    if (e.block_index == block_index) {
      data = e.data;
      return true;
    }
  }
  return false;
}

std::vector<filestore_entry> filestore_entries() {
  held lock;
  return {queue_.begin(), queue_.end()};
}

void filestore_clear() {
  held lock;
  queue_.clear();
  queued_ = 0;
}
