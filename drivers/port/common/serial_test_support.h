// What the serial driver tests share: a temporary per-user base (so the
// COM mapping and win.ini are the test's own), a fast clock, simulated
// loggers mapped to COM ports, and the driver loaded by file name.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "drivers/port/common/driver_loading.h"
#include "platform/dynlib/dynlib.h"
#include "platform/profile/profile.h"
#include "platform/serial/serial.h"
#include "platform/testing/fast_clock.h"
#include "platform/testing/pump.h"
#include "platform/testing/temp_folder.h"
#include "sim/serial/models.h"

namespace serial_test {

using port_test::driver;
using port_test::export_of;

// Waits in real time for a condition, at most `ms`.
template <typename F>
bool wait_for(F cond, int ms = 3000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The command bytes a logger hears from now on, once `n` have come (or
// the time is up), running the driver's poll pass meanwhile.
inline std::vector<uint8_t> next_commands(sim::serial::logger& l, size_t n, void (*poll)(), int ms = 3000) {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a command still on its way lands first
  l.clear_received();
  wait_for([&] {
    poll();
    return l.received().size() >= n;
  }, ms);
  auto rx = l.received();
  rx.resize(std::min(rx.size(), n));
  return rx;
}

// A recording's two threads on one port: `read` (a read export) runs on a
// thread of its own for `ms` of real time, as the sampling thread calls
// it, while this thread, which opened the port, takes its messages and so
// runs the driver's poll timer. The number of reads that gave true.
template <typename Read>
int reads_beside_the_timer(Read read, int ms = 300) {
  std::atomic<int> good{0};
  platform::testing::while_pumping([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (read()) ++good;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  return good;
}

// The clock runs ten times faster than real time: the open sequences'
// fixed waits shrink, and a logger still answers within a few real ms.
constexpr unsigned clock_scale = 10;

class fixture : public ::testing::Test {
 protected:
  explicit fixture(unsigned scale = clock_scale) : clock(scale), scale_(scale) {}
  void SetUp() override {
    setenv("TARVEL_HOME", home.path().c_str(), 1);
    platform::clock::set_source(&clock);
  }
  void TearDown() override {
    platform::clock::set_source(nullptr);
    unsetenv("TARVEL_HOME");
  }
  template <typename M>
  std::unique_ptr<sim::serial::logger> attach(int com, std::unique_ptr<M> m = std::make_unique<M>()) {
    auto l = std::make_unique<sim::serial::logger>(std::move(m));
    EXPECT_TRUE(l->ok());
    EXPECT_TRUE(l->map_to(com));
    return l;
  }
  // Real milliseconds for a wait of the driver's clock.
  int real_ms(int driver_ms) const { return int(driver_ms / scale_) + 1; }

  platform::testing::temp_folder home;
  platform::testing::fast_clock clock;
  unsigned scale_;
};

}  // namespace serial_test
