// What the views share inside app/views: the thread that owns their
// windows, and the beeps they sound.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "app/core/ui_types.h"
#include "platform/ui/ui.h"

// Notes the calling thread as the one the views' windows live on (the
// first view made does it).
void views_note_ui_thread();
// True on that thread, or before any view was made.
bool views_on_ui_thread();
// A beep: 0 the default beep, 1 the warning beep (headless: written to
// the trace and kept for tests).
void views_beep(int kind);

// Registers a view's window class: redrawn on size changes, the
// application icon 101, the white background.
void views_register_class(const char* name, platform::ui::window_proc proc);

// What the views show of the data file, copied under its lock.
struct views_header {
  bool ready = false;  // a data file is open or being recorded
  uint32_t samples = 0, max_samples = 0, interval = 0, max_time = 0;
  int time_units = 0, stop_after = 0, max_time_units = 0;
  int32_t start_day = 0, start_time = 0;
  std::string path;
};
views_header views_read_header();

// The refreshes a view takes from the sampling thread: at most one message
// of them waits for the window's thread at a time, and one is posted at
// most every `pace_ms` (the first at once), so a fast recording neither
// floods the window's queue nor keeps its thread drawing.
struct view_refresh_pacer {
  uint32_t pace_ms = 500;
  std::atomic<bool> waiting{false};
  std::atomic<bool> posted_once{false};
  std::atomic<uint32_t> last_post{0};
  // Posts the refresh when one may go now (true); it then counts as
  // waiting until the handler takes it.
  bool post(hwnd w, uint32_t msg, platform::ui::wparam wp);
  // The window's thread has taken the refresh (its handler calls this
  // first, so a refresh that comes while it draws is posted again).
  void taken() { waiting = false; }
  // A new window: nothing waits and the next refresh goes at once.
  void reset() {
    waiting = false;
    posted_once = false;
  }
};

// The button of `command` among a view's buttons (`commands[i]` made as
// `buttons[i]`), or nullptr.
hwnd views_find_button(const int* commands, const hwnd* buttons, int count, int command);
