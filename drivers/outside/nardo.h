// The two oscilloscope drivers, nardob and nardoa, as the suite calls
// them. Both are other makers' libraries; this header gives their entry
// points (plain C names with the prefix "nardob_" or "nardoa_", 16-bit
// integers unless marked) so that the bindings and the stand-ins of
// sim/nardo agree on them, and the units' variant codes (the drivers'
// model numbers, unit-information line 3) with what each can do.
#pragma once
#include <cstdint>

extern "C" {

// Information line `line` of a unit (handle 0: of the driver) into `text`
// (at most `length` bytes with its terminator); the length copied. Line 0
// the version "a, b, c, d", 3 the variant code, 4 the serial, 6 the last
// error code (handle 0: of the last open); 1, 2 and 5 are shown as they are.
typedef int16_t (*nardo_get_unit_info_fn)(int16_t handle, char* text, int16_t length, int16_t line);
// A handle > 0 opened, 0 no further unit, -1 failure.
typedef int16_t (*nardo_open_unit_fn)();
// Non-zero: an open started; 0 nothing to open; -1 failure.
typedef int16_t (*nardo_open_unit_async_fn)();
// 1 finished (the handle, 0 if none), 0 still running, -1 failure.
typedef int16_t (*nardo_open_unit_progress_fn)(int16_t* handle, int16_t* percent);
typedef int16_t (*nardo_close_unit_fn)(int16_t handle);
typedef int16_t (*nardo_flash_led_fn)(int16_t handle, int16_t times);
// Channel 0..3, enabled, dc (1 DC, 0 AC coupling), range 0..14.
typedef int16_t (*nardo_set_channel_fn)(int16_t handle, int16_t channel, int16_t enabled, int16_t dc, int16_t range);
// The sample interval of a timebase in ns, the unit code of that interval
// (2 = ns) and the most samples the timebase takes; 0 when the timebase
// cannot take `samples` samples.
typedef int16_t (*nardo_get_timebase_fn)(int16_t handle, int16_t timebase, int32_t samples, int32_t* interval_ns,
                                         int16_t* units, int16_t oversample, int32_t* max_samples);
typedef int16_t (*nardo_set_siggen_fn)(int16_t handle, int16_t wave, int32_t start_hz, int32_t stop_hz,
                                       float increment, float dwell_s, int16_t repeat, int16_t dual_slope);
typedef int16_t (*nardo_set_ets_fn)(int16_t handle, int16_t mode, int16_t cycles, int16_t interleave);
// Source 0..3 a channel, 4 external, 5 none; threshold in counts; 1 falling;
// delay in percent of the block (-100..100: before or after the trigger);
// auto-trigger after that many ms (0 never).
typedef int16_t (*nardo_set_trigger_fn)(int16_t handle, int16_t source, int16_t threshold, int16_t falling,
                                        int16_t delay_percent, int16_t auto_trigger_ms);
// Starts a block; the expected duration in ms. 0 failure.
typedef int16_t (*nardo_run_block_fn)(int16_t handle, int32_t samples, int16_t timebase, int16_t oversample,
                                      int32_t* duration_ms);
// Streaming of the enabled channels, one value each `interval_ms`.
typedef int16_t (*nardo_run_streaming_fn)(int16_t handle, int16_t interval_ms, int32_t max_values, int16_t windowed);
typedef int16_t (*nardo_ready_fn)(int16_t handle);
typedef int16_t (*nardo_stop_fn)(int16_t handle);
// The block's values (in streaming: those that came since the last call,
// oldest first) into the buffers of the channels wanted (null: not
// wanted), at most `count` each; `overflow` gets bit n for channel n over
// its range (and bit n + 4 on variants that report it twice). The result
// is the number of values per channel.
typedef int32_t (*nardo_get_values_fn)(int16_t handle, int16_t* a, int16_t* b, int16_t* c, int16_t* d,
                                       int16_t* overflow, int32_t count);
typedef int32_t (*nardo_get_times_and_values_fn)(int16_t handle, int32_t* times, int16_t* a, int16_t* b, int16_t* c,
                                                 int16_t* d, int16_t* overflow, int16_t time_units, int32_t count);
// Called when a sampling pass made no other call.
typedef int16_t (*nardo_acknowledge_fn)(int16_t handle);

// Nardo A only.
typedef int16_t (*nardo_set_led_fn)(int16_t handle, int16_t state);
// Buffered streaming: one value each `interval` (in `time_units`, 4 = ms),
// `max_samples` in all, into the driver's buffer of `capacity` values.
typedef int16_t (*nardo_run_streaming_ns_fn)(int16_t handle, uint32_t interval, int32_t time_units,
                                             uint32_t max_samples, int16_t auto_stop, uint32_t ratio,
                                             uint32_t capacity);
// What get_streaming_last_values hands its caller during the call: a table
// of four value pointers (entries 0 and 2: the newest values of channels A
// and B, in order; null for a channel not streamed), the overflow bits,
// two values of no use to the suite, a word the caller keeps, and the
// number of values.
typedef void (*nardo_streaming_callback)(int16_t** values, int16_t overflow, uint32_t trigger_at, int16_t triggered,
                                         int16_t auto_stop, uint32_t count);
typedef int16_t (*nardo_get_streaming_last_values_fn)(int16_t handle, nardo_streaming_callback callback);
}

namespace nardo_driver {

// What a variant of unit can do.
struct variant_caps {
  int32_t code;  // line 3; Nardo B's codes are the ids of their display names
  int channels;
  int resolution_bits;
  int lowest_range, highest_range;
  int32_t max_samples;
  int timebase_limit;         // the first timebase the unit no longer takes
  bool second_overflow_bits;  // channel n's over-range also in bit n + 4
  bool external_trigger;
  bool buffered_streaming;    // Nardo A: streams through the callback
};

constexpr variant_caps nardob_variants[] = {
    {305, 2, 8, 3, 10, 256000, 15, false, true, false},  {306, 2, 8, 3, 10, 512000, 16, false, true, false},
    {307, 2, 8, 3, 10, 1024000, 17, false, true, false}, {314, 2, 12, 1, 11, 512000, 20, false, false, false},
    {308, 2, 12, 1, 10, 512000, 20, false, false, false}, {310, 2, 12, 3, 14, 512000, 19, true, true, false},
    {311, 4, 12, 3, 14, 512000, 20, true, true, false},  {315, 4, 12, 1, 11, 512000, 20, false, false, false},
    {309, 4, 12, 1, 10, 512000, 20, false, false, false}, {312, 4, 12, 3, 14, 512000, 20, true, true, false},
    {313, 4, 12, 3, 14, 512000, 20, true, true, false},
};

constexpr variant_caps nardoa_variants[] = {
    {2301, 1, 16, 3, 10, 8000, 20, false, false, false}, {2302, 1, 16, 3, 10, 24000, 21, false, false, false},
    {2303, 2, 8, 2, 10, 32255, 20, false, false, false}, {2304, 2, 8, 2, 10, 7680, 20, false, false, true},
    {2305, 2, 8, 2, 10, 7680, 20, false, false, true},   {2306, 2, 8, 2, 10, 15872, 20, false, false, true},
};

// Full scale of range 0..14 in millivolts.
constexpr double range_full_scale_mv[15] = {10,   20,   50,    100,   200,   500,    1000,  2000,
                                            5000, 10000, 20000, 50000, 100000, 200000, 400000};

// Samples are signed counts, +-32767 = +-full scale.
constexpr int16_t full_count = 32767;
// Trigger sources of set_trigger.
constexpr int16_t trigger_external = 4;
constexpr int16_t trigger_none = 5;
// The unit-information line of the last error code, and the code that
// says the unit is lost.
constexpr int16_t line_error = 6;
constexpr int error_lost = 5;
// USB product ids the reconnect procedures answer.
constexpr int nardob_product_id = 4097;
constexpr int nardoa_product_id = 4103;
constexpr const char* nardob_min_version = "3, 1, 0, 1";
constexpr const char* nardoa_min_version = "1, 6, 0, 0";

}  // namespace nardo_driver
