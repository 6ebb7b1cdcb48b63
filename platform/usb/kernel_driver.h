// The maker's kernel-mode USB driver as the library reaches it: one device
// name per unit ("\\.\veskpp-%d", index 0 to 63), opened as a file, and
// I/O-control requests on its handle with the buffers the library lays
// out. The same handles also open device-interface paths, for the generic
// driver's side. Units come from the installed backend (usb.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/usb/usb.h"

namespace platform::usb::kernel {

constexpr uint32_t IOCTL_USB_GET_PIPE_INFO = 0x222000;
constexpr uint32_t IOCTL_USB_GET_DEVICE_DESCRIPTOR = 0x222004;
constexpr uint32_t IOCTL_USB_VENDOR_REQUEST = 0x222014;
constexpr uint32_t IOCTL_USB_RENUMERATE = 0x222031;
constexpr uint32_t IOCTL_USB_RESET_PIPE = 0x222035;
constexpr uint32_t IOCTL_USB_ABORT_PIPE = 0x22203D;
constexpr uint32_t IOCTL_USB_SET_INTERFACE = 0x222040;
constexpr uint32_t IOCTL_USB_BULK_TRANSFER = 0x22204E;
constexpr uint32_t IOCTL_USB_BULK_WRITE = 0x222051;
constexpr uint32_t IOCTL_USB_GET_FRAME_NUMBER = 0x222054;
constexpr uint32_t IOCTL_USB_RAM_DOWNLOAD = 0x22206D;
constexpr uint32_t IOCTL_USB_GET_DRIVER_VERSION = 0x222074;
constexpr uint32_t IOCTL_USB_START_ISO_STREAM = 0x222078;
constexpr uint32_t IOCTL_USB_STOP_ISO_STREAM = 0x22207C;
constexpr uint32_t IOCTL_USB_READ_ISO_BUFFER = 0x222082;
constexpr uint32_t IOCTL_USB_PROGRAM = 0x222084;
constexpr uint32_t IOCTL_USB_SET_PIPE_PARAMETER = 0x222088;
constexpr uint32_t IOCTL_USB_LOAD_IMAGE = 0x22208C;
constexpr uint32_t IOCTL_USB_READ_ONCE = 0x222092;
constexpr uint32_t IOCTL_USB_SET_PIPE_PARAMETER_EX = 0x222099;
constexpr uint32_t IOCTL_USB_PIPE_REQUEST = 0x22209C;

// Buffer sizes of the requests.
constexpr uint32_t interface_header_size = 16;
constexpr uint32_t pipe_record_size = 20;
constexpr uint32_t max_pipes = 17;
constexpr uint32_t pipe_info_size = interface_header_size + max_pipes * pipe_record_size;  // 356
constexpr uint32_t device_descriptor_size = 18;
constexpr uint32_t vendor_request_size = 10;
constexpr uint32_t transfer_request_size = 8;
constexpr uint32_t stream_settings_size = 20;
constexpr uint32_t iso_descriptor_size = 12;
constexpr uint32_t driver_version_size = 6;
constexpr int device_count = 64;

// Errors kept for `last_error`, with the system's numbers.
constexpr uint32_t error_file_not_found = 2;
constexpr uint32_t error_access_denied = 5;
constexpr uint32_t error_invalid_handle = 6;
constexpr uint32_t error_gen_failure = 31;
constexpr uint32_t error_not_supported = 50;
constexpr uint32_t error_invalid_parameter = 87;
constexpr uint32_t error_sem_timeout = 121;
constexpr uint32_t error_insufficient_buffer = 122;
constexpr uint32_t error_operation_aborted = 995;
constexpr uint32_t error_device_not_connected = 1167;

using handle = int64_t;
constexpr handle invalid_handle = -1;

// "\\.\veskpp-<index>".
std::string device_name(int index);

// The requests that change a unit's firmware reach it as vendor control
// requests (type 0x40, project_constants.h):
// - IOCTL_USB_PROGRAM with 4 bytes: "program" (usb_request_program), value
//   the wanted release's low 16 bits, the 4 bytes as data; the 4 bytes come
//   back as the output. The unit leaves the bus and comes back with it.
// - IOCTL_USB_PROGRAM with more than 4 bytes, and IOCTL_USB_LOAD_IMAGE: a
//   firmware image, loaded as the FX2 loader does (usb_request_load):
//   the processor held (value 0x7F92, one byte 1), the image written to
//   RAM from address 0 in pieces, the processor let run (one byte 0).
// - IOCTL_USB_RENUMERATE: "renumerate" (usb_request_renumerate), no data.
// IOCTL_USB_BULK_WRITE sends its direct buffer (`out`) on the pipe its
// 8-byte request names, as IOCTL_USB_BULK_TRANSFER does on an OUT pipe.
constexpr uint32_t image_piece_size = 1024;

// Opens a kernel device name or a device-interface path; invalid_handle
// when no attached unit answers to it (last_error says why).
handle open(const std::string& name);
void close(handle h);
// One request. `in`/`out` may be null with a zero length. For a bulk or
// single read request on an OUT pipe `out` carries the bytes to the unit.
// `returned` (may be null) gets the bytes read or written.
bool io_control(handle h, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                uint32_t* returned);
// The error of this thread's last failed call.
uint32_t last_error();
void set_last_error(uint32_t error);
// The error a backend result stands for (0 for ok).
uint32_t error_for(result r);

// The open unit behind a handle (for the generic driver's side), or nullptr.
std::shared_ptr<device> device_of(handle h);

// The longest a single transfer request waits for its unit (ms).
void set_request_timeout(uint32_t ms);
// The time-out of this thread's requests: the one a timeout_scope sets,
// else the process-wide one.
uint32_t request_timeout();

// A shorter (or longer) wait for the requests this thread makes while the
// scope lives, for a read that may well get nothing.
class timeout_scope {
 public:
  explicit timeout_scope(uint32_t ms);
  ~timeout_scope();
  timeout_scope(const timeout_scope&) = delete;
  timeout_scope& operator=(const timeout_scope&) = delete;

 private:
  uint32_t saved_;
};

// True when a unit answers to the name or path (nothing is opened).
bool present(const std::string& name);

}  // namespace platform::usb::kernel
