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

// ---- preferences ----

preferences prefs;

void prefs_load(const std::string&) {
  prefs = preferences{};
  const std::string file = userdir_path(platform::constants::company_folder, platform::constants::application_id) + "dqx.ini";
  prefs.trace_file = platform::profile::read_string(file, "General", "TraceFile", "");
  trace_open();
}
std::string prefs_trace_file() { return prefs.trace_file; }
void prefs_save_placement(const char*, hwnd) {}
void prefs_restore_placement(const char*, hwnd, int) {}
int prefs_colours_dialog(hwnd) { return 0; }
int prefs_beeps_dialog(hwnd) { return 0; }
int prefs_temperature_dialog(hwnd) { return 0; }
int prefs_socket_dialog(hwnd) { return 0; }
int prefs_rerecord_dialog(hwnd) { return 0; }
int prefs_reconnect_dialog(hwnd) { return 0; }

