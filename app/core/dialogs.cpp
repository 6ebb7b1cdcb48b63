// The shared dialogs, the window registry, the fatal-error exit and the
// guided tour.
#include "app/core/dialogs.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/core/devices.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/recording.h"
#include "platform/bytes/bytes.h"
#include "platform/fs/fs.h"
#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"

extern char** environ;

namespace ui = platform::ui;

namespace {

// ---- window registry ----

constexpr int registry_size = window_registry_last - window_registry_first + 1;
hwnd window_registry[registry_size];

bool in_registry(int id) { return id >= window_registry_first && id <= window_registry_last; }

// ---- about box ----

constexpr int about_template = 2029;
constexpr int about_release_item = 101;
constexpr const char* release_text = "Rel: Jun 18 2015";

intptr_t about_proc(hwnd dlg, uint32_t msg, ui::wparam, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      ui::set_item_text(dlg, about_release_item, release_text);
      return 1;
    case ui::msg_command:
      ui::end_dialog(dlg, 0);
      return 1;
    default:
      return 0;
  }
}

// ---- welcome and first time ----

constexpr int welcome_template = 2030;
constexpr int first_time_template = 2073;
constexpr int welcome_tour = 102, welcome_close = 103, welcome_help = 104, welcome_document = 105,
              welcome_keep_away = 106;
constexpr int document_name_text = 375;

// Opens a document of the program folder with the desktop's program for
// its type. A failure shows nothing.
void open_program_document() {
  const std::string name = lang_text(document_name_text);
  if (name.empty()) return;
  const std::string path = program_folder() + name;
  char opener[] = "xdg-open";
  char* argv[] = {opener, const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) == 0) {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  } else {
    platform::trace::line("document viewer not started for " + path);
  }
}

intptr_t welcome_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case welcome_tour:
          tour_show(dlg);
          ui::end_dialog(dlg, 0);
          return 1;
        case welcome_close:
        case ui::id_ok:      // Enter
        case ui::id_cancel:  // Esc, or the title bar's close
          ui::end_dialog(dlg, 0);
          return 1;
        case welcome_help:
          help_show_topic(dlg, 0);
          return 1;
        case welcome_document:
          open_program_document();
          return 1;
        case welcome_keep_away:
          if (ui::hiword(wp) == ui::bn_clicked)
            prefs_save_first_time(ui::button_state(dlg, welcome_keep_away) != 1);
          return 1;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

// ---- busy dialog ----

constexpr int busy_template = 2069;
constexpr int busy_text_item = 121;

hwnd busy_window = nullptr;
std::atomic<bool> busy_abort{false};

bool busy_open() { return busy_window && ui::is_window(busy_window); }

intptr_t busy_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      return 1;
    case ui::msg_syscommand:
      // The Close item of the system menu is greyed.
      return (wp & 0xFFF0) == ui::sc_close ? 1 : 0;
    case ui::msg_close:
      return 1;
    case ui::msg_command:
      if (ui::loword(wp) != ui::id_cancel) return 0;
      busy_abort = true;
      busy_window = nullptr;
      ui::destroy_window(dlg);
      return 1;
    case ui::msg_destroy:
      if (dlg == busy_window) busy_window = nullptr;
      return 0;
    default:
      return 0;
  }
}

// The user aborted a long operation: a recording that runs stops at once,
// and the per-tick work goes back to timer 1.
void stop_recording_on_abort() {
  if (recording_active()) recording_stop();
  recording = false;
  block_capture_running = false;
  sampling_thread_handle.reset();
  in_timer_set(0);
}

// ---- guided tour ----

constexpr int tour_template = 2043;
constexpr int tour_table_id = 10001;
constexpr int tour_action = 101, tour_next = 102, tour_back = 103, tour_text_item = 104;
constexpr size_t tour_record_size = 12;
constexpr int tour_step_base = 30001;

struct tour_record {
  uint16_t text = 0;
  uint16_t after_action = 0;
  uint16_t next = 0;
  uint16_t back = 0;
  uint16_t window = 0;
  uint16_t command = 0;
};

hwnd tour_window = nullptr;
size_t tour_step = 0;
std::vector<uint8_t> tour_table;

size_t tour_step_count() { return tour_table.size() / tour_record_size; }

tour_record tour_record_at(size_t index) {
  tour_record r;
  if (index >= tour_step_count()) return r;
  const uint8_t* p = tour_table.data() + index * tour_record_size;
  namespace by = platform::bytes;
  r.text = by::get_u16(p);
  r.after_action = by::get_u16(p + 2);
  r.next = by::get_u16(p + 4);
  r.back = by::get_u16(p + 6);
  r.window = by::get_u16(p + 8);
  r.command = by::get_u16(p + 10);
  return r;
}

// Moves to the step a link names (30001 + its index) and repaints. A link
// that names no step of the table leaves the tour where it is.
void tour_go(hwnd dlg, uint16_t link) {
  const long index = long(link) - tour_step_base;
  if (index < 0 || size_t(index) >= tour_step_count()) {
    platform::trace::linef("guided tour: step %zu links to %u, which is no step", tour_step,
                           unsigned(link));
    return;
  }
  tour_step = size_t(index);
  ui::invalidate(dlg);
}

void tour_paint(hwnd dlg) {
  const tour_record s = tour_record_at(tour_step);
  ui::enable_item(dlg, tour_next, s.next != 0);
  ui::enable_item(dlg, tour_back, s.back != 0);
  ui::set_item_text(dlg, tour_text_item, lang_text(s.text, 499));
  // Headless there is no stacking order to raise the window in.
}

void tour_forget() {
  tour_window = nullptr;
  tour_step = 0;
  tour_table.clear();
  tour_table.shrink_to_fit();
}

intptr_t tour_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      const ui::resource_module* m = lang_module_handle();
      if (!m) fatal_error(272);
      const auto found = m->data.find(tour_table_id);
      if (found == m->data.end() || found->second.size() < tour_record_size) fatal_error(272);
      tour_table = found->second;
      ui::invalidate(dlg);
      return 1;
    }
    case ui::msg_paint:
      tour_paint(dlg);
      return 0;  // the default painting follows
    case ui::msg_command: {
      const tour_record s = tour_record_at(tour_step);
      switch (ui::loword(wp)) {
        case tour_action:
          if (s.window != 0) {
            if (!in_registry(s.window)) fatal_error(270);
            if (hwnd target = window_registry_get(s.window))
              ui::post_message(target, ui::msg_command, s.command, 0);
          }
          tour_go(dlg, s.after_action);
          return 1;
        case tour_next:
          tour_go(dlg, s.next);
          return 1;
        case tour_back:
          if (s.back != 0) tour_go(dlg, s.back);
          return 1;
        case ui::id_cancel:
          tour_forget();
          ui::destroy_window(dlg);
          return 1;
        default:
          return 0;
      }
    }
    case ui::msg_destroy:
      if (dlg == tour_window) tour_forget();
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// The dialog procedures are plain functions: nothing needs installing.
void dialogs_init() {}
void tour_init() {}

void window_registry_set(int id, hwnd window) {
  if (!in_registry(id)) fatal_error(271);
  window_registry[id - window_registry_first] = window;
}

hwnd window_registry_get(int id) {
  return in_registry(id) ? window_registry[id - window_registry_first] : nullptr;
}

void about_box_show(hwnd owner) { lang_dialog_box(owner, about_proc, about_template); }

void welcome_dialog_show(hwnd owner) { lang_dialog_box(owner, welcome_proc, welcome_template); }

void first_time_dialog_show(hwnd owner) { lang_dialog_box(owner, welcome_proc, first_time_template); }

std::string program_folder() {
  std::string folder = platform::fs::program_folder();
  if (folder.empty() || folder.back() != platform::fs::separator) folder += platform::fs::separator;
  return folder;
}

void busy_dialog_show(hwnd owner, int text_id) {
  if (text_id == 0) {
    hwnd w = busy_window;
    busy_window = nullptr;
    if (w && ui::is_window(w)) ui::destroy_window(w);
    return;
  }
  if (!busy_open()) {
    busy_abort = false;
    busy_window = lang_create_dialog(owner, busy_proc, busy_template);
    if (!busy_window) return;
  }
  ui::set_item_text(busy_window, busy_text_item, lang_text(text_id == 200 ? 201 : text_id, 199));
  ui::set_focus(busy_window);
}

void busy_dialog_set_text(int text_id) {
  if (busy_open()) ui::set_item_text(busy_window, busy_text_item, lang_text(text_id, 255));
}

void busy_dialog_enable_cancel(bool enable) {
  if (busy_open()) ui::enable_item(busy_window, ui::id_cancel, enable);
}

int busy_dialog_poll() {
  ui::message m;
  while (ui::peek_message(m, true)) {
    if (m.id == ui::msg_quit) {
      device_close_all();
      device_drop_all_units();
      std::exit(99);
    }
    if (m.id == ui::msg_keydown) busy_abort = true;
    ui::translate_message(m);
    ui::dispatch_message(m);
  }
  if (!busy_abort) return 0;
  stop_recording_on_abort();
  return 1;
}

void show_info_box(hwnd owner, int caption_id, int text_id) {
  ui::message_box(owner, lang_text(text_id, 199), lang_text(caption_id, 19),
                  ui::mb_ok | ui::mb_iconinformation);
}

void show_info_box_58(hwnd owner) {
  ui::message_box(owner, lang_text(58, 79), lang_text(57, 19), ui::mb_ok | ui::mb_iconinformation);
}

void fatal_error(int code) {
  // A fault met while shutting down after a first one ends the program at once.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) std::exit(99);
  const unsigned number = uint16_t(code);
  std::string text = lang_format(185, "d", int(number));
  if (text.empty()) text = "Internal error " + std::to_string(number);
  if (text.size() > 79) text.resize(79);
  // No owner and no caption of our own: the system's default caption.
  ui::message_box(nullptr, text, "Error", ui::mb_ok | ui::mb_iconwarning);
  device_close_all();
  device_drop_all_units();
  std::exit(99);
}

void tour_show(hwnd) {
  if (tour_window && ui::is_window(tour_window)) return;
  tour_step = 0;
  tour_window = lang_create_dialog(nullptr, tour_proc, tour_template);
}
