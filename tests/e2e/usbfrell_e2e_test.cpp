// Recording from simulated USB Frell loggers through the stand-in for the
// maker's driver: two units in real time, each channel's column holding its
// unit's readings (degrees, millivolts and the cold junction), and the rows
// and channels found again by a fresh run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

using e2e::fields_of;
using e2e::lines_of;

std::string channel(int unit, int c, bool enabled, char type, int param) {
  return "[Unit " + std::to_string(unit) + " Channel " + std::to_string(c) + "]\r\nEnabled=" +
         (enabled ? "Yes" : "No") + "\r\nTCType=" + std::string(1, type) +
         "\r\nFilterEnabled=No\r\nFilterFactor=2\r\nParamNo=" + std::to_string(param) + "\r\n";
}

std::string parameter(int n, const std::string& name, const char* units) {
  return "[Parameter " + std::to_string(n) + "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=" + name +
         "\r\nInputUnits=" + units + "\r\nInputWidth=7\r\nInputPlaces=2\r\nInputMinValue=-270.000000\r\n"
         "InputMaxValue=1370.000000\r\nUserFormatted=No\r\n";
}

std::string settings(const std::string& dqx) {
  std::string s =
      "[Sampling]\r\nMode=1\r\nMultiConverter=Yes\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=5\r\n"
      "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
      "[General]\r\nNoOfConverters=2\r\nNoOfParameters=4\r\n"
      "[Converter 1]\r\nType=81\r\nSerial=UF1\r\nVariant=3\r\n"
      "[Converter 2]\r\nType=81\r\nSerial=UF2\r\nVariant=3\r\n"
      "[Unit 1]\r\nMains60Hz=No\r\n[Unit 2]\r\nMains60Hz=Yes\r\n";
  for (int c = 0; c <= 8; ++c) {
    s += channel(1, c, c == 0 || c == 1 || c == 2, c == 2 ? 'X' : 'K', c == 0 ? 1 : c == 1 ? 2 : c == 2 ? 3 : 0);
    s += channel(2, c, c == 5, 'T', c == 5 ? 4 : 0);
  }
  s += parameter(1, "UF1 cold junction", "\xB0" "C") + parameter(2, "UF1 oven", "\xB0" "C") +
       parameter(3, "UF1 millivolts", "mV") + parameter(4, "UF2 pipe", "\xB0" "C");
  return s + "[File]\r\nFilename=" + dqx + "\r\n";
}

const char* const units =
    "usbfrell one serial=UF1 temp=20 cj=22.5 cycle=300\n"
    "usbfrell two serial=UF2 temp=100 cj=21 cycle=300\n";

TEST(UsbFrell, TwoUnitsRecordedInRealTimeHoldTheirChannelsReadings) {
  e2e::run_folder f;
  e2e::write_file(f.run.file("usbfrell.dqy"), settings(f.run.file("usbfrell.dqx")));
  const std::string text = f.run.file("usbfrell.txt");
  const e2e::result r = f.start("wait recording-started 30000\nwait recording-stopped 60000\n"
                                "answer file \"" + text + "\" 3\nmenu 107\nclose\n",
                                {"-r", f.run.file("usbfrell.dqy")}, units);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("message:"), std::string::npos) << r.stderr_text;
  const std::vector<std::string> lines = lines_of(e2e::read_file(text));
  ASSERT_EQ(lines.size(), 7u) << e2e::read_file(text);
  EXPECT_EQ(lines[0], "Time\tUF1 cold junction\tUF1 oven\tUF1 millivolts\tUF2 pipe");
  // Channel c of a unit reads temp + c degrees (millivolts: c), its cold
  // junction cj; the first sample may come before the first cycle.
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::vector<std::string> fl = fields_of(lines[i]);
    ASSERT_EQ(fl.size(), 5u) << lines[i];
    EXPECT_NEAR(std::stod(fl[1]), 22.5, 0.01) << lines[i];
    EXPECT_NEAR(std::stod(fl[2]), 21.0, 0.01) << lines[i];
    EXPECT_NEAR(std::stod(fl[3]), 2.0, 0.01) << lines[i];
    EXPECT_NEAR(std::stod(fl[4]), 105.0, 0.01) << lines[i];
  }
  // The working settings keep every channel of both rows.
  const std::string working = e2e::read_file(f.user + "/Recorder.dqy");
  EXPECT_NE(working.find("[Unit 2]\r\nMains60Hz=Yes"), std::string::npos) << working;
  EXPECT_NE(working.find("[Unit 2 Channel 5]\r\nEnabled=Yes\r\nTCType=T"), std::string::npos) << working;
  EXPECT_NE(working.find("[Unit 1 Channel 8]\r\nEnabled=No"), std::string::npos) << working;
}

}  // namespace
