// The demo converter: a converter without hardware that plays back stored
// tables, so that every sampling mode can be tried from end to end: real-time
// measures (modes 0 and 1), streaming (mode 2) and block capture with a
// simulated trigger (mode 3). Its operations are reached through the
// converter dispatch; its readings go to the parameter table and its blocks
// to the block recording.
#pragma once
#include <cstdint>
#include <functional>

#include "app/core/bindings.h"
#include "app/core/ui_types.h"

constexpr int demo_type_code = 1;
constexpr int demo_max_measures = 10;
constexpr int demo_timebase_count = 17;
constexpr int demo_range_count = 11;  // ranges 0..10

// The real-time tables: 2880 values each, the first 1440 used (one a second).
constexpr int demo_real_time_length = 2880;
constexpr int demo_real_time_used = 1440;
// The captured step response, and the period of the simulated signal in
// tenths of its sample: 15717 steps of 10 ns.
constexpr int demo_step_length = 698;
constexpr int64_t demo_step_period = 15717;
// The streaming waveforms.
constexpr int demo_wave_length = 1007;

struct demo_measure {
  int32_t channel;    // 0..1
  int32_t range;      // 2..10
  int32_t kind;       // 0..3
  int32_t scan_time;  // microseconds, 10..1000000
  int32_t param;      // parameter number, 0 none
};

struct demo_block_settings {
  int32_t param_a, param_b;
  int32_t range_a, range_b;
  int32_t timebase;  // index into the timebase table, 0..16
  int32_t spare;
  int32_t samples;   // NoOfSamples
  int32_t trigger, falling, source, threshold;
  int32_t delay;     // percent, -100..100
  int32_t auto_trigger, auto_trigger_ms;
};

struct demo_stream_settings {
  int32_t param_a, param_b;
  int32_t range_a, range_b;
  int32_t sample_interval;  // milliseconds, 1..1000
  int32_t samples;          // NoOfSamples
};

// The per-row record, made zeroed by mem_alloc when the row is opened and
// hung on the row's settings field.
struct demo_settings {
  int32_t spare0;
  int32_t open;
  int32_t spare1;
  // Set when a measure is added or edited; every sampling pass clears it
  // (modes 2 and 3 also clear `changed_value`).
  int32_t changed;
  float changed_value;
  int32_t spare2[3];
  int32_t timebase_count;                  // 17
  int32_t timebase_ns[demo_timebase_count];  // 10 * 2^k
  int32_t spare3[3];
  int32_t real_time_index;                 // of the last real-time pass, 0..1439
  const int16_t* real_time_handle[4];      // the tables of RCDATA 101..104
  const int16_t* real_time_table[4];
  int32_t measure_count;                   // 0..10
  demo_measure measures[demo_max_measures];
  demo_block_settings block;
  demo_stream_settings stream;
};

// The row's record, or nullptr when the row is no open demo row.
demo_settings* demo_record(int row);

// The binding operations are declared with the others in
// app/core/bindings.h.

// Line 0 of the driver's description ("DQX Demo V1.0"); empty for lines
// 1..4. Gives the length written.
int demo_version_text(int line, char* out, int size);

// ---- the sampling passes (reached through demo_device_request) ----

void demo_read_real_time(int row);
void demo_read_block_params(int row);
void demo_stream_values();
// Forgets the streaming generator's last pass (a new generator starts).
void demo_stream_reset();

// ---- the simulated block ----

// One captured block of the first row: the sample interval, the time of
// the first sample (both in nanoseconds) and the number of samples; then
// the values of the active channels (range 2 or more) in channel order.
struct demo_block_plan {
  int64_t dt_ns = 0;
  int64_t t0_ns = 0;
  int32_t samples = 0;
  int channels = 0;
};
using demo_block_sink = std::function<void(int32_t n, const float* values, int count)>;
// Generates the block for the settings as the capture does at `tick`
// (the tick decides the phase when no trigger is set).
demo_block_plan demo_generate_block(const demo_settings& s, uint32_t tick, const demo_block_sink& sink);
