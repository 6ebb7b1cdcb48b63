/*
 * Runs data converters through a vendor DLL: it samples them, turns raw counts into volts, stores
 * these as parameter readings and drives the units' alarm outputs. The telva functions hold logic
 * shared by two converter families and find a row's frame and settings record themselves; several
 * orrin functions are wrappers that let only this family's rows through. Each periodic call
 * advances a small state machine in the record, whose flags say whether a run is going, must be
 * set up again, or has outputs waiting. A driver status of not responding marks the row lost, and
 * later calls then only reset flags and store marker readings until the link is normal again.
 */
#include "app/bindings/enumerated/orrin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/bindings/enumerated/row_keys.h"
#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/helpers.h"
#include "app/core/measure.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/project_constants.h"
#include "platform/ui/dialog.h"

namespace {

// ---- the driver's entries, in binding order ----

enum entry : size_t {
  // These values index the entry names given to the base class in the orrin_frame constructor, so
  // both lists must keep the same order and length. Swapping two names would make a call go
  // through the wrong function pointer type.
  e_info, e_open, e_open_async, e_open_progress, e_close, e_max_value, e_set_do, e_set_interval,
  e_run, e_stop, e_ready, e_set_trigger, e_get_values, e_get_single,
};

using max_value_fn = uint32_t (*)(int16_t, int16_t*);
using set_do_fn = uint32_t (*)(int16_t, int16_t, int16_t);
using set_interval_fn = uint32_t (*)(int16_t, uint32_t*, uint32_t, int16_t*, int16_t);
using run_fn = uint32_t (*)(int16_t, uint32_t, int32_t);
using stop_fn = uint32_t (*)(int16_t);
using ready_fn = uint32_t (*)(int16_t, int16_t*);
using set_trigger_fn = uint32_t (*)(int16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                                    float);
using get_values_fn = uint32_t (*)(int16_t, int16_t*, uint32_t*, uint16_t*, uint32_t*);
using get_single_fn = uint32_t (*)(int16_t, int16_t, int16_t*);

constexpr uint32_t not_responding = enumerated::status_not_responding;
// Driver run methods.
constexpr int32_t method_block = 0;
constexpr int32_t method_streaming = 2;

// Voltages worked out by volts() are never negative, so neither this marker nor the next can be
// mistaken for a real reading.
constexpr float reading_disconnected = -5e30f;
constexpr float reading_invalid = -1e30f;

// The Orrin binding's own frame: its profile, its settings records and
// its driver's calls, which return their statuses as they are.
const telva_family orrin_family = {
    orrin_type_code, 5000, false, true, true, orrin_max_measures, 10000, true, true, true,
    135, 136, 137, 138, 1, 1000, 1, 10, 200000, false, 199,
};

// Adapts the shared frame interface to this driver. Each driver call here looks its entry up by
// index, casts it to the matching function type and passes the driver's status back unchanged. If
// the entry cannot be had, the call gives the nonzero status 1, so callers take their failure path
// without touching a null pointer.
class orrin_frame final : public telva_frame {
 public:
  orrin_frame()
      : telva_frame({orrin_type_code,
                     "orrin.dll",
                     "1,0, 0, 2",
                     {"orrinGetUnitInfo", "orrinOpenUnit", "orrinOpenUnitAsync", "orrinOpenUnitProgress",
                      "orrinCloseUnit", "orrinMaxValue", "orrinSetDo", "orrinSetInterval", "orrinRun", "orrinStop",
                      "orrinReady", "orrinSetTrigger", "orrinGetValues", "orrinGetSingle"},
                     {{"OrrinA", orrin_variant_12, 1210}, {"OrrinB", orrin_variant_16, 1216}},
                     platform::constants::usb_pid_orrin,
                     134},
                    orrin_family) {}

  void* new_settings(int32_t variant) override { return orrin_new_settings(variant); }
  // The record arrives as a void pointer and must be deleted as the type orrin_new_settings
  // allocated, or its destructor and size would not match.
  void delete_settings(void* settings) override { delete static_cast<orrin_settings*>(settings); }
  void load_row_settings(int) override { telva_load_row_settings(orrin_type_code); }
  reconnect_procedure reconnect_proc() const override { return orrin_device_reconnect; }

  uint32_t max_value(int16_t h, int16_t& v) override {
    auto f = entry<max_value_fn>(e_max_value);
    return f ? f(h, &v) : 1;
  }
  uint32_t set_do(int16_t h, int16_t state, int16_t output) override {
    auto f = entry<set_do_fn>(e_set_do);
    return f ? f(h, state, output) : 1;
  }
  uint32_t set_interval(int16_t h, uint32_t& us, uint32_t samples, int16_t* channels, int16_t count) override {
    auto f = entry<set_interval_fn>(e_set_interval);
    return f ? f(h, &us, samples, channels, count) : 1;
  }
  uint32_t run(int16_t h, uint32_t samples, int32_t method) override {
    auto f = entry<run_fn>(e_run);
    return f ? f(h, samples, method) : 1;
  }
  uint32_t stop(int16_t h) override {
    auto f = entry<stop_fn>(e_stop);
    return f ? f(h) : 1;
  }
  // The flag is true only when the call succeeded and the driver reported a nonzero value. A
  // failed call therefore reads as not ready, and callers that need to tell the two apart must
  // look at the status.
  uint32_t ready(int16_t h, bool& is_ready) override {
    auto f = entry<ready_fn>(e_ready);
    int16_t r = 0;
    const uint32_t s = f ? f(h, &r) : 1;
    is_ready = s == 0 && r != 0;
    return s;
  }
  uint32_t set_trigger(int16_t h, int enabled, int auto_trigger, int auto_ms, int source, int falling,
                       int threshold, int hysteresis, float delay) override {
    auto f = entry<set_trigger_fn>(e_set_trigger);
    return f ? f(h, uint16_t(enabled), uint16_t(auto_trigger), uint16_t(auto_ms), uint16_t(source),
                 uint16_t(falling), uint16_t(threshold), uint16_t(hysteresis), delay)
             : 1;
  }
  // The times argument is ignored and the driver gets null for its optional outputs, so a caller's
  // times buffer is left as it was. On entry count is the room per channel, on return the number
  // delivered.
  uint32_t get_values(int16_t h, int16_t* values, uint32_t& count, int32_t* = nullptr) override {
    auto f = entry<get_values_fn>(e_get_values);
    return f ? f(h, values, &count, nullptr, nullptr) : 1;
  }
  uint32_t get_single(int16_t h, int channel, int16_t& value) override {
    auto f = entry<get_single_fn>(e_get_single);
    return f ? f(h, int16_t(channel), &value) : 1;
  }
};

// Built on first use and shared by all rows of this type; whatever belongs to one unit lives in
// that row's settings record instead.
orrin_frame& frame() {
  static orrin_frame f;
  return f;
}

// The row's port field holds the driver handle; reset() takes a port of zero to mean that no unit
// is open.
int16_t handle_of(int row) { return int16_t(converter_table[row].port); }

void mark_lost(int row) { enumerated::mark_row_lost(row); }
bool is_lost(int row) { return converter_table[row].link_state != link_normal; }

// The count is reread as unsigned, so the upper half of the 16-bit range does not turn negative.
// With a full scale of 4096, a count of 2048 gives 1.25 V. A full scale of zero, as before
// unit_attached() has succeeded, gives the invalid marker instead of a division by zero.
float volts(orrin_settings& s, int16_t count) {
  return s.full_scale ? float(uint16_t(count)) * 2.5f / float(s.full_scale) : reading_invalid;
}

// The alarm-output hooks on a parameter the row feeds, for a binding with outputs.
void install_hooks(const telva_family& family, int param) {
  if (family.alarm_outputs && param > 0)
    param_set_binding_hooks(orrin_alarm_outputs_show, orrin_alarm_output_select, orrin_alarm_outputs_switch, param);
}

// Modes 0 and 1 work from the list of measures, the other modes from the block channels. Loading,
// saving, reset and the alarm lookup all branch on this, so they must agree on it.
bool uses_measures(int mode) { return mode == 0 || mode == 1; }

// The enabled block channels' numbers, ascending, and their parameters.
void enabled_channels(const orrin_settings& s, std::vector<int16_t>& list, std::vector<int>& params) {
  // Both lists grow together, so list[k] and params[k] describe the same channel. Driver channel
  // numbers start at 1: with array entries 0 and 2 enabled, the list is 1, 3. The driver's
  // interleaved values are read back in this order.
  for (int i = 0; i < s.block_channel_count && i < orrin_max_channels; ++i)
    if (s.channels[i].enabled) {
      list.push_back(int16_t(i + 1));
      params.push_back(s.channels[i].param);
    }
}

}  // namespace

enumerated::binding& orrin_binding() { return frame(); }

// Null for an invalid row or one of another type, which is how the orrin wrappers come to ignore
// rows they do not own.
orrin_settings* orrin_record(int row) {
  if (!converter_row_valid(row)) return nullptr;
  const converter_row& r = converter_table[row];
  return r.type_code == orrin_type_code ? static_cast<orrin_settings*>(r.settings) : nullptr;
}

// Null means the row is invalid or belongs to neither family. The returned frames are shared
// objects that the caller must not delete.
telva_frame* telva_frame_of(int row) {
  if (!converter_row_valid(row)) return nullptr;
  const int type = converter_table[row].type_code;
  if (type == orrin_type_code) return &frame();
  if (type == usbtelva_frame().family().type_code) return &usbtelva_frame();
  return nullptr;
}

// Both families keep the same settings type, which makes this cast valid. A non-null result also
// proves that telva_frame_of() is non-null for the row, so callers dereference the frame without a
// second check.
orrin_settings* telva_record(int row) {
  return telva_frame_of(row) ? static_cast<orrin_settings*>(converter_table[row].settings) : nullptr;
}

// Any variant other than the 16-channel one gets 12 channels and 2 outputs. The caller owns the
// record, which is released through delete_settings().
orrin_settings* orrin_new_settings(int32_t variant) {
  auto* s = new orrin_settings{};
  const bool wide = variant == orrin_variant_16;
  s->variant = variant;
  s->channel_count = s->block_channel_count = wide ? 16 : 12;
  s->output_count = wide ? 4 : 2;
  return s;
}

// Fetches the full-scale count that volts() and the trigger threshold depend on. If the call fails
// the earlier value stays.
void telva_frame::unit_attached(int row) {
  orrin_settings* s = telva_record(row);
  if (!s) return;
  int16_t full = 0;
  if (max_value(handle_of(row), full) == 0) s->full_scale = uint16_t(full);
}

// Touches flags only and makes no driver call. The restart flag makes the next measuring call stop
// the unit and begin again at the first measure.
void telva_frame::stop_marks(int row) {
  if (orrin_settings* s = telva_record(row)) {
    s->capture_running = 0;
    s->streaming_running = 0;
    s->restart = 1;
  }
}

void telva_frame::reset(int row) {
  orrin_settings* s = telva_record(row);
  if (!s) return;
  const int16_t h = handle_of(row);
  // Without a loaded driver and an open handle the record is still cleared, but nothing is sent to
  // the unit.
  const bool loaded = driver_loaded() && converter_table[row].port != 0;
  const int mode = sampling_mode();
  // The unit is stopped before the parameters it feeds are deleted.
  if (loaded) stop(h);
  if (uses_measures(mode)) {
    for (int i = 0; i < orrin_max_measures; ++i) {
      param_delete(s->measures[i].param);
      s->measures[i].param = 0;
    }
  } else if (mode == 3 || family_.block_in_streaming) {
    // Parameters are deleted only from the list the current mode uses; further down both lists are
    // emptied whatever the mode.
    for (orrin_block_channel& c : s->channels)
      if (c.param) {
        param_delete(c.param);
        c = {};
      }
  }
  s->capture_running = s->streaming_running = 0;
  s->restart = 1;
  s->measure_count = 0;
  for (orrin_measure& m : s->measures) m = {};
  for (orrin_block_channel& c : s->channels) c = {};
  if (loaded) {
    // Drives each output the variant has to 0, so a reset unit does not leave an alarm output on.
    for (int i = 0; i < s->output_count; ++i) set_do(h, 0, int16_t(i));
    stop(h);
  }
}

// ---- the frame's operations ----

int orrin_device_count_units() { return frame().count_units(); }
int orrin_device_enum_step(int16_t* progress, int32_t* count) { return frame().enum_step(progress, count); }
int orrin_device_unit_serial(int index, char* out, int size) { return frame().unit_serial(index, out, size); }
int orrin_device_unit_variant(int index, char* out, int size) { return frame().unit_variant(index, out, size); }
int orrin_device_variant_name(int variant, char* out) { return frame().variant_name(variant, out); }
int orrin_device_open_unit(int index, int row, int drop_rest) { return frame().open_unit(index, row, drop_rest); }
void orrin_device_keep_units(uint8_t drop_now) { frame().keep_units(drop_now != 0); }
void orrin_device_drop_units() { frame().drop_units(); }
int orrin_device_unit_info(hwnd owner, int index, int row) { return frame().unit_info(owner, index, row); }
void orrin_device_close(int row) { frame().close(row); }
void orrin_device_reset(int row) { frame().reset(row); }
void orrin_device_disconnect(int row) { frame().disconnect(row); }
void* orrin_device_create_offline(int variant) { return frame().create_offline(variant); }
int32_t orrin_device_reconnect(converter_row* table, int row, hwnd progress, int product_id) {
  return frame().reconnect(table, row, progress, product_id);
}

// ---- the outputs ----

void orrin_update_outputs(int16_t handle, orrin_settings& s) {
  // Sends each bit of the output mask to its own output: a mask of 5 on a unit with four outputs
  // writes 1, 0, 1, 0. If the unit stops responding the function leaves with the changed flag
  // still set, so the outputs are sent again later.
  if (!s.outputs_changed) return;
  for (int i = 0; i < s.output_count; ++i) {
    if (frame().set_do(handle, int16_t((s.output_mask >> i) & 1), int16_t(i)) == not_responding) {
      // Only the handle and the record are known here, so the row to mark is found by comparing
      // record addresses.
      for (int r = 0; r < converter_rows; ++r)
        if (orrin_record(r) == &s) mark_lost(r);
      return;
    }
  }
  s.outputs_changed = 0;
}

// ---- real time ----

void orrin_measure_block(int row) {
  if (orrin_record(row)) telva_measure_block(row);
}

// One step of the block measuring cycle, which does not wait for a capture. A call collects the
// block that an earlier call started, if it is ready, and then starts the next measure if time
// allows. Each measure thus needs at least two calls, and current_measure carries the position
// between them.
void telva_measure_block(int row) {
  orrin_settings* s = telva_record(row);
  if (!s) return;
  telva_frame& f = *telva_frame_of(row);
  const telva_family& family = f.family();
  // Serves twice: as the present time for the capture timeout, and as the start of this call's own
  // time budget.
  const uint32_t entry_tick = tick_count();
  // The link state first: the reconnection writes the handle of a row that
  // is not normal, and sets the normal state only after it.
  if (is_lost(row)) {
    // One measure per call is marked, in rotation, so with four measures it takes four calls until
    // all show as disconnected.
    if (s->measure_count > 0) {
      const int i = std::clamp(s->current_measure, 0, s->measure_count - 1);
      param_store_reading(s->measures[i].param, reading_disconnected, 0);
      s->current_measure = (i + 1) % s->measure_count;
    }
    // These flags prepare the return of the unit: the old capture is forgotten, the first normal
    // call stops and restarts, and the outputs are written again.
    s->capture_running = 0;
    s->restart = 1;
    s->outputs_changed = 1;
    return;
  }
  const int16_t h = handle_of(row);
  if (s->restart) {
    s->restart = 0;
    s->current_measure = 0;
    f.stop(h);
    s->capture_running = 0;
  }
  if (s->capture_running) {
    bool ready = false;
    f.ready(h, ready);
    orrin_measure& m = s->measures[std::clamp(s->current_measure, 0, orrin_max_measures - 1)];
    if (ready) {
      // At least one element, so the buffer is valid even if the sample count was never set.
      std::vector<int16_t> values(size_t(std::max(s->capture_samples, 1)));
      std::vector<int32_t> times(values.size());
      uint32_t count = uint32_t(values.size());
      const uint32_t status = f.get_values(h, values.data(), count, times.data());
      if (status == not_responding) {
        mark_lost(row);
        return;
      }
      // A failed read counts as no values, which leaves the result at the invalid marker. The
      // driver's count is also held to the buffer size.
      count = std::min<uint32_t>(status == 0 ? count : 0, uint32_t(values.size()));
      float result = reading_invalid;
      if (count > 0) {
        if (!family.driver_times) {
          const int32_t step = int32_t(m.granted_scan_time / count);
          for (uint32_t i = 0; i < count; ++i) times[i] = int32_t(i) * step;
        }
        // Over the values the driver gave: a short block leaves no stale values in the result.
        result = measure_block_int16(times.data(), values.data(), s->full_scale ? 2.5f / float(s->full_scale) : 0,
                                     nullptr, 0, count, 0, float(m.granted_scan_time) * 1e-6f, 1e-6f,
                                     uint32_t(m.method), false);
      }
          // Stored for a failed or empty block too, so the parameter shows invalid rather than
          // keeping its last good value. The cycle then moves on, and one bad channel does not
          // hold up the others.
          param_store_reading(m.param, result, 0);
      if (s->measure_count > 0) s->current_measure = (s->current_measure + 1) % s->measure_count;
      s->capture_running = 0;
    } else if (int32_t(entry_tick - s->capture_start) >
               int32_t(family.capture_limit_ms + m.granted_scan_time / 1000)) {
      // Counted from the end of the scan: a long scan is not cut short.
      f.stop(h);
      // The timeout compares a signed tick difference, which stays right when the tick counter
      // wraps. A granted scan of 2,000,000 µs adds 2000 ms to the family's limit. The position is
      // not advanced, so the same measure is started again.
      s->capture_running = 0;
    }
  }
  // Outputs wait until no capture is running. Writing them can find the unit gone, hence the
  // second check of the link below.
  if (s->outputs_changed && !s->capture_running) orrin_update_outputs(h, *s);
  if (is_lost(row)) return;
  // If collecting took 50 ms or more, the next capture is left to the next call, so that one row
  // does not hold up the caller.
  if (int32_t(tick_count() - entry_tick) >= 50 || s->capture_running) return;
  // Also covers an empty list, where 0 >= 0 holds, and a list that has become shorter than the
  // current position.
  if (s->current_measure >= s->measure_count) {
    s->current_measure = 0;
    return;
  }
  orrin_measure& m = s->measures[s->current_measure];
  f.set_trigger(h, 0, 0, 0, 1, 0, 0, 0, 0.0f);
  // Passed by reference: it goes in as the wanted time for 1000 samples and comes back as the time
  // the driver grants.
  uint32_t granted = m.scan_time;
  int16_t channel = int16_t(m.channel);
  f.set_interval(h, granted, 1000, &channel, 1);
  m.granted_scan_time = granted;
  // When the driver can only sample more slowly than asked, fewer samples are taken so the scan
  // keeps its length. Asked for 200 µs and granted 10000 µs for 1000 samples, the block is 200 *
  // 1000 / 10000 = 20 samples. The product needs 64 bits, since the longest scan of 60,000,000 µs
  // times 1000 does not fit in 32.
  s->capture_samples = m.scan_time < granted && granted > 0 ? int32_t(uint64_t(m.scan_time) * 1000 / granted) : 1000;
  if (s->capture_samples < 1) s->capture_samples = 1;
  const uint32_t status = f.run(h, uint32_t(s->capture_samples), method_block);
  if (status == not_responding) {
    mark_lost(row);
    return;
  }
  // Any other failure leaves the capture flag clear, so the next call tries the same measure
  // again.
  if (status == 0) {
    s->capture_running = 1;
    s->capture_start = tick_count();
  }
}

void orrin_device_single_read(int row) {
  if (orrin_record(row)) telva_single_read(row);
}

// Reads measures one value at a time instead of in blocks. A block still running is stopped first
// and its data dropped, and outputs held back by it can then be written.
void telva_single_read(int row) {
  orrin_settings* s = telva_record(row);
  if (!s || is_lost(row)) return;
  telva_frame& f = *telva_frame_of(row);
  const int16_t h = handle_of(row);
  if (s->capture_running) {
    f.stop(h);
    s->capture_running = 0;
  }
  if (s->outputs_changed) orrin_update_outputs(h, *s);
  if (s->measure_count <= 0) return;
  // While recording every measure from the first; else three at a time.
  const bool all = recording_active();
  // With five measures and no recording, one call reads measures 0 to 2, the next 3 and 4, and the
  // one after begins again at 0. The clamp covers a list that has shrunk since the last call.
  int i = all ? 0 : std::clamp(s->quick_position, 0, s->measure_count - 1);
  for (int n = 0; (all || n < 3) && i < s->measure_count; ++n, ++i) {
    const orrin_measure& m = s->measures[i];
    int16_t value = 0;
    const uint32_t status = f.get_single(h, m.channel, value);
    if (status == not_responding) {
      mark_lost(row);
      return;
    }
    if (status != 0) value = int16_t(-1);  // 65535
    param_store_reading(m.param, volts(*s, value), 0);
  }
  s->quick_position = i >= s->measure_count ? 0 : i;
}

void orrin_read_single_values(int row) {
  if (orrin_record(row)) telva_read_single_values(row);
}

void telva_read_single_values(int row) {
  orrin_settings* s = telva_record(row);
  if (!s) return;
  if (is_lost(row)) {
    s->capture_running = 0;
    s->restart = 1;
    s->outputs_changed = 1;
    for (const orrin_block_channel& c : s->channels)
      if (c.enabled) param_store_reading(c.param, reading_invalid, 0);
    return;
  }
  // A set flag means a block capture or a streaming run has the unit, so no single reads are mixed
  // in.
  if (s->capture_running) return;
  s->restart = 0;
  const int16_t h = handle_of(row);
  for (int i = 0; i < s->block_channel_count && i < orrin_max_channels; ++i) {
    const orrin_block_channel& c = s->channels[i];
    if (!c.enabled) continue;
    int16_t value = 0;
    const uint32_t status = telva_frame_of(row)->get_single(h, i + 1, value);
    if (status == not_responding) {
      mark_lost(row);
      break;
    }
    param_store_reading(c.param, status != 0 ? 65535.0f : volts(*s, value), 0);
  }
}

// Picks the way of reading for the mode. In mode 1 the quick single reads are used only while
// nothing is being recorded; a recording always goes through measured blocks. Modes without a case
// do nothing here.
void orrin_device_request(int row) {
  switch (sampling_mode()) {
    case 0: orrin_measure_block(row); break;
    case 1:
      if (!recording_active() && sampling_is_quick())
        orrin_device_single_read(row);
      else
        orrin_measure_block(row);
      break;
    case 3: orrin_read_single_values(row); break;
    default: break;
  }
}

// ---- streaming ----

void orrin_device_collect(int row) {
  orrin_settings* s = orrin_record(row);
  if (!s) return;
  orrin_frame& f = frame();
  if (is_lost(row)) {
    // A lost unit ends the recording through the core's stop, which writes
    // the file's last block, header and settings.
    if (recording_active()) recording_stop();
    s->restart = 1;
    s->streaming_running = 0;
    for (const orrin_block_channel& c : s->channels)
      if (c.enabled) param_store_reading(c.param, reading_disconnected, 0);
    return;
  }
  const int16_t h = handle_of(row);
  if (!recording_active()) {
    f.stop(h);
    s->restart = 1;
    s->streaming_running = s->capture_running = 0;
    return;
  }
  std::vector<int16_t> list;
  std::vector<int> params;
  enabled_channels(*s, list, params);
  if (!s->streaming_running) {
    if (list.empty()) return;
    // In streaming, total_time is the time of one sample, while the driver wants the time of a
    // whole frame, so it is converted first.
    const orrin_stream_frame frame_asked = orrin_streaming_frame(s->total_time);
    uint32_t interval = frame_asked.us;
    f.set_interval(h, interval, frame_asked.samples, list.data(), int16_t(list.size()));
    const uint32_t status = f.run(h, uint32_t(std::max(s->samples, 1)), method_streaming);
    if (status == not_responding) {
      mark_lost(row);
    } else if (status == 0) {
      // Setting capture_running as well keeps telva_read_single_values() from reading the unit
      // during the run.
      s->streaming_running = s->capture_running = 1;
    }
    return;
  }
  bool ready = false;
  if (f.ready(h, ready) == not_responding) {
    mark_lost(row);
    return;
  }
  if (!ready || list.empty()) return;
  // Room for 1000 samples of every block channel, although 500 are asked for.
  std::vector<int16_t> values(size_t(s->block_channel_count) * 1000);
  uint32_t count = 500;
  const uint32_t status = f.get_values(h, values.data(), count);
  if (status == not_responding) {
    mark_lost(row);
    return;
  }
  if (status != 0) return;
  const size_t n = list.size();
  // The count is per channel, so the limit is the buffer divided by the enabled channels: 12000
  // values with 3 channels allow 4000 samples.
  count = std::min<uint32_t>(count, uint32_t(values.size() / n));
  for (uint32_t k = 0; k < count; ++k) {
    // Values are interleaved by channel. With three channels, the value of sample 2 for the second
    // channel is at 2 * 3 + 1 = 7. A whole sample is stored before it is handed to the recording.
    for (size_t c = 0; c < n; ++c) param_store_reading(params[c], volts(*s, values[k * n + c]), 0);
    // Near the recording's end the next tick sets up a new run (or stops the unit).
    s->streaming_running = uint64_t(datafile_hdr.next_sample) + 1 < uint64_t(datafile_hdr.max_samples);
    // The flag above is worked out before this sample is taken: with a maximum of 1000,
    // next_sample 998 keeps the run and 999 clears it. The loop still goes through the rest of the
    // batch.
    recording_take_streamed_sample(row);
  }
}

orrin_stream_frame orrin_streaming_frame(int32_t per_sample_us) {
  // The driver takes the time of the whole frame in 32 bits: past 8589 ms
  // a sample the frame holds fewer than 500 samples, at the same interval.
  const int64_t per_sample = std::max<int64_t>(per_sample_us, 1);
  // 1000 µs a sample gives the full 500 samples in 500,000 µs. At 10,000,000 µs only 429 fit, a
  // frame of 4,290,000,000 µs, still below the 32-bit limit. The cast of the product below
  // therefore loses nothing.
  const int64_t samples = std::clamp<int64_t>(int64_t(UINT32_MAX) / per_sample, 1, 500);
  return {uint32_t(per_sample * samples), uint32_t(samples)};
}

void orrin_collect_quick(int row) {
  if (orrin_record(row)) telva_collect_quick(row);
}

// Streams the channels of all measures together. The first call starts the run, and later calls
// store each sample that has arrived, also passing it to a recording if one is active.
void telva_collect_quick(int row) {
  orrin_settings* s = telva_record(row);
  if (!s) return;
  telva_frame& f = *telva_frame_of(row);
  if (is_lost(row)) {
    s->capture_running = 0;
    s->restart = 1;
    s->outputs_changed = 1;
    for (int i = 0; i < s->measure_count; ++i) param_store_reading(s->measures[i].param, reading_invalid, 0);
    return;
  }
  const int16_t h = handle_of(row);
  // Changed settings can change the channel list, so the old run is stopped before its data could
  // be matched with the new measures. The same call then goes on to start the new run.
  if (s->restart && s->streaming_running) {
    f.stop(h);
    s->streaming_running = 0;
    s->restart = 0;
  }
  if (s->outputs_changed && !s->streaming_running) orrin_update_outputs(h, *s);
  const int n = std::clamp(s->measure_count, 0, orrin_max_measures);
  if (s->streaming_running) {
    bool ready = false;
    if (f.ready(h, ready) == not_responding) {
      mark_lost(row);
      return;
    }
    if (!ready || n == 0) return;
    std::vector<int16_t> values(size_t(n) * 2000);
    uint32_t count = 2000;
    const uint32_t status = f.get_values(h, values.data(), count);
    if (status == not_responding) {
      mark_lost(row);
      return;
    }
    if (status != 0) return;
    count = std::min<uint32_t>(count, 2000);
    // A first batch is dropped whole if its first sample holds the count 65535 on a checked
    // channel. The flag is cleared beforehand, so later batches are taken without this test.
    if (s->first_batch && count > 0) {
      s->first_batch = 0;
      const int check = std::min(n, s->channel_count);
      for (int c = 0; c < check; ++c)
        if (uint16_t(values[size_t(c)]) == 65535) return;
    }
    for (uint32_t k = 0; k < count; ++k) {
      for (int i = 0; i < n; ++i) param_store_reading(s->measures[i].param, volts(*s, values[k * size_t(n) + i]), 0);
      if (recording_active()) recording_take_streamed_sample(row);
    }
    return;
  }
  if (n == 0) return;
  f.set_trigger(h, 0, 0, 0, 1, 0, 0, 0, 0.0f);
  recording_summary_record summary{};
  int32_t interval = 1;
  if (recording_active()) {
    recording_summary(summary);
    interval = std::max(summary.interval, 1);
  }
  // The time is for all 2000 samples: an interval of 1 asks for 2,000,000 µs, which is 1 ms a
  // sample, and an interval of 5 gives 5 ms.
  uint32_t us = uint32_t(interval) * 2000000u;
  // The channels go in measure order, so value i of each sample belongs to measure i when the
  // batch is stored.
  std::vector<int16_t> list;
  for (int i = 0; i < n; ++i) list.push_back(int16_t(s->measures[i].channel));
  f.set_interval(h, us, 2000, list.data(), int16_t(list.size()));
  const uint32_t status = f.run(h, 2000, method_streaming);
  if (status == not_responding) {
    mark_lost(row);
  } else if (status == 0) {
    s->streaming_running = 1;
    s->first_batch = 1;
  }
}

// ---- the recorder's block capture ----

void orrin_device_block_capture(hwnd owner) {
  orrin_settings* s = orrin_record(0);
  if (!s) return;
  // Cleared because this function stops the unit and sets everything up itself.
  s->restart = 0;
  orrin_frame& f = frame();
  const int16_t h = handle_of(0);
  std::vector<int16_t> list;
  std::vector<int> params;
  enabled_channels(*s, list, params);
  if (list.empty()) return;
  f.stop(h);
  // Converts millivolts to counts, the inverse of volts(): 1250 at a full scale of 4096 gives
  // 2048. The product is formed in 64 bits before the division.
  const int threshold = int(int64_t(s->threshold) * s->full_scale / 2500);
  f.set_trigger(h, s->trigger, s->auto_trigger, s->auto_trigger_ms, s->source, s->falling, threshold, 60,
                float(s->delay));
  const int32_t samples = std::max(s->samples, 1);
  uint32_t granted = uint32_t(std::max(s->total_time, 1));
  f.set_interval(h, granted, uint32_t(samples), list.data(), int16_t(list.size()));
  s->block_granted = int32_t(granted);
  s->capture_running = 1;
  if (const uint32_t status = f.run(h, uint32_t(samples), method_block); status != 0) {
    // A start the driver refuses (a trigger channel that is not captured)
    // is told of and records nothing: no block is waited for, and the last
    // one is not taken again.
    s->capture_running = 0;
    if (status == not_responding)
      mark_lost(0);
    else
      f.driver_error(status);
    return;
  }
  // Paired with the second call after the loop, which every way out of the waiting passes through.
  busy_dialog_show(owner, 199);
  bool ready = false, aborted = false;
  // There is no time limit, since a trigger may be long in coming. The wait ends when the block is
  // ready, when the status call fails or when the user aborts.
  for (;;) {
    if (f.ready(h, ready) != 0 && !ready) {
      // A unit that cannot answer ends the wait, as an abort does.
      aborted = true;
      break;
    }
    if (ready) break;
    if (busy_dialog_poll()) {
      aborted = true;
      break;
    }
  }
  busy_dialog_show(owner, 0);
  s->capture_running = 0;
  if (aborted) return;
  const size_t n = list.size();
  std::vector<int16_t> values(size_t(samples) * n);
  uint32_t count = uint32_t(samples);
  if (f.get_values(h, values.data(), count) != 0) return;
  count = std::min<uint32_t>(count, uint32_t(samples));
  const enumerated::block_times times(samples, s->delay, s->block_granted);
  std::vector<int> recorded;
  {
    // The list of recorded parameters is copied under the lock, at most 250 of them, so the loops
    // below work from one fixed list without holding it.
    auto lock = datafile_lock();
    recorded.assign(datafile_hdr.params, datafile_hdr.params + std::min<uint32_t>(datafile_hdr.param_count, 250));
  }
  // One element at least, so the pointer handed to block_recording_add() is usable even with no
  // recorded parameters.
  std::vector<float> record(std::max<size_t>(recorded.size(), 1), reading_invalid);
  block_recording_begin(times.dt, times.units, int32_t(count), int16_t(s->delay));
  for (uint32_t j = 0; j < count; ++j) {
    // Puts each channel's voltage in the slot of the recorded parameter it feeds, as the recorded
    // order need not be the channel order. Slots without a captured channel stay invalid, and a
    // channel with parameter 0 is skipped. If two channels feed one parameter, the later one
    // counts.
    for (size_t k = 0; k < recorded.size(); ++k) {
      record[k] = reading_invalid;
      for (size_t c = 0; c < n; ++c)
        if (params[c] != 0 && params[c] == recorded[k]) record[k] = volts(*s, values[j * n + c]);
    }
    block_recording_add(times.at(j), record.data());
  }
  block_recording_end();
}

// ---- alarm outputs ----

namespace {

// The measure being edited in the measurement details (select hook in modes 0 and 1).
orrin_measure* editing_measure = nullptr;

// Points into a row's settings record without owning anything, so it must not be kept beyond the
// life of that record. A null s means no source was found.
struct alarm_source {
  orrin_settings* s = nullptr;
  uint16_t* outputs = nullptr;
  uint16_t* states = nullptr;
};

// Finds the measure or block channel feeding a parameter, depending on the mode, among open rows
// of this type. The first match wins, and the pointers lead to the stored masks, so callers change
// them in place.
alarm_source find_source(int param) {
  const bool measures = uses_measures(sampling_mode());
  for (int r = 0; r < converter_rows; ++r) {
    const converter_row& row = converter_table[r];
    if (row.type_code != orrin_type_code || !row.is_open) continue;
    orrin_settings* s = orrin_record(r);
    if (!s) break;
    if (measures) {
      for (int i = 0; i < std::min(s->measure_count, orrin_max_measures); ++i)
        if (s->measures[i].param == param)
          return {s, &s->measures[i].alarm_outputs, &s->measures[i].alarm_states};
    } else {
      for (orrin_block_channel& c : s->channels)
        if (c.param == param && c.param != 0) return {s, &c.alarm_outputs, &c.alarm_states};
    }
  }
  return {};
}

}  // namespace

void orrin_alarm_outputs_show(hwnd dialog, int param) {
  const alarm_source a = find_source(param);
  if (!a.s) return;
  for (int i = 0; i < a.s->output_count; ++i) {
    platform::ui::enable_item(dialog, 210 + i, true);
    platform::ui::check_button(dialog, 210 + i, (*a.outputs >> i) & 1);
  }
}

// Sets or clears one output's bit in the choice of outputs for this parameter; it does not switch
// the output itself. While a measure is being edited in modes 0 and 1, the bit goes to that
// measure instead of the one found.
void orrin_alarm_output_select(int param, int output, int on) {
  const alarm_source a = find_source(param);
  if (!a.s || output < 0 || output >= a.s->output_count) return;
  uint16_t* mask = a.outputs;
  if (uses_measures(sampling_mode()) && editing_measure) mask = &editing_measure->alarm_outputs;
  const uint16_t bit = uint16_t(1u << output);
  *mask = on ? uint16_t(*mask | bit) : uint16_t(*mask & ~bit);
}

// Called as an alarm goes on or off. The source's own state bits are updated first, then combined
// with those of all other sources, because several may share one output.
void orrin_alarm_outputs_switch(int param, int on) {
  const alarm_source a = find_source(param);
  if (!a.s) return;
  orrin_settings& s = *a.s;
  for (int i = 0; i < s.output_count; ++i)
    if ((*a.outputs >> i) & 1) {
      const uint16_t bit = uint16_t(1u << i);
      *a.states = on ? uint16_t(*a.states | bit) : uint16_t(*a.states & ~bit);
    }
  // The source itself is left out by comparing addresses. Both lists are gone through, so an
  // output held by either kind of source is seen.
  uint16_t others = 0;
  for (int i = 0; i < std::min(s.measure_count, orrin_max_measures); ++i)
    if (&s.measures[i].alarm_states != a.states) others |= s.measures[i].alarm_states;
  for (const orrin_block_channel& c : s.channels)
    if (&c.alarm_states != a.states) others |= c.alarm_states;
  const uint16_t before = s.output_mask;
  for (int i = 0; i < s.output_count; ++i) {
    const uint16_t bit = uint16_t(1u << i);
    // An output that another source holds on is left alone. If two alarms share output 0 and the
    // first ends, the bit stays set; when the second ends, no other source holds it and the bit is
    // cleared.
    if (others & bit) continue;
    s.output_mask = (*a.states & bit) ? uint16_t(s.output_mask | bit) : uint16_t(s.output_mask & ~bit);
  }
  // Only marks the change. The driver is called later from the row's periodic functions, through
  // orrin_update_outputs().
  if (s.output_mask != before) s.outputs_changed = 1;
}

// ---- settings sections ----

namespace {

using enumerated::measure_section;
using enumerated::unit_section;

using enumerated::numbered;
using enumerated::read_long;
using enumerated::read_param;
using enumerated::read_short;

void read_row(int row, orrin_settings& s, const telva_family& family) {
  const std::string unit = unit_section(row);
  // A mask with one bit per existing output: 4 outputs give 15, 2 outputs give 3. A stored choice
  // of 15 on a unit with two outputs is thus cut to 3.
  const uint16_t outputs = uint16_t((1u << s.output_count) - 1);
  const int mode = sampling_mode();
  if (uses_measures(mode)) {
    s.measure_count = read_short(unit, "NoOfMeasures", 0, 0, family.max_measures);
    for (int i = 0; i < s.measure_count; ++i) {
      const std::string sec = measure_section(row, i);
      orrin_measure& m = s.measures[i];
      m.param = read_param(sec, "ParamNo");
      m.channel = read_short(sec, "Channel", 1, 1, s.channel_count);
      m.method = read_short(sec, "Measurement", 0, 0, 3);
      m.scan_time = uint32_t(read_long(sec, "ScanTime", 10000, 200, 60000000));
      m.alarm_outputs =
          family.alarm_outputs ? uint16_t(read_short(sec, "MeasurementAlarmOutputs", 0, 0, 0xFFFF) & outputs) : 0;
      m.alarm_states = 0;
      install_hooks(family, m.param);
    }
  } else if (mode == 3 || family.streaming) {
    // The key without a number serves as the default for each channel's numbered key, so channels
    // without an entry of their own share it.
    const uint16_t shared =
        family.alarm_outputs ? uint16_t(read_short(unit, "ChannelAlarmOutputs", 0, 0, 0xFFFF) & outputs) : 0;
    for (int c = 0; c < orrin_max_channels; ++c) {
      orrin_block_channel& ch = s.channels[c];
      // The loop covers the whole array, and entries past the unit's channels get parameter 0,
      // which clears anything left there.
      ch.param = c < s.block_channel_count ? read_param(unit, numbered("ParamNo", c + 1).c_str()) : 0;
      ch.enabled = ch.param != 0;
      ch.alarm_outputs =
          family.alarm_outputs
              ? uint16_t(read_short(unit, numbered("ChannelAlarmOutputs", c + 1).c_str(), shared, 0, 0xFFFF) & outputs)
              : 0;
      ch.alarm_states = 0;
      if (ch.enabled) install_hooks(family, ch.param);
    }
    s.samples = mode == 3 ? read_long(unit, "NoOfSamples", 500, family.block_min_samples, family.block_max_samples)
                          : read_long(unit, "NoOfSamples", 500, 1, 1000000);
    // The sample count must be read before this, as it can set the lower bound: in mode 3 a block
    // of 500 samples then needs at least 500 µs. In streaming the same field is the time of one
    // sample, so its minimum is 1.
    s.total_time = read_long(unit, "TotalTime", 1000,
                             mode == 3 ? std::max(family.block_min_total, family.total_checked_first ? 1 : s.samples) : 1,
                             100000000);
    if (family.streaming) s.streaming_interval = read_long(unit, "StreamingTime", 1000, 1, streaming_interval_max_ms);
    enumerated::read_trigger_keys(unit, s, s.channel_count);
  }
  // Makes the next periodic call write the outputs to the unit.
  s.outputs_changed = 1;
}

}  // namespace

void telva_load_row_settings(int type_code) {
  for (int r = 0; r < converter_rows; ++r)
    if (converter_table[r].type_code == type_code)
      if (orrin_settings* s = telva_record(r)) read_row(r, *s, telva_frame_of(r)->family());
}

void orrin_load_row_settings(int) { telva_load_row_settings(orrin_type_code); }

void orrin_device_load_settings() {
  frame().keep_units(false);
  telva_load_row_settings(orrin_type_code);
}

// Writes the keys that read_row() reads, with the same split by mode, so a key added to one must
// be added to the other.
void telva_save_settings(int type_code) {
  const int mode = sampling_mode();
  for (int r = 0; r < converter_rows; ++r) {
    if (converter_table[r].type_code != type_code) continue;
    orrin_settings* s = telva_record(r);
    if (!s) continue;
    const telva_family& family = telva_frame_of(r)->family();
    const std::string unit = unit_section(r);
    const char* u = unit.c_str();
    if (uses_measures(mode)) {
      // Also in mode 0, whose measures are read back.
      profile_write_int(u, "NoOfMeasures", s->measure_count);
      for (int i = 0; i < std::min(s->measure_count, family.max_measures); ++i) {
        const std::string sec = measure_section(r, i);
        const char* m = sec.c_str();
        const orrin_measure& x = s->measures[i];
        profile_write_int(m, "ParamNo", x.param);
        profile_write_int(m, "Channel", x.channel);
        profile_write_int(m, "Measurement", x.method);
        profile_write_long(m, "ScanTime", int32_t(x.scan_time));
        if (family.alarm_outputs) profile_write_int(m, "MeasurementAlarmOutputs", x.alarm_outputs);
      }
    } else if (mode == 3 || family.streaming) {
      for (int c = 0; c < s->block_channel_count && c < orrin_max_channels; ++c) {
        // A disabled channel is written as parameter 0, which read_row() takes as disabled; its
        // former parameter number is not kept in the file.
        profile_write_int(u, numbered("ParamNo", c + 1).c_str(), s->channels[c].enabled ? s->channels[c].param : 0);
        if (family.alarm_outputs)
          profile_write_int(u, numbered("ChannelAlarmOutputs", c + 1).c_str(), s->channels[c].alarm_outputs);
      }
      profile_write_long(u, "TotalTime", s->total_time);
      if (family.streaming) profile_write_long(u, "StreamingTime", s->streaming_interval);
      profile_write_long(u, "NoOfSamples", s->samples);
      enumerated::write_trigger_keys(u, *s);
    }
    // Running captures still use the earlier settings, so the row is marked to be set up anew.
    s->restart = 1;
  }
}

void orrin_device_save_settings() { telva_save_settings(orrin_type_code); }

// The dialogs are in orrin_dialogs.cpp.
orrin_measure*& orrin_editing_measure() { return editing_measure; }
