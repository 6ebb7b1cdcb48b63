/*
 * Answers the port driver's I/O-control requests in user space. open turns a device name into a
 * handle whose table entry holds either a port or a Pellar device, together with the back end it
 * came from. io_control looks the handle up, checks the request code and buffer sizes, and only
 * then calls that object. Conversion codes go through port::convert, which by default runs the
 * routine registered for the code or else default_conversion. The back end and the handle table
 * are process-wide, each under its own mutex, while the last error is kept per thread.
 */
#include "platform/parport/parport.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/bytes/bytes.h"
#include "platform/simfile/simfile.h"

namespace platform::parport {

namespace {

namespace pb = platform::bytes;

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<backend>& installed() {
  static std::shared_ptr<backend> b;
  return b;
}

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}
// What a handle stands for: either p or pellar is set, not both, and io_control tells the two
// kinds apart by pellar. Holding b keeps the back end alive after install has replaced it.
struct open_device {
  std::shared_ptr<port> p;
  std::shared_ptr<backend> b;
  std::shared_ptr<pellar_device> pellar;  // a "\\.\PELLAR<n>" handle
};
std::map<handle, open_device>& table() {
  // The map is never freed, so a close made while static objects are being destroyed still finds
  // it.
  static auto* t = new std::map<handle, open_device>;
  return *t;
}
// Changed only under table_mutex. Numbers are not handed out again, so a closed handle cannot come
// to mean a device opened later.
handle next_handle = 1;
// Set by fail and not cleared by success, so it means something only right after a failed call on
// the same thread.
thread_local uint32_t thread_error = 0;

// One slot per entry of conversion_codes, in the same order; null means the default sequence.
// Being atomic, a slot can be set while another thread converts.
std::atomic<conversion_routine> routines[sizeof(conversion_codes) / sizeof(conversion_codes[0])];

int routine_slot(uint32_t code) {
  for (size_t i = 0; i < sizeof(conversion_codes) / sizeof(conversion_codes[0]); ++i)
    if (conversion_codes[i] == code) return int(i);
  return -1;
}

bool fail(uint32_t error) {
  thread_error = error;
  return false;
}

// The LPT index a name "<prefix><n>" gives (case ignored), or -1.
int index_with_prefix(const std::string& name, const std::string& prefix) {
  // Allows one or two digits after the prefix. "\\.\Vesk12" therefore parses as 12, and it is open
  // that turns it down against lpt_count.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 2) return -1;
  // Only the name is lowered, so the prefix has to be passed in lower case.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return -1;
  int n = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// The LPT index a name "\\.\Vesk<n>" gives (case ignored), or -1.
int index_of_name(const std::string& name) { return index_with_prefix(name, "\\\\.\\vesk"); }
// The LPT index a name "\\.\PELLAR<n>" gives (case ignored), or -1.
int pellar_index_of_name(const std::string& name) { return index_with_prefix(name, "\\\\.\\pellar"); }

// The open device of a handle; false when there is none.
bool find(handle h, open_device& out) {
  // The entry is copied out, shared pointers included, so the request runs without the lock and a
  // close on another thread cannot destroy the port under it.
  std::lock_guard<std::mutex> g(table_mutex());
  auto it = table().find(h);
  if (it == table().end()) return false;
  out = it->second;
  return true;
}

// The bytes a Pellar request's input needs and its reply takes (out 0:
// the reply's size is not fixed), by the layouts of pellar.h.
struct pellar_layout {
  uint32_t in, out;
};
// Gives minimum sizes. Configure lists only its header, and the two reads with out 0 have replies
// of varying length; pellar_request checks the one for READ_NVR itself.
pellar_layout layout_of(uint32_t code) {
  namespace pl = pellar;
  switch (code) {
    case IOCTL_PELLAR_GET_VERSION: return {0, pl::version_out};
    case IOCTL_PELLAR_INIT: return {pl::init_in, pl::init_out};
    case IOCTL_PELLAR_IDENTIFY: return {pl::identify_in, pl::identify_out};
    case IOCTL_PELLAR_READ_NVR: return {pl::read_nvr_in, 0};
    case IOCTL_PELLAR_WRITE_NVR: return {pl::write_nvr_in, pl::write_nvr_out};
    case IOCTL_PELLAR_CONFIGURE: return {pl::configure_header, pl::configure_out};
    case IOCTL_PELLAR_START: return {pl::start_in, pl::start_out};
    case IOCTL_PELLAR_READY: return {pl::ready_in, pl::ready_out};
    case IOCTL_PELLAR_STOP: return {pl::stop_in, pl::stop_out};
    case IOCTL_PELLAR_PREPARE_READ: return {pl::prepare_read_in, pl::prepare_read_out};
    case IOCTL_PELLAR_READ_DATA: return {pl::read_data_in, 0};
  }
  return {0, 0};
}

bool pellar_request(pellar_device& d, uint32_t code, const uint8_t* in, uint32_t in_len, uint8_t* out,
                    uint32_t out_len, uint32_t* returned) {
  if (!is_pellar_request(code)) return fail(error_invalid_parameter);
  const pellar_layout l = layout_of(code);
  // Must come before the READ_NVR check, which reads the wanted length out of the input buffer.
  if (in_len < l.in || out_len < l.out) return fail(error_insufficient_buffer);
  if (code == IOCTL_PELLAR_READ_NVR && out_len < pb::get_u16(in + pellar::read_nvr_length_offset))
    return fail(error_insufficient_buffer);
  uint32_t n = 0, error = error_gen_failure;
  // A device that fails but leaves the error at 0 is still reported as a general failure.
  if (!d.request(code, in, in_len, out, out_len, n, error)) return fail(error ? error : error_gen_failure);
  // The count never exceeds the caller's buffer: a device claiming 40 bytes for a 32-byte buffer
  // is reported as 32.
  if (returned) *returned = n > out_len ? out_len : n;
  return true;
}

}  // namespace

bool is_conversion(uint32_t code) { return routine_slot(code) >= 0; }

void install(std::shared_ptr<backend> b) {
  std::lock_guard<std::mutex> g(backend_mutex());
  installed() = std::move(b);
}

std::shared_ptr<backend> current() {
  // Called before the lock is taken, because install locks the same mutex and a std::mutex does
  // not nest.
  simfile::start();  // a run's simulated ports install their board first
  std::lock_guard<std::mutex> g(backend_mutex());
  // The default is made on first use, and again after install(nullptr) has emptied the slot.
  if (!installed()) installed() = make_ppdev_backend();
  return installed();
}

void set_conversion_routine(uint32_t code, conversion_routine routine) {
  const int slot = routine_slot(code);
  if (slot >= 0) routines[slot] = routine;
}

conversion_routine routine_for(uint32_t code) {
  const int slot = routine_slot(code);
  // The slot is loaded once, so the pointer tested for null is the one returned even if it is
  // replaced meanwhile.
  conversion_routine r = slot >= 0 ? routines[slot].load() : nullptr;
  return r ? r : &default_conversion;
}

bool default_conversion(port& p, const uint8_t* request, conversion& out) {
  const uint16_t base = pb::get_u16(request);
  // Taken before the write that starts the conversion, so the time does not include the readout.
  out.time = p.counter();
  p.write(base, request[2]);
  p.write(uint16_t(base + 2), request[3]);
  p.write(base, request[4]);
  uint16_t reading = 0;
  // The status register's high four bits go to bits 4n to 4n + 3. Nibbles A, 5, C and 3 arriving
  // for n = 3, 2, 1, 0 add up as 0xA000, 0x0500, 0x00C0 and 0x0003 to 0xA5C3.
  for (int n = 3; n >= 0; --n) {
    p.write(uint16_t(base + 2), uint8_t(n));
    reading = uint16_t(reading | ((p.read(uint16_t(base + 1)) >> 4) << (4 * n)));
  }
  out.reading = reading;
  return true;
}

bool port::convert(uint32_t code, const uint8_t* request, conversion& out) {
  if (!is_conversion(code)) return false;
  return routine_for(code)(*this, request, out);
}

std::string device_name(int index) { return "\\\\.\\Vesk" + std::to_string(index); }

uint32_t last_error() { return thread_error; }

handle open(const std::string& name) {
  if (const int pellar_index = pellar_index_of_name(name); pellar_index >= 0) {
    // An index out of range leaves b null without calling current(), so a bad name does not bring
    // up a back end.
    std::shared_ptr<backend> b = pellar_index < lpt_count ? current() : nullptr;
    // Device names count from 0 and LPT ports from 1: "\\.\PELLAR0" is LPT 1.
    std::shared_ptr<pellar_device> d = b ? b->open_pellar(pellar_index + 1) : nullptr;
    if (!d) {
      fail(error_file_not_found);
      return invalid_handle;
    }
    std::lock_guard<std::mutex> g(table_mutex());
    const handle h = next_handle++;
    table()[h] = open_device{nullptr, std::move(b), std::move(d)};
    return h;
  }
  const int index = index_of_name(name);
  if (index < 0 || index >= lpt_count) {
    fail(error_file_not_found);
    return invalid_handle;
  }
  std::shared_ptr<backend> b = current();
  std::shared_ptr<port> p = b ? b->open(index + 1) : nullptr;
  if (!p) {
    fail(error_file_not_found);
    return invalid_handle;
  }
  std::lock_guard<std::mutex> g(table_mutex());
  const handle h = next_handle++;
  table()[h] = open_device{std::move(p), std::move(b), nullptr};
  return h;
}

void close(handle h) {
  std::lock_guard<std::mutex> g(table_mutex());
  // An unknown handle is ignored. A request still running holds its own copy of the entry, so the
  // port lives until that request returns.
  table().erase(h);
}

bool io_control(handle h, uint32_t code, const void* in_v, uint32_t in_len, void* out_v, uint32_t out_len,
                uint32_t* returned) {
  const auto* in = static_cast<const uint8_t*>(in_v);
  auto* out = static_cast<uint8_t*>(out_v);
  if (returned) *returned = 0;
  // A null buffer counts as empty, so the size checks refuse it wherever the request needs one.
  if (!in) in_len = 0;
  if (!out) out_len = 0;
  open_device dev;
  if (!find(h, dev)) return fail(error_invalid_handle);
  if (dev.pellar) return pellar_request(*dev.pellar, code, in, in_len, out, out_len, returned);
  const std::shared_ptr<backend>& b = dev.b;
  const std::shared_ptr<port>& p = dev.p;
  if (!p) return fail(error_invalid_handle);

  // These requests ignore their input, so it may be null or short. Codes in neither this group nor
  // the next are refused before any register is touched.
  const bool no_input = code == IOCTL_PORT_GET_VERSION || code == IOCTL_PORT_READ_COUNTER ||
                        code == IOCTL_PORT_GET_COUNTER_FREQUENCY || code == IOCTL_PORT_GET_BASE_ADDRESS;
  const bool wants_in = code == IOCTL_PORT_READ_BYTE || code == IOCTL_PORT_WRITE_BYTE || is_conversion(code);
  if (!no_input && !wants_in) return fail(error_invalid_parameter);
  // Writing a byte is the one request without a reply, so it needs no out buffer.
  const bool wants_out = code != IOCTL_PORT_WRITE_BYTE;
  if ((wants_in && in_len < request_size) || (wants_out && out_len < request_size))
    return fail(error_insufficient_buffer);

  // Working on a copy and writing out only at the end lets both buffers be the same memory.
  uint8_t request[request_size];
  if (wants_in) std::memcpy(request, in, request_size);
  // Zeroed so that bytes a request does not fill go out as 0: reading 0x7F replies with 7F and
  // seven zero bytes.
  uint8_t reply[request_size] = {};

  switch (code) {
    case IOCTL_PORT_GET_VERSION:
      pb::put_u16(reply + version_offset, b->driver_version());
      break;
    case IOCTL_PORT_READ_COUNTER:
      pb::put_u32(reply, p->counter());
      break;
    case IOCTL_PORT_GET_COUNTER_FREQUENCY:
      pb::put_u32(reply, p->frequency());
      break;
    case IOCTL_PORT_GET_BASE_ADDRESS:
      pb::put_u16(reply + base_address_offset, p->base_address());
      break;
    case IOCTL_PORT_READ_BYTE:
      reply[read_byte_offset] = p->read(pb::get_u16(request));
      break;
    case IOCTL_PORT_WRITE_BYTE:
      p->write(pb::get_u16(request), request[write_byte_offset]);
      // Returns before the copy below, so the out buffer is untouched and returned stays 0.
      return true;
    // Only conversion codes get this far. A failed one leaves the caller's out buffer as it was.
    default: {
      conversion c;
      if (!p->convert(code, request, c)) return fail(error_gen_failure);
      pb::put_u32(reply + reply_time_offset, c.time);
      pb::put_u16(reply + reply_reading_offset, c.reading);
      break;
    }
  }
  std::memcpy(out, reply, request_size);
  if (returned) *returned = request_size;
  return true;
}

// A frequency of 0 becomes 1, so the counter still advances.
realtime_counter::realtime_counter(uint32_t frequency, uint32_t start) : frequency_(frequency ? frequency : 1) {
  restart(start);
}

void realtime_counter::restart(uint32_t start) {
  start_ = start;
  origin_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint32_t realtime_counter::now() const {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count() - origin_ns_;
  // The product needs 128 bits: at 3579545 counts per second, nanoseconds times frequency would
  // overflow 64 bits after about 86 minutes. Two seconds give 2000000000 * 3579545 / 1000000000 =
  // 7159090 counts.
  const unsigned __int128 counts = (unsigned __int128)(uint64_t)ns * frequency_ / 1000000000u;
  // Keeping the low 32 bits is what makes the counter wrap, about every 20 minutes at the default
  // frequency. A start of 0xFFFFFFFF reads 0 after one count.
  return uint32_t(start_ + uint32_t(counts));
}

}  // namespace platform::parport
