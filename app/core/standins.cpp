// Stand-ins for the modules the frame starts, ticks and stops that are not
// built yet: each does the least that lets the program start, tick and
// close. They are replaced module by module.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/core/datafile.h"
#include "app/core/devices.h"
#include "app/core/dialogs.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/misc.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/reconnect.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "app/core/settings.h"
#include "app/core/userdir.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/profile/profile.h"
#include "platform/ui/ui_driver.h"

namespace ui = platform::ui;

// ---- shared dialogs, window registry, fatal error ----

namespace {
hwnd window_registry[2101 - 1991 + 1];
}
void dialogs_init() {}
void tour_init() {}
void window_registry_set(int id, hwnd window) {
  if (id < 1991 || id > 2101) fatal_error(271);
  window_registry[id - 1991] = window;
}
hwnd window_registry_get(int id) {
  return id < 1991 || id > 2101 ? nullptr : window_registry[id - 1991];
}
void welcome_dialog_show(hwnd) {}
void first_time_dialog_show(hwnd) {}
void show_info_box(hwnd owner, int caption_id, int text_id) {
  char caption[20], text[200];
  lang_load_string(caption, sizeof caption, caption_id);
  lang_load_string(text, sizeof text, text_id);
  ui::message_box(owner, text, caption, ui::mb_ok | ui::mb_iconinformation);
}
void about_box_show(hwnd) {}
void tour_show(hwnd) {}
void fatal_error(int code) {
  char format[256], text[300];
  lang_load_string(format, sizeof format, 185);
  std::snprintf(text, sizeof text, "Internal error %d: the program must close.", code);
  ui::message_box(nullptr, text, "Tarvel", ui::mb_ok | ui::mb_iconerror);
  device_close_all();
  device_drop_all_units();
  std::exit(99);
}

// ---- parameters ----

void param_table_create() {}
void param_table_free() {}
int param_list_used(int) { return 0; }
void param_check_alarms() {}
int param_alarm_state(int) { return 1001; }

// ---- converters and reconnection ----

void device_close_all() {}
void device_drop_all_units() {}
void device_request() {}
void device_collect() {}
void device_reconnect_lost() {}
void device_disconnect_all() {}
void converter_mark_resumed() {}
void deverror_register_class() {}
void converters_open_at_start(hwnd) {}
void converter_choice_dialog(hwnd) {}
void reconnect_init() {}
void reconnect_poll() {}
void reconnect_close_semaphore() {}
void device_notify_free() {}

// ---- recording, sampling, data file, settings file ----

std::atomic<bool> recording{false};
std::atomic<bool> block_capture_running{false};
std::atomic<bool> recording_paused{false};
bool recording_active() { return recording; }
void recording_schedule() {}
void recording_restart_delay_tick() {}
void recording_stop() { recording = false; }
bool recording_check_idle(hwnd) { return !recording; }
int sampling_mode() { return 1; }
int sampling_time_units() { return 5; }
bool sampling_is_quick() { return false; }
bool sampling_is_fast() { return false; }
int sampling_interval_dialog(hwnd) { return 0; }
int recording_method_dialog(hwnd, int) { return 0; }
void block_cache_create() {}
void datafile_flush_header() {}
void datafile_set_recording_file(const char*) {}
void datafile_close() {}
bool datafile_has_samples() { return false; }
bool datafile_is_open() { return false; }
void settings_load_column_widths(const char*) {}
void settings_load(const char*) {}
void settings_save(const char*) {}
void settings_reset_defaults() {}

// ---- live-value server, sensors, buttons, calculated parameters, calendar ----

void dde_start(hwnd) {}
void dde_stop() {}
void dde_advise() {}
void sensors_load_files() {}
void button_register_classes() {}
void startwin_show(hwnd) {}
void button_note_poll() {}
void button_free_note_brush() {}
void calc_list_dialog(hwnd) {}
int current_year() { return platform::clock::now_local().year; }

// ---- views and the socket converter ----

namespace {
ui::lresult child_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  return ui::default_window_proc(w, msg, wp, lp);
}
ui::lresult player_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  if (msg == ui::msg_destroy) {
    window_registry_set(1995, nullptr);
    ui::post_quit_message(0);
    return 0;
  }
  return ui::default_window_proc(w, msg, wp, lp);
}
void register_plain_class(const char* name, ui::window_proc proc) {
  ui::window_class wc;
  wc.name = name;
  wc.proc = proc;
  ui::register_class(wc);
}
hwnd child(const char* class_name, hwnd parent, int top, int height) {
  register_plain_class(class_name, child_proc);
  return ui::create_window(class_name, "", ui::ws_child | ui::ws_visible, 0, top, 300, height,
                           parent, nullptr);
}
}  // namespace

void recorder_register_class() {}
hwnd recorder_create(hwnd parent) { return child("Recorder", parent, 0, 60); }
void recorder_restart() {}
void monitor_register_class() {}
hwnd monitor_create(hwnd parent, int top) { return child("Monitor", parent, top, 200); }
void monitor_tick() {}
void monitor_save_column_widths() {}
void monitor_select_params(hwnd) {}
void spread_register_class() {}
void spread_open(hwnd) {}
void graph_register_class() {}
void graph_open(hwnd) {}
void xy_register_class() {}
void xy_open(hwnd) {}
void notes_register_class() {}
void notes_open(hwnd) {}
void print_init() {}
hwnd player_create() {
  register_plain_class("Player", player_proc);
  hwnd w = ui::create_window("Player", "Tarvel Player", ui::ws_overlapped_window, ui::use_default,
                             ui::use_default, 600, 400, nullptr, nullptr);
  window_registry_set(1995, w);
  ui::show_window(w, ui::sw_shownormal);
  ui::driver::set_main_window(w);
  return w;
}
void socket_startup() {}
void socket_shutdown() {}
void socket_server_step() {}
