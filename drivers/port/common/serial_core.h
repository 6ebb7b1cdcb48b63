// The serial logger core: the COM-port functions, the reply history and
// filter of a channel slot, the arithmetic and table lookups, and the
// polling timer that the serial drivers share. Each driver keeps its own
// port table of records built from these parts and its own poll pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/serial/serial.h"

// The plain export of a driver library.
#define SERIAL_EXPORT extern "C" __attribute__((visibility("default")))

namespace serial_core {

// What differs between the builds of the port functions.
struct build_config {
  uint32_t baud = 2400;
  size_t flush_chunk = 40;      // bytes read and dropped per turn of a flush
  bool one_byte_writes = false; // writes send only their first byte
  bool long_names = false;      // "\\.\COM%d" above 9 on Windows 5.1
};

// The COM part of a port record: the handle and the device control block.
struct serial_port {
  platform::serial::handle handle = platform::serial::invalid_handle;
  platform::serial::line_settings dcb;
  const build_config* config = nullptr;
  bool is_open() const { return handle != platform::serial::invalid_handle; }
};

// "COM%d", or "\\.\COM%d" for a build with long names, a port above 9 and
// Windows 5.1 exactly.
std::string serial_device_name(int port, const build_config& c);
// Opens the port (exclusive); the line settings wait for the first
// `serial_set_rts` unless `apply_now`.
bool serial_open_port(serial_port& p, int port, const build_config& c, bool apply_now = false);
void serial_close_port(serial_port& p);
// RTS control on or off, applied with the whole device control block.
bool serial_set_rts(serial_port& p, bool on);
// Drops queued input in the build's chunks.
void serial_flush_input(serial_port& p);
size_t serial_write(serial_port& p, const uint8_t* bytes, size_t n);
inline size_t serial_write_byte(serial_port& p, uint8_t b) { return serial_write(p, &b, 1); }
// Takes at most `n` of the queued bytes; never waits.
size_t serial_read(serial_port& p, uint8_t* buffer, size_t n);
uint32_t serial_bytes_queued(const serial_port& p);

void delay_ms(uint32_t ms);
uint32_t tick_count_ms();
// True once the tick count has reached `deadline` (wrap-safe).
inline bool tick_reached(uint32_t now, uint32_t deadline) { return int32_t(now - deadline) >= 0; }

// (a x b + c / 2) / c, unsigned, with a 64-bit product; 0 for c = 0.
uint32_t muldiv_round(uint32_t a, uint32_t b, uint32_t c);
// The same on magnitudes, negated when one or three operands are negative.
int32_t muldiv_round_signed(int32_t a, int32_t b, int32_t c);
// a x b / c truncating. Taken as 16-bit operands these would wrap for
// large table steps; here operands and product are wide. 0 for c = 0.
int32_t muldiv_short(int32_t a, int32_t b, int32_t c);

// The element at count / 2 of the sorted samples (count 1 to 3).
int32_t median_of_samples(const int32_t* samples, int count);

// One channel slot: a three-sample history, oldest first, with arrival
// times, and the running filter (the accumulator holds factor times the
// filtered reading).
struct slot_history {
  bool data = false;
  uint16_t count = 0;
  uint32_t stamps[3] = {};
  int32_t samples[3] = {};
  int32_t accumulator = 0;

  void clear() { data = false; count = 0; }
  // Adds a reading (the oldest goes when three are held) and updates the
  // filter with the new median: the first reading seeds it.
  void add(int32_t value, uint32_t tick, int32_t factor);
  int32_t median() const { return median_of_samples(samples, count ? count : 1); }
  int32_t newest() const { return count ? samples[count - 1] : 0; }
  void reseed(int32_t factor) { if (count) accumulator = median() * factor; }
};

// A monotone table of raw readings; entry i is the raw value at
// (start + i) units.
struct lookup_table {
  const uint16_t* entries;
  int count;
  int start;
};
constexpr int16_t out_of_table = -32767;  // 0x8001
// The engineering value of raw / divisor in hundredths of the table's unit,
// or `out_of_table`.
int16_t table_interpolate(int32_t raw, int32_t divisor, const lookup_table& t);

// The lock of a driver's port table. The thread timer runs the poll pass
// on the thread that opened the first port, and the read exports run the
// pass, or read what it keeps, on their caller's thread (the application's
// sampling thread during a recording): the pass and every export that
// reads or changes a record hold it. Recursive, as an export may run the
// pass under its own hold. An open holds it for the record's state, not
// across its waits.
using table_lock = std::recursive_mutex;
using table_guard = std::lock_guard<table_lock>;

// A thread timer without a window of the caller's: it runs `pass` every
// `period_ms` from the message dispatch of the thread that started it.
class poll_timer {
 public:
  explicit poll_timer(void (*pass)()) : pass_(pass) {}
  // Starts the timer on the calling thread when it does not run.
  void start(uint32_t period_ms);
  void stop();
  bool running() const { return window_ != nullptr; }

 private:
  void (*pass_)();
  void* window_ = nullptr;
};

// Copies `text` into a caller's buffer of `size` bytes (cut, NUL-ended)
// and gives the length copied.
int16_t copy_text(char* buffer, int32_t size, const std::string& text);

}  // namespace serial_core

namespace serial_core {

// Reads a two-byte channel reply (first byte high) into the slot: taken
// only when exactly two bytes were read (of at most 40).
bool read_channel_reply(serial_port& p, slot_history& slot, int32_t factor);

// One turn of the poll pass for a unit whose replies have a fixed length:
// a complete reply is read and the next command sent; at the deadline the
// input is flushed and the current command sent again; a partial reply
// waits for the next pass.
template <typename Read, typename Send>
void poll_unit(serial_port& p, uint32_t deadline, uint32_t reply_length, Read read_reply, Send send_next) {
  if (serial_bytes_queued(p) == reply_length) {
    if (read_reply()) send_next(true);
  } else if (tick_reached(tick_count_ms(), deadline)) {
    serial_flush_input(p);
    send_next(false);
  }
}

}  // namespace serial_core

namespace serial_core {

// How long a one-shot read waits for a channel's first reading.
constexpr uint32_t one_shot_wait_ms = 5000;

// Runs `pass` every `step_ms` until `ready` holds; false once `bound_ms`
// have gone by (a logger that never answers does not hold its caller).
template <typename Ready>
bool poll_until(Ready ready, void (*pass)(), uint32_t bound_ms, uint32_t step_ms = 50) {
  const uint32_t until = tick_count_ms() + bound_ms;
  while (!ready()) {
    if (tick_reached(tick_count_ms(), until)) return false;
    delay_ms(step_ms);
    pass();
  }
  return true;
}

// True while any record of the port table is open.
template <typename Unit, size_t N>
bool any_open(const Unit (&units)[N]) {
  for (const Unit& u : units)
    if (u.open) return true;
  return false;
}

// Library unload: the handles still open are closed and a running timer is
// stopped, with a 200 ms wait for a timer call still under way.
template <typename Unit, size_t N>
void detach_ports(Unit (&units)[N], poll_timer* timer) {
  for (Unit& u : units)
    if (u.com.is_open()) serial_close_port(u.com);
  if (timer && timer->running()) {
    timer->stop();
    delay_ms(200);
  }
}

}  // namespace serial_core
