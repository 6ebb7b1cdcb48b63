// What the serial bindings' tests share: the core's test set-up (per-user
// folder, language module, parameter table), a clock that runs four times
// faster than real time, simulated loggers mapped to COM ports, the drivers
// loaded by file name from the program folder, and a request loop that
// pumps the drivers' poll timers as the program's message loop does.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/bindings/classic/serial_loggers.h"
#include "app/core/convtable.h"
#include "app/core/datafile_test_util.h"
#include "app/core/devices.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "platform/clock/clock.h"
#include "platform/testing/fast_clock.h"
#include "platform/testing/script.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"
#include "sim/serial/models.h"

namespace serial_binding_testing {

class SerialBindingTest : public datafile_testing::DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    platform::clock::set_source(&clock_);
    prefs.fahrenheit = false;
  }
  void TearDown() override {
    platform::ui::driver::stop();
    device_close_all();
    param_table_clear();
    loggers_.clear();
    prefs.fahrenheit = false;
    DataFileTest::TearDown();
  }

  // A simulated logger on COM `com`, kept for the test.
  template <typename M>
  sim::serial::logger& attach(int com, std::unique_ptr<M> m = std::make_unique<M>()) {
    loggers_.push_back(std::make_unique<sim::serial::logger>(std::move(m)));
    sim::serial::logger& l = *loggers_.back();
    EXPECT_TRUE(l.ok());
    l.set_time_scale(clock_scale);  // reply windows are in the driver's (fast) milliseconds
    EXPECT_TRUE(l.map_to(com));
    return l;
  }

  // Opens row `row` as the converter type on the port; converter_count covers it.
  int open(int row, int type_code, int port) {
    if (converter_count < row + 1) converter_count = row + 1;
    return device_open(row, type_code, port);
  }

  // The program's message loop: the drivers' poll timers run from it.
  static void pump() {
    platform::ui::message m;
    while (platform::ui::peek_message(m)) platform::ui::dispatch_message(m);
  }

  // Runs sampling passes (with the message loop between them) until the
  // condition holds, at most `ms` real milliseconds.
  // Long enough for a slow cycle on a loaded machine; a healthy run ends early.
  static bool request_until(const std::function<bool()>& cond, int ms = 15000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pump();
      device_request();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // A healthy logger answering late in its windows: once its channels have
  // their first readings, a whole cycle more passes (the driver's cycle
  // count moves again) without any of them reading invalid.
  static void expect_no_invalid_over_a_cycle(const std::vector<int>& params, const int32_t& last_cycle) {
    const auto all_valid = [&] {
      for (int p : params)
        if (!param_slot(p) || !param_slot(p)->reading_valid) return false;
      return true;
    };
    ASSERT_TRUE(request_until(all_valid, 20000)) << "no first readings";
    const int32_t first = last_cycle;
    int went_invalid = 0;
    EXPECT_TRUE(request_until([&] {
      for (int p : params)
        if (invalid(p)) went_invalid = p;
      return went_invalid != 0 || last_cycle != first;
    }, 20000)) << "the cycle count did not move";
    EXPECT_EQ(went_invalid, 0) << "parameter " << went_invalid << " read invalid within a healthy cycle";
  }

  // A parameter's last reading equals `want` (to within `tolerance`).
  static bool reads(int param, float want, float tolerance = 0.005f) {
    const param_record* r = param_slot(param);
    return r && r->reading_valid && std::abs(r->last_reading - want) <= tolerance;
  }
  static bool invalid(int param) {
    const param_record* r = param_slot(param);
    return r && !r->reading_valid && r->last_reading == READING_INVALID;
  }

  // A parameter for a channel, as its dialog would define it.
  static int define_param(const char* name, const char* units = "x") {
    param_range range;
    std::snprintf(range.units, sizeof range.units, "%s", units);
    range.width = 7;
    range.places = 2;
    range.max = 100;
    int n = 0;
    EXPECT_EQ(param_define(range, 0, name, n), 1);
    return n;
  }

  template <typename Modal>
  static auto run_dialog(const std::string& script, Modal modal) {
    return platform::testing::with_script(script, modal);
  }

  static constexpr unsigned clock_scale = 4;
  platform::testing::fast_clock clock_{clock_scale};
  std::vector<std::unique_ptr<sim::serial::logger>> loggers_;
};

}  // namespace serial_binding_testing
