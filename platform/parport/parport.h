// The parallel ports as the port drivers reach them: the port kernel
// driver's device "\\.\Vesk<n>" (one per LPT port, n = port - 1) and its
// I/O-control requests with their 8-byte buffers, performed here in user
// space over one narrow table of operations that a back end implements:
// a port's base address and its three registers, a 32-bit time counter,
// and one conversion. Two back ends: the register models of sim/parallel
// (installed by tests and simulated runs) and the real parallel ports of
// this machine through Linux's ppdev (/dev/parport<n-1>). The Pellar
// family's own kernel driver's device "\\.\PELLAR<n>" opens and takes its
// requests here too (pellar.h), served by a device object of the back end.
//
// ---- The register protocol of a conversion ----
// A conversion request names a request code (one per converter family)
// and carries the port's base address and three control bytes. The layer
// performs it with the routine registered for its code (a family's own
// register sequence, set_conversion_routine); a code without one runs the
// default sequence below, which every register-level model answers:
//   1. the counter is read: the time of the conversion;
//   2. data register   <- control byte 0 (request offset 2)
//      control register <- control byte 1 (request offset 3): the unit
//                          starts the conversion on this write
//      data register   <- control byte 2 (request offset 4)
//   3. the 16-bit reading is read out as four nibbles, most significant
//      first: for n = 3, 2, 1, 0 the control register is written with n
//      (bits 0 and 1 select the nibble, every other bit 0) and the status
//      register read; its bits 4 to 7 carry nibble n of the reading.
// Every register write is a write of the back end (and so in a model's
// log). Registers are addressed absolutely: data = base, status = base + 1,
// control = base + 2. A back end reads any other address as 0xFF and
// ignores writes to it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/parport/pellar.h"

namespace platform::parport {

// ---- the port kernel driver's requests (device type 0x9C41) ----
constexpr uint32_t IOCTL_PORT_GET_VERSION = 0x9C416400;
constexpr uint32_t IOCTL_PORT_READ_COUNTER = 0x9C41640C;
constexpr uint32_t IOCTL_PORT_CONVERT_QUARN_A = 0x9C416410;
constexpr uint32_t IOCTL_PORT_CONVERT_QUARN_B = 0x9C416420;
constexpr uint32_t IOCTL_PORT_CONVERT_DRAVO = 0x9C416424;
constexpr uint32_t IOCTL_PORT_CONVERT_DRAVO_ADAPTER = 0x9C416428;
constexpr uint32_t IOCTL_PORT_CONVERT_TELVA_B = 0x9C41642C;
constexpr uint32_t IOCTL_PORT_CONVERT_TESCA = 0x9C416430;
constexpr uint32_t IOCTL_PORT_READ_BYTE = 0x9C416434;
constexpr uint32_t IOCTL_PORT_WRITE_BYTE = 0x9C416438;
constexpr uint32_t IOCTL_PORT_CONVERT_EBBLA = 0x9C41643C;
constexpr uint32_t IOCTL_PORT_CONVERT_TELVA_A = 0x9C416440;
constexpr uint32_t IOCTL_PORT_GET_COUNTER_FREQUENCY = 0x9C416444;
constexpr uint32_t IOCTL_PORT_GET_BASE_ADDRESS = 0x9C416448;

// Every conversion request code, in code order.
constexpr uint32_t conversion_codes[] = {
    IOCTL_PORT_CONVERT_QUARN_A,  IOCTL_PORT_CONVERT_QUARN_B, IOCTL_PORT_CONVERT_DRAVO,
    IOCTL_PORT_CONVERT_DRAVO_ADAPTER, IOCTL_PORT_CONVERT_TELVA_B, IOCTL_PORT_CONVERT_TESCA,
    IOCTL_PORT_CONVERT_EBBLA,    IOCTL_PORT_CONVERT_TELVA_A};
bool is_conversion(uint32_t code);

// Buffer layouts. Every in and out buffer is 8 bytes; multi-byte fields
// little-endian.
constexpr uint32_t request_size = 8;
constexpr uint32_t version_offset = 4;       // GET_VERSION: u16 version word
constexpr uint32_t base_address_offset = 4;  // GET_BASE_ADDRESS: u16 (0 = no such port)
constexpr uint32_t write_byte_offset = 3;    // WRITE_BYTE: the byte (address u16 at 0)
constexpr uint32_t read_byte_offset = 0;     // READ_BYTE reply: the byte read
// Conversion request: u16 base address at 0, control bytes at 2, 3, 4.
// Conversion reply: u32 counter time at 0, u16 reading at 4.
constexpr uint32_t reply_time_offset = 0;
constexpr uint32_t reply_reading_offset = 4;

// The number of LPT ports the kernel driver serves (LPT1..LPT3).
constexpr int lpt_count = 3;
// The counter frequency of the older Windows family's port driver.
constexpr uint32_t vxd_counter_frequency = 1193046;
// The counter frequency this layer reports for its real-time counters.
constexpr uint32_t default_counter_frequency = 3579545;

// ---- the table of operations ----
struct conversion {
  uint32_t time = 0;     // counter time at which it was taken
  uint16_t reading = 0;
};

// One LPT port of a back end.
class port {
 public:
  virtual ~port() = default;
  // The port's base address (data register); 0 when the port does not exist.
  virtual uint16_t base_address() = 0;
  virtual uint8_t read(uint16_t address) = 0;
  virtual void write(uint16_t address, uint8_t value) = 0;
  // The 32-bit time counter (it wraps) and its counts per second.
  virtual uint32_t counter() = 0;
  virtual uint32_t frequency() = 0;
  // One conversion of request `code`; `request` is the 8-byte request.
  // The default runs the code's registered routine (or the default
  // sequence above) on this port's registers. False: not performed.
  virtual bool convert(uint32_t code, const uint8_t* request, conversion& out);
};

class backend {
 public:
  virtual ~backend() = default;
  // LPT port 1..3; nullptr when the kernel driver's device does not open.
  virtual std::shared_ptr<port> open(int lpt) = 0;
  // The kernel driver's version word (high byte major, low byte minor).
  virtual uint16_t driver_version() = 0;
  // The older Windows family's port driver (vxd.h): whether it opens, the
  // I/O base of its virtual ports (0: none granted) and its abort word.
  virtual bool vxd_present() { return true; }
  virtual uint16_t vxd_io_base() { return 0xD000; }
  virtual uint16_t vxd_abort_word() { return 0; }
  // Its counter (1193046 counts per second); false: the layer's own.
  virtual bool vxd_counter(uint32_t& out) {
    (void)out;
    return false;
  }
  // The Pellar family's kernel driver's device for LPT port 1..3
  // ("\\.\PELLAR<lpt - 1>", pellar.h); nullptr when it does not open (the
  // driver is not installed, or the port is not there).
  virtual std::shared_ptr<pellar_device> open_pellar(int lpt) {
    (void)lpt;
    return nullptr;
  }
};

// Installs a back end for the whole process (nullptr restores the default:
// ppdev). Handles opened before keep their old back end's ports.
void install(std::shared_ptr<backend> b);
std::shared_ptr<backend> current();

// The ppdev back end: LPT n is the device `pattern` with n - 1 in place of
// "%d" (default "/dev/parport%d"). A port whose device does not open or
// cannot be claimed as a parallel port reports base address 0; the base
// address is the one the system gives the port, else the usual address
// of that LPT number.
std::shared_ptr<backend> make_ppdev_backend(const std::string& pattern = "/dev/parport%d");

// ---- conversion routines (the family plug-in point) ----
using conversion_routine = bool (*)(port& p, const uint8_t* request, conversion& out);
void set_conversion_routine(uint32_t code, conversion_routine routine);  // nullptr: the default sequence
conversion_routine routine_for(uint32_t code);
// The default sequence of the register protocol above.
bool default_conversion(port& p, const uint8_t* request, conversion& out);

// ---- the kernel driver's device and requests ----
using handle = int64_t;
constexpr handle invalid_handle = -1;

// "\\.\Vesk<index>".
std::string device_name(int index);
// Opens a device name (case is ignored): "\\.\Vesk<n>" or "\\.\PELLAR<n>"
// (pellar.h), n = LPT port - 1; invalid_handle when there is no such
// device (last_error says why).
handle open(const std::string& name);
void close(handle h);
// One request on a handle. A buffer shorter than its layout fails the
// request (error_insufficient_buffer) and nothing is written; the out
// buffer may be the in buffer (conversions). `returned` may be null.
bool io_control(handle h, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                uint32_t* returned);
uint32_t last_error();

constexpr uint32_t error_file_not_found = 2;
constexpr uint32_t error_invalid_handle = 6;
constexpr uint32_t error_gen_failure = 31;
constexpr uint32_t error_invalid_parameter = 87;
constexpr uint32_t error_insufficient_buffer = 122;

// A counter on the monotonic clock at `frequency`, starting at `start`
// when made (the real-time counters of both back ends).
class realtime_counter {
 public:
  explicit realtime_counter(uint32_t frequency = default_counter_frequency, uint32_t start = 0);
  uint32_t now() const;
  void restart(uint32_t start);

 private:
  uint32_t frequency_;
  uint32_t start_;
  int64_t origin_ns_;
};

}  // namespace platform::parport
