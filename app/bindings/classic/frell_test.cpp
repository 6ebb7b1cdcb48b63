// The Frell binding with the real frell32 driver and a simulated logger.
#include <gtest/gtest.h>

#include "app/bindings/classic/serial_binding_test_support.h"
#include "app/core/bindings.h"
#include "app/core/profile_helpers.h"

namespace {

using namespace serial_binding_testing;
using sim::serial::frell_model;

class Frell : public SerialBindingTest {};

// Eight channels and the cold junction, nine replies a cycle, each at
// 95 % of its 1000 ms window: the readings stay valid.
TEST_F(Frell, NineSlotsAnsweringLateInTheirWindowsStayValid) {
  sim::serial::logger& l = attach<frell_model>(15);
  ASSERT_EQ(open(0, frell_type_code, 15), 1) << converter_table[0].status_text;
  frell_settings& s = *frell_record(0);
  std::vector<int> params;
  for (int c = 0; c <= frell_cold_junction; ++c) {
    s.channel[c] = {1, 'X', 0, 1, define_param(("C" + std::to_string(c + 1)).c_str())};
    params.push_back(s.channel[c].param_no);
  }
  s.reconfigure = 1;
  l.set_reply_share(95);
  expect_no_invalid_over_a_cycle(params, s.last_cycle);
}

TEST_F(Frell, ReadsThermocouplesMillivoltsAndTheColdJunction) {
  sim::serial::logger& l = attach<frell_model>(11);
  l.with<frell_model>([](frell_model& m) { m.reading[0] = 1000; m.reading[2] = 0; });
  ASSERT_EQ(open(0, frell_type_code, 11), 1) << converter_table[0].status_text;
  frell_settings& s = *frell_record(0);
  EXPECT_EQ(s.resolution, 16);
  EXPECT_EQ(s.resolution_selectable, 1);
  s.channel[0] = {1, 'X', 0, 1, define_param("mV")};
  s.channel[2] = {1, 'K', 0, 1, define_param("K")};
  s.channel[frell_cold_junction] = {1, 'K', 0, 1, define_param("CJ")};
  s.resolution = 12;
  s.reconfigure = 1;
  const struct {
    bool fahrenheit;
    float k, cj;
  } cases[] = {{false, 25.0f, 25.0f}, {true, 77.0f, 77.0f}};
  for (const auto& c : cases) {
    prefs.fahrenheit = c.fahrenheit;
    param_store_reading(s.channel[2].param_no, 0.0f, 0.0f);
    param_store_reading(s.channel[frell_cold_junction].param_no, 0.0f, 0.0f);
    // A thermocouple reading nothing is at the cold junction, 25 degrees;
    // type X is 908 microvolts at 12 bits, also in Fahrenheit.
    EXPECT_TRUE(request_until([&] {
      return reads(s.channel[2].param_no, c.k) && reads(s.channel[frell_cold_junction].param_no, c.cj) &&
             reads(s.channel[0].param_no, 0.908f, 1e-5f);
    })) << param_slot(s.channel[0].param_no)->last_reading << " " << param_slot(s.channel[2].param_no)->last_reading;
  }
  l.with<frell_model>([](frell_model& m) { EXPECT_EQ(m.last_code & 0x1F, 0x10) << int(m.last_code); });
}

TEST_F(Frell, SettingsLoadClampedAndAChannelSetToNoneLosesItsSection) {
  attach<frell_model>(12);
  ASSERT_EQ(open(0, frell_type_code, 12), 1);
  frell_settings& s = *frell_record(0);
  profile_write_int("Unit 1", "Resolution", 40);
  profile_write_bool("Unit 1 Channel 3", "Enabled", true);
  profile_write_int("Unit 1 Channel 3", "TcType", 'Q');
  profile_write_int("Unit 1 Channel 3", "FilterFactor", 0);
  profile_write_int("Unit 1 Channel 3", "ParamNo", 3);
  frell_device_load_settings();
  EXPECT_EQ(s.resolution, 16);
  EXPECT_EQ(s.channel[2].enabled, 1);
  EXPECT_EQ(s.channel[2].tc_type, ' ');
  EXPECT_EQ(s.channel[2].filter_factor, 1);
  EXPECT_EQ(s.channel[2].param_no, 3);
  profile_write_int("Unit 1", "Resolution", 2);
  profile_write_int("Unit 1 Channel 3", "FilterFactor", 500);
  frell_device_load_settings();
  EXPECT_EQ(s.resolution, 13);
  EXPECT_EQ(s.channel[2].filter_factor, 100);

  // The dialog: type K, then none with OK: off, no parameter, no section.
  s.channel[2] = {};
  EXPECT_EQ(run_dialog("dialog 2008 select 903 2\ndialog 2008 press 907\n"
                       "dialog 2006 select 902 2\ndialog 2006 press 1\n"
                       "dialog 2008 select 401 1\ndialog 2008 press 1\n",
                       [] { return frell_device_setup(nullptr, 0); }),
            1);
  EXPECT_EQ(s.channel[2].tc_type, 'K');
  EXPECT_EQ(s.resolution, 14);
  EXPECT_EQ(s.reconfigure, 1);
  const int p = s.channel[2].param_no;
  ASSERT_NE(p, 0);
  EXPECT_EQ(run_dialog("dialog 2006 select 902 0\ndialog 2006 press 1\n",
                       [p] { return frell_device_edit_param(nullptr, p); }),
            1);
  EXPECT_EQ(s.channel[2].enabled, 0);
  EXPECT_EQ(param_count(), 0);
  frell_device_save_settings();
  EXPECT_EQ(profile_read_int("Unit 1 Channel 3", "TcType", -1), -1);
  EXPECT_EQ(profile_read_int("Unit 1", "Resolution", 0), 14);
}

TEST_F(Frell, ClosingDeletesTheColdJunctionParameterToo) {
  attach<frell_model>(13);
  ASSERT_EQ(open(0, frell_type_code, 13), 1);
  EXPECT_EQ(run_dialog("dialog 2008 select 903 8\ndialog 2008 press 907\ndialog 2074 press 1\ndialog 2008 press 1\n",
                       [] { return frell_device_setup(nullptr, 0); }),
            1);
  const int cj = frell_record(0)->channel[frell_cold_junction].param_no;
  ASSERT_NE(cj, 0);
  EXPECT_STREQ(param_name(cj), "Cold Junction");
  device_close(0);
  EXPECT_EQ(param_count(), 0);
  EXPECT_FALSE(frell_driver_loaded());
}

}  // namespace

namespace {

using namespace serial_binding_testing;
using sim::serial::frell_model;
namespace ui = platform::ui;

class FrellDialogs : public SerialBindingTest {};

TEST_F(FrellDialogs, AUnitWithoutResolutionsGreysTheChoiceAndUnappliedChangesAskFirst) {
  sim::serial::logger& l = attach<frell_model>(14);
  l.with<frell_model>([](frell_model& m) { m.version = 0x020A; });
  ASSERT_EQ(open(0, frell_type_code, 14), 1);
  EXPECT_EQ(frell_record(0)->resolution_selectable, 0);
  bool combo_enabled = true, apply_enabled = false;
  ui::driver::add_action("grab-list", [&](const std::vector<std::string>&) {
    combo_enabled = ui::is_enabled(ui::dialog_item(ui::find_dialog(2008), 401));
    return std::string();
  });
  ui::driver::add_action("grab-apply", [&](const std::vector<std::string>&) {
    apply_enabled = ui::is_enabled(ui::dialog_item(ui::find_dialog(2006), 110));
    return std::string();
  });
  // A new channel has changes pending: Parameter asks; Cancel stops there
  // (no parameter made); Apply takes the changes; then Parameter asks no more.
  ui::clear_shown_boxes();
  EXPECT_EQ(run_dialog("grab-list\ndialog 2008 select 903 0\ndialog 2008 press 907\n"
                       "dialog 2006 select 902 2\ngrab-apply\n"
                       "answer cancel\ndialog 2006 press 905\n"
                       "dialog 2006 press 110\ndialog 2006 press 905\ndialog 2021 press 2\n"
                       "dialog 2006 press 1\ndialog 2008 press 1\n",
                       [] { return frell_device_setup(nullptr, 0); }),
            1);
  EXPECT_FALSE(combo_enabled);
  EXPECT_TRUE(apply_enabled);
  ASSERT_EQ(ui::shown_boxes().size(), 1u) << "asked once";
  EXPECT_EQ(ui::shown_boxes()[0].text, "The changes have not been applied. Apply them now?");
  EXPECT_EQ(frell_record(0)->channel[0].tc_type, 'K');
  EXPECT_EQ(param_count(), 1);
}

}  // namespace
