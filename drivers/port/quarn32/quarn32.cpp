// quarn32: the Quarn single-channel converters (8- and 12-bit, unipolar
// and bipolar) on LPT1..LPT3, behind the USB-QL adapter and the USB Quarn
// unit, through the shared parallel-port layer, the thin memory manager
// and the adapter path with the Quarn's command block and streams.
#include <algorithm>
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
#include "platform/trace/trace.h"

// Opens Quarn converters and takes readings from them, singly or in blocks, for callers of a C
// interface. The exports share one driver object, whose current port picks the path: ports 101 to
// 110 hand the work to the adapter layer, steered by quarn_rules, while LPT ports are converted
// value by value in collect. A port has to be opened first, because opening an LPT port also
// measures how fast it converts. set_interval turns that measurement into a counter step or a
// busy-loop factor, and the next LPT block runs on whichever was set last.
TARVEL_VERSION_RECORD(3, 2, 0, 0);

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace pl = port::parallel;
namespace ad = port::adapter;
namespace lpt = port::lpt;
namespace pp = platform::parport;
namespace pk = platform::clock;

constexpr uint16_t driver_version = 0x302;
// These continue the port layer's own statuses, which open_unit copies into the same array when a
// port fails to open. status_found is the one value that marks an LPT port as usable.
enum : int32_t { status_bad_model = 4, status_no_io_base = 5, status_found = 6 };

// zero is the reading that stands for 0 V on a bipolar model; 0 marks a unipolar one, and volts_of
// chooses its formula by that.
struct model_row {
  int code;
  uint16_t full_scale;
  int zero;
  uint32_t request;
  uint16_t vxd_offset;
};
constexpr model_row models[] = {{10, 255, 0, pp::IOCTL_PORT_CONVERT_QUARN_A, 12},
                                {40, 255, 127, pp::IOCTL_PORT_CONVERT_QUARN_A, 12},
                                {12, 4095, 0, pp::IOCTL_PORT_CONVERT_QUARN_B, 20},
                                {42, 4095, 2047, pp::IOCTL_PORT_CONVERT_QUARN_B, 20}};
// Null for a code without a row, which includes 140, the USB unit that quarn_rules::model accepts.
const model_row* row_of(int code) {
  for (const auto& m : models)
    if (m.code == code) return &m;
  return nullptr;
}
// Code 12 at 4095 gives 4095 * 5 / 4095 = 5 V. Code 42 gives 0 V at 2047 and -5 V at 0, but (4095
// - 2047) * 5 / 2047, about 5.002 V, at the top, as there is one more step above zero than below.
double volts_of(const model_row& m, int r) {
  return m.zero ? (r - m.zero) * 5.0 / m.zero : r * 5.0 / m.full_scale;
}

// ---- the adapter path's Quarn rules ----
class quarn_rules : public ad::family_rules {
 public:
  // False means the code is unknown; open_unit relies on that to refuse a code before it touches
  // any port state. command_bytes must match the three bytes that command writes.
  bool model(int code, ad::usb_unit& u) const override {
    u.variant = 1;
    u.command_bytes = 3;
    switch (code) {
      case 10:
      case 40: u.product = 0x0100, u.release = 0x1001, u.kind = ad::stream_kind::quarn8; break;
      case 12:
      case 42: u.product = 0x0100, u.release = 0x1004, u.kind = ad::stream_kind::quarn12; break;
      case 140: u.product = 0x1004, u.release = 0x0001, u.kind = ad::stream_kind::quarn8; break;
      default: return false;
    }
    return true;
  }
  void plan(const ad::usb_unit&, ad::open_plan& p) const override {
    p.version_ok = [](const uint16_t w[3]) { return w[0] != 0 && w[1] > 11; };
    p.image_by_load = true;
    p.renumerate = false;
    // Lowers the number of tries to 10 at most and never raises it.
    p.tries = std::min(p.tries, 10);
  }
  // The divider goes out low byte first: 65036 is 0xFE0C, so out[1] is 0x0C and out[2] is 0xFE.
  void command(const ad::usb_unit& u, uint8_t command, int, const uint8_t*, uint8_t* out) const override {
    out[0] = command == 1 ? 1 : 0;
    out[1] = uint8_t(u.divider & 0xFF);
    out[2] = uint8_t(u.divider >> 8);
  }
  bool finish_open(ad::usb_units& units, ad::usb_unit& u) const override {
    // Cleared before the release check, so nothing from an earlier opening stays behind on units
    // whose block is not read.
    std::memset(u.stored, 0, sizeof u.stored);
    if (u.release != 0x0001) return true;
    // Bytes 11 to 18 of the block must all be 0; a failed read and a nonzero byte there end in the
    // same error.
    if (!ad::read_stored_block(units, u, 3) ||
        std::any_of(u.stored + 11, u.stored + 19, [](uint8_t b) { return b != 0; })) {
      u.error = ad::error_stored_block;
      return false;
    }
    ad::send_alternating(units, u, 4);
    return true;
  }
  void closing(ad::usb_units&, ad::usb_unit&) const override {}
  // The limit follows the firmware release. By point_time_us, before oversampling, a divider at
  // the limit means (65536 - 65336) / 4 = 50 us for 0x1001, 66.5 us for 0x1004 and 25 us for the
  // USB unit.
  uint32_t interval(ad::usb_unit& u, uint32_t block_us, uint32_t points) const override {
    const uint32_t limit = u.release == 0x1001 ? 65336 : u.release == 0x1004 ? 65270 : 65436;
    // The rate in whole conversions a second.
    return ad::search_divider(u, block_us, points, limit, 0, [](uint32_t d) { return double(4000000 / (65536 - d)); });
  }
  // The divider counts up to 65536 at four counts a microsecond, so a larger divider means a
  // shorter point. Divider 65136 with an oversampling of 2 gives 2 * 400 / 4 = 200 us.
  double point_time_us(const ad::usb_unit& u) const override {
    return double(u.oversampling) * (65536.0 - u.divider) / 4.0;
  }
  // No single-conversion command: a single reading is a short collection.
  uint16_t single(ad::usb_units&, ad::usb_unit&, uint8_t) const override { return 0; }
  std::string open_line(const ad::usb_unit& u, int ql) const override {
    char out[128];
    if (u.release == 0x0001) {
      // Ten bytes are copied into eleven zeroed ones, so each text is terminated even when its
      // field is full. finish_open must have filled the block before this.
      char a[11] = {}, b[11] = {};
      std::memcpy(a, u.stored + 19, 10);
      std::memcpy(b, u.stored + 29, 10);
      std::snprintf(out, sizeof out, "USB QUARN%d on QL%d, %s %s", u.model == 140 ? 40 : 42, ql, a, b);
    } else {
      std::snprintf(out, sizeof out, "QUARN%d on USB-QL%d", u.model, ql);
    }
    return out;
  }
  bool untriggered_from_start() const override { return true; }
};

// The base class is constructed before this struct's own members, so the rules whose address it
// receives are a static object and not an ordinary member.
struct driver : pl::driver_core {
  driver()
      : pl::driver_core(port::memmgr::build::thin, status_no_io_base,
                        ad::usb_units::stream_policy{ad::stream_kind::quarn8, 200, ad::stream::over_long::cut},
                        &rules_) {}
  static const quarn_rules rules_;

  // Indexed by the LPT number itself, hence four slots for three ports.
  int32_t status[4] = {};
  int model[4] = {};
  // Indexed by port - 101; open_unit writes the code before opening because set_unit looks it up
  // afterwards.
  int usb_model[10] = {};

  const model_row* row = &models[0];
  lpt::trigger trig;
  // Doubles as the mode switch of collect: 0 paces by the counter with ticks_per_value, any other
  // value paces by a busy loop of that factor.
  uint16_t loop_factor = 1;
  uint64_t ticks_per_value = 0;
  uint32_t min_us = 50;
  // The shortest time in microseconds of a 500-value block at loop factor 1 and at 5000.
  uint32_t calibration[2] = {};
  uint32_t samples_per_second = 0;
  // Counter ticks to leave between conversions; 0 switches the wait off, which calibration needs.
  uint32_t throttle = 0;
};

const quarn_rules driver::rules_;

// The driver's state, destroyed at unload (its units closed, its
// memory freed).
driver& drv() {
  static driver d;
  return d;
}

bool on_adapter(int port) { return port >= 101 && port <= 110; }

// Makes an opened port the current one. The failing paths return before current, open and row are
// assigned, so the previous selection stays in these fields.
bool set_unit(driver& d, int port) {
  if (on_adapter(port)) {
    if (!d.usb.select_usb_unit(port)) return false;
    d.current = port;
    d.open = true;
    const int m = d.usb_model[port - 101];
    // Code 140 borrows the row of code 10, and a code without a row falls back to the first, so
    // row is never null for the users of full_scale.
    d.row = row_of(m == 140 ? 10 : m) ? row_of(m == 140 ? 10 : m) : &models[0];
    return true;
  }
  if (!pl::access::is_lpt(port) || d.status[port] != status_found || !d.port.make_current(port)) return false;
  d.current = port;
  d.open = true;
  // Not null here: status_found is set only after open_unit has matched the code to a row.
  d.row = row_of(d.model[port]);
  // Repeated at each selection, because two ports may hold models with different requests.
  d.port.set_conversion(d.row->request, d.row->vxd_offset);
  return true;
}

// One conversion; on the older family at least the throttle after the last.
void convert(driver& d) {
  if (d.port.port_mode(d.current) == pl::mode_vxd && d.throttle) {
    const uint32_t since = d.port.last_time();
    // The unsigned difference stays right when the counter wraps: from 4294967290 to 10 is 16
    // ticks. The guard ends the wait if the counter stands still.
    for (int guard = 0; guard < 1000000 && d.port.port_read_counter() - since < d.throttle; ++guard) {
    }
  }
  d.port.convert();
}

// A short adapter collection of `count` values (the single readings).
bool adapter_block(driver& d, int count, uint16_t* out) {
  // A disabled trigger lets the collection start without waiting for the input to cross a
  // threshold.
  d.usb.usb_set_trigger(false, true, 1000, 0, 0, 80, -10);
  // One value is spaced at 10000 / 10 = 1000 us, several at 10000 / 100 = 100 us.
  if (!d.usb.usb_set_interval(10000, count == 1 ? 10 : 100, (const uint8_t[]){0}, 1)) return false;
  d.usb.usb_run(uint32_t(count), 0);
  const uint32_t start = pk::tick_count();
  while (!d.usb.ready()) {
    if (pk::elapsed(start, pk::tick_count()) > lpt::collector::margin_ms) {
      // Stopped on the timeout path too, so a collection that never became ready does not go on
      // running.
      d.usb.stop();
      return false;
    }
    pk::sleep_ms(1);
  }
  std::vector<int32_t> t(static_cast<size_t>(count));
  d.usb.usb_get_values(t.data(), out, uint32_t(count));
  d.usb.stop();
  return true;
}

// 0 stands for no open unit and for a failed adapter collection, and is also a valid reading, so
// callers cannot tell them apart by the value.
uint16_t get_value(driver& d) {
  if (!d.open) return 0;
  if (on_adapter(d.current)) {
    uint16_t v = 0;
    return adapter_block(d, 1, &v) ? v : 0;
  }
  // Only the second conversion's reading is returned, so the result does not rest on whatever the
  // first one delivered.
  convert(d);
  convert(d);
  return d.port.last_reading();
}

// Collects a block on the LPT path, blocking until it is full, abandoned or overdue. Both
// calibration and user collections come through here, so they run at the same pace for the same
// loop factor.
lpt::result collect(driver& d, uint32_t count, int32_t* times, uint16_t* values, const lpt::trigger& trig) {
  pl::raised_priority raised(pl::raised_priority::scope::process);
  convert(d);
  convert(d);
  const int32_t first = d.port.last_reading();
  uint32_t next = d.port.last_time();
  lpt::options o;
  o.count = count;
  o.trig = trig;
  o.post_only_when_enabled = true;
  o.auto_needs_pre = true;
  o.abort_every = 100;
  // The expected length in ticks: 500 values at 50 us on a 1 MHz counter are 25000. The first
  // factor is widened to 64 bits so the product does not overflow.
  o.planned_ticks = d.loop_factor ? uint64_t(count) * d.min_us * d.port.counter_frequency() / 1000000
                                  : d.ticks_per_value * count;
  auto take = [&](lpt::sample& s) {
    if (d.loop_factor) {
      lpt::busy_loop(d.loop_factor);
    } else {
      // The target advances by a fixed step, not from the last conversion's time, so one late
      // value does not push back all that follow.
      next += uint32_t(d.ticks_per_value);
      // The signed difference keeps the comparison right across a counter wrap, as long as the gap
      // is below 2^31 ticks. The overdue check ends the wait when the counter never reaches the
      // target.
      while (int32_t(d.port.port_read_counter() - next) < 0)
        if (d.collector.overdue()) return false;
    }
    convert(d);
    s.values[0] = d.port.last_reading();
    s.time = d.port.last_time();
    s.trigger_value = s.values[0];
    return !d.collector.overdue();
  };
  return d.collector.run(o, first, take, times, values);
}

// Keeps the shortest of the tries, since interruptions can only lengthen a block, and returns 0 if
// none was collected. It leaves loop_factor at the tested factor, so the caller has to set it
// again.
uint32_t calibrate(driver& d, uint16_t factor, int tries) {
  d.loop_factor = factor;
  std::vector<int32_t> t(500);
  std::vector<uint16_t> v(500);
  uint32_t shortest = 0;
  for (int k = 0; k < tries; ++k) {
    const lpt::result r = collect(d, 500, t.data(), v.data(), lpt::trigger{});
    if (r.collected && (shortest == 0 || uint32_t(r.block_us) < shortest)) shortest = uint32_t(r.block_us);
  }
  return shortest;
}

bool open_unit(driver& d, int port, int code) {
  if (on_adapter(port)) {
    ad::usb_unit probe;
    if (!driver::rules_.model(code, probe)) return false;
    d.port.note_adapter(port);
    d.usb_model[port - 101] = code;
    if (!d.usb.open_sync(port, code)) return false;
    return set_unit(d, port);
  }
  if (!pl::access::is_lpt(port)) return false;
  if (!d.port.open(port)) {
    // Copied so that line_one can report why the port did not open.
    d.status[port] = d.port.port_status(port);
    return false;
  }
  const model_row* m = row_of(code);
  if (!m) {
    d.status[port] = status_bad_model;
    d.port.set_port_status(port, status_bad_model);
    return false;
  }
  d.model[port] = code;
  d.port.set_conversion(m->request, m->vxd_offset);
  d.port.port_write_byte(d.port.lpt_base(), 254);
  // Status and model must both be in place before set_unit, which refuses a port that is not
  // status_found.
  d.status[port] = status_found;
  d.port.set_port_status(port, status_found);
  set_unit(d, port);
  // A throttle left from an earlier opening would slow the conversions that calibration is about
  // to time.
  d.throttle = 0;
  const lpt::trigger saved = d.trig;
  d.trig = lpt::trigger{};
  d.calibration[0] = calibrate(d, 1, 2);
  d.calibration[1] = calibrate(d, 5000, 1);
  d.trig = saved;
  d.loop_factor = 1;
  // A calibration of 20000 us is 40 us a value: a 12-bit model is lifted to the floor of 50,
  // giving 20000 samples a second, and an 8-bit one gets 57. The floor also keeps the division
  // below from meeting 0 when nothing was measured.
  d.min_us = d.calibration[0] / 500 + (m->full_scale == 255 ? 17 : 0);
  d.min_us = std::max<uint32_t>(d.min_us, 50);
  d.samples_per_second = 1000000 / d.min_us;
  d.throttle = uint32_t(uint64_t(50) * d.port.counter_frequency() / 1000000);
  return true;
}

// Returns the block time that will really be used, or 0 if the request is refused.
int32_t set_interval(driver& d, int32_t time, int values) {
  if (!d.open || values < 1 || time < 0) return 0;
  if (on_adapter(d.current)) {
    const uint8_t code = 0;
    return int32_t(d.usb.usb_set_interval(uint32_t(time), uint32_t(values), &code, 1));
  }
  // From 200 us a value the counter paces the block and the request is granted unchanged: 100000
  // us for 100 values on a 1 MHz counter is 1000 ticks each.
  if (uint32_t(time) / uint32_t(values) >= 200) {
    d.loop_factor = 0;
    d.ticks_per_value = uint64_t(time) * d.port.counter_frequency() / 1000000 / uint64_t(values);
    return time;
  }
  uint64_t t = uint64_t(time);
  // Faster requests are raised to the unit's minimum: 1000 us for 100 values becomes 5000 us at 50
  // us each.
  if (t / uint64_t(values) < d.min_us) t = uint64_t(values) * d.min_us;
  // Scales the 500-value calibrations to this count; adding 250 rounds to the nearest microsecond.
  const uint32_t f = uint32_t((uint64_t(values) * d.calibration[0] + 250) / 500);
  const uint32_t s = uint32_t((uint64_t(values) * d.calibration[1] + 250) / 500);
  const lpt::estimate e = lpt::loop_estimate(uint32_t(std::min<uint64_t>(t, 0xFFFFFFFF)), f, s, 5000);
  d.loop_factor = e.factor;
  return int32_t(std::min<uint32_t>(e.time, 0x7FFFFFFF));
}

// On LPT the whole collection happens inside this call, whereas on the adapter it fetches values
// from the adapter layer.
int32_t times_and_values(driver& d, int32_t* times, int16_t* values, int count) {
  if (!d.open || !values || count < 1) return 0;
  std::vector<int32_t> own;
  // Both paths write times, so a caller without a buffer gets a temporary one that lives until the
  // return.
  if (!times) own.resize(size_t(count)), times = own.data();
  if (on_adapter(d.current)) return d.usb.usb_get_values(times, reinterpret_cast<uint16_t*>(values), uint32_t(count));
  const lpt::result r = collect(d, uint32_t(count), times, reinterpret_cast<uint16_t*>(values), d.trig);
  return r.collected ? r.block_us : 0;
}

std::string line_one(const driver& d, int port) {
  char t[80];
  switch (d.status[port]) {
    case 0:
    case 1: return d.port.status_text(port);
    case 2: return d.port.driver_name() + " not found";
    case status_bad_model: return "Invalid ADC type";
    case status_no_io_base: return "Invalid VIO base address";
    case status_found: std::snprintf(t, sizeof t, "Quarn-%d on LPT%d", d.model[port], port); return t;
  }
  return "Unknown error";
}

struct attach {
  ~attach() {
    driver& d = drv();
    for (int p = 1; p <= 3; ++p)
      if (d.status[p] == status_found) d.port.close(p), d.status[p] = 0;
    for (int p = 101; p <= 110; ++p) d.usb.usb_close_unit(p);
  }
} at_load;

}  // namespace

EXPORT uint16_t quarn_get_driver_version() { return driver_version; }
EXPORT int16_t quarn_open_unit(int16_t port, int16_t model) { return open_unit(drv(), port, model) ? 1 : 0; }
EXPORT int16_t quarn_set_unit(int16_t port) { return set_unit(drv(), port) ? 1 : 0; }

EXPORT void quarn_close_unit(int16_t port) {
  driver& d = drv();
  if (on_adapter(port)) d.usb.usb_close_unit(port);
  else if (pl::access::is_lpt(port) && d.status[port] == status_found) d.port.close(port), d.status[port] = 0;
  else return;
  // Closing another port must leave the current one usable, so its state is looked up again
  // instead of being cleared.
  d.open = on_adapter(d.current) ? d.usb.select_usb_unit(d.current)
                                 : pl::access::is_lpt(d.current) && d.status[d.current] == status_found;
}

EXPORT int16_t quarn_get_unit_info(char* text, int16_t length, int16_t line, int16_t port) {
  driver& d = drv();
  return d.info(text, length, line, port, "Quarn/12/40/42 Driver V3.2", "Quarn/12/40/42 USB Driver V3.2", [&d](int p) { return line_one(d, p); },
                [&d](int p) { return d.status[p] == status_found; }, d.samples_per_second);
}

EXPORT int16_t quarn_is_streaming() { return drv().streaming(); }

EXPORT void quarn_set_trigger(int16_t enabled, int16_t auto_trigger, int16_t auto_ms, int16_t direction,
                              int16_t threshold, int16_t delay) {
  driver& d = drv();
  d.trig = lpt::make_trigger(enabled, auto_trigger, auto_ms, direction, threshold, delay);
  // An adapter unit gets the trigger only here, so it has to be current before this call; LPT
  // collections read d.trig when they start.
  if (d.open && on_adapter(d.current))
    d.usb.usb_set_trigger(d.trig.enabled, d.trig.auto_trigger, d.trig.auto_ms, 0, direction, threshold, delay);
}

EXPORT int32_t quarn_set_interval(int32_t time, int16_t values) { return set_interval(drv(), time, values); }

EXPORT void quarn_run(int16_t values, int16_t method) { drv().run(values, method); }
EXPORT int16_t quarn_ready() { return drv().ready(); }
EXPORT void quarn_stop() { drv().stop(); }

EXPORT int16_t quarn_get_value() { return int16_t(get_value(drv())); }

EXPORT void quarn_get_value_and_time(int32_t* time, int16_t* value) {
  driver& d = drv();
  if (!d.open || on_adapter(d.current)) return;
  convert(d);
  // The time is taken from the first conversion and the reading from the second. Either pointer
  // may be null, and both targets stay untouched without an open LPT unit.
  const uint32_t t = d.port.last_time();
  convert(d);
  if (time) *time = int32_t(t);
  if (value) *value = int16_t(d.port.last_reading());
}

EXPORT int32_t quarn_get_combined_values(int16_t method, int16_t count) {
  driver& d = drv();
  if (!d.open || count < 1) return 0;
  std::vector<uint16_t> v(static_cast<size_t>(count));
  if (on_adapter(d.current)) {
    if (!adapter_block(d, count, v.data())) return 0;
  } else {
    for (auto& x : v) {
      convert(d);
      x = d.port.last_reading();
      const uint32_t since = d.port.port_read_counter();
      // Unlike convert, this waits after each conversion whatever the port mode.
      for (int guard = 0; guard < 1000000 && d.port.port_read_counter() - since < d.throttle; ++guard) {
      }
    }
  }
  // The minimum starts at full scale, so it cannot exceed it even if the readings do. The sum fits
  // an int32: 32767 values of 65535 come to 2147385345.
  uint32_t sum = 0, lo = d.row->full_scale, hi = 0;
  for (uint16_t x : v) sum += x, lo = std::min<uint32_t>(lo, x), hi = std::max<uint32_t>(hi, x);
  switch (method) {
    case 0: return int32_t(sum / uint32_t(count));
    case 1: return int32_t(lo);
    case 2: return int32_t(hi);
    case 3: return int32_t(sum);
  }
  return 0;
}

EXPORT int32_t quarn_get_times_and_values(int32_t* times, int16_t* values, int16_t count) {
  // Refused here because times_and_values takes a null as a request for its own buffer, which
  // quarn_get_values relies on.
  if (!times) return 0;
  return times_and_values(drv(), times, values, count);
}
EXPORT int32_t quarn_get_values(int16_t* values, int16_t count) { return times_and_values(drv(), nullptr, values, count); }

// Opens the port on the first call and reuses it later, so calibration is not repeated. The volts
// are scaled by the model passed in, which therefore has to match the one opened.
EXPORT int16_t quarn_labview_single(float* volts, int16_t port, int16_t model) {
  driver& d = drv();
  const model_row* m = row_of(model);
  if (!volts || !m || (!pl::access::is_lpt(port) && !on_adapter(port))) return 0;
  const bool is_open = on_adapter(port) ? d.usb.unit_of(port).dev.is_open() : d.status[port] == status_found;
  if (!is_open && !open_unit(d, port, model)) return 0;
  if (!set_unit(d, port)) return 0;
  *volts = float(volts_of(*m, get_value(d)));
  return 1;
}
