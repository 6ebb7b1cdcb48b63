#include "app/core/frame_test_spies.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/core/calc.h"
#include "app/core/sensors.h"
#include "app/core/datafile.h"
#include "app/core/devices.h"
#include "app/core/dialogs.h"
#include "app/core/helpers.h"
#include "platform/clock/clock.h"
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
#include "platform/ui/ui_driver.h"

namespace ui = platform::ui;

namespace spy {
namespace {
std::mutex log_mutex;
std::vector<std::string> log;
}  // namespace
tick_stats ticks;
std::atomic<int> recording_checks_off_main{0};
std::atomic<int> recording_checks_on_main{0};
int time_units = 5;
bool quick = false;
std::string trace_file;
int year = 2026;
bool allow_standby = false;
bool lang_ok = true;
std::function<void()> at_prefs_load;
std::function<void()> at_startwin_show;
std::function<void()> at_socket_shutdown;
std::vector<std::thread::id> menu_update_threads;

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> g(log_mutex);
  return log;
}
void clear() {
  std::lock_guard<std::mutex> g(log_mutex);
  log.clear();
}
void record(const std::string& name) {
  std::lock_guard<std::mutex> g(log_mutex);
  log.push_back(name);
}
void reset_ticks() {
  ticks.device_request = 0;
  ticks.device_request_on_main = 0;
  ticks.in_flight = 0;
  ticks.most_in_flight = 0;
  ticks.reconnect_lost = 0;
  ticks.note_poll = 0;
  ticks.main_thread = std::this_thread::get_id();
}
}  // namespace spy

using spy::record;

namespace {
std::mutex& log_mutex_for_menu() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string working_settings_file;
std::string start_folder;
std::string data_folder;
preferences prefs;
std::atomic<bool> recording{false};
std::atomic<bool> block_capture_running{false};
std::atomic<bool> recording_paused{false};

bool userdir_create(const char*, const app_identifier&, std::string*) {
  record("userdir_create");
  return true;
}
void userdir_select_file(const char*, const app_identifier&, bool p) {
  record(p ? "userdir_select_file(prefs)" : "userdir_select_file");
  if (!p) working_settings_file = "spy/Recorder.dqy";
}
void userdir_select_player_settings(const char*, const app_identifier&) {
  record("userdir_select_player_settings");
  working_settings_file = "spy/PLAYER.DQY";
}
void file_dialogs_init() { record("file_dialogs_init"); }
int file_open(hwnd, const char* name) { record(std::string("file_open ") + (name ? name : "(dialog)")); return 1; }
void file_open_from_command_line(const char* name, int) { record(std::string("file_open_from_command_line ") + name); }
int file_choose_recording(hwnd) { record("file_choose_recording"); return 0; }
int file_save_as(hwnd) { record("file_save_as"); return 0; }
int file_delete_dialog(hwnd) { record("file_delete_dialog"); return 0; }

void prefs_load(const std::string&) {
  record("prefs_load");
  prefs = preferences{};
  prefs.allow_standby = spy::allow_standby;
  prefs.trace_file = spy::trace_file;
  if (spy::at_prefs_load) spy::at_prefs_load();
}
std::string prefs_trace_file() { return spy::trace_file; }
void prefs_save_placement(const char* name, hwnd) { record(std::string("prefs_save_placement ") + name); }
void prefs_restore_placement(const char* name, hwnd, int show) {
  record(std::string("prefs_restore_placement ") + name + " " + std::to_string(show));
}
int prefs_colours_dialog(hwnd) { record("prefs_colours_dialog"); return 0; }
int prefs_beeps_dialog(hwnd) { record("prefs_beeps_dialog"); return 0; }
int prefs_temperature_dialog(hwnd) { record("prefs_temperature_dialog"); return 0; }
int prefs_socket_dialog(hwnd) { record("prefs_socket_dialog"); return 0; }
int prefs_rerecord_dialog(hwnd) { record("prefs_rerecord_dialog"); return 0; }
int prefs_reconnect_dialog(hwnd) { record("prefs_reconnect_dialog"); return 0; }

bool lang_load_module() { record("lang_load_module"); return spy::lang_ok; }
void lang_free_module() { record("lang_free_module"); }
int lang_load_string(char* buffer, int size, int id) {
  return std::snprintf(buffer, size_t(size), "text %d", id);
}
hmenu lang_load_menu(int id) {
  record("lang_load_menu " + std::to_string(id));
  hmenu bar = ui::create_menu();
  const std::vector<std::vector<int>> popups = {{105, 108, 112, 107, 111, 169, 106},
                                                {157, 102, 103, 104},
                                                {101, 162, 110, 186, 109}};
  for (const auto& ids : popups) {
    hmenu m = ui::create_menu();
    for (int item : ids) ui::append_menu(m, ui::mf_enabled, uintptr_t(item), "item");
    ui::append_menu(bar, ui::mf_popup, reinterpret_cast<uintptr_t>(m), "popup");
  }
  return bar;
}
const ui::accelerator_table* lang_load_accelerators(int id) {
  record("lang_load_accelerators " + std::to_string(id));
  return nullptr;
}
bool lang_translate_accelerator(hwnd, const ui::accelerator_table*, const ui::message&) { return false; }
void help_show_topic(hwnd, int topic) { record("help_show_topic " + std::to_string(topic)); }

void dialogs_init() { record("dialogs_init"); }
void tour_init() { record("tour_init"); }
void window_registry_set(int id, hwnd w) { record("window_registry_set " + std::to_string(id) + (w ? "" : " none")); }
hwnd window_registry_get(int) { return nullptr; }
void welcome_dialog_show(hwnd) { record("welcome_dialog_show"); }
void first_time_dialog_show(hwnd) { record("first_time_dialog_show"); }
void show_info_box(hwnd, int caption, int text) {
  record("show_info_box " + std::to_string(caption) + " " + std::to_string(text));
}
void about_box_show(hwnd) { record("about_box_show"); }
void tour_show(hwnd) { record("tour_show"); }
void fatal_error(int code) {
  std::fprintf(stderr, "fatal_error %d\n", code);
  std::_Exit(99);
}

void param_table_create() { record("param_table_create"); }
void param_table_free() { record("param_table_free"); }
int param_list_used(int*, int) {
  {
    std::lock_guard<std::mutex> g(log_mutex_for_menu());
    spy::menu_update_threads.push_back(std::this_thread::get_id());
  } return 0; }
void param_check_alarms() {}
int param_alarm_state(int) { return 1001; }

void device_close_all() { record("device_close_all"); }
void device_drop_all_units() { record("device_drop_all_units"); }
void device_request() {
  auto& t = spy::ticks;
  const int now = ++t.in_flight;
  int most = t.most_in_flight;
  while (now > most && !t.most_in_flight.compare_exchange_weak(most, now)) {
  }
  ++t.device_request;
  if (std::this_thread::get_id() == t.main_thread) ++t.device_request_on_main;
  std::this_thread::yield();
  --t.in_flight;
}
void device_collect() {}
void device_reconnect_lost() { ++spy::ticks.reconnect_lost; }
void device_disconnect_all() { record("device_disconnect_all"); }
void converter_mark_resumed() { record("converter_mark_resumed"); }
void deverror_register_class() { record("deverror_register_class"); }
void converter_add_script_actions() {}
void converters_open_at_start(hwnd) { record("converters_open_at_start"); }
void converter_choice_dialog(hwnd) { record("converter_choice_dialog"); }
void reconnect_init() { record("reconnect_init"); }
int reconnect_poll() { return 0; }
void reconnect_close_semaphore() { record("reconnect_close_semaphore"); }
void device_notify_free() { record("device_notify_free"); }

bool recording_active() {
  if (std::this_thread::get_id() != spy::ticks.main_thread)
    ++spy::recording_checks_off_main;
  else
    ++spy::recording_checks_on_main;
  return recording;
}
namespace spy {
std::atomic<int> samples_behind{0};
std::atomic<int32_t> due_in_ms{INT32_MAX};
std::mutex sample_ticks_mu;
std::vector<uint32_t> taken_ticks;
std::vector<uint32_t> sample_ticks() {
  std::lock_guard<std::mutex> lk(sample_ticks_mu);
  return taken_ticks;
}
}  // namespace spy
void recording_schedule() {
  if (spy::samples_behind <= 0) return;
  --spy::samples_behind;
  std::lock_guard<std::mutex> lk(spy::sample_ticks_mu);
  spy::taken_ticks.push_back(platform::clock::tick_count());
}
void recording_restart_delay_tick() {}
int32_t recording_ms_until_due() { return spy::samples_behind > 0 ? 0 : spy::due_in_ms.load(); }
void recording_stop() { record("recording_stop"); recording = false; }
bool recording_check_idle(hwnd) { return !recording; }
int sampling_mode() { return 1; }
int sampling_time_units() { return spy::time_units; }
bool sampling_is_quick() { return spy::quick; }
bool sampling_is_fast() { return false; }
int sampling_interval_dialog(hwnd) { record("sampling_interval_dialog"); return 1; }
int recording_method_dialog(hwnd, int first) {
  record("recording_method_dialog " + std::to_string(first));
  return 1;
}
char datafile_path[261];
std::atomic<bool> datafile_samples_lost{false};
void block_cache_create() { record("block_cache_create"); }
bool datafile_open(const char* p) { record(std::string("datafile_open ") + p); return true; }
void datafile_save_as(const char* p) { record(std::string("datafile_save_as ") + p); }
void datafile_export_text(const char* p, int kind) {
  record(std::string("datafile_export_text ") + p + " " + std::to_string(kind));
}
void datafile_flush_header() { record("datafile_flush_header"); }
void datafile_set_recording_file(const char* n) { record(std::string("datafile_set_recording_file '") + n + "'"); }
void datafile_close() { record("datafile_close"); }
bool datafile_has_samples() { return false; }
bool datafile_is_open() { return false; }
void settings_load_column_widths(const char*) { record("settings_load_column_widths"); }
void settings_load(const char*) { record("settings_load"); }
void settings_save(const char*) { record("settings_save"); }
void settings_reset_defaults() { record("settings_reset_defaults"); }

void dde_start(hwnd) { record("dde_start"); }
void dde_stop() { record("dde_stop"); }
void dde_advise() {}
void sensors_load_files() { record("sensors_load_files"); }
void button_register_classes() { record("button_register_classes"); }
void startwin_show(hwnd) {
  record("startwin_show");
  if (spy::at_startwin_show) spy::at_startwin_show();
}
void button_note_poll() { ++spy::ticks.note_poll; }
void button_free_note_brush() { record("button_free_note_brush"); }
void calc_list_dialog(hwnd) { record("calc_list_dialog"); }
int current_year() { return spy::year; }

void recorder_register_class() { record("recorder_register_class"); }
hwnd recorder_create(hwnd) { record("recorder_create"); return nullptr; }
void recorder_restart() { record("recorder_restart"); }
void monitor_register_class() { record("monitor_register_class"); }
hwnd monitor_create(hwnd, int) { record("monitor_create"); return nullptr; }
void monitor_tick() {}
void monitor_save_column_widths() { record("monitor_save_column_widths"); }
void monitor_select_params(hwnd) { record("monitor_select_params"); }
void spread_register_class() { record("spread_register_class"); }
void spread_open(hwnd) { record("spread_open"); }
void graph_register_class() { record("graph_register_class"); }
void graph_open(hwnd) { record("graph_open"); }
void xy_register_class() { record("xy_register_class"); }
void xy_open(hwnd) { record("xy_open"); }
void notes_register_class() { record("notes_register_class"); }
void notes_open(int) { record("notes_open"); }
void print_init() { record("print_init"); }

namespace {
ui::lresult player_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  if (msg == ui::msg_destroy) {
    record("player destroyed");
    ui::post_quit_message(0);
    return 0;
  }
  return ui::default_window_proc(w, msg, wp, lp);
}
}  // namespace
hwnd player_create() {
  record("player_create");
  ui::window_class wc;
  wc.name = "SpyPlayer";
  wc.proc = player_proc;
  ui::register_class(wc);
  hwnd w = ui::create_window("SpyPlayer", "", 0, 0, 0, 100, 100, nullptr, nullptr);
  ui::driver::set_main_window(w);
  return w;
}
void socket_startup() { record("socket_startup"); }
void socket_shutdown() {
  record("socket_shutdown");
  if (spy::at_socket_shutdown) spy::at_socket_shutdown();
}
void socket_server_step() {}
