// Small services used all over the application: zeroed memory blocks with a
// fatal stop when memory runs out, moveable global blocks for clipboard and
// printing data, the millisecond tick, a busy-wait delay and the trace file.
#pragma once
#include <cstddef>
#include <cstdint>

// A zero-filled block, or nullptr when memory is short (the caller checks).
void* mem_alloc_raw(size_t bytes);
void mem_free_raw(void* block);
// A zero-filled block; ends the program with fatal error 205 when it
// cannot be had.
void* mem_alloc(size_t bytes);
// nullptr for nullptr; otherwise a new block of the old block's size with
// its bytes copied (fatal error 205 when it cannot be had).
void* mem_duplicate(const void* block);
void mem_free(void* block);
// The size a block from the calls above was asked with.
size_t mem_size(const void* block);

// A moveable global block (not zero-filled), for data handed to the
// clipboard or the printer. Fatal error 206 when it cannot be had.
struct global_block {
  size_t size;
  unsigned char* data;
};
global_block* mem_global_alloc(size_t bytes);
void mem_global_free(global_block* handle);

// Milliseconds since start, 32 bits, wrapping.
uint32_t tick_count();
// Spins until `ms` milliseconds have passed since the call; returns the
// last tick read. Safe across the tick's wrap.
uint32_t busy_wait_ms(uint32_t ms);

// Creates (or empties) the file named by the preference [General]
// TraceFile and turns tracing on when it could be created. Writes nothing.
void trace_open();

// The start hook of the memory check; it has no effect.
void mem_check_start();
