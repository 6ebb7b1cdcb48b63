// The serial Corvo platinum-resistance logger at 2400 baud: four channels
// of four measurements each, streamed by the logger once started. A worker
// thread of the library runs each unit's state machine, locks onto the
// 5-byte records and keeps fifteen readings per measurement.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/port/common/serial_core.h"
#include "platform/bytes/bytes.h"
#include "platform/dynlib/dynlib.h"
#include "platform/trace/trace.h"

using namespace serial_core;

// Turns the raw records of up to twenty loggers into temperatures, resistances and voltages for
// callers of the exported functions. corvo_open_unit greets a logger, copies its 64-byte
// calibration memory and starts the shared worker when no other unit is open; corvo_set_channel
// then picks the measurements and restarts the stream. step, driven by the worker or by a caller's
// poll, stores readings per measurement while histories is held, and channel_value later filters
// four of them and scales the result. A channel gives no value until it is enabled and all four of
// its measurements have arrived.
TARVEL_VERSION_RECORD(1, 12, 0, 0);

namespace {

constexpr uint16_t driver_version = 0x10C;
constexpr int max_port = 20;
constexpr int held = 15;
constexpr uint32_t lock_on_give_up_ms = 5000;
constexpr uint32_t data_silence_ms = 5000;
// Fills all three supply fields of a unit whose version is 0x10 or lower, for which no supply is
// measured.
constexpr int32_t no_supply = 999999;
constexpr size_t info_line_max = 79;  // every information line fits 80 bytes

const build_config config{2400, 10, true, true};

// The channel arrays have five places so that channels 1 to 4 index them directly, and place 0
// stays unused. The measurement arrays are indexed by 4 * (channel - 1) + k, which is also the
// first byte of a record.
struct corvo_unit {
  bool open = false;
  serial_port com;
  // 0 holds RTS low until the deadline, 1 waits for the greeting, 2 looks for the record
  // boundaries, 3 stores records, and 4 rests with no channel enabled until a restart.
  int state = 0;
  uint32_t deadline = 0;
  // Index in sequence of the record expected next.
  int position = 0;
  uint8_t sequence[16] = {};
  int length = 0;
  uint32_t cycle = 0;
  uint16_t version = 0;
  bool enabled[5] = {};
  uint8_t type[5] = {};
  uint8_t wires[5] = {};
  int count[16] = {};
  int32_t readings[16][held] = {};
  int32_t supply[3] = {no_supply, no_supply, no_supply};
  uint8_t calibration[64] = {};
  uint32_t last_activity = 0;  // per unit: one logger's records never stand for another's
  uint8_t labview_type[5] = {};
};

corvo_unit units[max_port + 1];
bool mains_60hz = false;
std::timed_mutex histories;  // every unit's readings and set-up
std::mutex run_lock;
bool run = false;
std::thread worker;

bool port_in_range(int port) { return port >= 1 && port <= max_port; }

// Channel 1's reference starts at byte 18 of the calibration memory and channel 4's at byte 30.
int32_t reference(const corvo_unit& u, int c) { return platform::bytes::get_i32(u.calibration + 18 + 4 * (c - 1)); }

// ---- the resistance table ----

const int32_t* resistance_table() {
  // Entry i is the resistance in micro-ohms of a 100-ohm platinum sensor at i - 200 degrees, by
  // the Callendar-Van Dusen equation, whose cubic term applies below zero only. Entry 0 is
  // 18520080 and entry 200 is 100000000. call_once lets several calling threads ask for the table
  // first.
  static int32_t table[1001];
  static std::once_flag once;
  std::call_once(once, [] {
    const double A = 3.9083e-3, B = -5.775e-7, C = -4.183e-12;
    for (int i = 0; i <= 1000; ++i) {
      const double t = i - 200;
      double r = 1 + A * t + B * t * t;
      if (t < 0) r += C * (t - 100) * t * t * t;
      table[i] = int32_t(std::llround(100e6 * r));
    }
  });
  return table;
}

bool corvo_resistance_to_temperature(int32_t r, int32_t& out) {
  const int32_t* t = resistance_table();
  if (r < t[0] || r > t[1000]) return false;
  // Finds the interval holding r and interpolates to thousandths of a degree. For r = 100000000
  // the search stops at i = 199, because t[200] is not below r; the fraction is then 1000 and the
  // result 199000 + 1000 - 200000 = 0. The bound of 999 keeps t[i + 1] inside the table.
  int i = 0;
  while (i < 999 && t[i + 1] < r) ++i;
  const int64_t span = int64_t(t[i + 1]) - t[i];
  const int64_t fraction = span ? (int64_t(r - t[i]) * 1000 + span / 2) / span : 0;
  out = int32_t(i * 1000 + fraction - 200000);
  return true;
}

// (a x b) / c on magnitudes, rounded, sign kept; beyond 31 bits 0x7FFFFFFF.
int32_t scaled(int64_t d, int64_t b, int64_t c) {
  const uint64_t mag = uint64_t(d < 0 ? -d : d);
  // Half the divisor is added first, so the division rounds to nearest. The callers' largest
  // magnitude is a 33-bit difference, and times 2500000 it stays far below 64 bits.
  const uint64_t q = (mag * uint64_t(b) + uint64_t(c) / 2) / uint64_t(c);
  if (q > 0x7FFFFFFFu) return 0x7FFFFFFF;
  return d < 0 ? -int32_t(q) : int32_t(q);
}

// k x n / d rounded half away from zero, for d > 0, in 128 bits: the
// operands are 33-bit differences of raw records.
int64_t ratio_rounded(int64_t k, int64_t n, int64_t d) {
  const __int128 p = __int128(k) * n;
  const __int128 mag = ((p < 0 ? -p : p) + d / 2) / d;
  const __int128 q = p < 0 ? -mag : mag;
  return q > INT64_MAX ? INT64_MAX : q < INT64_MIN ? INT64_MIN : int64_t(q);
}

// ---- the state machine ----

void build_sequence(corvo_unit& u) {
  // The order is the one in which step expects the records. Channel 2 alone gives 4, 5, 6, 7;
  // channels 1 and 3 give 0 to 3 and then 8 to 11. With no channel enabled the length is 0, which
  // step must catch before it takes a remainder by it.
  u.length = 0;
  for (int c = 1; c <= 4; ++c)
    if (u.enabled[c])
      for (int k = 0; k < 4; ++k) u.sequence[u.length++] = uint8_t(4 * (c - 1) + k);
}

// The low four bits mark the enabled channels and the high four those of an odd type. Channel 2
// with type 1 gives 0x02 | 0x20 = 0x22.
uint8_t channel_mask(const corvo_unit& u) {
  uint8_t m = 0;
  for (int c = 1; c <= 4; ++c) {
    if (u.enabled[c]) m |= uint8_t(1 << (c - 1));
    if (u.type[c] % 2 == 1) m |= uint8_t(1 << (c + 3));
  }
  return m;
}

// Sends the unit back to the start of the conversation, with RTS low for at least a second. New
// channel and mains settings reach the logger only this way, since step sends them in states 0 and
// 1.
void restart(corvo_unit& u) {
  u.state = 0;
  u.deadline = tick_count_ms() + 1000;
  serial_set_rts(u.com, false);
}

// Advances one unit by at most one state or one record. corvo_poll_units calls it with histories
// held, so the delays in states 0 and 1 also hold up the other users of that lock.
void step(corvo_unit& u) {
  const uint32_t now = tick_count_ms();
  switch (u.state) {
    case 0:
      if (!tick_reached(now, u.deadline)) return;
      serial_flush_input(u.com);
      serial_set_rts(u.com, true);
      u.state = 1;
      delay_ms(100);
      serial_write_byte(u.com, 0x03);
      delay_ms(100);
      serial_write_byte(u.com, mains_60hz ? 0 : 1);
      // The clock is read again because the two delays have made now about 200 ms old.
      u.deadline = tick_count_ms() + 1000;
      u.last_activity = tick_count_ms();
      return;
    case 1:
      // Only the arrival of five bytes matters here; they are flushed unread below. Without them
      // the 0x00 prompt is repeated every second.
      if (serial_bytes_queued(u.com) < 5) {
        if (tick_reached(now, u.deadline)) {
          serial_write_byte(u.com, 0x00);
          u.deadline = now + 1000;
        }
        return;
      }
      {
        const uint8_t mask = channel_mask(u);
        serial_flush_input(u.com);
        if (u.length == 0) {
          u.state = 4;
          return;
        }
        serial_write_byte(u.com, 0x02);
        delay_ms(100);
        serial_write_byte(u.com, mask);
        u.state = 2;
        u.last_activity = tick_count_ms();
      }
      return;
    case 2: {
      // Twenty bytes are examined and up to four more may be needed to finish a record, so with 25
      // queued neither read has to wait.
      if (serial_bytes_queued(u.com) < 25) {
        // The deadline left over from state 1 has passed by now, so state 0 begins the
        // conversation again on the next step.
        if (now - u.last_activity > lock_on_give_up_ms) u.state = 0;
        return;
      }
      u.last_activity = now;
      uint8_t b[20];
      if (serial_read(u.com, b, 20) != 20) return;
      // Tries the five possible record offsets. A data byte can equal a measurement number by
      // chance, so four numbers in sequence order, five bytes apart, must agree. If no offset
      // fits, the twenty bytes are dropped and the next ones tried.
      for (int o = 0; o <= 4; ++o)
        for (int a = 0; a < u.length; ++a) {
          if (u.sequence[a] != b[o]) continue;
          if (b[o + 5] == u.sequence[(a + 1) % u.length] && b[o + 10] == u.sequence[(a + 2) % u.length] &&
              b[o + 15] == u.sequence[(a + 3) % u.length]) {
            // With the match at offset o, the fourth record starts at byte o + 15 and ends o bytes
            // past the twenty already read. For o = 3 it covers bytes 18 to 22, so three more
            // bytes are taken and the next read starts on a boundary.
            u.position = (a + 4) % u.length;
            uint8_t rest[5];
            if (o) serial_read(u.com, rest, size_t(o));
            u.state = 3;
            return;
          }
        }
      return;
    }
    case 3: {
      if (serial_bytes_queued(u.com) < 5) {
        // A logger that stops streaming is started again, and its old
        // readings no longer count.
        if (now - u.last_activity > data_silence_ms) {
          std::fill(std::begin(u.count), std::end(u.count), 0);
          restart(u);
        }
        return;
      }
      u.last_activity = now;
      uint8_t b[5];
      if (serial_read(u.com, b, 5) != 5) return;
      // An unexpected number means that bytes were lost or damaged. The record is dropped, the
      // stored readings stay, and state 2 finds the boundary and the position anew.
      if (b[0] != u.sequence[u.position]) {
        u.state = 2;
        return;
      }
      // The top byte carries an offset of 0x20, so 20 00 03 EB gives 1003 and 1F FF FF FF gives
      // -1. The shift is done unsigned because the difference can be negative.
      const int32_t v = int32_t(uint32_t(int32_t(b[1]) - 0x20) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 8 | b[4]);
      // Within 0 to 15, since it has just matched an entry of sequence.
      const int m = b[0];
      // Readings stay in order of arrival with the newest at count - 1, which
      // corvo_filter_subreadings relies on. A full history drops its oldest.
      if (u.count[m] == held) {
        std::memmove(u.readings[m], u.readings[m] + 1, sizeof(int32_t) * (held - 1));
        u.readings[m][held - 1] = v;
      } else {
        u.readings[m][u.count[m]++] = v;
      }
      if (++u.position >= u.length) {
        u.position = 0;
        ++u.cycle;
      }
      return;
    }
    default:
      return;
  }
}

// One pass over the open units; false when the lock was not had in time.
bool corvo_poll_units(uint32_t wait_ms) {
  for (int p = 1; p <= max_port; ++p) {
    // Taken anew for each unit, so that other callers can get in between two steps. A wait of
    // 0xFFFFFFFF means no time limit.
    std::unique_lock<std::timed_mutex> g(histories, std::defer_lock);
    if (wait_ms == 0xFFFFFFFFu)
      g.lock();
    else if (!g.try_lock_for(std::chrono::milliseconds(wait_ms)))
      return false;
    if (units[p].open) step(units[p]);
  }
  return true;
}

void corvo_worker_thread() {
  for (;;) {
    {
      // Released before polling, so whoever clears run never waits for a step to finish before
      // setting it.
      std::lock_guard<std::mutex> g(run_lock);
      if (!run) return;
    }
    corvo_poll_units(100);
    delay_ms(1);
  }
}

// The statistic of a measurement (under the lock): the newest reading, or,
// filtered, the median or the rounded mean of the middle five.
bool corvo_filter_subreadings(const corvo_unit& u, int m, bool filtered, bool as_unsigned, int32_t& out) {
  const int n = u.count[m];
  if (n == 0) return false;
  if (!filtered) {
    out = u.readings[m][n - 1];
    return true;
  }
  int32_t s[held];
  // Sorts a copy, because the history itself must keep its order of arrival.
  std::copy(u.readings[m], u.readings[m] + n, s);
  if (as_unsigned)
    std::sort(s, s + n, [](int32_t a, int32_t b) { return uint32_t(a) < uint32_t(b); });
  else
    std::sort(s, s + n);
  // With fifteen readings c is 7 and places 5 to 9 are averaged; with seven, places 1 to 5. Six or
  // fewer give the single place c, the upper of the two middle ones when n is even.
  const int c = n / 2;
  if (n <= 6) {
    out = s[c];
    return true;
  }
  int64_t sum = 0;
  for (int k = -2; k <= 2; ++k) sum += as_unsigned ? int64_t(uint32_t(s[c + k])) : int64_t(s[c + k]);
  out = int32_t((sum + 2) / 5);
  return true;
}

// Types 1 to 4 are ratios of differences scaled by the channel's reference, types 5 to 8 are
// voltages with a fixed scale. It takes histories itself, and that mutex is not recursive, so the
// caller must not hold it.
bool channel_value(corvo_unit& u, int c, bool filtered, int32_t& out) {
  const int type = u.type[c];
  if (!u.enabled[c] || type == 0) return false;
  const bool voltage = type >= 5;
  int32_t m[4];
  {
    std::lock_guard<std::timed_mutex> g(histories);
    for (int k = 0; k < 4; ++k)
      if (!corvo_filter_subreadings(u, 4 * (c - 1) + k, filtered, voltage, m[k])) return false;
  }
  const int64_t k = reference(u, c);
  if (type <= 4) {
    // Keeps the divisor of ratio_rounded above zero.
    if (!(m[1] > m[0])) return false;
    // The raw records span the whole 32-bit range: the differences and the
    // product are formed wide, so that no reading wraps.
    const int64_t x = u.wires[c] == 3 ? int64_t(m[3]) + m[1] - 2 * int64_t(m[2]) : int64_t(m[3]) - m[2];
    const int64_t span = int64_t(m[1]) - m[0];
    if (type == 1 || type == 2) {
      int64_t r = ratio_rounded(k, x, span);
      // Brings a 1000-ohm sensor onto the 100-ohm table. It happens before the range check,
      // because 3000 ohms is 3000000000 micro-ohms and would not fit 32 bits undivided.
      if (type == 2) r /= 10;
      return r >= INT32_MIN && r <= INT32_MAX && corvo_resistance_to_temperature(int32_t(r), out);
    }
    // Type 3 is in micro-ohms, type 4 in milliohms through k / 1000. With k = 100000000, x = 1003
    // and a span of 1000000 they give 100300 and 100. A result of zero, below zero or above the
    // limit is reported as the limit.
    const int64_t limit = type == 3 ? 375000000 : 10000000;
    const int64_t r = ratio_rounded(type == 3 ? k : k / 1000, x, span);
    out = int32_t(r <= 0 || r > limit ? limit : r);
    return true;
  }
  // Types 5 and 6 take the difference of two measurements, 7 and 8 the last measurement alone.
  const int64_t d = (type == 5 || type == 6) ? int64_t(m[3]) - m[2] : int64_t(m[3]);
  out = scaled(d, 2500000, (type == 5 || type == 7) ? 5637135 : 2684354);
  return true;
}

// ---- opening ----

bool greet(corvo_unit& u) {
  serial_set_rts(u.com, false);
  delay_ms(2500);
  delay_ms(1000);
  serial_set_rts(u.com, true);
  delay_ms(1000);
  uint8_t b[1000];
  size_t n = serial_read(u.com, b, sizeof b);
  // A greeting is exactly five bytes; any other count is answered with 0x00 and another try, three
  // times at most. The first byte is the version, major in the high four bits.
  for (int attempt = 0; n != 5 && attempt < 3; ++attempt) {
    delay_ms(1000);
    serial_write_byte(u.com, 0x00);
    delay_ms(1000);
    n = serial_read(u.com, b, sizeof b);
  }
  if (n != 5) return false;
  u.version = b[0];
  return true;
}

int32_t millivolts(int32_t raw, int32_t full_scale) {
  // A raw value of 1 << 28 is full scale, so it gives 5000 for a full scale of 5000.
  return scaled(raw, full_scale, int64_t(1) << 28);
}

void corvo_measure_supply(corvo_unit& u) {
  uint8_t b[20];
  // This first exchange is read and discarded; the three that count follow in the loop.
  serial_write_byte(u.com, 0x04);
  delay_ms(100);
  serial_write_byte(u.com, 0x01);
  delay_ms(1000);
  serial_read(u.com, b, sizeof b);
  int32_t raw[4] = {};
  for (int k = 1; k <= 3; ++k) {
    serial_write_byte(u.com, 0x04);
    delay_ms(100);
    serial_write_byte(u.com, uint8_t(k));
    delay_ms(1000);
    // A missing or mismatched reply leaves the raw value at 0. The offset 0x20000000 is the same
    // 0x20 in the top byte that step removes.
    if (serial_read(u.com, b, sizeof b) == 5 && b[0] == 0xA0 + k)
      raw[k] = int32_t(((uint32_t(b[1]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 8) | b[4]) - 0x20000000u);
  }
  // With all three raw values at full scale these are 5000, 2500 and 2500, and the supplies become
  // 5000, 2500 - 2500 * 1.1 = -250 and 0.
  const int32_t w1 = millivolts(raw[1], 5000), w2 = millivolts(raw[2], 2500), w3 = millivolts(raw[3], 2500);
  u.supply[0] = w1;
  u.supply[1] = int32_t(w3 - (w1 - w2) * 1.1);
  u.supply[2] = w2 - w3;
}

bool read_calibration(corvo_unit& u, uint8_t* memory) {
  serial_write_byte(u.com, 0x01);
  delay_ms(1000);
  uint8_t b[64];
  // The caller's memory is written only after a complete read.
  if (serial_read(u.com, b, 64) != 64) return false;
  std::memcpy(memory, b, 64);
  return true;
}

bool identify_and_read(corvo_unit& u, uint8_t* memory) {
  if (!greet(u)) return false;
  if (u.version > 0x10)
    corvo_measure_supply(u);
  else
    u.supply[0] = u.supply[1] = u.supply[2] = no_supply;
  return read_calibration(u, memory);
}

void stop_worker_if_idle() {
  if (any_open(units)) return;
  {
    std::lock_guard<std::mutex> g(run_lock);
    run = false;
  }
  // Joined after run_lock is released, since the worker needs that lock to see run cleared.
  if (worker.joinable()) worker.join();
}

}  // namespace

SERIAL_EXPORT uint16_t corvo_get_driver_version() { return driver_version; }

SERIAL_EXPORT int16_t corvo_write_eeprom(int16_t port, const uint8_t* data, int16_t length, int16_t write);

SERIAL_EXPORT int16_t corvo_open_unit(int16_t port) {
  if (!port_in_range(port)) return 0;
  corvo_unit& u = units[port];
  {
    std::lock_guard<std::timed_mutex> g(histories);
    std::fill(std::begin(u.count), std::end(u.count), 0);
    if (u.open) return 0;
  }
  if (!serial_open_port(u.com, port, config)) return 0;
  uint8_t memory[64];
  bool ok = identify_and_read(u, memory);
  // Two zero bytes where channel 1's reference starts mark the older layout, in which it starts at
  // byte 20.
  if (ok && platform::bytes::get_u16(memory + 18) == 0) {
    // The older layout: its contents move down two bytes and go back into the unit.
    std::string old;
    for (uint8_t b : memory) {
      char h[4];
      std::snprintf(h, sizeof h, "%02X", b);
      old += h;
    }
    platform::trace::linef("corvo32: COM%d calibration memory in the older layout, rewritten: %s", port, old.c_str());
    std::memmove(memory + 18, memory + 20, 44);
    // corvo_write_eeprom opens the port through its own serial_port, so this one must be closed
    // first. The memory is then read from the unit again.
    serial_close_port(u.com);
    corvo_write_eeprom(port, memory, 64, 1);
    ok = serial_open_port(u.com, port, config) && identify_and_read(u, memory);
  }
  if (u.com.is_open()) {
    u.state = 0;
    // The 2500 ms delay below outlasts this deadline, so the worker's first step can start the
    // conversation at once.
    u.deadline = tick_count_ms() + 1000;
    serial_set_rts(u.com, false);
    delay_ms(2500);
  }
  if (ok) {
    std::lock_guard<std::timed_mutex> g(histories);
    std::memcpy(u.calibration, memory, 64);
    u.last_activity = tick_count_ms();
    // Looked up before this unit is marked open, so that only the first open unit starts the
    // worker.
    const bool any = any_open(units);
    u.open = true;
    if (!any) {
      // Assigning to a std::thread that is still joinable would end the process.
      if (worker.joinable()) worker.join();
      std::lock_guard<std::mutex> r(run_lock);
      run = true;
      worker = std::thread(corvo_worker_thread);
    }
    return 1;
  }
  serial_close_port(u.com);
  u.open = false;
  return 0;
}

SERIAL_EXPORT void corvo_close_unit(int16_t port) {
  if (!port_in_range(port)) return;
  {
    std::lock_guard<std::timed_mutex> g(histories);
    if (!units[port].open) return;
    serial_close_port(units[port].com);
    units[port].open = false;
  }
  stop_worker_if_idle();
}

SERIAL_EXPORT void corvo_poll_driver() { corvo_poll_units(0xFFFFFFFFu); }

SERIAL_EXPORT int16_t corvo_set_channel(int16_t port, int16_t channel, int16_t type, int16_t wires) {
  if (!port_in_range(port) || channel < 1 || channel > 4 || type < 0 || type > 8 || wires < 2 || wires > 4) return 0;
  corvo_unit& u = units[port];
  {
    std::lock_guard<std::timed_mutex> g(histories);
    if (!u.open) return 0;
    u.enabled[channel] = type != 0;
    u.type[channel] = uint8_t(type);
    u.wires[channel] = uint8_t(wires);
    build_sequence(u);
    restart(u);
  }
  // Waits without the lock, so the worker can carry the unit through its restart meanwhile.
  delay_ms(2500);
  return 1;
}

SERIAL_EXPORT void corvo_set_mains(int16_t flag) {
  for (int p = 1; p <= max_port; ++p) {
    {
      std::lock_guard<std::timed_mutex> g(histories);
      // step reads the flag under histories, so it is set under it too. Each open unit is
      // restarted because the mains byte is sent only in state 0.
      mains_60hz = flag != 0;
      if (!units[p].open) continue;
      restart(units[p]);
    }
    delay_ms(2500);
  }
}

SERIAL_EXPORT int16_t corvo_get_value(int32_t* out, int16_t port, int16_t channel, int16_t filtered) {
  // On failure the caller finds 1 here, since the value itself is stored only after a successful
  // conversion.
  if (out) *out = 1;
  corvo_poll_units(0xFFFFFFFFu);
  if (!out || !port_in_range(port) || channel < 1 || channel > 4 || !units[port].open) return 0;
  int32_t v = 0;
  if (!channel_value(units[port], channel, filtered != 0, v)) return 0;
  *out = v;
  return 1;
}

SERIAL_EXPORT int16_t corvo_get_version(uint16_t* out, int16_t port) {
  std::lock_guard<std::timed_mutex> g(histories);
  if (!out || !port_in_range(port) || !units[port].open) return 0;
  *out = units[port].version;
  return 1;
}

SERIAL_EXPORT int16_t corvo_get_cycle(uint32_t* out, int16_t port) {
  if (!out || !port_in_range(port) || !units[port].open) return 0;
  std::lock_guard<std::timed_mutex> g(histories);
  *out = units[port].cycle;
  return 1;
}

// The text is cut to 79 characters and a NUL: the caller's buffer holds 80.
SERIAL_EXPORT int16_t corvo_get_unit_info(char* text, int16_t line, int16_t port) {
  std::lock_guard<std::timed_mutex> g(histories);
  char t[200];
  if (!port_in_range(port)) {
    std::snprintf(t, sizeof t, "Invalid port (Serial %d)", port);
  } else {
    const corvo_unit& u = units[port];
    const uint8_t* m = u.calibration;
    // Stops at n characters or at the first zero byte, so a text that fills its field needs no
    // terminator.
    auto field = [&](int at, int n) {
      std::string s;
      for (int i = 0; i < n && m[at + i]; ++i) s += char(m[at + i]);
      return s;
    };
    const int v = u.open ? u.version : 0;
    switch (line) {
      case 0: std::snprintf(t, sizeof t, "corvo Driver V%d.%d Unit V%d.%d", 1, 12, (v >> 4) & 0xF, v & 0xF); break;
      case 1: std::snprintf(t, sizeof t, "Calibration %d", m[2]); break;
      case 2: std::snprintf(t, sizeof t, "Calibration date %s", field(4, 8).c_str()); break;
      case 3: std::snprintf(t, sizeof t, "Batch %s", field(12, 6).c_str()); break;
      case 4: std::snprintf(t, sizeof t, " %ld | %ld | %ld", long(u.supply[0]), long(u.supply[1]), long(u.supply[2])); break;
      case 5:
        std::snprintf(t, sizeof t, "Ch1 = %ld\r\nCh2 = %ld\r\nCh3 = %ld\r\nCh4 = %ld", long(reference(u, 1)),
                      long(reference(u, 2)), long(reference(u, 3)), long(reference(u, 4)));
        break;
      default: t[0] = 0; break;
    }
  }
  return copy_text(text, int32_t(info_line_max + 1), t);
}

SERIAL_EXPORT int16_t corvo_supply_voltages(int16_t port, int32_t* v1, int32_t* v2, int32_t* v3) {
  std::lock_guard<std::timed_mutex> g(histories);
  if (!v1 || !v2 || !v3 || !port_in_range(port) || !units[port].open) return 0;
  *v1 = units[port].supply[0];
  *v2 = units[port].supply[1];
  *v3 = units[port].supply[2];
  return 1;
}

SERIAL_EXPORT int16_t corvo_write_eeprom(int16_t port, const uint8_t* data, int16_t length, int16_t write) {
  if (!data || length != 64 || !port_in_range(port)) return 0;
  corvo_unit& u = units[port];
  // Without the write flag only the driver's copy changes, whether the port is open or not, and
  // the next successful open replaces it with the unit's memory.
  if (!write) {
    std::lock_guard<std::timed_mutex> g(histories);
    std::memcpy(u.calibration, data, 64);
    return 1;
  }
  if (u.open) return 0;
  serial_port com;
  if (!serial_open_port(com, port, config)) return 0;
  bool ok = false;
  serial_set_rts(com, true);
  delay_ms(200);
  serial_flush_input(com);
  serial_write_byte(com, 0x00);
  delay_ms(200);
  uint8_t b[64];
  if (serial_read(com, b, sizeof b) == 5) {
    serial_write_byte(com, 0xAA);
    delay_ms(200);
    serial_flush_input(com);
    for (int i = 0; i < 32; ++i) {
      // Each command carries two bytes and their index: command 9 writes bytes 18 and 19. The 32
      // commands cover all 64 bytes.
      const uint8_t cmd[4] = {'U', uint8_t(i), data[2 * i], data[2 * i + 1]};
      for (uint8_t c : cmd) serial_write_byte(com, c);
      delay_ms(200);
      serial_flush_input(com);
    }
    // RTS is dropped and raised before the memory is read back, and success needs all 64 bytes to
    // match.
    serial_set_rts(com, false);
    delay_ms(3000);
    serial_set_rts(com, true);
    delay_ms(500);
    serial_flush_input(com);
    serial_write_byte(com, 0x01);
    delay_ms(500);
    ok = serial_read(com, b, 64) == 64 && std::memcmp(b, data, 64) == 0;
  }
  serial_set_rts(com, false);
  delay_ms(2500);
  serial_close_port(com);
  return ok ? 1 : 0;
}

SERIAL_EXPORT int16_t corvo_labview(float* out, int16_t port, int16_t channel, int16_t type, int16_t filtered,
                                    int16_t wires) {
  if (!out || !port_in_range(port) || channel < 1 || channel > 4 || type < 0 || type > 8 || wires < 2 || wires > 4)
    return 0;
  corvo_unit& u = units[port];
  if (!u.open) {
    u.labview_type[channel] = 0;
    if (!corvo_open_unit(port)) return 0;
  }
  // The channel is set only when its type changes, as each setting restarts the stream. Until the
  // first records arrive the call returns 0 and is meant to be repeated.
  if (u.labview_type[channel] != type) {
    if (!corvo_set_channel(port, channel, type, wires)) return 0;
    u.labview_type[channel] = uint8_t(type);
  }
  int32_t v = 0;
  if (!corvo_get_value(&v, port, channel, filtered)) return 0;
  double divisor = 1000000.0;
  if (type == 1 || type == 2) divisor = 1000.0;
  else if (type == 6 || type == 8) divisor = 100000000.0;
  *out = float(v / divisor);
  return 1;
}

__attribute__((destructor)) static void corvo_detach() {
  {
    std::lock_guard<std::mutex> g(run_lock);
    run = false;
  }
  // The worker must be gone before the ports are detached and the library's code is unloaded,
  // because its steps use both.
  if (worker.joinable()) worker.join();
  detach_ports(units, nullptr);
}
