// Dates and times: the day numbers that recordings store their start in,
// calendar dates of them, texts in the user's short-date pattern and time
// separator (the system profile's [Intl], read into `prefs` at start-up),
// and the local clock as a day number or a time since midnight.
#pragma once
#include <cstdint>

// Day numbers count days so that 1 January of year 1 would be day 1:
// 1 January 1980 is day 722815. Only dates from 1980 on are produced.
constexpr int32_t day_1980_01_01 = 722815;
// No date.
constexpr int32_t no_date = INT32_MIN;  // 0x80000000

bool is_leap_year(int year);

// Today's local date as a day number.
int32_t today_day_number();
// The calendar date of a day number; the no-date value leaves the outputs
// as they are. Days before 1980 give year 1980, month 1 and a day of 0 or less.
void day_to_date(int32_t day_number, int& year, int& month, int& day);
// The date in the short-date pattern (seven blanks for no date), cut to
// size - 1 characters.
void date_text(int32_t day_number, char* out, int size);
// Hours (not limited to 23), minutes and seconds, "%02d" each, with the
// time separator between them; cut to size - 1 characters.
void time_of_day_text(uint32_t seconds, char* out, int size);

// The local time since midnight.
int32_t minute_of_day();
uint32_t second_of_day();
uint32_t millisecond_of_day();
// The local year.
int current_year();
