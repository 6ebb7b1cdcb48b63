// The headless window system. All state lives in one process-wide object
// guarded by one mutex. Handles are numbers that are never reused, so a
// handle kept after its window (or menu) is gone is simply not found again.
// No window procedure is ever called while the mutex is held: procedures
// re-enter this module.
#include "platform/ui/ui.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/clock/clock.h"
#include "platform/text/text.h"
#include "platform/trace/trace.h"
#include "platform/ui/clipboard.h"
#include "platform/ui/dialog.h"
#include "platform/ui/paint.h"
#include "platform/ui/presenter.h"
#include "platform/ui/ui_driver.h"

namespace platform::ui {

namespace driver::detail {
// In ui_driver.cpp: stops a script and forgets the main window and the
// queued answers.
void reset();
// The hidden window a running script acts through (on the ui thread), or
// nullptr.
hwnd script_window();
}  // namespace driver::detail

namespace detail {
// In dialog.cpp: forgets the dialogs, the queued file and colour answers,
// the shown file dialogs and the help requests.
void reset_dialogs();
}  // namespace detail

namespace {

using steady = std::chrono::steady_clock;

// A window's surface covers at most this much of it (a window placed from
// a damaged file may claim any size).
constexpr int surface_side_limit = 4096;
// Sizes outside the range are pulled in: -5 becomes 0 and 10000 becomes 4096. The window's rect
// keeps the size it was given, so client_rect can report more than the surface holds.
int surface_side(int v) { return std::clamp(v, 0, surface_side_limit); }

// Floor that set_timer puts under every period. With a period of 0 a timer would be due again the
// moment take had rearmed it, and the loop in get_message would never get to wait.
constexpr uint32_t timer_minimum_ms = 10;

struct thread_queue;

// A message sent from one thread to a window of another, waiting for its
// answer.
struct sent_call {
  hwnd target = nullptr;
  uint32_t msg = 0;
  wparam w = 0;
  lparam l = 0;
  lresult result = 0;
  // Set only by finish_call, with the mutex held; the loop in send_message waits for it.
  bool done = false;
  // Queue whose condition variable finish_call notifies. Sharing ownership keeps it valid even if
  // the queue has left the table by then.
  std::shared_ptr<thread_queue> sender;
};

// What waits for one thread. Only sent calls, posted messages and the quit request are stored;
// paint and timer messages have no entry here, because take works them out from the window records
// when it is asked.
struct thread_queue {
  std::thread::id thread;
  std::deque<message> posted;
  std::deque<std::shared_ptr<sent_call>> sent;
  // A flag and not a queue entry, so that take can hand out everything posted before it reports
  // the quit. A second post_quit_message before that only replaces the code.
  bool quit = false;
  int quit_code = 0;
  // Used with the one mutex in state. It is notified for posts, sent calls, answers, invalidation,
  // new timers and pictures to show, so a woken thread has to look at all of these again.
  std::condition_variable cv;
};

// A timer is just a due time kept in its window's record. The time is on the steady clock, so
// changing the wall clock does not move it.
struct timer_info {
  uint32_t period_ms = 0;
  steady::time_point due;
};

// The record behind a window handle, owned by state::windows. A pointer to it holds only while the
// mutex is held: once the lock has been dropped the window may be gone, and it must be looked up
// again by handle.
struct window_data {
  // Spelled as the class was registered, which may differ in case from what create_window was
  // given; unregister_class therefore compares lower-case forms.
  std::string class_name;
  platform::gdi::colour background = platform::gdi::rgb(255, 255, 255);
  bool erase_background = true;
  // Lets paint_tree paint a window that was never invalidated, so that a capture does not show a
  // bare background.
  bool painted = false;   // has had a paint since it was made
  // Shared with every dc made for the window, so a dc that outlives the window still has something
  // to draw on.
  platform::gdi::surface_ptr surface;
  window_proc proc = nullptr;
  std::string title;
  // Holds no ws_visible bit: create_window strips it, and style() adds it back from `visible`.
  uint32_t style = 0;
  // Relative to the parent for a child window, in screen coordinates otherwise; screen_rect does
  // the conversion.
  rect r;
  hwnd parent = nullptr;
  std::vector<hwnd> kids;
  // The thread that created the window. Posted messages go to its queue, and a send from another
  // thread is answered there.
  std::thread::id owner;
  intptr_t user = 0;
  bool visible = false;
  bool minimized = false;
  bool enabled = true;
  bool invalid = false;
  // Set at the start of destroy_window. From then on the window gets no paint or timer messages,
  // takes no new timers or children, and a second destroy_window returns false.
  bool destroying = false;
  bool present_due = false;  // a top-level window whose picture changed since it was shown
  // May name a menu that has since been destroyed, so window_menu checks it before giving it out.
  hmenu menu = nullptr;
  uintptr_t child_id = 0;  // a child's control id (passed in place of a menu)
  uint64_t serial = 0;     // creation order, for a stable paint order
  std::map<uintptr_t, timer_info> timers;
};

struct menu_item {
  uint32_t flags = 0;  // mf_grayed, mf_disabled, mf_checked, mf_popup, mf_separator
  uint32_t id = 0;
  // Goes with its item: deleting the item or destroying the menu destroys this pop-up too.
  hmenu popup = nullptr;
  std::string text;
};

struct menu_data {
  std::vector<menu_item> items;
};

// Everything below `mu` is read and written with `mu` held. The mutex is not recursive, so a
// helper marked as needing it must not call one of the public functions that lock it.
struct state {
  std::mutex mu;
  // Window numbers run 0x10000, 0x10010 and so on, and menu numbers start far above them. Neither
  // counter starts at 0, so a null handle is not found in either table.
  uintptr_t next_window = 0x10000;
  uintptr_t next_menu = 0x20000000;
  uint64_t next_serial = 1;
  std::map<std::string, window_class> classes;  // keyed by lower-case name
  std::unordered_map<hwnd, std::unique_ptr<window_data>> windows;
  std::unordered_map<std::thread::id, std::shared_ptr<thread_queue>> queues;
  size_t posted_most = 0;     // the longest a posted queue has been
  uint64_t posted_refused = 0;  // posts refused for a full queue
  // A call stays here while its procedure runs, after it has left the target's queue. That is how
  // cancel_calls_for can release a sender whose window dies in the middle of a call.
  std::vector<std::shared_ptr<sent_call>> calls;  // not yet answered
  std::unordered_map<hmenu, std::unique_ptr<menu_data>> menus;
  hwnd focus = nullptr;
  platform::gdi::point cursor;
  tray_state tray;
  std::deque<shown_box> boxes;
  std::function<void()> display_lost;
};

// Never destroyed: threads may still use it while the process exits.
state& S() {
  static state* s = new state;
  return *s;
}

// Changes only the ASCII letters A to Z and leaves other bytes as they are, so class keys do not
// depend on the locale.
std::string lower(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// Caller holds the mutex. Records are held by unique_ptr, so the pointer survives a rehash of the
// table but not drop_window.
window_data* find(hwnd w) {
  auto it = S().windows.find(w);
  return it == S().windows.end() ? nullptr : it->second.get();
}

// Caller holds the mutex. Menu handles kept in items and windows are not cleared when a menu goes;
// this lookup is how the rest of the module tells whether one still exists.
menu_data* find_menu(hmenu m) {
  auto it = S().menus.find(m);
  return it == S().menus.end() ? nullptr : it->second.get();
}

// Caller holds the mutex. The top-level window a window belongs to.
window_data* top_of(window_data* d, hwnd* top = nullptr) {
  // The depth limit ends the walk whatever the chain looks like, and a child whose parent is gone
  // counts as its own top. `*top` is written only when the walk climbs, so the caller must first
  // set it to the starting handle.
  for (int depth = 0; d && (d->style & ws_child) && depth < 32; ++depth) {
    window_data* p = find(d->parent);
    if (!p) break;
    if (top) *top = d->parent;
    d = p;
  }
  return d;
}

// Caller holds the mutex. The top-level window of `w` must be shown again.
void mark_present(hwnd w) {
  // With no display there is nothing to show, and the flag would stay set with nobody to clear it.
  if (!detail::current_presenter()) return;
  window_data* t = top_of(find(w));
  // When the flag is already set its owner has been notified before, so a burst of drawing costs
  // one wake-up and one picture.
  if (!t || t->present_due) return;
  t->present_due = true;
  auto it = S().queues.find(t->owner);
  // Only the owner thread composes its windows, in present_pending, so it must be woken if it is
  // waiting.
  if (it != S().queues.end()) it->second->cv.notify_all();
}

// Gives nullptr both when there never was a display and when the connection has been lost, so
// callers treat the two alike.
detail::presenter* live_presenter() {
  detail::presenter* p = detail::current_presenter();
  return p && p->alive() ? p : nullptr;
}

void forget_thread(std::thread::id id);

// Registered on a thread the first time it gets a queue: when the thread
// ends, its windows go with it (without calls to their procedures) and
// whoever waits on them is released.
struct thread_exit_hook {
  // Set by own_queue. A thread that never asked for its own queue has nothing to clean up and
  // skips forget_thread.
  bool armed = false;
  ~thread_exit_hook() {
    if (armed) forget_thread(std::this_thread::get_id());
  }
};

thread_local thread_exit_hook exit_hook;

// Caller holds the mutex.
std::shared_ptr<thread_queue> queue_of(std::thread::id id) {
  // The queue is made on demand, so a sender can reach a thread that has not yet read a message.
  auto& qs = S().queues;
  auto it = qs.find(id);
  if (it != qs.end()) return it->second;
  auto q = std::make_shared<thread_queue>();
  q->thread = id;
  qs.emplace(id, q);
  return q;
}

// Caller holds the mutex.
std::shared_ptr<thread_queue> own_queue() {
  // Armed on each call, not just the first, because the queue may already have been made by
  // another thread's queue_of.
  exit_hook.armed = true;
  return queue_of(std::this_thread::get_id());
}

// Caller holds the mutex. Answers a call that is still waiting.
void finish_call(const std::shared_ptr<sent_call>& c, lresult result) {
  // The first answer counts. If the window was dropped while its procedure ran, the sender already
  // has 0 and the procedure's own result is discarded here.
  if (c->done) return;
  c->result = result;
  c->done = true;
  auto& calls = S().calls;
  // This changes S().calls, so code that answers several calls must walk a copy, as
  // cancel_calls_for and reset do.
  calls.erase(std::remove(calls.begin(), calls.end(), c), calls.end());
  if (c->sender) c->sender->cv.notify_all();
}

// Caller holds the mutex. Releases the senders of every call for `w`,
// waiting or being handled, with the answer 0.
void cancel_calls_for(hwnd w) {
  // Gathered first because finish_call erases from the list being searched.
  std::vector<std::shared_ptr<sent_call>> hit;
  for (auto& c : S().calls)
    if (c->target == w) hit.push_back(c);
  for (auto& c : hit) finish_call(c, 0);
  // Calls not yet picked up leave their queues as well, so no queue keeps an entry for a window
  // that is gone.
  for (auto& [id, q] : S().queues) {
    auto& sent = q->sent;
    sent.erase(std::remove_if(sent.begin(), sent.end(),
                              [&](const std::shared_ptr<sent_call>& c) { return c->target == w; }),
               sent.end());
  }
}

// Caller holds the mutex. Removes one window record with everything that
// refers to it (its procedure is not called).
void drop_window(hwnd w) {
  // Child records are not dropped here. destroy_window and reset see to them; a child owned by
  // another thread stays, holding a parent handle that is no longer found.
  window_data* d = find(w);
  if (!d) return;
  if (window_data* p = find(d->parent)) {
    auto& k = p->kids;
    k.erase(std::remove(k.begin(), k.end(), w), k.end());
  }
  auto qit = S().queues.find(d->owner);
  if (qit != S().queues.end()) {
    // Messages still queued for the window are lost with it; otherwise get_message would return
    // messages naming a dead handle.
    auto& posted = qit->second->posted;
    posted.erase(std::remove_if(posted.begin(), posted.end(),
                                [&](const message& m) { return m.window == w; }),
                 posted.end());
  }
  cancel_calls_for(w);
  if (S().focus == w) S().focus = nullptr;
  // Only top-level windows have a counterpart on the display; children are drawn into their
  // parent's picture.
  if (!(d->style & ws_child))
    if (detail::presenter* p = live_presenter()) p->destroyed(w);
  S().windows.erase(w);
}

void forget_thread(std::thread::id id) {
  std::lock_guard<std::mutex> lk(S().mu);
  // Handles are collected first because drop_window erases from the table this loop walks.
  std::vector<hwnd> owned;
  for (auto& [h, d] : S().windows)
    if (d->owner == id) owned.push_back(h);
  for (hwnd h : owned) drop_window(h);
  auto it = S().queues.find(id);
  if (it != S().queues.end()) {
    // Releases senders whose calls are still queued here, so that none waits for a thread that has
    // ended.
    for (auto& c : it->second->sent) finish_call(c, 0);
    S().queues.erase(it);
  }
}

// Caller holds the mutex. The earliest due time of the thread's timers.
std::optional<steady::time_point> next_timer_due(std::thread::id id) {
  // No value means the caller may wait without a limit; a time already past makes the wait return
  // at once. Windows being destroyed are skipped here just as in take: otherwise get_message would
  // keep waking for a timer that take does not deliver.
  std::optional<steady::time_point> best;
  for (auto& [h, d] : S().windows) {
    if (d->owner != id || d->destroying) continue;
    for (auto& [tid, t] : d->timers)
      if (!best || t.due < *best) best = t.due;
  }
  return best;
}

// Caller holds the mutex (through `lk`). Answers one call sent to this
// thread; false when none waits. The mutex is released around the call.
bool process_one_sent(thread_queue& q, std::unique_lock<std::mutex>& lk) {
  if (q.sent.empty()) return false;
  auto c = q.sent.front();
  // Taken off before the lock is released, so a message loop run inside the procedure does not
  // handle the same call again.
  q.sent.pop_front();
  window_data* d = find(c->target);
  // The window may have gone, or the call may have been answered, since it was queued. The sender
  // still needs an answer to stop waiting.
  if (!d || c->done) {
    finish_call(c, 0);
    return true;
  }
  // Copied out because `d` may be deleted while the lock is released. The call itself is kept
  // alive by `c`.
  window_proc proc = d->proc;
  lk.unlock();
  const lresult r = proc(c->target, c->msg, c->w, c->l);
  lk.lock();
  finish_call(c, r);
  return true;
}

// Caller holds the mutex. Finds the next message of the thread in the
// order posted, quit, paint, timer; `remove` takes it off the queue.
bool take(thread_queue& q, message& m, bool remove) {
  // Sent calls are not looked at here; the callers run process_one_sent until it finds none, which
  // puts them ahead of all four kinds.
  if (!q.posted.empty()) {
    m = q.posted.front();
    if (remove) q.posted.pop_front();
    return true;
  }
  if (q.quit) {
    m = message{};
    m.id = msg_quit;
    m.w = wparam(q.quit_code);
    m.time = platform::clock::tick_count();
    // A peek without `remove` leaves the request standing, so a later get_message still sees it.
    if (remove) q.quit = false;
    return true;
  }
  // The table has no useful order, so the window with the lowest serial is chosen. A parent must
  // exist before its child is created, so it has the lower serial and paints first.
  window_data* paint = nullptr;
  hwnd paint_h = nullptr;
  for (auto& [h, d] : S().windows) {
    if (d->owner != q.thread || !d->invalid || d->destroying) continue;
    if (!paint || d->serial < paint->serial) {
      paint = d.get();
      paint_h = h;
    }
  }
  if (paint) {
    m = message{};
    m.window = paint_h;
    m.id = msg_paint;
    m.time = platform::clock::tick_count();
    // Cleared as the message is handed out, not when the painting is done: an invalidate made
    // during the paint then leads to another one.
    if (remove) paint->invalid = false;
    return true;
  }
  // Read once so that all timers are measured against the same instant; among those due, the
  // longest overdue goes first.
  const auto now = steady::now();
  timer_info* due = nullptr;
  hwnd due_h = nullptr;
  uintptr_t due_id = 0;
  for (auto& [h, d] : S().windows) {
    if (d->owner != q.thread || d->destroying) continue;
    for (auto& [tid, t] : d->timers) {
      if (t.due > now) continue;
      if (!due || t.due < due->due) {
        due = &t;
        due_h = h;
        due_id = tid;
      }
    }
  }
  if (due) {
    m = message{};
    m.window = due_h;
    m.id = msg_timer;
    m.w = due_id;
    m.time = platform::clock::tick_count();
    // Counted from now and not from the old due time, so missed periods merge. A 100 ms timer due
    // at 100 but taken at 350 gives one message and is next due at 450.
    if (remove) due->due = now + std::chrono::milliseconds(due->period_ms);
    return true;
  }
  return false;
}

// Caller holds the mutex.
void wake_owner(const window_data& d) {
  // A thread without a queue entry cannot be waiting in this module, so there is nobody to wake.
  auto it = S().queues.find(d.owner);
  if (it != S().queues.end()) it->second->cv.notify_all();
}

// Runs the procedure on the calling thread, whoever owns the window; send_message is the way to
// have the owner run it. The mutex is held just long enough to copy the pointer, and a missing
// window answers 0.
lresult call_proc(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  window_proc proc = nullptr;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    if (!d) return 0;
    proc = d->proc;
  }
  return proc(w, msg, wp, lp);
}

// Tells the procedure the current size, width in the low word and height in the high word. Each is
// cut to 16 bits, so a width of 70000 arrives as 4464; a procedure that needs the full size should
// ask client_rect.
void send_size(hwnd w) {
  int width = 0, height = 0;
  wparam kind = size_restored;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    if (!d) return;
    width = d->r.width();
    height = d->r.height();
    if (d->minimized) kind = size_minimized;
  }
  call_proc(w, msg_size, kind, lparam(makelong(uint16_t(width), uint16_t(height))));
}

// Each run of CR and LF characters becomes one space, so that a box is
// one line.
std::string one_line(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  // True while inside a run of breaks, so "a\r\n\r\nb" becomes "a b". Spaces already in the text
  // are kept.
  bool in_break = false;
  for (char c : s) {
    if (c == '\r' || c == '\n') {
      if (!in_break) r += ' ';
      in_break = true;
    } else {
      r += c;
      in_break = false;
    }
  }
  return r;
}

// ---- menus (caller holds the mutex) ----

struct item_ref {
  // A place in a menu and not just an item, because delete_menu needs the index. It is good only
  // while the mutex is held and that menu's items are unchanged.
  menu_data* menu = nullptr;
  size_t index = 0;
  menu_item* item() const { return &menu->items[index]; }
};

// Searches depth first in item order, and the first match wins if an id occurs twice. Pop-up items
// are entered but not matched themselves, since they carry no command id. append_menu refuses only
// a menu placed directly in itself, so the depth limit is what ends a longer loop.
std::optional<item_ref> find_command(menu_data* m, uint32_t id, int depth = 0) {
  if (!m || depth > 32) return std::nullopt;
  for (size_t i = 0; i < m->items.size(); ++i) {
    const menu_item& it = m->items[i];
    if (it.flags & mf_separator) continue;
    if (it.flags & mf_popup) {
      if (auto r = find_command(find_menu(it.popup), id, depth + 1)) return r;
    } else if (it.id == id) {
      return item_ref{m, i};
    }
  }
  return std::nullopt;
}

// By position, `item` is an index into this menu alone. Otherwise it is a command id, looked for
// in this menu and in all pop-ups below it.
std::optional<item_ref> find_item(hmenu m, uint32_t item, uint32_t flags) {
  menu_data* d = find_menu(m);
  if (!d) return std::nullopt;
  if (flags & mf_byposition) {
    if (item >= d->items.size()) return std::nullopt;
    return item_ref{d, item};
  }
  return find_command(d, item);
}

void destroy_menu_locked(hmenu m, int depth = 0) {
  menu_data* d = find_menu(m);
  if (!d || depth > 32) return;
  // The pop-up handles are copied before the menu is erased, because erasing frees its items.
  // Erasing first also means that a menu reached a second time is simply not found.
  std::vector<hmenu> popups;
  for (auto& it : d->items)
    if (it.flags & mf_popup) popups.push_back(it.popup);
  S().menus.erase(m);
  for (hmenu p : popups) destroy_menu_locked(p, depth + 1);
}

// The state bits append_menu accepts from its caller.
const uint32_t state_bits = mf_grayed | mf_disabled | mf_checked;

}  // namespace

// ---- window classes and windows ----

bool register_class(const window_class& wc) {
  if (wc.name.empty() || !wc.proc) return false;
  std::lock_guard<std::mutex> lk(S().mu);
  // A name already registered, in whatever case, is refused and the first registration stays:
  // after "Panel", registering "PANEL" returns false.
  return S().classes.emplace(lower(wc.name), wc).second;
}

bool unregister_class(const std::string& name) {
  std::lock_guard<std::mutex> lk(S().mu);
  const std::string key = lower(name);
  auto it = S().classes.find(key);
  if (it == S().classes.end()) return false;
  // A class stays registered while a window made from it exists. This walks all windows, since no
  // count is kept per class.
  for (auto& [h, d] : S().windows)
    if (lower(d->class_name) == key) return false;  // still in use
  S().classes.erase(it);
  return true;
}

// Makes the record under the lock, then lets the procedure see msg_create, msg_size and, if asked
// for, msg_showwindow with the lock released. The procedure may destroy the window at any of these
// steps.
hwnd create_window(const std::string& class_name, const std::string& title, uint32_t style,
                   int x, int y, int width, int height, hwnd parent_window, hmenu menu,
                   lparam create_param) {
  hwnd h = nullptr;
  window_proc proc = nullptr;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    auto cit = S().classes.find(lower(class_name));
    if (cit == S().classes.end()) return nullptr;
    window_data* p = nullptr;
    if (parent_window) {
      p = find(parent_window);
      // A parent being destroyed takes no more children. destroy_window has already copied its
      // list of them, so a late one would be left behind.
      if (!p || p->destroying) return nullptr;
    }
    auto d = std::make_unique<window_data>();
    d->class_name = cit->second.name;
    d->proc = proc = cit->second.proc;
    d->title = title;
    // Visibility is kept apart from the style, and the window starts hidden; show_window at the
    // end makes it visible, so msg_create and the first msg_size come before that.
    d->style = style & ~ws_visible;
    if (x == use_default) x = 0;
    if (y == use_default) y = 0;
    if (width == use_default) width = 640;
    if (height == use_default) height = 480;
    d->r = rect{x, y, x + width, y + height};
    d->background = cit->second.background;
    d->erase_background = cit->second.erase_background;
    d->surface = std::make_shared<platform::gdi::surface>(surface_side(width), surface_side(height), d->background);
    d->parent = parent_window;
    d->owner = std::this_thread::get_id();
    d->serial = S().next_serial++;
    // The menu argument has two meanings. For a child it is the control id in pointer form, so 101
    // is stored as child_id 101; for other windows it is a menu, and a handle that is not found is
    // ignored without failing the creation.
    if (style & ws_child)
      d->child_id = reinterpret_cast<uintptr_t>(menu);
    else if (find_menu(menu))
      d->menu = menu;
    h = reinterpret_cast<hwnd>(S().next_window);
    S().next_window += 0x10;
    if (p) p->kids.push_back(h);
    // The record must be in the table before msg_create, because the procedure may already use the
    // handle.
    S().windows.emplace(h, std::move(d));
    // Called for its effect: it makes the thread's queue and arms the exit hook, so the windows
    // are dropped when the thread ends.
    own_queue();
  }
  // A procedure refuses the window by answering -1. It then gets msg_destroy as well, so it must
  // cope with an end to a creation it did not finish.
  if (proc(h, msg_create, 0, create_param) == -1) {
    destroy_window(h);
    return nullptr;
  }
  if (!is_window(h)) return nullptr;  // destroyed itself while being created
  send_size(h);
  if (style & ws_visible) show_window(h, sw_show);
  return h;
}

bool destroy_window(hwnd w) {
  std::vector<hwnd> kids;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    // This also stops the recursion when a procedure calls destroy_window from its own
    // msg_destroy.
    if (!d || d->destroying) return false;
    d->destroying = true;  // no more paint or timer messages for it
    // A copy, because each child removes itself from the parent's list as it goes. It is complete:
    // create_window refuses new children once `destroying` is set.
    kids = d->kids;
  }
  // The window hears of its end first, while its children still exist;
  // then each child in turn, and only then do the records go.
  call_proc(w, msg_destroy, 0, 0);
  // A child that the msg_destroy handler has already destroyed is not found, and the call does
  // nothing.
  for (hwnd k : kids) destroy_window(k);
  std::lock_guard<std::mutex> lk(S().mu);
  drop_window(w);
  return true;
}

bool is_window(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  return find(w) != nullptr;
}

lresult default_window_proc(hwnd w, uint32_t msg, wparam wp, lparam) {
  switch (msg) {
    case msg_paint:
      // Called for its side effects: it clears the invalid mark and fills the background if the
      // class asks for that. The dc it returns is dropped at once.
      begin_paint(w);
      return 0;
    case msg_close:
      destroy_window(w);
      return 0;
    case msg_syscommand:
      // The low four bits are not part of the command and are masked off, so 0xF023 is handled as
      // 0xF020.
      switch (wp & 0xFFF0) {
        case sc_minimize: {
          // Headless, a minimised window is out of sight.
          {
            std::lock_guard<std::mutex> lk(S().mu);
            window_data* d = find(w);
            if (!d) return 0;
            // The state is set directly, so no msg_showwindow is sent. show_window with
            // sw_minimize differs: it leaves the window marked visible.
            d->minimized = true;
            d->visible = false;
          }
          send_size(w);
          return 0;
        }
        case sc_restore: {
          {
            std::lock_guard<std::mutex> lk(S().mu);
            window_data* d = find(w);
            if (!d) return 0;
            d->minimized = false;
            d->visible = true;
          }
          send_size(w);
          return 0;
        }
        case sc_close:
          // Posted and not called, so the close waits its turn behind messages already in the
          // queue.
          post_message(w, msg_close, 0, 0);
          return 0;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

// Returns whether the window was visible before, not whether the call worked. Messages go out only
// for what changed, and after the lock is released.
bool show_window(hwnd w, int command) {
  bool was_visible = false, now_visible = false, size_changed = false;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    if (!d) return false;
    was_visible = d->visible;
    const bool was_minimized = d->minimized;
    switch (command) {
      case sw_hide: d->visible = false; break;
      case sw_minimize: d->visible = true; d->minimized = true; break;
      case sw_shownormal:
      case sw_restore: d->visible = true; d->minimized = false; break;
      // These commands do not touch `minimized`: a minimised window that is shown stays minimised
      // until sw_restore or sw_shownormal.
      default: d->visible = true; break;  // sw_show and the rest
    }
    now_visible = d->visible;
    size_changed = was_minimized != d->minimized;
    // A child has no window of its own on the display; showing or hiding it changes the picture of
    // its top-level window.
    if (d->style & ws_child) {
      mark_present(w);
    } else if (detail::presenter* p = live_presenter()) {
      if (now_visible) {
        detail::placement pl;
        pl.r = d->r;
        // An owner that has since gone is passed as none.
        pl.owner = find(d->parent) ? d->parent : nullptr;
        pl.popup_menu = d->class_name == detail::menu_class || d->class_name == detail::drop_list_class;
        pl.frameless = (d->style & ws_popup) && (d->style & 0x00C00000u) == 0;  // no caption
        pl.title = d->title;
        // The presenter is called with the mutex held here, so its show must not call back into a
        // function that locks it.
        p->show(w, pl);
        d->present_due = true;
      } else {
        p->hide(w);
      }
    }
  }
  if (was_visible != now_visible) call_proc(w, msg_showwindow, now_visible ? 1 : 0, 0);
  if (size_changed) send_size(w);
  return was_visible;
}

bool is_visible(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d && d->visible;
}

bool is_minimized(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d && d->minimized;
}

bool move_window(hwnd w, int x, int y, int width, int height, bool repaint) {
  {
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    if (!d) return false;
    d->r = rect{x, y, x + width, y + height};
    // The same surface object is resized, so a dc already given out refers to the new size. What
    // is beyond the side limit has no pixels.
    d->surface->resize(surface_side(width), surface_side(height), d->background);
    if (d->style & ws_child)
      mark_present(w);
    else if (detail::presenter* p = live_presenter())
      p->move(w, d->r);
  }
  // Negative positions survive the 16-bit packing as long as the reader treats the words as
  // signed: -10 is sent as 65526 and reads back as -10. The message is sent even when the position
  // did not change.
  call_proc(w, msg_move, 0, lparam(makelong(uint16_t(x), uint16_t(y))));
  send_size(w);
  if (repaint) invalidate(w);
  return true;
}

rect window_rect(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d ? d->r : rect{};
}

// Windows have no frame here, so the client area is the whole rect moved to the origin.
rect client_rect(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d ? rect{0, 0, d->r.width(), d->r.height()} : rect{};
}

void set_window_text(hwnd w, const std::string& text) {
  std::lock_guard<std::mutex> lk(S().mu);
  if (window_data* d = find(w)) {
    d->title = text;
    if (!(d->style & ws_child))
      if (detail::presenter* p = live_presenter()) p->set_title(w, text);
  }
}

std::string window_text(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d ? d->title : std::string();
}

// Also gives the owner of a pop-up, which is stored in the same field. A parent that has gone is
// reported as none.
hwnd parent(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d && find(d->parent) ? d->parent : nullptr;
}

// A copy in order of creation; by the time the caller uses it, some of the handles may be gone.
std::vector<hwnd> children(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d ? d->kids : std::vector<hwnd>{};
}

std::string class_name(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d ? d->class_name : std::string();
}

uint32_t style(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  if (!d) return 0;
  return d->style | (d->visible ? ws_visible : 0);
}

void set_user_data(hwnd w, intptr_t v) {
  std::lock_guard<std::mutex> lk(S().mu);
  if (window_data* d = find(w)) d->user = v;
}

intptr_t user_data(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d ? d->user : 0;
}

// Only sets a mark, so any number of calls before the thread next looks lead to one msg_paint. The
// owner is woken because it may be waiting with no end time.
void invalidate(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  if (!d) return;
  d->invalid = true;
  wake_owner(*d);
}

// Paints at once on the calling thread and does not wait for the message loop. The mark is cleared
// before the call so that the loop does not paint the same change again, while an invalidate made
// during the paint still counts.
void update_window(hwnd w) {
  {
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    if (!d || !d->invalid) return;
    d->invalid = false;
  }
  call_proc(w, msg_paint, 0, 0);
}

// Only the window gaining the focus is told, with the former holder as the parameter, or null if
// that one is gone. A null handle clears the focus without a message, and an unknown one changes
// nothing.
void set_focus(hwnd w) {
  hwnd lost = nullptr;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    if (w && !find(w)) return;
    if (S().focus == w) return;
    lost = find(S().focus) ? S().focus : nullptr;
    S().focus = w;
  }
  if (w) call_proc(w, msg_setfocus, reinterpret_cast<wparam>(lost), 0);
}

// Adds up the origins of the parents: a child at (10, 20) in a top-level window at (100, 50) gets
// (110, 70). The walk stops at the first window that is not a child, so the position of a pop-up's
// owner is not added.
rect screen_rect(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  if (!d) return rect{};
  rect r = d->r;
  int depth = 0;
  for (window_data* p = (d->style & ws_child) ? find(d->parent) : nullptr; p && depth < 32; ++depth) {
    r.left += p->r.left;
    r.right += p->r.left;
    r.top += p->r.top;
    r.bottom += p->r.top;
    p = (p->style & ws_child) ? find(p->parent) : nullptr;
  }
  return r;
}

uintptr_t child_id(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d ? d->child_id : 0;
}

// The whole screen: nothing is set aside for bars or docks.
rect work_area() {
  const platform::gdi::device_caps c = platform::gdi::screen_caps();
  return rect{0, 0, c.horz_res, c.vert_res};
}

platform::gdi::point cursor_pos() {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().cursor;
}

void set_cursor_pos(int x, int y) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().cursor = platform::gdi::point{x, y};
}

hwnd focus() {
  std::lock_guard<std::mutex> lk(S().mu);
  return find(S().focus) ? S().focus : nullptr;
}

// Returns whether the window was disabled before, so false means either that it was enabled or
// that there is no such window.
bool enable_window(hwnd w, bool enable) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  if (!d) return false;
  const bool was_disabled = !d->enabled;
  d->enabled = enable;
  return was_disabled;
}

bool is_enabled(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d && d->enabled;
}

// ---- drawing ----

platform::gdi::surface_ptr window_surface(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d ? d->surface : nullptr;
}

// Gives a dc without erasing and without touching the invalid mark, for drawing outside msg_paint.
std::unique_ptr<platform::gdi::dc> get_dc(hwnd w) {
  platform::gdi::surface_ptr s;
  {
    // What is drawn here is shown when the window's thread next waits.
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    if (!d) return nullptr;
    s = d->surface;
    mark_present(w);
  }
  if (!s) return nullptr;
  return std::make_unique<platform::gdi::dc>(s);
}

// Marks the window as painted and clears the invalid mark, so it may also be called outside
// msg_paint. No matching end call is needed in this file: the dc draws straight onto the window's
// surface.
std::unique_ptr<platform::gdi::dc> begin_paint(hwnd w) {
  platform::gdi::surface_ptr s;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    if (!d) return nullptr;
    d->painted = true;
    d->invalid = false;
    mark_present(w);
    s = d->surface;
    // Done before the dc is handed out, so the procedure draws on a fresh background. A class with
    // erase_background off must cover the whole area itself, or the old picture shows through.
    if (d->erase_background) s->fill(d->background);
  }
  return std::make_unique<platform::gdi::dc>(s);
}

namespace {
// Paints the windows of a tree that need it, parents first.
void paint_tree(hwnd w, int depth) {
  bool needs = false;
  std::vector<hwnd> kids;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    if (!d || d->destroying || depth > 32) return;
    // Also true for a window that has never been painted, even if nothing invalidated it.
    needs = d->invalid || !d->painted;
    kids = d->kids;
  }
  if (needs) {
    {
      std::lock_guard<std::mutex> lk(S().mu);
      if (window_data* d = find(w)) {
        // Both marks are set before the procedure runs. One that does not call begin_paint is then
        // not painted again at every capture, and an invalidate made while painting is kept for
        // the next one.
        d->invalid = false;
        d->painted = true;
      }
    }
    call_proc(w, msg_paint, 0, 0);
  }
  // The children were listed before this window was painted. One destroyed by that paint is
  // skipped, and one created by it is not visited in this pass.
  for (hwnd k : kids) paint_tree(k, depth + 1);
}

// Copies the window's surface to (x, y) and then its visible children over it, later ones on top.
// The starting window is drawn even when it is hidden; only children are tested. Offsets add up: a
// child at (10, 20) holding one at (5, 5) puts the inner one at (15, 25).
void compose(hwnd w, platform::gdi::dc& into, int x, int y, int depth) {
  platform::gdi::surface_ptr s;
  std::vector<std::pair<hwnd, rect>> kids;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    window_data* d = find(w);
    if (!d || depth > 32) return;
    // Holding the surface by shared pointer keeps the pixels alive after the lock is released,
    // should the window be destroyed meanwhile.
    s = d->surface;
    for (hwnd k : d->kids)
      if (window_data* kd = find(k); kd && kd->visible && (kd->style & ws_child)) kids.push_back({k, kd->r});
  }
  platform::gdi::dc source(s);
  into.bit_blt(x, y, s->width(), s->height(), source, 0, 0, platform::gdi::rop_srccopy);
  for (const auto& [k, r] : kids) compose(k, into, x + r.left, y + r.top, depth + 1);
}
}  // namespace

platform::gdi::surface_ptr capture_window(hwnd w) {
  if (!is_window(w)) return nullptr;
  // Painting comes before the size is read, because a procedure may resize its window while it
  // paints.
  paint_tree(w, 0);
  const rect r = client_rect(w);
  auto out = std::make_shared<platform::gdi::surface>(surface_side(r.width()), surface_side(r.height()));
  platform::gdi::dc into(out);
  compose(w, into, 0, 0, 0);
  return out;
}

// False when the window does not exist or the picture cannot be written.
bool snapshot(hwnd w, const std::string& path) {
  platform::gdi::surface_ptr s = capture_window(w);
  return s && platform::gdi::write_picture(*s, path);
}

// ---- messages ----

namespace {
// Caller holds the mutex (through `lk`). Shows the calling thread's
// windows whose picture changed; true when it showed one (the mutex was
// released meanwhile, so the queue must be looked at again).
bool present_pending(std::unique_lock<std::mutex>& lk) {
  if (!live_presenter()) return false;
  bool any = false;
  // Only the caller's own windows count; those of other threads are shown when their owners wait.
  for (auto& [h, d] : S().windows)
    if (d->present_due && d->owner == std::this_thread::get_id()) any = true;
  if (!any) return false;
  // present_due_windows takes the mutex itself and runs paint procedures, so it cannot be called
  // with the lock held.
  lk.unlock();
  // This must leave the marks cleared. The loops in get_message and wait_message start over after
  // a true result, and would not come to rest if the same window were found due each time.
  detail::present_due_windows();
  lk.lock();
  return true;
}
}  // namespace

bool post_message(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  std::lock_guard<std::mutex> lk(S().mu);
  std::shared_ptr<thread_queue> q;
  if (!w) {
    q = own_queue();  // a message for the calling thread itself
  } else {
    // False for a missing window tells the caller the message was not queued; nothing is kept for
    // a window that might come later.
    window_data* d = find(w);
    if (!d) return false;
    q = queue_of(d->owner);
  }
  // A thread's queue holds a bounded number of posted messages, as the
  // original system's does: a post beyond it fails and is lost.
  if (q->posted.size() >= posted_queue_limit) {
    ++S().posted_refused;
    return false;
  }
  message m;
  m.window = w;
  m.id = msg;
  m.w = wp;
  m.l = lp;
  m.time = platform::clock::tick_count();
  q->posted.push_back(m);
  S().posted_most = std::max(S().posted_most, q->posted.size());
  q->cv.notify_all();
  return true;
}

posted_queue_stats posted_queue_state() {
  std::lock_guard<std::mutex> lk(S().mu);
  return posted_queue_stats{S().posted_most, S().posted_refused};
}

// On the owner's thread this is a plain call of the procedure. From another thread the call is
// queued for the owner, which runs it the next time it reads messages or waits in a send of its
// own. The sender waits without a time limit, and gets 0 if the window or its thread ends first.
lresult send_message(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  std::unique_lock<std::mutex> lk(S().mu);
  window_data* d = find(w);
  if (!d) return 0;
  if (d->owner == std::this_thread::get_id()) {
    window_proc proc = d->proc;
    lk.unlock();
    return proc(w, msg, wp, lp);
  }
  auto self = own_queue();
  auto c = std::make_shared<sent_call>();
  c->target = w;
  c->msg = msg;
  c->w = wp;
  c->l = lp;
  c->sender = self;
  // Listed here as well as in the target's queue, so that the sender can be released whether the
  // call is still waiting or already being handled.
  S().calls.push_back(c);
  auto target = queue_of(d->owner);
  target->sent.push_back(c);
  target->cv.notify_all();
  // While waiting, answer what other threads send to this one, so that two
  // threads sending to each other do not wait for ever.
  while (!c->done) {
    // The wait releases the mutex and returns for any event on this thread's queue, not just the
    // answer, which is why `done` is tested again each time.
    if (!process_one_sent(*self, lk)) self->cv.wait(lk);
  }
  return c->result;
}

void post_quit_message(int exit_code) {
  std::lock_guard<std::mutex> lk(S().mu);
  auto q = own_queue();
  q->quit = true;
  q->quit_code = exit_code;
  q->cv.notify_all();
}

// Returns false only for the quit message, so a loop on it ends there. Each round answers sent
// calls, then looks for a message, then shows changed pictures, and waits only if all three found
// nothing.
bool get_message(message& m) {
  std::unique_lock<std::mutex> lk(S().mu);
  for (;;) {
    auto q = own_queue();
    while (process_one_sent(*q, lk)) {
    }
    // The quit request is used up here, so a message loop started afterwards runs normally.
    if (take(*q, m, true)) return m.id != msg_quit;
    if (present_pending(lk)) continue;
    // Timers do not notify the condition variable, so the wait itself has to end when the earliest
    // one is due.
    if (auto due = next_timer_due(q->thread))
      q->cv.wait_until(lk, *due);
    else
      q->cv.wait(lk);
  }
}

// Does not wait for a message, though it may run procedures for calls sent from other threads and
// for painting.
bool peek_message(message& m, bool remove) {
  std::unique_lock<std::mutex> lk(S().mu);
  auto q = own_queue();
  while (process_one_sent(*q, lk)) {
  }
  if (take(*q, m, remove)) return true;
  // Painting ran with the mutex released and may have queued something, so the queue gets one more
  // look.
  if (present_pending(lk)) return take(*q, m, remove);
  return false;
}

void wait_message(uint32_t timeout_ms) {
  // Fixed once at the start, so that rounds spent answering calls or showing pictures do not
  // lengthen the wait. With a timeout of 0 the function still handles what is pending and then
  // returns.
  const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lk(S().mu);
  for (;;) {
    auto q = own_queue();
    while (process_one_sent(*q, lk)) {
    }
    message m;
    // Only looks: the message is left for the get_message or peek_message that follows.
    if (take(*q, m, false)) return;
    if (present_pending(lk)) continue;
    if (steady::now() >= deadline) return;
    auto until = deadline;
    if (auto due = next_timer_due(q->thread)) until = std::min(until, *due);
    q->cv.wait_until(lk, until);
  }
}

lresult dispatch_message(const message& m) {
  if (!m.window) return 0;
  // Messages from the display are handled by this module and do not reach the window's procedure.
  // The test is for a presenter that was made, not for a live one, because msg_present_gone
  // arrives after the connection has been lost.
  if (detail::is_present_message(m.id) && detail::current_presenter()) {
    detail::handle_present_message(m);
    return 0;
  }
  return call_proc(m.window, m.id, m.w, m.l);
}

lresult call_window_proc(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  return call_proc(w, msg, wp, lp);
}

// ---- timers ----

bool set_timer(hwnd w, uintptr_t id, uint32_t period_ms) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  if (!d || d->destroying) return false;
  const uint32_t period = std::max(period_ms, timer_minimum_ms);
  // An id already in use on this window is replaced and its countdown starts afresh. Ids are per
  // window, so two windows may use the same one.
  d->timers[id] = timer_info{period, steady::now() + std::chrono::milliseconds(period)};
  // A waiting owner worked out its wake-up time before this timer existed and has to do so again.
  wake_owner(*d);
  return true;
}

bool kill_timer(hwnd w, uintptr_t id) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  if (!d) return false;
  if (d->timers.erase(id) == 0) return false;
  // A msg_timer is made only when taken, so none is left behind.
  return true;
}

bool has_timer(hwnd w, uintptr_t id) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d && d->timers.count(id) != 0;
}

// The period in effect and not the one asked for: a timer set with 1 reports 10. It is 0 when
// there is no such timer.
uint32_t timer_period(hwnd w, uintptr_t id) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  if (!d) return 0;
  auto it = d->timers.find(id);
  return it == d->timers.end() ? 0 : it->second.period_ms;
}

// ---- menus ----

hmenu create_menu() {
  std::lock_guard<std::mutex> lk(S().mu);
  hmenu m = reinterpret_cast<hmenu>(S().next_menu);
  S().next_menu += 0x10;
  S().menus.emplace(m, std::make_unique<menu_data>());
  return m;
}

void destroy_menu(hmenu m) {
  std::lock_guard<std::mutex> lk(S().mu);
  destroy_menu_locked(m);
}

bool append_menu(hmenu m, uint32_t flags, uintptr_t id_or_popup, const std::string& text) {
  std::lock_guard<std::mutex> lk(S().mu);
  menu_data* d = find_menu(m);
  if (!d) return false;
  menu_item it;
  // Other bits, such as mf_byposition, are dropped so that they do not turn up later in
  // menu_state.
  it.flags = flags & (state_bits | mf_popup | mf_separator);
  if (flags & mf_separator) {
    // A separator keeps nothing else: no state bits, no id and no text.
    it.flags = mf_separator;
  } else if (flags & mf_popup) {
    hmenu p = reinterpret_cast<hmenu>(id_or_popup);
    // The pop-up has to exist already, so menus are built from the inside out.
    if (p == m || !find_menu(p)) return false;
    it.popup = p;
    it.text = text;
  } else {
    it.id = uint32_t(id_or_popup);
    it.text = text;
  }
  d->items.push_back(std::move(it));
  return true;
}

// Returns the former grayed and disabled bits, or menu_not_found. Both bits are replaced together,
// so passing neither of them enables the item.
uint32_t enable_menu_item(hmenu m, uint32_t item, uint32_t flags) {
  std::lock_guard<std::mutex> lk(S().mu);
  auto r = find_item(m, item, flags);
  if (!r) return menu_not_found;
  menu_item* it = r->item();
  const uint32_t before = it->flags & (mf_grayed | mf_disabled);
  it->flags = (it->flags & ~(mf_grayed | mf_disabled)) | (flags & (mf_grayed | mf_disabled));
  return before;
}

// Returns the former check bit. Passing flags without mf_checked removes the check.
uint32_t check_menu_item(hmenu m, uint32_t item, uint32_t flags) {
  std::lock_guard<std::mutex> lk(S().mu);
  auto r = find_item(m, item, flags);
  if (!r) return menu_not_found;
  menu_item* it = r->item();
  const uint32_t before = it->flags & mf_checked;
  it->flags = (it->flags & ~mf_checked) | (flags & mf_checked);
  return before;
}

// Gives the flags of an item; for a pop-up it also puts the number of its items in bits 8 to 15. A
// pop-up with 3 items adds 3 << 8, which is 768. The count stops at 255 so that it does not run
// into higher bits.
uint32_t menu_state(hmenu m, uint32_t item, uint32_t flags) {
  std::lock_guard<std::mutex> lk(S().mu);
  auto r = find_item(m, item, flags);
  if (!r) return menu_not_found;
  const menu_item* it = r->item();
  uint32_t st = it->flags;
  if (it->flags & mf_popup) {
    const menu_data* p = find_menu(it->popup);
    st |= uint32_t(p ? std::min<size_t>(p->items.size(), 255) : 0) << 8;
  }
  return st;
}

bool delete_menu(hmenu m, uint32_t item, uint32_t flags) {
  std::lock_guard<std::mutex> lk(S().mu);
  auto r = find_item(m, item, flags);
  if (!r) return false;
  // Copied because erasing destroys the item, and its pop-up handle is needed afterwards.
  const menu_item it = *r->item();
  // The item may sit in a nested pop-up when it was found by command id, so it is erased from
  // r->menu and not from `m`.
  r->menu->items.erase(r->menu->items.begin() + std::ptrdiff_t(r->index));
  if (it.flags & mf_popup) destroy_menu_locked(it.popup);
  return true;
}

hmenu sub_menu(hmenu m, int position) {
  std::lock_guard<std::mutex> lk(S().mu);
  menu_data* d = find_menu(m);
  if (!d || position < 0 || size_t(position) >= d->items.size()) return nullptr;
  const menu_item& it = d->items[size_t(position)];
  return (it.flags & mf_popup) && find_menu(it.popup) ? it.popup : nullptr;
}

// -1 means there is no such menu, while 0 is a menu without items; track_popup_menu refuses both.
int menu_item_count(hmenu m) {
  std::lock_guard<std::mutex> lk(S().mu);
  menu_data* d = find_menu(m);
  return d ? int(d->items.size()) : -1;
}

uint32_t menu_item_id(hmenu m, int position) {
  std::lock_guard<std::mutex> lk(S().mu);
  menu_data* d = find_menu(m);
  if (!d || position < 0 || size_t(position) >= d->items.size()) return menu_not_found;
  const menu_item& it = d->items[size_t(position)];
  if (it.flags & (mf_popup | mf_separator)) return menu_not_found;
  return it.id;
}

std::string menu_item_text(hmenu m, uint32_t item, uint32_t flags) {
  std::lock_guard<std::mutex> lk(S().mu);
  auto r = find_item(m, item, flags);
  return r ? r->item()->text : std::string();
}

bool has_command(hmenu m, uint32_t id) {
  std::lock_guard<std::mutex> lk(S().mu);
  return find_command(find_menu(m), id).has_value();
}

// A null menu takes the bar away. The former menu is not destroyed and stays with the caller.
bool set_menu(hwnd w, hmenu m) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  if (!d || (m && !find_menu(m))) return false;
  d->menu = m;
  return true;
}

hmenu window_menu(hwnd w) {
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(w);
  return d && find_menu(d->menu) ? d->menu : nullptr;
}

namespace {
platform::gdi::surface_ptr render_menu_hot(hmenu m, int hot);
}

// No line has the index -1, so nothing is shown as hot.
platform::gdi::surface_ptr render_menu(hmenu m) { return render_menu_hot(m, -1); }

namespace {
// A menu's look with one item shown as the one the person is on.
platform::gdi::surface_ptr render_menu_hot(hmenu m, int hot) {
  // The items are copied into lines under the lock, and the painting is done after it is released.
  std::vector<detail::menu_line> lines;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    menu_data* d = find_menu(m);
    if (!d) return nullptr;
    for (const menu_item& it : d->items) {
      detail::menu_line l;
      l.text = it.text;
      l.separator = (it.flags & mf_separator) != 0;
      // Both bits look alike on the display, and menu_window_proc refuses a click for either.
      l.grayed = (it.flags & (mf_grayed | mf_disabled)) != 0;
      l.checked = (it.flags & mf_checked) != 0;
      l.popup = (it.flags & mf_popup) != 0;
      l.hot = int(lines.size()) == hot;
      lines.push_back(l);
    }
  }
  return detail::paint_menu(lines);
}
}  // namespace

// ---- message boxes ----

namespace {
// The thread that runs the program's windows: the one that owns the main
// window, else the one a script acts on. Without either, every thread is
// taken for it.
bool on_ui_thread() {
  const hwnd main = driver::main_window();
  // Both handles are fetched before the mutex is taken, and either may be null or out of date;
  // find sorts that out.
  const hwnd script = driver::detail::script_window();
  std::lock_guard<std::mutex> lk(S().mu);
  window_data* d = find(main);
  if (!d) d = find(script);
  return !d || d->owner == std::this_thread::get_id();
}
}  // namespace

// Works out the buttons, reports the box on stderr and in the trace, then gets an answer from the
// queue, the display or the default button, in that order. Each box is recorded with its answer
// for shown_boxes.
int message_box(hwnd owner, const std::string& text, const std::string& caption, uint32_t flags) {
  std::vector<int> buttons;
  // The low four bits choose the set of buttons; a value not listed gives a single OK.
  switch (flags & 0xF) {
    case mb_okcancel: buttons = {id_ok, id_cancel}; break;
    case mb_abortretryignore: buttons = {id_abort, id_retry, id_ignore}; break;
    case mb_yesnocancel: buttons = {id_yes, id_no, id_cancel}; break;
    case mb_yesno: buttons = {id_yes, id_no}; break;
    case mb_retrycancel: buttons = {id_retry, id_cancel}; break;
    default: buttons = {id_ok}; break;
  }
  size_t def = 0;
  if (flags & mb_defbutton2) def = 1;
  if (flags & mb_defbutton3) def = 2;
  // The flag may name a button the box does not have: mb_defbutton3 with yes and no gives index 2,
  // which falls back to the first button.
  if (def >= buttons.size()) def = 0;
  const int fallback = buttons[def];
  // Written first: a box on the display may wait for its person.
  const std::string line = "message: " + one_line(caption) + ": " + one_line(text);
  const std::string shown = platform::text::to_utf8(line) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
  platform::trace::line(line);
  int answer = id_ok;
  // A box of another thread waits for nobody: it is shown and the call
  // returns as if OK were pressed; the queued answers are the ui thread's.
  if (on_ui_thread()) {
    // With a display and no answer queued, a person answers the box.
    answer = driver::take_answer(-1);
    if (answer == -1 && has_display()) answer = detail::display_message_box(owner, text, caption, buttons, def);
    // An answer the box does not offer, such as id_yes for a box with OK alone, counts as pressing
    // the default button, so the caller gets one of the ids it expects.
    if (std::find(buttons.begin(), buttons.end(), answer) == buttons.end()) answer = fallback;
  }


  // Locked only now, because the box on the display runs its own course in between and needs the
  // mutex free.
  std::lock_guard<std::mutex> lk(S().mu);
  S().boxes.push_back(shown_box{caption, text, flags, answer});
  while (S().boxes.size() > 100) S().boxes.pop_front();
  return answer;
}

std::vector<shown_box> shown_boxes() {
  std::lock_guard<std::mutex> lk(S().mu);
  return {S().boxes.begin(), S().boxes.end()};
}

void clear_shown_boxes() {
  std::lock_guard<std::mutex> lk(S().mu);
  S().boxes.clear();
}

// ---- tray icon ----

bool tray_notify(uint32_t operation, const tray_data& data) {
  std::lock_guard<std::mutex> lk(S().mu);
  tray_state& t = S().tray;
  // There is one icon at most, known by its owner and id together. Changing or deleting it needs
  // both to match.
  const bool same = t.present && t.data.owner == data.owner && t.data.id == data.id;
  switch (operation) {
    case tray_add:
      if (t.present) return false;
      t.present = true;
      t.data = data;
      break;
    case tray_modify:
      if (!same) return false;
      t.data = data;
      break;
    case tray_delete:
      if (!same) return false;
      t.present = false;
      t.data = tray_data{};
      break;
    default:
      return false;
  }
  // Counts successful operations only; the refused ones have returned above.
  ++t.changes;
  if (detail::presenter* p = live_presenter()) p->tray_changed();
  return true;
}

tray_state tray() {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().tray;
}

// ---- reset ----

void reset() {
  driver::detail::reset();
  detail::reset_dialogs();
  detail::reset_clipboard();
  std::lock_guard<std::mutex> lk(S().mu);
  // The records are dropped without msg_destroy, so procedures get no chance to clean up. Handles
  // are collected first because drop_window changes the table.
  std::vector<hwnd> all;
  for (auto& [h, d] : S().windows) all.push_back(h);
  for (hwnd h : all) drop_window(h);
  // Walks a copy because finish_call erases from S().calls. This frees senders of calls that were
  // not tied to one of the windows just dropped.
  for (auto c : std::vector<std::shared_ptr<sent_call>>(S().calls)) finish_call(c, 0);
  S().posted_most = 0;
  S().posted_refused = 0;
  // Queue objects stay: a thread may be waiting on one right now.
  for (auto& [id, q] : S().queues) {
    q->posted.clear();
    q->sent.clear();
    q->quit = false;
    q->quit_code = 0;
    // Waiting threads wake, find their call answered or their queue empty, and go on from there.
    q->cv.notify_all();
  }
  // Classes must be registered again after this. The handle counters are not set back, so a handle
  // from before the reset does not come to mean a new window.
  S().classes.clear();
  S().menus.clear();
  S().focus = nullptr;
  S().cursor = platform::gdi::point{};
  S().tray = tray_state{};
  S().boxes.clear();
}

// ---- the display ----

namespace {

// The menus the presenter has open: the chain from the bar's drop-down to
// the newest pop-up beside it.
struct open_menu {
  hwnd window = nullptr;
  hmenu menu = nullptr;
  hwnd owner = nullptr;  // the window whose command it is
  int hot = -1;          // the item the mouse or the arrow keys are on
};
std::vector<open_menu>& menus_open() {
  static auto* m = new std::vector<open_menu>;  // the ui thread's only
  return *m;
}

// Closes the menu at index `from` and everything opened from it, newest first; 0 closes them all.
void close_menus_from(size_t from) {
  auto& open = menus_open();
  while (open.size() > from) {
    hwnd w = open.back().window;
    // Removed from the list before the window is destroyed, because destroy_window calls
    // menu_window_proc, which searches the list.
    open.pop_back();
    destroy_window(w);
  }
}

lresult menu_window_proc(hwnd w, uint32_t msg, wparam wp, lparam lp);

// Opens a menu's pop-up with its top-left corner at the screen point.
void open_menu_at(hmenu m, hwnd owner, int x, int y) {
  // Painted here just for its size, and to find out whether the menu still exists; the window
  // draws its own picture in msg_paint.
  platform::gdi::surface_ptr look = render_menu(m);
  if (!look) return;
  window_class wc;
  wc.name = detail::menu_class;
  wc.proc = menu_window_proc;
  wc.erase_background = false;
  register_class(wc);  // false when it already is
  // The owner is passed as the parent, so a menu still open goes when its owner is destroyed. As
  // the window is not a child, x and y stay screen coordinates.
  hwnd w = create_window(detail::menu_class, "", ws_popup, x, y, look->width(), look->height(), owner, nullptr);
  if (!w) return;
  // Listed after creation but before showing. The messages sent during creation therefore find no
  // entry, and menu_window_proc allows for that.
  menus_open().push_back(open_menu{w, m, owner});
  show_window(w, sw_show);
}

// The item of an open menu at a point of its window, or -1.
int menu_item_at(hmenu m, int y) {
  // Walks down the picture with a top margin of 2, 8 for a separator and one line height for other
  // items. If a line were 20 high, a menu of command, separator, command would have its second
  // command at 30 to 49: y = 35 gives 2, and y = 25 lies on the separator and gives -1.
  const int line = detail::menu_line_height();
  int top = 2;
  const int n = menu_item_count(m);
  for (int i = 0; i < n; ++i) {
    const bool separator = (menu_state(m, uint32_t(i), mf_byposition) & mf_separator) != 0;
    const int h = separator ? 8 : line;
    if (y >= top && y < top + h) return separator ? -1 : i;
    top += h;
  }
  return -1;
}

lresult menu_window_proc(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  auto& open = menus_open();
  // Stays at open.size() when the window is not in the list, as during its creation and
  // destruction; each use below tests for this.
  size_t at = open.size();
  for (size_t i = 0; i < open.size(); ++i)
    if (open[i].window == w) at = i;
  if (msg == msg_paint) {
    auto dc = begin_paint(w);
    if (dc && at < open.size())
      if (auto look = render_menu_hot(open[at].menu, open[at].hot)) {
        platform::gdi::dc source(look);
        dc->bit_blt(0, 0, look->width(), look->height(), source, 0, 0, platform::gdi::rop_srccopy);
      }
    return 0;
  }
  if (msg == msg_keydown && wp == 0x1B) {  // Escape
    // Closes this menu and those opened from it, leaving the menus before it open. A window not in
    // the list closes the whole chain.
    close_menus_from(at < open.size() ? at : 0);
    return 0;
  }
  if (msg == msg_mousemove && at < open.size()) {
    const int item = menu_item_at(open[at].menu, int(int16_t(hiword(uintptr_t(lp)))));
    // Repaints only when the pointer has moved to another item, not for every movement. Off the
    // items or on a separator the value is -1.
    if (item != open[at].hot) {
      open[at].hot = item;
      invalidate(w);
    }
    return 0;
  }
  // The arrow keys walk the items (past separators), Enter or the right
  // arrow takes the one they are on, the left arrow closes a side menu.
  const bool take_hot = msg == msg_keydown && (wp == 0x0D || wp == 0x27) && at < open.size() && open[at].hot >= 0;
  if (msg == msg_keydown && (wp == 0x26 || wp == 0x28) && at < open.size()) {
    const int n = menu_item_count(open[at].menu);
    int i = open[at].hot;
    // At most one full round, so a menu of nothing but separators ends the search too.
    for (int step = 0; step < n; ++step) {
      // Wraps at both ends. With 3 items, down goes from 2 to 0 and up from 0 to 2; from -1, where
      // nothing is hot, down starts at 0 and up at 2.
      i = wp == 0x28 ? (i + 1) % n : (i <= 0 ? n - 1 : i - 1);
      if (!(menu_state(open[at].menu, uint32_t(i), mf_byposition) & mf_separator)) break;
    }
    open[at].hot = i;
    invalidate(w);
    return 0;
  }
  // The first menu of the chain does not close on the left arrow; only those opened beside another
  // one do.
  if (msg == msg_keydown && wp == 0x25 && at < open.size() && at > 0) {
    close_menus_from(at);
    return 0;
  }
  if ((msg == msg_lbuttondown || msg == msg_lbuttondblclk || take_hot) && at < open.size()) {
    // A copy, since the calls below add and remove entries of the list and a reference into it
    // would dangle.
    const open_menu here = open[at];
    const int item = take_hot ? here.hot : menu_item_at(here.menu, int(int16_t(hiword(uintptr_t(lp)))));
    if (item < 0) return 0;
    // The right arrow only opens side menus; on a plain command it does nothing, while Enter takes
    // it.
    if (take_hot && wp == 0x27 && !(menu_state(here.menu, uint32_t(item), mf_byposition) & mf_popup)) return 0;
    const uint32_t st = menu_state(here.menu, uint32_t(item), mf_byposition);
    // A click on a grayed item is swallowed and the menus stay open.
    if (st & (mf_grayed | mf_disabled)) return 0;
    if (st & mf_popup) {
      // A side menu already open from this one goes first, so the list remains a single chain.
      close_menus_from(at + 1);
      // Adds the same heights as menu_item_at, to line the side menu up with its item; the two
      // must be changed together.
      int top = 2;
      for (int i = 0; i < item; ++i)
        top += (menu_state(here.menu, uint32_t(i), mf_byposition) & mf_separator) ? 8 : detail::menu_line_height();
      const rect r = window_rect(w);
      open_menu_at(sub_menu(here.menu, item), here.owner, r.right - 4, r.top + top);
      return 0;
    }
    // Read before the menus close, because closing destroys this very window. From there on only
    // the copy in `here` is used.
    const uint32_t id = menu_item_id(here.menu, item);
    close_menus_from(0);
    // Posted, so the owner acts on it after this procedure has returned. The id travels in 16
    // bits: 65537 would arrive as 1.
    post_message(here.owner, msg_command, makelong(uint16_t(id), 0), 0);
    return 0;
  }
  return default_window_proc(w, msg, wp, lp);
}

}  // namespace

namespace detail {

// Decided once, on the first call, and kept: later changes to the environment have no effect. The
// initialisation of a local static runs once even if several threads come here together.
presenter* current_presenter() {
  static presenter* p = [] () -> presenter* {
    const char* headless = std::getenv("TARVEL_HEADLESS");
    if (headless && std::string(headless) == "1") return nullptr;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    return make_x11_presenter().release();  // lives as long as the process
  }();
  return p;
}

// Relies on the ids from msg_present_bar to msg_present_focus being consecutive; a new one has to
// be placed between them.
bool is_present_message(uint32_t id) { return id >= msg_present_bar && id <= msg_present_focus; }

int menu_bar_height() { return menu_line_height() + 2; }

// Builds the full picture of a top-level window, its menu bar above its contents. It paints the
// window on the way, so it must be called without the mutex. For a missing window the frame comes
// back without a size, which present_due_windows checks.
frame compose_frame(hwnd w) {
  frame f;
  platform::gdi::surface_ptr body = capture_window(w);
  if (!body) return f;
  hmenu bar = window_menu(w);
  std::vector<std::string> items;
  if (bar)
    for (int i = 0; i < menu_item_count(bar); ++i) items.push_back(menu_item_text(bar, uint32_t(i), mf_byposition));
  f.bar_height = bar ? menu_bar_height() : 0;
  // At least one pixel each way, so that a window of size 0 still gives a frame that can be shown.
  f.width = std::max(body->width(), 1);
  f.height = std::max(body->height() + f.bar_height, 1);
  // Gray shows wherever neither the bar nor the contents reach.
  f.pixels.assign(size_t(f.width) * size_t(f.height), 0xC0C0C0u);
  // Copies a picture into the frame from row `top` down, cut off at the frame's right and bottom
  // edges.
  auto put = [&](const platform::gdi::surface& s, int top) {
    for (int y = 0; y < s.height() && top + y < f.height; ++y) {
      const uint8_t* row = s.row(y);
      uint32_t* out = f.pixels.data() + size_t(top + y) * size_t(f.width);
      // Three bytes per pixel become one number with the first byte lowest: 0x11, 0x22, 0x33 give
      // 0x332211.
      for (int x = 0; x < s.width() && x < f.width; ++x)
        out[x] = uint32_t(row[3 * x]) | (uint32_t(row[3 * x + 1]) << 8) | (uint32_t(row[3 * x + 2]) << 16);
    }
  };
  for (const std::string& item : items) {
    char key = 0;
    // Finds the letter after the first single '&' and skips doubled ones: "&File" gives 'F' and
    // "Save && E&xit" gives 'X'. An item without one adds 0, so that bar_keys keeps the same
    // indexes as the items.
    for (size_t i = 0; i + 1 < item.size() && !key; ++i)
      if (item[i] == '&') {
        if (item[i + 1] == '&') ++i;
        else key = char(std::toupper(static_cast<unsigned char>(item[i + 1])));
      }
    f.bar_keys.push_back(key);
  }
  if (bar) {
    auto strip = paint_menu_bar(items, f.width, f.bar_height, &f.bar_items);
    put(*strip, 0);
  }
  put(*body, f.bar_height);
  return f;
}

void present_due_windows() {
  presenter* p = live_presenter();
  if (!p) return;
  // Handles are collected under the lock and composed after it, because composing runs paint
  // procedures.
  std::vector<hwnd> due;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    for (auto& [h, d] : S().windows)
      if (d->present_due && d->owner == std::this_thread::get_id()) {
        // A window that cannot be shown just loses its mark; show_window sets it again when the
        // window appears.
        if (d->visible && !d->destroying && !(d->style & ws_child))
          due.push_back(h);
        else
          d->present_due = false;
      }
  }
  for (hwnd h : due) {
    frame f = compose_frame(h);
    {
      // Painting while composing marked it again: that is this picture.
      std::lock_guard<std::mutex> lk(S().mu);
      if (window_data* d = find(h)) d->present_due = false;
    }
    if (f.width > 0) p->present(h, std::move(f));
  }
}

// Carries out on the window's own thread what the display reported. Positions and sizes come
// packed in m.l, with x or width in the low word.
void handle_present_message(const message& m) {
  const hwnd w = m.window;
  switch (m.id) {
    case msg_present_bar: {
      close_menus_from(0);
      hmenu bar = window_menu(w);
      // m.w is the index of the item in the bar, and m.l the screen point for the drop-down. An
      // item without a pop-up opens nothing.
      hmenu drop = bar ? sub_menu(bar, int(m.w)) : nullptr;
      if (!drop) return;
      open_menu_at(drop, w, int(int16_t(loword(uintptr_t(m.l)))), int(int16_t(hiword(uintptr_t(m.l)))));
      return;
    }
    case msg_present_menus_off:
      close_menus_from(0);
      close_drop_list();
      return;
    case msg_present_size: {
      const int width = loword(uintptr_t(m.l)), height = hiword(uintptr_t(m.l));
      const rect r = window_rect(w);
      // Done only for a real change: move_window passes the new rect back to the presenter, which
      // would answer a report with another move.
      if (width != r.width() || height != r.height()) move_window(w, r.left, r.top, width, height);
      return;
    }
    case msg_present_moved: {
      // Read as signed words, since a window may lie partly left of or above the screen: 65526
      // means -10. The sizes above are read unsigned.
      const int x = int16_t(loword(uintptr_t(m.l))), y = int16_t(hiword(uintptr_t(m.l)));
      {
        std::lock_guard<std::mutex> lk(S().mu);
        window_data* d = find(w);
        if (!d || (d->r.left == x && d->r.top == y)) return;
        // Written straight into the record and not through move_window, because the display has
        // already moved the window and needs no request to do so.
        d->r = rect{x, y, x + d->r.width(), y + d->r.height()};
      }
      call_proc(w, msg_move, 0, lparam(makelong(uint16_t(x), uint16_t(y))));
      return;
    }
    case msg_present_focus: {
      hwnd f = focus();
      // Starts as the focused window itself, because top_of writes it only when it climbs to a
      // parent.
      hwnd top = f;
      {
        std::lock_guard<std::mutex> lk(S().mu);
        top_of(find(f), &top);
      }
      // When the focus is already inside this window, on one of its children for instance, it
      // stays there.
      if (!f || top != w) set_focus(w);
      return;
    }
    case msg_present_expose: {
      std::lock_guard<std::mutex> lk(S().mu);
      mark_present(w);
      return;
    }
    case msg_present_gone: {
      close_menus_from(0);
      // A message box nobody can see any more ends as if closed.
      for (hwnd box : open_dialogs())
        if (dialog_template_id(box) == 0)
          post_message(box, msg_command, makelong(uint16_t(id_cancel), 0), 0);
      // Copied out so that it runs without the mutex; it may then call this module, and even
      // on_display_lost.
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> lk(S().mu);
        handler = S().display_lost;
      }
      if (handler)
        handler();
      else if (hwnd main = driver::main_window())
        post_message(main, msg_close, 0, 0);
      return;
    }
    default: return;
  }
}

void display_lost() {
  // To the ui thread: the main window's, else the script's, else whichever
  // thread owns a top-level window.
  hwnd to = driver::main_window();
  // is_window takes the mutex itself, so these tests come before the lock below.
  if (!is_window(to)) to = driver::detail::script_window();
  if (!is_window(to)) {
    std::lock_guard<std::mutex> lk(S().mu);
    to = nullptr;
    for (auto& [h, d] : S().windows)
      if (!(d->style & ws_child)) to = h;
  }
  // Posted, so that the handling runs on the thread that owns the window and not on the caller's.
  if (to) post_message(to, msg_present_gone, 0, 0);
}

}  // namespace detail

bool has_display() { return live_presenter() != nullptr; }

// Returns once the menu is open and does not wait for a choice; the choice reaches the owner later
// as msg_command. It is false without a display, without an owner, or for a menu that is empty or
// missing.
bool track_popup_menu(hmenu m, int x, int y, hwnd owner) {
  if (!live_presenter() || !is_window(owner) || menu_item_count(m) <= 0) return false;
  close_menus_from(0);
  open_menu_at(m, owner, x, y);
  return true;
}

// Replaces the earlier handler; an empty one brings back the default of closing the main window.
// It is kept across reset.
void on_display_lost(std::function<void()> handler) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().display_lost = std::move(handler);
}

}  // namespace platform::ui
