// The orrin driver as any program sees it: loaded by file name, its plain
// exports called against the simulated Telva/Orrin unit. Opens (plain and
// asynchronous), unit-information lines, EEPROM checks, single reads,
// outputs, the interval arithmetic and the run checks, triggered blocks,
// streams checked value by value against what the unit sent, two callers
// on one unit, a unit unplugged mid-stream, and the library's detach.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/dynlib/dynlib.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/testing/fast_clock.h"
#include "platform/usb/kernel_driver.h"
#include "sim/usb/driver_test.h"

namespace {

namespace pc = platform::constants;
namespace pd = platform::dynlib;
using sim::usb::telva_unit;
using bytes = std::vector<uint8_t>;

// The exports, bound by name.
struct OrrinExports {
  // Each export but ApplyFix returns a status, where 0 means success. The handle is an int16_t
  // passed by value, except in the open calls, which write it or their progress through pointers.
  uint32_t (*OpenUnit)(int16_t*);
  uint32_t (*CloseUnit)(int16_t);
  uint32_t (*GetUnitInfo)(int16_t, char*, int16_t, int16_t*, int32_t);
  uint32_t (*SetDo)(int16_t, int16_t, int16_t);
  uint32_t (*SetPulseWidth)(int16_t, uint16_t, uint8_t);
  uint32_t (*Run)(int16_t, uint32_t, int32_t);
  uint32_t (*Ready)(int16_t, int16_t*);
  uint32_t (*Stop)(int16_t);
  uint32_t (*MaxValue)(int16_t, int16_t*);
  uint32_t (*SetInterval)(int16_t, uint32_t*, uint32_t, int16_t*, int16_t);
  // After the handle, as the tests use them: enabled, auto-trigger on, auto-trigger time, channel,
  // direction (0 rising, 1 falling), threshold, hysteresis, and the delay in percent of the
  // collection, negative for values before the trigger.
  uint32_t (*SetTrigger)(int16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, float);
  uint32_t (*GetValues)(int16_t, int16_t*, uint32_t*, uint16_t*, uint32_t*);
  uint32_t (*GetTriggerTimeOffsetNs)(int16_t, int64_t*);
  uint32_t (*GetSingle)(int16_t, int16_t, int16_t*);
  uint32_t (*OpenUnitAsync)(int16_t*);
  uint32_t (*OpenUnitProgress)(int16_t*, int16_t*, int16_t*);
  uint32_t (*PingUnit)(int16_t);
  void (*ApplyFix)(uint32_t, uint32_t);

  // The lookup goes by plain name, which carries no argument types, so a pointer above and its
  // name here must be kept in step by hand.
  void Bind(sim::usb::export_binder& bind) {
    bind(OpenUnit, "orrinOpenUnit");
    bind(CloseUnit, "orrinCloseUnit");
    bind(GetUnitInfo, "orrinGetUnitInfo");
    bind(SetDo, "orrinSetDo");
    bind(SetPulseWidth, "orrinSetPulseWidth");
    bind(Run, "orrinRun");
    bind(Ready, "orrinReady");
    bind(Stop, "orrinStop");
    bind(MaxValue, "orrinMaxValue");
    bind(SetInterval, "orrinSetInterval");
    bind(SetTrigger, "orrinSetTrigger");
    bind(GetValues, "orrinGetValues");
    bind(GetTriggerTimeOffsetNs, "orrinGetTriggerTimeOffsetNs");
    bind(GetSingle, "orrinGetSingle");
    bind(OpenUnitAsync, "orrinOpenUnitAsync");
    bind(OpenUnitProgress, "orrinOpenUnitProgress");
    bind(PingUnit, "orrinPingUnit");
    bind(ApplyFix, "orrinApplyFix");
  }
  // The text comes back whatever the status. The buffer starts zeroed, so a query that writes
  // nothing yields an empty string. Pass status to tell the two apart.
  std::string Line(int16_t h, int32_t info, uint32_t* status = nullptr) {
    char text[256] = {};
    int16_t required = 0;
    const uint32_t s = GetUnitInfo(h, text, sizeof text, &required, info);
    if (status) *status = s;
    return text;
  }
};

using Orrin = sim::usb::driver_library<OrrinExports>;

class OrrinDriver : public sim::usb::driver_test<Orrin> {
 protected:
  OrrinDriver() : driver_test("orrin.dll") {}
  // The default version is the one the update test ends on, so a unit attached with the defaults
  // opens without an image transfer and its command list stays short.
  std::shared_ptr<telva_unit> Attach(uint8_t variant = 4, bool generic = false,
                                     std::array<uint8_t, 4> version = {1, 5, 7, 0}) {
    telva_unit::options opt;
    opt.variant = variant;
    opt.generic = generic;
    opt.version = version;
    return AttachTelva(opt);
  }
  // The check does not end the test on failure. The caller then gets whatever the driver left in
  // the handle, so tests that depend on it compare the result again.
  int16_t Open() {
    int16_t h = 0;
    EXPECT_EQ(o.OpenUnit(&h), 0u);
    return h;
  }
  // Sets the channels and the interval; the achieved time.
  uint32_t Interval(int16_t h, std::vector<int16_t> channels, uint32_t n, uint32_t us, uint32_t expect = 0) {
    // us goes in as the time asked for the whole collection and comes back as the time the driver
    // can achieve, which is why it is passed by address and then returned.
    EXPECT_EQ(o.SetInterval(h, &us, n, channels.data(), int16_t(channels.size())), expect);
    return us;
  }
  // A status other than 0 counts as not ready, so a failing unit shows up as a timeout and not as
  // a separate error.
  bool WaitReady(int16_t h, int ms = 5000) {
    return WaitFor(
        [&] {
          int16_t r = 0;
          return o.Ready(h, &r) == 0 && r;
        },
        ms);
  }

  // Free and Load act on this same object, so the reference still holds after the library has been
  // reloaded.
  Orrin& o = lib_;
};

TEST_F(OrrinDriver, RefusalsWithoutAUnitAndTheDriverVersion) {
  EXPECT_EQ(o.OpenUnit(nullptr), 12u);
  int16_t h = 77;
  EXPECT_EQ(o.OpenUnit(&h), 3u);
  // When no unit is found the handle is cleared. A unit that is found but refused for its EEPROM
  // leaves the caller's value alone, as the EEPROM test checks.
  EXPECT_EQ(h, 0);
  char text[64];
  int16_t required = 0;
  EXPECT_EQ(o.GetUnitInfo(0x1234, text, sizeof text, &required, 0), 0u);
  EXPECT_STREQ(text, "1, 0, 0, 2");
  // Ten characters and the terminator.
  EXPECT_EQ(required, 11);
  EXPECT_EQ(o.GetUnitInfo(0, text, 4, nullptr, 0), 0u);  // cut to the caller's length, terminated
  EXPECT_STREQ(text, "1, ");
  // The line number is checked before the handle: handle 1 is not open here, yet the answer is 13
  // and not 12.
  for (int32_t info : {7, 8, 10, -1}) EXPECT_EQ(o.GetUnitInfo(1, text, sizeof text, &required, info), 13u) << info;
  // A valid unit line with a handle that is not open gives 12, where the other calls below give 3.
  EXPECT_EQ(o.GetUnitInfo(1, text, sizeof text, &required, 3), 12u);
  int16_t v = 0;
  uint32_t us = 0;
  int16_t ch[1] = {1};
  for (uint32_t s : {o.CloseUnit(1), o.GetSingle(1, 1, &v), o.SetDo(1, 1, 0), o.Run(1, 10, 0), o.Stop(1),
                     o.PingUnit(1), o.Ready(1, &v), o.SetInterval(1, &us, 10, ch, 1)})
    EXPECT_EQ(s, 3u);
  // There is no status to check, so the call only has to return with no unit open.
  o.ApplyFix(1, 2);
}

struct OpenCase {
  uint8_t variant;
  bool generic;
};
class OrrinOpen : public OrrinDriver, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OrrinOpen, OpensAndTellsItsLines) {
  const OpenCase c = GetParam();
  auto m = Attach(c.variant, c.generic);
  const int16_t h = Open();
  // The two kinds of attachment number their handles from different bases, so a generic unit never
  // starts at 1.
  EXPECT_EQ(h, c.generic ? 0x4000 : 1);
  EXPECT_EQ(o.Line(h, 1), "USB 1.1");
  EXPECT_EQ(o.Line(h, 2), "1");
  EXPECT_EQ(o.Line(h, 3), c.variant == 3 ? "OrrinA" : "OrrinB");
  EXPECT_EQ(o.Line(h, 4), "AB123/456");
  EXPECT_EQ(o.Line(h, 5), "12Mar26");
  EXPECT_EQ(o.Line(h, 6).rfind("VESKPP.SYS V", 0), 0u);
  EXPECT_EQ(o.Line(h, 9), "1.5.7.0");
  char text[8];
  int16_t required = 0;
  EXPECT_EQ(o.GetUnitInfo(h, text, 4, &required, 4), 0u);
  EXPECT_STREQ(text, "AB1");
  // The required length is that of the whole serial, nine characters and the terminator, even
  // though only three characters fitted into the buffer.
  EXPECT_EQ(required, 10);
  int16_t max = 0;
  EXPECT_EQ(o.MaxValue(h, &max), 0u);
  // OrrinA clears the low two bits of each value, so its full scale is 4095 & 0xFFC = 4092.
  EXPECT_EQ(max, c.variant == 3 ? 4092 : 4095);
  EXPECT_EQ(o.MaxValue(h, nullptr), 0u);
  // The open's command sequence, after the firmware query.
  const std::vector<bytes> want = {{0x3D, 0, 0, 64}, {0x3D, 64, 0, 64}, {0x0F, 1, 0, 1},
                                   {0x0E},           {0x1D, 0},         {0x2E, 0x07, 0x1C, 0}};
  // The order is part of the check. The two 0x3D commands cover the 128 bytes of the EEPROM, 64 at
  // a time. The last is the command SetPulseWidth sends, carrying 0x071C = 1820 and a duty byte of
  // 0.
  EXPECT_EQ(m->commands(), want);
  EXPECT_TRUE(m->converting());
  EXPECT_EQ(o.PingUnit(h), 0u);
  // A second open finds no free unit; the first closes and the unit is free again.
  int16_t second = 5;
  EXPECT_EQ(o.OpenUnit(&second), 3u);
  EXPECT_EQ(o.CloseUnit(h), 0u);
  EXPECT_FALSE(m->converting());  // stopped at close
  EXPECT_EQ(o.CloseUnit(h), 3u);
  // The handle number is given out again after a close. The calibration test relies on this when
  // it closes and reopens a unit to load a new image.
  EXPECT_EQ(Open(), h);
}

INSTANTIATE_TEST_SUITE_P(Units, OrrinOpen,
                         ::testing::Values(OpenCase{3, false}, OpenCase{4, false}, OpenCase{4, true}),
                         [](const auto& i) {
                           // Test name suffixes must be unique within the suite and hold only
                           // letters, digits and underscores, so the name is built from both
                           // fields.
                           return std::string(i.param.variant == 3 ? "OrrinA" : "OrrinB") +
                                  (i.param.generic ? "Generic" : "Kernel");
                         });

TEST_F(OrrinDriver, AUnitWithAnOlderImageIsUpdatedAtTheOpen) {
  auto m = Attach(4, false, {1, 5, 6, 0});
  const int16_t h = Open();
  ASSERT_NE(h, 0);
  EXPECT_GT(m->writes(), 0u);
  EXPECT_EQ(o.Line(h, 9), "1.5.7.0");
  EXPECT_EQ(o.Line(h, 3), "OrrinB");
}

TEST_F(OrrinDriver, EepromImagesAreCheckedAtTheOpen) {
  struct row {
    const char* what;
    // The change edits the image in place. It has to seal the image again unless a bad checksum is
    // the point of the row.
    std::function<void(std::array<uint8_t, 128>&)> change;
    uint32_t status;
  };
  const row rows[] = {
      {"a signed-byte sum over bytes of 0x80 and more",
       [](auto& e) {
         e[19] = 0xB0;  // a serial with a degree sign
         for (int c = 0; c < 16; ++c) e[37 + 2 * c] = 0xF6, e[38 + 2 * c] = 0xFF;  // offsets of -10
         telva_unit::seal(e);
       },
       0},
      {"a checksum summed as unsigned bytes",
       [](auto& e) {
         e[19] = 0xB0;
         // A byte of 0xB0 adds 176 here but -80 when read as signed. The two sums are 256 apart,
         // so the difference shows in the high byte, e[127].
         uint32_t sum = 188;
         for (int i = 0; i < 126; ++i) sum += e[i];
         e[126] = uint8_t(sum), e[127] = uint8_t(sum >> 8);
       },
       10},
      {"a wrong checksum", [](auto& e) { e[126] ^= 1; }, 10},
      {"hardware version 2", [](auto& e) { e[9] = 2, telva_unit::seal(e); }, 304},
      {"a variant this driver has no row for", [](auto& e) { e[11] = 1, telva_unit::seal(e); }, 10},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto m = Attach();
    auto e = m->eeprom();
    r.change(e);
    // The driver reads the image during the open, so it has to be in place before OpenUnit.
    m->set_eeprom(e);
    int16_t h = 99;
    EXPECT_EQ(o.OpenUnit(&h), r.status);
    if (r.status == 0) {
      EXPECT_EQ(o.CloseUnit(h), 0u);
    } else {
      EXPECT_EQ(h, 99);  // not written
      // Nothing was left behind: the unit opens once its image is good.
      m->set_eeprom(telva_unit::make_eeprom(4, "OK", "01Jan26"));
      h = Open();
      EXPECT_EQ(o.Line(h, 4), "OK");
      EXPECT_EQ(o.CloseUnit(h), 0u);
    }
    // Each row attaches its own unit. Without the detach, the next row's open could pick this one,
    // with its good image.
    bus_->detach(units_.back());
  }
}

TEST_F(OrrinDriver, SingleReadsOnEveryChannelAndRange) {
  auto b = Attach(4);
  const int16_t hb = Open();
  // OrrinB: calibrated with the channel's offset and gain, 0 to 4095.
  struct row {
    int16_t offset;
    uint16_t gain;
    uint16_t raw;
    int16_t value;
  };
  // A value is (raw + offset) * gain / 0x4000, held between 0 and 4095, so a gain of 0x4000 is
  // 1.0. Thus 2000 at 0x2000 gives 1000, 3000 at 0x8000 would give 6000 and becomes 4095, and 3
  // with an offset of -5 becomes 0.
  const row rows[] = {{0, 0x4000, 1234, 1234}, {10, 0x4000, 4090, 4095}, {-5, 0x4000, 3, 0},
                      {0, 0x2000, 2000, 1000}, {0, 0x8000, 3000, 4095},  {100, 0x4000, 0, 100}};
  for (const row& r : rows) {
    auto e = telva_unit::make_eeprom(4, "AB1", "01Jan26");
    for (int c = 0; c < 16; ++c) {
      // The image holds 16 offsets from byte 37 and 16 gains from byte 69, two bytes each, low
      // byte first. All channels get the same pair, so the channel read below does not matter.
      e[37 + 2 * c] = uint8_t(r.offset), e[38 + 2 * c] = uint8_t(uint16_t(r.offset) >> 8);
      e[69 + 2 * c] = uint8_t(r.gain), e[70 + 2 * c] = uint8_t(r.gain >> 8);
    }
    telva_unit::seal(e);
    b->set_eeprom(e);
    // The calibration is taken from the image at the open, so a new image has no effect until the
    // unit is closed and opened again.
    ASSERT_EQ(o.CloseUnit(hb), 0u);
    ASSERT_EQ(Open(), hb);
    b->set_signal([&](int, uint64_t) { return r.raw; });
    int16_t v = -1;
    EXPECT_EQ(o.GetSingle(hb, 5, &v), 0u);
    EXPECT_EQ(v, r.value) << r.raw << " offset " << r.offset << " gain " << r.gain;
  }
  b->set_eeprom(telva_unit::make_eeprom(4, "AB1", "01Jan26"));
  ASSERT_EQ(o.CloseUnit(hb), 0u);
  ASSERT_EQ(Open(), hb);
  // Each channel gives a value of its own, up to 3203 for channel 16, so a read of the wrong
  // channel cannot pass.
  b->set_signal([](int ch, uint64_t) { return uint16_t(ch * 200 + 3); });
  for (int16_t ch = 1; ch <= 16; ++ch) {
    int16_t v = 0;
    b->clear_commands();
    ASSERT_EQ(o.GetSingle(hb, ch, &v), 0u);
    EXPECT_EQ(v, ch * 200 + 3);
    // Only the bit of the channel being read is set: channel 1 is bit 0, channel 16 is bit 15.
    EXPECT_EQ(b->mask(), 1u << (ch - 1));
  }
  EXPECT_EQ(b->timer(), 180);
  int16_t v = 0;
  EXPECT_EQ(o.GetSingle(hb, 0, &v), 16u);
  EXPECT_EQ(o.GetSingle(hb, 17, &v), 16u);
  EXPECT_EQ(o.GetSingle(hb, 1, nullptr), 22u);
  // OrrinA: the low two bits cleared, 12 channels.
  auto a = Attach(3);
  // The OrrinB is still open, so this open has to take the unit just attached.
  const int16_t ha = Open();
  a->set_signal([](int, uint64_t) { return uint16_t(0x0FFF); });
  EXPECT_EQ(o.GetSingle(ha, 12, &v), 0u);
  EXPECT_EQ(v, 4092);
  EXPECT_EQ(o.GetSingle(ha, 13, &v), 16u);
}

TEST_F(OrrinDriver, DigitalAndPulseWidthOutputs) {
  auto b = Attach(4);
  const int16_t hb = Open();
  for (int16_t out = 0; out < 4; ++out) EXPECT_EQ(o.SetDo(hb, 1, out), 0u);
  EXPECT_EQ(b->outputs(), 0x0F);
  EXPECT_EQ(o.SetDo(hb, 0, 2), 0u);
  // Clearing output 2 takes only bit 2 out of 0x0F. The other outputs must keep their state.
  EXPECT_EQ(b->outputs(), 0x0B);
  EXPECT_EQ(o.SetDo(hb, 1, 4), 13u);
  EXPECT_EQ(o.SetDo(hb, 1, -1), 13u);
  b->clear_commands();
  EXPECT_EQ(o.SetPulseWidth(hb, 1000, 50), 0u);
  // The period goes out high byte first, 1000 = 0x03E8, followed by the duty of 50 = 0x32.
  EXPECT_EQ(b->commands(), (std::vector<bytes>{{0x2E, 0x03, 0xE8, 0x32}}));
  EXPECT_EQ(o.SetPulseWidth(hb, 99, 50), 13u);
  EXPECT_EQ(o.SetPulseWidth(hb, 1801, 50), 13u);
  EXPECT_EQ(o.SetPulseWidth(hb, 100, 101), 13u);
  EXPECT_EQ(b->commands().size(), 1u);  // refusals send nothing
  auto a = Attach(3);
  const int16_t ha = Open();
  EXPECT_EQ(o.SetDo(ha, 1, 1), 0u);
  EXPECT_EQ(a->outputs(), 0x02);
  // OrrinA has outputs 0 and 1 only, and it refuses pulse width with a status of its own, 63,
  // before any range matters to the caller.
  EXPECT_EQ(o.SetDo(ha, 1, 2), 13u);
  EXPECT_EQ(o.SetPulseWidth(ha, 1000, 50), 63u);
}

TEST_F(OrrinDriver, IntervalArithmeticAndRunChecks) {
  auto m = Attach(4);
  const int16_t h = Open();
  struct row {
    uint32_t us;
    uint32_t n;
    std::vector<int16_t> channels;
    uint32_t achieved;
    uint16_t timer;
  };
  // The timer runs 18 ticks to the microsecond and counts one conversion, so a frame takes timer *
  // channels ticks. 1000000 us over 1000 frames of 2 channels is 500 us each, or 9000 ticks. 71428
  // us over 7183 frames asks for 178.99 ticks, gets 179, and achieves 71431 us. A time of 0 asks
  // for the fastest: 18 ticks up to 8128 values, 180 beyond.
  const row rows[] = {
      {0, 8128, {1}, 8128, 18},
      {0, 8129, {1}, 81290, 180},
      {0, 4064, {1, 2}, 8128, 18},
      {1000000, 1000, {1, 2}, 1000000, 9000},
      {71428, 7183, {1}, 71431, 179},
      {60000000, 100, {1}, 60000000, 1800},  // the timer would pass 65535: a divider of 6000
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.us);
    EXPECT_EQ(Interval(h, r.channels, r.n, r.us), r.achieved);
    m->clear_commands();
    // The timer is read back from the unit, so each row starts a one-frame collection and stops it
    // before the next row changes the settings.
    ASSERT_EQ(o.Run(h, 1, 0), 0u);
    EXPECT_EQ(m->timer(), r.timer);
    o.Stop(h);
  }
  // Bad input: nothing changes and nothing is sent.
  uint32_t us = 1000;
  int16_t ch[3] = {1, 2, 1};
  m->clear_commands();
  EXPECT_EQ(o.SetInterval(h, nullptr, 10, ch, 1), 22u);
  EXPECT_EQ(o.SetInterval(h, &us, 0, ch, 1), 13u);
  EXPECT_EQ(o.SetInterval(h, &us, 10, ch, 0), 16u);
  // The count of 17 is larger than the array, so the driver has to refuse the count before it
  // reads any channel.
  EXPECT_EQ(o.SetInterval(h, &us, 10, ch, 17), 16u);
  EXPECT_EQ(o.SetInterval(h, &us, 10, ch, 3), 16u);  // a channel twice
  EXPECT_EQ(o.SetInterval(h, &us, 10, nullptr, 1), 16u);
  int16_t zero[1] = {0}, seventeen[1] = {17};
  EXPECT_EQ(o.SetInterval(h, &us, 10, zero, 1), 16u);
  EXPECT_EQ(o.SetInterval(h, &us, 10, seventeen, 1), 16u);
  EXPECT_TRUE(m->commands().empty());
  // The run checks, in order.
  Interval(h, {1}, 7183, 71428);  // timer 179
  // Method 1 streams, and streaming needs a timer of at least 180, so 179 is too fast whatever the
  // count.
  EXPECT_EQ(o.Run(h, 7183, 1), 43u);
  // Method 0 takes a block only up to 8128 values. One more has to stream, and the timer of 179 is
  // too fast for that.
  EXPECT_EQ(o.Run(h, 8129, 0), 43u);
  m->clear_commands();
  EXPECT_EQ(o.Run(h, 7183, 0), 0u);  // a block
  EXPECT_EQ(Last(m->commands(), 0x0D).size(), 11u);
  Interval(h, {1}, 8129, 0);  // timer 180
  m->clear_commands();
  EXPECT_EQ(o.Run(h, 8129, 1), 0u);  // streams
  EXPECT_TRUE(Has(m->commands(), {0x0A}));
  Interval(h, {1, 2}, 4064, 0);
  m->clear_commands();
  // The block limit counts values and not frames: 4064 frames of 2 channels just fit.
  EXPECT_EQ(o.Run(h, 4064, 0), 0u);  // 8128 in all: a block
  EXPECT_EQ(Last(m->commands(), 0x0D).size(), 11u);
  for (auto [n, method] : {std::pair<uint32_t, int32_t>{0, 0}, {1000011, 0}, {10, 3}, {10, -1}})
    EXPECT_EQ(o.Run(h, n, method), 13u) << n << " " << method;
  // The trigger channel is accepted here although only channels 1 and 2 are enabled. The two
  // settings are compared only when a run starts, so they can be made in either order.
  EXPECT_EQ(o.SetTrigger(h, 1, 0, 0, 3, 0, 2000, 10, 0), 0u);
  EXPECT_EQ(o.Run(h, 100, 0), 44u);  // the trigger channel is not enabled
  int16_t r = 0;
  EXPECT_EQ(o.Ready(h, nullptr), 22u);
  EXPECT_EQ(o.Ready(h, &r), 0u);
  // Trigger settings.
  EXPECT_EQ(o.SetTrigger(h, 1, 0, 0, 0, 0, 2000, 10, 0), 13u);
  EXPECT_EQ(o.SetTrigger(h, 1, 0, 0, 17, 0, 2000, 10, 0), 13u);
  EXPECT_EQ(o.SetTrigger(h, 1, 0, 0, 1, 0, 4096, 10, 0), 13u);
  EXPECT_EQ(o.SetTrigger(h, 1, 0, 0, 1, 0, 2000, 4096, 0), 13u);
  EXPECT_EQ(o.SetTrigger(h, 1, 0, 0, 1, 0, 2000, 10, 101.0f), 13u);
  EXPECT_EQ(o.SetTrigger(h, 1, 0, 0, 1, 0, 2000, 10, -101.0f), 13u);
  // A fraction beyond 100 still passes. The refusals above begin at a whole 101 in both
  // directions.
  EXPECT_EQ(o.SetTrigger(h, 1, 0, 0, 1, 0, 2000, 10, 100.9f), 0u);
  EXPECT_EQ(o.SetTrigger(h, 0, 0, 0, 99, 0, 9999, 9999, 500.0f), 0u);  // off: nothing checked
  // Hysteresis 0 counts as 1: levels 2000 and 1999 in the block command.
  EXPECT_EQ(o.SetTrigger(h, 1, 0, 0, 1, 0, 2000, 0, 0), 0u);
  Interval(h, {1}, 100, 0);
  m->set_signal([](int, uint64_t f) { return uint16_t(f < 50 ? 100 : 3000); });
  m->clear_commands();
  ASSERT_EQ(o.Run(h, 100, 0), 0u);
  const bytes block = Last(m->commands(), 0x0D);
  ASSERT_EQ(block.size(), 11u);
  // Bytes 1 and 2 carry the lower level, 0x07CF = 1999, and bytes 3 and 4 the upper one, 0x07D0 =
  // 2000, high byte first.
  EXPECT_EQ(bytes(block.begin() + 1, block.begin() + 5), (bytes{0x07, 0xCF, 0x07, 0xD0}));
}

TEST_F(OrrinDriver, BlocksWithAndWithoutATrigger) {
  auto m = Attach(4);
  const int16_t h = Open();
  // Channel 2 climbs by 10 a frame from 1 to 3991 and starts over every 400 frames, so it offers
  // both a rising and a falling edge. Channel 1 stays at 501.
  m->set_signal([](int ch, uint64_t f) { return uint16_t(ch == 2 ? 1 + (f * 10) % 4000 : 500 + ch); });
  // Without a trigger: byte 9 0xFF, byte 10 1; the values in channel order.
  Interval(h, {2, 1}, 1000, 0);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  const bytes c = Last(m->commands(), 0x0D);
  // Bytes 5 and 6 are the frames before the trigger, here 0, and bytes 7 and 8 those after it,
  // 0x03E8 = 1000.
  EXPECT_EQ(c, (bytes{0x0D, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0xFF, 1}));
  // The count sent here is in values: 1000 frames of 2 channels make 0x07D0 = 2000.
  EXPECT_EQ(Last(m->commands(), 0x3B), (bytes{0x3B, 0x07, 0xD0}));
  std::vector<int16_t> v(2000);
  uint32_t n = 1000;
  uint16_t overflow = 0xFFFF;
  uint32_t trigger = 0;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  ASSERT_EQ(n, 1000u);
  for (uint32_t f = 0; f < n; ++f) {
    ASSERT_EQ(v[2 * f], 501) << f;
    ASSERT_EQ(v[2 * f + 1], int16_t(1 + (f * 10) % 4000)) << f;
  }
  EXPECT_EQ(overflow, 0);
  // Rising through 2000 on channel 2, with the trigger in the middle.
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 2, 0, 2000, 100, -50.0f), 0u);
  m->clear_commands();
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  const bytes t = Last(m->commands(), 0x0D);
  // A delay of -50 % of 1000 frames puts 500 before the trigger. Byte 9 is 1 for a rising edge,
  // and byte 10 is the trigger channel.
  EXPECT_EQ(bytes(t.begin() + 5, t.end()), (bytes{0x01, 0xF4, 0x01, 0xF4, 1, 2}));  // pre 500, post 500
  n = 1000;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  // The trigger position is an index into the interleaved values and not a frame number: frame 500
  // times 2 channels, plus 1 because channel 2 comes second. One frame back on the same channel is
  // therefore trigger - 2.
  EXPECT_EQ(trigger, 2u * 500 + 1);
  EXPECT_GE(v[trigger], 2000);
  EXPECT_LE(v[trigger - 2], 2000);
  // The crossing of 2000 lies a tenth of a sample (2 us) before the
  // trigger sample 2001 (the one before read 1991).
  EXPECT_EQ(v[trigger], 2001);
  EXPECT_EQ(v[trigger - 2], 1991);
  int64_t ns = 1;
  EXPECT_EQ(o.GetTriggerTimeOffsetNs(h, &ns), 0u);
  // The offset is interpolated between the two samples: (2001 - 2000) / (2001 - 1991) is 0.1 of
  // the 2 us frame, 200 ns, negative because the crossing comes before the trigger sample.
  EXPECT_EQ(ns, -200);
  EXPECT_EQ(o.GetTriggerTimeOffsetNs(h, nullptr), 22u);
  // A trigger delay of +50 %: post 1500, pre 0.
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 2, 1, 2000, 100, 50.0f), 0u);
  m->clear_commands();
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  const bytes late = Last(m->commands(), 0x0D);
  // A delay of 500 frames is added to the 1000 wanted, 0x05DC = 1500 in all. Byte 9 is 0 for a
  // falling edge.
  EXPECT_EQ(bytes(late.begin() + 5, late.end()), (bytes{0, 0, 0x05, 0xDC, 0, 2}));
  // No edge: the auto-trigger forces the block after its time.
  m->set_signal([](int, uint64_t) { return uint16_t(100); });
  ASSERT_EQ(o.SetTrigger(h, 1, 1, 200, 2, 0, 2000, 100, 0), 0u);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  // The earlier blocks found their edges on their own, so the one forced trigger belongs to this
  // run.
  EXPECT_EQ(m->forced(), 1);
  // No edge and no auto-trigger: a stop aborts the wait.
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 2, 0, 2000, 100, 0), 0u);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  EXPECT_EQ(o.PingUnit(h), 39u);  // a collection runs
  m->clear_commands();
  EXPECT_EQ(o.Stop(h), 0u);
  EXPECT_TRUE(Has(m->commands(), {0xFF, 0xFF, 0xFF}));
  // Starting from 1 shows that Ready really writes the 0 after an aborted wait.
  int16_t r = 1;
  EXPECT_EQ(o.Ready(h, &r), 0u);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(o.PingUnit(h), 0u);
}

// The values a stream of these channels carries, frame by frame.
std::vector<int16_t> expected(const telva_unit& m, const std::vector<int>& ascending, uint64_t first, uint64_t frames,
                              uint64_t step = 1) {
  // The channels must be passed in ascending order, as the driver returns them that way whatever
  // order SetInterval was given. step follows a decimated stream: with 51, frame 2 is the unit's
  // frame 102. No calibration is applied, so this fits only units whose values equal their raw
  // counts.
  std::vector<int16_t> v;
  for (uint64_t f = 0; f < frames; ++f)
    for (int ch : ascending) v.push_back(int16_t(m.signal(ch, (first + f) * step) & 0x0FFF));
  return v;
}

TEST_F(OrrinDriver, StreamsEveryValueInOrder) {
  auto m = Attach(4);
  const int16_t h = Open();
  // A single collection of 20000 frames streams (more than a block holds).
  Interval(h, {3, 1}, 20000, 0);
  ASSERT_EQ(o.Run(h, 20000, 0), 0u);
  ASSERT_TRUE(WaitReady(h, 20000));
  std::vector<int16_t> v(40000);
  uint32_t n = 20000;
  uint16_t overflow = 0;
  uint32_t trigger = 0;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  ASSERT_EQ(n, 20000u);
  EXPECT_EQ(v, expected(*m, {1, 3}, 0, 20000));
  m->clear_commands();
  EXPECT_EQ(o.Stop(h), 0u);
  EXPECT_EQ(m->commands().front(), bytes{0x1A});
  EXPECT_EQ(m->commands().back(), bytes{0x1B});
  EXPECT_FALSE(m->streaming());
  EXPECT_EQ(o.Stop(h), 0u);  // an idle stream: nothing sent
  EXPECT_EQ(m->commands().back(), bytes{0x1B});

  // Handing every value over once: many reads, none lost, none twice.
  Interval(h, {2, 5}, 1000, 200000);  // timer 1800
  ASSERT_EQ(o.Run(h, 50000, 2), 0u);
  std::vector<int16_t> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The run is much longer than the 60000 values wanted, and the deadline ends the loop if the
  // stream stalls. The size check after it then fails.
  while (got.size() < 60000 && std::chrono::steady_clock::now() < until) {
    // k holds the frames there is room for on the way in and the frames delivered on the way out,
    // which may be none. It has to be set again before each read.
    uint32_t k = 5000;
    ASSERT_EQ(o.GetValues(h, v.data(), &k, &overflow, &trigger), 0u);
    got.insert(got.end(), v.begin(), v.begin() + 2 * k);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(got.size(), 60000u);
  // Comparing the whole sequence from frame 0 shows a lost, repeated or swapped value at any
  // point, also across the border between two reads.
  EXPECT_EQ(got, expected(*m, {2, 5}, 0, got.size() / 2));
  EXPECT_EQ(o.Stop(h), 0u);

  // Decimated: a divider of 50 keeps one frame in 51.
  EXPECT_EQ(Interval(h, {4}, 1000, 5000000), 5000000u);
  ASSERT_EQ(o.Run(h, 1000, 0), 0u);
  ASSERT_TRUE(WaitReady(h, 20000));
  n = 1000;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  ASSERT_EQ(n, 1000u);
  EXPECT_EQ(std::vector<int16_t>(v.begin(), v.begin() + 1000), expected(*m, {4}, 0, 1000, 51));
  EXPECT_EQ(o.Stop(h), 0u);
  // Bad reads.
  n = 0;
  EXPECT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 13u);
  n = 10;
  EXPECT_EQ(o.GetValues(h, nullptr, &n, &overflow, &trigger), 22u);
  EXPECT_EQ(o.GetValues(h, v.data(), nullptr, &overflow, &trigger), 22u);
}

TEST_F(OrrinDriver, AStreamTriggersOnItsEdgeOrItsAutoTrigger) {
  auto m = Attach(4);
  const int16_t h = Open();
  // Channel 1 rises through 2000 at frame 30000.
  m->set_signal([](int ch, uint64_t f) { return uint16_t(ch == 1 ? (f < 30000 ? 1000 : 3000) : 7); });
  Interval(h, {1, 2}, 10000, 0);
  ASSERT_EQ(o.SetTrigger(h, 1, 0, 0, 1, 0, 2000, 100, 0), 0u);
  ASSERT_EQ(o.Run(h, 10000, 0), 0u);
  ASSERT_TRUE(WaitReady(h, 20000));
  std::vector<int16_t> v(20000);
  uint32_t n = 10000, trigger = 0;
  uint16_t overflow = 0;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  ASSERT_EQ(n, 10000u);
  EXPECT_EQ(trigger, 0u);  // the trigger sample leads (no pre-trigger values)
  EXPECT_EQ(v[0], 3000);
  EXPECT_EQ(v[1], 7);
  EXPECT_EQ(o.Stop(h), 0u);
  // No edge: the auto-trigger fires after its time once the pre-trigger values are in.
  m->set_signal([](int, uint64_t) { return uint16_t(1000); });
  ASSERT_EQ(o.SetTrigger(h, 1, 1, 100, 1, 0, 2000, 100, -50.0f), 0u);
  ASSERT_EQ(o.Run(h, 10000, 0), 0u);
  ASSERT_TRUE(WaitReady(h, 20000));
  n = 10000;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  // Half of the 10000 frames come before the trigger, and channel 1 is the first of the two in
  // each frame, so the index is exactly 2 * 5000.
  EXPECT_EQ(trigger, 2u * 5000);
  EXPECT_EQ(o.Stop(h), 0u);
}

TEST_F(OrrinDriver, TriggerLevelsAreRawCountsOfTheChannelsCalibration) {
  struct row {
    uint8_t variant;
    uint16_t gain;
    int16_t offset;
    uint16_t threshold, hysteresis, direction;
    int16_t a, b;  // the levels the block command carries
  };
  // A level turns into raw counts as level * 0x4000 / gain - offset, the reverse of the
  // calibration. In the first row 1000 gives 2000 - 10 = 1990, and 1000 - 100 = 900 gives 1800 -
  // 10 = 1790. The last row fits a threshold of 1001 masked to 1000 and a hysteresis of 3 masked
  // to 0, with A then raised one above B.
  const row rows[] = {
      {4, 0x2000, 10, 1000, 100, 0, 1990, 1790},  // rising: A = threshold, B below it
      {4, 0x2000, 10, 1000, 100, 1, 2190, 1990},  // falling: B = threshold, A above it
      {4, 0x4000, 0, 0, 5, 0, 1, 0},              // B below 0 becomes 0; A raised past B
      {4, 0x4000, 0, 4095, 5, 1, 4095, 4094},     // A above the full scale; B lowered past A
      {4, 0, 10, 1000, 100, 0, 990, 890},         // a gain of 0 in the unit's record counts as 1.0
      {3, 0x2000, 10, 1001, 3, 0, 1001, 1000},    // OrrinA: no conversion, levels masked to 0xFFC
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.variant) << " gain " << r.gain << " threshold " << r.threshold);
    auto m = Attach(r.variant);
    auto e = telva_unit::make_eeprom(r.variant, "T1", "01Jan26");
    e[37] = uint8_t(r.offset), e[38] = uint8_t(uint16_t(r.offset) >> 8);
    e[69] = uint8_t(r.gain), e[70] = uint8_t(r.gain >> 8);
    telva_unit::seal(e);
    m->set_eeprom(e);
    const int16_t h = Open();
    // Alternating between 5 and 4000 gives an edge in both directions every two frames, and the
    // auto-trigger covers the rows whose levels lie at the ends of the range.
    m->set_signal([](int, uint64_t f) { return uint16_t(f % 2 ? 4000 : 5); });
    Interval(h, {1}, 100, 0);
    ASSERT_EQ(o.SetTrigger(h, 1, 1, 10, 1, r.direction, r.threshold, r.hysteresis, 0), 0u);
    ASSERT_EQ(o.Run(h, 100, 0), 0u);
    ASSERT_TRUE(WaitReady(h));
    bytes block;
    // The last block command wins, so the loop runs through the whole list.
    for (const bytes& c : m->commands())
      if (!c.empty() && c[0] == 0x0D) block = c;
    ASSERT_EQ(block.size(), 11u);
    EXPECT_EQ(int16_t(block[3] << 8 | block[4]), r.a);
    EXPECT_EQ(int16_t(block[1] << 8 | block[2]), r.b);
    EXPECT_EQ(block[9], r.direction ? 0 : 1);
    EXPECT_EQ(o.CloseUnit(h), 0u);
    bus_->detach(units_.back());
  }
}

TEST_F(OrrinDriver, CollectedValuesAreCalibratedAndMarkTheirOverflow) {
  auto m = Attach(3);  // OrrinA: the low two bits cleared, full scale 4092
  const int16_t h = Open();
  m->set_signal([](int ch, uint64_t) { return uint16_t(ch == 1 ? 4095 : ch == 2 ? 1001 : 0); });
  Interval(h, {3, 2, 1}, 10, 0);
  ASSERT_EQ(o.Run(h, 10, 0), 0u);
  ASSERT_TRUE(WaitReady(h));
  std::vector<int16_t> v(30);
  uint32_t n = 10, trigger = 0;
  uint16_t overflow = 0;
  ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
  ASSERT_EQ(n, 10u);
  EXPECT_EQ(v[0], 4092);
  EXPECT_EQ(v[1], 1000);
  EXPECT_EQ(v[2], 0);
  // Bit n - 1 stands for channel n. A value at either end of the range sets it, the low end
  // included, and channel 2 in between stays clear.
  EXPECT_EQ(overflow, 0x5);  // channels 1 and 3, at the full scale and at 0
}

TEST_F(OrrinDriver, AStreamStopEndsWhenTheUnitNeverSaysItStopped) {
  auto m = Attach(4);
  const int16_t h = Open();
  Interval(h, {1}, 20000, 0);
  ASSERT_EQ(o.Run(h, 20000, 2), 0u);
  m->never_stop(true);
  const auto t0 = std::chrono::steady_clock::now();
  // The stop gives up with 7 after a bounded wait but keeps the unit marked as collecting, so that
  // a later Stop can finish the job.
  EXPECT_EQ(o.Stop(h), 7u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(o.PingUnit(h), 39u);  // still stopping
  m->never_stop(false);
  EXPECT_EQ(o.Stop(h), 0u);  // asked again, it stops
  EXPECT_EQ(o.PingUnit(h), 0u);
  int16_t v = 0;
  EXPECT_EQ(o.GetSingle(h, 1, &v), 0u);
}

TEST_F(OrrinDriver, ASecondCallerGetsTheBusyStatusAtOnce) {
  // The first read is held inside the unit on purpose. The timeout is raised so that this request
  // does not expire before it is released.
  platform::usb::kernel::set_request_timeout(100000);
  auto m = Attach(4);
  const int16_t h = Open();
  m->hold_single(true);
  // 99 is a status no call here returns, so it stands for a first call that has not come back yet.
  std::atomic<uint32_t> first{99};
  int16_t value = 0;
  // The caller retries while the test's own probes hold the unit.
  auto single = [&] {
    uint32_t r;
    while ((r = o.GetSingle(h, 1, &value)) == 67) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    first = r;
  };
  std::thread a(single);
  // Once the first call is inside the unit, a second one is turned away.
  uint32_t s = 0;
  // The thread may not have reached the unit yet, in which case the ping succeeds. Only a 67
  // proves that the read is inside.
  for (int i = 0; i < 5000; ++i) {
    s = o.PingUnit(h);
    if (s == 67) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s, 67u);
  const auto t0 = std::chrono::steady_clock::now();
  int16_t other = 0;
  EXPECT_EQ(o.GetSingle(h, 2, &other), 67u);
  EXPECT_EQ(o.SetDo(h, 1, 0), 67u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(first.load(), 99u);  // the first is not disturbed
  m->release_single();
  // value is a plain variable written by the thread, so it may be read only after the join.
  a.join();
  EXPECT_EQ(first.load(), 0u);
  EXPECT_EQ(value, int16_t(m->signal(1, 0)));
  // A close while a call is inside waits for it, then the handle is gone.
  m->hold_single(true);
  first = 99;
  std::thread b(single);
  while (o.PingUnit(h) != 67) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // CloseUnit blocks this thread until the read ends, so the release has to come from another one.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m->release_single();
  });
  EXPECT_EQ(o.CloseUnit(h), 0u);
  b.join();
  releaser.join();
  EXPECT_EQ(first.load(), 0u);
  EXPECT_EQ(o.PingUnit(h), 3u);
}

TEST_F(OrrinDriver, AUnitUnpluggedMidStreamIsNotRespondingAndOpensAgain) {
  auto m = Attach(4);
  int16_t h = Open();
  Interval(h, {1}, 100000, 0);
  ASSERT_EQ(o.Run(h, 100000, 2), 0u);
  std::vector<int16_t> v(100000);
  uint32_t n = 0, trigger = 0;
  uint16_t overflow = 0;
  bool some = false;
  // Data has to be flowing before the unit is pulled, otherwise this would test a stream that
  // never started. A read with no new values is still a success, with n set to 0.
  for (int i = 0; i < 2000 && !some; ++i) {
    n = 1000;
    ASSERT_EQ(o.GetValues(h, v.data(), &n, &overflow, &trigger), 0u);
    some = n > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(some);
  bus_->detach(units_.back());
  uint32_t s = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads may go on succeeding for a while after the detach, so the loop waits for the first
  // status that is not 0.
  while (std::chrono::steady_clock::now() < until) {
    n = 1000;
    s = o.GetValues(h, v.data(), &n, &overflow, &trigger);
    if (s != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s, 7u);
  int16_t single = 0;
  EXPECT_EQ(o.GetSingle(h, 1, &single), 7u);
  // The handle outlives the unit and still has to be closed by the caller, which succeeds although
  // nothing is there to answer.
  EXPECT_EQ(o.CloseUnit(h), 0u);
  // Back on the bus, it opens again.
  units_.push_back(telva_unit::attach(*bus_, m));
  h = Open();
  ASSERT_NE(h, 0);
  EXPECT_EQ(o.GetSingle(h, 1, &single), 0u);
}

TEST_F(OrrinDriver, AsynchronousOpenWithProgress) {
  int16_t handle = 5, percent = -1, complete = -1;
  EXPECT_EQ(o.OpenUnitProgress(&handle, &percent, &complete), 6u);  // none started
  EXPECT_EQ(o.OpenUnitProgress(nullptr, &percent, &complete), 22u);
  int16_t status = -1;
  // Without a unit the open fails: when that is over before the start
  // returns, the start says so and holds nothing; else the progress ends
  // with no handle.
  EXPECT_EQ(o.OpenUnitAsync(&status), 0u);
  // Status 1 means that an open is under way, 0 that none is held. Which one comes here depends on
  // timing, so both ways are followed.
  if (status == 1) {
    for (int i = 0; i < 5000; ++i) {
      ASSERT_EQ(o.OpenUnitProgress(&handle, &percent, &complete), 0u);
      if (complete) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(handle, 0);
    // Percent reaches 100 for a failed open too. Only a handle of 0 tells it from a successful
    // one.
    EXPECT_EQ(percent, 100);
  } else {
    EXPECT_EQ(status, 0);
  }
  // Once the end has been reported, or the start has held nothing, there is no open left to ask
  // about.
  EXPECT_EQ(o.OpenUnitProgress(&handle, &percent, &complete), 6u);
  Attach(4);
  EXPECT_EQ(o.OpenUnitAsync(&status), 0u);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(o.OpenUnitAsync(&status), 5u);  // one at a time
  int16_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(o.OpenUnitProgress(&handle, &percent, &complete), 0u);
    // The percentage may stand still but must not fall, and the handle stays 0 until the open is
    // complete.
    EXPECT_GE(percent, last);
    last = percent;
    if (complete) break;
    EXPECT_EQ(handle, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(o.Line(handle, 3), "OrrinB");
  EXPECT_EQ(o.OpenUnitProgress(&handle, &percent, &complete), 6u);  // let go
}

TEST_F(OrrinDriver, TheLibrarysDetachClosesEveryUnit) {
  auto a = Attach(4);
  auto b = Attach(3);
  ASSERT_EQ(Open(), 1);
  ASSERT_EQ(Open(), 2);
  EXPECT_TRUE(a->converting() && b->converting());
  // Neither unit was closed by its handle, so it is the unloading that has to stop both
  // converters.
  o.Free();
  EXPECT_FALSE(a->converting());
  EXPECT_FALSE(b->converting());
  // The claims went with them: a new load opens both again.
  ASSERT_TRUE(o.Load());
  // The reloaded library starts with an empty table, so the numbering begins at 1 again.
  EXPECT_EQ(Open(), 1);
  EXPECT_EQ(Open(), 2);
}

}  // namespace
