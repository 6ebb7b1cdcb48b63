// The USB Ebbla binding (converter type 29): the USB Ebbla units through
// the UsbEbbla driver, on the enumerated-unit frame. Ten analogue channels
// (three external sensor sockets and seven built-in sensors) whose values
// the driver scales by the scaling the binding chooses per measure or
// block channel, four digital lines read as inputs (state or pulse count)
// or driven as alarm outputs, its sampling in every mode, the change of
// temperature units, its settings sections and its dialogs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/bindings/enumerated/frame.h"
#include "app/bindings/enumerated/orrin.h"
#include "app/core/bindings.h"
#include "app/core/params.h"

constexpr int usbebbla_type_code = 29;
constexpr int32_t usbebbla_variant = 1;
constexpr int usbebbla_channels = 10;      // analogue channels 1-10
constexpr int usbebbla_digital_lines = 4;  // channels 11-14 when measured, outputs 1-4 when driven
constexpr int usbebbla_max_measures = 16;

// Measure kinds of a digital channel (in the measure's method).
constexpr int32_t usbebbla_kind_state = 7;
constexpr int32_t usbebbla_kind_pulses_up = 8;    // pulse count, direction 0
constexpr int32_t usbebbla_kind_pulses_down = 9;  // pulse count, direction 1

struct usbebbla_measure : orrin_measure {
  int16_t scaling = 0;       // the scaling of the channel this measure uses
  uint32_t pulse_time = 0;   // tick of the last pulse-count read
  int16_t pulse_count = 0;   // the last count read
};

struct usbebbla_block_channel : orrin_block_channel {
  int16_t scaling = 0;
};

struct usbebbla_settings {
  orrin_mark restart = 1;
  orrin_mark capture_running = 0;
  orrin_mark streaming_running = 0;
  int32_t capture_samples = 500;
  uint32_t capture_start = 0;
  int32_t total_time = 0;          // us: block duration, or the streaming interval per sample
  int32_t streaming_interval = 0;  // ms as the user gave it
  int32_t samples = 500;
  int32_t current_measure = 0;
  int32_t channel_count = usbebbla_channels;
  uint16_t full_scale = 4095;
  int32_t measure_count = 0;
  usbebbla_measure measures[usbebbla_max_measures];
  uint16_t output_mask = 0;
  uint16_t outputs_changed = 0;
  int32_t block_granted = 0;
  int32_t variant = usbebbla_variant;
  int32_t block_channel_count = usbebbla_channels;
  int32_t output_count = usbebbla_digital_lines;
  usbebbla_block_channel channels[usbebbla_channels];
  int32_t trigger = 0, falling = 0, source = 1, threshold = 0, delay = 0;
  int32_t auto_trigger = 0, auto_trigger_ms = 0;
  int32_t quick_position = 0;
};

// The row's record, or nullptr when the row is no USB Ebbla row with one.
usbebbla_settings* usbebbla_record(int row);
usbebbla_settings* usbebbla_new_settings(int32_t variant);

// The binding's frame (driver, unit list), for tests and the dialogs.
enumerated::binding& usbebbla_binding();

// The name a channel is shown with ("External 1" ... "Digital Input 4"), "" outside 1-14.
std::string usbebbla_channel_name(int channel);
bool usbebbla_is_digital(int channel);
// The measure kinds a digital channel offers (all three on lines 1 and 2).
bool usbebbla_kind_allowed(int channel, int32_t kind);

// A channel's scalings as the driver lists them (empty when it cannot).
struct usbebbla_scaling_name {
  std::string long_name, short_name;
};
struct usbebbla_scalings {
  std::vector<usbebbla_scaling_name> names;
  int16_t current = 0;
};
usbebbla_scalings usbebbla_channel_scalings(int row, int channel);
// The channel's current scaling's range as the driver gives it; false
// when it cannot. The divider is at least 1.
struct usbebbla_channel_range {
  float min = 0, max = 0;
  int16_t places = 0, divider = 1;
};
bool usbebbla_channel_info(int row, int channel, usbebbla_channel_range& out);
// Sets the channel's scaling on the driver (when the row has its unit).
void usbebbla_set_scaling(int row, int channel, int16_t scaling);
// The parameter range of the channel's current scaling: units the short
// name, minimum and maximum divided by the divider, the driver's places,
// width 6.
param_range usbebbla_scaling_range(int row, int channel, int16_t scaling);

void usbebbla_measure_block(int row);
void usbebbla_device_single_read(int row);
void usbebbla_update_outputs(int row);
void usbebbla_load_row_settings(int row);

void usbebbla_alarm_outputs_show(hwnd dialog, int param);
void usbebbla_alarm_output_select(int param, int output, int on);
void usbebbla_alarm_outputs_switch(int param, int on);
void usbebbla_install_hooks(int param);

// The measure being edited in the measurement details (nullptr while none is).
usbebbla_measure*& usbebbla_editing_measure();
