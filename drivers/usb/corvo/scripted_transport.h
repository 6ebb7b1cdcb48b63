// A transport for tests of the device classes: the receive loop of the
// shared transport fed with data packets by the test, and the commands
// it was given.
#pragma once
#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/usb/corvo/logger_device.h"
#include "sim/usb/corvo_unit.h"

namespace corvo {

class scripted_transport : public LoggerOperationManager {
 public:
  ~scripted_transport() override { Stop(); }
  void Stop() override {
    running_ = false;
    WaitStopped();
  }
  VeskStatus SendCommand(int command, uint8_t argument) override {
    bool was = false;
    std::unique_lock<std::mutex> queue;
    if (!BeginCommand(was, queue)) return error_;
    {
      std::lock_guard<std::mutex> g(m_);
      commands_.push_back({command, argument});
    }
    queue.unlock();
    EndCommand(command, argument, was);
    return error_;
  }
  void GetDriverVersion(uint32_t& major, uint32_t& minor) override { major = 2, minor = 5; }
  VeskStatus GetUsbVersion(float* out) override {
    *out = 1.1f;
    return 0;
  }
  VeskStatus ReadEeprom(uint8_t*, size_t, bool*) override { return 0; }
  VeskStatus WriteEeprom(uint8_t*) override { return 0; }
  VeskStatus AttachDevice(std::unique_ptr<usblib::UsbDevice>, uint16_t*) override { return 0; }
  VeskStatus SetIpDetails(int16_t*, const char*, uint16_t, uint16_t*) override { return 0; }
  VeskStatus GetIpDetails(int16_t*, char*, uint16_t*, uint16_t*) override { return 0; }

  // A packet of `input`'s sub-readings, twice: the first may be the one a
  // command drops.
  void feed_reading(int input, const std::array<int32_t, 4>& sub) {
    const auto p = sim::usb::corvo_logger::encode_packet(input, sub);
    feed(p);
    feed(p);
  }
  void feed(const std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> g(m_);
    packets_.push_back(packet);
  }
  // Waits (bounded) until every fed packet has been handled, then reads.
  VeskStatus wait_value(GenericLoggerDevice& d, int channel, int32_t* value) {
    for (int i = 0; i < 5000 && !drained(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return d.GetValue(channel, value, false);
  }
  bool drained() {
    std::lock_guard<std::mutex> g(m_);
    return packets_.empty() && in_receive_;
  }
  std::vector<std::pair<int, uint8_t>> commands() {
    std::lock_guard<std::mutex> g(m_);
    return commands_;
  }
  // A receive that never ends until the test lets it (a dead link that
  // blocks its reader).
  void block_receives(bool on) { blocked_ = on; }

 protected:
  size_t ReceivePacket(uint8_t* buffer) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (!blocked_ && !packets_.empty()) {
          std::copy(packets_.front().begin(), packets_.front().end(), buffer);
          const size_t n = packets_.front().size();
          packets_.pop_front();
          in_receive_ = false;
          return n;
        }
        in_receive_ = true;
      }
      if (!running_) return 0;
      if (command_pending_ && !blocked_) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool IsDataPacket(const uint8_t*, size_t n) override { return n == packet_size; }
  void IdlePass() override {
    {
      std::lock_guard<std::mutex> g(m_);
      in_receive_ = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void FinalStop() override {}

 private:
  std::mutex m_;
  std::deque<std::vector<uint8_t>> packets_;
  std::vector<std::pair<int, uint8_t>> commands_;
  bool in_receive_ = false;
  std::atomic<bool> blocked_{false};
};

}  // namespace corvo
