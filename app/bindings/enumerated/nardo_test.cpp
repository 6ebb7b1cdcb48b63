// The oscilloscope bindings on their drivers' stand-ins, each series and
// streaming kind: rows opened through the dispatch, the measurements of
// real-time sampling, quick single reads that wait without holding a core,
// live values with auto-ranging, streaming and block capture into the
// recording checked against the stand-in's sine, a unit lost and found
// again, and the settings sections saved, loaded and loaded damaged.
#include "app/bindings/enumerated/nardo.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>

#include "app/bindings/enumerated/nardo_test_util.h"
#include "app/core/convlist.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "drivers/outside/nardo.h"

namespace {

using enumerated_testing::reading;
using enumerated_testing::run_until;
using nardo_testing::ScopeTest;
namespace nd = nardo_driver;

// Counts the processor time of the calling thread alone, so time spent asleep and the work of
// other threads do not show. Only the difference of two calls means anything: 1 s and 500000000
// ns, for example, give 1500 ms.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

using Scope = ScopeTest;

TEST_P(Scope, ARowOpensWithItsVariantsCapabilitiesAndReconnectProcedure) {
  units(unit_line("u1") + unit_line("u2"));
  // The row takes u2, the second unit, so the match has to be made by serial and not by position.
  // open_row then keeps just the units in use, which leaves one of the two.
  open_row(0, "u2");
  const scope_settings* s = rec();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->variant, GetParam().variant);
  EXPECT_EQ(s->channel_count, 2);
  EXPECT_EQ(converter_table[0].variant, GetParam().variant);
  EXPECT_EQ(converter_table[0].reconnect_proc, type() == nardob_type_code ? nardob_device_reconnect : nardoa_device_reconnect);
  EXPECT_EQ(frame().units().size(), 1u) << "the other unit is dropped";
  char name[256] = {};
  EXPECT_EQ(device_variant_name(type(), GetParam().variant, name, sizeof name), 1);
  // The variant number is also the number of its name in the language texts.
  EXPECT_EQ(std::string(name), lang_text(GetParam().variant));
  // Closing the last unit ends the binding's own hold on the driver. The fixture's lib_ still
  // holds the library, so the simulation lives on until TearDown.
  device_close(0);
  EXPECT_FALSE(frame().driver_loaded()) << "the driver goes with the last unit";
}

TEST_P(Scope, RealTimeMeasuresGiveTheSinesAverageRmsLevelAndFrequency) {
  // Channel A: 500 mV at 1 kHz on 200 mV; channel B: 1000 mV at 2 kHz.
  units(unit_line("u1", "amp=500 freq=1000 dc=200"));
  open_row(0, "u1");
  sampling.mode = 0;
  const int avg = add_measure(0, 0, 7, 0);   // +-2 V, DC
  // Kind 1 is taken AC coupled, so the 200 mV offset must not show in the result: 0.5 / sqrt(2) =
  // 0.354 V.
  const int rms = add_measure(0, 0, 6, 1);   // +-1 V, AC coupled
  const int dbu = add_measure(0, 1, 7, 2);
  const int freq = add_measure(0, 1, 7, 3);
  // 12345 is a value none of these measures can give. A parameter that still reads it has not been
  // written yet, which is how the loop below knows when all four have been captured.
  for (int p : {avg, rms, dbu, freq}) param_store_reading(p, 12345, 0);
  ASSERT_TRUE(run_until([] { device_request(); },
                        [&] {
                          for (int p : {avg, rms, dbu, freq})
                            if (reading(p) == 12345) return false;
                          return true;
                        }))
      << reading(avg) << " " << reading(rms) << " " << reading(dbu) << " " << reading(freq);
  // 100 ms hold 100 whole periods of the 1 kHz sine, which cancel out and leave the offset of 0.2
  // V.
  EXPECT_NEAR(reading(avg), 0.2, 0.002);
  EXPECT_NEAR(reading(rms), 0.5 / std::sqrt(2.0), 0.002) << "peak to peak " << reading(rms) * 2 * std::sqrt(2.0);
  // Channel B's peak of 1 V is 0.707 V RMS, and 20 * log10(0.707 / 0.775) = -0.8 dBu.
  EXPECT_NEAR(reading(dbu), 20 * std::log10(1.0 / std::sqrt(2.0) / 0.775), 0.1);
  EXPECT_NEAR(reading(freq), 2000, 20);
  EXPECT_EQ(converter_table[0].link_state, link_normal);
}

TEST_P(Scope, AMeasureTheUnitCannotCaptureReadsInvalid) {
  units(unit_line("u1"));
  open_row(0, "u1");
  sampling.mode = 0;
  const int bad = add_measure(0, 5, 7, 0);   // a channel the unit lacks
  const int good = add_measure(0, 0, 7, 0);
  param_store_reading(good, 12345, 0);
  // Only the good measure is waited for. The bad one stands before it in the list and must neither
  // hold it up nor keep its old value: it reads -1e30, the mark of an invalid reading.
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return reading(good) != 12345; }));
  EXPECT_EQ(reading(bad), -1e30f);
  EXPECT_NEAR(reading(good), 0, 0.002);
}

// Sets up single reads at an interval of 1 ms, below the 100 ms of prefs.quick_sample_ms, so that
// sampling_is_quick() holds.
void quick_sampling() {
  sampling.mode = 1;
  sampling.time_units = units_ms;
  sampling.interval = 1;
  prefs.quick_sample_ms = 100;
}

TEST_P(Scope, QuickSingleReadsGiveEachChannelsLevel) {
  units(unit_line("u1", "dc=300"));
  open_row(0, "u1");
  quick_sampling();
  ASSERT_TRUE(sampling_is_quick());
  const int a = add_measure(0, 0, 7, 0);
  const int b = add_measure(0, 1, 7, 0);
  // One call is enough and no run_until is needed: in quick sampling the request waits for its
  // block and stores the readings before it returns.
  device_request();
  // One sample at the start of each block: the level alone.
  EXPECT_NEAR(reading(a), 0.3, 0.001);
  EXPECT_NEAR(reading(b), 0.3, 0.001);
}

// A unit that never gets ready: the read waits out its time (3 s) and
// sleeps between its polls.
TEST_P(Scope, AQuickSingleReadWaitsWithoutHoldingACore) {
  // This clock runs at 4 times real speed instead of the fixture's 20, so the 3 s wait lasts 750
  // ms, long enough to compare processor time with elapsed time.
  platform::testing::fast_clock slow{4};
  platform::clock::set_source(&slow);
  units(unit_line("u2", "dc=300") + "at 0 u2 silent on\n");
  // Gives the simulation time to carry out the event at 0, so that u2 is already silent when it is
  // opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  open_row(0, "u2");
  quick_sampling();
  const int c = add_measure(0, 0, 7, 0);
  param_store_reading(c, 12345, 0);
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_ms();
  device_request();
  const double used = thread_cpu_ms() - cpu;
  const double passed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
  // 3000 / 4 * 0.9 = 675 ms: the full wait less a tenth for timing error. An earlier return would
  // mean that the read gave up too soon.
  EXPECT_GE(passed, 3000.0 / 4 * 0.9);
  // A loop that polled without sleeping would use nearly as much processor time as elapsed time;
  // sleeping between polls keeps it under 30 percent.
  EXPECT_LT(used, passed * 0.3) << "cpu " << used << " ms in " << passed << " ms";
  RecordProperty("cpu_ms", std::to_string(used));
  RecordProperty("wall_ms", std::to_string(passed));
  EXPECT_EQ(reading(c), 12345) << "no reading from a block that never came";
  // The order matters: the devices are closed while the slow clock still exists, and the fixture's
  // clock is put back before the local one goes out of scope.
  device_close_all();
  platform::clock::set_source(&fast_);
}

TEST_P(Scope, LiveValuesRangeUpAndDown) {
  sampling.mode = 3;
  units(unit_line("u1", "amp=0 dc=800"));
  open_row(0, "u1");
  scope_settings* s = rec();
  // The values are enabled, DC coupled, auto-ranging, parameter and range. Channel A starts at the
  // bottom and channel B at the top, so one run shows the ranging in both directions.
  s->channels[0] = {1, 1, 1, define("A", "V", 3), s->lowest_range};
  s->channels[1] = {1, 1, 1, define("B", "V", 3), s->highest_range};
  const int a = s->channels[0].param_no;
  // Ranging takes several requests to settle; twenty leave room for it from either end.
  for (int i = 0; i < 20; ++i) device_request();
  EXPECT_EQ(s->channels[0].range, 6) << "800 mV on +-1 V";
  EXPECT_NEAR(reading(a), 0.8, 0.001);
  param_range r;
  ASSERT_TRUE(param_copy_display_range(r, a));
  EXPECT_STREQ(r.units, "V");
  // The parameter's display range follows the channel's range, here +-1 V.
  EXPECT_EQ(r.max, 1.0f);
  // Channel B carries the same level: from the top it comes down to +-1 V.
  EXPECT_EQ(s->channels[1].range, 6);
}

TEST_P(Scope, StreamingRecordsEverySampleOfTheEnabledChannels) {
  units(unit_line("u1", "amp=400 freq=37 dc=100"));
  open_row(0, "u1");
  sampling.mode = 2;
  sampling.interval = 1;
  sampling.time_units = units_ms;
  sampling.max_samples = 400;
  scope_settings* s = rec();
  // The interval is set here as well as in sampling.interval, as the streaming dialog would do;
  // the two have to agree.
  s->stream_interval_ms = 1;
  s->channels[0] = {1, 1, 0, define("A", "V", 4), 7};
  // Channel B is AC coupled, so its expected values further down leave out the 100 mV offset.
  s->channels[1] = {1, 0, 0, define("B", "V", 4), 7};
  create_file("stream.dqx");
  recording_start();
  ASSERT_TRUE(recording_active());
  // The recording stops by itself when it holds max_samples, and the stop has to end the unit's
  // streaming too.
  ASSERT_TRUE(run_until([] { device_collect(); }, [] { return !recording_active(); }, 20000))
      << datafile_hdr.next_sample;
  EXPECT_EQ(datafile_hdr.samples_held, 400u);
  EXPECT_EQ(s->streaming_active, 0);
  for (uint32_t k = 0; k < 400; ++k) {
    const uint8_t* r = block_cache_record(k, false);
    ASSERT_NE(r, nullptr);
    // Times count in the recording's units of 1 ms, so record k stands at k with no gap or repeat.
    EXPECT_EQ(record_time(r), int32_t(k));
    const double t = k * 1e-3;
    // signal_mv gives millivolts and the record holds volts, hence the division by 1000.
    ASSERT_NEAR(record_value(r, 0), signal_mv(400, 37, 100, 0, t) / 1000, 1e-3) << k;
    ASSERT_NEAR(record_value(r, 1), signal_mv(400, 37, 100, 1, t, false) / 1000, 1e-3) << k;
  }
}

// Channel A off: the driver hands no values for it (and the binding holds
// no buffer for it).
TEST_P(Scope, StreamingOfTheSecondChannelAlone) {
  units(unit_line("u1", "amp=300 freq=13"));
  open_row(0, "u1");
  sampling.mode = 2;
  sampling.interval = 1;
  sampling.time_units = units_ms;
  sampling.max_samples = 100;
  scope_settings* s = rec();
  s->channels[1] = {1, 1, 0, define("B", "V", 4), 7};
  create_file("streamb.dqx");
  recording_start();
  ASSERT_TRUE(run_until([] { device_collect(); }, [] { return !recording_active(); }, 20000));
  ASSERT_EQ(datafile_hdr.samples_held, 100u);
  // A record has values for the enabled channels alone, so channel B is value 0 here. Its signal
  // is still that of the unit's second channel: 600 mV at 26 Hz.
  for (uint32_t k = 0; k < 100; ++k)
    ASSERT_NEAR(record_value(block_cache_record(k, false), 0), signal_mv(300, 13, 0, 1, k * 1e-3) / 1000, 1e-3) << k;
}

TEST_P(Scope, ABlockCaptureIsRecordedAroundItsTrigger) {
  units(unit_line("u1", "amp=500 freq=10000 dc=0"));
  open_row(0, "u1");
  sampling.mode = 3;
  scope_settings* s = rec();
  s->channels[0] = {1, 1, 0, define("A", "V", 4), 6};
  // Channel B starts on the highest range and has to find its own range before the block is taken.
  s->channels[1] = {1, 1, 1, define("B", "V", 4), s->highest_range};  // auto-ranging
  s->block_timebase = 5;  // 320 ns
  s->block_samples = 500;
  s->trigger_source = source_of_channel(0);
  s->trigger_threshold = 0;
  // The delay is a percentage of the block: -50 puts half of it, 250 of the 500 samples, before
  // the trigger.
  s->trigger_delay = -50;
  create_file("block.dqx");
  device_block_capture(nullptr);
  ASSERT_EQ(datafile_hdr.samples_held, 500u);
  EXPECT_EQ(datafile_hdr.time_units, 2u) << "ns";
  EXPECT_EQ(datafile_hdr.interval, 320u);
  // Channel B has twice channel A's amplitude, 2 * 500 = 1000 mV, which just fills the +-1 V of
  // range 6.
  EXPECT_EQ(s->channels[1].range, 6) << "B's 1000 mV peak fits +-1 V";
  for (uint32_t i = 0; i < 500; ++i) {
    const uint8_t* r = block_cache_record(i, false);
    ASSERT_NE(r, nullptr);
    // Record 0 is at -250 * 320 = -80000 ns, record 250 at the trigger and record 499 at 79680 ns.
    const int32_t t = (int32_t(i) - 250) * 320;
    ASSERT_EQ(record_time(r), t) << i;
    // The trigger (rising through 0) is at time 0.
    ASSERT_NEAR(record_value(r, 0), signal_mv(500, 10000, 0, 0, t * 1e-9) / 1000, 1e-3) << i;
    ASSERT_NEAR(record_value(r, 1), signal_mv(500, 10000, 0, 1, t * 1e-9) / 1000, 1e-3) << i;
  }
}

// A timebase the unit refuses gives no sample interval: the capture is
// refused with its message and nothing is recorded.
TEST_P(Scope, ABlockOnATimebaseTheUnitRefusesRecordsNothing) {
  units(unit_line("u1"));
  open_row(0, "u1");
  sampling.mode = 3;
  scope_settings* s = rec();
  s->channels[0] = {1, 1, 1, define("A", "V", 4), 6};  // auto-ranging: its probe is skipped as well
  s->block_timebase = 30;
  create_file("refused.dqx");
  device_block_capture(nullptr);
  EXPECT_EQ(datafile_hdr.samples_held, 0u);
  EXPECT_EQ(datafile_testing::count_boxes(lang_text(357)), 1);
  // The refused path has to clear the running flag as well, or the row would still count as
  // capturing.
  EXPECT_EQ(s->capture_running, 0);
}

TEST_P(Scope, ALostUnitReadsInvalidAndComesBackThroughTheRowsProcedure) {
  // Events on the test's clock, 20 times real speed.
  units(unit_line("u1", "dc=250") + "at 6000 u1 detach\nat 40000 u1 attach\n");
  open_row(0, "u1");
  sampling.mode = 0;
  const int a = add_measure(0, 0, 7, 0, 10000);
  // A good reading is awaited first, so that the loss that follows is seen on a unit that was
  // working. The detach at 6000 comes about 300 ms of real time after the simulation is loaded.
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return std::fabs(reading(a) - 0.25f) < 0.002f; }));
  ASSERT_TRUE(run_until([] { device_request(); }, [] { return converter_table[0].link_state == link_lost; }));
  // One more request after the loss is found must put the invalid mark over the last good reading.
  device_request();
  EXPECT_EQ(reading(a), -1e30f);
  converter_row& r = converter_table[0];
  device_disconnect(0);
  EXPECT_EQ(r.link_state, link_closed);
  // The unit is attached again only at 40000 on the test's clock, so this first try finds nothing
  // and must leave the row closed.
  EXPECT_EQ(r.reconnect_proc(converter_table, 0, nullptr, -1), 0) << "not back yet";
  const int other = type() == nardob_type_code ? nd::nardoa_product_id : nd::nardob_product_id;
  const int own = type() == nardob_type_code ? nd::nardob_product_id : nd::nardoa_product_id;
  // 2100 ms at 20 times real speed are 42000 ms, past the attach at 40000 however little time has
  // gone by before.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(r.reconnect_proc(converter_table, 0, nullptr, other), 0) << "the other series' product";
  ASSERT_EQ(r.reconnect_proc(converter_table, 0, nullptr, own), 1);
  // A result of 1 leaves the link state to the caller, so the test sets it before it asks for
  // readings again.
  r.link_state = link_normal;
  // Replaces the old reading, so that 0.25 V can come only from the unit that was found again.
  param_store_reading(a, 12345, 0);
  ASSERT_TRUE(run_until([] { device_request(); }, [&] { return std::fabs(reading(a) - 0.25f) < 0.002f; }));
  // The unit that came back takes the place of the lost one and is not added beside it.
  EXPECT_EQ(frame().units().size(), 1u);
}

TEST_P(Scope, SettingsSavedAndLoadedGiveTheSameRow) {
  units(unit_line("u1"));
  // Each mode saves its own part of the row: measures in 0, channels with the stream settings in
  // 2, channels with the block and trigger settings in 3. Each writes its own file, so no key is
  // left over from the pass before.
  for (int mode : {0, 2, 3}) {
    SCOPED_TRACE(mode);
    sampling.mode = mode;
    converter_count = 1;
    open_row(0, "u1");
    scope_settings* s = rec();
    if (mode == 0) {
      add_measure(0, 1, 8, 2, 25000);
      add_measure(0, 0, s->lowest_range, 3, 60000000);
    } else {
      s->channels[0] = {1, 0, 0, define("A", "V"), 9};
      s->channels[1] = {1, 1, 1, define("B", "V"), s->highest_range};
      s->stream_interval_ms = 20;
      sampling.max_samples = 4321;
      s->block_timebase = 4;
      s->block_oversample = 2;
      s->block_samples = 2000;
      s->trigger_source = source_of_channel(1);
      s->trigger_falling = 1;
      s->trigger_threshold = -1200;
      s->trigger_delay = -30;
      s->auto_trigger = 1;
      s->auto_trigger_ms = 45000;
    }
    // A copy is needed because the record itself is deleted before the comparison.
    const scope_settings before = *s;
    profile_set_default_file(path("scope" + std::to_string(mode) + ".dqy").c_str());
    device_save_settings();
    // The row lets go of its record before the unit is closed and the record deleted, so the load
    // starts from a row without settings and no pointer to freed memory stays behind. The
    // parameters stay in the table, since the loaded row refers to them by number.
    converter_table[0].settings = nullptr;
    frame().close(0);
    delete s;
    // Overwritten so that the 4321 expected in mode 2 can come only from the file.
    sampling.max_samples = 1;
    device_load_settings(1);
    const scope_settings* t = rec();
    ASSERT_NE(t, nullptr) << converter_table[0].type_code << " " << converter_table[0].link_state;
    EXPECT_EQ(converter_table[0].link_state, link_normal);
    ASSERT_EQ(t->measures.count(), before.measures.count());
    for (int i = 0; i < before.measures.count(); ++i) {
      const scope_measure &x = t->measures.at(i), &y = before.measures.at(i);
      EXPECT_EQ(x.channel, y.channel);
      EXPECT_EQ(x.range, y.range);
      EXPECT_EQ(x.kind, y.kind);
      EXPECT_EQ(x.scan_time, y.scan_time);
      EXPECT_EQ(x.param_no, y.param_no);
    }
    if (mode != 0) {
      for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(t->channels[c].enabled, before.channels[c].enabled) << c;
        EXPECT_EQ(t->channels[c].dc, before.channels[c].dc) << c;
        EXPECT_EQ(t->channels[c].auto_ranging, before.channels[c].auto_ranging) << c;
        EXPECT_EQ(t->channels[c].param_no, before.channels[c].param_no) << c;
        EXPECT_EQ(t->channels[c].range, before.channels[c].range) << c;
      }
    }
    if (mode == 2) {
      EXPECT_EQ(t->stream_interval_ms, 20);
      EXPECT_EQ(sampling.max_samples, 4321);
    }
    if (mode == 3) {
      EXPECT_EQ(t->block_timebase, 4);
      EXPECT_EQ(t->block_oversample, 2);
      EXPECT_EQ(t->block_samples, 2000);
      EXPECT_EQ(t->trigger_source, before.trigger_source);
      EXPECT_EQ(t->trigger_falling, 1);
      EXPECT_EQ(t->trigger_threshold, -1200);
      EXPECT_EQ(t->trigger_delay, -30);
      EXPECT_EQ(t->auto_trigger, 1);
      EXPECT_EQ(t->auto_trigger_ms, 45000);
    }
    device_close_all();
    // The next pass defines its parameters anew, so those of this pass are cleared once the
    // comparison is done.
    param_table_clear();
  }
}

// Values out of range must be limited or dropped one by one, while the row itself still loads. The
// first load covers the measures, and the second adds block settings to the same file.
TEST_P(Scope, DamagedSettingsLoadClamped) {
  units(unit_line("u1"));
  profile_set_default_file(path("bad.dqy").c_str());
  const char* stored = type() == nardob_type_code ? "3200" : "2000";
  profile_write_int("General", "NoOfConverters", 1);
  profile_write_string("Converter 1", "Type", stored);
  profile_write_string("Converter 1", "Serial", "u1");
  profile_write_int("Converter 1", "Variant", GetParam().variant);
  profile_write_int("Unit 1", "NoOfMeasures", 40);
  profile_write_int("Unit 1 Measure 1", "Range", 99);
  profile_write_long("Unit 1 Measure 1", "ScanTime", 0);
  profile_write_int("Unit 1 Measure 2", "ParamNo", 4000);
  sampling.mode = 0;
  device_load_settings(1);
  const scope_settings* s = rec();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->measures.count(), 10) << "at most the unit's measures";
  // 0 is raised to 10 us, the shortest scan; the measure dialog instead turns a scan below 10 into
  // the default of 100000.
  EXPECT_EQ(s->measures.at(0).scan_time, 10);
  EXPECT_EQ(s->measures.at(0).channel, 5) << "kept as read; never captured";
  // A parameter number of 4000 is dropped to 0, which leaves the measure without a parameter.
  EXPECT_EQ(s->measures.at(1).param_no, 0);
  device_close_all();

  // The type, serial and variant written above still stand in the file, so only the keys for this
  // mode are added.
  sampling.mode = 3;
  profile_write_int("Unit 1", "RangeA", 99);
  profile_write_string("Unit 1", "EnabledA", "Yes");
  profile_write_int("Unit 1", "ParamA", 3);
  profile_write_int("Unit 1", "ParamB", 4000);
  profile_write_string("Unit 1", "EnabledB", "Yes");
  profile_write_int("Unit 1", "Timebase", 99);
  profile_write_long("Unit 1", "NoOfSamples", 99999999);
  profile_write_int("Unit 1", "Delay", 500);
  profile_write_int("Unit 1", "Source", 40);
  profile_write_int("Unit 1", "Threshold", -40000);
  device_load_settings(1);
  s = rec();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->channels[0].range, s->highest_range);
  EXPECT_EQ(s->channels[0].param_no, 3);
  // Its parameter number of 4000 is dropped, and that switches the channel off although the file
  // says "Yes".
  EXPECT_EQ(s->channels[1].enabled, 0) << "no parameter to feed";
  EXPECT_EQ(s->block_timebase, s->timebase_limit - 1);
  // With channel B off, channel A has the whole memory, so the limit is max_samples and not half
  // of it.
  EXPECT_EQ(s->block_samples, s->max_samples);
  EXPECT_EQ(s->trigger_delay, 100);
  // A source past the end becomes the last one, channel B.
  EXPECT_EQ(s->trigger_source, source_of_channel(1));
  // The lower limit is -32767, not -32768, so that the counts are symmetric about 0.
  EXPECT_EQ(s->trigger_threshold, -32767);
}

TEST_P(Scope, TheTimebaseFitsTheScanAndAUnitThatTakesNoneGivesNone) {
  units(unit_line("u1"));
  open_row(0, "u1");
  int32_t samples = 2000;
  double scan = 100000, lowest = 0, highest = 0;
  auto fit = type() == nardob_type_code ? nardob_fit_timebase : nardoa_fit_timebase;
  // Timebase n samples every 10 ns * 2^n, so 12 gives 40.96 us and 100000 / 40.96 = 2441 samples.
  // Timebase 13 would give 1220, fewer than the 2000 asked for.
  EXPECT_EQ(fit(0, samples, scan, &lowest, &highest), 12);
  EXPECT_EQ(samples, 2441);
  // The scan is set to what is really captured: 2441 * 40.96 = 99983.36 us.
  EXPECT_NEAR(scan, 99983.36, 0.01);
  EXPECT_NEAR(lowest, 20, 0.01);
  // The upper limit stays below half the sample rate, which is 24414 / 2 = 12207 Hz.
  EXPECT_NEAR(highest, 11626, 1);
  samples = 100000000;  // more than any timebase takes
  EXPECT_EQ(fit(0, samples, scan, nullptr, nullptr), -1);
  char text[32];
  // The time is given in femtoseconds: 1e7 is 10 ns, while 1e6, exactly 1 ns, is still written in
  // picoseconds.
  nardo_time_text(text, sizeof text, 1e7);
  EXPECT_STREQ(text, "10 ns");
  nardo_time_text(text, sizeof text, 1e6);
  EXPECT_STREQ(text, "1000 ps");
}

INSTANTIATE_TEST_SUITE_P(Series, Scope, ::testing::ValuesIn(nardo_testing::all_series),
                         [](const auto& info) { return nardo_testing::PrintToString(info.param); });

}  // namespace
