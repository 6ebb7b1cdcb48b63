// The shape of the status-returning driver interfaces: a process-wide table
// of the open units under one lock, each unit with its own lock that an
// export only ever tries (a busy unit answers 67 at once, never a wait),
// the translation of an open's thrown failures into a status, the copy of
// an information line into the caller's buffer, and the driver's own file
// version. Each driver compiles its own copy; nothing here is shared across
// drivers at run time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/usblib/status.h"
#include "drivers/usblib/threads.h"
#include "platform/sync/sync.h"

namespace usbdrv {

using usblib::VeskStatus;

// An open unit as the table keeps it.
class TableUnit {
 public:
  virtual ~TableUnit() = default;
  uint16_t Handle() const { return handle_; }
  void SetHandle(uint16_t h) { handle_ = h; }
  std::mutex& UnitLock() { return unit_lock_; }

 private:
  uint16_t handle_ = 0;
  std::mutex unit_lock_;
};

class UnitTable {
 public:
  // The outcome of a lookup: the unit, its lock held for this caller alone,
  // or the status to return (not found, or 67 while another call is inside).
  class Call {
   public:
    Call() = default;
    Call(Call&& o) noexcept : unit_(o.unit_), status_(o.status_) { o.unit_ = nullptr; }
    Call& operator=(Call&&) = delete;
    ~Call() {
      if (unit_) unit_->UnitLock().unlock();
    }
    explicit operator bool() const { return unit_ != nullptr; }
    TableUnit* Unit() const { return unit_; }
    VeskStatus Status() const { return status_; }

   private:
    friend class UnitTable;
    TableUnit* unit_ = nullptr;
    VeskStatus status_ = usblib::VESK_NOT_FOUND;
  };

  ~UnitTable() { CloseAll(); }

  // Under the table lock: the first unit of this handle, its lock tried
  // without waiting.
  Call Find(uint16_t handle, VeskStatus not_found = usblib::VESK_NOT_FOUND);
  void Add(std::unique_ptr<TableUnit> unit);
  // Gives the unit the lowest handle from `first` up that no unit in the
  // table holds, and adds it, in one step under the table lock: that handle
  // (0 when every one from `first` is taken; the unit is then not added).
  uint16_t AddAtFreeHandle(std::unique_ptr<TableUnit> unit, uint16_t first);
  // Takes the unit out of the table, waits for a call still inside it to
  // end, and destroys it. False when no unit has this handle.
  bool Close(uint16_t handle);
  // Closes every unit, first opened first (the library's detach).
  void CloseAll();
  size_t Count();

 private:
  std::mutex table_lock_;
  std::vector<std::unique_ptr<TableUnit>> units_;
};

// Runs an open and turns what it throws into a status: a VeskException its
// status; the library's texts by their exact words (the table of
// `open_failure_texts`); running out of memory 2; anything else 68.
struct FailureText {
  const char* text;
  VeskStatus status;
};
extern const FailureText open_failure_texts[6];

// The same with texts of the driver's own before the library's.
VeskStatus OpenStatus(const std::function<VeskStatus()>& open, const FailureText* own = nullptr, size_t own_count = 0);

// Copies an information line: requiredSize (when not null) gets its length
// with the terminating zero; string (when not null and length > 0) as much
// as fits, always terminated.
void CopyInfoLine(const std::string& text, char* string, int16_t length, int16_t* required);

// The file version of the module that holds `anchor` (an address of the
// driver's own code), "a, b, c, d" from its version record; empty when it
// has none.
std::string OwnFileVersion(const void* anchor);

// A status-returning driver's process-wide state, from the library's
// attach to its detach: its unit table and its one asynchronous open. A
// driver keeps one as a static object; its end (the detach) waits for an
// asynchronous open still running and then closes every unit.
class DriverState {
 public:
  ~DriverState() {
    async_.reset();
    units_.CloseAll();
  }
  UnitTable& Units() { return units_; }
  usblib::AsyncOpen& Async() { return *async_; }
  // The frame of every export that takes a handle: the lookup's status, or
  // what `operation` returns for the unit (of the driver's class U) under
  // its lock.
  template <class U, class F>
  VeskStatus OnUnit(int16_t handle, F operation, VeskStatus not_found = usblib::VESK_NOT_FOUND) {
    UnitTable::Call c = units_.Find(uint16_t(handle), not_found);
    if (!c) return c.Status();
    return operation(static_cast<U&>(*c.Unit()));
  }
  VeskStatus Close(int16_t handle) { return units_.Close(uint16_t(handle)) ? usblib::VESK_OK : usblib::VESK_NOT_FOUND; }

 private:
  UnitTable units_;
  std::unique_ptr<usblib::AsyncOpen> async_ = std::make_unique<usblib::AsyncOpen>();
};

}  // namespace usbdrv
