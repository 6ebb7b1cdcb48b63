#include "drivers/usblib/vesk_usb_device.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drivers/usblib/firmware.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/trace/trace.h"

namespace usblib {

namespace pb = platform::bytes;
namespace kd = platform::usb::kernel;

namespace {

std::atomic<uint32_t> close_delay_ms{50};

bool request(DeviceHandle h, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
             uint32_t* returned = nullptr) {
  return kd::io_control(h, code, in, in_len, out, out_len, returned);
}

// A request on a fresh handle of another unit's name; false when it does not open.
bool request_on_index(uint16_t index, uint32_t code, const void* in, uint32_t in_len) {
  const DeviceHandle h = kd::open(kd::device_name(index));
  if (h == invalid_device_handle) return false;
  const bool ok = request(h, code, in, in_len, nullptr, 0);
  kd::close(h);
  return ok;
}

// A reset or abort of a pipe: through the own handle for own_handle_index,
// else on a fresh handle of that index. One at a time per endpoint.
bool reset_or_abort(DeviceHandle device, uint32_t pipe_number, uint32_t code, uint16_t device_index,
                    std::mutex& serial) {
  std::lock_guard<std::mutex> g(serial);
  uint8_t pipe[4];
  pb::put_u32(pipe, pipe_number);
  if (device_index == own_handle_index) return request(device, code, pipe, sizeof pipe, nullptr, 0);
  return request_on_index(device_index, code, pipe, sizeof pipe);
}

}  // namespace

bool KernelDriverVersionAccepted(uint16_t major, uint16_t minor) {
  // Compared as a pair, so that a later major version with a smaller minor passes.
  return major > min_driver_major || (major == min_driver_major && minor >= min_driver_minor);
}

void VeskUsbDevice::SetCloseDelay(uint32_t ms) { close_delay_ms = ms; }

VeskUsbDevice::VeskUsbDevice() = default;

VeskUsbDevice::~VeskUsbDevice() { Close(); }

int VeskUsbDevice::CountDevices(int kind) {
  const uint16_t saved = device_index_;
  int present = 0, free = 0;
  for (int i = 0; i < kd::device_count; ++i) {
    const DeviceHandle h = kd::open(kd::device_name(i));
    if (h == invalid_device_handle) continue;
    ++present;
    kd::close(h);
    // Only a name that opens is tried for its claim.
    if ((kind == 0 || kind == 1) && OpenByIndex(static_cast<uint16_t>(i))) {
      ++free;
      Close();
    }
  }
  device_index_ = saved;
  return kind == 0 ? present - free : kind == 1 ? free : present;
}

bool VeskUsbDevice::GetDriverVersion(DriverVersion* out) {
  uint8_t v[kd::driver_version_size] = {};
  uint32_t returned = 0;
  const bool ok = IsOpen() && request(device_handle_, kd::IOCTL_USB_GET_DRIVER_VERSION, nullptr, 0, v, sizeof v,
                                      &returned) &&
                  returned == sizeof v;
  const uint16_t major = pb::get_u16(v), minor = pb::get_u16(v + 2), third = pb::get_u16(v + 4);
  if (!ok || !KernelDriverVersionAccepted(major, minor)) {
    platform::trace::linef("usb: kernel driver %u.%u refused", major, minor);
    Close();
    throw KernalDriverException();
  }
  if (out) *out = DriverVersion{major, minor, third};
  return true;
}

void VeskUsbDevice::Close() {
  ReleaseLock();
  open_units::remove_kernel_index(device_index_);
  if (device_handle_ != invalid_device_handle) {
    kd::close(device_handle_);
    platform::clock::sleep_ms(close_delay_ms);
  }
  device_handle_ = invalid_device_handle;
}

void VeskUsbDevice::GetDevicePath(char out[device_path_size]) {
  std::snprintf(out, device_path_size, "\\\\.\\veskpp-%d", device_index_);
}

bool VeskUsbDevice::OpenByIndex(uint16_t index) {
  if (IsOpen()) Close();
  device_index_ = index;
  if (index >= kd::device_count || open_units::kernel_index_listed(index)) return false;
  char path[device_path_size];
  GetDevicePath(path);
  // No claim for a name without a unit.
  if (!kd::present(path)) return false;
  if (!TakeLock()) return false;
  device_handle_ = kd::open(path);
  uint8_t d[kd::device_descriptor_size] = {};
  uint32_t returned = 0;
  const bool ok = device_handle_ != invalid_device_handle &&
                  request(device_handle_, kd::IOCTL_USB_GET_DEVICE_DESCRIPTOR, nullptr, 0, d, sizeof d, &returned) &&
                  returned == sizeof d && d[0] == sizeof d && d[1] == 1;
  if (!ok) {
    if (device_handle_ != invalid_device_handle) platform::trace::linef("usb: unit %u gave no device descriptor", index);
    Close();
    return false;
  }
  std::memcpy(device_descriptor_, d, sizeof d);
  open_units::add_kernel_index(index);
  return true;
}

bool VeskUsbDevice::ReadPipeInfo(std::vector<VeskPipeRecord>& pipes) {
  pipes.clear();
  uint8_t info[kd::pipe_info_size] = {};
  uint32_t returned = 0;
  if (!IsOpen() || !request(device_handle_, kd::IOCTL_USB_GET_PIPE_INFO, nullptr, 0, info, sizeof info, &returned))
    return false;
  if (returned < kd::interface_header_size) return false;
  const uint32_t n = pb::get_u32(info + 12);
  if (n > kd::max_pipes || returned < kd::interface_header_size + n * kd::pipe_record_size) {
    platform::trace::linef("usb: unit %u reports %u pipes in %u bytes", device_index_, n, returned);
    return false;
  }
  pb::reader r(info + kd::interface_header_size, returned - kd::interface_header_size);
  for (uint32_t i = 0; i < n; ++i) {
    VeskPipeRecord p;
    p.max_packet = r.u16();
    p.address = r.u8();
    p.interval = r.u8();
    p.type = r.u32();
    p.handle = r.u32();
    p.max_transfer = r.u32();
    p.flags = r.u32();
    pipes.push_back(p);
  }
  return r.ok();
}

int VeskUsbDevice::GetEndpointCount() {
  std::vector<VeskPipeRecord> pipes;
  return ReadPipeInfo(pipes) ? static_cast<int>(pipes.size()) : 0;
}

bool VeskUsbDevice::Configure(uint8_t interface_number, uint8_t alternate_setting) {
  if (!IsOpen()) return false;
  if (device_descriptor_[17] < interface_number) return false;
  const uint8_t set[2] = {interface_number, alternate_setting};
  if (!request(device_handle_, kd::IOCTL_USB_SET_INTERFACE, set, sizeof set, nullptr, 0)) return false;
  device_info_.length = 36;
  std::vector<VeskPipeRecord> pipes;
  if (!ReadPipeInfo(pipes)) return false;

  DeleteEndpoints();
  bool ok = true;
  for (uint32_t i = 0; i < pipes.size(); ++i) {
    const VeskPipeRecord& p = pipes[i];
    const auto type = static_cast<platform::usb::pipe_type>(p.type);
    const int slot = p.type <= 3 ? SlotForPipe(type, (p.address & 0x80) != 0) : -1;
    if (slot < 0) continue;
    if (type == platform::usb::pipe_type::isochronous)
      endpoints_[slot] = std::make_unique<VeskIsocEndpoint>(device_handle_, p, i);
    else
      endpoints_[slot] = std::make_unique<VeskBulkOrInterruptEndpoint>(device_handle_, p, i);
    ok = endpoints_[slot]->ResetPipe(own_handle_index) && ok;
    if (p.max_packet == 512) usb_version_ = 2.0f;
  }
  return ok;
}

void VeskUsbDevice::OpenSecondHandle() {
  char path[device_path_size];
  GetDevicePath(path);
  if (second_handle_ != invalid_device_handle) kd::close(second_handle_);
  second_handle_ = kd::open(path);
  for (EndpointSlot s : {CommandSlot, ReplySlot})
    if (endpoints_[s]) endpoints_[s]->SetAlternateHandle(second_handle_);
}

int VeskUsbDevice::ProbeUnit(int unit_number) {
  if (unit_number < 1 || unit_number > kd::device_count) return 0;
  device_index_ = static_cast<uint16_t>(unit_number - 1);
  if (!OpenByIndex(device_index_)) return 0;
  const int n = GetEndpointCount();
  Close();
  return n;
}

bool VeskUsbDevice::ControlTransfer(uint32_t request_code, uint16_t value, uint16_t index, uint8_t* buffer,
                                    uint32_t length, bool flag) {
  (void)index;
  if (request_code == kd::IOCTL_USB_VENDOR_REQUEST) {
    uint8_t block[kd::vendor_request_size] = {};
    block[0] = 0xA0;
    pb::put_u16(block + 2, value);
    pb::put_u16(block + 4, 0);
    pb::put_u16(block + 6, 1);
    block[8] = 0;
    block[9] = flag ? 0 : 1;
    return request(device_handle_, request_code, block, sizeof block, nullptr, 0);
  }
  if (request_code == kd::IOCTL_USB_RAM_DOWNLOAD) {
    uint8_t address[2];
    pb::put_u16(address, value);
    return request(device_handle_, request_code, address, sizeof address, buffer, length);
  }
  throw NotSupportedException();
}

void VeskUsbDevice::CreateFirmwareDownloader() {
  downloader_ = std::make_unique<FirmwareDownloaderFx2>();
  downloader_->BindDevice(this);
}

bool VeskUsbDevice::DownloadFx2Image(const FirmwareRecord* records, uint32_t count) {
  FirmwareDownloaderFx2 loader;
  loader.BindDevice(this);
  return loader.Download(records, count, 0, 0);
}

// ---- bulk and interrupt pipes ----

VeskBulkOrInterruptEndpoint::VeskBulkOrInterruptEndpoint(DeviceHandle device, const VeskPipeRecord& pipe,
                                                         uint32_t pipe_number)
    : device_(device), pipe_(pipe), pipe_number_(pipe_number) {}

uint32_t VeskBulkOrInterruptEndpoint::GetDirection() {
  if (!valid_) return direction_none;
  return (pipe_.address & 0x80) ? direction_in : direction_out;
}

static uint32_t packet_multiple(const VeskPipeRecord& p) {
  return p.max_packet ? (p.max_transfer / p.max_packet) * p.max_packet : 0;
}

uint32_t VeskBulkOrInterruptEndpoint::ChunkSize() const {
  return (pipe_.address & 0x7F) == 1 ? 64 : packet_multiple(pipe_);
}

uint32_t VeskBulkOrInterruptEndpoint::Transfer(uint8_t* buffer, uint32_t length, bool first_chunk_only,
                                               bool use_alternate) {
  if (!valid_ || (length && !buffer)) return 0;
  const DeviceHandle h = use_alternate && alternate_ != invalid_device_handle ? alternate_ : device_;
  const uint32_t chunk = ChunkSize();
  if (chunk == 0) return 0;  // a pipe record that allows no transfer
  uint32_t moved = 0;
  while (moved < length) {
    const uint32_t n = std::min(chunk, length - moved);
    uint8_t req[kd::transfer_request_size];
    pb::put_u32(req, pipe_number_);
    pb::put_u32(req + 4, flag_);
    uint32_t returned = 0;
    if (!request(h, kd::IOCTL_USB_BULK_TRANSFER, req, sizeof req, buffer + moved, n, &returned)) break;
    moved += std::min(returned, n);
    // A request that moves nothing would be asked again for ever.
    if (first_chunk_only || returned == 0) break;
  }
  return moved;
}

uint32_t VeskBulkOrInterruptEndpoint::ReadOnceWithFlag(uint8_t* buffer, uint32_t length, uint32_t flag) {
  if (!valid_ || !buffer) return 0;
  const uint32_t n = std::min(length, packet_multiple(pipe_));
  if (n == 0) return 0;
  uint8_t req[kd::transfer_request_size];
  pb::put_u32(req, pipe_number_);
  pb::put_u32(req + 4, flag);
  uint32_t returned = 0;
  if (!request(device_, kd::IOCTL_USB_READ_ONCE, req, sizeof req, buffer, n, &returned)) return 0;
  return std::min(returned, n);
}

uint32_t VeskBulkOrInterruptEndpoint::ReadOnceFlagged(uint8_t* buffer, uint32_t length, float usb_version) {
  return ReadOnceWithFlag(buffer, length, usb_version == 2.0f ? 1 : 0);
}

uint32_t VeskBulkOrInterruptEndpoint::ReadOnce(uint8_t* buffer, uint32_t length) {
  return ReadOnceWithFlag(buffer, length, 0);
}

bool VeskBulkOrInterruptEndpoint::SetPipeParameter(uint32_t value) {
  uint8_t v[4];
  pb::put_u32(v, value);
  return request(device_, kd::IOCTL_USB_SET_PIPE_PARAMETER, v, sizeof v, nullptr, 0);
}

bool VeskBulkOrInterruptEndpoint::SetPipeParameterEx(uint32_t value, uint32_t* out) {
  (void)out;
  uint8_t v[4];
  pb::put_u32(v, value);
  if (!request(device_, kd::IOCTL_USB_SET_PIPE_PARAMETER, v, sizeof v, nullptr, 0)) return false;
  return request(device_, kd::IOCTL_USB_SET_PIPE_PARAMETER_EX, v, sizeof v, nullptr, 0);
}

bool VeskBulkOrInterruptEndpoint::SendPipeRequest(uint32_t value) {
  uint8_t v[4];
  pb::put_u32(v, value);
  return request(device_, kd::IOCTL_USB_PIPE_REQUEST, v, sizeof v, nullptr, 0);
}

bool VeskBulkOrInterruptEndpoint::PipeRequest(uint32_t code, uint16_t device_index) {
  return valid_ && reset_or_abort(device_, pipe_number_, code, device_index, reset_lock_);
}

bool VeskBulkOrInterruptEndpoint::ResetPipe(uint16_t device_index) {
  return PipeRequest(kd::IOCTL_USB_RESET_PIPE, device_index);
}
bool VeskBulkOrInterruptEndpoint::AbortPipe(uint16_t device_index) {
  return PipeRequest(kd::IOCTL_USB_ABORT_PIPE, device_index);
}

// ---- isochronous pipes ----

VeskIsocEndpoint::VeskIsocEndpoint(DeviceHandle device, const VeskPipeRecord& pipe, uint32_t pipe_number)
    : device_(device), pipe_(pipe), pipe_number_(pipe_number) {
  settings_[0] = pipe_number;
}

VeskIsocEndpoint::~VeskIsocEndpoint() {
  if (streaming_) StopStream();
}

uint32_t VeskIsocEndpoint::GetDirection() {
  if (!valid_) return direction_none;
  return (pipe_.address & 0x80) ? direction_in : direction_out;
}

bool VeskIsocEndpoint::PipeRequest(uint32_t code, uint16_t device_index) {
  return valid_ && reset_or_abort(device_, pipe_number_, code, device_index, reset_lock_);
}

bool VeskIsocEndpoint::ResetPipe(uint16_t device_index) { return PipeRequest(kd::IOCTL_USB_RESET_PIPE, device_index); }
bool VeskIsocEndpoint::AbortPipe(uint16_t device_index) { return PipeRequest(kd::IOCTL_USB_ABORT_PIPE, device_index); }

void VeskIsocEndpoint::EncodeSettings(uint8_t out[20]) const {
  for (int i = 0; i < 5; ++i) pb::put_u32(out + 4 * i, settings_[i]);
}

bool VeskIsocEndpoint::StartStream(uint32_t packet_size, uint32_t packet_count, uint32_t a, uint32_t b) {
  if (!valid_) return false;
  if (streaming_) StopStream();
  ResetPipe(device_index_);
  settings_[0] = pipe_number_;
  settings_[1] = packet_size;
  settings_[2] = packet_count;
  settings_[3] = a;
  settings_[4] = b;
  uint8_t s[kd::stream_settings_size];
  EncodeSettings(s);
  streaming_ = request(device_, kd::IOCTL_USB_START_ISO_STREAM, s, sizeof s, nullptr, 0);
  return streaming_;
}

bool VeskIsocEndpoint::StopStream() {
  if (!valid_) return false;
  if (!streaming_) return true;
  const bool ok = request(device_, kd::IOCTL_USB_STOP_ISO_STREAM, nullptr, 0, nullptr, 0);
  streaming_ = !ok;
  return ok;
}

uint32_t VeskIsocEndpoint::GetFrameNumber() {
  uint8_t f[4] = {};
  uint32_t returned = 0;
  if (!request(device_, kd::IOCTL_USB_GET_FRAME_NUMBER, nullptr, 0, f, sizeof f, &returned) || returned < 4) return 0;
  return pb::get_u32(f);
}

void VeskIsocEndpoint::GetStreamSettings(uint32_t out[5]) { std::memcpy(out, settings_, sizeof settings_); }

uint32_t VeskIsocEndpoint::GetStreamBufferSize() {
  const uint64_t size = (uint64_t(settings_[1]) + kd::iso_descriptor_size) * settings_[2];
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size);
}

uint32_t VeskIsocEndpoint::Transfer(uint8_t* buffer, uint32_t length, bool, bool) {
  if (!valid_ || (length && !buffer)) return 0;
  if (!streaming_ && !StartStream(100, 400, 1, 2)) return 0;
  const uint32_t packet_size = settings_[1];
  const uint64_t size64 = (uint64_t(packet_size) + kd::iso_descriptor_size) * settings_[2];
  // A stream buffer beyond what one request can carry is not asked for.
  if (size64 == 0 || size64 > 0x7FFFFFFF) return 0;
  const uint32_t size = uint32_t(size64);
  std::vector<uint8_t> temporary;
  uint8_t* area = buffer;
  if (length < size) {
    temporary.resize(size);
    area = temporary.data();
  }
  uint8_t s[kd::stream_settings_size];
  EncodeSettings(s);
  uint32_t returned = 0;
  if (!request(device_, kd::IOCTL_USB_READ_ISO_BUFFER, s, sizeof s, area, size, &returned)) return 0;
  const uint32_t packets = std::min<uint32_t>(returned / (packet_size + kd::iso_descriptor_size), settings_[2]);
  const uint8_t* descriptors = area + uint64_t(packets) * packet_size;
  uint32_t copied = 0;
  for (uint32_t i = 0; i < packets; ++i) {
    const uint32_t n = pb::get_u32(descriptors + i * kd::iso_descriptor_size + 4);
    if (n > packet_size) throw text_iso_length_error;
    if (uint64_t(copied) + n > length) break;
    // Packets move down towards the start; they never reach the descriptors.
    std::memmove(buffer + copied, area + uint64_t(i) * packet_size, n);
    copied += n;
  }
  return copied;
}

}  // namespace usblib
