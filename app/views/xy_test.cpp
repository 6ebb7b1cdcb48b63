#include "app/views/xy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/core/buttons.h"
#include "app/views/views_test_util.h"
#include "app/core/dialogs.h"
#include "app/core/outside.h"
#include "platform/testing/script.h"

namespace gdi = platform::gdi;
namespace ui = platform::ui;

namespace {

constexpr gdi::colour trace0 = gdi::rgb(0, 0, 255);

class XyView : public views_testing::ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    xy_view.axes[0] = xy_view.axes[1] = xy_axis{};
    xy_view.param_count = 2;
    xy_view.params[0] = 1;
    xy_view.params[1] = 2;
    xy_view.autosave = true;
    xy_view.every = 1;
    xy_view.title[0] = '\0';
    xy_view.notifications = 0;
    button_register_classes();
    xy_register_class();
  }
  void TearDown() override {
    if (xy_view.window) ui::destroy_window(xy_view.window);
    xy_free_samples();
    draw_select_dc(nullptr);
    ViewsTest::TearDown();
  }

  // n samples at the times 0 .. n - 1; value(i, number) gives sample i's
  // reading of a parameter.
  void record(int n, const std::function<float(int, int)>& value) {
    std::vector<int32_t> times;
    for (int i = 0; i < n; ++i) times.push_back(i);
    ViewsTest::record(times, [&](size_t i, int number) { return value(int(i), number); });
  }
  // The corners of the polyline drawn with the trace pen.
  static std::vector<gdi::point> polyline(const gdi::dc& t) {
    std::vector<gdi::point> out;
    for (const auto& r : t.records())
      if ((r.kind == gdi::op::move_to || r.kind == gdi::op::line_to) && r.pen.c == trace0 &&
          r.pen.style == gdi::ps_solid)
        out.push_back(r.points[0]);
    return out;
  }
  // A measuring context laid out on a 500 x 300 area, with the samples
  // read and scaled.
  void prepare(gdi::dc& t) {
    draw_select_dc(&t);
    draw_select_font(false);
    const gdi::rect area{0, 0, 500, 300};
    xy_layout(t, area, false);
    xy_read_samples();
    xy_autoscale(0);
    xy_autoscale(1);
    xy_layout(t, area, false);
  }
  static std::vector<std::string> texts(const gdi::dc& t) {
    std::vector<std::string> out;
    for (const auto& r : t.records())
      if (r.kind == gdi::op::text_out) out.push_back(r.text);
    return out;
  }
};

TEST_F(XyView, AutomaticScalingFromTheSamplesOrTheDisplayRange) {
  const int a = define_range("A", "V", -50, 150, 1);
  const int b = define_range("B", "V", 0, 10, 2);
  struct scale_case {
    float lo, hi;
    int axis;
    float min, max;
  };
  for (const scale_case& c : std::vector<scale_case>{{10, 20, 0, 9.5f, 20.5f},      // span / 20
                                                    {5.00f, 5.02f, 1, 4.97f, 5.05f},  // three steps
                                                    {-1e30f, -1e30f, 0, -50, 150},    // none valid
                                                    {-1e30f, -5e30f, 1, 0, 10}}) {
    record(2, [&](int i, int number) { return number == (c.axis == 0 ? a : b) ? (i ? c.hi : c.lo) : 1.0f; });
    xy_view.axes[c.axis].mode = 1;
    xy_read_samples();
    xy_autoscale(c.axis);
    EXPECT_NEAR(xy_view.axes[c.axis].min, c.min, 1e-4) << c.lo;
    EXPECT_NEAR(xy_view.axes[c.axis].max, c.max, 1e-4) << c.hi;
    xy_free_samples();
  }
  // The display range; fixed limits kept; limits closer than 0.0001 widened.
  xy_view.axes[1].mode = 2;
  xy_autoscale(1);
  EXPECT_FLOAT_EQ(xy_view.axes[1].min, 0);
  EXPECT_FLOAT_EQ(xy_view.axes[1].max, 10);
  xy_view.axes[0] = xy_axis{0, 5, 5};
  xy_autoscale(0);
  EXPECT_FLOAT_EQ(xy_view.axes[0].min, 5);
  EXPECT_FLOAT_EQ(xy_view.axes[0].max, 5.001f);
  xy_view.axes[0] = xy_axis{0, 3, 7};
  xy_autoscale(0);
  EXPECT_FLOAT_EQ(xy_view.axes[0].max, 7);
}

TEST_F(XyView, PanAndZoomCommandsAndARefusedInvertingZoom) {
  define_range("A", "V", 0, 100, 1);
  define_range("B", "V", 0, 100, 1);
  record(10, [](int i, int) { return float(i); });
  xy_open(nullptr);
  hwnd w = xy_view.window;
  struct command_case {
    int id, axis;
    float min, max, new_min, new_max;
  };
  for (const command_case& c : std::vector<command_case>{{1005, 0, 0, 99, 25, 124},
                                                        {1014, 0, 0, 99, -25, 74},
                                                        {1009, 0, 0, 99, 25, 74},
                                                        {1010, 0, 0, 99, -50, 149},
                                                        {1007, 1, 0, 100, 25, 75},
                                                        {1008, 1, 0, 100, -25, 125},
                                                        {1013, 1, 0, 100, 25, 125},
                                                        {1006, 1, 0, 100, -25, 75},
                                                        // a span of 1 or less zooms by its own quarters
                                                        {1009, 0, 0, 0.5f, 0.125f, 0.375f},
                                                        {1009, 0, -1, 0, -0.75f, -0.25f},
                                                        {1009, 0, 0.25f, 1.25f, 0.5f, 1.0f},
                                                        // above 1 the span + 1 rule holds
                                                        {1009, 0, 0, 1.5f, 0.625f, 0.875f},
                                                        // zoom-ins that would cross the limits: refused
                                                        {1009, 0, 3, 3, 3, 3},
                                                        {1007, 1, 4, 4, 4, 4}}) {
    xy_view.axes[c.axis] = xy_axis{1, c.min, c.max};
    ui::send_message(w, ui::msg_command, ui::wparam(c.id), 0);
    EXPECT_FLOAT_EQ(xy_view.axes[c.axis].min, c.new_min) << c.id;
    EXPECT_FLOAT_EQ(xy_view.axes[c.axis].max, c.new_max) << c.id;
    EXPECT_EQ(xy_view.axes[c.axis].mode, c.min == c.new_min && c.max == c.new_max ? 1 : 0) << c.id;
  }
}

TEST_F(XyView, PointsOfKnownPairsWithErrorsAndValuesBeyondTheLimits) {
  const int a = define_range("A", "V", 0, 100, 1);
  define_range("B", "V", 0, 100, 1);
  // X = 10 i, Y = 5 i; sample 3's X is an error, sample 5's Y beyond the
  // axis, sample 6's X below it.
  record(10, [&](int i, int number) {
    if (number == a) return i == 3 ? -1e30f : i == 6 ? -40.0f : 10.0f * i;
    return i == 5 ? 500.0f : 5.0f * i;
  });
  xy_view.axes[0] = xy_axis{0, 0, 90};
  xy_view.axes[1] = xy_axis{0, 0, 45};
  gdi::dc t(gdi::screen_caps());
  prepare(t);
  EXPECT_EQ(xy_view.samples_read, 10);
  t.clear_records();
  xy_draw_points(t);
  const std::vector<gdi::point> p = polyline(t);
  ASSERT_EQ(p.size(), 1000u);  // a point per slot
  const xy_state& s = xy_view;
  auto X = [&](double v) { return int(s.left + (s.right - s.left) * v / 90); };
  auto Y = [&](double v) { return int(s.bottom - (s.bottom - s.top) * v / 45); };
  EXPECT_EQ(p[0], (gdi::point{X(0), Y(0)}));
  EXPECT_EQ(p[2], (gdi::point{X(20), Y(10)}));
  EXPECT_EQ(p[3], (gdi::point{X(20), Y(15)}));  // the error keeps the previous x
  EXPECT_EQ(p[5], (gdi::point{X(50), s.top}));  // drawn on the edge
  EXPECT_EQ(p[6], (gdi::point{s.left, Y(30)}));
  EXPECT_EQ(p[9], (gdi::point{X(90), Y(45)}));
  for (size_t i = 10; i < p.size(); ++i) ASSERT_EQ(p[i], p[9]) << i;  // the tenth point again

  // More samples than points: 1000 of them at equal steps.
  xy_free_samples();
  record(5000, [](int i, int) { return float(i); });
  xy_read_samples();
  EXPECT_EQ(xy_view.samples_read, 1000);
  EXPECT_FLOAT_EQ(xy_view.values[0][1], 5.0f);
  EXPECT_FLOAT_EQ(xy_view.values[0][999], 4995.0f);
}

TEST_F(XyView, AxisTicksAndBoundedTickLoops) {
  define_range("A", "V", 0, 100, 1);
  define_range("B", "V", 0, 100, 1);
  record(3, [](int i, int) { return float(i); });
  gdi::dc t(gdi::screen_caps());
  xy_view.axes[0] = xy_axis{0, 0, 100};
  xy_view.axes[1] = xy_axis{0, 0, 100};
  prepare(t);
  t.clear_records();
  xy_draw_axis(t, 0);
  const std::vector<std::string> labels = texts(t);
  EXPECT_EQ(labels, (std::vector<std::string>{"V", "0", "20", "40", "60", "80"}));  // 100 sits on the edge
  t.clear_records();
  xy_draw_axis(t, 1);
  EXPECT_EQ(texts(t), (std::vector<std::string>{"V", "0", "20", "40", "60", "80"}));
  // Zero reads "0" on an axis that starts below it.
  xy_view.axes[0] = xy_axis{0, -0.8f, 2.6f};
  t.clear_records();
  xy_draw_axis(t, 0);
  EXPECT_EQ(texts(t), (std::vector<std::string>{"V", "0", "1", "2"}));
  // A range far wider than the largest step ends.
  xy_view.axes[1] = xy_axis{0, -1e30f, 1e30f};
  t.clear_records();
  xy_draw_axis(t, 1);
  EXPECT_LE(texts(t).size(), 1002u);
  xy_view.axes[0] = xy_axis{0, 1e20f, 1e20f + 1e15f};
  xy_draw_axis(t, 0);
}

TEST_F(XyView, SettingsComeBackAsWrittenAndWithoutAutosaveOnlyThatIsStored) {
  for (const char* name : {"A", "B", "C"}) define_range(name, "V", 0, 100, 1);
  xy_read_settings();  // defaults
  EXPECT_EQ(xy_view.axes[0].mode, 1);
  EXPECT_EQ(xy_view.axes[1].mode, 1);
  EXPECT_EQ(xy_view.params[0], 1);
  EXPECT_EQ(xy_view.params[1], 2);
  xy_view.axes[0] = xy_axis{0, -2.5f, 7.5f};
  xy_view.axes[1] = xy_axis{2, 0, 1};
  xy_view.params[0] = 3;
  xy_view.params[1] = 1;
  xy_view.every = 9;
  std::snprintf(xy_view.title, sizeof xy_view.title, "Loop");
  xy_write_settings();
  xy_view.axes[0] = xy_view.axes[1] = xy_axis{};
  xy_view.params[0] = xy_view.params[1] = 0;
  xy_view.every = 1;
  xy_view.title[0] = '\0';
  xy_read_settings();
  EXPECT_EQ(xy_view.axes[0].mode, 0);
  EXPECT_FLOAT_EQ(xy_view.axes[0].min, -2.5f);
  EXPECT_FLOAT_EQ(xy_view.axes[0].max, 7.5f);
  EXPECT_EQ(xy_view.axes[1].mode, 2);
  EXPECT_EQ(xy_view.params[0], 3);
  EXPECT_EQ(xy_view.params[1], 1);
  EXPECT_EQ(xy_view.every, 9);
  EXPECT_STREQ(xy_view.title, "Loop");
  EXPECT_EQ(profile_read_text("XyGraph1", "YMinValue", "none"), "none");  // Y not fixed
  // More than two parameters in the section: two are taken.
  profile_write_long("XyGraph1", "NoOfParams", 5);
  xy_read_settings();
  EXPECT_EQ(xy_view.param_count, 2);

  // Autosave off: only that key, and the next reading starts afresh.
  profile_delete_section("XyGraph1");
  xy_view.autosave = false;
  xy_write_settings();
  EXPECT_EQ(profile_read_text("XyGraph1", "Autosave", ""), "No");
  EXPECT_EQ(profile_read_text("XyGraph1", "XScale", "none"), "none");
  xy_read_settings();
  EXPECT_EQ(xy_view.axes[0].mode, 1);
  EXPECT_EQ(xy_view.axes[1].mode, 1);
  EXPECT_EQ(xy_view.every, 1);
  EXPECT_STREQ(xy_view.title, "");
  EXPECT_EQ(xy_view.params[0], 1);
  EXPECT_EQ(xy_view.params[1], 2);
}

TEST_F(XyView, WindowOpensFromItsSectionPaintsTheCurveAndReadsOut) {
  define_range("A", "V", 0, 100, 1);
  define_range("B", "mA", 0, 100, 1);
  record(20, [](int i, int number) { return number == 1 ? float(5 * i) : float(100 - 5 * i); });
  profile_write_bool("xygraph1", "Active", true);  // any case
  xy_load_settings();
  hwnd w = xy_view.window;
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ui::class_name(w), "DQXXY");
  EXPECT_EQ(window_registry_get(1992), w);
  EXPECT_EQ(ui::children(w).size(), 13u);
  EXPECT_FALSE(xy_view.drawn);
  const gdi::surface_ptr picture = ui::capture_window(w);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(xy_view.drawn);
  int blue = 0;
  for (int y = xy_view.top; y <= xy_view.bottom; ++y)
    for (int x = xy_view.left; x <= xy_view.right; ++x) blue += picture->pixel(x, y) == trace0;
  EXPECT_GT(blue, 100);
  // The read-out at the plot's corners gives the axes' limits.
  const xy_axis ax = xy_view.axes[0], ay = xy_view.axes[1];
  char expect[80];
  ui::send_message(w, ui::msg_mousemove, 0, ui::lparam(ui::makelong(uint16_t(xy_view.left), uint16_t(xy_view.bottom))));
  std::snprintf(expect, sizeof expect, "%8.1f %8.1f", double(ax.min), double(ay.min));
  EXPECT_EQ(xy_view.readout, expect);
  EXPECT_TRUE(xy_view.cross_cursor);
  ui::send_message(w, ui::msg_mousemove, 0, ui::lparam(ui::makelong(2, 2)));
  EXPECT_FALSE(xy_view.cross_cursor);
  // Partial updates after "Every" notifications, with equal fixed limits.
  xy_view.every = 2;
  xy_view.axes[0] = xy_axis{0, 5, 5};
  xy_refresh(0);
  ui::message m;
  EXPECT_FALSE(ui::peek_message(m, false) && m.id == xy_msg_partial);
  xy_refresh(0);
  bool partial = false;
  while (ui::peek_message(m)) {
    partial |= m.id == xy_msg_partial;
    ui::dispatch_message(m);
  }
  EXPECT_TRUE(partial);
  EXPECT_FLOAT_EQ(xy_view.axes[0].max, 5.001f);
  // Closing writes the section and the placement.
  ui::destroy_window(w);
  EXPECT_EQ(xy_view.window.load(), nullptr);
  EXPECT_EQ(window_registry_get(1992), nullptr);
  EXPECT_FALSE(profile_read_text("XYGraph1", "Placement", "").empty());
  EXPECT_EQ(profile_read_long("XyGraph1", "XScale", 9), 0);
}

TEST_F(XyView, ClosingAndOpeningAgainShowsTheSameView) {
  define_range("A", "V", 0, 100, 1);
  define_range("B", "V", 0, 100, 1);
  record(50, [](int i, int number) { return number == 1 ? float(i) : float((i * 7) % 40); });
  xy_open(nullptr);
  xy_view.params[0] = 2;
  xy_view.params[1] = 1;
  xy_view.axes[0] = xy_axis{0, -5, 45};
  xy_view.axes[1] = xy_axis{2, 0, 1};
  std::snprintf(xy_view.title, sizeof xy_view.title, "Swapped");
  ui::invalidate(xy_view.window);
  const gdi::surface_ptr first = ui::capture_window(xy_view.window);
  ui::destroy_window(xy_view.window);
  xy_view.axes[0] = xy_view.axes[1] = xy_axis{};
  xy_view.params[0] = 1;
  xy_view.params[1] = 2;
  xy_view.title[0] = '\0';
  xy_open(nullptr);
  const gdi::surface_ptr again = ui::capture_window(xy_view.window);
  ASSERT_EQ(again->width(), first->width());
  int differ = 0;
  for (int y = 0; y < first->height(); ++y)
    for (int x = 0; x < first->width(); ++x) differ += first->pixel(x, y) != again->pixel(x, y);
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(xy_view.params[0], 2);
}

TEST_F(XyView, WithoutTwoParametersOrSamplesOnlyTheBackground) {
  define_range("A", "V", 0, 100, 1);
  record(0, [](int, int) { return 0.0f; });
  xy_open(nullptr);
  gdi::surface_ptr picture = ui::capture_window(xy_view.window);
  EXPECT_FALSE(xy_view.drawn);
  int drawn = 0;  // below the button row and left of the button column
  for (int y = 25; y < picture->height(); ++y)
    for (int x = 0; x < picture->width() - 25; ++x) drawn += picture->pixel(x, y) != gdi::rgb(255, 255, 255);
  EXPECT_EQ(drawn, 0);
}

TEST_F(XyView, PageAndPictureDrawings) {
  define_range("A", "V", 0, 100, 1);
  define_range("B", "V", 0, 100, 1);
  record(10, [](int i, int number) { return number == 1 ? float(10 * i) : float(100 - 10 * i); });
  std::snprintf(datafile_hdr.notes, sizeof datafile_hdr.notes, "Bench test");
  gdi::device_caps printer_caps;
  printer_caps.technology = gdi::dt_rasprinter;
  printer_caps.num_colours = 2;
  printer_caps.logpixels_x = printer_caps.logpixels_y = 600;
  printer_caps.horz_res = 6600;
  printer_caps.vert_res = 4800;
  gdi::dc page(printer_caps);
  xy_draw_page(page);
  bool title = false, notes = false;
  int points = 0;
  for (const auto& r : page.records()) {
    if (r.kind == gdi::op::text_out && r.text == lang_text(186)) {
      title = true;
      EXPECT_EQ(r.points[0], (gdi::point{3300, 400}));
      EXPECT_EQ(r.font.height, 200);
    }
    notes |= r.kind == gdi::op::text_out && r.text == "Bench test" && r.points[0].y > xy_view.bottom;
    if (r.kind == gdi::op::line_to && r.pen.width == 12) {
      ++points;
      EXPECT_GE(r.points[0].x, 6600 / 12);  // the plot is the page's area
      EXPECT_LE(r.points[0].x, 6600 - 6600 / 12);
    }
  }
  EXPECT_TRUE(title);
  EXPECT_TRUE(notes);
  EXPECT_EQ(points, 999);
  EXPECT_EQ(xy_view.left, 6600 / 12);
  gdi::dc picture(gdi::screen_caps());
  xy_draw_export(picture, gdi::rect{0, 0, 500, 300});
  EXPECT_EQ(polyline(picture).size(), 1000u);
  for (const auto& r : picture.records()) EXPECT_NE(r.kind, gdi::op::fill_rect);  // no background
}

// The player's menu opens the XY graph (and its Graph button the graph).
TEST_F(XyView, ThePlayerOpensIt) {
  define_range("A", "V", 0, 100, 1);
  define_range("B", "V", 0, 100, 1);
  record(3, [](int i, int) { return float(i); });
  hwnd player = player_create();
  ASSERT_NE(player, nullptr);
  ui::send_message(player, ui::msg_command, 186, 0);
  ASSERT_NE(xy_view.window.load(), nullptr);
  EXPECT_EQ(window_registry_get(1992), xy_view.window.load());
  ui::destroy_window(xy_view.window);
  ui::destroy_window(player);
  ui::message m;
  while (ui::peek_message(m)) {  // the player's quit
  }
}

TEST_F(XyView, OptionsDialog) {
  define_range("A", "V", 0, 100, 1);
  define_range("B", "V", 0, 100, 1);
  record(3, [](int i, int) { return float(i); });
  xy_open(nullptr);
  platform::testing::with_script(
      "dialog 2066 set 102 Lissajous\ndialog 2066 select 105 2\ndialog 2066 select 106 0\n"
      "dialog 2066 set 107 0\ndialog 2066 press 1\n",
      [&] { ui::send_message(xy_view.window, ui::msg_command, 1015, 0); });
  EXPECT_STREQ(xy_view.title, "Lissajous");
  EXPECT_EQ(xy_view.axes[0].mode, 2);
  EXPECT_EQ(xy_view.axes[1].mode, 0);
  EXPECT_EQ(xy_view.every, 1);
  ui::capture_window(xy_view.window);
  EXPECT_EQ(ui::window_text(xy_view.window), "Lissajous");
}

}  // namespace
