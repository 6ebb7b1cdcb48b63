// The recorder and the player as a person uses them: a recording started,
// paused, resumed and stopped from the recorder's buttons, and a second
// copy started as a player that opens the recording the first copy writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace {

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

// A settings file recording two demo parameters in real time, one sample a
// second (or every `interval` of the time units), `samples` samples, with an
// end action.
std::string demo_settings(int samples, int end_action, const std::string& data_file, int interval = 1,
                          int time_units = 5) {
  std::string s = "[Sampling]\r\nMode=1\r\nMultiConverter=No\r\nInterval=" + std::to_string(interval) +
                  "\r\nTimeUnits=" + std::to_string(time_units) + "\r\n";
  s += "MaxSamples=" + std::to_string(samples) + "\r\nReadingsPerSample=2147483647\r\nEndAction=" +
       std::to_string(end_action) + "\r\nStopAfter=0\r\n";
  s += "[General]\r\nNoOfConverters=1\r\nNoOfParameters=2\r\n[Converter 1]\r\nPort=1\r\nType=99\r\n";
  s += "[Unit 1]\r\nNoOfMeasures=2\r\n";
  for (int n = 1; n <= 2; ++n) {
    s += "[Unit 1 Measure " + std::to_string(n) + "]\r\nParamNo=" + std::to_string(n) +
         "\r\nChannel=0\r\nRange=8\r\nMeasurement=0\r\nScanTime=10000\r\n";
    s += "[Parameter " + std::to_string(n) + "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=Volts " +
         std::to_string(n) + "\r\nInputUnits=V\r\nInputWidth=7\r\nInputPlaces=3\r\n"
         "InputMinValue=-5.000000\r\nInputMaxValue=5.000000\r\nUserFormatted=No\r\n";
  }
  s += "[File]\r\nFilename=" + data_file + "\r\n";
  return s;
}

struct run_folder {
  e2e::temp_folder dir;
  std::string script(const std::string& name, const std::string& text) const {
    e2e::write_file(dir.file(name), text);
    return dir.file(name);
  }
  std::vector<std::string> env(const std::string& script) const {
    return {"TARVEL_HOME=" + dir.file("home"), "XDG_RUNTIME_DIR=" + dir.path, "TARVEL_UI_SCRIPT=" + script,
            "TARVEL_HEADLESS=1"};
  }
};

// The "shows" lines a run printed, in order.
std::vector<std::string> shows_lines(const std::string& err) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = err.find("shows ", at)) != std::string::npos) {
    const size_t end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end;
  }
  return lines;
}

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// The sample times of a data file of two parameters.
std::vector<int32_t> sample_times(const std::string& dqx) {
  std::vector<int32_t> times;
  const uint32_t held = u32_at(dqx, 554);
  const size_t record = 12;
  for (uint32_t k = 0; k < held && 1684 + (k + 1) * record <= dqx.size(); ++k)
    times.push_back(int32_t(u32_at(dqx, 1684 + k * record)));
  return times;
}

TEST(RecorderWindow, RecordPauseResumeAndStopFromItsButtons) {
  run_folder f;
  const std::string data = f.dir.file("rec.dqx");
  const std::string settings = f.dir.file("rec.dqy");
  e2e::write_file(settings, demo_settings(6, 0, data));
  const std::string script = f.script("rec.txt",
                                      "dialog 2073 press 1\n"
                                      "answer file " + data + "\n"
                                      "menu 105\n"
                                      "shows 1996\n"
                                      "button 1996 1022\n"
                                      "wait recording-started 10000\n"
                                      "wait 1500\n"
                                      "shows 1996\n"
                                      "button 1996 1023\n"
                                      "wait 300\n"
                                      "shows 1996\n"
                                      "wait 2500\n"
                                      "button 1996 1023\n"
                                      "wait 300\n"
                                      "shows 1996\n"
                                      "wait recording-stopped 20000\n"
                                      "shows 1996\n"
                                      "button 1996 1033\n"
                                      "dialog 158 set 901 \"Tank 3, after cleaning\"\n"
                                      "close\n");
  const e2e::result r = e2e::run({settings}, f.env(script), 40000);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::vector<std::string> shows = shows_lines(r.stderr_text);
  ASSERT_EQ(shows.size(), 5u) << r.stderr_text;
  // Ready and empty: choose file and record; not rerecord, pause, stop or the views.
  EXPECT_TRUE(has(shows[0], "rec.dqx")) << shows[0];
  EXPECT_TRUE(has(shows[0], "| 1031=on 1025=off 1022=on 1023=off 1024=off 1016=on 1033=off 1026=off 1027=off"))
      << shows[0];
  // Running: pause and stop.
  EXPECT_TRUE(has(shows[1], "| 1031=off 1025=off 1022=off 1023=on 1024=on 1016=on")) << shows[1];
  // Paused: stop greyed until resumed.
  EXPECT_TRUE(has(shows[2], "| 1031=off 1025=off 1022=off 1023=on 1024=off 1016=on")) << shows[2];
  EXPECT_TRUE(has(shows[2], "Paused after")) << shows[2];
  EXPECT_TRUE(has(shows[3], "| 1031=off 1025=off 1022=off 1023=on 1024=on 1016=on")) << shows[3];
  // Stopped with samples: rerecord and the views; record greyed.
  EXPECT_TRUE(has(shows[4], "| 1031=on 1025=on 1022=off 1023=off 1024=off 1016=on 1033=on 1026=on 1027=on"))
      << shows[4];
  EXPECT_TRUE(has(shows[4], "Samples taken: 6")) << shows[4];

  // Six samples, and the pause left a gap of its length in their times.
  const std::string dqx = e2e::read_file(data);
  ASSERT_GT(dqx.size(), 1684u);
  const std::vector<int32_t> times = sample_times(dqx);
  ASSERT_EQ(times.size(), 6u);
  int32_t widest = 0;
  for (size_t k = 1; k < times.size(); ++k) {
    EXPECT_GT(times[k], times[k - 1]);
    widest = std::max(widest, times[k] - times[k - 1]);
  }
  EXPECT_GE(widest, 3) << "no sample was taken while paused";
  EXPECT_LE(times.back(), 5 + 4) << "the samples came at one a second otherwise";
  // The notes typed in the notes view are in the header (written at exit).
  EXPECT_EQ(dqx.compare(602, 23, std::string("Tank 3, after cleaning") + '\0'), 0);
}

// At one sample a millisecond with the graph, the XY graph, the spreadsheet
// and the monitor open, the views' refreshes from the sampling thread do
// not pile up in the window thread's queue: it stays short, nothing posted
// is refused for a full queue, the samples are recorded and the program
// stops and closes when asked. (The recorder's Stop ends the recording on
// the window's thread.)
TEST(ViewsAtOneMillisecond, KeepTheWindowThreadsQueueShort) {
  run_folder f;
  const std::string data = f.dir.file("fast.dqx");
  const std::string settings = f.dir.file("fast.dqy");
  e2e::write_file(settings, demo_settings(1000000, 0, data, 1, 4));
  const std::string script = f.script("fast.txt",
                                      "dialog 2073 press 1\n"
                                      "wait recording-started 20000\n"
                                      "menu 110\n"
                                      "menu 186\n"
                                      "menu 109\n"
                                      "wait 4000\n"
                                      "button 1996 1024\n"
                                      "wait recording-stopped 60000\n"
                                      "queue\n"
                                      "close\n");
  const e2e::result r = e2e::run({"-r", settings}, f.env(script), 180000);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const size_t at = r.stderr_text.find("queue: most ");
  ASSERT_NE(at, std::string::npos) << r.stderr_text;
  unsigned most = 0;
  unsigned long long refused = 0;
  ASSERT_EQ(std::sscanf(r.stderr_text.c_str() + at, "queue: most %u refused %llu", &most, &refused), 2);
  EXPECT_EQ(refused, 0u);
  EXPECT_LE(most, 64u) << "the posted queue grew with the recording";
  // A restarted recording takes the series' first name.
  const std::string dqx = e2e::read_file(f.dir.file("fast1.DQX"));
  ASSERT_GT(dqx.size(), 1684u);
  EXPECT_GE(u32_at(dqx, 554), 1000u) << "samples held";
}

bool wait_for_file(const std::string& path, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (e2e::read_file(path).size() > 1684) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(PlayerWindow, OpensTheFileBeingRecordedAndStepsThroughTheSeriesWithoutWritingIt) {
  run_folder f;
  const std::string first = f.dir.file("run1.DQX"), second = f.dir.file("run2.DQX");
  const std::string settings = f.dir.file("rec.dqy");
  // Three samples a file, then the next file of the series.
  e2e::write_file(settings, demo_settings(3, 1, first));
  const std::string recorder_script = f.script("rec.txt",
                                               "dialog 2073 press 1\n"
                                               "answer file " + first + "\n"
                                               "menu 105\n"
                                               "button 1996 1022\n"
                                               "wait 7000\n"
                                               "answer ok\n"
                                               "close\n");
  e2e::child recorder = e2e::start({settings}, f.env(recorder_script));
  // Once the second file is being written, the first is complete.
  ASSERT_TRUE(wait_for_file(second, 15000));
  const std::string first_before = e2e::read_file(first);
  const std::string player_script = f.script("play.txt",
                                             "wait player-mode 5000\n"
                                             "shows 1995\n"
                                             "answer file " + second + "\n"
                                             "button 1995 1028\n"
                                             "wait 200\n"
                                             "shows 1995\n"
                                             "button 1995 1030\n"
                                             "wait 200\n"
                                             "shows 1995\n"
                                             "button 1995 1029\n"
                                             "wait 200\n"
                                             "shows 1995\n"
                                             "close\n");
  const e2e::result player = e2e::run({"-p"}, f.env(player_script), 20000);
  const e2e::result rec = e2e::finish(recorder, 30000);
  ASSERT_EQ(player.exit_code, 0) << player.stderr_text;
  EXPECT_EQ(rec.exit_code, 0) << rec.stderr_text;
  EXPECT_EQ(player.stderr_text.find("Unable to write"), std::string::npos) << player.stderr_text;

  const std::vector<std::string> shows = shows_lines(player.stderr_text);
  ASSERT_EQ(shows.size(), 4u) << player.stderr_text;
  // No file yet: no date line, no samples; only open and help.
  EXPECT_TRUE(has(shows[0], "\"0 samples\" | 1030=off 1028=on 1029=off 1016=on 1033=off 1026=off 1027=off"))
      << shows[0];
  // The file being recorded, then the one before it in the series, then back.
  EXPECT_TRUE(has(shows[1], "\"run2.DQX\"")) << shows[1];
  EXPECT_TRUE(has(shows[1], "| 1030=on 1028=on 1029=on 1016=on 1033=on 1026=on 1027=on")) << shows[1];
  EXPECT_TRUE(has(shows[2], "\"run1.DQX\"")) << shows[2];
  EXPECT_TRUE(has(shows[2], "\"3 samples\"")) << shows[2];
  EXPECT_TRUE(has(shows[3], "\"run2.DQX\"")) << shows[3];
  // A date line between the name and the count once a file is open.
  EXPECT_EQ(std::count(shows[2].begin(), shows[2].end(), '"'), 8) << shows[2];
  // The player wrote nothing into the complete file.
  EXPECT_EQ(e2e::read_file(first), first_before);
}

}  // namespace

namespace {

TEST(SpreadsheetWindow, OpensFromTheRecorderAndExportsTheWholeRecordingAsPrn) {
  run_folder f;
  const std::string data = f.dir.file("rec.dqx"), prn = f.dir.file("all.prn");
  const std::string settings = f.dir.file("rec.dqy");
  e2e::write_file(settings, demo_settings(4, 0, data));
  const std::string script = f.script("spread.txt",
                                      "dialog 2073 press 1\n"
                                      "answer file " + data + "\n"
                                      "menu 105\n"
                                      "button 1996 1022\n"
                                      "wait recording-started 10000\n"
                                      "wait recording-stopped 20000\n"
                                      "button 1996 1027\n"
                                      "wait spreadsheet-open 10000\n"
                                      "snapshot 1999 " + f.dir.file("spread.png") + "\n"
                                      "button 1999 1021\n"
                                      "answer file " + prn + "\n"
                                      "button 1999 1017\n"
                                      "close\n");
  const e2e::result r = e2e::run({settings}, f.env(script), 40000);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string text = e2e::read_file(prn);
  EXPECT_EQ(text.rfind("Time\tVolts 1\tVolts 2\r\nSeconds\tV\tV\r\n\t\t\r\n", 0), 0u) << text;
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 3u + 4u) << text;
  EXPECT_GT(e2e::read_file(f.dir.file("spread.png")).size(), 100u);
}

}  // namespace
