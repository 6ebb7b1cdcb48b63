// The Ivrel binding with the real ivrel32 driver and a simulated logger.
#include <gtest/gtest.h>

#include "app/bindings/classic/serial_binding_test_support.h"
#include "app/core/bindings.h"
#include "app/core/profile_helpers.h"

namespace {

using namespace serial_binding_testing;
using sim::serial::ivrel_model;

class Ivrel : public SerialBindingTest {
 protected:
  // A logger at 25.00 degrees whose humidity lies halfway between the
  // default calibration points (50.00 %).
  sim::serial::logger& logger(int com) {
    sim::serial::logger& l = attach<ivrel_model>(com);
    l.with<ivrel_model>([](ivrel_model& m) {
      m.raw[1] = 32768;
      m.raw[2] = 30802;
    });
    return l;
  }
  ivrel_settings& open_with_channels(int row, int com) {
    EXPECT_EQ(open(row, ivrel_type_code, com), 1) << converter_table[row].status_text;
    ivrel_settings* s = ivrel_record(row);
    EXPECT_NE(s, nullptr);
    s->channel[0] = {1, 0, define_param("T")};
    s->channel[1] = {1, 0, define_param("RH")};
    return *s;
  }
};

TEST_F(Ivrel, ReadsTemperatureAndHumidityInEitherUnit) {
  logger(3);
  ivrel_settings& s = open_with_channels(0, 3);
  EXPECT_STREQ(converter_table[0].status_text, "");
  const struct {
    bool fahrenheit;
    float temperature;
  } cases[] = {{false, 25.0f}, {true, 77.0f}};
  for (const auto& c : cases) {
    prefs.fahrenheit = c.fahrenheit;
    param_store_reading(s.channel[0].param_no, 0.0f, 0.0f);
    EXPECT_TRUE(request_until([&] { return reads(s.channel[0].param_no, c.temperature); }))
        << c.fahrenheit << " " << param_slot(s.channel[0].param_no)->last_reading;
    EXPECT_TRUE(request_until([&] { return reads(s.channel[1].param_no, 50.0f); }))
        << "humidity stays in percent: " << param_slot(s.channel[1].param_no)->last_reading;
  }
}

TEST_F(Ivrel, NothingNewWithoutANewCycleAndInvalidOnceTheLoggerIsSilent) {
  sim::serial::logger& l = logger(4);
  ivrel_settings& s = open_with_channels(0, 4);
  const int t = s.channel[0].param_no;
  ASSERT_TRUE(request_until([&] { return reads(t, 25.0f); }));
  l.set_silent(true);
  pump();
  device_request();  // a pass still under way may finish one cycle
  param_store_reading(t, 12.0f, 0.0f);
  const int32_t cycle = s.last_cycle;
  device_request();
  EXPECT_EQ(s.last_cycle, cycle);
  EXPECT_TRUE(reads(t, 12.0f)) << "an unchanged cycle count stores nothing";
  // Once the logger's cycle (two slots of 2000 ms) and five seconds more
  // have passed on the driver's clock without a cycle, the readings are
  // invalid; they come back when the logger answers again.
  EXPECT_TRUE(request_until([&] { return invalid(t); }, 5000));
  l.set_silent(false);
  EXPECT_TRUE(request_until([&] { return reads(t, 25.0f); }, 5000));
}

// A four-sensor logger polls eight slots of up to 2000 ms each: answering
// each at 95 % of that, its cycle of about 15 s keeps its readings valid.
TEST_F(Ivrel, AFourSensorLoggerAnsweringLateInItsWindowsStaysValid) {
  sim::serial::logger& l = logger(9);
  l.with<ivrel_model>([](ivrel_model& m) { m.type = 4; });
  ivrel_settings& s = open_with_channels(0, 9);
  l.set_reply_share(95);
  expect_no_invalid_over_a_cycle({s.channel[0].param_no, s.channel[1].param_no}, s.last_cycle);
}

TEST_F(Ivrel, TwoRowsShareTheLibraryUntilTheLastCloses) {
  logger(5);
  logger(6);
  ASSERT_EQ(open(0, ivrel_type_code, 5), 1);
  ASSERT_EQ(open(1, ivrel_type_code, 6), 1);
  EXPECT_TRUE(ivrel_driver_loaded());
  device_close(0);
  EXPECT_TRUE(ivrel_driver_loaded()) << "row 1 still uses it";
  EXPECT_EQ(converter_table[0].settings, nullptr);
  device_close(1);
  EXPECT_FALSE(ivrel_driver_loaded());
}

TEST_F(Ivrel, AnUnansweredOpenSaysSoAndKeepsTheSettingsBlock) {
  // Nothing on COM7: the open fails, the status dialog shows the driver's
  // line for the port.
  const int opened = run_dialog("dialog 2064 press 1\n", [&] { return open(0, ivrel_type_code, 7); });
  EXPECT_EQ(opened, 0);
  EXPECT_STREQ(converter_table[0].status_text, "unit not opened");
  EXPECT_NE(ivrel_record(0), nullptr);
  EXPECT_FALSE(converter_table[0].is_open);
}

TEST_F(Ivrel, SettingsComeBackAndADisabledChannelLosesItsSection) {
  logger(3);
  ivrel_settings& s = open_with_channels(0, 3);
  s.channel[1].filter_enable = 1;
  s.channel[0] = {0, 1, 0};
  profile_write_int("Unit 1 Channel 1", "ParamNo", 9);
  ivrel_device_save_settings();
  EXPECT_EQ(profile_read_int("Unit 1 Channel 1", "ParamNo", -1), -1) << "the disabled channel's section is gone";
  const int rh = s.channel[1].param_no;
  s.channel[1] = {};
  ivrel_device_load_settings();
  EXPECT_EQ(s.channel[1].enabled, 1);
  EXPECT_EQ(s.channel[1].filter_enable, 1);
  EXPECT_EQ(s.channel[1].param_no, rh);
  EXPECT_EQ(s.channel[0].enabled, 0);
  EXPECT_EQ(s.channel[0].param_no, 0);
  // A number outside the parameter table loads as none.
  profile_write_int("Unit 1 Channel 2", "ParamNo", 7000);
  ivrel_device_load_settings();
  EXPECT_EQ(s.channel[1].param_no, param_max);
}

TEST_F(Ivrel, ChannelDialogsDefineAndCancelUndoesANewParameter) {
  logger(3);
  ASSERT_EQ(open(0, ivrel_type_code, 3), 1);
  ivrel_settings& s = *ivrel_record(0);
  // Edit the humidity channel, name it, OK: a "%" parameter. Then edit the
  // temperature channel, press Parameter (which makes it), then Cancel: it
  // goes again. Then delete humidity and Cancel the list: it stays deleted.
  const int ok = run_dialog(
      "dialog 2071 select 903 1\ndialog 2071 press 907\n"
      "dialog 2070 set 901 Damp\ndialog 2070 press 1\n"
      "dialog 2071 select 903 0\ndialog 2071 press 907\n"
      "dialog 2070 press 905\ndialog 2021 press 2\ndialog 2070 press 2\n"
      "dialog 2071 press 1\n",
      [] { return ivrel_device_setup(nullptr, 0); });
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(s.channel[1].enabled, 1);
  EXPECT_STREQ(param_name(s.channel[1].param_no), "Damp");
  EXPECT_STREQ(param_units(s.channel[1].param_no), "%");
  EXPECT_EQ(s.channel[0].enabled, 0);
  EXPECT_EQ(s.channel[0].param_no, 0);
  EXPECT_EQ(param_count(), 1) << "the parameter made before Cancel is gone";
  EXPECT_EQ(run_dialog("dialog 2071 select 903 1\ndialog 2071 press 902\ndialog 2071 press 2\n",
                       [] { return ivrel_device_setup(nullptr, 0); }),
            0);
  EXPECT_EQ(s.channel[1].enabled, 0);
  EXPECT_EQ(param_count(), 0);
}

}  // namespace

namespace {

using namespace serial_binding_testing;
using sim::serial::ivrel_model;

class IvrelEdit : public SerialBindingTest {};

// Editing a channel's parameter from outside the list (as the monitor does)
// gives humidity its percent range and temperature the preference's.
TEST_F(IvrelEdit, EditingAParameterKeepsEachChannelsUnits) {
  attach<ivrel_model>(8);
  ASSERT_EQ(open(0, ivrel_type_code, 8), 1);
  ivrel_settings& s = *ivrel_record(0);
  s.channel[0] = {1, 0, define_param("T")};
  s.channel[1] = {1, 0, define_param("RH")};
  prefs.fahrenheit = true;
  for (int c = 0; c < 2; ++c) {
    const int p = s.channel[c].param_no;
    EXPECT_EQ(run_dialog("dialog 2070 press 1\n", [p] { return ivrel_device_edit_param(nullptr, p); }), 1);
  }
  EXPECT_STREQ(param_units(s.channel[0].param_no), "\xB0" "F");
  EXPECT_EQ(param_slot(s.channel[0].param_no)->input_range.max, 160.0f);
  EXPECT_STREQ(param_units(s.channel[1].param_no), "%");
  EXPECT_EQ(run_dialog("", [] { return ivrel_device_edit_param(nullptr, 77); }), 0) << "no channel feeds it";
}

}  // namespace
