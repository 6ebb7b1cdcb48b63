// The Morsk binding with the real morsk32 driver and a simulated logger.
#include <gtest/gtest.h>

#include "app/bindings/classic/serial_binding_test_support.h"
#include "app/core/bindings.h"
#include "app/core/helpers.h"
#include "app/core/profile_helpers.h"
#include "platform/ui/dialog.h"

namespace {

using namespace serial_binding_testing;
using sim::serial::morsk_model;
namespace ui = platform::ui;

class Morsk : public SerialBindingTest {};

TEST_F(Morsk, MillivoltsFromCountsOfTheResolutionFilteredOrNot) {
  sim::serial::logger& l = attach<morsk_model>(18);
  l.with<morsk_model>([](morsk_model& m) {
    // The model holds raw counts by index from 0, so reading[3] belongs to channel 4. What they
    // mean in millivolts depends on the resolution set below.
    m.reading[0] = 32767;
    m.reading[1] = -16384;
    m.reading[3] = 4095;
  });
  ASSERT_EQ(open(0, morsk_type_code, 18), 1) << converter_table[0].status_text;
  morsk_settings& s = *morsk_record(0);
  EXPECT_EQ(s.reconfigure, 1);
  // 16 bits; 16 bits filtered with factor 10 (the accumulator holds ten
  // times the reading); 13 bits; 14 bits differential.
  s.channel[0] = {1, 16, 0, 0, 10, define_param("A")};
  // The filter must not change the result: ten times -16384, divided by the factor 10, is again
  // about -625.01 mV.
  s.channel[1] = {1, 16, 0, 1, 10, define_param("B")};
  // Half of a 13-bit scale: 4095 * 2500 / 8191 is about 1249.85 mV. Scaling by 65535 instead would
  // give about 156 mV and fail the test.
  s.channel[3] = {1, 13, 0, 0, 10, define_param("D")};
  // Values arrive as the driver works through its cycle, so requests are repeated until all three
  // readings match.
  EXPECT_TRUE(request_until([&] {
    return reads(s.channel[0].param_no, 32767 * 2500.0f / 65535, 1e-3f) &&
           reads(s.channel[1].param_no, -16384 * 2500.0f / 65535, 1e-3f) &&
           reads(s.channel[3].param_no, 4095 * 2500.0f / 8191, 1e-3f);
  })) << param_slot(s.channel[0].param_no)->last_reading << " " << param_slot(s.channel[1].param_no)->last_reading
      << " " << param_slot(s.channel[3].param_no)->last_reading;
  EXPECT_NEAR(param_slot(s.channel[0].param_no)->last_reading, 1249.98f, 0.01f);
  // The model is looked at after the readings have come, when the settings must have reached the
  // unit.
  l.with<morsk_model>([](morsk_model& m) {
    EXPECT_EQ(m.resolution[0], 16);
    EXPECT_EQ(m.resolution[3], 13);
    EXPECT_EQ(m.option[0], 1) << "single-ended";
  });
}

// Eight channels at 16 bits, each answered at 95 % of its 750 ms window:
// a cycle of nearly six seconds keeps every reading valid.
TEST_F(Morsk, EightChannelsAnsweringLateInTheirWindowsStayValid) {
  sim::serial::logger& l = attach<morsk_model>(2);
  ASSERT_EQ(open(0, morsk_type_code, 2), 1) << converter_table[0].status_text;
  morsk_settings& s = *morsk_record(0);
  std::vector<int> params;
  for (int c = 0; c < 8; ++c) {
    s.channel[c] = {1, 16, 0, 0, 10, define_param(("C" + std::to_string(c + 1)).c_str())};
    params.push_back(s.channel[c].param_no);
  }
  // At 95 % each reply takes about 712 ms, so eight take 5700 ms, still within the 6100 ms and
  // more that planned_cycle_ms allows.
  l.set_reply_share(95);
  expect_no_invalid_over_a_cycle(params, s.last_cycle);
}

TEST_F(Morsk, IdentificationTriesTheChannelsBesideTheOneChosenAndRestoresThemAfter) {
  // The driver's poll timer runs in real time: the second's wait must hold
  // enough of its passes for both channels to be read.
  platform::testing::fast_clock twice{2};
  // The clock source is global and twice is local to this test, so the fixture's own clock has to
  // be put back before the test ends.
  platform::clock::set_source(&twice);
  sim::serial::logger& l = attach<morsk_model>(19);
  ASSERT_EQ(open(0, morsk_type_code, 19), 1);
  morsk_settings& s = *morsk_record(0);
  s.channel[0] = {1, 16, 0, 0, 10, define_param("A")};
  s.reconfigure = 0;
  // The voltages read at 12 bits: 3899 counts are 2380 mV (conditioner 4),
  // 3090 are 1886 mV (13, whose second channel means 113).
  const struct {
    int channel;
    // Counts for channels 5, 6 and 7, the inputs beside the first three channels; they go to the
    // model's indexes 4 to 6.
    int32_t fifth, sixth, seventh;
    int want;
  } cases[] = {{0, 3899, 0, 0, 4}, {1, 3090, 3899, 0, 113}, {1, 0, 3899, 0, 4}, {2, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    l.with<morsk_model>([&](morsk_model& m) {
      m.reading[4] = c.fifth;
      m.reading[5] = c.sixth;
      m.reading[6] = c.seventh;
      // Cleared for each case, so that a 12 found afterwards was set by this case and not by the
      // one before.
      m.resolution = {};
    });
    // Put back to 0 to show that each identification sets the flag again by itself.
    s.reconfigure = 0;
    const uint32_t start = tick_count();
    EXPECT_EQ(morsk_identify_conditioner(0, c.channel), c.want) << c.channel << " " << c.fifth << " " << c.sixth;
    EXPECT_GE(tick_count() - start, 1000u);
    EXPECT_EQ(s.reconfigure, 1);
    l.with<morsk_model>([&](morsk_model& m) {
      if (c.channel > 0) {
        EXPECT_EQ(m.resolution[size_t(c.channel + 3)], 12) << "channel j + 4 read at 12 bits";
      }
      // Index j + 4 is channel j + 5, as the model counts from 0: for index 1 this is channel 6.
      EXPECT_EQ(m.resolution[size_t(c.channel + 4)], 12) << "channel j + 5 read at 12 bits";
    });
  }
  // Emptied first, so that whatever is received afterwards belongs to the requests that restore
  // the channels.
  l.clear_received();
  EXPECT_TRUE(request_until([&] { return s.reconfigure == 0 && !l.received().empty(); }));
  // The devices are closed while the clock they were opened under is still in place.
  device_close_all();
  platform::clock::set_source(&clock_);
}

TEST_F(Morsk, TheDifferentialBoxIsOfferedOnOddChannelsOnly) {
  attach<morsk_model>(20);
  ASSERT_EQ(open(0, morsk_type_code, 20), 1);
  std::vector<bool> offered;
  // The script calls this while dialog 2014 is open, since the state of its box can be read only
  // then.
  ui::driver::add_action("grab-differential", [&](const std::vector<std::string>&) {
    offered.push_back(ui::is_enabled(ui::dialog_item(ui::find_dialog(2014), 906)));
    return std::string();
  });
  std::string script;
  // Opens the dialogs of channels 1 to 4 in turn. Only the first is accepted, with the box checked
  // and list index 1, which is 14 bits; the others are cancelled.
  for (int c = 0; c < 4; ++c)
    script += "dialog 2015 select 903 " + std::to_string(c) + "\ndialog 2015 press 907\ngrab-differential\n" +
              (c == 0 ? "dialog 2014 check 906 1\ndialog 2014 select 401 1\ndialog 2014 press 1\n"
                      : "dialog 2014 press 2\n");
  script += "dialog 2015 press 1\n";
  EXPECT_EQ(run_dialog(script, [] { return morsk_device_setup(nullptr, 0); }), 1);
  EXPECT_EQ(offered, (std::vector<bool>{true, false, true, false}));
  const morsk_settings& s = *morsk_record(0);
  EXPECT_EQ(s.channel[0].enabled, 1);
  EXPECT_EQ(s.channel[0].differential, 1);
  EXPECT_EQ(s.channel[0].resolution, 14);
  EXPECT_STREQ(param_units(s.channel[0].param_no), "mV");
  EXPECT_EQ(param_count(), 1) << "the cancelled channels made no parameter";
}

TEST_F(Morsk, SettingsLoadHeldToTheDialogsLimits) {
  attach<morsk_model>(1);
  ASSERT_EQ(open(0, morsk_type_code, 1), 1);
  morsk_settings& s = *morsk_record(0);
  // Covers values inside the limits, zero, too large and negative; each must come back as the
  // nearest allowed one.
  const struct {
    int resolution, factor, want_resolution, want_factor;
  } cases[] = {{14, 20, 14, 20}, {0, 0, 13, 1}, {40, 500, 16, 100}, {-3, -1, 13, 1}};
  for (const auto& c : cases) {
    // Section names count from 1, so this is row 0 and s.channel[4].
    profile_write_bool("Unit 1 Channel 5", "Enabled", true);
    profile_write_int("Unit 1 Channel 5", "Resolution", c.resolution);
    profile_write_int("Unit 1 Channel 5", "FilterFactor", c.factor);
    morsk_device_load_settings();
    EXPECT_EQ(s.channel[4].resolution, c.want_resolution) << c.resolution;
    EXPECT_EQ(s.channel[4].filter_factor, c.want_factor) << c.factor;
  }
  profile_write_bool("Unit 1 Channel 5", "Enabled", false);
  morsk_device_load_settings();
  EXPECT_EQ(s.channel[4].resolution, 0) << "a disabled channel is zeroed";
}

}  // namespace
