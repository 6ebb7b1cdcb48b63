// Stand-in: does the least that lets the program start, tick and close
// until the real module is built; the real module's file takes its place.
#include "app/core/devices.h"

// Stand-ins are weak, so that a test can link its own recording version of
// one in their place.
#define TARVEL_STANDIN [[gnu::weak]]

// ---- converter dialogs and the DevError window ----

TARVEL_STANDIN void deverror_register_class() {}
TARVEL_STANDIN void deverror_window_show() {}
TARVEL_STANDIN void converters_open_at_start(hwnd) {}
TARVEL_STANDIN void converter_choice_dialog(hwnd) {}
