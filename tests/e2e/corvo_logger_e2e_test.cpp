// Recording from a simulated Corvo logger on USB and a simulated Wolde
// logger on Ethernet (loopback) in one run through the UsbCorvo and Wolde
// drivers: each data file column holds its logger's values, and the
// working settings keep both rows and their channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

using e2e::fields_of;
using e2e::lines_of;

std::string parameter(int n, const std::string& name, const char* units, double max) {
  return "[Parameter " + std::to_string(n) + "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=" + name +
         "\r\nInputUnits=" + units + "\r\nInputWidth=9\r\nInputPlaces=3\r\nInputMinValue=0.000000\r\n"
         "InputMaxValue=" + std::to_string(max) + "\r\nUserFormatted=No\r\n";
}

std::string settings(const std::string& dqx, int port, int samples = 5) {
  // Wolde on Ethernet: 127.0.0.1 (2130706433) at its listening port.
  return "[Sampling]\r\nMode=1\r\nMultiConverter=Yes\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=" +
         std::to_string(samples) +
         "\r\nReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
         "[General]\r\nNoOfConverters=2\r\nNoOfParameters=3\r\n"
         "[Converter 1]\r\nType=1104\r\nSerial=CV111/222\r\nVariant=104\r\nPort=0\r\n"
         "[Converter 2]\r\nType=11105\r\nSerial=WD0001\r\nVariant=105\r\nPort=0\r\nListeningPort=" +
         std::to_string(port) + "\r\n"
         "IpAddress=2130706433\r\n"
         "[Unit 1]\r\nSixtyHertz=No\r\n"
         "[Unit 1 Channel 1]\r\nParamNo=1\r\nDataType=3\r\nFilterEnable=No\r\nNoOfWires=2\r\n"
         "[Unit 1 Channel 3]\r\nParamNo=2\r\nDataType=3\r\nFilterEnable=Yes\r\nNoOfWires=2\r\n"
         "[Unit 2]\r\nSixtyHertz=Yes\r\n"
         "[Unit 2 Channel 2]\r\nParamNo=3\r\nDataType=4\r\nNoOfWires=2\r\n" +
         parameter(1, "CV ch1", "ohms", 400) + parameter(2, "CV ch3", "ohms", 400) +
         parameter(3, "WD ch2", "mV", 1000000) + "[File]\r\nFilename=" + dqx + "\r\n";
}

// Corvo input c reads 100 ohms x c; Wolde input c 0.1 V x c, stored in
// millivolts. Each test listens at a port of its own (tests run at once).
std::string units(int port) {
  return "usb cv1 model=corvo serial=CV111/222\nethernet wd1 model=wolde serial=WD0001 port=" + std::to_string(port) +
         "\n";
}

TEST(CorvoLoggers, AUsbCorvoAndAnEthernetWoldeRecordedInOneRunHoldTheirLoggersValues) {
  e2e::run_folder f;
  e2e::write_file(f.run.file("loggers.dqy"), settings(f.run.file("loggers.dqx"), 47322));
  const std::string text = f.run.file("loggers.txt");
  const e2e::result r = f.start("wait recording-started 30000\nwait recording-stopped 60000\n"
                                "answer file \"" + text + "\" 3\nmenu 107\nclose\n",
                                {"-r", f.run.file("loggers.dqy")}, units(47322));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("message:"), std::string::npos) << r.stderr_text;
  const std::vector<std::string> lines = lines_of(e2e::read_file(text));
  ASSERT_EQ(lines.size(), 7u) << e2e::read_file(text);
  EXPECT_EQ(lines[0], "Time\tCV ch1\tCV ch3\tWD ch2");
  // The first samples may come before the loggers' first packets.
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::vector<std::string> fl = fields_of(lines[i]);
    ASSERT_EQ(fl.size(), 4u) << lines[i];
    EXPECT_NEAR(std::stod(fl[1]), 100.0, 0.01) << lines[i];
    EXPECT_NEAR(std::stod(fl[2]), 300.0, 0.01) << lines[i];
    EXPECT_NEAR(std::stod(fl[3]), 200.0, 0.01) << lines[i];
  }
  const std::string working = e2e::read_file(f.user + "/Recorder.dqy");
  EXPECT_NE(working.find("[Unit 2]\r\nSixtyHertz=Yes"), std::string::npos) << working;
  EXPECT_NE(working.find("[Unit 1 Channel 3]\r\nParamNo=2\r\nDataType=3\r\nFilterEnable=Yes"), std::string::npos)
      << working;
  EXPECT_NE(working.find("[Unit 2 Channel 2]\r\nParamNo=3\r\nDataType=4\r\nNoOfWires=2"), std::string::npos)
      << working;
  EXPECT_NE(working.find("Type=11105"), std::string::npos) << working;
}

// The Wolde logger leaves the network mid-recording and comes back: its
// column reads nothing meanwhile while the Corvo's goes on, and its row is
// opened again at its address by the timed reconnection (no USB arrival
// tells of a unit on the network).
TEST(CorvoLoggers, AnEthernetUnitLostMidRecordingIsFoundAgainWhileTheOtherGoesOn) {
  e2e::run_folder f;
  e2e::write_file(f.user + "/dqx.ini", "[General]\r\nFirstTime=No\r\nAutoReconection=Yes\r\nAutoReconectionTime=1\r\n");
  e2e::write_file(f.run.file("loggers.dqy"), settings(f.run.file("loggers.dqx"), 47323, 16));
  const std::string text = f.run.file("loggers.txt");
  const e2e::result r = f.start("wait recording-started 30000\nwait recording-stopped 90000\n"
                                "answer file \"" + text + "\" 3\nmenu 107\nclose\n",
                                {"-r", f.run.file("loggers.dqy")},
                                units(47323) + "at 4000 wd1 detach\nat 7000 wd1 attach\n", 120000);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::vector<std::string> lines = lines_of(e2e::read_file(text));
  ASSERT_EQ(lines.size(), 18u) << e2e::read_file(text);
  bool missed = false;
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::vector<std::string> fl = fields_of(lines[i]);
    ASSERT_EQ(fl.size(), 4u) << lines[i];
    ASSERT_NE(fl[1].find_first_of("0123456789"), std::string::npos) << e2e::read_file(text);
    EXPECT_NEAR(std::stod(fl[1]), 100.0, 0.01) << "the Corvo goes on: " << lines[i];
    missed = missed || fl[3].find_first_of("0123456789") == std::string::npos;
  }
  EXPECT_TRUE(missed) << "the Wolde read nothing while it was away\n" << e2e::read_file(text);
  const std::vector<std::string> last = fields_of(lines.back());
  ASSERT_EQ(last.size(), 4u);
  ASSERT_NE(last[3].find_first_of("0123456789"), std::string::npos) << e2e::read_file(text);
  EXPECT_NEAR(std::stod(last[3]), 200.0, 0.01) << "back: " << e2e::read_file(text);
}

}  // namespace
