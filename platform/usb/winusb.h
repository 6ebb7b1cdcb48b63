// The generic USB driver's library as the drivers load it at run time
// ("winusb.dll" through platform/dynlib): the 21 entry points in the order
// the drivers resolve them, their calling forms, the records they fill and
// the overlapped completion of a pipe request. The stand-in library
// (winusb_library.cpp, built as winusb.so beside the program) serves them
// from the installed USB backend; its file handle is a device-interface
// path opened through kernel_driver.h. Errors are left for
// kernel::last_error, the one "last error" of a thread.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/sync/sync.h"
#include "platform/usb/kernel_driver.h"
#include "platform/usb/usb.h"

namespace platform::usb::winusb {

using interface_handle = void*;

// Errors of the library besides those of kernel_driver.h.
constexpr uint32_t error_io_pending = 997;
constexpr uint32_t error_io_incomplete = 996;
constexpr uint32_t error_wait_timeout = 258;

struct setup_packet {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

struct interface_descriptor {
  uint8_t length = 9;
  uint8_t descriptor_type = 4;
  uint8_t interface_number = 0;
  uint8_t alternate_setting = 0;
  uint8_t num_endpoints = 0;
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;
  uint8_t interface_string = 0;
};

struct pipe_information {
  pipe_type type = pipe_type::bulk;
  uint8_t pipe_id = 0;  // the endpoint address; bit 7 set = IN
  uint16_t max_packet = 0;
  uint8_t interval = 0;
};

// One asynchronous request: the caller makes it (with its auto-reset
// event), hands it to a pipe request, waits on it and reads its result. A
// request that outlives the record (given up after an abort) ends without
// touching the caller's buffer.
class overlapped {
 public:
  overlapped();
  ~overlapped();
  overlapped(const overlapped&) = delete;
  overlapped& operator=(const overlapped&) = delete;

  // Waits for the request's event.
  sync::wait_result wait(uint32_t timeout_ms);
  // The result without waiting: true and the bytes moved when the request
  // ended well; false with kernel::last_error set otherwise
  // (error_io_incomplete while it still runs).
  bool result(uint32_t& moved) const;

  // For the library: starts the request on `dev` on a thread of its own,
  // ending by itself after `timeout_ms` at most (or when its pipe is
  // aborted). For an IN pipe the bytes land in `buffer` when they come.
  void start(std::shared_ptr<device> dev, uint8_t address, uint8_t* buffer, uint32_t length, uint32_t timeout_ms);

 private:
  struct state;
  std::shared_ptr<state> s_;
};

// The entry points, in the order they are resolved.
constexpr int entry_count = 21;
constexpr const char* entry_names[entry_count] = {
    "WinUsb_Initialize",        "WinUsb_Free",
    "WinUsb_GetAssociatedInterface", "WinUsb_GetDescriptor",
    "WinUsb_QueryInterfaceSettings", "WinUsb_QueryDeviceInformation",
    "WinUsb_SetCurrentAlternateSetting", "WinUsb_GetCurrentAlternateSetting",
    "WinUsb_QueryPipe",         "WinUsb_SetPipePolicy",
    "WinUsb_GetPipePolicy",     "WinUsb_ReadPipe",
    "WinUsb_WritePipe",         "WinUsb_ControlTransfer",
    "WinUsb_ResetPipe",         "WinUsb_AbortPipe",
    "WinUsb_FlushPipe",         "WinUsb_SetPowerPolicy",
    "WinUsb_GetPowerPolicy",    "WinUsb_ParseConfigurationDescriptor",
    "WinUsb_ParseDescriptors"};

using initialize_fn = bool (*)(kernel::handle file, interface_handle* out);
using free_fn = bool (*)(interface_handle h);
using get_associated_interface_fn = bool (*)(interface_handle h, uint8_t index, interface_handle* out);
using get_descriptor_fn = bool (*)(interface_handle h, uint8_t type, uint8_t index, uint16_t language,
                                   uint8_t* buffer, uint32_t length, uint32_t* transferred);
using query_interface_settings_fn = bool (*)(interface_handle h, uint8_t alternate, interface_descriptor* out);
using query_device_information_fn = bool (*)(interface_handle h, uint32_t type, uint32_t* length, void* buffer);
using set_current_alternate_setting_fn = bool (*)(interface_handle h, uint8_t alternate);
using get_current_alternate_setting_fn = bool (*)(interface_handle h, uint8_t* alternate);
using query_pipe_fn = bool (*)(interface_handle h, uint8_t alternate, uint8_t index, pipe_information* out);
using set_pipe_policy_fn = bool (*)(interface_handle h, uint8_t pipe, uint32_t type, uint32_t length, void* value);
using get_pipe_policy_fn = bool (*)(interface_handle h, uint8_t pipe, uint32_t type, uint32_t* length, void* value);
using read_pipe_fn = bool (*)(interface_handle h, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                              overlapped* ov);
using write_pipe_fn = read_pipe_fn;
using control_transfer_fn = bool (*)(interface_handle h, setup_packet setup, uint8_t* buffer, uint32_t length,
                                     uint32_t* transferred, overlapped* ov);
using pipe_fn = bool (*)(interface_handle h, uint8_t pipe);
using set_power_policy_fn = bool (*)(interface_handle h, uint32_t type, uint32_t length, void* value);
using get_power_policy_fn = bool (*)(interface_handle h, uint32_t type, uint32_t* length, void* value);
using parse_configuration_descriptor_fn = interface_descriptor* (*)(void* configuration, void* start, int32_t number,
                                                                     int32_t alternate, int32_t cls, int32_t subclass,
                                                                     int32_t protocol);
using parse_descriptors_fn = void* (*)(void* buffer, uint32_t length, void* start, int32_t type);

}  // namespace platform::usb::winusb
