// The shape every status-returning driver shares: lookups that never wait,
// a close that waits for the call inside, the detach's closing order, the
// open's failures as statuses and the copy of an information line.
#include "drivers/usb/common/unit_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drivers/usblib/exceptions.h"

namespace {

using namespace usblib;
using usbdrv::UnitTable;

// Writes its handle to a list as it is destroyed, which lets the tests see whether, when and in
// what order units go. The list must outlive the table that holds the units.
struct Counted : usbdrv::TableUnit {
  Counted(uint16_t h, std::vector<uint16_t>* gone) : gone_(gone) { SetHandle(h); }
  ~Counted() override { gone_->push_back(Handle()); }
  std::vector<uint16_t>* gone_;
};

// One thread holds unit 1 through a Call while the main thread looks it up and a third thread
// closes it. The two flags fix the order: nothing is checked before the holder is inside, and the
// holder stays inside until told to leave.
TEST(UnitTable, LookupsNeverWaitAndACloseWaitsForTheCallInside) {
  std::vector<uint16_t> gone;
  {
    usbdrv::DriverState d;
    UnitTable& t = d.Units();
    t.Add(std::make_unique<Counted>(1, &gone));
    t.Add(std::make_unique<Counted>(0x4000, &gone));
    EXPECT_EQ(t.Find(2).Status(), VESK_NOT_FOUND);
    EXPECT_EQ(t.Find(2, VESK_INVALID_HANDLE).Status(), VESK_INVALID_HANDLE);
    std::atomic<bool> inside{false}, leave{false};
    std::thread holder([&] {
      // The Call keeps the unit's lock until this lambda returns, which stands for an export still
      // at work.
      UnitTable::Call c = t.Find(1);
      ASSERT_TRUE(c);
      inside = true;
      while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both lookups of the busy unit must answer within 50 ms altogether; one that waited for the
    // lock would hang here, since the holder leaves only later.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t.Find(1).Status(), VESK_CALL_IN_PROGRESS);
    EXPECT_EQ(d.OnUnit<Counted>(1, [](Counted&) { return VESK_OK; }), VESK_CALL_IN_PROGRESS);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_TRUE(t.Find(0x4000));  // another unit is free
    // Close runs on its own thread because it blocks until the holder leaves; on this thread it
    // would never reach the line that lets the holder go.
    std::thread closer([&] { EXPECT_EQ(d.Close(1), VESK_OK); });
    // Gives the closer time to take the unit out of the table and stop at its lock, the state that
    // the next two checks look at.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone.empty());  // not while the call is inside
    EXPECT_EQ(t.Find(1).Status(), VESK_NOT_FOUND);  // but no longer found
    leave = true;
    holder.join();
    closer.join();
    EXPECT_EQ(gone, std::vector<uint16_t>{1});
    EXPECT_EQ(d.Close(1), VESK_NOT_FOUND);
    // Added after 0x4000, so the table holds 0x4000 and then 2 at the end of the scope, and they
    // are destroyed in that order after unit 1.
    t.Add(std::make_unique<Counted>(2, &gone));
    EXPECT_EQ(d.OnUnit<Counted>(2, [](Counted& u) { return u.Handle() == 2 ? VESK_OK : VESK_INTERNAL_ERROR; }),
              VESK_OK);
    EXPECT_EQ(d.OnUnit<Counted>(3, [](Counted&) { return VESK_OK; }, VESK_INVALID_HANDLE), VESK_INVALID_HANDLE);
  }
  // The driver's end (its detach) closes the rest, first opened first.
  EXPECT_EQ(gone, (std::vector<uint16_t>{1, 0x4000, 2}));
}

// Each row throws or returns one thing inside the open and names the status that must come out,
// including a null text, which must not reach the string comparison, and a thrown type that no
// specific handler names.
TEST(UnitTable, AnOpensFailuresBecomeStatuses) {
  struct row {
    std::function<VeskStatus()> open;
    VeskStatus status;
  };
  const row rows[] = {
      {[] { return VESK_OK; }, VESK_OK},
      {[] { return VESK_NOT_FOUND; }, VESK_NOT_FOUND},
      {[]() -> VeskStatus { throw KernalDriverException(); }, VESK_KERNEL_DRIVER_TOO_OLD},
      {[]() -> VeskStatus { throw FirmwareException(); }, VESK_FIRMWARE_FAIL},
      {[]() -> VeskStatus { throw "Driver version too old exception"; }, VESK_KERNEL_DRIVER_TOO_OLD},
      {[]() -> VeskStatus { throw "Invalid Eeprom exception"; }, VESK_INVALID_EEPROM},
      {[]() -> VeskStatus { throw "No firmware exception"; }, VESK_FIRMWARE_FAIL},
      {[]() -> VeskStatus { throw "Read Eeprom exception"; }, VESK_INVALID_EEPROM},
      {[]() -> VeskStatus { throw "Read Eeprom Command exception"; }, VESK_FIRMWARE_FAIL},
      {[]() -> VeskStatus { throw "Invalid Eeprom Checksum"; }, VESK_INVALID_EEPROM},
      {[]() -> VeskStatus { throw "invalid eeprom checksum"; }, VESK_INTERNAL_ERROR},  // compared exactly
      {[]() -> VeskStatus { throw "TelvaPlus::Init: Failed to allocate meomry for 'blockmode'\n"; },
       VESK_INTERNAL_ERROR},
      {[]() -> VeskStatus { throw static_cast<const char*>(nullptr); }, VESK_INTERNAL_ERROR},
      {[]() -> VeskStatus { throw std::bad_alloc(); }, VESK_MEMORY_FAIL},
      {[]() -> VeskStatus { throw 42; }, VESK_INTERNAL_ERROR},
  };
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(usbdrv::OpenStatus(rows[i].open), rows[i].status) << i;

  // A driver's own texts come first; the library's still hold after them.
  const usbdrv::FailureText own[] = {{"Exception: Startup socket", VESK_SOCKET_STARTUP_FAILED}};
  EXPECT_EQ(usbdrv::OpenStatus([]() -> VeskStatus { throw "Exception: Startup socket"; }, own, 1),
            VESK_SOCKET_STARTUP_FAILED);
  // Without the driver's own table the same text matches nothing and falls through to the internal
  // error.
  EXPECT_EQ(usbdrv::OpenStatus([]() -> VeskStatus { throw "Exception: Startup socket"; }), VESK_INTERNAL_ERROR);
  EXPECT_EQ(usbdrv::OpenStatus([]() -> VeskStatus { throw "Invalid Eeprom Checksum"; }, own, 1), VESK_INVALID_EEPROM);
}

// Follows the handles given from 0x6000 up: the first two units get 0x6000 and 0x6001, the closed
// 0x6000 is given out again, and the next unit gets 0x6002.
TEST(UnitTable, AUnitAddedAtAFreeHandleTakesTheLowestOneUnused) {
  // Declared before the table, so it is destroyed after it and the units can still write to it as
  // the table closes them.
  std::vector<uint16_t> gone;
  UnitTable t;
  EXPECT_EQ(t.AddAtFreeHandle(std::make_unique<Counted>(0, &gone), 0x6000), 0x6000);
  EXPECT_EQ(t.AddAtFreeHandle(std::make_unique<Counted>(0, &gone), 0x6000), 0x6001);
  t.Add(std::make_unique<Counted>(3, &gone));  // a USB unit's handle does not take part
  EXPECT_TRUE(t.Close(0x6000));
  EXPECT_EQ(t.AddAtFreeHandle(std::make_unique<Counted>(0, &gone), 0x6000), 0x6000) << "free again";
  EXPECT_EQ(t.AddAtFreeHandle(std::make_unique<Counted>(0, &gone), 0x6000), 0x6002);
  EXPECT_EQ(t.AddAtFreeHandle(std::make_unique<Counted>(0, &gone), 0xFFFF), 0xFFFF);
  EXPECT_EQ(t.AddAtFreeHandle(std::make_unique<Counted>(0, &gone), 0xFFFF), 0) << "none left: not added";
  // Left are 0x6000, 0x6001, 0x6002, 0xFFFF and 3; the unit refused at 0xFFFF was destroyed with
  // the argument that carried it.
  EXPECT_EQ(t.Count(), 5u);
}

TEST(UnitTable, InformationLinesAreCutToTheCallersBuffer) {
  struct row {
    int16_t length;
    const char* text;  // what the buffer holds after
  };
  // "OrrinB" has six characters and needs seven bytes with its zero: a length of 7 holds it whole,
  // 6 cuts it to five characters, 1 leaves room for the zero alone, and 0 or less leaves the
  // buffer as it was. The required size is 7 in every row.
  const row rows[] = {{80, "OrrinB"}, {7, "OrrinB"}, {6, "Orrin"}, {1, ""}, {0, "untouched"}, {-5, "untouched"}};
  for (const row& r : rows) {
    char buf[16] = "untouched";
    int16_t required = 0;
    usbdrv::CopyInfoLine("OrrinB", buf, r.length, &required);
    EXPECT_STREQ(buf, r.text) << r.length;
    EXPECT_EQ(required, 7);
  }
  usbdrv::CopyInfoLine("x", nullptr, 10, nullptr);  // nothing asked, nothing written
  // A module without a version record has an empty version.
  EXPECT_EQ(usbdrv::OwnFileVersion(nullptr), "");
}

}  // namespace
