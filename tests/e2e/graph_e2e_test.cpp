// The graph window opened while a recording from the demo converter runs:
// it follows the new samples, repainting at most every half second rather
// than at every sample, and in follow mode each repaint reads only the
// samples of its time window. The program's trace tells what each paint
// of the graph read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

const char* const app_folder = "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";

// 60 samples 100 ms apart (6 s) from one demo measure.
std::string settings(const std::string& data_file, const std::string& graph_section) {
  std::string s =
      "[Sampling]\r\nMode=1\r\nMultiConverter=No\r\nInterval=100\r\nTimeUnits=4\r\nMaxSamples=60\r\n"
      "ReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
      "[General]\r\nNoOfConverters=1\r\nNoOfParameters=1\r\n[Converter 1]\r\nPort=1\r\nType=99\r\n"
      "[Unit 1]\r\nNoOfMeasures=1\r\n[Unit 1 Measure 1]\r\nParamNo=1\r\nChannel=0\r\nRange=8\r\n"
      "Measurement=0\r\nScanTime=10000\r\n"
      "[Parameter 1]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=Demo voltage A\r\nInputUnits=V\r\n"
      "InputWidth=7\r\nInputPlaces=3\r\nInputMinValue=-5.000000\r\nInputMaxValue=5.000000\r\n"
      "UserFormatted=No\r\n";
  return s + graph_section + "[File]\r\nFilename=" + data_file + "\r\n";
}

struct paint_line {
  int paint = 0;
  unsigned long long read = 0;
  unsigned held = 0;
  long start = 0, end = 0;
};

std::vector<paint_line> paints_of(const std::string& trace) {
  std::vector<paint_line> out;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    paint_line p;
    if (std::sscanf(line.c_str(), "graph: paint %d read %llu of %u samples, window %ld..%ld", &p.paint, &p.read,
                    &p.held, &p.start, &p.end) == 5)
      out.push_back(p);
  }
  return out;
}

// Runs a recording with the graph section and script; gives the paints.
std::vector<paint_line> record_with_graph(const std::string& graph_section, const std::string& script_steps) {
  e2e::temp_folder home;
  const std::string folder = home.path + app_folder;
  std::filesystem::create_directories(folder);
  const std::string trace = home.file("trace.txt");
  e2e::write_file(folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\nTraceFile=" + trace + "\r\n");
  e2e::write_file(home.file("live.dqy"), settings(home.file("live.dqx"), graph_section));
  e2e::write_file(home.file("script.txt"),
                  "wait recording-started 20000\n" + script_steps +
                      // The stop's full refresh is painted before the program closes.
                      "wait recording-stopped 60000\nwait 1500\nclose\n");
  const e2e::result r = e2e::run({"-r", home.file("live.dqy")},
                                 {"TARVEL_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                                  "TARVEL_UI_SCRIPT=" + home.file("script.txt")},
                                 60000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return paints_of(e2e::read_file(trace));
}

TEST(LiveGraph, RepaintsAtMostEveryHalfSecondWhileTheRecordingRuns) {
  // Opened from the View menu while recording: the whole recording shown.
  const std::vector<paint_line> paints = record_with_graph("", "menu 110\n");
  ASSERT_GE(paints.size(), 4u);
  // The graph followed the recording up to its 60 samples ...
  EXPECT_EQ(paints.back().held, 60u);
  unsigned grew = 0;
  for (size_t i = 1; i < paints.size(); ++i) grew += paints[i].held > paints[i - 1].held;
  EXPECT_GE(grew, 3u);
  // ... with far fewer paints than samples: 6 s at most one every 500 ms.
  EXPECT_LE(paints.size(), 16u);
  // Each paint read the recording once (the samples of the window and the
  // one before it), never more.
  for (const paint_line& p : paints) EXPECT_LE(p.read, p.held + 1u) << p.paint;
}

TEST(LiveGraph, FollowingTheNewestSampleReadsOnlyTheWindow) {
  // Opened by the settings file, in follow mode with a one-second window.
  const std::vector<paint_line> paints =
      record_with_graph("[Graph1]\r\nActive=Yes\r\nXScale=3\r\nStart=0\r\nEnd=1000\r\n", "");
  ASSERT_GE(paints.size(), 4u);
  EXPECT_EQ(paints.back().held, 60u);
  for (const paint_line& p : paints) {
    EXPECT_EQ(p.end - p.start, 1000) << p.paint;
    EXPECT_LE(p.read, 12u) << p.paint;  // ten samples a second, and the one before
  }
  EXPECT_GE(paints.back().end, 5900);  // the window moved with the newest sample
}

// A recording printed from the graph window with the sanitized build's leak
// check on: the run ends with 0, the known leaks of libfontconfig (through
// Cairo) suppressed by the project's file and nothing of the program's own
// reported. The window is a fixed one across the whole 32-bit time range.
TEST(LiveGraph, PrintingWithTheLeakCheckOnEndsClean) {
  e2e::temp_folder home;
  const std::string folder = home.path + app_folder;
  std::filesystem::create_directories(folder);
  e2e::write_file(folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
  e2e::write_file(home.path + "/Vesk Technology/win.ini",
                  "[devices]\r\nOffice=PDF,LPT1:\r\n[windows]\r\ndevice=Office,PDF,LPT1:\r\n");
  e2e::write_file(home.file("live.dqy"),
                  settings(home.file("live.dqx"),
                           "[Graph1]\r\nActive=Yes\r\nXScale=0\r\nStart=-2000000000\r\nEnd=2000000000\r\n"));
  e2e::write_file(home.file("script.txt"),
                  "wait recording-started 20000\nwait recording-stopped 60000\n"
                  "button 1998 1012\ndialog 2027 press 1\nwait 500\nclose\n");
  const e2e::result r =
      e2e::run({"-r", home.file("live.dqy")},
               {"TARVEL_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path, "TARVEL_UI_SCRIPT=" + home.file("script.txt"),
                "ASAN_OPTIONS=detect_leaks=1", "LSAN_OPTIONS=suppressions=" TARVEL_SOURCE_DIR "/scripts/lsan.supp"},
               60000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("LeakSanitizer"), std::string::npos) << r.stderr_text;
  size_t printed = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder + "/spool")) printed += e.path().extension() == ".pdf";
  EXPECT_EQ(printed, 1u);
}

}  // namespace
