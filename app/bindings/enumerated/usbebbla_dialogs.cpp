// The USB Ebbla row's set-up dialogs: the measurement list and details of
// the real-time modes (channels with their scalings, digital lines with
// their kinds), the block and streaming dialogs (one template) with their
// channel and trigger dialogs.
#include <algorithm>
#include <cstdio>
#include <string>

#include "app/bindings/enumerated/block_dialog.h"
#include "app/bindings/enumerated/usbebbla.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;

namespace {

using set_interval_fn = uint32_t (*)(int16_t, uint32_t*, uint32_t, int32_t*, int16_t);
// Position of the set-interval function in the binding's entry list. granted_time casts that entry
// to set_interval_fn, so the index and the signature have to stay in step with the list's order.
constexpr size_t e_set_interval = 6;  // in the binding's entry order

std::string caption() { return lang_text(23); }
int warn(hwnd owner, int text_id) {
  return lang_message_box(owner, text_id, caption().c_str(), ui::mb_ok | ui::mb_iconwarning);
}
int command(ui::wparam wp) { return ui::loword(wp); }
int notification(ui::wparam wp) { return ui::hiword(wp); }

// The dialogs find their row through converter_current, which usbebbla_device_setup and
// usbebbla_device_edit_param set before opening one. The result can be null, so the dialog
// procedures test it before use.
usbebbla_settings* current() { return usbebbla_record(converter_current); }
int row() { return converter_current; }

// What the driver grants for a block of `samples` over `us` on the used
// channels (the time asked when the driver is not there).
uint32_t granted_time(usbebbla_settings& s, uint32_t us, uint32_t samples) {
  // Takes 1-based channel numbers for the driver: with channels[0] and channels[6] enabled it
  // holds 1 and 7, and n is 2. It has room for the whole channel table, so the loop cannot overrun
  // it.
  int32_t list[usbebbla_channels];
  int16_t n = 0;
  for (int c = 0; c < usbebbla_channels; ++c)
    if (s.channels[c].enabled) list[n++] = c + 1;
  // The driver is asked only when the entry exists, a channel is used and the row has a port. It
  // writes the granted time through the pointer into the local copy of us, which is then returned;
  // otherwise us comes back as it was asked.
  auto f = usbebbla_binding().entry<set_interval_fn>(e_set_interval);
  if (f && n > 0 && converter_table[row()].port != 0) f(int16_t(converter_table[row()].port), &us, samples, list, n);
  return us;
}

// ---- scalings and names ----

// Fills the scaling list of a channel and selects `selected`; the list is
// empty and disabled for a digital channel or when the driver lists none.
usbebbla_scalings fill_scalings(hwnd dlg, int channel, int selected) {
  ui::list_reset(dlg, 107);
  usbebbla_scalings list;
  if (!usbebbla_is_digital(channel)) list = usbebbla_channel_scalings(row(), channel);
  // Channels 1 and 8 show the short name too. It carries the units (show_source_units displays it
  // as such), so scalings that differ in their units can be told apart in the list.
  for (const usbebbla_scaling_name& n : list.names)
    ui::list_add(dlg, 107, channel == 1 || channel == 8 ? n.long_name + " " + n.short_name : n.long_name);
  ui::enable_item(dlg, 107, !list.names.empty());
  // The test for an empty list has to stay: with no names the upper bound would be -1, below the
  // lower one, which std::clamp does not allow. A stored scaling of 5 with two names selects entry
  // 1.
  if (!list.names.empty()) combo_set_sel(dlg, 107, std::clamp<int>(selected, 0, int(list.names.size()) - 1));
  return list;
}

// The channel's name, for an external socket with its sensor's.
std::string sensor_name(hwnd dlg, int channel) {
  std::string name = usbebbla_channel_name(channel);
  if (channel >= 1 && channel <= 3) {
    const usbebbla_scalings list = usbebbla_channel_scalings(row(), channel);
    // The sensor is taken from the selection in the dialog, not from the settings, so
    // fill_scalings must have filled item 107 for this channel before this is called.
    const int sel = combo_get_sel(dlg, 107);
    if (sel >= 0 && size_t(sel) < list.names.size() && list.names[size_t(sel)].long_name != "No Sensor") {
      name += " " + list.names[size_t(sel)].long_name;
      if (channel == 1) name += " " + list.names[size_t(sel)].short_name;
    }
  }
  // Cut to 30 bytes, the same limit details_read and channel_store put on a typed name.
  return name.substr(0, 30);
}

// Units and limits come from the chosen scaling; channel 6 alone gets its own display format, 9
// wide with 3 decimal places.
param_range channel_range(int channel, int16_t scaling) {
  param_range r = usbebbla_scaling_range(row(), channel, scaling);
  if (channel == 6) {
    r.width = 9;
    r.places = 3;
  }
  return r;
}

// ---- measurement details ----

usbebbla_measure working;  // the measure being edited
// details_read hands this to line_free, so that a measure being edited is not taken for a second
// user of its own digital line.
int working_index = 0;     // where it goes
// Set by edits in the details dialog and cleared once details_read has stored them. Button 905
// uses it to decide whether the whole dialog has to be read again.
bool details_changed = false;

// Both tables turn a position in list 902 into the stored value, so their order must match the
// strings fill_methods puts there. Stored method 3, for instance, is position 2 of the analogue
// list.
constexpr int32_t analogue_methods[3] = {0, 1, 3};
constexpr int32_t digital_kinds[3] = {usbebbla_kind_state, usbebbla_kind_pulses_up, usbebbla_kind_pulses_down};

// Finds the list position of a stored method. One that is not in the table gives position 3, which
// becomes the first entry for an analogue channel and the last offered entry for a digital line.
void fill_methods(hwnd dlg, int channel, int32_t method) {
  if (usbebbla_is_digital(channel)) {
    // Channels 11 and 12, the first two digital lines, offer strings 159 to 161, the state and two
    // pulse counts. Channels 13 and 14 offer string 159 alone, and the clamp below then leaves
    // position 0.
    const int last = channel <= usbebbla_channels + 2 ? 161 : 159;
    const int sel = int(std::find(digital_kinds, digital_kinds + 3, method) - digital_kinds);
    combo_fill_string_range(dlg, 902, 159, last, std::clamp(sel, 0, last - 159));
  } else {
    const int sel = int(std::find(analogue_methods, analogue_methods + 3, method) - analogue_methods);
    combo_fill_string_range(dlg, 902, 243, 245, sel < 3 ? sel : 0);
  }
  // The scan time in 904 has no use for a digital line: details_read takes it from the dialog in
  // its analogue branch only.
  ui::enable_item(dlg, 904, !usbebbla_is_digital(channel));
  ui::enable_item(dlg, 905, !usbebbla_is_digital(channel));
}

// The order matters: sensor_name reads the selection in list 107, which fill_scalings has just
// made for the new channel. A name typed earlier in 901 is replaced.
void channel_changed(hwnd dlg, int channel, int32_t method, int scaling) {
  fill_scalings(dlg, channel, scaling);
  fill_methods(dlg, channel, method);
  ui::set_item_text(dlg, 901, sensor_name(dlg, channel));
}

// The range the measure's parameter is defined with. The kind or method decides first, and the
// channel's scaling is asked last: channel 6 with method 0 gets kOhm from 0 to 1000 whatever its
// scaling, with method 1 it gets the range of its scaling.
param_range details_range(const usbebbla_measure& m) {
  param_range r;
  auto fixed = [&](const char* units, int width, int places, float low, float high) {
    std::snprintf(r.units, sizeof r.units, "%s", units);
    r.width = width;
    r.places = places;
    r.min = low;
    r.max = high;
  };
  if (usbebbla_is_digital(m.channel)) {
    if (m.method == usbebbla_kind_state) {
      fixed("IO State", 5, 0, 0, 1);
      // A state is shown as text, On for 1 and Off for 0, instead of as a number.
      r.is_boolean = 1;
      std::snprintf(r.high_text, sizeof r.high_text, "On");
      std::snprintf(r.low_text, sizeof r.low_text, "Off");
    } else {
      fixed("Pulses/Sec", 5, 0, 0, 1000);
    }
  } else if (m.method == 3) {
    fixed("Hz", 5, 0, 0, 10000);
  } else if (m.method == 0 && m.channel == 6) {
    fixed("kOhm", 9, 3, 0, 1000);
  } else {
    r = usbebbla_scaling_range(row(), m.channel, m.scaling);
  }
  return r;
}

// A digital line used both ways: the line as another measure's input
// drops this one; as an alarm output of a measure or channel, the user
// chooses (Yes clears the line from every alarm mask of the row).
bool line_free(hwnd dlg, usbebbla_settings& s, int channel, int index) {
  for (int i = 0; i < std::clamp(s.measure_count, 0, usbebbla_max_measures); ++i)
    if (i != index && s.measures[i].channel == channel) return false;
  const uint16_t bit = uint16_t(1u << (channel - usbebbla_channels - 1));
  // The measure being edited is a copy, so its mask is looked at beside those stored in the row.
  bool output = (working.alarm_outputs & bit) != 0;
  for (int i = 0; i < std::clamp(s.measure_count, 0, usbebbla_max_measures); ++i)
    output = output || (s.measures[i].alarm_outputs & bit);
  if (!output) return true;
  if (ui::message_box(dlg, lang_text(1301), "Tarvel", ui::mb_yesno | ui::mb_iconquestion) != ui::id_yes)
    return false;
  // The copy has to lose the bit as well, or run_details would bring it back when it stores the
  // copy over the measure. The row's own masks change here at once, before the dialog is closed.
  working.alarm_outputs = uint16_t(working.alarm_outputs & ~bit);
  for (usbebbla_measure& m : s.measures) m.alarm_outputs = uint16_t(m.alarm_outputs & ~bit);
  for (usbebbla_block_channel& c : s.channels) c.alarm_outputs = uint16_t(c.alarm_outputs & ~bit);
  return true;
}

// Reads the dialog into the working measure and defines its parameter;
// false when the measure is dropped (its digital line is taken).
bool details_read(hwnd dlg) {
  usbebbla_settings* s = current();
  if (!s) return false;
  // List positions start at 0 and channels at 1, so position 10 is channel 11, the first digital
  // line. A negative position is raised to channel 1.
  working.channel = std::clamp(combo_get_sel(dlg, 906) + 1, 1, usbebbla_channels + usbebbla_digital_lines);
  std::string name = ui::item_text(dlg, 901).substr(0, 30);
  if (name.empty()) name = usbebbla_channel_name(working.channel);
  // Keeps the index inside the two tables of three entries, also when nothing is selected.
  const int sel = std::clamp(combo_get_sel(dlg, 902), 0, 2);
  if (usbebbla_is_digital(working.channel)) {
    working.method = digital_kinds[sel];
    if (!usbebbla_kind_allowed(working.channel, working.method)) working.method = usbebbla_kind_state;
    working.scaling = 0;
    // Asked before param_define, so a measure that is dropped here leaves the parameter table as
    // it was.
    if (!line_free(dlg, *s, working.channel, working_index)) return false;
  } else {
    working.method = analogue_methods[sel];
    int32_t scan = 0;
    // The scan time is in microseconds, so the limits are 200 us and one minute.
    dlg_get_long_checked(scan, dlg, 904, 200, 60000000);
    working.scan_time = uint32_t(scan);
    // A selection outside 1 to count - 1 falls back to the first scaling: with two in the list, 1
    // stays 1 and -1 becomes 0. The Fahrenheit preference goes before the selection and puts
    // channels 1 and 8 on scaling 1.
    const int count = ui::list_count(dlg, 107);
    const int chosen = combo_get_sel(dlg, 107);
    if (prefs.fahrenheit && (working.channel == 1 || working.channel == 8))
      working.scaling = 1;
    else
      working.scaling = int16_t(chosen >= 1 && chosen <= count - 1 ? chosen : 0);
    // The unit is switched as well, so that the current scaling it reports for the channel agrees
    // with the measure.
    usbebbla_set_scaling(row(), working.channel, working.scaling);
  }
  // param_define can change the number, so it works on a local that is copied back afterwards.
  // Zero stands for a measure that has no parameter yet, which is what button 905 tests for.
  int number = working.param;
  param_define(details_range(working), 0, name.c_str(), number);
  working.param = number;
  usbebbla_install_hooks(working.param);
  details_changed = false;
  return true;
}

// The choices stay in the controls until details_read collects them into the working measure. The
// dialog ends with 1 when the measure is to be stored and with 0 when it was cancelled or dropped.
intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2087, dlg);
      if (!current()) {
        warn(dlg, 450);
        ui::end_dialog(dlg, 0);
        return 1;
      }
      ui::set_window_text(dlg, lang_text(1232));
      ui::list_reset(dlg, 906);
      for (int c = 1; c <= usbebbla_channels; ++c) ui::list_add(dlg, 906, usbebbla_channel_name(c));
      for (char l = '1'; l <= '4'; ++l) ui::list_add(dlg, 906, std::string("Digital I/O ") + l);
      const int channel = std::clamp(working.channel, 1, usbebbla_channels + usbebbla_digital_lines);
      combo_set_sel(dlg, 906, channel - 1);
      channel_changed(dlg, channel, working.method, working.scaling);
      dlg_set_long(dlg, 904, int32_t(working.scan_time));
      // Cleared after the controls are filled, because setting the texts of 901 and 904 may itself
      // send en_change and would look like an edit by the user.
      details_changed = false;
      return 1;
    }
    case ui::msg_command:
      switch (command(wp)) {
        case 901: case 904:
          if (notification(wp) == ui::en_change) details_changed = true;
          return 0;
        case 906:
          if (notification(wp) == ui::cbn_selchange) {
            // Another channel starts with method 0 and scaling 0, as the old choices are positions
            // in lists that may be different for it.
            channel_changed(dlg, combo_get_sel(dlg, 906) + 1, 0, 0);
            details_changed = true;
          }
          return 0;
        case 107:
          if (notification(wp) == ui::cbn_selchange)
            ui::set_item_text(dlg, 901, sensor_name(dlg, combo_get_sel(dlg, 906) + 1));
          return 0;
        case 902:
          if (notification(wp) == ui::cbn_selchange) details_changed = true;
          return 0;
        case 905:
          // The parameter editor needs a parameter number, so a new or changed measure is first
          // read and defined in full. When its digital line is taken, the editor is skipped and
          // this dialog stays open.
          if (working.param == 0 || details_changed) {
            if (!details_read(dlg)) return 1;
          } else {
            const int16_t scaling = int16_t(std::max(combo_get_sel(dlg, 107), 0));
            usbebbla_set_scaling(row(), working.channel, scaling);
            param_range r = usbebbla_scaling_range(row(), working.channel, scaling);
            int number = working.param;
            param_define(r, 0, ui::item_text(dlg, 901).substr(0, 30).c_str(), number);
          }
          param_edit_dialog(dlg, working.param, 1, 0, 0);
          return 1;
        // A dropped measure ends the dialog with 0, the same as Cancel, so run_details does not
        // store it.
        case 1: ui::end_dialog(dlg, details_read(dlg) ? 1 : 0); return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 71); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2087, nullptr); return 0;
    default: return 0;
  }
}

// Runs the details dialog on the working measure, which the caller must have filled. While the
// dialog is open the measure is published through usbebbla_editing_measure, as it is not in the
// table yet. For a new measure i equals the count: the slot is written here and the caller raises
// the count afterwards.
int run_details(hwnd owner, usbebbla_settings& s, int i) {
  working_index = i;
  usbebbla_editing_measure() = &working;
  const int result = int(lang_dialog_box(owner, details_proc, 2087));
  usbebbla_editing_measure() = nullptr;
  if (result == 1 && i >= 0 && i < usbebbla_max_measures) s.measures[i] = working;
  return result;
}

// ---- measurement list ----

void list_fill(hwnd dlg, const usbebbla_settings& s) {
  // The list has one entry for each measure in table order, so a list position can be used
  // directly as an index into measures.
  ui::list_reset(dlg, 903);
  for (int i = 0; i < s.measure_count; ++i) ui::list_add(dlg, 903, param_name(s.measures[i].param));
  ui::enable_item(dlg, 901, s.measure_count < usbebbla_max_measures);
  ui::enable_item(dlg, 907, s.measure_count > 0);
  ui::enable_item(dlg, 905, s.measure_count > 0);
}

void list_edit(hwnd dlg, usbebbla_settings& s) {
  const int i = ui::list_selection(dlg, 903);
  if (i < 0 || i >= s.measure_count) return;
  // Editing works on a copy, which leaves the stored measure as it was after a Cancel. The list is
  // refilled in both cases, since the parameter button can have renamed the parameter before the
  // Cancel.
  working = s.measures[i];
  if (run_details(dlg, s, i) == 1) s.restart = 1;
  list_fill(dlg, s);
}

intptr_t list_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  usbebbla_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog: {
      char serial[128] = {};
      converter_port_text(serial, sizeof serial, row());
      ui::set_item_text(dlg, 909, serial);
      if (s) list_fill(dlg, *s);
      return 1;
    }
    case ui::msg_command:
      // Without a record the dialog can still be closed with 1 or 2; other commands do nothing.
      if (!s) {
        if (command(wp) == 1 || command(wp) == 2) ui::end_dialog(dlg, 0);
        return 1;
      }
      switch (command(wp)) {
        case 901: {
          if (s->measure_count >= usbebbla_max_measures) return 1;
          working = usbebbla_measure{};
          // Proposes the channel after the last measure's: after channel 4 comes 5. After channel
          // 10 or a digital line the sum is above 10, and the proposal starts again at 1.
          const int last = s->measure_count > 0 ? s->measures[s->measure_count - 1].channel + 1 : 1;
          working.channel = last > usbebbla_channels ? 1 : last;
          working.scan_time = 50000;
          if (run_details(dlg, *s, s->measure_count) == 1) {
            ++s->measure_count;
            s->restart = 1;
          } else {
            // The parameter button may have defined a parameter before the Cancel. It is deleted
            // here, or it would stay in the table with no measure using it.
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
          // The parameter goes first, because the shift below overwrites its number. Removing
          // entry 1 of 4 moves 2 to 1 and 3 to 2, clears slot 3 and leaves a count of 3.
          param_delete(s->measures[i].param);
          for (int k = i; k + 1 < s->measure_count; ++k) s->measures[k] = s->measures[k + 1];
          s->measures[--s->measure_count] = usbebbla_measure{};
          s->restart = 1;
          list_fill(dlg, *s);
          return 1;
        }
        case 1: views_notify(1); ui::end_dialog(dlg, 1); return 1;
        // Added, edited and removed measures are already in the row's record by now, so Cancel
        // does not take them back and the views are told here too.
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 111); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

// ---- block channel ----

int channel_index = 0;  // 0-based, of the block channel being edited
// Noted when the dialog opens. Cancel uses it to tell a parameter that was there before from one
// made by the parameter button in this dialog.
bool channel_had_param = false;

// The channel's scaling and parameter from the dialog.
void channel_store(hwnd dlg, usbebbla_block_channel& c) {
  // The record's array counts channels from 0, while the driver calls, names and ranges count from
  // 1.
  const int channel = channel_index + 1;
  c.scaling = int16_t(std::max(combo_get_sel(dlg, 107), 0));
  usbebbla_set_scaling(row(), channel, c.scaling);
  int number = c.param;
  std::string name = ui::item_text(dlg, 901).substr(0, 30);
  if (name.empty()) name = usbebbla_channel_name(channel);
  param_define(channel_range(channel, c.scaling), 0, name.c_str(), number);
  c.param = number;
  usbebbla_install_hooks(c.param);
}

intptr_t channel_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  usbebbla_settings* s = current();
  usbebbla_block_channel* c = s ? &s->channels[std::clamp(channel_index, 0, usbebbla_channels - 1)] : nullptr;
  switch (msg) {
    case ui::msg_initdialog:
      ui::set_window_text(dlg, lang_text(103));
      if (!c) {
        ui::end_dialog(dlg, 0);
        return 1;
      }
      channel_had_param = c->param != 0;
      ui::set_item_text(dlg, 906, usbebbla_channel_name(channel_index + 1));
      ui::set_item_text(dlg, 901, param_name(c->param));
      fill_scalings(dlg, channel_index + 1, c->scaling);
      ui::set_item_text(dlg, 901, sensor_name(dlg, channel_index + 1));
      return 1;
    case ui::msg_command:
      if (!c) return 0;
      switch (command(wp)) {
        case 107:
          if (notification(wp) == ui::cbn_selchange) ui::set_item_text(dlg, 901, sensor_name(dlg, channel_index + 1));
          return 0;
        case 905:
          // Stored before the editor opens, since a channel that was unused until now has no
          // parameter number to edit.
          channel_store(dlg, *c);
          param_edit_dialog(dlg, c->param, 1, 0, 0);
          return 1;
        case 1:
          channel_store(dlg, *c);
          c->enabled = c->param != 0;
          ui::end_dialog(dlg, 1);
          return 1;
        case 2:
          // Takes back a parameter the 905 button defined for a channel that had none. A channel
          // that already had one keeps what that button stored.
          if (!channel_had_param) {
            param_delete(c->param);
            c->param = 0;
            c->enabled = 0;
          }
          ui::end_dialog(dlg, 0);
          return 1;
        case 900: help_show_topic(dlg, 72); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

// ---- trigger ----

void show_source_units(hwnd dlg) {
  // Shows the units of the scaling the unit has at present for the source channel. A negative
  // current scaling counts as the first, and an empty list leaves the text blank.
  const int channel = combo_get_sel(dlg, 906) + 1;
  const usbebbla_scalings list = usbebbla_channel_scalings(row(), channel);
  const size_t k = size_t(std::max<int>(list.current, 0));
  ui::set_item_text(dlg, 109, k < list.names.size() ? list.names[k].short_name : "");
}

intptr_t trigger_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  usbebbla_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2080, dlg);
      ui::set_window_text(dlg, lang_text(1234));
      if (!s) {
        ui::end_dialog(dlg, 0);
        return 1;
      }
      // A time of 0 marks a trigger that has not been set up: automatic triggering is switched on
      // with 1000 ms. This goes straight into the record, so it remains after a Cancel.
      if (s->auto_trigger_ms == 0) {
        s->auto_trigger = 1;
        s->auto_trigger_ms = 1000;
      }
      ui::check_button(dlg, 912, s->trigger ? 1 : 0);
      // Position 0 is string 123 and position 1 is string 124, the falling edge; OK reads the
      // position back the same way.
      combo_fill_string_range(dlg, 909, 123, 124, s->falling ? 1 : 0);
      ui::list_reset(dlg, 906);
      for (int c = 1; c <= usbebbla_channels; ++c) ui::list_add(dlg, 906, usbebbla_channel_name(c));
      combo_set_sel(dlg, 906, std::clamp(s->source, 1, usbebbla_channels) - 1);
      show_source_units(dlg);
      dlg_set_int(dlg, 910, s->threshold);
      dlg_set_int(dlg, 915, s->delay);
      ui::check_button(dlg, 902, s->auto_trigger ? 1 : 0);
      dlg_set_int(dlg, 901, s->auto_trigger_ms);
      return 1;
    }
    case ui::msg_command:
      switch (command(wp)) {
        case 906:
          if (notification(wp) == ui::cbn_selchange) show_source_units(dlg);
          return 0;
        case 1:
          if (s) {
            s->trigger = ui::button_state(dlg, 912) == 1;
            s->falling = combo_get_sel(dlg, 909) == 1;
            s->source = std::clamp(combo_get_sel(dlg, 906) + 1, 1, usbebbla_channels);
            int32_t v = 0;
            dlg_get_long_checked(v, dlg, 910, 0, 2500);
            s->threshold = v;
            // The delay is a percentage of the block: with 200 samples, 50 starts the block 100
            // samples after the trigger and a negative value starts it before.
            dlg_get_long_checked(v, dlg, 915, -100, 100);
            s->delay = v;
            s->auto_trigger = ui::button_state(dlg, 902) == 1;
            dlg_get_long_checked(v, dlg, 901, 100, 30000);
            s->auto_trigger_ms = v;
          }
          ui::end_dialog(dlg, 1);
          return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 73); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2080, nullptr); return 0;
    default: return 0;
  }
}

// ---- block and streaming ----

bool streaming_dialog = false;
// The choice between radio buttons 130 and 131 is remembered separately for block and streaming
// while the program runs, whichever row is being set up.
int block_keep = 130, streaming_keep = 130;

void channels_fill(hwnd dlg, const usbebbla_settings& s) {
  // The selection is read before the list is emptied and put back afterwards, so the user stays on
  // the channel just edited or cleared.
  const int selected = ui::list_selection(dlg, 903);
  ui::list_reset(dlg, 903);
  for (int c = 0; c < usbebbla_channels; ++c)
    ui::list_add(dlg, 903, usbebbla_channel_name(c + 1) + (s.channels[c].enabled ? "" : lang_text(107)));
  ui::list_select(dlg, 903, selected);
}

int used_channels(const usbebbla_settings& s) {
  int n = 0;
  // Adds one for a flag that is not zero, whatever its value, so the result is a count of channels
  // and not a sum of flags.
  for (const usbebbla_block_channel& c : s.channels) n += c.enabled != 0;
  return n;
}

intptr_t block_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  usbebbla_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2085, dlg);
      if (!s) {
        ui::end_dialog(dlg, 0);
        return 1;
      }
      ui::set_window_text(dlg, lang_text(streaming_dialog ? 1233 : 362));
      // Streaming uses the same template with the two radio buttons disabled and the trigger
      // button hidden. Field 910 then holds the streaming interval in ms, where the block dialog
      // has the total time.
      if (streaming_dialog) {
        ui::enable_item(dlg, 130, false);
        ui::enable_item(dlg, 131, false);
        ui::set_item_text(dlg, 253, "1 to 1000000");
        ui::set_item_text(dlg, 254, "ms, 1 to 60000");
        ui::set_item_text(dlg, 255, lang_text(1231));
        ui::show_item(dlg, 1001, false);
        if (s->samples == 0) s->samples = 500;
        if (s->streaming_interval == 0) s->streaming_interval = 1;
        dlg_set_long(dlg, 910, s->streaming_interval);
      } else {
        ui::set_item_text(dlg, 253, "10 to 200000");
        ui::set_item_text(dlg, 254, "up to 100000000");
        // Zeros are replaced in the record itself when the dialog opens, so these defaults remain
        // even if it is cancelled.
        if (s->samples == 0) s->samples = 1000;
        if (s->total_time == 0) s->total_time = 1;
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
          // A double click goes on to the edit case below; other notifications of the list end
          // here.
          if (notification(wp) != ui::lbn_dblclk) return 0;
          [[fallthrough]];
        case 907: {
          const int c = ui::list_selection(dlg, 903);
          if (c < 0 || c >= usbebbla_channels) return 1;
          // The channel dialog learns its channel from this variable, so it must be set before the
          // dialog opens. That dialog writes to the record itself, which is why its result is not
          // used.
          channel_index = c;
          lang_dialog_box(dlg, channel_proc, 2103);
          channels_fill(dlg, *s);
          return 1;
        }
        case 902: {
          const int c = ui::list_selection(dlg, 903);
          if (c < 0 || c >= usbebbla_channels) return 1;
          // Deleted before the reset, which wipes the parameter's number. The channel is cleared
          // at once and a later Cancel does not restore it.
          param_delete(s->channels[c].param);
          s->channels[c] = usbebbla_block_channel{};
          channels_fill(dlg, *s);
          return 1;
        }
        case 1001: lang_dialog_box(dlg, trigger_proc, 2080); return 1;
        case 1: {
          const int keep = ui::button_state(dlg, 131) == 1 ? 131 : 130;
          (streaming_dialog ? streaming_keep : block_keep) = keep;
          // Gives the shared validation a way to ask what this row's driver grants for a time and
          // a sample count, without knowing the row.
          const auto granted = [&](uint32_t us, uint32_t n) { return granted_time(*s, us, n); };
          const bool ok = streaming_dialog ? enumerated::validate_streaming(dlg, *s, used_channels(*s), granted)
                                           : enumerated::validate_block(dlg, *s, used_channels(*s) > 0, granted);
          // Input that does not pass leaves the dialog open, with neither a restart asked for nor
          // the views told.
          if (!ok) return 1;
          s->restart = 1;
          views_notify(1);
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 72); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2085, nullptr); return 0;
    default: return 0;
  }
}

int run_block(hwnd owner, bool streaming) {
  // Set before the dialog opens, because block_proc reads it while filling the controls and again
  // on OK.
  streaming_dialog = streaming;
  return int(lang_dialog_box(owner, block_proc, 2085));
}

}  // namespace

int usbebbla_device_setup(hwnd owner, int r) {
  // Set first, since the dialogs opened below look up their record through it. Modes 0 and 1 use
  // the measurement list, 2 streaming and 3 the block dialog; another mode returns 0 with nothing
  // shown.
  converter_current = r;
  switch (sampling_mode()) {
    case 0: case 1: return int(lang_dialog_box(owner, list_proc, 2102));
    case 2: return run_block(owner, true);
    case 3: return run_block(owner, false);
    default: return 0;
  }
}

int usbebbla_device_edit_param(hwnd owner, int param) {
  int result = 0;
  const int mode = sampling_mode();
  for (int r = 0; r < converter_rows; ++r) {
    usbebbla_settings* s = usbebbla_record(r);
    // Rows without a record or without a working link are passed over, and so is a parameter
    // number of 0 or less, which unused measures and channels carry.
    if (!s || param <= 0 || converter_table[r].link_state != link_normal) continue;
    if (mode == 0 || mode == 1) {
      for (int i = 0; i < std::clamp(s->measure_count, 0, usbebbla_max_measures); ++i) {
        if (s->measures[i].param != param) continue;
        // Both the working copy and converter_current have to be set before run_details: the
        // dialog edits the first and finds its row through the second.
        working = s->measures[i];
        converter_current = r;
        result = run_details(owner, *s, i);
        if (result == 1) s->restart = 1;
      }
    } else {
      // In these modes the whole block or streaming dialog opens, not the dialog of the one
      // channel that feeds the parameter.
      bool fed = false;
      for (const usbebbla_block_channel& c : s->channels) fed = fed || c.param == param;
      if (!fed) continue;
      converter_current = r;
      result = run_block(owner, mode == 2);
    }
  }
  // The search goes on after a match, so with several matches this is the result of the last
  // dialog shown.
  return result;
}
