// The ui driver. A script is parsed whole before anything is done; then a
// worker thread walks its actions. Whatever touches windows is handed to
// the ui thread by a message to a hidden window created there, so the
// actions happen inside that thread's message loop, as a person's would.
//
// Dialog actions are posted, not sent, like a person's input: the loop that
// takes one may be a dialog's nested loop, and what the action sets off may
// open a further modal dialog whose own loop must take the next action. The
// worker therefore waits until the action's notification has been handled
// or has opened a modal loop, whichever comes first.
#include "platform/ui/ui_driver.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"

namespace platform::ui::driver {

namespace {

using steady = std::chrono::steady_clock;

constexpr uint32_t msg_run = msg_user + 0x7D0;  // lparam: the task's number
constexpr uint32_t msg_act = msg_user + 0x7D1;  // lparam: the posted task's number
constexpr const char* driver_class = "TarvelUiDriver";
constexpr uint32_t default_condition_timeout_ms = 10000;
constexpr uint32_t dialog_wait_ms = 10000;
constexpr auto poll_interval = std::chrono::milliseconds(20);

struct action {
  int line = 0;
  std::vector<std::string> words;  // words[0] in lower case
  std::vector<bool> quoted;        // per word: it was written in quotes
};

struct task {
  std::function<std::string()> run;
  std::string result;
};

// A posted action: first what it checks and changes (empty `why` when it
// can be done), then what it sets off.
struct step {
  std::string why;
  std::function<void()> effect;
};

struct posted_task {
  std::function<step()> run;
  std::string result;
  bool settled = false;  // the worker may go on
};

struct driver_state {
  std::mutex mu;
  std::condition_variable cv;  // wakes the worker when it is stopped
  hwnd main = nullptr;
  std::map<std::string, std::function<bool()>> conditions;
  std::map<std::string, action_handler> actions;  // keyed by lower-case word
  std::function<hwnd(int)> lookup;                 // windows by number for snapshot
  std::deque<int> answers;
  std::thread worker;
  bool stopping = false;
  bool active = false;
  hwnd window = nullptr;  // the hidden window on the ui thread
  std::map<lparam, std::shared_ptr<task>> tasks;
  std::map<lparam, std::shared_ptr<posted_task>> posted;
  std::shared_ptr<posted_task> acting;  // whose effect runs now on the ui thread
  std::thread::id acting_thread;
  lparam next_task = 1;
};

// Never destroyed, so that no thread is joined (or left joinable) while
// the process exits.
driver_state& D() {
  static driver_state* d = new driver_state;
  return *d;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::optional<uint32_t> number(const std::string& s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > UINT32_MAX) return std::nullopt;
  return uint32_t(v);
}

// A colour as 0xBBGGRR (hexadecimal after 0x) or a decimal number.
std::optional<uint32_t> colour_value(const std::string& s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    if (s.size() > 8) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  }
  auto v = number(s);
  if (!v || *v > 0xFFFFFF) return std::nullopt;
  return v;
}

// Words and whether each was quoted.
std::vector<std::string> split(const std::string& line, std::vector<bool>* quoted) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && space(line[i])) ++i;
    if (i >= n || line[i] == '#') break;
    if (line[i] == '"') {  // a quoted word may hold blanks and '#'
      const size_t close = line.find('"', i + 1);
      const size_t end = close == std::string::npos ? n : close;
      words.push_back(line.substr(i + 1, end - i - 1));
      if (quoted) quoted->push_back(true);
      i = close == std::string::npos ? n : close + 1;
    } else {
      size_t j = i;
      while (j < n && !space(line[j])) ++j;
      words.push_back(line.substr(i, j - i));
      if (quoted) quoted->push_back(false);
      i = j;
    }
  }
  return words;
}

const std::vector<std::string> dialog_verbs = {"set", "check", "select", "press", "dblclick", "spin"};

std::string check_dialog(const std::vector<std::string>& w) {
  const std::string usage =
      "dialog takes a template id, an action (set, check, select, press, dblclick, spin) and a control id";
  if (w.size() < 4) return usage;
  auto tid = number(w[1]);
  if (!tid || *tid > 0x7FFFFFFF) return "'" + w[1] + "' is not a dialog template id";
  const std::string verb = lower(w[2]);
  if (std::find(dialog_verbs.begin(), dialog_verbs.end(), verb) == dialog_verbs.end())
    return "'" + w[2] + "' is not a dialog action (set, check, select, press, dblclick, spin)";
  auto cid = number(w[3]);
  if (!cid || *cid > 0xFFFF) return "'" + w[3] + "' is not a control id";
  if (verb == "set" && w.size() < 5) return "dialog set takes a control id and a text (\"\" for none)";
  if (verb == "check") {
    if (w.size() > 5) return "dialog check takes a control id and an optional 0 or 1";
    if (w.size() == 5 && w[4] != "0" && w[4] != "1") return "'" + w[4] + "' is not 0 or 1";
  }
  if (verb == "select" && w.size() < 5) return "dialog select takes a control id and an index or a \"text\"";
  if (verb == "press" && w.size() != 4) return "dialog press takes a control id";
  if (verb == "dblclick" && w.size() < 5) return "dialog dblclick takes a control id and a row";
  if (verb == "spin") {
    const std::string spin_usage = "dialog spin takes a control id, up or down, and optional seconds held";
    if (w.size() < 5 || w.size() > 6) return spin_usage;
    if (lower(w[4]) != "up" && lower(w[4]) != "down") return "'" + w[4] + "' is not up or down";
    if (w.size() == 6 && (!number(w[5]) || *number(w[5]) > 3600))
      return "'" + w[5] + "' is not a number of seconds";
  }
  return "";
}

std::optional<int> answer_id(const std::string& word) {
  static const std::map<std::string, int> ids = {
      {"ok", id_ok},         {"cancel", id_cancel}, {"abort", id_abort}, {"retry", id_retry},
      {"ignore", id_ignore}, {"yes", id_yes},       {"no", id_no}};
  auto it = ids.find(lower(word));
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

// Why a line cannot be done as written, or empty. Words that are neither
// built in nor registered yet are looked up when they are reached.
std::string check(const std::vector<std::string>& w, const std::vector<bool>& quoted) {
  const std::string& word = w[0];
  if (word == "wait") {
    if (w.size() == 2) return "";
    if (w.size() == 3 && !number(w[1]) && number(w[2])) return "";
    if (w.size() == 3 && !number(w[1])) return "time-out '" + w[2] + "' is not a number of milliseconds";
    return "wait takes milliseconds, or a condition and an optional time-out";
  }
  if (word == "menu") {
    if (w.size() != 2) return "menu takes one command id";
    auto id = number(w[1]);
    if (!id || *id > 0xFFFF) return "'" + w[1] + "' is not a menu command id";
    return "";
  }
  if (word == "dialog") return check_dialog(w);
  if (word == "answer" && w.size() >= 2 && lower(w[1]) == "file") {
    if (w.size() == 3) return "";
    if (w.size() == 4 && !(lower(w[2]) == "cancel" && !quoted[2])) {
      auto index = number(w[3]);
      if (index && *index <= 0xFFFF) return "";
      return "'" + w[3] + "' is not a filter index";
    }
    return "answer file takes a path and an optional filter index, or cancel";
  }
  if (word == "answer" && w.size() >= 2 && (lower(w[1]) == "colour" || lower(w[1]) == "color")) {
    if (w.size() == 3 && ((lower(w[2]) == "cancel" && !quoted[2]) || colour_value(w[2]))) return "";
    return "answer colour takes a colour (0xBBGGRR or a decimal number) or cancel";
  }
  if (word == "answer") {
    if (w.size() != 2) return "answer takes one word";
    if (!answer_id(w[1])) return "'" + w[1] + "' is not an answer (ok, cancel, yes, no, abort, retry, ignore)";
    return "";
  }
  if (word == "close") return w.size() == 1 ? "" : "close takes nothing more";
  if (word == "queue") return w.size() == 1 ? "" : "queue takes nothing more";
  if (word == "snapshot") {
    if (w.size() != 3) return "snapshot takes a window (main or a number) and a file name";
    if (lower(w[1]) != "main" && !number(w[1])) return "'" + w[1] + "' is not a window (main or a number)";
    return "";
  }
  return "";
}

[[noreturn]] void fail(int line, const std::string& why) {
  const std::string text = "ui-script: line " + std::to_string(line) + ": " + why;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  platform::trace::line(text);
  std::_Exit(2);
}

// A posted action, taken by whatever loop the ui thread runs.
lresult run_posted(lparam lp) {
  std::shared_ptr<posted_task> t;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    auto it = D().posted.find(lp);
    if (it == D().posted.end()) return 0;
    t = it->second;
  }
  step s = t->run();
  const bool goes_on = s.why.empty() && s.effect;
  std::shared_ptr<posted_task> before;
  std::thread::id before_thread;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    t->result = s.why;
    if (goes_on) {
      before = D().acting;
      before_thread = D().acting_thread;
      D().acting = t;
      D().acting_thread = std::this_thread::get_id();
    } else {
      t->settled = true;
    }
  }
  D().cv.notify_all();
  if (!goes_on) return 1;
  s.effect();
  {
    std::lock_guard<std::mutex> lk(D().mu);
    t->settled = true;
    D().acting = before;
    D().acting_thread = before_thread;
  }
  D().cv.notify_all();
  return 1;
}

lresult driver_proc(hwnd w, uint32_t msg, wparam wp, lparam lp) {
  if (msg == msg_act) return run_posted(lp);
  if (msg != msg_run) return default_window_proc(w, msg, wp, lp);
  std::shared_ptr<task> t;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    auto it = D().tasks.find(lp);
    if (it == D().tasks.end()) return 0;
    t = it->second;
  }
  t->result = t->run();
  return 1;
}

// Runs `fn` on the ui thread and gives its answer; nothing when the script
// was stopped meanwhile.
std::optional<std::string> on_ui_thread(std::function<std::string()> fn) {
  auto t = std::make_shared<task>();
  t->run = std::move(fn);
  hwnd w = nullptr;
  lparam id = 0;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    if (D().stopping || !D().window) return std::nullopt;
    w = D().window;
    id = D().next_task++;
    D().tasks[id] = t;
  }
  const lresult r = send_message(w, msg_run, 0, id);
  {
    std::lock_guard<std::mutex> lk(D().mu);
    D().tasks.erase(id);
  }
  if (r != 1) return std::nullopt;  // the driver window is gone: stopped
  return t->result;
}

// Posts `fn` to the ui thread and waits until it is settled: done, refused,
// or what it set off waits in a modal loop. Nothing when the script was
// stopped meanwhile.
std::optional<std::string> act_on_ui_thread(std::function<step()> fn) {
  auto t = std::make_shared<posted_task>();
  t->run = std::move(fn);
  hwnd w = nullptr;
  lparam id = 0;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    if (D().stopping || !D().window) return std::nullopt;
    w = D().window;
    id = D().next_task++;
    D().posted[id] = t;
  }
  std::unique_lock<std::mutex> lk(D().mu);
  if (!post_message(w, msg_act, 0, id)) {
    D().posted.erase(id);
    return std::nullopt;
  }
  D().cv.wait(lk, [&] { return t->settled || D().stopping; });
  D().posted.erase(id);
  if (!t->settled) return std::nullopt;
  return t->result;
}

// False when the script was stopped during the pause.
bool pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(D().mu);
  return !D().cv.wait_for(lk, d, [] { return D().stopping; });
}

std::optional<std::string> wait_for_condition(const std::string& name, uint32_t timeout_ms) {
  const auto start = steady::now();
  for (;;) {
    auto met = std::make_shared<bool>(false);
    auto r = on_ui_thread([name, met]() -> std::string {
      std::function<bool()> test;
      {
        std::lock_guard<std::mutex> lk(D().mu);
        auto it = D().conditions.find(name);
        if (it != D().conditions.end()) test = it->second;
      }
      if (!test) return "unknown condition '" + name + "'";
      *met = test();
      return "";
    });
    if (!r || !r->empty()) return r;
    if (*met) return "";
    if (steady::now() - start >= std::chrono::milliseconds(timeout_ms))
      return "condition '" + name + "' not met within " + std::to_string(timeout_ms) + " ms";
    if (!pause(poll_interval)) return std::nullopt;
  }
}

std::string choose_menu(uint32_t id) {
  hwnd w = main_window();
  if (!is_window(w)) return "there is no main window";
  hmenu m = window_menu(w);
  const std::string what = "menu command " + std::to_string(id);
  if (!m || !has_command(m, id)) return what + " is not in the main window's menu";
  if (menu_state(m, id, mf_bycommand) & (mf_grayed | mf_disabled)) return what + " is greyed";
  if (!post_message(w, msg_command, makelong(uint16_t(id), 0), 0)) return "there is no main window";
  return "";
}

std::string close_main() {
  hwnd w = main_window();
  if (!w || !post_message(w, msg_close, 0, 0)) return "there is no main window";
  return "";
}

// ---- dialog actions (on the ui thread) ----

std::string kind_name(control_kind k) {
  switch (k) {
    case control_kind::static_text: return "a label";
    case control_kind::edit: return "an edit";
    case control_kind::push_button: return "a button";
    case control_kind::default_button: return "a button";
    case control_kind::check_box: return "a check box";
    case control_kind::radio_button: return "a radio button";
    case control_kind::group_box: return "a group box";
    case control_kind::combo_box: return "a combo box";
    case control_kind::list_box: return "a list box";
    case control_kind::list_view: return "a list view";
    case control_kind::progress_bar: return "a progress bar";
    case control_kind::ip_address: return "an IP-address field";
    case control_kind::spin: return "a spin control";
  }
  return "a control";
}

bool same_nocase(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

void command_to(hwnd dlg, int id, uint16_t code, hwnd control) {
  send_message(dlg, msg_command, makelong(uint16_t(id), code), reinterpret_cast<lparam>(control));
}

void notify_to(hwnd dlg, int id, int code, hwnd control, int row) {
  notify_header h;
  h.from = control;
  h.id = id;
  h.code = code;
  h.item = row;
  send_message(dlg, msg_notify, wparam(id), reinterpret_cast<lparam>(&h));
}

// The item or row a select or dblclick names: an index (a plain number) or
// a text (quoted, or not a number), matched without regard to case; -1 and
// the reason when there is none.
std::pair<int, std::string> item_named(hwnd dlg, int cid, control_kind kind, const action& a,
                                       const std::string& where) {
  std::string text;
  for (size_t i = 4; i < a.words.size(); ++i) text += (i > 4 ? " " : "") + a.words[i];
  const bool plain = a.words.size() == 5 && !a.quoted[4];
  const bool view = kind == control_kind::list_view;
  const int count = view ? listview_row_count(dlg, cid) : list_count(dlg, cid);
  if (plain) {
    if (auto n = number(text)) {
      if (*n >= uint32_t(count))
        return {-1, where + " has no " + (view ? "row " : "item ") + text + " (it has " +
                        std::to_string(count) + ")"};
      return {int(*n), ""};
    }
  }
  int found = -1;
  if (view) {
    for (int r = 0; r < count && found < 0; ++r)
      if (same_nocase(listview_cell(dlg, cid, r, 0), text)) found = r;
  } else {
    found = list_find(dlg, cid, text);
  }
  if (found < 0) return {-1, where + " has no " + (view ? "row" : "item") + " '" + text + "'"};
  return {found, ""};
}

// What a person does to a control of an open dialog.
step dialog_step(hwnd dlg, const action& a) {
  const std::string& tid = a.words[1];
  const std::string verb = lower(a.words[2]);
  const int cid = int(*number(a.words[3]));
  const std::string where = "control " + a.words[3] + " of dialog " + tid;
  hwnd c = dialog_item(dlg, cid);
  if (!c) {
    // OK and Cancel need no button: they are the Enter and Esc keys.
    if (verb == "press" && (cid == id_ok || cid == id_cancel))
      return {"", [dlg, cid] { command_to(dlg, cid, bn_clicked, nullptr); }};
    return {"dialog " + tid + " has no control " + a.words[3], nullptr};
  }
  if (!is_enabled(c)) return {where + " is disabled", nullptr};
  const control_kind kind = control_kind_of(c);
  auto wrong = [&](const std::string& wanted) {
    return step{where + " is " + kind_name(kind) + ", not " + wanted, nullptr};
  };
  if (verb == "set") {
    if (kind != control_kind::edit && kind != control_kind::combo_box && kind != control_kind::ip_address)
      return wrong("an edit, a combo box or an IP-address field");
    if (kind == control_kind::edit && (control_style(c) & cs_read_only))
      return {where + " is read-only", nullptr};
    std::string text;
    for (size_t i = 4; i < a.words.size(); ++i) text += (i > 4 ? " " : "") + a.words[i];
    if (kind == control_kind::ip_address) {
      focus_item(dlg, cid);
      if (!set_item_text(dlg, cid, text)) return {"'" + text + "' is not an IP address", nullptr};
      return {"", nullptr};
    }
    return {"", [dlg, cid, text] {
              focus_item(dlg, cid);
              set_item_text(dlg, cid, text);
            }};
  }
  if (verb == "check") {
    if (kind != control_kind::check_box && kind != control_kind::radio_button)
      return wrong("a check box or a radio button");
    const int state = a.words.size() == 5 ? int(*number(a.words[4])) : 1;
    if (kind == control_kind::radio_button && state == 0)
      return {where + " is a radio button: check another of its group instead", nullptr};
    return {"", [dlg, cid, c, state, kind] {
              focus_item(dlg, cid);
              if (kind == control_kind::radio_button) {
                for (int other : radio_group(dlg, cid)) check_button(dlg, other, other == cid ? 1 : 0);
              } else {
                check_button(dlg, cid, state);
              }
              command_to(dlg, cid, bn_clicked, c);
            }};
  }
  if (verb == "spin") {
    if (kind != control_kind::spin) return wrong("a spin control");
    const bool up = lower(a.words[4]) == "up";
    const int held = a.words.size() == 6 ? int(*number(a.words[5])) : 0;
    return {"", [dlg, cid, up, held] {
              focus_item(dlg, cid);
              spin_press(dlg, cid, up, held);
            }};
  }
  if (verb == "press") {
    if (kind != control_kind::push_button && kind != control_kind::default_button) return wrong("a button");
    return {"", [dlg, cid, c] {
              focus_item(dlg, cid);
              command_to(dlg, cid, bn_clicked, c);
            }};
  }
  const bool view = kind == control_kind::list_view;
  if (verb == "select") {
    if (!view && kind != control_kind::combo_box && kind != control_kind::list_box)
      return wrong("a combo box, a list box or a list view");
  } else if (!view && kind != control_kind::list_box) {  // dblclick
    return wrong("a list view or a list box");
  }
  // Named, not a structured binding: a lambda below captures it.
  const auto found = item_named(dlg, cid, kind, a, where);
  const auto index = found.first;
  if (index < 0) return {found.second, nullptr};
  const bool dbl = verb == "dblclick";
  return {"", [dlg, cid, c, index, kind, view, dbl] {
            focus_item(dlg, cid);
            if (view) {
              // A click selects that row alone.
              bool changed = !listview_is_selected(dlg, cid, index) ||
                             listview_next_selected(dlg, cid, -1) != index ||
                             listview_next_selected(dlg, cid, index) != -1;
              for (int r = listview_next_selected(dlg, cid, -1); r >= 0; r = listview_next_selected(dlg, cid, r))
                listview_select(dlg, cid, r, false);
              listview_select(dlg, cid, index, true);
              if (changed || !dbl) notify_to(dlg, cid, lvn_itemchanged, c, index);
              if (dbl) notify_to(dlg, cid, nm_dblclk, c, index);
            } else {
              list_select(dlg, cid, index);
              command_to(dlg, cid, kind == control_kind::combo_box ? cbn_selchange : lbn_selchange, c);
              if (dbl) command_to(dlg, cid, lbn_dblclk, c);
            }
          }};
}

// Waits for the dialog (open and enabled) and does the action.
std::optional<std::string> dialog_action(const action& a) {
  const int tid = int(*number(a.words[1]));
  const auto deadline = steady::now() + std::chrono::milliseconds(dialog_wait_ms);
  for (;;) {
    // Why the dialog cannot be acted on yet, written on the ui thread.
    auto waiting = std::make_shared<std::string>();
    auto r = act_on_ui_thread([a, tid, waiting]() -> step {
      hwnd dlg = find_dialog(tid);
      if (!dlg) {
        *waiting = "dialog " + a.words[1] + " is not open";
        return {};
      }
      if (!is_enabled(dlg)) {
        *waiting = "dialog " + a.words[1] + " is disabled";
        return {};
      }
      return dialog_step(dlg, a);
    });
    if (!r) return std::nullopt;
    std::string why;
    {
      std::lock_guard<std::mutex> lk(D().mu);
      why = *waiting;
    }
    if (why.empty()) return r;
    if (steady::now() >= deadline) return why + " (waited " + std::to_string(dialog_wait_ms) + " ms)";
    if (!pause(poll_interval)) return std::nullopt;
  }
}

// Empty when done, the reason when not, nothing when stopped.
std::optional<std::string> perform(const action& a) {
  const auto& w = a.words;
  const std::string& word = w[0];
  if (word == "wait") {
    if (w.size() == 2) {
      if (auto ms = number(w[1])) {
        if (!pause(std::chrono::milliseconds(*ms))) return std::nullopt;
        return "";
      }
    }
    const uint32_t timeout = w.size() == 3 ? *number(w[2]) : default_condition_timeout_ms;
    return wait_for_condition(w[1], timeout);
  }
  if (word == "menu") {
    const uint32_t id = *number(w[1]);
    return on_ui_thread([id] { return choose_menu(id); });
  }
  if (word == "dialog") return dialog_action(a);
  if (word == "answer" && lower(w[1]) == "file") {
    if (w.size() == 3 && lower(w[2]) == "cancel" && !a.quoted[2])
      queue_file_answer(std::nullopt);
    else
      queue_file_answer(w[2], w.size() == 4 ? int(*number(w[3])) : 0);
    return "";
  }
  if (word == "answer" && (lower(w[1]) == "colour" || lower(w[1]) == "color")) {
    if (lower(w[2]) == "cancel" && !a.quoted[2])
      queue_colour_answer(std::nullopt);
    else
      queue_colour_answer(*colour_value(w[2]));
    return "";
  }
  if (word == "answer") {
    queue_answer(*answer_id(w[1]));
    return "";
  }
  if (word == "close") return on_ui_thread(close_main);
  if (word == "queue") {
    // Read where the script runs: a flooded ui thread would answer late.
    const posted_queue_stats q = posted_queue_state();
    std::fprintf(stderr, "queue: most %zu refused %llu\n", q.most, (unsigned long long)q.refused);
    std::fflush(stderr);
    return "";
  }
  if (word == "snapshot") {
    const std::string name = w[1], file = w[2];
    return on_ui_thread([name, file]() -> std::string {
      hwnd target = find_named_window(name);
      if (!target) return "no window '" + name + "' to take a picture of";
      if (!snapshot(target, file)) return "the picture of window '" + name + "' cannot be written to " + file;
      return "";
    });
  }
  std::vector<std::string> args(w.begin() + 1, w.end());
  return on_ui_thread([word, args]() -> std::string {
    action_handler h;
    {
      std::lock_guard<std::mutex> lk(D().mu);
      auto it = D().actions.find(word);
      if (it != D().actions.end()) h = it->second;
    }
    if (!h) return "unknown action '" + word + "'";
    return h(args);
  });
}

void run_script(std::vector<action> script) {
  for (const action& a : script) {
    auto why = perform(a);
    if (!why) break;  // stopped
    if (!why->empty()) fail(a.line, *why);
  }
  std::lock_guard<std::mutex> lk(D().mu);
  D().active = false;
}

}  // namespace

namespace detail {
// Called by ui::reset: stops a script and forgets the main window and the
// queued answers.
void reset() {
  stop();
  std::lock_guard<std::mutex> lk(D().mu);
  D().main = nullptr;
  D().answers.clear();
}

hwnd script_window() {
  std::lock_guard<std::mutex> lk(D().mu);
  return D().window;
}

// Called by dialog_box as its nested loop begins: an action whose effect
// opened this dialog is settled, so that the script goes on with it.
void modal_loop_started() {
  {
    std::lock_guard<std::mutex> lk(D().mu);
    if (!D().acting || D().acting_thread != std::this_thread::get_id()) return;
    D().acting->settled = true;
    D().acting = nullptr;
  }
  D().cv.notify_all();
}
}  // namespace detail

void set_main_window(hwnd w) {
  std::lock_guard<std::mutex> lk(D().mu);
  D().main = w;
}

hwnd main_window() {
  std::lock_guard<std::mutex> lk(D().mu);
  return D().main;
}

void set_window_lookup(std::function<hwnd(int)> lookup) {
  std::lock_guard<std::mutex> lk(D().mu);
  D().lookup = std::move(lookup);
}

hwnd find_named_window(const std::string& name) {
  if (lower(name) == "main") return main_window();
  auto id = number(name);
  if (!id) return nullptr;
  std::function<hwnd(int)> lookup;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    lookup = D().lookup;
  }
  if (lookup)
    if (hwnd w = lookup(int(*id)); w && is_window(w)) return w;
  return find_dialog(int(*id));
}

void add_condition(const std::string& name, std::function<bool()> test) {
  std::lock_guard<std::mutex> lk(D().mu);
  D().conditions[name] = std::move(test);
}

void add_action(const std::string& word, action_handler handler) {
  std::lock_guard<std::mutex> lk(D().mu);
  D().actions[lower(word)] = std::move(handler);
}

void queue_answer(int answer) {
  std::lock_guard<std::mutex> lk(D().mu);
  D().answers.push_back(answer);
}

int take_answer(int fallback) {
  std::lock_guard<std::mutex> lk(D().mu);
  if (D().answers.empty()) return fallback;
  const int a = D().answers.front();
  D().answers.pop_front();
  return a;
}

bool start_from_environment() {
  const char* path = std::getenv("TARVEL_UI_SCRIPT");
  if (!path || !*path) return true;
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  if (f) text << f.rdbuf();
  if (!f) {
    std::fprintf(stderr, "ui-script: %s: cannot be read\n", path);
    std::fflush(stderr);
    return false;
  }
  return start_script(text.str(), path);
}

bool start_script(const std::string& text, const std::string& origin) {
  stop();  // a new script replaces a running one
  std::vector<action> script;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::vector<bool> quoted;
    auto words = split(line, &quoted);
    if (words.empty()) continue;
    words[0] = lower(words[0]);
    const std::string why = check(words, quoted);
    if (!why.empty()) {
      std::fprintf(stderr, "ui-script: line %d: %s\n", n, why.c_str());
      std::fflush(stderr);
      return false;
    }
    script.push_back(action{n, std::move(words), std::move(quoted)});
  }
  platform::trace::line("ui-script: " + origin + ": " + std::to_string(script.size()) + " actions");
  if (script.empty()) return true;

  window_class wc;
  wc.name = driver_class;
  wc.proc = driver_proc;
  register_class(wc);  // false when it already is
  hwnd w = create_window(driver_class, "", 0, 0, 0, 0, 0, nullptr, nullptr);
  if (!w) {
    std::fprintf(stderr, "ui-script: %s: cannot start\n", origin.c_str());
    std::fflush(stderr);
    return false;
  }
  std::lock_guard<std::mutex> lk(D().mu);
  D().window = w;
  D().stopping = false;
  D().active = true;
  D().worker = std::thread(run_script, std::move(script));
  return true;
}

void stop() {
  std::thread t;
  hwnd w = nullptr;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    D().stopping = true;
    t = std::move(D().worker);
    w = D().window;
    D().window = nullptr;
  }
  D().cv.notify_all();
  // Destroying the window releases a worker waiting for the ui thread.
  if (w) destroy_window(w);
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  std::lock_guard<std::mutex> lk(D().mu);
  D().stopping = false;
  D().active = false;
  D().tasks.clear();
  D().posted.clear();
  D().acting = nullptr;
}

bool running() {
  std::lock_guard<std::mutex> lk(D().mu);
  return D().active;
}

std::vector<std::string> split_words(const std::string& line) { return split(line, nullptr); }

}  // namespace platform::ui::driver
