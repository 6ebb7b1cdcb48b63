// The two oscilloscope bindings, Nardo B (converter type 22, driver
// nardob) and Nardo A (type 23, driver nardoa): one binding on the
// enumerated-unit frame, of which each series is an instance with its
// traits (its driver's entries, variants, help topics, trigger numbering,
// buffered streaming through the driver's callback, dialog differences and
// defaults). A row's record holds its channels, its measures of real-time
// sampling, its block and trigger settings and its unit's capabilities.
#pragma once
#include <cstdint>
#include <vector>

#include "app/bindings/enumerated/frame.h"
#include "app/core/bindings.h"
#include "app/core/params.h"

constexpr int nardob_type_code = 22;
constexpr int nardoa_type_code = 23;

struct scope_channel {
  int32_t enabled = 0;
  int32_t dc = 0;  // 1 DC coupling, 0 AC
  int32_t auto_ranging = 0;
  int32_t param_no = 0;
  int32_t range = 0;
};

struct scope_measure {
  int32_t channel = 0;  // 0..3 = A..D
  int32_t range = 0;
  int32_t kind = 0;  // 0 DC, 1 AC RMS, 2 dBu, 3 frequency
  int32_t scan_time = 100000;  // microseconds
  int32_t param_no = 0;
};

class measurement_list {
 public:
  int add(int32_t channel, int32_t range, int32_t kind, int32_t scan_time, int32_t param_no);
  int get(int i, scope_measure& out) const;
  int set(int i, int32_t channel, int32_t range, int32_t kind, int32_t scan_time, int32_t param_no);
  int remove(int i);
  scope_measure& at(int i) { return items_[size_t(i)]; }
  const scope_measure& at(int i) const { return items_[size_t(i)]; }
  int count() const { return int(items_.size()); }
  void clear() { items_.clear(); }

 private:
  std::vector<scope_measure> items_;
};

// The buffered-streaming record of a Nardo A row: one buffer per streamed
// channel (the others have none), what the driver's callback passed.
struct scope_stream_buffers {
  int16_t* buffers[4] = {};
  int16_t overflow = 0;
  int16_t word = 0;
  int32_t count = 0;
  int32_t capacity = 0;
  std::vector<int16_t> storage[4];
};

struct scope_settings {
  int32_t capture_running = 0;
  int32_t restart_pending = 1;
  int32_t streaming_active = 0;
  float measure_duration = 0;
  int32_t measure_samples = 0;
  uint32_t ready_deadline = 0;
  int16_t block_timebase = 0;
  int32_t block_samples = 500;
  int16_t block_oversample = 0;
  int16_t stream_interval_ms = 1;
  scope_channel channels[4];
  measurement_list measures;
  int32_t trigger_source = 0;  // 0 none, then the series' numbering
  int16_t trigger_threshold = 0;
  int32_t trigger_falling = 0;
  int16_t trigger_delay = 0;
  int32_t auto_trigger = 0;
  int32_t auto_trigger_ms = 1000;  // 0..60000; the driver takes up to 32767
  int32_t variant = 0;
  int32_t channel_count = 0, resolution_bits = 0, max_measures = 10, lowest_range = 0, highest_range = 0,
          max_samples = 0, timebase_limit = 0;
  bool second_overflow_bits = false, external_trigger = false, buffered_streaming = false;
  // Nardo A: the buffered-streaming record (nullptr when there is none).
  scope_stream_buffers* stream_buffers = nullptr;
};
using nardob_settings = scope_settings;
using nardoa_settings = scope_settings;

// The input ranges 0..14 and the display range of an auto-ranging channel.
constexpr int scope_range_auto = 15;
param_range scope_range_record(int range);
// Full scale of a range in millivolts (0 outside 0..14).
double scope_full_scale_mv(int range);
bool scope_range_in_mv(int range);

// The rows' records, or nullptr when the row is no such row with one.
scope_settings* nardob_record(int row);
scope_settings* nardoa_record(int row);
scope_settings* nardob_new_settings(int32_t variant);
scope_settings* nardoa_new_settings(int32_t variant);
// The frames (driver, unit list), for tests.
enumerated::binding& nardob_binding();
enumerated::binding& nardoa_binding();

// Times in femtoseconds as the dialogs show them ("10 ns").
void nardo_time_text(char* out, int size, double femtoseconds);

// Nardo A's buffered streaming.
scope_stream_buffers* nardoa_new_stream_buffers(const int* channels, int count, int capacity);
void nardoa_free_stream_buffers(scope_stream_buffers* record);
extern "C" void nardoa_streaming_values_callback(int16_t** values, int16_t overflow, uint32_t trigger_at,
                                                 int16_t triggered, int16_t word, uint32_t count);

// Internal steps, reached through the operations; tests call them directly.
void nardob_measure_next(int row);
void nardob_single_read(int row);
void nardoa_measure_next(int row);
void nardoa_single_read(int row);
// The timebase for a scan of `scan_us` with `samples` samples (both
// adjusted); -1 when the row has no record or the unit takes none.
int nardob_fit_timebase(int row, int32_t& samples, double& scan_us, double* lowest, double* highest);
int nardoa_fit_timebase(int row, int32_t& samples, double& scan_us, double* lowest, double* highest);
// The sample interval of a timebase in femtoseconds; 0 when refused.
double nardob_sample_interval(int row, int timebase);
double nardoa_sample_interval(int row, int timebase);
void nardob_load_row_settings(int row);
void nardoa_load_row_settings(int row);
