// A stand-in for the oscilloscope drivers nardob and nardoa: the makers'
// libraries are not part of this suite, so this source, built twice under
// their file names into the program folder, exports the entry points the
// bindings call (drivers/outside/nardo.h) and serves simulated units only.
// Each build is also its simulation-file family ("nardob" or "nardoa"):
//
//   nardob NAME [variant=CODE] [serial=TEXT] [amp=MV] [freq=HZ] [dc=MV] [openfail=CODE]
//   nardob driver version=A.B.C.D
//   at MS NAME detach | at MS NAME attach | at MS NAME silent on|off
//
// Channel n (0 = A) of a unit carries a sine of amplitude amp x (n + 1)
// millivolts (default 500) and frequency freq x (n + 1) hertz (default
// 1000) on a level of dc millivolts (default 0), which AC coupling takes
// away: v(t) = dc + amp (n+1) sin(2 pi freq (n+1) t). A count is v over the
// range's full scale times 32767, held at +-32767 with the channel's
// over-range bit beyond it.
//
// Timebase t samples every 10 x 2^t ns and takes up to the variant's
// maximum samples divided by the oversample. A block triggered on a
// channel starts its time at the first crossing of the threshold in the
// asked direction after the block is started (a threshold the sine never
// reaches: after the auto-trigger time, or never); an external trigger, or
// none, fires at once. Sample k of a block lies at the trigger time plus
// (k + samples x delay / 100) intervals. A block is ready once its values
// would have been taken: at least its duration after its start, and after
// the samples that follow the trigger. Streaming gives one value per
// interval from its start, oldest first. A detached unit fails every call
// and reports error 5 on line 6; a silent one is never ready.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "drivers/outside/nardo.h"
#include "platform/clock/clock.h"
#include "platform/simfile/simfile.h"
#include "platform/trace/trace.h"
#include "sim/standin/standin.h"

#if defined(TARVEL_NARDO_A)
#define NARDO_ENTRY(name) nardoa_##name
constexpr const char* family = "nardoa";
constexpr auto& variants = nardo_driver::nardoa_variants;
constexpr int product_id = nardo_driver::nardoa_product_id;
constexpr const char* default_version = "1, 6, 0, 3";
constexpr const char* model_text = "Nardo A oscilloscope";
#else
#define NARDO_ENTRY(name) nardob_##name
constexpr const char* family = "nardob";
constexpr auto& variants = nardo_driver::nardob_variants;
constexpr int product_id = nardo_driver::nardob_product_id;
constexpr const char* default_version = "3, 2, 0, 4";
constexpr const char* model_text = "Nardo B oscilloscope";
#endif

namespace {

namespace pk = platform::clock;
namespace st = sim::standin;
namespace nd = nardo_driver;


struct channel_setup {
  bool enabled = false;
  bool dc = true;
  int range = 0;
};

struct sim_unit : st::unit_base {
  const nd::variant_caps* caps = &variants[0];
  double amp_mv = 500, freq_hz = 1000, dc_mv = 0;
  int16_t led = 0;
  channel_setup channels[4];
  // Trigger.
  int16_t trigger_source = nd::trigger_none, threshold = 0, falling = 0, delay = 0, auto_ms = 0;
  // Block.
  bool block = false;
  int32_t samples = 0;
  double interval_s = 0;
  double trigger_s = -1;  // sample time of the trigger; < 0 never
  uint32_t started = 0, ready_ms = 0;
  // Streaming (plain and buffered).
  bool streaming = false, buffered = false;
  double stream_interval_s = 0;
  uint64_t stream_taken = 0, stream_max = 0, stream_capacity = 0;
  uint32_t stream_start = 0;
  int last_error = 0;

  // A fresh open: the unit's settings kept, its channels at their lowest range.
  sim_unit reopened() const {
    sim_unit fresh;
    static_cast<st::unit_base&>(fresh) = *this;
    fresh.gone = false;
    fresh.caps = caps;
    fresh.amp_mv = amp_mv;
    fresh.freq_hz = freq_hz;
    fresh.dc_mv = dc_mv;
    for (channel_setup& c : fresh.channels) c.range = caps->lowest_range;
    return fresh;
  }
  void on_detach() { block = streaming = false; }
};

using driver_state = st::unit_table<sim_unit>;

driver_state& state() {
  static driver_state s(default_version);
  return s;
}

const nd::variant_caps* caps_of(long code) {
  for (const auto& v : variants)
    if (v.code == code) return &v;
  return nullptr;
}

double interval_of(int timebase) { return 10e-9 * double(1u << std::clamp(timebase, 0, 30)); }

double volts_mv(const sim_unit& u, int n, double t) {
  const double a = u.amp_mv * (n + 1), f = u.freq_hz * (n + 1);
  return (u.channels[n].dc ? u.dc_mv : 0.0) + a * std::sin(2 * std::numbers::pi * f * t);
}

int16_t count_of(const sim_unit& u, int n, double t, int16_t& overflow) {
  const double fs = nd::range_full_scale_mv[std::clamp(u.channels[n].range, 0, 14)];
  const double v = volts_mv(u, n, t);
  if (v > fs || v < -fs) {
    overflow = int16_t(overflow | (1 << n) | (u.caps->second_overflow_bits ? 1 << (n + 4) : 0));
    return v > 0 ? nd::full_count : int16_t(-nd::full_count);
  }
  return int16_t(std::lround(v / fs * nd::full_count));
}

// The first time from 0 on at which channel n's signal crosses `mv` in
// the asked direction; -1 when it never does.
double crossing(const sim_unit& u, int n, double mv, bool falling) {
  const double a = u.amp_mv * (n + 1), f = u.freq_hz * (n + 1);
  const double level = u.channels[n].dc ? u.dc_mv : 0.0;
  if (a <= 0 || f <= 0) return -1;
  const double x = (mv - level) / a;
  if (x < -1 || x > 1) return -1;
  double phase = falling ? std::numbers::pi - std::asin(x) : std::asin(x);
  if (phase < 0) phase += 2 * std::numbers::pi;
  return phase / (2 * std::numbers::pi * f);
}

uint64_t streamed_due(const sim_unit& u) {
  if (!u.streaming || u.silent || u.stream_interval_s <= 0) return 0;
  const double passed = pk::elapsed(u.stream_start, pk::tick_count()) / 1000.0;
  uint64_t due = uint64_t(passed / u.stream_interval_s + 1e-9) + 1;  // value 0 at the start
  if (u.stream_max) due = std::min(due, u.stream_max);
  return due;
}

bool read_units(const st::family_lines& f, std::vector<sim_unit>& units, std::string& error) {
  return driver_state::read_lines(f, units, error, "NS", 20000, 80, [](sim_unit& u, const std::string& key,
                                                                      const std::string& value) {
    long x = 0;
    if (key == "variant") return st::integer(value, 0, 100000, x) && (u.caps = caps_of(x)) != nullptr;
    if (key == "amp") return st::real(value, u.amp_mv) && u.amp_mv >= 0;
    if (key == "freq") return st::real(value, u.freq_hz) && u.freq_hz > 0;
    if (key == "dc") return st::real(value, u.dc_mv);
    return false;
  });
}

// The values of `n` streamed samples from `first`, into the wanted buffers.
void stream_values(sim_unit& u, uint64_t first, uint64_t n, int16_t* const out[4], int16_t& overflow) {
  for (int c = 0; c < u.caps->channels; ++c) {
    if (!out[c] || !u.channels[c].enabled) continue;
    for (uint64_t k = 0; k < n; ++k) out[c][k] = count_of(u, c, double(first + k) * u.stream_interval_s, overflow);
  }
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int tarvel_sim_load(const char* path) {
  return state().load(path, family, {"variant", "serial", "amp", "freq", "dc", "openfail"}, uint16_t(product_id),
                      read_units);
}

EXPORT void tarvel_sim_stop() { state().stop(); }

EXPORT int16_t NARDO_ENTRY(get_unit_info)(int16_t handle, char* text, int16_t length, int16_t line) {
  platform::simfile::start();
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (text && length > 0) text[0] = 0;
  if (handle == 0) {
    if (line == 0) return st::copy_text(s.version, text, length);
    if (line == 6) return st::copy_text(std::to_string(s.last_open_error), text, length);
    return 0;
  }
  sim_unit* u = s.by_handle(handle);
  if (!u) return 0;
  switch (line) {
    case 0:
      return st::copy_text(s.version, text, length);
    case 1:
      return st::copy_text(model_text, text, length);
    case 2:
      return st::copy_text(std::to_string(u->caps->channels) + " channels, " +
                               std::to_string(u->caps->resolution_bits) + " bits",
                           text, length);
    case 3:
      return st::copy_text(std::to_string(u->caps->code), text, length);
    case 4:
      return st::copy_text(u->serial, text, length);
    case 5:
      return st::copy_text("Calibrated 2026-01-15", text, length);
    case 6:
      return st::copy_text(std::to_string(u->gone ? nd::error_lost : u->last_error), text, length);
    default:
      return 0;
  }
}

EXPORT int16_t NARDO_ENTRY(open_unit)() {
  platform::simfile::start();
  return state().open_next();
}

EXPORT int16_t NARDO_ENTRY(open_unit_async)() {
  platform::simfile::start();
  return state().open_async();
}

EXPORT int16_t NARDO_ENTRY(open_unit_progress)(int16_t* handle, int16_t* percent) {
  return state().open_progress(handle, percent);
}

EXPORT int16_t NARDO_ENTRY(close_unit)(int16_t handle) { return state().close(handle) ? 1 : 0; }

EXPORT int16_t NARDO_ENTRY(flash_led)(int16_t handle, int16_t) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.live(handle) ? 1 : 0;
}

EXPORT int16_t NARDO_ENTRY(set_channel)(int16_t handle, int16_t channel, int16_t enabled, int16_t dc, int16_t range) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || channel < 0 || channel >= u->caps->channels || range < u->caps->lowest_range ||
      range > u->caps->highest_range)
    return 0;
  u->channels[channel] = {enabled != 0, dc != 0, range};
  return 1;
}

EXPORT int16_t NARDO_ENTRY(get_timebase)(int16_t handle, int16_t timebase, int32_t samples, int32_t* interval_ns,
                                         int16_t* units, int16_t oversample, int32_t* max_samples) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || timebase < 0 || timebase >= u->caps->timebase_limit || oversample < 1) return 0;
  const int32_t most = u->caps->max_samples / oversample;
  if (samples < 1 || samples > most) return 0;
  if (interval_ns) *interval_ns = int32_t(std::lround(interval_of(timebase) * 1e9));
  if (units) *units = 2;
  if (max_samples) *max_samples = most;
  return 1;
}

EXPORT int16_t NARDO_ENTRY(set_trigger)(int16_t handle, int16_t source, int16_t threshold, int16_t falling,
                                        int16_t delay_percent, int16_t auto_trigger_ms) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  const bool channel = source >= 0 && source < (u ? u->caps->channels : 0);
  const bool external = source == nd::trigger_external && u && u->caps->external_trigger;
  if (!u || (!channel && !external && source != nd::trigger_none) || delay_percent < -100 || delay_percent > 100 ||
      auto_trigger_ms < 0)
    return 0;
  u->trigger_source = source;
  u->threshold = threshold;
  u->falling = falling ? 1 : 0;
  u->delay = delay_percent;
  u->auto_ms = auto_trigger_ms;
  return 1;
}

EXPORT int16_t NARDO_ENTRY(run_block)(int16_t handle, int32_t samples, int16_t timebase, int16_t oversample,
                                      int32_t* duration_ms) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || timebase < 0 || timebase >= u->caps->timebase_limit || oversample < 1 || samples < 1 ||
      samples > u->caps->max_samples / oversample)
    return 0;
  u->streaming = false;
  u->block = true;
  u->samples = samples;
  u->interval_s = interval_of(timebase);
  u->started = pk::tick_count();
  const double span = samples * u->interval_s;
  const bool none = u->trigger_source == nd::trigger_none || u->trigger_source == nd::trigger_external;
  const double delay = none ? 0.0 : u->delay / 100.0;
  if (none) {
    u->trigger_s = 0;
  } else {
    const int n = u->trigger_source;
    const double fs = nd::range_full_scale_mv[u->channels[n].range];
    u->trigger_s = crossing(*u, n, u->threshold * fs / nd::full_count, u->falling != 0);
    if (u->trigger_s < 0 && u->auto_ms > 0) u->trigger_s = u->auto_ms / 1000.0;
  }
  const double after = std::max(span, u->trigger_s + span * std::max(0.0, 1 + delay));
  u->ready_ms = uint32_t(std::ceil(after * 1000.0));
  if (duration_ms) *duration_ms = int32_t(std::ceil(span * 1000.0));
  return 1;
}

EXPORT int16_t NARDO_ENTRY(run_streaming)(int16_t handle, int16_t interval_ms, int32_t max_values, int16_t) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || interval_ms < 1 || max_values < 1) return 0;
  if (std::none_of(u->channels, u->channels + u->caps->channels, [](const channel_setup& c) { return c.enabled; }))
    return 0;
  u->block = false;
  u->streaming = true;
  u->buffered = false;
  u->stream_interval_s = interval_ms / 1000.0;
  u->stream_start = pk::tick_count();
  u->stream_taken = 0;
  u->stream_max = 0;
  u->stream_capacity = uint64_t(max_values);
  return 1;
}

EXPORT int16_t NARDO_ENTRY(ready)(int16_t handle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || u->silent) return 0;
  if (u->streaming) return streamed_due(*u) > u->stream_taken ? 1 : 0;
  if (!u->block || u->trigger_s < 0) return 0;
  return pk::elapsed(u->started, pk::tick_count()) >= u->ready_ms ? 1 : 0;
}

EXPORT int16_t NARDO_ENTRY(stop)(int16_t handle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u) return 0;
  u->streaming = false;
  return 1;
}

EXPORT int32_t NARDO_ENTRY(get_values)(int16_t handle, int16_t* a, int16_t* b, int16_t* c, int16_t* d,
                                       int16_t* overflow, int32_t count) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u || count < 1) return 0;
  int16_t* const out[4] = {a, b, c, d};
  int16_t over = 0;
  int32_t n = 0;
  if (u->streaming && !u->buffered) {
    const uint64_t due = streamed_due(*u);
    // The driver keeps at most its buffer's worth; older values are gone.
    if (due - u->stream_taken > u->stream_capacity) u->stream_taken = due - u->stream_capacity;
    n = int32_t(std::min<uint64_t>(due - u->stream_taken, uint64_t(count)));
    stream_values(*u, u->stream_taken, uint64_t(n), out, over);
    u->stream_taken += uint64_t(n);
  } else if (u->block && u->trigger_s >= 0 && pk::elapsed(u->started, pk::tick_count()) >= u->ready_ms) {
    const bool none = u->trigger_source == nd::trigger_none || u->trigger_source == nd::trigger_external;
    const double shift = none ? 0.0 : u->samples * (u->delay / 100.0);
    n = std::min(u->samples, count);
    for (int ch = 0; ch < u->caps->channels; ++ch) {
      if (!out[ch]) continue;
      for (int32_t k = 0; k < n; ++k) out[ch][k] = count_of(*u, ch, u->trigger_s + (k + shift) * u->interval_s, over);
    }
  } else {
    return 0;
  }
  if (overflow) *overflow = over;
  return n;
}

EXPORT int32_t NARDO_ENTRY(get_times_and_values)(int16_t, int32_t*, int16_t*, int16_t*, int16_t*, int16_t*, int16_t*,
                                                 int16_t, int32_t) {
  return 0;
}

EXPORT int16_t NARDO_ENTRY(acknowledge)(int16_t handle) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.live(handle) ? 1 : 0;
}

#if defined(TARVEL_NARDO_A)

EXPORT int16_t nardoa_set_led(int16_t handle, int16_t led) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  if (!u) return 0;
  u->led = led;
  return 1;
}

EXPORT int16_t nardoa_run_streaming_ns(int16_t handle, uint32_t interval, int32_t time_units, uint32_t max_samples,
                                       int16_t auto_stop, uint32_t, uint32_t capacity) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  sim_unit* u = s.live(handle);
  static constexpr double unit_s[] = {1e-15, 1e-12, 1e-9, 1e-6, 1e-3, 1};
  if (!u || !u->caps->buffered_streaming || interval == 0 || time_units < 0 || time_units > 5 || capacity == 0)
    return 0;
  if (std::none_of(u->channels, u->channels + u->caps->channels, [](const channel_setup& c) { return c.enabled; }))
    return 0;
  u->block = false;
  u->streaming = true;
  u->buffered = true;
  u->stream_interval_s = interval * unit_s[time_units];
  u->stream_start = pk::tick_count();
  u->stream_taken = 0;
  u->stream_max = auto_stop ? max_samples : 0;
  u->stream_capacity = capacity;
  return 1;
}

EXPORT int16_t nardoa_get_streaming_last_values(int16_t handle, nardo_streaming_callback callback) {
  std::vector<int16_t> values[2];
  int16_t* table[4] = {};
  int16_t over = 0, auto_stop = 0;
  uint32_t n = 0;
  {
    driver_state& s = state();
    std::lock_guard<std::mutex> g(s.m);
    sim_unit* u = s.live(handle);
    if (!u || !u->streaming || !u->buffered || !callback) return 0;
    const uint64_t due = streamed_due(*u);
    if (due - u->stream_taken > u->stream_capacity) u->stream_taken = due - u->stream_capacity;
    n = uint32_t(due - u->stream_taken);
    int16_t* out[4] = {};
    for (int c = 0; c < std::min(2, u->caps->channels); ++c)
      if (u->channels[c].enabled) {
        values[c].resize(n);
        out[c] = values[c].data();
        table[2 * c] = out[c];
      }
    stream_values(*u, u->stream_taken, n, out, over);
    u->stream_taken = due;
    auto_stop = u->stream_max ? 1 : 0;
  }
  // Called without the driver's lock, as the caller may call back in.
  callback(table, over, 0, 0, auto_stop, n);
  return 1;
}

#else

EXPORT int16_t nardob_set_siggen(int16_t handle, int16_t, int32_t, int32_t, float, float, int16_t, int16_t) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.live(handle) ? 1 : 0;
}

EXPORT int16_t nardob_set_ets(int16_t handle, int16_t, int16_t, int16_t) {
  driver_state& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.live(handle) ? 1 : 0;
}

#endif
