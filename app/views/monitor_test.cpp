#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/views/views.h"
#include "app/views/views_test_util.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/ui/ui.h"

namespace {

namespace ui = platform::ui;
namespace gdi = platform::gdi;
using views_testing::drawn_text;
using views_testing::texts_of;

class Monitor : public views_testing::ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    platform::clock::set_source(&clock_);
    monitor_list_set(nullptr, 0);
    monitor_clear_beeps();
    monitor_register_class();
    prefs.beep_on_alarm = true;
    prefs.beep_on_lamp = true;
  }
  void TearDown() override {
    if (monitor_) ui::destroy_window(monitor_);
    ViewsTest::TearDown();
  }
  hwnd make() {
    monitor_ = monitor_create(host_, 80);
    views_testing::pump();
    return monitor_;
  }
  // A parameter in volts with an alarm above 5 after a hold-off of 2 s.
  int alarmed(const char* name) {
    const int n = define(name, "V");
    param_record r;
    EXPECT_TRUE(param_copy_record(n, r));
    r.alarm_enable = 1;
    r.alarm_lower = -5;
    r.alarm_upper = 5;
    r.alarm_holdoff = 2;
    param_set_record(n, r);
    return n;
  }
  void reading(int n, float v) {
    param_store_reading(n, v, 0);
    param_check_alarms();
  }
  // What the per-tick work does every 12th pass, then its handling.
  void refresh() {
    for (int i = 0; i < 12; ++i) monitor_tick();
    views_testing::pump();
  }
  void click_lamp(int row) {
    ui::send_message(monitor_, ui::msg_lbuttondown, 0, lparam_at(4, 18 * (row + 1) + 4));
    views_testing::pump();
  }
  static bool acknowledged(int n) {
    param_record r;
    return param_copy_record(n, r) && r.alarm_acknowledged;
  }
  static ui::lparam lparam_at(int x, int y) { return ui::lparam(ui::makelong(uint16_t(x), uint16_t(y))); }
  platform::clock::manual_clock clock_{100000};
  hwnd monitor_ = nullptr;
};

TEST_F(Monitor, TheListRefusesADuplicateAndA251stParameter) {
  for (int n = 1; n <= 250; ++n) ASSERT_EQ(monitor_add_param(n), 1);
  EXPECT_EQ(monitor_add_param(251), 0);
  EXPECT_EQ(monitor_add_param(7), 0);
  EXPECT_EQ(monitor_list().size(), 250u);
  monitor_list_set(nullptr, 0);
  EXPECT_EQ(monitor_add_param(7), 1);
  EXPECT_EQ(monitor_add_param(7), 0);
  EXPECT_EQ(monitor_list(), std::vector<int>{7});
}

TEST_F(Monitor, EveryTwelfthTickPostsOneRefresh) {
  make();
  auto posted = [] {
    int n = 0;
    ui::message m;
    while (ui::peek_message(m, true)) {
      n += m.id == msg_view_redraw;
      ui::dispatch_message(m);
    }
    return n;
  };
  for (int i = 0; i < 11; ++i) monitor_tick();
  EXPECT_EQ(posted(), 0);
  monitor_tick();
  EXPECT_EQ(posted(), 1);
  for (int i = 0; i < 12; ++i) monitor_tick();
  EXPECT_EQ(posted(), 1);
}

TEST_F(Monitor, TheOlderListIsLoadedWithinItsLimits) {
  const std::vector<int> before{4, 9};
  const struct {
    std::vector<int> keys;  // NoOfParams, then Param1.. (as many as given)
    std::vector<int> list;
  } cases[] = {
      {{0, 3, 5}, before},                     // none: the list stays
      {{4, 3, 0, 251, 3}, {3}},                // outside 1..250 and repeats dropped
      {{3, 2}, {2, 1}},                        // a missing key reads as 1
  };
  for (const auto& c : cases) {
    profile_delete_section("Monitor1");
    profile_write_int("Monitor1", "NoOfParams", c.keys[0]);
    for (size_t i = 1; i < c.keys.size(); ++i)
      profile_write_int("Monitor1", ("Param" + std::to_string(i)).c_str(), c.keys[i]);
    monitor_list_set(before.data(), int(before.size()));
    monitor_load_settings();
    EXPECT_EQ(monitor_list(), c.list) << c.keys[0];
  }
  // More than 250: the first 250.
  profile_write_int("Monitor1", "NoOfParams", 300);
  for (int i = 1; i <= 300; ++i) profile_write_int("Monitor1", ("Param" + std::to_string(i)).c_str(), i);
  monitor_load_settings();
  ASSERT_EQ(monitor_list().size(), 250u);
  EXPECT_EQ(monitor_list().back(), 250);
  monitor_clear_settings();
  EXPECT_EQ(profile_read_int("Monitor1", "NoOfParams", -1), -1);
}

TEST_F(Monitor, ReadingsAndLampsFollowTheAlarmStates) {
  const int n = alarmed("Volts");
  make();
  reading(n, 3.0f);
  refresh();
  EXPECT_EQ(monitor_row_readings(), std::vector<std::string>{"3.00"});
  EXPECT_EQ(monitor_row_lamps(), std::vector<int>{0});

  // Out of range: the hold-off first; its lamp cannot be acknowledged.
  reading(n, 7.5f);
  refresh();
  EXPECT_EQ(monitor_row_readings(), std::vector<std::string>{"7.50"});
  EXPECT_EQ(monitor_row_lamps(), std::vector<int>{1});
  click_lamp(0);
  ASSERT_FALSE(ui::shown_boxes().empty());
  EXPECT_EQ(ui::shown_boxes().back().text, lang_text(25));
  EXPECT_EQ(ui::shown_boxes().back().caption, lang_text(23));
  EXPECT_EQ(param_alarm_state(n), param_alarm_holdoff);
  EXPECT_EQ(monitor_beeps(), std::vector<int>{1});

  // After the hold-off: the alarm, which beeps at every refresh.
  clock_.advance(2001);
  reading(n, 7.5f);
  monitor_clear_beeps();
  refresh();
  refresh();
  EXPECT_EQ(monitor_row_lamps(), std::vector<int>{2});
  EXPECT_EQ(monitor_beeps(), (std::vector<int>{0, 0}));

  // The drawn table: headings, the name, the reading and the units.
  {
    gdi::dc dc(gdi::screen_caps());
    monitor_draw(dc, 300, 200);
    std::vector<std::string> texts;
    for (const auto& t : texts_of(dc)) texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Alarm", "Channel", "Reading", "Units", "Volts", "7.50", "V"}));
    std::vector<gdi::point> lamps;
    for (const auto& r : dc.records())
      if (r.kind == gdi::op::bit_blt) lamps.push_back(r.points.at(0));
    ASSERT_EQ(lamps.size(), 1u);
    // The snapshot shows the alarm lamp's picture where the table put it.
    const std::string shot = path("monitor.bmp");
    ASSERT_TRUE(ui::snapshot(monitor_, shot));
    const gdi::surface_ptr picture = gdi::read_bmp(shot);
    // The lamp of the alarm state, not a tool button's face.
    const gdi::surface_ptr lamp = gdi::read_bmp(platform::fs::program_folder() + "pictures/icon1003.bmp");
    ASSERT_TRUE(picture && lamp);
    int same = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) same += picture->pixel(lamps[0].x + x, lamps[0].y + y) == lamp->pixel(x, y);
    EXPECT_EQ(same, 256);
  }

  // A click on the lamp acknowledges it; the next refresh shows it so.
  monitor_clear_beeps();
  click_lamp(0);
  EXPECT_TRUE(acknowledged(n));
  EXPECT_EQ(monitor_beeps(), std::vector<int>{0});
  EXPECT_EQ(monitor_row_lamps(), std::vector<int>{2});
  reading(n, 7.5f);
  EXPECT_EQ(param_alarm_state(n), param_alarm_acknowledged);
  monitor_clear_beeps();
  refresh();
  EXPECT_EQ(monitor_row_lamps(), std::vector<int>{3});
  EXPECT_TRUE(monitor_beeps().empty()) << "an acknowledged alarm is silent";
  ui::clear_shown_boxes();
  click_lamp(0);
  ASSERT_EQ(ui::shown_boxes().size(), 1u);
  EXPECT_EQ(ui::shown_boxes().back().text, lang_text(24));

  // Back in range: normal again.
  reading(n, 1.0f);
  refresh();
  EXPECT_EQ(monitor_row_lamps(), std::vector<int>{0});
}

TEST_F(Monitor, BeepsFollowTheirPreferences) {
  const int n = alarmed("Volts");
  make();
  prefs.beep_on_alarm = false;
  prefs.beep_on_lamp = false;
  reading(n, 9.0f);
  clock_.advance(2001);
  reading(n, 9.0f);
  refresh();
  refresh();
  EXPECT_EQ(monitor_row_lamps(), std::vector<int>{2});
  click_lamp(0);
  EXPECT_TRUE(acknowledged(n));
  EXPECT_TRUE(monitor_beeps().empty());
}

TEST_F(Monitor, ColumnWidthsRoundTripAndAUserWidthStays) {
  profile_write_string("Monitor1", "ColumnWidth", "120,80,60,40");
  monitor_load_column_widths();
  EXPECT_EQ(monitor_column_widths(), (std::vector<int>{120, 80, 60, 40}));
  profile_delete_section("Monitor1");
  monitor_save_column_widths();
  EXPECT_EQ(profile_read_text("Monitor1", "ColumnWidth", ""), "120,80,60,40");

  // Measured widths; the Channel divider dragged; a longer name added.
  profile_delete_section("Monitor1");
  monitor_load_column_widths();
  define("A", "V");
  make();
  monitor_refresh(1);
  const std::vector<int> measured = monitor_column_widths();
  monitor_set_column_width(1, 33);
  define("A much longer parameter name", "Volts per metre");
  const std::vector<int> after = monitor_column_widths();
  EXPECT_EQ(after[1], 33);
  EXPECT_EQ(after[0], measured[0]);
  EXPECT_GT(after[3], measured[3]) << "the units column is measured again";
}

TEST_F(Monitor, AClickBesideTheLampEditsOnlyWhenSettingsMayChange) {
  define("Volts", "V");
  make();
  recording = true;
  ui::send_message(monitor_, ui::msg_lbuttondown, 0, lparam_at(monitor_column_widths()[0] + 5, 18 + 4));
  views_testing::pump();
  ASSERT_EQ(ui::shown_boxes().size(), 1u);
  EXPECT_EQ(ui::shown_boxes()[0].text, lang_text(175)) << "refused while recording";
  recording = false;
  // Below the last row nothing happens.
  ui::clear_shown_boxes();
  ui::send_message(monitor_, ui::msg_lbuttondown, 0, lparam_at(4, 18 * 5));
  views_testing::pump();
  EXPECT_TRUE(ui::shown_boxes().empty());
}

TEST_F(Monitor, ItsPlacementIsSavedAndRestored) {
  define("Volts", "V");
  make();
  ui::move_window(monitor_, 0, 80, 300, 150);
  monitor_save_placement();
  EXPECT_FALSE(profile_read_text("Monitor", "Placement", "").empty());
  ui::move_window(monitor_, 0, 80, 200, 60);
  monitor_restore_placement();
  const ui::rect r = ui::window_rect(monitor_);
  EXPECT_EQ(r.width(), 300);
  EXPECT_EQ(r.height(), 150);
}

}  // namespace
