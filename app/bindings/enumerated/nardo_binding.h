// The oscilloscope binding shared by both series: its traits, its frame
// and its steps, for the binding's own sources (the operations and the
// dialogs).
#pragma once
#include <span>
#include <string>

#include "app/bindings/enumerated/nardo.h"
#include "drivers/outside/nardo.h"

namespace nardo {

// The driver's entries the binding calls, whatever their place in the
// series' binding order.
enum call : int {
  c_set_channel, c_get_timebase, c_set_trigger, c_run_block, c_run_streaming, c_ready, c_stop, c_get_values,
  c_acknowledge, c_set_led, c_run_streaming_ns, c_get_streaming_last_values, c_count
};

struct traits {
  int32_t type_code;
  const char* driver_file;
  const char* min_version;
  std::vector<const char*> entries;  // binding order
  int calls[c_count];                // place of each call in `entries` (-1: none)
  std::span<const nardo_driver::variant_caps> variants;
  int product_id;
  int help_list, help_details, help_block, help_streaming, help_trigger, help_status;
  // The stored trigger source of channel A (sources below it: none, external).
  int32_t first_channel_source;
  bool led_on_found;             // each unit found gets the LED call
  bool error_before_fetch;       // the short capture reads the error first
  bool lost_live_values_invalid;  // a lost first row's channels read invalid
  bool limit_oversampled_count;  // the block dialog limits oversample x count
  bool details_need_link;        // the measurement details only for a normal link
  char series_from, series_to;   // the series character of the shared titles
  int32_t measure_range_default, block_range_default;
};

class binding final : public enumerated::binding {
 public:
  explicit binding(const traits& t);

  const traits& tr() const { return t_; }
  scope_settings* record(int row) const;

  void* new_settings(int32_t variant) override;
  void delete_settings(void* settings) override;
  void load_row_settings(int row) override;
  void reset(int row) override;
  void stop_marks(int row) override;
  reconnect_procedure reconnect_proc() const override;
  void unit_found(int16_t handle) override;
  void release_row_unit(int row) override;

  scope_settings* make_settings(int32_t variant) const;

  // ---- driver calls (0 / failure when the driver is not loaded) ----
  int16_t set_channel(int16_t h, int channel, int enabled, int dc, int range);
  int16_t get_timebase(int16_t h, int timebase, int32_t samples, int32_t* interval_ns, int oversample,
                       int32_t* max_samples);
  int16_t set_trigger(int16_t h, int source, int threshold, int falling, int delay, int auto_ms);
  int16_t run_block(int16_t h, int32_t samples, int timebase, int oversample, int32_t& duration_ms);
  int16_t run_streaming(int16_t h, int interval_ms, int32_t values);
  int16_t run_streaming_ns(int16_t h, uint32_t interval, int32_t units, uint32_t samples, uint32_t capacity);
  int16_t ready(int16_t h);
  int16_t stop(int16_t h);
  int32_t get_values(int16_t h, int16_t* const buffers[4], int16_t* overflow, int32_t count);
  int16_t acknowledge(int16_t h);
  int16_t get_streaming_last_values(int16_t h, nardo_streaming_callback cb);

  // True (and the row marked lost) when the unit's last error says it is lost.
  bool lost_now(int row);

  // ---- sampling ----
  double sample_interval(int row, int timebase);
  int fit_timebase(int row, int32_t& samples, double& scan_us, double* lowest, double* highest);
  int range_for_value(const scope_settings& s, double mv) const;
  void request(int row);
  void measure_next(int row);
  void single_read(int row);
  int capture_short_block(int16_t values[4], int row, int16_t& overflow, int limit);
  void read_block_params();
  void collect(int row);
  void block_capture(hwnd owner);
  // Sets every channel of the unit from the record (`also`: a channel
  // switched on as well, DC).
  bool set_channels_from_record(int row, int also = -1);

  // ---- settings ----
  void load_settings();
  void save_settings();

  // ---- dialogs ----
  int setup(hwnd owner, int row);
  int edit_param(hwnd owner, int param);

  // Module state.
  int next_measure[converter_rows] = {};
  bool range_changed[4] = {};

 private:
  template <typename F>
  F call_entry(call c) const {
    return t_.calls[c] < 0 ? nullptr : entry<F>(size_t(t_.calls[c]));
  }
  traits t_;
};

binding& series_b();
binding& series_a();
// The binding whose type the row is of, or nullptr.
binding* of_row(int row);

// Readings that mark what cannot be measured.
constexpr float reading_invalid = -1e30f;

}  // namespace nardo
