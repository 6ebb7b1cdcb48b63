// Inside the window system: the plain classic look of the controls and
// menus, drawn with the drawing layer.
#pragma once
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/ui/resources.h"

namespace platform::ui::detail {

// What a control shows, copied out of its state for one paint.
struct control_look {
  control_kind kind = control_kind::static_text;
  std::string text;
  bool enabled = true;
  int checked = 0;
  std::vector<std::string> items;     // list and combo boxes
  std::vector<bool> selected;         // list boxes, per item
  int selection = -1;                 // combo boxes
  std::vector<std::string> columns;   // list views
  std::vector<int> widths;
  std::vector<std::vector<std::string>> rows;
  std::vector<bool> row_selected;
  int low = 0, high = 100, position = 0;  // progress bars
  uint32_t style = 0;                 // the template's cs_ flags
  int caret = 0;                      // edits: where typing goes (the selection's end)
  int top = 0;                        // list boxes and list views: the first row shown
};

// The font of dialogs, controls and menus.
platform::gdi::font control_font();
// A text as a control shows it: without its mnemonic marks ("&File" shows
// "File"; "&&" one '&') and without what follows a tab.
std::string shown_text(const std::string& s);
// The lines a text of several lines shows in a width: broken at its line
// breaks (CR LF or LF), then between words where a line would be wider;
// a word wider than the width stands alone on its line.
std::vector<std::string> wrap_lines(platform::gdi::dc& dc, const std::string& text, int width);
// The lines of a text at its line breaks only.
std::vector<std::string> split_lines(const std::string& text);
void paint_control(platform::gdi::dc& dc, int width, int height, const control_look& c);
// A dialog's face with its caption bar.
void paint_dialog(platform::gdi::dc& dc, int width, int height, const std::string& caption);
// A menu as a pop-up list: one line per item ("" for a separator), greyed
// items drawn so, checked ones marked.
struct menu_line {
  std::string text;
  bool separator = false, grayed = false, checked = false, popup = false;
  bool hot = false;  // the item the mouse or the arrow keys are on
};
platform::gdi::surface_ptr paint_menu(const std::vector<menu_line>& lines);
// A scroll bar in the rectangle: arrows at its ends and a thumb that
// stands for `visible` of `total` from `first`.
int scroll_bar_width();
void paint_scroll_bar(platform::gdi::dc& dc, const platform::gdi::rect& r, bool vertical, int first, int visible,
                      int total);
// The first row a click on a scroll bar of that length at `at` (along it)
// asks for: an arrow steps one row, the track beside the thumb a page.
int scroll_bar_hit(int length, int at, int first, int visible, int total);
// The height of one line of a list box and of a menu.
int control_line_height();
int menu_line_height();
// A menu bar strip of the width: the items' texts side by side; `edges`
// gets each item's left and right edge.
platform::gdi::surface_ptr paint_menu_bar(const std::vector<std::string>& items, int width, int height,
                                          std::vector<std::pair<int, int>>* edges);

}  // namespace platform::ui::detail
