// The Ebbla multi-sensor logger on a parallel port or behind the USB
// adapter (type 20) through the ebbla32 driver, which recognises the
// sensors on its nine channels and scales their readings itself: the
// binding divides a driver value by the channel's divider, and keeps each
// measure on one of the scalings the driver offers for its sensor.
#include <algorithm>
#include <string>
#include <vector>

#include "app/bindings/classic/parallel_binding.h"
#include "app/core/bindings.h"
#include "app/core/measure.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"

using namespace parallel_binding;

namespace {

// The order is that of the names in the driver object below, continuing after the shared entries
// of model. An entry moved in only one of the two lists would make driver.fn call another function
// through the wrong signature.
enum entry {
  e_apply_fix = model::e_stop + 1, e_channel_text, e_channel_info, e_get_scalings, e_set_scaling, e_get_value,
  e_get_values, e_get_times_and_values, e_set_interval, e_set_trigger, e_set_do, e_set_led
};
serial_driver driver("ebbla32.dll", 515, 3,
                     {"ebbla_get_driver_version", "ebbla_open_unit", "ebbla_close_unit", "ebbla_set_unit",
                      "ebbla_get_unit_info", "ebbla_is_streaming", "ebbla_run", "ebbla_ready", "ebbla_stop",
                      "ebbla_apply_fix", "ebbla_get_channel_text", "ebbla_get_channel_info", "ebbla_get_scalings",
                      "ebbla_set_scaling", "ebbla_get_value", "ebbla_get_values", "ebbla_get_times_and_values",
                      "ebbla_set_interval", "ebbla_set_trigger", "ebbla_set_do", "ebbla_set_led"});

using fix_fn = int16_t (*)(int16_t, int16_t);
using open_fn = int16_t (*)(int16_t);
using close_fn = int16_t (*)(int16_t);
using run_fn = void (*)(uint32_t, int16_t);
using text_fn = int16_t (*)(char*, int16_t, int16_t);
using info_fn = int16_t (*)(int16_t*, int16_t*, int16_t*, int16_t*, uint16_t*, int16_t);
using scalings_fn = int16_t (*)(int16_t*, int16_t);
using set_scaling_fn = int16_t (*)(int16_t, int16_t);
using value_fn = int16_t (*)(int16_t);
using times_values_fn = uint32_t (*)(int32_t*, int16_t*, uint32_t);
using interval_fn = uint32_t (*)(uint32_t, uint32_t, const int16_t*, int16_t);
using trigger_fn = void (*)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t);
using state_fn = void (*)(int16_t);

// Channels count from 1 to 9, but param_no and the dialog slots count from 0: slot 5 is the
// temperature channel 6.
constexpr int channels = 9, temperature_channel = 6;

// The driver is asked for the divider alone, with nullptr for the other results. It starts as 1 in
// case the call writes nothing, and 0 or a negative answer also becomes 1, so callers can divide
// by it unchecked.
int16_t divider(int channel) {
  int16_t d = 1;
  driver.fn<info_fn>(e_channel_info)(nullptr, nullptr, nullptr, &d, nullptr, int16_t(channel));
  return d > 0 ? d : 1;
}
float scaled(int16_t value, int16_t div) { return driver_reading(value, div); }

// The display range of the channel's current scaling.
param_range channel_range(int channel) {
  // Text 4 is the units; elsewhere 0 asks for the channel's name and 2 for its scaling.
  char units[64] = {};
  driver.fn<text_fn>(e_channel_text)(units, int16_t(channel), 4);
  int16_t min = 0, max = 100, places = 0, div = 1;
  driver.fn<info_fn>(e_channel_info)(&min, &max, &places, &div, nullptr, int16_t(channel));
  if (div <= 0) div = 1;
  // The bounds come in the same whole numbers as the readings: a maximum of 1000 with divider 10
  // is shown as 100.
  return make_range(units, 6, places, float(min) / div, float(max) / div);
}
param_range measure_range_of(const measure& m) {
  return m.kind == 3 ? make_range("Hz", 5, 0, 0, 10000) : channel_range(m.channel);
}

// The driver keeps one current scaling per channel, and dividers, units and bounds are all read
// from it. Steps that choose a scaling therefore come before those that ask for a range or divide
// a value. Streams and blocks sample a list of channels, whose order also fixes where each value
// lies in the driver's buffer, so start and fetch must build the same list.
class ebbla_model : public model {
 public:
  ebbla_model() : model(::driver) {
    driver.set_adapter_ports(101, 110);
    type_codes = {20};
    max_measures = 10;
    block_channels = channels;
    first_channel = 1;
    run_timeout_ms = 1000;
    call_limit = true;
    single_outside_recording = true;
    status_help = 108;
    status_limit = 200;
    dialog.list_template = 2083;
    dialog.list_help = 111;
    dialog.details_template = 2087;
    dialog.details_help = 112;
    dialog.scan_min = 200;
    dialog.fresh = measure{1, 0, 0, 50000, 0, 0};
    dialog.channel_follows = true;
    block_dialog.shape = block_shape::channel_list;
    block_dialog.block_template = 2085;
    block_dialog.block_help = 106;
    block_dialog.channel_template = 2086;
    block_dialog.trigger_template = 2080;
    block_dialog.trigger_help = 107;
    block_param_keys = numbered_keys("ParamNo", channels);
    // The values 0 to 3 are the modes update_outputs decodes, with 0 meaning permanently on.
    unit_keys_always = {
        {"DigitalOutput", key_kind::integer, 0, 0, 3, &settings::digital_output},
        {"Led", key_kind::integer, 0, 0, 3, &settings::led},
    };
    // Channel has no real bounds here, so that a stored number such as 12 arrives unchanged and
    // keep_measure can drop the measure. Bounds of 1 to 9 would hide that the channel does not
    // exist.
    measure_keys = {
        {"Channel", key_kind::integer, 1, INT32_MIN, INT32_MAX, nullptr, nullptr, &measure::channel},
        {"Measurement", key_kind::integer, 0, 0, 3, nullptr, nullptr, &measure::kind},
        {"Scaling", key_kind::integer, 0, 0, 32767, nullptr, nullptr, &measure::scaling},
        {"ScanTime", key_kind::long_integer, 10000, 200, 60000000, nullptr, nullptr, &measure::scan_time},
    };
    unit_keys_block = {
        {"TotalTime", key_kind::long_integer, 1000, 1000, 100000000, &settings::total_time},
        {"NoOfSamples", key_kind::long_integer, 500, 10, 100000, &settings::no_of_samples},
        trigger_key(),
        falling_key(),
        {"Source", key_kind::integer, 1, 1, channels, &settings::source},
        {"Threshold", key_kind::real, 0, -1e6, 1e6, nullptr, &settings::threshold},
        delay_key(),
        auto_trigger_key(),
        auto_trigger_ms_key(),
    };
  }

  void run(int32_t samples, int method) const override {
    // The driver takes an unsigned count, in which a negative number would turn into billions of
    // samples; it becomes 0 instead.
    driver.fn<run_fn>(e_run)(uint32_t(std::max(samples, 0)), int16_t(method));
  }
  void close_unit(int16_t port) const override { driver.fn<close_fn>(e_close)(port); }

  void before_open(int, settings&) override {
    // Fix 0 chooses the temperature unit and fix 1 the temperature compensation. update_units
    // sends fix 0 again when the preference may have changed with units already open.
    driver.fn<fix_fn>(e_apply_fix)(0, int16_t(prefs.fahrenheit ? 1 : 0));
    driver.fn<fix_fn>(e_apply_fix)(1, prefs.temp_comp);
  }
  int open_unit(int row, settings&) override { return driver.fn<open_fn>(e_open)(int16_t(converter_table[row].port)) != 0; }
  void after_open(int, settings&) override { driver.fn<state_fn>(e_set_do)(1); }

  // The output and the LED by their modes: on, while recording, while no
  // parameter is in alarm, while one is.
  void update_outputs(const settings& s) const {
    const bool alarm = param_alarm_raised != 0;
    // Modes outside 1 to 3, 0 among them, give true. Mode 2 is on while no alarm is raised, mode 3
    // is its opposite.
    const auto state = [&](int mode) { return mode == 1 ? recording_active() : mode == 2 ? !alarm : mode == 3 ? alarm : true; };
    driver.fn<state_fn>(e_set_do)(int16_t(state(s.digital_output)));
    driver.fn<state_fn>(e_set_led)(int16_t(state(s.led)));
  }
  // A sensor changed on the channel (outside a recording): the measure
  // takes the first scaling of the new sensor, and its parameter the
  // scaling's units and range.
  void apply_scaling(measure& m) const {
    // During a recording the scaling stays as it is, since values already taken depend on it; a
    // frequency has no scaling.
    if (recording_active() || m.kind == 3) return;
    int16_t numbers[64] = {};
    const int n = std::clamp<int>(driver.fn<scalings_fn>(e_get_scalings)(numbers, int16_t(m.channel)), 0, 64);
    // A driver that offers nothing, or still offers the measure's own scaling, leaves everything
    // unchanged. With scalings 3 and 4 on offer, a measure on 4 keeps it and one on 7 moves to 3.
    if (n == 0 || std::find(numbers, numbers + n, int16_t(m.scaling)) != numbers + n) return;
    m.scaling = numbers[0];
    // Must precede param_define, because measure_range_of reads units and bounds from the scaling
    // the driver holds at that moment.
    driver.fn<set_scaling_fn>(e_set_scaling)(int16_t(m.channel), int16_t(m.scaling));
    if (m.param_no != 0) param_define(measure_range_of(m), 0, nullptr, m.param_no);
  }
  void before_measure(int, settings& s, measure& m) override {
    // A stream still running is ended before the outputs and the scaling are touched.
    if (is_streaming()) stop();
    update_outputs(s);
    apply_scaling(m);
  }

  int32_t interval(int32_t total, int32_t samples, const std::vector<int16_t>& list) const {
    // The channel list goes to the driver as a pointer and a length. Its unsigned answer is held
    // at INT32_MAX before the cast, so a huge time does not turn negative.
    return int32_t(std::min<uint32_t>(driver.fn<interval_fn>(e_set_interval)(uint32_t(std::max(total, 0)), uint32_t(samples), list.data(), int16_t(list.size())), INT32_MAX));
  }
  void trigger_off() const { driver.fn<trigger_fn>(e_set_trigger)(0, 0, 0, 0, 0, 0, 0); }

  int32_t prepare_measure(settings&, const measure& m) override {
    trigger_off();
    // The number of samples is not fixed: samples_for derives it from the scan time asked for and
    // the time the driver answers for 1000 samples.
    return samples_for(m.scan_time, interval(m.scan_time, 1000, {int16_t(m.channel)}));
  }
  int32_t fetch_measure(settings&, const measure&, int32_t samples, int32_t* times, int16_t* values) override {
    return int32_t(driver.fn<times_values_fn>(e_get_times_and_values)(times, values, uint32_t(samples)));
  }
  float reduce(settings&, const measure& m, const int32_t* times, const int16_t* values, int32_t n) override {
    // One missing sample makes the whole measure invalid, as the marker would otherwise be
    // averaged in like a real value.
    if (std::find(values, values + n, no_value) != values + n) return READING_INVALID;
    const float r = measure_block_int16(times, values, 1, nullptr, 0, uint32_t(n), 0, float(m.scan_time * 1e-6), 1e-6f,
                                        uint32_t(m.kind), false);
    // The samples were reduced unscaled, so DC and AC results still need the divider. A frequency
    // does not depend on it, and the test against -9e29 lets the large negative marker for an
    // invalid result through undivided.
    return m.kind <= 1 && r > -9e29f ? r / divider(m.channel) : r;
  }

  void before_single(int, settings& s) override {
    update_outputs(s);
    // A capture still under way is stopped before single values are read; clearing the flag keeps
    // the next round from stopping again.
    if (s.capturing) {
      stop();
      s.capturing = 0;
    }
  }
  float single(settings&, measure& m) override {
    // Comes before the read, because a new scaling can bring a new divider.
    apply_scaling(m);
    return scaled(driver.fn<value_fn>(e_get_value)(int16_t(m.channel)), divider(m.channel));
  }

  // The distinct channels of the measures in channel order.
  static std::vector<int16_t> stream_list(const settings& s, int count) {
    std::vector<int16_t> list;
    for (int c = 1; c <= channels; ++c)
      for (int i = 0; i < count; ++i)
        if (s.measures[i].channel == c) {
          list.push_back(int16_t(c));
          break;
        }
    return list;
  }
  bool stream_start(settings& s, int32_t interval_ms) override {
    const std::vector<int16_t> list = stream_list(s, std::min(s.count, max_measures));
    if (list.empty()) return false;
    trigger_off();
    // Microseconds for 2000 samples: 100 ms gives 200000000. From 1074 ms on the product exceeds
    // 32 bits and is held at INT32_MAX.
    interval(int32_t(std::min<int64_t>(int64_t(interval_ms) * 1000 * 2000, INT32_MAX)), 2000, list);
    run(2000, 2);
    return true;
  }
  int32_t stream_fetch(settings& s, std::vector<float>& out) override {
    const int count = std::min(s.count, max_measures);
    const std::vector<int16_t> list = stream_list(s, count);
    const size_t per = list.size();
    std::vector<int32_t> times(2000);
    // The driver writes one value per listed channel for each sample, so the buffer has to grow
    // with the list.
    std::vector<int16_t> values(2000 * per);
    const int32_t n = int32_t(std::min<uint32_t>(driver.fn<times_values_fn>(e_get_times_and_values)(times.data(), values.data(), 2000), 2000));
    out.resize(size_t(n * count));
    for (int i = 0; i < count; ++i) {
      const measure& m = s.measures[i];
      // The measure's place within each sample. With the list 2, 5 a measure on channel 5 has
      // place 1, so its sample 3 is values[3 * 2 + 1], the eighth value.
      const size_t pos = size_t(std::find(list.begin(), list.end(), int16_t(m.channel)) - list.begin());
      // Fetched once per measure, which spares a driver call for each sample.
      const int16_t div = divider(m.channel);
      for (int32_t j = 0; j < n; ++j) out[size_t(j * count + i)] = scaled(values[size_t(j) * per + pos], div);
    }
    return n;
  }

  // Only slots with a parameter are sampled, and the list holds their channel numbers: parameters
  // in slots 0 and 2 give 1, 3. Going back to param_no therefore takes one off.
  static std::vector<int16_t> block_list(const settings& s) {
    std::vector<int16_t> list;
    for (int c = 0; c < channels; ++c)
      if (s.param_no[c] != 0) list.push_back(int16_t(c + 1));
    return list;
  }
  void block_readings(settings& s) override {
    for (int16_t c : block_list(s))
      param_store_reading(s.param_no[c - 1], scaled(driver.fn<value_fn>(e_get_value)(c), divider(c)), 0);
  }
  bool block_start(settings& s) override {
    const std::vector<int16_t> list = block_list(s);
    if (list.empty()) return false;
    // The trigger compares the driver's whole numbers, so a threshold of 25.5 with divider 10
    // becomes 255. The clamp below keeps a large product from wrapping round in the 16-bit
    // argument.
    const int32_t level = int32_t(divider(s.source) * s.threshold);
    driver.fn<trigger_fn>(e_set_trigger)(int16_t(s.trigger), int16_t(s.auto_trigger), int16_t(s.auto_trigger_ms),
                                         int16_t(s.source), int16_t(s.falling), int16_t(std::clamp(level, -32768, 32767)),
                                         int16_t(s.delay));
    interval(s.total_time, s.no_of_samples, list);
    run(s.no_of_samples, 0);
    return true;
  }
  void block_wait(const settings& s, uint32_t& limit, bool& limited) const override {
    // The longer of the two times in milliseconds: a total of 1000000 microseconds and an
    // automatic trigger after 3000 ms give 3000. The limit applies only with the automatic trigger
    // on.
    limit = uint32_t(std::max(s.total_time / 1000, s.auto_trigger_ms));
    limited = s.auto_trigger != 0;
  }
  int32_t block_fetch(settings& s, std::vector<int32_t>& times, std::vector<float>& out, int& per_sample) override {
    const std::vector<int16_t> list = block_list(s);
    per_sample = int(list.size());
    const uint32_t n = uint32_t(std::max(s.no_of_samples, 0));
    times.assign(n, 0);
    std::vector<int16_t> values(size_t(n) * list.size());
    const uint32_t got = std::min(driver.fn<times_values_fn>(e_get_times_and_values)(times.data(), values.data(), n), n);
    std::vector<int16_t> divs;
    for (int16_t c : list) divs.push_back(divider(c));
    out.resize(size_t(got) * list.size());
    // The values lie sample by sample in list order, so the remainder finds the channel: with the
    // list 1, 3 value 5 has remainder 1 and takes the divider of channel 3. An empty list leaves
    // out empty, and the remainder by zero is never formed.
    for (size_t k = 0; k < out.size(); ++k) out[k] = scaled(values[k], divs[k % list.size()]);
    return int32_t(got);
  }

  std::vector<std::string> channel_names(const settings&) const override {
    std::vector<std::string> names;
    for (int c = 1; c <= channels; ++c) {
      char text[64] = {};
      driver.fn<text_fn>(e_channel_text)(text, int16_t(c), 0);
      text[sizeof text - 1] = 0;
      // A channel without a text is shown by its number, so the list keeps nine entries and
      // slot_name can index it by slot.
      names.push_back(text[0] ? std::string(text) : std::to_string(c));
    }
    return names;
  }
  // DC, and AC RMS and frequency where the channel allows more.
  std::vector<std::pair<int, int>> kinds(const settings&, const measure& m) const override {
    uint16_t more = 0;
    driver.fn<info_fn>(e_channel_info)(nullptr, nullptr, nullptr, nullptr, &more, int16_t(m.channel));
    if (more == 0) return {{243, 0}};
    // Each pair is a text number and the kind it stands for. Kind 2 is missing, in line with
    // keep_measure, which turns it into 0.
    return {{243, 0}, {244, 1}, {245, 3}};
  }
  param_range measure_range(const settings&, const measure& m) const override {
    if (m.kind != 3) {
      // The measure is const, so a scaling that no longer fits is replaced in a copy. The driver
      // is then set to the result, since measure_range_of describes its current scaling; asking
      // for a range thus changes the driver's state.
      measure copy = m;
      apply_scaling(copy);
      driver.fn<set_scaling_fn>(e_set_scaling)(int16_t(m.channel), int16_t(copy.scaling));
    }
    return measure_range_of(m);
  }
  std::string default_name(const settings&, const measure& m) const override {
    char name[64] = {}, scaling[64] = {};
    driver.fn<text_fn>(e_channel_text)(name, int16_t(m.channel), 0);
    driver.fn<text_fn>(e_channel_text)(scaling, int16_t(m.channel), 2);
    name[63] = scaling[63] = 0;
    std::string text = name;
    // The scaling is added only if it does not already begin with the name: "Light" and "Lux" give
    // "Light Lux", while "Light" and "Light low" stay "Light". An empty name counts as such a
    // beginning, so the channel number is used then.
    if (scaling[0] && std::string(scaling).rfind(name, 0) != 0) text += std::string(" ") + scaling;
    return text.empty() ? std::to_string(m.channel) : text;
  }

  param_range block_range(const settings&, int slot) const override { return channel_range(slot + 1); }
  std::string slot_name(const settings& s, int slot) const override { return channel_names(s)[size_t(slot)]; }
  std::vector<std::string> trigger_sources(const settings& s) const override { return channel_names(s); }
  // The Source channel's scaling bounds, in its display units.
  void threshold_limits(const settings& s, double& low, double& high, int& places) const override {
    // The clamp keeps a source outside 1 to 9 from reaching the driver.
    const param_range r = channel_range(std::clamp(s.source, 1, channels));
    // A scaling may run downwards, with its minimum above its maximum, so the two are put in order
    // for the dialog.
    low = std::min(r.min, r.max);
    high = std::max(r.min, r.max);
    places = r.places;
  }
  int32_t block_achieved(settings& s, int32_t total, int32_t samples) override {
    const std::vector<int16_t> list = block_list(s);
    // Without a selected unit or a channel in use there is no time to ask for, and the answer is
    // 0.
    return set_unit(0) && !list.empty() ? interval(total, samples, list) : 0;
  }

  // A measure on a channel the unit does not have is left out.
  bool keep_measure(const settings&, measure& m) const override {
    if (m.kind == 2) m.kind = 0;  // the unit offers DC, AC RMS and frequency
    return m.channel >= 1 && m.channel <= channels;
  }

  // The temperature channel's parameters take the preference's unit.
  void update_units() {
    if (!driver.loaded()) return;
    for (int row = 0; row < converter_rows; ++row) {
      settings* s = block(row);
      // set_unit comes last in the test, so only an open converter with settings is selected; the
      // driver calls below then act on that unit.
      if (s == nullptr || !converter_table[row].is_open || !set_unit(row)) continue;
      if (sampling_mode() <= 1) {
        for (int i = 0; i < std::min(s->count, max_measures); ++i) {
          measure& m = s->measures[i];
          if (m.channel != temperature_channel || m.param_no == 0) continue;
          // The order matters: first the unit preference, then the measure's scaling, then the
          // range read back from both, or the parameter would keep the old unit.
          driver.fn<fix_fn>(e_apply_fix)(0, int16_t(prefs.fahrenheit ? 1 : 0));
          driver.fn<set_scaling_fn>(e_set_scaling)(temperature_channel, int16_t(m.scaling));
          param_define(measure_range_of(m), 0, nullptr, m.param_no);
        }
      } else if (sampling_mode() == 3 && s->param_no[temperature_channel - 1] != 0) {
        driver.fn<fix_fn>(e_apply_fix)(0, int16_t(prefs.fahrenheit ? 1 : 0));
        // In mode 3 the parameters belong to the block's slots, and the channel's current scaling
        // is used as it stands, because a block stores none of its own.
        param_define(channel_range(temperature_channel), 0, nullptr, s->param_no[temperature_channel - 1]);
      }
    }
  }
};

ebbla_model& binding() {
  static ebbla_model m;
  return m;
}

}  // namespace

PARALLEL_BINDING_OPERATIONS(ebbla, binding)
extern "C" int ebbla_device_edit_param(hwnd owner, int param) {
  // Only mode 0 is turned away, with 0 as the answer and no dialog.
  return sampling_mode() != 0 ? edit_param(binding(), owner, param) : 0;
}
extern "C" void ebbla_device_update_units() { binding().update_units(); }
