// quarn32 through its exports, loaded by file name, on LPT1 and behind the
// adapter (port 101) or as the USB Quarn unit.
#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "drivers/port/common/parallel_test_support.h"
#include "sim/parallel/families/quarn.h"

using namespace parallel_test;
namespace ids = sim::usb::ppadapter_ids;
namespace sp = sim::parallel;

namespace {

// Drives the driver library through its exported functions against simulated ports, adapters and
// converters. quarn_api looks up each export once and is shared by all tests, so the driver's
// state outlives a single test and ports are closed between openings. The Quarn fixture feeds LPT1
// one settable reading, which makes expected values exact; the parameterised tests plug in a
// converter model and set volts instead. Both paths are covered: LPT1, and port 101 for the
// adapter and the USB unit.
struct quarn_api {
  // Has to stay the first member: the pointers below are initialised in declaration order and look
  // themselves up in it.
  platform::dynlib::library* lib = driver("quarn32.so");
  template <typename F>
  F get(const char* name) {
    return export_of<F>(lib, name);
  }
  uint16_t (*version)() = get<uint16_t (*)()>("quarn_get_driver_version");
  int16_t (*open)(int16_t, int16_t) = get<int16_t (*)(int16_t, int16_t)>("quarn_open_unit");
  void (*close)(int16_t) = get<void (*)(int16_t)>("quarn_close_unit");
  int16_t (*set_unit)(int16_t) = get<int16_t (*)(int16_t)>("quarn_set_unit");
  int16_t (*info)(char*, int16_t, int16_t, int16_t) = get<int16_t (*)(char*, int16_t, int16_t, int16_t)>("quarn_get_unit_info");
  int16_t (*streaming)() = get<int16_t (*)()>("quarn_is_streaming");
  void (*trigger)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) =
      get<void (*)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t)>("quarn_set_trigger");
  int32_t (*interval)(int32_t, int16_t) = get<int32_t (*)(int32_t, int16_t)>("quarn_set_interval");
  void (*run)(int16_t, int16_t) = get<void (*)(int16_t, int16_t)>("quarn_run");
  int16_t (*ready)() = get<int16_t (*)()>("quarn_ready");
  void (*stop)() = get<void (*)()>("quarn_stop");
  int16_t (*value)() = get<int16_t (*)()>("quarn_get_value");
  void (*value_and_time)(int32_t*, int16_t*) = get<void (*)(int32_t*, int16_t*)>("quarn_get_value_and_time");
  int32_t (*combined)(int16_t, int16_t) = get<int32_t (*)(int16_t, int16_t)>("quarn_get_combined_values");
  int32_t (*times_values)(int32_t*, int16_t*, int16_t) = get<int32_t (*)(int32_t*, int16_t*, int16_t)>("quarn_get_times_and_values");
  int32_t (*values)(int16_t*, int16_t) = get<int32_t (*)(int16_t*, int16_t)>("quarn_get_values");
  int16_t (*labview)(float*, int16_t, int16_t) = get<int16_t (*)(float*, int16_t, int16_t)>("quarn_labview_single");
};

quarn_api& api() {
  static quarn_api a;
  return a;
}

// The plugged function answers each conversion with reading_, so a test changes the input by
// assigning to it.
class Quarn : public fixture {
 protected:
  void SetUp() override {
    fixture::SetUp();
    lpt1()->plug(std::make_shared<sp::function_family>([this](uint32_t, const uint8_t*) { return reading_.load(); }));
    lpt1()->set_pipelined(true, 0);
  }
  void close_all() override {
    // An LPT port that is not open is left alone by the close call, so the list can be closed
    // whatever the test had opened.
    for (int16_t p : {1, 2, 3, 101}) api().close(p);
  }
  std::string line(int16_t n, int16_t port = 1) {
    char t[80] = {};
    const int16_t len = api().info(t, 80, n, port);
    // Checked on every line read: the returned length must equal the length of the text.
    EXPECT_EQ(len, int16_t(std::strlen(t)));
    return t;
  }
  // Bounded by the steady clock, because the platform clock is replaced by the fixture's. The last
  // ready call decides the result, so readiness at the deadline still counts.
  bool wait_ready() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!api().ready() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return api().ready() != 0;
  }
  // Atomic because a collection may read it from a second thread.
  std::atomic<uint16_t> reading_{3000};
};

TEST_F(Quarn, VersionPortsModelsAndInformationLines) {
  EXPECT_EQ(api().version(), 0x302);
  // The neighbours of both valid ranges, 1 to 3 and 101 to 110.
  for (int16_t p : {0, 4, 100, 111}) {
    EXPECT_EQ(api().open(p, 12), 0);
    EXPECT_EQ(line(1, p), "Invalid port");
  }
  // The port itself opens here; the refusal comes from the model table, which has no code 11.
  EXPECT_EQ(api().open(1, 11), 0);
  EXPECT_EQ(line(1), "Invalid ADC type");
  board_->set_driver_missing(true);
  EXPECT_EQ(api().open(1, 12), 0);
  EXPECT_EQ(line(1), "vesk.sys not found");
  board_->set_driver_missing(false);
  // Cleared so that the front of the log is the first access of the opening that follows: the 254
  // must come before any conversion.
  lpt1()->clear_log();
  ASSERT_EQ(api().open(1, 12), 1);
  EXPECT_EQ(lpt1()->log().front().value, 254);
  EXPECT_EQ(line(0), "Quarn/12/40/42 Driver V3.2");
  EXPECT_EQ(line(1), "Quarn-12 on LPT1");
  EXPECT_EQ(line(2), "vesk.sys V1.2");
  EXPECT_EQ(line(3), "20000 samples/sec");  // the 50-us floor on this counter
  // A line number past the known ones gives an empty text.
  EXPECT_EQ(line(4), "");
  EXPECT_EQ(api().streaming(), 0);
  api().close(1);
  EXPECT_EQ(line(1), "Port not opened");
  EXPECT_EQ(api().value(), 0);
}

TEST_F(Quarn, ReadingsVoltsAndCombinations) {
  ASSERT_EQ(api().open(1, 12), 1);
  EXPECT_EQ(api().value(), 3000);
  int32_t t = -1;
  int16_t v = 0;
  api().value_and_time(&t, &v);
  EXPECT_EQ(v, 3000);
  EXPECT_GT(t, 0);
  EXPECT_EQ(api().combined(0, 4), 3000);
  // Four readings of 3000 sum to 12000.
  EXPECT_EQ(api().combined(3, 4), 12000);
  EXPECT_EQ(api().combined(2, 4), 3000);
  EXPECT_EQ(api().combined(0, 0), 0);
  // An unknown method gives 0 even though the readings were taken.
  EXPECT_EQ(api().combined(9, 3), 0);
  reading_ = 4095;
  float volts = 0;
  // Port 1 is still open as code 12, so this reuses it: 4095 * 5 / 4095 is exactly 5 V.
  EXPECT_EQ(api().labview(&volts, 1, 12), 1);
  EXPECT_FLOAT_EQ(volts, 5.0f);
  // A reading above an 8-bit unit's scale: the minimum starts at 255.
  reading_ = 300;
  api().close(1);
  ASSERT_EQ(api().open(1, 10), 1);
  EXPECT_EQ(api().combined(1, 3), 255);
  reading_ = 127;
  api().close(1);
  // The port was closed just before, so the call has to open it as code 40 by itself; 127 is that
  // model's zero.
  EXPECT_EQ(api().labview(&volts, 1, 40), 1);
  EXPECT_FLOAT_EQ(volts, 0.0f);
  EXPECT_EQ(line(1), "Quarn-40 on LPT1");
  // Refused in turn for an unknown model, a port outside both ranges and a null result pointer.
  EXPECT_EQ(api().labview(&volts, 1, 11), 0);
  EXPECT_EQ(api().labview(&volts, 5, 12), 0);
  EXPECT_EQ(api().labview(nullptr, 1, 12), 0);
}

TEST_F(Quarn, IntervalsTimedAndByLoopFactorNeverDivideByZero) {
  EXPECT_EQ(api().interval(100000, 100), 0);  // no unit
  ASSERT_EQ(api().open(1, 12), 1);
  api().trigger(0, 0, 0, 0, 0, 0);
  // 1000 us a value is above the 200 us limit, so the request comes back unchanged.
  EXPECT_EQ(api().interval(100000, 100), 100000);
  EXPECT_EQ(api().interval(100000, 0), 0);
  // The busy loop does not move this counter: both calibrations are the
  // same, and every fast request comes to the fastest time.
  const int32_t fast = api().interval(1000, 100);
  EXPECT_GT(fast, 0);
  // 10 us a value is below the minimum, and 100 values at the 50-us floor take 5000 us.
  EXPECT_LE(fast, 100 * 50);
  EXPECT_EQ(api().interval(10000, 100), fast);
  // A counter that stands still.
  lpt1()->set_counter(sp::counter_mode::stepped, 5, 0, 0);
  // Calibration runs only when a port is opened, so a new counter mode takes effect after closing
  // and opening again.
  api().close(1);
  ASSERT_EQ(api().open(1, 12), 1);
  EXPECT_GE(api().interval(1000, 100), 0);
  // Even without a usable measurement the 50-us floor holds, and 1000000 / 50 is 20000.
  EXPECT_EQ(line(3), "20000 samples/sec");
  // On real time the loop factor stretches the collection towards the request.
  lpt1()->set_counter(sp::counter_mode::real_time, 0);
  api().close(1);
  ASSERT_EQ(api().open(1, 12), 1);
  const int32_t raised = api().interval(1000, 100);  // at least 100 x the 50-us minimum
  EXPECT_GT(raised, 0);
  // The floor alone asks for 5000 us; the rest is room for the loop factor's coarse steps.
  EXPECT_LE(raised, 5500);
}

TEST_F(Quarn, BlockCollectionsWithTheirTimes) {
  ASSERT_EQ(api().open(1, 12), 1);
  api().trigger(0, 0, 0, 0, 0, 0);
  std::vector<int32_t> t(100);
  std::vector<int16_t> v(100, -1);
  ASSERT_EQ(api().interval(100000, 100), 100000);
  const int32_t block = api().times_values(t.data(), v.data(), 100);
  // 100 values span 99 gaps of 1000 us, so the block may be one gap short of the request.
  EXPECT_GE(block, 99000);
  EXPECT_EQ(t[0], 0);
  EXPECT_NEAR((t[99] - t[0]) / 99.0, 1000.0, 5.0);
  for (int16_t x : v) EXPECT_EQ(x, 3000);
  // 10 us a value switches from counter pacing to the busy loop, so the second block covers the
  // other branch of collect.
  ASSERT_GT(api().interval(1000, 100), 0);
  EXPECT_GT(api().values(v.data(), 100), 0);
  EXPECT_EQ(v[50], 3000);
  // Bad buffers and counts.
  EXPECT_EQ(api().times_values(nullptr, v.data(), 100), 0);
  EXPECT_EQ(api().times_values(t.data(), nullptr, 100), 0);
  EXPECT_EQ(api().times_values(t.data(), v.data(), 0), 0);
}

TEST_F(Quarn, ATriggerThatNeverComesEndsInABoundedWaitOrWhenStopped) {
  ASSERT_EQ(api().open(1, 12), 1);
  std::vector<int32_t> t(50);
  std::vector<int16_t> v(50);
  // The input stays at 3000 and never crosses 4000, so without the auto-trigger only the time
  // limit can end the call, with 0.
  api().trigger(1, 0, 0, 0, 4000, 0);
  ASSERT_GT(api().interval(50000, 50), 0);
  EXPECT_EQ(api().times_values(t.data(), v.data(), 50), 0);
  api().trigger(1, 1, 20, 0, 4000, 0);  // the auto-trigger
  EXPECT_GT(api().times_values(t.data(), v.data(), 50), 0);
  // The stop case has to run in real time, as one thread collects while the other sleeps and then
  // stops it.
  platform::clock::set_source(nullptr);
  api().trigger(1, 0, 0, 0, 4000, 0);
  // Starts at -1 so that a 0 afterwards is known to come from the call.
  int32_t result = -1;
  const int64_t took = real_ms([&] {
    std::thread collecting([&] { result = api().times_values(t.data(), v.data(), 50); });
    // Gives the other thread time to be inside the collection before the stop arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    api().stop();
    collecting.join();
  });
  // The fixture's clock is put back before the checks, so a failure there cannot leave it unset.
  platform::clock::set_source(&clock_.clock());
  EXPECT_EQ(result, 0);
  EXPECT_LT(took, 3000);
}

TEST_F(Quarn, OnTheAdapterSingleReadingsAreShortCollections) {
  auto a = plug_adapter(ids::quarn12, nullptr);
  ASSERT_EQ(api().open(101, 12), 1) << line(1, 101);
  EXPECT_EQ(line(0, 101), "Quarn/12/40/42 USB Driver V3.2");
  EXPECT_EQ(line(1, 101), "QUARN12 on USB-QL1");
  // A search from position 0 backwards finds only a prefix, so the version digits stay free.
  EXPECT_EQ(line(2, 101).rfind("VESKPP.SYS V", 0), 0u);
  EXPECT_EQ(api().streaming(), 1);
  const int16_t one = api().value();
  EXPECT_GT(one, 0);
  EXPECT_LT(one, 4096);
  EXPECT_GT(api().combined(3, 5), 0);
  // The single readings above set a trigger and an interval of their own on the unit, so both are
  // set again for the block.
  api().trigger(0, 0, 0, 0, 0, 0);
  ASSERT_GT(api().interval(20000, 20), 0);
  api().run(20, 0);
  ASSERT_TRUE(wait_ready());
  std::vector<int32_t> t(20);
  std::vector<int16_t> v(20);
  EXPECT_GT(api().times_values(t.data(), v.data(), 20), 0);
  // The model's ramp: one step a point, but where it wraps at 4096 (an
  // averaged point there lies between).
  std::map<int, int> steps;
  // Twenty points give 19 differences; at least 17 must be the same step, which leaves two for the
  // wrap.
  for (int i = 1; i < 20; ++i) ++steps[v[size_t(i)] - v[size_t(i - 1)]];
  const auto most = std::max_element(steps.begin(), steps.end(), [](auto& x, auto& y) { return x.second < y.second; });
  EXPECT_GT(most->first, 0);
  EXPECT_GE(most->second, 17);
  // Unplugged mid-collection: lost within a bounded wait.
  api().trigger(1, 0, 0, 0, 5000, 0);
  ASSERT_GT(api().interval(20000, 20), 0);
  api().run(20, 0);
  a->unplug_after_frames(10);
  EXPECT_TRUE(lost_within(api().set_unit, 101, 5000));
  EXPECT_EQ(line(1, 101), "USB-QL1 not opened, device not found");
  EXPECT_EQ(api().value(), 0);
}

TEST_F(Quarn, TheUsbUnitIsCheckedByItsStoredBlock) {
  auto a = plug_adapter(ids::usb_unit, nullptr, ids::usb_quarn);
  a->set_stored_block(sim::usb::ppadapter::make_stored_block(false, "QN123", "2026"));
  ASSERT_EQ(api().open(101, 140), 1) << line(1, 101);
  EXPECT_EQ(line(1, 101), "USB QUARN40 on QL1, QN123 2026");
  // The block is read only while opening, so the unit is closed before its contents are changed.
  api().close(101);
  a->set_stored_block(sim::usb::ppadapter::make_stored_block(true, "QN123", "2026"));  // byte 11 is not 0
  EXPECT_EQ(api().open(101, 140), 0);
  EXPECT_EQ(line(1, 101), "USB-QL1 not opened, device corrupt");
  // Code 77 is refused by the model rules before the adapter is opened.
  EXPECT_EQ(api().open(101, 77), 0);
}

class QuarnModel : public Quarn, public ::testing::WithParamInterface<int16_t> {};

TEST_P(QuarnModel, EachModelReadsItsVoltsOnLptAndBehindTheAdapter) {
  const int16_t code = GetParam();
  auto m = std::make_shared<sp::quarn_unit>(uint16_t(code));
  plug(m);
  ASSERT_EQ(api().open(1, code), 1);
  EXPECT_EQ(line(1), "Quarn-" + std::to_string(code) + " on LPT1");
  EXPECT_TRUE(m->powered());
  m->set_volts(1.5);
  // The expected count comes from the converter model, so one test body serves both resolutions
  // and both polarities.
  EXPECT_EQ(uint16_t(api().value()), m->level(0));
  float volts = 0;
  ASSERT_EQ(api().labview(&volts, 1, code), 1);
  EXPECT_NEAR(volts, 1.5, 5.0 / m->full_scale());
  api().trigger(0, 0, 0, 0, 0, 0);
  ASSERT_GT(api().interval(20000, 20), 0);
  std::vector<int32_t> t(20);
  std::vector<int16_t> v(20);
  ASSERT_GT(api().times_values(t.data(), v.data(), 20), 0);
  EXPECT_EQ(uint16_t(v[10]), m->level(0));
  // With a constant input the minimum equals the level itself.
  EXPECT_EQ(api().combined(1, 5), m->level(0));
  // The streamed text is evaluated only when the check fails, so an empty list is not indexed.
  EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
  api().close(1);
  // The same unit behind the adapter, on the firmware of its resolution.
  auto behind = std::make_shared<sp::quarn_unit>(uint16_t(code));
  // A negative input separates the polarities: only codes 40 and 42 can express -1 V, so the volts
  // are compared for those alone, while the raw level is compared for each code.
  behind->set_volts(-1.0);
  plug_adapter(code == 10 || code == 40 ? ids::quarn8 : ids::quarn12, behind);
  ASSERT_EQ(api().open(101, code), 1) << line(1, 101);
  EXPECT_EQ(line(1, 101), "QUARN" + std::to_string(code) + " on USB-QL1");
  EXPECT_EQ(uint16_t(api().value()), behind->level(0));
  ASSERT_EQ(api().labview(&volts, 101, code), 1);
  if (code == 40 || code == 42) {
    EXPECT_NEAR(volts, -1.0, 5.0 / behind->full_scale());
  }
  EXPECT_TRUE(behind->complaints().empty()) << behind->complaints()[0];
}

INSTANTIATE_TEST_SUITE_P(Models, QuarnModel, ::testing::Values(10, 40, 12, 42));

}  // namespace
