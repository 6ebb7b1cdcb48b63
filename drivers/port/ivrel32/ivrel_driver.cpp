// The Ivrel humidity and temperature logger on a serial port: one or four
// sensors, each a temperature and a humidity channel, polled one command at
// a time through the serial core.
//
// Two builds share this source: the ivrel32 library and the driver built
// into the calibration program. What differs between them comes from the
// build (IVREL_MAX_PORT, IVREL_DRIVER_VERSION, IVREL_LONG_NAMES).
#include <cstdio>
#include <cstring>
#include <string>

#include "drivers/port/common/serial_core.h"
#include "platform/bytes/bytes.h"

#if !defined(IVREL_MAX_PORT) || !defined(IVREL_DRIVER_VERSION) || !defined(IVREL_LONG_NAMES)
#error "the build gives IVREL_MAX_PORT, IVREL_DRIVER_VERSION and IVREL_LONG_NAMES"
#endif

using namespace serial_core;

namespace {

constexpr uint16_t driver_version = IVREL_DRIVER_VERSION;
constexpr int max_port = IVREL_MAX_PORT;
constexpr int slots = 9;
constexpr uint32_t reply_time_ms = 2000;
constexpr uint16_t default_low_point = 10486;
constexpr uint16_t default_high_point = 51118;

const build_config config{2400, 40, false, IVREL_LONG_NAMES != 0};

const uint8_t ivrel_command_table[slots] = {0x01, 0x04, 0x05, 0x0C, 0x0D, 0x14, 0x15, 0x1C, 0x1D};

const uint16_t ivrel_temperature_table[131] = {
    1592,  1702,  1819,  1944,  2076,  2211,  2360,  2516,  2680,  2853,  3042,  3232,  3432,  3643,
    3866,  4091,  4337,  4596,  4867,  5152,  5446,  5757,  6081,  6421,  6774,  7138,  7522,  7921,
    8335,  8765,  9206,  9668,  10146, 10639, 11149, 11670, 12211, 12768, 13341, 13931, 14522, 15142,
    15776, 16425, 17087, 17754, 18441, 19139, 19849, 20569, 21290, 22028, 22774, 23527, 24287, 25042,
    25811, 26584, 27360, 28138, 28905, 29684, 30461, 31236, 32009, 32768, 33532, 34292, 35046, 35794,
    36523, 37255, 37979, 38693, 39398, 40082, 40766, 41439, 42101, 42751, 43379, 44005, 44618, 45219,
    45808, 46373, 46936, 47485, 48022, 48545, 49047, 49545, 50030, 50502, 50962, 51401, 51836, 52259,
    52671, 53070, 53451, 53827, 54193, 54548, 54892, 55219, 55543, 55857, 56161, 56456, 56735, 57012,
    57286, 57556, 57822, 58032, 58290, 58531, 58754, 58962, 59233, 59409, 59583, 59756, 59927, 60058,
    60226, 60392, 60554, 60713, 60844};
const lookup_table temperature_table{ivrel_temperature_table, 131, -40};

struct serial_unit {
  bool open = false;
  serial_port com;
  uint32_t deadline = 0;
  uint16_t version = 0;
  uint16_t sensors = 1;
  slot_history slot[slots];
  uint8_t info[32] = {};
  int32_t current_slot = 1;
  uint32_t cycle = 0;
};

serial_unit units[max_port + 1];
table_lock lock;
void poll_pass();
poll_timer timer(poll_pass);

bool port_in_range(int port) { return port >= 1 && port <= max_port; }
int last_slot(const serial_unit& u) { return 2 * u.sensors; }

uint16_t info_checksum(const uint8_t* block) {
  uint16_t sum = 0;
  for (int i = 2; i < 32; ++i) sum = uint16_t(sum + block[i]);
  return uint16_t(0xDEAD - sum);
}

uint16_t low_point(const serial_unit& u) { return platform::bytes::get_u16(u.info + 4); }
uint16_t high_point(const serial_unit& u) { return platform::bytes::get_u16(u.info + 6); }
void set_default_points(serial_unit& u) {
  platform::bytes::put_u16(u.info + 4, default_low_point);
  platform::bytes::put_u16(u.info + 6, default_high_point);
}

void ivrel_send_next_command(serial_unit& u, bool advance) {
  if (advance) {
    if (++u.current_slot > last_slot(u)) {
      u.current_slot = 1;
      ++u.cycle;
    }
  }
  serial_write_byte(u.com, ivrel_command_table[u.current_slot]);
  u.deadline = tick_count_ms() + reply_time_ms;
}

void poll_pass() {
  table_guard g(lock);
  for (int p = 1; p <= max_port; ++p) {
    serial_unit& u = units[p];
    if (!u.open) continue;
    poll_unit(
        u.com, u.deadline, 2, [&] { return read_channel_reply(u.com, u.slot[u.current_slot], 16); },
        [&](bool advance) { ivrel_send_next_command(u, advance); });
  }
}

void close_port(int port) {
  table_guard g(lock);
  serial_unit& u = units[port];
  if (u.open || u.com.is_open()) serial_close_port(u.com);
  u.open = false;
  if (!any_open(units)) timer.stop();
}

// The identify exchange of one try; true with the version word stored.
bool identify(serial_unit& u, bool reset) {
  if (reset) {
    serial_set_rts(u.com, false);
    delay_ms(1000);
    serial_set_rts(u.com, true);
    delay_ms(500);
  }
  delay_ms(200);
  serial_flush_input(u.com);
  serial_write_byte(u.com, 0x01);
  delay_ms(200);
  serial_flush_input(u.com);
  serial_write_byte(u.com, 0x01);
  delay_ms(200);
  uint8_t b[40];
  if (serial_read(u.com, b, sizeof b) != 2) return false;
  if (b[0] != 2 && b[0] != 4) return false;
  u.version = uint16_t(b[0] << 8 | b[1]);
  u.sensors = b[0] == 2 ? 1 : 4;
  return true;
}

void read_info_block(serial_unit& u) {
  serial_write_byte(u.com, 0x02);
  delay_ms(200);
  uint8_t b[40];
  const size_t n = serial_read(u.com, b, sizeof b);
  if (n >= 32 && info_checksum(b) == platform::bytes::get_u16(b)) {
    std::memcpy(u.info, b, 32);
    // Two equal points would divide by zero: such a block counts as damaged.
    if (low_point(u) == high_point(u)) set_default_points(u);
  } else {
    set_default_points(u);
  }
}

std::string text_field(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// The channel's value and whether it is inside the table.
bool channel_value(serial_unit& u, int c, bool filtered, int32_t& out) {
  slot_history& s = u.slot[c];
  const int32_t r = filtered ? s.accumulator : s.median();
  const int32_t d = filtered ? 16 : 1;
  int16_t v;
  if (c % 2 == 1) {
    v = table_interpolate(r, d, temperature_table);
  } else {
    const slot_history& ts = u.slot[c - 1];
    const int16_t t = ts.data ? table_interpolate(ts.accumulator, 16, temperature_table) : out_of_table;
    if (t == out_of_table) {
      // Without a paired temperature in the table there is no humidity.
      v = out_of_table;
    } else {
      const int32_t lo = int32_t(low_point(u)) * d, hi = int32_t(high_point(u)) * d;
      const int32_t f = muldiv_round_signed(r - lo, 10000, hi - lo);
      const int32_t k = muldiv_short(t - 2500, 216, 1000);
      v = int16_t(muldiv_short(f, 10000, 10000 - k));
    }
  }
  out = v;
  return v != out_of_table;
}

}  // namespace

SERIAL_EXPORT uint16_t ivrel_get_driver_version() { return driver_version; }

SERIAL_EXPORT void ivrel_close_unit(int16_t port) {
  if (!port_in_range(port)) return;
  close_port(port);
}

SERIAL_EXPORT int16_t ivrel_open_unit(int16_t port) {
  if (!port_in_range(port)) return 0;
  serial_unit& u = units[port];
  {
    table_guard g(lock);
    if (u.open) {
      close_port(port);
      return 0;
    }
  }
  // Until it is marked open no pass looks at the record: the identify
  // sequence and its waits run without the lock.
  if (!serial_open_port(u.com, port, config)) return 0;
  u.current_slot = 1;
  for (auto& s : u.slot) s.clear();
  bool identified = false;
  for (int attempt = 0; attempt < 3 && !identified; ++attempt) identified = identify(u, attempt < 2);
  if (!identified) {
    close_port(port);
    return 0;
  }
  read_info_block(u);
  table_guard g(lock);
  u.cycle = 0;
  u.deadline = tick_count_ms();  // the first pass asks for slot 1
  u.open = true;
  timer.start(50);
  return 1;
}

SERIAL_EXPORT void ivrel_poll_driver() { poll_pass(); }

SERIAL_EXPORT void ivrel_update_filters() {
  table_guard g(lock);
  poll_pass();
  for (int p = 1; p <= max_port; ++p)
    for (auto& s : units[p].slot) s.reseed(16);
}

SERIAL_EXPORT int16_t ivrel_get_value(int32_t* out, int16_t port, int16_t channel, int16_t filtered) {
  table_guard g(lock);
  poll_pass();
  if (!out || !port_in_range(port)) return 0;
  serial_unit& u = units[port];
  if (!u.open || channel < 1 || channel > last_slot(u) || !u.slot[channel].data) return 0;
  int32_t v = 0;
  const bool ok = channel_value(u, channel, filtered != 0, v);
  *out = v;
  return ok ? 1 : 0;
}

SERIAL_EXPORT int16_t ivrel_get_version(uint16_t* out, int16_t port) {
  table_guard g(lock);
  poll_pass();
  if (!out || !port_in_range(port) || !units[port].open) return 0;
  *out = units[port].version;
  return 1;
}

SERIAL_EXPORT int16_t ivrel_get_cycle(uint32_t* out, int16_t port) {
  table_guard g(lock);
  if (!out || !port_in_range(port) || !units[port].open) return 0;
  *out = units[port].cycle;
  return 1;
}

SERIAL_EXPORT int16_t ivrel_get_unit_info(char* text, int16_t length, int16_t line, int16_t port) {
  table_guard g(lock);
  char t[160];
  if (!port_in_range(port)) {
    std::snprintf(t, sizeof t, "Invalid port");
  } else if (!units[port].open) {
    std::snprintf(t, sizeof t, "IVREL not opened on COM%d", port);
  } else {
    const serial_unit& u = units[port];
    switch (line) {
      case 0: std::snprintf(t, sizeof t, "IVREL Driver V%d.%d", driver_version >> 8, driver_version & 0xFF); break;
      case 1: std::snprintf(t, sizeof t, "IVREL-%02d on COM%d", (u.version >> 8) % 100, port); break;
      case 2:
        std::snprintf(t, sizeof t, "Batch %s-%d", text_field(u.info + 8, 6).c_str(),
                      platform::bytes::get_u16(u.info + 14));
        break;
      case 3: std::snprintf(t, sizeof t, "Cal date %s", text_field(u.info + 16, 8).c_str()); break;
      default: t[0] = 0; break;
    }
  }
  return copy_text(text, length, t);
}

SERIAL_EXPORT int16_t ivrel_get_info(int16_t port, uint8_t* block) {
  table_guard g(lock);
  if (!block || !port_in_range(port) || !units[port].open) return 0;
  std::memcpy(block, units[port].info, 32);
  return 1;
}

SERIAL_EXPORT int16_t ivrel_reset_reference(int16_t port) {
  table_guard g(lock);
  if (!port_in_range(port) || !units[port].open) return 0;
  set_default_points(units[port]);
  return 1;
}

SERIAL_EXPORT int16_t ivrel_set_info(int16_t port, uint8_t* block) {
  if (!block || !port_in_range(port)) return 0;
  {
    table_guard g(lock);
    if (units[port].open) return 0;
  }
  serial_port com;
  if (!serial_open_port(com, port, config)) return 0;
  serial_set_rts(com, false);
  delay_ms(200);
  serial_set_rts(com, true);
  delay_ms(500);
  serial_flush_input(com);
  platform::bytes::put_u16(block, info_checksum(block));
  serial_write_byte(com, 0x41);
  delay_ms(100);
  serial_flush_input(com);
  for (int i = 0; i < 32; ++i) {
    const uint8_t cmd[3] = {0x40, uint8_t(i), block[i]};
    serial_write(com, cmd, 3);
    delay_ms(100);
    serial_flush_input(com);
  }
  serial_write_byte(com, 0x02);
  delay_ms(200);
  uint8_t b[40];
  const size_t n = serial_read(com, b, sizeof b);
  serial_close_port(com);
  return n == 32 && std::memcmp(b, block, 32) == 0 ? 1 : 0;
}

SERIAL_EXPORT int16_t ivrel_labview(float* temperature, float* humidity, int16_t port, int16_t filtered) {
  if (!temperature || !humidity || !port_in_range(port)) return 0;
  bool open;
  {
    table_guard g(lock);
    open = units[port].open;
  }
  if (!open && !ivrel_open_unit(port)) return 0;
  serial_unit& u = units[port];
  // The first readings are waited for a bounded time.
  auto ready = [&] {
    table_guard g(lock);
    return u.slot[1].data && u.slot[2].data;
  };
  if (!poll_until(ready, poll_pass, one_shot_wait_ms)) return 0;
  table_guard g(lock);
  int32_t t = 0, h = 0;
  if (!channel_value(u, 1, filtered != 0, t) || !channel_value(u, 2, filtered != 0, h)) return 0;
  *temperature = float(t) / 100.0f;
  *humidity = float(h) / 100.0f;
  return 1;
}

// Library unload: the ports are closed and the timer stopped.
__attribute__((destructor)) static void ivrel_detach() { detach_ports(units, &timer); }
