// Stand-in: does the least that lets the program start, tick and close
// until the real module is built; the real module's file takes its place.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/core/datafile.h"
#include "app/core/devices.h"
#include "app/core/dialogs.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/misc.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/reconnect.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "app/core/settings.h"
#include "app/core/userdir.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/profile/profile.h"
#include "platform/ui/ui_driver.h"

namespace ui = platform::ui;

// Stand-ins are weak, so that a test can link its own recording version of
// one in their place.
#define TARVEL_STANDIN [[gnu::weak]]

// ---- recording engine ----

std::atomic<bool> recording{false};
std::atomic<bool> block_capture_running{false};
std::atomic<bool> recording_paused{false};
TARVEL_STANDIN bool recording_active() { return recording; }
TARVEL_STANDIN void recording_schedule() {}
TARVEL_STANDIN void recording_restart_delay_tick() {}
TARVEL_STANDIN void recording_stop() { recording = false; }
TARVEL_STANDIN bool recording_check_idle(hwnd) { return !recording; }
// Declared where it is called (the converter dispatch) until the module's
// header declares it: tells the views that data changed.
TARVEL_STANDIN void views_notify(int) {}
