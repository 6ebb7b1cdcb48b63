/*
 * Runs the rows of the converter table whose devices share one driver, while a model object holds
 * that driver and supplies the steps that differ between devices. open attaches a settings block
 * to the row, sampling works on it, and close frees it and unloads the driver after the last open
 * row. Most driver calls name no unit, so a row's unit must be made the current one before they
 * are made. The block's list_changed, capturing and streaming flags carry a measurement from one
 * call to the next. Settings travel through key tables that loading and saving both read.
 */
#include "app/bindings/classic/parallel_binding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/core/convtable.h"
#include "app/core/dialogs.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

namespace parallel_binding {

namespace {

using set_unit_fn = int16_t (*)(int16_t);
using flag_fn = int16_t (*)();
using void_fn = void (*)();
using run_fn = void (*)(int16_t, int16_t);
using close_fn = void (*)(int16_t);
using info_fn = int16_t (*)(char*, int16_t, int16_t, int16_t);

// Ticks between the tries to open a lost unit again.
constexpr uint32_t reopen_every_ms = 1000;
// 0 means that no loss is known for the row; any other value is the tick of the last try to open
// its unit again.
uint32_t lost_since[converter_rows] = {};

}  // namespace

// ---- model ----

bool model::is_own_type(int type_code) const {
  return std::find(type_codes.begin(), type_codes.end(), type_code) != type_codes.end();
}

settings* model::block(int row) const {
  // The type test must come before the cast, as a row of another type may hold a block of a
  // different layout. Callers get null for a bad row, another type or a row without a block.
  if (!converter_row_valid(row) || !is_own_type(converter_table[row].type_code)) return nullptr;
  return static_cast<settings*>(converter_table[row].settings);
}

// Makes the row's unit current in the driver. ready, stop and run pass no unit and act on the one
// chosen here.
bool model::set_unit(int row) const {
  return driver.loaded() && driver.fn<set_unit_fn>(e_set_unit)(int16_t(converter_table[row].port)) != 0;
}
bool model::is_streaming() const { return driver.loaded() && driver.fn<flag_fn>(e_streaming)() != 0; }
// Unlike stop and is_streaming, this does not test whether the driver is loaded, nor do run and
// close_unit; their callers must have done so, mostly through open_block.
bool model::ready() const { return driver.fn<flag_fn>(e_ready)() != 0; }
void model::stop() const {
  if (driver.loaded()) driver.fn<void_fn>(e_stop)();
}
void model::run(int32_t samples, int method) const {
  driver.fn<run_fn>(e_run)(count16(samples), int16_t(method));
}
void model::close_unit(int16_t port) const { driver.fn<close_fn>(e_close)(port); }
// Leaves text untouched and returns 0 without a driver, so a caller that shows it regardless must
// clear it first. length must be at least 1, because the last byte is set to 0 to end the text.
int model::info_line(char* text, int length, int line, int port) const {
  if (!driver.loaded()) return 0;
  const int n = driver.fn<info_fn>(e_info)(text, int16_t(length), int16_t(line), int16_t(port));
  text[length - 1] = 0;
  return n;
}

// ---- helpers ----

int32_t samples_for(int32_t scan_time, int32_t achieved) {
  // A block of 1000 samples spans achieved, and a shorter scan needs only its share: 50 of 200
  // gives 250 samples. An achieved time of 0 or less is caught here, before the division.
  if (achieved <= 0 || scan_time >= achieved) return 1000;
  const int64_t n = int64_t(scan_time) * 1000 / achieved;
  // At least 2, because store_measure treats a single sample as no reading.
  return int32_t(std::clamp<int64_t>(n, 2, 1000));
}

float driver_reading(int16_t value, int divider) {
  // The driver's marker for a missing value must not be scaled into a plausible number. A divider
  // below 1 counts as 1, so a 0 cannot cause a division by zero.
  return value == no_value ? READING_INVALID : float(value) / float(std::max(divider, 1));
}

// A plain cast could turn a large count negative: 40000 would become -25536, while here it becomes
// 32767.
int16_t count16(int32_t n) { return int16_t(std::clamp<int32_t>(n, 0, INT16_MAX)); }

param_range make_range(const char* units, int width, int places, float min, float max) {
  return serial_binding::make_range(units, width, places, min, max);
}

std::string measure_section(int row, int measure) {
  char text[48];
  // Rows count from 0 and the sections from 1, but measure is taken as given: row 0 with measure 2
  // gives "Unit 1 Measure 2".
  std::snprintf(text, sizeof text, "Unit %d Measure %d", row + 1, measure);
  return text;
}

namespace {

void status_line1(model& m, int row) {
  char text[80] = {};
  m.info_line(text, sizeof text, 1, converter_table[row].port);
  serial_binding::set_status(row, text);
}

// The row's unit, made the driver's current one; a unit the driver lost
// (the adapter left the bus) is tried again once a second, its readings
// invalid meanwhile, with the driver's port line as the row's status.
bool select(model& m, int row, settings& s) {
  if (m.set_unit(row)) return true;
  converter_row& r = converter_table[row];
  const uint32_t now = tick_count();
  // The first failure is tried at once, as lost_since is still 0; later ones wait 1000 ms. The
  // unsigned difference allows for a wrap of the tick counter.
  if (lost_since[row] == 0 || now - lost_since[row] >= reopen_every_ms) {
    // The lowest bit is set because a tick of 0 would read as a unit that is not lost.
    lost_since[row] = now | 1;
    // Whatever capture or stream was under way ended with the lost unit, so the next calls must
    // start a new one.
    s.capturing = 0;
    s.streaming = 0;
    // The driver's port is closed first: it may still hold the lost unit.
    if (m.driver.loaded() && m.driver.port_ok(r.port)) m.close_unit(int16_t(r.port));
    if (m.driver.loaded() && m.driver.port_ok(r.port) && m.open_unit(row, s)) {
      lost_since[row] = 0;
      serial_binding::set_status(row, "");
      // The reopened unit gets the same follow-up as in open, and list_changed makes the measuring
      // start again from the first measure.
      m.after_open(row, s);
      s.list_changed = 1;
      // Opening alone is not taken to make the unit current, so it is selected once more before
      // the caller uses it.
      return m.set_unit(row);
    }
    status_line1(m, row);
  }
  // Reached on every call while the unit is away, also between two tries, so that no old reading
  // passes for a current one.
  for (int i = 0; i < std::min(s.count, m.max_measures); ++i)
    param_store_reading(s.measures[i].param_no, READING_INVALID, 0);
  for (int c = 0; c < m.block_channels; ++c)
    if (s.param_no[c] != 0) param_store_reading(s.param_no[c], READING_INVALID, 0);
  return false;
}

settings* open_block(model& m, int row) {
  settings* s = m.block(row);
  // The common gate of the sampling calls: they go on only with a block, a loaded driver and an
  // open row, which is what lets them call ready and run directly.
  return s && m.driver.loaded() && converter_table[row].is_open ? s : nullptr;
}

void drop_block_params(model& m, settings& s) {
  for (int c = 0; c < m.block_channels; ++c) serial_binding::drop_param(s.param_no[c]);
}

}  // namespace

// ---- open, close, reset, status ----

int open(model& m, int row) {
  if (!converter_row_valid(row)) return 0;
  converter_row& r = converter_table[row];
  // A block left from an earlier open is freed before the new one takes its place.
  if (r.settings != nullptr) mem_free(r.settings);
  // A model may need a larger block that starts with the common settings; the maximum makes sure
  // these fit in any case.
  auto* s = static_cast<settings*>(mem_alloc(std::max(m.settings_size(), sizeof(settings))));
  r.settings = s;
  s->type_code = r.type_code;
  s->list_changed = 1;
  m.init(*s);
  r.is_open = 0;
  lost_since[row] = 0;
  // The block is already attached here, so a row whose driver does not load still has settings,
  // though it is not open.
  if (!m.driver.load(row)) return 0;
  m.before_open(row, *s);
  // A port the driver does not take is not passed on cut to 16 bits. A
  // model that refuses the unit itself may say why in the status text.
  serial_binding::set_status(row, "");
  const int opened = m.driver.port_ok(r.port) ? m.open_unit(row, *s) : 0;
  if (opened) {
    r.is_streaming = m.is_streaming() ? 1 : 0;
    m.after_open(row, *s);
  } else if (m.driver.port_ok(r.port)) {
    // The driver's own line is shown only if the model left the status text empty, so that a
    // reason it gave is not overwritten.
    if (r.status_text[0] == 0) status_line1(m, row);
  } else {
    serial_binding::set_status(row, "Invalid port");
  }
  r.is_open = opened ? 1 : 0;
  return r.is_open;
}

void close(model& m, int row) {
  if (!converter_row_valid(row)) return;
  converter_row& r = converter_table[row];
  // The parameters are deleted first, because their numbers are in the block that is freed further
  // down.
  if (settings* s = m.block(row)) {
    m.delete_params_on_reset(*s);
    drop_block_params(m, *s);
  }
  if (r.is_open && m.driver.loaded()) {
    // Stopping acts on the current unit and needs the selection to succeed; closing names the port
    // and is done either way.
    if (m.set_unit(row)) m.stop();
    m.close_unit(int16_t(r.port));
  }
  // Cleared before the search below, or this row would itself count as open and keep the driver
  // loaded.
  r.is_open = 0;
  if (m.block(row) != nullptr) mem_free(r.settings);
  r.settings = nullptr;
  // The driver goes when no row of the model's types is open.
  if (!m.driver.loaded()) return;
  for (int other = 0; other < converter_rows; ++other)
    if (m.is_own_type(converter_table[other].type_code) && converter_table[other].is_open) return;
  m.driver.unload();
}

// Empties the row's lists but keeps its block and leaves the unit open, so that sampling can go on
// with new measures.
void reset(model& m, int row) {
  settings* s = m.block(row);
  if (s == nullptr) return;
  m.delete_params_on_reset(*s);
  s->count = 0;
  for (auto& p : s->param_no) p = 0;
  s->capturing = 0;
  s->streaming = 0;
  s->list_changed = 1;
  if (converter_table[row].is_open && m.set_unit(row)) m.stop();
}

int status(model& m, int row) {
  if (!converter_row_valid(row)) return 0;
  return serial_binding::status_dialog(row, [&m, row] {
    const converter_row& r = converter_table[row];
    // Without a driver there are no information lines to ask for, so the stored status text is
    // shown. A model can also ask for that text to come first when it is not empty.
    if (!m.driver.loaded() || (m.status_text_first && r.status_text[0] != 0)) return std::string(r.status_text);
    const int port = converter_table[row].port;
    return serial_binding::join_info_lines(
        [&](int line, char* b) { return m.info_line(b, 80, line, port); }, false, m.status_limit);
  }, m.status_help);
}

// ---- real-time sampling ----

void request(model& m, int row) {
  settings* s = open_block(m, row);
  if (s == nullptr) return;
  const int mode = sampling_mode();
  // Block mode serves row 0 alone, and not while block_capture is waiting for its block, since
  // both would use the same driver.
  if (mode == 3) {
    if (row != 0 || s->capturing) return;
    if (!select(m, row, *s)) return;
    s->list_changed = 0;
    m.block_readings(*s);
    return;
  }
  if (mode == 2) return;
  // Single reads take all measures in one call. Otherwise a call advances the cycle by at most one
  // finished measure, which keeps it short.
  if (mode == 1 && (sampling_is_quick() || (m.single_outside_recording && !recording_active()))) {
    single_read(m, row);
    return;
  }
  if (!select(m, row, *s)) return;
  if (m.adapter_cycle_always || m.is_streaming()) measure_next_adapter(m, row);
  else measure_next(m, row);
}

void single_read(model& m, int row) {
  settings* s = open_block(m, row);
  if (s == nullptr || !select(m, row, *s)) return;
  // Called once for the row, before the loop reads each measure.
  m.before_single(row, *s);
  for (int i = 0; i < std::min(s->count, m.max_measures); ++i) {
    measure& me = s->measures[i];
    param_store_reading(me.param_no, m.single(*s, me), 0);
  }
}

namespace {

void store_measure(model& m, settings& s, measure& me, const int32_t* times, const int16_t* values, int32_t n) {
  // Fewer than two samples, which includes a failed fetch, make the reading invalid instead of
  // being reduced.
  param_store_reading(me.param_no, n > 1 ? m.reduce(s, me, times, values, n) : READING_INVALID, 0);
}

}  // namespace

// Takes one measure per call from start to finish and then moves on, so a list of three is renewed
// every three calls.
void measure_next(model& m, int row) {
  settings* s = open_block(m, row);
  if (s == nullptr) return;
  if (s->list_changed) {
    s->list_changed = 0;
    s->current = 0;
  }
  const int count = std::min(s->count, m.max_measures);
  // Also catches an empty list, for which the % count at the end would divide by zero.
  if (s->current >= count) {
    s->current = 0;
    return;
  }
  measure& me = s->measures[s->current];
  m.before_measure(row, *s, me);
  const int32_t samples = m.prepare_measure(*s, me);
  std::vector<int32_t> times(size_t(m.measure_block));
  std::vector<int16_t> values(size_t(m.measure_block));
  const int32_t n = m.fetch_measure(*s, me, samples, times.data(), values.data());
  // The smaller of the two counts is used, so samples beyond those asked for are left out.
  store_measure(m, *s, me, times.data(), values.data(), std::min(n, samples));
  s->current = (s->current + 1) % count;
}

// Spreads a measure over several calls: one starts the run, later ones test whether it is ready,
// and the one that fetches it may start the next. The caller must have selected the unit already.
void measure_next_adapter(model& m, int row) {
  settings* s = open_block(m, row);
  if (s == nullptr) return;
  const uint32_t call_start = tick_count();
  if (s->list_changed) {
    s->list_changed = 0;
    s->current = 0;
    // A run of the old list is stopped, as its samples would otherwise be stored under a measure
    // that has since changed.
    m.stop();
    s->capturing = 0;
  }
  const int count = std::min(s->count, m.max_measures);
  if (s->capturing) {
    // The list may have become shorter during the run; the result then has no measure to go to and
    // is dropped.
    if (s->current >= count) {
      s->capturing = 0;
      s->current = 0;
    } else if (m.ready()) {
      measure& me = s->measures[s->current];
      std::vector<int32_t> times(size_t(m.measure_block));
      std::vector<int16_t> values(size_t(m.measure_block));
      // Uses the sample count kept from the call that started the run, since the local values of
      // that call are gone.
      const int32_t n = m.fetch_measure(*s, me, s->samples, times.data(), values.data());
      store_measure(m, *s, me, times.data(), values.data(), std::min(n, s->samples));
      s->current = (s->current + 1) % count;
      s->capturing = 0;
    } else if (tick_count() - s->run_start > m.run_timeout_ms) {
      m.stop();
      m.run_timed_out(*s);
      s->capturing = 0;  // the same measure is tried again
      return;
    }
  }
  // The run is neither ready nor overdue, so there is nothing to do until the next call.
  if (s->capturing) return;
  // If the fetch has already taken 50 ms or more, a model with the limit leaves the next start to
  // the following call.
  if (m.call_limit && tick_count() - call_start > 49) return;
  if (s->current < count) {
    measure& me = s->measures[s->current];
    m.before_measure(row, *s, me);
    s->samples = m.prepare_measure(*s, me);
    m.run(s->samples, 0);
    m.after_run(*s);
    s->capturing = 1;
    // Taken after the run has started, so the time spent preparing does not count towards the
    // timeout.
    s->run_start = tick_count();
  } else {
    s->current = 0;
  }
}

// ---- fast sampling ----

void collect(model& m, int row) {
  settings* s = open_block(m, row);
  if (s == nullptr || !select(m, row, *s)) return;
  // A changed list ends the stream; as streaming is then 0, a new one is started further down in
  // this same call.
  if (s->list_changed && s->streaming) {
    m.stop();
    s->streaming = 0;
    s->list_changed = 0;
  }
  const int count = std::min(s->count, m.max_measures);
  if (!s->streaming) {
    if (count == 0) return;
    // In milliseconds: 1 without a recording, otherwise the recording's interval, so 2 units of
    // 1000 ms give 2000. The product is formed in 64 bits so that it cannot overflow before the
    // conversion.
    int32_t interval = 1;
    if (recording_active()) {
      recording_summary_record r;
      recording_summary(r);
      interval = std::max<int32_t>(1, int32_t(int64_t(r.interval) * time_unit_ms(r.time_units)));
    }
    // If the start fails, streaming stays 0 and the next call tries again. Data is fetched in
    // later calls at the earliest.
    if (m.stream_start(*s, interval)) {
      s->streaming = 1;
      s->first_fetch = 1;
    }
    return;
  }
  if (!m.ready()) return;
  std::vector<float> values;
  const int32_t n = m.stream_fetch(*s, values);
  if (n <= 0 || count == 0) return;
  const bool recording = recording_active();
  // A recording needs each sample, while a mere display needs the last one: with n = 5 the loop
  // runs from 0 or from 4.
  for (int32_t j = recording ? 0 : n - 1; j < n; ++j) {
    // The values lie sample by sample: with three measures, sample 2 of measure 1 is at 2 * 3 + 1
    // = 7. All measures are stored before the recording takes the sample.
    for (int i = 0; i < count; ++i) param_store_reading(s->measures[i].param_no, values[size_t(j * count + i)], 0);
    if (recording) recording_take_streamed_sample(row);
  }
}

void stop_streaming(model& m, int row) {
  settings* s = open_block(m, row);
  if (s == nullptr || !s->streaming) return;
  if (m.set_unit(row)) m.stop();
  // Cleared even if the unit could not be selected, so that collect starts a new stream the next
  // time.
  s->streaming = 0;
}

// ---- block capture of the first row ----

void block_capture(model& m, hwnd owner) {
  settings* s = open_block(m, 0);
  if (s == nullptr) return;
  // The first row's unit, whichever unit of the driver was used last.
  if (!m.set_unit(0)) return;
  s->list_changed = 0;
  if (!m.block_start(*s)) return;
  // While this is set, request in block mode returns without using the driver, so the wait below
  // has the unit to itself.
  s->capturing = 1;
  busy_dialog_show(owner, m.busy_text);
  uint32_t limit = 0;
  bool limited = false;
  m.block_wait(*s, limit, limited);
  const uint32_t start = tick_count();
  bool done = false, aborted = false;
  // Readiness is tested before the poll, so a block that is complete is kept even if the user
  // aborts at that moment.
  while (!(done = m.ready())) {
    if (busy_dialog_poll() != 0) {
      aborted = true;
      break;
    }
    if (limited && tick_count() - start > limit) break;
    busy_wait_ms(1);
  }
  busy_dialog_show(owner, 0);
  m.block_waited(*s);
  // With the automatic trigger on, a block that ran out of time gets up to five seconds more; an
  // aborted one does not.
  if (!done && !aborted && m.block_message && s->auto_trigger) {
    const uint32_t more = tick_count();
    while (!(done = m.ready()) && tick_count() - more < 5000) busy_wait_ms(1);
  }
  s->capturing = 0;
  // An aborted block that is not ready is dropped. One that ran out of time is still fetched if
  // the model records such blocks; otherwise the user is told, provided the model wants the
  // message.
  if (!done && !(m.block_timeout_records && !aborted)) {
    if (m.block_message && !aborted) {
      views_refresh_all(false);
      lang_message_box_ids(owner, 357, 46, ui::mb_iconerror);
      block_recording_end();
    }
    return;
  }
  std::vector<int32_t> times;
  std::vector<float> values;
  int per_sample = 0;
  const int32_t n = m.block_fetch(*s, times, values, per_sample);
  if (n <= 0 || per_sample <= 0) return;
  // The finest unit in which the first and the last sample's time fit (a
  // block that starts before its trigger starts at a negative time).
  const int64_t first = m.block_time_ns(*s, times, 0), last = m.block_time_ns(*s, times, n - 1);
  // The time further from zero decides: from -5000 to 3000 ns the unit must hold 5000, while from
  // -5000 to 20000 it must hold 20000.
  const block_time_unit u = block_time_unit_for(first < 0 && -first > last ? first : last);
  block_recording_begin(int32_t(m.block_interval_ns(*s, n) / u.ns_per_unit), u.units, n, int16_t(s->delay));
  for (int32_t i = 0; i < n; ++i)
    block_recording_add(int32_t(m.block_time_ns(*s, times, i) / u.ns_per_unit), &values[size_t(i * per_sample)]);
  block_recording_end();
}

// ---- settings ----

key trigger_key() { return {"Trigger", key_kind::boolean, 0, 0, 1, &settings::trigger}; }
key falling_key() { return {"Falling", key_kind::boolean, 0, 0, 1, &settings::falling}; }
// The numbers are the default, the lowest and the highest value; read_key forces a stored Delay of
// 150 to 100.
key delay_key() { return {"Delay", key_kind::integer, 0, -100, 100, &settings::delay}; }
key auto_trigger_key() { return {"AutoTrigger", key_kind::boolean, 1, 0, 1, &settings::auto_trigger}; }
key auto_trigger_ms_key() { return {"AutoTriggerMs", key_kind::integer, 1000, 100, 30000, &settings::auto_trigger_ms}; }

std::vector<std::string> numbered_keys(const char* stem, int count) {
  std::vector<std::string> keys;
  for (int c = 1; c <= count; ++c) keys.push_back(stem + std::to_string(c));
  return keys;
}

namespace {

void read_key(const char* section, const key& k, settings& s, measure* me) {
  double v = k.def;
  switch (k.kind) {
    case key_kind::integer: v = profile_read_int(section, k.name, int32_t(k.def)); break;
    case key_kind::long_integer: v = profile_read_long(section, k.name, int32_t(k.def)); break;
    case key_kind::boolean: v = profile_read_bool(section, k.name, k.def != 0) ? 1 : 0; break;
    case key_kind::real: v = profile_read_float(section, k.name, float(k.def)); break;
  }
  // Infinity or NaN from the profile is replaced by the default, since a NaN would pass through
  // the clamp and has no valid conversion to an integer.
  if (!std::isfinite(v)) v = k.def;
  v = std::clamp(v, k.low, k.high);
  // The first target that applies takes the value: a parameter slot, then a field of the measure,
  // then an integer field of the block, then a real one. The slot's range is tested because it
  // indexes an array.
  if (k.slot >= 0 && k.slot < block_capacity) s.param_no[k.slot] = int32_t(v);
  else if (me != nullptr && k.measure_field != nullptr) me->*k.measure_field = int32_t(v);
  else if (k.field != nullptr) s.*k.field = int32_t(v);
  else if (k.real_field != nullptr) s.*k.real_field = float(v);
}

void write_key(const char* section, const key& k, const settings& s, const measure* me) {
  double v = 0;
  // The order of the targets is the same as in read_key; if the two differed, a key would be saved
  // from one place and loaded into another.
  if (k.slot >= 0 && k.slot < block_capacity) v = s.param_no[k.slot];
  else if (me != nullptr && k.measure_field != nullptr) v = me->*k.measure_field;
  else if (k.field != nullptr) v = s.*k.field;
  else if (k.real_field != nullptr) v = s.*k.real_field;
  switch (k.kind) {
    case key_kind::integer: profile_write_int(section, k.name, int32_t(v)); break;
    case key_kind::long_integer: profile_write_long(section, k.name, int32_t(v)); break;
    case key_kind::boolean: profile_write_bool(section, k.name, v != 0); break;
    case key_kind::real: profile_write_float(section, k.name, float(v)); break;
  }
}

const char* block_key(const model& m, int slot) {
  // A negative slot becomes a huge unsigned number and so also fails the test. The empty name
  // tells the callers to skip the slot.
  return size_t(slot) < m.block_param_keys.size() ? m.block_param_keys[size_t(slot)].c_str() : "";
}

template <typename F>
void each_row(model& m, F f) {
  for (int row = 0; row < converter_rows; ++row)
    if (settings* s = m.block(row)) f(row, *s);
}

bool measures_mode(const model& m, int mode, bool saving) {
  if (mode == 1) return true;
  // A model decides separately for loading and for saving whether measures belong to mode 0, so
  // the two answers may differ.
  return mode == 0 && (saving ? m.measures_saved_in_mode0 : m.measures_loaded_in_mode0);
}

}  // namespace

void load_settings(model& m) {
  const int mode = sampling_mode();
  each_row(m, [&](int row, settings& s) {
    const std::string unit = serial_binding::unit_section(row);
    // Cleared first, so that a mode that loads no measures leaves the list empty instead of
    // keeping the old one.
    s.count = 0;
    for (const key& k : m.unit_keys_always) read_key(unit.c_str(), k, s, nullptr);
    if (measures_mode(m, mode, false)) {
      // The stored number is limited before it drives the loop, as the measures are written into
      // an array.
      s.count = std::clamp(profile_read_int(unit.c_str(), "NoOfMeasures", 0), 0, m.max_measures);
      int kept = 0;
      for (int i = 0; i < s.count; ++i) {
        measure me;
        const std::string section = measure_section(row, i + 1);
        me.param_no = serial_binding::read_param_no(section.c_str());
        for (const key& k : m.measure_keys) read_key(section.c_str(), k, s, &me);
        // Rejected measures leave no gap: if the second of three is refused, the third moves to
        // index 1 and the count becomes 2.
        if (m.keep_measure(s, me)) s.measures[kept++] = me;
      }
      s.count = kept;
    } else if (mode == 3) {
      for (const key& k : m.unit_keys_block) read_key(unit.c_str(), k, s, nullptr);
      for (int c = 0; c < m.block_channels; ++c)
        if (*block_key(m, c) != 0) s.param_no[c] = serial_binding::read_clamped(unit.c_str(), block_key(m, c), 0, 0, param_max);
      // Runs after all of the block's keys are in place, so the model can judge them together.
      m.check_block(s);
    }
    s.list_changed = 1;
  });
}

void save_settings(model& m) {
  const int mode = sampling_mode();
  each_row(m, [&](int row, settings& s) {
    const std::string unit = serial_binding::unit_section(row);
    for (const key& k : m.unit_keys_always) write_key(unit.c_str(), k, s, nullptr);
    if (measures_mode(m, mode, true)) {
      const int count = std::min(s.count, m.max_measures);
      profile_write_int(unit.c_str(), "NoOfMeasures", count);
      for (int i = 0; i < count; ++i) {
        const std::string section = measure_section(row, i + 1);
        profile_write_int(section.c_str(), "ParamNo", s.measures[i].param_no);
        for (const key& k : m.measure_keys) write_key(section.c_str(), k, s, &s.measures[i]);
      }
    } else if (mode == 3) {
      // The model may save fewer slots than it has, depending on its settings; the smaller number
      // applies.
      for (int c = 0; c < std::min(m.block_channels, m.block_slots_saved(s)); ++c)
        if (*block_key(m, c) != 0) profile_write_int(unit.c_str(), block_key(m, c), s.param_no[c]);
      for (const key& k : m.unit_keys_block) write_key(unit.c_str(), k, s, nullptr);
    }
    // Saving also restarts the measuring from the first measure, just as loading does.
    s.list_changed = 1;
  });
}

}  // namespace parallel_binding
