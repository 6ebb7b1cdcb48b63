// The Pellar two-channel oscilloscope converters on a parallel port or
// behind the USB adapter (type 16 expecting product 200, 17 product 212, 18
// product 216) through the pellar32 driver: a list of timebases and of
// input ranges found at the open, AC or DC coupling, oversampling, a
// phase between the two channels as a fifth kind of measure, and one
// triggered block of the first row timed by its timebase. Every measure
// is one block of 2000 values started on one call and fetched on a later
// one; there is no fast sampling.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/bindings/classic/parallel_binding.h"
#include "app/bindings/classic/pellar.h"
#include "app/core/bindings.h"
#include "app/core/measure.h"
#include "app/core/params.h"
#include "app/core/sampling.h"

using namespace parallel_binding;

namespace pellar_binding {

// Captures blocks of samples from the two-channel converters and turns them into parameter values,
// using the range and display tables defined first. The class plugs the driver into the shared
// frame, and the C entry points at the end hand the frame that one model. A measure passes through
// prepare_measure, run, fetch_measure and reduce; a triggered block through block_start,
// block_wait and block_fetch. open_unit has to come first, because it finds the timebases, range
// list and sample limit that the settings are checked against. A refused run or reading sets lost,
// and set_unit then fails until the unit is opened again.
const std::vector<int>& range_list(int count) {
  static const std::vector<int> ten = {0, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  static const std::vector<int> twelve = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return count == 12 ? twelve : ten;
}

// Runs parallel to range_list: the string at an index names the stored range at the same index
// there, so the two must be changed together. The dialogs rely on this when they turn a list
// position into a range.
const std::vector<int>& range_strings(int count) {
  static const std::vector<int> ten = {108, 110, 111, 112, 113, 114, 115, 116, 117, 118};
  static const std::vector<int> twelve = {108, 196, 197, 110, 111, 112, 113, 114, 115, 116, 117, 118};
  return count == 12 ? twelve : ten;
}

param_range range_record(int stored) {
  struct rec {
    const char* units;
    int places;
    float max;
  };
  static const rec recs[13] = {{"x", 4, 50},  {"V", 4, 20},  {"mV", 4, 10}, {"mV", 4, 20}, {"mV", 3, 50},
                               {"mV", 3, 100}, {"mV", 2, 200}, {"mV", 1, 500}, {"V", 4, 1},   {"V", 4, 2},
                               {"V", 3, 5},    {"V", 3, 10},  {"V", 2, 20}};
  // The clamp keeps a damaged stored value inside the table: 15 reads as 12, the 20 V range.
  const rec& r = recs[std::clamp(stored, 0, 12)];
  return make_range(r.units, 7, r.places, -r.max, r.max);
}

int fit_range(int count, int stored, bool allow_off) {
  const std::vector<int>& list = range_list(count);
  // Without allow_off a stored 0 falls through to the loop and becomes the narrowest range of the
  // list, 4 (50 mV) in the list of 10 and 2 (10 mV) in the list of 12.
  if (allow_off && stored == 0) return 0;
  // The list ascends in width, so the first hit is the narrowest that suffices: a stored 3 (20 mV)
  // becomes 4 (50 mV) on a unit with 10 ranges.
  for (int r : list)
    if (r != 0 && r >= stored) return r;
  return list.back();
}

int range_for_span(int count, float span_mv) {
  for (int r : range_list(count)) {
    const param_range rec = range_record(r);
    // Volt ranges are compared in millivolts: a span of 1500 passes over 1 V (1000) and takes 2 V
    // (2000), stored 9. Entry 0 must be skipped, as its placeholder maximum of 50 would otherwise
    // match small spans.
    if (r != 0 && rec.max * (std::strcmp(rec.units, "V") == 0 ? 1000 : 1) >= span_mv) return r;
  }
  return range_list(count).back();
}

std::string time_text(double ns) {
  char t[40];
  // A larger unit takes over only above ten of it, so the rounded text keeps at least two digits:
  // 20000 gives "20 us", while 10000 is still "10000 ns".
  if (ns > 1e10) std::snprintf(t, sizeof t, "%0.0f s", ns / 1e9);
  else if (ns > 1e7) std::snprintf(t, sizeof t, "%0.0f ms", ns / 1e6);
  else if (ns > 10000) std::snprintf(t, sizeof t, "%0.0f us", ns / 1000);
  else std::snprintf(t, sizeof t, "%0.0f ns", ns);
  return t;
}

int speed_suffix(const char* line1) {
  const char* dash = std::strchr(line1, '-');
  if (dash == nullptr) return 0;
  int v = 0;
  // The bound on v stops the loop after nine significant digits, at 999999999 at most, so the
  // product cannot overflow an int. A dash followed by no digit gives 0.
  for (const char* p = dash + 1; *p >= '0' && *p <= '9' && v < 100000000; ++p) v = v * 10 + (*p - '0');
  return v;
}

int timebase_number(const pellar_settings& s, int position) {
  // The shift applies only while both block ranges are on, so a change of range_a or range_b can
  // change which timebase a stored position means. Code that edits the ranges has to take this
  // into account, as read_block does.
  return s.product == 212 && s.speed_suffix == 100 && s.range_a != 0 && s.range_b != 0 ? position + 1 : position;
}

param_range measure_record(const pellar_settings& s, const parallel_binding::measure& m) {
  switch (m.kind) {
    case 2: return make_range("dB", 7, 2, -80, 10);
    case 3: {
      const double scan = std::max(10, m.scan_time);
      // The scan time is in microseconds and the block has 2000 samples. The low end is two
      // periods per scan, the high end three samples per period: 10000 us gives 200 Hz to about
      // 66667 Hz. The lower bound of 10 on the scan time keeps both divisions away from zero.
      return make_range("Hz", 5, 0, float(2e6 / scan), float(1e9 / (3 * scan * 1000 / 2000)));
    }
    case 4: return make_range("\xB0", 5, 1, 0, 360);
    default: {
      param_range r = range_record(m.range);
      if (s.type_code == 18) ++r.places;
      return r;
    }
  }
}

}  // namespace pellar_binding

using namespace pellar_binding;

namespace {

// These values index the driver's name list below, continuing after the frame's common entries.
// Both must keep the same order, or a call goes to another function through the wrong signature.
enum entry {
  e_get_product = model::e_stop + 1, e_set_range, e_has_relays, e_set_dc, e_set_channels, e_set_timebase,
  e_set_oversample, e_set_trigger, e_set_frequency, e_max_samples, e_get_values, e_get_single, e_get_overflow
};
// The adapter cycle's common entries: the driver has no streaming test,
// so its relay test stands in that slot and is never called through it.
serial_driver driver("pellar32.dll", 771, 3,
                     {"pellar_get_driver_version", "pellar_open_unit", "pellar_close_unit", "pellar_set_unit",
                      "pellar_get_unit_info", "pellar_has_relays", "pellar_run", "pellar_ready", "pellar_stop",
                      "pellar_get_product", "pellar_set_range", "pellar_has_relays", "pellar_set_dc",
                      "pellar_set_channels", "pellar_set_timebase", "pellar_set_oversample", "pellar_set_trigger",
                      "pellar_set_frequency", "pellar_max_samples", "pellar_get_values", "pellar_get_single",
                      "pellar_get_overflow"});

using open_fn = int16_t (*)(int16_t);
using flag_fn = int16_t (*)();
using two_fn = int16_t (*)(int16_t, int16_t);
using one_fn = int16_t (*)(int16_t);
using timebase_fn = int16_t (*)(int32_t*, char*, int16_t);
using trigger_fn = void (*)(int16_t, int16_t, int16_t, int16_t, int16_t);
using long_fn = int32_t (*)();
using run_fn = int32_t (*)(int32_t);
using values_fn = int16_t (*)(int16_t*, int16_t*, int32_t);
using single_fn = int32_t (*)(int16_t*);

// measure_record has the same 2000 written into its frequency band, so a change here must be made
// there too.
constexpr int32_t measure_values = 2000;

// The cast is unchecked. It relies on the frame's blocks being pellar_settings, which is why
// settings_size reports the size of the larger struct.
pellar_settings& ps(settings& s) { return static_cast<pellar_settings&>(s); }
const pellar_settings& ps(const settings& s) { return static_cast<const pellar_settings&>(s); }
// The key tables hold pointers to members of the base settings. This turns a member of a derived
// block into one; it may be applied only to an object that really is a T.
template <typename T>
int32_t settings::*field(int32_t T::*f) {
  return static_cast<int32_t settings::*>(f);
}

// One instance serves all rows, so what belongs to a row lives in its pellar_settings and the
// members here hold just the state of the run in hand. The frame calls the overrides; the small
// setters wrap one driver entry apiece and narrow their arguments to the driver's 16-bit types.
class pellar_model : public model {
 public:
  pellar_model() : model(::driver) {
    driver.set_adapter_ports(101, 107);
    type_codes = {16, 17, 18};
    max_measures = 10;
    block_channels = 2;
    first_channel = 0;
    adapter_cycle_always = true;  // a measure is started on one call and fetched on a later one
    measure_block = measure_values;
    run_timeout_ms = 5000;  // beyond the block's own time (prepare_measure)
    status_help = 87;
    status_text_first = true;
    busy_text = 199;
    block_timeout_records = true;
    measures_loaded_in_mode0 = false;
    measures_saved_in_mode0 = false;
    dialog.list_template = 2038;
    dialog.list_help = 83;
    dialog.details_template = 2037;
    dialog.details_help = 84;
    dialog.fresh = measure{0, 10, 0, 100000, 0, 0, 0};
    block_dialog.block_template = 2039;
    block_dialog.block_help = 85;
    block_dialog.trigger_template = 2040;
    block_dialog.trigger_help = 86;
    block_setup_mode = 3;
    // A measure's range starts at 2, so it cannot be stored as off, unlike RangeA and RangeB
    // below, which accept 0. These limits span the longest range list; keep_measure narrows the
    // values to the unit's own.
    measure_keys = {
        {"Channel", key_kind::integer, 0, 0, 1, nullptr, nullptr, &measure::channel},
        {"Range", key_kind::integer, 8, 2, 12, nullptr, nullptr, &measure::range},
        // Missing: the measure's own range (marked -1 until the measure is kept).
        {"PhaseReferenceRange", key_kind::integer, -1, -1, 12, nullptr, nullptr, &measure::reference},
        {"Measurement", key_kind::integer, 0, 0, 4, nullptr, nullptr, &measure::kind},
        {"ScanTime", key_kind::long_integer, 10000, 10, 60000000, nullptr, nullptr, &measure::scan_time},
    };
    key param_a{"ParamA", key_kind::integer, 0, 0, param_max}, param_b{"ParamB", key_kind::integer, 0, 0, param_max};
    param_a.slot = 0;
    param_b.slot = 1;
    // Fields that exist only in pellar_settings go through field(). The Timebase limit of 18
    // matches the last index of timebases[19], and a NoOfSamples of 0 is replaced by 500 in
    // check_block.
    unit_keys_block = {
        param_a,
        {"RangeA", key_kind::integer, 5, 0, 12, &settings::range_a},
        {"AcDcA", key_kind::integer, 1, 0, 1, field(&pellar_settings::acdc_a)},
        param_b,
        {"RangeB", key_kind::integer, 0, 0, 12, &settings::range_b},
        {"AcDcB", key_kind::integer, 1, 0, 1, field(&pellar_settings::acdc_b)},
        {"Timebase", key_kind::integer, 0, 0, 18, field(&pellar_settings::timebase)},
        {"Oversample", key_kind::integer, 1, 1, 16, field(&pellar_settings::oversample)},
        {"NoOfSamples", key_kind::long_integer, 500, 0, 2147483647, &settings::no_of_samples},
        trigger_key(),
        falling_key(),
        {"Source", key_kind::integer, 0, 0, 2, &settings::source},
        {"Threshold", key_kind::real, 0, -20000, 20000, nullptr, &settings::threshold},
        delay_key(),
        auto_trigger_key(),
        auto_trigger_ms_key(),
    };
  }

  size_t settings_size() const override { return sizeof(pellar_settings); }

  // The range list by type before a unit says more (type 17: its fastest
  // timebase decides at the open).
  void init(settings& s) const override {
    pellar_settings& p = ps(s);
    // open_unit compares this expected product with the one the driver reports, so it must be set
    // before that test.
    p.product = s.type_code == 16 ? 200 : s.type_code == 17 ? 212 : 216;
    p.full_scale = s.type_code == 18 ? 32767 : 2048;
    p.range_count = s.type_code == 16 ? 10 : 12;
    s.channels = 2;
    p.oversample = 1;
  }

  bool is_streaming() const override { return false; }
  bool ready() const override { return driver.fn<long_fn>(e_ready)() != 0; }
  // run returns nothing and is given no settings block, so the driver's answer waits in ran_ until
  // after_run or block_start turns it into the lost mark.
  void run(int32_t samples, int) const override { ran_ = driver.fn<run_fn>(e_run)(samples) != 0; }
  // A unit that refused its last run or reading is not selected: the
  // frame opens it again, its readings invalid meanwhile.
  bool set_unit(int row) const override {
    const settings* s = block(row);
    return model::set_unit(row) && !(s != nullptr && ps(*s).lost);
  }
  void after_run(settings& s) override {
    if (!ran_) ps(s).lost = 1;
  }
  void run_timed_out(settings& s) override { ps(s).lost = 1; }
  // Fetches both channels in one call, so v needs room for two values. On failure the unit is
  // marked lost and the caller must not use v.
  bool single_values(settings& s, int16_t* v) const {
    const bool got = driver.fn<single_fn>(e_get_single)(v) != 0;
    if (!got) ps(s).lost = 1;
    return got;
  }

  // code is the stored range minus 2, so a stored 8 (1 V) is sent as 6. block_start uses the
  // returned value as the channel's full scale when it works out the trigger level.
  int16_t set_range(int channel, int code) const { return driver.fn<two_fn>(e_set_range)(int16_t(channel), int16_t(code)); }
  void set_dc(int channel, int dc) const { driver.fn<two_fn>(e_set_dc)(int16_t(channel), int16_t(dc)); }
  void set_channels(int c) const { driver.fn<one_fn>(e_set_channels)(int16_t(c)); }
  void set_oversample(int f) const { driver.fn<one_fn>(e_set_oversample)(int16_t(f)); }
  // Returns whether the unit takes the timebase. sample_time is cleared first, so it stays 0
  // unless the driver fills it in.
  bool set_timebase(int timebase, int32_t& sample_time) const {
    char slow = 0;
    sample_time = 0;
    return driver.fn<timebase_fn>(e_set_timebase)(&sample_time, &slow, int16_t(timebase)) != 0;
  }
  void set_trigger(int enabled, int source, int falling, int delay, int level) const {
    driver.fn<trigger_fn>(e_set_trigger)(int16_t(enabled), int16_t(source), int16_t(falling), int16_t(delay),
                                         int16_t(level));
  }

  // Opens the unit, finds out what it can do, checks that it is the expected product, then fits
  // the row's stored settings to it. Returns 1 when the unit is usable and 0 otherwise; after a
  // wrong product the unit is closed again and the status text says why.
  int open_unit(int row, settings& s) override {
    pellar_settings& p = ps(s);
    const int16_t port = int16_t(converter_table[row].port);
    // Cleared before the attempt, since set_unit refuses the row for as long as the mark stands.
    p.lost = 0;
    if (driver.fn<open_fn>(e_open)(port) == 0) return 0;
    serial_binding::set_status(row, "");
    p.has_relays = driver.fn<flag_fn>(e_has_relays)() != 0;
    p.timebase_count = 0;
    set_oversample(1);
    set_channels(0);
    // Tries each timebase with channel A alone and no oversampling, and keeps the sample times of
    // those accepted. The bound of 19 is the size of the timebases array.
    for (int t = 0; t < 19; ++t) {
      int32_t st = 0;
      if (set_timebase(t, st)) p.timebases[p.timebase_count++] = st;
    }
    init(s);
    // This has to follow init, which puts range_count back to the type's default. A fastest sample
    // time of 100 ns means the list of 12; 50 ns or less, or no timebase at all, means the list of
    // 10.
    if (s.type_code == 17) p.range_count = p.timebase_count > 0 && p.timebases[0] > 50 ? 12 : 10;
    const int found = driver.fn<flag_fn>(e_get_product)();
    if (found != p.product) {
      char text[80];
      std::snprintf(text, sizeof text, "Expected a Pellar %d unit, found a Pellar %d", p.product, found);
      serial_binding::set_status(row, text);
      close_unit(port);
      return 0;
    }
    // The trials above left the unit on some other timebase. It is put back to a plain state
    // before the sample limit is read, so that max_samples stands for one channel without
    // oversampling.
    set_trigger(0, 0, 0, 0, 0);
    set_channels(0);
    set_oversample(1);
    int32_t st = 0;
    set_timebase(0, st);
    p.max_samples = driver.fn<long_fn>(e_max_samples)();
    char line1[80] = {};
    info_line(line1, sizeof line1, 1, port);
    p.speed_suffix = speed_suffix(line1);
    s.list_changed = 1;
    // Ranges loaded before the unit's list was known.
    for (int i = 0; i < std::min(s.count, max_measures); ++i) keep_measure(s, s.measures[i]);
    // Comes last because it needs the range count, timebase list, speed suffix and sample limit
    // found above.
    check_block(s);
    return 1;
  }

  void delete_params_on_reset(settings&) override {}

  // ---- the measure cycle ----
  int32_t prepare_measure(settings& s, const measure& m) override {
    pellar_settings& p = ps(s);
    const int other = 1 - m.channel;
    // A phase needs both channels in the same block, so the other one is set up too, on the
    // reference range and AC coupled. Other kinds capture their own channel alone.
    if (m.kind == 4) {
      set_channels(2);
      set_range(other, fit_range(p.range_count, m.reference, false) - 2);
      set_dc(other, 0);
    } else {
      set_channels(m.channel);
    }
    // The subtraction needs a stored range of at least 2, which keep_measure ensures.
    set_range(m.channel, m.range - 2);
    set_trigger(0, 0, 0, 0, 1000);
    set_oversample(1);
    // Kind 0 is taken DC coupled; the other kinds are AC coupled, so the signal's constant part
    // does not enter them.
    set_dc(m.channel, m.kind == 0 ? 1 : 0);
    // From timebase 1, the next one while it is accepted and its 2000
    // samples are shorter than the scan time.
    int t = 1;
    int32_t chosen = 0, next = 0;
    set_timebase(t, chosen);
    // A scan time of 10000 us is 10,000,000 ns, so sample times below 5000 ns are taken. Both
    // products need 64 bits: 2000 samples pass the 32-bit limit from a sample time of about 1.07
    // ms.
    while (set_timebase(t + 1, next) && int64_t(measure_values) * next < int64_t(m.scan_time) * 1000) {
      ++t;
      chosen = next;
    }
    // The loop's last trial may have left the unit on the timebase that was turned down for
    // length, so the chosen one is set again.
    set_timebase(t, chosen);
    // Kept in seconds for the timeout below and for reduce: 4000 ns x 2000 samples is 0.008 s.
    p.block_duration = float(double(chosen) * 1e-9 * measure_values);
    // A block not ready 5 s after its time is a unit lost.
    run_timeout_ms = uint32_t(p.block_duration * 1000) + 5000;
    return measure_values;
  }
  int32_t fetch_measure(settings&, const measure& m, int32_t samples, int32_t*, int16_t* values) override {
    // Both channels are kept, not just the measured one, because reduce takes the phase reference
    // from these buffers. They are zeroed first, so a place the driver leaves unwritten reads as
    // 0.
    a_.assign(size_t(samples), 0);
    b_.assign(size_t(samples), 0);
    driver.fn<values_fn>(e_get_values)(a_.data(), b_.data(), samples);
    const std::vector<int16_t>& main = m.channel == 0 ? a_ : b_;
    std::copy(main.begin(), main.end(), values);
    return samples;
  }
  // Volts per count of a stored range.
  static float volts_per_count(const pellar_settings& p, int stored) {
    const param_range r = range_record(stored);
    // Millivolt ranges are divided by 1000 so that both channels of a phase are in volts: on a
    // 2048-count unit the 1 V range gives about 0.000488 V per count and the 10 mV range about
    // 0.00000488 V.
    return float(r.max / std::max(1, p.full_scale) / (std::strcmp(r.units, "mV") == 0 ? 1000.0 : 1.0));
  }
  // Must follow the fetch_measure of the same measure, since the other channel comes from a_ or b_
  // and not from an argument. It is passed on for a phase only.
  float reduce(settings& s, const measure& m, const int32_t*, const int16_t* values, int32_t n) override {
    const pellar_settings& p = ps(s);
    const bool phase = m.kind == 4;
    const std::vector<int16_t>& other = m.channel == 0 ? b_ : a_;
    return measure_block_int16(nullptr, values, volts_per_count(p, m.range), phase ? other.data() : nullptr,
                               phase ? volts_per_count(p, m.reference) : 0, uint32_t(n), 0, p.block_duration, 1e-9f,
                               uint32_t(m.kind), std::strcmp(range_record(m.range).units, "mV") == 0);
  }

  // ---- single readings ----
  float reading(const pellar_settings& p, int stored, int16_t count) const {
    // The result is in the range's own unit, unlike volts_per_count: 1024 counts of 2048 on the
    // 100 mV range read as 50, in mV.
    return float(double(count) * range_record(stored).max / std::max(1, p.full_scale));
  }
  float single(settings& s, measure& m) override {
    set_dc(m.channel, 1);
    set_range(m.channel, m.range - 2);
    int16_t v[2] = {0, 0};
    if (!single_values(s, v)) return READING_INVALID;
    return reading(ps(s), m.range, v[std::clamp(m.channel, 0, 1)]);
  }

  bool stream_start(settings&, int32_t) override { return false; }
  int32_t stream_fetch(settings&, std::vector<float>&) override { return 0; }

  // ---- block mode ----
  int stored_range(const settings& s, int slot) const { return slot == 0 ? s.range_a : s.range_b; }
  int acdc(const settings& s, int slot) const { return slot == 0 ? ps(s).acdc_a : ps(s).acdc_b; }

  void block_readings(settings& s) override {
    for (int slot = 0; slot < 2; ++slot) {
      // A channel that is off (stored 0) still gets a valid code: 10, the widest range of 20 V.
      set_range(slot, stored_range(s, slot) >= 2 ? stored_range(s, slot) - 2 : 10);
      set_dc(slot, acdc(s, slot));
    }
    int16_t v[2] = {0, 0};
    const bool got = single_values(s, v);
    // Slots without a parameter are passed over. When the reading failed, the others are marked
    // invalid instead of keeping an old value.
    for (int slot = 0; slot < 2; ++slot)
      if (s.param_no[slot] != 0)
        param_store_reading(s.param_no[slot], got ? reading(ps(s), stored_range(s, slot), v[slot]) : READING_INVALID, 0);
  }

  // Sets up the unit and starts the block. It returns false when no channel is on, the trigger has
  // no usable source, no samples or sample time result, or the driver refuses the run; just the
  // last of these marks the unit lost.
  bool block_start(settings& s) override {
    pellar_settings& p = ps(s);
    int full[2] = {0, 0};
    for (int slot = 0; slot < 2; ++slot) {
      full[slot] = set_range(slot, stored_range(s, slot) >= 2 ? stored_range(s, slot) - 2 : 10);
      set_dc(slot, acdc(s, slot));
    }
    if (s.range_a == 0 && s.range_b == 0) return false;
    set_channels(s.range_a != 0 && s.range_b != 0 ? 2 : s.range_a != 0 ? 0 : 1);
    // The trigger level in counts of the source channel's full scale; a
    // source without one (a range the unit lacks, the external input)
    // gives no level, and a triggered block then cannot be captured.
    int level = 0;
    // The external input, source 2, has no range and so no full scale here.
    const int source_full = s.source >= 0 && s.source < 2 ? full[s.source] : 0;
    if (source_full > 0) {
      float x = s.threshold;
      if (source_full > 1000) x *= 1000;
      const float raw = s.source < 2 && s.param_no[s.source] != 0 ? param_sensor_to_raw(s.param_no[s.source], x) : x;
      // With a threshold of 1.5, a returned full scale of 5000 and no parameter on the source
      // channel, x becomes 1500 and the level 2048 x 1500 / 5000 = 614 counts.
      level = int(int16_t(int64_t(double(p.full_scale) * raw / source_full)));
    } else if (s.trigger) {
      return false;
    }
    set_trigger(s.trigger, s.source, s.falling, s.delay, level);
    set_oversample(std::clamp(p.oversample, 1, 16));
    int32_t st = 0;
    set_timebase(timebase_number(p, p.timebase), st);
    p.sample_time = st;
    // Asked again here, after channels, oversampling and timebase are set, because the limit
    // stored at the open was read with one channel and no oversampling.
    const int32_t most = driver.fn<long_fn>(e_max_samples)();
    p.block_samples = std::max(0, std::min(s.no_of_samples, most));
    if (p.block_samples <= 0 || p.sample_time <= 0) return false;
    run(p.block_samples, 0);
    if (!ran_) p.lost = 1;
    return ran_;
  }
  void block_wait(const settings& s, uint32_t& limit, bool& limited) const override {
    const pellar_settings& p = ps(s);
    // 500 samples of 1000 ns with oversampling 4 take 2 ms.
    const double ms = double(p.sample_time) * 1e-6 * std::max(1, p.oversample) * p.block_samples;
    // The longer of the block's own time and the auto-trigger time counts. The cap of 4e9 keeps
    // the conversion within 32 unsigned bits.
    limit = uint32_t(std::clamp<double>(std::max<double>(ms, s.auto_trigger_ms), 0, 4e9));
    limited = s.auto_trigger != 0;
  }
  void block_waited(settings&) override { stop(); }
  int32_t block_fetch(settings& s, std::vector<int32_t>&, std::vector<float>& out, int& per_sample) override {
    const pellar_settings& p = ps(s);
    const int32_t n = p.block_samples;
    std::vector<int> slots;
    for (int slot = 0; slot < 2; ++slot)
      if (stored_range(s, slot) != 0) slots.push_back(slot);
    // Only channels in use are delivered, interleaved by sample: with both on, out holds A0, B0,
    // A1, B1 and so on; with one on, just its values.
    per_sample = int(slots.size());
    a_.assign(size_t(n), 0);
    b_.assign(size_t(n), 0);
    driver.fn<values_fn>(e_get_values)(a_.data(), b_.data(), n);
    out.resize(size_t(n) * slots.size());
    for (int32_t j = 0; j < n; ++j)
      for (size_t k = 0; k < slots.size(); ++k)
        out[size_t(j) * slots.size() + k] =
            reading(p, stored_range(s, slots[k]), (slots[k] == 0 ? a_ : b_)[size_t(j)]);
    return n;
  }
  // Sample j at j x t, moved by the trigger's delay (64-bit nanoseconds).
  int64_t block_time_ns(const settings& s, const std::vector<int32_t>&, int32_t i) const override {
    const pellar_settings& p = ps(s);
    // The delay is a percentage of the block: -50 with 500 samples of 1000 ns gives -250000 ns,
    // which puts sample 250 at time 0.
    const int64_t offset = s.trigger ? int64_t(s.delay) * p.sample_time * p.block_samples / 100 : 0;
    return int64_t(i) * p.sample_time + offset;
  }
  int64_t block_interval_ns(const settings& s, int32_t) const override { return ps(s).sample_time; }

  // ---- settings ----
  // A measure's ranges are the unit's; a missing phase reference is the
  // measure's own range.
  bool keep_measure(const settings& s, measure& m) const override {
    const pellar_settings& p = ps(s);
    m.range = fit_range(p.range_count, m.range, false);
    // The range must be fitted first, since a missing reference copies it: with the list of 10,
    // range 2 and reference -1 both end as 4.
    m.reference = m.reference < 0 ? m.range : fit_range(p.range_count, m.reference, false);
    return true;
  }
  void check_block(settings& s) const override {
    pellar_settings& p = ps(s);
    s.range_a = fit_range(p.range_count, s.range_a, true);
    s.range_b = fit_range(p.range_count, s.range_b, true);
    // The ranges have to be fitted before this, because timebase_number looks at them. When the
    // fastest timebase is left out, 19 timebases leave 18 positions, 0 to 17.
    const int listed = p.timebase_count - timebase_number(p, 0);
    if (listed > 0) p.timebase = std::min(p.timebase, listed - 1);
    p.oversample = std::clamp(p.oversample, 1, 16);
    if (s.no_of_samples == 0) s.no_of_samples = 500;
    // The stored limit is for no oversampling, so it is divided by the factor, which must already
    // be at least 1. Before an open it is 0 and sets no bound.
    const int32_t most = p.max_samples > 0 ? p.max_samples / p.oversample : INT32_MAX;
    // std::clamp requires its low bound not to exceed the high one. The min and max keep that true
    // even when the unit has room for fewer than 10 samples.
    s.no_of_samples = std::clamp(s.no_of_samples, std::min<int32_t>(10, most), std::max<int32_t>(10, most));
  }

  param_range measure_range(const settings& s, const measure& m) const override { return measure_record(ps(s), m); }
  int details_dialog(hwnd owner, int row, measure& e) override {
    settings* s = block(row);
    return s ? pellar_binding::details_dialog(owner, ps(*s), e, dialog.details_help) : 0;
  }
  int block_dialog_own(hwnd owner) override {
    settings* s = block(0);
    if (s == nullptr) return 0;
    return pellar_binding::block_dialog(owner, ps(*s), block_dialog.block_help,
                                        [this](hwnd dlg) { trigger_setup(*this, dlg); });
  }
  // The order follows the stored source: channel A, channel B, external input.
  std::vector<std::string> trigger_sources(const settings&) const override {
    return {dialog_help::text(104), dialog_help::text(105), dialog_help::text(106)};
  }
  void threshold_limits(const settings&, double& low, double& high, int& places) const override {
    low = -20000;
    high = 20000;
    places = 3;
  }
  param_range block_range(const settings& s, int slot) const override { return range_record(stored_range(s, slot)); }

 private:
  // Scratch for both fetches and shared by all rows, so a further fetch replaces what reduce would
  // read.
  mutable std::vector<int16_t> a_, b_;
  mutable bool ran_ = true;  // the last run was started
};

// Built on the first call and then kept, so the model and its key tables are not made before
// something needs them.
pellar_model& binding() {
  static pellar_model m;
  return m;
}

}  // namespace

extern "C" int pellar_device_open(int row) { return parallel_binding::open(binding(), row); }
extern "C" int pellar_device_status(int row) { return parallel_binding::status(binding(), row); }
extern "C" void pellar_device_close(int row) { parallel_binding::close(binding(), row); }
extern "C" void pellar_device_reset(int row) { parallel_binding::reset(binding(), row); }
extern "C" void pellar_device_request(int row) { parallel_binding::request(binding(), row); }
extern "C" void pellar_device_block_capture(hwnd owner) { parallel_binding::block_capture(binding(), owner); }
extern "C" void pellar_device_load_settings() { parallel_binding::load_settings(binding()); }
extern "C" void pellar_device_save_settings() { parallel_binding::save_settings(binding()); }
extern "C" int pellar_device_setup(hwnd owner, int row) {
  // The row has to be proved valid before it indexes the table, so the order of the two tests
  // matters.
  if (!converter_row_valid(row) || !converter_table[row].is_open) return 0;
  return sampling_mode() == 3 ? parallel_binding::block_setup(binding(), owner)
                              : parallel_binding::setup(binding(), owner, row);
}
extern "C" int pellar_device_edit_param(hwnd owner, int param) {
  return parallel_binding::edit_param(binding(), owner, param);
}
