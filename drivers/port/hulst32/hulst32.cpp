// The Hulst thermistor logger on a serial port: three channels read
// against two internal reference resistors, one command at a time through
// the serial core.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/port/common/serial_core.h"
#include "platform/dynlib/dynlib.h"
#include "platform/profile/profile.h"

using namespace serial_core;

// The 2 and 5 are the high and low byte of driver_version below, so the two have to change
// together.
TARVEL_VERSION_RECORD(2, 5, 0, 0);

namespace {

#include "drivers/port/hulst32/hulst_tables.inc"

constexpr uint16_t driver_version = 0x205;
constexpr int max_port = 20;
constexpr int slots = 6;  // 0 version, 1 and 2 references, 3 to 5 channels 1 to 3
// A marker in place of a temperature. Unlike out_of_table it counts as a successful read, so
// callers must look at the value itself.
constexpr int16_t reference_fault = -32766;
// Indexed by slot, so the order must follow the slot numbering above.
const uint8_t commands[slots] = {0x01, 0x02, 0x03, 0x04, 0x08, 0x0C};

const build_config config{2400, 10, true, false};

// The arrays share one index, the slot number, and a reply is stored under current_slot. That slot
// must therefore stay the one last asked for until its reply is in or given up.
struct hulst_unit {
  bool open = false;
  serial_port com;
  uint32_t deadline = 0;
  bool quick = false;
  bool enabled[slots] = {};
  slot_history slot[slots];
  // How many readings the slot's accumulator amounts to: dividing the accumulator by it gives one
  // filtered reading.
  uint16_t factor[slots] = {};
  uint8_t sensor_type[slots] = {};
  int32_t current_slot = 0;
  uint32_t cycle = 0;
  uint16_t ref_interval = 10;
  uint16_t ref_counter = 0;
  uint32_t turnround = 0;
};

hulst_unit units[max_port + 1];
// Several exports hold this lock while they call poll_pass or close_port, which take it again, so
// the same thread must be able to take it more than once.
table_lock lock;
void poll_pass();
poll_timer timer(poll_pass);

bool port_in_range(int port) { return port >= 1 && port <= max_port; }
hulst_unit* open_unit(int port) { return port_in_range(port) && units[port].open ? &units[port] : nullptr; }

uint16_t version_word(const hulst_unit& u) { return uint16_t(u.slot[0].samples[0]); }

// Without advance the current slot's command is sent again, which is how a retry works. With it,
// the next enabled slot is chosen, and running past the last one ends a cycle.
void hulst_send_next_command(hulst_unit& u, bool advance) {
  if (advance) {
    int pos = u.current_slot + 1;
    while (pos < slots && !u.enabled[pos]) ++pos;
    if (pos >= slots) {
      ++u.cycle;
      pos = 3;
      // With channel 1 alone and an interval of 10, the channel is read once straight after the
      // references and again at nine cycle ends; the tenth goes back to slot 1. That makes ten
      // channel commands between reference pairs. An interval of 0 turns this return off.
      if (u.ref_interval != 0 && ++u.ref_counter >= u.ref_interval) {
        pos = 1;
        u.ref_counter = 0;
      }
      while (pos < slots && !u.enabled[pos]) ++pos;
      // No channel is on, so the version is asked for. The next advance from slot 0 reaches slots
      // 1 and 2, so the references are still read while idle.
      if (pos >= slots) pos = 0;
    }
    u.current_slot = pos;
  }
  uint8_t cmd = commands[u.current_slot];
  if (u.quick) cmd |= 0x10;
  serial_write_byte(u.com, cmd);
  u.deadline = tick_count_ms() + u.turnround + 1500;
}

void poll_pass() {
  table_guard g(lock);
  for (int p = 1; p <= max_port; ++p) {
    hulst_unit& u = units[p];
    if (!u.open) continue;
    poll_unit(
        u.com, u.deadline, 2,
        [&] { return read_channel_reply(u.com, u.slot[u.current_slot], u.factor[u.current_slot]); },
        [&](bool advance) { hulst_send_next_command(u, advance); });
  }
}

// Indexes the table directly, so callers check the port first. It also serves an open that failed
// before the unit was marked open.
void close_port(int port) {
  table_guard g(lock);
  hulst_unit& u = units[port];
  serial_close_port(u.com);
  u.open = false;
  if (!any_open(units)) timer.stop();
}

// Only the number of bytes counts: exactly two queued after the wait is a logger, while silence or
// a longer burst is not. The flush before the command drops old input that would spoil the count,
// and the one after keeps this reply from being taken for the first polled one.
bool identify_try(hulst_unit& u, uint32_t off_ms) {
  if (off_ms) {
    serial_set_rts(u.com, false);
    delay_ms(off_ms);
    serial_set_rts(u.com, true);
    delay_ms(100);
  } else {
    serial_set_rts(u.com, true);
    delay_ms(200);
  }
  serial_flush_input(u.com);
  serial_write_byte(u.com, 0x01);
  delay_ms(u.turnround + 100);
  const bool ok = serial_bytes_queued(u.com) == 2;
  serial_flush_input(u.com);
  return ok;
}

// The channel's value in hundredths; false when out of the table.
bool channel_value(hulst_unit& u, int c, bool filtered, int32_t& out) {
  const int s = c + 2;
  const slot_history& h = u.slot[s];
  const int32_t r = filtered ? h.accumulator : h.median();
  // Filtered, r is a sum worth d readings: a steady 16172 at factor 4 gives 64688 over 4.
  // Unfiltered, r is the median itself over 1.
  const int32_t d = filtered ? u.factor[s] : 1;
  const uint16_t v = uint16_t(r / d);
  // The references keep a factor of 16, so these are in sixteenths of a count: 20082 gives 321312.
  const int32_t a1 = u.slot[1].accumulator, a2 = u.slot[2].accumulator;
  const int type = version_word(u) >> 8;
  int16_t value;
  if (type == 2) {
    if (c == 1) {
      value = table_interpolate(r, d, hulst_tables[4]);
    } else {
      // Humidity is corrected by channel 1's filtered temperature, so channels 2 and 3 give no
      // value until channel 1 has been read.
      const int16_t t = u.slot[3].data ? table_interpolate(u.slot[3].accumulator, u.factor[3], hulst_tables[4])
                                       : out_of_table;
      const int16_t e = int16_t(muldiv_short((a2 - a1) - 416064, (16 * int32_t(v) - a1) / 16, (a2 - a1) / 16) +
                                (a1 - 243840));
      const int16_t hum = table_interpolate(r - muldiv_short(e, d, 16), d, hulst_tables[5]);
      // An out-of-table humidity or temperature is no reading at all.
      if (hum == out_of_table || t == out_of_table)
        value = out_of_table;
      else
        value = int16_t(int32_t(hum) * 10000 / (10000 - (int32_t(t) - 2500) * 216 / 1000));
    }
  } else if (type == 3) {
    // 8000 sixteenths is 500 counts away from the nominal 20082 or 43773.
    if (std::abs(a1 - 321312) >= 8000 || std::abs(a2 - 700368) >= 8000) {
      value = reference_fault;
    } else {
      // The error at this reading, in sixteenths, on a straight line between the two references.
      // If the first reads 100 high (a1 = 322912) and the second is exact, e is 1600 at v = 20182
      // and 0 at 43773; the next step takes off e * d / 16, here 100 counts at d = 1.
      const int16_t e = int16_t(muldiv_short((a2 - a1) - 379056, (16 * int32_t(v) - a1) / 16, (a2 - a1) / 16) +
                                (a1 - 321312));
      const int type_no = u.sensor_type[s] >= 1 && u.sensor_type[s] <= 7 ? u.sensor_type[s] : 1;
      value = table_interpolate(r - muldiv_short(e, d, 16), d, hulst_tables[type_no]);
    }
  } else {
    return false;
  }
  // Stored even when the result is false, so an out-of-table reading still hands its marker to the
  // caller.
  out = value;
  return value != out_of_table;
}

}  // namespace

SERIAL_EXPORT uint16_t hulst_get_driver_version() { return driver_version; }

SERIAL_EXPORT void hulst_close_unit(int16_t port) {
  table_guard g(lock);
  if (port_in_range(port) && units[port].open) close_port(port);
}

SERIAL_EXPORT int16_t hulst_open_unit(int16_t port) {
  const int32_t turnround = platform::profile::read_system_int("HULST", "Turnround", 0);
  if (!port_in_range(port)) return 0;
  hulst_unit& u = units[port];
  {
    table_guard g(lock);
    if (u.open) return 0;
  }
  // Until it is marked open no pass looks at the record: the identify
  // sequence and its waits run without the lock.
  u.turnround = turnround > 0 ? uint32_t(turnround) : 0;
  if (!serial_open_port(u.com, port, config)) return 0;
  // Each further try holds RTS low first, for 200 and then 1000 ms; the first success ends the
  // tries.
  if (!identify_try(u, 0) && !identify_try(u, 200) && !identify_try(u, 1000)) {
    close_port(port);
    return 0;
  }
  {
    // Other units may already keep the timer running, so the record is filled under the lock and
    // no pass sees it half set.
    table_guard g(lock);
    u.open = true;
    u.current_slot = 0;
    u.quick = false;
    u.ref_counter = 0;
    u.ref_interval = 10;
    u.cycle = 0;
    for (int s = 0; s < slots; ++s) {
      u.slot[s].clear();
      u.enabled[s] = s < 3;
      u.factor[s] = 16;
    }
    u.deadline = tick_count_ms();  // the first pass asks for the version
  }
  auto references_held = [&] {
    table_guard g(lock);
    return u.slot[1].count == 3 && u.slot[2].count == 3;
  };
  // The wait runs passes itself, because the timer is not started until the open has succeeded.
  if (!poll_until(references_held, poll_pass, 5 * u.turnround + 8000)) {
    close_port(port);
    return 0;
  }
  table_guard g(lock);
  timer.start(50);
  return 1;
}

SERIAL_EXPORT void hulst_poll_driver() { poll_pass(); }

SERIAL_EXPORT int16_t hulst_set_channel(int16_t port, int16_t channel, int16_t type, int16_t factor) {
  table_guard g(lock);
  hulst_unit* u = open_unit(port);
  if (!u || channel < 1 || channel > 3) return 0;
  const int s = channel + 2;
  if (type == 0) {
    u->enabled[s] = false;
    return 1;
  }
  if (type < 1 || type > 7 || factor < 1 || factor > 100) return 0;
  u->sensor_type[s] = uint8_t(type);
  u->factor[s] = uint16_t(factor);
  u->enabled[s] = true;
  // Samples gathered under the old factor would give a wrong average with the new one, so the
  // history starts afresh.
  u->slot[s].clear();
  return 1;
}

SERIAL_EXPORT int16_t hulst_set_ref_update(int16_t port, int16_t cycles) {
  table_guard g(lock);
  hulst_unit* u = open_unit(port);
  if (!u || cycles < 0 || cycles >= 100) return 0;
  u->ref_interval = uint16_t(cycles);
  return 1;
}

SERIAL_EXPORT int16_t hulst_set_quick_convert(int16_t port, int16_t on) {
  table_guard g(lock);
  hulst_unit* u = open_unit(port);
  if (!u) return 0;
  // Quick mode needs a low version byte above 1. On an older logger the call still returns 1 but
  // the flag stays off.
  u->quick = on != 0 && (version_word(*u) & 0xFF) > 1;
  return 1;
}

SERIAL_EXPORT void hulst_update_filters() {
  table_guard g(lock);
  poll_pass();
  for (int p = 1; p <= max_port; ++p)
    for (int s = 0; s < slots; ++s) units[p].slot[s].reseed(units[p].factor[s]);
}

SERIAL_EXPORT int16_t hulst_get_temp(int32_t* out, int16_t port, int16_t channel, int16_t filtered) {
  table_guard g(lock);
  poll_pass();
  hulst_unit* u = open_unit(port);
  if (!out || !u || channel < 1 || channel > 3) return 0;
  if (!u->slot[1].data || !u->slot[2].data || !u->slot[channel + 2].data) return 0;
  int32_t v = 0;
  const bool ok = channel_value(*u, channel, filtered != 0, v);
  // For these two types the caller gets the value even with a result of 0, which is how -32767
  // reaches it. The earlier returns leave it untouched.
  if ((version_word(*u) >> 8) == 2 || (version_word(*u) >> 8) == 3) *out = v;
  return ok ? 1 : 0;
}

SERIAL_EXPORT int16_t hulst_get_version(uint16_t* out, int16_t port) {
  table_guard g(lock);
  poll_pass();
  hulst_unit* u = open_unit(port);
  if (!out || !u || !u->slot[0].data) return 0;
  *out = version_word(*u);
  return 1;
}

SERIAL_EXPORT int16_t hulst_get_ref(uint16_t* ref1, uint16_t* ref2, int16_t port) {
  table_guard g(lock);
  poll_pass();
  hulst_unit* u = open_unit(port);
  if (!ref1 || !ref2 || !u || !u->slot[1].data || !u->slot[2].data) return 0;
  *ref1 = uint16_t(u->slot[1].samples[0]);
  *ref2 = uint16_t(u->slot[2].samples[0]);
  return 1;
}

SERIAL_EXPORT int16_t hulst_get_cycle(uint32_t* out, int16_t port) {
  table_guard g(lock);
  hulst_unit* u = open_unit(port);
  if (!out || !u) return 0;
  *out = u->cycle;
  return 1;
}

SERIAL_EXPORT int16_t hulst_labview(float* out, int16_t port, int16_t channel, int16_t type, int16_t factor) {
  if (!out || !port_in_range(port) || channel < 1 || channel > 3 || type < 1 || type > 7 || factor < 0 ||
      factor > 100)
    return 0;
  // A factor of 0 means a plain read: it becomes 1, and the read below is then unfiltered.
  if (factor == 0) factor = 1;
  bool open;
  {
    table_guard g(lock);
    open = units[port].open;
  }
  if (!open && !hulst_open_unit(port)) return 0;
  hulst_unit& u = units[port];
  const int s = channel + 2;
  {
    table_guard g(lock);
    // Setting the channel clears its history, so it is skipped when nothing has changed; otherwise
    // each call would have to wait for a new reading.
    if (!(u.enabled[s] && u.sensor_type[s] == type && u.factor[s] == factor))
      hulst_set_channel(port, channel, type, factor);
  }
  // The first reading is waited for a bounded time.
  auto ready = [&] {
    table_guard g(lock);
    return u.slot[s].data;
  };
  if (!poll_until(ready, poll_pass, one_shot_wait_ms)) return 0;
  int32_t v = 0;
  if (!hulst_get_temp(&v, port, channel, factor > 1)) return 0;
  *out = float(v) / 100.0f;
  return 1;
}

// Runs when the library is unloaded or the process ends, for callers that never closed their
// ports.
__attribute__((destructor)) static void hulst_detach() { detach_ports(units, &timer); }
