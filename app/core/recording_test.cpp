#include "app/core/recording.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "app/core/datafile.h"
#include "app/core/datafile_test_util.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "platform/clock/clock.h"

namespace {

using namespace datafile_testing;
namespace clk = platform::clock;

class Recording : public DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    clk::set_source(&clock_);
    clock_.set_tick(1000);
    clock_.set_local(clk::local_time{2026, 3, 2, 10, 0, 0, 0, 1});
    sampling.mode = 1;
    sampling.interval = 1;
    sampling.time_units = 5;
    sampling.end_action = 0;
  }

  // Advances the clock to `tick` in 50 ms steps, running the per-tick step.
  void run_until(uint32_t tick) {
    while (int32_t(tick - clock_.tick()) > 0) {
      clock_.advance(std::min<uint32_t>(50, tick - clock_.tick()));
      recording_schedule();
    }
  }

  // A file of one parameter whose recording ends after one sample and
  // starts again after `seconds`, under the next series name after `leaf`.
  void one_sample_then_restart_after(const std::string& leaf, int32_t seconds) {
    define("A", "V");
    sampling.max_samples = 1;
    sampling.end_action = 3;
    sampling.restart_delay = seconds;
    sampling.delay_units = 5;
    create_file(leaf);
    profile_write_string("File", "Filename", path(leaf).c_str());
    file_load_name_setting();
  }

  std::vector<int32_t> times() {
    std::vector<int32_t> t;
    for (uint32_t i = 0; i < datafile_hdr.samples_held; ++i) t.push_back(read_record(int32_t(i)).first);
    return t;
  }

  clk::manual_clock clock_{1000};
};

TEST_F(Recording, RealTimeSamplesAverageTheReadingsSinceTheLastSample) {
  const int a = define("A", "V");
  const int b = define("B", "V");
  sampling.max_samples = 3;
  create_file("rt.dqx");
  param_store_reading(a, 99.0f, 0);  // taken before the start: discarded
  recording_start();
  ASSERT_TRUE(recording);
  EXPECT_EQ(start_tick, 1100u);
  param_store_reading(a, 1.0f, 0);
  param_store_reading(a, 3.0f, 0);
  param_store_reading(b, 10.0f, 0);
  run_until(1050);
  EXPECT_EQ(datafile_hdr.samples_held, 0u);
  run_until(1100);  // due 100 ms after the start
  ASSERT_EQ(datafile_hdr.samples_held, 1u);
  for (float r : {10.0f, 20.0f, 30.0f}) param_store_reading(a, r, 0);
  param_store_reading(b, 5.0f, 0);
  run_until(2100);
  ASSERT_EQ(datafile_hdr.samples_held, 2u);
  run_until(3100);  // no reading since: the last one again
  EXPECT_FALSE(recording);  // MaxSamples reached, end action stop

  ASSERT_TRUE(datafile_open(path("rt.dqx").c_str())) << datafile_open_error();
  ASSERT_EQ(datafile_hdr.samples_held, 3u);
  const std::vector<std::pair<int32_t, std::vector<float>>> expected = {
      {0, {2.0f, 10.0f}}, {1, {20.0f, 5.0f}}, {2, {30.0f, 5.0f}}};
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(read_record(i), expected[size_t(i)]) << i;
}

TEST_F(Recording, ALateTickTakesOneSampleAndTheRestCatchUpOnePerTick) {
  define("A", "V");
  create_file("stall.dqx");
  recording_start();
  run_until(1100);
  ASSERT_EQ(times(), (std::vector<int32_t>{0}));
  clock_.set_tick(1100 + 3500);  // 2.5 s later than due
  recording_schedule();
  EXPECT_EQ(times(), (std::vector<int32_t>{0, 4}));
  EXPECT_EQ(next_sample_tick, 1100u + 2000);
  run_until(1100 + 3650);
  EXPECT_EQ(times(), (std::vector<int32_t>{0, 4, 4, 4}));
  EXPECT_EQ(next_sample_tick, 1100u + 4000);
}

TEST_F(Recording, TheScheduleHoldsAcrossTheWrapOfTheTick) {
  define("A", "V");
  sampling.time_units = 4;
  sampling.interval = 100;
  create_file("wrap.dqx");
  clock_.set_tick(0xFFFFFC00u);
  recording_start();
  run_until(0xFFFFFC00u + 2100);  // crosses zero
  std::vector<int32_t> expected;
  for (int32_t t = 0; t <= 2000; t += 100) expected.push_back(t);
  EXPECT_EQ(times(), expected);
}

TEST_F(Recording, AWrappingFileOverwritesItsOldestRecord) {
  define("A", "V");
  sampling.max_samples = 3;
  sampling.end_action = 2;
  create_file("ring.dqx");
  recording_start();
  run_until(3100);  // samples 0, 1, 2
  EXPECT_TRUE(recording);
  EXPECT_EQ(datafile_hdr.next_sample, 0u);
  EXPECT_EQ(datafile_hdr.first_sample_time, 0);
  run_until(4100);  // the fourth overwrites record 0
  EXPECT_EQ(datafile_hdr.next_sample, 1u);
  EXPECT_EQ(datafile_hdr.samples_held, 3u);
  EXPECT_EQ(datafile_hdr.first_sample_time, 1);
  EXPECT_EQ(times(), (std::vector<int32_t>{3, 1, 2}));
  recording_stop();
  EXPECT_FALSE(recording);
}

TEST_F(Recording, APauseTakesNoSamplesAndTheNextIsDueAtOnceAfterIt) {
  define("A", "V");
  create_file("pause.dqx");
  recording_start();
  run_until(1100);
  recording_paused = true;
  run_until(5000);
  EXPECT_EQ(datafile_hdr.samples_held, 1u);
  recording_paused = false;
  clock_.advance(10);
  recording_schedule();
  EXPECT_EQ(times(), (std::vector<int32_t>{0, 4}));
  EXPECT_EQ(next_sample_tick, 5010u + 1000);
}

TEST_F(Recording, TheRestartDelayCountsInWholeSecondsWithoutOverflow) {
  one_sample_then_restart_after("restart.dqx", 2);
  recording_start();
  run_until(1100);
  EXPECT_FALSE(recording);
  EXPECT_TRUE(restart_pending);
  run_until(2500);
  EXPECT_TRUE(restart_pending);
  EXPECT_EQ(restart_remaining_s, 1);
  run_until(3200);
  EXPECT_FALSE(restart_pending);

  // A million hours do not fit 32 bits of seconds.
  sampling.delay_units = 7;
  sampling.restart_delay = 1000000;
  restart_pending = true;
  restart_last_s = -1;
  run_until(3300);
  EXPECT_TRUE(restart_pending);
  EXPECT_EQ(restart_remaining_s, 3600000000LL);
}

TEST_F(Recording, TheRestartDelayCountsDownAcrossTheWrapOfTheTick) {
  one_sample_then_restart_after("wrapdelay.dqx", 10);
  const uint32_t start = 0xFFFFFFFFu - 4321;  // the tick wraps 4.3 s into the delay
  clock_.set_tick(start);
  recording_start();
  run_until(start + 100);
  ASSERT_FALSE(recording);
  ASSERT_TRUE(restart_pending);
  run_until(start + 150);
  EXPECT_EQ(restart_remaining_s, 10);
  std::vector<int64_t> seen;
  while (restart_pending && int32_t(clock_.tick() - start) < 20000) {
    clock_.advance(50);
    recording_schedule();
    if (seen.empty() || seen.back() != restart_remaining_s) seen.push_back(restart_remaining_s);
  }
  EXPECT_FALSE(restart_pending) << "the countdown stalled at " << restart_remaining_s;
  const std::vector<int64_t> expected = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  EXPECT_EQ(seen, expected);
  // Ten seconds after the countdown began, not one more.
  EXPECT_EQ(uint32_t(clock_.tick() - start), 150u + 10000u);
}

TEST_F(Recording, StreamedSamplesAndBlockCaptures) {
  define("A", "V");
  define("B", "V");
  sampling.mode = 2;
  sampling.interval = 5;
  create_file("stream.dqx");
  recording_start();
  recording_take_streamed_sample(0);
  recording_take_streamed_sample(0);
  EXPECT_EQ(times(), (std::vector<int32_t>{0, 5}));
  recording_stop();

  sampling.mode = 3;  // a streamed sample outside modes 1 and 2 does nothing
  create_file("block.dqx");
  block_recording_begin(5, 3, 3, 50);
  EXPECT_EQ(datafile_hdr.time_units, 3u);
  EXPECT_EQ(datafile_hdr.planned_duration, int32_t((3 + 1.5) * 5));
  recording_take_streamed_sample(0);
  EXPECT_EQ(datafile_hdr.samples_held, 0u);
  const float rows[4][2] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  for (int i = 0; i < 4; ++i) block_recording_add(10 + 5 * i, rows[i]);  // the fourth has no room
  EXPECT_EQ(datafile_hdr.samples_held, 3u);
  EXPECT_EQ(datafile_hdr.first_sample_time, 10);
  EXPECT_EQ(datafile_hdr.last_sample_time, 20);
  block_recording_end();
  EXPECT_FALSE(block_capture_running);
  ASSERT_TRUE(datafile_open(path("block.dqx").c_str())) << datafile_open_error();
  EXPECT_EQ(read_record(2), (std::pair<int32_t, std::vector<float>>{20, {5, 6}}));
}

// A capture of 1000 samples 2.56 us apart, its times rounded to whole us and
// its interval given as 3 us; the trigger delay moves the first sample.
TEST_F(Recording, ABlockCapturePlansItsDurationFromItsSignedMarginAndItsTimes) {
  define("A", "V");
  sampling.mode = 3;
  const struct {
    int16_t delay;
    int32_t interval;   // as the binding gives it
    int32_t planned;    // planned duration when begun
  } cases[] = {{0, 3, 3000}, {-50, 3, 1500}, {50, 3, 4500}, {-100, 3, 0}, {-50, 2, 1000}};
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay) + ", interval " + std::to_string(c.interval));
    create_file("margin" + std::to_string(file++) + ".dqx");
    const int32_t count = 1000;
    const double dt = 2.56, t0 = c.delay / 100.0 * count * dt;
    block_recording_begin(c.interval, 3, count, c.delay);
    EXPECT_EQ(datafile_hdr.planned_duration, c.planned) << "a negative delay is a negative margin";
    for (int32_t i = 0; i < count; ++i) {
      const float v = float(i);
      block_recording_add(int32_t(std::llround(i * dt + t0)), &v);
    }
    // The block ends one true interval after its last sample.
    const int32_t last = datafile_hdr.last_sample_time;
    EXPECT_EQ(last, int32_t(std::llround((count - 1) * dt + t0)));
    EXPECT_GE(datafile_hdr.planned_duration, last + 1);
    EXPECT_LE(datafile_hdr.planned_duration, last + 3);
    const int32_t planned = datafile_hdr.planned_duration;
    block_recording_end();
    ASSERT_FALSE(recording);
    ASSERT_TRUE(datafile_open(path("margin" + std::to_string(file - 1) + ".dqx").c_str()))
        << datafile_open_error();
    EXPECT_EQ(datafile_hdr.planned_duration, planned) << "the file holds it";
    recording_summary_record s;
    recording_summary(s);
    EXPECT_EQ(s.planned_end, datafile_hdr.planned_duration);
  }

  // A capture cut short keeps the duration it was begun with.
  create_file("short.dqx");
  block_recording_begin(3, 3, 1000, -50);
  for (int32_t i = 0; i < 10; ++i) {
    const float v = 0;
    block_recording_add(int32_t(std::llround(i * 2.56 - 1280)), &v);
  }
  EXPECT_EQ(datafile_hdr.planned_duration, 1500);
  block_recording_end();
}

// Streamed samples in a circular file count on from the start of the
// recording: their times only grow, across every wrap, and a new recording
// counts from 0 again.
TEST_F(Recording, StreamedSampleTimesKeepGrowingAcrossTheWrapOfACircularFile) {
  define("A", "V");
  sampling.mode = 2;
  sampling.interval = 5;
  sampling.max_samples = 3;
  sampling.end_action = 2;
  create_file("ring.dqx");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    recording_start();
    for (int i = 0; i < 7; ++i) recording_take_streamed_sample(0);
    EXPECT_TRUE(recording);
    EXPECT_EQ(datafile_hdr.next_sample, 1u);
    EXPECT_EQ(times(), (std::vector<int32_t>{30, 20, 25}));  // samples 6, 4 and 5
    EXPECT_EQ(datafile_hdr.first_sample_time, 20);
    EXPECT_EQ(datafile_hdr.last_sample_time, 30);
    recording_stop();
  }
}

TEST_F(Recording, TheTimeLimitFollowsTheLocalClockAcrossMidnight) {
  struct check {
    uint32_t start, last, days, now, max_time;
    int units;
    bool ended;
    uint32_t days_after;
  };
  const check cases[] = {
      {86370000, 86399000, 0, 89000, 2, 6, false, 0},    // 23:59:30 .. 00:01:29: 119 s
      {86370000, 86399000, 0, 90000, 2, 6, true, 0},     // 00:01:30: 2 min
      {82800000, 82740000, 0, 82801000, 25, 7, false, 1},  // 23:00 passed again: a day
      {82800000, 86000000, 1, 0, 25, 7, true, 1},          // midnight two days on: 25 h
  };
  for (const check& c : cases) {
    start_ms_of_day = c.start;
    last_ms_of_day = c.last;
    day_count = c.days;
    datafile_hdr.max_time = c.max_time;
    datafile_hdr.max_time_units = uint16_t(c.units);
    clock_.set_local(clk::local_time{2026, 3, 2, int(c.now / 3600000), int(c.now / 60000 % 60),
                                     int(c.now / 1000 % 60), int(c.now % 1000), 1});
    EXPECT_EQ(recording_time_check(), c.ended) << c.now;
    EXPECT_EQ(day_count, c.days_after) << c.now;
  }
  sampling.max_time = 2;
  sampling.max_time_units = 6;
  datafile_hdr.interval = 1;
  EXPECT_EQ(recording_max_samples_for_time(), 121u);
}

TEST_F(Recording, ElapsedText) {
  struct elapsed {
    uint32_t ms;
    int units;
    const char* text;
  };
  for (const elapsed& c : {elapsed{3725000, 7, "1:02:05 Hours"}, elapsed{65000, 6, "1:05 Minutes"},
                           elapsed{5000, 6, "5 Seconds"}, elapsed{1234, 4, "1234 ms"}, elapsed{5000, 3, ""}}) {
    start_ms_of_day = 86000000;
    last_ms_of_day = (86000000 + c.ms) % 86400000;  // across midnight too
    day_count = 0;
    datafile_hdr.max_time_units = uint16_t(c.units);
    char text[40] = "x";
    recording_elapsed_text(text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(Recording, SettingsMayChangeOnlyWithoutARecordingOrSamples) {
  define("A", "V");
  create_file("idle.dqx");
  EXPECT_TRUE(recording_check_idle(nullptr));
  recording_start();
  EXPECT_FALSE(recording_check_idle(nullptr));
  run_until(1100);
  recording_stop();
  EXPECT_FALSE(recording_check_idle(nullptr));
  const std::vector<std::string> texts = box_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], lang_text(175, 199));
  EXPECT_EQ(texts[1], lang_text(183, 199));
  EXPECT_EQ(platform::ui::shown_boxes()[0].caption, lang_text(23));
}

// The written rule reports the failure and goes on as if the file existed;
// here the file is not open and no recording starts.
TEST_F(Recording, AFolderThatCannotBeWrittenStartsNoRecording) {
  define("A", "V");
  const std::string folder = path("locked");
  ASSERT_EQ(mkdir(folder.c_str(), 0500), 0);
  // Root writes anywhere: the refusal is made certain by the file layer.
  platform::fs::set_io_fault_hook([folder](const char* op, const std::string& p) {
    return std::string(op) == "open" && p.rfind(folder, 0) == 0 ? EACCES : 0;
  });
  datafile_set_recording_file((folder + "/run.dqx").c_str());
  EXPECT_FALSE(datafile_is_open());
  recording_start();
  EXPECT_FALSE(recording);
  EXPECT_FALSE(datafile_is_open());
  EXPECT_EQ(count_boxes("Unable to write file"), 2);
  EXPECT_FALSE(std::filesystem::exists(folder + "/run.dqx"));
}

// A child records through the real write path and is killed mid-way; every
// sample it reported before the kill that a save or a block move wrote is in
// the file, and the file opens.
TEST_F(Recording, AKilledRecordingLeavesAFileThatOpensWithItsWrittenSamples) {
  const int a = define("A", "V");
  for (const uint32_t threshold : {2047u, 4100u, 6150u}) {
    SCOPED_TRACE("killed after " + std::to_string(threshold) + " samples");
    const std::string name = path("crash" + std::to_string(threshold) + ".dqx");
    create_file("crash" + std::to_string(threshold) + ".dqx");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      recording_start();
      for (uint32_t i = 0; i < 100000 && recording; ++i) {
        param_store_reading(a, float(i) * 0.5f, 0);
        clock_.advance(i == 0 ? 100 : 1000);
        recording_schedule();
        const uint32_t taken = datafile_hdr.samples_held;
        if (write(fds[1], &taken, sizeof taken) != sizeof taken) _exit(2);
      }
      _exit(0);
    }
    close(fds[1]);
    uint32_t reported = 0, n = 0;
    while (reported < threshold && read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    usleep(threshold % 7 * 300);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    close(fds[0]);
    ASSERT_GE(reported, threshold);

    datafile_open_flag = false;
    ASSERT_TRUE(datafile_open(name.c_str())) << datafile_open_error();
    // Saved every 10 samples (1 s interval), and at every block move.
    const uint32_t held = datafile_hdr.samples_held;
    EXPECT_GE(held, reported / 10 * 10);
    EXPECT_GE(held, (reported - 1) / 2048 * 2048);
    EXPECT_LE(held, reported + 10);
    expect_samples(held);
    EXPECT_GT(datafile_hdr.settings_length, 0u);
    sampling.mode = 1;  // the file's settings were loaded; record as before
    sampling.interval = 1;
    sampling.time_units = 5;
    sampling.max_samples = 1000000;
  }
}

// The file of a running recording is whole at every moment, as a kill
// would leave it: the settings text is there from the start, and at a
// 100-ms interval (no periodic save by count, a block lasting minutes) the
// header and the current block reach the file at least every 5 s.
TEST_F(Recording, ARunningRecordingsFileIsWholeFromItsStartAndAtMostFiveSecondsBehind) {
  define("Pressure", "bar", 3);
  sampling.time_units = 4;
  sampling.interval = 100;
  create_file("fast.dqx");
  recording_start();
  ASSERT_TRUE(recording);
  const std::string at_start = file_text(path("fast.dqx"));
  ASSERT_GT(at_start.size(), 1684u);
  EXPECT_NE(at_start.find("[Sampling]"), std::string::npos) << "the settings text is there before any sample";
  EXPECT_NE(at_start.find("Name=Pressure"), std::string::npos);

  std::vector<std::pair<uint32_t, uint32_t>> on_disk;  // (samples taken, samples the file holds)
  for (uint32_t t = 1100; t <= 1100 + 16000; t += 1000) {
    run_until(t);
    write_bytes(path("killed.dqx"), file_bytes(path("fast.dqx")));  // the file as a kill now leaves it
    const uint32_t taken = datafile_hdr.samples_held;
    recording = false;  // the copy opens as another run would open it
    datafile_header running = datafile_hdr;
    const std::string running_path = datafile_path;
    ASSERT_TRUE(datafile_open(path("killed.dqx").c_str())) << datafile_open_error();
    on_disk.emplace_back(taken, datafile_hdr.samples_held);
    EXPECT_GT(datafile_hdr.settings_length, 0u);
    EXPECT_EQ(param_name(1), std::string("Pressure"));
    EXPECT_EQ(count_boxes(lang_text(47015)), 0) << "no warning of a missing settings text";
    // Back to the running recording.
    ASSERT_TRUE(datafile_open(running_path.c_str())) << datafile_open_error();
    datafile_hdr = running;
    recording = true;
    sampling.time_units = 4;
    sampling.interval = 100;
    sampling_derive();
  }
  for (const auto& [taken, held] : on_disk) {
    SCOPED_TRACE(std::to_string(taken) + " samples taken");
    EXPECT_LE(held, taken);
    EXPECT_GE(held + 51, taken) << "at most 5 s of samples behind";
  }
  EXPECT_GE(on_disk.back().second, 100u);
}

// When the last writes fail at exit (the file was removed while recorded,
// or the disk stays full), the samples held and the settings go to a
// recovery file in the per-user folder and the message says where; only
// when even that cannot be made are the samples lost, which the exit code
// tells.
TEST_F(Recording, ALastWriteThatFailsLeavesTheSamplesInARecoveryFile) {
  const int a = define("A", "V", 3);
  sampling.mode = 2;
  sampling.interval = 5;
  sampling.time_units = 4;
  const std::string folder = std::string(getenv("TARVEL_HOME")) + "/Vesk Technology";
  for (const std::string how : {"removed", "full disk", "nowhere"}) {
    SCOPED_TRACE(how);
    platform::ui::clear_shown_boxes();
    datafile_samples_lost = false;
    create_file("lost.dqx");
    recording_start();
    ASSERT_TRUE(recording);
    for (uint32_t i = 0; i < 5000; ++i) {  // three blocks
      param_store_reading(a, float(i) * 0.25f, 0);
      recording_take_streamed_sample(0);
      if (i != 3000) continue;
      if (how == "removed") {
        ASSERT_EQ(unlink(path("lost.dqx").c_str()), 0);
      } else {
        platform::fs::set_io_fault_hook([&](const char* op, const std::string& p) {
          if (std::strcmp(op, "write") == 0 && p == path("lost.dqx")) return ENOSPC;
          return how == "nowhere" && p.rfind(folder, 0) == 0 ? ENOSPC : 0;
        });
      }
    }
    // A full disk was told of while recording, when a block could not be
    // written; the exit says what became of the samples.
    EXPECT_EQ(count_boxes("Unable to write file"), how == "removed" ? 0 : 1);
    datafile_close();
    platform::fs::set_io_fault_hook({});
    EXPECT_FALSE(recording);
    ASSERT_EQ(platform::ui::shown_boxes().size(), how == "removed" ? 1u : 2u) << ::testing::PrintToString(box_texts());
    const std::string text = box_texts().back();
    EXPECT_NE(text.find("Unable to write file " + path("lost.dqx")), std::string::npos) << text;
    EXPECT_NE(text.find("5000 samples"), std::string::npos) << text;
    if (how == "nowhere") {
      EXPECT_TRUE(datafile_samples_lost);
      EXPECT_NE(text.find("lost"), std::string::npos) << text;
      block_cache_create();
      continue;
    }
    EXPECT_FALSE(datafile_samples_lost);
    const size_t at = text.find(folder);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string recovered = text.substr(at);
    EXPECT_NE(recovered.find("lost (recovered"), std::string::npos) << recovered;
    block_cache_create();
    ASSERT_TRUE(datafile_open(recovered.c_str())) << datafile_open_error();
    ASSERT_EQ(datafile_hdr.samples_held, 5000u);
    EXPECT_GT(datafile_hdr.settings_length, 0u);
    EXPECT_EQ(count_boxes(lang_text(47015)), 0);
    const std::vector<int32_t> t = times();
    for (uint32_t i = 0; i < 5000; i += 997) {
      EXPECT_EQ(t[i], int32_t(i * 5)) << i;
      EXPECT_FLOAT_EQ(read_record(int32_t(i)).second[0], float(i) * 0.25f) << i;
    }
    std::filesystem::remove(recovered);
    sampling.mode = 2;
    sampling.interval = 5;
    sampling.time_units = 4;
  }
}

}  // namespace
