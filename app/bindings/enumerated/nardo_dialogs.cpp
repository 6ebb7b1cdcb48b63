// The oscilloscope rows' set-up dialogs, shared by both series: the
// measurement list and details of real-time sampling, the block dialog
// with its trigger dialog, and the streaming dialog.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/bindings/enumerated/nardo_binding.h"
#include "app/core/dialogs.h"
#include "app/core/datafile.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;

namespace nardo {

namespace {

std::string caption() { return lang_text(23); }
int warn(hwnd owner, int text_id) {
  return lang_message_box(owner, text_id, caption().c_str(), ui::mb_ok | ui::mb_iconwarning);
}
void warn_text(hwnd owner, const std::string& text) {
  ui::message_box(owner, text, caption(), ui::mb_ok | ui::mb_iconwarning);
}
bool ask_apply(hwnd owner) {
  return lang_message_box(owner, 500, caption().c_str(), ui::mb_okcancel | ui::mb_iconquestion) == ui::id_ok;
}
int command(ui::wparam wp) { return ui::loword(wp); }
int notification(ui::wparam wp) { return ui::hiword(wp); }

// The binding whose dialog is open (one at a time).
binding* active = nullptr;
// Valid only while setup or edit_param runs. Both set `active` before opening a dialog and put the
// outer value back afterwards, so a nested call leaves the first dialog's binding in place.
binding& b() { return *active; }

// The shared templates name Nardo B; Nardo A's dialogs rename them.
void retitle(hwnd dlg) {
  const traits& t = b().tr();
  if (t.series_from == t.series_to) return;
  // The title is cut to 254 characters, and only the first place where series_from occurs is
  // changed.
  std::string title = ui::window_text(dlg).substr(0, 254);
  const size_t at = title.find(t.series_from);
  if (at != std::string::npos) title[at] = t.series_to;
  ui::set_window_text(dlg, title);
}

// Every dialog starts on a record: without one it says so and ends.
bool starts(hwnd dlg, const scope_settings* s) {
  // The record pointer is null here, so a dialog procedure must return at once on false and fill
  // no fields.
  if (!s) {
    warn(dlg, 450);
    ui::end_dialog(dlg, 0);
    return false;
  }
  retitle(dlg);
  return true;
}

// Ranges 0 and 1 have texts of their own; from 2 on the ids run in sequence, so range 2 gives 110
// and range 5 gives 113.
int range_text(int range) { return range == 0 ? 196 : range == 1 ? 197 : 110 + (range - 2); }
constexpr int channel_texts[4] = {104, 105, 400, 401};

// Reads a number field: the value, or `def` when it holds no number (with
// the field's text in text `complaint` when it was not empty).
int32_t read_number(hwnd dlg, int item, int32_t def, int complaint) {
  // strtol stops at the first character that is no digit, so "12abc" reads as 12 without a
  // complaint. When there is no number at all, the default is also written back to the field, so
  // the dialog shows what the caller will use.
  const std::string text = ui::item_text(dlg, item);
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str()) {
    if (!text.empty()) warn_text(dlg, lang_format(complaint, "s", text.c_str()));
    dlg_set_long(dlg, item, def);
    return def;
  }
  // Where long is 64 bits wide a typed value can exceed int32_t; the clamp stops it from wrapping
  // in the cast.
  return int32_t(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

int16_t handle_of(int row) { return int16_t(converter_table[row].port); }

// ---- measurement details ----

scope_measure working;
// Place of the edited measurement in the record's list, -1 for a new one that is not in the list
// yet. details_store turns it into a real index when it adds the entry.
int working_index = -1;
bool details_changed = false;
// Set only while the measurement list is open. It stays null when edit_param opens the details
// directly, and details_store then has no list to refresh.
hwnd list_window = nullptr;

// Looked up again for each message, so converter_current must keep naming the dialog's row as long
// as a measurement dialog is open.
scope_settings* current() { return b().record(converter_current); }

// The scan time field, checked against the unit's longest capture (and
// rewritten when it is not kept).
int32_t details_scan(hwnd dlg, scope_settings& s) {
  // The longest capture is the interval of the last timebase times the unit's sample memory.
  // Dividing by 1e9 turns femtoseconds into the microseconds of the field: 1e9 fs (1 us) with
  // 50000 samples allows 50000. The cap of 2e9 keeps the result within int32_t.
  const double limit = b().sample_interval(converter_current, s.timebase_limit - 1);
  const int32_t max_scan = int32_t(std::min(limit / 1e9 * s.max_samples, 2e9));
  int32_t scan = read_number(dlg, 904, 100000, 294);
  // Values outside 10..60000000 fall back to 100000 rather than to the nearest limit. The fallback
  // also applies when no longest capture could be worked out, which shows as max_scan 0.
  if (scan < 10 || scan > 60000000 || max_scan == 0) {
    scan = 100000;
    dlg_set_long(dlg, 904, scan);
  } else if (scan > max_scan) {
    scan = max_scan;
    dlg_set_long(dlg, 904, scan);
  }
  return scan;
}

// Shows the frequency band that the chosen scan time allows. It programs the unit's channels first
// and then lets fit_timebase find the band for 2000 samples, so it changes the state of the unit
// as well as the text. If no timebase fits, the old text stays.
void details_fill_band(hwnd dlg, scope_settings& s) {
  if (sampling_is_quick()) {
    ui::set_item_text(dlg, 141, "");
    return;
  }
  const int32_t scan = details_scan(dlg, s);
  const int chosen = std::max(combo_get_sel(dlg, 906), 0);
  const int16_t h = handle_of(converter_current);
  // With others_only the measurement being edited does not count, so the answer tells whether some
  // other measurement needs the channel.
  auto used = [&](int c, bool others_only) {
    for (int i = 0; i < s.measures.count(); ++i)
      if (s.measures.at(i).channel == c && (!others_only || i != working_index)) return true;
    return false;
  };
  for (int c = 0; c < s.channel_count; ++c) b().set_channel(h, c, used(c, false) || c == chosen, 0, s.lowest_range);
  int32_t samples = 2000;
  double scan_us = scan, lowest = 0, highest = 0;
  if (b().fit_timebase(converter_current, samples, scan_us, &lowest, &highest) >= 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f .. %.0f Hz", lowest, highest);
    ui::set_item_text(dlg, 141, text);
  }
  if (!used(chosen, true))
    for (int c = 0; c < s.channel_count; ++c) b().set_channel(h, c, c == chosen, 0, s.lowest_range);
}

// Writes the fields to `working`, defines the parameter with a range that suits the kind, then
// adds or updates the list entry. The parameter comes before the entry because the entry stores
// its number.
void details_store(hwnd dlg, scope_settings& s) {
  working.channel = std::clamp(combo_get_sel(dlg, 906), 0, std::max(s.channel_count - 1, 0));
  // The combo counts from the unit's lowest range: with lowest_range 2, position 3 is range 5. No
  // selection counts as position 0.
  working.range = std::clamp(s.lowest_range + std::max(combo_get_sel(dlg, 903), 0), s.lowest_range, s.highest_range);
  working.kind = sampling_is_quick() ? 0 : std::clamp(combo_get_sel(dlg, 902), 0, 3);
  // Quick sampling has no use for the scan time, so the stored value is kept for a later return to
  // the other mode.
  working.scan_time = sampling_is_quick() ? working.scan_time : details_scan(dlg, s);
  const std::string name = ui::item_text(dlg, 901).substr(0, 30);
  param_range r = scope_range_record(working.range);
  const double fs_v = scope_full_scale_mv(working.range) / 1000.0;
  // Levels are relative to 0.775 V. The lower end is one count of the converter, the upper end
  // full scale: 10 V at 8 bits gives 10 / 128 = 0.078 V, so the range is about -19.93 to 22.21
  // dBu.
  if (working.kind == 2) {
    r = param_range{};
    std::snprintf(r.units, sizeof r.units, "dBu");
    r.width = 7;
    r.places = 2;
    r.min = float(20 * std::log10((fs_v / std::pow(2.0, s.resolution_bits - 1)) / 0.775));
    r.max = float(20 * std::log10(fs_v / 0.775));
  } else if (working.kind == 3) {
    r = param_range{};
    std::snprintf(r.units, sizeof r.units, "Hz");
    r.width = 12;
    r.places = 2;
    int32_t samples = 2000;
    // A copy, because fit_timebase takes the scan time by reference and may change it;
    // working.scan_time must stay as entered.
    double scan = working.scan_time, lowest = 0, highest = 0;
    b().fit_timebase(converter_current, samples, scan, &lowest, &highest);
    r.min = float(lowest);
    r.max = float(highest);
  }
  int number = working.param_no;
  param_define(r, 0, name.c_str(), number);
  working.param_no = number;
  // The result of add less one becomes the new index. A second Apply in the same dialog therefore
  // updates this entry and does not add another.
  if (working_index < 0) {
    working_index = s.measures.add(working.channel, working.range, working.kind, working.scan_time, working.param_no) - 1;
    if (list_window) ui::send_message(list_window, ui::msg_user + 2, 0, 0);
  } else {
    s.measures.set(working_index, working.channel, working.range, working.kind, working.scan_time, working.param_no);
  }
  s.restart_pending = 1;
  details_changed = false;
  ui::enable_item(dlg, 110, false);
}

void details_enable(hwnd dlg) {
  // A parameter with a sensor span has its range and kind settled by the sensor (see the parameter
  // button), so the user can't change those two here.
  const bool sensor = working.param_no && param_sensor_raw_span(working.param_no) > 0;
  ui::enable_item(dlg, 903, !sensor);
  ui::enable_item(dlg, 902, !sensor && !sampling_is_quick());
  ui::enable_item(dlg, 904, !sampling_is_quick());
  ui::enable_item(dlg, 110, details_changed);
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  scope_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog: {
      if (!starts(dlg, s)) return 1;
      ui::set_item_text(dlg, 901, param_name(working.param_no));
      combo_fill_string_list(dlg, 906, channel_texts, nullptr, s->channel_count,
                             std::clamp(working.channel, 0, std::max(s->channel_count - 1, 0)));
      // Room for 15 ranges. The span lowest_range..highest_range of a variant must not exceed
      // that, as the loop doesn't check it.
      int ids[15];
      int n = 0;
      for (int r = s->lowest_range; r <= s->highest_range; ++r) ids[n++] = range_text(r);
      combo_fill_string_list(dlg, 903, ids, nullptr, n, std::clamp(working.range - s->lowest_range, 0, std::max(n - 1, 0)));
      combo_fill_string_range(dlg, 902, 91, sampling_is_quick() ? 91 : 94, sampling_is_quick() ? 0 : std::clamp(working.kind, 0, 3));
      dlg_set_long(dlg, 904, working.scan_time);
      // Must follow the combos and the scan time, since it reads the chosen channel and the time
      // from them.
      details_fill_band(dlg, *s);
      // Set after the fields are filled, because filling them can send change notifications that
      // would mark the dialog as changed. A new measurement counts as changed from the start, so
      // that Apply is enabled.
      details_changed = working_index < 0;
      details_enable(dlg);
      return 1;
    }
    case ui::msg_command:
      if (!s) return 0;
      switch (command(wp)) {
        case 901:
          if (notification(wp) == ui::en_change) {
            details_changed = true;
            ui::enable_item(dlg, 110, true);
          }
          return 0;
        case 904:
          // The scan time is checked when the field loses focus and not on each key, because the
          // check may rewrite the text while the user is still typing.
          if (notification(wp) == ui::en_killfocus) details_fill_band(dlg, *s);
          if (notification(wp) == ui::en_change) {
            details_changed = true;
            ui::enable_item(dlg, 110, true);
          }
          return 0;
        case 902: case 903: case 906:
          if (notification(wp) == ui::cbn_selchange) {
            details_changed = true;
            details_fill_band(dlg, *s);
            ui::enable_item(dlg, 110, true);
          }
          return 0;
        case 905: {
          // The parameter editor needs an existing parameter number, and a new measurement gets
          // one only in details_store. Pending changes are stored as well, after asking.
          if (details_changed || working_index < 0) {
            if (!ask_apply(dlg)) return 1;
            details_store(dlg, *s);
          }
          param_edit_dialog(dlg, working.param_no, 1, 1, 0);
          // If the editor left a sensor on the parameter, the range that holds its span and the
          // first kind are selected and stored again, so the record agrees with the fields that
          // details_enable now locks.
          const int span = param_sensor_raw_span(working.param_no);
          if (span > 0) {
            combo_set_sel(dlg, 903, b().range_for_value(*s, span) - s->lowest_range);
            combo_set_sel(dlg, 902, 0);
            details_store(dlg, *s);
          }
          details_enable(dlg);
          return 1;
        }
        case 110: details_store(dlg, *s); ui::focus_item(dlg, 1); return 1;
        case 1: details_store(dlg, *s); ui::end_dialog(dlg, 1); return 1;
        // Drops only what was not applied yet; an earlier Apply or a visit to the parameter editor
        // has already changed the record.
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, b().tr().help_details); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

int run_details(hwnd owner, scope_settings& s, int index) {
  // The dialog edits a copy in `working`, and the list entry changes only in details_store. A new
  // measurement starts on the unit's lowest range.
  working_index = index;
  if (index < 0) {
    working = scope_measure{};
    working.range = s.lowest_range;
  } else {
    s.measures.get(index, working);
  }
  return int(lang_dialog_box(owner, details_proc, 2091));
}

// ---- measurement list ----

void list_refresh(hwnd dlg, scope_settings& s) {
  char port[80] = {};
  converter_port_text(port, sizeof port, converter_current);
  ui::set_item_text(dlg, 909, port);
  // The selection is read before the reset clears it and restored only if the index still exists.
  // After removing the last of three entries, index 2 is past the end, nothing is selected, and
  // both buttons that need a selection are disabled.
  const int selected = ui::list_selection(dlg, 903);
  ui::list_reset(dlg, 903);
  for (int i = 0; i < s.measures.count(); ++i)
    ui::list_add(dlg, 903, std::string(param_name(s.measures.at(i).param_no)).substr(0, 30));
  if (selected >= 0 && selected < s.measures.count()) ui::list_select(dlg, 903, selected);
  const bool any = ui::list_selection(dlg, 903) >= 0;
  ui::enable_item(dlg, 907, any);
  ui::enable_item(dlg, 905, any);
  ui::enable_item(dlg, 901, s.measures.count() < s.max_measures);
}

bool details_allowed() {
  return !b().tr().details_need_link || converter_table[converter_current].link_state == link_normal;
}

intptr_t list_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  scope_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog:
      if (!starts(dlg, s)) return 1;
      list_window = dlg;
      ui::focus_item(dlg, 901);
      list_refresh(dlg, *s);
      return 1;
    // Sent by details_store when it adds an entry, so the list shows it while the details dialog
    // is still open.
    case ui::msg_user + 2:
      if (s) list_refresh(dlg, *s);
      return 1;
    // Without this, details opened later from edit_param would send their refresh to a window that
    // is gone.
    case ui::msg_destroy: list_window = nullptr; return 0;
    case ui::msg_command:
      if (!s) return 0;
      switch (command(wp)) {
        case 901:
          if (!details_allowed() || s->measures.count() >= s->max_measures) return 1;
          run_details(dlg, *s, -1);
          list_refresh(dlg, *s);
          // The first refresh puts the entry in the list so that it can be selected; the second
          // enables the buttons for the new selection.
          if (s->measures.count() > 0) ui::list_select(dlg, 903, s->measures.count() - 1);
          list_refresh(dlg, *s);
          return 1;
        case 903:
          // A change of selection only updates the buttons. A double click goes on to the edit
          // case.
          if (notification(wp) == ui::lbn_selchange) list_refresh(dlg, *s);
          if (notification(wp) != ui::lbn_dblclk) return 0;
          [[fallthrough]];
        case 907: {
          const int i = ui::list_selection(dlg, 903);
          if (i < 0 || i >= s->measures.count() || !details_allowed()) return 1;
          run_details(dlg, *s, i);
          list_refresh(dlg, *s);
          return 1;
        }
        case 905: {
          const int i = ui::list_selection(dlg, 903);
          if (i < 0 || i >= s->measures.count()) return 1;
          // The parameter is deleted first, since its number is read from the entry that remove
          // takes away.
          param_delete(s->measures.at(i).param_no);
          s->measures.remove(i);
          s->restart_pending = 1;
          list_refresh(dlg, *s);
          return 1;
        }
        case 1: views_notify(1); ui::end_dialog(dlg, 1); return 1;
        // Closing without OK notifies the views too: entries added, edited or removed here are in
        // the record already.
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, b().tr().help_list); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

// ---- channel fields of the block and streaming dialogs ----

bool fields_changed = false;
// The row of the block, streaming and trigger dialogs. The measurement dialogs go by
// converter_current instead.
int dialog_row = 0;

scope_settings* dialog_record() { return b().record(dialog_row); }

// The range choice: 0 off, 1 auto-ranging, then lowest..highest.
int choice_of(const scope_channel& c, const scope_settings& s) {
  if (!c.enabled) return 0;
  if (c.auto_ranging) return 1;
  // With lowest_range 3, range 5 is position 4: two fixed entries, then two steps up from the
  // lowest. channel_fields_read does the reverse.
  return 2 + std::clamp(c.range, s.lowest_range, s.highest_range) - s.lowest_range;
}

void channel_fields_enable(hwnd dlg, const scope_settings& s, int c) {
  const bool sensor = s.channels[c].param_no && param_sensor_raw_span(s.channels[c].param_no) > 0;
  // Goes by the combo and not by the record, so the fields follow a choice that is not stored yet.
  // No selection counts as off.
  const bool off = combo_get_sel(dlg, 905 + c) <= 0;
  ui::enable_item(dlg, 905 + c, !sensor);
  ui::enable_item(dlg, 901 + c, !off);
  ui::enable_item(dlg, 920 + c, !off);
  ui::enable_item(dlg, 916 + c, !off && !sensor);
}

void channel_fields_fill(hwnd dlg, const scope_settings& s) {
  for (int c = 0; c < 4; ++c) {
    const bool present = c < s.channel_count;
    // Each kind of field has four consecutive ids, so base + c is the field of channel c. Those of
    // channels the unit lacks are hidden.
    for (int item : {901, 905, 916, 920}) ui::show_item(dlg, item + c, present);
    if (!present) continue;
    const scope_channel& ch = s.channels[c];
    // Off, auto and at most 15 ranges.
    int ids[17];
    int n = 0;
    ids[n++] = 108;
    ids[n++] = 109;
    for (int r = s.lowest_range; r <= s.highest_range; ++r) ids[n++] = range_text(r);
    combo_fill_string_list(dlg, 905 + c, ids, nullptr, n, choice_of(ch, s));
    combo_fill_string_range(dlg, 916 + c, 125, 126, ch.dc ? 1 : 0);
    ui::set_item_text(dlg, 901 + c, ch.enabled ? param_name(ch.param_no) : "");
    channel_fields_enable(dlg, s, c);
  }
}

// Writes the channel fields to the record and keeps the parameters in step: a channel that is off
// loses its parameter, one that is on gets it defined again with the current range and name. A
// caller that must not delete parameters has to ask the user first.
void channel_fields_read(hwnd dlg, scope_settings& s) {
  for (int c = 0; c < s.channel_count; ++c) {
    scope_channel& ch = s.channels[c];
    const int choice = combo_get_sel(dlg, 905 + c);
    if (choice <= 0) {
      if (ch.param_no) param_delete(ch.param_no);
      ch.param_no = 0;
      ch.enabled = 0;
      ch.auto_ranging = 0;
      continue;
    }
    ch.enabled = 1;
    ch.auto_ranging = choice == 1;
    // Auto-ranging starts from the highest range. Otherwise position 4 with lowest_range 3 gives
    // range 5.
    ch.range = choice == 1 ? s.highest_range : std::clamp(s.lowest_range + choice - 2, s.lowest_range, s.highest_range);
    ch.dc = combo_get_sel(dlg, 916 + c) == 1;
    std::string name = ui::item_text(dlg, 901 + c).substr(0, 30);
    // An empty name is replaced by the channel's own text, so a parameter is not defined without a
    // name.
    if (name.empty()) name = lang_text(channel_texts[c]);
    int number = ch.param_no;
    param_define(scope_range_record(choice == 1 ? scope_range_auto : ch.range), 0, name.c_str(), number);
    ch.param_no = number;
  }
}

// The parameter button of channel c; false when the user kept the dialog.
bool channel_parameter(hwnd dlg, scope_settings& s, int c) {
  if (fields_changed || s.channels[c].param_no == 0) {
    if (!ask_apply(dlg)) return false;
  }
  channel_fields_read(dlg, s);
  // Still zero after reading the fields means the channel is off, so there is no parameter to
  // edit.
  if (s.channels[c].param_no == 0) return false;
  param_edit_dialog(dlg, s.channels[c].param_no, 1, 1, 0);
  const int span = param_sensor_raw_span(s.channels[c].param_no);
  if (span > 0) {
    // A sensor settles both range and coupling: the range that holds its span, and DC. The fields
    // are then read once more to bring the record in line, and filled again to show and lock the
    // result.
    combo_set_sel(dlg, 905 + c, 2 + b().range_for_value(s, span) - s.lowest_range);
    combo_set_sel(dlg, 916 + c, 1);
  }
  channel_fields_read(dlg, s);
  channel_fields_fill(dlg, s);
  return true;
}

// ---- trigger ----

int trigger_channel_of(const scope_settings& s, int source) {
  // With first_channel_source 2, source 3 is channel 1, while source 1 gives -1 as it is no
  // channel.
  const int c = source - b().tr().first_channel_source;
  return c >= 0 && c < s.channel_count ? c : -1;
}

// The full scale in mV that the threshold of `source` is shown against.
double threshold_scale(scope_settings& s, int source, double mv_for_range) {
  const int c = trigger_channel_of(s, source);
  // No trigger and an external trigger are shown against a fixed 20 V.
  if (c < 0) return 20000;
  scope_channel& ch = s.channels[c];
  if (ch.param_no) {
    param_range r;
    if (!param_copy_display_range(r, ch.param_no)) return 0;
    const double fs = std::max(std::fabs(r.min), std::fabs(r.max));
    // The threshold is handled in mV, so a parameter in volts is scaled by 1000. For other units
    // the result is 0, which trigger_check turns into a threshold of 0.
    if (std::string(r.units) == "V") return fs * 1000;
    if (std::string(r.units) == "mV") return fs;
    return 0;
  }
  // For a channel without a parameter the range follows the threshold, and this writes it to the
  // record at once. NaN asks for the scale alone and leaves the range as it is.
  if (!std::isnan(mv_for_range)) ch.range = b().range_for_value(s, mv_for_range);
  return scope_full_scale_mv(ch.range);
}

// The list position of a stored source, and back.
int source_position(const scope_settings& s, int source) {
  // The list holds "external" only if the unit has it, and then positions and sources are equal.
  // Otherwise the channels move up: with first_channel_source 2, source 2 is position 1.
  // source_of_position is the exact reverse and must change with this.
  return s.external_trigger ? source : (source >= 1 ? source - (b().tr().first_channel_source - 1) : 0);
}
int source_of_position(const scope_settings& s, int position) {
  return s.external_trigger ? position : (position >= 1 ? position + (b().tr().first_channel_source - 1) : 0);
}

// The threshold in counts, handed from trigger_check to the OK case, which stores it.
int32_t trigger_counts = 0;

void trigger_check(hwnd dlg, scope_settings& s) {
  const int source = source_of_position(s, std::max(combo_get_sel(dlg, 906), 0));
  const double mv = read_number(dlg, 910, 0, 294);
  const double fs = threshold_scale(s, source, mv);
  // Full scale is 32767 counts: 5000 mV against 10000 mV gives 16383. The field is then rewritten
  // from the counts, so it shows the threshold the record will get, here 5000 again after
  // rounding. A scale of 0 gives 0 and avoids the division.
  trigger_counts = fs > 0 ? std::clamp<int32_t>(int32_t(mv * 32767 / fs), -32767, 32767) : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", trigger_counts * fs / 32767);
  ui::set_item_text(dlg, 910, text);
  dlg_set_long(dlg, 915, std::clamp<int32_t>(read_number(dlg, 915, 0, 295), -100, 100));
  dlg_set_long(dlg, 901, std::clamp<int32_t>(read_number(dlg, 901, 1000, 294), 0, 60000));
}

intptr_t trigger_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  scope_settings* s = dialog_record();
  switch (msg) {
    case ui::msg_initdialog: {
      if (!starts(dlg, s)) return 1;
      int ids[6];
      int n = 0;
      ids[n++] = 402;
      if (s->external_trigger) ids[n++] = 106;
      for (int c = 0; c < s->channel_count; ++c) ids[n++] = channel_texts[c];
      combo_fill_string_list(dlg, 906, ids, nullptr, n, std::clamp(source_position(*s, s->trigger_source), 0, n - 1));
      combo_fill_string_range(dlg, 909, 123, 124, s->trigger_falling ? 1 : 0);
      // NaN here, so that opening the dialog does not change the channel's range.
      const double fs = threshold_scale(*s, s->trigger_source, std::nan(""));
      char text[32];
      std::snprintf(text, sizeof text, "%.0f", s->trigger_threshold * fs / 32767);
      ui::set_item_text(dlg, 910, text);
      dlg_set_int(dlg, 915, s->trigger_delay);
      ui::check_button(dlg, 902, s->auto_trigger ? 1 : 0);
      dlg_set_long(dlg, 901, s->auto_trigger_ms);
      ui::enable_item(dlg, 901, s->auto_trigger != 0);
      return 1;
    }
    case ui::msg_command:
      if (!s) return 0;
      switch (command(wp)) {
        case 906:
          if (notification(wp) == ui::cbn_selchange) trigger_check(dlg, *s);
          return 0;
        case 910: case 915: case 901:
          if (notification(wp) == ui::en_killfocus) trigger_check(dlg, *s);
          return 0;
        case 902: ui::enable_item(dlg, 901, ui::button_state(dlg, 902) == 1); return 1;
        case 1:
          // Repeated on OK because Enter can close the dialog while a field still has the focus,
          // and trigger_counts would then be out of date.
          trigger_check(dlg, *s);
          s->trigger_source = source_of_position(*s, std::max(combo_get_sel(dlg, 906), 0));
          s->trigger_falling = combo_get_sel(dlg, 909) == 1;
          s->trigger_threshold = int16_t(trigger_counts);
          s->trigger_delay = int16_t(std::clamp<int32_t>(read_number(dlg, 915, 0, 295), -100, 100));
          s->auto_trigger = ui::button_state(dlg, 902) == 1;
          s->auto_trigger_ms = std::clamp<int32_t>(read_number(dlg, 901, 1000, 294), 0, 60000);
          ui::end_dialog(dlg, 1);
          return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, b().tr().help_trigger); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

// ---- block dialog ----

int listed_timebases = 0;

void block_list(hwnd dlg, scope_settings& s, int selected_timebase) {
  ui::list_reset(dlg, 913);
  listed_timebases = 0;
  for (int t = 0; t < s.timebase_limit; ++t) {
    const double fs = b().sample_interval(dialog_row, t);
    // The driver has no interval for this timebase with the channels as they are now set, so it is
    // left out of the list.
    if (fs <= 0) continue;
    char text[32];
    nardo_time_text(text, sizeof text, fs);
    ui::list_add(dlg, 913, text);
    ++listed_timebases;
  }
  // The timebases left out are taken to be the first ones. With a limit of 23 and 20 listed, the
  // list starts at timebase 3, and timebase 5 is position 2.
  combo_set_sel(dlg, 913, selected_timebase - (s.timebase_limit - listed_timebases));
}

int block_selected_timebase(hwnd dlg, const scope_settings& s) {
  // Reverse of the position in block_list. listed_timebases must belong to the list on show, so
  // the selection has to be read before the list is built again. The clamp covers an empty list,
  // where the offset alone would be one past the last timebase.
  return std::clamp(std::max(combo_get_sel(dlg, 913), 0) + (s.timebase_limit - listed_timebases), 0,
                    std::max(s.timebase_limit - 1, 0));
}

// The channels on as the dialog shows them, the trigger channel with them.
int block_channels_on(hwnd dlg, const scope_settings& s) {
  // The trigger channel counts even when its combo says off, because it is switched on for the
  // capture and takes its share of the memory.
  int n = 0;
  const int trigger = trigger_channel_of(s, s.trigger_source);
  for (int c = 0; c < s.channel_count; ++c) n += combo_get_sel(dlg, 905 + c) > 0 || c == trigger;
  return n;
}

// Brings samples, oversampling and timebase to a combination the unit accepts and shows it. The
// channels are set first, because the driver's answers on timebases depend on them; the sample
// count is settled before the timebase, which is asked for with that count.
void block_update(hwnd dlg, scope_settings& s) {
  int t = block_selected_timebase(dlg, s);
  int32_t samples = read_number(dlg, 914, 500, 294);
  int32_t oversample = read_number(dlg, 943, 1, 294);
  if (oversample <= 0) oversample = 1;
  samples = std::max(samples, 1);
  const int trigger = trigger_channel_of(s, s.trigger_source);
  b().set_channels_from_record(dialog_row, trigger);
  // At least one channel counts, also with none switched on.
  samples = std::min(samples, s.max_samples / std::max(block_channels_on(dlg, s), 1));
  // The product is formed in 64 bits, since two typed values can overflow 32. With 32000 samples
  // of memory and oversampling 4, the count is cut to 8000.
  if (b().tr().limit_oversampled_count && int64_t(oversample) * samples > s.max_samples) {
    samples = s.max_samples / oversample;
    dlg_set_long(dlg, 914, samples);
    warn(dlg, 611);
  }
  // The divisions above can end at 0, for example when oversampling exceeds the memory; at least
  // one sample is kept.
  samples = std::max(samples, 1);
  // From the selected timebase the loop moves up until the driver accepts the sample count. The
  // last timebase is taken without asking.
  const int16_t h = handle_of(dialog_row);
  while (t < s.timebase_limit - 1 && !b().get_timebase(h, t, samples, nullptr, oversample, nullptr)) ++t;
  dlg_set_long(dlg, 914, samples);
  dlg_set_long(dlg, 943, oversample);
  const double interval = b().sample_interval(dialog_row, t);
  char text[32];
  nardo_time_text(text, sizeof text, interval);
  ui::set_item_text(dlg, 933, text);
  nardo_time_text(text, sizeof text, interval * samples);
  ui::set_item_text(dlg, 910, text);
  block_list(dlg, s, t);
}

void block_store(hwnd dlg, scope_settings& s) {
  // Corrects the fields first, so the values read back below are the adjusted ones and the
  // selected timebase fits them.
  block_update(dlg, s);
  s.block_timebase = int16_t(block_selected_timebase(dlg, s));
  s.block_samples = std::clamp<int32_t>(read_number(dlg, 914, 500, 294), 1, std::max(s.max_samples, 1));
  s.block_oversample = int16_t(std::clamp<int32_t>(read_number(dlg, 943, 1, 294), 0, 256));
  channel_fields_read(dlg, s);
  s.restart_pending = 1;
  fields_changed = false;
}

bool streaming_dialog = false;

void streaming_validate(hwnd dlg) {
  int32_t samples = read_number(dlg, 914, 500, 294);
  int32_t interval = read_number(dlg, 207, 1, 294);
  dlg_set_long(dlg, 914, std::clamp<int32_t>(samples, 1, 1000000));
  dlg_set_long(dlg, 207, std::clamp<int32_t>(interval, 1, 1000));
}

void streaming_store(hwnd dlg, scope_settings& s) {
  streaming_validate(dlg);
  // The sample count of streaming belongs to the common sampling settings and not to the unit's
  // record; the interval is kept in both.
  sampling.max_samples = std::clamp<int32_t>(read_number(dlg, 914, 500, 294), 1, 1000000);
  s.stream_interval_ms = int16_t(std::clamp<int32_t>(read_number(dlg, 207, 1, 294), 1, 1000));
  channel_fields_read(dlg, s);
  s.restart_pending = 1;
  sampling.interval = s.stream_interval_ms;
  sampling.time_units = units_ms;
  {
    // The lock is held only for the copy to the data file's header, after the sampling values have
    // been set.
    auto lock = datafile_lock();
    sampling_copy_to_header(datafile_hdr);
  }
  settings_mark_changed();
  fields_changed = false;
}

intptr_t channels_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  scope_settings* s = dialog_record();
  switch (msg) {
    case ui::msg_initdialog: {
      if (!starts(dlg, s)) return 1;
      channel_fields_fill(dlg, *s);
      if (streaming_dialog) {
        dlg_set_long(dlg, 914, sampling.max_samples);
        dlg_set_long(dlg, 207, s->stream_interval_ms);
        streaming_validate(dlg);
      } else {
        const int trigger = trigger_channel_of(*s, s->trigger_source);
        bool any = b().set_channels_from_record(dialog_row, trigger);
        // With no channel on and no external trigger, channel A is switched on while block_list
        // asks the driver for its intervals, and off again below.
        const bool listing_a = !any && !s->external_trigger && s->channel_count > 0;
        if (listing_a) b().set_channel(handle_of(dialog_row), 0, 1, 1, s->lowest_range);
        block_list(dlg, *s, s->block_timebase);
        dlg_set_long(dlg, 914, s->block_samples);
        dlg_set_long(dlg, 943, s->block_oversample);
        block_update(dlg, *s);
        if (listing_a) b().set_channel(handle_of(dialog_row), 0, 0, 0, s->lowest_range);
      }
      // Comes last, as filling the fields can send change notifications that set it.
      fields_changed = false;
      return 1;
    }
    case ui::msg_command: {
      if (!s) return 0;
      const int id = command(wp);
      if (id >= 905 && id <= 908) {
        if (notification(wp) == ui::cbn_selchange) {
          fields_changed = true;
          channel_fields_enable(dlg, *s, id - 905);
          // The number of channels on decides how many samples each can have, so the block values
          // are worked out again.
          if (!streaming_dialog) block_update(dlg, *s);
        }
        return 0;
      }
      if ((id >= 901 && id <= 904) || (id >= 916 && id <= 919) || id == 914 || id == 943 || id == 207) {
        if (notification(wp) == ui::en_change || notification(wp) == ui::cbn_selchange) fields_changed = true;
        // Only samples and oversampling affect the timebase; the names and couplings just mark the
        // dialog as changed.
        if (notification(wp) == ui::en_killfocus && !streaming_dialog && (id == 914 || id == 943)) block_update(dlg, *s);
        return 0;
      }
      if (id >= 920 && id <= 923) {
        channel_parameter(dlg, *s, id - 920);
        return 1;
      }
      switch (id) {
        case 913:
          if (notification(wp) == ui::cbn_selchange && !streaming_dialog) block_update(dlg, *s);
          return 0;
        case 1001:
          if (streaming_dialog) return 1;
          // The trigger dialog works on the record and not on this dialog's fields, so pending
          // changes are stored first. Afterwards the block values are worked out again, since the
          // trigger channel may be another one.
          if (fields_changed) {
            if (!ask_apply(dlg)) return 1;
            block_store(dlg, *s);
          }
          lang_dialog_box(dlg, trigger_proc, 2093);
          block_update(dlg, *s);
          return 1;
        case 110:
          if (streaming_dialog) streaming_store(dlg, *s); else block_store(dlg, *s);
          ui::focus_item(dlg, 1);
          views_notify(1);
          return 1;
        case 1:
          if (streaming_dialog) streaming_store(dlg, *s); else block_store(dlg, *s);
          views_notify(1);
          ui::end_dialog(dlg, 1);
          return 1;
        // The views are told here too, because Apply, the trigger dialog or a parameter button may
        // have changed the record before.
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        case 900:
          help_show_topic(dlg, streaming_dialog ? b().tr().help_streaming : b().tr().help_block);
          return 1;
        default: return 0;
      }
    }
    default: return 0;
  }
}

int run_channels(hwnd owner, int row, bool streaming) {
  // Row and kind must be set before the box opens, since channels_proc reads them while it
  // initializes.
  dialog_row = row;
  streaming_dialog = streaming;
  return int(lang_dialog_box(owner, channels_proc, streaming ? 2094 : 2092));
}

}  // namespace

int binding::setup(hwnd owner, int row) {
  if (!converter_row_valid(row)) return 0;
  converter_current = row;
  if (!converter_table[row].is_open) return 0;
  // Kept for the end of the call: a set-up can be started while another binding's dialog is open.
  binding* outer = active;
  active = this;
  int result = 0;
  switch (sampling_mode()) {
    case 0: case 1: result = int(lang_dialog_box(owner, list_proc, 2090)); break;
    case 2: result = run_channels(owner, row, true); break;
    // Block sampling uses the first row only, whatever row was asked for.
    case 3: result = run_channels(owner, 0, false); break;
    default: break;
  }
  active = outer;
  return result;
}

int binding::edit_param(hwnd owner, int param) {
  if (param <= 0) return 0;
  binding* outer = active;
  active = this;
  int result = 0;
  const int mode = sampling_mode();
  if (mode == 3) {
    if (converter_table[0].type_code == t_.type_code) {
      // Port 0 means no unit is open, and the dialog would have no record to work on.
      if (converter_table[0].port == 0) {
        warn(owner, 450);
      } else {
        converter_current = 0;
        result = run_channels(owner, 0, false);
      }
    }
  } else {
    for (int r = 0; r < converter_rows && result == 0; ++r) {
      if (converter_table[r].type_code != t_.type_code) continue;
      scope_settings* s = record(r);
      if (!s) break;
      if (mode == 2) {
        for (int c = 0; c < s->channel_count; ++c)
          if (s->channels[c].enabled && s->channels[c].param_no == param) {
            converter_current = r;
            result = run_channels(owner, r, true);
            break;
          }
        // Streaming parameters belong to channels, so the measurement list of the row is not
        // searched.
        continue;
      }
      for (int i = 0; i < s->measures.count(); ++i) {
        if (s->measures.at(i).param_no != param) continue;
        // Set before the dialog opens, because details_proc finds its record through
        // converter_current.
        converter_current = r;
        if (t_.details_need_link && converter_table[r].link_state != link_normal) break;
        result = run_details(owner, *s, i);
        break;
      }
    }
  }
  active = outer;
  return result;
}

}  // namespace nardo
