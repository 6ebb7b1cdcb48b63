// The two-channel Dravo converter on a parallel port or behind the USB
// adapter (types 14 and 15; every range of type 15 is five times wider)
// through the dravo32 driver: 12-bit counts with zero at 2047, ranges
// from 50 mV to 20 V per channel.
#include <algorithm>
#include <cctype>
#include <vector>

#include "app/bindings/classic/parallel_binding.h"
#include "app/core/bindings.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/sampling.h"
#include "app/core/measure.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/userdir.h"
#include "platform/project_constants.h"

using namespace parallel_binding;

namespace {

// The numbering continues after the shared entries of model, in the order of the names given to
// the driver object below: dravo_apply_fix stands directly after dravo_stop there. A new function
// goes at the same place in both lists, because driver.fn casts whatever it finds at an entry to
// the signature named at the call.
enum entry {
  e_apply_fix = model::e_stop + 1, e_get_value, e_get_values, e_get_times_and_values, e_set_interval, e_set_range,
  e_set_trigger, e_get_combined_values
};
serial_driver driver("dravo32.dll", 525, 3,
                     {"dravo_get_driver_version", "dravo_open_unit", "dravo_close_unit", "dravo_set_unit",
                      "dravo_get_unit_info", "dravo_is_streaming", "dravo_run", "dravo_ready", "dravo_stop",
                      "dravo_apply_fix", "dravo_get_value", "dravo_get_values", "dravo_get_times_and_values",
                      "dravo_set_interval", "dravo_set_range", "dravo_set_trigger", "dravo_get_combined_values"});

using apply_fix_fn = int16_t (*)(int16_t, int16_t);
using open_fn = int16_t (*)(int16_t);
using value_fn = int16_t (*)(int16_t);
using times_values_fn = int32_t (*)(int32_t*, int16_t*, int16_t*, int16_t);
using interval_fn = int32_t (*)(int32_t, int16_t, int16_t);
using range_fn = void (*)(int16_t, int16_t);
using trigger_fn = void (*)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t);

// Full scale in millivolts by range index (0 off and 1 automatic give the
// value a channel nothing uses receives).
constexpr int16_t range_mv[11] = {20000, 20000, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

// Every lookup in the tables of eleven entries goes through this clamp, so an index of -1 reads
// entry 0 and one of 12 reads entry 10.
int index_ok(int range) { return std::clamp(range, 0, 10); }

// The display ranges by range index, for type 14 and type 15.
struct range_record {
  const char* units;
  int places;
  float max;
};
// The rows run parallel to range_mv: index 6 is 1000 mV there and 1 V here. Units change from mV
// to V where the full scale reaches 1000 mV, the same limit at which reading switches to volts, so
// the two have to change together.
constexpr range_record ranges14[11] = {{"x", 3, 50},  {"x", 3, 50},  {"mV", 3, 50}, {"mV", 3, 100},
                                       {"mV", 2, 200}, {"mV", 1, 500}, {"V", 3, 1},   {"V", 3, 2},
                                       {"V", 3, 5},    {"V", 2, 10},   {"V", 1, 20}};
// Index 5 is 500 mV in range_mv, times five 2500 mV, hence 2.5 V here; volts already begin at
// index 4, where 200 mV becomes 1000 mV.
constexpr range_record ranges15[11] = {{"x", 3, 50},  {"x", 3, 50}, {"mV", 3, 250}, {"mV", 3, 500},
                                       {"V", 3, 1},    {"V", 3, 2.5f}, {"V", 3, 5},  {"V", 2, 10},
                                       {"V", 2, 25},   {"V", 1, 50},  {"V", 1, 100}};
const range_record& record_of(int type_code, int range) {
  return (type_code == 15 ? ranges15 : ranges14)[index_ok(range)];
}

// The full scale a reading is scaled by: five times wider for type 15.
double full_scale(const settings& s, int range) { return range_mv[index_ok(range)] * (s.type_code == 15 ? 5.0 : 1.0); }

// A count as millivolts below a full scale of 1000 mV, else as volts.
float reading(const settings& s, int range, int count) {
  // With range 4 on type 14 the full scale is 200 mV, so count 4094 gives 2047 * 200 / 2047 = 200
  // mV and count 0 gives -200. On type 15 the same range is 1000 mV, and count 4094 gives 2047 *
  // 1000 / 2047000 = 1 V.
  const double fs = full_scale(s, range);
  return float((count - 2047) * fs / (fs < 1000 ? 2047.0 : 2047000.0));
}

// Supplies the steps that differ by driver: prepare, fetch and reduce for a timed measure,
// before_single and single for one reading, and a start and fetch pair each for streams and
// blocks. The driver returns bare counts, so each path must scale them by the range index it set
// beforehand. Times passed to the driver are in microseconds.
class dravo_model : public model {
 public:
  dravo_model() : model(::driver) {
    driver.set_adapter_ports(101, 110);
    type_codes = {14, 15};
    max_measures = 10;
    block_channels = 2;
    run_timeout_ms = 5000;
    status_help = 82;
    status_limit = 256;
    block_message = true;
    measures_loaded_in_mode0 = measures_saved_in_mode0 = false;
    dialog.list_template = 2045;
    dialog.list_help = 78;
    dialog.details_template = 2044;
    dialog.details_help = 79;
    dialog.scan_min = 10;
    dialog.fresh = measure{0, 8, 0, 50000, 0, 0};
    // range_names begins with index 2 as well, so its first name stands for range 2; this offset
    // and that loop belong together.
    first_range = 2;
    block_setup_mode = 3;
    block_dialog.shape = block_shape::two_channels;
    block_dialog.block_template = 2046;
    block_dialog.block_help = 80;
    block_dialog.trigger_template = 2047;
    block_dialog.trigger_help = 81;
    block_dialog.samples_max = 1000000;
    block_dialog.total_max = 1000000000;
    block_dialog.total_min_per_sample = true;
    block_dialog.fresh_total = 10000;
    block_dialog.threshold_keeps_old = true;
    block_param_keys = {"ParamA", "ParamB"};
    // Range stops at 2 here because a measure needs a real range, whereas RangeA and RangeB of a
    // block accept 0, which means the channel is off.
    measure_keys = {
        {"Channel", key_kind::integer, 0, 0, 1, nullptr, nullptr, &measure::channel},
        {"Range", key_kind::integer, 6, 2, 10, nullptr, nullptr, &measure::range},
        {"Measurement", key_kind::integer, 0, 0, 3, nullptr, nullptr, &measure::kind},
        {"ScanTime", key_kind::long_integer, 10000, 10, 60000000, nullptr, nullptr, &measure::scan_time},
    };
    unit_keys_block = {
        {"RangeA", key_kind::integer, 5, 0, 10, &settings::range_a},
        {"RangeB", key_kind::integer, 0, 0, 10, &settings::range_b},
        {"TotalTime", key_kind::long_integer, 1000, 100, 1000000000, &settings::total_time},
        {"NoOfSamples", key_kind::long_integer, 500, 10, 1000000, &settings::no_of_samples},
        trigger_key(),
        falling_key(),
        {"Source", key_kind::integer, 0, 0, 1, &settings::source},
        {"Threshold", key_kind::real, 0, -10000, 10000, nullptr, &settings::threshold},
        delay_key(),
        auto_trigger_key(),
        auto_trigger_ms_key(),
    };
  }

  // The adapter mode of the preference [DRAVO] UseAdapter: 'N' no
  // adapter, 'Y' adapter fitted, anything else detect.
  void before_open(int, settings&) override {
    userdir_select_file(platform::constants::company_folder, platform::constants::application_id, true);
    const std::string value = profile_read_text("DRAVO", "UseAdapter", "Auto");
    profile_select_file("");
    // Only the first letter counts, in either case: "yes" gives 'Y', while an empty text is taken
    // as 'A' and so as detect. The cast to uint8_t keeps toupper defined for characters above 127,
    // which may be negative as char.
    const char c = value.empty() ? 'A' : char(std::toupper(uint8_t(value[0])));
    driver.fn<apply_fix_fn>(e_apply_fix)(0, int16_t(c == 'N' ? 1 : c == 'Y' ? 2 : 0));
  }
  int open_unit(int row, settings&) override {
    return driver.fn<open_fn>(e_open)(int16_t(converter_table[row].port)) != 0;
  }

  // The first argument is the one block_start fills with its trigger switch, so zeros drop a
  // trigger left by an earlier block. Measures and streams call this first, or their run could
  // wait for that old condition.
  void trigger_off() const { driver.fn<trigger_fn>(e_set_trigger)(0, 0, 0, 0, 0, 0, 0); }
  // Takes range indexes but hands the driver millivolts. The factor five of type 15 is left out on
  // purpose of these values: index 2 sends 50, and only full_scale turns it into 250 mV.
  void set_range(int a, int b) const { driver.fn<range_fn>(e_set_range)(range_mv[index_ok(a)], range_mv[index_ok(b)]); }

  int32_t prepare_measure(settings&, const measure& m) override {
    trigger_off();
    // Only one channel is sampled for a measure, so both can be given its range without looking up
    // which one it is.
    set_range(m.range, m.range);
    driver.fn<interval_fn>(e_set_interval)(m.scan_time, 1000, int16_t(m.channel));
    // Must stay equal to the sample count in the interval call, since scan_time was spread over
    // that many samples.
    return 1000;
  }
  int32_t fetch_measure(settings&, const measure&, int32_t samples, int32_t* times, int16_t* values) override {
    // The same buffer serves as target for both channels: just one is sampled, and its counts land
    // in values whichever it is.
    return driver.fn<times_values_fn>(e_get_times_and_values)(times, values, values, count16(samples));
  }
  float reduce(settings& s, const measure& m, const int32_t* times, const int16_t* values, int32_t n) override {
    const double fs = full_scale(s, m.range);
    // The factor is volts per count, about 0.00977 for 20000 mV, and 2047 is the count taken as
    // zero. The last argument follows the same 1000 mV limit as reading, so a measure and a single
    // value agree in their unit.
    return measure_block_int16(times, values, float(fs / 2047000.0), nullptr, 0, uint32_t(n), 2047,
                               float(m.scan_time * 1e-6), 1e-6f, uint32_t(m.kind), fs < 1000);
  }

  // Both channels take the range of the last measure on them.
  void ranges_of_measures(const settings& s) const {
    int ranges[2] = {0, 0};  // index 0: 20000 mV
    for (int i = 0; i < std::min(s.count, max_measures); ++i) ranges[s.measures[i].channel & 1] = s.measures[i].range;
    set_range(ranges[0], ranges[1]);
    busy_wait_ms(50);  // the inputs settle
  }
  // Outside a recording the ranges are set before every round; during one
  // only when the measures changed (a recording started with the settings
  // just loaded would otherwise read the unit's ranges as the measures').
  void before_single(int, settings& s) override {
    if (!recording_active() || s.list_changed) ranges_of_measures(s);
    // Cleared outside a recording too, so the first round of a recording sets the ranges again
    // only if the list changed after the last round before it.
    s.list_changed = 0;
  }
  float single(settings& s, measure& m) override {
    return reading(s, m.range, driver.fn<value_fn>(e_get_value)(int16_t(m.channel & 1)));
  }

  bool stream_start(settings& s, int32_t interval_ms) override {
    ranges_of_measures(s);
    trigger_off();
    // The total for 5000 samples in microseconds: 100 ms gives 500000000. From 430 ms on the
    // product no longer fits 32 bits, so it is formed in 64 bits and held at INT32_MAX.
    const int64_t total = std::min<int64_t>(int64_t(interval_ms) * 1000 * 5000, INT32_MAX);
    // Channel mode 2 samples both inputs whichever the measures use, which lets stream_fetch pick
    // a or b for each measure.
    driver.fn<interval_fn>(e_set_interval)(int32_t(total), 5000, 2);
    run(5000, 2);
    return true;
  }
  int32_t stream_fetch(settings& s, std::vector<float>& out) override {
    std::vector<int32_t> times(5000);
    std::vector<int16_t> a(5000), b(5000);
    // The driver's count is held between 0 and the buffer size before it sizes the output and
    // bounds the loop.
    const int32_t n = std::clamp(driver.fn<times_values_fn>(e_get_times_and_values)(times.data(), a.data(), b.data(), 5000), 0, 5000);
    const int count = std::min(s.count, max_measures);
    out.resize(size_t(n * count));
    for (int32_t j = 0; j < n; ++j)
      for (int i = 0; i < count; ++i) {
        const measure& m = s.measures[i];
        // One row per sample with one column per measure: with three measures, sample 2 of measure
        // 1 goes to index 7. Measures on the same channel each get a column of their own.
        out[size_t(j * count + i)] = reading(s, m.range, (m.channel & 1) ? b[size_t(j)] : a[size_t(j)]);
      }
    return n;
  }

  void block_readings(settings& s) override {
    if (s.range_a == 0 && s.range_b == 0) return;
    // Has to come before the reads, because the counts are scaled by these same two ranges.
    set_range(s.range_a, s.range_b);
    const int ranges[2] = {s.range_a, s.range_b};
    for (int c = 0; c < 2; ++c)
      if (s.param_no[c] != 0) param_store_reading(s.param_no[c], reading(s, ranges[c], driver.fn<value_fn>(e_get_value)(int16_t(c))), 0);
  }

  // 2 samples both channels, 0 only A and 1 only B. With both off the result is 1 as well, which
  // block_start rules out before it asks.
  static int channel_mode(const settings& s) { return s.range_a && s.range_b ? 2 : s.range_a ? 0 : 1; }

  bool block_start(settings& s) override {
    // Both channels off: nothing would feed a parameter.
    if (s.range_a == 0 && s.range_b == 0) return false;
    const int mode = channel_mode(s);
    set_range(s.range_a, s.range_b);
    const int source = s.source & 1;
    const int source_range = source ? s.range_b : s.range_a;
    const int32_t raw = int32_t(param_sensor_to_raw(s.param_no[source], s.threshold));
    // The threshold, turned back into the sensor's raw millivolts, becomes a count: 2500 mV on
    // range 8 gives 2500 * 2047 / 5000 = 1023, and with the zero added 3070. For type 15 the same
    // voltage is a fifth of that, 204, hence 2251. The product is formed in 64 bits so that a
    // large raw value cannot overflow, and the clamp keeps the level within 12 bits.
    int32_t level = int32_t(int64_t(raw) * 2047 / range_mv[index_ok(source_range)]);
    if (s.type_code == 15) level /= 5;
    level = std::clamp(level + 2047, 0, 4095);
    driver.fn<trigger_fn>(e_set_trigger)(int16_t(s.trigger), int16_t(s.auto_trigger), int16_t(s.auto_trigger_ms),
                                         int16_t(source), int16_t(s.falling), int16_t(level), int16_t(s.delay));
    driver.fn<interval_fn>(e_set_interval)(s.total_time, count16(s.no_of_samples), int16_t(mode));
    // Starts the sampling, so ranges, trigger and interval have to be set by now.
    run(s.no_of_samples, 0);
    return true;
  }
  void block_wait(const settings& s, uint32_t& limit, bool& limited) const override {
    // Milliseconds: a total of 1000000 microseconds gives 1000, plus a second of margin. An
    // automatic trigger that comes later than this moves the limit to a second after it.
    limit = uint32_t(s.total_time / 1000 + 1000);
    if (s.auto_trigger && limit < uint32_t(s.auto_trigger_ms)) limit = uint32_t(s.auto_trigger_ms + 1000);
    // A trigger without the automatic one may never come, so only then does the wait have no
    // limit.
    limited = !s.trigger || s.auto_trigger;
  }
  int32_t block_fetch(settings& s, std::vector<int32_t>& times, std::vector<float>& values, int& per_sample) override {
    const int16_t n = count16(s.no_of_samples);
    times.assign(size_t(n), 0);
    std::vector<int16_t> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    const int32_t got = std::clamp<int32_t>(driver.fn<times_values_fn>(e_get_times_and_values)(times.data(), a.data(), b.data(), n), 0, n);
    const int mode = channel_mode(s);
    per_sample = mode == 2 ? 2 : 1;
    values.resize(size_t(got * per_sample));
    for (int32_t i = 0; i < got; ++i) {
      float* v = &values[size_t(i * per_sample)];
      // With both channels on, the pointer moves on and B follows A in the same row; with B alone
      // this step is skipped and B takes the first place. The ranges must not change between
      // block_start and here, as channel_mode is worked out anew.
      if (mode != 1) *v++ = reading(s, s.range_a, a[size_t(i)]);
      if (mode != 0) *v = reading(s, s.range_b, b[size_t(i)]);
    }
    return got;
  }
  std::vector<std::string> channel_names(const settings&) const override {
    return {lang_format(104, ""), lang_format(105, "")};
  }
  std::vector<std::string> range_names(const settings& s) const override {
    std::vector<std::string> names;
    for (int r = 2; r <= 10; ++r) {
      const range_record& rec = record_of(s.type_code, r);
      names.push_back(lang_format(222, "fs", double(rec.max), rec.units));
    }
    return names;
  }
  param_range measure_range(const settings& s, const measure& m) const override {
    if (m.kind == 2) return make_range("dB", 7, 2, -80, 10);
    if (m.kind == 3) return make_range("Hz", 5, 0, 0, 10000);
    const range_record& rec = record_of(s.type_code, m.range);
    return make_range(rec.units, 7, rec.places, -rec.max, rec.max);
  }

  param_range block_range(const settings& s, int slot) const override {
    measure m;
    // Only the range is filled in, so this relies on a new measure not having kind 2 or 3, which
    // would give dB or Hz instead of the range's units.
    m.range = slot ? s.range_b : s.range_a;
    return measure_range(s, m);
  }
  std::string slot_name(const settings&, int slot) const override { return lang_format(slot ? 105 : 104, ""); }
  std::vector<std::string> trigger_sources(const settings& s) const override { return channel_names(s); }
  void threshold_limits(const settings&, double& low, double& high, int& places) const override {
    low = -10000;
    high = 10000;
    places = 3;
  }
  int32_t block_achieved(settings& s, int32_t total, int32_t samples) override {
    // The driver works on the currently selected unit, so it is chosen first; 0 tells the caller
    // that no time could be obtained.
    if (!set_unit(0)) return 0;
    return driver.fn<interval_fn>(e_set_interval)(total, count16(samples), int16_t(channel_mode(s)));
  }

  void check_block(settings& s) const override {
    // Raises the total to at least 10 microseconds a sample and never lowers it: 500 samples need
    // 5000. The minimum itself is held at 1000000000, the upper bound of the TotalTime key.
    s.total_time = std::max(s.total_time, int32_t(std::min<int64_t>(int64_t(s.no_of_samples) * 10, 1000000000)));
  }
};

// Built at the first call and then shared by the operations and the parameter dialog, so they work
// on one model.
dravo_model& binding() {
  static dravo_model m;
  return m;
}

}  // namespace

PARALLEL_BINDING_OPERATIONS(dravo, binding)
extern "C" int dravo_device_edit_param(hwnd owner, int param) {
  return sampling_mode() == 1 || sampling_mode() == 3 ? edit_param(binding(), owner, param) : 0;
}
