// Resources of a language module: texts, dialog templates with their
// controls, menus, accelerator tables and data blocks, each by number, read
// from the module's text file. The file is UTF-8; texts are kept in the
// single-byte code page the program works in.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::ui {

// Control kinds of a dialog template.
enum class control_kind {
  static_text, edit, push_button, default_button, check_box, radio_button, group_box,
  combo_box, list_box, list_view, progress_bar, ip_address, spin
};

struct control_template {
  control_kind kind = control_kind::static_text;
  int id = -1;          // -1: no id (labels)
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
  uint32_t style = 0;   // kind-specific flags, see below
};

// Control style flags.
constexpr uint32_t cs_disabled = 0x1;
constexpr uint32_t cs_hidden = 0x2;
constexpr uint32_t cs_multiline = 0x4;       // edit
constexpr uint32_t cs_read_only = 0x8;       // edit
constexpr uint32_t cs_multi_select = 0x10;   // list box, list view
constexpr uint32_t cs_owner_draw = 0x20;     // push button
constexpr uint32_t cs_sorted = 0x40;         // combo box, list box

struct dialog_template {
  int id = 0;
  std::string caption;
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<control_template> controls;
};

struct menu_template_item {
  enum class kind { command, popup, separator } type = kind::command;
  uint32_t id = 0;
  std::string text;
  uint32_t flags = 0;  // mf_grayed, mf_checked
  std::vector<menu_template_item> items;  // a popup's items
};
struct menu_template {
  int id = 0;
  std::vector<menu_template_item> items;
};

// Modifier bits of an accelerator.
constexpr uint8_t accel_shift = 0x4;
constexpr uint8_t accel_control = 0x8;
constexpr uint8_t accel_alt = 0x10;
struct accelerator {
  uint8_t modifiers = 0;
  uint16_t key = 0;      // virtual key code ('A'..'Z', '0'..'9', 0x70.. F1..)
  uint16_t command = 0;
};
struct accelerator_table {
  int id = 0;
  std::vector<accelerator> keys;
};

struct resource_module {
  std::map<int, std::string> strings;
  std::map<int, dialog_template> dialogs;
  std::map<int, menu_template> menus;
  std::map<int, accelerator_table> accelerators;
  std::map<int, std::vector<uint8_t>> data;
};

// Reads a module file; on failure gives nothing and a text naming the file,
// the line and what is wrong.
std::optional<resource_module> load_resource_file(const std::string& path, std::string* error);
// The same from text (tests); `origin` names it in errors.
std::optional<resource_module> parse_resources(const std::string& text, const std::string& origin,
                                               std::string* error);

// Builds a menu from its template (the caller owns it).
hmenu create_menu_from(const menu_template& t);

// When the message is a key-down of the table, sends msg_command with the
// command (high word 1) to the window and gives true.
bool translate_accelerator(hwnd w, const accelerator_table& table, const message& m);

}  // namespace platform::ui
