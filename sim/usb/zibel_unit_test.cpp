// The Zibel probe model through the simulated bus, as a driver reaches it.
#include "sim/usb/zibel_unit.h"

#include <gtest/gtest.h>

#include "platform/project_constants.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pc = platform::constants;
namespace pu = platform::usb;
using sim::usb::zibel_unit;

// Plays the host's side of the bus and checks the bytes a driver would see. A test attaches a
// model to bus_, opens it through open_only, then reads its descriptor or sends it command bytes.
// Attaching comes first, as open_only expects exactly one listed unit.
class ZibelUnit : public sim::usb::test_bus {
 protected:
  // The one listed unit, opened.
  std::shared_ptr<pu::device> open_only() {
    std::vector<pu::device_entry> list;
    EXPECT_EQ(bus_->list(list), pu::result::ok);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? nullptr : bus_->open(list[0].id);
  }
  // Type 1 is the USB device descriptor, 18 bytes with the product id low byte first at offset 10;
  // a shorter answer yields 0.
  uint16_t product(pu::device& d) {
    std::vector<uint8_t> desc;
    EXPECT_EQ(d.get_descriptor(1, 0, 0, desc), pu::result::ok);
    return desc.size() >= 18 ? uint16_t(desc[10] | desc[11] << 8) : 0;
  }
  // With answer 0 nothing is read and the reply is empty. Otherwise the reply is cut to the bytes
  // moved, so a short answer shows in its size.
  std::vector<uint8_t> command(pu::device& d, uint8_t cmd, uint32_t answer) {
    uint32_t moved = 0;
    EXPECT_EQ(d.transfer(pc::usb_ep_command_out, &cmd, 1, 100, moved), pu::result::ok);
    std::vector<uint8_t> reply(answer ? answer : 1);
    if (!answer) return {};
    EXPECT_EQ(d.transfer(pc::usb_ep_reply_in, reply.data(), answer, 100, moved), pu::result::ok);
    reply.resize(moved);
    return reply;
  }
};

TEST_F(ZibelUnit, ShowsTheFx2UntilItsProgramRunsThenItsOwnIdentity) {
  zibel_unit::settings s;
  s.revision = 0x100;
  auto model = std::make_shared<zibel_unit>(s);
  zibel_unit::attach(*bus_, model);
  auto d = open_only();
  ASSERT_TRUE(d);
  EXPECT_EQ(product(*d), 0x8613);
  const uint8_t hold = 1, run = 0, byte = 0x5A;
  // Request 0xA0 writes the FX2's memory at the address in the value field. Writing 1 to 0xE600
  // holds its processor in reset while the program goes in; writing 0 afterwards lets it run.
  ASSERT_EQ(d->control_out(0x40, 0xA0, 0xE600, 0, &hold, 1), pu::result::ok);
  ASSERT_EQ(d->control_out(0x40, 0xA0, 0x0100, 0, &byte, 1), pu::result::ok);
  ASSERT_EQ(d->control_out(0x40, 0xA0, 0xE600, 0, &run, 1), pu::result::ok);
  EXPECT_EQ(model->ram()[0x100], 0x5A);
  clock_.advance(200);
  auto again = open_only();
  ASSERT_TRUE(again);
  EXPECT_EQ(product(*again), pc::usb_pid_zibel);
  std::vector<uint8_t> desc;
  ASSERT_EQ(again->get_descriptor(1, 0, 0, desc), pu::result::ok);
  EXPECT_EQ(desc[12] | desc[13] << 8, 0x100) << "the revision the search reports";
}

TEST_F(ZibelUnit, AnswersItsEepromWithTheChecksumOfItsFamily) {
  zibel_unit::settings s;
  s.configured = true;
  s.serial = "ZB4711";
  s.calibration = "2026-05-04";
  s.hardware_version = 0x0203;
  s.variant = 1;
  zibel_unit::attach(*bus_, std::make_shared<zibel_unit>(s));
  auto d = open_only();
  ASSERT_TRUE(d);
  EXPECT_TRUE(command(*d, 0x00, 0).empty());
  const std::vector<uint8_t> e = command(*d, 0x04, 256);
  ASSERT_EQ(e.size(), 256u);
  EXPECT_EQ(e[9] | e[10] << 8, 0x0203);
  EXPECT_EQ(e[11], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(&e[19]), "ZB4711");
  EXPECT_STREQ(reinterpret_cast<const char*>(&e[29]), "2026-05-04");
  // The sum starts at 188 and takes bytes 0 to 253 as signed, so 0xFF subtracts 1 instead of
  // adding 255. Its low 16 bits are stored low byte first.
  int sum = 188;
  for (int i = 0; i < 254; ++i) sum += int8_t(e[i]);
  EXPECT_EQ(e[254] | e[255] << 8, sum & 0xFFFF);
  s.bad_checksum = true;
  const auto bad = zibel_unit::make_eeprom(s);
  EXPECT_NE(bad[254] | bad[255] << 8, sum & 0xFFFF);
}

TEST_F(ZibelUnit, MeasuresHighByteFirstAndReportsItsSensorError) {
  zibel_unit::settings s;
  s.configured = true;
  s.sot = 7000;
  s.sorh = 1500;
  s.sot_step = -100;
  s.sorh_step = 10;
  auto model = std::make_shared<zibel_unit>(s);
  zibel_unit::attach(*bus_, model);
  auto d = open_only();
  ASSERT_TRUE(d);
  EXPECT_EQ(command(*d, 0x01, 4), (std::vector<uint8_t>{0x1B, 0x58, 0x05, 0xDC}));  // 7000, 1500
  EXPECT_EQ(command(*d, 0x01, 4), (std::vector<uint8_t>{0x1A, 0xF4, 0x05, 0xE6}));  // 6900, 1510
  model->sensor_error(true);
  EXPECT_EQ(command(*d, 0x01, 4), (std::vector<uint8_t>(4, 0xFE)));
  model->sensor_error(false);
  // The new signal does not restart the steps, and the failed measurement counted as one: after
  // three measurements, -40 - 3 x 100 = -340 and 0 + 3 x 10 = 30.
  model->set_signal(-40, 0);
  EXPECT_EQ(command(*d, 0x01, 4), (std::vector<uint8_t>{0xFE, 0xAC, 0x00, 0x1E}));  // -340, 30
  EXPECT_EQ(command(*d, 0x07, 1), (std::vector<uint8_t>{0x07}));
  EXPECT_EQ(model->measurements(), 4u);
}

}  // namespace
