// Preferences: the user's settings of the installation, kept in "dqx.ini"
// of the per-user folder and read once at start-up.
#pragma once
#include <cstdint>
#include <string>

#include "app/core/ui_types.h"

struct preferences {
  bool first_time = true;        // [General] FirstTime
  bool demo_mode = false;        // [General] DemoMode
  bool allow_standby = false;    // [Preferences] AllowStandby
  int32_t quick_sample_ms = 1000;
  int default_converter_type = 11;  // type code of the default converter
  int chosen_converter_type = 11;   // type code of the converter last chosen
  std::string trace_file;        // [General] TraceFile
};
extern preferences prefs;

void prefs_load(const std::string& program_folder);
std::string prefs_trace_file();
void prefs_save_placement(const char* name, hwnd window);
void prefs_restore_placement(const char* name, hwnd window, int show_command);

int prefs_colours_dialog(hwnd owner);
int prefs_beeps_dialog(hwnd owner);
int prefs_temperature_dialog(hwnd owner);
int prefs_socket_dialog(hwnd owner);
int prefs_rerecord_dialog(hwnd owner);
int prefs_reconnect_dialog(hwnd owner);
