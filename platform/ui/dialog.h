// Dialogs and their controls, and the common dialogs (open, save, colour)
// and help requests, for the headless window system. A dialog is a window
// made from a template; each control is a child window addressed by its id.
// Procedures get the usual messages: msg_initdialog (second parameter: the
// caller's parameter), msg_command (low word: control id, high word: the
// notification code) and msg_notify for list views.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/resources.h"
#include "platform/ui/ui.h"

namespace platform::ui {

constexpr uint32_t msg_notify = 0x004E;
constexpr uint32_t msg_drawitem = 0x002B;

// Notification codes (high word of msg_command's first parameter).
constexpr uint16_t bn_clicked = 0;
constexpr uint16_t en_change = 0x0300;
constexpr uint16_t en_killfocus = 0x0200;
constexpr uint16_t cbn_selchange = 1;
constexpr uint16_t lbn_selchange = 1;
constexpr uint16_t lbn_dblclk = 2;

// msg_notify: the second parameter points at one of these.
struct notify_header {
  hwnd from = nullptr;
  int id = 0;
  int code = 0;
  int item = -1;      // list view row, when the code concerns one
};
constexpr int lvn_itemchanged = -101;
constexpr int nm_dblclk = -3;
constexpr int nm_click = -2;

// msg_drawitem (first parameter: the control's id): the second parameter
// points at one of these. An owner-drawn button is drawn by its dialog's
// procedure into `dc`, which answers true; otherwise it looks as any button.
struct draw_item {
  int id = 0;
  hwnd control = nullptr;
  platform::gdi::dc* dc = nullptr;
  rect area;  // the control's client area
};

// Dialog procedures answer true when they handled the message.
using dialog_proc = intptr_t (*)(hwnd dlg, uint32_t msg, wparam, lparam);

// The dialog font's base units as the window system measures them: the
// average width of the letters A..Z and a..z, and the character height.
struct base_units {
  int x = 0, y = 0;
};
base_units dialog_base_units();
// The height of a combo box's closed field (one line of the dialog font).
int combo_field_height();
// A template with its positions and sizes in pixels. Dialog units are
// converted through the base units (x * base.x / 4, y * base.y / 8); a
// combo box's template height holds its dropped-down list, so it gets the
// closed field's height and keeps the rest as `list_height`. A template in
// pixels comes back as it is.
dialog_template dialog_in_pixels(const dialog_template& t);
// What a person would find wrong in a template laid out in pixels: a
// control reaching outside the dialog, two controls overlapping (a group
// box may hold others; a control hidden at the start may stand in the
// place of another), a text wider or taller than its control in the font
// it is drawn with (a static text of several lines wraps its words). One
// line per fault, empty when there is none.
std::vector<std::string> layout_faults(const dialog_template& pixels);

// Runs a modal dialog: creates it, sends msg_initdialog, disables the owner
// and runs a nested message loop until `end_dialog`; gives its result, or -1
// when it could not be made. A msg_quit met by the loop is posted again.
intptr_t dialog_box(const dialog_template& t, hwnd owner, dialog_proc proc, lparam init = 0);
// A modal dialog that only tells something (OK ends it): run as dialog_box
// runs it while someone can answer it (a display, or a ui script that
// runs); with nobody to answer it is made (its procedure fills it in),
// written to standard error and the trace as a message box is, with the
// text of its item `text_item`, and ends at once with OK.
intptr_t notice_box(const dialog_template& t, hwnd owner, dialog_proc proc, int text_item, lparam init = 0);
// Creates a modeless dialog; its messages reach it through the ordinary loop.
hwnd create_dialog(const dialog_template& t, hwnd owner, dialog_proc proc, lparam init = 0);
// Ends a modal dialog with a result (a modeless one is destroyed by its owner).
bool end_dialog(hwnd dlg, intptr_t result);
// The template id a dialog was made from, or 0.
int dialog_template_id(hwnd dlg);
// Open dialogs (modal and modeless), newest last.
std::vector<hwnd> open_dialogs();
hwnd find_dialog(int template_id);

hwnd dialog_item(hwnd dlg, int id);
int control_id(hwnd control);
control_kind control_kind_of(hwnd control);
// The control's style flags from its template (cs_...), 0 for no control.
uint32_t control_style(hwnd control);

// Text, numbers and buttons. Setting an edit's text notifies en_change.
bool set_item_text(hwnd dlg, int id, const std::string& text);
std::string item_text(hwnd dlg, int id);
// The integer conversion of a dialog item's text: leading blanks, a sign
// when `is_signed`, then digits to the end of the text; nothing for a text
// that is no number (or does not fit 32 bits).
std::optional<int64_t> item_int(hwnd dlg, int id, bool is_signed);
bool set_item_int(hwnd dlg, int id, int64_t value, bool is_signed);
// Button states: 0 unchecked, 1 checked.
bool check_button(hwnd dlg, int id, int state);
int button_state(hwnd dlg, int id);
bool check_radio_button(hwnd dlg, int first_id, int last_id, int checked_id);
bool enable_item(hwnd dlg, int id, bool enable);
bool show_item(hwnd dlg, int id, bool show);
bool focus_item(hwnd dlg, int id);
// The edit's selection (start, end); -1 end selects to the end of the text.
bool select_item_text(hwnd dlg, int id, int start, int end);
// The edit's selection as set (setting the text moves it to 0, 0).
std::pair<int, int> item_text_selection(hwnd dlg, int id);
// The radio buttons that clear each other with this one: the run of radio
// buttons next to each other in the template, in template order, itself
// included; empty for a control that is no radio button.
std::vector<int> radio_group(hwnd dlg, int id);

// Combo boxes and list boxes share these (by the control's id).
constexpr int list_error = -1;
int list_add(hwnd dlg, int id, const std::string& text);       // index, or list_error
int list_insert(hwnd dlg, int id, int index, const std::string& text);
bool list_delete(hwnd dlg, int id, int index);
void list_reset(hwnd dlg, int id);
int list_count(hwnd dlg, int id);
std::string list_text(hwnd dlg, int id, int index);
bool list_set_data(hwnd dlg, int id, int index, intptr_t data);
intptr_t list_data(hwnd dlg, int id, int index);
// Selection: list_error clears it; an index outside the list gives
// list_error and clears it.
int list_select(hwnd dlg, int id, int index);
int list_selection(hwnd dlg, int id);
// The first index whose text equals `text` without regard to case, or list_error.
int list_find(hwnd dlg, int id, const std::string& text);
// Multi-select list boxes.
bool list_set_selected(hwnd dlg, int id, int index, bool selected);
bool list_is_selected(hwnd dlg, int id, int index);

// Report list views.
bool listview_add_column(hwnd dlg, int id, int index, const std::string& title, int width);
// Removes a column with its cells; false when there is no such column.
bool listview_delete_column(hwnd dlg, int id, int index);
int listview_column_count(hwnd dlg, int id);
int listview_column_width(hwnd dlg, int id, int index);
bool listview_set_column_width(hwnd dlg, int id, int index, int width);
int listview_insert_row(hwnd dlg, int id, int row, const std::string& text);  // row index
bool listview_set_cell(hwnd dlg, int id, int row, int column, const std::string& text);
std::string listview_cell(hwnd dlg, int id, int row, int column);
bool listview_delete_row(hwnd dlg, int id, int row);
void listview_clear(hwnd dlg, int id);
int listview_row_count(hwnd dlg, int id);
bool listview_select(hwnd dlg, int id, int row, bool selected);
bool listview_is_selected(hwnd dlg, int id, int row);
int listview_next_selected(hwnd dlg, int id, int after);  // first selected row after `after` (-1: from the start), or -1

// Progress bars.
bool progress_set_range(hwnd dlg, int id, int low, int high);
bool progress_set_position(hwnd dlg, int id, int position);
int progress_position(hwnd dlg, int id);

// Up-down (spin) controls: a range, a position in it, acceleration steps
// and a buddy control that shows the position. A press of an arrow steps
// by the increment for the time it has been held (the last step whose
// `seconds` have passed, else the first step's; 1 without steps), from the
// number the buddy shows when that lies in the range, else from the
// position; the result is held to the range and shown in the buddy.
struct spin_accel {
  int seconds = 0;         // held this long (s) ...
  int32_t increment = 0;   // ... each press steps this much
};
bool spin_set_range(hwnd dlg, int id, int32_t low, int32_t high);  // false when low > high
std::pair<int32_t, int32_t> spin_range(hwnd dlg, int id);
// Held to the range; the buddy shows it.
bool spin_set_position(hwnd dlg, int id, int32_t position);
int32_t spin_position(hwnd dlg, int id);
bool spin_set_accel(hwnd dlg, int id, const std::vector<spin_accel>& steps);
std::vector<spin_accel> spin_accel_steps(hwnd dlg, int id);
bool spin_set_buddy(hwnd dlg, int id, int buddy_id);
// The buddy's number when it is one within the range (what the control
// reads as its position), else nothing.
std::optional<int32_t> spin_read_buddy(hwnd dlg, int id);
// One press of the up (`up`) or down arrow after holding it `held_seconds`.
bool spin_press(hwnd dlg, int id, bool up, int held_seconds = 0);

// IP-address controls: the address in host order (a.b.c.d = a << 24 ...).
bool ip_set_address(hwnd dlg, int id, uint32_t address);
uint32_t ip_address(hwnd dlg, int id);
bool ip_is_blank(hwnd dlg, int id);

// ---- common dialogs ----

// Flags of the file dialogs (only what the code reads back).
constexpr uint32_t ofn_overwrite_prompt = 0x2;
constexpr uint32_t ofn_hide_read_only = 0x4;
constexpr uint32_t ofn_enable_hook = 0x20;
constexpr uint32_t ofn_path_must_exist = 0x800;
constexpr uint32_t ofn_file_must_exist = 0x1000;
constexpr uint32_t ofn_no_read_only_return = 0x8000;
constexpr uint32_t ofn_explorer = 0x80000;

struct file_dialog {
  hwnd owner = nullptr;
  // Pairs of description and pattern, as the filter text holds them.
  std::vector<std::pair<std::string, std::string>> filters;
  int filter_index = 1;        // 1-based; the chosen entry on return
  std::string file_name;       // in: the initial name; out: the chosen path
  std::string title;
  uint32_t flags = 0;
  // Added to a saved name that has no extension.
  std::string default_extension;
  // With ofn_enable_hook: called when the user picks another filter entry
  // (1-based), with the description as the dialog holds it at that moment
  // (file_name is the text of the file-name field). It may change that
  // text and the default extension.
  std::function<void(file_dialog& d, int filter_index)> hook;
};

// The open and save dialogs, answered by the ui driver (or a test): the
// queued answer gives a path and a filter index, or cancels. With no queued
// answer the dialog is cancelled. An answer that picks another filter entry
// runs the hook first, as the choice of the entry comes before the name is
// typed; the answer's path is then the field's text (and a saved name
// without an extension gets the default extension the hook left). The current folder when the dialog runs
// is where a relative answer is looked for, and the folder of the chosen
// file becomes the current folder, as the system's dialog does.
bool get_open_file_name(file_dialog& d);
bool get_save_file_name(file_dialog& d);

// The colour chooser: colours as 0x00BBGGRR. The queued answer gives the
// colour, or cancels; the custom colours are kept as given.
bool choose_colour(hwnd owner, uint32_t& colour, std::array<uint32_t, 16>& custom);

// With a display, a file dialog or colour chooser with no queued answer is
// shown for a person to fill in: a dialog made from the template of that
// number, which the ui driver can work like any other. The file dialog's
// template has the folder (static 1088), the list of its folders and files
// (list 1120), the file name (edit 1152), the filter entries (combo 1136),
// OK (1) and Cancel (2); the colour chooser's the red, green and blue parts
// (edits 706, 707, 708, 0 to 255), OK and Cancel. What was chosen is
// checked as a queued answer is. Headless, nothing is shown.
constexpr int file_dialog_template = 2300;
constexpr int colour_dialog_template = 2301;
// Where the templates come from (the language module).
void set_template_source(std::function<const dialog_template*(int id)> source);

// What the file dialogs were asked, for tests: newest last.
struct shown_file_dialog {
  bool save = false;
  file_dialog request;
  bool accepted = false;
};
std::vector<shown_file_dialog> shown_file_dialogs();

// Queued answers for the next file dialog and colour chooser.
void queue_file_answer(std::optional<std::string> path, int filter_index = 0);  // nothing: cancel; index 0: keep
void queue_colour_answer(std::optional<uint32_t> colour);

// ---- help ----

struct help_request {
  std::string file;
  std::string command;  // "contents", "index" or "topic"
  std::string topic;    // the page, for "topic"
};
void request_help(const help_request& r);
std::vector<help_request> help_requests();

}  // namespace platform::ui
