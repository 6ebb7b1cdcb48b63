// The Orrin binding (converter type 6): the Orrin loggers through the
// orrin driver, on the enumerated-unit frame. Its per-row record, its
// sampling in every mode (the real-time measure rotation, quick single
// reads, live values of the block channels, streaming, quick streaming of
// the measures, the recorder's block capture), its digital outputs driven
// by parameter alarms, its settings sections and its dialogs.
#pragma once
#include <atomic>
#include <cstdint>
#include <utility>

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

// The family of the Orrin and the USB Telva bindings: one settings record
// (`orrin_settings`), one sampling, one scheme of settings sections and one
// set of dialogs over the two drivers, each reached through its calls in
// the status form (0 done, 7 the unit does not answer). What a binding of
// the family does its own way is in its `telva_family`.
struct telva_family {
  int type_code;
  // A real-time capture that is not ready this long after its granted scan
  // time has passed is stopped.
  uint32_t capture_limit_ms;
  // The driver gives each sample's time in microseconds (else the times
  // are spaced over the granted scan time).
  bool driver_times;
  // Digital outputs driven by the alarms of the parameters fed, and the
  // streaming time of sampling mode 2 ("StreamingTime").
  bool alarm_outputs;
  // The dialogs' titles name the variant (else the templates' own titles).
  bool variant_titles;
  int max_measures;
  uint32_t new_scan_time;        // us, of a measure added to the list
  bool ask_before_parameter;     // the details' Parameter button asks to keep the edit first
  bool streaming;                // sampling mode 2 is offered
  // Block-channel parameters are the row's in mode 2 as well as in mode 3.
  bool block_in_streaming;
  // Help topics: measurement list, measurement details, block dialog and
  // block channel, trigger.
  int help_list, help_details, help_block, help_trigger;
  // The block dialog: the time in us and the samples a new capture gets,
  // their limits, and whether the time is checked before the samples.
  int32_t block_default_total, block_default_samples;
  int32_t block_min_total, block_min_samples, block_max_samples;
  bool total_checked_first;
  // The busy dialog's text while a block is captured.
  int busy_text;
};

class telva_frame : public enumerated::binding {
 public:
  telva_frame(enumerated::binding_profile profile, const telva_family& family)
      : binding(std::move(profile)), family_(family) {}
  const telva_family& family() const { return family_; }

  void unit_attached(int row) override;
  void reset(int row) override;
  void stop_marks(int row) override;

  // The driver's calls in the status form; 1 while it is not loaded.
  virtual uint32_t max_value(int16_t h, int16_t& v) = 0;
  virtual uint32_t set_do(int16_t h, int16_t state, int16_t output) = 0;
  // `us` is the time asked and becomes the time granted.
  virtual uint32_t set_interval(int16_t h, uint32_t& us, uint32_t samples, int16_t* channels, int16_t count) = 0;
  virtual uint32_t run(int16_t h, uint32_t samples, int32_t method) = 0;
  virtual uint32_t stop(int16_t h) = 0;
  virtual uint32_t ready(int16_t h, bool& is_ready) = 0;
  virtual uint32_t set_trigger(int16_t h, int enabled, int auto_trigger, int auto_ms, int source, int falling,
                               int threshold, int hysteresis, float delay) = 0;
  // `count` samples asked and given; `times`, when not null and the driver
  // gives them, each sample's time in us.
  virtual uint32_t get_values(int16_t h, int16_t* values, uint32_t& count, int32_t* times = nullptr) = 0;
  virtual uint32_t get_single(int16_t h, int channel, int16_t& value) = 0;

 private:
  telva_family family_;
};

// The family's frame and record of a row of either binding (nullptr for
// any other row).
telva_frame* telva_frame_of(int row);
orrin_settings* telva_record(int row);
// The frame of the USB Telva binding (usbtelva.cpp).
telva_frame& usbtelva_frame();

// The family's sampling, settings sections and dialogs, for a row of
// either binding.
void telva_measure_block(int row);
void telva_single_read(int row);
void telva_read_single_values(int row);
void telva_collect_quick(int row);
void telva_load_row_settings(int type_code);
void telva_save_settings(int type_code);
int telva_setup(hwnd owner, int row);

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
