// One opened USB Ebbla unit inside the UsbEbbla driver: its operation
// manager, its calibration record, its channel, timebase and trigger
// settings, its block and streaming modes and the sensor scalings of its
// channels. Callers number the channels 1 to 10 (user channels); the unit
// numbers them by hardware (1 to 16). Every operation runs on the caller's
// thread with the unit's lock held (the exports' lookup) and returns a
// status that it also keeps as the unit's last status.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/common/ebbla_scale/ebbla_scale.h"
#include "drivers/usb/common/unit_table.h"
#include "drivers/usb/usbebbla/usbebbla_scaling.h"
#include "drivers/usblib/modes.h"
#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/status.h"

namespace usbebbla {

using usblib::VeskStatus;

constexpr int user_channels = 10;
constexpr uint32_t block_limit = 16320;   // conversions one block holds
constexpr uint32_t max_values = 1000010;  // values per channel of one run
constexpr double clock_hz = 18000000.0;   // the unit's conversion clock

// The hardware channel of user channel 1-10 (0 for any other).
uint16_t HardwareChannel(int user);
// The user channel of a hardware channel (0 when none).
int UserChannel(int hardware);

// The first 116 bytes of the unit's EEPROM (words low byte first).
constexpr size_t calibration_size = 116;
using CalibrationRecord = std::array<uint8_t, calibration_size>;
// 188 plus bytes 0-113 taken as signed bytes, 16 bits.
uint16_t CalibrationChecksum(const CalibrationRecord& r);
CalibrationRecord DefaultCalibration();

// What the unit, its command set and its modes share.
struct EbblaSettings : usblib::ModeSettings {
  uint16_t unit_handle = 0;
  float usb_version = 1.1f;
  CalibrationRecord calibration{};
  std::array<int16_t, user_channels + 1> cal_offset{};   // by user channel (slot)
  std::array<uint16_t, user_channels + 1> cal_gain{};    // 16384 = 1.0
  uint16_t mask = 0;                                     // bit n-1 for hardware channel n
  uint8_t count = 0;                                     // enabled channels
  std::array<uint16_t, user_channels> hardware{};        // of the enabled channels, ascending user order
  std::array<uint16_t, user_channels> user{};
  uint16_t ticks = 0;
  uint32_t scan_time_us = 0;
  uint32_t multiplier = 0;
  std::atomic<VeskStatus> status{usblib::VESK_OK};  // the unit's last status
  // trigger (ModeSettings holds enabled and direction)
  bool trigger_auto = false;
  uint16_t auto_ms = 0;
  int16_t upper = 0, lower = 0;  // raw levels
  uint16_t trigger_hardware = 0;
  float delay = 0;
  std::atomic<bool> auto_due{false};

  // The position of the trigger channel in a scan (ascending hardware order).
  uint16_t TriggerPosition() const;
  // The user channels of a scan's samples in the order they arrive
  // (ascending hardware order).
  std::array<uint16_t, user_channels> ArrivalOrder() const;
};

// The unit's commands through its operation manager; 7 for a short transfer.
class EbblaCommands {
 public:
  EbblaCommands(usblib::OperationManager& m, EbblaSettings& s) : m_(m), s_(s) {}
  VeskStatus Send(const uint8_t* bytes, uint32_t n, bool second_channel = false);
  // A command with a reply of `answer` bytes, the command lock held between.
  VeskStatus Ask(const uint8_t* bytes, uint32_t n, uint8_t* answer, uint32_t answer_n);
  VeskStatus SetChannelMask(uint16_t mask, uint8_t count, bool force);
  VeskStatus SetTimebase(uint16_t ticks);
  VeskStatus ReadCalibration(CalibrationRecord& out);
  usblib::OperationManager& Manager() { return m_; }

 private:
  usblib::OperationManager& m_;
  EbblaSettings& s_;
  int32_t last_ticks_ = -1;
  int32_t last_mask_ = -1;
  int32_t last_count_ = 0xFF;
};

class EbblaBlock;
class EbblaStream;

// The mode a capture runs in, as the unit reads it.
class EbblaMode {
 public:
  virtual ~EbblaMode() = default;
  virtual usblib::IMode& Base() = 0;
  // Copies and calibrates the newest (methods 0 and 1) or the oldest
  // samples (method 2), whole scans, into `values`; the trigger index and
  // the overflow bits by user channel.
  virtual VeskStatus GetValues(uint16_t* values, uint32_t* count, uint16_t* overflow, int32_t* trigger) = 0;
  virtual VeskStatus TriggerTimeOffset(int64_t* ns) = 0;
};

class UsbEbbla : public usbdrv::TableUnit, public usblib::IRunnable {
 public:
  UsbEbbla(const std::string& scale_text, const usblib::FirmwareVersion& firmware);
  ~UsbEbbla() override;
  uint32_t Run() override { return 0; }
  void Stop() override { running_ = false; }

  VeskStatus PostOpenInit(std::unique_ptr<usblib::UsbDevice> device);
  void StartWorker();

  VeskStatus GetUnitInfo(char* string, int16_t length, int16_t* required, int32_t line);
  VeskStatus ReadSingleConversion(uint16_t hardware, uint16_t* raw);

  // Capture set-up and reads.
  VeskStatus SetInterval(float* us, uint32_t ideal, int32_t* channels, int16_t count);
  VeskStatus SetTrigger(uint16_t enabled, uint16_t auto_trigger, uint16_t auto_ms, uint16_t channel,
                        uint16_t direction, int16_t threshold, uint16_t hysteresis, float delay);
  VeskStatus StartRun(int32_t method, uint32_t n);
  VeskStatus Ready(int16_t* ready);
  VeskStatus StopCapture();
  VeskStatus GetValues(int16_t* values, uint32_t* count, uint16_t* overflow, int32_t* trigger);
  VeskStatus GetValuesF(float* values, uint32_t* count, uint16_t* overflow, int32_t* trigger);
  VeskStatus TriggerTimeOffset(int64_t* ns);
  VeskStatus GetSingle(int16_t channel, int16_t* value, uint16_t* overflow);
  VeskStatus GetSingleF(int16_t channel, float* value, uint16_t* overflow);
  VeskStatus Ping();

  // Scalings.
  VeskStatus GetScalings(int16_t channel, int16_t* count, int16_t* current, char* names, int16_t length);
  VeskStatus SetScaling(int16_t channel, int16_t number);
  VeskStatus GetChannelInfo(float* min, float* max, int16_t* places, int16_t* divider, int16_t channel);

  // Outputs, inputs and the signal generator.
  VeskStatus SetDigitalOutput(int16_t output, uint16_t state);
  VeskStatus SetPwm(int16_t output, uint16_t period, uint8_t duty);
  VeskStatus GetDigitalInput(int16_t input, uint16_t pull_up, int16_t* state);
  VeskStatus StartPulseCount(int16_t input, uint16_t direction);
  VeskStatus GetPulseCount(int16_t input, uint16_t* count);
  VeskStatus EnableRgbLed(uint16_t enabled);
  VeskStatus SetRgbLed(uint16_t red, uint16_t green, uint16_t blue);
  VeskStatus SetSigGenBuiltIn(int32_t offset_uv, uint32_t pk_pk_uv, uint16_t frequency, int32_t wave);
  VeskStatus SetSigGenArbitrary(int32_t offset_uv, uint32_t pk_pk_uv, const int16_t* samples, uint16_t n,
                                uint32_t rate);
  VeskStatus StopSigGen();

  const EbblaSettings& Settings() const { return s_; }

 private:
  VeskStatus Done(VeskStatus s) {
    s_.status = s;
    return s;
  }
  void Init();
  EbblaMode* Current() const { return current_; }
  VeskStatus StopCurrent();
  void MakeCurrent(EbblaMode* mode);
  bool NeedsDetection() const;
  VeskStatus StartBlock(uint32_t total);
  VeskStatus StartStream(uint32_t total);
  // Scalings.
  int32_t ChannelType(int hardware) const;
  std::vector<ebbla_scale::scale_record> RecordsOf(int32_t type) const;
  void ReadSensorIds(std::array<int32_t, 3>& types);
  void BuildScalings();
  VeskStatus DetectSensors();
  void UpdatePhTemperature();
  // Samples in user order through the channels' scalings.
  void ReorderSockets(uint16_t* values, uint32_t scans, int32_t* trigger) const;
  void ApplyScaling(uint32_t n, const uint16_t* in, int16_t* out, uint16_t* overflow) const;
  void ApplyScalingF(uint32_t n, const uint16_t* in, float* out, uint16_t* overflow) const;
  // One averaged reading of 100 samples over `us` microseconds.
  template <class T, class Read>
  VeskStatus Single(int16_t channel, T* value, uint16_t* overflow, float us, Read read);
  template <class T, class Apply>
  VeskStatus ReadScaled(T* values, uint32_t* count, uint16_t* overflow, int32_t* trigger, Apply apply);
  // What the scaling of each position of a scan needs, once per read.
  struct Position {
    uint16_t user = 1;
    uint16_t keep = 0xFFFF;  // the bits of the sample its range keeps
    const IScaling* scaling = nullptr;
    bool equation = false, fahrenheit = false;
    double freezing = 0;  // 32 degrees Fahrenheit in the record's places
  };
  std::array<Position, user_channels> Positions() const;
  // The signal generator.
  void CalibrateSigGen(int32_t offset_uv, std::vector<int32_t>& points, int32_t& offset_counts) const;
  VeskStatus UploadSigGen(const std::vector<int32_t>& points, int32_t offset_counts, uint32_t rate);

  struct Channel {
    std::vector<ebbla_scale::scale_record> records;  // offered, at most 100
    size_t offered = 0;
    int16_t selected = 0;
    std::unique_ptr<IScaling> scaling;
  };

  usblib::FirmwareVersion firmware_;
  std::unique_ptr<usblib::OperationManager> manager_;
  EbblaSettings s_;
  std::unique_ptr<EbblaCommands> commands_;
  std::unique_ptr<EbblaBlock> block_;
  std::unique_ptr<EbblaStream> stream_;
  EbblaMode* current_ = nullptr;
  bool ph_ = false;
  bool settings_unchanged_ = true;
  int32_t last_method_ = 0;
  std::array<Channel, 17> channels_{};  // by hardware channel
  std::vector<ebbla_scale::scale_record> parsed_;
  std::vector<uint16_t> scratch_;  // a read's samples before their scaling
  std::array<int32_t, 3> socket_types_{19, 19, 19};
  uint32_t last_detection_ = 0;
  uint16_t hardware_version_ = 0;
  std::atomic<bool> running_{true};
};

}  // namespace usbebbla
