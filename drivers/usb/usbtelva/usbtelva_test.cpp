// The UsbTelva driver as any program sees it: loaded by file name, its
// plain exports called against the simulated current Telva unit. Opens
// (plain and asynchronous) and the four-unit limit, information lines and
// the last error, single reads and trigger levels in raw counts, the
// interval arithmetic of this build, blocks with their times in
// microseconds, streams checked value by value against what the unit sent,
// bad input, and a unit unplugged mid-stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "sim/usb/driver_test.h"

namespace {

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

  UsbTelva& t = lib_;
};

TEST_F(UsbTelvaDriver, WithoutAUnitEveryExportGivesZeroAndTheLastErrorStays) {
  EXPECT_EQ(t.LastError(), "1");  // 0 at load
  EXPECT_EQ(t.OpenUnit(), 0);     // nothing found: the last error as it was
  EXPECT_EQ(t.LastError(), "1");
  int16_t r = 0;
  EXPECT_EQ(t.Line(0x1234, 0, &r), "1, 0, 1, 5");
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
  bool failed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!failed && std::chrono::steady_clock::now() < until) {
    t.GetValues(h, v.data(), 1000);
    failed = t.LastError() == "8";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(failed);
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

}  // namespace
