// Recording from a simulated Pellar unit through the whole program: the
// settings file names a Pellar converter on LPT1 or on the adapter's port
// 101, the simulation file puts the unit there, and the saved data file
// holds the unit's fixed channel values at the converter's scaling in real
// time, and a block capture of both channels (opposite sawtooths) on the
// block's timebase.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "run_program.h"

namespace {

struct where {
  const char* name;
  int port;
  const char* sim;  // channel A reads 1024 counts, B -512 (of 2048)
};
const where places[] = {
    {"Lpt1", 1, "parallel LPT1 unit=pellar variant=6 a=1024 b=-512\n"},
    {"Adapter", 101, "usb ql1 pid=0x0100 rel=0x1008 model=ppadapter family=pellar variant=6 a=1024 b=-512\n"},
};

class PellarRecording : public ::testing::TestWithParam<where> {
 protected:
  std::string head(int mode, int interval, int units, int samples, int params) const {
    return "[Sampling]\r\nMode=" + std::to_string(mode) + "\r\nMultiConverter=No\r\nInterval=" +
           std::to_string(interval) + "\r\nTimeUnits=" + std::to_string(units) + "\r\nMaxSamples=" +
           std::to_string(samples) +
           "\r\nReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
           "[General]\r\nNoOfConverters=1\r\nNoOfParameters=" + std::to_string(params) +
           "\r\n[Converter 1]\r\nType=200\r\nPort=" + std::to_string(GetParam().port) + "\r\n" + param(1, "A") +
           (params > 1 ? param(2, "B") : "");
  }
  static std::string param(int n, const char* name) {
    return "[Parameter " + std::to_string(n) + "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=" + name +
           "\r\nInputUnits=V\r\nInputWidth=8\r\nInputPlaces=4\r\nInputMinValue=-1\r\nInputMaxValue=1\r\n"
           "UserFormatted=No\r\n";
  }
  // The settings, run under `tarvel -r` until the recording ends; the data
  // file saved as saved.dqx.
  e2e::data_file record(const std::string& settings) {
    e2e::write_file(run_.run.file("unit.dqy"), settings + "[File]\r\nFilename=" + run_.run.file("rec.dqx") + "\r\n");
    const e2e::result r = run_.start("wait recording-started 30000\n"
                                     "wait recording-stopped 60000\n"
                                     "wait 300\n"
                                     "answer file \"" + run_.run.file("saved.dqx") + "\" 1\n"
                                     "menu 107\n"
                                     "close\n",
                                     {"-r", run_.run.file("unit.dqy")}, GetParam().sim);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    err_ = r.stderr_text;
    return e2e::read_data_file(run_.run.file("saved.dqx"));
  }
  e2e::run_folder run_;
  std::string err_;
};

TEST_P(PellarRecording, RealTimeSingleReadingsAndMeasures) {
  const std::string measure =
      "[Unit 1]\r\nNoOfMeasures=1\r\n[Unit 1 Measure 1]\r\nParamNo=1\r\nChannel=0\r\nRange=8\r\n"
      "PhaseReferenceRange=8\r\nMeasurement=0\r\nScanTime=20000\r\n";
  // 200 ms samples are quick: single readings; one-second samples run the
  // measures, one block of 2000 values each.
  for (const auto& [interval, units] : {std::pair{200, 4}, std::pair{1, 5}}) {
    const e2e::data_file d = record(head(1, interval, units, 3, 1) + measure);
    ASSERT_GE(d.records.size(), 3u) << err_;
    for (size_t k = 1; k < d.records.size(); ++k) EXPECT_NEAR(d.records[k].values[0], 0.5f, 0.002f) << k << err_;
  }
}

TEST_P(PellarRecording, OneBlockCaptureOfBothChannels) {
  const e2e::data_file d =
      record(head(3, 1, 4, 500, 2) +
             "[Unit 1]\r\nParamA=1\r\nRangeA=8\r\nAcDcA=1\r\nParamB=2\r\nRangeB=8\r\nAcDcB=1\r\nTimebase=3\r\n"
             "Oversample=1\r\nNoOfSamples=500\r\nTrigger=No\r\nFalling=No\r\nSource=0\r\nThreshold=0.000000\r\n"
             "Delay=0\r\nAutoTrigger=Yes\r\nAutoTriggerMs=1000\r\n");
  ASSERT_EQ(d.held, 500u) << err_;
  ASSERT_EQ(d.records.size(), 500u);
  EXPECT_EQ(d.time_units, 2u) << "ns";
  ASSERT_GT(d.interval, 0u);
  for (size_t k = 0; k < d.records.size(); ++k) {
    EXPECT_EQ(d.records[k].time, int32_t(k * d.interval)) << k;
    EXPECT_NEAR(d.records[k].values[0], 0.5f, 0.002f) << k;
    EXPECT_NEAR(d.records[k].values[1], -0.25f, 0.002f) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, PellarRecording, ::testing::ValuesIn(places),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
