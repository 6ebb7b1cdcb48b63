// The Sennet binding against the driver's stand-in (loaded by file name
// from the program folder, its units from a simulation file) on a clock the
// test moves: loading with its refusals, finding and opening units, the
// single-value cycle in channel order, counts to millivolts and the
// over-range marks, differential pairs, the stop flag of the streaming
// dispatch, alarm outputs, reconnection, the settings sections (with bad
// values clamped) and a driver that claims more values than it was asked.
#include "app/bindings/enumerated/sennet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/bindings/enumerated/binding_test_util.h"
#include "app/core/convlist.h"
#include "app/core/datafile.h"
#include "app/core/datafile_test_util.h"
#include "app/core/devices.h"
#include "app/core/lang.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"
#include "platform/fs/fs.h"
#include "platform/simfile/simfile.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace pd = platform::dynlib;
using enumerated_testing::reading;

using enumerated_testing::manual_clock;

// Shared ground for the tests below: units come from a simulation text, a found unit is opened
// into a row of converter_table, and requests then run against a clock that moves only when a test
// moves it. Settings are reached through sennet_record(row), so a test changes the very record
// that the binding works from.
class Sennet : public datafile_testing::DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    platform::clock::set_source(&clock_);
    auto r = pd::load(TARVEL_BIN_DIR "/VeskSennet.so");
    ASSERT_NE(r.lib, nullptr) << r.detail;
    standin_ = r.lib;
  }
  void TearDown() override {
    for (int r = 0; r < converter_rows; ++r) sennet_device_close(r);
    sennet_device_drop_units();
    for (int r = 0; r < converter_rows; ++r) converter_row_clear(r);
    converter_count = 0;
    param_table_clear();
    recording = false;
    // The handle is null when the load in SetUp failed, since gtest runs TearDown even after a
    // fatal failure there.
    if (standin_) {
      pd::bind<void (*)()>(standin_, "tarvel_sim_stop")();
      pd::free(standin_);
    }
    DataFileTest::TearDown();
  }

  // The stand-in's units from a simulation text.
  void sim(const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before load reads it.
    const std::string file = path("sennet.sim");
    std::ofstream(file) << text;
    ASSERT_TRUE(platform::simfile::load(file)) << text;
  }

  // Finds the units and opens the one with `serial` into `row`.
  void open_row(int row, const std::string& serial) {
    // The count also bounds the indexes that the serial and open calls take. The loop stops at the
    // first unit opened; a matching serial whose open fails leaves `opened` false, and the search
    // goes on.
    const int n = sennet_device_count_units();
    char text[80];
    bool opened = false;
    for (int i = 0; i < n && !opened; ++i)
      if (sennet_device_unit_serial(i, text, sizeof text) && serial == text)
        opened = sennet_device_open_unit(i, row, 0) == 1;
    // A fatal failure leaves only this helper, not the calling test, and the row count then stays
    // as it was.
    ASSERT_TRUE(opened) << serial;
    sennet_device_keep_units(1);
    // Taking the larger value lets rows be opened in any order: row 0 after row 1 still leaves a
    // count of 2.
    converter_count = std::max(converter_count, row + 1);
  }

  // Enables input i with a new parameter; its number.
  static int enable(sennet_settings& s, int i, int range, const char* name) {
    // The range goes into the input and also into the parameter's definition, so both start out in
    // agreement. The parameter number is stored last, once param_define has filled it in.
    sennet_analog_channel& a = s.analog[i];
    a.enabled = 1;
    a.range = range;
    int number = 0;
    EXPECT_EQ(param_define(sennet_range_record(range), 0, name, number), 1);
    a.param_no = number;
    return number;
  }

  // `stop` is a copy, so the caller never sees the flag being cleared; a test of the flag has to
  // call sennet_device_request itself.
  static void request(int row, int stop = 0) { sennet_device_request(row, &stop, 0); }

  // Requests, moving the clock 50 ms each, until `done` or `n` passes.
  template <typename Done>
  void requests_until(int row, Done done, int n = 400) {
    // `done` is asked before each request, so nothing is requested when it already holds. With the
    // default n the clock moves at most 400 * 50 = 20000 ms. Running out is not reported here: the
    // caller's own expectations have to show it.
    for (int k = 0; k < n && !done(); ++k) {
      request(row);
      clock_.advance(50);
    }
  }

  // One clock serves all rows, so waiting on one row also lets time pass for the others.
  manual_clock clock_;
  pd::library* standin_ = nullptr;
};

// Each case picks a driver by the program folder and runs both ways of searching on it, the
// blocking count and the stepwise search. A refusal has to show its box once for each, hence the
// two boxes expected.
TEST_F(Sennet, TheDriverIsRefusedWithItsTextsAndTakenAtItsMinimumVersion) {
  platform::testing::temp_folder empty{"tarvel-no-sennet"};
  const struct {
    const char* what;
    std::string folder;
    const char* sim_line;
    std::string message;  // "" loads
  } cases[] = {
      {"file missing", empty.path() + "/", "", lang_format(292, "s", "VeskSennet.dll")},
      {"entry missing", TARVEL_TESTS_DIR "/sennet-partial/", "",
       lang_format(291, "ss", "SennetAcknowledge", "VeskSennet.dll")},
      {"below the minimum", TARVEL_BIN_DIR "/", "sennet driver version=1.0.0.0\n", lang_format(356, "s", "VeskSennet.dll")},
      {"at the minimum", TARVEL_BIN_DIR "/", "sennet driver version=1.0.0.1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The unit is defined in every case, so finding none in a refused case comes from the driver
    // and not from an empty simulation.
    sim(std::string("sennet s1 serial=S1\n") + c.sim_line);
    // The binding takes the driver from the program folder, so the folder has to be set before the
    // first search of the case.
    platform::fs::set_program_folder(c.folder);
    platform::ui::clear_shown_boxes();
    const int found = sennet_device_count_units();
    int16_t progress = 0;
    int32_t count = 0;
    const int step = sennet_device_enum_step(&progress, &count);
    // In the accepted case the count has already opened the only unit, so the first step of the
    // second search ends at once with 1.
    if (c.message.empty()) {
      EXPECT_EQ(found, 1);
      EXPECT_EQ(step, 1) << "no unit left to open";
      EXPECT_TRUE(datafile_testing::box_texts().empty());
    } else {
      EXPECT_EQ(found, 0);
      EXPECT_EQ(step, -1);
      EXPECT_EQ(datafile_testing::count_boxes(c.message), 2);
      EXPECT_FALSE(sennet_binding().driver_loaded());
    }
    // A search still under way (0) is run to its end before the units are dropped, so the next
    // case starts with a new one.
    while (sennet_device_enum_step(&progress, &count) == 0) {
    }
    sennet_device_drop_units();
  }
}

// Unit C has a variant the binding does not take. It stays in the list with an index of its own,
// which lets the refusal be tested at open time instead of during the search.
TEST_F(Sennet, UnitsAreFoundOpenedAndRefused) {
  sim("sennet a variant=20 serial=A\nsennet b variant=24 serial=B\nsennet c variant=99 serial=C\n");
  // The asynchronous search, one unit after another.
  int16_t progress = 0;
  int32_t count = 0;
  int result = 0;
  // A step returns 0 while the search goes on. The clock moves 10 ms a step, and the bound of 1000
  // steps keeps a search that never ends from hanging the test.
  for (int n = 0; n < 1000 && (result = sennet_device_enum_step(&progress, &count)) == 0; ++n) clock_.advance(10);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count, 3);
  char text[256];
  ASSERT_EQ(sennet_device_unit_serial(1, text, sizeof text), 1);
  EXPECT_STREQ(text, "B");
  EXPECT_EQ(sennet_device_unit_variant(0, text, sizeof text), 20);
  EXPECT_EQ(text, lang_text(5020));
  // Three units have the indexes 0 to 2, so 3 is one past the end: the result is -1 and the text
  // is emptied, not left with the earlier one.
  EXPECT_EQ(sennet_device_unit_variant(3, text, sizeof text), -1);
  EXPECT_STREQ(text, "");
  // A unit of another variant is listed but not opened.
  EXPECT_EQ(sennet_device_open_unit(2, 0, 0), 0);
  // The refused open shows one box and leaves row 0 free for the open of B that follows.
  EXPECT_EQ(datafile_testing::count_boxes(lang_text(293)), 1);
  // Opening B with the rest dropped.
  ASSERT_EQ(sennet_device_open_unit(1, 0, 1), 1);
  const converter_row& r = converter_table[0];
  EXPECT_EQ(r.type_code, sennet_type_code);
  EXPECT_STREQ(r.serial, "B");
  EXPECT_EQ(r.variant, 24);
  EXPECT_EQ(r.reconnect_proc, &sennet_device_reconnect);
  sennet_settings* s = sennet_record(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->analog_count, 16);
  EXPECT_EQ(s->digital_count, 4);
  EXPECT_EQ(s->analog[5].range, 6);
  // The last argument of 1 in the open dropped A and C, so only B is still held.
  EXPECT_EQ(sennet_binding().units().size(), 1u);
  // The unit-information text: the driver's lines after their labels.
  const std::string info = sennet_binding().unit_info_text(int16_t(r.port));
  EXPECT_NE(info.find(lang_text(504) + ": 24\n\r"), std::string::npos) << info;
  EXPECT_NE(info.find(lang_text(505) + ": B\n\r"), std::string::npos) << info;
  // B is open and so is not found a second time; the two dropped units are free again.
  EXPECT_EQ(sennet_device_count_units(), 2) << "A and C found again";
}

// A opens and B fails, so the search returns the one unit it has. Codes 4 and 5 have texts of
// their own; another code, here 9, is shown as a number with a further text after it.
TEST_F(Sennet, AFailedOpenShowsTheDriversCode) {
  const struct {
    int code;
    std::string text;
  } cases[] = {
      {4, lang_text(296) + ": " + lang_text(299)},
      {5, lang_text(296) + ": " + lang_text(298)},
      {9, lang_text(296) + ": " + lang_text(297) + " 9\n\n" + lang_text(352)},
  };
  for (const auto& c : cases) {
    sim("sennet a serial=A\nsennet b serial=B openfail=" + std::to_string(c.code) + "\n");
    platform::ui::clear_shown_boxes();
    EXPECT_EQ(sennet_device_count_units(), 1) << "the units found so far";
    EXPECT_EQ(datafile_testing::count_boxes(c.text), 1) << c.code;
    // A is still held from the search and has to be let go before the next simulation text
    // replaces it.
    sennet_device_drop_units();
  }
}

TEST_F(Sennet, InputsAreConvertedInChannelOrderAndStoredInMillivolts) {
  sim("sennet a variant=20 serial=A level=100\n");
  open_row(0, "A");
  sennet_settings& s = *sennet_record(0);
  const int p1 = enable(s, 0, 0, "In 1");
  const int p2 = enable(s, 1, 0, "In 2");
  const int p5 = enable(s, 4, 1, "In 5");
  std::vector<int> order;
  // The condition also does the recording: it runs before each request and notes an input the
  // first time its last_value is set, which gives the order of conversion.
  requests_until(0, [&] {
    for (int i : {0, 1, 4})
      if (s.analog[i].last_value != sennet_no_value && std::find(order.begin(), order.end(), i) == order.end())
        order.push_back(i);
    return order.size() == 3;
  });
  // Even indexes come before odd ones: of the enabled inputs 0, 1 and 4, the first half of the
  // round takes 0 and 4, the second half 1.
  EXPECT_EQ(order, (std::vector<int>{0, 4, 1}));
  // The wait ends as soon as last_value is set; one more request is made before the stored
  // readings are looked at.
  request(0);
  // Counts of 2^23 over the full scale: within a count's worth.
  EXPECT_NEAR(reading(p1), 100.0f, 0.001f);
  EXPECT_NEAR(reading(p2), 200.0f, 0.001f);
  EXPECT_NEAR(reading(p5), 500.0f, 0.001f);
  // The order of both variants.
  const sennet_settings* wide = sennet_new_settings(24);
  // sennet_channel_order turns a position in the round into an input index: position 7 gives input
  // 14, position 8 gives input 1.
  std::vector<int> all;
  for (int p = 0; p < 16; ++p) all.push_back(sennet_channel_order(*wide, p));
  EXPECT_EQ(all, (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15}));
  // A record from sennet_new_settings that is not put into a row belongs to the caller.
  delete wide;
}

// Two units, one driven above the range and one below it, show that the two directions give
// different marks.
TEST_F(Sennet, CountsBecomeMillivoltsAndOverRangeMarksTheRange) {
  sim("sennet a serial=A level=3000\nsennet b serial=B level=-3000\n");
  open_row(0, "A");
  open_row(1, "B");
  // Full scale is 2^23 counts, so 2^22 is half of it: half of range 2's 625 mV is 312.5. The
  // result is in the unit of the full scale passed in, here millivolts.
  EXPECT_FLOAT_EQ(sennet_counts_to_volts(int16_t(converter_table[0].port), 1 << 22, sennet_full_scale_mv(2), 0), 312.5f);
  const int high = enable(*sennet_record(0), 0, 0, "High");
  const int low = enable(*sennet_record(1), 0, 0, "Low");
  requests_until(0, [&] { return sennet_record(0)->analog[0].last_value != sennet_no_value; });
  requests_until(1, [&] { return sennet_record(1)->analog[0].last_value != sennet_no_value; });
  request(0);
  request(1);
  // The marks are huge negative numbers no input could measure, so they cannot be taken for a
  // reading.
  EXPECT_FLOAT_EQ(reading(high), -4.025e30f);
  EXPECT_FLOAT_EQ(reading(low), -2.025e30f);
}

TEST_F(Sennet, ADifferentialPairParksTheSecondInputsParameter) {
  sim("sennet a serial=A level=100\n");
  open_row(0, "A");
  sennet_settings& s = *sennet_record(0);
  const int p1 = enable(s, 0, 0, "Pair");
  const int p2 = enable(s, 1, 0, "Second");
  param_record before;
  ASSERT_TRUE(param_copy_record(p2, before));
  // The input is made differential first and its partner parked after that; the way back below
  // keeps the same order, single_ended before unparking.
  s.analog[0].single_ended = 0;
  sennet_park_partner(s, 0);
  EXPECT_EQ(s.analog[1].available, 0);
  EXPECT_EQ(s.analog[1].param_no, 0);
  // Parking takes the parameter out of the table and keeps its definition in the input's
  // parked_param.
  EXPECT_FALSE(param_copy_record(p2, before)) << "deleted while parked";
  // A value alone would not do: channel_position back at 0 means the round has gone past the
  // second input's place, so its missing value below proves that it was skipped.
  requests_until(0, [&] { return s.analog[0].last_value != sennet_no_value && s.channel_position == 0; });
  request(0);
  EXPECT_NEAR(reading(p1), -100.0f, 0.001f) << "100 mV - 200 mV";
  EXPECT_EQ(s.analog[1].last_value, sennet_no_value) << "the second input is not converted";
  s.analog[0].single_ended = 1;
  sennet_unpark_partner(s, 0);
  // The definition is entered anew, so the test asks for a number other than 0 and the old name,
  // not for the old number.
  ASSERT_NE(s.analog[1].param_no, 0);
  EXPECT_STREQ(param_name(s.analog[1].param_no), "Second");
}

// Every way out of a request with the stop flag set clears it, so that the
// streaming dispatch, which repeats the request until then, goes on; none
// starts a conversion.
TEST_F(Sennet, TheStopFlagIsClearedOnEveryReturn) {
  sim("sennet a serial=A level=100\nsennet q serial=Q\nat 0 q silent on\n");
  // This is a real wait, since the manual clock does not drive that thread. Q has to be silent
  // before its first conversion is started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the event runs on the stand-in's thread
  open_row(0, "A");
  open_row(1, "Q");
  sennet_settings& s = *sennet_record(0);
  // The order of the cases counts: row 0 has no enabled input until the last case enables one, and
  // row 5 was never opened. `prepare` is handed row 0's record whatever the row, and changes other
  // state through converter_table.
  const struct {
    const char* what;
    int row;
    void (*prepare)(sennet_settings&, int row);
  } cases[] = {
      {"no record", 5, [](sennet_settings&, int) {}},
      {"no enabled input", 0, [](sennet_settings&, int) {}},
      {"unit lost", 0, [](sennet_settings&, int row) { converter_table[row].link_state = link_lost; }},
      {"conversion not ready", 1, [](sennet_settings&, int) {}},
      {"next conversion due", 0, [](sennet_settings& a, int) { a.analog[2].enabled = 1; }},
  };
  enable(*sennet_record(1), 0, 0, "Quiet");
  request(1);  // starts a conversion that never becomes ready
  // Without a pending conversion the "not ready" case would go out by another way and test nothing
  // new.
  ASSERT_EQ(sennet_record(1)->conversion_pending, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(s, c.row);
    int stop = 1;
    // Called directly, since the fixture's request() would hide what becomes of the flag.
    sennet_device_request(c.row, &stop, 0);
    EXPECT_EQ(stop, 0);
    // Undoes the lost link, so that the last case reaches the point where a conversion would be
    // started.
    converter_table[0].link_state = link_normal;
  }
  EXPECT_EQ(s.conversion_pending, 0) << "no conversion started with the flag set";
  // The quiet unit's conversion is given up after its longest time and a margin.
  const int p = sennet_record(1)->analog[0].param_no;
  // The clock has stood still since the conversion was started, so this one step takes it past the
  // limit. The next request gives up and stores an error mark, which lies below -9e29.
  clock_.advance(3000);
  request(1);
  EXPECT_LT(reading(p), -9e29f);
}

TEST_F(Sennet, AlarmsDriveTheDigitalOutputs) {
  sim("sennet a serial=A\n");
  open_row(0, "A");
  sennet_settings& s = *sennet_record(0);
  const int p = enable(s, 2, 0, "Alarmed");
  sennet_install_hooks(p);
  sennet_alarm_output_select(p, 1, 1);
  EXPECT_EQ(s.digital[1].status, 1);
  EXPECT_EQ(s.digital[1].alarm_mask, 1 << 2);
  // The call must change nothing: a line number past the unit's lines would otherwise write
  // outside the array.
  sennet_alarm_output_select(p, 7, 1);  // no such line
  sennet_alarm_outputs_switch(p, 1);
  EXPECT_EQ(s.digital[1].output_state, 1 << 2);
  // No conversion is pending yet, so a single request is enough to send the outputs. The same
  // request may start a conversion, which is why switching off below has to wait.
  request(0);
  EXPECT_EQ(sennet_binding().info_line(int16_t(converter_table[0].port), 5), "Outputs 0x2");
  sennet_alarm_outputs_switch(p, 0);
  requests_until(0, [&] { return s.digital_update == 0; });  // sent once no conversion is pending
  EXPECT_EQ(sennet_binding().info_line(int16_t(converter_table[0].port), 5), "Outputs 0x0");
  sennet_alarm_output_select(p, 1, 0);
  // Taking away the last alarm frees the line: its status goes from 1 to 2.
  EXPECT_EQ(s.digital[1].status, 2) << "no alarm left: not used";
}

// Disconnecting keeps the row with its serial and settings and only marks the link closed;
// reconfigure makes the unit get its setup again once it is back.
TEST_F(Sennet, ADisconnectedRowIsFoundAgainByItsSerial) {
  sim("sennet a serial=A\nsennet b serial=B\n");
  open_row(0, "B");
  const uint32_t before = converter_table[0].port;
  sennet_device_disconnect(0);
  EXPECT_EQ(converter_table[0].link_state, link_closed);
  EXPECT_EQ(sennet_record(0)->reconfigure, 1);
  // The last argument tells whose arrival is reported. A code that is not this family's must
  // return 0 without a search.
  EXPECT_EQ(sennet_device_reconnect(converter_table, 0, nullptr, 4098), 0) << "another family's arrival";
  EXPECT_EQ(sennet_device_reconnect(converter_table, 0, nullptr, 4099), 1);
  EXPECT_NE(converter_table[0].port, 0u);
  // A new handle shows that the unit was really opened again and the old port not just kept.
  EXPECT_NE(converter_table[0].port, before);
  ASSERT_EQ(sennet_binding().units().size(), 1u) << "A was closed again";
  EXPECT_EQ(sennet_binding().units()[0].row, 0);
}

TEST_F(Sennet, SettingsSavedAndLoadedGiveTheSameRecord) {
  sim("sennet a variant=24 serial=A\nsennet b variant=20 serial=B\n");
  open_row(0, "A");
  open_row(1, "B");
  sennet_settings& a = *sennet_record(0);
  a.mains_60hz = 1;
  a.scan_time = 750;
  a.conversion_time_streaming = 3;
  a.prefer_scan_time = 0;
  enable(a, 0, 4, "First");
  a.analog[0].conversion_time = 2;
  enable(a, 1, 5, "Parked");
  a.analog[0].single_ended = 0;
  // Parking before the save puts a parked definition into the settings, which has to come back by
  // name with the pair.
  sennet_park_partner(a, 0);
  enable(a, 6, 6, "Seventh");
  a.digital[0] = {0, 0, 0, 0};
  // Mask 0x41 has bits 0 and 6, the inputs "First" and "Seventh" enabled above.
  a.digital[3] = {1, 0x41, 0, 0};
  sennet_settings& b = *sennet_record(1);
  enable(b, 3, 1, "Fourth");
  // Copies by value, because the records that a and b refer to are deleted before the comparison.
  const sennet_settings saved_a = a, saved_b = b;
  sennet_device_save_settings();
  // Fresh records, as a settings file loaded into an absent unit's row.
  for (int r : {0, 1}) {
    delete sennet_record(r);
    // The variant has to match the saved one, as it fixes the number of inputs and lines. The
    // parameter table is left alone, so the saved parameter numbers still name existing
    // parameters.
    converter_table[r].settings = sennet_device_create_offline(r == 0 ? 24 : 20);
  }
  sennet_device_load_settings();
  for (int r : {0, 1}) {
    const sennet_settings& x = *sennet_record(r);
    const sennet_settings& y = r == 0 ? saved_a : saved_b;
    EXPECT_EQ(x.mains_60hz, y.mains_60hz);
    EXPECT_EQ(x.scan_time, y.scan_time);
    EXPECT_EQ(x.conversion_time_streaming, y.conversion_time_streaming);
    EXPECT_EQ(x.prefer_scan_time, y.prefer_scan_time);
    for (int i = 0; i < x.analog_count; ++i) {
      SCOPED_TRACE("row " + std::to_string(r) + " input " + std::to_string(i));
      EXPECT_EQ(x.analog[i].enabled, y.analog[i].enabled);
      EXPECT_EQ(x.analog[i].available, y.analog[i].available);
      EXPECT_EQ(x.analog[i].single_ended, y.analog[i].single_ended);
      EXPECT_EQ(x.analog[i].range, y.analog[i].range);
      EXPECT_EQ(x.analog[i].conversion_time, y.analog[i].conversion_time);
      EXPECT_EQ(x.analog[i].param_no, y.analog[i].param_no);
      EXPECT_STREQ(x.analog[i].parked_param.name, y.analog[i].parked_param.name);
    }
    for (int j = 0; j < x.digital_count; ++j) {
      EXPECT_EQ(x.digital[j].status, y.digital[j].status);
      EXPECT_EQ(x.digital[j].alarm_mask, y.digital[j].alarm_mask);
      EXPECT_EQ(x.digital[j].param_no, y.digital[j].param_no);
    }
  }
  EXPECT_STREQ(sennet_record(0)->analog[1].parked_param.name, "Parked");
}

// Sections count from 1 and the arrays from 0: "Unit 1 Channel 3" is row 0, analog[2]. Values are
// set on both sides of the limits, and keys left out show the defaults.
TEST_F(Sennet, BadAndMissingSettingsAreClampedToTheDialogsLimits) {
  converter_table[0].type_code = sennet_type_code;
  converter_table[0].settings = sennet_device_create_offline(20);
  converter_count = 1;
  sampling.mode = 2;
  profile_write_long("Unit 1", "ScanTime", 5);
  profile_write_long("Unit 1", "ConversionTimeStreaming", 9);
  profile_write_long("Unit 1", "NoOfSamples", 0);
  profile_write_string("Unit 1 Channel 1", "SingleEnded", "Yes");
  profile_write_long("Unit 1 Channel 1", "Range", 99);
  profile_write_long("Unit 1 Channel 1", "ConversionTime", -3);
  profile_write_long("Unit 1 Channel 1", "ParamNo", 999);
  profile_write_string("Unit 1 Channel 2", "SingleEnded", "No");  // only a first input pairs
  profile_write_long("Unit 1 Channel 3", "Range", -4);
  profile_write_long("Unit 1 Channel 3", "ConversionTime", 12);
  sennet_device_load_settings();
  const sennet_settings& s = *sennet_record(0);
  // 61 ms is the time one input needs at the shortest conversion time; three inputs need 3 * 61 =
  // 183.
  EXPECT_EQ(s.scan_time, 61);
  EXPECT_EQ(s.conversion_time_streaming, 4);
  EXPECT_EQ(s.prefer_scan_time, 1) << "missing: Yes";
  EXPECT_EQ(s.mains_60hz, 0) << "missing: No";
  EXPECT_EQ(s.analog[0].range, 1) << "variant 20 has ranges 0 and 1";
  EXPECT_EQ(s.analog[0].conversion_time, 0);
  // No parameter 999 exists, so the input is left without one instead of pointing at nothing.
  EXPECT_EQ(s.analog[0].param_no, 0);
  EXPECT_EQ(s.analog[1].single_ended, 1);
  EXPECT_EQ(s.analog[2].range, 0);
  EXPECT_EQ(s.analog[2].conversion_time, 4);
  // With SingleEnded read as No the third input is one half of a pair, which is why the fourth is
  // not available below.
  EXPECT_EQ(s.analog[2].single_ended, 0) << "missing: No";
  EXPECT_EQ(s.analog[3].available, 0);
  EXPECT_EQ(s.analog[5].enabled, 0);
  // In mode 2 the clamped scan time also becomes the sampling interval; the sample count of 0 is
  // raised to 1.
  EXPECT_EQ(sampling.interval, 61);
  EXPECT_EQ(sampling.time_units, units_ms);
  EXPECT_EQ(sampling.max_samples, 1);
}

// A pair made between two streaming runs: the pair's second input leaves
// the unit's run, so that the inputs after it keep their own values.
TEST_F(Sennet, StreamedInputsKeepTheirValuesWhenAPairIsMadeBetweenRuns) {
  sim("sennet a serial=A level=100\n");
  sampling.mode = 2;
  open_row(0, "A");
  sennet_settings& s = *sennet_record(0);
  s.scan_time = 100;
  const int p1 = enable(s, 0, 0, "One");
  enable(s, 1, 0, "Two");
  const int p3 = enable(s, 2, 0, "Three");
  // The first pass runs three single inputs, the second the pair and input 3. If "Two" stayed in
  // the unit's run, input 3 would be given its 200 mV instead of 300.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    create_file("pairs" + std::to_string(pass) + ".dqx");
    recording_start();
    sennet_device_collect(0);  // sets the inputs up and starts the run
    // At 100 ms a scan, 250 ms hold two whole samples, due at 100 and 200 ms.
    clock_.advance(250);
    sennet_device_collect(0);  // two samples
    EXPECT_NEAR(reading(p3), 300.0f, 0.001f);
    EXPECT_NEAR(reading(p1), pass == 0 ? 100.0f : -100.0f, 0.001f);
    recording_stop();
    // The run has to end here: a run still going would keep the old set of inputs, and the pair
    // made below would not reach the unit.
    sennet_device_collect(0);  // not recording: the unit's run stops
    // Input 1 made differential with input 2 before the next run.
    s.analog[0].single_ended = 0;
    sennet_park_partner(s, 0);
  }
}

// A driver that says it copied four times the samples asked for, and whose
// count of enabled inputs differs from the binding's: nothing is read past
// the values asked for (the sanitizer checks), each sample gives each
// input at most one of its values.
TEST_F(Sennet, StreamingTakesNoMoreThanItAskedFor) {
  platform::fs::set_program_folder(TARVEL_TESTS_DIR "/sennet-greedy/");
  // The test loads the driver too, to reach the function that sets how many inputs it claims.
  auto greedy = pd::load(TARVEL_TESTS_DIR "/sennet-greedy/VeskSennet.so");
  ASSERT_NE(greedy.lib, nullptr) << greedy.detail;
  auto set_inputs = pd::bind<void (*)(int16_t)>(greedy.lib, "greedy_set_enabled_inputs");
  sampling.mode = 2;
  open_row(0, "GREEDY");
  sennet_settings& s = *sennet_record(0);
  const int p1 = enable(s, 0, 2, "One");
  const int p2 = enable(s, 1, 2, "Two");
  create_file("stream.dqx");
  recording_start();
  ASSERT_TRUE(recording_active());
  // The binding has two inputs enabled; the driver claims the same number, then more, then fewer.
  for (int16_t n : {2, 16, 1}) {
    SCOPED_TRACE(n);
    set_inputs(n);
    // Clears the value of the pass before, so that 312.5 below can only come from this pass.
    param_store_reading(p2, 0.0f, 0);
    const uint32_t before = datafile_hdr.next_sample;
    // Marking the run as ended makes the next collect start a new one, which works with the count
    // just set.
    s.streaming_active = 0;
    sennet_device_collect(0);  // starts the run
    sennet_device_collect(0);  // fetches
    EXPECT_LE(datafile_hdr.next_sample - before, 500u);
    EXPECT_FLOAT_EQ(reading(p1), 312.5f);
    // With one value a sample there is nothing for the second input, so the 0 stored above has to
    // stay; the value must not be taken from the next sample.
    EXPECT_FLOAT_EQ(reading(p2), n >= 2 ? 312.5f : 0.0f) << "one value a sample: the first input's";
  }
  recording_stop();
  // The count is state inside the library, so it is put back to the binding's two before the
  // handle is given up.
  set_inputs(2);
  pd::free(greedy.lib);
}

}  // namespace
