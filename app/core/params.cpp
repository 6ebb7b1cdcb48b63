#include "app/core/params.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/frame.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/sampling.h"
#include "app/core/scaling.h"
#include "app/core/sensors.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

std::atomic<int> param_alarm_raised{0};
param_record param_edit_copy;
int param_edit_number = 0;

namespace {

// The table: parameter n is table[n - 1].
param_record* table = nullptr;
// Used records. Loops walk the slots in number order and stop once they
// have met this many used records.
std::atomic<int> used_count{0};
// The selection of the selection dialog, by number (index 0 unused).
bool selected[param_max + 1] = {};
// Guards the reading and alarm fields of every record (see params.h).
std::mutex reading_lock;
using guard = std::lock_guard<std::mutex>;

const param_range no_range{};

// Formatting bounds: widths and places from a settings file are brought
// into these before a value is printed.
constexpr int width_limit = 40;
constexpr int places_limit = 15;
// The highest high-text id of a boolean range (its low text is the next).
constexpr int string_id_high = 65534;

// Limits of the edit and alarm dialogs.
constexpr int edit_width_low = 3, edit_width_high = 8;
constexpr int edit_places_low = 0, edit_places_high = 5;
constexpr float edit_value_limit = 1000000.0f;
constexpr int holdoff_high = 3600;

// Dialog templates, their controls and help topics.
constexpr int dlg_edit = 2021, dlg_alarm = 2022, dlg_alarm_outputs = 2099, dlg_select = 2025,
              dlg_scaling = 2023;
constexpr int help_edit = 31, help_alarm = 32, help_select = 34;
constexpr int id_help = 900;

param_record* slot_of(int number) {
  if (!table || number < 1 || number > param_max) return nullptr;
  return &table[number - 1];
}

param_record* used_slot(int number) {
  param_record* r = slot_of(number);
  return r && r->enabled ? r : nullptr;
}

// Copies at most `max_chars` characters (and what fits) with a terminator.
void copy_text(char* out, size_t out_size, const char* text, size_t max_chars) {
  if (out_size == 0) return;
  const size_t n = std::min({text ? std::strlen(text) : 0, max_chars, out_size - 1});
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
}
template <size_t N>
void copy_text(char (&out)[N], const char* text, size_t max_chars = N - 1) {
  copy_text(out, N, text, max_chars);
}

bool units_are_volts(const char* units) { return strcasecmp(units, "V") == 0; }

template <typename Record>
auto& range_of(Record& r, int kind) {
  switch (kind) {
    case range_conditioner: return r.conditioner_range;
    case range_scaled: return r.scaled_range;
    case range_user: return r.user_range;
    default: return r.input_range;
  }
}

// A value through the parameter's scaling; sentinels are classified on the
// raw reading and pass unchanged.
float scaled(float value, int number) {
  return reading_is_sentinel(value) ? value : scaling_apply(value, number);
}

// A sentinel normalised to its mark (also any other value: invalid).
float sentinel_mark(float value) {
  if (value < reading_disconnected_below) return READING_DISCONNECTED;
  if (value < reading_over_range_split) return READING_OVER_RANGE_FIRST;
  if (value < reading_over_range_below) return READING_OVER_RANGE;
  return READING_INVALID;
}

int32_t truncate_to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return int32_t(v);
}

void free_scaling(void* block) {
  if (block) mem_free(block);
}

}  // namespace

// ---- table ----

void param_table_create() {
  if (!table) table = new param_record[param_max]();
  used_count = 0;
}

void param_table_free() {
  if (!table) return;
  for (int i = 0; i < param_max; ++i) free_scaling(table[i].scaling);
  delete[] table;
  table = nullptr;
  used_count = 0;
}

void param_table_clear() {
  if (!table) return;
  for (int i = 0; i < param_max; ++i) {
    param_record& r = table[i];
    void* owned = nullptr;
    {
      guard g(reading_lock);
      if (r.scaling) {
        owned = r.scaling;
        r = param_record{};
      }
      r.enabled = 0;
    }
    free_scaling(owned);
  }
  used_count = 0;
}

int param_count() { return used_count; }

int param_list_used(int* numbers, int max) {
  if (!table) return 0;
  if (max <= 0 || max > param_max) max = param_max;
  const int count = used_count;
  int seen = 0, listed = 0;
  for (int n = 1; n <= param_max && seen < count && listed < max; ++n) {
    if (!table[n - 1].enabled) continue;
    ++seen;
    if (numbers) numbers[listed] = n;
    ++listed;
  }
  return listed;
}

int param_list_compact(int* numbers, int count) {
  if (!numbers || count <= 0) return 0;
  int kept = 0;
  for (int i = 0; i < count; ++i)
    if (used_slot(numbers[i])) numbers[kept++] = numbers[i];
  return kept;
}

param_record* param_slot(int number) { return slot_of(number); }

bool param_is_selected(int number) {
  return number >= 1 && number <= param_max && selected[number];
}

// ---- defining and deleting ----

int param_define(const param_range& range, int conditioner, const char* name, int& number) {
  if (!table || number < 0 || number > param_max) return 0;
  int n = number;
  // A number whose slot is free is defined afresh in that slot, so that
  // the caller's number stays valid.
  const bool fresh = n == 0 || !table[n - 1].enabled;
  if (n == 0) {
    for (int i = 1; i <= param_max && n == 0; ++i)
      if (!table[i - 1].enabled) n = i;
    if (n == 0) return 0;
  }
  param_record& r = table[n - 1];
  if (fresh) {
    param_record made;
    copy_text(made.name, name, 30);
    made.input_range = made.conditioner_range = made.scaled_range = made.user_range = range;
    made.alarm_lower = range.min;
    made.alarm_upper = range.max;
    made.conditioner = conditioner;
    made.enabled = 1;
    void* old_scaling;
    {
      guard g(reading_lock);
      old_scaling = r.scaling;
      r = made;
    }
    free_scaling(old_scaling);
    ++used_count;
    number = n;
    selected[n] = true;
    monitor_add_param(n);
  } else {
    if (name) copy_text(r.name, name, 30);
    if (conditioner != 0) r.conditioner = conditioner;
    param_set_range_record(r, range_input, range);
  }
  sensor_validate(r.conditioner, r.sensor);
  r.input_multiplier = units_are_volts(r.input_range.units) ? 1000.0f : 1.0f;
  monitor_refresh(1);
  return 1;
}

void param_delete(int number) {
  param_record* r = slot_of(number);
  if (!r || used_count <= 0) return;
  const bool was_used = r->enabled != 0;
  void* owned;
  {
    guard g(reading_lock);
    owned = r->scaling;
    *r = param_record{};
  }
  free_scaling(owned);
  // Only a slot that was in use lowers the count: deleting a free number
  // must not make the next save write too few parameters.
  if (was_used) --used_count;
  monitor_list_compact();
  monitor_refresh(1);
}

int param_record_display_kind(const param_record& r) {
  if (r.user_formatted) return range_user;
  if (r.scaling_kind != 0) return range_scaled;
  if (r.sensor != 0) return range_conditioner;
  return range_input;
}

const param_range& param_record_display_range(const param_record& r) {
  return range_of(r, param_record_display_kind(r));
}

int param_set_range_record(param_record& r, int kind, const param_range& range) {
  if (kind < range_input || kind > range_user) return 0;
  range_of(r, kind) = range;
  // The displayed range, when just set, is carried into the User range, and
  // (for Input and Conditioner) into the Scaled range too.
  if (kind == param_record_display_kind(r) && kind != range_user)
    r.user_range = param_record_display_range(r);
  if (kind == param_record_display_kind(r) && kind != range_user && kind != range_scaled)
    r.scaled_range = param_record_display_range(r);
  return 1;
}

int param_set_range(int number, int kind, param_range range) {
  param_record* r = slot_of(number);
  return r ? param_set_range_record(*r, kind, range) : 0;
}

void param_set_user_formatted(int number, int flag) {
  if (param_record* r = slot_of(number)) r->user_formatted = flag;
}

bool param_copy_record(int number, param_record& out) {
  param_record* r = used_slot(number);
  if (!r) return false;
  guard g(reading_lock);
  out = *r;
  return true;
}

void param_set_record(int number, const param_record& record) {
  param_record* r = slot_of(number);
  if (!r) return;
  guard g(reading_lock);
  *r = record;
}

void param_set_binding_hooks(param_outputs_show_hook show, param_output_select_hook select,
                             param_outputs_switch_hook sw, int number) {
  param_record* r = slot_of(number);
  if (!r) return;
  r->hook_alarm_outputs_show = show;
  r->hook_alarm_output_select = select;
  r->hook_alarm_outputs_switch = sw;
}

// ---- reading ----

const char* param_name(int number) {
  const param_record* r = used_slot(number);
  return r ? r->name : "";
}

const char* param_units(int number) {
  if (number == 0) return "mV";
  const param_record* r = slot_of(number);
  return r ? param_record_display_range(*r).units : "";
}

const param_range& param_display_range(int number) {
  const param_record* r = slot_of(number);
  return r ? param_record_display_range(*r) : no_range;
}

bool param_copy_display_range(param_range& out, int number) {
  const param_record* r = slot_of(number);
  if (!r) return false;
  out = param_record_display_range(*r);
  return true;
}

bool param_copy_range(const param_record& r, int kind, param_range& out) {
  bool in_use = false;
  switch (kind) {
    case range_input: in_use = true; break;
    case range_conditioner: in_use = r.sensor != 0; break;
    case range_scaled: in_use = r.scaling_kind != 0; break;
    case range_user: in_use = r.user_formatted != 0; break;
    default: return false;
  }
  if (in_use) out = range_of(r, kind);
  return in_use;
}

int param_sensor(int number) {
  const param_record* r = slot_of(number);
  return r ? r->sensor : 0;
}

float param_input_multiplier(int number) {
  const param_record* r = slot_of(number);
  return r ? r->input_multiplier : 0.0f;
}

bool param_is_boolean(int number) {
  const param_record* r = slot_of(number);
  if (!r) return false;
  return (r->user_formatted ? r->user_range.is_boolean : r->input_range.is_boolean) != 0;
}

float param_sensor_to_raw(int number, float value) {
  const param_record* r = slot_of(number);
  if (!r || r->sensor == 0) return value;
  return sensor_to_raw(r->sensor, value);
}

int param_sensor_raw_span(int number) {
  const param_record* r = slot_of(number);
  if (!r || r->sensor == 0) return 0;
  const double low = std::fabs(double(sensor_to_raw(r->sensor, r->input_range.min)));
  const double high = std::fabs(double(sensor_to_raw(r->sensor, r->input_range.max)));
  return truncate_to_int(std::max(low, high));
}

float param_current_value(int number) {
  const param_record* r = slot_of(number);
  if (!r) return 0.0f;
  float last;
  bool valid;
  {
    guard g(reading_lock);
    last = r->last_reading;
    valid = r->reading_valid != 0;
  }
  const float value = scaled(last, number);
  return valid ? value : sentinel_mark(value);
}

namespace {
// The raw average since the last sample (reset), the last reading, or a
// sentinel; the caller holds the readings' lock.
float take_raw_sample(param_record& r) {
  if (r.reading_valid && r.reading_count > 0) {
    const float raw = float(r.reading_sum / double(r.reading_count));
    r.reading_sum = 0;
    r.reading_count = 0;
    return raw;
  }
  if (r.reading_valid) return r.last_reading;
  // Disconnected and over-range keep their value (and payload).
  return reading_is_below_invalid(r.last_reading) ? r.last_reading : READING_INVALID;
}
}  // namespace

float param_sample_value(int number) {
  param_record* r = slot_of(number);
  if (!r) return 0.0f;
  float raw;
  {
    guard g(reading_lock);
    raw = take_raw_sample(*r);
  }
  return scaled(raw, number);
}

void param_sample_values(const uint16_t* numbers, uint32_t n, float* out) {
  bool any_scaling = false;
  {
    guard g(reading_lock);
    for (uint32_t k = 0; k < n; ++k) {
      param_record* r = slot_of(numbers[k]);
      out[k] = r ? take_raw_sample(*r) : 0.0f;
      any_scaling |= r && r->scaling;
    }
  }
  // A parameter without a scaling keeps its reading as it is.
  if (any_scaling)
    for (uint32_t k = 0; k < n; ++k)
      if (const param_record* r = slot_of(numbers[k]); r && r->scaling) out[k] = scaled(out[k], numbers[k]);
}

// ---- formatting ----

namespace {

// The sentinel texts.
const char text_disconnected[] = "Disconnected";
const char text_over_voltage[] = "Over Voltage";
const char text_invalid[] = "******";

char* put_text(char* out, const char* text, size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

}  // namespace

namespace {

// "000" to "999": the fraction digits of one to three places.
struct three_digit_table {
  char text[1000][3];
  constexpr three_digit_table() : text{} {
    for (int i = 0; i < 1000; ++i) {
      text[i][0] = char('0' + i / 100);
      text[i][1] = char('0' + i / 10 % 10);
      text[i][2] = char('0' + i % 10);
    }
  }
};
constexpr three_digit_table three_digits{};

// param_format_fixed for places already in 0..15 (inlined into the
// per-value formatting).
inline char* fixed_digits(char* out, float value, int places, char separator) {
  // With places up to 8, value x 10^places is exact in a double (24 bits
  // of the float times at most 27 of the power of ten), so rounding it to
  // the nearest integer, ties to even, gives the digits the exact decimal
  // expansion rounds to.
  static constexpr double scale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  static constexpr uint64_t unit[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if (places <= 8 && std::isfinite(value)) {
    const double x = std::fabs(double(value) * scale[places]);
    if (x < 9223372036854775808.0) {  // 2^63
      // Rounded to the nearest integer, ties to even, by the default
      // rounding of an addition: below 2^52, x + 2^52 keeps no fraction
      // bits (from 2^52 on, x is an integer already).
      constexpr double two_52 = 4503599627370496.0;
      const uint64_t m = uint64_t(x < two_52 ? (x + two_52) - two_52 : x);
      if (std::signbit(value)) *out++ = '-';
      // The integer part, then the fraction behind a leading 1 (10^places
      // + fraction), whose place the separator takes. One division by a
      // constant for each place count (no divide instruction), and 32-bit
      // conversions where the numbers fit.
      uint64_t whole;
      switch (places) {
        case 0: whole = m; break;
        case 1: whole = m / 10; break;
        case 2: whole = m / 100; break;
        case 3: whole = m / 1000; break;
        case 4: whole = m / 10000; break;
        case 5: whole = m / 100000; break;
        case 6: whole = m / 1000000; break;
        case 7: whole = m / 10000000; break;
        default: whole = m / 100000000; break;
      }
      out = whole <= UINT32_MAX ? std::to_chars(out, out + 24, uint32_t(whole)).ptr
                                : std::to_chars(out, out + 24, whole).ptr;
      if (places > 0 && places <= 3) {
        // One to three places, the commonest: the digits from a table.
        const uint32_t fraction = uint32_t(m - whole * unit[places]);
        *out++ = separator;
        std::memcpy(out, three_digits.text[fraction] + (3 - places), size_t(places));
        out += places;
      } else if (places > 0) {
        const uint64_t u = unit[places];
        char* const point = out;
        out = std::to_chars(point, point + 24, uint32_t(m - whole * u + u)).ptr;
        *point = separator;
      }
      return out;
    }
  }
  char text[80];
  const auto [end, error] = std::to_chars(text, text + sizeof text, double(value), std::chars_format::fixed, places);
  if (error != std::errc()) {
    *out++ = '0';
    return out;
  }
  for (const char* c = text; c != end; ++c) *out++ = *c == '.' ? separator : *c;
  return out;
}

}  // namespace

char* param_format_fixed(char* out, float value, int places, char separator) {
  return fixed_digits(out, value, std::clamp(places, 0, places_limit), separator);
}

param_value_format param_value_format_of(int number, int flags, int use_texts) {
  param_value_format f;
  const param_range& range = param_display_range(number);
  if (use_texts && range.is_boolean) {
    f.texts = true;
    if (range.use_string_id) {
      // In 64 bits: the id of the low text is the next one.
      const int64_t low = int64_t(range.string_id) + 1;
      f.high = lang_text(range.string_id);
      f.low = low <= INT32_MAX ? lang_text(int(low)) : std::string();
    } else {
      f.high.assign(range.high_text, strnlen(range.high_text, sizeof range.high_text));
      f.low.assign(range.low_text, strnlen(range.low_text, sizeof range.low_text));
    }
    return f;
  }
  f.separator = prefs.decimal_separator;
  if (!used_slot(number)) {
    f.general = true;
    return f;
  }
  f.width = (flags & param_format_no_width) ? 0 : std::clamp(range.width, 0, width_limit);
  f.places = std::clamp(range.places, 0, places_limit);
  f.separator = prefs.decimal_separator;
  f.trim = (flags & param_format_trim_zeros) != 0 && f.places > 0;
  return f;
}

size_t param_format_room(const param_value_format& f) {
  // A fixed text is at most a sign, 39 digits, the point and 15 places.
  const size_t most = f.texts ? std::max(f.high.size(), f.low.size()) : std::max<size_t>(size_t(f.width), 64);
  return std::max<size_t>(most, sizeof text_disconnected);
}

char* param_format_to(char* out, float value, const param_value_format& f) {
  if (value < reading_disconnected_below) return put_text(out, text_disconnected, sizeof text_disconnected - 1);
  if (value < reading_over_range_below) return put_text(out, text_over_voltage, sizeof text_over_voltage - 1);
  if (reading_is_sentinel(value)) return put_text(out, text_invalid, sizeof text_invalid - 1);
  if (f.texts) {
    const std::string& chosen = std::trunc(double(value) + 0.5) != 0 ? f.high : f.low;
    return put_text(out, chosen.data(), chosen.size());
  }
  if (f.general) {
    char* end = std::to_chars(out, out + 48, value).ptr;
    if (f.separator != '.') std::replace(out, end, '.', f.separator);
    return end;
  }
  char* start = out;
  const int places = std::clamp(f.places, 0, places_limit);
  if (f.width > 0) {
    // Right-aligned in the width: the text is made, then moved.
    char text[80];
    const size_t n = size_t(fixed_digits(text, value, places, f.separator) - text);
    if (n < size_t(f.width)) {
      std::memset(out, ' ', size_t(f.width) - n);
      out += size_t(f.width) - n;
    }
    out = put_text(out, text, n);
  } else {
    out = fixed_digits(out, value, places, f.separator);
  }
  if (f.trim) {
    while (out - start > 1 && out[-1] == '0') --out;
    if (out - start > 1 && out[-1] == f.separator) --out;
  }
  return out;
}

void param_format_value(char* out, int out_size, float value, int number, int flags, int use_texts) {
  if (!out || out_size <= 0) return;
  const param_value_format f = param_value_format_of(number, flags, use_texts);
  std::string text(param_format_room(f), '\0');
  const size_t n = size_t(param_format_to(text.data(), value, f) - text.data());
  copy_text(out, size_t(out_size), text.c_str(), n);
}

// ---- storing ----

void param_store_reading(int number, float reading, float second) {
  param_record* r = slot_of(number);
  if (!r) return;
  // The bands are those of the raw reading; a value the sensor turns into
  // a sentinel (a reading outside a user sensor's points) is then stored
  // as that sentinel, not summed as a value.
  if (!reading_is_sentinel(reading) && r->sensor > 0)
    reading = sensor_convert(reading, second, r->input_multiplier, r->sensor);
  if (reading < reading_disconnected_below) {
    guard g(reading_lock);
    r->last_reading = READING_DISCONNECTED;
    r->reading_valid = 0;
    return;
  }
  if (reading < reading_over_range_below) {
    guard g(reading_lock);
    r->last_reading = reading;
    r->reading_valid = 0;
    return;
  }
  if (reading_is_sentinel(reading)) {
    guard g(reading_lock);
    r->last_reading = READING_INVALID;
    r->reading_valid = 0;
    return;
  }
  const float value = reading;
  const int32_t most = sampling.readings_per_sample;
  guard g(reading_lock);
  r->last_reading = value;
  if (r->reading_count < most) {
    r->reading_sum += double(value);
    ++r->reading_count;
  }
  r->reading_valid = 1;
}

// ---- alarms ----

void param_check_alarms() {
  param_alarm_raised = 0;
  if (!table) return;
  const int count = used_count;
  int seen = 0;
  for (int n = 1; n <= param_max && seen < count; ++n) {
    param_record& r = table[n - 1];
    if (r.enabled) ++seen;
    if (!r.enabled || !r.alarm_enable) {
      guard g(reading_lock);
      r.alarm_state = param_alarm_normal;
      continue;
    }
    float last;
    {
      guard g(reading_lock);
      last = r.last_reading;
    }
    const float x = scaled(last, n);
    const uint32_t now = tick_count();
    const uint32_t holdoff_ms = uint32_t(std::clamp(r.alarm_holdoff, 0, holdoff_high)) * 1000u;
    int switch_to = -1;  // the switch hook's argument, or none
    {
      guard g(reading_lock);
      // Each pass starts every checked parameter at normal; the state is set
      // in the same locked step, so a reader never sees the passing 1001.
      r.alarm_state = param_alarm_normal;
      if (x < r.alarm_lower || x > r.alarm_upper) {
        r.alarm_state = param_alarm_holdoff;
        if (r.out_of_range_since == 0) {
          r.out_of_range_since = now;
        } else if (uint32_t(now - r.out_of_range_since) > holdoff_ms) {
          if (r.alarm_acknowledged) {
            r.alarm_state = param_alarm_acknowledged;
            switch_to = 0;
          } else {
            r.alarm_state = param_alarm_on;
            switch_to = 1;
            param_alarm_raised = 1;
          }
        }
      } else {
        r.out_of_range_since = 0;
        r.alarm_acknowledged = 0;
        switch_to = 0;
      }
    }
    if (switch_to >= 0 && r.hook_alarm_outputs_switch) r.hook_alarm_outputs_switch(n, switch_to);
  }
}

int param_alarm_state(int number) {
  if (number != 0) {
    const param_record* r = slot_of(number);
    if (!r) return 0;
    guard g(reading_lock);
    return r->alarm_state;
  }
  if (!table) return param_alarm_normal;
  bool alarm = false, acknowledged = false, holdoff = false;
  {
    guard g(reading_lock);
    for (int i = 0; i < param_max; ++i) {
      if (!table[i].enabled) continue;
      const int s = table[i].alarm_state;
      alarm |= s == param_alarm_on;
      acknowledged |= s == param_alarm_acknowledged;
      holdoff |= s == param_alarm_holdoff;
    }
  }
  if (alarm) return param_alarm_on;
  if (acknowledged) return param_alarm_acknowledged;
  if (holdoff) return param_alarm_holdoff;
  return param_alarm_normal;
}

void param_alarm_acknowledge(int number) {
  param_record* r = slot_of(number);
  if (!r) return;
  guard g(reading_lock);
  r->alarm_acknowledged = 1;
}

// ---- settings ----

namespace {

std::string key_of(const char* prefix, const char* name) { return std::string(prefix) + name; }

void write_range(const char* section, const char* prefix, const param_range& range) {
  profile_write_string(section, key_of(prefix, "Units").c_str(), range.units);
  profile_write_int(section, key_of(prefix, "Width").c_str(), range.width);
  profile_write_int(section, key_of(prefix, "Places").c_str(), range.places);
  profile_write_float(section, key_of(prefix, "MinValue").c_str(), range.min);
  profile_write_float(section, key_of(prefix, "MaxValue").c_str(), range.max);
  profile_write_bool(section, key_of(prefix, "IsBoolean").c_str(), range.is_boolean != 0);
  profile_write_bool(section, key_of(prefix, "UseStringId").c_str(), range.use_string_id != 0);
  profile_write_int(section, key_of(prefix, "StringId").c_str(), range.string_id);
  std::string high(range.high_text, strnlen(range.high_text, sizeof range.high_text));
  std::string low(range.low_text, strnlen(range.low_text, sizeof range.low_text));
  profile_write_string(section, key_of(prefix, "High").c_str(), high.c_str());
  profile_write_string(section, key_of(prefix, "Low").c_str(), low.c_str());
}

void read_text(const char* section, const char* key, char* out, size_t out_size, size_t max_chars,
               const char* def) {
  const std::string text = profile_read_text(section, key, def);
  copy_text(out, out_size, text.c_str(), max_chars);
}

param_range read_range(const char* section, const char* prefix, const param_range& def) {
  param_range r;
  read_text(section, key_of(prefix, "Units").c_str(), r.units, sizeof r.units, sizeof r.units - 1,
            def.units);
  r.width = std::clamp(profile_read_int(section, key_of(prefix, "Width").c_str(), def.width), 0,
                       width_limit);
  r.places = std::clamp(profile_read_int(section, key_of(prefix, "Places").c_str(), def.places), 0,
                        places_limit);
  r.min = profile_read_float(section, key_of(prefix, "MinValue").c_str(), def.min);
  r.max = profile_read_float(section, key_of(prefix, "MaxValue").c_str(), def.max);
  r.is_boolean = profile_read_bool(section, key_of(prefix, "IsBoolean").c_str(), def.is_boolean != 0);
  r.use_string_id =
      profile_read_bool(section, key_of(prefix, "UseStringId").c_str(), def.use_string_id != 0);
  // Language-module texts have 16-bit ids, and the low text is the next
  // id: a pair beyond them names no text.
  r.string_id = std::clamp(profile_read_int(section, key_of(prefix, "StringId").c_str(), def.string_id), 0,
                           string_id_high);
  const std::string high(def.high_text, strnlen(def.high_text, sizeof def.high_text));
  const std::string low(def.low_text, strnlen(def.low_text, sizeof def.low_text));
  read_text(section, key_of(prefix, "High").c_str(), r.high_text, sizeof r.high_text,
            sizeof r.high_text - 1, high.c_str());
  read_text(section, key_of(prefix, "Low").c_str(), r.low_text, sizeof r.low_text,
            sizeof r.low_text - 1, low.c_str());
  return r;
}

// Reads one record's keys into a fresh record (its scaling object built);
// gives the Monitored key.
bool read_record(const char* section, param_record& out) {
  param_record r;
  r.enabled = profile_read_bool(section, "Enabled", false);
  const bool monitored = profile_read_bool(section, "Monitored", true);
  read_text(section, "Name", r.name, sizeof r.name, 30, "");
  param_range input_default;
  input_default.width = 6;
  input_default.places = 2;
  input_default.max = 100;
  r.input_range = read_range(section, "Input", input_default);
  r.scale_method = profile_read_int(section, "ScaleMethod", 0);
  if (r.scale_method < 0 || r.scale_method > 3) r.scale_method = 0;
  profile_read_escaped(section, "ScaleText", r.scale_text, int(sizeof r.scale_text), "");
  r.scaled_range = read_range(section, "Scaled", r.input_range);
  r.conditioner = profile_read_int(section, "Conditioner", 0);
  r.sensor = profile_read_int(section, "Sensor", 0);
  r.conditioner_range = read_range(section, "Conditioner", r.scaled_range);
  r.user_range = read_range(section, "User", r.scaled_range);
  r.user_formatted = profile_read_bool(section, "UserFormatted", true);
  r.alarm_state = param_alarm_normal;
  scaling_build(main_window, r);
  const param_range& shown = param_record_display_range(r);
  r.alarm_enable = profile_read_bool(section, "AlarmEnable", false);
  r.alarm_lower = profile_read_float(section, "AlarmLower", shown.min);
  r.alarm_upper = profile_read_float(section, "AlarmUpper", shown.max);
  r.alarm_holdoff = std::clamp(profile_read_int(section, "AlarmHoldoff", 0), 0, holdoff_high);
  r.input_multiplier = units_are_volts(r.input_range.units) ? 1000.0f : 1.0f;
  out = r;
  return monitored;
}

void write_record(const char* section, const param_record& r, bool monitored) {
  profile_write_bool(section, "Enabled", r.enabled != 0);
  profile_write_bool(section, "Monitored", monitored);
  profile_write_string(section, "Name", r.name);
  profile_write_bool(section, "AlarmEnable", r.alarm_enable != 0);
  profile_write_float(section, "AlarmLower", r.alarm_lower);
  profile_write_float(section, "AlarmUpper", r.alarm_upper);
  profile_write_int(section, "AlarmHoldoff", r.alarm_holdoff);
  write_range(section, "Input", r.input_range);
  profile_write_int(section, "Conditioner", r.conditioner);
  profile_write_int(section, "Sensor", r.sensor);
  write_range(section, "Conditioner", r.conditioner_range);
  profile_write_int(section, "ScaleMethod", r.scale_method);
  char text[sizeof r.scale_text + 1];
  copy_text(text, sizeof text, r.scale_text, strnlen(r.scale_text, sizeof r.scale_text));
  profile_write_escaped(section, "ScaleText", text);
  write_range(section, "Scaled", r.scaled_range);
  profile_write_bool(section, "UserFormatted", r.user_formatted != 0);
  write_range(section, "User", r.user_range);
}

std::string param_section(int n) { return "Parameter " + std::to_string(n); }

}  // namespace

void param_load_all() {
  if (!table) return;
  param_table_clear();
  const int wanted = std::clamp(profile_read_int("General", "NoOfParameters", 0), 0, param_max);
  std::fill(std::begin(selected), std::end(selected), false);
  int found = 0;
  // Never beyond the last slot, whatever the count says.
  for (int n = 1; n <= param_max && found < wanted; ++n) {
    param_record r;
    selected[n] = read_record(param_section(n).c_str(), r);
    {
      guard g(reading_lock);
      table[n - 1] = r;
    }
    if (r.enabled) ++found;
  }
  used_count = found;
  std::vector<int> monitored;
  for (int n = 1; n <= param_max; ++n)
    if (table[n - 1].enabled && selected[n]) monitored.push_back(n);
  monitor_list_set(monitored.data(), int(monitored.size()));
  monitor_refresh(0);
}

void param_save_all() {
  if (!table) return;
  const int count = used_count;
  profile_write_int("General", "NoOfParameters", count);
  int written = 0;
  for (int n = 1; n <= param_max && written < count; ++n) {
    const std::string section = param_section(n);
    const param_record& r = table[n - 1];
    if (r.enabled) {
      write_record(section.c_str(), r, monitor_list_contains(n));
      ++written;
    } else {
      profile_delete_section(section.c_str());
    }
  }
  monitor_clear_settings();
}

void param_save_record(const char* section, const param_record& record) {
  if (record.enabled)
    write_record(section, record, false);
  else
    profile_delete_section(section);
}

void param_load_record(const char* section, param_record& out) { read_record(section, out); }

// ---- groups ----

namespace {

std::string group_section(int g) { return "Group " + std::to_string(g); }

int group_count() { return std::clamp(profile_read_int("General", "NoOfGroups", 0), 0, 10000); }

std::vector<int> group_members(int g) {
  const std::string section = group_section(g);
  const int n = std::clamp(profile_read_int(section.c_str(), "NoOfMembers", 0), 0, param_max);
  std::vector<int> members;
  for (int i = 1; i <= n; ++i)
    members.push_back(profile_read_int(section.c_str(), ("Member" + std::to_string(i)).c_str(), 1));
  return members;
}

void write_members(const std::string& section, const std::vector<int>& members) {
  for (size_t i = 0; i < members.size(); ++i)
    profile_write_int(section.c_str(), ("Member" + std::to_string(i + 1)).c_str(), members[i]);
}

// Saves the selection under a group name: replaces the group of that name
// (ignoring case) or adds one; an empty selection removes a named group.
void group_save(const std::string& name) {
  const int groups = group_count();
  int found = 0;
  for (int g = 1; g <= groups && found == 0; ++g)
    if (strcasecmp(profile_read_text(group_section(g).c_str(), "Name", "").c_str(), name.c_str()) == 0)
      found = g;
  const int index = found ? found : groups + 1;
  const std::string section = group_section(index);
  if (found) profile_delete_section(section.c_str());
  profile_write_string(section.c_str(), "Name", name.c_str());
  std::vector<int> members;
  int used[param_max];
  const int count = param_list_used(used, param_max);
  for (int i = 0; i < count; ++i)
    if (selected[used[i]]) members.push_back(used[i]);
  write_members(section, members);
  if (!members.empty()) {
    profile_write_int(section.c_str(), "NoOfMembers", int(members.size()));
    if (!found) profile_write_int("General", "NoOfGroups", groups + 1);
  } else if (found) {
    // The last group moves into the freed index; its own section stays.
    const std::string last = group_section(groups);
    const std::string last_name = profile_read_text(last.c_str(), "Name", "");
    const std::vector<int> last_members = group_members(groups);
    profile_write_string(section.c_str(), "Name", last_name.c_str());
    profile_write_int(section.c_str(), "NoOfMembers", int(last_members.size()));
    write_members(section, last_members);
    profile_write_int("General", "NoOfGroups", groups - 1);
  }
}

// ---- the edit dialog ----

struct edit_options {
  int allow_scaling = 0;
  int allow_sensor = 0;
  int force_user_formatted = 0;
};
edit_options edit_opts;

constexpr int edit_sensor = 101, edit_alarm = 102, edit_width = 103, edit_places = 104,
              edit_min = 105, edit_max = 106, edit_scaling = 107, edit_units = 109, edit_name = 121,
              edit_user = 122;
constexpr int alarm_enable_box = 101, alarm_lower_item = 102, alarm_upper_item = 103,
              alarm_holdoff_item = 105, alarm_output_first = 210;

bool checked(hwnd dlg, int id) { return ui::button_state(dlg, id) == 1; }

void edit_show_range(hwnd dlg) {
  const param_range& range = param_record_display_range(param_edit_copy);
  const int places = std::clamp(range.places, 0, places_limit);
  ui::set_item_text(dlg, edit_units, std::string(range.units, strnlen(range.units, sizeof range.units)));
  dlg_set_int(dlg, edit_width, range.width);
  dlg_set_int(dlg, edit_places, range.places);
  dlg_set_float(dlg, edit_min, range.min, places);
  dlg_set_float(dlg, edit_max, range.max, places);
  const bool user = checked(dlg, edit_user);
  for (int id : {edit_units, edit_width, edit_places, edit_min, edit_max}) ui::enable_item(dlg, id, user);
}

// The fields back into the copy (on OK and before each sub-dialog).
void edit_read_back(hwnd dlg) {
  param_record& c = param_edit_copy;
  c.user_formatted = checked(dlg, edit_user) ? 1 : 0;
  if (!c.user_formatted) return;
  param_range& u = c.user_range;
  copy_text(u.units, ui::item_text(dlg, edit_units).c_str(), 10);
  dlg_get_int_clamped(u.width, dlg, edit_width, edit_width_low, edit_width_high);
  dlg_get_int_clamped(u.places, dlg, edit_places, edit_places_low, edit_places_high);
  dlg_get_float_checked(u.min, dlg, edit_min, -edit_value_limit, edit_value_limit);
  dlg_get_float_checked(u.max, dlg, edit_max, u.min, edit_value_limit);
}

intptr_t alarm_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  param_record& c = param_edit_copy;
  switch (msg) {
    case ui::msg_initdialog: {
      const param_range& range = param_record_display_range(c);
      const int places = std::clamp(range.places, 0, places_limit);
      ui::check_button(dlg, alarm_enable_box, c.alarm_enable ? 1 : 0);
      dlg_set_float(dlg, alarm_lower_item, c.alarm_lower, places);
      dlg_set_float(dlg, alarm_upper_item, c.alarm_upper, places);
      dlg_set_int(dlg, alarm_holdoff_item, c.alarm_holdoff);
      if (c.hook_alarm_outputs_show) c.hook_alarm_outputs_show(dlg, param_edit_number);
      return 1;
    }
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ui::id_ok: {
          if (c.hook_alarm_output_select)
            for (int i = 0; i < 4; ++i)
              c.hook_alarm_output_select(param_edit_number, i, checked(dlg, alarm_output_first + i) ? 1 : 0);
          c.alarm_enable = checked(dlg, alarm_enable_box) ? 1 : 0;
          const param_range range = param_record_display_range(c);
          dlg_get_float_checked(c.alarm_lower, dlg, alarm_lower_item, range.min, range.max);
          dlg_get_float_checked(c.alarm_upper, dlg, alarm_upper_item, range.min, range.max);
          dlg_get_int_clamped(c.alarm_holdoff, dlg, alarm_holdoff_item, 0, holdoff_high);
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case id_help: help_show_topic(dlg, help_alarm); return 1;
      }
      return 0;
  }
  return 0;
}

intptr_t edit_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  param_record& c = param_edit_copy;
  switch (msg) {
    case ui::msg_initdialog:
      ui::set_item_text(dlg, edit_name, c.name);
      if (edit_opts.force_user_formatted) {
        ui::check_button(dlg, edit_user, 1);
        ui::enable_item(dlg, edit_user, false);
      } else {
        ui::check_button(dlg, edit_user, c.user_formatted ? 1 : 0);
      }
      edit_show_range(dlg);
      ui::enable_item(dlg, edit_sensor, edit_opts.allow_sensor != 0);
      ui::enable_item(dlg, edit_scaling, edit_opts.allow_scaling != 0);
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case edit_user:
          if (!checked(dlg, edit_user)) c.user_formatted = 0;
          edit_show_range(dlg);
          return 1;
        case edit_sensor:
          edit_read_back(dlg);
          if (sensor_dialog(dlg, c.conditioner, c.sensor)) {
            param_range range = c.conditioner_range;
            sensor_range(range, c.sensor);
            param_set_range_record(c, range_conditioner, range);
          }
          edit_show_range(dlg);
          return 1;
        case edit_alarm:
          edit_read_back(dlg);
          lang_dialog_box(dlg, alarm_proc, c.hook_alarm_outputs_show ? dlg_alarm_outputs : dlg_alarm);
          return 1;
        case edit_scaling:
          edit_read_back(dlg);
          lang_dialog_box(dlg, scaling_dialog, dlg_scaling);
          edit_show_range(dlg);
          return 1;
        case id_help: help_show_topic(dlg, help_edit); return 1;
        case ui::id_ok: {
          edit_read_back(dlg);
          param_record& live = table[param_edit_number - 1];
          void* old_scaling;
          {
            guard g(reading_lock);
            old_scaling = live.scaling;
            live = c;
          }
          if (old_scaling != c.scaling) free_scaling(old_scaling);
          c.scaling = nullptr;  // now the slot's
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
      }
      return 0;
  }
  return 0;
}

// ---- the selection dialog ----

struct select_request {
  int* numbers = nullptr;
  int count = 0;
  int max = 0;
};

constexpr int select_list = 101, select_group = 102, select_clear = 104, select_save = 905;
constexpr uint32_t select_refill = ui::msg_user, select_show_group = ui::msg_user + 1;

void select_clear_flags() { std::fill(std::begin(selected), std::end(selected), false); }

void select_fill(hwnd dlg) {
  ui::list_reset(dlg, select_list);
  int used[param_max];
  const int count = param_list_used(used, param_max);
  for (int i = 0; i < count; ++i) {
    const int index = ui::list_add(dlg, select_list, param_name(used[i]));
    ui::list_set_data(dlg, select_list, index, used[i]);
    ui::list_set_selected(dlg, select_list, index, selected[used[i]]);
  }
  ui::list_reset(dlg, select_group);
  const int groups = group_count();
  for (int g = 1; g <= groups; ++g)
    ui::list_add(dlg, select_group, profile_read_text(group_section(g).c_str(), "Name", ""));
}

// Shows the name of a group made of exactly the selected parameters.
void select_show_matching_group(hwnd dlg) {
  int used[param_max];
  const int count = param_list_used(used, param_max);
  int chosen = 0;
  for (int i = 0; i < count; ++i) chosen += selected[used[i]] ? 1 : 0;
  std::string name;
  const int groups = group_count();
  for (int g = 1; g <= groups; ++g) {
    const std::vector<int> members = group_members(g);
    if (int(members.size()) != chosen) continue;
    const bool all = std::all_of(members.begin(), members.end(), [](int m) { return param_is_selected(m); });
    if (all) name = profile_read_text(group_section(g).c_str(), "Name", "");
  }
  ui::set_item_text(dlg, select_group, name);
}

intptr_t select_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  static select_request* request = nullptr;
  switch (msg) {
    case ui::msg_initdialog:
      request = reinterpret_cast<select_request*>(lp);
      window_registry_set(dlg_select, dlg);
      ui::send_message(dlg, select_refill, 0, 0);
      return 1;
    case select_refill:
      select_fill(dlg);
      ui::post_message(dlg, select_show_group, 0, 0);
      return 1;
    case select_show_group:
      select_show_matching_group(dlg);
      return 1;
    case ui::msg_command: {
      const int id = ui::loword(wp);
      const int code = ui::hiword(wp);
      switch (id) {
        case select_list:
          if (code == ui::lbn_selchange) {
            const int n = ui::list_count(dlg, select_list);
            for (int i = 0; i < n; ++i) {
              const auto number = int(ui::list_data(dlg, select_list, i));
              if (number >= 1 && number <= param_max)
                selected[number] = ui::list_is_selected(dlg, select_list, i);
            }
            ui::post_message(dlg, select_show_group, 0, 0);
          }
          return 1;
        case select_group:
          if (code == ui::cbn_selchange) {
            const int index = ui::list_selection(dlg, select_group);
            if (index >= 0) {
              select_clear_flags();
              for (int m : group_members(index + 1))
                if (used_slot(m)) selected[m] = true;
              ui::send_message(dlg, select_refill, 0, 0);
            }
          }
          return 1;
        case select_clear:
          select_clear_flags();
          ui::send_message(dlg, select_refill, 0, 0);
          return 1;
        case select_save: {
          const std::string name = ui::item_text(dlg, select_group);
          if (!name.empty()) {
            group_save(name);
            ui::send_message(dlg, select_refill, 0, 0);
          }
          return 1;
        }
        case id_help: help_show_topic(dlg, help_select); return 1;
        case ui::id_ok: {
          const int limit = std::min(request->max, param_count());
          int listed = 0;
          for (int n = 1; n <= param_max && listed < limit; ++n)
            if (selected[n] && used_slot(n)) request->numbers[listed++] = n;
          request->count = listed;
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case ui::id_cancel:
          ui::end_dialog(dlg, 0);
          return 1;
      }
      return 0;
    }
    case ui::msg_destroy:
      // However the dialog ends (OK, Cancel, or its loop ended under it).
      window_registry_set(dlg_select, nullptr);
      return 0;
  }
  return 0;
}

}  // namespace

// ---- dialogs ----

int param_edit_dialog(hwnd owner, int number, int allow_scaling, int allow_sensor,
                      int force_user_formatted) {
  param_record* r = used_slot(number);
  if (!r) return 0;
  {
    guard g(reading_lock);
    param_edit_copy = *r;
  }
  param_edit_copy.scaling = mem_duplicate(r->scaling);
  param_edit_number = number;
  edit_opts = {allow_scaling, allow_sensor, force_user_formatted};
  const intptr_t result = lang_dialog_box(owner, edit_proc, dlg_edit);
  // Cancelled (or no dialog): the duplicated scaling object goes.
  free_scaling(param_edit_copy.scaling);
  param_edit_copy.scaling = nullptr;
  param_edit_number = 0;
  monitor_refresh(1);
  return result == 1 ? 1 : 0;
}

int param_select_dialog(hwnd owner, int* numbers, int count, int max) {
  if (!numbers) return 0;
  if (max <= 0 || max > param_max) max = param_max;
  select_clear_flags();
  for (int i = 0; i < count; ++i)
    if (numbers[i] >= 1 && numbers[i] <= param_max) selected[numbers[i]] = true;
  select_request request{numbers, count, max};
  const intptr_t result = lang_dialog_box_param(owner, select_proc, dlg_select,
                                                reinterpret_cast<ui::lparam>(&request));
  return result == 1 ? request.count : count;
}
