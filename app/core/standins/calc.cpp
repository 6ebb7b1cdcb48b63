// Stand-in: does the least that lets the program start, tick and close
// until the real module is built; the real module's file takes its place.
#include "app/core/ui_types.h"

// Stand-ins are weak, so that a test can link its own recording version of
// one in their place.
#define TARVEL_STANDIN [[gnu::weak]]

// ---- calculated parameters ----
// Declared where they are called (the converter dispatch) until the
// module's header declares them.

TARVEL_STANDIN int calc_evaluate_all() { return 0; }
TARVEL_STANDIN int calc_edit_param(hwnd, int) { return 0; }
// Declared where they are called (the data file) until the module's header
// declares them.
TARVEL_STANDIN bool calc_is_target(int) { return false; }
TARVEL_STANDIN void calc_evaluate_row(float*) {}
TARVEL_STANDIN void calc_save_settings() {}
// No equation failed to compile.
TARVEL_STANDIN int calc_load_settings() { return 0; }
