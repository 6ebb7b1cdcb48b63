// The parallel-port converters' bindings against their real drivers (loaded
// by file name from the program folder) and the simulated units on a
// simulated LPT port or behind a simulated USB-to-parallel-port adapter.
#include "app/bindings/classic/parallel_binding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/bindings.h"
#include "app/core/convtable.h"
#include "app/core/datafile_test_util.h"
#include "app/core/devices.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/sampling.h"
#include "platform/testing/fast_clock.h"
#include "platform/testing/script.h"
#include "platform/ui/ui.h"
#include "sim/parallel/families/families.h"
#include "sim/parallel/sim_parallel.h"
#include "sim/usb/parport_adapter.h"
#include "sim/usb/parport_families.h"

namespace {

namespace ids = sim::usb::ppadapter_ids;

// The parallel bindings' own settings sections, as the settings file's
// load and save reach them.
void device_load_settings() {
  dravo_device_load_settings();
  telva_device_load_settings();
  quarn_device_load_settings();
  ebbla_device_load_settings();
}
void device_save_settings() {
  dravo_device_save_settings();
  telva_device_save_settings();
  quarn_device_save_settings();
  ebbla_device_save_settings();
}

// One converter of each binding, how it is simulated and what it reads.
struct converter {
  const char* name;
  int type_code;
  const char* family;            // the family's register model and its words
  std::vector<std::string> words;
  uint16_t release;              // the adapter firmware of the family
  int channel;                   // the measured channel
  int range;                     // the measure's range index (Dravo)
  float want;                    // its reading
};

// Dravo channel A carries +1000 mV (2 V range); Telva channel 3 reads
// 3 x 256 of 4095 at 2.5 V; Quarn's 12-bit unipolar input reads 3000 of
// 4095 at 5 V; Ebbla's temperature channel 6 reads 25.0 degrees C at 2048.
const converter converters[] = {
    {"Dravo", 14, "dravo", {}, ids::dravo, 0, 7, 1.0f},
    {"Telva", 8, "telva", {"variant=113"}, ids::telva, 3, 0, float(768 * 2.5 / 4095)},
    {"Quarn", 9, "quarn", {"model=12"}, ids::quarn12, 0, 0, float(3000 * 5.0 / 4095)},
    {"Ebbla", 20, "ebbla", {"ch6=2048"}, ids::telva, 6, 0, 25.0f},
};

void PrintTo(const converter& c, std::ostream* os) { *os << c.name; }

class ParallelBinding : public datafile_testing::DataFileTest, public ::testing::WithParamInterface<converter> {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    board_ = sim::parallel::board::install();
    board_->port(1)->set_counter(sim::parallel::counter_mode::stepped, 1000, 100, 10);
    board_->port(2)->set_base_address(0x278);
    board_->port(2)->set_counter(sim::parallel::counter_mode::stepped, 1000, 100, 10);
    bus_ = sim::usb::bus::install();
  }
  void TearDown() override {
    device_close_all();
    param_table_clear();
    converter_count = 0;
    if (unit_) bus_->detach(unit_);
    unit_.reset();
    adapter_.reset();
    sim::usb::bus::uninstall();
    sim::parallel::board::uninstall();
    sampling = sampling_settings{};
    DataFileTest::TearDown();
  }

  std::shared_ptr<sim::parallel::unit_model> model(std::vector<std::string> extra = {}) const {
    std::vector<std::string> words = GetParam().words;
    words.insert(words.end(), extra.begin(), extra.end());
    std::string error;
    auto m = sim::parallel::make_unit_model(GetParam().family, words, error);
    EXPECT_TRUE(m) << error;
    return m;
  }
  void plug_lpt(int lpt, const std::shared_ptr<sim::parallel::unit_model>& m) {
    sim::parallel::unit_model::attach(*board_->port(lpt), m);
  }
  void plug_adapter(const std::shared_ptr<sim::parallel::unit_model>& m) {
    sim::usb::ppadapter::options o;
    o.release = GetParam().release;
    o.replug_ms = 200;
    adapter_ = std::make_shared<sim::usb::ppadapter>(o);
    adapter_->set_family(sim::usb::behind_adapter(m));
    unit_ = sim::usb::ppadapter::attach(*bus_, adapter_);
  }

  int open(int row, int port) {
    if (converter_count < row + 1) converter_count = row + 1;
    return device_open(row, GetParam().type_code, port);
  }
  parallel_binding::settings& block(int row) {
    return *static_cast<parallel_binding::settings*>(converter_table[row].settings);
  }
  // One measure of the converter's channel on row `row`, feeding a new parameter.
  int add_measure(int row, int kind = 0, int channel = -1) {
    parallel_binding::settings& s = block(row);
    parallel_binding::measure& m = s.measures[s.count++];
    m.channel = channel >= 0 ? channel : GetParam().channel;
    m.range = GetParam().range;
    m.kind = kind;
    m.scan_time = 20000;
    m.param_no = define_param("m");
    s.list_changed = 1;
    return m.param_no;
  }
  static int define_param(const char* name) {
    param_range r;
    std::snprintf(r.units, sizeof r.units, "V");
    r.width = 7;
    r.places = 3;
    r.min = -100;
    r.max = 100;
    int n = 0;
    EXPECT_EQ(param_define(r, 0, name, n), 1);
    return n;
  }

  float want(int) const { return GetParam().want; }

  static bool reads(int param, float want, float tolerance = 0.01f) {
    const param_record* r = param_slot(param);
    return r && r->reading_valid && std::abs(r->last_reading - want) <= tolerance;
  }
  static bool invalid(int param) {
    const param_record* r = param_slot(param);
    return r && !r->reading_valid;
  }
  // Sampling passes until the condition holds (at most `ms` real ms).
  static bool request_until(const std::function<bool()>& cond, int ms = 15000,
                            const std::function<void()>& pass = device_request) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  platform::testing::fast_clock clock_{4};
  std::shared_ptr<sim::parallel::board> board_;
  std::shared_ptr<sim::usb::bus> bus_;
  std::shared_ptr<sim::usb::ppadapter> adapter_;
  std::shared_ptr<sim::usb::unit> unit_;
};

TEST_P(ParallelBinding, OpensOnItsPortAndReadsTheModelsSignalSinglyAndByMeasures) {
  plug_lpt(1, model());
  platform::clock::set_source(&clock_);
  ASSERT_EQ(open(0, 1), 1) << converter_table[0].status_text;
  EXPECT_STREQ(converter_table[0].status_text, "");
  const float expected = want(1);
  const int p = add_measure(0);
  sampling.mode = 1;
  sampling.time_units = units_ms;
  sampling.interval = 100;  // quick: single readings
  ASSERT_TRUE(sampling_is_quick());
  EXPECT_TRUE(request_until([&] { return reads(p, expected); })) << param_slot(p)->last_reading << " " << expected
                                                                 << " " << block(0).measures[0].scaling;
  param_store_reading(p, -123, 0);
  sampling.time_units = units_s;  // the measure cycle, one short block per measure
  sampling.interval = 1;
  EXPECT_TRUE(request_until([&] { return reads(p, expected); })) << param_slot(p)->last_reading << " " << expected;
}

TEST_P(ParallelBinding, ReadsBehindTheAdapterAndAgainAfterTheAdapterWasLost) {
  plug_adapter(model());
  ASSERT_EQ(open(0, 101), 1) << converter_table[0].status_text;
  EXPECT_EQ(converter_table[0].is_streaming, 1);
  const float expected = want(101);
  const int p = add_measure(0);
  sampling.mode = 0;
  EXPECT_TRUE(request_until([&] { return reads(p, expected); })) << param_slot(p)->last_reading << " " << expected;
  // The adapter leaves the bus: the readings are invalid, the row says why.
  bus_->detach(unit_);
  EXPECT_TRUE(request_until([&] { return invalid(p); }));
  EXPECT_STRNE(converter_table[0].status_text, "");
  // It comes back: the binding opens it again and reads on.
  unit_ = sim::usb::ppadapter::attach(*bus_, adapter_);
  EXPECT_TRUE(request_until([&] { return reads(p, expected); }, 30000)) << converter_table[0].status_text;
  EXPECT_STREQ(converter_table[0].status_text, "");
}

TEST_P(ParallelBinding, StreamsEveryMeasureInFastSampling) {
  plug_adapter(model());
  ASSERT_EQ(open(0, 101), 1) << converter_table[0].status_text;
  const float expected = want(101);
  const int p = add_measure(0);
  sampling.mode = 2;
  EXPECT_TRUE(request_until([&] { return reads(p, expected); }, 15000, device_collect))
      << param_slot(p)->last_reading << " " << expected;
  EXPECT_EQ(block(0).streaming, 1);
  device_stop_streaming();
  EXPECT_EQ(block(0).streaming, 0);
}

TEST_P(ParallelBinding, AMissingOrTooOldDriverIsTheRowsStatusAndNothingOpens) {
  plug_lpt(1, model());
  platform::fs::set_program_folder(path("empty") + "/");
  EXPECT_EQ(open(0, 1), 0);
  EXPECT_NE(std::string(converter_table[0].status_text).find("not found"), std::string::npos)
      << converter_table[0].status_text;
  EXPECT_EQ(converter_table[0].is_open, 0);
  EXPECT_NE(converter_table[0].settings, nullptr) << "the settings of an absent converter survive";
  platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
  // A port no driver takes.
  device_close(0);
  EXPECT_EQ(open(0, 7), 0);
  EXPECT_STREQ(converter_table[0].status_text, "Invalid port");
}

TEST_P(ParallelBinding, SettingsSavedAndLoadedGiveTheSameMeasuresAndBadValuesAreClamped) {
  plug_lpt(1, model());
  ASSERT_EQ(open(0, 1), 1) << converter_table[0].status_text;
  sampling.mode = 1;
  const int p = add_measure(0, 1);
  const parallel_binding::measure saved = block(0).measures[0];
  device_save_settings();
  block(0).count = 0;
  device_load_settings();
  ASSERT_EQ(block(0).count, 1);
  EXPECT_EQ(block(0).measures[0].param_no, p);
  EXPECT_EQ(block(0).measures[0].channel, saved.channel);
  EXPECT_EQ(block(0).measures[0].kind, 1);
  EXPECT_EQ(block(0).measures[0].scan_time, saved.scan_time);
  // A damaged section: too many measures, kinds and times out of range.
  profile_write_int("Unit 1", "NoOfMeasures", 500);
  profile_write_int("Unit 1 Measure 1", "Measurement", 9);
  profile_write_long("Unit 1 Measure 1", "ScanTime", -5);
  profile_write_int("Unit 1 Measure 1", "Range", 99);
  profile_write_int("Unit 1 Measure 1", "ParamNo", 9999);
  profile_write_int("Unit 1 Measure 1", "Channel", 99);
  device_load_settings();
  const parallel_binding::settings& s = block(0);
  // A channel the unit does not have: the Ebbla measure is left out (the
  // nine after it, without sections, read as defaults), the others take
  // the unit's last channel.
  if (GetParam().type_code == 20) {
    EXPECT_EQ(s.count, 9);
    for (int i = 0; i < s.count; ++i) EXPECT_EQ(s.measures[i].channel, 1) << i;
    return;
  }
  EXPECT_LE(s.measures[0].channel, GetParam().type_code == 8 ? 11 : 1);
  EXPECT_LE(s.count, GetParam().type_code == 8 ? 22 : 10);
  EXPECT_LE(s.measures[0].kind, 3);
  EXPECT_GT(s.measures[0].scan_time, 0);
  EXPECT_LE(s.measures[0].range, 10);
  EXPECT_LE(s.measures[0].param_no, param_max);
  // Sampling still runs on them.
  for (int i = 0; i < 5; ++i) device_request();
}

TEST_P(ParallelBinding, TheBlockSettingsAreClampedOnLoad) {
  plug_lpt(1, model());
  ASSERT_EQ(open(0, 1), 1) << converter_table[0].status_text;
  sampling.mode = 3;
  profile_write_long("Unit 1", "NoOfSamples", 99999999);
  profile_write_long("Unit 1", "TotalTime", -1);
  profile_write_int("Unit 1", "Source", 77);
  profile_write_int("Unit 1", "Delay", 500);
  profile_write_int("Unit 1", "RangeA", 40);
  profile_write_int("Unit 1", "AutoTriggerMs", 0);
  device_load_settings();
  const parallel_binding::settings& s = block(0);
  EXPECT_LE(s.no_of_samples, 1000000);
  EXPECT_GE(s.total_time, 100);
  EXPECT_LE(s.source, 22);
  EXPECT_EQ(s.delay, 100);
  EXPECT_LE(s.range_a, 10);
  EXPECT_EQ(s.auto_trigger_ms, 100);
}

// The measurement list and details dialogs, driven as a user would: a
// measure added with a scan time below its bound and edited to one above
// (both held to the bounds), then deleted; a picture of each dialog.
struct dialog_ids {
  int list, details, scan_min;
};
dialog_ids ids_of(int type_code) {
  switch (type_code) {
    case 14: return {2045, 2044, 10};
    case 8: return {1040, 2034, 200};
    case 9: return {2055, 2054, 100};
    default: return {2083, 2087, 200};
  }
}

TEST_P(ParallelBinding, TheMeasurementDialogsHoldTheScanTimeToItsBounds) {
  plug_lpt(1, model());
  ASSERT_EQ(open(0, 1), 1) << converter_table[0].status_text;
  sampling.mode = 1;
  converter_current = 0;
  const dialog_ids d = ids_of(GetParam().type_code);
  const std::string dir = ::testing::TempDir() + "parallel-dialogs/";
  std::filesystem::create_directories(dir);
  const std::string l = std::to_string(d.list), m = std::to_string(d.details);
  const std::string pic = dir + GetParam().name + "-";
  platform::testing::with_script(
      "dialog " + l + " press 901\n"
      "dialog " + m + " set 901 Input\n"
      "dialog " + m + " set 904 " + std::to_string(d.scan_min - 1) + "\n"
      "snapshot " + m + " " + pic + m + ".png\n"
      "dialog " + m + " press 1\n"
      "snapshot " + l + " " + pic + l + ".png\n"
      "dialog " + l + " press 2\n",
      [&] { return device_setup(nullptr); });
  ASSERT_EQ(block(0).count, 1);
  EXPECT_EQ(block(0).measures[0].scan_time, d.scan_min) << "below the bound: held to it";
  EXPECT_STREQ(param_name(block(0).measures[0].param_no), "Input");
  EXPECT_EQ(block(0).list_changed, 1);
  platform::testing::with_script(
      "dialog " + l + " dblclick 903 0\n"
      "dialog " + m + " set 904 60000001\n"
      "dialog " + m + " press 1\n"
      "dialog " + l + " press 1\n",
      [&] { return device_setup(nullptr); });
  EXPECT_EQ(block(0).measures[0].scan_time, 60000000) << "above the bound: held to it";
  platform::testing::with_script("dialog " + l + " select 903 0\ndialog " + l + " press 905\ndialog " + l + " press 1\n",
                                 [&] { return device_setup(nullptr); });
  EXPECT_EQ(block(0).count, 0);
  EXPECT_TRUE(std::filesystem::exists(pic + m + ".png"));
  std::printf("dialog pictures in %s\n", dir.c_str());
}

// The block and trigger dialogs of the first row, driven as a user would:
// a channel given a parameter, a number of samples below its bound refused
// (the bound put in its place), then accepted within the bounds; in the
// trigger dialog a delay and an auto-trigger time beyond their bounds held
// to them; a picture of each dialog.
struct block_ids {
  int block, channel, trigger;
  const char* choose;  // the script lines that give the channel its parameter
  int slot;
};
block_ids block_ids_of(int type_code) {
  switch (type_code) {
    case 14: return {2046, 0, 2047, "dialog 2046 select 905 7\ndialog 2046 set 901 Volts\n", 0};
    case 8: return {2050, 2051, 2049, "dialog 2050 select 903 2\ndialog 2050 press 907\ndialog 2051 set 901 Volts\ndialog 2051 press 1\n", 2};
    case 9: return {2056, 0, 2057, "dialog 2056 set 901 Volts\n", 0};
    default: return {2085, 2086, 2080, "dialog 2085 select 903 5\ndialog 2085 press 907\ndialog 2086 set 901 Volts\ndialog 2086 press 1\n", 5};
  }
}

TEST_P(ParallelBinding, TheBlockAndTriggerDialogsHoldTheirValuesToTheirBounds) {
  plug_lpt(1, model());
  ASSERT_EQ(open(0, 1), 1) << converter_table[0].status_text;
  sampling.mode = 3;
  const block_ids d = block_ids_of(GetParam().type_code);
  const std::string dir = ::testing::TempDir() + "parallel-dialogs/";
  std::filesystem::create_directories(dir);
  const std::string b = std::to_string(d.block), t = std::to_string(d.trigger);
  const std::string pic = dir + GetParam().name + "-";
  platform::ui::clear_shown_boxes();
  platform::testing::with_script(
      std::string(d.choose) +
      "dialog " + b + " set 914 5\n"
      "dialog " + b + " set 910 20000\n"
      "dialog " + b + " press 1\n"
      "dialog " + b + " set 914 200\n"
      "snapshot " + b + " " + pic + b + ".png\n"
      "answer yes\n"
      "dialog " + b + " press 1\n",
      [&] { return device_setup(nullptr); });
  const parallel_binding::settings& s = block(0);
  ASSERT_NE(s.param_no[d.slot], 0);
  EXPECT_STREQ(param_name(s.param_no[d.slot]), "Volts");
  bool refused = false;
  for (const auto& box : platform::ui::shown_boxes()) refused |= box.text.find("out of range") != std::string::npos;
  EXPECT_TRUE(refused) << "5 samples are below the bound of 10";
  EXPECT_GE(s.no_of_samples, 10);
  EXPECT_GT(s.total_time, 0);
  platform::testing::with_script(
      "dialog " + b + " press 1001\n"
      "dialog " + t + " set 915 500\n"
      "dialog " + t + " set 901 50\n"
      "dialog " + t + " check 912\n"
      "snapshot " + t + " " + pic + t + ".png\n"
      "dialog " + t + " press 1\n"
      "dialog " + b + " press 2\n",
      [&] { return device_setup(nullptr); });
  EXPECT_EQ(s.delay, 100);
  EXPECT_EQ(s.auto_trigger_ms, 100);
  EXPECT_EQ(s.trigger, 1);
  EXPECT_TRUE(std::filesystem::exists(pic + b + ".png"));
  EXPECT_TRUE(std::filesystem::exists(pic + t + ".png"));
}

// A row whose unit did not open still has its block settings and dialog;
// the unit gives no achievable time then, and the dialog says so and stays
// open rather than dividing by it.
TEST_P(ParallelBinding, TheBlockDialogOfAUnitThatDidNotOpenKeepsItsValues) {
  ASSERT_EQ(open(0, 3), 0);  // LPT3 has no base address: the port is not found
  EXPECT_NE(std::string(converter_table[0].status_text).find("LPT3"), std::string::npos)
      << converter_table[0].status_text;
  ASSERT_NE(converter_table[0].settings, nullptr);
  sampling.mode = 3;
  const block_ids d = block_ids_of(GetParam().type_code);
  parallel_binding::settings& s = block(0);
  s.range_a = 7;
  s.param_no[d.slot] = define_param("Volts");
  s.total_time = 5000;
  s.no_of_samples = 50;
  const std::string b = std::to_string(d.block);
  platform::ui::clear_shown_boxes();
  platform::testing::with_script("dialog " + b + " set 914 100\ndialog " + b + " set 910 20000\ndialog " + b +
                                     " press 1\ndialog " + b + " press 2\n",
                                 [&] { return device_setup(nullptr); });
  bool said = false;
  for (const auto& box : platform::ui::shown_boxes()) said |= box.text.find("gives no time") != std::string::npos;
  EXPECT_TRUE(said);
  EXPECT_EQ(s.total_time, 5000);
  EXPECT_EQ(s.no_of_samples, 50);
}

INSTANTIATE_TEST_SUITE_P(Converters, ParallelBinding, ::testing::ValuesIn(converters),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what only some converters have ----

using ParallelBindingAlone = ParallelBinding;

// The block capture of the first row selects that row's unit: with a
// second unit of the same driver opened after it, the capture would
// otherwise run on the second unit.
TEST_P(ParallelBindingAlone, TheBlockPathsWorkOnTheFirstRowsUnit) {
  plug_lpt(1, model({"ch3=1000"}));
  plug_lpt(2, model({"ch3=3000"}));
  ASSERT_EQ(open(0, 1), 1) << converter_table[0].status_text;
  ASSERT_EQ(open(1, 2), 1) << converter_table[1].status_text;
  sampling.mode = 3;
  parallel_binding::settings& s = block(0);
  s.param_no[2] = define_param("block");
  device_request();  // row 1 is no block row; row 0 reads its unit
  EXPECT_TRUE(reads(s.param_no[2], float(1000 * 2.5 / 4095))) << param_slot(s.param_no[2])->last_reading;
}

INSTANTIATE_TEST_SUITE_P(Telva, ParallelBindingAlone, ::testing::Values(converters[1]),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelBindingHelpers, TheSampleCountOfAShortScanDoesNotOverflow) {
  EXPECT_EQ(parallel_binding::samples_for(60000000, 60000001), 999);
  EXPECT_EQ(parallel_binding::samples_for(500, 1000), 500);
  EXPECT_EQ(parallel_binding::samples_for(2000, 1000), 1000);
  EXPECT_EQ(parallel_binding::samples_for(500, 0), 1000);
}

// The value a driver gives for a reading it cannot make is invalid in
// every path, streamed values included.
TEST(ParallelBindingHelpers, TheNoValueMarkIsAnInvalidReading) {
  EXPECT_EQ(parallel_binding::driver_reading(parallel_binding::no_value, 10), READING_INVALID);
  EXPECT_FLOAT_EQ(parallel_binding::driver_reading(-32767, 10), -3276.7f);
  EXPECT_FLOAT_EQ(parallel_binding::driver_reading(250, 0), 250.0f);
}

}  // namespace
