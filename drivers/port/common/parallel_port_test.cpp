// The port drivers' access layer against the register model: the open
// sequence and its statuses, the primitives, the conversion routines of
// both Windows families and the shared unit-information texts.
#include "drivers/port/common/parallel_port.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "platform/sysinfo/sysinfo.h"
#include "sim/parallel/sim_parallel.h"

namespace {

namespace par = port::parallel;
namespace pp = platform::parport;
namespace sp = sim::parallel;

class AccessLayer : public ::testing::Test {
 protected:
  void SetUp() override { board_ = sp::board::install(); }
  void TearDown() override {
    platform::sysinfo::set_version({});
    sp::board::uninstall();
  }
  std::shared_ptr<sp::board> board_;
};

TEST_F(AccessLayer, InvalidPortsFailWithoutTouchingAnyDriver) {
  board_->set_driver_missing(true);  // an open that reached the driver would give status 2
  par::access a;
  for (int port : {0, -1, 4, 100, 111, 32767}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(a.is_valid(port));
    EXPECT_FALSE(a.open(port));
    EXPECT_EQ(a.port_status(port), par::status_not_opened);
    EXPECT_EQ(a.driver_name(), "");
  }
  EXPECT_TRUE(a.is_valid(101));
  EXPECT_TRUE(a.is_valid(110));
  par::config pellar;
  pellar.last_adapter_port = 107;
  EXPECT_FALSE(par::access(pellar).is_valid(108));
}

TEST_F(AccessLayer, TheOpenStatusesAndTheirTexts) {
  {
    board_->set_driver_missing(true);
    par::access a;
    EXPECT_FALSE(a.open(1));
    EXPECT_EQ(a.port_status(1), par::status_driver_not_found);
    EXPECT_EQ(a.status_text(1), "vesk.sys not found");
    EXPECT_EQ(a.version_text(), "");
    board_->set_driver_missing(false);
  }
  {
    par::access a;
    EXPECT_FALSE(a.open(2));  // LPT2 has base address 0
    EXPECT_EQ(a.port_status(2), par::status_lpt_not_found);
    EXPECT_EQ(a.status_text(2), "LPT2 not found");
    EXPECT_EQ(a.version_text(), "vesk.sys V1.2");
    EXPECT_TRUE(a.open(1));
    EXPECT_EQ(a.lpt_base(), 0x378);
    EXPECT_EQ(a.status_address(), 0x379);
    EXPECT_EQ(a.control_address(), 0x37A);
    a.set_port_status(1, 7);
    EXPECT_EQ(a.status_text(1), "");  // the driver's own code
    a.close(1);
    EXPECT_EQ(a.port_status(1), par::status_not_opened);
    EXPECT_EQ(a.status_text(1), "Port not opened");
    EXPECT_FALSE(a.make_current(1));
  }
  {
    board_->set_driver_version(0);
    par::access a;
    EXPECT_TRUE(a.open(1));  // no minimum: any version is taken
    EXPECT_EQ(a.version_text(), "");
  }
  {
    board_->set_driver_version(0x0102);
    par::config c;
    c.minimum_version = 0x0103;
    par::access a(c);
    EXPECT_FALSE(a.open(1));
    EXPECT_EQ(a.status_text(1), "vesk.sys is too old (V1.2)");
  }
}

TEST_F(AccessLayer, PrimitivesAndConversionsReachThePortThroughTheKernelDriversRequests) {
  auto lpt1 = board_->port(1);
  lpt1->set_frequency(2000000);
  lpt1->set_counter(sp::counter_mode::stepped, 0xFFFFFFFE, 5, 1);
  lpt1->plug(std::make_shared<sp::function_family>([](uint32_t code, const uint8_t* c) {
    return uint16_t(code == pp::IOCTL_PORT_CONVERT_DRAVO ? 0x800 + c[0] : 1);
  }));
  par::access a;
  ASSERT_TRUE(a.open(1));
  EXPECT_EQ(a.port_mode(1), par::mode_kernel);
  EXPECT_EQ(a.counter_frequency(), 2000000u);
  EXPECT_EQ(a.port_read_counter(), 0xFFFFFFFEu);
  a.port_write_byte(0x37A, 0x0B);
  EXPECT_EQ(a.port_read_byte(0x37A), 0x0B);
  a.set_conversion(pp::IOCTL_PORT_CONVERT_DRAVO, 22);
  a.convert(0x1F);
  EXPECT_EQ(a.last_reading(), 0x81F);
  EXPECT_EQ(a.last_time(), 0xFFFFFFFFu);  // after the counter read's step
  a.convert(0x2F);
  EXPECT_EQ(a.last_reading(), 0x82F);
  EXPECT_EQ(a.last_time(), 5u);  // across the wrap: a read's step and a conversion's
  // A request that fails leaves the last reading and time as they were.
  lpt1->set_gone(true);
  a.convert(0x3F);
  EXPECT_EQ(a.last_reading(), 0x82F);
  EXPECT_EQ(a.last_time(), 5u);
}

TEST_F(AccessLayer, TheOlderFamilyGoesThroughTheVxdsVirtualPorts) {
  platform::sysinfo::set_version({4, 10, false});
  auto lpt1 = board_->port(1);
  lpt1->set_frequency(3000000);
  lpt1->set_counter(sp::counter_mode::stepped, 100, 0, 10);
  lpt1->plug(std::make_shared<sp::function_family>([](uint32_t code, const uint8_t* c) {
    return uint16_t(code == pp::IOCTL_PORT_CONVERT_EBBLA ? c[0] * 16 + c[1] : 0);
  }));
  par::access a;
  ASSERT_TRUE(a.open(1));
  EXPECT_EQ(a.port_mode(1), par::mode_vxd);
  EXPECT_EQ(a.driver_name(), "vesk.vxd");
  EXPECT_EQ(a.counter_frequency(), pp::vxd_counter_frequency);  // whatever the port's own
  EXPECT_EQ(a.vxd_io_base(), 0xD000);
  EXPECT_EQ(a.lpt_base(), 0x378);
  a.set_conversion(pp::IOCTL_PORT_CONVERT_EBBLA, 32);
  a.convert(3, 4, 0);
  EXPECT_EQ(a.last_reading(), 3 * 16 + 4);
  EXPECT_EQ(a.last_time(), 110u);  // the counter read after the conversion, which read it first
  a.port_write_byte(0x378, 0xCF);
  EXPECT_EQ(lpt1->data(), 0xCF);
  EXPECT_EQ(a.port_read_byte(0x378), 0xCF);
  EXPECT_EQ(a.abort_word(), 0);
  board_->set_abort_word(1);
  EXPECT_EQ(a.abort_word(), 1);

  board_->set_vxd(true, 0);
  par::config c;
  c.vxd_no_io_base_status = 6;
  par::access b(c);
  EXPECT_FALSE(b.open(1));
  EXPECT_EQ(b.port_status(1), 6);
  board_->set_vxd(false);
  par::access d;
  EXPECT_FALSE(d.open(1));
  EXPECT_EQ(d.status_text(1), "vesk.vxd not found");
}

TEST(AccessLayerOnThisMachine, APortWithoutItsDeviceIsNotFound) {
  // The real ports, as a run without a simulation file has them.
  pp::install(pp::make_ppdev_backend("/nonexistent/parport%d"));
  par::access a;
  EXPECT_FALSE(a.open(1));
  EXPECT_EQ(a.port_status(1), par::status_lpt_not_found);
  EXPECT_EQ(a.status_text(1), "LPT1 not found");
  EXPECT_EQ(a.version_text(), "vesk.sys V1.0");
  a.close(1);
  pp::install(nullptr);
  if (access("/dev/parport2", F_OK) != 0) {  // CI: no third port
    par::access b;
    EXPECT_FALSE(b.open(3));
    EXPECT_EQ(b.status_text(3), "LPT3 not found");
  }
}

TEST(UnitInformation, CopiesHonourTheCallersLength) {
  char text[100];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(par::copy_info(text, 5, "LPT1 not found"), 4);
  EXPECT_STREQ(text, "LPT1");
  EXPECT_EQ(text[5], 'x');
  EXPECT_EQ(par::copy_info(text, 1, "abc"), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(par::copy_info(text, 0, std::string(120, 'a')), 79);
  EXPECT_EQ(text[79], '\0');
  EXPECT_EQ(par::copy_info(nullptr, 10, "abc"), 0);
}

TEST(RaisedPriority, HoldsForTheCollectionOnly) {
  EXPECT_EQ(par::raised_priority::raised_now(), 0);
  {
    par::raised_priority p(par::raised_priority::scope::process);
    EXPECT_EQ(par::raised_priority::raised_now(), 1);
  }
  EXPECT_EQ(par::raised_priority::raised_now(), 0);
}

}  // namespace
