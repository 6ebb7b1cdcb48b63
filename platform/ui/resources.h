// Resources of a language module: texts, dialog templates with their
// controls, menus, accelerator tables and data blocks, each by number, read
// from the module's text file. The file is UTF-8; texts are kept in the
// single-byte code page the program works in.
//
// The module file
// ---------------
// Line based. Blanks and tabs separate words; outside a quoted text '#' or
// ';' starts a comment that runs to the end of the line. Blank lines are
// skipped; a line may end in CR LF; a UTF-8 byte-order mark at the start of
// a line is skipped. Numbers are decimal or 0x-hexadecimal. Key words are
// lower case.
//
// Texts are in double quotes, in UTF-8, with the escapes \r \n \t \\ \"
// and \xHH (HH two hex digits: that byte of the single-byte code page, not
// 00). On loading, a text is converted to the Western single-byte code page
// (Windows-1252); a character the code page lacks becomes '?'. Bytes that
// are not UTF-8, and control characters other than tab, are errors.
//
// Blocks, each by a number (strings 0..65535, the others 1..65535):
//
//   string <id> "<text>" ["<more text>"...]    pieces are joined
//
//   dialog <id> "<caption>" <x> <y> <width> <height>
//     <control> <id> "<text>" <x> <y> <width> <height> [style...]
//     ...
//   end
//     control: static edit button defbutton check radio group combo list
//              listview progress ipaddress spin
//     id: 0..65535, or -1 (or '-') for none; ids other than -1 are unique
//         in a dialog except among static and group controls
//     x, y: -32768..32767; width, height: 0..32767 (dialog units)
//     style: disabled hidden (any control), multiline readonly number
//            (edit; number: only digits can be typed into it),
//            multiselect (list, listview), ownerdraw (button, defbutton),
//            sorted (combo, list), default (button: makes it a defbutton)
//
//   menu <id>
//     popup "<text>" [grayed] [checked]
//       item <command> "<text>" [grayed] [checked]
//       separator
//       popup ... end                         popups nest (8 deep at most)
//     end
//     item ...                                items in the bar itself
//   end
//     command: 0..65535; texts keep '&' (the mnemonic) and "\t" (the key
//     shown at the right); "greyed" may be spelled so.
//
//   accelerators <id>
//     <key> [shift] [ctrl] [alt] <command>
//   end
//     key: a letter or digit in quotes ("O"; a small letter means its
//     capital), a key name (F1..F24, Backspace, Tab, Enter, Escape, Space,
//     PageUp, PageDown, End, Home, Left, Up, Right, Down, Insert, Delete;
//     without regard to case) or a virtual-key number 1..254. "control" may
//     stand for ctrl. One key and modifier set appears once in a table.
//
//   data <id>
//     u8 <value>...  |  u16 <value>...  |  u32 <value>...
//   end
//     the values in order, little-endian, each in its field's range.
//
// A number used twice for blocks of one kind (two "string 26", two
// "dialog 2048") is an error naming both lines: a module is joined from
// several source files, so a clash must not pass unseen. Errors read
// "<origin>: line <n>: <what is wrong>"; the first error ends the reading.
//
// Accelerators, headless
// ----------------------
// With no keyboard there is no key state to ask. A key press is the
// message msg_keydown with the virtual-key code as first parameter and the
// modifier bits held (accel_shift | accel_control | accel_alt) in the second
// parameter; its other bits are ignored. `translate_accelerator` matches key
// and modifiers exactly. A match whose command is an item of the window's
// menu is swallowed without a command while that item is greyed or
// disabled or the window is minimised, as the system does; otherwise the
// window is sent msg_command with makelong(command, 1) and 0. Either way
// the message is taken (true).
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
  // A combo box laid out in pixels: the height of its dropped-down list
  // (its own height is then one line's field); 0 takes five lines.
  int list_height = 0;
};

// Control style flags.
constexpr uint32_t cs_disabled = 0x1;
constexpr uint32_t cs_hidden = 0x2;
constexpr uint32_t cs_multiline = 0x4;       // edit
constexpr uint32_t cs_read_only = 0x8;       // edit
constexpr uint32_t cs_multi_select = 0x10;   // list box, list view
constexpr uint32_t cs_owner_draw = 0x20;     // push button
constexpr uint32_t cs_sorted = 0x40;         // combo box, list box
constexpr uint32_t cs_number = 0x80;         // edit: a person can type only digits into it

struct dialog_template {
  int id = 0;
  std::string caption;
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<control_template> controls;
  // Positions and sizes in dialog units (the templates of a module file,
  // converted through the dialog font's base units when the dialog is
  // made), or else in pixels (templates a program builds itself).
  bool dialog_units = false;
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
// The same naming the file `origin` in errors (the loader names only the
// file, the folder being known).
std::optional<resource_module> load_resource_file(const std::string& path,
                                                  const std::string& origin, std::string* error);
// The same from text (tests); `origin` names it in errors.
std::optional<resource_module> parse_resources(const std::string& text, const std::string& origin,
                                               std::string* error);

// Builds a menu from its template (the caller owns it).
hmenu create_menu_from(const menu_template& t);

// When the message is a key-down of the table, sends msg_command with the
// command (high word 1) to the window and gives true.
bool translate_accelerator(hwnd w, const accelerator_table& table, const message& m);

}  // namespace platform::ui
