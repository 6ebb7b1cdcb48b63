// The Ethernet face of a Corvo or Wolde logger (sim/usb/corvo_unit.h): a
// unit on a loopback UDP socket at its address and listening port. It
// answers, to the sender of each datagram:
//   "fff"        its discovery answer: tag, " Mac:", 6 bytes, " Lock:",
//                1 byte (1 locked, 0 free), " Port:", 2 bytes high first,
//                "Serial:", the serial (from its calibration memory);
//   "lock" NUL   "Lock Success", "Lock Success (already locked to this
//                machine)" to the address that holds it (the holder's port
//                becomes the new one), "Lock:" and the byte 1 to any other;
// and, only from the holder's address and port:
//   "2"          "Eeprom=" and the 128-byte calibration memory;
//   "0" hz       mains, "Mains Changed";
//   "1" mask     channel mask, "Converting" when it enables an input (and
//                then 20-byte data packets to the holder), nothing for a stop;
//   "3"          unlock (conversion stops), no answer;
//   "4"          "Alive".
// Anything else, from anyone else, or from outside 127.0.0.0/8 is ignored
// as a unit ignores it; so is everything while the logger's Ethernet is
// off. While it runs it maps the platform's discovery ports and broadcast
// onto itself (platform/net), so a driver's discovery reaches it.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "sim/usb/corvo_unit.h"

namespace sim::net {

namespace pn = platform::net;

// The fixed port of discovery, both the unit's and the finder's.
constexpr uint16_t discovery_port = 23;

class corvo_ethernet {
 public:
  struct options {
    uint32_t ip = pn::loopback_ip;  // must be in 127.0.0.0/8
    uint16_t port = 0;              // 0: the logger's network-settings port
    bool map_discovery = true;      // put itself on the platform's port map
  };
  corvo_ethernet(std::shared_ptr<sim::usb::corvo_logger> logger, const options& o);
  explicit corvo_ethernet(std::shared_ptr<sim::usb::corvo_logger> logger)
      : corvo_ethernet(std::move(logger), options{}) {}
  ~corvo_ethernet();
  corvo_ethernet(const corvo_ethernet&) = delete;
  corvo_ethernet& operator=(const corvo_ethernet&) = delete;

  // Binds and starts answering on a thread of its own; false when the
  // address cannot be bound. stop() closes it (the unit is gone).
  bool start();
  void stop();
  // The unit leaves the network: it answers nothing and its socket closes,
  // but its port stays on the platform's port map, as its address stays
  // its own on a real network (a finder's probe of that port number is not
  // given the port the unit comes back to). start() brings it back.
  void leave();
  bool running() const { return running_; }
  pn::address address() const;  // where it listens
  sim::usb::corvo_logger& logger() { return *logger_; }

  // Faults.
  void silent(bool on) { silent_ = on; }               // takes datagrams, answers nothing, sends nothing
  void late(uint32_t ms) { late_ = ms; }               // each datagram it sends leaves ms later
  void garble_replies(int count) { garble_ = count; }  // the next datagrams sent with their first byte changed

  // Its lock.
  bool locked() const;
  pn::address holder() const;
  void lock_to(const pn::address& peer);  // as another computer holding it
  void release_lock();

  // What it took and what it ignored.
  std::vector<std::vector<uint8_t>> requests() const;  // datagrams it acted on, in order
  uint32_t ignored() const { return ignored_; }
  uint64_t packets_sent() const { return packets_; }

 private:
  struct outgoing {
    uint32_t due;
    std::vector<uint8_t> bytes;
    pn::address to;
  };
  void loop();
  void handle(const uint8_t* d, size_t n, const pn::address& from);
  void answer(std::vector<uint8_t> bytes, const pn::address& to);  // with m_ held
  void flush();
  std::vector<uint8_t> discovery_answer() const;                   // with m_ held

  std::shared_ptr<sim::usb::corvo_logger> logger_;
  options o_;
  mutable std::mutex m_;
  pn::udp_socket socket_;
  pn::address bound_{};
  std::thread thread_;
  std::atomic<bool> running_{false}, stop_{false}, silent_{false};
  bool mapped_ = false;  // its ports are on the platform's port map
  std::atomic<uint32_t> late_{0}, ignored_{0};
  std::atomic<int> garble_{0};
  std::atomic<uint64_t> packets_{0};
  bool locked_ = false;
  pn::address holder_{};
  std::vector<std::vector<uint8_t>> log_;
  std::deque<outgoing> out_;
};

}  // namespace sim::net
