// The Sennet row's dialogs driven by the ui script on a row of its own (no
// unit needed): the channel list with an input's dialog, a pair made and
// split again, a digital line with texts of its own, the streaming dialog's
// timing check, the dialog that feeds a parameter, and each dialog's
// picture.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/bindings/enumerated/sennet.h"
#include "app/core/datafile_test_util.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/sampling.h"
#include "platform/testing/script.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui_driver.h"

namespace {

using platform::testing::with_script;

class SennetDialogs : public datafile_testing::DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    use(24);
  }
  void TearDown() override {
    platform::ui::driver::stop();
    delete s_;
    converter_row_clear(0);
    param_table_clear();
    DataFileTest::TearDown();
  }
  void use(int variant) {
    delete s_;
    converter_count = 1;
    converter_table[0].type_code = sennet_type_code;
    converter_table[0].is_open = 1;
    std::snprintf(converter_table[0].serial, sizeof converter_table[0].serial, "SN1");
    converter_table[0].settings = s_ = sennet_new_settings(variant);
  }
  static int setup() { return sennet_device_setup(nullptr, 0); }
  sennet_settings* s_ = nullptr;
};

TEST_F(SennetDialogs, AnInputIsSetUpAndPairedWithItsNeighbour) {
  sampling.mode = 1;
  // Input 2 first, then input 1 made differential: input 2's parameter is
  // parked; single-ended again, the same definition comes back.
  EXPECT_EQ(with_script("dialog 2096 dblclick 903 1\n"
                        "dialog 2097 set 901 Second\n"
                        "dialog 2097 select 903 2\n"
                        "dialog 2097 select 216 3\n"
                        "dialog 2097 press 1\n"
                        "dialog 2096 select 903 0\n"
                        "dialog 2096 press 907\n"
                        "dialog 2097 set 901 Bridge\n"
                        "dialog 2097 check 906\n"
                        "dialog 2097 press 1\n"
                        "dialog 2096 check 1902\n"
                        "dialog 2096 press 1\n",
                        setup),
            0);
  EXPECT_EQ(s_->analog[0].enabled, 1);
  EXPECT_EQ(s_->analog[0].single_ended, 0);
  EXPECT_EQ(s_->analog[0].range, 6) << "the first entry is the smallest range";
  EXPECT_STREQ(param_name(s_->analog[0].param_no), "Bridge");
  EXPECT_EQ(s_->analog[1].available, 0);
  EXPECT_EQ(s_->analog[1].param_no, 0);
  EXPECT_STREQ(s_->analog[1].parked_param.name, "Second");
  EXPECT_EQ(s_->mains_60hz, 1);
  EXPECT_EQ(s_->reconfigure, 1);
  EXPECT_EQ(param_count(), 1);

  // The list shows the pair, and Delete of input 1 splits it again.
  std::string second_use;
  platform::ui::driver::add_action("second-use", [&](const std::vector<std::string>&) {
    second_use = platform::ui::listview_cell(platform::ui::find_dialog(2096), 903, 1, 1);
    return std::string();
  });
  // The rows are filled by messages the dialog posts to itself: wait until they have come.
  platform::ui::driver::add_condition("rows-filled", [] {
    const auto dialog = platform::ui::find_dialog(2096);
    return dialog && !platform::ui::listview_cell(dialog, 903, 1, 1).empty() &&
           platform::ui::listview_cell(dialog, 903, 1, 1) != lang_text(98);
  });
  with_script("wait rows-filled 5000\ndialog 2096 select 903 0\nsecond-use\ndialog 2096 press 902\ndialog 2096 press 2\n",
              setup);
  EXPECT_EQ(second_use, lang_text(100));
  EXPECT_EQ(s_->analog[0].enabled, 0);
  EXPECT_EQ(s_->analog[0].single_ended, 1);
  EXPECT_EQ(s_->analog[1].available, 1);
  ASSERT_NE(s_->analog[1].param_no, 0);
  EXPECT_STREQ(param_name(s_->analog[1].param_no), "Second");
  EXPECT_EQ(s_->analog[1].range, 4);
  EXPECT_EQ(s_->analog[1].conversion_time, 3);
}

TEST_F(SennetDialogs, TheSmallVariantOffersTwoRangesAndKeepsItsCaption) {
  use(20);
  sampling.mode = 0;
  std::string title, count;
  platform::ui::driver::add_action("look", [&](const std::vector<std::string>&) {
    hwnd d = platform::ui::find_dialog(2097);
    title = platform::ui::window_text(d);
    count = std::to_string(platform::ui::list_count(d, 903));
    return std::string();
  });
  with_script("dialog 2096 dblclick 903 2\nlook\ndialog 2097 press 1\ndialog 2096 press 1\n", setup);
  EXPECT_EQ(count, "2");
  EXPECT_EQ(title, "Sennet 20 input");
  EXPECT_EQ(s_->analog[2].range, 1);
  use(24);
  with_script("dialog 2096 dblclick 903 2\nlook\ndialog 2097 press 2\ndialog 2096 press 1\n", setup);
  EXPECT_EQ(count, "7");
  EXPECT_EQ(title, "Sennet 24 input");
}

TEST_F(SennetDialogs, ADigitalLineWithTextsOfItsOwn) {
  sampling.mode = 1;
  with_script("dialog 2096 dblclick 903 17\n"
              "dialog 2100 set 901 Door\n"
              "dialog 2100 check 225\n"
              "dialog 2100 set 226 Open\n"
              "dialog 2100 set 227 Shut\n"
              "dialog 2100 press 1\n"
              "dialog 2096 press 1\n",
              setup);
  const sennet_digital_channel& d = s_->digital[1];
  EXPECT_EQ(d.status, 0);
  ASSERT_NE(d.param_no, 0);
  EXPECT_STREQ(param_name(d.param_no), "Door");
  param_range r;
  ASSERT_TRUE(param_copy_display_range(r, d.param_no));
  EXPECT_EQ(r.is_boolean, 1);
  EXPECT_STREQ(r.high_text, "Open");
  EXPECT_STREQ(r.low_text, "Shut");
  EXPECT_EQ(s_->digital_update, 1);
  // The line's parameter opens its dialog.
  EXPECT_EQ(with_script("dialog 2100 check 223\ndialog 2100 press 1\n",
                        [&] { return sennet_device_edit_param(nullptr, d.param_no); }),
            1);
  ASSERT_TRUE(param_copy_display_range(r, d.param_no));
  EXPECT_EQ(r.is_boolean, 0);
  EXPECT_EQ(sennet_device_edit_param(nullptr, d.param_no + 1), 0) << "no line or input feeds it";
}

TEST_F(SennetDialogs, TheStreamingTimingIsChecked) {
  const struct {
    int32_t scan, c;
    bool keep_scan;
    int inputs;
    sennet_timing want;
  } cases[] = {
      {1000, 4, true, 3, {1000, 2, false, false, true}},   // conversion time shortened
      {1000, 2, true, 3, {1000, 2, true, false, false}},   // then it fits
      {1000, 4, false, 3, {1983, 4, false, true, false}},  // scan time lengthened
      {900, 4, true, 16, {976, 0, false, true, true}},     // not even the shortest fits
      {50, 0, true, 0, {50, 0, true, false, false}},       // no input: nothing to fit
  };
  for (const auto& c : cases) {
    const sennet_timing t = sennet_check_timing(c.scan, c.c, c.keep_scan, c.inputs, 0);
    SCOPED_TRACE(std::to_string(c.scan) + " ms, " + std::to_string(c.inputs) + " inputs");
    EXPECT_EQ(t.scan, c.want.scan);
    EXPECT_EQ(t.c, c.want.c);
    EXPECT_EQ(t.accepted, c.want.accepted);
    EXPECT_EQ(t.scan_note, c.want.scan_note);
    EXPECT_EQ(t.time_note, c.want.time_note);
  }
  // A minimum above 0 is never passed.
  EXPECT_EQ(sennet_check_timing(100, 4, true, 3, 2).c, 0);
}

TEST_F(SennetDialogs, TheStreamingDialogStaysOpenUntilTheTimingFits) {
  sampling.mode = 2;
  for (int i : {0, 3, 5}) s_->analog[i].enabled = 1;
  s_->conversion_time_streaming = 4;
  s_->scan_time = 1000;
  bool note = false;
  platform::ui::driver::add_action("note", [&](const std::vector<std::string>&) {
    note = platform::ui::is_visible(platform::ui::dialog_item(platform::ui::find_dialog(2098), 233));
    return std::string();
  });
  // The first OK shortens the conversion time and shows why; the second accepts.
  EXPECT_EQ(with_script("dialog 2098 set 914 300\ndialog 2098 press 1\nnote\ndialog 2098 press 1\n", setup), 0);
  EXPECT_TRUE(note);
  EXPECT_EQ(s_->conversion_time_streaming, 2);
  EXPECT_EQ(s_->scan_time, 1000);
  EXPECT_EQ(sampling.interval, 1000);
  EXPECT_EQ(sampling.time_units, units_ms);
  EXPECT_EQ(sampling.max_samples, 300);
  // A scan time of 50 ms is refused: the dialog stays open (Cancel ends it).
  with_script("dialog 2098 set 910 50\ndialog 2098 press 1\nnote\ndialog 2098 press 2\n", setup);
  EXPECT_EQ(s_->scan_time, 183) << "the shortest the three inputs can have";
}

// Pictures of every dialog, for a person to look at (kept in the test's
// temporary folder, named in the output).
TEST_F(SennetDialogs, EachDialogCanBeShown) {
  const std::string dir = ::testing::TempDir() + "sennet-dialogs/";
  std::filesystem::create_directories(dir);
  sampling.mode = 1;
  s_->analog[0].enabled = 1;
  int number = 0;
  param_define(sennet_range_record(6), 0, "Bridge", number);
  s_->analog[0].param_no = number;
  s_->analog[0].single_ended = 0;
  s_->analog[1].available = 0;
  s_->digital[0].status = 0;
  s_->digital[2].status = 1;
  // Each picture after an action, so that the dialog's posted refreshes have been handled.
  with_script("dialog 2096 select 903 0\nsnapshot 2096 " + dir + "2096.png\n"
              "dialog 2096 dblclick 903 0\ndialog 2097 set 901 Bridge\nsnapshot 2097 " + dir + "2097.png\ndialog 2097 press 2\n"
              "dialog 2096 dblclick 903 16\ndialog 2100 check 225\nsnapshot 2100 " + dir + "2100.png\ndialog 2100 press 2\n"
              "dialog 2096 press 2\n",
              setup);
  sampling.mode = 2;
  with_script("dialog 2098 select 903 2\ndialog 2098 set 910 50\ndialog 2098 press 1\nsnapshot 2098 " + dir + "2098.png\n"
              "dialog 2098 dblclick 903 2\ndialog 2101 set 901 Third\nsnapshot 2101 " + dir + "2101.png\ndialog 2101 press 2\n"
              "dialog 2098 press 2\n",
              setup);
  for (const char* id : {"2096", "2097", "2098", "2100", "2101"})
    EXPECT_TRUE(std::filesystem::exists(dir + id + ".png")) << dir << id << ".png";
  std::printf("dialog pictures in %s\n", dir.c_str());
}

}  // namespace
