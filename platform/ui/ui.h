// The window system: window classes and procedures, per-thread message
// queues, window timers, menus, message boxes and the tray icon, in the
// model the application is written in. Message numbers are the original
// system's numbers. Headless there is no screen: what a person would do is
// done by the ui driver (ui_driver.h) from a script or by a test. With a
// display (see has_display) the same windows are also shown there and a
// person's mouse and keys come in as the same messages; the ui driver
// works either way.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"

namespace platform::ui {

struct window;            // opaque
using hwnd = window*;
struct menu_object;       // opaque
using hmenu = menu_object*;

using wparam = uintptr_t;
using lparam = intptr_t;
using lresult = intptr_t;
using window_proc = lresult (*)(hwnd, uint32_t message, wparam, lparam);

// Message numbers.
constexpr uint32_t msg_null = 0x0000;
constexpr uint32_t msg_create = 0x0001;
constexpr uint32_t msg_destroy = 0x0002;
constexpr uint32_t msg_move = 0x0003;
constexpr uint32_t msg_size = 0x0005;
constexpr uint32_t msg_setfocus = 0x0007;  // first parameter: the window that lost the focus
constexpr uint32_t msg_paint = 0x000F;
constexpr uint32_t msg_close = 0x0010;
constexpr uint32_t msg_quit = 0x0012;
constexpr uint32_t msg_showwindow = 0x0018;
constexpr uint32_t msg_killfocus = 0x0008;
constexpr uint32_t msg_keydown = 0x0100;  // first parameter: the virtual key; second: accel_* modifier bits
constexpr uint32_t msg_keyup = 0x0101;
constexpr uint32_t msg_char = 0x0102;     // first parameter: the character (single-byte code page)
constexpr uint32_t msg_initdialog = 0x0110;
constexpr uint32_t msg_command = 0x0111;
constexpr uint32_t msg_syscommand = 0x0112;
constexpr uint32_t msg_timer = 0x0113;
constexpr uint32_t msg_mousemove = 0x0200;
constexpr uint32_t msg_lbuttondown = 0x0201;
constexpr uint32_t msg_lbuttonup = 0x0202;
constexpr uint32_t msg_lbuttondblclk = 0x0203;
constexpr uint32_t msg_rbuttondown = 0x0204;
constexpr uint32_t msg_rbuttonup = 0x0205;
constexpr uint32_t msg_mousewheel = 0x020A;  // high word of the first parameter: +120 away, -120 towards
// Mouse messages: second parameter makelong(x, y) in the window's client
// area.
constexpr uint32_t msg_powerbroadcast = 0x0218;
constexpr uint32_t msg_user = 0x0400;

// msg_syscommand codes (first parameter).
constexpr wparam sc_minimize = 0xF020;
constexpr wparam sc_restore = 0xF120;
constexpr wparam sc_close = 0xF060;

// msg_size kinds (first parameter).
constexpr wparam size_restored = 0;
constexpr wparam size_minimized = 1;

// msg_powerbroadcast events (first parameter) and answers.
constexpr wparam pbt_query_suspend = 0x0000;
constexpr wparam pbt_suspend = 0x0004;
constexpr wparam pbt_resume_suspend = 0x0007;
constexpr wparam pbt_resume_automatic = 0x0012;
constexpr lparam pbtf_apm_resume_from_failure = 0x00000001;
constexpr lresult broadcast_query_deny = 0x424D5144;

// show_window commands.
constexpr int sw_hide = 0;
constexpr int sw_shownormal = 1;
constexpr int sw_minimize = 6;
constexpr int sw_restore = 9;
constexpr int sw_show = 5;

// Window styles (only what the code reads back).
constexpr uint32_t ws_overlapped_window = 0x00CF0000;
constexpr uint32_t ws_child = 0x40000000;
constexpr uint32_t ws_visible = 0x10000000;
constexpr uint32_t ws_popup = 0x80000000;
constexpr uint32_t ws_border = 0x00800000;
constexpr uint32_t ws_dlgframe = 0x00400000;
constexpr uint32_t ws_disabled = 0x08000000;
constexpr uint32_t ws_ex_topmost = 0x00000008;  // kept in the style word headless

// Message-box flags and answers.
constexpr uint32_t mb_ok = 0x0;
constexpr uint32_t mb_okcancel = 0x1;
constexpr uint32_t mb_abortretryignore = 0x2;
constexpr uint32_t mb_yesnocancel = 0x3;
constexpr uint32_t mb_yesno = 0x4;
constexpr uint32_t mb_retrycancel = 0x5;
constexpr uint32_t mb_iconerror = 0x10;
constexpr uint32_t mb_iconquestion = 0x20;
constexpr uint32_t mb_iconwarning = 0x30;
constexpr uint32_t mb_iconinformation = 0x40;
constexpr uint32_t mb_defbutton2 = 0x100;
constexpr uint32_t mb_defbutton3 = 0x200;
constexpr int id_ok = 1;
constexpr int id_cancel = 2;
constexpr int id_abort = 3;
constexpr int id_retry = 4;
constexpr int id_ignore = 5;
constexpr int id_yes = 6;
constexpr int id_no = 7;

using rect = platform::gdi::rect;

struct message {
  hwnd window = nullptr;
  uint32_t id = msg_null;
  wparam w = 0;
  lparam l = 0;
  uint32_t time = 0;  // tick when posted
};

inline uint16_t loword(uintptr_t v) { return uint16_t(v & 0xFFFF); }
inline uint16_t hiword(uintptr_t v) { return uint16_t((v >> 16) & 0xFFFF); }
inline uintptr_t makelong(uint16_t lo, uint16_t hi) { return uintptr_t(lo) | (uintptr_t(hi) << 16); }

// ---- window classes and windows ----

struct window_class {
  std::string name;
  window_proc proc = nullptr;
  uint32_t style = 0;
  int icon = 0;            // resource id
  // The colour a paint erases the window with; erase_background false
  // leaves the surface as it is (a window that paints all of itself).
  platform::gdi::colour background = platform::gdi::rgb(255, 255, 255);
  bool erase_background = true;
  std::string menu_name;   // empty: no class menu
};

// False when a class of that name (without regard to case) is registered.
bool register_class(const window_class& wc);
bool unregister_class(const std::string& name);

// Creates a window of a registered class on the calling thread and sends it
// msg_create (second parameter: the `create_param`). A create answered with
// -1 destroys the window again and gives nullptr. Width or height of
// `use_default` picks 640 x 480; x or y of `use_default` picks 0.
constexpr int use_default = int(0x80000000);
hwnd create_window(const std::string& class_name, const std::string& title, uint32_t style,
                   int x, int y, int width, int height, hwnd parent, hmenu menu,
                   lparam create_param = 0);

// Sends msg_destroy to the window first (its children still exist while it
// handles it), then to each child in the same way; kills the timers and
// drops the queued messages addressed to them.
bool destroy_window(hwnd w);
bool is_window(hwnd w);

lresult default_window_proc(hwnd w, uint32_t msg, wparam wp, lparam lp);

bool show_window(hwnd w, int command);
bool is_visible(hwnd w);
bool is_minimized(hwnd w);
bool move_window(hwnd w, int x, int y, int width, int height, bool repaint = true);
rect window_rect(hwnd w);   // position in the parent's client area (or screen)
rect client_rect(hwnd w);   // 0, 0, width, height
// The window's rectangle in screen coordinates (children: their parents'
// places added).
rect screen_rect(hwnd w);
// A child's control id (what was passed in place of a menu).
uintptr_t child_id(hwnd w);
// The screen as the headless system has it: its size, the work area
// (the whole screen) and the width and height of a dialog frame.
rect work_area();
constexpr int dialog_frame_width = 3, dialog_frame_height = 3;
// The mouse cursor, in screen coordinates (headless: where it was put).
platform::gdi::point cursor_pos();
void set_cursor_pos(int x, int y);
void set_window_text(hwnd w, const std::string& text);
std::string window_text(hwnd w);
hwnd parent(hwnd w);
std::vector<hwnd> children(hwnd w);
std::string class_name(hwnd w);
uint32_t style(hwnd w);
// One pointer-sized word of the owner's data per window.
void set_user_data(hwnd w, intptr_t v);
intptr_t user_data(hwnd w);
// Marks the window for repaint: a msg_paint is generated when its queue is
// otherwise empty (as the original does).
void invalidate(hwnd w);
// Sends msg_paint at once when the window is marked.
void update_window(hwnd w);

// ---- drawing ----

// The system's button-face colour (dialogs, buttons, the start window).
constexpr platform::gdi::colour colour_button_face = platform::gdi::rgb(192, 192, 192);
constexpr platform::gdi::colour colour_button_shadow = platform::gdi::rgb(128, 128, 128);
constexpr platform::gdi::colour colour_button_highlight = platform::gdi::rgb(255, 255, 255);
// Every window owns a surface of its size; its drawing goes there.
platform::gdi::surface_ptr window_surface(hwnd w);
// A drawing context on the window's surface (nullptr for no window).
std::unique_ptr<platform::gdi::dc> get_dc(hwnd w);
// The context a window's msg_paint draws with: the surface erased with the
// class background first (when the class erases).
std::unique_ptr<platform::gdi::dc> begin_paint(hwnd w);
// What the window shows: its surface with its visible children drawn on
// it, after a paint of every window of it that is marked or was never
// painted. Nothing for no window.
platform::gdi::surface_ptr capture_window(hwnd w);
// The capture written as a picture: PNG for a name ending in ".png"
// (without regard to case), else BMP. False when it cannot be written.
bool snapshot(hwnd w, const std::string& path);
// Draws a menu's items as a pop-up list (the headless look of a menu).
platform::gdi::surface_ptr render_menu(hmenu m);

// The common progress bar as a window of its own: class "msctls_progress32"
// (registered by this call), with the range and position messages.
void register_common_controls();
constexpr uint32_t pbm_setrange = msg_user + 1;  // second parameter: makelong(low, high)
constexpr uint32_t pbm_setpos = msg_user + 2;    // first parameter: the position
constexpr uint32_t pbm_getpos = msg_user + 8;
void set_focus(hwnd w);
hwnd focus();
bool enable_window(hwnd w, bool enable);
bool is_enabled(hwnd w);

// ---- messages ----

// Places a message in the queue of the window's thread. Safe from any
// thread. False for a window that does not exist, and when the thread's
// queue already holds posted_queue_limit posted messages (the message is
// lost, as on the original system).
constexpr size_t posted_queue_limit = 10000;
bool post_message(hwnd w, uint32_t msg, wparam wp, lparam lp);
// The most posted messages any thread's queue has held at once since the
// start (or the last reset), and the posts refused for a full queue.
struct posted_queue_stats {
  size_t most = 0;
  uint64_t refused = 0;
};
posted_queue_stats posted_queue_state();
// Calls the procedure now on the same thread; from another thread, queues
// the call for the window's thread and waits for its answer (the window's
// thread answers inside get/peek/wait calls).
lresult send_message(hwnd w, uint32_t msg, wparam wp, lparam lp);
// Posts msg_quit with the exit code to the calling thread's queue.
void post_quit_message(int exit_code);
// Waits for a message of the calling thread (posted, timer, paint); false
// when it is msg_quit (whose code is in `m.w`).
bool get_message(message& m);
// Takes a waiting message if there is one; `remove` false leaves it queued.
bool peek_message(message& m, bool remove = true);
// Waits until the calling thread's queue has something, at most `timeout_ms`.
void wait_message(uint32_t timeout_ms);
lresult dispatch_message(const message& m);
// Key translation does nothing headless; kept for the loop's shape.
inline void translate_message(const message&) {}
// Calls the window's procedure directly (subclass chains, tests).
lresult call_window_proc(hwnd w, uint32_t msg, wparam wp, lparam lp);

// ---- timers ----

// (Re)starts timer `id` of the window: msg_timer with the id as first
// parameter about every `period_ms`, generated when the queue is otherwise
// empty; at most one pending per timer.
bool set_timer(hwnd w, uintptr_t id, uint32_t period_ms);
bool kill_timer(hwnd w, uintptr_t id);
bool has_timer(hwnd w, uintptr_t id);
// The period of a running timer in ms, 0 when there is none.
uint32_t timer_period(hwnd w, uintptr_t id);

// ---- menus ----

constexpr uint32_t mf_bycommand = 0x0;
constexpr uint32_t mf_byposition = 0x400;
constexpr uint32_t mf_enabled = 0x0;
constexpr uint32_t mf_grayed = 0x1;
constexpr uint32_t mf_disabled = 0x2;
constexpr uint32_t mf_checked = 0x8;
constexpr uint32_t mf_unchecked = 0x0;
constexpr uint32_t mf_popup = 0x10;
constexpr uint32_t mf_separator = 0x800;
constexpr uint32_t menu_not_found = 0xFFFFFFFFu;

hmenu create_menu();
void destroy_menu(hmenu m);  // with its popups
// Appends a command item, a popup or a separator (text ignored).
bool append_menu(hmenu m, uint32_t flags, uintptr_t id_or_popup, const std::string& text);
// Previous state (mf_grayed / mf_checked bits) or menu_not_found. By
// command searches popups too.
uint32_t enable_menu_item(hmenu m, uint32_t item, uint32_t flags);
uint32_t check_menu_item(hmenu m, uint32_t item, uint32_t flags);
uint32_t menu_state(hmenu m, uint32_t item, uint32_t flags);
bool delete_menu(hmenu m, uint32_t item, uint32_t flags);
hmenu sub_menu(hmenu m, int position);
int menu_item_count(hmenu m);
// The command id at a position (menu_not_found for a popup or separator).
uint32_t menu_item_id(hmenu m, int position);
std::string menu_item_text(hmenu m, uint32_t item, uint32_t flags);
bool has_command(hmenu m, uint32_t id);
bool set_menu(hwnd w, hmenu m);
hmenu window_menu(hwnd w);
// Opens a pop-up menu with its top-left corner at the screen point; the
// item a person chooses reaches `owner` as msg_command (a click beside it
// closes it). True when it was shown: headless there is nobody to choose,
// nothing is shown and nothing is chosen.
bool track_popup_menu(hmenu m, int x, int y, hwnd owner);

// ---- message boxes ----

// Writes "message: <caption>: <text>" to standard error and to the trace,
// and answers with the ui driver's queued answer for the next box; without
// one, headless, with the default button, and with a display, with the
// button a person presses in the box shown there (Enter: the default
// button; Esc or closing it: Cancel when it has one, else the default). A box shown off the ui thread (the
// thread of the driver's main window, or of a running script) is written
// the same way but takes no queued answer: the call returns at once with
// id_ok, as if OK were pressed.
int message_box(hwnd owner, const std::string& text, const std::string& caption, uint32_t flags);

// What the last message boxes said (newest last), for tests.
struct shown_box {
  std::string caption, text;
  uint32_t flags;
  int answer;
};
std::vector<shown_box> shown_boxes();
void clear_shown_boxes();

// ---- tray icon (kept as state) ----

constexpr uint32_t tray_add = 0;
constexpr uint32_t tray_modify = 1;
constexpr uint32_t tray_delete = 2;

struct tray_data {
  hwnd owner = nullptr;
  uint32_t id = 0;
  uint32_t callback_message = 0;
  int icon = 0;         // resource id of the icon shown
  std::string tip;
};
// Add, modify or delete; false when it does not apply (modify or delete of
// an icon that is not there, add of one that is).
bool tray_notify(uint32_t operation, const tray_data& data);
struct tray_state {
  bool present = false;
  tray_data data;
  int changes = 0;  // successful operations so far
};
tray_state tray();

// ---- the display ----

// True while the windows are shown on a display ($DISPLAY set and
// $TARVEL_HEADLESS not "1"): each visible top-level window, dialog, menu
// and message box is then a window there, and what a person does there
// comes in as messages. Otherwise the system is headless.
bool has_display();
// What runs on the ui thread when the display goes away mid-run (the
// display server ended). Without one the main window is sent msg_close.
// From then on the system is headless.
void on_display_lost(std::function<void()> handler);

// ---- whole-state reset for tests ----

// Destroys every window, class, menu, timer and queue; forgets the tray
// icon and the shown boxes. Only between tests.
void reset();

}  // namespace platform::ui
