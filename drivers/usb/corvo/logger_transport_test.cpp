// The shared receive loop of the transports on a scripted unit: bounded
// queues, the packet a command drops, the converting flag after masks and
// mains, and a command that never waits without end for a stuck reader.
#include "drivers/usb/corvo/logger_transport.h"

#include <gtest/gtest.h>

#include "drivers/usb/corvo/scripted_transport.h"
#include "platform/testing/fast_clock.h"

namespace {

using namespace corvo;
using namespace usblib;

// Each test gets its own scripted transport with its receive thread already running. The test
// feeds packets, the thread queues them, and the assertions read the queues, so a test waits for
// the thread before it looks.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock::set_source(&fast_);  // the bounded waits' 5000 ms in 50
    t_.StartSession();
  }
  void TearDown() override {
    // The receive thread has to end while the fast clock is still installed, since its bounded
    // waits read that clock.
    t_.Stop();
    platform::clock::set_source(nullptr);
  }
  std::vector<ChannelReading> Fetch(int group) {
    std::vector<ChannelReading> out;
    t_.fetchChannelReadings(group, out);
    return out;
  }
  // An empty packet list alone is not enough, because the last packet may still be on its way into
  // a queue. drained() also wants the thread back in its receive, which happens only after that
  // packet was handled. After 5000 passes it gives up silently and the assertions that follow
  // decide.
  void WaitDrained() {
    for (int i = 0; i < 5000 && !t_.drained(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Declared before the transport so that it is destroyed after it.
  platform::testing::fast_clock fast_{100};
  scripted_transport t_;
};

TEST_F(Transport, EachGroupKeepsItsFifteenNewestReadings) {
  for (int i = 0; i < 5000 && t_.GetState() != state_idle; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(t_.GetState(), state_idle) << "nothing converts yet";
  ASSERT_EQ(t_.SendCommand(command_mask, 0x01), VESK_OK);
  EXPECT_TRUE(t_.Converting());
  t_.feed(sim::usb::corvo_logger::encode_packet(1, {0, 0, 0, -1}));  // the first after a command: dropped
  // Sixteen readings meet a limit of 15: the 16th pushes out k = 1, which leaves 2 to 16.
  for (int k = 1; k <= 16; ++k) t_.feed(sim::usb::corvo_logger::encode_packet(1, {0, 0, 0, k}));
  t_.feed(sim::usb::corvo_logger::encode_packet(3, {7, 7, 7, 7}));
  WaitDrained();
  const auto got = Fetch(1);
  ASSERT_EQ(got.size(), queue_limit);
  EXPECT_EQ(got.front().sub[3], 2) << "the oldest went";
  EXPECT_EQ(got.back().sub[3], 16);
  // A fetch copies the readings first and marks them afterwards, without emptying the queue. The
  // first copy therefore still says unreported, and the next one shows the mark.
  EXPECT_FALSE(got.back().reported);
  EXPECT_TRUE(Fetch(1).back().reported) << "a second fetch sees them reported";
  EXPECT_EQ(Fetch(3).size(), 1u);
  std::vector<ChannelReading> none;
  EXPECT_EQ(t_.fetchChannelReadings(2, none), VESK_NO_SAMPLES_AVAILABLE);
  EXPECT_EQ(t_.fetchChannelReadings(0, none), VESK_NO_SAMPLES_AVAILABLE);
  EXPECT_EQ(t_.fetchChannelReadings(5, none), VESK_NO_SAMPLES_AVAILABLE);
}

TEST_F(Transport, PacketsThatDisagreeOrAreShortAreDropped) {
  ASSERT_EQ(t_.SendCommand(command_mask, 0x01), VESK_OK);
  auto p = sim::usb::corvo_logger::encode_packet(1, {1, 2, 3, 4});
  t_.feed(p);  // dropped after the command
  auto bad = p;
  // Byte 10 starts the third of the packet's four 5-byte groups, so only that one names another
  // channel group.
  bad[10] = uint8_t(bad[10] | 0x04);  // group 1 in one of its groups
  t_.feed(bad);
  // With 19 bytes it fails the length test against packet_size and is never decoded.
  t_.feed(std::vector<uint8_t>(p.begin(), p.begin() + 19));
  WaitDrained();
  std::vector<ChannelReading> none;
  EXPECT_EQ(t_.fetchChannelReadings(1, none), VESK_NO_SAMPLES_AVAILABLE);
  EXPECT_EQ(t_.fetchChannelReadings(2, none), VESK_NO_SAMPLES_AVAILABLE);
  // The same packet that was dropped after the command now counts, so the drop happens once per
  // command and the two bad packets left nothing behind.
  t_.feed(p);
  WaitDrained();
  EXPECT_EQ(Fetch(1).size(), 1u);
  EXPECT_EQ(t_.Error(), VESK_OK);
}

TEST_F(Transport, ARangeBitAloneConvertsNothingAndMainsLeavesConvertingAsItWas) {
  ASSERT_EQ(t_.SendCommand(command_mask, 0x10), VESK_OK);
  EXPECT_FALSE(t_.Converting());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 5000 && t_.GetState() != state_idle; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(t_.GetState(), state_idle) << "nothing converts yet";
  ASSERT_EQ(t_.SendCommand(command_mains, 1), VESK_OK);
  EXPECT_FALSE(t_.Converting());
  ASSERT_EQ(t_.SendCommand(command_mask, 0x03), VESK_OK);
  EXPECT_TRUE(t_.Converting());
  // BeginCommand clears the converting flag for every command; the earlier value handed to
  // EndCommand lets a mains command bring it back.
  ASSERT_EQ(t_.SendCommand(command_mains, 0), VESK_OK);
  EXPECT_TRUE(t_.Converting());
  EXPECT_EQ(t_.commands(), (std::vector<std::pair<int, uint8_t>>{
                               {command_mask, 0x10}, {command_mains, 1}, {command_mask, 0x03}, {command_mains, 0}}));
}

TEST_F(Transport, ACommandWaitsForAStuckReaderOnlySoLongThenTheLinkIsLost) {
  ASSERT_EQ(t_.SendCommand(command_mask, 0x01), VESK_OK);
  // While blocked, the scripted receive ignores a pending command too, so the thread cannot become
  // idle and BeginCommand runs into its limit.
  t_.block_receives(true);
  t_.feed(sim::usb::corvo_logger::encode_packet(1, {1, 2, 3, 4}));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t_.SendCommand(command_mask, 0x00), VESK_NOT_RESPONDING);
  // Measured in real time: the 5000 ms wait takes about 50 ms on the fast clock, so 20 seconds
  // leaves ample room on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(t_.Error(), VESK_NOT_RESPONDING);
  // The one entry is the mask 0x01 from the start of the test.
  EXPECT_EQ(t_.commands().size(), 1u) << "the command was not sent";
  t_.block_receives(false);
  std::vector<ChannelReading> none;
  EXPECT_EQ(t_.fetchChannelReadings(1, none), VESK_NOT_RESPONDING) << "and it stays lost";
  // Once lost, a command ends at once.
  EXPECT_EQ(t_.SendCommand(command_mask, 0x01), VESK_NOT_RESPONDING);
}

}  // namespace
