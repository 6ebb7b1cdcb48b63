/*
 * Feeds small made-up recordings through the graph's steps and compares the logged drawing
 * operations, or the binned columns, with results worked out by hand. The steps hand their results
 * on through globals: grouping fills graph_frames, layout fills graph_drawing, binning fills
 * graph_bins, and the drawing calls read all three. Order therefore matters: the binning takes its
 * column count from the plot width in graph_drawing, so a layout, or a width set by hand, has to
 * come first. Drawing tests usually clear the target's records just before the call under test, so
 * that only its own operations are compared.
 */
#include "app/views/graph_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/views/view_test_util.h"
#include "app/core/lang.h"

namespace gdi = platform::gdi;

namespace {

// Lies above the over-range band (-4.5e30 up to, but not including, -1.8e30), so it marks a
// missing reading and does not decode to a value.
constexpr float invalid = -1e30f;
// Lies below the over-range band; the traces are expected to break at it just as they do at the
// invalid reading.
constexpr float disconnected = -5e30f;
// Pen colour by which the tests pick the first parameter's trace out of the other lines on a
// colour target.
constexpr gdi::colour trace0 = gdi::rgb(0, 0, 255);

// Fixture with the shared steps and the pixel arithmetic. Its helpers read the same globals as the
// code under test, so expected positions follow whatever layout and value axis are current when
// the helper is called.
class GraphRender : public view_testing::ViewDataTest {
 protected:
  // Replaces the graph's parameter list. Frames and columns are indexed by position in this list,
  // not by parameter number, so graph_bins.count(0) belongs to the first number given. There is no
  // bound check: at most graph_max_params numbers fit.
  void show(std::initializer_list<int> numbers) {
    graph_settings.param_count = 0;
    for (int n : numbers) graph_settings.params[graph_settings.param_count++] = n;
  }

  // Group, lay out frame `frame` in `area`, bin and compute: what the
  // window's paint does before it draws a frame.
  void prepare(draw_target& t, gdi::rect area, int frame = 0) {
    // Two layouts are needed. The first supplies the plot width from which the binning derives its
    // column count; the second runs once the font is selected and the label margin is back at its
    // starting width, and leaves graph_drawing describing the requested frame. Tests that need an
    // exact value axis set min and max after this call, because graph_compute_frames runs in it.
    draw_select_dc(&t);
    graph_group_frames();
    graph_frame_layout(t, area, 0, false);
    graph_time_window();
    graph_bin_samples();
    graph_compute_frames();
    draw_select_font(false);
    graph_reset_label_margin(t);
    graph_frame_layout(t, area, frame, false);
  }

  // The line segments drawn (move_to then line_to) with a pen of colour c.
  static std::vector<std::pair<gdi::point, gdi::point>> segments(const gdi::dc& t, gdi::colour c) {
    // Replays the log with a current position, as the target itself would: a line starts where the
    // last move or line ended.
    std::vector<std::pair<gdi::point, gdi::point>> out;
    gdi::point at;
    for (const auto& r : t.records()) {
      if (r.kind == gdi::op::move_to) at = r.points[0];
      if (r.kind == gdi::op::line_to) {
        if (r.pen.c == c) out.push_back({at, r.points[0]});
        // The position advances for lines of other colours too; otherwise a segment following one
        // of them would be given a stale starting point.
        at = r.points[0];
      }
    }
    return out;
  }
  // Returns the strings in drawing order, which the tests rely on: the value axis writes its units
  // first and the tick labels after them.
  static std::vector<std::string> texts(const gdi::dc& t) {
    std::vector<std::string> out;
    for (const auto& r : t.records())
      if (r.kind == gdi::op::text_out) out.push_back(r.text);
    return out;
  }
  // Column 0 sits on the left edge and the last column on the right edge, so there are ncols - 1
  // gaps and ncols must be at least 2. With a plot from 0 to 400 and 8 columns, column 1 is at 400
  // / 7 = 57.1, cut to 57.
  static int X(int k, int ncols) {
    const auto& d = graph_drawing;
    return int(d.left + double(d.right - d.left) * k / (ncols - 1));
  }
  // The axis minimum is at the bottom and the maximum at the top. With top 0, bottom 100 and an
  // axis from 0 to 10, the value 4 is at 100 - 40 = 60. The fraction is cut only after the
  // subtraction; cutting the height first could be a pixel off.
  static int Y(float v, int frame = 0) {
    const auto& d = graph_drawing;
    const graph_frame& g = graph_frames[frame];
    return int(std::trunc(d.bottom - double(d.bottom - d.top) * (v - g.min) / (g.max - g.min)));
  }
};

// Six parameters should fall into four frames: a and b, c alone, d and f, then e alone. Frames are
// numbered in the order in which their first parameter appears.
TEST_F(GraphRender, GroupingByUnitsKeepsBooleansApartAndCountsPositions) {
  const int a = define_range("A", "V", 0, 10, 1);
  const int b = define_range("B", "v", 0, 10, 1);
  const int c = define_range("C", "mA", 0, 10, 1);
  const int d = define_range("D", "V", 0, 1, 0, "On", "Off");
  const int e = define_range("E", "V", 0, 1, 0, "Open", "Shut");
  const int f = define_range("F", "V", 0, 1, 0, "On", "Off");
  show({a, b, c, d, e, f});
  // Points past the four frames that result, so the grouping has to bring the selection back to
  // frame 0.
  graph_selected_frame = 7;
  graph_group_frames();
  ASSERT_EQ(graph_frame_count, 4);
  // "v" joins "V", so units compare without regard to case. The booleans share the unit "V" but
  // stay out of frame 0, and e stays apart from d and f because its on and off texts differ.
  EXPECT_EQ(std::vector<int>(graph_param_frame, graph_param_frame + 6), (std::vector<int>{0, 0, 1, 2, 3, 2}));
  EXPECT_EQ(std::vector<int>(graph_param_position, graph_param_position + 6), (std::vector<int>{0, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(graph_frames[2].is_boolean);
  EXPECT_FALSE(graph_frames[0].is_boolean);
  EXPECT_EQ(graph_selected_frame, 0);

  // One frame each: every parameter is then the first in its own frame, hence position 0
  // throughout.
  graph_settings.format = 1;
  graph_group_frames();
  EXPECT_EQ(graph_frame_count, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(graph_param_position[i], 0);
  // A single frame takes booleans and numbers together and must not count as boolean. The sixth
  // parameter gets position 5.
  graph_settings.format = 2;
  graph_group_frames();
  EXPECT_EQ(graph_frame_count, 1);
  EXPECT_FALSE(graph_frames[0].is_boolean);
  EXPECT_EQ(graph_param_position[5], 5);
  EXPECT_STREQ(graph_frames[0].units, "V");
}

// Later steps divide by the length of the window, so its end must lie beyond its start whatever
// the settings or the recording say.
TEST_F(GraphRender, TimeWindowByModeIsNeverEmpty) {
  define_range("A", "V", 0, 10, 1);
  record({7}, [](size_t, int) { return 1.0f; });
  datafile_hdr.planned_duration = 0;
  struct window_case {
    // The time scale mode, then the settings before the call and the window expected after it.
    // graph_time_window writes its result back into the settings, which is why each round sets
    // them again.
    int mode;
    int32_t start, end;
    int32_t want_start, want_end;
  };
  const window_case cases[] = {
      {1, 0, 0, 7, 8},        // whole recording of one time: one unit wide
      {0, 30, 30, 30, 31},    // a fixed window of no width
      {0, 50, 40, 50, 51},
      {2, 0, 0, 7, 8},        // planned end equal to the first time
      {3, 0, 10, 0, 10},      // follow: the newest sample is inside
  };
  for (const auto& c : cases) {
    graph_settings.time_scale_mode = c.mode;
    graph_settings.start = c.start;
    graph_settings.end = c.end;
    graph_time_window();
    EXPECT_EQ(graph_settings.start, c.want_start) << c.mode;
    EXPECT_EQ(graph_settings.end, c.want_end) << c.mode;
  }
  // Follow: the newest sample moves to nine tenths of the window.
  graph_free_bins();
  datafile_hdr = datafile_header{};
  // The window keeps its width of 100 while the newest sample, 150, goes to nine tenths of it: the
  // start is 150 - 90 = 60 and the end 160.
  record({0, 150}, [](size_t, int) { return 1.0f; });
  graph_settings.time_scale_mode = 3;
  graph_settings.start = 0;
  graph_settings.end = 100;
  graph_time_window();
  EXPECT_EQ(graph_settings.start, 60);
  EXPECT_EQ(graph_settings.end, 160);
}

// The columns' contents are checked sample by sample, with values equal to their times so that a
// sum or an extreme tells which samples went in.
TEST_F(GraphRender, BinningPutsSamplesInTheirColumnsAndKeepsTheSampleBefore) {
  const int a = define_range("A", "V", -100, 2000, 1);
  // One sample lies before the window and well over a column away from it, so it must be kept as
  // the sample before and not be counted in a column.
  std::vector<int32_t> times{-3};
  for (int32_t t = 0; t <= 1000; ++t) times.push_back(t);
  record(times, [&](size_t i, int) { return float(times[i]); });
  show({a});
  graph_settings.time_scale_mode = 0;
  graph_settings.start = 0;
  graph_settings.end = 1000;
  // The layout is skipped and the plot width set by hand. At 600 pixels it exceeds
  // graph_max_columns, so 500 columns are expected.
  graph_drawing.left = 0;
  graph_drawing.right = 600;
  graph_bin_samples();
  ASSERT_EQ(graph_bins.ncols, 500);
  // 500 columns leave 499 steps over 1000 time units, about 2.004 units each. 998 * 499 / 1000 is
  // 498.002 and 999 gives 498.5, both in column 498; 1000 gives exactly 499.
  EXPECT_EQ(graph_bins.count(0)[498], 2);  // 998 and 999
  EXPECT_EQ(graph_bins.sum(0)[498], 998 + 999);
  EXPECT_EQ(graph_bins.count(0)[499], 1);  // 1000 alone
  EXPECT_EQ(graph_bins.min(0)[498], 998);
  EXPECT_EQ(graph_bins.max(0)[498], 999);
  EXPECT_EQ(graph_bins.before_position[0], -1);
  EXPECT_EQ(graph_bins.before_value[0], -3);
  graph_free_bins();

  // A sample less than a column before the start counts in column 0 and
  // is the only one seen before the window.
  datafile_hdr = datafile_header{};
  std::vector<int32_t> near{-3, -1};
  for (int32_t t = 0; t <= 1000; ++t) near.push_back(t);
  record(near, [&](size_t i, int) { return float(near[i]); });
  graph_bin_samples();
  // Time 2 is at 0.998 columns and 3 at 1.497, so 0, 1 and 2 share the first column. Time -1 is at
  // -0.499, which cuts towards zero to column 0 as well.
  EXPECT_EQ(graph_bins.count(0)[0], 4);  // -1, 0, 1 and 2
  EXPECT_EQ(graph_bins.before_value[0], invalid);
}

// Guards against rounding in the column arithmetic: the end of the window must come out as the
// whole number of the last column, since a result a hair below it would be cut to the column
// before.
TEST_F(GraphRender, TheSampleAtTheEndLandsInTheLastColumn) {
  // Samples spread evenly from 0 to the span, the graph as wide as the
  // columns: the last one is at the end of the window.
  const int a = define_range("A", "V", -100, 2000, 1);
  show({a});
  // Each case has one sample more than the plot has pixels and fewer than 500 pixels, so the width
  // alone decides the column count.
  const struct {
    int samples;
    int32_t span;
    int width;
  } cases[] = {{99, 686, 98}, {15, 343, 14}, {65, 1000, 64}, {47, 329, 46}};
  for (const auto& c : cases) {
    datafile_hdr = datafile_header{};
    std::vector<int32_t> times;
    // Multiplying before dividing makes the last time exactly the span. With 99 samples over 686
    // the times are multiples of 7, ending at 98 * 686 / 98 = 686.
    for (int i = 0; i < c.samples; ++i) times.push_back(int32_t(int64_t(i) * c.span / (c.samples - 1)));
    record(times, [&](size_t i, int) { return float(i); });
    graph_settings.time_scale_mode = 0;
    graph_settings.start = 0;
    graph_settings.end = c.span;
    graph_drawing.left = 0;
    graph_drawing.right = c.width;
    graph_bin_samples();
    const int last = graph_bins.ncols - 1;
    EXPECT_EQ(graph_bins.ncols, c.width) << c.samples << " over " << c.span;
    // Only the last sample may be here. In the first case the one before it, at 679, falls at 679
    // * 97 / 686 = 96.01, in column 96 of 0 to 97.
    EXPECT_EQ(graph_bins.count(0)[last], 1) << c.samples << " over " << c.span;
    EXPECT_EQ(graph_bins.max(0)[last], float(c.samples - 1)) << c.samples << " over " << c.span;
    graph_free_bins();
  }
}

// Covers how an axis is chosen from the readings, what it falls back to without valid readings,
// and the axis and popup limits taken from the display range.
TEST_F(GraphRender, ValueRangesFromTheDataAndTheDisplayRanges) {
  const int a = define_range("A", "V", 0, 100, 1);
  show({a});
  struct range_case {
    float lo, hi;
    float want_min, want_max;
  };
  // Readings from 10 to 20 get 5% of their span, 0.5, on both sides. For 10 to 10.2 that would be
  // only 0.01, and the axis gets 0.3 on both sides instead. Readings from 50 to 150 leave the
  // display range of 0 to 100, and the axis is that range with its 5%, -5 to 105.
  const range_case cases[] = {{10, 20, 9.5f, 20.5f}, {10, 10.2f, 9.7f, 10.5f}, {50, 150, -5, 105}};
  for (const auto& c : cases) {
    datafile_hdr = datafile_header{};
    // Alternates the two values, so both extremes of the case are among the four samples.
    record({0, 1, 2, 3}, [&](size_t i, int) { return i % 2 ? c.hi : c.lo; });
    graph_settings.time_scale_mode = 1;
    graph_settings.value_scale_mode = 1;
    graph_group_frames();
    graph_drawing.left = 0;
    graph_drawing.right = 100;
    graph_time_window();
    graph_bin_samples();
    graph_compute_frames();
    EXPECT_NEAR(graph_frames[0].min, c.want_min, 1e-4) << c.lo << ".." << c.hi;
    EXPECT_NEAR(graph_frames[0].max, c.want_max, 1e-4) << c.lo << ".." << c.hi;
    graph_free_bins();
  }
  // All readings invalid: the display range.
  datafile_hdr = datafile_header{};
  record({0, 1, 2}, [](size_t, int) { return invalid; });
  // The window is not computed again: it is still 0 to 3 from the last case and covers these three
  // times.
  graph_bin_samples();
  graph_compute_frames();
  // Without valid readings the display range is used as it is, without the 5% margin that scale
  // mode 2 adds below.
  EXPECT_EQ(graph_frames[0].min, 0);
  EXPECT_EQ(graph_frames[0].max, 100);
  graph_settings.value_scale_mode = 2;
  // Changing the scale mode needs no new binning; the ranges are worked out again from the same
  // columns.
  graph_compute_frames();
  EXPECT_NEAR(graph_frames[0].min, -5, 1e-4);
  EXPECT_NEAR(graph_frames[0].max, 105, 1e-4);
  // The popup's limits are the bare display range, 0 to 100, even though the axis now runs from -5
  // to 105.
  const graph_limits l = graph_frame_limits(0);
  EXPECT_EQ(l.dmin, 0);
  EXPECT_EQ(l.dmax, 100);
  EXPECT_FLOAT_EQ(l.step, 0.1f);
}

// Follows one axis through several spans, then the popup box in both states and the pass that only
// measures.
TEST_F(GraphRender, ValueAxisTicksLabelsAndPopupBox) {
  const int a = define_range("A", "V", 0, 7, 0);
  record({0, 1}, [](size_t i, int) { return float(i); });
  show({a});
  graph_settings.value_scale_mode = 0;
  graph_frames[0].min = 0;
  graph_frames[0].max = 7;
  gdi::dc t(gdi::screen_caps());
  prepare(t, gdi::rect{0, 0, 400, 300});
  // Set again because prepare runs the grouping and the range computation; the ticks below depend
  // on exactly 0 to 7.
  graph_frames[0].min = 0;
  graph_frames[0].max = 7;
  t.clear_records();
  graph_draw_value_axis(t, 0, true);
  const auto& d = graph_drawing;
  const auto grid = segments(t, gdi::rgb(223, 223, 223));
  // Ticks 0, 2, 4, 6 (step 2 for a span of 7): grid lines across the plot.
  std::vector<int> ys;
  // Takes only lines that run from the left edge of the plot to the right edge, so other strokes
  // in the grid colour do not count as ticks.
  for (const auto& s : grid)
    if (s.first.x == d.left && s.second.x == d.right) ys.push_back(s.first.y);
  EXPECT_EQ(ys, (std::vector<int>{Y(0), Y(2), Y(4), Y(6)}));
  const auto labels = texts(t);
  // Stops the test before the iterators below skip the first text, which would be invalid on an
  // empty list.
  ASSERT_GE(labels.size(), 5u);
  EXPECT_EQ(labels[0], "V");
  EXPECT_EQ(std::vector<std::string>(labels.begin() + 1, labels.end()),
            (std::vector<std::string>{"0", "2", "4", "6"}));
  // The outline does not fill; the popup box shows a plus sign.
  bool outline = false;
  for (const auto& r : t.records())
    if (r.kind == gdi::op::rectangle && r.r == gdi::rect{d.left, d.top, d.right, d.bottom}) {
      outline = true;
      EXPECT_EQ(r.brush.style, gdi::bs_hollow);
    }
  EXPECT_TRUE(outline);
  // The black strokes are the sign in the popup box: a horizontal one first, then the vertical one
  // that makes it a plus. With the popup open for this frame the vertical one is left out and a
  // minus remains, hence one segment further down.
  const auto box = segments(t, gdi::rgb(0, 0, 0));
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[1], (std::pair<gdi::point, gdi::point>{{d.left + 4, d.top + 2}, {d.left + 4, d.top + 7}}));
  graph_popup_open = true;
  graph_popup_frame = 0;
  t.clear_records();
  graph_draw_value_axis(t, 0, true);
  EXPECT_EQ(segments(t, gdi::rgb(0, 0, 0)).size(), 1u);

  // A span of 100 takes the step 20.
  graph_frames[0].max = 100;
  t.clear_records();
  graph_draw_value_axis(t, 0, true);
  const auto wide = texts(t);
  EXPECT_EQ(std::vector<std::string>(wide.begin() + 1, wide.end()),
            (std::vector<std::string>{"0", "20", "40", "60", "80"}));  // none at the top edge
  // The tick at zero of an axis that starts below it reads "0", not "-0".
  graph_frames[0].min = -0.8f;
  graph_frames[0].max = 2.6f;
  t.clear_records();
  graph_draw_value_axis(t, 0, true);
  const auto around = texts(t);
  EXPECT_EQ(std::vector<std::string>(around.begin() + 1, around.end()),
            (std::vector<std::string>{"0", "1", "2"}));
  // The measuring pass draws nothing and widens the margin to the labels.
  graph_frames[0].min = 0;
  // Labels on an axis reaching a million are longer than the five zeros to which the margin was
  // just reset, so measuring has to widen it.
  graph_frames[0].max = 1e6f;
  graph_reset_label_margin(t);
  const int margin = graph_drawing.label_margin;
  t.clear_records();
  // With draw false the call changes only the layout state. A new layout afterwards can then use
  // the wider margin before anything is painted.
  graph_draw_value_axis(t, 0, false);
  EXPECT_TRUE(t.records().empty());
  EXPECT_GT(graph_drawing.label_margin, margin);
}

// A boolean frame has a fixed axis from -0.5 to 1.5, which keeps both levels half a unit away from
// the plot's edges.
TEST_F(GraphRender, BooleanFrameIsLabelledAtZeroAndOneAndItsTraceRounded) {
  const int a = define_range("Door", "", 0, 1, 0, "Open", "Shut");
  record({0, 1, 2, 3}, [](size_t i, int) { return i == 1 ? 0.8f : i == 2 ? 0.3f : 1.0f; });
  show({a});
  graph_settings.value_scale_mode = 2;
  gdi::dc t(gdi::screen_caps());
  prepare(t, gdi::rect{0, 0, 400, 300});
  EXPECT_EQ(graph_frames[0].min, -0.5f);
  EXPECT_EQ(graph_frames[0].max, 1.5f);
  t.clear_records();
  graph_draw_value_axis(t, 0, true);
  const auto labels = texts(t);
  // The parameter has no units, yet the frame's label still takes the first text record, so the
  // tick labels start at the second. The off text is at 0 and comes first.
  EXPECT_EQ(std::vector<std::string>(labels.begin() + 1, labels.end()), (std::vector<std::string>{"Shut", "Open"}));
  t.clear_records();
  graph_draw_traces(t, 0);
  const auto s = segments(t, trace0);
  // Four samples give three segments: level at 1, down to 0, and back up to 1.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].first.y, Y(1));
  EXPECT_EQ(s[0].second.y, Y(1));  // 0.8 drawn as 1
  EXPECT_EQ(s[1].second.y, Y(0));  // 0.3 drawn as 0
}

// One trace with an invalid reading, an over-range mark and a disconnected reading, to show which
// of them interrupt the line.
TEST_F(GraphRender, TracesBreakAtInvalidColumnsAndFollowOverRangeMarks) {
  const int a = define_range("A", "V", 0, 10, 1);
  // An over-range mark carries its value as the distance below -4e30 in units of 1e25, so the
  // fifth reading stands for 5.
  const float marks[] = {1, 2, invalid, 4, -4e30f - 5e25f, 6, disconnected, 8};
  record({0, 1, 2, 3, 4, 5, 6, 7}, [&](size_t i, int) { return marks[i]; });
  show({a});
  graph_settings.value_scale_mode = 0;
  gdi::dc t(gdi::screen_caps());
  prepare(t, gdi::rect{0, 0, 400, 300});
  graph_frames[0].min = 0;
  graph_frames[0].max = 10;
  // One column per sample, so column k is sample k and X(k, n) below is that sample's position.
  ASSERT_EQ(graph_bins.ncols, 8);
  t.clear_records();
  graph_draw_traces(t, 0);
  const float five = graph_decode_mark(marks[4]);
  // Floats near 4e30 are about 3e23 apart, which is 0.03 in the decoded value, so the mark cannot
  // return exactly 5.
  EXPECT_NEAR(five, 5, 0.05);
  using seg = std::pair<gdi::point, gdi::point>;
  const int n = 8;
  // After a break the trace does not start at the valid reading but one column earlier, in the
  // gap, at the new reading's level. The reading 4 in column 3 therefore begins with a level
  // stroke from column 2. The over-range mark does not interrupt the line, which passes through
  // its decoded value.
  EXPECT_EQ(segments(t, trace0), (std::vector<seg>{
                                     {{X(0, n), Y(1)}, {X(1, n), Y(2)}},
                                     {{X(2, n), Y(4)}, {X(3, n), Y(4)}},  // after the break, at its own level
                                     {{X(3, n), Y(4)}, {X(4, n), Y(five)}},
                                     {{X(4, n), Y(five)}, {X(5, n), Y(6)}},
                                     {{X(6, n), Y(8)}, {X(7, n), Y(8)}},
                                 }));
  // The warning picture where the trace enters the band (above the point),
  // and the trace clipped to the plot.
  int pictures = 0;
  for (const auto& r : t.records()) {
    if (r.kind == gdi::op::bit_blt) {
      ++pictures;
      // The picture is 12 by 12 pixels, so starting 12 to the left and 12 above puts its lower
      // right corner on the point.
      EXPECT_EQ(r.points[0], (gdi::point{X(4, n) - 12, Y(five) - 12}));
      EXPECT_EQ(r.points[1], (gdi::point{12, 12}));
    }
  }
  EXPECT_EQ(pictures, 1);
  // The clip to the plot must come before the first stroke to hold for all of them. Another clip
  // operation ends the drawing; only its kind is checked, not its rectangle.
  ASSERT_EQ(t.records().front().kind, gdi::op::clip);
  EXPECT_EQ(t.records().front().r,
            (gdi::rect{graph_drawing.left, graph_drawing.top, graph_drawing.right, graph_drawing.bottom}));
  EXPECT_EQ(t.records().back().kind, gdi::op::clip);
}

// With an axis from 0 to 10, the readings 5, 20, 25, 5 leave through the top, stay above it and
// come back. The first and last segments must be cut at the top edge; for the cut ends only the
// height is checked.
TEST_F(GraphRender, SegmentsLeavingThePlotAreMovedOntoItsEdges) {
  const int a = define_range("A", "V", 0, 10, 1);
  const float v[] = {5, 20, 25, 5};
  record({0, 1, 2, 3}, [&](size_t i, int) { return v[i]; });
  show({a});
  graph_settings.value_scale_mode = 0;
  gdi::dc t(gdi::screen_caps());
  prepare(t, gdi::rect{0, 0, 400, 300});
  graph_frames[0].min = 0;
  graph_frames[0].max = 10;
  t.clear_records();
  graph_draw_traces(t, 0);
  const auto s = segments(t, trace0);
  ASSERT_EQ(s.size(), 2u);  // 20 -> 25 lies wholly above: not drawn
  EXPECT_EQ(s[0].second.y, graph_drawing.top);
  EXPECT_EQ(s[1].first.y, graph_drawing.top);
  EXPECT_EQ(s[1].second, (gdi::point{X(3, 4), Y(5)}));
}

// Time unit 4 is the millisecond here: 20000 units are 20 seconds, and the labels show seconds at
// steps of 5.
TEST_F(GraphRender, TimeAxisInPlainNumbersTurnsMillisecondsIntoSeconds) {
  sampling.time_units = 4;
  const int a = define_range("A", "V", 0, 10, 1);
  std::vector<int32_t> times;
  for (int32_t ms = 0; ms <= 20000; ms += 1000) times.push_back(ms);
  record(times, [](size_t, int) { return 1.0f; });
  show({a});
  graph_settings.time_format = 2;  // a span of two minutes or less shows numbers anyway
  gdi::dc t(gdi::screen_caps());
  prepare(t, gdi::rect{0, 0, 500, 300});
  t.clear_records();
  graph_draw_time_axis(t, 0);
  EXPECT_EQ(graph_drawing.effective_time_format, 0);
  // The expected unit comes from the language table, cut to three characters, so the test does not
  // depend on the wording of one language.
  const std::string unit = lang_text(88).substr(0, 3);
  EXPECT_EQ(texts(t), (std::vector<std::string>{"0", "5", "10", "15", "20", unit}));
  // Tick marks under the plot; grid lines between bottom and top.
  const auto& d = graph_drawing;
  const auto marks = segments(t, gdi::rgb(0, 0, 0));
  // Tick marks are black and reach half a character height below the plot. The tick at the very
  // end of the window counts, so 20 has its mark on the right edge.
  ASSERT_EQ(marks.size(), 5u);
  EXPECT_EQ(marks[4], (std::pair<gdi::point, gdi::point>{{d.right, d.bottom}, {d.right, d.bottom + d.ch / 2}}));
  EXPECT_EQ(segments(t, gdi::rgb(223, 223, 223)).size(), 5u);
}

// A span of two hours is beyond the two-minute limit under which plain numbers are used, so the
// requested time of day applies. The narrow window leaves little room for the labels.
TEST_F(GraphRender, TimeOfDayLabelsDoNotOverlap) {
  const int a = define_range("A", "V", 0, 10, 1);
  std::vector<int32_t> times;
  for (int32_t s = 0; s <= 7200; s += 60) times.push_back(s);
  record(times, [](size_t, int) { return 1.0f; });
  show({a});
  graph_settings.time_format = 2;
  gdi::dc t(gdi::screen_caps());
  prepare(t, gdi::rect{0, 0, 300, 200});
  t.clear_records();
  graph_draw_time_axis(t, 0);
  EXPECT_EQ(graph_drawing.effective_time_format, 2);
  int previous_right = -1000000, labels = 0;
  for (const auto& r : t.records()) {
    if (r.kind != gdi::op::text_out) continue;
    const int w = t.text_extent(r.text).cx;
    // Labels are centred on their tick, so each reaches half its width to either side and must
    // begin beyond the end of the one before.
    EXPECT_GT(r.points[0].x - w / 2, previous_right) << r.text;
    previous_right = r.points[0].x + w / 2;
    EXPECT_EQ(r.text.find(':', r.text.find(':') + 1), std::string::npos) << "seconds dropped: " << r.text;
    ++labels;
  }
  // Without enough labels the loop above would have nothing to compare and would pass for an empty
  // axis.
  EXPECT_GE(labels, 2);
}

// Runs the same axis over recordings in different time units, to check both the format that is
// really used and where its ticks fall.
TEST_F(GraphRender, ElapsedAndDateAxesTickOnPeriodBoundaries) {
  struct axis_case {
    // In these cases 5 stands for seconds, 6 for minutes and 7 for hours, as the lengths in the
    // table show.
    int units;        // time units of the recording
    int32_t last;     // last sample time (first is 0)
    int format;       // the setting
    int effective;    // what the axis shows
    // Zero leaves out the check of the boundaries for that case.
    int64_t period;   // ticks fall on multiples of this (time units), counted from the start of day
  };
  const axis_case cases[] = {
      {5, 3 * 3600, 1, 1, 0},        // three hours elapsed: whole periods of minutes
      {7, 10 * 24, 3, 3, 24},        // ten days in hours: dates, whole days apart
      {6, 24 * 60, 3, 2, 0},         // one day: too short for dates, time of day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    graph_free_bins();
    datafile_hdr = datafile_header{};
    sampling.time_units = c.units;
    // The parameter is defined anew in each round, so the table is emptied first to keep it from
    // growing.
    param_table_clear();
    const int a = define_range("A", "V", 0, 10, 1);
    record({0, c.last / 2, c.last}, [](size_t, int) { return 1.0f; });
    {
      auto lock = datafile_lock();
      // Set after the recording is made. A start at midnight makes the multiples of 24 hours from
      // the first sample fall on day changes.
      datafile_hdr.start_time = 0;  // the recording started at midnight
    }
    show({a});
    graph_settings.time_format = c.format;
    gdi::dc t(gdi::screen_caps());
    prepare(t, gdi::rect{0, 0, 600, 300});
    t.clear_records();
    graph_draw_time_axis(t, 0);
    EXPECT_EQ(graph_drawing.effective_time_format, c.effective);
    const auto& d = graph_drawing;
    std::vector<int> xs;
    std::vector<std::string> labels;
    // Takes only texts centred under their position as tick labels; texts with another alignment
    // are passed over.
    for (const auto& r : t.records())
      if (r.kind == gdi::op::text_out && r.align == (gdi::ta_center | gdi::ta_top)) {
        xs.push_back(r.points[0].x);
        labels.push_back(r.text);
      }
    ASSERT_GE(xs.size(), 2u);
    for (size_t i = 1; i < xs.size(); ++i) EXPECT_GT(xs[i], xs[i - 1]);
    for (const auto& l : labels) {
      // Hours and minutes only: no seconds.
      const size_t first = l.find(':');
      if (first != std::string::npos) {
        EXPECT_EQ(l.find(':', first + 1), std::string::npos) << l;
      }
    }
    if (c.period) {
      // Every label sits on a boundary of whole periods (days) from midnight.
      for (int x : xs) {
        bool on_boundary = false;
        // Day k of the ten is at k * 24 / 240 of the width, cut to a whole pixel in the same way
        // as the axis. Counting starts at 1, so a label on the left edge would not be accepted.
        for (int64_t k = 1; k * c.period <= c.last; ++k)
          on_boundary |= x == int(d.left + k * c.period * (d.right - d.left) / c.last);
        EXPECT_TRUE(on_boundary) << x;
      }
    }
    if (c.effective == 1) {
      EXPECT_EQ(texts(t).back(), lang_text(90).substr(0, 3));
    }
  }
}

// Markers are placed by column number and not by time, and the legend gets a limited number of
// rows above the plot; both are checked by position.
TEST_F(GraphRender, LegendAndMarkersSitWhereTheLayoutPutsThem) {
  std::vector<int> numbers;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "Param" + std::to_string(i);
    numbers.push_back(define_range(name.c_str(), "V", 0, 100, 1));
  }
  std::vector<int32_t> times;
  for (int32_t s = 0; s <= 1000; ++s) times.push_back(s);
  record(times, [](size_t, int) { return 50.0f; });
  graph_settings.param_count = 2;
  graph_settings.params[0] = numbers[0];
  graph_settings.params[1] = numbers[1];
  gdi::dc t(gdi::screen_caps());
  prepare(t, gdi::rect{0, 0, 800, 400});
  // There are 1001 samples for at most 500 columns, so the expected marker columns below are
  // counted on a full set.
  ASSERT_EQ(graph_bins.ncols, 500);
  t.clear_records();
  graph_draw_markers(t, 0);
  std::vector<int> circles, squares;
  const auto& d = graph_drawing;
  for (const auto& r : t.records()) {
    // Circle and square are logged with their bounding rectangle, so its middle is the column they
    // mark.
    const int cx = (r.r.left + r.r.right) / 2;
    if (r.kind == gdi::op::ellipse) circles.push_back(cx);
    if (r.kind == gdi::op::rectangle) squares.push_back(cx);
  }
  auto at = [&](int k) { return d.left + (d.right - d.left) * k / 499; };
  // The first parameter is marked with circles and the second with squares, nine columns further
  // right so that the two do not cover each other. Both repeat every 139 columns: 83, 222, 361.
  EXPECT_EQ(circles, (std::vector<int>{at(83), at(222), at(361)}));
  EXPECT_EQ(squares, (std::vector<int>{at(92), at(231), at(370)}));

  // Six entries in a narrow area: at most four rows, the rest not drawn
  // when the columns are used up.
  graph_free_bins();
  graph_settings.param_count = 6;
  for (int i = 0; i < 6; ++i) graph_settings.params[i] = numbers[size_t(i)];
  graph_settings.markers = false;
  const int w = draw_text_width(t, "00000Param0");
  // One and a half times the width of an entry has room for one legend column but not for two.
  // With four rows, the last two of the six parameters get no entry.
  prepare(t, gdi::rect{0, 0, w + w / 2, 400});
  EXPECT_EQ(graph_drawing.legend_columns, 1);
  EXPECT_EQ(graph_drawing.legend_rows, 4);
  t.clear_records();
  graph_draw_legend(t, 0);
  EXPECT_EQ(texts(t), (std::vector<std::string>{"Param0", "Param1", "Param2", "Param3"}));
  int y = -1;
  for (const auto& r : t.records())
    if (r.kind == gdi::op::text_out) {
      // Rows must go downwards and stay above the top of the plot, or the names would run into the
      // traces.
      EXPECT_GT(r.points[0].y, y);
      EXPECT_LT(r.points[0].y, graph_drawing.top);
      y = r.points[0].y;
    }
}

// Entries side by side keep clear of each other: a name ends before the
// next column's line begins, however wide the window.
TEST_F(GraphRender, LegendNamesNeverRunIntoTheNextColumn) {
  std::vector<int> numbers;
  for (const char* name : {"Demo voltage A", "Demo voltage B", "Demo voltage C"})
    numbers.push_back(define_range(name, "V", 0, 100, 1));
  std::vector<int32_t> times;
  for (int32_t s = 0; s <= 100; ++s) times.push_back(s);
  record(times, [](size_t, int) { return 50.0f; });
  graph_settings.param_count = 3;
  for (int i = 0; i < 3; ++i) graph_settings.params[i] = numbers[size_t(i)];
  graph_settings.markers = false;
  for (int width : {420, 500, 640, 900, 1600}) {
    SCOPED_TRACE(width);
    gdi::dc t(gdi::screen_caps());
    prepare(t, gdi::rect{0, 0, width, 350});
    t.clear_records();
    graph_draw_legend(t, 0);
    // The horizontal extent of an entry: from where its line sample starts to where its name ends.
    struct entry {
      int y, start, end;
    };
    std::vector<entry> entries;
    int line_start = 0;
    for (const auto& r : t.records()) {
      // The latest move before a text is taken as the start of that entry's line, which needs each
      // line to be drawn before its name.
      if (r.kind == gdi::op::move_to) line_start = r.points[0].x;
      if (r.kind == gdi::op::text_out)
        entries.push_back({r.points[0].y, line_start, r.points[0].x + draw_text_width(t, r.text.c_str())});
    }
    // All three names must be there at every width; a dropped entry would make the overlap check
    // pass too easily.
    EXPECT_EQ(entries.size(), 3u);
    for (const entry& a : entries)
      for (const entry& b : entries)
        if (a.y == b.y && b.start > a.start) {
          EXPECT_LT(a.end, b.start);
        }
  }
}

// Inputs with no width in time or value, or with values so large that adding a tick step may not
// change them. Every case must still finish and draw the frame's outline.
TEST_F(GraphRender, AwkwardFilesDrawAFrameAndNeverHang) {
  const int a = define_range("A", "V", 5, 5, 1);  // a display range of no width
  gdi::dc t(std::make_shared<gdi::surface>(400, 300));
  show({a});
  struct file_case {
    const char* what;
    std::vector<int32_t> times;
    float value;
    int value_mode;
  };
  const file_case cases[] = {
      {"one sample", {10}, 3.0f, 1},
      {"equal times", {10, 10, 10}, 3.0f, 1},
      {"all invalid", {0, 1, 2, 3}, invalid, 1},
      {"huge values", {0, 1, 2}, 1e20f, 1},
      {"zero-width range", {0, 1, 2}, 5.0f, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    datafile_hdr = datafile_header{};
    // In the cases scaled from the data the third sample is doubled, so equal times get the
    // readings 3, 3 and 6, and the huge values reach 2e20.
    record(c.times, [&](size_t i, int) { return c.value * float(1 + (c.value_mode == 1 && i == 2)); });
    graph_settings.value_scale_mode = c.value_mode;
    graph_settings.time_scale_mode = 1;
    t.clear_records();
    // The whole paint sequence runs in this call, so prepare is not used here.
    graph_draw_picture(t, gdi::rect{0, 0, 400, 300});
    bool framed = false;
    for (const auto& r : t.records()) framed |= r.kind == gdi::op::rectangle && r.brush.style == gdi::bs_hollow;
    EXPECT_TRUE(framed);
    // A tick loop that makes next to no progress would show up as a flood of operations; this
    // bound catches it as long as the call returns.
    EXPECT_LT(t.records().size(), 20000u);
    EXPECT_EQ(graph_bins.base, nullptr);  // freed after the drawing
  }
  // A single sample gives one column and no trace.
  datafile_hdr = datafile_header{};
  record({10}, [](size_t, int) { return 3.0f; });
  gdi::dc m(gdi::screen_caps());
  prepare(m, gdi::rect{0, 0, 400, 300});
  // One sample gives one column, so there are no two points to join and X would divide by zero.
  EXPECT_EQ(graph_bins.ncols, 1);
  m.clear_records();
  graph_draw_traces(m, 0);
  EXPECT_TRUE(segments(m, trace0).empty());
  // Surfaces of size 0 and targets without fonts of their own.
  gdi::dc empty(std::make_shared<gdi::surface>(0, 0));
  // Nothing is checked afterwards: the call only has to return when the plot has neither width nor
  // height.
  graph_draw_picture(empty, gdi::rect{0, 0, 0, 0});
  gdi::device_caps other;
  other.technology = gdi::dt_plotter;
  gdi::dc plotter(other);
  graph_draw_picture(plotter, gdi::rect{0, 0, 200, 100});
  // Drawing must leave the plotter with the default font and not with one of the graph's own still
  // selected.
  EXPECT_EQ(plotter.current_font(), gdi::font{});
}

// On a page with two colours, traces can be told apart only by line style, so all pens must be
// black and the second trace dashed.
TEST_F(GraphRender, AMonochromePrinterPageGetsStylesAndWidthsInsteadOfColours) {
  const int a = define_range("A", "V", 0, 10, 1);
  const int b = define_range("B", "V", 0, 10, 1);
  record({0, 1, 2, 3}, [](size_t i, int n) { return float(i + n); });
  show({a, b});
  gdi::device_caps caps;
  caps.num_colours = 2;
  caps.technology = gdi::dt_rasprinter;
  caps.logpixels_x = caps.logpixels_y = 600;
  gdi::dc page(caps);
  draw_select_dc(&page);
  const gdi::rect area{500, 500, 6000, 4000};
  // The order differs from prepare, but the binning still follows a layout, which it needs for the
  // plot width.
  graph_time_window();
  graph_frame_layout(page, area, 0, true);
  graph_bin_samples();
  graph_group_frames();
  graph_compute_frames();
  draw_select_font(false);
  // 100 dots at 600 per inch is a sixth of an inch, so the font grows with the printer's
  // resolution. The layout is repeated afterwards to measure with it.
  EXPECT_EQ(page.current_font().height, 100);
  graph_frame_layout(page, area, 0, true);
  // When printing, the plot takes the full width of the area it is given, with nothing taken off
  // for the value labels.
  EXPECT_EQ(graph_drawing.left, area.left);
  EXPECT_EQ(graph_drawing.right, area.right);
  page.clear_records();
  graph_draw_value_axis(page, 0, true);
  graph_draw_legend(page, 0);
  graph_draw_traces(page, 0);
  std::map<int, gdi::pen> pens_seen;
  for (const auto& r : page.records()) {
    // Paper is not painted with a background, so no filled rectangle may appear.
    EXPECT_NE(r.kind, gdi::op::fill_rect);
    // Style and width share one key, which stays unambiguous only while widths are below 100. At
    // 600 dots per inch 3/200 inch is 9 dots and 4/200 inch is 12.
    if (r.kind == gdi::op::line_to) pens_seen[r.pen.style * 100 + r.pen.width] = r.pen;
  }
  EXPECT_TRUE(pens_seen.count(gdi::ps_solid * 100 + 9));   // frames: 3/200 inch
  EXPECT_TRUE(pens_seen.count(gdi::ps_solid * 100 + 12));  // trace 0: 4/200 inch
  EXPECT_TRUE(pens_seen.count(gdi::ps_dash * 100 + 12));   // trace 1 dashed
  for (const auto& [key, pen] : pens_seen) EXPECT_EQ(pen.c, gdi::rgb(0, 0, 0)) << key;
}

// Thirty samples go into a file that holds twenty, so slots 0 to 9 hold the times 20 to 29 and
// slots 10 to 19 the older 10 to 19. Reading in slot order would make the trace jump backwards.
TEST_F(GraphRender, CircularFileIsDrawnOldestFirst) {
  const int a = define_range("A", "V", 0, 100, 1);
  sampling.max_samples = 20;
  std::vector<int32_t> times;
  for (int32_t s = 0; s < 30; ++s) times.push_back(s);
  record(times, [&](size_t i, int) { return float(times[i]); });
  ASSERT_EQ(datafile_hdr.samples_held, 20u);
  {
    auto lock = datafile_lock();
    // The oldest time still held, entered by hand; the window of the whole recording starts from
    // it.
    datafile_hdr.first_sample_time = 10;
  }
  show({a});
  graph_settings.value_scale_mode = 2;
  gdi::dc t(gdi::screen_caps());
  prepare(t, gdi::rect{0, 0, 400, 300});
  EXPECT_EQ(graph_settings.start, 10);
  EXPECT_EQ(graph_settings.end, 29);
  t.clear_records();
  graph_draw_traces(t, 0);
  const auto s = segments(t, trace0);
  ASSERT_FALSE(s.empty());
  for (size_t i = 1; i < s.size(); ++i) {
    EXPECT_GT(s[i].second.x, s[i - 1].second.x);
    // Screen heights shrink as values rise. Equality is allowed because neighbouring values can
    // round to the same pixel row.
    EXPECT_LE(s[i].second.y, s[i - 1].second.y);  // rising values
  }
}

// The columns a drawing keeps and adds the new samples to are, after
// every addition, bit for bit those a walk over the whole window gives:
// in follow mode, with a fixed window the samples leave or have not yet
// reached, over the whole recording and in a circular file that wraps;
// with errors and over-range marks among the readings. Adding reads only
// the new samples.
TEST_F(GraphRender, KeptColumnsGrowAsAWalkOverTheWholeWindowWouldFillThem) {
  const int a = define_range("A", "V", -100, 100, 1);
  const int b = define_range("B", "V", -100, 100, 1);
  // Time 2i (a few repeated), readings with gaps, errors and marks.
  const auto time_of = [](uint32_t i) { return int32_t(2 * i - (i % 97 == 5 ? 1 : 0)); };
  // Values stay within 80 either side of zero. The invalid reading is tested for first and wins
  // where both conditions hold. The marks depend on k, so the two parameters carry them in
  // different samples and mixed-up columns would show.
  const auto value_of = [](uint32_t i, int k) {
    if (i % 53 == 7) return invalid;
    if (int(i % 71) == 3 + k) return -4e30f - 12.5e25f;  // over range, 12.5 above
    return float(std::sin(0.01 * i + k) * 80);
  };
  struct shape {
    const char* what;
    int mode;
    int32_t start, end;
    uint32_t max_samples;
  };
  // The thirty batches add 1365 samples, up to time 2728. They pass the window 100 to 300 in the
  // fifth round, reach the one from 900 in the twelfth, and wrap the file of 700 records once.
  const shape shapes[] = {
      {"follow", 3, 0, 600, 1000000},
      {"fixed, left behind", 0, 100, 300, 1000000},
      {"fixed, reached later", 0, 900, 1300, 1000000},
      {"whole recording", 1, 0, 0, 1000000},
      {"circular", 3, 0, 600, 700},
  };
  for (const shape& c : shapes) {
    SCOPED_TRACE(c.what);
    sampling.max_samples = int32_t(c.max_samples);
    // An empty recording sets up the file, and the loop then appends to it the way a running
    // recording does.
    record({}, [](size_t, int) { return 0.0f; });
    show({a, b});
    graph_settings.time_scale_mode = c.mode;
    graph_settings.start = c.start;
    graph_settings.end = c.end;
    graph_drawing.left = 0;
    graph_drawing.right = 300;
    // Columns kept from the previous shape must not serve as the start for this one.
    graph_forget_columns();
    uint32_t added = 0;
    for (int round = 0; round < 30; ++round) {
      const uint32_t batch = 1 + uint32_t(round * 37 % 90);
      {
        // The records and the header fields that describe them change under one lock, held for the
        // whole batch.
        auto lock = datafile_lock();
        datafile_header& h = datafile_hdr;
        for (uint32_t n = 0; n < batch; ++n, ++added) {
          uint8_t* rec = block_cache_record(h.next_sample, true);
          ASSERT_NE(rec, nullptr);
          record_set_time(rec, time_of(added));
          for (uint32_t k = 0; k < h.param_count; ++k) record_set_value(rec, int(k), value_of(added, int(k)));
          if (h.samples_held == 0) h.first_sample_time = time_of(added);
          h.last_sample_time = time_of(added);
          ++h.next_sample;
          if (h.samples_held < h.max_samples) ++h.samples_held;
          // The wrap must come before the oldest record is looked up below, since slot max_samples
          // does not exist.
          if (h.next_sample >= h.max_samples) h.next_sample = 0;
          // Once the file is full, the slot to be written next holds the oldest sample. With 700
          // records, after sample 700 has gone into slot 0 the next slot is 1, and the first time
          // becomes that of sample 1, which is 2.
          if (h.samples_held == h.max_samples)
            h.first_sample_time = record_time(block_cache_record(h.next_sample, false));
        }
      }
      graph_time_window();
      // The counter runs on for the life of the program, so only the difference across this one
      // binning says what it read.
      const uint64_t read_before = graph_samples_read;
      graph_bin_samples();
      const uint64_t read = graph_samples_read - read_before;
      // Sum, count, minimum, maximum and mark lie one after another from base: five floats for
      // each parameter and column.
      const size_t floats = size_t(5) * size_t(graph_bins.nparams) * size_t(graph_bins.ncols);
      // Copied now, because the next binning fills graph_bins again.
      const std::vector<float> kept(graph_bins.base, graph_bins.base + floats);
      const std::vector<int> kept_before(graph_bins.before_position, graph_bins.before_position + 2);
      const std::vector<float> kept_value(graph_bins.before_value, graph_bins.before_value + 2);
      // Forces a walk over the whole window, whose result is the reference. It also leaves the
      // columns to which the next round adds its batch.
      graph_forget_columns();
      graph_bin_samples();
      ASSERT_EQ(size_t(5) * size_t(graph_bins.nparams) * size_t(graph_bins.ncols), floats);
      // Compared as bytes, without tolerance. Float sums depend on the order of addition, so this
      // holds only if the new samples are added in the order in which a full walk meets them.
      EXPECT_EQ(std::memcmp(kept.data(), graph_bins.base, floats * sizeof(float)), 0) << "round " << round;
      EXPECT_EQ(kept_before, std::vector<int>(graph_bins.before_position, graph_bins.before_position + 2));
      EXPECT_EQ(std::memcmp(kept_value.data(), graph_bins.before_value, 2 * sizeof(float)), 0);
      // The first round has no kept columns to build on and is left out. From then on, at most the
      // new batch may be read, even after the recording has left the window behind.
      if (c.mode == 0 && c.start == 100 && round > 0) {
        EXPECT_LE(read, batch) << "round " << round;
      }
      // Ends the drawing but does not forget the columns; the limit on rows read in the next round
      // depends on that.
      graph_free_bins();
    }
  }
}

}  // namespace
