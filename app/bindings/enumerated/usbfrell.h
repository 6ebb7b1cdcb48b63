// The USB Frell binding (converter type 24): the USB model of the Frell
// thermocouple logger through the maker's usbfrell driver, on the
// enumerated-unit frame. Eight thermocouple channels and the cold
// junction, each with its type letter and filter; the mains rejection of
// the unit; one value per channel for every cycle the unit completes.
#pragma once
#include <cstdint>

#include "app/bindings/enumerated/frame.h"
#include "app/core/bindings.h"
#include "app/core/params.h"

constexpr int usbfrell_type_code = 24;
constexpr int usbfrell_channels = 9;  // channel 0 is the cold junction
constexpr int usbfrell_min_factor = 2, usbfrell_max_factor = 255;

struct usbfrell_channel {
  int32_t enabled = 0;
  char type = 'K';
  int32_t filter = 0;
  int16_t factor = usbfrell_min_factor;
  int32_t param_no = 0;
};

struct usbfrell_settings {
  int32_t running = 0;
  int32_t changed = 1;  // the channels and the mains are sent again
  int32_t mains60 = 0;
  int32_t last_cycle = 0;
  int32_t variant = 3;
  usbfrell_channel channel[usbfrell_channels];
};

// The row's record, or nullptr when the row is no USB Frell row with one.
usbfrell_settings* usbfrell_record(int row);
// The binding's frame (driver, unit list), for tests.
enumerated::binding& usbfrell_binding();

// The display range of a thermocouple type letter (channels 1 to 8) or of
// the cold junction (channel 0), in the temperature unit of the preference.
// False for a letter that is no type.
bool usbfrell_range(int channel, char type, param_range& out);
// The filter factor typed into the channel dialog: 256 and above give 255,
// below 2 gives 2; `valid` is false for a text that is no number (2).
int16_t usbfrell_typed_factor(const char* text, bool& valid);
