// A stand-in for the USB Frell loggers' driver (usbfrell): the maker's
// library is not part of this suite, so this one, built under its file
// name into the program folder, exports the entry points the binding binds
// (drivers/outside/usbfrell.h) and serves simulated units only. It is also
// the simulation file's "usbfrell" family:
//
//   usbfrell NAME [variant=N] [serial=TEXT] [temp=DEGC] [cj=DEGC] [step=DEGC] [cycle=MS] [openfail=CODE]
//   usbfrell driver version=A.B.C.D
//   at MS NAME detach | at MS NAME attach | at MS NAME silent on|off
//
// Once its conversions run, a unit completes one cycle over its nine
// channels every `cycle` ms (900 by default). In cycle n (from 0) the cold
// junction (channel 0) reads cj (22.5 by default) and thermocouple channel
// c (1..8) reads temp + c + n x step degrees Celsius (temp 20 by default);
// a channel of type X reads c + n x step / 10 millivolts. A filtered read
// gives y(n) = y(n-1) + (x(n) - y(n-1)) / factor over the cycles since the
// start, y(0) = x(0). A detached unit fails its calls with last error 15;
// a silent one completes no cycle.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/outside/usbfrell.h"
#include "platform/clock/clock.h"
#include "platform/simfile/simfile.h"
#include "platform/trace/trace.h"
#include "sim/standin/standin.h"

namespace {

namespace pk = platform::clock;
namespace st = sim::standin;
namespace uf = usbfrell_driver;

constexpr const char* default_version = "1, 3, 2, 7";

struct channel_setup {
  char type = ' ';
  int16_t factor = 1;
};

int32_t cycles_of(bool running, uint32_t run_start, uint32_t cycle_ms) {
  if (!running || cycle_ms == 0) return 0;
  return int32_t(pk::elapsed(run_start, pk::tick_count()) / cycle_ms);
}

struct sim_unit : st::unit_base {
  int variant = uf::variant_known;
  double temp = 20, cj = 22.5, step = 0;
  uint32_t cycle_ms = 900;
  int16_t mains = 0;
  channel_setup channels[9];
  bool running = false;
  uint32_t run_start = 0;
  int32_t frozen = 0;  // the cycle count a silent unit stands at
  int last_error = 0;

  sim_unit reopened() const {
    sim_unit fresh;
    static_cast<st::unit_base&>(fresh) = *this;
    fresh.gone = false;
    fresh.variant = variant;
    fresh.temp = temp;
    fresh.cj = cj;
    fresh.step = step;
    fresh.cycle_ms = cycle_ms;
    return fresh;
  }
  void on_detach() { running = false; }
  // A silent unit finishes no cycle; it goes on from where it stood.
  void set_silent(bool on) {
    if (on)
      frozen = cycles_of(running, run_start, cycle_ms);
    else if (running)
      run_start = pk::tick_count() - uint32_t(frozen) * cycle_ms;
    silent = on;
  }
};

using driver_state = st::unit_table<sim_unit>;

driver_state& state() {
  static driver_state s(default_version);
  return s;
}

// The unit of a call that must reach it; a gone unit notes error 15.
sim_unit* live(driver_state& s, int16_t handle) {
  sim_unit* u = s.by_handle(handle);
  if (u && u->gone) {
    u->last_error = uf::error_not_answering;
    return nullptr;
  }
  return u;
}

int32_t cycles(const sim_unit& u) { return cycles_of(u.running, u.run_start, u.cycle_ms); }

double raw(const sim_unit& u, int channel, int32_t n) {
  if (channel == 0) return u.cj;
  if (u.channels[channel].type == 'X') return channel + n * u.step / 10.0;
  return u.temp + channel + n * u.step;
}

bool read_units(const st::family_lines& f, std::vector<sim_unit>& units, std::string& error) {
  return driver_state::read_lines(f, units, error, "UF", 30000, 20, [](sim_unit& u, const std::string& key,
                                                                      const std::string& value) {
    long x = 0;
    if (key == "variant") {
      if (!st::integer(value, 0, 32767, x)) return false;
      u.variant = int(x);
      return true;
    }
    if (key == "temp") return st::real(value, u.temp);
    if (key == "cj") return st::real(value, u.cj);
    if (key == "step") return st::real(value, u.step);
    if (key == "cycle") {
      if (!st::integer(value, 1, 600000, x)) return false;
      u.cycle_ms = uint32_t(x);
      return true;
    }
    return false;
  });
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int tarvel_sim_load(const char* path) {
  return state().load(path, "usbfrell", {"variant", "serial", "temp", "cj", "step", "cycle", "openfail"},
                      uf::product_id, read_units);
}

EXPORT void tarvel_sim_stop() { state().stop(); }

EXPORT int16_t usb_frell_get_unit_info(int16_t handle, uint8_t* record) {
  platform::simfile::start();
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (!record || (record[0] | record[1] << 8) < uf::record_size) return 0;
  sim_unit* u = handle ? s.by_handle(handle) : nullptr;
  if (handle && !u) return 0;
  std::memset(record + 2, 0, uf::record_size - 2);
  std::memcpy(record + uf::record_version, s.version.data(), std::min<size_t>(s.version.size(), 15));
  if (u) {
    record[uf::record_variant] = uint8_t(u->variant & 0xFF);
    record[uf::record_variant + 1] = uint8_t((u->variant >> 8) & 0xFF);
    std::memcpy(record + uf::record_serial, u->serial.data(), std::min<size_t>(u->serial.size(), 19));
  }
  return 1;
}

EXPORT int16_t usb_frell_get_unit_info2(int16_t handle, char* text, int16_t length, int16_t line) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (text && length > 0) text[0] = 0;
  sim_unit* u = s.by_handle(handle);
  if (!u) return 0;
  switch (line) {
    case 0:
      return st::copy_text(s.version, text, length);
    case 1:
      return st::copy_text("USB Frell thermocouple logger", text, length);
    case 3:
      return st::copy_text(std::to_string(u->variant), text, length);
    case 4:
      return st::copy_text(u->serial, text, length);
    default:
      return 0;
  }
}

EXPORT int16_t usb_frell_open_unit() {
  platform::simfile::start();
  return state().open_next();
}

EXPORT int16_t usb_frell_open_unit_async() {
  platform::simfile::start();
  return state().open_async();
}

EXPORT int16_t usb_frell_open_unit_progress(int16_t* handle, int16_t* percent) {
  return state().open_progress(handle, percent);
}

EXPORT int16_t usb_frell_close_unit(int16_t handle) { return state().close(handle) ? 1 : 0; }

EXPORT int16_t usb_frell_get_formatted_info(int16_t handle, char* text, int16_t length) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (text && length > 0) text[0] = 0;
  sim_unit* u = s.by_handle(handle);
  if (!u) return 0;
  char buf[300];
  std::snprintf(buf, sizeof buf,
                "Driver version: %s\r\nUnit: USB Frell thermocouple logger\r\nVariant: %d\r\nSerial: %s\r\n"
                "Mains: %s",
                s.version.c_str(), u->variant, u->serial.c_str(), u->mains ? "60 Hz" : "50 Hz");
  return st::copy_text(buf, text, length);
}

EXPORT int16_t usb_frell_get_last_error(int16_t handle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (handle == 0) return int16_t(s.last_open_error);
  sim_unit* u = s.by_handle(handle);
  if (!u) return 0;
  return int16_t(u->gone ? uf::error_not_answering : u->last_error);
}

EXPORT int16_t usb_frell_set_mains(int16_t handle, int16_t sixty_hz) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = live(s, handle);
  if (!u) return 0;
  u->mains = sixty_hz ? 1 : 0;
  return 1;
}

EXPORT int16_t usb_frell_stop(int16_t handle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = live(s, handle);
  if (!u) return 0;
  u->running = false;
  return 1;
}

EXPORT int16_t usb_frell_legacy_set_channel(int16_t handle, int16_t channel, char type, int16_t factor, int16_t,
                                            int16_t) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = live(s, handle);
  static constexpr const char* types = " BEJKNRSTX";
  if (!u || u->running || channel < 0 || channel > 8 || !type || !std::strchr(types, type) || factor < 1 ||
      factor > 255)
    return 0;
  u->channels[channel] = {type, factor};
  return 1;
}

EXPORT int16_t usb_frell_legacy_run(int16_t handle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = live(s, handle);
  if (!u) return 0;
  u->running = true;
  u->run_start = pk::tick_count();
  return 1;
}

EXPORT int16_t usb_frell_legacy_get_cycle(int16_t handle, int32_t* cycle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = live(s, handle);
  if (!u || !cycle) return 0;
  *cycle = u->silent ? u->frozen : cycles(*u);  // a silent unit finishes no cycle
  return 1;
}

EXPORT int16_t usb_frell_legacy_get_float(int16_t handle, float* value, int16_t channel, int16_t filtered) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = live(s, handle);
  if (!u || !value || channel < 0 || channel > 8 || u->channels[channel].type == ' ') return 0;
  const int32_t done = u->silent ? u->frozen : cycles(*u);
  const int32_t n = std::max(0, done - 1);  // the last completed cycle
  double y = raw(*u, channel, 0);
  if (filtered && u->channels[channel].factor > 1)
    for (int32_t k = 1; k <= n; ++k) y += (raw(*u, channel, k) - y) / u->channels[channel].factor;
  else
    y = raw(*u, channel, n);
  *value = float(y);
  return 1;
}

// Bound by the binding, never called.
EXPORT int16_t usb_frell_get_minimum_interval_ms(int16_t) { return 0; }
EXPORT int16_t usb_frell_set_channel(int16_t, int16_t, int16_t, int16_t) { return 0; }
EXPORT int16_t usb_frell_run(int16_t) { return 0; }
EXPORT int16_t usb_frell_get_temp(int16_t, float*, int16_t) { return 0; }
EXPORT int16_t usb_frell_legacy_get_temp(int16_t, float*, int16_t) { return 0; }
EXPORT int16_t usb_frell_legacy_get_cold_junction(int16_t, float*) { return 0; }
EXPORT int16_t usb_frell_legacy_get_driver_version(char*, int16_t) { return 0; }
EXPORT int16_t usb_frell_legacy_get_version(int16_t, char*, int16_t) { return 0; }
