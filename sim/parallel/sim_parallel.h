// The register model of the parallel ports: a board of LPT1..LPT3, each
// with a base address (0: the port is not there), its data, status and
// control registers, a 32-bit time counter, a time-stamped log of register
// writes, and the converter unit plugged into it (a family). Installed as
// the platform's parallel-port back end, it answers the port kernel
// driver's requests that platform/parport performs over it.
//
// A family model answers the unit's side of the registers and, for the
// layer's default conversion sequence (platform/parport/parport.h), the
// reading of each conversion; the port serves that reading's nibbles on
// the status register. A port can give every conversion the reading of
// the request before it, as the converters that answer one request late
// do (set_pipelined).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/parport/parport.h"

namespace sim::parallel {

namespace pp = platform::parport;

class lpt_port;

// A converter unit on a port. Every call is made with the port's lock
// held: a family must only look at and change its own state and the
// port's registers through the reference it is given.
class family {
 public:
  virtual ~family() = default;
  // A write of the PC to register `reg` (0 data, 1 status, 2 control).
  virtual void on_write(lpt_port& p, int reg, uint8_t value);
  // What the unit drives on the status register (bits 3..7); the default
  // answers the status register as it stands.
  virtual uint8_t status(lpt_port& p);
  // The reading of one conversion of request `code` with its three
  // control bytes (request offsets 2..4).
  virtual uint16_t on_conversion(lpt_port& p, uint32_t code, const uint8_t control[3]);
};

// A family that answers every conversion with a function of the request.
class function_family : public family {
 public:
  using reading_fn = std::function<uint16_t(uint32_t code, const uint8_t control[3])>;
  explicit function_family(reading_fn f) : f_(std::move(f)) {}
  uint16_t on_conversion(lpt_port&, uint32_t code, const uint8_t control[3]) override { return f_(code, control); }

 private:
  reading_fn f_;
};

struct register_write {
  uint32_t time;     // the counter when it was written
  uint16_t address;  // absolute (base, base + 1, base + 2)
  uint8_t value;
};

enum class counter_mode { real_time, stepped };

class lpt_port : public pp::port {
 public:
  explicit lpt_port(int lpt);

  // ---- set-up ----
  void set_base_address(uint16_t base);
  void plug(std::shared_ptr<family> f);  // nullptr: nothing on the port
  std::shared_ptr<family> unit() const;
  // The counter: started at `start`, on real time at `frequency`, or
  // stepped (`per_conversion` counts for each conversion and `per_read`
  // for each counter read, so collections end at once and exactly).
  void set_counter(counter_mode mode, uint32_t start, uint32_t per_conversion = 0, uint32_t per_read = 0);
  void set_frequency(uint32_t counts_per_second);
  // Each conversion answers the reading of the previous one; the first
  // after this call answers `first`.
  void set_pipelined(bool on, uint16_t first = 0);
  // Conversions answer nothing (the request fails), as a gone port would.
  void set_gone(bool gone);
  // A hook seen after each conversion (code, control bytes, reading
  // answered), with the port's lock released.
  using conversion_hook = std::function<void(uint32_t code, const uint8_t control[3], uint16_t reading)>;
  void on_converted(conversion_hook h);

  // ---- the registers, for families (lock held) and tests ----
  uint8_t data() const { return data_; }
  uint8_t control() const { return control_; }
  uint8_t status_register() const { return status_; }
  void set_status(uint8_t v) { status_ = v; }
  int lpt() const { return lpt_; }

  // ---- what tests look at ----
  std::vector<register_write> log() const;
  void clear_log();
  uint64_t conversions() const;
  // The log keeps the newest writes up to this many (default 65536).
  void set_log_limit(size_t n);

  // ---- pp::port ----
  uint16_t base_address() override;
  uint8_t read(uint16_t address) override;
  void write(uint16_t address, uint8_t value) override;
  uint32_t counter() override;
  uint32_t frequency() override;
  bool convert(uint32_t code, const uint8_t* request, pp::conversion& out) override;

 private:
  uint32_t counter_locked();

  const int lpt_;
  mutable std::mutex m_;
  uint16_t base_ = 0;
  uint8_t data_ = 0, status_ = 0x7F, control_ = 0x0C;
  std::shared_ptr<family> family_;
  counter_mode mode_ = counter_mode::stepped;
  uint32_t count_ = 0, per_conversion_ = 0, per_read_ = 0;
  uint32_t frequency_ = pp::default_counter_frequency;
  pp::realtime_counter real_;
  bool pipelined_ = false, gone_ = false;
  uint16_t previous_ = 0;
  // The reading a conversion in progress serves (nibbles on status).
  bool converting_ = false;
  uint16_t serving_ = 0;
  std::vector<register_write> log_;
  size_t log_start_ = 0, log_limit_ = 65536;
  uint64_t conversions_ = 0;
  conversion_hook hook_;
};

class board : public pp::backend {
 public:
  // A new board with LPT1 at 0x378 (LPT2, LPT3 not present: base 0),
  // installed as the platform's parallel-port back end.
  static std::shared_ptr<board> install();
  static void uninstall();
  board();

  std::shared_ptr<lpt_port> port(int lpt) const;  // 1..3
  void set_driver_version(uint16_t v);
  // The kernel driver's device does not open at all.
  void set_driver_missing(bool missing);
  // The Pellar family's kernel driver (pellar_sys.h): installed (the
  // default) or not, and its version word (default 0x0103).
  void set_pellar_driver(bool installed);
  void set_pellar_version(uint16_t v);
  uint16_t pellar_version() const;

  // The older family's port driver: absent, or no I/O base granted (0),
  // and its abort word.
  void set_vxd(bool present, uint16_t io_base = 0xD000);
  void set_abort_word(uint16_t w);

  std::shared_ptr<pp::port> open(int lpt) override;
  uint16_t driver_version() override;
  bool vxd_present() override;
  uint16_t vxd_io_base() override;
  uint16_t vxd_abort_word() override;
  // LPT1's counter.
  bool vxd_counter(uint32_t& out) override;
  // "\\.\PELLAR<lpt - 1>": while the Pellar driver is installed and the
  // port is there (base address not 0).
  std::shared_ptr<pp::pellar_device> open_pellar(int lpt) override;

 private:
  mutable std::mutex m_;
  std::shared_ptr<lpt_port> ports_[pp::lpt_count];
  uint16_t version_ = 0x0102;
  bool missing_ = false, vxd_present_ = true;
  uint16_t vxd_io_base_ = 0xD000, abort_word_ = 0;
  bool pellar_installed_ = true;
  uint16_t pellar_version_ = 0x0103;
};

}  // namespace sim::parallel
