// The current Telva and Orrin units: one microcontroller design and one
// command protocol. `TelvaDevice` is one open unit as the drivers' exports
// see it; `TelvaPlus` speaks the protocol through the unit's own operation
// manager with the command set `TelvaCommands`; the two collection modes
// (telva_modes.h) run on top of it. `TelvaUnitInfo` is what the unit, its
// command set and its modes share, with the 128-byte EEPROM image.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "drivers/usb/common/unit_table.h"
#include "drivers/usblib/modes.h"
#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/status.h"
#include "drivers/usblib/threads.h"
#include "platform/sync/sync.h"

namespace telva {

using usblib::VeskStatus;

constexpr size_t eeprom_size = 128;
using TelvaEeprom = std::array<uint8_t, eeprom_size>;

// 188 plus the sum of bytes 0 to 125 taken as signed bytes, modulo 65536.
uint16_t EepromChecksum(const uint8_t* image, size_t bytes = 126);
bool EepromValid(const TelvaEeprom& image);
// The image a unit uses when its own fails its checksum.
TelvaEeprom DefaultEeprom();
// Puts the checksum into bytes 126-127.
void SealEeprom(TelvaEeprom& image);

// Fields of the image.
uint16_t EepromHardwareVersion(const TelvaEeprom& e);
uint8_t EepromVariant(const TelvaEeprom& e);
std::string EepromText(const TelvaEeprom& e, size_t at, size_t size);  // up to its zero, within its field
int16_t EepromOffset(const TelvaEeprom& e, int channel);              // channel 1 up
uint16_t EepromGain(const TelvaEeprom& e, int channel);

constexpr uint32_t block_limit = 8128;        // values in all that one block holds
constexpr uint32_t max_values = 1000010;      // values per channel of one run
constexpr double clock_hz = 18000000.0;       // the sample timer's clock

// The rows of the variant table that a build fills.
struct VariantRow {
  uint8_t variant;
  const char* name;
  uint8_t channels;
  uint16_t full_scale;
  uint8_t outputs;
  bool pwm;
};

// What one driver's build of the unit does its own way; the defaults are
// the orrin driver's.
struct TelvaBuild {
  bool check_hardware_version = true;  // an open refuses a hardware version other than 1
  bool cache_commands = true;          // 0x0F and 0x0C only when they change; else each time, then 10 ms
  uint16_t min_timer_per_channel = 0;  // 0: 18 for what a block holds, else 180; or this x the channel count
  double slow_timer_rate = 10000.0;    // a timer past 16 bits: 18 MHz / (this x the channel count)
  uint16_t single_timer = 180;         // the timer of a single conversion
  bool calibrated = true;              // values, singles and trigger levels through the EEPROM's offset and gain
  uint32_t fetch_pause_before_ms = 0;  // around a block's fetch command 0x3B
  uint32_t fetch_pause_after_ms = 0;
  uint32_t abort_pause_ms = 0;         // after a block's abort command
  bool times_in_us = false;            // sample times in microseconds throughout
};

struct TelvaUnitInfo : usblib::ModeSettings {
  TelvaBuild build;
  uint16_t unit_handle = 0;
  TelvaEeprom eeprom{};
  uint8_t channel_count = 0;  // of the variant
  uint8_t outputs = 0;
  bool pwm = false;
  uint16_t mask = 0;          // bit n-1 for channel n
  uint8_t enabled_count = 0;
  std::array<uint16_t, 16> list{};  // in the caller's order
  uint16_t timer = 0;         // 18 MHz ticks between two conversions
  uint32_t time_per_sample = 0;     // of one channel, microseconds
  uint32_t divider = 0;
  uint8_t transfer_step = 64;
  uint8_t do_state = 0;
  std::atomic<VeskStatus> last_status{usblib::VESK_OK};
  // trigger
  bool trig_auto = false;
  uint16_t auto_ms = 0;
  int16_t level_a = 0, level_b = 0;  // upper and lower, raw counts
  uint16_t trig_channel = 0;         // 1 up
  float delay = 0;                   // percent of the block, -100 to 100
  std::atomic<bool> auto_expired{false};
};

class TelvaCommands {
 public:
  TelvaCommands(usblib::OperationManager& m, TelvaUnitInfo& info) : m_(m), info_(info) {}
  VeskStatus SetChannels(uint16_t mask, uint8_t count);  // 0x0F, cached
  VeskStatus SetTimer(uint16_t timer);                  // 0x0C, cached
  VeskStatus StartConversions();                        // 0x0E and its pause
  VeskStatus StopConversions();                         // 0x1E
  VeskStatus SetOutputs(uint8_t state);                 // 0x1D
  VeskStatus SetPwm(uint16_t period, uint8_t duty);     // 0x2E
  VeskStatus Single(uint16_t& raw);                     // 0x2A
  VeskStatus ReadEeprom(TelvaEeprom& image);            // 0x3D at 0 and 64
  VeskStatus WriteEeprom(const TelvaEeprom& image);     // 0x3C at 0, 60, 120
  // A command without an answer; 7 when it does not go out in full.
  VeskStatus Send(const uint8_t* bytes, uint32_t n);

 private:
  usblib::OperationManager& m_;
  TelvaUnitInfo& info_;
  int32_t cached_timer_ = -1;
  int32_t cached_mask_ = -1;
  uint8_t cached_count_ = 255;
};

class TelvaBlock;
class TelvaStream;

class TelvaDevice : public usbdrv::TableUnit, public usblib::IRunnable {
 public:
  uint32_t Run() override { return 0; }
  void Stop() override { running_ = false; }
  virtual VeskStatus Open(std::unique_ptr<usblib::UsbDevice> device) = 0;
  virtual void StartWorker() = 0;
  virtual VeskStatus StartRun(uint32_t no_of_values, int32_t method) = 0;
  virtual VeskStatus Ready(int16_t* ready) = 0;
  virtual VeskStatus StopRun() = 0;
  virtual VeskStatus GetValues(double* times, uint16_t* values, uint32_t* count, uint16_t* overflow,
                               int32_t* trigger) = 0;
  virtual VeskStatus GetSingle(int16_t channel, int16_t* value) = 0;
  virtual VeskStatus GetUnitInfo(char* string, int16_t length, int16_t* required, int32_t info) = 0;
  virtual VeskStatus SetDo(int16_t state, int16_t output) = 0;
  virtual VeskStatus MaxValue(int16_t* max_value) = 0;
  virtual VeskStatus SetInterval(uint32_t* us, uint32_t ideal, const int16_t* channels, int16_t count) = 0;
  virtual VeskStatus SetTrigger(uint16_t enabled, uint16_t auto_trigger, uint16_t auto_ms, uint16_t channel,
                                uint16_t direction, uint16_t threshold, uint16_t hysteresis, float delay) = 0;
  virtual VeskStatus Ping() = 0;
  virtual VeskStatus GetTriggerTimeOffset(int64_t* ns) = 0;
  virtual VeskStatus WriteEeprom(uint8_t* image, uint32_t length, bool write_to_device) = 0;
  virtual int ReadEeprom(uint8_t* image) = 0;
  virtual VeskStatus SetLed(int16_t) { return usblib::VESK_NOT_SUPPORTED; }
  // The text of an information line (1 to 6, 9) without touching the
  // unit's last status; false for a line the unit does not have.
  virtual bool InfoLine(int32_t info, std::string& text) = 0;
  virtual VeskStatus LastStatus() const = 0;
  // Whether the size the unit reports for a line counts its terminator.
  virtual bool InfoSizeCountsTerminator() const { return true; }

 protected:
  std::atomic<bool> running_{true};
};

class TelvaPlus : public TelvaDevice {
 public:
  // The variant rows of this build and the unit's firmware version as the
  // open found it.
  TelvaPlus(const VariantRow* rows, size_t row_count, const usblib::FirmwareVersion& firmware,
            const TelvaBuild& build = TelvaBuild{});
  ~TelvaPlus() override;

  VeskStatus Open(std::unique_ptr<usblib::UsbDevice> device) override;
  void StartWorker() override;
  VeskStatus StartRun(uint32_t no_of_values, int32_t method) override;
  VeskStatus Ready(int16_t* ready) override;
  VeskStatus StopRun() override;
  VeskStatus GetValues(double* times, uint16_t* values, uint32_t* count, uint16_t* overflow,
                       int32_t* trigger) override;
  VeskStatus GetSingle(int16_t channel, int16_t* value) override;
  VeskStatus GetUnitInfo(char* string, int16_t length, int16_t* required, int32_t info) override;
  VeskStatus SetDo(int16_t state, int16_t output) override;
  VeskStatus MaxValue(int16_t* max_value) override;
  VeskStatus SetInterval(uint32_t* us, uint32_t ideal, const int16_t* channels, int16_t count) override;
  VeskStatus SetTrigger(uint16_t enabled, uint16_t auto_trigger, uint16_t auto_ms, uint16_t channel,
                        uint16_t direction, uint16_t threshold, uint16_t hysteresis, float delay) override;
  VeskStatus Ping() override;
  VeskStatus GetTriggerTimeOffset(int64_t* ns) override;
  VeskStatus WriteEeprom(uint8_t* image, uint32_t length, bool write_to_device) override;
  int ReadEeprom(uint8_t* image) override;
  bool InfoLine(int32_t info, std::string& text) override;
  VeskStatus LastStatus() const override { return info_.last_status; }
  VeskStatus SetPulseWidth(uint16_t period, uint8_t duty);

  const TelvaUnitInfo& Info() const { return info_; }
  usblib::IMode* CurrentMode() const { return current_; }

 private:
  VeskStatus Done(VeskStatus s) {
    info_.last_status = s;
    return s;
  }
  VeskStatus ReadAndCheckEeprom();
  int16_t ToRaw(double value) const;
  VeskStatus StartBlock(uint32_t total);
  VeskStatus StartStreaming(uint32_t total);

  const VariantRow* rows_;
  size_t row_count_;
  usblib::FirmwareVersion firmware_;
  std::unique_ptr<usblib::OperationManager> manager_;
  usblib::CriticalSectionLock worker_lock_;
  TelvaUnitInfo info_;
  std::unique_ptr<TelvaCommands> commands_;
  std::unique_ptr<TelvaBlock> block_;
  std::unique_ptr<TelvaStream> stream_;
  usblib::IMode* current_ = nullptr;
  std::string variant_name_;
};

// Debug output of the device classes (the trace).
void DebugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace telva
