// The UsbEbbla driver as any program sees it: loaded by file name, its
// plain exports called against the simulated USB Ebbla unit. Opens and
// information lines, the calibration record, sensor identification and
// the built-in scalings at their stated points, single reads, triggered
// blocks, streams checked value by value against what the unit sent,
// outputs and the signal generator byte for byte, two callers on one unit,
// a unit unplugged mid-stream, and the refusals of bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "drivers/common/ebbla_scale/ebbla_scale.h"
#include "platform/project_constants.h"
#include "platform/testing/temp_folder.h"
#include "platform/usb/kernel_driver.h"
#include "sim/usb/driver_test.h"
#include "sim/usb/usbebbla_unit.h"

namespace {

namespace pc = platform::constants;
using sim::usb::usbebbla_unit;
using bytes = std::vector<uint8_t>;

struct EbblaExports {
  uint32_t (*OpenUnit)(int16_t*);
  uint32_t (*CloseUnit)(int16_t);
  uint32_t (*GetUnitInfo)(int16_t, char*, int16_t, int16_t*, int32_t);
  uint32_t (*Run)(int16_t, uint32_t, int32_t);
  uint32_t (*Ready)(int16_t, int16_t*);
  uint32_t (*Stop)(int16_t);
  uint32_t (*SetInterval)(int16_t, uint32_t*, uint32_t, int32_t*, int16_t);
  uint32_t (*SetIntervalF)(int16_t, float*, uint32_t, int32_t*, int16_t);
  uint32_t (*SetTrigger)(int16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, int16_t, uint16_t, float);
  uint32_t (*GetValues)(int16_t, int16_t*, uint32_t*, uint16_t*, int32_t*);
  uint32_t (*GetValuesF)(int16_t, float*, uint32_t*, uint16_t*, int32_t*);
  uint32_t (*GetTriggerTimeOffsetNs)(int16_t, int64_t*);
  uint32_t (*GetSingle)(int16_t, int16_t, int16_t*, uint16_t*);
  uint32_t (*GetSingleF)(int16_t, int16_t, float*, uint16_t*);
  uint32_t (*OpenUnitAsync)(int16_t*);
  uint32_t (*OpenUnitProgress)(int16_t*, int16_t*, int16_t*);
  uint32_t (*GetScalings)(int16_t, int16_t, int16_t*, int16_t*, char*, int16_t);
  uint32_t (*SetScalings)(int16_t, int16_t, int16_t);
  uint32_t (*GetChannelInfo)(int16_t, float*, float*, int16_t*, int16_t*, int16_t);
  uint32_t (*SetSigGenBuiltIn)(int16_t, int32_t, uint32_t, uint16_t, int32_t);
  uint32_t (*SetSigGenArbitrary)(int16_t, int32_t, uint32_t, int16_t*, uint16_t, uint32_t);
  uint32_t (*StopSigGen)(int16_t);
  uint32_t (*SetDO)(int16_t, int16_t, uint16_t);
  uint32_t (*SetPWM)(int16_t, int16_t, uint16_t, uint8_t);
  uint32_t (*GetInput)(int16_t, int16_t, uint16_t, int16_t*);
  uint32_t (*StartPulseCount)(int16_t, int16_t, uint16_t);
  uint32_t (*GetPulseCount)(int16_t, int16_t, uint16_t*);
  uint32_t (*EnableRGBLED)(int16_t, uint16_t);
  uint32_t (*SetRGBLED)(int16_t, uint16_t, uint16_t, uint16_t);
  uint32_t (*PingUnit)(int16_t);
  void (*ApplyFix)(uint32_t, uint32_t);

  void Bind(sim::usb::export_binder& bind) {
    bind(OpenUnit, "UsbEbblaOpenUnit");
    bind(CloseUnit, "UsbEbblaCloseUnit");
    bind(GetUnitInfo, "UsbEbblaGetUnitInfo");
    bind(Run, "UsbEbblaRun");
    bind(Ready, "UsbEbblaReady");
    bind(Stop, "UsbEbblaStop");
    bind(SetInterval, "UsbEbblaSetInterval");
    bind(SetIntervalF, "UsbEbblaSetIntervalF");
    bind(SetTrigger, "UsbEbblaSetTrigger");
    bind(GetValues, "UsbEbblaGetValues");
    bind(GetValuesF, "UsbEbblaGetValuesF");
    bind(GetTriggerTimeOffsetNs, "UsbEbblaGetTriggerTimeOffsetNs");
    bind(GetSingle, "UsbEbblaGetSingle");
    bind(GetSingleF, "UsbEbblaGetSingleF");
    bind(OpenUnitAsync, "UsbEbblaOpenUnitAsync");
    bind(OpenUnitProgress, "UsbEbblaOpenUnitProgress");
    bind(GetScalings, "UsbEbblaGetScalings");
    bind(SetScalings, "UsbEbblaSetScalings");
    bind(GetChannelInfo, "UsbEbblaGetChannelInfo");
    bind(SetSigGenBuiltIn, "UsbEbblaSetSigGenBuiltIn");
    bind(SetSigGenArbitrary, "UsbEbblaSetSigGenArbitrary");
    bind(StopSigGen, "UsbEbblaStopSigGen");
    bind(SetDO, "UsbEbblaSetDO");
    bind(SetPWM, "UsbEbblaSetPWM");
    bind(GetInput, "UsbEbblaGetInput");
    bind(StartPulseCount, "UsbEbblaStartPulseCount");
    bind(GetPulseCount, "UsbEbblaGetPulseCount");
    bind(EnableRGBLED, "UsbEbblaEnableRGBLED");
    bind(SetRGBLED, "UsbEbblaSetRGBLED");
    bind(PingUnit, "UsbEbblaPingUnit");
    bind(ApplyFix, "UsbEbblaApplyFix");
  }
  std::string Line(int16_t h, int32_t info, uint32_t* status = nullptr) {
    char text[256] = {};
    int16_t required = 0;
    const uint32_t s = GetUnitInfo(h, text, sizeof text, &required, info);
    if (status) *status = s;
    return text;
  }
  std::string Names(int16_t h, int16_t channel, int16_t* count = nullptr) {
    char text[1024] = {};
    int16_t n = 0, current = -1;
    EXPECT_EQ(GetScalings(h, channel, &n, &current, text, sizeof text), 0u);
    if (count) *count = n;
    return text;
  }
};

using Ebbla = sim::usb::driver_library<EbblaExports>;

class UsbEbblaDriver : public sim::usb::driver_test<Ebbla> {
 protected:
  UsbEbblaDriver() : driver_test("UsbEbbla.dll") {}
  std::shared_ptr<usbebbla_unit> Attach(usbebbla_unit::options opt = {}) {
    auto m = std::make_shared<usbebbla_unit>(opt);
    units_.push_back(usbebbla_unit::attach(*bus_, m));
    return m;
  }
  int16_t Open() {
    int16_t h = 0;
    EXPECT_EQ(o.OpenUnit(&h), 0u);
    return h;
  }
  uint32_t Interval(int16_t h, std::vector<int32_t> channels, uint32_t n, uint32_t us, uint32_t expect = 0) {
    EXPECT_EQ(o.SetInterval(h, &us, n, channels.data(), int16_t(channels.size())), expect);
    return us;
  }
  bool WaitReady(int16_t h, int ms = 10000) {
    return WaitFor(
        [&] {
          int16_t r = 0;
          return o.Ready(h, &r) == 0 && r;
        },
        ms);
  }
  // One averaged reading of a user channel whose hardware channel reads `raw`.
  // `socket1`: what the first socket's hardware channel 8 reads (0: `raw` too).
  int16_t SingleAt(usbebbla_unit& m, int16_t h, int16_t channel, uint16_t raw, uint16_t* overflow = nullptr,
                   uint16_t socket1 = 0) {
    m.set_signal([raw, socket1](int hw, uint64_t) { return hw == 8 && socket1 ? socket1 : raw; });
    int16_t v = -9999;
    uint16_t ovf = 0;
    EXPECT_EQ(o.GetSingle(h, channel, &v, &ovf), 0u);
    if (overflow) *overflow = ovf;
    return v;
  }

  Ebbla& o = lib_;
};

TEST_F(UsbEbblaDriver, RefusalsWithoutAUnitAndTheDriverVersion) {
  EXPECT_EQ(o.OpenUnit(nullptr), 12u);
  int16_t h = 77;
  EXPECT_EQ(o.OpenUnit(&h), 3u);
  EXPECT_EQ(h, 0);
  char text[64];
  int16_t required = 0;
  EXPECT_EQ(o.GetUnitInfo(0x1234, text, sizeof text, &required, 0), 0u);
  EXPECT_STREQ(text, "1, 0, 0, 0");
  EXPECT_EQ(required, 11);
  for (int32_t info : {7, 8, 10, -1}) EXPECT_EQ(o.GetUnitInfo(1, text, sizeof text, &required, info), 13u) << info;
  EXPECT_EQ(o.GetUnitInfo(1, text, sizeof text, &required, 3), 3u);
  int16_t v = 0;
  uint32_t us = 0;
  int32_t ch[1] = {1};
  for (uint32_t s : {o.CloseUnit(1), o.GetSingle(1, 1, &v, nullptr), o.SetDO(1, 1, 0), o.Run(1, 10, 0), o.Stop(1),
                     o.PingUnit(1), o.Ready(1, &v), o.SetInterval(1, &us, 10, ch, 1), o.StopSigGen(1)})
    EXPECT_EQ(s, 3u);
  o.ApplyFix(1, 2);
}

TEST_F(UsbEbblaDriver, OpensReadsItsRecordAndTellsItsLines) {
  auto m = Attach();
  const int16_t h = Open();
  EXPECT_EQ(h, 1);
  EXPECT_EQ(o.Line(h, 1), "USB 1.1");
  EXPECT_EQ(o.Line(h, 2), "1");
  EXPECT_EQ(o.Line(h, 3), "USB Ebbla");
  EXPECT_EQ(o.Line(h, 4), "EB123/456");
  EXPECT_EQ(o.Line(h, 5), "12Mar26");
  EXPECT_EQ(o.Line(h, 6).rfind("VESKPP.SYS V", 0), 0u);
  EXPECT_EQ(o.Line(h, 9), "1.1.0.0");
  uint32_t s = 0;
  o.Line(h, 7, &s);
  EXPECT_EQ(s, 13u);
  char text[8];
  int16_t required = 0;
  EXPECT_EQ(o.GetUnitInfo(h, text, 4, &required, 4), 0u);
  EXPECT_STREQ(text, "EB1");
  EXPECT_EQ(required, 10);
  // After the firmware query: claimed, the record in two pieces, hardware
  // channel 1, then the three identification lines at 180 ticks.
  const std::vector<bytes> want = {{0x5C, 0},       {0x3D, 0, 0, 0x40}, {0x3D, 0x40, 0, 0x40}, {0x0F, 0, 1, 1},
                                   {0x0C, 0, 0xB4}, {0x0F, 0, 0x40, 1}, {0x2A},               {0x0F, 0, 0x02, 1},
                                   {0x2A},          {0x0F, 0, 0x08, 1}, {0x2A}};
  EXPECT_EQ(m->commands(), want);
  EXPECT_EQ(m->claims(), 1);
  EXPECT_EQ(o.PingUnit(h), 0u);
  int16_t r = 1;
  EXPECT_EQ(o.Ready(h, &r), 0u);  // before any run
  EXPECT_EQ(r, 0);
  int16_t second = 5;
  EXPECT_EQ(o.OpenUnit(&second), 3u);
  m->clear_commands();
  EXPECT_EQ(o.CloseUnit(h), 0u);
  // LED control off, the block mode stopped, then leaving.
  EXPECT_EQ(m->commands(), (std::vector<bytes>{{0x5A}, {0xFF, 0xFF, 0xFF}, {0x5D, 0}}));
  EXPECT_EQ(o.CloseUnit(h), 3u);
  EXPECT_EQ(Open(), h);
}

TEST_F(UsbEbblaDriver, AUnitWithAnotherImageIsUpdatedAtTheOpen) {
  for (std::array<uint8_t, 4> version : {std::array<uint8_t, 4>{1, 0, 9, 3}, std::array<uint8_t, 4>{1, 2, 0, 0}}) {
    SCOPED_TRACE(int(version[1]));
    usbebbla_unit::options opt;
    opt.version = version;  // older or newer: either is replaced
    auto m = Attach(opt);
    const int16_t h = Open();
    ASSERT_NE(h, 0);
    EXPECT_GT(m->writes(), 0u);
    EXPECT_EQ(o.Line(h, 9), "1.1.0.0");
    EXPECT_EQ(o.CloseUnit(h), 0u);
    bus_->detach(units_.back());
  }
}

TEST_F(UsbEbblaDriver, TheCalibrationRecordIsCheckedAtTheOpen) {
  {
    usbebbla_unit::options opt;
    opt.bad_checksum = true;
    auto m = Attach(opt);
    const int16_t h = Open();
    EXPECT_EQ(o.Line(h, 4), "DEFLT/000");
    EXPECT_EQ(o.Line(h, 5), "01Jan01");
    EXPECT_EQ(o.CloseUnit(h), 0u);
    bus_->detach(units_.back());
  }
  usbebbla_unit::options opt;
  opt.cal.hardware_version = 2;
  auto m = Attach(opt);
  int16_t h = 99;
  EXPECT_EQ(o.OpenUnit(&h), 304u);
  EXPECT_EQ(h, 99);
  EXPECT_EQ(m->releases(), 1);  // left at once
  // Nothing was left behind: the unit opens once its record is good.
  m->set_eeprom(usbebbla_unit::make_eeprom(usbebbla_unit::calibration{}));
  h = Open();
  EXPECT_EQ(o.Line(h, 4), "EB123/456");
}

TEST_F(UsbEbblaDriver, SocketsShowTheirSensorsAndOfferTheirScalings) {
  usbebbla_unit::options opt;
  opt.sensors = {330000, 1000, 0};  // a temperature probe, a user sensor of 1 kilo-ohm, nothing
  auto m = Attach(opt);
  const int16_t h = Open();
  int16_t n = 0;
  EXPECT_EQ(o.Names(h, 1, &n), "Temperature:\xB0" "C\rTemperature:\xB0" "F\r");
  EXPECT_EQ(n, 2);
  EXPECT_EQ(o.Names(h, 2, &n), "No Sensor:V\r");  // no scale file serves it
  EXPECT_EQ(n, 1);
  EXPECT_EQ(o.Names(h, 3, &n), "No Sensor:V\r");
  EXPECT_EQ(o.Names(h, 4, &n), "+/-10 V:V\r+/-5 V:V\r+/-2.5 V:V\r+/-1.25 V:V\r");
  EXPECT_EQ(o.Names(h, 5, &n), "pH:\rVoltage:V\r");
  EXPECT_EQ(o.Names(h, 6), "Resistance:kOhm\r");
  EXPECT_EQ(o.Names(h, 7), "Light:\r");
  EXPECT_EQ(o.Names(h, 8), "Temperature:\xB0" "C\rTemperature:\xB0" "F\r");
  EXPECT_EQ(o.Names(h, 9), "Sound Waveform:\r");
  EXPECT_EQ(o.Names(h, 10), "Sound Level:dBA\r");
  EXPECT_EQ(o.SetScalings(h, 1, 2), 13u);  // a number equal to the count
  EXPECT_EQ(o.SetScalings(h, 11, 0), 16u);
  EXPECT_EQ(o.GetScalings(h, 0, &n, nullptr, nullptr, 0), 16u);
  // A reed switch plugged into socket 3 is seen at the next look, a second on.
  m->plug_sensor(3, 120000);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // 1.2 s of the fast clock
  EXPECT_EQ(o.Names(h, 3), "Reed Switch:%\r");
  char cut[6];
  EXPECT_EQ(o.GetScalings(h, 3, &n, nullptr, cut, sizeof cut), 0u);
  EXPECT_STREQ(cut, "Reed ");
  // Channel information of the selected record.
  float lo = 0, hi = 0;
  int16_t places = -1, divider = -1;
  EXPECT_EQ(o.GetChannelInfo(h, &lo, &hi, &places, &divider, 1), 0u);
  EXPECT_EQ(places, 1);
  EXPECT_EQ(divider, 10);
  EXPECT_FLOAT_EQ(lo, -100);
  EXPECT_FLOAT_EQ(hi, 1050);
  ASSERT_EQ(o.SetScalings(h, 1, 1), 0u);  // Fahrenheit
  EXPECT_EQ(o.GetChannelInfo(h, &lo, &hi, nullptr, nullptr, 1), 0u);
  EXPECT_FLOAT_EQ(lo, 320 - 180);
  EXPECT_FLOAT_EQ(hi, 320 + 1890);
  EXPECT_EQ(o.GetChannelInfo(h, &lo, &hi, nullptr, nullptr, 0), 16u);
}

TEST_F(UsbEbblaDriver, BuiltInScalingsAtTheirStatedPoints) {
  usbebbla_unit::options opt;
  opt.sensors = {330000, 0, 0};
  auto m = Attach(opt);
  const int16_t h = Open();
  // The probe's curve: the counts that read 25.0 and 30.0 degrees Celsius.
  const auto probe = ebbla_scale::usb_builtin_curve(ebbla_scale::usb_curve::temperature_probe);
  auto count_for = [&](float celsius) {
    for (size_t i = 0; i + 1 < probe.size(); ++i)
      for (int r = int(probe[i].raw); r <= int(probe[i + 1].raw); ++r)
        if (probe[i].scaled + (r - probe[i].raw) * (probe[i + 1].scaled - probe[i].scaled) /
                                  (probe[i + 1].raw - probe[i].raw) == celsius)
          return uint16_t(r);
    return uint16_t(0);
  };
  const uint16_t twenty_five = count_for(250), thirty = count_for(300);
  ASSERT_NE(twenty_five, 0);
  ASSERT_NE(thirty, 0);
  struct row {
    int16_t channel, scaling;
    uint16_t raw;
    int16_t value;
    bool over;
    uint16_t socket1 = 0;  // the probe's count (0: the same as raw)
  };
  const row rows[] = {
      {7, 0, 0, 0, true},          // light: (0, 0), an end of the input's range
      {7, 0, 4095, 1000, true},    // (4095, 1000)
      {7, 0, 2457, 600, false},    // between them
      {9, 0, 2048, 0, false},      // sound waveform: (0, -1000) to (4095, 1000)
      {6, 0, 2047, 100, false},    // resistance: 99.95 kilo-ohms and the half added
      {5, 0, 2048, 700, false, twenty_five},  // pH at 25.0 degrees (the probe's): a centred count of 0
      {5, 0, 2148, 491, false, twenty_five},  // and of 100
      {5, 0, 2148, 495, false, thirty},       // at 30.0 degrees
      {5, 1, 2148, 122, false},    // voltage: 1.221001 per count, millivolts
      {4, 0, 2148, 650, false},    // +/-10 V: 6.779661 per count, the lowest 3 bits cleared (96)
      {4, 3, 2148, 677, false},    // +/-1.25 V: no bits cleared
      {4, 3, 2248, -32767, false}, // beyond the range: marked (the overflow bit is the mark's)
      {1, 0, thirty, 300, false},  // the probe, Celsius
      {1, 1, thirty, 860, false},  // and Fahrenheit: 30.0 C reads 86.0 F
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "channel " << r.channel << " raw " << r.raw);
    ASSERT_EQ(o.SetScalings(h, r.channel, r.scaling), 0u);
    uint16_t overflow = 0;
    const int16_t v = SingleAt(*m, h, r.channel, r.raw, &overflow, r.socket1);
    if (r.value == -32767) {
      EXPECT_TRUE(v == 32767 || v == -32767) << v;
      EXPECT_EQ(overflow, 1u << (r.channel - 1));
      continue;
    }
    EXPECT_EQ(v, r.value);
    EXPECT_EQ(overflow != 0, r.over);
    float f = 0;
    EXPECT_EQ(o.GetSingleF(h, r.channel, &f, nullptr), 0u);
    if (r.channel == 1) {
      EXPECT_FLOAT_EQ(f, float(r.value));  // both forms on the probe
    }
  }
}

TEST_F(UsbEbblaDriver, ScaleFilesBesideTheDriverAddTheirScalings) {
  // A copy of the driver in a folder of its own, with a scale file beside it.
  platform::testing::temp_folder folder{"tarvel-ebq"};
  std::filesystem::copy_file(std::string(TARVEL_BIN_DIR) + "/UsbEbbla.so", folder.path() + "/UsbEbbla.so");
  std::ofstream(folder.path() + "/Sensors.EBQ") << "[Scale1]\nResistor=1\nLongName=First\nUnits=A\nMethod=1\n"
                                                   "Gain=2.5\nPlaces=1\nMinValue=0\nMaxValue=100\n"
                                                   "[Scale2]\r\nResistor=1\r\nLongName=Second\r\nUnits=B\r\nMethod=1\r\nGain=1\r\n"
                                                   "[Scale3]\nResistor=1500\nMethod=1\nScopeRange=5V\nGain=1\n"
                                                   "LongName=Scope 5 V\nUnits=V\nPlaces=3\nMinValue=-5\nMaxValue=5\n";
  o.Free();
  platform::fs::set_program_folder(folder.path() + "/");
  ASSERT_TRUE(o.Load());
  usbebbla_unit::options opt;
  opt.sensors = {0, 1000, 0};  // a user sensor of 1 kilo-ohm in the second socket
  auto m = Attach(opt);
  const int16_t h = Open();
  int16_t n = 0;
  EXPECT_EQ(o.Names(h, 2, &n), "First:A\r");  // only the first at the open
  EXPECT_EQ(n, 1);
  // Unplugged and plugged again, the socket offers all of them.
  m->plug_sensor(2, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // 1.2 s of the fast clock
  EXPECT_EQ(o.Names(h, 2, &n), "No Sensor:V\r");
  m->plug_sensor(2, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(o.Names(h, 2, &n), "First:A\rSecond:B\r");
  EXPECT_EQ(n, 2);
  EXPECT_EQ(o.Names(h, 4, &n), "+/-10 V:V\r+/-5 V:V\r+/-2.5 V:V\r+/-1.25 V:V\rScope 5 V:V\r");
  EXPECT_EQ(n, 5);
  // 2.5 V over 4095 counts per volt of the file: 4000 counts read 6.1, in tenths.
  EXPECT_EQ(SingleAt(*m, h, 2, 4000), int16_t(int32_t(float(2.5 / 4095 * 2.5) * 4000)));
  float lo = 0, hi = 0;
  ASSERT_EQ(o.SetScalings(h, 4, 4), 0u);
  EXPECT_EQ(o.GetChannelInfo(h, &lo, &hi, nullptr, nullptr, 4), 0u);
  EXPECT_FLOAT_EQ(lo, -5000);
  EXPECT_FLOAT_EQ(hi, 5000);
  EXPECT_EQ(o.CloseUnit(h), 0u);
  o.Free();
  platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
  ASSERT_TRUE(o.Load());
}

TEST_F(UsbEbblaDriver, ASingleReadingOfAUnitThatNeverEndsItsBlockIsNotResponding) {
  auto m = Attach();
  const int16_t h = Open();
  units_.back()->silence(pc::usb_ep_reply_in, true);
  int16_t v = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(o.GetSingle(h, 7, &v, nullptr), 7u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));  // 2000 ms of the fast clock
  units_.back()->silence(pc::usb_ep_reply_in, false);
  o.Stop(h);
  EXPECT_EQ(o.GetSingle(h, 7, &v, nullptr), 0u);
}

TEST_F(UsbEbblaDriver, IntervalArithmetic) {
  auto m = Attach();
  const int16_t h = Open();
  struct row {
    float us;
    uint32_t n;
    std::vector<int32_t> channels;
    float achieved;
    uint16_t ticks;
  };
  const row rows[] = {
      {1000, 100, {7}, 1000.5f, 180},
      {0.5f, 100, {7}, 100.5f, 18},           // below a microsecond: the minimum
      {0, 16320, {7}, 16320.5f, 18},          // a block's worth still at 18
      {0, 16321, {7}, 163210.5f, 180},        // one more: 180
      {99.6f, 1, {7}, 1793 / 18.0f + 0.5f, 1793},  // 99.6 us for one sample: an achieved 99.61
      {60000000, 100, {7}, 60000000.5f, 1800},  // past 16 bits: 1800 ticks and a multiplier of 6000
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.us);
    float t = r.us;
    std::vector<int32_t> ch = r.channels;
    ASSERT_EQ(o.SetIntervalF(h, &t, r.n, ch.data(), int16_t(ch.size())), 0u);
    EXPECT_FLOAT_EQ(t, r.achieved);
    m->clear_commands();
    ASSERT_EQ(o.Run(h, 1, 0), 0u);
    EXPECT_EQ(m->timer(), r.ticks);
    o.Stop(h);
  }
  // The integer form rounds the achieved time.
  uint32_t us = 100;
  int32_t one[1] = {7};
  ASSERT_EQ(o.SetInterval(h, &us, 1, one, 1), 0u);
  EXPECT_EQ(us, 100u);
  // The caller's list is sorted in place; the sockets' hardware channels 1, 3 and 8.
  int32_t list[3] = {3, 1, 2};
  us = 1000;
  ASSERT_EQ(o.SetInterval(h, &us, 100, list, 3), 0u);
  EXPECT_EQ(std::vector<int32_t>(list, list + 3), (std::vector<int32_t>{1, 2, 3}));
  m->clear_commands();
  ASSERT_EQ(o.Run(h, 100, 0), 0u);
  EXPECT_EQ(Last(m->commands(), 0x0F), (bytes{0x0F, 0x00, 0x85, 0x03}));
}

TEST_F(UsbEbblaDriver, BadInputIsRefusedWithItsStatus) {
  auto m = Attach();
  const int16_t h = Open();
  uint32_t us = 1000;
  int32_t ch[3] = {1, 2, 1};
  int32_t zero[1] = {0}, eleven[1] = {11}, seven[1] = {7};
  m->clear_commands();
  struct row {
    const char* what;
    uint32_t status;
    uint32_t expect;
  };
  int16_t v = 0;
  float f = 0;
  uint32_t n = 10;
  int16_t values[10];
  int16_t wave[10] = {};
  const row rows[] = {
      {"no time", o.SetInterval(h, nullptr, 10, seven, 1), 22},
      {"no samples", o.SetInterval(h, &us, 0, seven, 1), 13},
      {"no channels", o.SetInterval(h, &us, 10, ch, 0), 16},
      {"eleven channels", o.SetInterval(h, &us, 10, ch, 11), 16},
      {"a channel twice", o.SetInterval(h, &us, 10, ch, 3), 16},
      {"no list", o.SetInterval(h, &us, 10, nullptr, 1), 16},
      {"channel 0", o.SetInterval(h, &us, 10, zero, 1), 16},
      {"channel 11", o.SetInterval(h, &us, 10, eleven, 1), 16},
      {"no run set up", o.Run(h, 10, 0), 16},
      {"single on 0", o.GetSingle(h, 0, &v, nullptr), 16},
      {"single on 11", o.GetSingle(h, 11, &v, nullptr), 16},
      {"single without room", o.GetSingle(h, 1, nullptr, nullptr), 22},
      {"float single without room", o.GetSingleF(h, 1, nullptr, nullptr), 22},
      {"ready without room", o.Ready(h, nullptr), 22},
      {"values without room", o.GetValues(h, nullptr, &n, nullptr, nullptr), 22},
      {"values without count", o.GetValues(h, values, nullptr, nullptr, nullptr), 22},
      {"offset without room", o.GetTriggerTimeOffsetNs(h, nullptr), 22},
      {"trigger channel 0", o.SetTrigger(h, 1, 0, 0, 0, 0, 500, 1, 0), 13},
      {"trigger channel 11", o.SetTrigger(h, 1, 0, 0, 11, 0, 500, 1, 0), 13},
      {"threshold above the record", o.SetTrigger(h, 1, 0, 0, 7, 0, 1001, 1, 0), 13},
      {"delay of 150 percent", o.SetTrigger(h, 1, 0, 0, 7, 0, 500, 1, 150), 13},
      {"hysteresis of 4096 counts", o.SetTrigger(h, 1, 0, 0, 7, 0, 500, 101, 0), 13},
      {"output 5", o.SetDO(h, 5, 1), 13},
      {"state 2", o.SetDO(h, 1, 2), 13},
      {"duty 101", o.SetPWM(h, 1, 1000, 101), 13},
      {"PWM 3", o.SetPWM(h, 3, 1000, 10), 13},
      {"input 5", o.GetInput(h, 5, 0, &v), 13},
      {"input without room", o.GetInput(h, 1, 0, nullptr), 13},
      {"counter 3", o.StartPulseCount(h, 3, 0), 13},
      {"direction 2", o.StartPulseCount(h, 1, 2), 13},
      {"count without room", o.GetPulseCount(h, 1, nullptr), 13},
      {"a frequency of 0", o.SetSigGenBuiltIn(h, 0, 1000000, 0, 0), 13},
      {"a frequency of 20001", o.SetSigGenBuiltIn(h, 0, 1000000, 20001, 0), 13},
      {"an offset beyond 1.5 V", o.SetSigGenBuiltIn(h, 1500001, 0, 100, 0), 13},
      {"more than 3 V", o.SetSigGenBuiltIn(h, 0, 3000001, 100, 0), 13},
      {"wave type 6", o.SetSigGenBuiltIn(h, 0, 1000, 100, 6), 13},
      {"no waveform", o.SetSigGenArbitrary(h, 0, 1000, nullptr, 10, 1000), 13},
      {"9 samples", o.SetSigGenArbitrary(h, 0, 1000, wave, 9, 1000), 13},
      {"rate 0", o.SetSigGenArbitrary(h, 0, 1000, wave, 10, 0), 13},
  };
  for (const row& r : rows) EXPECT_EQ(r.status, r.expect) << r.what;
  EXPECT_TRUE(m->commands().empty());  // refusals send nothing
  wave[3] = 1001;
  EXPECT_EQ(o.SetSigGenArbitrary(h, 0, 1000, wave, 10, 1000), 13u);
  EXPECT_EQ(m->sig_gen().runs, 0);
  (void)f;
  // The run checks, in order.
  Interval(h, {7}, 100, 1000);  // 180 ticks
  EXPECT_EQ(o.Run(h, 0, 0), 13u);
  EXPECT_EQ(o.Run(h, 1000011, 0), 13u);
  EXPECT_EQ(o.Run(h, 10, 3), 13u);
  Interval(h, {7}, 100, 100);  // 18 ticks
  EXPECT_EQ(o.Run(h, 100, 1), 43u);
  EXPECT_EQ(o.Run(h, 16321, 0), 43u);
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 6, 0, 100, 1, 0), 0u);
  EXPECT_EQ(o.Run(h, 100, 0), 44u);  // the trigger channel is not enabled
  // A threshold outside its record switched the trigger off.
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 6, 0, 2000, 1, 0), 13u);
  EXPECT_EQ(o.Run(h, 100, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  n = 0;
  EXPECT_EQ(o.GetValues(h, values, &n, nullptr, nullptr), 13u);
  // A block of more than the ring holds is read up to what it holds.
  n = 0xFFFFFFFFu;
  std::vector<int16_t> many(100);
  EXPECT_EQ(o.GetValues(h, many.data(), &n, nullptr, nullptr), 0u);
  EXPECT_LE(n, 100u);
}

// What the light channel (its table from 0 to 4095 counts onto 0 to 100.0)
// reads for a count.
int16_t Light(uint16_t raw) { return int16_t(int32_t(float(raw * 1000.0 / 4095.0))); }
// What a socket without a sensor reads (2.5 V in millivolts over 4095 counts).
int16_t NoSensor(uint16_t raw) { return int16_t(int32_t(0.610501f * raw)); }

TEST_F(UsbEbblaDriver, BlocksWithAndWithoutATrigger) {
  auto m = Attach();
  const int16_t h = Open();
  m->set_signal([](int ch, uint64_t f) { return uint16_t(ch == 13 ? 1 + (f * 10) % 4000 : 500 + ch); });
  // Without a trigger: edge 0xFF, position 1; the sockets in their user order.
  Interval(h, {3, 1}, 1000, 0);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  EXPECT_EQ(Last(m->commands(), 0x0D), (bytes{0x0D, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0xFF, 1}));
  EXPECT_EQ(Last(m->commands(), 0x3B), (bytes{0x3B, 0x07, 0xD0}));
  std::vector<int16_t> v(2000);
  uint32_t n = 1000;
  uint16_t overflow = 0xFFFF;
  int32_t trigger = 0;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  ASSERT_EQ(n, 1000u);
  EXPECT_EQ(trigger, -1);
  EXPECT_EQ(v[0], NoSensor(508));  // user channel 1: hardware channel 8
  EXPECT_EQ(v[1], NoSensor(501));  // user channel 3: hardware channel 1
  EXPECT_EQ(overflow, 0);
  // Rising through 50.0 on the light channel, the trigger in the middle.
  Interval(h, {7}, 1000, 0);
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 7, 0, 500, 1, -50.0f), 0u);
  m->clear_commands();
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  // Levels 2007 and 2047 (50.0 back through the table, less 1 % of the range).
  EXPECT_EQ(Last(m->commands(), 0x0D), (bytes{0x0D, 0x07, 0xD7, 0x07, 0xFF, 0x01, 0xF4, 0x01, 0xF4, 1, 1}));
  n = 1000;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  EXPECT_EQ(trigger, 500);
  EXPECT_GE(v[size_t(trigger)], 500);
  EXPECT_LT(v[size_t(trigger) - 1], 500);
  int64_t ns = 1;
  EXPECT_EQ(o.GetTriggerTimeOffsetNs(h, &ns), 0u);
  EXPECT_EQ(ns, 0);  // the unit's own trigger
  // +50 %: pre 0 and post 1500.
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 7, 1, 500, 1, 50.0f), 0u);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  const bytes late = Last(m->commands(), 0x0D);
  EXPECT_EQ(bytes(late.begin() + 5, late.end()), (bytes{0, 0, 0x05, 0xDC, 0, 1}));
  // No edge: the auto-trigger forces the block after its time.
  m->set_signal([](int, uint64_t) { return uint16_t(100); });
  ASSERT_EQ(o.SetTrigger(h, 1, 1, 200, 7, 0, 500, 1, 0), 0u);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  EXPECT_EQ(m->forced(), 1);
  // No edge and no auto-trigger: a stop ends the wait.
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 7, 0, 500, 1, 0), 0u);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  EXPECT_EQ(o.PingUnit(h), 39u);
  m->clear_commands();
  EXPECT_EQ(o.Stop(h), 0u);
  EXPECT_TRUE(Has(m->commands(), {0xFF, 0xFF, 0xFF}));
  int16_t r = 1;
  EXPECT_EQ(o.Ready(h, &r), 0u);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(o.PingUnit(h), 0u);
}

TEST_F(UsbEbblaDriver, EachSampleIsCalibratedAndTriggeredAsItsOwnChannel) {
  usbebbla_unit::options opt;
  opt.cal.offsets[0] = 10;   // slot 1: the first socket
  opt.cal.offsets[2] = -20;  // slot 3: the third
  opt.cal.gains[6] = 0;      // slot 7, the light channel: a gain of 0 counts as 1.0
  auto m = Attach(opt);
  const int16_t h = Open();
  m->set_signal([](int ch, uint64_t f) { return uint16_t(ch == 8 ? 1 + (f * 10) % 4000 : ch == 1 ? 2000 : 2457); });
  // The third socket's samples arrive first (hardware channel 1), the first
  // socket's after them (8): each gets its own channel's offset.
  Interval(h, {3, 1}, 1000, 0);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  std::vector<int16_t> v(2000);
  uint32_t n = 1000;
  int32_t trigger = 0;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, nullptr, &trigger), 0u);
  for (uint32_t f = 0; f < 3; ++f) {
    EXPECT_EQ(v[2 * f], NoSensor(uint16_t(1 + (f * 10) % 4000 + 10))) << f;
    EXPECT_EQ(v[2 * f + 1], NoSensor(2000 - 20)) << f;
  }
  // A trigger on the first socket: its index points at the first socket's sample.
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 1, 0, 1250, 1, -50.0f), 0u);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  n = 1000;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, nullptr, &trigger), 0u);
  EXPECT_EQ(trigger, 2 * 500);
  EXPECT_GE(v[size_t(trigger)], 1250);
  EXPECT_LT(v[size_t(trigger) - 2], 1250);
  // The light channel with a gain of 0 in the record reads its count uncorrected.
  EXPECT_EQ(SingleAt(*m, h, 7, 2457), 600);
}

TEST_F(UsbEbblaDriver, TriggerLevelsGoBackThroughTheScalingAndTheCalibration) {
  struct row {
    const char* what;
    uint16_t channel;
    int16_t scaling, threshold;
    uint16_t direction;
    int16_t upper, lower;
    uint16_t gain = 16384;
    int16_t offset = 0;
  };
  const row rows[] = {
      {"light rising", 7, 0, 500, 0, 2047, 2007},
      {"light falling", 7, 0, 500, 1, 2087, 2047},
      {"light through a gain of 0.5 and an offset", 7, 0, 500, 0, 4084, 4004, 8192, 10},
      {"the probe's falling curve", 1, 0, 300, 0, 1814, 1774},
      {"pH: the inverse of its formula, centred", 5, 0, 491, 0, 2148, 2108},
      {"+/-10 V, the hysteresis through the scaling too", 4, 0, 1000, 0, 2195, 2190},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    usbebbla_unit::options opt;
    opt.sensors = {330000, 0, 0};
    opt.cal.gains[size_t(r.channel - 1)] = r.gain;
    opt.cal.offsets[size_t(r.channel - 1)] = r.offset;
    auto m = Attach(opt);
    const int16_t h = Open();
    m->set_signal([](int, uint64_t) { return uint16_t(0); });  // never crosses
    ASSERT_EQ(o.SetScalings(h, int16_t(r.channel), r.scaling), 0u);
    Interval(h, {int32_t(r.channel)}, 100, 0);
    ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, r.channel, r.direction, r.threshold, 1, 0), 0u);
    m->clear_commands();
    ASSERT_EQ(o.Run(h, 100, 0), 0u);
    const bytes c = Last(m->commands(), 0x0D);
    ASSERT_EQ(c.size(), 11u);
    EXPECT_EQ(int16_t(c[3] << 8 | c[4]), r.upper);
    EXPECT_EQ(int16_t(c[1] << 8 | c[2]), r.lower);
    EXPECT_EQ(o.Stop(h), 0u);
    EXPECT_EQ(o.CloseUnit(h), 0u);
    bus_->detach(units_.back());
  }
}

TEST_F(UsbEbblaDriver, StreamsEveryValueInOrder) {
  auto m = Attach();
  const int16_t h = Open();
  auto expected = [&](uint64_t first, uint64_t scans, uint64_t step) {
    std::vector<int16_t> e;
    for (uint64_t f = 0; f < scans; ++f)
      for (int hw : {13, 15}) {
        const uint16_t raw = m->signal(hw, (first + f) * step) & 0x0FFF;
        e.push_back(hw == 13 ? Light(raw) : int16_t(int32_t(float(-1000 + raw * 2000.0 / 4095.0))));
      }
    return e;
  };
  // Handing every value over once (method 2): many reads, none lost, none twice.
  Interval(h, {9, 7}, 1000, 200000);  // 1800 ticks
  ASSERT_EQ(o.Run(h, 50000, 2), 0u);
  EXPECT_TRUE(Has(m->commands(), {0x0A}));
  std::vector<int16_t> got, v(10000);
  uint16_t overflow = 0;
  int32_t trigger = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < 40000 && std::chrono::steady_clock::now() < until) {
    uint32_t k = 5000;
    ASSERT_EQ(o.GetValues(h, v.data(), &k, &overflow, &trigger), 0u);
    got.insert(got.end(), v.begin(), v.begin() + 2 * k);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(got.size(), 40000u);
  EXPECT_EQ(got, expected(0, got.size() / 2, 1));
  m->clear_commands();
  EXPECT_EQ(o.Stop(h), 0u);
  EXPECT_EQ(m->commands().front(), bytes{0x1A});
  EXPECT_EQ(m->commands().back(), bytes{0x1B});
  EXPECT_FALSE(m->streaming());
  // A multiplier of 4 keeps scans 1, 6, 11 and so on.
  EXPECT_EQ(Interval(h, {7, 9}, 100, 40000000), 40000000u);  // 3600 ticks, multiplier 4... of 20000 us a scan
  ASSERT_EQ(o.Run(h, 100, 0), 0u);
  ASSERT_TRUE(WaitReady(h, 30000));
  uint32_t n = 100;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  ASSERT_EQ(n, 100u);
  const uint64_t step = 1 + (40000000ull / 200) / (2 * 100);
  EXPECT_EQ(std::vector<int16_t>(v.begin(), v.begin() + 200), expected(0, 100, step));
  EXPECT_EQ(o.Stop(h), 0u);
}

TEST_F(UsbEbblaDriver, AStreamTriggersInSoftwareAndTellsTheCrossingsOffset) {
  auto m = Attach();
  const int16_t h = Open();
  // The light channel rises through 50.0 at scan 30000, in steps of 100 counts.
  m->set_signal([](int ch, uint64_t f) { return uint16_t(ch == 13 ? (f < 30000 ? 1000 : f == 30000 ? 2000 : 3000) : 7); });
  Interval(h, {7}, 20000, 0);  // 180 ticks: a stream
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 7, 0, 500, 1, 0), 0u);
  ASSERT_EQ(o.Run(h, 20000, 0), 0u);
  ASSERT_TRUE(WaitReady(h, 30000));
  std::vector<int16_t> v(20000);
  uint32_t n = 20000;
  uint16_t overflow = 0;
  int32_t trigger = -5;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  ASSERT_EQ(n, 20000u);
  EXPECT_EQ(trigger, 0);  // no pre-trigger part: the trigger sample leads
  EXPECT_EQ(v[0], Light(3000));
  // The crossing of 2047 lay between 2000 and 3000, 0.047 of a scan (10 us) before.
  int64_t ns = 0;
  EXPECT_EQ(o.GetTriggerTimeOffsetNs(h, &ns), 0u);
  EXPECT_EQ(ns, int64_t(10 * 1000.0 * (2047 - 3000) / (3000 - 2000)));
  EXPECT_EQ(o.Stop(h), 0u);
  // No edge: the auto-trigger fires after its time once the pre-trigger scans are in.
  m->set_signal([](int, uint64_t) { return uint16_t(1000); });
  ASSERT_EQ(o.SetTrigger(h, 1, 1, 100, 7, 0, 500, 1, -50.0f), 0u);
  ASSERT_EQ(o.Run(h, 20000, 0), 0u);
  ASSERT_TRUE(WaitReady(h, 30000));
  n = 20000;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  EXPECT_EQ(n, 20000u);
  EXPECT_EQ(trigger, 10000);
  EXPECT_EQ(o.GetTriggerTimeOffsetNs(h, &ns), 0u);
  EXPECT_EQ(ns, 0);  // no crossing to place
  EXPECT_EQ(o.Stop(h), 0u);
}

TEST_F(UsbEbblaDriver, OutputsInputsAndTheSignalGeneratorByteForByte) {
  auto m = Attach();
  const int16_t h = Open();
  m->clear_commands();
  EXPECT_EQ(o.SetDO(h, 3, 1), 0u);
  EXPECT_EQ(o.SetDO(h, 1, 0), 0u);
  EXPECT_EQ(o.SetPWM(h, 1, 1000, 25), 0u);
  EXPECT_EQ(o.SetPWM(h, 2, 2000, 50), 0u);
  EXPECT_EQ(o.StartPulseCount(h, 1, 0), 0u);
  EXPECT_EQ(o.StartPulseCount(h, 2, 1), 0u);
  EXPECT_EQ(o.EnableRGBLED(h, 1), 0u);
  EXPECT_EQ(o.SetRGBLED(h, 300, 10, 20), 0u);
  EXPECT_EQ(m->commands(), (std::vector<bytes>{{0x55, 1},
                                               {0x4B, 0},
                                               {0x4D, 0x03, 0xE8, 0x00, 0xFA},
                                               {0x4E, 0x07, 0xD0, 0x03, 0xE8},
                                               {0x51, 1},
                                               {0x53, 0},
                                               {0x5B},
                                               {0x59, 0xFF, 0, 0x0A, 0, 0x14, 0}}));
  EXPECT_EQ(m->output(3), 1);
  EXPECT_TRUE(m->rgb_enabled());
  m->set_input(2, true);
  m->set_pulse_count(2, 0x1234);
  int16_t state = -1;
  EXPECT_EQ(o.GetInput(h, 2, 1, &state), 0u);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(m->pull_up(2), 1);
  EXPECT_EQ(o.GetInput(h, 4, 0, &state), 0u);
  EXPECT_EQ(state, 0);
  uint16_t count = 0;
  EXPECT_EQ(o.GetPulseCount(h, 2, &count), 0u);
  EXPECT_EQ(count, 0x1234);
  // An answer that does not come is not responding, and leaves the value as it was.
  units_.back()->silence(pc::usb_ep_reply_in, true);
  count = 77;
  state = 5;
  EXPECT_EQ(o.GetPulseCount(h, 1, &count), 7u);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(o.GetInput(h, 1, 0, &state), 7u);
  EXPECT_EQ(state, 5);
  units_.back()->silence(pc::usb_ep_reply_in, false);

  // A 1000 Hz sine of 3 V: 1000 points in chunks of 30, at 1,000,000 points a second.
  m->clear_commands();
  ASSERT_EQ(o.SetSigGenBuiltIn(h, 0, 3000000, 1000, 0), 0u);
  auto log = m->commands();
  ASSERT_EQ(log.size(), 34u + 2u);
  EXPECT_EQ(bytes(log[0].begin(), log[0].begin() + 6), (bytes{0x43, 0, 0, 30, 0x08, 0x00}));
  EXPECT_EQ(log[33].size(), 4u + 2 * 10);
  EXPECT_EQ(bytes(log[33].begin(), log[33].begin() + 4), (bytes{0x43, 0x03, 0xDE, 10}));
  EXPECT_EQ(log[34], (bytes{0x48, 0x07, 0xFF}));
  EXPECT_EQ(log[35], (bytes{0x3E, 0, 0x03, 0xE8, 0, 0, 0, 71}));
  EXPECT_EQ(m->sig_gen().points[250], 2048 + 823);  // 1647 x 0.5 at the peak
  struct rate_row {
    uint16_t frequency;
    int32_t wave;
    bytes run;
  };
  const rate_row rates[] = {
      {5000, 0, {0x3E, 0, 0, 100, 0, 0, 0, 143}},          // 100 points at 500,000 a second
      {1, 1, {0x3E, 0, 0x03, 0xE8, 0, 10, 0x19, 0x90}},    // 1000 a second: prescaler 10, divider 6544
      {0, 5, {0x3E, 0, 0x03, 0xE8, 0x04, 0xB0, 0xEA, 0x2D}},  // DC: rate 1, prescaler 1200, divider 59949
  };
  for (const rate_row& r : rates) {
    m->clear_commands();
    ASSERT_EQ(o.SetSigGenBuiltIn(h, 0, 1000000, r.frequency, r.wave), 0u);
    EXPECT_EQ(m->commands().back(), r.run) << r.frequency;
  }
  // Stopped: the calibrated zero.
  m->clear_commands();
  ASSERT_EQ(o.StopSigGen(h), 0u);
  log = m->commands();
  EXPECT_EQ(bytes(log[0].begin(), log[0].begin() + 6), (bytes{0x43, 0, 0, 30, 0x08, 0x00}));
  EXPECT_EQ(log[log.size() - 2], (bytes{0x48, 0x07, 0xFF}));
  EXPECT_EQ(log.back(), (bytes{0x3E, 0, 0x03, 0xE8, 0x04, 0xB0, 0xEA, 0x2D}));
  // An arbitrary wave of 10 samples of +-1000 at full scale.
  std::vector<int16_t> wave = {0, 1000, -1000, 500, -500, 0, 0, 0, 0, 1};
  m->clear_commands();
  ASSERT_EQ(o.SetSigGenArbitrary(h, 0, 3000000, wave.data(), 10, 5000), 0u);
  log = m->commands();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (bytes{0x43, 0, 0, 10, 0x08, 0x00, 0x0B, 0x33, 0x04, 0xCD, 0x09, 0x99, 0x06, 0x66, 0x08,
                           0x00, 0x08, 0x00, 0x08, 0x00, 0x08, 0x00, 0x08, 0x00}));
  EXPECT_EQ(log[2], (bytes{0x3E, 0, 0, 10, 0, 0, 0x38, 0x3F}));  // 72 MHz / 5000 - 1
}

TEST_F(UsbEbblaDriver, ASecondCallerGetsTheBusyStatusAtOnce) {
  platform::usb::kernel::set_request_timeout(100000);
  usbebbla_unit::options opt;
  opt.sensors = {330000, 0, 0};  // a probe: a pH reading asks its temperature with a single conversion
  auto m = Attach(opt);
  const int16_t h = Open();
  m->hold_single(true);
  std::atomic<uint32_t> first{99};
  int16_t value = 0;
  // A pH reading; the caller retries while the test's own probes hold the unit.
  auto ph = [&] {
    uint32_t r;
    while ((r = o.GetSingle(h, 5, &value, nullptr)) == 67) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    first = r;
  };
  // Lets the held conversion go (and those after it) until the call has ended.
  auto release_all = [&] {
    m->release_single();
    for (int i = 0; i < 10000 && first.load() == 99; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread a(ph);
  // Once the first call is inside the unit, a second one is turned away.
  const bool inside = WaitFor([&] { return o.PingUnit(h) == 67; }, 10000);
  if (!inside) a.join();
  ASSERT_TRUE(inside) << first.load();
  const auto t0 = std::chrono::steady_clock::now();
  int16_t other = 0;
  EXPECT_EQ(o.GetSingle(h, 7, &other, nullptr), 67u);
  EXPECT_EQ(o.SetDO(h, 1, 0), 67u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(first.load(), 99u);  // the first is not disturbed
  release_all();
  a.join();
  EXPECT_EQ(first.load(), 0u);
  // A close while another call is inside: busy, and the unit goes once that call ends.
  first = 99;
  m->hold_single(true);
  std::thread b(ph);
  const bool again = WaitFor([&] { return o.PingUnit(h) == 67; }, 10000);
  if (!again) b.join();
  ASSERT_TRUE(again) << first.load();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release_all();
  });
  EXPECT_EQ(o.CloseUnit(h), 67u);
  b.join();
  releaser.join();
  EXPECT_EQ(first.load(), 0u);
  EXPECT_EQ(o.PingUnit(h), 3u);
}

TEST_F(UsbEbblaDriver, AUnitUnpluggedMidStreamIsNotRespondingAndOpensAgain) {
  auto m = Attach();
  int16_t h = Open();
  Interval(h, {7}, 100000, 0);
  ASSERT_EQ(o.Run(h, 100000, 2), 0u);
  std::vector<int16_t> v(100000);
  uint32_t n = 0;
  int32_t trigger = 0;
  uint16_t overflow = 0;
  bool some = false;
  for (int i = 0; i < 5000 && !some; ++i) {
    n = 1000;
    ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
    some = n > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(some);
  bus_->detach(units_.back());
  uint32_t s = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    n = 1000;
    s = o.GetValues(h, v.data(), &n, &overflow, &trigger);
    if (s != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s, 7u);
  int16_t r = 0;
  EXPECT_EQ(o.Ready(h, &r), 7u);
  EXPECT_EQ(o.CloseUnit(h), 7u);  // the capture could not be stopped; the unit goes all the same
  EXPECT_EQ(o.PingUnit(h), 3u);
  units_.push_back(usbebbla_unit::attach(*bus_, m));
  h = Open();
  ASSERT_NE(h, 0);
  int16_t single = 0;
  EXPECT_EQ(o.GetSingle(h, 7, &single, nullptr), 0u);
}

TEST_F(UsbEbblaDriver, AsynchronousOpenWithProgressAndTheLibrarysDetach) {
  int16_t handle = 5, percent = -1, complete = -1, status = -1;
  EXPECT_EQ(o.OpenUnitProgress(&handle, &percent, &complete), 6u);
  auto m = Attach();
  EXPECT_EQ(o.OpenUnitAsync(&status), 0u);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(o.OpenUnitAsync(&status), 5u);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(o.OpenUnitProgress(&handle, &percent, &complete), 0u);
    if (complete) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(o.Line(handle, 3), "USB Ebbla");
  // The detach closes the unit: it leaves, and a new load opens it again.
  o.Free();
  EXPECT_EQ(m->releases(), 1);
  ASSERT_TRUE(o.Load());
  EXPECT_EQ(Open(), 1);
}

}  // namespace
