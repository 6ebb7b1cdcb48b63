// The USB Telva binding (converter type 7): the USB Telva loggers through
// the UsbTelva driver, a reduced member of the Orrin binding's family
// (orrin.h): its record is an `orrin_settings` of 11 channels without
// outputs, its sample times come from the driver in microseconds.
#pragma once
#include <cstdint>

#include "app/bindings/enumerated/orrin.h"

constexpr int usbtelva_type_code = 7;
// Variant codes: 10-bit (USB TelvaA) and 12-bit (USB TelvaB).
constexpr int32_t usbtelva_variant_a = 10;
constexpr int32_t usbtelva_variant_b = 12;
constexpr int usbtelva_channels = 11;

// The row's record, or nullptr when the row is no USB Telva row with one.
orrin_settings* usbtelva_record(int row);
orrin_settings* usbtelva_new_settings(int32_t variant);
