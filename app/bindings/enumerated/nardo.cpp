/*
 * Runs two series of oscilloscopes on the shared enumerated-unit frame, with the differences
 * between the series kept mainly in a traits record. The sampling mode picks the path: modes 0 and
 * 1 work through a list of measures, mode 2 streams through collect, and mode 3 shows live values
 * until block_capture takes the unit for a whole block. These paths share one settings record per
 * converter row, whose marks capture_running, restart_pending and streaming_active say who is
 * using the unit and whether it must be stopped first. When a call fails and the unit proves gone,
 * the row's link is marked lost, and later passes act on that mark instead of calling the driver.
 * Settings are read and written by the same mode split, so a mode's load and save must stay in
 * step.
 */
#include "app/bindings/enumerated/nardo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/bindings/enumerated/nardo_binding.h"
#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/measure.h"
#include "app/core/outside.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/clock/clock.h"
#include "platform/ui/ui.h"

namespace nd = nardo_driver;
namespace ui = platform::ui;

// ---- ranges ----

namespace {

// How a range is shown: max is in the row's own units, so 10 can mean 10 mV or 10 V. In the second
// row, -20.000 takes the 7 characters of width with 3 places.
struct range_row {
  const char* units;
  int width, places;
  float max;
};
// The index is the range number: 0 to 5 are in mV, the rest in V. The last row, 15, lies outside
// the 0 to 14 that factor_of and scope_full_scale_mv accept, so it has a display range but no
// scale.
constexpr range_row range_rows[16] = {
    {"mV", 8, 4, 10}, {"mV", 7, 3, 20},  {"mV", 7, 3, 50},  {"mV", 8, 3, 100}, {"mV", 7, 2, 200}, {"mV", 7, 2, 500},
    {"V", 8, 5, 1},   {"V", 7, 4, 2},    {"V", 7, 4, 5},    {"V", 8, 4, 10},   {"V", 7, 3, 20},   {"V", 7, 3, 50},
    {"V", 8, 2, 100}, {"V", 7, 2, 200},  {"V", 7, 2, 400},  {"V", 7, 3, 20}};

}  // namespace

// A number outside the table is clamped instead of refused: range -1 gives the first row, -10 to
// 10 mV.
param_range scope_range_record(int range) {
  const range_row& r = range_rows[std::clamp(range, 0, scope_range_auto)];
  param_range p;
  std::snprintf(p.units, sizeof p.units, "%s", r.units);
  p.width = r.width;
  p.places = r.places;
  p.min = -r.max;
  p.max = r.max;
  return p;
}

// In mV whatever the range's own unit, which lets ranges be compared with each other; 0 for a
// number outside the table.
double scope_full_scale_mv(int range) { return range >= 0 && range <= 14 ? nd::range_full_scale_mv[range] : 0; }
bool scope_range_in_mv(int range) { return range >= 0 && range <= 5; }

namespace {
// Counts to the range's units (mV or V).
double factor_of(int range) {
  // A full count gives the range's max: on range 1 that is 20 (mV), on range 7 it is 2 (V).
  // Callers that need one common unit must convert, and a range outside 0 to 14 turns every count
  // into 0.
  return range >= 0 && range <= 14 ? double(range_rows[range].max) / nd::full_count : 0;
}
// Modes 0 and 1 keep their parameters in the measure list, the other modes in the channels. reset,
// load_row_settings and save_settings all branch on this, and must agree on it.
bool uses_measures(int mode) { return mode == 0 || mode == 1; }
}  // namespace

// ---- the measurement list ----

int measurement_list::add(int32_t channel, int32_t range, int32_t kind, int32_t scan_time, int32_t param_no) {
  // The result is the new count, so the new measure's index is one less.
  items_.push_back({channel, range, kind, scan_time, param_no});
  return count();
}
int measurement_list::get(int i, scope_measure& out) const {
  // A bad index returns 0 and leaves out as it was.
  if (i < 0 || i >= count()) return 0;
  out = items_[size_t(i)];
  return 1;
}
int measurement_list::set(int i, int32_t channel, int32_t range, int32_t kind, int32_t scan_time, int32_t param_no) {
  if (i < 0 || i >= count()) return 0;
  items_[size_t(i)] = {channel, range, kind, scan_time, param_no};
  return 1;
}
int measurement_list::remove(int i) {
  // -1 marks a bad index because 0 is a proper result: the count after the last measure is
  // removed.
  if (i < 0 || i >= count()) return -1;
  items_.erase(items_.begin() + i);
  return count();
}

// ---- time texts ----

void nardo_time_text(char* out, int size, double fs) {
  // A negative size has to be turned away here, since the cast to size_t would make it huge.
  if (!out || size <= 0) return;
  // The comparisons are strict, so an exact step stays in the smaller unit: 1e12 fs prints as
  // "1000 us", and only more than that prints in ms. Fractions are rounded to whole numbers, 2.4e9
  // fs giving "2 us".
  if (fs > 1e15)
    std::snprintf(out, size_t(size), "%0.0f s", fs / 1e15);
  else if (fs > 1e12)
    std::snprintf(out, size_t(size), "%0.0f ms", fs / 1e12);
  else if (fs > 1e9)
    std::snprintf(out, size_t(size), "%0.0f us", fs / 1e9);
  else if (fs > 1e6)
    std::snprintf(out, size_t(size), "%0.0f ns", fs / 1e6);
  else if (fs > 1e3)
    std::snprintf(out, size_t(size), "%0.0f ps", fs / 1e3);
  else
    std::snprintf(out, size_t(size), "%0.0f fs", fs);
}

// ---- buffered streaming ----

namespace {
// The record the callback fills during a get_streaming_last_values call.
scope_stream_buffers* callback_record = nullptr;
}  // namespace

// The caller owns the record and frees it with nardoa_free_stream_buffers. Each buffer pointer
// points into the record's own storage, so the storage must not be resized while the pointers are
// in use.
scope_stream_buffers* nardoa_new_stream_buffers(const int* channels, int count, int capacity) {
  auto* r = new scope_stream_buffers;
  r->capacity = std::max(capacity, 0);
  for (int i = 0; i < count; ++i) {
    const int c = channels[i];
    // Skips channels outside the four and a channel listed twice, which already has its buffer.
    if (c < 0 || c > 3 || r->buffers[c]) continue;
    r->storage[c].assign(size_t(r->capacity), 0);
    r->buffers[c] = r->storage[c].data();
  }
  return r;
}

// Deleting null does nothing, so a settings record that never got buffers can pass its pointer
// here.
void nardoa_free_stream_buffers(scope_stream_buffers* record) { delete record; }

// The driver hands over no pointer of the caller's, so the target comes from callback_record,
// which collect sets just around the fetch. Outside a fetch it is null and the call stores
// nothing.
extern "C" void nardoa_streaming_values_callback(int16_t** values, int16_t overflow, uint32_t, int16_t, int16_t word,
                                                 uint32_t count) {
  scope_stream_buffers* r = callback_record;
  if (!r) return;
  r->overflow = overflow;
  r->word = word;
  // Values beyond the buffer are dropped: of 40000 values with a capacity of 30000, the first
  // 30000 are kept and counted.
  const uint32_t n = std::min<uint32_t>(count, uint32_t(std::max(r->capacity, 0)));
  r->count = int32_t(n);
  // Channels A and B are entries 0 and 2 of the driver's table; only the
  // channels that were listed have a buffer.
  for (int c = 0; c < 2; ++c) {
    int16_t* from = values ? values[2 * c] : nullptr;
    if (from && r->buffers[c]) std::memcpy(r->buffers[c], from, n * sizeof(int16_t));
  }
}

namespace nardo {

// ---- the two series ----

namespace {

// The first six entries are those of the frame, which is why the call numbers below start at 6. An
// entry is required even if no call uses it, as with the signal generator's, because the driver is
// refused when a listed entry is missing.
traits traits_b() {
  traits t{};
  t.type_code = nardob_type_code;
  t.driver_file = "nardob.dll";
  t.min_version = nd::nardob_min_version;
  t.entries = {"nardob_get_unit_info", "nardob_open_unit", "nardob_open_unit_async", "nardob_open_unit_progress",
               "nardob_close_unit", "nardob_flash_led", "nardob_set_channel", "nardob_get_timebase",
               "nardob_set_siggen", "nardob_set_ets", "nardob_set_trigger", "nardob_run_block",
               "nardob_run_streaming", "nardob_ready", "nardob_stop", "nardob_get_values",
               "nardob_get_times_and_values", "nardob_acknowledge"};
  // Positions in the entries list above, in the order of the c_ constants: the 10 in third place
  // is nardob_set_trigger. Inserting an entry shifts the numbers after it. -1 stands for a call
  // this driver does not have.
  const int calls[c_count] = {6, 7, 10, 11, 12, 13, 14, 15, 17, -1, -1, -1};
  std::copy(calls, calls + c_count, t.calls);
  t.variants = nd::nardob_variants;
  t.product_id = nd::nardob_product_id;
  t.help_list = 113, t.help_details = 114, t.help_block = 115, t.help_streaming = 116, t.help_trigger = 117;
  t.help_status = 118;
  // Trigger sources are numbered 0 for none, 1 for the external input and from 2 on for the
  // channels.
  t.first_channel_source = 2;
  t.series_from = 'B', t.series_to = 'B';
  t.measure_range_default = 3, t.block_range_default = 3;
  return t;
}

traits traits_a() {
  traits t{};
  t.type_code = nardoa_type_code;
  t.driver_file = "nardoa.dll";
  t.min_version = nd::nardoa_min_version;
  t.entries = {"nardoa_get_unit_info", "nardoa_open_unit", "nardoa_open_unit_async", "nardoa_open_unit_progress",
               "nardoa_close_unit", "nardoa_flash_led", "nardoa_set_channel", "nardoa_get_timebase",
               "nardoa_set_trigger", "nardoa_run_block", "nardoa_run_streaming", "nardoa_run_streaming_ns",
               "nardoa_ready", "nardoa_stop", "nardoa_get_values", "nardoa_get_streaming_last_values",
               "nardoa_get_times_and_values", "nardoa_acknowledge", "nardoa_set_led"};
  // Same order of calls as for the other series but different positions, because this driver's
  // list differs: ready is 12 here, and 11 near the end is nardoa_run_streaming_ns.
  const int calls[c_count] = {6, 7, 8, 9, 10, 12, 13, 14, 17, 18, 11, 15};
  std::copy(calls, calls + c_count, t.calls);
  t.variants = nd::nardoa_variants;
  t.product_id = nd::nardoa_product_id;
  t.help_list = 119, t.help_details = 120, t.help_block = 121, t.help_streaming = 122, t.help_trigger = 123;
  t.help_status = 124;
  // Channel A is source 1 here, so no number is left between none and the channels for an external
  // input.
  t.first_channel_source = 1;
  t.led_on_found = true;
  // Makes capture_short_block look for a lost unit once after its wait instead of at each poll.
  t.error_before_fetch = true;
  // On a lost link read_block_params then stores invalid readings; without this flag the last
  // values stay.
  t.lost_live_values_invalid = true;
  t.limit_oversampled_count = true;
  t.details_need_link = true;
  t.series_from = 'B', t.series_to = 'A';
  t.measure_range_default = 2, t.block_range_default = 2;
  return t;
}

enumerated::binding_profile profile_of(const traits& t) {
  std::vector<enumerated::variant_entry> variants;
  for (const nd::variant_caps& v : t.variants) variants.push_back({"", v.code, int(v.code)});
  // The driver's errors: 1 it could not start, 7 the system is not supported.
  enumerated::binding_profile p = enumerated::handle_returning(
      {t.type_code, t.driver_file, t.min_version, t.entries, variants, t.product_id, t.help_status},
      {nd::line_error, nd::line_error, uint32_t(nd::error_lost), 1, 7});
  p.version_size = 30;
  p.numbered_variants = true;
  return p;
}

// The row's port holds the driver handle; 0 means that there is none.
int16_t handle_of(int row) { return int16_t(converter_table[row].port); }
// Only sets the mark. The passes that run later find the link not normal, reset their own marks
// and leave the driver alone.
void mark_lost(int row) { converter_table[row].link_state = link_lost; }

}  // namespace

// Built at the first call, so it does not depend on the order in which globals of other files are
// set up, and it lasts until the program ends.
binding& series_b() {
  static binding b(traits_b());
  return b;
}
binding& series_a() {
  static binding a(traits_a());
  return a;
}

// Null for a row out of range as well as for one that belongs to another kind of converter.
binding* of_row(int row) {
  if (!converter_row_valid(row)) return nullptr;
  switch (converter_table[row].type_code) {
    case nardob_type_code: return &series_b();
    case nardoa_type_code: return &series_a();
    default: return nullptr;
  }
}

// The base class is built first, so profile_of must work from the argument t; t_ is not set yet at
// that point.
binding::binding(const traits& t) : enumerated::binding(profile_of(t)), t_(t) {}

// The type code is checked before the cast because rows of other bindings keep other structures
// behind the same pointer. The result can also be null for a row of this series without settings,
// so callers test it.
scope_settings* binding::record(int row) const {
  if (!converter_row_valid(row)) return nullptr;
  const converter_row& r = converter_table[row];
  return r.type_code == t_.type_code ? static_cast<scope_settings*>(r.settings) : nullptr;
}

// The caller owns the result; delete_settings is its counterpart. The capability fields copied
// here are the limits that later code clamps channels, ranges, timebases and sample counts to.
scope_settings* binding::make_settings(int32_t variant) const {
  auto* s = new scope_settings;
  s->variant = variant;
  for (const nd::variant_caps& v : t_.variants) {
    if (v.code != variant) continue;
    s->channel_count = v.channels;
    s->resolution_bits = v.resolution_bits;
    s->lowest_range = v.lowest_range;
    s->highest_range = v.highest_range;
    s->max_samples = v.max_samples;
    s->timebase_limit = v.timebase_limit;
    s->second_overflow_bits = v.second_overflow_bits;
    s->external_trigger = v.external_trigger;
    s->buffered_streaming = v.buffered_streaming;
  }
  // A variant outside the table has no channels and no capabilities.
  for (scope_channel& c : s->channels) c.range = s->lowest_range;
  return s;
}

void* binding::new_settings(int32_t variant) { return make_settings(variant); }

// The stream buffers hang on a plain pointer, so they must be freed before the record that holds
// it.
void binding::delete_settings(void* settings) {
  auto* s = static_cast<scope_settings*>(settings);
  if (!s) return;
  nardoa_free_stream_buffers(s->stream_buffers);
  delete s;
}

// Makes no driver call: it leaves the marks so that the next pass stops the unit itself and begins
// anew.
void binding::stop_marks(int row) {
  if (scope_settings* s = record(row)) {
    s->capture_running = 0;
    s->restart_pending = 1;
    s->streaming_active = 0;
  }
}

// The frame wants a plain function pointer, which cannot carry a binding along, so each series has
// its own function.
reconnect_procedure binding::reconnect_proc() const {
  return t_.type_code == nardob_type_code ? nardob_device_reconnect : nardoa_device_reconnect;
}

void binding::unit_found(int16_t handle) {
  if (!t_.led_on_found) return;
  if (auto f = call_entry<nardo_set_led_fn>(c_set_led)) f(handle, 2);
}

void binding::release_row_unit(int row) {
  // The unit is stopped before it is closed; a lost one is neither.
  if (!row_unit_held(row)) return;
  stop(handle_of(row));
  enumerated::binding::release_row_unit(row);
}

// Takes away the parameters this row had created. The unit itself is not called; restart_pending
// leaves the stop to the next pass.
void binding::reset(int row) {
  scope_settings* s = record(row);
  if (!s) return;
  s->capture_running = 0;
  s->restart_pending = 1;
  s->trigger_source = 0;
  if (uses_measures(sampling_mode())) {
    // The parameter numbers are known only from the list, so they are deleted before it is
    // cleared.
    for (int i = 0; i < s->measures.count(); ++i) param_delete(s->measures.at(i).param_no);
    s->measures.clear();
  } else {
    for (scope_channel& c : s->channels)
      if (c.enabled) {
        param_delete(c.param_no);
        // Setting the number back to 0 keeps a second reset from deleting a parameter that may by
        // then belong to something else.
        c.param_no = 0;
        c.enabled = 0;
      }
  }
}

// ---- driver calls ----

int16_t binding::set_channel(int16_t h, int channel, int enabled, int dc, int range) {
  // This and the wrappers after it return 0 when the function is not available, the same value
  // callers take for a failed call. Most arguments are narrowed to 16 bits, so callers must keep
  // them within that range.
  auto f = call_entry<nardo_set_channel_fn>(c_set_channel);
  return f ? f(h, int16_t(channel), int16_t(enabled), int16_t(dc), int16_t(range)) : 0;
}
int16_t binding::get_timebase(int16_t h, int timebase, int32_t samples, int32_t* interval_ns, int oversample,
                              int32_t* max_samples) {
  auto f = call_entry<nardo_get_timebase_fn>(c_get_timebase);
  // The driver wants a place for its time units, but nothing here uses them; the interval is taken
  // in ns.
  int16_t units = 0;
  return f ? f(h, int16_t(timebase), samples, interval_ns, &units, int16_t(oversample), max_samples) : 0;
}
int16_t binding::set_trigger(int16_t h, int source, int threshold, int falling, int delay, int auto_ms) {
  auto f = call_entry<nardo_set_trigger_fn>(c_set_trigger);
  return f ? f(h, int16_t(source), int16_t(threshold), int16_t(falling), int16_t(delay), int16_t(auto_ms)) : 0;
}
int16_t binding::run_block(int16_t h, int32_t samples, int timebase, int oversample, int32_t& duration_ms) {
  auto f = call_entry<nardo_run_block_fn>(c_run_block);
  // Set first because callers add the duration to a deadline even where the call did not fill it
  // in.
  duration_ms = 0;
  // Oversample 0 is no oversampling.
  return f ? f(h, samples, int16_t(timebase), int16_t(std::max(oversample, 1)), &duration_ms) : 0;
}
int16_t binding::run_streaming(int16_t h, int interval_ms, int32_t values) {
  auto f = call_entry<nardo_run_streaming_fn>(c_run_streaming);
  return f ? f(h, int16_t(interval_ms), values, 0) : 0;
}
int16_t binding::run_streaming_ns(int16_t h, uint32_t interval, int32_t units, uint32_t samples, uint32_t capacity) {
  auto f = call_entry<nardo_run_streaming_ns_fn>(c_run_streaming_ns);
  return f ? f(h, interval, units, samples, 1, 1, capacity) : 0;
}
int16_t binding::ready(int16_t h) {
  auto f = call_entry<nardo_ready_fn>(c_ready);
  return f ? f(h) : 0;
}
int16_t binding::stop(int16_t h) {
  auto f = call_entry<nardo_stop_fn>(c_stop);
  return f ? f(h) : 0;
}
// Null entries in buffers stand for channels that are not wanted; each other one must hold count
// values. count must not be negative, since it is the upper bound of the clamp, and a negative
// driver result becomes 0.
int32_t binding::get_values(int16_t h, int16_t* const buffers[4], int16_t* overflow, int32_t count) {
  auto f = call_entry<nardo_get_values_fn>(c_get_values);
  if (overflow) *overflow = 0;
  if (!f) return 0;
  // Never more than the caller's buffers hold.
  return std::clamp<int32_t>(f(h, buffers[0], buffers[1], buffers[2], buffers[3], overflow, count), 0, count);
}
int16_t binding::acknowledge(int16_t h) {
  auto f = call_entry<nardo_acknowledge_fn>(c_acknowledge);
  return f ? f(h) : 0;
}
int16_t binding::get_streaming_last_values(int16_t h, nardo_streaming_callback cb) {
  auto f = call_entry<nardo_get_streaming_last_values_fn>(c_get_streaming_last_values);
  return f ? f(h, cb) : 0;
}

// Asked after a call has failed, to tell a refusal from a unit that is gone. Only in the second
// case is the row marked and true returned, and the caller then gives up its pass.
bool binding::lost_now(int row) {
  if (!unit_gone(handle_of(row))) return false;
  mark_lost(row);
  return true;
}

// ---- times and timebases ----

double binding::sample_interval(int row, int timebase) {
  int32_t ns = 0;
  if (!get_timebase(handle_of(row), timebase, 1, &ns, 1, nullptr) || ns <= 0) return 0;
  // From ns to femtoseconds, the unit of nardo_time_text too: 20 ns gives 2e7. A refused timebase
  // gives 0, which callers must not divide by.
  return double(ns) * 1e6;
}

// Finds the slowest timebase at which the asked samples still fit the scan time, then changes
// samples and scan_us to what will be captured. For 2000 samples in 100000 us with an interval of
// 40960 ns, twice that would take 163840 us, so it stays; samples become 2441 and the scan
// 99983.36 us. On -1 both are left as they were.
int binding::fit_timebase(int row, int32_t& samples, double& scan_us, double* lowest, double* highest) {
  scope_settings* s = record(row);
  if (!s) return -1;
  const int16_t h = handle_of(row);
  int t = 0;
  // The first timebase that takes the samples, within the unit's timebases.
  while (t < s->timebase_limit && !get_timebase(h, t, samples, nullptr, 1, nullptr)) ++t;
  if (t >= s->timebase_limit) return -1;
  while (t + 1 < s->timebase_limit) {
    const double next = sample_interval(row, t + 1);
    // samples times the interval and scan_us * 1e9 are both in fs. Stopping at the first timebase
    // that is too slow relies on intervals growing with the timebase number.
    if (next <= 0 || double(samples) * next > scan_us * 1e9) break;
    ++t;
  }
  const double interval = sample_interval(row, t);
  if (interval <= 0) return -1;
  // The cap is applied while the value is still a double, so the cast cannot overflow. A scan
  // shorter than one interval gives 0 samples, which the caller has to check.
  samples = int32_t(std::min(std::floor(scan_us * 1e9 / interval), double(s->max_samples)));
  scan_us = double(samples) * 1e-9 * interval;
  // Frequency limits in Hz: at least two periods within the scan, and at least 2.1 samples to a
  // period. In the example above they are about 20 Hz and 11626 Hz.
  if (lowest) *lowest = scan_us > 0 ? 2 / (scan_us / 1e6) : 0;
  if (highest) *highest = 1e15 / (interval * 2.1);
  return t;
}

// Goes from the smallest range upwards, so the first that holds the value is the finest: with
// ranges of 20 and 50 mV, 30 mV gives the 50 mV one. A value too large for all gets the highest.
int binding::range_for_value(const scope_settings& s, double mv) const {
  for (int r = s.lowest_range; r <= s.highest_range; ++r) {
    const double fs = scope_full_scale_mv(r);
    if (-fs <= mv && mv <= fs) return r;
  }
  return s.highest_range;
}

// ---- real time ----

namespace {

// Loaded measures may hold a channel or range the unit lacks, since load_row_settings allows -1 to
// 5 and -1 to 15. This check must come before m.channel is used as an index or a shift.
bool measure_valid(const scope_settings& s, const scope_measure& m) {
  return m.channel >= 0 && m.channel < s.channel_count && m.range >= s.lowest_range && m.range <= s.highest_range &&
         m.kind >= 0 && m.kind <= 3;
}

void all_measures_invalid(const scope_settings& s) {
  for (int i = 0; i < s.measures.count(); ++i) param_store_reading(s.measures.at(i).param_no, reading_invalid, 0);
}

}  // namespace

// Mode 2 has no case here because streamed values are stored by collect. Mode 3 works on row 0
// whatever row is passed.
void binding::request(int row) {
  switch (sampling_mode()) {
    case 0: measure_next(row); break;
    case 1:
      if (sampling_is_quick())
        single_read(row);
      else
        measure_next(row);
      break;
    case 3: read_block_params(); break;
    default: break;
  }
}

// Takes one step per call and never waits. A pass finds the block still running and returns, or
// stores the finished measure and starts the following one. With three measures, each ready by the
// next pass, the passes start 0, read 0 and start 1, read 1 and start 2, read 2 and start 0.
void binding::measure_next(int row) {
  scope_settings* s = record(row);
  if (!s) return;
  const int16_t h = handle_of(row);
  if (converter_table[row].link_state != link_normal) {
    s->capture_running = 0;
    s->restart_pending = 1;
    all_measures_invalid(*s);
    return;
  }
  const int n = s->measures.count();
  int& next = next_measure[row];
  // After a reset, a settings change or a lost link the unit may still be running an older job, so
  // it is stopped before the list starts again from the top.
  if (s->restart_pending) {
    stop(h);
    s->capture_running = 0;
    s->restart_pending = 0;
    next = 0;
  }
  // The list may have become shorter since the last pass.
  if (next < 0 || next >= n) next = 0;
  // Tells whether this pass had work for the unit. If not, the acknowledge at the end is the only
  // call that would notice a unit pulled out.
  bool called = false;
  if (s->capture_running && n > 0) {
    called = true;
    scope_measure& m = s->measures.at(next);
    if (!ready(h)) {
      if (lost_now(row)) return;
      // The difference is taken as signed so that the tick counter may wrap: with a deadline of
      // 0xFFFFFFF0 and a count of 0x10 it is 32, rightly past the deadline.
      if (int32_t(platform::clock::tick_count() - s->ready_deadline) > 0) {
        stop(h);
        s->capture_running = 0;
        // A measure that timed out is passed over without a new reading, so one that never
        // finishes does not hold up the others.
        next = (next + 1) % n;
      }
      return;
    }
    stop(h);
    s->capture_running = 0;
    std::vector<int16_t> values(size_t(std::max(s->measure_samples, 1)));
    int16_t* buffers[4] = {};
    // The list can be edited while a block runs, so the channel is bounded again before it picks
    // one of the four buffers.
    const int ch = std::clamp(m.channel, 0, 3);
    buffers[ch] = values.data();
    int16_t overflow = 0;
    const int32_t got = get_values(h, buffers, &overflow, int32_t(values.size()));
    if (got < 1 && lost_now(row)) return;
    float reading = reading_invalid;
    // A driver that gives fewer values than asked is measured on those it gave.
    if (got >= 2 && !(overflow & (1 << ch))) {
      // The scale yields volts for every range, which takes a division by 1000 for those in mV: a
      // full count on the 50 mV range becomes 0.05. The mv flag goes along to the measuring
      // function.
      const bool mv = scope_range_in_mv(m.range);
      const float scale = float(factor_of(m.range) / (mv ? 1000.0 : 1.0));
      // Shortened in proportion to the values received: 1000 of 2000 samples over 0.1 s count as
      // 0.05 s.
      const float duration = float(double(s->measure_duration) * got / std::max(s->measure_samples, 1));
      reading = measure_block_int16(nullptr, values.data(), scale, nullptr, 0, uint32_t(got), 0, duration, 1.0f,
                                    uint32_t(m.kind), mv);
    }
    param_store_reading(m.param_no, reading, 0);
    next = (next + 1) % n;
  }
  // Follows the reading in the same pass, so the unit does not stand idle until the next one.
  if (!s->capture_running && n > 0) {
    called = true;
    scope_measure& m = s->measures.at(next);
    if (!measure_valid(*s, m)) {
      // A measure the unit cannot capture (a damaged file's) reads invalid.
      param_store_reading(m.param_no, reading_invalid, 0);
      next = (next + 1) % n;
      return;
    }
    // Only the measured channel is switched on, with dc set for kind 0 and not for the other
    // kinds.
    for (int c = 0; c < s->channel_count; ++c)
      set_channel(h, c, c == m.channel, m.kind == 0 ? 1 : 0, c == m.channel ? m.range : s->lowest_range);
    set_trigger(h, nd::trigger_none, 0, 0, 0, 0);
    // The number of samples to aim at; fit_timebase replaces it with what fits the scan time.
    int32_t samples = 2000;
    double scan = m.scan_time;
    const int t = fit_timebase(row, samples, scan, nullptr, nullptr);
    if (t < 0 || samples < 2) {
      if (lost_now(row)) return;
      param_store_reading(m.param_no, reading_invalid, 0);
      next = (next + 1) % n;
      return;
    }
    // Kept in the record because a later pass reads the block and needs the same count and
    // duration.
    s->measure_samples = samples;
    s->measure_duration = float(scan * 1e-6);
    int32_t duration = 0;
    // On a failed start neither next nor capture_running changes, so the next pass tries the same
    // measure again.
    if (!run_block(h, samples, t, 1, duration)) {
      lost_now(row);
      return;
    }
    // The driver's own estimate with 3 seconds to spare.
    s->ready_deadline = platform::clock::tick_count() + 3000 + uint32_t(std::max(duration, 0));
    s->capture_running = 1;
  }
  if (!called && !acknowledge(h)) lost_now(row);
}

// Takes one sample of each channel and waits for it, at most about 3 seconds beyond the driver's
// estimate. The caller must have set the channels. Returns 1 with the values, or 0 with values
// left untouched.
int binding::capture_short_block(int16_t values[4], int row, int16_t& overflow, int limit) {
  const int16_t h = handle_of(row);
  overflow = 0;
  if (h == 0) return 0;
  set_trigger(h, nd::trigger_none, 0, 0, 0, 0);
  int t = 0;
  while (t < limit && !get_timebase(h, t, 1, nullptr, 1, nullptr)) ++t;
  if (t >= limit) return 0;
  int32_t duration = 0;
  if (!run_block(h, 1, t, 1, duration)) {
    lost_now(row);
    return 0;
  }
  // The wait is bounded and sleeps between polls: it holds no core.
  const uint32_t deadline = platform::clock::tick_count() + uint32_t(std::max(duration, 0)) + 3000;
  bool is_ready = false;
  for (;;) {
    is_ready = ready(h) != 0;
    if (is_ready) break;
    // This line and the check after the loop exclude each other: a series asks at each poll or
    // once at the end.
    if (!t_.error_before_fetch && lost_now(row)) return 0;
    if (int32_t(platform::clock::tick_count() - deadline) > 0) break;
    platform::clock::sleep_ms(1);
  }
  if (t_.error_before_fetch && lost_now(row)) return 0;
  if (!is_ready) {
    if (!stop(h)) lost_now(row);
    return 0;
  }
  stop(h);
  // All four buffers are offered whatever the number of channels; one that the driver does not
  // fill stays 0.
  int16_t one[4][1] = {};
  int16_t* buffers[4] = {one[0], one[1], one[2], one[3]};
  if (get_values(h, buffers, &overflow, 1) < 1) {
    lost_now(row);
    return 0;
  }
  for (int c = 0; c < 4; ++c) values[c] = one[c][0];
  return 1;
}

// Reads the whole list in one call with a short block for each measure, unlike measure_next, so it
// can hold the caller up for as long as those blocks take.
void binding::single_read(int row) {
  scope_settings* s = record(row);
  if (!s) return;
  const int16_t h = handle_of(row);
  if (converter_table[row].link_state != link_normal) {
    all_measures_invalid(*s);
    return;
  }
  if (s->measures.count() == 0) {
    if (!acknowledge(h)) lost_now(row);
    return;
  }
  for (int i = 0; i < s->measures.count(); ++i) {
    const scope_measure m = s->measures.at(i);
    if (!measure_valid(*s, m)) {
      param_store_reading(m.param_no, reading_invalid, 0);
      continue;
    }
    for (int c = 0; c < s->channel_count; ++c)
      set_channel(h, c, c == m.channel, c == m.channel ? 1 : 0, c == m.channel ? m.range : s->lowest_range);
    int16_t values[4] = {};
    int16_t overflow = 0;
    // Ends the pass on the first failed capture; the measures after it keep their earlier
    // readings.
    if (!capture_short_block(values, row, overflow, s->timebase_limit)) return;
    // The value stays in the range's own units, mV or V. A set overflow bit for the channel makes
    // it invalid.
    const float v = (overflow & (1 << m.channel)) ? reading_invalid : float(values[m.channel] * factor_of(m.range));
    param_store_reading(m.param_no, v, 0);
  }
}

// ---- live values of the block and streaming channels ----

bool binding::set_channels_from_record(int row, int also) {
  scope_settings* s = record(row);
  if (!s) return false;
  const int16_t h = handle_of(row);
  bool any = false;
  for (int c = 0; c < s->channel_count; ++c) {
    scope_channel& ch = s->channels[c];
    // also names a channel to switch on although it is not enabled; it then gets dc 1 instead of
    // its stored coupling. False is returned if nothing is on, which spares the caller an empty
    // capture.
    const bool on = ch.enabled || c == also;
    const int range = std::clamp(ch.range, s->lowest_range, s->highest_range);
    set_channel(h, c, on ? 1 : 0, ch.enabled ? ch.dc : (on ? 1 : 0), range);
    any = any || on;
  }
  return any;
}

// Live values of the enabled channels on row 0 between block captures, with automatic ranging done
// one step per pass.
void binding::read_block_params() {
  const int row = 0;
  scope_settings* s = record(row);
  if (!s || !converter_table[row].is_open) return;
  const int16_t h = handle_of(row);
  if (converter_table[row].link_state != link_normal) {
    s->capture_running = 0;
    s->restart_pending = 1;
    if (t_.lost_live_values_invalid)
      for (int c = 0; c < s->channel_count; ++c)
        if (s->channels[c].enabled) param_store_reading(s->channels[c].param_no, reading_invalid, 0);
    return;
  }
  if (s->restart_pending) {
    stop(h);
    s->capture_running = 0;
    s->restart_pending = 0;
  }
  bool captured = false;
  // capture_running is set by block_capture for as long as the unit is its own; a pass that comes
  // in meanwhile skips the capture and only acknowledges.
  if (!s->capture_running && set_channels_from_record(row)) {
    captured = true;
    int16_t values[4] = {};
    int16_t overflow = 0;
    if (capture_short_block(values, row, overflow, s->timebase_limit)) {
      // Ranges hold still while recording or while samples exist, because a change of range also
      // redefines the parameter.
      const bool may_range = !recording_active() && !datafile_has_samples();
      for (int c = 0; c < s->channel_count; ++c) {
        scope_channel& ch = s->channels[c];
        if (!ch.enabled) continue;
        ch.range = std::clamp(ch.range, s->lowest_range, s->highest_range);
        const int16_t count = values[c];
        float v = float(count * factor_of(ch.range));
        if (ch.auto_ranging && may_range) {
          // A range change spans two passes. The pass that decides on it still stores a value
          // taken in the old range; the next one captures in the new range and redefines the
          // parameter before storing, so value and definition match.
          if (range_changed[c]) {
            int number = ch.param_no;
            param_define(scope_range_record(ch.range), 0, nullptr, number);
            range_changed[c] = false;
          }
          // A count at either end of the scale is taken as clipped, and the range goes up by one.
          if (count == nd::full_count || count == -nd::full_count) {
            if (ch.range < s->highest_range) {
              ++ch.range;
              range_changed[c] = true;
            }
          } else if (ch.range > s->lowest_range) {
            // Goes down only if the value fits the next smaller range. From 50 to 20 mV the ratio
            // is 2.5, so the count must be below 40 % of full scale; 15 mV is 30 % and steps down.
            // The test against lowest_range keeps the divisor within the unit's ranges.
            const double r = scope_full_scale_mv(ch.range) / scope_full_scale_mv(ch.range - 1);
            if (std::abs(int(count)) < std::abs(int(nd::full_count / r))) {
              --ch.range;
              range_changed[c] = true;
            }
          }
        }
        // Some variants report a second set of overflow flags four bits higher, so channel B is
        // checked in bits 1 and 5.
        if ((overflow & (1 << c)) || (s->second_overflow_bits && (overflow & (1 << (c + 4))))) v = reading_invalid;
        param_store_reading(ch.param_no, v, 0);
      }
    }
  }
  if (!captured && !acknowledge(h)) lost_now(row);
}

// ---- streaming ----

void binding::collect(int row) {
  // Does one of three things per call: stops the unit when nothing is being recorded, starts the
  // stream when it is not yet running, or fetches what has arrived. A start returns at once, so
  // values come with the next call at the earliest.
  scope_settings* s = record(row);
  if (!s) return;
  const int16_t h = handle_of(row);
  if (converter_table[row].link_state != link_normal) {
    s->capture_running = 0;
    s->restart_pending = 1;
    s->streaming_active = 0;
    for (int c = 0; c < s->channel_count; ++c)
      if (s->channels[c].enabled) param_store_reading(s->channels[c].param_no, reading_invalid, 0);
    recording = false;
    return;
  }
  if (!recording_active()) {
    stop(h);
    s->restart_pending = 1;
    s->streaming_active = 0;
    return;
  }
  if (!s->streaming_active) {
    stop(h);
    std::vector<int> listed;
    for (int c = 0; c < s->channel_count; ++c) {
      const scope_channel& ch = s->channels[c];
      set_channel(h, c, ch.enabled, ch.dc, std::clamp(ch.range, s->lowest_range, s->highest_range));
      if (ch.enabled) listed.push_back(c);
    }
    // Without an enabled channel nothing is started and the mark stays 0, so a later call tries
    // again.
    if (listed.empty()) return;
    const int interval = std::clamp<int>(s->stream_interval_ms, 1, 1000);
    int16_t started = 0;
    if (s->buffered_streaming) {
      // The set of enabled channels may have changed since the last start, so the buffers are made
      // anew. Driver and record get the same capacity.
      nardoa_free_stream_buffers(s->stream_buffers);
      constexpr int capacity = 30000;
      s->stream_buffers = nardoa_new_stream_buffers(listed.data(), int(listed.size()), capacity);
      started = run_streaming_ns(h, uint32_t(interval), 4, uint32_t(std::max(sampling.max_samples, 1)), capacity);
    } else {
      started = run_streaming(h, interval, 10000);
    }
    if (started) {
      s->streaming_active = 1;
    } else {
      // A stream that does not start ends the recording, whether or not the unit is lost.
      recording = false;
      lost_now(row);
    }
    return;
  }
  // The values of this pass, per channel.
  constexpr int32_t most = 10000;
  std::vector<int16_t> held[4];
  const int16_t* from[4] = {};
  int32_t n = 0;
  // Both ways of fetching leave their result in from and n, so the storing loop below serves
  // either.
  if (s->buffered_streaming && s->stream_buffers) {
    scope_stream_buffers* b = s->stream_buffers;
    // If the driver has nothing new and does not call back, the count stays 0 and the previous
    // batch is not stored a second time.
    b->count = 0;
    callback_record = b;
    const int16_t ok = get_streaming_last_values(h, nardoa_streaming_values_callback);
    // Cleared at once, so that the callback has no record to write to outside this call.
    callback_record = nullptr;
    if (!ok && lost_now(row)) {
      recording = false;
      return;
    }
    n = std::clamp(b->count, 0, b->capacity);
    for (int c = 0; c < 4; ++c) from[c] = b->buffers[c];
  } else {
    if (!ready(h)) {
      if (lost_now(row)) recording = false;
      return;
    }
    int16_t* buffers[4] = {};
    for (int c = 0; c < 4; ++c) {
      held[c].resize(size_t(most));
      buffers[c] = held[c].data();
      from[c] = buffers[c];
    }
    int16_t overflow = 0;
    n = get_values(h, buffers, &overflow, most);
    if (n < 1) {
      if (lost_now(row)) recording = false;
      return;
    }
  }
  // Goes sample by sample, not channel by channel: the readings of one instant must all be in
  // place before recording_take_streamed_sample takes them together.
  for (int32_t k = 0; k < n; ++k) {
    for (int c = 0; c < s->channel_count; ++c) {
      const scope_channel& ch = s->channels[c];
      if (ch.enabled && from[c]) param_store_reading(ch.param_no, float(from[c][k] * factor_of(ch.range)), 0);
    }
    // The recording can end in the middle of a batch; the remaining values then only update the
    // readings.
    if (!recording_active()) continue;
    // Turns 0 on the last sample: with a maximum of 500, next_sample 498 gives 499 < 500 and goes
    // on, while 499 gives 500 < 500 and ends it. 64 bits keep the + 1 from wrapping.
    s->streaming_active = uint64_t(datafile_hdr.next_sample) + 1 < uint64_t(sampling.max_samples);
    recording_take_streamed_sample(row);
  }
}

// ---- block capture ----

namespace {

// Waits for the block until ready, until `deadline` (when `bounded`) or
// until the user cancels; false when it is not ready.
bool wait_block(binding& b, int row, bool bounded, uint32_t deadline, bool& lost) {
  const int16_t h = handle_of(row);
  for (;;) {
    // Asked before the cancel button, so a block that is already finished is not thrown away.
    if (b.ready(h)) return true;
    if (b.lost_now(row)) {
      lost = true;
      return false;
    }
    if (busy_dialog_poll()) return false;
    if (bounded && int32_t(platform::clock::tick_count() - deadline) > 0) return false;
    platform::clock::sleep_ms(200);
  }
}

}  // namespace

// Takes one whole block on row 0 and returns when it is recorded or given up. In order: settle
// automatic ranges with probe blocks, set the trigger, run the block, wait, fetch, and write the
// samples. Ways out after the unit is taken must clear capture_running, or the live values stay
// blocked.
void binding::block_capture(hwnd owner) {
  const int row = 0;
  scope_settings* s = record(row);
  if (!s || !converter_table[row].is_open) return;
  const int16_t h = handle_of(row);
  if (converter_table[row].link_state != link_normal) {
    recording = false;
    s->capture_running = 0;
    s->restart_pending = 1;
    return;
  }
  const double interval_fs = sample_interval(row, s->block_timebase);
  bool busy = false;
  bool lost = false;
  // Closes the dialog only if it is open, so it can be called on any way out, also twice.
  auto end_busy = [&] {
    if (busy) busy_dialog_show(owner, 0);
    busy = false;
  };
  auto aborted = [&] {
    end_busy();
    s->capture_running = 0;
    views_refresh_all(false);
    lang_message_box_ids(owner, 357, 46, ui::mb_ok | ui::mb_iconerror);
    block_recording_end();
  };
  if (interval_fs <= 0) {
    // A timebase the unit refuses (a damaged file's) captures nothing.
    aborted();
    return;
  }
  // The unit is the capture's from here: the live values that the per-tick
  // pass reads while the busy dialog pumps messages leave it alone.
  stop(h);
  s->capture_running = 1;
  s->restart_pending = 0;
  for (int c = 0; c < s->channel_count; ++c) {
    scope_channel& ch = s->channels[c];
    ch.range = std::clamp(ch.range, s->lowest_range, s->highest_range);
    if (!ch.enabled) {
      // Switched off explicitly because the unit may still have the channel on from an earlier
      // job.
      set_channel(h, c, 0, 0, s->lowest_range);
      continue;
    }
    busy_dialog_show(owner, ch.auto_ranging ? 507 : 199);
    busy = true;
    busy_dialog_enable_cancel(false);
    if (ch.auto_ranging) {
      // Starts at the highest range, where the signal is least likely to clip, and moves to the
      // finest one that holds the peak. A second probe follows only after a drop of more than
      // three ranges, as so small a signal used few counts: with a highest range of 10, that is
      // from range 6 down.
      int r = s->highest_range;
      for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 && !(r < s->highest_range - 3)) break;
        set_trigger(h, nd::trigger_none, 0, 0, 0, 0);
        set_channel(h, c, 1, ch.dc, r);
        // One second of signal, up to the unit's memory: at an interval of 1e9 fs (1 us) that is
        // 1000000 samples before the cap. An interval above one second gives 0, and probing ends.
        const int32_t n = int32_t(std::min(std::floor(1e15 / interval_fs), double(s->max_samples)));
        if (n < 1) break;
        int32_t duration = 0;
        if (!run_block(h, n, s->block_timebase, 1, duration)) {
          if (lost_now(row)) {
            s->capture_running = 0;
            end_busy();
            return;
          }
          break;
        }
        wait_block(*this, row, true, platform::clock::tick_count() + uint32_t(std::max(duration, 0)) + 3000, lost);
        stop(h);
        if (lost) {
          s->capture_running = 0;
          end_busy();
          return;
        }
        std::vector<int16_t> probe(static_cast<size_t>(n));
        int16_t* buffers[4] = {};
        buffers[c] = probe.data();
        const int32_t got = get_values(h, buffers, nullptr, n);
        int peak = 0;
        // Widened to int first, because the magnitude of -32768 does not fit 16 bits.
        for (int32_t k = 0; k < got; ++k) peak = std::max(peak, std::abs(int(probe[size_t(k)])));
        // range_for_value compares in mV, so peaks from ranges in V are multiplied by 1000.
        const double peak_mv = peak * factor_of(r) * (scope_range_in_mv(r) ? 1 : 1000);
        r = range_for_value(*s, peak_mv);
      }
      ch.range = r;
      int number = ch.param_no;
      param_define(scope_range_record(r), 0, nullptr, number);
    }
    // Needed after probing, which left the unit at the range of the last probe and not at the
    // chosen one.
    set_channel(h, c, 1, ch.dc, ch.range);
  }
  // The trigger.
  const int32_t first = t_.first_channel_source;
  // Where the channels start at source 2, source 1 gives -1, the external input, and source 3
  // gives channel 1, which is B. Where they start at 1, source 1 is channel 0. Source 0 also gives
  // -1, which is why triggered tests it separately.
  const int trigger_channel = s->trigger_source >= first ? s->trigger_source - first : -1;
  const bool triggered = s->trigger_source != 0 && (trigger_channel < 0 || trigger_channel < s->channel_count);
  // set_trigger narrows the time to 16 bits, while the settings allow up to 60000 ms.
  const int auto_ms = s->auto_trigger ? std::clamp(s->auto_trigger_ms, 0, 32767) : 0;
  if (!triggered) {
    set_trigger(h, nd::trigger_none, 0, 0, 0, 0);
  } else if (trigger_channel < 0) {
    set_trigger(h, nd::trigger_external, s->trigger_threshold, s->trigger_falling, s->trigger_delay, auto_ms);
  } else {
    scope_channel& ch = s->channels[trigger_channel];
    // A channel that is not recorded may still trigger, for which it must be on. Its values are
    // not fetched, since only enabled channels get a buffer below.
    if (!ch.enabled) set_channel(h, trigger_channel, 1, 1, ch.range);
    set_trigger(h, trigger_channel, s->trigger_threshold, s->trigger_falling, s->trigger_delay, auto_ms);
  }
  if (!busy) busy_dialog_show(owner, 199);
  busy = true;
  busy_dialog_set_text(199);
  busy_dialog_enable_cancel(true);
  const int32_t samples = std::clamp(s->block_samples, 1, std::max(s->max_samples, 1));
  int32_t duration = 0;
  if (!run_block(h, samples, s->block_timebase, s->block_oversample, duration) && lost_now(row)) {
    s->capture_running = 0;
    end_busy();
    return;
  }
  s->capture_running = 1;
  // A trigger without the automatic one may never come, so that wait has no deadline and ends only
  // by the block, a lost unit or the user's cancel.
  const bool bounded = !triggered || s->auto_trigger;
  const bool is_ready =
      wait_block(*this, row, bounded, platform::clock::tick_count() + 3000 + uint32_t(std::max(duration, 0)), lost);
  end_busy();
  if (lost) {
    s->capture_running = 0;
    block_recording_end();
    return;
  }
  if (!stop(h) && lost_now(row)) {
    s->capture_running = 0;
    return;
  }
  s->capture_running = 0;
  // Reached by a timeout and by a cancel alike.
  if (!is_ready) {
    aborted();
    return;
  }
  // The values, in the order of the recording's parameters.
  std::vector<int> channels, params;
  std::vector<std::vector<int16_t>> values(4);
  int16_t* buffers[4] = {};
  for (int c = 0; c < s->channel_count; ++c) {
    if (!s->channels[c].enabled) continue;
    // Sized by the same samples that get_values is asked for below. Every enabled channel is
    // fetched, but only one with a parameter from 1 to 250 is recorded.
    values[size_t(c)].assign(size_t(samples), 0);
    buffers[c] = values[size_t(c)].data();
    const int p = s->channels[c].param_no;
    if (p >= 1 && p <= 250) {
      channels.push_back(c);
      params.push_back(p);
    }
  }
  const int32_t got = get_values(h, buffers, nullptr, samples);
  if (got < 1 && lost_now(row)) return;
  std::vector<int> recorded;
  {
    // The parameter list is copied under the lock, which is held for the copy alone.
    auto lock = datafile_lock();
    recorded.assign(datafile_hdr.params, datafile_hdr.params + std::min<uint32_t>(datafile_hdr.param_count, 250));
  }
  // Times in the finest unit (ns at the finest) in which the block's
  // farthest sample time fits; sample i lies i intervals after the first,
  // the trigger at time 0.
  const int64_t interval_ns = int64_t(std::llround(interval_fs / 1e6));
  const int16_t delay = triggered ? s->trigger_delay : int16_t(0);
  // The delay is a percentage of the block: -50 with 1000 samples of 100 ns puts the first sample
  // at -50000 ns, half the block before the trigger. The first cast keeps the product in 64 bits.
  const int64_t offset_ns = int64_t(delay) * samples * interval_ns / 100;
  // The farthest time is at one of the two ends: in that example -50000 and 99900 - 50000 = 49900,
  // hence 50000.
  const int64_t last_ns = std::max(std::llabs(offset_ns), std::llabs(int64_t(std::max(got, 1) - 1) * interval_ns + offset_ns));
  const block_time_unit unit = block_time_unit_for(last_ns);
  std::vector<float> record(std::max<size_t>(recorded.size(), 1), reading_invalid);
  // The interval is at least 1, since whole-number division by a coarser unit could give 0.
  block_recording_begin(int32_t(std::max<int64_t>(interval_ns / unit.ns_per_unit, 1)), unit.units, got, delay);
  for (int32_t i = 0; i < got; ++i) {
    for (size_t k = 0; k < recorded.size(); ++k) {
      // A recorded parameter that no channel of this unit feeds stays invalid in every sample.
      record[k] = reading_invalid;
      for (size_t j = 0; j < channels.size(); ++j)
        if (params[j] == recorded[k]) {
          const int c = channels[j];
          record[k] = float(values[size_t(c)][size_t(i)] * factor_of(s->channels[c].range));
        }
    }
    // Each time is worked out from the index in 64 bits and divided last, so rounding does not add
    // up along the block.
    block_recording_add(int32_t((int64_t(i) * interval_ns + offset_ns) / unit.ns_per_unit), record.data());
  }
  block_recording_end();
}

// ---- settings ----

namespace {

using enumerated::measure_section;
using enumerated::unit_section;
// keyed("Range", 1) gives "RangeB".
std::string keyed(const char* key, int channel) { return std::string(key) + char('A' + channel); }

// Pulls a damaged or hand-edited value back into its limits. low must not exceed high, which is
// why some callers wrap the upper limit in std::max.
int32_t read_clamped(const std::string& section, const char* key, int32_t def, int32_t low, int32_t high) {
  return std::clamp<int32_t>(profile_read_long(section.c_str(), key, def), low, high);
}
int32_t read_param(const std::string& section, const char* key) {
  const int32_t p = profile_read_long(section.c_str(), key, 0);
  // 0 stands for no parameter, and any number outside 1 to 250 is read as that.
  return p >= 1 && p <= 250 ? p : 0;
}

}  // namespace

// Reads only the keys that the current sampling mode uses; the fields of the other modes keep what
// they hold.
void binding::load_row_settings(int row) {
  scope_settings* s = record(row);
  if (!s) return;
  const std::string unit = unit_section(row);
  const char* u = unit.c_str();
  const int mode = sampling_mode();
  if (uses_measures(mode)) {
    s->measures.clear();
    // Capped, so a damaged count cannot make the loop add measures without end.
    const int n = read_clamped(unit, "NoOfMeasures", 0, 0, s->max_measures);
    for (int i = 0; i < n; ++i) {
      const std::string sec = measure_section(row, i);
      // Channel and range are kept as read; a measure the unit cannot
      // capture reads invalid.
      s->measures.add(read_clamped(sec, "Channel", 5, -1, 5), read_clamped(sec, "Range", t_.measure_range_default, -1, 15),
                      read_clamped(sec, "Measurement", 0, 0, 3), read_clamped(sec, "ScanTime", 100000, 10, 60000000),
                      read_param(sec, "ParamNo"));
    }
  } else {
    const int range_default = mode == 3 ? t_.block_range_default : 3;
    for (int c = 0; c < s->channel_count; ++c) {
      scope_channel& ch = s->channels[c];
      ch.enabled = profile_read_bool(u, keyed("Enabled", c).c_str(), false);
      ch.param_no = read_param(unit, keyed("Param", c).c_str());
      ch.range = read_clamped(unit, keyed("Range", c).c_str(), range_default, s->lowest_range, s->highest_range);
      ch.dc = profile_read_bool(u, keyed("AcDc", c).c_str(), true);
      ch.auto_ranging = profile_read_bool(u, keyed("AutoRanging", c).c_str(), false);
      // An enabled channel without a parameter has nowhere to go.
      if (ch.param_no == 0) ch.enabled = 0;
    }
    if (mode == 2) {
      s->stream_interval_ms = int16_t(read_clamped(unit, "SampleInterval", 1, 1, 1000));
      // The sample limit of a stream is one value for the program, not one per row.
      sampling.max_samples = read_clamped(unit, "NoOfSamples", 500, 1, 1000000);
    } else {
      // The inner maximum keeps the limits in order for a variant without timebases, where the
      // limit less one would be -1.
      s->block_timebase = int16_t(read_clamped(unit, "Timebase", 0, 0, std::max(s->timebase_limit - 1, 0)));
      s->block_oversample = int16_t(read_clamped(unit, "Oversample", 0, 0, 256));
      s->block_samples = read_clamped(unit, "NoOfSamples", 500, 1, std::max(s->max_samples, 1));
      // With channels from source 2 and two of them, the last source is 3.
      const int32_t last_source = t_.first_channel_source + s->channel_count - 1;
      s->trigger_source = read_clamped(unit, "Source", 0, 0, last_source);
      // Sources between 0 and the first channel mean the external input, which not every variant
      // has; without it the trigger is turned off. Where channels start at 1 there is no such
      // number.
      if (!s->external_trigger && s->trigger_source > 0 && s->trigger_source < t_.first_channel_source)
        s->trigger_source = 0;
      s->trigger_falling = profile_read_bool(u, "Falling", false);
      s->trigger_threshold = int16_t(read_clamped(unit, "Threshold", 0, -32767, 32767));
      s->trigger_delay = int16_t(read_clamped(unit, "Delay", 0, -100, 100));
      s->auto_trigger = profile_read_bool(u, "AutoTrigger", false);
      s->auto_trigger_ms = read_clamped(unit, "AutoTriggerMs", 1000, 0, 60000);
    }
  }
  // The unit may still be working with the old settings, so the next pass must stop it before it
  // starts.
  s->restart_pending = 1;
}

void binding::load_settings() {
  keep_units(false);
  // Goes over the whole table; rows of other converters have no record in this binding and are
  // skipped.
  for (int r = 0; r < converter_rows; ++r) load_row_settings(r);
}

// Writes the keys that load_row_settings reads in the same mode. A key added or renamed here must
// change there as well, or the setting falls back to its default.
void binding::save_settings() {
  const int mode = sampling_mode();
  for (int r = 0; r < converter_rows; ++r) {
    scope_settings* s = record(r);
    if (!s) continue;
    const std::string unit = unit_section(r);
    const char* u = unit.c_str();
    if (uses_measures(mode)) {
      profile_write_int(u, "NoOfMeasures", s->measures.count());
      for (int i = 0; i < s->measures.count(); ++i) {
        const std::string sec = measure_section(r, i);
        const char* m = sec.c_str();
        const scope_measure& x = s->measures.at(i);
        profile_write_int(m, "ParamNo", x.param_no);
        profile_write_int(m, "Channel", x.channel);
        profile_write_int(m, "Range", x.range);
        profile_write_int(m, "Measurement", x.kind);
        profile_write_long(m, "ScanTime", x.scan_time);
      }
      continue;
    }
    for (int c = 0; c < s->channel_count; ++c) {
      const scope_channel& ch = s->channels[c];
      profile_write_bool(u, keyed("Enabled", c).c_str(), ch.enabled != 0);
      profile_write_int(u, keyed("Param", c).c_str(), ch.param_no);
      profile_write_bool(u, keyed("AcDc", c).c_str(), ch.dc != 0);
      profile_write_bool(u, keyed("AutoRanging", c).c_str(), ch.auto_ranging != 0);
      // The range automatic ranging has reached depends on the signal of the moment, so the
      // highest is saved and the next session starts from there.
      profile_write_int(u, keyed("Range", c).c_str(), ch.auto_ranging ? s->highest_range : ch.range);
    }
    if (mode == 2) {
      profile_write_int(u, "SampleInterval", s->stream_interval_ms);
      profile_write_long(u, "NoOfSamples", sampling.max_samples);
    } else {
      profile_write_int(u, "Timebase", s->block_timebase);
      profile_write_int(u, "Oversample", s->block_oversample);
      profile_write_long(u, "NoOfSamples", s->block_samples);
      profile_write_int(u, "Source", s->trigger_source);
      profile_write_bool(u, "Falling", s->trigger_falling != 0);
      profile_write_int(u, "Threshold", s->trigger_threshold);
      profile_write_int(u, "Delay", s->trigger_delay);
      profile_write_bool(u, "AutoTrigger", s->auto_trigger != 0);
      profile_write_int(u, "AutoTriggerMs", s->auto_trigger_ms);
    }
  }
}

}  // namespace nardo

// ---- the operations of both series ----

scope_settings* nardob_record(int row) { return nardo::series_b().record(row); }
scope_settings* nardoa_record(int row) { return nardo::series_a().record(row); }
scope_settings* nardob_new_settings(int32_t variant) { return nardo::series_b().make_settings(variant); }
scope_settings* nardoa_new_settings(int32_t variant) { return nardo::series_a().make_settings(variant); }
enumerated::binding& nardob_binding() { return nardo::series_b(); }
enumerated::binding& nardoa_binding() { return nardo::series_a(); }

// Writes out the free functions of one series, each passing its arguments to the series' binding.
// m becomes the name prefix and series is called anew in each function, so the binding is built
// when the first of them runs. Each line but the last must end in a backslash.
#define NARDO_OPERATIONS(m, series)                                                                          \
  int m##_device_count_units() { return series().count_units(); }                                            \
  int m##_device_enum_step(int16_t* progress, int32_t* count) { return series().enum_step(progress, count); } \
  int m##_device_unit_serial(int index, char* out, int size) { return series().unit_serial(index, out, size); } \
  int m##_device_unit_variant(int index, char* out, int size) { return series().unit_variant(index, out, size); } \
  int m##_device_variant_name(int variant, char* out) { return series().variant_name(variant, out); }          \
  int m##_device_open_unit(int index, int row, int drop_rest) { return series().open_unit(index, row, drop_rest); } \
  void m##_device_keep_units(uint8_t drop_now) { series().keep_units(drop_now != 0); }                         \
  void m##_device_drop_units() { series().drop_units(); }                                                      \
  int m##_device_unit_info(hwnd owner, int index, int row) { return series().unit_info(owner, index, row); }   \
  void m##_device_close(int row) { series().close(row); }                                                      \
  void m##_device_reset(int row) { series().reset(row); }                                                      \
  void m##_device_disconnect(int row) { series().disconnect(row); }                                            \
  void* m##_device_create_offline(int variant) { return series().create_offline(variant); }                    \
  int32_t m##_device_reconnect(converter_row* table, int row, hwnd progress, int product_id) {                 \
    return series().reconnect(table, row, progress, product_id);                                               \
  }                                                                                                            \
  void m##_device_request(int row) { series().request(row); }                                                  \
  void m##_device_collect(int row) {                                                                           \
    if (series().record(row)) series().collect(row);                                                           \
  }                                                                                                            \
  void m##_read_block_params() { series().read_block_params(); }                                              \
  void m##_device_block_capture(hwnd owner) { series().block_capture(owner); }                                 \
  void m##_device_load_settings() { series().load_settings(); }                                                \
  void m##_device_save_settings() { series().save_settings(); }                                                \
  int m##_device_setup(hwnd owner, int row) { return series().setup(owner, row); }                             \
  int m##_device_edit_param(hwnd owner, int param) { return series().edit_param(owner, param); }               \
  void m##_measure_next(int row) { series().measure_next(row); }                                               \
  void m##_single_read(int row) { series().single_read(row); }                                                 \
  int m##_fit_timebase(int row, int32_t& samples, double& scan_us, double* lowest, double* highest) {          \
    return series().fit_timebase(row, samples, scan_us, lowest, highest);                                      \
  }                                                                                                            \
  double m##_sample_interval(int row, int timebase) { return series().sample_interval(row, timebase); }         \
  void m##_load_row_settings(int row) { series().load_row_settings(row); }

// Yields names such as nardob_device_reset, which calls nardo::series_b().reset(row).
NARDO_OPERATIONS(nardob, nardo::series_b)
NARDO_OPERATIONS(nardoa, nardo::series_a)
