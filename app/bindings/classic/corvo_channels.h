// What the Corvo loggers' bindings share, on a serial port and on USB or
// Ethernet alike (and the Wolde logger's, which has the same dialogs with
// fewer controls): the display range of a channel's data type, the stored
// value of the driver's integer reading, and the channel dialog (2082)
// that edits one channel record on a working copy.
#pragma once
#include <cstdint>

#include "app/bindings/classic/serial_loggers.h"
#include "app/core/params.h"
#include "app/core/ui_types.h"

namespace corvo_channels {

// The Corvo data types 1..8 (0 off): degrees Celsius (or Fahrenheit, as
// the preference says) for 1 and 2, ohms, kilo-ohms, millivolts and volts.
param_range corvo_range(int data_type);
// The value stored for a Corvo reading: milli-degrees, micro-ohms,
// nano-volts or ten-nano-volts as the data type says.
double corvo_value(int data_type, int32_t reading);

// What the channel dialog shows of a logger: its title (0: the
// template's), the language texts of its data types from 0 on, whether it
// has the wire count and the filter, and the range of each data type.
struct channel_form {
  int title_id;
  int first_type_text;
  int max_data_type;
  bool wires_and_filter;
  param_range (*range)(int data_type);
};
extern const channel_form corvo_form;

// Runs the channel dialog on `work` (a copy of channel `channel`, from 0):
// 1 when confirmed, with the channel's parameter defined or updated for a
// data type above 0 (and deleted for data type 0).
int channel_dialog(hwnd owner, corvo_channel& work, int channel, const channel_form& form);

}  // namespace corvo_channels
