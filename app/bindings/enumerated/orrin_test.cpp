// The Orrin binding on the real orrin driver and the simulated unit: a row
// opened through the dispatch, readings of every sampling mode checked
// against the unit's signal, a unit lost and reconnected through the row's
// procedure, the outputs driven by alarms, and the settings sections saved,
// loaded and loaded from damaged files.
#include "app/bindings/enumerated/orrin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "app/bindings/enumerated/orrin_test_util.h"
#include "app/core/devices.h"
#include "app/core/convlist.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"

namespace {

using enumerated_testing::reading;
using enumerated_testing::run_until;
using enumerated_testing::UnitTest;

constexpr float full_scale_b = 4095;  // OrrinB

// Gives each channel its own nonzero level below the 4095 full scale: channel 1 gives 203, channel
// 16 gives 3203. A reading taken from the wrong channel therefore shows, and a zero can mean "not
// measured yet".
uint16_t raw_of(int channel) { return uint16_t(channel * 200 + 3); }
// Channel 1 comes to 203 * 2.5 / 4095 = 0.1239 V. One count is about 0.0006 V, so the tolerance of
// 1e-4 used below fails even a reading that is a single count off.
float volts_of(int channel) { return float(raw_of(channel)) * 2.5f / full_scale_b; }

// Works on one row in sampling mode 0 unless a test changes that before it opens the row. The base
// class closes the rows and clears the tables afterwards, so the tests may leave units open.
class OrrinRow : public UnitTest {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    converter_count = 1;
    sampling.mode = 0;
  }

  // Attaches a unit with a fixed level per channel and opens it into `row`.
  std::shared_ptr<sim::usb::telva_unit> open_row(int row, const std::string& serial = "OR1/1") {
    // The signal is set before the row is opened, so even the first conversion sees the fixed
    // levels. The returned model is what detach and reattach recognise the unit by.
    auto m = attach(serial);
    m->set_signal([](int ch, uint64_t) { return raw_of(ch); });
    const int n = device_count_units(orrin_type_code);
    char text[80];
    // The unit is looked up by serial because a test may have more than one on the bus. The text
    // is compared when the call reports success, as it is not initialised before that.
    for (int i = 0; i < n; ++i)
      if (device_unit_serial(orrin_type_code, i, text, sizeof text) && serial == text) {
        EXPECT_EQ(device_open_unit(orrin_type_code, i, row, 0), 1);
        device_keep_units(orrin_type_code, 1);
      }
    return m;
  }

  // Writes a measure straight into the row's record, which must exist already, and returns the
  // number of the parameter that receives its readings. The count is raised first, so the first
  // measure is named M1.
  int add_measure(int row, int channel, int method = 0, uint32_t scan_us = 2000) {
    orrin_settings* s = orrin_record(row);
    EXPECT_NE(s, nullptr);
    orrin_measure& m = s->measures[s->measure_count++];
    m.channel = channel;
    m.method = method;
    m.scan_time = scan_us;
    char name[16];
    std::snprintf(name, sizeof name, "M%d", s->measure_count);
    m.param = define(name, "x", 3);
    // The record was edited behind the rotation's back, so it is told to begin again at the first
    // measure.
    s->restart = 1;
    return m.param;
  }
};

// The expected 4095 counts, 16 channels and 4 outputs belong to variant 4, which attach uses by
// default.
TEST_F(OrrinRow, ARowOpensWithTheUnitsFullScaleAndReconnectProcedure) {
  open_row(0);
  const converter_row& r = converter_table[0];
  ASSERT_NE(orrin_record(0), nullptr);
  EXPECT_EQ(orrin_record(0)->full_scale, 4095);
  EXPECT_EQ(orrin_record(0)->channel_count, 16);
  EXPECT_EQ(orrin_record(0)->output_count, 4);
  EXPECT_EQ(r.reconnect_proc, orrin_device_reconnect);
  EXPECT_EQ(r.variant, orrin_variant_16);
  device_close(0);
  EXPECT_FALSE(orrin_binding().driver_loaded()) << "the driver goes with the last row";
}

TEST_F(OrrinRow, TheRealTimeRotationMeasuresEachChannelInTurn) {
  open_row(0);
  const int a = add_measure(0, 1);
  const int b = add_measure(0, 2);
  const int c = add_measure(0, 1, 1);  // AC RMS of a constant level: 0
  // The expected result is 0, which is also what an unmeasured parameter reads. Starting from 0.5
  // makes the wait below end when the measure has really been taken.
  param_store_reading(c, 0.5f, 0);
  ASSERT_TRUE(run_until([] { device_request(); },
                        [&] { return reading(a) != 0 && reading(b) != 0 && reading(c) != 0.5f; }))
      << reading(a) << " " << reading(b) << " " << reading(c) << " measure " << orrin_record(0)->current_measure
      << " link " << converter_table[0].link_state;
  EXPECT_NEAR(reading(a), volts_of(1), 1e-4);
  EXPECT_NEAR(reading(b), volts_of(2), 1e-4);
  EXPECT_NEAR(reading(c), 0.0f, 1e-4);
  EXPECT_EQ(converter_table[0].link_state, link_normal);

  // An edit in mid-rotation starts it again at the first measure.
  orrin_settings* s = orrin_record(0);
  // Waits until the second measure has a capture running, so that the restart has something to
  // break off.
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return s->current_measure == 1 && s->capture_running; }));
  s->restart = 1;
  device_request();
  EXPECT_EQ(s->current_measure, 0);
  // A pass that spent its time budget on the stop starts the capture in the next one.
  for (int pass = 0; pass < 100 && !s->capture_running && s->current_measure == 0; ++pass) device_request();
  // The loop above also ends when the rotation moves on, so this tells a capture started for
  // measure 0 from one started for a later measure.
  EXPECT_EQ(s->current_measure, 0);
  EXPECT_EQ(s->capture_running, 1);
  // Channel n is bit n - 1: channel 1 gives 0x0001, while the second measure's channel 2 would
  // give 0x0002.
  EXPECT_EQ(plugged_.back().model->mask(), 0x0001) << "the first measure's channel";
}

// Five measures at three a tick take two ticks: the first reads measures 0 to 2, the second reads
// 3 and 4 and sets the position back to 0.
TEST_F(OrrinRow, QuickSingleReadsOutsideARecording) {
  sampling.mode = 1;
  sampling.time_units = units_ms;
  sampling.interval = 1;
  // The 1 ms interval and this limit together have to select quick sampling; the assertion
  // confirms it before the rest of the test relies on it.
  prefs.quick_sample_ms = 100;
  ASSERT_TRUE(sampling_is_quick());
  open_row(0);
  int params[5];
  for (int i = 0; i < 5; ++i) params[i] = add_measure(0, i + 1);
  device_request();
  EXPECT_EQ(orrin_record(0)->quick_position, 3) << "three measures a tick";
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(reading(params[i]), volts_of(i + 1), 1e-4);
  EXPECT_EQ(reading(params[3]), 0.0f);
  device_request();
  // A tick stops at the end of the list even with room for one more measure; had it wrapped round
  // to measure 0, the position would be 1.
  EXPECT_EQ(orrin_record(0)->quick_position, 0);
  for (int i = 3; i < 5; ++i) EXPECT_NEAR(reading(params[i]), volts_of(i + 1), 1e-4);
}

TEST_F(OrrinRow, LiveValuesOfTheBlockChannels) {
  sampling.mode = 3;
  open_row(0);
  orrin_settings* s = orrin_record(0);
  // The array counts from 0 and the channels from 1, so entry 2 is channel 3 with 603 counts, and
  // entry 15 is channel 16, the last one.
  s->channels[2].enabled = 1;
  s->channels[2].param = define("C3", "x", 3);
  s->channels[15].enabled = 1;
  s->channels[15].param = define("C16", "x", 3);
  device_request();
  EXPECT_NEAR(reading(s->channels[2].param), volts_of(3), 1e-4);
  EXPECT_NEAR(reading(s->channels[15].param), volts_of(16), 1e-4);
}

TEST_F(OrrinRow, ALostUnitReadsDisconnectedAndComesBackThroughTheRowsProcedure) {
  // Shortens the time a request to a missing unit may take, so that the loss is noticed soon.
  // TearDown sets it back to 5000.
  platform::usb::kernel::set_request_timeout(300);
  auto m = open_row(0);
  const int a = add_measure(0, 3);
  const int b = add_measure(0, 4);
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return reading(a) != 0 && reading(b) != 0; }));
  detach(m);
  ASSERT_TRUE(run_until([] { device_request(); }, [] { return converter_table[0].link_state == link_lost; }, 20000));
  // One measure a tick gets the disconnected value, in rotation.
  device_request();
  device_request();
  // A disconnected parameter holds a huge negative number, so the test compares against a bound
  // and not against an exact value.
  EXPECT_LT(reading(a), -4.5e30f);
  EXPECT_LT(reading(b), -4.5e30f);

  // Nothing to find: the row stays lost.
  converter_row& r = converter_table[0];
  orrin_device_disconnect(0);  // as the reconnection does first
  EXPECT_EQ(r.link_state, link_closed);
  // The unit is still off the bus, so the search finds nothing and returns 0. The same call
  // returns 1 once the unit is attached again.
  EXPECT_EQ(r.reconnect_proc(converter_table, 0, nullptr, -1), 0);
  reattach(m);
  ASSERT_EQ(r.reconnect_proc(converter_table, 0, nullptr, 0x100C), 1);
  r.link_state = link_normal;  // as the lost-contact window does
  // A size of 1 shows that the reconnection left no second entry for the same unit.
  EXPECT_EQ(orrin_binding().units().size(), 1u);
  // The wait asks for values above 0, not merely different from 0, because both parameters still
  // hold the negative disconnected value.
  ASSERT_TRUE(run_until([] { device_request(); },
                        [&] { return reading(a) > 0 && reading(b) > 0; }));
  EXPECT_NEAR(reading(a), volts_of(3), 1e-4);
  EXPECT_NEAR(reading(b), volts_of(4), 1e-4);
}

// A unit that stops answering while the reconnection has already taken
// its row out of the normal state (here: offline) leaves that state as
// it is; only a normal row becomes lost.
TEST_F(OrrinRow, AFailureSeenAfterTheReconnectionMovedTheRowKeepsItsState) {
  platform::usb::kernel::set_request_timeout(300);
  auto m = open_row(0);
  orrin_settings* s = orrin_record(0);
  detach(m);
  converter_row& r = converter_table[0];
  // The unit is already gone, so each update fails on the bus while the row is in one of the three
  // states that the failure must not overwrite.
  for (int32_t state : {link_offline, link_suspended, link_closed}) {
    r.link_state = state;
    // The mark asks for the outputs to be written. It is set again for each state so that every
    // update has something to send.
    s->outputs_changed = 1;
    orrin_update_outputs(int16_t(r.port), *s);
    EXPECT_EQ(r.link_state, state);
  }
  // The same failing write, now from a normal row, is the one case that turns the row to lost.
  r.link_state = link_normal;
  s->outputs_changed = 1;
  orrin_update_outputs(int16_t(r.port), *s);
  EXPECT_EQ(r.link_state, link_lost);
}

// The per-tick work on a thread of its own while this thread, as the
// user-interface thread does, closes the lost row and opens it again when
// its unit is back, round after round: the readings come back each time.
TEST_F(OrrinRow, TheReconnectionRunsBesideTheSamplingThread) {
  platform::usb::kernel::set_request_timeout(300);
  auto m = open_row(0);
  const int a = add_measure(0, 3);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      device_request();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  converter_row& r = converter_table[0];
  // Polls for up to 20 seconds on the standard steady clock, not on the platform clock that the
  // fixture speeds up. The condition is evaluated once more at the end, so one met just at the
  // limit still counts.
  auto wait = [](auto condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
  };
  for (int round = 0; round < 3; ++round) {
    // Clears the value left by the previous round, so that the wait below needs a new measurement
    // to succeed.
    param_store_reading(a, 0, 0);
    // The checks here are EXPECT and not ASSERT: an early return would destroy the sampler thread
    // while it is still joinable, and that terminates the program.
    EXPECT_TRUE(wait([&] { return reading(a) > 0; })) << "round " << round;
    detach(m);
    EXPECT_TRUE(wait([&] { return r.link_state == link_lost; })) << "round " << round;
    device_reconnect_lost();  // the timer's step: the row is closed
    EXPECT_EQ(r.link_state, link_closed);
    r.link_state = link_offline;  // the next poll
    reattach(m);
    EXPECT_EQ(r.reconnect_proc(converter_table, 0, nullptr, -1) & 0xFFFF, 1) << "round " << round;
    r.link_state = link_normal;  // as the lost-contact window does
  }
  EXPECT_TRUE(wait([&] { return reading(a) > 0; }));
  // The flag has to be set before the join, or the join would wait for ever. After it no other
  // thread touches the row or the reading, so the last check and TearDown run alone.
  done = true;
  sampler.join();
  EXPECT_NEAR(reading(a), volts_of(3), 1e-4);
}

// Measure a drives output 1 and measure b drives outputs 1 and 2. Switching both on gives 0b0011;
// a going off changes nothing because b still holds output 1; b going off then clears both bits.
TEST_F(OrrinRow, AlarmOutputsHeldOnByAnyMeasure) {
  open_row(0);
  const int a = add_measure(0, 1);
  const int b = add_measure(0, 2);
  orrin_settings* s = orrin_record(0);
  s->measures[0].alarm_outputs = 0b0001;
  s->measures[1].alarm_outputs = 0b0011;
  // Cleared here so that the mark checked below can only come from the alarm switches.
  s->outputs_changed = 0;
  orrin_alarm_outputs_switch(a, 1);
  orrin_alarm_outputs_switch(b, 1);
  EXPECT_EQ(s->output_mask, 0b0011);
  EXPECT_EQ(s->outputs_changed, 1);
  orrin_alarm_outputs_switch(a, 0);
  EXPECT_EQ(s->output_mask, 0b0011) << "the other alarm holds output 1 on";
  orrin_alarm_outputs_switch(b, 0);
  EXPECT_EQ(s->output_mask, 0);
  orrin_alarm_outputs_switch(b, 1);
  // The rotation writes them to the unit.
  auto* model = plugged_.back().model.get();
  // The mark returning to 0 is the sign that the rotation has sent the mask, so the model's
  // outputs are looked at after that.
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return orrin_record(0)->outputs_changed == 0; }));
  EXPECT_EQ(model->outputs(), 0b0011);
  // A parameter no measure feeds: nothing changes.
  orrin_alarm_outputs_switch(define("other", "x"), 0);
  // The call was an "off", so taking the unknown parameter for one of the measures could have
  // cleared bits here.
  EXPECT_EQ(s->output_mask, 0b0011);
}

// Each round saves one mode's settings, frees the record and loads it from the file. Modes 0 and 1
// are checked with measures, mode 3 with a channel and the block capture's fields.
TEST_F(OrrinRow, SettingsSavedAndLoadedGiveTheSameRow) {
  for (int mode : {0, 1, 3}) {
    SCOPED_TRACE(mode);
    sampling.mode = mode;
    converter_count = 1;
    open_row(0);
    orrin_settings* s = orrin_record(0);
    if (mode != 3) {
      add_measure(0, 5, 2, 25000);
      // 60000000 does not fit in 16 bits, so a scan time cut to a short on its way to the file or
      // back would show.
      add_measure(0, 16, 3, 60000000);
      s->measures[1].alarm_outputs = 0b1010;
    } else {
      s->channels[4] = {1, define("C5", "x"), 0b0100, 0};
      // These values differ from the defaults in row_keys.h, such as 500 samples, source 1 and
      // auto trigger on. A key that was not saved or not read would therefore fail the comparison.
      s->samples = 2000;
      s->total_time = 400000;
      s->trigger = 1;
      s->falling = 1;
      s->source = 5;
      s->threshold = 1250;
      s->delay = -50;
      s->auto_trigger = 0;
      s->auto_trigger_ms = 3000;
    }
    // A copy is needed because the record itself is deleted before the comparison.
    const orrin_settings before = *s;
    const std::string file = path("orrin" + std::to_string(mode) + ".dqy");
    profile_set_default_file(file.c_str());
    device_save_settings();
    // The parameters stay; the rows go and come back from the file.
    converter_table[0].settings = nullptr;
    // The row's pointer is already null, so the close cannot reach the record and the test deletes
    // it by hand. device_close_all would not do here, as it deletes the parameters whose numbers
    // the file has to lead back to.
    orrin_binding().close(0);
    delete s;
    device_load_settings(1);
    const orrin_settings* t = orrin_record(0);
    ASSERT_NE(t, nullptr) << converter_table[0].type_code << " " << converter_table[0].link_state << " "
                          << converter_table[0].serial << " " << converter_count;
    EXPECT_STREQ(converter_table[0].serial, "OR1/1");
    EXPECT_EQ(converter_table[0].link_state, link_normal);
    EXPECT_EQ(t->measure_count, before.measure_count);
    for (int i = 0; i < before.measure_count; ++i) {
      EXPECT_EQ(t->measures[i].channel, before.measures[i].channel);
      EXPECT_EQ(t->measures[i].method, before.measures[i].method);
      EXPECT_EQ(t->measures[i].scan_time, before.measures[i].scan_time);
      EXPECT_EQ(t->measures[i].param, before.measures[i].param);
      EXPECT_EQ(t->measures[i].alarm_outputs, before.measures[i].alarm_outputs);
    }
    for (int c = 0; c < orrin_max_channels; ++c) {
      EXPECT_EQ(t->channels[c].enabled, before.channels[c].enabled) << c;
      EXPECT_EQ(t->channels[c].param, before.channels[c].param) << c;
      EXPECT_EQ(t->channels[c].alarm_outputs, before.channels[c].alarm_outputs) << c;
    }
    if (mode == 3) {
      EXPECT_EQ(t->samples, 2000);
      EXPECT_EQ(t->total_time, 400000);
      EXPECT_EQ(t->trigger, 1);
      EXPECT_EQ(t->falling, 1);
      EXPECT_EQ(t->source, 5);
      EXPECT_EQ(t->threshold, 1250);
      EXPECT_EQ(t->delay, -50);
      EXPECT_EQ(t->auto_trigger, 0);
      EXPECT_EQ(t->auto_trigger_ms, 3000);
    }
    device_close_all();
    param_table_clear();
    // Detaches straight from the bus, because the fixture's detach erases from the list this loop
    // walks. The next round can then attach the same serial again.
    for (auto& p : plugged_) bus_->detach(p.unit);
    plugged_.clear();
  }
}

// The first converter names a serial that is not on the bus and must load offline; the second
// names the attached unit, and its bad values must come out within their limits.
TEST_F(OrrinRow, DamagedSettingsLoadOfflineOrClamped) {
  const std::string file = path("bad.dqy");
  profile_set_default_file(file.c_str());
  const int p = define("P", "x");
  profile_write_int("General", "NoOfConverters", 2);
  profile_write_int("Converter 1", "Type", 1000);
  profile_write_string("Converter 1", "Serial", "NOT/THERE");
  profile_write_int("Converter 1", "Variant", orrin_variant_12);
  profile_write_int("Converter 2", "Type", 1000);
  profile_write_string("Converter 2", "Serial", "OR1/1");
  profile_write_int("Converter 2", "Variant", orrin_variant_16);
  // Only the count is written for this unit, with no measure sections. The 40 is cut to the 16
  // measures a record holds.
  profile_write_int("Unit 1", "NoOfMeasures", 40);
  profile_write_int("Unit 2", "NoOfMeasures", 2);
  // The bad values of unit 2 go to the nearest limit: channel 17 to 16, channel -3 to 1, scan time
  // 0 to 200, method 9 to 3, and the alarm mask 0xFF to the 0x0F of four outputs.
  profile_write_int("Unit 2 Measure 1", "Channel", 17);
  profile_write_int("Unit 2 Measure 1", "ParamNo", p);
  profile_write_long("Unit 2 Measure 1", "ScanTime", 0);
  profile_write_int("Unit 2 Measure 2", "Channel", -3);
  profile_write_int("Unit 2 Measure 2", "Measurement", 9);
  // A parameter number is not clamped, as that would point at an unrelated parameter; outside 1 to
  // 250 it becomes 0, meaning none.
  profile_write_int("Unit 2 Measure 2", "ParamNo", 4000);
  profile_write_int("Unit 2 Measure 2", "MeasurementAlarmOutputs", 0xFF);
  auto m = attach("OR1/1");
  device_load_settings(1);

  const converter_row& offline = converter_table[0];
  EXPECT_EQ(offline.type_code, orrin_type_code);
  EXPECT_EQ(offline.link_state, link_offline);
  EXPECT_EQ(offline.reconnect_proc, orrin_device_reconnect);
  ASSERT_NE(orrin_record(0), nullptr);
  // With no unit to ask, the channel count comes from the variant saved in the file.
  EXPECT_EQ(orrin_record(0)->channel_count, 12);
  EXPECT_EQ(orrin_record(0)->measure_count, 16);

  const orrin_settings* s = orrin_record(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(converter_table[1].link_state, link_normal);
  ASSERT_EQ(s->measure_count, 2);
  EXPECT_EQ(s->measures[0].channel, 16);
  EXPECT_EQ(s->measures[0].param, p);
  EXPECT_EQ(s->measures[0].scan_time, 200u);
  EXPECT_EQ(s->measures[1].channel, 1);
  EXPECT_EQ(s->measures[1].method, 3);
  EXPECT_EQ(s->measures[1].param, 0) << "outside the table";
  EXPECT_EQ(s->measures[1].alarm_outputs, 0x0F) << "four outputs";

  // A block of no samples in block mode.
  device_close_all();  // deletes the measures' parameters
  sampling.mode = 3;
  // The parameter was deleted with the rows. It must get its old number back, because the keys
  // written below refer to it by that number.
  ASSERT_EQ(define("P", "x"), p);
  profile_write_int("Unit 2", "NoOfSamples", 0);
  // In block mode the lower limit of the total time is the sample count. The samples are therefore
  // clamped first, from 0 to 10, and the time then follows from 0 to 10.
  profile_write_int("Unit 2", "TotalTime", 0);
  profile_write_int("Unit 2", "ParamNo3", p);
  profile_write_int("Unit 2", "Source", 40);
  profile_write_int("Unit 2", "Delay", 70000);  // cut to 16 bits: 4464, then clamped
  device_load_settings(1);
  // Fetched again because the record used above went with the rows that were closed.
  s = orrin_record(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->samples, 10);
  EXPECT_EQ(s->total_time, 10);
  // The test writes nothing but a parameter number for this channel, and that is enough to enable
  // it.
  EXPECT_EQ(s->channels[2].enabled, 1);
  EXPECT_EQ(s->source, 16);
  EXPECT_EQ(s->delay, 100);
}

TEST_F(OrrinRow, StreamingRecordsEachSampleOfTheEnabledChannels) {
  sampling.mode = 2;
  sampling.interval = 1;
  sampling.time_units = units_ms;
  open_row(0);
  orrin_settings* s = orrin_record(0);
  const int a = define("C2", "x", 3);
  const int b = define("C5", "x", 3);
  s->channels[1] = {1, a, 0, 0};
  s->channels[4] = {1, b, 0, 0};
  s->total_time = 1000;  // 1 ms a sample as granted
  s->samples = 400;
  create_file("stream.dqx");
  recording_start();
  ASSERT_TRUE(recording_active());
  ASSERT_TRUE(run_until([] { device_collect(); }, [] { return datafile_hdr.next_sample >= 300; }, 20000))
      << datafile_hdr.next_sample;
  recording_stop();
  // Ending the recording does not stop the unit by itself; the next collect call sees that nothing
  // is being recorded and stops the stream.
  device_collect();  // not recording: the unit is stopped
  EXPECT_EQ(s->streaming_running, 0);
  EXPECT_FALSE(plugged_.back().model->streaming());
  for (uint32_t i = 0; i < 300; ++i) {
    const uint8_t* rec = block_cache_record(i, false);
    ASSERT_NE(rec, nullptr);
    // A record holds the enabled channels in ascending order, so value 0 is channel 2 and value 1
    // is channel 5.
    ASSERT_NEAR(record_value(rec, 0), volts_of(2), 1e-4) << i;
    ASSERT_NEAR(record_value(rec, 1), volts_of(5), 1e-4) << i;
  }
}

TEST_F(OrrinRow, StreamingClearsItsRunAtTheRecordingsLastSample) {
  sampling.mode = 2;
  sampling.interval = 1;
  sampling.time_units = units_ms;
  // The recording's limit of 1000 is set below the row's 5000 samples, so it is the one that ends
  // the run. The count must then be exactly 1000, even if the last fetch brought more.
  sampling.max_samples = 1000;
  open_row(0);
  orrin_settings* s = orrin_record(0);
  s->channels[0] = {1, define("C1", "x", 3), 0, 0};
  s->total_time = 1000;
  s->samples = 5000;
  create_file("max.dqx");
  recording_start();
  ASSERT_TRUE(run_until([] { device_collect(); }, [] { return !recording_active(); }, 20000));
  EXPECT_EQ(datafile_hdr.next_sample, 1000u);
  EXPECT_EQ(s->streaming_running, 0);
}

TEST_F(OrrinRow, ABlockCaptureIsRecordedWithItsTimes) {
  sampling.mode = 3;
  open_row(0);
  orrin_settings* s = orrin_record(0);
  const int a = define("C1", "x", 3);
  const int b = define("C3", "x", 3);
  s->channels[0] = {1, a, 0, 0};
  s->channels[2] = {1, b, 0, 0};
  // The times are held in nanoseconds, the finest unit in which the last
  // fits: 300 samples over 1000 us lie 3333 or 3334 ns apart, the last at
  // 996667 ns (not 3 us apart, ending at 897 us).
  const struct {
    // The first case has half its samples before the trigger: 200 * -50 / 100 = -100, so sample 0
    // lies 100 intervals before time zero and sample 100 at zero.
    int32_t samples, total_us, delay;
  } cases[] = {{200, 20000, -50}, {300, 1000, 0}};
  for (const auto& c : cases) {
    s->samples = c.samples;
    s->total_time = c.total_us;
    s->delay = c.delay;
    create_file("block.dqx");
    device_block_capture(nullptr);
    ASSERT_EQ(datafile_hdr.samples_held, uint32_t(c.samples));
    EXPECT_EQ(datafile_hdr.time_units, 2u) << c.samples;
    // The expected times follow from the time the driver granted, which may differ from the time
    // asked for.
    const int64_t granted_ns = int64_t(s->block_granted) * 1000;
    const int64_t first = int64_t(c.samples) * c.delay / 100;  // samples before the trigger, negative
    EXPECT_EQ(datafile_hdr.interval, uint32_t(std::llround(double(granted_ns) / c.samples)));
    for (int32_t i = 0; i < c.samples; ++i) {
      const uint8_t* rec = block_cache_record(uint32_t(i), false);
      ASSERT_NE(rec, nullptr);
      // Each time is rounded on its own from the exact quotient. Adding up the rounded interval
      // would drift: 299 * 3333 = 996567 ns, 100 ns short of the last sample's 996667.
      EXPECT_EQ(record_time(rec), int32_t(std::llround(double((i + first) * granted_ns) / c.samples))) << i;
      ASSERT_NEAR(record_value(rec, 0), volts_of(1), 1e-4) << i;
      ASSERT_NEAR(record_value(rec, 1), volts_of(3), 1e-4) << i;
    }
    if (c.total_us == 1000 && s->block_granted == 1000) {
      EXPECT_EQ(record_time(block_cache_record(299, false)), 996667);
    }
  }

  // A capture whose start the driver refuses (the trigger's channel is not
  // captured) says so and records nothing: neither waits for a block that
  // never comes nor takes the last one again.
  s->trigger = 1;
  // Channels 1 and 3 are captured, so a trigger on channel 2 has no samples to watch.
  s->source = 2;
  // Boxes from earlier captures are dropped, so the count of one below belongs to the refusal.
  platform::ui::clear_shown_boxes();
  create_file("refused.dqx");
  device_block_capture(nullptr);
  EXPECT_EQ(datafile_hdr.samples_held, 0u);
  EXPECT_FALSE(recording_active());
  EXPECT_EQ(s->capture_running, 0);
  ASSERT_EQ(platform::ui::shown_boxes().size(), 1u);
  // An rfind that starts at position 0 can only match there, so a result of 0 means the text
  // begins with the language string.
  EXPECT_EQ(platform::ui::shown_boxes()[0].text.rfind(lang_text(296), 0), 0u) << platform::ui::shown_boxes()[0].text;
  EXPECT_NE(platform::ui::shown_boxes()[0].text.find(" 44"), std::string::npos) << platform::ui::shown_boxes()[0].text;
}

TEST_F(OrrinRow, ALostRowLeavesTheOtherRowsReading) {
  platform::usb::kernel::set_request_timeout(300);
  converter_count = 2;
  auto first = open_row(0, "OR1/1");
  open_row(1, "OR2/2");
  const int a = add_measure(0, 1);
  const int b = add_measure(1, 2);
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return reading(a) > 0 && reading(b) > 0; }));
  detach(first);
  ASSERT_TRUE(run_until([] { device_request(); }, [] { return converter_table[0].link_state == link_lost; }, 20000));
  // Row 1 already held the right value before the loss. Overwriting it shows that the row is still
  // being measured and not just keeping an old reading.
  param_store_reading(b, 0.5f, 0);
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return reading(b) != 0.5f; }));
  EXPECT_NEAR(reading(b), volts_of(2), 1e-4);
  EXPECT_LT(reading(a), -4.5e30f);
  EXPECT_EQ(converter_table[1].link_state, link_normal);
}

// The first half feeds measures from a quick stream with no recording running. The second half
// records a stream and pulls the unit out in the middle.
TEST_F(OrrinRow, QuickStreamingFeedsTheMeasuresAndALostUnitEndsAStreamedRecording) {
  sampling.mode = 1;
  auto m = open_row(0);
  const int a = add_measure(0, 4);
  const int b = add_measure(0, 7);
  ASSERT_TRUE(run_until([] { device_collect(); }, [&] { return reading(a) > 0 && reading(b) > 0; }, 10000));
  EXPECT_NEAR(reading(a), volts_of(4), 1e-4);
  EXPECT_NEAR(reading(b), volts_of(7), 1e-4);
  EXPECT_EQ(orrin_record(0)->streaming_running, 1);

  // Streaming mode: a unit lost while recording ends the recording.
  device_close_all();
  sampling.mode = 2;
  converter_count = 1;
  platform::usb::kernel::set_request_timeout(300);
  // Takes the first unit off the bus before a unit with another serial is opened into the same
  // row.
  detach(m);
  auto streamed = open_row(0, "OR3/3");
  orrin_settings* s = orrin_record(0);
  s->channels[0] = {1, define("C1", "x", 3), 0, 0};
  s->total_time = 1000;
  // Far more samples than the test waits for, so the recording cannot finish by itself before the
  // unit is detached.
  s->samples = 100000;
  create_file("lost.dqx");
  recording_start();
  ASSERT_TRUE(run_until([] { device_collect(); }, [] { return datafile_hdr.next_sample > 10; }, 10000));
  detach(streamed);
  ASSERT_TRUE(run_until([] { device_collect(); }, [] { return !recording_active(); }, 20000))
      << converter_table[0].link_state << " streaming " << orrin_record(0)->streaming_running << " next " << datafile_hdr.next_sample;
  EXPECT_EQ(converter_table[0].link_state, link_lost);
  EXPECT_LT(reading(s->channels[0].param), -4.5e30f);
  // Ended through the core's stop: the file holds every sample taken.
  const uint32_t taken = datafile_hdr.next_sample;
  ASSERT_TRUE(datafile_open(path("lost.dqx").c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_hdr.samples_held, taken);
  EXPECT_GT(datafile_hdr.settings_length, 0u);
}

}  // namespace
