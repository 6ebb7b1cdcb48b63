// The recording engine's state and per-tick steps.
#pragma once
#include <atomic>

#include "app/core/ui_types.h"

extern std::atomic<bool> recording;              // a recording runs
extern std::atomic<bool> block_capture_running;  // a block-capture recording runs
extern std::atomic<bool> recording_paused;       // the recorder's pause

bool recording_active();
void recording_schedule();
void recording_restart_delay_tick();
void recording_stop();
// True when settings may change (no recording, no samples in the file).
bool recording_check_idle(hwnd owner);
