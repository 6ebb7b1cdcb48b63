// The Zibel binding on the real Zibel driver and simulated probes: probes
// listed and opened through the dispatch, both channels read from the
// probe's pairs (also in Fahrenheit), a probe lost and reconnected through
// the row's procedure, the channel dialogs, and the settings sections
// saved, loaded and loaded from a damaged file.
#include "app/bindings/enumerated/zibel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "app/bindings/enumerated/orrin_test_util.h"
#include "app/core/devices.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/sampling.h"
#include "platform/project_constants.h"
#include "platform/testing/script.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"
#include "sim/usb/zibel_unit.h"

namespace {

using enumerated_testing::reading;
using enumerated_testing::run_until;
using platform::testing::with_script;
using sim::usb::zibel_unit;

// The driver's conversion of the probe's raw pair.
float temperature_of(double sot) { return float(0.01 * sot - 39.64 - 2e-8 * (sot - 7000) * (sot - 7000)); }
float humidity_of(double sot, double sorh) {
  const double t = temperature_of(sot);
  return float(-4.0 + 0.0405 * sorh - 0.0000028 * sorh * sorh + (t - 25) * (0.01 + 0.00008 * sorh));
}

class Zibel : public enumerated_testing::UnitTest {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    converter_count = 1;
    sampling.mode = 1;
    prefs.fahrenheit = false;
  }
  void TearDown() override {
    for (int r = 0; r < converter_rows; ++r) zibel_device_close(r);
    zibel_device_drop_units();
    prefs.fahrenheit = false;
    UnitTest::TearDown();
  }

  std::shared_ptr<zibel_unit> probe(const std::string& serial, int16_t sot = 7000, int16_t sorh = 1500) {
    zibel_unit::settings z;
    z.serial = serial;
    z.sot = sot;
    z.sorh = sorh;
    auto m = std::make_shared<zibel_unit>(z);
    probes_.push_back({m, zibel_unit::attach(*bus_, m)});
    return m;
  }
  void unplug(const std::shared_ptr<zibel_unit>& m) {
    for (auto it = probes_.begin(); it != probes_.end(); ++it)
      if (it->model == m) {
        bus_->detach(it->unit);
        probes_.erase(it);
        return;
      }
  }
  void replug(const std::shared_ptr<zibel_unit>& m) { probes_.push_back({m, zibel_unit::attach(*bus_, m)}); }

  // Lists the probes and opens the one of `serial` into `row`, kept for
  // it; the others stay free.
  void open_row(int row, const std::string& serial) {
    const int n = device_count_units(zibel_type_code);
    char text[80];
    for (int i = 0; i < n; ++i)
      if (device_unit_serial(zibel_type_code, i, text, sizeof text) && serial == text) {
        ASSERT_EQ(device_open_unit(zibel_type_code, i, row, 0), 1);
        device_keep_units(zibel_type_code, 0);
        return;
      }
    FAIL() << serial << " not listed";
  }
  // Both channels of the row in use, feeding new parameters.
  zibel_settings& use_channels(int row) {
    zibel_settings* s = zibel_record(row);
    EXPECT_NE(s, nullptr);
    s->channel[0] = {1, 0, define("T", "\xB0" "C")};
    s->channel[1] = {1, 0, define("RH", "%")};
    return *s;
  }
  // Runs sampling passes until a new reading of the parameter comes.
  bool read_new(int row, int param) {
    param_store_reading(param, 999.0f, 0);
    return run_until([row] { zibel_device_request(row); }, [param] { return reading(param) != 999.0f; });
  }

  struct plugged {
    std::shared_ptr<zibel_unit> model;
    std::shared_ptr<sim::usb::unit> unit;
  };
  std::vector<plugged> probes_;
};

TEST_F(Zibel, ProbesAreListedAndOneOpensIntoARowWithItsProcedure) {
  probe("ZB1");
  probe("ZB2");
  ASSERT_EQ(device_count_units(zibel_type_code), 2);
  char text[256];
  ASSERT_EQ(device_unit_serial(zibel_type_code, 1, text, sizeof text), 1);
  EXPECT_STREQ(text, "ZB2");
  EXPECT_EQ(device_unit_variant(zibel_type_code, 1, text, sizeof text), zibel_variant);
  EXPECT_EQ(std::string(text), lang_text(901));
  EXPECT_EQ(device_variant_name(zibel_type_code, 7, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), lang_text(293));

  ASSERT_EQ(device_open_unit(zibel_type_code, 1, 0, 0), 1);
  const converter_row& r = converter_table[0];
  EXPECT_EQ(r.type_code, zibel_type_code);
  EXPECT_STREQ(r.serial, "ZB2");
  EXPECT_EQ(r.variant, zibel_variant);
  EXPECT_TRUE(r.is_open);
  EXPECT_EQ(r.reconnect_proc, zibel_device_reconnect);
  ASSERT_NE(zibel_record(0), nullptr);
  // Keeping the row's probe drops the other, which is then free to open again.
  device_keep_units(zibel_type_code, 1);
  ASSERT_EQ(zibel_binding().units().size(), 1u);
  EXPECT_EQ(zibel_binding().free_unit_count(), 0);
  EXPECT_EQ(device_count_units(zibel_type_code), 1) << "ZB1 opens again";

  // The unit information of the row's probe, one labelled line each.
  const std::string info = zibel_binding().unit_info_text(int16_t(r.port));
  EXPECT_NE(info.find("Driver Version: 1, 3, 0, 0\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Unit Variant: 1\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Serial and Batch: ZB2\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Cal Date: 2026-03-01"), std::string::npos) << info;
}

TEST_F(Zibel, NoProbeListsNothingAndLeavesTheDriverUnloaded) {
  EXPECT_EQ(device_count_units(zibel_type_code), 0);
  EXPECT_FALSE(zibel_binding().driver_loaded());
  int16_t percent = 0;
  int32_t count = -1;
  int result = 0;
  ASSERT_TRUE(run_until([&] { result = device_enum_step(zibel_type_code, &percent, &count); },
                        [&] { return result != 0; }));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(zibel_binding().driver_loaded());
}

TEST_F(Zibel, BothChannelsReadTheProbesPairInCelsiusAndFahrenheit) {
  probe("ZB1", 7000, 1500);
  open_row(0, "ZB1");
  zibel_settings& s = use_channels(0);
  ASSERT_TRUE(read_new(0, s.channel[0].param_no));
  EXPECT_NEAR(reading(s.channel[0].param_no), 30.36f, 1e-4);
  EXPECT_NEAR(reading(s.channel[1].param_no), humidity_of(7000, 1500), 1e-4);

  // A pair already collected stores nothing.
  param_store_reading(s.channel[0].param_no, 999.0f, 0);
  zibel_device_request(0);
  EXPECT_EQ(reading(s.channel[0].param_no), 999.0f);

  prefs.fahrenheit = true;
  ASSERT_TRUE(read_new(0, s.channel[0].param_no));
  EXPECT_EQ(reading(s.channel[0].param_no), temperature_of(7000) * 1.8f + 32);
  // A channel not in use is not stored.
  s.channel[1].enabled = 0;
  param_store_reading(s.channel[1].param_no, 999.0f, 0);
  ASSERT_TRUE(read_new(0, s.channel[0].param_no));
  EXPECT_EQ(reading(s.channel[1].param_no), 999.0f);
}

TEST_F(Zibel, ALostProbeReadsInvalidAndIsFoundAgainByItsSerial) {
  auto m = probe("ZB1", 7000, 1500);
  open_row(0, "ZB1");
  zibel_settings& s = use_channels(0);
  ASSERT_TRUE(read_new(0, s.channel[1].param_no));

  unplug(m);
  ASSERT_TRUE(run_until([] { zibel_device_request(0); }, [] { return converter_table[0].link_state == link_lost; }))
      << "the probe's failed exchange makes the row lost";
  device_disconnect(0);
  EXPECT_EQ(converter_table[0].link_state, link_closed);
  zibel_device_request(0);
  EXPECT_LT(reading(s.channel[0].param_no), -9e29f);
  EXPECT_LT(reading(s.channel[1].param_no), -9e29f);

  // Another product's arrival is not this binding's; a probe of another
  // serial is opened, found not to match and closed again.
  EXPECT_EQ(zibel_device_reconnect(converter_table, 0, nullptr, platform::constants::usb_pid_orrin), 0);
  probe("ZB9");
  EXPECT_EQ(zibel_device_reconnect(converter_table, 0, nullptr, -1), 0);
  EXPECT_EQ(device_count_units(zibel_type_code), 1) << "ZB9 was closed again";
  zibel_device_drop_units();

  m->set_signal(7100, 1600);
  replug(m);
  ASSERT_EQ(zibel_device_reconnect(converter_table, 0, nullptr, platform::constants::usb_pid_zibel), 1);
  converter_table[0].link_state = link_normal;  // as the lost-contact window does
  ASSERT_TRUE(read_new(0, s.channel[1].param_no));
  EXPECT_NEAR(reading(s.channel[0].param_no), temperature_of(7100), 1e-4);
  EXPECT_NEAR(reading(s.channel[1].param_no), humidity_of(7100, 1600), 1e-4);
  ASSERT_EQ(zibel_binding().units().size(), 1u);
  EXPECT_EQ(zibel_binding().units()[0].row, 0);
  EXPECT_EQ(zibel_binding().units()[0].handle, converter_table[0].port);
}

TEST_F(Zibel, ClosingTheLastRowFreesTheDriverAndDeletesItsParameters) {
  probe("ZB1");
  open_row(0, "ZB1");
  use_channels(0);
  EXPECT_EQ(param_count(), 2);
  device_close(0);
  EXPECT_EQ(param_count(), 0);
  EXPECT_EQ(zibel_record(0), nullptr);
  EXPECT_FALSE(zibel_binding().driver_loaded());
}

TEST_F(Zibel, SettingsSectionsComeBackAndDamagedNumbersReadAsNone) {
  probe("ZB1");
  open_row(0, "ZB1");
  zibel_settings& s = use_channels(0);
  s.channel[1].filter_enable = 1;
  const int rh = s.channel[1].param_no;
  zibel_device_save_settings();
  // The humidity channel of the first row is "Unit 1 Channel 1".
  EXPECT_TRUE(profile_read_bool("Unit 1 Channel 1", "Enabled", false));
  EXPECT_EQ(profile_read_int("Unit 1 Channel 1", "ParamNo", -1), rh);
  EXPECT_TRUE(profile_read_bool("Unit 1 Channel 1", "FilterEnable", false));
  EXPECT_FALSE(profile_read_bool("Unit 1 Channel 0", "FilterEnable", true));
  s.channel[1] = {};
  zibel_device_load_settings();
  EXPECT_EQ(s.channel[1].enabled, 1);
  EXPECT_EQ(s.channel[1].filter_enable, 1);
  EXPECT_EQ(s.channel[1].param_no, rh);
  profile_write_int("Unit 1 Channel 1", "ParamNo", -40);
  zibel_device_load_settings();
  EXPECT_EQ(s.channel[1].param_no, 0);
}

TEST_F(Zibel, TheChannelListNamesTheProbeAndProposesNamesWithItsSerial) {
  probe("ZB1");
  open_row(0, "ZB1");
  sampling.multi_converter = true;
  const std::string dir = std::string(::testing::TempDir()) + "zibel-dialogs/";
  std::filesystem::create_directories(dir);
  // The titles the dialogs show, as the script finds them.
  static std::string titles;
  titles.clear();
  platform::ui::driver::add_action("title", [](const std::vector<std::string>& a) {
    titles += platform::ui::window_text(platform::ui::find_dialog(std::stoi(a.at(0)))) + "|";
    return std::string();
  });
  // Edit the humidity channel, keep its proposed name, OK: a "%" parameter
  // named after the probe. Then delete it and cancel the list: it stays deleted.
  const int ok = with_script("dialog 2071 select 903 1\nsnapshot 2071 " + dir + "2071.png\ntitle 2071\n"
                             "dialog 2071 press 907\nsnapshot 2070 " + dir + "2070.png\ntitle 2070\n"
                             "dialog 2070 check 904\ndialog 2070 press 1\ndialog 2071 press 1\n",
                             [] { return zibel_device_setup(nullptr, 0); });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(titles, lang_text(901) + "|Edit " + lang_text(901) + " Channel|");
  zibel_settings& s = *zibel_record(0);
  ASSERT_EQ(s.channel[1].enabled, 1);
  EXPECT_EQ(s.channel[1].filter_enable, 1);
  EXPECT_STREQ(param_name(s.channel[1].param_no), "ZB1 Humidity");
  EXPECT_STREQ(param_units(s.channel[1].param_no), "%");
  EXPECT_EQ(s.channel[0].enabled, 0);
  for (const char* id : {"2071", "2070"}) EXPECT_TRUE(std::filesystem::exists(dir + id + ".png")) << id;
  EXPECT_EQ(with_script("dialog 2071 select 903 1\ndialog 2071 press 902\ndialog 2071 press 2\n",
                        [] { return zibel_device_setup(nullptr, 0); }),
            0);
  EXPECT_EQ(s.channel[1].enabled, 0);
  EXPECT_EQ(param_count(), 0);
  sampling.multi_converter = false;
}

// Editing a parameter from outside the list (as the monitor does) edits the
// channel that feeds it: the humidity parameter keeps its percent range
// and name, whichever channel the list had selected.
TEST_F(Zibel, EditingAParameterEditsTheChannelThatFeedsIt) {
  probe("ZB1");
  open_row(0, "ZB1");
  zibel_settings& s = use_channels(0);
  ASSERT_EQ(with_script("dialog 2071 select 903 0\ndialog 2071 press 907\ndialog 2070 press 1\ndialog 2071 press 1\n",
                        [] { return zibel_device_setup(nullptr, 0); }),
            1);
  ASSERT_EQ(with_script("dialog 2070 press 1\n", [&] { return zibel_device_edit_param(nullptr, s.channel[1].param_no); }),
            1);
  EXPECT_STREQ(param_name(s.channel[1].param_no), "RH");
  EXPECT_STREQ(param_units(s.channel[1].param_no), "%");
  EXPECT_EQ(param_slot(s.channel[1].param_no)->input_range.max, 100.0f);
  EXPECT_EQ(with_script("", [] { return zibel_device_edit_param(nullptr, 77); }), 0) << "no channel feeds it";

  // The temperature preference changed: the temperature parameter takes its range.
  prefs.fahrenheit = true;
  device_update_units();
  EXPECT_STREQ(param_units(s.channel[0].param_no), "\xB0" "F");
  EXPECT_EQ(param_slot(s.channel[0].param_no)->input_range.max, 160.0f);
  EXPECT_STREQ(param_units(s.channel[1].param_no), "%");
}

}  // namespace
