// morsk32 through its exports against the Morsk model on a pseudo-terminal.
#include "drivers/port/common/serial_test_support.h"

using namespace serial_test;
using sim::serial::morsk_model;

namespace {

// The library handle comes first because members are initialised in declaration order and every
// pointer below is looked up in it. Moving lib down would hand export_of a handle that is not set
// yet.
struct morsk_api {
  platform::dynlib::library* lib = driver("morsk32.so");
  uint16_t (*version)() = export_of<uint16_t (*)()>(lib, "morsk_get_driver_version");
  int16_t (*open)(int16_t) = export_of<int16_t (*)(int16_t)>(lib, "morsk_open_unit");
  void (*close)(int16_t) = export_of<void (*)(int16_t)>(lib, "morsk_close_unit");
  void (*poll)() = export_of<void (*)()>(lib, "morsk_poll");
  int16_t (*set_channel)(int16_t, int16_t, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(int16_t, int16_t, int16_t, int16_t, int16_t)>(lib, "morsk_set_channel");
  int16_t (*value)(int32_t*, int16_t, int16_t) = export_of<int16_t (*)(int32_t*, int16_t, int16_t)>(lib, "morsk_get_value");
  int16_t (*filtered)(int32_t*, int16_t, int16_t) =
      export_of<int16_t (*)(int32_t*, int16_t, int16_t)>(lib, "morsk_get_filtered_value");
  int16_t (*unit_version)(uint16_t*, int16_t) = export_of<int16_t (*)(uint16_t*, int16_t)>(lib, "morsk_get_version");
  int16_t (*cycle)(uint32_t*, int16_t) = export_of<int16_t (*)(uint32_t*, int16_t)>(lib, "morsk_get_cycle");
  void (*update_filters)() = export_of<void (*)()>(lib, "morsk_update_filters");
  int16_t (*labview)(float*, int16_t, int16_t, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(float*, int16_t, int16_t, int16_t, int16_t, int16_t)>(lib, "morsk_labview");
};

// The library is loaded on the first call and then shared by all tests in the process, so an open
// unit or channel setting would outlive its test without the closes in TearDown.
morsk_api& api() {
  static morsk_api a;
  return a;
}

class Morsk : public fixture {
 protected:
  Morsk() : fixture(5) {}  // the open's reply windows are 20 to 60 real ms at this scale
  void SetUp() override {
    fixture::SetUp();
    // A little turnround keeps the shortest reply times above a busy
    // machine's scheduling delays.
    platform::profile::write_system_string("MORSK", "Turnround", "200");
  }
  void TearDown() override {
    // All the ports that the driver accepts are closed, whether or not the test opened them, so
    // that a test that stops early at an ASSERT leaves nothing open for the next one.
    for (int16_t p = 1; p <= 20; ++p) api().close(p);
    fixture::TearDown();
  }
  // Polls before each read, since the tests have no timer of their own to move the driver on. A
  // reading that is missing or still the old one only means another try; the test fails when want
  // has not turned up within ms.
  bool reads(int16_t port, int16_t channel, int32_t want, int ms = 2000) {
    int32_t v = 0;
    return wait_for([&] {
      api().poll();
      return api().value(&v, port, channel) && v == want;
    }, ms);
  }
  void set_reading(sim::serial::logger& l, int c, int32_t v) {
    // Channels count from 1 in the exports and from 0 in the model's array, so channel 3 is
    // reading[2].
    l.with<morsk_model>([&](morsk_model& m) { m.reading[size_t(c - 1)] = v; });
  }
};

TEST_F(Morsk, OpensReadsTheVersionAndPollsOnlyIt) {
  const auto file_version = platform::dynlib::file_version(api().lib);  // as the bindings read it
  ASSERT_TRUE(file_version.has_value());
  EXPECT_EQ(*file_version, (std::array<uint16_t, 4>{2, 4, 0, 0}));
  auto l = attach<morsk_model>(1);
  // The high byte is the major number and the low byte the minor: 0x204 is 2.4, in step with the
  // file version above.
  EXPECT_EQ(api().version(), 0x204);
  ASSERT_EQ(api().open(1), 1);
  EXPECT_EQ(l->baud(), 9600u);
  uint16_t v = 0;
  ASSERT_EQ(api().unit_version(&v, 1), 1);
  EXPECT_EQ(v, 0x0204);
  // Every channel off: only the version is asked for, once per cycle.
  uint32_t c0 = 0, c1 = 0;
  api().cycle(&c0, 1);
  for (uint8_t b : next_commands(*l, 5, api().poll)) EXPECT_EQ(b, 0x01);
  api().cycle(&c1, 1);
  // Five commands were seen, but the bound is 4, which leaves room for one cycle that is not
  // counted yet.
  EXPECT_GE(c1 - c0, 4u);
}

TEST_F(Morsk, ChannelCommandsReadingsAndFilters) {
  auto l = attach<morsk_model>(2);
  set_reading(*l, 3, -256);
  set_reading(*l, 1, 1000);
  ASSERT_EQ(api().open(2), 1);
  ASSERT_EQ(api().set_channel(2, 3, 12, 1, 10), 1);
  const auto rx = next_commands(*l, 4, api().poll);
  // The command for channel 3 only has to be somewhere among the four bytes; its place among the
  // other commands is not fixed.
  EXPECT_NE(std::find(rx.begin(), rx.end(), 0x57), rx.end());
  EXPECT_TRUE(reads(2, 3, -256));
  int32_t f = 0;
  ASSERT_EQ(api().filtered(&f, 2, 3), 1);
  EXPECT_EQ(f, -2560);  // the factor times the filtered reading

  ASSERT_EQ(api().set_channel(2, 1, 8, 0, 4), 1);
  EXPECT_TRUE(reads(2, 1, 1000));
  set_reading(*l, 1, 2000);
  EXPECT_TRUE(reads(2, 1, 2000));  // the median of three follows after two
  api().update_filters();
  ASSERT_EQ(api().filtered(&f, 2, 1), 1);
  // 2000 times the factor 4. A filter still holding the first reading would give 4000.
  EXPECT_EQ(f, 8000);

  int32_t v = 0;
  EXPECT_EQ(api().set_channel(2, 2, 7, 0, 10), 0);  // resolution 7: nothing changes
  EXPECT_EQ(api().set_channel(2, 9, 12, 0, 10), 0);
  EXPECT_EQ(api().set_channel(2, 0, 12, 0, 10), 0);
  EXPECT_EQ(api().set_channel(2, 1, 12, 0, 0), 0);  // the command is set, the factor kept
  EXPECT_EQ(api().value(&v, 2, 1), 0);  // its readings were cleared
  ASSERT_EQ(api().set_channel(2, 1, 0, 0, 10), 1);  // off
  EXPECT_EQ(api().value(&v, 2, 9), 0);
}

// The timer's pass on this thread and the reads on another: every read
// gives the channel's value.
TEST_F(Morsk, ReadsOnAnotherThreadBesideTheTimersPass) {
  auto l = attach<morsk_model>(6);
  set_reading(*l, 1, 1000);
  ASSERT_EQ(api().open(6), 1);
  ASSERT_EQ(api().set_channel(6, 1, 8, 0, 4), 1);
  ASSERT_TRUE(reads(6, 1, 1000));
  int tries = 0;
  const int good = reads_beside_the_timer([&] {
    ++tries;
    int32_t v = 0;
    return api().value(&v, 6, 1) && v == 1000;
  });
  // The count is taken inside the callback, so the test does not depend on how many reads fit
  // beside the timer. One failed or wrong read makes the two numbers differ.
  EXPECT_EQ(good, tries);
}

TEST_F(Morsk, CommandBytesCarryChannelResolutionAndOption) {
  auto l = attach<morsk_model>(10);
  l->with<morsk_model>([](morsk_model& m) { m.reading.fill(3000); });
  ASSERT_EQ(api().open(10), 1);
  // The rows take both end channels, 1 and 8, the resolutions 8 and 16 with two between them, and
  // both option values. Earlier channels stay on while later ones are added.
  struct row {
    int16_t channel, resolution, option;
  } rows[] = {{1, 8, 0}, {8, 16, 1}, {5, 10, 1}, {2, 14, 0}};
  for (const row& r : rows) {
    ASSERT_EQ(api().set_channel(10, r.channel, r.resolution, r.option, 10), 1);
    ASSERT_TRUE(reads(10, r.channel, 3000)) << r.channel;
    l->with<morsk_model>([&](morsk_model& m) {
      EXPECT_EQ(m.resolution[size_t(r.channel - 1)], r.resolution);
      EXPECT_EQ(m.option[size_t(r.channel - 1)], r.option);
    });
  }
}

TEST_F(Morsk, TwoPortsKeepTheirReadingsApart) {
  auto a = attach<morsk_model>(3);
  auto b = attach<morsk_model>(4);
  set_reading(*a, 1, 111);
  set_reading(*b, 1, -222);
  ASSERT_EQ(api().open(3), 1);
  ASSERT_EQ(api().open(4), 1);
  ASSERT_EQ(api().set_channel(3, 1, 10, 0, 10), 1);
  ASSERT_EQ(api().set_channel(4, 1, 10, 0, 10), 1);
  EXPECT_TRUE(reads(3, 1, 111));
  EXPECT_TRUE(reads(4, 1, -222));
  // Port 3 is read again after port 4, so a reading of -222 stored in the wrong unit's place would
  // show here.
  EXPECT_TRUE(reads(3, 1, 111));
}

TEST_F(Morsk, BadSignBytesAreRejected) {
  auto l = attach<morsk_model>(5);
  set_reading(*l, 2, 500);
  ASSERT_EQ(api().open(5), 1);
  ASSERT_EQ(api().set_channel(5, 2, 9, 0, 10), 1);
  ASSERT_TRUE(reads(5, 2, 500));
  set_reading(*l, 2, 600);
  // Three replies in a row are spoilt in their first byte. During that time the driver must go on
  // giving the old 500, and it may change only to 600.
  l->garble_next(sim::serial::garble::first_byte, 3);
  // The spoilt replies change nothing; the good ones after them are taken.
  int32_t v = 0;
  ASSERT_TRUE(wait_for([&] {
    api().poll();
    EXPECT_TRUE(api().value(&v, 5, 2));
    EXPECT_TRUE(v == 500 || v == 600) << v;
    return v == 600;
  }));
}

TEST_F(Morsk, SilenceResynchronisesAndClearsTheReadings) {
  auto l = attach<morsk_model>(6);
  set_reading(*l, 1, 42);
  ASSERT_EQ(api().open(6), 1);
  ASSERT_EQ(api().set_channel(6, 1, 8, 0, 10), 1);
  ASSERT_TRUE(reads(6, 1, 42));
  l->set_silent(true);
  // Counted after the open, so that only RTS changes made during the silence add to it.
  const size_t rts_before = l->rts_changes().size();
  int32_t v = 0;
  // Ten seconds on the driver's clock without a good reply.
  ASSERT_TRUE(wait_for([&] {
    api().poll();
    return !api().value(&v, 6, 1);
  }, real_ms(16000)));
  EXPECT_GE(l->rts_changes().size(), rts_before + 2);  // RTS off and on again
  l->set_silent(false);
  EXPECT_TRUE(reads(6, 1, 42, real_ms(16000)));
}

TEST_F(Morsk, BadPortsSilentOpensUnpluggedLoggers) {
  int32_t v = 0;
  // These are the values just outside 1 to 20 and a negative one. Close has no result to check; it
  // only has to return.
  for (int16_t p : {int16_t(0), int16_t(-1), int16_t(21)}) {
    EXPECT_EQ(api().open(p), 0);
    EXPECT_EQ(api().value(&v, p, 1), 0);
    EXPECT_EQ(api().set_channel(p, 1, 8, 0, 10), 0);
    api().close(p);
  }
  auto silent = attach<morsk_model>(7);
  silent->set_silent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api().open(7), 0);
  // A logger that never answers must make the open give up within four seconds on the driver's
  // clock, scaled to real time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(real_ms(4000)));

  auto l = attach<morsk_model>(8);
  ASSERT_EQ(api().open(8), 1);
  ASSERT_EQ(api().set_channel(8, 1, 8, 0, 10), 1);
  // The wanted 0 is also what v starts with, so here it is the export's nonzero result that proves
  // a reading has arrived.
  ASSERT_TRUE(reads(8, 1, 0));
  l->unplug();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) api().poll();
  // Twenty polls share the limit of twelve seconds on the driver's clock, which is 600 ms for each
  // on average.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(real_ms(12000)));
}

TEST_F(Morsk, OneShotReadInMillivolts) {
  auto l = attach<morsk_model>(9);
  set_reading(*l, 4, 32768);
  float mv = 0;
  // No open comes before this: the one call has to open port 9, read channel 4 at 16 bits and
  // convert the result.
  ASSERT_EQ(api().labview(&mv, 9, 4, 16, 0, 0), 1);
  // 32768 is half of the 65536 counts that 16 bits give, so 1250 mV fits a full scale of 2500 mV.
  EXPECT_FLOAT_EQ(mv, 1250.0f);
  EXPECT_EQ(api().labview(&mv, 9, 4, 17, 0, 0), 0);
  EXPECT_EQ(api().labview(&mv, 9, 9, 16, 0, 0), 0);
}

}  // namespace
