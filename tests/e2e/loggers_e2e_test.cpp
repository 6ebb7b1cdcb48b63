// USB and Ethernet loggers of four kinds recorded in one run through their
// drivers: a USB Ebbla unit, a Corvo logger on USB, a Wolde logger on
// Ethernet (loopback) and a USB Frell logger; each data file column holds
// its unit's values, and a unit unplugged mid-recording is found again while
// the others go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

using e2e::fields_of;
using e2e::lines_of;

std::string parameter(int n, const std::string& name, const char* units, double min, double max) {
  return "[Parameter " + std::to_string(n) + "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=" + name +
         "\r\nInputUnits=" + units + "\r\nInputWidth=9\r\nInputPlaces=3\r\nInputMinValue=" + std::to_string(min) +
         "\r\nInputMaxValue=" + std::to_string(max) + "\r\nUserFormatted=No\r\n";
}

std::string frell_channel(int unit, int c, int param) {
  return "[Unit " + std::to_string(unit) + " Channel " + std::to_string(c) + "]\r\nEnabled=" +
         (param ? "Yes" : "No") + "\r\nTCType=K\r\nFilterEnabled=No\r\nFilterFactor=2\r\nParamNo=" +
         std::to_string(param) + "\r\n";
}

// Rows: 1 Corvo on USB, 2 Wolde on Ethernet, 3 USB Frell, 4 USB Ebbla.
std::string settings(const std::string& dqx, int port, int samples) {
  std::string s =
      "[Sampling]\r\nMode=1\r\nMultiConverter=Yes\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=" +
      std::to_string(samples) +
      "\r\nReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
      "[General]\r\nNoOfConverters=4\r\nNoOfParameters=4\r\n"
      "[Converter 1]\r\nType=1104\r\nSerial=CV111/222\r\nVariant=104\r\nPort=0\r\n"
      "[Converter 2]\r\nType=11105\r\nSerial=WD0001\r\nVariant=105\r\nPort=0\r\nListeningPort=" +
      std::to_string(port) +
      "\r\nIpAddress=2130706433\r\n"
      "[Converter 3]\r\nType=81\r\nSerial=UF1\r\nVariant=3\r\n"
      "[Converter 4]\r\nType=256\r\nSerial=EB1/1\r\nVariant=1\r\n"
      "[Unit 1]\r\nSixtyHertz=No\r\n"
      "[Unit 1 Channel 1]\r\nParamNo=1\r\nDataType=3\r\nFilterEnable=No\r\nNoOfWires=2\r\n"
      "[Unit 2]\r\nSixtyHertz=Yes\r\n"
      "[Unit 2 Channel 2]\r\nParamNo=2\r\nDataType=4\r\nNoOfWires=2\r\n"
      "[Unit 3]\r\nMains60Hz=No\r\n"
      "[Unit 4]\r\nNoOfMeasures=1\r\n"
      "[Unit 4 Measure 1]\r\nParamNo=4\r\nChannel=1\r\nMeasurement=0\r\nScanTime=10000\r\nScaling=0\r\n";
  for (int c = 0; c <= 8; ++c) s += frell_channel(3, c, c == 1 ? 3 : 0);
  s += parameter(1, "CV ch1", "ohms", 0, 400) + parameter(2, "WD ch2", "mV", 0, 1000000) +
       parameter(3, "UF ch1", "\xB0" "C", -270, 1370) + parameter(4, "EB socket 1", "V", 0, 2.5);
  return s + "[File]\r\nFilename=" + dqx + "\r\n";
}

std::string units(int port) {
  return "usb cv1 model=corvo serial=CV111/222\n"
         "ethernet wd1 model=wolde serial=WD0001 port=" + std::to_string(port) + "\n"
         "usbfrell uf1 serial=UF1 temp=20 cycle=300\n"
         "usb eb1 pid=0x1014 model=usbebbla serial=EB1/1 level=100\n";
}

TEST(Loggers, FourKindsRecordedInOneRunHoldTheirUnitsValues) {
  e2e::run_folder f;
  e2e::write_file(f.user + "/dqx.ini", "[General]\r\nFirstTime=No\r\nAutoReconection=Yes\r\nAutoReconectionTime=1\r\n");
  e2e::write_file(f.run.file("loggers.dqy"), settings(f.run.file("loggers.dqx"), 47331, 16));
  const std::string text = f.run.file("loggers.txt");
  const e2e::result r = f.start("wait recording-started 30000\nwait recording-stopped 90000\n"
                                "answer file \"" + text + "\" 3\nmenu 107\nclose\n",
                                {"-r", f.run.file("loggers.dqy")},
                                units(47331) + "at 4000 uf1 detach\nat 7000 uf1 attach\n", 120000);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::vector<std::string> lines = lines_of(e2e::read_file(text));
  ASSERT_EQ(lines.size(), 18u) << e2e::read_file(text);
  EXPECT_EQ(lines[0], "Time\tCV ch1\tWD ch2\tUF ch1\tEB socket 1");
  bool missed = false;
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::vector<std::string> fl = fields_of(lines[i]);
    ASSERT_EQ(fl.size(), 5u) << lines[i];
    // The USB Ebbla's first socket (no sensor) reads 100 x 8 counts of 4095 over 2.5 V.
    ASSERT_NE(fl[4].find_first_of("0123456789"), std::string::npos) << e2e::read_file(text);
    EXPECT_NEAR(std::stod(fl[4]), 0.488, 0.0015) << lines[i];
    // Corvo input 1 reads 100 ohms, Wolde input 2 200 mV: they go on.
    ASSERT_NE(fl[1].find_first_of("0123456789"), std::string::npos) << e2e::read_file(text);
    EXPECT_NEAR(std::stod(fl[1]), 100.0, 0.01) << lines[i];
    ASSERT_NE(fl[2].find_first_of("0123456789"), std::string::npos) << e2e::read_file(text);
    EXPECT_NEAR(std::stod(fl[2]), 200.0, 0.01) << lines[i];
    // The USB Frell channel 1 reads 21 degrees, nothing while it is away.
    if (fl[3].find_first_of("0123456789") == std::string::npos) {
      missed = true;
      continue;
    }
    EXPECT_NEAR(std::stod(fl[3]), 21.0, 0.01) << lines[i];
  }
  EXPECT_TRUE(missed) << "the USB Frell read nothing while it was away\n" << e2e::read_file(text);
  const std::vector<std::string> last = fields_of(lines.back());
  ASSERT_EQ(last.size(), 5u);
  ASSERT_NE(last[3].find_first_of("0123456789"), std::string::npos) << "back: " << e2e::read_file(text);
}

}  // namespace
