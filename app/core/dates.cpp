#include "app/core/dates.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "app/core/misc.h"
#include "app/core/prefs.h"
#include "platform/clock/clock.h"

namespace clk = platform::clock;

namespace {

constexpr int32_t day_1979_12_31 = day_1980_01_01 - 1;

int year_length(int year) { return is_leap_year(year) ? 366 : 365; }

int month_length(int year, int month) {
  static constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return lengths[month - 1];
}

// Appends to out (size bytes) as far as there is room.
struct text_out {
  char* out;
  int size;
  int used = 0;
  void add(const char* text) {
    for (; *text && used < size - 1; ++text) out[used++] = *text;
    out[used] = '\0';
  }
  void add_number(const char* format, int value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    add(buffer);
  }
};

}  // namespace

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t today_day_number() {
  const clk::local_time now = clk::now_local();
  int32_t day = now.day + day_1979_12_31;
  for (int year = 1980; year < now.year; ++year) day += year_length(year);
  for (int month = 1; month < now.month && month <= 12; ++month) day += month_length(now.year, month);
  return day;
}

void day_to_date(int32_t day_number, int& year, int& month, int& day) {
  if (day_number == no_date) return;
  int32_t start = day_1979_12_31;
  int y = 1980;
  while (int64_t(day_number) > int64_t(start) + year_length(y)) {
    start += year_length(y);
    ++y;
  }
  int m = 1;
  while (m < 12 && int64_t(day_number) > int64_t(start) + month_length(y, m)) {
    start += month_length(y, m);
    ++m;
  }
  year = y;
  month = m;
  // Far before 1980 the difference would leave the int range.
  day = int(std::max<int64_t>(int64_t(day_number) - start, INT32_MIN));
}

void date_text(int32_t day_number, char* out, int size) {
  if (!out || size <= 0) return;
  text_out text{out, size};
  out[0] = '\0';
  if (day_number == no_date) {
    text.add("       ");
    return;
  }
  int year = 0, month = 0, day = 0;
  day_to_date(day_number, year, month, day);
  const std::string& pattern = prefs.short_date;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    i += run;
    switch (std::toupper(static_cast<unsigned char>(c))) {
      case 'D': text.add_number(run == 1 ? "%d" : "%02d", day); break;
      case 'M': text.add_number(run == 1 ? "%d" : "%02d", month); break;
      case 'Y': text.add_number("%02d", run == 2 ? year % 100 : year); break;
      default: {
        const char once[2] = {c, '\0'};
        text.add(once);
      }
    }
  }
}

void time_of_day_text(uint32_t seconds, char* out, int size) {
  if (!out || size <= 0) return;
  const char sep = prefs.time_separator;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02u%c%02u%c%02u", seconds / 3600, sep, seconds / 60 % 60, sep,
                seconds % 60);
  text_out text{out, size};
  out[0] = '\0';
  text.add(buffer);
}

int32_t minute_of_day() {
  const clk::local_time now = clk::now_local();
  return now.hour * 60 + now.minute;
}

uint32_t second_of_day() {
  const clk::local_time now = clk::now_local();
  return uint32_t(now.hour * 3600 + now.minute * 60 + now.second);
}

uint32_t millisecond_of_day() {
  const clk::local_time now = clk::now_local();
  return uint32_t(now.hour * 3600 + now.minute * 60 + now.second) * 1000u + uint32_t(now.millisecond);
}

int current_year() { return clk::now_local().year; }
