// The parallel-port access layer of the port drivers: port numbers, the
// per-port access mode and status, the open sequence up to the base
// address, the four port primitives and the installed conversion routine,
// and the unit-information lines every parallel driver shares. Each
// driver library holds its own instance, set up with its own limits.
//
// Ports: 1..3 are LPT1..LPT3, 101..110 adapters 1..10 (a driver may stop
// earlier); every other number is an invalid port. On the newer Windows
// family (what the platform reports unless a test says otherwise) an LPT
// port is the port kernel driver's device "\\.\Vesk<port-1>"; on the older
// family the VxD "\\.\Vesk" and port instructions; adapter ports belong to
// the adapter path (adapter.h), which the driver opens itself.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/parport/parport.h"
#include "platform/parport/vxd.h"

namespace port::parallel {

namespace pp = platform::parport;

enum mode : int32_t { mode_kernel = 0, mode_vxd = 1, mode_adapter = 2 };

// Status codes every driver shares; 4 and up are the driver's own.
enum status : int32_t {
  status_not_opened = 0,
  status_lpt_not_found = 1,
  status_driver_not_found = 2,
  status_driver_too_old = 3,
};

struct config {
  int last_adapter_port = 110;        // pellar32: 107
  uint16_t minimum_version = 0;       // 0: any kernel-driver version is taken
  int32_t vxd_no_io_base_status = 4;  // the driver's status for a VxD without I/O base
};

class access {
 public:
  explicit access(const config& c = {});
  ~access();

  static bool is_lpt(int port) { return port >= 1 && port <= pp::lpt_count; }
  bool is_adapter(int port) const { return port >= 101 && port <= cfg_.last_adapter_port; }
  bool is_valid(int port) const { return is_lpt(port) || is_adapter(port); }

  // The open sequence of an LPT port up to its base address (the driver's
  // model checks follow): false with the port's status set. Makes the
  // port current. Invalid ports fail without touching any driver.
  bool open(int port);
  // An adapter port opened by the adapter path: mode 2, "veskpp.sys".
  void note_adapter(int port);
  // Closes an LPT port (its device handle) and sets its status to 0.
  void close(int port);
  // Makes an opened LPT port current again: its handle, and its base
  // address read again. False for a port that is not open.
  bool make_current(int port);

  int32_t port_status(int port) const;
  void set_port_status(int port, int32_t s);
  int32_t port_mode(int port) const;
  int current_port() const { return current_; }

  // ---- the primitives, on the current port ----
  uint32_t port_read_counter();
  void port_write_byte(uint16_t address, uint8_t value);
  uint8_t port_read_byte(uint16_t address);
  uint16_t port_get_base_address();
  // The model's conversion: its request code and VxD port offset.
  void set_conversion(uint32_t request_code, uint16_t vxd_offset);
  // One conversion with the model's control bytes, through the routine
  // installed at open; its reading and time become the last ones (a
  // failed request leaves them as they were).
  void convert(uint8_t c0 = 0, uint8_t c1 = 0, uint8_t c2 = 0) { (this->*routine_)(c0, c1, c2); }
  uint16_t last_reading() const { return last_reading_; }
  uint32_t last_time() const { return last_time_; }

  uint16_t lpt_base() const { return base_; }
  uint16_t status_address() const { return uint16_t(base_ + 1); }
  uint16_t control_address() const { return uint16_t(base_ + 2); }
  uint32_t counter_frequency() const { return frequency_; }
  uint16_t vxd_io_base() const { return io_base_; }
  // The VxD's abort word (older family only; 0 otherwise).
  uint16_t abort_word();
  const std::string& driver_name() const { return driver_name_; }
  uint16_t driver_version() const { return version_; }

  // ---- unit information ----
  // Line 1 for the shared codes 0..3 ("" for a driver's own code).
  std::string status_text(int port) const;
  // Line 2: "<driver> V<major>.<minor>", "" while the version is not read.
  std::string version_text() const;

 private:
  void convert_via_driver(uint8_t c0, uint8_t c1, uint8_t c2);
  void convert_direct(uint8_t c0, uint8_t c1, uint8_t c2);
  void use_handle(int port);

  config cfg_;
  int32_t status_[pp::lpt_count + 1] = {};
  int32_t mode_[pp::lpt_count + 1] = {};
  pp::handle handles_[pp::lpt_count + 1];
  int current_ = 0;
  pp::handle device_ = pp::invalid_handle;
  uint16_t base_ = 0;
  uint16_t io_base_ = 0, vxd_port_ = 0;
  uint32_t code_ = 0;
  uint32_t frequency_ = 0;
  std::string driver_name_;
  uint16_t version_ = 0;
  uint16_t last_reading_ = 0;
  uint32_t last_time_ = 0;
  void (access::*routine_)(uint8_t, uint8_t, uint8_t) = &access::convert_via_driver;
};

// Copies one line of unit information into the caller's text: at most
// length - 1 characters and a terminator (79 and a terminator when the
// length is not usable). The result is the line's length as copied.
int copy_info(char* text, int length, const std::string& line);

// The unit-information export every parallel driver shares: the text is
// emptied first; "Invalid port" for a port outside the driver's ranges;
// line 0 the driver's version line (`usb_version_line` on adapter ports);
// on an adapter port every other line from `adapter_info`; on an LPT port
// line 1 `line_one`, line 2 the kernel driver's name and version, line 3
// "<n> samples/sec" while the unit is `found`, other lines empty.
struct info_lines {
  std::string version_line, usb_version_line;
  std::function<int(char*, int, int, int)> adapter_info;
  std::function<std::string(int port)> line_one;
  std::function<bool(int port)> found;
  uint32_t samples_per_second = 0;
};
int unit_info(const access& a, const info_lines& lines, char* text, int length, int line, int port);

// A collection at raised priority for its duration (the calling thread's
// or the process's, as the driver asks); the saved priority comes back at
// the end. Here the request is noted in the trace: a user's process is
// not given the real-time class.
class raised_priority {
 public:
  enum class scope { process, thread };
  explicit raised_priority(scope s);
  ~raised_priority();
  static int raised_now();  // collections running raised, for tests

 private:
  scope s_;
};

}  // namespace port::parallel
