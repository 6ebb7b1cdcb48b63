/*
 * Turns device names and I/O-control codes into calls on the units of the installed USB backend.
 * open matches a name against the backend's list and files the opened unit in a process-wide table
 * under a new number; io_control finds the unit by that number, checks the buffer lengths and lays
 * the answer out in the caller's buffer; close drops the entry and stops a stream left running. A
 * mutex guards the table but is not held during calls into a unit, so a slow transfer does not
 * hold up other handles. Failed opens and requests leave an error code for the calling thread,
 * which a later success does not clear.
 */
#include "platform/usb/kernel_driver.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/project_constants.h"
#include "platform/trace/trace.h"

namespace platform::usb::kernel {

namespace {

namespace pb = platform::bytes;

// The shared pointer lets a request that has already looked the unit up finish on it even when
// another thread closes the handle meanwhile.
struct open_unit {
  std::shared_ptr<device> dev;
  int stream_pipe = -1;  // address of the running isochronous stream, or -1
};

// The table lives until the process ends: a driver library whose detach
// closes its units at the process's exit still finds it.
std::mutex& table_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Touch the map only with table_mutex held. An iterator into it must not outlive the lock, since
// close may erase the entry.
std::map<handle, open_unit>& table() {
  static auto* t = new std::map<handle, open_unit>;
  return *t;
}
// Guarded by table_mutex. Numbers only go up, so a stale handle does not come to mean a unit
// opened later.
handle next_handle = 1;
std::atomic<uint32_t> timeout_ms{5000};
// Zero marks a thread without a timeout_scope, which is why a scope can't store 0 itself.
constexpr uint32_t no_scope = 0;
thread_local uint32_t thread_timeout = no_scope;
thread_local uint32_t thread_error = 0;

// Returns false so that a caller can record the error and leave in one statement.
bool fail(uint32_t error) {
  thread_error = error;
  return false;
}

// The switch has no default; the last three results share the general failure code below it.
uint32_t error_of(result r) {
  switch (r) {
    case result::ok: return 0;
    case result::timed_out: return error_sem_timeout;
    case result::aborted: return error_operation_aborted;
    case result::gone: return error_device_not_connected;
    case result::not_supported: return error_not_supported;
    case result::refused: return error_access_denied;
    case result::overflow:
    case result::stalled:
    case result::failed: break;
  }
  return error_gen_failure;
}

bool done(result r) { return r == result::ok ? true : fail(error_of(r)); }

// The kernel index a name "\\.\veskpp-<n>" gives (case ignored, as the
// system's device names are), or -1.
int index_of_name(const std::string& name) {
  // The prefix is kept in lower case because only the name's characters are lowered before
  // comparing.
  static const std::string prefix = "\\\\.\\veskpp-";
  if (name.size() < prefix.size()) return -1;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return -1;
  const std::string digits = name.substr(prefix.size());
  // Two digits at most keeps n small and rejects "100" before any arithmetic. "07" passes and
  // gives 7; "64" passes here but is turned away by the device_count check.
  if (digits.empty() || digits.size() > 2) return -1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n < device_count ? n : -1;
}

std::shared_ptr<device> find(handle h) {
  std::lock_guard<std::mutex> g(table_mutex());
  auto it = table().find(h);
  return it == table().end() ? nullptr : it->second.dev;
}

// The address of the pipe at a position of the unit's pipe table.
bool pipe_address(device& dev, uint32_t pipe, uint8_t& address) {
  // Requests name a pipe by its position, so the interface is asked again on each call and the
  // answer follows the setting in force. On false no error is recorded; the callers report
  // error_invalid_parameter, whether the query failed or the position was past the end.
  interface_info info;
  if (dev.get_interface(info) != result::ok) return false;
  if (pipe >= info.pipes.size()) return false;
  address = info.pipes[pipe].address;
  return true;
}

bool pipe_info_request(device& dev, uint8_t* out, uint32_t out_len, uint32_t* returned) {
  if (!out || out_len < interface_header_size) return fail(error_insufficient_buffer);
  interface_info info;
  const result r = dev.get_interface(info);
  if (r != result::ok) return done(r);
  // Whole records that fit after the header: 356 bytes give (356 - 16) / 20 = 17, and 60 bytes
  // give 2, with 4 bytes left zero. The length check above keeps the subtraction from wrapping
  // below zero.
  const uint32_t fit = (out_len - interface_header_size) / pipe_record_size;
  uint32_t n = static_cast<uint32_t>(info.pipes.size());
  if (n > max_pipes) n = max_pipes;
  if (n > fit) n = fit;
  std::memset(out, 0, out_len);
  // The length field counts the records written here, so with 2 records it is 16 + 2 * 20 = 56,
  // while the pipe count further on may be higher.
  pb::put_u16(out, static_cast<uint16_t>(interface_header_size + n * pipe_record_size));
  out[2] = info.number;
  out[3] = info.alternate;
  out[4] = info.cls;
  out[5] = info.subclass;
  out[6] = info.protocol;
  pb::put_u32(out + 8, 1);  // interface handle
  // The number of pipes as the unit reports it, even where more pipes
  // than the table holds were left out.
  pb::put_u32(out + 12, static_cast<uint32_t>(info.pipes.size()));
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* p = out + interface_header_size + i * pipe_record_size;
    const pipe_info& pi = info.pipes[i];
    pb::put_u16(p, pi.max_packet);
    p[2] = pi.address;
    p[3] = pi.interval;
    pb::put_u32(p + 4, static_cast<uint32_t>(pi.type));
    pb::put_u32(p + 8, 0x100 + i);  // pipe handle
    pb::put_u32(p + 12, pi.max_transfer);
    pb::put_u32(p + 16, 0);
  }
  if (returned) *returned = interface_header_size + n * pipe_record_size;
  return true;
}

// Fills the buffer with fixed-size data slots followed by one descriptor per packet: offset of the
// slot, length and status. Pipe position, packet size and packet count come from the first 12
// bytes of the settings.
bool iso_read_request(device& dev, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len,
                      uint32_t* returned) {
  if (!in || in_len < stream_settings_size) return fail(error_invalid_parameter);
  const uint32_t pipe = pb::get_u32(in);
  const uint32_t packet_size = pb::get_u32(in + 4);
  const uint32_t packet_count = pb::get_u32(in + 8);
  // Room is demanded for the full number of packets asked for, before the unit is read: 8 packets
  // of 1024 bytes need (1024 + 12) * 8 = 8288 bytes.
  const uint64_t size = (uint64_t(packet_size) + iso_descriptor_size) * packet_count;
  if (!out || size > out_len) return fail(error_insufficient_buffer);
  uint8_t address = 0;
  if (!pipe_address(dev, pipe, address)) return fail(error_invalid_parameter);
  std::vector<iso_packet> packets;
  const result r = dev.iso_read(address, packet_count, packets);
  if (r != result::ok) return done(r);
  const uint32_t n = static_cast<uint32_t>(packets.size() < packet_count ? packets.size() : packet_count);
  // Clears the slots first, so the tail of a short packet reads as zeros and not as old buffer
  // contents.
  std::memset(out, 0, static_cast<size_t>(size));
  // The descriptors follow the packets that arrived, not those asked for. With 3 of 8 packets of
  // 1024 bytes they start at 3072, and the returned size is 3 * 1036 = 3108.
  uint8_t* descriptors = out + uint64_t(n) * packet_size;
  for (uint32_t i = 0; i < n; ++i) {
    const iso_packet& p = packets[i];
    // A packet longer than its slot is cut so that it can't run into the next one; the descriptor
    // still carries the length the unit reported.
    const size_t copy = p.data.size() < packet_size ? p.data.size() : packet_size;
    if (copy) std::memcpy(out + uint64_t(i) * packet_size, p.data.data(), copy);
    pb::put_u32(descriptors + i * iso_descriptor_size, i * packet_size);
    pb::put_u32(descriptors + i * iso_descriptor_size + 4, p.length);
    pb::put_u32(descriptors + i * iso_descriptor_size + 8, p.status);
  }
  if (returned) *returned = n * (packet_size + iso_descriptor_size);
  return true;
}

// An image loaded as the FX2 loader does: hold, RAM from 0, run.
bool load_image(device& dev, const uint8_t* image, uint32_t n) {
  const uint8_t hold = 1, run = 0;
  result r = dev.control_out(0x40, constants::usb_request_load, constants::usb_fx2_cpucs, 0, &hold, 1);
  // The loop condition tests r, so the first refused piece ends the load and the run request below
  // is not sent. An image of 2500 bytes goes out as 1024, 1024 and 452 bytes at addresses 0, 1024
  // and 2048.
  for (uint32_t at = 0; r == result::ok && at < n; at += image_piece_size) {
    const uint32_t piece = n - at < image_piece_size ? n - at : image_piece_size;
    // The address travels in a 16-bit value; 65536 would wrap to 0 and overwrite the start of the
    // image.
    if (at > 0xFFFF) return fail(error_invalid_parameter);
    r = dev.control_out(0x40, constants::usb_request_load, uint16_t(at), 0, image + at, uint16_t(piece));
  }
  if (r == result::ok) r = dev.control_out(0x40, constants::usb_request_load, constants::usb_fx2_cpucs, 0, &run, 1);
  return done(r);
}

}  // namespace

std::string device_name(int index) { return "\\\\.\\veskpp-" + std::to_string(index); }

void set_request_timeout(uint32_t ms) { timeout_ms = ms; }
// A scope on this thread wins over the process-wide value. Bulk and single read requests ask for
// it at the moment they start their transfer.
uint32_t request_timeout() { return thread_timeout != no_scope ? thread_timeout : timeout_ms.load(); }

// Zero is raised to 1 ms, because 0 would read as no scope. Saving the previous value lets scopes
// nest: 200 inside 1000 gives 200, then 1000 again. A scope must end on the thread that made it,
// innermost first.
timeout_scope::timeout_scope(uint32_t ms) : saved_(thread_timeout) { thread_timeout = ms ? ms : 1; }
timeout_scope::~timeout_scope() { thread_timeout = saved_; }

// Uses the same matching rule as open, so keep the two in step. It records no error, and a failed
// listing counts as absent.
bool present(const std::string& name) {
  std::vector<device_entry> units;
  if (current()->list(units) != result::ok) return false;
  const int index = index_of_name(name);
  for (const auto& u : units)
    if (index >= 0 ? u.kernel_index == index : (!name.empty() && u.interface_path == name)) return true;
  return false;
}

uint32_t last_error() { return thread_error; }
void set_last_error(uint32_t error) { thread_error = error; }
uint32_t error_for(result r) { return error_of(r); }

handle open(const std::string& name) {
  std::vector<device_entry> units;
  if (current()->list(units) != result::ok) {
    fail(error_gen_failure);
    return invalid_handle;
  }
  const int index = index_of_name(name);
  for (const auto& u : units) {
    // A valid kernel name is matched by its index alone; anything else must equal the interface
    // path exactly, case included. An empty name matches nothing, even a unit whose path is empty.
    const bool match = index >= 0 ? u.kernel_index == index : (!name.empty() && u.interface_path == name);
    if (!match) continue;
    result why = result::gone;
    std::string detail;
    std::shared_ptr<device> dev = current()->open(u.id, &why, &detail);
    if (!dev) {
      // Leaves the loop for the error_file_not_found below, the same answer as for a unit that was
      // not listed.
      if (why == result::gone) break;  // it left while we looked
      // It is there but the system refused it (for real units most often a
      // missing udev rule: see the README).
      trace::line("usb: " + name + " (" + u.hardware_id + ") could not be opened" +
                  (detail.empty() ? std::string() : ": " + detail));
      fail(error_of(why));
      return invalid_handle;
    }
    // The lock is taken only now, so that listing and opening units do not block requests on other
    // handles.
    std::lock_guard<std::mutex> g(table_mutex());
    const handle h = next_handle++;
    table()[h] = open_unit{std::move(dev), -1};
    return h;
  }
  fail(error_file_not_found);
  return invalid_handle;
}

// An unknown or already closed handle is ignored.
void close(handle h) {
  std::shared_ptr<device> dev;
  int stream = -1;
  {
    std::lock_guard<std::mutex> g(table_mutex());
    auto it = table().find(h);
    if (it == table().end()) return;
    dev = std::move(it->second.dev);
    stream = it->second.stream_pipe;
    table().erase(it);
  }
  // Runs after the lock is released and the entry is gone, so the stop call can take its time
  // without blocking the table. The local pointer keeps the unit alive until then.
  if (stream >= 0) dev->iso_stop(static_cast<uint8_t>(stream));
}

std::shared_ptr<device> device_of(handle h) { return find(h); }

bool io_control(handle h, uint32_t code, const void* in_v, uint32_t in_len, void* out_v, uint32_t out_len,
                uint32_t* returned) {
  const auto* in = static_cast<const uint8_t*>(in_v);
  auto* out = static_cast<uint8_t*>(out_v);
  if (returned) *returned = 0;
  // With a null pointer's length forced to 0, the length checks in the cases below also serve as
  // null checks.
  if (!in) in_len = 0;
  if (!out) out_len = 0;
  std::shared_ptr<device> dev = find(h);
  if (!dev) return fail(error_invalid_handle);

  switch (code) {
    case IOCTL_USB_GET_PIPE_INFO:
      return pipe_info_request(*dev, out, out_len, returned);

    case IOCTL_USB_GET_DEVICE_DESCRIPTOR: {
      std::vector<uint8_t> d;
      const result r = dev->get_descriptor(1, 0, 0, d);
      if (r != result::ok) return done(r);
      // A buffer shorter than the descriptor gets its first bytes and the request still succeeds;
      // returned tells how many.
      const uint32_t n = static_cast<uint32_t>(d.size() < out_len ? d.size() : out_len);
      if (n) std::memcpy(out, d.data(), n);
      if (returned) *returned = n;
      return true;
    }

    case IOCTL_USB_VENDOR_REQUEST: {
      if (in_len < vendor_request_size) return fail(error_invalid_parameter);
      // One data byte is always sent, taken from offset 9; the request code is at 0, the value at
      // 2 and the index at 4.
      const uint8_t data = in[9];
      return done(dev->control_out(0x40, in[0], pb::get_u16(in + 2), pb::get_u16(in + 4), &data, 1));
    }

    case IOCTL_USB_RESET_PIPE:
    case IOCTL_USB_ABORT_PIPE: {
      if (in_len < 4) return fail(error_invalid_parameter);
      uint8_t address = 0;
      if (!pipe_address(*dev, pb::get_u32(in), address)) return fail(error_invalid_parameter);
      return done(code == IOCTL_USB_RESET_PIPE ? dev->reset_pipe(address) : dev->abort_pipe(address));
    }

    case IOCTL_USB_SET_INTERFACE:
      if (in_len < 2) return fail(error_invalid_parameter);
      return done(dev->set_interface(in[0], in[1]));

    case IOCTL_USB_RENUMERATE:
      return done(dev->control_out(0x40, constants::usb_request_renumerate, 0, 0, nullptr, 0));

    case IOCTL_USB_PROGRAM:
    case IOCTL_USB_LOAD_IMAGE: {
      // The length decides what is meant: exactly 4 bytes is a program request, more is an image.
      // For IOCTL_USB_LOAD_IMAGE 4 bytes or fewer are refused below.
      if (code == IOCTL_USB_PROGRAM && in_len == 4) {
        const result r =
            dev->control_out(0x40, constants::usb_request_program, uint16_t(pb::get_u32(in)), 0, in, 4);
        if (r == result::ok && out_len >= 4) {
          std::memcpy(out, in, 4);
          if (returned) *returned = 4;
        }
        return done(r);
      }
      if (in_len <= 4) return fail(error_invalid_parameter);
      return load_image(*dev, in, in_len);
    }

    case IOCTL_USB_BULK_TRANSFER:
    case IOCTL_USB_BULK_WRITE:
    case IOCTL_USB_READ_ONCE: {
      if (in_len < transfer_request_size) return fail(error_invalid_parameter);
      uint8_t address = 0;
      if (!pipe_address(*dev, pb::get_u32(in), address)) return fail(error_invalid_parameter);
      // Bit 0x80 of an endpoint address marks the IN direction. The read and write codes insist on
      // theirs, while IOCTL_USB_BULK_TRANSFER takes the direction from the pipe.
      if (code == IOCTL_USB_READ_ONCE && !(address & 0x80)) return fail(error_invalid_parameter);
      if (code == IOCTL_USB_BULK_WRITE && (address & 0x80)) return fail(error_invalid_parameter);
      uint32_t moved = 0;
      const result r = dev->transfer(address, out, out_len, request_timeout(), moved);
      // Set before the result is judged, so a transfer that timed out or failed still tells how
      // many bytes the backend counted.
      if (returned) *returned = moved;
      return done(r);
    }

    case IOCTL_USB_GET_FRAME_NUMBER: {
      if (out_len < 4) return fail(error_insufficient_buffer);
      uint32_t frame = 0;
      const result r = dev->frame_number(frame);
      if (r != result::ok) return done(r);
      pb::put_u32(out, frame);
      if (returned) *returned = 4;
      return true;
    }

    case IOCTL_USB_RAM_DOWNLOAD: {
      // The bytes to send come in the out buffer, and their count must fit the 16-bit length of a
      // control request.
      if (in_len < 2 || out_len > 0xFFFF) return fail(error_invalid_parameter);
      return done(dev->control_out(0x40, 0xA0, pb::get_u16(in), 0, out, static_cast<uint16_t>(out_len)));
    }

    case IOCTL_USB_GET_DRIVER_VERSION: {
      if (out_len < driver_version_size) return fail(error_insufficient_buffer);
      // The version comes from the backend and not from the unit, yet the handle must still be a
      // valid one.
      const driver_version v = current()->kernel_driver_version();
      pb::put_u16(out, v.major);
      pb::put_u16(out + 2, v.minor);
      pb::put_u16(out + 4, v.third);
      if (returned) *returned = driver_version_size;
      return true;
    }

    case IOCTL_USB_START_ISO_STREAM: {
      if (in_len < stream_settings_size) return fail(error_invalid_parameter);
      uint8_t address = 0;
      if (!pipe_address(*dev, pb::get_u32(in), address)) return fail(error_invalid_parameter);
      const result r = dev->iso_start(address, pb::get_u32(in + 4), pb::get_u32(in + 8));
      if (r == result::ok) {
        std::lock_guard<std::mutex> g(table_mutex());
        // Looked up afresh, since the lock was not held during iso_start and the entry may have
        // been erased. The address is remembered only after a successful start, for the stop
        // request and close to use.
        auto it = table().find(h);
        if (it != table().end()) it->second.stream_pipe = address;
      }
      return done(r);
    }

    case IOCTL_USB_STOP_ISO_STREAM: {
      int address = -1;
      {
        std::lock_guard<std::mutex> g(table_mutex());
        auto it = table().find(h);
        // Swapping takes the address and leaves -1 in one step under the lock, so two stops at
        // once can't both stop the same stream. Stopping when none is recorded succeeds.
        if (it != table().end()) std::swap(address, it->second.stream_pipe);
      }
      if (address < 0) return true;
      return done(dev->iso_stop(static_cast<uint8_t>(address)));
    }

    case IOCTL_USB_READ_ISO_BUFFER:
      return iso_read_request(*dev, in, in_len, out, out_len, returned);

    // Nothing is sent to the unit for these codes; only the handle and a minimum of 4 input bytes
    // are checked.
    case IOCTL_USB_SET_PIPE_PARAMETER:
    case IOCTL_USB_SET_PIPE_PARAMETER_EX:
    case IOCTL_USB_PIPE_REQUEST:
      // Values of the driver's own; accepted as they come.
      return in_len >= 4 ? true : fail(error_invalid_parameter);
  }
  // Reached for a code that has no case above.
  return fail(error_invalid_parameter);
}

}  // namespace platform::usb::kernel
