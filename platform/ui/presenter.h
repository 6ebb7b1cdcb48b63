// Inside the window system: where its top-level windows are shown. Headless
// there is no presenter and nothing here is called. With a display, the
// presenter shows every visible top-level window (main windows, dialogs,
// menus, message boxes) as a window of the display and turns what a person
// does there into the messages the windows handle.
//
// The window system calls these from any thread, possibly while holding its
// own lock: a presenter only records what it is told and hands it to its
// own thread; it never calls back into the window system from these calls.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace platform::ui::detail {

// What a top-level window shows, composed on its own thread: its surface
// with its children, and above it the menu bar when it has one.
struct frame {
  int width = 0, height = 0;          // the whole picture
  int bar_height = 0;                 // the menu bar's strip at the top
  std::vector<std::pair<int, int>> bar_items;  // each bar item's left and right edge
  std::vector<char> bar_keys;         // each bar item's mnemonic letter (capital), or 0
  std::vector<uint32_t> pixels;       // 0x00RRGGBB, row by row
};

struct placement {
  rect r;                 // the client area in screen coordinates
  hwnd owner = nullptr;   // a dialog's owner (kept above it)
  bool popup_menu = false;  // a menu: no frame, above everything
  bool frameless = false;   // a pop-up window without a caption (the start window)
  std::string title;
};

class presenter {
 public:
  virtual ~presenter() = default;
  virtual void show(hwnd w, const placement& p) = 0;
  virtual void hide(hwnd w) = 0;
  virtual void destroyed(hwnd w) = 0;
  virtual void set_title(hwnd w, const std::string& title) = 0;
  virtual void move(hwnd w, const rect& r) = 0;
  virtual void present(hwnd w, frame f) = 0;
  // The tray icon changed: its owner's title shows it.
  virtual void tray_changed() = 0;
  // False once the display has gone away: the window system is headless
  // from then on.
  virtual bool alive() const = 0;
};

// The presenter of this process, made on first use: the display's when
// $DISPLAY names one that opens and $TARVEL_HEADLESS is not "1", else none.
presenter* current_presenter();

// Private messages the presenter posts to top-level windows; the window
// system handles them itself in dispatch_message.
constexpr uint32_t msg_present_bar = 0x7F10;     // wparam: the bar item; lparam: makelong(x, y) of its drop-down
constexpr uint32_t msg_present_menus_off = 0x7F11;  // close the open menus
constexpr uint32_t msg_present_size = 0x7F12;    // lparam: makelong(width, height) of the client
constexpr uint32_t msg_present_moved = 0x7F13;   // lparam: makelong(x, y) of the client on the screen
constexpr uint32_t msg_present_gone = 0x7F14;    // the display has gone away
constexpr uint32_t msg_present_expose = 0x7F15;  // show the frame again
constexpr uint32_t msg_present_focus = 0x7F16;   // the window got the keyboard
bool is_present_message(uint32_t id);
// Handles one (on the window's own thread).
void handle_present_message(const message& m);

// The window class of the menus the presenter opens.
constexpr const char* menu_class = "TarvelMenu";
// The window class of a combo box's dropped-down list: shown as a menu is
// (no frame, above everything; a click beside it closes it).
constexpr const char* drop_list_class = "TarvelDropList";
// Closes a dropped-down list that is open (dialog.cpp).
void close_drop_list();

// The height of the menu bar strip of a window with a menu.
int menu_bar_height();
// Composes a top-level window's frame (on its thread).
frame compose_frame(hwnd w);
// Windows whose picture changed since it was last shown; called by the
// message calls of their thread before it waits.
void present_due_windows();

// A message box shown on the display, run as a modal dialog; gives the
// button pressed (the default one when the box is closed some other way).
int display_message_box(hwnd owner, const std::string& text, const std::string& caption,
                        const std::vector<int>& buttons, size_t default_index);

// The common dialogs as a person fills them in (common_dialogs.cpp):
// the path and filter entry chosen, or the colour; nothing when cancelled
// or when the template is missing.
std::optional<std::pair<std::string, int>> ask_for_file(file_dialog& d, bool save);
std::optional<uint32_t> ask_for_colour(hwnd owner, uint32_t colour);

// Made by the X11 presenter's file; nullptr when the display cannot be opened.
std::unique_ptr<presenter> make_x11_presenter();

// Tells the ui thread the display has gone: the handler set with
// on_display_lost runs there.
void display_lost();

}  // namespace platform::ui::detail
