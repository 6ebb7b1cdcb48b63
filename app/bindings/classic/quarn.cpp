// The single-input Quarn converters on a parallel port or behind the USB
// adapter (types 5, 9, 12 and 13: 8 or 12 bits, 0 to 5 V or -5 to +5 V)
// through the quarn32 driver. The measure cycle is the adapter's on every
// port (on an LPT port the run does nothing and the fetch collects).
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/bindings/classic/parallel_binding.h"
#include "app/core/bindings.h"
#include "app/core/measure.h"
#include "app/core/params.h"
#include "app/core/sampling.h"

using namespace parallel_binding;

namespace {

// Adapts the quarn32 driver to the shared parallel converter model, which supplies the settings,
// dialogs and measure cycle while the overrides here supply the driver calls and the scaling. The
// variants table drives both: it picks the model code at open and the zero, full count and span
// that turn counts into volts. The driver keeps one trigger and one interval setting, so measures,
// streaming and block captures each set both before a run. Counts are fetched afterwards and
// scaled, by reduce for a measure and by volts or block_volts otherwise.
enum entry { e_get_value = model::e_stop + 1, e_get_values, e_get_times_and_values, e_set_interval, e_set_trigger };
// The names stand in the order of the entry indices: the shared ones up to e_stop, then the five
// of the enum. Reordering only one list would make fn call a function through the wrong signature.
serial_driver driver("quarn32.dll", 520, 3,
                     {"quarn_get_driver_version", "quarn_open_unit", "quarn_close_unit", "quarn_set_unit",
                      "quarn_get_unit_info", "quarn_is_streaming", "quarn_run", "quarn_ready", "quarn_stop",
                      "quarn_get_value", "quarn_get_values", "quarn_get_times_and_values", "quarn_set_interval",
                      "quarn_set_trigger"});

using open_fn = int16_t (*)(int16_t, int16_t);
using value_fn = int16_t (*)();
using times_values_fn = int32_t (*)(int32_t*, int16_t*, int16_t);
using interval_fn = int32_t (*)(int32_t, int16_t);
using trigger_fn = void (*)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t);

// The variants by type code: zero count, full count, the driver's model
// code and the input's span in volts.
struct variant {
  // zero is the count that reads as 0 V, so it is nonzero only for the variants that go negative.
  int type_code, zero, full, model_code;
  float min, max;
};
constexpr variant variants[] = {
    {5, 0, 255, 10, 0, 5}, {12, 128, 255, 40, -5, 5}, {9, 0, 4095, 12, 0, 5}, {13, 2048, 4095, 42, -5, 5}};

const variant& variant_of(const settings& s) {
  for (const variant& v : variants)
    if (v.type_code == s.type_code) return v;
  // An unknown type code falls back to the 8-bit 0 to 5 V variant, so callers need no check.
  return variants[0];
}

// Single readings, measures and streamed values.
float volts(const settings& s, int16_t count) {
  const variant& v = variant_of(s);
  // The whole span is spread over the full count: for type 13, count 4095 gives 2047 * 10 / 4095 =
  // 4.9988 V.
  return float((count - v.zero) * double(v.max - v.min) / v.full);
}
// Block readings and block captures.
float block_volts(const settings& s, int16_t count) {
  const variant& v = variant_of(s);
  // Here the positive half alone sets the scale, so for type 13 count 4095 gives exactly 5 V. With
  // a zero count of 0 both formulas agree.
  return float((count - v.zero) * double(v.max) / (v.full - v.zero));
}

class quarn_model : public model {
 public:
  quarn_model() : model(::driver) {
    driver.set_adapter_ports(101, 110);
    driver.set_missing_format("Driver %s not found");
    type_codes = {5, 9, 12, 13};
    max_measures = 10;
    block_channels = 1;
    run_timeout_ms = 1000;
    adapter_cycle_always = true;
    status_help = 69;
    status_limit = 200;
    block_param_keys = {"ParamNo"};
    dialog.list_template = 2055;
    dialog.list_help = 65;
    dialog.details_template = 2054;
    dialog.details_help = 66;
    dialog.scan_min = 100;
    // A new measure starts as kind 0 with a 50 ms scan (50000 us) and no parameter.
    dialog.fresh = measure{0, 0, 0, 50000, 0, 0};
    block_dialog.shape = block_shape::single;
    block_dialog.block_template = 2056;
    block_dialog.block_help = 67;
    block_dialog.trigger_template = 2057;
    block_dialog.trigger_help = 68;
    block_dialog.samples_max = 200000;
    block_dialog.total_max = 10000000;
    block_dialog.fresh_total = 10000;
    block_dialog.fresh_samples = 100;
    block_dialog.threshold_integer = true;
    // The numbers are default, lowest and highest value. Kind stops at 3, the last one kinds and
    // measure_range know, and the ScanTime minimum matches dialog.scan_min.
    measure_keys = {
        {"Measurement", key_kind::integer, 0, 0, 3, nullptr, nullptr, &measure::kind},
        {"ScanTime", key_kind::long_integer, 10000, 100, 60000000, nullptr, nullptr, &measure::scan_time},
    };
    unit_keys_block = {
        {"TotalTime", key_kind::long_integer, 1000, 1000, 10000000, &settings::total_time},
        {"NoOfSamples", key_kind::long_integer, 500, 10, 200000, &settings::no_of_samples},
        trigger_key(),
        falling_key(),
        {"Threshold", key_kind::integer, 0, 0, 2500, nullptr, &settings::threshold},
        delay_key(),
        auto_trigger_key(),
        auto_trigger_ms_key(),
    };
  }

  int open_unit(int row, settings& s) override {
    return driver.fn<open_fn>(e_open)(int16_t(converter_table[row].port), int16_t(variant_of(s).model_code)) != 0;
  }

  int32_t prepare_measure(settings&, const measure& m) override {
    // Clears a trigger left by an earlier block capture, which could otherwise hold up this run.
    driver.fn<trigger_fn>(e_set_trigger)(0, 0, 0, 0, 0, 0);
    return samples_for(m.scan_time, driver.fn<interval_fn>(e_set_interval)(m.scan_time, 1000));
  }
  int32_t fetch_measure(settings&, const measure&, int32_t samples, int32_t* times, int16_t* values) override {
    return driver.fn<times_values_fn>(e_get_times_and_values)(times, values, count16(samples));
  }
  float reduce(settings& s, const measure& m, const int32_t* times, const int16_t* values, int32_t n) override {
    const variant& v = variant_of(s);
    // Takes volts per count on the same scale as volts(), for example 5 / 4095 for type 9. The
    // scan time goes in as seconds, and 1e-6 converts the driver's microsecond times.
    return measure_block_int16(times, values, (v.max - v.min) / float(v.full), nullptr, 0, uint32_t(n),
                               int16_t(v.zero), float(m.scan_time * 1e-6), 1e-6f, uint32_t(m.kind), false);
  }
  float single(settings& s, measure&) override { return volts(s, driver.fn<value_fn>(e_get_value)()); }

  bool stream_start(settings&, int32_t interval_ms) override {
    driver.fn<trigger_fn>(e_set_trigger)(0, 0, 0, 0, 0, 0);
    // The driver wants the total time of 1000 samples in microseconds, so the interval is
    // multiplied by 1000 twice. The 64-bit product is capped because it passes INT32_MAX from 2148
    // ms upwards.
    driver.fn<interval_fn>(e_set_interval)(int32_t(std::min<int64_t>(int64_t(interval_ms) * 1000 * 1000, INT32_MAX)), 1000);
    run(1000, 2);
    return true;
  }
  int32_t stream_fetch(settings& s, std::vector<float>& out) override {
    const int count = std::min(s.count, max_measures);
    std::vector<int32_t> times(1000);
    std::vector<int16_t> values(1000);
    // Clamping keeps a negative or oversized driver result from indexing outside the 1000-entry
    // buffers.
    const int32_t n = std::clamp(driver.fn<times_values_fn>(e_get_times_and_values)(times.data(), values.data(), 1000), 0, 1000);
    out.resize(size_t(n * count));
    for (int32_t j = 0; j < n; ++j)
      for (int i = 0; i < count; ++i) out[size_t(j * count + i)] = volts(s, values[size_t(j)]);
    return n;
  }

  std::vector<std::pair<int, int>> kinds(const settings&, const measure&) const override {
    // A single reading can give only a voltage; the other kinds need a block of samples.
    if (sampling_is_quick()) return {{91, 0}};
    return {{91, 0}, {92, 1}, {93, 2}, {94, 3}};
  }
  param_range measure_range(const settings& s, const measure& m) const override {
    const variant& v = variant_of(s);
    switch (m.kind) {
      case 1: return make_range("Vac", v.full > 255 ? 6 : 4, v.full > 255 ? 3 : 2, v.min, v.max);
      case 2:
        // Levels are relative to 0.775 V, from one count step up to the maximum: about -56 to 16.2
        // dB for type 9.
        return make_range("dB", 7, 2, float(20 * std::log10((v.max - v.min) / (v.full + 1.0) / 0.775)),
                          float(20 * std::log10(v.max / 0.775)));
      case 3: return make_range("Hz", 5, 0, 0, 10000);
      default: return make_range("V", v.full > 255 ? 6 : 4, v.full > 255 ? 3 : 2, v.min, v.max);
    }
  }
  std::string default_name(const settings&, const measure&) const override { return "Input"; }
  std::string slot_name(const settings&, int) const override { return "Input"; }
  param_range block_range(const settings& s, int) const override { return measure_range(s, measure{}); }
  int32_t block_achieved(settings&, int32_t total, int32_t samples) override {
    // Returns 0 if the first row's unit can't be selected. The call also changes the driver's
    // interval, which block_start sets again from the settings.
    return set_unit(0) ? driver.fn<interval_fn>(e_set_interval)(total, count16(samples)) : 0;
  }

  void block_readings(settings& s) override {
    if (s.param_no[0] != 0) param_store_reading(s.param_no[0], block_volts(s, driver.fn<value_fn>(e_get_value)()), 0);
  }
  bool block_start(settings& s) override {
    if (s.param_no[0] == 0) return false;
    const variant& v = variant_of(s);
    // Converts the threshold from millivolts to a count on the scale of block_volts, truncating:
    // 2500 mV on type 13 gives 2048 + 1023 = 3071.
    const int32_t level = v.zero + int32_t((v.full - v.zero) * double(s.threshold) / (v.max * 1000));
    driver.fn<trigger_fn>(e_set_trigger)(int16_t(s.trigger), int16_t(s.auto_trigger),
                                         s.auto_trigger ? int16_t(s.auto_trigger_ms) : int16_t(0xFFFF),
                                         int16_t(s.falling), int16_t(level), int16_t(s.delay));
    driver.fn<interval_fn>(e_set_interval)(s.total_time, count16(s.no_of_samples));
    run(s.no_of_samples, 0);
    return true;
  }
  void block_wait(const settings& s, uint32_t& limit, bool& limited) const override {
    // Total time is in microseconds and is brought to milliseconds first: 5000000 us against a
    // 1000 ms auto trigger gives 5000.
    limit = uint32_t(std::max(s.total_time / 1000, s.auto_trigger_ms));
    // Without auto trigger the trigger may never come, so the wait has no limit.
    limited = s.auto_trigger != 0;
  }
  int32_t block_fetch(settings& s, std::vector<int32_t>& times, std::vector<float>& out, int& per_sample) override {
    per_sample = 1;
    const int16_t n = count16(s.no_of_samples);
    times.assign(size_t(n), 0);
    std::vector<int16_t> values(static_cast<size_t>(n));
    // times keeps its requested length even when fewer samples arrive; the returned count tells
    // how many entries are valid.
    const int32_t got = std::clamp<int32_t>(driver.fn<times_values_fn>(e_get_times_and_values)(times.data(), values.data(), n), 0, n);
    out.resize(size_t(got));
    for (int32_t i = 0; i < got; ++i) out[size_t(i)] = block_volts(s, values[size_t(i)]);
    return got;
  }
};

// Built on first use, and the one instance shared by the exported operations.
quarn_model& binding() {
  static quarn_model m;
  return m;
}

}  // namespace

PARALLEL_BINDING_OPERATIONS(quarn, binding)
extern "C" int quarn_device_edit_param(hwnd owner, int param) { return edit_param(binding(), owner, param); }
