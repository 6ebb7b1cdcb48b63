// frell32 through its exports against the Frell model on a pseudo-terminal.
#include "drivers/port/common/serial_test_support.h"

using namespace serial_test;
using sim::serial::frell_model;

namespace {

// The members are initialised in the order they are declared, and each pointer looks its export up
// in lib, so lib must stay first.
struct frell_api {
  platform::dynlib::library* lib = driver("frell32.so");
  uint16_t (*version)() = export_of<uint16_t (*)()>(lib, "frell_get_driver_version");
  int16_t (*open)(int16_t) = export_of<int16_t (*)(int16_t)>(lib, "frell_open_unit");
  void (*close)(int16_t) = export_of<void (*)(int16_t)>(lib, "frell_close_unit");
  void (*poll)() = export_of<void (*)()>(lib, "frell_poll_driver");
  int16_t (*set_channel)(int16_t, int16_t, char, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(int16_t, int16_t, char, int16_t, int16_t, int16_t)>(lib, "frell_set_channel");
  int16_t (*set_resolution)(int16_t, int16_t) = export_of<int16_t (*)(int16_t, int16_t)>(lib, "frell_set_resolution");
  void (*update_filters)() = export_of<void (*)()>(lib, "frell_update_filters");
  int16_t (*cold_junction)(int32_t*, int16_t) = export_of<int16_t (*)(int32_t*, int16_t)>(lib, "frell_get_cold_junction");
  int16_t (*temp)(int32_t*, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(int32_t*, int16_t, int16_t, int16_t)>(lib, "frell_get_temp");
  int16_t (*unit_version)(uint16_t*, int16_t) = export_of<int16_t (*)(uint16_t*, int16_t)>(lib, "frell_get_version");
  int16_t (*cycle)(uint32_t*, int16_t) = export_of<int16_t (*)(uint32_t*, int16_t)>(lib, "frell_get_cycle");
  int16_t (*labview)(float*, int16_t, int16_t, const char*, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(float*, int16_t, int16_t, const char*, int16_t, int16_t, int16_t)>(lib, "frell_labview");
};

// Built on first use and then shared by the tests, so the driver stays loaded, with whatever state
// it holds, from one test to the next.
frell_api& api() {
  static frell_api a;
  return a;
}

class Frell : public fixture {
 protected:
  Frell() : fixture(5) {}  // the open's reply windows are 20 to 60 real ms at this scale
  void SetUp() override {
    fixture::SetUp();
    // Turnround widens the short identify wait against a busy machine.
    platform::profile::write_system_string("FRELL", "Turnround", "200");
  }
  void TearDown() override {
    // Ports the test never opened are closed too. The library outlives the test, so a unit left
    // open here would still be open when the next test starts.
    for (int16_t p = 1; p <= 20; ++p) api().close(p);
    fixture::TearDown();
  }
  // Repeats the read until it both succeeds and lies within the tolerance, or until ms runs out.
  // Missing and stale values are passed over while new samples arrive, so a true result says the
  // value was reached, not that the first read gave it.
  bool reads(int16_t port, int16_t channel, int16_t filtered, int32_t want, int tolerance = 0, int ms = 2000) {
    int32_t v = 0;
    return wait_for([&] { return api().temp(&v, port, channel, filtered) && std::abs(v - want) <= tolerance; }, ms);
  }
};

TEST_F(Frell, OpensWithTheColdJunctionAndAlternatesItsTwoSlots) {
  const auto file_version = platform::dynlib::file_version(api().lib);  // as the bindings read it
  ASSERT_TRUE(file_version.has_value());
  EXPECT_EQ(*file_version, (std::array<uint16_t, 4>{2, 7, 0, 0}));
  auto l = attach<frell_model>(1);
  EXPECT_EQ(api().version(), 0x207);
  ASSERT_EQ(api().open(1), 1);
  EXPECT_EQ(l->baud(), 9600u);
  uint16_t v = 0;
  ASSERT_EQ(api().unit_version(&v, 1), 1);
  EXPECT_EQ(v, 0x0207);
  int32_t cj = 0;
  ASSERT_EQ(api().cold_junction(&cj, 1), 1);
  EXPECT_EQ(cj, 2500);  // thermistor equal to its reference
  // Reference in even cycles, thermistor in odd ones.
  const auto rx = next_commands(*l, 8, api().poll);
  // Starts at 1 because the first command may belong to what went before. With two values allowed
  // and neighbours that must differ, the only sequence that passes is a strict alternation.
  for (size_t i = 1; i < rx.size(); ++i) {
    EXPECT_TRUE(rx[i] == 0x22 || rx[i] == 0x42) << int(rx[i]);
    EXPECT_NE(rx[i], rx[i - 1]);
  }
}

TEST_F(Frell, ChannelCommandsVoltagesAndThermocouples) {
  auto l = attach<frell_model>(2);
  // The model counts readings from 0 and the driver channels from 1: reading[0] is channel 1,
  // reading[2] channel 3 and reading[3] channel 4.
  l->with<frell_model>([](frell_model& m) { m.reading[0] = 1000; m.reading[2] = 0; m.reading[3] = 65535; });
  ASSERT_EQ(api().open(2), 1);
  ASSERT_EQ(api().set_resolution(2, 12), 1);
  // The refused 8 and 17 must leave the 12 in force, since the command looked for below is the one
  // for 12 bits.
  EXPECT_EQ(api().set_resolution(2, 8), 0);
  EXPECT_EQ(api().set_resolution(2, 17), 0);
  ASSERT_EQ(api().set_channel(2, 3, 'k', 1, 0, 0), 1);
  const auto rx = next_commands(*l, 6, api().poll);
  EXPECT_NE(std::find(rx.begin(), rx.end(), 0x50), rx.end());  // channel 3 at 12 bits

  // Type X: microvolts, (1000 x 59524 + 32768) / 65536.
  ASSERT_EQ(api().set_channel(2, 1, 'X', 1, 0, 0), 1);
  // 59524000 + 32768 is 59556768, and over 65536 that is 908.76, cut to 908.
  EXPECT_TRUE(reads(2, 1, 0, 908));
  // A thermocouple reading nothing is at the cold junction.
  EXPECT_TRUE(reads(2, 3, 0, 2500, 1));
  EXPECT_TRUE(reads(2, 3, 1, 2500, 1));
  // Beyond the table's last voltage: no value.
  ASSERT_EQ(api().set_channel(2, 4, 'K', 1, 0, 0), 1);
  int32_t v = 0;
  ASSERT_TRUE(wait_for([&] {
    api().poll();
    return l->received().size() > 0;
  }));
  // The read below must fail because of the value. Without this pause its 0 could just as well
  // mean that no reading of channel 4 had come yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(real_ms(3000)));
  EXPECT_EQ(api().temp(&v, 2, 4, 0), 0);
  // Unknown letters and factors switch the channel off.
  EXPECT_EQ(api().set_channel(2, 3, 'Q', 1, 0, 0), 0);
  // A factor of 0 is refused, but the call still has an effect: channel 1, which was running as
  // type X, must drop out of the command sequence checked below.
  EXPECT_EQ(api().set_channel(2, 1, 'K', 0, 0, 0), 0);
  EXPECT_EQ(api().set_channel(2, 1, 'K', 101, 0, 0), 0);
  EXPECT_EQ(api().set_channel(2, 9, 'K', 1, 0, 0), 0);
  const auto after = next_commands(*l, 10, api().poll);
  for (uint8_t b : after) {
    EXPECT_NE(b, 0x50);
    EXPECT_NE(b, 0x10);
  }
}

// The timer's pass on this thread and the reads on another: every read
// gives the channel's value.
TEST_F(Frell, ReadsOnAnotherThreadBesideTheTimersPass) {
  auto l = attach<frell_model>(6);
  l->with<frell_model>([](frell_model& m) { m.reading[0] = 1000; });
  ASSERT_EQ(api().open(6), 1);
  ASSERT_EQ(api().set_channel(6, 1, 'X', 1, 0, 0), 1);
  // Waits for the first value, as a read made before any sample has arrived would count as a bad
  // one below.
  ASSERT_TRUE(reads(6, 1, 0, 908));
  int tries = 0;
  // The helper decides how often the read runs, so the lambda counts its own calls. Equal counts
  // mean that not one read failed or gave another value; v starts from 0 each time, so an old 908
  // cannot pass for a new one.
  const int good = reads_beside_the_timer([&] {
    ++tries;
    int32_t v = 0;
    return api().temp(&v, 6, 1, 0) && v == 908;
  });
  EXPECT_EQ(good, tries);
}

TEST_F(Frell, AnUnfilteredReadBeforeThreeReadingsIsTheNewest) {
  auto l = attach<frell_model>(3);
  l->with<frell_model>([](frell_model& m) { m.reading[1] = 2000; });
  ASSERT_EQ(api().open(3), 1);
  ASSERT_EQ(api().set_channel(3, 2, 'X', 5, 0, 0), 1);
  int32_t v = 0;
  // Stops at the first read that succeeds and checks that value with no second chance, so a median
  // still mixed with empty samples would show.
  ASSERT_TRUE(wait_for([&] { return api().temp(&v, 3, 2, 0); }));
  // The factor goes in before the scaling and comes out after it: 595272768 / 65536 is 9083, and
  // 9083 / 5 is 1816, both cut down.
  EXPECT_EQ(v, (2000 * 5 * 59524 + 32768) / 65536 / 5);
}

TEST_F(Frell, ZeroGainAdjustAndZeroThermistorDoNotDivideByZero) {
  platform::profile::write_system_string("FRELL", "GainAdjust", "0");
  auto l = attach<frell_model>(4);
  ASSERT_EQ(api().open(4), 1);
  ASSERT_EQ(api().set_channel(4, 1, 'J', 1, 0, 0), 1);
  EXPECT_TRUE(reads(4, 1, 0, 2500, 1));  // as with the default of 100
  api().close(4);

  l->with<frell_model>([](frell_model& m) { m.thermistor = 0; });
  ASSERT_EQ(api().open(4), 1);
  // The 7 is a marker: a failed read has to leave the caller's variable as it was.
  int32_t cj = 7;
  EXPECT_EQ(api().cold_junction(&cj, 4), 0);
  EXPECT_EQ(cj, 7);
  api().close(4);
  l->with<frell_model>([](frell_model& m) { m.thermistor = 65535; m.reference = 0; });
  ASSERT_EQ(api().open(4), 1);
  EXPECT_EQ(api().cold_junction(&cj, 4), 0);
}

TEST_F(Frell, FiveTimeOutsInARowAskForTheVersion) {
  auto l = attach<frell_model>(5);
  ASSERT_EQ(api().open(5), 1);
  ASSERT_EQ(api().set_channel(5, 2, 'K', 1, 0, 0), 1);
  l->set_silent(true);
  // The command that times out is sent five times in all (the first may
  // have left before the log was cleared), then the version.
  auto rx = next_commands(*l, 8, api().poll, real_ms(20000));
  l->set_silent(false);
  ASSERT_GE(rx.size(), 8u);
  // The search skips the first byte, which may have been sent before the silence began. When no
  // version command is found the index equals rx.size(), which the next check catches.
  size_t first_version = std::find(rx.begin() + 1, rx.end(), 0x01) - rx.begin();
  ASSERT_LT(first_version, rx.size());
  // Index 4 means the first of the five sendings was missed by the log, index 5 that one more byte
  // was caught. Either way the four bytes just before the version command must be the same
  // repeated command, and at least four are needed for the loop's start not to wrap below zero.
  ASSERT_GE(first_version, 4u);
  EXPECT_LE(first_version, 5u);
  for (size_t i = first_version - 4; i < first_version; ++i) EXPECT_EQ(rx[i], rx[first_version - 4]);
  uint32_t c = 0;
  EXPECT_EQ(api().cycle(&c, 5), 1);
  EXPECT_TRUE(reads(5, 2, 0, 2500, 1, 4000));  // and it goes on from there
}

TEST_F(Frell, BadPortsSilentAndUnpluggedLoggers) {
  int32_t v = 0;
  for (int16_t p : {int16_t(0), int16_t(-2), int16_t(21)}) {
    EXPECT_EQ(api().open(p), 0);
    EXPECT_EQ(api().temp(&v, p, 1, 0), 0);
    EXPECT_EQ(api().cold_junction(&v, p), 0);
    api().close(p);
  }
  auto silent = attach<frell_model>(6);
  silent->set_silent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api().open(6), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(real_ms(8000)));

  auto l = attach<frell_model>(7);
  ASSERT_EQ(api().open(7), 1);
  l->unplug();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) api().poll();
  uint16_t ver = 0;
  // The version comes from what was read while opening, so it is still there after the logger has
  // gone.
  EXPECT_EQ(api().unit_version(&ver, 7), 1);
  // These are real milliseconds, not scaled ones, and cover all fifty passes and the read: a pass
  // may not sit waiting on the dead port.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(Frell, OneShotReadInMillivoltsOrDegrees) {
  auto l = attach<frell_model>(8);
  l->with<frell_model>([](frell_model& m) { m.reading[4] = 1000; });
  float out = 0;
  // Nothing has opened port 8 before this, so the call has to open it and set the channel itself.
  // The factor of 0 is accepted here, though set_channel refuses it.
  ASSERT_EQ(api().labview(&out, 8, 5, "x", 0, 0, 0), 1);
  EXPECT_FLOAT_EQ(out, 0.908f);
  ASSERT_EQ(api().labview(&out, 8, 6, "T", 1, 0, 0), 1);
  // Channel 6 has no reading set, so it sits at the cold junction: 2500 hundredths, given here as
  // 25 degrees.
  EXPECT_NEAR(out, 25.0f, 0.02f);
  EXPECT_EQ(api().labview(&out, 8, 9, "T", 1, 0, 0), 0);
  EXPECT_EQ(api().labview(&out, 8, 6, "T", 101, 0, 0), 0);
}

}  // namespace
