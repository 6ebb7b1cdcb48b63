#include "app/core/frame.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/calc.h"
#include "app/core/sensors.h"
#include "app/core/cmdline.h"
#include "app/core/datafile.h"
#include "app/core/convdialogs.h"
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
#include "platform/fs/file.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui_driver.h"

namespace ui = platform::ui;
namespace psync = platform::sync;

int recorder_mode = 1;
hwnd main_window = nullptr;
hmenu main_menu = nullptr;
hwnd recorder_window = nullptr;
hwnd monitor_window = nullptr;
bool timer2_busy = false;
bool timer3_busy = false;
uint32_t timer1_last_tick = 0;
unsigned tray_counter = 0;
int tray_last_state = 0;
bool tray_blink = false;
bool power_suspended = false;
std::unique_ptr<psync::thread> sampling_thread_handle;
uint32_t sampling_thread_last_tick = 0;
char restart_file[260];
char command_line_data_file[260];

extern char** environ;

namespace {

int in_timer = 0;
bool display_went = false;  // the display went away mid-run
std::thread::id ui_thread;  // the thread that runs WinMain and the windows (none before)
// Posted by main_menu_update called off the ui thread.
constexpr uint32_t msg_menu_update = ui::msg_user + 600;
// Posted by the signal thread: close the program the normal way.
constexpr uint32_t msg_close_signal = ui::msg_user + 601;
// The signal that asked the program to close (0 none).
std::atomic<int> close_signal{0};
std::unique_ptr<psync::named_mutex> settings_mutex;
const platform::ui::accelerator_table* accelerators = nullptr;
char caption[256];

constexpr const char* recorder_placement = "Recorder";
// The period of the main window's three timers; also the longest wait of
// the quick-sampling message loop.
constexpr uint32_t timer_period_ms = 50;
constexpr const char* company = platform::constants::company_folder;

// The semaphore "InTimer", made on first use (start-up makes it first of
// all) and never closed.
const std::shared_ptr<psync::semaphore>& in_timer_semaphore() {
  static const std::shared_ptr<psync::semaphore> sem =
      psync::create_named_semaphore("InTimer", 1, 1).sem;
  return sem;
}

// The flag and its semaphore: every read and write takes the semaphore.
struct in_timer_guard {
  in_timer_guard() { in_timer_semaphore()->wait(); }
  ~in_timer_guard() { in_timer_semaphore()->release(); }
};

// Takes the per-tick work when nobody owns it: the test and the set happen
// under one hold of the semaphore, so two threads can never both take it.
bool in_timer_take() {
  in_timer_guard g;
  if (in_timer) return false;
  in_timer = 1;
  return true;
}

void copy_text(char* to, size_t size, const char* from) {
  std::snprintf(to, size, "%s", from);
}

bool ends_with_nocase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  return strncasecmp(text.c_str() + text.size() - tail.size(), tail.c_str(), tail.size()) == 0;
}

// The pass shared by timer 1 and the sampling thread: poll, schedule, check
// alarms, refresh the monitor and serve the socket clients. Only timer 1
// runs the reconnection steps.
void tick_work(bool with_reconnection) {
  if (sampling_is_fast()) {
    device_collect();
    recording_restart_delay_tick();
  } else {
    device_request();
    if (with_reconnection) {
      device_reconnect_lost();
      reconnect_poll();
    }
    recording_schedule();
  }
  param_check_alarms();
  monitor_tick();
  socket_server_step();
}

// The second copy is this very program file, whatever its name and folder,
// in a process group of its own. It shares this copy's environment except
// the ui script, which is this copy's to play.
void start_player_copy() {
  constexpr const char* self = "/proc/self/exe";
  char name[4096];
  const ssize_t length = readlink(self, name, sizeof name - 1);
  const std::string shown = length > 0 ? std::string(name, size_t(length)) : std::string(self);
  char* argv[] = {const_cast<char*>(shown.c_str()), const_cast<char*>("-p"), nullptr};
  std::vector<char*> env;
  constexpr std::string_view script_entry = "TARVEL_UI_SCRIPT=";
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, script_entry.size()) != script_entry) env.push_back(*e);
  env.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its signals as a fresh program's: this copy blocks its close signals
  // for the thread that takes them.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // A failure is not reported.
  if (posix_spawn(&pid, self, nullptr, &attr, argv, env.data()) == 0) {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }
  posix_spawnattr_destroy(&attr);
}

void new_settings(hwnd w) {
  datafile_flush_header();
  datafile_set_recording_file("");
  device_close_all();
  settings_reset_defaults();
  main_menu_update();
  if (recording_method_dialog(w, 1) && sampling_mode() == 1 && sampling_interval_dialog(w))
    converters_open_at_start(w);
}

ui::lresult on_command(hwnd w, int id) {
  switch (id) {
    case cmd::sampling_interval: if (recording_check_idle(w)) sampling_interval_dialog(w); break;
    case cmd::converters: if (recording_check_idle(w)) converters_open_at_start(w); break;
    case cmd::monitor_params: monitor_select_params(w); break;
    case cmd::choose_recording: file_choose_recording(w); break;
    case cmd::exit: ui::post_message(w, ui::msg_close, 0, 0); break;
    case cmd::save_as: file_save_as(w); ui::invalidate(w); break;
    case cmd::new_settings: new_settings(w); break;
    case cmd::spreadsheet: spread_open(w); break;
    case cmd::graph: graph_open(w); break;
    case cmd::delete_file: file_delete_dialog(w); break;
    case cmd::open: datafile_flush_header(); file_open(w, nullptr); break;
    case cmd::help: help_show_topic(w, 5); break;
    case cmd::colours: prefs_colours_dialog(w); break;
    case cmd::beeps: prefs_beeps_dialog(w); break;
    case cmd::recording_method: if (recording_check_idle(w)) recording_method_dialog(w, 0); break;
    case cmd::notes: notes_open(1); break;
    case cmd::start_player: start_player_copy(); break;
    case cmd::temperature: prefs_temperature_dialog(w); break;
    case cmd::xy_graph: xy_open(w); break;
    case cmd::calculated: calc_list_dialog(w); break;
    case cmd::socket: prefs_socket_dialog(w); break;
    case cmd::converter_choice: converter_choice_dialog(w); break;
    case cmd::rerecord: prefs_rerecord_dialog(w); break;
    case cmd::minimise: ui::post_message(w, ui::msg_syscommand, ui::sc_minimize, 0); break;
    case cmd::restore: ui::post_message(w, ui::msg_syscommand, ui::sc_restore, 0); break;
    case cmd::tour: tour_show(w); break;
    case cmd::help_140: help_show_topic(w, 140); break;
    case cmd::help_139: help_show_topic(w, 139); break;
    case cmd::about: about_box_show(w); break;
    case cmd::reconnect: prefs_reconnect_dialog(w); break;
    default: return -1;
  }
  return 0;
}

void on_size(hwnd w) {
  const ui::rect client = ui::client_rect(w);
  const int recorder_height = recorder_window ? ui::window_rect(recorder_window).height() : 0;
  if (recorder_window) ui::move_window(recorder_window, 0, 0, client.width(), recorder_height);
  if (monitor_window)
    ui::move_window(monitor_window, 0, recorder_height, client.width(),
                    client.height() - recorder_height - 2);
}

void on_create(hwnd w) {
  main_window = w;
  window_registry_set(1991, w);
  dde_start(w);
  recorder_window = recorder_create(w);
  const int recorder_height = recorder_window ? ui::window_rect(recorder_window).height() : 0;
  monitor_window = monitor_create(w, recorder_height);
}

// A close asked by a signal: nobody is asked; a running recording is
// stopped and written, then the shutdown saves the settings and closes the
// files as for any close.
void close_for_signal() {
  hwnd target = main_window ? main_window : ui::driver::main_window();
  if (!target || !ui::is_window(target)) return;  // taken up once the window exists
  if (target == main_window)
    ui::post_message(target, msg_close_signal, 0, 0);
  else
    ui::post_message(target, ui::msg_close, 0, 0);  // the player's window closes as it always does
}

void on_close(hwnd w) {
  if (recording_active()) {
    char text[100], title[256];
    lang_load_string(text, sizeof text, 278);
    lang_load_string(title, sizeof title, 23);
    if (ui::message_box(w, text, title, ui::mb_okcancel | ui::mb_iconwarning) != ui::id_ok) return;
    recording_stop();
  }
  ui::destroy_window(w);
}

// The sampling thread ends on its own once the recording flag drops (a
// paused one too); the shutdown below takes its servers, files and
// converters away, so it waits for that first.
void wait_for_sampling_thread() {
  if (sampling_thread_handle) sampling_thread_handle->join(5000);
}

void on_destroy(hwnd w) {
  ui::kill_timer(w, 1);
  wait_for_sampling_thread();
  in_timer_set(1);
  // The busy flags are set only by their handlers on this thread: if one is
  // set here we are inside that handler's nested loop and waiting could
  // never end, so the flag is simply taken.
  timer2_busy = true;
  ui::kill_timer(w, 2);
  timer3_busy = true;
  ui::kill_timer(w, 3);
  tray_icon_set(w, ui::tray_delete, alarm_state_normal);
  prefs_save_placement(recorder_placement, w);
  socket_shutdown();
  dde_stop();
  userdir_select_file(company, platform::constants::application_id, false);
  settings_save("");
  datafile_close();
  device_close_all();
  param_table_free();
  lang_free_module();
  button_free_note_brush();
  if (recorder_mode && settings_mutex) settings_mutex->release();
  device_notify_free();
  window_registry_set(1991, nullptr);
  main_window = nullptr;
  ui::post_quit_message(0);
}

ui::lresult on_power(ui::wparam event, ui::lparam data) {
  if (!prefs.allow_standby && (recording_active() || block_capture_running))
    return ui::broadcast_query_deny;
  if (event == ui::pbt_suspend) {
    device_disconnect_all();
    power_suspended = true;
  } else if (event == ui::pbt_resume_suspend && data != ui::pbtf_apm_resume_from_failure &&
             power_suspended) {
    converter_mark_resumed();
    power_suspended = false;
  }
  return 1;
}

void grey(hmenu m, int id, bool greyed) {
  ui::enable_menu_item(m, uint32_t(id), ui::mf_bycommand | (greyed ? ui::mf_grayed : ui::mf_enabled));
}

int run_message_loop() {
  ui::message m;
  for (;;) {
    if (sampling_thread_handle && !sampling_thread_handle->running()) sampling_thread_handle.reset();
    if (recording_active() && recorder_mode == 1 && sampling_is_quick() && !sampling_is_fast()) {
      // Quick sampling: a message is taken the moment it comes; between
      // messages the loop waits (the sampling thread does the ticks) and
      // looks at the recording again at least every timer period.
      if (!ui::peek_message(m, true)) {
        ui::wait_message(timer_period_ms);
        continue;
      }
      if (m.id == ui::msg_quit) return int(m.w);
    } else if (!ui::get_message(m)) {
      return int(m.w);
    }
    if (accelerators && lang_translate_accelerator(main_window, accelerators, m)) continue;
    ui::translate_message(m);
    ui::dispatch_message(m);
  }
}

}  // namespace

void in_timer_set(int value) {
  in_timer_guard g;
  in_timer = value;
}

int in_timer_get() {
  in_timer_guard g;
  return in_timer;
}

bool common_controls_init() { return true; }

namespace {
void tray_remove(hwnd w) {
  ui::tray_data data;
  data.owner = w;
  ui::tray_notify(ui::tray_delete, data);
}
}  // namespace

void tray_icon_set(hwnd w, uint32_t operation, int alarm_state) {
  tray_blink = !tray_blink;
  int icon = tray_icon_normal;
  if (tray_blink && alarm_state != alarm_state_normal) {
    switch (alarm_state) {
      case 1002: icon = 502; break;
      case 1003: icon = 504; break;
      case 1004: icon = 503; break;
      default: break;
    }
  }
  ui::tray_data data;
  data.owner = w;
  data.id = 0;
  data.callback_message = tray_callback_message;
  data.icon = icon;
  data.tip = "Tarvel";
  ui::tray_notify(operation, data);
}

void main_menu_update() {
  if (!recorder_mode || !main_menu) return;
  // Windows and menus are touched on the ui thread only: an end action of a
  // recording stops it on the sampling thread, which hands the update over.
  if (ui_thread != std::thread::id() && std::this_thread::get_id() != ui_thread && main_window) {
    ui::post_message(main_window, msg_menu_update, 0, 0);
    return;
  }
  const bool in_use = param_list_used(nullptr, 0) > 0;
  const bool busy = recording_active() || block_capture_running;
  hmenu first = ui::sub_menu(main_menu, 0);
  hmenu second = ui::sub_menu(main_menu, 1);
  hmenu third = ui::sub_menu(main_menu, 2);
  if (first) {
    grey(first, cmd::choose_recording, !(in_use && sampling_mode() != 0 && !busy));
    for (int id : {cmd::new_settings, cmd::open, cmd::save_as, cmd::delete_file}) grey(first, id, busy);
    grey(first, cmd::temperature, busy || datafile_has_samples());
  }
  if (second) {
    if (prefs.chosen_converter_type == 20)
      ui::delete_menu(second, cmd::recording_method, ui::mf_bycommand);
    grey(second, cmd::sampling_interval, sampling_mode() != 1);
    grey(second, cmd::monitor_params, !in_use);
  }
  if (third) {
    grey(third, 101, !in_use);
    for (int id : {cmd::notes, cmd::graph, cmd::xy_graph, cmd::spreadsheet})
      grey(third, id, !datafile_is_open());
  }
}

void timer1_tick() {
  if (in_timer_get()) return;
  if (tick_count() == timer1_last_tick) return;
  if (!in_timer_take()) return;
  if (recorder_mode) {
    tick_work(true);
    const unsigned before = tray_counter++;
    if (before > 10) {
      tray_counter = 0;
      const int state = param_alarm_state(0);
      if (!(state == tray_last_state && state == alarm_state_normal)) {
        tray_icon_set(main_window, ui::tray_modify, state);
        tray_last_state = state;
      }
      if (state == alarm_state_alarm)
        ui::post_message(main_window, ui::msg_syscommand, ui::sc_restore, 0);
    }
  }
  dde_advise();
  timer1_last_tick = tick_count();
  in_timer_set(0);
}

void timer2_tick() {
  if (timer2_busy) return;
  timer2_busy = true;
  device_reconnect_lost();
  reconnect_poll();
  timer2_busy = false;
}

void timer3_tick() {
  if (timer3_busy) return;
  timer3_busy = true;
  button_note_poll();
  timer3_busy = false;
}

namespace {
// Waits for timer 1 to finish its pass and takes the per-tick work; false,
// without taking it, once the recording has ended meanwhile (the shutdown
// holds the flag for good).
bool take_tick_work_while_recording() {
  while (!in_timer_take()) {
    if (!recording_active()) return false;
    platform::clock::sleep_ms(0);
  }
  return true;
}
}  // namespace

uint32_t sampling_thread(void*) {
  namespace clk = platform::clock;
  bool owned = take_tick_work_while_recording();
  bool catching_up = false;
  while (owned && recording_active()) {
    if (recording_paused) {
      in_timer_set(0);
      while (recording_active() && recording_paused) clk::sleep_ms(50);
      owned = take_tick_work_while_recording();
      if (!owned) break;
    }
    const bool paused = recording_paused;
    if (!paused) {
      const uint32_t now = tick_count();
      // One pass a tick; a pass that came late and left a sample due is
      // followed by the next at once, so the schedule catches up.
      if (now != sampling_thread_last_tick || catching_up) {
        sampling_thread_last_tick = now;
        if (recorder_mode) tick_work(false);
        dde_advise();
      }
      in_timer_set(1);
    }
    catching_up = false;
    if (sampling_is_fast()) {
      // Streaming: a pass on every tick at millisecond sampling, as often
      // as the converters deliver; else every timer period.
      if (sampling_mode() == 1 && sampling_time_units() == 4)
        clk::sleep_to_next_tick();
      else
        clk::sleep_ms(timer_period_ms);
      continue;
    }
    // Real-time sampling: the thread sleeps until the next sample is due or
    // the timer period has passed, whichever comes first.
    const int32_t due = paused || !recorder_mode ? INT32_MAX : recording_ms_until_due();
    if (due <= 0) {
      catching_up = true;
      continue;
    }
    if (due >= int32_t(timer_period_ms)) {
      clk::sleep_ms(timer_period_ms);
    } else {
      // To the very millisecond it is due: the last one by the tick.
      if (due > 1) clk::sleep_ms(uint32_t(due - 1));
      clk::sleep_to_next_tick();
    }
  }
  if (main_window) ui::invalidate(main_window);
  if (owned) in_timer_set(0);
  return 0;
}

void close_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  // Blocked here, before any other thread starts, so every thread inherits
  // the mask and only the thread below takes them: no handler runs at an
  // unsafe moment.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    close_signal = sig;
    platform::trace::linef("frame: signal %d: closing", sig);
    close_for_signal();
    // A second signal while the close runs ends the program at once.
    if (sigwait(&set, &sig) != 0) return;
    char text[96];
    const int n = std::snprintf(text, sizeof text, "Tarvel: signal %d during the close: ended at once.\n", sig);
    if (n > 0) (void)!write(2, text, size_t(n));
    _exit(128 + sig);
  }).detach();
}

void sampling_thread_start() {
  sampling_thread_handle = std::make_unique<psync::thread>([] { return sampling_thread(nullptr); });
}

ui::lresult main_window_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_create: on_create(w); return 0;
    case ui::msg_size: on_size(w); return 0;
    case ui::msg_close: on_close(w); return 0;
    case ui::msg_destroy: on_destroy(w); return 0;
    case ui::msg_syscommand:
      if ((wp & 0xFFF0) == ui::sc_minimize) {
        tray_icon_set(w, ui::tray_add, alarm_state_normal);
        ui::show_window(w, ui::sw_hide);
        return 0;
      }
      if ((wp & 0xFFF0) == ui::sc_restore) tray_remove(w);
      return ui::default_window_proc(w, msg, wp, lp);
    case msg_menu_update: main_menu_update(); return 0;
    case msg_close_signal:
      if (recording_active()) recording_stop();
      ui::destroy_window(w);
      return 0;
    case tray_callback_message:
      if (uint32_t(lp) == ui::msg_lbuttondblclk) {
        ui::show_window(w, ui::sw_restore);
        tray_remove(w);
      }
      return 0;
    case ui::msg_powerbroadcast: return on_power(wp, lp);
    case ui::msg_timer:
      switch (wp) {
        case 1: timer1_tick(); break;
        case 2: timer2_tick(); break;
        case 3: timer3_tick(); break;
        default: break;
      }
      return 0;
    case ui::msg_command: {
      const ui::lresult r = on_command(w, ui::loword(wp));
      if (r == 0) return 0;
      break;
    }
    default: break;
  }
  return ui::default_window_proc(w, msg, wp, lp);
}

bool walk_command_line(const char* text) {
  cmdline line;
  cmdline_init(&line, text);
  bool restart = false;
  bool data_file_taken = false;
  for (int32_t i = 0; i < cmdline_count(&line); ++i) {
    const char* value = "";
    const char* name = cmdline_item_at(&line, i, &value);
    if (name[0] != '\0') {
      char upper[cmdline_name_size];
      copy_text(upper, sizeof upper, name);
      string_upper(upper);
      if (upper[0] == 'P') {
        recorder_mode = 0;
      } else if (upper[0] == 'R') {
        copy_text(restart_file, sizeof restart_file, value);
        restart = true;
      }
    } else if (!data_file_taken) {
      // Each word by itself: a path with blanks arrives as one word, quoted,
      // and its quotes are already gone.
      if (ends_with_nocase(value, ".dqx")) {
        copy_text(command_line_data_file, sizeof command_line_data_file, value);
        data_file_taken = true;
      } else {
        working_settings_file = value;
      }
    }
  }
  cmdline_destroy(&line);
  return restart;
}

int WinMain(void*, void*, const char* command_line, int show_command) {
  if (!in_timer_semaphore()) return 99;
  ui_thread = std::this_thread::get_id();

  std::string refused;
  if (!userdir_create(company, platform::constants::application_id, &refused)) {
    std::fprintf(stderr, "Tarvel: the per-user folder is not used: %s\n", refused.c_str());
    ui::message_box(nullptr, "The per-user folder is not used: " + refused + ".", "Error",
                    ui::mb_ok | ui::mb_iconerror);
    return 1;
  }
  recorder_mode = 1;
  restart_file[0] = '\0';
  command_line_data_file[0] = '\0';
  userdir_select_file(company, platform::constants::application_id, false);
  sampling_thread_handle.reset();

  const bool restart = walk_command_line(command_line);
  // The check that the process command line names an ".EXE" is a Windows
  // artifact and is not made.

  if (restart) {
    // Opened as a file for reading would be: a FIFO or a folder is no
    // restart file (and is never waited on).
    const bool readable = platform::fs::file::open(restart_file, platform::fs::access::read,
                                                   platform::fs::share::read_write,
                                                   platform::fs::disposition::open_existing)
                              .is_open();
    if (!readable) {
      ui::message_box(nullptr,
                      "File associated with -r [restart] cannot be opened\r\nCheck file path and name.",
                      "Error", ui::mb_ok | ui::mb_iconerror);
      return 0;
    }
  }

  start_folder = platform::fs::current_folder();
  data_folder = start_folder;

  if (recorder_mode) {
    std::string name = restart ? restart_file : working_settings_file;
    for (char& c : name)
      if (c == '\\') c = '_';
    settings_mutex = std::make_unique<psync::named_mutex>(name);
    if (settings_mutex->already_existed()) {
      recorder_mode = 0;
      settings_mutex.reset();
    }
  }

  const std::string program_folder = platform::fs::program_folder();

  mem_check_start();
  prefs_load(program_folder);
  // Without a language module there are no texts, menus or dialogs, so no
  // window can be made: the program ends after the module's message.
  if (!lang_load_module()) {
    settings_mutex.reset();
    return 1;
  }
  sensors_load_files();
  dialogs_init();
  button_register_classes();
  deverror_register_class();
  converter_add_script_actions();
  param_table_create();
  spread_register_class();
  graph_register_class();
  reconnect_init();
  xy_register_class();
  notes_register_class();
  file_dialogs_init();
  tour_init();
  print_init();
  block_cache_create();
  socket_startup();

  lang_load_string(caption, sizeof caption, 26);

  if (!common_controls_init()) {
    char text[256];
    lang_load_string(text, sizeof text, 299);
    ui::message_box(nullptr, text, caption, ui::mb_ok | ui::mb_iconerror);
    settings_mutex.reset();
    return 99;
  }

  // The ui driver's script starts before any window, so that it can answer
  // the dialogs of the start-up too; its actions run when this thread first
  // takes messages.
  ui::driver::add_condition("recorder-mode", [] { return recorder_mode == 1; });
  ui::driver::add_condition("player-mode", [] { return recorder_mode == 0; });
  // A recording has started (it is seen running, or its samples are in the
  // file when it was too short to be seen), and one has ended with samples.
  ui::driver::add_condition("recording-started", [] {
    static bool seen = false;
    seen = seen || recording_active() || datafile_has_samples();
    return seen;
  });
  // A recording has stopped once the main menu shows it too: a stop on the
  // sampling thread hands the menu's update to this thread after the
  // recording is already over, and a script's next menu command must not
  // find the file commands still greyed.
  ui::driver::add_condition("recording-stopped", [] {
    if (recording_active() || !datafile_has_samples()) return false;
    hmenu first = main_menu ? ui::sub_menu(main_menu, 0) : nullptr;
    return !first || !(ui::menu_state(first, cmd::save_as, ui::mf_bycommand) & ui::mf_grayed);
  });
  // A script's snapshot names windows by their registry ids.
  ui::driver::set_window_lookup([](int id) { return window_registry_get(id); });
  const bool script_ok = ui::driver::start_from_environment();
  // The display going away ends the run the normal way: a running recording
  // is stopped, then the shutdown saves the settings and closes the files.
  ui::on_display_lost([] {
    display_went = true;
    if (recording_active()) recording_stop();
    if (hwnd w = ui::driver::main_window()) ui::destroy_window(w);
  });

  if (recorder_mode) {
    recorder_register_class();
    monitor_register_class();
    settings_load_column_widths("");
    main_menu = lang_load_menu(1001);
    char title[256];
    lang_load_string(title, sizeof title, 1147);
    ui::window_class wc;
    wc.name = caption;
    wc.proc = main_window_proc;
    wc.icon = tray_icon_normal;
    ui::register_class(wc);
    main_window = ui::create_window(caption, title, ui::ws_overlapped_window, ui::use_default,
                                    ui::use_default, 300, 300, nullptr, nullptr);
    ui::driver::set_main_window(main_window);
    startwin_show(main_window);
    settings_load("");
    ui::set_timer(main_window, 1, timer_period_ms);
    timer2_busy = false;
    ui::set_timer(main_window, 2, timer_period_ms);
    timer3_busy = false;
    ui::set_timer(main_window, 3, timer_period_ms);
    ui::set_menu(main_window, main_menu);
    main_menu_update();
    prefs_restore_placement(recorder_placement, main_window, 0);
    if (prefs.demo_mode) welcome_dialog_show(main_window);
    else if (prefs.first_time) first_time_dialog_show(main_window);
    if (command_line_data_file[0]) file_open(main_window, command_line_data_file);
    if (restart) {
      file_open_from_command_line(restart_file, sizeof restart_file);
      recorder_restart();
    }
    ui::show_window(main_window, show_command);
    accelerators = lang_load_accelerators(1001);
  } else {
    userdir_select_player_settings(company, platform::constants::application_id);
    player_create();
  }

  if (current_year() < 2000) show_info_box(main_window, 23, 277);
  // A signal that came before the window was there.
  if (close_signal) close_for_signal();

  if (!script_ok && ui::driver::main_window())
    ui::post_message(ui::driver::main_window(), ui::msg_close, 0, 0);

  const int code = run_message_loop();
  ui::driver::stop();
  accelerators = nullptr;

  monitor_save_column_widths();
  device_close_all();
  device_drop_all_units();
  reconnect_close_semaphore();
  if (datafile_samples_lost) {
    std::fprintf(stderr, "Tarvel: the recording's last samples could not be written anywhere.\n");
    std::fflush(stderr);
    return 3;
  }
  if (display_went) {
    std::fprintf(stderr, "Tarvel: the display went away; the settings were saved and the files closed.\n");
    std::fflush(stderr);
    return 1;
  }
  if (const int sig = close_signal) {
    std::fprintf(stderr, "Tarvel: closed by signal %d; the settings were saved and the files closed.\n", sig);
    std::fflush(stderr);
    return 128 + sig;
  }
  return script_ok ? code : 2;
}
