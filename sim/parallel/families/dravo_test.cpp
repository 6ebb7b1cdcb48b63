// The Dravo register model, driven through the port kernel driver's
// requests: the power-up pulse and accessory sense, the range shift
// register, channel control bytes, readings on their ranges, the late
// readings, faults and its simulation-file line.
#include "sim/parallel/families/dravo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/parallel/families/test_rig.h"
#include "sim/parallel/sim_file.h"

namespace {

namespace sp = sim::parallel;
namespace pp = platform::parport;
using sp::testing::lpt_rig;

constexpr uint32_t D = pp::IOCTL_PORT_CONVERT_DRAVO, DA = pp::IOCTL_PORT_CONVERT_DRAVO_ADAPTER;

// The range byte shifted in as the driver does: most significant bit first,
// each bit on data bit 4 and clocked by bit 6, then idle and idle + 0x10.
void shift_range(lpt_rig& rig, uint8_t idle, uint8_t byte, int bits = 8) {
  // With idle 0x0F and byte 0x24 the first bit, 0, is written as 0x0F then 0x4F, and the third, 1,
  // as 0x1F then 0x5F. Fewer than eight bits drops the high ones, since the loop starts at bit
  // bits - 1.
  for (int i = bits - 1; i >= 0; --i) {
    const uint8_t v = uint8_t(idle + (((byte >> i) & 1) ? 0x10 : 0));
    rig.write(0, v);
    rig.write(0, uint8_t(v + 0x40));
  }
  // These two writes are the load. The first must have bits 4 and 6 clear right after a clock,
  // which never happens ahead of a lone bit 4 while bits are being shifted.
  rig.write(0, idle);
  rig.write(0, uint8_t(idle + 0x10));
}

// 2048 + floor(mV x 2047.5 / range + 1/2), clamped.
uint16_t expected(double mv, double range) {
  const double v = 2048 + std::floor(mv * 2047.5 / range + 0.5);
  return uint16_t(std::fmin(std::fmax(v, 0), 4095));
}

TEST(DravoModel, StatusBitThreeSensesTheAccessoryByTheControlRegister) {
  struct row {
    bool accessory;
    uint8_t control;
    bool bit3;
  };
  // Both control values are tried on both units, because a status bit stuck high or low would
  // satisfy half of the rows.
  const row rows[] = {{false, 2, true}, {false, 4, false}, {true, 2, false}, {true, 4, true}};
  for (const row& r : rows) {
    auto m = std::make_shared<sp::dravo_unit>(r.accessory);
    lpt_rig rig(m);
    rig.write(0, 0x0F);
    rig.write(2, r.control);
    EXPECT_EQ((rig.read(1) & 0x08) != 0, r.bit3) << r.accessory << " " << int(r.control);
    EXPECT_TRUE(m->complaints().empty());
  }
}

TEST(DravoModel, ThePowerUpPulseIsCountedAndAUnitThatNeedsItWaitsForIt) {
  auto m = std::make_shared<sp::dravo_unit>(false, true);
  lpt_rig rig(m);
  // A conversion returns the result of the request before it, so the first answer is thrown away
  // and the second is the one checked. The other tests prime their readings the same way.
  rig.convert(D, 0x1F);
  EXPECT_EQ(rig.convert(D, 0x1F), 0xFFFF);
  // Data 0 has to be on the port before control 0x0B; the two writes after it go back to idle.
  rig.write(0, 0);
  rig.write(2, 0x0B);
  rig.write(0, 0x0F);
  rig.write(2, 4);
  EXPECT_EQ(m->power_pulses(), 1u);
  rig.convert(D, 0x1F);
  EXPECT_EQ(rig.convert(D, 0x1F), expected(1000, 5000));
  EXPECT_TRUE(m->complaints().empty());
  // A pulse without data 0 first is not one.
  rig.write(2, 0x0B);
  // The last data written was 0x0F, so the count stays at 1 and the write is a complaint instead.
  EXPECT_EQ(m->power_pulses(), 1u);
  EXPECT_EQ(m->complaints().size(), 1u);
}

TEST(DravoModel, TheRangeByteIsShiftedInAndSetsBothChannelsRanges) {
  struct row {
    bool accessory;
    uint8_t byte;
    uint32_t a, b;
  };
  // Column a goes through all nine ranges. 0xD6 and 0x8D put the same nibble on either channel:
  // 2000 mV on A, 100 mV on B.
  const row rows[] = {
      {false, 0x24, 500, 10000},  // 500 on A, 10000 on B
      {false, 0x00, 5000, 5000},
      {true, 0x39, 50, 50},
      {true, 0xFF, 200, 200},
      {false, 0xAC, 1000, 1000},
      {false, 0xD6, 2000, 20000},
      {true, 0xCE, 20000, 2000},
      {false, 0x8D, 10000, 100},
      {false, 0xB0, 100, 5000},
  };
  for (const row& r : rows) {
    auto m = std::make_shared<sp::dravo_unit>(r.accessory);
    lpt_rig rig(m);
    const uint8_t idle = r.accessory ? 0x07 : 0x0F;
    shift_range(rig, idle, r.byte);
    EXPECT_EQ(m->range_byte(), r.byte);
    EXPECT_EQ(m->range_mv(0), r.a) << int(r.byte);
    EXPECT_EQ(m->range_mv(1), r.b) << int(r.byte);
    EXPECT_EQ(m->loads(), 1u);
    // The streamed text is evaluated only when the check fails, so an empty list is not indexed.
    EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
    // The readings follow the ranges.
    rig.convert(r.accessory ? DA : D, uint8_t(idle + 0x10));
    // This request names B but returns A's reading, asked for just above; the next one returns
    // B's.
    EXPECT_EQ(rig.convert(r.accessory ? DA : D, uint8_t(idle + 0x30)), expected(1000, r.a)) << int(r.byte);
    EXPECT_EQ(rig.convert(r.accessory ? DA : D, uint8_t(idle + 0x30)), expected(-500, r.b)) << int(r.byte);
  }
}

TEST(DravoModel, AShortShiftOrANibbleOfNoRangeIsAComplaint) {
  auto m = std::make_shared<sp::dravo_unit>();
  lpt_rig rig(m);
  // The bit left out is the leading 0 of 0x24, so the value loaded is still 0x24 with two good
  // nibbles, and the bit count is the only complaint.
  shift_range(rig, 0x0F, 0x24, 7);
  ASSERT_EQ(m->complaints().size(), 1u);
  EXPECT_NE(m->complaints()[0].find("7 bits"), std::string::npos);
  m->clear_complaints();
  shift_range(rig, 0x0F, 0x17);  // neither 1 (A) nor 7 (B) is a range
  // One complaint for each nibble; all eight bits were sent, so the count adds none.
  EXPECT_EQ(m->complaints().size(), 2u);
  EXPECT_EQ(m->range_mv(0), 5000u);
  EXPECT_EQ(m->range_mv(1), 5000u);
}

TEST(DravoModel, ControlBytesNameTheChannelsAndTheRequestTheAccessory) {
  struct row {
    bool accessory;
    uint32_t request;
    uint8_t control;
    uint16_t reading;
  };
  const row rows[] = {
      {false, D, 0x1F, expected(1000, 5000)},
      {false, D, 0x3F, expected(-500, 5000)},
      {true, DA, 0x17, expected(1000, 5000)},
      {true, DA, 0x37, expected(-500, 5000)},
      {false, DA, 0x1F, 0xFFFF},  // the accessory's request on a unit without it
      {true, D, 0x17, 0xFFFF},
      {false, D, 0x17, 0xFFFF},   // the accessory's control byte
      {true, DA, 0x1F, 0xFFFF},
      {false, pp::IOCTL_PORT_CONVERT_QUARN_A, 0x1F, 0xFFFF},
  };
  for (const row& r : rows) {
    auto m = std::make_shared<sp::dravo_unit>(r.accessory);
    lpt_rig rig(m);
    rig.convert(r.request, r.control);
    EXPECT_EQ(rig.convert(r.request, r.control), r.reading) << r.accessory << " " << int(r.control);
    // Each refused row reads 0xFFFF and must have complained; each accepted one must not have.
    EXPECT_EQ(m->complaints().empty(), r.reading != 0xFFFF);
  }
}

TEST(DravoModel, BothChannelsByBThenARequestsAnswerAThenB) {
  auto m = std::make_shared<sp::dravo_unit>();
  m->set_level(0, 3000);
  m->set_level(1, 1000);
  lpt_rig rig(m);
  // Primes the chain: from here every request collects the result of the one before, so
  // alternating B and A gets both channels without a wasted conversion.
  rig.convert(D, 0x1F);  // A selected
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.convert(D, 0x3F), 3000);  // the B request: A's reading
    EXPECT_EQ(rig.convert(D, 0x1F), 1000);  // the A request: B's reading
  }
  // A was converted once to prime and three times in the loop. The last of these is counted
  // although its reading was never collected.
  EXPECT_EQ(m->conversions(0), 4u);
  EXPECT_EQ(m->conversions(1), 3u);
}

TEST(DravoModel, InputsMoveAndReadingsClampAtTheScale) {
  auto m = std::make_shared<sp::dravo_unit>();
  lpt_rig rig(m);
  // A's nibble 0xA and B's 0xC both stand for 1000 mV.
  shift_range(rig, 0x0F, 0xAC);  // 1000 mV on both
  struct row {
    double mv;
    uint16_t reading;
  };
  // 500 mV is 1023.75 + 0.5, so 1024 above the middle. 1000 mV would be 4096 and is clamped, while
  // -1000 mV is exactly -2047 and gives 1, so the scale is not symmetric. 0.25 mV is just over
  // half a count and rounds up.
  const row rows[] = {{0, 2048}, {500, 3072}, {1000, 4095}, {-1000, 1}, {-2000, 0}, {0.25, 2049}};
  for (const row& r : rows) {
    m->set_input_mv(0, r.mv);
    // Converted twice after the input moves; a single request would return a reading of the
    // previous row's input.
    rig.convert(D, 0x1F);
    EXPECT_EQ(rig.convert(D, 0x1F), r.reading) << r.mv;
  }
}

TEST(DravoModel, AStoppedUnitDrivesStatusHighAndReadsAllOnes) {
  auto m = std::make_shared<sp::dravo_unit>();
  lpt_rig rig(m);
  m->set_answering(false);
  rig.write(2, 4);
  // An answering unit without the accessory would give 0x77 for control 4.
  EXPECT_EQ(rig.read(1), 0xFF);
  rig.convert(D, 0x1F);
  EXPECT_EQ(rig.convert(D, 0x1F), 0xFFFF);
}

TEST(DravoModel, ItsSimulationFileLineTakesTheAccessoryAndThePulse) {
  sp::plan plan;
  std::string error;
  ASSERT_TRUE(sp::parse_sim_text("parallel LPT1 unit=dravo accessory pulse ch1=100\n", plan, error)) << error;
  auto sim = sp::simulation::start(plan);
  auto m = std::dynamic_pointer_cast<sp::dravo_unit>(sim->the_board()->port(1)->unit());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->accessory());
  EXPECT_EQ(m->level(1), 100);
  // 15 µs is the conversion time with the accessory; without it this would be 10.
  EXPECT_EQ(m->conversion_us(), 15u);
  sp::board::uninstall();
  // The unit has channels 0 and 1 only, and accessory is a bare word that takes no value.
  for (const char* text : {"parallel LPT1 unit=dravo ch2=5\n", "parallel LPT1 unit=dravo accessory=1\n"})
    EXPECT_FALSE(sp::parse_sim_text(text, plan, error)) << text;
}

}  // namespace
