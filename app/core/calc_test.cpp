#include "app/core/calc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/core/datafile_test_util.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/scaling.h"
#include "platform/profile/profile.h"
#include "platform/testing/script.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

namespace {

namespace ui = platform::ui;
using datafile_testing::count_boxes;

class Calc : public datafile_testing::DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    calc_clear_all();
    a_ = define("A in", "V");
    b_ = define("B in", "V");
  }
  void TearDown() override {
    ui::driver::stop();
    calc_clear_all();
    DataFileTest::TearDown();
  }
  // A calculated parameter over the given entries, its target defined
  // as the list dialog defines one.
  int add(const char* equation, std::vector<int32_t> entries, const char* name = "calc") {
    calc_record r;
    r.target = define(name, "");
    for (size_t i = 0; i < entries.size(); ++i) r.entries[i] = entries[i];
    std::snprintf(r.equation, sizeof r.equation, "%s", equation);
    calc_compile(r);
    EXPECT_TRUE(calc_append(r));
    return r.target;
  }
  static float last(int n) { return param_slot(n)->last_reading; }
  int a_ = 0, b_ = 0;
};

TEST_F(Calc, LiveValuesAndTheSentinelsOfTheirInputs) {
  const int t = add("A*2+B", {a_, b_});
  param_store_reading(a_, 3, 0);
  param_store_reading(b_, 1, 0);
  EXPECT_EQ(calc_evaluate_all(), 1);
  EXPECT_FLOAT_EQ(last(t), 7);

  const struct {
    float a, b, want;
  } cases[] = {
      {-5e30f, 3, -5e30f},          // a disconnected input passes
      {-2e30f, -5e30f, -5e30f},     // the last such one in entry order
      {-5e30f, -2e30f, -2e30f},
      {-1e30f, 3, -1e30f},          // an invalid input gives invalid
      {-1e30f, -4e30f, -4e30f},     // a disconnected or over-range one wins over it
  };
  for (const auto& c : cases) {
    param_store_reading(a_, c.a, 0);
    param_store_reading(b_, c.b, 0);
    calc_evaluate_all();
    EXPECT_EQ(last(t), c.want) << c.a << " " << c.b;
  }
  // The target's scaling applies when its value leaves the table.
  param_store_reading(a_, 1, 0);
  param_store_reading(b_, 0, 0);
  ASSERT_TRUE(datafile_testing::scale_param(t, 2, "X*10"));
  calc_evaluate_all();
  EXPECT_FLOAT_EQ(param_current_value(t), 20);
}

TEST_F(Calc, OnlyBoundEntriesNameVariables) {
  add("A*C", {a_, 0, b_});
  ASSERT_NE(calc_at(0)->program, nullptr);
  const int bad = add("A+B", {a_, 0, b_});
  EXPECT_EQ(calc_at(1)->program, nullptr);
  param_store_reading(a_, 3, 0);
  param_store_reading(b_, 4, 0);
  calc_evaluate_all();
  EXPECT_FLOAT_EQ(last(calc_at(0)->target), 12);
  EXPECT_EQ(last(bad), -1e30f) << "no program: always invalid";
}

TEST_F(Calc, EachIsEvaluatedInListOrder) {
  // The second uses the first's target and comes after it: the same pass.
  const int first = add("A+1", {a_}, "first");
  const int second = add("A*10", {first}, "second");
  // "early" uses the target of "third", listed after it: a pass behind.
  calc_record early;
  early.target = define("early", "");
  const int third = define("third", "");
  early.entries[0] = third;
  std::strcpy(early.equation, "A");
  calc_compile(early);
  ASSERT_TRUE(calc_append(early));
  calc_record r;
  r.target = third;
  r.entries[0] = b_;
  std::strcpy(r.equation, "A");
  calc_compile(r);
  ASSERT_TRUE(calc_append(r));

  param_store_reading(a_, 1, 0);
  param_store_reading(b_, 5, 0);
  calc_evaluate_all();
  EXPECT_FLOAT_EQ(last(first), 2);
  EXPECT_FLOAT_EQ(last(second), 20);
  EXPECT_FLOAT_EQ(last(third), 5);
  EXPECT_EQ(last(early.target), -1e30f) << "third had no reading yet";
  param_store_reading(b_, 6, 0);
  calc_evaluate_all();
  EXPECT_FLOAT_EQ(last(early.target), 5);
  EXPECT_FLOAT_EQ(last(third), 6);
  EXPECT_TRUE(calc_is_target(second));
  EXPECT_FALSE(calc_is_target(a_));
  EXPECT_FALSE(calc_is_target(0));
}

TEST_F(Calc, ADeletedInputGivesInvalidAndIsToldOnce) {
  const int t = add("A+B", {a_, b_});
  ui::clear_shown_boxes();
  calc_forget_param(b_, "B in");
  calc_forget_param(b_, "B in");  // no entry is bound to it any more
  ASSERT_EQ(ui::shown_boxes().size(), 1u);
  EXPECT_EQ(ui::shown_boxes()[0].caption, lang_text(608));
  EXPECT_NE(ui::shown_boxes()[0].text.find("B in"), std::string::npos);
  EXPECT_EQ(calc_at(0)->entries[1], -1);
  param_store_reading(a_, 1, 0);
  calc_evaluate_all();
  EXPECT_EQ(last(t), -1e30f);
  calc_forget_param(77, "none");
  EXPECT_EQ(ui::shown_boxes().size(), 1u);

  // Its editor marks the deleted entry and shows the notes.
  std::vector<bool> shown;
  ui::driver::add_action("peek", [&](const std::vector<std::string>&) -> std::string {
    const hwnd dlg = ui::find_dialog(2068);
    for (int id : {240, 241, 242, 238, 239}) shown.push_back(ui::is_visible(ui::dialog_item(dlg, id)));
    return "";
  });
  platform::testing::with_script("dialog 2068 select 105 0\npeek\ndialog 2068 press 2\n",
                                 [&] { return calc_edit_param(nullptr, t); });
  EXPECT_EQ(shown, (std::vector<bool>{false, true, false, true, true}));
}

TEST_F(Calc, RowsOfADataFileAreComputedAndScaledWithTheTarget) {
  const int t = add("A+1", {a_});
  ASSERT_TRUE(datafile_testing::scale_param(t, 1, "0 0\r10 100\r"));
  const int d = add("A+B", {a_, -1});
  float row[param_max] = {};
  row[a_ - 1] = 2;
  calc_evaluate_row(row);
  EXPECT_FLOAT_EQ(row[t - 1], 30);
  EXPECT_EQ(row[d - 1], -1e30f) << "a deleted entry";
  row[a_ - 1] = -4e30f;
  calc_evaluate_row(row);
  EXPECT_EQ(row[t - 1], -4e30f) << "a sentinel passes the target's scaling unchanged";
  EXPECT_EQ(row[d - 1], -4e30f) << "a deleted entry with an over-range input";
  row[a_ - 1] = -1e30f;
  calc_evaluate_row(row);
  EXPECT_EQ(row[t - 1], -1e30f);
  calc_evaluate_row(nullptr);
}

TEST_F(Calc, RowsOfAnEquationThatDoesNotCompilePassADisconnectedInput) {
  const int t = add("A+B", {a_});  // B is bound to nothing
  ASSERT_EQ(calc_at(0)->program, nullptr);
  const struct {
    float a, want;
  } cases[] = {{-5e30f, -5e30f}, {-2e30f, -2e30f}, {-1e30f, -1e30f}, {2.0f, -1e30f}};
  for (const auto& c : cases) {
    float row[param_max] = {};
    row[a_ - 1] = c.a;
    calc_evaluate_row(row);
    EXPECT_EQ(row[t - 1], c.want) << c.a;
  }
}

TEST_F(Calc, SettingsSaveAndLoad) {
  const int t = add("A-B", {a_, b_});
  const int u = add("sqrt A", {b_});
  calc_delete(1);
  EXPECT_STREQ(param_name(u), "") << "the target went with it";
  calc_save_settings();
  const std::string& file = working_settings_file;
  namespace pf = platform::profile;
  EXPECT_EQ(pf::read_string(file, "General", "NoOfCalc", ""), "1");
  EXPECT_EQ(pf::read_string(file, "Calc 1", "ParamNo", ""), std::to_string(t));
  EXPECT_EQ(pf::read_string(file, "Calc 1", "Entry 2", ""), std::to_string(b_));
  EXPECT_EQ(pf::read_string(file, "Calc 1", "Entry 3", ""), "0");
  EXPECT_EQ(pf::read_string(file, "Calc 1", "Equation", ""), "A-B");
  EXPECT_EQ(pf::read_string(file, "Calc 1", "ExplicitFormatting", ""), "No");
  EXPECT_TRUE(pf::section_keys(file, "Calc 2").empty());

  pf::write_string(file, "Calc 1", "ExplicitFormatting", "Yes");
  EXPECT_EQ(calc_load_settings(), 0);
  ASSERT_EQ(calc_count(), 1);
  EXPECT_EQ(calc_at(0)->target, t);
  EXPECT_EQ(calc_at(0)->explicit_formatting, 1);
  EXPECT_NE(calc_at(0)->program, nullptr);
  EXPECT_STREQ(param_name(t), "") << "the load cleared the old targets (the parameters load after)";
}

// Numbers from the settings file are held to the table: a target outside
// 1..250 drops its record, an entry outside it reads as deleted, and a
// count beyond the list's 20 names no more.
TEST_F(Calc, LoadHoldsTheFilesNumbersToTheTable) {
  std::FILE* f = std::fopen(working_settings_file.c_str(), "wb");
  std::string text = "[General]\r\nNoOfCalc=2000000000\r\n";
  text += "[Calc 1]\r\nParamNo=300\r\nEntry 1=1\r\nEquation=A\r\n";
  text += "[Calc 2]\r\nParamNo=0\r\nEquation=1\r\n";
  text += "[Calc 3]\r\nParamNo=5\r\nEntry 1=1\r\nEntry 2=9999\r\nEntry 3=-7\r\nEquation=A+1\r\n";
  for (int i = 4; i <= 30; ++i)
    text += "[Calc " + std::to_string(i) + "]\r\nParamNo=" + std::to_string(i + 10) + "\r\nEquation=" +
            std::to_string(i) + "\r\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  EXPECT_EQ(calc_load_settings(), 0);
  ASSERT_EQ(calc_count(), 18) << "sections 3..20";
  const calc_record* r = calc_at(0);
  EXPECT_EQ(r->target, 5);
  EXPECT_EQ(r->entries[0], 1);
  EXPECT_EQ(r->entries[1], -1);
  EXPECT_EQ(r->entries[2], -1);
  float row[param_max] = {};
  row[0] = 4;
  calc_evaluate_row(row);
  EXPECT_EQ(row[4], -1e30f);
  EXPECT_EQ(row[13], 4) << "Calc 4";
}

// The sampling thread evaluates the list while the user-interface thread
// adds, edits and deletes records: every pass sees whole records, and a
// program is never used after it was freed.
TEST_F(Calc, TheListChangesWhileAnotherThreadEvaluatesIt) {
  param_store_reading(a_, 2, 0);
  param_store_reading(b_, 3, 0);
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::thread sampler([&] {
    float row[param_max] = {};
    row[a_ - 1] = 2;
    row[b_ - 1] = 3;
    while (!done) {
      calc_evaluate_all();
      calc_evaluate_row(row);
      ++passes;
    }
  });
  for (int round = 0; round < 3000; ++round) {
    calc_record r;
    r.target = define("calc", "");
    r.entries[0] = a_;
    r.entries[1] = b_;
    std::snprintf(r.equation, sizeof r.equation, "A*B+%d", round);
    calc_compile(r);
    ASSERT_TRUE(calc_append(r));
    // Replaced as the editor does, then removed again.
    const int param = r.target;
    if (round % 500 == 0) {
      EXPECT_EQ(platform::testing::with_script("dialog 2068 set 104 \"A+B\"\nanswer no\ndialog 2068 press 1\n",
                                               [&] { return calc_edit_param(nullptr, param); }),
                1);
    }
    ASSERT_TRUE(calc_delete(0));
  }
  done = true;
  sampler.join();
  EXPECT_GT(passes.load(), 0);
  EXPECT_EQ(calc_count(), 0);
}

TEST_F(Calc, TheListDialogMakesEditsAndDeletesCalculatedParameters) {
  const int made = platform::testing::with_script(
      "dialog 2067 press 901\n"
      "dialog 2068 set 901 Total\n"
      "dialog 2068 select 105 \"A in\"\n"
      "dialog 2068 select 106 \"B in\"\n"
      "dialog 2068 set 104 \"A+Q\"\n"
      "answer no\n"
      "dialog 2068 press 1\n"       // does not compile: warning, stays open
      "dialog 2068 set 104 \"A+B\"\n"
      "answer no\n"                 // no display format now
      "dialog 2068 press 1\n"
      "dialog 2067 press 1\n",
      [&] {
        calc_list_dialog(nullptr);
        return calc_count();
      });
  ASSERT_EQ(made, 1);
  const calc_record r = *calc_at(0);
  EXPECT_STREQ(param_name(r.target), "Total");
  EXPECT_EQ(r.entries[0], a_);
  EXPECT_EQ(r.entries[1], b_);
  EXPECT_STREQ(r.equation, "A+B");
  EXPECT_EQ(count_boxes(lang_text(600)), 1);
  EXPECT_EQ(count_boxes(lang_text(601)), 1);
  param_store_reading(a_, 2, 0);
  param_store_reading(b_, 5, 0);
  calc_evaluate_all();
  EXPECT_FLOAT_EQ(last(r.target), 7);

  // Edited by its parameter: a new equation, and the format set.
  EXPECT_EQ(platform::testing::with_script("dialog 2068 set 104 \"A*B\"\n"
                                           "dialog 2068 press 905\n"
                                           "dialog 2021 press 1\n"
                                           "dialog 2068 press 1\n",
                                           [&] { return calc_edit_param(nullptr, r.target); }),
            1);
  EXPECT_EQ(calc_at(0)->explicit_formatting, 1);
  calc_evaluate_all();
  EXPECT_FLOAT_EQ(last(r.target), 10);
  EXPECT_EQ(calc_edit_param(nullptr, a_), 0) << "not a target";

  // A new one cancelled leaves no parameter behind; delete removes one.
  const int before = param_count();
  platform::testing::with_script(
      "dialog 2067 press 901\n"
      "dialog 2068 press 2\n"
      "dialog 2067 select 903 0\n"
      "dialog 2067 press 905\n"
      "dialog 2067 press 2\n",
      [&] { calc_list_dialog(nullptr); });
  EXPECT_EQ(calc_count(), 0);
  EXPECT_EQ(param_count(), before - 1);
}

}  // namespace
