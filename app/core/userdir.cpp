#include "app/core/userdir.h"

#include <dirent.h>
#include <fnmatch.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/lang.h"
#include "app/core/profile_helpers.h"
#include "app/core/settings.h"
#include "platform/fs/fs.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

std::string working_settings_file;
std::string start_folder;
std::string data_folder;

namespace {

constexpr const char* no_name = "NONAME.DQX";
constexpr int path_size = 260;

char current_name[path_size] = "NONAME.DQX";

struct filter_entry {
  int description_id;
  const char* pattern;
};
const std::vector<filter_entry> filter_table[5] = {
    {{39, "*.dqx"}, {40, "*.dqy"}, {42, "*.*"}},
    {{39, "*.dqx"}, {40, "*.dqy"}, {41, "*.txt"}, {265, "*.csv"}},
    {{39, "*.dqx"}},
    {{168, "*.scl"}, {42, "*.*"}},
    {{287, "*.bmp"}, {288, "*.jpg"}, {289, "*.wmf"}, {499, "*.emf"}},
};

// The shared description of the common file dialog: its filter entries
// (sized from their texts), the extension of each, and the filter index
// that every dialog shares and keeps from one to the next.
struct shared_dialog {
  std::vector<std::pair<std::string, std::string>> filters;
  std::vector<std::string> extensions;
  int filter_index = 1;
  std::string default_extension = "dqx";
} shared;

void copy_name(char* to, int size, const std::string& from) {
  std::snprintf(to, size_t(size), "%s", from.c_str());
}

// The last component: everything after the last ':' or separator.
std::string last_component(const std::string& path) {
  const size_t cut = path.find_last_of(":/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string folder_of(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool same_nocase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool ends_nocase(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, tail, n) == 0;
}

bool exists(const std::string& path) { return platform::fs::file_exists(path); }

enum class after_dialog { start_folder, data_folder };

// Runs an open or save dialog between the two folders: it opens in the data
// folder, the data folder follows the user, and some dialogs go back to the
// start folder afterwards.
bool run_file_dialog(ui::file_dialog& d, bool save, after_dialog then) {
  platform::fs::set_current_folder(data_folder);
  const bool accepted = save ? ui::get_save_file_name(d) : ui::get_open_file_name(d);
  if (accepted) shared.filter_index = d.filter_index;  // kept for the next dialog
  data_folder = platform::fs::current_folder();
  if (then == after_dialog::start_folder) platform::fs::set_current_folder(start_folder);
  return accepted;
}

ui::file_dialog make_dialog(hwnd owner, int filter, int caption_id, uint32_t flags,
                            const std::string& name) {
  file_filter_build(filter);
  ui::file_dialog d;
  d.owner = owner;
  d.filters = shared.filters;
  d.filter_index = shared.filter_index;
  d.file_name = name;
  d.title = lang_text(caption_id);
  d.flags = flags;
  d.default_extension = shared.default_extension;
  if (flags & ui::ofn_enable_hook) d.hook = file_dialog_hook;
  return d;
}

// The pattern of the selected filter entry.
std::string selected_pattern() {
  const size_t i = size_t(shared.filter_index - 1);
  return i < shared.filters.size() ? shared.filters[i].second : std::string("*.*");
}

void error_box(hwnd owner, int caption_id, int text_id, uint32_t icon) {
  ui::message_box(owner, lang_text(text_id), lang_text(caption_id), ui::mb_ok | icon);
}

constexpr uint32_t explorer_flags = ui::ofn_explorer | ui::ofn_enable_hook | ui::ofn_hide_read_only;

// Shortens a path for the confirmation dialog: the middle folders collapse
// into one "..." until the text has at most 40 characters or the rule can
// shorten it no further.
std::string shorten_path(std::string text) {
  constexpr size_t none = std::string::npos;
  auto slash_before = [&text](size_t at) { return at == 0 || at == none ? none : text.rfind('/', at - 1); };
  while (text.size() > 40) {
    const size_t l1 = text.rfind('/');
    const size_t l2 = slash_before(l1);
    if (l1 == none || l2 == none) break;
    size_t l3 = slash_before(l2);  // none: the start of the text
    size_t from = l3 == none ? 0 : l3 + 1;
    if (text[from] == '.') {  // an earlier "...": take the slash before it
      if (l3 == none) break;
      l3 = slash_before(l3);
      if (l3 == none) break;
      from = l3 + 1;
    }
    if (l2 - from < 3) break;
    text.replace(from, l2 - from, "...");
  }
  return text;
}

intptr_t delete_confirm_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::set_item_text(dlg, 123, shorten_path(reinterpret_cast<const char*>(lp)));
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 121: ui::end_dialog(dlg, 1); return 1;
        case ui::id_cancel: ui::end_dialog(dlg, 0); return 1;
        case 900: help_show_topic(dlg, 30); return 1;
        default: break;
      }
      break;
    default: break;
  }
  return 0;
}

}  // namespace

std::string file_delete_shorten_path(const std::string& path) { return shorten_path(path); }

intptr_t file_delete_dlgproc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  return delete_confirm_proc(dlg, msg, wp, lp);
}

// ---- the per-user folder ----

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

void userdir_path(char* out, int size, const char* company, const app_identifier& identifier) {
  copy_name(out, size, userdir_path(company, identifier));
}

bool userdir_create(const char* company, const app_identifier& identifier, std::string* why) {
  // A folder that cannot be made is not reported: the preferences then
  // read as defaults and nothing is saved.
  const std::string folder = userdir_path(company, identifier);
  if (!platform::fs::make_folders(folder)) return true;
  // The company folder (the system profile) and the per-user folder are
  // used only when they are this user's alone; their files are then never
  // written through a link.
  const std::string company_folder = platform::fs::join(platform::fs::user_data_base(), company);
  for (const std::string& f : {company_folder, folder}) {
    if (!platform::fs::folder_is_private(f, why)) return false;
    platform::fs::add_private_folder(f);
  }
  return true;
}

void userdir_select_file(const char* company, const app_identifier& identifier, bool use_preferences) {
  const std::string folder = userdir_path(company, identifier);
  if (use_preferences) profile_select_file((folder + "dqx.ini").c_str());
  else working_settings_file = folder + "Recorder.dqy";
}

void userdir_select_player_settings(const char* company, const app_identifier& identifier) {
  working_settings_file = userdir_path(company, identifier) + "PLAYER.DQY";
}

// ---- file dialogs ----

void file_dialogs_init() {
  shared = shared_dialog{};
  copy_name(current_name, path_size, no_name);
}

void file_filter_build(int filter) {
  if (filter < 0 || filter > 4) return;
  shared.filters.clear();
  shared.extensions.clear();
  for (const filter_entry& e : filter_table[filter]) {
    shared.filters.emplace_back(lang_text(e.description_id, 35), e.pattern);
    shared.extensions.emplace_back(std::string(e.pattern + 2).substr(0, 3));
  }
}

const char* current_file_name() { return current_name; }

int file_choose_recording(hwnd owner) {
  datafile_flush_header();
  char name[path_size];
  copy_name(name, path_size, last_component(current_name));
  file_name_step_number(name, path_size, true);
  copy_name(current_name, path_size, name);
  shared.filter_index = 1;
  ui::file_dialog d = make_dialog(owner, 2, 45, explorer_flags | ui::ofn_overwrite_prompt, current_name);
  if (!run_file_dialog(d, true, after_dialog::data_folder)) return 0;
  copy_name(current_name, path_size, d.file_name);
  datafile_set_recording_file(current_name);
  return 1;
}

int file_open(hwnd owner, const char* name) {
  datafile_flush_header();
  if (!name) {
    shared.filter_index = 1;
    file_filter_build(0);
    const std::string initial =
        std::strcmp(current_name, no_name) == 0 ? selected_pattern() : last_component(current_name);
    ui::file_dialog d =
        make_dialog(owner, 0, 44, explorer_flags | ui::ofn_file_must_exist, initial);
    if (!run_file_dialog(d, false, after_dialog::start_folder)) return 0;
    copy_name(current_name, path_size, d.file_name);
  } else {
    copy_name(current_name, path_size, name);
  }
  const std::string chosen = current_name;
  if (ends_nocase(chosen, ".dqx")) {
    shared.filter_index = 1;
    if (!datafile_open(chosen.c_str())) {
      error_box(owner, 46, 48, ui::mb_iconerror);
      return 0;
    }
    return 1;
  }
  if (ends_nocase(chosen, ".dqy")) {
    shared.filter_index = 2;
    settings_load(chosen.c_str());
    datafile_set_recording_file(platform::fs::join(start_folder, no_name).c_str());
    return 1;
  }
  error_box(owner, 46, 355, ui::mb_iconerror);
  return 0;
}

int file_choose_scaling(hwnd owner, char* path, int size) {
  shared.filter_index = 1;
  ui::file_dialog d = make_dialog(owner, 3, 44, explorer_flags | ui::ofn_file_must_exist, path);
  if (!run_file_dialog(d, false, after_dialog::start_folder)) return 0;
  copy_name(path, size, d.file_name);
  return 1;
}

int file_choose_picture(hwnd owner, char* name, int size) {
  shared.default_extension = "bmp";
  ui::file_dialog d = make_dialog(owner, 4, 45,
                                  explorer_flags | ui::ofn_path_must_exist | ui::ofn_overwrite_prompt,
                                  last_component(name));
  const bool accepted = run_file_dialog(d, true, after_dialog::data_folder);
  shared.default_extension = "dqx";
  if (!accepted) return 0;
  copy_name(name, size, d.file_name);
  return 1;
}

int file_save_as(hwnd owner) {
  shared.filter_index = 1;
  ui::file_dialog d = make_dialog(owner, 1, 43, explorer_flags | ui::ofn_overwrite_prompt,
                                  last_component(current_name));
  if (!run_file_dialog(d, true, after_dialog::start_folder)) {
    copy_name(current_name, path_size, no_name);
    return 0;
  }
  const std::string chosen = d.file_name;
  // The settings and the text exports would overwrite the recording when
  // written over the open data file itself.
  if (d.filter_index >= 2 && d.filter_index <= 4 && datafile_is_own_file(chosen.c_str())) {
    error_box(owner, 46, 30001, ui::mb_iconwarning);
    return 0;
  }
  switch (d.filter_index) {
    case 1:
      datafile_save_as(chosen.c_str());
      copy_name(current_name, path_size, chosen);
      break;
    case 2: settings_save(chosen.c_str()); break;
    case 3: datafile_export_text(chosen.c_str(), 0); break;
    case 4: datafile_export_text(chosen.c_str(), 1); break;
    default: break;
  }
  return 1;
}

int file_delete_dialog(hwnd owner) {
  int result = 0;
  shared.filter_index = 1;
  for (;;) {
    file_filter_build(0);
    ui::file_dialog d = make_dialog(owner, 0, 47,
                                    ui::ofn_hide_read_only | ui::ofn_path_must_exist |
                                        ui::ofn_no_read_only_return,
                                    selected_pattern());
    if (!run_file_dialog(d, false, after_dialog::start_folder)) return 0;
    const std::string chosen = d.file_name;
    if (same_nocase(chosen, working_settings_file) || same_nocase(chosen, datafile_path)) {
      error_box(owner, 23, 602, ui::mb_iconwarning);
      return 0;
    }
    result = int(lang_dialog_box_param(owner, delete_confirm_proc, 2013,
                                       reinterpret_cast<ui::lparam>(chosen.c_str())));
    if (result != 1) return result > 0 ? result : 0;
    ::unlink(chosen.c_str());
    char next[path_size];
    copy_name(next, path_size, chosen);
    file_name_step_number(next, path_size, true);
    if (!exists(next)) return result;
  }
}

void file_dialog_hook(ui::file_dialog& d, int filter_index) {
  const size_t entry = size_t(filter_index - 1);
  if (filter_index < 1 || entry >= shared.extensions.size()) return;
  const std::string& extension = shared.extensions[entry];
  d.default_extension = extension == "*" ? std::string() : extension;
  // The name's extension: from the first '.' of its last component.
  std::string& field = d.file_name;
  const size_t slash = field.rfind('/');
  const size_t dot = field.find('.', slash == std::string::npos ? 0 : slash + 1);
  if (dot != std::string::npos && field.compare(dot + 1, std::string::npos, extension) != 0)
    field.replace(dot + 1, std::string::npos, extension);
}

// ---- file names ----

void file_name_step_number(char* name, int size, bool up) {
  std::string text = name;
  const size_t component = text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1;
  const size_t dot = text.find('.', component);
  if (dot != std::string::npos) text.erase(dot);
  size_t digits = text.size();
  while (digits > component && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  long long number = 0;
  for (size_t i = digits; i < text.size(); ++i) {
    number = number * 10 + (text[i] - '0');
    if (number > 2147483647) number = 2147483647;
  }
  text.erase(digits);
  if (up) {
    if (number < 2147483647) ++number;
  } else if (number > 1) {
    --number;
  }
  const std::string digits_text = std::to_string(number);
  // The last component and the number together hold at most 256
  // characters, and the whole name with ".DQX" fits the caller's buffer.
  size_t room = 256 - std::min<size_t>(256, digits_text.size());
  if (size > 0) {
    const size_t whole = size_t(size) - 1;
    const size_t fixed = component + digits_text.size() + 4;
    room = std::min(room, whole > fixed ? whole - fixed : 0);
  }
  if (text.size() - component > room) text.erase(component + room);
  text += digits_text;
  text += ".DQX";
  copy_name(name, size, text);
}

namespace {
// The file of a series name in its folder, its name compared without
// regard to case ("run2.DQX" finds run2.dqx), or nothing.
std::optional<std::string> series_file(const std::string& name) {
  if (exists(name)) return name;
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? platform::fs::find_nocase("", name)
                                    : platform::fs::find_nocase(name.substr(0, slash + 1), name.substr(slash + 1));
}
}  // namespace

void file_new_series_name() {
  // Bounded: a folder full of a whole series never hangs the program.
  for (int i = 0; i < 1000000; ++i) {
    file_name_step_number(current_name, path_size, true);
    if (!series_file(current_name)) break;
  }
  datafile_set_recording_file(current_name);
}

namespace {
int open_in_series(bool up) {
  char name[path_size];
  copy_name(name, path_size, current_name);
  file_name_step_number(name, path_size, up);
  if (const std::optional<std::string> found = series_file(name)) {
    copy_name(name, path_size, *found);
  } else {
    copy_name(name, path_size, current_name);
    if (!file_find_neighbour(name, path_size, up)) return 0;
  }
  copy_name(current_name, path_size, name);
  return datafile_open(name) ? 1 : 0;
}
}  // namespace

int file_open_next_in_series() { return open_in_series(true); }
int file_open_previous_in_series() { return open_in_series(false); }

bool file_find_neighbour(char* name, int size, bool next) {
  const std::string path = name;
  const std::string folder = folder_of(path);
  const std::string component = last_component(path);
  const size_t dot = component.find('.');
  std::string pattern = "*";
  if (dot != std::string::npos) pattern.append(component, dot, std::string::npos);
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return false;
  std::string previous, found;
  bool matched = false, done = false;
  while (const dirent* e = readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == ".." || fnmatch(pattern.c_str(), entry.c_str(), FNM_CASEFOLD) != 0)
      continue;
    if (matched) {
      found = entry;
      done = true;
      break;
    }
    if (entry == component) {
      matched = true;
      if (!next) {
        found = previous;
        done = !previous.empty();
        break;
      }
    }
    previous = entry;
  }
  closedir(dir);
  if (!done) return false;
  copy_name(name, size, folder + found);
  return true;
}

void file_load_name_setting() {
  char text[250];
  profile_read_string("File", "Filename", text, "");
  copy_name(current_name, path_size, text[0] ? text : no_name);
}

void file_save_name_setting() { profile_write_string("File", "Filename", datafile_path); }

void file_open_from_command_line(const char* name, int size) {
  if (!name || !name[0]) {
    file_load_name_setting();
    return;
  }
  copy_name(current_name, std::min(size, path_size), name);
  // The extension says what the file is, without regard to case; the file
  // is opened by the name as given, as names differ by case here.
  const std::string exact = current_name;
  if (ends_nocase(exact, ".dqy")) settings_load(exact.c_str());
  else if (ends_nocase(exact, ".dqx")) datafile_open(exact.c_str());
}
