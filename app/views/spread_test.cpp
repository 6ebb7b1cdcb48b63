#include "app/views/spread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/core/buttons.h"
#include "app/core/dialogs.h"
#include "app/views/print.h"
#include "app/views/view_test_util.h"
#include "platform/profile/profile.h"
#include "platform/testing/script.h"
#include "platform/ui/clipboard.h"

namespace gdi = platform::gdi;
namespace ui = platform::ui;
using datafile_testing::file_text;

namespace {

constexpr float invalid = -1e30f;
constexpr float disconnected = -5e30f;
constexpr float over_range = -2e30f;

class Spread : public view_testing::ViewDataTest {
 protected:
  void SetUp() override {
    ViewDataTest::SetUp();
    spread_settings = spread_settings_record{};
    a_ = define("A", "V", -1000, 1000, 2);
    b_ = define("B", "mA", -1000, 1000, 1);
  }
  void TearDown() override {
    print_reset();
    ViewDataTest::TearDown();
  }

  // Samples at times 0..n-1; A gets `a(i)`, B 100 + i.
  void samples(int n, const std::function<float(int)>& a) {
    std::vector<int32_t> times;
    for (int t = 0; t < n; ++t) times.push_back(t);
    record(times, [&](size_t i, int p) { return p == a_ ? a(int(i)) : 100.0f + float(i); });
  }
  void aggregated(int per_row) {
    spread_settings.individual = false;
    spread_settings.first = spread_settings.average = spread_settings.minimum = spread_settings.maximum = true;
    spread_settings.readings_per_row = per_row;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t n; (n = text.find("\r\n", at)) != std::string::npos; at = n + 2) out.push_back(text.substr(at, n - at));
    EXPECT_EQ(at, text.size()) << "text not ended by CR LF";
    return out;
  }
  std::string exported(bool headers) {
    const std::string file = path("out.prn");
    spread_export(file.c_str(), headers);
    return file_text(file);
  }

  int a_ = 0, b_ = 0;
};

TEST_F(Spread, AggregatesLeaveSentinelsOutOfAverageMinimumAndMaximum) {
  // Row 0: 1..10 with an invalid and a disconnected reading; row 1: only
  // sentinels; row 2 starts with an invalid reading.
  samples(30, [](int i) {
    if (i == 3) return invalid;
    if (i == 5) return disconnected;
    if (i >= 10 && i < 20) return i % 2 ? over_range : invalid;
    if (i == 20) return invalid;
    return float(i % 10 + 1);
  });
  aggregated(10);
  gdi::dc screen(gdi::screen_caps());
  spread_layout(screen, gdi::rect{0, 0, 800, 600});
  ASSERT_EQ(spread_layout_now.row_span, 10);
  ASSERT_EQ(spread_layout_now.sub_columns, 4);
  spread_rows rows;
  spread_fill_rows(0, 3, rows);
  const spread_cell& r0 = rows.at(0, 0);
  EXPECT_EQ(r0.count, 10);
  EXPECT_EQ(r0.value(spread_aggregate_first), 1.0f);
  EXPECT_FLOAT_EQ(r0.value(spread_aggregate_average), (55.0f - 4 - 6) / 8);
  EXPECT_EQ(r0.value(spread_aggregate_minimum), 1.0f);
  EXPECT_EQ(r0.value(spread_aggregate_maximum), 10.0f);
  const spread_cell& r1 = rows.at(1, 0);
  EXPECT_EQ(r1.count, 10);
  for (int a : {spread_aggregate_average, spread_aggregate_minimum, spread_aggregate_maximum})
    EXPECT_EQ(r1.value(a), invalid) << a;
  const spread_cell& r2 = rows.at(2, 0);
  EXPECT_EQ(r2.value(spread_aggregate_first), invalid);
  EXPECT_EQ(r2.value(spread_aggregate_minimum), 2.0f);  // the invalid first reading starts nothing
  EXPECT_EQ(r2.value(spread_aggregate_maximum), 10.0f);
  EXPECT_EQ(rows.times[1], 10);

  // The export gathers its rows by the same rule.
  spread_settings.select_start = 0;
  spread_settings.select_end = 29;
  const std::vector<std::string> l = lines(exported(false));
  ASSERT_EQ(l.size(), 3u);
  char avg[40];
  param_format_value(avg, sizeof avg, (55.0f - 4 - 6) / 8, a_, param_format_no_width, 1);
  EXPECT_EQ(l[0], "0\t1.00\t" + std::string(avg) + "\t1.00\t10.00\t100.0\t104.5\t100.0\t109.0");
  char bad[40];
  param_format_value(bad, sizeof bad, invalid, a_, param_format_no_width, 1);
  EXPECT_EQ(l[2].substr(0, l[2].find('\t', 3)), "20\t" + std::string(bad));
  EXPECT_NE(l[2].find(std::string("\t") + bad + "\t6.00\t2.00\t10.00\t"), std::string::npos) << l[2];
}

TEST_F(Spread, PlainAggregatesOfOneRow) {
  samples(10, [](int i) { return float(i + 1); });
  aggregated(10);
  spread_settings.select_start = 0;
  spread_settings.select_end = 9;
  const std::vector<std::string> l = lines(exported(true));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "Time\tA\t\t\t\tB\t\t\t");
  EXPECT_EQ(l[1], "Seconds\tV\t\t\t\tmA\t\t\t");
  EXPECT_EQ(l[2], "\tFirst\tAverage\tMinimum\tMaximum\tFirst\tAverage\tMinimum\tMaximum");
  EXPECT_EQ(l[3], "0\t1.00\t5.50\t1.00\t10.00\t100.0\t104.5\t100.0\t109.0");
}

TEST_F(Spread, AggregatedRowsOfAnIntervalAboveOneStartAtTheFirstAndSelectAllReachesTheLast) {
  // Eight samples two seconds apart (t = 0..14), two intervals a row: rows
  // at 0, 4, 8 and 12.
  std::vector<int32_t> times;
  for (int i = 0; i < 8; ++i) times.push_back(2 * i);
  record(times, [&](size_t i, int p) { return p == a_ ? float(i) : 100.0f + float(i); });
  datafile_hdr.interval = 2;
  aggregated(2);
  gdi::dc screen(gdi::screen_caps());
  spread_settings.start = 0;
  spread_layout(screen, gdi::rect{0, 0, 800, 600});
  ASSERT_EQ(spread_layout_now.row_span, 4);
  EXPECT_EQ(spread_settings.start, 0) << "start 0 shows the first row";
  spread_rows rows;
  spread_fill_rows(spread_settings.start, 4, rows);
  EXPECT_EQ(rows.times[0], 0);
  EXPECT_EQ(rows.at(0, 0).value(spread_aggregate_first), 0.0f);
  spread_settings.start = 3;  // within the first row
  spread_layout(screen, gdi::rect{0, 0, 800, 600});
  EXPECT_EQ(spread_settings.start, 0);

  spread_command(nullptr, 1021);
  EXPECT_EQ(spread_settings.select_start, 0);
  EXPECT_EQ(spread_settings.select_end, 14) << "to the last sample time";
  const std::vector<std::string> l = lines(exported(false));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[3].substr(0, l[3].find('\t')), "12");
  EXPECT_EQ(l[3].substr(l[3].find('\t') + 1, 4), "6.00") << "the last row's first reading";
}

TEST_F(Spread, IndividualExportOfThreeSelectedRowsHasTheLayout) {
  samples(20, [](int i) { return float(i) / 4; });
  spread_settings.select_start = 10;
  spread_settings.select_end = 12;
  const std::string text = exported(true);
  EXPECT_EQ(text,
            "Time\tA\tB\r\n"
            "Seconds\tV\tmA\r\n"
            "\t\t\r\n"
            "10\t2.50\t110.0\r\n"
            "11\t2.75\t111.0\r\n"
            "12\t3.00\t112.0\r\n");
  EXPECT_EQ(spread_lines_written, 3);
  EXPECT_EQ(spread_bytes_written, long(text.size()));
}

TEST_F(Spread, DateAndTimeFormatGivesTwoTimeColumns) {
  samples(5, [](int i) { return float(i); });
  spread_settings.time_format = 3;
  spread_settings.select_start = 0;
  spread_settings.select_end = 1;
  const std::vector<std::string> l = lines(exported(true));
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "Date\tTime\tA\tB");
  EXPECT_EQ(l[1], "\t\tV\tmA");
  char date[40], time[40];
  sample_time_text(date, sizeof date, 1, 3);
  sample_time_text(time, sizeof time, 1, 2);
  EXPECT_EQ(l[4], std::string(date) + "\t" + time + "\t1.00\t101.0");
  gdi::dc screen(gdi::screen_caps());
  spread_layout(screen, gdi::rect{0, 0, 800, 600});
  EXPECT_EQ(spread_layout_now.time_columns, 2);
  // Below milliseconds the time is a number.
  datafile_hdr.time_units = 3;
  spread_layout(screen, gdi::rect{0, 0, 800, 600});
  EXPECT_EQ(spread_layout_now.time_columns, 1);
}

TEST_F(Spread, CopyPutsTheExportOnTheClipboardAndNoSelectionSaysSoWithoutAFile) {
  samples(20, [](int i) { return float(i); });
  const int before = ui::clipboard_changes();
  spread_command(nullptr, 1018);  // nothing selected
  EXPECT_EQ(ui::clipboard_changes(), before);
  EXPECT_EQ(datafile_testing::count_boxes(lang_text(56)), 1);
  EXPECT_FALSE(std::filesystem::exists(spread_temp_file()));

  spread_command(nullptr, 1021);  // select all: to the last sample
  EXPECT_EQ(spread_settings.select_start, 0);
  EXPECT_EQ(spread_settings.select_end, 19);
  spread_command(nullptr, 1018);
  const auto item = ui::clipboard_data(ui::cf_text);
  ASSERT_TRUE(item);
  const std::string copied(item->data.begin(), item->data.end() - 1);
  EXPECT_EQ(item->data.back(), 0);
  EXPECT_EQ(lines(copied).size(), 3u + 20u);
  EXPECT_FALSE(std::filesystem::exists(spread_temp_file()));
}

TEST_F(Spread, PrintedSpreadsheetIsPortraitWithFooterPageLineAndValues) {
  platform::profile::write_system_string("devices", "Office", "PDFDRV,LPT1:");
  samples(6, [](int i) { return float(i) * 1.5f; });
  spread_settings.select_start = 0;
  spread_settings.select_end = 5;
  spread_settings.time_format = 3;  // two time columns in the printout too
  platform::testing::with_script("dialog 2027 select 102 \"Office\"\ndialog 2027 press 1\n",
                                 [&] { spread_command(nullptr, 1012); });
  const std::string pdf = print_state().last_output;
  ASSERT_FALSE(pdf.empty());
  std::string text = run("pdftotext -raw '" + pdf + "' -");
  std::replace(text.begin(), text.end(), '\n', ' ');
  EXPECT_TRUE(std::regex_search(text, std::regex("Tarvel for Windows R4\\.12\\.3 +Vesk Technology"))) << text;
  EXPECT_NE(text.find("Page 1 of 1"), std::string::npos) << text;
  EXPECT_NE(text.find("7.50"), std::string::npos) << text;
  EXPECT_NE(text.find("105.0"), std::string::npos) << text;
  char time[40];
  sample_time_text(time, sizeof time, 5, 2);
  EXPECT_NE(text.find("Date Time"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(time) + " 7.50"), std::string::npos) << text;
  const std::string info = run("pdfinfo '" + pdf + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("Page size: +([0-9.]+) x ([0-9.]+)")));
  EXPECT_LT(std::stod(m[1]), std::stod(m[2]));
  EXPECT_FALSE(std::filesystem::exists(spread_temp_file()));
}

TEST_F(Spread, SettingsKeepTheirDefaultsAndLoadWithinLimits) {
  spread_read_settings();
  EXPECT_EQ(spread_settings.filename, "*.prn");
  EXPECT_EQ(spread_settings.readings_per_row, 100);
  EXPECT_TRUE(spread_settings.individual && spread_settings.autoscroll && spread_settings.autosave);
  EXPECT_FALSE(spread_settings.first || spread_settings.average || spread_settings.minimum || spread_settings.maximum);
  spread_settings.params[0] = b_;
  spread_settings.param_count = 1;
  spread_settings.select_start = 7;
  spread_write_settings();
  spread_settings = spread_settings_record{};
  spread_read_settings();
  EXPECT_EQ(spread_settings.param_count, 1);
  EXPECT_EQ(spread_settings.params[0], b_);
  EXPECT_EQ(spread_settings.select_start, 7);
  // Damaged values: a row count out of range, a parameter outside the table.
  profile_write_long("Spread1", "ReadingsPerRow", 0);
  profile_write_int("Spread1", "NoOfParameters", 40);
  profile_write_int("Spread1", "Parameter2", 999);
  spread_read_settings();
  EXPECT_EQ(spread_settings.readings_per_row, 1);
  // 16 at most; Parameter2 dropped, the keys not written read as parameter 1.
  EXPECT_EQ(spread_settings.param_count, 15);
  for (int i = 0; i < spread_settings.param_count; ++i) EXPECT_TRUE(spread_settings.params[i] >= 1 && spread_settings.params[i] <= 250);
  // With every aggregate off the layout falls back to individual rows.
  spread_settings.individual = false;
  gdi::dc screen(gdi::screen_caps());
  spread_layout(screen, gdi::rect{0, 0, 800, 600});
  EXPECT_TRUE(spread_settings.individual);
  EXPECT_EQ(spread_layout_now.row_span, 1);
}

TEST_F(Spread, FailedExportSaysSoAndKeepsTheEarlierFile) {
  samples(5, [](int i) { return float(i); });
  spread_settings.select_start = 0;
  spread_settings.select_end = 4;
  const std::string file = path("kept.prn");
  datafile_testing::write_bytes(file, {'o', 'l', 'd'});
  platform::fs::set_io_fault_hook([](const char* op, const std::string&) { return std::string(op) == "write" ? ENOSPC : 0; });
  spread_export(file.c_str(), true);
  platform::fs::set_io_fault_hook({});
  EXPECT_EQ(file_text(file), "old");
  EXPECT_EQ(spread_lines_written, 0);
  EXPECT_EQ(datafile_testing::count_boxes("Unable to write file"), 1);
}

}  // namespace

namespace {

class SpreadWindow : public Spread {
 protected:
  void SetUp() override {
    Spread::SetUp();
    button_register_classes();
    spread_register_class();
  }
  void TearDown() override {
    if (spread_window()) ui::destroy_window(spread_window());
    Spread::TearDown();
  }
  static std::vector<std::string> shown_texts(hwnd w) {
    gdi::dc dc(std::make_shared<gdi::surface>(ui::client_rect(w).width(), ui::client_rect(w).height()));
    spread_draw(dc, ui::client_rect(w));
    std::vector<std::string> out;
    for (const auto& t : views_testing::texts_of(dc)) out.push_back(t.text);
    for (const auto& r : dc.records())
      if (r.kind == gdi::op::gray_text) out.push_back(r.text);
    return out;
  }
  static bool has(const std::vector<std::string>& texts, const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  }
  static ui::lparam at(int y) { return ui::lparam(ui::makelong(5, uint16_t(y))); }
};

TEST_F(SpreadWindow, OpensOnceWithItsToolbarAndShowsColumnsDateAndTime) {
  samples(30, [](int i) { return float(i); });
  spread_open(nullptr);
  hwnd w = spread_window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ui::window_text(w), "Spreadsheet");
  EXPECT_EQ(window_registry_get(1999), w);
  std::vector<int> xs;
  for (hwnd b : ui::children(w)) xs.push_back(ui::window_rect(b).left);
  std::sort(xs.begin(), xs.end());
  EXPECT_EQ(xs, (std::vector<int>{0, 19, 38, 57, 76, 95, 114}));
  spread_open(nullptr);  // raised, not made again
  EXPECT_EQ(spread_window(), w);
  std::vector<std::string> t = shown_texts(w);
  EXPECT_TRUE(has(t, "A") && has(t, "( V )") && has(t, "B")) << t.size();
  EXPECT_TRUE(has(t, "29") || has(t, "5")) << "rows";
  spread_settings.time_format = 3;
  t = shown_texts(w);
  EXPECT_TRUE(has(t, "Date") && has(t, "Time"));
  EXPECT_EQ(spread_layout_now.time_columns, 2);
  // A deleted parameter's column is gone at the next painting.
  spread_settings.params[0] = a_;
  spread_settings.params[1] = b_;
  spread_settings.param_count = 2;
  param_delete(b_);
  t = shown_texts(w);
  EXPECT_FALSE(has(t, "B"));
  EXPECT_EQ(spread_settings.param_count, 1);
}

TEST_F(SpreadWindow, MouseSelectsRowsAndShiftExtendsTheSelection) {
  samples(50, [](int i) { return float(i); });
  spread_open(nullptr);
  hwnd w = spread_window();
  shown_texts(w);  // lays the window out
  const int top = spread_layout_now.first_row_top, h = spread_layout_now.row_height;
  ui::send_message(w, ui::msg_lbuttondown, 1, at(top + 2 * h + 1));
  EXPECT_EQ(spread_settings.select_start, 2);
  EXPECT_EQ(spread_settings.select_end, 2);
  ui::send_message(w, ui::msg_mousemove, 1, at(top + 4 * h + 1));
  ui::send_message(w, ui::msg_lbuttonup, 0, at(top + 4 * h + 1));
  EXPECT_EQ(spread_settings.select_end, 4);
  ui::send_message(w, ui::msg_mousemove, 1, at(top + 8 * h + 1));  // no drag any more
  EXPECT_EQ(spread_settings.select_end, 4);
  ui::send_message(w, ui::msg_lbuttondown, 1 | 4, at(top + 6 * h + 1));  // with Shift
  EXPECT_EQ(spread_settings.select_start, 2);
  EXPECT_EQ(spread_settings.select_end, 6);
  // The selected rows are drawn on the highlight colour.
  gdi::dc drawn(std::make_shared<gdi::surface>(500, 300));
  spread_draw(drawn, gdi::rect{0, 0, 500, 300});
  std::vector<int> tops;
  for (const auto& r : drawn.records())
    if (r.kind == gdi::op::fill_rect && r.c == prefs.colours[4]) tops.push_back(r.r.top);
  EXPECT_EQ(tops, (std::vector<int>{top + 2 * h, top + 3 * h, top + 4 * h, top + 5 * h, top + 6 * h}));
  // Down arrow and page down move the first row.
  ui::send_message(w, ui::msg_keydown, 0x28, 0);
  EXPECT_EQ(spread_settings.start, 1);
  ui::send_message(w, ui::msg_keydown, 0x22, 0);
  EXPECT_EQ(spread_settings.start, 1 + spread_layout_now.rows);
}

TEST_F(SpreadWindow, OptionsFallBackToIndividualRowsAndHoldTheRowCountInRange) {
  samples(1, [](int) { return 1.0f; });  // one sample: the aggregated scroll range has a zero span
  spread_open(nullptr);
  hwnd w = spread_window();
  platform::testing::with_script(
      "dialog 2026 check 102 0\ndialog 2026 check 104 1\ndialog 2026 set 107 0\ndialog 2026 press 1\n"
      "dialog 2026 set 107 100001\ndialog 2026 press 1\ndialog 2026 set 107 25\ndialog 2026 press 1\n",
      [&] { ui::send_message(w, ui::msg_command, 1015, 0); });
  EXPECT_FALSE(spread_settings.individual);
  EXPECT_TRUE(spread_settings.average);
  EXPECT_EQ(spread_settings.readings_per_row, 25);
  shown_texts(w);
  ui::send_message(w, 0x0115, 3, 0);  // page down the vertical bar
  ui::send_message(w, 0x0115, 4, 0);  // thumb to 0
  EXPECT_EQ(spread_settings.start, 0);
  platform::testing::with_script("dialog 2026 check 104 0\ndialog 2026 press 1\n",
                                 [&] { ui::send_message(w, ui::msg_command, 1015, 0); });
  EXPECT_TRUE(spread_settings.individual);
}

TEST_F(SpreadWindow, RefreshFromTheSamplingThreadOnlyPostsAndAutoScrollFollows) {
  samples(400, [](int i) { return float(i); });
  spread_open(nullptr);
  hwnd w = spread_window();
  shown_texts(w);
  const int rows = spread_layout_now.rows;
  std::thread([] { spread_refresh(0); }).join();
  EXPECT_EQ(spread_settings.start, 0);  // nothing done off the window's thread
  views_testing::pump();
  EXPECT_EQ(spread_settings.start, 400 - rows * 3 / 4);
}

TEST_F(SpreadWindow, SettingsAreSavedWithTheWindowAndReopenIt) {
  samples(5, [](int i) { return float(i); });
  spread_open(nullptr);
  spread_settings.readings_per_row = 7;
  spread_save_settings();
  EXPECT_TRUE(profile_read_bool("Spread1", "Active", false));
  EXPECT_EQ(profile_read_long("Spread1", "ReadingsPerRow", 0), 7);
  ui::destroy_window(spread_window());
  EXPECT_EQ(spread_window(), nullptr);
  EXPECT_EQ(window_registry_get(1999), nullptr);
  spread_save_settings();
  EXPECT_FALSE(profile_read_bool("Spread1", "Active", true));
  profile_write_bool("Spread1", "Active", true);
  spread_load_settings();
  EXPECT_NE(spread_window(), nullptr);
}

}  // namespace
