// The LPT block collections' counts, the interval estimate from two
// calibration times, and a collection's ring and trigger on a scripted
// sample source over the register model.
#include "drivers/port/common/lpt_block.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/testing/fast_clock.h"
#include "sim/parallel/sim_parallel.h"

namespace {

namespace lpt = port::lpt;

TEST(LptBlock, PreAndPostTriggerCounts) {
  struct {
    uint32_t count;
    int32_t delay;
    bool enabled, only_enabled;
    uint32_t post, pre, ring;
  } cases[] = {
      {100, 0, true, false, 100, 1, 101},    {100, -50, true, false, 50, 50, 101},
      {100, -100, true, false, 1, 99, 101},  {100, 100, true, false, 200, 1, 201},
      {100, -50, false, true, 100, 1, 101},  {100, -50, true, true, 50, 50, 101},
      {1, -300, true, false, 1, 1, 2},
  };
  for (const auto& c : cases) {
    lpt::trigger t;
    t.enabled = c.enabled;
    t.delay = c.delay;
    const lpt::counts n = lpt::plan(c.count, t, c.only_enabled);
    EXPECT_EQ(n.post, c.post) << c.count << " " << c.delay;
    EXPECT_EQ(n.pre, c.pre) << c.count << " " << c.delay;
    EXPECT_EQ(n.ring, c.ring) << c.count << " " << c.delay;
  }
}

TEST(LptBlock, TheLoopEstimateNeverDividesByZero) {
  // f at loop factor 1, s at the span's factor.
  EXPECT_EQ(lpt::loop_estimate(500, 1000, 1000, 5000).time, 1000u);  // at most f: f
  EXPECT_EQ(lpt::loop_estimate(5000, 1000, 1000, 5000).time, 1000u);  // equal calibrations
  EXPECT_EQ(lpt::loop_estimate(5000, 1000, 1000, 5000).factor, 1);
  EXPECT_EQ(lpt::loop_estimate(5000, 1000, 900, 1000).time, 1000u);   // a falling one
  EXPECT_EQ(lpt::loop_estimate(5000, 0, 0, 1000).time, 0u);
  // Between: the factor that reaches the time, and the time it reaches.
  const lpt::estimate e = lpt::loop_estimate(3000, 1000, 6000, 5000);
  EXPECT_EQ(e.factor, uint16_t(2000 * 4999 / 5000 + 2));
  EXPECT_EQ(e.time, 1000u + uint32_t(uint64_t(e.factor - 1) * 5000 / 5000));
  EXPECT_NEAR(double(e.time), 3000.0, 2.0);
  EXPECT_EQ(lpt::loop_estimate(4000000000u, 1000, 1001, 1000).factor, 0xFFFF);  // 16-bit at most
}

TEST(LptBlock, RingTriggerAndTimesOnAScriptedSource) {
  platform::testing::fast_clock_scope clock(20);
  auto board = sim::parallel::board::install();
  port::parallel::access port;
  ASSERT_TRUE(port.open(1));
  port::memmgr::manager mm(port::memmgr::build::checking);
  mm.init();
  lpt::collector c(port, mm);
  // Sample k at time 1000 k (counts), value k: the trigger at 50 rising.
  uint32_t k = 0;
  auto take = [&](lpt::sample& s) {
    s.values[0] = uint16_t(k);
    s.time = 1000 * k;
    s.trigger_value = int32_t(k);
    ++k;
    return true;
  };
  lpt::options o;
  o.count = 20;
  o.trig.enabled = true;
  o.trig.threshold = 50;
  o.trig.delay = -50;
  std::vector<int32_t> times(20);
  std::vector<uint16_t> values(20);
  const lpt::result r = c.run(o, 0, take, times.data(), values.data());
  ASSERT_TRUE(r.collected);
  EXPECT_EQ(r.samples, 20u);
  EXPECT_EQ(values[10], 51);  // the first above 50
  EXPECT_EQ(times[10], 0);
  EXPECT_EQ(values[0], 41);
  EXPECT_EQ(times[0], port::lpt::ticks_to_us(-10000, port.counter_frequency()));
  EXPECT_EQ(values[19], 60);
  // Null buffers and a count of 0 collect nothing.
  EXPECT_FALSE(c.run(o, 0, take, nullptr, values.data()).collected);
  o.count = 0;
  EXPECT_FALSE(c.run(o, 0, take, times.data(), values.data()).collected);
  EXPECT_TRUE(mm.records().empty());
  port.close(1);
  sim::parallel::board::uninstall();
}

}  // namespace
