// The language module: every user text, menu and accelerator table of the
// application, by number; and the help file.
#pragma once
#include "app/core/ui_types.h"

struct accel_table;

bool lang_load_module();
void lang_free_module();
// Copies text `id` into the buffer (cut to size - 1); returns its length.
int lang_load_string(int id, char* buffer, int size);
hmenu lang_load_menu(int id);
accel_table* lang_load_accelerators(int id);
// True when the message is a key of the table and was sent as a command.
bool lang_translate_accelerator(hwnd window, accel_table* table, const platform::ui::message& m);
void help_show_topic(int topic);
