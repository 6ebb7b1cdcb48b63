// What the parallel-port driver tests share: the driver loaded by file
// name, a simulated board installed as the parallel-port back end with a
// unit model on LPT1 and a stepped counter, the simulated bus with an
// adapter for ports 101.., a fast clock and a temporary per-user base.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "drivers/port/common/driver_loading.h"
#include "platform/dynlib/dynlib.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/testing/fast_clock.h"
#include "platform/testing/temp_folder.h"
#include "sim/parallel/families/unit_model.h"
#include "sim/parallel/sim_parallel.h"
#include "sim/usb/parport_adapter.h"
#include "sim/usb/parport_families.h"

namespace parallel_test {

using port_test::driver;
using port_test::export_of;

// Real milliseconds a call took.
template <typename F>
int64_t real_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Whether an adapter that left the bus is found lost (its set-unit export
// refuses it) within `ms` real milliseconds.
inline bool lost_within(int16_t (*set_unit)(int16_t), int16_t port, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (set_unit(port)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class fixture : public ::testing::Test {
 protected:
  // Counter steps of the LPT port: a conversion, a counter read.
  static constexpr uint32_t step = 100, read_step = 10;

  void SetUp() override {
    setenv("TARVEL_HOME", home_.path().c_str(), 1);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);
    board_ = sim::parallel::board::install();
    lpt1()->set_counter(sim::parallel::counter_mode::stepped, 1000, step, read_step);
    bus_ = sim::usb::bus::install();
  }
  void TearDown() override {
    close_all();
    platform::sysinfo::set_version({});  // a test may have reported the older family
    if (unit_) bus_->detach(unit_);
    unit_.reset();
    adapter_.reset();
    sim::usb::bus::uninstall();
    sim::parallel::board::uninstall();
    if (saved_) setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TARVEL_HOME");
  }
  // The driver's close of every port a test may have opened.
  virtual void close_all() = 0;

  std::shared_ptr<sim::parallel::lpt_port> lpt1() { return board_->port(1); }
  void plug(const std::shared_ptr<sim::parallel::unit_model>& m) { sim::parallel::unit_model::attach(*lpt1(), m); }

  // An adapter on the bus (adapter 1, port 101) running `release`, with
  // the unit model behind it.
  std::shared_ptr<sim::usb::ppadapter> plug_adapter(uint16_t release,
                                                    const std::shared_ptr<sim::parallel::unit_model>& m,
                                                    uint16_t product = sim::usb::ppadapter_ids::adapter) {
    sim::usb::ppadapter::options o;
    o.product = product;
    o.release = release;
    o.replug_ms = 200;
    adapter_ = std::make_shared<sim::usb::ppadapter>(o);
    if (m) adapter_->set_family(sim::usb::behind_adapter(m));
    unit_ = sim::usb::ppadapter::attach(*bus_, adapter_);
    return adapter_;
  }

  platform::testing::temp_folder home_{"tarvel-parallel"};
  std::optional<std::string> saved_;
  platform::testing::fast_clock_scope clock_{20};
  std::shared_ptr<sim::parallel::board> board_;
  std::shared_ptr<sim::usb::bus> bus_;
  std::shared_ptr<sim::usb::ppadapter> adapter_;
  std::shared_ptr<sim::usb::unit> unit_;
};

}  // namespace parallel_test
