// The monitor: the live table under the recorder in recorder mode, one row
// per monitored parameter with its alarm lamp, name, current reading and
// units. It is refreshed about every 600 ms from the per-tick work (which
// only posts to it), beeps while an alarm is unacknowledged, acknowledges
// an alarm when its lamp is clicked and opens a parameter's settings when
// the rest of its row is clicked. The list of monitored parameters is its
// own; the readings, formats and alarm states belong to the parameter
// table.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/devices.h"
#include "app/core/dialogs.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/views/draw.h"
#include "app/views/views.h"
#include "app/views/views_common.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;
namespace gdi = platform::gdi;

namespace {

constexpr const char* monitor_class = "Monitor";
constexpr const char* section = "Monitor1";
constexpr int registry_id = 1997;
constexpr int columns = 4;
constexpr const char* headings[columns] = {"Alarm", "Channel", "Reading", "Units"};
constexpr int small_icon = 16;
constexpr int caption_height = 18, menu_height = 19;

std::atomic<hwnd> window{nullptr};
std::vector<int> list;  // parameter numbers in display order
column_record widths;   // the four columns and the widths-known flag
std::atomic<int> tick_counter{0};
std::atomic<bool> redraw_waiting{false};  // a posted redraw not yet taken

// The layout measure.
int digit_width = 8, row_height = 18, rows_basis = 1, layout_width = 0, layout_height = 0;
// The scroll state.
int rows_visible = 0, scroll_range = 0, first_row = 0;

// What the rows show (set by the fills, read by the drawing).
struct row_view {
  int param = 0;
  int lamp = 0;  // image index: state - 1001
  std::string reading;
};
std::vector<row_view> rows;

bool listed(int n) { return std::find(list.begin(), list.end(), n) != list.end(); }

std::string reading_text(int n) {
  char text[30];
  param_format_value(text, sizeof text, param_current_value(n), n, 0, 1);
  const char* p = text;
  while (*p == ' ') ++p;
  return p;
}

int text_width(gdi::dc& dc, const std::string& s) { return draw_text_width(dc, s.c_str()); }

int measured_width(gdi::dc& dc, int column) {
  int w = text_width(dc, headings[column]);
  switch (column) {
    case 0: w = std::max(w, small_icon); break;
    case 1:
      for (int n : list) w = std::max(w, text_width(dc, param_name(n)));
      break;
    case 2: {
      if (!list.empty()) {
        char text[30];
        param_format_value(text, sizeof text, READING_INVALID, list[0], 0, 1);
        w = std::max(w, text_width(dc, text));
        param_format_value(text, sizeof text, READING_OVER_RANGE, list[0], 0, 1);
        w = std::max(w, text_width(dc, text));
      }
      for (int n : list) {
        const param_range& r = param_display_range(n);
        char text[30];
        param_format_value(text, sizeof text, r.max, n, 0, 1);
        w = std::max(w, text_width(dc, text));
        param_format_value(text, sizeof text, r.min, n, 0, 1);
        w = std::max(w, text_width(dc, text));
      }
      break;
    }
    case 3:
      for (int n : list) w = std::max(w, text_width(dc, param_units(n)));
      break;
    default: break;
  }
  return w;
}

// Columns whose width the user did not set get their measured width.
void set_columns() {
  gdi::dc measure(gdi::screen_caps());
  draw_select_dc(&measure);
  draw_select_font(false);
  for (int c = 0; c < columns; ++c)
    if (!widths.entries[c].flag) widths.entries[c].width = measured_width(measure, c);
  draw_restore();
  draw_select_dc(nullptr);
  widths.stored = 1;
}

void rebuild_rows() {
  rows.clear();
  if (!widths.stored) set_columns();
  for (int n : list) rows.push_back(row_view{n, 0, ""});
}

void measure_layout() {
  gdi::dc measure(gdi::screen_caps());
  draw_select_dc(&measure);
  draw_select_font(false);
  const auto zero = draw_text_extent_n(measure, "0");
  digit_width = zero.first;
  row_height = std::max(zero.second, 18);
  int name_width = 0, units_width = 0;
  for (int n : list) {
    name_width = std::max(name_width, draw_text_extent_n(measure, param_name(n)).first);
    units_width = std::max(units_width, draw_text_extent_n(measure, param_units(n)).first);
  }
  draw_restore();
  draw_select_dc(nullptr);
  const int content = std::max(name_width + units_width + 10 * digit_width, 30 * digit_width);
  layout_width = content + 2 * ui::dialog_frame_width + 20;
  if (rows_basis == -1) rows_basis = std::max(rows_visible, 1);
  else rows_basis = std::clamp(int(list.size()), 1, monitor_list_max);
  layout_height = row_height * rows_basis + caption_height + menu_height + 2 * ui::dialog_frame_height + 104;
}

void compute_scroll(int height) {
  rows_visible = row_height > 0 ? height / row_height : 0;
  if (rows_basis > rows_visible) {
    scroll_range = rows_basis - rows_visible;
    first_row = std::min(first_row, scroll_range);
  } else {
    scroll_range = 0;
    first_row = 0;
  }
}

void fill_readings() {
  for (row_view& r : rows) r.reading = reading_text(r.param);
}

void fill_lamps() {
  for (row_view& r : rows) {
    const int image = param_alarm_state(r.param) - 1001;
    if (image != r.lamp) r.lamp = std::clamp(image, 0, 3);
  }
}

void new_readings(hwnd w) {
  measure_layout();
  fill_readings();
  fill_lamps();
  if (param_alarm_state(0) == param_alarm_on && prefs.beep_on_alarm) views_beep(0);
  ui::invalidate(w);
}

void layout(hwnd w, bool compact) {
  if (compact) {
    monitor_list_compact();
    rebuild_rows();
  }
  measure_layout();
  if (main_window) {
    const ui::rect r = ui::window_rect(main_window);
    ui::move_window(main_window, r.left, r.top, r.width(), r.height(), true);
  }
  ui::invalidate(w);
}

void acknowledge(hwnd w, int row) {
  if (row < 0 || row >= int(rows.size())) return;
  const int n = rows[size_t(row)].param;
  const int state = param_alarm_state(n);
  if (state == param_alarm_on) {
    param_alarm_acknowledge(n);
    if (prefs.beep_on_lamp) views_beep(0);
    return;
  }
  if (prefs.beep_on_lamp) views_beep(1);
  lang_message_box_ids(w, state == param_alarm_acknowledged ? 24 : 25, 23, ui::mb_ok | ui::mb_iconwarning);
}

void edit(hwnd w, int row) {
  if (row < 0 || row >= int(rows.size())) return;
  if (recording_check_idle(w)) device_edit_param(w, rows[size_t(row)].param);
}

// A click: on the lamp acknowledges, elsewhere in a row edits.
void click(hwnd w, int x, int y) {
  const int row = (y - row_height) / row_height + first_row;
  if (y < row_height || row >= int(rows.size())) return;
  const bool on_lamp = x < widths.entries[0].width;
  ui::post_message(w, on_lamp ? msg_monitor_acknowledge : msg_monitor_edit, 0, row);
}

void on_create(hwnd w) {
  window = w;
  redraw_waiting = false;
  views_note_ui_thread();
  window_registry_set(registry_id, w);
  monitor_load_settings();
  rebuild_rows();
  measure_layout();
  if (main_window) ui::move_window(main_window, 0, 0, layout_width, layout_height, true);
  compute_scroll(ui::client_rect(w).height());
}

void paint(hwnd w) {
  measure_layout();
  fill_readings();
  fill_lamps();
  auto dc = ui::begin_paint(w);
  if (!dc) return;
  const ui::rect r = ui::client_rect(w);
  monitor_draw(*dc, r.width(), r.height());
}

ui::lresult monitor_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_create: on_create(w); return 0;
    case ui::msg_destroy:
      window_registry_set(registry_id, nullptr);
      window = nullptr;
      return 0;
    case ui::msg_paint: paint(w); return 0;
    case ui::msg_size:
      compute_scroll(ui::client_rect(w).height());
      ui::invalidate(w);
      return 0;
    case ui::msg_lbuttondown:
      click(w, int16_t(ui::loword(uintptr_t(lp))), int16_t(ui::hiword(uintptr_t(lp))));
      return 0;
    case msg_view_redraw:
      redraw_waiting = false;
      new_readings(w);
      return 0;
    case msg_view_reload: layout(w, wp != 0); return 0;
    case msg_monitor_rebuild:
      rebuild_rows();
      ui::invalidate(w);
      return 0;
    case msg_monitor_edit: edit(w, int(lp)); return 0;
    case msg_monitor_acknowledge: acknowledge(w, int(lp)); return 0;
    default: return ui::default_window_proc(w, msg, wp, lp);
  }
}

}  // namespace

void monitor_draw(gdi::dc& dc, int width, int height) {
  draw_select_dc(&dc);
  draw_fill_rect_colour(gdi::rect{0, 0, width, height});
  draw_select_font(false);
  dc.set_bk_mode(gdi::bk_transparent);
  draw_select_pen(draw_grid);
  // The heading row, then one row per parameter from the first visible one.
  int x = 0;
  for (int c = 0; c < columns; ++c) {
    dc.text_out(x + 3, 1, headings[c]);
    x += widths.entries[c].width;
  }
  const int right = x;
  for (int k = 0;; ++k) {
    const size_t i = size_t(first_row + k);
    const int y = row_height * (k + 1);
    if (i >= rows.size() || y >= height) break;
    const row_view& r = rows[i];
    if (gdi::surface_ptr lamp = gdi::load_bitmap_resource(1001 + r.lamp)) {
      gdi::dc memory(lamp);
      dc.bit_blt(2, y + (row_height - small_icon) / 2, small_icon, small_icon, memory, 0, 0,
                 gdi::rop_srccopy);
    }
    int cx = widths.entries[0].width;
    dc.text_out(cx + 3, y + 1, param_name(r.param));
    cx += widths.entries[1].width;
    dc.text_out(cx + 3, y + 1, r.reading);
    cx += widths.entries[2].width;
    dc.text_out(cx + 3, y + 1, param_units(r.param));
  }
  // Grid lines under each row and between the columns.
  const int shown = std::min(int(rows.size()) - first_row, std::max(height / std::max(row_height, 1), 0));
  for (int k = 0; k <= shown; ++k) {
    dc.move_to(0, row_height * (k + 1) - 1);
    dc.line_to(right, row_height * (k + 1) - 1);
  }
  x = 0;
  for (int c = 0; c < columns; ++c) {
    x += widths.entries[c].width;
    dc.move_to(x - 1, 0);
    dc.line_to(x - 1, row_height * (shown + 1));
  }
  draw_restore_pen();
  draw_restore();
  draw_select_dc(nullptr);
}

void monitor_register_class() {
  views_register_class(monitor_class, monitor_proc);
  window = nullptr;
}

hwnd monitor_create(hwnd parent, int top) {
  if (window) return window;
  const ui::rect client = parent ? ui::client_rect(parent) : ui::rect{0, 0, 300, 300};
  return ui::create_window(monitor_class, "", ui::ws_child | ui::ws_visible, 0, top, client.width(),
                           std::max(client.height() - top, 0), parent, nullptr);
}

void monitor_tick() {
  // The counter runs 0..11 on whichever thread does the per-tick work.
  if (tick_counter.fetch_add(1) + 1 < 12) return;
  tick_counter = 0;
  // One redraw waits at a time: a busy window thread is not flooded.
  if (hwnd w = window; w && !redraw_waiting.exchange(true))
    if (!ui::post_message(w, msg_view_redraw, 0, 0)) redraw_waiting = false;
}

void monitor_refresh(int full) {
  widths.stored = full ? 0 : 1;
  if (window) ui::send_message(window, msg_view_reload, 1, 0);
}

int monitor_add_param(int param) {
  if (int(list.size()) >= monitor_list_max || listed(param)) return 0;
  list.push_back(param);
  monitor_refresh(1);
  return 1;
}

void monitor_select_params(hwnd owner) {
  std::vector<int> numbers(monitor_list_max, 0);
  std::copy(list.begin(), list.end(), numbers.begin());
  const int count = param_select_dialog(owner, numbers.data(), int(list.size()), monitor_list_max);
  if (count < 0) return;
  list.assign(numbers.begin(), numbers.begin() + std::min(count, monitor_list_max));
  if (window) {
    ui::send_message(window, msg_monitor_rebuild, 0, 0);
    ui::send_message(window, msg_view_reload, 0, 0);
  }
}

void monitor_list_compact() {
  list.resize(size_t(param_list_compact(list.data(), int(list.size()))));
}

bool monitor_list_contains(int param) { return listed(param); }

void monitor_list_set(const int* params, int count) {
  list.clear();
  for (int i = 0; i < count && int(list.size()) < monitor_list_max; ++i)
    if (params[i] >= 1 && params[i] <= monitor_list_max && !listed(params[i])) list.push_back(params[i]);
  rebuild_rows();
}

std::vector<int> monitor_list() { return list; }

void monitor_load_settings() {
  const int n = profile_read_int(section, "NoOfParams", 0);
  if (n <= 0) return;
  // Only numbers of the parameter table, each once.
  std::vector<int> loaded;
  for (int i = 1; i <= n && int(loaded.size()) < monitor_list_max; ++i) {
    char key[20];
    std::snprintf(key, sizeof key, "Param%d", i);
    const int p = profile_read_int(section, key, 1);
    if (p >= 1 && p <= monitor_list_max && std::find(loaded.begin(), loaded.end(), p) == loaded.end())
      loaded.push_back(p);
  }
  list = loaded;
}

void monitor_clear_settings() { profile_delete_section(section); }

void monitor_load_column_widths() {
  profile_read_four_ints(section, "ColumnWidth", widths);
  for (auto& e : widths.entries) e.flag = 0;
}

void monitor_save_column_widths() {
  profile_write_four_ints(section, "ColumnWidth", widths.entries[0].width, widths.entries[1].width,
                          widths.entries[2].width, widths.entries[3].width);
}

void monitor_save_placement() { profile_write_placement("Monitor", "Placement", window); }

void monitor_restore_placement() {
  if (!window) return;
  const int height = profile_read_placement("Monitor", "Placement", window, ui::sw_shownormal);
  if (height <= 0) return;
  compute_scroll(height);
  rows_basis = -1;
  ui::send_message(window, msg_view_reload, 0, 0);
}

std::vector<int> monitor_column_widths() {
  std::vector<int> r;
  for (const auto& e : widths.entries) r.push_back(e.width);
  return r;
}

void monitor_set_column_width(int column, int width) {
  if (column < 0 || column >= columns) return;
  widths.entries[column].width = width;
  widths.entries[column].flag = 1;
  if (window) ui::invalidate(window);
}

std::vector<int> monitor_row_lamps() {
  std::vector<int> r;
  for (const auto& row : rows) r.push_back(row.lamp);
  return r;
}

std::vector<std::string> monitor_row_readings() {
  std::vector<std::string> r;
  for (const auto& row : rows) r.push_back(row.reading);
  return r;
}
