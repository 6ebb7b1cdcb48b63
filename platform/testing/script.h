// Plays a ui driver script while this thread runs a modal call (a dialog
// and its nested loop carry out the script's actions), then checks that
// the whole script was done.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/ui/ui_driver.h"

namespace platform::testing {

template <typename Modal>
auto with_script(const std::string& script, Modal modal) -> decltype(modal()) {
  namespace driver = platform::ui::driver;
  EXPECT_TRUE(driver::start_script(script));
  auto finish = [&script] {
    for (int i = 0; i < 250 && driver::running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(driver::running()) << "script not finished:\n" << script;
  };
  if constexpr (std::is_void_v<decltype(modal())>) {
    modal();
    finish();
  } else {
    auto result = modal();
    finish();
    return result;
  }
}

}  // namespace platform::testing
