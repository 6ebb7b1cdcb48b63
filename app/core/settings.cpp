#include "app/core/settings.h"

#include <string>

#include "app/core/calc.h"
#include "app/core/convlist.h"
#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/sampling.h"
#include "app/core/userdir.h"
#include "platform/clock/clock.h"
#include "platform/fs/file.h"
#include "platform/profile/profile.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;
namespace fs = platform::fs;

namespace {

// One save or load: the file is current and default for its length, and
// the profile helpers' lock is held throughout, so another thread's
// selection cannot slip in between the sections. Every section works on one
// copy of the file in memory, written once at the end. At the end the
// working file is current and default again.
class settings_pass {
 public:
  explicit settings_pass(const char* path) : file_(target(path)), scope_(file_) {
    profile_set_default_file(file_.c_str());
  }
  ~settings_pass() { profile_set_default_file(settings_file_path().c_str()); }
  settings_pass(const settings_pass&) = delete;
  settings_pass& operator=(const settings_pass&) = delete;

  // Writes what the pass changed; a write that was refused or could not be
  // made is reported with "Unable to write file".
  void finish_reporting() {
    if (scope_.finish()) return;
    platform::trace::linef("settings: unable to write %s", file_.c_str());
    ui::message_box(main_window, "Unable to write file", lang_text(46), ui::mb_ok | ui::mb_iconwarning);
  }

 private:
  static std::string target(const char* path) {
    return path && path[0] ? std::string(path) : settings_file_path();
  }
  std::string file_;
  profile_scope scope_;
};

// A settings file too large to be one is not read (it reads as the
// defaults): the user is told which file and why.
void report_refused(const char* path) {
  const std::string file = path && path[0] ? std::string(path) : settings_file_path();
  const std::string why = platform::profile::refusal(file);
  if (why.empty()) return;
  ui::message_box(main_window, "The settings file " + file + " was not read: " + why + ".", lang_text(46),
                  ui::mb_ok | ui::mb_iconwarning);
}

void report_equation_failure(int failed) {
  if (failed) lang_message_box_ids(main_window, 609, 608, ui::mb_ok | ui::mb_iconinformation);
}

// The settings text at the end of the data file, or false when the file
// cannot be had: another program may hold it for a moment, so the open is
// tried a few times.
bool read_settings_tail(std::string& text) {
  fs::file f;
  for (int attempt = 0; attempt < 5 && !f.is_open(); ++attempt) {
    if (attempt > 0) platform::clock::sleep_ms(50);
    f = fs::file::open(datafile_path, fs::access::read, fs::share::none, fs::disposition::open_existing);
  }
  if (!f.is_open()) return false;
  const int64_t length = datafile_hdr.settings_length;
  if (length > int64_t(datafile_settings_max) || length > f.size()) return false;
  text.assign(size_t(length), '\0');
  return length == 0 || datafile_read_settings_text(f, text.data(), int(length)) == int(length);
}

}  // namespace

std::string settings_file_path() { return working_settings_file; }

void settings_save(const char* path) {
  settings_pass pass(path);
  sampling_save_settings();
  if (recorder_mode) device_save_settings();
  param_save_all();
  calc_save_settings();
  if (recorder_mode) {
    monitor_save_placement();
    recorder_save_placement();
  }
  graph_save_settings();
  xy_save_settings();
  spread_save_settings();
  file_save_name_setting();
  pass.finish_reporting();
}

void settings_load(const char* path) {
  int failed = 0;
  {
    settings_pass pass(path);
    sampling_load_settings();
    if (recorder_mode) device_load_settings(1);
    failed = calc_load_settings();
    param_load_all();
    file_load_name_setting();
    if (recorder_mode) {
      monitor_restore_placement();
      recorder_restore_placement();
    }
    graph_load_settings();
    xy_load_settings();
    spread_load_settings();
  }
  report_refused(path);
  report_equation_failure(failed);
}

bool settings_load_from_datafile() {
  std::string text;
  if (!read_settings_tail(text)) return false;
  const std::string working = settings_file_path();
  {
    fs::file out = fs::file::open(working, fs::access::write, fs::share::none, fs::disposition::create_always);
    if (!out.is_open() || !out.write_exact(0, text.data(), text.size())) fatal_error(251);
  }
  int failed = 0;
  {
    settings_pass pass("");
    sampling_load_settings();
    if (recorder_mode) {
      device_load_settings(1);
      monitor_restore_placement();
    }
    failed = calc_load_settings();
    param_load_all();
    graph_load_settings();
    xy_load_settings();
    spread_load_settings();
  }
  report_equation_failure(failed);
  return true;
}

void settings_reset_defaults() {
  int failed = 0;
  {
    settings_pass pass("");
    profile_delete_file();
    sampling_load_settings();
    device_load_settings(1);
    failed = calc_load_settings();
    param_load_all();
  }
  report_equation_failure(failed);
}

void settings_load_column_widths(const char* path) {
  const std::string file = path && path[0] ? std::string(path) : settings_file_path();
  profile_set_default_file(file.c_str());
  monitor_load_column_widths();
}
