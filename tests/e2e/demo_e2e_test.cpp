// The main job as a person runs it: scripts/demo records ten seconds from
// the demo converter with the program headless, with the graph window open,
// then keeps the graph's picture, saves the data file and exports it as
// text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "run_program.h"

namespace {

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}
uint16_t u16_at(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  std::string part;
  while (std::getline(s, part, sep)) parts.push_back(part);
  return parts;
}

TEST(Demo, RecordsTheDemoConverterAndLeavesADataFileAndItsText) {
  e2e::temp_folder out;
  std::string output;
  ASSERT_EQ(e2e::run_project_script("demo", out.path, output), 0) << output;
  EXPECT_NE(output.find(out.file("demo.dqx")), std::string::npos) << output;
  EXPECT_NE(output.find(out.file("demo.txt")), std::string::npos) << output;

  // The data file: a version-5 header naming the three parameters, and the
  // ten samples.
  const std::string dqx = e2e::read_file(out.file("demo.dqx"));
  ASSERT_GT(dqx.size(), 1684u);
  EXPECT_EQ(u16_at(dqx, 0), 1684);
  EXPECT_EQ(dqx.compare(2, 21, "Tarvel for Windows\r\nz"), 0);
  EXPECT_EQ(u32_at(dqx, 42), 5u);                  // version
  ASSERT_EQ(u32_at(dqx, 46), 3u);                  // parameters recorded
  for (int k = 0; k < 3; ++k) EXPECT_EQ(u16_at(dqx, 50 + 2 * size_t(k)), k + 1);
  EXPECT_EQ(u32_at(dqx, 554), 10u);                // samples held
  EXPECT_EQ(u16_at(dqx, 566), 5);                  // seconds
  EXPECT_NE(dqx.find("[Unit 1 Measure 3]"), std::string::npos) << "the settings text ends the file";

  // The text: two heading lines, then one row per sample with its time and
  // the three readings, which change from second to second.
  std::vector<std::string> lines = split(e2e::read_file(out.file("demo.txt")), '\n');
  for (std::string& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  ASSERT_EQ(lines.size(), 12u) << e2e::read_file(out.file("demo.txt"));
  EXPECT_EQ(lines[0], "Time\tDemo voltage A\tDemo voltage B\tDemo voltage C");
  std::set<std::string> readings;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string> fields = split(lines[i], '\t');
    ASSERT_EQ(fields.size(), 4u) << lines[i];
    EXPECT_EQ(fields[0], std::to_string(i - 2));
    for (size_t k = 1; k < 4; ++k) {
      const double v = std::stod(fields[k]);
      EXPECT_GE(v, -1.8) << lines[i];
      EXPECT_LE(v, 2.542) << lines[i];
    }
    readings.insert(fields[1]);
  }
  EXPECT_GT(readings.size(), 5u) << "the readings change over time";

  // The graph: the window's size (500 x 350), with the traces of the three
  // parameters in their colours (blue, red, green).
  EXPECT_NE(output.find(out.file("demo.png")), std::string::npos) << output;
  std::string why;
  const platform::gdi::surface_ptr graph = platform::gdi::read_png(out.file("demo.png"), &why);
  ASSERT_TRUE(graph) << why;
  EXPECT_EQ(graph->width(), 500);
  EXPECT_EQ(graph->height(), 350);
  for (const platform::gdi::colour c :
       {platform::gdi::rgb(0, 0, 255), platform::gdi::rgb(255, 0, 0), platform::gdi::rgb(0, 255, 0)}) {
    int n = 0;
    for (int y = 0; y < graph->height(); ++y)
      for (int x = 0; x < graph->width() - 30; ++x) n += graph->pixel(x, y) == c;
    EXPECT_GT(n, 200) << std::hex << c;
  }

  // The main window beside it: the recorder and the monitor with a green
  // lamp in each of its three rows.
  EXPECT_NE(output.find(out.file("recorder.png")), std::string::npos) << output;
  const platform::gdi::surface_ptr main = platform::gdi::read_png(out.file("recorder.png"), &why);
  ASSERT_TRUE(main) << why;
  EXPECT_GE(main->width(), 300);
  int lamp = 0;
  for (int y = 80; y < main->height(); ++y)
    for (int x = 0; x < 20; ++x) lamp += main->pixel(x, y) == platform::gdi::rgb(0, 150, 0);
  EXPECT_GT(lamp, 3 * 60) << "three lamps of the normal state";
}

}  // namespace
