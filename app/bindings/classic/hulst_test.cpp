// The Hulst binding with the real hulst32 driver and a simulated logger.
#include <gtest/gtest.h>

#include "app/bindings/classic/serial_binding_test_support.h"
#include "app/core/bindings.h"
#include "app/core/profile_helpers.h"
#include "platform/dynlib/dynlib.h"

namespace {

using namespace serial_binding_testing;
using sim::serial::hulst_model;

class Hulst : public SerialBindingTest {};

TEST_F(Hulst, ThermistorsInEitherUnitAndInvalidOutsideTheirTable) {
  sim::serial::logger& l = attach<hulst_model>(14);
  l.with<hulst_model>([](hulst_model& m) {
    m.channel[0] = 45793;  // table 1's first entry: -55 degrees
    m.channel[2] = 46365;  // table 3's first entry: 0 degrees
  });
  ASSERT_EQ(open(0, hulst_type_code, 14), 1) << converter_table[0].status_text;
  hulst_settings& s = *hulst_record(0);
  EXPECT_EQ(s.reconfigure, 1);
  s.channel[0] = {1, 1, 0, 1, define_param("T1")};
  s.channel[2] = {1, 3, 1, 100, define_param("T3")};
  const struct {
    bool fahrenheit;
    float t1, t3;
  } cases[] = {{false, -55.0f, 0.0f}, {true, -67.0f, 32.0f}};
  for (const auto& c : cases) {
    prefs.fahrenheit = c.fahrenheit;
    param_store_reading(s.channel[0].param_no, 1.0f, 0.0f);
    EXPECT_TRUE(request_until([&] { return reads(s.channel[0].param_no, c.t1) && reads(s.channel[2].param_no, c.t3); }))
        << param_slot(s.channel[0].param_no)->last_reading << " " << param_slot(s.channel[2].param_no)->last_reading;
  }
  EXPECT_EQ(s.reconfigure, 0);
  l.with<hulst_model>([](hulst_model& m) { m.channel[0] = 45794; });  // below the table
  EXPECT_TRUE(request_until([&] { return invalid(s.channel[0].param_no); }));
}

// Three channels and the two references in every cycle (the driver told
// to read them each time), each answered at 95 % of its 1500 ms window.
TEST_F(Hulst, ChannelsAndReferencesAnsweringLateInTheirWindowsStayValid) {
  sim::serial::logger& l = attach<hulst_model>(12);
  ASSERT_EQ(open(0, hulst_type_code, 12), 1) << converter_table[0].status_text;
  hulst_settings& s = *hulst_record(0);
  std::vector<int> params;
  for (int c = 0; c < 3; ++c) {
    s.channel[c] = {1, 3, 0, 1, define_param(("T" + std::to_string(c + 1)).c_str())};
    params.push_back(s.channel[c].param_no);
  }
  // The same loaded driver the binding uses.
  const platform::dynlib::load_result lib = platform::dynlib::load("hulst32.dll");
  ASSERT_NE(lib.lib, nullptr);
  const auto set_ref_update = platform::dynlib::bind<int16_t (*)(int16_t, int16_t)>(lib.lib, "hulst_set_ref_update");
  ASSERT_NE(set_ref_update, nullptr);
  EXPECT_EQ(set_ref_update(12, 1), 1);
  l.set_reply_share(95);
  expect_no_invalid_over_a_cycle(params, s.last_cycle);
  platform::dynlib::free(lib.lib);
}

// References out of tolerance: the driver reads the channels as the fault
// value with success, which is stored as invalid, not as -327.66 degrees.
TEST_F(Hulst, AReferenceFaultIsInvalid) {
  sim::serial::logger& l = attach<hulst_model>(13);
  l.with<hulst_model>([](hulst_model& m) { m.channel[2] = 30000; });  // inside the table, off its ends
  ASSERT_EQ(open(0, hulst_type_code, 13), 1) << converter_table[0].status_text;
  hulst_settings& s = *hulst_record(0);
  s.channel[2] = {1, 3, 0, 1, define_param("T3")};
  EXPECT_TRUE(request_until([&] { return param_slot(s.channel[2].param_no)->reading_valid != 0; }));
  // Reference 1 far off; the driver reads the references again every tenth cycle.
  l.with<hulst_model>([](hulst_model& m) { m.ref1 = uint16_t(m.ref1 + 3000); });
  EXPECT_TRUE(request_until([&] { return invalid(s.channel[2].param_no); }, 15000))
      << param_slot(s.channel[2].param_no)->last_reading;
  EXPECT_NE(param_slot(s.channel[2].param_no)->last_reading, -327.66f);
}

// A humidity channel of a two-channel logger stays in percent with the
// Fahrenheit preference on.
TEST_F(Hulst, HumidityIsNeverTurnedIntoFahrenheit) {
  sim::serial::logger& l = attach<hulst_model>(15);
  l.with<hulst_model>([](hulst_model& m) {
    m.set_type(2);
    m.channel[0] = 50000;  // -1 degree
    m.channel[1] = 45474;  // 101 % before the temperature correction
  });
  ASSERT_EQ(open(0, hulst_type_code, 15), 1) << converter_table[0].status_text;
  hulst_settings& s = *hulst_record(0);
  s.channel[0] = {1, 4, 0, 1, define_param("T")};
  s.channel[1] = {1, 4, 0, 1, define_param("RH")};
  prefs.fahrenheit = true;
  const int32_t want = 10100 * 10000 / (10000 - (-100 - 2500) * 216 / 1000);
  EXPECT_TRUE(request_until([&] { return reads(s.channel[1].param_no, float(want) / 100.0f); }))
      << param_slot(s.channel[1].param_no)->last_reading;
}

TEST_F(Hulst, RangesFollowTheTypeAndThePreferenceButHumidityKeepsPercent) {
  attach<hulst_model>(16);
  ASSERT_EQ(open(0, hulst_type_code, 16), 1);
  hulst_settings& s = *hulst_record(0);
  // Type 3 (row 6) on channel 1, named; then humidity (row 3) on channel 2,
  // chosen in the combo: the parameter follows before OK.
  EXPECT_EQ(run_dialog("dialog 2042 select 903 0\ndialog 2042 press 907\n"
                       "dialog 2041 set 901 Oven\ndialog 2041 select 902 6\ndialog 2041 press 1\n"
                       "dialog 2042 select 903 1\ndialog 2042 press 907\n"
                       "dialog 2041 select 902 3\ndialog 2041 press 1\n"
                       "dialog 2042 press 1\n",
                       [] { return hulst_device_setup(nullptr, 0); }),
            1);
  ASSERT_EQ(s.channel[0].th_type, 3);
  ASSERT_EQ(s.channel[1].th_type, 4);
  const param_record* oven = param_slot(s.channel[0].param_no);
  EXPECT_STREQ(oven->name, "Oven");
  EXPECT_EQ(oven->input_range.max, 300.0f);
  prefs.fahrenheit = true;
  device_update_units();
  EXPECT_STREQ(param_units(s.channel[0].param_no), "\xB0" "F");
  EXPECT_EQ(oven->input_range.min, 100.0f);
  EXPECT_EQ(oven->input_range.max, 550.0f);
  EXPECT_STREQ(param_units(s.channel[1].param_no), "%");
}

TEST_F(Hulst, SettingsLoadClampedAndASaveSendsTheChannelsAgain) {
  attach<hulst_model>(17);
  ASSERT_EQ(open(0, hulst_type_code, 17), 1);
  hulst_settings& s = *hulst_record(0);
  const struct {
    int type, factor, want_type, want_factor;
  } cases[] = {{3, 50, 3, 50}, {9, 0, 0, 1}, {-2, 1000, 0, 100}, {7, 10, 7, 10}};
  for (const auto& c : cases) {
    profile_write_bool("Unit 1 Channel 3", "Enabled", true);
    profile_write_int("Unit 1 Channel 3", "ThType", c.type);
    profile_write_int("Unit 1 Channel 3", "FilterFactor", c.factor);
    hulst_device_load_settings();
    EXPECT_EQ(s.channel[2].th_type, c.want_type) << c.type;
    EXPECT_EQ(s.channel[2].filter_factor, c.want_factor) << c.factor;
  }
  s.reconfigure = 0;
  hulst_device_save_settings();
  EXPECT_EQ(s.reconfigure, 1);
  EXPECT_EQ(profile_read_int("Unit 1 Channel 1", "ThType", -1), -1) << "a disabled channel has no section";
}

}  // namespace
