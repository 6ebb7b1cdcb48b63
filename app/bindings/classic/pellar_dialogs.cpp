// The Pellar converters' measurement details dialog: the measure's name,
// channel, range, kind and scan time, and for a phase the range of the
// other channel it is measured against; the frequency band its scan time
// can measure; its parameter (re)defined on every read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/bindings/classic/parallel_binding.h"
#include "app/bindings/classic/pellar.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/sampling.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;
using namespace parallel_binding::dialog_help;

namespace pellar_binding {

namespace {

// Runs two modal dialogs, one for a single measure and one for the triggered block, and writes
// what is entered into the caller's structs. Each entry function at the end puts pointers into a
// session global, runs the dialog procedure, then restores the previous session. On opening, the
// procedure fills the controls while starting is set, then reads them back once, so that
// parameters, limits and dependent texts agree. Later changes go through read or read_block, which
// also define the parameters; the sensor buttons depend on that having happened.
constexpr int details_template = 2037;

// The dialog in use (modal, one at a time on the UI thread).
struct session {
  pellar_settings* s = nullptr;
  parallel_binding::measure* e = nullptr;
  int help = 0;
  // Set while the controls are being filled, so that notifications sent meanwhile do not make read
  // store half-filled fields.
  bool starting = false;
};
session current;

// The unit's ranges without "off": their stored values and names.
std::vector<int> ranges(const pellar_settings& s) {
  // The list is copied before "off" is removed, since range_list returns a shared table. Positions
  // here are therefore one less than in range_list.
  std::vector<int> v = range_list(s.range_count);
  v.erase(v.begin());
  return v;
}
std::vector<std::string> range_names(const pellar_settings& s) {
  std::vector<std::string> names;
  const std::vector<int>& ids = range_strings(s.range_count);
  // Starts at 1 to leave out "off", which keeps the names in step with ranges().
  for (size_t i = 1; i < ids.size(); ++i) names.push_back(text(ids[i]));
  return names;
}
int position_of(const pellar_settings& s, int stored) {
  const std::vector<int> v = ranges(s);
  const auto at = std::find(v.begin(), v.end(), stored);
  // A range the unit's list lacks shows as the first entry.
  return at == v.end() ? 0 : int(at - v.begin());
}
int stored_at(const pellar_settings& s, hwnd dlg, int item) {
  const std::vector<int> v = ranges(s);
  const int i = ui::list_selection(dlg, item);
  // A selection outside the list, such as a negative one for none, is moved to the nearest end.
  return v[size_t(std::clamp(i, 0, int(v.size()) - 1))];
}
// The kinds offered: every one, or only the mean when the sampling is quick.
std::vector<int> kinds() { return sampling_is_quick() ? std::vector<int>{0} : std::vector<int>{0, 1, 2, 3, 4}; }
int selected_kind(hwnd dlg) {
  const std::vector<int> k = kinds();
  // The list position has to go through kinds(), because the list holds just the mean when
  // sampling is quick.
  return k[size_t(std::clamp(ui::list_selection(dlg, 902), 0, int(k.size()) - 1))];
}

void show_texts(hwnd dlg) {
  const int channel = std::clamp(ui::list_selection(dlg, 928), 0, 1);
  // Strings 104 and 105 name channels A and B, so 104 + channel is the measured channel and 105 -
  // channel the other one: for channel 1 they give 105 and 104.
  ui::set_item_text(dlg, 930, text(104 + channel));
  const bool phase = selected_kind(dlg) == 4;
  ui::enable_item(dlg, 927, phase);
  ui::set_item_text(dlg, 931, phase ? text(105 - channel) : "");
  ui::set_item_text(dlg, 929, phase ? text(412) + " " + text(105 - channel) : "");
}

// Copies the controls into the measure and defines its parameter, so it has to run before anything
// uses e.param_no, as the sensor button does.
void read(hwnd dlg) {
  if (current.starting) return;
  pellar_settings& s = *current.s;
  parallel_binding::measure& e = *current.e;
  e.channel = std::clamp(ui::list_selection(dlg, 928), 0, 1);
  e.range = stored_at(s, dlg, 926);
  e.reference = stored_at(s, dlg, 927);
  e.kind = selected_kind(dlg);
  dlg_get_long_checked(e.scan_time, dlg, 904, 10, 60000000);
  // A copy with its kind set to 3 makes measure_record give the frequency band whatever the kind
  // selected. The scan time must have been read before this.
  parallel_binding::measure hz = e;
  hz.kind = 3;
  const param_range band = measure_record(s, hz);
  char t[64] = "";
  if (!sampling_is_quick()) std::snprintf(t, sizeof t, "%0.0f .. %0.0f Hz", double(band.min), double(band.max));
  ui::set_item_text(dlg, 141, t);
  std::string name = serial_binding::name_field(dlg, 901);
  // An empty name is replaced by the channel's, in the field as well, so the parameter is not
  // defined without a name.
  if (name.empty()) {
    name = text(104 + e.channel);
    ui::set_item_text(dlg, 901, name);
  }
  param_define(measure_record(s, e), 0, name.c_str(), e.param_no);
}

// The range whose full scale covers the parameter's sensor span.
void range_from_sensor(hwnd dlg) {
  pellar_settings& s = *current.s;
  parallel_binding::measure& e = *current.e;
  const int span = param_sensor_raw_span(e.param_no);
  if (span <= 0) return;
  const bool volts = std::strcmp(range_record(e.range).units, "V") == 0;
  // The span is taken to be in the unit of the current range and is converted to millivolts: 3 on
  // a volt range becomes 3000, which selects the 5 V range.
  e.range = range_for_span(s.range_count, float(span) * (volts ? 1000.0f : 1.0f));
  // The list must follow e.range, because the next read takes the range from the list again.
  ui::list_select(dlg, 926, position_of(s, e.range));
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      registry_set(details_template, dlg);
      pellar_settings& s = *current.s;
      parallel_binding::measure& e = *current.e;
      current.starting = true;
      ui::set_item_text(dlg, 901, e.param_no ? param_name(e.param_no) : "");
      fill(dlg, 928, {text(104), text(105)}, e.channel);
      fill(dlg, 926, range_names(s), position_of(s, e.range));
      // A reference range has meaning for a phase alone; for another kind the list starts at the
      // measure's own range.
      fill(dlg, 927, range_names(s), position_of(s, e.kind == 4 ? e.reference : e.range));
      std::vector<std::string> kind_names;
      int at = 0;
      for (int k : kinds()) {
        // Finds the position of the stored kind among those offered. One that is not offered
        // leaves position 0, the mean.
        if (k == e.kind) at = int(kind_names.size());
        kind_names.push_back(text(91 + k));
      }
      fill(dlg, 902, kind_names, at);
      dlg_set_long(dlg, 904, e.scan_time);
      current.starting = false;
      read(dlg);
      show_texts(dlg);
      return 1;
    }
    case ui::msg_command: {
      const int id = ui::loword(wp), code = ui::hiword(wp);
      switch (id) {
        case 928:
          if (code != ui::cbn_selchange) return 1;
          // In a phase the two ranges change places with the channels, so each physical channel
          // keeps its range: with A on 1 V and B on 5 V, choosing B shows 5 V as the measured
          // range and 1 V as the reference.
          if (selected_kind(dlg) == 4) {
            const int a = ui::list_selection(dlg, 926), b = ui::list_selection(dlg, 927);
            ui::list_select(dlg, 926, b);
            ui::list_select(dlg, 927, a);
          }
          show_texts(dlg);
          return 1;
        case 902:
          if (code == ui::cbn_selchange) show_texts(dlg);
          return 1;
        case 904: read(dlg); return 1;
        case 905:
          // The read comes first so that there is a parameter to edit, and the range is fitted
          // afterwards because the edit may change the sensor span.
          read(dlg);
          param_edit_dialog(dlg, current.e->param_no, 1, current.e->kind < 2 ? 1 : 0, 0);
          range_from_sensor(dlg);
          return 1;
        case 1: read(dlg); ui::end_dialog(dlg, 1); return 1;
        // Closes without a last read. Earlier reads have already changed the measure, so the
        // caller has to go by the result.
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: return help(dlg, current.help);
        default: return 0;
      }
    }
    case ui::msg_destroy: registry_set(details_template, nullptr); return 0;
    default: return 0;
  }
}

// ---- the block dialog ----

constexpr int block_template = 2039;

// The block dialog's counterpart of session; s points at the settings being edited, and trigger is
// called when the trigger button is pressed.
struct block_session {
  pellar_settings* s = nullptr;
  int help = 0;
  std::function<void(hwnd)> trigger;
  bool starting = false;
};
block_session blk;

int& slot_range(pellar_settings& s, int slot) { return slot == 0 ? s.range_a : s.range_b; }
int32_t& slot_acdc(pellar_settings& s, int slot) { return slot == 0 ? s.acdc_a : s.acdc_b; }

// The timebase list as the block dialog offers it (timebase_number gives
// the number of a position).
void fill_timebases(hwnd dlg, const pellar_settings& s) {
  std::vector<std::string> texts;
  // Starts at timebase 1 when the fastest is left out, so that list positions match what
  // timebase_number expects.
  for (int t = timebase_number(s, 0); t < s.timebase_count; ++t) texts.push_back(time_text(s.timebases[t]));
  fill(dlg, 913, texts, s.timebase);
}

void block_texts(hwnd dlg, const pellar_settings& s) {
  const int t = std::clamp(timebase_number(s, s.timebase), 0, std::max(0, s.timebase_count - 1));
  // Oversampling lengthens each sample: 100 ns with a factor of 4 shows 400 ns, and 500 such
  // samples show 200 us.
  const double one = s.timebase_count > 0 ? double(s.timebases[t]) * std::max(1, s.oversample) : 0;
  ui::set_item_text(dlg, 933, time_text(one));
  ui::set_item_text(dlg, 910, time_text(one * s.no_of_samples));
}

// Stores the controls in the settings, defines or drops the two parameters and refreshes what
// depends on them. Oversampling is read before the sample count because it sets that count's upper
// limit.
void read_block(hwnd dlg) {
  if (blk.starting) return;
  pellar_settings& s = *blk.s;
  // Has to be taken before the ranges change below, since timebase_number depends on them.
  const bool two_before = timebase_number(s, 0) == 1;
  s.timebase = std::max(0, ui::list_selection(dlg, 913));
  const std::vector<int>& list = range_list(s.range_count);
  for (int slot = 0; slot < 2; ++slot) {
    slot_acdc(s, slot) = ui::list_selection(dlg, 916 + slot) == 1 ? 1 : 0;
    const int at = ui::list_selection(dlg, 905 + slot);
    slot_range(s, slot) = list[size_t(std::clamp(at, 0, int(list.size()) - 1))];
    if (slot_range(s, slot) != 0) {
      std::string name = serial_binding::name_field(dlg, 901 + slot);
      if (name.empty()) {
        name = text(104 + slot);
        ui::set_item_text(dlg, 901 + slot, name);
      }
      param_define(range_record(slot_range(s, slot)), 0, name.c_str(), s.param_no[slot]);
    } else {
      // Turning a channel off gives up its parameter and clears the name, so turning it on again
      // starts from the default name.
      serial_binding::drop_param(s.param_no[slot]);
      ui::set_item_text(dlg, 901 + slot, "");
    }
    ui::enable_item(dlg, 916 + slot, slot_range(s, slot) != 0);
    ui::enable_item(dlg, 920 + slot, slot_range(s, slot) != 0);
  }
  // The list without its fastest timebase when both channels are in use
  // (product 212 of suffix 100): the same timebase stays selected.
  const bool two_now = timebase_number(s, 0) == 1;
  if (two_before != two_now) {
    // Position 3 becomes 2 when the second channel is turned on, and 2 + 1 is still timebase 3.
    // Position 0 stays 0, which then means the next slower timebase.
    s.timebase = std::max(0, s.timebase + (two_now ? -1 : 1));
    // Refilling the list must not lead back into read_block while the position is being moved.
    blk.starting = true;
    fill_timebases(dlg, s);
    blk.starting = false;
  }
  // Read into a local, so the setting stays as it was when the field is not accepted.
  int over = s.oversample;
  if (dlg_get_int_clamped(over, dlg, 943, 1, 16)) s.oversample = over;
  // A unit with 32000 samples and oversampling 4 allows 8000. The floor of 10 keeps the upper
  // limit from falling below the lower one.
  const int32_t most = std::max<int32_t>(10, s.max_samples / std::max(1, s.oversample));
  dlg_get_long_checked(s.no_of_samples, dlg, 914, 10, most);
  block_texts(dlg, s);
}

intptr_t block_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      registry_set(block_template, dlg);
      pellar_settings& s = *blk.s;
      blk.starting = true;
      if (s.no_of_samples == 0) s.no_of_samples = 500;
      if (s.oversample == 0) s.oversample = 1;
      std::vector<std::string> names;
      for (int id : range_strings(s.range_count)) names.push_back(text(id));
      const std::vector<int>& list = range_list(s.range_count);
      for (int slot = 0; slot < 4; ++slot) {
        // Rows 2 and 3 of the template have no channel on these units, so their controls are
        // hidden.
        if (slot >= 2) {
          for (int item : {901, 905, 916, 920}) ui::show_item(dlg, item + slot, false);
          continue;
        }
        ui::set_item_text(dlg, 901 + slot, s.param_no[slot] ? param_name(s.param_no[slot]) : "");
        // This list does contain "off", so positions are those of range_list itself, and a range
        // not found shows as off.
        const auto at = std::find(list.begin(), list.end(), slot_range(s, slot));
        fill(dlg, 905 + slot, names, at == list.end() ? 0 : int(at - list.begin()));
        fill(dlg, 916 + slot, {text(125), text(126)}, slot_acdc(s, slot) ? 1 : 0);
        // The coupling choice is hidden on a unit without relays.
        ui::show_item(dlg, 916 + slot, s.has_relays != 0);
      }
      fill_timebases(dlg, s);
      dlg_set_long(dlg, 914, s.no_of_samples);
      dlg_set_int(dlg, 943, s.oversample);
      blk.starting = false;
      read_block(dlg);
      return 1;
    }
    case ui::msg_command: {
      const int id = ui::loword(wp), code = ui::hiword(wp);
      switch (id) {
        case 905: case 906: case 916: case 917: case 913:
          if (code == ui::cbn_selchange) read_block(dlg);
          return 1;
        case 914: case 943:
          // Numbers are read when the field loses the focus, not on each keystroke, so a
          // half-typed value is not checked against the limits.
          if (code == ui::en_killfocus) read_block(dlg);
          return 1;
        case 920: case 921: {
          const int slot = id - 920;
          pellar_settings& s = *blk.s;
          // Gives the channel its parameter if it is on. With the channel off there is none, and
          // the button does nothing more.
          read_block(dlg);
          if (s.param_no[slot] == 0) return 1;
          param_edit_dialog(dlg, s.param_no[slot], 1, 1, 0);
          const int span = param_sensor_raw_span(s.param_no[slot]);
          if (span > 0) {
            const bool volts = std::strcmp(range_record(slot_range(s, slot)).units, "V") == 0;
            const std::vector<int>& list = range_list(s.range_count);
            const int r = range_for_span(s.range_count, float(span) * (volts ? 1000.0f : 1.0f));
            // range_for_span returns a member of this same list, so the search finds it. The
            // second read_block then takes the new range from the control and defines the
            // parameter with it.
            ui::list_select(dlg, 905 + slot, int(std::find(list.begin(), list.end(), r) - list.begin()));
            read_block(dlg);
          }
          return 1;
        }
        case 1001: blk.trigger(dlg); return 1;
        case 1: read_block(dlg); views_notify(1); ui::end_dialog(dlg, 1); return 1;
        // read_block writes straight into the settings, so earlier changes remain after a cancel
        // and the views are told here too.
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        case 900: return help(dlg, blk.help);
        default: return 0;
      }
    }
    case ui::msg_destroy: registry_set(block_template, nullptr); return 0;
    default: return 0;
  }
}

}  // namespace

int details_dialog(hwnd owner, pellar_settings& s, parallel_binding::measure& e, int help) {
  // The outer session is kept and put back, so a nested call does not leave current pointing at a
  // measure that is gone.
  const session outer = current;
  current = session{&s, &e, help, false};
  const intptr_t r = lang_dialog_box(owner, details_proc, details_template);
  current = outer;
  // Any result other than 1, including a dialog that did not open, counts as cancelled.
  return r == 1 ? 1 : 0;
}

int block_dialog(hwnd owner, pellar_settings& s, int help, const std::function<void(hwnd)>& trigger) {
  const block_session outer = blk;
  // The callback is copied into the session, and the assignment of outer afterwards releases that
  // copy with whatever it captured.
  blk = block_session{&s, help, trigger, false};
  const intptr_t r = lang_dialog_box(owner, block_proc, block_template);
  blk = outer;
  return r == 1 ? 1 : 0;
}

}  // namespace pellar_binding
