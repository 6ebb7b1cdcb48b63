// The ui driver. A script is parsed whole before anything is done; then a
// worker thread walks its actions. Whatever touches windows is handed to
// the ui thread by a message sent to a hidden window created there, so the
// actions happen inside that thread's message loop, as a person's would.
#include "platform/ui/ui_driver.h"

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

namespace platform::ui::driver {

namespace {

using steady = std::chrono::steady_clock;

constexpr uint32_t msg_run = msg_user + 0x7D0;  // lparam: the task's number
constexpr const char* driver_class = "TarvelUiDriver";
constexpr uint32_t default_condition_timeout_ms = 10000;
constexpr auto poll_interval = std::chrono::milliseconds(20);

struct action {
  int line = 0;
  std::vector<std::string> words;  // words[0] in lower case
};

struct task {
  std::function<std::string()> run;
  std::string result;
};

struct driver_state {
  std::mutex mu;
  std::condition_variable cv;  // wakes the worker when it is stopped
  hwnd main = nullptr;
  std::map<std::string, std::function<bool()>> conditions;
  std::map<std::string, action_handler> actions;  // keyed by lower-case word
  std::deque<int> answers;
  std::thread worker;
  bool stopping = false;
  bool active = false;
  hwnd window = nullptr;  // the hidden window on the ui thread
  std::map<lparam, std::shared_ptr<task>> tasks;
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
std::string check(const std::vector<std::string>& w) {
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
  if (word == "answer") {
    if (w.size() != 2) return "answer takes one word";
    if (!answer_id(w[1])) return "'" + w[1] + "' is not an answer (ok, cancel, yes, no, abort, retry, ignore)";
    return "";
  }
  if (word == "close") return w.size() == 1 ? "" : "close takes nothing more";
  return "";
}

[[noreturn]] void fail(int line, const std::string& why) {
  const std::string text = "ui-script: line " + std::to_string(line) + ": " + why;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  platform::trace::line(text);
  std::_Exit(2);
}

lresult driver_proc(hwnd w, uint32_t msg, wparam wp, lparam lp) {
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
  if (word == "answer") {
    queue_answer(*answer_id(w[1]));
    return "";
  }
  if (word == "close") return on_ui_thread(close_main);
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
}  // namespace detail

void set_main_window(hwnd w) {
  std::lock_guard<std::mutex> lk(D().mu);
  D().main = w;
}

hwnd main_window() {
  std::lock_guard<std::mutex> lk(D().mu);
  return D().main;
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
    auto words = split_words(line);
    if (words.empty()) continue;
    words[0] = lower(words[0]);
    const std::string why = check(words);
    if (!why.empty()) {
      std::fprintf(stderr, "ui-script: line %d: %s\n", n, why.c_str());
      std::fflush(stderr);
      return false;
    }
    script.push_back(action{n, std::move(words)});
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
}

bool running() {
  std::lock_guard<std::mutex> lk(D().mu);
  return D().active;
}

std::vector<std::string> split_words(const std::string& line) {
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
      i = close == std::string::npos ? n : close + 1;
    } else {
      size_t j = i;
      while (j < n && !space(line[j])) ++j;
      words.push_back(line.substr(i, j - i));
      i = j;
    }
  }
  return words;
}

}  // namespace platform::ui::driver
