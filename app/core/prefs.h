// Preferences: the user's settings of the installation, kept in "dqx.ini"
// of the per-user folder, read once at start-up into `prefs` (which the rest
// of the application reads directly) and written back one dialog at a time
// when the user confirms it. Every read and write of the preferences file
// selects it first and returns to the default profile file (the settings
// file last loaded or saved) afterwards, so preference keys never go into a
// settings file.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "app/core/ui_types.h"

// Colours are 0x00BBGGRR: blue * 65536 + green * 256 + red.
constexpr uint32_t rgb(unsigned red, unsigned green, unsigned blue) {
  return uint32_t(red) | (uint32_t(green) << 8) | (uint32_t(blue) << 16);
}

constexpr int colour_count = 17;
constexpr int custom_colour_count = 16;

// The drawing colours as the program is delivered.
inline constexpr std::array<uint32_t, colour_count> colour_defaults = {
    rgb(255, 255, 255), rgb(0, 0, 0),     rgb(223, 223, 223), rgb(0, 0, 0),     rgb(0, 255, 255),
    rgb(0, 0, 255),     rgb(255, 0, 0),   rgb(0, 255, 0),     rgb(255, 0, 255), rgb(0, 0, 0),
    rgb(0, 0, 255),     rgb(255, 0, 0),   rgb(0, 255, 0),     rgb(255, 0, 255), rgb(0, 0, 0),
    rgb(255, 255, 255), rgb(127, 127, 127),
};
// The custom colours of the colour chooser: light grey, the last one lighter.
inline constexpr std::array<uint32_t, custom_colour_count> custom_colour_defaults = {
    rgb(192, 192, 192), rgb(192, 192, 192), rgb(192, 192, 192), rgb(192, 192, 192),
    rgb(192, 192, 192), rgb(192, 192, 192), rgb(192, 192, 192), rgb(192, 192, 192),
    rgb(192, 192, 192), rgb(192, 192, 192), rgb(192, 192, 192), rgb(192, 192, 192),
    rgb(192, 192, 192), rgb(192, 192, 192), rgb(192, 192, 192), rgb(223, 223, 223),
};

struct preferences {
  // [General]
  bool first_time = true;              // FirstTime
  bool demo_mode = false;              // DemoMode
  bool auto_reconnection = false;      // AutoReconection
  int32_t auto_reconnection_time = 0;  // AutoReconectionTime, seconds
  int language_index = 0;              // row of the language table (Language)
  std::string user_name;               // UserName
  std::string trace_file;              // TraceFile

  // The default converter, and the one last chosen ([Converter]).
  int default_converter_type = 11;  // type code
  int default_converter_port = 1;
  int chosen_converter_type = 11;   // type code (Type holds its stored number)
  int16_t chosen_converter_port = 1;  // Port
  int16_t converter_selection = 0;    // Selection: 1 the default, 2 the chosen converter

  // [Preferences]
  std::array<uint32_t, colour_count> colours = colour_defaults;          // Colour0..16
  std::array<uint32_t, colour_count> factory_colours = colour_defaults;  // for the Defaults button
  std::array<uint32_t, custom_colour_count> custom_colours = custom_colour_defaults;  // CustomColour0..15
  bool beep_on_reading = false;   // BeepOnReading
  bool beep_on_lamp = true;       // BeepOnLamp
  bool beep_on_alarm = true;      // BeepOnAlarm
  int16_t quick_sample_ms = 1000; // QuickSampleMs
  bool allow_standby = false;     // AllowStandby
  bool fahrenheit = false;        // Fahrenheit
  bool allow_rerecord = true;     // AllowRerecord
  bool allow_pause = true;        // AllowPause
  int16_t temp_comp = 4;          // TempComp

  // [Socket]
  int16_t socket_port = 1050;     // Socket, 1000..10000
  int32_t socket_timeout = 1000;  // Timeout, ms, 100..60000
  bool socket_server = false;     // Server
  bool socket_client = false;     // Client
  bool minimise_traffic = false;  // MinimiseTraffic

  // From the system profile's [Intl].
  char decimal_separator = '.';       // sDecimal
  char time_separator = ':';          // sTime
  std::string short_date = "dd-MM-yy";  // sShortDate, at most 19 characters

  // The program's folder, with its trailing separator.
  std::string program_folder;
};
extern preferences prefs;

// Reads every preference (start-up, before the language module), opens the
// trace and sets the program folder from `program_folder`.
void prefs_load(const std::string& program_folder);
// The name of the trace file ([General] TraceFile, read by prefs_load).
std::string prefs_trace_file();
// The module code ("044", ...) and the help code ("en", ...) of the language.
const char* prefs_language_code();
const char* prefs_help_code();

void prefs_save_first_time(bool first_time);
// Writes the chosen converter: Type (its stored number), Port, Selection.
void prefs_save_converter_choice();
// The placement of a window under key `name` of section Window.
void prefs_save_placement(const char* name, hwnd window);
void prefs_restore_placement(const char* name, hwnd window, int show_command);

// Redraws every view (full: also their layout and contents); after a colour
// change and block captures.
void views_refresh_all(bool full);

// The preferences dialogs; each gives the value it ended with (0 cancelled).
int prefs_colours_dialog(hwnd owner);
int prefs_beeps_dialog(hwnd owner);
int prefs_temperature_dialog(hwnd owner);
int prefs_socket_dialog(hwnd owner);
int prefs_rerecord_dialog(hwnd owner);
int prefs_reconnect_dialog(hwnd owner);
