#include "app/core/calc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/equation.h"
#include "app/core/frame.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/scaling.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;

namespace {

calc_record records[calc_max];
int count = 0;
int selected_index = -1;
// The list is changed on the user-interface thread and evaluated on the
// thread that does the per-tick work: each evaluation pass and each change
// of the list (a record added, replaced or removed, an entry forgotten)
// holds this short lock. Programs are freed and parameters deleted after
// it is let go, once no pass can reach them.
std::mutex records_lock;
using records_guard = std::lock_guard<std::mutex>;

// Language texts and help topics.
constexpr int text_caption = 23, text_no_compile = 600, text_ask_format = 601, text_forget_caption = 608,
              text_forget = 610;
constexpr int help_list = 40, help_editor = 41, help_no_compile = 42;

const char letters[calc_entries] = {'A', 'B', 'C', 'D', 'E'};

bool bound(int32_t entry) { return entry != 0 && entry != calc_entry_deleted; }

void free_program(calc_record& r) {
  if (r.program) mem_free(r.program);
  r.program = nullptr;
}

// The range a target is defined with.
param_range target_range() {
  param_range r;
  r.width = 8;
  r.places = 3;
  r.min = -10000;
  r.max = 10000;
  return r;
}

std::string section_of(int i) { return "Calc " + std::to_string(i); }

// The result of an equation over its values, with the sentinel rules of
// live evaluation: a disconnected or over-range input passes (the last
// one in entry order), an invalid one gives invalid.
float result_of(const calc_record& r, const float* values, int n) {
  if (!r.program) return READING_INVALID;
  float passed = 0;
  bool below = false, invalid = false;
  for (int i = 0; i < n; ++i) {
    if (reading_is_below_invalid(values[i])) {
      passed = values[i];
      below = true;
    } else if (reading_is_sentinel(values[i])) {
      invalid = true;
    }
  }
  if (below) return passed;
  if (invalid) return READING_INVALID;
  return equation_evaluate(*r.program, values);
}

}  // namespace

// ---- the list ----

int calc_count() { return count; }

const calc_record* calc_at(int index) { return index >= 0 && index < count ? &records[index] : nullptr; }

bool calc_append(const calc_record& record) {
  records_guard g(records_lock);
  if (count >= calc_max) return false;
  records[count++] = record;
  return true;
}

void calc_compile(calc_record& r) {
  free_program(r);
  r.equation[sizeof r.equation - 1] = '\0';
  char names[calc_entries][2] = {};
  const char* list[calc_entries];
  int n = 0;
  for (int i = 0; i < calc_entries; ++i) {
    if (!bound(r.entries[i])) continue;
    names[n][0] = letters[i];
    list[n] = names[n];
    ++n;
  }
  r.program = equation_compile(r.equation, list, n);
}

bool calc_is_target(int param) {
  if (param <= 0) return false;
  records_guard g(records_lock);
  for (int i = 0; i < count; ++i)
    if (records[i].target == param) return true;
  return false;
}

void calc_clear_all() {
  std::vector<calc_record> gone;
  {
    records_guard g(records_lock);
    gone.assign(records, records + count);
    for (int i = 0; i < count; ++i) records[i] = calc_record{};
    count = 0;
  }
  selected_index = -1;
  for (calc_record& r : gone) {
    param_delete(r.target);
    free_program(r);
  }
}

bool calc_delete(int index) {
  calc_record gone;
  {
    records_guard g(records_lock);
    if (index < 0 || index >= count) return false;
    gone = records[index];
    for (int i = index; i + 1 < count; ++i) records[i] = records[i + 1];
    records[--count] = calc_record{};
  }
  if (selected_index >= count) selected_index = count - 1;
  param_delete(gone.target);
  free_program(gone);
  return true;
}

void calc_forget_param(int param, const char* name) {
  if (param <= 0) return;
  bool found = false;
  {
    records_guard g(records_lock);
    for (int i = 0; i < count; ++i)
      for (int32_t& e : records[i].entries)
        if (e == param) {
          e = calc_entry_deleted;
          found = true;
        }
  }
  if (!found) return;
  const std::string text = lang_format(text_forget, "s", name ? name : "");
  ui::message_box(main_window, text, lang_text(text_forget_caption), ui::mb_ok | ui::mb_iconinformation);
}

// ---- evaluation ----

int calc_evaluate_all() {
  records_guard g(records_lock);
  for (int k = 0; k < count; ++k) {
    const calc_record& r = records[k];
    float values[calc_entries];
    int n = 0;
    for (int32_t e : r.entries) {
      if (e == 0) continue;
      values[n++] = e == calc_entry_deleted ? READING_INVALID : param_current_value(e);
    }
    param_store_reading(r.target, result_of(r, values, n), 0);
  }
  return count;
}

void calc_evaluate_row(float* row) {
  if (!row) return;
  records_guard g(records_lock);
  for (int k = 0; k < count; ++k) {
    const calc_record& r = records[k];
    if (r.target < 1 || r.target > param_max) continue;
    float values[calc_entries];
    int n = 0;
    bool deleted = false;
    for (int32_t e : r.entries) {
      if (e == 0) continue;
      if (e < 1 || e > param_max) {
        deleted = true;
        values[n++] = READING_INVALID;
      } else {
        values[n++] = row[e - 1];
      }
    }
    // A deleted entry or a sentinel among the values decides the cell before
    // the equation, compiled or not: a disconnected or over-range value
    // passes (the last one in entry order), else the cell is invalid.
    bool sentinel = deleted;
    for (int i = 0; i < n; ++i) sentinel = sentinel || reading_is_sentinel(values[i]);
    float cell;
    if (sentinel) {
      cell = READING_INVALID;
      for (int i = 0; i < n; ++i)
        if (reading_is_below_invalid(values[i])) cell = values[i];
    } else {
      cell = scaling_apply(result_of(r, values, n), r.target);
    }
    row[r.target - 1] = cell;
  }
}

// ---- settings ----

int calc_load_settings() {
  calc_clear_all();
  // The list holds 20; a larger count in the file names no more.
  const int wanted = std::clamp(profile_read_int("General", "NoOfCalc", 0), 0, calc_max);
  int failed = 0;
  for (int i = 1; i <= wanted && count < calc_max; ++i) {
    const std::string section = section_of(i);
    const char* s = section.c_str();
    calc_record r;
    r.target = profile_read_int(s, "ParamNo", 0);
    if (r.target <= 0 || r.target > param_max) continue;
    for (int e = 0; e < calc_entries; ++e) {
      const int32_t v = profile_read_int(s, ("Entry " + std::to_string(e + 1)).c_str(), 0);
      r.entries[e] = (v == 0 || (v >= 1 && v <= param_max)) ? v : calc_entry_deleted;
    }
    profile_read_string(s, "Equation", r.equation, "");
    const std::string flag = profile_read_text(s, "ExplicitFormatting", "No");
    r.explicit_formatting = (!flag.empty() && (flag[0] == 'Y' || flag[0] == 'y')) || text_to_long(flag.c_str()) != 0;
    calc_compile(r);
    if (!r.program) failed = 1;
    calc_append(r);
  }
  return failed;
}

void calc_save_settings() {
  profile_write_int("General", "NoOfCalc", count);
  for (int i = 0; i < count; ++i) {
    const calc_record& r = records[i];
    const std::string section = section_of(i + 1);
    const char* s = section.c_str();
    profile_write_int(s, "ParamNo", r.target);
    for (int e = 0; e < calc_entries; ++e)
      profile_write_int(s, ("Entry " + std::to_string(e + 1)).c_str(), r.entries[e]);
    profile_write_string(s, "Equation", r.equation);
    profile_write_bool(s, "ExplicitFormatting", r.explicit_formatting != 0);
  }
  for (int i = count + 1; i <= calc_max; ++i) profile_delete_section(section_of(i).c_str());
}

// ---- the editor ----

namespace {

constexpr int dlg_list = 2067, dlg_editor = 2068;
constexpr int ed_name = 901, ed_equation = 104, ed_first_entry = 105, ed_first_sign = 240, ed_note_first = 238,
              ed_note_second = 239, ed_format = 905, id_help = 900;
constexpr uint32_t msg_signs = ui::msg_user + 1;

struct editor_state {
  calc_record copy;
  std::vector<int> choices;  // the parameters the combos offer after the empty entry
};
editor_state editor;

void show_signs(hwnd dlg) {
  bool any = false;
  for (int e = 0; e < calc_entries; ++e) {
    const bool gone = editor.copy.entries[e] == calc_entry_deleted;
    ui::show_item(dlg, ed_first_sign + e, gone);
    any = any || gone;
  }
  for (int note : {ed_note_first, ed_note_second}) {
    if (any) ui::set_item_text(dlg, note, lang_text(note));
    ui::show_item(dlg, note, any);
  }
}

// The fields back into the copy; false (after the warning) when the
// equation does not compile.
bool editor_read(hwnd dlg) {
  calc_record& c = editor.copy;
  const std::string name = ui::item_text(dlg, ed_name).substr(0, 79);
  int target = c.target;
  param_define(target_range(), 0, name.c_str(), target);
  std::string equation = ui::item_text(dlg, ed_equation).substr(0, calc_equation_max);
  std::replace(equation.begin(), equation.end(), '\r', ' ');
  std::replace(equation.begin(), equation.end(), '\n', ' ');
  std::snprintf(c.equation, sizeof c.equation, "%s", equation.c_str());
  for (int e = 0; e < calc_entries; ++e) {
    const int k = ui::list_selection(dlg, ed_first_entry + e);
    c.entries[e] = k >= 1 && k <= int(editor.choices.size()) ? editor.choices[size_t(k - 1)] : 0;
  }
  calc_compile(c);
  if (c.program) return true;
  if (lang_message_box_ids(dlg, text_no_compile, text_caption, ui::mb_yesno | ui::mb_iconwarning) == ui::id_yes)
    help_show_topic(dlg, help_no_compile);
  return false;
}

intptr_t editor_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  calc_record& c = editor.copy;
  switch (msg) {
    case ui::msg_initdialog: {
      ui::set_item_text(dlg, ed_name, param_name(c.target));
      int used[param_max];
      const int n = param_list_used(used, param_max);
      editor.choices.clear();
      for (int i = 0; i < n; ++i)
        if (used[i] != c.target) editor.choices.push_back(used[i]);
      for (int e = 0; e < calc_entries; ++e) {
        const int item = ed_first_entry + e;
        ui::list_add(dlg, item, "");
        int selection = 0;
        for (size_t k = 0; k < editor.choices.size(); ++k) {
          ui::list_add(dlg, item, param_name(editor.choices[k]));
          if (editor.choices[k] == c.entries[e]) selection = int(k) + 1;
        }
        ui::list_select(dlg, item, selection);
      }
      ui::send_message(dlg, msg_signs, 0, 0);
      ui::set_item_text(dlg, ed_equation, c.equation);
      return 1;
    }
    case msg_signs: show_signs(dlg); return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ui::id_ok: {
          settings_mark_changed();
          if (!editor_read(dlg)) return 1;
          if (c.explicit_formatting) {
            ui::end_dialog(dlg, 1);
            return 1;
          }
          const int answer =
              lang_message_box_ids(dlg, text_ask_format, text_caption, ui::mb_yesnocancel | ui::mb_iconquestion);
          if (answer == ui::id_yes)
            c.explicit_formatting = param_edit_dialog(dlg, c.target, 0, 0, 1);
          else if (answer == ui::id_no)
            ui::end_dialog(dlg, 1);
          return 1;
        }
        case ed_format: {
          if (!editor_read(dlg)) return 1;
          param_record* target = param_slot(c.target);
          const int scaled = target && target->scaling_kind != 0 ? 1 : 0;
          if (param_edit_dialog(dlg, c.target, scaled, 0, 1)) c.explicit_formatting = 1;
          return 1;
        }
        case id_help: help_show_topic(dlg, help_editor); return 1;
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
      }
      return 0;
  }
  return 0;
}

// Runs the editor on a copy of the record; true (the copy in `out`, with
// its own program) when confirmed.
bool run_editor(hwnd owner, const calc_record& record, calc_record& out) {
  editor = editor_state{};
  editor.copy = record;
  editor.copy.program = record.program ? static_cast<equation_program*>(mem_duplicate(record.program)) : nullptr;
  const bool ok = lang_dialog_box(owner, editor_proc, dlg_editor) == 1;
  if (!ok) {
    free_program(editor.copy);
    return false;
  }
  out = editor.copy;
  editor.copy.program = nullptr;
  return true;
}

void replace_record(int index, const calc_record& with) {
  calc_record old;
  {
    records_guard g(records_lock);
    old = records[index];
    records[index] = with;
  }
  free_program(old);
}

// ---- the list dialog ----

constexpr int ls_new = 901, ls_list = 903, ls_delete = 905, ls_edit = 907;

void list_fill(hwnd dlg) {
  ui::list_reset(dlg, ls_list);
  for (int i = 0; i < count; ++i) ui::list_add(dlg, ls_list, param_name(records[i].target));
  ui::list_select(dlg, ls_list, selected_index);
  ui::enable_item(dlg, ls_new, count < calc_max);
}

void list_edit_selected(hwnd dlg) {
  const int index = ui::list_selection(dlg, ls_list);
  if (index < 0 || index >= count) return;
  selected_index = index;
  calc_record edited;
  if (run_editor(dlg, records[index], edited)) replace_record(index, edited);
  ui::send_message(dlg, ui::msg_user, 0, 0);
}

intptr_t list_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::send_message(dlg, ui::msg_user, 0, 0);
      return 1;
    case ui::msg_user: list_fill(dlg); return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ls_new: {
          if (count >= calc_max) return 1;
          int target = 0;
          if (!param_define(target_range(), 0, "", target)) return 1;
          calc_record blank;
          blank.target = target;
          calc_record made;
          if (run_editor(dlg, blank, made)) {
            calc_append(made);
            selected_index = count - 1;
          } else {
            param_delete(target);
          }
          ui::send_message(dlg, ui::msg_user, 0, 0);
          return 1;
        }
        case ls_list:
          if (ui::hiword(wp) == ui::lbn_dblclk) list_edit_selected(dlg);
          else if (ui::hiword(wp) == ui::lbn_selchange) selected_index = ui::list_selection(dlg, ls_list);
          return 1;
        case ls_edit: list_edit_selected(dlg); return 1;
        case ls_delete: {
          const int index = ui::list_selection(dlg, ls_list);
          if (calc_delete(index)) ui::send_message(dlg, ui::msg_user, 0, 0);
          return 1;
        }
        case id_help: help_show_topic(dlg, help_list); return 1;
        case ui::id_ok: ui::end_dialog(dlg, 1); return 1;
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
      }
      return 0;
  }
  return 0;
}

}  // namespace

void calc_list_dialog(hwnd owner) { lang_dialog_box(owner, list_proc, dlg_list); }

int calc_edit_param(hwnd owner, int param) {
  for (int i = 0; i < count; ++i) {
    if (records[i].target != param) continue;
    calc_record edited;
    if (!run_editor(owner, records[i], edited)) return 0;
    replace_record(i, edited);
    return 1;
  }
  return 0;
}
