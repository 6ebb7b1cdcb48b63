// The two collection modes of a current Telva or Orrin unit: a block the
// unit captures on its own, with its own trigger, and hands over in one
// transfer; and a stream read by a reader thread that the driver splits
// into samples, decimating and triggering it itself. Both run one step at a
// time on the unit's operation manager and fill the mode's sample ring.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "drivers/usb/common/auto_trigger.h"
#include "drivers/usb/telva/telva_device.h"
#include "drivers/usblib/modes.h"
#include "platform/sync/sync.h"

namespace telva {

// Pre and post values per channel for `total` values in all.
void PrePost(const TelvaUnitInfo& info, uint32_t total, uint32_t& pre, uint32_t& post, uint16_t& trigger_index);

class TelvaBlock : public usblib::BlockMode {
 public:
  TelvaBlock(usblib::OperationManager* m, TelvaUnitInfo* info, TelvaCommands* commands);
  ~TelvaBlock() override;
  void Collect() override;
  void Stop() override;
  VeskStatus Ready(int16_t* ready) override;
  void ProcessData(int, int, int) override {}
  void SetTotal(uint32_t total) { total_ = total; }
  // The 11-byte block command of the coming step.
  std::array<uint8_t, 11> Command() const;

 private:
  void Force();
  TelvaUnitInfo* info_;
  uint32_t total_ = 0;
  uint32_t pre_ = 0, post_ = 0;
  uint16_t trigger_index_ = 0;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> collecting_{false};
  usbdrv::AutoTrigger auto_;  // last: its thread ends first
};

class TelvaStream : public usblib::StreamingMode {
 public:
  TelvaStream(usblib::OperationManager* m, TelvaUnitInfo* info, TelvaCommands* commands);
  ~TelvaStream() override;
  void Collect() override;
  void Stop() override;
  VeskStatus Ready(int16_t* ready) override;
  void ProcessData(int, int, int) override;
  void ReleaseBuffers() override;
  bool HasStarted() override { return started_; }
  void SetTotal(uint32_t total) { total_ = total; }
  uint32_t TransferSize() const { return size_; }
  uint32_t BufferCount() const { return chain_ ? chain_->Count() : 0; }

 private:
  void Split(const uint8_t* bytes, uint32_t n);
  void Deliver(const uint16_t* frames, uint32_t values);
  TelvaUnitInfo* info_;
  uint32_t total_ = 0;
  uint32_t size_ = 64;
  uint32_t pre_ = 0, post_ = 0;
  uint16_t trigger_index_ = 0;
  std::unique_ptr<platform::sync::semaphore> data_ready_;
  std::unique_ptr<usblib::StreamingCollection> reader_;
  usblib::Thread reader_thread_;
  usblib::Thread processor_;
  std::vector<uint16_t> pending_;  // kept values: whole frames go on, the rest is carried
  uint32_t countdown_ = 0;         // decimation: frames still to drop
  uint32_t position_ = 0;          // of the next raw value in its frame
  bool dropping_ = false;
  bool armed_ = false, fired_ = false;
  bool to_count_ = false;
  bool done_ = false;
  uint32_t pre_countdown_ = 0;
  uint64_t delivered_ = 0;
  uint32_t search_start_ = 0;
  bool searching_ = false;
};

}  // namespace telva
