#include "tools/ethernet/device_types.h"

#include <algorithm>
#include <cstring>

#include "platform/trace/trace.h"

namespace ethernet {

namespace pd = platform::dynlib;

namespace {

// What the two bindings load and bind; nothing else tells them apart but
// the name of their type.
constexpr driver_names usbcorvo_names{"UsbCorvo.dll", "UsbCorvoOpenUnit", "UsbCorvoGetUnitInfo", "UsbCorvoIpDetails",
                                      "UsbCorvoCloseUnit"};
constexpr driver_names wolde_names{"Wolde.dll", "WoldeOpenUnit", "WoldeGetUnitInfo", "WoldeIpDetails",
                                   "WoldeCloseUnit"};

}  // namespace

DeviceTypes::DeviceTypes(const driver_names& names) {
  const pd::load_result loaded = pd::load(names.library);
  module_ = loaded.lib;
  if (!module_) {
    platform::trace::line(std::string(names.library) + " not loaded: " + loaded.detail);
    return;
  }
  open_unit_ = pd::bind<open_unit_fn>(module_, names.open_unit);
  get_unit_info_ = pd::bind<get_unit_info_fn>(module_, names.get_unit_info);
  ip_details_ = pd::bind<ip_details_fn>(module_, names.ip_details);
  close_unit_ = pd::bind<close_unit_fn>(module_, names.close_unit);
  available_ = open_unit_ && get_unit_info_ && ip_details_ && close_unit_;
  if (!available_) platform::trace::line(std::string(names.library) + " lacks one of its four entry points");
}

DeviceTypes::~DeviceTypes() {
  if (close_unit_)
    for (int16_t h : handles_) close_unit_(h);
  handles_.clear();
  if (module_) pd::free(module_);
}

bool DeviceTypes::OpenAllUnits() {
  if (!available_) return false;
  for (;;) {
    int16_t handle = 0;
    if (open_unit_(&handle, nullptr) != 0 || handle <= 0) break;
    // A handle held already is no further unit.
    if (std::find(handles_.begin(), handles_.end(), handle) != handles_.end()) break;
    handles_.push_back(handle);
  }
  return !handles_.empty();
}

bool DeviceTypes::CloseUnit(int index) {
  if (index < 0 || index >= int(handles_.size())) return false;
  close_unit_(handles_[size_t(index)]);
  handles_.erase(handles_.begin() + index);
  return true;
}

int16_t DeviceTypes::Handle(int index) const {
  return index >= 0 && index < int(handles_.size()) ? handles_[size_t(index)] : 0;
}

bool DeviceTypes::UnitLine(int index, int32_t line, char* text, int16_t length) {
  if (!available_ || !text || length <= 0 || index < 0 || index >= int(handles_.size())) return false;
  text[0] = 0;
  int16_t required = 0;
  const bool read = get_unit_info_(handles_[size_t(index)], text, length, &required, line) == 0;
  text[length - 1] = 0;
  if (!read) text[0] = 0;
  return read;
}

bool DeviceTypes::GetSerial(int index, char* text, int16_t length) {
  return UnitLine(index, line_serial, text, length);
}

bool DeviceTypes::GetMacAddress(int index, char* text, int16_t length) {
  return UnitLine(index, line_mac_address, text, length);
}

bool DeviceTypes::SetIpDetails(int index, int16_t* enabled, const char* address, uint16_t length, uint16_t port) {
  if (!available_ || index < 0 || index >= int(handles_.size())) return false;
  // The driver takes the text as its own buffer; it only reads it.
  std::vector<char> text(address, address + std::strlen(address) + 1);
  return ip_details_(handles_[size_t(index)], enabled, text.data(), &length, &port, ip_write) == 0;
}

bool DeviceTypes::GetIpDetails(int index, int16_t* enabled, char* address, uint16_t length, uint16_t* port) {
  if (!available_ || !address || length == 0 || index < 0 || index >= int(handles_.size())) return false;
  address[0] = 0;
  const bool read = ip_details_(handles_[size_t(index)], enabled, address, &length, port, ip_read) == 0;
  return read;
}

UsbCorvo::UsbCorvo() : DeviceTypes(usbcorvo_names) {}
Wolde::Wolde() : DeviceTypes(wolde_names) {}

std::vector<std::unique_ptr<DeviceTypes>> BuildDeviceTypeList() {
  std::vector<std::unique_ptr<DeviceTypes>> types;
  std::unique_ptr<DeviceTypes> made[] = {std::make_unique<UsbCorvo>(), std::make_unique<Wolde>()};
  for (auto& t : made)
    if (t->IsAvailable()) types.push_back(std::move(t));
  return types;
}

DeviceTypeList::DeviceTypeList(const platform::ui::resource_module* resources)
    : DeviceTypeList(resources, BuildDeviceTypeList()) {}

DeviceTypeList::DeviceTypeList(const platform::ui::resource_module* resources,
                               std::vector<std::unique_ptr<DeviceTypes>> types)
    : resources_(resources), types_(std::move(types)) {}

std::string DeviceTypeList::Text(int id) const {
  if (!resources_) return {};
  auto it = resources_->strings.find(id);
  return it == resources_->strings.end() ? std::string() : it->second;
}

int DeviceTypeList::RowCount() const {
  int n = 0;
  for (const auto& t : types_) n += t->GetUnitCount();
  return n;
}

DeviceTypes* DeviceTypeList::Locate(int row, int& index) const {
  if (row < 0) return nullptr;
  for (const auto& t : types_) {
    const int count = t->GetUnitCount();
    if (row < count) {
      index = row;
      return t.get();
    }
    row -= count;
  }
  return nullptr;
}

bool DeviceTypeList::GetRowDetails(int row, row_details& details) const {
  int index = 0;
  DeviceTypes* t = Locate(row, index);
  if (!t) return false;
  char serial[80] = {}, mac[80] = {}, address[16] = {};
  int16_t enabled = 0;
  uint16_t port = 0;
  t->GetSerial(index, serial, sizeof serial);
  t->GetMacAddress(index, mac, sizeof mac);
  if (!t->GetIpDetails(index, &enabled, address, sizeof address, &port)) return false;
  address[sizeof address - 1] = 0;
  details.serial = serial;
  details.mac_address = mac;
  details.address = address;
  details.port = port;
  details.enabled = enabled != 0;
  return true;
}

bool DeviceTypeList::SetRowIpDetails(int row, bool enabled, const std::string& address, uint16_t port) const {
  int index = 0;
  DeviceTypes* t = Locate(row, index);
  if (!t) return false;
  int16_t on = enabled ? 1 : 0;
  return t->SetIpDetails(index, &on, address.c_str(), uint16_t(address.size() + 1), port);
}

bool DeviceTypeList::CloseRow(int row) const {
  int index = 0;
  DeviceTypes* t = Locate(row, index);
  return t && t->CloseUnit(index);
}

void DeviceTypeList::CloseAllUnits() const {
  for (;;) {
    auto holder = std::find_if(types_.begin(), types_.end(), [](const auto& t) { return t->GetUnitCount() > 0; });
    if (holder == types_.end()) return;
    (*holder)->CloseUnit(0);
  }
}

bool ParseDottedIp(const std::string& text, uint8_t parts[4]) {
  int count = 0;
  size_t at = 0;
  for (;;) {
    size_t digits = 0;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + unsigned(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || count == 4) return false;
    parts[count++] = uint8_t(value);
    if (at == text.size()) return count == 4;
    if (text[at] != '.') return false;
    ++at;
  }
}

}  // namespace ethernet
