// The Orrin binding (converter type 6): the Orrin loggers through the
// orrin driver, on the enumerated-unit frame. Its per-row record, its
// sampling in every mode (the real-time measure rotation, quick single
// reads, live values of the block channels, streaming, quick streaming of
// the measures, the recorder's block capture), its digital outputs driven
// by parameter alarms, its settings sections and its dialogs.
#pragma once
#include <atomic>
#include <cstdint>

#include "app/bindings/enumerated/frame.h"
#include "app/core/bindings.h"

constexpr int orrin_type_code = 6;
// Variant codes: those of the variants' display names.
constexpr int32_t orrin_variant_12 = 1210;  // OrrinA, 12 channels, 2 outputs
constexpr int32_t orrin_variant_16 = 1216;  // OrrinB, 16 channels, 4 outputs
constexpr int orrin_max_measures = 16;
constexpr int orrin_max_channels = 16;

struct orrin_measure {
  int32_t channel = 0;            // 1-based input channel
  int32_t method = 0;             // 0 mean, 1 AC RMS, 2 dBu, 3 frequency
  uint32_t scan_time = 0;         // microseconds asked, 200..60000000
  uint32_t granted_scan_time = 0; // microseconds the driver granted
  int32_t param = 0;              // parameter fed, 0 none
  uint16_t alarm_outputs = 0;     // outputs this measure's alarm drives
  uint16_t alarm_states = 0;      // outputs this measure's alarm holds on
};

struct orrin_block_channel {
  int32_t enabled = 0;
  int32_t param = 0;
  uint16_t alarm_outputs = 0;
  uint16_t alarm_states = 0;
};

// A running mark of a row: the per-tick pass sets and clears it on the
// thread that does the per-tick work, and the reconnection clears it on
// the user-interface thread before it closes the unit, so it is atomic.
// It copies and compares as the number it holds.
struct orrin_mark {
  std::atomic<int32_t> value;
  orrin_mark(int32_t v = 0) : value(v) {}
  orrin_mark(const orrin_mark& other) : value(other.value.load()) {}
  orrin_mark& operator=(const orrin_mark& other) {
    value = other.value.load();
    return *this;
  }
  orrin_mark& operator=(int32_t v) {
    value = v;
    return *this;
  }
  operator int32_t() const { return value.load(); }
};

struct orrin_settings {
  orrin_mark restart = 1;
  orrin_mark capture_running = 0;
  orrin_mark streaming_running = 0;
  int32_t capture_samples = 500;
  uint32_t capture_start = 0;      // tick of the real-time capture's start
  int32_t total_time = 0;          // us: block duration, or the granted streaming interval
  int32_t streaming_interval = 0;  // ms as the user gave it
  int32_t samples = 500;           // of a block capture or a streaming run
  int32_t current_measure = 0;
  int32_t channel_count = 0;
  uint16_t full_scale = 0;
  int32_t measure_count = 0;
  orrin_measure measures[orrin_max_measures];
  uint16_t output_mask = 0;
  uint16_t outputs_changed = 0;
  int32_t block_granted = 0;
  int32_t variant = 0;
  int32_t block_channel_count = 0;
  int32_t output_count = 0;
  orrin_block_channel channels[orrin_max_channels];
  int32_t trigger = 0, falling = 0, source = 1, threshold = 0, delay = 0;
  int32_t auto_trigger = 0, auto_trigger_ms = 0;
  int32_t quick_position = 0;
  // Quick streaming: the next batch is the first since a start.
  int32_t first_batch = 0;
};

// The row's record, or nullptr when the row is no Orrin row with one.
orrin_settings* orrin_record(int row);
// A new record for the variant (12 or 16 channels).
orrin_settings* orrin_new_settings(int32_t variant);

// The binding's frame (driver, unit list), for tests and the dispatch.
enumerated::binding& orrin_binding();

// The per-tick work of modes 0 and 1 (reached through orrin_device_request).
void orrin_measure_block(int row);
// The frame streaming asks of the driver for a sample interval: 500
// samples and their time in us, fewer samples where 500 would not fit the
// driver's 32-bit frame time.
struct orrin_stream_frame {
  uint32_t us;
  uint32_t samples;
};
orrin_stream_frame orrin_streaming_frame(int32_t per_sample_us);
void orrin_device_single_read(int row);
// Writes the output mask to the unit when it changed.
void orrin_update_outputs(int16_t handle, orrin_settings& s);
// Reads the binding's settings sections into every Orrin row.
void orrin_load_row_settings(int row);

// The alarm-output hooks the binding installs on the parameters it feeds.
void orrin_alarm_outputs_show(hwnd dialog, int param);
void orrin_alarm_output_select(int param, int output, int on);
void orrin_alarm_outputs_switch(int param, int on);

// The measure being edited in the measurement details, which the select
// hook changes in modes 0 and 1 (nullptr while none is).
orrin_measure*& orrin_editing_measure();
