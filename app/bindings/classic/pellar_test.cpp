// The Pellar converters' binding against the real pellar32 driver (loaded
// by file name from the program folder) and the simulated Pellar unit on
// LPT1 (through the Pellar kernel driver's requests) or behind the
// simulated USB-to-parallel-port adapter with its Pellar firmware.
#include "app/bindings/classic/pellar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/bindings.h"
#include "app/core/convtable.h"
#include "app/core/datafile.h"
#include "app/core/datafile_test_util.h"
#include "app/core/devices.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/profile/profile.h"
#include "platform/testing/fast_clock.h"
#include "platform/testing/script.h"
#include "sim/parallel/families/pellar.h"
#include "sim/parallel/sim_parallel.h"
#include "sim/usb/parport_adapter.h"
#include "sim/usb/parport_families.h"

namespace {

namespace ids = sim::usb::ppadapter_ids;
namespace sp = sim::parallel;
using pellar_binding::pellar_settings;

class PellarBinding : public datafile_testing::DataFileTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    board_ = sp::board::install();
    bus_ = sim::usb::bus::install();
  }
  void TearDown() override {
    device_close_all();
    param_table_clear();
    converter_count = 0;
    if (attached_) bus_->detach(attached_);
    attached_.reset();
    adapter_.reset();
    sim::usb::bus::uninstall();
    sp::board::uninstall();
    sampling = sampling_settings{};
    DataFileTest::TearDown();
  }
  int port() const { return GetParam(); }
  // A unit of `variant` on the test's port; the profile names its
  // generation so the adapter's open takes the right image at once.
  std::shared_ptr<sp::pellar_unit> plug(uint8_t variant) {
    unit_ = std::make_shared<sp::pellar_unit>(variant);
    if (port() > 100) {
      sim::usb::ppadapter::options o;
      o.release = variant == 13 ? ids::pellar1 : ids::pellar0;
      o.replug_ms = 200;
      adapter_ = std::make_shared<sim::usb::ppadapter>(o);
      adapter_->set_family(sim::usb::behind_adapter(unit_));
      attached_ = sim::usb::ppadapter::attach(*bus_, adapter_);
      platform::profile::write_system_string("PELLAR", "GateArray", variant == 13 ? "1" : "0");
    } else {
      sp::unit_model::attach(*board_->port(1), unit_);
    }
    return unit_;
  }
  int open(int row, int type_code) {
    if (converter_count < row + 1) converter_count = row + 1;
    return device_open(row, type_code, port());
  }
  pellar_settings& block(int row) { return *static_cast<pellar_settings*>(converter_table[row].settings); }
  static int define_param(const char* units = "V") {
    param_range r;
    std::snprintf(r.units, sizeof r.units, "%s", units);
    r.width = 7;
    r.places = 4;
    r.min = -1000;
    r.max = 1000;
    int n = 0;
    EXPECT_EQ(param_define(r, 0, "p", n), 1);
    return n;
  }
  int add_measure(int row, int channel, int range, int kind, int scan_us = 20000) {
    pellar_settings& s = block(row);
    parallel_binding::measure& m = s.measures[s.count++];
    m = parallel_binding::measure{channel, range, kind, scan_us, define_param(), 0, range};
    s.list_changed = 1;
    return m.param_no;
  }
  // Row 0's block in block-capture sampling: channel A (and B when its
  // range is set) with a parameter, auto-triggered after a second.
  pellar_settings& block_of(int32_t samples, int range_a, int range_b = 0) {
    sampling.mode = 3;
    pellar_settings& s = block(0);
    s.param_no[0] = define_param();
    if (range_b != 0) s.param_no[1] = define_param();
    s.range_a = range_a;
    s.range_b = range_b;
    s.acdc_a = s.acdc_b = 1;
    s.oversample = 1;
    s.no_of_samples = samples;
    s.auto_trigger = 1;
    s.auto_trigger_ms = 1000;
    return s;
  }
  // One block capture recorded into a fresh data file.
  void capture(const std::string& file) {
    create_file(file);
    recording = true;
    block_capture_running = true;
    device_block_capture(nullptr);
  }
  static bool reads(int param, float want, float tolerance) {
    const param_record* r = param_slot(param);
    return r && r->reading_valid && std::abs(r->last_reading - want) <= tolerance;
  }
  static bool invalid(int param) {
    const param_record* r = param_slot(param);
    return r && !r->reading_valid;
  }
  static bool request_until(const std::function<bool()>& cond, int ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      device_request();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::shared_ptr<sp::board> board_;
  std::shared_ptr<sim::usb::bus> bus_;
  std::shared_ptr<sim::usb::ppadapter> adapter_;
  std::shared_ptr<sim::usb::unit> attached_;
  std::shared_ptr<sp::pellar_unit> unit_;
};

TEST(PellarTables, RangesTimesAndSuffixes) {
  using namespace pellar_binding;
  EXPECT_EQ(range_for_span(10, 30), 4);     // 30 mV: the 50 mV range
  EXPECT_EQ(range_for_span(12, 15000), 12);  // 15 V: 20 V
  EXPECT_EQ(range_for_span(12, 8), 2);
  EXPECT_EQ(range_for_span(12, 1500), 9);    // 1.5 V: 2 V
  EXPECT_EQ(range_for_span(10, 99000), 12);  // wider than every range: the widest
  EXPECT_EQ(fit_range(10, 2, false), 4);  // 10 mV on a unit whose list starts at 50 mV
  EXPECT_EQ(fit_range(10, 0, true), 0);
  EXPECT_EQ(fit_range(12, 1, true), 2);
  EXPECT_EQ(time_text(20), "20 ns");
  EXPECT_EQ(time_text(20000), "20 us");
  EXPECT_EQ(time_text(2e7), "20 ms");
  EXPECT_EQ(time_text(2e10), "20 s");
  EXPECT_EQ(speed_suffix("Pelwin-100 V62 on LPT1"), 100);
  EXPECT_EQ(speed_suffix("Pelwin216 V62 on LPT1"), 0);
  const param_range r = range_record(8);
  EXPECT_STREQ(r.units, "V");
  EXPECT_EQ(r.max, 1.0f);
}

TEST_P(PellarBinding, OpensAndRefusesAnotherProductNamingBoth) {
  plug(8);  // a product-212 unit
  ASSERT_EQ(open(0, 17), 1) << converter_table[0].status_text;
  EXPECT_STREQ(converter_table[0].status_text, "");
  const pellar_settings& s = block(0);
  EXPECT_EQ(s.product, 212);
  EXPECT_EQ(s.speed_suffix, 200);  // "Pelwin-200 ..."
  EXPECT_GT(s.timebase_count, 3);
  EXPECT_EQ(s.full_scale, 2048);
  EXPECT_GT(s.max_samples, 0);
  // Its fastest timebase is at most 50 ns: ten ranges, from 50 mV.
  ASSERT_LE(s.timebases[0], 50);
  EXPECT_EQ(s.range_count, 10);
  EXPECT_EQ(converter_table[0].is_streaming, 0);
  device_close(0);

  EXPECT_EQ(open(0, 16), 0);
  const std::string text = converter_table[0].status_text;
  EXPECT_NE(text.find("200"), std::string::npos) << text;
  EXPECT_NE(text.find("212"), std::string::npos) << text;
  EXPECT_EQ(converter_table[0].is_open, 0);
  EXPECT_NE(converter_table[0].settings, nullptr);
}

TEST_P(PellarBinding, SingleReadingsAndMeasuresReadTheUnitsSignal) {
  auto unit = plug(6);  // product 200
  unit->set_value(0, 1024);  // channel A: half of the full-scale count
  ASSERT_EQ(open(0, 16), 1) << converter_table[0].status_text;
  const int dc = add_measure(0, 0, 8, 0);  // 1 V range
  sampling.mode = 1;
  sampling.time_units = units_ms;
  sampling.interval = 100;
  ASSERT_TRUE(sampling_is_quick());
  EXPECT_TRUE(request_until([&] { return reads(dc, 0.5f, 0.002f); })) << param_slot(dc)->last_reading;

  // The measure cycle: the fixed channel's mean, and on channel B's
  // sawtooth (16 x (99 - k mod 200) counts) its mean, its frequency and
  // its phase against A's opposite sawtooth.
  unit->set_value(0, std::nullopt);
  sampling.time_units = units_s;
  sampling.interval = 1;
  block(0).count = 0;
  const int mean = add_measure(0, 1, 8, 0);
  const int freq = add_measure(0, 1, 8, 3, 100);
  const int phase = add_measure(0, 1, 8, 4, 100);
  EXPECT_TRUE(request_until([&] { return reads(mean, -8.0f / 2048, 3.0f / 2048); })) << param_slot(mean)->last_reading;
  EXPECT_TRUE(request_until([&] { return param_slot(freq)->reading_valid && param_slot(phase)->reading_valid; }));
  // The timebase of a 100 us scan: the slowest from timebase 1 on whose
  // 2000 samples are shorter than it; the sawtooth's period is 200 samples.
  const pellar_settings& s = block(0);
  int t = 1;
  while (t + 1 < s.timebase_count && 2000.0 * s.timebases[t + 1] < 100e3) ++t;
  const float want_hz = float(1e9 / (200.0 * s.timebases[t]));
  EXPECT_NEAR(param_slot(freq)->last_reading, want_hz, want_hz * 0.02f);
  // The two sawtooths run opposite: far from in phase.
  EXPECT_GT(param_slot(phase)->last_reading, 90.0f);
  EXPECT_LT(param_slot(phase)->last_reading, 270.0f);
}

TEST_P(PellarBinding, BlockCaptureRecordsBothChannelsOnTheTimebase) {
  plug(6);
  ASSERT_EQ(open(0, 16), 1) << converter_table[0].status_text;
  pellar_settings& s = block_of(1000, 8, 8);
  s.timebase = 3;
  capture("block.dqx");
  ASSERT_EQ(datafile_hdr.samples_held, 1000u);
  const int32_t t = s.sample_time;
  ASSERT_GT(t, 0);
  EXPECT_EQ(s.timebases[3], t);
  EXPECT_EQ(datafile_hdr.time_units, 2);  // nanoseconds
  EXPECT_EQ(datafile_hdr.interval, uint32_t(t));
  // A and B are opposite sawtooths: their sum is -16 counts at every
  // sample, and A steps by 16 counts a sample.
  const float count = 1.0f / 2048;
  float last = 0;
  for (int32_t i = 0; i < 1000; ++i) {
    const auto [time, v] = read_record(i);
    ASSERT_EQ(time, i * t) << i;
    ASSERT_EQ(v.size(), 2u);
    ASSERT_NEAR(v[0] + v[1], -16 * count, 1e-6) << i;
    if (i > 0 && v[0] > last) {
      ASSERT_NEAR(v[0] - last, 16 * count, 1e-6) << i;
    }
    last = v[0];
  }
}

TEST_P(PellarBinding, TheBlockPathsSelectTheFirstRowsUnit) {
  if (port() > 100) GTEST_SKIP() << "one adapter on the bus";
  // Row 0 on LPT1 reads 1024 on A; row 1 on LPT2 reads -1024 and was
  // opened last, so it is the driver's current unit.
  auto first = plug(6);
  first->set_value(0, 1024);
  board_->port(2)->set_base_address(0x278);
  auto second = std::make_shared<sp::pellar_unit>(6);
  second->set_value(0, -1024);
  sp::unit_model::attach(*board_->port(2), second);
  ASSERT_EQ(open(0, 16), 1) << converter_table[0].status_text;
  converter_count = 2;
  ASSERT_EQ(device_open(1, 16, 2), 1) << converter_table[1].status_text;
  sampling.mode = 3;
  pellar_settings& s = block(0);
  s.param_no[0] = define_param();
  s.range_a = 8;
  s.acdc_a = 1;
  device_request();
  EXPECT_TRUE(reads(s.param_no[0], 0.5f, 0.002f)) << param_slot(s.param_no[0])->last_reading;
  ASSERT_EQ(device_open(1, 16, 2), 1);  // the second unit current again
  s.no_of_samples = 100;
  s.auto_trigger = 1;
  s.auto_trigger_ms = 1000;
  capture("two.dqx");
  ASSERT_EQ(datafile_hdr.samples_held, 100u);
  EXPECT_NEAR(read_record(50).second[0], 0.5f, 0.002f);
}

TEST_P(PellarBinding, SettingsSavedAndLoadedAndBadOnesClampedOrOff) {
  plug(6);
  ASSERT_EQ(open(0, 16), 1) << converter_table[0].status_text;
  sampling.mode = 1;
  const int p = add_measure(0, 1, 9, 4, 5000);
  block(0).measures[0].reference = 7;
  pellar_device_save_settings();
  EXPECT_EQ(profile_read_int("Unit 1 Measure 1", "PhaseReferenceRange", -9), 7);
  block(0).count = 0;
  pellar_device_load_settings();
  ASSERT_EQ(block(0).count, 1);
  const parallel_binding::measure& m = block(0).measures[0];
  EXPECT_EQ(m.param_no, p);
  EXPECT_EQ(m.channel, 1);
  EXPECT_EQ(m.range, 9);
  EXPECT_EQ(m.reference, 7);
  EXPECT_EQ(m.kind, 4);
  EXPECT_EQ(m.scan_time, 5000);
  // A measure written without a phase reference: it is the measure's range.
  profile_write_int("Unit 1", "NoOfMeasures", 2);
  profile_write_int("Unit 1 Measure 2", "Range", 11);
  pellar_device_load_settings();
  ASSERT_EQ(block(0).count, 2);
  EXPECT_EQ(block(0).measures[1].reference, 11);
  EXPECT_EQ(block(0).measures[1].channel, 0);
  EXPECT_EQ(block(0).measures[1].scan_time, 10000);
  // Out of every bound: the count to 10, a range to the unit's list (it
  // has no 10 mV range), the kind and channel to theirs.
  profile_write_int("Unit 1", "NoOfMeasures", 500);
  profile_write_int("Unit 1 Measure 1", "Range", 2);
  profile_write_int("Unit 1 Measure 1", "PhaseReferenceRange", 99);
  profile_write_int("Unit 1 Measure 1", "Measurement", 9);
  profile_write_int("Unit 1 Measure 1", "Channel", 7);
  profile_write_long("Unit 1 Measure 1", "ScanTime", -5);
  pellar_device_load_settings();
  EXPECT_EQ(block(0).count, 10);
  EXPECT_EQ(block(0).measures[0].range, 4);
  EXPECT_EQ(block(0).measures[0].reference, 12);
  EXPECT_EQ(block(0).measures[0].kind, 4);
  EXPECT_EQ(block(0).measures[0].channel, 1);
  EXPECT_EQ(block(0).measures[0].scan_time, 10);

  // Block mode: the keys in their order, saved and loaded; bad ones held.
  sampling.mode = 3;
  pellar_settings& s = block(0);
  s.param_no[0] = p;
  s.range_a = 6;
  s.range_b = 0;
  s.acdc_a = 0;
  s.timebase = 2;
  s.oversample = 4;
  s.no_of_samples = 700;
  s.threshold = -1.5f;
  pellar_device_save_settings();
  s.range_a = s.timebase = s.no_of_samples = s.param_no[0] = 0;
  pellar_device_load_settings();
  EXPECT_EQ(s.param_no[0], p);
  EXPECT_EQ(s.range_a, 6);
  EXPECT_EQ(s.acdc_a, 0);
  EXPECT_EQ(s.timebase, 2);
  EXPECT_EQ(s.oversample, 4);
  EXPECT_EQ(s.no_of_samples, 700);
  EXPECT_FLOAT_EQ(s.threshold, -1.5f);
  profile_write_int("Unit 1", "RangeA", 3);
  profile_write_int("Unit 1", "Timebase", 99);
  profile_write_int("Unit 1", "Oversample", 0);
  profile_write_long("Unit 1", "NoOfSamples", 2000000000);
  profile_write_int("Unit 1", "Source", -4);
  profile_write_string("Unit 1", "Threshold", "1e9");
  pellar_device_load_settings();
  EXPECT_EQ(s.range_a, 4);
  EXPECT_LT(s.timebase, s.timebase_count);
  EXPECT_EQ(s.oversample, 1);
  EXPECT_LE(s.no_of_samples, s.max_samples);
  EXPECT_EQ(s.source, 0);
  EXPECT_EQ(s.threshold, 20000.0f);
}

TEST_P(PellarBinding, ATriggerOnARangeTheUnitLacksCapturesNothing) {
  plug(6);
  ASSERT_EQ(open(0, 16), 1) << converter_table[0].status_text;
  // 10 mV: the unit has no such range, its full scale is 0.
  pellar_settings& s = block_of(100, 2);
  s.trigger = 1;
  s.source = 0;
  s.threshold = 1;
  capture("none.dqx");
  EXPECT_EQ(datafile_hdr.samples_held, 0u);
}

TEST_P(PellarBinding, ALongBlockOnASlowTimebaseKeepsItsSampleTimes) {
  plug(6);
  ASSERT_EQ(open(0, 16), 1) << converter_table[0].status_text;
  const int slowest = block(0).timebase_count - 1;
  const int64_t t = block(0).timebases[slowest];
  const int32_t n = std::min<int32_t>(block(0).max_samples, 20000);
  if (t * n <= INT32_MAX) GTEST_SKIP() << "no timebase slow enough for 31 bits of nanoseconds";
  pellar_settings& s = block_of(n, 8);
  s.timebase = slowest;
  s.trigger = 1;
  s.delay = -50;  // the block starts half its length before the trigger
  capture("long.dqx");
  ASSERT_EQ(datafile_hdr.samples_held, uint32_t(n));
  // The finest unit that holds the first time (the larger in size).
  const int64_t offset = -50 * t * n / 100;
  const block_time_unit u = block_time_unit_for(offset);
  EXPECT_EQ(datafile_hdr.time_units, uint32_t(u.units));
  EXPECT_EQ(datafile_hdr.interval, uint32_t(t / u.ns_per_unit));
  for (int32_t j : {0, n / 2, n - 1}) EXPECT_EQ(read_record(j).first, int32_t((j * t + offset) / u.ns_per_unit)) << j;
}

TEST_P(PellarBinding, AUnitLostIsInvalidAndReadsAgainOnceBack) {
  auto unit = plug(6);
  unit->set_value(0, 1024);
  ASSERT_EQ(open(0, 16), 1) << converter_table[0].status_text;
  const int dc = add_measure(0, 0, 8, 0);
  sampling.mode = 0;
  EXPECT_TRUE(request_until([&] { return reads(dc, 0.5f, 0.002f); })) << param_slot(dc)->last_reading;
  if (port() > 100) bus_->detach(attached_);
  else board_->port(1)->plug(nullptr);
  EXPECT_TRUE(request_until([&] { return invalid(dc); }, 90000));
  EXPECT_STRNE(converter_table[0].status_text, "");
  if (port() > 100) attached_ = sim::usb::ppadapter::attach(*bus_, adapter_);
  else sp::unit_model::attach(*board_->port(1), unit);
  EXPECT_TRUE(request_until([&] { return reads(dc, 0.5f, 0.002f); }, 90000)) << converter_table[0].status_text;
  EXPECT_STREQ(converter_table[0].status_text, "");
}

TEST_P(PellarBinding, TheMeasurementDialogsOfferTheUnitsRangesAndHoldTheScanTime) {
  if (port() > 100) GTEST_SKIP() << "the dialogs do not depend on the port";
  plug(6);  // ten ranges, from 50 mV
  ASSERT_EQ(open(0, 16), 1) << converter_table[0].status_text;
  sampling.mode = 1;
  sampling.time_units = units_s;
  sampling.interval = 1;
  converter_current = 0;
  const std::string dir = ::testing::TempDir() + "pellar-dialogs/";
  std::filesystem::create_directories(dir);
  // A phase of channel B on its 2 V range (position 5 of the list without
  // "off") against A's 200 mV (position 2); a scan time below the bound.
  platform::testing::with_script(
      "dialog 2038 press 901\n"
      "dialog 2037 set 901 Phase\n"
      "dialog 2037 select 928 1\n"
      "dialog 2037 select 902 4\n"
      "dialog 2037 select 926 5\n"
      "dialog 2037 select 927 2\n"
      "dialog 2037 set 904 5\n"
      "snapshot 2037 " + dir + "2037.png\n"
      "dialog 2037 press 1\n"
      "snapshot 2038 " + dir + "2038.png\n"
      "dialog 2038 press 1\n",
      [&] { return device_setup(nullptr); });
  ASSERT_EQ(block(0).count, 1);
  const parallel_binding::measure& m = block(0).measures[0];
  EXPECT_EQ(m.channel, 1);
  EXPECT_EQ(m.kind, 4);
  EXPECT_EQ(m.range, 9);
  EXPECT_EQ(m.reference, 6);
  EXPECT_EQ(m.scan_time, 10) << "below the bound: held to it";
  EXPECT_STREQ(param_name(m.param_no), "Phase");
  EXPECT_STREQ(param_slot(m.param_no)->input_range.units, "\xB0");
  EXPECT_EQ(block(0).list_changed, 1);
  // Quick sampling offers the mean only: the phase measure becomes one.
  sampling.time_units = units_ms;
  sampling.interval = 100;
  platform::testing::with_script(
      "dialog 2038 dblclick 903 0\n"
      "dialog 2037 set 904 60000001\n"
      "snapshot 2037 " + dir + "2037-quick.png\n"
      "dialog 2037 press 1\n"
      "dialog 2038 press 1\n",
      [&] { return device_setup(nullptr); });
  EXPECT_EQ(block(0).measures[0].kind, 0);
  EXPECT_EQ(block(0).measures[0].scan_time, 60000000) << "above the bound: held to it";
  EXPECT_TRUE(std::filesystem::exists(dir + "2037.png"));
  std::printf("dialog pictures in %s\n", dir.c_str());
}

TEST_P(PellarBinding, TheBlockAndTriggerDialogsHoldTheirValuesToTheirBounds) {
  if (port() > 100) GTEST_SKIP() << "the dialogs do not depend on the port";
  plug(6);
  ASSERT_EQ(open(0, 16), 1) << converter_table[0].status_text;
  sampling.mode = 3;
  const std::string dir = ::testing::TempDir() + "pellar-dialogs/";
  std::filesystem::create_directories(dir);
  // Channel A on 1 V (position 5 of the list with "off"), B off; 5 samples
  // (below the bound), oversample 40 (above it); a threshold beyond its
  // bound is refused and keeps the old one.
  platform::testing::with_script(
      "dialog 2039 select 905 5\n"
      "dialog 2039 set 901 Volts\n"
      "dialog 2039 select 913 2\n"
      "dialog 2039 set 914 5\n"
      "dialog 2039 set 943 40\n"
      "dialog 2039 press 1001\n"
      "dialog 2040 set 910 20000\n"
      "dialog 2040 set 915 -100\n"
      "snapshot 2040 " + dir + "2040.png\n"
      "dialog 2040 press 1\n"
      "snapshot 2039 " + dir + "2039.png\n"
      "dialog 2039 press 1\n",
      [&] { return device_setup(nullptr); });
  const pellar_settings& s = block(0);
  EXPECT_EQ(s.range_a, 8);
  EXPECT_EQ(s.range_b, 0);
  ASSERT_NE(s.param_no[0], 0);
  EXPECT_STREQ(param_name(s.param_no[0]), "Volts");
  EXPECT_EQ(s.param_no[1], 0);
  EXPECT_EQ(s.timebase, 2);
  EXPECT_EQ(s.oversample, 16);
  EXPECT_EQ(s.no_of_samples, 10);
  EXPECT_EQ(s.threshold, 20000.0f);
  EXPECT_EQ(s.delay, -100);
  // Channel A off again: its parameter goes.
  platform::testing::with_script("dialog 2039 select 905 0\ndialog 2039 press 1\n",
                                 [&] { return device_setup(nullptr); });
  EXPECT_EQ(block(0).range_a, 0);
  EXPECT_EQ(block(0).param_no[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, PellarBinding, ::testing::Values(1, 101),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "Lpt1" : "Adapter"; });

}  // namespace
