// Dialogs, their controls and the common dialogs of the headless window
// system. A dialog is a window of the dialog class; its procedure calls the
// dialog procedure and does the default dialog handling when that answers
// false. Each control is a child window of a control class; what a control
// holds (texts, items, rows, check state, range) lives in a side table kept
// with its dialog, so that what a control held can still be read after its
// window has gone.
//
// The side tables have their own mutex. No procedure is called while it is
// held, and it is never taken while the window system's mutex is held, so
// taking the window system's calls under it is safe.
#include "platform/ui/dialog.h"

#include "platform/ui/paint.h"
#include "platform/ui/presenter.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui_driver.h"

namespace platform::ui {

namespace driver::detail {
// In ui_driver.cpp: a modal loop begins on the ui thread (a driver action
// that opened it is done as far as the script is concerned).
void modal_loop_started();
}  // namespace driver::detail

namespace detail {
void reset_dialogs();
}  // namespace detail

namespace {

constexpr const char* dialog_class = "TarvelDialog";
constexpr uint32_t ws_caption = 0x00C00000;
constexpr uint32_t modal_wait_ms = 250;  // the nested loop looks again at least this often
constexpr size_t shown_limit = 100;

struct list_item {
  std::string text;
  intptr_t data = 0;
  bool selected = false;
};

struct lv_column {
  std::string title;
  int width = 0;
};

struct lv_row {
  std::vector<std::string> cells;
  bool selected = false;
};

struct control_state {
  hwnd window = nullptr;
  control_kind kind = control_kind::static_text;
  int id = -1;
  uint32_t style = 0;
  int group = -1;  // radio buttons: the run they belong to
  bool alive = true;
  std::string last_text;  // the text when the window went
  int checked = 0;
  std::vector<list_item> items;
  std::vector<lv_column> columns;
  std::vector<lv_row> rows;
  int low = 0, high = 100, position = 0;
  std::vector<spin_accel> accel;  // spin controls
  int buddy = -1;                 // spin controls: the id of the control showing the position
  uint32_t address = 0;
  bool blank = true;
  int sel_start = 0, sel_end = 0;
  int list_height = 0;  // combo boxes: the dropped-down list's height in pixels
  int top = 0;          // list boxes and list views: the first row shown
};

struct dialog_state {
  int template_id = 0;
  dialog_proc proc = nullptr;
  hwnd window = nullptr;
  bool modal = false;
  bool ready = false;  // controls made: the procedure gets messages from now on
  bool ended = false;
  intptr_t result = 0;
  uint64_t serial = 0;
  std::thread::id thread;
  std::vector<control_state> controls;
};

struct file_answer {
  std::optional<std::string> path;
  int filter_index = 0;
};

struct dialog_tables {
  std::mutex mu;
  uint64_t next_serial = 1;
  std::unordered_map<hwnd, std::shared_ptr<dialog_state>> dialogs;
  std::unordered_map<hwnd, hwnd> control_dialog;  // control window -> its dialog
  std::deque<file_answer> file_answers;
  std::deque<std::optional<uint32_t>> colour_answers;
  std::deque<shown_file_dialog> shown;
  std::vector<help_request> help;
};

// Never destroyed: threads may still use it while the process exits.
dialog_tables& T() {
  static dialog_tables* t = new dialog_tables;
  return *t;
}

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

// Without regard to ASCII case, bytes compared unsigned.
bool less_nocase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(lower_char(a[i]));
    const auto y = static_cast<unsigned char>(lower_char(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

const char* class_for(control_kind k) {
  switch (k) {
    case control_kind::static_text: return "TarvelStatic";
    case control_kind::edit: return "TarvelEdit";
    case control_kind::push_button:
    case control_kind::default_button:
    case control_kind::check_box:
    case control_kind::radio_button:
    case control_kind::group_box: return "TarvelButton";
    case control_kind::combo_box: return "TarvelComboBox";
    case control_kind::list_box: return "TarvelListBox";
    case control_kind::list_view: return "TarvelListView";
    case control_kind::progress_bar: return "TarvelProgress";
    case control_kind::ip_address: return "TarvelIpAddress";
    case control_kind::spin: return "TarvelSpin";
  }
  return "TarvelStatic";
}

bool is_list(control_kind k) { return k == control_kind::combo_box || k == control_kind::list_box; }

bool takes_focus(control_kind k) {
  return k != control_kind::static_text && k != control_kind::group_box &&
         k != control_kind::progress_bar;
}

// Caller holds the mutex. The dialog, when it is one and its window lives.
std::shared_ptr<dialog_state> find_dialog_locked(hwnd dlg) {
  auto it = T().dialogs.find(dlg);
  if (it == T().dialogs.end()) return nullptr;
  if (!is_window(dlg)) {  // its thread ended without destroying it
    T().dialogs.erase(it);
    return nullptr;
  }
  return it->second;
}

// Caller holds the mutex.
control_state* find_control_locked(hwnd dlg, int id) {
  auto d = find_dialog_locked(dlg);
  if (!d) return nullptr;
  for (auto& c : d->controls)
    if (c.id == id) return &c;
  return nullptr;
}

// Caller holds the mutex: the control behind a control window.
control_state* control_of_window_locked(hwnd w) {
  auto it = T().control_dialog.find(w);
  if (it == T().control_dialog.end()) return nullptr;
  auto d = find_dialog_locked(it->second);
  if (!d) return nullptr;
  for (auto& c : d->controls)
    if (c.window == w) return &c;
  return nullptr;
}

std::string text_of(const control_state& c) {
  return c.alive ? window_text(c.window) : c.last_text;
}

// What a control shows, copied out under the lock.
std::optional<detail::control_look> look_of(hwnd w) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = control_of_window_locked(w);
  if (!c) return std::nullopt;
  detail::control_look l;
  l.kind = c->kind;
  l.checked = c->checked;
  for (const auto& it : c->items) {
    l.items.push_back(it.text);
    l.selected.push_back(it.selected);
  }
  for (size_t i = 0; i < c->items.size(); ++i)
    if (c->items[i].selected) l.selection = int(i);
  for (const auto& col : c->columns) {
    l.columns.push_back(col.title);
    l.widths.push_back(col.width);
  }
  for (const auto& r : c->rows) {
    l.rows.push_back(r.cells);
    l.row_selected.push_back(r.selected);
  }
  l.low = c->low;
  l.high = c->high;
  l.position = c->position;
  l.style = c->style;
  l.caret = c->sel_end;
  l.top = c->top;
  if (c->kind == control_kind::ip_address && !c->blank)
    l.text = std::to_string(c->address >> 24) + "." + std::to_string((c->address >> 16) & 0xFF) + "." +
             std::to_string((c->address >> 8) & 0xFF) + "." + std::to_string(c->address & 0xFF);
  return l;
}

bool control_input(hwnd w, uint32_t msg, wparam wp, lparam lp);
hwnd dialog_of(hwnd control);

lresult control_window_proc(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  if (control_input(w, msg, wp, lp)) return 0;
  if (msg == msg_paint) {
    auto look = look_of(w);
    auto dc = begin_paint(w);
    if (!look || !dc) return 0;
    if (look->kind != control_kind::ip_address) look->text = window_text(w);
    look->enabled = is_enabled(w);
    const rect r = client_rect(w);
    if ((look->style & cs_owner_draw) &&
        (look->kind == control_kind::push_button || look->kind == control_kind::default_button))
      if (hwnd dlg = dialog_of(w)) {
        draw_item item{control_id(w), w, dc.get(), r};
        if (send_message(dlg, msg_drawitem, wparam(item.id), reinterpret_cast<lparam>(&item))) return 0;
      }
    detail::paint_control(*dc, r.width(), r.height(), *look);
    return 0;
  }
  if (msg == msg_destroy) {
    // Keep the text for the dialog procedure's msg_destroy, which comes after.
    const std::string text = window_text(w);
    std::lock_guard<std::mutex> lk(T().mu);
    if (control_state* c = control_of_window_locked(w)) {
      c->last_text = text;
      c->alive = false;
    }
    return 0;
  }
  return default_window_proc(w, msg, wp, lp);
}

lresult dialog_window_proc(hwnd w, uint32_t msg, wparam wp, lparam lp);

// The dialog a control belongs to, or nullptr.
hwnd dialog_of(hwnd control) {
  std::lock_guard<std::mutex> lk(T().mu);
  auto it = T().control_dialog.find(control);
  return it == T().control_dialog.end() ? nullptr : it->second;
}

// Keys a dialog handles for its controls: Enter is OK, Escape Cancel, Tab
// (with Shift: backwards) moves the focus to the next control that takes it.
bool dialog_key(hwnd dlg, wparam key, lparam modifiers) {
  if (key == 0x0D || key == 0x1B) {
    const int id = key == 0x0D ? id_ok : id_cancel;
    post_message(dlg, msg_command, makelong(uint16_t(id), bn_clicked), reinterpret_cast<lparam>(dialog_item(dlg, id)));
    return true;
  }
  if (key != 0x09) return false;
  std::vector<hwnd> order;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    auto d = find_dialog_locked(dlg);
    if (!d) return false;
    for (const auto& c : d->controls)
      if (takes_focus(c.kind)) order.push_back(c.window);
  }
  std::vector<hwnd> ready;
  for (hwnd c : order)
    if (is_enabled(c) && is_visible(c)) ready.push_back(c);
  if (ready.empty()) return true;
  auto at = std::find(ready.begin(), ready.end(), focus());
  size_t next = 0;
  if (at != ready.end()) {
    const size_t i = size_t(at - ready.begin());
    next = (modifiers & accel_shift) ? (i + ready.size() - 1) % ready.size() : (i + 1) % ready.size();
  }
  set_focus(ready[next]);
  return true;
}

// The first row a list box or list view shows.
int list_top(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  return c ? c->top : 0;
}
void set_list_top(hwnd dlg, int id, int top) {
  std::lock_guard<std::mutex> lk(T().mu);
  if (control_state* c = find_control_locked(dlg, id)) c->top = std::max(0, top);
}

// A divider of a list view's heading that a person drags (the ui thread's).
struct header_drag_state {
  hwnd control = nullptr;
  int column = 0;
  int left = 0;  // the column's left edge
};
header_drag_state& header_drag() {
  static auto* g = new header_drag_state;
  return *g;
}

// ---- the dropped-down list of a combo box ----

// At most one is open, on the ui thread.
struct drop_state {
  hwnd list = nullptr;   // the pop-up window
  hwnd dlg = nullptr;
  hwnd combo = nullptr;
  int id = 0;
  int top = 0;           // the first item shown
  int rows = 1;          // items shown at once
};
drop_state& drop() {
  static auto* d = new drop_state;
  return *d;
}

void close_drop() {
  drop_state& d = drop();
  hwnd list = d.list;
  d = drop_state{};
  if (list && is_window(list)) destroy_window(list);
}

int drop_line() { return detail::control_line_height(); }

lresult drop_list_proc(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  drop_state& d = drop();
  if (w != d.list) return default_window_proc(w, msg, wp, lp);
  const int n = list_count(d.dlg, d.id);
  const int line = drop_line();
  auto choose = [&](int index) {
    const hwnd dlg = d.dlg, combo = d.combo;
    const int id = d.id;
    close_drop();
    if (index < 0 || index >= n) return;
    list_select(dlg, id, index);
    invalidate(combo);
    send_message(dlg, msg_command, makelong(uint16_t(id), cbn_selchange), reinterpret_cast<lparam>(combo));
  };
  auto scroll_to = [&](int top) {
    d.top = std::clamp(top, 0, std::max(0, n - d.rows));
    invalidate(w);
  };
  switch (msg) {
    case msg_paint: {
      auto dc = begin_paint(w);
      if (!dc) return 0;
      const rect r = client_rect(w);
      detail::control_look look;
      look.kind = control_kind::list_box;
      look.top = d.top;
      const int sel = list_selection(d.dlg, d.id);
      for (int i = 0; i < n; ++i) {
        look.items.push_back(list_text(d.dlg, d.id, i));
        look.selected.push_back(i == sel);
      }
      detail::paint_control(*dc, r.width(), r.height(), look);
      return 0;
    }
    case msg_lbuttondown:
    case msg_lbuttondblclk: {
      const int x = int16_t(loword(uintptr_t(lp))), y = int16_t(hiword(uintptr_t(lp)));
      const rect r = client_rect(w);
      if (n > d.rows && x >= r.width() - 2 - detail::scroll_bar_width()) {
        scroll_to(detail::scroll_bar_hit(r.height() - 4, y - 2, d.top, d.rows, n));
        return 0;
      }
      choose(d.top + std::max(0, y - 2) / line);
      return 0;
    }
    case msg_mousewheel:
      scroll_to(d.top - int(int16_t(hiword(wp))) / 120 * 3);
      return 0;
    case msg_keydown:
      if (wp == 0x1B) close_drop();
      else if (wp == 0x0D) choose(list_selection(d.dlg, d.id));
      else if (wp == 0x26 || wp == 0x28) {
        const int sel = std::clamp(list_selection(d.dlg, d.id) + (wp == 0x28 ? 1 : -1), 0, std::max(0, n - 1));
        list_select(d.dlg, d.id, sel);
        if (sel < d.top) scroll_to(sel);
        else if (sel >= d.top + d.rows) scroll_to(sel - d.rows + 1);
        invalidate(w);
        invalidate(d.combo);
      }
      return 0;
    default: return default_window_proc(w, msg, wp, lp);
  }
}

void toggle_drop_list(hwnd dlg, int id, hwnd combo) {
  if (drop().list && drop().combo == combo) {
    close_drop();
    return;
  }
  close_drop();
  const int n = list_count(dlg, id);
  int list_height = 0;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    if (control_state* c = find_control_locked(dlg, id)) list_height = c->list_height;
  }
  const int line = drop_line();
  const int rows = std::clamp(list_height / line, 1, std::max(1, n));
  const rect r = screen_rect(combo);
  window_class wc;
  wc.name = detail::drop_list_class;
  wc.proc = drop_list_proc;
  wc.background = platform::gdi::rgb(255, 255, 255);
  register_class(wc);  // false when it already is
  drop_state& d = drop();
  d.dlg = dlg;
  d.combo = combo;
  d.id = id;
  d.rows = rows;
  const int sel = list_selection(dlg, id);
  d.top = std::clamp(sel - rows / 2, 0, std::max(0, n - rows));
  d.list = create_window(detail::drop_list_class, "", ws_popup | ws_border, r.left, r.bottom, r.width(),
                         rows * line + 4, dlg, nullptr);
  if (d.list) show_window(d.list, sw_show);
}

// What a person's mouse and keys do to a control (messages that come only
// from a display; the ui driver sets the same state through the calls
// below). True when the message was taken.
bool control_input(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  if (msg == msg_mousemove || (msg == msg_lbuttonup && header_drag().control == w)) {
    // A divider of a list view's heading being dragged.
    header_drag_state& g = header_drag();
    if (g.control != w) return false;
    const int x = int(int16_t(loword(uintptr_t(lp))));
    if (hwnd dlg = dialog_of(w)) listview_set_column_width(dlg, control_id(w), g.column, std::max(x - g.left, 8));
    invalidate(w);
    if (msg == msg_lbuttonup) g = header_drag_state{};
    return true;
  }
  if (msg != msg_lbuttondown && msg != msg_lbuttondblclk && msg != msg_lbuttonup && msg != msg_char &&
      msg != msg_keydown && msg != msg_mousewheel)
    return false;
  hwnd dlg = dialog_of(w);
  if (!dlg || !is_enabled(w) || !is_enabled(dlg)) return false;
  const int id = control_id(w);
  const control_kind kind = control_kind_of(w);
  const int x = int(int16_t(loword(uintptr_t(lp))));
  const int y = int(int16_t(hiword(uintptr_t(lp))));
  auto command = [&](uint16_t code) {
    send_message(dlg, msg_command, makelong(uint16_t(id), code), reinterpret_cast<lparam>(w));
  };
  // Lists that hold more rows than they show scroll: the wheel, and a
  // click on their scroll bar.
  const bool scrolls = kind == control_kind::list_box || kind == control_kind::list_view;
  const int line = detail::control_line_height();
  const int height = client_rect(w).height();
  const int shown_rows = kind == control_kind::list_view ? std::max(1, (height - 6 - line) / line)
                                                         : std::max(1, (height - 4) / line);
  const int total = kind == control_kind::list_view ? listview_row_count(dlg, id) : std::max(0, list_count(dlg, id));
  const int top = list_top(dlg, id);
  if (msg == msg_mousewheel) {
    if (!scrolls) return false;
    set_list_top(dlg, id, std::clamp(top - int(int16_t(hiword(wp))) / 120 * 3, 0, std::max(0, total - shown_rows)));
    invalidate(w);
    return true;
  }
  if (scrolls && total > shown_rows && msg != msg_lbuttonup &&
      x >= client_rect(w).width() - 2 - detail::scroll_bar_width()) {
    const int bar_top = kind == control_kind::list_view ? 4 + line : 2;
    set_list_top(dlg, id, detail::scroll_bar_hit(height - 2 - bar_top, y - bar_top, top, shown_rows, total));
    invalidate(w);
    return true;
  }
  if (msg == msg_keydown) {
    if (kind == control_kind::combo_box && (wp == 0x26 || wp == 0x28)) {
      const int n = list_count(dlg, id);
      const int at = list_selection(dlg, id);
      const int to = std::clamp(wp == 0x28 ? at + 1 : at - 1, 0, n - 1);
      if (n > 0 && to != at) {
        list_select(dlg, id, to);
        invalidate(w);
        command(cbn_selchange);
      }
      return true;
    }
    if (kind == control_kind::edit && wp == 0x0D && (control_style(w) & cs_multiline)) {
      // Enter in a field of several lines is a line break.
      if (control_style(w) & cs_read_only) return true;
      set_item_text(dlg, id, item_text(dlg, id) + "\r\n");
      select_item_text(dlg, id, -1, -1);
      invalidate(w);
      return true;
    }
    return dialog_key(dlg, wp, lp);
  }
  if (msg == msg_char) {
    if (kind != control_kind::edit || (control_style(w) & cs_read_only)) return false;
    const auto c = static_cast<unsigned char>(wp);
    // A digits-only field swallows any other character typed.
    if ((control_style(w) & cs_number) && c >= 0x20 && (c < '0' || c > '9')) return true;
    std::string text = item_text(dlg, id);
    if (c == 0x08) {
      if (text.empty()) return true;
      text.pop_back();
    } else if (c >= 0x20 && c != 0x7F) {
      text += char(c);
    } else {
      return false;
    }
    set_item_text(dlg, id, text);  // notifies en_change, as the driver's typing does
    select_item_text(dlg, id, -1, -1);
    invalidate(w);
    return true;
  }
  if (takes_focus(kind) && msg != msg_lbuttonup) set_focus(w);
  switch (kind) {
    case control_kind::push_button:
    case control_kind::default_button:
      if (msg == msg_lbuttonup) command(bn_clicked);
      return true;
    case control_kind::check_box:
      if (msg == msg_lbuttonup) {
        check_button(dlg, id, button_state(dlg, id) ? 0 : 1);
        invalidate(w);
        command(bn_clicked);
      }
      return true;
    case control_kind::radio_button:
      if (msg == msg_lbuttonup) {
        for (int other : radio_group(dlg, id)) {
          check_button(dlg, other, other == id ? 1 : 0);
          invalidate(dialog_item(dlg, other));
        }
        command(bn_clicked);
      }
      return true;
    case control_kind::list_box: {
      if (msg == msg_lbuttonup) return true;
      const int index = top + std::max(0, y - 2) / line;
      if (index >= list_count(dlg, id)) return true;
      list_select(dlg, id, index);
      invalidate(w);
      command(msg == msg_lbuttondblclk ? lbn_dblclk : lbn_selchange);
      return true;
    }
    case control_kind::combo_box:
      // A click drops the list down (or closes it again).
      if (msg != msg_lbuttonup) toggle_drop_list(dlg, id, w);
      return true;
    case control_kind::spin:
      if (msg != msg_lbuttonup) {
        spin_press(dlg, id, y < client_rect(w).height() / 2);
        invalidate(w);
      }
      return true;
    case control_kind::list_view: {
      if (msg == msg_lbuttonup) return true;
      if (y < 4 + line) {
        // A press on a divider of the heading starts dragging it.
        int edge = 2;
        for (int k = 0; k < listview_column_count(dlg, id); ++k) {
          const int left = edge;
          edge += listview_column_width(dlg, id, k);
          if (std::abs(x - edge) <= 3) {
            header_drag() = header_drag_state{w, k, left};
            break;
          }
        }
        return true;
      }
      const int row = top + (y - 4 - line) / line;
      if (row >= listview_row_count(dlg, id)) return true;
      for (int r = listview_next_selected(dlg, id, -1); r >= 0; r = listview_next_selected(dlg, id, r))
        listview_select(dlg, id, r, false);
      listview_select(dlg, id, row, true);
      invalidate(w);
      notify_header h;
      h.from = w;
      h.id = id;
      h.code = msg == msg_lbuttondblclk ? nm_dblclk : lvn_itemchanged;
      h.item = row;
      send_message(dlg, msg_notify, wparam(id), reinterpret_cast<lparam>(&h));
      return true;
    }
    default:
      return msg != msg_lbuttonup && kind == control_kind::edit;
  }
}

void register_classes() {
  window_class wc;
  wc.name = dialog_class;
  wc.proc = dialog_window_proc;
  wc.background = colour_button_face;
  register_class(wc);  // false when it already is
  for (control_kind k :
       {control_kind::static_text, control_kind::edit, control_kind::push_button,
        control_kind::combo_box, control_kind::list_box, control_kind::list_view,
        control_kind::progress_bar, control_kind::ip_address, control_kind::spin}) {
    window_class cc;
    cc.name = class_for(k);
    cc.proc = control_window_proc;
    cc.background = colour_button_face;
    register_class(cc);
  }
}

lresult dialog_window_proc(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  if (msg == msg_create) {
    auto* made = reinterpret_cast<std::shared_ptr<dialog_state>*>(lp);
    std::lock_guard<std::mutex> lk(T().mu);
    (*made)->window = w;
    T().dialogs[w] = *made;
    return 0;
  }
  std::shared_ptr<dialog_state> d;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    auto it = T().dialogs.find(w);
    if (it != T().dialogs.end()) d = it->second;
  }
  if (msg == msg_paint) {
    if (auto dc = begin_paint(w)) {
      const rect r = client_rect(w);
      detail::paint_dialog(*dc, r.width(), r.height(), window_text(w));
    }
  }
  intptr_t handled = 0;
  if (d && d->ready && d->proc) handled = d->proc(w, msg, wp, lp);
  if (msg == msg_destroy) {
    std::lock_guard<std::mutex> lk(T().mu);
    if (d) {
      d->ended = true;  // a modal loop whose dialog went ends too
      for (auto& c : d->controls) T().control_dialog.erase(c.window);
    }
    T().dialogs.erase(w);
    return 0;
  }
  if (handled) return handled;
  if (msg == msg_keydown && dialog_key(w, wp, lp)) return 0;
  if (msg == msg_close) {
    // The default for a dialog: closing is Cancel.
    send_message(w, msg_command, makelong(uint16_t(id_cancel), bn_clicked),
                 reinterpret_cast<lparam>(dialog_item(w, id_cancel)));
    return 0;
  }
  return default_window_proc(w, msg, wp, lp);
}

hwnd first_focusable(const dialog_state& d) {
  for (const auto& c : d.controls)
    if (takes_focus(c.kind) && is_enabled(c.window) && is_visible(c.window)) return c.window;
  return nullptr;
}

// Makes the dialog and its controls and sends msg_initdialog; nullptr when
// it cannot be made (or ended itself for good while being made).
hwnd make_dialog(const dialog_template& t, hwnd owner, dialog_proc proc, lparam init, bool modal) {
  if (owner && !is_window(owner)) return nullptr;
  register_classes();
  auto d = std::make_shared<dialog_state>();
  d->template_id = t.id;
  d->proc = proc;
  d->modal = modal;
  d->thread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lk(T().mu);
    d->serial = T().next_serial++;
  }
  const dialog_template px = dialog_in_pixels(t);
  hwnd dlg = create_window(dialog_class, px.caption, ws_popup | ws_caption, px.x, px.y, px.width,
                           px.height, owner, nullptr, reinterpret_cast<lparam>(&d));
  if (!dlg) return nullptr;

  std::vector<control_state> made;
  int group = 0;
  bool in_radio_run = false;
  for (const control_template& ct : px.controls) {
    const bool radio = ct.kind == control_kind::radio_button;
    if (radio && !in_radio_run) ++group;
    in_radio_run = radio;
    const uint32_t st = ws_child | ((ct.style & cs_hidden) ? 0 : ws_visible);
    hwnd c = create_window(class_for(ct.kind), ct.text, st, ct.x, ct.y, ct.width, ct.height, dlg,
                           reinterpret_cast<hmenu>(uintptr_t(uint32_t(ct.id))));
    if (!c) continue;
    if (ct.style & cs_disabled) enable_window(c, false);
    control_state cs;
    cs.window = c;
    cs.kind = ct.kind;
    cs.id = ct.id;
    cs.style = ct.style;
    cs.group = radio ? group : -1;
    cs.list_height = ct.list_height;
    made.push_back(std::move(cs));
  }
  hwnd focus_to = nullptr;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    for (auto& c : made) T().control_dialog[c.window] = dlg;
    d->controls = std::move(made);
    d->ready = true;
  }
  focus_to = first_focusable(*d);
  const lresult r = send_message(dlg, msg_initdialog, reinterpret_cast<wparam>(focus_to), init);
  if (!is_window(dlg)) return nullptr;
  if (r) {
    std::lock_guard<std::mutex> lk(T().mu);
    focus_to = first_focusable(*d);
  }
  if (r && focus_to) set_focus(focus_to);
  return dlg;
}

bool is_absolute(const std::string& p) { return !p.empty() && p[0] == platform::fs::separator; }

std::string folder_of(const std::string& path) {
  const size_t cut = path.rfind(platform::fs::separator);
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string name_of(const std::string& path) {
  const size_t cut = path.rfind(platform::fs::separator);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void record_file_dialog(bool save, const file_dialog& request, bool accepted) {
  std::lock_guard<std::mutex> lk(T().mu);
  T().shown.push_back(shown_file_dialog{save, request, accepted});
  while (T().shown.size() > shown_limit) T().shown.pop_front();
}

// The open and save dialogs: the next queued answer, checked as the system
// dialog would check what a person typed.
bool run_file_dialog(file_dialog& d, bool save) {
  const file_dialog request = d;
  std::optional<file_answer> a;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    if (!T().file_answers.empty()) {
      a = T().file_answers.front();
      T().file_answers.pop_front();
    }
  }
  if (!a && has_display())
    if (auto chosen = detail::ask_for_file(d, save)) a = file_answer{chosen->first, chosen->second};
  const std::string what = save ? "save dialog" : "open dialog";
  auto refuse = [&](const std::string& why) {
    platform::trace::line("ui: " + what + " '" + request.title + "': " + why);
    record_file_dialog(save, request, false);
    return false;
  };
  if (!a || !a->path) return refuse("cancelled");
  std::string path = *a->path;
  if (!is_absolute(path)) path = platform::fs::current_folder() + path;
  path = std::filesystem::path(path).lexically_normal().string();
  if (name_of(path).empty()) return refuse("'" + path + "' names no file");
  if (a->filter_index < 0 ||
      (!request.filters.empty() && size_t(a->filter_index) > request.filters.size()))
    return refuse("filter entry " + std::to_string(a->filter_index) + " is not offered");
  // The entry is chosen before the name is typed: the hook sees the field
  // as the dialog filled it, and the answer's path is what the field holds
  // at the end.
  file_dialog live = request;
  if ((request.flags & ofn_enable_hook) && request.hook && a->filter_index != 0 &&
      a->filter_index != request.filter_index)
    live.hook(live, a->filter_index);
  if (save && !live.default_extension.empty() && name_of(path).find('.') == std::string::npos) {
    std::string ext = live.default_extension;
    if (ext[0] == '.') ext.erase(0, 1);
    if (!ext.empty()) path += "." + ext;
  }
  if ((request.flags & ofn_path_must_exist) && !platform::fs::folder_exists(folder_of(path)))
    return refuse("folder of '" + path + "' does not exist");
  if ((request.flags & ofn_file_must_exist) && !platform::fs::file_exists(path))
    return refuse("'" + path + "' does not exist");
  d.file_name = path;
  d.default_extension = live.default_extension;
  if (a->filter_index != 0) d.filter_index = a->filter_index;
  platform::fs::set_current_folder(folder_of(path));
  platform::trace::line("ui: " + what + " '" + request.title + "': " + path);
  record_file_dialog(save, request, true);
  return true;
}

}  // namespace

// ---- layout ----

base_units dialog_base_units() {
  static const base_units units = [] {
    platform::gdi::dc measure(platform::gdi::screen_caps());
    measure.select_font(detail::control_font());
    const int letters = measure.text_extent("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz").cx;
    base_units u;
    u.x = std::max(1, (letters / 26 + 1) / 2);
    u.y = std::max(1, measure.text_metrics().height);
    return u;
  }();
  return units;
}

int combo_field_height() { return detail::control_line_height() + 8; }

namespace {
int mul_div(int v, int num, int den) {
  const int64_t p = int64_t(v) * num;
  return int(p >= 0 ? (p + den / 2) / den : -((-p + den / 2) / den));
}
}  // namespace

dialog_template dialog_in_pixels(const dialog_template& t) {
  dialog_template px = t;
  if (t.dialog_units) {
    const base_units u = dialog_base_units();
    auto hx = [&](int v) { return mul_div(v, u.x, 4); };
    auto vy = [&](int v) { return mul_div(v, u.y, 8); };
    px.x = hx(t.x);
    px.y = vy(t.y);
    px.width = hx(t.width);
    px.height = vy(t.height);
    for (control_template& c : px.controls) {
      c.x = hx(c.x);
      c.y = vy(c.y);
      c.width = hx(c.width);
      c.height = vy(c.height);
    }
    px.dialog_units = false;
  }
  const int field = combo_field_height();
  for (control_template& c : px.controls)
    if (c.kind == control_kind::combo_box && c.list_height == 0) {
      const int rest = c.height - field;
      c.list_height = rest >= 2 * detail::control_line_height() ? rest : 5 * detail::control_line_height() + 4;
      c.height = field;
    }
  return px;
}

std::vector<std::string> layout_faults(const dialog_template& t) {
  std::vector<std::string> faults;
  platform::gdi::dc measure(platform::gdi::screen_caps());
  measure.select_font(detail::control_font());
  const int line = detail::control_line_height();
  auto name = [](const control_template& c) {
    return (c.id >= 0 ? "control " + std::to_string(c.id) : std::string("label")) + " \"" + c.text + "\"";
  };
  auto fault = [&](const std::string& what) {
    faults.push_back("dialog " + std::to_string(t.id) + " \"" + t.caption + "\": " + what);
  };
  const rect dialog{0, 0, t.width, t.height};
  for (const control_template& c : t.controls) {
    const rect r{c.x, c.y, c.x + c.width, c.y + c.height};
    if (r.left < 0 || r.top < 0 || r.right > dialog.right || r.bottom > dialog.bottom)
      fault(name(c) + " reaches outside the dialog (" + std::to_string(r.left) + "," + std::to_string(r.top) +
            " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(t.width) +
            "x" + std::to_string(t.height) + ")");
    const std::string text = detail::shown_text(c.text);
    if (text.empty()) continue;
    const int width = measure.text_extent(text).cx;
    auto too_wide = [&](int room) {
      if (width > room)
        fault(name(c) + " is " + std::to_string(width) + " pixels wide in a room of " + std::to_string(room));
    };
    auto too_low = [&](int lines) {
      if (lines * line > c.height)
        fault(name(c) + " needs " + std::to_string(lines * line) + " pixels of height, has " +
              std::to_string(c.height));
    };
    switch (c.kind) {
      case control_kind::static_text: {
        const auto lines = detail::wrap_lines(measure, text, c.width);
        for (const std::string& l : lines)
          if (measure.text_extent(l).cx > c.width) fault(name(c) + ": the word run \"" + l + "\" does not fit");
        too_low(int(lines.size()));
        break;
      }
      case control_kind::push_button:
      case control_kind::default_button:
        too_wide(c.width - 6);
        too_low(1);
        break;
      case control_kind::check_box:
      case control_kind::radio_button:
        too_wide(c.width - 15);
        too_low(1);
        break;
      case control_kind::group_box:
        too_wide(c.width - 16);
        break;
      default: break;  // fields and lists scroll what they hold
    }
  }
  for (size_t i = 0; i < t.controls.size(); ++i)
    for (size_t j = i + 1; j < t.controls.size(); ++j) {
      const control_template& a = t.controls[i];
      const control_template& b = t.controls[j];
      if ((a.style | b.style) & cs_hidden) continue;  // shown in place of the other
      const rect ra{a.x, a.y, a.x + a.width, a.y + a.height};
      const rect rb{b.x, b.y, b.x + b.width, b.y + b.height};
      const bool meet = ra.left < rb.right && rb.left < ra.right && ra.top < rb.bottom && rb.top < ra.bottom;
      if (!meet) continue;
      auto holds = [](const control_template& g, const rect& rg, const rect& o) {
        return g.kind == control_kind::group_box && o.left >= rg.left && o.right <= rg.right &&
               o.top >= rg.top && o.bottom <= rg.bottom;
      };
      if (holds(a, ra, rb) || holds(b, rb, ra)) continue;
      fault(name(a) + " and " + name(b) + " overlap");
    }
  return faults;
}

// ---- dialogs ----

intptr_t dialog_box(const dialog_template& t, hwnd owner, dialog_proc proc, lparam init) {
  const hwnd focus_before = focus();
  const bool owner_enabled = owner && is_enabled(owner);
  if (owner_enabled) enable_window(owner, false);
  hwnd dlg = make_dialog(t, owner, proc, init, true);
  if (!dlg) {
    if (owner_enabled) enable_window(owner, true);
    return -1;
  }
  std::shared_ptr<dialog_state> d;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    d = find_dialog_locked(dlg);
  }
  bool quit = false;
  int quit_code = 0;
  if (d) {
    if (!d->ended) {
      show_window(dlg, sw_show);
      driver::detail::modal_loop_started();
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(T().mu);
        if (d->ended) break;
      }
      if (!is_window(dlg)) break;
      message m;
      if (peek_message(m, true)) {
        if (m.id == msg_quit) {
          quit = true;
          quit_code = int(m.w);
          break;
        }
        translate_message(m);
        dispatch_message(m);
      } else {
        wait_message(modal_wait_ms);
      }
    }
  }
  intptr_t result = 0;
  if (d) {
    std::lock_guard<std::mutex> lk(T().mu);
    result = d->ended ? d->result : 0;
    d->ended = true;
  }
  if (owner_enabled && is_window(owner)) enable_window(owner, true);
  destroy_window(dlg);
  // The focus goes back where it was, or to the owner.
  if (focus_before && is_window(focus_before))
    set_focus(focus_before);
  else if (owner && is_window(owner))
    set_focus(owner);
  if (quit) post_quit_message(quit_code);
  return result;
}

intptr_t notice_box(const dialog_template& t, hwnd owner, dialog_proc proc, int text_item, lparam init) {
  if (has_display() || driver::running()) return dialog_box(t, owner, proc, init);
  hwnd dlg = make_dialog(t, owner, proc, init, true);
  if (!dlg) return -1;
  std::string line = "message: " + window_text(dlg) + ": " + item_text(dlg, text_item);
  destroy_window(dlg);
  // One line, as a message box is written.
  std::string flat;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '\r' && c != '\n') flat += c;
    else if (flat.empty() || flat.back() != ' ') flat += ' ';
  }
  const std::string shown = platform::text::to_utf8(flat) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
  platform::trace::line(flat);
  return id_ok;
}

hwnd create_dialog(const dialog_template& t, hwnd owner, dialog_proc proc, lparam init) {
  hwnd dlg = make_dialog(t, owner, proc, init, false);
  if (dlg) show_window(dlg, sw_show);
  return dlg;
}

bool end_dialog(hwnd dlg, intptr_t result) {
  {
    std::lock_guard<std::mutex> lk(T().mu);
    auto d = find_dialog_locked(dlg);
    if (!d) return false;
    d->result = result;
    if (d->modal) d->ended = true;
  }
  show_window(dlg, sw_hide);
  post_message(dlg, msg_null, 0, 0);  // wakes the nested loop
  return true;
}

int dialog_template_id(hwnd dlg) {
  std::lock_guard<std::mutex> lk(T().mu);
  auto d = find_dialog_locked(dlg);
  return d ? d->template_id : 0;
}

std::vector<hwnd> open_dialogs() {
  std::vector<std::shared_ptr<dialog_state>> all;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    for (auto it = T().dialogs.begin(); it != T().dialogs.end();) {
      if (!is_window(it->first)) {
        it = T().dialogs.erase(it);
        continue;
      }
      // A modal dialog that was ended is on its way out.
      if (!(it->second->modal && it->second->ended) && it->second->ready) all.push_back(it->second);
      ++it;
    }
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a->serial < b->serial; });
  std::vector<hwnd> r;
  for (auto& d : all) r.push_back(d->window);
  return r;
}

hwnd find_dialog(int template_id) {
  const auto all = open_dialogs();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (dialog_template_id(*it) == template_id) return *it;
  return nullptr;
}

hwnd dialog_item(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  return c ? c->window : nullptr;
}

int control_id(hwnd control) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = control_of_window_locked(control);
  return c ? c->id : 0;
}

control_kind control_kind_of(hwnd control) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = control_of_window_locked(control);
  return c ? c->kind : control_kind::static_text;
}

uint32_t control_style(hwnd control) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = control_of_window_locked(control);
  return c ? c->style : 0;
}

// ---- text, numbers and buttons ----

bool set_item_text(hwnd dlg, int id, const std::string& text) {
  hwnd w = nullptr;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    control_state* c = find_control_locked(dlg, id);
    if (!c) return false;
    std::string shown = text;
    if (c->kind == control_kind::ip_address) {
      uint32_t a = 0;
      if (!text.empty()) {
        unsigned parts[4];
        char tail = 0;
        if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                        &tail) != 4)
          return false;
        for (unsigned p : parts) {
          if (p > 255) return false;
          a = (a << 8) | p;
        }
        shown = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
      }
      c->address = a;
      c->blank = text.empty();
    }
    c->sel_start = c->sel_end = 0;
    if (c->alive)
      set_window_text(c->window, shown);
    else
      c->last_text = shown;
    w = c->window;
    notify = c->kind == control_kind::edit;
  }
  if (notify)
    send_message(dlg, msg_command, makelong(uint16_t(id), en_change), reinterpret_cast<lparam>(w));
  return true;
}

std::string item_text(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  return c ? text_of(*c) : std::string();
}

std::optional<int64_t> item_int(hwnd dlg, int id, bool is_signed) {
  std::string s;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    control_state* c = find_control_locked(dlg, id);
    if (!c) return std::nullopt;
    s = text_of(*c);
  }
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (is_signed && i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (!is_signed) return int64_t(v);
  if (negative) {
    if (v > 0x80000000ull) return std::nullopt;
    return -int64_t(v);
  }
  if (v > 0x7FFFFFFFull) return std::nullopt;
  return int64_t(v);
}

bool set_item_int(hwnd dlg, int id, int64_t value, bool is_signed) {
  const std::string text = is_signed ? std::to_string(int32_t(value)) : std::to_string(uint32_t(value));
  return set_item_text(dlg, id, text);
}

bool check_button(hwnd dlg, int id, int state) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  if (!c || (c->kind != control_kind::check_box && c->kind != control_kind::radio_button)) return false;
  c->checked = state;
  return true;
}

int button_state(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  return c ? c->checked : 0;
}

bool check_radio_button(hwnd dlg, int first_id, int last_id, int checked_id) {
  std::lock_guard<std::mutex> lk(T().mu);
  auto d = find_dialog_locked(dlg);
  if (!d) return false;
  for (auto& c : d->controls) {
    if (c.id < first_id || c.id > last_id) continue;
    if (c.kind != control_kind::radio_button && c.kind != control_kind::check_box) continue;
    c.checked = c.id == checked_id ? 1 : 0;
  }
  return true;
}

std::vector<int> radio_group(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  auto d = find_dialog_locked(dlg);
  control_state* me = find_control_locked(dlg, id);
  if (!d || !me || me->kind != control_kind::radio_button) return {};
  std::vector<int> ids;
  for (auto& c : d->controls)
    if (c.group == me->group) ids.push_back(c.id);
  return ids;
}

bool enable_item(hwnd dlg, int id, bool enable) {
  hwnd w = dialog_item(dlg, id);
  if (!w) return false;
  enable_window(w, enable);
  return true;
}

bool show_item(hwnd dlg, int id, bool show) {
  hwnd w = dialog_item(dlg, id);
  if (!w) return false;
  show_window(w, show ? sw_show : sw_hide);
  return true;
}

bool focus_item(hwnd dlg, int id) {
  hwnd w = dialog_item(dlg, id);
  if (!w || !is_window(w)) return false;
  set_focus(w);
  return true;
}

bool select_item_text(hwnd dlg, int id, int start, int end) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  if (!c) return false;
  const int length = int(text_of(*c).size());
  if (start < 0) {  // no selection: the caret at the end
    c->sel_start = c->sel_end = length;
    return true;
  }
  if (end < 0 || end > length) end = length;
  start = std::min(start, length);
  c->sel_start = std::min(start, end);
  c->sel_end = std::max(start, end);
  return true;
}

std::pair<int, int> item_text_selection(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  return c ? std::pair<int, int>{c->sel_start, c->sel_end} : std::pair<int, int>{0, 0};
}

// ---- combo boxes and list boxes ----

namespace {

// Caller holds the mutex.
control_state* find_list_locked(hwnd dlg, int id) {
  control_state* c = find_control_locked(dlg, id);
  return c && is_list(c->kind) ? c : nullptr;
}

int selection_of(const control_state& c) {
  for (size_t i = 0; i < c.items.size(); ++i)
    if (c.items[i].selected) return int(i);
  return list_error;
}

// Caller holds the mutex. A combo box shows its selection in its edit field.
void show_selection(control_state& c) {
  if (c.kind != control_kind::combo_box) return;
  const int sel = selection_of(c);
  const std::string text = sel == list_error ? std::string() : c.items[size_t(sel)].text;
  if (c.alive)
    set_window_text(c.window, text);
  else
    c.last_text = text;
}

}  // namespace

int list_add(hwnd dlg, int id, const std::string& text) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c) return list_error;
  size_t at = c->items.size();
  if (c->style & cs_sorted) {
    at = 0;
    while (at < c->items.size() && !less_nocase(text, c->items[at].text)) ++at;
  }
  c->items.insert(c->items.begin() + std::ptrdiff_t(at), list_item{text, 0, false});
  return int(at);
}

int list_insert(hwnd dlg, int id, int index, const std::string& text) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c || index < -1 || index > int(c->items.size())) return list_error;
  const size_t at = index == -1 ? c->items.size() : size_t(index);
  c->items.insert(c->items.begin() + std::ptrdiff_t(at), list_item{text, 0, false});
  return int(at);
}

bool list_delete(hwnd dlg, int id, int index) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c || index < 0 || index >= int(c->items.size())) return false;
  c->items.erase(c->items.begin() + index);
  return true;
}

void list_reset(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c) return;
  c->items.clear();
  show_selection(*c);
}

int list_count(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  return c ? int(c->items.size()) : list_error;
}

std::string list_text(hwnd dlg, int id, int index) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c || index < 0 || index >= int(c->items.size())) return std::string();
  return c->items[size_t(index)].text;
}

bool list_set_data(hwnd dlg, int id, int index, intptr_t data) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c || index < 0 || index >= int(c->items.size())) return false;
  c->items[size_t(index)].data = data;
  return true;
}

intptr_t list_data(hwnd dlg, int id, int index) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c || index < 0 || index >= int(c->items.size())) return list_error;
  return c->items[size_t(index)].data;
}

int list_select(hwnd dlg, int id, int index) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c) return list_error;
  for (auto& it : c->items) it.selected = false;
  int r = list_error;
  if (index >= 0 && index < int(c->items.size())) {
    c->items[size_t(index)].selected = true;
    r = index;
  }
  show_selection(*c);
  return r;
}

int list_selection(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  return c ? selection_of(*c) : list_error;
}

int list_find(hwnd dlg, int id, const std::string& text) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c) return list_error;
  for (size_t i = 0; i < c->items.size(); ++i)
    if (same_nocase(c->items[i].text, text)) return int(i);
  return list_error;
}

bool list_set_selected(hwnd dlg, int id, int index, bool selected) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  if (!c || index < 0 || index >= int(c->items.size())) return false;
  if (selected && !(c->style & cs_multi_select))
    for (auto& it : c->items) it.selected = false;
  c->items[size_t(index)].selected = selected;
  show_selection(*c);
  return true;
}

bool list_is_selected(hwnd dlg, int id, int index) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_list_locked(dlg, id);
  return c && index >= 0 && index < int(c->items.size()) && c->items[size_t(index)].selected;
}

// ---- list views ----

namespace {

control_state* find_view_locked(hwnd dlg, int id) {
  control_state* c = find_control_locked(dlg, id);
  return c && c->kind == control_kind::list_view ? c : nullptr;
}

}  // namespace

bool listview_add_column(hwnd dlg, int id, int index, const std::string& title, int width) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c || index < 0) return false;
  const size_t at = std::min(size_t(index), c->columns.size());
  c->columns.insert(c->columns.begin() + std::ptrdiff_t(at), lv_column{title, std::max(width, 0)});
  // The cells of the rows move with their columns.
  for (auto& r : c->rows)
    if (at < r.cells.size()) r.cells.insert(r.cells.begin() + std::ptrdiff_t(at), std::string());
  return true;
}

bool listview_delete_column(hwnd dlg, int id, int index) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c || index < 0 || index >= int(c->columns.size())) return false;
  c->columns.erase(c->columns.begin() + index);
  for (auto& r : c->rows)
    if (size_t(index) < r.cells.size()) r.cells.erase(r.cells.begin() + index);
  return true;
}

int listview_column_count(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  return c ? int(c->columns.size()) : 0;
}

int listview_column_width(hwnd dlg, int id, int index) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c || index < 0 || index >= int(c->columns.size())) return 0;
  return c->columns[size_t(index)].width;
}

bool listview_set_column_width(hwnd dlg, int id, int index, int width) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c || index < 0 || index >= int(c->columns.size()) || width < 0) return false;
  c->columns[size_t(index)].width = width;
  return true;
}

int listview_insert_row(hwnd dlg, int id, int row, const std::string& text) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c || row < 0) return -1;
  const size_t at = std::min(size_t(row), c->rows.size());
  lv_row r;
  r.cells.push_back(text);
  c->rows.insert(c->rows.begin() + std::ptrdiff_t(at), std::move(r));
  return int(at);
}

bool listview_set_cell(hwnd dlg, int id, int row, int column, const std::string& text) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c || row < 0 || row >= int(c->rows.size()) || column < 0) return false;
  if (column > 0 && column >= int(c->columns.size())) return false;
  auto& cells = c->rows[size_t(row)].cells;
  if (cells.size() <= size_t(column)) cells.resize(size_t(column) + 1);
  cells[size_t(column)] = text;
  return true;
}

std::string listview_cell(hwnd dlg, int id, int row, int column) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c || row < 0 || row >= int(c->rows.size()) || column < 0) return std::string();
  const auto& cells = c->rows[size_t(row)].cells;
  return size_t(column) < cells.size() ? cells[size_t(column)] : std::string();
}

bool listview_delete_row(hwnd dlg, int id, int row) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c || row < 0 || row >= int(c->rows.size())) return false;
  c->rows.erase(c->rows.begin() + row);
  return true;
}

void listview_clear(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  if (control_state* c = find_view_locked(dlg, id)) c->rows.clear();
}

int listview_row_count(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  return c ? int(c->rows.size()) : 0;
}

bool listview_select(hwnd dlg, int id, int row, bool selected) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c || row < 0 || row >= int(c->rows.size())) return false;
  if (selected && !(c->style & cs_multi_select))
    for (auto& r : c->rows) r.selected = false;
  c->rows[size_t(row)].selected = selected;
  return true;
}

bool listview_is_selected(hwnd dlg, int id, int row) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  return c && row >= 0 && row < int(c->rows.size()) && c->rows[size_t(row)].selected;
}

int listview_next_selected(hwnd dlg, int id, int after) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_view_locked(dlg, id);
  if (!c) return -1;
  for (int i = std::max(after + 1, 0); i < int(c->rows.size()); ++i)
    if (c->rows[size_t(i)].selected) return i;
  return -1;
}

// ---- progress bars ----

bool progress_set_range(hwnd dlg, int id, int low, int high) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  if (!c || c->kind != control_kind::progress_bar || low > high) return false;
  c->low = low;
  c->high = high;
  c->position = std::clamp(c->position, low, high);
  return true;
}

bool progress_set_position(hwnd dlg, int id, int position) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  if (!c || c->kind != control_kind::progress_bar) return false;
  c->position = std::clamp(position, c->low, c->high);
  return true;
}

int progress_position(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  return c && c->kind == control_kind::progress_bar ? c->position : 0;
}

// ---- spin controls ----

namespace {

// Caller holds the mutex.
control_state* find_spin_locked(hwnd dlg, int id) {
  control_state* c = find_control_locked(dlg, id);
  return c && c->kind == control_kind::spin ? c : nullptr;
}

// Shows the position in the buddy (which notifies en_change as typing would).
void spin_show(hwnd dlg, int id) {
  int buddy = -1, position = 0;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    control_state* c = find_spin_locked(dlg, id);
    if (!c) return;
    buddy = c->buddy;
    position = c->position;
  }
  if (buddy >= 0) set_item_text(dlg, buddy, std::to_string(position));
}

}  // namespace

bool spin_set_range(hwnd dlg, int id, int32_t low, int32_t high) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_spin_locked(dlg, id);
  if (!c || low > high) return false;
  c->low = low;
  c->high = high;
  c->position = std::clamp(c->position, low, high);
  return true;
}

std::pair<int32_t, int32_t> spin_range(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_spin_locked(dlg, id);
  return c ? std::pair<int32_t, int32_t>{c->low, c->high} : std::pair<int32_t, int32_t>{0, 0};
}

bool spin_set_position(hwnd dlg, int id, int32_t position) {
  {
    std::lock_guard<std::mutex> lk(T().mu);
    control_state* c = find_spin_locked(dlg, id);
    if (!c) return false;
    c->position = std::clamp(position, c->low, c->high);
  }
  spin_show(dlg, id);
  return true;
}

int32_t spin_position(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_spin_locked(dlg, id);
  return c ? c->position : 0;
}

bool spin_set_accel(hwnd dlg, int id, const std::vector<spin_accel>& steps) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_spin_locked(dlg, id);
  if (!c) return false;
  c->accel = steps;
  return true;
}

std::vector<spin_accel> spin_accel_steps(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_spin_locked(dlg, id);
  return c ? c->accel : std::vector<spin_accel>{};
}

bool spin_set_buddy(hwnd dlg, int id, int buddy_id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_spin_locked(dlg, id);
  if (!c || !find_control_locked(dlg, buddy_id)) return false;
  c->buddy = buddy_id;
  return true;
}

std::optional<int32_t> spin_read_buddy(hwnd dlg, int id) {
  int buddy = -1, low = 0, high = 0;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    control_state* c = find_spin_locked(dlg, id);
    if (!c || c->buddy < 0) return std::nullopt;
    buddy = c->buddy;
    low = c->low;
    high = c->high;
  }
  const auto value = item_int(dlg, buddy, true);
  if (!value || *value < low || *value > high) return std::nullopt;
  return int32_t(*value);
}

bool spin_press(hwnd dlg, int id, bool up, int held_seconds) {
  const std::optional<int32_t> typed = spin_read_buddy(dlg, id);
  {
    std::lock_guard<std::mutex> lk(T().mu);
    control_state* c = find_spin_locked(dlg, id);
    if (!c) return false;
    int64_t increment = 1;
    if (!c->accel.empty()) {
      increment = c->accel.front().increment;
      for (const spin_accel& a : c->accel)
        if (held_seconds >= a.seconds) increment = a.increment;
    }
    const int64_t from = typed ? *typed : c->position;
    const int64_t to = from + (up ? increment : -increment);
    c->position = int(std::clamp<int64_t>(to, c->low, c->high));
  }
  spin_show(dlg, id);
  return true;
}

// ---- IP-address controls ----

bool ip_set_address(hwnd dlg, int id, uint32_t address) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  if (!c || c->kind != control_kind::ip_address) return false;
  c->address = address;
  c->blank = false;
  const std::string text = std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) +
                           "." + std::to_string((address >> 8) & 255) + "." +
                           std::to_string(address & 255);
  if (c->alive)
    set_window_text(c->window, text);
  else
    c->last_text = text;
  return true;
}

uint32_t ip_address(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  return c && c->kind == control_kind::ip_address ? c->address : 0;
}

bool ip_is_blank(hwnd dlg, int id) {
  std::lock_guard<std::mutex> lk(T().mu);
  control_state* c = find_control_locked(dlg, id);
  return !c || c->kind != control_kind::ip_address || c->blank;
}

// ---- common dialogs ----

bool get_open_file_name(file_dialog& d) { return run_file_dialog(d, false); }

bool get_save_file_name(file_dialog& d) { return run_file_dialog(d, true); }

bool choose_colour(hwnd owner, uint32_t& colour, std::array<uint32_t, 16>&) {
  std::optional<uint32_t> answer;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    if (!T().colour_answers.empty()) {
      answer = T().colour_answers.front();
      T().colour_answers.pop_front();
      queued = true;
    }
  }
  if (!queued && has_display()) answer = detail::ask_for_colour(owner, colour);
  if (!answer) {
    platform::trace::line("ui: colour chooser: cancelled");
    return false;
  }
  colour = *answer & 0x00FFFFFFu;
  return true;
}

std::vector<shown_file_dialog> shown_file_dialogs() {
  std::lock_guard<std::mutex> lk(T().mu);
  return {T().shown.begin(), T().shown.end()};
}

void queue_file_answer(std::optional<std::string> path, int filter_index) {
  std::lock_guard<std::mutex> lk(T().mu);
  T().file_answers.push_back(file_answer{std::move(path), filter_index});
}

void queue_colour_answer(std::optional<uint32_t> colour) {
  std::lock_guard<std::mutex> lk(T().mu);
  T().colour_answers.push_back(colour);
}

// ---- help ----

void request_help(const help_request& r) {
  platform::trace::line("ui: help: " + r.file + ": " + r.command + (r.topic.empty() ? "" : " " + r.topic));
  std::lock_guard<std::mutex> lk(T().mu);
  T().help.push_back(r);
}

std::vector<help_request> help_requests() {
  std::lock_guard<std::mutex> lk(T().mu);
  return T().help;
}

namespace detail {

namespace {
struct box_answers {
  std::vector<int> buttons;
  int fallback = id_ok;
};

intptr_t box_proc(hwnd dlg, uint32_t msg, wparam wp, lparam lp) {
  if (msg == msg_initdialog) {
    set_user_data(dlg, lp);
    return 1;
  }
  if (msg != msg_command) return 0;
  const auto* a = reinterpret_cast<const box_answers*>(user_data(dlg));
  if (!a) return 0;
  const int id = loword(wp);
  if (std::find(a->buttons.begin(), a->buttons.end(), id) != a->buttons.end())
    end_dialog(dlg, id);
  else if (id == id_cancel || id == id_ok)  // Esc or Enter, or the box closed
    end_dialog(dlg, id == id_ok ? a->fallback : (std::find(a->buttons.begin(), a->buttons.end(), id_cancel) != a->buttons.end() ? id_cancel : a->fallback));
  return 1;
}

const char* button_text(int id) {
  switch (id) {
    case id_ok: return "OK";
    case id_cancel: return "Cancel";
    case id_abort: return "&Abort";
    case id_retry: return "&Retry";
    case id_ignore: return "&Ignore";
    case id_yes: return "&Yes";
    case id_no: return "&No";
    default: return "";
  }
}
}  // namespace

int display_message_box(hwnd owner, const std::string& text, const std::string& caption,
                        const std::vector<int>& buttons, size_t default_index) {
  const std::vector<std::string> lines = split_lines(text);
  platform::gdi::dc measure(platform::gdi::screen_caps());
  measure.select_font(control_font());
  const int line_height = control_line_height() + 2;
  int text_width = 0;
  for (const std::string& l : lines) text_width = std::max(text_width, measure.text_extent(l).cx);
  constexpr int button_width = 75, button_height = 23, gap = 8, margin = 14;
  const int buttons_width = int(buttons.size()) * (button_width + gap) - gap;
  const int width = std::max(text_width, buttons_width) + 2 * margin;
  const int text_height = int(lines.size()) * line_height;
  const int caption_height = 0;  // the display's frame shows the caption
  dialog_template t;
  t.id = 0;
  t.caption = caption;
  t.width = std::max(width, 160);
  t.height = caption_height + margin + text_height + margin + button_height + margin;
  // Centred on the owner (its place is counted from the owner's client area).
  const rect owner_r = owner && is_window(owner) ? client_rect(owner) : work_area();
  t.x = std::max(0, (owner_r.width() - t.width) / 2);
  t.y = std::max(0, (owner_r.height() - t.height) / 2);
  for (size_t i = 0; i < lines.size(); ++i) {
    control_template c;
    c.kind = control_kind::static_text;
    c.text = lines[i];
    c.x = margin;
    c.y = caption_height + margin + int(i) * line_height;
    c.width = t.width - 2 * margin;
    c.height = line_height;
    t.controls.push_back(c);
  }
  int x = (t.width - buttons_width) / 2;
  for (size_t i = 0; i < buttons.size(); ++i) {
    control_template c;
    c.kind = i == default_index ? control_kind::default_button : control_kind::push_button;
    c.id = buttons[i];
    c.text = button_text(buttons[i]);
    c.x = x;
    c.y = t.height - margin - button_height;
    c.width = button_width;
    c.height = button_height;
    t.controls.push_back(c);
    x += button_width + gap;
  }
  box_answers a;
  a.buttons = buttons;
  a.fallback = buttons.empty() ? id_ok : buttons[std::min(default_index, buttons.size() - 1)];
  const intptr_t r = dialog_box(t, owner && is_window(owner) ? owner : nullptr, box_proc, reinterpret_cast<lparam>(&a));
  return r <= 0 ? a.fallback : int(r);
}

void close_drop_list() { close_drop(); }

// Called by ui::reset before the windows go.
void reset_dialogs() {
  drop() = drop_state{};
  header_drag() = header_drag_state{};
  std::lock_guard<std::mutex> lk(T().mu);
  for (auto& [h, d] : T().dialogs) d->ended = true;  // a loop still running ends
  T().dialogs.clear();
  T().control_dialog.clear();
  T().file_answers.clear();
  T().colour_answers.clear();
  T().shown.clear();
  T().help.clear();
}
}  // namespace detail

}  // namespace platform::ui
