// The Sennet binding (converter type 26): the Sennet high-resolution
// loggers through the maker's VeskSennet driver, on the enumerated-unit
// frame. Its per-row record, the single-value cycle of real-time sampling,
// streaming, the digital lines (inputs read, outputs driven by parameter
// alarms), differential pairs with the parked parameter of a pair's
// second input, its settings sections and its dialogs.
#pragma once
#include <cstdint>

#include "app/bindings/enumerated/frame.h"
#include "app/core/bindings.h"
#include "app/core/params.h"

constexpr int sennet_type_code = 26;
constexpr int sennet_max_analog = 16;
constexpr int sennet_max_digital = 4;
// The count that stands for "no value fetched".
constexpr int32_t sennet_no_value = -(1 << 28);
// Milliseconds of the scan time one enabled input needs in streaming, by
// conversion-time index.
constexpr int32_t sennet_streaming_ms[5] = {61, 101, 181, 341, 661};

struct sennet_analog_channel {
  int32_t enabled = 0;
  int32_t available = 1;
  int32_t single_ended = 1;
  int32_t conversion_time = 0;
  int32_t param_no = 0;
  int32_t range = 0;
  param_record parked_param;
  int32_t last_value = sennet_no_value;
  int32_t last_value_range = 0;
  int32_t last_overflow = 0;
};

struct sennet_digital_channel {
  int32_t status = 2;  // 0 input, 1 output, 2 not used
  uint16_t alarm_mask = 0;
  uint16_t output_state = 0;
  int32_t param_no = 0;
};

struct sennet_settings {
  int32_t reconfigure = 1;
  int32_t digital_update = 1;
  int32_t streaming_active = 0;
  int32_t scan_time = 1000;
  int16_t conversion_time_streaming = 0;
  int32_t prefer_scan_time = 1;
  int32_t conversion_pending = 0;
  int16_t channel_position = 0;
  int16_t mains_60hz = 0;
  sennet_digital_channel digital[sennet_max_digital];
  sennet_analog_channel analog[sennet_max_analog];
  int32_t variant = 24;
  int32_t analog_count = 16;
  int32_t digital_count = 4;
  int32_t max_conversion_time = 4, min_conversion_time = 0;
  int32_t max_range = 6, min_range = 0;
  // Tick the pending conversion was started (its wait is bounded).
  uint32_t conversion_start = 0;
};

// The row's record, or nullptr when the row is no Sennet row with one.
sennet_settings* sennet_record(int row);
sennet_settings* sennet_new_settings(int32_t variant);
// The binding's frame (driver, unit list), for tests.
enumerated::binding& sennet_binding();

// Full scale of range r in mV, and the display range handed to param_define.
double sennet_full_scale_mv(int range);
param_range sennet_range_record(int range);
// The zero-based input at position p of the channel order (even inputs first).
int sennet_channel_order(const sennet_settings& s, int position);
// Counts to millivolts through the unit's full-scale counts of the input.
float sennet_counts_to_volts(int16_t handle, int32_t count, double full_scale_mv, int input);

// Reads the binding's settings sections into the row's record.
void sennet_load_row_settings(int row);

// Parking of a pair's second input (`input` is the even first input).
void sennet_park_partner(sennet_settings& s, int input);
void sennet_unpark_partner(sennet_settings& s, int input);

// Makes the sampling settings follow a streaming record: Interval = scan
// time in ms, MaxSamples = samples, copied into the data file's header.
void sennet_follow_sampling(int32_t scan_time, int32_t samples);

// The alarm-output hooks installed on the parameters the inputs feed.
void sennet_alarm_outputs_show(hwnd dialog, int param);
void sennet_alarm_output_select(int param, int output, int on);
void sennet_alarm_outputs_switch(int param, int on);
void sennet_install_hooks(int param);

// The streaming timing check of the streaming dialog, on plain values:
// returns whether the values are accepted as they stand; `c` and `scan`
// are corrected, `scan_note`/`time_note` say which notes to show.
struct sennet_timing {
  int32_t scan = 0;
  int32_t c = 0;
  bool accepted = true;
  bool scan_note = false;
  bool time_note = false;
};
sennet_timing sennet_check_timing(int32_t scan, int32_t c, bool keep_scan, int enabled_inputs,
                                  int32_t min_conversion_time);
