// hulst32 through its exports against the Hulst model on a pseudo-terminal.
#include <cstring>

#include "platform/sysinfo/sysinfo.h"

#include "drivers/port/common/serial_test_support.h"

using namespace serial_test;
using sim::serial::hulst_model;

namespace {

// lib has to be the first member: the pointers below are initialised after it, in order, and each
// one is looked up in it.
struct hulst_api {
  platform::dynlib::library* lib = driver("hulst32.so");
  uint16_t (*version)() = export_of<uint16_t (*)()>(lib, "hulst_get_driver_version");
  int16_t (*open)(int16_t) = export_of<int16_t (*)(int16_t)>(lib, "hulst_open_unit");
  void (*close)(int16_t) = export_of<void (*)(int16_t)>(lib, "hulst_close_unit");
  void (*poll)() = export_of<void (*)()>(lib, "hulst_poll_driver");
  void (*update_filters)() = export_of<void (*)()>(lib, "hulst_update_filters");
  int16_t (*set_channel)(int16_t, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(int16_t, int16_t, int16_t, int16_t)>(lib, "hulst_set_channel");
  int16_t (*set_ref_update)(int16_t, int16_t) = export_of<int16_t (*)(int16_t, int16_t)>(lib, "hulst_set_ref_update");
  int16_t (*set_quick)(int16_t, int16_t) = export_of<int16_t (*)(int16_t, int16_t)>(lib, "hulst_set_quick_convert");
  int16_t (*temp)(int32_t*, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(int32_t*, int16_t, int16_t, int16_t)>(lib, "hulst_get_temp");
  int16_t (*unit_version)(uint16_t*, int16_t) = export_of<int16_t (*)(uint16_t*, int16_t)>(lib, "hulst_get_version");
  int16_t (*ref)(uint16_t*, uint16_t*, int16_t) =
      export_of<int16_t (*)(uint16_t*, uint16_t*, int16_t)>(lib, "hulst_get_ref");
  int16_t (*cycle)(uint32_t*, int16_t) = export_of<int16_t (*)(uint32_t*, int16_t)>(lib, "hulst_get_cycle");
  int16_t (*labview)(float*, int16_t, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(float*, int16_t, int16_t, int16_t, int16_t)>(lib, "hulst_labview");
};

// One set of bindings for the whole program, made at the first call; the driver's table of units
// therefore carries over between tests.
hulst_api& api() {
  static hulst_api a;
  return a;
}

class Hulst : public fixture {
 protected:
  Hulst() : fixture(5) {}  // the open's reply windows are 20 to 60 real ms at this scale
  void SetUp() override {
    fixture::SetUp();
    // Turnround widens the short identify wait against a busy machine.
    platform::profile::write_system_string("HULST", "Turnround", "200");
  }
  void TearDown() override {
    // Closes the full range of ports so that no unit stays open in the shared driver; for one that
    // is not open the call does nothing.
    for (int16_t p = 1; p <= 20; ++p) api().close(p);
    fixture::TearDown();
  }
  // Polls until the read succeeds with exactly the wanted value. Each try runs a driver pass of
  // its own, so waiting here also moves the command sequence on.
  bool reads(int16_t port, int16_t channel, int16_t filtered, int32_t want, int ms = 2000) {
    int32_t v = 0;
    return wait_for([&] { return api().temp(&v, port, channel, filtered) && v == want; }, ms);
  }
  // The command bytes the logger hears from now on, once `n` have come.
  void set_channel_raw(sim::serial::logger& l, int c, uint16_t raw) {
    // The tests count channels from 1 and the model from 0.
    l.with<hulst_model>([&](hulst_model& m) { m.channel[size_t(c - 1)] = raw; });
  }
};

TEST_F(Hulst, OpensAfterTheReferencesAndPollsTheirSequence) {
  const auto file_version = platform::dynlib::file_version(api().lib);  // as the bindings read it
  ASSERT_TRUE(file_version.has_value());
  EXPECT_EQ(*file_version, (std::array<uint16_t, 4>{2, 5, 0, 0}));
  auto l = attach<hulst_model>(2);
  EXPECT_EQ(api().version(), 0x205);
  ASSERT_EQ(api().open(2), 1);
  EXPECT_EQ(l->baud(), 2400u);
  EXPECT_EQ(api().open(2), 0);  // already open
  uint16_t v = 0, r1 = 0, r2 = 0;
  ASSERT_EQ(api().unit_version(&v, 2), 1);
  // The high byte 3 is the logger's type, which selects the conversion; the low byte 2 is its
  // version, which quick convert looks at.
  EXPECT_EQ(v, 0x0302);
  ASSERT_EQ(api().ref(&r1, &r2, 2), 1);
  EXPECT_EQ(r1, 20082);
  EXPECT_EQ(r2, 43773);
  // No channel: the references, then the version, again and again.
  const auto idle = next_commands(*l, 9, api().poll);
  const std::vector<uint8_t> pattern = {0x02, 0x03, 0x01};
  // The log may begin anywhere in the three-command round, so the first 0x02 among its first three
  // entries fixes the phase.
  size_t at = 0;
  while (at < 3 && idle[at] != 0x02) ++at;
  for (size_t i = at; i < idle.size(); ++i) EXPECT_EQ(idle[i], pattern[(i - at) % 3]) << i;

  // Channel 1 with the interval of 10: ten channel commands, then both references.
  ASSERT_EQ(api().set_channel(2, 1, 1, 1), 1);
  // A full round is twelve commands, ten for the channel and two for the references, so forty are
  // enough to hold one complete stretch from reference pair to reference pair.
  auto rx = next_commands(*l, 40, api().poll);
  std::string seq;
  for (uint8_t b : rx) seq += b == 0x04 ? 'c' : b == 0x02 ? 'a' : b == 0x03 ? 'b' : '?';
  EXPECT_NE(seq.find("abccccccccccab"), std::string::npos) << seq;
  // Eleven channel commands in a row would mean that the references came a cycle late.
  EXPECT_EQ(seq.find("ccccccccccc"), std::string::npos) << seq;

  // Channel 2 off: its command 0x08 is never sent.
  ASSERT_EQ(api().set_channel(2, 2, 1, 1), 1);
  rx = next_commands(*l, 12, api().poll);
  EXPECT_NE(std::find(rx.begin(), rx.end(), 0x08), rx.end());
  ASSERT_EQ(api().set_channel(2, 2, 0, 0), 1);
  rx = next_commands(*l, 30, api().poll);
  // The right side counts the first entry alone: a 0x08 already on its way when the channel went
  // off is allowed there, and nowhere later.
  EXPECT_EQ(std::count(rx.begin(), rx.end(), 0x08), std::count(rx.begin(), rx.begin() + 1, 0x08));
}

TEST_F(Hulst, SettingsAreCheckedAndQuickConvertNeedsAVersionAboveOne) {
  auto l = attach<hulst_model>(3);
  ASSERT_EQ(api().open(3), 1);
  EXPECT_EQ(api().set_channel(3, 1, 8, 10), 0);
  EXPECT_EQ(api().set_channel(3, 1, 1, 101), 0);
  EXPECT_EQ(api().set_channel(3, 1, 1, 0), 0);
  EXPECT_EQ(api().set_channel(3, 4, 1, 10), 0);
  EXPECT_EQ(api().set_channel(4, 1, 1, 10), 0);  // not open
  EXPECT_EQ(api().set_ref_update(3, 100), 0);
  // 0 is a valid interval: while a channel is on, the references are then no longer read again.
  EXPECT_EQ(api().set_ref_update(3, 0), 1);
  ASSERT_EQ(api().set_quick(3, 1), 1);
  // A command sent before the switch may still be on its way: the later ones count.
  const auto quick = next_commands(*l, 6, api().poll);
  ASSERT_EQ(quick.size(), 6u);
  for (size_t i = 2; i < quick.size(); ++i) EXPECT_EQ(quick[i] & 0x10, 0x10);
  api().close(3);

  auto old = attach<hulst_model>(4);
  old->with<hulst_model>([](hulst_model& m) { m.version = 1; });
  ASSERT_EQ(api().open(4), 1);
  EXPECT_EQ(api().set_quick(4, 1), 1);  // true, but left off
  for (uint8_t b : next_commands(*old, 6, api().poll)) EXPECT_EQ(b & 0x10, 0);
}

TEST_F(Hulst, TypeThreeChannelsThroughTheirSensorTables) {
  auto l = attach<hulst_model>(5);
  // The model's references are at their nominal values here, so the correction is 0 and the raw
  // count meets the table unchanged.
  set_channel_raw(*l, 1, 45793);  // table 1's first entry: -55 degrees
  set_channel_raw(*l, 2, 16172);  // table 7's last entry: +110 degrees
  set_channel_raw(*l, 3, 46365);  // table 3's first entry: 0 degrees
  ASSERT_EQ(api().open(5), 1);
  ASSERT_EQ(api().set_channel(5, 1, 1, 1), 1);
  ASSERT_EQ(api().set_channel(5, 2, 7, 4), 1);
  ASSERT_EQ(api().set_channel(5, 3, 3, 100), 1);
  EXPECT_TRUE(reads(5, 1, 0, -5500));
  EXPECT_TRUE(reads(5, 2, 0, 11000));
  EXPECT_TRUE(reads(5, 2, 1, 11000));
  EXPECT_TRUE(reads(5, 3, 1, 0));  // a factor of 100 on a wide table step
  // Outside its table: -32767 and false.
  set_channel_raw(*l, 1, 45794);
  int32_t v = 0;
  // Asking for the marker as well as the false result matters: a read that fails for want of a
  // sample leaves v alone, so only the out-of-table case can end this wait.
  ASSERT_TRUE(wait_for([&] { return !api().temp(&v, 5, 1, 0) && v == -32767; }));
}

// The timer's pass on this thread and the reads on another: every read
// gives the channel's value.
TEST_F(Hulst, ReadsOnAnotherThreadBesideTheTimersPass) {
  auto l = attach<hulst_model>(7);
  set_channel_raw(*l, 1, 45793);
  ASSERT_EQ(api().open(7), 1);
  ASSERT_EQ(api().set_channel(7, 1, 1, 1), 1);
  // The value must be in place before the counted reads start, or the early ones would fail for
  // want of a sample.
  ASSERT_TRUE(reads(7, 1, 0, -5500));
  int tries = 0;
  const int good = reads_beside_the_timer([&] {
    ++tries;
    int32_t v = 0;
    return api().temp(&v, 7, 1, 0) && v == -5500;
  });
  // Every call made by the helper is counted, so a single wrong or failed read breaks the
  // equality.
  EXPECT_EQ(good, tries);
}

TEST_F(Hulst, TypeThreeReferencesOutOfToleranceMarkEveryChannel) {
  auto l = attach<hulst_model>(6);
  l->with<hulst_model>([](hulst_model& m) { m.ref1 = 20082 + 600; });  // 9600 off in 16ths
  // Opening asks for three readings of each reference and does not judge their values, so it
  // succeeds even with one this far off.
  ASSERT_EQ(api().open(6), 1);
  ASSERT_EQ(api().set_channel(6, 1, 1, 1), 1);
  // 9600 is past the limit of 8000, so the channel's own raw count no longer matters; the read
  // reports success with the fault marker as its value.
  EXPECT_TRUE(reads(6, 1, 0, -32766));
}

TEST_F(Hulst, TypeTwoTemperatureAndHumidity) {
  auto l = attach<hulst_model>(7);
  l->with<hulst_model>([](hulst_model& m) { m.set_type(2); });
  set_channel_raw(*l, 1, 50000);  // table 4's wide first point: -1 degree
  set_channel_raw(*l, 2, 45474);  // table 5's last point: 101 %
  set_channel_raw(*l, 3, 18542);  // below table 5
  ASSERT_EQ(api().open(7), 1);
  // Type 4 only has to pass the range check: for a type 2 logger the conversion goes by channel
  // number and does not use the sensor type.
  for (int16_t c = 1; c <= 3; ++c) ASSERT_EQ(api().set_channel(7, c, 4, 1), 1);
  EXPECT_TRUE(reads(7, 1, 1, -100));
  // The temperature term is -2600 * 216 / 1000 = -561, so the divisor is 10561 and 101000000 /
  // 10561 gives 9563, or 95.63 %. The steps are whole-number divisions in the driver's order, as
  // another order could round differently.
  const int32_t want = 10100 * 10000 / (10000 - (-100 - 2500) * 216 / 1000);
  EXPECT_TRUE(reads(7, 2, 0, want));
  int32_t v = 0;
  ASSERT_TRUE(wait_for([&] { return !api().temp(&v, 7, 3, 0) && v == -32767; }));
}

TEST_F(Hulst, SilentGarbledAndUnpluggedLoggers) {
  int32_t v = 0;
  for (int16_t p : {int16_t(0), int16_t(-3), int16_t(21)}) {
    EXPECT_EQ(api().open(p), 0);
    EXPECT_EQ(api().temp(&v, p, 1, 0), 0);
    api().close(p);
  }
  auto silent = attach<hulst_model>(8);
  silent->set_silent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api().open(8), 0);
  // With a Turnround of 200 the three identify tries wait 500, 600 and 1400 ms, 2500 in all before
  // scaling, which leaves some room under the 4000.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(real_ms(4000)));

  auto l = attach<hulst_model>(9);
  set_channel_raw(*l, 1, 45793);
  ASSERT_EQ(api().open(9), 1);
  ASSERT_EQ(api().set_channel(9, 1, 1, 1), 1);
  ASSERT_TRUE(reads(9, 1, 0, -5500));
  // The raw value changes before the garbled replies, so 11000 can only come from a good reply
  // read after them; the old -5500 would not pass.
  set_channel_raw(*l, 1, 16253);
  l->garble_next(sim::serial::garble::longer, 2);
  EXPECT_TRUE(reads(9, 1, 0, 11000, real_ms(10000)));

  l->unplug();
  uint32_t c1 = 0, c2 = 0;
  api().cycle(&c1, 9);
  for (int i = 0; i < 30; ++i) {
    // The samples held from before the unplugging still answer, so the read goes on succeeding.
    // Each call also runs a pass, giving the driver thirty chances to touch the dead port.
    EXPECT_EQ(api().temp(&v, 9, 1, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  api().cycle(&c2, 9);
  // An equal count shows that no cycle was completed while the logger was gone.
  EXPECT_EQ(c1, c2);
}

TEST_F(Hulst, OneShotReadOpensSetsAndIsBounded) {
  auto l = attach<hulst_model>(10);
  set_channel_raw(*l, 2, 46365);
  // Starts at 1 because the expected result is 0: a value left unwritten would be noticed.
  float t = 1;
  // The port has not been opened and the channel not set, so this one call must do both and then
  // wait for the first reading.
  ASSERT_EQ(api().labview(&t, 10, 2, 3, 0), 1);
  EXPECT_FLOAT_EQ(t, 0.0f);
  EXPECT_EQ(api().labview(&t, 10, 2, 8, 0), 0);
  EXPECT_EQ(api().labview(&t, 10, 4, 3, 0), 0);
}

}  // namespace

namespace {

TEST_F(Hulst, KeepsTheShortNameOnVersionFiveOne) {
  auto l = attach<hulst_model>(12);
  platform::sysinfo::set_version({5, 1, true});
  EXPECT_EQ(api().open(12), 1);
  // The version is set for the whole process, so it is put back before the last check. The open
  // above uses EXPECT rather than ASSERT so that this line runs even if it fails.
  platform::sysinfo::set_version({6, 1, true});
  // Port 12 has two digits, and Windows normally wants a device prefix for names above COM9; the
  // plain name shows that none was added.
  EXPECT_EQ(platform::serial::last_opened_name(), "COM12");
}

}  // namespace
