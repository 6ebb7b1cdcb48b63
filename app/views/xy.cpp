#include "app/views/xy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/core/buttons.h"
#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/views/pictures.h"
#include "app/views/print.h"
#include "app/views/views_common.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace gdi = platform::gdi;
namespace ui = platform::ui;

xy_state xy_view;

namespace {

constexpr const char* section = "XyGraph1";
constexpr const char* window_section = "XYGraph1";  // the same section: names ignore case
constexpr int registry_id = 1992;
constexpr int row_buttons[4] = {1014, 1009, 1010, 1005};
constexpr int column_buttons[9] = {1013, 1007, 1008, 1006, 1018, 1012, 1011, 1015, 1016};
constexpr float reading_invalid = -1e30f;
// An axis never draws more ticks than this (a range far wider than the
// largest step, or a step lost in the value's precision, stops there).
constexpr int tick_limit = 1000;

ui::dialog_proc options_proc = nullptr;
global_block* blocks[2] = {nullptr, nullptr};

// The points last read, kept for the next drawing: while the file, the two
// parameters and the oldest sample stay, a drawing reads only the samples
// that came since (or none). A full refresh forgets them.
struct kept_points {
  bool valid = false;
  uint32_t generation = 0;
  int params[2] = {0, 0};
  uint32_t held = 0, next = 0;
  int32_t first_time = 0;
  int read = 0;
  std::vector<float> values[2];
};
kept_points kept;
std::atomic<bool> kept_stale{false};  // set from any thread by a full refresh
view_refresh_pacer partial_refresh;   // the new samples' partial updates

bool is_error(float v) { return v < -9e29f || std::isnan(v); }

int pixel(double v) {
  if (std::isnan(v)) return 0;
  return int(std::clamp(std::trunc(v), -1e9, 1e9));
}

void compact_list() {
  xy_view.param_count = param_list_compact(xy_view.params, std::clamp(xy_view.param_count, 0, 2));
}

bool can_draw() { return xy_view.param_count == 2 && datafile_has_samples(); }

bool inside_plot(int x, int y) {
  const xy_state& s = xy_view;
  return s.right > s.left && s.bottom > s.top && x >= s.left && x <= s.right && y >= s.top && y <= s.bottom;
}

// The 1-2-5 series 0.001 .. 100000: the value for which range / step is
// nearest 5 (a tie keeps the smaller).
double axis_step(double range) {
  static const double mant[3] = {1, 2, 5};
  double best = 100000, dist = 10;
  for (int i = 0; i < 25; ++i) {
    const double s = mant[i % 3] * std::pow(10.0, i / 3 - 3);
    const double d = std::fabs(range / s - 5);
    if (d < dist) {
      dist = d;
      best = s;
    }
  }
  return best;
}

// Limits closer than 0.0001 become 0.001 apart, before anything maps a
// value with them.
void widen(xy_axis& a) {
  if (!(double(a.max) - a.min >= 0.0001)) a.max = a.min + 0.001f;
}

}  // namespace

// ---- reading ----

void xy_read_samples() {
  xy_free_samples();
  for (int a = 0; a < 2; ++a) {
    blocks[a] = mem_global_alloc(sizeof(float) * xy_max_points);
    xy_view.values[a] = reinterpret_cast<float*>(blocks[a]->data);
    std::fill_n(xy_view.values[a], xy_max_points, reading_invalid);
  }
  xy_view.samples_read = 0;
  uint32_t held, next, max_samples, generation;
  int32_t first_time;
  {
    auto lock = datafile_lock();
    held = datafile_hdr.samples_held;
    next = datafile_hdr.next_sample;
    max_samples = datafile_hdr.max_samples;
    first_time = datafile_hdr.first_sample_time;
    generation = datafile_generation;
  }
  if (kept_stale.exchange(false)) kept.valid = false;
  if (held == 0) {
    kept.valid = false;
    return;
  }
  const bool same = kept.valid && kept.generation == generation && kept.params[0] == xy_view.params[0] &&
                    kept.params[1] == xy_view.params[1] && kept.first_time == first_time;
  int64_t from = 0;
  if (same && (held == kept.held && next == kept.next)) {
    from = held;  // nothing new
  } else if (same && kept.held < held && held <= uint32_t(xy_max_points) && held < max_samples) {
    from = kept.held;  // the file grew: every sample is a point, the new ones follow
  }
  if (from > 0) {
    for (int a = 0; a < 2; ++a) std::copy(kept.values[a].begin(), kept.values[a].end(), xy_view.values[a]);
    xy_view.samples_read = kept.read;
  }
  const auto keep = [&] {
    kept.valid = true;
    kept.generation = generation;
    kept.params[0] = xy_view.params[0];
    kept.params[1] = xy_view.params[1];
    kept.held = held;
    kept.next = next;
    kept.first_time = first_time;
    kept.read = xy_view.samples_read;
    for (int a = 0; a < 2; ++a) kept.values[a].assign(xy_view.values[a], xy_view.values[a] + xy_max_points);
  };
  if (from >= int64_t(held)) return;
  datafile_for_each_sample(
      from, int64_t(held) - 1,
      [](const float* row, int32_t) {
        const int i = xy_view.samples_read;
        if (i >= xy_max_points) return 1;
        for (int a = 0; a < 2; ++a) {
          const int number = xy_view.params[a];
          if (number < 1 || number > 250) continue;
          const float v = row[number - 1];
          if (!is_error(v)) xy_view.values[a][i] = v;
        }
        ++xy_view.samples_read;
        return 1;
      },
      xy_max_points, false);
  keep();
}

void xy_free_samples() {
  for (int a = 0; a < 2; ++a) {
    if (blocks[a]) mem_global_free(blocks[a]);
    blocks[a] = nullptr;
    xy_view.values[a] = nullptr;
  }
}

// ---- scaling ----

void xy_autoscale(int axis) {
  if (axis < 0 || axis > 1) return;
  xy_axis& a = xy_view.axes[axis];
  param_range r{};
  param_copy_display_range(r, xy_view.params[axis]);
  const float rmin = std::min(r.min, 1e30f), rmax = std::max(r.max, -1e30f);
  if (a.mode == 1) {
    float lo = 1e30f, hi = -1e30f;
    if (xy_view.values[axis])
      for (int i = 0; i < xy_max_points; ++i) {
        const float v = xy_view.values[axis][i];
        if (is_error(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    if (lo > 1e29f) {
      a.min = rmin;
      a.max = rmax;
    } else {
      const float span = hi - lo;
      const float step = float(std::pow(10.0, -std::clamp(r.places, -30, 30)));
      if (span < 6 * step) {
        a.min = lo - 3 * step;
        a.max = hi + 3 * step;
      } else {
        a.min = lo - span / 20;
        a.max = hi + span / 20;
      }
    }
  } else if (a.mode == 2) {
    a.min = rmin;
    a.max = rmax;
  }
  widen(a);
}

// ---- drawing ----

void xy_layout(draw_target& t, const gdi::rect& area, bool printing) {
  xy_state& s = xy_view;
  s.cw = draw_text_width(t, "O");
  s.ch = draw_text_extent(t, "O");
  if (printing) {
    s.left = area.left;
    s.top = area.top;
    s.right = area.right;
    s.bottom = area.bottom;
    return;
  }
  s.left = area.left + 6 * s.cw;
  s.right = 2 * s.cw > 20 ? area.right - 2 * s.cw : area.right - 25;
  s.top = s.ch > 21 ? area.top + s.ch : area.top + 22;
  s.bottom = area.bottom - 2 * s.ch;
}

void xy_draw_axis(draw_target& t, int axis) {
  if (axis < 0 || axis > 1) return;
  xy_state& s = xy_view;
  xy_axis& a = s.axes[axis];
  widen(a);
  draw_select_pen(draw_frame);
  const gdi::brush old_brush = t.select_brush(gdi::hollow_brush());
  t.rectangle(s.left, s.top, s.right, s.bottom);
  t.select_brush(old_brush);
  draw_restore_pen();
  const int number = s.params[axis];
  uint32_t old_align;
  if (axis == 0) {
    old_align = t.set_text_align(gdi::ta_left | gdi::ta_top);
    t.text_out(s.right + 1, s.bottom, param_units(number));
  } else {
    old_align = t.set_text_align(gdi::ta_right | gdi::ta_baseline);
    t.text_out(s.left + 1, s.top, param_units(number));
  }
  draw_select_pen(draw_grid);
  const double min = a.min, max = a.max;
  const double step = axis_step(max - min);
  double first = std::trunc(min / step) * step;
  if (first > 0) first += step;
  double last = std::trunc(max / step) * step;
  if (last < 0) last -= step;
  if (max < last) last -= step;
  if (min > first) first += step;
  const int w0 = draw_text_width(t, "0");
  const int h0 = draw_text_extent(t, "0");
  t.set_text_align(axis == 0 ? (gdi::ta_center | gdi::ta_top) : (gdi::ta_right | gdi::ta_baseline));
  double v = first;
  for (int n = 0; v <= last && n < tick_limit; ++n) {
    char label[40];
    // A tick that is zero but for rounding (or a negative zero) reads 0.
    const double shown = std::fabs(v) < step * 1e-6 ? 0.0 : v;
    param_format_value(label, sizeof label, float(shown), number, param_format_no_width | param_format_trim_zeros, 1);
    if (axis == 1) {
      const int y = pixel(s.bottom - (v - min) * (s.bottom - s.top) / (max - min));
      if (h0 < std::abs(y - s.top)) t.text_out(s.left, y, label);
      t.move_to(s.left, y);
      t.line_to(s.right, y);
    } else {
      const int x = pixel(s.left + (v - min) * (s.right - s.left) / (max - min));
      if (w0 < std::abs(x - s.right)) t.text_out(x, s.bottom, label);
      t.move_to(x, s.bottom);
      t.line_to(x, s.top);
    }
    if (v + step == v) break;
    v += step;
  }
  draw_restore_pen();
  t.set_text_align(old_align);
}

void xy_draw_points(draw_target& t) {
  xy_state& s = xy_view;
  if (!s.values[0] || !s.values[1]) return;
  for (xy_axis& a : s.axes) widen(a);
  draw_select_pen(draw_trace0);
  const xy_axis& ax = s.axes[0];
  const xy_axis& ay = s.axes[1];
  bool have_x = false, have_y = false, started = false;
  int x = 0, y = 0;
  for (int i = 0; i < xy_max_points; ++i) {
    const float vx = s.values[0][i], vy = s.values[1][i];
    if (!is_error(vx)) {
      have_x = true;
      if (vx < ax.min) x = s.left;
      else if (vx > ax.max) x = s.right;
      else x = pixel(s.left + double(s.right - s.left) * (double(vx) - ax.min) / (double(ax.max) - ax.min));
    }
    if (!is_error(vy)) {
      have_y = true;
      if (vy < ay.min) y = s.bottom;
      else if (vy > ay.max) y = s.top;
      else y = pixel(s.bottom - double(s.bottom - s.top) * (double(vy) - ay.min) / (double(ay.max) - ay.min));
    }
    if (!have_x || !have_y) continue;
    if (!started) {
      t.move_to(x, y);
      started = true;
    } else {
      t.line_to(x, y);
    }
  }
  draw_restore_pen();
}

bool xy_cursor_text(const gdi::rect& area, draw_target& t, int x, int y) {
  xy_state& s = xy_view;
  s.readout.clear();
  if (!inside_plot(x, y)) return false;
  const xy_axis& ax = s.axes[0];
  const xy_axis& ay = s.axes[1];
  const float vx = float((double(ax.max) - ax.min) * (x - s.left) / (s.right - s.left) + ax.min);
  const float vy = float((double(ay.max) - ay.min) * (y - s.bottom) / double(s.top - s.bottom) + ay.min);
  char tx[80], ty[80];
  param_format_value(tx, sizeof tx, vx, s.params[0], 0, 1);
  param_format_value(ty, sizeof ty, vy, s.params[1], 0, 1);
  s.readout = std::string(tx) + " " + ty;
  const auto [w, h] = draw_text_extent_n(t, s.readout.c_str());
  const int top = area.top + h / 2;
  draw_fill_rect_colour(gdi::rect{s.left, top, s.left + w, top + h});
  const uint32_t align = t.set_text_align(gdi::ta_left | gdi::ta_top);
  t.text_out(s.left, top, s.readout);
  t.set_text_align(align);
  return true;
}

namespace {

// Font, layout, samples, scaling and layout again: what every drawing
// does before its axes and points.
void prepare(draw_target& t, const gdi::rect& area, bool printing) {
  xy_layout(t, area, printing);
  xy_read_samples();
  xy_autoscale(0);
  xy_autoscale(1);
  xy_layout(t, area, printing);
}

void on_paint(hwnd w) {
  ui::set_window_text(w, xy_view.title[0] ? xy_view.title : lang_text(186));
  auto paint = ui::begin_paint(w);
  if (!paint || xy_view.printing || xy_view.painting) return;
  xy_view.painting = true;
  const gdi::rect area = ui::client_rect(w);
  draw_select_dc(paint.get());
  draw_fill_rect_colour(gdi::rect{area.left, area.top, area.right - 1, area.bottom - 1});
  compact_list();
  if (can_draw()) {
    draw_select_font(false);
    prepare(*paint, area, false);
    xy_draw_axis(*paint, 0);
    xy_draw_axis(*paint, 1);
    xy_draw_points(*paint);
    xy_free_samples();
    draw_restore();
    xy_view.drawn = true;
  }
  draw_select_dc(nullptr);
  xy_view.painting = false;
}

// The partial update: the plot and its two axis strips only.
void on_partial(hwnd w) {
  partial_refresh.taken();
  if (xy_view.printing || xy_view.painting) return;
  auto t = ui::get_dc(w);
  if (!t) return;
  const gdi::rect area = ui::client_rect(w);
  draw_select_dc(t.get());
  compact_list();
  if (can_draw()) {
    const xy_state& s = xy_view;
    draw_select_font(false);
    prepare(*t, area, false);
    draw_fill_rect_colour(gdi::rect{s.left, s.top, s.right, s.bottom});
    xy_draw_points(*t);
    draw_fill_rect_colour(gdi::rect{area.left, s.top - 10, s.left - 1, s.bottom + 10});
    xy_draw_axis(*t, 1);
    draw_fill_rect_colour(gdi::rect{s.left, s.bottom + 1, area.right, area.bottom});
    xy_draw_axis(*t, 0);
    draw_restore();
    xy_free_samples();
  }
  draw_select_dc(nullptr);
}

void on_mouse(hwnd w, int x, int y) {
  if (!xy_view.drawn) return;
  auto t = ui::get_dc(w);
  if (!t) return;
  const gdi::rect area = ui::client_rect(w);
  draw_select_dc(t.get());
  draw_select_font(false);
  xy_layout(*t, area, false);
  xy_view.cross_cursor = xy_cursor_text(area, *t, x, y);
  draw_restore();
  draw_select_dc(nullptr);
}

// Pan or zoom of one axis; a zoom-in that would leave the maximum not above
// the minimum is refused.
void move_axis(int axis, double dmin, double dmax, bool zoom_in) {
  xy_axis& a = xy_view.axes[axis];
  const double min = a.min + dmin, max = a.max + dmax;
  if (zoom_in && !(max > min)) return;
  a.mode = 0;
  a.min = float(min);
  a.max = float(max);
}

void on_command(hwnd w, int id) {
  const xy_axis& ax = xy_view.axes[0];
  const xy_axis& ay = xy_view.axes[1];
  const double dx = double(ax.max) - ax.min + 1, dy = double(ay.max) - ay.min;
  switch (id) {
    case 1005: move_axis(0, dx / 4, dx / 4, false); break;
    case 1014: move_axis(0, -dx / 4, -dx / 4, false); break;
    case 1009: {
      // For a span of 1 or less (span + 1)/4 from each end would cross the
      // limits: the zoom then takes a quarter of the span itself.
      const double span = double(ax.max) - ax.min;
      const double d = span - dx / 2 > 0 ? dx : span;
      move_axis(0, d / 4, -d / 4, true);
      break;
    }
    case 1010: move_axis(0, -dx / 2, dx / 2, false); break;
    case 1013: move_axis(1, dy / 4, dy / 4, false); break;
    case 1006: move_axis(1, -dy / 4, -dy / 4, false); break;
    case 1007: move_axis(1, dy / 4, -dy / 4, true); break;
    case 1008: move_axis(1, -dy / 4, dy / 4, false); break;
    case 1011:
      xy_view.param_count =
          std::clamp(param_select_dialog(w, xy_view.params, std::clamp(xy_view.param_count, 0, 2), 2), 0, 2);
      break;
    case 1012:
      xy_view.printing = true;
      xy_print(w);
      xy_view.printing = false;
      break;
    case 1015: xy_options_dialog(w); break;
    case 1018: xy_copy_metafile(w); break;
    case 1016: help_show_topic(w, 8); return;
    case 2001: ui::post_message(w, ui::msg_close, 0, 0); return;
    default: return;
  }
  ui::invalidate(w);
}

void place_buttons(hwnd w, int width) {
  for (hwnd b : ui::children(w)) {
    const int id = button_command_id(b);
    for (int i = 0; i < 4; ++i)
      if (row_buttons[i] == id) ui::move_window(b, width - 95 + 19 * i, 3, 16, 16, false);
    for (int k = 0; k < 9; ++k)
      if (column_buttons[k] == id) ui::move_window(b, width - 19, 22 + 19 * k, 16, 16, false);
  }
}

ui::lresult window_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_create: {
      window_registry_set(registry_id, w);
      const int width = ui::client_rect(w).width();
      for (int i = 0; i < 4; ++i) button_create(w, width - 95 + 19 * i, 3, row_buttons[i]);
      for (int k = 0; k < 9; ++k) button_create(w, width - 19, 22 + 19 * k, column_buttons[k]);
      xy_view.drawn = false;
      partial_refresh.reset();
      kept_stale = true;
      return 0;
    }
    case ui::msg_size: place_buttons(w, ui::loword(uintptr_t(lp))); return 0;
    case ui::msg_paint: on_paint(w); return 0;
    case xy_msg_partial: on_partial(w); return 0;
    case ui::msg_mousemove:
      on_mouse(w, int16_t(ui::loword(uintptr_t(lp))), int16_t(ui::hiword(uintptr_t(lp))));
      return 0;
    case ui::msg_command:
      if (ui::hiword(wp) == 0) on_command(w, ui::loword(wp));
      return 0;
    case ui::msg_destroy:
      window_registry_set(registry_id, nullptr);
      profile_write_placement(window_section, "Placement", w);
      xy_view.window = nullptr;
      xy_write_settings();
      return 0;
    default: return ui::default_window_proc(w, msg, wp, lp);
  }
}

intptr_t options_dlgproc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::set_item_text(dlg, 102, xy_view.title);
      combo_fill_string_range(dlg, 105, 187, 189, xy_view.axes[0].mode);
      combo_fill_string_range(dlg, 106, 187, 189, xy_view.axes[1].mode);
      ui::check_button(dlg, 101, xy_view.autosave ? 1 : 0);
      dlg_set_int(dlg, 107, xy_view.every);
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ui::id_ok: {
          std::snprintf(xy_view.title, sizeof xy_view.title, "%s", ui::item_text(dlg, 102).c_str());
          for (int a = 0; a < 2; ++a) {
            const int v = combo_get_sel(dlg, 105 + a);
            if (v >= 0) xy_view.axes[a].mode = v;
          }
          xy_view.autosave = ui::button_state(dlg, 101) == 1;
          int every = xy_view.every;
          dlg_get_int_clamped(every, dlg, 107, 1, 1000);
          xy_view.every = every;
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 36); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

}  // namespace

// ---- interfaces ----

void xy_init() { options_proc = options_dlgproc; }

void xy_register_class() {
  xy_init();
  ui::window_class wc;
  wc.name = "DQXXY";
  wc.proc = window_proc;
  wc.icon = 101;
  ui::register_class(wc);
  xy_view.window = nullptr;
}

void xy_open(hwnd) {
  xy_read_settings();
  if (xy_view.window && ui::is_window(xy_view.window)) {
    ui::show_window(xy_view.window, ui::sw_shownormal);
  } else {
    xy_view.window = ui::create_window("DQXXY", lang_text(186), ui::ws_overlapped_window, 100, 100, 500, 300,
                                       nullptr, nullptr);
    if (!xy_view.window) return;
    profile_read_placement(window_section, "Placement", xy_view.window, ui::sw_shownormal);
    ui::show_window(xy_view.window, ui::sw_shownormal);
  }
  xy_refresh(1);
}

void xy_refresh(int full) {
  hwnd w = xy_view.window;
  if (!w) return;
  if (full) {
    kept_stale = true;
    ui::invalidate(w);
    xy_view.notifications = 0;
    return;
  }
  if (++xy_view.notifications >= xy_view.every) {
    // One partial update waits at a time, and they come paced.
    if (partial_refresh.post(w, xy_msg_partial, 0)) xy_view.notifications = 0;
  }
}

void xy_save_settings() {
  const bool open = xy_view.window != nullptr;
  if (open && xy_view.autosave) xy_write_settings();
  profile_write_bool(window_section, "Active", open);
}

void xy_load_settings() {
  if (profile_read_bool(window_section, "Active", false)) xy_open(nullptr);
}

void xy_read_settings() {
  xy_state& s = xy_view;
  s.autosave = profile_read_bool(section, "Autosave", true);
  if (!s.autosave) {
    s.axes[0].mode = s.axes[1].mode = 1;
    s.every = 1;
    s.title[0] = '\0';
    s.param_count = 2;
    s.params[0] = 1;
    s.params[1] = 2;
    return;
  }
  s.axes[0].mode = std::clamp(profile_read_int(section, "XScale", 1), 0, 2);
  s.axes[1].mode = std::clamp(profile_read_int(section, "YScale", 1), 0, 2);
  s.every = std::clamp(profile_read_int(section, "Every", 1), 1, 1000);
  const std::string title = profile_read_text(section, "Title", "");
  std::snprintf(s.title, sizeof s.title, "%s", title.c_str());
  if (s.axes[1].mode == 0) {
    s.axes[1].min = profile_read_float(section, "YMinValue", 0);
    s.axes[1].max = profile_read_float(section, "YMaxValue", 1000);
  }
  if (s.axes[0].mode == 0) {
    s.axes[0].min = profile_read_float(section, "XMinValue", 0);
    s.axes[0].max = profile_read_float(section, "XMaxValue", 1000);
  }
  s.param_count = std::clamp(profile_read_int(section, "NoOfParams", 2), 0, 2);
  char key[32];
  for (int i = 0; i < s.param_count; ++i) {
    std::snprintf(key, sizeof key, "Param%d", i + 1);
    s.params[i] = profile_read_long(section, key, i + 1);
  }
}

void xy_write_settings() {
  const xy_state& s = xy_view;
  profile_write_bool(section, "Autosave", s.autosave);
  if (!s.autosave) return;
  if (s.axes[1].mode == 0) {
    profile_write_float(section, "YMinValue", s.axes[1].min);
    profile_write_float(section, "YMaxValue", s.axes[1].max);
  }
  if (s.axes[0].mode == 0) {
    profile_write_float(section, "XMinValue", s.axes[0].min);
    profile_write_float(section, "XMaxValue", s.axes[0].max);
  }
  profile_write_int(section, "YScale", s.axes[1].mode);
  profile_write_int(section, "XScale", s.axes[0].mode);
  profile_write_int(section, "Every", s.every);
  profile_write_string(section, "Title", s.title);
  const int n = std::clamp(s.param_count, 0, 2);
  profile_write_long(section, "NoOfParams", n);
  char key[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "Param%d", i + 1);
    profile_write_long(section, key, s.params[i]);
  }
}

int xy_options_dialog(hwnd owner) { return int(lang_dialog_box(owner, options_proc, 2066)); }

// ---- pictures and pages ----

void xy_draw_export(draw_target& t, const gdi::rect& area) {
  draw_select_dc(&t);
  compact_list();
  if (!can_draw()) return;
  draw_select_font(false);
  prepare(t, area, false);
  xy_draw_axis(t, 0);
  xy_draw_axis(t, 1);
  xy_draw_points(t);
  xy_free_samples();
  draw_restore();
}

void xy_draw_page(draw_target& printer) {
  const print_page_layout page = print_page_frame(printer, xy_view.title[0] ? xy_view.title : lang_text(186));
  const gdi::rect& area = page.area;
  draw_select_font(false);
  compact_list();
  if (can_draw()) {
    xy_read_samples();
    xy_autoscale(0);
    xy_autoscale(1);
    xy_layout(printer, area, true);
    xy_draw_axis(printer, 0);
    xy_draw_axis(printer, 1);
    xy_draw_points(printer);
    xy_free_samples();
  }
  print_page_notes(printer, page);
  draw_restore();
}

void xy_print(hwnd owner) {
  draw_target* printer = print_start(owner, true);
  if (!printer) return;
  print_page_begin();
  xy_draw_page(*printer);
  draw_select_dc(nullptr);
  print_page_end();
  print_end(owner);
}

void xy_copy_metafile(hwnd w) {
  gdi::rect r = ui::client_rect(w);
  if (draw_target* t = export_picture_begin(w, r, "")) {
    xy_draw_export(*t, r);
    draw_select_dc(nullptr);
  }
  export_end();
}
