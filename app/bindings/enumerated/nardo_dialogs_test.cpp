// The oscilloscope rows' dialogs driven by the ui script on a stand-in unit.
#include <gtest/gtest.h>

#include "app/bindings/enumerated/nardo_test_util.h"
#include "app/core/lang.h"
#include "app/core/sampling.h"
#include "platform/testing/script.h"
#include "platform/ui/ui_driver.h"

namespace {

using platform::testing::with_script;
using ScopeDialogs = nardo_testing::ScopeTest;

TEST_P(ScopeDialogs, PlaceholderOpens) {
  units(unit_line("u1"));
  open_row(0, "u1");
}

INSTANTIATE_TEST_SUITE_P(Series, ScopeDialogs, ::testing::ValuesIn(nardo_testing::all_series),
                         [](const auto& info) { return nardo_testing::PrintToString(info.param); });

}  // namespace
