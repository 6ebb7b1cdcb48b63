// dravo32: the Dravo, a two-channel 12-bit converter with nine ranges a
// channel and an optional accessory, on LPT1..LPT3 and behind the USB-QL
// adapter, through the shared parallel-port layer, the thin memory
// manager and the adapter path with the Dravo's command block and stream.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drivers/port/common/adapter_unit.h"
#include "drivers/port/common/lpt_block.h"
#include "drivers/port/common/memmgr.h"
#include "drivers/port/common/parallel_driver.h"
#include "drivers/port/common/parallel_port.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"
#include "platform/profile/profile.h"
#include "platform/trace/trace.h"

TARVEL_VERSION_RECORD(3, 2, 0, 0);

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace pl = port::parallel;
namespace ad = port::adapter;
namespace lpt = port::lpt;
namespace pp = platform::parport;
namespace pk = platform::clock;

// Version 3.2 as one number, high byte 3 and low byte 2; dravo_get_driver_version returns it as it
// stands.
constexpr uint16_t driver_version = 0x302;
// Values for the status array. set_unit accepts an LPT port whose entry is status_found and
// refuses it otherwise.
enum : int32_t { status_no_io_base = 4, status_found = 5 };

// Index 0 without, 1 with the accessory.
constexpr uint32_t requests[2] = {pp::IOCTL_PORT_CONVERT_DRAVO, pp::IOCTL_PORT_CONVERT_DRAVO_ADAPTER};
constexpr uint16_t vxd_offsets[2] = {22, 24};
// The data byte at rest. use_accessory adds 0x10 and 0x30 to it for the two channels' control
// bytes, giving 0x1F and 0x3F without the accessory, 0x17 and 0x37 with it.
constexpr uint8_t idle_bytes[2] = {0x0F, 0x07};
// Time of one conversion in microseconds, used for the planned length of a fast block and for the
// shortest interval set_interval allows.
constexpr uint32_t conversion_us[2] = {10, 15};

// One range: the full scale in millivolts and the bits that select it. Channel A's bits lie in the
// high four and B's in the low four, so the two can be combined with OR without touching each
// other.
struct range_bits {
  int mv;
  uint8_t a, b;
};
constexpr range_bits ranges[] = {{50, 0x30, 0x09},   {100, 0xB0, 0x0D},  {200, 0xF0, 0x0F},
                                 {500, 0x20, 0x08},  {1000, 0xA0, 0x0C}, {2000, 0xD0, 0x0E},
                                 {5000, 0x00, 0x00}, {10000, 0x80, 0x04}, {20000, 0xC0, 0x06}};
// Builds the range byte for both channels. For 500 and 10000 mV it is 0x20 | 0x04 = 0x24. A value
// not in the table adds no bits, which is the same code as 5000 mV.
uint8_t range_byte(int a, int b) {
  uint8_t v = 0;
  for (const auto& r : ranges) {
    if (r.mv == a) v = uint8_t(v | r.a);
    if (r.mv == b) v = uint8_t(v | r.b);
  }
  return v;
}

// ---- the adapter path's Dravo rules ----
class dravo_rules : public ad::family_rules {
 public:
  bool model(int, ad::usb_unit& u) const override {
    u.product = 0x0100;
    u.release = 0x1006;
    u.variant = 1;
    u.kind = ad::stream_kind::dravo;
    u.command_bytes = 5;
    return true;
  }
  // Lowers the number of tries to at most 10 and never raises it.
  void plan(const ad::usb_unit&, ad::open_plan& p) const override {
    p.check_product = false;
    p.renumerate = false;
    p.tries = std::min(p.tries, 10);
  }
  // The channel part of a block command: 2 when more than one channel is converted, otherwise the
  // code of the single one.
  static uint8_t selector(const ad::usb_unit& u) { return u.converted > 1 ? 2 : u.codes[0]; }
  // Fills the five command bytes. A single reading (command 2) goes out as command 1 with 4 or 12
  // in the third byte; other commands carry the selector there, plus 8 with the accessory, so both
  // channels with it give 10. The divider goes low byte first.
  void command(const ad::usb_unit& u, uint8_t command, int, const uint8_t*, uint8_t* out) const override {
    out[0] = command == 2 ? 1 : command;
    out[1] = u.range;
    out[2] = command == 2 ? uint8_t(u.accessory ? 12 : 4) : uint8_t((u.accessory ? 8 : 0) + selector(u));
    out[3] = uint8_t(u.divider & 0xFF);
    out[4] = uint8_t(u.divider >> 8);
  }
  // Asks the unit whether the accessory is present. A failed or empty reply leaves the flag as it
  // was, and the open still succeeds.
  bool finish_open(ad::usb_units& units, ad::usb_unit& u) const override {
    const uint8_t identify[5] = {1, u.range, 16, 0, 0};
    uint8_t reply[10] = {};
    uint32_t got = 0;
    if (units.exchange(u, identify, 5, reply, sizeof reply, got) && got >= 1) u.accessory = reply[0] != 0;
    return true;
  }
  void closing(ad::usb_units&, ad::usb_unit&) const override {}
  // The rate is 4 MHz divided by 65536 minus the divider. The limit 65496 leaves 40 counts, 10 us
  // a conversion; with two channels 65456 leaves 80 counts, 20 us.
  uint32_t interval(ad::usb_unit& u, uint32_t block_us, uint32_t points) const override {
    return ad::search_divider(u, block_us, points, u.converted > 1 ? 65456 : 65496, 0,
                              [](uint32_t d) { return 4000000.0 / (65536.0 - d); });
  }
  // Four counts are one microsecond, as in interval(). With a divider of 65496 and an oversampling
  // of 5 a point takes 5 x 40 / 4 = 50 us.
  double point_time_us(const ad::usb_unit& u) const override {
    return double(u.oversampling) * (65536.0 - u.divider) / 4.0;
  }
  // Reads both channels in one exchange and picks one: A in reply bytes 0 and 1, B in 2 and 3, low
  // byte first. A failed exchange or fewer than four bytes gives 0.
  uint16_t single(ad::usb_units& units, ad::usb_unit& u, uint8_t code) const override {
    uint8_t cmd[5];
    command(u, 2, 0, nullptr, cmd);
    uint8_t reply[10] = {};
    uint32_t got = 0;
    if (!units.exchange(u, cmd, 5, reply, sizeof reply, got) || got < 4) return 0;
    const int k = code ? 2 : 0;
    int v = (reply[k] | reply[k + 1] << 8) & 0xFFF;
    // Extends the sign of the 12-bit number; the return then turns it round about 2048. A raw
    // 0x810 becomes 2064 - 4096 = -2032 and is returned as 4080.
    if (v & 0x800) v -= 0x1000;
    return uint16_t(2048 - v);
  }
  std::string open_line(const ad::usb_unit&, int ql) const override {
    return "Dravo on USB-QL" + std::to_string(ql);
  }
  std::string closed_line(const ad::usb_unit&, int ql) const override {
    return "USB-QL" + std::to_string(ql) + " not opened";
  }
  std::string other_line(const ad::usb_unit& u, int line) const override {
    if (line == 2) return u.accessory ? "Use adapter" : "No adapter";
    if (line != 3) return "";
    char out[64];
    std::snprintf(out, sizeof out, "VESKPP.SYS V%d.%d", u.versions[0], u.versions[1]);
    return out;
  }
  int32_t countdown_floor() const override { return 10; }
};

// The state of all units. The per-port arrays are indexed by the LPT number 1 to 3, so entry 0 is
// not used; the remaining fields describe the current unit and the settings for its next block.
struct driver : pl::driver_core {
  driver()
      : pl::driver_core(port::memmgr::build::thin, status_no_io_base,
                        ad::usb_units::stream_policy{ad::stream_kind::dravo, 20, ad::stream::over_long::drop_rest},
                        &rules_) {}
  // Static, because the base constructor takes its address before driver's own members are built.
  static const dravo_rules rules_;

  int32_t status[4] = {};
  bool accessory_of[4] = {};

  // 1 means without the accessory, 2 with it, and other values let open_unit detect it.
  int accessory_mode = 0;
  bool pulse_on_open = true, length_trace = true;
  int range_a = 0, range_b = 0;
  // This group depends on the accessory and is changed together by use_accessory, so it must match
  // the current port.
  bool accessory = false;
  uint8_t idle = 0x0F, control_a = 0x1F, control_b = 0x3F;
  uint32_t conv_us = 10;
  lpt::trigger trig;
  int trigger_channel = 0;
  // Set for trigger channel 2: the trigger then watches B.
  bool pulse = false;
  // selection is what the caller wants: 0 for A, 1 for B, 2 for both. collected is the number of
  // channels converted for each value, which is 2 also when the trigger watches the channel that
  // was not selected.
  int selection = 0, collected = 1;
  bool slow = false;
  uint16_t loop_factor = 1;
  // Length of one value in counter ticks; set_interval fills it for timed blocks only.
  uint64_t ticks_per_value = 0;
  uint32_t calibration[2][2] = {};  // [channels - 1][loop factor 1, 1000]
  uint32_t samples_per_second = 0;
  // Counter time of the last dravo_get_prev_value_and_time call on an LPT port, handed out by the
  // next one.
  uint32_t previous_time = 0;
  // The range dravo_labview_single last set, by port and channel, so that an unchanged range is
  // not shifted in again.
  int last_range[4][2] = {};
};

const dravo_rules driver::rules_;

// The driver's state, destroyed at unload (its units closed, its
// memory freed).
driver& drv() {
  static driver d;
  return d;
}

bool on_adapter(int port) { return port >= 101 && port <= 110; }

// Loads everything that depends on the accessory, including the conversion request of the port
// layer.
void use_accessory(driver& d, bool with) {
  const int k = with ? 1 : 0;
  d.accessory = with;
  d.idle = idle_bytes[k];
  d.control_a = uint8_t(d.idle + 0x10);
  d.control_b = uint8_t(d.idle + 0x30);
  d.conv_us = conversion_us[k];
  d.port.set_conversion(requests[k], vxd_offsets[k]);
}

// Makes a port current. A refused port leaves the current one in place. On LPT the accessory
// values are loaded again, because they are kept once and not per port.
bool set_unit(driver& d, int port) {
  if (on_adapter(port)) {
    if (!d.usb.select_usb_unit(port)) return false;
    d.current = port;
    d.open = true;
    return true;
  }
  if (!pl::access::is_lpt(port) || d.status[port] != status_found || !d.port.make_current(port)) return false;
  d.current = port;
  d.open = true;
  use_accessory(d, d.accessory_of[port]);
  return true;
}

void write_data(driver& d, uint8_t v) { d.port.port_write_byte(d.port.lpt_base(), v); }
void write_control(driver& d, uint8_t v) { d.port.port_write_byte(d.port.control_address(), v); }
void wait_ms(uint32_t ms) { pk::sleep_ms(ms); }

// Requests one conversion. The reading that comes back belongs to the request before it, and the
// callers below are built around this delay.
void convert(driver& d, int channel) { d.port.convert(channel ? d.control_b : d.control_a); }

// Converts twice on LPT: the first reply answers an older request, perhaps for the other channel,
// and the second answers the first. The adapter has to be parked before a single reading can be
// taken. A closed unit or a bad channel gives 0.
uint16_t get_value(driver& d, int channel) {
  if (!d.open || channel < 0 || channel > 1) return 0;
  if (on_adapter(d.current)) return d.usb.park() ? d.usb.usb_get_single(uint8_t(channel)) : 0;
  convert(d, channel);
  convert(d, channel);
  return d.port.last_reading();
}

// One LPT block: fast (one conversion a value after the busy loop) or
// timed (the period's conversions averaged). Values of A then B per value.
lpt::result collect(driver& d, uint32_t count, int32_t* times, uint16_t* values, bool both, bool slow,
                    const lpt::trigger& trig, int trigger_channel, int32_t pulse_level = -1) {
  pl::raised_priority raised(pl::raised_priority::scope::process);
  const int first_ch = both ? 0 : d.selection == 1 ? 1 : 0;
  // Where the trigger channel's reading sits in a value; with one channel it is slot 0.
  const int trig_slot = both ? trigger_channel : 0;
  // Two conversions again, so that the reading passed to the collector as the first one really is
  // the trigger channel's.
  convert(d, both ? trigger_channel : first_ch);
  convert(d, both ? trigger_channel : first_ch);
  const int32_t first = d.port.last_reading();
  if (both) convert(d, 0);  // the next reply is A's
  lpt::options o;
  o.count = count;
  o.channels = both ? 2 : 1;
  o.trig = trig;
  o.abort_ends = true;
  // The pulse level applies to timed blocks of both channels, and slot 1 is B.
  if (pulse_level >= 0 && both && slow) o.pulse_slot = 1, o.pulse_level = pulse_level;
  // Expected length in counter ticks. A fast block of 200 values on two channels at 10 us is 4000
  // us, converted with the counter's frequency.
  o.planned_ticks = slow ? d.ticks_per_value * count
                         : uint64_t(count) * d.conv_us * o.channels * d.port.counter_frequency() / 1000000;
  uint32_t period_end = d.port.last_time();
  // Takes one value for the collector; false ends the block because it is overdue.
  auto take = [&](lpt::sample& s) {
    if (!slow) {
      lpt::busy_loop(d.loop_factor);
      if (both) {
        // Requesting B returns A's reading, asked for by the previous step, and requesting A
        // returns B's. Each value thus leaves an A request pending for the next, and swapping the
        // two calls would swap the channels.
        convert(d, 1);
        s.values[0] = d.port.last_reading();
        convert(d, 0);
        s.values[1] = d.port.last_reading();
      } else {
        convert(d, first_ch);
        s.values[0] = d.port.last_reading();
      }
      s.time = d.port.last_time();
      s.trigger_value = s.values[trig_slot];
      return !d.collector.overdue();
    }
    // The end moves on by a fixed step from the previous end, not from the present time, so a late
    // value does not delay those after it. The loop below compares through a signed difference,
    // which stays right when the 32-bit counter wraps.
    period_end += uint32_t(d.ticks_per_value);
    uint32_t sum[2] = {}, n[2] = {};
    uint16_t raw[2] = {};
    // Runs at least once, so a period shorter than a conversion still gives a reading and the
    // average has a divisor.
    do {
      if (both) {
        convert(d, 1);
        raw[0] = d.port.last_reading();
        convert(d, 0);
        raw[1] = d.port.last_reading();
        sum[0] += raw[0], sum[1] += raw[1], ++n[0], ++n[1];
      } else {
        convert(d, first_ch);
        raw[0] = d.port.last_reading();
        sum[0] += raw[0], ++n[0];
      }
      if (d.collector.overdue()) return false;
    } while (int32_t(d.port.last_time() - period_end) < 0);
    for (int c = 0; c < o.channels; ++c) s.values[c] = n[c] ? uint16_t(sum[c] / n[c]) : uint16_t(0xFFFF);
    s.time = d.port.last_time();
    // The trigger sees the last single reading and not the average, which would flatten a short
    // edge.
    s.trigger_value = raw[trig_slot];
    return true;
  };
  return d.collector.run(o, first, take, times, values);
}

// One calibration time: the shortest of three fast blocks of 200 values.
uint32_t calibrate(driver& d, bool both, uint16_t factor) {
  d.loop_factor = factor;
  std::vector<int32_t> t(200);
  std::vector<uint16_t> v(400);
  uint32_t shortest = 0;
  for (int k = 0; k < 3; ++k) {
    const lpt::result r = collect(d, 200, t.data(), v.data(), both, false, lpt::trigger{}, 0);
    if (r.collected && (shortest == 0 || uint32_t(r.block_us) < shortest)) shortest = uint32_t(r.block_us);
  }
  return shortest;
}

// Opens a port and makes it current. On LPT the order matters: power-up, detection of the
// accessory, then calibration, which needs the right control bytes.
bool open_unit(driver& d, int port) {
  d.mm.init();
  const std::string use = platform::profile::read_system_string_limited("DRAVO", "UseAdapter", "", 20);
  // A setting that is present replaces the mode and stays for later opens; an empty one leaves the
  // mode from dravo_apply_fix.
  if (!use.empty()) d.accessory_mode = (use[0] == 'Y' || use[0] == 'y') ? 2 : 1;
  if (on_adapter(port)) {
    d.port.note_adapter(port);
    if (!d.usb.open_sync(port, 100)) return false;
    return set_unit(d, port);
  }
  if (!pl::access::is_lpt(port)) return false;
  if (!d.port.open(port)) {
    // Keeps the port's own reason for the failure, which line_one turns into text.
    d.status[port] = d.port.port_status(port);
    return false;
  }
  // Has to come before set_unit, which refuses a port that is not marked as found.
  d.status[port] = status_found;
  d.port.set_port_status(port, status_found);
  d.accessory_of[port] = false;
  set_unit(d, port);
  const uint8_t idle = idle_bytes[0];
  // Holds data at 0 with control 0x0B for 400 ms before the idle levels are set. dravo_apply_fix
  // can switch this off.
  if (d.pulse_on_open) {
    write_data(d, 0);
    write_control(d, 0x0B);
    wait_ms(400);
  }
  write_data(d, idle);
  write_control(d, 4);
  wait_ms(100);
  bool with = false;
  if (d.accessory_mode == 1 || d.accessory_mode == 2) {
    with = d.accessory_mode == 2;
  } else {
    write_data(d, idle);
    write_control(d, 2);
    wait_ms(50);
    // The accessory has to show both levels: status bit 3 clear with control 2 and set with
    // control 4. A line that stays at one level counts as no accessory.
    if (!(d.port.port_read_byte(d.port.status_address()) & 0x08)) {
      write_control(d, 4);
      wait_ms(50);
      with = (d.port.port_read_byte(d.port.status_address()) & 0x08) != 0;
    }
  }
  d.accessory_of[port] = with;
  // Loads the idle and control bytes again, now for the accessory found or configured; the idle
  // byte may change from 0x0F to 0x07.
  set_unit(d, port);
  write_data(d, d.idle);
  write_control(d, 4);
  wait_ms(100);
  d.calibration[0][0] = calibrate(d, false, 1);
  d.calibration[0][1] = calibrate(d, false, 1000);
  d.calibration[1][0] = calibrate(d, true, 1);
  d.calibration[1][1] = calibrate(d, true, 1000);
  // The last calibration left the factor at 1000.
  d.loop_factor = 1;
  // 200 values x 1000000 us, divided by the block's time: 2000 us gives 100000 a second. The lower
  // bound of 1 avoids a division by zero when the counter did not move.
  d.samples_per_second = 200000000u / std::max<uint32_t>(d.calibration[0][0], 1);
  return true;
}

// Selects both channels' ranges at once, so a caller changing one must pass the other's present
// value too.
void set_range(driver& d, int a, int b) {
  if (!d.open) return;
  const uint8_t bits = range_byte(a, b);
  d.range_a = a;
  d.range_b = b;
  if (on_adapter(d.current)) {
    // Nothing is sent here; the byte goes out with the next command to the adapter.
    d.usb.unit_of(d.current).range = bits;
    return;
  }
  // Shifts the byte out from the highest bit: 0x10 carries the bit, and the second write raises
  // 0x40 with the bit held. With idle 0x0F a 0 is written as 0x0F, 0x4F and a 1 as 0x1F, 0x5F.
  for (int i = 7; i >= 0; --i) {
    const uint8_t v = uint8_t(d.idle + ((bits >> i) & 1 ? 0x10 : 0));
    write_data(d, v);
    write_data(d, uint8_t(v + 0x40));
  }
  write_data(d, d.idle);
  write_data(d, uint8_t(d.idle + 0x10));
}

// Takes the time in microseconds for the whole block and returns the time it will really take, or
// 0 for bad arguments. Call it after the trigger is set, because the trigger decides here whether
// the second channel is converted too.
int32_t set_interval(driver& d, int32_t time, int values, int selection) {
  if (!d.open || values < 1 || time < 0 || selection < 0 || selection > 2) return 0;
  d.selection = selection;
  const int trig_ch = d.pulse ? 1 : d.trigger_channel;
  // The trigger watches a channel that was not selected, so both have to be converted.
  const bool other = d.trig.enabled && selection != 2 && trig_ch != selection;
  if (on_adapter(d.current)) {
    const uint8_t both[2] = {0, 1};
    const uint8_t one = uint8_t(selection);
    d.collected = selection == 2 || other ? 2 : 1;
    return int32_t(d.usb.usb_set_interval(uint32_t(time), uint32_t(values), d.collected == 2 ? both : &one,
                                          d.collected));
  }
  d.collected = selection == 2 || other ? 2 : 1;
  const uint64_t per_value = uint64_t(time) / uint64_t(values);
  // Timed from 50 us for each converted channel. 100000 us for 100 values is 1000 us each and is
  // timed; 50 us for 10 values is 5 us each and is fast.
  d.slow = per_value >= 50u * uint64_t(d.collected);
  if (d.slow) {
    // Dividing by the number of values last keeps the fraction of a microsecond that per_value has
    // lost.
    d.ticks_per_value = uint64_t((long double)time * d.port.counter_frequency() / 1000000 / values);
    return time;
  }
  uint64_t t = uint64_t(time);
  // A block cannot be faster than its conversions: 10 values on one channel at 10 us need 100 us,
  // even if 50 were asked for.
  if (per_value < uint64_t(d.conv_us) * d.collected) t = uint64_t(d.conv_us) * d.collected * uint64_t(values);
  const uint32_t* cal = d.calibration[d.collected - 1];
  // Scales the calibration from 200 values to this block, rounded; the two times belong to loop
  // factors 1 and 1000.
  const uint32_t f = uint32_t((uint64_t(values) * cal[0] + 100) / 200);
  const uint32_t s = uint32_t((uint64_t(values) * cal[1] + 100) / 200);
  const lpt::estimate e = lpt::loop_estimate(uint32_t(std::min<uint64_t>(t, 0xFFFFFFFF)), f, s, 1000);
  d.loop_factor = e.factor;
  return int32_t(std::min<uint32_t>(e.time, 0x7FFFFFFF));
}

// Collects a block and copies the selected channels. Only the arrays for selected channels are
// needed; a missing one gives 0 before anything is converted.
int32_t times_and_values(driver& d, int32_t* times, int16_t* a, int16_t* b, int count) {
  if (!d.open || count < 1) return 0;
  const bool want_a = d.selection != 1, want_b = d.selection != 0;
  if ((want_a && !a) || (want_b && !b)) return 0;
  std::vector<uint16_t> v(size_t(count) * 2);
  std::vector<int32_t> own;
  if (!times) own.resize(size_t(count)), times = own.data();
  int32_t result;
  uint32_t n;
  if (on_adapter(d.current)) {
    result = d.usb.usb_get_values(times, v.data(), uint32_t(count));
    n = uint32_t(count);
  } else {
    // A copy, so that the pulse level below does not replace the caller's threshold.
    lpt::trigger t = d.trig;
    int trig_ch = d.trigger_channel;
    int32_t pulse_level = -1;
    if (d.pulse) {
      // The trigger at about +0.5 V on B; the level given is the pulse's.
      trig_ch = 1;
      pulse_level = d.trig.threshold;
      // 500 mV x 2047 counts is 1023500, so a 1000 mV range gives 1023 + 2048 = 3071. Without a
      // range on B the given threshold stays, which also avoids a division by zero.
      t.threshold = d.range_b > 0 ? 1023500 / d.range_b + 2048 : t.threshold;
    }
    const bool both = d.collected == 2;
    const lpt::result r =
        collect(d, uint32_t(count), times, v.data(), both, d.slow, t, both ? trig_ch : 0, pulse_level);
    if (!r.collected) return 0;
    result = r.block_us;
    // Only the samples really taken are copied; the rest of the caller's arrays stays untouched.
    n = r.samples;
  }
  const int width = d.collected;
  for (uint32_t i = 0; i < n; ++i) {
    // With two channels the readings alternate A, B. With one, the single reading stands for
    // whichever channel was selected.
    const uint16_t va = v[size_t(i) * width], vb = width == 2 ? v[size_t(i) * width + 1] : va;
    if (d.selection == 0) a[i] = int16_t(va);
    else if (d.selection == 1) b[i] = int16_t(width == 2 ? vb : va);
    else a[i] = int16_t(va), b[i] = int16_t(vb);
  }
  return result;
}

std::string line_one(const driver& d, int port) {
  char t[80];
  switch (d.status[port]) {
    case 0:
    case 1:
    case 2: return d.port.status_text(port);
    case status_found:
      std::snprintf(t, sizeof t, "LPT%d, %s", port, d.accessory_of[port] ? "Use adapter" : "No adapter");
      return t;
  }
  return "Unknown error";
}

}  // namespace

EXPORT uint16_t dravo_get_driver_version() { return driver_version; }

// Changes an option and returns 0, also for an unknown number. Fixes 0 and 1 are read by
// open_unit, so they take effect at the next open.
EXPORT int16_t dravo_apply_fix(int16_t fix, int16_t value) {
  driver& d = drv();
  if (fix == 0) d.accessory_mode = value;
  else if (fix == 1) d.pulse_on_open = value != 0;
  else if (fix == 2) d.length_trace = value == 0;
  return 0;
}

EXPORT int16_t dravo_open_unit(int16_t port) { return open_unit(drv(), port) ? 1 : 0; }
EXPORT int16_t dravo_set_unit(int16_t port) { return set_unit(drv(), port) ? 1 : 0; }

EXPORT void dravo_close_unit(int16_t port) {
  driver& d = drv();
  if (on_adapter(port)) d.usb.usb_close_unit(port);
  else if (pl::access::is_lpt(port)) d.port.close(port), d.status[port] = 0;
  else return;
  // Works out whether the current unit is still usable. Closing another port leaves it open;
  // closing the current one clears the flag.
  d.open = on_adapter(d.current) ? d.usb.select_usb_unit(d.current)
                                 : pl::access::is_lpt(d.current) && d.status[d.current] == status_found;
}

EXPORT int16_t dravo_get_unit_info(char* text, int16_t length, int16_t line, int16_t port) {
  driver& d = drv();
  return d.info(text, length, line, port, "Dravo/101 Driver V3.2", "Dravo/101 USB Driver V3.2", [&d](int p) { return line_one(d, p); },
                [&d](int p) { return d.status[p] == status_found; }, d.samples_per_second);
}

EXPORT int16_t dravo_is_streaming() { return drv().streaming(); }
EXPORT void dravo_set_range(int16_t a, int16_t b) { set_range(drv(), a, b); }

// Channel 2 is pulse mode, which triggers on B; a number other than 1 or 2 means A. An open
// adapter unit gets the settings at once, while an LPT port uses them in its next block.
EXPORT void dravo_set_trigger(int16_t enabled, int16_t auto_trigger, int16_t auto_ms, int16_t channel,
                              int16_t direction, int16_t threshold, int16_t delay) {
  driver& d = drv();
  d.trig = lpt::make_trigger(enabled, auto_trigger, auto_ms, direction, threshold, delay);
  d.pulse = channel == 2;
  d.trigger_channel = channel == 1 || channel == 2 ? 1 : 0;
  if (d.open && on_adapter(d.current))
    d.usb.usb_set_trigger(d.trig.enabled, d.trig.auto_trigger, d.trig.auto_ms, uint8_t(d.trigger_channel), direction,
                          threshold, delay);
}

EXPORT int32_t dravo_set_interval(int32_t time, int16_t values, int16_t selection) {
  return set_interval(drv(), time, values, selection);
}

EXPORT void dravo_run(int16_t values, int16_t method) { drv().run(values, method); }
EXPORT int16_t dravo_ready() { return drv().ready(); }
EXPORT void dravo_stop() { drv().stop(); }

EXPORT int16_t dravo_get_value(int16_t channel) { return int16_t(get_value(drv(), channel)); }

// Method 0 is the average, 1 the lowest, 2 the highest and 3 the sum; others return the count.
// With no readings the lowest stays 4095 and the highest 0.
EXPORT int32_t dravo_get_combined_values(int16_t channel, int16_t method, int16_t count) {
  driver& d = drv();
  if (!d.open) return 0;
  uint32_t sum = 0, lo = 4095, hi = 0;
  for (int i = 0; i < count; ++i) {
    const uint16_t v = get_value(d, channel);
    sum += v;
    lo = std::min<uint32_t>(lo, v);
    hi = std::max<uint32_t>(hi, v);
  }
  switch (method) {
    case 0: return count > 0 ? int32_t(sum / uint32_t(count)) : 0;
    case 1: return int32_t(lo);
    case 2: return int32_t(hi);
    case 3: return int32_t(sum);
  }
  return count;
}

EXPORT int32_t dravo_get_times_and_values(int32_t* times, int16_t* a, int16_t* b, int16_t count) {
  if (!times) return 0;
  return times_and_values(drv(), times, a, b, count);
}
EXPORT int32_t dravo_get_values(int16_t* a, int16_t* b, int16_t count) {
  return times_and_values(drv(), nullptr, a, b, count);
}

// On LPT it makes a single conversion, so the value and the time both belong to the call before.
// The adapter has no such delay and gives a fresh reading with the present counter.
EXPORT void dravo_get_prev_value_and_time(int16_t channel, int16_t* value, int32_t* time) {
  driver& d = drv();
  if (!d.open || channel < 0 || channel > 1) return;
  if (on_adapter(d.current)) {
    if (value) *value = int16_t(get_value(d, channel));
    if (time) *time = int32_t(d.port.port_read_counter());
    return;
  }
  convert(d, channel);
  if (value) *value = int16_t(d.port.last_reading());
  if (time) *time = int32_t(d.previous_time);
  d.previous_time = d.port.last_time();
}

// One reading in volts, opening the LPT port if needed. With a range of 1000 mV a reading of 4095
// gives 2047 x 1000 / 2047500 = 0.99976 V.
EXPORT int16_t dravo_labview_single(float* volts, int16_t port, int16_t channel, int16_t range, int16_t model) {
  driver& d = drv();
  if (!volts || !pl::access::is_lpt(port) || channel < 0 || channel > 1 || (model != 100 && model != 101)) return 0;
  if (d.status[port] != status_found && !open_unit(d, port)) return 0;
  if (!set_unit(d, port)) return 0;
  // For model 101 the range is divided by 5 before it is set and used for the volts: 5000 becomes
  // 1000.
  int r = model == 101 ? range / 5 : range;
  if (r != d.last_range[port][channel]) {
    d.last_range[port][channel] = r;
    // The other channel keeps its range, because both go out in the same byte.
    set_range(d, channel == 0 ? r : d.range_a, channel == 1 ? r : d.range_b);
  }
  *volts = float((int(get_value(d, channel)) - 2048) * double(r) / 2047500.0);
  return 1;
}
