// The USB Ebbla row's dialogs driven by the ui script on a row with its
// simulated unit (the scaling lists are the driver's): the measurement
// list and details with scalings and digital kinds, the block channel
// dialog with its scaling, the trigger dialog's units, and a picture of
// every dialog.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/bindings/enumerated/orrin_test_util.h"
#include "app/bindings/enumerated/usbebbla.h"
#include "app/core/devices.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/sampling.h"
#include "platform/testing/script.h"
#include "platform/ui/ui_driver.h"
#include "sim/usb/usbebbla_unit.h"

namespace {

using platform::testing::with_script;
using sim::usb::usbebbla_unit;

// Puts a simulated unit on row 0 before each test and keeps that row's record in s_, so a test can
// run a dialog script and then look at the settings it left.
class UsbEbblaDialogs : public enumerated_testing::UnitTest {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    converter_count = 1;
    usbebbla_unit::options o;
    o.cal.serial = "EB1/1";
    // The reading in the first socket gives channel 1 a list of real scalings; the other two
    // sockets stay empty.
    o.sensors = {330000, 0, 0};  // a temperature probe in the first socket
    model_ = std::make_shared<usbebbla_unit>(o);
    // Attached before the units are counted, because the count is what finds the unit that is
    // opened next.
    unit_ = usbebbla_unit::attach(*bus_, model_);
    ASSERT_EQ(device_count_units(usbebbla_type_code), 1);
    ASSERT_EQ(device_open_unit(usbebbla_type_code, 0, 0, 1), 1);
    s_ = usbebbla_record(0);
    ASSERT_NE(s_, nullptr);
  }
  // The script driver stops before the units go away, and the base class comes last because the
  // simulated bus belongs to it. The Fahrenheit preference is global and would otherwise carry
  // over into the next test.
  void TearDown() override {
    platform::ui::driver::stop();
    device_close_all();
    usbebbla_device_drop_units();
    prefs.fahrenheit = false;
    UnitTest::TearDown();
  }
  // Opens the set-up of row 0 without an owner window; sampling.mode, set by the test beforehand,
  // decides which dialog appears.
  static int setup() { return usbebbla_device_setup(nullptr, 0); }
  param_record record(int n) {
    param_record r;
    EXPECT_TRUE(param_copy_record(n, r));
    return r;
  }
  std::shared_ptr<usbebbla_unit> model_;
  std::shared_ptr<sim::usb::unit> unit_;
  usbebbla_settings* s_ = nullptr;
};

TEST_F(UsbEbblaDialogs, MeasuresWithTheirScalingsAndKinds) {
  sampling.mode = 1;
  // Channel 1 with the probe's second scaling; the resistance channel's
  // mean in kOhm; digital line 1 counting pulses; line 3 offers only its state.
  EXPECT_EQ(with_script("dialog 2102 press 901\n"
                        "dialog 2087 select 107 1\n"
                        "dialog 2087 press 1\n"
                        "dialog 2102 press 901\n"
                        "dialog 2087 select 906 5\n"
                        "dialog 2087 press 1\n"
                        "dialog 2102 press 901\n"
                        "dialog 2087 select 906 10\n"
                        "dialog 2087 select 902 2\n"
                        "dialog 2087 press 1\n"
                        "dialog 2102 press 901\n"
                        "dialog 2087 select 906 12\n"
                        "dialog 2087 press 1\n"
                        "dialog 2102 press 1\n",
                        setup),
            1);
  ASSERT_EQ(s_->measure_count, 4);
  EXPECT_EQ(s_->measures[0].channel, 1);
  EXPECT_EQ(s_->measures[0].scaling, 1);
  // Not typed in the script: this is the scan time the list dialog gives a new measure.
  EXPECT_EQ(s_->measures[0].scan_time, 50000u);
  // rfind from position 0 tests how the name begins; the scaling's short name that follows is left
  // open.
  EXPECT_EQ(std::string(param_name(s_->measures[0].param)).rfind("External 1 Temperature", 0), 0u)
      << param_name(s_->measures[0].param);
  EXPECT_EQ(s_->measures[1].channel, 6);
  EXPECT_STREQ(record(s_->measures[1].param).input_range.units, "kOhm");
  EXPECT_EQ(record(s_->measures[1].param).input_range.places, 3);
  EXPECT_EQ(record(s_->measures[1].param).input_range.max, 1000.0f);
  EXPECT_EQ(s_->measures[2].channel, 11);
  // Position 2 of list 902 is the third digital kind, counting falling pulses.
  EXPECT_EQ(s_->measures[2].method, usbebbla_kind_pulses_down);
  EXPECT_STREQ(record(s_->measures[2].param).input_range.units, "Pulses/Sec");
  EXPECT_EQ(s_->measures[3].channel, 13);
  EXPECT_EQ(s_->measures[3].method, usbebbla_kind_state);
  EXPECT_EQ(record(s_->measures[3].param).input_range.is_boolean, 1);
  // The parameter gets the channel's own name, not the "Digital I/O 3" shown in the list.
  EXPECT_STREQ(param_name(s_->measures[3].param), "Digital Input 3");
  // Line 3 offers one kind only.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(with_script("dialog 2102 press 901\ndialog 2087 select 906 12\ndialog 2087 select 902 1\n", setup),
              ::testing::ExitedWithCode(2), "902");
  // A second measure on line 1 is dropped.
  with_script("dialog 2102 press 901\ndialog 2087 select 906 10\ndialog 2087 press 1\ndialog 2102 press 1\n", setup);
  EXPECT_EQ(s_->measure_count, 4);
}

TEST_F(UsbEbblaDialogs, TheTemperatureChannelTakesTheFahrenheitScalingWhenPreferred) {
  sampling.mode = 1;
  prefs.fahrenheit = true;
  with_script("dialog 2102 press 901\ndialog 2087 select 906 7\ndialog 2087 select 107 0\ndialog 2087 press 1\n"
              "dialog 2102 press 1\n",
              setup);
  ASSERT_EQ(s_->measure_count, 1);
  EXPECT_EQ(s_->measures[0].channel, 8);
  // The script picked entry 0, but for channels 1 and 8 details_read puts the preference before
  // the selection.
  EXPECT_EQ(s_->measures[0].scaling, 1) << "whatever was selected";
}

TEST_F(UsbEbblaDialogs, ABlockChannelKeepsItsScalingAndCancelLeavesNothing) {
  sampling.mode = 3;
  // Values other than zero keep the dialog from filling in its own defaults of 1000 samples and a
  // time of 1.
  s_->samples = 1000;
  s_->total_time = 100000;
  EXPECT_EQ(with_script("dialog 2085 select 903 7\n"
                        "dialog 2085 press 907\n"
                        "dialog 2103 select 107 1\n"
                        "dialog 2103 press 1\n"
                        "dialog 2085 select 903 2\n"
                        "dialog 2085 press 907\n"
                        "dialog 2103 press 2\n"
                        "dialog 2085 press 1\n",
                        setup),
            1);
  // Position 7 in the list is channel 8, confirmed with OK; position 2 is channel 3, cancelled.
  EXPECT_EQ(s_->channels[7].enabled, 1);
  EXPECT_EQ(s_->channels[7].scaling, 1);
  EXPECT_EQ(usbebbla_channel_scalings(0, 8).current, 1) << "set on the unit";
  EXPECT_EQ(s_->channels[2].enabled, 0);
  EXPECT_EQ(s_->channels[2].param, 0);
  // The one parameter is channel 8's, so the cancelled channel left none behind in the table.
  EXPECT_EQ(param_count(), 1);
}

// Pictures of every dialog, for a person to look at (kept in the test's
// temporary folder, named in the output).
TEST_F(UsbEbblaDialogs, EachDialogCanBeShown) {
  const std::string dir = ::testing::TempDir() + "usbebbla-dialogs/";
  std::filesystem::create_directories(dir);
  sampling.mode = 1;
  with_script("dialog 2102 press 901\ndialog 2087 select 107 1\nsnapshot 2087 " + dir + "2087.png\n"
              "dialog 2087 press 1\ndialog 2102 select 903 0\nsnapshot 2102 " + dir + "2102.png\n"
              "dialog 2102 press 1\n",
              setup);
  sampling.mode = 3;
  s_->samples = 1000;
  s_->total_time = 100000;
  with_script("dialog 2085 select 903 0\ndialog 2085 press 907\ndialog 2103 select 107 1\nsnapshot 2103 " + dir +
                  "2103.png\ndialog 2103 press 1\ndialog 2085 press 1001\ndialog 2080 select 906 7\nsnapshot 2080 " +
                  dir + "2080.png\ndialog 2080 press 2\ndialog 2085 select 903 1\nsnapshot 2085 " + dir +
                  "2085.png\ndialog 2085 press 2\n",
              setup);
  // Streaming uses dialog 2085 as well, so its picture needs a file name of its own.
  sampling.mode = 2;
  with_script("dialog 2085 select 903 0\nsnapshot 2085 " + dir + "2085-streaming.png\ndialog 2085 press 2\n", setup);
  // Checks that the files were written; what they show is left to the person looking.
  for (const char* id : {"2102", "2087", "2085", "2103", "2080", "2085-streaming"})
    EXPECT_TRUE(std::filesystem::exists(dir + id + ".png")) << dir << id << ".png";
  std::printf("dialog pictures in %s\n", dir.c_str());
}

}  // namespace
