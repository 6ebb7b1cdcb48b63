// The per-user folder, the working settings file, and the file dialogs.
#pragma once
#include <string>

#include "app/core/ui_types.h"

extern std::string working_settings_file;  // the settings file of the working state
extern std::string start_folder;
extern std::string data_folder;

void userdir_create(const char* company, const char* application_id);
// Selects the working settings file "Recorder.dqy" of the per-user folder,
// or with the preferences flag the preferences file "dqx.ini".
void userdir_select_file(bool preferences);
// The working settings file becomes "PLAYER.DQY" of the per-user folder.
void userdir_select_player_settings();

void file_dialogs_init();
void file_open(hwnd owner, const char* name);
void file_open_from_command_line(const char* name);
void file_choose_recording(hwnd owner);
void file_save_as(hwnd owner);
void file_delete_dialog(hwnd owner);
