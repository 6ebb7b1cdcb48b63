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

// ---- shared dialogs, window registry, fatal error ----

namespace {
hwnd window_registry[2101 - 1991 + 1];
}
TARVEL_STANDIN void dialogs_init() {}
TARVEL_STANDIN void tour_init() {}
TARVEL_STANDIN void window_registry_set(int id, hwnd window) {
  if (id < 1991 || id > 2101) fatal_error(271);
  window_registry[id - 1991] = window;
}
TARVEL_STANDIN hwnd window_registry_get(int id) {
  return id < 1991 || id > 2101 ? nullptr : window_registry[id - 1991];
}
TARVEL_STANDIN void welcome_dialog_show(hwnd) {}
TARVEL_STANDIN void first_time_dialog_show(hwnd) {}
TARVEL_STANDIN void show_info_box(hwnd owner, int caption_id, int text_id) {
  char caption[20], text[200];
  lang_load_string(caption, sizeof caption, caption_id);
  lang_load_string(text, sizeof text, text_id);
  ui::message_box(owner, text, caption, ui::mb_ok | ui::mb_iconinformation);
}
TARVEL_STANDIN void about_box_show(hwnd) {}
TARVEL_STANDIN void tour_show(hwnd) {}
TARVEL_STANDIN void fatal_error(int code) {
  char format[256], text[300];
  lang_load_string(format, sizeof format, 185);
  std::snprintf(text, sizeof text, "Internal error %d: the program must close.", code);
  ui::message_box(nullptr, text, "Tarvel", ui::mb_ok | ui::mb_iconerror);
  device_close_all();
  device_drop_all_units();
  std::exit(99);
}
