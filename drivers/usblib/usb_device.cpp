#include "drivers/usblib/usb_device.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "platform/sync/sync.h"

namespace usblib {

namespace pc = platform::constants;
namespace pk = platform::clock;
namespace pu = platform::usb;

namespace {

std::atomic<int> windows_major{6};
std::atomic<int> windows_minor{1};

// Copies a text into a fixed buffer of `size` bytes, always terminated.
void copy_text(char* out, size_t size, const std::string& text) {
  if (!out || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::string bounded(const char* text, size_t size) {
  if (!text) return {};
  size_t n = 0;
  while (n < size && text[n]) ++n;
  return std::string(text, n);
}

struct winusb_record {
  uint16_t index;
  std::string path;
};

// Kept for the whole life of the module: a driver's detach closes its
// units after other objects of the module may have gone.
std::mutex& lists_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<uint16_t>& kernel_list() {
  static auto* v = new std::vector<uint16_t>;
  return *v;
}
std::vector<winusb_record>& winusb_list() {
  static auto* v = new std::vector<winusb_record>;
  return *v;
}

// They go with the module: a destructor function of the lowest priority
// runs at the module's unload after its static objects have gone (the
// units closed), so nothing of the module uses them afterwards.
__attribute__((destructor(101))) void free_lists() {
  delete &winusb_list();
  delete &kernel_list();
  delete &lists_mutex();
}

}  // namespace

uint16_t MakerVendorId() { return pc::usb_vendor_id; }
int WindowsMajorVersion() { return windows_major; }
void SetWindowsMajorVersion(int major) { windows_major = major; }
int WindowsMinorVersion() { return windows_minor; }
void SetWindowsMinorVersion(int minor) { windows_minor = minor; }

uint32_t BulkOrInterruptEndpoint::ChunkTimeout() const {
  if (infinite_) return platform::sync::infinite;
  if (!extend_) return milliseconds_;
  return milliseconds_ > platform::sync::infinite - 5001 ? platform::sync::infinite - 1 : milliseconds_ + 5000;
}

std::string IdentityText(uint16_t vendor_id, uint16_t product_id) {
  char s[24];
  std::snprintf(s, sizeof s, "vid_%04x&pid_%04x", vendor_id, product_id);
  return s;
}

// ---- process-wide lists ----

namespace open_units {

bool kernel_index_listed(uint16_t index) {
  std::lock_guard<std::mutex> g(lists_mutex());
  auto& v = kernel_list();
  return std::find(v.begin(), v.end(), index) != v.end();
}

void add_kernel_index(uint16_t index) {
  std::lock_guard<std::mutex> g(lists_mutex());
  auto& v = kernel_list();
  if (std::find(v.begin(), v.end(), index) == v.end()) v.push_back(index);
  std::sort(v.begin(), v.end());
}

void remove_kernel_index(uint16_t index) {
  std::lock_guard<std::mutex> g(lists_mutex());
  auto& v = kernel_list();
  v.erase(std::remove(v.begin(), v.end(), index), v.end());
}

bool winusb_index_listed(uint16_t index) {
  std::lock_guard<std::mutex> g(lists_mutex());
  for (const auto& r : winusb_list())
    if (r.index == index) return true;
  return false;
}

bool winusb_path_claimed(const std::string& path) {
  std::lock_guard<std::mutex> g(lists_mutex());
  for (const auto& r : winusb_list())
    if (r.path.compare(0, path.size(), path) == 0) return true;
  return false;
}

void add_winusb(uint16_t index, const std::string& path) {
  std::lock_guard<std::mutex> g(lists_mutex());
  auto& v = winusb_list();
  v.push_back({index, path.substr(0, device_path_size - 1)});
  std::sort(v.begin(), v.end(), [](const winusb_record& a, const winusb_record& b) { return a.index < b.index; });
}

void remove_winusb(uint16_t index) {
  std::lock_guard<std::mutex> g(lists_mutex());
  auto& v = winusb_list();
  v.erase(std::remove_if(v.begin(), v.end(), [&](const winusb_record& r) { return r.index == index; }), v.end());
}

size_t winusb_count() {
  std::lock_guard<std::mutex> g(lists_mutex());
  return winusb_list().size();
}

}  // namespace open_units

// ---- UsbDevice ----

UsbDevice::UsbDevice() = default;

UsbDevice::~UsbDevice() {
  if (second_handle_ != invalid_device_handle) platform::usb::kernel::close(second_handle_);
  second_handle_ = invalid_device_handle;
  DeleteEndpoints();
  downloader_.reset();
}

void UsbDevice::DeleteEndpoints() {
  for (auto& e : endpoints_) e.reset();
}

uint16_t UsbDevice::GetVendorId() const { return platform::bytes::get_u16(device_descriptor_ + 8); }
uint16_t UsbDevice::GetProductId() const { return platform::bytes::get_u16(device_descriptor_ + 10); }
uint16_t UsbDevice::GetRelease() const { return platform::bytes::get_u16(device_descriptor_ + 12); }

BulkOrInterruptEndpoint* UsbDevice::CommandEndpoint() const {
  return static_cast<BulkOrInterruptEndpoint*>(endpoints_[CommandSlot].get());
}
BulkOrInterruptEndpoint* UsbDevice::ReplyEndpoint() const {
  return static_cast<BulkOrInterruptEndpoint*>(endpoints_[ReplySlot].get());
}
BulkOrInterruptEndpoint* UsbDevice::DataEndpoint() const {
  return static_cast<BulkOrInterruptEndpoint*>(endpoints_[DataSlot].get());
}
BulkOrInterruptEndpoint* UsbDevice::SecondOutEndpoint() const {
  return static_cast<BulkOrInterruptEndpoint*>(endpoints_[SecondOutSlot].get());
}
IsocEndpoint* UsbDevice::IsocInEndpoint() const { return static_cast<IsocEndpoint*>(endpoints_[IsocInSlot].get()); }

int UsbDevice::SlotForPipe(pu::pipe_type type, bool in) const {
  auto empty = [&](EndpointSlot s) { return !endpoints_[s]; };
  switch (type) {
    case pu::pipe_type::bulk:
      if (in && empty(ReplySlot)) return ReplySlot;
      if (in && empty(DataSlot)) return DataSlot;
      if (empty(CommandSlot)) return CommandSlot;
      if (empty(SecondOutSlot)) return SecondOutSlot;
      return -1;
    case pu::pipe_type::interrupt:
      if (in && empty(InterruptInSlot)) return InterruptInSlot;
      return empty(InterruptOutSlot) ? InterruptOutSlot : -1;
    case pu::pipe_type::isochronous:
      if (in && empty(IsocInSlot)) return IsocInSlot;
      return empty(IsocOutSlot) ? IsocOutSlot : -1;
    case pu::pipe_type::control:
      break;
  }
  return -1;
}

bool UsbDevice::GetSerialNumber(char*, uint32_t) { throw NotSupportedException(); }

bool UsbDevice::GetMutexName(const char* path, char* name, size_t capacity) {
  std::string result = WindowsMajorVersion() > 4 ? "Global\\" : "";
  const std::string p = bounded(path, device_path_size);
  const size_t slash = p.rfind('\\');
  if (slash == std::string::npos) return false;
  result += p.substr(slash + 1);
  if (result.size() > capacity || !name || capacity == 0) return false;
  // `name` holds `capacity` characters and the terminator.
  copy_text(name, std::min(capacity, mutex_name_limit) + 1, result);
  return true;
}

bool UsbDevice::TakeLock() {
  char path[device_path_size] = {};
  GetDevicePath(path);
  char name[mutex_name_limit + 1] = {};
  if (!GetMutexName(path, name, mutex_name_limit)) return false;
  auto lock = std::make_unique<Lock>(name);
  if (!lock->Wait(0)) {
    lock->Release();
    return false;
  }
  lock_ = std::move(lock);
  return true;
}

void UsbDevice::ReleaseLock() {
  if (!lock_) return;
  lock_->Release();
  lock_.reset();
}

bool UsbDevice::OpenByIdentity(uint16_t product_id, uint16_t release, uint16_t vendor_id) {
  const int n = CountDevices(2);
  if (n == 0) return false;
  if (IsOpen()) Close();
  int looked = 0;
  for (uint32_t index = GetDeviceIndexStart(); index < GetDeviceIndexEnd() && looked < n; ++index) {
    device_index_ = static_cast<uint16_t>(index);
    if (!OpenByIndex(device_index_)) continue;
    if (GetVendorId() == vendor_id && GetProductId() == product_id && (release == 0 || GetRelease() == release))
      return true;
    Close();
    ++looked;
  }
  return IsOpen();
}

bool UsbDevice::OpenProduct(uint16_t product_id, uint16_t release) {
  if (!OpenByIdentity(product_id, release, MakerVendorId())) return false;
  DriverVersion v;
  GetDriverVersion(&v);
  return Configure(0, 0);
}

int UsbDevice::FindAndClassify(uint16_t& product_id, uint16_t vendor_id, uint16_t& release,
                               bool include_unconfigured) {
  const int n = CountDevices(1);
  release = 0xFFFF;
  if (n == 0) return 0;
  if (IsOpen()) Close();
  int looked = 0;
  for (uint32_t index = GetDeviceIndexStart(); index < GetDeviceIndexEnd() && looked < n; ++index) {
    device_index_ = static_cast<uint16_t>(index);
    if (!OpenByIndex(device_index_)) continue;
    ++looked;
    const uint16_t v = GetVendorId(), p = GetProductId(), r = GetRelease();
    bool found = false;
    if (v == vendor_id && p == product_id) {
      release = r;
      found = true;
    } else if (include_unconfigured) {
      if (v == 0x0547 && p == 0x2235) {
        release = 0x0100;
        found = true;
      } else if (v == 0x04B4 && p == 0x6473) {
        release = 0x0200;
        found = true;
      } else if (v == 0x04B4 && (p == 0x8613 || p == 0x0053 || p == 0x00F3)) {
        release = r;
        found = true;
      } else if (v == vendor_id && (p == 0xFFFF || p == pc::usb_pid_bootloader || p == 0xFFEE)) {
        release = r;
        found = true;
      } else if (v == vendor_id && p == alternate_product_id_) {
        release = r;
        product_id = alternate_product_id_;
        found = true;
      }
    }
    Close();
    if (found) return index + 1;
  }
  return 0;
}

bool UsbDevice::OpenOrFindUnconfigured(uint16_t& product_id, uint16_t release, const FirmwareRecord* records,
                                       uint32_t count, bool& needs_firmware) {
  const uint16_t maker = MakerVendorId();
  const bool found = OpenByIdentity(product_id, release, maker);
  needs_firmware = !found && needs_firmware;
  if (!found) {
    bool opened = false;
    if (records) {
      opened = OpenByIdentity(product_id, 0, maker);
      if (opened) {
        needs_firmware = false;
      } else {
        static const uint16_t tries[][2] = {{0xFFFF, 0},      {0xFFFA, 0},      {0xFFEE, 0},
                                            {0x2235, 0x0547}, {0x6473, 0x04B4}, {0x8613, 0x04B4},
                                            {0x0053, 0x04B4}, {0x00F3, 0x04B4}};
        for (const auto& t : tries) {
          if (!needs_firmware || opened) break;
          opened = OpenByIdentity(t[0], 0, t[1] ? t[1] : maker);
        }
      }
    }
    // Nothing to work on: no unit, not even one that still needs firmware.
    if (!opened) throw FirmwareException();
  }
  DriverVersion v;
  GetDriverVersion(&v);
  if (!found) return LoadFirmwareAndReconnect(product_id, release, records, count);
  return true;
}

bool UsbDevice::LoadFirmwareAndReconnect(uint16_t product_id, uint16_t release, const FirmwareRecord* records,
                                         uint32_t count) {
  if (!records || count == 0) return false;
  if (!RenumerateIfUsb3(product_id, release, true)) return false;
  if (!DownloadFirmware(records, count, product_id, release)) return false;
  if (!WaitForReconnect(product_id)) return false;
  return Configure(0, 0);
}

bool UsbDevice::DownloadFirmware(const FirmwareRecord* records, uint32_t count, uint16_t product_id,
                                 uint16_t release) {
  if (!records || count == 0) return false;
  if (!downloader_) throw NullArgumentException();
  const bool ok = downloader_->Download(records, count, product_id, release);
  Close();
  return ok;
}

bool UsbDevice::WaitForReconnect(uint16_t product_id) {
  const uint32_t start = pk::tick_count();
  bool ok = false;
  do {
    Close();
    // The original keeps its window thread answering here; our waits need no pump.
    pk::sleep_ms(500);
    ok = OpenByIndex(device_index_) && GetEndpointCount() != 0 && GetProductId() == product_id;
  } while (!ok && pk::elapsed(start, pk::tick_count()) < 20000);
  if (!ok) Close();
  return ok;
}

uint32_t UsbDevice::SetEndpointTimeouts(uint32_t mask, bool infinite, uint32_t milliseconds, bool extend) {
  uint32_t answer = 0;
  const EndpointSlot slots[] = {CommandSlot, ReplySlot, DataSlot, SecondOutSlot};
  for (int bit = 0; bit < 4; ++bit) {
    if (!(mask & (1u << bit))) continue;
    auto* e = static_cast<BulkOrInterruptEndpoint*>(endpoints_[slots[bit]].get());
    if (e && e->IsValid()) answer = e->SetTimeout(infinite, milliseconds, extend);
  }
  return answer;
}

bool UsbDevice::IsSupportedProduct(uint16_t p) {
  return (p >= 0x1200 && p <= 0x1204) || (p >= 0x1211 && p <= 0x1213) || p == 0xD005;
}

uint16_t UsbDevice::MapProductId(uint16_t p) {
  switch (p) {
    case 0x100E: return 0x1204;
    case 0x1012: return 0x1201;
    case 0x1016: return 0x1200;
    case 0x1201: return 0x1211;
    case 0x1202: return 0x1212;
    case 0x1211: return 0x1213;
    case 0xE005: return 0xD005;
    default: return p;
  }
}

void UsbDevice::ParseSerialText(const char* path, char out[device_path_size]) {
  const std::string p = bounded(path, device_path_size - 1);
  copy_text(out, device_path_size, p);
  const bool was_open = IsOpen();
  if (!was_open && !OpenPath(p.c_str())) return;
  std::string text;
  GetStringDescriptor(3, text);
  if (!was_open) Close();

  std::string serial = text, batch;
  const size_t slash = text.find('/');
  if (slash != std::string::npos) {
    serial = text.size() <= 10 ? text.substr(0, slash) : std::string();
    batch = text.size() - slash - 1 < 10 ? text.substr(slash + 1) : std::string();
  }
  if (serial.empty()) return;
  const size_t at = p.find(serial);
  if (at == std::string::npos) return;
  size_t cut_end = at + serial.size();
  if (!batch.empty()) {
    const size_t b = p.find(batch, cut_end);
    if (b == std::string::npos) return;
    cut_end = b + batch.size();
  }
  const std::string before = at > 0 ? p.substr(0, at - 1) : std::string();
  copy_text(out, device_path_size, before + p.substr(cut_end));
  if (serial != "no_serial") {
    if (serial.size() < serial_text_size) copy_text(serial_, serial_text_size, serial);
    if (!batch.empty() && batch.size() < serial_text_size) copy_text(batch_, serial_text_size, batch);
  }
}

// ---- UsbDeviceExtended ----

UsbDeviceExtended::UsbDeviceExtended() {
  const auto& k = pc::usb_interface_class;
  interface_class_ = pu::guid_text(k.data1, k.data2, k.data3, k.data4);
}

UsbDeviceExtended::~UsbDeviceExtended() = default;

bool UsbDeviceExtended::Interfaces(std::vector<pu::device_entry>& out) const {
  return pu::enumerate_interfaces(interface_class_, out);
}

int UsbDeviceExtended::CountDevices(int kind) {
  if (!IsDriverAvailable()) return 0;
  int free = 0;
  for (uint32_t index = GetDeviceIndexStart(); index < GetDeviceIndexEnd(); ++index) {
    if (open_units::winusb_index_listed(static_cast<uint16_t>(index))) continue;
    free = 1;
    break;
  }
  const int claimed = static_cast<int>(open_units::winusb_count());
  return kind == 0 ? claimed : kind == 1 ? free : claimed + free;
}

void UsbDeviceExtended::Close() {
  ReleaseLock();
  open_units::remove_winusb(device_index_);
  if (device_handle_ != invalid_device_handle) platform::usb::kernel::close(device_handle_);
  device_handle_ = invalid_device_handle;
}

bool UsbDeviceExtended::IsOpen() { return IsDriverAvailable() && device_handle_ != invalid_device_handle; }

bool UsbDeviceExtended::IsPathClaimed(const std::string& path) const { return open_units::winusb_path_claimed(path); }

bool UsbDeviceExtended::FindFreeDevice(uint16_t vendor_id, uint16_t product_id) {
  std::vector<pu::device_entry> list;
  if (!IsDriverAvailable() || !Interfaces(list)) return false;
  const std::string ids = IdentityText(vendor_id, product_id);
  for (const auto& e : list) {
    if (IsPathClaimed(e.interface_path) || e.interface_path.find(ids) == std::string::npos) continue;
    SetStoredPath(e.interface_path);
    if (TakeLock()) {
      ReleaseLock();
      return true;
    }
  }
  return false;
}

bool UsbDeviceExtended::FindDeviceBySerial(uint16_t vendor_id, uint16_t product_id, char* text, bool adopt) {
  std::vector<pu::device_entry> list;
  if (!IsDriverAvailable() || !Interfaces(list)) return false;
  const std::string ids = IdentityText(vendor_id, product_id);
  const std::string wanted = bounded(text, device_path_size - 1);
  for (const auto& e : list) {
    const std::string& path = e.interface_path;
    if (path.find(ids) == std::string::npos) continue;
    if (!text) {
      if (!device_path_.empty() && path.compare(0, device_path_.size(), device_path_) == 0) return true;
      continue;
    }
    if (!wanted.empty() && path.find(wanted) != std::string::npos) {
      if (adopt) {
        copy_text(text, device_path_size, device_path_);
        SetStoredPath(path);
      }
      return true;
    }
    if (adopt) {
      // The stored path with its identity text made that of the ids asked for.
      std::string candidate = device_path_;
      const size_t at = candidate.find("vid_");
      if (at != std::string::npos && at + ids.size() <= candidate.size()) candidate.replace(at, ids.size(), ids);
      if (!candidate.empty() && path.compare(0, candidate.size(), candidate) == 0) {
        SetStoredPath(candidate);
        return true;
      }
    }
  }
  return false;
}

bool UsbDeviceExtended::PathForOtherIds(const std::string& candidate) {
  const size_t at = candidate.find("vid_");
  if (at == std::string::npos) return false;
  const std::string t = IdentityText(filter_vendor_, filter_product_);
  if (device_path_.find("#0000000004be#") == std::string::npos) {
    std::string copy = device_path_;
    if (at + t.size() > copy.size()) return false;
    copy.replace(at, t.size(), t);
    if (copy != candidate) return false;
    SetStoredPath(copy);
    return true;
  }
  char ffee[24];
  std::snprintf(ffee, sizeof ffee, "vid_%04x&pid_ffee", filter_vendor_);
  if (candidate.find(t) != std::string::npos || candidate.find(ffee) != std::string::npos) {
    SetStoredPath(candidate);
    return true;
  }
  return false;
}

uint32_t UsbDeviceExtended::DriverKindForService(const std::string& service) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string s = lower(service.substr(0, 1024));
  for (const auto& n : GetServiceNames())
    if (lower(n) == s) return GetDriverKind();
  return 0;
}

void UsbDeviceExtended::GetDevicePath(char out[device_path_size]) {
  std::vector<pu::device_entry> list;
  if (!Interfaces(list)) return;
  for (const auto& e : list) {
    if (DriverKindForService(e.service) != GetDriverKind()) continue;
    if (e.interface_path == device_path_ || (filter_vendor_ && filter_product_ && PathForOtherIds(e.interface_path))) {
      copy_text(out, device_path_size, e.interface_path);
      return;
    }
  }
}

bool UsbDeviceExtended::GetSerialNumber(char* buffer, uint32_t length) {
  if (!buffer || length == 0) return false;
  buffer[0] = '\0';
  std::string text;
  if (!GetStringDescriptor(3, text)) return false;
  text = text.substr(0, device_path_size - 1);
  // A text too short to hold a batch part is left as it is.
  if (text.find('/') == std::string::npos && text.size() >= 5) text = text.substr(0, 5) + "/" + text.substr(5);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  copy_text(buffer, length, text);
  return true;
}

bool UsbDeviceExtended::RenumerateIfUsb3(uint16_t product_id, uint16_t release, bool wait) {
  if (usb_version_ != 3.0f) return true;
  BulkOrInterruptEndpoint* command = CommandEndpoint();
  if (!command) return false;
  const std::string remembered = device_path_;
  uint8_t renumerate = 0x07;
  command->Transfer(&renumerate, 1, false, false);
  const uint16_t vendor = GetVendorId();
  Close();
  if (!wait) return true;
  const uint32_t start = pk::tick_count();
  bool found = false;
  while (!found && pk::elapsed(start, pk::tick_count()) < 10000) {
    found = FindFreeDevice(vendor, product_id) && device_path_ != remembered;
    if (!found) pk::sleep_ms(100);
  }
  if (!found) return false;
  if (!OpenByIdentity(product_id, release, MakerVendorId())) OpenByIdentity(product_id, 0, MakerVendorId());
  SetStoredPath(remembered);
  return IsOpen();
}

}  // namespace usblib
