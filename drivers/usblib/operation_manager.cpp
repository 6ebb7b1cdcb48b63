/*
 * Finds and opens the unit, brings its firmware to the required version, and then carries
 * commands, replies and sample data while a worker thread drives the current mode. The open
 * functions try the kernel driver first and the generic one second, and leave the device pointer
 * empty when they return 0. After Start, a Step lets the worker run the mode's Collect once; Stop
 * only sets flags and needs one more Step to be noticed. The command_ semaphore can stay taken
 * from a command until its reply is read, so that no other command comes between them.
 */
#include "drivers/usblib/operation_manager.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "drivers/usblib/firmware.h"
#include "drivers/usblib/modes.h"
#include "drivers/usblib/vesk_usb_device.h"
#include "drivers/usblib/winusb_device.h"
#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"

namespace usblib {

namespace pk = platform::clock;
namespace ps = platform::sync;
namespace pc = platform::constants;

// ---- versions and settings ----

int FirmwareVersion::Compare(const FirmwareVersion& o) const {
  const uint8_t mine[4] = {a, b, c, d}, theirs[4] = {o.a, o.b, o.c, o.d};
  for (int i = 0; i < 4; ++i) {
    if (mine[i] > theirs[i]) return 1;
    if (mine[i] < theirs[i]) return -1;
  }
  return 0;
}

std::string FirmwareVersion::Text() const {
  char s[20];
  std::snprintf(s, sizeof s, "%d.%d.%d.%d", a, b, c, d);
  return s;
}

namespace {
// Guards the settings below. They are copied in and out under it, so a caller works on its own
// copy and holds no lock while it opens a unit.
std::mutex settings_mutex;
UnitFirmwareSettings settings;
}  // namespace

void SetUnitFirmwareSettings(const UnitFirmwareSettings& s) {
  std::lock_guard<std::mutex> g(settings_mutex);
  settings = s;
}

UnitFirmwareSettings GetUnitFirmwareSettings() {
  std::lock_guard<std::mutex> g(settings_mutex);
  return settings;
}

// ---- the manager ----

OperationManager::OperationManager() : worker_(std::make_unique<Thread>()) {
  try {
    command_ = std::make_unique<ps::semaphore>(1, 1);
    second_channel_ = std::make_unique<ps::semaphore>(1, 1);
  } catch (...) {
    command_.reset();
    // This throws a plain text pointer, so a handler for std::exception does not see it.
    throw "OutOfMemoryException";
  }
}

OperationManager::~OperationManager() {
  // The worker ends before anything it uses goes.
  if (thread_running_ || worker_->IsRunning()) {
    // Stop alone would leave the worker asleep on step_ and the Join without end. The Step after
    // it wakes the worker to see the flag.
    Stop();
    Step();
    worker_->Join(ps::infinite);
  }
  if (device_) {
    for (BulkOrInterruptEndpoint* e : {device_->CommandEndpoint(), device_->ReplyEndpoint(), device_->DataEndpoint()})
      if (e) e->ResetPipe(own_handle_index);
    device_.reset();
  }
}

VeskStatus OperationManager::AttachDevice(std::unique_ptr<UsbDevice> device, uint16_t release,
                                          uint16_t* unit_handle) {
  const UnitFirmwareSettings s = GetUnitFirmwareSettings();
  if (!device) {
    auto kernel = std::make_unique<VeskUsbDevice>();
    kernel->SetAlternateProductId(s.alternate_product_id);
    if (kernel->OpenProduct(s.product_id, release)) {
      device = std::move(kernel);
    } else {
      // The kernel driver's object goes before the generic driver is tried.
      kernel.reset();
      auto generic = std::make_unique<WinUsbDevice>();
      generic->SetAlternateProductId(s.alternate_product_id);
      if (generic->FindFreeDevice(MakerVendorId(), s.product_id) && generic->OpenProduct(s.product_id, release))
        device = std::move(generic);
    }
    if (!device) {
      if (unit_handle) *unit_handle = 0;
      return VESK_FIRMWARE_FAIL;
    }
  }
  device_ = std::move(device);
  // Handles are the device index plus one, so index 0 becomes handle 1 and 0 is left to mean that
  // no unit was opened.
  if (unit_handle) *unit_handle = static_cast<uint16_t>(device_->GetDeviceIndex() + 1);
  device_->OpenSecondHandle();
  for (BulkOrInterruptEndpoint* e : {device_->CommandEndpoint(), device_->ReplyEndpoint(), device_->DataEndpoint()})
    if (e) e->ResetPipe(device_->GetDeviceIndex());
  return VESK_OK;
}

void OperationManager::Start() {
  // The single count is used up by the first wait in Run. Start returns only after the worker has
  // passed that wait or has ended, so the first Step that follows is free to release the semaphore
  // again.
  step_ = std::make_unique<ps::semaphore>(1, 1);
  // The claim is held by the process, not by a thread: the worker keeps the
  // opener's claim, so no other process can take the unit in between.
  worker_->Start(this);
  while (!thread_running_ && worker_->IsRunning()) pk::sleep_ms(0);
}

void OperationManager::Step() {
  if (step_) step_->release();
}

uint32_t OperationManager::Run() {
  step_->wait();
  running_ = true;
  thread_running_ = true;
  for (;;) {
    step_->wait();
    // Read once per round, so a Stop that clears mode_ during Collect does not pull the pointer
    // away from this round.
    IMode* mode = mode_;
    if (!running_) {
      // Stop clears mode_ before running_, so the mode is mostly null here. One that was read just
      // before it was cleared is stopped at this place.
      if (mode) mode->Stop();
      break;
    }
    if (mode) mode->Collect();
  }
  thread_running_ = false;
  return 0;
}

void OperationManager::Stop() {
  // Cleared first, so a worker that sees running_ false on a later round finds no mode to touch.
  mode_ = nullptr;
  running_ = false;
}

void OperationManager::ReleaseCommandLock() { command_->release(); }

bool OperationManager::WriteCommand(const uint8_t* buffer, uint32_t length, bool keep_lock, bool second_channel) {
  BulkOrInterruptEndpoint* command = device_ ? device_->CommandEndpoint() : nullptr;
  uint16_t idle = 0;
  // Claims busy_ by turning 0 into 2. A failed exchange writes the value it found into idle, so
  // idle must go back to 0, or the next try would match a busy state.
  while (!busy_.compare_exchange_weak(idle, 2)) {
    idle = 0;
    pk::sleep_ms(0);
  }
  // Transfer takes a buffer it may write to, so it gets a copy and the caller's bytes stay const.
  std::vector<uint8_t> copy(buffer, buffer + length);
  // A second-channel command that keeps no lock has its own semaphore, so it need not wait for the
  // reply to a command that still holds command_.
  if (second_channel && !keep_lock) {
    second_channel_->wait();
    const uint32_t n = command ? command->Transfer(copy.data(), length, false, true) : 0;
    busy_ = 0;
    second_channel_->release();
    return n == length;
  }
  command_->wait();
  const uint32_t n = command ? command->Transfer(copy.data(), length, false, second_channel) : 0;
  busy_ = 0;
  // After a full write command_ stays taken, and the caller gives it back through ReadReply,
  // ReadData or ReleaseCommandLock. After a short write it is released here in spite of keep_lock,
  // so the caller must not release it again.
  if (keep_lock && n == length) return true;
  ReleaseCommandLock();
  return n == length;
}

bool OperationManager::WriteFourthPipe(const uint8_t* buffer, uint32_t length, bool keep_lock) {
  BulkOrInterruptEndpoint* out = device_ ? device_->SecondOutEndpoint() : nullptr;
  command_->wait();
  std::vector<uint8_t> copy(buffer, buffer + length);
  const uint32_t n = out ? out->Transfer(copy.data(), length, false, false) : 0;
  // The same lock rule as in WriteCommand: kept only after a full write.
  if (keep_lock && n == length) return true;
  ReleaseCommandLock();
  return n == length;
}

bool OperationManager::ReadReply(uint8_t* buffer, uint32_t length, bool release_lock) {
  BulkOrInterruptEndpoint* reply = device_ ? device_->ReplyEndpoint() : nullptr;
  const uint32_t n = reply ? reply->Transfer(buffer, length, false, false) : 0;
  // Released after a failed read too, so an error cannot leave later commands waiting. Only a
  // caller that holds the lock may ask for this.
  if (release_lock) ReleaseCommandLock();
  return n == length;
}

bool OperationManager::ReadData(uint8_t* buffer, uint32_t length, bool release_lock) {
  BulkOrInterruptEndpoint* data = device_ ? device_->DataEndpoint() : nullptr;
  const uint32_t n = data ? data->Transfer(buffer, length, false, false) : 0;
  if (release_lock) ReleaseCommandLock();
  return n == length;
}

bool OperationManager::AbortAllPipes() {
  if (!device_) return false;
  // In the loop AbortPipe stands before the && so that one failed pipe does not keep the next from
  // being aborted. The data endpoint is not in the list.
  bool ok = true;
  for (BulkOrInterruptEndpoint* e : {device_->ReplyEndpoint(), device_->CommandEndpoint(), device_->SecondOutEndpoint()})
    if (e) ok = e->AbortPipe(device_->GetDeviceIndex()) && ok;
  return ok;
}

bool OperationManager::ResetAllPipes() {
  if (!device_) return false;
  bool ok = false;
  for (BulkOrInterruptEndpoint* e : {device_->ReplyEndpoint(), device_->CommandEndpoint(), device_->SecondOutEndpoint()})
    if (e) ok = e->ResetPipe(device_->GetDeviceIndex());
  return ok;
}

VeskStatus OperationManager::GetUsbVersion(float* out) const {
  if (out) *out = 1.1f;
  return VESK_OK;
}

VeskStatus OperationManager::CheckFirmwareVersion() {
  if (!device_) return VESK_NOT_RESPONDING;
  bool update = false;
  FirmwareVersion scratch;
  return QueryFirmwareVersion(*device_, update, &scratch);
}

// ---- the open sequence ----

VeskStatus QueryFirmwareVersion(UsbDevice& device, bool& update_needed, FirmwareVersion* version) {
  update_needed = false;
  BulkOrInterruptEndpoint* command = device.CommandEndpoint();
  BulkOrInterruptEndpoint* reply = device.ReplyEndpoint();
  if (!command || !reply) return VESK_NOT_RESPONDING;
  uint8_t ask = 0x01;
  if (command->Transfer(&ask, 1, false, false) != 1) return VESK_NOT_RESPONDING;
  // The answer is read a packet at a time into room for a whole packet: a
  // read shorter than the packet the unit sends would overflow.
  uint8_t answer[2 * reply_packet_room] = {};
  // The answer has at least 8 bytes. If one stale byte arrives first, n is 1 and the second read
  // puts the real packet behind it, for 9 in all; the buffer has room for both.
  uint32_t n = reply->Transfer(answer, reply_packet_room, true, false);
  // A stale byte left over from before comes as a packet of its own.
  if (n > 0 && n < 8) n += reply->Transfer(answer + n, reply_packet_room, true, false);
  if (n < 8) return VESK_NOT_RESPONDING;
  const bool all_ff = answer[0] == 0xFF && answer[1] == 0xFF && answer[2] == 0xFF && answer[3] == 0xFF;
  if (all_ff || answer[0] > 1) {
    // Maybe a stale byte ahead of the answer: then the unit has one more
    // byte, already here or just behind. A firmware of 2.0 or later sends
    // none, and its answer is taken as it came.
    bool stale = n >= 9;
    uint8_t extra = answer[8];
    if (!stale) {
      // The short time-out holds only inside this block. A unit with nothing more to send costs
      // this brief wait and not a full one.
      platform::usb::kernel::timeout_scope brief(stale_byte_wait_ms);
      uint8_t more[reply_packet_room] = {};
      if (reply->Transfer(more, sizeof more, true, false) > 0) {
        stale = true;
        extra = more[0];
      }
    }
    if (stale) {
      // Shifts downwards, so each byte is read before it is overwritten: 7, 1, 2, 3 becomes 1, 2,
      // 3 and the extra byte.
      answer[0] = answer[1];
      answer[1] = answer[2];
      answer[2] = answer[3];
      answer[3] = extra;
    }
  }
  if (version) {
    *version = FirmwareVersion{answer[0], answer[1], answer[2], answer[3]};
    // Any difference asks for an update, a newer version as well as an older one. Without a
    // version pointer nothing is compared and the flag stays false.
    update_needed = version->Compare(GetUnitFirmwareSettings().required) != 0;
  }
  return VESK_OK;
}

bool FindDeviceOfType(UsbDevice& device, int type, bool include_unconfigured) {
  const uint16_t v = MakerVendorId();
  uint16_t release = 0;
  if (type == 1) {
    uint16_t product = pc::usb_pid_telva_older;
    device.SetAlternateProductId(pc::usb_pid_telva_older);
    return device.FindAndClassify(product, v, release, include_unconfigured) != 0;
  }
  if (type != 2) return false;
  const UnitFirmwareSettings s = GetUnitFirmwareSettings();
  device.SetAlternateProductId(s.alternate_product_id);
  bool present = device.FindFreeDevice(v, s.product_id);
  // A unit waiting in its boot loader shows another product id, and it counts only when the caller
  // includes unconfigured units.
  if (!present && include_unconfigured) present = device.FindFreeDevice(v, pc::usb_pid_bootloader);
  if (!present) return false;
  uint16_t product = s.product_id;
  if (device.FindAndClassify(product, v, release, include_unconfigured)) return true;
  // Set again so that the second try does not depend on what the first left in the variable.
  product = s.product_id;
  return device.FindAndClassify(product, v, release, include_unconfigured) != 0;
}

namespace {
void reset_three(UsbDevice& d) {
  for (BulkOrInterruptEndpoint* e : {d.CommandEndpoint(), d.ReplyEndpoint(), d.DataEndpoint()})
    if (e) e->ResetPipe(own_handle_index);
}
}  // namespace

// Returns 2 with the device open and ready, or 0 with the pointer emptied. failure is written only
// when the unit did not tell its version, so the caller should set it beforehand.
int PrepareUnitFirmware(std::unique_ptr<UsbDevice>& device, FirmwareVersion* version, VeskStatus* failure) {
  const UnitFirmwareSettings s = GetUnitFirmwareSettings();
  if (!device->OpenProduct(s.product_id, 0)) {
    device.reset();
    return 0;
  }
  reset_three(*device);
  // A unit already in its boot loader goes straight to the update and is not asked for a version.
  bool update = device->GetRelease() == stm32::bootloader_release;
  if (!update) {
    // A unit whose version is not known is not taken as the right one.
    const VeskStatus asked = QueryFirmwareVersion(*device, update, version);
    if (asked != VESK_OK) {
      platform::trace::line("usb: the unit did not tell its firmware version");
      if (failure) *failure = asked;
      device->Close();
      device.reset();
      return 0;
    }
  }
  if (update) {
    STM32_DFU dfu;
    dfu.SetFamily(s.page_family);
    bool ok = dfu.Update(*device, s.product_id, false, s.resource_id);
    if (ok) {
      bool still = false;
      // A finished download is not enough: the unit must answer again and now report exactly the
      // required version.
      ok = QueryFirmwareVersion(*device, still, version) == VESK_OK && !still;
    } else {
      platform::trace::line("usb: firmware update failed: " + dfu.LastError());
    }
    reset_three(*device);
    if (!ok) {
      device->Close();
      device.reset();
      return 0;
    }
  }
  return 2;
}

int OpenUnitDevice(std::unique_ptr<UsbDevice>& device, bool include_unconfigured, FirmwareVersion* version,
                   VeskStatus* failure) {
  try {
    device = std::make_unique<VeskUsbDevice>();
    bool found = FindDeviceOfType(*device, 2, include_unconfigured);
    if (!found) {
      device = std::make_unique<WinUsbDevice>();
      found = FindDeviceOfType(*device, 2, include_unconfigured);
    }
    device->SetDeviceType(2);
    device->CreateFirmwareDownloader();
    if (!found) {
      device.reset();
      return 0;
    }
    return PrepareUnitFirmware(device, version, failure);
  } catch (const char* text) {
    // Only this text means that there is no usable unit. Any other is thrown on unchanged.
    if (std::strcmp(text, "No firmware exception") == 0) {
      device.reset();
      return 0;
    }
    throw;
  }
}

bool IsWindowsVersionSupported() {
  const int major = WindowsMajorVersion(), minor = WindowsMinorVersion();
  // Versions 5.0 and 4.10 pass, while 4.9 and 3.51 do not.
  return major > 4 || (major > 3 && minor > 9);
}

}  // namespace usblib
