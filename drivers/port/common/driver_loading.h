// A port driver library loaded once per test program by file name, as the
// bindings load it, and its exports bound by their plain names.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/dynlib/dynlib.h"

namespace port_test {

inline platform::dynlib::library* driver(const char* file) {
  auto r = platform::dynlib::load(std::string(TARVEL_BIN_DIR) + "/" + file);
  EXPECT_NE(r.lib, nullptr) << r.detail;
  return r.lib;
}

template <typename F>
F export_of(platform::dynlib::library* lib, const char* name) {
  F f = platform::dynlib::bind<F>(lib, name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

}  // namespace port_test
