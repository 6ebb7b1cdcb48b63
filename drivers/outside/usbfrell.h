// The USB Frell loggers' driver, usbfrell, as the suite calls it. The
// driver is another maker's library; this header gives its entry points
// (16-bit handles, plain C names) so that the binding and the stand-in of
// sim/usbfrell agree on them.
#pragma once
#include <cstdint>

extern "C" {

// Fills the information record (40 bytes; the caller sets its first 16-bit
// field to 40): the driver's version text "a, b, c, d" from byte 2, the
// unit's 16-bit variant at byte 18, its serial text from byte 20.
typedef int16_t (*usbfrell_get_unit_info_fn)(int16_t handle, uint8_t* record);
// Line 4: the unit's serial text.
typedef int16_t (*usbfrell_get_unit_info2_fn)(int16_t handle, char* text, int16_t length, int16_t line);
typedef int16_t (*usbfrell_open_unit_fn)();
typedef int16_t (*usbfrell_open_unit_async_fn)();
typedef int16_t (*usbfrell_open_unit_progress_fn)(int16_t* handle, int16_t* percent);
typedef int16_t (*usbfrell_close_unit_fn)(int16_t handle);
typedef int16_t (*usbfrell_get_formatted_info_fn)(int16_t handle, char* text, int16_t length);
// The last error of a unit (handle 0: of the last open): 1 and 4 have
// messages of their own, 15 the unit stopped answering.
typedef int16_t (*usbfrell_get_last_error_fn)(int16_t handle);
typedef int16_t (*usbfrell_set_mains_fn)(int16_t handle, int16_t sixty_hz);
typedef int16_t (*usbfrell_stop_fn)(int16_t handle);
// Channel 0 (the cold junction) to 8; the thermocouple letter, or a space
// for a channel not used; the filter factor (1: no filter).
typedef int16_t (*usbfrell_legacy_set_channel_fn)(int16_t handle, int16_t channel, char type, int16_t filter_factor,
                                                  int16_t, int16_t);
typedef int16_t (*usbfrell_legacy_run_fn)(int16_t handle);
typedef int16_t (*usbfrell_legacy_get_cycle_fn)(int16_t handle, int32_t* cycle);
// The channel's value of the last completed cycle: degrees Celsius, or
// millivolts for type X; filtered when asked.
typedef int16_t (*usbfrell_legacy_get_float_fn)(int16_t handle, float* value, int16_t channel, int16_t filtered);
}

namespace usbfrell_driver {

constexpr const char* file_name = "usbfrell.dll";
constexpr const char* min_version = "1, 3, 0, 0";
// The entry names in the order the binding binds them (open_unit twice).
constexpr const char* entry_names[] = {
    "usb_frell_get_unit_info",         "usb_frell_get_unit_info2",         "usb_frell_open_unit",
    "usb_frell_open_unit_async",       "usb_frell_open_unit_progress",     "usb_frell_open_unit",
    "usb_frell_close_unit",            "usb_frell_get_formatted_info",     "usb_frell_get_last_error",
    "usb_frell_get_minimum_interval_ms", "usb_frell_set_channel",          "usb_frell_set_mains",
    "usb_frell_run",                   "usb_frell_stop",                   "usb_frell_get_temp",
    "usb_frell_legacy_run",            "usb_frell_legacy_set_channel",     "usb_frell_legacy_get_temp",
    "usb_frell_legacy_get_float",      "usb_frell_legacy_get_cold_junction", "usb_frell_legacy_get_driver_version",
    "usb_frell_legacy_get_version",    "usb_frell_legacy_get_cycle",
};
constexpr int record_size = 40;
constexpr int record_version = 2, record_variant = 18, record_serial = 20;
constexpr int error_not_answering = 15;
constexpr int product_id = 4096;
constexpr int variant_known = 3;

}  // namespace usbfrell_driver
