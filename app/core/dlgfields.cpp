#include "app/core/dlgfields.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

namespace {

constexpr size_t field_limit = 79;
constexpr int list_text_limit = 79;

std::string field_text(hwnd dlg, int item) {
  std::string text = ui::item_text(dlg, item);
  if (text.size() > field_limit) text.resize(field_limit);
  return text;
}

int add_text(hwnd dlg, int item, int id) { return ui::list_add(dlg, item, lang_text(id, list_text_limit)); }

int add_number(hwnd dlg, int item, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return ui::list_add(dlg, item, text);
}

}  // namespace

// ---- reading numbers ----

bool dlg_get_int_clamped(int& out, hwnd dlg, int item, int low, int high) {
  const bool is_signed = low < 0;
  const std::optional<int64_t> read = ui::item_int(dlg, item, is_signed);
  if (!read) return false;
  if (is_signed) {
    const int value = int(*read);
    out = value < low ? low : value > high ? high : value;
  } else {
    const uint32_t value = uint32_t(*read);
    const uint32_t lo = uint32_t(low), hi = uint32_t(high);
    out = int(value < lo ? lo : value > hi ? hi : value);
  }
  return true;
}

bool dlg_get_long_checked(int32_t& out, hwnd dlg, int item, int32_t low, int32_t high) {
  const int32_t value = text_to_long(field_text(dlg, item).c_str());
  if (value < low) {
    out = low;
    return false;
  }
  if (value > high) {
    out = high;
    return false;
  }
  out = value;
  return true;
}

bool dlg_get_float_checked(float& out, hwnd dlg, int item, float low, float high) {
  std::string text = field_text(dlg, item);
  if (prefs.decimal_separator != '.') {
    const size_t at = text.find(prefs.decimal_separator);
    if (at != std::string::npos) text[at] = '.';
  }
  const float value = float(text_to_number(text.c_str()));
  if (high > low && (value < low || value > high)) return false;
  out = value;
  return true;
}

// ---- writing numbers ----

void dlg_set_int(hwnd dlg, int item, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  ui::set_item_text(dlg, item, text);
}

void dlg_set_long(hwnd dlg, int item, int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%ld", long(value));
  ui::set_item_text(dlg, item, text);
}

void dlg_set_float(hwnd dlg, int item, double value, int decimals) {
  // Written as "%0.<decimals>f" would write it, in any locale.
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                          std::clamp(decimals, 0, 30));
  std::string shown = error == std::errc() ? std::string(text, end) : std::string("0");
  if (prefs.decimal_separator != '.') {
    const size_t at = shown.find('.');
    if (at != std::string::npos) shown[at] = prefs.decimal_separator;
  }
  ui::set_item_text(dlg, item, shown);
}

// ---- drop-down lists ----

int combo_fill_string_range(hwnd dlg, int item, int first_id, int last_id, int selection) {
  ui::list_reset(dlg, item);
  for (int64_t id = first_id; id <= last_id; ++id) add_text(dlg, item, int(id));
  return ui::list_select(dlg, item, selection);
}

int combo_fill_string_range_desc(hwnd dlg, int item, int first_id, int last_id, int selection) {
  ui::list_reset(dlg, item);
  for (int64_t id = last_id; id >= first_id; --id) add_text(dlg, item, int(id));
  return ui::list_select(dlg, item, selection);
}

int combo_fill_numbers(hwnd dlg, int item, int first, int last, int selection) {
  ui::list_reset(dlg, item);
  for (int64_t n = first; n <= last; ++n) add_number(dlg, item, int(n));
  return ui::list_select(dlg, item, selection);
}

int combo_fill_string_list(hwnd dlg, int item, const int* ids, const int* values, int count,
                           int current) {
  ui::list_reset(dlg, item);
  for (int i = 0; i < count; ++i) add_text(dlg, item, ids[i]);
  if (!values) {
    ui::list_select(dlg, item, current);
    return current;
  }
  int selected = 0;
  for (int i = 0; i < count; ++i)
    if (values[i] == current) selected = i;
  ui::list_select(dlg, item, selected);
  return count > 0 ? values[selected] : current;
}

int combo_fill_string_list_gap(hwnd dlg, int item, const int* ids, int count, int skip_start,
                               int skip_end, int selection) {
  ui::list_reset(dlg, item);
  int answer = ui::list_error;
  for (int i = 0; i < count; ++i) add_text(dlg, item, ids[i]);
  if (selection < count) answer = ui::list_select(dlg, item, selection);
  for (int64_t i = int64_t(count) + skip_start; i <= int64_t(count) + skip_end; ++i)
    add_text(dlg, item, ids[i]);
  if (selection >= count) answer = ui::list_select(dlg, item, selection - skip_start);
  return answer;
}

int combo_get_sel_offset(hwnd dlg, int item, int split, int offset) {
  const int selected = ui::list_selection(dlg, item);
  if (selected == ui::list_error) return ui::list_error;
  return selected >= split ? selected + offset : selected;
}

int combo_fill_by_callback(hwnd dlg, combo_text_callback callback, int item, unsigned first,
                           unsigned last, int selection) {
  ui::list_reset(dlg, item);
  for (uint64_t value = first; value <= last; ++value) {
    char text[80] = "";
    callback(text, int(sizeof text), unsigned(value));
    text[sizeof text - 1] = '\0';
    ui::list_add(dlg, item, text);
  }
  return ui::list_select(dlg, item, selection);
}

int combo_set_sel(hwnd dlg, int item, int index) { return ui::list_select(dlg, item, index); }

int combo_set_sel_hwnd(hwnd list, int index) {
  return ui::list_select(ui::parent(list), ui::control_id(list), index);
}

int combo_get_sel(hwnd dlg, int item) { return ui::list_selection(dlg, item); }

int combo_get_sel_hwnd(hwnd list) { return ui::list_selection(ui::parent(list), ui::control_id(list)); }
