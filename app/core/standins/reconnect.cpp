// Stand-in: does the least that lets the program start, tick and close
// until the real module is built; the real module's file takes its place.
#include "app/core/devices.h"
#include "app/core/reconnect.h"

// Stand-ins are weak, so that a test can link its own recording version of
// one in their place.
#define TARVEL_STANDIN [[gnu::weak]]

// ---- reconnection of lost units ----

TARVEL_STANDIN void device_reconnect_lost() {}
TARVEL_STANDIN void device_disconnect_all() {}
TARVEL_STANDIN void converter_mark_resumed() {}
TARVEL_STANDIN void reconnect_init() {}
TARVEL_STANDIN void reconnect_poll() {}
TARVEL_STANDIN void reconnect_close_semaphore() {}
TARVEL_STANDIN void device_notify_free() {}
TARVEL_STANDIN void reconnect_window_focus() {}
