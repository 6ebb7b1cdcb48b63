// The Zibel binding (converter type 25): the Zibel USB humidity probes
// through the Zibel driver, on the enumerated-unit frame. Each probe has
// two channels, the temperature (0) and the relative humidity (1), read
// once per sampling pass from the newest pair the driver's measurement
// thread has handed over; its channel dialogs, its settings sections and
// the reconnection of a probe that was lost.
#pragma once
#include <atomic>
#include <cstdint>

#include "app/bindings/enumerated/frame.h"
#include "app/core/bindings.h"

constexpr int zibel_type_code = 25;
// The one variant the driver reports (unit-information line 3 "1").
constexpr int32_t zibel_variant = 1;

struct zibel_channel {
  int32_t enabled = 0;
  int32_t filter_enable = 0;  // passed to the driver with every read
  int32_t param_no = 0;       // 0 none
};

struct zibel_settings {
  // Set to 0 by every reset, disconnection and pass with a lost link; the
  // per-tick pass and the reconnection write it from their two threads.
  std::atomic<int32_t> reset_word{0};
  zibel_channel channel[2];  // temperature, humidity
};

// The row's record, or nullptr when the row is no Zibel row with one.
zibel_settings* zibel_record(int row);

// The binding's frame (driver, unit list), for tests.
enumerated::binding& zibel_binding();

// Reads the binding's settings sections into the row's record.
void zibel_load_row_settings(int row);

// The channel details (template 2070) of a row's channel, on a copy that
// is stored back when the dialog is confirmed; 1 then, else 0.
int zibel_edit_channel(hwnd owner, int row, int channel);
