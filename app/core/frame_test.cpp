/*
 * Checks the frame's start-up, shutdown, window messages and timers against spies that log the
 * calls they receive. The command-line cases run the walk alone. The start-up tests run WinMain on
 * this thread, closed by a script where it reaches the message loop, and compare the logged order.
 * The window tests send messages to a window made with the real procedure and call timer handlers
 * themselves, so no loop is needed. The tests share the program's globals and the spies' settings,
 * so what a fixture's SetUp does not reset must be put back by the test that changed it.
 */
#include "app/core/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/core/frame_test_spies.h"
#include "app/core/prefs.h"
#include "app/core/recording.h"
#include "app/core/userdir.h"
#include "platform/clock/clock.h"
#include "platform/sync/sync.h"
#include "platform/testing/temp_folder.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;

// ---- the command-line walk ----

struct walk_case {
  const char* text;
  int recorder;              // expected recorder_mode
  bool restart;
  // An empty string here or in data_file expects the buffer to stay as the test cleared it.
  const char* restart_file;
  const char* data_file;
  // "default.dqy" expects the walk to leave the name it found untouched.
  const char* settings_file; // expected working settings file
};

class CommandLineWalk : public ::testing::TestWithParam<walk_case> {};

// GoogleTest finds this overload by argument lookup and uses it to name the case in a failure. The
// brackets keep the empty command line visible, as [].
void PrintTo(const walk_case& c, std::ostream* os) { *os << "[" << c.text << "]"; }

// The walk reports through globals, so each case first puts them into a known recorder start.
// Without that, a result left by the previous case could pass for this one's.
TEST_P(CommandLineWalk, SetsModeFilesAndRestart) {
  const walk_case& c = GetParam();
  recorder_mode = 1;
  restart_file[0] = '\0';
  command_line_data_file[0] = '\0';
  // A name no case passes in, so an unchanged value can be told from one the walk stored.
  working_settings_file = "default.dqy";
  EXPECT_EQ(walk_command_line(c.text), c.restart) << c.text;
  EXPECT_EQ(recorder_mode, c.recorder) << c.text;
  EXPECT_STREQ(restart_file, c.restart_file) << c.text;
  EXPECT_STREQ(command_line_data_file, c.data_file) << c.text;
  EXPECT_EQ(working_settings_file, c.settings_file) << c.text;
}

// The order of words matters. "first.dqy second.dqy" gives second.dqy, as a later plain word
// replaces an earlier one, but "b.dqx a.dqy" keeps default.dqy, as a settings name after the data
// file is not taken. Without quotes "data/my run.dqx" is two words, so data/my becomes the
// settings file and run.dqx the data file.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineWalk,
    ::testing::Values(
        walk_case{"", 1, false, "", "", "default.dqy"},
        walk_case{"-p", 0, false, "", "", "default.dqy"},
        walk_case{"/PLAYER", 0, false, "", "", "default.dqy"},
        walk_case{"-x setup.dqy", 1, false, "", "", "default.dqy"},
        walk_case{"a.dqy -p", 0, false, "", "", "a.dqy"},
        walk_case{"-r \"/data/run.dqy\"", 1, true, "/data/run.dqy", "", "default.dqy"},
        walk_case{"-R=data/run.dqy", 1, true, "data/run.dqy", "", "default.dqy"},
        walk_case{"data/recorded.dqx", 1, false, "", "data/recorded.dqx", "default.dqy"},
        walk_case{"data/RECORDED.DQX", 1, false, "", "data/RECORDED.DQX", "default.dqy"},
        // Each word is tested alone: a blank separates two of them.
        walk_case{"a.dqy b.dqx", 1, false, "", "b.dqx", "a.dqy"},
        walk_case{"data/my run.dqx", 1, false, "", "run.dqx", "data/my"},
        walk_case{"b.dqx a.dqy", 1, false, "", "b.dqx", "default.dqy"},
        walk_case{"first.dqx second.dqx", 1, false, "", "first.dqx", "default.dqy"},
        walk_case{"x.dqx.dqy", 1, false, "", "", "x.dqx.dqy"},
        walk_case{"x.dqxz", 1, false, "", "", "x.dqxz"},
        walk_case{"-r run.dqy b.dqx", 1, true, "run.dqy", "b.dqx", "default.dqy"},
        walk_case{"-p b.dqx", 0, false, "", "", "default.dqy"},
        walk_case{"'/data/my run.dqx' a.dqy", 1, false, "", "/data/my run.dqx", "default.dqy"},
        walk_case{"\"/data/my run.dqx\"", 1, false, "", "/data/my run.dqx", "default.dqy"},
        walk_case{"setup.dqy", 1, false, "", "", "setup.dqy"},
        walk_case{"first.dqy second.dqy", 1, false, "", "", "second.dqy"},
        walk_case{"\"my setup.dqy\"", 1, false, "", "", "my setup.dqy"}));

// The buffer has 260 characters, so 259 of the 700 fit beside the terminating zero. The cut name
// still counts as a restart request.
TEST(CommandLineWalk, OverlongRestartFileIsCutAt259) {
  const std::string longname(700, 'f');
  restart_file[0] = '\0';
  EXPECT_TRUE(walk_command_line(("-r " + longname).c_str()));
  EXPECT_EQ(std::string(restart_file), std::string(259, 'f'));
}

// ---- start-up and shutdown ----

class FrameRun : public ::testing::Test {
 protected:
  // Runs before each test of both fixtures. It clears what an earlier test may have left, above
  // all the at_prefs_load hook, which may hold references to that test's finished locals.
  void SetUp() override {
    ui::reset();
    spy::clear();
    spy::reset_ticks();
    // A plausible year keeps the information box for an old system date out of the logged calls.
    spy::year = 2026;
    spy::at_prefs_load = nullptr;
    recording = false;
    temp_ = std::make_unique<platform::testing::temp_folder>("tarvel-frame");
    ASSERT_TRUE(temp_->ok());
    folder_ = temp_->path();
    // Runtime files go into this test's own folder, apart from those of a copy of the program in
    // use.
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  // The script variable belongs to the process, not to the test, so it is removed here; otherwise
  // the next WinMain would be pointed at a stale script.
  void TearDown() override {
    unsetenv("TARVEL_UI_SCRIPT");
    ui::reset();
  }
  // Call it before WinMain. The temporary stream closes at the end of its statement, so the text
  // is on disk before the path is published. The variable stays set until TearDown, so a second
  // WinMain in the same test gets the same script.
  void script(const std::string& text) {
    const std::string path = folder_ + "/script.txt";
    std::ofstream(path) << text;
    setenv("TARVEL_UI_SCRIPT", path.c_str(), 1);
  }
  // The recorded calls from `first` on, up to (not including) `last`.
  static std::vector<std::string> slice(const std::vector<std::string>& all, const std::string& first,
                                        const std::string& last) {
    // Both searches take the first match. If `first` is missing the result is empty; if `last` is
    // missing it runs to the end of the log.
    auto b = std::find(all.begin(), all.end(), first);
    auto e = std::find(b, all.end(), last);
    return {b, e};
  }
  std::unique_ptr<platform::testing::temp_folder> temp_;
  std::string folder_;
};

TEST_F(FrameRun, RecorderStartsAndShutsDownInOrder) {
  script("close\n");
  bool mutex_held = false;
  // The hook runs inside start-up, at the moment the preferences are read. Opening the same mutex
  // name there shows whether WinMain has already taken it, and the probe is gone again when the
  // hook returns.
  spy::at_prefs_load = [&] {
    platform::sync::named_mutex probe("spy/Recorder.dqy");
    mutex_held = probe.already_existed();
  };
  EXPECT_EQ(WinMain(nullptr, nullptr, "", ui::sw_shownormal), 0);
  EXPECT_TRUE(mutex_held) << "the settings file's mutex is taken before the preferences are read";
  EXPECT_EQ(recorder_mode, 1);

  // The whole log is compared, so a call added, dropped or moved in start-up or shutdown has to be
  // matched here. The last four entries are the clean-up shared with player mode; those from
  // prefs_save_placement up to them belong to the recorder's close.
  const std::vector<std::string> expected = {
      "userdir_create", "userdir_select_file", "prefs_load", "lang_load_module",
      "sensors_load_files", "dialogs_init", "button_register_classes", "deverror_register_class",
      "param_table_create", "spread_register_class", "graph_register_class", "reconnect_init",
      "xy_register_class", "notes_register_class", "file_dialogs_init", "tour_init", "print_init",
      "block_cache_create", "socket_startup", "recorder_register_class", "monitor_register_class",
      "settings_load_column_widths", "lang_load_menu 1001", "window_registry_set 1991", "dde_start",
      "recorder_create", "monitor_create", "startwin_show", "settings_load",
      "prefs_restore_placement Recorder 0", "first_time_dialog_show", "lang_load_accelerators 1001",
      // the close: destroy, then the clean-up after the message loop
      "prefs_save_placement Recorder", "socket_shutdown", "dde_stop", "userdir_select_file",
      "settings_save", "datafile_close", "device_close_all", "param_table_free", "lang_free_module",
      "button_free_note_brush", "device_notify_free", "window_registry_set 1991 none",
      "monitor_save_column_widths",
      "device_close_all", "device_drop_all_units", "reconnect_close_semaphore"};
  EXPECT_EQ(spy::calls(), expected);

  platform::sync::named_mutex after("spy/Recorder.dqy");
  EXPECT_TRUE(after.owned()) << "the mutex is released at exit";
}

TEST_F(FrameRun, PlayerStartsAndShutsDownInOrder) {
  script("close\n");
  EXPECT_EQ(WinMain(nullptr, nullptr, "-p", ui::sw_shownormal), 0);
  EXPECT_EQ(recorder_mode, 0);
  const std::vector<std::string> calls = spy::calls();
  // "<end>" matches no logged call, so the slice reaches the end of the log.
  const std::vector<std::string> tail = slice(calls, "socket_startup", "<end>");
  const std::vector<std::string> expected = {
      "socket_startup", "userdir_select_player_settings", "player_create", "player destroyed",
      "monitor_save_column_widths", "device_close_all", "device_drop_all_units",
      "reconnect_close_semaphore"};
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(working_settings_file, "spy/PLAYER.DQY");
  // Registering the window under 1991 is left to the recorder; a player must not do it.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "window_registry_set 1991"), 0);
}

TEST_F(FrameRun, SecondCopyOnTheSameSettingsFileIsAPlayer) {
  // Stands for a recorder already running on these settings. It has to outlive WinMain, which
  // finds the name taken and becomes a player although the command line has no -p.
  platform::sync::named_mutex first("spy/Recorder.dqy");
  ASSERT_TRUE(first.owned());
  script("wait player-mode 2000\nclose\n");
  EXPECT_EQ(WinMain(nullptr, nullptr, "", ui::sw_shownormal), 0);
  EXPECT_EQ(recorder_mode, 0);
}

TEST_F(FrameRun, DataFileAndRestartFromTheCommandLine) {
  // The file has to exist, as start-up ends with a message when the restart file cannot be opened.
  const std::string restart = folder_ + "/restart.dqy";
  std::ofstream(restart) << "[Sampling]\r\n";
  script("close\n");
  EXPECT_EQ(WinMain(nullptr, nullptr, ("-r \"" + restart + "\"").c_str(), ui::sw_shownormal), 0);
  const auto calls = spy::calls();
  // The restart must fall between these two steps: after the first-time dialog and before the
  // accelerators are loaded.
  const auto part = slice(calls, "first_time_dialog_show", "lang_load_accelerators 1001");
  const std::vector<std::string> expected = {"first_time_dialog_show",
                                             "file_open_from_command_line " + restart,
                                             "recorder_restart"};
  EXPECT_EQ(part, expected);

  spy::clear();
  ui::reset();
  // The script set above closes this run too. The quotes keep the name with its blank in one word,
  // and they are gone from the logged path.
  EXPECT_EQ(WinMain(nullptr, nullptr, "\"/data/old run.dqx\"", ui::sw_shownormal), 0);
  const auto calls2 = spy::calls();
  EXPECT_NE(std::find(calls2.begin(), calls2.end(), "file_open /data/old run.dqx"), calls2.end());
}

// No script is needed, as start-up returns before the message loop. The short log shows that it
// gives up before the preferences are read, and the return value is still 0.
TEST_F(FrameRun, MissingRestartFileEndsWithTheMessage) {
  ui::clear_shown_boxes();
  EXPECT_EQ(WinMain(nullptr, nullptr, ("-r \"" + folder_ + "/absent.dqy\"").c_str(),
                    ui::sw_shownormal), 0);
  const auto boxes = ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text, "File associated with -r [restart] cannot be opened\r\nCheck file path and name.");
  EXPECT_EQ(spy::calls(), (std::vector<std::string>{"userdir_create", "userdir_select_file"}));
}

TEST_F(FrameRun, MenuUpdateFromAnotherThreadRunsOnTheUiThread) {
  script("wait 100\nclose\n");
  // The hook blocks the UI thread in join while the other thread asks for the menu update.
  // main_menu_update must therefore hand the work over and return; waiting for the UI thread to do
  // it would deadlock here.
  spy::at_startwin_show = [] { std::thread([] { main_menu_update(); }).join(); };
  spy::menu_update_threads.clear();
  EXPECT_EQ(WinMain(nullptr, nullptr, "", ui::sw_shownormal), 0);
  spy::at_startwin_show = nullptr;
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(spy::menu_update_threads.empty());
  for (const auto& id : spy::menu_update_threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_GE(spy::menu_update_threads.size(), 2u) << "the update handed over still runs";
}

TEST_F(FrameRun, QuickSamplingMessageLoopWaitsForMessages) {
  // Recording with quick sampling (the sampling thread does the ticks): for
  // a third of a second the loop has little to take, a few timer and
  // script messages. A loop that polls goes round many thousand times.
  spy::quick = true;
  recording = true;
  spy::recording_checks_on_main = 0;
  // Closing while recording asks a question, so the answer is queued before the close is sent.
  script("wait 300\nanswer ok\nclose\n");
  EXPECT_EQ(WinMain(nullptr, nullptr, "", ui::sw_shownormal), 0);
  spy::quick = false;
  EXPECT_FALSE(recording) << "the close stopped the recording";
  // 5000 checks in about 300 ms would be some 17 per millisecond, far above what a waiting loop
  // needs and far below what a polling one makes.
  EXPECT_LT(spy::recording_checks_on_main, 5000);
}

// This early exit returns 1, unlike the missing restart file. Nothing may be logged after the
// failed load, yet the mutex must still be released on this path.
TEST_F(FrameRun, NoLanguageModuleEndsTheProgram) {
  spy::lang_ok = false;
  EXPECT_EQ(WinMain(nullptr, nullptr, "", ui::sw_shownormal), 1);
  spy::lang_ok = true;
  const auto calls = spy::calls();
  EXPECT_EQ(calls.back(), "lang_load_module");
  platform::sync::named_mutex after("spy/Recorder.dqy");
  EXPECT_TRUE(after.owned()) << "the settings file is free again";
}

TEST_F(FrameRun, OldSystemYearShowsTheInformationBox) {
  spy::year = 1999;
  script("close\n");
  EXPECT_EQ(WinMain(nullptr, nullptr, "-p", ui::sw_shownormal), 0);
  const auto calls = spy::calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show_info_box 23 277"), calls.end());
}

TEST_F(FrameRun, MenuCommandsReachTheirHandlers) {
  script("menu 108\nmenu 169\nclose\n");
  EXPECT_EQ(WinMain(nullptr, nullptr, "", ui::sw_shownormal), 0);
  const auto calls = spy::calls();
  // Command 108 starts new settings and 169 opens the temperature dialog, whose call ends the
  // slice. The header is flushed before the recording file's name is cleared and the devices are
  // closed.
  const auto part = slice(calls, "datafile_flush_header", "prefs_temperature_dialog");
  const std::vector<std::string> expected = {
      "datafile_flush_header", "datafile_set_recording_file ''", "device_close_all",
      "settings_reset_defaults", "recording_method_dialog 1", "sampling_interval_dialog",
      "converters_open_at_start"};
  EXPECT_EQ(part, expected);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "prefs_temperature_dialog"), calls.end());
}

// ---- the main window's messages, without the message loop ----

class MainWindow : public FrameRun {
 protected:
  // The base SetUp comes first because it resets the UI layer in which the class and window are
  // then made. recorder_mode is set again since a player test may have left it at 0.
  void SetUp() override {
    FrameRun::SetUp();
    recorder_mode = 1;
    ui::window_class wc;
    wc.name = "TestMain";
    wc.proc = main_window_proc;
    ASSERT_TRUE(ui::register_class(wc));
    main_window = ui::create_window("TestMain", "", 0, 0, 0, 300, 300, nullptr, nullptr);
    ASSERT_NE(main_window, nullptr);
    // A flag left at 1 would make timer 1 skip its pass.
    in_timer_set(0);
  }
};

TEST_F(MainWindow, CloseWhileRecordingAsksAndCancelKeepsRecording) {
  recording = true;
  // The box opens inside send_message, so its answer has to be waiting beforehand.
  ui::driver::queue_answer(ui::id_cancel);
  ui::send_message(main_window, ui::msg_close, 0, 0);
  EXPECT_TRUE(ui::is_window(main_window));
  EXPECT_TRUE(recording);
  ui::driver::queue_answer(ui::id_ok);
  // The handle is copied so that the check after the close does not depend on what the close does
  // to main_window.
  hwnd w = main_window;
  ui::send_message(w, ui::msg_close, 0, 0);
  EXPECT_FALSE(ui::is_window(w));
  EXPECT_FALSE(recording);
}

TEST_F(MainWindow, PowerBroadcasts) {
  recording = true;
  spy::clear();
  // While recording, standby is refused unless the preference allows it, and a refusal must leave
  // the devices alone.
  EXPECT_EQ(ui::send_message(main_window, ui::msg_powerbroadcast, ui::pbt_suspend, 0),
            ui::broadcast_query_deny);
  EXPECT_TRUE(spy::calls().empty());
  prefs.allow_standby = true;
  EXPECT_EQ(ui::send_message(main_window, ui::msg_powerbroadcast, ui::pbt_suspend, 0), 1);
  // Three resumes follow one suspend, yet the log below holds a single converter_mark_resumed:
  // repeated resumes must not mark the converters again.
  EXPECT_EQ(ui::send_message(main_window, ui::msg_powerbroadcast, ui::pbt_resume_suspend,
                             ui::pbtf_apm_resume_from_failure), 1);
  EXPECT_EQ(ui::send_message(main_window, ui::msg_powerbroadcast, ui::pbt_resume_suspend, 0), 1);
  EXPECT_EQ(ui::send_message(main_window, ui::msg_powerbroadcast, ui::pbt_resume_suspend, 0), 1);
  EXPECT_EQ(spy::calls(), (std::vector<std::string>{"device_disconnect_all", "converter_mark_resumed"}));
  // SetUp does not reset this preference, so it is put back here.
  prefs.allow_standby = false;
  recording = false;
}

TEST_F(MainWindow, MinimiseHidesIntoTheTrayAndDoubleClickBringsItBack) {
  ui::show_window(main_window, ui::sw_shownormal);
  ui::send_message(main_window, ui::msg_syscommand, ui::sc_minimize, 0);
  EXPECT_FALSE(ui::is_visible(main_window));
  ASSERT_TRUE(ui::tray().present);
  EXPECT_EQ(ui::tray().data.tip, "Tarvel");
  EXPECT_EQ(ui::tray().data.callback_message, tray_callback_message);
  // The tray icon reports the mouse through the callback message, with the mouse event in the last
  // parameter.
  ui::send_message(main_window, tray_callback_message, 0, ui::msg_lbuttondblclk);
  EXPECT_TRUE(ui::is_visible(main_window));
  EXPECT_FALSE(ui::tray().present);
}

TEST_F(MainWindow, TrayIconBlinksTheAlarmIcon) {
  // Each call flips the blink before choosing the icon, so from false the first call is "on". An
  // alarm icon shows when the blink is on and the state is not 1001; otherwise it is 101. The
  // mapping is not a plain offset: 1002 gives 502, 1003 gives 504 and 1004 gives 503.
  tray_blink = false;
  tray_icon_set(main_window, ui::tray_add, 1001);
  EXPECT_EQ(ui::tray().data.icon, 101);   // blink on, but normal state
  tray_icon_set(main_window, ui::tray_modify, 1003);
  EXPECT_EQ(ui::tray().data.icon, 101);   // blink off
  tray_icon_set(main_window, ui::tray_modify, 1003);
  EXPECT_EQ(ui::tray().data.icon, 504);
  tray_icon_set(main_window, ui::tray_modify, 1002);
  EXPECT_EQ(ui::tray().data.icon, 101);
  tray_icon_set(main_window, ui::tray_modify, 1002);
  EXPECT_EQ(ui::tray().data.icon, 502);
  tray_icon_set(main_window, ui::tray_modify, 1004);
  tray_icon_set(main_window, ui::tray_modify, 1004);
  EXPECT_EQ(ui::tray().data.icon, 503);
}

// Runs timer 1 for a while on this thread, a pass per distinct tick.
void run_timer1_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    timer1_tick();
    std::this_thread::sleep_for(1ms);
  }
}

// Polls about once a millisecond, on real time, so the limit still works when the platform clock
// is driven by hand. The last call after the deadline catches a condition that came true during
// the final sleep.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST_F(MainWindow, PerTickWorkRunsOnExactlyOneThread) {
  spy::reset_ticks();
  run_timer1_for(30ms);
  EXPECT_GT(spy::ticks.device_request_on_main, 0) << "timer 1 runs the pass while not recording";

  // Set before the thread starts, since the thread ends when it sees that nothing is being
  // recorded.
  recording = true;
  recording_paused = false;
  sampling_thread_start();
  // Timer 1 keeps firing while the thread starts: whoever takes the flag
  // first, the two never run the pass together.
  run_timer1_for(30ms);
  // Timer 1 runs on this thread and is between calls here, so a value of 1 means that the sampling
  // thread holds the flag. The counts are compared from this point on; before it, timer 1 may
  // rightly have made a pass.
  ASSERT_TRUE(eventually([] { return in_timer_get() == 1; }));
  const int main_before = spy::ticks.device_request_on_main;
  const int all_before = spy::ticks.device_request;
  run_timer1_for(200ms);
  EXPECT_EQ(spy::ticks.device_request_on_main, main_before) << "timer 1 must not run the pass";
  EXPECT_GT(spy::ticks.device_request, all_before) << "the sampling thread runs it";

  // Pausing hands the work back to timer 1 ...
  recording_paused = true;
  ASSERT_TRUE(eventually([] { return in_timer_get() == 0; }));
  run_timer1_for(40ms);
  EXPECT_GT(spy::ticks.device_request_on_main, main_before);

  // ... resuming takes it again ...
  recording_paused = false;
  ASSERT_TRUE(eventually([] { return in_timer_get() == 1; }));
  const int main_resumed = spy::ticks.device_request_on_main;
  run_timer1_for(60ms);
  EXPECT_EQ(spy::ticks.device_request_on_main, main_resumed);

  // ... and the end of the recording gives it back for good.
  recording = false;
  // The join has a limit so that a thread that misses the end of the recording fails the test
  // instead of hanging it.
  ASSERT_EQ(sampling_thread_handle->join(3000), platform::sync::wait_result::signalled);
  EXPECT_EQ(sampling_thread_handle->exit_code(), 0u);
  EXPECT_EQ(in_timer_get(), 0);
  run_timer1_for(30ms);
  EXPECT_GT(spy::ticks.device_request_on_main, main_resumed);
  // The largest number of passes under way at once, across all the handovers above.
  EXPECT_EQ(spy::ticks.most_in_flight, 1);
  EXPECT_EQ(spy::ticks.reconnect_lost > 0, true) << "timer 1 runs the reconnection steps";
  sampling_thread_handle.reset();
}

TEST_F(MainWindow, ClosingWhileThePausedRecordingRunsEndsTheSamplingThreadFirst) {
  recording = true;
  recording_paused = false;
  sampling_thread_start();
  ASSERT_TRUE(eventually([] { return in_timer_get() == 1; }));
  // While paused the thread has given up the flag but still runs, so a flag of 0 does not tell the
  // close that the thread has ended.
  recording_paused = true;
  ASSERT_TRUE(eventually([] { return in_timer_get() == 0; }));

  // The socket and DDE servers go only once the thread has ended.
  bool thread_ended_before_servers = false;
  // Runs within the close, just as the socket server is being stopped, and notes whether the
  // thread had finished by then.
  spy::at_socket_shutdown = [&] {
    thread_ended_before_servers = sampling_thread_handle && !sampling_thread_handle->running();
  };
  spy::clear();
  ui::driver::queue_answer(ui::id_ok);
  hwnd w = main_window;
  ui::send_message(w, ui::msg_close, 0, 0);
  // The hook refers to a local of this test and SetUp does not clear it, so it is removed here.
  spy::at_socket_shutdown = nullptr;
  EXPECT_FALSE(ui::is_window(w));
  EXPECT_FALSE(recording);
  EXPECT_TRUE(thread_ended_before_servers);
  ASSERT_TRUE(sampling_thread_handle);
  EXPECT_FALSE(sampling_thread_handle->running()) << "the thread ended with the recording";
  EXPECT_EQ(sampling_thread_handle->exit_code(), 0u);
  recording_paused = false;
  sampling_thread_handle.reset();
}

TEST_F(MainWindow, MillisecondSamplingWaitsForTheNextTickInsteadOfSpinning) {
  // On a hand-driven clock only the thread's own waits move the tick: a
  // loop that waits makes one pass per tick, one that spins makes no
  // progress at all.
  platform::clock::manual_clock clock(5000);
  // The clock is a local, so the source is set back once the thread that reads it has been joined.
  platform::clock::set_source(&clock);
  spy::time_units = 4;
  spy::reset_ticks();
  spy::recording_checks_off_main = 0;
  recording = true;
  recording_paused = false;
  sampling_thread_start();
  // The outcome is stored, not asserted, because a failed ASSERT would return with the thread
  // running and the clock source pointing at a dead local.
  const bool reached = eventually([] { return spy::ticks.device_request >= 200; }, 10000ms);
  recording = false;
  ASSERT_EQ(sampling_thread_handle->join(5000), platform::sync::wait_result::signalled);
  sampling_thread_handle.reset();
  platform::clock::set_source(nullptr);
  spy::time_units = 5;
  EXPECT_TRUE(reached) << "passes: " << spy::ticks.device_request;
  const int passes = spy::ticks.device_request;
  // Allows two checks of the recording state per pass plus ten for start and end: 200 passes may
  // make 410.
  EXPECT_LE(spy::recording_checks_off_main, 2 * passes + 10)
      << "loop rounds per pass: the loop spins between ticks";
  EXPECT_EQ(spy::ticks.most_in_flight, 1);
}

// A sampling thread that is behind its schedule makes its passes one
// after the other, without waiting for the tick to move, until no sample is
// due; then it sleeps until the next one is due (or the timer period), not
// a millisecond at a time.
TEST_F(MainWindow, MillisecondSamplingCatchesUpAndThenSleepsUntilTheNextSampleIsDue) {
  platform::clock::manual_clock clock(5000);
  platform::clock::set_source(&clock);
  spy::time_units = 4;
  spy::reset_ticks();
  // The spy reports the next sample as due in 10 ms, with 100 samples already late.
  spy::due_in_ms = 10;
  spy::samples_behind = 100;
  recording = true;
  recording_paused = false;
  sampling_thread_start();
  const bool caught_up = eventually([] { return spy::samples_behind.load() == 0; }, 10000ms);
  // The thread keeps running while these two values are read, so they may be slightly out of step;
  // the check on the waiting time allows for it.
  const int passes_then = spy::ticks.device_request;
  const uint32_t tick_then = platform::clock::tick_count();
  const bool went_on = eventually([&] { return spy::ticks.device_request >= passes_then + 20; }, 10000ms);
  const int passes = spy::ticks.device_request - passes_then;
  const uint32_t waited = platform::clock::tick_count() - tick_then;
  recording = false;
  ASSERT_EQ(sampling_thread_handle->join(5000), platform::sync::wait_result::signalled);
  sampling_thread_handle.reset();
  platform::clock::set_source(nullptr);
  spy::time_units = 5;
  spy::due_in_ms = INT32_MAX;
  ASSERT_TRUE(caught_up);
  ASSERT_TRUE(went_on);
  std::vector<uint32_t> ticks = spy::sample_ticks();
  ASSERT_EQ(ticks.size(), 100u);
  // Samples are logged in time order, so equal ticks are neighbours and unique leaves the distinct
  // ones. Waiting a tick between late samples would leave about 100, not five or fewer.
  ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
  EXPECT_LE(ticks.size(), 5u) << "the late samples were taken a tick apart";
  // For 20 passes this asks for at least 19 * 9 = 171 ms against the nominal 190. Sleeping a
  // millisecond at a time would give about 20.
  EXPECT_GE(waited, uint32_t(passes - 1) * 9) << passes << " passes in " << waited << " ms";
  EXPECT_EQ(spy::ticks.most_in_flight, 1);
}

// Timer 2 is seen through the reconnection count and timer 3 through the note poll. The flags
// guard against re-entry, so a handler has to clear its own on the way out or its later ticks
// would be skipped.
TEST_F(MainWindow, Timers2And3DoNothingWhileTheirBusyFlagIsSet) {
  spy::reset_ticks();
  timer2_busy = true;
  timer3_busy = true;
  ui::send_message(main_window, ui::msg_timer, 2, 0);
  ui::send_message(main_window, ui::msg_timer, 3, 0);
  EXPECT_EQ(spy::ticks.reconnect_lost, 0);
  EXPECT_EQ(spy::ticks.note_poll, 0);
  timer2_busy = false;
  timer3_busy = false;
  ui::send_message(main_window, ui::msg_timer, 2, 0);
  ui::send_message(main_window, ui::msg_timer, 3, 0);
  EXPECT_EQ(spy::ticks.reconnect_lost, 1);
  EXPECT_EQ(spy::ticks.note_poll, 1);
  EXPECT_FALSE(timer2_busy);
  EXPECT_FALSE(timer3_busy);
}

TEST_F(MainWindow, Timer1DoesNothingWhileTheFlagIsHeld) {
  spy::reset_ticks();
  // The test plays the sampling thread here by holding the flag, which must stop timer 1 although
  // nothing is being recorded.
  in_timer_set(1);
  run_timer1_for(20ms);
  EXPECT_EQ(spy::ticks.device_request, 0);
  in_timer_set(0);
  run_timer1_for(20ms);
  EXPECT_GT(spy::ticks.device_request, 0);
}

}  // namespace
