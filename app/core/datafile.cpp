#include "app/core/datafile.h"

#include <sched.h>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "app/core/calc.h"
#include "app/core/filestore.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "app/core/settings.h"
#include "app/core/userdir.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/fs/file.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui.h"

namespace fs = platform::fs;
namespace bytes = platform::bytes;
namespace ui = platform::ui;

const char datafile_signature[] = "Tarvel for Windows\r\nz";

char datafile_path[261];
datafile_header datafile_hdr;
std::atomic<bool> datafile_open_flag{false};
std::atomic<bool> header_changed{false};
std::atomic<bool> settings_pending{false};
std::atomic<uint32_t> datafile_generation{0};
std::recursive_mutex datafile_mutex;

namespace {

constexpr size_t signature_prefix = 18;  // "Tarvel for Windows"
constexpr int retry_ms = 50;

// One 16384-byte buffer of the block cache and the block it holds (-1 none).
struct block_buffer {
  std::vector<uint8_t> bytes;
  int32_t index = -1;
};
block_buffer write_block;
block_buffer read_block;
bool write_changed = false;
// The bytes of the write block changed since it was last written, and
// whether the file holds the rest of it as the buffer does (a block read
// from the file, or written whole once since it was entered): then only
// the changed bytes need writing, and the file's bytes are the same as if
// the whole block were written.
size_t dirty_from = SIZE_MAX, dirty_to = 0;
bool block_on_disk = false;

void block_unchanged() {
  write_changed = false;
  dirty_from = SIZE_MAX;
  dirty_to = 0;
}

// The record at `place` of the write block is about to be written.
uint8_t* mark_written(size_t place) {
  write_changed = true;
  dirty_from = std::min(dirty_from, place);
  dirty_to = std::max(dirty_to, place + datafile_hdr.record_size);
  return write_block.bytes.data() + place;
}

// The settings text as it stands at the end of the file, once known (it is
// read from the file before any block can overwrite it).
std::string tail_text;
bool tail_known = false;
// The working settings file (device, inode, size, change times) whose text a
// periodic save appended last: while it is the same file unchanged (a
// settings save always makes a new file), a periodic save need not read it.
struct stat appended_settings{};
bool appended_settings_known = false;

std::string open_error;

// The recording file's descriptor, held from its first block move until
// the file changes or the recording's last writes. Each block move and
// periodic save takes its exclusive lock and gives it up again, so another
// copy finds the file busy exactly while a block is written, as when the
// file was opened for each move.
fs::file held;
std::string held_path;

// A write failure found while the caller holds the lock, shown later by
// datafile_report_write_error.
std::atomic<bool> write_error_pending{false};
// Periodic saves have failed and were told of, until one succeeds (or the
// file changes).
bool periodic_save_failing = false;

void ensure_buffers() {
  if (write_block.bytes.size() != datafile_block_bytes) write_block.bytes.assign(datafile_block_bytes, 0);
  if (read_block.bytes.size() != datafile_block_bytes) read_block.bytes.assign(datafile_block_bytes, 0);
}

void cache_forget() {
  ++datafile_generation;
  ensure_buffers();
  write_block.index = -1;
  read_block.index = -1;
  block_unchanged();
  block_on_disk = false;
  std::fill(write_block.bytes.begin(), write_block.bytes.end(), 0);
}

// The old header forms: parameters they hold.
int params_room(uint16_t header_size) {
  return header_size == datafile_header_584 ? 100 : header_size == datafile_header_484 ? 50 : 250;
}
bool old_form(uint16_t header_size) { return header_size != datafile_header_v5; }

std::string path_text() { return datafile_path; }

fs::file open_exclusive(const std::string& path, int attempts, fs::file_error* error = nullptr) {
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    if (i > 0) platform::clock::sleep_ms(retry_ms);
    fs::file f = fs::file::open(path, fs::access::read_write, fs::share::none, fs::disposition::open_existing,
                                error);
    if (f.is_open()) return f;
  }
  return {};
}

fs::file open_reading(const std::string& path, int attempts) {
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    if (i > 0) platform::clock::sleep_ms(retry_ms);
    fs::file f = fs::file::open(path, fs::access::read, fs::share::read_write, fs::disposition::open_existing);
    if (f.is_open()) return f;
  }
  return {};
}

// The working settings file for reading; `missing` when it does not exist
// (as opposed to busy).
fs::file open_settings(bool& missing) {
  fs::file_error e = fs::file_error::none;
  fs::file f = fs::file::open(working_settings_file, fs::access::read, fs::share::read_write,
                              fs::disposition::open_existing, &e);
  missing = !f.is_open() && e == fs::file_error::not_found;
  return f;
}

uint64_t block_offset(int32_t index) {
  return uint64_t(datafile_hdr.header_size) + uint64_t(uint32_t(index)) * bytes_per_block;
}

// A block's bytes from a file (zeros past its end).
bool read_block_from(fs::file& f, int32_t index, std::vector<uint8_t>& out) {
  std::fill(out.begin(), out.end(), 0);
  return f.read_at(block_offset(index), out.data(), bytes_per_block) >= 0;
}

// True when block b holds records already (a wrapped file, or a block
// written before): its bytes must be read before records are laid in.
bool block_holds_records(int32_t b) {
  return uint64_t(uint32_t(b)) * records_per_block < datafile_hdr.samples_held;
}

// Reads block b into a buffer from the FileStore (its latest state) or the
// file; false (the buffer zeroed) when neither can give it.
bool load_block(int32_t b, std::vector<uint8_t>& out, fs::file* open_file) {
  std::vector<uint8_t> queued;
  if (filestore_peek(b, queued)) {
    std::fill(out.begin(), out.end(), 0);
    std::copy_n(queued.begin(), std::min<size_t>(queued.size(), out.size()), out.begin());
    return true;
  }
  if (open_file) return read_block_from(*open_file, b, out);
  fs::file f = open_reading(path_text(), 5);
  if (!f.is_open()) {
    std::fill(out.begin(), out.end(), 0);
    return false;
  }
  return read_block_from(f, b, out);
}

// The write block becomes b: filled from the file when b holds records.
void enter_write_block(int32_t b, fs::file* open_file) {
  write_block.index = b;
  block_unchanged();
  // A fresh block's place in the file may hold other bytes (the settings
  // text stood there): it is written whole once.
  block_on_disk = false;
  if (!block_holds_records(b)) {
    std::fill(write_block.bytes.begin(), write_block.bytes.end(), 0);
    return;
  }
  std::vector<uint8_t> queued;
  const bool was_queued = filestore_peek(b, queued);
  if (!load_block(b, write_block.bytes, open_file))
    platform::trace::linef("data file: block %d of %s could not be read; its older records are lost", int(b),
                           datafile_path);
  else
    block_on_disk = !was_queued;
}

// Makes the settings text stand at the data end, the last thing in the
// file. Done before any block is written, so that blocks written behind the
// text never leave the file without it.
// The size of the held descriptor's file as its own writes left it (-1:
// not known), so that a write pass need not ask the file; and the tick at
// which the held file was last found still linked under its name.
int64_t held_size = -1;
uint32_t held_linked_tick = 0;
bool held_linked_known = false;

bool place_tail(fs::file& f) {
  const uint32_t length = datafile_hdr.settings_length;
  if (length == 0) return true;
  const uint64_t end = datafile_data_end();
  const bool own = &f == &held;
  if (own && held_size >= 0 && uint64_t(held_size) == end + length) return true;
  const int64_t size = f.size();
  if (size < 0) return false;
  if (own) held_size = size;
  if (uint64_t(size) == end + length) return true;
  if (!tail_known) {
    if (uint64_t(size) < length) return false;
    tail_text.assign(length, '\0');
    if (!f.read_exact(uint64_t(size) - length, tail_text.data(), length)) return false;
    tail_known = true;
  }
  // A file known to end no later than the text's new end needs no cut: the
  // write itself makes it end there.
  const bool grows =
      own && held_size >= 0 && uint64_t(held_size) <= end + length && tail_text.size() == length;
  const bool ok = f.write_exact(end, tail_text.data(), tail_text.size()) && (grows || f.truncate(end + length));
  if (own) held_size = ok ? int64_t(end + length) : -1;
  return ok;
}

// The recording file's descriptor after its name went (removed while it
// was recorded): never written again, but its blocks can still be read for
// a recovery file.
fs::file orphan;

// Lets the held descriptor go. With `keep_orphan` one whose file has lost
// its name is kept for reading; otherwise that one goes too.
void drop_held(bool keep_orphan = false) {
  if (keep_orphan && held.is_open() && held_path == datafile_path && !held.linked())
    orphan = std::move(held);
  else if (!keep_orphan)
    orphan.close();
  held.close();
  held_path.clear();
  held_size = -1;
  held_linked_known = false;
}

// The data file locked for a write pass, through the held descriptor (made
// at the first use); null when another handle holds the file or it cannot
// be opened. unlock_held gives the lock up again.
// A file removed or replaced under its name since is opened again (and,
// when it is missing, is busy as for any open that fails).
// A block move asks every time whether the file is still the one under its
// name; a periodic save at most once a second (and again after a failed
// write): the block it writes is written whole again by the next block
// move, or queued there when the file has gone, so nothing is lost.
fs::file* lock_held(bool ask_every_time = true) {
  const uint32_t now = platform::clock::tick_count();
  const bool asked_lately = !ask_every_time && held_linked_known && int32_t(now - held_linked_tick) < 1000;
  if (held.is_open() && held_path == datafile_path && (asked_lately || held.linked())) {
    if (!asked_lately) {
      held_linked_known = true;
      held_linked_tick = now;
    }
    return held.lock(fs::share::none) ? &held : nullptr;
  }
  const bool had = held.is_open();
  drop_held(true);
  fs::file f = open_exclusive(path_text(), 1);
  if (!f.is_open()) return nullptr;
  // Another file under the name: the write block goes to it whole.
  if (had) block_on_disk = false;
  held = std::move(f);
  held_path = datafile_path;
  return &held;
}
void unlock_held() { held.unlock(); }

bool write_header_to(fs::file& f) {
  const std::vector<uint8_t> h = datafile_header_encode(datafile_hdr);
  return f.write_exact(0, h.data(), h.size());
}

// One write pass on the opened file, in an order that keeps the file whole
// at every step: the settings text at the data end, the queued blocks, the
// write block (when asked and changed), and the header last, so a header
// never counts a block that is not on the disk.
bool write_pass(fs::file& f, bool with_block) {
  if (!place_tail(f)) return false;
  if (!filestore_flush(f)) return false;
  if (with_block && write_changed && write_block.index >= 0) {
    const uint64_t at = block_offset(write_block.index);
    const bool part = block_on_disk && dirty_from < dirty_to && dirty_to <= bytes_per_block;
    if (part ? !f.write_exact(at + dirty_from, write_block.bytes.data() + dirty_from, dirty_to - dirty_from)
             : !f.write_exact(at, write_block.bytes.data(), bytes_per_block)) {
      block_on_disk = false;  // the file holds part of it now
      return false;
    }
    block_unchanged();
    block_on_disk = true;
  }
  return write_header_to(f);
}

void queue_write_block() {
  if (write_block.index < 0) return;
  // The queued copy reaches the file first: the block is written whole
  // after it.
  block_on_disk = false;
  const std::vector<uint8_t> h = datafile_header_encode(datafile_hdr);
  if (!filestore_put(write_block.bytes.data(), int32_t(bytes_per_block), h.data(), h.size(), write_block.index,
                     int32_t(bytes_per_block)))
    platform::trace::linef("data file: no memory to keep block %d of %s", int(write_block.index), datafile_path);
}

bool append_text(fs::file& data, const std::string& text) {
  const uint64_t end = datafile_data_end();
  if (&data == &held) held_size = -1;
  if (!data.write_exact(end, text.data(), text.size()) || !data.truncate(end + text.size())) return false;
  if (&data == &held) held_size = int64_t(end + text.size());
  datafile_hdr.settings_length = uint32_t(text.size());
  tail_text = text;
  tail_known = true;
  appended_settings_known = false;
  return write_header_to(data);
}

bool read_settings_file(fs::file& settings, std::string& text) {
  const int64_t size = settings.size();
  if (size < 0) return false;
  text.assign(size_t(std::min<int64_t>(size, datafile_settings_max)), '\0');
  return settings.read_exact(0, text.data(), text.size());
}

void notify_views_and_menu() {
  views_notify(1);
  main_menu_update();
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// What the length of a file says about it against its header.
enum class file_fit {
  whole,             // the header's data end and settings text end the file
  bytes_after_text,  // bytes follow the settings text (an appended file, a sparse tail)
  text_cut,          // every record is there, the settings text is cut short
  records_cut        // the file ends inside its last block
};

// A circular file that has wrapped: its oldest record is not record 0.
bool has_wrapped(const datafile_header& h) { return datafile_oldest_index(h) != 0; }

// Checks a decoded header against the size of its file. A file whose last
// block is cut short keeps the samples before the cut (`missing` tells how
// many were lost), one whose settings text is cut short keeps every sample;
// both lose the text. Anything else that does not fit is refused.
bool fit_to_file(datafile_header& h, uint64_t file_size, uint32_t& missing, file_fit& fit, std::string& reason) {
  missing = 0;
  fit = file_fit::whole;
  char text[200];
  if (uint64_t(h.header_size) + h.settings_length > file_size) {
    std::snprintf(text, sizeof text, "its settings length %u lies beyond the end of the file (%llu bytes)",
                  unsigned(h.settings_length), (unsigned long long)file_size);
    reason = text;
    return false;
  }
  const uint64_t end = datafile_header_data_end(h);
  if (end + h.settings_length == file_size) return true;
  if (end + h.settings_length < file_size) {
    fit = file_fit::bytes_after_text;
    return true;
  }
  if (end <= file_size) {
    fit = file_fit::text_cut;
    h.settings_length = 0;
    return true;
  }
  // The end of the file is sample data then, not a settings text: every
  // byte after the header may hold records.
  const uint32_t rpb = datafile_block_bytes / h.record_size;
  const uint64_t bytes = file_size - h.header_size;
  uint64_t room;
  if (h.version <= 1) {
    room = bytes / h.record_size;
  } else {
    const uint64_t bpb = uint64_t(rpb) * h.record_size;
    room = bytes / bpb * rpb + std::min<uint64_t>(bytes % bpb / h.record_size, rpb);
  }
  if (room < h.samples_held && has_wrapped(h)) {
    reason = "it is a circular file that has wrapped and ends inside its records, so which of them is the oldest "
             "cannot be known";
    return false;
  }
  const uint64_t last_block_first = uint64_t(h.samples_held - 1) / rpb * rpb;
  if (room < last_block_first) {
    std::snprintf(text, sizeof text, "its %u samples held lie beyond the end of the file (room for %llu)",
                  unsigned(h.samples_held), (unsigned long long)room);
    reason = text;
    return false;
  }
  fit = file_fit::records_cut;
  missing = h.samples_held - uint32_t(std::min<uint64_t>(room, h.samples_held));
  h.samples_held -= missing;
  h.next_sample = std::min(h.next_sample, h.samples_held);
  if (h.last_sample_time < h.first_sample_time) h.last_sample_time = h.first_sample_time;
  // The end of the file is sample data now: its settings text is lost.
  h.settings_length = 0;
  return true;
}

// ---- iteration ----

uint32_t physical(uint32_t base, uint64_t i, uint32_t max_samples) {
  return uint32_t((uint64_t(base) + i) % max_samples);
}

int32_t time_at(uint32_t physical) {
  const uint8_t* rec = block_cache_record(physical, false);
  return rec ? record_time(rec) : 0;
}

// Fills the row from record `physical` and gives its time.
int32_t fill_row(uint32_t physical, float* row) {
  auto lock = datafile_lock();
  const uint8_t* rec = block_cache_record(physical, false);
  if (!rec) return 0;
  const uint32_t n = datafile_hdr.param_count;
  for (uint32_t k = 0; k < n; ++k) {
    const int p = datafile_hdr.params[k];
    if (p >= 1 && p <= param_max) row[p - 1] = record_value(rec, int(k));
  }
  return record_time(rec);
}

}  // namespace



// ---- byte layouts ----

std::vector<uint8_t> datafile_header_encode(const datafile_header& h) {
  const bool old = old_form(h.header_size);
  const int room = params_room(h.header_size);
  bytes::writer w;
  w.u16(old ? h.header_size : datafile_header_v5);
  w.raw(h.signature, sizeof h.signature);
  w.u32(h.version);
  w.u32(h.param_count);
  for (int i = 0; i < room; ++i) w.u16(h.params[i]);
  w.u32(h.next_sample);
  w.u32(h.samples_held);
  w.u32(h.max_samples);
  w.u32(h.interval);
  w.u16(h.time_units);
  w.u32(h.reserved1);
  w.u16(h.reserved2);
  w.u32(h.reserved3);
  w.u32(h.record_size);
  w.u32(h.settings_length);
  w.i32(h.start_day);
  w.i32(h.start_time);
  w.i32(h.first_sample_time);
  w.i32(h.planned_duration);
  const std::string notes(h.notes, strnlen(h.notes, sizeof h.notes));
  if (old) {
    w.text(notes, 200);
    w.i32(h.last_sample_time);
    w.zeros(78);
    return w.data();
  }
  w.text(notes, sizeof h.notes);
  w.i32(h.last_sample_time);
  w.u16(h.stop_after);
  w.u16(h.max_time_units);
  w.u32(h.max_time);
  w.u32(h.start_ms);
  w.u32(h.last_ms);
  w.u32(h.day_count);
  w.zeros(sizeof h.reserved4);
  return w.data();
}

bool datafile_header_decode(const uint8_t* b, size_t n, datafile_header& out, std::string& reason) {
  char text[200];
  auto refuse = [&](const char* why) {
    reason = why;
    return false;
  };
  if (n < 50) return refuse("it is too short to hold a data-file header");
  const uint16_t size = bytes::get_u16(b);
  const uint32_t version = bytes::get_u32(b + 42);
  if (version > 5) {
    std::snprintf(text, sizeof text, "its version %u is not known", unsigned(version));
    return refuse(text);
  }
  const bool size_fits = version >= 3   ? size == datafile_header_v5
                         : version == 2 ? size == datafile_header_484 || size == datafile_header_584
                                        : size == datafile_header_484;
  if (!size_fits) {
    std::snprintf(text, sizeof text, "its header size %u does not fit version %u", unsigned(size), unsigned(version));
    return refuse(text);
  }
  if (n < size) return refuse("it is shorter than its header");
  if (std::memcmp(b + 2, datafile_signature, signature_prefix) != 0) return refuse("it is not a Tarvel data file");

  datafile_header h{};
  bytes::reader r(b, size);
  h.header_size = r.u16();
  r.raw(h.signature, sizeof h.signature);
  h.signature[sizeof h.signature - 1] = '\0';
  h.version = r.u32();
  if (h.version == 3 || h.version == 4) h.version = 5;
  h.param_count = r.u32();
  const int room = params_room(size);
  if (h.param_count > uint32_t(room)) {
    std::snprintf(text, sizeof text, "it names %u parameters (at most %d fit its header)", unsigned(h.param_count),
                  room);
    return refuse(text);
  }
  for (int i = 0; i < room; ++i) {
    const uint16_t p = r.u16();
    if (uint32_t(i) >= h.param_count) continue;  // entries beyond N are not significant
    if (p < 1 || p > param_max) {
      std::snprintf(text, sizeof text, "its parameter list holds the number %u", unsigned(p));
      return refuse(text);
    }
    h.params[i] = p;
  }
  h.next_sample = r.u32();
  h.samples_held = r.u32();
  h.max_samples = r.u32();
  h.interval = r.u32();
  h.time_units = r.u16();
  h.reserved1 = r.u32();
  h.reserved2 = r.u16();
  h.reserved3 = r.u32();
  h.record_size = r.u32();
  h.settings_length = r.u32();
  h.start_day = r.i32();
  h.start_time = r.i32();
  h.first_sample_time = r.i32();
  h.planned_duration = r.i32();
  if (old_form(size)) {
    r.raw(h.notes, 200);
    h.notes[199] = '\0';
    h.last_sample_time = r.i32();
  } else {
    r.raw(h.notes, sizeof h.notes);
    h.notes[sizeof h.notes - 1] = '\0';
    h.last_sample_time = r.i32();
    h.stop_after = r.u16();
    h.max_time_units = r.u16();
    h.max_time = r.u32();
    h.start_ms = r.u32();
    h.last_ms = r.u32();
    h.day_count = r.u32();
  }
  if (!r.ok()) return refuse("its header is cut short");
  if (h.record_size != 4 + 4 * h.param_count) {
    std::snprintf(text, sizeof text, "its record size %u does not fit its %u parameters", unsigned(h.record_size),
                  unsigned(h.param_count));
    return refuse(text);
  }
  if (h.max_samples == 0) return refuse("it holds no room for samples (MaxSamples 0)");
  if (h.samples_held > h.max_samples) {
    std::snprintf(text, sizeof text, "its %u samples held exceed its MaxSamples %u", unsigned(h.samples_held),
                  unsigned(h.max_samples));
    return refuse(text);
  }
  if (h.next_sample > h.samples_held) {
    std::snprintf(text, sizeof text, "its next sample index %u lies beyond its %u samples held",
                  unsigned(h.next_sample), unsigned(h.samples_held));
    return refuse(text);
  }
  if (h.settings_length > datafile_settings_max) {
    std::snprintf(text, sizeof text, "its settings length %u is above %u", unsigned(h.settings_length),
                  unsigned(datafile_settings_max));
    return refuse(text);
  }
  out = h;
  reason.clear();
  return true;
}

uint32_t datafile_oldest_index(const datafile_header& h) {
  return h.max_samples > 0 && h.samples_held == h.max_samples ? h.next_sample % h.max_samples : 0;
}

uint64_t datafile_header_data_end(const datafile_header& h) {
  const uint64_t start = h.header_size;
  if (h.record_size == 0 || h.record_size > datafile_block_bytes) return start;
  if (h.version <= 1) return start + uint64_t(h.samples_held) * h.record_size;
  const uint32_t rpb = datafile_block_bytes / h.record_size;
  const uint64_t blocks = (uint64_t(h.samples_held) + rpb - 1) / rpb;
  return start + blocks * rpb * h.record_size;
}

// ---- the file ----

void block_cache_create() {
  auto lock = datafile_lock();
  ensure_buffers();
  write_block.index = read_block.index = -1;
  block_unchanged();
  block_on_disk = false;
  filestore_init();
}

bool datafile_create() {
  auto lock = datafile_lock();
  datafile_header& h = datafile_hdr;
  drop_held();
  appended_settings_known = false;
  periodic_save_failing = false;
  // The notes and the recording clock stay; everything else is fresh.
  h.header_size = datafile_header_v5;
  std::memset(h.signature, 0, sizeof h.signature);
  std::memcpy(h.signature, datafile_signature, sizeof datafile_signature);
  h.version = 5;
  int used[param_max];
  const int count = param_list_used(used, param_max);
  std::memset(h.params, 0, sizeof h.params);
  uint32_t n = 0;
  for (int i = 0; i < count; ++i)
    if (!calc_is_target(used[i])) h.params[n++] = uint16_t(used[i]);
  h.param_count = n;
  h.next_sample = 0;
  h.samples_held = 0;
  sampling_copy_to_header(h);
  h.first_sample_time = h.last_sample_time = 0;
  h.reserved1 = 0;
  h.reserved2 = 0;
  h.reserved3 = 0;
  std::memset(h.reserved4, 0, sizeof h.reserved4);
  h.settings_length = 0;
  h.record_size = 4 + 4 * n;
  h.start_day = h.start_time = 0;
  h.planned_duration = int32_t(int64_t(h.interval) * h.max_samples);
  h.notes[sizeof h.notes - 1] = '\0';
  sampling_derive();
  cache_forget();
  tail_text.clear();
  tail_known = true;
  if (!filestore_is_empty()) {
    platform::trace::linef("data file: %zu queued blocks of the previous file dropped", filestore_count());
    filestore_clear();
  }
  header_changed = false;
  settings_pending = true;
  if (!datafile_path[0]) return false;
  fs::file f = fs::file::open(datafile_path, fs::access::read_write, fs::share::none, fs::disposition::create_always);
  // Unlike the written rule, a file that cannot be made is a failure: a
  // recording without its file could never be stopped.
  if (!f.is_open() || !write_header_to(f)) {
    platform::trace::linef("data file: %s cannot be created", datafile_path);
    lock.unlock();
    datafile_write_error();
    return false;
  }
  return true;
}

void datafile_set_recording_file(const char* name) {
  {
    auto lock = datafile_lock();
    std::snprintf(datafile_path, sizeof datafile_path, "%s", name ? name : "");
    datafile_hdr.notes[0] = '\0';
    cache_forget();
  }
  datafile_open_flag = datafile_create();
  notify_views_and_menu();
}

void datafile_recreate() {
  {
    auto lock = datafile_lock();
    cache_forget();
  }
  datafile_open_flag = datafile_create();
  notify_views_and_menu();
}

std::string datafile_open_error() {
  auto lock = datafile_lock();
  return open_error;
}

bool datafile_open(const char* path) {
  auto lock = datafile_lock();
  const std::string name = path ? path : "";
  auto refuse = [&](const std::string& why) {
    open_error = why;
    platform::trace::linef("data file: %s refused: %s", name.c_str(), why.c_str());
    return false;
  };
  if (recording) return refuse("a recording is running");
  if (name.empty() || name.size() >= sizeof datafile_path) return refuse("its name is empty or too long");
  fs::file f = open_reading(name, 5);
  if (!f.is_open()) return refuse("it cannot be opened");
  uint8_t first[datafile_header_v5];
  const long long got = f.read_at(0, first, sizeof first);
  const int64_t size = f.size();
  if (got < 0 || size < 0) return refuse("it cannot be read");
  datafile_header scratch;
  std::string reason;
  if (!datafile_header_decode(first, size_t(got), scratch, reason)) return refuse(reason);
  uint32_t missing = 0;
  file_fit fit = file_fit::whole;
  const uint32_t held_before = scratch.samples_held;
  if (!fit_to_file(scratch, uint64_t(size), missing, fit, reason)) return refuse(reason);
  // The settings text stands at the data end, whatever follows it; it is
  // kept for the writes that put it back behind new blocks.
  std::string tail(scratch.settings_length, '\0');
  if (!tail.empty() && !f.read_exact(datafile_header_data_end(scratch), tail.data(), tail.size()))
    return refuse("its settings text cannot be read");
  f.close();

  // Accepted.
  drop_held();
  appended_settings_known = false;
  const datafile_header previous_hdr = datafile_hdr;
  const std::string previous_path = datafile_path;
  datafile_hdr = scratch;
  ++datafile_generation;
  std::snprintf(datafile_path, sizeof datafile_path, "%s", name.c_str());
  sampling_derive();
  const bool has_settings = datafile_hdr.settings_length > 0;
  lock.unlock();
  // The file's settings text becomes the working settings. A file without
  // one leaves them as they are; one that cannot be read (the file is held
  // by another program) refuses the file.
  if (has_settings && !settings_load_from_datafile()) {
    lock.lock();
    datafile_hdr = previous_hdr;
    ++datafile_generation;
    std::snprintf(datafile_path, sizeof datafile_path, "%s", previous_path.c_str());
    sampling_derive();
    return refuse("its settings text cannot be read");
  }
  lock.lock();
  open_error.clear();
  ensure_buffers();
  write_block.index = read_block.index = -1;
  block_unchanged();
  block_on_disk = false;
  tail_text = std::move(tail);
  tail_known = true;
  if (!filestore_is_empty()) {
    platform::trace::linef("data file: %zu queued blocks of the previous file dropped", filestore_count());
    filestore_clear();
  }
  start_ms_of_day = datafile_hdr.start_ms;
  last_ms_of_day = datafile_hdr.last_ms;
  day_count = datafile_hdr.day_count;
  lock.unlock();

  std::string warning;
  switch (fit) {
    case file_fit::records_cut:
      platform::trace::linef("data file: %s ends inside its last block: %u of %u samples read, its settings lost",
                             name.c_str(), unsigned(held_before - missing), unsigned(held_before));
      // Cut after its last record, a file loses only its settings text.
      warning = missing > 0 ? lang_format(47001, "uu", unsigned(held_before - missing), unsigned(held_before))
                            : lang_text(47011);
      break;
    case file_fit::text_cut:
      platform::trace::linef("data file: %s ends inside its settings text, which is not read", name.c_str());
      warning = lang_text(47011);
      break;
    case file_fit::bytes_after_text:
      platform::trace::linef("data file: %s holds %llu bytes after its settings text, which are not read",
                             name.c_str(),
                             (unsigned long long)(uint64_t(size) - datafile_header_data_end(scratch) -
                                                  scratch.settings_length));
      // Without a settings text the bytes are records its header does not
      // count yet: the file of a recording that ended without its last save.
      warning = has_settings ? lang_text(47012) : lang_text(47014);
      break;
    case file_fit::whole: break;
  }
  if (!has_settings && fit != file_fit::records_cut && fit != file_fit::text_cut) {
    // A file made without its settings text (by an older build, before its
    // first save): its parameters are not known here.
    platform::trace::linef("data file: %s has no settings text", name.c_str());
    warning += (warning.empty() ? "" : "\r\n") + lang_text(47015);
  }
  if (!warning.empty()) ui::message_box(main_window, warning, lang_text(46), ui::mb_ok | ui::mb_iconwarning);
  datafile_open_flag = true;
  main_menu_update();
  views_notify(1);
  header_changed = false;
  settings_pending = false;
  return true;
}

bool datafile_write_header(int attempts) {
  auto lock = datafile_lock();
  if (!datafile_path[0]) return false;
  fs::file f = open_exclusive(path_text(), attempts);
  if (!f.is_open()) return false;
  return place_tail(f) && write_header_to(f);
}

void datafile_flush_header() {
  if (header_changed && datafile_path[0]) {
    if (datafile_write_header(5))
      header_changed = false;
    else
      datafile_write_error();
  }
  if (settings_pending) {
    if (!datafile_is_open() || !datafile_path[0]) {
      settings_pending = false;
      return;
    }
    settings_save("");
    // A busy file keeps the text pending for the next flush.
    if (datafile_append_settings(datafile_path)) settings_pending = false;
  }
}

void datafile_close() {
  recording_stop_quietly();
  if (recording) {
    // The last writes failed (the file was removed, the disk stays full):
    // the samples held go to a recovery file rather than being lost.
    const std::string where = datafile_write_recovery(userdir_path(platform::constants::company_folder,
                                                                   platform::constants::application_id));
    uint32_t held_samples;
    {
      auto lock = datafile_lock();
      held_samples = datafile_hdr.samples_held;
    }
    if (where.empty()) {
      datafile_samples_lost = true;
      ui::message_box(main_window, lang_format(47017, "su", datafile_path, unsigned(held_samples)), lang_text(46),
                      ui::mb_ok | ui::mb_iconerror);
    } else {
      ui::message_box(main_window, lang_format(47016, "sus", datafile_path, unsigned(held_samples), where.c_str()),
                      lang_text(46), ui::mb_ok | ui::mb_iconwarning);
    }
    recording = false;
    block_capture_running = false;
    header_changed = false;
    settings_pending = false;
  }
  datafile_flush_header();
  auto lock = datafile_lock();
  ++datafile_generation;
  drop_held();
  write_block = block_buffer();
  read_block = block_buffer();
  block_unchanged();
  block_on_disk = false;
}

namespace {

// A file another copy of the program holds against the sharing this write
// asks for (`share` as the write's own open would ask it): it is not
// replaced under its holder. The handle returned keeps the lock while the
// file is replaced; a missing file gives none.
bool target_held_elsewhere(const std::string& target, fs::share share, fs::file& guard) {
  fs::file_error e = fs::file_error::none;
  guard = fs::file::open(target, fs::access::read, share, fs::disposition::open_existing, &e);
  return !guard.is_open() && e == fs::file_error::sharing_violation;
}

}  // namespace

void datafile_save_as(const char* path) {
  const std::string target = path ? path : "";
  {
    auto lock = datafile_lock();
    if (target.empty() || target.size() >= sizeof datafile_path) return;
    if (!datafile_has_samples() || same_file(target, path_text())) return;
  }
  // The text appended is the state at the copy.
  settings_save("");
  auto lock = datafile_lock();
  if (!datafile_has_samples() || same_file(target, path_text())) return;
  // The copy is made whole under a temporary name beside the target, its
  // settings text included, and only then renamed over it: a failure at any
  // step leaves the target as it was, and a file that was there before is
  // never emptied.
  fs::file guard;
  const bool busy = target_held_elsewhere(target, fs::share::none, guard);
  fs::replacement out(target);
  fs::file in = open_reading(path_text(), 5);
  bool missing = false;
  fs::file settings = open_settings(missing);
  std::string text;
  bool ok = !busy && out.is_open() && in.is_open() && (settings.is_open() || missing);
  if (ok && settings.is_open()) ok = read_settings_file(settings, text);
  settings.close();
  datafile_header h = datafile_hdr;
  h.settings_length = uint32_t(text.size());
  const uint64_t end = datafile_header_data_end(h);
  if (ok) {
    const std::vector<uint8_t> head = datafile_header_encode(h);
    ok = out.out().write_exact(0, head.data(), head.size());
    std::vector<uint8_t> chunk(datafile_block_bytes);
    for (uint64_t at = h.header_size; ok && at < end; at += chunk.size()) {
      const size_t n = size_t(std::min<uint64_t>(chunk.size(), end - at));
      std::fill(chunk.begin(), chunk.end(), 0);
      ok = in.read_at(at, chunk.data(), n) >= 0 && out.out().write_exact(at, chunk.data(), n);
    }
    if (ok && !text.empty()) ok = out.out().write_exact(end, text.data(), text.size());
  }
  in.close();
  ok = ok && out.commit();
  guard.close();
  if (!ok) {
    // A failed copy does not become the open file.
    out.abandon();
    platform::trace::linef("data file: %s could not be copied to %s%s", datafile_path, target.c_str(),
                           busy ? " (another program holds it)" : "");
    lock.unlock();
    datafile_write_error();
    return;
  }
  drop_held();
  appended_settings_known = false;
  block_on_disk = false;  // the copy is written whole at its next write
  std::snprintf(datafile_path, sizeof datafile_path, "%s", target.c_str());
  datafile_hdr.settings_length = h.settings_length;
  tail_text = std::move(text);
  tail_known = true;
  // Without a working settings file the text is appended at a later flush.
  settings_pending = missing;
}

bool datafile_is_own_file(const char* path) {
  auto lock = datafile_lock();
  return path && path[0] && datafile_path[0] && same_file(path, path_text());
}

bool datafile_has_samples() {
  auto lock = datafile_lock();
  return datafile_open_flag && datafile_hdr.samples_held > 0;
}

bool datafile_is_open() { return datafile_open_flag; }

uint64_t datafile_data_end() {
  auto lock = datafile_lock();
  return datafile_header_data_end(datafile_hdr);
}

namespace {

// The place of record `index` for reading: the write block, or the read
// block filled from the FileStore or the file (`source` when given, else
// opened for the read). Under the lock, with the buffers made.
uint8_t* read_place(uint32_t index, fs::file* source) {
  const int32_t b = int32_t(index / records_per_block);
  const size_t place = size_t(index % records_per_block) * datafile_hdr.record_size;
  if (b == write_block.index) return write_block.bytes.data() + place;
  if (b != read_block.index) read_block.index = load_block(b, read_block.bytes, source) ? b : -1;
  return read_block.bytes.data() + place;
}

}  // namespace

uint8_t* block_cache_record(uint32_t index, bool for_write) {
  auto lock = datafile_lock();
  if (records_per_block == 0 || datafile_hdr.record_size == 0) return nullptr;
  // The common case first, without a division: a record of the write
  // block (the next sample of a recording).
  if (write_block.index >= 0 && write_block.bytes.size() == datafile_block_bytes) {
    const uint64_t within = uint64_t(index) - uint64_t(uint32_t(write_block.index)) * records_per_block;
    if (within < records_per_block) {
      const size_t place = size_t(within) * datafile_hdr.record_size;
      return for_write ? mark_written(place) : write_block.bytes.data() + place;
    }
  }
  ensure_buffers();
  const int32_t b = int32_t(index / records_per_block);
  const size_t place = size_t(index % records_per_block) * datafile_hdr.record_size;
  if (!for_write) return read_place(index, nullptr);
  if (b != write_block.index) {
    if (write_changed) {
      if (fs::file* f = lock_held()) {
        if (!write_pass(*f, true)) {
          // The file opened but would not take the writes (a full disk):
          // keep the block in the FileStore and say so.
          platform::trace::linef("data file: writing block %d of %s failed", int(write_block.index), datafile_path);
          queue_write_block();
          write_changed = false;
          held_size = -1;
          held_linked_known = false;
          enter_write_block(b, f);
          write_error_pending = true;
        } else {
          enter_write_block(b, f);
        }
        unlock_held();
      } else {
        // Busy: another copy holds the file. Keep the block for later.
        queue_write_block();
        enter_write_block(b, nullptr);
      }
      write_changed = false;
    } else {
      enter_write_block(b, nullptr);
    }
    if (read_block.index == b) read_block.index = -1;
  }
  return mark_written(place);
}

void block_cache_clear_write() {
  auto lock = datafile_lock();
  ensure_buffers();
  block_unchanged();
  block_on_disk = false;
  write_block.index = -1;
  std::fill(write_block.bytes.begin(), write_block.bytes.end(), 0);
}

uint32_t datafile_find_sample(int32_t t) {
  auto lock = datafile_lock();
  const datafile_header& h = datafile_hdr;
  const uint32_t held = h.samples_held;
  if (held == 0 || h.max_samples == 0) return 0;
  int64_t i;
  if (t <= h.first_sample_time) {
    i = 0;
  } else if (t >= h.last_sample_time) {
    i = int64_t(held) - 1;
  } else {
    const float spacing = float(int64_t(h.last_sample_time) - h.first_sample_time) / float(held);
    const double estimate = spacing > 0 ? double(int64_t(t) - h.first_sample_time) / spacing : 0.0;
    i = int64_t(std::clamp(estimate, 0.0, double(held - 1)));
  }
  const uint32_t base = datafile_oldest_index(h);
  while (i > 0 && time_at(physical(base, uint64_t(i), h.max_samples)) > t) --i;
  while (i < int64_t(held) && time_at(physical(base, uint64_t(i), h.max_samples)) < t) ++i;
  return uint32_t(i);
}

void datafile_for_each_sample(int64_t first, int64_t last, const datafile_sample_callback& callback, int32_t count,
                              bool by_time) {
  float row[param_max] = {};
  uint32_t held, max_samples, base;
  {
    auto lock = datafile_lock();
    held = datafile_hdr.samples_held;
    max_samples = datafile_hdr.max_samples;
    base = datafile_oldest_index(datafile_hdr);
  }
  if (held == 0 || max_samples == 0 || !callback) return;
  // Each record is read under the lock; the callback runs without it.
  auto deliver = [&](uint32_t place) {
    const int32_t time = fill_row(place, row);
    calc_evaluate_row(row);
    return callback(row, time);
  };
  if (by_time) {
    const int32_t from = int32_t(std::clamp<int64_t>(first, INT32_MIN, INT32_MAX));
    const uint32_t start = datafile_find_sample(from);
    for (uint32_t j = start; j-- > 0;)
      if (deliver(physical(base, j, max_samples)) <= 0) break;
    for (uint64_t i = start; i < held; ++i) {
      const uint32_t place = physical(base, i, max_samples);
      int32_t time;
      {
        auto lock = datafile_lock();
        time = time_at(place);
      }
      if (time > last) break;
      deliver(place);
    }
    return;
  }
  if (count <= 0) count = 1;
  const int64_t end = last >= int64_t(held) ? int64_t(held) : last + 1;
  if (first < 0) first = 0;
  int64_t step = (end - first) / count;
  int64_t rest = (end - first) % count;
  if (step == 0) {
    step = 1;
    rest = 0;
  }
  int64_t carry = 0;
  for (int64_t i = first; i < end;) {
    deliver(physical(base, uint64_t(i), max_samples));
    i += step;
    carry += rest;
    if (carry > count) {
      carry -= count;
      ++i;
    }
  }
}

namespace {

// The export's output file, written in order.
class export_writer {
 public:
  explicit export_writer(fs::file& out) : out_(out) {}
  void write(const char* bytes, size_t n) {
    if (ok_ && n > 0) {
      ok_ = out_.write_exact(written_, bytes, n);
      written_ += n;
    }
  }
  bool ok() const { return ok_; }

 private:
  fs::file& out_;
  uint64_t written_ = 0;
  bool ok_ = true;
};

// The processors this process may run on (its affinity), else those of
// the machine.
unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(CPU_COUNT(&set), 1));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// A line of texts, each followed by the separator, the last one replaced by
// CR LF.
std::string heading_line(const std::vector<std::string>& texts, char sep) {
  std::string line;
  for (const std::string& t : texts) {
    line += t;
    line += sep;
  }
  line.back() = '\r';
  line += '\n';
  return line;
}

// The sample lines of `count` records (laid out as in the file) written
// straight into `out`, which has room for count x line_room characters.
char* export_rows(const uint8_t* records, uint32_t count, uint32_t record_size,
                  const std::vector<param_value_format>& formats, char sep, char* out) {
  const size_t n = formats.size();
  for (uint32_t r = 0; r < count; ++r) {
    const uint8_t* rec = records + size_t(r) * record_size;
    out = std::to_chars(out, out + 12, record_time(rec)).ptr;
    *out++ = sep;
    for (size_t k = 0; k < n; ++k) {
      out = param_format_to(out, record_value(rec, int(k)), formats[k]);
      *out++ = sep;
    }
    out[-1] = '\r';
    *out++ = '\n';
  }
  return out;
}

}  // namespace

void datafile_export_text(const char* path, int kind) {
  datafile_header h;
  bool has_samples;
  {
    auto lock = datafile_lock();
    has_samples = datafile_has_samples();
    h = datafile_hdr;
  }
  if (!has_samples) {
    // Nothing is made, and the person is told why.
    platform::trace::linef("data file: %s holds no samples to export", datafile_path);
    ui::message_box(main_window, lang_text(47013), lang_text(46), ui::mb_ok | ui::mb_iconwarning);
    return;
  }
  const std::string target = path ? path : "";
  // The text is made whole under a temporary name beside the target and
  // renamed over it at the end: a failure leaves the target as it was.
  fs::file guard;
  const bool busy = !target.empty() && target_held_elsewhere(target, fs::share::read, guard);
  fs::replacement replacement(target);
  if (busy || !replacement.is_open()) {
    platform::trace::linef("data file: the export to %s cannot be made%s", target.c_str(),
                           busy ? " (another program holds it)" : "");
    datafile_write_error();
    return;
  }
  fs::file& out = replacement.out();
  const char sep = kind == 0 ? '\t' : kind == 1 ? ',' : ' ';
  const uint32_t n = h.param_count;
  export_writer w(out);
  // The two heading lines. Unlike the written line buffer, no line is cut
  // to a length: a wide row keeps every field.
  std::vector<std::string> names{lang_text(55)}, units{lang_text(83 + h.time_units)};
  for (uint32_t k = 0; k < n; ++k) {
    names.push_back(param_name(h.params[k]));
    units.push_back(std::string("( ") + param_units(h.params[k]) + " )");
  }
  const std::string headings = heading_line(names, sep) + heading_line(units, sep);
  w.write(headings.data(), headings.size());
  // Each column's format once.
  std::vector<param_value_format> formats;
  size_t line_room = 16;  // the time, its separator and CR LF
  for (uint32_t k = 0; k < n; ++k) {
    formats.push_back(param_value_format_of(h.params[k], param_format_no_width, 1));
    line_room += param_format_room(formats.back()) + 1;
  }
  // The samples oldest first, in batches of about 8 MiB of text: a batch's
  // records are copied out block by block (each block once, under the
  // lock), its lines are made by a few threads at once, each into its own
  // buffer, and the buffers written in order.
  const uint32_t base = datafile_oldest_index(h);
  const uint32_t rpb = datafile_block_bytes / h.record_size;
  const uint32_t batch_rows = uint32_t(std::max<size_t>(rpb, (size_t(8) << 20) / line_room));
  // As many threads as the processors this process may run on, up to 4.
  const unsigned threads = h.samples_held >= 4 * rpb ? std::clamp(usable_processors(), 1u, 4u) : 1u;
  std::vector<uint8_t> records(size_t(batch_rows) * h.record_size);
  // The data file stays open for the export's reads, unless a recording
  // writes it: its block moves then find it free between two reads.
  fs::file source = recording || block_capture_running ? fs::file() : open_reading(path_text(), 5);
  // Two sets of buffers: one batch is written while the next is made.
  std::vector<std::vector<char>> texts[2] = {std::vector<std::vector<char>>(threads),
                                             std::vector<std::vector<char>>(threads)};
  std::vector<size_t> mades[2] = {std::vector<size_t>(threads), std::vector<size_t>(threads)};
  std::thread writing;
  int set = 0;
  bool complete = true;
  for (uint64_t i = 0; i < h.samples_held;) {
    uint32_t rows = 0;
    bool readable = true;
    while (rows < batch_rows && i + rows < h.samples_held) {
      const uint32_t first = physical(base, i + rows, h.max_samples);
      const uint32_t take = uint32_t(std::min<uint64_t>(
          {rpb - first % rpb, h.max_samples - first, h.samples_held - i - rows, batch_rows - rows}));
      auto lock = datafile_lock();
      const uint8_t* rec = nullptr;
      if (records_per_block > 0 && datafile_hdr.record_size == h.record_size) {
        ensure_buffers();
        rec = read_place(first, source.is_open() ? &source : nullptr);
      }
      if (!rec) {
        readable = false;
        break;
      }
      std::memcpy(records.data() + size_t(rows) * h.record_size, rec, size_t(take) * h.record_size);
      rows += take;
    }
    std::vector<std::vector<char>>& text = texts[set];
    std::vector<size_t>& made = mades[set];
    const uint32_t share = (rows + threads - 1) / threads;
    auto make = [&](unsigned t) {
      const uint32_t from = std::min(rows, t * share);
      const uint32_t count = std::min(rows - from, share);
      text[t].resize(size_t(count) * line_room);
      made[t] = size_t(export_rows(records.data() + size_t(from) * h.record_size, count, h.record_size, formats,
                                   sep, text[t].data()) -
                       text[t].data());
    };
    if (threads > 1 && rows >= 4 * threads) {
      // A share whose thread cannot be started is made here.
      std::vector<std::thread> helpers;
      std::vector<unsigned> here{0};
      for (unsigned t = 1; t < threads; ++t) {
        try {
          helpers.emplace_back(make, t);
        } catch (const std::system_error&) {
          here.push_back(t);
        }
      }
      for (unsigned t : here) make(t);
      for (std::thread& helper : helpers) helper.join();
    } else {
      std::fill(made.begin(), made.end(), 0);
      text[0].resize(size_t(rows) * line_room);
      made[0] = size_t(export_rows(records.data(), rows, h.record_size, formats, sep, text[0].data()) -
                       text[0].data());
    }
    if (writing.joinable()) writing.join();
    if (!w.ok()) break;  // a failed write ends the export
    auto write_set = [&w, &text, &made, threads] {
      for (unsigned t = 0; t < threads; ++t) w.write(text[t].data(), made[t]);
    };
    if (threads > 1) {
      try {
        writing = std::thread(write_set);
      } catch (const std::system_error&) {
        write_set();
      }
    } else {
      write_set();
    }
    set ^= 1;
    i += rows;
    if (!readable) {
      complete = false;
      break;
    }
  }
  if (writing.joinable()) writing.join();
  source.close();
  if (!w.ok() || !complete || !replacement.commit()) {
    replacement.abandon();
    platform::trace::linef("data file: the export to %s could not be written", target.c_str());
    datafile_write_error();
  }
}

// ---- the settings tail ----

int datafile_read_settings_text(fs::file& f, char* buffer, int length) {
  if (length <= 0 || !buffer) return 0;
  // At the data end, where the text stands even when bytes follow it.
  const uint64_t at = datafile_data_end();
  const int64_t size = f.size();
  if (size < 0 || uint64_t(size) < at + uint64_t(length)) return 0;
  return f.read_exact(at, buffer, size_t(length)) ? length : 0;
}

bool datafile_append_settings_to(fs::file& settings, fs::file& data) {
  auto lock = datafile_lock();
  if (!datafile_open_flag) return false;
  std::string text;
  if (!read_settings_file(settings, text)) return false;
  return append_text(data, text);
}

bool datafile_append_settings(const char* path, int attempts) {
  auto lock = datafile_lock();
  if (!datafile_open_flag) return false;
  bool missing = false;
  fs::file settings = open_settings(missing);
  fs::file data = open_exclusive(path ? path : "", attempts);
  // Unlike the written rule, a busy or missing file is a write failure the
  // user is told of, not the end of the program: the text stays pending.
  const bool ok = settings.is_open() && data.is_open() && datafile_append_settings_to(settings, data);
  if (!ok) {
    platform::trace::linef("data file: the settings text could not be appended to %s", path ? path : "");
    lock.unlock();
    datafile_write_error();
  }
  return ok;
}

void datafile_report_write_error() {
  // Looked at first without a write: it is set only after a failed write.
  if (write_error_pending.load(std::memory_order_relaxed) && write_error_pending.exchange(false))
    datafile_write_error();
}

void datafile_write_error() {
  platform::trace::linef("data file: unable to write %s", datafile_path);
  ui::message_box(main_window, "Unable to write file", lang_text(46), ui::mb_ok | ui::mb_iconwarning);
}

// ---- the recording engine's writes ----

bool datafile_periodic_save() {
  auto lock = datafile_lock();
  fs::file* data = lock_held(false);
  // The settings text is appended again only when it has changed: the
  // write pass puts the text the file holds at the data end. The working
  // settings file is not even read while it is the one appended last.
  struct stat now{};
  const bool have_now = stat(working_settings_file.c_str(), &now) == 0;
  const bool unchanged = have_now && appended_settings_known && tail_known &&
                         now.st_dev == appended_settings.st_dev && now.st_ino == appended_settings.st_ino &&
                         now.st_size == appended_settings.st_size &&
                         now.st_mtim.tv_sec == appended_settings.st_mtim.tv_sec &&
                         now.st_mtim.tv_nsec == appended_settings.st_mtim.tv_nsec &&
                         now.st_ctim.tv_sec == appended_settings.st_ctim.tv_sec &&
                         now.st_ctim.tv_nsec == appended_settings.st_ctim.tv_nsec;
  bool missing = false;
  fs::file settings = data && !unchanged ? open_settings(missing) : fs::file();
  const bool opened = data && (unchanged || settings.is_open() || missing);
  bool ok = opened && write_pass(*data, true);
  if (ok && unchanged) settings_pending = false;
  if (ok && settings.is_open()) {
    std::string text;
    ok = read_settings_file(settings, text);
    if (ok && !(tail_known && datafile_hdr.settings_length == text.size() && text == tail_text))
      ok = append_text(*data, text);
    if (ok) {
      settings_pending = false;
      // Known by its state before it was read: a change since is seen.
      appended_settings = now;
      appended_settings_known = have_now;
    }
  }
  if (data) unlock_held();
  if (ok) {
    periodic_save_failing = false;
    return true;
  }
  // After a failed write the file is asked again about its size and name.
  held_size = -1;
  held_linked_known = false;
  queue_write_block();
  block_unchanged();
  if (opened && !periodic_save_failing) {
    // The file opened but would not take the writes: say so, once while
    // they keep failing (the saves come every few seconds).
    periodic_save_failing = true;
    lock.unlock();
    datafile_write_error();
  }
  return false;
}

bool datafile_finish(int attempts) {
  auto lock = datafile_lock();
  // The last writes open the file as any other writer does, and write the
  // write block whole (a periodic save may have written it to a file that
  // has gone since).
  drop_held(true);
  block_on_disk = false;
  fs::file data, settings;
  bool missing = false;
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    if (i > 0) platform::clock::sleep_ms(retry_ms);
    if (!data.is_open()) data = open_exclusive(path_text(), 1);
    if (!settings.is_open()) settings = open_settings(missing);
    if (data.is_open() && (settings.is_open() || missing)) break;
  }
  if (!data.is_open() || !(settings.is_open() || missing)) return false;
  // The queue is written until it is empty; a failing disk gives up after
  // a few rounds instead of spinning.
  bool ok = write_pass(data, true);
  for (int round = 0; ok && round < 5 && !filestore_is_empty(); ++round) ok = filestore_flush(data);
  ok = ok && filestore_is_empty() && write_header_to(data);
  if (!ok) return false;
  if (settings.is_open()) {
    if (!datafile_append_settings_to(settings, data)) return false;
    settings_pending = false;
  } else {
    platform::trace::linef("data file: no working settings file to append to %s", datafile_path);
  }
  return true;
}

// ---- the recovery file ----

std::atomic<bool> datafile_samples_lost{false};

namespace {

// A name in `folder` that no file has yet, after the data file's own.
std::string recovery_name(const std::string& folder) {
  std::string leaf = datafile_path[0] ? datafile_path : "Recording.dqx";
  const size_t slash = leaf.rfind('/');
  if (slash != std::string::npos) leaf = leaf.substr(slash + 1);
  const size_t dot = leaf.rfind('.');
  if (dot != std::string::npos && dot > 0) leaf.resize(dot);
  for (int n = 1; n < 1000; ++n) {
    const std::string name = fs::join(folder, leaf + (n == 1 ? " (recovered)" : " (recovered " + std::to_string(n) + ")") +
                                                  ".dqx");
    struct stat st{};
    if (lstat(name.c_str(), &st) != 0) return name;
  }
  return {};
}

}  // namespace

std::string datafile_write_recovery(const std::string& folder) {
  auto lock = datafile_lock();
  if (!datafile_open_flag || records_per_block == 0 || datafile_hdr.record_size == 0) return {};
  fs::make_folders(folder);
  const std::string name = recovery_name(folder);
  if (name.empty()) return {};
  // The settings text as the working settings file holds it now, else the
  // one the data file held.
  bool missing = false;
  fs::file settings = open_settings(missing);
  std::string text;
  if (!settings.is_open() || !read_settings_file(settings, text)) text = tail_known ? tail_text : std::string();
  settings.close();
  datafile_header h = datafile_hdr;
  h.settings_length = uint32_t(text.size());
  fs::replacement out(name);
  if (!out.is_open()) return {};
  const std::vector<uint8_t> head = datafile_header_encode(h);
  bool ok = out.out().write_exact(0, head.data(), head.size());
  // Every block that holds samples, in its latest state: the write block,
  // a copy waiting in the FileStore, or the data file's own bytes (through
  // the descriptor of a file whose name went).
  const uint64_t end = datafile_header_data_end(h);
  const uint32_t blocks = uint32_t((end - h.header_size) / bytes_per_block);
  fs::file by_name = open_reading(path_text(), 1);
  std::vector<uint8_t> block(datafile_block_bytes);
  uint32_t unreadable = 0;
  for (uint32_t b = 0; ok && b < blocks; ++b) {
    std::fill(block.begin(), block.end(), 0);
    if (write_block.index == int32_t(b) && write_block.bytes.size() == datafile_block_bytes) {
      block = write_block.bytes;
    } else if (std::vector<uint8_t> queued; filestore_peek(int32_t(b), queued)) {
      std::copy_n(queued.begin(), std::min(queued.size(), block.size()), block.begin());
    } else if (!((orphan.is_open() && read_block_from(orphan, int32_t(b), block)) ||
                 (by_name.is_open() && read_block_from(by_name, int32_t(b), block)))) {
      ++unreadable;
    }
    ok = out.out().write_exact(block_offset(int32_t(b)), block.data(), bytes_per_block);
  }
  if (ok && !text.empty()) ok = out.out().write_exact(end, text.data(), text.size());
  if (!ok || !out.commit()) {
    platform::trace::linef("data file: the recovery file %s could not be written", name.c_str());
    return {};
  }
  if (unreadable > 0)
    platform::trace::linef("data file: %u blocks of %s could be had from nowhere; they are empty in %s", unreadable,
                           datafile_path, name.c_str());
  platform::trace::linef("data file: %u samples of %s kept in %s", unsigned(h.samples_held), datafile_path,
                         name.c_str());
  return name;
}
