/*
 * Shows the recorded samples as a scrolling table and writes the selected rows as tab-separated
 * text to a file, the clipboard or the printer. spread_layout turns the settings and the
 * recording's summary into one shared layout, which drawing, hit tests, scrolling, export and
 * printing all read, so it has to run for the target at hand first. Rows are either single
 * samples, addressed by index, or blocks of time, addressed by their start time; the start and the
 * selection change unit with that mode. Copying and printing go through a temporary file written
 * by spread_export. Other threads only announce new samples through spread_refresh, and the
 * window's own messages do the rest.
 */
#include "app/views/spread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/core/buttons.h"
#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/userdir.h"
#include "app/views/pictures.h"
#include "app/views/print.h"
#include "app/views/views.h"
#include "app/views/views_common.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui_driver.h"
#include "platform/fs/file.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/ui/paint.h"
#include "platform/ui/ui.h"

namespace gdi = platform::gdi;
namespace ui = platform::ui;

// start, select_start and select_end are sample indices in individual mode and times in aggregated
// mode. A negative select_start means that nothing is selected.
spread_settings_record spread_settings;
// Overwritten by each spread_layout call. After an export or a print it describes that target
// until the window is laid out or painted again.
spread_layout_state spread_layout_now;
// The result of the last export. Both stay 0 when it wrote nothing, and the copy and print
// commands test the line count for that.
long spread_lines_written = 0, spread_bytes_written = 0;

namespace {

constexpr const char* section = "Spread1";
constexpr int aggregate_heading = 49;  // 49..52: First, Average, Minimum, Maximum
constexpr int page_line_text = 53, date_heading = 54, time_heading = 55, nothing_selected = 56;
constexpr int caption_text = 23, units_name_base = 83;
constexpr int max_callbacks = 1000000;
constexpr int32_t readings_per_row_max = 100000;

// Division in C++ rounds toward zero, which would put a time just before the start into row 0.
// Rounding down gives -1 / 100 = -1 instead of 0, so such a reading falls outside the rows.
int32_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return int32_t(q);
}

recording_summary_record summary() {
  recording_summary_record r{};
  recording_summary(r);
  return r;
}

// The time format after the rule for time units below milliseconds.
int effective_time_format(const recording_summary_record& r) {
  // Units below 4 use format 0 whatever is set. The setting itself is left alone and applies again
  // with a coarser recording.
  return r.time_units < 4 ? 0 : std::clamp(spread_settings.time_format, 0, 3);
}

// Every field ends in a tab. Format 3 gives two fields, the date and then the time, the others
// one; this has to agree with the time columns that spread_layout sets up.
std::string time_texts(int32_t t, int format) {
  char a[80] = {}, b[80] = {};
  if (format == 3) {
    sample_time_text(a, sizeof a, t, 3);
    sample_time_text(b, sizeof b, t, 2);
    return std::string(a) + "\t" + b + "\t";
  }
  sample_time_text(a, sizeof a, t, format);
  return std::string(a) + "\t";
}

std::string formatted(float v, int number) {
  char out[80] = {};
  param_format_value(out, sizeof out, v, number, param_format_no_width, 1);
  return out;
}

// The last tab of a line becomes CR LF.
void end_line(std::string& line) {
  // Just one tab is removed, so an empty last cell survives: "5", tab, tab becomes "5", tab, which
  // still reads as two fields.
  if (!line.empty() && line.back() == '\t') line.pop_back();
  line += "\r\n";
}

}  // namespace

// ---- settings ----

void spread_read_settings() {
  spread_settings_record& s = spread_settings;
  s.filename = profile_read_text(section, "Filename", "*.prn").substr(0, 259);
  s.time_format = std::clamp<int>(profile_read_int(section, "TimeFormat", 0), 0, 3);
  s.start = profile_read_long(section, "Start", 0);
  s.col = std::max<int>(profile_read_int(section, "Col", 0), 0);
  // The current values serve as defaults, so a profile without these keys leaves the selection as
  // it is.
  s.select_start = profile_read_long(section, "SelectStart", s.select_start);
  s.select_end = profile_read_long(section, "SelectEnd", s.select_end);
  // Only the upper bound is applied here. A negative count skips the loop, and spread_layout later
  // clamps it to 0, which stands for the parameters in use.
  s.param_count = std::min<int>(profile_read_int(section, "NoOfParameters", 0), spread_max_columns);
  // kept is the write position, so the numbers close up: a stored 3, 0, 5 ends as 3, 5 with a
  // count of 2.
  int kept = 0;
  for (int i = 0; i < s.param_count; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "Parameter%d", i + 1);
    const int n = profile_read_int(section, key, 1);
    if (n >= 1 && n <= param_max) s.params[kept++] = n;  // numbers outside the table are dropped
  }
  if (s.param_count > 0) s.param_count = kept;
  s.autosave = profile_read_bool(section, "AutoSave", true);
  s.autoscroll = profile_read_bool(section, "AutoScroll", true);
  s.individual = profile_read_bool(section, "Individual", true);
  s.first = profile_read_bool(section, "First", false);
  s.average = profile_read_bool(section, "Average", false);
  s.maximum = profile_read_bool(section, "Maximum", false);
  s.minimum = profile_read_bool(section, "Minimum", false);
  // At least 1, because the row span is a multiple of this and is divided by.
  s.readings_per_row = std::clamp<int32_t>(profile_read_long(section, "ReadingsPerRow", 100), 1, readings_per_row_max);
}

void spread_write_settings() {
  const spread_settings_record& s = spread_settings;
  profile_write_string(section, "Filename", s.filename.c_str());
  profile_write_int(section, "TimeFormat", s.time_format);
  profile_write_long(section, "Start", s.start);
  profile_write_int(section, "Col", s.col);
  profile_write_long(section, "SelectStart", s.select_start);
  profile_write_long(section, "SelectEnd", s.select_end);
  profile_write_int(section, "NoOfParameters", s.param_count);
  // The keys count from 1, as the reader expects. After the list has shrunk, higher keys from an
  // earlier write are harmless, since the reader stops at NoOfParameters.
  for (int i = 0; i < s.param_count; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "Parameter%d", i + 1);
    profile_write_int(section, key, s.params[i]);
  }
  profile_write_bool(section, "AutoSave", s.autosave);
  profile_write_bool(section, "AutoScroll", s.autoscroll);
  profile_write_bool(section, "Individual", s.individual);
  profile_write_bool(section, "First", s.first);
  profile_write_bool(section, "Average", s.average);
  profile_write_bool(section, "Maximum", s.maximum);
  profile_write_bool(section, "Minimum", s.minimum);
  profile_write_long(section, "ReadingsPerRow", s.readings_per_row);
}

// ---- layout ----

void spread_layout(draw_target& target, const gdi::rect& area, int header_rows, int extra) {
  // Corrects the settings as well as filling the layout: the parameter list, start and col are
  // brought into range here. Callers may therefore change them loosely, but must lay out before
  // relying on them.
  spread_layout_state& L = spread_layout_now;
  spread_settings_record& s = spread_settings;
  const recording_summary_record r = summary();
  L.time_format = effective_time_format(r);
  // The columns: the chosen ones still in use, else the used parameters.
  s.param_count = param_list_compact(s.params, std::clamp(s.param_count, 0, spread_max_columns));
  if (s.param_count > 0) {
    L.columns = s.param_count;
    std::copy_n(s.params, L.columns, L.params);
  } else {
    L.columns = param_list_used(L.params, spread_max_columns);
  }
  // Sub-columns in the fixed order First, Average, Minimum, Maximum.
  if (!(s.first || s.average || s.minimum || s.maximum)) s.individual = true;
  L.sub_columns = 0;
  // One row per sample: the span is 1, the single sub-column is marked -1 for "no aggregate", and
  // start is limited to a valid index, or 0 while there are no samples.
  if (s.individual) {
    L.row_span = 1;
    L.sub_columns = 1;
    L.aggregates[0] = -1;
    const int32_t count = int32_t(r.samples_held);
    s.start = std::clamp<int32_t>(s.start, 0, std::max(count - 1, 0));
  } else {
    // The span is in the recording's time units: 100 readings at an interval of 5 make rows of
    // 500. An interval of 0 counts as 1, so the span is never 0.
    L.row_span = std::max<int32_t>(1, s.readings_per_row * std::max(r.interval, 1));
    for (auto [on, a] : {std::pair{s.first, spread_aggregate_first}, std::pair{s.average, spread_aggregate_average},
                         std::pair{s.minimum, spread_aggregate_minimum}, std::pair{s.maximum, spread_aggregate_maximum}})
      if (on) L.aggregates[L.sub_columns++] = a;
    // Start 0 is the first row; a start past the end shows the last rows.
    if (s.start > r.last_time) s.start = r.last_time - L.row_span;
    // Rows begin at multiples of the span, so blocks keep their borders while scrolling. With a
    // span of 500 and a last time of 1740, a start of 9000 becomes 1240 and then 1000.
    s.start = floor_div(s.start, L.row_span) * L.row_span;
    if (s.start < 0) s.start = 0;
  }
  // Widths from the target's metrics.
  auto width_of = [&](const std::string& t) { return int(draw_text_extent_n(target, t.c_str()).first); };
  // One entry for each field that time_texts produces, measured with a text as wide as the field
  // can be expected to get.
  std::vector<int> time_widths;
  if (L.time_format == 0) {
    time_widths = {width_of("000000000000")};
  } else if (L.time_format == 3) {
    char today[40] = {};
    sample_time_text(today, sizeof today, 0, 3);
    time_widths = {width_of(std::string(today) + "  "), width_of("23:59:00  ")};
  } else {
    time_widths = {width_of("23:59:00  ")};
  }
  L.time_columns = int(time_widths.size());
  // All sub-columns share one width, the largest needed by a number, the Average heading or a
  // parameter name.
  int sub = width_of("-399.99  ");
  if (L.sub_columns > 1) sub = std::max(sub, width_of(lang_text(aggregate_heading + 1) + "  "));
  // A name keeps the gap the numbers keep, so it never runs into the next column's.
  for (int c = 0; c < L.columns; ++c) sub = std::max(sub, width_of(std::string(param_name(L.params[c])) + "  "));
  // Holds left edges, the time columns first and then the visible sub-columns, so visible
  // sub-column i is found at time_columns + i.
  L.x.clear();
  int x = area.left;
  for (int w : time_widths) {
    L.x.push_back(x);
    x += w;
  }
  const int total = L.columns * L.sub_columns;
  // col counts sub-columns, not parameters: with two aggregates per parameter, col 3 is the second
  // aggregate of the second parameter.
  s.col = std::clamp(s.col, 0, std::max(total - 1, 0));
  // With 400 pixels of room and a width of 60, six sub-columns fit. Of ten, six are shown at 60;
  // of three, all are shown and widened to 133 each.
  const int room = std::max(area.right - x, 0);
  int visible = sub > 0 ? room / sub : total;
  if (visible >= total - s.col) {
    visible = total - s.col;
    if (visible > 0) sub = std::max(sub, room / visible);  // all fit: the width is shared out
  }
  L.visible_sub_columns = std::max(visible, 0);
  L.sub_width = sub;
  for (int i = 0; i < L.visible_sub_columns; ++i) L.x.push_back(x + i * sub);
  // The height and the row count are kept at 1 or more, because both are used as divisors or loop
  // bounds elsewhere, even for a tiny window.
  L.row_height = std::max(1, int(draw_text_extent_n(target, "Wg").second));
  L.first_row_top = area.top + header_rows * L.row_height + extra;
  L.rows = std::max(1, (area.bottom - L.first_row_top) / L.row_height);
}

// ---- aggregation ----

void spread_cell::add(float v) {
  // count and first take every reading, including a sentinel, while the sum, valid, max and min
  // leave sentinels out. A cell can thus hold samples and still have no valid value.
  if (count == 0) first = v;
  ++count;
  if (reading_is_sentinel(v)) return;
  sum += v;
  ++valid;
  max = std::max(max, v);
  min = std::min(min, v);
}

// With nothing but sentinels the average, minimum and maximum are READING_INVALID, which also
// avoids dividing by zero. first is returned as it was read.
float spread_cell::value(int aggregate) const {
  switch (aggregate) {
    case spread_aggregate_first: return first;
    case spread_aggregate_average: return valid ? float(sum / valid) : READING_INVALID;
    case spread_aggregate_minimum: return valid ? min : READING_INVALID;
    case spread_aggregate_maximum: return valid ? max : READING_INVALID;
    default: return first;
  }
}

// Fills the rows from start for the layout as it stands, so spread_layout must have run. start is
// an index or a time, according to the mode. Rows that no sample reaches keep filled at false, and
// with no samples the result is sized but empty.
void spread_fill_rows(int32_t start, int rows, spread_rows& out) {
  const spread_layout_state& L = spread_layout_now;
  const recording_summary_record r = summary();
  out.rows = std::max(rows, 0);
  out.columns = L.columns;
  out.cells.assign(size_t(out.rows) * size_t(out.columns), spread_cell{});
  out.times.assign(size_t(out.rows), 0);
  out.filled.assign(size_t(out.rows), false);
  if (out.rows == 0 || r.samples_held == 0) return;
  int next = 0, calls = 0;
  // An aggregated row can also have a span of 1, from one reading per row at interval 1, so the
  // span alone does not tell the modes apart.
  const bool individual = L.row_span == 1 && spread_settings.individual;
  auto take = [&](const float* row, int32_t t) -> int {
    // After a million calls no further sample is added to the cells.
    if (++calls > max_callbacks) return 0;
    int k;
    if (individual) {
      // Samples fill the rows in the order they arrive, whatever their times, so equal times still
      // get a row each.
      k = next++;
    } else {
      if (t < start) return 0;
      // Half an interval is added so that a reading slightly ahead of its time joins the row it
      // belongs to. With start 0, span 500 and interval 5, time 498 gives 500 / 500, row 1, while
      // 497 stays in row 0. The time is then replaced by the row's own start.
      k = floor_div(int64_t(t) + r.interval / 2 - start, L.row_span);
      t = int32_t(int64_t(k) * L.row_span + start);
    }
    if (k < 0 || k >= out.rows) return 1;
    out.times[size_t(k)] = t;
    out.filled[size_t(k)] = true;
    for (int c = 0; c < out.columns; ++c) {
      const int n = L.params[c];
      // Parameter numbers count from 1, the readings of a sample from 0.
      if (n >= 1 && n <= param_max) out.at(k, c).add(row[n - 1]);
    }
    return 1;
  };
  // Both ranges include their end. Individual rows ask for indices, aggregated ones for times:
  // three rows of 500 from 1000 reach to 2499.
  if (individual)
    datafile_for_each_sample(start, int64_t(start) + out.rows - 1, take, out.rows, false);
  else
    datafile_for_each_sample(start, int64_t(start) + int64_t(out.rows) * L.row_span - 1, take, 0, true);
}

// ---- export ----

void spread_export(const char* path, bool with_headers) {
  // Cleared first, so that a null path or a failed write reads as nothing exported.
  spread_lines_written = 0;
  spread_bytes_written = 0;
  if (!path) return;
  const spread_settings_record& s = spread_settings;
  // The layout is needed here for its columns, aggregates and row span. The context just measures
  // text, and the lines below run over all columns rather than the visible ones, so the area's
  // width does not limit the export.
  gdi::dc measure(gdi::screen_caps());
  measure.set_recording(false);
  spread_layout(measure, gdi::rect{0, 0, 1 << 20, 1 << 20});
  const spread_layout_state& L = spread_layout_now;
  const recording_summary_record r = summary();
  std::string text;
  auto put = [&](std::string line) {
    end_line(line);
    text += line;
  };
  if (with_headers) {
    // Three heading lines: names, units and aggregate names. Each gets as many tabs as a data
    // line, so the fields line up. A parameter with Average and Minimum has its name in the first
    // of its two fields and leaves the second empty.
    std::string a, b, c;
    if (L.time_format == 3) a += lang_text(date_heading) + "\t";
    a += lang_text(time_heading) + "\t";
    if (L.time_format == 0) b += lang_text(units_name_base + r.time_units);
    for (int i = 0; i < L.time_columns; ++i) {
      b += "\t";
      c += "\t";
    }
    for (int col = 0; col < L.columns; ++col) {
      a += param_name(L.params[col]);
      b += param_units(L.params[col]);
      for (int k = 0; k < L.sub_columns; ++k) {
        a += "\t";
        b += "\t";
        if (L.aggregates[k] >= 0) c += lang_text(aggregate_heading + L.aggregates[k]);
        c += "\t";
      }
    }
    put(a);
    put(b);
    put(c);
  }
  long lines = 0;
  // Without a selection or samples the headings, if asked for, are still written, but lines stays
  // 0.
  if (s.select_start >= 0 && s.select_end >= s.select_start && r.samples_held > 0) {
    if (L.row_span == 1 && s.individual) {
      // The count is worked out in 64 bits: a selection from 0 to INT32_MAX has one row more than
      // an int32_t can hold.
      const int64_t first = s.select_start, last = s.select_end;
      datafile_for_each_sample(
          first, last,
          [&](const float* row, int32_t t) {
            std::string line = time_texts(t, L.time_format);
            for (int col = 0; col < L.columns; ++col) line += formatted(row[L.params[col] - 1], L.params[col]) + "\t";
            put(line);
            ++lines;
            return 1;
          },
          int32_t(std::min<int64_t>(last - first + 1, INT32_MAX)), false);
    } else {
      // One running cell per column. A line is written when the first sample of the next block
      // arrives, which is why the last block needs a flush of its own after the loop.
      std::vector<spread_cell> cells(size_t(L.columns));
      bool open = false;
      int32_t row = 0, row_time = 0;
      auto flush = [&] {
        if (!open) return;
        std::string line = time_texts(row_time, L.time_format);
        for (int col = 0; col < L.columns; ++col)
          for (int k = 0; k < L.sub_columns; ++k) {
            // A cell without samples leaves its field empty, but its tab is still written, which
            // keeps the later columns in place.
            if (cells[size_t(col)].count) line += formatted(cells[size_t(col)].value(L.aggregates[k]), L.params[col]);
            line += "\t";
          }
        put(line);
        ++lines;
        std::fill(cells.begin(), cells.end(), spread_cell{});
      };
      datafile_for_each_sample(
          s.select_start, int64_t(s.select_end) + L.row_span - 1,
          [&](const float* values, int32_t t) {
            if (t < s.select_start) return 0;
            const int32_t k = floor_div(t, L.row_span);
            if (!open || k != row) {
              flush();
              // The first line carries the selection's start as its time, each later one the time
              // of the first sample in its block.
              row_time = open ? t : s.select_start;
              row = k;
              open = true;
            }
            for (int col = 0; col < L.columns; ++col) cells[size_t(col)].add(values[L.params[col] - 1]);
            return 1;
          },
          0, true);
      flush();
    }
  }
  // The text is complete in memory before the file is touched. On failure the user is told and the
  // counters stay 0, so nothing is copied or printed afterwards.
  if (!platform::fs::replace_whole_file(path, text.data(), text.size())) {
    ui::message_box(nullptr, "Unable to write file", lang_text(46), ui::mb_ok | ui::mb_iconwarning);
    return;
  }
  spread_lines_written = lines;
  spread_bytes_written = long(text.size());
}

// The buffer size comes from the last export, so spread_export must have written this same file
// just before.
void spread_copy_to_clipboard(const char* path) {
  export_text_begin(size_t(spread_bytes_written) + 10);
  export_text_append_file(path);
  export_end();
}

// ---- printing ----

namespace {

// Empty pieces between separators are kept, so blank fields hold their column. Text after the last
// separator counts only if there is some: two lines that each end in CR LF give two entries, not
// three.
std::vector<std::string> split(const std::string& s, const std::string& by) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t next; (next = s.find(by, at)) != std::string::npos; at = next + by.size()) out.push_back(s.substr(at, next - at));
  if (at < s.size()) out.push_back(s.substr(at));
  return out;
}

// Draws two text rows from top. spread_layout must have run for this target, and the target must
// be the selected one, since the grey texts are drawn without naming it.
void draw_headings(draw_target& t, int top) {
  const spread_layout_state& L = spread_layout_now;
  const recording_summary_record r = summary();
  const int h = L.row_height;
  if (L.time_format == 3) {
    draw_grey_text(L.x[0], top, lang_text(date_heading).c_str(), true);
    draw_grey_text(L.x[1], top, lang_text(time_heading).c_str(), true);
  } else {
    draw_grey_text(L.x[0], top, lang_text(time_heading).c_str(), true);
    if (L.time_format == 0) draw_grey_text(L.x[0], top + h, lang_text(units_name_base + r.time_units).c_str(), true);
  }
  for (int i = 0; i < L.visible_sub_columns; ++i) {
    // Maps a visible place to its parameter and aggregate. With col 3 and two sub-columns the
    // first place is parameter 1, aggregate 1; its name belongs to the sub-column scrolled off to
    // the left and is not drawn.
    const int sub = spread_settings.col + i;
    const int col = sub / L.sub_columns, k = sub % L.sub_columns;
    const int x = L.x[size_t(L.time_columns + i)];
    if (col >= L.columns) break;
    const int n = L.params[col];
    if (k == 0) {
      // The name is shortened until it fits its column's sub-columns.
      std::string name = param_name(n);
      const int room = L.sub_columns * L.sub_width - draw_text_extent_n(t, "  ").first;
      while (!name.empty() && draw_text_extent_n(t, name.c_str()).first > room) name.pop_back();
      // With several aggregates the second row is taken by their headings, so the units move up
      // beside the name.
      if (L.sub_columns == 1) {
        t.text_out(x, top, name);
        t.text_out(x, top + h, "( " + std::string(param_units(n)) + " )");
      } else {
        t.text_out(x, top, name + " ( " + param_units(n) + " )");
      }
    }
    if (L.sub_columns > 1) t.text_out(x, top + h, lang_text(aggregate_heading + L.aggregates[k]));
  }
}

}  // namespace

void spread_print(hwnd owner, const char* path) {
  std::string text;
  // Prints the text in the file, not the recording. spread_command exports it without headings, as
  // these are drawn anew on each page.
  if (!path || !platform::fs::read_whole_file(path, text)) return;
  const std::vector<std::string> lines = split(text, "\r\n");
  draw_target* p = print_start(owner, false);
  if (!p) return;
  const gdi::device_caps& c = p->caps();
  // The space above top holds the page line, three rows up, and the two heading rows. On a page
  // 3200 high the rows run from 400 to 3000.
  const int top = c.vert_res / 8, bottom = c.vert_res * 15 / 16;
  const int left = c.horz_res / 30, right = c.horz_res - c.horz_res / 30;
  const int saved_col = spread_settings.col;
  // Each line in the file starts with the first column, so the headings must too. The window's own
  // value is put back at the end.
  spread_settings.col = 0;
  draw_select_dc(p);
  draw_select_font(false);
  spread_layout(*p, gdi::rect{left, top, right, bottom}, 0, 0);
  const spread_layout_state& L = spread_layout_now;
  const int rows_per_page = std::max(1, (bottom - top) / L.row_height);
  // Rounds up: at 40 rows a page, 80 lines take 2 pages and 81 take 3. An empty file still gives
  // one page.
  const int pages = lines.empty() ? 1 : int((lines.size() - 1) / size_t(rows_per_page)) + 1;
  for (int page = 0; page < pages; ++page) {
    print_page_begin();
    draw_select_dc(p);
    draw_select_font(false);
    const std::string page_line = lang_format(page_line_text, "dd", page + 1, pages);
    // Right alignment is for the page line alone. The previous setting is restored because the
    // columns are placed by their left edges.
    const uint32_t align = p->set_text_align(gdi::ta_right | gdi::ta_top);
    p->text_out(right, top - 3 * L.row_height, page_line);
    p->set_text_align(align);
    draw_headings(*p, top - 2 * L.row_height);
    for (int i = 0; i < rows_per_page; ++i) {
      const size_t n = size_t(page) * size_t(rows_per_page) + size_t(i);
      if (n >= lines.size()) break;
      const std::vector<std::string> fields = split(lines[n], "\t");
      // Fields beyond the columns that fit the page's width are not printed.
      for (size_t f = 0; f < fields.size() && f < L.x.size(); ++f)
        p->text_out(L.x[f], top + i * L.row_height, fields[f]);
    }
    draw_restore();
    print_page_end();
  }
  draw_select_dc(nullptr);
  print_end(owner);
  spread_settings.col = saved_col;
}

// ---- commands ----

std::string spread_temp_file() {
  // The process number keeps two running copies of the program from sharing a file. The name is
  // appended directly, so the folder has to end in a separator.
  const std::string folder = userdir_path(platform::constants::company_folder, platform::constants::application_id);
  platform::fs::make_folders(folder);
  return folder + "dqxtemp-" + std::to_string(::getpid()) + ".txt";
}

void spread_command(hwnd window, int command) {
  auto nothing = [&] {
    ui::message_box(window, lang_text(nothing_selected), lang_text(caption_text), ui::mb_ok | ui::mb_iconinformation);
  };
  switch (command) {
    case 1012:
    case 1018: {
      // Copying, 1018, takes the headings along; printing, 1012, leaves them out. The temporary
      // file is removed whether or not any line was written.
      const std::string temp = spread_temp_file();
      spread_export(temp.c_str(), command == 1018);
      if (spread_lines_written > 0) {
        if (command == 1018)
          spread_copy_to_clipboard(temp.c_str());
        else
          spread_print(window, temp.c_str());
      } else {
        nothing();
      }
      platform::fs::remove_file(temp);
      // The repaint lays out the window again, since the export and the print have left their own
      // layout in the shared state.
      if (window) ui::invalidate(window);
      break;
    }
    case 1017:
      // The file is chosen by the window's Save dialog before this runs.
      if (spread_settings.select_start < 0) {
        nothing();
        break;
      }
      spread_export(spread_settings.filename.c_str(), true);
      break;
    case 1021: {
      // To the last sample: its index in individual rows, its time in
      // aggregated ones (the unit of the selection).
      const recording_summary_record r = summary();
      spread_settings.select_start = 0;
      // The sample count is unsigned, so it is raised to at least 1 before the subtraction; an
      // empty recording would otherwise wrap around instead of giving 0.
      spread_settings.select_end =
          spread_settings.individual ? int32_t(std::max<uint32_t>(r.samples_held, 1) - 1) : std::max(r.last_time, 0);
      if (window) ui::invalidate(window);
      break;
    }
    default: break;
  }
}

// ---- the window ----

namespace {

constexpr const char* spread_class = "DQXSpread";
constexpr int registry_id = 1999;
constexpr int title_text = 148, options_template = 2026, help_view = 9, help_options = 37;
constexpr int toolbar_height = 22;
constexpr int toolbar[] = {1017, 1018, 1012, 1015, 1011, 1021, 1016};
constexpr uint32_t msg_hscroll = 0x0114, msg_vscroll = 0x0115;
constexpr uint32_t msg_view_scroll_ranges = 1026;
constexpr int sb_lineup = 0, sb_linedown = 1, sb_pageup = 2, sb_pagedown = 3, sb_thumbposition = 4,
              sb_thumbtrack = 5;
constexpr uintptr_t mk_lbutton = 0x1, mk_shift = 0x4;
constexpr int vk_prior = 0x21, vk_next = 0x22, vk_left = 0x25, vk_up = 0x26, vk_right = 0x27, vk_down = 0x28;
// The most positions the vertical bar has. Thumb positions arrive as signed 16-bit values, which
// end at 32767, so longer recordings use several rows per position.
constexpr int vertical_positions = 32000;

struct window_state {
  std::atomic<hwnd> window{nullptr};  // read by spread_refresh on any thread
  bool painting = false;
  bool dragging = false;
  int32_t anchor = 0;
  int32_t scale = 1;       // vertical scroll: rows per position
  int32_t positions = 1;   // vertical scroll: 0 .. positions - 1
  int32_t position = 0;
  int redraw_from = 0, redraw_to = -1;  // rows (message 1025)
};
window_state W;
view_refresh_pacer sampled_refresh;  // the new samples' redraws from any thread

constexpr int scroll_bar = 16;  // the window's two scroll bars, at the right and along the bottom

// The client area without the scroll bars.
gdi::rect table_rect(hwnd w) {
  // A window smaller than its scroll bars gives an empty rectangle, not an inverted one.
  const ui::rect c = ui::client_rect(w);
  return gdi::rect{c.left, c.top, std::max(c.left, c.right - scroll_bar), std::max(c.top, c.bottom - scroll_bar)};
}

// The window's layout on its own context.
void window_layout() {
  if (!W.window) return;
  // Lays out outside a paint, so it measures on a context of its own. That context is a local and
  // has to be deselected before the function returns.
  gdi::dc measure(gdi::screen_caps());
  measure.set_recording(false);
  draw_select_dc(&measure);
  draw_select_font(false);
  const gdi::rect c = table_rect(W.window);
  spread_layout(measure, c, 2, toolbar_height);
  draw_restore();
  draw_select_dc(nullptr);
}

// The vertical scroll scale; a file of one sample or of a zero time span
// counts as one row.
void scroll_ranges() {
  // Reads start and the row span, so it has to follow a layout. 100000 individual samples give a
  // scale of 4 and 25000 positions, and start 1000 is then position 250.
  const recording_summary_record r = summary();
  const spread_layout_state& L = spread_layout_now;
  if (spread_settings.individual) {
    const int64_t count = std::max<int64_t>(r.samples_held, 1);
    W.scale = int32_t((count - 1) / vertical_positions + 1);
    W.positions = int32_t(std::max<int64_t>(count / W.scale, 1));
    W.position = int32_t(spread_settings.start / W.scale);
  } else {
    const int64_t span = std::max<int64_t>(int64_t(r.last_time) - r.first_time, 0);
    const int64_t rows = std::max<int64_t>((span + 1) / std::max(L.row_span, 1), 1);
    W.scale = int32_t((rows - 1) / vertical_positions + 1);
    W.positions = int32_t(std::max<int64_t>(rows / W.scale, 1));
    // Takes start as a fraction of the time span: 20 positions over a span of 9999 put start 5000
    // at position 10. A zero span would divide by zero and gives 0.
    W.position = span > 0 ? int32_t(std::llround(double(W.positions) * spread_settings.start / double(span))) : 0;
  }
}

// The key of a visible row, in the same unit as the selection: with start 1000 and a span of 500,
// row 2 has key 2000.
int32_t row_key(int k) { return spread_settings.start + k * spread_layout_now.row_span; }
bool selected(int32_t key) {
  return spread_settings.select_start >= 0 && key >= spread_settings.select_start && key <= spread_settings.select_end;
}
int row_at(int y) {
  const spread_layout_state& L = spread_layout_now;
  return (y - L.first_row_top) / std::max(L.row_height, 1);
}

void scroll_rows(int64_t delta_rows) {
  const spread_layout_state& L = spread_layout_now;
  // Clamped in 64 bits so that large steps cannot overflow. The layout then limits start to the
  // recording, and only after that can the scroll position be derived from it.
  spread_settings.start = int32_t(std::clamp<int64_t>(int64_t(spread_settings.start) + delta_rows * L.row_span,
                                                      0, INT32_MAX));
  window_layout();
  scroll_ranges();
  ui::invalidate(W.window);
}

void vertical(int code, int thumb) {
  const spread_layout_state& L = spread_layout_now;
  switch (code) {
    case sb_lineup: scroll_rows(-int64_t(W.scale)); break;
    case sb_linedown: scroll_rows(W.scale); break;
    // A page is rounded up to whole positions: at a scale of 4, 20 visible rows scroll by 20 and
    // 21 rows by 24.
    case sb_pageup: scroll_rows(-int64_t((L.rows - 1) / W.scale + 1) * W.scale); break;
    case sb_pagedown: scroll_rows(int64_t((L.rows - 1) / W.scale + 1) * W.scale); break;
    case sb_thumbposition:
    case sb_thumbtrack:
      // Position 0 is set directly, because a relative move might not get there: at a scale of 4,
      // start 3 already counts as position 0, and a difference of 0 would leave it at 3.
      if (thumb == 0) {
        spread_settings.start = 0;
        window_layout();
        scroll_ranges();
        ui::invalidate(W.window);
      } else {
        scroll_rows(int64_t(thumb - W.position) * W.scale);
      }
      break;
    default: break;
  }
}

void horizontal(int code, int thumb) {
  const spread_layout_state& L = spread_layout_now;
  int col = spread_settings.col;
  switch (code) {
    case sb_lineup: --col; break;
    case sb_linedown: ++col; break;
    // A page keeps two sub-columns in view: with six visible it moves by four, and it always moves
    // by at least one.
    case sb_pageup: col -= std::max(L.visible_sub_columns - 2, 1); break;
    case sb_pagedown: col += std::max(L.visible_sub_columns - 2, 1); break;
    case sb_thumbposition:
    case sb_thumbtrack: col = thumb; break;
    default: break;
  }
  spread_settings.col = std::clamp(col, 0, std::max(L.columns * L.sub_columns - 1, 0));
  ui::invalidate(W.window);
}

// Options dialog.
intptr_t options_dlgproc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  // The aggregates and the readings per row have no effect on individual rows, so their controls
  // are disabled together.
  auto grey = [&](bool individual) {
    for (int id = 103; id <= 107; ++id) ui::enable_item(dlg, id, !individual);
  };
  spread_settings_record& s = spread_settings;
  switch (msg) {
    case ui::msg_initdialog:
      ui::check_button(dlg, 101, s.autosave);
      ui::check_button(dlg, 108, s.autoscroll);
      combo_fill_string_range(dlg, 109, 190, 193, s.time_format);
      // Below unit 4 the time format is forced to 0, so there is nothing to choose.
      ui::enable_item(dlg, 109, summary().time_units >= 4);
      ui::check_button(dlg, 102, s.individual);
      ui::check_button(dlg, 103, s.first);
      ui::check_button(dlg, 104, s.average);
      ui::check_button(dlg, 105, s.minimum);
      ui::check_button(dlg, 106, s.maximum);
      dlg_set_long(dlg, 107, s.readings_per_row);
      grey(s.individual);
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 102: grey(ui::button_state(dlg, 102) != 0); return 1;
        case 1: {
          int32_t per_row = 0;
          const bool in_range = dlg_get_long_checked(per_row, dlg, 107, 1, readings_per_row_max);
          s.autosave = ui::button_state(dlg, 101) != 0;
          s.autoscroll = ui::button_state(dlg, 108) != 0;
          const int sel = ui::list_selection(dlg, 109);
          // A negative selection means that none is made, and the earlier format stays.
          if (sel >= 0) s.time_format = sel;
          s.individual = ui::button_state(dlg, 102) != 0;
          s.first = ui::button_state(dlg, 103) != 0;
          s.average = ui::button_state(dlg, 104) != 0;
          s.minimum = ui::button_state(dlg, 105) != 0;
          s.maximum = ui::button_state(dlg, 106) != 0;
          if (!(s.first || s.average || s.minimum || s.maximum)) s.individual = true;
          // The dialog closes only with a count from 1 to 100000; otherwise it stays open and the
          // earlier count is kept.
          if (in_range) {
            s.readings_per_row = per_row;
            ui::end_dialog(dlg, 1);
          }
          return 1;
        }
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, help_options); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

void paint(hwnd w) {
  // A paint that arrives while another is under way draws nothing.
  if (W.painting) {
    ui::begin_paint(w);
    return;
  }
  W.painting = true;
  auto dc = ui::begin_paint(w);
  if (dc) {
    const gdi::rect t = table_rect(w);
    spread_draw(*dc, t);
    // The scroll bars: the rows down the right, the sub-columns along the bottom.
    const ui::rect c = ui::client_rect(w);
    const spread_layout_state& L = spread_layout_now;
    // The bar counts in positions, not rows: 20 rows at a scale of 4 show as 5. The total is never
    // less than the part shown. scroll_bar_press repeats this calculation and has to match it, or
    // presses would not meet the drawn thumb.
    const int rows_shown = std::max(1, (L.rows - 1) / std::max(W.scale, 1) + 1);
    platform::ui::detail::paint_scroll_bar(*dc, gdi::rect{t.right, toolbar_height, c.right, t.bottom}, true,
                                           W.position, rows_shown, std::max(W.positions, rows_shown));
    platform::ui::detail::paint_scroll_bar(*dc, gdi::rect{c.left, t.bottom, t.right, c.bottom}, false,
                                           spread_settings.col, std::max(L.visible_sub_columns, 1),
                                           std::max(L.columns * L.sub_columns, 1));
    dc->fill_rect(gdi::rect{t.right, t.bottom, c.right, c.bottom}, gdi::solid_brush(ui::colour_button_face));
  }
  W.painting = false;
}

// A press on one of the scroll bars moves the view as the bar asks; false
// for a press elsewhere.
bool scroll_bar_press(hwnd w, int x, int y) {
  const gdi::rect t = table_rect(w);
  const spread_layout_state& L = spread_layout_now;
  if (x >= t.right && y >= toolbar_height && y < t.bottom) {
    const int rows_shown = std::max(1, (L.rows - 1) / std::max(W.scale, 1) + 1);
    const int to = platform::ui::detail::scroll_bar_hit(t.bottom - toolbar_height, y - toolbar_height, W.position,
                                                        rows_shown, std::max(W.positions, rows_shown));
    // Nothing is laid out or redrawn when the press leaves the position where it is.
    if (to != W.position) vertical(sb_thumbposition, to);
    return true;
  }
  if (y >= t.bottom && x < t.right) {
    const int to = platform::ui::detail::scroll_bar_hit(t.right - t.left, x - t.left, spread_settings.col,
                                                        std::max(L.visible_sub_columns, 1),
                                                        std::max(L.columns * L.sub_columns, 1));
    if (to != spread_settings.col) horizontal(sb_thumbposition, to);
    return true;
  }
  // The corner between the bars and the strip beside the toolbar also count as handled, so a press
  // there does not change the selection.
  return x >= t.right || y >= t.bottom;
}

void select_to(int32_t key) {
  // The anchor is the fixed end, so dragging works in both directions: anchor 40 and key 35 select
  // 35 to 40.
  spread_settings.select_start = std::min(W.anchor, key);
  spread_settings.select_end = std::max(W.anchor, key);
  ui::invalidate(W.window);
}

void command(hwnd w, int id) {
  switch (id) {
    case 1011:
      spread_settings.param_count =
          param_select_dialog(w, spread_settings.params, spread_settings.param_count, spread_max_columns);
      // A new choice of parameters changes the columns, so the layout comes first and the scroll
      // ranges after it.
      window_layout();
      scroll_ranges();
      ui::invalidate(w);
      break;
    case 1015:
      lang_dialog_box(w, options_dlgproc, options_template);
      window_layout();
      scroll_ranges();
      ui::invalidate(w);
      break;
    case 1016: help_show_topic(w, help_view); break;
    case 1017:
      // Asked before the Save dialog, so that no file name is requested for an empty selection.
      if (spread_settings.select_start < 0) {
        ui::message_box(w, lang_text(nothing_selected), lang_text(caption_text), ui::mb_ok | ui::mb_iconinformation);
      } else if (spread_choose_export_file(w)) {
        spread_export(spread_settings.filename.c_str(), true);
      }
      break;
    case 2001: ui::destroy_window(w); break;
    case 2002:
      spread_settings.select_start = spread_settings.start;
      spread_settings.select_end = spread_settings.start + 10;
      ui::invalidate(w);
      break;
    default: spread_command(w, id); break;
  }
}

ui::lresult spread_window_proc_impl(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_create:
      // Stored first, since window_layout does nothing without it. The reset keeps an earlier
      // window's pacing from holding back the first redraw of this one.
      W.window = w;
      sampled_refresh.reset();
      views_note_ui_thread();
      window_registry_set(registry_id, w);
      window_layout();
      scroll_ranges();
      for (int i = 0; i < int(std::size(toolbar)); ++i) button_create(w, 19 * i, 3, toolbar[i]);
      return 0;
    case ui::msg_destroy:
      window_registry_set(registry_id, nullptr);
      // The placement is written while the handle is still valid. Once W.window is null,
      // spread_refresh returns early on every thread.
      profile_write_placement(section, "Placement", w);
      W.window = nullptr;
      if (spread_settings.autosave) spread_write_settings();
      return 0;
    case ui::msg_paint: paint(w); return 0;
    case ui::msg_size:
      window_layout();
      ui::invalidate(w);
      return 0;
    case ui::msg_command: command(w, ui::loword(wp)); return 0;
    case ui::msg_keydown:
      switch (int(wp)) {
        case vk_prior: vertical(sb_pageup, 0); break;
        case vk_next: vertical(sb_pagedown, 0); break;
        case vk_up: vertical(sb_lineup, 0); break;
        case vk_down: vertical(sb_linedown, 0); break;
        case vk_left: horizontal(sb_lineup, 0); break;
        case vk_right: horizontal(sb_linedown, 0); break;
        default: break;
      }
      return 0;
    case msg_vscroll: vertical(ui::loword(wp), int16_t(ui::hiword(wp))); return 0;
    case msg_hscroll: horizontal(ui::loword(wp), int16_t(ui::hiword(wp))); return 0;
    case ui::msg_mousewheel: {
      // A full notch is 120 and scrolls three lines; the division drops anything smaller.
      const int notches = int(int16_t(ui::hiword(wp))) / 120;
      for (int i = 0; i < std::abs(notches) * 3; ++i) vertical(notches > 0 ? sb_lineup : sb_linedown, 0);
      return 0;
    }
    case ui::msg_lbuttondown: {
      const int y = int16_t(ui::hiword(uintptr_t(lp)));
      if (scroll_bar_press(w, int16_t(ui::loword(uintptr_t(lp))), y)) return 0;
      const int32_t key = row_key(row_at(y));
      // With shift held the selection is extended from its start: 10 to 20 and a press on row 35
      // give 10 to 35.
      if ((wp & mk_shift) && spread_settings.select_start >= 0) {
        W.anchor = spread_settings.select_start;
      } else {
        W.anchor = key;
      }
      W.dragging = true;
      select_to(key);
      return 0;
    }
    case ui::msg_mousemove:
      // The button state is tested as well, so a release that the window did not receive cannot
      // leave the selection following the mouse.
      if (W.dragging && (wp & mk_lbutton)) select_to(row_key(row_at(int16_t(ui::hiword(uintptr_t(lp))))));
      return 0;
    case ui::msg_lbuttonup: W.dragging = false; return 0;
    case msg_view_redraw: {
      // New samples (posted by spread_refresh from whichever thread).
      sampled_refresh.taken();
      const recording_summary_record r = summary();
      window_layout();
      const spread_layout_state& L = spread_layout_now;
      // newest and shown_end are indices or times, according to the mode, and shown_end is the
      // first one below the visible rows.
      const int64_t newest = spread_settings.individual ? int64_t(r.samples_held) - 1 : int64_t(r.last_time);
      const int64_t shown_end = int64_t(spread_settings.start) + int64_t(L.rows) * L.row_span;
      if (spread_settings.autoscroll && newest >= shown_end) {
        // Leaves a quarter of the rows free, so the view does not jump with each new sample. With
        // 20 rows and 101 samples start becomes 86: rows 86 to 105 are visible and the newest is
        // 100.
        const int64_t start = spread_settings.individual ? int64_t(r.samples_held) - int64_t(L.rows) * 3 / 4
                                                          : newest - int64_t(L.rows) * 3 / 4 * L.row_span;
        spread_settings.start = int32_t(std::max<int64_t>(start, 0));
        window_layout();
      }
      scroll_ranges();
      ui::invalidate(w);
      return 0;
    }
    case msg_view_scroll_ranges:
      window_layout();
      scroll_ranges();
      return 0;
    default: return ui::default_window_proc(w, msg, wp, lp);
  }
}

}  // namespace

ui::lresult spread_window_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  return spread_window_proc_impl(w, msg, wp, lp);
}

void spread_draw(gdi::dc& dc, const gdi::rect& client) {
  draw_select_dc(&dc);
  draw_fill_rect_colour(gdi::rect{client.left, client.top, client.right - 1, client.bottom - 1});
  draw_select_font(false);
  // The two heading rows and the toolbar height passed here must match where draw_headings is
  // placed below, or the rows would run into the headings.
  spread_layout(dc, client, 2, toolbar_height);
  const spread_layout_state& L = spread_layout_now;
  const recording_summary_record r = summary();
  dc.set_bk_mode(gdi::bk_transparent);
  draw_headings(dc, client.top + toolbar_height);
  if (r.samples_held > 0 && L.columns > 0) {
    spread_rows rows;
    spread_fill_rows(spread_settings.start, L.rows, rows);
    draw_select_pen(draw_grid);
    const int right = L.x.empty() ? client.right : L.x.back() + L.sub_width;
    for (int k = 0; k < rows.rows; ++k) {
      const int y = L.first_row_top + k * L.row_height;
      // The highlight is drawn before the row's line and texts, which would otherwise be covered.
      // Selected rows without samples are highlighted too.
      if (selected(row_key(k))) draw_fill_rect(gdi::rect{client.left, y, right, y + L.row_height});
      dc.move_to(client.left, y + L.row_height - 1);
      dc.line_to(right, y + L.row_height - 1);
      if (!rows.filled[size_t(k)] || rows.at(k, 0).count == 0) continue;
      std::string t = time_texts(rows.times[size_t(k)], L.time_format);
      size_t field = 0, at = 0;
      // Each tab closes one field, drawn at the time column of the same number, so with format 3
      // the date and the time get a column each.
      for (size_t tab; (tab = t.find('\t', at)) != std::string::npos; at = tab + 1, ++field)
        dc.text_out(L.x[field], y, t.substr(at, tab - at));
      for (int i = 0; i < L.visible_sub_columns; ++i) {
        const int sub = spread_settings.col + i;
        const int col = sub / L.sub_columns, a = sub % L.sub_columns;
        if (col >= L.columns) break;
        const spread_cell& cell = rows.at(k, col);
        if (!cell.count) continue;
        // -1 marks an individual row, whose single reading is held in first.
        const float v = L.aggregates[a] < 0 ? cell.first : cell.value(L.aggregates[a]);
        dc.text_out(L.x[size_t(L.time_columns + i)], y, formatted(v, L.params[col]));
      }
    }
    // The column lines down the rows.
    const int bottom = L.first_row_top + rows.rows * L.row_height;
    for (size_t i = 1; i < L.x.size(); ++i) {
      dc.move_to(L.x[i] - 2, L.first_row_top);
      dc.line_to(L.x[i] - 2, bottom);
    }
    draw_restore_pen();
  }
  draw_restore();
  draw_select_dc(nullptr);
}

bool spread_choose_export_file(hwnd owner) {
  ui::file_dialog d;
  d.owner = owner;
  d.title = "Write file";
  d.filters = {{"Print Files (*.prn)", "*.prn"}, {"Text Files (*.txt)", "*.txt"}};
  d.default_extension = "prn";
  d.flags = ui::ofn_overwrite_prompt;
  d.file_name = spread_settings.filename.substr(0, 259);
  // Cancelling leaves the stored file name as it was, and the caller then skips the export.
  if (!ui::get_save_file_name(d)) return false;
  spread_settings.filename = d.file_name.substr(0, 259);
  return true;
}

void spread_register_class() {
  views_register_class(spread_class, spread_window_proc);
  W.window = nullptr;
  // A ui script can wait for the window: "wait spreadsheet-open".
  ui::driver::add_condition("spreadsheet-open", [] { return W.window != nullptr; });
}

void spread_open(hwnd) {
  // The settings are read before the window is created, because msg_create already lays out the
  // table from them.
  spread_read_settings();
  if (W.window) {
    ui::show_window(W.window, ui::sw_restore);
    ui::set_focus(W.window);
  } else {
    hwnd w = ui::create_window(spread_class, lang_text(title_text), ui::ws_overlapped_window, 100, 100, 500, 300,
                               nullptr, nullptr);
    if (!w) return;
    profile_read_placement(section, "Placement", w, ui::sw_shownormal);
    ui::show_window(w, ui::sw_shownormal);
  }
  spread_refresh(1);
}

void spread_refresh(int full) {
  // The handle is read once, so the test and the calls use the same value even if the window
  // closes meanwhile. Layout and scroll ranges are left to the posted messages and so run on the
  // window's thread.
  hwnd w = W.window;
  if (!w) return;
  if (full) {
    ui::invalidate(w);
    ui::post_message(w, msg_view_scroll_ranges, 0, 0);
  } else {
    // One redraw waits at a time, and they come paced.
    sampled_refresh.post(w, msg_view_redraw, 0);
  }
}

void spread_save_settings() {
  if (W.window && spread_settings.autosave) spread_write_settings();
  // Written even with AutoSave off, as spread_load_settings uses it to decide whether to open the
  // window again.
  profile_write_bool(section, "Active", W.window != nullptr);
}

void spread_load_settings() {
  if (profile_read_bool(section, "Active", false)) spread_open(main_window);
}

hwnd spread_window() { return W.window; }
