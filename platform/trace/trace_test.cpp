#include "platform/trace/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trace = platform::trace;

namespace {

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvel-trace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/trace.txt";
  }
  void TearDown() override {
    trace::close();
    std::filesystem::remove_all(dir_);
  }
  std::string contents() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, file_;
};

TEST_F(Trace, OffUntilOpenedAndAfterClose) {
  EXPECT_FALSE(trace::enabled());
  EXPECT_EQ(trace::path(), "");
  trace::line("before");  // goes nowhere

  ASSERT_TRUE(trace::open(file_));
  trace::close();
  EXPECT_FALSE(trace::enabled());
  trace::line("after");
  trace::linef("%s", "after");
  EXPECT_EQ(contents(), "");
}

TEST_F(Trace, OpenEmptiesTheFileAndLinesArriveAtOnce) {
  std::ofstream(file_) << "old contents\n";
  ASSERT_TRUE(trace::open(file_));
  EXPECT_TRUE(trace::enabled());
  EXPECT_EQ(trace::path(), file_);
  EXPECT_EQ(contents(), "");

  trace::line("one");
  trace::linef("%d-%s", 2, "two");
  EXPECT_EQ(contents(), "one\n2-two\n");  // read while still open: nothing is held back
}

TEST_F(Trace, AFileThatCannotBeCreatedLeavesItOff) {
  EXPECT_FALSE(trace::open(dir_ + "/missing/trace.txt"));
  EXPECT_FALSE(trace::enabled());
  EXPECT_EQ(trace::path(), "");
}

TEST_F(Trace, LinesFromSeveralThreadsArriveWhole) {
  ASSERT_TRUE(trace::open(file_));
  constexpr int threads = 8, lines = 200;
  const std::string pad(120, '.');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t, &pad] {
      for (int i = 0; i < lines; ++i) trace::line("t" + std::to_string(t) + " " + std::to_string(i) + " " + pad);
    });
  for (auto& w : workers) w.join();

  std::istringstream in(contents());
  std::set<std::pair<int, int>> seen;
  std::string l;
  while (std::getline(in, l)) {
    int t = -1, i = -1;
    char rest[200] = {};
    ASSERT_EQ(std::sscanf(l.c_str(), "t%d %d %199s", &t, &i, rest), 3) << l;
    ASSERT_EQ(rest, pad) << l;
    seen.insert({t, i});
  }
  EXPECT_EQ(seen.size(), size_t(threads * lines));
}

}  // namespace

namespace {

TEST_F(Trace, SingleByteTextIsWrittenAsUtf8) {
  ASSERT_TRUE(trace::open(file_));
  trace::line("21.5 \xB0" "C, 3 \x80");  // degree sign and the euro sign of the code page
  EXPECT_EQ(contents(), "21.5 \xC2\xB0" "C, 3 \xE2\x82\xAC\n");
}

}  // namespace
