// The current-model Telva/Orrin unit: a sampling STM32 unit
// (sampling_unit.h) whose application speaks the Telva command protocol:
// the 128-byte EEPROM, channel mask and sample timer (low byte first),
// single conversions, digital and PWM outputs, blocks it captures on its
// own trigger, and a stream of samples in ascending channel order on the
// data pipe (low byte first). Its signal is a function of channel and
// frame, so a test knows every value it sent.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/usb/sampling_unit.h"

namespace sim::usb {

class telva_unit : public sampling_unit {
 public:
  struct options {
    uint8_t variant = 4;              // 3 OrrinA, 4 OrrinB
    std::string serial = "AB123/456"; // the EEPROM's serial and batch text
    std::string date = "12Mar26";
    std::array<uint8_t, 4> version{1, 5, 7, 0};
    bool generic = false;
    bool paced = true;                // the stream at the timer's rate, else as fast as it is read
  };
  explicit telva_unit(const options& o);

  // The EEPROM image, and a valid one for a variant and serial.
  static std::array<uint8_t, 128> make_eeprom(uint8_t variant, const std::string& serial, const std::string& date);
  static void seal(std::array<uint8_t, 128>& image);  // checksum into bytes 126-127
  // EEPROM writes store their first byte changed.
  void spoil_eeprom_writes(bool on) { spoil_ = on; }

  // What the unit was told.
  uint8_t outputs() const;
  std::pair<uint16_t, uint8_t> pwm() const;
  bool converting() const;

 protected:
  void on_command(unit& u, const uint8_t* data, size_t n, std::vector<uint8_t>& reply) override;

 private:
  uint16_t period_ = 0;
  uint8_t outputs_ = 0, duty_ = 0;
  bool converting_ = false;
  std::atomic<bool> spoil_{false};
};

}  // namespace sim::usb
