// Sensors and signal conditioners: the conversion of a channel's millivolts
// into a physical quantity, its inverse, each sensor's display range and the
// sensor choice dialog.
#pragma once
#include "app/core/ui_types.h"

struct param_range;

// The value of a reading: raw x multiplier (mV) through the sensor; the
// second reading is the temperature channel of a humidity sensor.
float sensor_convert(float raw, float second, float multiplier, int sensor);
// The raw millivolts that give `value`.
float sensor_to_raw(int sensor, float value);
// The display range of a sensor.
void sensor_range(param_range& out, int sensor);
// A sensor that no conditioner row with that number lists becomes 0.
void sensor_validate(int conditioner, int& sensor);
// The choice of conditioner and sensor; nonzero when confirmed.
int sensor_dialog(hwnd owner, int& conditioner, int& sensor);
