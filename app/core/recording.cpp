#include "app/core/recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/core/calc.h"
#include "app/core/datafile.h"
#include "app/core/dates.h"
#include "app/core/dialogs.h"
#include "app/core/frame.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/sampling.h"
#include "app/core/scaling.h"
#include "app/core/sensors.h"
#include "app/core/settings.h"
#include "app/core/userdir.h"
#include "platform/trace/trace.h"

std::atomic<bool> recording{false};
std::atomic<bool> block_capture_running{false};
std::atomic<bool> recording_paused{false};
std::atomic<bool> restart_pending{false};

int64_t restart_at_s = 0, restart_last_s = -1, restart_remaining_s = 0;
bool was_paused = false;
uint32_t start_tick = 0;
uint32_t next_sample_tick = 0;
uint32_t last_time_check_tick = 0;
uint32_t last_view_tick = 0;
uint32_t start_ms_of_day = 0, last_ms_of_day = 0, day_count = 0;

namespace {

constexpr uint32_t ms_per_day = 86400000;

// The restart countdown's clock: the tick it last looked at and the
// milliseconds counted since it began.
uint32_t restart_tick = 0;
int64_t restart_elapsed_ms = 0;

// Streamed samples taken since the recording started (under the data
// file's lock): their times, unlike the next sample index, do not return
// to 0 when a circular file wraps.
int64_t streamed_samples = 0;

// The header and the current block reach the file at least this often
// while samples come, whatever the interval, so that a recording killed
// at any moment keeps all but its last few seconds.
constexpr int32_t save_every_ms = 5000;
uint32_t last_save_tick = 0;

// Ticks compared by their signed difference: right across the wrap.
bool reached(uint32_t now, uint32_t due) { return int32_t(now - due) >= 0; }

uint64_t unit_length_ms(int units) {
  switch (units) {
    case 7: return 3600000;
    case 6: return 60000;
    case 5: return 1000;
    case 4: return 1;
    default: return 0;
  }
}

void beep() {
  // The platform has no sound; the trace keeps the beep's place.
  platform::trace::line("beep");
}

void stamp_start() {
  datafile_hdr.start_day = today_day_number();
  datafile_hdr.start_time = int32_t(second_of_day());
}

// The margin of the block capture under way, in percent of its samples
// (negative when the trigger comes late in the block).
int16_t block_margin_percent = 0;

// The planned length of a block capture: its samples and margin at the
// interval, truncated toward zero.
int32_t planned_block_duration(int32_t samples, int16_t margin_percent, double interval) {
  const double planned = (double(samples) + double(samples) * margin_percent / 100.0) * interval;
  return int32_t(std::clamp(std::trunc(planned), -2147483648.0, 2147483647.0));
}

// The end actions after the sample that ended the recording.
void end_recording() {
  switch (sampling.end_action) {
    case 1:
      recording_stop();
      if (recording) return;
      file_new_series_name();
      recording_start();
      break;
    case 2: {
      auto lock = datafile_lock();
      datafile_header& h = datafile_hdr;
      h.next_sample %= h.max_samples;
      // The oldest record, which the next sample overwrites.
      if (const uint8_t* rec = block_cache_record(h.next_sample, false))
        h.first_sample_time = record_time(rec);
      break;
    }
    case 3:
      recording_stop();
      if (!recording) restart_pending = true;
      break;
    default:
      recording_stop();
      break;
  }
}

}  // namespace

bool recording_active() { return recording; }

void settings_mark_changed() { settings_pending = true; }

void recording_start() {
  settings_save("");
  datafile_open_flag = datafile_create();
  if (!datafile_open_flag) return;
  {
    auto lock = datafile_lock();
    if (datafile_hdr.stop_after == 1) datafile_hdr.max_samples = recording_max_samples_for_time();
    stamp_start();
    streamed_samples = 0;
    recording = true;
    for (uint32_t k = 0; k < datafile_hdr.param_count; ++k) (void)param_sample_value(datafile_hdr.params[k]);
  }
  // The header and the settings text: the file is whole from the start,
  // and stays so however the recording ends (a failure is reported).
  if (datafile_append_settings(datafile_path)) settings_pending = false;
  const uint32_t now = tick_count();
  last_save_tick = now;
  start_tick = now + (sampling.end_action != 1 ? 100 : 0);
  next_sample_tick = start_tick;
  last_time_check_tick = now;
  auto lock = datafile_lock();
  day_count = 0;
  start_ms_of_day = last_ms_of_day = millisecond_of_day();
}

void recording_schedule() {
  recording_restart_delay_tick();
  if (!recording || recording_paused) return;
  const uint32_t now = tick_count();
  const int mode = sampling.mode;
  if ((mode == 1 || mode == 2) && unit_ms > 0 && reached(now, next_sample_tick)) {
    next_sample_tick += interval_ms;
    const int32_t t = int32_t((now - start_tick + unit_ms / 2) / unit_ms);
    recording_take_sample(t);
    views_notify(0);
    return;
  }
  bool by_time;
  {
    auto lock = datafile_lock();
    by_time = datafile_hdr.stop_after == 1;
  }
  if (by_time && now - last_time_check_tick >= 1000) {
    (void)recording_time_check();
    views_notify(0);
    last_time_check_tick = now;
  }
}

int32_t recording_ms_until_due() {
  if (!recording || recording_paused || block_capture_running) return INT32_MAX;
  const int mode = sampling.mode;
  if ((mode != 1 && mode != 2) || unit_ms == 0 || interval_ms == 0) return INT32_MAX;
  return int32_t(next_sample_tick - tick_count());
}

void recording_take_sample(int32_t t) {
  uint32_t next, held, max_samples, stop_after;
  {
    auto lock = datafile_lock();
    datafile_header& h = datafile_hdr;
    // The index never passes MaxSamples: a file that is full ends the
    // recording even when its time limit has not come yet.
    if (h.next_sample >= h.max_samples) {
      lock.unlock();
      end_recording();
      return;
    }
    uint8_t* rec = block_cache_record(h.next_sample, true);
    if (!rec) return;
    record_set_time(rec, t);
    float row[250];
    const uint32_t n = std::min<uint32_t>(h.param_count, 250);
    param_sample_values(h.params, n, row);
    for (uint32_t k = 0; k < n; ++k) record_set_value(rec, int(k), row[k]);
    ++h.next_sample;
    h.last_sample_time = t;
    if (h.samples_held < h.max_samples) ++h.samples_held;
    next = h.next_sample;
    held = h.samples_held;
    max_samples = h.max_samples;
    stop_after = h.stop_after;
  }
  datafile_report_write_error();
  if (prefs.beep_on_reading) beep();
  const uint32_t now = tick_count();
  if (interval_ms >= 60000 || (interval_ms >= 1000 && next % 10 == 0) ||
      int32_t(now - last_save_tick) >= save_every_ms) {
    (void)datafile_periodic_save();
    last_save_tick = now;
  }
  bool ended;
  switch (stop_after) {
    case 0: ended = held >= max_samples; break;
    case 1: ended = recording_time_check() || next >= max_samples; break;
    default: ended = next >= max_samples; break;
  }
  if (ended) end_recording();
}

void recording_take_streamed_sample(int) {
  if (!recording || (sampling.mode != 1 && sampling.mode != 2)) return;
  calc_evaluate_all();
  int32_t t;
  {
    auto lock = datafile_lock();
    t = int32_t(streamed_samples * datafile_hdr.interval);
    ++streamed_samples;
  }
  recording_take_sample(t);
  const uint32_t now = tick_count();
  if (now - last_view_tick > 2000) {
    views_notify(0);
    last_view_tick = now;
  }
}

void recording_restart_delay_tick() {
  const uint32_t now = tick_count();
  if (recording_paused) {
    was_paused = true;
  } else if (was_paused) {
    next_sample_tick = now;
    was_paused = false;
  }
  if (!restart_pending) return;
  // The countdown adds up the signed tick steps since it began, so the
  // tick's wrap does not disturb it; a delay may be far longer than the
  // tick's range.
  if (restart_last_s == -1) {
    restart_tick = now;
    restart_elapsed_ms = 0;
    restart_at_s = int64_t(unit_length_ms(sampling.delay_units) / 1000) * sampling.restart_delay;
  } else {
    restart_elapsed_ms += std::max<int32_t>(int32_t(now - restart_tick), 0);
    restart_tick = now;
  }
  const int64_t s = restart_elapsed_ms / 1000;
  if (s == restart_last_s) return;
  restart_last_s = s;
  restart_remaining_s = restart_at_s - s;
  recorder_refresh(0);
  if (restart_remaining_s <= 0) {
    restart_pending = false;
    recorder_restart();
    restart_last_s = -1;
  }
}

bool recording_time_check() {
  auto lock = datafile_lock();
  const uint64_t limit = uint64_t(datafile_hdr.max_time) * unit_length_ms(datafile_hdr.max_time_units);
  const uint32_t now = millisecond_of_day();
  if (last_ms_of_day < start_ms_of_day && start_ms_of_day < now) ++day_count;
  last_ms_of_day = now;
  const uint64_t elapsed = now >= start_ms_of_day ? now - start_ms_of_day : ms_per_day - start_ms_of_day + now;
  const uint64_t total = uint64_t(day_count) * ms_per_day + elapsed;
  return total >= limit;
}

uint32_t recording_max_samples_for_time() {
  auto lock = datafile_lock();
  const uint64_t to = unit_length_ms(sampling.time_units);
  const uint64_t from = unit_length_ms(sampling.max_time_units);
  const uint64_t interval = std::max<uint32_t>(datafile_hdr.interval, 1);
  if (to == 0 || from == 0) return uint32_t(std::max(sampling.max_samples, 1));
  // MaxTime in the interval's units, whole intervals, plus the sample at 0.
  const uint64_t in_units = uint64_t(uint32_t(sampling.max_time)) * from / to;
  return uint32_t(std::min<uint64_t>(in_units / interval + 1, 0x7FFFFFFF));
}

void block_recording_begin(int32_t interval, int time_units, int32_t sample_count, int16_t margin_percent) {
  if (time_units < 2 || time_units > 7 || sample_count <= 0 || interval < 0) {
    platform::trace::linef("block capture refused: interval %d, units %d, %d samples", int(interval), time_units,
                           int(sample_count));
    return;
  }
  settings_save("");
  {
    auto lock = datafile_lock();
    stamp_start();
    datafile_header& h = datafile_hdr;
    h.max_samples = uint32_t(sample_count);
    h.interval = uint32_t(interval);
    h.time_units = uint16_t(time_units);
    block_margin_percent = margin_percent;
    h.planned_duration = planned_block_duration(sample_count, margin_percent, interval);
    sampling_derive();
    recording = true;
    block_capture_running = true;
    start_tick = tick_count();
    block_cache_clear_write();
  }
  // The header and the settings text before the first sample.
  if (datafile_append_settings(datafile_path, 5)) settings_pending = false;
}

void block_recording_add(int32_t time, const float* values) {
  uint32_t next;
  {
    auto lock = datafile_lock();
    datafile_header& h = datafile_hdr;
    if (recording && values) {
      if (h.next_sample >= h.max_samples) {
        // More samples than the capture announced: the file has no room.
        platform::trace::linef("block capture: sample %u beyond the %u announced dropped", unsigned(h.next_sample),
                               unsigned(h.max_samples));
      } else if (uint8_t* rec = block_cache_record(h.next_sample, true)) {
        record_set_time(rec, time);
        const uint32_t n = h.param_count;
        for (uint32_t k = 0; k < n; ++k) {
          const int p = h.params[k];
          float v = values[k];
          // The second reading of the last parameter lies past the row: 0.
          if (param_sensor(p) > 0)
            v = sensor_convert(v, k + 1 < n ? values[k + 1] : 0.0f, param_input_multiplier(p), param_sensor(p));
          record_set_value(rec, int(k), scaling_apply(v, p));
        }
        if (h.next_sample == 0) h.first_sample_time = time;
        h.last_sample_time = time;
        ++h.next_sample;
        ++h.samples_held;
        // The whole block is in: its own times give the interval, which the
        // binding may have had to round to whole units.
        if (h.next_sample == h.max_samples && h.max_samples > 1 && h.last_sample_time > h.first_sample_time) {
          const double measured = (double(h.last_sample_time) - double(h.first_sample_time)) / (h.max_samples - 1);
          h.planned_duration = planned_block_duration(int32_t(h.max_samples), block_margin_percent, measured);
        }
      }
    }
    next = h.next_sample;
  }
  datafile_report_write_error();
  if (next % 100 == 0) recorder_refresh(0);
}

void block_recording_end() { recording_stop(); }

void recording_stop() {
  if (!recording_stop_quietly() && recording) datafile_write_error();
}

bool recording_stop_quietly() {
  if (!recording) return true;
  {
    auto lock = datafile_lock();
    datafile_hdr.start_ms = start_ms_of_day;
    datafile_hdr.last_ms = last_ms_of_day;
    datafile_hdr.day_count = day_count;
  }
  // Saved first, so the text appended is the state at the stop.
  settings_save("");
  if (!datafile_finish(5)) return false;  // the recording goes on; a later stop tries again
  header_changed = false;
  recording = false;
  block_capture_running = false;
  views_notify(1);
  main_menu_update();
  if (prefs.beep_on_reading) beep();
  return true;
}

bool recording_check_idle(hwnd owner) {
  if (recording) {
    show_info_box(owner, 23, 175);
    return false;
  }
  if (datafile_has_samples()) {
    show_info_box(owner, 23, 183);
    return false;
  }
  return true;
}

void recording_summary(recording_summary_record& out) {
  auto lock = datafile_lock();
  const datafile_header& h = datafile_hdr;
  if (datafile_is_open()) {
    out.start_day = h.start_day;
    out.start_time = h.version == 1 ? h.start_time * 60 : h.start_time;
    out.time_units = h.time_units;
    out.interval = int32_t(h.interval);
    out.first_time = h.first_sample_time;
    out.last_time = h.last_sample_time;
    out.planned_end = std::max(h.planned_duration, h.last_sample_time);
    out.samples_held = h.samples_held;
    out.max_samples = h.max_samples;
    if (h.samples_held == 0 || recording) {
      out.end = out.planned_end;
      out.count = out.max_samples;
    } else {
      out.end = h.last_sample_time;
      out.count = out.samples_held;
    }
    return;
  }
  out.start_day = today_day_number();
  out.start_time = int32_t(second_of_day());
  out.time_units = sampling.time_units;
  out.interval = sampling.interval;
  out.first_time = out.last_time = 0;
  out.planned_end = int32_t(int64_t(h.interval) * h.max_samples);
  out.end = 0;
  out.samples_held = 0;
  out.max_samples = out.count = uint32_t(std::max(sampling.max_samples, 0));
}

void recording_elapsed_text(char* out, int size) {
  if (!out || size <= 0) return;
  uint32_t units;
  uint64_t elapsed;
  {
    // The clock fields change under the lock on the per-tick thread.
    auto lock = datafile_lock();
    units = datafile_hdr.max_time_units;
    int64_t part = int64_t(last_ms_of_day) - int64_t(start_ms_of_day);
    if (part < 0) part += ms_per_day;
    elapsed = uint64_t(day_count) * ms_per_day + uint64_t(part);
  }
  const unsigned long long s = elapsed / 1000;
  std::string text;
  char piece[64];
  switch (units) {
    case 4:
      std::snprintf(piece, sizeof piece, "%llu ms", (unsigned long long)elapsed);
      text = piece;
      break;
    case 5:
      std::snprintf(piece, sizeof piece, "%llu ", s);
      text = piece + lang_text(88);
      break;
    case 6:
    case 7: {
      const unsigned long long h = units == 7 ? s / 3600 : 0;
      const unsigned long long m = units == 7 ? s / 60 % 60 : s / 60;
      const unsigned long long sec = s % 60;
      if (h > 0)
        std::snprintf(piece, sizeof piece, "%llu:%02llu:%02llu ", h, m, sec);
      else if (m > 0)
        std::snprintf(piece, sizeof piece, "%llu:%02llu ", m, sec);
      else
        std::snprintf(piece, sizeof piece, "%llu ", sec);
      text = piece + lang_text(h > 0 ? 90 : m > 0 ? 89 : 88);
      break;
    }
    default:
      break;
  }
  std::snprintf(out, size_t(size), "%s", text.c_str());
}

void sample_time_text(char* out, int size, int32_t t, int format) {
  if (!out || size <= 0) return;
  int64_t c;
  int32_t start_day, start_time;
  {
    auto lock = datafile_lock();
    const datafile_header& h = datafile_hdr;
    switch (h.time_units) {
      case 4: c = t / 1000; break;
      case 5: c = t; break;
      case 6: c = int64_t(t) * 60; break;
      case 7: c = int64_t(t) * 3600; break;
      default: c = 0; break;
    }
    start_day = h.start_day;
    start_time = h.version == 1 ? h.start_time * 60 : h.start_time;
  }
  switch (format) {
    case 0: std::snprintf(out, size_t(size), "%ld", long(t)); break;
    case 1: time_of_day_text(uint32_t(c), out, size); break;
    case 2: {
      int64_t of_day = (int64_t(start_time) + c) % 86400;
      if (of_day < 0) of_day += 86400;
      time_of_day_text(uint32_t(of_day), out, size);
      break;
    }
    case 3: {
      const int64_t total = int64_t(start_time) + c;
      int64_t days = total / 86400;
      if (total < 0 && total % 86400 != 0) --days;
      date_text(int32_t(start_day + days), out, size);
      break;
    }
    default: break;
  }
}
