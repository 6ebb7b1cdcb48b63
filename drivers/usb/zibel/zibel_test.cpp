// The Zibel driver as any program sees it: loaded by file name, its plain
// exports called against simulated Zibel probes. Information lines with and
// without a probe, open errors through line 7, the asynchronous open, the
// hand-off of pairs, a sensor error, a probe unplugged, the 65-th open, and
// bad arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/dynlib/dynlib.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/testing/fast_clock.h"
#include "platform/usb/kernel_driver.h"
#include "sim/usb/test_bus.h"
#include "sim/usb/zibel_unit.h"

namespace {

namespace pd = platform::dynlib;
using sim::usb::zibel_unit;

struct Zibel {
  pd::library* lib = nullptr;
  int16_t (*OpenUnit)();
  int16_t (*OpenUnitAsync)();
  int16_t (*OpenUnitProgress)(int16_t*, int16_t*);
  int16_t (*CloseUnit)(int16_t);
  int16_t (*GetUnitInfo)(int16_t, char*, int16_t, int16_t);
  int16_t (*GetSingleValue)(int16_t, float*, int16_t, float*, int16_t);
  int16_t (*Acknowledge)(int16_t);

  bool Load() {
    lib = pd::load("Zibel.dll").lib;
    if (!lib) return false;
    bool all = true;
    auto bind = [&](auto& f, const char* name) {
      f = pd::bind<std::remove_reference_t<decltype(f)>>(lib, name);
      all = all && f;
    };
    bind(OpenUnit, "ZibelOpenUnit");
    bind(OpenUnitAsync, "ZibelOpenUnitAsync");
    bind(OpenUnitProgress, "ZibelOpenUnitProgress");
    bind(CloseUnit, "ZibelCloseUnit");
    bind(GetUnitInfo, "ZibelGetUnitInfo");
    bind(GetSingleValue, "ZibelGetSingleValue");
    bind(Acknowledge, "ZibelAcknowledge");
    return all;
  }
  std::string Line(int16_t h, int16_t info) {
    char text[128];
    std::memset(text, 'x', sizeof text);
    const int16_t n = GetUnitInfo(h, text, sizeof text, info);
    EXPECT_EQ(size_t(n), strnlen(text, sizeof text)) << info;
    return std::string(text, strnlen(text, sizeof text));
  }
};

// The driver's conversions, for the pairs a test expects.
float Temperature(double sot) { return float(0.01 * sot - 39.64 - 2e-8 * (sot - 7000) * (sot - 7000)); }
float Humidity(double sot, double sorh) {
  const double t = Temperature(sot);
  return float(-4.0 + 0.0405 * sorh - 0.0000028 * sorh * sorh + (t - 25) * (0.01 + 0.00008 * sorh));
}

class ZibelDriver : public sim::usb::test_bus {
 protected:
  void SetUp() override {
    sim::usb::test_bus::SetUp();
    platform::clock::set_source(&fast_);  // the 2000 ms interval in a twentieth
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
    ASSERT_TRUE(z.Load());
  }
  void TearDown() override {
    for (int16_t h : opened_) z.CloseUnit(h);
    if (z.lib) pd::free(z.lib);
    platform::fs::set_program_folder("");
    sim::usb::test_bus::TearDown();
  }
  std::shared_ptr<zibel_unit> Attach(zibel_unit::settings s = {}) {
    auto m = std::make_shared<zibel_unit>(s);
    units_.push_back(zibel_unit::attach(*bus_, m));
    return m;
  }
  int16_t Open() {
    const int16_t h = z.OpenUnit();
    if (h) opened_.push_back(h);
    return h;
  }
  // Waits (real time, bounded) until the probe has answered `n` measurements.
  static bool WaitMeasurements(const zibel_unit& m, uint32_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m.measurements() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Waits for a new pair; its state (2), or what the last try gave.
  int16_t WaitNewPair(int16_t h, float& t, float& rh) {
    int16_t s = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((s = z.GetSingleValue(h, &t, 0, &rh, 0)) != 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s;
  }

  platform::testing::fast_clock fast_{20};
  Zibel z;
  std::vector<int16_t> opened_;
  std::vector<std::shared_ptr<sim::usb::unit>> units_;
};

TEST_F(ZibelDriver, WithoutAProbe) {
  EXPECT_EQ(z.Line(0, 0), "1, 3, 0, 0");
  EXPECT_EQ(z.Line(5, 7), "");  // no open yet: no error
  EXPECT_EQ(z.OpenUnit(), 0);
  EXPECT_EQ(z.Line(5, 7), "2");
  for (int16_t info : {1, 2, 3, 4, 5, 6, 8, -1}) EXPECT_EQ(z.Line(5, info), "") << info;
  float t = 0, rh = 0;
  EXPECT_EQ(z.GetSingleValue(1, &t, 0, &rh, 0), 0);
  EXPECT_EQ(z.Acknowledge(1), 0);
  EXPECT_EQ(z.CloseUnit(1), 0);
  EXPECT_EQ(z.GetUnitInfo(1, nullptr, 10, 0), 0);
  EXPECT_EQ(z.GetUnitInfo(1, nullptr, 10, 7), 0);
}

struct OpenCase {
  uint16_t revision;
  bool configured;
  bool generic;
};
void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << "rev" << std::hex << c.revision << (c.configured ? "-configured" : "") << (c.generic ? "-generic" : "");
}
class ZibelOpen : public ZibelDriver, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ZibelOpen, OpensAndTellsItsLines) {
  const OpenCase c = GetParam();
  zibel_unit::settings s;
  s.revision = c.revision;
  s.configured = c.configured;
  s.generic = c.generic;
  s.serial = "ZB1234";
  s.calibration = "2026-03-01";
  s.hardware_version = 515;
  s.variant = 1;
  auto m = Attach(s);
  const int16_t h = Open();
  ASSERT_NE(h, 0) << z.Line(0, 7);
  EXPECT_EQ(h, c.generic ? 0x4000 : 1);
  EXPECT_EQ(z.Line(5, 7), "");  // the open succeeded
  EXPECT_EQ(z.Line(h, 1), "USB 1.1");
  EXPECT_EQ(z.Line(h, 2), "515");
  EXPECT_EQ(z.Line(h, 3), "1");
  EXPECT_EQ(z.Line(h, 4), "ZB1234");
  EXPECT_EQ(z.Line(h, 5), "2026-03-01");
  EXPECT_EQ(z.Line(h, 6).rfind("VESKPP.SYS V", 0), 0u);
  EXPECT_EQ(z.Line(h, 7), "0");
  EXPECT_EQ(z.Line(h, 8), "");
  EXPECT_EQ(z.Line(h, 0), "1, 3, 0, 0");
  EXPECT_EQ(z.Acknowledge(h), 7);
  // A short buffer: cut and terminated, never overrun.
  char text[8];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(z.GetUnitInfo(h, text, 4, 4), 3);
  EXPECT_STREQ(text, "ZB1");
  EXPECT_EQ(text[4], 'x');
  EXPECT_EQ(z.GetUnitInfo(h, text, 0, 4), 0);
  EXPECT_EQ(z.CloseUnit(h), 1);
  opened_.clear();
  EXPECT_EQ(z.CloseUnit(h), 0);
  EXPECT_EQ(z.Line(h, 4), "");
}

INSTANTIATE_TEST_SUITE_P(Probes, ZibelOpen,
                         ::testing::Values(OpenCase{0x100, false, false}, OpenCase{0x200, false, false},
                                           OpenCase{0x100, true, false}, OpenCase{0x200, false, true}));

struct OpenFailure {
  const char* name;
  bool bad_checksum;
  uint8_t variant;
  bool silent;
  const char* line7;
};
void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }
class ZibelOpenFailure : public ZibelDriver, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(ZibelOpenFailure, TheReasonIsReadThroughLine7) {
  const OpenFailure c = GetParam();
  zibel_unit::settings s;
  s.bad_checksum = c.bad_checksum;
  s.variant = c.variant;
  Attach(s);
  units_.back()->silence(platform::constants::usb_ep_reply_in, c.silent);
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(z.Line(1, 7), c.line7);
  EXPECT_EQ(z.Line(1, 4), "");
  // The probe was let go: it opens once its trouble is gone.
  if (c.silent) {
    units_.back()->silence(platform::constants::usb_ep_reply_in, false);
    EXPECT_NE(Open(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, ZibelOpenFailure,
                         ::testing::Values(OpenFailure{"BadChecksum", true, 0, false, "3"},
                                           OpenFailure{"UnknownVariant", false, 2, false, "3"},
                                           OpenFailure{"SilentProbe", false, 0, true, "8"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ZibelDriver, PairsAreHandedOverNewThenTakenThenNoneAfterASensorError) {
  zibel_unit::settings s;
  s.sot = 7000;
  s.sorh = 1500;
  s.sot_step = 100;
  s.sorh_step = 10;
  auto m = Attach(s);
  const int16_t h = Open();
  ASSERT_NE(h, 0);
  float t = 0, rh = 0;
  ASSERT_EQ(WaitNewPair(h, t, rh), 2);
  const uint32_t n = m->measurements() - 1;  // the reading handed over
  EXPECT_FLOAT_EQ(t, Temperature(7000 + 100.0 * n));
  EXPECT_NEAR(rh, Humidity(7000 + 100.0 * n, 1500 + 10.0 * n), 1e-4);
  if (n == 0) {
    EXPECT_NEAR(t, 30.36f, 1e-5);
  }
  float t2 = 0, rh2 = 0;
  EXPECT_EQ(z.GetSingleValue(h, &t2, 0, &rh2, 0), 1);  // already taken
  EXPECT_EQ(t2, t);
  EXPECT_EQ(rh2, rh);
  // A null pointer skips its value; both null is refused with error 4.
  float only = -1;
  EXPECT_EQ(z.GetSingleValue(h, &only, 0, nullptr, 0), 1);
  EXPECT_EQ(only, t);
  EXPECT_EQ(z.GetSingleValue(h, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(z.Line(h, 7), "4");
  // The next reading is a new pair.
  ASSERT_EQ(WaitNewPair(h, t2, rh2), 2);
  EXPECT_GT(t2, t);
  // A sensor error: no pair, error 5, and the probe keeps measuring.
  m->sensor_error(true);
  const uint32_t before = m->measurements();
  ASSERT_TRUE(WaitMeasurements(*m, before + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(z.GetSingleValue(h, &t, 0, &rh, 0), 0);
  EXPECT_EQ(t, t2);  // the newest pair unchanged
  EXPECT_EQ(z.Line(h, 7), "5");
  m->sensor_error(false);
  ASSERT_EQ(WaitNewPair(h, t, rh), 2);
}

TEST_F(ZibelDriver, NoPairWhileTheSensorHasNeverAnswered) {
  auto m = Attach();
  m->sensor_error(true);
  const int16_t h = Open();
  ASSERT_NE(h, 0);
  ASSERT_TRUE(WaitMeasurements(*m, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  float t = -1, rh = -1;
  EXPECT_EQ(z.GetSingleValue(h, &t, 0, &rh, 0), 0);
  EXPECT_EQ(z.Line(h, 7), "5");
  m->sensor_error(false);
  ASSERT_EQ(WaitNewPair(h, t, rh), 2);
  EXPECT_FLOAT_EQ(t, Temperature(7000));
}

TEST_F(ZibelDriver, AnUnpluggedProbeStopsItsThreadAndReportsIt) {
  auto m = Attach();
  const int16_t h = Open();
  ASSERT_NE(h, 0);
  float t = 0, rh = 0;
  ASSERT_EQ(WaitNewPair(h, t, rh), 2);
  bus_->detach(units_.back());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (z.Line(h, 7) != "8" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(z.Line(h, 7), "8");
  EXPECT_EQ(z.GetSingleValue(h, &t, 0, &rh, 0), 0);
  EXPECT_EQ(z.Acknowledge(h), 0);
  EXPECT_EQ(z.CloseUnit(h), 1);  // returns: the thread has ended
  opened_.clear();
}

TEST_F(ZibelDriver, TwoProbesMeasureApartAndTheOpenPausesTheOther) {
  zibel_unit::settings a, b;
  a.serial = "ZBA";
  a.sot = 6000;
  b.serial = "ZBB";
  b.sot = 8000;
  Attach(a);
  Attach(b);
  const int16_t ha = Open(), hb = Open();
  ASSERT_NE(ha, 0);
  ASSERT_NE(hb, 0);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(z.Line(ha, 4), "ZBA");
  EXPECT_EQ(z.Line(hb, 4), "ZBB");
  float t = 0, rh = 0;
  ASSERT_EQ(WaitNewPair(ha, t, rh), 2);
  EXPECT_FLOAT_EQ(t, Temperature(6000));
  ASSERT_EQ(WaitNewPair(hb, t, rh), 2);
  EXPECT_FLOAT_EQ(t, Temperature(8000));
  EXPECT_EQ(Open(), 0);  // no third probe
  EXPECT_EQ(z.Line(0, 7), "2");
  // Both still measure after the failed open resumed them.
  ASSERT_EQ(WaitNewPair(ha, t, rh), 2);
}

TEST_F(ZibelDriver, TheAsynchronousOpen) {
  int16_t h = 9, p = 9;
  EXPECT_EQ(z.OpenUnitProgress(&h, &p), -1);  // none started
  EXPECT_EQ(z.OpenUnitProgress(nullptr, &p), -1);
  // Without a probe the open ends within its first 100 ms: nothing to poll.
  // (On a real clock: the fast one would leave it 5 ms.)
  platform::clock::set_source(nullptr);
  EXPECT_EQ(z.OpenUnitAsync(), 0);
  platform::clock::set_source(&fast_);
  EXPECT_EQ(z.OpenUnitProgress(&h, &p), -1);
  EXPECT_EQ(z.Line(0, 7), "2");
  auto m = Attach();
  ASSERT_EQ(z.OpenUnitAsync(), 1);
  EXPECT_EQ(z.OpenUnitAsync(), -1);  // one at a time
  int16_t r = 0;
  int k = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    p = -5;
    const bool with_percent = ++k % 2;  // every other poll without its percent
    if ((r = z.OpenUnitProgress(&h, with_percent ? &p : nullptr)) != 0) break;
    if (with_percent) {
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 99);
    } else {
      EXPECT_EQ(p, -5);
    }
  }
  ASSERT_EQ(r, 1);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(p, k % 2 ? 100 : -5);  // the last poll may have had no percent to write
  opened_.push_back(h);
  EXPECT_EQ(z.Line(h, 4), "ZB0001");
  EXPECT_EQ(z.OpenUnitProgress(&h, &p), -1);  // let go
}

TEST_F(ZibelDriver, ProgressStaysBelow100WhileTheOpenRuns) {
  auto m = Attach();
  // The probe's EEPROM answer comes 30 s late: the open still runs after
  // 20 s of the driver's clock.
  platform::usb::kernel::set_request_timeout(60000);
  units_.back()->delay_in(platform::constants::usb_ep_reply_in, 30000);
  ASSERT_EQ(z.OpenUnitAsync(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // 24 s of the driver's clock
  int16_t h = 7, p = 0;
  EXPECT_EQ(z.OpenUnitProgress(&h, &p), 0);
  EXPECT_EQ(p, 99);
  EXPECT_EQ(h, 7);
  int16_t r = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((r = z.OpenUnitProgress(&h, &p)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(p, 100);
  EXPECT_EQ(h, 1);
  if (h) opened_.push_back(h);
}

TEST_F(ZibelDriver, The65thOpenIsRefused) {
  for (int i = 0; i < 65; ++i) {
    zibel_unit::settings s;
    s.configured = true;
    s.serial = "Z" + std::to_string(i);
    Attach(s);
  }
  for (int i = 0; i < 64; ++i) ASSERT_NE(Open(), 0) << i << " " << z.Line(0, 7);
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(z.Line(0, 7), "9");
  EXPECT_EQ(z.CloseUnit(opened_.front()), 1);
  opened_.erase(opened_.begin());
  EXPECT_NE(Open(), 0);
}

// A probe whose serial fills its whole field, without a terminator, right
// up to the calibration date.
class full_serial_probe : public zibel_unit {
 public:
  full_serial_probe() : zibel_unit(settings{}) {}
  void on_out(sim::usb::unit& u, uint8_t address, const uint8_t* data, size_t n) override {
    if (address != platform::constants::usb_ep_command_out || n != 1 || data[0] != 0x04)
      return zibel_unit::on_out(u, address, data, n);
    settings s;
    s.calibration = "2026-03-01";
    std::vector<uint8_t> e = make_eeprom(s);
    std::memcpy(&e[19], "ABCDEFGHIJ", 10);
    uint32_t sum = 188;
    for (int i = 0; i < 254; ++i) sum += uint32_t(int32_t(int8_t(e[i])));
    e[254] = uint8_t(sum & 0xFF);
    e[255] = uint8_t(sum >> 8);
    u.queue_in(platform::constants::usb_ep_reply_in, e);
  }
};

TEST_F(ZibelDriver, ASerialFillingItsFieldEndsThere) {
  auto m = std::make_shared<full_serial_probe>();
  units_.push_back(zibel_unit::attach(*bus_, m));
  const int16_t h = Open();
  ASSERT_NE(h, 0) << z.Line(0, 7);
  EXPECT_EQ(z.Line(h, 4), "ABCDEFGHIJ");
  EXPECT_EQ(z.Line(h, 5), "2026-03-01");
  float t = 0, rh = 0;
  EXPECT_EQ(WaitNewPair(h, t, rh), 2);  // its hand-off works under the bounded name
}

}  // namespace
