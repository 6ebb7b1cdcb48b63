// The parameter table: the 250 quantities the application shows and
// records (converter channels and measurements, calculated values, values
// from another copy of the program), numbered 1 to 250; 0 means none.
// Bindings define parameters and hand every reading to
// `param_store_reading`; the recording engine takes averaged samples with
// `param_sample_value`; views and servers read current values, names, units
// and display ranges and format values with `param_format_value`; the alarm
// pass runs over the table once per tick. A number outside 1..250 gives 0,
// false or an empty result and changes nothing, unless stated otherwise.
//
// Threads: the per-tick work (readings, samples, alarms) runs on the UI
// thread or on the sampling thread, never both. The reading and alarm fields
// of a record (last reading, running sum and count, valid flag, alarm state,
// out-of-range tick, acknowledgement) are written and read under the
// module's short lock, so the UI thread may read a parameter's current value
// and alarm state while the sampling thread stores readings. Everything else
// in a record changes only while no recording runs.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>

#include "app/core/ui_types.h"

constexpr int param_max = 250;

// ---- reading sentinels ----
// Values stored in place of a reading, far below any real value. Consumers
// compare against the bands (strictly "below" each limit), never against
// the exact values: an over-range mark may carry a payload p as
// mark + p * 1e25, recovered as (reading - mark) / 1e25.
constexpr float READING_DISCONNECTED = -5e30f;
constexpr float READING_OVER_RANGE_FIRST = -4e30f;  // first over-range mark
constexpr float READING_OVER_RANGE = -2e30f;        // second (usual) over-range mark
constexpr float READING_INVALID = -1e30f;
constexpr float reading_payload_unit = 1e25f;

// Band limits: below the first: disconnected; up to the second: the first
// over-range mark; up to the third: the second mark; up to the fourth (and
// not a number): invalid; from the fourth up: a value.
constexpr float reading_disconnected_below = -4.5e30f;
constexpr float reading_over_range_split = -3.6e30f;
constexpr float reading_over_range_below = -1.8e30f;
constexpr float reading_invalid_below = -9e29f;

// True for any sentinel band, including not a number.
inline bool reading_is_sentinel(float v) { return std::isnan(v) || v < reading_invalid_below; }
// Disconnected or over-range (a sentinel that keeps its value).
inline bool reading_is_below_invalid(float v) { return v < reading_over_range_below; }

// ---- records ----

// Display kinds, also the range numbers of `param_set_range`.
constexpr int range_input = 0, range_conditioner = 1, range_scaled = 2, range_user = 3;

// One display range of a parameter.
struct param_range {
  char units[12] = {};      // at most 10 characters from the edit dialog
  int32_t width = 0;        // field width for formatting
  int32_t places = 0;       // decimal places
  float min = 0;            // lower end (graph scale, alarm bounds)
  float max = 0;            // upper end
  int32_t is_boolean = 0;   // shown as one of two texts
  int32_t use_string_id = 0;  // the two texts come from the language module
  int32_t string_id = 0;    // text id of the high text; the low text is string_id + 1
  char high_text[10] = {};  // high text when use_string_id is 0
  char low_text[10] = {};   // low text when use_string_id is 0
};

// Alarm states.
constexpr int param_alarm_normal = 1001, param_alarm_holdoff = 1002, param_alarm_on = 1003,
              param_alarm_acknowledged = 1004;

// Hooks a binding may install for its alarm outputs.
using param_outputs_show_hook = void (*)(hwnd dialog, int param);
using param_output_select_hook = void (*)(int param, int output, int on);  // output 0..3
using param_outputs_switch_hook = void (*)(int param, int on);

struct param_record {
  int32_t enabled = 0;                 // the slot is in use
  char name[32] = {};                  // at most 30 characters
  param_range input_range;             // the raw converter value (Input)
  param_range conditioner_range;       // after the sensor conversion (Conditioner)
  param_range scaled_range;            // after the user's scaling (Scaled)
  param_range user_range;              // chosen in the edit dialog (User)
  int32_t user_formatted = 0;          // display with user_range
  float input_multiplier = 0;          // 1000 for Input units "V", else 1
  int32_t alarm_enable = 0;
  float alarm_lower = 0;               // scaled units
  float alarm_upper = 0;
  int32_t alarm_holdoff = 0;           // seconds, 0..3600
  int32_t alarm_state = 0;             // 1001..1004
  uint32_t out_of_range_since = 0;     // tick (ms) the value left the range; 0 in range
  int32_t alarm_acknowledged = 0;
  int32_t scale_method = 0;            // 0 none, 1 table, 2 equation, 3 scaling file
  int32_t scaling_kind = 0;            // built object: 0 none, 1 table, 2 equation
  char scale_text[200] = {};           // table, equation or scaling-file name
  void* scaling = nullptr;             // owned block (mem_alloc), or none
  float last_reading = 0;              // after the sensor, before scaling; or a sentinel
  double reading_sum = 0;              // valid readings since the last sample
  int32_t reading_count = 0;           // readings in the sum (a whole count: a float
                                       // one stops at 2^24 while the sum grows)
  int32_t reading_valid = 0;           // the last reading was a value
  int32_t conditioner = 0;             // signal conditioner number (0 none)
  int32_t sensor = 0;                  // sensor number (0 none)
  param_outputs_show_hook hook_alarm_outputs_show = nullptr;
  param_output_select_hook hook_alarm_output_select = nullptr;
  param_outputs_switch_hook hook_alarm_outputs_switch = nullptr;
};

// Set during one alarm pass when some parameter entered the alarm state.
extern std::atomic<int> param_alarm_raised;

// The edit copy of the parameter edit dialog and its number (0 while no
// dialog runs); the scaling dialog works on it.
extern param_record param_edit_copy;
extern int param_edit_number;

// ---- table ----

void param_table_create();
void param_table_free();
// Frees every scaling object (zeroing its record) and marks every slot free.
void param_table_clear();
int param_count();
// The used numbers in ascending order, at most `max` (0 or less: 250) of
// them; with a null list only counts.
int param_list_used(int* numbers, int max);
// Removes the numbers of parameters not in use, keeping the order.
int param_list_compact(int* numbers, int count);
// The record of a number, or nullptr outside 1..250 (the scaling and sensor
// modules read their fields through it).
param_record* param_slot(int number);
// The selection flag of the selection dialog (also filled from the
// "Monitored" keys when parameters are loaded).
bool param_is_selected(int number);

// ---- defining and deleting ----

// number 0: a new parameter in the lowest free slot, its number written
// back; an existing number: new name (when not null), conditioner (when not
// 0) and Input range. 0 when the table is full, else 1.
int param_define(const param_range& range, int conditioner, const char* name, int& number);
void param_delete(int number);
// Kind 0 Input, 1 Conditioner, 2 Scaled, 3 User; 0 for another kind. The
// display range propagates into the User (and Scaled) range; see the
// module's comments.
int param_set_range(int number, int kind, param_range range);
int param_set_range_record(param_record& record, int kind, const param_range& range);
void param_set_user_formatted(int number, int flag);
// False when the number is not in use.
bool param_copy_record(int number, param_record& out);
// Overwrites a slot with a whole record; the count and the monitor stay.
void param_set_record(int number, const param_record& record);
void param_set_binding_hooks(param_outputs_show_hook show, param_output_select_hook select,
                             param_outputs_switch_hook sw, int number);

// ---- reading and formatting ----

const char* param_name(int number);   // "" for 0
const char* param_units(int number);  // "mV" for 0
// User when user_formatted, else Scaled when scaled, else Conditioner when
// a sensor is set, else Input; numbered 3, 2, 1, 0.
int param_record_display_kind(const param_record& record);
const param_range& param_record_display_range(const param_record& record);
const param_range& param_display_range(int number);
bool param_copy_display_range(param_range& out, int number);
// Copies one range only when it is in use (Input always, Conditioner with a
// sensor, Scaled with a scaling, User when user formatted).
bool param_copy_range(const param_record& record, int kind, param_range& out);
int param_sensor(int number);
float param_input_multiplier(int number);
bool param_is_boolean(int number);
float param_sensor_to_raw(int number, float value);
int param_sensor_raw_span(int number);
// The scaled last reading, a sentinel normalised to its mark.
float param_current_value(int number);
// The scaled average since the last sample (which it resets), or the scaled
// last reading, or a sentinel.
float param_sample_value(int number);
// param_sample_value of each of `n` parameters into out[0..n-1], with one
// hold of the readings' lock for all of them (a sample's row).
void param_sample_values(const uint16_t* numbers, uint32_t n, float* out);

// Format flags.
constexpr int param_format_no_width = 1;     // width 0
constexpr int param_format_trim_zeros = 2;   // drop trailing zeros and separator
// Sentinels as their texts; booleans (with use_texts) as their two texts;
// else "%W.Pf" of the display range with the user's decimal separator. The
// text is cut to out_size - 1 characters.
void param_format_value(char* out, int out_size, float value, int number, int flags, int use_texts);

// The same formatting resolved once for many values of one parameter (the
// export): its texts, width, places and separator.
struct param_value_format {
  bool texts = false;  // a boolean shown as its two texts
  std::string high, low;
  int width = 0;
  int places = 0;
  char separator = '.';
  bool trim = false;
  // A parameter that is not defined (a data file without its settings
  // text): the shortest text that gives the value back, never rounded to
  // a display range it does not have.
  bool general = false;
};
param_value_format param_value_format_of(int number, int flags, int use_texts);
// The most characters param_format_to writes in a format.
size_t param_format_room(const param_value_format& format);
// Writes the value's text at `out` (at least param_format_room characters
// of room; no terminator) and gives the end of what it wrote.
char* param_format_to(char* out, float value, const param_value_format& format);
// "%.Pf" of a value (places 0..15) with `separator` for the point, as
// std::to_chars gives it; at least 64 characters of room.
char* param_format_fixed(char* out, float value, int places, char separator);

// ---- storing ----

// A reading of a parameter (numbers below 1 are ignored): the sentinel
// bands, the sensor conversion (with the second reading) and the running
// sum.
void param_store_reading(int number, float reading, float second);

// ---- alarms ----

void param_check_alarms();
// The parameter's alarm state; 0: the worst over all parameters (1003 before
// 1004 before 1002, else 1001).
int param_alarm_state(int number);
void param_alarm_acknowledge(int number);

// ---- dialogs ----

// Nonzero when confirmed; number 0 returns 0 at once.
int param_edit_dialog(hwnd owner, int number, int allow_scaling, int allow_sensor,
                      int force_user_formatted);
// The user's choice of parameters: the new count (the chosen numbers in
// `numbers`, ascending, at most `max`), or `count` unchanged when cancelled.
int param_select_dialog(hwnd owner, int* numbers, int count, int max);

// ---- settings (the current profile file) ----

void param_load_all();
void param_save_all();
// One record in a section of the caller's choice (Monitored 0; a free
// record deletes the section).
void param_save_record(const char* section, const param_record& record);
void param_load_record(const char* section, param_record& out);
