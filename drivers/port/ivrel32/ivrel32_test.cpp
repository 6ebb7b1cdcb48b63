// ivrel32 through its exports, loaded by file name, against the Ivrel
// model on a pseudo-terminal.
#include <cstring>

#include "drivers/port/common/serial_test_support.h"
#include "platform/bytes/bytes.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/ui/ui.h"

using namespace serial_test;
using sim::serial::ivrel_model;

namespace {

struct ivrel_api {
  platform::dynlib::library* lib = driver("ivrel32.so");
  uint16_t (*version)() = export_of<uint16_t (*)()>(lib, "ivrel_get_driver_version");
  int16_t (*open)(int16_t) = export_of<int16_t (*)(int16_t)>(lib, "ivrel_open_unit");
  void (*close)(int16_t) = export_of<void (*)(int16_t)>(lib, "ivrel_close_unit");
  void (*poll)() = export_of<void (*)()>(lib, "ivrel_poll_driver");
  void (*update_filters)() = export_of<void (*)()>(lib, "ivrel_update_filters");
  int16_t (*value)(int32_t*, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(int32_t*, int16_t, int16_t, int16_t)>(lib, "ivrel_get_value");
  int16_t (*unit_version)(uint16_t*, int16_t) = export_of<int16_t (*)(uint16_t*, int16_t)>(lib, "ivrel_get_version");
  int16_t (*cycle)(uint32_t*, int16_t) = export_of<int16_t (*)(uint32_t*, int16_t)>(lib, "ivrel_get_cycle");
  int16_t (*info)(char*, int16_t, int16_t, int16_t) =
      export_of<int16_t (*)(char*, int16_t, int16_t, int16_t)>(lib, "ivrel_get_unit_info");
  int16_t (*get_info)(int16_t, uint8_t*) = export_of<int16_t (*)(int16_t, uint8_t*)>(lib, "ivrel_get_info");
  int16_t (*set_info)(int16_t, uint8_t*) = export_of<int16_t (*)(int16_t, uint8_t*)>(lib, "ivrel_set_info");
  int16_t (*reset_reference)(int16_t) = export_of<int16_t (*)(int16_t)>(lib, "ivrel_reset_reference");
  int16_t (*labview)(float*, float*, int16_t, int16_t) =
      export_of<int16_t (*)(float*, float*, int16_t, int16_t)>(lib, "ivrel_labview");
};

ivrel_api& api() {
  static ivrel_api a;
  return a;
}

// The temperature table's value at the raws used below.
int32_t table_want(uint16_t raw) {
  switch (raw) {
    case 32768: return 2500;
    case 40082: return 3500;
    case 1647: return -3950;
  }
  return 0;
}

std::string line(int16_t port, int16_t n, int16_t size = 80) {
  char t[80] = {};
  const int16_t len = api().info(t, size, n, port);
  EXPECT_EQ(len, int16_t(std::strlen(t)));
  return t;
}

class Ivrel : public fixture {
 protected:
  // The identify and block reads wait 200 ms: 40 real ms at this scale.
  Ivrel() : Ivrel(5) {}
  explicit Ivrel(unsigned scale) : fixture(scale) {}
  void TearDown() override {
    for (int16_t p = 1; p <= 50; ++p) api().close(p);
    fixture::TearDown();
  }
  // Polls until the channel's value is stored and equals `want`.
  bool reads(int16_t port, int16_t channel, int16_t filtered, int32_t want, int ms = 2000) {
    int32_t v = 0;
    return wait_for([&] { return api().value(&v, port, channel, filtered) && v == want; }, ms);
  }
  void set_raw(sim::serial::logger& l, int slot, uint16_t raw) {
    l.with<ivrel_model>([&](ivrel_model& m) { m.raw[size_t(slot)] = raw; });
  }
};

TEST_F(Ivrel, OpensIdentifiesAndDescribesTheLogger) {
  const auto file_version = platform::dynlib::file_version(api().lib);  // as the bindings read it
  ASSERT_TRUE(file_version.has_value());
  EXPECT_EQ(*file_version, (std::array<uint16_t, 4>{1, 6, 0, 0}));
  auto l = attach<ivrel_model>(3);
  EXPECT_EQ(api().version(), 0x106);
  ASSERT_EQ(api().open(3), 1);
  EXPECT_EQ(l->baud(), 2400u);
  const auto rts = l->rts_changes();
  ASSERT_GE(rts.size(), 2u);
  EXPECT_EQ(rts[0], 0);  // reset by RTS off, then on
  EXPECT_EQ(rts[1], 1);
  uint16_t v = 0;
  ASSERT_EQ(api().unit_version(&v, 3), 1);
  EXPECT_EQ(v, 0x0207);
  EXPECT_EQ(line(3, 0), "IVREL Driver V1.6");
  EXPECT_EQ(line(3, 1), "IVREL-02 on COM3");
  EXPECT_EQ(line(3, 2), "Batch K20A-412");
  EXPECT_EQ(line(3, 3), "Cal date 03/05/26");
  EXPECT_EQ(line(3, 7), "");
  // A short buffer gets a cut text, never more than it holds.
  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(api().info(small, 6, 3, 3), 5);
  EXPECT_STREQ(small, "Cal d");
  EXPECT_EQ(small[6], 'x');

  api().close(3);
  EXPECT_EQ(line(3, 0), "IVREL not opened on COM3");
  EXPECT_EQ(api().unit_version(&v, 3), 0);
}

TEST_F(Ivrel, TemperatureAndHumidityConversions) {
  auto l = attach<ivrel_model>(4);
  set_raw(*l, 1, 32768);  // 25.00 degrees
  set_raw(*l, 2, 30802);
  ASSERT_EQ(api().open(4), 1);
  EXPECT_TRUE(reads(4, 1, 0, 2500));
  EXPECT_TRUE(reads(4, 1, 1, 2500));
  EXPECT_TRUE(reads(4, 2, 0, 5000));
  struct row {
    uint16_t temperature, humidity;
    int32_t want;
  } rows[] = {
      {32768, 10486, 0},      // the low point at 25 degrees
      {32768, 51118, 10000},  // the high point
      {40082, 30802, 5110},   // 35 degrees: f x 10000 / 9784
      {1647, 10486, 0},
  };
  for (const row& r : rows) {
    set_raw(*l, 1, r.temperature);
    set_raw(*l, 2, r.humidity);
    // The filter follows the temperature; reseed it to the present value.
    ASSERT_TRUE(wait_for([&] {
      api().update_filters();
      int32_t t = 0;
      return api().value(&t, 4, 1, 1) && t == table_want(r.temperature);
    }));
    EXPECT_TRUE(reads(4, 2, 0, r.want)) << r.temperature << " " << r.humidity;
  }
  // Outside the temperature table: -32767 and false, for the humidity too.
  set_raw(*l, 1, 1591);
  ASSERT_TRUE(wait_for([&] {
    api().update_filters();
    int32_t t = 0;
    return !api().value(&t, 4, 1, 1) && t == -32767;
  }));
  int32_t h = 0;
  EXPECT_EQ(api().value(&h, 4, 2, 0), 0);
  EXPECT_EQ(h, -32767);
  // Channels that the one-sensor logger does not have.
  EXPECT_EQ(api().value(&h, 4, 3, 0), 0);
  EXPECT_EQ(api().value(&h, 4, 0, 0), 0);
}

TEST_F(Ivrel, TwoPortsKeepTheirReadingsApartAndFourSensorsGiveEightChannels) {
  auto a = attach<ivrel_model>(5);
  auto b = attach<ivrel_model>(6);
  b->with<ivrel_model>([](ivrel_model& m) { m.type = 4; });
  set_raw(*a, 1, 32009);  // 24.00
  set_raw(*b, 1, 33532);  // 26.00
  set_raw(*b, 7, 28138);  // 19.00 on sensor 4
  ASSERT_EQ(api().open(5), 1);
  ASSERT_EQ(api().open(6), 1);
  EXPECT_TRUE(reads(5, 1, 0, 2400));
  EXPECT_TRUE(reads(6, 1, 0, 2600));
  EXPECT_TRUE(reads(6, 7, 0, 1900));
  int32_t v = 0;
  EXPECT_EQ(api().value(&v, 5, 7, 0), 0);
  EXPECT_EQ(api().value(&v, 6, 9, 0), 0);
  EXPECT_TRUE(reads(5, 1, 0, 2400));
  uint32_t c5 = 0, c6 = 0;
  EXPECT_EQ(api().cycle(&c5, 5), 1);
  EXPECT_EQ(api().cycle(&c6, 6), 1);
  EXPECT_GT(c5, c6);  // two slots go round faster than eight
}

TEST_F(Ivrel, OpenFailsForBadPortsSilentLoggersAndWrongTypes) {
  int32_t v = 0;
  uint32_t c = 7;
  for (int16_t p : {int16_t(0), int16_t(-1), int16_t(51)}) {
    EXPECT_EQ(api().open(p), 0);
    EXPECT_EQ(line(p, 0), "Invalid port");
    EXPECT_EQ(api().value(&v, p, 1, 0), 0);
    EXPECT_EQ(api().cycle(&c, p), 0);
    api().close(p);
  }
  EXPECT_EQ(c, 7u);
  // No device behind the port.
  platform::profile::write_system_string("Ports", "COM8", home.file("none"));
  EXPECT_EQ(api().open(8), 0);

  auto silent = attach<ivrel_model>(9);
  silent->set_silent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api().open(9), 0);
  // Three tries of about 2.1 s on the driver's clock, and no more.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(real_ms(8000)));
  // The port was released: another handle can take it.
  const auto h = platform::serial::open("COM9");
  EXPECT_NE(h, platform::serial::invalid_handle);
  platform::serial::close(h);

  auto odd = attach<ivrel_model>(10);
  odd->with<ivrel_model>([](ivrel_model& m) { m.type = 3; });
  EXPECT_EQ(api().open(10), 0);
  EXPECT_EQ(line(10, 0), "IVREL not opened on COM10");
}

TEST_F(Ivrel, DamagedInformationBlocksFallBackToTheDefaultPoints) {
  auto l = attach<ivrel_model>(11);
  l->with<ivrel_model>([](ivrel_model& m) { m.set_info(20000, 40000, "Q1", 3, "01/01/26"); });
  l->garble_next(sim::serial::garble::checksum);
  ASSERT_EQ(api().open(11), 1);
  uint8_t block[32];
  ASSERT_EQ(api().get_info(11, block), 1);
  EXPECT_EQ(platform::bytes::get_u16(block + 4), 10486);
  EXPECT_EQ(platform::bytes::get_u16(block + 6), 51118);
  api().close(11);

  // A block with a good checksum and two equal points counts as damaged.
  l->with<ivrel_model>([](ivrel_model& m) { m.set_info(30000, 30000, "Q1", 3, "01/01/26"); });
  ASSERT_EQ(api().open(11), 1);
  ASSERT_EQ(api().get_info(11, block), 1);
  EXPECT_EQ(platform::bytes::get_u16(block + 4), 10486);
  EXPECT_EQ(platform::bytes::get_u16(block + 6), 51118);
  set_raw(*l, 2, 51118);
  EXPECT_TRUE(reads(11, 2, 0, 10000));
  api().close(11);

  // A good block gives its own points; the reset puts the defaults back.
  l->with<ivrel_model>([](ivrel_model& m) { m.set_info(20000, 40000, "Q1", 3, "01/01/26"); });
  ASSERT_EQ(api().open(11), 1);
  ASSERT_EQ(api().get_info(11, block), 1);
  EXPECT_EQ(platform::bytes::get_u16(block + 4), 20000);
  set_raw(*l, 2, 40000);
  EXPECT_TRUE(reads(11, 2, 0, 10000));
  EXPECT_EQ(api().reset_reference(11), 1);
  ASSERT_EQ(api().get_info(11, block), 1);
  EXPECT_EQ(platform::bytes::get_u16(block + 4), 10486);
}

TEST_F(Ivrel, GarbledRepliesAreRejectedAndTheCommandIsSentAgain) {
  auto l = attach<ivrel_model>(12);
  ASSERT_EQ(api().open(12), 1);
  EXPECT_TRUE(reads(12, 1, 0, 2500));
  set_raw(*l, 1, 32009);
  l->clear_received();
  l->garble_next(sim::serial::garble::longer, 2);
  l->garble_next(sim::serial::garble::shorter, 1);
  // Two long replies and a short one are thrown away; the next, good, one is taken.
  EXPECT_TRUE(reads(12, 1, 0, 2400, real_ms(12000)));
  const auto rx = l->received();
  int repeats = 0;
  for (size_t i = 1; i < rx.size(); ++i)
    if (rx[i] == rx[i - 1]) ++repeats;
  EXPECT_GE(repeats, 3);
}

TEST_F(Ivrel, AnUnpluggedLoggerKeepsItsLastReadingsAndDoesNotHang) {
  auto l = attach<ivrel_model>(13);
  ASSERT_EQ(api().open(13), 1);
  EXPECT_TRUE(reads(13, 1, 0, 2500));
  l->unplug();
  uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(api().cycle(&c1, 13), 1);
  const auto start = std::chrono::steady_clock::now();
  int32_t v = 0;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(api().value(&v, 13, 1, 0), 1);
    EXPECT_EQ(v, 2500);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_EQ(api().cycle(&c2, 13), 1);
  EXPECT_EQ(c1, c2);
  api().close(13);
  EXPECT_EQ(api().open(13), 0);
}

// Writing the block is a fixed sequence of waits with no reply to wait for
// until the end, so it runs on the real clock: at a faster one a loaded
// machine can leave the logger's answer outside the last wait.
class IvrelRealTime : public Ivrel {
 protected:
  IvrelRealTime() : Ivrel(1) {}
};

TEST_F(IvrelRealTime, WritesTheInformationBlockOnlyOnAClosedPort) {
  auto l = attach<ivrel_model>(14);
  ASSERT_EQ(api().open(14), 1);
  uint8_t block[32] = {};
  block[4] = 0x10;
  std::memcpy(block + 8, "NEW01", 5);
  l->clear_received();
  EXPECT_EQ(api().set_info(14, block), 0);  // the open port is not touched
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (uint8_t b : l->received()) EXPECT_NE(b, 0x41);
  api().close(14);

  l->clear_received();
  EXPECT_EQ(api().set_info(14, block), 1);
  uint16_t sum = 0;
  for (int i = 2; i < 32; ++i) sum = uint16_t(sum + block[i]);
  EXPECT_EQ(platform::bytes::get_u16(block), uint16_t(0xDEAD - sum));  // written into the caller's block
  l->with<ivrel_model>([&](ivrel_model& m) { EXPECT_EQ(0, std::memcmp(m.info.data(), block, 32)); });
  const auto rx = l->received();
  ASSERT_EQ(rx.size(), 1u + 96u + 1u);
  EXPECT_EQ(rx[0], 0x41);
  EXPECT_EQ(rx[1], 0x40);
  EXPECT_EQ(rx[2], 0);
  EXPECT_EQ(rx[3], block[0]);
  EXPECT_EQ(rx[97], 0x02);

  EXPECT_EQ(api().set_info(0, block), 0);
  EXPECT_EQ(api().set_info(51, block), 0);
}

TEST_F(Ivrel, OneShotReadIsBounded) {
  auto l = attach<ivrel_model>(15);
  float t = 0, h = 0;
  ASSERT_EQ(api().labview(&t, &h, 15, 0), 1);
  EXPECT_FLOAT_EQ(t, 25.0f);
  api().close(15);

  // A logger that identifies and then never answers a channel command:
  // false within the bound.
  l->with<ivrel_model>([](ivrel_model& m) { m.channels_silent = true; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api().labview(&t, &h, 15, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(real_ms(5000 + 8000)));
}

TEST_F(Ivrel, TheTimerPollsFromTheOpeningThreadsMessageLoop) {
  auto l = attach<ivrel_model>(16);
  ASSERT_EQ(api().open(16), 1);
  uint32_t before = 0, after = 0;
  api().cycle(&before, 16);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  platform::ui::message m;
  while (std::chrono::steady_clock::now() < until) {
    while (platform::ui::peek_message(m)) platform::ui::dispatch_message(m);
    platform::ui::wait_message(5);
  }
  api().cycle(&after, 16);
  EXPECT_GT(after, before);
}

}  // namespace

namespace {

// The timer's pass on this thread and the reads on another: every read
// gives the channel's value.
TEST_F(Ivrel, ReadsOnAnotherThreadBesideTheTimersPass) {
  auto l = attach<ivrel_model>(17);
  ASSERT_EQ(api().open(17), 1);
  int32_t first = 0;
  ASSERT_TRUE(wait_for([&] { return api().value(&first, 17, 1, 0) == 1; }));
  int tries = 0;
  const int good = reads_beside_the_timer([&] {
    ++tries;
    int32_t v = 0;
    return api().value(&v, 17, 1, 0) && v == first;
  });
  EXPECT_EQ(good, tries);
}

TEST_F(Ivrel, ComTwelveUsesTheLongNameOnVersionFiveOne) {
  auto l = attach<ivrel_model>(12);
  platform::sysinfo::set_version({5, 1, true});
  EXPECT_EQ(api().open(12), 1);
  EXPECT_EQ(platform::serial::last_opened_name(), "\\\\.\\COM12");
  api().close(12);
  platform::sysinfo::set_version({6, 1, true});
  EXPECT_EQ(api().open(12), 1);
  EXPECT_EQ(platform::serial::last_opened_name(), "COM12");
}

}  // namespace
