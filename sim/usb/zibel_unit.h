// A Zibel humidity probe on the simulated bus: an FX2 unit that shows the
// FX2's own identity until its RAM image is loaded (or arrives already
// running it), then answers on its command pipe:
//   {0x00}  set-up, no answer;
//   {0x04}  its 256-byte EEPROM (hardware version at 9-10, variant at 11,
//           serial text from 19, calibration date from 29, checksum at
//           254-255: 188 plus the signed bytes 0..253, modulo 65536);
//   {0x01}  one measurement, 4 bytes: raw temperature and raw humidity,
//           each signed 16-bit high byte first; four bytes 0xFE while its
//           sensor reports an error;
//   {0x07}  acknowledge, one byte.
// Measurement n (from 0) reads temperature sot + n x sot_step and humidity
// sorh + n x sorh_step, so a test knows every pair in advance.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/usb/firmware_units.h"

namespace sim::usb {

class zibel_unit : public fx2_unit {
 public:
  struct settings {
    std::string serial = "ZB0001";
    std::string calibration = "2026-03-01";
    uint16_t revision = 0x200;  // the hardware revision the unit shows once configured
    uint16_t hardware_version = 3;
    uint8_t variant = 0;
    bool configured = false;    // arrives already running its program
    int16_t sot = 7000, sorh = 1500;
    int16_t sot_step = 0, sorh_step = 0;
    bool bad_checksum = false;
    bool generic = false;       // on the generic driver, else on the kernel driver
  };
  explicit zibel_unit(settings s);

  // What the unit shows before and after its program runs.
  unit_config unconfigured_config() const;
  unit_config configured_config() const;
  // Attaches a unit with this behaviour (configured or not, as settings say).
  static std::shared_ptr<unit> attach(bus& b, const std::shared_ptr<zibel_unit>& model);

  void on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) override;

  // Faults and signal.
  void sensor_error(bool on) { sensor_error_ = on; }
  void set_signal(int16_t sot, int16_t sorh);
  uint32_t measurements() const { return measurements_; }  // 0x01 commands answered
  std::vector<uint8_t> eeprom() const;
  // The 256-byte image of a probe with these settings.
  static std::vector<uint8_t> make_eeprom(const settings& s);

 private:
  settings s_;
  mutable std::mutex m_;
  std::atomic<bool> sensor_error_{false};
  std::atomic<uint32_t> measurements_{0};
};

}  // namespace sim::usb
