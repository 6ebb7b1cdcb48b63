#include "app/bindings/classic/demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/bindings/classic/demo_tables.inc"
#include "app/core/convtable.h"
#include "app/core/datafile_test_util.h"
#include "app/core/devices.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/clock/clock.h"
#include "platform/profile/profile.h"
#include "platform/testing/script.h"
#include "platform/ui/ui_driver.h"

namespace {

namespace ui = platform::ui;

const int16_t* const real_time[4] = {demo_table_101, demo_table_102, demo_table_103, demo_table_104};

// A demo converter open in row 0, a hand-driven clock, and the data file
// set-up of the core's tests (per-user folder, language module, parameter
// table, block cache).
class Demo : public datafile_testing::DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    platform::clock::set_source(&clock_);
    converter_count = 1;
    ASSERT_EQ(device_open(0, demo_type_code, 1), 1);
    s_ = demo_record(0);
    ASSERT_NE(s_, nullptr);
    demo_stream_reset();
  }
  void TearDown() override {
    ui::driver::stop();
    device_close_all();
    param_table_clear();
    DataFileTest::TearDown();
  }
  static int define_param(const char* units = "V", float min = -5, float max = 5) {
    param_range r;
    std::snprintf(r.units, sizeof r.units, "%s", units);
    r.width = 7;
    r.places = 3;
    r.min = min;
    r.max = max;
    int n = 0;
    EXPECT_EQ(param_define(r, 0, "p", n), 1);
    return n;
  }
  static const param_record& slot(int n) { return *param_slot(n); }

  template <typename Dialog>
  int run_dialog(const std::string& script, Dialog dialog) {
    return platform::testing::with_script(script, dialog);
  }

  platform::clock::manual_clock clock_{100000};
  demo_settings* s_ = nullptr;
};

// ---- real time ----

TEST_F(Demo, RealTimeReadsEachMeasuresTableAtTheSecondAndRepeatsEvery24Minutes) {
  sampling.mode = 1;
  s_->measure_count = 6;
  for (int i = 0; i < 6; ++i) s_->measures[i] = {i % 2, 2 + i, i % 4, 10 + i, define_param()};
  const struct {
    uint32_t tick;
    int index;
  } cases[] = {{7999, 7}, {7000 + 1440000, 7}, {8000, 8}, {1439999, 1439}, {1440000, 0}, {0xFFFFFFFFu, 887}};
  for (const auto& c : cases) {
    clock_.set_tick(c.tick);
    s_->changed = 1;
    device_request();
    EXPECT_EQ(s_->changed, 0);
    EXPECT_EQ(s_->real_time_index, c.index) << c.tick;
    for (int i = 0; i < 6; ++i)
      EXPECT_FLOAT_EQ(slot(s_->measures[i].param).last_reading, float(real_time[i % 4][c.index]) / 1000.0f)
          << "tick " << c.tick << " measure " << i;
    EXPECT_EQ(slot(s_->measures[0].param).last_reading, slot(s_->measures[4].param).last_reading);
  }
}

TEST_F(Demo, TablesKeepTheirStatedBounds) {
  const int16_t bounds[4][2] = {{-1800, 99}, {1413, 2542}, {1309, 1596}, {601, 1728}};
  for (int t = 0; t < 4; ++t) {
    const auto [lo, hi] = std::minmax_element(real_time[t], real_time[t] + demo_real_time_used);
    EXPECT_EQ(*lo, bounds[t][0]);
    EXPECT_EQ(*hi, bounds[t][1]);
  }
  EXPECT_EQ(std::vector<int16_t>(demo_table_105, demo_table_105 + 6),
            (std::vector<int16_t>{-9093, -8755, -9093, -8755, -9093, -8755}));
  EXPECT_EQ(std::vector<int16_t>(demo_table_105 + 690, demo_table_105 + 696),
            (std::vector<int16_t>{8832, 8494, 8494, 8832, 8494, 8494}));
  EXPECT_EQ(*std::max_element(demo_table_105, demo_table_105 + demo_step_length), 32586);
  EXPECT_EQ(demo_table_105[63], 32586);
  EXPECT_EQ(std::vector<float>(demo_wave_a, demo_wave_a + 5), (std::vector<float>{0.15f, 0.357f, 1.785f, 1.538f, 2.673f}));
  EXPECT_EQ(std::vector<float>(demo_wave_b, demo_wave_b + 5),
            (std::vector<float>{9.317f, 35.783f, 60.506f, 81.451f, 96.222f}));
  EXPECT_EQ(*std::min_element(demo_wave_a, demo_wave_a + demo_wave_length), -80.688f);
  EXPECT_EQ(*std::max_element(demo_wave_a, demo_wave_a + demo_wave_length), 91.635f);
  EXPECT_EQ(*std::min_element(demo_wave_b, demo_wave_b + demo_wave_length), -66.689f);
  EXPECT_EQ(*std::max_element(demo_wave_b, demo_wave_b + demo_wave_length), 100.0f);
}

// ---- between blocks (mode 3) ----

TEST_F(Demo, BetweenBlocksTheTickGivesMillivoltsOrVolts) {
  sampling.mode = 3;
  const struct {
    uint32_t tick;
    int range;
    bool read;
    float value;
  } cases[] = {{1003, 2, true, 547},     {1004, 5, true, -409},    {1000, 6, true, -0.413f},
               {1009, 10, true, 0.553f}, {1010, 1, false, 0},      {1010, 0, false, 0}};
  for (const auto& c : cases) {
    const int a = define_param();
    const int b = define_param();
    s_->block.param_a = a;
    s_->block.param_b = b;
    s_->block.range_a = c.range;
    s_->block.range_b = c.range;
    s_->changed_value = 3.5f;
    clock_.set_tick(c.tick);
    device_request();
    EXPECT_EQ(s_->changed_value, 0.0f);
    for (int p : {a, b}) {
      EXPECT_EQ(slot(p).reading_count, c.read ? 1.0f : 0.0f) << "tick " << c.tick << " range " << c.range;
      if (c.read) {
        EXPECT_FLOAT_EQ(slot(p).last_reading, c.value) << "tick " << c.tick;
      }
    }
  }
}

// ---- streaming (mode 2) ----

// Interval 20 ms, passes 50 ms apart: the first pass only starts the
// clock; the second makes samples at t = 0, 20, 40 and carries 10 ms; the
// third has 60 ms and starts again where the last sample was (position 40).
TEST_F(Demo, StreamingMakesOneSampleForEveryStartedInterval) {
  sampling.mode = 2;
  const int a = define_param("x", -50, 50);
  const int b = define_param("V", -1, 1);
  s_->stream = {a, b, 1, 6, 20, 500};
  clock_.set_tick(1000);
  device_collect();
  EXPECT_EQ(slot(a).reading_count, 0.0f);
  clock_.set_tick(1050);
  device_collect();
  EXPECT_EQ(slot(a).reading_count, 3.0f);
  EXPECT_FLOAT_EQ(slot(a).last_reading, demo_wave_a[40]);
  EXPECT_FLOAT_EQ(slot(b).last_reading, demo_wave_b[40] / 1000.0f);
  clock_.set_tick(1100);
  device_collect();
  EXPECT_EQ(slot(a).reading_count, 6.0f);
  EXPECT_FLOAT_EQ(slot(a).last_reading, demo_wave_a[80]);
  const double positions_sum =
      double(demo_wave_a[0]) + demo_wave_a[20] + 2.0 * demo_wave_a[40] + demo_wave_a[60] + demo_wave_a[80];
  EXPECT_NEAR(slot(a).reading_sum, positions_sum, 1e-3);
  EXPECT_FLOAT_EQ(slot(b).last_reading, demo_wave_b[80] / 1000.0f);
}

TEST_F(Demo, StreamingValuesOutsideTheRangeAreInvalidAndRangeZeroIsOff) {
  sampling.mode = 2;
  const int a = define_param("mV", -50, 50);
  const int b = define_param();
  s_->stream = {a, b, 2, 0, 1, 500};
  clock_.set_tick(5000);
  device_collect();
  clock_.set_tick(5000 + demo_wave_length);  // every position once
  device_collect();
  const auto inside = std::count_if(demo_wave_a, demo_wave_a + demo_wave_length,
                                    [](float x) { return x >= -50 && x <= 50; });
  ASSERT_LT(inside, demo_wave_length);
  EXPECT_EQ(slot(a).reading_count, float(inside)) << "values beyond +-50 mV are not readings";
  EXPECT_EQ(slot(b).reading_count, 0.0f);
}

TEST_F(Demo, StreamingIntervalOfZeroFromTheFileNeverDividesByZero) {
  sampling.mode = 2;
  profile_write_int("Unit 1", "SampleInterval", 0);
  profile_write_int("Unit 1", "NoOfSamples", 0);
  demo_device_load_settings();
  EXPECT_EQ(s_->stream.sample_interval, 1);
  EXPECT_EQ(s_->stream.samples, 1);
  s_->stream.sample_interval = 0;  // even set by hand, the pass holds it to 1 ms
  s_->stream.param_a = define_param("x", -50, 50);
  s_->stream.range_a = 1;
  clock_.set_tick(2000);
  device_collect();
  clock_.set_tick(2005);
  device_collect();
  EXPECT_EQ(slot(s_->stream.param_a).reading_count, 5.0f);
}

// ---- block capture (mode 3) ----

struct captured {
  demo_block_plan plan;
  std::vector<std::vector<float>> rows;
};

captured capture(const demo_settings& s, uint32_t tick) {
  captured c;
  c.plan = demo_generate_block(s, tick, [&](int32_t, const float* v, int n) { c.rows.emplace_back(v, v + n); });
  return c;
}

float volts(int v) { return float(v + 1000) / 15000.0f; }

TEST_F(Demo, BlockWithTriggerAndNoDelayStartsWithTheStepEveryTime) {
  s_->block = {};
  s_->block.range_a = 10;
  s_->block.range_b = 0;
  s_->block.samples = 700;
  s_->block.trigger = 1;
  const captured first = capture(*s_, 1000);
  ASSERT_EQ(first.rows.size(), 700u);
  EXPECT_EQ(first.plan.dt_ns, 10);
  EXPECT_EQ(first.plan.t0_ns, 0);
  EXPECT_EQ(first.plan.channels, 1);
  // +-20 V shows the whole waveform.
  EXPECT_FLOAT_EQ(first.rows[0][0], volts(-9093));
  EXPECT_FLOAT_EQ(first.rows[63][0], volts(32586));
  EXPECT_NEAR(first.rows[63][0], 2.239f, 0.001f);
  EXPECT_NEAR(first.rows[0][0], -0.5395f, 0.0001f);
  for (int n = 690; n < 696; ++n) EXPECT_FLOAT_EQ(first.rows[n][0], volts(demo_table_105[n]));
  EXPECT_EQ(capture(*s_, 1777).rows, first.rows) << "the trigger fixes the phase";

  s_->block.trigger = 0;
  // Free running the phase moves with the tick: 10 ns steps of the signal
  // per tick, the step 10 samples earlier one tick later.
  const captured at0 = capture(*s_, 0), at1 = capture(*s_, 1);
  EXPECT_EQ(at0.rows[63][0], volts(32586));
  EXPECT_EQ(at1.rows[53][0], volts(32586));
  EXPECT_NE(at0.rows, at1.rows);
}

TEST_F(Demo, BlockRangesClipTheWaveformAndChannelBStartsLater) {
  s_->block = {};
  s_->block.range_a = 2;  // +-50 mV
  s_->block.range_b = 10;
  s_->block.samples = 100;
  s_->block.trigger = 1;
  const captured c = capture(*s_, 0);
  ASSERT_EQ(c.plan.channels, 2);
  EXPECT_EQ(c.rows[63][0], 50.0f) << "the peak is clipped at the range";
  EXPECT_EQ(c.rows[0][0], -50.0f);
  // Channel B is 30000 ns later: u = 3000 + n, the high level.
  EXPECT_FLOAT_EQ(c.rows[0][1], volts(demo_table_105[690 + 3000 % 6]));

  s_->block.range_a = 1;  // ranges 0 and 1 are not captured
  s_->block.range_b = 0;
  EXPECT_EQ(capture(*s_, 0).plan.channels, 0);
}

TEST_F(Demo, BlockDelayMovesTheFirstSampleAndBadSettingsStayInRange) {
  s_->block = {};
  s_->block.range_a = 10;
  s_->block.samples = 700;
  s_->block.trigger = 1;
  s_->block.delay = 50;
  captured c = capture(*s_, 0);
  EXPECT_EQ(c.plan.t0_ns, 3500);
  EXPECT_FLOAT_EQ(c.rows[0][0], volts(demo_table_105[350]));

  s_->block.delay = -100;  // the phase stays positive
  c = capture(*s_, 0);
  EXPECT_EQ(c.plan.t0_ns, -7000);
  // u = 15017 at the first sample: the low level.
  EXPECT_FLOAT_EQ(c.rows[0][0], volts(demo_table_105[15017 % 6]));

  s_->block.timebase = 40;
  s_->block.samples = 2000000;
  s_->block.delay = 1000;
  s_->block.range_a = 99;
  int32_t made = 0;
  const demo_block_plan plan = demo_generate_block(*s_, 0, [&](int32_t, const float* v, int) {
    ++made;
    ASSERT_TRUE(std::abs(v[0]) <= 20.0f);
  });
  EXPECT_EQ(plan.dt_ns, 655360);
  EXPECT_EQ(made, 1000000);
  EXPECT_EQ(plan.t0_ns, int64_t(655360) * 1000000);
  EXPECT_EQ(plan.channels, 1);
}

TEST_F(Demo, BlockCaptureRecordsTheBlockInNanosecondsAndStops) {
  s_->block = {};
  s_->block.param_a = define_param("V", -20, 20);
  s_->block.param_b = define_param("mV", -50, 50);
  s_->block.range_a = 10;
  s_->block.range_b = 2;
  s_->block.samples = 300;
  s_->block.trigger = 1;
  create_file("block.dqx");
  recording = true;
  block_capture_running = true;
  demo_device_block_capture(nullptr);
  EXPECT_FALSE(recording_active());
  EXPECT_EQ(datafile_hdr.time_units, 2);
  EXPECT_EQ(datafile_hdr.interval, 10u);
  EXPECT_EQ(datafile_hdr.samples_held, 300u);
  const auto [t63, v63] = read_record(63);
  EXPECT_EQ(t63, 630);
  ASSERT_EQ(v63.size(), 2u);
  EXPECT_FLOAT_EQ(v63[0], volts(32586));
  EXPECT_EQ(v63[1], 50.0f);
  EXPECT_EQ(ui::find_dialog(2069), nullptr) << "the busy dialog is closed";
}

TEST_F(Demo, LongBlocksAreRecordedInMicroseconds) {
  s_->block = {};
  s_->block.param_a = define_param("V", -20, 20);
  s_->block.range_a = 10;
  s_->block.samples = 4000;
  s_->block.timebase = 16;  // 655360 ns: the last time passes 31 bits in ns
  create_file("long.dqx");
  recording = true;
  demo_device_block_capture(nullptr);
  EXPECT_EQ(datafile_hdr.time_units, 3);
  EXPECT_EQ(datafile_hdr.interval, 655u);
  EXPECT_EQ(datafile_hdr.samples_held, 4000u);
  EXPECT_EQ(read_record(3999).first, 2620785);  // 3999 * 655.36 us, rounded
}

// ---- settings ----

// Modes 2 and 3 share the keys of "Unit 1": each mode is saved and loaded
// on its own, as the sampling mode decides.
TEST_F(Demo, SettingsOfEachModeComeBackAsSaved) {
  s_->measure_count = 2;
  s_->measures[0] = {1, 3, 2, 500, 7};
  s_->measures[1] = {0, 10, 3, 1000000, 9};
  s_->stream = {4, 5, 6, 7, 250, 12345};
  s_->block = {11, 12, 9, 3, 5, 0, 4000, 1, 1, 1, -300, -20, 0, 2500};
  const demo_settings saved = *s_;
  for (int mode : {1, 2, 3}) {
    sampling.mode = mode;
    demo_device_save_settings();
    std::memset(s_->measures, 0, sizeof s_->measures);
    s_->measure_count = 0;
    s_->stream = {};
    s_->block = {};
    sampling.max_samples = 1;
    demo_device_load_settings();
    switch (mode) {
      case 1:
        EXPECT_EQ(s_->measure_count, 2);
        EXPECT_EQ(std::memcmp(s_->measures, saved.measures, sizeof saved.measures), 0);
        break;
      case 2:
        EXPECT_EQ(std::memcmp(&s_->stream, &saved.stream, sizeof saved.stream), 0);
        EXPECT_EQ(sampling.max_samples, 12345) << "the streaming sample count goes to the sampling settings";
        break;
      default:
        EXPECT_EQ(std::memcmp(&s_->block, &saved.block, sizeof saved.block), 0);
        EXPECT_EQ(platform::profile::read_string(current_profile_file(), "Unit 1", "Trigger", ""), "Yes");
        break;
    }
    *s_ = saved;
  }
  EXPECT_EQ(platform::profile::read_string(current_profile_file(), "Unit 1 Measure 2", "ScanTime", ""), "1000000");
}

TEST_F(Demo, SettingsOutsideTheDialogLimitsLoadClamped) {
  const struct {
    const char* section;
    const char* key;
    const char* text;
  } writes[] = {
      {"Unit 1", "NoOfMeasures", "99"},   {"Unit 1 Measure 1", "Range", "40"},
      {"Unit 1 Measure 1", "Measurement", "-2"}, {"Unit 1 Measure 1", "ScanTime", "0"},
      {"Unit 1 Measure 1", "ParamNo", "999"}, {"Unit 1", "Timebase", "40"},
      {"Unit 1", "RangeA", "11"},         {"Unit 1", "RangeB", "-4"},
      {"Unit 1", "NoOfSamples", "3"},     {"Unit 1", "Delay", "500"},
      {"Unit 1", "AutoTriggerMs", "5"},
  };
  for (const auto& w : writes) profile_write_string(w.section, w.key, w.text);
  sampling.mode = 1;
  demo_device_load_settings();
  EXPECT_EQ(s_->measure_count, 10);
  EXPECT_EQ(s_->measures[0].range, 10);
  EXPECT_EQ(s_->measures[0].kind, 0);
  EXPECT_EQ(s_->measures[0].scan_time, 10);
  EXPECT_EQ(s_->measures[0].param, 250);
  EXPECT_EQ(s_->measures[9].range, 8) << "missing measures read their defaults";
  sampling.mode = 3;
  demo_device_load_settings();
  EXPECT_EQ(s_->block.timebase, 16);
  EXPECT_EQ(s_->block.range_a, 10);
  EXPECT_EQ(s_->block.range_b, 0);
  EXPECT_EQ(s_->block.samples, 10);
  EXPECT_EQ(s_->block.delay, 100);
  EXPECT_EQ(s_->block.auto_trigger_ms, 100);
  EXPECT_TRUE(s_->block.auto_trigger) << "default Yes";
}

TEST_F(Demo, ModeZeroStoresNothing) {
  sampling.mode = 0;
  s_->measure_count = 3;
  demo_device_save_settings();
  EXPECT_EQ(platform::profile::read_string(current_profile_file(), "Unit 1", "NoOfMeasures", "none"), "none");
}

// ---- status and dialogs ----

TEST_F(Demo, StatusShowsTheVersionLine) {
  char line[40];
  EXPECT_EQ(demo_version_text(0, line, sizeof line), 13);
  EXPECT_STREQ(line, "DQX Demo V1.0");
  EXPECT_EQ(demo_version_text(3, line, sizeof line), 0);
  std::string shown;
  ui::driver::add_action("grab-status", [&](const std::vector<std::string>&) {
    shown = ui::item_text(ui::find_dialog(2064), 2001);
    return std::string();
  });
  run_dialog("dialog 2064 press 900\ngrab-status\ndialog 2064 press 1\n", [] { return demo_device_status(0); });
  EXPECT_EQ(shown, "DQX Demo V1.0\r\n");
  ASSERT_FALSE(ui::help_requests().empty());
  EXPECT_NE(ui::help_requests().back().topic.find("demostatusdialog.htm"), std::string::npos);
}

TEST_F(Demo, MeasurementListAddsUpToTenMeasures) {
  sampling.mode = 1;
  // The guided tour's command to the details dialog.
  ui::driver::add_action("tour-name", [](const std::vector<std::string>&) {
    ui::send_message(ui::find_dialog(2059), ui::msg_command, 10101, 0);
    return std::string();
  });
  std::string script;
  for (int i = 0; i < 10; ++i)
    script += "dialog 2060 press 901\ntour-name\ndialog 2059 select 903 4\ndialog 2059 press 1\n";
  // The eleventh Add opens nothing: OK is pressed on the list at once.
  script += "dialog 2060 press 901\ndialog 2060 press 1\n";
  EXPECT_EQ(run_dialog(script, [] { return demo_device_setup(nullptr, 0); }), 1);
  ASSERT_EQ(s_->measure_count, 10);
  for (int i = 0; i < 10; ++i) {
    const demo_measure& m = s_->measures[i];
    EXPECT_EQ(m.range, 6);
    EXPECT_EQ(m.scan_time, 100000);
    EXPECT_STREQ(param_name(m.param), "My voltage");
    EXPECT_STREQ(param_units(m.param), "V");
  }
  EXPECT_EQ(s_->changed, 1);
  EXPECT_EQ(param_count(), 10);
}

TEST_F(Demo, CancelledAddDeletesTheParameterItDefinedAndDeleteDropsOne) {
  sampling.mode = 1;
  const int result = run_dialog(
      // Defined through the parameter button, then cancelled.
      "dialog 2060 press 901\ndialog 2059 press 905\ndialog 2021 press 2\ndialog 2059 press 2\n"
      // Two measures, the first deleted.
      "dialog 2060 press 901\ndialog 2059 set 901 First\ndialog 2059 press 1\n"
      "dialog 2060 press 901\ndialog 2059 set 901 Second\ndialog 2059 set 904 5\ndialog 2059 press 1\n"
      "dialog 2060 select 903 0\ndialog 2060 press 905\ndialog 2060 press 2\n",
      [] { return demo_device_setup(nullptr, 0); });
  EXPECT_EQ(result, 0);
  ASSERT_EQ(s_->measure_count, 1);
  EXPECT_STREQ(param_name(s_->measures[0].param), "Second");
  EXPECT_EQ(s_->measures[0].scan_time, 10) << "the scan time is held to 10..1000000";
  EXPECT_EQ(param_count(), 1);
}

TEST_F(Demo, StreamingDialogSetsTheRecordingPlan) {
  sampling.mode = 2;
  s_->stream.param_b = define_param();
  s_->stream.range_b = 8;
  const int result = run_dialog(
      "dialog 2095 select 905 6\ndialog 2095 set 901 \"Stream A\"\n"
      "dialog 2095 select 906 0\n"
      "dialog 2095 set 914 2000000\ndialog 2095 set 207 0\ndialog 2095 press 1\n",
      [] { return demo_device_setup(nullptr, 0); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(s_->stream.range_a, 6);
  EXPECT_STREQ(param_name(s_->stream.param_a), "Stream A");
  EXPECT_EQ(param_display_range(s_->stream.param_a).max, 1.0f);
  EXPECT_EQ(s_->stream.param_b, 0) << "range 0 deletes the channel's parameter";
  EXPECT_EQ(param_count(), 1);
  EXPECT_EQ(s_->stream.samples, 1000000);
  EXPECT_EQ(s_->stream.sample_interval, 1);
  EXPECT_EQ(sampling.time_units, units_ms);
  EXPECT_EQ(sampling.interval, 1);
  EXPECT_EQ(sampling.max_samples, 1000000);
  EXPECT_EQ(datafile_hdr.max_samples, 1000000u);
  EXPECT_TRUE(header_changed);
  EXPECT_TRUE(settings_pending);
}

TEST_F(Demo, BlockAndTriggerDialogsHoldTheirLimits) {
  sampling.mode = 3;
  const int result = run_dialog(
      "dialog 2061 select 905 9\ndialog 2061 set 901 Volts\ndialog 2061 select 913 \"1280 ns\"\n"
      "dialog 2061 set 914 5\ndialog 2061 press 1001\n"
      "dialog 2062 check 912 1\ndialog 2062 select 909 1\ndialog 2062 set 915 -250\n"
      "dialog 2062 set 910 99999\ndialog 2062 set 901 50\ndialog 2062 press 1\n"
      "dialog 2061 press 1\n",
      [] { return demo_device_setup(nullptr, 0); });
  EXPECT_EQ(result, 1);
  const demo_block_settings& b = s_->block;
  EXPECT_EQ(b.range_a, 9);
  EXPECT_STREQ(param_name(b.param_a), "Volts");
  EXPECT_EQ(b.timebase, 7);
  EXPECT_EQ(b.samples, 10);
  EXPECT_EQ(b.trigger, 1);
  EXPECT_EQ(b.falling, 1);
  EXPECT_EQ(b.delay, -100);
  EXPECT_EQ(b.threshold, 20000);
  EXPECT_EQ(b.auto_trigger_ms, 100);
  // The parameter is offered to the binding: its block dialog opens.
  EXPECT_EQ(run_dialog("dialog 2061 press 2\n", [&] { return demo_device_edit_param(nullptr, b.param_a); }), 0);
  EXPECT_EQ(demo_device_edit_param(nullptr, b.param_a + 1), 0);
}

}  // namespace
