// A simulated Orrin unit unplugged in the middle of a headless recording
// and plugged in again: the row is lost and listed in the lost-contact
// window while the recording and the other row go on, and the unit's
// arrival brings it back, so that its readings return.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

using e2e::lines_of;

TEST(Reconnection, AnUnpluggedOrrinUnitComesBackWhenItArrivesAgain) {
  e2e::temp_folder run;
  const std::string folder = run.path + "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";
  std::filesystem::create_directories(folder);
  e2e::write_file(folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
  e2e::write_file(run.file("orrin.sim"),
                  "usb orrin1 pid=0x100C model=orrin variant=4 serial=OR1/1 level=100\n"
                  "at 3000 orrin1 detach\n"
                  "at 7000 orrin1 attach\n");
  std::string settings =
      "[Sampling]\r\nMode=1\r\nMultiConverter=Yes\r\nInterval=1\r\nTimeUnits=5\r\n"
      "MaxSamples=10\r\nReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
      "[General]\r\nNoOfConverters=2\r\nNoOfParameters=1\r\n"
      "[Converter 1]\r\nType=1000\r\nSerial=OR1/1\r\nVariant=1216\r\n"
      "[Converter 2]\r\nType=99\r\nPort=0\r\n"
      "[Unit 1]\r\nNoOfMeasures=1\r\n"
      "[Unit 1 Measure 1]\r\nParamNo=1\r\nChannel=1\r\nMeasurement=0\r\nScanTime=10000\r\n"
      "MeasurementAlarmOutputs=0\r\n"
      "[Parameter 1]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=Orrin channel 1\r\n"
      "InputUnits=V\r\nInputWidth=7\r\nInputPlaces=3\r\nInputMinValue=0.000000\r\nInputMaxValue=2.500000\r\n"
      "UserFormatted=No\r\n"
      "[File]\r\nFilename=" + run.file("orrin.dqx") + "\r\n";
  e2e::write_file(run.file("orrin.dqy"), settings);
  e2e::write_file(run.file("script.txt"),
                  "wait recording-started 30000\n"
                  "wait 4000\n"
                  "converters\n"
                  "wait 5000\n"
                  "converters\n"
                  "wait recording-stopped 60000\n"
                  "answer file \"" + run.file("saved.dqx") + "\" 1\n"
                  "menu 107\n"
                  "answer file \"" + run.file("orrin.txt") + "\" 3\n"
                  "menu 107\n"
                  "close\n");
  const e2e::result r = e2e::run({"-r", run.file("orrin.dqy")},
                                 {"TARVEL_HOME=" + run.path, "XDG_RUNTIME_DIR=" + run.path,
                                  "TARVEL_UI_SCRIPT=" + run.file("script.txt"), "TARVEL_SIM=" + run.file("orrin.sim"),
                                  "ASAN_OPTIONS=detect_leaks=0"},
                                 90000);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  std::vector<std::string> shown;
  for (const std::string& l : lines_of(r.stderr_text))
    if (l.rfind("converters: ", 0) == 0) shown.push_back(l);
  ASSERT_GE(shown.size(), 6u) << r.stderr_text;
  // Unplugged: the Orrin row waits offline and is listed; the demo row goes on.
  EXPECT_EQ(shown[0].substr(0, 16), "converters: 0 6 ") << r.stderr_text;
  EXPECT_NE(shown[0].find("| OR1/1 | link 3"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(shown[1], "converters: 1 1 Demo | - | link 0");
  EXPECT_EQ(shown[2], "converters: 2 rows in use");
  ASSERT_EQ(shown.size(), 7u) << r.stderr_text;
  EXPECT_NE(shown[3].find("converters: lost contact: "), std::string::npos);
  EXPECT_NE(shown[3].find("  OR1/1"), std::string::npos);
  // Plugged in again: back, and the window has closed.
  EXPECT_NE(shown[4].find("| OR1/1 | link 0"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(shown[6], "converters: 2 rows in use");

  // The readings return: the last samples hold channel 1's value again.
  const std::vector<std::string> text = lines_of(e2e::read_file(run.file("orrin.txt")));
  ASSERT_GE(text.size(), 4u);
  std::string last = text.back().empty() ? text[text.size() - 2] : text.back();
  const double value = std::stod(last.substr(last.find('\t') + 1));
  EXPECT_NEAR(value, 100.0 * 2.5 / 4095, 0.0006) << last;
}

}  // namespace
