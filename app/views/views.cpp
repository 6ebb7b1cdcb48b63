#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/buttons.h"
#include "app/core/datafile.h"
#include "app/core/helpers.h"
#include "app/core/dialogs.h"
#include "app/views/views.h"
#include "app/views/views_common.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_driver.h"

namespace ui = platform::ui;

namespace {
std::mutex thread_mu;
std::thread::id ui_thread;
bool actions_added = false;
std::mutex beep_mu;
std::vector<int> beeps;
}  // namespace

void views_note_ui_thread() {
  std::lock_guard<std::mutex> lk(thread_mu);
  ui_thread = std::this_thread::get_id();
}

bool views_on_ui_thread() {
  std::lock_guard<std::mutex> lk(thread_mu);
  return ui_thread == std::thread::id() || ui_thread == std::this_thread::get_id();
}

void views_beep(int kind) {
  platform::trace::line(kind == 0 ? "beep" : "beep (warning)");
  std::lock_guard<std::mutex> lk(beep_mu);
  beeps.push_back(kind);
}

std::vector<int> monitor_beeps() {
  std::lock_guard<std::mutex> lk(beep_mu);
  return beeps;
}

void monitor_clear_beeps() {
  std::lock_guard<std::mutex> lk(beep_mu);
  beeps.clear();
}

void views_register_class(const char* name, ui::window_proc proc) {
  ui::window_class wc;
  wc.name = name;
  wc.proc = proc;
  wc.icon = 101;
  ui::register_class(wc);
}

views_header views_read_header() {
  views_header h;
  auto lock = datafile_lock();
  h.ready = datafile_is_open();
  h.samples = datafile_hdr.samples_held;
  h.max_samples = datafile_hdr.max_samples;
  h.interval = datafile_hdr.interval;
  h.time_units = datafile_hdr.time_units;
  h.stop_after = datafile_hdr.stop_after;
  h.max_time = datafile_hdr.max_time;
  h.max_time_units = datafile_hdr.max_time_units;
  h.start_day = datafile_hdr.start_day;
  h.start_time = datafile_hdr.start_time;
  h.path = datafile_path;
  return h;
}

bool view_refresh_pacer::post(hwnd w, uint32_t msg, ui::wparam wp) {
  const uint32_t now = tick_count();
  if (waiting) return false;
  if (posted_once && int32_t(now - last_post.load()) < int32_t(pace_ms)) return false;
  waiting = true;
  if (!ui::post_message(w, msg, wp, 0)) {
    waiting = false;  // a full queue or a window gone: a later refresh tries again
    return false;
  }
  posted_once = true;
  last_post = now;
  return true;
}

hwnd views_find_button(const int* commands, const hwnd* buttons, int count, int command) {
  for (int i = 0; i < count; ++i)
    if (commands[i] == command) return buttons[i];
  return nullptr;
}

void views_notify(int full) {
  graph_refresh(full);
  xy_refresh(full);
  spread_refresh(full);
  notes_refresh(full);
  recorder_refresh(full);
}

void views_add_script_actions() {
  if (actions_added) return;
  actions_added = true;
  // "button <window id> <command>": a click on a view's tool button, as a
  // person makes it (a greyed button does nothing).
  ui::driver::add_action("button", [](const std::vector<std::string>& args) -> std::string {
    if (args.size() != 2) return "button needs a window id and a command";
    const hwnd w = window_registry_get(std::atoi(args[0].c_str()));
    if (!w) return "no window " + args[0];
    const int command = std::atoi(args[1].c_str());
    for (hwnd b : ui::children(w)) {
      if (ui::class_name(b) != "DQButton" || button_command_id(b) != command) continue;
      if (button_state(b) == button_disabled) return "button " + args[1] + " is greyed";
      ui::send_message(b, ui::msg_lbuttondown, 0, 0);
      ui::send_message(b, ui::msg_lbuttonup, 0, 0);
      return "";
    }
    return "no button " + args[1] + " in window " + args[0];
  });
  // "shows <window id>": prints what the recorder or the player shows, its
  // texts and its buttons, to standard error:
  //   shows 1995: "folder" "name" "3 samples" | 1030=on 1028=on ...
  ui::driver::add_action("shows", [](const std::vector<std::string>& args) -> std::string {
    if (args.size() != 1) return "shows needs a window id";
    const int id = std::atoi(args[0].c_str());
    const hwnd w = window_registry_get(id);
    if (!w) return "no window " + args[0];
    std::fprintf(stderr, "shows %d:%s\n", id, views_describe(w).c_str());
    return "";
  });
}

std::string views_describe(hwnd w) {
  platform::gdi::dc dc(platform::gdi::screen_caps());
  const ui::rect r = ui::client_rect(w);
  const int id = [&] {
    for (int k : {1995, 1996})
      if (window_registry_get(k) == w) return k;
    return 0;
  }();
  if (id == 1996) {
    ui::send_message(w, msg_recorder_buttons, 0, 0);
    recorder_draw(dc, r.width(), r.height());
    if (datafile_has_samples()) recorder_draw_status(dc, r.width(), r.height());
  } else if (id == 1995) {
    player_draw(dc, r.width(), r.height());
    ui::invalidate(w);
    ui::update_window(w);
  }
  std::string text;
  for (const auto& rec : dc.records())
    if (rec.kind == platform::gdi::op::text_out) text += " \"" + rec.text + "\"";
  text += " |";
  for (hwnd b : ui::children(w))
    if (ui::class_name(b) == "DQButton")
      text += " " + std::to_string(button_command_id(b)) + (button_state(b) == button_disabled ? "=off" : "=on");
  return text;
}
