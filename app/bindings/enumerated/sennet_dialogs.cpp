// The Sennet row's dialogs: the channel list of real-time sampling, the
// streaming dialog with its timing check, and the dialogs of one input, one
// digital line and one streamed input. They edit the row's record at once;
// the next request or collect sends what changed to the unit.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/bindings/enumerated/sennet.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/sampling.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;

namespace {

// Dialog-private messages: refresh the row of input `lparam` / line `lparam`.
constexpr uint32_t msg_refresh_input = 1025;
constexpr uint32_t msg_refresh_line = 1026;

// The channels and streaming dialogs use 903 for their list, while the dialog of one input uses
// the same number for its range combo, so helpers that take id_list belong to the two list
// dialogs.
constexpr int id_list = 903;

std::string caption() { return lang_text(23); }
int command(ui::wparam wp) { return ui::loword(wp); }
int notification(ui::wparam wp) { return ui::hiword(wp); }
// The record is looked up through converter_current at each call and can be nullptr, so callers
// test it, and look it up again after a nested dialog has run.
sennet_settings* current() { return sennet_record(converter_current); }

// The caption of the 16-input variant: its first "0" becomes "4".
void fit_caption(hwnd dlg, const sennet_settings& s) {
  if (s.variant != 24) return;
  std::string text = ui::window_text(dlg).substr(0, 254);
  const size_t zero = text.find('0');
  if (zero == std::string::npos) return;
  text[zero] = '4';
  ui::set_window_text(dlg, text);
}

// The dialog's start for a row without a record: a warning and the end.
bool refuse_without_record(hwnd dlg, const sennet_settings* s) {
  if (s) return false;
  lang_message_box(dlg, 450, caption().c_str(), ui::mb_ok | ui::mb_iconwarning);
  ui::end_dialog(dlg, 0);
  return true;
}

// The counts come from the record and are clamped to the array sizes, so a loop or a row index
// bounded by these two helpers cannot run past analog[] or digital[].
int inputs_of(const sennet_settings& s) { return std::clamp(s.analog_count, 0, sennet_max_analog); }
int lines_of(const sennet_settings& s) { return std::clamp(s.digital_count, 0, sennet_max_digital); }

// ---- the list of inputs and lines (channels and streaming dialogs) ----

void list_columns(hwnd dlg, bool with_conversion_time) {
  static const int ids[5] = {74, 75, 76, 77, 78};
  static const int widths[5] = {116, 116, 56, 76, 100};
  // The streaming list leaves out the fifth column because there one conversion time applies to
  // the whole scan; set_cells looks at the column count to tell the two lists apart.
  const int n = with_conversion_time ? 5 : 4;
  for (int c = 0; c < n; ++c) ui::listview_add_column(dlg, id_list, c, lang_text(ids[c]), widths[c]);
}

void list_rows(hwnd dlg, const sennet_settings& s) {
  for (int i = 0; i < inputs_of(s); ++i) {
    const int r = ui::listview_insert_row(dlg, id_list, i, lang_format(96, "d", i + 1));
    ui::listview_set_cell(dlg, id_list, r, 1, lang_text(98));
  }
  for (int j = 0; j < lines_of(s); ++j) ui::listview_insert_row(dlg, id_list, inputs_of(s) + j, lang_format(97, "d", j + 1));
  // The refreshes are posted after the rows have been inserted, because refreshing an even input
  // can also write to the row of its partner, i + 1.
  for (int i = 0; i < inputs_of(s); ++i) ui::post_message(dlg, msg_refresh_input, 0, ui::lparam(i));
  for (int j = 0; j < lines_of(s); ++j) ui::post_message(dlg, msg_refresh_line, 0, ui::lparam(j));
}

void set_cells(hwnd dlg, int row, const std::string& c1, const std::string& c2, const std::string& c3,
               const std::string& c4) {
  ui::listview_set_cell(dlg, id_list, row, 1, c1);
  ui::listview_set_cell(dlg, id_list, row, 2, c2);
  ui::listview_set_cell(dlg, id_list, row, 3, c3);
  if (ui::listview_column_count(dlg, id_list) > 4) ui::listview_set_cell(dlg, id_list, row, 4, c4);
}

// Redraws one input's row from the record. An even input also brings the row of its pair's second
// input up to date; follow_partner = false limits the call to the row itself, except that an
// enabled differential input still marks its partner's row. An index outside the inputs is
// ignored, which lets callers pass row + 1 unchecked.
void refresh_input(hwnd dlg, const sennet_settings& s, int i, bool follow_partner = true) {
  if (i < 0 || i >= inputs_of(s)) return;
  ui::set_item_text(dlg, 909, converter_table[converter_current].serial);
  const sennet_analog_channel& a = s.analog[i];
  const bool has_partner = i % 2 == 0 && i + 1 < inputs_of(s);
  if (a.enabled && a.available) {
    ui::listview_set_cell(dlg, id_list, i, 0, param_name(a.param_no));
    // Range and conversion-time texts are consecutive strings: range 2 shows string 552 and
    // conversion time 3 shows string 561. The clamps keep a bad index within the two blocks, 550
    // to 556 and 558 to 562.
    set_cells(dlg, i, lang_text(99), lang_text(550 + std::clamp(a.range, 0, 6)), lang_text(a.single_ended ? 101 : 102),
              lang_text(558 + std::clamp(a.conversion_time, 0, 4)));
    // The second input of a differential pair has no settings of its own to show, so its row gets
    // a status text and blank cells.
    if (has_partner && !a.single_ended) {
      set_cells(dlg, i + 1, lang_text(100), "", "", "");
    } else if (has_partner && follow_partner) {
      refresh_input(dlg, s, i + 1, false);
      const sennet_analog_channel& b = s.analog[i + 1];
      // This has to follow the partner's own refresh, which has just written a name for parameter
      // 0 into the cell.
      if (b.enabled && b.param_no == 0) ui::listview_set_cell(dlg, id_list, i + 1, 0, "");
    }
  } else if (a.available) {
    ui::listview_set_cell(dlg, id_list, i, 0, lang_format(96, "d", i + 1));
    set_cells(dlg, i, lang_text(98), "", "", "");
  }
}

void refresh_line(hwnd dlg, const sennet_settings& s, int j) {
  if (j < 0 || j >= lines_of(s)) return;
  const sennet_digital_channel& d = s.digital[j];
  const int row = inputs_of(s) + j;
  ui::listview_set_cell(dlg, id_list, row, 0, d.param_no ? std::string(param_name(d.param_no)) : lang_format(97, "d", j + 1));
  // Status 0 uses string 99, the same text as an enabled analog input; status 1 uses 100, and
  // anything else falls to 98, the text of an unused channel.
  ui::listview_set_cell(dlg, id_list, row, 1, lang_text(d.status == 0 ? 99 : d.status == 1 ? 100 : 98));
}

void refresh_all_lines(hwnd dlg, const sennet_settings& s) {
  for (int j = 0; j < lines_of(s); ++j) refresh_line(dlg, s, j);
}

int selected_row(hwnd dlg) { return ui::listview_next_selected(dlg, id_list, -1); }

// Delete of a line that is not an output.
void delete_line(hwnd dlg, sennet_settings& s, int j) {
  sennet_digital_channel& d = s.digital[j];
  // An output line is driven by parameter alarms, so it is not released from this list.
  if (d.status == 1) return;
  param_delete(d.param_no);
  d.param_no = 0;
  d.status = 2;
  d.alarm_mask = 0;
  d.output_state = 0;
  // Flags the digital lines as changed, so that the next request or collect passes the new setup
  // to the unit.
  s.digital_update = 1;
  refresh_line(dlg, s, j);
}

// ---- one input (channel and streaming channel dialogs) ----

struct input_dialog {
  int input = 0;
  bool streaming = false;
  // Set by an edit of the name or a click on the differential box. It enables button 110 and makes
  // button 905 ask before it stores the dialog.
  bool changed = false;
};
// State of the input dialog now open. channel_proc reads it from here and not from its init
// parameter, so it must be set before the dialog starts; run_channel_dialog does that and restores
// the old value afterwards.
input_dialog editing;

// Stores the dialog's controls in the input's record and defines its parameter. Storing also
// enables the input, so OK on an unused input is what puts it into use.
void read_channel_dialog(hwnd dlg) {
  sennet_settings* s = current();
  if (!s) return;
  const int i = std::clamp(editing.input, 0, inputs_of(*s) - 1);
  sennet_analog_channel& a = s->analog[i];
  a.enabled = 1;
  s->reconfigure = 1;
  // In streaming the inputs share conversion_time_streaming, so the input's own real-time value is
  // left untouched.
  if (!editing.streaming) a.conversion_time = std::clamp(combo_get_sel(dlg, 216), 0, 4);
  // Just the even input of a pair can be differential. An odd input is forced to single-ended
  // whatever the box shows; an even one is differential when the box is checked.
  a.single_ended = i % 2 == 1 || ui::button_state(dlg, 906) != 1 ? 1 : 0;
  // The even input decides what happens to its partner: going differential takes over the second
  // input and parks its parameter, going single-ended gives it back.
  if (i % 2 == 0) {
    if (a.single_ended)
      sennet_unpark_partner(*s, i);
    else
      sennet_park_partner(*s, i);
  }
  // The range combo runs from the largest range down, so the entry is subtracted from max_range:
  // with max_range 6, entry 2 gives range 4. A negative selection counts as entry 0, the largest
  // range.
  a.range = std::clamp(s->max_range - std::max(combo_get_sel(dlg, 903), 0), s->min_range, s->max_range);
  const std::string name = ui::item_text(dlg, 901).substr(0, 30);
  int number = a.param_no;
  // number goes in as the present parameter, and param_no is replaced only if the definition
  // succeeds, so a failure leaves the input on its old parameter.
  if (param_define(sennet_range_record(a.range), 0, name.c_str(), number)) a.param_no = number;
  if (!editing.streaming) sennet_install_hooks(a.param_no);
}

intptr_t channel_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  const int template_id = editing.streaming ? 2101 : 2097;
  intptr_t handled = 0;
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(template_id, dlg);
      sennet_settings* s = current();
      if (refuse_without_record(dlg, s)) return 1;
      fit_caption(dlg, *s);
      const int i = std::clamp(editing.input, 0, inputs_of(*s) - 1);
      const sennet_analog_channel& a = s->analog[i];
      if (!editing.streaming) combo_fill_string_range(dlg, 216, 558, 562, 0);
      combo_fill_string_range_desc(dlg, 903, 550 + s->min_range, 550 + s->max_range, 0);
      // The differential box belongs to the first input of a pair, so it is disabled for odd
      // inputs.
      ui::enable_item(dlg, 906, i % 2 == 0);
      if (a.param_no) {
        ui::set_item_text(dlg, 901, param_name(a.param_no));
        if (!editing.streaming) combo_set_sel(dlg, 216, std::clamp(a.conversion_time, 0, 4));
        // Inverse of the mapping in read_channel_dialog: with max_range 6, range 4 selects entry
        // 2. Change both together.
        combo_set_sel(dlg, 903, std::clamp(s->max_range - a.range, 0, s->max_range - s->min_range));
      } else {
        ui::set_item_text(dlg, 901, lang_format(96, "d", i + 1));
      }
      ui::check_button(dlg, 906, i % 2 == 0 && !a.single_ended ? 1 : 0);
      // Filling in the name above can itself raise the edit's change notice, so the flag is
      // cleared after the controls have been set.
      editing.changed = false;
      handled = 1;
      break;
    }
    case ui::msg_command:
      handled = 1;
      switch (command(wp)) {
        case 1:
          editing.changed = false;
          read_channel_dialog(dlg);
          ui::end_dialog(dlg, 1);
          break;
        case 2: ui::end_dialog(dlg, 0); break;
        case 110:
          read_channel_dialog(dlg);
          editing.changed = false;
          break;
        case 901:
          if (notification(wp) == ui::en_change) editing.changed = true;
          handled = 0;
          break;
        case 906: editing.changed = true; break;
        case 905: {
          if (editing.streaming) break;
          sennet_settings* s = current();
          // The parameter dialog needs an existing, up-to-date parameter. If there are unsaved
          // edits or the input has no parameter yet, the user is asked first, and declining leaves
          // everything as it was.
          const int param = s ? s->analog[std::clamp(editing.input, 0, sennet_max_analog - 1)].param_no : 0;
          if (editing.changed || param == 0) {
            if (lang_message_box(dlg, 500, caption().c_str(), ui::mb_okcancel | ui::mb_iconquestion) != ui::id_ok)
              break;
            read_channel_dialog(dlg);
            editing.changed = false;
          }
          // param_no is read again here because the store above may just have created the
          // parameter; the local param would still hold 0.
          if (s) param_edit_dialog(dlg, s->analog[std::clamp(editing.input, 0, sennet_max_analog - 1)].param_no, 1, 0, 0);
          break;
        }
        case 900: help_show_topic(dlg, editing.streaming ? 133 : 130); break;
        default: handled = 0; break;
      }
      break;
    case ui::msg_destroy: window_registry_set(template_id, nullptr); return 0;
    default: return 0;
  }
  // Reached after init and command messages, the two that can alter the flag, so button 110
  // follows it without separate calls.
  ui::enable_item(dlg, 110, editing.changed);
  return handled;
}

// Returns 1 when the dialog ended with OK and 0 on cancel. The previous state is saved around the
// call, so a nested run does not disturb an outer one.
int run_channel_dialog(hwnd owner, int input, bool streaming) {
  const input_dialog outer = editing;
  editing = {input, streaming, false};
  const int result = int(lang_dialog_box_param(owner, channel_proc, streaming ? 2101 : 2097, ui::lparam(input)));
  editing = outer;
  return result;
}

// ---- one digital line ----

int editing_line = 0;

// The two text fields, 226 for the high state and 227 for the low state, are usable just with
// choice 225, the user's own texts.
void digital_radios(hwnd dlg, int checked) {
  ui::check_radio_button(dlg, 223, 225, checked);
  ui::enable_item(dlg, 226, checked == 225);
  ui::enable_item(dlg, 227, checked == 225);
}

// Display range of a two-state parameter, 0 to 1 without decimals. With texts it points to string
// 373; without, the caller fills high_text and low_text or clears is_boolean.
param_range boolean_record(bool with_texts) {
  param_range r;
  r.width = 3;
  r.places = 0;
  r.min = 0;
  r.max = 1;
  r.is_boolean = 1;
  if (with_texts) {
    r.use_string_id = 1;
    r.string_id = 373;
  }
  return r;
}

void read_digital_dialog(hwnd dlg) {
  sennet_settings* s = current();
  if (!s || lines_of(*s) == 0) return;
  sennet_digital_channel& d = s->digital[std::clamp(editing_line, 0, lines_of(*s) - 1)];
  // Storing the dialog turns the line into an input (status 0) with its output state cleared, and
  // marks the digital setup for sending.
  s->digital_update = 1;
  d.status = 0;
  d.output_state = 0;
  const std::string name = ui::item_text(dlg, 901).substr(0, 30);
  int number = d.param_no;
  // Choice 223 shows the line as a plain number 0 or 1, so is_boolean is switched off again.
  if (ui::button_state(dlg, 223) == 1) {
    param_range r = boolean_record(false);
    r.is_boolean = 0;
    param_define(r, 0, name.c_str(), number);
    param_set_user_formatted(number, 0);
  } else if (ui::button_state(dlg, 225) == 1) {
    // Own texts take two steps: the parameter is defined with the standard texts, then the user's
    // range is laid over it and marked as user-formatted. The second step needs the number that
    // the first one may have assigned.
    param_define(boolean_record(true), 0, name.c_str(), number);
    param_range user = boolean_record(false);
    std::snprintf(user.high_text, sizeof user.high_text, "%s", ui::item_text(dlg, 226).substr(0, 9).c_str());
    std::snprintf(user.low_text, sizeof user.low_text, "%s", ui::item_text(dlg, 227).substr(0, 9).c_str());
    param_set_range(number, 3, user);
    param_set_user_formatted(number, 1);
  } else {
    param_define(boolean_record(true), 0, name.c_str(), number);
    param_set_user_formatted(number, 0);
  }
  d.param_no = number;
}

intptr_t digital_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2100, dlg);
      sennet_settings* s = current();
      if (refuse_without_record(dlg, s)) return 1;
      fit_caption(dlg, *s);
      const int j = std::clamp(editing_line, 0, std::max(lines_of(*s) - 1, 0));
      // A unit without digital lines gives parameter 0 here, which leads to the default name and
      // the standard texts below.
      const int param = lines_of(*s) ? s->digital[j].param_no : 0;
      param_range r;
      if (param && param_copy_display_range(r, param)) {
        ui::set_item_text(dlg, 901, param_name(param));
        // The display choice is not kept in the record but read back from the parameter: not
        // boolean is 223, boolean with a string id is 224, boolean with its own texts is 225. This
        // mirrors the three cases of read_digital_dialog.
        const int radio = !r.is_boolean ? 223 : r.use_string_id ? 224 : 225;
        digital_radios(dlg, radio);
        if (radio == 225) {
          ui::set_item_text(dlg, 226, r.high_text);
          ui::set_item_text(dlg, 227, r.low_text);
        }
      } else {
        ui::set_item_text(dlg, 901, lang_format(97, "d", j + 1));
        digital_radios(dlg, 224);
      }
      return 1;
    }
    case ui::msg_command:
      switch (command(wp)) {
        case 223: case 224: case 225: digital_radios(dlg, command(wp)); return 1;
        case 1: read_digital_dialog(dlg); ui::end_dialog(dlg, 1); return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 130); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2100, nullptr); return 0;
    default: return 0;
  }
}

int run_digital_dialog(hwnd owner, int line) {
  const int outer = editing_line;
  // digital_proc and read_digital_dialog find their line through this variable, so it is set
  // before the dialog opens and put back after.
  editing_line = line;
  const int result = int(lang_dialog_box_param(owner, digital_proc, 2100, ui::lparam(line)));
  editing_line = outer;
  return result;
}

// ---- the channels dialog (real time) ----

void mains_from_dialog(hwnd dlg, sennet_settings& s) {
  // Serves both list dialogs: 1902 is the second radio button in the channels dialog and a check
  // box in the streaming one. The unit is marked for reconfiguration just when the value differs.
  const int16_t sixty = ui::button_state(dlg, 1902) == 1 ? 1 : 0;
  if (sixty != s.mains_60hz) s.reconfigure = 1;
  s.mains_60hz = sixty;
}

// Delete in the channels dialog: a differential input is split again.
void channels_delete(hwnd dlg, sennet_settings& s) {
  const int row = selected_row(dlg);
  if (row < 0) return;
  if (row < inputs_of(s)) {
    sennet_analog_channel& a = s.analog[row];
    param_delete(a.param_no);
    // Deleting a differential input dissolves the pair: it becomes single-ended again and its
    // partner gets back what was parked. The partner's row is redrawn below for that reason.
    if (!a.single_ended) {
      a.single_ended = 1;
      if (row % 2 == 0) sennet_unpark_partner(s, row);
    }
    a.param_no = 0;
    a.enabled = 0;
    refresh_input(dlg, s, row);
    if (row % 2 == 0) refresh_input(dlg, s, row + 1, false);
  } else if (row - inputs_of(s) < lines_of(s)) {
    delete_line(dlg, s, row - inputs_of(s));
  }
  s.reconfigure = 1;
}

bool read_streaming_dialog(hwnd dlg);

// Edit in either list dialog.
void list_edit(hwnd dlg, sennet_settings& s, bool streaming) {
  const int row = selected_row(dlg);
  if (row < 0) return;
  if (row < inputs_of(s)) {
    // The second input of a differential pair is not available on its own; it is edited through
    // the even input.
    if (!s.analog[row].available) return;
    run_channel_dialog(dlg, row, streaming);
    // The record is fetched anew because the nested dialog ran its own message loop, and s may no
    // longer be the current record.
    sennet_settings* now = current();
    if (!now) return;
    refresh_input(dlg, *now, row);
    // Parameters of real-time inputs carry the alarm-output hooks, which can change how lines are
    // used, so the line rows are redrawn as well.
    if (!streaming) refresh_all_lines(dlg, *now);
  } else if (row - inputs_of(s) < lines_of(s)) {
    const int j = row - inputs_of(s);
    if (s.digital[j].status == 1) return;
    run_digital_dialog(dlg, j);
    if (sennet_settings* now = current()) refresh_line(dlg, *now, j);
  }
  // An edit can change the number of enabled inputs and so the time a scan needs. The check runs
  // again to correct the fields and show its notes; its verdict matters just for OK.
  if (streaming) read_streaming_dialog(dlg);
}

bool is_double_click(ui::lparam lp) {
  const auto* h = reinterpret_cast<const ui::notify_header*>(lp);
  // Other controls send notices too, so both the sender and the code are tested. lp must come from
  // a notify message, since it is read as a pointer.
  return h && h->id == id_list && h->code == ui::nm_dblclk;
}

intptr_t channels_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  sennet_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2096, dlg);
      if (refuse_without_record(dlg, s)) return 1;
      fit_caption(dlg, *s);
      list_columns(dlg, true);
      list_rows(dlg, *s);
      ui::check_radio_button(dlg, 1901, 1902, s->mains_60hz ? 1902 : 1901);
      return 1;
    case msg_refresh_input:
      if (s) refresh_input(dlg, *s, int(lp));
      return 1;
    case msg_refresh_line:
      if (s) refresh_line(dlg, *s, int(lp));
      return 1;
    case ui::msg_notify:
      if (s && is_double_click(lp)) list_edit(dlg, *s, false);
      return 1;
    case ui::msg_command:
      switch (command(wp)) {
        case 902:
          if (s) channels_delete(dlg, *s);
          return 1;
        case 907:
          if (s) list_edit(dlg, *s, false);
          return 1;
        case 1:
          // The mains choice is the one setting this dialog holds back until OK. Edits and deletes
          // in the list are already in the record, so command 2 does not undo them.
          if (s) mains_from_dialog(dlg, *s);
          views_notify(1);
          ui::end_dialog(dlg, 0);
          return 1;
        case 2:
          views_notify(1);
          ui::end_dialog(dlg, 0);
          return 1;
        case 900: help_show_topic(dlg, 129); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2096, nullptr); return 0;
    default: return 0;
  }
}

// ---- the streaming dialog ----

bool read_streaming_dialog(hwnd dlg) {
  sennet_settings* s = current();
  if (!s) return false;
  // Hides the notes of an earlier check, so that those left visible belong to the values now in
  // the fields.
  for (int id : {232, 233, 234}) ui::show_item(dlg, id, false);
  const bool keep_scan = ui::button_state(dlg, 130) == 1;
  const int32_t c = std::clamp(combo_get_sel(dlg, 216), 0, 4);
  int32_t scan = 0, samples = 0;
  // The lower limit of 61 ms is what one input needs at the shortest conversion time, the first
  // entry of sennet_streaming_ms.
  const bool scan_ok = dlg_get_long_checked(scan, dlg, 910, 61, 60000);
  if (!scan_ok) ui::show_item(dlg, 232, true);
  const bool samples_ok = dlg_get_long_checked(samples, dlg, 914, 1, 1000000);
  if (!samples_ok) ui::show_item(dlg, 234, true);
  int n = 0;
  for (int i = 0; i < inputs_of(*s); ++i) n += s->analog[i].enabled != 0;
  const sennet_timing t = sennet_check_timing(scan, c, keep_scan, n, s->min_conversion_time);
  if (t.scan_note) ui::show_item(dlg, 232, true);
  if (t.time_note) ui::show_item(dlg, 233, true);
  // Corrected values go back into the fields, so the user sees what was changed and can accept it
  // with a second OK.
  dlg_set_long(dlg, 910, t.scan);
  combo_set_sel(dlg, 216, t.c);
  dlg_set_long(dlg, 914, samples);
  // The record and the sampling settings take the values even when the result is false; the return
  // value just tells whether the dialog may close.
  s->conversion_time_streaming = int16_t(t.c);
  s->prefer_scan_time = keep_scan ? 1 : 0;
  s->scan_time = t.scan;
  sennet_follow_sampling(t.scan, samples);
  return t.accepted && scan_ok && samples_ok;
}

void streaming_delete(hwnd dlg, sennet_settings& s) {
  const int row = selected_row(dlg);
  if (row < 0) return;
  if (row < inputs_of(s)) {
    sennet_analog_channel& a = s.analog[row];
    param_delete(a.param_no);
    a.param_no = 0;
    a.enabled = 0;
    refresh_input(dlg, s, row);
  } else if (row - inputs_of(s) < lines_of(s)) {
    delete_line(dlg, s, row - inputs_of(s));
  }
  s.reconfigure = 1;
}

intptr_t streaming_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  sennet_settings* s = current();
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2098, dlg);
      if (refuse_without_record(dlg, s)) return 1;
      fit_caption(dlg, *s);
      list_columns(dlg, false);
      list_rows(dlg, *s);
      combo_fill_string_range(dlg, 216, 558, 562, std::clamp<int>(s->conversion_time_streaming, 0, 4));
      ui::check_radio_button(dlg, 130, 132, s->prefer_scan_time ? 130 : 132);
      // The sample count lives in the global sampling settings, not in the record;
      // read_streaming_dialog writes it back through sennet_follow_sampling.
      dlg_set_long(dlg, 914, sampling.max_samples);
      dlg_set_long(dlg, 910, s->scan_time);
      for (int id : {232, 233, 234}) ui::show_item(dlg, id, false);
      return 1;
    case msg_refresh_input:
      if (s) {
        refresh_input(dlg, *s, int(lp));
        // The mains box gets its state here and not at init: list_rows posts a refresh for each
        // input, and handling those sets the box.
        ui::check_button(dlg, 1902, s->mains_60hz ? 1 : 0);
      }
      return 1;
    case msg_refresh_line:
      if (s) refresh_line(dlg, *s, int(lp));
      return 1;
    case ui::msg_notify:
      if (s && is_double_click(lp)) list_edit(dlg, *s, true);
      return 1;
    case ui::msg_close:
      ui::end_dialog(dlg, 0);
      return 1;
    case ui::msg_command:
      switch (command(wp)) {
        case 902:
          if (s) streaming_delete(dlg, *s);
          return 1;
        case 907:
          if (s) list_edit(dlg, *s, true);
          return 1;
        case 1:
          if (s) mains_from_dialog(dlg, *s);
          views_notify(1);
          // The dialog stays open if a value was out of limits or had to be corrected. After a
          // timing correction the fields hold values that fit, so the next OK passes the timing
          // check.
          if (read_streaming_dialog(dlg)) ui::end_dialog(dlg, 0);
          return 1;
        case 2:
          views_notify(1);
          ui::end_dialog(dlg, 0);
          return 1;
        case 900: help_show_topic(dlg, 131); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2098, nullptr); return 0;
    default: return 0;
  }
}

}  // namespace

// A scan must last at least sennet_streaming_ms[c] times the enabled inputs. If it is too short,
// keep_scan decides which value gives way: the conversion time is shortened first, or the scan
// time is lengthened. A corrected result is reported as not accepted, so the user can look at it.
sennet_timing sennet_check_timing(int32_t scan, int32_t c, bool keep_scan, int enabled_inputs,
                                  int32_t min_conversion_time) {
  sennet_timing t;
  t.scan = scan;
  t.c = std::clamp(c, 0, 4);
  const int32_t low = std::clamp(min_conversion_time, 0, 4);
  const int32_t n = std::max(enabled_inputs, 0);
  auto needs = [&](int32_t k) { return sennet_streaming_ms[k] * n; };
  // Without enabled inputs there is nothing to time, so the values stand as accepted, apart from
  // the clamp of c.
  if (n == 0) return t;
  if (keep_scan) {
    t.accepted = false;
    // Example: 4 inputs, 1000 ms and index 4 need 2644 ms. Index 3 needs 1364, index 2 needs 724,
    // so c becomes 2, the scan stays at 1000 and the time note is shown.
    if (t.scan < needs(t.c)) {
      // Shorter conversions, down to the unit's shortest.
      while (t.c > low && t.scan < needs(t.c)) --t.c;
      // When shortening alone is not enough, the scan time has to grow after all. With 16 inputs,
      // a 500 ms scan and a minimum index of 0, the result is 61 * 16 = 976 ms with both notes.
      if (t.scan < needs(t.c)) {
        t.c = 0;
        t.scan = needs(0);
        t.scan_note = true;
      }
      t.time_note = true;
    } else {
      t.accepted = true;
    }
  } else if (t.scan < needs(t.c)) {
    // The conversion time is kept and the scan stretched: 4 inputs at index 4 turn 1000 ms into
    // 2644. With 16 inputs the most this can give is 661 * 16 = 10576 ms, well inside the dialog's
    // limit of 60000.
    t.scan = needs(t.c);
    t.accepted = false;
    t.scan_note = true;
  }
  return t;
}

int sennet_device_setup(hwnd owner, int row) {
  if (!sennet_record(row)) return 0;
  // The dialogs find their record through converter_current, so it must be set before one opens.
  // It stays on this row afterwards.
  converter_current = row;
  switch (sampling_mode()) {
    case 0: case 1: lang_dialog_box(owner, channels_proc, 2096); break;
    case 2: lang_dialog_box(owner, streaming_proc, 2098); break;
    default: break;
  }
  return 0;
}

int sennet_device_edit_param(hwnd owner, int param) {
  const int mode = sampling_mode();
  // Unused inputs and lines hold parameter number 0, so a search for 0 would match the first of
  // them; such numbers are turned away here.
  if (param <= 0 || mode == 3) return 0;
  for (int r = 0; r < converter_rows; ++r) {
    if (converter_table[r].type_code != sennet_type_code) continue;
    sennet_settings* s = sennet_record(r);
    if (!s) break;
    // One index serves inputs and lines together. The analog maximum of 16 also covers the 4
    // lines, and the count checks below skip entries the unit does not have.
    for (int j = 0; j < sennet_max_analog; ++j) {
      const bool input = j < inputs_of(*s) && s->analog[j].param_no == param;
      const bool line = j < lines_of(*s) && s->digital[j].param_no == param;
      if (!input && !line) continue;
      converter_current = r;
      // In streaming the whole dialog opens instead of the single channel, since a change to one
      // input affects the timing of the scan.
      if (mode == 2) return int(lang_dialog_box(owner, streaming_proc, 2098));
      return input ? run_channel_dialog(owner, j, false) : run_digital_dialog(owner, j);
    }
  }
  return 0;
}
