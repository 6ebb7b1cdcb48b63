/*
 * Keeps the open units in a vector under one table lock and hands a unit to a caller with that
 * unit's own lock held. Find only tries the unit's lock, while Close first takes the unit out of
 * the vector and then waits on its lock with the table lock released, so a long call inside one
 * unit does not hold up lookups of the others. The remaining functions stand apart from the table
 * and hold no state: they turn thrown failures into statuses, copy text into caller buffers and
 * look up the module's version.
 */
#include "drivers/usb/common/unit_table.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "drivers/usblib/exceptions.h"

namespace usbdrv {

using namespace usblib;

UnitTable::Call UnitTable::Find(uint16_t handle, VeskStatus not_found) {
  Call c;
  c.status_ = not_found;
  std::lock_guard<std::mutex> g(table_lock_);
  for (auto& u : units_) {
    if (u->Handle() != handle) continue;
    // Tried while the table lock is still held, so Close cannot take out and destroy the unit
    // between the match and the lock.
    if (u->UnitLock().try_lock()) {
      c.unit_ = u.get();
      c.status_ = VESK_OK;
    } else {
      c.status_ = VESK_CALL_IN_PROGRESS;
    }
    break;
  }
  return c;
}

void UnitTable::Add(std::unique_ptr<TableUnit> unit) {
  std::lock_guard<std::mutex> g(table_lock_);
  units_.push_back(std::move(unit));
}

uint16_t UnitTable::AddAtFreeHandle(std::unique_ptr<TableUnit> unit, uint16_t first) {
  std::lock_guard<std::mutex> g(table_lock_);
  // The counter has 32 bits so that it can pass 0xFFFF and end the loop; a 16-bit one would wrap
  // to 0 and go on.
  for (uint32_t h = first; h <= 0xFFFF; ++h) {
    bool taken = false;
    for (auto& u : units_) taken = taken || u->Handle() == h;
    if (taken) continue;
    unit->SetHandle(uint16_t(h));
    units_.push_back(std::move(unit));
    return uint16_t(h);
  }
  return 0;
}

bool UnitTable::Close(uint16_t handle) {
  std::unique_ptr<TableUnit> gone;
  {
    std::lock_guard<std::mutex> g(table_lock_);
    for (auto it = units_.begin(); it != units_.end(); ++it) {
      if ((*it)->Handle() != handle) continue;
      gone = std::move(*it);
      units_.erase(it);
      break;
    }
  }
  if (!gone) return false;
  // No new call finds it now; one already inside ends before it goes.
  gone->UnitLock().lock();
  // Released again before the unit goes, since destroying a mutex that is still held is undefined.
  gone->UnitLock().unlock();
  gone.reset();
  return true;
}

void UnitTable::CloseAll() {
  for (;;) {
    uint16_t h = 0;
    {
      std::lock_guard<std::mutex> g(table_lock_);
      if (units_.empty()) return;
      h = units_.front()->Handle();
    }
    // Close takes the table lock itself and the mutex is not recursive, so the handle is read in a
    // scope that has ended by now.
    Close(h);
  }
}

size_t UnitTable::Count() {
  std::lock_guard<std::mutex> g(table_lock_);
  return units_.size();
}

const FailureText open_failure_texts[6] = {
    {"Driver version too old exception", VESK_KERNEL_DRIVER_TOO_OLD},
    {"Invalid Eeprom exception", VESK_INVALID_EEPROM},
    {"No firmware exception", VESK_FIRMWARE_FAIL},
    {"Read Eeprom exception", VESK_INVALID_EEPROM},
    {"Read Eeprom Command exception", VESK_FIRMWARE_FAIL},
    {"Invalid Eeprom Checksum", VESK_INVALID_EEPROM},
};

VeskStatus OpenStatus(const std::function<VeskStatus()>& open, const FailureText* own, size_t own_count) {
  try {
    return open();
  } catch (const VeskException& e) {
    return e.GetStatus();
  } catch (const char* text) {
    for (size_t i = 0; i < own_count; ++i)
      if (text && std::strcmp(text, own[i].text) == 0) return own[i].status;
    for (const FailureText& f : open_failure_texts)
      if (text && std::strcmp(text, f.text) == 0) return f.status;
    return VESK_INTERNAL_ERROR;
  } catch (const std::bad_alloc&) {
    return VESK_MEMORY_FAIL;
  } catch (...) {
    return VESK_INTERNAL_ERROR;
  }
}

void CopyInfoLine(const std::string& text, char* string, int16_t length, int16_t* required) {
  // The needed size counts the terminating zero and is capped at 0x7FFF to fit the 16-bit result:
  // "OrrinB" needs 7.
  if (required) *required = int16_t(std::min<size_t>(text.size() + 1, 0x7FFF));
  if (!string || length <= 0) return;
  const size_t n = std::min<size_t>(text.size(), size_t(length) - 1);
  std::memcpy(string, text.data(), n);
  string[n] = 0;
}

std::string OwnFileVersion(const void* anchor) {
  Dl_info info{};
  if (!anchor || !dladdr(anchor, &info) || !info.dli_fname) return "";
  // RTLD_NOLOAD gives a handle only to a module that is already loaded; failing that, the main
  // program is searched for the record.
  void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) handle = dlopen(nullptr, RTLD_LAZY);
  if (!handle) return "";
  const auto* record = static_cast<const uint16_t*>(dlsym(handle, "tarvel_version_record"));
  std::string text;
  if (record) {
    char s[40];
    std::snprintf(s, sizeof s, "%u, %u, %u, %u", record[0], record[1], record[2], record[3]);
    text = s;
  }
  dlclose(handle);
  return text;
}

}  // namespace usbdrv
