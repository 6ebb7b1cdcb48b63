// Sampling settings: mode, interval and the predicates derived from them.
#pragma once
#include "app/core/ui_types.h"

int sampling_mode();
int sampling_time_units();
bool sampling_is_quick();
bool sampling_is_fast();
int sampling_interval_dialog(hwnd owner);
int recording_method_dialog(hwnd owner, int first_time);
