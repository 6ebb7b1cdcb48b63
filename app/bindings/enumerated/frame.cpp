/*
 * Loads a driver library on demand, collects the units it opens in units_ and ties them to rows of
 * converter_table. Units enter the list through count_units, enum_step or reconnect; open_unit
 * links one to a row, keep_units marks linked ones as in use, and drop_units or close takes them
 * out again. Public unit indices count free entries, not list positions, so they shift as units
 * are kept or removed. The driver_ wrappers turn both driver shapes into a status plus
 * out-arguments, which lets enumeration be written once. free_driver unloads the library only once
 * units_ is empty, so list changes come before it.
 */
#include "app/bindings/enumerated/frame.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "app/core/convtable.h"
#include "app/core/dialogs.h"
#include "app/core/drvversion.h"
#include "app/core/frame.h"
#include "app/core/lang.h"
#include "app/core/recording.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;
namespace pd = platform::dynlib;

namespace enumerated {

namespace {

// Entry positions of the status-returning shape.
enum : size_t { e_info, e_open, e_open_async, e_open_progress, e_close };

using info_fn = uint32_t (*)(int16_t, char*, int16_t, int16_t*, int32_t);
using open_fn = uint32_t (*)(int16_t*);
using progress_fn = uint32_t (*)(int16_t*, int16_t*, int16_t*);
using close_fn = uint32_t (*)(int16_t);
// The handle-returning shape.
using line_fn = int16_t (*)(int16_t, char*, int16_t, int16_t);
using open_handle_fn = int16_t (*)();
using progress_handle_fn = int16_t (*)(int16_t*, int16_t*);
// What the handle-returning shape's calls report: a result of -1 (the
// driver's last error says why), and an answer the driver does not give.
constexpr uint32_t call_failed = 1;
// Both codes differ from status_ok, so a plain comparison treats either as failure; enum_step
// tells them apart and shows a message for call_failed alone.
constexpr uint32_t call_unexpected = 2;

// An enumeration never lists more units than a driver has handles for; the
// bound keeps a driver that never reports the end from hanging the loop.
constexpr int max_units_per_attempt = 128;
// The pause of an enumeration step while the driver's open runs.
constexpr uint32_t poll_pause_ms = 5;

std::string caption() { return lang_text(23); }

void error_box(hwnd owner, const std::string& text) {
  ui::message_box(owner, text, caption(), ui::mb_ok | ui::mb_iconerror);
}

// Truncates to size - 1 characters and terminates the result. With a null buffer or a size below 1
// nothing is written, so callers may pass optional outputs through unchecked.
void copy_text(char* out, int size, const std::string& text) {
  if (out == nullptr || size <= 0) return;
  std::snprintf(out, size_t(size), "%s", text.c_str());
}

bool windows_above_4() { return platform::sysinfo::version().major > 4; }

// The unit-information dialog's text and help topic, handed to its procedure.
struct info_dialog {
  std::string text;
  int help_topic;
};

// The dialog is modal: one is open at a time.
info_dialog* shown_info = nullptr;

// Gets its data from shown_info, which unit_info sets before the dialog starts. The window is
// registered under 2064 while it exists and the entry is cleared on destruction, so no stale
// handle stays behind.
intptr_t info_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      info_dialog* d = shown_info;
      window_registry_set(2064, dlg);
      if (d) ui::set_item_text(dlg, 2001, d->text);
      return 1;
    }
    case ui::msg_command: {
      const int id = int(wp & 0xFFFF);
      if (id == 1 || id == 2) {
        ui::end_dialog(dlg, 1);
        return 1;
      }
      // With no help topic the command is reported as unhandled.
      if (id == 900) {
        info_dialog* d = shown_info;
        if (d == nullptr || d->help_topic == 0) return 0;
        help_show_topic(dlg, d->help_topic);
        return 1;
      }
      return 0;
    }
    case ui::msg_destroy: window_registry_set(2064, nullptr); return 0;
    default: return 0;
  }
}

}  // namespace

std::string unit_section(int row) {
  char text[32];
  std::snprintf(text, sizeof text, "Unit %d", row + 1);
  return text;
}

std::string measure_section(int row, int measure) {
  char text[48];
  std::snprintf(text, sizeof text, "Unit %d Measure %d", row + 1, measure + 1);
  return text;
}

// The extent shifts the block relative to the trigger at time 0. For 1000 samples, delay -50 and
// 1000 us granted, the extent is 500, so sample 0 lies at (0 + 500 - 1000) x 1000000 / 1000 =
// -500000 ns and sample 999 at 499000 ns. With delay 0 the extent equals the sample count and
// sample 0 lies at 0. Sample count and granted time are raised to at least 1, which keeps the
// divisions defined.
block_times::block_times(int32_t samples, int32_t delay, int32_t granted_us)
    : samples_(std::max(samples, 1)),
      extent_(int64_t(std::ceil(double(samples_) * (double(delay) / 100.0 + 1.0)))),
      granted_ns_(int64_t(std::max(granted_us, 1)) * 1000) {
  const auto time_ns = [&](int64_t j) { return (j + extent_ - samples_) * granted_ns_ / samples_; };
  // Time grows linearly with j, so the largest magnitude is at one of the two ends; a negative
  // delay can make it the first sample.
  const int64_t last_ns = std::max(std::llabs(time_ns(0)), std::llabs(time_ns(samples_ - 1)));
  const block_time_unit unit = block_time_unit_for(last_ns + 1);  // room for the rounding
  units = unit.units;
  ns_per_unit_ = unit.ns_per_unit;
  // Needs ns_per_unit_ from the line above. An interval that rounds to 0 in the chosen unit is
  // raised to 1, so samples keep a nonzero spacing.
  dt = std::max(in_units(granted_ns_), 1);
}

// The argument is still multiplied by the sample count, so that there is one division and one
// rounding at the end. With 1000 samples and 1 ns per unit, 1000000 becomes 1000 units.
int32_t block_times::in_units(int64_t ns_times_samples) const {
  return int32_t(std::llround(double(ns_times_samples) / (double(samples_) * double(ns_per_unit_))));
}

int32_t block_times::at(int64_t j) const { return in_units((j + extent_ - samples_) * granted_ns_); }

void mark_row_lost(int row) {
  if (!converter_row_valid(row)) return;
  int32_t normal = link_normal;
  // Comparison and write are a single atomic step, so a state set by another thread in between is
  // not overwritten. On failure the exchange stores the current state in the local variable, which
  // is then discarded.
  converter_table[row].link_state.compare_exchange_strong(normal, link_lost);
}

binding_profile handle_returning(binding_profile p, const handle_errors& e) {
  p.shape = driver_shape::handle_returning;
  p.error_line = e.open_line;
  p.unit_error_line = e.unit_line;
  p.error_gone = e.gone;
  p.error_could_not_start = e.could_not_start;
  p.error_not_supported = e.not_supported;
  return p;
}

binding::binding(binding_profile profile) : profile_(std::move(profile)) {}

binding::~binding() {
  if (library_) pd::free(library_);
}

void* binding::row_settings(int row) {
  return converter_row_valid(row) ? converter_table[row].settings : nullptr;
}

// ---- the driver ----

int binding::load_driver() {
  // A repeated call costs nothing and shows no message, so operations can call this first without
  // checking.
  if (library_) return 1;
  const pd::load_result r = pd::load(profile_.driver_file);
  platform::trace::line(std::string("driver ") + profile_.driver_file + ": " + r.detail);
  if (!r.lib) {
    error_box(nullptr, lang_format(292, "s", profile_.driver_file));
    return 0;
  }
  // The version first.
  void* info = pd::symbol(r.lib, version_entry());
  char version[32] = {};
  // A profile may ask for more than the buffer holds; the size told to the driver is capped at 32,
  // and the last byte is forced to zero below in case the driver fills the text completely.
  const int16_t version_size = std::min<int16_t>(profile_.version_size, int16_t(sizeof version));
  if (info) read_version(info, version, version_size);
  version[sizeof version - 1] = '\0';
  if (!info || !driver_version_ok(profile_.min_version, version)) {
    pd::free(r.lib);
    if (!info) {
      error_box(main_window, lang_format(291, "ss", version_entry(), profile_.driver_file));
    } else {
      error_box(nullptr, lang_format(356, "s", profile_.driver_file));
    }
    return 0;
  }
  // Addresses are gathered locally and the members set only after every name has resolved. A
  // missing entry therefore leaves the binding in its unloaded state, with no partly filled entry
  // list.
  std::vector<void*> bound;
  for (const char* name : profile_.entries) {
    void* address = pd::symbol(r.lib, name);
    if (!address) {
      pd::free(r.lib);
      error_box(main_window, lang_format(291, "ss", name, profile_.driver_file));
      return 0;
    }
    bound.push_back(address);
  }
  library_ = r.lib;
  entries_ = std::move(bound);
  return 1;
}

// Takes the raw address because entries_ is still empty while the version is checked, so entry()
// would give nullptr here.
void binding::read_version(void* entry, char* out, int16_t size) {
  if (handles()) {
    reinterpret_cast<line_fn>(entry)(0, out, size, 0);
  } else {
    int16_t required = 0;
    reinterpret_cast<info_fn>(entry)(0, out, size, &required, 0);
  }
}

// Any listed unit, free or in use, keeps the library loaded, since its handle belongs to the
// driver. Clearing entries_ makes later wrapper calls fail with 1 instead of jumping into unloaded
// code, and a running asynchronous open is forgotten with the library.
int binding::free_driver() {
  if (!library_) return 0;
  if (!units_.empty()) return 1;
  pd::free(library_);
  library_ = nullptr;
  entries_.clear();
  async_running_ = false;
  return 0;
}

void binding::driver_error(uint32_t status) {
  // The last error is read from the driver itself, so this must run before free_driver; after
  // unloading, the information line would be empty and the code would read as 0.
  if (handles()) status = last_error(0);
  const std::string head = lang_text(296);
  std::string text;
  if (status == profile_.error_could_not_start) {
    text = head + ": " + lang_text(298);
  } else if (status == profile_.error_not_supported) {
    text = head + ": " + lang_text(299);
  } else {
    char number[16];
    std::snprintf(number, sizeof number, "%u", unsigned(status));
    text = head + ": " + lang_text(297) + " " + number + "\n\n" + lang_text(352);
  }
  error_box(nullptr, text);
}

// The handle-returning call's own result is dropped: status_ok there means that the entry was
// bound, not that text was delivered. Callers judge by the text.
uint32_t binding::driver_info(int16_t handle, char* out, int16_t size, int32_t line) {
  if (handles()) {
    auto f = entry<line_fn>(e_info);
    if (!f) return 1;
    f(handle, out, size, int16_t(line));
    return status_ok;
  }
  auto f = entry<info_fn>(e_info);
  int16_t required = 0;
  return f ? f(handle, out, size, &required, line) : 1;
}

uint32_t binding::last_error(int16_t handle) {
  return uint32_t(std::strtoul(info_line(handle, profile_.error_line).c_str(), nullptr, 10));
}

// Text that does not start with a number, including an empty line, converts to code 0 before the
// comparison.
bool binding::unit_gone(int16_t handle) {
  return uint32_t(std::strtoul(info_line(handle, profile_.unit_error_line).c_str(), nullptr, 10)) ==
         profile_.error_gone;
}

uint32_t binding::driver_open(int16_t& handle) {
  handle = 0;
  if (handles()) {
    auto f = entry<open_handle_fn>(e_open);
    if (!f) return 1;
    handle = f();
    // Handle 0 also counts as success: it means that no unit is left, so callers must check the
    // handle as well as the status.
    return handle >= 0 ? status_ok : call_failed;
  }
  auto f = entry<open_fn>(e_open);
  return f ? f(&handle) : 1;
}

uint32_t binding::driver_open_async(int16_t& started) {
  started = 0;
  if (handles()) {
    auto f = entry<open_handle_fn>(e_open_async);
    if (!f) return 1;
    const int16_t r = f();
    if (r == -1) return call_failed;
    // Any result other than -1 and 0 is normalized to 1; 0 means that no open was started, which
    // is a success and not an error.
    started = r != 0 ? 1 : 0;
    return status_ok;
  }
  auto f = entry<open_fn>(e_open_async);
  return f ? f(&started) : 1;
}

uint32_t binding::driver_open_progress(int16_t& handle, int16_t& percent, int16_t& complete) {
  handle = percent = complete = 0;
  if (handles()) {
    auto f = entry<progress_handle_fn>(e_open_progress);
    if (!f) return 1;
    const int16_t r = f(&handle, &percent);
    // 0 means still running and 1 finished, which maps directly onto complete. A finished open can
    // still carry handle 0 when no unit was found. Other values, such as 2, become
    // call_unexpected.
    if (r == 0 || r == 1) {
      complete = r;
      return status_ok;
    }
    return r == -1 ? call_failed : call_unexpected;
  }
  auto f = entry<progress_fn>(e_open_progress);
  return f ? f(&handle, &percent, &complete) : 1;
}

void binding::driver_close(int16_t handle) {
  if (auto f = entry<close_fn>(e_close)) f(handle);
}

std::string binding::info_line(int16_t handle, int32_t line) {
  // The zeroed buffer makes a failed or unbound call yield an empty string. At most 79 characters
  // are returned.
  char text[80] = {};
  driver_info(handle, text, int16_t(sizeof text), line);
  text[sizeof text - 1] = '\0';
  return text;
}

// ---- the unit list ----

int binding::free_unit_count() const {
  int n = 0;
  for (const enumerated_unit& u : units_) n += u.in_use == 0;
  return n;
}

// The countdown runs on free entries alone, because the in_use test comes first. With in_use
// values 1, 0, 0 and i = 1, position 1 lowers i to 0 and position 2 is returned.
int binding::free_unit_index(int i) const {
  if (i < 0) return -1;
  for (size_t k = 0; k < units_.size(); ++k)
    if (units_[k].in_use == 0 && i-- == 0) return int(k);
  return -1;
}

// The unit must still be open, since its serial is read through the handle. A row of -1 marks it
// as unattached, which keep_units relies on.
void binding::append_unit(int16_t handle, std::vector<enumerated_unit>& list, int32_t type_code) {
  enumerated_unit u;
  u.handle = uint16_t(handle);
  u.type_code = type_code != 0 ? type_code : profile_.type_code;
  copy_text(u.serial, sizeof u.serial, info_line(handle, 4));
  u.row = -1;
  u.in_use = 0;
  unit_found(handle);
  list.push_back(u);
}

// Adds to the units already listed, so the result includes free units from earlier calls. If
// nothing at all is listed, the driver is unloaded again.
int binding::count_units() {
  if (!load_driver()) return 0;
  for (int n = 0; n < max_units_per_attempt; ++n) {
    int16_t handle = 0;
    const uint32_t status = driver_open(handle);
    // The handle decides, not the status: 0 ends the search quietly, while a negative one also
    // shows the driver's error. Units found before a failure stay listed.
    if (handle < 1) {
      if (handle < 0) driver_error(status);
      break;
    }
    append_unit(handle, units_);
  }
  free_driver();
  return free_unit_count();
}

// Each call either starts an open or polls the running one, with async_running_ remembering which.
// It returns 0 to be called again, 1 when the search has ended and -1 on failure. For one unit the
// calls go: start, polls, completion with a handle (count up by one), start again, then 1 once
// nothing starts or the open completes with handle 0.
int binding::enum_step(int16_t* percent, int32_t* count) {
  int16_t dummy_percent = 0;
  int32_t dummy_count = 0;
  if (!percent) percent = &dummy_percent;
  if (!count) count = &dummy_count;
  if (!async_running_) {
    *percent = 0;
    *count = free_unit_count();
    if (!load_driver()) return -1;
    int16_t started = 0;
    const uint32_t status = driver_open_async(started);
    if (status != status_ok) {
      driver_error(status);
      free_driver();
      return -1;
    }
    if (!started) {
      free_driver();
      return 1;
    }
    async_running_ = true;
    return 0;
  }
  int16_t handle = 0, progress = 0, complete = 0;
  const uint32_t status = driver_open_progress(handle, progress, complete);
  *percent = progress;
  *count = free_unit_count();
  if (status == status_ok) {
    if (!complete) {
      // The caller polls in a tight loop: give the open a moment per poll.
      platform::clock::sleep_ms(poll_pause_ms);
      return 0;
    }
    // Cleared before the handle is looked at, so the next call starts the open for the next unit.
    async_running_ = false;
    if (handle == 0) {
      // No unit left: the search has ended, and an empty list frees the driver.
      *percent = 0;
      free_driver();
      return 1;
    }
    if (handle < 0) return -1;
    append_unit(handle, units_);
    *count = free_unit_count();
    return 0;
  }
  // The status-returning shape reports an open that is not running; the
  // handle-returning shape a failed progress (an answer it does not give
  // ends the search silently).
  if (status == status_no_open_running || (handles() && status == call_failed)) {
    // The message comes before unloading, since a handle-returning driver is asked for its last
    // error.
    driver_error(status);
    async_running_ = false;
    free_driver();
    return -1;
  }
  // Other statuses leave async_running_ set, so a further call polls again rather than starting a
  // new open.
  return -1;
}

int binding::unit_serial(int index, char* out, int size) {
  const int k = free_unit_index(index);
  if (k < 0) return 0;
  // At most 80 bytes are written, terminator included, even if the caller's buffer is larger. When
  // there is no such unit, the buffer is left as it was.
  copy_text(out, size < 80 ? size : 80, units_[size_t(k)].serial);
  return 1;
}

// The row is not checked here, so callers must pass a valid one. For a status-returning driver the
// link state plays no part.
bool binding::row_unit_held(int row) const {
  const converter_row& r = converter_table[row];
  return library_ && r.port != 0 && (!handles() || r.link_state == link_normal);
}

void binding::release_row_unit(int row) {
  if (row_unit_held(row)) driver_close(int16_t(converter_table[row].port));
}

int binding::variant_of_line(const std::string& line3) const {
  if (profile_.numbered_variants) {
    char* end = nullptr;
    const long code = std::strtol(line3.c_str(), &end, 10);
    // No digits were consumed, so the line is not a number. Otherwise trailing text is ignored:
    // "12 x" reads as 12, which still has to be among the profile's variants.
    if (end == line3.c_str()) return 0;
    for (const variant_entry& v : profile_.variants)
      if (v.code == code) return v.code;
    return 0;
  }
  for (const variant_entry& v : profile_.variants)
    if (line3 == v.line3) return v.code;
  return 0;
}

int binding::variant_name(int variant, char* out, int size) {
  for (const variant_entry& v : profile_.variants)
    if (v.code == variant) {
      copy_text(out, size, lang_text(v.name_id));
      return 1;
    }
  // An unknown variant still gets a text, which open_unit shows as its error message.
  copy_text(out, size, lang_text(293));
  return 0;
}

int binding::unit_variant(int index, char* out, int size) {
  const int k = free_unit_index(index);
  if (k < 0) {
    copy_text(out, size, "");
    return -1;
  }
  const int variant = variant_of_line(info_line(int16_t(units_[size_t(k)].handle), 3));
  variant_name(variant, out, size);
  return variant;
}

int binding::open_unit(int index, int row, int drop_rest) {
  if (!converter_row_valid(row) || index < 0 || index >= free_unit_count()) return 0;
  char text[256] = {};
  const int variant = unit_variant(index, text, sizeof text);
  if (variant <= 0) {
    error_box(main_window, text);
    return 0;
  }
  enumerated_unit& u = units_[size_t(free_unit_index(index))];
  converter_row& r = converter_table[row];
  r.port = u.handle;
  r.type_code = u.type_code;
  copy_text(r.serial, sizeof r.serial, u.serial);
  r.status_text[0] = '\0';
  r.variant = variant;
  // The row link has to be set before keep_units runs below, or the unit just opened would be
  // dropped with the rest.
  u.row = row;
  r.reconnect_proc = reconnect_proc();
  // A row opened again gives up its former record first, as the new variant may need a different
  // one. unit_attached comes after both the handle and the new record are in place.
  if (r.settings) delete_settings(r.settings);
  r.settings = new_settings(variant);
  unit_attached(row);
  if (r.is_open) {
    load_row_settings(row);
  } else {
    r.is_open = 1;
  }
  // Without drop_rest the unit keeps in_use 0 and still counts as free until keep_units is called.
  // Dropping erases list entries, so the reference u must not be used afterwards.
  if (drop_rest) keep_units(true);
  return 1;
}

void binding::keep_units(bool drop_now) {
  for (enumerated_unit& u : units_)
    if (u.row != -1) u.in_use = 1;
  if (drop_now) drop_units();
}

void binding::drop_units() {
  // Each erase moves the later entries down, so the first free position is looked up afresh
  // instead of stepping an index.
  for (int k = free_unit_index(0); k >= 0; k = free_unit_index(0)) {
    if (library_) driver_close(int16_t(units_[size_t(k)].handle));
    units_.erase(units_.begin() + k);
  }
  free_driver();
}

void binding::close(int row) {
  if (!converter_row_valid(row)) return;
  converter_row& r = converter_table[row];
  if (r.settings) {
    // reset works on the row's parameters and running state, so it comes before the settings
    // record is deleted.
    reset(row);
    delete_settings(r.settings);
    r.settings = nullptr;
  }
  if (r.is_open) {
    // Must precede the clearing of port, from which the handle is taken. The list entry goes next,
    // so that free_driver at the end can unload after the last unit.
    release_row_unit(row);
    for (size_t k = 0; k < units_.size(); ++k)
      if (units_[k].row == row) {
        units_.erase(units_.begin() + long(k));
        break;
      }
    r.port = 0;
    r.is_open = 0;
    r.serial[0] = '\0';
  }
  free_driver();
}

std::string binding::unit_info_text(int16_t handle) {
  std::string text;
  if (handle == 0 || !library_) return text;
  static const int order[6] = {0, 2, 1, 3, 4, 5};
  for (int i = 0; i < 6; ++i) {
    text += lang_text(501 + i) + ": " + info_line(handle, order[i]);
    if (i < 5) text += "\n\r";
  }
  return text;
}

int binding::unit_info(hwnd owner, int index, int row) {
  int16_t handle = 0;
  // An index just past the free units stands for the unit of the given row. With two free units, 0
  // and 1 select those and 2 selects the row's own.
  if (index == free_unit_count()) {
    handle = converter_row_valid(row) ? int16_t(converter_table[row].port) : 0;
    if (handle == 0) {
      lang_message_box(owner, 450, caption().c_str(), ui::mb_ok | ui::mb_iconwarning);
      return 0;
    }
  } else {
    const int k = free_unit_index(index);
    if (k >= 0) handle = int16_t(units_[size_t(k)].handle);
  }
  info_dialog d{unit_info_text(handle), profile_.help_topic};
  // The dialog data lives on this stack frame, so the pointer is put back as soon as the modal
  // call returns.
  info_dialog* outer = shown_info;
  shown_info = &d;
  const int result = int(lang_dialog_box(owner, info_proc, 2064));
  shown_info = outer;
  return result;
}

// Does nothing for a row without a settings record. Running marks are cleared before the handle is
// closed. The list entry stays, so reconnect can give it a new handle, and link_closed keeps close
// from closing a handle-returning driver's unit a second time.
void binding::disconnect(int row) {
  if (!row_settings(row)) return;
  converter_row& r = converter_table[row];
  stop_marks(row);
  if (r.port != 0 && library_) driver_close(int16_t(r.port));
  r.link_state = link_closed;
}

// Answers the profile's product id, or -1 for any product, and returns 1 once the row has its unit
// again. Failures while searching show no driver-error message; they end the search, and the
// candidates collected so far are still examined.
int32_t binding::reconnect(converter_row* table, int row, hwnd progress, int product_id) {
  if (product_id != profile_.product_id && product_id != -1) return 0;
  if (table == nullptr || row < 0 || row >= converter_rows) return 0;
  const bool loaded_here = !library_;
  if (!load_driver()) return 0;
  converter_row& r = table[row];
  if (!is_own_type(r.type_code)) return 0;

  // Open units until the row's serial comes or no unit is left; the others
  // are closed after the search, so that each is opened only once.
  std::vector<enumerated_unit> candidates;
  auto matches = [&](const enumerated_unit& u) { return std::strcmp(u.serial, r.serial) == 0; };
  // Checking the newest candidate is enough, because the test runs again after each one is added.
  auto found = [&] { return !candidates.empty() && matches(candidates.back()); };
  if (windows_above_4()) {
    for (int n = 0; n < max_units_per_attempt && !found(); ++n) {
      int16_t started = 0;
      if (driver_open_async(started) != status_ok || !started) break;
      int16_t handle = 0, percent = 0, complete = 0;
      uint32_t status = status_ok;
      for (;;) {
        status = driver_open_progress(handle, percent, complete);
        if (status != status_ok || complete) break;
        if (progress) ui::send_message(progress, msg_progress_position, ui::wparam(percent), 0);
        platform::clock::sleep_ms(200);
      }
      if (status != status_ok) break;
      // Shows the final percentage for half a second before the bar returns to 0 for the next
      // unit.
      if (progress) ui::send_message(progress, msg_progress_position, ui::wparam(percent), 0);
      platform::clock::sleep_ms(500);
      if (progress) ui::send_message(progress, msg_progress_position, 0, 0);
      if (handle < 1) break;
      append_unit(handle, candidates);
    }
  } else {
    for (int n = 0; n < max_units_per_attempt && !found(); ++n) {
      int16_t handle = 0;
      if (driver_open(handle) != status_ok || handle < 1) break;
      append_unit(handle, candidates);
    }
  }
  const enumerated_unit* match = nullptr;
  for (const enumerated_unit& u : candidates) {
    // The first match stays open; every other candidate is closed, even a second one with the same
    // serial, because none of them enters units_.
    if (!match && matches(u)) {
      match = &u;
    } else {
      driver_close(int16_t(u.handle));
    }
  }
  if (!match) return 0;

  r.port = match->handle;
  bool listed = false;
  for (enumerated_unit& u : units_)
    if (u.row == row) {
      // The row's earlier entry holds a handle from before the loss, so it takes the new one
      // instead of gaining a duplicate.
      u.handle = match->handle;
      listed = true;
    }
  if (!listed) {
    enumerated_unit u = *match;
    u.row = row;
    // Marked as in use at once, so that drop_units does not close the reconnected unit as a free
    // one.
    u.in_use = 1;
    units_.push_back(u);
  }
  // Runs after the new handle is in the row, so that the binding can read the unit through it.
  if (r.settings) unit_attached(row);
  r.is_open = 1;
  if (units_.empty() && loaded_here) free_driver();
  return 1;
}

// Creates the record alone: no driver is loaded and no row is changed.
void* binding::create_offline(int variant) { return new_settings(variant); }

}  // namespace enumerated
