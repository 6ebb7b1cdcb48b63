// The "ethernet" family of a run's simulation file: Corvo and Wolde
// loggers answering on loopback UDP (corvo_ethernet.h).
//
//   ethernet NAME [model=corvo|wolde] [serial=TEXT] [ip=127.A.B.C] [port=N]
//       [mac=XX:XX:XX:XX:XX:XX] [level=N] [step=N] [period=MS]
//   at MS NAME detach | attach | silent on|off | late MS | garble N
//
// `port` is its listening port (5000 by default), `ip` a loopback address
// (127.0.0.1 by default); the platform's port map is set so that discovery
// reaches it. Input c reads as a USB logger's does (level x c, growing by
// step with each reading), a packet every `period` ms. `detach` takes it
// off the network, `attach` brings it back as a unit that has just
// started (lock free, nothing converting); `late` delays each datagram,
// `garble` spoils the next N it sends. Lines of other families are theirs.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/net/corvo_ethernet.h"

namespace sim::net {

struct ethernet_line {
  std::string name;
  sim::usb::corvo_logger::options logger;
  corvo_ethernet::options unit;
};

struct ethernet_event {
  uint32_t at_ms = 0;
  std::string name, action;  // detach, attach, silent, late, garble
  uint32_t value = 0;        // silent: 1 on, 0 off; late: ms; garble: count
};

struct ethernet_plan {
  std::vector<ethernet_line> units;
  std::vector<ethernet_event> events;
};

// False with a text naming the line when a line is not understood.
bool parse_ethernet_text(const std::string& text, ethernet_plan& plan, std::string& error);

// The running units of a plan and the thread of their events.
class ethernet_simulation {
 public:
  ~ethernet_simulation();
  static std::unique_ptr<ethernet_simulation> start(const ethernet_plan& plan);
  std::shared_ptr<corvo_ethernet> unit_named(const std::string& name) const;
  bool wait_for_events(uint32_t timeout_ms);

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace sim::net
