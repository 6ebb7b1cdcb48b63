// Stand-in: does the least that lets the program start, tick and close
// until the real module is built; the real module's file takes its place.
#include "app/core/params.h"
#include "app/core/scaling.h"

// Stand-ins are weak, so that a test can link its own recording version of
// one in their place.
#define TARVEL_STANDIN [[gnu::weak]]

// ---- parameter scaling ----

// Builds nothing: the parameter keeps no scaling.
TARVEL_STANDIN bool scaling_build(hwnd, param_record&) { return true; }
TARVEL_STANDIN float scaling_apply(float value, int) { return value; }
// Handles nothing; its template is not in the language module yet.
TARVEL_STANDIN intptr_t scaling_dialog(hwnd, uint32_t, platform::ui::wparam, platform::ui::lparam) {
  return 0;
}
