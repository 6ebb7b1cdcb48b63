// Recording from a simulated USB Ebbla unit through the UsbEbbla driver:
// the simulation file attaches the unit, the settings file names it by
// its serial, and each column of the exported data file holds the unit's
// readings through the channels' scalings, in real time and as a block
// capture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

using e2e::fields_of;
using e2e::lines_of;

// Hardware channel h of the unit reads 100 x h counts of 4095 over 2.5 V:
// the first socket (hardware channel 8, empty: "No Sensor", millivolts in
// thousandths) 0.488 V; the light channel (hardware channel 13, a table
// from 0 to 100.0 over the range, in tenths) 31.7.
constexpr double socket_volts = 0.488;
constexpr double light = 31.7;
const char* const unit = "usb eb1 pid=0x1014 model=usbebbla serial=EB1/1 level=100\n";

std::string parameter(int n, const std::string& name, const char* units, int places, double max) {
  return "[Parameter " + std::to_string(n) + "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=" + name +
         "\r\nInputUnits=" + units + "\r\nInputWidth=7\r\nInputPlaces=" + std::to_string(places) +
         "\r\nInputMinValue=0.000000\r\nInputMaxValue=" + std::to_string(max) + "\r\nUserFormatted=No\r\n";
}

std::string converter(int mode, const std::string& sampling_rest) {
  return "[Sampling]\r\nMode=" + std::to_string(mode) +
         "\r\nMultiConverter=No\r\nInterval=1\r\n" + sampling_rest +
         "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
         "[General]\r\nNoOfConverters=1\r\nNoOfParameters=2\r\n"
         "[Converter 1]\r\nType=256\r\nSerial=EB1/1\r\nVariant=1\r\n" +
         parameter(1, "Socket 1", "V", 3, 2.5) + parameter(2, "Light", "", 1, 100);
}

// Runs the recording and exports it as text; the text's lines.
std::vector<std::string> record(e2e::run_folder& f, const std::string& settings, std::string& err) {
  e2e::write_file(f.run.file("ebbla.dqy"), settings + "[File]\r\nFilename=" + f.run.file("ebbla.dqx") + "\r\n");
  const std::string text = f.run.file("ebbla.txt");
  const e2e::result r = f.start("wait recording-started 30000\nwait recording-stopped 60000\nwait 500\n"
                                "answer file \"" + text + "\" 3\nmenu 107\nclose\n",
                                {"-r", f.run.file("ebbla.dqy")}, unit);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  err = r.stderr_text;
  return lines_of(e2e::read_file(text));
}

TEST(UsbEbbla, RecordedInRealTimeEachColumnHoldsItsChannelsReading) {
  e2e::run_folder f;
  const std::string settings =
      converter(1, "TimeUnits=5\r\nMaxSamples=5\r\n") +
      "[Unit 1]\r\nNoOfMeasures=2\r\n"
      "[Unit 1 Measure 1]\r\nParamNo=1\r\nChannel=1\r\nMeasurement=0\r\nScanTime=10000\r\nScaling=0\r\n"
      "[Unit 1 Measure 2]\r\nParamNo=2\r\nChannel=7\r\nMeasurement=0\r\nScanTime=10000\r\nScaling=0\r\n";
  std::string err;
  const std::vector<std::string> lines = record(f, settings, err);
  EXPECT_EQ(err.find("message:"), std::string::npos) << err;
  ASSERT_EQ(lines.size(), 7u) << err;
  EXPECT_EQ(lines[0], "Time\tSocket 1\tLight");
  // The first sample may come before the rotation has reached both measures.
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::vector<std::string> fl = fields_of(lines[i]);
    ASSERT_EQ(fl.size(), 3u) << lines[i];
    EXPECT_NEAR(std::stod(fl[1]), socket_volts, 0.0015) << lines[i];
    EXPECT_NEAR(std::stod(fl[2]), light, 0.11) << lines[i];
  }
  // The working settings keep the measures with their scalings.
  const std::string working = e2e::read_file(f.user + "/Recorder.dqy");
  EXPECT_NE(working.find("[Unit 1 Measure 2]\r\nParamNo=2\r\nChannel=7"), std::string::npos) << working;
  EXPECT_NE(working.find("Scaling=0"), std::string::npos) << working;
}

TEST(UsbEbbla, ABlockCaptureHoldsEveryChannelsSamples) {
  e2e::run_folder f;
  const std::string settings =
      converter(3, "TimeUnits=4\r\nMaxSamples=1000\r\n") +
      "[Unit 1]\r\nParamNo1=1\r\nParamNo7=2\r\nScalingNo2=0\r\nScalingNo8=0\r\nNoOfSamples=200\r\n"
      "TotalTime=20000\r\nTrigger=No\r\nSource=1\r\nThreshold=0\r\nDelay=0\r\nAutoTrigger=Yes\r\n"
      "AutoTriggerMs=1000\r\n";
  std::string err;
  const std::vector<std::string> lines = record(f, settings, err);
  EXPECT_EQ(err.find("message:"), std::string::npos) << err;
  ASSERT_EQ(lines.size(), 202u) << err;
  EXPECT_EQ(lines[0], "Time\tSocket 1\tLight");
  EXPECT_EQ(lines[1], "Nanoseconds\t( V )\t(  )") << "the block's time unit and the units";
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string> fl = fields_of(lines[i]);
    ASSERT_EQ(fl.size(), 3u) << lines[i];
    ASSERT_NEAR(std::stod(fl[1]), socket_volts, 0.0015) << lines[i];
    ASSERT_NEAR(std::stod(fl[2]), light, 0.11) << lines[i];
  }
}

}  // namespace
