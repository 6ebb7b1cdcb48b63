// Recording from the simulated parallel-port converters through the whole
// program: a settings file names the converter and its port (an LPT port
// or the USB adapter's port 101), the simulation file puts the unit's
// register model there, and the saved data file holds the model's signal
// at the converter's scaling, in real time and as one block capture with
// its sample times; the settings saved with the data file load again into
// the same rows.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

using e2e::data_file;
using record = e2e::data_record;
const auto read_data = e2e::read_data_file;

struct converter {
  const char* name;
  const char* stored;       // the settings file's converter type
  const char* lpt_line;     // the unit on LPT1
  const char* adapter_line; // the same unit behind the adapter (port 101)
  const char* measure;      // the keys of measure 1 beyond ParamNo, Measurement and ScanTime
  const char* block;        // the block keys of the unit's section beyond the common ones
  float want;               // the reading
  float tolerance;
};

// Dravo: +1000 mV on channel A, 2 V range. Telva (11 channels, 12 bits):
// channel 3 reads 1000 counts of 4095 at 2.5 V. Quarn (12-bit unipolar,
// stored type 12): 3000 of 4095 at 5 V. Ebbla: the temperature channel 6
// at the count of 25 degrees C.
const converter converters[] = {
    {"Dravo", "100", "parallel LPT1 unit=dravo counter=stepped step=40",
     "usb ad1 pid=0x0100 rel=0x1006 model=ppadapter family=dravo", "Channel=0\r\nRange=7\r\n",
     "ParamA=1\r\nRangeA=7\r\nRangeB=0\r\nSource=0\r\n", 1.0f, 0.01f},
    {"Telva", "11", "parallel LPT1 unit=telva ch3=1000 counter=stepped step=40",
     "usb ad1 pid=0x0100 rel=0x1002 model=ppadapter family=telva ch3=1000", "Channel=3\r\n",
     "ParamNo3=1\r\nSource=3\r\n", float(1000 * 2.5 / 4095), 0.005f},
    {"Quarn", "12", "parallel LPT1 unit=quarn model=12 counter=stepped step=40",
     "usb ad1 pid=0x0100 rel=0x1004 model=ppadapter family=quarn model=12", "", "ParamNo=1\r\n",
     float(3000 * 5.0 / 4095), 0.005f},
    {"Ebbla", "70", "parallel LPT1 unit=ebbla ch6=2048 counter=stepped step=40",
     "usb ad1 pid=0x0100 rel=0x1002 model=ppadapter family=ebbla ch6=2048", "Channel=6\r\nScaling=0\r\n",
     "ParamNo6=1\r\nSource=6\r\n", 25.0f, 0.2f},
};

void PrintTo(const converter& c, std::ostream* os) { *os << c.name; }

class ParallelRecording : public ::testing::TestWithParam<converter> {
 protected:
  void SetUp() override {
    const std::string folder = run_.path + "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";
    std::filesystem::create_directories(folder);
    e2e::write_file(folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
  }
  static std::string head(int mode, int interval, int units, int samples, int port) {
    std::ostringstream s;
    s << "[Sampling]\r\nMode=" << mode << "\r\nMultiConverter=No\r\nInterval=" << interval << "\r\nTimeUnits=" << units
      << "\r\nMaxSamples=" << samples << "\r\nReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
      << "[General]\r\nNoOfConverters=1\r\nNoOfParameters=1\r\n[Converter 1]\r\nType=" << GetParam().stored
      << "\r\nPort=" << port << "\r\n"
      << "[Parameter 1]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=In\r\nInputUnits=V\r\nInputWidth=8\r\n"
      << "InputPlaces=4\r\nInputMinValue=-100\r\nInputMaxValue=100\r\nUserFormatted=No\r\n";
    return s.str();
  }
  std::string real_time(int interval, int units, int samples, int port) const {
    return head(1, interval, units, samples, port) + "[Unit 1]\r\nNoOfMeasures=1\r\n[Unit 1 Measure 1]\r\nParamNo=1\r\n" +
           "Measurement=0\r\nScanTime=20000\r\n" + GetParam().measure;
  }
  // Runs the program on the settings and the simulation file; the data
  // file is saved as saved.dqx. Standard error comes back.
  // `whole`: the settings are a whole settings file (with its [File] section).
  std::string run(const std::string& settings, const std::string& sim, bool whole = false) {
    e2e::write_file(run_.file("unit.sim"), sim + "\n");
    e2e::write_file(run_.file("unit.dqy"),
                    whole ? settings : settings + "[File]\r\nFilename=" + run_.file("rec.dqx") + "\r\n");
    e2e::write_file(run_.file("script.txt"), "wait recording-started 30000\n"
                                             "wait recording-stopped 60000\n"
                                             "wait 300\n"
                                             "answer file \"" + run_.file("saved.dqx") + "\" 1\n"
                                             "menu 107\n"
                                             "close\n");
    const e2e::result r = e2e::run({"-r", run_.file("unit.dqy")},
                                   {"TARVEL_HOME=" + run_.path, "XDG_RUNTIME_DIR=" + run_.path,
                                    "TARVEL_UI_SCRIPT=" + run_.file("script.txt"),
                                    "TARVEL_SIM=" + run_.file("unit.sim"), "ASAN_OPTIONS=detect_leaks=0"},
                                   90000);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.stderr_text;
  }
  void expect_readings(const data_file& d, const std::string& err) const {
    ASSERT_GE(d.records.size(), 3u) << err;
    for (size_t k = 1; k < d.records.size(); ++k)
      EXPECT_NEAR(d.records[k].values[0], GetParam().want, GetParam().tolerance) << k << "\n" << err;
  }
  e2e::temp_folder run_;
};

TEST_P(ParallelRecording, RealTimeOnTheLptPortInSingleReadingsAndMeasures) {
  // 200 ms samples: quick, single readings.
  std::string err = run(real_time(200, 4, 5, 1), GetParam().lpt_line);
  expect_readings(read_data(run_.file("saved.dqx")), err);
  // One-second samples: one short block per measure.
  err = run(real_time(1, 5, 3, 1), GetParam().lpt_line);
  const data_file d = read_data(run_.file("saved.dqx"));
  expect_readings(d, err);
  // The working settings the run saved at its end hold the measure, and a
  // run on them gives the same rows again.
  const std::string saved =
      e2e::read_file(run_.path + "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17/Recorder.dqy");
  ASSERT_NE(saved.find("[Unit 1 Measure 1]"), std::string::npos) << saved;
  std::filesystem::remove(run_.file("saved.dqx"));
  err = run(saved, GetParam().lpt_line, true);
  const data_file again = read_data(run_.file("saved.dqx"));
  expect_readings(again, err);
  EXPECT_EQ(again.params, d.params);
}

TEST_P(ParallelRecording, RealTimeBehindTheAdapter) {
  const std::string err = run(real_time(200, 4, 5, 101), GetParam().adapter_line);
  expect_readings(read_data(run_.file("saved.dqx")), err);
}

TEST_P(ParallelRecording, OneBlockCaptureWithItsSampleTimes) {
  const std::string settings = head(3, 1, 4, 1000, 1) + "[Unit 1]\r\n" + GetParam().block +
                               "TotalTime=10000\r\nNoOfSamples=100\r\nTrigger=No\r\nFalling=No\r\nThreshold=0\r\n"
                               "Delay=0\r\nAutoTrigger=No\r\nAutoTriggerMs=1000\r\n";
  const std::string err = run(settings, GetParam().lpt_line);
  EXPECT_EQ(err.find("message:"), std::string::npos) << err;
  const data_file d = read_data(run_.file("saved.dqx"));
  ASSERT_EQ(d.held, 100u) << err;
  ASSERT_EQ(d.records.size(), 100u);
  EXPECT_EQ(d.time_units, 2u) << "ns";
  EXPECT_EQ(d.interval, 100000u) << "10 ms over 100 samples";
  for (size_t k = 0; k < d.records.size(); ++k) {
    if (k > 0) {
      EXPECT_GT(d.records[k].time, d.records[k - 1].time) << k;
    }
    EXPECT_NEAR(d.records[k].values[0], GetParam().want, GetParam().tolerance) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Converters, ParallelRecording, ::testing::ValuesIn(converters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
