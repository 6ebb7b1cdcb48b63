// The transports of an open Corvo or Wolde unit: on USB the unit's pipes,
// over Ethernet its connection. Each runs a receive thread that turns the
// unit's 20-byte data packets into readings queued per channel group
// (at most 15 each), sends the channel-mask and mains commands without
// disturbing that thread, watches the link (over Ethernet with a keep-alive
// every 3000 ms) and serves the calibration-memory, version and network
// settings requests. The error word becomes VESK_NOT_RESPONDING once the
// link is lost and stays so.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/usb/corvo/ethernet_protocol.h"
#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/threads.h"
#include "drivers/usblib/usb_device.h"
#include "platform/sync/sync.h"

namespace corvo {

using usblib::VeskStatus;

constexpr size_t packet_size = 20;
constexpr size_t queue_limit = 15;
constexpr uint32_t keep_alive_ms = 3000;
constexpr uint32_t idle_poll_ms = 50;
// The longest a command waits for the receive thread to let it through,
// and the longest a receive over Ethernet waits for the unit's next datagram.
constexpr uint32_t command_wait_ms = 5000;
constexpr uint32_t receive_wait_ms = 5000;
// The longest a reader tries for the queue lock.
constexpr uint32_t fetch_wait_ms = 50;

enum TransportState { state_stopped = 0, state_started, state_idle, state_waiting, state_handling };
enum Command { command_mains = 0, command_mask = 1 };

struct ChannelReading {
  std::array<int32_t, 4> sub{};
  bool reported = false;
};

// Aborts, then resets, the unit's reply, command and fourth pipes (never the data pipe).
void abortAndResetPipes(usblib::UsbDevice& device);

// The 32-bit value of a 5-byte group's bytes 1 to 4.
int32_t decodeGroupValue(const uint8_t four[4]);
// A data packet's channel group (0 to 3) and its reading; false when its
// groups disagree on the channel group.
bool decodePacket(const uint8_t packet[packet_size], int& group, ChannelReading& reading);

class LoggerOperationManager : public usblib::IRunnable {
 public:
  LoggerOperationManager();
  ~LoggerOperationManager() override;

  uint32_t Run() override;  // the receive loop
  void Stop() override = 0;
  virtual VeskStatus SendCommand(int command, uint8_t argument) = 0;
  int GetState() const { return state_; }
  void SetState(int s) { state_ = s; }
  virtual void GetDriverVersion(uint32_t& major, uint32_t& minor) = 0;
  virtual VeskStatus GetUsbVersion(float* out) = 0;
  virtual VeskStatus ReadEeprom(uint8_t* block, size_t length, bool* valid) = 0;
  virtual VeskStatus WriteEeprom(uint8_t* block) = 0;
  virtual VeskStatus AttachDevice(std::unique_ptr<usblib::UsbDevice> device, uint16_t* handle) = 0;
  VeskStatus StartSession();
  virtual VeskStatus SetIpDetails(int16_t* enabled, const char* text, uint16_t length, uint16_t* port) = 0;
  virtual VeskStatus GetIpDetails(int16_t* enabled, char* text, uint16_t* length, uint16_t* port) = 0;

  // Copies every queued reading of channel group 1 to 4, oldest first, to
  // `out` and marks them reported: the error word, 0, or
  // VESK_NO_SAMPLES_AVAILABLE when the group has none (or its queue stays
  // busy for fetch_wait_ms).
  VeskStatus fetchChannelReadings(int group, std::vector<ChannelReading>& out);
  void clearChannelQueues();

  VeskStatus Error() const { return error_; }
  void SetError(VeskStatus e) { error_ = e; }
  bool Converting() const { return converting_; }
  const std::string& TypeText() const { return type_text_; }
  void SetTypeText(const std::string& t) { type_text_ = t.substr(0, 19); }
  void SetRequiredFirmware(const usblib::FirmwareVersion& v) { required_ = v; }
  const usblib::FirmwareVersion& RequiredFirmware() const { return required_; }
  // Tests hold it to show a reader that never waits for it.
  std::mutex& QueueLock() { return queue_lock_; }

 protected:
  // One receive while converting: the bytes (0 when nothing usable came).
  virtual size_t ReceivePacket(uint8_t* buffer) = 0;
  // Whether a received datagram is a data packet (the Ethernet replies are handled here).
  virtual bool IsDataPacket(const uint8_t* buffer, size_t n) = 0;
  // A pass of the idle loop (nothing converting): waits about 50 ms.
  virtual void IdlePass();
  // After the loop: tells the unit to stop converting.
  virtual void FinalStop() = 0;

  // The start of a command: converting cleared, the receive thread idle
  // and the queue lock held (false, with the error word 7, when the thread
  // does not get there within command_wait_ms).
  bool BeginCommand(bool& was_converting, std::unique_lock<std::mutex>& queue);
  void EndCommand(int command, uint8_t argument, bool was_converting);
  // Yields until the receive thread has ended (bounded).
  void WaitStopped();
  void LockQueue(std::unique_lock<std::mutex>& queue);

  std::atomic<bool> running_{false};
  std::atomic<int> state_{state_stopped};
  std::atomic<VeskStatus> error_{0};
  std::atomic<bool> command_pending_{false};
  std::atomic<bool> converting_{false};

 private:
  std::array<std::deque<ChannelReading>, 4> queues_;
  std::mutex queue_lock_;
  std::unique_ptr<usblib::Thread> thread_;
  std::string type_text_;
  usblib::FirmwareVersion required_;
};

class OperationManagerUsb : public LoggerOperationManager {
 public:
  ~OperationManagerUsb() override;
  void Stop() override;
  VeskStatus SendCommand(int command, uint8_t argument) override;
  void GetDriverVersion(uint32_t& major, uint32_t& minor) override;
  VeskStatus GetUsbVersion(float* out) override;
  VeskStatus ReadEeprom(uint8_t* block, size_t length, bool* valid) override;
  VeskStatus WriteEeprom(uint8_t* block) override;
  VeskStatus AttachDevice(std::unique_ptr<usblib::UsbDevice> device, uint16_t* handle) override;
  VeskStatus SetIpDetails(int16_t* enabled, const char* text, uint16_t length, uint16_t* port) override;
  VeskStatus GetIpDetails(int16_t* enabled, char* text, uint16_t* length, uint16_t* port) override;

  usblib::UsbDevice* Device() const { return device_.get(); }
  std::mutex& CommandPipeLock() { return command_lock_; }

 protected:
  size_t ReceivePacket(uint8_t* buffer) override;
  bool IsDataPacket(const uint8_t*, size_t n) override { return n == packet_size; }
  void FinalStop() override;

 private:
  // Writes on the command pipe under its lock; false unless all went.
  bool Write(const uint8_t* bytes, uint32_t n);
  std::unique_ptr<usblib::UsbDevice> device_;
  std::mutex command_lock_;
};

class OperationManagerIp : public LoggerOperationManager {
 public:
  ~OperationManagerIp() override;
  void Stop() override;
  VeskStatus SendCommand(int command, uint8_t argument) override;
  void GetDriverVersion(uint32_t& major, uint32_t& minor) override { major = 1, minor = 0; }
  VeskStatus GetUsbVersion(float* out) override;
  VeskStatus ReadEeprom(uint8_t* block, size_t length, bool* valid) override;
  VeskStatus WriteEeprom(uint8_t*) override { return usblib::VESK_NOT_SUPPORTED; }
  VeskStatus AttachDevice(std::unique_ptr<usblib::UsbDevice>, uint16_t*) override { return usblib::VESK_OK; }
  VeskStatus SetIpDetails(int16_t*, const char*, uint16_t, uint16_t*) override { return usblib::VESK_NOT_SUPPORTED; }
  VeskStatus GetIpDetails(int16_t* enabled, char* text, uint16_t* length, uint16_t* port) override;

  // Takes the connection and starts the keep-alive thread; false when it cannot run.
  bool startKeepAlive(std::unique_ptr<DiscoveredUnit> unit);
  DiscoveredUnit* Connection() const { return unit_.get(); }

 protected:
  size_t ReceivePacket(uint8_t* buffer) override;
  bool IsDataPacket(const uint8_t* buffer, size_t n) override;
  void IdlePass() override;
  void FinalStop() override;

 private:
  void keepAliveLoop();
  void EndKeepAlive();

  std::unique_ptr<DiscoveredUnit> unit_;
  std::thread keep_alive_;
  std::atomic<bool> keep_alive_running_{false};
  std::unique_ptr<platform::sync::event> keep_alive_event_;
  std::atomic<bool> alive_pending_{false};
};

}  // namespace corvo
