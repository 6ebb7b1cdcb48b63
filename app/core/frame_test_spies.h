// Recording spies for the modules the frame calls, linked into the frame's
// tests in place of the real modules.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace spy {

// The life-cycle calls (start-up, shutdown, menu commands) in order; the
// per-tick and query calls are only counted.
std::vector<std::string> calls();
void clear();
void record(const std::string& name);

// Per-tick work as seen by the spies.
struct tick_stats {
  std::atomic<int> device_request{0};
  std::atomic<int> device_request_on_main{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<int> reconnect_lost{0};
  std::atomic<int> note_poll{0};
  std::thread::id main_thread;
};
extern tick_stats ticks;
void reset_ticks();

// Calls of recording_active made off the main thread (each pass of the
// sampling thread's loop makes one).
extern std::atomic<int> recording_checks_off_main;
// The same on the main thread (each round of the message loop makes one).
extern std::atomic<int> recording_checks_on_main;

// Values the spies answer with.
extern int time_units;           // sampling_time_units
extern bool quick;               // sampling_is_quick
extern std::string trace_file;   // the TraceFile preference
extern int year;                 // current_year
extern bool allow_standby;
extern bool lang_ok;            // lang_load_module succeeds
// Called inside the prefs_load and startwin_show spies (checks made while
// start-up runs).
extern std::function<void()> at_prefs_load;
extern std::function<void()> at_startwin_show;
// Called inside the socket_shutdown spy (checks made while shutdown runs).
extern std::function<void()> at_socket_shutdown;
// Samples the recording engine's spy is behind its schedule: while above
// 0 a sample is due now, and each recording_schedule takes one, noting the
// tick it was taken on.
extern std::atomic<int> samples_behind;
std::vector<uint32_t> sample_ticks();
// The time the engine's spy says the next sample is due in otherwise.
extern std::atomic<int32_t> due_in_ms;
// Threads on which the menu update read the parameter count.
extern std::vector<std::thread::id> menu_update_threads;

}  // namespace spy
