// For the program's tests: a fresh simulated bus with the drivers loaded
// from the build's program folder, and Corvo and Wolde loggers attached to
// it with the network settings they hold.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/net/net.h"
#include "platform/testing/fast_clock.h"
#include "sim/usb/corvo_unit.h"
#include "sim/usb/test_bus.h"

namespace ethernet::testing {

class logger_units : public sim::usb::test_bus {
 protected:
  void SetUp() override {
    sim::usb::test_bus::SetUp();
    platform::clock::set_source(&fast_);
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
  }
  void TearDown() override {
    platform::fs::set_program_folder("");
    platform::net::clear_port_map();
    sim::usb::test_bus::TearDown();
  }
  // A logger on the bus; the n-th attached has the MAC address ending in n.
  std::shared_ptr<sim::usb::corvo_unit> Attach(sim::usb::logger_kind kind, const std::string& serial, uint32_t ip,
                                               uint16_t port, bool on = true) {
    sim::usb::corvo_logger::options o;
    o.kind = kind;
    o.serial = serial;
    o.ip = ip;
    o.port = port;
    o.ethernet = on;
    o.mac = {0x00, 0x0C, 0x5E, 0x00, 0x00, uint8_t(units_.size() + 1)};
    auto m = std::make_shared<sim::usb::corvo_unit>(o);
    units_.push_back(sim::usb::corvo_unit::attach(*bus_, m));
    return m;
  }

  platform::testing::fast_clock fast_{5};
  std::vector<std::shared_ptr<sim::usb::unit>> units_;
};

}  // namespace ethernet::testing
