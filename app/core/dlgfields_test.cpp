#include "app/core/dlgfields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "platform/fs/fs.h"
#include "platform/profile/profile.h"
#include "platform/ui/dialog.h"

namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;

constexpr int edit_id = 101, combo_id = 109;

intptr_t quiet_proc(hwnd, uint32_t, ui::wparam, ui::lparam) { return 0; }

// A dialog with one edit field and one drop-down list, the English language
// module loaded, and the decimal separator read from the system profile.
class DlgFields : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tarvel-dlgfields-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    setenv("TARVEL_HOME", root_.c_str(), 1);
    old_folder_ = fs::current_path();
    fs::current_path(root_);
    ui::reset();
    prefs = preferences{};
    prefs_load(TARVEL_BIN_DIR "/");
    platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
    ASSERT_TRUE(lang_load_module());
    ui::dialog_template t;
    t.id = 9001;
    t.caption = "fields";
    ui::control_template edit;
    edit.kind = ui::control_kind::edit;
    edit.id = edit_id;
    ui::control_template combo;
    combo.kind = ui::control_kind::combo_box;
    combo.id = combo_id;
    t.controls = {edit, combo};
    dlg_ = ui::create_dialog(t, nullptr, quiet_proc);
    ASSERT_NE(dlg_, nullptr);
  }
  void TearDown() override {
    ui::reset();
    lang_free_module();
    platform::fs::set_program_folder("");
    fs::current_path(old_folder_);
    unsetenv("TARVEL_HOME");
    fs::remove_all(root_);
  }
  void use_comma() {
    platform::profile::write_system_string("Intl", "sDecimal", ",");
    prefs_load(TARVEL_BIN_DIR "/");
    ASSERT_EQ(prefs.decimal_separator, ',');
  }
  void type(const std::string& text) { ui::set_item_text(dlg_, edit_id, text); }
  std::vector<std::string> entries() {
    std::vector<std::string> texts;
    for (int i = 0; i < ui::list_count(dlg_, combo_id); ++i) texts.push_back(ui::list_text(dlg_, combo_id, i));
    return texts;
  }
  static std::vector<std::string> texts_of(std::initializer_list<int> ids) {
    std::vector<std::string> texts;
    for (int id : ids) texts.push_back(lang_text(id, 79));
    return texts;
  }
  std::string root_;
  fs::path old_folder_;
  hwnd dlg_ = nullptr;
};

TEST_F(DlgFields, IntClamped) {
  const struct {
    const char* text;
    int low, high;
    bool result;
    int out;
  } cases[] = {
      {"70000", 1000, 10000, true, 10000},
      {"500", 1000, 10000, true, 1000},
      {"1050", 1000, 10000, true, 1050},
      {"abc", 1000, 10000, false, 7},
      {"-5", 1000, 10000, false, 7},        // unsigned: a sign is no number
      {"4000000000", 0, 100, true, 100},    // compared unsigned
      {"4000000000", -1, 100, false, 7},    // signed: does not fit
      {"-50", -10, 10, true, -10},
      {"-5", -10, 10, true, -5},
      {"5", 10, 1, true, 10},               // below low gives low first
      {"20", 10, 1, true, 1},
  };
  for (const auto& c : cases) {
    type(c.text);
    int out = 7;
    EXPECT_EQ(dlg_get_int_clamped(out, dlg_, edit_id, c.low, c.high), c.result) << c.text;
    EXPECT_EQ(out, c.out) << c.text << " " << c.low << ".." << c.high;
  }
}

TEST_F(DlgFields, LongChecked) {
  const struct {
    const char* text;
    int32_t low, high;
    bool result;
    int32_t out;
  } cases[] = {
      {"50", 100, 60000, false, 100},
      {"70000", 100, 60000, false, 60000},
      {"60000", 100, 60000, true, 60000},
      {"12abc", 0, 100, true, 12},
      {"abc", 1, 86400, false, 1},
      {"  -7", -10, 10, true, -7},
  };
  for (const auto& c : cases) {
    type(c.text);
    int32_t out = 12345;
    EXPECT_EQ(dlg_get_long_checked(out, dlg_, edit_id, c.low, c.high), c.result) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  // Only the first 79 characters of a field count.
  type(std::string(79, ' ') + "5");
  int32_t out = 1;
  EXPECT_FALSE(dlg_get_long_checked(out, dlg_, edit_id, 1, 10));
  EXPECT_EQ(out, 1);
}

TEST_F(DlgFields, FloatCheckedWithTheUsersSeparator) {
  use_comma();
  const struct {
    const char* text;
    float low, high;
    bool result;
    float out;
  } cases[] = {
      {"2,5", 0, 10, true, 2.5f},
      {"2,5", 0, 0, true, 2.5f},        // no range: any number
      {"1e3", 5, 5, true, 1000.0f},
      {"10", 0, 10, true, 10.0f},       // a limit is inside
      {"10,5", 0, 10, false, -1.0f},
      {"-0,5", 0, 10, false, -1.0f},
      {"abc", 1, 2, false, -1.0f},      // no number is 0
      {"abc", 0, 2, true, 0.0f},
  };
  for (const auto& c : cases) {
    type(c.text);
    float out = -1.0f;
    EXPECT_EQ(dlg_get_float_checked(out, dlg_, edit_id, c.low, c.high), c.result) << c.text;
    EXPECT_FLOAT_EQ(out, c.out) << c.text;
  }
}

TEST_F(DlgFields, WritingNumbers) {
  dlg_set_int(dlg_, edit_id, -42);
  EXPECT_EQ(ui::item_text(dlg_, edit_id), "-42");
  dlg_set_long(dlg_, edit_id, 86400);
  EXPECT_EQ(ui::item_text(dlg_, edit_id), "86400");
  dlg_set_float(dlg_, edit_id, 3.14159, 2);
  EXPECT_EQ(ui::item_text(dlg_, edit_id), "3.14");
  use_comma();
  dlg_set_float(dlg_, edit_id, 3.14159, 2);
  EXPECT_EQ(ui::item_text(dlg_, edit_id), "3,14");
  dlg_set_float(dlg_, edit_id, 2.5, 0);
  EXPECT_EQ(ui::item_text(dlg_, edit_id), "2");
  dlg_set_float(dlg_, edit_id, -1e30, 1);
  EXPECT_EQ(ui::item_text(dlg_, edit_id).substr(0, 2), "-1");
  EXPECT_EQ(ui::item_text(dlg_, edit_id).size(), 34u);  // sign, 31 digits, ",0"
}

TEST_F(DlgFields, RangeFills) {
  ASSERT_EQ(lang_text(169), "Celsius (\xB0"
                            "C)");
  ui::list_add(dlg_, combo_id, "left over");
  EXPECT_EQ(combo_fill_string_range(dlg_, combo_id, 169, 170, 1), 1);
  EXPECT_EQ(entries(), texts_of({169, 170}));
  EXPECT_EQ(combo_get_sel(dlg_, combo_id), 1);
  EXPECT_EQ(combo_fill_string_range(dlg_, combo_id, 169, 170, 2), ui::list_error);
  EXPECT_EQ(combo_get_sel(dlg_, combo_id), -1);
  EXPECT_EQ(combo_fill_string_range(dlg_, combo_id, 170, 169, 0), ui::list_error);
  EXPECT_TRUE(entries().empty());

  EXPECT_EQ(combo_fill_string_range_desc(dlg_, combo_id, 169, 170, 0), 0);
  EXPECT_EQ(entries(), texts_of({170, 169}));

  EXPECT_EQ(combo_fill_numbers(dlg_, combo_id, -1, 2, 3), 3);
  EXPECT_EQ(entries(), (std::vector<std::string>{"-1", "0", "1", "2"}));

  auto hex = [](char* out, int size, unsigned value) { std::snprintf(out, size_t(size), "%X", value); };
  EXPECT_EQ(combo_fill_by_callback(dlg_, hex, combo_id, 0xFFFFFFFEu, 0xFFFFFFFFu, 1), 1);
  EXPECT_EQ(entries(), (std::vector<std::string>{"FFFFFFFE", "FFFFFFFF"}));

  hwnd list = ui::dialog_item(dlg_, combo_id);
  EXPECT_EQ(combo_set_sel_hwnd(list, 0), 0);
  EXPECT_EQ(combo_get_sel_hwnd(list), 0);
  EXPECT_EQ(combo_set_sel(dlg_, combo_id, 1), 1);
  EXPECT_EQ(combo_get_sel_hwnd(list), 1);
}

TEST_F(DlgFields, ListFills) {
  const int ids[] = {169, 170, 185, 277, 278, 285, 286, 1147};
  const int values[] = {10, 20, 10};
  EXPECT_EQ(combo_fill_string_list(dlg_, combo_id, ids, values, 3, 10), 10);
  EXPECT_EQ(entries(), texts_of({169, 170, 185}));
  EXPECT_EQ(combo_get_sel(dlg_, combo_id), 2);  // the last entry of that value
  EXPECT_EQ(combo_fill_string_list(dlg_, combo_id, ids, values, 3, 99), 10);
  EXPECT_EQ(combo_get_sel(dlg_, combo_id), 0);
  EXPECT_EQ(combo_fill_string_list(dlg_, combo_id, ids, nullptr, 3, 1), 1);
  EXPECT_EQ(combo_get_sel(dlg_, combo_id), 1);
  EXPECT_LE(ui::list_text(dlg_, combo_id, 2).size(), 79u);

  // Positions 3 and 4 of the id list are left out of the list.
  EXPECT_EQ(combo_fill_string_list_gap(dlg_, combo_id, ids, 3, 2, 4, 6), 4);
  EXPECT_EQ(entries(), texts_of({169, 170, 185, 285, 286, 1147}));
  EXPECT_EQ(combo_get_sel(dlg_, combo_id), 4);
  EXPECT_EQ(combo_get_sel_offset(dlg_, combo_id, 3, 2), 6);
  EXPECT_EQ(combo_fill_string_list_gap(dlg_, combo_id, ids, 3, 2, 4, 1), 1);
  EXPECT_EQ(combo_get_sel_offset(dlg_, combo_id, 3, 2), 1);
  ui::list_select(dlg_, combo_id, ui::list_error);
  EXPECT_EQ(combo_get_sel_offset(dlg_, combo_id, 3, 2), -1);
}

}  // namespace
