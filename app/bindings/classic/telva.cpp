// The multi-channel Telva converters on a parallel port or behind the USB
// adapter (type 8 with 11 channels, type 11 with 22) through the telva32
// driver: unipolar inputs of 0 to 2.5 V, 10 or 12 bits by the unit.
#include <algorithm>
#include <string>
#include <vector>

#include "app/bindings/classic/parallel_binding.h"
#include "app/core/bindings.h"
#include "app/core/measure.h"
#include "app/core/params.h"
#include "app/core/sampling.h"

using namespace parallel_binding;

namespace {

enum entry {
  e_max_value = model::e_stop + 1, e_get_value, e_get_values, e_get_times_and_values, e_set_interval,
  e_set_trigger, e_set_do
};
serial_driver driver("telva32.dll", 522, 3,
                     {"telva_get_driver_version", "telva_open_unit", "telva_close_unit", "telva_set_unit",
                      "telva_get_unit_info", "telva_is_streaming", "telva_run", "telva_ready", "telva_stop",
                      "telva_max_value", "telva_get_value", "telva_get_values", "telva_get_times_and_values",
                      "telva_set_interval", "telva_set_trigger", "telva_set_do"});

using open_fn = int16_t (*)(int16_t, int16_t);
using flag_fn = int16_t (*)();
using value_fn = int16_t (*)(int16_t);
using times_values_fn = int32_t (*)(int32_t*, int16_t*, int16_t);
using interval_fn = int32_t (*)(int32_t, int16_t, const int16_t*, int16_t);
using trigger_fn = void (*)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t);
using do_fn = void (*)(int16_t);

float volts(const settings& s, int16_t count) { return float(uint16_t(count) * 2.5 / std::max(1, s.max_value)); }

class telva_model : public model {
 public:
  telva_model() : model(::driver) {
    driver.set_adapter_ports(101, 110);
    type_codes = {8, 11};
    max_measures = 22;
    block_channels = 22;
    first_channel = 1;
    run_timeout_ms = 1000;
    call_limit = true;
    status_help = 74;
    status_limit = 260;
    dialog.list_template = 1040;
    dialog.list_help = 70;
    dialog.details_template = 2034;
    dialog.details_help = 71;
    dialog.scan_min = 200;
    dialog.fresh = measure{1, 0, 0, 50000, 0, 0};
    dialog.channel_follows = true;
    block_dialog.shape = block_shape::channel_list;
    block_dialog.block_template = 2050;
    block_dialog.block_help = 72;
    block_dialog.channel_template = 2051;
    block_dialog.trigger_template = 2049;
    block_dialog.trigger_help = 73;
    block_dialog.threshold_integer = true;
    block_param_keys = numbered_keys("ParamNo", 22);
    measure_keys = {
        {"Channel", key_kind::integer, 1, 1, 22, nullptr, nullptr, &measure::channel},
        {"Measurement", key_kind::integer, 0, 0, 3, nullptr, nullptr, &measure::kind},
        {"ScanTime", key_kind::long_integer, 10000, 200, 60000000, nullptr, nullptr, &measure::scan_time},
    };
    unit_keys_block = {
        {"TotalTime", key_kind::long_integer, 1000, 1000, 100000000, &settings::total_time},
        {"NoOfSamples", key_kind::long_integer, 500, 10, 100000, &settings::no_of_samples},
        trigger_key(),
        falling_key(),
        {"Source", key_kind::integer, 1, 1, 22, &settings::source},
        {"Threshold", key_kind::integer, 0, 0, 2500, nullptr, &settings::threshold},
        delay_key(),
        auto_trigger_key(),
        auto_trigger_ms_key(),
    };
  }

  void init(settings& s) const override { s.channels = s.type_code == 11 ? 22 : 11; }
  int open_unit(int row, settings& s) override {
    return driver.fn<open_fn>(e_open)(int16_t(converter_table[row].port), int16_t(s.channels)) != 0;
  }
  void after_open(int, settings& s) override {
    driver.fn<do_fn>(e_set_do)(1);
    s.max_value = driver.fn<flag_fn>(e_max_value)();
    if (s.max_value <= 0) s.max_value = 4095;  // a unit that gives none reads as 12 bits
  }
  // A reset deletes what the sampling mode uses and forgets every setting.
  void delete_params_on_reset(settings& s) override {
    if (sampling_mode() == 3) {
      for (int c = 0; c < s.channels; ++c) serial_binding::drop_param(s.param_no[c]);
    } else if (sampling_mode() <= 1) {
      for (int i = 0; i < std::min(s.count, max_measures); ++i) serial_binding::drop_param(s.measures[i].param_no);
    }
    for (auto& m : s.measures) m = measure{};
    s.total_time = s.no_of_samples = s.trigger = s.falling = s.source = 0;
    s.threshold = 0;
    s.delay = s.auto_trigger = s.auto_trigger_ms = 0;
  }

  void trigger_off() const { driver.fn<trigger_fn>(e_set_trigger)(0, 0, 0, 0, 0, 0, 0); }
  int32_t interval(int32_t total, int32_t samples, const std::vector<int16_t>& channels) const {
    return driver.fn<interval_fn>(e_set_interval)(total, count16(samples), channels.data(), int16_t(channels.size()));
  }

  int32_t prepare_measure(settings&, const measure& m) override {
    trigger_off();
    return samples_for(m.scan_time, interval(m.scan_time, 1000, {int16_t(m.channel)}));
  }
  int32_t fetch_measure(settings&, const measure&, int32_t samples, int32_t* times, int16_t* values) override {
    return driver.fn<times_values_fn>(e_get_times_and_values)(times, values, count16(samples));
  }
  float reduce(settings& s, const measure& m, const int32_t* times, const int16_t* values, int32_t n) override {
    return measure_block_int16(times, values, float(2.5 / std::max(1, s.max_value)), nullptr, 0, uint32_t(n), 0,
                               float(m.scan_time * 1e-6), 1e-6f, uint32_t(m.kind), false);
  }
  float single(settings& s, measure& m) override { return volts(s, driver.fn<value_fn>(e_get_value)(int16_t(m.channel))); }

  bool stream_start(settings& s, int32_t interval_ms) override {
    trigger_off();
    std::vector<int16_t> channels;
    for (int i = 0; i < std::min(s.count, max_measures); ++i) channels.push_back(int16_t(s.measures[i].channel));
    interval(int32_t(std::min<int64_t>(int64_t(interval_ms) * 1000 * 2000, INT32_MAX)), 2000, channels);
    run(2000, 2);
    return true;
  }
  int32_t stream_fetch(settings& s, std::vector<float>& out) override {
    const int count = std::min(s.count, max_measures);
    std::vector<int32_t> times(2000);
    std::vector<int16_t> values(size_t(2000 * count));
    const int32_t n = std::clamp(driver.fn<times_values_fn>(e_get_times_and_values)(times.data(), values.data(), 2000), 0, 2000);
    if (s.first_fetch) {
      // The first fetch after a start may hold values not yet converted.
      s.first_fetch = 0;
      const int32_t first = std::min(s.channels, n * count);
      for (int32_t k = 0; k < first; ++k)
        if (uint16_t(values[size_t(k)]) == 0xFFFF) return 0;
    }
    out.resize(size_t(n * count));
    for (size_t k = 0; k < out.size(); ++k) out[k] = volts(s, values[k]);
    return n;
  }

  std::vector<int> block_list(const settings& s) const {
    std::vector<int> list;
    for (int c = 0; c < s.channels; ++c)
      if (s.param_no[c] != 0) list.push_back(c);
    return list;
  }
  void block_readings(settings& s) override {
    for (int c : block_list(s)) param_store_reading(s.param_no[c], volts(s, driver.fn<value_fn>(e_get_value)(int16_t(c + 1))), 0);
  }
  bool block_start(settings& s) override {
    const std::vector<int> list = block_list(s);
    if (list.empty()) return false;
    std::vector<int16_t> channels;
    for (int c : list) channels.push_back(int16_t(c + 1));
    stop();
    const int32_t level = int32_t(s.threshold * s.max_value / 2500);
    driver.fn<trigger_fn>(e_set_trigger)(int16_t(s.trigger), int16_t(s.auto_trigger), int16_t(s.auto_trigger_ms),
                                         int16_t(s.source), int16_t(s.falling), int16_t(level), int16_t(s.delay));
    interval(s.total_time, s.no_of_samples, channels);
    run(s.no_of_samples, 0);
    return true;
  }
  void block_wait(const settings& s, uint32_t& limit, bool& limited) const override {
    limit = uint32_t(s.total_time / 1000);
    limited = !s.trigger && !s.auto_trigger;
  }
  int32_t block_fetch(settings& s, std::vector<int32_t>& times, std::vector<float>& out, int& per_sample) override {
    const std::vector<int> list = block_list(s);
    per_sample = int(list.size());
    const int16_t n = count16(s.no_of_samples);
    times.assign(size_t(n), 0);
    std::vector<int16_t> values(size_t(n * per_sample));
    const int32_t got = std::clamp<int32_t>(driver.fn<times_values_fn>(e_get_times_and_values)(times.data(), values.data(), n), 0, n);
    out.resize(size_t(got * per_sample));
    for (size_t k = 0; k < out.size(); ++k) out[k] = volts(s, values[k]);
    return got;
  }

  std::vector<std::string> channel_names(const settings& s) const override {
    std::vector<std::string> names;
    for (int c = 1; c <= s.channels; ++c) names.push_back(std::to_string(c));
    return names;
  }
  param_range measure_range(const settings&, const measure& m) const override {
    switch (m.kind) {
      case 1: return make_range("Vac", 7, 3, 0, 2.5f);
      case 2: return make_range("dB", 7, 2, -80, 10);
      case 3: return make_range("Hz", 5, 0, 0, 10000);
      default: return make_range("V", 7, 3, 0, 2.5f);
    }
  }

  param_range block_range(const settings&, int) const override { return make_range("V", 7, 3, 0, 2.5f); }
  std::vector<std::string> trigger_sources(const settings& s) const override { return channel_names(s); }
  int32_t block_achieved(settings& s, int32_t total, int32_t samples) override {
    std::vector<int16_t> channels;
    for (int c : block_list(s)) channels.push_back(int16_t(c + 1));
    return set_unit(0) && !channels.empty() ? interval(total, samples, channels) : 0;
  }

  int block_slots_saved(const settings& s) const override { return s.channels; }
  // Channels the unit does not have are its last one.
  bool keep_measure(const settings& s, measure& m) const override {
    m.channel = std::min(m.channel, std::max(1, s.channels));
    return true;
  }
  void check_block(settings& s) const override { s.source = std::min(s.source, std::max(1, s.channels)); }
};

telva_model& binding() {
  static telva_model m;
  return m;
}

}  // namespace

PARALLEL_BINDING_OPERATIONS(telva, binding)
extern "C" int telva_device_edit_param(hwnd owner, int param) {
  return sampling_mode() != 0 ? edit_param(binding(), owner, param) : 0;
}
