// The UsbTelva driver as any program sees it: loaded by file name, its
// plain exports called against the simulated current Telva unit. Opens
// (plain and asynchronous) and the four-unit limit, information lines and
// the last error, single reads and trigger levels in raw counts, the
// interval arithmetic of this build, blocks with their times in
// microseconds, streams checked value by value against what the unit sent,
// bad input, and a unit unplugged mid-stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "sim/usb/driver_test.h"
#include "sim/usb/telva_older_unit.h"

namespace {

using sim::usb::telva_older_unit;
using sim::usb::telva_unit;

struct UsbTelvaExports {
  int16_t (*OpenUnit)();
  int16_t (*CloseUnit)(int16_t);
  int16_t (*GetUnitInfo)(int16_t, char*, int16_t, int16_t);
  int16_t (*SetDo)(int16_t, int16_t, int16_t);
  int16_t (*Run)(int16_t, uint32_t, int16_t);
  int16_t (*Ready)(int16_t);
  int16_t (*Stop)(int16_t);
  int16_t (*MaxValue)(int16_t, int16_t*);
  uint32_t (*SetInterval)(int16_t, uint32_t, uint32_t, int16_t*, int16_t);
  int16_t (*SetTrigger)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, uint16_t);
  int16_t (*SetTriggerEx)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, uint16_t);
  uint32_t (*GetValues)(int16_t, int16_t*, uint32_t);
  uint32_t (*GetTimesAndValues)(int16_t, int32_t*, int16_t*, uint32_t);
  int16_t (*GetValue)(int16_t, int16_t, int16_t*);
  int16_t (*OpenUnitAsync)();
  int16_t (*OpenUnitProgress)(int16_t*, int16_t*);
  void (*ApplyFix)(uint32_t, uint32_t);

  void Bind(sim::usb::export_binder& bind) {
    bind(OpenUnit, "UsbTelvaOpenUnit");
    bind(CloseUnit, "UsbTelvaCloseUnit");
    bind(GetUnitInfo, "UsbTelvaGetUnitInfo");
    bind(SetDo, "UsbTelvaSetDo");
    bind(Run, "UsbTelvaRun");
    bind(Ready, "UsbTelvaReady");
    bind(Stop, "UsbTelvaStop");
    bind(MaxValue, "UsbTelvaMaxValue");
    bind(SetInterval, "UsbTelvaSetInterval");
    bind(SetTrigger, "UsbTelvaSetTrigger");
    bind(SetTriggerEx, "UsbTelvaSetTriggerEx");
    bind(GetValues, "UsbTelvaGetValues");
    bind(GetTimesAndValues, "UsbTelvaGetTimesAndValues");
    bind(GetValue, "UsbTelvaGetValue");
    bind(OpenUnitAsync, "UsbTelvaOpenUnitAsync");
    bind(OpenUnitProgress, "UsbTelvaOpenUnitProgress");
    bind(ApplyFix, "UsbTelvaApplyFix");
  }
  std::string Line(int16_t h, int16_t info, int16_t* result = nullptr) {
    char text[256];
    std::memset(text, 'x', sizeof text);
    text[255] = 0;
    const int16_t r = GetUnitInfo(h, text, sizeof text, info);
    if (result) *result = r;
    return text;
  }
  // The last error as line 7 of an unknown handle reads it.
  std::string LastError() { return Line(0, 7); }
};

using UsbTelva = sim::usb::driver_library<UsbTelvaExports>;

class UsbTelvaDriver : public sim::usb::driver_test<UsbTelva> {
 protected:
  UsbTelvaDriver() : driver_test("UsbTelva.dll") {}
  std::shared_ptr<telva_unit> Attach(uint8_t variant = 4, bool generic = false) {
    telva_unit::options opt;
    opt.variant = variant;
    opt.generic = generic;
    return AttachTelva(opt);
  }
  bool WaitReady(int16_t h, int ms = 5000) {
    return WaitFor([&] { return t.Ready(h) != 0; }, ms);
  }
  // True once a fetch of a streaming run fails (last error 6), within 10 s.
  bool FetchFails(int16_t h) {
    std::vector<int16_t> v(1000);
    return WaitFor(
        [&] {
          t.GetValues(h, v.data(), 1000);
          return t.LastError() == "8";
        },
        10000);
  }
  uint32_t Interval(int16_t h, std::vector<int16_t> channels, uint32_t n, uint32_t us) {
    return t.SetInterval(h, us, n, channels.data(), int16_t(channels.size()));
  }
  static size_t CountOf(const std::vector<bytes>& log, uint8_t code) {
    return size_t(std::count_if(log.begin(), log.end(), [&](const bytes& b) { return !b.empty() && b[0] == code; }));
  }
  // An image whose every channel carries this offset and gain.
  static std::array<uint8_t, 128> Calibrated(uint8_t variant, int16_t offset, uint16_t gain, uint16_t hw = 1) {
    auto e = telva_unit::make_eeprom(variant, "TV123/456", "01Jan26");
    e[9] = uint8_t(hw), e[10] = uint8_t(hw >> 8);
    for (int c = 0; c < 16; ++c) {
      e[37 + 2 * c] = uint8_t(offset), e[38 + 2 * c] = uint8_t(uint16_t(offset) >> 8);
      e[69 + 2 * c] = uint8_t(gain), e[70 + 2 * c] = uint8_t(gain >> 8);
    }
    telva_unit::seal(e);
    return e;
  }

  std::shared_ptr<telva_older_unit> AttachOlder(const telva_older_unit::options& o = {}) {
    auto m = std::make_shared<telva_older_unit>(o);
    units_.push_back(telva_older_unit::attach(*bus_, m));
    return m;
  }

  UsbTelva& t = lib_;
};

TEST_F(UsbTelvaDriver, WithoutAUnitEveryExportGivesZeroAndTheLastErrorStays) {
  EXPECT_EQ(t.LastError(), "1");  // 0 at load
  EXPECT_EQ(t.OpenUnit(), 0);     // nothing found: the last error as it was
  EXPECT_EQ(t.LastError(), "1");
  int16_t r = 0;
  EXPECT_EQ(t.Line(0x1234, 0, &r), "1, 0, 1, 5");  // the least the application takes
  EXPECT_EQ(r, 10);
  char small[4];
  EXPECT_EQ(t.GetUnitInfo(0, small, sizeof small, 0), 10);  // cut to the caller's length, terminated
  EXPECT_STREQ(small, "1, ");
  EXPECT_EQ(t.GetUnitInfo(0, nullptr, 80, 0), 0);
  EXPECT_EQ(t.GetUnitInfo(0, nullptr, 80, 7), 0);
  for (int16_t info : {1, 3, 8, 99}) {
    EXPECT_EQ(t.Line(1, info, &r), "") << info;
    EXPECT_EQ(r, 0) << info;
  }
  t.Line(1, 7, &r);
  EXPECT_EQ(r, 1);
  int16_t v = 0, ch[1] = {1};
  int32_t times[4];
  int16_t values[4];
  EXPECT_EQ(t.CloseUnit(1), 0);
  EXPECT_EQ(t.SetDo(1, 1, 0), 0);
  EXPECT_EQ(t.Run(1, 10, 0), 0);
  EXPECT_EQ(t.Ready(1), 0);
  EXPECT_EQ(t.Stop(1), 0);
  EXPECT_EQ(t.MaxValue(1, &v), 0);
  EXPECT_EQ(t.SetInterval(1, 1000, 10, ch, 1), 0u);
  EXPECT_EQ(t.SetTrigger(1, 1, 0, 0, 1, 0, 100, 0), 0);
  EXPECT_EQ(t.SetTriggerEx(1, 1, 0, 0, 1, 0, 100, 10, 0), 0);
  EXPECT_EQ(t.GetValues(1, values, 4), 0u);
  EXPECT_EQ(t.GetTimesAndValues(1, times, values, 4), 0u);
  EXPECT_EQ(t.GetValue(1, 1, &v), 0);
  EXPECT_EQ(t.LastError(), "1");
  t.ApplyFix(1, 2);
}

struct OpenCase {
  uint8_t variant;
  bool generic;
};
class UsbTelvaOpen : public UsbTelvaDriver, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(UsbTelvaOpen, OpensAndTellsItsLines) {
  const OpenCase c = GetParam();
  auto m = Attach(c.variant, c.generic);
  // A hardware version other than 1 is no reason to refuse the unit here.
  m->set_eeprom(Calibrated(c.variant, 0, 0x4000, 2));
  const int16_t h = t.OpenUnit();
  EXPECT_EQ(h, c.generic ? 0x4000 : 1);
  int16_t r = 0;
  struct line {
    int16_t info;
    std::string text;
  };
  const std::string name = c.variant == 3 ? "USB TelvaA" : "USB TelvaB";
  for (const line& l : {line{1, "USB 1.1"}, line{2, "2"}, line{3, name}, line{4, "TV123/456"}, line{5, "01Jan26"},
                        line{7, "1"}, line{8, "1"}, line{9, ""}, line{0x7FFF, ""}, line{-1, ""}}) {
    EXPECT_EQ(t.Line(h, l.info, &r), l.text) << l.info;
    EXPECT_EQ(r, int16_t(l.text.size() + 1)) << l.info;  // the size the unit reports
  }
  EXPECT_EQ(t.Line(h, 6).rfind("VESKPP.SYS V", 0), 0u);
  char small[5];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(t.GetUnitInfo(h, small, 4, 4), 10);
  EXPECT_STREQ(small, "TV1");
  EXPECT_EQ(small[4], 'x');  // nothing past the caller's length
  int16_t max = 0;
  EXPECT_EQ(t.MaxValue(h, &max), 1);
  EXPECT_EQ(max, 4095);
  EXPECT_EQ(t.LastError(), "0");  // 11 after a call that succeeded
  EXPECT_EQ(t.MaxValue(h, nullptr), 0);
  EXPECT_EQ(t.LastError(), "8");  // 6 after one that failed
  // Outputs 0 and 1 only.
  EXPECT_EQ(t.SetDo(h, 1, 1), 1);
  EXPECT_EQ(m->outputs(), 2);
  EXPECT_EQ(t.SetDo(h, 1, 2), 0);
  EXPECT_EQ(t.SetDo(h, 1, -1), 0);
  EXPECT_EQ(t.CloseUnit(h), 1);
  EXPECT_FALSE(m->converting());
  EXPECT_EQ(t.CloseUnit(h), 0);
  EXPECT_EQ(t.OpenUnit(), h);
}

INSTANTIATE_TEST_SUITE_P(Units, UsbTelvaOpen,
                         ::testing::Values(OpenCase{3, false}, OpenCase{4, false}, OpenCase{4, true}),
                         [](const auto& i) {
                           return std::string(i.param.variant == 3 ? "TelvaA" : "TelvaB") +
                                  (i.param.generic ? "Generic" : "Kernel");
                         });

TEST_F(UsbTelvaDriver, OpenFailuresSetTheLastError) {
  auto m = Attach(4);
  auto bad = telva_unit::make_eeprom(4, "TV1", "01Jan26");
  bad[20] ^= 1;  // the checksum no longer fits
  m->set_eeprom(bad);
  EXPECT_EQ(t.OpenUnit(), 0);
  EXPECT_EQ(t.LastError(), "4");  // 5: the unit's open failed
  m->set_eeprom(Calibrated(7, 0, 0x4000));  // a variant this driver has no row for
  EXPECT_EQ(t.OpenUnit(), 0);
  EXPECT_EQ(t.LastError(), "4");
  m->set_eeprom(Calibrated(4, 0, 0x4000));
  EXPECT_EQ(t.OpenUnit(), 1);
}

TEST_F(UsbTelvaDriver, AtMostFourUnitsAreOpen) {
  for (int i = 0; i < 5; ++i) Attach(4);
  std::vector<int16_t> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(t.OpenUnit());
  EXPECT_EQ(handles, (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(t.OpenUnit(), 0);
  EXPECT_EQ(t.LastError(), "6");
  EXPECT_EQ(t.CloseUnit(2), 1);
  EXPECT_EQ(t.OpenUnit(), 2);  // the freed place, and the fifth unit is still free
  EXPECT_EQ(t.OpenUnit(), 0);
}

TEST_F(UsbTelvaDriver, SingleReadsAreRawCounts) {
  struct row {
    uint8_t variant;
    uint16_t raw;
    int16_t value;
  };
  // The EEPROM's offset and gain are not applied.
  const row rows[] = {{4, 1234, 1234}, {4, 4095, 4095}, {4, 3, 3}, {3, 0x0FFF, 0x0FFC}, {3, 1235, 1232}};
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "variant " << int(r.variant) << " raw " << r.raw);
    auto m = Attach(r.variant);
    m->set_eeprom(Calibrated(r.variant, 100, 0x2000));
    const int16_t h = t.OpenUnit();
    ASSERT_GT(h, 0);
    m->set_signal([&](int, uint64_t) { return r.raw; });
    for (int16_t ch : {1, 11}) {
      int16_t v = -1;
      m->clear_commands();
      ASSERT_EQ(t.GetValue(h, ch, &v), 1);
      EXPECT_EQ(v, r.value);
      EXPECT_EQ(m->mask(), 1u << (ch - 1));
      EXPECT_EQ(m->timer(), 897);
    }
    int16_t v = 0;
    for (int16_t ch : {0, 12, 16, -1}) EXPECT_EQ(t.GetValue(h, ch, &v), 0) << ch;
    EXPECT_EQ(t.GetValue(h, 1, nullptr), 0);
    EXPECT_EQ(t.LastError(), "8");
    ASSERT_EQ(t.CloseUnit(h), 1);
    bus_->detach(units_.back());
  }
}

TEST_F(UsbTelvaDriver, IntervalArithmeticOfThisBuild) {
  auto m = Attach(4);
  const int16_t h = t.OpenUnit();
  struct row {
    uint32_t us;
    uint32_t n;
    std::vector<int16_t> channels;
    uint32_t achieved;
    uint16_t timer;
  };
  const row rows[] = {
      {0, 1000, {1}, 49833, 897},                      // the least timer: 897 per channel
      {0, 100, {1, 2, 3}, 44850, 2691},
      {10000, 1000, {1}, 49833, 897},                  // faster than the least timer
      {1000000, 1000, {1}, 1000000, 18000},
      {1000000, 1000, {1, 2}, 1000000, 9000},
      {60000000, 100, {1}, 60000000, 18000},           // past 16 bits: 18 MHz / 1000, a divider of 600
      {60000000, 100, {1, 2, 3, 4}, 60000000, 4500},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.us << " us, " << r.n << " x " << r.channels.size());
    EXPECT_EQ(Interval(h, r.channels, r.n, r.us), r.achieved);
    // The channel and timer commands go out at every run, cached or not.
    for (int run = 0; run < 2; ++run) {
      m->clear_commands();
      ASSERT_EQ(t.Run(h, 1, 0), 1);
      EXPECT_EQ(m->timer(), r.timer);
      EXPECT_EQ(CountOf(m->commands(), 0x0C), 1u);
      EXPECT_EQ(CountOf(m->commands(), 0x0F), 1u);
      t.Stop(h);
    }
  }
  // Bad input fails and sends nothing.
  int16_t ch[3] = {1, 2, 1};
  int16_t twelve[1] = {12}, zero[1] = {0};
  m->clear_commands();
  EXPECT_EQ(t.SetInterval(h, 1000, 0, ch, 1), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, ch, 0), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, ch, 12), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, ch, 3), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, nullptr, 1), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, twelve, 1), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, zero, 1), 0u);
  EXPECT_TRUE(m->commands().empty());
  EXPECT_EQ(t.LastError(), "8");
  for (auto [n, method] : {std::pair<uint32_t, int16_t>{0, 0}, {1000011, 0}, {10, 3}, {10, -1}})
    EXPECT_EQ(t.Run(h, n, method), 0) << n << " " << method;
  // Any timer is at least 897, so a stream of a fast interval starts.
  Interval(h, {1}, 10000, 0);
  EXPECT_EQ(t.Run(h, 10000, 1), 1);
  EXPECT_EQ(t.Stop(h), 1);
}

TEST_F(UsbTelvaDriver, TriggerLevelsAreNotConvertedAndABadDelayKeepsThem) {
  auto m = Attach(4);
  m->set_eeprom(Calibrated(4, 100, 0x2000));
  const int16_t h = t.OpenUnit();
  Interval(h, {1, 2}, 100, 0);
  auto levels = [&] {
    m->clear_commands();
    EXPECT_EQ(t.Run(h, 100, 0), 1);
    const bytes b = Last(m->commands(), 0x0D);
    t.Stop(h);
    return b.size() == 11 ? bytes(b.begin() + 1, b.end()) : bytes{};
  };
  // Rising through 2000 on channel 2, hysteresis 60: levels 1940 and 2000.
  ASSERT_EQ(t.SetTrigger(h, 1, 0, 0, 2, 0, 2000, 0), 1);
  const bytes rising = levels();
  EXPECT_EQ(rising, (bytes{0x07, 0x94, 0x07, 0xD0, 0, 0, 0, 100, 1, 2}));
  // A delay past 100 fails and keeps the levels, the channel and the delay.
  EXPECT_EQ(t.SetTrigger(h, 1, 0, 0, 1, 1, 1000, 150), 0);
  EXPECT_EQ(t.LastError(), "8");
  EXPECT_EQ(levels(), rising);
  // Falling through 1000 with hysteresis 100, half the block after it.
  ASSERT_EQ(t.SetTriggerEx(h, 1, 0, 0, 1, 1, 1000, 100, 50), 1);
  EXPECT_EQ(levels(), (bytes{0x03, 0xE8, 0x04, 0x4C, 0, 0, 0, 150, 0, 1}));
  ASSERT_EQ(t.SetTrigger(h, 0, 0, 0, 1, 0, 0, 0), 1);
  EXPECT_EQ(levels()[8], 0xFF);
}

TEST_F(UsbTelvaDriver, BlocksAreRawWithTimesInMicroseconds) {
  auto m = Attach(4);
  m->set_eeprom(Calibrated(4, 100, 0x2000));
  const int16_t h = t.OpenUnit();
  m->set_signal([](int ch, uint64_t f) { return uint16_t(ch == 2 ? 1 + (f * 10) % 4000 : 500 + ch); });
  // Two channels, 1000 samples in a second: 1000 us apart.
  EXPECT_EQ(Interval(h, {2, 1}, 1000, 1000000), 1000000u);
  ASSERT_EQ(t.Run(h, 1000, 0), 1);
  ASSERT_TRUE(WaitReady(h));
  EXPECT_EQ(Last(m->commands(), 0x3B), (bytes{0x3B, 0x07, 0xD0}));
  std::vector<int16_t> v(2000, -1);
  std::vector<int32_t> times(1000, -1);
  ASSERT_EQ(t.GetTimesAndValues(h, times.data(), v.data(), 1000), 1000u);
  for (uint32_t f = 0; f < 1000; ++f) {
    ASSERT_EQ(v[2 * f], 501) << f;
    ASSERT_EQ(v[2 * f + 1], int16_t(1 + (f * 10) % 4000)) << f;
    ASSERT_EQ(times[f], int32_t(f * 1000)) << f;
  }
  // Without times.
  ASSERT_EQ(t.Run(h, 1000, 0), 1);
  ASSERT_TRUE(WaitReady(h));
  std::fill(v.begin(), v.end(), -1);
  ASSERT_EQ(t.GetValues(h, v.data(), 1000), 1000u);
  EXPECT_EQ(v[0], 501);
  EXPECT_EQ(v[1999], int16_t(1 + (999 * 10) % 4000));
  // A count of 0 and a null buffer fail.
  EXPECT_EQ(t.GetValues(h, v.data(), 0), 0u);
  EXPECT_EQ(t.LastError(), "8");
  EXPECT_EQ(t.GetValues(h, nullptr, 10), 0u);
  EXPECT_EQ(t.GetTimesAndValues(h, times.data(), nullptr, 10), 0u);
  EXPECT_EQ(t.GetTimesAndValues(h, times.data(), v.data(), 0), 0u);
  // No edge and no auto-trigger: a stop aborts the wait.
  ASSERT_EQ(t.SetTrigger(h, 1, 0, 0, 2, 0, 4090, 0), 1);
  m->set_signal([](int, uint64_t) { return uint16_t(100); });
  ASSERT_EQ(t.Run(h, 1000, 0), 1);
  m->clear_commands();
  EXPECT_EQ(t.Stop(h), 1);
  EXPECT_EQ(Last(m->commands(), 0xFF), (bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(t.Ready(h), 0);
  // The auto-trigger forces a block after its time.
  ASSERT_EQ(t.SetTrigger(h, 1, 1, 200, 2, 0, 4090, 0), 1);
  ASSERT_EQ(t.Run(h, 1000, 0), 1);
  ASSERT_TRUE(WaitReady(h));
  EXPECT_EQ(m->forced(), 1);
}

TEST_F(UsbTelvaDriver, OneUnitsAutoTriggerLeavesAnotherUnitsBlockWaiting) {
  auto a = Attach(4);
  auto b = Attach(4);
  const int16_t ha = t.OpenUnit(), hb = t.OpenUnit();
  ASSERT_EQ(ha, 1);
  ASSERT_EQ(hb, 2);
  for (auto& m : {a, b}) m->set_signal([](int, uint64_t) { return uint16_t(100); });
  for (int16_t h : {ha, hb}) Interval(h, {1}, 100, 0);
  // Neither sees its edge; only the first forces its block after 100 ms.
  ASSERT_EQ(t.SetTrigger(ha, 1, 1, 100, 1, 0, 4000, 0), 1);
  ASSERT_EQ(t.SetTrigger(hb, 1, 0, 0, 1, 0, 4000, 0), 1);
  ASSERT_EQ(t.Run(hb, 100, 0), 1);
  ASSERT_EQ(t.Run(ha, 100, 0), 1);
  ASSERT_TRUE(WaitReady(ha));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a->forced(), 1);
  EXPECT_EQ(b->forced(), 0);
  EXPECT_EQ(t.Ready(hb), 0);
  EXPECT_EQ(t.Stop(hb), 1);
}

// The values a stream of these channels carries, frame by frame, as the
// unit sent them.
std::vector<int16_t> expected(const telva_unit& m, const std::vector<int>& ascending, uint64_t first, uint64_t frames) {
  std::vector<int16_t> v;
  for (uint64_t f = 0; f < frames; ++f)
    for (int ch : ascending) v.push_back(int16_t(m.signal(ch, first + f) & 0x0FFF));
  return v;
}

TEST_F(UsbTelvaDriver, StreamsEveryValueInOrder) {
  auto m = Attach(4);
  m->set_eeprom(Calibrated(4, 100, 0x2000));
  const int16_t h = t.OpenUnit();
  Interval(h, {5, 2, 11}, 1000, 300000);
  ASSERT_EQ(t.Run(h, 50000, 2), 1);
  std::vector<int16_t> v(15000), got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < 15000 && std::chrono::steady_clock::now() < until) {
    const uint32_t k = t.GetValues(h, v.data(), 5000);
    got.insert(got.end(), v.begin(), v.begin() + 3 * k);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(got.size(), 15000u);
  EXPECT_EQ(got, expected(*m, {2, 5, 11}, 0, got.size() / 3));
  EXPECT_EQ(t.Stop(h), 1);
  EXPECT_FALSE(m->streaming());
}

TEST_F(UsbTelvaDriver, AUnitUnpluggedMidStreamFailsAndOpensAgain) {
  auto m = Attach(4);
  int16_t h = t.OpenUnit();
  Interval(h, {1}, 100000, 0);
  ASSERT_EQ(t.Run(h, 100000, 2), 1);
  std::vector<int16_t> v(1000);
  bool some = false;
  for (int i = 0; i < 2000 && !some; ++i) {
    some = t.GetValues(h, v.data(), 1000) > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(some);
  EXPECT_EQ(t.LastError(), "0");
  bus_->detach(units_.back());
  EXPECT_TRUE(FetchFails(h));
  int16_t single = 0;
  EXPECT_EQ(t.GetValue(h, 1, &single), 0);
  EXPECT_EQ(t.CloseUnit(h), 1);
  units_.push_back(telva_unit::attach(*bus_, m));
  h = t.OpenUnit();
  ASSERT_GT(h, 0);
  EXPECT_EQ(t.GetValue(h, 1, &single), 1);
}

TEST_F(UsbTelvaDriver, AUnitThatStopsAnsweringFailsInsteadOfWaiting) {
  auto m = Attach(4);
  const int16_t h = t.OpenUnit();
  int16_t v = 0;
  ASSERT_EQ(t.GetValue(h, 1, &v), 1);
  units_.back()->silence(0x81, true);  // replies no longer come
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(t.GetValue(h, 1, &v), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_EQ(t.LastError(), "8");
  units_.back()->silence(0x81, false);
  EXPECT_EQ(t.GetValue(h, 1, &v), 1);
}

TEST_F(UsbTelvaDriver, AsynchronousOpenWithProgress) {
  int16_t handle = 5, percent = -1;
  EXPECT_EQ(t.OpenUnitProgress(&handle, &percent), -1);  // none started
  EXPECT_EQ(t.OpenUnitProgress(nullptr, &percent), -1);
  const int16_t started = t.OpenUnitAsync();
  if (started == 1) {
    int16_t p = 0;
    for (int i = 0; i < 5000 && (p = t.OpenUnitProgress(&handle, &percent)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(p, 1);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(percent, 100);
  } else {
    EXPECT_EQ(started, 0);  // already over without a unit
  }
  EXPECT_EQ(t.OpenUnitProgress(&handle, &percent), -1);
  Attach(3);
  EXPECT_EQ(t.OpenUnitAsync(), 1);
  EXPECT_EQ(t.OpenUnitAsync(), -1);  // one at a time
  int16_t p = 0, last = 0;
  for (int i = 0; i < 20000 && (p = t.OpenUnitProgress(&handle, &percent)) == 0; ++i) {
    EXPECT_GE(percent, last);
    last = percent;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(p, 1);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(t.Line(handle, 3), "USB TelvaA");
  EXPECT_EQ(t.OpenUnitProgress(&handle, &percent), -1);  // let go
}

// ---- the older units (product 0x1002) through the same exports ----

class UsbTelvaOlder : public UsbTelvaDriver {
 protected:
  // A slower clock than the current units' tests: the model drops the
  // frames of a second its pump missed, and a loaded machine may hold the
  // pump back for a while.
  void SetUp() override {
    UsbTelvaDriver::SetUp();
    platform::clock::set_source(&clock4_);
  }
  platform::testing::fast_clock clock4_{4};

  // The interval of a run, with what the unit was told: the frame time in
  // microseconds, the oversampling that makes it, the slots of a frame.
  struct timing {
    uint32_t achieved = 0;
    uint32_t m = 0;
    double frame_us = 0;
  };
  timing Timing(telva_older_unit& m, int16_t h, std::vector<int16_t> channels, uint32_t n, uint32_t us,
                size_t slots = 0) {
    timing r;
    r.achieved = Interval(h, channels, n, us);
    // The start command says the reload; the oversampling follows from it.
    EXPECT_EQ(t.Run(h, 1, 0), 1);
    t.Stop(h);
    const double ticks = (65536.0 - m.reload()) * double(slots ? slots : channels.size()) / 4.0;
    r.frame_us = double(r.achieved) / n;
    r.m = uint32_t(std::lround(r.frame_us / ticks));
    return r;
  }
  // The average the driver makes of frame `k` of channel `c` (slot list
  // order does not matter), the unit reading 256 x c + n at conversion n.
  static int16_t Average(int c, uint64_t k, uint32_t m, bool variant_a) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < m; ++i) sum += (256u * uint64_t(c) + k * m + i) % 4096u;
    const uint32_t v = uint32_t(sum / m);
    return int16_t(variant_a ? v & ~3u : v);
  }
  static std::vector<int16_t> Expected(const std::vector<int16_t>& channels, uint64_t first, uint64_t frames,
                                       uint32_t m, bool variant_a) {
    std::vector<int16_t> v;
    for (uint64_t k = first; k < first + frames; ++k)
      for (int16_t c : channels) v.push_back(Average(c, k, m, variant_a));
    return v;
  }
  // Reads a streaming run until `values` values came (or 20 s passed).
  std::vector<int16_t> Stream(int16_t h, size_t values, size_t per_frame) {
    std::vector<int16_t> buffer(3000 * per_frame), got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < values && std::chrono::steady_clock::now() < until) {
      const uint32_t k = t.GetValues(h, buffer.data(), 3000);
      got.insert(got.end(), buffer.begin(), buffer.begin() + ptrdiff_t(k * per_frame));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }
  static bytes Start(uint16_t reload, uint8_t outputs, const bytes& codes) {
    bytes b(17, 0);
    b[0] = 0x01;
    b[2] = uint8_t(reload), b[3] = uint8_t(reload >> 8);
    b[4] = outputs;
    b[5] = uint8_t(codes.size());
    std::copy(codes.begin(), codes.end(), b.begin() + 6);
    return b;
  }
  static bytes Single(uint8_t outputs, uint8_t code) {
    bytes b(17, 0);
    b[0] = 0x02, b[4] = outputs, b[5] = 0x01, b[6] = code;
    return b;
  }
};

struct OlderOpenCase {
  uint8_t code;
  const char* name;
  friend void PrintTo(const OlderOpenCase& c, std::ostream* os) { *os << "code " << int(c.code); }
};
class UsbTelvaOlderOpen : public UsbTelvaOlder, public ::testing::WithParamInterface<OlderOpenCase> {};

TEST_P(UsbTelvaOlderOpen, OpensWithItsLinesAndCloses) {
  telva_older_unit::options o;
  o.variant_code = GetParam().code;
  auto m = AttachOlder(o);
  const int16_t h = t.OpenUnit();
  ASSERT_EQ(h, 1);  // device index + 1
  // The probe reads the EEPROM and lights the LED; the unit's worker then
  // blinks it eight times, ending lit, and reads the EEPROM again.
  const bytes blink[] = {{0x05, 0}, {0x05, 1}};
  std::vector<bytes> want = {{0x04}, {0x05, 1}};
  for (int i = 0; i < 8; ++i) want.push_back(blink[i & 1]);
  want.push_back({0x04});
  EXPECT_EQ(m->commands(), want);
  EXPECT_TRUE(m->led());
  EXPECT_EQ(m->complaints(), 0u);
  int16_t r = 0;
  struct line {
    int16_t info;
    std::string text;
  };
  for (const line& l : {line{1, "USB 1.1"}, line{2, "1"}, line{3, GetParam().name}, line{4, "NT123/045"},
                        line{5, "14Feb03"}, line{6, "VESKPP.SYS V1.13"}, line{7, "1"}, line{8, "1"},
                        line{9, ""}, line{-1, ""}}) {
    EXPECT_EQ(t.Line(h, l.info, &r), l.text) << l.info;
    EXPECT_EQ(r, int16_t(l.text.size())) << l.info;  // an older unit's size has no terminator
  }
  // Cut to the caller's length, terminated, nothing written past it.
  char small[6];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(t.GetUnitInfo(h, small, 5, 3), 10);
  EXPECT_STREQ(small, "USB ");
  EXPECT_EQ(small[5], 'x');
  std::memset(small, 'x', sizeof small);
  for (int16_t none : {0, -1}) EXPECT_EQ(t.GetUnitInfo(h, small, none, 3), 10) << none;
  EXPECT_EQ(std::string(small, sizeof small), "xxxxxx");  // no room: nothing written
  EXPECT_EQ(t.GetUnitInfo(h, nullptr, 80, 3), 0);
  int16_t max = 0;
  EXPECT_EQ(t.MaxValue(h, &max), 1);
  EXPECT_EQ(max, 4095);
  EXPECT_EQ(t.LastError(), "0");
  EXPECT_EQ(t.CloseUnit(h), 1);
  EXPECT_FALSE(m->led());  // turned off at the close
  EXPECT_EQ(t.CloseUnit(h), 0);
  EXPECT_EQ(t.OpenUnit(), h);
}

INSTANTIATE_TEST_SUITE_P(Variants, UsbTelvaOlderOpen,
                         ::testing::Values(OlderOpenCase{0, "USB TelvaA"}, OlderOpenCase{1, "USB TelvaB"},
                                           OlderOpenCase{2, "USB TelvaA"}),
                         [](const auto& i) { return "Code" + std::to_string(i.param.code); });

TEST_F(UsbTelvaOlder, OpensAsynchronouslyWithProgress) {
  AttachOlder();
  ASSERT_EQ(t.OpenUnitAsync(), 1);
  int16_t handle = 0, percent = -1, p = 0;
  for (int i = 0; i < 20000 && (p = t.OpenUnitProgress(&handle, &percent)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(p, 1);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(t.Line(handle, 1), "USB 1.1");
}

TEST_F(UsbTelvaOlder, AWrongChecksumIsNoOlderUnitToOpen) {
  telva_older_unit::options o;
  o.bad_checksum = true;
  auto m = AttachOlder(o);
  EXPECT_EQ(t.OpenUnit(), 0);  // and no current unit either: the last error stays
  EXPECT_EQ(t.LastError(), "1");
  EXPECT_EQ(m->commands(), (std::vector<bytes>{{0x04}, {0x05, 1}}));
}

TEST_F(UsbTelvaOlder, SingleReadsAndOutputs) {
  auto m = AttachOlder();
  const int16_t h = t.OpenUnit();
  ASSERT_GT(h, 0);
  for (int16_t c = 1; c <= 11; ++c) {
    int16_t v = -1;
    m->clear_commands();
    ASSERT_EQ(t.GetValue(h, c, &v), 1) << c;
    EXPECT_EQ(v, int16_t(256 * c)) << c;  // the first conversion of the channel
    EXPECT_EQ(m->commands(), (std::vector<bytes>{Single(0, telva_older_unit::codes[size_t(c - 1)])})) << c;
  }
  // A reading keeps its low bits: only averages of a TelvaA lose them.
  m->set_signal([](int, uint64_t) { return 4031; });
  int16_t v = 0;
  ASSERT_EQ(t.GetValue(h, 5, &v), 1);
  EXPECT_EQ(v, 4031);
  EXPECT_EQ(t.LastError(), "0");
  for (int16_t c : {0, 12, -1}) EXPECT_EQ(t.GetValue(h, c, &v), 0) << c;
  EXPECT_EQ(t.GetValue(h, 1, nullptr), 0);
  EXPECT_EQ(t.LastError(), "8");
  // An output, then (the unit idle) a conversion of channel 1 that carries it.
  m->clear_commands();
  EXPECT_EQ(t.SetDo(h, 1, 1), 1);
  EXPECT_EQ(m->commands(), (std::vector<bytes>{{0x06, 0x02}, Single(0x02, 0xA0)}));
  EXPECT_EQ(m->outputs(), 2);
  EXPECT_EQ(t.SetDo(h, 1, 0), 1);
  EXPECT_EQ(t.SetDo(h, 0, 1), 1);
  EXPECT_EQ(m->outputs(), 1);
  for (int16_t o : {8, -1}) EXPECT_EQ(t.SetDo(h, 1, o), 0) << o;
  EXPECT_EQ(m->complaints(), 0u);
  // A unit that stops answering fails in bounded time.
  m->silent(true);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(t.GetValue(h, 1, &v), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_EQ(t.Line(h, 7), "1");  // 7: not responding
  m->silent(false);
  EXPECT_EQ(t.GetValue(h, 1, &v), 1);
}

TEST_F(UsbTelvaOlder, IntervalSlotsAndTheStartCommand) {
  auto m = AttachOlder();
  const int16_t h = t.OpenUnit();
  // As fast as it goes: 50 us a slot; an unlisted trigger channel is one
  // slot more, and the time says so.
  EXPECT_EQ(Interval(h, {1, 2}, 100, 0), 10000u);
  ASSERT_EQ(t.SetTrigger(h, 1, 0, 0, 5, 0, 2000, 0), 1);
  EXPECT_EQ(Interval(h, {1, 2}, 100, 0), 15075u);  // 201 ticks a slot keep 3 slots within 20000 / 3 a second
  m->clear_commands();
  ASSERT_EQ(t.Run(h, 100, 0), 1);
  const bytes start = Last(m->commands(), 0x01);
  EXPECT_EQ(start, Start(65335, 0, {0xA0, 0x90, 0x60}));
  EXPECT_EQ(m->slots(), (bytes{0xA0, 0x90, 0x60}));
  EXPECT_EQ(t.Stop(h), 1);
  EXPECT_FALSE(m->streaming());
  // A listed trigger channel takes no slot of its own.
  EXPECT_EQ(Interval(h, {5, 2}, 100, 0), 10000u);
  ASSERT_EQ(t.Run(h, 100, 0), 1);
  EXPECT_EQ(m->slots(), (bytes{0x60, 0x90}));
  EXPECT_EQ(t.Stop(h), 1);
  // A trigger set after the list on a channel it does not hold has no slot to watch.
  ASSERT_EQ(t.SetTrigger(h, 1, 0, 0, 7, 0, 2000, 0), 1);
  EXPECT_EQ(t.Run(h, 100, 0), 0);
  ASSERT_EQ(t.SetTrigger(h, 0, 0, 0, 0, 0, 0, 0), 1);
  // Bad input fails and sends nothing.
  int16_t ch[3] = {1, 2, 1};
  int16_t twelve[1] = {12}, zero[1] = {0};
  m->clear_commands();
  EXPECT_EQ(t.SetInterval(h, 1000, 0, ch, 1), 0u);  // no samples
  EXPECT_EQ(t.SetInterval(h, 1000, 10, ch, 0), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, ch, 12), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, ch, 3), 0u);  // channel 1 twice
  EXPECT_EQ(t.SetInterval(h, 1000, 10, nullptr, 1), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, twelve, 1), 0u);
  EXPECT_EQ(t.SetInterval(h, 1000, 10, zero, 1), 0u);
  EXPECT_EQ(t.SetTrigger(h, 1, 0, 0, 12, 0, 2000, 0), 0);
  EXPECT_EQ(t.SetTrigger(h, 1, 0, 0, 0, 0, 2000, 0), 0);
  for (auto [n, method] : {std::pair<uint32_t, int16_t>{0, 0}, {1000011, 0}, {10, 3}, {10, -1}})
    EXPECT_EQ(t.Run(h, n, method), 0) << n << " " << method;
  EXPECT_TRUE(m->commands().empty());
  EXPECT_EQ(t.LastError(), "8");
  int16_t values[8];
  EXPECT_EQ(t.GetValues(h, values, 0), 0u);
  EXPECT_EQ(t.GetValues(h, nullptr, 4), 0u);
  EXPECT_EQ(m->complaints(), 0u);
}

struct OlderBlockCase {
  uint8_t code;
  std::vector<int16_t> channels;
  uint32_t n, us;
  friend void PrintTo(const OlderBlockCase& c, std::ostream* os) {
    *os << "code " << int(c.code) << ", " << c.channels.size() << " channels, " << c.n << " in " << c.us << " us";
  }
};
class UsbTelvaOlderBlock : public UsbTelvaOlder, public ::testing::WithParamInterface<OlderBlockCase> {};

TEST_P(UsbTelvaOlderBlock, BlocksAreTheUnitsAveragesWithTimes) {
  const OlderBlockCase& c = GetParam();
  telva_older_unit::options o;
  o.variant_code = c.code;
  auto m = AttachOlder(o);
  const int16_t h = t.OpenUnit();
  const timing tm = Timing(*m, h, c.channels, c.n, c.us);
  ASSERT_GE(tm.m, 1u);
  const size_t per = c.channels.size();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(t.Run(h, c.n, 0), 1);
    ASSERT_TRUE(WaitReady(h, 10000));
    std::vector<int16_t> v(c.n * per, -1);
    std::vector<int32_t> times(c.n, -1);
    ASSERT_EQ(t.GetTimesAndValues(h, times.data(), v.data(), c.n), c.n);
    // Five frames go before the block while the trigger is off.
    EXPECT_EQ(v, Expected(c.channels, 5, c.n, tm.m, c.code != 1));
    for (uint32_t i = 0; i < c.n; ++i) ASSERT_EQ(times[i], int32_t(tm.frame_us * i)) << i;
    EXPECT_EQ(t.Ready(h), 0);  // the fetch ended the block
  }
  EXPECT_EQ(m->complaints(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, UsbTelvaOlderBlock,
                         ::testing::Values(OlderBlockCase{0, {3, 1}, 200, 200000},
                                           OlderBlockCase{1, {2, 7, 11}, 100, 123457},
                                           OlderBlockCase{1, {4}, 300, 0}),
                         [](const auto& i) { return "Block" + std::to_string(i.index); });

TEST_F(UsbTelvaOlder, StreamsEveryFrameInOrder) {
  auto m = AttachOlder();
  const int16_t h = t.OpenUnit();
  const timing tm = Timing(*m, h, {5, 2, 11}, 1000, 1000000);
  ASSERT_EQ(t.Run(h, 1000, 2), 1);
  const std::vector<int16_t> got = Stream(h, 6000, 3);
  ASSERT_GE(got.size(), 6000u);
  // The five frames before the trigger (off) stay, so the first frame is the unit's first.
  EXPECT_EQ(got, Expected({5, 2, 11}, 0, got.size() / 3, tm.m, true));
  EXPECT_TRUE(WaitFor([&] { return t.Ready(h) == 1; }, 5000));
  EXPECT_EQ(t.Stop(h), 1);
  EXPECT_FALSE(m->streaming());
  EXPECT_EQ(m->commands().back(), (bytes{0x00}));
  int16_t v = 0;
  EXPECT_EQ(t.GetValue(h, 1, &v), 1);  // idle again
}

TEST_F(UsbTelvaOlder, AWindowKeepsTheNewestFramesWhileItRuns) {
  telva_older_unit::options o;
  o.variant_code = 1;  // TelvaB: every count as averaged
  auto m = AttachOlder(o);
  const int16_t h = t.OpenUnit();
  const timing tm = Timing(*m, h, {2}, 100, 0);
  ASSERT_EQ(tm.m, 1u);  // one reading a frame: channel 2 counts up by one
  ASSERT_EQ(t.Run(h, 100, 1), 1);
  ASSERT_TRUE(WaitReady(h, 10000));
  std::vector<int16_t> first(100), later(100);
  ASSERT_EQ(t.GetValues(h, first.data(), 100), 100u);
  for (int i = 1; i < 100; ++i) ASSERT_EQ((first[i] - first[i - 1] + 4096) % 4096, 1) << i;
  // Outputs while it runs go out alone, and the window goes on.
  m->clear_commands();
  EXPECT_EQ(t.SetDo(h, 1, 0), 1);
  EXPECT_EQ(m->commands(), (std::vector<bytes>{{0x06, 0x01}}));
  EXPECT_TRUE(WaitFor([&] { return m->conversions() > 2000; }, 10000));
  EXPECT_EQ(t.Ready(h), 1);
  ASSERT_EQ(t.GetValues(h, later.data(), 100), 100u);
  for (int i = 1; i < 100; ++i) ASSERT_EQ((later[i] - later[i - 1] + 4096) % 4096, 1) << i;
  EXPECT_NE(later[0], first[0]);  // newer frames than the first fetch's
  EXPECT_TRUE(m->streaming());
  EXPECT_EQ(t.Stop(h), 1);
  EXPECT_FALSE(m->streaming());
}

TEST_F(UsbTelvaOlder, FramesOfAnyLengthJoinUp) {
  auto m = AttachOlder();
  const int16_t h = t.OpenUnit();
  const timing tm = Timing(*m, h, {1, 2}, 1000, 500000);
  m->frame_bytes(7);  // conversions cut at every frame's end
  ASSERT_EQ(t.Run(h, 1000, 2), 1);
  const std::vector<int16_t> got = Stream(h, 2000, 2);
  ASSERT_GE(got.size(), 2000u);
  EXPECT_EQ(got, Expected({1, 2}, 0, got.size() / 2, tm.m, true));
  EXPECT_EQ(t.Stop(h), 1);
}

TEST_F(UsbTelvaOlder, FramesClaimingTooMuchAreRefusedNeverCopied) {
  auto m = AttachOlder();
  const int16_t h = t.OpenUnit();
  Interval(h, {1, 2}, 1000, 100000);
  m->claim_extra(1000);  // every descriptor claims more than a frame holds
  ASSERT_EQ(t.Run(h, 1000, 2), 1);
  std::vector<int16_t> v(2000);
  EXPECT_TRUE(WaitFor([&] { return t.Line(h, 7) == "8"; }, 5000));  // the library's length error
  EXPECT_EQ(t.GetValues(h, v.data(), 1000), 0u);
  EXPECT_EQ(t.LastError(), "0");  // nothing came, and nothing failed the call
  // Good frames again: values flow, each frame whole (channel 2 reads 256 above channel 1).
  m->claim_extra(0);
  const std::vector<int16_t> got = Stream(h, 400, 2);
  ASSERT_GE(got.size(), 400u);
  for (size_t i = 0; i + 1 < got.size(); i += 2) ASSERT_EQ((got[i + 1] - got[i] + 4096) % 4096, 256) << i;
  // A descriptor claiming less than it carries drops the rest of its bytes; frames stay whole.
  m->claim_extra(-4);
  const std::vector<int16_t> short_frames = Stream(h, 200, 2);
  ASSERT_GE(short_frames.size(), 200u);
  for (size_t i = 0; i + 1 < short_frames.size(); i += 2)
    ASSERT_EQ((short_frames[i + 1] - short_frames[i] + 4096) % 4096, 256) << i;
  m->claim_extra(0);
  EXPECT_EQ(t.Stop(h), 1);
}

TEST_F(UsbTelvaOlder, AStreamTheCallerFallsBehindOnKeepsWholeFrames) {
  auto m = AttachOlder();
  const int16_t h = t.OpenUnit();
  Interval(h, {1, 2, 3}, 10, 0);
  // Room for ten frames: the ring runs over many times before the fetch.
  ASSERT_EQ(t.Run(h, 10, 2), 1);
  ASSERT_TRUE(WaitFor([&] { return m->conversions() > 3000; }, 10000));
  std::vector<int16_t> v(30, -1);
  const uint32_t k = t.GetValues(h, v.data(), 10);
  ASSERT_GE(k, 9u);
  for (uint32_t f = 0; f < k; ++f) {
    EXPECT_EQ((v[3 * f + 1] - v[3 * f] + 4096) % 4096, 256) << f;
    EXPECT_EQ((v[3 * f + 2] - v[3 * f + 1] + 4096) % 4096, 256) << f;
  }
  EXPECT_EQ(t.Stop(h), 1);
}

TEST_F(UsbTelvaOlder, TriggeredBlocksAndTheAutoTrigger) {
  auto m = AttachOlder();
  const int16_t h = t.OpenUnit();
  // Channel 1 ramps 256, 257, ... in steps of M a frame; rising through
  // 1500 with half the block before the trigger.
  ASSERT_EQ(t.SetTrigger(h, 1, 0, 0, 1, 0, 1500, 50), 1);
  ASSERT_EQ(t.SetTriggerEx(h, 1, 0, 0, 1, 0, 1500, 10, 0), 1);
  const timing tm = Timing(*m, h, {1, 3}, 100, 10000);
  ASSERT_EQ(t.Run(h, 100, 0), 1);
  ASSERT_TRUE(WaitReady(h, 10000));
  std::vector<int16_t> v(200);
  std::vector<int32_t> times(100);
  ASSERT_EQ(t.GetTimesAndValues(h, times.data(), v.data(), 100), 100u);
  // The block starts at the trigger frame: the first one whose channel 1
  // reads above 1500 (its own average, before a TelvaA's bits go).
  uint64_t k = 5;
  auto raw = [&](uint64_t f) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < tm.m; ++i) sum += 256 + f * tm.m + i;
    return sum / tm.m;
  };
  while (!(raw(k) > 1500 && raw(k - 1) <= 1500)) ++k;
  EXPECT_EQ(v, Expected({1, 3}, k, 100, tm.m, true));
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(times[i], int32_t(tm.frame_us * i)) << i;
  // Never crossing, the auto-trigger takes the block after its time.
  m->set_signal([](int, uint64_t) { return 100; });
  ASSERT_EQ(t.SetTrigger(h, 1, 1, 100, 1, 0, 1500, 0), 1);
  ASSERT_EQ(t.Run(h, 100, 0), 1);
  ASSERT_TRUE(WaitReady(h, 10000));
  ASSERT_EQ(t.GetValues(h, v.data(), 100), 100u);
  EXPECT_EQ(v[0], 100);
  // Without it, no block comes, and a stop ends the wait.
  ASSERT_EQ(t.SetTrigger(h, 1, 0, 0, 1, 0, 1500, 0), 1);
  ASSERT_EQ(t.Run(h, 100, 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t.Ready(h), 0);
  EXPECT_EQ(t.Stop(h), 1);
  EXPECT_FALSE(m->streaming());
}

TEST_F(UsbTelvaOlder, AtMostFourUnitsOfBothKinds) {
  auto older_a = AttachOlder(), older_b = AttachOlder();
  for (int i = 0; i < 3; ++i) Attach(4);
  std::vector<int16_t> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(t.OpenUnit());
  EXPECT_EQ(handles, (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(t.Line(1, 3), "USB TelvaA");
  EXPECT_EQ(t.Line(3, 3), "USB TelvaB");
  EXPECT_EQ(t.OpenUnit(), 0);
  EXPECT_EQ(t.LastError(), "6");
  // The freed place goes to the older unit, looked for first.
  EXPECT_EQ(t.CloseUnit(2), 1);
  EXPECT_EQ(t.OpenUnit(), 2);
  EXPECT_EQ(t.OpenUnit(), 0);
  EXPECT_EQ(t.CloseUnit(4), 1);
  EXPECT_EQ(t.OpenUnit(), 4);
  int16_t v = 0;
  for (int16_t h : {1, 2, 3, 4}) EXPECT_EQ(t.GetValue(h, 1, &v), 1) << h;
}

TEST_F(UsbTelvaOlder, AUnitUnpluggedMidStreamFailsInBoundedTimeAndOpensAgain) {
  auto m = AttachOlder();
  int16_t h = t.OpenUnit();
  Interval(h, {1}, 1000, 100000);
  ASSERT_EQ(t.Run(h, 1000, 2), 1);
  ASSERT_FALSE(Stream(h, 50, 1).empty());
  EXPECT_EQ(t.LastError(), "0");
  m->replug(1000);
  EXPECT_TRUE(FetchFails(h));
  EXPECT_EQ(t.Ready(h), 0);
  int16_t single = 0;
  EXPECT_EQ(t.GetValue(h, 1, &single), 0);
  EXPECT_EQ(t.Run(h, 10, 0), 0);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(t.CloseUnit(h), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // Back on the bus, it opens again.
  EXPECT_TRUE(WaitFor([&] { return (h = t.OpenUnit()) > 0; }, 10000));
  EXPECT_EQ(t.GetValue(h, 1, &single), 1);
  EXPECT_EQ(single, 256);
}

}  // namespace
