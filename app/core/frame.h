// The application frame: start-up in recorder or player mode, the main
// window with its menu, tray icon and three timers, the message loop, and
// the sampling thread that takes over the per-tick work while recording.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/core/ui_types.h"
#include "platform/sync/sync.h"

// Menu commands of the main window.
namespace cmd {
constexpr int sampling_interval = 102, converters = 103, monitor_params = 104,
              choose_recording = 105, exit = 106, save_as = 107, new_settings = 108,
              spreadsheet = 109, graph = 110, delete_file = 111, open = 112, help = 145,
              colours = 154, beeps = 155, recording_method = 157, notes = 162,
              start_player = 166, temperature = 169, xy_graph = 186, calculated = 194,
              socket = 228, converter_choice = 238, rerecord = 287, minimise = 10001,
              restore = 10002, tour = 23342, help_140 = 24341, help_139 = 24343,
              about = 24346, reconnect = 32768;
}

constexpr uint32_t tray_callback_message = 1026;
constexpr int tray_icon_normal = 101;
constexpr int alarm_state_normal = 1001;
constexpr int alarm_state_alarm = 1003;

extern int recorder_mode;          // 1 recorder, 0 player
extern hwnd main_window;
extern hmenu main_menu;
extern hwnd recorder_window;       // the recorder child of the main window
extern hwnd monitor_window;        // the monitor child below it
extern bool timer2_busy;
extern bool timer3_busy;
extern uint32_t timer1_last_tick;
extern unsigned tray_counter;
extern int tray_last_state;
extern bool tray_blink;
extern bool power_suspended;
extern std::unique_ptr<platform::sync::thread> sampling_thread_handle;  // empty: none
extern uint32_t sampling_thread_last_tick;
extern char restart_file[260];
extern char command_line_data_file[260];

int WinMain(void* instance, void* previous_instance, const char* command_line, int show_command);
// SIGTERM, SIGINT and SIGHUP close the program the normal way (a recording
// is stopped and written, the settings saved, the files closed) and WinMain
// then returns 128 + the signal's number; a second one during that close
// ends the program at once. Called first thing in main, before any thread
// starts, as the signals are taken by a thread of their own.
void close_on_signals();
platform::ui::lresult main_window_proc(hwnd w, uint32_t msg, platform::ui::wparam wp,
                                       platform::ui::lparam lp);
void tray_icon_set(hwnd w, uint32_t operation, int alarm_state);
void main_menu_update();
bool common_controls_init();
void sampling_thread_start();
uint32_t sampling_thread(void* ignored);
void in_timer_set(int value);
int in_timer_get();

// The timer handlers of the main window.
void timer1_tick();
void timer2_tick();
void timer3_tick();

// Start-up step 6: walks the parsed command line. `walk_command_line`
// fills `recorder_mode`, the restart file (and returns the restart flag),
// the data file to open (the first plain word ending in ".dqx") and the
// working settings file (the last other plain word before it).
bool walk_command_line(const char* text);
