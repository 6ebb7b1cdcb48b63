// The Quarn register model, driven through the port kernel driver's
// requests: its power from the data register, the request of each model,
// late readings, volts of each model and its simulation-file line.
#include "sim/parallel/families/quarn.h"

#include <gtest/gtest.h>

#include "sim/parallel/families/test_rig.h"
#include "sim/parallel/sim_file.h"

namespace {

namespace sp = sim::parallel;
namespace pp = platform::parport;
using sp::testing::lpt_rig;

constexpr uint32_t QA = pp::IOCTL_PORT_CONVERT_QUARN_A, QB = pp::IOCTL_PORT_CONVERT_QUARN_B;

// Rows whose request does not match the model expect 0xFFFF, and the single comparison on
// complaints() checks both that they complain and that the matching rows do not.
TEST(QuarnModel, EachModelAnswersItsOwnRequestOncePowered) {
  struct row {
    uint16_t model;
    uint32_t request;
    uint16_t reading;
  };
  const row rows[] = {
      {10, QA, 200}, {40, QA, 200}, {12, QB, 3000}, {42, QB, 3000},
      {10, QB, 0xFFFF}, {42, QA, 0xFFFF}, {12, pp::IOCTL_PORT_CONVERT_DRAVO, 0xFFFF},
  };
  for (const row& r : rows) {
    auto m = std::make_shared<sp::quarn_unit>(r.model);
    lpt_rig rig(m);
    rig.write(0, 254);
    EXPECT_TRUE(m->powered());
    // The first reply is 0 even for a refused request, because the result of a conversion only
    // comes back with the next one.
    EXPECT_EQ(rig.convert(r.request, 0x12, 0x34, 0x56), 0);  // the bytes are not looked at
    EXPECT_EQ(rig.convert(r.request, 0), r.reading) << r.model;
    EXPECT_EQ(m->complaints().empty(), r.reading != 0xFFFF) << r.model;
  }
}

TEST(QuarnModel, WithoutTwoHundredFiftyFourOnTheDataLinesItReadsAllOnes) {
  auto m = std::make_shared<sp::quarn_unit>(12);
  lpt_rig rig(m);
  rig.convert(QB, 0);
  EXPECT_EQ(rig.convert(QB, 0), 0xFFFF);
  // Each of the two unpowered requests complains on its own, although only the second reply shows
  // the all-ones reading.
  EXPECT_EQ(m->complaints().size(), 2u);
  rig.write(0, 254);
  // This reply still belongs to the last unpowered request, so it is dropped before the reading is
  // checked.
  rig.convert(QB, 0);
  EXPECT_EQ(rig.convert(QB, 0), 3000);
  // A conversion's own data writes do not take the power away.
  EXPECT_EQ(rig.convert(QB, 0), 3000);
  rig.write(0, 0);
  EXPECT_FALSE(m->powered());
  rig.convert(QB, 0);
  EXPECT_EQ(rig.convert(QB, 0), 0xFFFF);
}

TEST(QuarnModel, VoltsOfEachModelTurnIntoTheReadingTheDriverTurnsBack) {
  struct row {
    uint16_t model;
    double volts;
    uint16_t reading;
  };
  // Half counts round up: model 10 at 2.5 V is 127.5 and becomes 128. Model 40 reaches only 127 +
  // 127 = 254 at 5 V, and 9 V on model 42 is clamped to full scale.
  const row rows[] = {
      {10, 5.0, 255}, {10, 0.0, 0},  {10, 2.5, 128},   {40, 0.0, 127}, {40, 5.0, 254}, {40, -5.0, 0},
      {12, 5.0, 4095}, {12, 1.0, 819}, {42, 0.0, 2047}, {42, -5.0, 0},  {42, 2.5, 3071}, {42, 9.0, 4095},
  };
  for (const row& r : rows) {
    auto m = std::make_shared<sp::quarn_unit>(r.model);
    m->set_volts(r.volts);
    EXPECT_EQ(m->level(0), r.reading) << r.model << " " << r.volts;
  }
}

TEST(QuarnModel, ARampWrapsAtTheModelsScale) {
  auto m = std::make_shared<sp::quarn_unit>(40);
  m->set_level(0, 250);
  m->set_ramp(3);
  lpt_rig rig(m);
  rig.write(0, 254);
  rig.convert(QA, 0);
  EXPECT_EQ(rig.convert(QA, 0), 250);
  EXPECT_EQ(rig.convert(QA, 0), 253);
  EXPECT_EQ(rig.convert(QA, 0), 0);  // 256 mod 256
  // The fourth conversion is counted although its reading has not been handed back yet.
  EXPECT_EQ(m->conversions(), 4u);
}

TEST(QuarnModel, ItsSimulationFileLineNamesTheModel) {
  sp::plan plan;
  std::string error;
  ASSERT_TRUE(sp::parse_sim_text("parallel LPT1 unit=quarn model=40 ch0=99\n", plan, error)) << error;
  auto sim = sp::simulation::start(plan);
  auto m = std::dynamic_pointer_cast<sp::quarn_unit>(sim->the_board()->port(1)->unit());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->model(), 40);
  EXPECT_EQ(m->full_scale(), 255);
  EXPECT_EQ(m->level(0), 99);
  sp::board::uninstall();
  // Model 11 does not exist and the Quarn has no channel 1, so both lines must be refused.
  for (const char* text : {"parallel LPT1 unit=quarn model=11\n", "parallel LPT1 unit=quarn ch1=5\n"})
    EXPECT_FALSE(sp::parse_sim_text(text, plan, error)) << text;
  // Only the message of the last refused line is still in error here.
  EXPECT_NE(error.find("not a channel level: ch1=5"), std::string::npos) << error;
}

}  // namespace
