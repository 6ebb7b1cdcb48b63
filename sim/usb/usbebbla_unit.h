// The USB Ebbla unit: a sampling STM32 unit (sampling_unit.h) of product
// 0x1014 with 2048-byte flash pages, firmware 1.1.0.0 unless told another
// (so a driver's update path can run), whose application speaks the USB
// Ebbla command set. Multi-byte numbers on its wire are high byte first,
// except the single conversion's answer and the EEPROM record's words,
// which are low byte first:
//
//   0x0C ticks hi lo                   timebase (18 MHz ticks between conversions)
//   0x0F mask hi lo count              channel mask (bit n-1: hardware channel n)
//   0x2A                               2 bytes, low first: one conversion of the
//                                      lowest channel of the mask
//   0x3D address 0x00 0x40             64 EEPROM bytes from address
//   0x5C x / 0x5D x                    the driver has claimed / is leaving the unit
//   0x0D, 0x3B, 0x0A, 0x1A, 0x1B, 0x00 0xFF 0x00, 0xFF 0xFF 0xFF
//                                      block, fetch, streaming, force, stop
//                                      (sampling_unit.h); force and stop are
//                                      taken on the command pipe (the driver's
//                                      second handle writes there) and on the
//                                      second OUT pipe alike
//   0x4B/0x4C/0x55/0x57 state          digital output 1-4 on (1) or off (0)
//   0x4D/0x4E period hi lo on hi lo    PWM output 1/2
//   0x4F/0x50/0x56/0x58 pull-up        1 byte: the state of input 1-4
//   0x51/0x53 d                        start pulse counter 1/2 (d 1: direction 0)
//   0x52/0x54                          2 bytes, high first: pulse count 1/2
//   0x5B / 0x5A                        RGB LED under host control / not
//   0x59 r 0 g 0 b 0                   RGB LED colour
//   0x43 start hi lo n, n points hi lo signal-generator points from `start`
//   0x48 offset hi lo                  signal-generator offset counts
//   0x3E 0x00 N hi lo P hi lo D hi lo  signal generator runs N points, prescaler P,
//                                      divider D (72 MHz / ((P + 1)(D + 1)) points a second)
//
// Samples on the data pipe (the block fetch and the stream) are 16-bit
// numbers high byte first, as every multi-byte number on this wire that is
// not named low byte first; the block's trigger sample is not marked.
//
// The signal: hardware channels 7, 2 and 4 are the identification lines of
// sockets 1, 2 and 3 and read id_count() of the socket's resistor (4095 with
// no sensor); every other hardware channel h reads, at scan k,
// 1 + (7 k + 300 h) mod 4000 unless a test sets its own signal. A single
// conversion reads scan 0. The stream sends 18 MHz / ticks conversions a
// second of the platform clock, the mask's channels in ascending order.
//
// The EEPROM (128 bytes, words low byte first): 0 0xB4, 1-2 vendor id, 3-4
// product id, 5-6 1, 8 1, 9-10 hardware version, 11 1, 19-28 serial text,
// 29-36 date text, 37-56 ten signed offsets, 57-76 ten gains (16384 = 1.0),
// 79-80 GA, 81-82 OB, 83-84 GB, 114-115 checksum: 188 plus the sum of bytes
// 0-113 as signed bytes, 16 bits.
//
// A block completes as soon as its trigger condition is met in the signal
// (it takes no capture time); one whose trigger never comes waits for the
// force or the stop.
//
// A test attaches one with usbebbla_unit::attach(bus, model) (in its
// application; `true` as a third argument: in its bootloader). Faults are
// the bus's (unit::silence of the reply and data pipes, bus::detach,
// short transfers) and options::bad_checksum.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/usb/sampling_unit.h"

namespace sim::usb {

class usbebbla_unit : public sampling_unit {
 public:
  struct calibration {
    std::string serial = "EB123/456";  // batch and serial text (at most 9 characters)
    std::string date = "12Mar26";      // at most 7 characters
    std::array<int16_t, 10> offsets{};  // slot 1 first
    std::array<uint16_t, 10> gains{16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384};
    uint16_t ga = 16384;
    int16_t ob = 0;
    uint16_t gb = 16384;
    uint16_t hardware_version = 1;
  };
  struct options {
    calibration cal;
    bool bad_checksum = false;                 // the stored checksum is off by one
    std::array<uint8_t, 4> version{1, 1, 0, 0};
    std::string usb_serial = "EB123B01";       // the USB serial string
    bool generic = false;
    bool paced = true;
    std::array<uint32_t, 3> sensors{};         // the resistor of each socket's sensor in ohms; 0: none
  };
  explicit usbebbla_unit(const options& o);

  static std::array<uint8_t, 128> make_eeprom(const calibration& c);
  static void seal(std::array<uint8_t, 128>& image);  // checksum into bytes 114-115
  // The count an identification line reads for a resistor (0: no sensor).
  static uint16_t id_count(uint32_t ohms);
  // The identification line of socket 1-3: hardware channel 7, 2 or 4.
  static int id_channel(int socket);

  // Sensors.
  void plug_sensor(int socket, uint32_t ohms);  // 0 unplugs
  uint32_t sensor(int socket) const;

  // Inputs a test sets.
  void set_input(int line, bool high);                 // line 1-4
  void set_pulse_count(int counter, uint16_t count);   // counter 1-2

  // What the unit was told (each also in commands(), byte for byte).
  int claims() const;   // 0x5C commands
  int releases() const; // 0x5D commands
  int output(int line) const;          // 1, 0, or -1 before any command
  struct pwm_setting {
    uint16_t period = 0, on_time = 0;
    bool set = false;
  };
  pwm_setting pwm(int output) const;
  int pull_up(int line) const;          // the byte of the last read of the input, -1 before
  int pulse_start(int counter) const;   // the byte of the last start, -1 before
  bool rgb_enabled() const;
  std::array<uint8_t, 3> rgb() const;
  struct generator {
    std::vector<uint16_t> points = std::vector<uint16_t>(4096, 0);
    uint16_t offset = 0;
    uint16_t length = 0, prescaler = 0, divider = 0;
    int runs = 0;  // 0x3E commands
  };
  generator sig_gen() const;

 protected:
  void on_command(unit& u, const uint8_t* data, size_t n, std::vector<uint8_t>& reply) override;
  uint16_t raw(int channel, uint64_t frame) const override;

 private:
  std::array<uint32_t, 3> sensors_{};
  std::array<bool, 4> inputs_{};
  std::array<uint16_t, 2> counts_{};
  std::array<int, 4> outputs_{-1, -1, -1, -1}, pull_ups_{-1, -1, -1, -1};
  std::array<int, 2> pulse_starts_{-1, -1};
  std::array<pwm_setting, 2> pwm_{};
  bool rgb_enabled_ = false;
  std::array<uint8_t, 3> rgb_{};
  generator gen_;
  int claims_ = 0, releases_ = 0;
};

}  // namespace sim::usb
