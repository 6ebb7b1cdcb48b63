// The oscilloscope drivers' stand-ins through their exports, loaded by
// file name as the bindings load them, with units from a simulation file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "drivers/outside/nardo.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"
#include "platform/usb/usb.h"

namespace {

namespace pd = platform::dynlib;
namespace pk = platform::clock;
namespace nd = nardo_driver;

// Runs the same checks on both driver builds: the parameter, "b" or "a", picks the library file,
// the prefix of the entry names and the family word of the unit lines. SetUp installs a manual
// clock and binds the entries, a test then writes a simulation file through load() and opens units
// in file order, and blocks or streams come due as the test advances the clock. Expected counts
// are computed here from the sine formula, so the driver's arithmetic is checked against a second
// copy of it.
class NardoStandin : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The clock is replaced before the library is loaded, so no start time is taken from the real
    // clock.
    pk::set_source(&clock_);
    auto r = pd::load(std::string(TARVEL_BIN_DIR) + "/nardo" + GetParam() + ".so");
    // A fatal failure here skips the test body, which would otherwise call unbound pointers;
    // TearDown still runs, hence its check of lib_.
    ASSERT_NE(r.lib, nullptr) << r.detail;
    lib_ = r.lib;
    info = fn<nardo_get_unit_info_fn>("get_unit_info");
    open = fn<nardo_open_unit_fn>("open_unit");
    open_async = fn<nardo_open_unit_async_fn>("open_unit_async");
    progress = fn<nardo_open_unit_progress_fn>("open_unit_progress");
    set_channel = fn<nardo_set_channel_fn>("set_channel");
    timebase = fn<nardo_get_timebase_fn>("get_timebase");
    trigger = fn<nardo_set_trigger_fn>("set_trigger");
    run_block = fn<nardo_run_block_fn>("run_block");
    run_streaming = fn<nardo_run_streaming_fn>("run_streaming");
    ready = fn<nardo_ready_fn>("ready");
    values = fn<nardo_get_values_fn>("get_values");
  }
  void TearDown() override {
    if (lib_) {
      // The simulation is stopped while its code is still loaded; after the free this entry could
      // no longer be called.
      pd::bind<void (*)()>(lib_, "tarvel_sim_stop")();
      pd::free(lib_);
    }
    // clock_ is a member of the fixture and dies with it, so the clock source must not keep
    // pointing at it.
    pk::set_source(nullptr);
  }
  template <typename F>
  F fn(const std::string& name) {
    // The lookup goes by name alone, so F has to match the exported signature; a wrong type would
    // compile and fail only when called.
    F f = pd::bind<F>(lib_, ("nardo" + GetParam() + "_" + name).c_str());
    // Not fatal, so one run names all the missing entries.
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  bool b() const { return GetParam() == "b"; }
  // A variant code of the series with `channels` channels.
  int32_t variant(int channels, bool buffered = false) const {
    if (b()) {
      // For series b only variants with the second set of over-range bits qualify, because the
      // block test expects bit 0x20 from them; `buffered` plays no part here.
      for (const auto& v : nd::nardob_variants)
        if (v.channels == channels && v.second_overflow_bits) return v.code;
    } else {
      for (const auto& v : nd::nardoa_variants)
        if (v.channels == channels && v.buffered_streaming == buffered) return v.code;
    }
    return 0;
  }
  int load(const std::string& text) {
    const std::string path = ::testing::TempDir() + "nardo_sim_" + std::to_string(getpid()) + ".txt";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the library reads it. Another load in the same process overwrites the file.
    std::ofstream(path) << text;
    return pd::bind<int (*)(const char*)>(lib_, "tarvel_sim_load")(path.c_str());
  }
  // A unit line of this series.
  std::string unit(const std::string& name, const std::string& keys) const {
    return "nardo" + GetParam() + " " + name + " " + keys + "\n";
  }
  std::string line(int16_t handle, int16_t n) {
    // The buffer starts as "x" so that an entry that returns 0 without clearing it fails the
    // length check below.
    char buf[100] = "x";
    const int16_t len = info(handle, buf, sizeof buf, n);
    EXPECT_EQ(size_t(len), std::string(buf).size());
    return buf;
  }
  // The count of channel n's sine at time t on range r.
  static int16_t expected(double amp, double freq, double dc, int n, double t, int range) {
    // For an AC-coupled channel pass dc as 0, since the coupling is not modelled here. Channel n
    // has n + 1 times the amplitude and the frequency.
    const double v = dc + amp * (n + 1) * std::sin(2 * std::numbers::pi * freq * (n + 1) * t);
    // Values beyond the range are held at full count: 200 mV on the 100 mV range would be 65534
    // and becomes 32767.
    return int16_t(std::clamp<long>(std::lround(v / nd::range_full_scale_mv[range] * nd::full_count), -nd::full_count,
                                    nd::full_count));
  }

  pk::manual_clock clock_{5000};
  pd::library* lib_ = nullptr;
  nardo_get_unit_info_fn info;
  nardo_open_unit_fn open;
  nardo_open_unit_async_fn open_async;
  nardo_open_unit_progress_fn progress;
  nardo_set_channel_fn set_channel;
  nardo_get_timebase_fn timebase;
  nardo_set_trigger_fn trigger;
  nardo_run_block_fn run_block;
  nardo_run_streaming_fn run_streaming;
  nardo_ready_fn ready;
  nardo_get_values_fn values;
};

TEST_P(NardoStandin, ExportsEveryEntryTheBindingBinds) {
  std::vector<std::string> names = {"get_unit_info", "open_unit", "open_unit_async", "open_unit_progress",
                                    "close_unit", "flash_led", "set_channel", "get_timebase", "set_trigger",
                                    "run_block", "run_streaming", "ready", "stop", "get_values",
                                    "get_times_and_values", "acknowledge"};
  // The signal generator and ETS entries exist only in series b, the buffered streaming and LED
  // entries only in series a.
  for (const char* more : b() ? std::vector<const char*>{"set_siggen", "set_ets"}
                              : std::vector<const char*>{"run_streaming_ns", "get_streaming_last_values", "set_led"})
    names.push_back(more);
  for (const std::string& n : names)
    EXPECT_NE(pd::symbol(lib_, ("nardo" + GetParam() + "_" + n).c_str()), nullptr) << n;
}

TEST_P(NardoStandin, OpensUnitsWithTheirVariantSerialAndErrors) {
  ASSERT_EQ(load(unit("s1", "serial=AB1 variant=" + std::to_string(variant(2))) + unit("s2", "openfail=7") +
                 "nardo" + GetParam() + " driver version=9.8.7.6\n"),
            0);
  EXPECT_EQ(line(0, 0), "9, 8, 7, 6");
  ASSERT_EQ(open_async(), 1);
  int16_t h = 0, pct = 0;
  // The asynchronous open needs simulated time to pass before progress reports it finished with a
  // handle.
  clock_.advance(300);
  ASSERT_EQ(progress(&h, &pct), 1);
  ASSERT_GT(h, 0);
  EXPECT_EQ(line(h, 3), std::to_string(variant(2)));
  EXPECT_EQ(line(h, 4), "AB1");
  EXPECT_EQ(line(h, 6), "0");
  // The first unit is already open, so this call reaches s2 and its openfail code. The failed open
  // yields no handle, so the code is read back through handle 0.
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(line(0, 6), "7");
  EXPECT_EQ(load(unit("bad", "variant=12345")), 2) << "no such variant";
}

TEST_P(NardoStandin, TimebasesDoubleFromTenNanosecondsWithinTheUnitsMemory) {
  const int32_t code = variant(2);
  ASSERT_EQ(load(unit("s", "variant=" + std::to_string(code))), 0);
  const int16_t h = open();
  // The two variant tables may differ in length, so both are viewed as spans to give the
  // conditional one type. The lambda returns a pointer into the table, and the fallback keeps the
  // dereference valid when no code matches.
  const nd::variant_caps& caps = *[&] {
    for (const auto& v : b() ? std::span<const nd::variant_caps>(nd::nardob_variants)
                             : std::span<const nd::variant_caps>(nd::nardoa_variants))
      if (v.code == code) return &v;
    return &nd::nardob_variants[0];
  }();
  int32_t ns = 0, most = 0;
  int16_t units = -1;
  ASSERT_EQ(timebase(h, 0, 1, &ns, &units, 1, &most), 1);
  EXPECT_EQ(ns, 10);
  EXPECT_EQ(units, 2);
  EXPECT_EQ(most, caps.max_samples);
  // Timebase 3 gives 10 x 2^3 = 80 ns, and a request for exactly the maximum is still accepted;
  // the optional outputs may be null.
  ASSERT_EQ(timebase(h, 3, caps.max_samples, &ns, nullptr, 1, nullptr), 1);
  EXPECT_EQ(ns, 80);
  EXPECT_EQ(timebase(h, 3, caps.max_samples + 1, &ns, nullptr, 1, nullptr), 0);
  EXPECT_EQ(timebase(h, 0, caps.max_samples / 2 + 1, nullptr, nullptr, 2, nullptr), 0) << "oversample halves it";
  // The limit is exclusive: the last valid timebase is one below it.
  EXPECT_EQ(timebase(h, int16_t(caps.timebase_limit), 1, &ns, nullptr, 1, nullptr), 0);
  EXPECT_EQ(timebase(h, -1, 1, &ns, nullptr, 1, nullptr), 0);
}

TEST_P(NardoStandin, AnUntriggeredBlockHoldsTheSinesWithTheirOverRange) {
  ASSERT_EQ(load(unit("s", "variant=" + std::to_string(variant(2)) + " amp=100 freq=1000 dc=50")), 0);
  const int16_t h = open();
  ASSERT_EQ(set_channel(h, 0, 1, 1, 6), 1);  // A: DC, 1 V
  ASSERT_EQ(set_channel(h, 1, 1, 0, 3), 1);  // B: AC, 100 mV: 200 mV peaks go over
  ASSERT_EQ(trigger(h, nd::trigger_none, 0, 0, 0, 0), 1);
  int32_t ms = 0;
  ASSERT_EQ(run_block(h, 1000, 10, 1, &ms), 1);  // 10.24 us a sample
  // 1000 samples of 10.24 us take 10.24 ms, rounded up to whole milliseconds.
  EXPECT_EQ(ms, 11);
  EXPECT_EQ(ready(h), 0);
  clock_.advance(11);
  ASSERT_EQ(ready(h), 1);
  std::vector<int16_t> a(1000), bv(1000);
  int16_t over = 0;
  ASSERT_EQ(values(h, a.data(), bv.data(), nullptr, nullptr, &over, 1000), 1000);
  // On B, samples 17 and 500 lie beyond 100 mV and check the held full count, while sample 999 is
  // near 50 mV and checks an ordinary one.
  for (int k : {0, 17, 500, 999}) {
    EXPECT_EQ(a[k], expected(100, 1000, 50, 0, k * 10.24e-6, 6)) << k;
    EXPECT_EQ(bv[k], expected(100, 1000, 0, 1, k * 10.24e-6, 3)) << k;
  }
  EXPECT_EQ(over & 1, 0);
  // Channel n sets bit n, so B sets 2; the second bit lies four places higher, 2 << 4 = 0x20.
  EXPECT_EQ(over & 2, 2);
  EXPECT_EQ((over & 0x20) != 0, b()) << "the second over-range bit where the variant has it";
  EXPECT_EQ(set_channel(h, 2, 1, 1, 6), 0) << "a two-channel unit";
  EXPECT_EQ(set_channel(h, 0, 1, 1, 15), 0);
  // The block is still ready, so it is the count of 0 that makes this call return nothing.
  EXPECT_EQ(values(h, a.data(), nullptr, nullptr, nullptr, nullptr, 0), 0);
}

TEST_P(NardoStandin, ATriggeredBlockCentresOnTheCrossingAndWaitsForIt) {
  ASSERT_EQ(load(unit("s", "variant=" + std::to_string(variant(2)) + " amp=400 freq=250")), 0);
  const int16_t h = open();
  ASSERT_EQ(set_channel(h, 0, 1, 1, 6), 1);
  // A rising edge through 200 mV of 1000: 6553 counts; half the block before it.
  ASSERT_EQ(trigger(h, 0, 6553, 0, -50, 0), 1);
  int32_t ms = 0;
  ASSERT_EQ(run_block(h, 200, 14, 1, &ms), 1);  // 163.84 us a sample, 32.8 ms a block
  clock_.advance(uint32_t(ms));
  ASSERT_EQ(ready(h), 1);
  std::vector<int16_t> a(200);
  ASSERT_EQ(values(h, a.data(), nullptr, nullptr, nullptr, nullptr, 200), 200);
  // The sine reaches 200 of its 400 mV a twelfth of a period in, at about 0.33 ms. With a delay of
  // -50 % sample k lies k - 100 intervals from there, so sample 100 is the trigger. Neighbours
  // differ by more than 2000 counts here, so a shift by one sample would break these bounds; the 5
  // counts below allow for rounding.
  EXPECT_LT(a[99], 6553);
  EXPECT_GE(a[100], 6553 - 5);
  EXPECT_LT(a[100], 6553 + 100) << "the trigger sample sits on the threshold";
  EXPECT_GT(a[101], a[100]) << "rising";
  // A threshold the sine never reaches: never ready, unless it triggers itself.
  ASSERT_EQ(trigger(h, 0, 32000, 0, 0, 0), 1);
  ASSERT_EQ(run_block(h, 200, 14, 1, &ms), 1);
  clock_.advance(10000);
  EXPECT_EQ(ready(h), 0);
  ASSERT_EQ(trigger(h, 0, 32000, 1, 0, 100), 1);
  // Trigger settings are read when a block is started, so a new block is needed for the
  // auto-trigger to count.
  ASSERT_EQ(run_block(h, 200, 14, 1, &ms), 1);
  clock_.advance(100);
  EXPECT_EQ(ready(h), 0);
  // The trigger falls at 100 ms and the 32.768 ms of samples follow it, so the block is ready at
  // 133 ms: the 100 already passed plus the 33 in ms.
  clock_.advance(uint32_t(ms));
  EXPECT_EQ(ready(h), 1);
  EXPECT_EQ(trigger(h, 0, 0, 0, 101, 0), 0) << "delay beyond the block";
  EXPECT_EQ(trigger(h, 2, 0, 0, 0, 0), 0) << "no channel C";
}

TEST_P(NardoStandin, StreamingGivesOneValuePerIntervalOldestFirst) {
  ASSERT_EQ(load(unit("s", "variant=" + std::to_string(variant(2)) + " amp=300 freq=7")), 0);
  const int16_t h = open();
  EXPECT_EQ(run_streaming(h, 10, 10000, 0), 0) << "no channel on";
  ASSERT_EQ(set_channel(h, 0, 1, 1, 6), 1);
  ASSERT_EQ(run_streaming(h, 10, 10000, 0), 1);
  clock_.advance(55);
  ASSERT_EQ(ready(h), 1);
  std::vector<int16_t> a(10000);
  // After 55 ms the values of 0, 10, 20, 30, 40 and 50 ms are due: floor(5.5) + 1 = 6. Reading
  // takes them, which is why ready is 0 right after.
  ASSERT_EQ(values(h, a.data(), nullptr, nullptr, nullptr, nullptr, 10000), 6);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(a[k], expected(300, 7, 0, 0, k * 0.01, 6)) << k;
  EXPECT_EQ(ready(h), 0);
  clock_.advance(10);
  ASSERT_EQ(values(h, a.data(), nullptr, nullptr, nullptr, nullptr, 10000), 1);
  // The stream goes on from the seventh value, at 60 ms, and does not restart at the buffer's
  // beginning.
  EXPECT_EQ(a[0], expected(300, 7, 0, 0, 0.06, 6));
}

TEST_P(NardoStandin, ADetachedUnitReportsLostUntilItIsFoundAgain) {
  // Atomic because the listener may be called from another thread than the one polling the count.
  std::atomic<int> arrivals{0};
  const std::string pid = b() ? "pid_1001" : "pid_1007";
  const int listener = platform::usb::add_arrival_listener([&](const std::string& path) {
    if (path.find(pid) != std::string::npos) ++arrivals;
  });
  ASSERT_EQ(load(unit("s", "serial=LOST1") + "at 50 s detach\nat 80 s attach\n"), 0);
  const int16_t h = open();
  ASSERT_GT(h, 0);
  clock_.advance(50);
  // Sleeping does not move the manual clock; the loop gives the detach up to about a second of
  // real time to take effect.
  for (int i = 0; i < 200 && line(h, 6) != "5"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(line(h, 6), "5");
  EXPECT_EQ(set_channel(h, 0, 1, 1, 6), 0);
  // With its only unit detached, open finds none and returns 0, unlike the -1 of a unit that fails
  // to open.
  EXPECT_EQ(open(), 0);
  clock_.advance(30);
  for (int i = 0; i < 200 && arrivals.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(arrivals.load(), 1);
  // The returned unit is opened anew for a fresh handle, and its serial number shows that it is
  // the same one.
  const int16_t again = open();
  EXPECT_GT(again, 0);
  EXPECT_EQ(line(again, 4), "LOST1");
  // The listener holds references to locals of this test, so it must be gone before they are.
  platform::usb::remove_arrival_listener(listener);
}

INSTANTIATE_TEST_SUITE_P(Series, NardoStandin, ::testing::Values("b", "a"));

// Nardo A's buffered streaming hands the newest values to the caller's
// callback during the call.
struct callback_record {
  std::vector<int16_t> a, b;
  int16_t overflow = 0;
  uint32_t count = 0;
  bool had_b = false;
} record;

void take_values(int16_t** table, int16_t overflow, uint32_t, int16_t, int16_t, uint32_t count) {
  record.count = count;
  record.overflow = overflow;
  // The driver's buffers live only for the call, so the values are copied out. Entry 0 is channel
  // A and entry 2 channel B, null when that channel is off; A is read unchecked, so a test must
  // enable it.
  record.a.assign(table[0], table[0] + count);
  record.had_b = table[2] != nullptr;
  if (table[2]) record.b.assign(table[2], table[2] + count);
}

TEST(NardoAStandin, BufferedStreamingDeliversThroughTheCallback) {
  pk::manual_clock clock(100);
  pk::set_source(&clock);
  auto r = pd::load(std::string(TARVEL_BIN_DIR) + "/nardoa.so");
  ASSERT_NE(r.lib, nullptr) << r.detail;
  const std::string path = ::testing::TempDir() + "nardoa_sim_" + std::to_string(getpid()) + ".txt";
  std::ofstream(path) << "nardoa s variant=2304 amp=100 freq=3\nnardoa t variant=2303\n";
  ASSERT_EQ(pd::bind<int (*)(const char*)>(r.lib, "tarvel_sim_load")(path.c_str()), 0);
  auto open = pd::bind<nardo_open_unit_fn>(r.lib, "nardoa_open_unit");
  auto set_channel = pd::bind<nardo_set_channel_fn>(r.lib, "nardoa_set_channel");
  auto run = pd::bind<nardo_run_streaming_ns_fn>(r.lib, "nardoa_run_streaming_ns");
  auto last = pd::bind<nardo_get_streaming_last_values_fn>(r.lib, "nardoa_get_streaming_last_values");
  // Units open in file order: h is the 2304 with buffered streaming, plain the 2303 without it.
  const int16_t h = open(), plain = open();
  ASSERT_EQ(set_channel(h, 0, 1, 1, 6), 1);
  ASSERT_EQ(set_channel(plain, 0, 1, 1, 6), 1);
  EXPECT_EQ(run(plain, 20, 4, 100, 1, 1, 30000), 0) << "that variant streams without the callback";
  // Time unit 4 is the millisecond, so this asks for a value each 20 ms and, with auto-stop on,
  // for 5 in total.
  ASSERT_EQ(run(h, 20, 4, 5, 1, 1, 30000), 1);
  clock.advance(200);
  ASSERT_EQ(last(h, take_values), 1);
  // 200 ms would make 200 / 20 + 1 = 11 values due, but the maximum of 5 caps them.
  EXPECT_EQ(record.count, 5u) << "the recording's sample count ends the run";
  EXPECT_FALSE(record.had_b) << "channel B is not streamed";
  ASSERT_EQ(record.a.size(), 5u);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(record.a[k], int16_t(std::lround(100 * std::sin(2 * std::numbers::pi * 3 * k * 0.02) / 1000 * 32767)));
  // With nothing new the call still succeeds and runs the callback, with a count of 0.
  ASSERT_EQ(last(h, take_values), 1);
  EXPECT_EQ(record.count, 0u);
  EXPECT_EQ(last(h, nullptr), 0);
  pd::bind<void (*)()>(r.lib, "tarvel_sim_stop")();
  pd::free(r.lib);
  pk::set_source(nullptr);
}

}  // namespace
