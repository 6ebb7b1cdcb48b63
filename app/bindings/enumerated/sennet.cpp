/*
 * Connects rows of the converter table to units of the Sennet driver and turns their counts into
 * parameter readings in millivolts. The frame object loads the driver and opens, closes and
 * reconnects units, while the free functions reach the driver through its small wrappers. In real
 * time each request finishes at most one pending conversion and starts the next; in streaming each
 * collect call sets up the run or fetches a batch of samples. Both work on the row's
 * sennet_settings, whose marks tell the next call what must be sent to the unit first. The
 * remaining functions drive digital lines from alarms, park the second input of a differential
 * pair, and load and save the settings.
 */
#include "app/bindings/enumerated/sennet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/datafile.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "drivers/outside/sennet.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace {

namespace ui = platform::ui;
namespace sd = sennet_driver;

// ---- the driver's entries, in binding order ----

enum entry : size_t {
  // Each value is an index into sd::entry_names, so both lists must keep the same order. A shifted
  // entry would make a wrapper call one driver function through another one's type.
  e_info, e_open, e_open_async, e_open_progress, e_close, e_set_mains, e_set_digital, e_get_single,
  e_collect_async, e_ready, e_get_single_async, e_acknowledge, e_min_max, e_set_analog, e_set_interval,
  e_run, e_stop, e_enabled_count, e_get_values, e_get_times_and_values,
};

// Lies above the over-range values, which start at -2e30 and -4e30, so a missing reading can be
// told from an input beyond its limits.
constexpr float reading_invalid = -1e30f;
// Values a streamed buffer holds at most per sample and samples per fetch.
constexpr int32_t values_per_fetch = 500;
// A pending conversion that is not ready after its longest conversion time
// and this margin is given up.
constexpr uint32_t conversion_margin_ms = 2000;

enumerated::binding_profile sennet_profile() {
  // The driver's errors: 5 it could not start, 4 the system is not supported.
  enumerated::binding_profile p = enumerated::handle_returning(
      {sennet_type_code, sd::file_name, sd::min_version, {std::begin(sd::entry_names), std::end(sd::entry_names)},
       {{"20", 20, 5020}, {"24", 24, 5024}}, sd::product_id, 128},
      {sd::line_last_open_error, sd::line_unit_error, uint32_t(sd::unit_error_gone), 5, 4});
  p.numbered_variants = true;
  return p;
}

// Supplies the steps the shared binding leaves to each driver and wraps the sampling calls with
// their types. The wrappers return the same 0 for a missing entry as for a failed call, so callers
// need one check for both.
class sennet_frame final : public enumerated::binding {
 public:
  sennet_frame() : binding(sennet_profile()) {}

  void* new_settings(int32_t variant) override { return sennet_new_settings(variant); }
  // The pointer has to be cast back to its real type, as deleting through void* is undefined. It
  // pairs with the new in sennet_new_settings.
  void delete_settings(void* settings) override { delete static_cast<sennet_settings*>(settings); }
  // The binding reads every row of its own when one is reopened.
  void load_row_settings(int) override {
    for (int r = 0; r < converter_rows; ++r) sennet_load_row_settings(r);
  }
  void reset(int row) override { sennet_device_reset(row); }
  void stop_marks(int row) override {
    // Forgets the conversion under way and the place in the round, and marks the mains and digital
    // setup as due. The next request then starts from the first input and configures the unit
    // again.
    if (sennet_settings* s = sennet_record(row)) {
      s->conversion_pending = 0;
      s->channel_position = 0;
      s->reconfigure = 1;
      s->digital_update = 1;
      s->streaming_active = 0;
    }
  }
  reconnect_procedure reconnect_proc() const override { return sennet_device_reconnect; }

  // ---- the sampling calls; a failure (0) when not loaded ----
  int16_t set_mains(int16_t h, int16_t on) {
    auto f = entry<sennet_set_mains_fn>(e_set_mains);
    return f ? f(h, on) : 0;
  }
  int16_t set_digital(int16_t h, int16_t mask, int16_t levels, int16_t inputs) {
    auto f = entry<sennet_set_digital_io_channel_fn>(e_set_digital);
    return f ? f(h, mask, levels, inputs) : 0;
  }
  int16_t digital_levels(int16_t h, int32_t& levels) {
    auto f = entry<sennet_get_single_value_fn>(e_get_single);
    // Asks for the digital levels alone: the conversion arguments are zero and no place for an
    // analog value is passed.
    return f ? f(h, 0, 0, 0, 0, nullptr, &levels) : 0;
  }
  int16_t collect_async(int16_t h, int channel, int range, int conversion_time, int single_ended) {
    auto f = entry<sennet_collect_single_value_async_fn>(e_collect_async);
    return f ? f(h, int16_t(channel), int16_t(range), int16_t(conversion_time), int16_t(single_ended)) : 0;
  }
  int16_t ready(int16_t h) {
    auto f = entry<sennet_ready_fn>(e_ready);
    return f ? f(h) : 0;
  }
  int16_t fetch(int16_t h, int32_t& count, int16_t& overflow) {
    auto f = entry<sennet_get_single_value_async_fn>(e_get_single_async);
    return f ? f(h, &count, &overflow) : 0;
  }
  int16_t acknowledge(int16_t h) {
    auto f = entry<sennet_acknowledge_fn>(e_acknowledge);
    return f ? f(h) : 0;
  }
  int16_t min_max(int16_t h, int32_t& minimum, int32_t& maximum, int input) {
    auto f = entry<sennet_get_min_max_adc_counts_fn>(e_min_max);
    // Takes the input counted from 0 and adds the 1 itself, unlike set_analog and collect_async,
    // whose callers pass the number counted from 1.
    return f ? f(h, &minimum, &maximum, int16_t(input + 1)) : 0;
  }
  int16_t set_analog(int16_t h, int channel, int enabled, int range, int single_ended) {
    auto f = entry<sennet_set_analog_in_channel_fn>(e_set_analog);
    return f ? f(h, int16_t(channel), int16_t(enabled), int16_t(range), int16_t(single_ended)) : 0;
  }
  int16_t set_interval(int16_t h, int32_t scan, int conversion_time) {
    auto f = entry<sennet_set_interval_fn>(e_set_interval);
    return f ? f(h, scan, int16_t(conversion_time)) : 0;
  }
  int16_t run(int16_t h) {
    auto f = entry<sennet_run_fn>(e_run);
    return f ? f(h, 10000, 2) : 0;
  }
  int16_t stop(int16_t h) {
    auto f = entry<sennet_stop_fn>(e_stop);
    return f ? f(h) : 0;
  }
  int16_t enabled_count(int16_t h, int16_t& n) {
    auto f = entry<sennet_get_number_of_enabled_channels_fn>(e_enabled_count);
    // Set to 0 first, so the caller finds no channels and not an old number when the entry is
    // missing.
    n = 0;
    return f ? f(h, &n) : 0;
  }
  int32_t get_values(int16_t h, int32_t* values, int16_t& overflow, int32_t max) {
    auto f = entry<sennet_get_values_fn>(e_get_values);
    overflow = 0;
    return f ? f(h, values, &overflow, max) : 0;
  }
};

sennet_frame& frame() {
  static sennet_frame f;
  return f;
}

int16_t handle_of(int row) { return int16_t(converter_table[row].port); }
void mark_lost(int row) { converter_table[row].link_state = link_lost; }

// A line's status is 0 for an input, 1 for an output and 2 for not used. For four lines with
// status 0, 1, 2, 1, of which only the second is switched on, the mask is 0b1110, the levels
// 0b0010 and the inputs flag 1.
void digital_setup(int16_t h, sennet_settings& s) {
  int16_t mask = 0, levels = 0, inputs = 0;
  for (int i = 0; i < std::min(s.digital_count, sennet_max_digital); ++i) {
    const sennet_digital_channel& d = s.digital[i];
    if (d.status != 0) mask = int16_t(mask | (1 << i));
    // output_state holds one bit for each analog input whose alarm is on, so the line stays high
    // as long as at least one bit is left.
    if (d.status == 1 && d.output_state != 0) levels = int16_t(levels | (1 << i));
    if (d.status == 0) inputs = 1;
  }
  frame().set_digital(h, mask, levels, inputs);
}

bool any_digital_input(const sennet_settings& s) {
  for (int i = 0; i < std::min(s.digital_count, sennet_max_digital); ++i)
    if (s.digital[i].status == 0) return true;
  return false;
}

// Reads and stores the digital input lines; false when the unit is gone
// (the row then is lost).
bool read_digital_inputs(int row, sennet_settings& s) {
  if (!any_digital_input(s)) return true;
  int32_t levels = 0;
  const int16_t h = handle_of(row);
  // A failed read while the unit is still there is not a loss: the readings keep their old values
  // and the caller carries on.
  if (!frame().digital_levels(h, levels)) {
    if (frame().unit_gone(h)) {
      mark_lost(row);
      return false;
    }
    return true;
  }
  for (int i = 0; i < std::min(s.digital_count, sennet_max_digital); ++i)
    if (s.digital[i].status == 0) param_store_reading(s.digital[i].param_no, float((levels >> i) & 1), 0);
  return true;
}

float over_range_value(bool at_minimum, double full_scale_mv) {
  return float((at_minimum ? -2e30 : -4e30) - full_scale_mv * 1e25);
}

// An input can be enabled and still be out of use, when its pair is measured differentially and it
// has been parked.
bool in_use(const sennet_analog_channel& a) { return a.enabled && a.available; }

}  // namespace

enumerated::binding& sennet_binding() { return frame(); }

// The type is checked before the cast, as the settings pointer of another binding's row leads to a
// different structure. Callers get null for a bad row number, a foreign row or a row with no
// settings.
sennet_settings* sennet_record(int row) {
  if (!converter_row_valid(row)) return nullptr;
  const converter_row& r = converter_table[row];
  return r.type_code == sennet_type_code ? static_cast<sennet_settings*>(r.settings) : nullptr;
}

sennet_settings* sennet_new_settings(int32_t variant) {
  auto* s = new sennet_settings{};
  // Any variant other than 20 is treated as 24. Variant 20 gets 8 inputs, no digital lines and
  // ranges 0 to 1; variant 24 gets 16 inputs, 4 lines and ranges 0 to 6.
  const bool wide = variant != 20;
  s->variant = wide ? 24 : 20;
  s->analog_count = wide ? 16 : 8;
  s->digital_count = wide ? 4 : 0;
  s->max_range = wide ? 6 : 1;
  s->min_range = 0;
  for (sennet_analog_channel& a : s->analog) a.range = s->max_range;
  return s;
}

// Each step up halves the range: 0 is 2500 mV, 1 is 1250 mV and 6 is 39.0625 mV. The highest range
// number is therefore the most sensitive one.
double sennet_full_scale_mv(int range) { return 2500.0 / double(1 << std::clamp(range, 0, 6)); }

param_range sennet_range_record(int range) {
  // Whole numbers for the parameter's limits, such as 313 for 312.5. The conversion of counts uses
  // the exact value from sennet_full_scale_mv instead.
  static const float limits[7] = {2500, 1250, 625, 313, 156, 78, 39};
  param_range r;
  std::snprintf(r.units, sizeof r.units, "mV");
  r.width = 7;
  r.places = 3;
  r.max = limits[std::clamp(range, 0, 6)];
  r.min = -r.max;
  return r;
}

// Visits the first inputs of all pairs and then the second ones. With 16 inputs, positions 0 to 7
// give 0, 2, up to 14, and positions 8 to 15 give 1, 3, up to 15.
int sennet_channel_order(const sennet_settings& s, int position) {
  const int half = s.analog_count / 2;
  return position < half ? 2 * position : 2 * (position - half) + 1;
}

// The result has the unit of full_scale_mv, so it is in millivolts. Negative counts are scaled by
// the minimum and others by the maximum, as the two ends may differ in size: half the maximum at
// 2500 mV gives 1250.
float sennet_counts_to_volts(int16_t handle, int32_t count, double full_scale_mv, int input) {
  int32_t minimum = 0, maximum = 0;
  if (!frame().min_max(handle, minimum, maximum, input)) return reading_invalid;
  const double divisor = count < 0 ? -double(minimum) : double(maximum);
  // Guards the division when the driver reports no usable limit for that sign.
  if (divisor <= 0) return reading_invalid;
  return float(double(count) / divisor * full_scale_mv);
}

// ---- the frame's operations ----

int sennet_device_count_units() { return frame().count_units(); }
int sennet_device_enum_step(int16_t* progress, int32_t* count) { return frame().enum_step(progress, count); }
int sennet_device_unit_serial(int index, char* out, int size) { return frame().unit_serial(index, out, size); }
int sennet_device_unit_variant(int index, char* out, int size) { return frame().unit_variant(index, out, size); }
int sennet_device_variant_name(int variant, char* out) { return frame().variant_name(variant, out); }
int sennet_device_open_unit(int index, int row, int drop_rest) { return frame().open_unit(index, row, drop_rest); }
void sennet_device_keep_units(uint8_t drop_now) { frame().keep_units(drop_now != 0); }
void sennet_device_drop_units() { frame().drop_units(); }
int sennet_device_unit_info(hwnd owner, int index, int row) { return frame().unit_info(owner, index, row); }
void sennet_device_close(int row) { frame().close(row); }
void sennet_device_disconnect(int row) { frame().disconnect(row); }
void* sennet_device_create_offline(int variant) { return frame().create_offline(variant); }
int32_t sennet_device_reconnect(converter_row* table, int row, hwnd progress, int product_id) {
  return frame().reconnect(table, row, progress, product_id);
}

void sennet_device_reset(int row) {
  sennet_settings* s = sennet_record(row);
  if (!s) return;
  for (int i = 0; i < std::min(s->analog_count, sennet_max_analog); ++i) {
    sennet_analog_channel& a = s->analog[i];
    // An input that is not enabled is skipped. For the others the parameter is deleted before its
    // number is cleared, since the number is what finds it.
    if (!a.enabled) continue;
    param_delete(a.param_no);
    a.param_no = 0;
    a.enabled = 0;
    a.available = 1;
  }
  for (int i = 0; i < std::min(s->digital_count, sennet_max_digital); ++i) {
    sennet_digital_channel& d = s->digital[i];
    if (d.status == 2) continue;
    param_delete(d.param_no);
    d.param_no = 0;
    d.status = 2;
  }
}

// ---- real time ----

void sennet_device_request(int row, int* stop, int skip) {
  // Whatever path the request leaves by, a caller waiting for the flag to
  // be cleared goes on (it starts no new conversion with the flag set).
  struct clear_stop {
    int* flag;
    ~clear_stop() {
      if (flag) *flag = 0;
    }
  } clear{stop};
  // Copied at the start, so the whole request acts on one state of the flag.
  const bool stop_set = stop && *stop != 0;
  if (skip) return;
  sennet_settings* s = sennet_record(row);
  if (!s) return;
  sennet_frame& f = frame();
  const int inputs = std::clamp(s->analog_count, 0, sennet_max_analog);
  // Without a working link nothing is asked of the unit. The marks are set so that the first
  // request after a reconnection configures it and starts a new round, and the parameters read
  // invalid until then.
  if (converter_table[row].link_state != link_normal) {
    s->conversion_pending = 0;
    s->channel_position = 0;
    s->reconfigure = 1;
    s->digital_update = 1;
    for (int i = 0; i < inputs; ++i)
      if (in_use(s->analog[i])) param_store_reading(s->analog[i].param_no, reading_invalid, 0);
    for (int i = 0; i < std::min(s->digital_count, sennet_max_digital); ++i)
      if (s->digital[i].status == 0) param_store_reading(s->digital[i].param_no, reading_invalid, 0);
    return;
  }
  const int16_t h = handle_of(row);
  auto lost_if_gone = [&] {
    // A 0 from the driver may only mean "not ready", so the unit's own state is asked before the
    // row is given up.
    if (!f.unit_gone(h)) return false;
    mark_lost(row);
    return true;
  };
  if (s->reconfigure) {
    f.set_mains(h, s->mains_60hz);
    s->reconfigure = 0;
  }
  // The digital lines are not set up while a conversion is pending; the change then waits for the
  // same step inside the loop, once that conversion is done.
  if (s->digital_update && !s->conversion_pending) {
    digital_setup(h, *s);
    s->digital_update = 0;
  }
  // The saved position may be out of range for the present number of inputs, so it is clamped. A
  // value equal to the count skips the loop and ends the round.
  int p = std::clamp<int>(s->channel_position, 0, inputs);
  // Finishes the pending conversion if there is one, passes over inputs not in use and starts one
  // new conversion before leaving. A request therefore does not wait for the unit.
  while (p < inputs) {
    if (s->conversion_pending) {
      sennet_analog_channel& a = s->analog[sennet_channel_order(*s, p)];
      if (!f.ready(h)) {
        if (lost_if_gone()) return;
        const int c = std::clamp(a.conversion_time, 0, 4);
        // The difference of the two unsigned tick counts stays right when the counter wraps. Until
        // the limit is passed the loop is left with the position unchanged, so the next request
        // asks for the same input again.
        if (int32_t(tick_count() - s->conversion_start) <= int32_t(sennet_streaming_ms[c] + conversion_margin_ms))
          break;
        // Given up: the input reads invalid until its next conversion.
        a.last_value = sennet_no_value;
      } else {
        int32_t count = 0;
        int16_t overflow = 0;
        if (!f.fetch(h, count, overflow)) {
          if (lost_if_gone()) return;
          count = sennet_no_value;
        }
        a.last_value = count;
        a.last_overflow = overflow > 0;
        // Remembers the range this count was taken with, because a.range may be changed before the
        // count is converted below.
        a.last_value_range = a.range;
      }
      // Reached by a fetched value and by one given up, so a single silent input cannot hold up
      // the round.
      s->conversion_pending = 0;
      if (++p >= inputs) break;
    }
    const int i = sennet_channel_order(*s, p);
    sennet_analog_channel& a = s->analog[i];
    if (!in_use(a)) {
      ++p;
      continue;
    }
    // Leaves before anything new is started. A value just fetched stays in last_value and reaches
    // its parameter in a later request.
    if (stop_set) return;
    if (s->digital_update) {
      digital_setup(h, *s);
      s->digital_update = 0;
    }
    if (s->reconfigure) {
      f.set_mains(h, s->mains_60hz);
      s->reconfigure = 0;
    }
    // The lines are read here because no conversion is running at this point; the read after the
    // loop keeps to the same rule.
    if (!read_digital_inputs(row, *s)) return;
    s->channel_position = int16_t(p);
    // A start that fails leaves the mark at 0 with the position on this input, so the next request
    // tries it again.
    s->conversion_pending = f.collect_async(h, i + 1, a.range, a.conversion_time, a.single_ended) != 0;
    s->conversion_start = tick_count();
    if (!s->conversion_pending && lost_if_gone()) return;
    break;
  }
  if (p < inputs) {
    s->channel_position = int16_t(p);
  } else {
    // The round is complete: it is acknowledged to the driver, and the next request begins again
    // at position 0.
    if (!f.acknowledge(h) && lost_if_gone()) return;
    s->channel_position = 0;
  }
  if (!s->conversion_pending && !read_digital_inputs(row, *s)) return;
  // Stores every input in use, not just the one converted now. The others repeat their last count,
  // or read invalid if they have none yet.
  for (int k = 0; k < inputs; ++k) {
    const int i = sennet_channel_order(*s, k);
    const sennet_analog_channel& a = s->analog[i];
    if (!in_use(a)) continue;
    float value = reading_invalid;
    const double fs = sennet_full_scale_mv(a.last_value_range);
    if (a.last_value == sennet_no_value) {
      value = reading_invalid;
    } else if (!a.last_overflow) {
      value = sennet_counts_to_volts(h, a.last_value, fs, i);
    } else {
      int32_t minimum = 0, maximum = 0;
      f.min_max(h, minimum, maximum, i);
      value = over_range_value(a.last_value == minimum, fs);
    }
    param_store_reading(a.param_no, value, 0);
  }
}

// ---- streaming ----

void sennet_device_collect(int row) {
  sennet_settings* s = sennet_record(row);
  if (!s) return;
  sennet_frame& f = frame();
  const int16_t h = handle_of(row);
  if (converter_table[row].link_state != link_normal) {
    // A stream cannot go on without its unit, so the recording ends with it. The cleared streaming
    // mark makes a later recording set the unit up again.
    recording = false;
    s->reconfigure = 1;
    s->streaming_active = 0;
    return;
  }
  if (!recording_active()) {
    f.stop(h);
    s->reconfigure = 1;
    s->streaming_active = 0;
    return;
  }
  const int inputs = std::clamp(s->analog_count, 0, sennet_max_analog);
  uint16_t digital_mask = 0;
  for (int i = 0; i < std::min(s->digital_count, sennet_max_digital); ++i)
    if (s->digital[i].status == 0) digital_mask = uint16_t(digital_mask | (1u << i));
  // The first call of a recording only configures and starts the unit; samples are fetched by the
  // calls that follow.
  if (!s->streaming_active) {
    int taking_part = 0;
    for (int i = 0; i < inputs; ++i) {
      const sennet_analog_channel& a = s->analog[i];
      // The second input of a pair is taken out of the unit's run too: one
      // the unit still streamed from an earlier run would shift every later
      // input's values by one.
      if (!a.available) {
        f.set_analog(h, i + 1, 0, a.range, 1);
        continue;
      }
      // The call is made for inputs that are not enabled too, which switches off any left on by an
      // earlier run. Only those enabled and accepted by the driver count towards starting.
      if (f.set_analog(h, i + 1, a.enabled, a.range, a.single_ended) && a.enabled) ++taking_part;
    }
    digital_setup(h, *s);
    s->digital_update = 0;
    f.set_interval(h, s->scan_time, std::clamp<int>(s->conversion_time_streaming, 0, 4));
    if (taking_part > 0 || digital_mask != 0) {
      // When the run fails and the unit is still there, the mark stays 0 and the next call repeats
      // the whole setup.
      if (f.run(h)) {
        s->streaming_active = 1;
      } else if (f.unit_gone(h)) {
        mark_lost(row);
        s->streaming_active = 0;
      }
    }
    return;
  }
  if (!f.ready(h)) return;
  int16_t enabled = 0;
  f.enabled_count(h, enabled);
  // The length of one sample in the buffer: one value for each channel the driver reports, plus
  // one word for the digital lines if any is an input. Sixteen inputs and the word make 17 values,
  // so the buffer holds 17 * 500 = 8500.
  const int n = std::clamp<int>(enabled, 0, sennet_max_analog) + (digital_mask ? 1 : 0);
  if (n == 0) return;
  std::vector<int32_t> buffer(size_t(n) * values_per_fetch);
  int16_t overflow = 0;
  const int32_t got = f.get_values(h, buffer.data(), overflow, values_per_fetch);
  if (got == 0) {
    if (f.unit_gone(h)) mark_lost(row);
    return;
  }
  // A driver that claims more than it was asked for gives no more than the buffer holds.
  const int32_t samples = std::clamp<int32_t>(got, 0, values_per_fetch);
  int32_t minimum = 0, maximum = 0;
  for (int32_t k = 0; k < samples; ++k) {
    const int32_t* v = buffer.data() + size_t(k) * size_t(n);
    int taken = 0;
    if (digital_mask) {
      // The digital word comes first in each sample. The analog values follow in plain index
      // order, not in the order sennet_channel_order gives.
      const int32_t word = v[taken++];
      for (int i = 0; i < std::min(s->digital_count, sennet_max_digital); ++i)
        if ((digital_mask >> i) & 1) param_store_reading(s->digital[i].param_no, float((word >> i) & 1), 0);
    }
    // The second condition keeps the reading within the sample when the settings have more inputs
    // in use than the driver reported.
    for (int i = 0; i < inputs && taken < n; ++i) {
      const sennet_analog_channel& a = s->analog[i];
      if (!in_use(a)) continue;
      const int32_t count = v[taken++];
      const double fs = sennet_full_scale_mv(a.range);
      float value = 0;
      // The overflow bits cover the whole fetch, so a set bit does not condemn each sample. Only a
      // count exactly at a limit is stored as over range; the others are converted as usual.
      if ((uint16_t(overflow) >> i) & 1) {
        f.min_max(h, minimum, maximum, i);
        if (count == minimum)
          value = over_range_value(true, fs);
        else if (count == maximum)
          value = over_range_value(false, fs);
        else
          value = sennet_counts_to_volts(h, count, fs, i);
      } else {
        value = sennet_counts_to_volts(h, count, fs, i);
      }
      param_store_reading(a.param_no, value, 0);
    }
    // Worked out before the sample is taken, and turns 0 on the last one: with a limit of 1000,
    // next_sample 998 gives 999 < 1000 and 999 gives 1000 < 1000, which is false. The 64-bit sum
    // cannot wrap.
    s->streaming_active = uint64_t(datafile_hdr.next_sample) + 1 < uint64_t(datafile_hdr.max_samples);
    recording_take_streamed_sample(row);
  }
}

// ---- alarm outputs ----

namespace {

// A null s means that no open row has the parameter; input counts from 0 and doubles as the bit
// number in the alarm masks.
struct param_channel {
  sennet_settings* s = nullptr;
  int input = -1;
};

// The open Sennet rows in row order, their inputs in index order.
param_channel find_param_channel(int param) {
  // Inputs without a parameter hold 0, so a search for 0 would match the first of them.
  if (param <= 0) return {};
  for (int r = 0; r < converter_rows; ++r) {
    const converter_row& row = converter_table[r];
    if (row.type_code != sennet_type_code || !row.is_open) continue;
    sennet_settings* s = sennet_record(r);
    if (!s) continue;
    for (int i = 0; i < std::min(s->analog_count, sennet_max_analog); ++i)
      if (s->analog[i].param_no == param) return {s, i};
  }
  return {};
}

}  // namespace

void sennet_install_hooks(int param) {
  if (param > 0)
    param_set_binding_hooks(sennet_alarm_outputs_show, sennet_alarm_output_select, sennet_alarm_outputs_switch,
                            param);
}

void sennet_alarm_outputs_show(hwnd dialog, int param) {
  const param_channel c = find_param_channel(param);
  if (!c.s) return;
  for (int i = 0; i < std::min(c.s->digital_count, sennet_max_digital); ++i) {
    const sennet_digital_channel& d = c.s->digital[i];
    // An input line cannot be driven by an alarm, so its box is neither enabled nor ticked.
    if (d.status == 0) continue;
    ui::enable_item(dialog, 210 + i, true);
    ui::check_button(dialog, 210 + i, d.status == 1 && ((d.alarm_mask >> c.input) & 1));
  }
}

void sennet_alarm_output_select(int param, int output, int on) {
  const param_channel c = find_param_channel(param);
  if (!c.s || output < 0 || output >= std::min(c.s->digital_count, sennet_max_digital)) return;
  sennet_digital_channel& d = c.s->digital[output];
  if (d.status == 0) return;
  const uint16_t bit = uint16_t(1u << c.input);
  // Choosing the line for input 2 sets bit 0b100. When the last bit is taken away the line goes
  // back to not used.
  d.alarm_mask = on ? uint16_t(d.alarm_mask | bit) : uint16_t(d.alarm_mask & ~bit);
  // Output or not used: the driver sees no change until the alarm switches it.
  d.status = on || d.alarm_mask ? 1 : 2;
}

void sennet_alarm_outputs_switch(int param, int on) {
  const param_channel c = find_param_channel(param);
  if (!c.s) return;
  const uint16_t bit = uint16_t(1u << c.input);
  for (int i = 0; i < std::min(c.s->digital_count, sennet_max_digital); ++i) {
    sennet_digital_channel& d = c.s->digital[i];
    if (d.status != 1 || !(d.alarm_mask & bit)) continue;
    // Each alarm has its own bit, so the line drops when the last one goes off: with inputs 0 and
    // 2 on, the state is 0b101, and input 0 going off leaves 0b100, still high.
    d.output_state = on ? uint16_t(d.output_state | bit) : uint16_t(d.output_state & ~bit);
    // Only marks the change. The next request sends it to the unit, between two conversions.
    c.s->digital_update = 1;
  }
}

// ---- parking ----

void sennet_park_partner(sennet_settings& s, int input) {
  // The pairs are 0 and 1, 2 and 3, and so on. An odd input is the second of its pair and has no
  // partner to park, so the call does nothing for it.
  const int j = input + 1;
  if (input % 2 != 0 || j >= std::min(s.analog_count, sennet_max_analog)) return;
  sennet_analog_channel& b = s.analog[j];
  // A second call must not get past here, as the parameter is already gone and the parked copy is
  // all that is left of it.
  if (!b.available) return;
  b.available = 0;
  // The record has to be copied before the delete below. The copy drops its scaling, so it holds
  // no pointer that could outlive the parameter.
  if (b.param_no && param_copy_record(b.param_no, b.parked_param)) {
    b.parked_param.scaling = nullptr;
    b.parked_param.scaling_kind = 0;
  }
  param_delete(b.param_no);
  b.param_no = 0;
}

void sennet_unpark_partner(sennet_settings& s, int input) {
  const int j = input + 1;
  if (input % 2 != 0 || j >= std::min(s.analog_count, sennet_max_analog)) return;
  sennet_analog_channel& b = s.analog[j];
  if (b.available) return;
  b.available = 1;
  // The partner is free again in any case, but a parameter comes back only if the input is
  // enabled, has none yet and a valid copy was parked.
  if (!b.enabled || b.param_no != 0 || !b.parked_param.enabled) return;
  int number = 0;
  // The new parameter starts with the range's standard record, which the parked one then replaces.
  // Its number may differ from the old one. If none can be defined, the parked copy is kept.
  if (!param_define(sennet_range_record(b.range), 0, "", number)) return;
  param_set_record(number, b.parked_param);
  b.param_no = number;
  // Emptied so that the same record cannot be restored a second time.
  b.parked_param = param_record{};
  sennet_install_hooks(number);
  param_save_all();
}

// ---- settings sections ----

namespace {

using enumerated::unit_section;

// Sections count from 1, so input 0 of a row is "Channel 1" after the unit's name.
std::string channel_section(int row, int input) {
  return unit_section(row) + " Channel " + std::to_string(input + 1);
}
std::string digital_section(int row, int line) {
  return unit_section(row) + " DigitalChannel " + std::to_string(line + 1);
}

int32_t read_clamped(const std::string& section, const char* key, int32_t def, int32_t low, int32_t high) {
  return std::clamp<int32_t>(profile_read_long(section.c_str(), key, def), low, high);
}

// A parameter number; one outside the table reads as none.
int32_t read_param(const std::string& section) {
  const int32_t p = profile_read_long(section.c_str(), "ParamNo", 0);
  return p >= 1 && p <= 250 ? p : 0;
}

}  // namespace

void sennet_follow_sampling(int32_t scan_time, int32_t samples) {
  sampling.interval = std::max<int32_t>(1, scan_time);
  sampling.time_units = units_ms;
  sampling.max_samples = std::clamp<int32_t>(samples, 1, 1000000);
  sampling_derive();
  // The lock is taken after the sampling values are worked out and held while the shared file
  // header is changed.
  const auto lock = datafile_lock();
  sampling_copy_to_header(datafile_hdr);
  header_changed = true;
  settings_mark_changed();
}

void sennet_load_row_settings(int row) {
  sennet_settings* s = sennet_record(row);
  if (!s) return;
  const std::string unit = unit_section(row);
  const char* u = unit.c_str();
  // Both marks start at 0 and are set again further down if a loaded channel or line has a
  // parameter, or if streaming mode is on.
  s->reconfigure = 0;
  s->digital_update = 0;
  s->mains_60hz = profile_read_bool(u, "Mains60Hz", false) ? 1 : 0;
  s->conversion_time_streaming = int16_t(read_clamped(unit, "ConversionTimeStreaming", 0, 0, 4));
  s->prefer_scan_time = profile_read_bool(u, "PreferScanTime", true) ? 1 : 0;
  s->scan_time = read_clamped(unit, "ScanTime", 1000, 61, 60000);
  const int inputs = std::clamp(s->analog_count, 0, sennet_max_analog);
  for (int i = 0; i < inputs; ++i) {
    const std::string sec = channel_section(row, i);
    const char* c = sec.c_str();
    sennet_analog_channel& a = s->analog[i];
    a.enabled = profile_read_bool(c, "Enabled", false) ? 1 : 0;
    a.conversion_time = read_clamped(sec, "ConversionTime", 0, 0, 4);
    // Only the first input of a pair can be differential.
    a.single_ended = i % 2 == 1 || profile_read_bool(c, "SingleEnded", false) ? 1 : 0;
    a.range = read_clamped(sec, "Range", 0, s->min_range, s->max_range);
    a.param_no = read_param(sec);
    a.available = 1;
    a.parked_param = param_record{};
    a.last_value = sennet_no_value;
    a.last_overflow = 0;
    a.last_value_range = a.range;
    if (a.param_no) {
      sennet_install_hooks(a.param_no);
      s->reconfigure = 1;
    }
    // Relies on the inputs being loaded in ascending order, so that the first of the pair is
    // already known. The parked record is read only for an enabled partner, the one case in which
    // it can be restored.
    if (i % 2 == 1 && !s->analog[i - 1].single_ended) {
      a.available = 0;
      if (a.enabled) param_load_record((sec + " Parameter").c_str(), a.parked_param);
    }
  }
  for (int j = 0; j < std::min(s->digital_count, sennet_max_digital); ++j) {
    const std::string sec = digital_section(row, j);
    sennet_digital_channel& d = s->digital[j];
    d.param_no = read_param(sec);
    d.status = read_clamped(sec, "DigitalChannelStatus", 2, 0, 2);
    // Keeps only bits of inputs the unit has: 16 inputs give 0xFFFF, 8 inputs 0xFF.
    d.alarm_mask = uint16_t(read_clamped(sec, "DigitalChannelAlarms", 0, 0, 0xFFFF) & ((1u << inputs) - 1));
    // Alarm states are not saved, so the lines start low and rise when an alarm switches them.
    d.output_state = 0;
    if (d.param_no) s->digital_update = 1;
  }
  // In streaming mode the row's scan time becomes the recording's interval, so the global sampling
  // settings follow the row.
  if (sampling_mode() == 2) {
    const int32_t samples = read_clamped(unit, "NoOfSamples", 500, 1, 1000000);
    sennet_follow_sampling(s->scan_time, samples);
    s->reconfigure = 1;
  }
}

void sennet_device_load_settings() {
  frame().keep_units(false);
  for (int r = 0; r < converter_rows; ++r) sennet_load_row_settings(r);
}

void sennet_device_save_settings() {
  for (int r = 0; r < converter_rows; ++r) {
    sennet_settings* s = sennet_record(r);
    if (!s) continue;
    const std::string unit = unit_section(r);
    const char* u = unit.c_str();
    profile_write_bool(u, "Mains60Hz", s->mains_60hz != 0);
    profile_write_long(u, "ConversionTimeStreaming", s->conversion_time_streaming);
    profile_write_bool(u, "PreferScanTime", s->prefer_scan_time != 0);
    profile_write_long(u, "ScanTime", s->scan_time);
    // The sample count comes from the global sampling settings and belongs to streaming mode; in
    // other modes the key is not written.
    if (sampling_mode() == 2) profile_write_long(u, "NoOfSamples", sampling.max_samples);
    for (int i = 0; i < std::min(s->analog_count, sennet_max_analog); ++i) {
      const std::string sec = channel_section(r, i);
      const char* c = sec.c_str();
      sennet_analog_channel& a = s->analog[i];
      profile_write_bool(c, "Enabled", a.enabled != 0);
      profile_write_long(c, "ConversionTime", a.conversion_time);
      profile_write_bool(c, "SingleEnded", a.single_ended != 0);
      profile_write_long(c, "Range", a.range);
      profile_write_long(c, "ParamNo", a.param_no);
      // The record is written for every input, so one that is not parked is first marked as not
      // enabled. sennet_unpark_partner then does not bring back an outdated parameter after a
      // load.
      if (!(a.enabled && !a.available)) a.parked_param.enabled = 0;
      param_save_record((sec + " Parameter").c_str(), a.parked_param);
    }
    for (int j = 0; j < std::min(s->digital_count, sennet_max_digital); ++j) {
      const std::string sec = digital_section(r, j);
      const char* c = sec.c_str();
      const sennet_digital_channel& d = s->digital[j];
      profile_write_long(c, "ParamNo", d.param_no);
      profile_write_long(c, "DigitalChannelStatus", d.status);
      profile_write_long(c, "DigitalChannelAlarms", d.alarm_mask);
    }
  }
}

// The dialogs are in sennet_dialogs.cpp.
