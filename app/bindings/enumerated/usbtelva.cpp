// The USB Telva binding (converter type 7): the USB Telva loggers through
// the UsbTelva driver, whose calls return values and flags and keep one
// last error. It is the Orrin binding's family in a reduced form: the same
// record, sampling, settings sections and dialogs, without digital
// outputs, reconnection or streaming in sampling mode 2, with sample times
// from the driver in microseconds, and its own block capture.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/bindings/enumerated/orrin.h"
#include "app/bindings/enumerated/usbtelva.h"
#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/helpers.h"
#include "app/core/params.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"

namespace {

// ---- the driver's entries, in binding order ----

enum entry : size_t {
  // Each enumerator is the index of its name in the list of usbtelva_profile, so both must change
  // together: e_run is 8 and UsbTelvaRun is the ninth name. A shift would call one driver function
  // through the signature of another.
  e_info, e_open, e_open_async, e_open_progress, e_close, e_max_value, e_set_do, e_set_interval, e_run, e_stop,
  e_ready, e_set_trigger, e_get_values, e_get_times_and_values, e_get_value,
};

using max_value_fn = int16_t (*)(int16_t, int16_t*);
using set_do_fn = int16_t (*)(int16_t, int16_t, int16_t);
using set_interval_fn = uint32_t (*)(int16_t, uint32_t, uint32_t, int16_t*, int16_t);
using run_fn = int16_t (*)(int16_t, uint32_t, int16_t);
using stop_fn = int16_t (*)(int16_t);
using ready_fn = int16_t (*)(int16_t);
using set_trigger_fn = int16_t (*)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, uint16_t);
using get_times_and_values_fn = uint32_t (*)(int16_t, int32_t*, int16_t*, uint32_t);
using get_value_fn = int16_t (*)(int16_t, int16_t, int16_t*);

// The driver's flag results in the family's status form.
uint32_t status_of(int32_t flag) { return flag != 0 ? 0 : 1; }

// Passed to run() as the method for a capture of one block.
constexpr int32_t method_block = 0;
// Marks a value that could not be measured: a unit without a full scale, or a recorded parameter
// that no captured channel feeds.
constexpr float reading_invalid = -1e30f;

// A real-time capture is given the granted scan time and a second more
// before it is stopped: a scan longer than a second yields its reading.
const telva_family usbtelva_family = {
    usbtelva_type_code, 1000, true, false, false, usbtelva_channels, 50000, false, false, false,
    70, 71, 72, 73, 100000, 1000, 1000, 10, 100000, true, 200,
};

// Joins the driver's file, entry names and variants with the lines that handle_returning needs to
// read the last error. The names stand in the order of the `entry` enum.
enumerated::binding_profile usbtelva_profile() {
  // Line 7 of handle 0 holds the last error: 6 the driver could not
  // start, 5 the system is not supported. A unit is never lost.
  return enumerated::handle_returning(
      {usbtelva_type_code,
       "UsbTelva.dll",
       "1,0, 1, 5",
       {"UsbTelvaGetUnitInfo", "UsbTelvaOpenUnit", "UsbTelvaOpenUnitAsync", "UsbTelvaOpenUnitProgress",
        "UsbTelvaCloseUnit", "UsbTelvaMaxValue", "UsbTelvaSetDo", "UsbTelvaSetInterval", "UsbTelvaRun",
        "UsbTelvaStop", "UsbTelvaReady", "UsbTelvaSetTrigger", "UsbTelvaGetValues", "UsbTelvaGetTimesAndValues",
        "UsbTelvaGetValue"},
       {{"USB TelvaA", usbtelva_variant_a, 410}, {"USB TelvaB", usbtelva_variant_b, 410}},
       0,
       124},
      {7, 7, UINT32_MAX, 6, 5});
}

// Translates the driver's flags and counts into the status form that the shared telva functions
// expect: 0 for success, 1 for failure. An entry that is not bound counts as a failure, so callers
// need no check of their own.
class usbtelva_binding final : public telva_frame {
 public:
  usbtelva_binding() : telva_frame(usbtelva_profile(), usbtelva_family) {}

  void* new_settings(int32_t variant) override { return usbtelva_new_settings(variant); }
  // The frame holds the record as a void pointer; it is cast back to the type that
  // usbtelva_new_settings allocated, so that delete gets the right one.
  void delete_settings(void* settings) override { delete static_cast<orrin_settings*>(settings); }
  void load_row_settings(int) override { telva_load_row_settings(usbtelva_type_code); }
  reconnect_procedure reconnect_proc() const override { return nullptr; }

  uint32_t max_value(int16_t h, int16_t& v) override {
    auto f = entry<max_value_fn>(e_max_value);
    return f ? status_of(f(h, &v)) : 1;
  }
  uint32_t set_do(int16_t h, int16_t state, int16_t output) override {
    auto f = entry<set_do_fn>(e_set_do);
    return f ? status_of(f(h, state, output)) : 1;
  }
  // `us` carries the wanted scan time in and the granted one out. The driver answers 0 when it
  // refuses, and `us` then keeps the caller's value.
  uint32_t set_interval(int16_t h, uint32_t& us, uint32_t samples, int16_t* channels, int16_t count) override {
    auto f = entry<set_interval_fn>(e_set_interval);
    const uint32_t granted = f ? f(h, us, samples, channels, count) : 0;
    if (granted == 0) return 1;
    us = granted;
    return 0;
  }
  uint32_t run(int16_t h, uint32_t samples, int32_t method) override {
    auto f = entry<run_fn>(e_run);
    return f ? status_of(f(h, samples, int16_t(method))) : 1;
  }
  uint32_t stop(int16_t h) override {
    auto f = entry<stop_fn>(e_stop);
    return f ? status_of(f(h)) : 1;
  }
  // A unit that is still measuring is no error: the status stays 0 and `is_ready` tells the
  // difference. Without the entry `is_ready` is set to false as well, so the caller never reads a
  // stale flag.
  uint32_t ready(int16_t h, bool& is_ready) override {
    auto f = entry<ready_fn>(e_ready);
    is_ready = f && f(h) != 0;
    return f ? 0 : 1;
  }
  // The driver takes no hysteresis and the delay as a whole percent.
  uint32_t set_trigger(int16_t h, int enabled, int auto_trigger, int auto_ms, int source, int falling,
                       int threshold, int, float delay) override {
    auto f = entry<set_trigger_fn>(e_set_trigger);
    // The conversion to int cuts off the fraction of the delay, so 12.7 is sent as 12.
    return f ? status_of(f(h, int16_t(enabled), int16_t(auto_trigger), int16_t(auto_ms), int16_t(source),
                           int16_t(falling), int16_t(threshold), uint16_t(int(delay))))
             : 1;
  }
  uint32_t get_values(int16_t h, int16_t* values, uint32_t& count, int32_t* times) override {
    auto f = entry<get_times_and_values_fn>(e_get_times_and_values);
    // `count` is the room in scans on entry and the scans delivered on return. A room of 0 is
    // refused before the driver is called.
    if (!f || count == 0) return 1;
    // Stands in for the times when the caller wants none. It is declared outside the branch
    // because the driver writes into it afterwards.
    std::vector<int32_t> own;
    if (!times) {
      own.resize(count);
      times = own.data();
    }
    count = f(h, times, values, count);
    // Nothing delivered counts as a failure, so a caller that gets 0 has at least one scan.
    return count > 0 ? 0 : 1;
  }
  uint32_t get_single(int16_t h, int channel, int16_t& value) override {
    auto f = entry<get_value_fn>(e_get_value);
    return f ? status_of(f(h, int16_t(channel), &value)) : 1;
  }
};

usbtelva_binding& frame() {
  // Built on first use, so it does not depend on the order in which other files' statics are set
  // up. Every operation below works on this one instance and its list of units.
  static usbtelva_binding f;
  return f;
}

// The row's port holds the driver handle. The row is not checked here, so callers first make sure
// that it has a record.
int16_t handle_of(int row) { return int16_t(converter_table[row].port); }

float volts(const orrin_settings& s, int16_t count) {
  // The count is read as unsigned, so one above 32767 does not turn negative. Full scale is 2.5 V:
  // with a full scale of 4000, a count of 1000 gives 0.625 V. A full scale of 0 gives the invalid
  // reading instead of a division by zero.
  return s.full_scale ? float(uint16_t(count)) * 2.5f / float(s.full_scale) : reading_invalid;
}

}  // namespace

telva_frame& usbtelva_frame() { return frame(); }

orrin_settings* usbtelva_record(int row) {
  if (!converter_row_valid(row)) return nullptr;
  const converter_row& r = converter_table[row];
  // The settings are a void pointer whose real type depends on the row's binding, so the type code
  // is compared before the cast. The result is also nullptr for a row of this type that has no
  // settings yet.
  return r.type_code == usbtelva_type_code ? static_cast<orrin_settings*>(r.settings) : nullptr;
}

orrin_settings* usbtelva_new_settings(int32_t variant) {
  // The caller owns the record; the frame gives it back through delete_settings.
  auto* s = new orrin_settings{};
  s->variant = variant;
  s->channel_count = s->block_channel_count = usbtelva_channels;
  s->output_count = 0;  // the unit's outputs are not driven
  return s;
}

// ---- the frame's operations ----

int usbtelva_device_count_units() { return frame().count_units(); }
int usbtelva_device_enum_step(int16_t* progress, int32_t* count) { return frame().enum_step(progress, count); }
int usbtelva_device_unit_serial(int index, char* out, int size) { return frame().unit_serial(index, out, size); }
int usbtelva_device_unit_variant(int index, char* out, int size) { return frame().unit_variant(index, out, size); }
int usbtelva_device_variant_name(int variant, char* out) { return frame().variant_name(variant, out); }
int usbtelva_device_open_unit(int index, int row, int drop_rest) { return frame().open_unit(index, row, drop_rest); }
void usbtelva_device_keep_units(uint8_t drop_now) { frame().keep_units(drop_now != 0); }
void usbtelva_device_drop_units() { frame().drop_units(); }
int usbtelva_device_unit_info(hwnd owner, int index, int row) { return frame().unit_info(owner, index, row); }
void usbtelva_device_close(int row) { frame().close(row); }
void usbtelva_device_reset(int row) { frame().reset(row); }
int usbtelva_device_setup(hwnd owner, int row) { return telva_setup(owner, row); }
void usbtelva_device_load_settings() {
  frame().keep_units(false);
  telva_load_row_settings(usbtelva_type_code);
}
void usbtelva_device_save_settings() { telva_save_settings(usbtelva_type_code); }

// ---- sampling ----

void usbtelva_device_request(int row) {
  if (!usbtelva_record(row)) return;
  // Mode 1 measures a block while a recording runs, unless sampling is quick; otherwise it takes a
  // single reading. A mode without a case here, such as 2, reads nothing.
  switch (sampling_mode()) {
    case 0: telva_measure_block(row); break;
    case 1:
      if (!recording_active() || sampling_is_quick())
        telva_single_read(row);
      else
        telva_measure_block(row);
      break;
    case 3: telva_read_single_values(row); break;
    default: break;
  }
}

void usbtelva_device_collect(int row) {
  if (usbtelva_record(row)) telva_collect_quick(row);
}

// ---- the recorder's block capture ----

void usbtelva_device_block_capture(hwnd owner) {
  // The capture works on row 0 alone and does nothing when that row is no USB Telva row with a
  // record.
  orrin_settings* s = usbtelva_record(0);
  if (!s) return;
  s->restart = 0;
  usbtelva_binding& f = frame();
  const int16_t h = handle_of(0);
  // `list` holds the driver's channel numbers, which start at 1, and `params` the matching
  // parameters. Both are filled in step, so position c in either is also the channel's place
  // within a scan of the results.
  std::vector<int16_t> list;
  std::vector<int> params;
  for (int c = 0; c < s->block_channel_count && c < orrin_max_channels; ++c)
    if (s->channels[c].enabled) {
      list.push_back(int16_t(c + 1));
      params.push_back(s->channels[c].param);
    }
  // Leaves before the unit is touched, so a measurement in progress is not stopped for nothing.
  if (list.empty()) return;
  // A measurement still running is ended before the trigger and the interval are set for the new
  // one.
  f.stop(h);
  // Millivolts of the 2500 mV range become counts: 1000 at a full scale of 4000 gives 1600. The
  // product is formed in 64 bits, so it cannot overflow before the division.
  const int threshold = int(int64_t(s->threshold) * s->full_scale / 2500);
  f.set_trigger(h, s->trigger, s->auto_trigger, s->auto_trigger_ms, s->source, s->falling, threshold, 0,
                float(s->delay));
  // At least 1, because the number sizes the buffers and later divides the total time.
  const int32_t samples = std::max(s->samples, 1);
  const int32_t total = std::max(s->total_time, 1);
  uint32_t granted = uint32_t(total);
  f.set_interval(h, granted, uint32_t(samples), list.data(), int16_t(list.size()));
  // Set before the run starts and cleared on each way out of the wait, so it does not stay set
  // after a failed start or an abort.
  s->capture_running = 1;
  if (f.run(h, uint32_t(samples), method_block) != 0) {
    s->capture_running = 0;
    return;
  }
  busy_dialog_show(owner, f.family().busy_text);
  // Without a trigger the block is due once its time has passed.
  const bool untriggered = !s->trigger && !s->auto_trigger;
  // The later subtraction is unsigned, so the elapsed time stays right when the tick counter
  // wraps: from 0xFFFFFFF0 to 0x10 it gives 32 ms.
  const uint32_t start = tick_count();
  bool ready = false, aborted = false;
  for (;;) {
    f.ready(h, ready);
    if (ready) break;
    // The total is in microseconds and the ticks in milliseconds, so 250000 is due after 250 ms.
    // With a trigger armed this limit does not apply, and the loop runs until the unit is ready or
    // the user aborts.
    if (untriggered && int64_t(int32_t(tick_count() - start)) >= int64_t(total) / 1000) break;
    if (busy_dialog_poll()) {
      aborted = true;
      break;
    }
  }
  busy_dialog_show(owner, 0);
  s->capture_running = 0;
  // An abort leaves before block_recording_begin, so no empty block is recorded.
  if (aborted) return;
  const size_t n = list.size();
  // The values come scan by scan, one for each listed channel, so the buffer needs samples times n
  // places while the times need one per scan.
  std::vector<int16_t> values(size_t(samples) * n);
  std::vector<int32_t> times(static_cast<size_t>(samples));
  uint32_t count = uint32_t(samples);
  if (f.get_values(h, values.data(), count, times.data()) != 0) return;
  // Both buffers were sized for `samples` scans, so a larger count from the driver must not drive
  // the loops below.
  count = std::min<uint32_t>(count, uint32_t(samples));
  // The driver's times, in microseconds (time-unit code 3); each value
  // goes where the recording holds its parameter.
  std::vector<int> recorded;
  {
    auto lock = datafile_lock();
    // The parameter list is copied under the lock, at most 250 of them, so the loops below neither
    // hold the lock nor see the header change.
    recorded.assign(datafile_hdr.params, datafile_hdr.params + std::min<uint32_t>(datafile_hdr.param_count, 250));
  }
  // Keeps at least one element, so data() points at a real value even when the recording holds no
  // parameters.
  std::vector<float> record(std::max<size_t>(recorded.size(), 1), reading_invalid);
  // The time per scan is a whole number of microseconds and at least 1: 100000 over 1000 samples
  // gives 100, while 10 over 1000 would round down to 0.
  block_recording_begin(std::max(total / samples, 1), 3, int32_t(count), int16_t(s->delay));
  for (uint32_t j = 0; j < count; ++j) {
    for (size_t k = 0; k < recorded.size(); ++k) {
      // The record is reused for each scan, so every place starts as invalid and no value of the
      // previous scan can remain.
      record[k] = reading_invalid;
      // Channel c of scan j lies at j * n + c: with three channels, the second one of scan 2 is
      // value 7. Parameter 0 means none and is skipped; when two channels share a parameter, the
      // later one wins.
      for (size_t c = 0; c < n; ++c)
        if (params[c] != 0 && params[c] == recorded[k]) record[k] = volts(*s, values[j * n + c]);
    }
    block_recording_add(times[j], record.data());
  }
  block_recording_end();
}
