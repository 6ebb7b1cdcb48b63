// The converter list of a headless run: a converter added through the
// Converter command is in the working settings at exit and comes back in a
// fresh run; a settings file naming too many converters or unknown types
// loads at most 20 rows, the unknown ones empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// Runs the program headless in a temporary home and compares the converter rows it prints. The
// home outlives a single run, so a second run on the same program_env starts from the settings the
// first one saved. A test writes any settings or simulation files first, calls run with a script,
// then passes the captured stderr to converter_lines.
struct program_env {
  e2e::temp_folder home;
  std::string folder = home.path + "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";
  program_env() {
    std::filesystem::create_directories(folder);
    e2e::write_file(folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
  }
  e2e::result run(const std::string& script, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& more_env = {}) const {
    // The script file is overwritten for each run, while the rest of the home stays as the
    // previous run left it.
    e2e::write_file(home.file("script.txt"), script);
    std::vector<std::string> env = {"TARVEL_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                                    "TARVEL_UI_SCRIPT=" + home.file("script.txt")};
    env.insert(env.end(), more_env.begin(), more_env.end());
    return e2e::run(args, env, 30000);
  }
};

// The "converters:" lines a run printed.
std::vector<std::string> converter_lines(const std::string& output) {
  // Keeps the printed order, so a row's index in the list matches its converter number, with the
  // "rows in use" line last.
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("converters: ", 0) == 0) lines.push_back(line);
  return lines;
}

TEST(Converters, AConverterAddedInTheDialogComesBackInAFreshRun) {
  program_env p;
  const e2e::result first = p.run(
      "wait recorder-mode 5000\n"
      "menu 103\n"
      "dialog 2007 select 901 \"Demo\"\n"
      "dialog 2007 press 1\n"
      "dialog 2060 press 1\n"
      "converters\n"
      "close\n");
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  const std::vector<std::string> expected = {"converters: 0 1 Demo | - | link 0", "converters: 1 rows in use"};
  EXPECT_EQ(converter_lines(first.stderr_text), expected) << first.stderr_text;

  // This script adds nothing, so the row can only come from what the first run saved in the shared
  // home.
  const e2e::result second = p.run("wait recorder-mode 5000\nconverters\nclose\n");
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  EXPECT_EQ(converter_lines(second.stderr_text), expected) << second.stderr_text;
}

TEST(Converters, ADemoAndASimulatedOrrinUnitAddedInTheListComeBackInAFreshRun) {
  program_env p;
  // These are the working settings the first run starts from. With MultiConverter=Yes the script
  // works through the list dialog 2005, where the test above went straight to 2007.
  e2e::write_file(p.folder + "/Recorder.dqy", "[Sampling]\r\nMode=1\r\nMultiConverter=Yes\r\n");
  e2e::write_file(p.home.file("orrin.sim"), "usb orrin1 pid=0x100C model=orrin variant=4 serial=OR1/1 level=100\n");
  const std::vector<std::string> sim = {"TARVEL_SIM=" + p.home.file("orrin.sim")};
  const e2e::result first = p.run(
      "wait recorder-mode 5000\n"
      "menu 103\n"
      "dialog 2005 press 901\n"
      "dialog 2007 select 901 \"Demo\"\n"
      "dialog 2007 press 1\n"
      "dialog 2005 press 901\n"
      "dialog 2007 select 901 \"Orrin\"\n"
      "dialog 2007 select 330 0\n"
      "dialog 2007 press 1\n"
      "dialog 2005 select 904 0\n"
      "dialog 2005 press 903\n"
      "dialog 2060 press 1\n"
      "dialog 2005 press 1\n"
      "converters\n"
      "close\n",
      {}, sim);
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  const std::vector<std::string> lines = converter_lines(first.stderr_text);
  ASSERT_EQ(lines.size(), 3u) << first.stderr_text;
  EXPECT_EQ(lines[0], "converters: 0 1 Demo | - | link 0");
  // The 16 characters cover the row number and type 6. The name that follows is left open here,
  // but the second run must repeat the whole line.
  EXPECT_EQ(lines[1].substr(0, 16), "converters: 1 6 ");
  EXPECT_NE(lines[1].find("| OR1/1 | link 0"), std::string::npos) << lines[1];

  const e2e::result second = p.run("wait recorder-mode 5000\nconverters\nclose\n", {}, sim);
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  // The second run gets the same simulation file, so the Orrin unit is there for its saved row.
  EXPECT_EQ(converter_lines(second.stderr_text), lines) << second.stderr_text;
}

TEST(Converters, TwentyFiveConvertersOfUnknownTypesLoadAsTwentyRowsMostlyEmpty) {
  program_env p;
  std::string text = "[General]\r\nNoOfConverters=25\r\n";
  // Sections count from 1 and printed rows from 0, so the one known type, 99 in [Converter 2],
  // appears as row 1, where it is printed as type 1.
  for (int n = 1; n <= 25; ++n)
    text += "[Converter " + std::to_string(n) + "]\r\nType=" + (n == 2 ? "99\r\nPort=0" : "4242\r\nPort=1") + "\r\n";
  e2e::write_file(p.home.file("many.dqy"), text);
  const e2e::result r = p.run("wait recorder-mode 5000\nconverters\nclose\n", {p.home.file("many.dqy")});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::vector<std::string> lines = converter_lines(r.stderr_text);
  // Of the 25 converters named, 20 rows are kept, and the closing count makes 21 lines.
  ASSERT_EQ(lines.size(), 21u) << r.stderr_text;
  EXPECT_EQ(lines[1], "converters: 1 1 Demo | - | link 0");
  for (int row = 0; row < 20; ++row) {
    if (row == 1) continue;
    EXPECT_EQ(lines[size_t(row)], "converters: " + std::to_string(row) + " 0 - |  | link 0");
  }
  // Rows of unknown type still count as in use: 19 empty ones and the Demo make 20.
  EXPECT_EQ(lines[20], "converters: 20 rows in use");
}

}  // namespace
