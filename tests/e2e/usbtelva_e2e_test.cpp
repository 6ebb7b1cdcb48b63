// Recording from a simulated USB Telva unit through the UsbTelva driver,
// headless with `tarvel -r`, a current unit and an older one: the
// real-time measure rotation and the recorder's block capture, whose sample
// times are the driver's, in microseconds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

using e2e::data_file;
const auto read_data = e2e::read_data_file;

std::string parameter(int n, const std::string& name) {
  return "[Parameter " + std::to_string(n) + "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=" + name +
         "\r\nInputUnits=V\r\nInputWidth=7\r\nInputPlaces=4\r\nInputMinValue=0.000000\r\n"
         "InputMaxValue=2.500000\r\nUserFormatted=No\r\n";
}

// The unit's channel c reads the count 100 x c of 4095 over 2.5 V.
float volts_of(int channel) { return float(100 * channel) * 2.5f / 4095; }

// A unit of each generation, both USB TelvaB: the simulation file's line.
struct generation {
  const char* name;
  const char* line;
};
const generation generations[] = {
    {"current", "usb t1 pid=0x100C model=orrin variant=4 serial=UT1/1 level=100\n"},
    {"older", "usb t1 model=telva1002 variant=1 serial=UT1/1 level=100\n"},
};

class UsbTelva : public ::testing::TestWithParam<generation> {
 protected:
  void SetUp() override {
    const std::string folder = run_.path + "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";
    std::filesystem::create_directories(folder);
    e2e::write_file(folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
  }
  // Runs the program on the settings (a USB TelvaB named UT1/1, stored
  // type 111, variant 12) and saves the data file as saved.dqx.
  data_file run(const std::string& sampling, const std::string& unit, const std::string& events = "") {
    e2e::write_file(run_.file("telva.sim"), GetParam().line + events);
    e2e::write_file(run_.file("telva.dqy"),
                    sampling + "[General]\r\nNoOfConverters=1\r\nNoOfParameters=2\r\n"
                               "[Converter 1]\r\nType=111\r\nSerial=UT1/1\r\nVariant=12\r\n" +
                        unit + parameter(1, "Channel 1") + parameter(2, "Channel 3") +
                        "[File]\r\nFilename=" + run_.file("rec.dqx") + "\r\n");
    e2e::write_file(run_.file("script.txt"), "wait recording-started 30000\n"
                                             "wait recording-stopped 60000\n"
                                             "wait 500\n"
                                             "answer file \"" + run_.file("saved.dqx") + "\" 1\n"
                                             "menu 107\n"
                                             "close\n");
    const e2e::result r = e2e::run({"-r", run_.file("telva.dqy")},
                                   {"TARVEL_HOME=" + run_.path, "XDG_RUNTIME_DIR=" + run_.path,
                                    "TARVEL_UI_SCRIPT=" + run_.file("script.txt"),
                                    "TARVEL_SIM=" + run_.file("telva.sim"), "ASAN_OPTIONS=detect_leaks=0"},
                                   90000);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find("message:"), std::string::npos) << r.stderr_text;
    return read_data(run_.file("saved.dqx"));
  }
  e2e::temp_folder run_;
};

TEST_P(UsbTelva, TheRealTimeRotationRecordsEachMeasure) {
  const data_file d = run("[Sampling]\r\nMode=1\r\nMultiConverter=No\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=5\r\n"
                          "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n",
                          "[Unit 1]\r\nNoOfMeasures=2\r\n"
                          "[Unit 1 Measure 1]\r\nParamNo=1\r\nChannel=1\r\nMeasurement=0\r\nScanTime=10000\r\n"
                          "[Unit 1 Measure 2]\r\nParamNo=2\r\nChannel=3\r\nMeasurement=0\r\nScanTime=10000\r\n");
  ASSERT_EQ(d.held, 5u);
  ASSERT_EQ(d.records.size(), 5u);
  // The first sample may come before the rotation has reached every measure.
  for (size_t i = 1; i < d.records.size(); ++i) {
    EXPECT_NEAR(d.records[i].values[0], volts_of(1), 1e-4) << i;
    EXPECT_NEAR(d.records[i].values[1], volts_of(3), 1e-4) << i;
  }
}

// A unit unplugged during a recording: the recording runs to its end and
// the file holds every sample (the binding has no lost state for its rows;
// the unit's last readings are kept).
TEST_P(UsbTelva, AnUnpluggedUnitLeavesTheRecordingToRunToItsEnd) {
  const data_file d = run("[Sampling]\r\nMode=1\r\nMultiConverter=No\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=6\r\n"
                          "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n",
                          "[Unit 1]\r\nNoOfMeasures=1\r\n"
                          "[Unit 1 Measure 1]\r\nParamNo=1\r\nChannel=1\r\nMeasurement=0\r\nScanTime=10000\r\n",
                          "at 4000 t1 detach\n");
  ASSERT_EQ(d.held, 6u);
  EXPECT_NEAR(d.records[1].values[0], volts_of(1), 1e-4);
}

TEST_P(UsbTelva, ABlockCaptureHoldsTheDriversTimesInMicroseconds) {
  const data_file d = run("[Sampling]\r\nMode=3\r\nMultiConverter=No\r\nInterval=1\r\nTimeUnits=4\r\nMaxSamples=1000\r\n"
                          "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n",
                          "[Unit 1]\r\nParamNo1=1\r\nParamNo3=2\r\nTotalTime=100000\r\nNoOfSamples=200\r\n"
                          "Trigger=No\r\nFalling=No\r\nSource=1\r\nThreshold=0\r\nDelay=0\r\nAutoTrigger=No\r\n"
                          "AutoTriggerMs=1000\r\n");
  ASSERT_EQ(d.held, 200u);
  EXPECT_EQ(d.time_units, 3u) << "microseconds";
  EXPECT_EQ(d.interval, 500u);
  ASSERT_EQ(d.records.size(), 200u);
  for (size_t i = 0; i < d.records.size(); ++i) {
    ASSERT_NEAR(d.records[i].time, int32_t(i) * 500, 2) << i;
    ASSERT_NEAR(d.records[i].values[0], volts_of(1), 1e-4) << i;
    ASSERT_NEAR(d.records[i].values[1], volts_of(3), 1e-4) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Units, UsbTelva, ::testing::ValuesIn(generations),
                         [](const ::testing::TestParamInfo<generation>& i) { return std::string(i.param.name); });

}  // namespace
