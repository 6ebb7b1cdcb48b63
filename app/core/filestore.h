// The FileStore: data-file writes that could not be made because the file
// was busy (another copy of the program holds it) or failed, kept in memory
// until the next write that does open the file writes them first. Nothing
// is lost while the file is busy, and the file ends up as if every write
// had succeeded.
//
// The queue holds at most one entry per block index, in arrival order; a
// block queued again replaces its older copy, so each block is written
// once, in its latest state. It is guarded by the process-local named
// semaphore "FileStore" (count 1, maximum 1), waited for without a limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::fs {
class file;
}

struct filestore_entry {
  std::vector<uint8_t> data;    // the block's bytes, block_length of them
  int32_t size = 0;             // bytes copied from the block (the rest is 0)
  std::vector<uint8_t> header;  // the data-file header at queueing, in the file's own form
  int32_t block_index = 0;      // block number within the file
  int32_t block_length = 0;     // bytes per block
};

// Creates the semaphore "FileStore" (1, 1); at start-up.
void filestore_init();

// Queues a block with the header it belongs to (`header_bytes` bytes, the
// header in the file's own form, whose first field is its size). An entry
// of the same block index is replaced in place; otherwise the entry goes
// to the end. False only when memory for the copy cannot be had.
bool filestore_put(const uint8_t* block, int32_t size, const uint8_t* header, size_t header_bytes,
                   int32_t block_index, int32_t block_length);

// Writes the entries from the front into a file the caller has opened for
// writing: each block at header size + block index x block length, then
// its header copy at offset 0 (so a header never counts a block that is
// not on the disk yet), and removes it. A failed write stops the flush:
// that entry and those after it stay queued, and false is returned so the
// caller can report it. An empty queue writes nothing.
bool filestore_flush(platform::fs::file& f);

// True when no entry is queued (a plain read, for loop conditions).
bool filestore_is_empty();

// The number of entries, and a copy of the queued data of a block (false
// when the block is not queued): readers see queued blocks in their latest
// state although they are not on the disk yet.
size_t filestore_count();
bool filestore_peek(int32_t block_index, std::vector<uint8_t>& data);
// The entries in queue order (copies), for tests and the trace.
std::vector<filestore_entry> filestore_entries();

// Drops every entry (a new recording file makes the queue meaningless).
void filestore_clear();
