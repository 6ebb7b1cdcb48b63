// What a Corvo or Wolde unit is to its driver: the 128-byte calibration
// memory with its check word, the preparation of a USB unit (firmware
// check and update), the memory read and written over USB, and the device
// classes that set channels up and turn the queued readings into values:
// `corvoDevice` (four platinum-resistance, resistance or voltage inputs,
// channels 1 to 8) and `WoldeDevice` (three current inputs).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/usb/corvo/logger_build.h"
#include "drivers/usb/corvo/logger_transport.h"

namespace corvo {

constexpr size_t eeprom_size = 128;
using EepromBlock = std::array<uint8_t, eeprom_size>;

// The check word of bytes 0 to 125: 188 plus the bytes taken as signed, modulo 65536.
uint16_t EepromChecksum(const uint8_t* block);
bool EepromChecksumHolds(const uint8_t* block);
void setDefaultCalibrationBlock(uint8_t* block, uint16_t product_id);
uint16_t EepromTypeWord(const uint8_t* block);
std::string EepromSerial(const uint8_t* block);  // bytes 19-28, at most 10 characters
std::string EepromDate(const uint8_t* block);    // bytes 29-36
uint32_t EepromCalibration(const uint8_t* block, int input);  // input 1 to 4, micro-ohms

// A unit's network address written over USB: four dot-separated decimal
// parts of at most three digits, each at most 255, the last 1 to 254, read
// from at most `length` characters; neither the broadcast nor the loopback
// address. 0 or VESK_INVALID_IP_ADDRESS.
VeskStatus parseUnitAddress(const char* text, uint16_t length, uint8_t out[4]);

// ---- USB ----
// Reads the block in two 64-byte pieces: 0, VESK_NOT_RESPONDING or VESK_INVALID_EEPROM.
VeskStatus readEepromOverUsb(usblib::UsbDevice& device, std::mutex& command_lock, uint8_t* block);
// Seals and writes the block, then reads it back: the read's status.
VeskStatus writeEepromOverUsb(usblib::UsbDevice& device, std::mutex& command_lock, uint8_t* block);
// Opens the found unit, stops it, and checks (and when it differs updates)
// its firmware: true with the device open.
bool prepareUsbUnit(usblib::UsbDevice& device, const LoggerBuild& build);

// ---- conversions ----
// The PT100 table: entry i the resistance at (i - 200) degrees Celsius in micro-ohms.
const std::array<int32_t, 1001>& PlatinumTable();
// Milli-degrees Celsius of a resistance in micro-ohms; nothing outside the table.
std::optional<int32_t> resistanceToTemperature(int64_t micro_ohms);
// The four sub-readings of the fetched readings (oldest first) and 0, or
// VESK_NO_NEW_DATA when none of them is new.
VeskStatus filterReadings(const std::vector<ChannelReading>& list, bool filtered, std::array<int32_t, 4>& out);

// ---- devices ----
class GenericLoggerDevice {
 public:
  explicit GenericLoggerDevice(std::unique_ptr<LoggerOperationManager> transport);
  virtual ~GenericLoggerDevice();
  GenericLoggerDevice(const GenericLoggerDevice&) = delete;
  GenericLoggerDevice& operator=(const GenericLoggerDevice&) = delete;

  // Wolde ignores `wires` and `filtered`.
  virtual VeskStatus SetChannel(int channel, int type, int wires) = 0;
  virtual VeskStatus GetValue(int channel, int32_t* value, bool filtered) = 0;
  VeskStatus AttachWithHandle(std::unique_ptr<usblib::UsbDevice> device, const uint8_t* block, uint16_t handle);
  VeskStatus Attach(std::unique_ptr<usblib::UsbDevice> device, const uint8_t* block);
  virtual void ClearSessionData();
  void SetDefaultCalibration(uint16_t product_id);

  uint16_t Handle() const { return handle_; }
  void SetHandle(uint16_t h) { handle_ = h; }
  LoggerOperationManager& Transport() { return *transport_; }
  const EepromBlock& Block() const { return block_; }
  float UsbVersion() const { return usb_version_; }
  const std::string& TypeText() const { return type_text_; }
  std::array<uint8_t, 6> mac{};

 protected:
  // The channel mask of the records, sent to the unit.
  void SendMask(uint8_t mask);

  uint16_t handle_ = 0;
  std::unique_ptr<LoggerOperationManager> transport_;
  std::vector<ChannelReading> working_;
  EepromBlock block_{};
  float usb_version_ = 0;
  std::string type_text_;
};

class corvoDevice : public GenericLoggerDevice {
 public:
  struct ChannelRecord {
    int32_t type = 0;
    bool enabled = false, first_group = false, second_group = false;
    int16_t wires = 0;
    bool operator==(const ChannelRecord& o) const {
      return type == o.type && enabled == o.enabled && first_group == o.first_group &&
             second_group == o.second_group && wires == o.wires;
    }
  };
  using GenericLoggerDevice::GenericLoggerDevice;
  VeskStatus SetChannel(int channel, int type, int wires) override;
  VeskStatus GetValue(int channel, int32_t* value, bool filtered) override;
  void ClearSessionData() override;
  const ChannelRecord& Record(int input) const { return records_[size_t(input - 1)]; }
  uint8_t Mask() const;

 private:
  std::array<ChannelRecord, 4> records_{};
};

class WoldeDevice : public GenericLoggerDevice {
 public:
  struct ChannelRecord {
    int32_t type = 0;
    bool enabled = false, in_range = false;
    bool operator==(const ChannelRecord& o) const {
      return type == o.type && enabled == o.enabled && in_range == o.in_range;
    }
  };
  using GenericLoggerDevice::GenericLoggerDevice;
  VeskStatus SetChannel(int channel, int type, int wires) override;
  VeskStatus GetValue(int channel, int32_t* value, bool filtered) override;
  void ClearSessionData() override;
  uint8_t Mask() const;

 private:
  std::array<ChannelRecord, 3> records_{};
};

// The device class of a build.
std::unique_ptr<GenericLoggerDevice> MakeDevice(const LoggerBuild& build, std::unique_ptr<LoggerOperationManager> t);

}  // namespace corvo
