// Parameter scaling: a parameter's value rescaled by a table of points, an
// equation in X or a scaling file, applied when a value leaves the
// parameter table (samples, current values, alarms), never when a reading
// is stored.
#pragma once
#include <cstdint>

#include "app/core/ui_types.h"

struct param_record;

// Frees the record's old scaling object and builds a new one from its
// scale method and text; false when it cannot be built (no scaling then).
bool scaling_build(hwnd owner, param_record& record);
// The value through the parameter's scaling (unchanged without one).
float scaling_apply(float value, int param);
// The scaling dialog's procedure (template 2023); it works on the parameter
// edit copy (param_edit_copy).
intptr_t scaling_dialog(hwnd dlg, uint32_t msg, platform::ui::wparam wp, platform::ui::lparam lp);
