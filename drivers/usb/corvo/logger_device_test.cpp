// The Corvo and Wolde device classes on a scripted transport: the
// calibration memory and its check word, the data packet's values, the
// platinum table, the filter, every data type's conversion and the
// channel masks the set-ups send.
#include "drivers/usb/corvo/logger_device.h"

#include <gtest/gtest.h>

#include "drivers/usb/corvo/scripted_transport.h"
#include "platform/bytes/bytes.h"

namespace {

using namespace corvo;
using namespace usblib;

TEST(CorvoData, GroupValuesDecodeWithTheirSignFlag) {
  struct row {
    uint8_t b[4];
    int32_t v;
  };
  // A clear bit 5 sets the top four bits: 0x1F becomes 0xFF, so the second row is -1, and 0x00
  // becomes 0xF0, the lowest value, -268435456. In the last row bits 6 and 7 of 0xE0 are masked
  // off.
  const row rows[] = {{{0x20, 0x00, 0x00, 0x00}, 0},          {{0x1F, 0xFF, 0xFF, 0xFF}, -1},
                      {{0x3F, 0xFF, 0xFF, 0xFF}, 536870911},  {{0x21, 0x00, 0x00, 0x00}, 16777216},
                      {{0x00, 0x00, 0x00, 0x00}, -268435456}, {{0xE0, 0x00, 0x00, 0x05}, 5}};
  for (const row& r : rows) EXPECT_EQ(decodeGroupValue(r.b), r.v) << int(r.b[0]);

  // Sub-readings go to their index; groups that disagree drop the packet.
  uint8_t p[packet_size] = {};
  // The packet carries the sub-readings in mixed order; each value is 10 plus its index, so a
  // sorted 10, 11, 12, 13 shows that the index bits decide, not the position.
  const int order[4] = {2, 0, 3, 1};
  for (int g = 0; g < 4; ++g) {
    p[5 * g] = uint8_t(2 << 2 | order[g]);
    p[5 * g + 1] = 0x20;
    p[5 * g + 4] = uint8_t(10 + order[g]);
  }
  int group = -1;
  ChannelReading r;
  ASSERT_TRUE(decodePacket(p, group, r));
  EXPECT_EQ(group, 2);
  EXPECT_EQ(r.sub, (std::array<int32_t, 4>{10, 11, 12, 13}));
  // Only the last header now names group 1, which is enough to refuse the packet.
  p[15] = uint8_t(1 << 2 | order[3]);
  EXPECT_FALSE(decodePacket(p, group, r));
}

TEST(CorvoData, TheCalibrationMemoryAndItsCheckWord) {
  EepromBlock b{};
  setDefaultCalibrationBlock(b.data(), 0x1011);
  EXPECT_EQ(b[0], 0xB4);
  EXPECT_EQ(platform::bytes::get_u16(&b[3]), 0x1011);
  EXPECT_EQ(EepromTypeWord(b.data()), 1);
  EXPECT_EQ(EepromSerial(b.data()), "Default");
  EXPECT_EQ(EepromDate(b.data()), "00Jan00");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(EepromCalibration(b.data(), i), 100000000u);
  EXPECT_EQ(platform::bytes::get_u16(&b[126]), 0) << "the default block carries no check word";
  EXPECT_FALSE(EepromChecksumHolds(b.data()));

  // 188 plus the bytes taken as signed: 0xB4 counts as -76.
  EepromBlock z{};
  EXPECT_EQ(EepromChecksum(z.data()), 188);
  z[0] = 0xB4;
  z[125] = 0x05;
  // This comes to 117; the byte 0x80 below then takes 128 away and wraps to 65525, which the cast
  // to uint16_t reproduces.
  EXPECT_EQ(EepromChecksum(z.data()), 188 - 76 + 5);
  z[10] = 0x80;
  EXPECT_EQ(EepromChecksum(z.data()), uint16_t(188 - 76 + 5 - 128));
  // Put in last, since a later change to bytes 0 to 125 can make the stored word wrong. The word
  // itself lies outside the sum.
  platform::bytes::put_u16(&z[126], EepromChecksum(z.data()));
  EXPECT_TRUE(EepromChecksumHolds(z.data()));

  // A serial of the whole field has no terminating zero and stops there.
  std::memcpy(&z[19], "ABCDEFGHIJKLMNOP", 16);
  EXPECT_EQ(EepromSerial(z.data()), "ABCDEFGHIJ");
}

TEST(CorvoData, ThePlatinumTableAndItsTemperatures) {
  const auto& t = PlatinumTable();
  EXPECT_EQ(t[0], 18520080);
  EXPECT_EQ(t[200], 100000000);
  EXPECT_EQ(t[1000], 375704000);
  // resistanceToTemperature searches upwards and divides by the distance between two neighbours,
  // so equal or falling entries would break it.
  for (size_t i = 1; i < t.size(); ++i) ASSERT_LT(t[i - 1], t[i]) << i;
  EXPECT_EQ(resistanceToTemperature(t[0]), -200000);
  EXPECT_EQ(resistanceToTemperature(t[0] - 1), std::nullopt);
  EXPECT_EQ(resistanceToTemperature(100000000), 0);
  EXPECT_EQ(resistanceToTemperature(375704000), 800000);
  EXPECT_EQ(resistanceToTemperature(375704001), std::nullopt);
  // Halfway between the entries for 100 and 101 degrees: 100.5 degrees, in milli-degrees.
  EXPECT_EQ(resistanceToTemperature((int64_t(t[300]) + t[301]) / 2), 100500);
}

// Builds a list, oldest first, whose first `reported` readings are marked as fetched before. All
// four sub-readings are equal, so checking out[0] is enough.
std::vector<ChannelReading> readings(std::initializer_list<int32_t> values, size_t reported = 0) {
  std::vector<ChannelReading> list;
  for (int32_t v : values) {
    ChannelReading r;
    r.sub = {v, v, v, v};
    r.reported = list.size() < reported;
    list.push_back(r);
  }
  return list;
}

TEST(CorvoData, TheFilterTakesTheNewestOrTheMiddleOfTheSorted) {
  struct row {
    std::vector<ChannelReading> list;
    bool filtered;
    int32_t value;
    VeskStatus status;
  };
  // In the third row only the two older readings are reported, so the unfiltered call still counts
  // as new. In the row with -1 and 9999 both extremes fall outside the middle five, and (513 + 2)
  // / 5 gives 103.
  const row rows[] = {
      {readings({5, 1, 9}), true, 5, VESK_OK},
      {readings({5, 1, 9}), false, 9, VESK_OK},
      {readings({5, 1, 9}, 2), false, 9, VESK_OK},
      {readings({5, 1, 9}, 3), true, 5, VESK_NO_NEW_DATA},
      {readings({5, 1, 9}, 3), false, 9, VESK_NO_NEW_DATA},
      {readings({4, 3, 2, 1}), true, 3, VESK_OK},
      {readings({6, 5, 4, 3, 2, 1}), true, 4, VESK_OK},
      // Seven or more: the rounded mean of the middle five, rounded once.
      {readings({1003, 1003, 1003, 1003, 1003, 1003, 1003}), true, 1003, VESK_OK},
      {readings({1000, 1001, 1002, 1003, 1004, 1005, 1006}), true, 1003, VESK_OK},
      {readings({-1, 100, 102, 103, 104, 104, 9999}), true, 103, VESK_OK},
      {readings({}), true, 0, VESK_NO_NEW_DATA},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::array<int32_t, 4> out{};
    EXPECT_EQ(filterReadings(rows[i].list, rows[i].filtered, out), rows[i].status) << i;
    EXPECT_EQ(out[0], rows[i].value) << i;
  }
}

// Runs a corvoDevice over a scripted transport with a session started. device_ owns the transport;
// transport_ only borrows it and is valid as long as device_ lives.
class CorvoDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_unique<scripted_transport>();
    transport_ = t.get();
    device_ = std::make_unique<corvoDevice>(std::move(t));
    EepromBlock b{};
    setDefaultCalibrationBlock(b.data(), 0x1011);
    platform::bytes::put_u32(&b[37 + 4], 200000000u);  // input 2: 200 ohms
    // Attach copies the block, so the calibration has to be changed before this call.
    device_->Attach(nullptr, b.data());
    device_->ClearSessionData();
    device_->Transport().StartSession();
  }
  // One reading of `input` queued after the packet a command drops.
  int32_t Read(int channel, std::array<int32_t, 4> sub, VeskStatus* status = nullptr) {
    const int input = channel > 4 ? channel - 4 : channel;
    transport_->feed_reading(input, sub);
    // A marker that stands for no real value: getting it back shows that GetValue wrote nothing.
    int32_t v = -12345;
    const VeskStatus s = transport_->wait_value(*device_, channel, &v);
    if (status) *status = s;
    return v;
  }
  scripted_transport* transport_ = nullptr;
  std::unique_ptr<corvoDevice> device_;
};

TEST_F(CorvoDevice, EveryDataTypeConverts) {
  struct row {
    int channel, type, wires;
    std::array<int32_t, 4> sub;
    int32_t value;
    VeskStatus status;
  };
  // With n = s[3] - s[2] and d = s[1] - s[0], the first row is 1000 / 1000 of 100 ohms, which is 0
  // degrees.
  const row rows[] = {
      {1, 1, 2, {0, 1000, 0, 1000}, 0, VESK_OK},
      {1, 3, 2, {0, 1000, 0, 1000}, 100000000, VESK_OK},
      {1, 4, 2, {0, 1000, 0, 1000}, 100000, VESK_OK},
      {1, 1, 3, {0, 1000, 0, 1000}, 266348, VESK_OK},  // 3 wires add s1 - s2: 200 ohms
      {2, 1, 4, {0, 1000, 0, 1000}, 266348, VESK_OK},  // input 2's own calibration: 200 ohms
      {1, 2, 4, {0, 1000, 0, 10000}, 0, VESK_OK},      // PT1000: 1000 ohms
      {1, 3, 4, {500, 1500, 200, 1200}, 100000000, VESK_OK},
      {1, 1, 4, {1000, 1000, 0, 1000}, -12345, VESK_NO_SAMPLES_AVAILABLE},  // D = 0: no value
      {1, 1, 4, {0, 1000, 0, 100}, -12345, VESK_NO_SAMPLES_AVAILABLE},      // 10 ohms: below the table
      {1, 5, 4, {0, 0, 1000, 5638135}, 2500000, VESK_OK},
      {1, 6, 4, {0, 0, 0, 2684354}, 2500000, VESK_OK},
      {1, 7, 4, {0, 0, 11274270, 5637135}, 2500000, VESK_OK},
      {5, 7, 4, {0, 0, 11274270, 5637135}, 5000000, VESK_OK},
      {1, 8, 4, {0, 0, 0, 26843545}, 24999999, VESK_OK},
      {5, 8, 4, {0, 0, -26843545, 0}, -24999999, VESK_OK},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    ASSERT_EQ(device_->SetChannel(r.channel, r.type, r.wires), VESK_OK) << i;
    VeskStatus s = 0;
    EXPECT_EQ(Read(r.channel, r.sub, &s), r.value) << i;
    EXPECT_EQ(s, r.status) << i;
    // The next set-up then differs from the stored record, so each row sends its own mask, even
    // when type and wires repeat.
    device_->SetChannel(r.channel, 0, 0);
  }
}

TEST_F(CorvoDevice, ChannelSetUpsSendTheirMasks) {
  EXPECT_EQ(device_->SetChannel(1, 1, 4), VESK_OK);
  EXPECT_EQ(transport_->commands(), (std::vector<std::pair<int, uint8_t>>{{command_mask, 0x11}}));
  EXPECT_EQ(device_->SetChannel(1, 1, 4), VESK_OK) << "the same set-up sends nothing";
  EXPECT_EQ(transport_->commands().size(), 1u);
  // Channel 5 is input 1's second voltage: it replaces input 1's record.
  EXPECT_EQ(device_->SetChannel(5, 7, 2), VESK_OK);
  EXPECT_TRUE(device_->Record(1).second_group);
  EXPECT_FALSE(device_->Record(1).first_group);
  // Type 7 is odd as well and the input is the same, so the mask keeps its value although the
  // record changed.
  EXPECT_EQ(transport_->commands().back().second, 0x11);
  EXPECT_EQ(device_->SetChannel(4, 6, 3), VESK_OK);
  // Bit 3 is for input 4; type 6 is even, so bit 7 stays clear.
  EXPECT_EQ(transport_->commands().back().second, 0x19);
  EXPECT_EQ(device_->SetChannel(4, 0, 0), VESK_OK);
  EXPECT_EQ(device_->Record(4).wires, 4) << "an input switched off keeps 4 wires";
  EXPECT_EQ(transport_->commands().back().second, 0x11);

  // Bad set-ups: nothing is sent.
  const size_t sent = transport_->commands().size();
  // Each call breaks one limit: wires 2 to 4, channel 1 to 8, type 0 to 8.
  EXPECT_EQ(device_->SetChannel(2, 1, 1), VESK_INVALID_PARAMETER);
  EXPECT_EQ(device_->SetChannel(2, 1, 5), VESK_INVALID_PARAMETER);
  EXPECT_EQ(device_->SetChannel(0, 1, 4), VESK_INVALID_PARAMETER);
  EXPECT_EQ(device_->SetChannel(9, 1, 4), VESK_INVALID_PARAMETER);
  EXPECT_EQ(device_->SetChannel(2, 9, 4), VESK_INVALID_PARAMETER);
  EXPECT_EQ(device_->SetChannel(2, -1, 4), VESK_INVALID_PARAMETER);
  EXPECT_EQ(transport_->commands().size(), sent);

  int32_t v = 7;
  EXPECT_EQ(device_->GetValue(0, &v, false), VESK_INVALID_CHANNEL);
  EXPECT_EQ(device_->GetValue(9, &v, false), VESK_INVALID_CHANNEL);
  // The pair check comes before the enabled check, which is why input 2, though off, gives
  // VESK_INVALID_CHANNEL here and VESK_NO_SAMPLES_AVAILABLE through channel 2.
  EXPECT_EQ(device_->GetValue(6, &v, false), VESK_INVALID_CHANNEL) << "input 2 is not a pair of voltages";
  EXPECT_EQ(device_->GetValue(2, &v, false), VESK_NO_SAMPLES_AVAILABLE) << "input 2 is off";
  // Input 1 still holds type 7, so channel 5 passes the earlier checks and the null pointer is
  // reached.
  EXPECT_EQ(device_->GetValue(5, nullptr, false), VESK_NULL_PARAMETER);
  EXPECT_EQ(v, 7);
}

TEST_F(CorvoDevice, ReadingsAlreadyReportedComeWithNoNewData) {
  ASSERT_EQ(device_->SetChannel(1, 3, 4), VESK_OK);
  EXPECT_EQ(Read(1, {0, 1000, 0, 1000}), 100000000);
  int32_t v = 0;
  // Nothing was fed since: the reading is still queued, only marked as reported, and converts to
  // the same value.
  EXPECT_EQ(device_->GetValue(1, &v, false), VESK_NO_NEW_DATA);
  EXPECT_EQ(v, 100000000);
  EXPECT_EQ(device_->GetValue(1, &v, true), VESK_NO_NEW_DATA);
}

TEST_F(CorvoDevice, AQueueThatStaysBusyGivesNoSamplesNeverAMadeUpValue) {
  ASSERT_EQ(device_->SetChannel(1, 5, 4), VESK_OK);
  Read(1, {0, 0, 0, 5637135});
  // `held` makes sure the lock is taken before GetValue tries it; `leave` lets the holder go and
  // must be set before the join.
  std::atomic<bool> held{false}, leave{false};
  std::thread holder([&] {
    std::lock_guard<std::mutex> g(transport_->QueueLock());
    held = true;
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int32_t v = -1;
  // EXPECT, not ASSERT: an early return would destroy a joinable std::thread, which ends the whole
  // program.
  EXPECT_EQ(device_->GetValue(1, &v, false), VESK_NO_SAMPLES_AVAILABLE);
  EXPECT_EQ(v, -1) << "no value written";
  leave = true;
  holder.join();
  // The refused call removed nothing; the reading is still there, marked as reported by the Read
  // above.
  EXPECT_EQ(device_->GetValue(1, &v, false), VESK_NO_NEW_DATA);
  EXPECT_EQ(v, 2500000);
}

TEST(WoldeDeviceTest, ReadsTheNewestReadingsMeanInMicrovoltsByMeasurementType) {
  auto t = std::make_unique<scripted_transport>();
  scripted_transport* transport = t.get();
  WoldeDevice d(std::move(t));
  EepromBlock b{};
  setDefaultCalibrationBlock(b.data(), 0x1015);
  d.Attach(nullptr, b.data());
  d.ClearSessionData();
  d.Transport().StartSession();
  struct row {
    int type;
    std::array<int32_t, 4> sub;
    int32_t value;
  };
  // 2.5 volts on one sub-reading of four makes 2500000 / 4 = 625000 microvolts; type 3 divides
  // that by 100 and type 2 by 10. For type 4 each sub-reading falls just short of 0.1 volts and is
  // cut to 99999.
  const row rows[] = {{1, {268435456, 0, 0, 0}, 625000}, {3, {268435456, 0, 0, 0}, 6250},
                      {2, {268435456, 0, 0, 0}, 62500},  {4, {10737418, 10737418, 10737418, 10737418}, 99999},
                      {1, {-268435456, 268435456, 0, 0}, 625000}};  // a total below 0 starts again from 0
  for (size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_EQ(d.SetChannel(2, rows[i].type, 0), VESK_OK);
    transport->feed_reading(2, rows[i].sub);
    int32_t v = 0;
    EXPECT_EQ(transport->wait_value(d, 2, &v), VESK_OK) << i;
    EXPECT_EQ(v, rows[i].value) << i;
    d.SetChannel(2, 0, 0);
  }
  EXPECT_EQ(d.SetChannel(1, 3, 0), VESK_OK);
  // Input 1 is enabled with an odd type; input 3 then adds bit 2 alone, as its type is even.
  EXPECT_EQ(transport->commands().back().second, 0x11);
  EXPECT_EQ(d.SetChannel(3, 2, 0), VESK_OK);
  EXPECT_EQ(transport->commands().back().second, 0x15);
  EXPECT_EQ(d.SetChannel(4, 1, 0), VESK_INVALID_PARAMETER);
  EXPECT_EQ(d.SetChannel(1, 5, 0), VESK_INVALID_PARAMETER);
  int32_t v = 0;
  EXPECT_EQ(d.GetValue(4, &v, false), VESK_INVALID_CHANNEL);
  EXPECT_EQ(d.GetValue(2, &v, false), VESK_NO_SAMPLES_AVAILABLE);
}

}  // namespace
