/*
 * Drives the recorder view through its messages and drawing functions, then checks the button
 * states, drawn texts, datafile and message queue that result. The tests share one fixture that
 * registers the window classes, keeps the window it made and destroys it before the base teardown.
 * Recording state lives in globals such as the sampling mode, the recording flags and the datafile
 * header, so most situations are set up by assigning those rather than by running a recording. The
 * refresh tests call in from a second thread, which is joined before the queue or the paint count
 * is read.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/core/buttons.h"
#include "app/core/dialogs.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/userdir.h"
#include "app/views/views.h"
#include "app/views/views_test_util.h"
#include "platform/testing/script.h"
#include "platform/ui/dialog.h"

namespace {

namespace ui = platform::ui;
namespace gdi = platform::gdi;
using views_testing::drawn_text;
using views_testing::texts_of;

class Recorder : public views_testing::ViewsTest {
 protected:
  // The window classes have to be registered before make() creates a recorder.
  void SetUp() override {
    ViewsTest::SetUp();
    button_register_classes();
    recorder_register_class();
  }
  // The recorder goes while the base fixture is still up. A test that destroys the window itself
  // must null recorder_, or it would be destroyed a second time here.
  void TearDown() override {
    if (recorder_) ui::destroy_window(recorder_);
    ViewsTest::TearDown();
  }
  hwnd make() {
    recorder_ = recorder_create(host_);
    return recorder_;
  }
  // "on"/"off" per button of the table, in its order (absent ones skipped).
  std::string states() {
    // send_message returns after the window has handled the message, so the states read below
    // already follow the flags the test has just set.
    ui::send_message(recorder_, msg_recorder_buttons, 0, 0);
    std::string s;
    // "+" stands for an enabled button and "-" for a disabled one. Each entry ends in a blank, so
    // the expected strings end in one too.
    for (int id : {1031, 1025, 1022, 1023, 1024, 1016, 1033, 1026, 1027})
      if (hwnd b = recorder_button(id))
        s += std::to_string(id) + (button_state(b) == button_disabled ? "- " : "+ ");
    return s;
  }
  std::vector<drawn_text> drawn() {
    gdi::dc dc(gdi::screen_caps());
    recorder_draw(dc, 400, 80);
    return texts_of(dc);
  }
  std::string status() {
    gdi::dc dc(gdi::screen_caps());
    recorder_draw(dc, 400, 80);
    recorder_draw_status(dc, 400, 80);
    // The status is drawn after the file lines and is therefore the last text. Without a status
    // the last file line would be returned instead.
    const auto t = texts_of(dc);
    return t.empty() ? "" : t.back().text;
  }
  hwnd recorder_ = nullptr;
};

TEST_F(Recorder, LeftButtonsAreCountedOnlyWhenMadeAndTheRightOnesFollowTheWidth) {
  // Both preferences are cleared before make(), since they decide which buttons are created. The
  // remaining left ones close up at steps of 19: 3, 22, 41, 60.
  prefs.allow_pause = false;
  prefs.allow_rerecord = false;
  make();
  EXPECT_EQ(window_registry_get(1996), recorder_);
  EXPECT_EQ(recorder_button(1025), nullptr);
  EXPECT_EQ(recorder_button(1023), nullptr);
  std::vector<int> xs;
  for (int id : {1031, 1022, 1024, 1016}) xs.push_back(ui::window_rect(recorder_button(id)).left);
  EXPECT_EQ(xs, (std::vector<int>{3, 22, 41, 60}));
  ui::move_window(recorder_, 0, 0, 500, 80);
  // For a client width of 500 the lefts are 443, 462 and 481, so the last button ends at 497, 3
  // pixels from the edge.
  const int width = ui::client_rect(recorder_).width();
  for (int i = 0; i < 3; ++i) {
    const ui::rect r = ui::window_rect(recorder_button(std::vector<int>{1033, 1026, 1027}[size_t(i)]));
    EXPECT_EQ(r.left, width - 57 + 19 * i);
    EXPECT_EQ(r.top, 3);
    EXPECT_EQ(r.width(), 16);
  }
  ui::destroy_window(recorder_);
  recorder_ = nullptr;
  EXPECT_EQ(window_registry_get(1996), nullptr);
}

TEST_F(Recorder, ButtonsFollowTheRecordingStates) {
  sampling.mode = 1;
  make();
  // No parameter, no file: only choose file (and help).
  EXPECT_EQ(states(), "1031+ 1025- 1022- 1023- 1024- 1016+ 1033- 1026- 1027- ");
  define("Volts", "V");
  create_file("run1.dqx");
  EXPECT_EQ(states(), "1031+ 1025- 1022+ 1023- 1024- 1016+ 1033- 1026- 1027- ");
  recording = true;
  EXPECT_EQ(states(), "1031- 1025- 1022- 1023+ 1024+ 1016+ 1033- 1026- 1027- ");
  recording_paused = true;
  EXPECT_EQ(states(), "1031- 1025- 1022- 1023+ 1024- 1016+ 1033- 1026- 1027- ");
  recording_paused = false;
  sampling.mode = 2;  // pause only in real-time sampling
  EXPECT_EQ(states(), "1031- 1025- 1022- 1023- 1024+ 1016+ 1033- 1026- 1027- ");
  sampling.mode = 3;
  // While a block capture runs even stop, 1024, is off, unlike in the other recording states.
  block_capture_running = true;
  EXPECT_EQ(states(), "1031- 1025- 1022- 1023- 1024- 1016+ 1033- 1026- 1027- ");
  recording = false;
  block_capture_running = false;
  // A pending restart keeps stop enabled, because stop is what cancels it, while choose file and
  // record are available as well.
  restart_pending = true;
  EXPECT_EQ(states(), "1031+ 1025- 1022+ 1023- 1024+ 1016+ 1033- 1026- 1027- ");
  restart_pending = false;
  // Once the file holds samples, record goes off and rerecord takes its place, together with the
  // three buttons on the right.
  put_samples(0, 3);
  EXPECT_EQ(states(), "1031+ 1025+ 1022- 1023- 1024- 1016+ 1033+ 1026+ 1027+ ");
}

TEST_F(Recorder, ShowsTheFileInTwoLinesAndThePlan) {
  make();
  // No parameter used: the two texts that say so, whatever the file.
  EXPECT_EQ(drawn(), (std::vector<drawn_text>{{10, 22, lang_text(255)}, {10, 41, lang_text(256)}}));
  define("Volts", "V");
  EXPECT_EQ(drawn(), (std::vector<drawn_text>{{10, 22, lang_text(257)}, {10, 41, lang_text(258)}}));

  create_file("run1.dqx");
  {
    // The lock covers just the header writes and is released at the end of the block, before
    // anything is drawn.
    auto lock = datafile_lock();
    datafile_hdr.stop_after = 1;
    // The plan for mode 1 is built from these: 2 with unit 7 reads "2 Hours", 5 with unit 5 reads
    // "5 Seconds". Mode 2 shows max_samples in place of the time, and mode 0 the bare word.
    datafile_hdr.max_time = 2;
    datafile_hdr.max_time_units = 7;
    datafile_hdr.interval = 5;
    datafile_hdr.time_units = 5;
    datafile_hdr.max_samples = 500;
  }
  sampling.mode = 1;
  EXPECT_EQ(drawn(), (std::vector<drawn_text>{{10, 22, root_},
                                              {10, 38, "run1.dqx"},
                                              {10, 54, "Plan: 2 Hours @ 5 Seconds"}}));
  sampling.mode = 2;
  EXPECT_EQ(drawn().back(), (drawn_text{10, 54, "Plan: 500 @ 5 Seconds"}));
  sampling.mode = 0;
  EXPECT_EQ(drawn().back(), (drawn_text{10, 54, "Plan"}));

  // The split is at the last slash. A colon is an ordinary character, a path without a slash is
  // returned as the folder with an empty name, and a file in the root has an empty folder.
  const struct {
    const char* path;
    std::string folder, name;
  } splits[] = {{"/data/run1.dqx", "/data", "run1.dqx"}, {"/data/a:b.dqx", "/data", "a:b.dqx"},
                {"run1.dqx", "run1.dqx", ""}, {"/run1.dqx", "", "run1.dqx"}};
  for (const auto& s : splits) {
    std::string folder, name;
    recorder_split_path(s.path, folder, name);
    EXPECT_EQ(folder, s.folder) << s.path;
    EXPECT_EQ(name, s.name) << s.path;
  }
}

TEST_F(Recorder, StatusLineFollowsTheRecording) {
  make();
  define("Volts", "V");
  create_file("run1.dqx");
  {
    auto lock = datafile_lock();
    datafile_hdr.max_samples = 20;
  }
  put_samples(0, 4);
  EXPECT_EQ(status(), "Samples taken: 4");
  recording = true;
  EXPECT_EQ(status(), "Recording: 4 of 20 samples");
  recording_paused = true;
  EXPECT_EQ(status(), "Paused after 4 samples");
  recording = false;
  recording_paused = false;
  restart_pending = true;
  // 3725 seconds are 1 * 3600 + 2 * 60 + 5, hence 01:02:05.
  restart_remaining_s = 3725;
  EXPECT_EQ(status(), "Recording restarts in 01:02:05");
}

TEST_F(Recorder, StopDuringTheRestartDelayOnlyCancelsTheRestart) {
  make();
  define("Volts", "V");
  create_file("run1.dqx");
  put_samples(0, 2);
  // The header is flushed before the bytes are read, so that the later comparison shows whether
  // stop itself wrote to the file.
  datafile_flush_header();
  const auto before = datafile_testing::file_bytes(path("run1.dqx"));
  // Without a running recording the count is -1, although two samples are held; further down the
  // same samples count as 2 once recording is set.
  EXPECT_EQ(recorder_sample_count(), -1);
  recorder_stop();  // nothing runs: nothing happens
  restart_pending = true;
  ui::send_message(recorder_, ui::msg_command, 1024, 0);
  EXPECT_FALSE(restart_pending);
  EXPECT_TRUE(datafile_is_open());
  EXPECT_EQ(datafile_testing::file_bytes(path("run1.dqx")), before);
  recording = true;
  EXPECT_EQ(recorder_sample_count(), 2);
  recording = false;
}

TEST_F(Recorder, RerecordAsksUntilTheBoxIsTicked) {
  make();
  define("Volts", "V");
  create_file("run1.dqx");
  put_samples(0, 2);
  // Control 7: the file keeps its samples.
  platform::testing::with_script("dialog 313 press 7\n",
                                 [&] { return int(ui::send_message(recorder_, ui::msg_command, 1025, 0)); });
  EXPECT_TRUE(datafile_has_samples());
  // Ticked, then rerecord: recreated now and later without asking.
  platform::testing::with_script("dialog 313 check 245\ndialog 313 press 6\n",
                                 [&] { return int(ui::send_message(recorder_, ui::msg_command, 1025, 0)); });
  EXPECT_FALSE(datafile_has_samples());
  // The ticked box clears this flag. The confirmation then answers 1 without opening dialog 313,
  // even with samples in the file again.
  EXPECT_FALSE(rerecord_ask);
  put_samples(0, 2);
  EXPECT_EQ(rerecord_confirm_dialog(recorder_), 1);
  EXPECT_EQ(ui::find_dialog(313), nullptr);
}

// The new samples' refreshes from the sampling thread: however many come,
// one waits in the window's queue at a time, and after it was taken the
// next goes only half a second after it; a full refresh always goes.
TEST_F(Recorder, RefreshesFromTheSamplingThreadWaitOneAtATimeAndComePaced) {
  platform::clock::manual_clock clock(50000);
  platform::clock::set_source(&clock);
  make();
  define("Volts", "V");
  create_file("run1.dqx");
  // Empties the queue of what creation posted, so that the counts below start from zero.
  views_testing::pump();
  // Counts and also dispatches: handling the waiting message is what allows the next one to be
  // posted.
  const auto posted = [] {
    int n = 0;
    ui::message m;
    while (ui::peek_message(m, true)) {
      n += m.id == msg_recorder_buttons || m.id == msg_view_redraw;
      ui::dispatch_message(m);
    }
    return n;
  };
  const auto notify_from_sampler = [](int times, int full) {
    std::thread([=] {
      for (int i = 0; i < times; ++i) recorder_refresh(full);
    }).join();
  };
  notify_from_sampler(200, 0);
  EXPECT_EQ(posted(), 1);
  // At 499 ms the pause still holds; one millisecond more completes the half second.
  clock.advance(499);
  notify_from_sampler(50, 0);
  EXPECT_EQ(posted(), 0) << "paced";
  clock.advance(1);
  notify_from_sampler(50, 0);
  EXPECT_EQ(posted(), 1);
  notify_from_sampler(3, 1);
  EXPECT_EQ(posted(), 3) << "full refreshes are not paced";
  // The manual clock is a local, so the source must be reset before it goes out of scope.
  platform::clock::set_source(nullptr);
}

TEST_F(Recorder, RefreshFromAnotherThreadOnlyPosts) {
  make();
  define("Volts", "V");
  create_file("run1.dqx");
  views_testing::pump();
  const int paints = recorder_paint_count();
  std::thread sampler([] {
    recorder_refresh(1);
    views_notify(0);
  });
  sampler.join();
  // Nothing was drawn on the other thread; the posts are handled here.
  EXPECT_EQ(recorder_paint_count(), paints);
  ui::capture_window(recorder_);
  views_testing::pump();
  EXPECT_GT(recorder_paint_count(), paints);
}

TEST_F(Recorder, ABlockCaptureAppliesItsEndActionUnlessAKeyWasPressed) {
  make();
  define("Volts", "V");
  sampling.mode = 3;
  const struct {
    int end_action;
    bool key;
    bool restart_pending;
    const char* file;  // the recording file afterwards
  } cases[] = {
      {0, false, false, "run1.DQX"},
      {3, false, true, "run1.DQX"},
      {1, false, false, "run2.DQX"},  // the next name of the series
      {3, true, false, "run1.DQX"},   // a key pressed: no end action
      {1, true, false, "run1.DQX"},
  };
  for (const auto& c : cases) {
    // Each case starts from run1 again, since end action 1 leaves run2 as the current file.
    create_file("run1.DQX");
    char name[260];
    std::snprintf(name, sizeof name, "%s", path("run1.DQX").c_str());
    file_open_from_command_line(name, sizeof name);  // the series' current name
    sampling.end_action = c.end_action;
    restart_pending = false;
    // The key is posted before the command, so it already waits in the queue when the capture
    // looks for one.
    if (c.key) ui::post_message(recorder_, ui::msg_keydown, 0x20, 0);
    ui::send_message(recorder_, ui::msg_command, 1022, 0);
    EXPECT_EQ(bool(restart_pending), c.restart_pending) << c.end_action << c.key;
    const std::string file = datafile_path;
    EXPECT_EQ(file.substr(file.rfind('/') + 1), c.file) << c.end_action << c.key;
    // The capture (no converter here) ends; so does the sampling thread it started.
    recording = false;
    block_capture_running = false;
    // The thread has to end before its handle is dropped and the next case starts another.
    if (sampling_thread_handle) sampling_thread_handle->join(5000);
    sampling_thread_handle.reset();
    in_timer_set(0);
    ui::message m;
    while (ui::peek_message(m, true)) {  // the restart's Record command is not run here
    }
  }
  restart_pending = false;
}

}  // namespace
