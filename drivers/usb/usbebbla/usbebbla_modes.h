// The USB Ebbla's two capture modes on the USB library's modes: a block
// that the unit captures into its own memory on its own trigger and hands
// over in one fetch, and a stream that the unit sends without end, which
// the driver decimates, triggers in software and keeps in its ring. Both
// run one step at a time on the unit's operation manager.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "drivers/usb/common/auto_trigger.h"
#include "drivers/usb/usbebbla/usbebbla_device.h"
#include "drivers/usblib/modes.h"
#include "platform/sync/sync.h"

namespace usbebbla {

// Pre- and post-trigger scans of `total` samples.
void TriggerGeometry(const EbblaSettings& s, uint32_t total, uint32_t& pre, uint32_t& post);

// The 16-bit samples of a data-pipe transfer, high byte first.
void SamplesFromWire(const uint8_t* bytes, uint32_t n, uint16_t* out);

class EbblaBlock : public usblib::BlockMode, public EbblaMode {
 public:
  EbblaBlock(usblib::OperationManager* m, EbblaSettings* s, EbblaCommands* commands);
  ~EbblaBlock() override;
  void Collect() override;
  void Stop() override;
  VeskStatus Ready(int16_t* ready) override;
  void ProcessData(int, int, int) override {}
  usblib::IMode& Base() override { return *this; }
  VeskStatus GetValues(uint16_t* values, uint32_t* count, uint16_t* overflow, int32_t* trigger) override;
  VeskStatus TriggerTimeOffset(int64_t* ns) override;
  void SetTotal(uint32_t total) { total_ = total; }

 private:
  void Force();
  EbblaSettings* s_;
  EbblaCommands* commands_;
  uint32_t total_ = 0, pre_ = 0, post_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> collecting_{false};
  usbdrv::AutoTrigger auto_;  // last: its thread ends first
};

class EbblaStream : public usblib::StreamingMode, public EbblaMode {
 public:
  EbblaStream(usblib::OperationManager* m, EbblaSettings* s, EbblaCommands* commands);
  ~EbblaStream() override;
  void Collect() override;
  void Stop() override;
  VeskStatus Ready(int16_t* ready) override;
  VeskStatus BusyStatus(int) override { return usblib::VESK_BUSY; }
  void ProcessData(int, int, int) override;
  void ReleaseBuffers() override;
  bool HasStarted() override { return started_; }
  usblib::IMode& Base() override { return *this; }
  VeskStatus GetValues(uint16_t* values, uint32_t* count, uint16_t* overflow, int32_t* trigger) override;
  VeskStatus TriggerTimeOffset(int64_t* ns) override;
  void SetTotal(uint32_t total) { total_ = total; }
  uint32_t TransferSize() const { return size_; }
  bool Active() const { return reader_ != nullptr; }

 private:
  void ProcessSamples(const uint16_t* samples, uint32_t n);
  void Deliver(uint16_t* scans, uint32_t frames);
  // The settings a run started with: the caller may set the next run's
  // while this one still streams.
  struct RunSettings {
    uint32_t channels = 1, multiplier = 0, method = 0, scan_time_us = 0;
    bool trigger = false, falling = false, auto_trigger = false;
    uint16_t auto_ms = 0, position = 0;
    int16_t upper = 0, lower = 0;
  };
  RunSettings run_;
  EbblaSettings* s_;
  EbblaCommands* commands_;
  uint32_t total_ = 0, pre_ = 0, post_ = 0;
  uint32_t size_ = 64;
  std::unique_ptr<platform::sync::semaphore> data_ready_;
  std::unique_ptr<usblib::StreamingCollection> reader_;
  usblib::Thread reader_thread_;
  usblib::Thread processor_;
  std::vector<uint16_t> wire_;       // one transfer's samples
  std::vector<uint16_t> carry_;      // retained samples short of a whole scan
  uint32_t position_ = 0;            // of the next sample in its scan
  uint32_t countdown_ = 0;           // decimation: scans still to drop
  bool dropping_ = false;
  uint32_t pre_countdown_ = 0;
  bool pre_complete_ = false;
  uint32_t pre_complete_tick_ = 0;
  bool lower_seen_ = false, upper_seen_ = false, fired_ = false, level_fired_ = false;
  uint16_t before_ = 0, at_ = 0;
  uint64_t collected_ = 0;
  bool done_ = false;
};

}  // namespace usbebbla
