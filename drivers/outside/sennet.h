// The Sennet loggers' driver, VeskSennet, as the suite calls it. The
// driver is another maker's library: this header gives only its entry
// points (plain C names, 16-bit unit handles, a non-zero result meaning
// success) so that the binding and the stand-in of sim/sennet agree on
// them. Entry names are listed in the order the binding binds them.
#pragma once
#include <cstdint>

extern "C" {

// Information line `line` of a unit (handle 0: of the driver itself) into
// `text` (at most `size` bytes with its terminator); the length, 0 = none.
// Lines: 0 driver version (handle 0), 1..5 the unit (3 its variant number,
// 4 its serial), 7 (handle 0) the code of the last failed open, 8 the
// unit's error code (8 = the unit is gone).
typedef int16_t (*sennet_get_unit_info_fn)(int16_t handle, char* text, int16_t size, int16_t line);
// The handle of the next unit opened; 0 none left, -1 failure.
typedef int16_t (*sennet_open_unit_fn)();
// Starts opening the next unit: non-zero started, 0 nothing to open, -1 failure.
typedef int16_t (*sennet_open_unit_async_fn)();
// 0 still opening, 1 done (handle 0: no further unit), -1 failure.
typedef int16_t (*sennet_open_unit_progress_fn)(int16_t* handle, int16_t* percent);
typedef int16_t (*sennet_close_unit_fn)(int16_t handle);
typedef int16_t (*sennet_set_mains_fn)(int16_t handle, int16_t sixty_hz);
// Lines not used as inputs (bit per line), the levels of the outputs, and
// whether any line is an input.
typedef int16_t (*sennet_set_digital_io_channel_fn)(int16_t handle, int16_t mask, int16_t levels,
                                                     int16_t inputs_present);
// With channel 0: the digital input levels, line i in bit i.
typedef int16_t (*sennet_get_single_value_fn)(int16_t handle, int16_t channel, int16_t range,
                                               int16_t conversion_time, int16_t single_ended,
                                               int16_t* overflow, int32_t* value);
// Starts one conversion of input `channel` (1..16).
typedef int16_t (*sennet_collect_single_value_async_fn)(int16_t handle, int16_t channel, int16_t range,
                                                         int16_t conversion_time, int16_t single_ended);
// Non-zero when the started conversion, or streamed data, can be fetched.
typedef int16_t (*sennet_ready_fn)(int16_t handle);
typedef int16_t (*sennet_get_single_value_async_fn)(int16_t handle, int32_t* count, int16_t* overflow);
// Closes one full cycle over the channels.
typedef int16_t (*sennet_acknowledge_fn)(int16_t handle);
// The counts of the negative and positive full scale of input `channel` (1..16).
typedef int16_t (*sennet_get_min_max_adc_counts_fn)(int16_t handle, int32_t* minimum, int32_t* maximum,
                                                     int16_t channel);
typedef int16_t (*sennet_set_analog_in_channel_fn)(int16_t handle, int16_t channel, int16_t enabled,
                                                    int16_t range, int16_t single_ended);
// The streaming interval in ms and the conversion-time index.
typedef int16_t (*sennet_set_interval_fn)(int16_t handle, int32_t scan_ms, int16_t conversion_time);
typedef int16_t (*sennet_run_fn)(int16_t handle, int32_t buffered_samples, int16_t mode);
typedef int16_t (*sennet_stop_fn)(int16_t handle);
typedef int16_t (*sennet_get_number_of_enabled_channels_fn)(int16_t handle, int16_t* count);
// Copies at most `max_samples` streamed samples into `values`; each sample
// is the digital word (when digital inputs are streamed) and then one
// count per enabled input in input order. `overflow` gets a bit per input
// that was over its range. The result is the number of samples copied.
typedef int32_t (*sennet_get_values_fn)(int16_t handle, int32_t* values, int16_t* overflow, int32_t max_samples);
// Bound by the binding, never called.
typedef int32_t (*sennet_get_times_and_values_fn)(int16_t handle, int32_t* times, int32_t* values,
                                                   int16_t* overflow, int32_t max_samples);
}

namespace sennet_driver {

constexpr const char* file_name = "VeskSennet.dll";
constexpr const char* min_version = "1,0, 0, 1";

// The entry names, in the order the binding binds them.
constexpr const char* entry_names[] = {
    "SennetGetUnitInfo",        "SennetOpenUnit",          "SennetOpenUnitAsync",
    "SennetOpenUnitProgress",   "SennetCloseUnit",         "SennetSetMains",
    "SennetSetDigitalIOChannel", "SennetGetSingleValue",   "SennetCollectSingleValueAsync",
    "SennetReady",              "SennetGetSingleValueAsync", "SennetAcknowledge",
    "SennetGetMinMaxAdcCounts", "SennetSetAnalogInChannel", "SennetSetInterval",
    "SennetRun",                "SennetStop",              "SennetGetNumberOfEnabledChannels",
    "SennetGetValues",          "SennetGetTimesAndValues",
};

// Unit-information lines the binding reads.
constexpr int16_t line_driver_version = 0;
constexpr int16_t line_variant = 3;
constexpr int16_t line_serial = 4;
constexpr int16_t line_last_open_error = 7;
constexpr int16_t line_unit_error = 8;
// The unit error code of a unit that is gone.
constexpr int unit_error_gone = 8;
// The USB product id of the family.
constexpr int product_id = 4099;

}  // namespace sennet_driver
