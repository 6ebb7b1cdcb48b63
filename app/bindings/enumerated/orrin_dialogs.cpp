// The Orrin row's set-up dialogs: the measurement list and details of the
// real-time modes, the block and streaming dialogs (one template) with
// their channel and trigger dialogs.
#include <algorithm>
#include <cstdio>
#include <string>

#include "app/bindings/enumerated/block_dialog.h"
#include "app/bindings/enumerated/orrin.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;

namespace {

// Runs the modal set-up dialogs of a logger row and writes what the user enters into that row's
// settings record. Setup makes the row current and picks the measurement list or the block dialog
// by sampling mode; the dialog procedures then find the record again through the current row, so
// it has to be set before a dialog opens. A measure is edited in one shared scratch copy that
// reaches the record only on OK, while the channel and trigger dialogs work on the record
// directly. Accepted changes of measures or of the block settings raise the restart mark, and
// closing the list or block dialog notifies the views.
std::string caption() { return lang_text(23); }
int warn(hwnd owner, int text_id) {
  return lang_message_box(owner, text_id, caption().c_str(), ui::mb_ok | ui::mb_iconwarning);
}
int command(ui::wparam wp) { return ui::loword(wp); }
int notification(ui::wparam wp) { return ui::hiword(wp); }

// The dialogs work on the current row's record, of either binding of the
// family; the texts that differ by variant take the next string for the
// 16-channel variant.
orrin_settings* current() { return telva_record(converter_current); }
// When the current row belongs to neither binding, the Orrin's own description is used, so callers
// get a valid reference even without a record. The cast relies on the Orrin binding's frame being
// a telva_frame.
const telva_family& family() {
  const telva_frame* f = telva_frame_of(converter_current);
  return (f ? *f : static_cast<const telva_frame&>(orrin_binding())).family();
}
// With 1218, a 16-channel record gives string 1219; a 12-channel record, or no record at all,
// gives 1218. The two strings therefore have to stay adjacent in the language table.
int variant_text(int first) {
  const orrin_settings* s = current();
  return s && s->variant == orrin_variant_16 ? first + 1 : first;
}
// A binding without variant titles keeps the template's own.
void set_title(hwnd dlg, int first) {
  if (family().variant_titles) ui::set_window_text(dlg, lang_text(variant_text(first)));
}

// What the driver grants for a block of `samples` over `us` on the channels
// (the time asked, unchanged, when the driver is not there).
uint32_t granted_time(orrin_settings& s, uint32_t us, uint32_t samples) {
  // The driver takes 1-based channel numbers, so enabled slots 0 and 4 become the list 1, 5 with a
  // count of 2. The second loop bound keeps the list within its array.
  int16_t list[orrin_max_channels];
  int16_t n = 0;
  for (int c = 0; c < s.block_channel_count && c < orrin_max_channels; ++c)
    if (s.channels[c].enabled) list[n++] = int16_t(c + 1);
  telva_frame* f = telva_frame_of(converter_current);
  // The driver is asked only when it is loaded, a channel is enabled and the row has a nonzero
  // port, which serves as the unit's handle.
  if (f && f->driver_loaded() && n > 0 && converter_table[converter_current].port != 0) {
    // The call overwrites its time argument, so a copy goes in and is taken over only on status 0;
    // after a failure the caller still gets the time it asked for.
    uint32_t granted = us;
    if (f->set_interval(int16_t(converter_table[converter_current].port), granted, samples, list, n) == 0) us = granted;
  }
  return us;
}

// Called after each definition of a parameter that may be new, because the alarm outputs hang on
// the parameter rather than on the measure. A family without alarm outputs, or a parameter number
// of 0, installs nothing.
void install_hooks(int param) {
  if (family().alarm_outputs && param > 0)
    param_set_binding_hooks(orrin_alarm_outputs_show, orrin_alarm_output_select, orrin_alarm_outputs_switch, param);
}

// ---- measurement details ----

orrin_measure working;   // the measure being edited
// True once a field has been touched since the fields were last loaded or read; the Parameter
// button uses it to decide whether to ask before taking the edit.
bool details_changed = false;

// The input range a parameter gets from its measuring method: units, display width, decimal places
// and limits.
struct method_range {
  const char* units;
  int width, places;
  float min, max;
};
// Indexed by the measure's method code, so the order must match both that code and the entries of
// the method combo.
constexpr method_range method_ranges[4] = {
    {"V", 7, 3, 0, 2.5f}, {"Vac", 7, 3, 0, 2.5f}, {"dB", 7, 2, -80, 10}, {"Hz", 5, 0, 0, 10000}};

// Builds the range handed to the parameter table. A method outside 0..3 is brought to the nearest
// entry, so a bad stored value cannot index past the table.
param_range range_of(int method) {
  const method_range& m = method_ranges[std::clamp(method, 0, 3)];
  param_range r;
  std::snprintf(r.units, sizeof r.units, "%s", m.units);
  r.width = m.width;
  r.places = m.places;
  r.min = m.min;
  r.max = m.max;
  return r;
}

// Moves the fields into the scratch measure and defines its parameter at once, so the parameter
// exists before the dialog is closed with OK. The record itself is not touched here.
void details_read(hwnd dlg) {
  working.channel = combo_get_sel(dlg, 906) + 1;
  working.method = std::clamp(combo_get_sel(dlg, 902), 0, 3);
  int32_t scan = 0;
  // The result of the check is not needed: an entry outside the limits comes back as the nearest
  // one, so 50 becomes 200 microseconds.
  dlg_get_long_checked(scan, dlg, 904, 200, 60000000);
  working.scan_time = uint32_t(scan);
  std::string name = ui::item_text(dlg, 901).substr(0, 30);
  // An empty name falls back to the default text with the channel number, which is why the channel
  // is read before the name.
  if (name.empty()) name = lang_format(149, "d", working.channel);
  // The number goes in and out by reference: 0 asks for a new parameter, and the number given is
  // stored back so that a second read redefines the same one.
  int number = working.param;
  param_define(range_of(working.method), 0, name.c_str(), number);
  working.param = number;
  install_hooks(working.param);
  details_changed = false;
}

// Handles the details of one measure. It ends with 1 only after the fields were read into the
// scratch measure; copying that into the record is left to run_details.
intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2034, dlg);
      orrin_settings* s = current();
      if (!s) {
        warn(dlg, 450);
        ui::end_dialog(dlg, 0);
        return 1;
      }
      set_title(dlg, 1221);
      ui::set_item_text(dlg, 901, param_name(working.param));
      // Combo positions count from 0 and channels from 1, hence the subtraction. The clamp needs a
      // channel count of at least 1.
      combo_fill_numbers(dlg, 906, 1, s->channel_count, std::clamp(working.channel, 1, s->channel_count) - 1);
      combo_fill_string_range(dlg, 902, 91, 94, std::clamp(working.method, 0, 3));
      dlg_set_long(dlg, 904, int32_t(working.scan_time));
      // Cleared after the fields are filled, so that change notifications caused by the filling do
      // not count as edits.
      details_changed = false;
      return 1;
    }
    case ui::msg_command:
      switch (command(wp)) {
        case 901: case 904:
          if (notification(wp) == ui::en_change) details_changed = true;
          return 0;
        case 902: case 906:
          if (notification(wp) == ui::cbn_selchange) details_changed = true;
          return 0;
        // The parameter editor needs a defined parameter, so the fields are read first. A family
        // that asks does so only when there is no parameter yet or a field has changed; declining
        // leaves the dialog open and the edit untouched. Reading clears the changed flag, so
        // pressing the button again without a new edit does not ask.
        case 905:
          if (!family().ask_before_parameter) {
            // The edit is taken as it stands.
            details_read(dlg);
          } else if (working.param == 0 || details_changed) {
            if (lang_message_box(dlg, 500, caption().c_str(), ui::mb_okcancel | ui::mb_iconquestion) != ui::id_ok)
              return 1;
            details_read(dlg);
          }
          param_edit_dialog(dlg, working.param, 1, 0, 0);
          return 1;
        case 1: details_read(dlg); ui::end_dialog(dlg, 1); return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, family().help_details); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2034, nullptr); return 0;
    default: return 0;
  }
}

// Opens the details on the working measure; on OK it goes to index `i`.
int run_details(hwnd owner, orrin_settings& s, int i) {
  // The alarm-output select hook changes the measure through this pointer, so it is set only while
  // the dialog runs and cleared again before the result is used.
  orrin_editing_measure() = &working;
  const int result = int(lang_dialog_box(owner, details_proc, 2034));
  orrin_editing_measure() = nullptr;
  // For a new measure the index is the current count, one past the last entry in use; the caller
  // raises the count afterwards. On Cancel the slot keeps what it held.
  if (result == 1 && i >= 0 && i < orrin_max_measures) s.measures[i] = working;
  return result;
}

// ---- measurement list ----

void list_fill(hwnd dlg, const orrin_settings& s) {
  ui::list_reset(dlg, 903);
  for (int i = 0; i < s.measure_count; ++i) ui::list_add(dlg, 903, param_name(s.measures[i].param));
  ui::enable_item(dlg, 901, s.measure_count < family().max_measures);
  ui::enable_item(dlg, 907, s.measure_count > 0);
  ui::enable_item(dlg, 905, s.measure_count > 0);
}

// Edits a copy of the selected measure. The restart mark is raised only on OK, so looking at the
// details and cancelling does not restart the sampling.
void list_edit(hwnd dlg, orrin_settings& s) {
  const int i = ui::list_selection(dlg, 903);
  if (i < 0 || i >= s.measure_count) return;
  working = s.measures[i];
  if (run_details(dlg, s, i) == 1) s.restart = 1;
  list_fill(dlg, s);
}

// Handles the measurement list. Adding, editing and removing write to the record straight away, so
// OK and Cancel differ only in the result they return; both notify the views.
intptr_t list_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  orrin_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog:
      set_title(dlg, 1218);
      if (s) list_fill(dlg, *s);
      return 1;
    case ui::msg_command:
      // Without a record, OK and Cancel still close the dialog and the other commands are
      // swallowed.
      if (!s) {
        if (command(wp) == 1 || command(wp) == 2) ui::end_dialog(dlg, 0);
        return 1;
      }
      switch (command(wp)) {
        case 901: {
          if (s->measure_count >= family().max_measures) return 1;
          working = orrin_measure{};
          // A new measure proposes the channel after the last one's: after channel 3 it is 4,
          // after channel 12 of 12 it wraps to 1, and an empty list starts at 1.
          const int last = s->measure_count > 0 ? s->measures[s->measure_count - 1].channel + 1 : 1;
          working.channel = last > s->channel_count ? 1 : last;
          working.scan_time = family().new_scan_time;
          if (run_details(dlg, *s, s->measure_count) == 1) {
            ++s->measure_count;
            s->restart = 1;
          } else {
            // The Parameter button may have defined a parameter for a measure that is now dropped,
            // so it is deleted with it.
            param_delete(working.param);
          }
          list_fill(dlg, *s);
          return 1;
        }
        case 903:
          if (notification(wp) == ui::lbn_dblclk) list_edit(dlg, *s);
          return 0;
        case 907: list_edit(dlg, *s); return 1;
        case 905: {
          const int i = ui::list_selection(dlg, 903);
          if (i < 0 || i >= s->measure_count) return 1;
          // The parameter is deleted before the shift, while the index still points at its
          // measure. Removing entry 0 of 3 then moves 1 to 0 and 2 to 1, and blanks slot 2 as the
          // count falls to 2, so no stale parameter number stays behind the list.
          param_delete(s->measures[i].param);
          for (int k = i; k + 1 < s->measure_count; ++k) s->measures[k] = s->measures[k + 1];
          s->measures[--s->measure_count] = orrin_measure{};
          s->restart = 1;
          list_fill(dlg, *s);
          return 1;
        }
        case 1: views_notify(1); ui::end_dialog(dlg, 1); return 1;
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, family().help_list); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

// ---- block channel ----

int channel_index = 0;        // of the block channel being edited
// Set when opening the dialog defined the channel's parameter, so that Cancel knows to delete it
// and leaves an older one alone.
bool channel_created = false;

// Edits one block channel directly in the record. A channel without a parameter gets one on
// opening, so the Parameter button has something to edit; Cancel takes it back. Block channels
// always use the volts range, that of method 0.
intptr_t channel_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  orrin_settings* s = current();
  orrin_block_channel* c = s ? &s->channels[std::clamp(channel_index, 0, orrin_max_channels - 1)] : nullptr;
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2051, dlg);
      set_title(dlg, 1225);
      if (!c) {
        ui::end_dialog(dlg, 0);
        return 1;
      }
      dlg_set_int(dlg, 906, channel_index + 1);
      channel_created = c->param == 0;
      if (channel_created) {
        const std::string name = lang_format(149, "d", channel_index + 1);
        int number = 0;
        param_define(range_of(0), 0, name.c_str(), number);
        c->param = number;
        install_hooks(c->param);
      }
      ui::set_item_text(dlg, 901, param_name(c->param));
      return 1;
    case ui::msg_command:
      if (!c) return 0;
      switch (command(wp)) {
        case 905: param_edit_dialog(dlg, c->param, 1, 0, 0); return 1;
        case 1: {
          const std::string name = ui::item_text(dlg, 901).substr(0, 30);
          int number = c->param;
          param_define(range_of(0), 0, name.c_str(), number);
          c->param = number;
          // A channel is captured exactly when OK leaves it with a parameter; there is no separate
          // switch for it in this dialog.
          c->enabled = c->param != 0;
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case 2:
          if (channel_created) {
            param_delete(c->param);
            c->param = 0;
          }
          // A parameter that existed before keeps its channel's enabled state. One just created
          // has been deleted above, so its channel ends up off.
          c->enabled = c->param != 0 && !channel_created ? c->enabled : 0;
          ui::end_dialog(dlg, 0);
          return 1;
        case 900: help_show_topic(dlg, family().help_block); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2051, nullptr); return 0;
    default: return 0;
  }
}

// ---- trigger ----

intptr_t trigger_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  orrin_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2049, dlg);
      set_title(dlg, 1227);
      if (!s) {
        ui::end_dialog(dlg, 0);
        return 1;
      }
      // A source of 0 means none has been chosen yet. With only slot 4 enabled the source becomes
      // 5; with no channel enabled it falls back to 1.
      if (s->source == 0) {
        // The first channel of the capture: the driver refuses a source
        // that is not captured.
        for (int c = 0; c < s->block_channel_count; ++c)
          if (s->channels[c].enabled) {
            s->source = c + 1;
            break;
          }
        if (s->source == 0) s->source = 1;
      }
      // A time of 0 marks settings not filled in yet, which start with the automatic trigger on
      // after 1000 ms.
      if (s->auto_trigger_ms == 0) {
        s->auto_trigger = 1;
        s->auto_trigger_ms = 1000;
      }
      ui::check_button(dlg, 912, s->trigger ? 1 : 0);
      combo_fill_string_range(dlg, 909, 123, 124, s->falling ? 1 : 0);
      combo_fill_numbers(dlg, 906, 1, s->channel_count, s->trigger ? std::clamp(s->source, 1, s->channel_count) - 1 : 0);
      dlg_set_int(dlg, 910, s->threshold);
      dlg_set_int(dlg, 915, s->delay);
      ui::check_button(dlg, 902, s->auto_trigger ? 1 : 0);
      dlg_set_int(dlg, 901, s->auto_trigger_ms);
      return 1;
    }
    case ui::msg_command:
      switch (command(wp)) {
        case 1:
          if (s) {
            s->trigger = ui::button_state(dlg, 912) == 1;
            s->falling = combo_get_sel(dlg, 909) == 1;
            s->source = combo_get_sel(dlg, 906) + 1;
            int32_t v = 0;
            // Each entry is taken at the nearest limit when it is out of range, without a message:
            // a threshold of 9000 is stored as 2500.
            dlg_get_long_checked(v, dlg, 910, 0, 2500);
            s->threshold = v;
            dlg_get_long_checked(v, dlg, 915, -100, 100);
            s->delay = v;
            s->auto_trigger = ui::button_state(dlg, 902) == 1;
            dlg_get_long_checked(v, dlg, 901, 100, 30000);
            s->auto_trigger_ms = v;
          }
          ui::end_dialog(dlg, 1);
          return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, family().help_trigger); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2049, nullptr); return 0;
    default: return 0;
  }
}

// ---- block and streaming ----

bool streaming_dialog = false;
// The choice of what to keep when the driver cannot give the time asked,
// remembered until the program ends.
int block_keep = 130, streaming_keep = 130;

// Refills the list after a channel changed and puts the selection back, so the user can go on from
// the same channel. A list position is the slot number, so channels without a parameter are listed
// too, under a default text.
void channels_fill(hwnd dlg, const orrin_settings& s) {
  const int selected = ui::list_selection(dlg, 903);
  ui::list_reset(dlg, 903);
  for (int c = 0; c < s.block_channel_count; ++c)
    ui::list_add(dlg, 903, s.channels[c].param ? std::string(param_name(s.channels[c].param))
                                               : lang_format(171, "d", c + 1));
  ui::list_select(dlg, 903, selected);
}

using enumerated::refuse_value;
bool refuse(hwnd dlg, int item, int32_t value) { return refuse_value(dlg, item, value); }

bool any_channel(const orrin_settings& s) {
  for (int c = 0; c < s.block_channel_count; ++c)
    if (s.channels[c].enabled) return true;
  return false;
}

// Checks the block's time and samples, then puts them to the driver. The record is written only at
// the end, so a refusal leaves the previous values in force and the dialog open.
bool validate_block(hwnd dlg, orrin_settings& s) {
  const telva_family& fam = family();
  int32_t samples = 0, total = 0;
  if (fam.total_checked_first) {
    if (!dlg_get_long_checked(total, dlg, 910, fam.block_min_total, 100000000)) return refuse(dlg, 910, total);
    if (!dlg_get_long_checked(samples, dlg, 914, fam.block_min_samples, fam.block_max_samples))
      return refuse(dlg, 914, samples);
  } else {
    if (!dlg_get_long_checked(samples, dlg, 914, fam.block_min_samples, fam.block_max_samples))
      return refuse(dlg, 914, samples);
    // The time is read over the full integer range because its lower limit depends on the samples:
    // at least one microsecond each. For 10 samples a time of 5 is refused with 10 as the proposed
    // value, while 20 passes.
    dlg_get_long_checked(total, dlg, 910, INT32_MIN, INT32_MAX);
    if (total < samples) return refuse(dlg, 910, samples);
    if (total > 100000000) return refuse(dlg, 910, 100000000);
  }
  // With no channel enabled there is nothing to ask of the driver, and the values are taken as
  // entered.
  if (any_channel(s) && !enumerated::confirm_granted(dlg, samples, total, [&](uint32_t us, uint32_t n) {
        return granted_time(s, us, n);
      }))
    return false;
  s.total_time = total;
  s.samples = samples;
  return true;
}

// The number of enabled channels and a way to ask the driver for its granted time go to the check
// shared by the bindings.
bool validate_streaming(hwnd dlg, orrin_settings& s) {
  int n = 0;
  for (int c = 0; c < s.block_channel_count; ++c) n += s.channels[c].enabled != 0;
  return enumerated::validate_streaming(dlg, s, n, [&](uint32_t us, uint32_t k) { return granted_time(s, us, k); });
}

// Serves both the block capture and streaming; the flag set by run_block chooses the texts, the
// fields in use and the check on OK.
intptr_t block_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  orrin_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2050, dlg);
      if (!s) {
        ui::end_dialog(dlg, 0);
        return 1;
      }
      set_title(dlg, streaming_dialog ? 1229 : 1223);
      if (streaming_dialog) {
        // Streaming offers no choice of what to keep and no trigger, and its time field holds
        // milliseconds per sample instead of the microseconds of a whole block.
        ui::enable_item(dlg, 130, false);
        ui::enable_item(dlg, 131, false);
        ui::set_item_text(dlg, 254, "ms");
        ui::set_item_text(dlg, 255, lang_text(1231));
        ui::show_item(dlg, 1001, false);
        if (s->samples == 0) s->samples = 500;
        if (s->streaming_interval == 0) s->streaming_interval = 1;
        dlg_set_long(dlg, 910, s->streaming_interval);
      } else {
        if (s->samples == 0) s->samples = family().block_default_samples;
        if (s->total_time == 0) s->total_time = family().block_default_total;
        dlg_set_long(dlg, 910, s->total_time);
      }
      dlg_set_long(dlg, 914, s->samples);
      ui::check_radio_button(dlg, 130, 131, streaming_dialog ? streaming_keep : block_keep);
      channels_fill(dlg, *s);
      return 1;
    }
    case ui::msg_command:
      if (!s) return 0;
      switch (command(wp)) {
        case 903:
          if (notification(wp) != ui::lbn_dblclk) return 0;
          [[fallthrough]];
        case 907: {
          const int c = ui::list_selection(dlg, 903);
          if (c < 0 || c >= s->block_channel_count) return 1;
          channel_index = c;
          lang_dialog_box(dlg, channel_proc, 2051);
          channels_fill(dlg, *s);
          return 1;
        }
        case 902: {
          const int c = ui::list_selection(dlg, 903);
          if (c < 0 || c >= s->block_channel_count) return 1;
          param_delete(s->channels[c].param);
          // The slot is blanked in place rather than closed up, since its position is the channel
          // number.
          s->channels[c] = orrin_block_channel{};
          channels_fill(dlg, *s);
          return 1;
        }
        case 1001: lang_dialog_box(dlg, trigger_proc, 2049); return 1;
        case 1: {
          // Remembered before the check, so the choice stays even when the values are refused and
          // the dialog remains open.
          const int keep = ui::button_state(dlg, 131) == 1 ? 131 : 130;
          (streaming_dialog ? streaming_keep : block_keep) = keep;
          if (!(streaming_dialog ? validate_streaming(dlg, *s) : validate_block(dlg, *s))) return 1;
          s->restart = 1;
          views_notify(1);
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, family().help_block); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2050, nullptr); return 0;
    default: return 0;
  }
}

// The flag must be set before the dialog opens, because the procedure reads it while initialising.
int run_block(hwnd owner, bool streaming) {
  streaming_dialog = streaming;
  return int(lang_dialog_box(owner, block_proc, 2050));
}

}  // namespace

// Returns the dialog's result, 1 for OK. A mode without a dialog, or streaming in a family that
// does not offer it, gives 0 and opens nothing.
int telva_setup(hwnd owner, int row) {
  converter_current = row;
  switch (sampling_mode()) {
    case 0: case 1: return int(lang_dialog_box(owner, list_proc, 1040));
    case 2: return family().streaming ? run_block(owner, true) : 0;
    case 3: return run_block(owner, false);
    default: return 0;
  }
}

int orrin_device_setup(hwnd owner, int row) { return telva_setup(owner, row); }

// Opens the dialog of each Orrin row that feeds the parameter and returns the result of the last
// one opened, or 0 when no row feeds it.
int orrin_device_edit_param(hwnd owner, int param) {
  int result = 0;
  const int mode = sampling_mode();
  for (int r = 0; r < converter_rows; ++r) {
    orrin_settings* s = orrin_record(r);
    // Unused slots hold parameter 0, so a number of 0 or less must not be searched for.
    if (!s || param <= 0) continue;
    if (mode == 1) {
      for (int i = 0; i < std::min(s->measure_count, orrin_max_measures); ++i) {
        if (s->measures[i].param != param) continue;
        working = s->measures[i];
        // The details dialog finds its record through the current row, so the row is switched
        // before it opens.
        converter_current = r;
        result = run_details(owner, *s, i);
        if (result == 1) s->restart = 1;
      }
    } else {
      // The channels are folded into one flag so that the block dialog opens once for a row, even
      // when several of its channels feed the parameter.
      bool fed = false;
      for (int c = 0; c < s->block_channel_count; ++c) fed = fed || s->channels[c].param == param;
      if (!fed) continue;
      converter_current = r;
      result = run_block(owner, mode == 2);
    }
  }
  return result;
}
