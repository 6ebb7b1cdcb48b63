/*
 * Carries out port access by the path that the current port's mode selects: requests to a kernel
 * driver, port instructions through a VxD, or no access at all for an adapter. Opening a port
 * settles its mode, driver version, counter frequency and base address. The primitives and the
 * conversion routine then work on that shared current state, so a port must be opened or made
 * current before they are used. The conversion has to be set after that step, because switching
 * ports clears its VxD port. The unit-information functions turn the same state into text.
 */
#include "drivers/port/common/parallel_port.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/trace/trace.h"

namespace port::parallel {

namespace {
namespace pb = platform::bytes;
namespace vxd = platform::parport::vxd;
// Counts the live raised_priority objects; atomic because collections may start and end on
// different threads.
std::atomic<int> raised{0};
}  // namespace

// Every slot must start out invalid, since open, close and the destructor compare against that
// value before closing. Ports index the arrays directly, so slot 0 is never opened.
access::access(const config& c) : cfg_(c) {
  for (auto& h : handles_) h = pp::invalid_handle;
}

access::~access() {
  for (auto& h : handles_)
    if (h != pp::invalid_handle) pp::close(h);
}

int32_t access::port_status(int port) const { return is_lpt(port) ? status_[port] : 0; }
void access::set_port_status(int port, int32_t s) {
  if (is_lpt(port)) status_[port] = s;
}
// A number outside both ranges reads as kernel mode. This includes current port 0, before anything
// is opened, when the device handle is still invalid.
int32_t access::port_mode(int port) const {
  if (is_adapter(port)) return mode_adapter;
  return is_lpt(port) ? mode_[port] : mode_kernel;
}

// Changes the current port but not the device handle or base address. The byte and counter
// primitives do nothing or give 0 from then on, until an LPT port is opened or made current again.
void access::note_adapter(int port) {
  if (!is_adapter(port)) return;
  driver_name_ = "veskpp.sys";
  current_ = port;
}

bool access::open(int port) {
  if (!is_lpt(port)) return false;
  if (platform::sysinfo::version().nt_family) {
    mode_[port] = mode_kernel;
    driver_name_ = "vesk.sys";
    routine_ = &access::convert_via_driver;
    // Opening a port twice replaces its handle; without this close the first one would be lost.
    if (handles_[port] != pp::invalid_handle) pp::close(handles_[port]);
    handles_[port] = pp::open(pp::device_name(port - 1));
    if (handles_[port] == pp::invalid_handle) {
      status_[port] = status_driver_not_found;
      return false;
    }
    uint8_t out[pp::request_size] = {};
    if (pp::io_control(handles_[port], pp::IOCTL_PORT_GET_VERSION, nullptr, 0, out, sizeof out, nullptr))
      version_ = pb::get_u16(out + pp::version_offset);
    // Clears the version reply, so a failed frequency request gives no stale bytes.
    std::memset(out, 0, sizeof out);
    if (pp::io_control(handles_[port], pp::IOCTL_PORT_GET_COUNTER_FREQUENCY, nullptr, 0, out, sizeof out, nullptr))
      frequency_ = pb::get_u32(out);
  } else {
    mode_[port] = mode_vxd;
    driver_name_ = "vesk.vxd";
    routine_ = &access::convert_direct;
    // The VxD is opened just for these two queries and closed again. Later access goes through
    // port instructions at the I/O base, so the port's handle slot is not filled on this path.
    const pp::handle h = vxd::open("\\\\.\\Vesk");
    if (h == pp::invalid_handle) {
      status_[port] = status_driver_not_found;
      return false;
    }
    uint8_t out[2] = {};
    if (vxd::io_control(h, vxd::VXD_IOCTL_GET_VERSION, out, 2, nullptr)) version_ = pb::get_u16(out);
    out[0] = out[1] = 0;
    // A failed query counts as base 0, which ends the open below with the status the driver
    // configured.
    io_base_ = vxd::io_control(h, vxd::VXD_IOCTL_GET_IO_BASE, out, 2, nullptr) ? pb::get_u16(out) : 0;
    frequency_ = pp::vxd_counter_frequency;
    vxd::close(h);
    if (io_base_ == 0) {
      status_[port] = cfg_.vxd_no_io_base_status;
      return false;
    }
  }
  // The major version is in the high byte, so a plain comparison orders versions correctly: 2.1 is
  // 0x0201 and passes a minimum of 0x0200. A minimum of 0 skips the check.
  if (cfg_.minimum_version && version_ < cfg_.minimum_version) {
    status_[port] = status_driver_too_old;
    return false;
  }
  // Must come before the base address is read, because that read uses the current port and device.
  // A port whose base turns out to be 0 therefore stays current although the open fails.
  use_handle(port);
  base_ = port_get_base_address();
  if (base_ == 0) {
    status_[port] = status_lpt_not_found;
    return false;
  }
  return true;
}

void access::use_handle(int port) {
  current_ = port;
  device_ = handles_[port];
  routine_ = mode_[port] == mode_vxd ? &access::convert_direct : &access::convert_via_driver;
  // Drops the previous model's conversion port, so set_conversion has to be called after each
  // switch. The request code is kept.
  vxd_port_ = 0;
}

bool access::make_current(int port) {
  if (!is_lpt(port)) return false;
  // Modes start as kernel and handles as invalid, so a port that was never opened is refused here.
  if (mode_[port] == mode_kernel && handles_[port] == pp::invalid_handle) return false;
  use_handle(port);
  base_ = port_get_base_address();
  return true;
}

void access::close(int port) {
  if (!is_lpt(port)) return;
  if (handles_[port] != pp::invalid_handle) pp::close(handles_[port]);
  // Has to run before the slot is overwritten, or the comparison could no longer tell that the
  // current device is the one just closed.
  if (device_ == handles_[port]) device_ = pp::invalid_handle;
  handles_[port] = pp::invalid_handle;
  status_[port] = status_not_opened;
}

void access::set_conversion(uint32_t request_code, uint16_t vxd_offset) {
  code_ = request_code;
  // An offset of 0 leaves the VxD port as it was. With an I/O base of 0x1000, an offset of 0x10
  // gives 0x1010.
  if (vxd_offset) vxd_port_ = uint16_t(io_base_ + vxd_offset);
}

uint32_t access::port_read_counter() {
  if (port_mode(current_) == mode_vxd) return vxd::in32(uint16_t(io_base_ + vxd::counter_port));
  if (port_mode(current_) == mode_adapter) return 0;  // the adapter has no counter
  // Starts zeroed, so a request that fails without writing a reply reads as counter 0.
  uint8_t out[pp::request_size] = {};
  pp::io_control(device_, pp::IOCTL_PORT_READ_COUNTER, nullptr, 0, out, sizeof out, nullptr);
  return pb::get_u32(out);
}

void access::port_write_byte(uint16_t address, uint8_t value) {
  switch (port_mode(current_)) {
    case mode_kernel: {
      uint8_t in[pp::request_size] = {};
      pb::put_u16(in, address);
      in[pp::write_byte_offset] = value;
      pp::io_control(device_, pp::IOCTL_PORT_WRITE_BYTE, in, sizeof in, nullptr, 0, nullptr);
      break;
    }
    case mode_vxd: vxd::out8(address, value); break;
    default: break;
  }
}

uint8_t access::port_read_byte(uint16_t address) {
  switch (port_mode(current_)) {
    case mode_kernel: {
      uint8_t b[pp::request_size] = {};
      pb::put_u16(b, address);
      pp::io_control(device_, pp::IOCTL_PORT_READ_BYTE, b, sizeof b, b, sizeof b, nullptr);
      return b[pp::read_byte_offset];
    }
    case mode_vxd: return vxd::in8(address);
    default: return 0;
  }
}

// The VxD is told the port number in AX, while the kernel driver knows the port from the device
// handle. Open takes a result of 0 as no such port.
uint16_t access::port_get_base_address() {
  if (port_mode(current_) == mode_vxd) {
    vxd::registers r;
    r.ax = uint16_t(current_);
    return vxd::in16(uint16_t(io_base_ + vxd::base_address_port), r);
  }
  if (port_mode(current_) != mode_kernel) return 0;
  uint8_t out[pp::request_size] = {};
  pp::io_control(device_, pp::IOCTL_PORT_GET_BASE_ADDRESS, nullptr, 0, out, sizeof out, nullptr);
  return pb::get_u16(out + pp::base_address_offset);
}

uint16_t access::abort_word() {
  if (port_mode(current_) != mode_vxd) return 0;
  return vxd::in16(uint16_t(io_base_ + vxd::abort_port), vxd::registers{});
}

void access::convert_via_driver(uint8_t c0, uint8_t c1, uint8_t c2) {
  uint8_t b[pp::request_size] = {};
  pb::put_u16(b, base_);
  b[2] = c0;
  b[3] = c1;
  b[4] = c2;
  // Request and reply share one buffer, so after a failure it may still hold the control bytes;
  // returning here keeps them from being taken for a reading.
  if (!pp::io_control(device_, code_, b, sizeof b, b, sizeof b, nullptr)) return;
  last_time_ = pb::get_u32(b + pp::reply_time_offset);
  last_reading_ = pb::get_u16(b + pp::reply_reading_offset);
}

void access::convert_direct(uint8_t c0, uint8_t c1, uint8_t c2) {
  vxd::registers r;
  r.ax = base_;
  r.bh = c0;
  r.bl = c1;
  r.cl = c2;
  last_reading_ = vxd::in16(vxd_port_, r);
  // Read after the conversion, so the time marks its end and not its start.
  last_time_ = port_read_counter();
}

std::string access::status_text(int port) const {
  char text[64];
  switch (port_status(port)) {
    case status_not_opened: return "Port not opened";
    case status_lpt_not_found: std::snprintf(text, sizeof text, "LPT%d not found", port); return text;
    case status_driver_not_found: return driver_name_ + " not found";
    case status_driver_too_old:
      // The high byte is the major version and the low byte the minor: 0x0203 prints as V2.3.
      std::snprintf(text, sizeof text, "%s is too old (V%d.%d)", driver_name_.c_str(), version_ >> 8, version_ & 0xFF);
      return text;
  }
  return "";
}

std::string access::version_text() const {
  if (!version_) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%s V%d.%d", driver_name_.c_str(), version_ >> 8, version_ & 0xFF);
  return text;
}

int copy_info(char* text, int length, const std::string& line) {
  if (!text) return 0;
  // Room excludes the terminator: with length 10, "Invalid port" is cut to the 9 characters
  // "Invalid p". A length of 0 or less assumes a buffer of at least 80 bytes.
  const int room = length > 0 ? length - 1 : 79;
  const int n = int(line.size()) < room ? int(line.size()) : room;
  std::memcpy(text, line.data(), size_t(n));
  text[n] = '\0';
  return n;
}

int unit_info(const access& a, const info_lines& lines, char* text, int length, int line, int port) {
  if (!text) return 0;
  // Written before the length is looked at, so the text needs room for at least one byte.
  text[0] = '\0';
  if (!a.is_valid(port)) return copy_info(text, length, "Invalid port");
  const bool adapter = a.is_adapter(port);
  if (line == 0) return copy_info(text, length, adapter ? lines.usb_version_line : lines.version_line);
  if (adapter) return lines.adapter_info ? lines.adapter_info(text, length, line, port) : 0;
  std::string s;
  if (line == 1) s = lines.line_one ? lines.line_one(port) : a.status_text(port);
  else if (line == 2) s = a.version_text();
  else if (line == 3 && lines.found && lines.found(port)) s = std::to_string(lines.samples_per_second) + " samples/sec";
  return copy_info(text, length, s);
}

raised_priority::raised_priority(scope s) : s_(s) {
  ++raised;
  platform::trace::line(s_ == scope::process ? "collection at real-time process priority"
                                             : "collection at time-critical thread priority");
}

raised_priority::~raised_priority() { --raised; }

int raised_priority::raised_now() { return raised; }

}  // namespace port::parallel
