// The enumerated-unit frame against the real orrin driver on the simulated
// bus: loading with its refusals (file missing, an entry missing, a driver
// older than the minimum), the synchronous and asynchronous enumeration,
// opening a free unit into a row, keeping and dropping units, the driver
// freed when no unit is listed, unit information and the reconnect
// procedure.
#include "app/bindings/enumerated/frame.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/bindings/enumerated/orrin_test_util.h"
#include "app/core/lang.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/testing/script.h"
#include "platform/ui/ui.h"

namespace {

using enumerated_testing::UnitTest;
namespace ui = platform::ui;

// A binding of the frame alone, on the orrin driver, with a profile a test
// can spoil.
struct test_binding final : enumerated::binding {
  // The profile comes by value and is moved on into the frame, so a test may change its own copy
  // before it builds the binding.
  explicit test_binding(enumerated::binding_profile p) : binding(std::move(p)) {}
  // The settings record is a lone int32_t holding the variant; delete_settings must cast back to
  // that same type, because deleting through the void pointer would be undefined.
  void* new_settings(int32_t variant) override { return new int32_t(variant); }
  void delete_settings(void* s) override { delete static_cast<int32_t*>(s); }
  // Only counts the calls, as reset does, so that a test can tell whether the frame read settings
  // or reset a row.
  void load_row_settings(int) override { ++loads; }
  void reset(int) override { ++resets; }
  reconnect_procedure reconnect_proc() const override { return nullptr; }
  int loads = 0, resets = 0;
};

// Returned by value: a case that spoils its profile leaves the one held by orrin_binding() as it
// was for the next test.
enumerated::binding_profile orrin_profile() { return orrin_binding().profile(); }

class Frame : public UnitTest {
 protected:
  // The system version is global and one test changes it. Resetting it here also covers a test
  // that an ASSERT ended early, since TearDown still runs then.
  void TearDown() override {
    platform::sysinfo::set_version({});
    UnitTest::TearDown();
  }
  static std::vector<std::string> boxes() { return datafile_testing::box_texts(); }
};

// Each case spoils one item of a good profile and then goes through every way into the driver:
// load, count, step and reconnect. Each must fail with its own result and list no unit.
TEST_F(Frame, TheDriverIsRefusedWithItsMessage) {
  const struct {
    const char* what;
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*spoil)(enumerated::binding_profile&);
    std::string message;
  } cases[] = {
      {"file missing", [](enumerated::binding_profile& p) { p.driver_file = "nosuchdriver.dll"; },
       lang_format(292, "s", "nosuchdriver.dll")},
      {"entry missing", [](enumerated::binding_profile& p) { p.entries.push_back("orrinNoSuchEntry"); },
       lang_format(291, "ss", "orrinNoSuchEntry", "orrin.dll")},
      {"too old", [](enumerated::binding_profile& p) { p.min_version = "1,0, 0, 3"; },
       lang_format(356, "s", "orrin.dll")},
  };
  // With a unit on the bus, a count of 0 below can come only from the refused driver and not from
  // an empty bus.
  attach("AB1/1");
  for (const auto& c : cases) {
    // Boxes pile up across calls, so they are cleared for boxes()[0] to be the message of this
    // case's first load.
    ui::clear_shown_boxes();
    enumerated::binding_profile p = orrin_profile();
    c.spoil(p);
    test_binding b(p);
    EXPECT_EQ(b.load_driver(), 0) << c.what;
    EXPECT_FALSE(b.driver_loaded()) << c.what;
    EXPECT_EQ(b.count_units(), 0) << c.what;
    int16_t percent = 0;
    int32_t count = 0;
    // -1 tells a refused driver from the 1 with which a finished search ends.
    EXPECT_EQ(b.enum_step(&percent, &count), -1) << c.what;
    // Row 3 is given the right type and the serial of the attached unit, so that nothing but the
    // driver can make reconnect return 0.
    converter_table[3].type_code = p.type_code;
    std::snprintf(converter_table[3].serial, sizeof converter_table[3].serial, "AB1/1");
    EXPECT_EQ(b.reconnect(converter_table, 3, nullptr, -1), 0) << c.what;
    converter_row_clear(3);
    ASSERT_FALSE(boxes().empty()) << c.what;
    EXPECT_EQ(boxes()[0], c.message) << c.what;
    EXPECT_TRUE(b.units().empty()) << c.what;
  }
  // The driver as it is passes.
  test_binding good(orrin_profile());
  EXPECT_EQ(good.load_driver(), 1);
  EXPECT_EQ(good.free_driver(), 0);
}

// Follows one unit through its whole life: listed, opened into a row, kept, closed. Index 1 of the
// list goes to row 4, so a mix-up of unit index and row number would show.
TEST_F(Frame, TwoUnitsListedTheSecondOpenedAndTheFirstDropped) {
  attach("AB1/1", 3);
  attach("AB2/2", 4);
  test_binding b(orrin_profile());
  ASSERT_EQ(b.count_units(), 2);
  EXPECT_TRUE(b.driver_loaded());
  char serial[80] = {};
  ASSERT_EQ(b.unit_serial(1, serial, sizeof serial), 1);
  EXPECT_STREQ(serial, "AB2/2");
  // Two units have the indexes 0 and 1; the index equal to the count is refused with 0.
  EXPECT_EQ(b.unit_serial(2, serial, sizeof serial), 0);
  char name[256] = {};
  EXPECT_EQ(b.unit_variant(0, name, sizeof name), orrin_variant_12);
  EXPECT_EQ(std::string(name), lang_text(1210));
  EXPECT_EQ(b.unit_variant(1, name, sizeof name), orrin_variant_16);
  EXPECT_EQ(b.unit_variant(2, name, sizeof name), -1);
  // The buffer still held the second unit's name, so the empty string shows that a refused index
  // clears it.
  EXPECT_STREQ(name, "");

  // The last argument 0 leaves the other unit listed, which the free count of 2 below relies on.
  ASSERT_EQ(b.open_unit(1, 4, 0), 1);
  // A reference into the global table, so the checks after close(4) see the row as it is then.
  const converter_row& r = converter_table[4];
  EXPECT_EQ(r.type_code, orrin_type_code);
  EXPECT_STREQ(r.serial, "AB2/2");
  EXPECT_EQ(r.variant, orrin_variant_16);
  EXPECT_EQ(r.is_open, 1);
  EXPECT_NE(r.port, 0);
  ASSERT_NE(r.settings, nullptr);
  EXPECT_EQ(b.loads, 0) << "a row that was not open reads no settings";
  EXPECT_EQ(b.free_unit_count(), 2) << "opened, not yet kept";

  // Opening alone does not settle the list. Here the unit that no row took is dropped and the
  // other is marked in use, which brings two entries down to one.
  b.keep_units(true);
  ASSERT_EQ(b.units().size(), 1u);
  EXPECT_EQ(b.units()[0].row, 4);
  EXPECT_EQ(b.units()[0].in_use, 1);
  EXPECT_EQ(b.free_unit_count(), 0);

  b.close(4);
  EXPECT_EQ(b.resets, 1);
  EXPECT_EQ(r.settings, nullptr);
  EXPECT_EQ(r.is_open, 0);
  EXPECT_TRUE(b.units().empty());
  EXPECT_FALSE(b.driver_loaded()) << "freed when no unit is listed";
}

// An empty bus is searched both ways, first blocking and then in steps; each must leave the driver
// unloaded and show no message.
TEST_F(Frame, NoUnitUnloadsAndTheStepEndsAtOnce) {
  test_binding b(orrin_profile());
  EXPECT_EQ(b.count_units(), 0);
  EXPECT_FALSE(b.driver_loaded());
  // Values other than 0 to start with, so that the count of 0 at the end must have been written by
  // the step.
  int16_t percent = 7;
  int32_t count = 9;
  int result = 0;
  // The bound ends a search that hangs: 100000 polls with at least 200 microseconds between them
  // are 20 seconds or more.
  for (int i = 0; i < 100000 && result == 0; ++i) {
    result = b.enum_step(&percent, &count);
    if (result == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(b.driver_loaded());
  EXPECT_TRUE(boxes().empty());
}

// An asynchronous open that starts and then finds no unit ends the
// search with the driver freed, as one that finds nothing to start does.
TEST_F(Frame, AnOpenThatStartsAndFindsNoUnitFreesTheDriver) {
  // Overriding the two driver calls makes the outcome independent of the bus and of timing: the
  // open starts, and the first progress query reports the end.
  struct started_then_none final : enumerated::binding {
    explicit started_then_none(enumerated::binding_profile p) : binding(std::move(p)) {}
    void* new_settings(int32_t variant) override { return new int32_t(variant); }
    void delete_settings(void* s) override { delete static_cast<int32_t*>(s); }
    void load_row_settings(int) override {}
    void reset(int) override {}
    reconnect_procedure reconnect_proc() const override { return nullptr; }
    uint32_t driver_open_async(int16_t& started) override {
      started = 1;
      return enumerated::status_ok;
    }
    uint32_t driver_open_progress(int16_t& handle, int16_t& percent, int16_t& complete) override {
      // Complete with handle 0 means that the search ended without a unit.
      handle = 0, percent = 100, complete = 1;
      return enumerated::status_ok;
    }
  } b(orrin_profile());
  int16_t percent = 0;
  int32_t count = 0;
  // The first step only starts the open and returns 0 with the driver loaded; the second sees the
  // completion, returns 1 and unloads it.
  EXPECT_EQ(b.enum_step(&percent, &count), 0);
  EXPECT_TRUE(b.driver_loaded());
  EXPECT_EQ(b.enum_step(&percent, &count), 1);
  EXPECT_FALSE(b.driver_loaded());
}

TEST_F(Frame, TheAsynchronousOpenListsUnitsWithProgress) {
  attach("AB1/1");
  attach("AB2/2");
  test_binding b(orrin_profile());
  int16_t percent = 0;
  int32_t count = 0;
  int result = 0;
  // Keeps the count only where it changes, so polls giving 0, 0, 1, 1, 2 leave {0, 1, 2}. Equality
  // with that list proves that the units appear one at a time.
  std::vector<int32_t> counts;
  for (int i = 0; i < 200000 && result == 0; ++i) {
    result = b.enum_step(&percent, &count);
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
    if (counts.empty() || counts.back() != count) counts.push_back(count);
    if (result == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(counts, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(b.units().size(), 2u);
  b.drop_units();
  EXPECT_TRUE(b.units().empty());
  EXPECT_FALSE(b.driver_loaded());
}

// A unit whose variant the profile lacks is still counted, but it cannot be opened into a row.
TEST_F(Frame, AnUnknownVariantStaysFreeAndTheRowUntouched) {
  attach("AB9/9", 4);
  enumerated::binding_profile p = orrin_profile();
  p.variants.pop_back();  // a binding that knows OrrinA only
  test_binding b(p);
  ASSERT_EQ(b.count_units(), 1);
  char name[256];
  // 0 stands for a listed unit of unknown variant, as against -1 for an index outside the list.
  EXPECT_EQ(b.unit_variant(0, name, sizeof name), 0);
  EXPECT_EQ(std::string(name), lang_text(293));
  ui::clear_shown_boxes();
  EXPECT_EQ(b.open_unit(0, 2, 1), 0);
  EXPECT_EQ(boxes(), std::vector<std::string>{lang_text(293)});
  EXPECT_EQ(converter_table[2].type_code, 0);
  // The failed open leaves the unit listed as free, so the test has to drop it itself.
  EXPECT_EQ(b.free_unit_count(), 1);
  b.drop_units();
}

// Runs the search once per system version, asynchronous and blocking. OTHER/1 is attached first,
// so the search has to get past a unit with the wrong serial.
TEST_F(Frame, ReconnectFindsTheRowsSerialBehindAnotherUnit) {
  for (bool nt : {true, false}) {
    SCOPED_TRACE(nt ? "asynchronous" : "blocking");
    platform::sysinfo::set_version({nt ? 6 : 4, 0, nt});
    attach("OTHER/1");
    auto mine = attach("MINE/2");
    test_binding b(orrin_profile());
    converter_row& r = converter_table[5];
    converter_row_clear(5);
    r.type_code = orrin_type_code;
    std::snprintf(r.serial, sizeof r.serial, "MINE/2");
    r.is_open = 1;
    r.link_state = link_offline;

    // Type and serial both match here, so the product id alone causes the refusal, and it comes
    // before the driver is loaded.
    EXPECT_EQ(b.reconnect(converter_table, 5, nullptr, 0x1014), 0) << "another binding's product";
    EXPECT_FALSE(b.driver_loaded());
    r.type_code = 29;
    EXPECT_EQ(b.reconnect(converter_table, 5, nullptr, -1), 0) << "a row of another type";
    r.type_code = orrin_type_code;

    EXPECT_EQ(b.reconnect(converter_table, 5, nullptr, 0x100C), 1);
    EXPECT_NE(r.port, 0);
    ASSERT_EQ(b.units().size(), 1u);
    EXPECT_STREQ(b.units()[0].serial, "MINE/2");
    EXPECT_EQ(b.units()[0].row, 5);
    EXPECT_EQ(b.units()[0].in_use, 1);
    // The other unit was closed again: a plain enumeration finds it.
    test_binding other(orrin_profile());
    // A second binding keeps its own list and finds one unit only, because the first still holds
    // MINE/2 open.
    EXPECT_EQ(other.count_units(), 1);
    other.drop_units();

    // Only the other unit on the bus: no reconnection, nothing kept open.
    b.disconnect(5);  // no settings record: nothing happens
    EXPECT_EQ(r.link_state, link_offline);
    detach(mine);
    r.port = 0;
    b.close(5);
    converter_row_clear(5);
    r.type_code = orrin_type_code;
    std::snprintf(r.serial, sizeof r.serial, "MINE/2");
    EXPECT_EQ(b.reconnect(converter_table, 5, nullptr, -1), 0);
    EXPECT_TRUE(b.units().empty());
    EXPECT_EQ(other.count_units(), 1) << "the other unit was closed";
    other.drop_units();
    converter_row_clear(5);
    b.drop_units();
    b.free_driver();
    // The next pass attaches the same serials again, so the bus and the list of plugged units must
    // be empty by then.
    for (auto& p : plugged_) bus_->detach(p.unit);
    plugged_.clear();
  }
}

// The bar is first moved to 55, so the 0 read at the end proves that reconnect wrote to the
// window.
TEST_F(Frame, ReconnectSendsProgressToTheWindow) {
  attach("MINE/2");
  test_binding b(orrin_profile());
  converter_row& r = converter_table[1];
  r.type_code = orrin_type_code;
  std::snprintf(r.serial, sizeof r.serial, "MINE/2");
  // A progress bar of the headless window system records its position.
  ui::register_common_controls();
  hwnd bar = ui::create_window("msctls_progress32", "", 0, 0, 0, 10, 10, nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  ui::send_message(bar, ui::pbm_setpos, 55, 0);
  ASSERT_EQ(ui::send_message(bar, ui::pbm_getpos, 0, 0), 55);
  EXPECT_EQ(b.reconnect(converter_table, 1, bar, -1), 1);
  EXPECT_EQ(ui::send_message(bar, ui::pbm_getpos, 0, 0), 0) << "set back to 0 at the end";
  ui::destroy_window(bar);
  b.close(1);
  converter_row_clear(1);
}

TEST_F(Frame, UnitInformationShowsTheDriversLinesWithTheirLabels) {
  attach("AB7/7", 3);
  test_binding b(orrin_profile());
  ASSERT_EQ(b.count_units(), 1);
  const int16_t h = int16_t(b.units()[0].handle);
  const std::string text = b.unit_info_text(h);
  std::string want;
  const int order[6] = {0, 2, 1, 3, 4, 5};
  // The separator stands between lines only, so the sixth line ends without one.
  for (int i = 0; i < 6; ++i) want += lang_text(501 + i) + ": " + b.info_line(h, order[i]) + (i < 5 ? "\n\r" : "");
  EXPECT_EQ(text, want);
  EXPECT_NE(text.find(lang_text(505) + ": AB7/7"), std::string::npos) << text;
  EXPECT_NE(text.find(lang_text(504) + ": OrrinA"), std::string::npos) << text;
  EXPECT_EQ(b.unit_info_text(0), "");
  // The dialog of free unit 0 opens and closes with OK.
  EXPECT_EQ(platform::testing::with_script("dialog 2064 press 1\n", [&] { return b.unit_info(nullptr, 0, -1); }), 1);
  b.drop_units();
}

// With a row given, the row is what is looked up: row 0 is empty, so the result is 0 and one
// warning, not a dialog.
TEST_F(Frame, UnitInformationOfTheRowWithoutAUnitWarns) {
  test_binding b(orrin_profile());
  converter_row_clear(0);
  EXPECT_EQ(b.unit_info(nullptr, 0, 0), 0);
  EXPECT_EQ(boxes(), std::vector<std::string>{lang_text(450)});
}

// Codes 1 and 11 have texts of their own; another code, here 42, is printed as a number with a
// further text after it.
TEST_F(Frame, DriverErrorTexts) {
  test_binding b(orrin_profile());
  b.driver_error(1);
  b.driver_error(11);
  b.driver_error(42);
  const std::string head = lang_text(296);
  EXPECT_EQ(boxes(), (std::vector<std::string>{head + ": " + lang_text(298), head + ": " + lang_text(299),
                                               head + ": " + lang_text(297) + " 42\n\n" + lang_text(352)}));
}

}  // namespace
