// The recording engine: turns the readings held in the parameter table into
// samples and stores them in the recording file. It starts and stops
// recordings, decides on each tick whether a sample is due, takes samples
// (the average of the readings since the previous sample), accepts the
// samples that streaming bindings produce and the blocks that block-
// capturing bindings deliver, ends a recording after MaxSamples samples or
// after MaxTime and then stops, starts a new file, wraps round or waits for
// the restart delay.
//
// Ticks are read from the one clock (tick_count), so tests drive time with
// a replaced clock. Ticks are compared by their signed difference, so the
// schedule is right across the 49.7-day wrap of the tick.
//
// Threads: the per-tick steps and the sample writes run on whichever thread
// does the per-tick work; start, stop, block capture and the dialogs on the
// UI thread. The header and the block cache are used under the data file's
// lock (datafile_lock).
#pragma once
#include <atomic>
#include <cstdint>

#include "app/core/ui_types.h"

extern std::atomic<bool> recording;              // a recording runs
extern std::atomic<bool> block_capture_running;  // a block-capture recording runs
extern std::atomic<bool> recording_paused;       // the recorder's pause
extern std::atomic<bool> restart_pending;        // the restart delay counts down

// Restart delay bookkeeping in whole seconds counted from the start of the
// countdown: the second at which it ends, the second counted at the last
// step (-1: not started) and the seconds left. 64 bits: hours x 1000000 do
// not fit 32.
extern int64_t restart_at_s, restart_last_s, restart_remaining_s;
extern bool was_paused;                 // a pause was seen since the last tick
extern uint32_t start_tick;             // tick of sample time 0
extern uint32_t next_sample_tick;       // tick at which the next real-time sample is due
extern uint32_t last_time_check_tick;   // tick of the last once-a-second time check
extern uint32_t last_view_tick;         // tick of the last view refresh by a streamed sample
// The recording clock: local millisecond of the day at the start and at the
// last time check, and the whole days counted since. The header carries
// them when a recording stops; opening a file reads them back.
extern uint32_t start_ms_of_day, last_ms_of_day, day_count;

bool recording_active();
// Starts a real-time or streamed recording (modes 1 and 2) into a fresh
// recording file at datafile_path; nothing happens when it cannot be made.
void recording_start();
// Stops the recording and writes its last blocks, header and settings
// text. When the file cannot be opened or written, "Unable to write file"
// is shown and the recording goes on (a later stop tries again).
void recording_stop();
// The same without the warning when the last writes fail: true when the
// recording has stopped (or none ran), false when it goes on.
bool recording_stop_quietly();
// The per-tick step (not in fast mode). Sample n is due at the start plus
// n intervals, whenever the passes come; each pass takes at most one.
void recording_schedule();
// Milliseconds until the next real-time sample is due (0 or less: due
// now), or INT32_MAX when none is scheduled (no recording in mode 1 or 2,
// or paused); the sampling thread sleeps no longer than this.
int32_t recording_ms_until_due();
// The per-tick pause and restart-delay step (also alone in fast mode).
void recording_restart_delay_tick();
// Writes one sample with time t from the parameters' averages.
void recording_take_sample(int32_t t);
// A streaming binding's sample (the row argument is not used). Its time is
// the number of streamed samples since the start x Interval, so times keep
// growing when a circular file wraps.
void recording_take_streamed_sample(int row);

// Block capture. Time units 2..7 (2 ns, 3 us besides 4..7); the margin in
// percent of the samples is signed (a trigger delay of -100..100). The
// planned duration is (count + count x margin / 100) x interval, and again
// from the interval the block's own times show once its last sample is in.
void block_recording_begin(int32_t interval, int time_units, int32_t sample_count, int16_t margin_percent);
// One captured sample: `values` holds one float per recorded parameter, in
// header order.
void block_recording_add(int32_t time, const float* values);
void block_recording_end();
// The unit a block capture records its times in: the finest of ns (2), us
// (3), ms (4) and s (5) in which a time of `ns` nanoseconds, of either
// sign, fits 31 bits; `ns_per_unit` is its length.
struct block_time_unit {
  int units;
  int64_t ns_per_unit;
};
inline block_time_unit block_time_unit_for(int64_t ns) {
  const uint64_t magnitude = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  block_time_unit u{2, 1};
  while (magnitude / uint64_t(u.ns_per_unit) > 2147483647u && u.units < 5) {
    ++u.units;
    u.ns_per_unit *= 1000;
  }
  return u;
}

// True when settings may change: while recording, or while the file holds
// samples, an information box says why and false is returned.
bool recording_check_idle(hwnd owner);

struct recording_summary_record {
  int32_t start_day;     // day number of the start
  int32_t start_time;    // seconds after midnight of the start
  int32_t time_units;
  int32_t interval;
  int32_t first_time;    // time of the oldest sample held
  int32_t last_time;     // time of the newest sample
  int32_t planned_end;   // the larger of the planned duration and the last time
  int32_t end;           // end of the time axis
  uint32_t samples_held;
  uint32_t max_samples;
  uint32_t count;        // samples to show
};
void recording_summary(recording_summary_record& out);
// The elapsed recording time in MaxTimeUnits ("1:02:05 Hours").
void recording_elapsed_text(char* out, int size);
// A sample time as text: 0 the number, 1 the elapsed time, 2 the time of
// day, 3 the date; other formats leave the buffer as it is.
void sample_time_text(char* out, int size, int32_t t, int format);
// The MaxTime test on the local clock (keeps the day count current).
bool recording_time_check();
// Samples that MaxTime holds at the header's interval.
uint32_t recording_max_samples_for_time();
// Marks the settings text for appending at the next header flush.
void settings_mark_changed();
