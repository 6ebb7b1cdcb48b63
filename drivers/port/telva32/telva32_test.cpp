// telva32 through its exports, loaded by file name, against the Telva and
// Tesca unit models on LPT1 and behind the adapter (port 101).
#include <cstring>
#include <thread>
#include <vector>

#include "drivers/port/common/parallel_test_support.h"
#include "platform/sysinfo/sysinfo.h"
#include "sim/parallel/families/telva.h"

using namespace parallel_test;
using sim::parallel::telva_unit;
using sim::parallel::telva_variant;
namespace ids = sim::usb::ppadapter_ids;

namespace {

// Resolves the exports by name once, when the object is built. The library handle has to stay the
// first member, since members are initialised in declaration order and the lookups below use it.
// The signatures are written out by hand and must match the driver's, because a lookup by name
// cannot check them.
struct telva_api {
  platform::dynlib::library* lib = driver("telva32.so");
  template <typename F>
  F get(const char* name) {
    return export_of<F>(lib, name);
  }
  uint16_t (*version)() = get<uint16_t (*)()>("telva_get_driver_version");
  int16_t (*open)(int16_t, int16_t) = get<int16_t (*)(int16_t, int16_t)>("telva_open_unit");
  int16_t (*open_async)(int16_t, int16_t) = get<int16_t (*)(int16_t, int16_t)>("telva_open_usb_unit_async");
  int16_t (*progress)(int16_t*) = get<int16_t (*)(int16_t*)>("telva_open_usb_unit_progress");
  void (*close)(int16_t) = get<void (*)(int16_t)>("telva_close_unit");
  int16_t (*set_unit)(int16_t) = get<int16_t (*)(int16_t)>("telva_set_unit");
  int16_t (*info)(char*, int16_t, int16_t, int16_t) = get<int16_t (*)(char*, int16_t, int16_t, int16_t)>("telva_get_unit_info");
  int16_t (*type)() = get<int16_t (*)()>("telva_get_type");
  int16_t (*max_value)() = get<int16_t (*)()>("telva_max_value");
  int16_t (*streaming)() = get<int16_t (*)()>("telva_is_streaming");
  void (*trigger)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) =
      get<void (*)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t)>("telva_set_trigger");
  int32_t (*interval)(int32_t, int16_t, const int16_t*, int16_t) =
      get<int32_t (*)(int32_t, int16_t, const int16_t*, int16_t)>("telva_set_interval");
  void (*run)(int16_t, int16_t) = get<void (*)(int16_t, int16_t)>("telva_run");
  int16_t (*ready)() = get<int16_t (*)()>("telva_ready");
  void (*stop)() = get<void (*)()>("telva_stop");
  int16_t (*value)(int16_t) = get<int16_t (*)(int16_t)>("telva_get_value");
  void (*value_and_time)(int16_t, int32_t*, int16_t*) = get<void (*)(int16_t, int32_t*, int16_t*)>("telva_get_value_and_time");
  int32_t (*values)(int16_t*, int16_t) = get<int32_t (*)(int16_t*, int16_t)>("telva_get_values");
  int32_t (*times_values)(int32_t*, int16_t*, int16_t) = get<int32_t (*)(int32_t*, int16_t*, int16_t)>("telva_get_times_and_values");
  void (*set_do)(int16_t) = get<void (*)(int16_t)>("telva_set_do");
  void (*set_do2)(int16_t) = get<void (*)(int16_t)>("telva_set_do2");
  int16_t (*labview)(float*, int16_t, int16_t, int16_t) = get<int16_t (*)(float*, int16_t, int16_t, int16_t)>("telva_labview_single");
};

// One instance serves all the tests, so the driver's trigger, channel list and open units carry
// over from one test to the next unless a test resets them.
telva_api& api() {
  static telva_api a;
  return a;
}

class Telva : public fixture {
 protected:
  // Closes each port that these tests open, because a unit left open would still be open in the
  // shared library for the next test.
  void close_all() override {
    for (int16_t p : {1, 2, 3, 101}) api().close(p);
  }
  // The default variant is the one that detection reports as model 113.
  std::shared_ptr<telva_unit> unit(telva_variant v = telva_variant::twelve_bit_second) {
    model_ = std::make_shared<telva_unit>(v);
    plug(model_);
    return model_;
  }
  // Checks on every call that the returned length matches the text, so each test that reads a line
  // tests that too. The size must not exceed the 80 bytes of the local buffer.
  std::string line(int16_t n, int16_t port = 1, int16_t size = 80) {
    char t[80] = {};
    const int16_t len = api().info(t, size, n, port);
    EXPECT_EQ(len, int16_t(std::strlen(t)));
    return t;
  }
  // Needed before most interval checks: a trigger left by an earlier test could add a conversion
  // and change the expected block time.
  void no_trigger() { api().trigger(0, 0, 0, 1, 0, 0, 0); }
  std::shared_ptr<telva_unit> model_;
};

TEST_F(Telva, VersionAndPortsOutsideTheTablesAreRefusedWithoutTouchingTheBoard) {
  EXPECT_EQ(api().version(), 0x404);
  unit();
  // These are the numbers next to each end of the two port ranges, plus a negative one.
  for (int16_t p : {0, 4, 100, 111, -1}) {
    EXPECT_EQ(api().open(p, 11), 0) << p;
    EXPECT_EQ(line(1, p), "Invalid port") << p;
    EXPECT_EQ(line(0, p), "Invalid port") << p;
  }
  // The port number is refused before any register is touched, so the log has to stay empty.
  EXPECT_TRUE(lpt1()->log().empty());
  EXPECT_EQ(api().info(nullptr, 80, 1, 1), 0);
}

TEST_F(Telva, OpenFailuresGiveTheirStatusLines) {
  unit();
  // The port itself opens, and the model code is refused afterwards. That leaves status 4, for
  // which the driver has no text.
  EXPECT_EQ(api().open(1, 33), 0);
  EXPECT_EQ(line(1), "Unknown error");
  // From here the failures come from the port layer, whose own texts are passed through.
  lpt1()->set_base_address(0);
  EXPECT_EQ(api().open(1, 11), 0);
  EXPECT_EQ(line(1), "LPT1 not found");
  lpt1()->set_base_address(0x378);
  board_->set_driver_missing(true);
  EXPECT_EQ(api().open(1, 11), 0);
  EXPECT_EQ(line(1), "vesk.sys not found");
  board_->set_driver_missing(false);
  // The port now opens and the whole open sequence runs, until the final test reading comes back
  // as 0xFFFF.
  lpt1()->plug(nullptr);  // nothing answers: every reading is 0xFFFF
  EXPECT_EQ(api().open(1, 11), 0);
  EXPECT_EQ(line(1), "TELVA/Tesca not found on LPT1");
  // The failed open leaves no unit open, so a reading gives 0 and not 0xFFFF.
  EXPECT_EQ(api().value(1), 0);
}

// The model a Telva is detected as, by its channels 12 and 14.
struct detection_case {
  // The levels put on the two internal channels, followed by the variant of unit to simulate and
  // the type and full scale that the open should then report.
  uint16_t ch12, ch14;
  telva_variant unit;
  int16_t type, max;
};

class TelvaDetection : public Telva, public ::testing::WithParamInterface<detection_case> {};

TEST_P(TelvaDetection, BandsJustInsideAndOutside) {
  const auto c = GetParam();
  auto m = unit(c.unit);
  // The levels must be set before the open, because detection runs inside it and is not repeated
  // later.
  m->set_level(12, c.ch12);
  m->set_level(14, c.ch14);
  ASSERT_EQ(api().open(1, 11), 1) << line(1);
  EXPECT_EQ(api().type(), c.type);
  EXPECT_EQ(api().max_value(), c.max);
  char want[40];
  // The driver prints the last digit of the type, so 113 is expected as V3.
  std::snprintf(want, sizeof want, "Telva V%d on LPT1", c.type % 10);
  EXPECT_EQ(line(1), want);
  EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
}

// The cases sit on both sides of each limit. For channel 12, 2042 and 2054 are still inside while
// 2041 and 2055 give a 111 even with 4095 on channel 14. For channel 14, 4095 gives 113, 4094 down
// to 4091 gives 112, and 4090 gives 111.
INSTANTIATE_TEST_SUITE_P(
    Bands, TelvaDetection,
    ::testing::Values(detection_case{2048, 4095, telva_variant::twelve_bit_second, 113, 4095},
                      detection_case{2042, 4095, telva_variant::twelve_bit_second, 113, 4095},
                      detection_case{2054, 4095, telva_variant::twelve_bit_second, 113, 4095},
                      detection_case{2048, 4094, telva_variant::twelve_bit_first, 112, 4095},
                      detection_case{2048, 4092, telva_variant::twelve_bit_first, 112, 4095},
                      detection_case{2048, 4091, telva_variant::twelve_bit_first, 112, 4095},
                      detection_case{2048, 4090, telva_variant::ten_bit, 111, 1023},
                      detection_case{2041, 4095, telva_variant::ten_bit, 111, 1023},
                      detection_case{2055, 4095, telva_variant::ten_bit, 111, 1023},
                      detection_case{2000, 4095, telva_variant::ten_bit, 111, 1023}));

TEST_F(Telva, InformationLinesOfAnOpenUnitAndAfterClose) {
  unit();
  ASSERT_EQ(api().open(1, 11), 1);
  EXPECT_EQ(line(0), "TELVA/Tesca Driver V4.4");
  EXPECT_EQ(line(1), "Telva V3 on LPT1");
  EXPECT_EQ(line(2), "vesk.sys V1.2");
  const std::string speed = line(3);
  EXPECT_NE(speed.find(" samples/sec"), std::string::npos);
  // The speed is measured during the open, so it is there before any block has been requested.
  EXPECT_GT(std::atol(speed.c_str()), 0);
  EXPECT_EQ(line(4), "");
  // A length of 6 leaves room for five characters and the terminating zero.
  EXPECT_EQ(line(1, 1, 6), "Telva");  // the caller's length holds
  EXPECT_EQ(api().streaming(), 0);
  api().close(1);
  EXPECT_EQ(line(1), "Port not opened");
  EXPECT_EQ(line(3), "");
  EXPECT_EQ(api().value(1), 0);
  // A closed port cannot be selected again; it needs a new open.
  EXPECT_EQ(api().set_unit(1), 0);
}

TEST_F(Telva, SingleReadingsOnEveryChannelAndNoneOutsideTheTable) {
  auto m = unit();
  ASSERT_EQ(api().open(1, 11), 1);
  // The table has 14 entries, so the internal channels 12 to 14 can be read like the others.
  for (int16_t ch = 1; ch <= 14; ++ch) EXPECT_EQ(uint16_t(api().value(ch)), m->level(ch)) << ch;
  // Zero and 15 lie just outside the Telva's table, and 29 is also past the 28 entries of the
  // Tesca's.
  for (int16_t ch : {0, 15, -1, 29}) EXPECT_EQ(api().value(ch), 0) << ch;
  // Starts from values the call should replace, so a call that wrote nothing would fail the checks
  // below.
  int32_t t = -1;
  int16_t v = -1;
  api().value_and_time(3, &t, &v);
  EXPECT_EQ(uint16_t(v), m->level(3));
  EXPECT_GT(t, 0);
  EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
}

TEST_F(Telva, TheTescaOpensByItsCodeAndReadsItsChannels) {
  auto m = unit(telva_variant::tesca);
  // Code 22 skips detection: the model is taken as given, and only the final reading tests the
  // unit.
  ASSERT_EQ(api().open(1, 22), 1) << line(1);
  EXPECT_EQ(line(1), "Tesca on LPT1");
  EXPECT_EQ(api().max_value(), 1023);
  // Channels 12 and up share their codes with lower ones (the unit's
  // code table): those from 1 to 11 are each their own.
  for (int16_t ch = 1; ch <= 11; ++ch) EXPECT_EQ(uint16_t(api().value(ch)), m->level(ch)) << ch;
  EXPECT_EQ(api().value(29), 0);
  float volts = 0;
  // The limit here is the model number, so 23 is refused even though the LPT table goes further.
  EXPECT_EQ(api().labview(&volts, 1, 23, 22), 0);
  EXPECT_EQ(api().labview(&volts, 1, 2, 22), 1);
  // The unit is already open, so this is just a reading scaled to 2.5 V at 1023.
  EXPECT_NEAR(volts, m->level(2) * 2.5 / 1023, 1e-4);
}

TEST_F(Telva, OutputsReachTheRegisters) {
  // The ten-bit unit is detected as model 111, whose parameter byte of 114 the checks below rely
  // on.
  auto m = unit(telva_variant::ten_bit);
  ASSERT_EQ(api().open(1, 11), 1);
  // The register writes outside conversions: the last one in the log.
  auto last = [&] { return lpt1()->log().back(); };
  EXPECT_TRUE(m->output1());  // both on at open
  EXPECT_TRUE(m->output2());
  api().set_do(0);
  // 0x378 is the data register at the port's base address; the second output goes to the control
  // register two above it, 0x37A.
  EXPECT_EQ(last().address, 0x378);
  // Output off leaves the bare parameter byte, 114 + 0.
  EXPECT_EQ(last().value, 114);
  EXPECT_FALSE(m->output1());
  api().set_do(1);
  EXPECT_EQ(last().value, 115);  // the parameter byte plus the output bit
  api().set_do2(0);
  EXPECT_EQ(last().address, 0x37A);
  // The control register is inverted: 1 switches the second output off and 0 switches it on.
  EXPECT_EQ(last().value, 1);
  EXPECT_FALSE(m->output2());
  api().set_do2(1);
  EXPECT_EQ(last().value, 0);
  // Changing the second output must not have disturbed the first, which was switched on earlier.
  EXPECT_TRUE(m->output1());
  EXPECT_TRUE(m->output2());
  EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
}

TEST_F(Telva, IntervalsRaiseTheBlockTimeAndRefuseBadChannels) {
  unit();
  const int16_t one[] = {1};
  EXPECT_EQ(api().interval(1000, 100, one, 1), 0);  // no open unit
  ASSERT_EQ(api().open(1, 11), 1);
  no_trigger();
  // One conversion for each of 100 samples at 100 us each makes 10000 us, so the 1000 us asked for
  // are raised.
  EXPECT_EQ(api().interval(1000, 100, one, 1), 10000);
  EXPECT_EQ(api().interval(1000, 100, nullptr, 1), 0);
  EXPECT_EQ(api().interval(1000, 100, one, 0), 0);
  EXPECT_EQ(api().interval(1000, 0, one, 1), 0);
  const int16_t bad[] = {1, 15};
  // One bad channel refuses the whole list, even after a good one.
  EXPECT_EQ(api().interval(1000, 100, bad, 2), 0);
  std::vector<int16_t> thirty(30, 2);
  // Repeated channels are not merged: each of the 22 entries kept costs its own conversion.
  EXPECT_EQ(api().interval(1000, 10, thirty.data(), 30), 10 * 22 * 100);  // only 22 kept
  // The trigger on a channel not listed adds a conversion.
  api().trigger(1, 1, 10, 5, 0, 100, 0);
  const int16_t two[] = {1, 3};
  // Channels 1 and 3 plus the trigger on 5 make three conversions per sample.
  EXPECT_EQ(api().interval(1000, 10, two, 2), 10 * 3 * 100);
  // A trigger on a channel outside the table: nothing is set up or collected.
  api().trigger(1, 1, 10, 15, 0, 100, 0);
  EXPECT_EQ(api().interval(1000, 10, two, 2), 0);
  std::vector<int32_t> t(10);
  std::vector<int16_t> v(20);
  // The refused interval left the earlier channel list in place, so it is the check of the trigger
  // channel that stops this collection.
  EXPECT_EQ(api().times_values(t.data(), v.data(), 10), 0);
}

TEST_F(Telva, BlockCollectionsOnTheCounterWithTheirTimes) {
  auto m = unit();
  ASSERT_EQ(api().open(1, 11), 1);
  no_trigger();
  const int16_t one[] = {4};
  // Exactly the minimum for 100 samples of one channel, so it is not raised, and each sample lasts
  // 100 us.
  ASSERT_EQ(api().interval(10000, 100, one, 1), 10000);
  std::vector<int32_t> t(100, -7);
  std::vector<int16_t> v(100, -7);
  const int32_t block = api().times_values(t.data(), v.data(), 100);
  EXPECT_GE(block, 10000);
  EXPECT_LT(block, 20000);
  // With no trigger, times count from the first sample.
  EXPECT_EQ(t[0], 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(uint16_t(v[size_t(i)]), m->level(4)) << i;
  // One sample period, 100 us, each ending with the conversion that passes it.
  for (int i = 1; i < 100; ++i) {
    // A single gap may vary, because a period ends only when a conversion has passed its end.
    EXPECT_GE(t[size_t(i)] - t[size_t(i - 1)], 60) << i;
    EXPECT_LE(t[size_t(i)] - t[size_t(i - 1)], 140) << i;
  }
  // The average is held much tighter than the single gaps: each period end is counted from the one
  // before, so a late conversion does not add up over the block.
  EXPECT_NEAR((t[99] - t[0]) / 99.0, 100.0, 3.0);
  // Several channels, side by side in the order given.
  const int16_t three[] = {1, 7, 3};
  ASSERT_GT(api().interval(30000, 50, three, 3), 0);
  std::vector<int16_t> vv(150);
  EXPECT_GT(api().times_values(t.data(), vv.data(), 50), 0);
  // Each sample takes three neighbouring places, so channel c of sample i is at i * 3 + c. A slip
  // in matching replies to requests would show here as levels of the wrong channel.
  for (int i = 0; i < 50; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(uint16_t(vv[size_t(i * 3 + c)]), m->level(three[c])) << i << " " << c;
  // The call without times takes the path on which the driver supplies its own time buffer.
  EXPECT_GT(api().values(vv.data(), 50), 0);
  EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
}

TEST_F(Telva, ATriggerWithNegativeDelayPutsHalfTheBlockBeforeIt) {
  auto m = unit();
  ASSERT_EQ(api().open(1, 11), 1);
  m->set_ramp(64);  // channel 2 rises through the threshold again and again
  // Direction 0 is a rising crossing of 2048, and a delay of -50 puts the trigger in the middle of
  // the block.
  api().trigger(1, 0, 0, 2, 0, 2048, -50);
  const int16_t one[] = {2};
  ASSERT_EQ(api().interval(10000, 100, one, 1), 10000);
  std::vector<int32_t> t(100);
  std::vector<int16_t> v(100);
  const int32_t block = api().times_values(t.data(), v.data(), 100);
  ASSERT_GT(block, 0);
  // Times count from the trigger, so sample 50 is 0. At 100 us per sample the block runs from
  // about -5000 to about 4900 us, and the limits below leave room for jitter.
  EXPECT_EQ(t[50], 0);
  EXPECT_LT(t[0], -4000);
  EXPECT_GT(t[99], 4000);
  EXPECT_GT(uint16_t(v[50]), 2048);
}

TEST_F(Telva, BadBuffersAndCountsCollectNothing) {
  unit();
  ASSERT_EQ(api().open(1, 11), 1);
  no_trigger();
  const int16_t one[] = {1};
  ASSERT_GT(api().interval(10000, 10, one, 1), 0);
  std::vector<int32_t> t(10);
  std::vector<int16_t> v(10);
  // A missing time buffer is refused by this call, whereas telva_get_values passes none on purpose
  // and still gets its block.
  EXPECT_EQ(api().times_values(nullptr, v.data(), 10), 0);
  EXPECT_EQ(api().times_values(t.data(), nullptr, 10), 0);
  EXPECT_EQ(api().times_values(t.data(), v.data(), 0), 0);
  EXPECT_EQ(api().times_values(t.data(), v.data(), -3), 0);
  EXPECT_EQ(api().values(nullptr, 10), 0);
}

TEST_F(Telva, ATriggerThatNeverComesEndsInABoundedWaitOrWhenStopped) {
  auto m = unit();
  ASSERT_EQ(api().open(1, 11), 1);
  const int16_t one[] = {1};
  std::vector<int32_t> t(50);
  std::vector<int16_t> v(50);
  // A level never crossed: the collection ends by its bound with no block.
  api().trigger(1, 0, 0, 1, 0, 5000, 0);
  ASSERT_GT(api().interval(5000, 50, one, 1), 0);
  EXPECT_EQ(api().times_values(t.data(), v.data(), 50), 0);
  // The auto-trigger ends it with a block.
  api().trigger(1, 1, 20, 1, 0, 5000, 0);
  EXPECT_GT(api().times_values(t.data(), v.data(), 50), 0);
  // A unit that stopped answering never crosses either.
  m->set_answering(false);
  // A silent unit reads as 0xFFFF, so this waits for a fall to 100 that cannot come.
  api().trigger(1, 0, 0, 1, 1, 100, 0);
  EXPECT_EQ(api().times_values(t.data(), v.data(), 50), 0);
  m->set_answering(true);
  // Stopped from another thread while it waits.
  platform::clock::set_source(nullptr);  // real time: the bound is seconds away
  api().trigger(1, 0, 0, 1, 0, 5000, 0);
  // Starts at -1, so the 0 expected later proves that the collecting call returned and was not
  // merely never run.
  int32_t result = -1;
  const int64_t took = real_ms([&] {
    std::thread collecting([&] { result = api().times_values(t.data(), v.data(), 50); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The collection is still waiting for its trigger at this point, so the stop has to reach it
    // from this thread.
    api().stop();
    collecting.join();
  });
  // Puts the simulated clock back before the checks, so that a failed one does not leave the test
  // on real time.
  platform::clock::set_source(&clock_.clock());
  EXPECT_EQ(result, 0);
  // Well under the wait's own limit, which shows that the stop ended it.
  EXPECT_LT(took, 3000);
}

TEST_F(Telva, OnTheAdapterThroughItsOwnCodes) {
  auto m = std::make_shared<telva_unit>(telva_variant::twelve_bit_second);
  plug_adapter(ids::telva, m);
  EXPECT_EQ(line(1, 101), "USB-QL1 not opened");
  ASSERT_EQ(api().open(101, 11), 1) << line(1, 101);
  EXPECT_EQ(line(0, 101), "TELVA/Tesca USB Driver V4.4");
  // The version digit comes from the variant number given to the adapter layer after detection,
  // 113 - 110 = 3.
  EXPECT_EQ(line(1, 101), "TELVA V3 on USB-QL1");
  EXPECT_EQ(api().type(), 113);
  EXPECT_EQ(api().streaming(), 1);
  EXPECT_EQ(line(2, 101).rfind("VESKPP.SYS V", 0), 0u);
  for (int16_t ch = 1; ch <= 11; ++ch) EXPECT_EQ(uint16_t(api().value(ch)), m->level(ch)) << ch;
  EXPECT_EQ(api().value(15), 0);
  EXPECT_TRUE(m->output1());
  EXPECT_TRUE(m->output2());
  // A block on the adapter's worker.
  no_trigger();
  const int16_t two[] = {1, 5};
  ASSERT_GT(api().interval(20000, 20, two, 2), 0);
  // On an adapter the block must be started with run and awaited with ready before it is fetched;
  // on LPT the fetching call collects it itself.
  api().run(20, 0);
  // Limits the wait in real time, so that a block which never becomes ready fails the test rather
  // than hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!api().ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(api().ready(), 1);
  std::vector<int32_t> t(20);
  std::vector<int16_t> v(40);
  EXPECT_GT(api().times_values(t.data(), v.data(), 20), 0);
  for (int i = 0; i < 20; ++i) {
    // Two listed channels, so they alternate in the buffer.
    EXPECT_EQ(uint16_t(v[size_t(2 * i)]), m->level(1)) << i;
    EXPECT_EQ(uint16_t(v[size_t(2 * i + 1)]), m->level(5)) << i;
  }
  EXPECT_EQ(t[1] - t[0], t[2] - t[1]);
  api().close(101);
  // The close switches the outputs off while the adapter is still reachable, which the unit model
  // can still show afterwards.
  EXPECT_FALSE(m->output1());
  EXPECT_EQ(line(1, 101), "USB-QL1 not opened");
  EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
}

TEST_F(Telva, AnAdapterUnpluggedMidCollectionIsLostWithinABoundedWait) {
  auto m = std::make_shared<telva_unit>(telva_variant::twelve_bit_second);
  auto a = plug_adapter(ids::telva, m);
  ASSERT_EQ(api().open(101, 11), 1);
  // Keeps the collection running until the adapter goes, since a finished block would hide the
  // loss.
  api().trigger(1, 0, 0, 1, 0, 5000, 0);  // never triggers
  const int16_t one[] = {1};
  ASSERT_GT(api().interval(20000, 20, one, 1), 0);
  api().run(20, 0);
  a->unplug_after_frames(10);
  // Selecting the unit serves as the probe, because it fails once the adapter layer has lost the
  // device.
  EXPECT_TRUE(lost_within(api().set_unit, 101, 5000));
  std::vector<int32_t> t(20);
  std::vector<int16_t> v(20);
  EXPECT_EQ(api().times_values(t.data(), v.data(), 20), 0);
  EXPECT_EQ(line(1, 101), "USB-QL1 not opened, device not found");
}

TEST_F(Telva, TheAsynchronousOpenReportsProgressAndRefusesBadArguments) {
  auto m = std::make_shared<telva_unit>(telva_variant::twelve_bit_second);
  plug_adapter(ids::telva, m);
  // An LPT port and an unknown model are refused at once, so there is nothing to poll for either.
  EXPECT_EQ(api().open_async(1, 11), -1);
  EXPECT_EQ(api().open_async(101, 33), -1);
  ASSERT_EQ(api().open_async(101, 11), 1);
  int16_t percent = -1, r = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The poll that returns 1 also does the last steps, detection and the outputs, so the unit can
  // be used as soon as the loop ends.
  while ((r = api().progress(&percent)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(line(1, 101), "TELVA V3 on USB-QL1");
  // The successful poll cleared the pending port, so a further one reports failure.
  EXPECT_EQ(api().progress(&percent), -1);  // nothing left to open
}

TEST_F(Telva, TheUsbTelvaUnitTakesItsVariantFromItsStoredBlock) {
  for (bool twelve : {false, true}) {
    auto m = std::make_shared<telva_unit>(twelve ? telva_variant::twelve_bit_first : telva_variant::ten_bit);
    auto a = plug_adapter(ids::usb_unit, m, ids::usb_telva);
    a->set_stored_block(sim::usb::ppadapter::make_stored_block(twelve, "TV0042", "CAL2026"));
    // Code 111 on an adapter port takes the resolution from the stored block and not from channels
    // 12 and 14, so no levels are set here.
    ASSERT_EQ(api().open(101, 111), 1) << line(1, 101);
    EXPECT_EQ(api().type(), twelve ? 122 : 121);
    EXPECT_EQ(line(1, 101), std::string("USB TELVA/") + (twelve ? "12" : "10") + " on QL1, TV0042 CAL2026");
    float volts = 0;
    // The unit is already open, so this call only selects and reads it.
    ASSERT_EQ(api().labview(&volts, 101, 3, 111), 1);
    EXPECT_GT(volts, 0.0f);
    EXPECT_EQ(api().labview(&volts, 101, 12, 111), 0);  // channels 1..11 only
    api().close(101);
    // The simulated device is removed so that the next pass can plug in the other variant at the
    // same port.
    bus_->detach(unit_);
    unit_.reset();
  }
}

TEST_F(Telva, OnTheOlderWindowsFamilysPortDriver) {
  // The reported system version selects the other port driver, whose name the second information
  // line then shows.
  platform::sysinfo::set_version({4, 10, false});
  auto m = unit();
  ASSERT_EQ(api().open(1, 11), 1) << line(1);
  EXPECT_EQ(line(2), "vesk.vxd V1.2");
  EXPECT_EQ(api().type(), 113);
  for (int16_t ch : {1, 5, 11}) EXPECT_EQ(uint16_t(api().value(ch)), m->level(ch)) << ch;
  // The VxD's abort word triggers a collection waiting for a level.
  api().trigger(1, 0, 0, 1, 0, 5000, 0);
  const int16_t one[] = {1};
  ASSERT_GT(api().interval(5000, 20, one, 1), 0);
  board_->set_abort_word(1);
  std::vector<int32_t> t(20);
  std::vector<int16_t> v(20);
  EXPECT_GT(api().times_values(t.data(), v.data(), 20), 0);
  // Cleared again, because it would also trigger any later collection.
  board_->set_abort_word(0);
  EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
  api().close(1);
  board_->set_vxd(true, 0);  // no I/O base granted
  EXPECT_EQ(api().open(1, 11), 0);
  // The port open fails with a status that the driver has no text for.
  EXPECT_EQ(line(1), "Unknown error");
  // Restores the default version for the tests that follow.
  platform::sysinfo::set_version({});
}

}  // namespace
