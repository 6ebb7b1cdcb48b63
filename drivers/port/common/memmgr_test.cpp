// The memory manager of the port drivers: the checking build's table,
// guards and reports, and the thin build's plain blocks.
#include "drivers/port/common/memmgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/ui/ui.h"

namespace {

namespace mm = port::memmgr;
namespace ui = platform::ui;

// Checks the caption and warning flag of each box shown so far, hands back their texts in the
// order shown and empties the list. Every call therefore sees just the boxes since the one before,
// which is what lets a test check its reports step by step.
std::vector<std::string> box_texts() {
  std::vector<std::string> out;
  for (const auto& b : ui::shown_boxes()) {
    EXPECT_EQ(b.caption, "MEMMGR");
    EXPECT_TRUE(b.flags & ui::mb_iconwarning);
    out.push_back(b.text);
  }
  ui::clear_shown_boxes();
  return out;
}

class CheckingBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list of shown boxes outlives a single test, so leftovers of an earlier one would be
    // counted here.
    ui::clear_shown_boxes();
    m_.init();
    ASSERT_TRUE(m_.initialised());
  }
  mm::manager m_{mm::build::checking};
};

TEST_F(CheckingBuild, ABlockIsGuardedOnBothSidesAndTheCallerSeesOnlyItsData) {
  const mm::handle h = m_.global_alloc(10, "ring.cpp", 77);
  ASSERT_NE(h, mm::no_handle);
  auto* p = static_cast<uint8_t*>(m_.global_lock(h, "ring.cpp", 78));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, 10);  // the whole of the data, nothing more
  const auto recs = m_.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].file, "ring.cpp");
  EXPECT_EQ(recs[0].size, 10u);
  EXPECT_EQ(recs[0].line, 77);
  EXPECT_EQ(recs[0].h, h);
  // Both copies of the guard record lie around the data.
  const uint8_t* before = p - mm::guard_size;
  const uint8_t* after = p + 10;
  EXPECT_EQ(0, std::memcmp(before, after, mm::guard_size));
  EXPECT_EQ(mm::manager::guard_sum(before), recs[0].sum);
  EXPECT_EQ(before[40], 10);
  EXPECT_EQ(before[44], 77);
  m_.global_unlock(h, "ring.cpp", 79);
  m_.global_free(h, "ring.cpp", 80);
  EXPECT_TRUE(m_.records().empty());
  m_.exit();
  EXPECT_TRUE(box_texts().empty());
}

TEST_F(CheckingBuild, MisuseIsReportedWithTheCallersFileAndLine) {
  const mm::handle h = m_.global_alloc(4, "a.cpp", 1);
  m_.global_free(h, "a.cpp", 2);
  m_.global_free(h, "a.cpp", 3);  // twice
  // A lock of an unknown handle gives two reports: one when the table has no record of it, a
  // second when the lock itself fails.
  EXPECT_EQ(m_.global_lock(h, "b.cpp", 4), nullptr);
  m_.global_unlock(h, "c.cpp", 5);
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"Attempt to release unknown global\r\nFile a.cpp Line 3",
                                                   "Attempt to lock unknown global\r\nFile b.cpp Line 4",
                                                   "Attempt to lock global failed\r\nFile b.cpp Line 4",
                                                   "Attempt to unlock unknown global\r\nFile c.cpp Line 5"}));
  EXPECT_TRUE(m_.records().empty());  // the table is unchanged by the second free
}

TEST_F(CheckingBuild, AWritePastEitherEndIsReportedAtTheNextCallNamingTheAllocation) {
  const mm::handle h = m_.global_alloc(8, "speed.cpp", 12);
  auto* p = static_cast<uint8_t*>(m_.global_lock(h, "speed.cpp", 13));
  p[8] ^= 0xFF;  // one byte past the end
  m_.global_unlock(h, "speed.cpp", 14);
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"Global End guard damaged\r\nFile speed.cpp Line 12"}));
  // Reporting does not repair a guard, so this lock reports the end guard a second time. Toggling
  // the same bits again then restores the byte.
  p = static_cast<uint8_t*>(m_.global_lock(h, "speed.cpp", 15));
  p[8] ^= 0xFF;
  p[-int(mm::guard_size)] ^= 0x01;  // the first byte of the guard before the start
  // Allocating an unrelated block is enough to find the damage, as each call checks every block.
  // With the end guard whole again, this call adds just the start guard's report.
  const mm::handle other = m_.global_alloc(1, "x.cpp", 1);
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"Global End guard damaged\r\nFile speed.cpp Line 12",
                                                   "Global Start guard damaged\r\nFile speed.cpp Line 12"}));
  // Puts the start guard back, so that the two frees below have nothing to report.
  p[-int(mm::guard_size)] ^= 0x01;
  m_.global_free(other, "x.cpp", 2);
  m_.global_free(h, "speed.cpp", 16);
  EXPECT_TRUE(box_texts().empty());
}

TEST_F(CheckingBuild, LeaksAreReportedOnceAtExitAndLongFileNamesAreCut) {
  const std::string long_name(45, 'f');
  m_.global_alloc(3, long_name.c_str(), 9);
  const mm::handle h = m_.global_alloc(3, "kept.cpp", 10);
  m_.global_alloc(3, "last.cpp", 11);
  // The records are 0, 1 and 2 here; freeing number 1 moves number 2 into slot 1 and leaves a
  // count of 2, so table order is not allocation order.
  m_.global_free(h, "kept.cpp", 12);  // the last record moves into its place
  const auto recs = m_.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].file, std::string(39, 'f'));
  EXPECT_EQ(recs[1].file, "last.cpp");
  m_.exit();
  m_.exit();
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"Unreleased global\r\nFile " + std::string(39, 'f') + " Line 9",
                                                   "Unreleased global\r\nFile last.cpp Line 11"}));
}

TEST_F(CheckingBuild, TooManyGlobalsAndNoMemoryGiveNoHandleAndLeaveTheTableWhole) {
  std::vector<mm::handle> hs;
  for (uint32_t i = 0; i < mm::max_globals; ++i) hs.push_back(m_.global_alloc(1, "t.cpp", int(i)));
  EXPECT_TRUE(box_texts().empty());
  EXPECT_EQ(m_.global_alloc(1, "t.cpp", 999), mm::no_handle);
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"Too many globals\r\nFile t.cpp Line 999"}));
  EXPECT_EQ(m_.records().size(), mm::max_globals);
  // Empties the table, so the failures below come from memory and not from the limit of 200.
  for (mm::handle h : hs) m_.global_free(h, "t.cpp", 1);
  m_.fail_next_allocations(1);
  EXPECT_EQ(m_.global_alloc(16, "t.cpp", 5), mm::no_handle);
  // The one forced failure is used up by the call before, so this one must fail by its size. With
  // two guards of 52 bytes added, 0xFFFFFFF0 would wrap in 32 bits to 88, a size that could be
  // granted.
  EXPECT_EQ(m_.global_alloc(0xFFFFFFF0u, "t.cpp", 6), mm::no_handle);
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"Out of global memory\r\nFile t.cpp Line 5",
                                                   "Out of global memory\r\nFile t.cpp Line 6"}));
  EXPECT_TRUE(m_.records().empty());
}

TEST_F(CheckingBuild, AReportOffTheUiThreadReturnsAtOnce) {
  std::thread worker([&] { m_.global_free(12345, "worker.cpp", 1); });
  // The join returns only once the free has, so a report that waited for an answer would hang the
  // test here.
  worker.join();
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"Attempt to release unknown global\r\nFile worker.cpp Line 1"}));
}

TEST(ThinBuild, PassesStraightThroughAndReportsNothing) {
  ui::clear_shown_boxes();
  mm::manager m(mm::build::thin);
  m.init();
  const mm::handle h = MEMMGR_GLOBAL_ALLOC(m, 64);
  auto* p = static_cast<uint8_t*>(MEMMGR_GLOBAL_LOCK(m, h));
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 64);
  MEMMGR_GLOBAL_UNLOCK(m, h);
  MEMMGR_GLOBAL_FREE(m, h);
  // A second free and a lock of the freed handle are refused by the memory itself, without a box.
  MEMMGR_GLOBAL_FREE(m, h);
  EXPECT_EQ(MEMMGR_GLOBAL_LOCK(m, h), nullptr);
  const mm::handle l = m.local_alloc(16);
  auto* q = static_cast<uint8_t*>(m.local_lock(l));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], 0);
  m.local_free(l);
  // Left unreleased on purpose: the thin build keeps no table, so exit has no leak to name.
  m.global_alloc(1, "leak.cpp", 1);
  m.exit();
  EXPECT_TRUE(m.records().empty());
  EXPECT_TRUE(ui::shown_boxes().empty());
}

}  // namespace
