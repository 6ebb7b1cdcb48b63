// The per-unit operation manager: it owns the unit's device, runs the
// unit's current acquisition mode on a worker thread one step at a time,
// and makes each command/reply exchange on the unit's pipes whole, whatever
// thread asks. Beside it the open sequence of the STM32-based drivers:
// search on both back ends, firmware check and update, attach.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "drivers/usblib/status.h"
#include "drivers/usblib/threads.h"
#include "drivers/usblib/usb_device.h"

namespace platform::sync {
class semaphore;
}

namespace usblib {

class IMode;

// Four numbers a.b.c.d, compared part by part from a.
struct FirmwareVersion {
  uint8_t a = 0, b = 0, c = 0, d = 0;
  // 1, 0 or -1 (-1: this one is smaller).
  int Compare(const FirmwareVersion& other) const;
  std::string Text() const;  // "a.b.c.d"
  bool operator==(const FirmwareVersion& o) const { return Compare(o) == 0; }
};

// What a driver's open sequence works with (orrin's values by default).
struct UnitFirmwareSettings {
  uint16_t product_id = 0x100C;
  uint16_t alternate_product_id = 0x1805;
  int page_family = 0;  // 0: 1024-byte pages, 1: 2048
  FirmwareVersion required{1, 5, 7, 0};
  int resource_id = 116;
};
void SetUnitFirmwareSettings(const UnitFirmwareSettings& s);
UnitFirmwareSettings GetUnitFirmwareSettings();

class OperationManager : public IRunnable {
 public:
  // Raises the text "OutOfMemoryException" when its semaphores cannot be made.
  OperationManager();
  // Ends the worker first (it is waited for), then resets the pipes and
  // deletes the device.
  ~OperationManager() override;

  // With no device: the kernel back end, then the generic one, each opened
  // with OpenProduct(product, release); 4 and handle 0 when neither opens.
  // Then handle := device index + 1, the second handle, and the command,
  // reply and data pipes reset.
  VeskStatus AttachDevice(std::unique_ptr<UsbDevice> device, uint16_t release, uint16_t* unit_handle);
  // Starts the worker; returns when it runs.
  void Start();
  void SetMode(IMode* mode) { mode_ = mode; }
  IMode* GetMode() const { return mode_; }
  // Lets the worker run one step.
  void Step();
  uint32_t Run() override;
  void Stop() override;

  bool WriteCommand(const uint8_t* buffer, uint32_t length, bool keep_lock, bool second_channel = false);
  bool WriteFourthPipe(const uint8_t* buffer, uint32_t length, bool keep_lock);
  bool ReadReply(uint8_t* buffer, uint32_t length, bool release_lock);
  bool ReadData(uint8_t* buffer, uint32_t length, bool release_lock);
  bool AbortAllPipes();
  bool ResetAllPipes();
  VeskStatus GetUsbVersion(float* out) const;
  VeskStatus CheckFirmwareVersion();

  UsbDevice* GetDevice() const { return device_.get(); }
  bool IsWorkerRunning() const { return thread_running_; }

 private:
  void ReleaseCommandLock();

  std::atomic<IMode*> mode_{nullptr};
  std::unique_ptr<UsbDevice> device_;
  std::atomic<uint16_t> busy_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> thread_running_{false};
  std::unique_ptr<Thread> worker_;
  std::unique_ptr<platform::sync::semaphore> step_;
  std::unique_ptr<platform::sync::semaphore> command_;
  std::unique_ptr<platform::sync::semaphore> second_channel_;
};

// ---- the open sequence ----

// Room for one packet of the reply pipe, and how long the version query
// waits for a stale byte's partner that may not come (ms).
constexpr uint32_t reply_packet_room = 64;
constexpr uint32_t stale_byte_wait_ms = 100;

// Asks the unit's firmware version (command 0x01, 8 bytes back; a stale byte
// ahead of the answer is dropped by taking one more, when there is one). 7
// when the unit does not answer in full; else 0, with the version stored and
// update_needed set when it differs from the required one in either direction.
VeskStatus QueryFirmwareVersion(UsbDevice& device, bool& update_needed, FirmwareVersion* version);
// Type 1: the older product; type 2: the driver's product (and, with
// include_unconfigured, its bootloader identity).
bool FindDeviceOfType(UsbDevice& device, int type, bool include_unconfigured);
// 2 when a unit is open, configured and at the required version (the device
// is handed out); 0 otherwise, with `failure` (when given) set to the status
// of a unit that was found but did not answer its version query.
int OpenUnitDevice(std::unique_ptr<UsbDevice>& device, bool include_unconfigured, FirmwareVersion* version,
                   VeskStatus* failure = nullptr);
int PrepareUnitFirmware(std::unique_ptr<UsbDevice>& device, FirmwareVersion* version, VeskStatus* failure = nullptr);
bool IsWindowsVersionSupported();

}  // namespace usblib
