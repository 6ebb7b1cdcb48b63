/*
 * Holds the sampling settings and carries them between the profile, two dialogs and the data file
 * header. sampling_load_settings fills the shared sampling record, and each dialog seeds its
 * controls from that record and writes it back on OK. The interval dialog also copies its part
 * into datafile_hdr under datafile_lock. sampling_derive then works from the header, not from the
 * record, to get the interval in milliseconds and the block sizes. Writing the profile is a
 * separate step in sampling_save_settings.
 */
#include "app/core/sampling.h"

#include <algorithm>
#include <optional>
#include <string>

#include "app/core/convtable.h"
#include "app/core/datafile.h"
#include "app/core/devices.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;

sampling_settings sampling;
// This and the next three values are derived from the header by sampling_derive; until it has run
// they hold these starting values, with block sizes of 0.
uint32_t unit_ms = 1000;
uint32_t interval_ms = 1000;
uint32_t records_per_block = 0;
uint32_t bytes_per_block = 0;

namespace {

constexpr const char* section = "Sampling";
constexpr int block_bytes = 16384;

// Text numbers of the language module.
constexpr int text_unit_first = 87;      // 87..90: milliseconds .. hours
constexpr int text_mode_first = 1159;    // 1159..1162: the sampling modes
constexpr int text_end_first = 150;      // 150..153: the end actions
constexpr int text_readings_one = 275;   // 275 one reading, 276 all readings
constexpr int text_mode_warning = 512;
constexpr int text_caption = 26;

// The private message that refreshes the interval dialog's enabling.
constexpr uint32_t msg_refresh = ui::msg_user + 1;

int32_t clamp32(int32_t v, int32_t low, int32_t high) { return std::clamp(v, low, high); }

}  // namespace

// ---- settings ----

void sampling_load_settings() {
  // The values are gathered in a local record and assigned in one step at the end, with a second
  // default record supplying the fallbacks.
  sampling_settings s;
  const sampling_settings d;
  // A key that selects something keeps its default for a code it does not
  // know; a count or a length is held at its limits.
  const auto code = [](const char* key, int32_t def, int32_t low, int32_t high) {
    const int32_t v = profile_read_long(section, key, def);
    // A stored Mode of 9 gives the default mode, whereas count below turns a stored Interval of 0
    // into 1.
    return v >= low && v <= high ? v : def;
  };
  const auto count = [](const char* key, int32_t def, int32_t low, int32_t high) {
    return clamp32(profile_read_long(section, key, def), low, high);
  };
  s.mode = code("Mode", d.mode, 0, 3);
  // Needs s.mode to be read already: several converters are allowed in modes 0 and 1 only, the
  // same rule method_ok applies.
  s.multi_converter = profile_read_bool(section, "MultiConverter", d.multi_converter) && s.mode < 2;
  s.time_units = code("TimeUnits", d.time_units, units_ms, units_h);
  // The upper limit depends on both the mode and the time unit, so those two keys have to be read
  // before this one.
  s.interval = count("Interval", d.interval, 1, sampling_interval_max(s.mode, s.time_units));
  s.max_samples = count("MaxSamples", d.max_samples, 1, 1000000);
  s.readings_per_sample = count("ReadingsPerSample", d.readings_per_sample, 1, readings_all);
  s.end_action = code("EndAction", d.end_action, 0, 3);
  s.restart_delay = count("RestartDelay", d.restart_delay, 1, 1000000);
  s.delay_units = code("DelayUnits", d.delay_units, units_s, units_h);
  s.stop_after = code("StopAfter", d.stop_after, 0, 1);
  // No recording length below one unit, nor above what the dialog offers.
  s.max_time = count("MaxTime", d.max_time, 1, 1000 * 1000000);
  s.max_time_units = code("MaxTimeUnits", d.max_time_units, units_ms, units_h);
  sampling = s;
  datafile_open_flag = false;
}

// Mode 2 with a millisecond interval has its own ceiling; other combinations share interval_max.
int32_t sampling_interval_max(int32_t mode, int32_t time_units) {
  return mode == 2 && time_units == units_ms ? streaming_interval_max_ms : interval_max;
}

// The keys must match those in sampling_load_settings, which checks the ranges again when reading,
// so nothing is checked here.
void sampling_save_settings() {
  profile_write_int(section, "Mode", sampling.mode);
  profile_write_bool(section, "MultiConverter", sampling.multi_converter);
  profile_write_int(section, "Interval", sampling.interval);
  profile_write_int(section, "TimeUnits", sampling.time_units);
  profile_write_long(section, "MaxSamples", sampling.max_samples);
  profile_write_long(section, "ReadingsPerSample", sampling.readings_per_sample);
  profile_write_int(section, "EndAction", sampling.end_action);
  profile_write_long(section, "RestartDelay", sampling.restart_delay);
  profile_write_int(section, "DelayUnits", sampling.delay_units);
  profile_write_int(section, "StopAfter", sampling.stop_after);
  profile_write_long(section, "MaxTime", sampling.max_time);
  profile_write_int(section, "MaxTimeUnits", sampling.max_time_units);
}

int sampling_mode() { return sampling.mode; }
int sampling_time_units() { return sampling.time_units; }

bool sampling_is_quick() {
  // Only milliseconds sort below units_s, so the interval can be compared with the millisecond
  // preference without conversion.
  return sampling.time_units < units_s && sampling.interval < prefs.quick_sample_ms;
}

// Mode 2 counts as fast whatever its interval; other modes need both a quick interval and a
// converter for which converter_single_streaming holds.
bool sampling_is_fast() {
  if (sampling.mode == 2) return true;
  return sampling_is_quick() && converter_single_streaming();
}

// An unknown unit gives 0. sampling_derive then ends up with an interval_ms of 0, and
// max_time_limits tests for 0 before it divides.
uint32_t time_unit_ms(int units) {
  switch (units) {
    case units_ms: return 1;
    case units_s: return 1000;
    case units_min: return 60000;
    case units_h: return 3600000;
    default: return 0;
  }
}

void sampling_derive() {
  // Held to the end of the function, so that interval, unit and record size come from the same
  // state of the header.
  const auto lock = datafile_lock();
  unit_ms = time_unit_ms(datafile_hdr.time_units);
  // At most 1000 hours in a valid header; a larger product is held at the
  // top of the range rather than wrapped.
  const uint64_t ms = uint64_t(datafile_hdr.interval) * unit_ms;
  interval_ms = uint32_t(std::min<uint64_t>(ms, UINT32_MAX));
  const uint32_t size = datafile_hdr.record_size;
  // Only whole records go into a block: a 12-byte record gives 1365 records and 16380 bytes,
  // leaving 4 bytes unused. A size of 0 would divide by zero and gives 0 records instead, as does
  // a record larger than the block.
  records_per_block = size == 0 ? 0 : block_bytes / size;
  bytes_per_block = records_per_block * size;
}

// ---- the recording length control ----

int max_time_last_unit(int32_t interval, int interval_units) {
  // A recording spans at most 1000000 intervals. At 3 ms that is 3000000 ms, short of one hour, so
  // the division gives 0 and minutes come last; at 4 ms it gives 1 and hours are offered.
  if (interval_units == units_ms && int64_t(interval) * 1000000 / 3600000 == 0) return units_min;
  return units_h;
}

max_time_range max_time_limits(int32_t interval, int interval_units, int max_time_units) {
  // The limits are one interval and a million intervals, first in the interval's own unit. The
  // 64-bit product cannot overflow, but the result is narrowed to 32 bits, which fits for the
  // dialog's intervals of up to 1000.
  int64_t upper = int64_t(interval) * 1000000;
  int64_t lower = interval;
  const uint32_t from = time_unit_ms(interval_units), to = time_unit_ms(max_time_units);
  // Converts only towards a larger unit; max_time_rebuild offers no unit smaller than that of the
  // interval. For 10 s shown in minutes the divisor is 60, so upper becomes 166666 and lower
  // becomes 0, which is raised to 1.
  if (max_time_units != interval_units && from != 0 && to > from) {
    const int64_t divisor = to / from;
    upper /= divisor;
    lower /= divisor;
    if (lower == 0) lower = 1;
  }
  return {int32_t(lower), int32_t(upper)};
}

std::vector<spin_step> max_time_steps(int32_t upper) {
  int digits = 1;
  for (int32_t v = upper; v >= 10; v /= 10) ++digits;
  std::vector<spin_step> steps;
  if (digits > 3) {
    int32_t increment = 100;
    // Larger ranges get one step for each digit beyond the third. An upper limit of 500000 has six
    // digits and gives {1, 100}, {3, 1000} and {6, 10000}.
    for (int k = 0; k < digits - 3; ++k, increment *= 10) steps.push_back({k == 0 ? 1 : 3 * k, increment});
  } else {
    const spin_step small[3] = {{1, 1}, {3, 10}, {7, 20}};
    // One entry per digit, so a limit of 50 takes the first two and never steps by 20.
    steps.assign(small, small + digits);
  }
  return steps;
}

// ---- the recording method dialog ----

namespace {

// Set by recording_method_dialog before the dialog opens; a value above 0 makes method_ok skip the
// warning about a changed mode.
int method_first_time = 0;

void method_enable_multi(hwnd dlg) {
  const int mode = combo_get_sel(dlg, 104);
  ui::enable_item(dlg, 106, mode != 2 && mode != 3);
}

// Yes to the warning: what the converters and parameters were set up for
// no longer holds.
void method_clear_setup() {
  device_reset_all();
  device_close_enumerated();
  param_table_clear();
  monitor_list_compact();
}

void method_init(hwnd dlg) {
  window_registry_set(2052, dlg);
  combo_fill_string_range(dlg, 104, text_mode_first, text_mode_first + 3, sampling.mode);
  ui::check_button(dlg, 106, sampling.multi_converter ? 1 : 0);
  // Reads the mode from the list, so it has to follow the filling of item 104.
  method_enable_multi(dlg);
  if (sampling.mode == 3) {
    // Block captures do not wrap round.
    const int ids[3] = {text_end_first, text_end_first + 1, text_end_first + 3};
    const int values[3] = {0, 1, 3};
    combo_fill_string_list(dlg, 105, ids, values, 3, sampling.end_action);
  } else {
    combo_fill_string_range(dlg, 105, text_end_first, text_end_first + 3, sampling.end_action);
  }
  dlg_set_long(dlg, 915, sampling.restart_delay);
  // The list starts at seconds, so row 0 is units_s. The clamp keeps a stored unit below seconds
  // from giving a negative row.
  combo_fill_string_range(dlg, 121, text_unit_first + 1, text_unit_first + 3,
                          clamp32(sampling.delay_units, units_s, units_h) - units_s);
}

// OK: false while the dialog must stay open.
bool method_ok(hwnd dlg) {
  int mode = combo_get_sel(dlg, 104);
  if (mode < 0) mode = sampling.mode;
  const bool both_plain = mode <= 1 && sampling.mode <= 1;
  // The warning appears when the mode changes and the old or the new one is 2 or 3: going from 0
  // to 1 is silent, going from 1 to 2 or from 2 to 3 asks. It comes before any setting is stored,
  // so No and Cancel leave the record as it was; No also puts the old mode back in the list.
  if (mode != sampling.mode && !both_plain && method_first_time <= 0) {
    switch (lang_message_box_ids(dlg, text_mode_warning, text_caption,
                                 ui::mb_yesnocancel | ui::mb_iconwarning)) {
      case ui::id_yes: method_clear_setup(); break;
      case ui::id_no:
        combo_set_sel(dlg, 104, sampling.mode);
        method_enable_multi(dlg);
        return false;
      default: return false;
    }
  }
  sampling.mode = mode;
  // The check box can still be ticked while disabled, so the mode decides first.
  sampling.multi_converter = mode >= 2 ? false : ui::button_state(dlg, 106) == 1;
  const int end = std::max(combo_get_sel(dlg, 105), 0);
  // In mode 3 the list filled by method_init has three rows and its row 2 means action 3. Action 2
  // is therefore never stored together with mode 3.
  sampling.end_action = mode == 3 && end == 2 ? 3 : end;
  int delay = sampling.restart_delay;
  // The stored delay stays when the field yields no usable number.
  if (dlg_get_int_clamped(delay, dlg, 915, 1, 1000000)) sampling.restart_delay = delay;
  sampling.delay_units = std::max(combo_get_sel(dlg, 121), 0) + units_s;
  main_menu_update();
  return true;
}

intptr_t method_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: method_init(dlg); return 1;
    // Clears the entry made in method_init, so that the registry does not keep the handle of a
    // destroyed window.
    case ui::msg_destroy: window_registry_set(2052, nullptr); return 0;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 104:
          if (ui::hiword(wp) == ui::cbn_selchange) method_enable_multi(dlg);
          return 1;
        case 10101:  // the guided tour shows real-time sampling
          combo_set_sel(dlg, 104, 1);
          // Called directly because the enabling otherwise follows the user's cbn_selchange
          // notification.
          method_enable_multi(dlg);
          return 1;
        case ui::id_ok:
          if (method_ok(dlg)) ui::end_dialog(dlg, 1);
          return 1;
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 27); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

}  // namespace

int recording_method_dialog(hwnd owner, int first_time) {
  if (prefs.chosen_converter_type == 20) {
    // This converter records in real time alone.
    sampling.mode = 1;
    sampling.multi_converter = false;
    sampling.end_action = 0;
    sampling.restart_delay = 0;
    sampling.delay_units = 0;
    return 1;
  }
  // The dialog procedure is given no argument of its own, so the flag travels through this
  // variable and must be set before the dialog runs.
  method_first_time = first_time;
  return int(lang_dialog_box(owner, method_proc, 2052)) > 0 ? 1 : 0;
}

// ---- the sampling interval dialog ----

namespace {

// The MaxTime up-down control (248) keeps its range, position and
// acceleration; its buddy, edit 249, shows the position.
constexpr int max_time_spin = 248, max_time_edit = 249;
bool max_time_units_built = false;  // the unit list has been filled once

int interval_in_dialog(hwnd dlg) {
  // The clamped stored interval is the fallback when the field cannot be read.
  int interval = clamp32(sampling.interval, 1, 1000);
  dlg_get_int_clamped(interval, dlg, 101, 1, 1000);
  return interval;
}

int units_in_dialog(hwnd dlg) {
  const int sel = combo_get_sel(dlg, 102);
  return sel < 0 ? clamp32(sampling.time_units, units_ms, units_h) : sel + units_ms;
}

// The MaxTime unit shown in 250, told by its text; anything else is hours.
int max_time_unit_shown(hwnd dlg) {
  const int sel = ui::list_selection(dlg, 250);
  const std::string text = sel < 0 ? std::string() : ui::list_text(dlg, 250, sel);
  // The list may begin at any unit, so a row number alone does not tell the unit: with an interval
  // in seconds, row 0 is seconds. Comparing texts avoids having to know where the list began.
  for (int units = units_ms; units < units_h; ++units)
    if (text == lang_text(text_unit_first + units - units_ms, 79)) return units;
  return units_h;
}

void spin_set_position(hwnd dlg, int32_t position) { ui::spin_set_position(dlg, max_time_spin, position); }

// The unit list and the range of MaxTime from the interval shown.
void max_time_rebuild(hwnd dlg) {
  const int interval = interval_in_dialog(dlg);
  const int units = units_in_dialog(dlg);
  const int last = max_time_last_unit(interval, units);
  // The first pass after opening has no list to read and takes the stored unit; later passes keep
  // the unit the user sees.
  const int wanted = max_time_units_built ? max_time_unit_shown(dlg) : sampling.max_time_units;
  // A unit no longer offered falls back to the first row. With a 2 ms interval the list runs from
  // milliseconds to minutes, so a wanted unit of hours becomes milliseconds.
  const int selection = wanted >= units && wanted <= last ? wanted - units : 0;
  combo_fill_string_range(dlg, 250, text_unit_first + units - units_ms,
                          text_unit_first + last - units_ms, selection);
  max_time_units_built = true;
  // The number typed (or shown) stays where the new range allows.
  int32_t current = ui::spin_position(dlg, max_time_spin);
  if (const auto typed = ui::item_int(dlg, max_time_edit, true); typed && *typed >= INT32_MIN && *typed <= INT32_MAX)
    current = int32_t(*typed);
  // Reads the unit from the list just refilled, since the fallback above may have changed it. The
  // range is then set before the position, which has to be placed within the new limits.
  const max_time_range range = max_time_limits(interval, units, max_time_unit_shown(dlg));
  ui::spin_set_range(dlg, max_time_spin, range.lower, range.upper);
  ui::spin_set_accel(dlg, max_time_spin, max_time_steps(range.upper));
  spin_set_position(dlg, current);
}

void interval_refresh(hwnd dlg) {
  const bool by_time = ui::button_state(dlg, 247) == 1;
  ui::enable_item(dlg, 103, !by_time);
  for (int id : {max_time_spin, max_time_edit, 250}) ui::enable_item(dlg, id, by_time);
  // With a recording limited by count, the list and range stay as they are, and with them the unit
  // that interval_ok reads back.
  if (by_time) max_time_rebuild(dlg);
}

void interval_init(hwnd dlg) {
  window_registry_set(2000, dlg);
  // The flag survives from an earlier opening; without this reset the first rebuild would read the
  // unit from a list not yet filled.
  max_time_units_built = false;
  ui::spin_set_buddy(dlg, max_time_spin, max_time_edit);
  dlg_set_long(dlg, max_time_edit, sampling.max_time);
  dlg_set_int(dlg, 101, sampling.interval);
  combo_fill_string_range(dlg, 102, text_unit_first, text_unit_first + 3,
                          clamp32(sampling.time_units, units_ms, units_h) - units_ms);
  dlg_set_long(dlg, 103, sampling.max_samples);
  combo_fill_string_range(dlg, 104, text_readings_one, text_readings_one + 1,
                          sampling.readings_per_sample > 1 ? 1 : 0);
  ui::check_radio_button(dlg, 246, 247, sampling.stop_after ? 247 : 246);
  // The unit list and the range exist from the start, so that OK with a
  // count-limited recording keeps the stored unit.
  max_time_rebuild(dlg);
  ui::send_message(dlg, msg_refresh, 0, 0);
}

// OK: false while the dialog must stay open.
bool interval_ok(hwnd dlg) {
  int interval = sampling.interval;
  if (dlg_get_int_clamped(interval, dlg, 101, 1, 1000)) sampling.interval = interval;
  // With nothing selected the stored unit stays.
  if (const int sel = combo_get_sel(dlg, 102); sel >= 0) sampling.time_units = sel + units_ms;
  int max_samples = sampling.max_samples;
  if (dlg_get_int_clamped(max_samples, dlg, 103, 1, 1000000)) sampling.max_samples = max_samples;
  // The control's position is the number in its buddy when that is one in
  // the range, else the one it last had.
  const std::optional<int32_t> typed = ui::spin_read_buddy(dlg, max_time_spin);
  const bool valid_time = typed.has_value();
  sampling.max_time = typed ? *typed : ui::spin_position(dlg, max_time_spin);
  sampling.max_time_units = max_time_unit_shown(dlg);
  sampling.stop_after = ui::button_state(dlg, 247) == 1 ? 1 : 0;
  // The dialog knows only one reading or all of them, so a stored count above 1 is shown as row 1
  // and comes back as readings_all.
  sampling.readings_per_sample = combo_get_sel(dlg, 104) == 1 ? readings_all : 1;

  {
    // The header and both flags change under one lock, so another holder of the lock sees them
    // together. The inner block releases it before streaming is stopped.
    const auto lock = datafile_lock();
    sampling_copy_to_header(datafile_hdr);
    header_changed = true;
    settings_pending = true;
  }
  device_stop_streaming();

  // A bad length matters only when the recording ends by time. The dialog then stays open, with
  // the control's last position put back and its text selected for retyping.
  if (sampling.stop_after == 0 || valid_time) return true;
  spin_set_position(dlg, sampling.max_time);
  ui::select_item_text(dlg, max_time_edit, 0, -1);
  ui::focus_item(dlg, max_time_edit);
  return false;
}

intptr_t interval_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: interval_init(dlg); return 1;
    case ui::msg_destroy: window_registry_set(2000, nullptr); return 0;
    case msg_refresh: interval_refresh(dlg); return 1;
    case ui::msg_command: {
      const int id = ui::loword(wp);
      const int code = ui::hiword(wp);
      switch (id) {
        case 101:
          // The interval affects only the range of MaxTime, so typing here needs no refresh while
          // the recording is limited by count.
          if (code == ui::en_change && ui::button_state(dlg, 247) == 1)
            ui::send_message(dlg, msg_refresh, 0, 0);
          return 1;
        case 102:
        case 250:
          if (code == ui::cbn_selchange) ui::send_message(dlg, msg_refresh, 0, 0);
          return 1;
        case 246:
        case 247:
          if (code == ui::bn_clicked) ui::send_message(dlg, msg_refresh, 0, 0);
          return 1;
        case ui::id_ok:
          if (interval_ok(dlg)) {
            ui::end_dialog(dlg, 1);
            // Runs only after an accepted OK, not after Cancel or a refused length.
            recorder_refresh(1);
          }
          return 1;
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 25); return 1;
        default: return 0;
      }
    }
    default: return 0;
  }
}

}  // namespace

int sampling_interval_dialog(hwnd owner) {
  // Any result that is not positive, Cancel included, is reported as 0.
  return int(lang_dialog_box(owner, interval_proc, 2000)) > 0 ? 1 : 0;
}

// Takes no lock itself: a caller passing the shared datafile_hdr has to hold datafile_lock, as
// interval_ok does. Mode, readings per sample, end action and restart delay are not copied.
void sampling_copy_to_header(datafile_header& h) {
  h.max_samples = uint32_t(sampling.max_samples);
  h.interval = uint32_t(sampling.interval);
  h.time_units = uint16_t(sampling.time_units);
  h.stop_after = uint16_t(sampling.stop_after);
  h.max_time = uint32_t(sampling.max_time);
  h.max_time_units = uint16_t(sampling.max_time_units);
}
