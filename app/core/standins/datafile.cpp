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

// ---- data file ----

char datafile_path[261];
datafile_header datafile_hdr;
std::atomic<bool> datafile_open_flag{false};
std::atomic<bool> header_changed{false};
std::atomic<bool> settings_pending{false};
TARVEL_STANDIN std::unique_lock<std::recursive_mutex> datafile_lock() {
  static std::recursive_mutex lock;
  return std::unique_lock<std::recursive_mutex>(lock);
}
TARVEL_STANDIN void block_cache_create() {}
TARVEL_STANDIN bool datafile_open(const char*) { return false; }
TARVEL_STANDIN void datafile_save_as(const char*) {}
TARVEL_STANDIN void datafile_export_text(const char*, int) {}
TARVEL_STANDIN void datafile_flush_header() {}
TARVEL_STANDIN void datafile_set_recording_file(const char* name) {
  std::snprintf(datafile_path, sizeof datafile_path, "%s", name);
}
TARVEL_STANDIN void datafile_close() {}
TARVEL_STANDIN bool datafile_has_samples() { return false; }
TARVEL_STANDIN bool datafile_is_open() { return datafile_open_flag; }
