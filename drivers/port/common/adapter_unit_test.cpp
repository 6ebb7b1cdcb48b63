// The adapters' records and workers against the adapter's model on the
// simulated bus, on a clock that runs twenty times real speed: the open
// and its progress, blocks and streaming, single conversions, the unit
// information, and a unit that leaves mid-stream.
#include "drivers/port/common/adapter_unit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/testing/fast_clock.h"
#include "platform/testing/temp_folder.h"
#include "sim/usb/parport_adapter.h"

namespace {

namespace ad = port::adapter;
namespace ids = sim::usb::ppadapter_ids;
using sim::usb::ppadapter;

// The test puts its own model on the bus through plug(), since release and product differ from
// case to case. The tests then drive units_ as a caller would and look at the other end through
// model_: the commands it received, its outputs and how often it was programmed.
class AdapterUnits : public ::testing::Test {
 protected:
  // By now the member initialisers have already built units_ on mm_, so mm_.init() has to come
  // here, before the first open allocates a global. The old environment value is read before it is
  // replaced, or TearDown would restore the temporary folder's path.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    bus_ = sim::usb::bus::install();
    mm_.init();
  }
  // The units go first, while the bus and the model they talk to still exist. The variable is
  // unset again when it was not set before, so that later tests do not see an empty or stale
  // value.
  void TearDown() override {
    units_.reset();
    // The model ends here, on this thread, while the clock is still in place.
    if (unit_) bus_->detach(unit_);
    unit_.reset();
    model_.reset();
    sim::usb::bus::uninstall();
    if (saved_) setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  std::shared_ptr<ppadapter> plug(uint16_t release, uint16_t product = ids::adapter) {
    ppadapter::options o;
    o.product = product;
    o.release = release;
    o.replug_ms = 500;
    model_ = std::make_shared<ppadapter>(o);
    unit_ = ppadapter::attach(*bus_, model_);
    return model_;
  }
  // Waits (real time, bounded) for a condition.
  static bool eventually(const std::function<bool()>& f, int ms = 3000) {
    // Sleeps are on the real clock, so the default gives the adapters' workers at least three
    // seconds. The call after the loop catches a condition that came true during the last sleep.
    for (int i = 0; i < ms; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
  }
  std::string info(int line, int port = 101) {
    char text[80];
    units_->usb_get_unit_info(text, sizeof text, line, port);
    return text;
  }

  platform::testing::temp_folder runtime_{"tarvel-usb"};
  std::optional<std::string> saved_;
  // Members are destroyed in reverse order, so the clock outlasts the bus, the manager and the
  // units declared below it.
  platform::testing::fast_clock_scope clock_{20};
  std::shared_ptr<sim::usb::bus> bus_;
  // Declared before units_, which is built from it and must be gone before it is.
  port::memmgr::manager mm_{port::memmgr::build::checking};
  std::unique_ptr<ad::usb_units> units_ = std::make_unique<ad::usb_units>(mm_);
  std::shared_ptr<ppadapter> model_;
  std::shared_ptr<sim::usb::unit> unit_;
};

TEST_F(AdapterUnits, OpensSelectsAndClosesAnAdapterAndTellsItsState) {
  plug(ids::telva);
  EXPECT_FALSE(units_->select_usb_unit(101));
  EXPECT_EQ(info(1), "USB-QL1 not opened");
  ASSERT_TRUE(units_->open_sync(101, 11));
  EXPECT_TRUE(units_->select_usb_unit(101));
  EXPECT_EQ(units_->unit_of(101).state, ad::US_IDLE);
  EXPECT_EQ(units_->unit_of(101).pending, 1);
  EXPECT_EQ(info(1), "TELVA V3 on USB-QL1");
  EXPECT_EQ(info(2), "VESKPP.SYS V1.13");
  EXPECT_EQ(info(3), "");
  EXPECT_EQ(info(1, 100), "Invalid port");
  // A unit that already carries the telva release is opened as it is. The dravo unit of the next
  // test is programmed once instead.
  EXPECT_EQ(model_->programs(), 0u);
  units_->usb_close_unit(101);
  EXPECT_FALSE(units_->select_usb_unit(101));
  EXPECT_EQ(units_->unit_of(101).state, ad::US_CLOSED);
  // Closing has to release every global the open allocated, otherwise its record would still be
  // listed here.
  EXPECT_TRUE(mm_.records().empty());
  // Unknown model codes and ports outside the adapters fail at once.
  EXPECT_EQ(units_->usb_open_unit(101, 12), 0);
  EXPECT_EQ(units_->usb_open_unit(111, 11), 0);
  EXPECT_EQ(units_->usb_open_unit(100, 11), 0);
}

TEST_F(AdapterUnits, ASecondOpenWhileTheFirstIsUnderWayFailsWithoutTouchingTheDevice) {
  plug(ids::dravo);  // the open programs it and waits for its re-plug
  units_->set_program_tries(5);
  // The result 1 means the open is under way, -1 that another one is, and 0 that it was refused at
  // once.
  ASSERT_EQ(units_->usb_open_unit(101, 11), 1);
  int percent = -1;
  EXPECT_EQ(units_->open_progress(&percent), ad::progress_opening);
  EXPECT_GE(percent, 0);
  EXPECT_LT(percent, 100);
  // The first open has to be quiet between this count and the comparison, since a command of its
  // own would break the equality just as one from the refused open would.
  const size_t commands = model_->commands().size();
  EXPECT_EQ(units_->usb_open_unit(101, 11), -1);
  EXPECT_EQ(model_->commands().size(), commands);
  // Each poll also writes percent, so after the wait it holds the figure from the call that saw
  // the open finish.
  ASSERT_TRUE(eventually([&] { return units_->open_progress(&percent) != ad::progress_opening; }));
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(model_->programs(), 1u);
  EXPECT_EQ(model_->release(), ids::telva);
  EXPECT_TRUE(units_->select_usb_unit(101));
}

TEST_F(AdapterUnits, AnOpenThatCannotBringTheReleaseFailsWithItsError) {
  plug(ids::telva, ids::usb_quarn);
  EXPECT_FALSE(units_->open_sync(101, 11));
  EXPECT_EQ(info(1), "USB-QL1 not opened, device not found");
  // The same unit stays plugged in, yet the message changes: the driver's version is reported in
  // place of the missing device.
  bus_->set_kernel_driver_version({1, 6, 0});
  EXPECT_FALSE(units_->open_sync(101, 11));
  EXPECT_EQ(info(1), "USB-QL1 not opened, veskpp.sys too old");
}

TEST_F(AdapterUnits, AUsbUnitWithADamagedStoredBlockIsNotOpened) {
  plug(ids::usb_unit, ids::usb_telva);
  auto block = ppadapter::make_stored_block(true, "AB123", "CAL0101");
  // Byte 40 lies within the bytes 0 to 61 that the check word sums, and flipping its lowest bit
  // moves the sum by one.
  block[40] ^= 1;  // the check word no longer holds
  model_->set_stored_block(block);
  EXPECT_FALSE(units_->open_sync(101, 111));
  EXPECT_EQ(info(1), "USB-QL1 not opened, device corrupt");

  // The failed open must leave the port free, because the same port is opened again here with an
  // intact block.
  model_->set_stored_block(ppadapter::make_stored_block(true, "AB123", "CAL0101"));
  ASSERT_TRUE(units_->open_sync(101, 111));
  EXPECT_EQ(info(1), "USB TELVA/12 on QL1, AB123 CAL0101");
}

TEST_F(AdapterUnits, ABlockIsCollectedIntoTheRingAndCopiedOldestFirst) {
  plug(ids::telva);
  ASSERT_TRUE(units_->open_sync(101, 11));
  ASSERT_TRUE(units_->select_usb_unit(101));
  const uint8_t codes[] = {3};
  EXPECT_EQ(units_->usb_set_interval(10000, 100, codes, 1), 10000u);  // 100 µs a point
  EXPECT_EQ(units_->unit_of(101).divider, 65136);
  EXPECT_EQ(units_->unit_of(101).oversampling, 1);
  units_->usb_run(100, 0);
  ASSERT_TRUE(eventually([&] { return units_->ready(); }));
  EXPECT_EQ(units_->unit_of(101).state, ad::US_BLOCK_COMPLETED);
  std::vector<int32_t> times(100);
  std::vector<uint16_t> values(100);
  // The result is the time of the block, 100 points of 100 µs, and not a count of points.
  EXPECT_EQ(units_->usb_get_values(times.data(), values.data(), 100), 10000);
  // The model's values climb by one a point and wrap at 4096, so a lost, repeated or misplaced
  // point breaks the chain.
  for (int i = 1; i < 100; ++i) {
    EXPECT_EQ(times[i] - times[i - 1], 100);
    EXPECT_EQ(values[i], (values[i - 1] + 1) % 4096) << i;
  }
  // The return to idle may come a little after the values are handed over, so it is waited for and
  // not read once.
  EXPECT_TRUE(eventually([&] { return units_->unit_of(101).state == ad::US_IDLE; }));
  // The start command carried the divider and the channel code.
  bool started = false;
  // The open and the run send other commands as well, so it is enough that one of them matches.
  for (const auto& c : model_->commands()) started = started || (c.size() == 28 && c[0] == 1 && c[5] == 1 && c[6] == 3);
  EXPECT_TRUE(started);
}

TEST_F(AdapterUnits, ATriggerDelayOfMinusHalfPutsHalfTheBlockBeforeIt) {
  plug(ids::telva);
  ASSERT_TRUE(units_->open_sync(101, 11));
  ASSERT_TRUE(units_->select_usb_unit(101));
  units_->usb_set_trigger(true, true, 1, 3, 0, 4095, -50);  // fires by the auto trigger
  const uint8_t codes[] = {3};
  units_->usb_set_interval(10000, 100, codes, 1);
  units_->usb_run(100, 0);
  ASSERT_TRUE(eventually([&] { return units_->ready(); }));
  std::vector<int32_t> times(100);
  EXPECT_EQ(units_->usb_get_values(times.data(), nullptr, 100), 10000);
  // With 50 of the 100 points before the trigger, the first is at -50 x 100 µs and the last at 49
  // x 100 µs. The trigger point itself has time 0.
  EXPECT_EQ(times.front(), -5000);
  EXPECT_EQ(times.back(), 4900);
}

TEST_F(AdapterUnits, StreamingGivesOnlyThePointsSinceTheLastRead) {
  plug(ids::telva);
  ASSERT_TRUE(units_->open_sync(101, 11));
  ASSERT_TRUE(units_->select_usb_unit(101));
  const uint8_t codes[] = {2, 4};
  units_->usb_set_interval(100000, 1000, codes, 2);
  units_->usb_run(1000, 2);
  std::vector<int32_t> times(1000);
  std::vector<uint16_t> values(2000);
  int32_t got = 0;
  // The predicate keeps its result in got, so the wait ends on the first read that brings points
  // and those points stay in the buffers.
  ASSERT_TRUE(eventually([&] { return (got = units_->usb_get_values(times.data(), values.data(), 1000)) > 0; }));
  units_->stop();
  // The second read is appended to the first. A point has one time but two values, hence the
  // offset of 2 x got in the values.
  int32_t more = units_->usb_get_values(times.data() + got, values.data() + 2 * got, 1000 - got);
  EXPECT_EQ(units_->usb_get_values(times.data(), values.data(), 1000), 0);
  const int32_t n = got + more;
  ASSERT_GT(n, 1);
  for (int i = 1; i < n; ++i) EXPECT_GT(times[i], times[i - 1]);
  // The ramp runs across the seam at index got, so a point dropped or given twice between the two
  // reads would show.
  for (int i = 1; i < n; ++i) EXPECT_EQ(values[2 * i], (values[2 * i - 2] + 1) % 4096) << i;
  // The model adds 16 for each step of the channel code, so codes 2 and 4 sampled together lie 32
  // apart.
  EXPECT_EQ(values[1] - values[0], (4 - 2) * 16);
}

TEST_F(AdapterUnits, GetValuesOnARunningCollectionStopsItAndReturnsWhatTheRingHolds) {
  plug(ids::telva);
  ASSERT_TRUE(units_->open_sync(101, 11));
  ASSERT_TRUE(units_->select_usb_unit(101));
  units_->usb_set_trigger(true, false, 0, 3, 0, 30000, 0);  // never fires
  const uint8_t codes[] = {3};
  units_->usb_set_interval(10000, 100, codes, 1);
  units_->usb_run(100, 0);
  ASSERT_TRUE(eventually([&] { return units_->unit_of(101).state == ad::US_RUNNING; }));
  // Five real milliseconds are about 100 on the fast clock, ten times the 10 ms block, so only the
  // missing trigger can keep it from being ready.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(units_->ready());
  std::vector<uint16_t> values(100);
  EXPECT_EQ(units_->usb_get_values(nullptr, values.data(), 100), 10000);
  EXPECT_TRUE(eventually([&] { return units_->unit_of(101).state == ad::US_IDLE; }));
}

TEST_F(AdapterUnits, SingleConversionsAndOutputBitsRunOnTheCallersThread) {
  plug(ids::telva);
  ASSERT_TRUE(units_->open_sync(101, 11));
  ASSERT_TRUE(units_->select_usb_unit(101));
  EXPECT_EQ(units_->usb_get_single(7), 16 * 7);
  units_->usb_set_output_bit(2, true);
  // Bit 2 alone gives the mask 1 << 2, which is 4.
  EXPECT_EQ(model_->outputs(), 4);
  EXPECT_EQ(model_->commands().back()[6], 0xA0);
  model_->wrong_length(-8);  // two bytes: no reading in them
  // A short answer must give 0 and not the 112 of the earlier conversion.
  EXPECT_EQ(units_->usb_get_single(7), 0);
  units_->usb_run(10, 0);  // the token is given back: no single conversion now
  EXPECT_EQ(units_->usb_get_single(7), 0);
}

TEST_F(AdapterUnits, AnAdapterUnpluggedMidStreamIsReportedNotFoundAndNothingHangs) {
  plug(ids::telva);
  ASSERT_TRUE(units_->open_sync(101, 11));
  ASSERT_TRUE(units_->select_usb_unit(101));
  const uint8_t codes[] = {1};
  units_->usb_set_interval(1000000, 1000, codes, 1);
  model_->unplug_after_frames(30);
  // The steady clock runs at real speed, so the limit of five seconds at the end covers the wait,
  // the reads, the stop and the close in real time.
  const auto began = std::chrono::steady_clock::now();
  units_->usb_run(1000, 2);
  ASSERT_TRUE(eventually([&] { return units_->unit_of(101).state == ad::US_CLOSED; }));
  EXPECT_FALSE(units_->ready());
  EXPECT_FALSE(units_->select_usb_unit(101));
  std::vector<uint16_t> values(1000);
  EXPECT_EQ(units_->usb_get_values(nullptr, values.data(), 1000), 0);
  EXPECT_EQ(info(1), "USB-QL1 not opened, device not found");
  // Stopping and closing a unit that has already gone must return like any other call.
  units_->stop();
  units_->usb_close_unit(101);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST(StoredBlock, TheCheckWordCoversBytesZeroTo61AsSignedBytes) {
  uint8_t b[64] = {};
  b[0] = 0xFF;  // -1
  b[61] = 2;
  // The sum starts at 188 and comes to 189 here. Taken as unsigned, the 0xFF would have made it
  // 445. The low byte is stored first.
  const uint16_t sum = uint16_t(188 - 1 + 2);
  b[62] = uint8_t(sum);
  b[63] = uint8_t(sum >> 8);
  EXPECT_TRUE(ad::stored_block_valid(b, 64));
  EXPECT_FALSE(ad::stored_block_valid(b, 63));
  // The sum is now 190 while the stored word still says 189.
  b[5] = 1;
  EXPECT_FALSE(ad::stored_block_valid(b, 64));
}

}  // namespace
