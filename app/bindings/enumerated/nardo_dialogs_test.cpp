// The oscilloscope rows' dialogs driven by the ui script on a stand-in
// unit: the measurement list and details, the block dialog's limits, the
// trigger dialog's conversions and checks, the streaming dialog's sampling
// settings, and the second series' titles.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/bindings/enumerated/nardo_test_util.h"
#include "app/core/lang.h"
#include "app/core/sampling.h"
#include "platform/testing/script.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

namespace {

using platform::testing::with_script;
using ScopeDialogs = nardo_testing::ScopeTest;

// Each test starts with unit u1 of the series under test open in row 0. A test picks its dialog
// through sampling.mode before it calls setup: 0 brings up dialog 2090, 2 brings up 2094 and 3
// brings up 2092.
class Dialogs : public ScopeDialogs {
 protected:
  void SetUp() override {
    ScopeDialogs::SetUp();
    units(unit_line("u1"));
    open_row(0, "u1");
  }
  void TearDown() override {
    // The ui driver is stopped first, while the row and the driver library that the base class
    // takes down are still there.
    platform::ui::driver::stop();
    ScopeDialogs::TearDown();
  }
  int setup() { return device_setup(nullptr); }
  // The picture of a dialog, when the run is asked for pictures.
  std::string picture(int id) const {
    // Without the variable the result is an empty string, so it can be put in front of any script
    // and change nothing. With it, series b and dialog 2090 give a snapshot line for b2090.bmp in
    // that folder.
    const char* folder = std::getenv("TARVEL_TEST_PICTURES");
    if (!folder) return "";
    return "snapshot " + std::to_string(id) + " " + std::string(folder) + "/" + GetParam().name +
           std::to_string(id) + ".bmp\n";
  }
};

TEST_P(Dialogs, MeasuresAddedEditedAndDeleted) {
  sampling.mode = 0;
  converter_current = 0;
  // A frequency measure of channel B on the third range, with a name.
  EXPECT_EQ(with_script(picture(2090) + "dialog 2090 press 901\n" + picture(2091) +
                            "dialog 2091 set 901 Freq\n"
                            "dialog 2091 select 906 1\n"
                            "dialog 2091 select 903 2\n"
                            "dialog 2091 select 902 3\n"
                            "dialog 2091 set 904 5\n"
                            "dialog 2091 press 1\n"
                            "dialog 2090 press 1\n",
                            [&] { return setup(); }),
            1);
  scope_settings* s = rec();
  ASSERT_EQ(s->measures.count(), 1);
  const scope_measure& m = s->measures.at(0);
  // The lists are stored by zero-based position: 1 is channel B, position 2 of the ranges is
  // counted up from the unit's lowest range, and position 3 is the frequency kind.
  EXPECT_EQ(m.channel, 1);
  EXPECT_EQ(m.range, s->lowest_range + 2);
  EXPECT_EQ(m.kind, 3);
  EXPECT_EQ(m.scan_time, 100000) << "a scan below 10 us takes the default";
  EXPECT_STREQ(param_name(m.param_no), "Freq");
  param_record r;
  ASSERT_TRUE(param_copy_record(m.param_no, r));
  EXPECT_STREQ(r.input_range.units, "Hz");
  // The lower limit follows from the stored scan time, not from the 5 typed: two periods in 100000
  // us are 2 / 0.1 s = 20 Hz.
  EXPECT_NEAR(r.input_range.min, 20, 0.01) << "two periods in the capture";

  // Deleted with its parameter.
  with_script("dialog 2090 select 903 0\ndialog 2090 press 905\ndialog 2090 press 1\n", [&] { return setup(); });
  EXPECT_EQ(s->measures.count(), 0);
  // The dialog made the parameter "Freq" for the measure, so deleting the measure has to take it
  // out of the table too.
  EXPECT_EQ(param_count(), 0);

  // Ten measures: Add is disabled.
  for (int i = 0; i < 10; ++i) s->measures.add(0, s->lowest_range, 0, 100000, 0);
  // The script ends the process with code 2 when it presses a disabled control. The press
  // therefore runs in the child process of a death test, and this one goes on to its normal
  // TearDown.
  EXPECT_EXIT(with_script("dialog 2090 press 901\n", [&] { return setup(); }), ::testing::ExitedWithCode(2),
              "control 901 of dialog 2090 is disabled");
}

// 0 dBu is 0.775 V, so the parameter's limits depend on the range chosen: the top is the range's
// full scale and the bottom is one step of the converter.
TEST_P(Dialogs, ALevelInDbuGetsTheRangesDbuSpan) {
  sampling.mode = 0;
  with_script("dialog 2090 press 901\ndialog 2091 select 903 7\ndialog 2091 select 902 2\n"
              "dialog 2091 press 1\ndialog 2090 press 1\n",
              [&] { return setup(); });
  scope_settings* s = rec();
  ASSERT_EQ(s->measures.count(), 1);
  param_record r;
  ASSERT_TRUE(param_copy_record(s->measures.at(0).param_no, r));
  const double fs = scope_full_scale_mv(s->lowest_range + 7) / 1000;
  EXPECT_STREQ(r.input_range.units, "dBu");
  // A full scale of 2 V, for example, would give 20 * log10(2 / 0.775) = 8.2 dBu.
  EXPECT_NEAR(r.input_range.max, 20 * std::log10(fs / 0.775), 0.01);
  // One bit of the resolution is the sign, which leaves 2^(bits - 1) steps up to full scale. With
  // 8 bits the lower limit would lie 42.1 dB under the upper one.
  EXPECT_NEAR(r.input_range.min, 20 * std::log10(fs / std::pow(2.0, s->resolution_bits - 1) / 0.775), 0.01);
}

TEST_P(Dialogs, TheBlockDialogLimitsTheSamplesAndStoresTheChannels) {
  sampling.mode = 3;
  scope_settings* s = rec();
  // Channel A auto-ranging, B on its second range; more samples than the
  // unit holds for two channels.
  EXPECT_EQ(with_script(picture(2092) + "dialog 2092 select 905 1\n"
                        "dialog 2092 set 901 Volts\n"
                        "dialog 2092 select 906 3\n"
                        "dialog 2092 select 917 0\n"
                        "dialog 2092 set 914 99999999\n"
                        "dialog 2092 set 943 1\n"
                        "dialog 2092 press 1\n",
                        [&] { return setup(); }),
            1);
  EXPECT_EQ(s->channels[0].enabled, 1);
  EXPECT_EQ(s->channels[0].auto_ranging, 1);
  // An auto-ranging channel is stored on the highest range, and its parameter's display range is
  // set to match, which is why the maximum below is 20 V.
  EXPECT_EQ(s->channels[0].range, s->highest_range);
  EXPECT_STREQ(param_name(s->channels[0].param_no), "Volts");
  param_range r;
  ASSERT_TRUE(param_copy_display_range(r, s->channels[0].param_no));
  EXPECT_STREQ(r.units, "V");
  EXPECT_EQ(r.max, 20.0f);
  EXPECT_EQ(s->channels[1].enabled, 1);
  // Position 0 of list 917 is stored as lowest_range + 1, not as the lowest range itself.
  EXPECT_EQ(s->channels[1].range, s->lowest_range + 1);
  EXPECT_EQ(s->channels[1].dc, 0);
  // Both channels are on and share the memory, so the 99999999 typed is cut to half of
  // max_samples.
  EXPECT_EQ(s->block_samples, s->max_samples / 2);
}

// No channel on and no trigger channel: the unit's whole memory, for a
// variant with an external trigger input as for one without.
TEST_P(Dialogs, ABlockWithoutChannelsTakesTheWholeMemory) {
  sampling.mode = 3;
  scope_settings* s = rec();
  // Control 943 sets the oversampling. At 1 it takes no share of the memory, so the expected limit
  // is max_samples undivided.
  EXPECT_EQ(with_script("dialog 2092 set 914 99999999\ndialog 2092 set 943 1\ndialog 2092 press 1\n",
                        [&] { return setup(); }),
            1);
  EXPECT_EQ(s->block_samples, s->max_samples);
}

// The second series limits oversample x samples to the unit's memory.
TEST_P(Dialogs, OversampledBlocksFitTheMemory) {
  sampling.mode = 3;
  scope_settings* s = rec();
  // The answer stands before the press that raises the message box, so that it is ready when the
  // box opens. For the series that raises no box it goes unused.
  with_script("dialog 2092 select 905 2\ndialog 2092 set 914 8000\ndialog 2092 set 943 8\nanswer ok\n"
              "dialog 2092 press 1\n",
              [&] { return setup(); });
  if (type() == nardoa_type_code) {
    // With channel A alone on, 8000 samples of 8 readings each would need 64000 places, so the
    // count may be no more than max_samples / 8 and message 611 tells the user.
    EXPECT_EQ(s->block_samples, std::min(8000, s->max_samples / 8));
    EXPECT_EQ(datafile_testing::count_boxes(lang_text(611)), 1);
  } else {
    // This series does not count the oversampling against the memory: the 8000 stays and no box
    // appears.
    EXPECT_EQ(s->block_samples, 8000);
    EXPECT_EQ(datafile_testing::count_boxes(lang_text(611)), 0);
  }
  EXPECT_EQ(s->block_oversample, 8);
}

TEST_P(Dialogs, TheTriggerDialogConvertsAndLimitsItsFields) {
  sampling.mode = 3;
  scope_settings* s = rec();
  const int channel_b = s->external_trigger ? 3 : 2;  // list positions: none, [external,] A, B
  EXPECT_EQ(with_script("dialog 2092 press 1001\n" + picture(2093) +
                            "dialog 2093 set 910 1000\n"
                            "dialog 2093 set 915 500\n"
                            "dialog 2093 check 902\n"
                            "dialog 2093 set 901 x\n"
                            "answer ok\n"
                            "dialog 2093 press 1\n"
                            "dialog 2092 press 1\n",
                            [&] { return setup(); }),
            1);
  EXPECT_EQ(s->trigger_source, 0);
  // With no source chosen the threshold is scaled on 20 V: 1000 * 32767 / 20000 = 1638.35, stored
  // as 1638.
  EXPECT_EQ(s->trigger_threshold, 1638) << "1000 of 20000 mV";
  // The delay is a percentage of the block, so the 500 typed is limited to 100.
  EXPECT_EQ(s->trigger_delay, 100);
  EXPECT_EQ(s->auto_trigger, 1);
  EXPECT_EQ(s->auto_trigger_ms, 1000) << "not a number";
  EXPECT_EQ(datafile_testing::count_boxes(lang_format(294, "s", "x")), 1);

  // Channel B without a parameter: the threshold picks its range.
  with_script("dialog 2092 press 1001\ndialog 2093 select 906 " + std::to_string(channel_b) +
                  "\ndialog 2093 set 910 700\ndialog 2093 press 1\ndialog 2092 press 1\n",
              [&] { return setup(); });
  EXPECT_EQ(s->trigger_source, source_of_channel(1));
  EXPECT_EQ(s->channels[1].range, 6) << "700 mV on +-1 V";
  // The millivolts are scaled to the range just picked, where 32767 counts are 1000 mV: 700 *
  // 32767 / 1000 = 22936.9, cut to 22936.
  EXPECT_EQ(s->trigger_threshold, int16_t(700 * 32767 / 1000));
}

TEST_P(Dialogs, TheStreamingDialogSetsTheSamplingSettings) {
  sampling.mode = 2;
  EXPECT_EQ(with_script(picture(2094) + "dialog 2094 select 906 4\n"
                        "dialog 2094 set 914 750\n"
                        "dialog 2094 set 207 5000\n"
                        "dialog 2094 press 1\n",
                        [&] { return setup(); }),
            1);
  scope_settings* s = rec();
  // The interval is held in the row's record and again in the shared sampling settings, and the
  // dialog has to leave both at the same 1000 ms.
  EXPECT_EQ(s->stream_interval_ms, 1000);
  EXPECT_EQ(sampling.interval, 1000);
  EXPECT_EQ(sampling.time_units, units_ms);
  EXPECT_EQ(sampling.max_samples, 750);
  EXPECT_EQ(s->channels[1].enabled, 1);
  EXPECT_EQ(s->channels[0].enabled, 0);
}

TEST_P(Dialogs, TheTitlesNameTheSeries) {
  sampling.mode = 0;
  std::string title;
  // The title can be read only while the dialog is open, so a script action of the test's own
  // fetches it between the opening and the press that closes it. Returning an empty string lets
  // the script go on.
  platform::ui::driver::add_action("title", [&](const std::vector<std::string>&) -> std::string {
    title = platform::ui::window_text(platform::ui::driver::find_named_window("2090"));
    return "";
  });
  with_script("title\ndialog 2090 press 2\n", [&] { return setup(); });
  // Both variants of series a share one title; the variant number is not part of it.
  EXPECT_EQ(title, std::string("Nardo ") + (type() == nardob_type_code ? "B" : "A") + " measurements");
}

// Every test runs three times, once per entry of all_series, with names ending in b306, a2303 and
// a2304.
INSTANTIATE_TEST_SUITE_P(Series, Dialogs, ::testing::ValuesIn(nardo_testing::all_series),
                         [](const auto& info) { return nardo_testing::PrintToString(info.param); });

}  // namespace
