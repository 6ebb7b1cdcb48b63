// The recorder: the strip at the top of the main window in recorder mode.
// It shows where the next or current recording goes, what the sampling
// settings plan and how far the recording has come, and carries the
// buttons that start, pause, stop and restart a recording and open the
// views. It owns no recording state: it reads the recording engine's
// flags and the data file's header and its buttons call into them.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/core/buttons.h"
#include "app/core/dates.h"
#include "app/core/datafile.h"
#include "app/core/devices.h"
#include "app/core/dialogs.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "app/core/userdir.h"
#include "app/views/draw.h"
#include "app/views/views.h"
#include "app/views/views_common.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;
namespace gdi = platform::gdi;

bool rerecord_ask = true;

namespace {

constexpr const char* recorder_class = "Recorder";
constexpr int recorder_height = 80;
constexpr int registry_id = 1996;
constexpr int left_count = 6, right_count = 3;
constexpr int left_commands[left_count] = {1031, 1025, 1022, 1023, 1024, 1016};
constexpr int right_commands[right_count] = {1033, 1026, 1027};
constexpr int status_x = 10, status_y = 54;

std::atomic<hwnd> window{nullptr};
hwnd left_buttons[left_count] = {};
hwnd right_buttons[right_count] = {};
gdi::point status_origin{status_x, status_y};
int paints = 0;
view_refresh_pacer sampled_refresh;  // the new samples' refreshes from another thread

using header_view = views_header;
header_view read_header() { return views_read_header(); }

bool has_samples(const header_view& h) { return h.ready && h.samples > 0; }

std::string units_text(int units, int limit) { return lang_text(83 + units, limit); }

void update_buttons() {
  const header_view h = read_header();
  const bool running = recording_active();
  const bool block = block_capture_running;
  const bool paused = recording_paused;
  const bool used = param_list_used(nullptr, 0) > 0;
  auto set = [](hwnd b, bool on) {
    if (b) button_enable(b, on ? 1 : 0);
  };
  set(left_buttons[0], !running);
  set(left_buttons[1], h.ready && !running && h.samples > 0);
  set(left_buttons[2], h.ready && !running && used && h.samples == 0);
  set(left_buttons[3], running && !block && sampling_mode() == 1);
  set(left_buttons[4], (running || restart_pending) && !paused && !block);
  for (hwnd b : right_buttons) set(b, has_samples(h));
}

void place_right_buttons(int width) {
  for (int i = 0; i < right_count; ++i)
    if (right_buttons[i]) ui::move_window(right_buttons[i], width - 57 + 19 * i, 3, 16, 16);
}

void on_create(hwnd w) {
  window = w;
  sampled_refresh.reset();
  views_note_ui_thread();
  window_registry_set(registry_id, w);
  int x = 3;
  for (int i = 0; i < left_count; ++i) {
    const int id = left_commands[i];
    left_buttons[i] = nullptr;
    if (id == 1025 && !prefs.allow_rerecord) continue;
    if (id == 1023 && !prefs.allow_pause) continue;
    left_buttons[i] = button_create(w, x, 3, id);
    x += 19;
  }
  for (int i = 0; i < right_count; ++i) right_buttons[i] = button_create(w, 0, 0, right_commands[i]);
}

void on_destroy() {
  window_registry_set(registry_id, nullptr);
  busy_dialog_show(nullptr, 0);
  window = nullptr;
  for (hwnd& b : left_buttons) b = nullptr;
  for (hwnd& b : right_buttons) b = nullptr;
}

void record(hwnd w) {
  switch (sampling_mode()) {
    case 1:
    case 2:
      recording_start();
      main_menu_update();
      views_notify(1);
      break;
    case 3:
      recording = true;
      block_capture_running = true;
      main_menu_update();
      views_notify(1);
      device_block_capture(w);
      if (busy_dialog_poll() == 0) {
        if (sampling.end_action == 1) recorder_restart();
        else if (sampling.end_action == 3) restart_pending = true;
      }
      break;
    default: break;
  }
  ui::invalidate(w);
  main_menu_update();
  sampling_thread_start();
}

ui::lresult on_command(hwnd w, int id) {
  switch (id) {
    case 1022: record(w); break;
    case 1023:
      recording_paused = !recording_paused;
      ui::invalidate(w);
      break;
    case 1024:
      if (restart_pending) restart_pending = false;
      else recording_stop();
      ui::invalidate(w);
      break;
    case 1025:
      if (rerecord_confirm_dialog(w)) {
        datafile_recreate();
        views_notify(1);
      }
      ui::invalidate(w);
      break;
    case 1026: graph_open(w); break;
    case 1027: spread_open(w); break;
    case 1033: notes_open(1); break;
    case 1031:
      file_choose_recording(w);
      views_notify(1);
      break;
    case 1016: help_show_topic(w, 5); break;
    default: return -1;
  }
  return 0;
}

void paint(hwnd w) {
  ++paints;
  update_buttons();
  auto dc = ui::begin_paint(w);
  if (!dc) return;
  const ui::rect r = ui::client_rect(w);
  recorder_draw(*dc, r.width(), r.height());
  if (has_samples(read_header())) {
    busy_dialog_show(nullptr, 0);
    ui::post_message(w, msg_view_redraw, 0, 0);
  }
}

void status_redraw(hwnd w) {
  auto dc = ui::get_dc(w);
  if (!dc) return;
  const ui::rect r = ui::client_rect(w);
  recorder_draw_status(*dc, r.width(), r.height());
}

}  // namespace

ui::lresult recorder_window_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_create: on_create(w); return 0;
    case ui::msg_destroy: on_destroy(); return 0;
    case ui::msg_size: place_right_buttons(ui::client_rect(w).width()); return 0;
    case ui::msg_paint: paint(w); return 0;
    case msg_recorder_buttons:
      if (wp == 2) sampled_refresh.taken();
      update_buttons();
      if (wp == 1) ui::invalidate(w);  // a full refresh handed over by another thread
      if (wp == 2) status_redraw(w);   // new samples, from another thread
      return 1;
    case msg_view_redraw: status_redraw(w); return 0;
    case ui::msg_command:
      if (on_command(w, ui::loword(wp)) == 0) return 0;
      break;
    default: break;
  }
  return ui::default_window_proc(w, msg, wp, lp);
}

void recorder_split_path(const char* path, std::string& folder, std::string& name) {
  const std::string p = path ? path : "";
  const size_t cut = p.find_last_of('/');
  if (cut == std::string::npos) {
    folder = p;
    name.clear();
    return;
  }
  folder = p.substr(0, cut);
  name = p.substr(cut + 1);
}

int recorder_text_width() {
  gdi::dc measure(gdi::screen_caps());
  draw_select_dc(&measure);
  draw_select_font(false);
  int widest = 0;
  auto take = [&](const std::string& t) { widest = std::max(widest, measure.text_extent(t).cx); };
  for (int id : {255, 256, 257, 258}) take(lang_text(id));
  // The status lines with room for their numbers.
  for (int id : {254, 259, 260, 261, 262, 359, 360, 361}) take(lang_text(id) + "0000000000 000000");
  const header_view h = read_header();
  if (!h.path.empty()) {
    std::string folder, name;
    recorder_split_path(h.path.c_str(), folder, name);
    take(folder);
    take(name);
  }
  draw_restore();
  draw_select_dc(nullptr);
  // Beside the texts, the buttons: the left group and the right one.
  return std::max(widest + 2 * status_x, 3 + left_count * 19 + 57 + 10);
}

void recorder_draw(gdi::dc& dc, int width, int height) {
  draw_select_dc(&dc);
  draw_fill_rect_colour(gdi::rect{0, 0, width, height});
  draw_select_font(false);
  const header_view h = read_header();
  if (param_list_used(nullptr, 0) == 0) {
    dc.text_out(10, 22, lang_text(255));
    dc.text_out(10, 41, lang_text(256));
  } else if (!h.path.empty() && h.ready) {
    std::string folder, name;
    recorder_split_path(h.path.c_str(), folder, name);
    dc.text_out(10, 22, folder);
    if (!name.empty() || h.path.find_last_of('/') != std::string::npos) dc.text_out(10, 38, name);
    status_origin = gdi::point{status_x, status_y};
    if (!recording_active() && h.samples == 0) {
      const std::string label = lang_text(259);
      const int mode = sampling_mode();
      char plan[160];
      if (mode == 1 || mode == 2) {
        if (mode == 1 && h.stop_after == 1)
          std::snprintf(plan, sizeof plan, "%s: %u %s @ %ld %s", label.c_str(), h.max_time,
                        units_text(h.max_time_units, 255).c_str(), long(h.interval),
                        units_text(h.time_units, 19).c_str());
        else
          std::snprintf(plan, sizeof plan, "%s: %ld @ %ld %s", label.c_str(), long(h.max_samples),
                        long(h.interval), units_text(h.time_units, 19).c_str());
      } else {
        std::snprintf(plan, sizeof plan, "%s", label.c_str());
      }
      dc.text_out(status_origin.x, status_origin.y, plan);
    }
  } else {
    dc.text_out(10, 22, lang_text(257));
    dc.text_out(10, 41, lang_text(258));
  }
  draw_restore();
  draw_select_dc(nullptr);
}

void recorder_draw_status(gdi::dc& dc, int width, int height) {
  draw_select_dc(&dc);
  draw_fill_rect_colour(gdi::rect{status_origin.x, status_origin.y, width, height});
  draw_select_font(false);
  dc.set_bk_mode(gdi::bk_transparent);
  dc.set_text_align(gdi::ta_left | gdi::ta_top);
  const header_view h = read_header();
  const long taken = long(h.samples);
  char elapsed[80] = "";
  if (h.stop_after == 1) recording_elapsed_text(elapsed, sizeof elapsed);
  std::string line;
  if (restart_pending) {
    char clock[40];
    time_of_day_text(uint32_t(restart_remaining_s < 0 ? 0 : restart_remaining_s), clock, sizeof clock);
    line = lang_format(254, "s", clock);
  } else if (recording_active() && recording_paused) {
    line = h.stop_after == 0 ? lang_format(261, "l", taken) : lang_format(360, "s", elapsed);
  } else if (recording_active()) {
    if (h.stop_after == 0) {
      line = lang_format(262, "ll", taken, long(h.max_samples));
    } else {
      char plan[80];
      std::snprintf(plan, sizeof plan, "%u %s", h.max_time, units_text(h.max_time_units, 255).c_str());
      line = lang_format(361, "ss", elapsed, plan);
    }
  } else {
    line = h.stop_after == 0 ? lang_format(260, "l", taken) : lang_format(359, "s", elapsed);
  }
  dc.text_out(status_origin.x, status_origin.y, line);
  draw_restore();
  draw_select_dc(nullptr);
}

void recorder_register_class() {
  views_register_class(recorder_class, recorder_window_proc);
  window = nullptr;
  rerecord_ask = true;
  views_add_script_actions();
}

hwnd recorder_create(hwnd parent) {
  if (window) return window;
  const int width = parent ? ui::client_rect(parent).width() : 300;
  hwnd w = ui::create_window(recorder_class, "", ui::ws_child | ui::ws_visible | ui::ws_dlgframe, 0, 0,
                             width, recorder_height, parent, nullptr);
  if (w) {
    place_right_buttons(ui::client_rect(w).width());
    ui::show_window(w, ui::sw_show);
  }
  return w;
}

void recorder_refresh(int full) {
  hwnd w = window;
  if (!w) return;
  if (!views_on_ui_thread()) {
    // The sampling thread only posts: the window is drawn on its own thread.
    // A full refresh always goes; the new samples' refreshes are paced.
    if (full) ui::post_message(w, msg_recorder_buttons, 1, 0);
    else sampled_refresh.post(w, msg_recorder_buttons, 2);
    return;
  }
  ui::send_message(w, msg_recorder_buttons, 0, 0);
  if (full) ui::invalidate(w);
  else ui::post_message(w, msg_view_redraw, 0, 0);
}

void recorder_restart() {
  file_new_series_name();
  if (window) ui::post_message(window, ui::msg_command, 1022, 0);
}

int recorder_sample_count() {
  if (!recording_active()) return -1;
  auto lock = datafile_lock();
  return int(datafile_hdr.samples_held);
}

void recorder_stop() {
  if (!recording_active() || !window) return;
  ui::send_message(window, ui::msg_command, 1024, 0);
}

void recorder_save_placement() { profile_write_placement("Recorder", "Placement", window); }
void recorder_restore_placement() {}

int recorder_paint_count() { return paints; }

hwnd recorder_button(int command) {
  if (hwnd b = views_find_button(left_commands, left_buttons, left_count, command)) return b;
  return views_find_button(right_commands, right_buttons, right_count, command);
}

intptr_t rerecord_confirm_dlgproc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  if (msg == ui::msg_initdialog) return 1;
  if (msg != ui::msg_command) return 0;
  switch (ui::loword(wp)) {
    case 6: ui::end_dialog(dlg, 1); return 1;
    case 7:
    case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
    case 245: rerecord_ask = ui::button_state(dlg, 245) == 0; return 1;
    default: return 0;
  }
}

int rerecord_confirm_dialog(hwnd owner) {
  if (!rerecord_ask) return 1;
  return int(lang_dialog_box(owner, rerecord_confirm_dlgproc, 313));
}
