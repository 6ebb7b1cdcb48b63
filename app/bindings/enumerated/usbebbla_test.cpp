// The USB Ebbla binding on the real UsbEbbla driver and the simulated
// unit: a row found and opened through the dispatch, readings of every
// sampling mode checked against the unit's signal through the channels'
// scalings, digital inputs and pulse counts, the alarm outputs on the
// unit's lines, a unit lost in a recording and found again, and the
// settings sections saved, loaded and loaded from damaged files.
#include "app/bindings/enumerated/usbebbla.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app/bindings/enumerated/orrin_test_util.h"
#include "app/core/convlist.h"
#include "app/core/devices.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/testing/script.h"
#include "sim/usb/usbebbla_unit.h"

namespace {

using enumerated_testing::reading;
using enumerated_testing::run_until;
using sim::usb::usbebbla_unit;

// Every hardware channel that is no socket's identification line reads
// this count of 4095 over 2.5 V.
constexpr uint16_t level = 2457;
// Through the channels' first scalings: an empty socket's "No Sensor"
// (0.610501 mV a count, in thousandths of a volt), the light channel's
// table from 0 to 100.0 over the whole range (in tenths).
const float socket_volts = float(int(0.610501f * level)) / 1000.0f;  // 1.499 V
// The level is 2457 of 4095, exactly 0.6 of the range, and the table runs from 0 to 100.0, which
// gives 60.0.
constexpr float light = 60.0f;

// Starts with an empty bus in real-time mode. A test plugs in units with attach_ebbla or open_row,
// and ebbla_ remembers what is plugged in so that it can be pulled out again.
class UsbEbblaRow : public enumerated_testing::UnitTest {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    converter_count = 1;
    // The default for these tests. Those for block and streaming change the mode before they open
    // their row.
    sampling.mode = 1;
  }
  // Rows are closed before the found units are dropped, and the base class comes last, since the
  // bus the units sit on is its own.
  void TearDown() override {
    device_close_all();
    for (int r = 0; r < converter_rows; ++r) usbebbla_device_close(r);
    usbebbla_device_drop_units();
    UnitTest::TearDown();
  }

  // The signal is the same count on every channel at any time, so the expected readings do not
  // depend on when a sample is taken.
  std::shared_ptr<usbebbla_unit> attach_ebbla(const std::string& serial) {
    usbebbla_unit::options o;
    o.cal.serial = serial;
    auto m = std::make_shared<usbebbla_unit>(o);
    m->set_signal([](int, uint64_t) { return level; });
    ebbla_.push_back({m, usbebbla_unit::attach(*bus_, m)});
    return m;
  }
  // Pulls the unit off the bus but leaves the model alive in the caller's hands, so the same unit
  // can come back later. The return straight after the erase matters, because the iterator is no
  // longer valid.
  void detach_ebbla(const std::shared_ptr<usbebbla_unit>& m) {
    for (auto it = ebbla_.begin(); it != ebbla_.end(); ++it)
      if (it->model == m) {
        bus_->detach(it->unit);
        ebbla_.erase(it);
        return;
      }
  }
  // Plugs the same model in again, with the serial number and state it had when it was pulled out.
  void reattach_ebbla(const std::shared_ptr<usbebbla_unit>& m) { ebbla_.push_back({m, usbebbla_unit::attach(*bus_, m)}); }

  // Plugs in a unit, counts what is on the bus and opens the unit whose serial matches. The count
  // has to come after the attach and before the serials are asked for by index.
  std::shared_ptr<usbebbla_unit> open_row(int row, const std::string& serial = "EB1/1") {
    auto m = attach_ebbla(serial);
    const int n = device_count_units(usbebbla_type_code);
    char text[80];
    for (int i = 0; i < n; ++i)
      if (device_unit_serial(usbebbla_type_code, i, text, sizeof text) && serial == text) {
        EXPECT_EQ(device_open_unit(usbebbla_type_code, i, row, 0), 1);
        // Lets go of the units that were found but not opened, as the first test checks.
        device_keep_units(usbebbla_type_code, 1);
      }
    return m;
  }

  // Does by hand what OK in the details dialog does: fills the next slot, defines a parameter,
  // installs the hooks and asks for a restart. Returns the parameter's number for use with
  // reading().
  int add_measure(int row, int channel, int method = 0, int16_t scaling = 0, uint32_t scan_us = 2000) {
    usbebbla_settings* s = usbebbla_record(row);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_NE(s, nullptr);
    usbebbla_measure& m = s->measures[s->measure_count++];
    m.channel = channel;
    m.method = method;
    m.scan_time = scan_us;
    m.scaling = scaling;
    char name[16];
    std::snprintf(name, sizeof name, "M%d", s->measure_count);
    m.param = define(name, "x", 3);
    usbebbla_install_hooks(m.param);
    s->restart = 1;
    return m.param;
  }

  // A unit is found again by its model, while the bus needs the plugged-in unit to detach it, so
  // the two are kept together.
  struct plugged_ebbla {
    std::shared_ptr<usbebbla_unit> model;
    std::shared_ptr<sim::usb::unit> unit;
  };
  std::vector<plugged_ebbla> ebbla_;
};

TEST_F(UsbEbblaRow, AUnitIsFoundAndOpenedIntoARow) {
  // A second unit is plugged in first, so opening by serial has to pass over it and the open must
  // not simply take the first one found.
  attach_ebbla("EB7/1");
  open_row(0, "EB1/1");
  ASSERT_EQ(usbebbla_binding().units().size(), 1u) << "the other unit is dropped";
  const converter_row& r = converter_table[0];
  EXPECT_EQ(r.type_code, usbebbla_type_code);
  EXPECT_STREQ(r.serial, "EB1/1");
  EXPECT_EQ(r.variant, usbebbla_variant);
  EXPECT_EQ(r.reconnect_proc, usbebbla_device_reconnect);
  ASSERT_NE(usbebbla_record(0), nullptr);
  EXPECT_EQ(usbebbla_record(0)->full_scale, 4095);
  EXPECT_EQ(usbebbla_record(0)->channel_count, 10);
  char name[256] = {};
  EXPECT_EQ(device_variant_name(usbebbla_type_code, usbebbla_variant, name, sizeof name), 1);
  EXPECT_STREQ(name, "USB Ebbla");
  // An empty socket offers its one scaling; the temperature channel its two.
  const usbebbla_scalings socket = usbebbla_channel_scalings(0, 1);
  // Fatal when it fails, as the next line reads the first name.
  ASSERT_EQ(socket.names.size(), 1u);
  EXPECT_EQ(socket.names[0].long_name, "No Sensor");
  EXPECT_EQ(usbebbla_channel_scalings(0, 8).names.size(), 2u);
  device_close(0);
  EXPECT_FALSE(usbebbla_binding().driver_loaded()) << "the driver goes with the last row";
}

TEST_F(UsbEbblaRow, TheRealTimeRotationReadsEachMeasureThroughItsScaling) {
  auto m = open_row(0);
  // Digital channels are numbered ten above their line: input 3 is read by channel 13, and pulse
  // count 1 by channel 11.
  m->set_input(3, true);
  m->set_pulse_count(1, 42);
  const int a = add_measure(0, 1);
  const int b = add_measure(0, 7);
  const int c = add_measure(0, 13, usbebbla_kind_state);
  const int d = add_measure(0, 11, usbebbla_kind_pulses_down);
  const int e = add_measure(0, 4, 1);  // AC RMS of a steady level: 0
  // The expected reading of this measure is 0, which could not be told from no reading at all.
  // Starting at 0.5 makes the first real reading visible to the wait below.
  param_store_reading(e, 0.5f, 0);
  // A single request need not read the whole list, so requests are repeated until all five
  // parameters have changed.
  ASSERT_TRUE(run_until([] { device_request(); },
                        [&] { return reading(a) != 0 && reading(b) != 0 && reading(c) != 0 && reading(d) != 0 &&
                                     reading(e) != 0.5f; }))
      << reading(a) << " " << reading(b) << " " << reading(c) << " " << reading(d) << " " << reading(e);
  EXPECT_NEAR(reading(a), socket_volts, 1e-4);
  EXPECT_NEAR(reading(b), light, 1e-3);
  EXPECT_EQ(reading(c), 1.0f);
  EXPECT_EQ(reading(d), 42.0f);
  EXPECT_NEAR(reading(e), 0.0f, 1e-3);
  EXPECT_EQ(m->pulse_start(1), 0) << "counting restarted with direction 1";
  EXPECT_EQ(m->pull_up(3), 0) << "the input read without its pull-up";
  EXPECT_EQ(converter_table[0].link_state, link_normal);
}

TEST_F(UsbEbblaRow, QuickSingleReadsOutsideARecording) {
  sampling.time_units = units_ms;
  sampling.interval = 1;
  prefs.quick_sample_ms = 100;
  // Makes sure the interval and the preference above really select the quick path, or the checks
  // below would test something else.
  ASSERT_TRUE(sampling_is_quick());
  auto m = open_row(0);
  m->set_input(2, false);
  // Four measures, one more than a tick reads, so the last one is left for the second request.
  const int params[4] = {add_measure(0, 1), add_measure(0, 7), add_measure(0, 12, usbebbla_kind_state),
                         add_measure(0, 3)};
  param_store_reading(params[2], 0.5f, 0);
  device_request();
  EXPECT_EQ(usbebbla_record(0)->quick_position, 3) << "three measures a tick";
  EXPECT_NEAR(reading(params[0]), socket_volts, 1e-4);
  EXPECT_NEAR(reading(params[1]), light, 1e-3);
  EXPECT_EQ(reading(params[2]), 0.0f);
  device_request();
  // The second tick reads the fourth measure and stops at the end of the list. Going on with the
  // first ones would have left the position at 2.
  EXPECT_EQ(usbebbla_record(0)->quick_position, 0);
  EXPECT_NEAR(reading(params[3]), socket_volts, 1e-4);
}

TEST_F(UsbEbblaRow, LiveValuesOfTheBlockChannels) {
  // No recording is started: a plain request in block mode is enough to show the enabled channels'
  // present values.
  sampling.mode = 3;
  open_row(0);
  usbebbla_settings* s = usbebbla_record(0);
  s->channels[0].enabled = 1;
  s->channels[0].param = define("C1", "x", 3);
  s->channels[6].enabled = 1;
  s->channels[6].param = define("C7", "x", 3);
  device_request();
  EXPECT_NEAR(reading(s->channels[0].param), socket_volts, 1e-4);
  EXPECT_NEAR(reading(s->channels[6].param), light, 1e-3);
}

TEST_F(UsbEbblaRow, ABlockCaptureRecordsEachChannelThroughItsScaling) {
  sampling.mode = 3;
  open_row(0);
  usbebbla_settings* s = usbebbla_record(0);
  s->channels[0] = {};
  s->channels[0].enabled = 1;
  s->channels[0].param = define("C1", "x", 3);
  s->channels[6].enabled = 1;
  s->channels[6].param = define("C7", "x", 3);
  // 200 samples over 20000 us asks for one sample every 100 us.
  s->samples = 200;
  s->total_time = 20000;
  for (int delay : {0, 50}) {
    s->delay = delay;
    // A new file for each delay, so the sample count and the records belong to this pass alone.
    create_file("block.dqx");
    device_block_capture(nullptr);
    ASSERT_EQ(datafile_hdr.samples_held, 200u) << delay;
    // The times are worked out from what the driver granted, which may differ from the time asked
    // for. Microseconds become nanoseconds here.
    const int64_t granted_ns = int64_t(s->block_granted) * 1000;
    // The delay is a percentage of the block: 50 of 200 samples gives 100, so record 0 is the
    // 100th sample after the trigger.
    const int64_t first = 200 * delay / 100;
    for (uint32_t i = 0; i < 200; ++i) {
      const uint8_t* rec = block_cache_record(i, false);
      ASSERT_NE(rec, nullptr);
      // Each record carries its time from the trigger in nanoseconds. If 20000 us are granted,
      // records lie 100000 ns apart and, with a delay of 50, the first is at 10000000 ns.
      EXPECT_EQ(record_time(rec), int32_t(std::llround(double((int64_t(i) + first) * granted_ns) / 200))) << i;
      ASSERT_NEAR(record_value(rec, 0), socket_volts, 1e-4) << i;
      ASSERT_NEAR(record_value(rec, 1), light, 1e-3) << i;
    }
    if (delay == 50) {
      EXPECT_GT(record_time(block_cache_record(0, false)), 0) << "t0 half a block after the trigger";
    }
  }
}

TEST_F(UsbEbblaRow, StreamingRecordsEachSampleOfTheEnabledChannels) {
  sampling.mode = 2;
  sampling.interval = 1;
  sampling.time_units = units_ms;
  auto m = open_row(0);
  usbebbla_settings* s = usbebbla_record(0);
  const int a = define("C1", "x", 3);
  const int b = define("C7", "x", 3);
  s->channels[0].enabled = 1;
  s->channels[0].param = a;
  s->channels[6].enabled = 1;
  s->channels[6].param = b;
  s->total_time = 1000;
  s->samples = 400;
  create_file("stream.dqx");
  recording_start();
  ASSERT_TRUE(recording_active());
  // Waits for 300 samples and checks just those below, because how many more arrive before the
  // stop varies from run to run.
  ASSERT_TRUE(run_until([] { device_collect(); }, [] { return datafile_hdr.next_sample >= 300; }, 20000))
      << datafile_hdr.next_sample;
  recording_stop();
  // One more collect after the stop, before the stream is expected to be marked as ended.
  device_collect();
  EXPECT_EQ(s->streaming_running, 0);
  for (uint32_t i = 0; i < 300; ++i) {
    const uint8_t* rec = block_cache_record(i, false);
    ASSERT_NE(rec, nullptr);
    ASSERT_NEAR(record_value(rec, 0), socket_volts, 1e-4) << i;
    ASSERT_NEAR(record_value(rec, 1), light, 1e-3) << i;
  }
}

TEST_F(UsbEbblaRow, AlarmOutputsDriveTheUnitsLinesButNotItsInputs) {
  auto m = open_row(0);
  const int a = add_measure(0, 1);
  const int b = add_measure(0, 12, usbebbla_kind_state);  // line 2 read as an input
  usbebbla_settings* s = usbebbla_record(0);
  s->measures[0].alarm_outputs = 0b1011;
  // Adding the measures may have left the flag set; clearing it shows that the switch sets it.
  s->outputs_changed = 0;
  usbebbla_alarm_outputs_switch(a, 1);
  EXPECT_EQ(s->output_mask, 0b1001) << "line 2 is an input";
  EXPECT_EQ(s->outputs_changed, 1);
  // Switching marks the outputs as changed and a later request carries them to the unit, so the
  // lines are read once the flag has gone down.
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return s->outputs_changed == 0; }));
  EXPECT_EQ(m->output(1), 1);
  EXPECT_EQ(m->output(2), 0);
  EXPECT_EQ(m->output(3), 0);
  EXPECT_EQ(m->output(4), 1);
  usbebbla_alarm_outputs_switch(a, 0);
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return s->outputs_changed == 0; }));
  EXPECT_EQ(m->output(1), 0);
  EXPECT_EQ(m->output(4), 0);
  // The alarm page offers every output but the input's: output 3 ticked
  // there goes into the measure's mask; output 2 cannot be ticked.
  EXPECT_EQ(platform::testing::with_script("dialog 2021 press 102\ndialog 2099 check 212 1\n"
                                           "dialog 2099 press 1\ndialog 2021 press 1\n",
                                           [&] { return param_edit_dialog(nullptr, a, 0, 0, 0); }),
            1);
  // Of 0b1011 the input's bit is dropped, leaving 0b1001, and output 3 adds 0b0100, which makes
  // 0b1101.
  EXPECT_EQ(s->measures[0].alarm_outputs, 0b1101);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(platform::testing::with_script("dialog 2021 press 102\ndialog 2099 check 211 1\n",
                                             [&] { return param_edit_dialog(nullptr, a, 0, 0, 0); }),
              ::testing::ExitedWithCode(2), "control 211 of dialog 2099 is disabled");
  (void)b;
}

TEST_F(UsbEbblaRow, AUnitLostInARecordingIsFoundAgain) {
  // A short request timeout lets the driver notice the missing unit soon, within the time the wait
  // below allows.
  platform::usb::kernel::set_request_timeout(300);
  auto m = open_row(0);
  const int a = add_measure(0, 1);
  const int b = add_measure(0, 7);
  create_file("lost.dqx");
  recording_start();
  // Both measures must have read properly first, so that the values seen after the loss are known
  // to be new.
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return reading(a) != 0 && reading(b) != 0; }));
  detach_ebbla(m);
  ASSERT_TRUE(run_until([] { device_request(); }, [] { return converter_table[0].link_state == link_lost; }, 20000));
  // Two more requests give both measures their turn after the loss. Their values must then lie far
  // below anything the signal could produce.
  device_request();
  device_request();
  EXPECT_LT(reading(a), -4.5e30f);
  EXPECT_LT(reading(b), -4.5e30f);

  converter_row& r = converter_table[0];
  // The row is closed but keeps its serial and settings, which the reconnect procedure needs to
  // find the unit and go on with the same measures.
  usbebbla_device_disconnect(0);
  EXPECT_EQ(r.link_state, link_closed);
  // While the unit is unplugged, both attempts must return 0.
  EXPECT_EQ(r.reconnect_proc(converter_table, 0, nullptr, -1), 0) << "nothing to find";
  EXPECT_EQ(r.reconnect_proc(converter_table, 0, nullptr, 0x100C), 0) << "another product";
  reattach_ebbla(m);
  ASSERT_EQ(r.reconnect_proc(converter_table, 0, nullptr, 0x1014), 1);
  r.link_state = link_normal;  // as the lost-contact window does
  // The unit found again takes the place of the lost one; the binding must not hold both.
  EXPECT_EQ(usbebbla_binding().units().size(), 1u);
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return reading(a) > 0 && reading(b) > 0; }));
  EXPECT_NEAR(reading(a), socket_volts, 1e-4);
  EXPECT_NEAR(reading(b), light, 1e-3);
  recording_stop();
}

TEST_F(UsbEbblaRow, SettingsSavedAndLoadedGiveTheSameRow) {
  // Goes once through each sampling mode, as real-time modes keep measures in the settings and the
  // others keep channels and block values.
  for (int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    sampling.mode = mode;
    converter_count = 1;
    open_row(0);
    usbebbla_settings* s = usbebbla_record(0);
    if (mode <= 1) {
      add_measure(0, 8, 0, 1, 25000);
      add_measure(0, 11, usbebbla_kind_pulses_down);
      // Method 3 with the longest scan time the details dialog accepts.
      add_measure(0, 6, 3, 0, 60000000);
      s->measures[2].alarm_outputs = 0b1010;
      // A second measure on the temperature channel in its other scaling:
      // each keeps its own, whichever the unit had last.
      add_measure(0, 8, 0, 0);
    } else {
      // These indices count from 0, so they are channels 3, 8 and 10. The alarm masks come out as
      // 4, 8 and 2, different for each, so values swapped between channels would show.
      for (int c : {2, 7, 9}) {
        s->channels[c].enabled = 1;
        s->channels[c].param = define(("C" + std::to_string(c + 1)).c_str(), "x");
        s->channels[c].alarm_outputs = uint16_t(1u << (c % 4));
      }
      // Temperature (channel 8) in its second scaling, set on the unit as
      // the channel dialog does.
      s->channels[7].scaling = 1;
      usbebbla_set_scaling(0, 8, 1);
      s->samples = 2000;
      s->total_time = 400000;
      s->trigger = 1;
      s->falling = 1;
      s->source = 8;
      s->threshold = 250;
      s->delay = -50;
      s->auto_trigger = 0;
      s->auto_trigger_ms = 3000;
    }
    // A full copy, because the record itself is deleted before the comparison.
    const usbebbla_settings before = *s;
    const std::string file = path("ebbla" + std::to_string(mode) + ".dqy");
    profile_set_default_file(file.c_str());
    device_save_settings();
    if (mode >= 2) {
      EXPECT_EQ(profile_read_long("Unit 1", "ScalingNo9", -1), 1) << "channel 8, numbered one above";
      EXPECT_EQ(profile_read_long("Unit 1", "ScalingNo11", -1), 0) << "channel 10 kept";
      EXPECT_EQ(profile_read_long("Unit 1", "ScalingNo1", -1), 0);
    }
    // The parameters stay; the row goes and comes back from the file, on
    // a unit whose scalings are its first again.
    converter_table[0].settings = nullptr;
    usbebbla_binding().close(0);
    // The row's pointer was cleared above, so nothing in the table leads to this record any more
    // and the test deletes it itself.
    delete s;
    for (auto& p : ebbla_) bus_->detach(p.unit);
    ebbla_.clear();
    auto m = attach_ebbla("EB1/1");
    device_load_settings(1);
    const usbebbla_settings* t = usbebbla_record(0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(converter_table[0].serial, "EB1/1");
    EXPECT_EQ(converter_table[0].link_state, link_normal);
    EXPECT_EQ(t->measure_count, before.measure_count);
    // The first and last measures are both on channel 8 with scalings 1 and 0, so a load that took
    // the unit's current scaling for both would fail here.
    for (int i = 0; i < before.measure_count; ++i) {
      EXPECT_EQ(t->measures[i].channel, before.measures[i].channel) << i;
      EXPECT_EQ(t->measures[i].method, before.measures[i].method) << i;
      EXPECT_EQ(t->measures[i].scan_time, before.measures[i].scan_time) << i;
      EXPECT_EQ(t->measures[i].scaling, before.measures[i].scaling) << i;
      EXPECT_EQ(t->measures[i].param, before.measures[i].param) << i;
      EXPECT_EQ(t->measures[i].alarm_outputs, before.measures[i].alarm_outputs) << i;
    }
    for (int c = 0; c < usbebbla_channels; ++c) {
      EXPECT_EQ(t->channels[c].enabled, before.channels[c].enabled) << c;
      EXPECT_EQ(t->channels[c].param, before.channels[c].param) << c;
      EXPECT_EQ(t->channels[c].alarm_outputs, before.channels[c].alarm_outputs) << c;
      EXPECT_EQ(t->channels[c].scaling, before.channels[c].scaling) << c;
    }
    if (mode >= 2) {
      EXPECT_EQ(usbebbla_channel_scalings(0, 8).current, 1) << "set on the unit when read";
      EXPECT_EQ(t->samples, 2000);
      EXPECT_EQ(t->total_time, 400000);
      EXPECT_EQ(t->trigger, 1);
      EXPECT_EQ(t->falling, 1);
      EXPECT_EQ(t->source, 8);
      EXPECT_EQ(t->threshold, 250);
      EXPECT_EQ(t->delay, -50);
      EXPECT_EQ(t->auto_trigger, 0);
      EXPECT_EQ(t->auto_trigger_ms, 3000);
    }
    device_close_all();
    // The next mode defines its parameters again and should start from an empty table.
    param_table_clear();
    for (auto& p : ebbla_) bus_->detach(p.unit);
    ebbla_.clear();
  }
}

TEST_F(UsbEbblaRow, DamagedSettingsLoadOfflineOrClamped) {
  const std::string file = path("bad.dqy");
  profile_set_default_file(file.c_str());
  const int p = define("P", "x");
  const int stored = converter_stored_type(usbebbla_type_code);
  // Three rows: one whose unit is not plugged in, one whose unit is there, and one with an unknown
  // variant. Sections count from 1 and rows from 0, so "Unit 2" is row 1.
  profile_write_int("General", "NoOfConverters", 3);
  profile_write_int("Converter 1", "Type", stored);
  profile_write_string("Converter 1", "Serial", "NOT/THERE");
  profile_write_int("Converter 1", "Variant", usbebbla_variant);
  profile_write_int("Converter 2", "Type", stored);
  profile_write_string("Converter 2", "Serial", "EB1/1");
  profile_write_int("Converter 2", "Variant", usbebbla_variant);
  profile_write_int("Converter 3", "Type", stored);
  profile_write_string("Converter 3", "Serial", "ODD/1");
  profile_write_int("Converter 3", "Variant", 77);
  // More measures than a row can hold; the count is expected to be cut to the table's size.
  profile_write_int("Unit 1", "NoOfMeasures", 40);
  profile_write_int("Unit 2", "NoOfMeasures", 4);
  profile_write_int("Unit 2 Measure 1", "Channel", 17);
  profile_write_int("Unit 2 Measure 1", "ParamNo", p);
  profile_write_int("Unit 2 Measure 1", "Measurement", 8);
  // A scan time of 0 is raised to 200 us, the lowest the details dialog accepts.
  profile_write_long("Unit 2 Measure 1", "ScanTime", 0);
  profile_write_int("Unit 2 Measure 2", "Channel", -3);
  profile_write_int("Unit 2 Measure 2", "Measurement", 2);
  profile_write_int("Unit 2 Measure 2", "Scaling", 40);
  profile_write_int("Unit 2 Measure 2", "ParamNo", 4000);
  // Eight bits are set, but the unit has four outputs, so the low four should be left.
  profile_write_int("Unit 2 Measure 2", "MeasurementAlarmOutputs", 0xFF);
  profile_write_int("Unit 2 Measure 3", "Channel", 12);
  profile_write_int("Unit 2 Measure 3", "Measurement", 0);
  profile_write_int("Unit 2 Measure 4", "Channel", 8);
  profile_write_int("Unit 2 Measure 4", "Scaling", -1);
  attach_ebbla("EB1/1");
  device_load_settings(1);

  // A row whose unit is missing stays in the table with its settings and its reconnect procedure,
  // so the unit can be picked up later.
  const converter_row& offline = converter_table[0];
  EXPECT_EQ(offline.type_code, usbebbla_type_code);
  EXPECT_EQ(offline.link_state, link_offline);
  EXPECT_EQ(offline.reconnect_proc, usbebbla_device_reconnect);
  ASSERT_NE(usbebbla_record(0), nullptr);
  EXPECT_EQ(usbebbla_record(0)->measure_count, usbebbla_max_measures);

  const usbebbla_settings* s = usbebbla_record(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(converter_table[1].link_state, link_normal);
  ASSERT_EQ(s->measure_count, 4);
  EXPECT_EQ(s->measures[0].channel, 14) << "the last digital line";
  EXPECT_EQ(s->measures[0].method, usbebbla_kind_state) << "line 4 counts no pulses";
  EXPECT_EQ(s->measures[0].param, p);
  EXPECT_EQ(s->measures[0].scan_time, 200u);
  EXPECT_EQ(s->measures[1].channel, 1);
  EXPECT_EQ(s->measures[1].method, 0) << "no dBu on this unit";
  EXPECT_EQ(s->measures[1].scaling, 0) << "a scaling the socket does not offer";
  EXPECT_EQ(s->measures[1].param, 0) << "outside the table";
  EXPECT_EQ(s->measures[1].alarm_outputs, 0x0F) << "four outputs";
  EXPECT_EQ(s->measures[2].method, usbebbla_kind_state) << "an analogue method on a digital line";
  EXPECT_EQ(s->measures[3].scaling, 0);
  // An unknown variant: an offline row of the unit's one variant, found again by its serial.
  ASSERT_NE(usbebbla_record(2), nullptr);
  EXPECT_EQ(usbebbla_record(2)->variant, usbebbla_variant);
  EXPECT_EQ(converter_table[2].link_state, link_offline);

  // Block mode: counts and channels out of range.
  device_close_all();
  sampling.mode = 3;
  // The parameter is defined again and must get the same number, since ParamNo3 below refers to it
  // by that number.
  ASSERT_EQ(define("P", "x"), p);
  profile_write_int("Unit 2", "NoOfSamples", 0);
  profile_write_int("Unit 2", "TotalTime", 0);
  profile_write_int("Unit 2", "ParamNo3", p);
  // Scaling keys are numbered one above the channel, so this one belongs to channel 3, the channel
  // that also gets the parameter.
  profile_write_int("Unit 2", "ScalingNo4", 99);
  profile_write_int("Unit 2", "Source", 40);
  profile_write_int("Unit 2", "Threshold", -5);
  profile_write_int("Unit 2", "Delay", 70000);
  device_load_settings(1);
  s = usbebbla_record(1);
  ASSERT_NE(s, nullptr);
  // Zero samples and zero time are both raised to 10.
  EXPECT_EQ(s->samples, 10);
  EXPECT_EQ(s->total_time, 10);
  // The file names a parameter for channel 3 and has no separate switch for it; the parameter is
  // enough to enable the channel.
  EXPECT_EQ(s->channels[2].enabled, 1);
  EXPECT_EQ(s->channels[2].scaling, 0);
  // Channel 40 becomes 10, the last analogue channel, and a delay of 70000 becomes 100 percent.
  EXPECT_EQ(s->source, 10);
  EXPECT_EQ(s->threshold, 0);
  EXPECT_EQ(s->delay, 100);
}

// Every block channel's scaling goes through a save and a load of a row
// whose unit is not there, channel 10's under the key numbered 11.
TEST_F(UsbEbblaRow, AnOfflineRowKeepsEveryChannelsScaling) {
  sampling.mode = 3;
  const std::string file = path("offline.dqy");
  profile_set_default_file(file.c_str());
  const int stored = converter_stored_type(usbebbla_type_code);
  profile_write_int("General", "NoOfConverters", 1);
  profile_write_int("Converter 1", "Type", stored);
  profile_write_string("Converter 1", "Serial", "AWAY/1");
  profile_write_int("Converter 1", "Variant", usbebbla_variant);
  // The values run 1, 2, 0, 1 and so on, so neighbouring channels differ and a key read one place
  // off would be noticed. Channel 10 has 1 under ScalingNo11.
  for (int c = 1; c <= 10; ++c) profile_write_int("Unit 1", ("ScalingNo" + std::to_string(c + 1)).c_str(), c % 3);
  profile_write_int("Unit 1", "ScalingNo1", 2);  // belongs to no channel
  device_load_settings(1);
  usbebbla_settings* s = usbebbla_record(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(converter_table[0].link_state, link_offline);
  // The scalings are kept as the file has them, unlike those of a connected unit, where one that
  // the channel does not offer becomes 0.
  for (int c = 1; c <= 10; ++c) EXPECT_EQ(s->channels[c - 1].scaling, c % 3) << c;
  const std::string again = path("again.dqy");
  // Saved to a different file, so the checks cannot pass on keys left from the one loaded.
  profile_set_default_file(again.c_str());
  device_save_settings();
  for (int c = 1; c <= 10; ++c)
    EXPECT_EQ(profile_read_long("Unit 1", ("ScalingNo" + std::to_string(c + 1)).c_str(), -1), c % 3) << c;
  // The file loaded had 2 under this key. It belongs to no channel, so the value is not carried
  // over.
  EXPECT_EQ(profile_read_long("Unit 1", "ScalingNo1", -1), 0);
}

TEST_F(UsbEbblaRow, TheTemperaturePreferenceSwitchesOnlyTheTemperatureScalings) {
  open_row(0);
  const int t = add_measure(0, 8, 0, 0);
  const int l = add_measure(0, 7, 0, 0);
  // Puts the unit on its first scaling as well, so the change after the preference is switched can
  // be seen both in the measure and on the unit.
  usbebbla_set_scaling(0, 8, 0);
  prefs.fahrenheit = true;
  usbebbla_device_update_units();
  EXPECT_EQ(usbebbla_record(0)->measures[0].scaling, 1);
  EXPECT_EQ(usbebbla_channel_scalings(0, 8).current, 1);
  param_record r;
  ASSERT_TRUE(param_copy_record(t, r));
  // The parameter's units must follow the new scaling; just their length is checked, not the
  // characters.
  EXPECT_EQ(std::strlen(r.input_range.units), 2u) << r.input_range.units;
  EXPECT_EQ(usbebbla_record(0)->measures[1].scaling, 0) << "the light channel is no temperature";
  // The way back is tested too: with the preference off, the measure returns to the first scaling.
  prefs.fahrenheit = false;
  usbebbla_device_update_units();
  EXPECT_EQ(usbebbla_record(0)->measures[0].scaling, 0);
  (void)l;
}

}  // namespace
