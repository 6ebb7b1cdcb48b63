// A test fixture for a USB driver library loaded by file name from the
// program folder, as any program loads it: the simulated bus, a fast clock
// (the opens' pauses pass at ten times speed), the exports bound by name,
// the Telva units attached, and the look into what a unit was told.
#pragma once
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/dynlib/dynlib.h"
#include "platform/fs/fs.h"
#include "platform/testing/fast_clock.h"
#include "sim/usb/telva_unit.h"
#include "sim/usb/test_bus.h"

namespace sim::usb {

// Binds a library's exports one by one; `all` says whether every one was found.
struct export_binder {
  platform::dynlib::library* lib;
  bool all = true;
  template <class F>
  void operator()(F& f, const char* name) {
    f = platform::dynlib::bind<std::remove_reference_t<decltype(f)>>(lib, name);
    all = all && f;
  }
};

// The exports of one driver: Bind(export_binder&) names them.
template <class Exports>
struct driver_library : Exports {
  platform::dynlib::library* lib = nullptr;
  const char* file = nullptr;
  // Loads the file named here, or again the one loaded before.
  bool Load(const char* name = nullptr) {
    if (name) file = name;
    if (!file) return false;
    lib = platform::dynlib::load(file).lib;
    if (!lib) return false;
    export_binder b{lib};
    this->Bind(b);
    return b.all;
  }
  void Free() {
    if (lib) platform::dynlib::free(lib);
    lib = nullptr;
  }
};

template <class Library>
class driver_test : public test_bus {
 protected:
  using bytes = std::vector<uint8_t>;
  explicit driver_test(const char* file) : file_(file) {}
  void SetUp() override {
    test_bus::SetUp();
    platform::clock::set_source(&fast_);
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
    ASSERT_TRUE(lib_.Load(file_));
  }
  void TearDown() override {
    lib_.Free();
    platform::fs::set_program_folder("");
    test_bus::TearDown();
  }
  std::shared_ptr<telva_unit> AttachTelva(const telva_unit::options& opt) {
    auto m = std::make_shared<telva_unit>(opt);
    units_.push_back(telva_unit::attach(*bus_, m));
    return m;
  }
  // True once `ready` says so, within `ms` of real time.
  template <class Ready>
  static bool WaitFor(Ready ready, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The last command with this code, or nothing.
  static bytes Last(const std::vector<bytes>& log, uint8_t code) {
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (!it->empty() && (*it)[0] == code) return *it;
    return {};
  }
  static bool Has(const std::vector<bytes>& log, const bytes& c) {
    return std::find(log.begin(), log.end(), c) != log.end();
  }

  const char* file_;
  platform::testing::fast_clock fast_{10};
  Library lib_;
  std::vector<std::shared_ptr<unit>> units_;
};

}  // namespace sim::usb
