#include "drivers/usblib/winusb_device.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "drivers/usblib/firmware.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"

namespace usblib {

namespace kd = platform::usb::kernel;
namespace pu = platform::usb;
namespace dl = platform::dynlib;

// ---- the library ----

WinUsbDelayLoad::WinUsbDelayLoad() {
  dl::load_result r = dl::load("winusb.dll");
  if (!r.lib) {
    platform::trace::line("usb: generic driver library not loaded: " + r.detail);
    return;
  }
  library_ = r.lib;
  void** entries[winusb::entry_count] = {
      reinterpret_cast<void**>(&Initialize),         reinterpret_cast<void**>(&Free),
      reinterpret_cast<void**>(&GetAssociatedInterface), reinterpret_cast<void**>(&GetDescriptor),
      reinterpret_cast<void**>(&QueryInterfaceSettings), reinterpret_cast<void**>(&QueryDeviceInformation),
      reinterpret_cast<void**>(&SetCurrentAlternateSetting), reinterpret_cast<void**>(&GetCurrentAlternateSetting),
      reinterpret_cast<void**>(&QueryPipe),          reinterpret_cast<void**>(&SetPipePolicy),
      reinterpret_cast<void**>(&GetPipePolicy),      reinterpret_cast<void**>(&ReadPipe),
      reinterpret_cast<void**>(&WritePipe),          reinterpret_cast<void**>(&ControlTransfer),
      reinterpret_cast<void**>(&ResetPipe),          reinterpret_cast<void**>(&AbortPipe),
      reinterpret_cast<void**>(&FlushPipe),          reinterpret_cast<void**>(&SetPowerPolicy),
      reinterpret_cast<void**>(&GetPowerPolicy),     reinterpret_cast<void**>(&ParseConfigurationDescriptor),
      reinterpret_cast<void**>(&ParseDescriptors)};
  for (int i = 0; i < winusb::entry_count; ++i) {
    void* f = dl::symbol(library_, winusb::entry_names[i]);
    if (!f) {
      platform::trace::linef("usb: generic driver library lacks %s", winusb::entry_names[i]);
      Clear();
      return;
    }
    *entries[i] = f;
  }
}

WinUsbDelayLoad::~WinUsbDelayLoad() { Clear(); }

void WinUsbDelayLoad::Clear() {
  if (library_) dl::free(library_);
  library_ = nullptr;
  Initialize = nullptr;
  Free = nullptr;
  GetAssociatedInterface = nullptr;
  GetDescriptor = nullptr;
  QueryInterfaceSettings = nullptr;
  QueryDeviceInformation = nullptr;
  SetCurrentAlternateSetting = nullptr;
  GetCurrentAlternateSetting = nullptr;
  QueryPipe = nullptr;
  SetPipePolicy = nullptr;
  GetPipePolicy = nullptr;
  ReadPipe = nullptr;
  WritePipe = nullptr;
  ControlTransfer = nullptr;
  ResetPipe = nullptr;
  AbortPipe = nullptr;
  FlushPipe = nullptr;
  SetPowerPolicy = nullptr;
  GetPowerPolicy = nullptr;
  ParseConfigurationDescriptor = nullptr;
  ParseDescriptors = nullptr;
}

// ---- the device ----

WinUsbDevice::WinUsbDevice() : winusb_(std::make_unique<WinUsbDelayLoad>()) {
  driver_available_ = winusb_->IsUsable();
}

WinUsbDevice::~WinUsbDevice() {
  FreeInterface();
  Close();
  DeleteEndpoints();  // they hold the library's entries
  winusb_.reset();
}

void WinUsbDevice::FreeInterface() {
  if (!interface_) return;
  // The endpoints of an interface handle go with it.
  DeleteEndpoints();
  if (driver_available_) winusb_->Free(interface_);
  interface_ = nullptr;
}

bool WinUsbDevice::GetDriverVersion(DriverVersion* out) {
  if (out) *out = DriverVersion{1, 0, 0};
  return true;
}

bool WinUsbDevice::OpenPath(const char* path) {
  if (!driver_available_ || !path) return false;
  if (device_handle_ != invalid_device_handle) kd::close(device_handle_);
  device_handle_ = kd::open(path);
  if (device_handle_ == invalid_device_handle) return false;
  // One interface handle at a time: a new open replaces the old one.
  FreeInterface();
  return winusb_->Initialize(device_handle_, &interface_);
}

bool WinUsbDevice::OpenByIndex(uint16_t index) {
  if (IsOpen()) Close();
  device_index_ = index;
  if (!driver_available_ || open_units::winusb_index_listed(index)) return false;
  char path[device_path_size] = {};
  GetDevicePath(path);
  if (!TakeLock()) return false;
  if (!OpenPath(path)) {
    Close();
    return false;
  }
  uint8_t d[18] = {};
  uint32_t n = 0;
  if (!winusb_->GetDescriptor(interface_, 1, 0, 0, d, sizeof d, &n) || n != sizeof d || d[0] != sizeof d ||
      d[1] != 1) {
    platform::trace::line(std::string("usb: no device descriptor from ") + path);
    Close();
    return false;
  }
  std::memcpy(device_descriptor_, d, sizeof d);
  open_units::add_winusb(index, path);
  return true;
}

int WinUsbDevice::GetEndpointCount() {
  if (!IsOpen()) return 0;
  winusb::interface_descriptor d;
  if (!winusb_->QueryInterfaceSettings(interface_, 0, &d)) return 0;
  return d.num_endpoints;
}

int WinUsbDevice::ProbeUnit(int unit_number) {
  if (!driver_available_) return 0;
  if (!OpenByIndex(static_cast<uint16_t>(unit_number - 1))) return 0;
  const int n = GetEndpointCount();
  Close();
  return n;
}

bool WinUsbDevice::Configure(uint8_t interface_number, uint8_t alternate_setting) {
  if (!IsOpen()) return false;
  if (device_descriptor_[17] < interface_number) return false;
  winusb::interface_descriptor d;
  if (!winusb_->SetCurrentAlternateSetting(interface_, alternate_setting) ||
      !winusb_->QueryInterfaceSettings(interface_, alternate_setting, &d))
    return false;
  DeleteEndpoints();
  bool ok = true;
  uint16_t largest = 0;
  for (uint8_t i = 0; i < d.num_endpoints; ++i) {
    winusb::pipe_information p;
    if (!winusb_->QueryPipe(interface_, alternate_setting, i, &p)) continue;
    largest = std::max(largest, p.max_packet);
    const bool in = (p.pipe_id & 0x80) != 0;
    if (p.type != pu::pipe_type::bulk && p.type != pu::pipe_type::interrupt) continue;
    const int slot = SlotForPipe(p.type, in);
    if (slot < 0) continue;
    const bool small = slot == ReplySlot || slot == CommandSlot || slot == InterruptInSlot;
    const uint32_t chunk = small ? winusb_small_chunk
                           : p.max_packet == 1024 ? winusb_superspeed_chunk
                                                  : winusb_large_chunk;
    endpoints_[slot] = std::make_unique<WinUsbBulkOrInterruptEndpoint>(interface_, p.pipe_id, winusb_.get(), i,
                                                                       this, chunk);
    if (ok) ok = endpoints_[slot]->ResetPipe(own_handle_index);
  }
  if (largest == 512) usb_version_ = 2.0f;
  if (largest == 1024) usb_version_ = 3.0f;
  return ok;
}

bool WinUsbDevice::ControlTransfer(uint32_t request_code, uint16_t value, uint16_t index, uint8_t* buffer,
                                   uint32_t length, bool flag) {
  winusb::setup_packet setup;
  setup.request_type = 0x40;
  setup.request = 0xA0;
  setup.value = value;
  setup.index = index;
  if (request_code == kd::IOCTL_USB_VENDOR_REQUEST) {
    uint8_t data = flag ? 0 : 1;
    setup.length = 1;
    uint32_t n = 0;
    return IsOpen() && winusb_->ControlTransfer(interface_, setup, &data, 1, &n, nullptr) && n == 1;
  }
  if (request_code == kd::IOCTL_USB_RAM_DOWNLOAD) {
    if (!IsOpen() || (length && !buffer)) return false;
    uint32_t sent = 0;
    while (sent < length) {
      const uint32_t piece = std::min<uint32_t>(length - sent, 0xFFFF);
      setup.length = static_cast<uint16_t>(piece);
      uint32_t n = 0;
      if (!winusb_->ControlTransfer(interface_, setup, buffer + sent, piece, &n, nullptr) || n != piece) return false;
      sent += piece;
    }
    return true;
  }
  throw NotSupportedException();
}

void WinUsbDevice::CreateFirmwareDownloader() {
  if (device_type_ == 3) throw NotSupportedException();
  downloader_ = std::make_unique<FirmwareDownloaderFx2>();
  downloader_->BindDevice(this);
}

bool WinUsbDevice::GetStringDescriptor(uint8_t index, std::string& text) {
  if (!IsOpen()) return false;
  bool ok = false;
  uint8_t d[260];
  uint32_t n = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ok = winusb_->GetDescriptor(interface_, 3, index, 0, d, sizeof d, &n);
    if (ok) break;
    if (kd::last_error() == kd::error_gen_failure) platform::clock::sleep_ms(100);
  }
  if (!ok) return false;
  const uint32_t end = std::min<uint32_t>(n, d[0]);
  int characters = 0;
  for (uint32_t i = 2; i < end && characters < 10; i += 2, ++characters) {
    if (d[i] == 0) break;
    text += static_cast<char>(d[i]);
  }
  return true;
}

// ---- pipes ----

namespace {
constexpr uint32_t request_end_slack_ms = 500;
}

WinUsbBulkOrInterruptEndpoint::WinUsbBulkOrInterruptEndpoint(winusb::interface_handle iface, uint8_t pipe_id,
                                                             const WinUsbDelayLoad* table, uint32_t pipe_index,
                                                             IControlEndpoint* control, uint32_t chunk_size)
    : iface_(iface),
      pipe_id_(pipe_id),
      table_(table),
      pipe_index_(pipe_index),
      control_(control),
      chunk_size_(chunk_size),
      valid_(control != nullptr) {
  infinite_ = true;
}

uint32_t WinUsbBulkOrInterruptEndpoint::TransferWithTimeout(uint8_t* buffer, uint32_t length, bool first_chunk_only,
                                                            bool) {
  if (!valid_ || !table_ || !table_->IsUsable() || control_->GetDeviceHandle() == invalid_device_handle) return 0;
  if (length && !buffer) return 0;
  // Without a time-out of its own a chunk still waits no longer than a
  // request of the kernel back end; it then ends as a time-out does.
  const uint32_t wait_ms = infinite_ ? kd::request_timeout() : ChunkTimeout();
  // Each request ends by itself after the same wait, should the abort below not reach it.
  kd::timeout_scope bounded(wait_ms);
  uint32_t moved = 0;
  while (moved < length) {
    const uint32_t n = std::min(chunk_size_, length - moved);
    winusb::overlapped ov;
    uint32_t got = 0;
    const bool in = (pipe_id_ & 0x80) != 0;
    bool ok = in ? table_->ReadPipe(iface_, pipe_id_, buffer + moved, n, &got, &ov)
                 : table_->WritePipe(iface_, pipe_id_, buffer + moved, n, &got, &ov);
    if (!ok && kd::last_error() == winusb::error_io_pending) {
      // The request ends itself after wait_ms; this wait is only the net
      // under it, with room for a busy machine to complete it first.
      if (ov.wait(wait_ms + request_end_slack_ms) != platform::sync::wait_result::signalled) {
        last_error_ = winusb::error_wait_timeout;
        AbortPipe(own_handle_index);
        ov.wait(winusb_abort_wait_ms);
        break;
      }
      ok = ov.result(got);
    }
    if (!ok) {
      last_error_ = kd::last_error();
      break;
    }
    last_error_ = 0;
    moved += std::min(got, n);
    if (first_chunk_only || got == 0) break;  // a request that moves nothing is not asked again
  }
  return moved;
}

bool WinUsbBulkOrInterruptEndpoint::PipeRequest(winusb::pipe_fn request) {
  if (!valid_ || !table_->IsUsable()) return false;
  std::lock_guard<std::mutex> g(reset_lock_);
  const bool ok = request(iface_, pipe_id_);
  if (!ok) last_error_ = kd::last_error();
  return ok;
}

bool WinUsbBulkOrInterruptEndpoint::ResetPipe(uint16_t) { return PipeRequest(table_->ResetPipe); }
bool WinUsbBulkOrInterruptEndpoint::AbortPipe(uint16_t) { return PipeRequest(table_->AbortPipe); }

}  // namespace usblib

// ---- the parallel FX2 loader ----

namespace usblib {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

uint16_t release_of_hardware_id(const std::string& id) {
  const std::string l = lower(id.substr(0, 1024));
  const size_t at = l.find("rev_");
  if (at == std::string::npos) return 0;
  uint32_t v = 0;
  for (size_t i = at + 4; i < l.size() && i < at + 8 && std::isxdigit(static_cast<unsigned char>(l[i])); ++i)
    v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(l[i])) ? l[i] - '0' : l[i] - 'a' + 10);
  return static_cast<uint16_t>(v);
}

// The present units of the sets' classes that open and show a pipe.
size_t units_with_pipes(const std::vector<FirmwareSet>& sets) {
  size_t n = 0;
  for (const FirmwareSet& set : sets)
    for (const std::string& guid : set.class_guids) {
      std::vector<pu::device_entry> list;
      if (!pu::enumerate_interfaces(guid, list)) continue;
      for (const auto& e : list) {
        if (lower(e.service) != "winusb") continue;
        WinUsbDevice d;
        if (d.OpenPath(e.interface_path.c_str()) && d.GetEndpointCount() > 0) ++n;
        d.Close();
      }
    }
  return n;
}

}  // namespace

void UsbDeviceExtended::EnumerateDevices(const FirmwareSet& set, std::vector<std::unique_ptr<LoadRecord>>& records) {
  const std::string ids = IdentityText(set.unconfigured_vendor_id, set.unconfigured_product_id);
  for (size_t g = 0; g < set.class_guids.size() && g < 2; ++g) {
    std::vector<pu::device_entry> list;
    if (!pu::enumerate_interfaces(set.class_guids[g], list)) continue;
    for (const auto& e : list) {
      if (lower(e.service) != "winusb") continue;  // only units on the generic driver
      if (e.interface_path.find(ids) == std::string::npos) continue;
      WinUsbDevice namer;
      char name[mutex_name_limit + 1] = {};
      if (!namer.GetMutexName(e.interface_path.c_str(), name, mutex_name_limit)) continue;
      auto lock = std::make_unique<Lock>(name);
      if (!lock->Wait(0)) continue;
      auto r = std::make_unique<LoadRecord>();
      r->set = &set;
      r->lock = std::move(lock);
      r->path = e.interface_path;
      r->release = release_of_hardware_id(e.hardware_id);
      r->kind = winusb_driver_kind;
      r->device_type = IsSupportedProduct(set.product_id) ? 3 : 2;
      records.push_back(std::move(r));
    }
  }
}

bool UsbDeviceExtended::LoadFirmwareThread(LoadRecord& record) {
  if (record.kind != winusb_driver_kind) throw NotSupportedException();
  WinUsbDevice d;
  if (!d.OpenPath(record.path.c_str())) return false;
  if (d.GetEndpointCount() > 0) return true;  // already running its program
  d.SetDeviceType(record.device_type);
  d.CreateFirmwareDownloader();
  const FirmwareImage* image = nullptr;
  for (const FirmwareImage& i : record.set->images) {
    const bool for_it = std::find(i.releases.begin(), i.releases.end(), record.release) != i.releases.end();
    if (for_it || i.is_default) {
      image = &i;
      break;
    }
  }
  if (!image) return false;
  return d.GetFirmwareDownloader()->Download(image->records, image->count, record.set->product_id, record.release);
}

bool UsbDeviceExtended::LoadFirmwareAll(const std::vector<FirmwareSet>& sets) {
  std::vector<std::unique_ptr<LoadRecord>> records;
  for (const FirmwareSet& set : sets) EnumerateDevices(set, records);
  std::vector<std::unique_ptr<platform::sync::thread>> threads;
  for (auto& r : records) {
    LoadRecord* record = r.get();
    threads.push_back(std::make_unique<platform::sync::thread>([record]() -> uint32_t {
      // A failure ends this thread only; the others and the process go on.
      try {
        record->done = LoadFirmwareThread(*record);
      } catch (...) {
        record->done = false;
      }
      return record->done ? 0 : 1;
    }));
  }
  for (auto& t : threads) t->join();
  platform::trace::line("WaitForMultipleObjects Complete");
  const uint32_t limit = uint32_t(std::min<size_t>(records.size() * 10000, 30000));
  const uint32_t start = platform::clock::tick_count();
  size_t back = 0;
  do {
    back = units_with_pipes(sets);
    if (back >= records.size()) break;
    platform::clock::sleep_ms(100);
  } while (platform::clock::elapsed(start, platform::clock::tick_count()) < limit);
  records.clear();  // the claims go with them
  return back > 0;
}

}  // namespace usblib
