// The Corvo and Wolde logger models through the simulated bus, as their
// driver reaches them: every answer checked byte by byte.
#include "sim/usb/corvo_unit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/project_constants.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pc = platform::constants;
namespace pu = platform::usb;
using sim::usb::corvo_logger;
using sim::usb::corvo_unit;
using sim::usb::logger_kind;

// The value of one 5-byte group as a driver reads it: bit 5 of the first
// byte set means positive (its top three bits cleared), clear means
// negative (its top four bits set).
int32_t decode(const uint8_t* g) {
  // g[0] is the group's index byte, so the value starts at g[1]. The bytes 20 00 13 88 read as
  // 5000. In a negative value bit 4 does not matter: 0x0F and 0x1F both become 0xFF.
  const uint8_t b1 = (g[1] & 0x20) ? uint8_t(g[1] & 0x1F) : uint8_t(g[1] | 0xF0);
  return int32_t(uint32_t(b1) << 24 | uint32_t(g[2]) << 16 | uint32_t(g[3]) << 8 | g[4]);
}

// Check word of a block, written out here from its definition: 188 plus
// bytes 0 to 125 as signed bytes, modulo 65536.
uint16_t check_word(const std::vector<uint8_t>& b) {
  int32_t sum = 188;
  // The cast makes bytes from 0x80 up count below zero: the leading 0xB4 adds -76, taking 188 to
  // 112.
  for (int i = 0; i < 126; ++i) sum += int8_t(b[i]);
  return uint16_t(sum & 0xFFFF);
}

// Puts one logger on the simulated bus and talks to it through an opened device. model_ gives the
// tests the logger's inner state and its faults, unit_ is its place on the bus, used to silence or
// detach it.
class CorvoUnit : public sim::usb::test_bus {
 protected:
  // Gives nullptr when the bus lists nothing, so a test has to assert the result before using it.
  std::shared_ptr<pu::device> attach(const corvo_logger::options& o) {
    model_ = std::make_shared<corvo_unit>(o);
    unit_ = corvo_unit::attach(*bus_, model_);
    std::vector<pu::device_entry> list;
    EXPECT_EQ(bus_->list(list), pu::result::ok);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? nullptr : bus_->open(list[0].id);
  }
  // A failed ASSERT leaves this helper but not the calling test, which runs on with the failure
  // recorded.
  void write(pu::device& d, std::vector<uint8_t> bytes) {
    uint32_t moved = 0;
    ASSERT_EQ(d.transfer(pc::usb_ep_command_out, bytes.data(), uint32_t(bytes.size()), 100, moved), pu::result::ok);
    ASSERT_EQ(moved, bytes.size());
  }
  // The transfer's result is deliberately left to the caller's size check: a timeout shows as a
  // short or empty vector.
  std::vector<uint8_t> read(pu::device& d, uint8_t pipe, uint32_t n, uint32_t timeout = 100) {
    std::vector<uint8_t> in(n);
    uint32_t moved = 0;
    d.transfer(pipe, in.data(), n, timeout, moved);
    in.resize(moved);
    return in;
  }
  // Reads the memory in two halves of 64 bytes, at offsets 0 and 64, and joins them into the
  // 128-byte block.
  std::vector<uint8_t> eeprom(pu::device& d) {
    std::vector<uint8_t> block;
    for (uint8_t offset : {0, 64}) {
      write(d, {0xC4, offset, 0x00, 0x40});
      const auto half = read(d, pc::usb_ep_reply_in, 64);
      EXPECT_EQ(half.size(), 64u);
      block.insert(block.end(), half.begin(), half.end());
    }
    return block;
  }
  std::shared_ptr<corvo_unit> model_;
  std::shared_ptr<sim::usb::unit> unit_;
};

struct product_case {
  logger_kind kind;
  uint16_t pid;
  std::array<uint8_t, 4> firmware;
};

class CorvoProducts : public CorvoUnit, public ::testing::WithParamInterface<product_case> {};

TEST_P(CorvoProducts, IdentifyAndCalibrationMemoryAsTheTableLaysThemOut) {
  corvo_logger::options o;
  o.kind = GetParam().kind;
  o.serial = "AB123/456";
  o.date = "01Feb26";
  // The third word has its top bit set and bytes of 0xFF, so it tests both unsigned storage and
  // the signed sum of the check word.
  o.calibration = {100000000, 99876543, 0x80FFFF01, 7};
  o.mac = {0x00, 0x0C, 0x5E, 0xAA, 0xBB, 0xCC};
  auto d = attach(o);
  ASSERT_TRUE(d);
  std::vector<uint8_t> desc;
  ASSERT_EQ(d->get_descriptor(1, 0, 0, desc), pu::result::ok);
  // Bytes 10-11 of a USB device descriptor hold the product id, low byte first.
  EXPECT_EQ(desc[10] | desc[11] << 8, GetParam().pid);

  write(*d, {0x01});
  const auto version = read(*d, pc::usb_ep_reply_in, 8);
  ASSERT_EQ(version.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(version.begin(), version.begin() + 4),
            std::vector<uint8_t>(GetParam().firmware.begin(), GetParam().firmware.end()));

  const auto b = eeprom(*d);
  ASSERT_EQ(b.size(), 128u);
  EXPECT_EQ(b[0], 0xB4);
  EXPECT_EQ(b[1] | b[2] << 8, pc::usb_vendor_id);
  EXPECT_EQ(b[3] | b[4] << 8, GetParam().pid);
  EXPECT_EQ(b[5] | b[6] << 8, 1);
  EXPECT_EQ(b[7], 0);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(b[9] | b[10] << 8, 1) << "the type word the drivers open";
  // This string ends at the first zero byte, which is there because the serial has 9 characters
  // and its field 10.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[19])), "AB123/456");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[29]), 7), "01Feb26");
  const uint32_t want[4] = {100000000, 99876543, 0x80FFFF01, 7};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(uint32_t(b[37 + 4 * i]) | uint32_t(b[38 + 4 * i]) << 8 | uint32_t(b[39 + 4 * i]) << 16 |
                  uint32_t(b[40 + 4 * i]) << 24,
              want[i])
        << "calibration word " << i;
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 53, b.begin() + 59),
            (std::vector<uint8_t>{0, 0x0C, 0x5E, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(b[126] | b[127] << 8, check_word(b)) << "signed bytes: 0xE1, 0xF5, 0x80, 0xFF... count below zero";
}

// Ids and firmware are written out as numbers rather than taken from product_of, so a change in
// that table fails the test.
INSTANTIATE_TEST_SUITE_P(BothLoggers, CorvoProducts,
                         ::testing::Values(product_case{logger_kind::corvo, 0x1011, {1, 1, 0, 0}},
                                           product_case{logger_kind::wolde, 0x1015, {1, 0, 0, 0}}));

TEST_F(CorvoUnit, PiecewiseCalibrationWritesReadBackWithTheirCheckWord) {
  auto d = attach({});
  ASSERT_TRUE(d);
  std::vector<uint8_t> block(128);
  // 37 is odd, so the 128 values all differ modulo 256 and a piece written to the wrong offset
  // shows.
  for (int i = 0; i < 128; ++i) block[i] = uint8_t(i * 37 + 3);
  // The sum stops at byte 125, so it can be taken before bytes 126-127 are replaced by it.
  const uint16_t sum = check_word(block);
  block[126] = uint8_t(sum), block[127] = uint8_t(sum >> 8);
  // 60 + 60 + 8 covers the 128 bytes without gap or overlap; the last piece carries the check
  // word.
  for (auto [offset, length] : {std::pair{0, 60}, {60, 60}, {120, 8}}) {
    std::vector<uint8_t> cmd = {0xC3, uint8_t(offset), uint8_t(length)};
    cmd.insert(cmd.end(), block.begin() + offset, block.begin() + offset + length);
    write(*d, cmd);
  }
  EXPECT_TRUE(read(*d, pc::usb_ep_reply_in, 64, 20).empty()) << "writes have no answer";
  EXPECT_EQ(eeprom(*d), block);
  // A write past the end keeps to the 128 bytes.
  write(*d, {0xC3, 126, 4, 1, 2, 3, 4});
  const auto again = eeprom(*d);
  EXPECT_EQ(again[126], 1);
  EXPECT_EQ(again[127], 2);
}

TEST_F(CorvoUnit, StreamsEachEnabledInputsReadingsAsTheyWerePlannedAndStopsOnMaskZero) {
  corvo_logger::options o;
  o.level = 1000;
  o.ref = 5000;
  // Input 2 starts at 2 x 1000 = 2000, so reading 6 is 200 and reading 7 is -100: ten readings
  // cover both signs of the encoding.
  o.step = -300;  // readings go below zero on the way
  auto d = attach(o);
  ASSERT_TRUE(d);
  EXPECT_TRUE(read(*d, pc::usb_ep_data_in, 20, 50).empty()) << "nothing converts before a mask";

  write(*d, {0xC0, 0x12, 0x00, 0x00});  // input 2 enabled, input 1's range bit only
  EXPECT_EQ(model_->logger().mask(), 0x12);
  EXPECT_TRUE(model_->logger().converting());
  for (uint64_t k = 0; k < 10; ++k) {
    const auto p = read(*d, pc::usb_ep_data_in, 20, 1000);
    ASSERT_EQ(p.size(), 20u);
    for (int g = 0; g < 4; ++g) {
      EXPECT_EQ(p[5 * g] & 0x03, g) << "sub-reading index";
      EXPECT_EQ((p[5 * g] >> 2) & 0x03, 1) << "channel group of input 2";
      EXPECT_EQ(p[5 * g] >> 4, 0);
    }
    EXPECT_EQ(decode(&p[0]), 0);
    EXPECT_EQ(decode(&p[5]), 5000);
    EXPECT_EQ(decode(&p[10]), 0);
    EXPECT_EQ(decode(&p[15]), int32_t(2000 - 300 * int64_t(k))) << "reading " << k;
  }
  // A reading is counted when due_packets hands out its packet, so exactly 10 shows that none was
  // made beyond those read.
  EXPECT_EQ(model_->logger().readings_sent(2), 10u);

  write(*d, {0xC0, 0x00});
  EXPECT_FALSE(model_->logger().converting());
  EXPECT_TRUE(read(*d, pc::usb_ep_data_in, 20, 100).empty());
  // 0x10 leaves the low four bits clear, and those alone decide whether anything converts.
  write(*d, {0xC0, 0x10, 0x00, 0x00});  // a range bit alone converts nothing
  EXPECT_TRUE(read(*d, pc::usb_ep_data_in, 20, 100).empty());
}

TEST_F(CorvoUnit, WoldeInputsTakeTurnsAndItsFourthInputNeverConverts) {
  corvo_logger::options o;
  o.kind = logger_kind::wolde;
  auto d = attach(o);
  ASSERT_TRUE(d);
  write(*d, {0xC0, 0x0D, 0x00, 0x00});  // inputs 1 and 3 (and a fourth it does not have)
  // 0x0D asks for inputs 1, 3 and 4; the product's three inputs keep 0x0D & 0x77 = 0x05.
  EXPECT_EQ(model_->logger().mask(), 0x05);
  const int inputs[] = {1, 3, 1, 3};
  for (int i = 0; i < 4; ++i) {
    const auto p = read(*d, pc::usb_ep_data_in, 20, 1000);
    ASSERT_EQ(p.size(), 20u);
    for (int g = 0; g < 4; ++g) {
      EXPECT_EQ((p[5 * g] >> 2) & 3, inputs[i] - 1);
      // The step is 0 by default, so the second turn of an input gives the same value as its
      // first.
      EXPECT_EQ(decode(&p[5 * g]), 10737418 * inputs[i]) << "0.1 V per input number";
    }
  }
}

TEST_F(CorvoUnit, PacketsComeAtTheUnitsPaceByThePlatformClock) {
  corvo_logger::options o;
  o.period_ms = 200;
  auto d = attach(o);
  ASSERT_TRUE(d);
  write(*d, {0xC0, 0x01, 0x00, 0x00});
  ASSERT_EQ(read(*d, pc::usb_ep_data_in, 20, 10).size(), 20u) << "the first at once";
  // The pace counts from the mask, not from the first read, so by now slightly less than 200 ms
  // may be left; the bound of 190 allows for that.
  const uint32_t before = platform::clock::tick_count();
  ASSERT_EQ(read(*d, pc::usb_ep_data_in, 20, 1000).size(), 20u);
  EXPECT_GE(platform::clock::elapsed(before, platform::clock::tick_count()), 190u);
}

TEST_F(CorvoUnit, MainsAnswersOneByteAndNetworkSettingsTravelLowFirstOutHighFirstBack) {
  auto d = attach({});
  ASSERT_TRUE(d);
  write(*d, {0xC1, 0x01, 0x00, 0x00});
  EXPECT_EQ(read(*d, pc::usb_ep_reply_in, 8), std::vector<uint8_t>{0x00});
  EXPECT_TRUE(model_->logger().sixty_hertz());
  write(*d, {0xC1, 0x00, 0x00, 0x00});
  EXPECT_EQ(read(*d, pc::usb_ep_reply_in, 8).size(), 1u);
  EXPECT_FALSE(model_->logger().sixty_hertz());

  write(*d, {0xC5, 0x00, 192, 168, 1, 254, 0x88, 0x13});  // port 5000 low byte first
  write(*d, {0xC6});
  EXPECT_EQ(read(*d, pc::usb_ep_reply_in, 16), (std::vector<uint8_t>{192, 168, 1, 254, 0x13, 0x88, 0}));
  // 0xC8 and 0xC7 change the Ethernet flag alone. The answer's last byte is inverted: 1 stands for
  // off.
  write(*d, {0xC8});
  write(*d, {0xC6});
  EXPECT_EQ(read(*d, pc::usb_ep_reply_in, 16).back(), 1) << "disabled byte";
  write(*d, {0xC7});
  write(*d, {0xC6});
  EXPECT_EQ(read(*d, pc::usb_ep_reply_in, 16).back(), 0);
  // Any first byte other than 0x00 turns Ethernet off. The port bytes 0x34 0x12 mean 0x1234 and
  // come back as 0x12 0x34.
  write(*d, {0xC5, 0xFF, 10, 0, 0, 7, 0x34, 0x12});
  write(*d, {0xC6});
  EXPECT_EQ(read(*d, pc::usb_ep_reply_in, 16), (std::vector<uint8_t>{10, 0, 0, 7, 0x12, 0x34, 1}));
  const auto net = model_->logger().net();
  EXPECT_EQ(net.port, 0x1234);
  EXPECT_FALSE(net.ethernet);
}

TEST_F(CorvoUnit, GarbledAndSilentRepliesAndAGoneUnit) {
  auto d = attach({});
  ASSERT_TRUE(d);
  model_->garble_replies(1);
  // The fault changes the outgoing answer and not the memory, so the memory still serves as the
  // reference.
  const auto good = model_->logger().eeprom();
  write(*d, {0xC4, 0, 0x00, 0x40});
  auto half = read(*d, pc::usb_ep_reply_in, 64);
  ASSERT_EQ(half.size(), 64u);
  EXPECT_NE(half[0], good[0]) << "the garbled one";
  EXPECT_EQ(half[1], good[1]);
  write(*d, {0xC4, 0, 0x00, 0x40});
  EXPECT_EQ(read(*d, pc::usb_ep_reply_in, 64)[0], good[0]) << "the next is whole";

  // The command is still taken while the pipe is silent; its answer waits in the queue.
  unit_->silence(pc::usb_ep_reply_in, true);
  write(*d, {0xC6});
  EXPECT_TRUE(read(*d, pc::usb_ep_reply_in, 16, 50).empty());
  unit_->silence(pc::usb_ep_reply_in, false);
  EXPECT_EQ(read(*d, pc::usb_ep_reply_in, 16).size(), 7u) << "what it held back comes when it answers again";

  // The device opened earlier outlives the detach, and its next transfer has to report that the
  // unit is gone.
  bus_->detach(unit_);
  uint8_t cmd = 0xC6;
  uint32_t moved = 0;
  EXPECT_EQ(d->transfer(pc::usb_ep_command_out, &cmd, 1, 100, moved), pu::result::gone);
}

// The group encoding at its edges, read back as a driver reads it.
TEST(CorvoPacket, ValuesSurviveTheSignFlagEncodingAtItsLimits) {
  // Groups written by hand check decode on its own first, so the round trip below cannot pass
  // through matching errors in both directions. minus_one starts with 0x1F where encode_value
  // writes 0x0F; both read as -1.
  const uint8_t zero[5] = {0, 0x20, 0, 0, 0}, minus_one[5] = {0, 0x1F, 0xFF, 0xFF, 0xFF},
                top[5] = {0, 0x3F, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(decode(zero), 0);
  EXPECT_EQ(decode(minus_one), -1);
  EXPECT_EQ(decode(top), 536870911);
  // Negating 536870911 goes below the range and is clamped to -268435456; negating 268435456 lands
  // exactly on that limit.
  for (int32_t v : {0, 1, -1, 536870911, -268435456, 268435456, -5000, 123456789}) {
    const auto p = corvo_logger::encode_packet(3, {v, -v, v / 3, 7});
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(decode(&p[0]), v);
    EXPECT_EQ(decode(&p[5]), std::clamp<int64_t>(-int64_t(v), -268435456, 536870911)) << "clamped to the range";
    // Input 3 gives 2 << 2 = 0x08 for its first group and 0x08 | 3 = 0x0B for its last.
    EXPECT_EQ(p[0], 0x08);
    EXPECT_EQ(p[15], 0x0B);
  }
}

}  // namespace
