// The README's runnable examples (its ```sh blocks) run as a reader would
// type them, in a fresh folder that holds this build as build/ and the
// project's scripts, each checked for what the README says it shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

std::vector<std::string> runnable_blocks() {
  const std::string text = e2e::read_file(TARVEL_SOURCE_DIR "/README.md");
  std::vector<std::string> blocks;
  const std::string open = "```sh\n", close = "\n```";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const size_t body = at + open.size();
    const size_t end = text.find(close, body);
    if (end == std::string::npos) break;
    blocks.push_back(text.substr(body, end - body + 1));
    at = end + close.size();
  }
  return blocks;
}

// What each example must show, told by a word of its commands.
struct expectation {
  const char* marker;
  std::vector<const char*> shown;
};
const expectation expectations[] = {
    {"run/hulst.dqy", {"Cold\tOven", "-55.00\t0.00"}},
    {"build/bin/CalIvrel", {"status: Programmed sucessfully", "status:  Low 5.00", "status2:  High 95.00"}},
    {"build/bin/Ethernet",
     {"row 0: CV111/222  127.0.0.1  5000  Yes  00:0C:5E:10:20:30", "row 0: CV111/222  192.168.1.20  6000  Yes"}},
    {"scripts/demo-orrin", {"\t0.061\t", "Disconnected\tDisconnected\tDisconnected"}},
    {"scripts/demo-sennet", {"\t100.000\t300.000\t20.000", "\t******\t******\t20.000"}},
    {"scripts/demo-zibel", {"\t30.36\t51.15\t20.34\t33.28", "\t******\t******\t20.34\t33.28"}},
    {"run/scope.dqy", {"Nanoseconds", "-80000\t0.48"}},
    {"run/loggers.dqy", {"Time\tCV\tWD", "\t100.00\t200.00"}},
    {"run/dravo.dqy", {"Time\tA\tB", "\t1.001\t-0.500"}},
};

class ReadmeExample : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadmeExample, RunsAndShowsWhatTheReadmeSays) {
  const std::string& block = GetParam();
  const expectation* want = nullptr;
  for (const expectation& e : expectations)
    if (block.find(e.marker) != std::string::npos) want = &e;
  ASSERT_NE(want, nullptr) << "an example without a check:\n" << block;

  e2e::temp_folder run;
  namespace fs = std::filesystem;
  fs::create_directory_symlink(fs::path(TARVEL_BIN_DIR).parent_path(), run.file("build"));
  fs::create_directory_symlink(TARVEL_SOURCE_DIR "/scripts", run.file("scripts"));
  e2e::write_file(run.file("example.sh"), block);
  // The per-user files of the examples that do not name theirs stay in the run.
  const std::string command = "cd '" + run.path + "' && HOME='" + run.path + "' XDG_RUNTIME_DIR='" + run.path +
                              "' TARVEL_PROGRAM='" TARVEL_BIN_DIR "/tarvel' timeout 100 bash -euo pipefail example.sh 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = pclose(p);
  ASSERT_EQ(status, 0) << block << "\n--- printed:\n" << output;
  for (const char* s : want->shown) EXPECT_NE(output.find(s), std::string::npos) << s << " not in:\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(runnable_blocks()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           return "Example" + std::to_string(i.index + 1);
                         });

TEST(Readme, HasRunnableExamples) { EXPECT_GE(runnable_blocks().size(), 3u); }

}  // namespace
