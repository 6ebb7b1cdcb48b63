// The Frell thermocouple logger on a serial port at 9600 baud: eight
// thermocouple or millivolt channels and a cold-junction thermistor with
// its reference, compensated and converted through the thermocouple
// tables. One lock guards the poll pass and the identification.
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "drivers/port/common/serial_core.h"
#include "platform/dynlib/dynlib.h"
#include "platform/profile/profile.h"

using namespace serial_core;

// Each open logger has one command outstanding: a poll pass looks for the three-byte reply, files
// it in the current slot and sends the next slot's command, or resends once the deadline passes.
// Passes come from the timer, from frell_poll_driver and from the exports that read results.
// Temperatures are worked out on request from the stored channel, reference and thermistor
// histories. A port has to be opened before its channels can be set, and a channel is polled only
// once set. Exports call poll_pass, close_port and each other with the lock held, so the lock must
// be re-entrant.
TARVEL_VERSION_RECORD(2, 7, 0, 0);

namespace {

#include "drivers/port/frell32/thermocouple_tables.inc"

// High byte 2 and low byte 7 repeat the first two numbers of the version record, so the two change
// together.
constexpr uint16_t driver_version = 0x207;
constexpr int max_port = 20;
// Slots 0 to 7 hold channels 1 to 8. The polling order, the sign handling and the enabling at open
// all compare against these positions, so the other three must stay behind the channels.
constexpr int version_slot = 8, reference_slot = 9, thermistor_slot = 10, slot_count = 11;

const build_config config{9600, 10, true, false};

// Entry i belongs to the temperature start + i * step. The last K entry, index 164, stands at
// -27000 + 164000 = 137000, or 1370.00 degrees.
struct thermocouple_type_table {
  char letter;
  bool ascending;
  int32_t start;  // hundredths of a degree
  int32_t step;
  const int32_t* entries;
  int count;
};

const thermocouple_type_table types[] = {
    {'K', true, -27000, 1000, thermocouple_K, 165}, {'B', true, 0, 1000, thermocouple_B, 183},
    {'E', true, -27000, 1000, thermocouple_E, 107}, {'J', true, -21000, 1000, thermocouple_J, 124},
    {'R', true, -5000, 1000, thermocouple_R, 182},  {'S', true, -5000, 1000, thermocouple_S, 182},
    {'T', true, -27000, 1000, thermocouple_T, 68},  {'N', true, -26000, 1000, thermocouple_N, 157},
    {'X', true, 0, 0, nullptr, 0},
};

// Each entry is 65536 times thermistor over reference, falling as the temperature rises. Equal
// readings give 65536, which is index 65: -4000 + 6500 = 2500, or 25.00 degrees.
const int32_t cold_junction_entries[136] = {
    2631598, 2459661, 2298958, 2148755, 2008365, 1877148, 1756365, 1643354, 1537615, 1438679, 1346109, 1264428,
    1187704, 1115635, 1047939, 984351,  925470,  870112,  818065,  769131,  723124,  681121,  641558,  604293,
    569192,  536130,  505876,  477329,  450393,  424977,  400995,  379010,  358231,  338591,  320027,  302481,
    286409,  271190,  256780,  243136,  230216,  218272,  206947,  196210,  186030,  176378,  167491,  159051,
    151037,  143427,  136200,  129533,  123192,  117161,  111426,  105971,  100929,  96127,   91554,   87198,
    83049,   79207,   75543,   72048,   68715,   65536,   62587,   59771,   57081,   54513,   52060,   49780,
    47600,   45516,   43523,   41618,   39844,   38146,   36520,   34964,   33474,   32084,   30753,   29476,
    28253,   27080,   25985,   24935,   23927,   22960,   22031,   21164,   20330,   19529,   18760,   18021,
    17329,   16663,   16024,   15408,   14817,   14262,   13728,   13214,   12719,   12243,   11796,   11366,
    10951,   10551,   10165,   9802,    9452,    9114,    8788,    8474,    8150,    7838,    7538,    7250,
    6973,    6761,    6556,    6357,    6164,    5977,    5779,    5589,    5404,    5225,    5053,    4876,
    4705,    4540,    4381,    4227};
const thermocouple_type_table cold_junction_table{0, false, -4000, 100, cold_junction_entries, 136};

// Indexed by the number of bits; frell_set_resolution admits 9 to 16, so the leading zeros are
// padding. A code is four times the bits short of 16: 12 bits gives 0x10.
const uint8_t resolution_codes[17] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0x18, 0x14, 0x10, 0x0C, 0x08, 0x04, 0x00};

struct frell_slot {
  bool enabled = false;
  uint16_t reply_time = 1000;
  // poll_one tests for three queued bytes with its own constant, so a different length here needs
  // a change there too.
  uint32_t reply_length = 3;
  // The scale of the accumulator, divided out again on conversion. The reference and the
  // thermistor both keep 10, so it cancels in their ratio.
  uint16_t factor = 10;
  slot_history history;
};

struct frell_unit {
  bool open = false;
  serial_port com;
  int current_slot = 0;
  uint16_t timeouts = 0;
  uint32_t deadline = 0;
  uint8_t resolution = 0;
  uint32_t cycle = 0;
  uint16_t version = 0;
  frell_slot slot[slot_count];
  const thermocouple_type_table* table[8] = {};
  int16_t offset[8] = {};
  int16_t gain_trim[8] = {};
};

frell_unit units[max_port + 1];
table_lock lock;  // the poll pass, the identification and the records the exports read
// Extra milliseconds allowed for a reply. This and gain_adjust serve all ports, and opening
// another port rewrites both.
int32_t turnround = 0;
// A divisor in percent: 100 leaves a reading alone, 200 halves it.
int32_t gain_adjust = 100;
void poll_pass();
poll_timer timer(poll_pass);

bool port_in_range(int port) { return port >= 1 && port <= max_port; }
frell_unit* open_unit(int port) { return port_in_range(port) && units[port].open ? &units[port] : nullptr; }
uint32_t turn() { return turnround > 0 ? uint32_t(turnround) : 0; }

// A channel sits in the top three bits and the resolution in bits 2 to 4: slot 3 at 12 bits gives
// 0x60 | 0x10 = 0x70. The version command carries no resolution.
uint8_t command_of(const frell_unit& u, int s) {
  if (s == version_slot) return 0x01;
  if (s == reference_slot) return uint8_t(0x22 | u.resolution);
  if (s == thermistor_slot) return uint8_t(0x42 | u.resolution);
  return uint8_t(s * 0x20 | u.resolution);
}

// A round is the eight channels and then one further slot: the version until it is known, after
// that the reference on even cycles and the thermistor on odd ones.
int next_slot(frell_unit& u, int s) {
  if (s < 7) return s + 1;
  if (s == 7) {
    if (!u.slot[version_slot].history.data) return version_slot;
    return u.cycle % 2 == 0 ? reference_slot : thermistor_slot;
  }
  ++u.cycle;
  return 0;
}

void frell_send_next_command(frell_unit& u, bool advance) {
  if (advance) {
    int s = next_slot(u, u.current_slot);
    // Skipped slots still move the round on and count in cycle. The three slots after the channels
    // are enabled at open and stay so, which ends the search; the bound keeps it finite
    // regardless.
    for (int k = 0; k < 2 * slot_count && !u.slot[s].enabled; ++k) s = next_slot(u, s);
    u.current_slot = s;
  }
  serial_write_byte(u.com, command_of(u, u.current_slot));
  u.deadline = tick_count_ms() + u.slot[u.current_slot].reply_time + turn();
}

bool frell_read_channel_reply(frell_unit& u) {
  frell_slot& s = u.slot[u.current_slot];
  uint8_t b[10];
  // A short or malformed reply returns false without sending anything; poll_one then repeats the
  // command when the deadline passes.
  if (serial_read(u.com, b, sizeof b) != s.reply_length) return false;
  if (u.current_slot == version_slot) {
    u.version = uint16_t(b[1] << 8 | b[2]);
    s.history.data = true;
    return true;
  }
  if (b[0] != '+' && b[0] != '-') return false;
  int32_t reading = int32_t(b[1]) << 8 | b[2];
  // The two bytes are a magnitude, high byte first: '-', 0x01, 0x2C is -300. The reference and the
  // thermistor ignore the sign, since cold_junction treats them as unsigned.
  if (b[0] == '-' && u.current_slot < version_slot) reading = -reading;
  s.history.add(reading, tick_count_ms(), s.factor);
  return true;
}

void poll_one(frell_unit& u) {
  if (serial_bytes_queued(u.com) == 3) {
    if (frell_read_channel_reply(u)) {
      u.timeouts = 0;
      frell_send_next_command(u, true);
    }
  } else if (tick_reached(tick_count_ms(), u.deadline)) {
    serial_flush_input(u.com);
    // The fifth timeout in a row falls back to the version command, and further timeouts repeat
    // it. Once it is answered, the round restarts at channel 1.
    if (u.timeouts++ >= 4) u.current_slot = version_slot;
    frell_send_next_command(u, false);
  }
}

void poll_pass() {
  for (int p = 1; p <= max_port; ++p) {
    // Locking per port lets another thread in between two units, unless the caller already holds
    // the lock.
    table_guard g(lock);
    if (units[p].open) poll_one(units[p]);
  }
}

void close_port(int port) {
  table_guard g(lock);
  frell_unit& u = units[port];
  serial_close_port(u.com);
  u.open = false;
  // The open flag is cleared first, or this unit would still count and the timer would never stop.
  if (!any_open(units)) timer.stop();
}

// The lookup of a / b in a table, in hundredths of a degree; false when
// the table does not hold it.
bool thermocouple_lookup(const thermocouple_type_table& t, int64_t a, int64_t b, int32_t& out) {
  if (b == 0 || t.count < 2) return false;
  // The whole quotient only picks the interval; the interpolation below goes back to a and b, so
  // the fraction lost here still counts.
  const int64_t c = a / b;
  const int32_t* e = t.entries;
  const int n = t.count;
  if (t.ascending ? (c < e[0] || c > e[n - 1]) : (c > e[0] || c < e[n - 1])) return false;
  // Stopping at n - 2 keeps e[i + 1] inside the table when the value equals the last entry.
  int i = 0;
  while (i < n - 2 && (t.ascending ? e[i + 1] < c : e[i + 1] > c)) ++i;
  const int64_t span = t.ascending ? int64_t(e[i + 1]) - e[i] : int64_t(e[i]) - e[i + 1];
  const int64_t along = t.ascending ? a - b * e[i] : b * e[i] - a;
  const int64_t fraction = span == 0 ? 0 : t.step * along / (span * b);
  out = int32_t(i * int64_t(t.step) + fraction + t.start);
  return true;
}

bool cold_junction(const frell_unit& u, int32_t& out) {
  if (!u.slot[reference_slot].history.data || !u.slot[thermistor_slot].history.data) return false;
  const uint32_t t = uint32_t(u.slot[thermistor_slot].history.accumulator);
  const uint32_t r = uint32_t(u.slot[reference_slot].history.accumulator);
  // A zero thermistor or a reference below the scale is no cold junction.
  if (t == 0) return false;
  // The divisor is t / 65536 rounded up, which brings t down to 16 bits or so. With t and r both
  // 300000, h is 5, both become 60000 and the ratio is 65536, or 25.00 degrees.
  const uint32_t h = uint32_t((uint64_t(t) + 0xFFFF) / 65536);
  if (r / h == 0) return false;
  const uint64_t ratio = uint64_t(t / h) * 65536 / (r / h);
  return thermocouple_lookup(cold_junction_table, int64_t(ratio), 1, out);
}

bool channel_temperature(const frell_unit& u, int c, bool filtered, int32_t& out) {
  int32_t cj = 0;
  const frell_slot& s = u.slot[c - 1];
  if (!cold_junction(u, cj) || !s.history.data || !u.table[c - 1]) return false;
  // Until three readings are held, the newest held stands for the third.
  const int64_t g = filtered ? s.history.accumulator : int64_t(s.factor) * s.history.newest();
  const thermocouple_type_table& t = *u.table[c - 1];
  // X skips the table, the offset and both gains. It must leave here, because its step of 0 would
  // divide by zero below.
  if (t.letter == 'X') {
    const int64_t mag = (std::llabs(g) * 59524 + 32768) / 65536;
    out = int32_t((g < 0 ? -mag : mag) / s.factor);
    return true;
  }
  // The cold junction is turned back into a table value by interpolation. For K at 25.00 degrees,
  // 2500 + 27000 = 29500 gives k = 29 and q = 500, halfway between entries 29 and 30.
  int64_t k = (int64_t(cj) - t.start) / t.step, q = (int64_t(cj) - t.start) % t.step;
  // A cold junction outside the table takes the table's end.
  if (k < 0 || (k == 0 && q < 0)) k = 0, q = 0;
  if (k > t.count - 2) k = t.count - 2, q = t.step;
  const int64_t e = t.entries[k] + (int64_t(t.entries[k + 1]) - t.entries[k]) * q / t.step;
  const int64_t g1 = g + u.offset[c - 1];
  // The offset is in accumulator units, so its effect shrinks as the factor grows. The trim is in
  // ten-thousandths: 50 turns 20000 into 20100.
  const int64_t g2 = g1 + g1 * u.gain_trim[c - 1] / 10000;
  const int64_t ga = gain_adjust == 0 ? 100 : gain_adjust;
  // Working on magnitudes rounds halves away from zero for both signs; the sign is put back
  // afterwards.
  int64_t w = (std::llabs(g2) * 100 + std::llabs(ga) / 2) / std::llabs(ga);
  if ((g2 < 0) != (ga < 0) && g2 != 0) w = -w;
  // The cold-junction value is multiplied by the factor to match the scale of w, and the lookup
  // divides the sum by it.
  return thermocouple_lookup(t, w + e * s.factor, s.factor, out);
}

// Succeeds when exactly three bytes answer the version command; their content is not examined.
// With off_ms, RTS is dropped for that long first, and the answer to a first command is thrown
// away before the one that counts.
bool identify_try(frell_unit& u, uint32_t off_ms) {
  if (off_ms) {
    serial_set_rts(u.com, false);
    delay_ms(off_ms);
    serial_set_rts(u.com, true);
    delay_ms(100);
    serial_flush_input(u.com);
    serial_write_byte(u.com, 0x01);
    delay_ms(600);
    serial_flush_input(u.com);
    serial_write_byte(u.com, 0x01);
  } else {
    delay_ms(600);
    serial_flush_input(u.com);
    serial_write_byte(u.com, 0x01);
  }
  delay_ms(turn() + 100);
  const bool ok = serial_bytes_queued(u.com) == 3;
  serial_flush_input(u.com);
  return ok;
}

}  // namespace

SERIAL_EXPORT uint16_t frell_get_driver_version() { return driver_version; }

SERIAL_EXPORT void frell_close_unit(int16_t port) {
  table_guard g(lock);
  if (open_unit(port)) close_port(port);
}

SERIAL_EXPORT int16_t frell_open_unit(int16_t port) {
  const int32_t turn_setting = platform::profile::read_system_int("FRELL", "Turnround", 0);
  const int32_t gain_setting = platform::profile::read_system_int("FRELL", "GainAdjust", 100);
  if (!port_in_range(port)) return 0;
  frell_unit& u = units[port];
  bool identified = false;
  {
    table_guard g(lock);
    if (u.open) return 0;
    turnround = turn_setting;
    gain_adjust = gain_setting == 0 ? 100 : gain_setting;  // a zero would divide every reading by zero
    if (!serial_open_port(u.com, port, config, true)) return 0;
    // Later tries run only if the earlier ones fail. All three take about 3.5 seconds plus three
    // turnrounds, with the lock held, so other ports are not polled meanwhile.
    identified = identify_try(u, 0) || identify_try(u, 200) || identify_try(u, 1000);
    if (!identified) serial_close_port(u.com);
  }
  if (!identified) return 0;
  {
    table_guard g(lock);
    u.current_slot = 0;
    u.timeouts = 0;
    u.cycle = 0;
    u.version = 0;
    for (int s = 0; s < slot_count; ++s) {
      // Channels start disabled and with empty histories, so the first command sent is the
      // version. The resolution is not reset and carries over from an earlier opening.
      u.slot[s] = frell_slot{};
      u.slot[s].enabled = s >= version_slot;
    }
    u.slot[version_slot].reply_time = 100;
    u.open = true;
    frell_send_next_command(u, true);
  }
  // Success needs the version and three readings each of reference and thermistor, so a cold
  // junction can be computed as soon as the open returns. The polling is done here, as the timer
  // may not be running yet.
  const bool complete = poll_until(
      [&] {
        table_guard g(lock);
        return u.slot[version_slot].history.data && u.slot[reference_slot].history.count == 3 &&
               u.slot[thermistor_slot].history.count == 3;
      },
      poll_pass, 5 * turn() + 8000, 1);
  table_guard g(lock);
  if (!complete) {
    close_port(port);
    return 0;
  }
  timer.start(25);
  return 1;
}

SERIAL_EXPORT void frell_poll_driver() { poll_pass(); }

SERIAL_EXPORT int16_t frell_set_channel(int16_t port, int16_t channel, char letter, int16_t factor, int16_t offset,
                                        int16_t gain_trim) {
  table_guard g(lock);
  frell_unit* u = open_unit(port);
  if (!u || channel < 1 || channel > 8) return 0;
  frell_slot& s = u->slot[channel - 1];
  const char want = char(std::toupper(static_cast<unsigned char>(letter)));
  const thermocouple_type_table* t = nullptr;
  for (const auto& candidate : types)
    if (candidate.letter == want) t = &candidate;
  if (!t) {
    s.enabled = false;
    return 0;
  }
  u->table[channel - 1] = t;
  u->offset[channel - 1] = offset;
  u->gain_trim[channel - 1] = gain_trim;
  // By now the type, offset and trim are already stored; only the factor keeps its old value, and
  // the slot drops out of the polling.
  if (factor < 1 || factor > 100) {
    s.enabled = false;
    return 0;
  }
  s.factor = uint16_t(factor);
  s.reply_time = 1000;
  s.reply_length = 3;
  s.enabled = true;
  return 1;
}

SERIAL_EXPORT int16_t frell_set_resolution(int16_t port, int16_t bits) {
  table_guard g(lock);
  frell_unit* u = open_unit(port);
  if (!u || bits < 9 || bits > 16) return 0;
  u->resolution = resolution_codes[bits];
  return 1;
}

// Restarts the filters of all ports, each slot with its own factor.
SERIAL_EXPORT void frell_update_filters() {
  table_guard g(lock);
  poll_pass();
  for (int p = 1; p <= max_port; ++p)
    for (auto& s : units[p].slot) s.history.reseed(s.factor);
}

SERIAL_EXPORT int16_t frell_get_cold_junction(int32_t* out, int16_t port) {
  table_guard g(lock);
  poll_pass();
  frell_unit* u = open_unit(port);
  int32_t v = 0;
  if (!out || !u || !cold_junction(*u, v)) return 0;
  *out = v;
  return 1;
}

// Gives hundredths of a degree, or for X the scaled reading that frell_labview divides by 1000. On
// failure it returns 0 and leaves *out untouched.
SERIAL_EXPORT int16_t frell_get_temp(int32_t* out, int16_t port, int16_t channel, int16_t filtered) {
  table_guard g(lock);
  poll_pass();
  frell_unit* u = open_unit(port);
  int32_t v = 0;
  if (!out || !u || channel < 1 || channel > 8 || !channel_temperature(*u, channel, filtered != 0, v)) return 0;
  *out = v;
  return 1;
}

SERIAL_EXPORT int16_t frell_get_version(uint16_t* out, int16_t port) {
  table_guard g(lock);
  poll_pass();
  frell_unit* u = open_unit(port);
  if (!out || !u || !u->slot[version_slot].history.data) return 0;
  *out = u->version;
  return 1;
}

SERIAL_EXPORT int16_t frell_get_cycle(uint32_t* out, int16_t port) {
  table_guard g(lock);
  poll_pass();
  frell_unit* u = open_unit(port);
  if (!out || !u) return 0;
  *out = u->cycle;
  return 1;
}

// One call that opens the port if needed, sets the channel if anything differs and waits for a
// reading. The trim comes before the offset here, the reverse of frell_set_channel.
SERIAL_EXPORT int16_t frell_labview(float* out, int16_t port, int16_t channel, const char* type, int16_t factor,
                                    int16_t gain_trim, int16_t offset) {
  if (!out || !type || !port_in_range(port) || channel < 1 || channel > 8 || factor < 0 || factor > 100) return 0;
  if (factor == 0) factor = 1;
  bool open;
  {
    table_guard g(lock);
    open = units[port].open;
  }
  if (!open && !frell_open_unit(port)) return 0;
  frell_unit& u = units[port];
  frell_slot& s = u.slot[channel - 1];
  const char letter = char(std::toupper(static_cast<unsigned char>(type[0])));
  {
    table_guard g(lock);
    const bool same = s.enabled && u.table[channel - 1] && u.table[channel - 1]->letter == letter &&
                      s.factor == factor && u.offset[channel - 1] == offset && u.gain_trim[channel - 1] == gain_trim;
    if (!same && !frell_set_channel(port, channel, letter, factor, offset, gain_trim)) return 0;
  }
  // The channel's first reading is waited for a bounded time.
  auto ready = [&] {
    table_guard g(lock);
    return s.history.data;
  };
  if (!poll_until(ready, poll_pass, one_shot_wait_ms)) return 0;
  int32_t v = 0;
  // A factor above 1 asks for the filtered value; a factor of 0 or 1 gives the newest reading.
  if (!frell_get_temp(&v, port, channel, factor > 1)) return 0;
  *out = float(v) / (letter == 'X' ? 1000.0f : 100.0f);
  return 1;
}

// Runs when the library is unloaded or the process exits normally.
__attribute__((destructor)) static void frell_detach() { detach_ports(units, &timer); }
