#include "app/views/graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/core/buttons.h"
#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/measure.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/userdir.h"
#include "app/views/pictures.h"
#include "app/views/print.h"
#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace gdi = platform::gdi;
namespace ui = platform::ui;

graph_view_state graph_view;

namespace {

constexpr const char* section = "Graph1";
constexpr uint32_t msg_rbuttondown = 0x0204;
constexpr int registry_id = 1998;
constexpr int row_buttons[6] = {1020, 1014, 1009, 1010, 1005, 1019};
constexpr int column_buttons[10] = {1013, 1007, 1008, 1006, 1018, 1012, 1017, 1011, 1015, 1016};

ui::dialog_proc options_proc = nullptr;

int param_list_count() { return std::clamp(graph_settings.param_count, 0, graph_max_params); }

void compact_list() {
  graph_settings.param_count = param_list_compact(graph_settings.params, param_list_count());
}

gdi::rect client_area(hwnd w) { return ui::client_rect(w); }

// Mouse coordinates of a button message (x low, y high, signed).
int mouse_x(ui::lparam lp) { return int16_t(ui::loword(uintptr_t(lp))); }
int mouse_y(ui::lparam lp) { return int16_t(ui::hiword(uintptr_t(lp))); }

bool plot_has_size() {
  const graph_drawing_state& d = graph_drawing;
  return d.right > d.left && d.bottom > d.top;
}

bool inside_plot(int x, int y) {
  const graph_drawing_state& d = graph_drawing;
  return x >= d.left && x <= d.right && y >= d.top && y <= d.bottom;
}

bool frame_valid(int f) { return f >= 0 && f < graph_frame_count; }

// Lays every frame out on the window's own context with the view font, as
// the last paint did; gives the frame whose plot holds the point, or -1.
int frame_at(draw_target& t, const gdi::rect& area, int x, int y) {
  int found = -1;
  for (int f = 0; f < graph_frame_count && found < 0; ++f) {
    graph_frame_layout(t, area, f, false);
    if (inside_plot(x, y)) found = f;
  }
  return found;
}

// The selection border: one pixel outside each plot, pen 1 for the
// selected frame and the background pen for the others.
void draw_selection_border(draw_target& t, const gdi::rect& area) {
  gdi::brush old = t.select_brush(gdi::hollow_brush());
  for (int f = 0; f < graph_frame_count; ++f) {
    graph_frame_layout(t, area, f, false);
    const graph_drawing_state& d = graph_drawing;
    draw_select_pen(f == graph_selected_frame ? draw_frame : draw_background);
    t.rectangle(d.left - 1, d.top - 1, d.right + 2, d.bottom + 2);
    draw_restore_pen();
  }
  t.select_brush(old);
}

void repaint(hwnd w) {
  if (w) ui::invalidate(w);
}

// ---- zooming ----

int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// a x b / c rounded half away from zero (the rule of mul_div_round), for
// a 33-bit a and pixel distances b and c; 0 for c = 0.
int64_t mul_div_round64(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  const __int128 p = __int128(a) * b;
  const __int128 mag = ((p < 0 ? -p : p) + (c < 0 ? -c : c) / 2) / (c < 0 ? -c : c);
  return int64_t((p < 0) != (c < 0) ? -mag : mag);
}

// Places a window of span s about c within F..P.
void place_time(int64_t c, int64_t s, int64_t F, int64_t P) {
  int64_t start;
  if (c < F + s / 2) start = F;
  else if (P < c + s / 2) start = P - s;
  else start = c - s / 2;
  graph_settings.start = clamp32(start);
  graph_settings.end = clamp32(start + s);
}

void place_values(graph_frame& g, double c, double q, double dmin, double dmax) {
  double min;
  if (c < dmin + q / 2) min = dmin;
  else if (dmax < c + q / 2) min = dmax - q;
  else min = c - q / 2;
  g.min = float(min);
  g.max = float(min + q);
}

ui::lresult zoom_time(bool in, ui::wparam wp, ui::lparam lp, hwnd w) {
  if (!datafile_has_samples()) return 0;
  recording_summary_record r{};
  recording_summary(r);
  graph_settings.time_scale_mode = 0;
  const int64_t start = graph_settings.start, end = graph_settings.end, s = end - start;
  const int64_t c = wp == 1 && lp ? *reinterpret_cast<const int32_t*>(lp) : start + s / 2;
  const int64_t F = r.first_time, P = r.planned_end;
  if (in) {
    const float u = r.samples_held ? float(double(r.last_time) - r.first_time) / float(r.samples_held) : 0.0f;
    if (!(std::trunc(10.0f * u) < float(s))) return 0;
    const int64_t s2 = s / 2;
    if (s2 == 0) return 0;
    place_time(c, s2, F, P);
  } else {
    const int64_t s2 = s == 0 ? 1 : 2 * s;
    if (s2 >= P - F) {
      graph_settings.start = clamp32(F);
      graph_settings.end = clamp32(P);
    } else {
      place_time(c, s2, F, P);
    }
  }
  repaint(w);
  return 1;
}

ui::lresult zoom_values(bool in, ui::wparam wp, ui::lparam lp, hwnd w) {
  if (!datafile_has_samples()) return 0;
  const int f = graph_selected_frame;
  if (!frame_valid(f) || graph_frames[f].is_boolean) return 0;
  graph_frame& g = graph_frames[f];
  graph_settings.value_scale_mode = 0;
  const double q = double(g.max) - g.min;
  const graph_limits l = graph_frame_limits(f);
  const double dmax = l.dmax + 0.05 * std::fabs(q), dmin = l.dmin - 0.05 * std::fabs(q);
  const double c = wp == 1 && lp ? double(*reinterpret_cast<const float*>(lp)) : (double(g.min) + g.max) / 2;
  if (in) {
    if (!(q > 5.0 * l.step)) return 0;
    const double q2 = q / 2;
    if (q2 == 0) return 0;
    place_values(g, c, q2, dmin, dmax);
  } else if (dmax - dmin > 2 * q) {
    place_values(g, c, q == 0 ? 1 : 2 * q, dmin, dmax);
  } else {
    g.min = float(dmin);
    g.max = float(dmax);
  }
  repaint(w);
  return 1;
}

// ---- commands ----

void scroll(int id) {
  recording_summary_record r{};
  recording_summary(r);
  const int64_t F = r.first_time, P = r.planned_end;
  int64_t start = graph_settings.start, end = graph_settings.end;
  const int64_t s = end - start;
  graph_settings.time_scale_mode = 0;
  const bool right = id == 1005 || id == 1019;
  const int64_t step = id == 1005 || id == 1014 ? s / 4 : s;
  if (right) {
    if (end + s < P) {
      start += step;
      end = start + s;
    } else {
      end = P;
      start = P - s;
    }
  } else if (F + s < start) {
    start -= step;
    end = start + s;
  } else {
    start = F;
    end = F + s;
  }
  graph_settings.start = clamp32(start);
  graph_settings.end = clamp32(end);
}

void values_step(bool up) {
  const int f = graph_selected_frame;
  if (!frame_valid(f) || graph_frames[f].is_boolean) return;
  graph_frame& g = graph_frames[f];
  graph_settings.value_scale_mode = 0;
  const float q = g.max - g.min;
  const graph_limits l = graph_frame_limits(f);
  if (up) {
    g.max = std::min(l.dmax + 0.05f * std::fabs(q), g.max + q / 4);
    g.min = g.max - q;
  } else {
    g.min = std::max(l.dmin - 0.05f * std::fabs(q), g.min - q / 4);
    g.max = g.min + q;
  }
}

void on_command(hwnd w, int id) {
  switch (id) {
    case 1005:
    case 1019:
    case 1014:
    case 1020:
      scroll(id);
      repaint(w);
      break;
    case 1009: ui::send_message(w, graph_msg_zoom_time_in, 0, 0); break;
    case 1010: ui::send_message(w, graph_msg_zoom_time_out, 0, 0); break;
    case 1007: ui::send_message(w, graph_msg_zoom_values_in, 0, 0); break;
    case 1008: ui::send_message(w, graph_msg_zoom_values_out, 0, 0); break;
    case 1013:
    case 1006:
      values_step(id == 1013);
      repaint(w);
      break;
    case 1011: {
      const int before = param_list_count();
      const int count = param_select_dialog(w, graph_settings.params, before, graph_max_params);
      graph_settings.param_count = std::clamp(count, 0, graph_max_params);
      if (graph_settings.param_count != before) {
        graph_settings.value_scale_mode = 1;
        graph_settings.time_scale_mode = 1;
        graph_refresh(1);
      } else {
        repaint(w);
      }
      break;
    }
    case 1012:
      graph_view.busy = true;
      graph_print(w);
      graph_view.busy = false;
      repaint(w);
      break;
    case 1015:
      graph_options_dialog(w);
      repaint(w);
      break;
    case 1016: help_show_topic(w, 7); break;
    case 1017:
      graph_view.busy = true;
      graph_save_picture(w);
      graph_view.busy = false;
      repaint(w);
      break;
    case 1018:
      graph_copy_metafile(w);
      repaint(w);
      break;
    case 2001: ui::post_message(w, ui::msg_close, 0, 0); break;
    default: break;
  }
}

// ---- the value-axis popup ----

constexpr int popup_max_id = 101, popup_min_id = 102;

intptr_t popup_proc(hwnd dlg, uint32_t msg, ui::wparam, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      const int f = graph_popup_frame;
      char text[40];
      if (frame_valid(f)) {
        std::snprintf(text, sizeof text, "%.3f", double(graph_frames[f].default_max));
        ui::set_item_text(dlg, popup_max_id, text);
        std::snprintf(text, sizeof text, "%.3f", double(graph_frames[f].default_min));
        ui::set_item_text(dlg, popup_min_id, text);
      }
      return 1;
    }
    case ui::msg_destroy: {
      // The values are applied when the popup goes, if they make an axis.
      const int f = graph_popup_frame;
      char* end = nullptr;
      const std::string max_text = ui::item_text(dlg, popup_max_id);
      const std::string min_text = ui::item_text(dlg, popup_min_id);
      const double max = std::strtod(max_text.c_str(), &end);
      const bool max_ok = end != max_text.c_str();
      const double min = std::strtod(min_text.c_str(), &end);
      const bool min_ok = end != min_text.c_str();
      if (frame_valid(f) && max_ok && min_ok && max < 32000 && min > -32000 && max > min && max - min > 0.01) {
        graph_frames[f].min = graph_frames[f].default_min = float(min);
        graph_frames[f].max = graph_frames[f].default_max = float(max);
        graph_settings.value_scale_mode = 0;
      }
      return 0;
    }
    default: return 0;
  }
}

void popup_place(hwnd w, const gdi::rect& area) {
  if (!graph_view.popup || !frame_valid(graph_popup_frame)) return;
  auto t = ui::get_dc(w);
  if (!t) return;
  draw_select_dc(t.get());
  draw_select_font(false);
  graph_frame_layout(*t, area, graph_popup_frame, false);
  draw_restore();
  draw_select_dc(nullptr);
  const gdi::rect s = ui::screen_rect(w);
  ui::move_window(graph_view.popup, s.left + graph_drawing.left + 13, s.top + graph_drawing.top + 30, 150, 40);
}

void popup_close() {
  if (!graph_view.popup) return;
  hwnd p = graph_view.popup;
  graph_view.popup = nullptr;
  if (ui::is_window(p)) ui::destroy_window(p);
  graph_popup_open = false;
}

}  // namespace

void frame_axis_popup_open(hwnd owner, const gdi::rect& frame) {
  ui::dialog_template t;
  t.caption = "";
  t.width = 150;
  t.height = 40;
  char label[40];
  format_text80(label, "Max (%s):", graph_view.popup_units);
  t.controls.push_back({ui::control_kind::static_text, -1, label, 0, 0, 70, 20, 0});
  t.controls.push_back({ui::control_kind::edit, popup_max_id, "", 70, 0, 80, 20, 0});
  format_text80(label, "Min (%s):", graph_view.popup_units);
  t.controls.push_back({ui::control_kind::static_text, -1, label, 0, 20, 65, 20, 0});
  t.controls.push_back({ui::control_kind::edit, popup_min_id, "", 70, 20, 80, 20, 0});
  graph_view.popup = ui::create_dialog(t, owner, popup_proc, 0);
  if (!graph_view.popup) return;
  const gdi::rect s = ui::screen_rect(owner);
  ui::move_window(graph_view.popup, s.left + frame.left + 13, s.top + frame.top + 30, 150, 40);
  ui::show_window(graph_view.popup, ui::sw_show);
}

namespace {

void on_button(hwnd w, bool left, int x, int y) {
  auto t = ui::get_dc(w);
  if (!t) return;
  const gdi::rect area = client_area(w);
  draw_select_dc(t.get());
  draw_select_font(false);
  const int i = frame_at(*t, area, x, y);
  if (i < 0) {
    draw_restore();
    draw_select_dc(nullptr);
    return;
  }
  const graph_drawing_state d = graph_drawing;
  if (x <= d.left + 10 && y <= d.top + 10) {
    const int was = graph_view.popup ? graph_popup_frame : -1;
    popup_close();
    if (was != i) {
      std::snprintf(graph_view.popup_units, sizeof graph_view.popup_units, "%.10s", graph_frames[i].units);
      graph_popup_frame = i;
      graph_popup_open = true;
      frame_axis_popup_open(w, gdi::rect{d.left, d.top, d.right, d.bottom});
    }
    repaint(w);
  } else if (i == graph_selected_frame && plot_has_size()) {
    const int64_t start = graph_settings.start, end = graph_settings.end;
    const graph_frame before = graph_frames[i];
    const int32_t t_at = clamp32(start + int64_t(std::trunc(double(end - start) / (d.right - d.left) * (x - d.left))));
    const float v_at = float(before.min + (double(before.max) - before.min) / (d.top - d.bottom) * (y - d.bottom));
    const ui::lresult time_changed =
        ui::send_message(w, left ? graph_msg_zoom_time_in : graph_msg_zoom_time_out, 1, ui::lparam(&t_at));
    const ui::lresult value_changed =
        ui::send_message(w, left ? graph_msg_zoom_values_in : graph_msg_zoom_values_out, 1, ui::lparam(&v_at));
    int nx = x, ny = y;
    const int64_t s = int64_t(graph_settings.end) - graph_settings.start;
    if (time_changed && s > 0) nx = int(d.left + (int64_t(t_at) - graph_settings.start) * (d.right - d.left) / s);
    const graph_frame& g = graph_frames[i];
    if (value_changed && g.max != g.min)
      ny = int(d.bottom - (double(v_at) - g.min) * (d.bottom - d.top) / (double(g.max) - g.min));
    if (nx < d.left || nx > d.right || ny < d.top || ny > d.bottom) {
      nx = (d.left + d.right) / 2;
      ny = (d.top + d.bottom) / 2;
    }
    const gdi::rect s_rect = ui::screen_rect(w);
    ui::set_cursor_pos(s_rect.left + nx, s_rect.top + ny);
    repaint(w);
  }
  graph_selected_frame = i;
  draw_selection_border(*t, area);
  draw_restore();
  draw_select_dc(nullptr);
}

void on_cursor(hwnd w) {
  auto t = ui::get_dc(w);
  if (!t) return;
  const gdi::rect area = client_area(w);
  draw_select_dc(t.get());
  draw_select_font(false);
  bool in = false;
  graph_view.readout.clear();
  for (int f = 0; f < graph_frame_count && !in; ++f) {
    graph_frame_layout(*t, area, f, false);
    in = graph_cursor_text(area, *t, graph_view.mouse_x, graph_view.mouse_y, f);
  }
  graph_view.cross_cursor = in;
  draw_restore();
  draw_select_dc(nullptr);
}

void on_paint(hwnd w) {
  ui::set_window_text(w, graph_view.title[0] ? graph_view.title : lang_text(147));
  auto paint = ui::begin_paint(w);
  if (!paint) return;
  if (graph_view.busy) return;  // printing or saving: the window is only validated
  const gdi::rect area = client_area(w);
  auto bitmap = std::make_shared<gdi::surface>(area.width(), area.height());
  gdi::dc memory(bitmap, paint->caps());
  memory.set_map_mode(paint->map_mode());
  graph_frame_count = 0;
  compact_list();
  if (graph_settings.param_count == 0)
    graph_settings.param_count = param_list_used(graph_settings.params, graph_max_params);
  const uint64_t read_before = graph_samples_read;
  if (graph_settings.param_count > 0) {
    graph_draw_picture(memory, area);
    if (graph_frame_count > 0 && datafile_has_samples()) {
      draw_select_font(false);
      draw_selection_border(memory, area);
      draw_restore();
    }
  }
  paint->bit_blt(0, 0, area.width(), area.height(), memory, 0, 0, gdi::rop_srccopy);
  draw_select_dc(nullptr);
  if (graph_view.pending) --graph_view.pending;
  ++graph_view.paints;
  if (platform::trace::enabled()) {
    recording_summary_record r{};
    recording_summary(r);
    platform::trace::linef("graph: paint %d read %llu of %u samples, window %ld..%ld", graph_view.paints,
                           static_cast<unsigned long long>(graph_samples_read - read_before), r.samples_held,
                           long(graph_settings.start), long(graph_settings.end));
  }
}

void place_buttons(hwnd w, int width) {
  int i = 0, k = 0;
  for (hwnd b : ui::children(w)) {
    const int id = button_command_id(b);
    for (i = 0; i < 6; ++i)
      if (row_buttons[i] == id) ui::move_window(b, width - 147 + 21 * i, 5, 16, 16, false);
    for (k = 0; k < 10; ++k)
      if (column_buttons[k] == id) ui::move_window(b, width - 21, 26 + 21 * k, 16, 16, false);
  }
}

ui::lresult window_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_create: {
      graph_view.popup = nullptr;
      graph_popup_open = false;
      graph_popup_frame = -1;
      graph_view.popup_units[0] = '\0';
      window_registry_set(registry_id, w);
      const int width = ui::client_rect(w).width();
      for (int i = 0; i < 6; ++i) button_create(w, width - 147 + 21 * i, 5, row_buttons[i]);
      for (int k = 0; k < 10; ++k) button_create(w, width - 21, 26 + 21 * k, column_buttons[k]);
      return 0;
    }
    case ui::msg_size:
      place_buttons(w, ui::loword(uintptr_t(lp)));
      popup_place(w, client_area(w));
      return 0;
    case ui::msg_move:
      popup_place(w, client_area(w));
      return 0;
    case ui::msg_paint: on_paint(w); return 0;
    case ui::msg_command:
      if (ui::hiword(wp) == 0) on_command(w, ui::loword(wp));
      return 0;
    case graph_msg_zoom_time_in: return zoom_time(true, wp, lp, w);
    case graph_msg_zoom_time_out: return zoom_time(false, wp, lp, w);
    case graph_msg_zoom_values_in: return zoom_values(true, wp, lp, w);
    case graph_msg_zoom_values_out: return zoom_values(false, wp, lp, w);
    case graph_msg_cursor: on_cursor(w); return 0;
    case ui::msg_mousemove:
      graph_view.mouse_x = mouse_x(lp);
      graph_view.mouse_y = mouse_y(lp);
      ui::post_message(w, graph_msg_cursor, 0, 0);
      return 0;
    case ui::msg_lbuttondown: on_button(w, true, mouse_x(lp), mouse_y(lp)); return 0;
    case msg_rbuttondown: on_button(w, false, mouse_x(lp), mouse_y(lp)); return 0;
    case ui::msg_destroy:
      popup_close();
      profile_write_placement(section, "Placement", w);
      window_registry_set(registry_id, nullptr);
      graph_view.window = nullptr;
      if (graph_view.autosave) graph_write_settings();
      return 0;
    default: return ui::default_window_proc(w, msg, wp, lp);
  }
}

// ---- the options dialog ----

intptr_t options_dlgproc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::set_item_text(dlg, 102, graph_view.title);
      combo_fill_string_range(dlg, 103, 127, 129, graph_settings.format);
      combo_fill_string_range(dlg, 105, 162, recording_active() ? 165 : 164, graph_settings.time_scale_mode);
      combo_fill_string_range(dlg, 109, 190, 193, graph_settings.time_format);
      combo_fill_string_range(dlg, 106, 162, 164, graph_settings.value_scale_mode);
      ui::check_button(dlg, 101, graph_view.autosave ? 1 : 0);
      ui::check_button(dlg, 104, graph_settings.markers ? 1 : 0);
      dlg_set_int(dlg, 107, graph_view.every);
      {
        recording_summary_record r{};
        recording_summary(r);
        ui::enable_item(dlg, 109, r.time_units > 3);
      }
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ui::id_ok: {
          std::snprintf(graph_view.title, sizeof graph_view.title, "%s", ui::item_text(dlg, 102).c_str());
          int v = combo_get_sel(dlg, 103);
          if (v >= 0) graph_settings.format = v;
          v = combo_get_sel(dlg, 105);
          if (v >= 0) graph_settings.time_scale_mode = v;
          v = combo_get_sel(dlg, 109);
          if (v >= 0) graph_settings.time_format = v;
          v = combo_get_sel(dlg, 106);
          if (v >= 0) graph_settings.value_scale_mode = v;
          graph_view.autosave = ui::button_state(dlg, 101) == 1;
          graph_settings.markers = ui::button_state(dlg, 104) == 1;
          int every = graph_view.every;
          dlg_get_int_clamped(every, dlg, 107, 1, 1000);
          graph_view.every = every;
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 35); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

}  // namespace

// ---- the read-out ----

bool graph_cursor_text(const gdi::rect& area, draw_target& target, int x, int y, int frame) {
  const graph_drawing_state& d = graph_drawing;
  // A plot without width or height holds no point (nothing to divide by).
  if (!frame_valid(frame) || !plot_has_size() || !inside_plot(x, y)) return false;
  // The window may span the whole 32-bit range: its width and the offset
  // are formed in 64 bits.
  const int64_t start = graph_settings.start, end = graph_settings.end;
  const int64_t t = start + mul_div_round64(end - start, x - d.left, d.right - d.left);
  const graph_frame& g = graph_frames[frame];
  const float v = float(g.min + (double(g.max) - g.min) * (y - d.bottom) / double(d.top - d.bottom));
  char time_text[80] = {};
  sample_time_text(time_text, sizeof time_text, clamp32(t), d.effective_time_format);
  int first = graph_settings.param_count > 0 ? graph_settings.params[0] : 0;
  for (int i = 0; i < param_list_count(); ++i)
    if (graph_param_frame[i] == frame) {
      first = graph_settings.params[i];
      break;
    }
  char value_text[80] = {};
  param_format_value(value_text, sizeof value_text, v, first, param_format_no_width, 1);
  graph_view.readout = std::string("t=") + time_text + " y=" + value_text;
  const int h = draw_text_extent(target, graph_view.readout.c_str());
  const int left = draw_text_width(target, "0");
  const int right = left + std::max<int>(draw_text_width(target, graph_view.readout.c_str()),
                                         draw_text_width(target, "00:00 00000.0000"));
  const int top = area.top + h / 5;
  draw_fill_rect_colour(gdi::rect{left, top, right, top + h});
  const uint32_t align = target.set_text_align(gdi::ta_left | gdi::ta_top);
  target.text_out(left, top, graph_view.readout);
  target.set_text_align(align);
  return true;
}

// ---- interfaces ----

void graph_init() { options_proc = options_dlgproc; }

void graph_register_class() {
  graph_init();
  ui::window_class wc;
  wc.name = "DQXGraph";
  wc.proc = window_proc;
  wc.icon = 101;
  // The paint covers the whole client area from its off-screen picture.
  wc.erase_background = false;
  ui::register_class(wc);
  graph_view.window = nullptr;
}

void graph_open(hwnd) {
  graph_read_settings();
  if (graph_view.window && ui::is_window(graph_view.window)) {
    ui::show_window(graph_view.window, ui::sw_shownormal);
  } else {
    graph_view.window = ui::create_window("DQXGraph", lang_text(147), ui::ws_overlapped_window, 100, 100,
                                          500, 350, nullptr, nullptr);
    if (!graph_view.window) return;
    ui::show_window(graph_view.window, ui::sw_shownormal);
    profile_read_placement(section, "Placement", graph_view.window, ui::sw_shownormal);
  }
  graph_refresh(1);
}

void graph_refresh(int full) {
  hwnd w = graph_view.window;
  if (!w) return;
  if (full) {
    compact_list();
    graph_forget_columns();
    ui::invalidate(w);
    graph_view.notifications = 0;
    graph_view.last_repaint = tick_count();
    return;
  }
  ++graph_view.notifications;
  if (graph_view.notifications >= graph_view.every &&
      int32_t(tick_count() - graph_view.last_repaint) >= 500 && graph_view.pending == 0) {
    ++graph_view.pending;
    graph_view.last_repaint = tick_count();
    graph_view.notifications = 0;
    ui::invalidate(w);
  }
}

void graph_save_settings() {
  const bool open = graph_view.window != nullptr;
  if (open && graph_view.autosave) graph_write_settings();
  profile_write_bool(section, "Active", open);
}

void graph_load_settings() {
  if (profile_read_bool(section, "Active", false)) graph_open(nullptr);
}

void graph_read_settings() {
  recording_summary_record r{};
  recording_summary(r);
  graph_settings.start = profile_read_long(section, "Start", r.first_time);
  graph_settings.end = profile_read_long(section, "End", r.planned_end);
  // A stored window must not end before its start and its width must fit
  // 32 bits, as every window the view makes itself does; any other reads
  // as the default, the whole planned recording.
  if (int64_t(graph_settings.end) < graph_settings.start ||
      int64_t(graph_settings.end) - graph_settings.start > INT32_MAX) {
    graph_settings.start = r.first_time;
    graph_settings.end = r.planned_end;
  }
  graph_settings.time_format = std::clamp(profile_read_int(section, "TimeFormat", 0), 0, 3);
  graph_settings.time_scale_mode = std::clamp(profile_read_int(section, "XScale", 1), 0, 3);
  graph_settings.value_scale_mode = std::clamp(profile_read_int(section, "YScale", 1), 0, 2);
  graph_view.autosave = profile_read_bool(section, "Autosave", true);
  graph_settings.markers = profile_read_bool(section, "Markers", true);
  graph_view.every = std::clamp(profile_read_int(section, "Every", 1), 1, 1000);
  graph_settings.format = std::clamp(profile_read_int(section, "Format", 0), 0, 2);
  const std::string title = profile_read_text(section, "Title", "");
  std::snprintf(graph_view.title, sizeof graph_view.title, "%s", title.c_str());
  graph_view.stored_frames = std::clamp(profile_read_int(section, "NoOfFrames", 1), 0, graph_max_frames);
  char key[32];
  for (int f = 0; f < graph_view.stored_frames; ++f) {
    graph_frame& g = graph_frames[f];
    if (graph_settings.value_scale_mode == 0) {
      std::snprintf(key, sizeof key, "MinValue%d", f + 1);
      g.min = profile_read_float(section, key, 0);
      std::snprintf(key, sizeof key, "MaxValue%d", f + 1);
      g.max = profile_read_float(section, key, 1000);
    }
    std::snprintf(key, sizeof key, "MinDefaultValue%d", f + 1);
    g.default_min = profile_read_float(section, key, 0);
    std::snprintf(key, sizeof key, "MaxDefaultValue%d", f + 1);
    g.default_max = profile_read_float(section, key, 1000);
  }
  const int n = profile_read_int(section, "NoOfParams", 0);
  if (n <= 0) {
    graph_settings.param_count = param_list_used(graph_settings.params, graph_max_params);
  } else {
    graph_settings.param_count = std::min(n, graph_max_params);
    for (int i = 0; i < graph_settings.param_count; ++i) {
      std::snprintf(key, sizeof key, "Param%d", i + 1);
      graph_settings.params[i] = profile_read_long(section, key, 1);
    }
  }
}

void graph_write_settings() {
  char key[32];
  profile_write_long(section, "Start", graph_settings.start);
  profile_write_long(section, "End", graph_settings.end);
  if (graph_settings.value_scale_mode == 0) {
    // The frames of the last drawing, or those read when none was made.
    const int frames = graph_frame_count > 0 ? graph_frame_count : graph_view.stored_frames;
    profile_write_int(section, "NoOfFrames", frames);
    for (int f = 0; f < frames; ++f) {
      const graph_frame& g = graph_frames[f];
      std::snprintf(key, sizeof key, "MinValue%d", f + 1);
      profile_write_float(section, key, g.min);
      std::snprintf(key, sizeof key, "MaxValue%d", f + 1);
      profile_write_float(section, key, g.max);
      std::snprintf(key, sizeof key, "MinDefaultValue%d", f + 1);
      profile_write_float(section, key, g.default_min);
      std::snprintf(key, sizeof key, "MaxDefaultValue%d", f + 1);
      profile_write_float(section, key, g.default_max);
    }
  }
  profile_write_int(section, "XScale", graph_settings.time_scale_mode);
  profile_write_int(section, "TimeFormat", graph_settings.time_format);
  profile_write_int(section, "YScale", graph_settings.value_scale_mode);
  profile_write_bool(section, "Autosave", graph_view.autosave);
  profile_write_bool(section, "Markers", graph_settings.markers);
  profile_write_int(section, "Every", graph_view.every);
  profile_write_int(section, "Format", graph_settings.format);
  profile_write_string(section, "Title", graph_view.title);
  profile_write_long(section, "NoOfParams", param_list_count());
  for (int i = 0; i < param_list_count(); ++i) {
    std::snprintf(key, sizeof key, "Param%d", i + 1);
    profile_write_long(section, key, graph_settings.params[i]);
  }
}

int graph_options_dialog(hwnd owner) { return int(lang_dialog_box(owner, options_proc, 2032)); }

// ---- pictures and pages ----

void graph_draw_export(draw_target& t, const gdi::rect& area, const char* title) {
  const int margin = graph_drawing.label_margin;
  draw_select_dc(&t);
  graph_group_frames();
  draw_select_font(false);
  if (graph_frame_count > 0 && datafile_has_samples()) {
    graph_frame_layout(t, area, 0, false);
    if (title && title[0]) {
      const uint32_t align = t.set_text_align(gdi::ta_center | gdi::ta_top);
      t.text_out((area.left + area.right) / 2, area.top + graph_drawing.ch, title);
      t.set_text_align(align);
    }
    graph_time_window();
    graph_bin_samples();
    graph_compute_frames();
    graph_reset_label_margin(t);
    for (int f = 0; f < graph_frame_count; ++f) {
      graph_frame_layout(t, area, f, false);
      graph_draw_value_axis(t, f, false);
    }
    for (int f = 0; f < graph_frame_count; ++f) {
      graph_frame_layout(t, area, f, false);
      graph_draw_value_axis(t, f, true);
      graph_draw_legend(t, f);
      graph_draw_traces(t, f);
      graph_draw_markers(t, f);
      graph_draw_time_axis(t, f);
    }
    graph_free_bins();
  }
  draw_restore();
  graph_drawing.label_margin = margin;
}

void graph_draw_page(draw_target& printer) {
  const print_page_layout page = print_page_frame(printer, graph_view.title[0] ? graph_view.title : lang_text(147));
  const gdi::rect& area = page.area;
  if (datafile_has_samples()) {
    graph_time_window();
    graph_bin_samples();
    graph_group_frames();
    graph_compute_frames();
    draw_select_font(false);
    for (int f = 0; f < graph_frame_count; ++f) {
      graph_frame_layout(printer, area, f, true);
      graph_draw_value_axis(printer, f, true);
      graph_draw_legend(printer, f);
      graph_draw_traces(printer, f);
      graph_draw_markers(printer, f);
      graph_draw_time_axis(printer, f);
    }
    graph_free_bins();
    draw_restore();
  }
  draw_select_font(false);
  print_page_notes(printer, page);
  draw_restore();
}

void graph_print(hwnd owner) {
  draw_target* printer = print_start(owner, true);
  if (!printer) return;
  print_page_begin();
  graph_draw_page(*printer);
  draw_select_dc(nullptr);
  print_page_end();
  print_end(owner);
}

void graph_copy_metafile(hwnd w) {
  gdi::rect r = client_area(w);
  if (draw_target* t = export_picture_begin(w, r, "")) {
    graph_draw_export(*t, r, "");
    draw_select_dc(nullptr);
  }
  export_end();
}

void graph_save_picture(hwnd w) {
  char name[260] = {};
  if (!file_choose_picture(w, name, sizeof name)) return;
  // The kind of picture follows the name's last extension, whatever its
  // case; the file keeps the name as it was chosen.
  const std::string kind = picture_kind(name);
  gdi::rect r = client_area(w);
  const bool metafile = kind == ".wmf" || kind == ".emf";
  draw_target* t = metafile ? export_picture_begin(w, r, name) : bitmap_capture(r);
  if (!t) {
    if (metafile) export_end();
    return;
  }
  if (!metafile) {
    draw_select_dc(t);
    draw_fill_rect_colour(gdi::rect{r.left, r.top, r.right - 1, r.bottom - 1});
  }
  graph_draw_export(*t, r, graph_view.title);
  draw_select_dc(nullptr);
  if (metafile)
    export_end();
  else if (kind == ".jpg")
    bitmap_write_jpeg(name);
  else
    bitmap_write_bmp(name);
}
