// The USB Telva binding on the real UsbTelva driver and the simulated
// current unit: a row opened through the dispatch, readings of every
// sampling mode checked against the unit's signal (sample times from the
// driver in microseconds), a long scan that yields its reading, the
// settings sections saved and loaded, and the set-up dialogs.
#include "app/bindings/enumerated/usbtelva.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/bindings/enumerated/orrin_test_util.h"
#include "app/core/devices.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/testing/script.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

namespace {

using enumerated_testing::reading;
using enumerated_testing::run_until;
using enumerated_testing::UnitTest;
using platform::testing::with_script;

constexpr float full_scale = 4095;  // both variants

// USB TelvaB gives the raw counts.
uint16_t raw_of(int channel) { return uint16_t(channel * 200 + 3); }
float volts_of(int channel) { return float(raw_of(channel)) * 2.5f / full_scale; }

class UsbTelvaRow : public UnitTest {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    converter_count = 1;
    sampling.mode = 0;
  }
  void TearDown() override {
    for (int r = 0; r < converter_rows; ++r) usbtelva_device_close(r);
    usbtelva_device_drop_units();
    UnitTest::TearDown();
  }

  // Attaches a USB TelvaB with a fixed level per channel and opens it into `row`.
  std::shared_ptr<sim::usb::telva_unit> open_row(int row, const std::string& serial = "UT1/1", uint8_t variant = 4) {
    auto m = attach(serial, variant);
    m->set_signal([](int ch, uint64_t) { return raw_of(ch); });
    const int n = device_count_units(usbtelva_type_code);
    char text[80];
    for (int i = 0; i < n; ++i)
      if (device_unit_serial(usbtelva_type_code, i, text, sizeof text) && serial == text) {
        EXPECT_EQ(device_open_unit(usbtelva_type_code, i, row, 0), 1);
        device_keep_units(usbtelva_type_code, 1);
      }
    return m;
  }

  int add_measure(int row, int channel, uint32_t scan_us = 2000) {
    orrin_settings* s = usbtelva_record(row);
    EXPECT_NE(s, nullptr);
    orrin_measure& m = s->measures[s->measure_count++];
    m.channel = channel;
    m.scan_time = scan_us;
    char name[16];
    std::snprintf(name, sizeof name, "M%d", s->measure_count);
    m.param = define(name, "V", 3);
    s->restart = 1;
    return m.param;
  }
};

TEST_F(UsbTelvaRow, UnitsOpenByTheirVariantWithoutReconnection) {
  attach("UT9/9", 3);
  open_row(0, "UT1/1", 4);
  const converter_row& r = converter_table[0];
  EXPECT_EQ(r.type_code, usbtelva_type_code);
  EXPECT_STREQ(r.serial, "UT1/1");
  EXPECT_EQ(r.variant, usbtelva_variant_b);
  EXPECT_EQ(r.reconnect_proc, nullptr) << "a USB Telva row is never reconnected";
  orrin_settings* s = usbtelva_record(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->full_scale, 4095);
  EXPECT_EQ(s->channel_count, 11);
  EXPECT_EQ(s->output_count, 0);
  EXPECT_EQ(usbtelva_frame().free_unit_count(), 0) << "the other unit was dropped";

  // The other variant's unit, listed again: USB TelvaA, string 410.
  ASSERT_EQ(device_count_units(usbtelva_type_code), 1);
  char text[256];
  EXPECT_EQ(device_unit_variant(usbtelva_type_code, 0, text, sizeof text), usbtelva_variant_a);
  EXPECT_EQ(std::string(text), lang_text(410));
  device_close(0);
  usbtelva_device_drop_units();
  EXPECT_FALSE(usbtelva_frame().driver_loaded()) << "the driver goes with the last unit";
}

TEST_F(UsbTelvaRow, TheRealTimeRotationMeasuresEachChannel) {
  open_row(0);
  const int a = add_measure(0, 1);
  const int b = add_measure(0, 11);
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return reading(a) != 0 && reading(b) != 0; }));
  EXPECT_NEAR(reading(a), volts_of(1), 1e-4);
  EXPECT_NEAR(reading(b), volts_of(11), 1e-4);
}

// A scan longer than a second is not stopped before it can finish: on a
// unit that takes the block's whole time (the driver of testdata, on the
// real clock) the first capture of a 2-second scan gives its reading; a
// limit of 1000 ms from the start would stop it every time.
TEST_F(UsbTelvaRow, AScanOfTwoSecondsYieldsItsReading) {
  platform::clock::set_source(nullptr);
  platform::fs::set_program_folder(TARVEL_TESTS_DIR "/slow-usbtelva/");
  ASSERT_EQ(device_count_units(usbtelva_type_code), 1);
  ASSERT_EQ(device_open_unit(usbtelva_type_code, 0, 0, 1), 1);
  const int a = add_measure(0, 3, 2000000);
  orrin_settings* s = usbtelva_record(0);
  int starts = 0;
  uint32_t last_start = 0;
  const bool read = run_until(
      [&] {
        device_request();
        if (s->capture_running && s->capture_start != last_start) {
          ++starts;
          last_start = s->capture_start;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      },
      [&] { return reading(a) != 0; }, 6000);
  EXPECT_TRUE(read) << starts << " captures started";
  EXPECT_NEAR(reading(a), 1000 * 2.5f / full_scale, 1e-4);
  // The first capture gave the reading; the pass that stored it started the next.
  EXPECT_LE(starts, 2);
  device_close(0);
  platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
}

TEST_F(UsbTelvaRow, QuickSingleReadsAlsoWhileRecording) {
  sampling.mode = 1;
  sampling.time_units = units_ms;
  sampling.interval = 1;
  prefs.quick_sample_ms = 100;
  ASSERT_TRUE(sampling_is_quick());
  open_row(0);
  int params[5];
  for (int i = 0; i < 5; ++i) params[i] = add_measure(0, i + 1);
  device_request();
  EXPECT_EQ(usbtelva_record(0)->quick_position, 3) << "three measures a tick";
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(reading(params[i]), volts_of(i + 1), 1e-4);
  EXPECT_EQ(reading(params[3]), 0.0f);
  // Recording with a quick interval: every measure in one tick.
  create_file("quick.dqx");
  recording_start();
  for (int p : params) param_store_reading(p, 0.0f, 0);
  usbtelva_device_request(0);
  recording_stop();
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(reading(params[i]), volts_of(i + 1), 1e-4) << i;
}

TEST_F(UsbTelvaRow, LiveValuesAndABlockCaptureWithTheDriversTimes) {
  sampling.mode = 3;
  open_row(0);
  orrin_settings* s = usbtelva_record(0);
  const int a = define("C2", "V", 3);
  const int b = define("C5", "V", 3);
  s->channels[1] = {1, a, 0, 0};
  s->channels[4] = {1, b, 0, 0};
  device_request();
  EXPECT_NEAR(reading(a), volts_of(2), 1e-4);
  EXPECT_NEAR(reading(b), volts_of(5), 1e-4);

  s->samples = 200;
  s->total_time = 100000;
  s->delay = 0;
  create_file("block.dqx");
  device_block_capture(nullptr);
  ASSERT_EQ(datafile_hdr.samples_held, 200u);
  EXPECT_EQ(datafile_hdr.time_units, 3u) << "microseconds";
  EXPECT_EQ(datafile_hdr.interval, 500u);
  int32_t last = -1;
  for (uint32_t i = 0; i < 200; ++i) {
    const uint8_t* rec = block_cache_record(i, false);
    ASSERT_NE(rec, nullptr);
    EXPECT_GT(record_time(rec), last) << i;
    last = record_time(rec);
    ASSERT_NEAR(record_value(rec, 0), volts_of(2), 1e-4) << i;
    ASSERT_NEAR(record_value(rec, 1), volts_of(5), 1e-4) << i;
  }
  EXPECT_NEAR(double(last), 199 * 500.0, 500.0) << "the last sample near 99.5 ms";
}

TEST_F(UsbTelvaRow, QuickStreamingFeedsTheMeasures) {
  sampling.mode = 1;
  open_row(0);
  const int a = add_measure(0, 4);
  const int b = add_measure(0, 7);
  ASSERT_TRUE(run_until([] { device_collect(); }, [&] { return reading(a) > 0 && reading(b) > 0; }, 10000));
  EXPECT_NEAR(reading(a), volts_of(4), 1e-4);
  EXPECT_NEAR(reading(b), volts_of(7), 1e-4);
  EXPECT_EQ(usbtelva_record(0)->streaming_running, 1);
}

TEST_F(UsbTelvaRow, SettingsSectionsWithoutTheOrrinsOwnKeys) {
  sampling.mode = 1;
  open_row(0);
  add_measure(0, 2, 50000);
  add_measure(0, 9, 1500000);
  usbtelva_device_save_settings();
  EXPECT_EQ(profile_read_int("Unit 1", "NoOfMeasures", -1), 2);
  EXPECT_EQ(profile_read_long("Unit 1 Measure 2", "ScanTime", -1), 1500000);
  EXPECT_EQ(profile_read_int("Unit 1 Measure 2", "Channel", -1), 9);
  EXPECT_EQ(profile_read_int("Unit 1 Measure 1", "MeasurementAlarmOutputs", -1), -1);
  orrin_settings* s = usbtelva_record(0);
  s->measure_count = 0;
  s->measures[1] = {};
  usbtelva_device_load_settings();
  ASSERT_EQ(s->measure_count, 2);
  EXPECT_EQ(s->measures[1].scan_time, 1500000u);
  EXPECT_EQ(s->measures[1].channel, 9);
  // A channel beyond the unit's eleven reads as the last.
  profile_write_int("Unit 1 Measure 2", "Channel", 16);
  usbtelva_device_load_settings();
  EXPECT_EQ(s->measures[1].channel, 11);

  // Block capture: the block keys, without "StreamingTime".
  sampling.mode = 3;
  s->channels[0] = {1, define("B1", "V", 3), 0, 0};
  s->total_time = 500000;
  s->samples = 2000;
  usbtelva_device_save_settings();
  EXPECT_EQ(profile_read_long("Unit 1", "TotalTime", -1), 500000);
  EXPECT_EQ(profile_read_long("Unit 1", "StreamingTime", -1), -1);
  profile_write_long("Unit 1", "TotalTime", 5);
  profile_write_long("Unit 1", "NoOfSamples", 900000);
  usbtelva_device_load_settings();
  EXPECT_EQ(s->total_time, 1000) << "held to the block dialog's limits";
  EXPECT_EQ(s->samples, 100000);
}

TEST_F(UsbTelvaRow, TheMeasurementListAndTheBlockDialog) {
  sampling.mode = 1;
  open_row(0);
  const std::string dir = std::string(::testing::TempDir()) + "usbtelva-dialogs/";
  std::filesystem::create_directories(dir);
  // Add: a measure of channel 1 with a scan time of 50000 us; Parameter
  // opens the parameter's dialog at once.
  EXPECT_EQ(with_script("snapshot 1040 " + dir + "1040.png\ndialog 1040 press 901\n"
                        "dialog 2034 set 901 Volts\nsnapshot 2034 " + dir + "2034.png\ndialog 2034 press 905\n"
                        "dialog 2021 press 2\ndialog 2034 press 1\ndialog 1040 press 1\n",
                        [] { return usbtelva_device_setup(nullptr, 0); }),
            1);
  orrin_settings* s = usbtelva_record(0);
  ASSERT_EQ(s->measure_count, 1);
  EXPECT_EQ(s->measures[0].channel, 1);
  EXPECT_EQ(s->measures[0].scan_time, 50000u);
  EXPECT_STREQ(param_name(s->measures[0].param), "Volts");

  // The block dialog: a new capture of 1000 samples over 100000 us; a time
  // below 1000 us is refused first.
  sampling.mode = 3;
  s->samples = 0;
  s->total_time = 0;
  platform::ui::clear_shown_boxes();
  platform::ui::driver::queue_answer(platform::ui::id_ok);  // the box that says why 500 is refused
  EXPECT_EQ(with_script("snapshot 2050 " + dir + "2050.png\ndialog 2050 set 910 500\ndialog 2050 set 914 5\n"
                        "dialog 2050 press 1\ndialog 2050 press 2\n",
                        [] { return usbtelva_device_setup(nullptr, 0); }),
            0);
  EXPECT_EQ(s->samples, 1000);
  EXPECT_EQ(s->total_time, 100000);
  ASSERT_EQ(platform::ui::shown_boxes().size(), 1u);
  EXPECT_EQ(platform::ui::shown_boxes()[0].text, lang_text(354));
  for (const char* id : {"1040", "2034", "2050"}) EXPECT_TRUE(std::filesystem::exists(dir + id + ".png")) << id;
}

}  // namespace
