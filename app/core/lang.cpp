// The language module: loading the module file of the chosen language from
// the program folder, the texts, dialogs, menus and keys it holds, checked
// formats from its texts, and the help file of the same language.
#include "app/core/lang.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "app/core/prefs.h"
#include "platform/fs/fs.h"
#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

namespace {

// The loaded module. It changes only at start-up and at exit; the sampling
// thread reads texts through it meanwhile.
std::atomic<ui::resource_module*> module_handle{nullptr};

const char* const help_topic_table[] = {"introduction.htm",
                                        "overview.htm",
                                        "recording.htm",
                                        "parameters.htm",
                                        "aboutviews.htm",
                                        "recorderview.htm",
                                        "playerview.htm",
                                        "graphview.htm",
                                        "xygraphview.htm",
                                        "spreadsheetview.htm",
                                        "notesview.htm",
                                        "filemenu.htm",
                                        "settingsmenu.htm",
                                        "viewmenu.htm",
                                        "helpmenu.htm",
                                        "howtonewrun.htm",
                                        "howtorepeatrun.htm",
                                        "howtostartrecording.htm",
                                        "howtodisplaydata.htm",
                                        "howtoselectparameters.htm",
                                        "howtoprintdata.htm",
                                        "howtoexporttospreadsheet.htm",
                                        "howtoexportgraphtowordproces.htm",
                                        "howtodatetimegraphaxis.htm",
                                        "howtouseotherunits.htm",
                                        "samplingdialog.htm",
                                        "converterlistdialog.htm",
                                        "recordingdialog.htm",
                                        "converterdetailsdialog.htm",
                                        "coloursdialog.htm",
                                        "confirmfiledelete.htm",
                                        "parameteroptionsdialog.htm",
                                        "parameteralarmdialog.htm",
                                        "parameterscalingdialog.htm",
                                        "parameterselectiondialog.htm",
                                        "graphoptionsdialog.htm",
                                        "xygraphoptionsdialog.htm",
                                        "spreadsheetoptionsdialog.htm",
                                        "printdialog.htm",
                                        "languagedialog.htm",
                                        "calculatedparamlistdialog.htm",
                                        "editcalcparamdialog.htm",
                                        "equations.htm",
                                        "sounddialog.htm",
                                        "temperaturedialog.htm",
                                        "commandlineoptions.htm",
                                        "ivrel.htm",
                                        "hulstoperation.htm",
                                        "serialfrell.htm",
                                        "morsk.htm",
                                        "quarnfam.htm",
                                        "telvafam.htm",
                                        "dravofam.htm",
                                        "pellarfam.htm",
                                        "demo.htm",
                                        "signalconditioners.htm",
                                        "ivrelchannellistdialog.htm",
                                        "ivrelchanneldetailsdialog.htm",
                                        "ivrelstatusdialog.htm",
                                        "hulstchannellistdialog.htm",
                                        "hulstchanneldetailsdialog.htm",
                                        "hulststatusdialog.htm",
                                        "serialfrellchannellistdialog.htm",
                                        "serialfrellchanneldetailsdialog.htm",
                                        "serialfrellstatusdialog.htm",
                                        "quarnfammeasurementlist.htm",
                                        "quarnfammeasurementdetails.htm",
                                        "quarnfamblockdialog.htm",
                                        "quarnfamtriggerdialog.htm",
                                        "quarnfamstatusdialog.htm",
                                        "telvafammeasurementlistdialog.htm",
                                        "telvafammeasdetailsdialog.htm",
                                        "telvafamblockdialog.htm",
                                        "telvafamtriggerdialog.htm",
                                        "telvafamstatusdialog.htm",
                                        "morskchannellist.htm",
                                        "morskchanneldetailsdialog.htm",
                                        "morskstatusdialog.htm",
                                        "dravofammeasurementlist.htm",
                                        "dravofammeasurementdetails.htm",
                                        "dravofamblockdialog.htm",
                                        "dravofamtriggerdialog.htm",
                                        "dravofamstatusdialog.htm",
                                        "pellarfammeasurementlist.htm",
                                        "pellarfammeasurementdetailsdialog.htm",
                                        "pellarfamblockdialog.htm",
                                        "pellarfamtriggerdialog.htm",
                                        "pellarfamstatusdialog.htm",
                                        "demomeasurementlist.htm",
                                        "demomeasurementdetailsdialog.htm",
                                        "demoblockdialog.htm",
                                        "demotriggerdialog.htm",
                                        "conditionerdialog.htm",
                                        "multipleprograms.htm",
                                        "preferencesfileformat.htm",
                                        "dqxdatafileformat.htm",
                                        "settingsfileformat.htm",
                                        "scalefileformat.htm",
                                        "vesksigcondvzcfille.htm",
                                        "legalinformation.htm",
                                        "safetywarning.htm",
                                        "demostatusdialog.htm",
                                        "ipsocketsdialog.htm",
                                        "socketchannellistdialog.htm",
                                        "socketchanneldetailsdialog.htm",
                                        "socketstatusdialog.htm",
                                        "ebblablockdialog.htm",
                                        "ebblatriggerdialog.htm",
                                        "ebblastatusdialog.htm",
                                        "ebbla.htm",
                                        "converterpreferences.htm",
                                        "ebblameasurementlistdialog.htm",
                                        "ebblameasurementdetailsdialog.htm",
                                        "nardobmeasurementlist.htm",
                                        "nardobmeasurementdetailsdialog.htm",
                                        "nardobblockdialog.htm",
                                        "nardobseriesstreamingmode.htm",
                                        "nardobtriggerdialog.htm",
                                        "nardobstatusdialog.htm",
                                        "nardoameasurementlist.htm",
                                        "nardoameasurementdetailsdialog.htm",
                                        "nardoablockdialog.htm",
                                        "nardoaseriesstreaming.htm",
                                        "nardoatriggerdialog.htm",
                                        "nardoastatusdialog.htm",
                                        "usbfrellchannellistdialog.htm",
                                        "usbfrellchanneldetailsdialog.htm",
                                        "usbfrellstatusdialog.htm",
                                        "sennetfamstatusdialog.htm",
                                        "SennetAchannels.htm",
                                        "editSennetAchannel.htm",
                                        "SennetAstreaming.htm",
                                        "SennetBdigitalinputs.htm",
                                        "editSennetAstreamingchannel.htm",
                                        "orrinstatus.htm",
                                        "orrinmeasurementsdialog.htm",
                                        "orrineditmeasurementdialog.htm",
                                        "orrinseriesblock.htm",
                                        "orrintrigger.htm"};

static_assert(sizeof help_topic_table / sizeof help_topic_table[0] == 139);
constexpr int help_contents = 139;
constexpr int help_index = 140;

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool starts_nocase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (fold_ascii(s[i]) != fold_ascii(prefix[i])) return false;
  return true;
}

bool ends_nocase(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (fold_ascii(s[s.size() - n + i]) != fold_ascii(suffix[i])) return false;
  return true;
}

// The first regular file of the folder, in the order the file system lists
// them, whose name is `prefix` + anything + `suffix` (without regard to
// case), or nothing.
std::optional<std::string> first_matching(const std::string& folder, const char* prefix,
                                          const char* suffix) {
  DIR* d = opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < std::strlen(prefix) + std::strlen(suffix)) continue;
    if (!starts_nocase(name, prefix) || !ends_nocase(name, suffix)) continue;
    struct stat st;
    const std::string path = platform::fs::join(folder, name);
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found = name;
    break;
  }
  closedir(d);
  return found;
}

// Where the library name of the original build ("dqx32044.dll") is: the
// module file of the same name with ".lng" for ".dll", found in the folder
// without regard to case.
std::optional<std::string> module_file_for(const std::string& folder, const std::string& dll_name) {
  std::string name = dll_name;
  if (ends_nocase(name, ".dll")) name.replace(name.size() - 4, 4, ".lng");
  return platform::fs::find_nocase(folder, name);
}

ui::resource_module* load_module_file(const std::string& path, std::string* error) {
  const size_t slash = path.rfind(platform::fs::separator);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto m = ui::load_resource_file(path, name, error);
  if (!m) {
    platform::trace::line("language module " + path + " not loaded: " + *error);
    return nullptr;
  }
  platform::trace::line("language module " + path + " loaded");
  return new ui::resource_module(std::move(*m));
}

const ui::dialog_template* find_dialog(int template_id);

void install(ui::resource_module* m) {
  delete module_handle.exchange(m);
  // The window system's own dialogs (open, save, colour) are drawn from
  // this module's templates too.
  if (m)
    ui::set_template_source([](int id) { return find_dialog(id); });
  else
    ui::set_template_source(nullptr);
}

const ui::dialog_template* find_dialog(int template_id) {
  const ui::resource_module* m = module_handle.load();
  if (m) {
    auto it = m->dialogs.find(template_id);
    if (it != m->dialogs.end()) return &it->second;
  }
  platform::trace::linef("language module: no dialog template %d", template_id);
  return nullptr;
}

// ---- checked formats ----

// The conversions of a printf format, one letter each (see lang.h), or
// nothing when the format holds a conversion outside that set: '*' widths,
// %n, positional arguments, wide texts, a '%' at the end, widths or
// precisions too large to be meant.
std::optional<std::string> format_conversions(const char* f) {
  constexpr int max_field = 999;
  std::string out;
  for (const char* p = f; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && std::strchr("-+ #0", *p)) ++p;
    const auto digits = [&p]() {
      int v = 0;
      while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (v > max_field) return -1;
        ++p;
      }
      return v;
    };
    if (digits() < 0) return std::nullopt;
    if (*p == '.') {
      ++p;
      if (digits() < 0) return std::nullopt;
    }
    int longs = 0, shorts = 0;
    if (*p == 'h') {
      shorts = 1;
      ++p;
    } else if (*p == 'l') {
      longs = 1;
      ++p;
      if (*p == 'l') {
        longs = 2;
        ++p;
      }
    }
    const char c = *p;
    if (c == '\0') return std::nullopt;
    char letter = 0;
    if (c == 'd' || c == 'i')
      letter = longs == 0 ? 'd' : longs == 1 ? 'l' : 0;
    else if (c == 'u' || c == 'x' || c == 'X' || c == 'o')
      letter = longs == 0 ? 'u' : 0;
    else if (std::strchr("feEgG", c))
      letter = shorts == 0 && longs < 2 ? 'f' : 0;
    else if (c == 's')
      letter = shorts == 0 && longs == 0 ? 's' : 0;
    else if (c == 'c')
      letter = shorts == 0 && longs == 0 ? 'c' : 0;
    if (!letter) return std::nullopt;
    out += letter;
  }
  return out;
}

std::string vformat_checked(const char* format, const char* conversions, va_list args) {
  if (!format) return {};
  const auto found = format_conversions(format);
  if (!found || *found != (conversions ? conversions : "")) {
    platform::trace::line(std::string("language module: format used as text: ") + format);
    return format;
  }
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return format;
  std::vector<char> buf(size_t(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  return std::string(buf.data(), size_t(n));
}

// Letters of the Western single-byte code page, folded to small letters.
unsigned char fold(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x8A || c == 0x8C || c == 0x8E) return c + 0x10;
  if (c == 0x9F) return 0xFF;
  return c;
}

}  // namespace

// ---- the module ----

bool lang_load_module() {
  install(nullptr);
  const std::string folder = platform::fs::program_folder();
  const char* code = prefs_language_code();
  const std::string wanted = "dqx32" + std::string(code ? code : "") + ".dll";
  std::string error;
  if (auto path = module_file_for(folder, wanted)) {
    if (ui::resource_module* m = load_module_file(*path, &error)) {
      install(m);
      return true;
    }
  } else {
    platform::trace::line("language module " + folder + wanted + " not found");
  }
  const auto other = first_matching(folder, "dqx32", ".lng");
  if (!other) {
    ui::message_box(nullptr, "No language module was found, please reinstall Tarvel", "Error",
                    ui::mb_ok | ui::mb_iconerror);
    return false;
  }
  ui::resource_module* m = load_module_file(platform::fs::join(folder, *other), &error);
  if (!m) {
    ui::message_box(nullptr, error.substr(0, 255), "Error", ui::mb_ok | ui::mb_iconerror);
    return false;
  }
  install(m);
  return true;
}

void lang_free_module() { install(nullptr); }

const ui::resource_module* lang_module_handle() { return module_handle.load(); }

int lang_load_string(char* buffer, int size, int id) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = '\0';
  const ui::resource_module* m = module_handle.load();
  if (!m) return 0;
  auto it = m->strings.find(id);
  if (it == m->strings.end()) return 0;
  const size_t n = std::min(it->second.size(), size_t(size - 1));
  std::memcpy(buffer, it->second.data(), n);
  buffer[n] = '\0';
  return int(n);
}

std::string lang_text(int id, int limit) {
  const ui::resource_module* m = module_handle.load();
  if (!m || limit <= 0) return {};
  auto it = m->strings.find(id);
  if (it == m->strings.end()) return {};
  return it->second.substr(0, size_t(limit));
}

intptr_t lang_dialog_box(hwnd owner, ui::dialog_proc proc, int template_id) {
  return lang_dialog_box_param(owner, proc, template_id, 0);
}

intptr_t lang_dialog_box_param(hwnd owner, ui::dialog_proc proc, int template_id, ui::lparam init) {
  const ui::dialog_template* t = find_dialog(template_id);
  return t ? ui::dialog_box(*t, owner, proc, init) : -1;
}

intptr_t lang_notice_box(hwnd owner, ui::dialog_proc proc, int template_id, int text_item) {
  const ui::dialog_template* t = find_dialog(template_id);
  return t ? ui::notice_box(*t, owner, proc, text_item) : -1;
}

hwnd lang_create_dialog(hwnd owner, ui::dialog_proc proc, int template_id, ui::lparam init) {
  const ui::dialog_template* t = find_dialog(template_id);
  return t ? ui::create_dialog(*t, owner, proc, init) : nullptr;
}

int lang_message_box(hwnd owner, int text_id, const char* caption, uint32_t style) {
  return ui::message_box(owner, lang_text(text_id, 255), caption ? caption : "Error", style);
}

int lang_message_box_ids(hwnd owner, int text_id, int caption_id, uint32_t style) {
  return ui::message_box(owner, lang_text(text_id, 255), lang_text(caption_id, 255), style);
}

hmenu lang_load_menu(int id) {
  const ui::resource_module* m = module_handle.load();
  if (m) {
    auto it = m->menus.find(id);
    if (it != m->menus.end()) return ui::create_menu_from(it->second);
  }
  platform::trace::linef("language module: no menu %d", id);
  return nullptr;
}

const ui::accelerator_table* lang_load_accelerators(int id) {
  const ui::resource_module* m = module_handle.load();
  if (m) {
    auto it = m->accelerators.find(id);
    if (it != m->accelerators.end()) return &it->second;
  }
  platform::trace::linef("language module: no accelerator table %d", id);
  return nullptr;
}

bool lang_translate_accelerator(hwnd window, const ui::accelerator_table* table,
                                const ui::message& m) {
  return table && ui::translate_accelerator(window, *table, m);
}

// ---- formats ----

std::string lang_format(int text_id, const char* conversions, ...) {
  const ui::resource_module* m = module_handle.load();
  std::string format;
  if (m) {
    auto it = m->strings.find(text_id);
    if (it != m->strings.end()) format = it->second;
  }
  va_list args;
  va_start(args, conversions);
  std::string r = vformat_checked(format.c_str(), conversions, args);
  va_end(args);
  return r;
}

std::string format_checked(const std::string& format, const char* conversions, ...) {
  va_list args;
  va_start(args, conversions);
  std::string r = vformat_checked(format.c_str(), conversions, args);
  va_end(args);
  return r;
}

// ---- help ----

void help_show_topic(hwnd, int topic) {
  if (topic < 0 || topic > help_index) return;
  const std::string folder = platform::fs::program_folder();
  const char* code = prefs_help_code();
  const std::string name = "dqx." + std::string(code ? code : "") + ".chm";
  std::string file = folder + name;
  if (auto found = platform::fs::find_nocase(folder, name)) {
    file = *found;
  } else if (auto other = first_matching(folder, "dqx", ".chm")) {
    file = platform::fs::join(folder, *other);
  }
  ui::help_request r;
  r.file = file;
  if (topic == help_contents) {
    r.command = "contents";
  } else if (topic == help_index) {
    r.command = "index";
  } else {
    r.command = "topic";
    r.topic = file + "::/" + help_topic_table[topic];
  }
  ui::request_help(r);
}

const char* text_find_nocase(const char* text, const char* word) {
  if (!text || !word) return nullptr;
  for (const char* start = text;; ++start) {
    size_t i = 0;
    while (word[i] && start[i] &&
           fold(static_cast<unsigned char>(start[i])) == fold(static_cast<unsigned char>(word[i])))
      ++i;
    if (!word[i]) return start;
    if (!*start) return nullptr;
  }
}
