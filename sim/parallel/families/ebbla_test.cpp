// The Ebbla register model, driven through the port kernel driver's
// requests: its fourteen multiplexer codes answered at once, the reference
// channel, the detect channels of plugged resistors, the digital output and
// the LED, faults and its simulation-file line.
#include "sim/parallel/families/ebbla.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/parallel/families/test_rig.h"
#include "sim/parallel/sim_file.h"

namespace {

namespace sp = sim::parallel;
namespace pp = platform::parport;
using sp::testing::lpt_rig;

constexpr uint32_t E = pp::IOCTL_PORT_CONVERT_EBBLA;

TEST(EbblaModel, EachCodeReadsItsChannelAtOnce) {
  struct row {
    uint8_t code;
    uint16_t reading;
  };
  // The rows run in channel order, 1 to 14. Nothing is plugged here, so both detect channels, 0x20
  // and 0x40, read 4095.
  const row rows[] = {
      {0xE0, 400},  {0x10, 800},  {0x90, 1200}, {0x50, 1600}, {0x60, 2000}, {0x80, 2400}, {0x00, 2800},
      {0xA0, 1000}, {0xC0, 3000}, {0x20, 4095}, {0x40, 4095}, {0xD0, 2047}, {0x30, 1024}, {0xB0, 3071},
      {0x70, 0xFFFF},  // no channel
  };
  auto m = std::make_shared<sp::ebbla_unit>();
  lpt_rig rig(m);
  for (const row& r : rows) EXPECT_EQ(rig.convert(E, r.code), r.reading) << int(r.code);
  ASSERT_EQ(m->complaints().size(), 1u);
  EXPECT_NE(m->complaints()[0].find("0x70"), std::string::npos);
  // Fifteen requests went out but fourteen count: the code without a channel is answered with
  // 0xFFFF and is not counted as a conversion.
  EXPECT_EQ(m->conversions(), 14u);
}

TEST(EbblaModel, OtherRequestsAndControlBytesAreComplaints) {
  struct row {
    uint32_t request;
    uint8_t b1, b2;
    uint16_t reading;
    size_t complaints;
  };
  // A wrong output byte or a nonzero last byte costs one complaint yet still gives the channel's
  // 2047. The request of another family gives 0xFFFF.
  const row rows[] = {
      {E, 0, 0, 2047, 0},
      {E, 1, 0, 2047, 1},  // the output is off
      {E, 2, 0, 2047, 1},
      {E, 0, 8, 2047, 1},
      {pp::IOCTL_PORT_CONVERT_TELVA_A, 0, 0, 0xFFFF, 1},
  };
  for (const row& r : rows) {
    auto m = std::make_shared<sp::ebbla_unit>();
    lpt_rig rig(m);
    // The output is written as off before converting, so that an output byte of 1 contradicts what
    // the unit was last told.
    rig.write(0, 0xCE);
    EXPECT_EQ(rig.convert(r.request, 0xD0, r.b1, r.b2), r.reading);
    EXPECT_EQ(m->complaints().size(), r.complaints) << int(r.b1) << " " << int(r.b2);
  }
}

TEST(EbblaModel, TheReferenceTakesLevelsAcrossItsBand) {
  // The band is 2038 to 2056, so 2037 and 2057 lie one step outside it. The model must return them
  // unaltered too.
  for (uint16_t level : {2037, 2038, 2047, 2056, 2057}) {
    auto m = std::make_shared<sp::ebbla_unit>();
    m->set_level(12, level);
    lpt_rig rig(m);
    rig.convert(E, 0xD0);
    EXPECT_EQ(rig.convert(E, 0xD0), level);
  }
}

// The identification the driver makes of a detect reading: r = m x 100 /
// (4095 - m), then the nearest entry of its table, from a candidate 1000.
int identify(uint16_t m) {
  static const int table[] = {330, 220, 150, 120, 110, 100, 91, 82, 75, 68, 62, 56, 51, 47, 43, 39, 36,
                              33,  30,  27,  24,  22,  20,  18, 16, 15, 13, 11, 10, 7,  5,  3,  2,  1};
  // This keeps 4095 from reaching the division below, where the divisor would be zero. The largest
  // resistor, 330, reads 3143 and stays well under the limit.
  if (m >= 4000) return 10000;
  const int r = int(uint32_t(m) * 100 / (4095 - m));
  // The comparison is strict, so a tie keeps the earlier candidate: r = 665 is 335 away from both
  // 1000 and 330 and stays 1000.
  int best = 1000;
  for (int t : table)
    if (std::abs(t - r) < std::abs(best - r)) best = t;
  return best;
}

// The rounding up in detect_reading matters here. For 3 kilohms 4095 x 3 / 103 is 119.27: a
// reading of 120 gives 3 back, while 119 would truncate to 2, which is also in the table.
TEST(EbblaModel, DetectChannelsFollowThePluggedResistors) {
  const int32_t resistors[] = {330, 220, 150, 120, 110, 100, 91, 82, 75, 68, 62, 56, 51, 47, 43, 39, 36,
                               33,  30,  27,  24,  22,  20,  18, 16, 15, 13, 11, 10, 7,  5,  3,  2,  1};
  auto m = std::make_shared<sp::ebbla_unit>();
  // Socket 2 keeps its 330 through the whole loop, which shows that changing socket 1 leaves
  // channel 11 alone.
  m->plug_sensor(2, 330);
  lpt_rig rig(m);
  for (int32_t kohm : resistors) {
    m->plug_sensor(1, kohm);
    const uint16_t d1 = rig.convert(E, 0x20);
    EXPECT_EQ(d1, sp::ebbla_unit::detect_reading(kohm));
    EXPECT_EQ(identify(d1), kohm) << kohm << " kilohms read " << d1;
    EXPECT_EQ(rig.convert(E, 0x40), sp::ebbla_unit::detect_reading(330));
  }
  EXPECT_EQ(sp::ebbla_unit::detect_reading(150), 2457);
  m->plug_sensor(1, sp::ebbla_unit::nothing_plugged);
  EXPECT_EQ(rig.convert(E, 0x20), 4095);
  EXPECT_EQ(identify(4095), 10000);
}

TEST(EbblaModel, TheDigitalOutputAndTheLedFollowTheRegisters) {
  struct row {
    int reg;
    uint8_t value;
    bool out, led, complaint;
  };
  const row rows[] = {
      {0, 0xCF, true, false, false}, {0, 0xCE, false, false, false}, {0, 0x01, false, false, true},
      {2, 4, false, true, false},    {2, 6, false, false, false},    {2, 0, false, false, true},
  };
  // A fresh unit for each row keeps one row's output, LED or complaints from leaking into the
  // next.
  for (const row& r : rows) {
    auto m = std::make_shared<sp::ebbla_unit>();
    lpt_rig rig(m);
    rig.write(r.reg, r.value);
    EXPECT_EQ(m->digital_output(), r.out) << int(r.value);
    EXPECT_EQ(m->led(), r.led) << int(r.value);
    EXPECT_EQ(!m->complaints().empty(), r.complaint) << int(r.value);
  }
  // The conversions carry the output; their own register writes change nothing.
  auto m = std::make_shared<sp::ebbla_unit>();
  lpt_rig rig(m);
  rig.write(0, 0xCF);
  rig.write(2, 4);
  // The output byte is 1 to agree with the 0xCF written above; a 0 would contradict it.
  rig.convert(E, 0xE0, 1);
  EXPECT_TRUE(m->digital_output());
  EXPECT_TRUE(m->led());
  EXPECT_TRUE(m->complaints().empty());
}

TEST(EbblaModel, AStoppedOrUnpluggedUnitReadsAllOnes) {
  auto m = std::make_shared<sp::ebbla_unit>();
  lpt_rig rig(m);
  m->set_answering(false);
  EXPECT_EQ(rig.convert(E, 0xD0), 0xFFFF);
  EXPECT_EQ(rig.read(1), 0xFF);
  // Answering again is enough to bring the readings back, without plugging the unit in anew.
  m->set_answering(true);
  EXPECT_EQ(rig.convert(E, 0xD0), 2047);
  rig.port().plug(nullptr);
  EXPECT_EQ(rig.convert(E, 0xD0), 0xFFFF);
}

TEST(EbblaModel, ItsSimulationFileLinePlugsTheSockets) {
  sp::plan plan;
  std::string error;
  ASSERT_TRUE(sp::parse_sim_text("parallel LPT1 unit=ebbla ext1=330 ext2=none ch12=2056 pipelined\n", plan, error))
      << error;
  auto sim = sp::simulation::start(plan);
  // The board counts its ports from 1, while device_name below counts from 0; both mean LPT1 here.
  auto m = std::dynamic_pointer_cast<sp::ebbla_unit>(sim->the_board()->port(1)->unit());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sensor(1), 330);
  EXPECT_EQ(m->sensor(2), sp::ebbla_unit::nothing_plugged);
  EXPECT_EQ(m->level(12), 2056);
  // Its readings answer their own request, whatever the line says.
  const pp::handle h = pp::open(pp::device_name(0));
  // One buffer serves as request and reply. Byte 2 is the code of channel 12, and the reading
  // comes back in bytes 4 and 5, low byte first.
  uint8_t r[8] = {0x78, 0x03, 0xD0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(pp::io_control(h, E, r, 8, r, 8, nullptr));
  EXPECT_EQ(r[4] | r[5] << 8, 2056);
  pp::close(h);
  // The handle is closed before the board goes. The checks after this only parse text and need no
  // board.
  sp::board::uninstall();
  EXPECT_FALSE(sp::parse_sim_text("parallel LPT1 unit=ebbla ext1=big\n", plan, error));
  EXPECT_NE(error.find("ext1 is a resistor in kilohms or none: big"), std::string::npos) << error;
}

}  // namespace
