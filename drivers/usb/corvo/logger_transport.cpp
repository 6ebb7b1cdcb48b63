/*
 * Runs a receive thread that takes 20-byte packets from the unit and appends them to one of four
 * queues, while callers copy readings out and send commands from their own threads. The base class
 * holds the loop and the hand-over; the USB and Ethernet classes supply receiving, sending and the
 * closing stop. A command first makes the loop go idle, then goes out under the queue lock and
 * settles whether conversion resumes. An error in the shared error state ends the loop. The unit
 * has to be attached before StartSession, and Stop has to come before it is freed.
 */
#include "drivers/usb/corvo/logger_transport.h"

#include <cstdio>
#include <cstring>

#include "drivers/usb/corvo/logger_device.h"
#include "platform/clock/clock.h"
#include "platform/trace/trace.h"

namespace corvo {

namespace pk = platform::clock;
using namespace usblib;

// ---- data packets ----

int32_t decodeGroupValue(const uint8_t b[4]) {
  // Bit 5 of the first byte set: a positive value in the 29 bits below;
  // clear: a negative one, whose first byte's top four bits are set.
  const uint8_t first = (b[0] & 0x20) ? uint8_t(b[0] & 0x1F) : uint8_t(b[0] | 0xF0);
  return int32_t(uint32_t(first) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
}

// Four groups of five bytes: a header with the queue in bits 2 and 3 and the sub-reading's index
// in bits 0 and 1, then the value. 0x0B is group 2, index 3. On false `reading` is unchanged, but
// `group` is already set.
bool decodePacket(const uint8_t p[packet_size], int& group, ChannelReading& reading) {
  group = (p[0] >> 2) & 3;
  for (int i = 1; i < 4; ++i)
    if (((p[5 * i] >> 2) & 3) != group) return false;
  reading = ChannelReading{};
  for (int i = 0; i < 4; ++i) reading.sub[p[5 * i] & 3] = decodeGroupValue(p + 5 * i + 1);
  return true;
}

// ---- the shared transport ----

LoggerOperationManager::LoggerOperationManager() = default;

// Derived classes must stop the loop in their own destructors: their ReceivePacket and FinalStop
// no longer exist when this one runs.
LoggerOperationManager::~LoggerOperationManager() {
  // The owner has stopped the receive thread; a body that still runs is
  // waited for before the queues go.
  running_ = false;
  if (thread_) thread_->Join(command_wait_ms + 1000);
  clearChannelQueues();
}

void LoggerOperationManager::IdlePass() { pk::sleep_ms(idle_poll_ms); }

void LoggerOperationManager::LockQueue(std::unique_lock<std::mutex>& queue) {
  queue = std::unique_lock<std::mutex>(queue_lock_, std::defer_lock);
  while (!queue.try_lock()) pk::sleep_ms(0);
}

uint32_t LoggerOperationManager::Run() {
  state_ = state_started;
  uint8_t buffer[packet_size];
  while (running_ && error_ == VESK_OK) {
    // state_idle is what BeginCommand waits for: it tells that the loop is not inside a receive.
    if (!converting_) {
      if (state_ != state_idle) state_ = state_idle;
      IdlePass();
      continue;
    }
    state_ = state_waiting;
    const size_t n = ReceivePacket(buffer);
    if (n == 0) {
      // Silence counts as a lost link only with no command pending; after a command it is
      // tolerated until the first packet comes.
      if (!command_pending_ && running_) {
        error_ = VESK_NOT_RESPONDING;
        platform::trace::line("corvo: the unit sent nothing: the link is lost");
      }
      continue;
    }
    state_ = state_handling;
    // Released at the end of each pass. A sender holds this lock until its command is out, so
    // nothing is queued meanwhile.
    std::unique_lock<std::mutex> queue;
    LockQueue(queue);
    // IsDataPacket must be asked first: the Ethernet version also clears alive_pending_, and that
    // has to happen even for a packet that is dropped after a command.
    if (IsDataPacket(buffer, n) && error_ == VESK_OK && !command_pending_) {
      int group = 0;
      ChannelReading r;
      if (decodePacket(buffer, group, r)) {
        auto& q = queues_[size_t(group)];
        if (q.size() >= queue_limit) q.pop_front();
        q.push_back(r);
      }
    }
    // Whatever arrived first after a command has been dropped, as it may still stem from the
    // earlier mask; the next packet counts again.
    command_pending_ = false;
  }
  // Comes before state_stopped, so a caller that sees that state knows the closing stop has been
  // tried.
  FinalStop();
  state_ = state_stopped;
  return 0;
}

VeskStatus LoggerOperationManager::StartSession() {
  // Set before the thread starts, or Run would leave its loop at once.
  running_ = true;
  thread_ = std::make_unique<Thread>(this);
  thread_->Start();
  while (state_ == state_stopped) pk::sleep_ms(0);
  return VeskStatus(state_.load());
}

void LoggerOperationManager::WaitStopped() {
  // Bounded: the receive loop sees the running flag within one receive.
  const uint32_t start = pk::tick_count();
  while (state_ != state_stopped && thread_ && thread_->IsRunning()) {
    if (pk::elapsed(start, pk::tick_count()) > command_wait_ms + receive_wait_ms) break;
    pk::sleep_ms(0);
  }
  if (thread_) thread_->Join(command_wait_ms + receive_wait_ms);
}

VeskStatus LoggerOperationManager::fetchChannelReadings(int group, std::vector<ChannelReading>& out) {
  if (error_ != VESK_OK) return error_;
  if (group < 1 || group > 4) return VESK_NO_SAMPLES_AVAILABLE;
  std::unique_lock<std::mutex> queue(queue_lock_, std::defer_lock);
  // Tries, briefly: the receive thread holds the lock only to append one
  // reading, so it is free again at once unless that thread was stopped
  // inside; the caller never waits for longer than fetch_wait_ms.
  const uint32_t start = pk::tick_count();
  for (int i = 0; !queue.try_lock(); ++i) {
    if (pk::elapsed(start, pk::tick_count()) >= fetch_wait_ms) return VESK_NO_SAMPLES_AVAILABLE;
    pk::sleep_ms(i < 64 ? 0 : 1);
  }
  auto& q = queues_[size_t(group - 1)];
  if (q.empty()) return VESK_NO_SAMPLES_AVAILABLE;
  // The copy is made before the mark, so the caller sees which readings are new to it;
  // filterReadings relies on that. The readings stay queued.
  for (ChannelReading& r : q) {
    out.push_back(r);
    r.reported = true;
  }
  return VESK_OK;
}

void LoggerOperationManager::clearChannelQueues() {
  std::lock_guard<std::mutex> g(queue_lock_);
  for (auto& q : queues_) q.clear();
}

// On true the conversion is paused and `queue` is locked: the caller sends, unlocks, then calls
// EndCommand. On false nothing is locked and the earlier conversion state is back. With the loop
// stopped and no error it goes ahead, so a command can go out with no session running.
bool LoggerOperationManager::BeginCommand(bool& was_converting, std::unique_lock<std::mutex>& queue) {
  was_converting = converting_;
  converting_ = false;
  command_pending_ = true;
  // Until the receive loop has seen that nothing converts; bounded, and
  // over at once when the link is lost or the thread has ended.
  const uint32_t start = pk::tick_count();
  while (state_ != state_idle) {
    if (error_ != VESK_OK || state_ == state_stopped) break;
    if (pk::elapsed(start, pk::tick_count()) > command_wait_ms) {
      error_ = VESK_NOT_RESPONDING;
      break;
    }
    pk::sleep_ms(0);
  }
  if (error_ != VESK_OK) {
    converting_ = was_converting;
    return false;
  }
  LockQueue(queue);
  return true;
}

void LoggerOperationManager::EndCommand(int command, uint8_t argument, bool was_converting) {
  // A mask with none of its low four bits set stops conversion: 0x11 converts, 0x00 does not.
  // Otherwise the loop would go on waiting for packets and take the silence for a lost link. Other
  // commands restore the earlier state.
  converting_ = command == command_mask ? (argument & 0x0F) != 0 : was_converting;
}

// ---- USB ----

void abortAndResetPipes(UsbDevice& d) {
  // The aborts are all issued before the first reset. An endpoint can be missing, hence the null
  // check; DataEndpoint() is in neither list.
  for (BulkOrInterruptEndpoint* e : {d.ReplyEndpoint(), d.CommandEndpoint(), d.SecondOutEndpoint()})
    if (e) e->AbortPipe(d.GetDeviceIndex());
  for (BulkOrInterruptEndpoint* e : {d.ReplyEndpoint(), d.CommandEndpoint(), d.SecondOutEndpoint()})
    if (e) e->ResetPipe(d.GetDeviceIndex());
}

OperationManagerUsb::~OperationManagerUsb() {
  // The receive thread uses device_ up to its final stop, so it has to end first.
  Stop();
  device_.reset();
}

void OperationManagerUsb::Stop() {
  running_ = false;
  WaitStopped();
}

bool OperationManagerUsb::Write(const uint8_t* bytes, uint32_t n) {
  // Callers must not hold command_lock_ already: the mutex is not recursive.
  std::lock_guard<std::mutex> g(command_lock_);
  BulkOrInterruptEndpoint* c = device_ ? device_->CommandEndpoint() : nullptr;
  return c && c->Transfer(const_cast<uint8_t*>(bytes), n, false, false) == n;
}

size_t OperationManagerUsb::ReceivePacket(uint8_t* buffer) {
  BulkOrInterruptEndpoint* d = device_ ? device_->DataEndpoint() : nullptr;
  if (!d) return 0;
  const uint32_t n = d->Transfer(buffer, packet_size, true, false);
  // A partial packet counts as nothing received, which Run can take for a lost link.
  return n == packet_size ? n : 0;
}

void OperationManagerUsb::FinalStop() {
  if (!device_) return;
  const uint8_t stop[2] = {0xC0, 0x00};
  Write(stop, sizeof stop);
  abortAndResetPipes(*device_);
}

VeskStatus OperationManagerUsb::SendCommand(int command, uint8_t argument) {
  if (!device_) return VESK_NOT_RESPONDING;
  bool was = false;
  std::unique_lock<std::mutex> queue;
  // The pipes are cleared before the receive thread is waited for.
  abortAndResetPipes(*device_);
  // Failures from here on show in the transport's error, not in the return value, which stays
  // VESK_OK.
  if (!BeginCommand(was, queue)) return VESK_OK;
  bool ok = true;
  if (command == command_mains) {
    const uint8_t c[4] = {0xC1, uint8_t(argument ? 1 : 0), 0, 0};
    // Held over the command and its one-byte answer. Write cannot be used here, since it takes the
    // same lock.
    std::lock_guard<std::mutex> g(command_lock_);
    BulkOrInterruptEndpoint* out = device_->CommandEndpoint();
    BulkOrInterruptEndpoint* in = device_->ReplyEndpoint();
    uint8_t reply[64];
    ok = out && in && out->Transfer(const_cast<uint8_t*>(c), 4, false, false) == 4 &&
         in->Transfer(reply, 1, true, false) == 1;
  } else {
    const uint8_t c[4] = {0xC0, argument, 0, 0};
    ok = Write(c, 4);
  }
  // Recorded before the queue is unlocked and conversion resumes, so the loop ends instead of
  // receiving again.
  if (!ok) error_ = VESK_NOT_RESPONDING;
  queue.unlock();
  EndCommand(command, argument, was);
  return VESK_OK;
}

void OperationManagerUsb::GetDriverVersion(uint32_t& major, uint32_t& minor) {
  DriverVersion v;
  if (device_) device_->GetDriverVersion(&v);
  major = v.major;
  minor = v.minor;
}

VeskStatus OperationManagerUsb::GetUsbVersion(float* out) {
  if (out) *out = 1.1f;
  return VESK_OK;
}

VeskStatus OperationManagerUsb::ReadEeprom(uint8_t* block, size_t length, bool* valid) {
  if (valid) *valid = false;
  if (!device_ || !block || length < eeprom_size) return VESK_NOT_RESPONDING;
  const VeskStatus s = readEepromOverUsb(*device_, command_lock_, block);
  if (valid) *valid = s == VESK_OK;
  return s;
}

VeskStatus OperationManagerUsb::WriteEeprom(uint8_t* block) {
  if (!device_ || !block) return VESK_NOT_RESPONDING;
  return writeEepromOverUsb(*device_, command_lock_, block);
}

VeskStatus OperationManagerUsb::AttachDevice(std::unique_ptr<UsbDevice> device, uint16_t* handle) {
  device_ = std::move(device);
  if (handle && device_) *handle = uint16_t(device_->GetDeviceIndex() + 1);
  return VESK_OK;
}

VeskStatus OperationManagerUsb::SetIpDetails(int16_t* enabled, const char* text, uint16_t length, uint16_t* port) {
  if (!text || !port || !enabled) return VESK_NULL_PARAMETER;
  uint8_t ip[4];
  const VeskStatus checked = parseUnitAddress(text, length, ip);
  if (checked != VESK_OK) return checked;
  if (*port == 23 || *port == 0) return VESK_INVALID_IP_PORT;
  // The second byte is 0x00 for on and 0xFF for off, the same sense in which GetIpDetails reads
  // its byte 6.
  const uint8_t set[8] = {0xC5, uint8_t(*enabled ? 0x00 : 0xFF), ip[0], ip[1], ip[2], ip[3],
                          uint8_t(*port & 0xFF), uint8_t(*port >> 8)};
  const uint8_t onoff = *enabled ? 0xC7 : 0xC8;
  if (!device_ || !Write(set, sizeof set) || !Write(&onoff, 1)) return VESK_NOT_RESPONDING;
  return VESK_OK;
}

VeskStatus OperationManagerUsb::GetIpDetails(int16_t* enabled, char* text, uint16_t* length, uint16_t* port) {
  if (!length) return VESK_NULL_PARAMETER;
  uint8_t r[64] = {};
  {
    std::lock_guard<std::mutex> g(command_lock_);
    BulkOrInterruptEndpoint* out = device_ ? device_->CommandEndpoint() : nullptr;
    BulkOrInterruptEndpoint* in = device_ ? device_->ReplyEndpoint() : nullptr;
    uint8_t ask = 0xC6;
    if (!out || !in || out->Transfer(&ask, 1, false, false) != 1 || in->Transfer(r, 7, true, false) != 7)
      return VESK_NOT_RESPONDING;
  }
  char address[16];
  std::snprintf(address, sizeof address, "%d.%d.%d.%d", r[0], r[1], r[2], r[3]);
  const size_t len = std::strlen(address);
  if (text && *length > 0) {
    // Cuts the text to the caller's room less the terminating zero. *length then becomes the size
    // the whole address needs, so an address of eight characters reports 9 even when only part of
    // it fitted.
    const size_t n = std::min<size_t>(len, *length - 1u);
    std::memcpy(text, address, n);
    text[n] = 0;
    if (port) *port = uint16_t(r[4] << 8 | r[5]);
  }
  if (enabled) *enabled = r[6] == 0 ? 1 : 0;
  *length = uint16_t(len + 1);
  return VESK_OK;
}

// ---- Ethernet ----

OperationManagerIp::~OperationManagerIp() {
  Stop();
  unit_.reset();
}

bool OperationManagerIp::startKeepAlive(std::unique_ptr<DiscoveredUnit> unit) {
  unit_ = std::move(unit);
  keep_alive_event_ = std::make_unique<platform::sync::event>(true, false);
  // Set, like the unit and the event, before the thread starts, because its loop reads them at
  // once.
  keep_alive_running_ = true;
  try {
    keep_alive_ = std::thread([this] { keepAliveLoop(); });
  } catch (...) {
    keep_alive_running_ = false;
    return false;
  }
  return true;
}

void OperationManagerIp::keepAliveLoop() {
  while (keep_alive_running_) {
    const bool signalled = keep_alive_event_->wait(keep_alive_ms) == platform::sync::wait_result::signalled;
    // The answer to the last keep-alive had a whole waiting period to arrive; IsDataPacket or
    // IdlePass clears the flag when it does.
    if (alive_pending_) {
      error_ = VESK_NOT_RESPONDING;
      platform::trace::line("corvo: the unit did not answer its keep-alive: the link is lost");
      return;
    }
    if (signalled) continue;
    // Set before sending: an answer that comes at once would otherwise clear the flag first and
    // leave it marked as pending afterwards.
    alive_pending_ = true;
    if (!unit_ || !unit_->Send("4", 1)) return;
  }
}

void OperationManagerIp::EndKeepAlive() {
  if (keep_alive_running_ || keep_alive_.joinable()) {
    // Cleared before the event is set, so the woken thread sees it and leaves. Must not run on the
    // keep-alive thread, which cannot join itself.
    keep_alive_running_ = false;
    if (keep_alive_event_) keep_alive_event_->set();
    if (keep_alive_.joinable()) keep_alive_.join();
  }
}

void OperationManagerIp::Stop() {
  running_ = false;
  EndKeepAlive();
  if (unit_ && unit_->socket_open) {
    unit_->Send("3", 1);
    unit_->locked = false;
  }
  // Every later send (the receive loop's final stop among them) finds the
  // socket closed; the socket itself goes once the receive thread is out.
  if (unit_) unit_->MarkClosed();
  WaitStopped();
  if (unit_) unit_->CloseSocket();
}

size_t OperationManagerIp::ReceivePacket(uint8_t* buffer) {
  if (!unit_) return 0;
  // Each datagram is read whole into room for a longer one, so that a long
  // reply is known as such and never taken for a data packet.
  uint8_t room[64];
  bool truncated = false;
  const long n = unit_->ReceiveFromUnit(room, sizeof room, receive_wait_ms, &running_, &truncated);
  if (n <= 0) return 0;
  std::memset(buffer, 0, packet_size);
  // Something came; one longer than a data packet is nothing usable.
  if (truncated || size_t(n) > packet_size) return 1;
  std::memcpy(buffer, room, size_t(n));
  return size_t(n);
}

bool OperationManagerIp::IsDataPacket(const uint8_t* buffer, size_t n) {
  switch (classifyReply(buffer, n)) {
    case reply_alive:
      alive_pending_ = false;
      return false;
    case reply_converting:
    case reply_mains:
      return false;
    default:
      // A data packet is exactly 20 bytes; a short, long or garbled reply is not one.
      return n == packet_size;
  }
}

void OperationManagerIp::IdlePass() {
  // While idle the receive loop does not call ReceivePacket, so the keep-alive answer is picked up
  // here; otherwise the link would be declared lost. This wait takes the place of the sleep below.
  if (alive_pending_ && unit_) {
    uint8_t room[64];
    const long n = unit_->ReceiveFromUnit(room, sizeof room, idle_poll_ms, &running_);
    if (n > 0 && classifyReply(room, size_t(n)) == reply_alive) alive_pending_ = false;
    return;
  }
  pk::sleep_ms(idle_poll_ms);
}

void OperationManagerIp::FinalStop() {
  const uint8_t stop[2] = {'1', 0};
  if (unit_) unit_->Send(stop, sizeof stop);  // fails quietly once the socket is closed
}

VeskStatus OperationManagerIp::SendCommand(int command, uint8_t argument) {
  bool was = false;
  std::unique_lock<std::mutex> queue;
  if (!BeginCommand(was, queue)) return error_;
  const uint8_t c[2] = {uint8_t(command == command_mains ? '0' : '1'), argument};
  if (!unit_ || !unit_->Send(c, sizeof c)) error_ = VESK_NOT_RESPONDING;
  queue.unlock();
  EndCommand(command, argument, was);
  // Unlike the USB class, this passes the link's error on to the caller.
  return error_;
}

VeskStatus OperationManagerIp::GetUsbVersion(float* out) {
  if (out) *out = 0.0f;
  return VESK_NOT_USB_TRANSPORT;
}

VeskStatus OperationManagerIp::ReadEeprom(uint8_t* block, size_t length, bool* valid) {
  bool ok = false;
  if (!unit_ || !block || length < eeprom_size) return VESK_NOT_RESPONDING;
  const VeskStatus s = readEepromOverIp(*unit_, block, ok);
  if (valid) *valid = ok;
  return s;
}

VeskStatus OperationManagerIp::GetIpDetails(int16_t* enabled, char* text, uint16_t* length, uint16_t* port) {
  if (!unit_) return VESK_OPERATION_FAILED;
  if (!text || !length || !port) return VESK_NULL_PARAMETER;
  const std::string& a = unit_->address_text;
  // Copied whole with its zero or not at all: an address of eight characters needs a *length of at
  // least 9.
  if (a.size() + 1 <= *length) std::memcpy(text, a.c_str(), a.size() + 1);
  *port = unit_->listening_port;
  if (enabled) *enabled = 1;
  return VESK_OK;
}

}  // namespace corvo
