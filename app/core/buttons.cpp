#include "app/core/buttons.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/core/devices.h"
#include "app/core/lang.h"
#include "platform/clock/clock.h"
#include "platform/gdi/gdi.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

namespace ui = platform::ui;
namespace gdi = platform::gdi;

namespace {

constexpr const char* button_class = "DQButton";
constexpr const char* note_class = "DQBNote";
constexpr const char* start_class = "DQXStart";
constexpr int button_size = 16;
constexpr int note_text_limit = 79;
constexpr int note_polls = 10;           // the note shows when the count exceeds this
constexpr int start_picture_id = 1000;
constexpr uint32_t start_timer_ms = 1000;
constexpr int start_ticks_before_close = 4;
constexpr uint32_t start_wait_ms = 1000;
constexpr int progress_height = 16;

// ---- module state ----

hwnd under_mouse = nullptr;
int last_image = 0;
int poll_count = 0;
hwnd note_window = nullptr;
std::string note_text;
bool note_brush = false;  // the class background stands for the note brush

hwnd start_window = nullptr;
hwnd progress_bar = nullptr;
gdi::surface_ptr start_picture;
int start_ticks = 0;
bool may_close = false;

// The three 16-bit words of a button's data.
struct words {
  int command = 0, image = 0, state = 0;
};
words words_of(hwnd b) {
  const uint64_t v = uint64_t(ui::user_data(b));
  return words{int(v & 0xFFFF), int((v >> 16) & 0xFFFF), int((v >> 32) & 0xFFFF)};
}
void set_words(hwnd b, const words& w) {
  ui::set_user_data(b, intptr_t(uint64_t(uint16_t(w.command)) | (uint64_t(uint16_t(w.image)) << 16) |
                                (uint64_t(uint16_t(w.state)) << 32)));
}

void repaint(hwnd w) {
  ui::invalidate(w);
  ui::update_window(w);
}

void paint_button(hwnd b) {
  auto dc = ui::begin_paint(b);
  if (!dc) return;
  const words w = words_of(b);
  gdi::surface_ptr picture = gdi::load_bitmap_resource(w.image);
  if (!picture) return;
  gdi::dc memory(picture);
  const int width = picture->width(), height = picture->height();
  switch (w.state) {
    case button_down:
      dc->bit_blt(1, 1, width, height, memory, 0, 0, gdi::rop_srccopy);
      dc->select_pen(gdi::pen{gdi::ps_solid, 0, gdi::rgb(0, 0, 0)});
      dc->move_to(1, 1);
      dc->line_to(1, height);
      dc->line_to(width, height);
      dc->line_to(width, 1);
      dc->line_to(1, 1);
      break;
    case button_disabled:
      dc->fill_rect(gdi::rect{0, 0, width, height}, gdi::solid_brush(ui::colour_button_shadow));
      dc->bit_blt(0, 0, width, height, memory, 0, 0, gdi::rop_srcpaint);
      break;
    default:
      dc->bit_blt(0, 0, width, height, memory, 0, 0, gdi::rop_srccopy);
      break;
  }
}

ui::lresult button_proc(hwnd b, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_mousemove:
      under_mouse = b;
      return 0;
    case ui::msg_lbuttondown: {
      words w = words_of(b);
      if (w.state == button_disabled) return 0;
      w.state = button_down;
      set_words(b, w);
      repaint(b);
      ui::post_message(ui::parent(b), ui::msg_command, ui::makelong(uint16_t(w.command), 0),
                       reinterpret_cast<ui::lparam>(b));
      return 0;
    }
    case ui::msg_lbuttonup: {
      words w = words_of(b);
      if (w.state == button_disabled) return 0;
      w.state = button_up;
      set_words(b, w);
      repaint(b);
      return 0;
    }
    case ui::msg_paint:
      paint_button(b);
      return 0;
    case ui::msg_destroy:
      if (under_mouse == b) under_mouse = nullptr;
      return 0;
    default:
      return ui::default_window_proc(b, msg, wp, lp);
  }
}

ui::lresult note_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_paint: {
      auto dc = ui::begin_paint(w);  // erases the whole window
      if (!dc) return 0;
      dc->select_font(gdi::system_font());
      dc->set_bk_mode(gdi::bk_transparent);
      dc->text_out(2, 0, ui::window_text(w));
      return 0;
    }
    case ui::msg_setfocus:
      // A note takes no keyboard: the focus goes back where it came from.
      if (hwnd lost = reinterpret_cast<hwnd>(wp); lost && lost != w) ui::set_focus(lost);
      return 0;
    case ui::msg_destroy:
      if (note_window == w) note_window = nullptr;
      return 0;
    default:
      return ui::default_window_proc(w, msg, wp, lp);
  }
}

void close_note() {
  if (note_window && ui::is_window(note_window)) ui::send_message(note_window, ui::msg_close, 0, 0);
  note_window = nullptr;
}

void show_note(hwnd button, int image) {
  char text[note_text_limit + 1] = {};
  lang_load_string(text, sizeof text, image);
  note_text = text;
  gdi::dc screen(gdi::screen_caps());
  screen.select_font(gdi::system_font());
  const gdi::size e = screen.text_extent(note_text);
  const ui::rect br = ui::screen_rect(button);
  hwnd owner = ui::parent(button);
  int x = br.left + 32;
  if (owner) {
    const ui::rect pr = ui::screen_rect(owner);
    const int client_right = pr.left + ui::client_rect(owner).right;
    if (br.left + e.cx + 38 >= client_right) x = br.left - e.cx - 6;
  }
  note_window = ui::create_window(note_class, note_text,
                                  ui::ws_popup | ui::ws_border | ui::ws_disabled | ui::ws_ex_topmost, x,
                                  br.top + e.cy, e.cx + 6, e.cy + 3, owner, nullptr);
  if (note_window) {
    ui::enable_window(note_window, false);
    ui::show_window(note_window, ui::sw_show);
  }
}

// A quit met while the start window waits: the program ends as a fatal
// error ends it.
[[noreturn]] void quit_while_starting() {
  device_close_all();
  device_drop_all_units();
  std::exit(99);
}

// Takes and dispatches one waiting message; false when none waits.
bool dispatch_one() {
  ui::message m;
  if (!ui::peek_message(m, true)) return false;
  if (m.id == ui::msg_quit) quit_while_starting();
  ui::translate_message(m);
  ui::dispatch_message(m);
  return true;
}

ui::lresult start_proc(hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
  switch (msg) {
    case ui::msg_create:
      may_close = true;
      start_ticks = 0;
      ui::set_timer(w, 1, start_timer_ms);
      start_picture = gdi::load_jpeg_resource(start_picture_id);
      return 0;
    case ui::msg_paint: {
      auto dc = ui::begin_paint(w);
      if (dc && start_picture) dc->draw_bitmap(0, 0, *start_picture);
      return 0;
    }
    case ui::msg_timer:
      ++start_ticks;
      if (may_close && start_ticks > start_ticks_before_close) ui::destroy_window(w);
      return 0;
    case ui::msg_destroy:
      ui::kill_timer(w, 1);
      start_picture.reset();
      if (start_window == w) {
        start_window = nullptr;
        progress_bar = nullptr;
      }
      return 0;
    default:
      return ui::default_window_proc(w, msg, wp, lp);
  }
}

}  // namespace

// ---- tool buttons ----

void button_register_classes() {
  ui::window_class b;
  b.name = button_class;
  b.proc = button_proc;
  b.background = gdi::rgb(255, 255, 255);
  ui::register_class(b);
  ui::window_class n;
  n.name = note_class;
  n.proc = note_proc;
  n.background = gdi::rgb(255, 255, 207);
  ui::register_class(n);
  note_brush = true;
}

hwnd button_create(hwnd parent, int x, int y, int id) {
  hwnd b = ui::create_window(button_class, "", ui::ws_child | ui::ws_visible, x, y, button_size, button_size,
                             parent, reinterpret_cast<ui::hmenu>(uintptr_t(uint16_t(id))));
  if (!b) return nullptr;
  const int child = int(ui::child_id(b));
  set_words(b, words{child, child, button_up});
  ui::show_window(b, ui::sw_show);
  repaint(b);
  return b;
}

void button_set_image(hwnd button, int id) {
  words w = words_of(button);
  w.image = id;
  set_words(button, w);
  repaint(button);
}

void button_enable(hwnd button, int enable) {
  words w = words_of(button);
  const int state = enable ? button_up : button_disabled;
  // A button whose state stays as it is keeps its picture: the views set
  // their buttons at every refresh.
  if (w.state == state) return;
  w.state = state;
  set_words(button, w);
  repaint(button);
}

void button_note_poll() {
  if (under_mouse) {
    const gdi::point c = ui::cursor_pos();
    const ui::rect r = ui::screen_rect(under_mouse);
    if (!ui::is_window(under_mouse) || c.x < r.left || c.x >= r.right || c.y < r.top || c.y >= r.bottom)
      under_mouse = nullptr;
  }
  if (under_mouse) {
    const int image = words_of(under_mouse).image;
    if (image != last_image) {
      poll_count = 0;
      last_image = image;
    } else if (!note_window) {
      if (++poll_count > note_polls) show_note(under_mouse, image);
    }
  } else {
    poll_count = 0;
    last_image = 0;
  }
  if (poll_count <= note_polls - 1 && note_window) close_note();
}

void button_free_note_brush() { note_brush = false; }

int button_command_id(hwnd button) { return words_of(button).command; }
int button_image_id(hwnd button) { return words_of(button).image; }
int button_state(hwnd button) { return words_of(button).state; }
hwnd button_note_window() { return note_window && ui::is_window(note_window) ? note_window : nullptr; }

// ---- start window ----

void startwin_show(hwnd owner) {
  const uint32_t began = platform::clock::tick_count();
  ui::window_class wc;
  wc.name = start_class;
  wc.proc = start_proc;
  wc.background = ui::colour_button_face;
  ui::register_class(wc);
  ui::register_common_controls();
  gdi::surface_ptr picture = gdi::load_jpeg_resource(start_picture_id);
  if (picture) {
    const ui::rect area = ui::work_area();
    const int left = (area.width() - picture->width()) / 2 - ui::dialog_frame_width;
    const int top = (area.height() - picture->height()) / 2 - ui::dialog_frame_height;
    start_window = ui::create_window(start_class, "", ui::ws_popup | ui::ws_dlgframe, left, top,
                                     area.width() - 2 * left, area.height() - 2 * top, owner, nullptr);
    if (start_window) ui::show_window(start_window, ui::sw_show);
  }
  // A ui script drives the program once it has started: while one runs,
  // the pause takes no messages (its actions would be carried out here).
  const bool dispatching = start_window && !ui::driver::running();
  while (platform::clock::elapsed(began, platform::clock::tick_count()) < start_wait_ms) {
    for (int n = 0; dispatching && n < 50 && dispatch_one(); ++n) {
    }
    platform::clock::sleep_ms(5);
  }
}

void startwin_progress(int position, int done) {
  if (!start_window) return;
  may_close = done != 0;
  if (done) return;
  if (!progress_bar) {
    const ui::rect r = ui::window_rect(start_window);
    const int client_height = ui::client_rect(start_window).height();
    ui::move_window(start_window, r.left, r.top, r.width(), client_height + progress_height);
    progress_bar = ui::create_window("msctls_progress32", "", ui::ws_child | ui::ws_visible, 0, client_height,
                                     r.width(), progress_height, start_window, nullptr);
    if (progress_bar) ui::send_message(progress_bar, ui::pbm_setrange, 0, ui::lparam(ui::makelong(0, 100)));
  }
  // One message of the thread (a bounded wait), not while a ui script runs.
  ui::message m;
  if (!ui::driver::running() &&
      (ui::peek_message(m, true) || (ui::wait_message(50), ui::peek_message(m, true)))) {
    if (m.id == ui::msg_quit) quit_while_starting();
    ui::translate_message(m);
    ui::dispatch_message(m);
  }
  if (progress_bar && start_window) ui::send_message(progress_bar, ui::pbm_setpos, ui::wparam(position), 0);
}

hwnd startwin_window() { return start_window && ui::is_window(start_window) ? start_window : nullptr; }
hwnd startwin_progress_bar() { return progress_bar && ui::is_window(progress_bar) ? progress_bar : nullptr; }
