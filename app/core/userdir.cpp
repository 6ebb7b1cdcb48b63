// Stand-in: replaced by the real module.
#include <cstdio>
#include <string>

#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/userdir.h"
#include "platform/fs/fs.h"
#include "platform/profile/profile.h"

namespace ui = platform::ui;

// ---- per-user folder and file dialogs ----

std::string working_settings_file;
std::string start_folder;
std::string data_folder;
namespace {
std::string user_folder;
}

std::string userdir_identifier_text(const app_identifier& g) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%x-%x-%x-", unsigned(g.data1), unsigned(g.data2),
                        unsigned(g.data3));
  for (uint8_t b : g.data4) n += std::snprintf(text + n, sizeof text - size_t(n), "%x", unsigned(b));
  return text;
}
std::string userdir_path(const char* company, const app_identifier& identifier) {
  return platform::fs::join(platform::fs::join(platform::fs::user_data_base(), company),
                            userdir_identifier_text(identifier)) + "/";
}
void userdir_create(const char* company, const app_identifier& identifier) {
  user_folder = userdir_path(company, identifier);
  platform::fs::make_folders(user_folder);
}
void userdir_select_file(const char*, const app_identifier&, bool preferences) {
  if (!preferences) working_settings_file = user_folder + "Recorder.dqy";
}
void userdir_select_player_settings(const char*, const app_identifier&) {
  working_settings_file = user_folder + "PLAYER.DQY";
}
void file_dialogs_init() {}
int file_open(hwnd, const char*) { return 0; }
void file_open_from_command_line(const char*, int) {}
int file_choose_recording(hwnd) { return 0; }
int file_save_as(hwnd) { return 0; }
int file_delete_dialog(hwnd) { return 0; }

