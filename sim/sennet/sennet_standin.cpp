// A stand-in for the Sennet loggers' driver (VeskSennet): the maker's
// library is not part of this suite, so this one, built under its file
// name into the program folder, exports the entry points the binding calls
// (drivers/outside/sennet.h) and serves simulated units only.
//
// The units come from a simulation file (TARVEL_SIM). The library is also
// that file's "sennet" family: tarvel_sim_sennet.so is a link to it, so the
// platform's loader and the binding reach one and the same copy.
//
//   sennet NAME [variant=20|24] [serial=TEXT] [level=MV] [step=MV] [din=N] [openfail=CODE]
//   sennet driver version=A.B.C.D
//   at MS NAME detach | at MS NAME attach | at MS NAME silent on|off
//
// A unit's input c (1..16), read single-ended, holds level x c millivolts
// (level defaults to 1); a differential pair (c, c+1) holds the difference
// of the two. Streamed sample k (from 0 at the run's start) adds step x k
// millivolts to every input. A reading beyond the range's full scale
// (2500 / 2^range mV) gives the full-scale count and the over-range flag.
// Counts span -2^23..2^23 on every input. The digital input lines read the
// bits of `din` (default 0b0101). A unit with `openfail` fails its open
// with that code (line 7 of the driver). A detached unit fails every call
// on its handle and reports error code 8 on line 8 until it is opened
// again after its arrival; a silent unit never becomes ready.
//
// Single conversions take 60, 100, 180, 340 or 660 ms for conversion-time
// index 0..4, on the platform's clock; an asynchronous open takes 300 ms
// and reports its progress in percent.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/outside/sennet.h"
#include "platform/clock/clock.h"
#include "platform/simfile/simfile.h"
#include "platform/trace/trace.h"
#include "sim/standin/standin.h"

namespace {

namespace pk = platform::clock;
namespace st = sim::standin;
using st::copy_text;

constexpr int32_t full_count = 1 << 23;
constexpr uint32_t conversion_ms[5] = {60, 100, 180, 340, 660};

struct channel_setup {
  bool enabled = false;
  int16_t range = 0;
  bool single_ended = true;
};

struct sim_unit : st::unit_base {
  // From the simulation file.
  int variant = 24;
  double level_mv = 1.0;
  double step_mv = 0.0;
  uint16_t din = 0x5;
  // What the driver was told.
  int16_t mains = 0;
  int16_t dio_mask = 0, dio_levels = 0, dio_inputs = 0;
  bool pending = false;
  int16_t conv_channel = 0, conv_range = 0, conv_time = 0, conv_single = 1;
  uint32_t conv_start = 0;
  channel_setup channels[16];
  int32_t scan_ms = 0;
  bool running = false;
  uint32_t run_start = 0;
  uint64_t taken = 0;
  uint32_t acknowledged = 0;

  int inputs() const { return variant == 20 ? 8 : 16; }
  // A fresh open forgets what the last one told the unit.
  sim_unit reopened() const {
    sim_unit fresh;
    static_cast<st::unit_base&>(fresh) = *this;
    fresh.gone = false;
    fresh.variant = variant;
    fresh.level_mv = level_mv;
    fresh.step_mv = step_mv;
    fresh.din = din;
    return fresh;
  }
  void on_detach() { running = pending = false; }
};

using driver_state = st::unit_table<sim_unit>;

driver_state& state() {
  static driver_state s("1, 0, 0, 2");
  return s;
}

// The units of the run's simulation file arrive through the platform's
// loader, which hands the file to this library's tarvel_sim_load.
void start_simulation() { platform::simfile::start(); }

double full_scale_mv(int range) { return 2500.0 / double(1 << std::clamp(range, 0, 6)); }

double input_mv(const sim_unit& u, int channel, bool single_ended, uint64_t sample) {
  auto at = [&](int c) { return u.level_mv * c + u.step_mv * double(sample); };
  if (single_ended || channel >= u.inputs()) return at(channel);
  return at(channel) - at(channel + 1);
}

int32_t to_count(double mv, int range, bool& over) {
  const double fs = full_scale_mv(range);
  over = mv > fs || mv < -fs;
  if (mv >= fs) return full_count;
  if (mv <= -fs) return -full_count;
  return int32_t(std::lround(mv / fs * full_count));
}

uint64_t due_samples(const sim_unit& u) {
  if (!u.running || u.scan_ms <= 0 || u.silent) return 0;
  return pk::elapsed(u.run_start, pk::tick_count()) / uint32_t(u.scan_ms);
}

bool streams_digital(const sim_unit& u) { return u.dio_inputs != 0 && u.variant == 24; }

// The units of the file's sennet lines; false with the reason in `error`.
bool read_units(const st::family_lines& f, std::vector<sim_unit>& units, std::string& error) {
  return driver_state::read_lines(f, units, error, "SN", 10000, 80, [](sim_unit& u, const std::string& key,
                                                                      const std::string& value) {
    long x = 0;
    if (key == "variant") {
      if (!st::integer(value, 0, 1000, x)) return false;
      u.variant = int(x);
      return true;
    }
    if (key == "level") return st::real(value, u.level_mv);
    if (key == "step") return st::real(value, u.step_mv);
    if (key == "din") {
      if (!st::integer(value, 0, 15, x)) return false;
      u.din = uint16_t(x);
      return true;
    }
    return false;
  });
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

// ---- the simulation file's family entry ----

// 0 when the file was read and its units attached; 1 when it cannot be
// read, 2 when a line is not understood (the trace says which).
EXPORT int tarvel_sim_load(const char* path) {
  return state().load(path, "sennet", {"variant", "serial", "level", "step", "din", "openfail"},
                      sennet_driver::product_id, read_units);
}

// Takes every unit away and ends the events (tests).
EXPORT void tarvel_sim_stop() { state().stop(); }

// ---- the driver's entry points ----

EXPORT int16_t SennetGetUnitInfo(int16_t handle, char* text, int16_t size, int16_t line) {
  start_simulation();
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (text && size > 0) text[0] = 0;
  if (handle == 0) {
    if (line == sennet_driver::line_driver_version) return copy_text(s.version, text, size);
    if (line == sennet_driver::line_last_open_error) return copy_text(std::to_string(s.last_open_error), text, size);
    return 0;
  }
  sim_unit* u = s.by_handle(handle);
  if (!u) return 0;
  char buf[64];
  switch (line) {
    case 1:
      return copy_text(u->variant == 20 ? "Sennet logger, 8 inputs" : "Sennet logger, 16 inputs, 4 digital lines",
                       text, size);
    case 2:
      return copy_text("Firmware 2.1", text, size);
    case 3:
      return copy_text(std::to_string(u->variant), text, size);
    case 4:
      return copy_text(u->serial, text, size);
    case 5:
      std::snprintf(buf, sizeof buf, "Outputs 0x%X", unsigned(u->dio_levels & u->dio_mask & 0xF));
      return copy_text(buf, text, size);
    case 8:
      return copy_text(u->gone ? "8" : "0", text, size);
    default:
      return 0;
  }
}

EXPORT int16_t SennetOpenUnit() {
  start_simulation();
  return state().open_next();
}

EXPORT int16_t SennetOpenUnitAsync() {
  start_simulation();
  return state().open_async();
}

EXPORT int16_t SennetOpenUnitProgress(int16_t* handle, int16_t* percent) { return state().open_progress(handle, percent); }

EXPORT int16_t SennetCloseUnit(int16_t handle) { return state().close(handle) ? 1 : 0; }

EXPORT int16_t SennetSetMains(int16_t handle, int16_t sixty_hz) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u) return 0;
  u->mains = sixty_hz ? 1 : 0;
  return 1;
}

EXPORT int16_t SennetSetDigitalIOChannel(int16_t handle, int16_t mask, int16_t levels, int16_t inputs_present) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || u->variant != 24) return 0;
  u->dio_mask = int16_t(mask & 0xF);
  u->dio_levels = int16_t(levels & 0xF);
  u->dio_inputs = inputs_present ? 1 : 0;
  return 1;
}

EXPORT int16_t SennetGetSingleValue(int16_t handle, int16_t channel, int16_t, int16_t, int16_t, int16_t* overflow,
                                    int32_t* value) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || channel != 0 || !value || u->variant != 24) return 0;
  // Lines used as outputs read back their own level.
  *value = int32_t((u->din & ~u->dio_mask) | (u->dio_levels & u->dio_mask)) & 0xF;
  if (overflow) *overflow = 0;
  return 1;
}

EXPORT int16_t SennetCollectSingleValueAsync(int16_t handle, int16_t channel, int16_t range, int16_t conversion_time,
                                             int16_t single_ended) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || u->running || channel < 1 || channel > u->inputs() || range < 0 || range > 6 || conversion_time < 0 ||
      conversion_time > 4)
    return 0;
  u->pending = true;
  u->conv_channel = channel;
  u->conv_range = range;
  u->conv_time = conversion_time;
  u->conv_single = single_ended ? 1 : 0;
  u->conv_start = pk::tick_count();
  return 1;
}

EXPORT int16_t SennetReady(int16_t handle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || u->silent) return 0;
  if (u->running) return due_samples(*u) > u->taken ? 1 : 0;
  return u->pending && pk::elapsed(u->conv_start, pk::tick_count()) >= conversion_ms[u->conv_time] ? 1 : 0;
}

EXPORT int16_t SennetGetSingleValueAsync(int16_t handle, int32_t* count, int16_t* overflow) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || !u->pending || u->silent || !count ||
      pk::elapsed(u->conv_start, pk::tick_count()) < conversion_ms[u->conv_time])
    return 0;
  u->pending = false;
  bool over = false;
  *count = to_count(input_mv(*u, u->conv_channel, u->conv_single != 0, 0), u->conv_range, over);
  if (overflow) *overflow = over ? 1 : 0;
  return 1;
}

#ifndef TARVEL_SENNET_LEAVE_OUT_ACKNOWLEDGE
EXPORT int16_t SennetAcknowledge(int16_t handle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u) return 0;
  ++u->acknowledged;
  return 1;
}

#endif

EXPORT int16_t SennetGetMinMaxAdcCounts(int16_t handle, int32_t* minimum, int32_t* maximum, int16_t channel) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || channel < 1 || channel > u->inputs()) return 0;
  if (minimum) *minimum = -full_count;
  if (maximum) *maximum = full_count;
  return 1;
}

EXPORT int16_t SennetSetAnalogInChannel(int16_t handle, int16_t channel, int16_t enabled, int16_t range,
                                        int16_t single_ended) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || u->running || channel < 1 || channel > u->inputs() || range < 0 || range > 6) return 0;
  u->channels[channel - 1] = {enabled != 0, range, single_ended != 0};
  return 1;
}

EXPORT int16_t SennetSetInterval(int16_t handle, int32_t scan_ms, int16_t conversion_time) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || u->running || scan_ms < 1 || conversion_time < 0 || conversion_time > 4) return 0;
  u->scan_ms = scan_ms;
  return 1;
}

EXPORT int16_t SennetRun(int16_t handle, int32_t, int16_t) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || u->scan_ms <= 0) return 0;
  const bool any = std::any_of(std::begin(u->channels), std::end(u->channels),
                               [](const channel_setup& c) { return c.enabled; });
  if (!any && !streams_digital(*u)) return 0;
  u->pending = false;
  u->running = true;
  u->run_start = pk::tick_count();
  u->taken = 0;
  return 1;
}

EXPORT int16_t SennetStop(int16_t handle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u) return 0;
  u->running = false;
  return 1;
}

EXPORT int16_t SennetGetNumberOfEnabledChannels(int16_t handle, int16_t* count) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || !count) return 0;
  *count = int16_t(std::count_if(u->channels, u->channels + u->inputs(),
                                 [](const channel_setup& c) { return c.enabled; }));
  return 1;
}

EXPORT int32_t SennetGetValues(int16_t handle, int32_t* values, int16_t* overflow, int32_t max_samples) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || !u->running || !values || max_samples <= 0) return 0;
  const uint64_t due = due_samples(*u);
  const uint64_t n = std::min<uint64_t>(due - std::min(due, u->taken), uint64_t(max_samples));
  uint16_t over_bits = 0;
  int32_t* out = values;
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t sample = u->taken + k;
    if (streams_digital(*u)) *out++ = int32_t(u->din & ~u->dio_mask & 0xF);
    for (int c = 0; c < u->inputs(); ++c) {
      const channel_setup& ch = u->channels[c];
      if (!ch.enabled) continue;
      bool over = false;
      *out++ = to_count(input_mv(*u, c + 1, ch.single_ended, sample), ch.range, over);
      if (over) over_bits = uint16_t(over_bits | (1u << c));
    }
  }
  u->taken += n;
  if (overflow) *overflow = int16_t(over_bits);
  return int32_t(n);
}

EXPORT int32_t SennetGetTimesAndValues(int16_t, int32_t*, int32_t*, int16_t*, int32_t) { return 0; }
