// The register model: its registers, its log and its counter.
#include "sim/parallel/sim_parallel.h"

#include <gtest/gtest.h>

namespace {

namespace sp = sim::parallel;

// A unit that answers on status what the PC last wrote to data.
struct echo_family : sp::family {
  void on_write(sp::lpt_port& p, int reg, uint8_t v) override {
    if (reg == 0) p.set_status(uint8_t(v & 0xF8));
  }
};

TEST(ParallelModel, RegistersLogAndFamilyMeetAtTheBaseAddress) {
  sp::board b;
  auto p = b.port(1);
  p->set_counter(sp::counter_mode::stepped, 500, 0, 3);
  p->plug(std::make_shared<echo_family>());
  p->write(0x378, 0xA5);
  p->counter();
  p->write(0x37A, 0x04);
  p->write(0x379, 0x11);  // the status register is read only
  p->write(0x37B, 0x22);  // beyond the port
  EXPECT_EQ(p->read(0x378), 0xA5);
  EXPECT_EQ(p->read(0x379), 0xA0);
  EXPECT_EQ(p->read(0x37A), 0x04);
  EXPECT_EQ(p->read(0x37B), 0xFF);
  const auto log = p->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].time, 500u);
  EXPECT_EQ(log[1].time, 503u);
  EXPECT_EQ(log[2].address, 0x379);
  p->set_log_limit(2);
  for (int i = 0; i < 5; ++i) p->write(0x378, uint8_t(i));
  ASSERT_EQ(p->log().size(), 2u);
  EXPECT_EQ(p->log()[1].value, 4);
  p->clear_log();
  EXPECT_TRUE(p->log().empty());
  // LPT2 and LPT3 are not there until a base address is given.
  EXPECT_EQ(b.port(2)->base_address(), 0);
  b.port(2)->write(0, 1);
  EXPECT_TRUE(b.port(2)->log().empty());
  EXPECT_EQ(b.port(0), nullptr);
  EXPECT_EQ(b.port(4), nullptr);
}

}  // namespace
