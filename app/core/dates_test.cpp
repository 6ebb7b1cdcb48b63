#include "app/core/dates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/core/misc.h"
#include "app/core/prefs.h"
#include "platform/clock/clock.h"
#include "platform/profile/profile.h"
#include "platform/trace/trace.h"

namespace {

namespace clk = platform::clock;

struct ymd {
  int year, month, day;
  bool operator==(const ymd&) const = default;
};

ymd date_of(int32_t day_number) {
  ymd d{-1, -1, -1};
  day_to_date(day_number, d.year, d.month, d.day);
  return d;
}

std::string date_string(int32_t day_number, int size = 32) {
  char out[32];
  date_text(day_number, out, size);
  return out;
}

std::string time_string(uint32_t seconds, int size = 32) {
  char out[32];
  time_of_day_text(seconds, out, size);
  return out;
}

clk::local_time at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int ms = 0) {
  clk::local_time t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.millisecond = ms;
  return t;
}

TEST(Dates, DayNumbersAndCalendarDates) {
  const struct {
    int32_t day_number;
    ymd date;
  } cases[] = {
      {722815, {1980, 1, 1}},
      {722815 + 59, {1980, 2, 29}},
      {722815 + 366, {1981, 1, 1}},
      {730119, {1999, 12, 31}},
      {730179, {2000, 2, 29}},  // 2000 is a leap year
      {730180, {2000, 3, 1}},
      {766703, {2100, 2, 28}},  // 2100 is not
      {766704, {2100, 3, 1}},
      {738950, {2024, 3, 5}},
      {739981, {2026, 12, 31}},
  };
  clk::manual_clock clock;
  clk::set_source(&clock);
  for (const auto& c : cases) {
    EXPECT_EQ(date_of(c.day_number), c.date) << c.day_number;
    clock.set_local(at(c.date.year, c.date.month, c.date.day));
    EXPECT_EQ(today_day_number(), c.day_number) << c.day_number;
  }
  clk::set_source(nullptr);
  // Before 1980: year 1980 and a day of 0 or less.
  EXPECT_EQ(date_of(722814), (ymd{1980, 1, 0}));
  EXPECT_EQ(date_of(722800), (ymd{1980, 1, -14}));
  // No date leaves the outputs alone.
  EXPECT_EQ(date_of(no_date), (ymd{-1, -1, -1}));
  EXPECT_EQ(no_date, int32_t(0x80000000u));
}

TEST(Dates, ClockSinceMidnight) {
  clk::manual_clock clock;
  clk::set_source(&clock);
  clock.set_local(at(2026, 7, 4, 23, 59, 58, 999));
  EXPECT_EQ(minute_of_day(), 23 * 60 + 59);
  EXPECT_EQ(second_of_day(), 86398u);
  EXPECT_EQ(millisecond_of_day(), 86398999u);
  EXPECT_EQ(current_year(), 2026);
  clock.set_local(at(1999, 1, 1, 0, 0, 1, 5));
  EXPECT_EQ(minute_of_day(), 0);
  EXPECT_EQ(second_of_day(), 1u);
  EXPECT_EQ(millisecond_of_day(), 1005u);
  EXPECT_EQ(current_year(), 1999);
  clk::set_source(nullptr);
}

// The locale forms come from the system profile's [Intl], read at start-up.
class DatesIntl : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tarvel-dates-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    setenv("TARVEL_HOME", root_.c_str(), 1);
    prefs = preferences{};
  }
  void TearDown() override {
    platform::trace::close();
    prefs = preferences{};
    unsetenv("TARVEL_HOME");
    std::filesystem::remove_all(root_);
  }
  void use_intl(const char* short_date, const char* time) {
    ASSERT_TRUE(platform::profile::write_system_string("Intl", "sShortDate", short_date));
    ASSERT_TRUE(platform::profile::write_system_string("Intl", "sTime", time));
    prefs_load(root_ + "/");
  }
  std::string root_;
};

TEST_F(DatesIntl, TwoLocales) {
  const int32_t march_5_2024 = 738950, new_year_1981 = 722815 + 366;
  use_intl("dd-MM-yy", ":");
  EXPECT_EQ(date_string(march_5_2024), "05-03-24");
  EXPECT_EQ(date_string(new_year_1981), "01-01-81");
  EXPECT_EQ(time_string(3723), "01:02:03");
  EXPECT_EQ(time_string(90000), "25:00:00");  // elapsed times go past 23 hours
  EXPECT_EQ(time_string(0), "00:00:00");

  use_intl("M/d/yyyy", ".");
  EXPECT_EQ(date_string(march_5_2024), "3/5/2024");
  EXPECT_EQ(date_string(730119), "12/31/1999");
  EXPECT_EQ(time_string(3723), "01.02.03");
  EXPECT_EQ(time_string(100 * 3600 + 59), "100.00.59");
  EXPECT_EQ(time_string(524288), "145.38.08");  // an elapsed time like any other
}

TEST(Dates, ShortDatePatterns) {
  const int32_t march_5_2024 = 738950;
  const struct {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"yyyy-MM-dd", "2024-03-05"},
      {"d.M.yy", "5.3.24"},
      {"d/M/yyyy", "5/3/2024"},
      {"dd--MM", "05-03"},        // a run of separators gives one
      {"MMM d, y", "03 5, 2024"},  // three Ms still give the number; one y the full year
      {"yyy", "2024"},
      {"Dd", "55"},               // case counts when forming runs
      {"", ""},
  };
  for (const auto& c : cases) {
    prefs.short_date = c.pattern;
    EXPECT_EQ(date_string(march_5_2024), c.text) << c.pattern;
  }
  prefs.short_date = "dd-MM-yy";
  EXPECT_EQ(date_string(no_date), "       ");
  // Cut to the caller's room, terminator included.
  EXPECT_EQ(date_string(march_5_2024, 5), "05-0");
  EXPECT_EQ(date_string(no_date, 4), "   ");
  EXPECT_EQ(time_string(3723, 4), "01:");
  EXPECT_EQ(time_string(3723, 1), "");
  prefs = preferences{};
}

}  // namespace
