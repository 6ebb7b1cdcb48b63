// Recording from simulated Zibel humidity probes through the Zibel driver,
// as a person does it with scripts/demo-zibel: two probes in real-time
// sampling, the data file holding each probe's pair, and one probe
// unplugged during a recording and plugged in again.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

using e2e::fields_of;
using e2e::lines_of;

using e2e::f32_at;
using e2e::u32_at;

// The driver's conversion of a probe's raw pair.
double temperature_of(double sot) { return 0.01 * sot - 39.64 - 2e-8 * (sot - 7000) * (sot - 7000); }
double humidity_of(double sot, double sorh) {
  return -4.0 + 0.0405 * sorh - 0.0000028 * sorh * sorh + (temperature_of(sot) - 25) * (0.01 + 0.00008 * sorh);
}

bool is_number(const std::string& field) { return field.find_first_of("0123456789") != std::string::npos; }

TEST(Zibel, TwoProbesAreRecordedWithTheirPairs) {
  e2e::temp_folder out;
  std::string output;
  ASSERT_EQ(e2e::run_project_script("demo-zibel", out.path, output), 0) << output;
  EXPECT_EQ(output.find("message:"), std::string::npos) << "the probes are found: " << output;

  // The data file: four parameters, twelve samples, each record a time and
  // four floats; the readings are the probes' pairs.
  const std::string dqx = e2e::read_file(out.file("zibel.dqx"));
  ASSERT_GT(dqx.size(), 1684u);
  EXPECT_EQ(u32_at(dqx, 46), 4u);
  EXPECT_EQ(u32_at(dqx, 554), 12u);
  EXPECT_NE(dqx.find("[Unit 2 Channel 1]"), std::string::npos);
  const double want[4] = {temperature_of(7000), humidity_of(7000, 1500), temperature_of(6000),
                          humidity_of(6000, 1000)};
  for (int k = 1; k < 12; ++k) {
    const size_t record = 1684 + size_t(k) * 20;
    for (int p = 0; p < 4; ++p) EXPECT_NEAR(f32_at(dqx, record + 4 + size_t(p) * 4), want[p], 1e-3) << k << " " << p;
  }

  const std::vector<std::string> lines = lines_of(e2e::read_file(out.file("zibel.txt")));
  ASSERT_EQ(lines.size(), 14u) << e2e::read_file(out.file("zibel.txt"));
  EXPECT_EQ(lines[0], "Time\tZB1 Temperature\tZB1 Humidity\tZB2 Temperature\tZB2 Humidity");
  const std::vector<std::string> last = fields_of(lines.back());
  ASSERT_EQ(last.size(), 5u) << lines.back();
  EXPECT_EQ(last[1], "30.36");
  EXPECT_EQ(last[2], "51.15");
  EXPECT_EQ(last[3], "20.34");
  EXPECT_EQ(last[4], "33.28");
}

TEST(Zibel, AnUnpluggedProbeIsLostAndFoundAgain) {
  e2e::temp_folder out;
  std::string output;
  ASSERT_EQ(e2e::run_project_script("demo-zibel", out.path, output, {"at 6000 probe1 detach", "at 9000 probe1 attach"}),
            0)
      << output;
  const std::vector<std::string> lines = lines_of(e2e::read_file(out.file("zibel.txt")));
  ASSERT_EQ(lines.size(), 14u) << e2e::read_file(out.file("zibel.txt"));
  bool missed = false;
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::vector<std::string> f = fields_of(lines[i]);
    ASSERT_EQ(f.size(), 5u) << lines[i];
    EXPECT_EQ(f[3], "20.34") << "ZB2 goes on: " << lines[i];
    missed = missed || !is_number(f[1]);
  }
  EXPECT_TRUE(missed) << "ZB1 read nothing while it was away:\n" << e2e::read_file(out.file("zibel.txt"));
  const std::vector<std::string> last = fields_of(lines.back());
  EXPECT_EQ(last[1], "30.36") << "ZB1 is back: " << lines.back();
  EXPECT_EQ(last[2], "51.15") << lines.back();
}

}  // namespace
