// The language module: every user text, dialog template, menu and
// accelerator table of the application, by number; and the help file.
#pragma once
#include <string>

#include "app/core/ui_types.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resources.h"

// Loads the module of the Language preference from the program folder, or
// the first one found there; false (after the message) when there is none.
bool lang_load_module();
void lang_free_module();
// The loaded module, or nullptr.
const platform::ui::resource_module* lang_module_handle();

// Copies text `id` into the buffer (at most size - 1 characters) and gives
// the number copied: 0 when the module has no such text.
int lang_load_string(char* buffer, int size, int id);
// The same as a string (at most `limit` characters).
std::string lang_text(int id, int limit = 255);

intptr_t lang_dialog_box(hwnd owner, platform::ui::dialog_proc proc, int template_id);
// A dialog of the module that only tells something (platform::ui::notice_box):
// with nobody to answer it, it is written out and ends by itself.
intptr_t lang_notice_box(hwnd owner, platform::ui::dialog_proc proc, int template_id, int text_item);
intptr_t lang_dialog_box_param(hwnd owner, platform::ui::dialog_proc proc, int template_id,
                               platform::ui::lparam init);
// A modeless dialog from the module's template, or nullptr.
hwnd lang_create_dialog(hwnd owner, platform::ui::dialog_proc proc, int template_id,
                        platform::ui::lparam init = 0);
int lang_message_box(hwnd owner, int text_id, const char* caption, uint32_t style);
int lang_message_box_ids(hwnd owner, int text_id, int caption_id, uint32_t style);

// Menus and accelerator tables of the module (nullptr when it has none).
hmenu lang_load_menu(int id);
const platform::ui::accelerator_table* lang_load_accelerators(int id);
bool lang_translate_accelerator(hwnd window, const platform::ui::accelerator_table* table,
                                const platform::ui::message& m);

// A module text used as a printf format. Module texts are outside input:
// the text is used as a format only when its conversions are exactly those
// the caller passes (`conversions` lists them in order, one letter each:
// "d" int, "u" unsigned, "l" long (%ld), "f" double, "s" text, "c" char);
// otherwise it is shown as plain text.
std::string lang_format(int text_id, const char* conversions, ...);
std::string format_checked(const std::string& format, const char* conversions, ...);

// Opens the help file at a topic index (139 contents, 140 index).
void help_show_topic(hwnd owner, int topic);
// The position of `word` in `text` without regard to case, or nullptr.
const char* text_find_nocase(const char* text, const char* word);
