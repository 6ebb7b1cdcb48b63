// The stand-in for the generic USB driver's library: the 21 entry points
// of winusb.h as plain exports, served from the installed USB backend. The
// file handle it initialises on is an open device-interface path
// (kernel_driver.h). Pipe reads and writes complete overlapped when given
// a record (pending first, then done on its event), else at once. Entry
// points that the drivers resolve but never call answer "not supported".
//
// Built twice: complete as winusb.so beside the program, and for tests
// without one entry point (TARVEL_WINUSB_LEAVE_OUT names it).
#include <cstring>
#include <mutex>

#include "platform/usb/winusb.h"

namespace {

namespace pu = platform::usb;
namespace kd = platform::usb::kernel;
namespace wu = platform::usb::winusb;

// What an interface_handle points to. It belongs to the caller from WinUsb_Initialize until
// WinUsb_Free, and its shared pointer keeps the device object alive for that time. `alternate` is
// the setting last made through this handle; it starts at 0 and is not read from the unit.
struct interface_record {
  std::shared_ptr<pu::device> dev;
  uint8_t alternate = 0;
};

// Returns false so that an entry point can set the error and leave in one statement.
bool fail(uint32_t error) {
  kd::set_last_error(error);
  return false;
}

// On success the thread's last error is left as it was, so it means something only after a false
// return.
bool done(pu::result r) { return r == pu::result::ok ? true : fail(kd::error_for(r)); }

// The cast checks nothing: h must be null, which the callers test for, or a record that has not
// yet been passed to WinUsb_Free.
interface_record* record_of(wu::interface_handle h) { return static_cast<interface_record*>(h); }

// The unit's interface under an alternate setting it has; false with the error set.
bool interface_of(wu::interface_handle h, uint8_t alternate, const void* out, pu::interface_info& info) {
  interface_record* r = record_of(h);
  if (!r || !r->dev) return fail(kd::error_invalid_handle);
  // `out` is only tested here; the caller fills it once this returns true.
  if (!out) return fail(kd::error_invalid_parameter);
  if (!done(r->dev->get_interface(info))) return false;
  // The device reports just its current setting, so no other can be described: with the unit at
  // alternate 1, asking for 0 is an invalid parameter.
  return alternate == info.alternate ? true : fail(kd::error_invalid_parameter);
}

// The common path of reads and writes. Arguments are checked before the device is touched, so a
// bad call never starts a transfer, overlapped or not.
bool pipe_request(wu::interface_handle h, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                  wu::overlapped* ov, bool read) {
  // Cleared first, so every early return leaves a count of 0.
  if (transferred) *transferred = 0;
  interface_record* r = record_of(h);
  if (!r || !r->dev) return fail(kd::error_invalid_handle);
  if (length && !buffer) return fail(kd::error_invalid_parameter);
  // Bit 7 of the address is the direction: 0x82 is accepted for a read and refused for a write,
  // 0x02 the other way round.
  if (bool(pipe & 0x80) != read) return fail(kd::error_invalid_parameter);
  if (ov) {
    // The request gets its own reference to the device, so freeing the interface handle does not
    // destroy the device under it. The buffer is not copied here and has to outlive the request.
    ov->start(r->dev, pipe, buffer, length, kd::request_timeout());
    // False with error_io_pending is the normal outcome of an overlapped call. The count stays 0;
    // the bytes moved come from the record's result.
    return fail(wu::error_io_pending);
  }
  uint32_t moved = 0;
  const pu::result res = r->dev->transfer(pipe, buffer, length, kd::request_timeout(), moved);
  // Set before the result is judged, so a transfer that timed out or was aborted still tells how
  // much it moved.
  if (transferred) *transferred = moved;
  return done(res);
}

}  // namespace

// C linkage keeps the exported names exactly as entry_names spells them, which the lookup by name
// at run time depends on; default visibility keeps them exported even when the build hides
// symbols.
#define WINUSB_EXPORT extern "C" __attribute__((visibility("default")))

// Makes the record that the other entry points take as their handle. `out` is null after any
// failure past the first check, so a caller never keeps a stale handle.
WINUSB_EXPORT bool WinUsb_Initialize(kd::handle file, wu::interface_handle* out) {
  if (!out) return fail(kd::error_invalid_parameter);
  *out = nullptr;
  std::shared_ptr<pu::device> dev = kd::device_of(file);
  if (!dev) return fail(kd::error_invalid_handle);
  *out = new interface_record{std::move(dev), 0};
  return true;
}

// Freeing null is harmless and also returns true. The file handle is not closed here; that stays
// with whoever opened it.
WINUSB_EXPORT bool WinUsb_Free(wu::interface_handle h) {
  delete record_of(h);
  return true;
}

WINUSB_EXPORT bool WinUsb_GetAssociatedInterface(wu::interface_handle, uint8_t, wu::interface_handle* out) {
  if (out) *out = nullptr;
  return fail(kd::error_not_supported);
}

WINUSB_EXPORT bool WinUsb_GetDescriptor(wu::interface_handle h, uint8_t type, uint8_t index, uint16_t language,
                                        uint8_t* buffer, uint32_t length, uint32_t* transferred) {
  if (transferred) *transferred = 0;
  interface_record* r = record_of(h);
  if (!r || !r->dev) return fail(kd::error_invalid_handle);
  if (length && !buffer) return fail(kd::error_invalid_parameter);
  std::vector<uint8_t> d;
  const pu::result res = r->dev->get_descriptor(type, index, language, d);
  if (res != pu::result::ok) return done(res);
  // A short buffer gets the beginning of the descriptor and the call still succeeds: 18 bytes into
  // a buffer of 8 gives 8 in `transferred`.
  const uint32_t n = uint32_t(d.size() < length ? d.size() : length);
  // With a length of 0 the buffer may be null, and memcpy must not be given a null pointer.
  if (n) std::memcpy(buffer, d.data(), n);
  if (transferred) *transferred = n;
  return true;
}

WINUSB_EXPORT bool WinUsb_QueryInterfaceSettings(wu::interface_handle h, uint8_t alternate,
                                                 wu::interface_descriptor* out) {
  pu::interface_info info;
  if (!interface_of(h, alternate, out, info)) return false;
  *out = wu::interface_descriptor{};
  // The descriptor was just reset to its defaults, so its length 9, type 4 and string index 0
  // stand, and only the fields known from the unit are filled in.
  out->interface_number = info.number;
  out->alternate_setting = info.alternate;
  // The field is one byte wide; without the limit, 256 pipes would be reported as 0.
  out->num_endpoints = uint8_t(info.pipes.size() > 255 ? 255 : info.pipes.size());
  out->interface_class = info.cls;
  out->interface_subclass = info.subclass;
  out->interface_protocol = info.protocol;
  return true;
}

WINUSB_EXPORT bool WinUsb_QueryDeviceInformation(wu::interface_handle, uint32_t, uint32_t*, void*) {
  return fail(kd::error_not_supported);
}

WINUSB_EXPORT bool WinUsb_SetCurrentAlternateSetting(wu::interface_handle h, uint8_t alternate) {
  interface_record* r = record_of(h);
  if (!r || !r->dev) return fail(kd::error_invalid_handle);
  pu::interface_info info;
  // The handle does not hold the interface number that set_interface needs, so it is asked of the
  // device first.
  const pu::result res = r->dev->get_interface(info);
  if (res != pu::result::ok) return done(res);
  if (!done(r->dev->set_interface(info.number, alternate))) return false;
  // Noted only after the device accepted it, so a refused change leaves the old setting on record.
  r->alternate = alternate;
  return true;
}

// Answers from the record without asking the device, so a change made through another handle on
// the same unit does not show here.
WINUSB_EXPORT bool WinUsb_GetCurrentAlternateSetting(wu::interface_handle h, uint8_t* alternate) {
  interface_record* r = record_of(h);
  if (!r || !alternate) return fail(kd::error_invalid_parameter);
  *alternate = r->alternate;
  return true;
}

WINUSB_EXPORT bool WinUsb_QueryPipe(wu::interface_handle h, uint8_t alternate, uint8_t index,
                                    wu::pipe_information* out) {
  pu::interface_info info;
  if (!interface_of(h, alternate, out, info)) return false;
  // `index` is a position in the pipe list, not an endpoint address: with four pipes, 0 to 3 are
  // valid and 4 is refused.
  if (index >= info.pipes.size()) return fail(kd::error_invalid_parameter);
  const pu::pipe_info& p = info.pipes[index];
  *out = wu::pipe_information{p.type, p.address, p.max_packet, p.interval};
  return true;
}

WINUSB_EXPORT bool WinUsb_SetPipePolicy(wu::interface_handle, uint8_t, uint32_t, uint32_t, void*) {
  return fail(kd::error_not_supported);
}

WINUSB_EXPORT bool WinUsb_GetPipePolicy(wu::interface_handle, uint8_t, uint32_t, uint32_t*, void*) {
  return fail(kd::error_not_supported);
}

WINUSB_EXPORT bool WinUsb_ReadPipe(wu::interface_handle h, uint8_t pipe, uint8_t* buffer, uint32_t length,
                                   uint32_t* transferred, wu::overlapped* ov) {
  return pipe_request(h, pipe, buffer, length, transferred, ov, true);
}

WINUSB_EXPORT bool WinUsb_WritePipe(wu::interface_handle h, uint8_t pipe, uint8_t* buffer, uint32_t length,
                                    uint32_t* transferred, wu::overlapped* ov) {
  return pipe_request(h, pipe, buffer, length, transferred, ov, false);
}

// Runs to its end before returning; the overlapped record is not used, so no pending error comes
// from here.
WINUSB_EXPORT bool WinUsb_ControlTransfer(wu::interface_handle h, wu::setup_packet setup, uint8_t* buffer,
                                          uint32_t length, uint32_t* transferred, wu::overlapped*) {
  if (transferred) *transferred = 0;
  interface_record* r = record_of(h);
  if (!r || !r->dev) return fail(kd::error_invalid_handle);
  // Only requests to the device with data from the host are carried.
  if (setup.request_type & 0x80) return fail(kd::error_not_supported);
  // The length is given twice and both must agree. The 16-bit limit also keeps the cast below from
  // cutting it: 0x10000 would otherwise become 0.
  if (length > 0xFFFF || setup.length != length || (length && !buffer)) return fail(kd::error_invalid_parameter);
  if (!done(r->dev->control_out(setup.request_type, setup.request, setup.value, setup.index, buffer,
                                uint16_t(length))))
    return false;
  // control_out reports no count, so success is taken to mean that all the data went out.
  if (transferred) *transferred = length;
  return true;
}

WINUSB_EXPORT bool WinUsb_ResetPipe(wu::interface_handle h, uint8_t pipe) {
  interface_record* r = record_of(h);
  if (!r || !r->dev) return fail(kd::error_invalid_handle);
  return done(r->dev->reset_pipe(pipe));
}

// This is how a caller ends an overlapped request before its time-out: the abort acts on the pipe,
// from any thread, and the waiting transfer then finishes.
WINUSB_EXPORT bool WinUsb_AbortPipe(wu::interface_handle h, uint8_t pipe) {
  interface_record* r = record_of(h);
  if (!r || !r->dev) return fail(kd::error_invalid_handle);
  return done(r->dev->abort_pipe(pipe));
}

#ifndef TARVEL_WINUSB_LEAVE_OUT_FLUSH
// Reads go straight to the caller's buffer and nothing is held back in this library, so there is
// nothing to discard and only the handle is checked.
WINUSB_EXPORT bool WinUsb_FlushPipe(wu::interface_handle h, uint8_t) {
  return record_of(h) ? true : fail(kd::error_invalid_handle);
}
#endif

WINUSB_EXPORT bool WinUsb_SetPowerPolicy(wu::interface_handle, uint32_t, uint32_t, void*) {
  return fail(kd::error_not_supported);
}

WINUSB_EXPORT bool WinUsb_GetPowerPolicy(wu::interface_handle, uint32_t, uint32_t*, void*) {
  return fail(kd::error_not_supported);
}

WINUSB_EXPORT wu::interface_descriptor* WinUsb_ParseConfigurationDescriptor(void*, void*, int32_t, int32_t, int32_t,
                                                                              int32_t, int32_t) {
  // Called only to set the last error; its false is dropped because this entry point reports
  // failure as a null pointer.
  fail(kd::error_not_supported);
  return nullptr;
}

WINUSB_EXPORT void* WinUsb_ParseDescriptors(void*, uint32_t, void*, int32_t) {
  fail(kd::error_not_supported);
  return nullptr;
}
