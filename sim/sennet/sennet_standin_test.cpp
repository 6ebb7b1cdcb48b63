// The Sennet driver's stand-in through its exports, loaded by file name
// as the binding loads it, with its units from a simulation file.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "drivers/outside/sennet.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"
#include "platform/simfile/simfile.h"
#include "platform/usb/usb.h"

namespace {

namespace pd = platform::dynlib;
namespace pk = platform::clock;

constexpr int32_t full = 1 << 23;

class SennetStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    pk::set_source(&clock_);
    auto r = pd::load(std::string(TARVEL_BIN_DIR) + "/VeskSennet.so");
    ASSERT_NE(r.lib, nullptr) << r.detail;
    lib_ = r.lib;
    info = bind<sennet_get_unit_info_fn>("SennetGetUnitInfo");
    open = bind<sennet_open_unit_fn>("SennetOpenUnit");
    open_async = bind<sennet_open_unit_async_fn>("SennetOpenUnitAsync");
    progress = bind<sennet_open_unit_progress_fn>("SennetOpenUnitProgress");
    close = bind<sennet_close_unit_fn>("SennetCloseUnit");
    collect = bind<sennet_collect_single_value_async_fn>("SennetCollectSingleValueAsync");
    ready = bind<sennet_ready_fn>("SennetReady");
    fetch = bind<sennet_get_single_value_async_fn>("SennetGetSingleValueAsync");
    single = bind<sennet_get_single_value_fn>("SennetGetSingleValue");
    digital = bind<sennet_set_digital_io_channel_fn>("SennetSetDigitalIOChannel");
    minmax = bind<sennet_get_min_max_adc_counts_fn>("SennetGetMinMaxAdcCounts");
    set_channel = bind<sennet_set_analog_in_channel_fn>("SennetSetAnalogInChannel");
    interval = bind<sennet_set_interval_fn>("SennetSetInterval");
    run = bind<sennet_run_fn>("SennetRun");
    stop = bind<sennet_stop_fn>("SennetStop");
    enabled = bind<sennet_get_number_of_enabled_channels_fn>("SennetGetNumberOfEnabledChannels");
    values = bind<sennet_get_values_fn>("SennetGetValues");
  }
  void TearDown() override {
    if (lib_) {
      bind<void (*)()>("tarvel_sim_stop")();
      pd::free(lib_);
    }
    pk::set_source(nullptr);
  }
  template <typename F>
  F bind(const char* name) {
    F f = pd::bind<F>(lib_, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // Loads a simulation text into the stand-in; its load result.
  int load(const std::string& text) {
    const std::string path = ::testing::TempDir() + "sennet_sim_" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << text;
    return bind<int (*)(const char*)>("tarvel_sim_load")(path.c_str());
  }
  std::string line(int16_t handle, int16_t n) {
    char buf[100] = "x";
    const int16_t len = info(handle, buf, sizeof buf, n);
    EXPECT_EQ(size_t(len), std::string(buf).size());
    return buf;
  }
  // One finished single conversion: {count, overflow}.
  std::pair<int32_t, int16_t> convert(int16_t h, int16_t channel, int16_t range, int16_t single_ended) {
    EXPECT_NE(collect(h, channel, range, 0, single_ended), 0);
    EXPECT_EQ(ready(h), 0);
    clock_.advance(60);
    EXPECT_NE(ready(h), 0);
    int32_t count = 0;
    int16_t over = -1;
    EXPECT_NE(fetch(h, &count, &over), 0);
    return {count, over};
  }
  // Waits (real time) for the event thread to have run an event.
  template <typename P>
  bool eventually(P p) {
    for (int i = 0; i < 200 && !p(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return p();
  }

  pk::manual_clock clock_{1000};
  pd::library* lib_ = nullptr;
  sennet_get_unit_info_fn info;
  sennet_open_unit_fn open;
  sennet_open_unit_async_fn open_async;
  sennet_open_unit_progress_fn progress;
  sennet_close_unit_fn close;
  sennet_collect_single_value_async_fn collect;
  sennet_ready_fn ready;
  sennet_get_single_value_async_fn fetch;
  sennet_get_single_value_fn single;
  sennet_set_digital_io_channel_fn digital;
  sennet_get_min_max_adc_counts_fn minmax;
  sennet_set_analog_in_channel_fn set_channel;
  sennet_set_interval_fn interval;
  sennet_run_fn run;
  sennet_stop_fn stop;
  sennet_get_number_of_enabled_channels_fn enabled;
  sennet_get_values_fn values;
};

TEST_F(SennetStandin, ExportsEveryEntryTheBindingBinds) {
  for (const char* name : sennet_driver::entry_names) EXPECT_NE(pd::symbol(lib_, name), nullptr) << name;
  auto partial = pd::load(std::string(TARVEL_BIN_DIR) + "/../tests/sennet-partial/VeskSennet.so");
  ASSERT_NE(partial.lib, nullptr) << partial.detail;
  EXPECT_EQ(pd::symbol(partial.lib, "SennetAcknowledge"), nullptr);
  EXPECT_NE(pd::symbol(partial.lib, "SennetGetValues"), nullptr);
  pd::free(partial.lib);
}

TEST_F(SennetStandin, OpensEachUnitOnceWithItsInformationLines) {
  ASSERT_EQ(load("sennet a variant=20 serial=SN100\n"
                 "sennet b serial=SN200\n"
                 "sennet driver version=1.0.0.1\n"),
            0);
  EXPECT_EQ(line(0, 0), "1, 0, 0, 1");
  const int16_t a = open(), b = open();
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(open(), 0) << "no unit left";
  EXPECT_EQ(line(a, 3), "20");
  EXPECT_EQ(line(a, 4), "SN100");
  EXPECT_EQ(line(b, 3), "24");
  EXPECT_EQ(line(b, 4), "SN200");
  EXPECT_EQ(line(b, 8), "0");
  // A short buffer is cut, never overrun.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(info(b, small, 3, 4), 2);
  EXPECT_STREQ(small, "SN");
  EXPECT_EQ(info(b, nullptr, 10, 4), 0);
  EXPECT_EQ(line(999, 4), "") << "unknown handle";
  // A closed unit can be opened again.
  EXPECT_NE(close(a), 0);
  EXPECT_GT(open(), 0);
}

TEST_F(SennetStandin, AsynchronousOpenReportsProgressThenTheUnit) {
  ASSERT_EQ(load("sennet a serial=SN1\nsennet b openfail=5\n"), 0);
  int16_t h = -1, pct = -1;
  EXPECT_EQ(progress(&h, &pct), -1) << "no open started";
  ASSERT_EQ(open_async(), 1);
  EXPECT_EQ(open_async(), -1) << "one at a time";
  clock_.advance(150);
  EXPECT_EQ(progress(&h, &pct), 0);
  EXPECT_EQ(pct, 50);
  clock_.advance(150);
  ASSERT_EQ(progress(&h, &pct), 1);
  EXPECT_GT(h, 0);
  EXPECT_EQ(line(h, 4), "SN1");
  // The second unit fails its open with its code.
  ASSERT_EQ(open_async(), 1);
  clock_.advance(300);
  EXPECT_EQ(progress(&h, &pct), -1);
  EXPECT_EQ(line(0, 7), "5");
  EXPECT_EQ(open(), -1);
}

TEST_F(SennetStandin, SingleConversionsFollowLevelRangeAndPairing) {
  ASSERT_EQ(load("sennet a level=10\n"), 0);
  const int16_t h = open();
  ASSERT_GT(h, 0);
  int32_t lo = 0, hi = 0;
  ASSERT_NE(minmax(h, &lo, &hi, 1), 0);
  EXPECT_EQ(lo, -full);
  EXPECT_EQ(hi, full);
  struct {
    int16_t channel, range, single_ended;
    double mv;
    bool over;
  } cases[] = {
      {3, 0, 1, 30.0, false},    // 30 mV of 2500
      {3, 4, 1, 30.0, false},    // of 156.25
      {1, 0, 0, -10.0, false},   // input 1 against input 2
      {16, 6, 1, 160.0, true},   // beyond 39.0625 mV
      {16, 6, 0, 160.0, true},   // the last input has no partner
  };
  for (const auto& c : cases) {
    const auto [count, over] = convert(h, c.channel, c.range, c.single_ended);
    const double fs = 2500.0 / (1 << c.range);
    const int32_t want = c.over ? full : int32_t(std::lround(c.mv / fs * full));
    EXPECT_EQ(count, want) << "input " << c.channel << " range " << c.range;
    EXPECT_EQ(over != 0, c.over) << "input " << c.channel;
  }
  // Out of the tables: refused.
  EXPECT_EQ(collect(h, 0, 0, 0, 1), 0);
  EXPECT_EQ(collect(h, 17, 0, 0, 1), 0);
  EXPECT_EQ(collect(h, 1, 7, 0, 1), 0);
  EXPECT_EQ(collect(h, 1, 0, 5, 1), 0);
  int32_t count = 0;
  EXPECT_EQ(fetch(h, &count, nullptr), 0) << "nothing started";
  EXPECT_EQ(fetch(h, nullptr, nullptr), 0);
}

TEST_F(SennetStandin, DigitalLinesReadInputsAndKeepOutputs) {
  ASSERT_EQ(load("sennet a din=0x6\nsennet b variant=20\n"), 0);
  const int16_t h = open(), eight = open();
  int32_t levels = -1;
  ASSERT_NE(single(h, 0, 0, 0, 0, nullptr, &levels), 0);
  EXPECT_EQ(levels, 0x6);
  // Line 0 as an output set high, the others inputs.
  ASSERT_NE(digital(h, 0x1, 0x1, 1), 0);
  ASSERT_NE(single(h, 0, 0, 0, 0, nullptr, &levels), 0);
  EXPECT_EQ(levels, 0x7);
  EXPECT_EQ(line(h, 5), "Outputs 0x1");
  EXPECT_EQ(single(eight, 0, 0, 0, 0, nullptr, &levels), 0) << "8-input units have no digital lines";
  EXPECT_EQ(single(h, 1, 0, 0, 0, nullptr, &levels), 0);
}

TEST_F(SennetStandin, StreamsSamplesInInputOrderWithTheDigitalWordFirst) {
  ASSERT_EQ(load("sennet a level=1 step=0.5 din=0x3\n"), 0);
  const int16_t h = open();
  ASSERT_NE(set_channel(h, 1, 1, 0, 1), 0);
  ASSERT_NE(set_channel(h, 3, 1, 6, 1), 0);
  ASSERT_NE(digital(h, 0xC, 0, 1), 0);
  ASSERT_NE(interval(h, 100, 0), 0);
  int16_t n = 0;
  ASSERT_NE(enabled(h, &n), 0);
  EXPECT_EQ(n, 2);
  ASSERT_NE(run(h, 10000, 2), 0);
  EXPECT_EQ(ready(h), 0);
  clock_.advance(350);
  EXPECT_NE(ready(h), 0);
  int32_t buf[3 * 500] = {};
  int16_t over = -1;
  ASSERT_EQ(values(h, buf, &over, 500), 3);
  EXPECT_EQ(over, 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(buf[3 * k], 0x3) << "digital word of sample " << k;
    EXPECT_EQ(buf[3 * k + 1], std::lround((1 + 0.5 * k) / 2500.0 * full)) << k;
    EXPECT_EQ(buf[3 * k + 2], std::lround((3 + 0.5 * k) / 39.0625 * full)) << k;
  }
  EXPECT_EQ(values(h, buf, &over, 500), 0) << "nothing new";
  clock_.advance(10000);
  EXPECT_EQ(values(h, buf, &over, 500), 100) << "a call copies what it is allowed";
  EXPECT_NE(stop(h), 0);
  EXPECT_EQ(values(h, buf, &over, 500), 0);
  EXPECT_EQ(values(h, nullptr, &over, 500), 0);
}

TEST_F(SennetStandin, ADetachedUnitFailsUntilItArrivesAndIsOpenedAgain) {
  std::atomic<int> arrivals{0};
  const int listener = platform::usb::add_arrival_listener([&](const std::string& path) {
    if (path.find("pid_1003") != std::string::npos) ++arrivals;
  });
  ASSERT_EQ(load("sennet a serial=SN7\nat 100 a detach\nat 200 a attach\n"), 0);
  const int16_t h = open();
  ASSERT_GT(h, 0);
  ASSERT_NE(set_channel(h, 1, 1, 0, 1), 0);
  clock_.advance(100);
  ASSERT_TRUE(eventually([&] { return line(h, 8) == "8"; }));
  EXPECT_EQ(collect(h, 1, 0, 0, 1), 0);
  EXPECT_EQ(open(), 0) << "not on the bus";
  clock_.advance(100);
  ASSERT_TRUE(eventually([&] { return arrivals.load() == 1; }));
  const int16_t again = open();
  EXPECT_GT(again, 0);
  EXPECT_NE(again, h);
  EXPECT_EQ(line(again, 4), "SN7");
  EXPECT_EQ(line(again, 8), "0");
  platform::usb::remove_arrival_listener(listener);
}

TEST_F(SennetStandin, ARunsSimulationFileReachesTheDriverTheBindingLoads) {
  // The platform loads the file's "sennet" family by its own name; the
  // driver loaded by its file name serves the same units.
  const std::string path = ::testing::TempDir() + "sennet_run_" + std::to_string(getpid()) + ".txt";
  std::ofstream(path) << "usb other pid=0x100C\nsennet a serial=SNRUN variant=20\n";
  ASSERT_TRUE(platform::simfile::load(path));
  EXPECT_NE(platform::simfile::loaded_families().find("sennet"), std::string::npos);
  const int16_t h = open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(line(h, 4), "SNRUN");
}

TEST_F(SennetStandin, RefusesAFileItDoesNotUnderstand) {
  ASSERT_EQ(load("sennet a serial=SN1\n"), 0);
  EXPECT_EQ(load("sennet b level=lots\n"), 2);
  EXPECT_EQ(load("sennet b\nat soon b detach\n"), 2);
  EXPECT_EQ(load("sennet driver version=1.0\n"), 2);
  // The refused files changed nothing.
  const int16_t h = open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(line(h, 4), "SN1");
}

}  // namespace
