// The measurement list and measurement details dialogs of the
// parallel-port converters, one pair for every model: the list of a row's
// measures with Add, Edit and Delete, and the details of one measure on an
// edit copy (name, channel, range, kind, scan time and its parameter).
#include <algorithm>
#include <cstdio>
#include <string>

#include "app/bindings/classic/parallel_binding.h"
#include "app/core/calc.h"
#include "app/core/convtable.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/sampling.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

namespace parallel_binding {

namespace dialog_help {

// The window registry holds the dialogs of template ids 1991 to 2101.
void registry_set(int id, hwnd dlg) {
  // Other ids are passed over silently, so the dialog procedures can call this for any template,
  // with null on destroy to clear the entry.
  if (id >= 1991 && id <= 2101) window_registry_set(id, dlg);
}

intptr_t help(hwnd dlg, int topic) {
  // Topic 0 means there is no help, and the 0 returned tells the dialog that the command was not
  // handled.
  if (topic == 0) return 0;
  help_show_topic(dlg, topic);
  return 1;
}

void fill(hwnd dlg, int item, const std::vector<std::string>& texts, int selection) {
  ui::list_reset(dlg, item);
  for (const std::string& t : texts) ui::list_add(dlg, item, t);
  // An index outside the list goes to the nearest entry: of three texts, 5 selects 2 and -1
  // selects 0. The size becomes an int before the subtraction because an unsigned 0 - 1 would
  // wrap, and the inner max keeps the upper bound from falling below 0 for an empty list.
  ui::list_select(dlg, item, std::clamp(selection, 0, std::max(0, int(texts.size()) - 1)));
}

std::string text(int id) {
  char buffer[256] = {};
  lang_load_string(buffer, sizeof buffer, id);
  return buffer;
}

}  // namespace dialog_help

std::string model::default_name(const settings&, const measure& m) const {
  char text[48];
  std::snprintf(text, sizeof text, "Channel %d", m.channel);
  return text;
}

namespace {

// The dialog in use (the dialogs are modal, one at a time on the UI thread).
struct session {
  // The details dialog changes edit and not the row's measure; the callers of run_details copy it
  // back only when the result is 1. Selection is the list position to show after the next refresh.
  model* m = nullptr;
  int row = -1;
  int selection = 0;
  measure edit;
};
// setup and edit_param save the whole session and restore it afterwards, so one can be called
// while a dialog of the other is open.
session current;

settings* row_block() { return current.m ? current.m->block(current.row) : nullptr; }

using namespace dialog_help;

// Reads the details into the edit copy and (re)defines its parameter.
void read_details(hwnd dlg) {
  model& m = *current.m;
  settings* s = row_block();
  if (s == nullptr) return;
  measure& e = current.edit;
  // List positions start at 0 and the stored numbers at first_channel and first_range. An empty
  // list means the model offers no choice, and the value in the copy stays.
  if (!m.channel_names(*s).empty()) e.channel = std::max(0, ui::list_selection(dlg, 906)) + m.first_channel;
  if (!m.range_names(*s).empty()) e.range = std::max(0, ui::list_selection(dlg, 903)) + m.first_range;
  // Asked after channel and range are stored, since the kinds offered can depend on them. The list
  // was filled on opening, so its position is checked against the size of this new set.
  const auto kinds = m.kinds(*s, e);
  const int k = ui::list_selection(dlg, 902);
  if (k >= 0 && size_t(k) < kinds.size()) e.kind = kinds[size_t(k)].second;
  dlg_get_long_checked(e.scan_time, dlg, 904, m.dialog.scan_min, m.dialog.scan_max);
  std::string name = serial_binding::name_field(dlg, 901);
  if (name.empty()) {
    // The default is built from the channel just read, and it is written back so the edit shows
    // the name the parameter gets.
    name = m.default_name(*s, e);
    ui::set_item_text(dlg, 901, name);
  }
  // The range comes from the finished copy, so this stays last. The parameter number is kept in
  // the copy until the caller stores or drops it.
  param_define(m.measure_range(*s, e), 0, name.c_str(), e.param_no);
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  model& m = *current.m;
  const int id = m.dialog.details_template;
  switch (msg) {
    case ui::msg_initdialog: {
      registry_set(id, dlg);
      settings* s = row_block();
      if (s == nullptr) return 1;
      measure& e = current.edit;
      ui::set_item_text(dlg, 901, e.param_no ? param_name(e.param_no) : "");
      const auto channels = m.channel_names(*s);
      fill(dlg, 906, channels, e.channel - m.first_channel);
      ui::enable_item(dlg, 906, !channels.empty());
      const auto ranges = m.range_names(*s);
      fill(dlg, 903, ranges, e.range - m.first_range);
      ui::enable_item(dlg, 903, !ranges.empty());
      // Each kind pairs a text id with the value stored in the measure. A value that is not
      // offered shows the first entry.
      const auto kinds = m.kinds(*s, e);
      std::vector<std::string> texts;
      int at = 0;
      for (size_t i = 0; i < kinds.size(); ++i) {
        texts.push_back(text(kinds[i].first));
        if (kinds[i].second == e.kind) at = int(i);
      }
      fill(dlg, 902, texts, at);
      dlg_set_long(dlg, 904, e.scan_time);
      return 1;
    }
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 1: read_details(dlg); ui::end_dialog(dlg, 1); return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 905:
          // A new measure may have no parameter yet; reading the details defines it before the
          // parameter dialog needs its number.
          read_details(dlg);
          param_edit_dialog(dlg, current.edit.param_no, 1, current.edit.kind < 2 ? 1 : 0, 0);
          ui::set_item_text(dlg, 901, param_name(current.edit.param_no));
          return 1;
        case 900: return help(dlg, m.dialog.details_help);
        default: return 0;
      }
    case ui::msg_destroy: registry_set(id, nullptr); return 0;
    default: return 0;
  }
}

int run_details(hwnd owner) {
  // A model may show a details dialog of its own: 0 or more is its result, and a negative value
  // asks for the common one.
  const int own = current.m->details_dialog(owner, current.row, current.edit);
  if (own >= 0) return own;
  return int(lang_dialog_box(owner, details_proc, current.m->dialog.details_template));
}

void refresh_list(hwnd dlg) {
  settings* s = row_block();
  char port[80] = {};
  converter_port_text(port, sizeof port, current.row);
  ui::set_item_text(dlg, 909, port);
  ui::list_reset(dlg, 903);
  const int count = s ? std::min(s->count, current.m->max_measures) : 0;
  for (int i = 0; i < count; ++i) ui::list_add(dlg, 903, param_name(s->measures[i].param_no));
  // A selection past the end goes back to the first entry, as after a cancelled Add, which had
  // pointed at the entry not made, or after deleting the last one.
  if (current.selection >= count) current.selection = 0;
  if (count > 0) ui::list_select(dlg, 903, current.selection);
  ui::enable_item(dlg, 907, count > 0);
  ui::enable_item(dlg, 905, count > 0);
  // Add is off once the row is full; add_measure checks the limit again for itself.
  ui::enable_item(dlg, 901, count < current.m->max_measures);
}

void add_measure(hwnd dlg) {
  model& m = *current.m;
  settings* s = row_block();
  if (s == nullptr || s->count >= m.max_measures) return;
  current.edit = m.dialog.fresh;
  if (m.dialog.channel_follows) {
    const int channels = int(m.channel_names(*s).size());
    const int next = s->count > 0 ? s->measures[s->count - 1].channel + 1 : m.first_channel;
    // The next channel after the last measure's, going round at the end: with first_channel 1 and
    // four channels, 4 gives 5, which is not below 1 + 4, so the new measure starts at 1.
    current.edit.channel = next >= m.first_channel + channels ? m.first_channel : next;
  }
  current.selection = s->count;
  if (run_details(dlg) == 1) {
    s->measures[s->count++] = current.edit;
    s->list_changed = 1;
  } else {
    // The details may already have defined a parameter through 905, and no measure would own it
    // after a Cancel.
    serial_binding::drop_param(current.edit.param_no);
  }
  refresh_list(dlg);
}

void delete_measure(hwnd dlg) {
  settings* s = row_block();
  const int sel = ui::list_selection(dlg, 903);
  if (s == nullptr || sel < 0 || sel >= s->count) return;
  const int param = s->measures[sel].param_no;
  // Done before drop_param, because the name is looked up while the parameter is still defined.
  if (param != 0) calc_forget_param(param, param_name(param));
  serial_binding::drop_param(s->measures[sel].param_no);
  // Closes the gap so the measures stay contiguous: with four measures and position 1 deleted, 2
  // and 3 move to 1 and 2 and the count becomes 3.
  std::copy(s->measures + sel + 1, s->measures + s->count, s->measures + sel);
  --s->count;
  s->list_changed = 1;
  refresh_list(dlg);
}

void edit_measure(hwnd dlg) {
  settings* s = row_block();
  const int sel = ui::list_selection(dlg, 903);
  if (s == nullptr || sel < 0 || sel >= s->count) return;
  current.selection = sel;
  current.edit = s->measures[sel];
  // The measure is replaced and the list marked as changed only after OK.
  if (run_details(dlg) == 1) {
    s->measures[sel] = current.edit;
    s->list_changed = 1;
  }
  refresh_list(dlg);
}

intptr_t list_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  model& m = *current.m;
  const int id = m.dialog.list_template;
  switch (msg) {
    case ui::msg_initdialog:
      registry_set(id, dlg);
      current.selection = 0;
      refresh_list(dlg);
      return 1;
    case 1027: refresh_list(dlg); return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 901: add_measure(dlg); return 1;
        case 905: delete_measure(dlg); return 1;
        case 903:
          // Only a double click goes on to Edit; a plain selection change ends here.
          if (ui::hiword(wp) != ui::lbn_dblclk) return 1;
          [[fallthrough]];
        case 907: edit_measure(dlg); return 1;
        case 1: views_notify(1); ui::end_dialog(dlg, 1); return 1;
        // Added, edited and deleted measures are in the settings at once, so Cancel does not undo
        // them and the views are told in both cases.
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        case 900: return help(dlg, m.dialog.list_help);
        default: return 0;
      }
    case ui::msg_destroy: registry_set(id, nullptr); return 0;
    default: return 0;
  }
}

}  // namespace

int setup(model& m, hwnd owner, int row) {
  // From block_setup_mode upward the block dialog takes over. It works on the first row, so the
  // row passed in is not used.
  if (sampling_mode() >= m.block_setup_mode) return block_setup(m, owner);
  if (m.block(row) == nullptr || m.dialog.list_template == 0) return 0;
  const session outer = current;
  current = session{&m, row, 0, {}};
  converter_current = row;
  const intptr_t result = lang_dialog_box(owner, list_proc, m.dialog.list_template);
  current = outer;
  return result == 1 ? 1 : 0;
}

int edit_param(model& m, hwnd owner, int param) {
  if (param <= 0) return 0;
  if (sampling_mode() >= m.block_setup_mode) {
    const settings* s = m.block(0);
    // In block mode a parameter belongs to this converter only if a slot of the first row holds
    // it; find returns the end of the slots when none does.
    if (s != nullptr && std::find(s->param_no, s->param_no + m.block_channels, param) != s->param_no + m.block_channels)
      return block_setup(m, owner);
    return 0;
  }
  if (m.dialog.details_template == 0) return 0;
  int result = 0;
  for (int row = 0; row < converter_rows; ++row) {
    settings* s = m.block(row);
    if (s == nullptr) continue;
    for (int i = 0; i < std::min(s->count, m.max_measures); ++i) {
      if (s->measures[i].param_no != param) continue;
      const session outer = current;
      // Opens the details directly, without the list, on a copy of the measure found.
      current = session{&m, row, i, s->measures[i]};
      converter_current = row;
      result = run_details(owner);
      if (result == 1) {
        // The edited copy must be taken before the outer session is restored, as that overwrites
        // current.edit.
        s->measures[i] = current.edit;
        s->list_changed = 1;
      }
      current = outer;
    }
  }
  return result;
}

}  // namespace parallel_binding
