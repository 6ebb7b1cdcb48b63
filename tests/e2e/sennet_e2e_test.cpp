// Recording from simulated Sennet loggers through the stand-in for the
// maker's driver, as a person does it with scripts/demo-sennet: two units
// in real-time sampling, one unit streaming, a unit unplugged during a
// recording and plugged in again, and the rows and channels a run keeps in
// its working settings found again by a fresh run.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

using e2e::fields_of;
using e2e::lines_of;

std::vector<std::string> converter_lines(const std::string& output) {
  std::vector<std::string> lines;
  for (const std::string& l : lines_of(output))
    if (l.rfind("converters: ", 0) == 0) lines.push_back(l);
  return lines;
}

// The Sennet sections ("[Unit ...") of a settings text, in order.
std::string unit_sections(const std::string& text) {
  std::string kept;
  bool in_unit = false;
  for (const std::string& l : lines_of(text)) {
    if (!l.empty() && l[0] == '[') in_unit = l.rfind("[Unit ", 0) == 0;
    if (in_unit) kept += l + "\n";
  }
  return kept;
}

struct run_folder : e2e::run_folder {
  std::string save_script(const std::string& before) const {
    return before + "wait recording-stopped 60000\n"
                    "answer file \"" + run.file("saved.dqx") + "\" 1\nmenu 107\n"
                    "answer file \"" + run.file("sennet.txt") + "\" 3\nmenu 107\nclose\n";
  }
  std::vector<std::string> text() const { return lines_of(e2e::read_file(run.file("sennet.txt"))); }
};

// A channel section with every key.
std::string channel(int unit, int input, bool enabled, int range, int param, bool single = true) {
  return "[Unit " + std::to_string(unit) + " Channel " + std::to_string(input) + "]\r\nEnabled=" +
         (enabled ? "Yes" : "No") + "\r\nConversionTime=0\r\nSingleEnded=" + (single ? "Yes" : "No") +
         "\r\nRange=" + std::to_string(range) + "\r\nParamNo=" + std::to_string(param) + "\r\n";
}

std::string parameter(int n, const std::string& name) {
  return "[Parameter " + std::to_string(n) + "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=" + name +
         "\r\nInputUnits=mV\r\nInputWidth=7\r\nInputPlaces=3\r\nInputMinValue=-625.000000\r\n"
         "InputMaxValue=625.000000\r\nUserFormatted=No\r\n";
}

TEST(Sennet, TwoUnitsRecordedInRealTimeHoldTheirInputsLevels) {
  e2e::temp_folder out;
  std::string output;
  ASSERT_EQ(e2e::run_project_script("demo-sennet", out.path, output), 0) << output;
  EXPECT_EQ(output.find("message:"), std::string::npos) << "the units are found: " << output;
  const std::vector<std::string> lines = lines_of(e2e::read_file(out.file("sennet.txt")));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Time\tSN1 input 1\tSN1 input 3\tSN2 input 2");
  // SN1's input c reads 100 x c mV, SN2's 10 x c mV; the first sample may
  // come before every input has been converted once.
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::vector<std::string> f = fields_of(lines[i]);
    ASSERT_EQ(f.size(), 4u) << lines[i];
    EXPECT_NEAR(std::stod(f[1]), 100.0, 0.001) << lines[i];
    EXPECT_NEAR(std::stod(f[2]), 300.0, 0.001) << lines[i];
    EXPECT_NEAR(std::stod(f[3]), 20.0, 0.001) << lines[i];
  }
}

TEST(Sennet, AStreamingUnitGivesEverySampleOfItsRun) {
  run_folder f;
  const std::string settings =
      "[Sampling]\r\nMode=2\r\nMultiConverter=No\r\nInterval=200\r\nTimeUnits=4\r\nMaxSamples=20\r\n"
      "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
      "[General]\r\nNoOfConverters=1\r\nNoOfParameters=2\r\n"
      "[Converter 1]\r\nType=5000\r\nSerial=SN2\r\nVariant=24\r\n"
      "[Unit 1]\r\nScanTime=200\r\nConversionTimeStreaming=0\r\nPreferScanTime=Yes\r\nNoOfSamples=20\r\n" +
      channel(1, 1, true, 2, 1) + channel(1, 2, true, 2, 2) + parameter(1, "Streamed 1") + parameter(2, "Streamed 2") +
      "[File]\r\nFilename=" + f.run.file("sennet.dqx") + "\r\n";
  e2e::write_file(f.run.file("sennet.dqy"), settings);
  const e2e::result r = f.start(f.save_script("wait recording-started 30000\n"), {"-r", f.run.file("sennet.dqy")},
                                "sennet other variant=24 serial=SN1 level=100\n"
                                "sennet streamer variant=24 serial=SN2 level=10 step=1\n");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::vector<std::string> lines = f.text();
  ASSERT_EQ(lines.size(), 22u) << e2e::read_file(f.run.file("sennet.txt"));
  EXPECT_EQ(lines[1], "Milliseconds\t( mV )\t( mV )");
  // Sample k of the run: input c reads 10 x c + k mV.
  for (int k = 0; k < 20; ++k) {
    const std::vector<std::string> fl = fields_of(lines[size_t(k) + 2]);
    ASSERT_EQ(fl.size(), 3u);
    EXPECT_EQ(fl[0], std::to_string(200 * k));
    EXPECT_NEAR(std::stod(fl[1]), 10.0 + k, 0.001) << k;
    EXPECT_NEAR(std::stod(fl[2]), 20.0 + k, 0.001) << k;
  }
}

std::string real_time_settings(const std::string& dqx, int samples) {
  std::string s = "[Sampling]\r\nMode=1\r\nMultiConverter=Yes\r\nInterval=1\r\nTimeUnits=5\r\nMaxSamples=" +
                  std::to_string(samples) +
                  "\r\nReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
                  "[General]\r\nNoOfConverters=2\r\nNoOfParameters=3\r\n"
                  "[Converter 1]\r\nType=5000\r\nSerial=SN1\r\nVariant=24\r\n"
                  "[Converter 2]\r\nType=5000\r\nSerial=SN2\r\nVariant=20\r\n";
  s += channel(1, 1, true, 2, 1) + channel(1, 2, false, 6, 0) + channel(1, 3, true, 2, 2);
  s += channel(2, 1, false, 1, 0) + channel(2, 2, true, 1, 3);
  s += parameter(1, "SN1 input 1") + parameter(2, "SN1 input 3") + parameter(3, "SN2 input 2");
  return s + "[File]\r\nFilename=" + dqx + "\r\n";
}

TEST(Sennet, AnUnpluggedUnitIsLostAndComesBackWhenItArrivesAgain) {
  run_folder f;
  e2e::write_file(f.run.file("sennet.dqy"), real_time_settings(f.run.file("sennet.dqx"), 12));
  const e2e::result r = f.start(f.save_script("wait recording-started 30000\nwait 4000\nconverters\nwait 5000\nconverters\n"),
                                {"-r", f.run.file("sennet.dqy")},
                                "sennet unit1 variant=24 serial=SN1 level=100\n"
                                "sennet unit2 variant=20 serial=SN2 level=10\n"
                                "at 3000 unit1 detach\nat 7000 unit1 attach\n");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::vector<std::string> shown = converter_lines(r.stderr_text);
  ASSERT_EQ(shown.size(), 7u) << r.stderr_text;
  // Unplugged: SN1's row waits offline and is listed as lost; SN2 goes on.
  EXPECT_NE(shown[0].find("| SN1 | link 3"), std::string::npos) << r.stderr_text;
  EXPECT_NE(shown[1].find("| SN2 | link 0"), std::string::npos) << r.stderr_text;
  EXPECT_NE(shown[3].find("converters: lost contact: "), std::string::npos) << r.stderr_text;
  EXPECT_NE(shown[3].find("SN1"), std::string::npos);
  // Plugged in again: back.
  EXPECT_NE(shown[4].find("| SN1 | link 0"), std::string::npos) << r.stderr_text;

  const std::vector<std::string> text = f.text();
  ASSERT_EQ(text.size(), 14u) << e2e::read_file(f.run.file("sennet.txt"));
  bool missed = false;
  for (size_t i = 2; i < text.size(); ++i) {
    const std::vector<std::string> fl = fields_of(text[i]);
    ASSERT_EQ(fl.size(), 4u);
    EXPECT_NEAR(std::stod(fl[3]), 20.0, 0.001) << "SN2 goes on: " << text[i];
    missed = missed || fl[1].find_first_of("0123456789") == std::string::npos;
  }
  EXPECT_TRUE(missed) << "SN1 read nothing while it was away";
  const std::vector<std::string> last = fields_of(text.back());
  EXPECT_NEAR(std::stod(last[1]), 100.0, 0.001) << text.back();
  EXPECT_NEAR(std::stod(last[2]), 300.0, 0.001) << text.back();
}

TEST(Sennet, AFreshRunFindsTheSameRowsAndChannels) {
  run_folder f;
  std::string settings = real_time_settings(f.run.file("sennet.dqx"), 2);
  e2e::write_file(f.run.file("sennet.dqy"), settings);
  const std::string sim = "sennet unit1 variant=24 serial=SN1 level=100\nsennet unit2 variant=20 serial=SN2 level=10\n";
  const e2e::result first = f.start("wait recorder-mode 10000\nconverters\nclose\n", {f.run.file("sennet.dqy")}, sim);
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  const std::string working = e2e::read_file(f.user + "/Recorder.dqy");
  ASSERT_NE(working.find("[Unit 2 Channel 8]"), std::string::npos) << working;
  const e2e::result second = f.start("wait recorder-mode 10000\nconverters\nclose\n", {}, sim);
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  EXPECT_EQ(converter_lines(second.stderr_text), converter_lines(first.stderr_text));
  ASSERT_EQ(converter_lines(first.stderr_text).size(), 3u) << first.stderr_text;
  EXPECT_EQ(unit_sections(e2e::read_file(f.user + "/Recorder.dqy")), unit_sections(working));
  EXPECT_NE(working.find("[Unit 1 Channel 3]\r\nEnabled=Yes\r\nConversionTime=0\r\nSingleEnded=Yes\r\nRange=2\r\nParamNo=2"),
            std::string::npos)
      << working;
}

}  // namespace
