// Sampling settings: how a recording is made (the sampling mode, the sample
// interval and its time units, the readings averaged into a sample, when the
// recording ends and what happens then), the two dialogs that edit them and
// the predicates and block sizes derived from them.
//
// The settings live in section [Sampling] of the settings text. Counts and
// lengths read from a file are clamped to their limits and an unknown code
// reads as its key's default, so that nothing downstream meets an interval
// of 0, an unknown time unit or an empty recording, and every valid file
// loads as written.
#pragma once
#include <cstdint>
#include <vector>

#include "app/core/ui_types.h"
#include "platform/ui/dialog.h"

// Time units are numbered 4 (milliseconds), 5 (seconds), 6 (minutes) and
// 7 (hours) throughout; language texts 87..90 name them.
constexpr int units_ms = 4, units_s = 5, units_min = 6, units_h = 7;
// ReadingsPerSample when every reading of the interval is averaged.
constexpr int32_t readings_all = 2147483647;
// The Interval range of the sampling dialog, and in streaming (mode 2)
// the wider one of the converters' streaming dialogs, in milliseconds:
// the loader keeps what either wrote.
constexpr int32_t interval_max = 1000;
constexpr int32_t streaming_interval_max_ms = 60000;
int32_t sampling_interval_max(int32_t mode, int32_t time_units);

struct sampling_settings {
  int32_t mode = 1;                   // Mode: 0 readings only, 1 real time,
                                      // 2 streaming, 3 block capture
  bool multi_converter = false;       // MultiConverter (always off in modes 2 and 3)
  int32_t interval = 1;               // Interval, 1..1000 time units
  int32_t time_units = units_s;       // TimeUnits, 4..7
  int32_t max_samples = 500;          // MaxSamples, 1..1000000
  int32_t readings_per_sample = readings_all;  // ReadingsPerSample, 1..readings_all (the
                                               // dialog offers 1 or readings_all)
  int32_t end_action = 0;             // EndAction: 0 stop, 1 next series name,
                                      // 2 wrap round, 3 restart after the delay
  int32_t restart_delay = 1;          // RestartDelay, 1..1000000
  int32_t delay_units = units_min;    // DelayUnits, 5..7
  int32_t stop_after = 0;             // StopAfter: 0 after MaxSamples, 1 after MaxTime
  int32_t max_time = 500;             // MaxTime, in MaxTimeUnits
  int32_t max_time_units = units_s;   // MaxTimeUnits, 4..7
};
// The current settings (defaults until a settings file is loaded).
extern sampling_settings sampling;

// Reads the twelve keys of [Sampling] from the current profile file (missing
// keys and unknown codes give the defaults; counts and lengths are clamped)
// and clears the data-file-open flag: the settings belong to no data file yet.
void sampling_load_settings();
// Writes the twelve keys to the current profile file.
void sampling_save_settings();

int sampling_mode();
int sampling_time_units();
// Milliseconds below the QuickSampleMs preference: the bindings read their
// converters with single quick reads.
bool sampling_is_quick();
// Streaming mode, or quick with exactly one open row that streams: the
// per-tick work collects streamed data instead of requesting readings.
bool sampling_is_fast();

// Milliseconds of a time unit: 1, 1000, 60000, 3600000 for 4..7, else 0.
uint32_t time_unit_ms(int units);

// Derived from the data-file header by sampling_derive, whenever a data file
// is created or opened.
extern uint32_t unit_ms;            // milliseconds per unit of the header's TimeUnits (0: none)
extern uint32_t interval_ms;        // header Interval * unit_ms
extern uint32_t records_per_block;  // 16384 / record size
extern uint32_t bytes_per_block;    // records_per_block * record size
// Recomputes the four values above from the header. A record size of 0 or
// above 16384 gives 0 records per block (no block can hold a record).
void sampling_derive();

// Copies the six values a recording file's header takes from the sampling
// settings: MaxSamples, Interval, TimeUnits, StopAfter, MaxTime, MaxTimeUnits.
struct datafile_header;
void sampling_copy_to_header(datafile_header& h);

// The recording method dialog; nonzero when confirmed. first_time > 0 (new
// settings) skips the warning on a change of sampling mode.
int recording_method_dialog(hwnd owner, int first_time);
// The sampling interval dialog; nonzero when confirmed.
int sampling_interval_dialog(hwnd owner);

// ---- the recording length control of the interval dialog ----

// The finest-to-coarsest units offered for MaxTime with this interval: from
// the interval's own units up to the returned unit (hours, or minutes for a
// millisecond interval below 4 ms).
int max_time_last_unit(int32_t interval, int interval_units);

// The range of MaxTime, in max_time_units, for a recording of 1 to 1000000
// samples of `interval` (1..1000) interval_units.
struct max_time_range {
  int32_t lower = 1;
  int32_t upper = 1;
};
max_time_range max_time_limits(int32_t interval, int interval_units, int max_time_units);

// The up-down control's acceleration: after `seconds` of holding, steps of
// `increment`.
using spin_step = platform::ui::spin_accel;
std::vector<spin_step> max_time_steps(int32_t upper);
