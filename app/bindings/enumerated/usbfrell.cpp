/*
 * Drives a USB thermocouple unit through its driver library and stores its readings in the
 * parameters assigned to its channels. One frame object supplies the driver entries and the calls
 * specific to this unit, while each converter row of this type keeps its own settings record.
 * Loading, the dialogs and a reset only edit that record and raise its changed flag;
 * usbfrell_device_request later sees the flag, stops the unit, sends mains and channel settings
 * and starts it again. With the flag down, a request polls the cycle count and stores readings
 * when the count has moved. A unit that stops answering is marked lost, and the next request then
 * stores invalid readings.
 */
#include "app/bindings/enumerated/usbfrell.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/bindings/classic/serial_binding.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/sampling.h"
#include "drivers/outside/usbfrell.h"
#include "platform/bytes/bytes.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace {

namespace ui = platform::ui;
namespace uf = usbfrell_driver;
namespace sb = serial_binding;

// ---- the driver's entries, in binding order: the frame's five unit calls
// first, then the rest as the driver is bound ----
enum entry : size_t {
  // The values count from 0 and serve as positions in entry_names, so the two lists must keep the
  // same order: e_stop is 12 and entry_names[12] is "usb_frell_stop". Adding or moving an entry in
  // one list alone would bind calls to the wrong function.
  e_info2, e_open, e_open_async, e_open_progress, e_close, e_info, e_formatted_info, e_last_error,
  e_min_interval, e_set_channel_new, e_set_mains, e_run_new, e_stop, e_get_temp, e_legacy_run,
  e_legacy_set_channel, e_legacy_get_temp, e_legacy_get_float, e_legacy_get_cold_junction,
  e_legacy_driver_version, e_legacy_version, e_legacy_get_cycle,
};
const char* const entry_names[] = {
    "usb_frell_get_unit_info2",          "usb_frell_open_unit",          "usb_frell_open_unit_async",
    "usb_frell_open_unit_progress",      "usb_frell_close_unit",         "usb_frell_get_unit_info",
    "usb_frell_get_formatted_info",      "usb_frell_get_last_error",     "usb_frell_get_minimum_interval_ms",
    "usb_frell_set_channel",             "usb_frell_set_mains",          "usb_frell_run",
    "usb_frell_stop",                    "usb_frell_get_temp",           "usb_frell_legacy_run",
    "usb_frell_legacy_set_channel",      "usb_frell_legacy_get_temp",    "usb_frell_legacy_get_float",
    "usb_frell_legacy_get_cold_junction", "usb_frell_legacy_get_driver_version", "usb_frell_legacy_get_version",
    "usb_frell_legacy_get_cycle",
};

// Stored for each enabled channel while the row's link is not normal, so old values do not stay on
// show as if they were current.
constexpr float reading_invalid = -1e30f;
// The driver's last errors with texts of their own.
constexpr uint32_t error_not_supported = 1;
constexpr uint32_t error_not_installed = 4;
// The length of the status dialog's text.
constexpr int16_t formatted_info_size = 400;

enumerated::binding_profile usbfrell_profile() {
  enumerated::binding_profile p = enumerated::handle_returning(
      {usbfrell_type_code, uf::file_name, uf::min_version, {std::begin(entry_names), std::end(entry_names)},
       {{"3", uf::variant_known, 803}}, uf::product_id, 127},
      // The driver gives its errors through an entry of its own (below),
      // never through a line; 1 is the system not supported.
      {0, 0, uint32_t(uf::error_not_answering), 0xFFFFFFFFu, error_not_supported});
  p.numbered_variants = true;
  return p;
}

// Adds this driver's own calls to the shared binding. Entries are looked up at each call and
// tested before use, so a driver that is not loaded yields a zero, false or empty result, or no
// action, instead of a call through a null pointer.
class usbfrell_frame final : public enumerated::binding {
 public:
  usbfrell_frame() : binding(usbfrell_profile()) {}

  void* new_settings(int32_t variant) override {
    auto* s = new usbfrell_settings;
    s->variant = variant;
    return s;
  }
  // The record travels as void*, so it has to be cast back to the type new_settings allocated
  // before it is deleted.
  void delete_settings(void* settings) override { delete static_cast<usbfrell_settings*>(settings); }
  void load_row_settings(int row) override;
  void reset(int row) override { usbfrell_device_reset(row); }
  // Clearing running as well as raising changed makes the next request skip the stop call and go
  // straight to configuring and starting the unit.
  void stop_marks(int row) override {
    if (usbfrell_settings* s = usbfrell_record(row)) {
      s->running = 0;
      s->changed = 1;
    }
  }
  reconnect_procedure reconnect_proc() const override { return usbfrell_device_reconnect; }

  // The version is the text at byte 2 of the driver's information record.
  const char* version_entry() const override { return "usb_frell_get_unit_info"; }
  // Asks with handle 0, so no unit needs to be open. The output is emptied before the call, and a
  // failed call therefore leaves an empty string.
  void read_version(void* entry, char* out, int16_t size) override {
    uint8_t record[uf::record_size] = {};
    if (size <= 0) return;
    out[0] = '\0';
    // The record's first two bytes carry its own size and must be filled in before the driver is
    // called.
    platform::bytes::put_u16(record, uf::record_size);
    if (!reinterpret_cast<usbfrell_get_unit_info_fn>(entry)(0, record)) return;
    copy_field(record, uf::record_version, uf::record_variant, out, size);
  }

  // Line 3 (the variant) comes from the unit's information record, every
  // other line from the driver's lines.
  uint32_t driver_info(int16_t handle, char* out, int16_t size, int32_t line) override {
    // A failed record read returns 1 with the text already emptied; on success the signed 16-bit
    // variant is written as decimal text.
    if (line != 3) return binding::driver_info(handle, out, size, line);
    if (out && size > 0) out[0] = '\0';
    uint8_t record[uf::record_size] = {};
    if (!unit_record(handle, record)) return 1;
    std::snprintf(out, size_t(size), "%d", int(platform::bytes::get_i16(record + uf::record_variant)));
    return enumerated::status_ok;
  }

  uint32_t last_error(int16_t handle) override {
    auto f = entry<usbfrell_get_last_error_fn>(e_last_error);
    // The cast through uint16_t prevents sign extension: a driver result of -1 becomes 65535, not
    // 4294967295. A missing entry reads as 0.
    return f ? uint32_t(uint16_t(f(handle))) : 0;
  }

  void driver_error(uint32_t status) override {
    // Handle 0 asks for the error of a call made without a unit. A driver that is not installed
    // gets a message naming its file; other errors go to the shared message.
    if (last_error(0) == error_not_installed) {
      ui::message_box(nullptr, lang_text(296) + ": " + lang_format(353, "s", uf::file_name), lang_text(23),
                      ui::mb_ok | ui::mb_iconerror);
      return;
    }
    binding::driver_error(status);
  }

  std::string unit_info_text(int16_t handle) override {
    auto f = entry<usbfrell_get_formatted_info_fn>(e_formatted_info);
    if (handle == 0 || !f) return {};
    // One byte longer than the size told to the driver, so the terminator written at index 400
    // fits even if the driver fills all 400 characters.
    char text[formatted_info_size + 1] = {};
    f(handle, text, formatted_info_size);
    text[formatted_info_size] = '\0';
    return text;
  }

  // ---- the sampling calls; a failure (0) when not loaded ----
  bool unit_record(int16_t handle, uint8_t* record) {
    // The caller's buffer must hold uf::record_size bytes, as it is cleared to that length before
    // the driver fills it.
    auto f = entry<usbfrell_get_unit_info_fn>(e_info);
    if (!f) return false;
    std::memset(record, 0, uf::record_size);
    platform::bytes::put_u16(record, uf::record_size);
    return f(handle, record) != 0;
  }
  void set_mains(int16_t h, bool sixty) {
    if (auto f = entry<usbfrell_set_mains_fn>(e_set_mains)) f(h, sixty ? 1 : 0);
  }
  void stop(int16_t h) {
    if (auto f = entry<usbfrell_stop_fn>(e_stop)) f(h);
  }
  void set_channel(int16_t h, int channel, char type, int16_t factor) {
    if (auto f = entry<usbfrell_legacy_set_channel_fn>(e_legacy_set_channel)) f(h, int16_t(channel), type, factor, 0, 0);
  }
  bool run(int16_t h) {
    auto f = entry<usbfrell_legacy_run_fn>(e_legacy_run);
    return f && f(h) != 0;
  }
  bool cycle(int16_t h, int32_t& n) {
    auto f = entry<usbfrell_legacy_get_cycle_fn>(e_legacy_get_cycle);
    // Zeroed before the call so that the caller never reads an uninitialised count when the entry
    // is missing; value() does the same for its reading.
    n = 0;
    return f && f(h, &n) != 0;
  }
  bool value(int16_t h, float& v, int channel, bool filtered) {
    auto f = entry<usbfrell_legacy_get_float_fn>(e_legacy_get_float);
    v = 0;
    return f && f(h, &v, int16_t(channel), filtered ? 1 : 0) != 0;
  }
  // Reads the driver's last error, so it must follow directly on the call being judged; another
  // driver call in between could replace that error.
  bool gone(int16_t h) { return last_error(h) == uint32_t(uf::error_not_answering); }

 private:
  static void copy_field(const uint8_t* record, int from, int to, char* out, int16_t size) {
    int n = 0;
    // Stops at a zero byte, at the end of the field or when one byte of room is left. With size 5
    // at most four characters are copied. The caller must ensure a size of at least 1, because the
    // terminator is written unconditionally.
    for (int i = from; i < to && n + 1 < size && record[i]; ++i) out[n++] = char(record[i]);
    out[n] = '\0';
  }
};

usbfrell_frame& frame() {
  // Built on first use and shared by all rows, so nothing that belongs to a single row may be kept
  // in it.
  static usbfrell_frame f;
  return f;
}

// The row's port field holds the driver's handle for the open unit.
int16_t handle_of(int row) { return int16_t(converter_table[row].port); }
void mark_lost(int row) { converter_table[row].link_state = link_lost; }

// ---- the thermocouple types ----

struct tc_type {
  // Both ranges are written out, so changing the temperature unit selects a range and needs no
  // conversion of limits.
  char letter;
  int name_id;
  param_range celsius, fahrenheit;
};
// The dialog fills its type list in this order and uses the selected position as an index here, so
// the order of the rows is also the order on screen. Fahrenheit limits are the Celsius ones
// converted, as in 1820 * 1.8 + 32 = 3308 for B. X is a voltage and has the same range in both
// columns.
const tc_type types[] = {
    {'B', 14, sb::make_range("\xB0" "C", 7, 2, 20, 1820), sb::make_range("\xB0" "F", 7, 2, 68, 3308)},
    {'E', 15, sb::make_range("\xB0" "C", 7, 2, -270, 1000), sb::make_range("\xB0" "F", 7, 2, -454, 1832)},
    {'J', 16, sb::make_range("\xB0" "C", 7, 2, -210, 1200), sb::make_range("\xB0" "F", 7, 2, -346, 2192)},
    {'K', 17, sb::make_range("\xB0" "C", 7, 2, -270, 1370), sb::make_range("\xB0" "F", 7, 2, -454, 2498)},
    {'N', 18, sb::make_range("\xB0" "C", 7, 2, -270, 1300), sb::make_range("\xB0" "F", 7, 2, -454, 2372)},
    {'R', 19, sb::make_range("\xB0" "C", 7, 2, -50, 1760), sb::make_range("\xB0" "F", 7, 2, -58, 3200)},
    {'S', 20, sb::make_range("\xB0" "C", 7, 2, -50, 1760), sb::make_range("\xB0" "F", 7, 2, -58, 3200)},
    {'T', 21, sb::make_range("\xB0" "C", 7, 2, -270, 400), sb::make_range("\xB0" "F", 7, 2, -454, 752)},
    {'X', 382, sb::make_range("mV", 7, 3, -78.125f, 78.125f), sb::make_range("mV", 7, 3, -78.125f, 78.125f)},
};
constexpr int type_count = int(sizeof types / sizeof types[0]);

// Gives -1 for a letter not in the table; callers use that both to reject a letter and to fall
// back to a default.
int type_row(char letter) {
  for (int i = 0; i < type_count; ++i)
    if (types[i].letter == letter) return i;
  return -1;
}

// The letter a channel is configured with: a space for a channel not used.
char configured_letter(const usbfrell_channel& c) { return c.enabled ? c.type : ' '; }

}  // namespace

enumerated::binding& usbfrell_binding() { return frame(); }

usbfrell_settings* usbfrell_record(int row) {
  // The type code has to be checked before the cast below, because the settings of a row of
  // another type are a different structure. Callers use the null result to pass over such rows.
  if (!converter_row_valid(row) || converter_table[row].type_code != usbfrell_type_code) return nullptr;
  return static_cast<usbfrell_settings*>(converter_table[row].settings);
}

bool usbfrell_range(int channel, char type, param_range& out) {
  // Channel 0 has a fixed temperature range and its type letter is ignored. For the other channels
  // an unknown letter returns false and leaves out unchanged.
  if (channel == 0) {
    out = prefs.fahrenheit ? sb::make_range("\xB0" "F", 6, 2, 23, 158) : sb::make_range("\xB0" "C", 5, 2, -5, 70);
    return true;
  }
  const int t = type_row(type);
  if (t < 0) return false;
  out = prefs.fahrenheit ? types[t].fahrenheit : types[t].celsius;
  return true;
}

int16_t usbfrell_typed_factor(const char* text, bool& valid) {
  valid = false;
  if (!text) return usbfrell_min_factor;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  while (end && *end == ' ') ++end;
  // Text without digits leaves end at the start, and trailing characters other than spaces leave
  // it before the terminator; both are invalid. "12 " is accepted as 12, "12a" is not.
  if (end == text || !end || *end != '\0') return usbfrell_min_factor;
  valid = true;
  // A number out of range still counts as valid and is clamped. The clamp comes before the
  // narrowing: 70000 cast directly to 16 bits would wrap to 4464.
  return int16_t(std::clamp<long>(v, usbfrell_min_factor, usbfrell_max_factor));
}

// ---- the binding's operations ----

int usbfrell_device_count_units() { return frame().count_units(); }
int usbfrell_device_enum_step(int16_t* progress, int32_t* count) { return frame().enum_step(progress, count); }
int usbfrell_device_unit_serial(int index, char* out, int size) { return frame().unit_serial(index, out, size); }
int usbfrell_device_unit_variant(int index, char* out, int size) { return frame().unit_variant(index, out, size); }
int usbfrell_device_variant_name(int variant, char* out) { return frame().variant_name(variant, out); }
int usbfrell_device_open_unit(int index, int row, int drop_rest) { return frame().open_unit(index, row, drop_rest); }
void usbfrell_device_keep_units(uint8_t drop_now) { frame().keep_units(drop_now != 0); }
void usbfrell_device_drop_units() { frame().drop_units(); }
int usbfrell_device_unit_info(hwnd owner, int index, int row) { return frame().unit_info(owner, index, row); }
void usbfrell_device_disconnect(int row) { frame().disconnect(row); }
void* usbfrell_device_create_offline(int variant) { return frame().create_offline(variant); }
int32_t usbfrell_device_reconnect(converter_row* table, int row, hwnd progress, int product_id) {
  return frame().reconnect(table, row, progress, product_id);
}

void usbfrell_device_close(int row) {
  // A unit the row still holds is stopped before the frame closes it.
  if (usbfrell_record(row) && converter_table[row].is_open && converter_table[row].port != 0 &&
      converter_table[row].link_state == link_normal)
    frame().stop(handle_of(row));
  frame().close(row);
}

void usbfrell_device_reset(int row) {
  usbfrell_settings* s = usbfrell_record(row);
  if (!s) return;
  // The next request finds changed raised and sends the channels again, now as unused. Type,
  // filter and factor stay in the record; only the enabled mark and the parameter number are
  // cleared.
  s->running = 0;
  s->changed = 1;
  for (usbfrell_channel& c : s->channel) {
    if (!c.enabled) continue;
    // The number is cleared right after the parameter is deleted, so the record does not keep
    // pointing at a parameter that no longer exists.
    param_delete(c.param_no);
    c.param_no = 0;
    c.enabled = 0;
  }
}

// Each call does one of three things: stores invalid readings while the link is down, sends the
// configuration if it changed, or polls for a new cycle. A call that configures the unit reads no
// values.
void usbfrell_device_request(int row) {
  usbfrell_settings* s = usbfrell_record(row);
  if (!s) return;
  usbfrell_frame& f = frame();
  if (converter_table[row].link_state != link_normal) {
    // Raising changed here means the first request after the link returns configures and starts
    // the unit from the beginning. The cleared cycle number belongs to that fresh start.
    s->running = 0;
    s->changed = 1;
    s->last_cycle = 0;
    for (const usbfrell_channel& c : s->channel)
      if (c.enabled) param_store_reading(c.param_no, reading_invalid, 0);
    return;
  }
  const int16_t h = handle_of(row);
  if (s->changed) {
    // The unit is stopped before its mains and channel settings are sent, and only if this record
    // says it was started.
    if (s->running) f.stop(h);
    s->running = 0;
    s->changed = 0;
    f.set_mains(h, s->mains60 != 0);
    // Disabled channels are sent too, with a space as their letter; leaving them out would not
    // tell the unit that a channel has been switched off.
    for (int c = 0; c < usbfrell_channels; ++c) {
      const usbfrell_channel& ch = s->channel[c];
      // A channel whose filter is off is configured with factor 1.
      f.set_channel(h, c, configured_letter(ch), ch.filter ? ch.factor : 1);
    }
    s->running = f.run(h) ? 1 : 0;
    // Only the link state changes here. The invalid readings follow at the next request, which
    // takes the first branch.
    if (!s->running && f.gone(h)) mark_lost(row);
    return;
  }
  int32_t n = 0;
  f.cycle(h, n);
  // The link is judged by the driver's last error before the count is used, so a unit that has
  // gone is not mistaken for one with a new cycle.
  if (f.gone(h)) {
    mark_lost(row);
    return;
  }
  // Any difference counts as a new cycle, not only a higher number, so a count that starts again
  // from a low value is still noticed.
  if (n == s->last_cycle) return;  // no new cycle since the last readings
  s->last_cycle = n;
  for (int c = 0; c < usbfrell_channels; ++c) {
    const usbfrell_channel& ch = s->channel[c];
    if (!ch.enabled) continue;
    float v = 0;
    f.value(h, v, c, ch.filter != 0);
    // Checked before storing, so the value of a failed read is not kept for this channel. Channels
    // earlier in the loop have already stored theirs.
    if (f.gone(h)) {
      mark_lost(row);
      return;
    }
    // Readings are converted from Celsius, so 100 becomes 212. X is in millivolts and is left as
    // it is, and a NaN is passed on unconverted.
    if (configured_letter(ch) != 'X' && prefs.fahrenheit && !std::isnan(v)) v = v * 1.8f + 32;
    param_store_reading(ch.param_no, v, 0);
  }
}

// Sets the ranges again from the current temperature preference. Readings follow that preference
// as they are stored, so the ranges must be brought into line when it changes; for K the upper
// limit goes from 1370 to 2498.
void usbfrell_device_update_units() {
  for (int r = 0; r < converter_rows; ++r) {
    usbfrell_settings* s = usbfrell_record(r);
    if (!s) continue;
    for (int c = 0; c < usbfrell_channels; ++c) {
      const usbfrell_channel& ch = s->channel[c];
      param_range range;
      if (ch.enabled && usbfrell_range(c, ch.type, range)) param_set_range(ch.param_no, 0, range);
    }
  }
}

// ---- settings ----

namespace {

// Fills a record that already exists and does nothing for a row of another type. Missing keys give
// a disabled K channel without filter or parameter, on 50 Hz mains.
void load_row(int row) {
  usbfrell_settings* s = usbfrell_record(row);
  if (!s) return;
  const std::string unit = sb::unit_section(row);
  s->mains60 = profile_read_bool(unit.c_str(), "Mains60Hz", false) ? 1 : 0;
  for (int c = 0; c < usbfrell_channels; ++c) {
    const std::string sec = sb::channel_section(row, c);
    const char* k = sec.c_str();
    usbfrell_channel& ch = s->channel[c];
    ch.enabled = profile_read_bool(k, "Enabled", false) ? 1 : 0;
    // A letter that names no type reads as the new record's "K".
    const std::string letter = profile_read_text(k, "TCType", "K");
    ch.type = letter.size() == 1 && type_row(letter[0]) >= 0 ? letter[0] : 'K';
    ch.filter = profile_read_bool(k, "FilterEnabled", false) ? 1 : 0;
    ch.factor = int16_t(sb::read_clamped(k, "FilterFactor", 1, 1, usbfrell_max_factor));
    // A parameter number outside the table reads as none.
    const int32_t param = profile_read_long(k, "ParamNo", 0);
    ch.param_no = param >= 1 && param <= 250 ? param : 0;
  }
  // The unit may still be running on older settings, so the loaded ones are marked to be sent at
  // the next request.
  s->changed = 1;
}

}  // namespace

void usbfrell_frame::load_row_settings(int) {
  // The row argument is ignored: the records of all rows of this type are read again, which
  // replaces values in them that were not saved.
  for (int r = 0; r < converter_rows; ++r) load_row(r);
}

void usbfrell_device_load_settings() {
  frame().keep_units(false);
  for (int r = 0; r < converter_rows; ++r) load_row(r);
}

// Sections and key names must match those in load_row, or a setting falls back to its default at
// the next load. Disabled channels are written as well, so their type and filter survive.
void usbfrell_device_save_settings() {
  for (int r = 0; r < converter_rows; ++r) {
    const usbfrell_settings* s = usbfrell_record(r);
    if (!s) continue;
    profile_write_bool(sb::unit_section(r).c_str(), "Mains60Hz", s->mains60 != 0);
    for (int c = 0; c < usbfrell_channels; ++c) {
      const std::string sec = sb::channel_section(r, c);
      const char* k = sec.c_str();
      const usbfrell_channel& ch = s->channel[c];
      // Written as a string of exactly one character, the only length load_row accepts.
      const char letter[2] = {ch.type, '\0'};
      profile_write_bool(k, "Enabled", ch.enabled != 0);
      profile_write_string(k, "TCType", letter);
      profile_write_bool(k, "FilterEnabled", ch.filter != 0);
      profile_write_long(k, "FilterFactor", ch.factor);
      profile_write_long(k, "ParamNo", ch.param_no);
    }
  }
}

// ---- dialogs ----

namespace {

// The channel dialog's state.
int current_row = -1;
// The dialog procedure finds its row, channel and working copy in these variables, not in its
// arguments, so edit_channel must set them first and only one channel dialog can be open at a
// time.
int current_channel = 0;
usbfrell_channel work;
bool modified = false;

// Keeps the flag and the Apply button (110) in step; setting modified directly would leave the
// button wrong.
void set_modified(hwnd dlg, bool on) {
  modified = on;
  ui::enable_item(dlg, 110, on);
}

// The factor edit left: its text clamped into 2..255, or 2 after a note.
void check_factor(hwnd dlg) {
  const std::string text = ui::item_text(dlg, 903);
  bool valid = false;
  const int16_t factor = usbfrell_typed_factor(text.c_str(), valid);
  if (!valid) {
    ui::message_box(dlg, lang_format(294, "s", text.c_str()), lang_text(23), ui::mb_ok | ui::mb_iconwarning);
  }
  // The edit is rewritten only if its text is not already the plain number used, for example "300"
  // becoming "255" or "12 " becoming "12".
  if (!valid || std::to_string(factor) != text) dlg_set_int(dlg, 903, factor);
  work.factor = factor;
}

void apply_channel(hwnd dlg) {
  usbfrell_settings* s = usbfrell_record(current_row);
  // Checked again here because pressing Enter can confirm the dialog while the factor edit still
  // has the focus, before its own check on losing focus has run.
  check_factor(dlg);
  std::string name = sb::name_field(dlg, 901);
  if (name.size() > 30) name.resize(30);
  // Applying is what switches a channel on; there is no separate control for it in this dialog.
  work.enabled = 1;
  work.filter = ui::button_state(dlg, 904) == 1 ? 1 : 0;
  // Channel 0 has its type list disabled, so it keeps the letter it had.
  if (current_channel != 0) {
    const int t = ui::list_selection(dlg, 902);
    if (t >= 0 && t < type_count) work.type = types[t].letter;
  }
  param_range range;
  if (usbfrell_range(current_channel, work.type, range)) param_define(range, 0, name.c_str(), work.param_no);
  if (s) s->changed = 1;
  set_modified(dlg, false);
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2006, dlg);
      ui::list_reset(dlg, 902);
      for (const tc_type& t : types) ui::list_add(dlg, 902, lang_text(t.name_id));
      // A letter missing from the table gives -1, which is raised to 0 so that the first type is
      // selected.
      ui::list_select(dlg, 902, std::max(0, type_row(work.type)));
      ui::enable_item(dlg, 902, current_channel != 0);
      std::string name;
      // A channel with a parameter shows that parameter's name. Otherwise a default is proposed,
      // with the converter's serial in front when several converters are in use, so that equal
      // channel numbers can be told apart.
      if (work.param_no) {
        name = param_name(work.param_no);
      } else {
        name = current_channel == 0 ? lang_text(247) : lang_format(149, "d", current_channel);
        if (sampling.multi_converter && converter_row_valid(current_row))
          name = std::string(converter_table[current_row].serial) + " " + name;
      }
      ui::set_item_text(dlg, 901, name);
      ui::check_button(dlg, 904, work.filter ? 1 : 0);
      dlg_set_int(dlg, 903, work.factor);
      ui::enable_item(dlg, 903, work.filter != 0);
      // Must come last: filling the name edit above sends a change notification that would
      // otherwise leave the dialog marked as modified.
      set_modified(dlg, false);
      return 1;
    }
    case ui::msg_command: {
      const int id = ui::loword(wp), code = ui::hiword(wp);
      switch (id) {
        case 1:
          apply_channel(dlg);
          ui::end_dialog(dlg, 1);
          return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 110: apply_channel(dlg); return 1;
        case 901:
          if (code == ui::en_change) set_modified(dlg, true);
          return 1;
        case 902:
          if (code == ui::cbn_selchange) set_modified(dlg, true);
          return 1;
        case 903:
          if (code == ui::en_killfocus) {
            check_factor(dlg);
            set_modified(dlg, true);
          }
          return 1;
        case 904:
          if (code == ui::bn_clicked) {
            // The factor can be edited only while the filter is ticked; request sends 1 when it is
            // not.
            ui::enable_item(dlg, 903, ui::button_state(dlg, 904) == 1);
            set_modified(dlg, true);
          }
          return 1;
        case 905:
          // Pending edits are applied first, after asking, so the parameter dialog works on the
          // parameter as shown here. Declining returns to this dialog with the edits intact.
          if (modified) {
            if (lang_message_box(dlg, 500, lang_text(23).c_str(), ui::mb_okcancel) != ui::id_ok) return 1;
            apply_channel(dlg);
          }
          if (work.param_no) {
            param_edit_dialog(dlg, work.param_no, 1, 0, 0);
            // The name may have been changed in the parameter dialog, so it is shown afresh. That
            // raises a change notification, which is why the flag is cleared afterwards.
            ui::set_item_text(dlg, 901, param_name(work.param_no));
            set_modified(dlg, false);
          }
          return 1;
        case 900: help_show_topic(dlg, 126); return 1;
        default: return 0;
      }
    }
    case ui::msg_destroy: window_registry_set(2006, nullptr); return 0;
    default: return 0;
  }
}

int edit_channel(hwnd owner, int row, usbfrell_settings& s, int channel) {
  current_row = row;
  current_channel = channel;
  // The dialog works on the copy in work, and a result of 0 means it was cancelled. A confirmed
  // edit raises changed so the next request sends it to the unit.
  const int ok = sb::edit_on_copy(s.channel[channel], work,
                                  [&] { return int(lang_dialog_box(owner, details_proc, 2006)); });
  if (ok) s.changed = 1;
  return ok;
}

// Supplies the channels of one row to the shared list dialog. The record is looked up in each
// method, so a row without one shows default texts and ignores edits.
class usbfrell_list : public sb::channel_list {
 public:
  int count() const override { return usbfrell_channels; }
  std::string line(int c) const override {
    const usbfrell_settings* s = usbfrell_record(row);
    if (s && s->channel[c].enabled) return param_name(s->channel[c].param_no);
    return c == 0 ? lang_text(284) : lang_format(171, "d", c);
  }
  void remove(int c) override {
    if (usbfrell_settings* s = usbfrell_record(row)) {
      sb::drop_param(s->channel[c].param_no);
      // Only the enabled mark is cleared besides the parameter; type and filter settings remain
      // for when the channel is switched on again.
      s->channel[c].enabled = 0;
      s->changed = 1;
    }
  }
  int edit(hwnd dlg, int c) override {
    usbfrell_settings* s = usbfrell_record(row);
    return s ? edit_channel(dlg, row, *s, c) : 0;
  }
  void init(hwnd dlg) override {
    selection = 1;
    ui::set_item_text(dlg, 910, lang_text(510));
    ui::set_item_text(dlg, 911, lang_text(511));
    ui::list_reset(dlg, 401);
    // The order matters: the position in this list, 0 or 1, is stored directly as mains60.
    ui::list_add(dlg, 401, "50Hz");
    ui::list_add(dlg, 401, "60Hz");
    const usbfrell_settings* s = usbfrell_record(row);
    ui::list_select(dlg, 401, s && s->mains60 ? 1 : 0);
  }
  void refreshed(hwnd dlg) override {
    ui::set_item_text(dlg, 909, converter_row_valid(row) ? converter_table[row].serial : "");
    update_delete(dlg);
  }
  bool command(hwnd dlg, int id, int code) override {
    // In this dialog 903 is the channel list, not the factor edit of the channel dialog.
    // Notifications other than a double click only refresh the delete button; a double click is
    // reported as not handled here.
    if (id == 903 && code != ui::lbn_dblclk) {
      update_delete(dlg);
      return true;
    }
    return false;
  }
  void confirmed(hwnd dlg) override {
    usbfrell_settings* s = usbfrell_record(row);
    const int sel = ui::list_selection(dlg, 401);
    // Changed is raised only for a real difference, since it makes the next request stop and
    // restart the unit. No selection gives -1 and keeps the old value.
    if (s && sel >= 0 && sel != s->mains60) {
      s->mains60 = sel;
      s->changed = 1;
    }
  }

 private:
  void update_delete(hwnd dlg) const {
    const usbfrell_settings* s = usbfrell_record(row);
    const int sel = ui::list_selection(dlg, 903);
    // The range tests come before the array access, so an empty selection of -1 or a position past
    // the last channel disables the button without reading outside the array.
    ui::enable_item(dlg, 902, s && sel >= 0 && sel < usbfrell_channels && s->channel[sel].enabled);
  }
};

}  // namespace

int usbfrell_device_setup(hwnd owner, int row) {
  if (!usbfrell_record(row)) {
    lang_message_box(owner, 450, lang_text(23).c_str(), ui::mb_ok | ui::mb_iconwarning);
    return 0;
  }
  usbfrell_list list;
  return sb::setup_list(owner, row, true, list, 2008, 125);
}

int usbfrell_device_edit_param(hwnd owner, int param) {
  // A number of 0 means that a channel has no parameter, so it must not be searched for.
  if (param <= 0) return 0;
  int result = 0;
  for (int r = 0; r < converter_rows; ++r)
    if (usbfrell_settings* s = usbfrell_record(r))
      for (int c = 0; c < usbfrell_channels; ++c)
        if (s->channel[c].enabled && s->channel[c].param_no == param) result = edit_channel(owner, r, *s, c);
  // The search does not end at the first match; the result is that of the last matching channel
  // edited, or 0 when none matched.
  return result;
}
