/*
 * Drives the graph view as a user would and checks what it leaves behind. A test defines ranges,
 * records samples, opens the window and sends it button commands, mouse messages or dialog
 * scripts. It then looks at the view's global state (graph_settings, graph_frames, graph_view,
 * graph_drawing), at captured pixels or at recorded drawing operations. Since that state outlives
 * a test, the fixture resets it before each one. Opening the window reads the stored settings and
 * closing it writes them, so tests that need a fixed window or fixed limits set them after
 * opening.
 */
#include "app/views/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/buttons.h"
#include "app/views/views_test_util.h"
#include "app/core/dialogs.h"
#include "app/core/outside.h"
#include "platform/testing/script.h"
#include "app/views/print.h"
#include "platform/profile/profile.h"
#include "platform/ui/clipboard.h"
#include "platform/ui/ui_driver.h"

namespace gdi = platform::gdi;
namespace ui = platform::ui;

namespace {

// The blue that counts as the first shown parameter's trace on the screen. It is searched for
// among captured pixels and among the pens of recorded lines, so a changed trace colour must be
// changed here too.
constexpr gdi::colour trace0 = gdi::rgb(0, 0, 255);

// Fixture that puts the view's globals into one known state and offers short ways to record, open,
// paint, lay out and click. The helpers work on the one global graph_view, so a test has one graph
// window at a time.
class GraphView : public views_testing::ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    // Refresh timing reads this clock, so a test decides how much time has passed between two
    // notifications instead of sleeping.
    platform::clock::set_source(&clock_);
    graph_settings = graph_settings_record{};
    graph_selected_frame = 0;
    graph_popup_open = false;
    graph_popup_frame = -1;
    graph_frame_count = 0;
    for (auto& f : graph_frames) f = graph_frame{};
    graph_view.autosave = true;
    // With 1, a single partial notification is enough to ask for a repaint, and just the
    // half-second limit can hold it back. A test of the counting raises the number itself.
    graph_view.every = 1;
    graph_view.title[0] = '\0';
    graph_view.pending = 0;
    graph_view.notifications = 0;
    graph_view.busy = false;
    graph_view.paints = 0;
    sampling.time_units = 5;  // seconds
    button_register_classes();
    graph_register_class();
  }
  // The window goes first, because destroying it saves its settings while autosave is on, and that
  // needs the base fixture still set up. A test that closed its window itself is fine, as the
  // pointer is then null.
  void TearDown() override {
    if (graph_view.window) ui::destroy_window(graph_view.window);
    graph_view.window = nullptr;
    graph_free_bins();
    draw_select_dc(nullptr);
    ViewsTest::TearDown();
  }

  // 100 samples at 0, 10 .. 990, planned end 1000.
  void record_hundred(const std::function<float(size_t, int)>& value) {
    std::vector<int32_t> times;
    // The callback later gets the sample's index and the parameter's number, not its time: sample
    // 25 lies at 250.
    for (int i = 0; i < 100; ++i) times.push_back(10 * i);
    // The planned end lies 10 beyond the last sample at 990, so a test can tell a view that ends
    // at the planned end from one that ends at the last sample.
    record(times, value, 1000);
  }

  static void show(std::initializer_list<int> numbers) {
    // The count is cleared first and then serves as the write index, so it ends as the length of
    // the list. Nothing is checked against the array's size; a caller must keep its list within
    // it.
    graph_settings.param_count = 0;
    for (int n : numbers) graph_settings.params[graph_settings.param_count++] = n;
  }

  hwnd open() {
    graph_open(nullptr);
    hwnd w = graph_view.window;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. The
    // paint that follows makes the view compute its frames and limits before the test looks at
    // them. Tests that want their own limits in the first paint call graph_open directly.
    EXPECT_NE(w, nullptr);
    paint();
    return w;
  }
  // Forces a paint whether or not the view asked for one. Tests of refreshing call update_window
  // alone instead, so that a paint happens just when the view has marked its window.
  void paint() {
    ui::invalidate(graph_view.window);
    ui::update_window(graph_view.window);
  }
  static void command(hwnd w, int id) { ui::send_message(w, ui::msg_command, ui::wparam(id), 0); }
  // The casts to 16 bits keep a negative coordinate within its own half: x = -1 becomes 0xFFFF and
  // does not spill its sign into y. The tiny-window test sends points just outside the plot this
  // way.
  static ui::lparam point(int x, int y) { return ui::lparam(ui::makelong(uint16_t(x), uint16_t(y))); }

  // Lays frame f out on the window as its paint did.
  void layout(hwnd w, int f) {
    auto t = ui::get_dc(w);
    draw_select_dc(t.get());
    draw_select_font(false);
    graph_frame_layout(*t, ui::client_rect(w), f, false);
    draw_restore();
    // Deselected before t goes out of scope, so that the drawing code is not left with a released
    // device context. The result stays in the global graph_drawing, from which callers take the
    // plot's edges.
    draw_select_dc(nullptr);
  }
  std::string readout(hwnd w, int x, int y) {
    // The dash marks a move that wrote nothing, as opposed to one that cleared the read-out to an
    // empty text. Messages the move left in the queue are dispatched before the text is read.
    graph_view.readout = "-";
    ui::send_message(w, ui::msg_mousemove, 0, point(x, y));
    ui::message m;
    while (ui::peek_message(m)) ui::dispatch_message(m);
    return graph_view.readout;
  }
  // Pixels of a colour in the plot of the frame last laid out.
  static int trace_pixels(const gdi::surface& s, gdi::colour c, const graph_drawing_state& d) {
    int n = 0;
    // Both edges belong to the plot, hence <= in both loops. A plot whose right or bottom lies
    // before its left or top gives 0.
    for (int y = d.top; y <= d.bottom; ++y)
      for (int x = d.left; x <= d.right; ++x) n += s.pixel(x, y) == c;
    return n;
  }

  // The tests move this by hand with advance, so intervals of half a second cost no real time.
  platform::clock::manual_clock clock_{100000};
};

// Reads a section without keys to see the defaults, then changes the settings, writes them, wipes
// the memory and reads them back. Values differ from their defaults, so a key that was skipped
// shows up as a default.
TEST_F(GraphView, EmptySectionReadsTheDefaultsAndSettingsComeBackAsWritten) {
  const int a = define_range("A", "V", 0, 100, 1);
  const int b = define_range("B", "mA", 0, 10, 2);
  record_hundred([](size_t i, int) { return float(i); });
  graph_read_settings();
  EXPECT_EQ(graph_settings.start, 0);
  EXPECT_EQ(graph_settings.end, 1000);
  EXPECT_EQ(graph_settings.time_scale_mode, 1);
  EXPECT_EQ(graph_settings.value_scale_mode, 1);
  EXPECT_EQ(graph_settings.time_format, 0);
  EXPECT_EQ(graph_settings.format, 0);
  EXPECT_TRUE(graph_settings.markers);
  EXPECT_TRUE(graph_view.autosave);
  EXPECT_EQ(graph_view.every, 1);
  EXPECT_EQ(graph_view.stored_frames, 1);
  EXPECT_EQ(graph_frames[0].default_max, 1000);
  ASSERT_EQ(graph_settings.param_count, 2);  // the defined parameters
  EXPECT_EQ(graph_settings.params[1], b);

  // A changed view, written and read back into a fresh state, is the same.
  graph_settings.start = 120;
  graph_settings.end = 480;
  graph_settings.time_scale_mode = 0;
  graph_settings.value_scale_mode = 0;
  graph_settings.time_format = 1;
  graph_settings.format = 1;
  graph_settings.markers = false;
  graph_view.every = 7;
  std::snprintf(graph_view.title, sizeof graph_view.title, "Run one");
  show({b, a});
  // No paint has happened here, so the frames are grouped by hand. The units mA and V go to
  // separate frames, which gives two sets of limits to store.
  graph_group_frames();
  // The limits have exact binary forms, so after a trip through text they can be compared with
  // EXPECT_EQ.
  graph_frames[0].min = -2.5f;
  graph_frames[0].max = 12.5f;
  graph_frames[1].default_min = 5;
  graph_frames[1].default_max = 50;
  graph_write_settings();
  // Copies, because the globals are wiped next and then overwritten by the reading.
  const graph_settings_record written = graph_settings;
  const graph_frame f0 = graph_frames[0], f1 = graph_frames[1];
  graph_settings = graph_settings_record{};
  for (auto& f : graph_frames) f = graph_frame{};
  graph_view.every = 1;
  graph_view.title[0] = '\0';
  graph_read_settings();
  EXPECT_EQ(graph_settings.start, written.start);
  EXPECT_EQ(graph_settings.end, written.end);
  EXPECT_EQ(graph_settings.time_scale_mode, 0);
  EXPECT_EQ(graph_settings.value_scale_mode, 0);
  EXPECT_EQ(graph_settings.time_format, 1);
  EXPECT_EQ(graph_settings.format, 1);
  EXPECT_FALSE(graph_settings.markers);
  EXPECT_EQ(graph_view.every, 7);
  EXPECT_STREQ(graph_view.title, "Run one");
  EXPECT_EQ(graph_view.stored_frames, 2);
  ASSERT_EQ(graph_settings.param_count, 2);
  EXPECT_EQ(graph_settings.params[0], b);
  EXPECT_EQ(graph_settings.params[1], a);
  EXPECT_EQ(graph_frames[0].min, f0.min);
  EXPECT_EQ(graph_frames[0].max, f0.max);
  EXPECT_EQ(graph_frames[1].default_min, f1.default_min);
  EXPECT_EQ(graph_frames[1].default_max, f1.default_max);
  // The keys in their order of writing.
  const std::string text = datafile_testing::file_text(working_settings_file);
  std::vector<size_t> at;
  for (const char* key : {"Start=", "End=", "NoOfFrames=", "MinValue1=", "MaxDefaultValue2=", "XScale=",
                          "TimeFormat=", "YScale=", "Autosave=", "Markers=", "Every=", "Format=", "Title=",
                          "NoOfParams=", "Param2="}) {
    // The newline in front ties the match to the start of a line. Without it "Format=" would be
    // found inside "TimeFormat=" and the order check would compare the wrong places.
    at.push_back(text.find(std::string("\n") + key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  // More than 20 frames or parameters in a section: 20 are taken.
  profile_write_int("Graph1", "NoOfParams", 40);
  profile_write_int("Graph1", "NoOfFrames", 99);
  graph_read_settings();
  EXPECT_EQ(graph_settings.param_count, 20);
  EXPECT_EQ(graph_view.stored_frames, 20);
}

// A view closed (its settings saved) and opened again (read back) shows
// the same picture.
TEST_F(GraphView, ClosingAndOpeningAgainShowsTheSameView) {
  const int a = define_range("A", "V", 0, 100, 1);
  const int b = define_range("B", "mA", 0, 10, 2);
  // The first parameter rises from 0 to 99, the second is a sawtooth from 0 to 6, so swapped
  // traces would change the picture.
  record_hundred([](size_t i, int number) { return number == 1 ? float(i) : float(i % 7); });
  hwnd w = open();
  show({b, a});
  graph_settings.time_scale_mode = 0;
  graph_settings.start = 200;
  graph_settings.end = 700;
  graph_settings.value_scale_mode = 0;
  graph_settings.markers = false;
  std::snprintf(graph_view.title, sizeof graph_view.title, "Two");
  // Regroups the frames for the new parameter list, so that the limits set next belong to the
  // frames as they will be drawn: b in the first, a in the second.
  paint();
  graph_frames[0].min = -1;
  graph_frames[0].max = 8;
  graph_frames[1].min = 20;
  graph_frames[1].max = 60;
  paint();
  const gdi::surface_ptr first = ui::capture_window(w);
  ui::destroy_window(w);
  // Wipes what memory still holds, so that the reopened window can take its view just from the
  // settings saved on closing.
  graph_settings = graph_settings_record{};
  for (auto& f : graph_frames) f = graph_frame{};
  graph_view.title[0] = '\0';
  w = open();
  const gdi::surface_ptr again = ui::capture_window(w);
  // Fatal, because the loops below read both pictures at the same coordinates.
  ASSERT_EQ(again->width(), first->width());
  ASSERT_EQ(again->height(), first->height());
  int differ = 0;
  for (int y = 0; y < first->height(); ++y)
    for (int x = 0; x < first->width(); ++x) differ += first->pixel(x, y) != again->pixel(x, y);
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(ui::window_text(w), "Two");
}

// The recorder's Graph button opens the window; the views' notification
// reaches it from the sampling thread, where it only counts and marks.
TEST_F(GraphView, TheRecorderOpensItAndTheViewsNotificationRefreshesIt) {
  define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  recorder_register_class();
  hwnd recorder = recorder_create(host_);
  ASSERT_NE(recorder, nullptr);
  ui::send_message(recorder, ui::msg_command, 1026, 0);
  hwnd w = graph_view.window;
  ASSERT_NE(w, nullptr);
  paint();
  const int paints = graph_view.paints;
  // A second is more than the half second a partial refresh must wait, so the notification is not
  // held back.
  clock_.advance(1000);
  // The join makes the thread's work visible here before the checks. The notification must leave a
  // pending repaint and no paint, since the window belongs to this thread.
  std::thread([] { views_notify(0); }).join();
  EXPECT_EQ(graph_view.pending.load(), 1);
  EXPECT_EQ(graph_view.paints, paints);  // drawn by this thread's paint only
  ui::update_window(w);
  EXPECT_EQ(graph_view.paints, paints + 1);
  // The clock has not moved since the request before, so a partial refresh would be held back.
  // Kind 1 has to get its paint without that wait.
  std::thread([] { views_notify(1); }).join();
  ui::update_window(w);
  EXPECT_EQ(graph_view.paints, paints + 2);
  // TearDown closes the graph window but not the recorder, so the test does it itself.
  ui::destroy_window(recorder);
}

TEST_F(GraphView, ActiveKeyOpensTheWindowAndClosingSavesIt) {
  define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  graph_save_settings();
  // The default passed is the opposite of the expected value, so the check also fails if the key
  // was not written. The later checks of Active, Start and Placement are built the same way.
  EXPECT_FALSE(profile_read_bool("Graph1", "Active", true));
  graph_load_settings();
  EXPECT_EQ(graph_view.window.load(), nullptr);
  profile_write_bool("Graph1", "Active", true);
  graph_load_settings();
  hwnd w = graph_view.window;
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ui::class_name(w), "DQXGraph");
  EXPECT_EQ(window_registry_get(1998), w);
  EXPECT_EQ(ui::window_text(w), lang_text(147));
  EXPECT_EQ(ui::children(w).size(), 16u);
  graph_save_settings();
  EXPECT_TRUE(profile_read_bool("Graph1", "Active", false));
  // Changed in memory and not saved by the test, so finding 333 in the section afterwards proves
  // that closing wrote it.
  graph_settings.start = 333;
  graph_settings.time_scale_mode = 0;
  ui::destroy_window(w);
  EXPECT_EQ(graph_view.window.load(), nullptr);
  EXPECT_EQ(window_registry_get(1998), nullptr);
  EXPECT_EQ(profile_read_long("Graph1", "Start", 0), 333);  // autosave on close
  EXPECT_FALSE(profile_read_text("Graph1", "Placement", "").empty());
}

TEST_F(GraphView, ScrollsStopAtTheStartAndTheEndOfTheRecording) {
  define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  hwnd w = open();
  // A window before the scroll, the button's command, and the window expected after it.
  struct scroll_case {
    int32_t start, end;
    int command;
    int32_t new_start, new_end;
  };
  // Commands 1005 and 1014 move by a quarter of the span, 1019 and 1020 by the whole span. From
  // 100..200, 1005 gives 125..225 and 1019 gives 200..300. Near a limit the window goes right up
  // to it with its width kept: with 50 left, 850..950 becomes 900..1000 and not 875..975, and
  // 50..150 scrolled back becomes 0..100.
  for (const scroll_case& c : std::vector<scroll_case>{{100, 200, 1005, 125, 225},
                                                      {850, 950, 1005, 900, 1000},
                                                      {850, 950, 1019, 900, 1000},
                                                      {100, 200, 1019, 200, 300},
                                                      {500, 600, 1014, 475, 575},
                                                      {50, 150, 1014, 0, 100},
                                                      {150, 250, 1020, 50, 150},
                                                      {90, 190, 1020, 0, 100},
                                                      {400, 500, 1020, 300, 400}}) {
    graph_settings.start = c.start;
    graph_settings.end = c.end;
    // Set to the automatic mode each round, so that the 0 checked below must come from the scroll,
    // which turns the view into a fixed window.
    graph_settings.time_scale_mode = 1;
    command(w, c.command);
    EXPECT_EQ(graph_settings.start, c.new_start) << c.command << " from " << c.start;
    EXPECT_EQ(graph_settings.end, c.new_end) << c.command << " from " << c.start;
    EXPECT_EQ(graph_settings.time_scale_mode, 0);
  }
}

TEST_F(GraphView, TimeZoomStopsAtTenIntervalsAndZoomOutEndsAtTheRecording) {
  define_range("A", "V", 0, 100, 1);
  // F = 0, L = 990, 100 samples (u = 9.9), P = 1000.
  record_hundred([](size_t i, int) { return float(i); });
  hwnd w = open();
  graph_settings.start = 0;
  graph_settings.end = 1000;
  // Without a given centre the zoom goes about the middle: 0..1000 is halved about 500 to
  // 250..750. The message answers 1 when the window changed and 0 when the zoom was refused.
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_time_in, 0, 0), 1);
  EXPECT_EQ(graph_settings.start, 250);
  EXPECT_EQ(graph_settings.end, 750);
  EXPECT_EQ(graph_settings.time_scale_mode, 0);
  // About a centre near the start or the end the window keeps inside.
  int32_t c = 10;
  // Here a centre is passed by pointer, which is fine for a local as the message is handled before
  // the call returns. A span of 250 about 10 would be -115..135, so it is shifted to 0..250
  // instead of being cut.
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_time_in, 1, ui::lparam(&c)), 1);
  EXPECT_EQ(graph_settings.start, 0);
  EXPECT_EQ(graph_settings.end, 250);
  c = 995;
  graph_settings.start = 0;
  graph_settings.end = 500;
  // The same at the other end: 250 about 995 would be 870..1120 and is shifted to 750..1000.
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_time_in, 1, ui::lparam(&c)), 1);
  EXPECT_EQ(graph_settings.start, 750);
  EXPECT_EQ(graph_settings.end, 1000);
  // A window of 99 (ten intervals are 99) stays.
  graph_settings.start = 100;
  graph_settings.end = 199;
  // Half of 99 would be less than the ten mean sample intervals of 9.9, so the window is left as
  // it is.
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_time_in, 0, 0), 0);
  EXPECT_EQ(graph_settings.end, 199);
  // Out: twice the span about the centre, the whole recording at most.
  graph_settings.start = 400;
  graph_settings.end = 500;
  // The middle of 400..500 is 450, and twice the span about it is 350..550, still inside the
  // recording.
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_time_out, 0, 0), 1);
  EXPECT_EQ(graph_settings.start, 350);
  EXPECT_EQ(graph_settings.end, 550);
  graph_settings.start = 250;
  graph_settings.end = 750;
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_time_out, 0, 0), 1);
  EXPECT_EQ(graph_settings.start, 0);
  EXPECT_EQ(graph_settings.end, 1000);
  // The tool buttons send the same messages.
  command(w, 1009);
  EXPECT_EQ(graph_settings.start, 250);
}

TEST_F(GraphView, ValueZoomStopsAtFiveStepsAndZoomOutEndsAtTheDisplayRange) {
  define_range("A", "V", 0, 100, 1);  // step 0.1
  record_hundred([](size_t i, int) { return float(i) / 2; });
  hwnd w = open();
  graph_frames[0].min = 0;
  graph_frames[0].max = 100;
  // The span of 100 is halved about its middle, 50, and the value axis leaves its automatic mode.
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_values_in, 0, 0), 1);
  EXPECT_EQ(graph_settings.value_scale_mode, 0);
  EXPECT_FLOAT_EQ(graph_frames[0].min, 25);
  EXPECT_FLOAT_EQ(graph_frames[0].max, 75);
  // Not below five steps of the display resolution.
  graph_frames[0].min = 10;
  graph_frames[0].max = 10.5f;
  // Five steps of 0.1 are 0.5, which is the span already. Half of it would be 0.25, so the zoom is
  // refused and the limits stay.
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_values_in, 0, 0), 0);
  EXPECT_FLOAT_EQ(graph_frames[0].max, 10.5f);
  // Out: twice the span while that fits the range with its margins, then
  // the range with 5 % margins.
  graph_frames[0].min = 25;
  graph_frames[0].max = 75;
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_values_out, 0, 0), 1);
  EXPECT_FLOAT_EQ(graph_frames[0].min, 0);
  EXPECT_FLOAT_EQ(graph_frames[0].max, 100);
  // Twice 0..100 would be -50..150. The display range with 5 % of 100 added on both sides is
  // -5..105, and the zoom ends there.
  EXPECT_EQ(ui::send_message(w, graph_msg_zoom_values_out, 0, 0), 1);
  EXPECT_FLOAT_EQ(graph_frames[0].min, -5);
  EXPECT_FLOAT_EQ(graph_frames[0].max, 105);
  // Up and down by a quarter, held to the range with its margins.
  graph_frames[0].min = 0;
  graph_frames[0].max = 100;
  // A quarter of 100 up would be 25..125. The top is held at 105 and the bottom follows to 5, so
  // the span stays 100.
  command(w, 1013);
  EXPECT_FLOAT_EQ(graph_frames[0].max, 105);
  EXPECT_FLOAT_EQ(graph_frames[0].min, 5);
  graph_frames[0].min = 40;
  graph_frames[0].max = 60;
  // Down by a quarter of 20, which is 5; far from the margins nothing is held back.
  command(w, 1006);
  EXPECT_FLOAT_EQ(graph_frames[0].min, 35);
  EXPECT_FLOAT_EQ(graph_frames[0].max, 55);
}

TEST_F(GraphView, CursorReadOutGivesTimeAndValueAtThePixel) {
  define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  // Not open(), which would paint at once: the fixed window and limits are set first, so the first
  // paint already draws with them. They come after graph_open because opening reads the stored
  // settings over them.
  graph_open(nullptr);
  graph_settings.time_scale_mode = 0;
  graph_settings.start = 0;
  graph_settings.end = 1000;
  graph_settings.value_scale_mode = 0;
  hwnd w = graph_view.window;
  graph_frames[0].min = 0;
  graph_frames[0].max = 100;
  paint();
  layout(w, 0);
  // A copy, because the test collapses graph_drawing below and restores its edges from here.
  const graph_drawing_state d = graph_drawing;
  ASSERT_GT(d.right, d.left);
  EXPECT_EQ(readout(w, d.left, d.bottom), "t=0 y=0.0");
  EXPECT_TRUE(graph_view.cross_cursor);
  EXPECT_EQ(readout(w, d.right, d.top), "t=1000 y=100.0");
  const int mx = (d.left + d.right) / 2, my = (d.top + d.bottom) / 2;
  // The read-out rounds to the nearest time, unlike the click zoom, which truncates. In a plot 300
  // pixels wide, 200 pixels from the left edge is 666.67 and reads as 667.
  const int32_t t = int32_t(std::lround(1000.0 * (mx - d.left) / (d.right - d.left)));
  char expect[64];
  // Pixels grow downwards and values upwards, so both the distance from the bottom and the height
  // are negative here and their quotient is positive: 0 at the bottom, 1 at the top.
  std::snprintf(expect, sizeof expect, "t=%d y=%.1f", t,
                100.0 * (my - d.bottom) / double(d.top - d.bottom));
  EXPECT_EQ(readout(w, mx, my), expect);
  // One pixel past the edge the text is empty and not the helper's dash, so the move was handled
  // and cleared the old read-out.
  EXPECT_EQ(readout(w, d.right + 1, d.top), "");
  EXPECT_FALSE(graph_view.cross_cursor);

  // A plot without width or height holds no point (nothing is divided).
  auto target = ui::get_dc(w);
  draw_select_dc(target.get());
  graph_drawing.right = graph_drawing.left;
  EXPECT_FALSE(graph_cursor_text(ui::client_rect(w), *target, graph_drawing.left, graph_drawing.top, 0));
  // The width is restored before the height is taken away, so that each call meets one missing
  // dimension by itself.
  graph_drawing.right = d.right;
  graph_drawing.bottom = graph_drawing.top;
  EXPECT_FALSE(graph_cursor_text(ui::client_rect(w), *target, graph_drawing.left, graph_drawing.top, 0));
  draw_select_dc(nullptr);
  // The window made so small that its plot collapses still answers moves
  // and clicks (nothing is divided by a plot without size).
  ui::move_window(w, 100, 100, 40, 30);
  paint();
  layout(w, 0);
  const graph_drawing_state small = graph_drawing;
  EXPECT_FALSE(small.right > small.left && small.bottom > small.top);
  // The loop has no expectations of its own; it passes when the handlers return for points on the
  // collapsed plot and just around it. A click may zoom and so change the window for the next
  // point.
  for (int y = small.top - 2; y <= small.bottom + 2; ++y)
    for (int x = small.left - 2; x <= small.left + 2; ++x) {
      readout(w, x, y);
      ui::send_message(w, ui::msg_lbuttondown, 0, point(x, y));
      ui::send_message(w, 0x0204, 0, point(x, y));
    }
}

// A fixed window as wide as 32-bit times allow: the read-out and the click
// zoom work its times out without overflow. A stored window wider than
// that (or ending before its start) reads as the whole planned recording.
TEST_F(GraphView, AWindowAcrossThe32BitRangeReadsOutZoomsAndIsCheckedOnLoading) {
  define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  graph_open(nullptr);
  graph_settings.time_scale_mode = 0;
  // The span is 4000000000, more than the largest 32-bit integer, 2147483647. Times and spans
  // therefore have to be worked out in a wider type.
  graph_settings.start = -2000000000;
  graph_settings.end = 2000000000;
  graph_settings.value_scale_mode = 0;
  graph_frames[0].min = 0;
  graph_frames[0].max = 100;
  hwnd w = graph_view.window;
  paint();
  layout(w, 0);
  const graph_drawing_state d = graph_drawing;
  ASSERT_GT(d.right, d.left);
  EXPECT_EQ(readout(w, d.left, d.bottom), "t=-2000000000 y=0.0");
  EXPECT_EQ(readout(w, d.right, d.top), "t=2000000000 y=100.0");
  const int mx = (d.left + d.right) / 2, my = (d.top + d.bottom) / 2;
  readout(w, mx, my);
  ui::send_message(w, ui::msg_lbuttondown, 0, point(mx, my));  // zoom in about the point
  // Widened before subtracting, so that the check itself cannot overflow if the zoom did nothing.
  // Half of 4000000000 is 2000000000, which fits again.
  EXPECT_EQ(int64_t(graph_settings.end) - graph_settings.start, 2000000000);
  // Zooming out would double the span to 4000000000, which is wider than the recording, so the
  // window becomes 0..1000.
  ui::send_message(w, 0x0204, 0, point(mx, my));  // and out again: the recording
  EXPECT_EQ(graph_settings.start, 0);
  EXPECT_EQ(graph_settings.end, 1000);

  // Stored windows and what reading makes of them. The first is too wide for 32 bits and the
  // second ends before it starts, so both become the planned recording. The third is 2000000100
  // wide, which fits, and is kept although it reaches far outside the recording. An empty window,
  // 300..300, is kept too.
  const struct {
    const char *start, *end;
    int32_t want_start, want_end;
  } stored[] = {{"-2000000000", "2000000000", 0, 1000}, {"500", "400", 0, 1000}, {"-100", "2000000000", -100, 2000000000},
                {"300", "300", 300, 300}, {"120", "480", 120, 480}};
  for (const auto& c : stored) {
    profile_write_string("Graph1", "Start", c.start);
    profile_write_string("Graph1", "End", c.end);
    profile_write_int("Graph1", "XScale", 0);
    graph_read_settings();
    EXPECT_EQ(graph_settings.start, c.want_start) << c.start << ".." << c.end;
    EXPECT_EQ(graph_settings.end, c.want_end) << c.start << ".." << c.end;
  }
}

TEST_F(GraphView, AClickSelectsAFrameAndAClickInTheSelectedFrameZooms) {
  const int a = define_range("A", "V", 0, 100, 1);
  const int b = define_range("B", "mA", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  graph_open(nullptr);
  show({a, b});
  graph_settings.time_scale_mode = 0;
  graph_settings.start = 0;
  graph_settings.end = 1000;
  graph_settings.value_scale_mode = 0;
  for (int f = 0; f < 2; ++f) {
    graph_frames[f].min = 0;
    graph_frames[f].max = 100;
  }
  hwnd w = graph_view.window;
  paint();
  ASSERT_EQ(graph_frame_count, 2);
  layout(w, 1);
  const graph_drawing_state f1 = graph_drawing;
  // The middle of the second frame's plot, so that the zoomed window, about 250..750, lies inside
  // the recording and is not shifted.
  const int x = (f1.left + f1.right) / 2, y = (f1.top + f1.bottom) / 2;
  // Another frame: only selected.
  ui::send_message(w, ui::msg_lbuttondown, 0, point(x, y));
  EXPECT_EQ(graph_selected_frame, 1);
  EXPECT_EQ(graph_settings.start, 0);
  EXPECT_EQ(graph_settings.end, 1000);
  EXPECT_FLOAT_EQ(graph_frames[1].max, 100);
  // The selected frame: the left button zooms in about the point, in time
  // and in value, and the cursor stays on that point.
  const int32_t t = int32_t(std::trunc(1000.0 / (f1.right - f1.left) * (x - f1.left)));
  const float v = float(100.0 / (f1.top - f1.bottom) * (y - f1.bottom));
  ui::send_message(w, ui::msg_lbuttondown, 0, point(x, y));
  EXPECT_EQ(graph_settings.end - graph_settings.start, 500);
  // The new span of 500 lies half on each side of the clicked time, and the value axis likewise
  // gets 25 on each side of v.
  EXPECT_EQ(graph_settings.start, t - 250);
  EXPECT_NEAR(graph_frames[1].max - graph_frames[1].min, 50, 1e-4);
  EXPECT_NEAR(graph_frames[1].min, v - 25, 1e-4);
  EXPECT_FLOAT_EQ(graph_frames[0].max, 100);  // the other frame keeps its axis
  const gdi::point cursor = ui::cursor_pos();
  const gdi::rect s = ui::screen_rect(w);
  // The cursor is given in screen coordinates, so the window's corner is taken off. One pixel is
  // allowed for rounding when the point is worked back from time and value.
  EXPECT_NEAR(cursor.x - s.left, x, 1);
  EXPECT_NEAR(cursor.y - s.top, y, 1);
  // The right button zooms out again.
  ui::send_message(w, 0x0204, 0, point(x, y));
  EXPECT_EQ(graph_settings.end - graph_settings.start, 1000);
  EXPECT_NEAR(graph_frames[1].max - graph_frames[1].min, 100, 1e-4);
}

TEST_F(GraphView, ValueAxisPopupTakesOnlyLimitsThatMakeAnAxis) {
  define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  hwnd w = open();
  layout(w, 0);
  const graph_drawing_state d = graph_drawing;
  // What is typed for the upper and lower limit, and whether the popup should accept the pair.
  struct popup_case {
    const char *max, *min;
    bool taken;
  };
  // Refused are a limit of 32000 in either direction, an upper limit just 0.005 above the lower,
  // limits in reverse order and text that is no number. The last case shows that negative limits
  // are fine when they are in order.
  for (const popup_case& c : std::vector<popup_case>{{"100", "0", true},
                                                    {"32000", "0", false},
                                                    {"0", "-32000", false},
                                                    {"1.005", "1.0", false},
                                                    {"1", "2", false},
                                                    {"x", "1", false},
                                                    {"-5.5", "-20", true}}) {
    graph_settings.value_scale_mode = 1;
    // Limits of 3 and 7 occur in no typed pair, so a refused pair can be told from an accepted
    // one.
    graph_frames[0].min = graph_frames[0].default_min = 3;
    graph_frames[0].max = graph_frames[0].default_max = 7;
    ui::send_message(w, ui::msg_lbuttondown, 0, point(d.left + 4, d.top + 4));
    ASSERT_NE(graph_view.popup, nullptr);
    EXPECT_TRUE(graph_popup_open);
    EXPECT_EQ(ui::item_text(graph_view.popup, 101), "7.000");
    EXPECT_EQ(ui::item_text(graph_view.popup, 102), "3.000");
    ui::set_item_text(graph_view.popup, 101, c.max);
    ui::set_item_text(graph_view.popup, 102, c.min);
    ui::send_message(w, ui::msg_lbuttondown, 0, point(d.left + 4, d.top + 4));  // closes it
    EXPECT_EQ(graph_view.popup, nullptr);
    EXPECT_FALSE(graph_popup_open);
    if (c.taken) {
      // The popup sets the current limits and the defaults. Checking the maximum of one set and
      // the minimum of the other covers both with two checks.
      EXPECT_FLOAT_EQ(graph_frames[0].max, std::strtof(c.max, nullptr)) << c.max;
      EXPECT_FLOAT_EQ(graph_frames[0].default_min, std::strtof(c.min, nullptr));
      EXPECT_EQ(graph_settings.value_scale_mode, 0);
    } else {
      EXPECT_FLOAT_EQ(graph_frames[0].max, 7) << c.max << " " << c.min;
      EXPECT_FLOAT_EQ(graph_frames[0].default_min, 3);
      EXPECT_EQ(graph_settings.value_scale_mode, 1);
    }
  }
}

TEST_F(GraphView, PartialRefreshesWaitForEveryNotificationsHalfASecondAndNoPendingRepaint) {
  define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  open();
  graph_view.every = 3;
  graph_view.pending = 0;
  // A full refresh stamps last_repaint, from which the half second is counted, and leaves no
  // pending repaint behind.
  graph_refresh(1);
  EXPECT_EQ(graph_view.last_repaint.load(), clock_.tick());
  graph_refresh(0);
  graph_refresh(0);
  clock_.advance(600);
  EXPECT_EQ(graph_view.pending.load(), 0);  // two of three
  // The third of three, with 600 ms gone: both conditions hold, so a repaint is asked for and the
  // count starts again from 0.
  graph_refresh(0);
  EXPECT_EQ(graph_view.pending.load(), 1);
  EXPECT_EQ(graph_view.notifications.load(), 0);
  // While that repaint is pending nothing more is asked, however long.
  clock_.advance(600);
  // The count and the time would both allow another repaint; the pending one alone keeps the
  // number at 1.
  for (int i = 0; i < 3; ++i) graph_refresh(0);
  EXPECT_EQ(graph_view.pending.load(), 1);
  paint();  // the paint takes the pending repaint
  EXPECT_EQ(graph_view.pending.load(), 0);
  // Faster than every 500 ms: counted, not repainted.
  graph_refresh(0);
  EXPECT_EQ(graph_view.pending.load(), 1);
  paint();
  clock_.advance(100);
  for (int i = 0; i < 6; ++i) graph_refresh(0);
  EXPECT_EQ(graph_view.pending.load(), 0);
  EXPECT_EQ(graph_view.notifications.load(), 6);
  // 100 and 400 make exactly 500 ms, which is already enough. The seventh notification then asks
  // for the repaint the six before it could not.
  clock_.advance(400);
  graph_refresh(0);
  EXPECT_EQ(graph_view.pending.load(), 1);
}

TEST_F(GraphView, ChoosingParametersThroughTheSelectionDialog) {
  const int a = define_range("A", "V", 0, 100, 1);
  define_range("B", "mA", 0, 100, 1);
  const int c = define_range("C", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  hwnd w = open();
  ASSERT_EQ(graph_settings.param_count, 3);
  // Choosing one of three: the count changes, both axes go back to their
  // automatic modes.
  graph_settings.time_scale_mode = 0;
  graph_settings.value_scale_mode = 0;
  // The script has to be in place before the command, because the dialog is answered while the
  // command is still running. Rows count from 0, so row 2 is c.
  platform::testing::with_script("dialog 2025 select 101 2\ndialog 2025 press 1\n", [&] { command(w, 1011); });
  ASSERT_EQ(graph_settings.param_count, 1);
  EXPECT_EQ(graph_settings.params[0], c);
  EXPECT_EQ(graph_settings.time_scale_mode, 1);
  EXPECT_EQ(graph_settings.value_scale_mode, 1);
  // Another one of the same number keeps the modes.
  graph_settings.time_scale_mode = 0;
  graph_settings.value_scale_mode = 0;
  // Row 0 is a. One parameter replaces one, so the count stays the same and the fixed modes
  // survive.
  platform::testing::with_script("dialog 2025 select 101 0\ndialog 2025 press 1\n", [&] { command(w, 1011); });
  ASSERT_EQ(graph_settings.param_count, 1);
  EXPECT_EQ(graph_settings.params[0], a);
  EXPECT_EQ(graph_settings.time_scale_mode, 0);
  EXPECT_EQ(graph_settings.value_scale_mode, 0);
  paint();
  EXPECT_EQ(graph_frame_count, 1);
}

TEST_F(GraphView, OptionsDialogSetsTheViewAndClampsEvery) {
  define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  hwnd w = open();
  // By the checks below, 102 is the title, 103 the format, 106 the value scale mode, 104 the
  // markers and 107 the number of notifications per repaint. The 5000 entered there is cut to
  // 1000.
  platform::testing::with_script(
      "dialog 2032 set 102 \"Tank level\"\n"
      "dialog 2032 select 103 1\n"
      "dialog 2032 select 106 2\n"
      "dialog 2032 check 104 0\n"
      "dialog 2032 set 107 5000\n"
      "dialog 2032 press 1\n",
      [&] { command(w, 1015); });
  EXPECT_STREQ(graph_view.title, "Tank level");
  EXPECT_EQ(graph_settings.format, 1);
  EXPECT_EQ(graph_settings.value_scale_mode, 2);
  EXPECT_FALSE(graph_settings.markers);
  EXPECT_EQ(graph_view.every, 1000);
  paint();
  EXPECT_EQ(ui::window_text(w), "Tank level");
}

TEST_F(GraphView, FilesWithoutUsableSamplesDrawNoTrace) {
  const int a = define_range("A", "V", 0, 100, 1);
  // A recording, the value given to its samples, and whether the plot's outline should appear.
  struct file_case {
    const char* what;
    std::vector<int32_t> times;
    float value;
    bool frame_drawn;
  };
  // A single sample gets its frame but no trace, since a line needs two points. Invalid and
  // disconnected samples are marked by large negative values, which must neither be drawn nor
  // stretch the automatic scale into failure.
  for (const file_case& c : std::vector<file_case>{{"no samples", {}, 1.0f, false},
                                                  {"one sample", {5}, 50.0f, true},
                                                  {"all invalid", {0, 1, 2, 3}, -1e30f, true},
                                                  {"all disconnected", {0, 1, 2, 3}, -5e30f, true}}) {
    SCOPED_TRACE(c.what);
    record(c.times, [&](size_t, int) { return c.value; });
    graph_open(nullptr);
    hwnd w = graph_view.window;
    for (int mode = 0; mode < 3; ++mode) {
      // Equal stored limits and an empty stored window as well.
      graph_settings.value_scale_mode = mode;
      graph_settings.time_scale_mode = mode == 0 ? 0 : mode == 1 ? 1 : 2;
      // Both spans are 0, so a scale computed by dividing by either would have no meaning.
      graph_settings.start = graph_settings.end = 5;
      graph_frames[0].min = graph_frames[0].max = 5;
      show({a});
      paint();
      const gdi::surface_ptr picture = ui::capture_window(w);
      ASSERT_TRUE(picture);
      layout(w, 0);
      EXPECT_EQ(trace_pixels(*picture, trace0, graph_drawing), 0) << "mode " << mode;
      // The plot's outline: its left edge mostly black (grid lines cross it).
      int edge = 0;
      for (int y = graph_drawing.top; y < graph_drawing.bottom; ++y)
        edge += picture->pixel(graph_drawing.left, y) == gdi::rgb(0, 0, 0);
      // More than half the left edge must be black, not all of it, because grid lines cross it.
      // Without samples the same count has to stay at or below half.
      EXPECT_EQ(edge > (graph_drawing.bottom - graph_drawing.top) / 2, c.frame_drawn) << "mode " << mode;
    }
    // Closed before the next round, which records another file and opens its own window.
    ui::destroy_window(graph_view.window);
  }
}

TEST_F(GraphView, WindowPictureHoldsTheTraces) {
  const int a = define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  show({a});
  hwnd w = open();
  const gdi::surface_ptr picture = ui::capture_window(w);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), ui::client_rect(w).width());
  layout(w, 0);
  // The rising line from 0 to 99 crosses the plot, so it leaves well over a handful of blue
  // pixels; the exact count depends on the window's size.
  EXPECT_GT(trace_pixels(*picture, trace0, graph_drawing), 100);
  // Printing or saving a picture: a paint only validates the window.
  graph_view.busy = true;
  const int paints = graph_view.paints;
  paint();
  EXPECT_EQ(graph_view.paints, paints);
  graph_view.busy = false;
}

// The picture commands: a picture is saved in the kind its name's last
// extension asks for, whatever its case, under the name as chosen; a copy
// puts a metafile picture on the clipboard; a cancelled choice writes
// nothing; printing makes one job.
TEST_F(GraphView, SavedCopiedAndPrintedPicturesGoThroughTheExportAndThePrintJob) {
  const int a = define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  show({a});
  std::snprintf(graph_view.title, sizeof graph_view.title, "Run 7");
  hwnd w = open();
  struct Case {
    const char* leaf;
    // The file's first bytes. The one for pic.emf contains zero bytes, so it is built with an
    // explicit length of 4; from the bare literal the string would end after the first byte.
    std::string magic;
  } cases[] = {
      {"Pic.BMP", "BM"},
      {"pic.jpg", "\xFF\xD8"},
      {"Pic.Wmf", "\xD7\xCD\xC6\x9A"},
      {"pic.emf", std::string("\x01\0\0\0", 4)},
      {"pic.wmf.bmp", "BM"},
  };
  // The script's answers are queued on this thread, before the command.
  auto answer = [](const std::string& line) {
    // A failed ASSERT inside the lambda leaves the lambda and not the test, which then goes on to
    // the save.
    ASSERT_TRUE(ui::driver::start_script(line + "\n"));
    // Pumps messages while the script runs, for at most 500 rounds of 2 ms, about a second, so
    // that a stuck script fails the test instead of hanging it.
    for (int i = 0; i < 500 && ui::driver::running(); ++i) {
      views_testing::pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(ui::driver::running());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    const std::string name = path(c.leaf);
    answer("answer file \"" + name + "\"");
    graph_save_picture(w);
    const std::string bytes = datafile_testing::file_text(name);
    ASSERT_GE(bytes.size(), c.magic.size());
    EXPECT_EQ(bytes.substr(0, c.magic.size()), c.magic);
  }
  const std::string cancelled = path("never.bmp");
  answer("answer file cancel");
  graph_save_picture(w);
  EXPECT_FALSE(std::filesystem::exists(cancelled));

  // The counter runs on across tests, so its growth is compared and not its value. The copy must
  // count as a single change.
  const int changes = ui::clipboard_changes();
  graph_copy_metafile(w);
  EXPECT_EQ(ui::clipboard_changes(), changes + 1);
  const auto picture = ui::clipboard_data(ui::cf_metafilepict);
  ASSERT_TRUE(picture.has_value());
  EXPECT_FALSE(picture->metafile.empty());

  // Printing: one job of one landscape page.
  print_reset();
  // Enters a printer under the name the script picks, since the print dialog can offer just what
  // is set up.
  platform::profile::write_system_string("devices", "Office", "PDFDRV,LPT1:");
  platform::testing::with_script("dialog 2027 select 102 \"Office\"\ndialog 2027 press 1\n", [&] { graph_print(w); });
  // Read before print_reset, which clears the print state for the tests that follow.
  const std::string pdf = print_state().last_output;
  EXPECT_TRUE(std::filesystem::exists(pdf)) << pdf;
  print_reset();
}

// A printed page: the title in the large font above the plot, the traces in
// the printer's pens, the file's notes below the plot; a picture: no
// background, the title only when asked, the window's label margin kept.
TEST_F(GraphView, PageAndPictureDrawings) {
  const int a = define_range("A", "V", 0, 100, 1);
  record_hundred([](size_t i, int) { return float(i); });
  show({a});
  std::snprintf(datafile_hdr.notes, sizeof datafile_hdr.notes, "First line\rSecond line");
  std::snprintf(graph_view.title, sizeof graph_view.title, "Run 7");
  // A page of 6600 by 4800 pixels at 600 per inch, which is 11 by 8 inches, in two colours. The
  // device context keeps its operations as records, so the page can be checked without a printer.
  gdi::device_caps printer_caps;
  printer_caps.technology = gdi::dt_rasprinter;
  printer_caps.num_colours = 2;
  printer_caps.logpixels_x = printer_caps.logpixels_y = 600;
  printer_caps.horz_res = 6600;
  printer_caps.vert_res = 4800;
  gdi::dc page(printer_caps);
  graph_draw_page(page);
  // Margins of a twelfth of the page: 400 pixels above and below, 550 at the sides.
  const int mv = 4800 / 12, mh = 6600 / 12;
  bool title = false;
  int notes_y = -1, traces = 0;
  for (const auto& r : page.records()) {
    if (r.kind == gdi::op::text_out && r.text == "Run 7") {
      title = true;
      // Centred at 3300, half of 6600, with the text's bottom on the margin line, so the title
      // stands above the plot.
      EXPECT_EQ(r.points[0], (gdi::point{3300, mv}));
      EXPECT_EQ(r.align, gdi::ta_center | gdi::ta_bottom);
      EXPECT_EQ(r.font.height, 200);  // a third of an inch
    }
    if (r.kind == gdi::op::text_out && r.text == "First line") notes_y = r.points[0].y;
    // The pen's width tells traces from frame and grid lines: 600 * 4 / 200 is 12 pixels. Their
    // points must lie between 550 and 6050.
    if (r.kind == gdi::op::line_to && r.pen.width == 600 * 4 / 200) {
      ++traces;
      EXPECT_GE(r.points[0].x, mh);
      EXPECT_LE(r.points[0].x, 6600 - mh);
    }
  }
  EXPECT_TRUE(title);
  EXPECT_GT(traces, 10);
  ASSERT_GT(notes_y, 0);
  EXPECT_LT(notes_y, 4800);
  // graph_drawing still holds the page's layout here, so this must come before the exports below,
  // which lay out other pictures.
  EXPECT_GT(notes_y, graph_drawing.bottom);  // below the plot

  // An arbitrary mark: the export lays out its own picture and has to put the window's margin
  // back.
  graph_drawing.label_margin = 77;
  gdi::dc picture(gdi::screen_caps());
  graph_draw_export(picture, gdi::rect{0, 0, 500, 350}, nullptr);
  EXPECT_EQ(graph_drawing.label_margin, 77);
  int fills = 0, lines = 0;
  bool titled = false;
  for (const auto& r : picture.records()) {
    // A fill as wide as the picture would be a background; narrower fills are not counted.
    fills += r.kind == gdi::op::fill_rect && r.r.width() >= 500;
    lines += r.kind == gdi::op::line_to && r.pen.c == trace0;
    titled |= r.kind == gdi::op::text_out && r.text == "Run 7";
  }
  EXPECT_EQ(fills, 0);
  EXPECT_GT(lines, 10);
  EXPECT_FALSE(titled);
  gdi::dc saved(gdi::screen_caps());
  // The view's title was already set for the export above, which drew none; it is the argument
  // that decides. Here it stands at 250, the middle of 500.
  graph_draw_export(saved, gdi::rect{0, 0, 500, 350}, "Run 7");
  const auto title_at = std::find_if(saved.records().begin(), saved.records().end(),
                                     [](const gdi::record& r) { return r.kind == gdi::op::text_out && r.text == "Run 7"; });
  ASSERT_NE(title_at, saved.records().end());
  EXPECT_EQ(title_at->points[0].x, 250);
}

// While a recording runs, each repaint in follow mode reads the samples of
// its window (and the one before), not the whole recording.
TEST_F(GraphView, FollowingTheNewestSampleReadsOnlyTheWindowEachRepaint) {
  const int a = define_range("A", "V", 0, 100, 1);
  // Starts with a single sample and a planned end far away, so the recording is still running
  // while the loop adds to it.
  record({0}, [](size_t, int) { return 1.0f; }, 100000);
  show({a});
  hwnd w = open();
  graph_settings.time_scale_mode = 3;
  graph_settings.start = 0;
  graph_settings.end = 200;
  uint64_t most = 0;
  int repaints = 0;
  // Adds 599 samples, 50 ms apart on the clock. A repaint is due every 500 ms, so about one in ten
  // of the updates paints.
  for (int i = 1; i < 600; ++i) {
    put_sample(i, uint32_t(i));
    graph_refresh(0);
    clock_.advance(50);
    const uint64_t before = graph_samples_read;
    const int paints = graph_view.paints;
    ui::update_window(w);
    // update_window paints just when a refresh has asked for it, so the counter is compared to
    // tell the rounds that drew.
    if (graph_view.paints != paints) {
      ++repaints;
      most = std::max(most, graph_samples_read - before);
    }
  }
  EXPECT_EQ(graph_settings.end - graph_settings.start, 200);
  // Up to nine samples can follow the last repaint, so a window that ends at 590 or later still
  // keeps up with the newest, 599.
  EXPECT_GE(graph_settings.end, 590);  // follows the newest sample
  // 600 * 50 / 500 is 60 repaints; the range 58 to 61 allows for where the first and last half
  // second fall.
  EXPECT_LE(repaints, 600 * 50 / 500 + 1);
  EXPECT_GE(repaints, 600 * 50 / 500 - 2);
  // A window of 200 with a sample at each unit holds 201 samples, both ends included, and the one
  // before makes 202.
  EXPECT_LE(most, 202u);
}

}  // namespace
