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

// ---- language module ----

namespace {
const char* builtin_text(int id) {
  switch (id) {
    case 23: return "Tarvel";
    case 26: return "Tarvel";
    case 185: return "Internal error %d: the program must close.";
    case 277: return "The computer's clock is set before the year 2000. Please correct the date.";
    case 278: return "A recording is running. Stop it and exit?";
    case 299: return "The window controls could not be initialised.";
    case 1147: return "Tarvel Recorder";
    default: return "";
  }
}

void add_items(hmenu m, std::initializer_list<std::pair<int, const char*>> items) {
  for (const auto& [id, text] : items) ui::append_menu(m, ui::mf_enabled, uintptr_t(id), text);
}
}  // namespace

bool lang_load_module() { return true; }
void lang_free_module() {}
int lang_load_string(char* buffer, int size, int id) {
  return std::snprintf(buffer, size_t(size), "%s", builtin_text(id));
}
std::string lang_text(int id, int) { return builtin_text(id); }
hmenu lang_load_menu(int) {
  hmenu bar = ui::create_menu();
  hmenu file = ui::create_menu(), settings = ui::create_menu(), view = ui::create_menu(),
        help = ui::create_menu();
  add_items(file, {{112, "Open..."}, {105, "Choose recording..."}, {107, "Save as..."},
                   {111, "Delete..."}, {108, "New settings"}, {169, "Temperature units..."},
                   {166, "Start a player"}, {10001, "Minimise"}, {106, "Exit"}});
  add_items(settings, {{157, "Recording method..."}, {102, "Sampling interval..."},
                       {103, "Converters..."}, {238, "Converter choice..."}, {104, "Monitor..."},
                       {194, "Calculated parameters..."}, {154, "Colours..."}, {155, "Beeps..."},
                       {228, "Socket..."}, {287, "Re-recording..."}, {32768, "Reconnection..."}});
  add_items(view, {{101, "Parameters"}, {110, "Graph"}, {186, "XY graph"}, {109, "Spreadsheet"},
                   {162, "Notes"}});
  add_items(help, {{145, "Contents"}, {24341, "Getting started"}, {24343, "What's new"},
                   {23342, "Guided tour"}, {24346, "About Tarvel"}});
  ui::append_menu(bar, ui::mf_popup, reinterpret_cast<uintptr_t>(file), "File");
  ui::append_menu(bar, ui::mf_popup, reinterpret_cast<uintptr_t>(settings), "Settings");
  ui::append_menu(bar, ui::mf_popup, reinterpret_cast<uintptr_t>(view), "View");
  ui::append_menu(bar, ui::mf_popup, reinterpret_cast<uintptr_t>(help), "Help");
  return bar;
}
const ui::accelerator_table* lang_load_accelerators(int) { return nullptr; }
bool lang_translate_accelerator(hwnd, const ui::accelerator_table*, const ui::message&) { return false; }
void help_show_topic(hwnd, int) {}

