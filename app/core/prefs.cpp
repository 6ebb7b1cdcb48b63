/*
 * Keeps the program's settings in one shared structure and mirrors them in a profile file.
 * prefs_load has to run first: it fills the structure from the file, with fallbacks for missing or
 * unusable values, and the dialogs and accessors then work from memory. Most dialogs copy settings
 * into their controls when they open, and on OK copy them back to memory first and then to the
 * file. The colours dialog instead stores each change at once. File access takes place while a
 * small scope object keeps the right profile file current, so that object must be alive around the
 * reads and writes.
 */
#include "app/core/prefs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/core/convtable.h"
#include "app/core/devices.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/profile_helpers.h"
#include "app/core/reconnect.h"
#include "app/core/userdir.h"
#include "platform/profile/profile.h"
#include "platform/project_constants.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

// The single copy in memory that the dialogs, the loader and the savers here share. Changing a
// field does not reach the file by itself; a matching profile write is needed.
preferences prefs;

namespace {

// Pairs the code stored under the "Language" key with the code that prefs_help_code returns for
// the same language.
struct language_row {
  const char* module_code;
  const char* help_code;
};
// prefs.language_index is a position in this table, and row 0 is the fallback for an unknown code.
// Stored "049" matches row 4, so the help code becomes "de".
constexpr language_row language_code_table[] = {
    {"044", "en"}, {"033", "fr"}, {"046", "se"}, {"034", "es"}, {"049", "de"}, {"039", "it"},
};
constexpr int language_count = int(std::size(language_code_table));

// The preferences file is current for the life of the object; the default
// profile file is current again afterwards.
class preferences_file {
 public:
  // Which profile file is current is state outside this object. Do not create a second one while
  // the first is alive: the inner destructor would switch the file back, and later writes in the
  // outer scope would go elsewhere.
  preferences_file() {
    userdir_select_file(platform::constants::company_folder, platform::constants::application_id, true);
  }
  ~preferences_file() { profile_select_file(""); }
  // A copy would run the destructor a second time and switch the file back while the original is
  // still in use.
  preferences_file(const preferences_file&) = delete;
  preferences_file& operator=(const preferences_file&) = delete;
};

constexpr const char* general = "General";
constexpr const char* converter = "Converter";
constexpr const char* preferences_section = "Preferences";
constexpr const char* socket = "Socket";
constexpr const char* window = "Window";

// Both prefs_load and the socket dialog use these limits. The upper port limit must stay within
// int16_t, the type the port is cast to.
constexpr int16_t socket_port_low = 1000, socket_port_high = 10000;
constexpr int32_t socket_timeout_low = 100, socket_timeout_high = 60000;
constexpr int32_t reconnect_time_low = 1, reconnect_time_high = 86400;

// Drops the top byte so that only the three colour bytes remain; a stored -1 becomes 0x00FFFFFF.
uint32_t as_colour(int32_t stored) { return uint32_t(stored) & 0x00FFFFFFu; }

// Builds the numbered key for one colour, for example "Colour" and 3 give "Colour3". The buffer
// holds 31 characters, and a longer stem would be cut short, making different numbers share a key.
std::string colour_key(const char* stem, int n) {
  char key[32];
  std::snprintf(key, sizeof key, "%s%d", stem, n);
  return key;
}

// The caller must hold a preferences_file and pass an index below colour_count, as neither is
// checked here.
void write_colour(int n) {
  profile_write_long(preferences_section, colour_key("Colour", n).c_str(), int32_t(prefs.colours[size_t(n)]));
}

// Writes the whole set, changed or not, and relies on the caller's preferences_file.
void write_custom_colours() {
  for (int n = 0; n < custom_colour_count; ++n)
    profile_write_long(preferences_section, colour_key("CustomColour", n).c_str(),
                       int32_t(prefs.custom_colours[size_t(n)]));
}

// Narrows to 16 bits without a range check, so a caller that needs limits has to apply them
// itself, as prefs_load does for the converter selection.
int16_t read_short(const char* section, const char* key, int16_t def) {
  return int16_t(profile_read_int(section, key, def));
}

// Only state 1 counts as ticked; any other state reads as false.
bool checked(hwnd dlg, int id) { return ui::button_state(dlg, id) == 1; }

void help_button(hwnd dlg, int topic) { help_show_topic(dlg, topic); }

// ---- the dialogs ----

constexpr int swatch_first = 1001, swatch_last = 1015;

// The drawing code takes its colours from prefs, so invalidating the controls is enough to show
// new ones. An id with no control in the dialog is skipped.
void repaint_swatches(hwnd dlg) {
  for (int id = swatch_first; id <= swatch_last; ++id)
    if (hwnd swatch = ui::dialog_item(dlg, id)) ui::invalidate(swatch);
}

// The chooser edits local copies. The custom colours are kept even after a cancel, while the
// chosen colour is kept only when accepted. The preferences file is selected after the chooser has
// closed, so it is not current while the user is choosing.
void choose_swatch_colour(hwnd dlg, int n) {
  uint32_t colour = prefs.colours[size_t(n)];
  std::array<uint32_t, 16> custom = prefs.custom_colours;
  const bool accepted = ui::choose_colour(dlg, colour, custom);
  prefs.custom_colours = custom;
  preferences_file file;
  if (accepted) {
    prefs.colours[size_t(n)] = colour & 0x00FFFFFFu;
    write_colour(n);
  }
  // The chooser may have changed the custom colours either way.
  write_custom_colours();
  if (accepted) repaint_swatches(dlg);
}

// Restores the colours from the factory set that prefs_load filled. Of the custom colours only
// slot 15 is reset; the others keep what the user mixed.
void colours_defaults(hwnd dlg) {
  prefs.colours = prefs.factory_colours;
  prefs.custom_colours[15] = rgb(223, 223, 223);
  {
    // The inner scope ends file access before the swatches are repainted.
    preferences_file file;
    for (int n = 0; n < colour_count; ++n) write_colour(n);
    profile_write_long(preferences_section, "CustomColour15", int32_t(prefs.custom_colours[15]));
  }
  repaint_swatches(dlg);
}

// Handles drawing and clicks for the swatches. Control ids map to colours by their distance from
// swatch_first, so id 1003 is colours[2]. Returning 1 marks a message as handled, 0 leaves it to
// the default handling.
intptr_t colours_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_initdialog: return 1;
    case ui::msg_drawitem: {
      // Each swatch: a rectangle filled with its colour inside a dark frame.
      const int id = int(ui::loword(wp));
      const auto* item = reinterpret_cast<const ui::draw_item*>(lp);
      // Other owner-drawn controls and incomplete draw requests are left alone, which also keeps
      // the colour index below from going negative.
      if (id < swatch_first || id > swatch_last || !item || !item->dc) return 0;
      platform::gdi::dc& dc = *item->dc;
      const ui::rect r = item->area;
      // The button face colour fills the whole area first, so the two-pixel margin around the
      // framed rectangle does not show old pixels.
      dc.fill_rect(r, platform::gdi::solid_brush(ui::colour_button_face));
      dc.select_pen(platform::gdi::pen{platform::gdi::ps_solid, 0, platform::gdi::rgb(0, 0, 0)});
      dc.select_brush(platform::gdi::solid_brush(prefs.colours[size_t(id - swatch_first)] & 0x00FFFFFFu));
      dc.rectangle(r.left + 2, r.top + 2, r.right - 2, r.bottom - 2);
      return 1;
    }
    case ui::msg_command: {
      const int id = ui::loword(wp);
      // Swatch ids are tested as a range before the switch, which deals with the single buttons.
      if (id >= swatch_first && id <= swatch_last) {
        choose_swatch_colour(dlg, id - swatch_first);
        return 1;
      }
      switch (id) {
        case 901: colours_defaults(dlg); return 1;
        case ui::id_ok:
        case ui::id_cancel:
          // The changes are stored already; both take effect at once.
          views_refresh_all(true);
          ui::end_dialog(dlg, 1);
          return 1;
        case 900:
        case 1038: help_button(dlg, 29); return 1;
        default: return 0;
      }
    }
    default: return 0;
  }
}

// The tick boxes are read only on OK, so a cancel leaves both prefs and the file as they were.
intptr_t beeps_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::check_button(dlg, 101, prefs.beep_on_reading);
      ui::check_button(dlg, 102, prefs.beep_on_lamp);
      ui::check_button(dlg, 103, prefs.beep_on_alarm);
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ui::id_ok: {
          prefs.beep_on_reading = checked(dlg, 101);
          prefs.beep_on_lamp = checked(dlg, 102);
          prefs.beep_on_alarm = checked(dlg, 103);
          {
            preferences_file file;
            profile_write_bool(preferences_section, "BeepOnReading", prefs.beep_on_reading);
            profile_write_bool(preferences_section, "BeepOnLamp", prefs.beep_on_lamp);
            profile_write_bool(preferences_section, "BeepOnAlarm", prefs.beep_on_alarm);
          }
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: help_button(dlg, 43); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

constexpr int temperature_list = 109;

intptr_t temperature_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      // Fills the list from strings 169 to 170 and selects by position: 0 when fahrenheit is
      // false, 1 when it is true. The OK branch depends on the same order.
      combo_fill_string_range(dlg, temperature_list, 169, 170, prefs.fahrenheit ? 1 : 0);
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ui::id_ok:
          // Any result other than position 1 turns Fahrenheit off.
          prefs.fahrenheit = combo_get_sel(dlg, temperature_list) == 1;
          {
            preferences_file file;
            profile_write_bool(preferences_section, "Fahrenheit", prefs.fahrenheit);
          }
          // Called after the new unit is in prefs and on file, so code it reaches that reads the
          // setting sees the new value.
          device_update_units();
          ui::end_dialog(dlg, 1);
          return 1;
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: help_button(dlg, 44); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

// Opens with the current socket settings and stores them on OK. Numbers outside the limits do not
// keep this dialog open, unlike the one for reconnection.
intptr_t socket_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::check_button(dlg, 901, prefs.socket_server);
      ui::check_button(dlg, 102, prefs.socket_client);
      ui::check_button(dlg, 104, prefs.minimise_traffic);
      dlg_set_int(dlg, 101, prefs.socket_port);
      dlg_set_long(dlg, 103, prefs.socket_timeout);
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ui::id_ok: {
          prefs.socket_server = checked(dlg, 901);
          prefs.socket_client = checked(dlg, 102);
          prefs.minimise_traffic = checked(dlg, 104);
          // The helper works on an int while the field is 16 bits wide, so the value passes
          // through a local that starts as the present port. After clamping, at most 10000 is cast
          // back.
          int port = prefs.socket_port;
          dlg_get_int_clamped(port, dlg, 101, socket_port_low, socket_port_high);
          prefs.socket_port = int16_t(port);
          // Out of range is stored at the nearer limit.
          dlg_get_long_checked(prefs.socket_timeout, dlg, 103, socket_timeout_low, socket_timeout_high);
          {
            preferences_file file;
            profile_write_int(socket, "Socket", prefs.socket_port);
            profile_write_long(socket, "Timeout", prefs.socket_timeout);
            profile_write_bool(socket, "Server", prefs.socket_server);
            profile_write_bool(socket, "Client", prefs.socket_client);
            profile_write_bool(socket, "MinimiseTraffic", prefs.minimise_traffic);
          }
          // The box is shown after the file scope has closed, so the preferences file is not left
          // current while the user reads it.
          show_info_box(dlg, 286, 285);
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: help_button(dlg, 102); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

intptr_t rerecord_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::check_button(dlg, 201, prefs.allow_rerecord);
      ui::check_button(dlg, 202, prefs.allow_pause);
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ui::id_ok:
          prefs.allow_rerecord = checked(dlg, 201);
          prefs.allow_pause = checked(dlg, 202);
          {
            preferences_file file;
            profile_write_bool(preferences_section, "AllowRerecord", prefs.allow_rerecord);
            profile_write_bool(preferences_section, "AllowPause", prefs.allow_pause);
          }
          // The settings are already stored at this point; the message does not offer a way to
          // undo them.
          lang_message_box_ids(dlg, 285, 23, ui::mb_ok | ui::mb_iconwarning);
          ui::end_dialog(dlg, 1);
          return 1;
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: help_button(dlg, 43); return 1;
        default: return 0;
      }
    default: return 0;
  }
}

// Checks the number before changing anything, so a rejected entry leaves both reconnection
// settings as they were, in memory and on file.
intptr_t reconnect_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::check_button(dlg, 258, prefs.auto_reconnection);
      dlg_set_long(dlg, 260, prefs.auto_reconnection_time);
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case ui::id_ok: {
          // Read into a local so that a failed check cannot alter prefs. Accepted values run from
          // 1 to 86400, which is one day in seconds.
          int32_t seconds = 0;
          // Outside the range the dialog stays open.
          if (!dlg_get_long_checked(seconds, dlg, 260, reconnect_time_low, reconnect_time_high)) return 1;
          prefs.auto_reconnection_time = seconds;
          prefs.auto_reconnection = checked(dlg, 258);
          {
            preferences_file file;
            // The key spelling here has to match the one prefs_load reads, or the stored values
            // would no longer be found.
            profile_write_long(general, "AutoReconectionTime", prefs.auto_reconnection_time);
            profile_write_bool(general, "AutoReconection", prefs.auto_reconnection);
          }
          ui::end_dialog(dlg, 1);
          reconnect_window_focus();
          return 1;
        }
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: return 1;  // this dialog has no help page
        default: return 0;
      }
    default: return 0;
  }
}

// Hands back the result of lang_dialog_box. The procedures end with 1 on OK and 0 on cancel,
// except that the colours dialog ends with 1 either way.
int run(hwnd owner, ui::dialog_proc proc, int template_id) {
  return int(lang_dialog_box(owner, proc, template_id));
}

}  // namespace

// ---- loading ----

void prefs_load(const std::string& program_folder) {
  // Stays alive to the end of the function, so all the profile reads below go to the preferences
  // file.
  preferences_file file;

  const platform::profile::intl_settings intl = platform::profile::read_intl();
  prefs.decimal_separator = intl.decimal;
  prefs.time_separator = intl.time;
  // Keeps at most 19 characters; a shorter format is taken whole.
  prefs.short_date = intl.short_date.substr(0, 19);

  prefs.first_time = profile_read_bool(general, "FirstTime", true);
  // The trace file name must be in prefs before trace_open is called, since prefs_trace_file hands
  // out that field.
  prefs.trace_file = profile_read_text(general, "TraceFile", "");
  trace_open();

  prefs.demo_mode = profile_read_bool(general, "DemoMode", false);
  // Demo mode uses fixed converter values and ignores the stored converter type, port and
  // selection.
  if (prefs.demo_mode) {
    prefs.default_converter_type = 1;
    prefs.default_converter_port = 1;
    prefs.chosen_converter_type = 1;
    prefs.chosen_converter_port = 1;
    prefs.converter_selection = 0;
  } else {
    prefs.default_converter_type = converter_type_from_stored(22);
    prefs.default_converter_port = 1;
    // Start from the default, then replace it only when the stored number is a known type. An
    // unknown number therefore leaves the default type in place, while the stored port and
    // selection are still read.
    prefs.chosen_converter_type = prefs.default_converter_type;
    const int stored = profile_read_int(converter, "Type", 22);
    if (converter_stored_type_known(stored)) prefs.chosen_converter_type = converter_type_from_stored(stored);
    prefs.chosen_converter_port = read_short(converter, "Port", 1);
    prefs.converter_selection = read_short(converter, "Selection", 0);
    // Selection is 0, 1 or 2; anything else reads as 0.
    if (prefs.converter_selection < 0 || prefs.converter_selection > 2) prefs.converter_selection = 0;
  }

  // The fallback for both reconnection settings is the value prefs already holds, not a constant
  // given here.
  prefs.auto_reconnection = profile_read_bool(general, "AutoReconection", prefs.auto_reconnection);
  prefs.auto_reconnection_time =
      profile_read_long(general, "AutoReconectionTime", prefs.auto_reconnection_time);

  const std::string language = profile_read_text(general, "Language", "044");
  // Index 0 is set before the search, so a code missing from the table selects the first row.
  prefs.language_index = 0;
  for (int i = 0; i < language_count; ++i)
    if (language == language_code_table[i].module_code) {
      prefs.language_index = i;
      break;
    }

  // The factory set is what the colours dialog restores. The loop below does not fall back on it:
  // a missing colour key keeps the value already in prefs.colours, whereas a missing custom colour
  // takes its entry from custom_colour_defaults.
  prefs.factory_colours = colour_defaults;
  for (int n = 0; n < colour_count; ++n)
    prefs.colours[size_t(n)] = as_colour(profile_read_long(
        preferences_section, colour_key("Colour", n).c_str(), int32_t(prefs.colours[size_t(n)])));
  for (int n = 0; n < custom_colour_count; ++n)
    prefs.custom_colours[size_t(n)] = as_colour(profile_read_long(
        preferences_section, colour_key("CustomColour", n).c_str(), int32_t(custom_colour_defaults[size_t(n)])));

  prefs.user_name = profile_read_text(general, "UserName", "");
  prefs.beep_on_reading = profile_read_bool(preferences_section, "BeepOnReading", false);
  prefs.beep_on_lamp = profile_read_bool(preferences_section, "BeepOnLamp", true);
  prefs.beep_on_alarm = profile_read_bool(preferences_section, "BeepOnAlarm", true);
  prefs.quick_sample_ms = read_short(preferences_section, "QuickSampleMs", 1000);
  prefs.allow_standby = profile_read_bool(preferences_section, "AllowStandby", false);
  prefs.fahrenheit = profile_read_bool(preferences_section, "Fahrenheit", false);
  // A port or time-out outside what the socket dialog accepts is taken at
  // the nearer limit.
  prefs.socket_port =
      int16_t(std::clamp<int32_t>(profile_read_int(socket, "Socket", 1050), socket_port_low, socket_port_high));
  prefs.socket_timeout =
      std::clamp<int32_t>(profile_read_long(socket, "Timeout", 1000), socket_timeout_low, socket_timeout_high);
  prefs.socket_server = profile_read_bool(socket, "Server", false);
  prefs.socket_client = profile_read_bool(socket, "Client", false);
  prefs.minimise_traffic = profile_read_bool(socket, "MinimiseTraffic", false);
  prefs.allow_rerecord = profile_read_bool(preferences_section, "AllowRerecord", true);
  prefs.allow_pause = profile_read_bool(preferences_section, "AllowPause", true);
  prefs.temp_comp = read_short(preferences_section, "TempComp", 4);

  // Comes from the caller and is not read from or written to the profile.
  prefs.program_folder = program_folder;
}

// Returns a copy, so the caller's string does not change if prefs is altered later.
std::string prefs_trace_file() { return prefs.trace_file; }

// The index is checked again here because prefs can be changed from elsewhere; one out of range
// gives row 0. The result points to constant text that must not be freed.
const char* prefs_language_code() {
  const int i = prefs.language_index >= 0 && prefs.language_index < language_count ? prefs.language_index : 0;
  return language_code_table[i].module_code;
}

// Follows the same fallback as prefs_language_code, so the two always describe the same row.
const char* prefs_help_code() {
  const int i = prefs.language_index >= 0 && prefs.language_index < language_count ? prefs.language_index : 0;
  return language_code_table[i].help_code;
}

// ---- writing ----

void prefs_save_first_time(bool first_time) {
  prefs.first_time = first_time;
  preferences_file file;
  profile_write_bool(general, "FirstTime", first_time);
}

// The type is converted to its stored number on the way out, and prefs_load converts it back.
// Callers set the chosen values in prefs first, as this takes no arguments.
void prefs_save_converter_choice() {
  preferences_file file;
  profile_write_int(converter, "Type", converter_stored_type(prefs.chosen_converter_type));
  profile_write_int(converter, "Port", prefs.chosen_converter_port);
  profile_write_int(converter, "Selection", prefs.converter_selection);
}

// The name is the key in the "Window" section, so prefs_restore_placement needs the same name to
// find the entry.
void prefs_save_placement(const char* name, hwnd w) {
  preferences_file file;
  profile_write_placement(window, name, w);
}

// Passes show_command on to the profile helper together with the window, with the preferences file
// current for the call.
void prefs_restore_placement(const char* name, hwnd w, int show_command) {
  preferences_file file;
  profile_read_placement(window, name, w, show_command);
}

// ---- the dialogs ----

int prefs_colours_dialog(hwnd owner) { return run(owner, colours_proc, 2012); }
int prefs_beeps_dialog(hwnd owner) { return run(owner, beeps_proc, 2048); }
int prefs_temperature_dialog(hwnd owner) { return run(owner, temperature_proc, 2058); }
int prefs_socket_dialog(hwnd owner) { return run(owner, socket_proc, 2079); }
int prefs_rerecord_dialog(hwnd owner) { return run(owner, rerecord_proc, 2089); }
int prefs_reconnect_dialog(hwnd owner) { return run(owner, reconnect_proc, 314); }
