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
#include "platform/fs/fs.h"
#include "platform/ui/paint.h"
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
constexpr uint32_t msg_vscroll = 0x0115;

std::atomic<hwnd> window{nullptr};
std::vector<int> list;  // parameter numbers in display order
column_record widths;   // the four columns and the widths-known flag
std::atomic<int> tick_counter{0};
// The widths were measured here, not read from the settings or set by the
// user: they follow the monitored parameters until one of those is so.
bool widths_measured = false;
// A divider of the heading being dragged: its column, or -1.
int dragging = -1;
constexpr int scroll_bar = 16;   // the monitor's own vertical scroll bar
constexpr int divider_grip = 3;  // a press this near a divider of the heading drags it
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

// The alarm lamps: the pictures of the states 1001 to 1004.
gdi::surface_ptr lamp_picture(int image) {
  static gdi::surface_ptr lamps[4];
  const int i = std::clamp(image, 0, 3);
  if (!lamps[i])
    lamps[i] = gdi::read_bmp(platform::fs::program_folder() + "pictures/icon" + std::to_string(1001 + i) + ".bmp");
  return lamps[i];
}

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
  widths_measured = true;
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
  if (!widths.stored || widths_measured) set_columns();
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
  // Wide enough for the table's columns beside its scroll bar, and for what
  // the recorder above shows.
  int table = scroll_bar + 2 * ui::dialog_frame_width;
  for (const auto& e : widths.entries) table += e.width;
  layout_width = std::max({layout_width, table, recorder_text_width() + 2 * ui::dialog_frame_width});
  if (rows_basis == -1) rows_basis = std::max(rows_visible, 1);
  else rows_basis = std::clamp(int(list.size()), 1, monitor_list_max);
  layout_height = row_height * rows_basis + caption_height + menu_height + 2 * ui::dialog_frame_height + 104;
}

void compute_scroll(int height) {
  // The heading row takes the first line.
  rows_visible = row_height > 0 ? std::max(0, height / row_height - 1) : 0;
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
    ui::rect r = ui::window_rect(main_window);
    // Until the main window is first shown it grows to show all the monitor
    // and the recorder hold (a placement restored afterwards wins).
    if (!ui::is_visible(main_window)) {
      const ui::rect area = ui::work_area();
      const int width = std::min(std::max(r.width(), layout_width), area.width());
      const int height = std::min(std::max(r.height(), layout_height), area.height());
      r = ui::rect{r.left, r.top, r.left + width, r.top + height};
    }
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

void scroll_to(hwnd w, int row) {
  const int to = std::clamp(row, 0, scroll_range);
  if (to == first_row) return;
  first_row = to;
  ui::invalidate(w);
}

// The divider of the heading at x (the right edge of a column), or -1.
int divider_at(int x) {
  int edge = 0;
  for (int c = 0; c < columns; ++c) {
    edge += widths.entries[c].width;
    if (std::abs(x - edge) <= divider_grip) return c;
  }
  return -1;
}

// A click: on the scroll bar scrolls, on a divider of the heading drags
// it, on the lamp acknowledges, elsewhere in a row edits.
void click(hwnd w, int x, int y) {
  const ui::rect client = ui::client_rect(w);
  if (scroll_range > 0 && x >= client.width() - scroll_bar) {
    const int top = row_height;
    scroll_to(w, platform::ui::detail::scroll_bar_hit(client.height() - top, y - top, first_row, rows_visible,
                                                      rows_visible + scroll_range));
    return;
  }
  if (y < row_height) {
    dragging = divider_at(x);
    return;
  }
  const int row = (y - row_height) / row_height + first_row;
  if (row >= int(rows.size())) return;
  const bool on_lamp = x < widths.entries[0].width;
  ui::post_message(w, on_lamp ? msg_monitor_acknowledge : msg_monitor_edit, 0, row);
}

void drag(int x) {
  if (dragging < 0) return;
  int left = 0;
  for (int c = 0; c < dragging; ++c) left += widths.entries[c].width;
  // The width is the user's from now on, as the list's header makes it.
  monitor_set_column_width(dragging, std::max(x - left, 8));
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
    case ui::msg_mousemove:
      drag(int16_t(ui::loword(uintptr_t(lp))));
      return 0;
    case ui::msg_lbuttonup:
      drag(int16_t(ui::loword(uintptr_t(lp))));
      dragging = -1;
      return 0;
    case ui::msg_mousewheel:
      scroll_to(w, first_row - int(int16_t(ui::hiword(wp))) / 120 * 3);
      return 0;
    case msg_vscroll:
      switch (ui::loword(wp)) {
        case 0: scroll_to(w, first_row - 1); break;                 // a line up
        case 1: scroll_to(w, first_row + 1); break;                 // a line down
        case 2: scroll_to(w, first_row - std::max(rows_visible, 1)); break;  // a page up
        case 3: scroll_to(w, first_row + std::max(rows_visible, 1)); break;  // a page down
        case 5: scroll_to(w, int16_t(ui::hiword(wp))); break;      // the thumb
        case 7: scroll_to(w, scroll_range); break;                   // the bottom
        default: break;
      }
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
  // The rows that do not fit are reached with the scroll bar at the right.
  const bool bar = scroll_range > 0;
  const int table_right = bar ? width - scroll_bar : width;
  // Each text is held to its cell: a long name never runs into its reading.
  auto cell = [&](int left, int column, int y, const std::string& text) {
    const int right = std::min(left + widths.entries[column].width - 2, table_right);
    if (right <= left) return;
    dc.select_clip_rect(gdi::rect{left, y, right, y + row_height});
    dc.text_out(left + 3, y + 1, text);
    dc.select_clip_rect(std::nullopt);
  };
  // The heading row, then one row per parameter from the first visible one.
  int x = 0;
  for (int c = 0; c < columns; ++c) {
    cell(x, c, 0, headings[c]);
    x += widths.entries[c].width;
  }
  const int right = std::min(x, table_right);
  for (int k = 0;; ++k) {
    const size_t i = size_t(first_row + k);
    const int y = row_height * (k + 1);
    if (i >= rows.size() || y >= height) break;
    const row_view& r = rows[i];
    if (gdi::surface_ptr lamp = lamp_picture(r.lamp)) {
      gdi::dc memory(lamp);
      dc.select_clip_rect(gdi::rect{0, y, std::max(widths.entries[0].width - 1, 0), y + row_height});
      dc.bit_blt(2, y + (row_height - small_icon) / 2, small_icon, small_icon, memory, 0, 0,
                 gdi::rop_srccopy);
      dc.select_clip_rect(std::nullopt);
    }
    int cx = widths.entries[0].width;
    cell(cx, 1, y, param_name(r.param));
    cx += widths.entries[1].width;
    cell(cx, 2, y, r.reading);
    cx += widths.entries[2].width;
    cell(cx, 3, y, param_units(r.param));
  }
  if (bar)
    platform::ui::detail::paint_scroll_bar(dc, gdi::rect{table_right, row_height, width, height}, true, first_row,
                                           rows_visible, rows_visible + scroll_range);
  // Grid lines under each row and between the columns.
  const int shown = std::min(int(rows.size()) - first_row, std::max(height / std::max(row_height, 1), 0));
  for (int k = 0; k <= shown; ++k) {
    dc.move_to(0, row_height * (k + 1) - 1);
    dc.line_to(right, row_height * (k + 1) - 1);
  }
  x = 0;
  for (int c = 0; c < columns; ++c) {
    x += widths.entries[c].width;
    if (x - 1 >= table_right) break;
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
  widths.stored = full || widths_measured ? 0 : 1;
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
  widths_measured = !widths.stored;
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
  widths_measured = false;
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
