// The per-user folder with the files kept there, the current file name,
// and the file dialogs through which the user picks data, settings,
// scaling and picture files.
#pragma once
#include <string>

#include "app/core/ui_types.h"
#include "platform/project_constants.h"

using app_identifier = platform::constants::guid;

namespace platform::ui {
struct file_dialog;
}

extern std::string working_settings_file;  // the settings file the state is saved into at exit
extern std::string start_folder;           // the current folder at start-up
extern std::string data_folder;            // where the file dialogs open

// The identifier folder's name: Data1, Data2 and Data3 with "%x-%x-%x-",
// then the eight bytes of Data4 each with "%x".
std::string userdir_identifier_text(const app_identifier& identifier);

// Makes the per-user folder; false (with the reason) when it, or the
// company folder above it, belongs to another user or others can write it:
// such a folder is not used.
bool userdir_create(const char* company, const app_identifier& identifier, std::string* why = nullptr);
// The per-user folder's path, with its trailing separator.
void userdir_path(char* out, int size, const char* company, const app_identifier& identifier);
std::string userdir_path(const char* company, const app_identifier& identifier);
// With the flag: "dqx.ini" of the per-user folder becomes the current
// profile file; without: the working settings file is "Recorder.dqy" there.
void userdir_select_file(const char* company, const app_identifier& identifier, bool use_preferences);
// The working settings file becomes "PLAYER.DQY" of the per-user folder.
void userdir_select_player_settings(const char* company, const app_identifier& identifier);

void file_dialogs_init();
void file_filter_build(int filter);
int file_choose_recording(hwnd owner);
int file_open(hwnd owner, const char* name);
int file_choose_scaling(hwnd owner, char* path, int size);
int file_choose_picture(hwnd owner, char* name, int size);
int file_save_as(hwnd owner);
int file_delete_dialog(hwnd owner);
// The hook of the Explorer-style dialogs, called when the user picks filter
// entry `filter_index` (1-based) of the filter built last: the default
// extension becomes that entry's extension (none for the all-files entry),
// and a file-name field whose name has an extension gets that one instead.
void file_dialog_hook(platform::ui::file_dialog& d, int filter_index);
// The delete confirmation (template 2013) and the shortened path it shows.
intptr_t file_delete_dlgproc(hwnd dlg, uint32_t msg, platform::ui::wparam wp, platform::ui::lparam lp);
std::string file_delete_shorten_path(const std::string& path);
void file_name_step_number(char* name, int size, bool up);
void file_new_series_name();
int file_open_next_in_series();
int file_open_previous_in_series();
bool file_find_neighbour(char* name, int size, bool next);
const char* current_file_name();
void file_load_name_setting();
void file_save_name_setting();
// The restart file of the command line: becomes the current file name and
// is loaded as settings when it ends in ".dqy", opened as a data file when
// it ends in ".dqx" (without regard to case); an empty name reads the
// current file name from the settings.
void file_open_from_command_line(const char* name, int size);
