// The parallel-port Ebbla: an educational logger with seven built-in
// sensors, two sockets for external sensors that identify themselves by a
// resistor, a digital output and an LED, on LPT1..LPT3 or behind the
// USB-to-parallel-port adapter (ports 101..110). One open port at a time is
// the current unit; every export works on it, on the caller's thread.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/common/ebbla_scale/ebbla_scale.h"
#include "drivers/port/common/adapter_unit.h"
#include "drivers/port/common/lpt_block.h"
#include "drivers/port/common/memmgr.h"
#include "drivers/port/common/parallel_driver.h"
#include "drivers/port/common/parallel_port.h"
#include "platform/bytes/bytes.h"
#include "platform/dynlib/dynlib.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui.h"

// Converts channels to raw counts, over the port registers or through the adapter, and scales them
// into integers with records loaded from the driver's folder. Opening a unit checks a reference
// channel and then detects the sensors, which picks the scaling record that readings, texts and
// ranges look up later. For a block, set the trigger first, then the interval, because the
// shortest interval depends on the trigger channel; run then refreshes the pH temperature and the
// external sensors. An LPT block is collected inside the get-values call, while an adapter block
// is started by run and fetched later. Settings, channel list and scalings are shared by every
// unit.
TARVEL_VERSION_RECORD(3, 8, 0, 0);

#define EBBLA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace es = ebbla_scale;
namespace pa = port::adapter;
namespace pl = port::parallel;
namespace pp = platform::parport;

constexpr uint16_t driver_version = 0x308;
constexpr int version_major = 3, version_minor = 8;

// Status codes of an LPT port beyond the shared ones.
constexpr int32_t status_not_found = 5;
constexpr int32_t status_no_io_base = 6;
constexpr int32_t status_open = 7;

constexpr uint8_t do_base = 0xCE;       // added to the digital-output bit on the data address
constexpr uint16_t vxd_convert_offset = 32;
constexpr uint8_t led_on = 4, led_off = 6;
constexpr int reference_channel = 12;
constexpr int max_listed = 9;
// With five readings kept, the median sits at index 2, so up to two stray readings cannot change
// which sensor is identified.
constexpr int history_size = 5;
constexpr uint16_t adapter_release = 0x1002;
// The most values one block may hold (a larger request is refused rather
// than taken from memory it would exhaust).
constexpr uint64_t max_block_values = uint64_t(1) << 24;

// ---- the channel table ----
struct channel_def {
  const char* long_name;
  const char* short_name;
  int16_t fixed_code;  // 0: identified (external sockets) or none
  uint8_t pp_code;     // the multiplexer code on the parallel port
  uint8_t adapter_code;
};
// The index is the channel number, so row 0 is only a placeholder and the order of the rows must
// not change. Rows 12 to 14 can be converted but are not offered to callers. The two code columns
// differ for most channels, so a code from one column must not be sent down the other path.
const channel_def channel_table[15] = {
    {"", "", 0, 0, 0},
    {"Sound Waveform", "Sound", 1200, 0xE0, 0x70},
    {"Sound Level", "Level", 1300, 0x10, 0x80},
    {"Voltage", "Volts", 1500, 0x90, 0x90},
    {"Resistance", "Ohms", 1600, 0x50, 0xA0},
    {"pH", "pH", 1400, 0x60, 0x60},
    {"Temperature", "Temp", 1100, 0x80, 0x10},
    {"Light", "Light", 1000, 0x00, 0x00},
    {"External 1", "Ext1", 0, 0xA0, 0x50},
    {"External 2", "Ext2", 0, 0xC0, 0x30},
    {"Detect 1", "", 2000, 0x20, 0x40},
    {"Detect 2", "", 2000, 0x40, 0x20},
    {"Ref1", "", 0, 0xD0, 0xB0},
    {"Ref2", "", 0, 0x30, 0xC0},
    {"Ref3", "", 0, 0xB0, 0xD0},
};
bool user_channel(int c) { return c >= 1 && c <= 11; }

// ---- the driver's state ----
// The adapter as this driver has it: the Telva command set with byte 1
// always 1 in a 15-byte block, no test of the kernel driver's version or
// of the USB product, ten re-plug tries without renumeration, a changed
// set-up that only sends a new start, and its own unit information.
class ebbla_rules : public pa::family_rules {
 public:
  bool model(int, pa::usb_unit& u) const override {
    u.product = 0x0100;
    u.release = adapter_release;
    u.variant = 2;
    u.kind = pa::stream_kind::telva;
    u.command_bytes = 15;
    return true;
  }
  void plan(const pa::usb_unit&, pa::open_plan& p) const override {
    p.check_product = false;
    p.version_ok = nullptr;
    p.renumerate = false;
    p.tries = std::min(p.tries, 10);
  }
  void command(const pa::usb_unit& u, uint8_t command, int channels, const uint8_t* codes,
               uint8_t* out) const override {
    pa::family_rules::command(u, command, std::min(channels, max_listed), codes, out);
  }
  bool finish_open(pa::usb_units&, pa::usb_unit&) const override { return true; }
  void closing(pa::usb_units&, pa::usb_unit&) const override {}
  std::string open_line(const pa::usb_unit&, int ql) const override { return "EBBLA on USB-QL" + std::to_string(ql); }
  std::string closed_line(const pa::usb_unit&, int ql) const override {
    return "USB-QL" + std::to_string(ql) + " not opened";
  }
  bool restart_sends_start_only() const override { return true; }
};

// Stands before core, which keeps to this order: objects in one file are constructed from top to
// bottom and destroyed in reverse, so the rules exist for as long as the core that was given their
// address.
const ebbla_rules rules;
pl::driver_core core(port::memmgr::build::thin, status_no_io_base,
                     pa::usb_units::stream_policy{pa::stream_kind::telva, 1000, pa::stream::over_long::cut}, &rules);
port::memmgr::manager& mm = core.mm;
pl::access& lpt = core.port;
pa::usb_units& usb = core.usb;

// LPT1 to LPT3 use indexes 0 to 2 and adapter ports 101 to 110 use 3 to 12, hence 13 entries. Only
// the LPT path of ebbla_set_do stores a byte here; set_unit reloads it so that conversions on a
// unit go on sending that unit's own output.
uint8_t unit_outputs[13] = {};  // the output byte last sent, by unit index

// The other fields mean something only while selected is true. Exports that touch the hardware
// test it first, since convert_channel itself does not.
struct current_unit {
  bool selected = false;
  int port = 0;
  int index = 0;
  bool adapter = false;
  uint8_t outputs = 0;
} cur;

// Collection settings.
int listed[max_listed] = {};
int listed_count = 0;
// Counter ticks, not microseconds. Opening an LPT port puts it back to 59, so an interval has to
// be set after the open.
uint32_t ticks_per_sample = 59;
bool trigger_enabled = false, auto_trigger = false;
uint32_t auto_ms = 0;
int trigger_channel = 1;
int trigger_direction = 0;
uint16_t trigger_threshold = 2048;
int16_t trigger_delay = 0;
int run_method = 0;

// Stays 0 until an LPT port has been opened and measured; ebbla_set_interval uses it as the lower
// limit for one conversion.
uint32_t conversion_time_us = 0;
int32_t samples_per_second = 0;

// The scaling layer.
std::once_flag loaded;
// channel_selection holds indexes into these records, so they must not be reordered or reloaded
// once a channel has a selection.
es::table scalings;
int16_t channel_code[15] = {};
int channel_selection[15];  // index into the table, -1 none
uint16_t history[15][history_size] = {};
int history_count[15] = {};
int temperature_unit = es::celsius;
int ph_channel = 6;
int16_t ph_temperature = 0;

// The function's own address tells which module it lies in, so scale files are looked for beside
// the driver and not beside the program that loaded it.
std::string own_folder() { return es::module_folder(reinterpret_cast<const void*>(&own_folder)); }

// Threads that arrive during the first load wait for it to end. Should loading throw, call_once
// leaves the flag unset and the next caller tries again.
void ensure_loaded() {
  std::call_once(loaded, [] {
    usb.set_while_waiting(port::adapter::serve_messages);
    scalings = es::load_folder(own_folder());
    std::fill(std::begin(channel_selection), std::end(channel_selection), -1);
  });
}

// Null means that the channel has no scaling: it is out of range, its selection is -1, or the
// index lies beyond the loaded records. Callers must test for it before using the record.
const es::scaling* selected_scaling(int channel) {
  if (channel < 1 || channel > 14) return nullptr;
  const int i = channel_selection[channel];
  return i >= 0 && size_t(i) < scalings.records.size() ? &scalings.records[size_t(i)] : nullptr;
}

// The first record with a sensor's code is its default scaling. A sensor that offers 914 and 915
// therefore starts on 914 until ebbla_set_scaling picks the other. The -1 for no match is what
// selected_scaling reads as no scaling.
int first_record_of(int16_t code) {
  for (size_t i = 0; i < scalings.records.size(); ++i)
    if (scalings.records[i].code == code) return int(i);
  return -1;
}

// ---- conversions ----

// One conversion of a channel (1..14) on the current unit; its raw reading,
// and its counter time where there is one.
uint16_t convert_channel(int channel, uint32_t* time = nullptr) {
  // The channel is not checked here, so callers must pass a valid row. On an LPT port the present
  // output byte goes out with the conversion, which keeps the digital output steady. On the
  // adapter the worker is parked before the single conversion, and the time is 0.
  const channel_def& c = channel_table[channel];
  if (cur.adapter) {
    if (time) *time = 0;
    usb.park();
    return usb.usb_get_single(c.adapter_code);
  }
  lpt.convert(c.pp_code, cur.outputs, 0);
  if (time) *time = lpt.last_time();
  return lpt.last_reading();
}

// An output bit of the adapter, sent with a single conversion while its
// worker is parked.
void adapter_output(int bit, bool on) {
  // Bit 0 is the digital output and bit 1 the LED, so with both on the adapter's output byte is 3.
  usb.park();
  usb.usb_set_output_bit(bit, on);
}

int16_t scale_reading(uint16_t raw, int channel) {
  const es::scaling* s = selected_scaling(channel);
  if (!s) return es::no_value;
  return es::scale_reading(*s, raw, ph_temperature, temperature_unit);
}

// For most channels the code comes straight from the table. Sockets 8 and 9 are identified through
// channels 10 and 11, which read the resistor, and this converts on the current unit, so one must
// be selected. Each call adds one reading to the socket's history; after a sensor is swapped, a
// full history needs three new readings before the median follows.
void detect_sensor(int channel) {
  if (!user_channel(channel)) return;
  int16_t code = channel_table[channel].fixed_code;
  if (channel == 8 || channel == 9) {
    convert_channel(channel + 2);
    const uint16_t r = convert_channel(channel + 2);
    uint16_t* h = history[channel];
    // A full history drops its oldest reading, so the index used for the new one never passes the
    // end of the array.
    if (history_count[channel] == history_size) {
      std::memmove(h, h + 1, (history_size - 1) * sizeof *h);
      --history_count[channel];
    }
    h[history_count[channel]++] = r;
    uint16_t sorted[history_size];
    std::copy(h, h + history_count[channel], sorted);
    std::sort(sorted, sorted + history_count[channel]);
    // With an even count this takes the upper of the two middle readings: four readings give index
    // 2, the third smallest. A single reading is its own median. A median of 0xFFFF leaves the
    // code and the selection as they were.
    const uint16_t m = sorted[history_count[channel] / 2];
    if (m == 0xFFFF) return;
    code = es::identify(m);
  }
  // The selection is touched only when the code changes. Without this test, the detection made
  // before each reading would undo a scaling chosen through ebbla_set_scaling.
  if (code != channel_code[channel]) {
    channel_code[channel] = code;
    channel_selection[channel] = first_record_of(code);
  }
}

void read_ph_temperature() {
  convert_channel(ph_channel);
  const uint16_t r = convert_channel(ph_channel);
  const es::scaling* s = selected_scaling(ph_channel);
  if (!s) return;
  // Always taken in Celsius, whatever unit the caller has chosen for display, so changing that
  // unit does not shift the pH compensation.
  const int16_t t = es::scale_reading(*s, r, ph_temperature, es::celsius);
  // A reading without a value leaves the last temperature in place.
  if (t != es::no_value) ph_temperature = t;
}

bool has_ph_scaling(int channel) {
  const es::scaling* s = selected_scaling(channel);
  return s && s->method == es::method_ph;
}

// ---- units ----

int unit_index(int port) { return port >= 101 ? port - 98 : port - 1; }

bool set_unit(int port) {
  // Deselecting first means that a failed switch leaves no current unit, rather than the previous
  // one. An LPT port must already have the status open; this function does not open it.
  cur.selected = false;
  core.open = false;
  if (lpt.is_adapter(port)) {
    if (!usb.select_usb_unit(port)) return false;
    lpt.note_adapter(port);
    cur.adapter = true;
  } else if (pl::access::is_lpt(port) && lpt.port_status(port) == status_open) {
    if (!lpt.make_current(port)) return false;
    cur.adapter = false;
  } else {
    return false;
  }
  cur.port = port;
  cur.index = unit_index(port);
  cur.outputs = unit_outputs[cur.index];
  lpt.set_conversion(pp::IOCTL_PORT_CONVERT_EBBLA, vxd_convert_offset);
  cur.selected = true;
  core.current = port;
  core.open = true;
  return true;
}

// ---- block collection on an LPT port ----

// Collects n samples of the listed channels into times and values (either
// may be null; values scaled). The collection's length in microseconds,
// or 0 when no block was collected (the collection is bounded: a trigger
// that never comes ends it).
uint32_t collect(uint32_t n, int32_t* times, int16_t* values) {
  const int k = listed_count;
  if (n == 0 || k < 1) return 0;
  // One conversion per round is enough when the only listed channel is also the trigger channel,
  // or when the trigger is off.
  const bool single = k == 1 && (listed[0] == trigger_channel || !trigger_enabled);
  // Stays -1 when the trigger channel is not listed. With several channels, or a single one that
  // is not the trigger, extra then adds a trigger conversion to every round.
  int trigger_slot = -1;
  for (int j = 0; j < k; ++j)
    if (listed[j] == trigger_channel) trigger_slot = j;
  const bool extra = !single && trigger_slot < 0;
  // The product is formed in 64 bits because in 32 bits a huge n could wrap to a small number and
  // pass. With nine channels the largest n accepted is 1,864,135.
  if (uint64_t(n) * uint64_t(k) > max_block_values) return 0;

  port::lpt::options o;
  o.count = n;
  o.channels = k;
  o.trig = {trigger_enabled, auto_trigger, auto_ms, trigger_direction, trigger_threshold, trigger_delay};
  o.arm_after = 2;
  const port::lpt::counts c = port::lpt::plan(n, o.trig);
  o.planned_ticks = uint64_t(ticks_per_sample) * (uint64_t(c.pre) + c.post + 2);
  // The block is gathered in local buffers and copied out only when complete, so a failed
  // collection leaves the caller's arrays untouched.
  std::vector<int32_t> t(n);
  std::vector<uint16_t> raw(size_t(n) * size_t(k));

  pl::raised_priority raised(pl::raised_priority::scope::process);
  port::lpt::collector& collector = core.collector;
  uint32_t time = 0;
  uint16_t second;
  if (single) {
    convert_channel(listed[0]);
    second = convert_channel(listed[0], &time);
  } else {
    convert_channel(trigger_channel);
    second = convert_channel(listed[0], &time);
  }
  // The counter time of the last preparatory conversion is the start from which the end of each
  // sample is counted.
  uint32_t end = time;
  uint32_t sums[max_listed];
  // One sample: its channels converted over and over until the counter
  // reaches the sample's end, each channel's mean.
  auto take = [&](port::lpt::sample& s) {
    // Ends are spaced from the previous end and not from the time actually reached, so one late
    // sample does not push back those after it. With 200 ticks a sample they fall at start + 200,
    // start + 400 and so on.
    end += ticks_per_sample;
    std::fill(sums, sums + k, 0u);
    uint32_t trigger_sum = 0, rounds = 0, last = end;
    uint16_t reading = 0;
    uint32_t first_time = 0;
    // The body runs at least once, so rounds is never 0 in the divisions below. The loop test uses
    // a signed difference to survive a counter wrap: with last at 0xFFFFFFF0 and end at 0x10 it is
    // -32, and the sample goes on. This holds while a sample is shorter than 2^31 ticks.
    do {
      for (int j = 0; j < k; ++j) {
        reading = convert_channel(listed[j], &last);
        sums[j] += reading;
      }
      if (extra) trigger_sum += convert_channel(trigger_channel, &last);
      if (++rounds == 1) first_time = last;
      // A counter that does not move ends the sample.
      if (rounds % 256 == 0 && (last == first_time || collector.overdue())) break;
    } while (int32_t(last - end) < 0);
    // The mean is truncated: readings 1000, 1001, 1002 and 1003 add up to 4006 and give 1001.
    for (int j = 0; j < k; ++j) s.values[j] = uint16_t(sums[j] / rounds);
    s.time = last;
    // A single channel triggers on its latest reading, the other cases on a mean. When neither
    // single nor extra holds, trigger_slot is known to be a valid index.
    s.trigger_value = single ? reading : int32_t(extra ? trigger_sum / rounds : sums[trigger_slot] / rounds);
    return true;
  };
  const port::lpt::result r = collector.run(o, second, take, t.data(), raw.data());
  if (!r.collected || r.samples < n) return 0;
  if (times) std::copy(t.begin(), t.end(), times);
  if (values)
    for (uint32_t i = 0; i < n; ++i)
      for (int j = 0; j < k; ++j) values[size_t(i) * k + j] = scale_reading(raw[size_t(i) * k + j], listed[j]);
  return uint32_t(r.block_us);
}

// Times blocks of 100 samples on channel 1 through collect, which reads the shared settings. The
// channel list is therefore swapped and put back, but the trigger, delay and sample length stay
// reset, so callers must set those after opening an LPT port.
void measure_sample_rate() {
  trigger_enabled = false;
  trigger_delay = 0;
  ticks_per_sample = 59;
  const int saved[max_listed] = {listed[0], listed[1], listed[2], listed[3], listed[4],
                                 listed[5], listed[6], listed[7], listed[8]};
  const int saved_count = listed_count;
  listed[0] = 1;
  listed_count = 1;
  uint32_t shortest = 0;
  for (int i = 0; i < 5; ++i) {
    const uint32_t t = collect(100, nullptr, nullptr);
    // Other work on the machine can only lengthen a block, so the shortest of the five is nearest
    // to the true speed.
    if (i == 0 || t < shortest) shortest = t;
  }
  std::copy(saved, saved + max_listed, listed);
  listed_count = saved_count;
  if (shortest == 0) shortest = 1;  // a counter too coarse to see a block
  // 100 samples times 1,000,000 microseconds gives the constant. A block of 10,300 microseconds
  // yields 9708 samples a second and a conversion time of 103 microseconds.
  samples_per_second = int32_t(100000000u / shortest);
  conversion_time_us = shortest / 100;
}

bool open_unit(int port) {
  ensure_loaded();
  if (lpt.is_adapter(port)) {
    lpt.note_adapter(port);
    if (!usb.open_sync(port, 0)) return false;
  } else if (pl::access::is_lpt(port)) {
    if (!lpt.open(port)) return false;
    // Must come before set_unit, which accepts an LPT port only with this status.
    lpt.set_port_status(port, status_open);
  } else {
    return false;
  }
  set_unit(port);
  if (!cur.selected) return false;
  if (cur.adapter) {
    adapter_output(1, true);
  } else {
    lpt.port_write_byte(lpt.control_address(), led_on);
    measure_sample_rate();
  }
  convert_channel(reference_channel);
  const uint16_t ref = convert_channel(reference_channel);
  // Accepts readings from 2038 to 2056; 2037 and 2057 are refused. The first reference conversion
  // is discarded.
  if (std::abs(int(ref) - 2047) >= 10) {
    if (!cur.adapter) lpt.set_port_status(port, status_not_found);
    cur.selected = false;
    return false;
  }
  // Empties the histories so that readings from an earlier unit do not enter the median. A cleared
  // code also differs from the fixed ones, so those channels go back to their default scaling.
  for (int c = 1; c <= 11; ++c) {
    history_count[c] = 0;
    channel_code[c] = 0;
    detect_sensor(c);
  }
  return true;
}

std::string status_line(int port) {
  char out[64];
  switch (lpt.port_status(port)) {
    case status_not_found: std::snprintf(out, sizeof out, "Ebbla not found on LPT%d", port); return out;
    case status_no_io_base: return "Unknown error";
    case status_open: std::snprintf(out, sizeof out, "Ebbla on LPT%d", port); return out;
    default: return lpt.status_text(port);
  }
}

// Writes up to 31 bytes, 30 characters and the terminator. There is no length argument, so the
// caller's buffer must hold that many.
void copy_text(char* text, const std::string& s) {
  const size_t n = std::min(s.size(), size_t(30));
  std::memcpy(text, s.data(), n);
  text[n] = 0;
}

}  // namespace

// ---- exports ----

EBBLA_EXPORT uint16_t ebbla_get_driver_version() { return driver_version; }

EBBLA_EXPORT int16_t ebbla_open_unit(int16_t port) { return open_unit(port) ? 1 : 0; }

EBBLA_EXPORT int16_t ebbla_close_unit(int16_t port) {
  if (lpt.is_adapter(port)) {
    usb.usb_close_unit(port);
  } else if (pl::access::is_lpt(port) && lpt.port_status(port) == status_open) {
    lpt.close(port);  // also the older family's path: the port is not opened any more
  }
  // Closing some other port leaves the current unit alone. For the current port the driver asks
  // whether it is still open rather than assuming that the close took effect.
  if (cur.selected && cur.port == port) {
    cur.selected = cur.adapter ? usb.select_usb_unit(port) : lpt.port_status(port) == status_open;
    core.open = cur.selected;
  }
  return port;
}

EBBLA_EXPORT int16_t ebbla_set_unit(int16_t port) { return set_unit(port) ? 1 : 0; }

EBBLA_EXPORT int16_t ebbla_get_unit_info(char* text, int16_t length, int16_t line, int16_t port) {
  char version[32], usb_version[40];
  std::snprintf(version, sizeof version, "Ebbla Driver V%d.%d", version_major, version_minor);
  std::snprintf(usb_version, sizeof usb_version, "EBBLA USB Driver V%d.%d", version_major, version_minor);
  return core.info(text, length, line, port, version, usb_version, status_line,
                   [](int p) { return lpt.port_status(p) == status_open; }, uint32_t(samples_per_second));
}

// The remainder by 3 picks the setting and the quotient is returned. For -2 the remainder is -2,
// which becomes 1 and means Fahrenheit, and the result is 0. Fix 1 takes the pH temperature from
// channel 6, 8 or 9 for remainders 0, 1 and 2.
EBBLA_EXPORT int16_t ebbla_apply_fix(int16_t fix, int16_t value) {
  const int m = ((value % 3) + 3) % 3;  // a negative value counts from the top
  if (fix == 0) temperature_unit = m;
  else if (fix == 1) ph_channel = m == 0 ? 6 : m == 1 ? 8 : 9;
  return int16_t(value / 3);
}

EBBLA_EXPORT int16_t ebbla_set_scaling(int16_t channel, int16_t number) {
  ensure_loaded();
  if (channel < 1 || channel > 9) return 0;
  for (size_t i = 0; i < scalings.records.size(); ++i) {
    if (scalings.records[i].number != number) continue;
    // A scaling is accepted only if it belongs to the sensor last detected on the channel; no new
    // detection is made here.
    if (scalings.records[i].code != channel_code[channel]) return 0;
    channel_selection[channel] = int(i);
    return 1;
  }
  return 0;
}

// Each call on an open unit detects again, so repeated calls fill an external socket's history.
// With null numbers the records are only counted; otherwise the array must have room for
// es::max_records entries.
EBBLA_EXPORT int16_t ebbla_get_scalings(int16_t* numbers, int16_t channel) {
  ensure_loaded();
  if (channel < 1 || channel > 9) return 0;
  if (cur.selected) detect_sensor(channel);
  int16_t n = 0;
  for (const auto& s : scalings.records) {
    if (s.code != channel_code[channel] || n >= int16_t(es::max_records)) continue;
    if (numbers) numbers[n] = s.number;
    ++n;
  }
  return n;
}

EBBLA_EXPORT int16_t ebbla_get_channel_text(char* text, int16_t channel, int16_t kind) {
  ensure_loaded();
  if (!text || !user_channel(channel)) return 0;
  const channel_def& c = channel_table[channel];
  if (kind == 0) {
    copy_text(text, c.long_name);
    return 1;
  }
  if (kind == 1) {
    copy_text(text, c.short_name);
    return 1;
  }
  if (cur.selected) detect_sensor(channel);
  // Kinds above 4 report success but leave the text as it was.
  if (kind > 4) return 1;
  const es::scaling* s = selected_scaling(channel);
  if (!s) {
    text[0] = 0;
    return 0;
  }
  // The degree sign and its letter are separate literals because C and F are hexadecimal digits
  // and would otherwise be read as part of the escape.
  if (kind == 2) copy_text(text, s->long_name);
  else if (kind == 3) copy_text(text, s->short_name);
  else if (s->method == es::method_temperature)
    copy_text(text, temperature_unit == es::kelvin ? "K" : temperature_unit == es::fahrenheit ? "\xB0" "F" : "\xB0" "C");
  else copy_text(text, s->units);
  return 1;
}

EBBLA_EXPORT int16_t ebbla_get_channel_info(int16_t* min, int16_t* max, int16_t* places, int16_t* divider,
                                            uint16_t* fast, int16_t channel) {
  ensure_loaded();
  const es::scaling* s = nullptr;
  if (user_channel(channel)) {
    if (cur.selected) detect_sensor(channel);
    s = selected_scaling(channel);
  }
  // These defaults are what a channel without a scaling reports, together with the result 0.
  int16_t lo = 0, hi = 100, p = 0, div = 1;
  uint16_t f = 0;
  if (s) {
    lo = s->min, hi = s->max, p = s->places, f = uint16_t(s->fast);
    if (s->method == es::method_temperature) es::temperature_range(temperature_unit, lo, hi);
    // One decimal place gives a divider of 10, so a value of 250 stands for 25.0. An int16_t holds
    // powers of ten up to 10000, four places.
    for (int i = 0; i < p; ++i) div = int16_t(div * 10);
  }
  if (min) *min = lo;
  if (max) *max = hi;
  if (places) *places = p;
  if (divider) *divider = div;
  if (fast) *fast = f;
  return s ? 1 : 0;
}

EBBLA_EXPORT void ebbla_set_do(int16_t state) {
  if (!cur.selected) return;
  if (cur.adapter) {
    adapter_output(0, state != 0);
    return;
  }
  // The bit is remembered as well as written, since every later LPT conversion sends it again; a
  // write alone would last only until the next one.
  cur.outputs = state ? 1 : 0;
  unit_outputs[cur.index] = cur.outputs;
  lpt.port_write_byte(lpt.lpt_base(), uint8_t(do_base + cur.outputs));
}

EBBLA_EXPORT void ebbla_set_led(int16_t state) {
  if (!cur.selected) return;
  if (cur.adapter) adapter_output(1, state != 0);
  else lpt.port_write_byte(lpt.control_address(), state ? led_on : led_off);
}

EBBLA_EXPORT int16_t ebbla_get_value(int16_t channel) {
  ensure_loaded();
  if (!cur.selected) return 0;
  if (!user_channel(channel)) return es::no_value;
  // The temperature has to be read before the pH is scaled, because scale_reading uses the stored
  // value.
  if (has_ph_scaling(channel)) read_ph_temperature();
  detect_sensor(channel);
  if (!cur.adapter) convert_channel(channel);
  return scale_reading(convert_channel(channel), channel);
}

EBBLA_EXPORT void ebbla_get_value_and_time(int16_t channel, int32_t* time, int16_t* value) {
  ensure_loaded();
  if (!cur.selected || !user_channel(channel)) return;
  read_ph_temperature();
  uint32_t t = 0;
  convert_channel(channel, &t);
  if (time) *time = int32_t(t);
  const uint16_t r = convert_channel(channel);
  // This is the raw count, not a scaled value as in ebbla_get_value. On an adapter the time is 0.
  if (value) *value = int16_t(r);
}

EBBLA_EXPORT int16_t ebbla_labview_single(float* value, int16_t port, int16_t channel) {
  ensure_loaded();
  if (port < 1 || port > 13 || channel < 1 || channel > 9) return 0;
  // An LPT port that is already open is not opened again, which would reset the trigger and
  // measure the speed anew.
  if (!(pl::access::is_lpt(port) && lpt.port_status(port) == status_open) && !open_unit(port)) return 0;
  if (!set_unit(port)) return 0;
  const int16_t v = ebbla_get_value(channel);
  detect_sensor(channel);
  const es::scaling* s = selected_scaling(channel);
  if (!s) return 0;
  float div = 1;
  for (int i = 0; i < s->places; ++i) div *= 10;
  if (value) *value = float(v) / div;
  // The port ends up closed even if the caller had opened it beforehand.
  ebbla_close_unit(port);
  return 1;
}

// The threshold is turned into raw counts here, with the scaling, temperature and unit of this
// moment, so a later change to any of them calls for setting the trigger again. A channel outside
// 1 to 9 keeps the previous trigger channel. On an LPT port the settings are only stored, and
// collect reads them.
EBBLA_EXPORT void ebbla_set_trigger(int16_t enabled, int16_t auto_flag, int16_t auto_time_ms, int16_t channel,
                                    int16_t direction, int16_t threshold, int16_t delay) {
  ensure_loaded();
  trigger_enabled = enabled != 0;
  auto_trigger = auto_flag != 0;
  // The cast keeps long times usable through a signed argument: -1 becomes 65535 ms.
  auto_ms = uint16_t(auto_time_ms);
  if (channel >= 1 && channel <= 9) trigger_channel = channel;
  trigger_direction = direction;
  // pH counts fall as the value rises.
  if (trigger_channel == 5) trigger_direction = direction == 0 ? 1 : 0;
  const es::scaling* s = selected_scaling(trigger_channel);
  trigger_threshold = s ? es::threshold_to_raw(*s, threshold, ph_temperature, temperature_unit) : 2048;
  trigger_delay = delay;
  if (cur.selected && cur.adapter)
    usb.usb_set_trigger(trigger_enabled, auto_trigger, auto_ms, channel_table[trigger_channel].adapter_code,
                        trigger_direction, int16_t(trigger_threshold), trigger_delay);
}

// Returns the block length in microseconds that will really be used, or 0 if refused. The list is
// checked before anything is stored, so a refusal keeps the previous one. Entries past the ninth
// are ignored.
EBBLA_EXPORT uint32_t ebbla_set_interval(uint32_t block_us, uint32_t samples, const int16_t* channels, int16_t count) {
  if (!cur.selected || !channels || count < 1 || samples == 0) return 0;
  const int k = std::min<int>(count, max_listed);
  for (int j = 0; j < k; ++j)
    if (!user_channel(channels[j])) return 0;  // channels outside the table are refused
  listed_count = k;
  bool trigger_listed = false;
  for (int j = 0; j < k; ++j) {
    listed[j] = channels[j];
    if (channels[j] == trigger_channel) trigger_listed = true;
  }
  if (cur.adapter) {
    uint8_t codes[max_listed];
    for (int j = 0; j < k; ++j) codes[j] = channel_table[listed[j]].adapter_code;
    return usb.usb_set_interval(block_us, samples, codes, k);
  }
  // An unlisted trigger channel costs one more conversion per sample. Two channels plus the
  // trigger, at 103 microseconds each over 10 samples, make at least 3090 microseconds.
  const uint64_t conversions = uint64_t(k) + (trigger_enabled && !trigger_listed ? 1 : 0);
  const uint64_t shortest = uint64_t(conversion_time_us) * conversions * samples;
  uint64_t block = std::max<uint64_t>(block_us, shortest);
  if (block > 0xFFFFFFFFull) block = 0xFFFFFFFFull;
  // Multiplying before dividing keeps the precision: 4000 microseconds at 1 MHz over 10 samples
  // gives 400 ticks.
  ticks_per_sample = uint32_t(block * lpt.counter_frequency() / 1000000 / samples);
  return uint32_t(block);
}

EBBLA_EXPORT void ebbla_run(uint32_t values, int16_t method) {
  ensure_loaded();
  if (!cur.selected) return;
  bool ph_done = false;
  // The temperature is read once per block, however many pH channels are listed. Only channels 8
  // and 9 are detected again, as the others have fixed codes.
  for (int j = 0; j < listed_count; ++j) {
    if (!ph_done && has_ph_scaling(listed[j])) {
      read_ph_temperature();
      ph_done = true;
    }
    if (listed[j] == 8 || listed[j] == 9) detect_sensor(listed[j]);
  }
  run_method = method;
  if (cur.adapter) usb.usb_run(values, method);
}

EBBLA_EXPORT int16_t ebbla_ready() {
  if (!cur.selected) return 0;
  // An LPT port is always ready because its block is collected during the get-values call itself.
  return cur.adapter ? (usb.ready() ? 1 : 0) : 1;
}

// On an adapter the worker goes idle; on an LPT port a collection that
// another thread runs ends without a block.
EBBLA_EXPORT void ebbla_stop() { core.stop(); }

EBBLA_EXPORT int16_t ebbla_is_streaming() { return cur.selected && cur.adapter ? 1 : 0; }

namespace {

uint32_t get_values(int32_t* times, int16_t* values, uint32_t n) {
  ensure_loaded();
  if (!cur.selected || n == 0) return 0;
  if (!cur.adapter) return collect(n, times, values);
  const int k = listed_count;
  if (uint64_t(n) * uint64_t(std::max(k, 1)) > max_block_values) return 0;
  // At least one value per sample is reserved, so the buffer is not empty even when no channel has
  // been listed.
  std::vector<uint16_t> raw(size_t(n) * size_t(std::max(k, 1)));
  const int32_t r = usb.usb_get_values(times, raw.data(), n);
  // With method 2 only the samples the adapter reports are scaled, otherwise all n rows. A
  // negative count from the adapter is treated as 0.
  const uint32_t points = run_method == 2 ? uint32_t(std::max(r, 0)) : n;
  if (values)
    for (uint32_t i = 0; i < points && i < n; ++i)
      for (int j = 0; j < k; ++j) values[size_t(i) * k + j] = scale_reading(raw[size_t(i) * k + j], listed[j]);
  return uint32_t(std::max(r, 0));
}

}  // namespace

EBBLA_EXPORT uint32_t ebbla_get_values(int16_t* values, uint32_t n) { return get_values(nullptr, values, n); }

EBBLA_EXPORT uint32_t ebbla_get_times_and_values(int32_t* times, int16_t* values, uint32_t n) {
  return get_values(times, values, n);
}

namespace {
// At unload the LPT ports still open are closed (adapters are left to the
// close export; the adapter path ends their workers as it goes).
__attribute__((destructor)) void ebbla_detach() {
  for (int p = 1; p <= pp::lpt_count; ++p)
    if (lpt.port_status(p) == status_open) lpt.close(p);
}
}  // namespace
