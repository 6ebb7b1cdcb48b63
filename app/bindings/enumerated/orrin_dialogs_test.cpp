// The Orrin row's dialogs driven by the ui script on a row of its own (no
// unit needed): the measurement list and details, the streaming dialog's
// sampling settings, the block dialog's checks and the trigger dialog.
#include <gtest/gtest.h>

#include "app/bindings/enumerated/orrin.h"
#include "app/core/datafile_test_util.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/sampling.h"
#include "platform/testing/script.h"
#include "platform/ui/ui_driver.h"

namespace {

using platform::testing::with_script;

// Drives the set-up dialogs through scripted key presses and checks what they leave in the row's
// record, the parameter table and the sampling settings. Each fixture test gets a single open
// Orrin row with a fresh 12-channel record and no unit behind it, sets the sampling mode that
// selects the dialog, then runs a script whose lines name a dialog and a control. The scripts must
// follow the order in which the nested dialogs open and close. The streaming frame calculation is
// tested apart, without the fixture.
class OrrinDialogs : public datafile_testing::DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    converter_count = 1;
    converter_table[0].type_code = orrin_type_code;
    converter_table[0].is_open = 1;
    converter_table[0].settings = orrin_new_settings(orrin_variant_12);
    s_ = orrin_record(0);
  }
  // The ui driver is stopped first, while the record its dialogs work on still exists. The fixture
  // deletes that record itself and then clears the row and the parameters, so the next test starts
  // from empty tables.
  void TearDown() override {
    platform::ui::driver::stop();
    delete s_;
    converter_row_clear(0);
    param_table_clear();
    DataFileTest::TearDown();
  }
  orrin_settings* s_ = nullptr;
};

TEST_F(OrrinDialogs, MeasuresAddedEditedAndRemoved) {
  sampling.mode = 1;
  // Two measures added: channel 1, then the next channel, with a name and
  // the frequency method; the second's name left empty takes the default.
  EXPECT_EQ(with_script("dialog 1040 press 901\n"
                        "dialog 2034 set 901 Flow\n"
                        "dialog 2034 select 902 3\n"
                        "dialog 2034 set 904 50\n"
                        "dialog 2034 press 1\n"
                        "dialog 1040 press 901\n"
                        "dialog 2034 press 1\n"
                        "dialog 1040 press 1\n",
                        [] { return orrin_device_setup(nullptr, 0); }),
            1);
  ASSERT_EQ(s_->measure_count, 2);
  EXPECT_EQ(s_->measures[0].channel, 1);
  EXPECT_EQ(s_->measures[0].method, 3);
  EXPECT_EQ(s_->measures[0].scan_time, 200u) << "clamped";
  EXPECT_STREQ(param_name(s_->measures[0].param), "Flow");
  EXPECT_EQ(s_->measures[1].channel, 2);
  // The second measure's details were accepted untouched, so this is the scan time the family
  // gives a new measure.
  EXPECT_EQ(s_->measures[1].scan_time, 10000u);
  EXPECT_EQ(std::string(param_name(s_->measures[1].param)), lang_format(149, "d", 2));
  param_record r;
  ASSERT_TRUE(param_copy_record(s_->measures[0].param, r));
  EXPECT_STREQ(r.input_range.units, "Hz");

  // A cancelled add leaves no parameter behind; Remove deletes the first.
  const int second = s_->measures[1].param;
  // The cancelled add types a name that is never read into a measure. Removing entry 0 then
  // deletes the first parameter and moves the second measure into its place.
  with_script("dialog 1040 press 901\ndialog 2034 set 901 Gone\ndialog 2034 press 2\n"
              "dialog 1040 select 903 0\ndialog 1040 press 905\ndialog 1040 press 1\n",
              [] { return orrin_device_setup(nullptr, 0); });
  ASSERT_EQ(s_->measure_count, 1);
  EXPECT_EQ(s_->measures[0].param, second);
  EXPECT_EQ(param_count(), 1);
}

// The only measure sits on channel 12 of 12, so the proposed 13 wraps to 1.
TEST_F(OrrinDialogs, ANewMeasureAfterTheLastChannelProposesChannelOne) {
  sampling.mode = 0;
  s_->measure_count = 1;
  s_->measures[0].channel = 12;
  with_script("dialog 1040 press 901\ndialog 2034 press 1\ndialog 1040 press 1\n",
              [] { return orrin_device_setup(nullptr, 0); });
  ASSERT_EQ(s_->measure_count, 2);
  EXPECT_EQ(s_->measures[1].channel, 1);
  // Sixteen measures: Add is disabled (pressing it is an action that cannot be done).
  s_->measure_count = 16;
  // The script driver ends the process when it is told to press a disabled control, so this runs
  // as a death test and expects exit code 2 with the message.
  EXPECT_EXIT(with_script("dialog 1040 press 901\n", [] { return orrin_device_setup(nullptr, 0); }),
              ::testing::ExitedWithCode(2), "control 901 of dialog 1040 is disabled");
}

// Intervals of a second and more, up to the dialog's 60000 ms: the sampling
// settings keep them through a save and a load (the time axis is theirs).
TEST_F(OrrinDialogs, LongStreamingIntervalsSurviveTheSettings) {
  for (int32_t ms : {1500, 10000, 60000}) {
    sampling.mode = 2;
    EXPECT_EQ(with_script("dialog 2050 set 910 " + std::to_string(ms) + "\ndialog 2050 press 1\n",
                          [] { return orrin_device_setup(nullptr, 0); }),
              1);
    EXPECT_EQ(sampling.interval, ms);
    sampling_save_settings();
    // Resetting to defaults between the save and the load makes sure the values checked below come
    // from the stored settings and not from memory.
    sampling = sampling_settings{};
    sampling_load_settings();
    EXPECT_EQ(sampling.mode, 2);
    EXPECT_EQ(sampling.time_units, units_ms);
    EXPECT_EQ(sampling.interval, ms) << "reloaded";
  }
}

// The cases straddle the 32-bit limit of 4294967295 us. 500 samples of 8589000 us make 4294500000
// and fit; at 8590000 they would make 4295000000, so the count drops to 499. At 60000000 us only
// 71 fit.
TEST(OrrinStreamingFrame, ThePerSampleIntervalReachesTheDriverWhole) {
  const struct {
    int32_t per_sample_us;
    uint32_t samples;
  } cases[] = {{1000, 500}, {8589000, 500}, {8590000, 499}, {10000000, 429}, {60000000, 71}};
  for (const auto& c : cases) {
    const orrin_stream_frame f = orrin_streaming_frame(c.per_sample_us);
    EXPECT_EQ(f.samples, c.samples) << c.per_sample_us;
    // Both sides are widened to 64 bits, so a product that overflowed the frame time would show up
    // as a difference instead of wrapping to the same number.
    EXPECT_EQ(uint64_t(f.us), uint64_t(c.per_sample_us) * f.samples) << c.per_sample_us;
  }
}

TEST_F(OrrinDialogs, StreamingWithoutChannelsSetsTheSamplingInterval) {
  sampling.mode = 2;
  EXPECT_EQ(with_script("dialog 2050 set 910 100\ndialog 2050 set 914 750\ndialog 2050 press 1\n",
                        [] { return orrin_device_setup(nullptr, 0); }),
            1);
  EXPECT_EQ(s_->streaming_interval, 100);
  // The interval is entered in milliseconds and kept in microseconds here, so 100 becomes 100000.
  EXPECT_EQ(s_->total_time, 100000);
  EXPECT_EQ(s_->samples, 750);
  EXPECT_EQ(sampling.interval, 100);
  EXPECT_EQ(sampling.time_units, units_ms);
  EXPECT_EQ(sampling.max_samples, 750);
}

// The first OK finds 5 samples, warns, puts 10 in the field and leaves the dialog open. The second
// OK then passes with 20 us for those 10 samples.
TEST_F(OrrinDialogs, BlockValuesOutOfRangeGetTheNearestAndAWarning) {
  sampling.mode = 3;
  EXPECT_EQ(with_script("dialog 2050 set 914 5\nanswer ok\ndialog 2050 press 1\n"
                        "dialog 2050 set 910 20\ndialog 2050 press 1\n",
                        [] { return orrin_device_setup(nullptr, 0); }),
            1);
  EXPECT_EQ(s_->samples, 10);
  EXPECT_EQ(s_->total_time, 20);
  EXPECT_EQ(datafile_testing::count_boxes(lang_text(354)), 1) << "the second value was in range";
}

// Only slot 4 is enabled, so an unset source becomes channel 5. The block dialog is then
// cancelled, yet the values stay, because the trigger dialog stores them on its own OK.
TEST_F(OrrinDialogs, TheTriggerProposesACapturedChannel) {
  sampling.mode = 3;
  s_->source = 0;
  s_->trigger = 1;
  s_->channels[0].param = 0;
  s_->channels[4] = {1, 7, 0, 0};
  with_script("dialog 2050 press 1001\ndialog 2049 set 910 9000\ndialog 2049 press 1\ndialog 2050 press 2\n",
              [] { return orrin_device_setup(nullptr, 0); });
  EXPECT_EQ(s_->source, 5);
  EXPECT_EQ(s_->threshold, 2500);
  EXPECT_EQ(s_->auto_trigger, 1);
  EXPECT_EQ(s_->auto_trigger_ms, 1000);
}

TEST_F(OrrinDialogs, EditingAParameterOpensTheDialogThatFeedsIt) {
  sampling.mode = 1;
  s_->measure_count = 1;
  s_->measures[0] = {3, 0, 5000, 0, 0, 0, 0};
  int number = 0;
  param_range r;
  ASSERT_EQ(param_define(r, 0, "Level", number), 1);
  s_->measures[0].param = number;
  // Cleared so that the check at the end proves the accepted edit raised it.
  s_->restart = 0;
  EXPECT_EQ(orrin_device_edit_param(nullptr, number + 1), 0) << "no measure feeds it";
  // Position 6 in the channel list is channel 7, as the list counts from 0.
  EXPECT_EQ(with_script("dialog 2034 select 906 6\ndialog 2034 press 1\n",
                        [&] { return orrin_device_edit_param(nullptr, number); }),
            1);
  EXPECT_EQ(s_->measures[0].channel, 7);
  EXPECT_EQ(s_->restart, 1);
}

}  // namespace
