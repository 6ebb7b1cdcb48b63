// The direct parallel-port protocol of the older Windows family: the
// driver itself clocks the LPT data lines and samples status bits S3, S4
// and S7 (and, for the calibration memory, the control lines) after the
// port driver has granted port access. The byte protocol with the unit's
// controller, the register protocols of both gate-array generations, the
// configuration streams, block start, ready, stop and read, the serial
// calibration memory, and the calibrated busy waits.
#pragma once
#include <cstdint>
#include <vector>

#include "drivers/port/pellar32/pellar_calc.h"
#include "drivers/port/pellar32/pellar_transport.h"

namespace pellar::direct {

// The unit's lines: data and control writes, status reads, and a wait of
// n delay units.
class lines {
 public:
  virtual ~lines() = default;
  virtual void data(uint8_t v) = 0;
  virtual void control(uint8_t v) = 0;
  virtual uint8_t status() = 0;
  virtual void wait(uint32_t units) = 0;
  virtual void yield() {}
};

constexpr uint8_t s3 = 0x08, s4 = 0x10, s7 = 0x80;

class protocol {
 public:
  explicit protocol(lines& l) : l_(l) {}
  void set_variant(uint8_t v) { variant_ = v; }

  // ---- the controller's byte protocol ----
  bool send_byte(uint8_t b);  // false when the controller never took it
  uint8_t receive_byte();
  void init(int flag) { send_byte(flag ? 6 : 2); }
  // 0, 7 (no answer after three tries), 2 or 3.
  int identify(uint8_t& variant, uint8_t& hw);
  void control_bytes(uint32_t word, uint8_t prescaler, uint8_t divider);

  // ---- generation 0 ----
  void g0_address(int a);
  void g0_write(uint16_t value, int n);  // the n most significant bits
  uint16_t g0_read(int n);
  void counter_write(uint32_t value);
  uint32_t counter_read();
  bool g0_configured();
  bool g0_start(const start_block& b);
  bool g0_ready() { return (l_.status() & s7) != 0; }
  uint32_t g0_stop(bool rapid);
  void g0_read_block(uint32_t start, uint32_t words, std::vector<uint32_t>& out);
  bool g0_send_configuration(const std::vector<uint8_t>& stream);

  // ---- generation 1 ----
  void g1_address(int a);
  void g1_write(uint32_t value, int n);  // the n low bits, most significant first
  uint32_t g1_exchange(uint32_t value);
  uint32_t g1_read11();
  void g1_mode_sequence(uint8_t v);
  bool g1_configured();
  bool g1_start(const start_block& b);
  bool g1_ready() { return (l_.status() & s4) != 0; }
  stop_result g1_stop(bool rapid);
  void g1_read_block(uint32_t start, uint32_t words, std::vector<uint32_t>& out);
  bool g1_send_configuration(const std::vector<uint8_t>& image);

  // ---- the calibration memory ----
  void nvr_command(int operation, int address, uint8_t mode);
  void nvr_read(nvr_bytes& out, uint8_t mode);
  void nvr_write(const nvr_bytes& in, uint8_t mode);

 private:
  void g1_bit(bool one);
  uint8_t nibble();  // S4..S7 as bits 0..3
  lines& l_;
  uint8_t variant_ = 0;
};

// The transport of port kind 1 on the port access layer's older-family
// path.
std::unique_ptr<transport> make_transport(int port);
// The delay factor from two timed waits (a = time(1), b = time(100)),
// doubled.
uint16_t delay_factor(uint32_t a, uint32_t b);

}  // namespace pellar::direct
