// Recording from simulated oscilloscopes of both series through the whole
// program: a settings file names the unit by its serial, the simulation
// file attaches it with its sine, and the saved data file holds a
// triggered block around its trigger, a streamed run, and the real-time
// measurements of the sine across the unit's loss and return.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

struct series {
  const char* family;   // simulation-file family
  const char* stored;   // the settings file's converter type
  int variant;
  int first_channel_source;
};

const series both[] = {{"nardob", "3200", 306, 2}, {"nardoa", "2000", 2304, 1}};

using e2e::data_file;
using record = e2e::data_record;
const auto read_data = e2e::read_data_file;

double sine_mv(double amp, double freq, double dc, int n, double t) {
  return dc + amp * (n + 1) * std::sin(2 * std::numbers::pi * freq * (n + 1) * t);
}

std::string parameter(int n, const char* name, const char* units, double min, double max) {
  std::ostringstream s;
  s << "[Parameter " << n << "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=" << name << "\r\nInputUnits=" << units
    << "\r\nInputWidth=8\r\nInputPlaces=4\r\nInputMinValue=" << min << "\r\nInputMaxValue=" << max
    << "\r\nUserFormatted=No\r\n";
  return s.str();
}

class Scope : public ::testing::TestWithParam<series> {
 protected:
  void SetUp() override {
    const std::string folder = run_.path + "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";
    std::filesystem::create_directories(folder);
    e2e::write_file(folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
  }
  std::string converter(int parameters) const {
    return "[General]\r\nNoOfConverters=1\r\nNoOfParameters=" + std::to_string(parameters) +
           "\r\n[Converter 1]\r\nType=" + GetParam().stored +
           "\r\nSerial=S1\r\nVariant=" + std::to_string(GetParam().variant) + "\r\n";
  }
  // Runs the program on the settings and the unit line's keys; the data
  // file is saved as saved.dqx. Standard error comes back.
  std::string run(const std::string& settings, const std::string& unit_keys, const std::string& events = "",
                  const std::string& mid_script = "") {
    e2e::write_file(run_.file("scope.sim"), std::string(GetParam().family) + " S1 variant=" +
                                                std::to_string(GetParam().variant) + " serial=S1 " + unit_keys +
                                                "\n" + events);
    e2e::write_file(run_.file("scope.dqy"), settings + "[File]\r\nFilename=" + run_.file("rec.dqx") + "\r\n");
    e2e::write_file(run_.file("script.txt"), "wait recording-started 30000\n" + mid_script +
                                                 "wait recording-stopped 60000\n"
                                                 "wait 500\n"
                                                 "answer file \"" + run_.file("saved.dqx") + "\" 1\n"
                                                 "menu 107\n"
                                                 "close\n");
    const e2e::result r = e2e::run({"-r", run_.file("scope.dqy")},
                                   {"TARVEL_HOME=" + run_.path, "XDG_RUNTIME_DIR=" + run_.path,
                                    "TARVEL_UI_SCRIPT=" + run_.file("script.txt"),
                                    "TARVEL_SIM=" + run_.file("scope.sim"), "ASAN_OPTIONS=detect_leaks=0"},
                                   90000);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.stderr_text;
  }
  e2e::temp_folder run_;
};

TEST_P(Scope, ABlockIsRecordedAroundItsTriggerWithAnAutoRangedChannel) {
  // Channel A +-1 V; channel B auto-ranging; 500 samples 320 ns apart,
  // half of them before channel A rises through 0.
  const std::string settings =
      "[Sampling]\r\nMode=3\r\nMultiConverter=No\r\nInterval=1\r\nTimeUnits=4\r\nMaxSamples=1000\r\n"
      "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n" +
      converter(2) +
      "[Unit 1]\r\nEnabledA=Yes\r\nParamA=1\r\nAcDcA=Yes\r\nAutoRangingA=No\r\nRangeA=6\r\n"
      "EnabledB=Yes\r\nParamB=2\r\nAcDcB=Yes\r\nAutoRangingB=Yes\r\nRangeB=10\r\n"
      "Timebase=5\r\nOversample=1\r\nNoOfSamples=500\r\nSource=" +
      std::to_string(GetParam().first_channel_source) +
      "\r\nFalling=No\r\nThreshold=0\r\nDelay=-50\r\nAutoTrigger=No\r\nAutoTriggerMs=1000\r\n" +
      parameter(1, "A", "V", -1, 1) + parameter(2, "B", "V", -20, 20);
  const std::string err = run(settings, "amp=500 freq=10000");
  EXPECT_EQ(err.find("message:"), std::string::npos) << err;
  const data_file d = read_data(run_.file("saved.dqx"));
  ASSERT_EQ(d.held, 500u) << err;
  EXPECT_EQ(d.time_units, 2u) << "ns";
  EXPECT_EQ(d.interval, 320u);
  ASSERT_EQ(d.records.size(), 500u);
  for (size_t i = 0; i < 500; ++i) {
    const int32_t t = (int32_t(i) - 250) * 320;
    ASSERT_EQ(d.records[i].time, t) << i;
    ASSERT_NEAR(d.records[i].values[0], sine_mv(500, 10000, 0, 0, t * 1e-9) / 1000, 1e-3) << i;
    // B (1000 mV at 20 kHz) on the +-1 V range the probe found.
    ASSERT_NEAR(d.records[i].values[1], sine_mv(500, 10000, 0, 1, t * 1e-9) / 1000, 1e-3) << i;
  }
}

TEST_P(Scope, AStreamedRunRecordsEveryValue) {
  const std::string settings =
      "[Sampling]\r\nMode=2\r\nMultiConverter=No\r\nInterval=1\r\nTimeUnits=4\r\nMaxSamples=300\r\n"
      "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n" +
      converter(2) +
      "[Unit 1]\r\nEnabledA=Yes\r\nParamA=1\r\nAcDcA=Yes\r\nAutoRangingA=No\r\nRangeA=7\r\n"
      "EnabledB=Yes\r\nParamB=2\r\nAcDcB=No\r\nAutoRangingB=No\r\nRangeB=7\r\n"
      "SampleInterval=1\r\nNoOfSamples=300\r\n" +
      parameter(1, "A", "V", -2, 2) + parameter(2, "B", "V", -2, 2);
  const std::string err = run(settings, "amp=400 freq=37 dc=100");
  const data_file d = read_data(run_.file("saved.dqx"));
  ASSERT_EQ(d.held, 300u) << err;
  for (size_t k = 0; k < d.records.size(); ++k) {
    ASSERT_EQ(d.records[k].time, int32_t(k));
    const double t = double(k) * 1e-3;
    ASSERT_NEAR(d.records[k].values[0], sine_mv(400, 37, 100, 0, t) / 1000, 1e-3) << k;
    ASSERT_NEAR(d.records[k].values[1], sine_mv(400, 37, 0, 1, t) / 1000, 1e-3) << k << " (AC: no level)";
  }
}

TEST_P(Scope, RealTimeMeasuresOfTheSineAcrossALostUnit) {
  // Once a second: channel A's average and RMS, channel B's frequency; the
  // unit is away from 4 s to 7 s.
  const std::string settings =
      "[Sampling]\r\nMode=1\r\nMultiConverter=No\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=11\r\n"
      "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n" +
      converter(3) + "[Unit 1]\r\nNoOfMeasures=3\r\n" +
      "[Unit 1 Measure 1]\r\nParamNo=1\r\nChannel=0\r\nRange=7\r\nMeasurement=0\r\nScanTime=20000\r\n"
      "[Unit 1 Measure 2]\r\nParamNo=2\r\nChannel=0\r\nRange=6\r\nMeasurement=1\r\nScanTime=20000\r\n"
      "[Unit 1 Measure 3]\r\nParamNo=3\r\nChannel=1\r\nRange=7\r\nMeasurement=3\r\nScanTime=20000\r\n" +
      parameter(1, "Average", "V", -2, 2) + parameter(2, "RMS", "V", 0, 1) + parameter(3, "Frequency", "Hz", 0, 5000);
  const std::string err = run(settings, "amp=500 freq=1000 dc=200", "at 4000 S1 detach\nat 7000 S1 attach\n",
                              "wait 6000\nconverters\n");
  const data_file d = read_data(run_.file("saved.dqx"));
  ASSERT_EQ(d.held, 11u) << err;
  auto valid = [](const record& r) {
    for (float v : r.values)
      if (v < -1e29f) return false;
    return true;
  };
  int before = 0, lost = 0, after = 0;
  for (size_t k = 0; k < d.records.size(); ++k) {
    const record& r = d.records[k];
    if (!valid(r)) {
      lost += before > 0 && after == 0;
      continue;
    }
    (lost ? after : before)++;
    EXPECT_NEAR(r.values[0], 0.2, 0.005) << k;
    EXPECT_NEAR(r.values[1], 0.5 / std::sqrt(2.0), 0.005) << k << " (peak to peak " << r.values[1] * 2 * std::sqrt(2.0) << ")";
    EXPECT_NEAR(r.values[2], 2000, 40) << k;
  }
  EXPECT_GE(before, 2) << err;
  EXPECT_GE(lost, 1) << "the unit's absence shows " << err;
  EXPECT_GE(after, 2) << "it is found again " << err;
  EXPECT_NE(err.find("lost contact"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Series, Scope, ::testing::ValuesIn(both),
                         [](const auto& info) { return std::string(info.param.family); });

void PrintTo(const series& s, std::ostream* os) { *os << s.family; }

}  // namespace
