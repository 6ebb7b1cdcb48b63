// The Sennet row's dialogs driven by the ui script on a row of its own (no
// unit needed).
#include <gtest/gtest.h>

#include "app/bindings/enumerated/sennet.h"
#include "app/core/datafile_test_util.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/sampling.h"
#include "platform/testing/script.h"
#include "platform/ui/ui_driver.h"

namespace {
}  // namespace
