// The Pellar converters' settings block and the tables their binding and
// its tests share.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/bindings/classic/parallel_binding.h"

namespace pellar_binding {

// A row's settings: the frame's, and what an oscilloscope adds. Ranges are
// stored values: 0 off, 2..12 the input ranges 10 mV to 20 V (the
// driver's range code is the stored value - 2); the frame's Range A and B
// are the block channels' ranges.
struct pellar_settings : parallel_binding::settings {
  int32_t product;        // the product the row's type expects: 200, 212 or 216
  int32_t speed_suffix;   // the number after the first '-' of the unit's line 1
  float block_duration;   // seconds of the current measure's block
  int32_t timebase_count;
  int32_t timebases[19];  // sample times in ns of the timebases the unit took, fastest first
  int32_t full_scale;     // counts of a range's full scale
  int32_t max_samples;
  int32_t range_count;    // 10 or 12 (range_list)
  int32_t has_relays;
  int32_t acdc_a, acdc_b;  // block coupling: 1 DC, 0 AC
  int32_t timebase;        // the block's entry of the timebase list
  int32_t oversample;      // 1..16
  int32_t sample_time;     // ns, of the block's timebase
  int32_t block_samples;   // samples of the block under way
  int32_t lost;            // the unit refused a run or a reading: it is opened again
};

// The stored ranges of a list of 10 or 12 (the first is "off") and the
// language strings naming them.
const std::vector<int>& range_list(int count);
const std::vector<int>& range_strings(int count);
// The display record of a stored range (0 and 1 placeholders).
param_range range_record(int stored);
// A stored range made one of the list's: the smallest of it at least as
// wide (the widest when none is); 0 stays off when allowed.
int fit_range(int count, int stored, bool allow_off);
// The smallest range of the list whose full scale covers a sensor's span
// (in millivolts).
int range_for_span(int count, float span_mv);
// The display record of a measure's parameter by its kind: its range's
// (one place more on the 16-bit units), dB, the Hz band its scan time can
// measure, or degrees.
param_range measure_record(const pellar_settings& s, const parallel_binding::measure& m);
// The measurement details dialog on an edit copy of a measure: 1 on OK.
int details_dialog(hwnd owner, pellar_settings& s, parallel_binding::measure& e, int help);
// The block dialog of the first row; `trigger` opens its trigger dialog.
int block_dialog(hwnd owner, pellar_settings& s, int help, const std::function<void(hwnd)>& trigger);
// A time in ns as the dialogs show it.
std::string time_text(double ns);
// The number after the first '-' of a unit's line 1 (0 without one).
int speed_suffix(const char* line1);
// The timebase number of a block's timebase list position: the list of a
// product-212 unit of suffix 100 with both channels in use leaves out the
// fastest timebase.
int timebase_number(const pellar_settings& s, int position);

}  // namespace pellar_binding
