#include "app/core/dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/bindings.h"
#include "app/core/convtable.h"
#include "app/core/devices.h"
#include "app/core/frame.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/userdir.h"
#include "platform/fs/fs.h"
#include "platform/profile/profile.h"
#include "platform/project_constants.h"
#include "platform/sync/sync.h"
#include "platform/testing/script.h"
#include "platform/ui/dialog.h"
#include "platform/testing/temp_folder.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

// A binding that marks its close and its drop of units on standard error,
// so that a dying process shows the order of its shutdown steps.
void wolde_device_close(int row) { std::fprintf(stderr, "marker: converter row %d closed\n", row); }
void wolde_device_drop_units() { std::fprintf(stderr, "marker: units dropped\n"); }

namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;
namespace pc = platform::constants;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A window of another part of the program: it counts what reaches it.
struct watched {
  std::vector<int> commands;
  int posted = 0;
  int timer_ticks = 0;
} seen;

constexpr uint32_t msg_probe = ui::msg_user + 77;

ui::lresult watched_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_command: seen.commands.push_back(ui::loword(wp)); return 0;
    case msg_probe: ++seen.posted; return 0;
    case ui::msg_timer: ++seen.timer_ticks; return 0;
    default: return ui::default_window_proc(w, msg, wp, lp);
  }
}

hwnd make_watched_window() {
  ui::window_class wc;
  wc.name = "DialogsTestWindow";
  wc.proc = watched_proc;
  ui::register_class(wc);
  return ui::create_window(wc.name, "", 0, 0, 0, 100, 100, nullptr, nullptr);
}

// Handles the thread's messages until none is waiting.
void pump_idle() {
  ui::message m;
  while (ui::peek_message(m, true)) ui::dispatch_message(m);
}

// Runs a script on the modeless dialogs, handling messages meanwhile.
void play(const std::string& script) {
  ASSERT_TRUE(ui::driver::start_script(script));
  const auto deadline = steady::now() + 10s;
  while (ui::driver::running() && steady::now() < deadline) {
    pump_idle();
    ui::wait_message(10);
  }
  EXPECT_FALSE(ui::driver::running()) << "script not finished:\n" << script;
  pump_idle();
}

// Runs a modal dialog while the script acts in it.
void play_modal(const std::string& script, const std::function<void()>& dialog) {
  platform::testing::with_script(script, dialog);
}

// A temporary per-user folder and the installed English module; a
// settings file is the default profile file, as after loading one.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ui::reset();
    temp_ = std::make_unique<platform::testing::temp_folder>("tarvel-dialogs");
    ASSERT_TRUE(temp_->ok());
    root_ = temp_->path();
    fs::create_directories(root_ + "/home");
    setenv("TARVEL_HOME", (root_ + "/home").c_str(), 1);
    userdir_create(pc::company_folder, pc::application_id);
    ini_ = userdir_path(pc::company_folder, pc::application_id) + "dqx.ini";
    profile_set_default_file((root_ + "/run.dqy").c_str());
    prefs = preferences{};
    platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
    ASSERT_TRUE(lang_load_module());
    ui::clear_shown_boxes();
    seen = watched{};
    recording = false;
    block_capture_running = false;
    in_timer_set(0);
  }
  void TearDown() override {
    ui::driver::stop();
    busy_dialog_show(nullptr, 0);
    if (hwnd tour = ui::find_dialog(2043)) ui::send_message(tour, ui::msg_command, ui::id_cancel, 0);
    for (int id = window_registry_first; id <= window_registry_last; ++id) window_registry_set(id, nullptr);
    sampling_thread_handle.reset();
    converter_table[2].type_code = 0;
    converter_table[2].is_open = 0;
    recording = false;
    block_capture_running = false;
    in_timer_set(0);
    lang_free_module();
    platform::fs::set_program_folder("");
    profile_select_file("");
    ui::reset();
    unsetenv("TARVEL_HOME");
    temp_.reset();
  }
  // Replaces the language module by one made of `text`.
  void load_module(const std::string& text) {
    const std::string folder = root_ + "/program/";
    fs::create_directories(folder);
    std::ofstream(folder + "dqx32044.lng") << text;
    platform::fs::set_program_folder(folder);
    ASSERT_TRUE(lang_load_module());
  }
  std::string ini_value(const char* key) {
    return platform::profile::read_string(ini_, "General", key, "<missing>");
  }
  std::unique_ptr<platform::testing::temp_folder> temp_;
  std::string root_, ini_;
};

using DialogsDeathTest = Dialogs;

// ---- the window registry ----

TEST_F(Dialogs, RegistryKeepsOneWindowPerIdUntilCleared) {
  hwnd a = make_watched_window(), b = make_watched_window();
  window_registry_set(1991, a);
  window_registry_set(2101, b);
  EXPECT_EQ(window_registry_get(1991), a);
  EXPECT_EQ(window_registry_get(2101), b);
  EXPECT_EQ(window_registry_get(1992), nullptr);
  window_registry_set(1991, b);
  EXPECT_EQ(window_registry_get(1991), b);
  window_registry_set(1991, nullptr);
  EXPECT_EQ(window_registry_get(1991), nullptr);
  EXPECT_EQ(window_registry_get(2101), b);
  EXPECT_EQ(window_registry_get(1990), nullptr);
  EXPECT_EQ(window_registry_get(2102), nullptr);
}

TEST_F(DialogsDeathTest, RegistryIdOutsideItsRangeEndsTheProgram) {
  for (int id : {1990, 2102, -1})
    EXPECT_EXIT(window_registry_set(id, nullptr), ::testing::ExitedWithCode(99),
                "Internal error 271: Tarvel must close")
        << id;
}

// ---- fatal error ----

// What the shutdown of a fatal error or a quit leaves on standard error
// with a converter open in row 2.
constexpr const char* shutdown_marks =
    "marker: converter row 2 closed\n(.|\n)*marker: units dropped\n";

void open_marked_converter() {
  converter_table[2].type_code = 30;
  converter_table[2].is_open = 1;
}

TEST_F(DialogsDeathTest, FatalErrorShowsTheCodeThenClosesConvertersThenDropsUnits) {
  open_marked_converter();
  // The code is shown as a 16-bit number.
  EXPECT_EXIT(fatal_error(70000), ::testing::ExitedWithCode(99),
              std::string("message: Error: Internal error 4464: Tarvel must close\\.\n(.|\n)*") +
                  shutdown_marks);
}

TEST_F(DialogsDeathTest, FatalErrorWithABadFormatShowsTheTextPlain) {
  load_module("string 185 \"Internal error %s%n\"\n");
  EXPECT_EXIT(fatal_error(271), ::testing::ExitedWithCode(99), "message: Error: Internal error %s%n\n");
}

// ---- about, welcome and first time ----

std::string read_text;

TEST_F(Dialogs, AboutBoxShowsTheReleaseAndClosesOnACommand) {
  ui::driver::add_action("read-item", [](const std::vector<std::string>& a) -> std::string {
    hwnd dlg = ui::find_dialog(std::stoi(a.at(0)));
    if (!dlg) return "dialog " + a.at(0) + " is not open";
    read_text = ui::item_text(dlg, std::stoi(a.at(1)));
    return "";
  });
  read_text = "<not read>";
  play_modal("read-item 2029 101\ndialog 2029 press 1\n", [] { about_box_show(nullptr); });
  EXPECT_EQ(read_text, "Rel: Jun 18 2015");
  EXPECT_EQ(ui::find_dialog(2029), nullptr);
}

TEST_F(Dialogs, IntroductionCheckBoxWritesFirstTimeAsItsOpposite) {
  const struct {
    int template_id;
    void (*show)(hwnd);
  } dialogs[] = {{2030, welcome_dialog_show}, {2073, first_time_dialog_show}};
  for (const auto& d : dialogs) {
    const std::string t = "dialog " + std::to_string(d.template_id);
    play_modal(t + " check 106 1\n" + t + " press 103\n", [&] { d.show(nullptr); });
    EXPECT_EQ(ini_value("FirstTime"), "No") << d.template_id;
    EXPECT_FALSE(prefs.first_time);
    play_modal(t + " check 106 1\n" + t + " check 106 0\n" + t + " press 103\n", [&] { d.show(nullptr); });
    EXPECT_EQ(ini_value("FirstTime"), "Yes") << d.template_id;
    EXPECT_TRUE(prefs.first_time);
    EXPECT_EQ(ui::find_dialog(d.template_id), nullptr);
  }
  // The preference went into dqx.ini, the settings file is current again.
  EXPECT_EQ(current_profile_file(), root_ + "/run.dqy");
  EXPECT_FALSE(fs::exists(root_ + "/run.dqy"));
}

TEST_F(Dialogs, WelcomeTourButtonClosesTheDialogAndOpensTheTour) {
  play_modal("dialog 2030 press 102\n", [] { welcome_dialog_show(nullptr); });
  EXPECT_EQ(ui::find_dialog(2030), nullptr);
  EXPECT_NE(ui::find_dialog(2043), nullptr);
}

// ---- the busy dialog ----

TEST_F(Dialogs, BusyDialogTextsAndCancelButton) {
  busy_dialog_show(nullptr, 200);
  hwnd dlg = ui::find_dialog(2069);
  ASSERT_NE(dlg, nullptr);
  ASSERT_NE(lang_text(201), lang_text(200));
  EXPECT_EQ(ui::item_text(dlg, 121), lang_text(201));
  busy_dialog_set_text(199);
  EXPECT_EQ(ui::item_text(dlg, 121), lang_text(199));
  busy_dialog_enable_cancel(false);
  EXPECT_FALSE(ui::is_enabled(ui::dialog_item(dlg, 2)));
  busy_dialog_enable_cancel(true);
  EXPECT_TRUE(ui::is_enabled(ui::dialog_item(dlg, 2)));
  // The title bar cannot close it.
  ui::send_message(dlg, ui::msg_close, 0, 0);
  EXPECT_EQ(ui::find_dialog(2069), dlg);
  busy_dialog_show(nullptr, 0);
  EXPECT_EQ(ui::find_dialog(2069), nullptr);
}

TEST_F(Dialogs, BusyPollKeepsOtherWindowsAliveDuringALongOperation) {
  hwnd w = make_watched_window();
  ui::set_timer(w, 5, 10);
  ui::post_message(w, msg_probe, 0, 0);
  busy_dialog_show(nullptr, 199);
  int aborted = 0;
  for (const auto end = steady::now() + 300ms; steady::now() < end;) {
    aborted |= busy_dialog_poll();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(aborted, 0);
  EXPECT_EQ(seen.posted, 1);
  EXPECT_GE(seen.timer_ticks, 5);
  EXPECT_NE(ui::find_dialog(2069), nullptr);
}

// The user aborts while a recording runs and the sampling thread holds the
// per-tick work: the recording stops and timer 1 takes the work back.
TEST_F(Dialogs, AbortStopsTheRecordingAndHandsTheTickWorkToTimer1) {
  const struct {
    const char* how;
    std::function<void()> abort;
    bool dialog_stays;
  } cases[] = {
      {"Cancel", [] { ASSERT_TRUE(ui::driver::start_script("dialog 2069 press 2\n")); }, false},
      {"key", [] { ui::post_message(ui::find_dialog(2069), ui::msg_keydown, 'A', 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    recording = true;
    block_capture_running = true;
    in_timer_set(1);
    sampling_thread_handle = std::make_unique<platform::sync::thread>([] {
      while (recording) std::this_thread::sleep_for(1ms);
      return 0u;
    });
    busy_dialog_show(nullptr, 199);
    EXPECT_EQ(busy_dialog_poll(), 0);
    EXPECT_TRUE(recording_active());
    EXPECT_EQ(in_timer_get(), 1);

    c.abort();
    int aborted = 0;
    for (const auto end = steady::now() + 10s; !aborted && steady::now() < end;) {
      aborted = busy_dialog_poll();
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_NE(aborted, 0);
    EXPECT_FALSE(recording_active());
    EXPECT_FALSE(block_capture_running);
    EXPECT_EQ(sampling_thread_handle, nullptr);
    EXPECT_EQ(in_timer_get(), 0);
    EXPECT_EQ(ui::find_dialog(2069) != nullptr, c.dialog_stays);
    // The abort is remembered until a new dialog is made.
    EXPECT_NE(busy_dialog_poll(), 0);
    busy_dialog_show(nullptr, 201);
    EXPECT_EQ(busy_dialog_poll() != 0, c.dialog_stays);
    busy_dialog_show(nullptr, 0);
    busy_dialog_show(nullptr, 199);
    EXPECT_EQ(busy_dialog_poll(), 0);
    busy_dialog_show(nullptr, 0);

    // Timer 1 does its pass again.
    recorder_mode = 0;  // the pass without the converters
    const uint32_t before = tick_count() - 1;
    timer1_last_tick = before;
    timer1_tick();
    EXPECT_NE(timer1_last_tick, before);
    EXPECT_EQ(in_timer_get(), 0);
    recorder_mode = 1;
    ui::driver::stop();
  }
}

TEST_F(DialogsDeathTest, QuitWhilePollingClosesConvertersAndEndsWith99) {
  EXPECT_EXIT(
      {
        open_marked_converter();
        busy_dialog_show(nullptr, 199);
        ui::post_quit_message(0);
        busy_dialog_poll();
      },
      ::testing::ExitedWithCode(99), shutdown_marks);
}

// ---- the guided tour ----

TEST_F(Dialogs, TourFollowsItsButtonsAndSendsTheStepsCommand) {
  hwnd main = make_watched_window();
  window_registry_set(1991, main);
  tour_show(nullptr);
  hwnd tour = ui::find_dialog(2043);
  ASSERT_NE(tour, nullptr);
  pump_idle();
  EXPECT_EQ(ui::item_text(tour, 104), lang_text(40001, 499));
  EXPECT_TRUE(ui::is_enabled(ui::dialog_item(tour, 102)));
  EXPECT_FALSE(ui::is_enabled(ui::dialog_item(tour, 103)));  // the first step has no Back
  ui::send_message(tour, ui::msg_command, 103, 0);           // the key of a greyed button
  pump_idle();
  EXPECT_EQ(ui::item_text(tour, 104), lang_text(40001, 499));
  tour_show(nullptr);  // open already
  EXPECT_EQ(ui::open_dialogs().size(), 1u);

  play("dialog 2043 press 102\ndialog 2043 press 101\n");
  // Step 1 opens the recording method through the main window.
  EXPECT_EQ(seen.commands, std::vector<int>{cmd::recording_method});
  EXPECT_EQ(ui::item_text(tour, 104), lang_text(40003, 499));
  EXPECT_TRUE(ui::is_enabled(ui::dialog_item(tour, 103)));
  play("dialog 2043 press 103\n");
  EXPECT_EQ(ui::item_text(tour, 104), lang_text(40002, 499));

  // Without a registered window the action only moves on.
  window_registry_set(1991, nullptr);
  play("dialog 2043 press 101\n");
  EXPECT_EQ(seen.commands.size(), 1u);
  EXPECT_EQ(ui::item_text(tour, 104), lang_text(40003, 499));

  play("dialog 2043 press 2\n");
  EXPECT_EQ(ui::find_dialog(2043), nullptr);
  tour_show(nullptr);  // starts over
  pump_idle();
  EXPECT_EQ(ui::item_text(ui::find_dialog(2043), 104), lang_text(40001, 499));
}

const char* const tour_dialog =
    "dialog 2043 \"Tour\" 0 0 200 100\n"
    "  static 104 \"\" 0 0 100 50\n"
    "  button 101 \"Do\" 0 60 20 10\n"
    "  button 102 \"Next\" 30 60 20 10\n"
    "  button 103 \"Back\" 60 60 20 10\n"
    "end\n"
    "string 185 \"Internal error %d: Tarvel must close.\"\n"
    "string 1 \"one\"\n"
    "string 2 \"two\"\n";

TEST_F(DialogsDeathTest, TourLinkToNoStepIsRefusedAndABadWindowIdIsFatal) {
  load_module(std::string(tour_dialog) +
              "data 10001\n"
              "  u16 1 30002 30009 0     0    0\n"   // 0: Next names no step
              "  u16 2 29000 0     30001 1990 157\n"  // 1: the action's window is outside the registry
              "end\n");
  tour_show(nullptr);
  hwnd tour = ui::find_dialog(2043);
  ASSERT_NE(tour, nullptr);
  ui::send_message(tour, ui::msg_command, 102, 0);
  pump_idle();
  EXPECT_EQ(ui::item_text(tour, 104), "one");
  ui::send_message(tour, ui::msg_command, 101, 0);
  pump_idle();
  EXPECT_EQ(ui::item_text(tour, 104), "two");
  EXPECT_EXIT(ui::send_message(tour, ui::msg_command, 101, 0), ::testing::ExitedWithCode(99),
              "Internal error 270: Tarvel must close");
}

TEST_F(DialogsDeathTest, TourWithoutItsTableIsFatal) {
  load_module(tour_dialog);
  EXPECT_EXIT(tour_show(nullptr), ::testing::ExitedWithCode(99), "Internal error 272: Tarvel must close");
}

}  // namespace
