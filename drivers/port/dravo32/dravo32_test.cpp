// dravo32 through its exports, loaded by file name, on LPT1 and behind the
// adapter (port 101).
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "drivers/port/common/parallel_test_support.h"
#include "platform/profile/profile.h"
#include "sim/parallel/families/dravo.h"

using namespace parallel_test;
namespace ids = sim::usb::ppadapter_ids;
namespace sp = sim::parallel;

namespace {

// The driver's exports as function pointers, looked up by name when the object is built.
struct dravo_api {
  // Has to stay the first member: members are initialised in order, and each lookup below uses it.
  platform::dynlib::library* lib = driver("dravo32.so");
  template <typename F>
  F get(const char* name) {
    return export_of<F>(lib, name);
  }
  uint16_t (*version)() = get<uint16_t (*)()>("dravo_get_driver_version");
  int16_t (*fix)(int16_t, int16_t) = get<int16_t (*)(int16_t, int16_t)>("dravo_apply_fix");
  int16_t (*open)(int16_t) = get<int16_t (*)(int16_t)>("dravo_open_unit");
  void (*close)(int16_t) = get<void (*)(int16_t)>("dravo_close_unit");
  int16_t (*set_unit)(int16_t) = get<int16_t (*)(int16_t)>("dravo_set_unit");
  int16_t (*info)(char*, int16_t, int16_t, int16_t) = get<int16_t (*)(char*, int16_t, int16_t, int16_t)>("dravo_get_unit_info");
  int16_t (*streaming)() = get<int16_t (*)()>("dravo_is_streaming");
  void (*range)(int16_t, int16_t) = get<void (*)(int16_t, int16_t)>("dravo_set_range");
  void (*trigger)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) =
      get<void (*)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t)>("dravo_set_trigger");
  int32_t (*interval)(int32_t, int16_t, int16_t) = get<int32_t (*)(int32_t, int16_t, int16_t)>("dravo_set_interval");
  void (*run)(int16_t, int16_t) = get<void (*)(int16_t, int16_t)>("dravo_run");
  int16_t (*ready)() = get<int16_t (*)()>("dravo_ready");
  void (*stop)() = get<void (*)()>("dravo_stop");
  int16_t (*value)(int16_t) = get<int16_t (*)(int16_t)>("dravo_get_value");
  int32_t (*combined)(int16_t, int16_t, int16_t) = get<int32_t (*)(int16_t, int16_t, int16_t)>("dravo_get_combined_values");
  int32_t (*times_values)(int32_t*, int16_t*, int16_t*, int16_t) =
      get<int32_t (*)(int32_t*, int16_t*, int16_t*, int16_t)>("dravo_get_times_and_values");
  int32_t (*values)(int16_t*, int16_t*, int16_t) = get<int32_t (*)(int16_t*, int16_t*, int16_t)>("dravo_get_values");
  void (*prev)(int16_t, int16_t*, int32_t*) = get<void (*)(int16_t, int16_t*, int32_t*)>("dravo_get_prev_value_and_time");
  int16_t (*labview)(float*, int16_t, int16_t, int16_t, int16_t) =
      get<int16_t (*)(float*, int16_t, int16_t, int16_t, int16_t)>("dravo_labview_single");
};

// Loaded once for the whole test program, so the driver's options and ranges carry over from one
// test to the next.
dravo_api& api() {
  static dravo_api a;
  return a;
}

// A unit that answers channel A's control byte with `a` and B's with `b`
// (one request late), and drives status bit 3 as an accessory would.
class two_channels : public sp::family {
 public:
  // The two differ so that a reading given to the wrong channel shows up.
  uint16_t a = 1000, b = 3000;
  bool accessory = false;
  uint8_t status(sp::lpt_port& p) override {
    // Without the accessory bit 3 is set while control is 2; with it, it
    // is clear then and set while control is 4.
    const bool set = accessory ? p.control() == 4 : true;
    // The two answers differ only in bit 3 (0x08), the bit the driver's detection looks at.
    return uint8_t(set ? 0x7F : 0x77);
  }
  // Tells the channels apart by bits 0x30 of the control byte: 0x1F and 0x17 have one of them and
  // mean A, 0x3F and 0x37 have both and mean B. The delay by one request comes from the port's
  // pipelined mode.
  uint16_t on_conversion(sp::lpt_port&, uint32_t, const uint8_t c[3]) override {
    return (c[0] & 0x30) == 0x30 ? b : a;
  }
};

class Dravo : public fixture {
 protected:
  void SetUp() override {
    fixture::SetUp();
    // Back to detecting the accessory. An earlier test's UseAdapter setting would otherwise remain
    // in the driver's mode.
    api().fix(0, 0);
    // Puts the power-up pulse back on, which one test switches off.
    api().fix(1, 1);
    unit_ = std::make_shared<two_channels>();
    lpt1()->plug(unit_);
    lpt1()->set_pipelined(true);
  }
  void close_all() override {
    // Ports a test never opened are closed as well, which only resets their status.
    for (int16_t p : {1, 2, 3, 101}) api().close(p);
  }
  // Fetches an information line and checks that the returned length matches the text.
  std::string line(int16_t n, int16_t port = 1) {
    char t[80] = {};
    const int16_t len = api().info(t, 80, n, port);
    EXPECT_EQ(len, int16_t(std::strlen(t)));
    return t;
  }
  // The detection's step: the idle byte to data, then `v` to control
  // (a conversion writes other data bytes before its control writes).
  bool wrote_control(uint8_t v) {
    const auto log = lpt1()->log();
    // Starts at 1 because each match also looks at the entry before it: data is at 0x378 and
    // control at 0x37A.
    for (size_t i = 1; i < log.size(); ++i)
      if (log[i].address == 0x37A && log[i].value == v && log[i - 1].address == 0x378 && log[i - 1].value == 0x0F)
        return true;
    return false;
  }
  std::shared_ptr<two_channels> unit_;
};

TEST_F(Dravo, VersionPortsAndInformationLines) {
  EXPECT_EQ(api().version(), 0x302);
  // 0 and 4 lie just outside the LPT ports, 100 and 111 just outside the adapter's 101 to 110.
  for (int16_t p : {0, 4, 100, 111}) {
    EXPECT_EQ(api().open(p), 0);
    EXPECT_EQ(line(1, p), "Invalid port");
  }
  EXPECT_EQ(line(1), "Port not opened");
  ASSERT_EQ(api().open(1), 1);
  EXPECT_EQ(line(0), "Dravo/101 Driver V3.2");
  EXPECT_EQ(line(1), "LPT1, No adapter");
  EXPECT_EQ(line(2), "vesk.sys V1.2");
  EXPECT_GT(std::atol(line(3).c_str()), 0);
  EXPECT_NE(line(3).find(" samples/sec"), std::string::npos);
  EXPECT_EQ(line(4), "");
  EXPECT_EQ(api().streaming(), 0);
  EXPECT_EQ(api().ready(), 1);
  api().close(1);
  EXPECT_EQ(line(1), "Port not opened");
  // A closed unit reads 0.
  EXPECT_EQ(api().value(0), 0);
  // A port without a base address makes the open fail, and the information line then gives the
  // reason kept from that attempt.
  lpt1()->set_base_address(0);
  EXPECT_EQ(api().open(1), 0);
  EXPECT_EQ(line(1), "LPT1 not found");
}

// Covers the three ways to decide on the accessory: detection, a setting that denies it and a
// setting that claims it.
TEST_F(Dravo, TheAccessoryIsDetectedOrTakenFromTheSettings) {
  unit_->accessory = true;
  ASSERT_EQ(api().open(1), 1);
  EXPECT_EQ(line(1), "LPT1, Use adapter");
  EXPECT_TRUE(wrote_control(2));
  api().close(1);
  // UseAdapter=no: no accessory, and no detection.
  ASSERT_TRUE(platform::profile::write_system_string("DRAVO", "UseAdapter", "no"));
  // Drops the writes of the first open, whose detection would otherwise be found again.
  lpt1()->clear_log();
  ASSERT_EQ(api().open(1), 1);
  EXPECT_EQ(line(1), "LPT1, No adapter");
  EXPECT_FALSE(wrote_control(2));
  api().close(1);
  ASSERT_TRUE(platform::profile::write_system_string("DRAVO", "UseAdapter", "Yes"));
  // The unit now answers as if it had no accessory, so the line below can come only from the
  // setting.
  unit_->accessory = false;
  ASSERT_EQ(api().open(1), 1);
  EXPECT_EQ(line(1), "LPT1, Use adapter");
  // With the accessory the control bytes are 0x17 (A) and 0x37 (B).
  lpt1()->clear_log();
  api().value(1);
  bool b_code = false;
  for (const auto& w : lpt1()->log()) b_code = b_code || (w.address == 0x378 && w.value == 0x37);
  EXPECT_TRUE(b_code);
}

TEST_F(Dravo, RangesAreShiftedInMostSignificantBitFirst) {
  ASSERT_EQ(api().open(1), 1);
  // The high four bits are A's and the low four B's: 20000 on A is 0xC0 and 200 on B is 0x0F,
  // together 0xCF. 1234 is not a range and gives no bits.
  struct { int16_t a, b; uint8_t bits; } cases[] = {{500, 10000, 0x24}, {1234, 1234, 0x00}, {50, 50, 0x39},
                                                   {20000, 200, 0xCF}};
  for (const auto& c : cases) {
    lpt1()->clear_log();
    api().range(c.a, c.b);
    const auto log = lpt1()->log();
    // Two writes for each of the eight bits, and two at the end.
    ASSERT_EQ(log.size(), 18u);
    for (int i = 0; i < 8; ++i) {
      const uint8_t bit = (c.bits >> (7 - i)) & 1;
      EXPECT_EQ(log[size_t(2 * i)].value, 0x0F + (bit ? 0x10 : 0)) << c.a << " " << i;
      EXPECT_EQ(log[size_t(2 * i + 1)].value, 0x0F + (bit ? 0x10 : 0) + 0x40) << c.a << " " << i;
    }
    EXPECT_EQ(log[16].value, 0x0F);
    EXPECT_EQ(log[17].value, 0x1F);
  }
}

TEST_F(Dravo, SingleAndCombinedReadings) {
  ASSERT_EQ(api().open(1), 1);
  EXPECT_EQ(api().value(0), 1000);
  EXPECT_EQ(api().value(1), 3000);
  // Channels outside 0 and 1 read 0 without a conversion.
  EXPECT_EQ(api().value(2), 0);
  EXPECT_EQ(api().value(-1), 0);
  EXPECT_EQ(api().combined(0, 0, 4), 1000);
  // Method 3 is the sum, 4 x 3000.
  EXPECT_EQ(api().combined(1, 3, 4), 12000);
  // With no readings the lowest and the highest keep their starting values, 4095 and 0.
  EXPECT_EQ(api().combined(1, 1, 0), 4095);
  EXPECT_EQ(api().combined(1, 2, 0), 0);
  EXPECT_EQ(api().combined(1, 0, 0), 0);  // an average of nothing
  // An unknown method returns the count.
  EXPECT_EQ(api().combined(1, 7, 5), 5);
  int16_t v = 0;
  int32_t t = -1;
  api().prev(1, &v, &t);  // the reply belongs to the request before
  // Asks for A but gets the 3000 that the call before requested from B, with that call's time.
  api().prev(0, &v, &t);
  EXPECT_EQ(v, 3000);
  EXPECT_GT(t, 0);
  float volts = 0;
  // The top reading is 2047 steps above the middle: 2047 x 1000 / 2047500 = 0.99976 V. The middle,
  // 2048, is exactly 0.
  unit_->a = 4095;
  EXPECT_EQ(api().labview(&volts, 1, 0, 1000, 100), 1);
  EXPECT_NEAR(volts, 0.99976, 1e-4);
  unit_->a = 2048;
  EXPECT_EQ(api().labview(&volts, 1, 0, 1000, 100), 1);
  EXPECT_EQ(volts, 0.0f);
  // Each of the four calls has one bad argument: an adapter port, channel 2, an unknown model, no
  // result pointer.
  EXPECT_EQ(api().labview(&volts, 101, 0, 1000, 100), 0);
  EXPECT_EQ(api().labview(&volts, 1, 2, 1000, 100), 0);
  EXPECT_EQ(api().labview(&volts, 1, 0, 1000, 102), 0);
  EXPECT_EQ(api().labview(nullptr, 1, 0, 1000, 100), 0);
}

TEST_F(Dravo, IntervalsSlowFastAndWithoutAMovingCounter) {
  EXPECT_EQ(api().interval(100000, 100, 0), 0);  // no unit
  ASSERT_EQ(api().open(1), 1);
  api().trigger(0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(api().interval(100000, 100, 0), 100000);  // slow: as given
  // Both channels need 100 us a value to be timed, and 1000 us is well above that.
  EXPECT_EQ(api().interval(100000, 100, 2), 100000);
  EXPECT_EQ(api().interval(100000, 0, 0), 0);
  EXPECT_EQ(api().interval(100000, 100, 3), 0);
  // Fast: the counter does not move with the busy loop, so both
  // calibration times are the same and the estimate is the fastest time.
  const int32_t fast = api().interval(50, 10, 0);
  EXPECT_GT(fast, 0);
  // 400 us for 10 values is 40 us each, still below the 50 us where timed blocks begin.
  EXPECT_EQ(api().interval(400, 10, 0), fast);
  // A counter that stands still: calibration times of 0, no division.
  lpt1()->set_counter(sp::counter_mode::stepped, 5, 0, 0);
  // The calibration is made at opening, so a change of the counter takes effect only after a new
  // open.
  api().close(1);
  ASSERT_EQ(api().open(1), 1);
  EXPECT_GE(api().interval(50, 10, 0), 0);
  // The block time of 0 is replaced by 1 in the division, so the line still shows a positive rate.
  EXPECT_GT(std::atol(line(3).c_str()), 0);
  // On real time the loop factor stretches the time.
  lpt1()->set_counter(sp::counter_mode::real_time, 0);
  api().close(1);
  ASSERT_EQ(api().open(1), 1);
  const int32_t quick = api().interval(20, 20, 0);
  // 45 us a value stays in the fast path, where only the loop factor can lengthen the time.
  const int32_t longer = api().interval(900, 20, 0);
  EXPECT_GE(longer, quick);
}

TEST_F(Dravo, BlockCollectionsOfOneAndBothChannels) {
  ASSERT_EQ(api().open(1), 1);
  api().trigger(0, 0, 0, 0, 0, 0, 0);
  std::vector<int32_t> t(50);
  std::vector<int16_t> a(50, -1), b(50, -1);
  for (int16_t sel : {0, 1, 2}) {
    // 50000 us for 50 values is 1000 us each and timed; 100 us is 2 us each and fast.
    for (int32_t time : {50000, 100}) {  // timed, then fast
      ASSERT_GT(api().interval(time, 50, sel), 0);
      // Filled with -1, which neither channel delivers, so an array that should stay untouched can
      // be checked.
      std::fill(a.begin(), a.end(), -1);
      std::fill(b.begin(), b.end(), -1);
      EXPECT_GT(api().times_values(t.data(), a.data(), b.data(), 50), 0) << sel << " " << time;
      for (int i = 0; i < 50; ++i) {
        if (sel != 1) EXPECT_EQ(a[size_t(i)], 1000) << sel << " " << time << " " << i;
        else EXPECT_EQ(a[size_t(i)], -1);
        if (sel != 0) EXPECT_EQ(b[size_t(i)], 3000) << sel << " " << time << " " << i;
        else EXPECT_EQ(b[size_t(i)], -1);
      }
      // Times count from the block's first value.
      EXPECT_EQ(t[0], 0);
      EXPECT_GT(t[49], t[0]);
    }
  }
  // Timed: one value a millisecond.
  ASSERT_EQ(api().interval(50000, 50, 0), 50000);
  EXPECT_GT(api().times_values(t.data(), a.data(), b.data(), 50), 0);
  EXPECT_NEAR((t[49] - t[0]) / 49.0, 1000.0, 20.0);
  // The trigger on B while A is collected: A's readings only.
  api().trigger(1, 1, 10, 1, 0, 2000, 0);
  ASSERT_GT(api().interval(50000, 50, 0), 0);
  std::fill(b.begin(), b.end(), -1);
  EXPECT_GT(api().values(a.data(), b.data(), 50), 0);
  EXPECT_EQ(a[10], 1000);
  EXPECT_EQ(b[10], -1);
}

TEST_F(Dravo, BadBuffersAndATriggerThatNeverComes) {
  ASSERT_EQ(api().open(1), 1);
  api().trigger(0, 0, 0, 0, 0, 0, 0);
  std::vector<int32_t> t(20);
  std::vector<int16_t> a(20), b(20);
  ASSERT_GT(api().interval(20000, 20, 2), 0);
  // With both channels selected each array is required.
  EXPECT_EQ(api().times_values(t.data(), a.data(), nullptr, 20), 0);
  EXPECT_EQ(api().times_values(t.data(), nullptr, b.data(), 20), 0);
  // This export insists on the times; dravo_get_values is the one that works without them.
  EXPECT_EQ(api().times_values(nullptr, a.data(), b.data(), 20), 0);
  EXPECT_EQ(api().times_values(t.data(), a.data(), b.data(), 0), 0);
  // A level never crossed, also in pulse mode: a bounded wait, no block.
  api().trigger(1, 0, 0, 0, 0, 4000, 0);
  EXPECT_EQ(api().times_values(t.data(), a.data(), b.data(), 20), 0);
  // Pulse mode works out its own level from B's range: 1023500 / 1000 + 2048 = 3071, just above
  // B's 3000, so it is never crossed either.
  api().range(1000, 1000);
  api().trigger(1, 0, 0, 2, 0, 4000, 0);
  ASSERT_GT(api().interval(20000, 20, 2), 0);
  EXPECT_EQ(api().times_values(t.data(), a.data(), b.data(), 20), 0);
  // Stopped from another thread.
  platform::clock::set_source(nullptr);
  api().trigger(1, 0, 0, 0, 0, 4000, 0);
  // Starts at -1, so that the 0 expected below must come from the call.
  int32_t result = -1;
  const int64_t took = real_ms([&] {
    std::thread collecting([&] { result = api().times_values(t.data(), a.data(), b.data(), 20); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    api().stop();
    collecting.join();
  });
  platform::clock::set_source(&clock_.clock());
  EXPECT_EQ(result, 0);
  // Shows that stop ended the wait early enough, with room for a slow machine.
  EXPECT_LT(took, 3000);
}

TEST_F(Dravo, OnTheAdapter) {
  auto a = plug_adapter(ids::dravo, nullptr);
  ASSERT_EQ(api().open(101), 1) << line(1, 101);
  EXPECT_EQ(line(0, 101), "Dravo/101 USB Driver V3.2");
  EXPECT_EQ(line(1, 101), "Dravo on USB-QL1");
  EXPECT_EQ(line(2, 101), "No adapter");
  EXPECT_EQ(line(3, 101).rfind("VESKPP.SYS V", 0), 0u);
  EXPECT_EQ(api().streaming(), 1);
  api().range(500, 10000);
  EXPECT_EQ(api().value(1), 2048 - (16 - 2048));  // the model's B reading of a single
  // Checked after a reading, because setting the range only stores it and the next command carries
  // it to the unit.
  EXPECT_EQ(a->range(), 0x24);
  api().trigger(0, 0, 0, 0, 0, 0, 0);
  ASSERT_GT(api().interval(20000, 20, 2), 0);
  api().run(20, 0);
  // Readiness depends on the stream's own progress, so it is polled for up to 5 seconds and a
  // stalled stream cannot hang the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!api().ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(api().ready(), 1);
  // 2 selects both channels.
  EXPECT_EQ(a->selector(), 2);
  std::vector<int32_t> t(20);
  std::vector<int16_t> va(20, -1), vb(20, -1);
  EXPECT_GT(api().times_values(t.data(), va.data(), vb.data(), 20), 0);
  // The model's ramp keeps B 16 below A; where it wraps inside a point the
  // point's average straddles the wrap, so the point or two around it (a
  // jump in A next to them) are left out.
  int off = 0;
  for (size_t i = 0; i < 20; ++i) {
    if (va[i] - vb[i] == 16) continue;
    const bool at_wrap = (i > 0 && std::abs(va[i] - va[i - 1]) > 1000) || (i < 19 && std::abs(va[i + 1] - va[i]) > 1000);
    EXPECT_TRUE(at_wrap) << i << ": A " << va[i] << ", B " << vb[i];
    ++off;
  }
  EXPECT_LE(off, 2);
  // The points are evenly spaced.
  EXPECT_EQ(t[1] - t[0], t[2] - t[1]);
  // Unplugged while waiting for a trigger: the unit is lost within a bounded wait.
  api().trigger(1, 0, 0, 0, 0, 5000, 0);
  ASSERT_GT(api().interval(20000, 20, 0), 0);
  api().run(20, 0);
  a->unplug_after_frames(10);
  // Selecting the unit is the probe: it must begin to fail within the 5000 limit.
  EXPECT_TRUE(lost_within(api().set_unit, 101, 5000))  << "converting " << a->converting() << ", frames sent " << a->frames_sent();
  EXPECT_EQ(line(1, 101), "USB-QL1 not opened");
}

// Replaces the plain two-channel unit with the full model, which decodes ranges, counts power
// pulses and records complaints about the signals it gets.
class DravoModel : public Dravo {
 protected:
  std::shared_ptr<sp::dravo_unit> model(bool accessory, bool needs_pulse = false) {
    auto m = std::make_shared<sp::dravo_unit>(accessory, needs_pulse);
    plug(m);
    return m;
  }
};

TEST_F(DravoModel, DetectsTheAccessoryAndReadsOnItsRanges) {
  for (bool accessory : {false, true}) {
    // The unit needs the pulse here, so right readings also prove that the opening sequence
    // powered it.
    auto m = model(accessory, true);
    ASSERT_EQ(api().open(1), 1);
    EXPECT_EQ(line(1), accessory ? "LPT1, Use adapter" : "LPT1, No adapter");
    EXPECT_EQ(m->power_pulses(), 1u);
    api().range(1000, 20000);
    EXPECT_EQ(m->range_mv(0), 1000u);
    EXPECT_EQ(m->range_mv(1), 20000u);
    m->set_input_mv(0, 500);
    m->set_input_mv(1, -5000);
    EXPECT_EQ(api().value(0), 3072);  // 2048 + 500 x 2047.5 / 1000
    // -5000 mV on the 20000 mV range is -5000 x 2047.5 / 20000, about -512 steps. The two ranges
    // differ, so swapped channels would show.
    EXPECT_EQ(api().value(1), 2048 - 512);
    float volts = 0;
    ASSERT_EQ(api().labview(&volts, 1, 0, 1000, 100), 1);
    EXPECT_NEAR(volts, 0.5, 1e-3);
    api().trigger(0, 0, 0, 0, 0, 0, 0);
    // 100 us for 20 values is 5 us each, so this runs the fast path with both channels.
    ASSERT_GT(api().interval(100, 20, 2), 0);
    std::vector<int32_t> t(20);
    std::vector<int16_t> a(20), b(20);
    EXPECT_GT(api().times_values(t.data(), a.data(), b.data(), 20), 0);
    EXPECT_EQ(a[5], 3072);
    EXPECT_EQ(b[5], 2048 - 512);
    // The text after the macro is evaluated only on failure, so the first complaint is not read
    // from an empty list.
    EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
    api().close(1);
  }
}

TEST_F(DravoModel, AUnitThatNeedsThePowerUpPulseIsNotReadWithoutIt) {
  auto m = model(false, true);
  // Switches the pulse off. The open still succeeds, since it does not judge the readings.
  api().fix(1, 0);
  ASSERT_EQ(api().open(1), 1);
  EXPECT_EQ(m->power_pulses(), 0u);
  // The export returns a signed number, so 0xFFFF arrives as -1 and is cast back for the
  // comparison.
  EXPECT_EQ(uint16_t(api().value(0)), 0xFFFF);
}

// The accessory flag comes from the identify exchange at opening and not from the status line as
// on LPT.
TEST_F(DravoModel, BehindTheAdapterWithItsAccessory) {
  auto m = std::make_shared<sp::dravo_unit>(true);
  plug_adapter(ids::dravo, m);
  ASSERT_EQ(api().open(101), 1);
  EXPECT_EQ(line(2, 101), "Use adapter");
  api().range(500, 10000);
  m->set_input_mv(0, 250);
  // 250 mV is half of the 500 mV range: 2048 + 1023.75, rounded to 3072.
  EXPECT_EQ(api().value(0), 3072);
  EXPECT_EQ(m->range_mv(0), 500u);
  EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
}

}  // namespace
