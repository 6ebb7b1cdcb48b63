// The small dialogs shared across the application (about box, welcome and
// first-time dialogs, the busy dialog of long operations, information
// boxes), the window registry, the fatal-error exit and the guided tour.
// Everything here runs on the user-interface thread, except `fatal_error`,
// which any thread may call.
#pragma once
#include <string>

#include "app/core/ui_types.h"

// The ids of the window registry.
constexpr int window_registry_first = 1991;
constexpr int window_registry_last = 2101;

void dialogs_init();
void tour_init();
// Stores the window (nullptr clears the entry). An id outside
// 1991..2101 ends the program with fatal error 271.
void window_registry_set(int id, hwnd window);
// The window registered under the id, or nullptr (also for an id outside
// the registry).
hwnd window_registry_get(int id);

void about_box_show(hwnd owner);
// The welcome dialog (demo mode) and the first-time dialog.
void welcome_dialog_show(hwnd owner);
void first_time_dialog_show(hwnd owner);
// The folder of the executable, with its trailing separator.
std::string program_folder();

// The modeless busy dialog of long operations. A text id other than 0
// makes the dialog when there is none (clearing the abort flag) and shows
// the text (200 shows text 201); 0 closes it.
void busy_dialog_show(hwnd owner, int text_id);
void busy_dialog_set_text(int text_id);
void busy_dialog_enable_cancel(bool enable);
// Handles every waiting message of the thread; non-zero once the user
// pressed a key or Cancel, in which case a running recording has been
// stopped. A quit message ends the program with exit code 99.
int busy_dialog_poll();

void show_info_box(hwnd owner, int caption_id, int text_id);
void show_info_box_58(hwnd owner);

// Shows language text 185 with the code, closes every converter, drops the
// enumerated units and ends the process with exit code 99.
[[noreturn]] void fatal_error(int code);

// Opens the guided tour unless it is open already.
void tour_show(hwnd owner);
