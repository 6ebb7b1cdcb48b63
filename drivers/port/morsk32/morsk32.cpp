// The Morsk eight-channel converter on a serial port at 9600 baud: the
// enabled channels and a version slot polled in turn, signed readings with
// a three-reading median and a running filter, and a re-synchronisation
// after ten seconds without a good channel reply.
#include "drivers/port/common/serial_core.h"
#include "platform/dynlib/dynlib.h"
#include "platform/profile/profile.h"

using namespace serial_core;

TARVEL_VERSION_RECORD(2, 4, 0, 0);

namespace {

constexpr uint16_t driver_version = 0x204;
constexpr int max_port = 20;
constexpr int version_slot = 8;
constexpr uint32_t resync_after_ms = 10000;
const uint32_t reply_times[17] = {0, 0, 0, 0, 0, 0, 0, 0, 10, 20, 25, 30, 50, 90, 160, 310, 750};

const build_config config{9600, 10, true, false};

struct morsk_slot {
  uint8_t command = 0;  // 0: off
  uint32_t reply_time = 0;
  uint32_t reply_length = 3;
  int32_t factor = 10;
  slot_history history;
};

struct morsk_unit {
  bool open = false;
  serial_port com;
  int current_slot = version_slot;
  uint32_t deadline = 0;
  uint16_t version = 0;
  uint32_t cycle = 0;
  uint32_t last_good = 0;
  uint32_t turnround = 0;
  morsk_slot slot[9];
};

morsk_unit units[max_port + 1];
table_lock lock;
void poll_pass();
poll_timer timer(poll_pass);

bool port_in_range(int port) { return port >= 1 && port <= max_port; }
morsk_unit* open_unit(int port) { return port_in_range(port) && units[port].open ? &units[port] : nullptr; }

bool morsk_resync(morsk_unit& u) {
  const uint32_t tries[2][2] = {{200, 100}, {1000, 800}};
  for (const auto& t : tries) {
    serial_set_rts(u.com, false);
    delay_ms(t[0]);
    serial_set_rts(u.com, true);
    delay_ms(t[1]);
    serial_flush_input(u.com);
    serial_write_byte(u.com, 0x01);
    delay_ms(50 + u.turnround);
    uint8_t b[10];
    if (serial_read(u.com, b, sizeof b) == 2) return true;
  }
  return false;
}

void morsk_send_next_command(morsk_unit& u, bool advance) {
  if (advance) {
    int s = u.current_slot;
    for (int k = 0; k < 9; ++k) {
      const int next = (s + 1) % 9;
      if (next < s) ++u.cycle;
      s = next;
      if (u.slot[s].command != 0) break;
    }
    u.current_slot = s;
  }
  const morsk_slot& s = u.slot[u.current_slot];
  serial_write_byte(u.com, s.command);
  u.deadline = tick_count_ms() + s.reply_time + u.turnround;
}

bool morsk_read_channel_reply(morsk_unit& u) {
  morsk_slot& s = u.slot[u.current_slot];
  uint8_t b[10];
  if (serial_read(u.com, b, sizeof b) != s.reply_length) return false;
  if (u.current_slot == version_slot) {
    u.version = uint16_t(b[0] << 8 | b[1]);
    s.history.data = true;
    return true;
  }
  if (b[0] != '+' && b[0] != '-') return false;
  int32_t reading = int32_t(b[1]) << 8 | b[2];
  if (b[0] == '-') reading = -reading;
  u.last_good = tick_count_ms();
  s.history.add(reading, u.last_good, s.factor);
  return true;
}

void morsk_poll_unit(morsk_unit& u) {
  const uint32_t n = serial_bytes_queued(u.com);
  if (n == u.slot[u.current_slot].reply_length) {
    if (morsk_read_channel_reply(u)) morsk_send_next_command(u, true);
  } else if (tick_reached(tick_count_ms(), u.deadline)) {
    if (n == 0) {
      morsk_send_next_command(u, false);
    } else {
      serial_flush_input(u.com);
      u.deadline = tick_count_ms() + u.slot[u.current_slot].reply_time + u.turnround;
    }
  }
  if (tick_count_ms() - u.last_good > resync_after_ms) {
    u.last_good = tick_count_ms();
    morsk_resync(u);
    for (auto& s : u.slot) s.history.data = false;
  }
}

void poll_pass() {
  table_guard g(lock);
  for (int p = 1; p <= max_port; ++p)
    if (units[p].open) morsk_poll_unit(units[p]);
}

void close_port(int port) {
  table_guard g(lock);
  morsk_unit& u = units[port];
  serial_close_port(u.com);
  u.open = false;
  if (!any_open(units)) timer.stop();
}

}  // namespace

SERIAL_EXPORT uint16_t morsk_get_driver_version() { return driver_version; }

SERIAL_EXPORT void morsk_close_unit(int16_t port) {
  table_guard g(lock);
  if (open_unit(port)) close_port(port);
}

SERIAL_EXPORT int16_t morsk_open_unit(int16_t port) {
  const int32_t turnround = platform::profile::read_system_int("MORSK", "Turnround", 0);
  if (!port_in_range(port)) return 0;
  morsk_unit& u = units[port];
  {
    table_guard g(lock);
    if (u.open) return 0;
  }
  // Until it is marked open no pass looks at the record: the set-up and
  // its waits run without the lock.
  u.turnround = turnround > 0 ? uint32_t(turnround) : 0;
  if (!serial_open_port(u.com, port, config)) return 0;
  const bool synced = morsk_resync(u);
  u.last_good = tick_count_ms();
  if (!synced) {
    serial_close_port(u.com);
    return 0;
  }
  {
    table_guard g(lock);
    u.open = true;
    u.current_slot = version_slot;
    u.cycle = 0;
    for (int s = 0; s < 9; ++s) {
      u.slot[s] = morsk_slot{};
      if (s == version_slot) {
        u.slot[s].command = 0x01;
        u.slot[s].reply_time = 100;
        u.slot[s].reply_length = 2;
      }
    }
    morsk_send_next_command(u, false);
  }
  const uint32_t until = tick_count_ms() + 2 * u.turnround + 200;
  auto version_held = [&] {
    table_guard g(lock);
    return u.slot[version_slot].history.data;
  };
  while (!version_held() && !tick_reached(tick_count_ms(), until)) {
    {
      table_guard g(lock);
      morsk_poll_unit(u);
    }
    delay_ms(1);
  }
  table_guard g(lock);
  if (!u.slot[version_slot].history.data) {
    close_port(port);
    return 0;
  }
  timer.start(50);
  return 1;
}

SERIAL_EXPORT void morsk_poll() { poll_pass(); }

SERIAL_EXPORT int16_t morsk_set_channel(int16_t port, int16_t channel, int16_t resolution, int16_t option,
                                        int16_t factor) {
  table_guard g(lock);
  morsk_unit* u = open_unit(port);
  if (!u || channel < 1 || channel > 8) return 0;
  morsk_slot& s = u->slot[channel - 1];
  if (resolution == 0) {
    s.command = 0;
    return 1;
  }
  if (resolution < 8 || resolution > 16) return 0;
  s.history.clear();
  s.command = uint8_t((channel - 1) * 32 + (resolution - 1) * 2 + (option ? 1 : 0));
  s.reply_time = reply_times[resolution];
  if (factor < 1 || factor > 100) return 0;
  s.factor = factor;
  return 1;
}

SERIAL_EXPORT int16_t morsk_get_value(int32_t* out, int16_t port, int16_t channel) {
  table_guard g(lock);
  morsk_unit* u = open_unit(port);
  if (!out || !u || channel < 1 || channel > 8 || !u->slot[channel - 1].history.data) return 0;
  *out = u->slot[channel - 1].history.median();
  return 1;
}

SERIAL_EXPORT int16_t morsk_get_filtered_value(int32_t* out, int16_t port, int16_t channel) {
  table_guard g(lock);
  morsk_unit* u = open_unit(port);
  if (!out || !u || channel < 1 || channel > 8 || !u->slot[channel - 1].history.data) return 0;
  *out = u->slot[channel - 1].history.accumulator;
  return 1;
}

SERIAL_EXPORT int16_t morsk_get_version(uint16_t* out, int16_t port) {
  table_guard g(lock);
  morsk_unit* u = open_unit(port);
  if (!out || !u || !u->slot[version_slot].history.data) return 0;
  *out = u->version;
  return 1;
}

SERIAL_EXPORT int16_t morsk_get_cycle(uint32_t* out, int16_t port) {
  table_guard g(lock);
  morsk_unit* u = open_unit(port);
  if (!out || !u) return 0;
  *out = u->cycle;
  return 1;
}

SERIAL_EXPORT void morsk_update_filters() {
  table_guard g(lock);
  for (int p = 1; p <= max_port; ++p)
    if (units[p].open)
      for (int s = 0; s < version_slot; ++s) units[p].slot[s].history.reseed(units[p].slot[s].factor);
}

SERIAL_EXPORT int16_t morsk_labview(float* out, int16_t port, int16_t channel, int16_t resolution, int16_t option,
                                    int16_t factor) {
  if (!out || !port_in_range(port) || channel < 1 || channel > 8 || resolution < 8 || resolution > 16 ||
      factor < 0 || factor > 100)
    return 0;
  if (factor == 0) factor = 1;
  bool open;
  {
    table_guard g(lock);
    open = units[port].open;
  }
  if (!open && !morsk_open_unit(port)) return 0;
  morsk_unit& u = units[port];
  morsk_slot& s = u.slot[channel - 1];
  const uint8_t command = uint8_t((channel - 1) * 32 + (resolution - 1) * 2 + (option ? 1 : 0));
  {
    table_guard g(lock);
    if (s.command != command || s.factor != factor) morsk_set_channel(port, channel, resolution, option, factor);
  }
  // The channel's first reading is waited for a bounded time.
  auto ready = [&] {
    table_guard g(lock);
    return s.history.data;
  };
  if (!poll_until(ready, poll_pass, one_shot_wait_ms)) return 0;
  table_guard g(lock);
  const int32_t value = factor > 1 ? s.history.accumulator / factor : s.history.median();
  *out = float(double(value) * 2500.0 / double(1u << resolution));
  return 1;
}

__attribute__((destructor)) static void morsk_detach() { detach_ports(units, &timer); }
