// The data file: one recording -- a header, the sample records in blocks of
// at most 16384 bytes, and at its end a copy of the settings text that
// produced it. This module owns the format and everything that reads or
// writes it: creating the recording file, opening a file (also in its two
// older header forms), the two-block cache through which samples are
// written and read, flushing the header, the settings tail, copying a file
// under a new name, iterating over the samples and the text export.
//
// File layout (little-endian, written and read field by field): the header
// (1684 bytes in version 5; 484 or 584 in older files, which are written
// back in their own form), then records of 4 + 4N bytes (a signed 32-bit
// time and N floats in the order of the header's parameter list); block b
// starts at header size + b x bytes_per_block, and blocks are written whole.
// The settings text stands at the data end and ends the file: readers take
// it from the data end. Whenever blocks are written behind it,
// the text is written again after them, so the file stays complete while
// it is recorded.
//
// Threads: the per-tick thread writes samples and the UI thread reads them
// for the views and flushes the header. One recursive lock guards the block
// cache, the header in memory and every data-file I/O; every function here
// takes it. Code that works on the header or on a place returned by
// block_cache_record holds `datafile_lock()` for as long as it does so.
// Never call settings_save, show a window or wait for another thread while
// holding it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"

namespace platform::fs {
class file;
}

// The header of a data file as it is held in memory, in the order of the
// version-5 layout. The file's bytes are written and read field by field.
struct datafile_header {
  uint16_t header_size;          // 1684 (484 or 584 in older files)
  char signature[40];            // NUL-terminated
  uint32_t version;              // 5
  uint32_t param_count;          // N, the recorded parameters, 0..250
  uint16_t params[250];          // their numbers in record order; 0 beyond N
  uint32_t next_sample;          // where the next record goes
  uint32_t samples_held;
  uint32_t max_samples;          // MaxSamples
  uint32_t interval;             // Interval
  uint16_t time_units;           // TimeUnits (block captures also 2 and 3)
  uint32_t reserved1;            // 0
  uint16_t reserved2;            // 0
  uint32_t reserved3;            // 0
  uint32_t record_size;          // 4 + 4 * N
  uint32_t settings_length;      // bytes of the settings text at the end
  int32_t start_day;             // day number
  int32_t start_time;            // seconds after midnight (minutes in version 1)
  int32_t first_sample_time;     // time of the oldest sample held
  int32_t planned_duration;      // in TimeUnits
  char notes[1000];              // NUL-terminated
  int32_t last_sample_time;      // time of the newest sample
  uint16_t stop_after;           // StopAfter
  uint16_t max_time_units;       // MaxTimeUnits
  uint32_t max_time;             // MaxTime
  uint32_t start_ms;             // start millisecond of the day (recording clock)
  uint32_t last_ms;              // last millisecond of the day (recording clock)
  uint32_t day_count;            // day count (recording clock)
  uint8_t reserved4[58];         // 0
};

// Sizes of the format.
constexpr uint16_t datafile_header_v5 = 1684;
constexpr uint16_t datafile_header_584 = 584;  // version 2, 100 parameters
constexpr uint16_t datafile_header_484 = 484;  // versions 0..2, 50 parameters
constexpr uint32_t datafile_block_bytes = 16384;
constexpr uint32_t datafile_settings_max = 1048576;
// "Tarvel for Windows\r\nz"; a file's signature must begin with its first
// 18 characters.
extern const char datafile_signature[];

// Full path of the data file (empty: none).
extern char datafile_path[261];
// The header of the open data file.
extern datafile_header datafile_hdr;
// A data file is open or being recorded (what datafile_is_open gives).
extern std::atomic<bool> datafile_open_flag;
// The header in memory differs from the file's.
extern std::atomic<bool> header_changed;
// The settings text must be appended again at the next flush.
extern std::atomic<bool> settings_pending;
// Grows whenever the samples of the open file may be others than before
// (a file created, recorded anew, opened or closed): what a view keeps of
// the samples it has read holds while this stays the same.
extern std::atomic<uint32_t> datafile_generation;

// The one lock over the block cache, the header and data-file I/O.
extern std::recursive_mutex datafile_mutex;
inline std::unique_lock<std::recursive_mutex> datafile_lock() {
  return std::unique_lock<std::recursive_mutex>(datafile_mutex);
}

// ---- byte layouts ----

// The header in its own form: header_size bytes (1684, 584 or 484; an old
// form rebuilt from the current fields, the notes cut to 199 characters).
std::vector<uint8_t> datafile_header_encode(const datafile_header& h);
// Reads a header from the first bytes of a file (`n` of them, up to 1684)
// into the version-5 layout: the older forms converted field by field
// (fields they lack are 0), versions 3 and 4 taken as 5, the notes given a
// terminator. False with the reason when the bytes are not a data-file
// header of a known version, size and signature, or when its parameter
// list or record size do not fit together.
bool datafile_header_decode(const uint8_t* bytes, size_t n, datafile_header& out, std::string& reason);
// Where a header's data end (see datafile_data_end), from its own record
// size; header size alone for a record size no block can hold.
uint64_t datafile_header_data_end(const datafile_header& h);
// The physical index of a header's oldest record: the next sample index of
// a full file (a circular file that has wrapped), else 0. The one rule of
// every walk, the find and the export, taken from the file's own header.
uint32_t datafile_oldest_index(const datafile_header& h);

// A record's fields (`rec` is a place in a block buffer).
inline int32_t record_time(const uint8_t* rec) { return platform::bytes::get_i32(rec); }
inline float record_value(const uint8_t* rec, int k) { return platform::bytes::get_f32(rec + 4 + 4 * k); }
inline void record_set_time(uint8_t* rec, int32_t t) { platform::bytes::put_i32(rec, t); }
inline void record_set_value(uint8_t* rec, int k, float v) { platform::bytes::put_f32(rec + 4 + 4 * k, v); }

// ---- the file ----

// Allocates the two block buffers and creates the FileStore semaphore; at
// start-up.
void block_cache_create();
// A fresh header for the recording file (the used parameters that are not
// the target of a calculated parameter; the sampling settings), written as
// a new file at datafile_path. False, after "Unable to write file", when it
// cannot be created or written; false without a word for an empty path.
bool datafile_create();
// datafile_path = name; the notes emptied; the block cache emptied; the
// file created (datafile_is_open is the result); the views and the menu
// told.
void datafile_set_recording_file(const char* name);
// The same on the same path (recording again).
void datafile_recreate();
// Opens an existing data file. False when it is refused: the reason is in
// datafile_open_error() and the trace, and the file open before stays as it
// was. A file shorter than its last block says is opened with the samples
// it holds (a trace line and a warning box tell how many are missing),
// one cut inside its settings text with every sample and without the text,
// one with bytes after its text with the text read at the data end; a
// warning box says so. A circular file that has wrapped and lost records is
// refused.
bool datafile_open(const char* path);
// Why the last datafile_open refused its file (empty after a success).
std::string datafile_open_error();
// Writes the header when it has changed and appends the settings text when
// it is pending; a busy file is reported and tried again at the next flush.
void datafile_flush_header();
// Stops a recording, flushes the header and frees the block buffers (exit).
void datafile_close();
// Copies the open file (header and the blocks that hold samples) to a new
// name, appends the working settings and makes the copy the open file.
void datafile_save_as(const char* path);
// True when `path` names the file at datafile_path: the same text, or the
// same file (device and inode) under another name.
bool datafile_is_own_file(const char* path);
bool datafile_has_samples();
bool datafile_is_open();
// Header size + the records held (versions 0 and 1) or the blocks that hold
// samples (later versions): where the settings text starts.
uint64_t datafile_data_end();

// The place of record `index` (physical) in a block buffer, or nullptr when
// no file is open. For writing, the write block moves to the record's
// block (writing the block it leaves, or queueing it in the FileStore when
// the file is busy) and is marked changed; for reading, the write block or
// the read block. Hold datafile_lock() while the place is used.
uint8_t* block_cache_record(uint32_t index, bool for_write);
// Marks the write block unchanged and empty (the start of a block capture).
void block_cache_clear_write();

// The logical index (0 = oldest) of the first sample at or after time t,
// or samples held when there is none.
uint32_t datafile_find_sample(int32_t t);
// The callback gets a row of 250 floats (indexed by parameter number - 1)
// and the record's time. By time: first and last are times, and while the
// callback answers above 0 the samples before the window are offered
// backwards first. By count: first and last are logical indexes and about
// `count` samples are delivered, spread evenly.
using datafile_sample_callback = std::function<int(const float* row, int32_t time)>;
// Indexes and counts are unsigned 32-bit (a file may hold more than 2^31
// samples); first and last are 64-bit to carry either kind.
void datafile_for_each_sample(int64_t first, int64_t last, const datafile_sample_callback& callback,
                              int32_t count, bool by_time);
// kind 0 tab-separated, 1 comma-separated, other values blank-separated.
// The samples oldest first, each row whole however wide; a large export is
// made in batches whose lines a few threads make at once, each batch
// written while the next is made.
void datafile_export_text(const char* path, int kind);

// ---- the settings tail ----

// Reads the `length` bytes of the settings text of the open data file (an
// open handle of it) into the buffer, from its data end by the header in
// memory, whatever follows it: the bytes read, 0 on a failure.
int datafile_read_settings_text(platform::fs::file& f, char* buffer, int length);
// Appends the working settings text to the data file at `path` (opened
// exclusively, with up to `attempts` tries 50 ms apart) at the data end and writes the header; only while a data
// file is open. False after "Unable to write file" when a file cannot be
// opened, read or written.
bool datafile_append_settings(const char* path, int attempts = 1);
// The same on files the caller has opened (the working settings file for
// reading, the data file for writing); they stay open.
bool datafile_append_settings_to(platform::fs::file& settings, platform::fs::file& data);

// The warning "Unable to write file" (caption text 46).
void datafile_write_error();
// Shows that warning once when a block write failed inside
// block_cache_record (the failed block waits in the FileStore); callers
// call it after they have let go of the lock.
void datafile_report_write_error();

// ---- the recording engine's writes ----

// Writes the header (and, when the settings text would not stand at the
// data end, the text again) with up to `attempts` exclusive opens 50 ms
// apart. False when the file never opens or a write fails (not reported).
bool datafile_write_header(int attempts);
// The periodic save of a recording: the data file and the working settings
// file are opened; then the queued blocks, the write block, the header and
// the settings text are written. When a file cannot be opened, or a write
// fails, the header and the write block are queued in the FileStore
// instead; false then.
bool datafile_periodic_save();
// The last writes of a recording: with up to `attempts` opens 50 ms apart
// of the data file and the working settings file, the FileStore emptied,
// the write block and the header written and the settings text appended.
// False (nothing reported, everything kept) when a file never opens or a
// write fails. A working settings file that does not exist leaves the
// settings text pending instead of failing.
bool datafile_finish(int attempts);

// ---- the recovery file ----

// Writes every sample held of the recording (the write block, the blocks
// waiting in the FileStore and what the data file still gives) with the
// working settings text to a new data file in `folder`, named after the
// data file; its path, or empty when it cannot be made.
std::string datafile_write_recovery(const std::string& folder);
// Set when the last writes at exit failed and no recovery file could be
// made either: the program's exit code says so.
extern std::atomic<bool> datafile_samples_lost;
