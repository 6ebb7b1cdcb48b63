// Stand-in: does the least that lets the program start, tick and close
// until the real module is built; the real module's file takes its place.
#include "app/core/params.h"
#include "app/core/sensors.h"

// Stand-ins are weak, so that a test can link its own recording version of
// one in their place.
#define TARVEL_STANDIN [[gnu::weak]]

// ---- sensors and conditioners ----

TARVEL_STANDIN float sensor_convert(float raw, float, float, int) { return raw; }
TARVEL_STANDIN float sensor_to_raw(int, float value) { return value; }
TARVEL_STANDIN void sensor_range(param_range&, int) {}
TARVEL_STANDIN void sensor_validate(int, int&) {}
TARVEL_STANDIN int sensor_dialog(hwnd, int&, int&) { return 0; }
