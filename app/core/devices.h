// Converter operations that the frame calls, each walking the open rows.
#pragma once
#include "app/core/ui_types.h"

void device_close_all();
void device_drop_all_units();
void device_request();
void device_collect();
void device_reconnect_lost();
void device_disconnect_all();
void converter_mark_resumed();
void deverror_register_class();
void converters_open_at_start(hwnd owner);
void converter_choice_dialog(hwnd owner);
// Asks every binding with temperature channels to re-label them after the
// temperature-unit preference changed.
void device_update_units();
