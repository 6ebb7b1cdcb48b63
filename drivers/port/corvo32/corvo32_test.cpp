// corvo32 through its exports against the streaming Corvo model on a
// pseudo-terminal.
#include <cstring>

#include "drivers/port/common/serial_test_support.h"
#include "platform/bytes/bytes.h"

using namespace serial_test;
using sim::serial::corvo_model;

namespace {

// Exercises the built library through its exported functions alone, with simulated loggers
// attached to its ports. The function pointers are resolved once and shared; the fixture speeds up
// the driver's clock and closes every port after a test. A test typically attaches a model, opens
// its port, sets a channel and then polls until the expected value appears, because records arrive
// in the background. Where a value must not appear, the cycle counter first proves that records
// are being accepted.
struct corvo_api {
  platform::dynlib::library* lib = driver("corvo32.so");
  uint16_t (*version)() = export_of<uint16_t (*)()>(lib, "corvo_get_driver_version");
  int16_t (*open)(int16_t) = export_of<int16_t (*)(int16_t)>(lib, "corvo_open_unit");
  void (*close)(int16_t) = export_of<void (*)(int16_t)>(lib, "corvo_close_unit");
  void (*poll)() = export_of<void (*)()>(lib, "corvo_poll_driver");
  int16_t (*set_channel)(int16_t, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(int16_t, int16_t, int16_t, int16_t)>(lib, "corvo_set_channel");
  void (*set_mains)(int16_t) = export_of<void (*)(int16_t)>(lib, "corvo_set_mains");
  int16_t (*value)(int32_t*, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(int32_t*, int16_t, int16_t, int16_t)>(lib, "corvo_get_value");
  int16_t (*unit_version)(uint16_t*, int16_t) = export_of<int16_t (*)(uint16_t*, int16_t)>(lib, "corvo_get_version");
  int16_t (*cycle)(uint32_t*, int16_t) = export_of<int16_t (*)(uint32_t*, int16_t)>(lib, "corvo_get_cycle");
  int16_t (*info)(char*, int16_t, int16_t) = export_of<int16_t (*)(char*, int16_t, int16_t)>(lib, "corvo_get_unit_info");
  int16_t (*supply)(int16_t, int32_t*, int32_t*, int32_t*) =
      export_of<int16_t (*)(int16_t, int32_t*, int32_t*, int32_t*)>(lib, "corvo_supply_voltages");
  int16_t (*write_eeprom)(int16_t, const uint8_t*, int16_t, int16_t) =
      export_of<int16_t (*)(int16_t, const uint8_t*, int16_t, int16_t)>(lib, "corvo_write_eeprom");
  int16_t (*labview)(float*, int16_t, int16_t, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(float*, int16_t, int16_t, int16_t, int16_t, int16_t)>(lib, "corvo_labview");
};

corvo_api& api() {
  // One loaded library serves every test run in the process, so a port's channel set-up and cycle
  // counter outlive the test that changed them.
  static corvo_api a;
  return a;
}

std::string line(int16_t port, int16_t n) {
  // Larger than the 80 bytes the driver may fill, and prefilled with x, so that no stray zero byte
  // can pass for the terminator.
  char t[120];
  std::memset(t, 'x', sizeof t);
  const int16_t len = api().info(t, n, port);
  EXPECT_LE(len, 79);
  EXPECT_EQ(len, int16_t(std::strlen(t)));
  return t;
}

// The open and set-up sequences wait about 15 s on the driver's clock:
// this clock runs ten times faster (its shortest reply window, 200 ms, is
// then 20 real ms).
class Corvo : public fixture {
 protected:
  Corvo() : fixture(10) {}
  void TearDown() override {
    // Closing a port that is not open does nothing, so tests need not say which ports they used.
    // Closing the last open one also ends the worker before the fixture is torn down.
    for (int16_t p = 1; p <= 20; ++p) api().close(p);
    fixture::TearDown();
  }
  // Repeats the call until it succeeds with the wanted value, since the first records need time
  // and older readings may still be converted meanwhile. ms is real time, so waits given in driver
  // time go through real_ms.
  bool reads(int16_t port, int16_t channel, int16_t filtered, int32_t want, int ms = 3000) {
    int32_t v = 0;
    return wait_for([&] { return api().value(&v, port, channel, filtered) && v == want; }, ms);
  }
};

TEST_F(Corvo, OpensReadsItsMemoryAndSupplies) {
  const auto file_version = platform::dynlib::file_version(api().lib);  // as the bindings read it
  ASSERT_TRUE(file_version.has_value());
  EXPECT_EQ(*file_version, (std::array<uint16_t, 4>{1, 12, 0, 0}));
  // A port that is not open reports unit version 0.0 but still names the driver.
  EXPECT_EQ(line(3, 0), "corvo Driver V1.12 Unit V0.0");
  auto l = attach<corvo_model>(3);
  // Each raw value is full scale, which makes 5000, 2500 and 2500 before the driver combines them
  // into the line checked below.
  l->with<corvo_model>([](corvo_model& m) { m.supply_raw = {1u << 28, 1u << 28, 1u << 28}; });
  // The high byte is 1 and the low byte 0x0C is 12, matching V1.12.
  EXPECT_EQ(api().version(), 0x10C);
  ASSERT_EQ(api().open(3), 1);
  EXPECT_EQ(l->baud(), 2400u);
  EXPECT_EQ(api().open(3), 0);  // already open
  uint16_t v = 0;
  ASSERT_EQ(api().unit_version(&v, 3), 1);
  EXPECT_EQ(v, 0x11);
  EXPECT_EQ(line(3, 0), "corvo Driver V1.12 Unit V1.1");
  EXPECT_EQ(line(3, 1), "Calibration 9");
  EXPECT_EQ(line(3, 2), "Calibration date 21/06/25");
  EXPECT_EQ(line(3, 3), "Batch CB0042");
  EXPECT_EQ(line(3, 4), " 5000 | -250 | 0");
  EXPECT_EQ(line(3, 5), "Ch1 = 100000000\r\nCh2 = 100000000\r\nCh3 = 100000000\r\nCh4 = 100000000");
  EXPECT_EQ(line(3, 6), "");
  // The port is checked before the line number, so any line gives this text for a bad port.
  EXPECT_EQ(line(0, 0), "Invalid port (Serial 0)");
  EXPECT_EQ(line(21, 2), "Invalid port (Serial 21)");
  int32_t s1, s2, s3;
  ASSERT_EQ(api().supply(3, &s1, &s2, &s3), 1);
  EXPECT_EQ(s1, 5000);
  api().close(3);
  // Closing hides the supplies even though the unit's fields still hold them.
  EXPECT_EQ(api().supply(3, &s1, &s2, &s3), 0);

  // Version 0x10 and below has no supply readings.
  l->with<corvo_model>([](corvo_model& m) { m.version = 0x10; });
  // The new greeting brings version 0x10, so 999999 replaces the 5000 left from the first opening.
  ASSERT_EQ(api().open(3), 1);
  ASSERT_EQ(api().supply(3, &s1, &s2, &s3), 1);
  EXPECT_EQ(s1, 999999);
  EXPECT_EQ(s2, 999999);
  EXPECT_EQ(s3, 999999);
}

TEST_F(Corvo, ChannelTwoAloneStreamsItsFourMeasurements) {
  auto l = attach<corvo_model>(4);
  ASSERT_EQ(api().open(4), 1);
  int32_t v = 0;
  EXPECT_EQ(api().value(&v, 4, 2, 0), 0);  // off
  // A failed call leaves the 1 that is stored on entry.
  EXPECT_EQ(v, 1);
  // Forgets the opening exchange, so the search below sees only what setting the channel sends.
  l->clear_received();
  ASSERT_EQ(api().set_channel(4, 2, 1, 4), 1);
  EXPECT_TRUE(reads(4, 2, 0, 0));  // Pt100 at exactly 100 ohms: 0.000 degrees
  EXPECT_TRUE(reads(4, 2, 1, 0));
  const auto rx = l->received();
  const uint8_t start[2] = {0x02, 0x22};  // stream, with the mask of channel 2 of an odd type
  const auto at = std::search(rx.begin(), rx.end(), std::begin(start), std::end(start));
  EXPECT_NE(at, rx.end());
  l->with<corvo_model>([](corvo_model& m) { EXPECT_EQ(m.sequence, (std::vector<uint8_t>{4, 5, 6, 7})); });
  uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(api().cycle(&c1, 4), 1);
  // The counter moves only when all four expected records have come in order, so its growth shows
  // a steady lock.
  ASSERT_TRUE(wait_for([&] { return api().cycle(&c2, 4) && c2 > c1 + 2; }));
}

TEST_F(Corvo, ConversionsByDataType) {
  auto l = attach<corvo_model>(5);
  // Measurement 3 is the last of channel 1 and measurement 7 the last of channel 2.
  l->with<corvo_model>([](corvo_model& m) { m.measurement[3] = 1003; m.measurement[7] = 5637135; });
  ASSERT_EQ(api().open(5), 1);
  // Type 3: R = k x (m3 - m2) / (m1 - m0) in micro-ohms; five equal
  // readings average to themselves.
  ASSERT_EQ(api().set_channel(5, 1, 3, 4), 1);
  EXPECT_TRUE(reads(5, 1, 0, 100300));
  uint32_t c0 = 0, c = 0;
  api().cycle(&c0, 5);
  // Sixteen more passes are enough to replace all fifteen held readings, whatever point of a pass
  // the count began at.
  ASSERT_TRUE(wait_for([&] { return api().cycle(&c, 5) && c >= c0 + 16; }));  // fifteen readings held
  int32_t r = 0;
  ASSERT_EQ(api().value(&r, 5, 1, 1), 1);
  EXPECT_EQ(r, 100300);  // the middle five of 1003 average to 1003, not 1008
  // Type 4 in milliohms; type 5 and 7 in nanovolts.
  ASSERT_EQ(api().set_channel(5, 1, 4, 4), 1);
  // The reference is divided by 1000 first: 100000 * 1003 / 1000000 = 100.3, rounded to 100.
  EXPECT_TRUE(reads(5, 1, 0, 100));
  ASSERT_EQ(api().set_channel(5, 2, 7, 2), 1);
  // 5637135 is also the divisor for types 5 and 7, so the result is the factor 2500000 itself.
  EXPECT_TRUE(reads(5, 2, 0, 2500000));
  ASSERT_EQ(api().set_channel(5, 2, 5, 2), 1);
  EXPECT_TRUE(reads(5, 2, 0, 2500000));  // m2 is 0
  ASSERT_EQ(api().set_channel(5, 2, 8, 2), 1);
  // The same rounding as the driver's: half the divisor is added before dividing.
  EXPECT_TRUE(reads(5, 2, 0, int32_t((5637135ll * 2500000 + 2684354 / 2) / 2684354)));
  // Pt1000 reading 100 ohms is below the table: no value.
  ASSERT_EQ(api().set_channel(5, 1, 2, 4), 1);
  int32_t v = 0;
  uint32_t c1 = 0, c2 = 0;
  api().cycle(&c1, 5);
  ASSERT_TRUE(wait_for([&] { return api().cycle(&c2, 5) && c2 > c1 + 3; }));  // records do come
  EXPECT_EQ(api().value(&v, 5, 1, 0), 0);
}

// Raw records of the whole 32-bit range: the span between the first two
// measurements is wider than 31 bits and still gives the resistance.
TEST_F(Corvo, RecordsOfTheWholeRangeConvertWithoutWrapping) {
  auto l = attach<corvo_model>(6);
  l->with<corvo_model>([](corvo_model& m) {
    m.measurement[0] = -2000000000;
    // With the value above, the span is 4000000000, beyond the 2147483647 a signed 32-bit
    // difference can hold.
    m.measurement[1] = 2000000000;
    m.measurement[2] = 0;
    m.measurement[3] = 4000000;
  });
  ASSERT_EQ(api().open(6), 1);
  ASSERT_EQ(api().set_channel(6, 1, 3, 4), 1);
  // R = k x (m3 - m2) / (m1 - m0) = 1e8 x 4e6 / 4e9 micro-ohms.
  EXPECT_TRUE(reads(6, 1, 0, 100000));
  ASSERT_EQ(api().set_channel(6, 1, 1, 4), 1);
  int32_t v = 0;
  uint32_t c1 = 0, c2 = 0;
  api().cycle(&c1, 6);
  // Records must have arrived by now, or the refusal below could simply mean that there were no
  // readings yet.
  ASSERT_TRUE(wait_for([&] { return api().cycle(&c2, 6) && c2 > c1 + 3; }));
  EXPECT_EQ(api().value(&v, 6, 1, 0), 0) << "0.1 ohm is below the Pt100 table";
}

TEST_F(Corvo, FilteredReadingsAverageTheMiddleFiveOfTheSortedHistory) {
  auto l = attach<corvo_model>(14);
  l->with<corvo_model>([](corvo_model& m) {
    // The series is as long as the driver's history, so any fifteen readings in a row hold each
    // value once, wherever the history begins.
    for (int k = 1; k <= 15; ++k) m.series[3].push_back(10 * k);  // 10, 20, ... 150, in turn
  });
  ASSERT_EQ(api().open(14), 1);
  ASSERT_EQ(api().set_channel(14, 1, 3, 4), 1);
  uint32_t c0 = 0, c = 0;
  ASSERT_TRUE(wait_for([&] { return api().cycle(&c0, 14) && c0 > 0; }));
  // Sixteen passes fill the history even if the first of them was already under way.
  ASSERT_TRUE(wait_for([&] { return api().cycle(&c, 14) && c >= c0 + 16; }));
  int32_t r = 0;
  ASSERT_EQ(api().value(&r, 14, 1, 1), 1);
  // The mean of the middle five is 80, and one raw step is worth 100 micro-ohms here, so 8000 is
  // expected.
  EXPECT_EQ(r, 100 * 80);  // sorted places 5 to 9: 60, 70, 80, 90, 100
  ASSERT_EQ(api().value(&r, 14, 1, 0), 1);
  // Which reading is newest depends on timing, so only its form is checked: 10 * k becomes 1000 *
  // k, from 1000 to 15000.
  EXPECT_EQ(r % 1000, 0);  // unfiltered: the newest, one of the series
  EXPECT_GE(r, 1000);
  EXPECT_LE(r, 15000);
}

TEST_F(Corvo, WrongRecordsSendTheUnitBackToLockingOn) {
  auto l = attach<corvo_model>(6);
  ASSERT_EQ(api().open(6), 1);
  ASSERT_EQ(api().set_channel(6, 1, 3, 4), 1);
  ASSERT_TRUE(reads(6, 1, 0, 100000000));
  // A changed first byte is a measurement number the driver does not expect, which sends it from
  // state 3 back to state 2.
  l->garble_next(sim::serial::garble::first_byte, 3);
  uint32_t c1 = 0, c2 = 0;
  api().cycle(&c1, 6);
  // Passes are counted in state 3 only, so a growing counter shows that records are accepted.
  ASSERT_TRUE(wait_for([&] { return api().cycle(&c2, 6) && c2 > c1 + 3; }));
  EXPECT_TRUE(reads(6, 1, 0, 100000000));
}

TEST_F(Corvo, AStoppedStreamMakesTheReadingsInvalidUntilItComesBack) {
  auto l = attach<corvo_model>(7);
  ASSERT_EQ(api().open(7), 1);
  ASSERT_EQ(api().set_channel(7, 1, 3, 4), 1);
  ASSERT_TRUE(reads(7, 1, 0, 100000000));
  l->with<corvo_model>([](corvo_model& m) { m.stream_stopped = true; });
  int32_t v = 0;
  // The driver empties the history after 5000 ms of silence on its own clock; 8000 leaves room for
  // that.
  EXPECT_TRUE(wait_for([&] { return !api().value(&v, 7, 1, 0); }, real_ms(8000)));
  l->with<corvo_model>([](corvo_model& m) { m.stream_stopped = false; });
  // The unit may be in the middle of a 5000 ms lock-on wait when the stream returns, and must then
  // go through the whole start again.
  EXPECT_TRUE(reads(7, 1, 0, 100000000, real_ms(12000)));
}

TEST_F(Corvo, TwoPortsKeepTheirReadingsApart) {
  auto a = attach<corvo_model>(8);
  auto b = attach<corvo_model>(9);
  // Twice the raw value that gives 100 ohms, so port 9 must read 200 ohms while port 8 stays at
  // 100.
  b->with<corvo_model>([](corvo_model& m) { m.measurement[3] = 2000000; });
  ASSERT_EQ(api().open(8), 1);
  ASSERT_EQ(api().open(9), 1);
  ASSERT_EQ(api().set_channel(8, 1, 3, 4), 1);
  ASSERT_EQ(api().set_channel(9, 1, 3, 4), 1);
  EXPECT_TRUE(reads(8, 1, 0, 100000000));
  EXPECT_TRUE(reads(9, 1, 0, 200000000));
  // Read again, filtered, after port 9 has delivered records, so that any mixing of the histories
  // would show in the average.
  EXPECT_TRUE(reads(8, 1, 1, 100000000));
}

TEST_F(Corvo, OlderMemoryLayoutIsRewrittenAndWritesNeedAClosedPort) {
  auto l = attach<corvo_model>(10);
  // The references are small distinct numbers, so a shift by the wrong number of bytes would show
  // in the line below.
  l->with<corvo_model>([](corvo_model& m) { m.set_memory({1, 2, 3, 4}, true); });
  ASSERT_EQ(api().open(10), 1);
  EXPECT_EQ(line(10, 5), "Ch1 = 1\r\nCh2 = 2\r\nCh3 = 3\r\nCh4 = 4");
  l->with<corvo_model>([](corvo_model& m) {
    // The 64 bytes go out two at a time, and the first reference must now start at byte 18.
    EXPECT_EQ(m.writes, 32);
    EXPECT_EQ(platform::bytes::get_i32(&m.memory[18]), 1);
  });
  uint8_t memory[64] = {};
  memory[2] = 77;
  EXPECT_EQ(api().write_eeprom(10, memory, 64, 1), 0);  // the port is open
  // Any length other than 64 is refused, even for the driver's copy.
  EXPECT_EQ(api().write_eeprom(10, memory, 63, 0), 0);
  ASSERT_EQ(api().write_eeprom(10, memory, 64, 0), 1);  // the copy only
  // The line is built from the driver's copy, so the change shows without anything being sent to
  // the logger.
  EXPECT_EQ(line(10, 1), "Calibration 77");
  api().close(10);
  // A result of 1 already means that the driver read the memory back and found it equal; the model
  // is checked as well.
  ASSERT_EQ(api().write_eeprom(10, memory, 64, 1), 1);
  l->with<corvo_model>([](corvo_model& m) { EXPECT_EQ(m.memory[2], 77); });
}

TEST_F(Corvo, MainsBadPortsSilentAndUnpluggedLoggers) {
  int32_t v = 0;
  // The values just outside 1 to 20, and a negative one, which must not be used as an index.
  for (int16_t p : {int16_t(0), int16_t(-1), int16_t(21)}) {
    EXPECT_EQ(api().open(p), 0);
    EXPECT_EQ(api().value(&v, p, 1, 0), 0);
    EXPECT_EQ(api().set_channel(p, 1, 1, 4), 0);
    api().close(p);
  }
  auto silent = attach<corvo_model>(11);
  silent->set_silent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api().open(11), 0);
  // The delays of a failed opening add up to 13 s of driver time: 4.5 s for the greeting, three
  // retries of 2 s and 2.5 s before closing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(real_ms(20000)));

  auto l = attach<corvo_model>(12);
  ASSERT_EQ(api().open(12), 1);
  EXPECT_EQ(api().set_channel(12, 5, 1, 4), 0);
  EXPECT_EQ(api().set_channel(12, 1, 9, 4), 0);
  EXPECT_EQ(api().set_channel(12, 1, 1, 5), 0);
  // No channel is set yet, but the mains byte is sent in state 0, before the channels matter. A
  // nonzero flag is sent as 0.
  api().set_mains(1);
  ASSERT_TRUE(wait_for([&] {
    uint8_t mains = 0xFF;
    l->with<corvo_model>([&](corvo_model& m) { mains = m.mains; });
    return mains == 0;
  }));
  ASSERT_EQ(api().set_channel(12, 1, 3, 4), 1);
  ASSERT_TRUE(reads(12, 1, 0, 100000000));
  l->unplug();
  const auto t0 = std::chrono::steady_clock::now();
  // Polling steps the unit in the caller's own thread, so a read that blocked on the missing
  // logger would show in the time measured below.
  for (int i = 0; i < 20; ++i) api().poll();
  api().close(12);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(Corvo, OneShotReadOpensAndSetsTheChannel) {
  auto l = attach<corvo_model>(13);
  float out = 1;
  // The first call opens the port and sets the channel; later ones find the same type and only ask
  // for the value, so repeating the call does not restart the stream.
  ASSERT_TRUE(wait_for([&] { return api().labview(&out, 13, 1, 1, 0, 4) == 1; }, 3000));
  EXPECT_FLOAT_EQ(out, 0.0f);
  // The arguments are checked before anything is opened or set, and channel 5 does not exist.
  EXPECT_EQ(api().labview(&out, 13, 5, 1, 0, 4), 0);
}

}  // namespace
