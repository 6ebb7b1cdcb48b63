// The Ethernet settings program's bindings of the two logger drivers: each
// loads its driver library by file name, binds four of its exports (open
// unit, unit information, IP details, close unit) and holds the USB units
// it opened, in opening order. The list of bindings counts the held units
// across them as the rows of the program's window.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dynlib/dynlib.h"
#include "platform/ui/resources.h"

namespace ethernet {

// The four exports the program calls, as both drivers give them.
using open_unit_fn = uint32_t (*)(int16_t* handle, char* serial);
using get_unit_info_fn = uint32_t (*)(int16_t handle, char* string, int16_t length, int16_t* required,
                                      int32_t line);
using ip_details_fn = uint32_t (*)(int16_t handle, int16_t* enabled, char* address, uint16_t* length,
                                   uint16_t* port, int32_t action);
using close_unit_fn = uint32_t (*)(int16_t handle);

// What one binding loads and binds.
struct driver_names {
  const char* library;
  const char* open_unit;
  const char* get_unit_info;
  const char* ip_details;
  const char* close_unit;
};

// Unit-information lines the program reads.
constexpr int32_t line_serial = 4;
constexpr int32_t line_mac_address = 11;
// IP-details actions.
constexpr int32_t ip_read = 0;
constexpr int32_t ip_write = 1;

// One driver library and the units opened through it.
class DeviceTypes {
 public:
  DeviceTypes(const DeviceTypes&) = delete;
  DeviceTypes& operator=(const DeviceTypes&) = delete;
  // Closes every held unit and frees the library.
  virtual ~DeviceTypes();

  // True when the library and all four exports were found.
  virtual bool IsAvailable() const { return available_; }
  // The string number of the type's name.
  virtual int GetNameStringId() const = 0;
  // Opens free USB units until the driver gives none; true when any is held.
  virtual bool OpenAllUnits();
  // Closes the held unit at `index` and drops it; false for no such unit.
  virtual bool CloseUnit(int index);
  virtual int GetUnitCount() const { return int(handles_.size()); }
  // Unit-information lines 4 and 11 of the held unit at `index` into
  // `text` (`length` bytes with the NUL); true when the line was read.
  virtual bool GetSerial(int index, char* text, int16_t length);
  virtual bool GetMacAddress(int index, char* text, int16_t length);
  // The unit's network settings written (true when the driver answered 0).
  virtual bool SetIpDetails(int index, int16_t* enabled, const char* address, uint16_t length, uint16_t port);
  // The unit's network settings read into the caller's cells.
  virtual bool GetIpDetails(int index, int16_t* enabled, char* address, uint16_t length, uint16_t* port);

  // The handle of the held unit at `index`, or 0.
  int16_t Handle(int index) const;

 protected:
  explicit DeviceTypes(const driver_names& names);

 private:
  bool UnitLine(int index, int32_t line, char* text, int16_t length);

  bool available_ = false;
  platform::dynlib::library* module_ = nullptr;
  open_unit_fn open_unit_ = nullptr;
  get_unit_info_fn get_unit_info_ = nullptr;
  ip_details_fn ip_details_ = nullptr;
  close_unit_fn close_unit_ = nullptr;
  std::vector<int16_t> handles_;
};

// The Corvo logger's driver, "UsbCorvo.dll".
class UsbCorvo : public DeviceTypes {
 public:
  UsbCorvo();
  int GetNameStringId() const override { return 300; }
};

// The Wolde logger's driver, "Wolde.dll".
class Wolde : public DeviceTypes {
 public:
  Wolde();
  int GetNameStringId() const override { return 301; }
};

// What a row shows of its unit.
struct row_details {
  std::string serial;
  std::string mac_address;
  std::string address;
  uint16_t port = 0;
  bool enabled = false;
};

// The program's one object: the bindings that are available (UsbCorvo
// first, then Wolde) and the program's texts.
class DeviceTypeList {
 public:
  explicit DeviceTypeList(const platform::ui::resource_module* resources);
  // For tests: a list of the given bindings.
  DeviceTypeList(const platform::ui::resource_module* resources, std::vector<std::unique_ptr<DeviceTypes>> types);

  static constexpr int columns = 5;

  const std::vector<std::unique_ptr<DeviceTypes>>& Types() const { return types_; }
  // The program's text `id` (empty when it has none).
  std::string Text(int id) const;

  // Held units counted across the bindings.
  int RowCount() const;
  // The details of the row-th held unit; true when its network settings
  // were read (the serial and MAC address are empty when those lines fail).
  bool GetRowDetails(int row, row_details& details) const;
  // Writes the row's network settings; true when the driver took them.
  bool SetRowIpDetails(int row, bool enabled, const std::string& address, uint16_t port) const;
  // Closes the row's unit; false when the row names none.
  bool CloseRow(int row) const;
  // Closes every held unit of every binding.
  void CloseAllUnits() const;

 private:
  // The binding that holds the row-th unit and the unit's index in it.
  DeviceTypes* Locate(int row, int& index) const;

  const platform::ui::resource_module* resources_;
  std::vector<std::unique_ptr<DeviceTypes>> types_;
};

// The UsbCorvo binding, then the Wolde binding; those not available are
// left out.
std::vector<std::unique_ptr<DeviceTypes>> BuildDeviceTypeList();

// A dotted address "a.b.c.d" into its four bytes: four parts of one to
// three decimal digits, each at most 255, and nothing else.
bool ParseDottedIp(const std::string& text, uint8_t parts[4]);

}  // namespace ethernet
