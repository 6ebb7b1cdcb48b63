#include "app/core/helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/frame_test_spies.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_folder.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui.h"

namespace {

namespace clk = platform::clock;

TEST(Memory, BlocksAreZeroedAndDuplicatesCopyTheirSize) {
  auto* p = static_cast<unsigned char*>(mem_alloc(37));
  for (int i = 0; i < 37; ++i) ASSERT_EQ(p[i], 0);
  for (int i = 0; i < 37; ++i) p[i] = static_cast<unsigned char>(i + 1);
  auto* q = static_cast<unsigned char*>(mem_duplicate(p));
  ASSERT_NE(q, p);
  EXPECT_EQ(mem_size(q), 37u);
  for (int i = 0; i < 37; ++i) EXPECT_EQ(q[i], i + 1);
  EXPECT_EQ(mem_duplicate(nullptr), nullptr);
  mem_free(p);
  mem_free(q);
  EXPECT_EQ(mem_alloc_raw(SIZE_MAX), nullptr);
  global_block* g = mem_global_alloc(10);
  EXPECT_EQ(g->size, 10u);
  mem_global_free(g);
}

TEST(Memory, ExhaustionEndsWithFatalError205) {
  EXPECT_EXIT(mem_alloc(SIZE_MAX - 4), ::testing::ExitedWithCode(99), "fatal_error 205");
}

// Advances a hand-driven clock from another thread while the wait spins.
struct ticker {
  clk::manual_clock& clock;
  std::atomic<bool> stop{false};
  std::thread t;
  explicit ticker(clk::manual_clock& c) : clock(c), t([this] {
    while (!stop) { clock.advance(1); std::this_thread::yield(); }
  }) {}
  ~ticker() { stop = true; t.join(); }
};

TEST(BusyWait, WaitsTheFullDelayAcrossTheTickWrap) {
  for (uint32_t start : {1000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    clk::manual_clock clock(start);
    clk::set_source(&clock);
    {
      ticker t(clock);
      const uint32_t end = busy_wait_ms(40);
      EXPECT_GE(clk::elapsed(start, end), 40u) << "start " << start;
      EXPECT_LT(clk::elapsed(start, end), 0x80000000u) << "start " << start;
    }
    clk::set_source(nullptr);
  }
}

TEST(BusyWait, ZeroReturnsAtOnce) {
  clk::manual_clock clock(77);
  clk::set_source(&clock);
  EXPECT_EQ(busy_wait_ms(0), 77u);  // nobody advances this clock
  clk::set_source(nullptr);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Trace, PreferenceFileIsEmptiedAtStartThenGetsTheTraceLines) {
  platform::testing::temp_folder folder("tarvel-trace");
  const std::string file = folder.file("trace.txt");
  std::ofstream(file) << "left from an earlier run\n";

  spy::trace_file = "";
  trace_open();
  EXPECT_FALSE(platform::trace::enabled());
  EXPECT_EQ(read_file(file), "left from an earlier run\n");

  spy::trace_file = file;
  trace_open();
  EXPECT_TRUE(platform::trace::enabled());
  EXPECT_EQ(read_file(file), "");

  platform::trace::line("driver: unit 3 opened");
  platform::ui::message_box(nullptr, "Nothing to record", "Tarvel", platform::ui::mb_ok);
  const std::string text = read_file(file);
  EXPECT_NE(text.find("driver: unit 3 opened\n"), std::string::npos);
  EXPECT_NE(text.find("Tarvel: Nothing to record"), std::string::npos);
  platform::trace::close();
  spy::trace_file = "";
}

}  // namespace
