// What the oscilloscope bindings' tests share: the core's test state with
// the stand-in driver of a series loaded beside the binding (the test's
// own hold keeps its simulated units while the binding frees and loads
// it), units from a simulation text, a row opened through the dispatch and
// the stand-in's signal to check readings against.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>

#include "app/bindings/enumerated/binding_test_util.h"
#include "app/bindings/enumerated/nardo.h"
#include "app/core/datafile_test_util.h"
#include "app/core/devices.h"
#include "app/core/params.h"
#include "platform/dynlib/dynlib.h"
#include "platform/testing/fast_clock.h"

namespace nardo_testing {

struct series {
  const char* name;  // "b" or "a"
  int type_code;
  int32_t variant;
  int32_t first_channel_source;
};

inline std::string PrintToString(const series& s) { return std::string(s.name) + std::to_string(s.variant); }

class ScopeTest : public datafile_testing::DataFileTest, public ::testing::WithParamInterface<series> {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    platform::clock::set_source(&fast_);
    auto r = platform::dynlib::load(std::string(TARVEL_BIN_DIR) + "/nardo" + GetParam().name + ".so");
    ASSERT_NE(r.lib, nullptr) << r.detail;
    lib_ = r.lib;
    converter_count = 1;
  }
  void TearDown() override {
    device_close_all();
    for (int r = 0; r < converter_rows; ++r) {
      nardob_device_close(r);
      nardoa_device_close(r);
    }
    nardob_device_drop_units();
    nardoa_device_drop_units();
    for (int r = 0; r < converter_rows; ++r) converter_row_clear(r);
    param_table_clear();
    if (lib_) {
      platform::dynlib::bind<void (*)()>(lib_, "tarvel_sim_stop")();
      platform::dynlib::free(lib_);
    }
    DataFileTest::TearDown();
  }

  int type() const { return GetParam().type_code; }
  scope_settings* rec(int row = 0) const {
    return type() == nardob_type_code ? nardob_record(row) : nardoa_record(row);
  }
  enumerated::binding& frame() const { return type() == nardob_type_code ? nardob_binding() : nardoa_binding(); }
  int source_of_channel(int c) const { return GetParam().first_channel_source + c; }

  // Units of this series from simulation-file lines ("NAME keys...").
  void units(const std::string& lines) {
    std::string text;
    size_t at = 0;
    while (at < lines.size()) {
      const size_t end = lines.find('\n', at);
      const std::string line = lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!line.empty()) text += (line.rfind("at ", 0) == 0 ? "" : std::string("nardo") + GetParam().name + " ") + line + "\n";
      if (end == std::string::npos) break;
      at = end + 1;
    }
    const std::string file = path("scope.sim");
    std::ofstream(file) << text;
    ASSERT_EQ(platform::dynlib::bind<int (*)(const char*)>(lib_, "tarvel_sim_load")(file.c_str()), 0) << text;
  }
  std::string unit_line(const std::string& name, const std::string& keys = "") const {
    return name + " variant=" + std::to_string(GetParam().variant) + " serial=" + name + " " + keys + "\n";
  }

  // Opens the unit of that serial into the row.
  void open_row(int row, const std::string& serial) {
    const int n = device_count_units(type());
    char text[80];
    bool opened = false;
    for (int i = 0; i < n; ++i)
      if (device_unit_serial(type(), i, text, sizeof text) && serial == text) {
        ASSERT_EQ(device_open_unit(type(), i, row, 0), 1);
        opened = true;
        break;
      }
    ASSERT_TRUE(opened) << serial << " among " << n;
    device_keep_units(type(), 1);
  }

  int add_measure(int row, int channel, int range, int kind, int32_t scan_us = 100000) {
    scope_settings* s = rec(row);
    char name[16];
    std::snprintf(name, sizeof name, "M%d", s->measures.count() + 1);
    const int p = define(name, "V", 4);
    s->measures.add(channel, range, kind, scan_us, p);
    s->restart_pending = 1;
    return p;
  }

  // The stand-in's signal of channel n in millivolts at time t.
  static double signal_mv(double amp, double freq, double dc, int n, double t, bool dc_coupled = true) {
    return (dc_coupled ? dc : 0) + amp * (n + 1) * std::sin(2 * std::numbers::pi * freq * (n + 1) * t);
  }

  platform::testing::fast_clock fast_{20};
  platform::dynlib::library* lib_ = nullptr;
};

inline const series all_series[] = {{"b", nardob_type_code, 306, 2}, {"a", nardoa_type_code, 2303, 1},
                                    {"a", nardoa_type_code, 2304, 1}};

}  // namespace nardo_testing
