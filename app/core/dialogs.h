// The small dialogs shared across the application, the window registry and
// the fatal-error exit.
#pragma once
#include "app/core/ui_types.h"

void dialogs_init();
void tour_init();
void window_registry_set(int id, hwnd window);
hwnd window_registry_get(int id);
void welcome_dialog_show(hwnd owner);
void first_time_dialog_show(hwnd owner);
void show_info_box(hwnd owner, int caption_id, int text_id);
void about_box_show(hwnd owner);
void tour_show(hwnd owner);
// Shows language text 185 with the code, closes every converter, drops the
// enumerated units and ends the process with exit code 99.
[[noreturn]] void fatal_error(int code);
