// Acquisition modes and their sample buffers. A mode is what the operation
// manager's worker runs one step at a time: a block mode collects one
// triggered block per step, a streaming mode keeps a reader filling a chain
// of buffers from the data pipe and turns full buffers into samples. The
// library gives the bases and the buffers; the drivers give the steps.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/status.h"
#include "drivers/usblib/threads.h"

namespace platform::sync {
class semaphore;
}

namespace usblib {

// The highest channel number a mode reads calibration for.
constexpr int max_mode_channels = 32;

// The fields of a unit's settings record that the modes read.
struct ModeSettings {
  uint8_t active_channels = 0;
  std::array<uint16_t, max_mode_channels> channels{};        // channel numbers, 1 up
  std::array<int16_t, max_mode_channels + 1> offset{};       // by channel number
  std::array<uint16_t, max_mode_channels + 1> gain{};        // 16384 = 1.0
  uint8_t variant = 0;                                       // 4: calibrated 12-bit values
  uint16_t max_value = 4095;
  uint32_t method = 0;  // 0 single block, 1 windowed, 2 streaming
  bool trigger_enabled = false;
  bool trigger_direction = false;
  int16_t threshold[2] = {0, 0};
  uint32_t interval_us = 0;
  // Sample times all in microseconds (the pre-trigger part of their base
  // too); else that part is counted in nanoseconds.
  bool times_in_us = false;
  ModeSettings() { gain.fill(16384); }
};

// A ring of samples under its own lock: made for n samples it holds n + 4;
// a push into a full ring drops the oldest.
class SampleRingBuffer : public CriticalSectionLock {
 public:
  explicit SampleRingBuffer(uint32_t n);
  bool PushValues(const uint16_t* values, uint32_t n);
  void PushValue(uint16_t v);  // the caller holds the lock
  void PopOldest(uint16_t* values, uint32_t& n);
  void CopyNewest(uint16_t* values, uint32_t& n);
  void SkipValues(uint32_t& n);
  void AdvanceRead();
  void Reset();
  uint32_t Count();
  uint32_t Capacity() const { return uint32_t(slots_.size()); }

 private:
  std::vector<uint16_t> slots_;
  uint32_t oldest_ = 0;  // slot of the oldest sample
  uint32_t count_ = 0;
};

class IMode {
 public:
  explicit IMode(int32_t kind);
  virtual ~IMode();
  IMode(const IMode&) = delete;
  IMode& operator=(const IMode&) = delete;

  virtual void Collect() = 0;
  virtual void Stop() = 0;
  virtual VeskStatus Ready(int16_t* ready) = 0;
  virtual VeskStatus BusyStatus(int argument) = 0;
  virtual bool IsIdle() { return GetState() == 0; }
  virtual void ProcessData(int a, int b, int c) = 0;

  void SetOperationManager(OperationManager* m) { manager_ = m; }
  void SetCommandSet(void* commands) { commands_ = commands; }
  void SetOwner(ModeSettings* owner) { owner_ = owner; }

  // 13 for no samples, 2 when the ring cannot be made; else 0.
  VeskStatus AllocateBuffers(uint32_t n);
  bool SetState(uint16_t state, uint32_t timeout_ms);
  uint16_t GetState() const { return state_; }
  int32_t GetModeKind() const { return kind_; }
  void SetReady(bool ready) { ready_ = ready; }
  bool IsReady() const { return ready_; }
  VeskStatus ReadValues(uint16_t* values, uint32_t* count, uint16_t* overflow, int32_t* trigger);
  VeskStatus GetValues(uint16_t* values, double* times, uint32_t* count, uint16_t* overflow, int32_t* trigger);
  VeskStatus GetTriggerTimeOffset(int64_t* out);

  SampleRingBuffer* Ring() const { return ring_.get(); }
  uint32_t RingSize() const { return ring_size_; }
  void SetLastStatus(VeskStatus s) { last_status_ = s; }
  VeskStatus LastStatus() const { return last_status_; }
  void SetTriggerSets(uint32_t pre, uint32_t post) {
    pre_trigger_ = run_pre_trigger_ = pre;
    post_trigger_ = run_post_trigger_ = post;
  }
  // What a block step records about the trigger.
  void SetTriggerValues(bool seen, uint16_t before, uint16_t after, uint16_t position) {
    trigger_seen_ = seen;
    trigger_before_ = before;
    trigger_after_ = after;
    trigger_position_ = position;
    trigger_values_valid_ = true;
  }

 protected:
  OperationManager* manager_ = nullptr;
  void* commands_ = nullptr;
  ModeSettings* owner_ = nullptr;
  std::unique_ptr<SampleRingBuffer> ring_;
  uint32_t ring_size_ = 0;
  std::atomic<uint32_t> samples_collected_{0};
  uint32_t pre_trigger_ = 0, post_trigger_ = 0, run_pre_trigger_ = 0, run_post_trigger_ = 0;
  bool trigger_seen_ = false;
  uint16_t trigger_before_ = 0, trigger_after_ = 0, trigger_position_ = 0;
  bool trigger_values_valid_ = false;
  std::atomic<bool> ready_{false};
  std::unique_ptr<platform::sync::semaphore> state_lock_;
  std::atomic<uint16_t> state_{0};
  std::atomic<VeskStatus> last_status_{VESK_OK};
  int32_t kind_;
};

class BlockMode : public IMode {
 public:
  BlockMode() : IMode(2) {}
  VeskStatus BusyStatus(int) override { return VESK_NOT_SUPPORTED; }
};

struct BufferNode {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t sequence = 0;
  int32_t state = 0;  // 0 being filled or free, 1 full, 2 stop here
  bool mark = false;
  BufferNode* next = nullptr;
  BufferNode* previous = nullptr;
  uint16_t first_tag = 0xFFFF, second_tag = 0xFFFF;
};

// An ordered chain of buffers that a reader fills (the write cursor) and a
// mode processes (the read cursor); node states are read and written under
// the chain's lock.
class BufferChain {
 public:
  BufferChain() = default;
  ~BufferChain();
  BufferChain(const BufferChain&) = delete;
  BufferChain& operator=(const BufferChain&) = delete;

  BufferNode* Append(uint8_t* data, uint32_t size, bool owns_buffers);
  // Adds a node after the last one and closes the chain into a ring.
  BufferNode* AppendAfterCurrent(uint8_t* data, uint32_t size, bool owns_buffers);
  void RemoveHead();

  uint8_t* CurrentBuffer();
  BufferNode* ReadNode() const { return read_; }
  BufferNode* WriteNode() const { return write_; }
  bool AdvanceRead();
  bool AdvanceWrite();
  void SetReadState(int32_t s);
  int32_t GetReadState();
  void SetWriteState(int32_t s);
  int32_t GetWriteState();
  bool IsWriteMarked();
  void ResetWriteCursor() { write_ = first_; }
  void ResetReadCursor() { read_ = first_; }
  void MarkHead(bool flag);
  void AdvanceMark();
  uint32_t Count() const { return count_; }
  bool IsRing() const { return last_ && last_->next == first_; }

 private:
  void Delete(BufferNode* n);
  std::mutex m_;
  BufferNode* first_ = nullptr;
  BufferNode* last_ = nullptr;
  BufferNode* write_ = nullptr;
  BufferNode* read_ = nullptr;
  BufferNode* marked_ = nullptr;
  uint32_t sequence_ = 0;
  uint32_t count_ = 0;
  bool owns_buffers_ = false;
};

// The streaming reader: reads each free buffer of its chain in full from
// the data pipe and hands it on.
class StreamingCollection : public IRunnable {
 public:
  enum : int32_t { made = 0, running = 1, chain_done = 2, usb_error = 4, stop_asked = 5, stopped = 6 };
  StreamingCollection(OperationManager* manager, uint32_t read_length);

  void SetChain(BufferChain* chain) { chain_ = chain; }
  void SetDataReadySemaphore(platform::sync::semaphore* s) { data_ready_ = s; }
  void SetStopOnOverrun(bool on) { stop_on_overrun_ = on; }
  void SetHold(bool on) { hold_ = on; }
  int32_t GetState();
  void SetState(int32_t s);
  uint16_t GetError();
  void SetError(uint16_t e);
  uint32_t Run() override;
  // Asks the reader to stop, aborts its pending read, and returns when it ended.
  void Stop() override;
  bool HasExited() const { return exit_; }
  uint64_t BuffersRead() const { return buffers_read_; }

 private:
  std::atomic<bool> hold_{false};
  OperationManager* manager_;
  BufferChain* chain_ = nullptr;
  uint32_t read_length_;
  std::mutex state_m_, error_m_;
  int32_t state_ = made;
  std::atomic<bool> exit_{true};
  bool stop_on_overrun_ = false;
  uint16_t error_ = 0;
  platform::sync::semaphore* data_ready_ = nullptr;
  std::atomic<uint64_t> buffers_read_{0};
};

class StreamingMode : public IMode, public IRunnable {
 public:
  StreamingMode() : IMode(1) {}
  VeskStatus BusyStatus(int) override { return VESK_BUSY; }
  virtual void ReleaseBuffers() = 0;
  virtual bool HasStarted() = 0;
  // The mode's own thread: processes data until stopped.
  uint32_t Run() override;
  void SetPause(bool on) { pause_ = on; }
  bool IsFinished() const { return finished_; }

 protected:
  std::unique_ptr<BufferChain> chain_;
  std::vector<uint8_t> raw_;
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> pause_{false};
  std::atomic<bool> finished_{true};
  uint8_t counters_[20] = {};
};

}  // namespace usblib
