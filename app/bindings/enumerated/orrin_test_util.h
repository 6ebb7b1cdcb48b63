// What the enumerated bindings' tests share: the core's test state (a
// temporary per-user folder, the language module, the parameter table)
// with a fresh simulated USB bus, a clock twenty times faster than real
// time (the drivers' opens pause), the drivers found in the program folder,
// and simulated Telva/Orrin units to attach and detach.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bindings/enumerated/binding_test_util.h"
#include "app/bindings/enumerated/orrin.h"
#include "app/core/datafile_test_util.h"
#include "app/core/devices.h"
#include "app/core/params.h"
#include "platform/testing/fast_clock.h"
#include "platform/testing/temp_folder.h"
#include "platform/usb/kernel_driver.h"
#include "sim/usb/sim_usb.h"
#include "sim/usb/telva_unit.h"

namespace enumerated_testing {

class UnitTest : public datafile_testing::DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    platform::clock::set_source(&fast_);
    bus_ = sim::usb::bus::install();
  }
  void TearDown() override {
    device_close_all();
    for (int r = 0; r < converter_rows; ++r) orrin_device_close(r);
    orrin_device_drop_units();
    for (int r = 0; r < converter_rows; ++r) converter_row_clear(r);
    param_table_clear();
    sim::usb::bus::uninstall();
    bus_.reset();
    platform::usb::kernel::set_request_timeout(5000);
    if (saved_runtime_)
      setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    DataFileTest::TearDown();
  }

  // A unit of variant 3 (OrrinA) or 4 (OrrinB) on the bus.
  std::shared_ptr<sim::usb::telva_unit> attach(const std::string& serial, uint8_t variant = 4) {
    sim::usb::telva_unit::options o;
    o.variant = variant;
    o.serial = serial;
    auto m = std::make_shared<sim::usb::telva_unit>(o);
    plugged_.push_back({m, sim::usb::telva_unit::attach(*bus_, m)});
    return m;
  }
  void reattach(const std::shared_ptr<sim::usb::telva_unit>& m) {
    plugged_.push_back({m, sim::usb::telva_unit::attach(*bus_, m)});
  }
  void detach(const std::shared_ptr<sim::usb::telva_unit>& m) {
    for (auto it = plugged_.begin(); it != plugged_.end(); ++it)
      if (it->model == m) {
        bus_->detach(it->unit);
        plugged_.erase(it);
        return;
      }
  }

  platform::testing::temp_folder runtime_{"tarvel-usb"};
  platform::testing::fast_clock fast_{20};
  std::shared_ptr<sim::usb::bus> bus_;
  struct plugged {
    std::shared_ptr<sim::usb::telva_unit> model;
    std::shared_ptr<sim::usb::unit> unit;
  };
  std::vector<plugged> plugged_;
  std::optional<std::string> saved_runtime_;
};

}  // namespace enumerated_testing
