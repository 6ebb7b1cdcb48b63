// The USB Frell binding against the stand-in of its driver (loaded by file
// name from the program folder, its units from a simulation file) on a
// clock the test moves: the driver's version, units found and refused by
// variant, the channels sent and one value each per completed cycle (none
// without a new cycle, Fahrenheit but never for millivolts), a unit lost
// and found again, the settings sections with bad values, and the channel
// dialogs with the typed filter factor.
#include "app/bindings/enumerated/usbfrell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/bindings/enumerated/binding_test_util.h"
#include "app/core/datafile_test_util.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/sampling.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"
#include "platform/simfile/simfile.h"
#include "platform/testing/script.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

namespace {

namespace pd = platform::dynlib;
namespace ui = platform::ui;
using enumerated_testing::reading;
using platform::testing::with_script;

using enumerated_testing::manual_clock;

class UsbFrell : public datafile_testing::DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    // The clock is replaced before a unit can be opened, so cycle times count from the test's
    // clock and not from real time.
    platform::clock::set_source(&clock_);
    auto r = pd::load(TARVEL_BIN_DIR "/usbfrell.so");
    ASSERT_NE(r.lib, nullptr) << r.detail;
    standin_ = r.lib;
    prefs.fahrenheit = false;
  }
  void TearDown() override {
    // The order matters. The dialog driver stops first, then rows are closed while their table
    // entries still hold the handle and the record, and the entries are cleared after that.
    ui::driver::stop();
    for (int r = 0; r < converter_rows; ++r) usbfrell_device_close(r);
    usbfrell_device_drop_units();
    for (int r = 0; r < converter_rows; ++r) converter_row_clear(r);
    converter_count = 0;
    param_table_clear();
    prefs.fahrenheit = false;
    sampling.multi_converter = false;
    if (standin_) {
      // The simulation has a thread of its own, so it is stopped before the library is freed;
      // otherwise that thread could run code that is no longer mapped.
      pd::bind<void (*)()>(standin_, "tarvel_sim_stop")();
      pd::free(standin_);
    }
    // The source points at a member of this fixture and would dangle once the test object is
    // destroyed.
    platform::clock::set_source(nullptr);
    DataFileTest::TearDown();
  }

  void sim(const std::string& text) {
    const std::string file = path("usbfrell.sim");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the simulation loads it.
    std::ofstream(file) << text;
    ASSERT_TRUE(platform::simfile::load(file)) << text;
  }

  // Finds the units and opens the one with `serial` into `row`.
  void open_row(int row, const std::string& serial) {
    const int n = usbfrell_device_count_units();
    char text[80];
    bool opened = false;
    // The unit is looked up by serial because its index follows the search result: in the
    // lost-unit test UF1 is the second unit listed. The loop ends at the first unit that opens.
    for (int i = 0; i < n && !opened; ++i)
      if (usbfrell_device_unit_serial(i, text, sizeof text) && serial == text)
        opened = usbfrell_device_open_unit(i, row, 0) == 1;
    ASSERT_TRUE(opened) << serial;
    // The rest of the search result is let go here, since the open above was told not to drop it.
    usbfrell_device_keep_units(1);
    converter_count = std::max(converter_count, row + 1);
  }

  // Enables channel c with type `letter` and a new parameter; its number.
  static int enable(usbfrell_settings& s, int c, char letter, bool filter = false, int16_t factor = 2) {
    // Writes the record directly, as the channel dialog would leave it. The parameter takes its
    // range from the type letter, and `changed` makes the next request send the channels to the
    // unit again, even when it is already running.
    usbfrell_channel& ch = s.channel[c];
    ch.enabled = 1;
    ch.type = letter;
    ch.filter = filter ? 1 : 0;
    ch.factor = factor;
    param_range range;
    EXPECT_TRUE(usbfrell_range(c, letter, range));
    int number = 0;
    EXPECT_EQ(param_define(range, 0, ("ch" + std::to_string(c)).c_str(), number), 1);
    ch.param_no = number;
    s.changed = 1;
    return number;
  }

  manual_clock clock_;
  pd::library* standin_ = nullptr;
};

TEST_F(UsbFrell, TheDriverIsTakenFromItsMinimumVersion) {
  const struct {
    const char* version;
    bool loads;
  } cases[] = {{"1.2.9.9", false}, {"1.3.0.0", true}, {"2.0.0.0", true}};
  for (const auto& c : cases) {
    sim(std::string("usbfrell driver version=") + c.version + "\nusbfrell A serial=UF1\n");
    ui::clear_shown_boxes();
    EXPECT_EQ(usbfrell_device_count_units(), c.loads ? 1 : 0) << c.version;
    if (!c.loads) {
      ASSERT_EQ(ui::shown_boxes().size(), 1u) << c.version;
      EXPECT_EQ(ui::shown_boxes()[0].text, lang_format(356, "s", "usbfrell.dll"));
    }
    // Dropping the units makes the next pass search afresh against its own simulated version.
    usbfrell_device_drop_units();
  }
}

TEST_F(UsbFrell, UnitsAreFoundAndAnUnknownVariantIsRefused) {
  sim("usbfrell A serial=UF1\nusbfrell B serial=UF2 variant=5\n");
  ASSERT_EQ(usbfrell_device_count_units(), 2);
  char text[256];
  ASSERT_EQ(usbfrell_device_unit_serial(0, text, 80), 1);
  EXPECT_STREQ(text, "UF1");
  EXPECT_EQ(usbfrell_device_unit_variant(0, text, sizeof text), 3);
  EXPECT_EQ(text, lang_text(803));
  // Variant 5 is still counted and listed, but its variant reads 0 and its name becomes the text
  // of the refusal.
  EXPECT_EQ(usbfrell_device_unit_variant(1, text, sizeof text), 0);
  EXPECT_EQ(text, lang_text(293));
  ui::clear_shown_boxes();
  // Refused with a box. The rest is not dropped here, so index 0 is still valid for the next open.
  EXPECT_EQ(usbfrell_device_open_unit(1, 0, 0), 0);
  ASSERT_EQ(ui::shown_boxes().size(), 1u);
  EXPECT_EQ(ui::shown_boxes()[0].text, lang_text(293));
  EXPECT_EQ(usbfrell_device_open_unit(0, 0, 1), 1);
  EXPECT_EQ(converter_table[0].type_code, usbfrell_type_code);
  EXPECT_STREQ(converter_table[0].serial, "UF1");
  EXPECT_EQ(usbfrell_binding().units().size(), 1u) << "the other unit dropped";
  // The asynchronous search finds it too.
  usbfrell_device_close(0);
  sim("usbfrell A serial=UF1\n");
  int16_t percent = 0;
  int32_t count = 0;
  int r = 0;
  // A step returns 0 while the search is still going. Time has to be moved by hand, and the bound
  // of 1000 steps of 10 ms keeps a search that never ends from hanging the test.
  for (int n = 0; n < 1000 && (r = usbfrell_device_enum_step(&percent, &count)) == 0; ++n) clock_.advance(10);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(count, 1);
}

TEST_F(UsbFrell, EachCompletedCycleGivesOneValuePerChannel) {
  sim("usbfrell A serial=UF1 temp=20 cj=22.5 step=1 cycle=900\n");
  open_row(0, "UF1");
  usbfrell_settings& s = *usbfrell_record(0);
  const int cj = enable(s, 0, 'K');
  const int k1 = enable(s, 1, 'K');
  const int x2 = enable(s, 2, 'X');
  const int f3 = enable(s, 3, 'J', true, 4);
  usbfrell_device_request(0);  // sends the set-up and starts the unit
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.changed, 0);
  // Cycles last 900 ms, so at 2710 ms three are complete; the extra 10 ms keeps the moment off the
  // boundary.
  clock_.advance(900 * 3 + 10);  // cycles 0, 1 and 2 done
  usbfrell_device_request(0);
  EXPECT_EQ(s.last_cycle, 3);
  EXPECT_FLOAT_EQ(reading(cj), 22.5f);
  // The simulated value is the base plus the channel number plus the step times the cycle: 20 + 1
  // + 2 = 23. This is the newest of the three cycles, not their mean of 22.
  EXPECT_FLOAT_EQ(reading(k1), 20 + 1 + 2);
  // Type X gives millivolts, simulated as the channel number plus 0.1 for each cycle.
  EXPECT_FLOAT_EQ(reading(x2), 2 + 2 * 0.1f);
  // Filtered with factor 4 over cycles 0..2 of 23, 24, 25.
  const double y = 23 + (24 - 23) / 4.0, y2 = y + (25 - y) / 4.0;
  EXPECT_NEAR(reading(f3), y2, 1e-4);

  // No new cycle: nothing is stored.
  param_store_reading(k1, -5, 0);
  // The -5 stored by hand is a marker: a request that stored the old cycle again would overwrite
  // it with 23.
  usbfrell_device_request(0);
  EXPECT_FLOAT_EQ(reading(k1), -5);

  // Fahrenheit: degrees converted, millivolts not.
  prefs.fahrenheit = true;
  clock_.advance(900);
  usbfrell_device_request(0);
  // Cycle 3 gives 24 degrees Celsius, which is 75.2 Fahrenheit.
  EXPECT_FLOAT_EQ(reading(k1), float((20 + 1 + 3) * 1.8 + 32));
  EXPECT_FLOAT_EQ(reading(x2), 2 + 3 * 0.1f);
  EXPECT_FLOAT_EQ(reading(cj), float(22.5 * 1.8 + 32));
}

TEST_F(UsbFrell, ALostUnitReadsInvalidAndIsFoundAgainBySerial) {
  sim("usbfrell B serial=UF2\nusbfrell A serial=UF1 cycle=500\nat 2000 A detach\nat 5000 A attach\n");
  open_row(0, "UF1");
  usbfrell_settings& s = *usbfrell_record(0);
  const int k1 = enable(s, 1, 'K');
  usbfrell_device_request(0);
  clock_.advance(600);
  usbfrell_device_request(0);
  EXPECT_EQ(converter_table[0].link_state, link_normal);
  // The clock now stands at 2600 ms, past the detach at 2000 and before the attach at 5000.
  clock_.advance(2000);
  // The stand-in's events run on a thread of their own.
  EXPECT_TRUE(enumerated_testing::run_until([] { usbfrell_device_request(0); },
                                            [] { return converter_table[0].link_state == link_lost; }));
  usbfrell_device_request(0);
  EXPECT_FLOAT_EQ(reading(k1), -1e30f);
  // The set-up is marked to be sent again, because the unit that comes back has to be configured
  // anew.
  EXPECT_EQ(s.changed, 1);
  clock_.advance(3000);
  ASSERT_TRUE(enumerated_testing::run_until([] {}, [] {
    return usbfrell_device_reconnect(converter_table, 0, nullptr, 4096) == 1;
  }));
  // The test puts the link back to normal itself after the successful reconnection; the next
  // request then sends the set-up and starts the unit.
  converter_table[0].link_state = link_normal;
  usbfrell_device_request(0);
  EXPECT_EQ(s.running, 1);
  clock_.advance(600);
  usbfrell_device_request(0);
  EXPECT_FLOAT_EQ(reading(k1), 21);
  // Another product's reconnection is not this binding's.
  EXPECT_EQ(usbfrell_device_reconnect(converter_table, 0, nullptr, 4117), 0);
}

TEST_F(UsbFrell, SettingsAreWrittenForEveryChannelAndReadBackChecked) {
  sim("usbfrell A serial=UF1\n");
  open_row(0, "UF1");
  usbfrell_settings& s = *usbfrell_record(0);
  enable(s, 4, 'T', true, 40);
  s.mains60 = 1;
  usbfrell_device_save_settings();
  // Sections count rows from 1, so row 0 is written as Unit 1, while channels keep their own
  // numbers from 0. Channels that were never enabled are written too.
  EXPECT_EQ(profile_read_text("Unit 1", "Mains60Hz", ""), "Yes");
  EXPECT_EQ(profile_read_text("Unit 1 Channel 0", "TCType", ""), "K");
  EXPECT_EQ(profile_read_text("Unit 1 Channel 4", "TCType", ""), "T");
  EXPECT_EQ(profile_read_text("Unit 1 Channel 8", "Enabled", ""), "No");
  // A letter that names no type and a factor out of range.
  profile_write_string("Unit 1 Channel 4", "TCType", "Q");
  // The bad values go straight into the profile, past the checks of the dialogs, so that the load
  // alone has to deal with them.
  profile_write_string("Unit 1 Channel 4", "FilterFactor", "999");
  profile_write_string("Unit 1 Channel 5", "ParamNo", "4000");
  // `s` refers to the row's record, so this resets the record in place and whatever is checked
  // below must come from the profile. `changed` defaults to 1 and is cleared next, to show that
  // the load sets it.
  s = usbfrell_settings{};
  s.changed = 0;
  usbfrell_device_load_settings();
  EXPECT_EQ(s.mains60, 1);
  EXPECT_EQ(s.changed, 1);
  EXPECT_EQ(s.channel[4].enabled, 1);
  // An unknown letter falls back to K, a factor of 999 is brought down to 255, and a parameter
  // number that does not exist becomes 0, no parameter.
  EXPECT_EQ(s.channel[4].type, 'K');
  EXPECT_EQ(s.channel[4].factor, 255);
  EXPECT_EQ(s.channel[5].param_no, 0);
  EXPECT_EQ(s.channel[1].factor, 2) << "as written";
}

TEST_F(UsbFrell, TheTypedFilterFactorIsKeptWithinItsRange) {
  const struct {
    const char* text;
    int16_t factor;
    bool valid;
  } cases[] = {{"300", 255, true}, {"256", 255, true}, {"255", 255, true}, {"1", 2, true},
               {"-4", 2, true},    {"17", 17, true},   {"abc", 2, false},  {"", 2, false}, {"12x", 2, false}};
  // A number out of range is clamped and stays valid, so 300 gives 255 and -4 gives 2. A text with
  // anything after the digits, such as 12x, is no number at all and gives 2 with `valid` false.
  for (const auto& c : cases) {
    // Starts as the opposite of the expected result, so a function that left the flag untouched
    // would fail.
    bool valid = !c.valid;
    EXPECT_EQ(usbfrell_typed_factor(c.text, valid), c.factor) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

TEST_F(UsbFrell, AChannelIsSetUpThroughItsDialogs) {
  sim("usbfrell A serial=UF1\n");
  open_row(0, "UF1");
  usbfrell_settings& s = *usbfrell_record(0);
  s.changed = 0;
  // The pictures stay in the test's temporary folder for a person to look at.
  const std::string pictures = ::testing::TempDir() + "usbfrell-dialogs";
  std::filesystem::create_directories(pictures);
  ui::clear_shown_boxes();
  // The list dialog 2008 opens the channel dialog 2006 for the selected entry. Entry 3 is channel
  // 3, because the cold junction takes entry 0.
  EXPECT_EQ(with_script("dialog 2008 select 903 3\n"
                        "dialog 2008 press 907\n"
                        "dialog 2006 set 901 Oven\n"
                        "dialog 2006 select 902 \"Type J\"\n"
                        "dialog 2006 check 904\n"
                        "dialog 2006 set 903 300\n"
                        "snapshot 2006 " + pictures + "/usbfrell-channel.png\n"
                        "dialog 2006 press 1\n"
                        "dialog 2008 select 401 1\n"
                        "snapshot 2008 " + pictures + "/usbfrell-list.png\n"
                        "dialog 2008 press 1\n",
                        [] { return usbfrell_device_setup(nullptr, 0); }),
            1);
  const usbfrell_channel& ch = s.channel[3];
  EXPECT_EQ(ch.enabled, 1);
  EXPECT_EQ(ch.type, 'J');
  EXPECT_EQ(ch.filter, 1);
  // The typed 300 was clamped to 255.
  EXPECT_EQ(ch.factor, 255);
  ASSERT_NE(ch.param_no, 0);
  EXPECT_STREQ(param_name(ch.param_no), "Oven");
  EXPECT_EQ(s.mains60, 1);
  EXPECT_EQ(s.changed, 1);
  EXPECT_TRUE(std::filesystem::exists(pictures + "/usbfrell-channel.png"));

  // The cold junction: its type is not chosen, a text that is no number
  // becomes 2 after a note.
  EXPECT_EQ(with_script("dialog 2008 select 903 0\n"
                        "dialog 2008 press 907\n"
                        "dialog 2006 check 904\n"
                        "dialog 2006 set 903 many\n"
                        "dialog 2006 press 1\n"
                        "dialog 2008 press 1\n",
                        [] { return usbfrell_device_setup(nullptr, 0); }),
            1);
  EXPECT_EQ(s.channel[0].enabled, 1);
  EXPECT_EQ(s.channel[0].type, 'K');
  EXPECT_EQ(s.channel[0].factor, 2);
  // No name was typed for the cold junction, so its new parameter keeps the default one.
  EXPECT_STREQ(param_name(s.channel[0].param_no), lang_text(247).c_str());
  // The boxes were cleared before the first run of the dialogs, so a single box also shows that
  // clamping 300 raised no note.
  ASSERT_EQ(ui::shown_boxes().size(), 1u);
  EXPECT_EQ(ui::shown_boxes()[0].text, lang_format(294, "s", "many"));

  // A row without its record only warns.
  converter_table[1].type_code = usbfrell_type_code;
  ui::clear_shown_boxes();
  // Row 1 carries the type code but has no settings, so there is nothing to edit and the set-up
  // returns 0.
  EXPECT_EQ(usbfrell_device_setup(nullptr, 1), 0);
  ASSERT_EQ(ui::shown_boxes().size(), 1u);
  EXPECT_EQ(ui::shown_boxes()[0].text, lang_text(450));
}

}  // namespace
