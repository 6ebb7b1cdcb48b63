// The USB Frell driver's stand-in through its exports, loaded by file name
// as the binding loads it, with its units from a simulation file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "drivers/outside/usbfrell.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"

namespace {

namespace pd = platform::dynlib;
namespace pk = platform::clock;
namespace uf = usbfrell_driver;

// Loads the shared library, feeds it units from a text file and checks the results of its C entry
// points. SetUp puts the manual clock in place before the library is loaded, so cycles complete
// when a test advances clock_. A test then calls load, opens a unit, sets its channels and starts
// the run, in that order, because a running unit refuses channel settings.
class UsbFrellStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    pk::set_source(&clock_);
    auto r = pd::load(std::string(TARVEL_BIN_DIR) + "/usbfrell.so");
    ASSERT_NE(r.lib, nullptr) << r.detail;
    lib_ = r.lib;
  }
  void TearDown() override {
    if (lib_) {
      // The stop function lives in the library, so it has to be called before the library is
      // freed. A failed load leaves lib_ null and skips both.
      pd::bind<void (*)()>(lib_, "tarvel_sim_stop")();
      pd::free(lib_);
    }
    // The clock is a member of the fixture, so the source must let go of it before the fixture is
    // destroyed.
    pk::set_source(nullptr);
  }
  template <typename F>
  F fn(const char* name) {
    F f = pd::bind<F>(lib_, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  int load(const std::string& text) {
    const std::string path = ::testing::TempDir() + "usbfrell_sim_" + std::to_string(getpid()) + ".txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // library opens it. The process id in the name keeps tests running at once apart.
    std::ofstream(path) << text;
    return pd::bind<int (*)(const char*)>(lib_, "tarvel_sim_load")(path.c_str());
  }
  float read(int16_t h, int16_t channel, int16_t filtered = 0) {
    float v = -1;
    EXPECT_EQ(fn<usbfrell_legacy_get_float_fn>("usb_frell_legacy_get_float")(h, &v, channel, filtered), 1) << channel;
    return v;
  }

  pk::manual_clock clock_{777};
  pd::library* lib_ = nullptr;
};

TEST_F(UsbFrellStandin, ExportsEveryEntryTheBindingBinds) {
  for (const char* name : uf::entry_names) EXPECT_NE(pd::symbol(lib_, name), nullptr) << name;
}

TEST_F(UsbFrellStandin, FillsTheInformationRecordOfTheDriverAndEachUnit) {
  ASSERT_EQ(load("usbfrell a serial=UF77\nusbfrell b variant=4\nusbfrell driver version=1.3.0.0\n"), 0);
  // The first two bytes give the record's size, low byte first: 40 here. The 20 used further down
  // is below record_size and is refused.
  uint8_t record[40] = {40, 0};
  auto info = fn<usbfrell_get_unit_info_fn>("usb_frell_get_unit_info");
  ASSERT_EQ(info(0, record), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(record + uf::record_version), "1, 3, 0, 0");
  const int16_t a = fn<usbfrell_open_unit_fn>("usb_frell_open_unit")();
  const int16_t b = fn<usbfrell_open_unit_fn>("usb_frell_open_unit")();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Both units of the file are open by now, so a third open finds none and returns 0.
  EXPECT_EQ(fn<usbfrell_open_unit_fn>("usb_frell_open_unit")(), 0);
  ASSERT_EQ(info(a, record), 1);
  EXPECT_EQ(record[uf::record_variant] | record[uf::record_variant + 1] << 8, 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(record + uf::record_serial), "UF77");
  ASSERT_EQ(info(b, record), 1);
  EXPECT_EQ(record[uf::record_variant], 4);
  char line[80];
  EXPECT_EQ(fn<usbfrell_get_unit_info2_fn>("usb_frell_get_unit_info2")(a, line, 80, 4), 4);
  EXPECT_STREQ(line, "UF77");
  uint8_t small[40] = {20, 0};
  EXPECT_EQ(info(a, small), 0) << "a record the caller did not size";
  EXPECT_EQ(info(a, nullptr), 0);
  char text[400];
  EXPECT_GT(fn<usbfrell_get_formatted_info_fn>("usb_frell_get_formatted_info")(a, text, 400), 0);
  EXPECT_NE(std::strstr(text, "UF77"), nullptr);
}

TEST_F(UsbFrellStandin, CompletesCyclesWithTheirTemperatures) {
  ASSERT_EQ(load("usbfrell a temp=20 cj=21.5 step=2 cycle=500\n"), 0);
  const int16_t h = fn<usbfrell_open_unit_fn>("usb_frell_open_unit")();
  auto set = fn<usbfrell_legacy_set_channel_fn>("usb_frell_legacy_set_channel");
  ASSERT_EQ(set(h, 0, 'K', 1, 0, 0), 1);
  ASSERT_EQ(set(h, 3, 'K', 1, 0, 0), 1);
  ASSERT_EQ(set(h, 5, 'X', 4, 0, 0), 1);
  EXPECT_EQ(set(h, 9, 'K', 1, 0, 0), 0);
  EXPECT_EQ(set(h, 1, 'Q', 1, 0, 0), 0);
  EXPECT_EQ(set(h, 1, 'K', 0, 0, 0), 0);
  ASSERT_EQ(fn<usbfrell_legacy_run_fn>("usb_frell_legacy_run")(h), 1);
  auto cycle = fn<usbfrell_legacy_get_cycle_fn>("usb_frell_legacy_get_cycle");
  int32_t n = -1;
  ASSERT_EQ(cycle(h, &n), 1);
  EXPECT_EQ(n, 0);
  // 1600 / 500 gives 3 completed cycles, numbered 0 to 2, so the reads below return the values of
  // cycle 2.
  clock_.advance(1600);
  ASSERT_EQ(cycle(h, &n), 1);
  EXPECT_EQ(n, 3);
  EXPECT_FLOAT_EQ(read(h, 0), 21.5f);
  EXPECT_FLOAT_EQ(read(h, 3), 20 + 3 + 2 * 2);  // cycle 2, the last completed
  // The step counts a tenth for type X: 5 + 2 x 2 / 10 = 5.4. The channel's factor of 4 plays no
  // part in an unfiltered read.
  EXPECT_FLOAT_EQ(read(h, 5), 5 + 2 * 0.2f);    // type X: millivolts
  // Filtered with factor 4 over cycles 0..2: 5, 5.05, 5.1375.
  EXPECT_NEAR(read(h, 5, 1), 5.1375, 1e-5);
  float v;
  EXPECT_EQ(fn<usbfrell_legacy_get_float_fn>("usb_frell_legacy_get_float")(h, &v, 2, 0), 0) << "channel not set";
}

TEST_F(UsbFrellStandin, ADetachedUnitAnswersWithError15) {
  ASSERT_EQ(load("usbfrell a\nat 100 a detach\n"), 0);
  const int16_t h = fn<usbfrell_open_unit_fn>("usb_frell_open_unit")();
  ASSERT_EQ(fn<usbfrell_legacy_run_fn>("usb_frell_legacy_run")(h), 1);
  auto last = fn<usbfrell_get_last_error_fn>("usb_frell_get_last_error");
  EXPECT_EQ(last(h), 0);
  clock_.advance(100);
  // The detach may take effect a little after the clock reaches 100, so this polls in real time
  // for up to about a second. The last error can still be asked of a gone unit, while the cycle
  // call below fails.
  for (int i = 0; i < 200 && last(h) != 15; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(last(h), uf::error_not_answering);
  int32_t n = 0;
  EXPECT_EQ(fn<usbfrell_legacy_get_cycle_fn>("usb_frell_legacy_get_cycle")(h, &n), 0);
  EXPECT_EQ(load("usbfrell a cycle=0\n"), 2);
}

}  // namespace
