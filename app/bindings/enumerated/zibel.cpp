/*
 * Connects USB temperature and humidity probes to the rows of the converter table: probes are
 * listed, opened, polled, configured through dialogs and kept in the settings file. One shared
 * zibel_frame holds the driver and the list of open units, and the exported device functions
 * mostly forward to it. What belongs to a row sits in its zibel_settings, which the code here
 * reaches through zibel_record; a row without such a record is skipped. A sampling pass takes the
 * driver handle from the row, asks for a pair of values and stores them under the parameter
 * numbers held in the two channels. The channel dialog works on a copy shared at file level, so
 * one channel is edited at a time.
 */
#include "app/bindings/enumerated/zibel.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/bindings/classic/serial_binding.h"
#include "app/core/dialogs.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/sampling.h"
#include "platform/project_constants.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace {

namespace ui = platform::ui;
namespace sb = serial_binding;

// ---- the driver's entries, in binding order ----

enum entry : size_t { e_info, e_open, e_open_async, e_open_progress, e_close, e_get_single };

using get_single_fn = int16_t (*)(int16_t, float*, int16_t, float*, int16_t);

// The pair the driver hands over has not been collected before.
constexpr int16_t pair_new = 2;
// Stored for the channels in use while the link is down, so a lost probe shows as invalid and does
// not keep its last value.
constexpr float reading_invalid = -1e30f;
// The language text of the probe's name, in its dialogs' titles.
constexpr int probe_name_id = 901;

// The function names stand in the order of the entry enum, which is how a call picks its function:
// e_get_single is 5 and ZibelGetSingleValue is the sixth name. A name added or moved here needs
// the same change in the enum.
enumerated::binding_profile zibel_profile() {
  // Line 7 holds the last open's error (of an unknown handle) and a
  // probe's own error, 8 when it no longer answers. The driver's error
  // message always gives the number: no error has a text of its own.
  enumerated::binding_profile p = enumerated::handle_returning(
      {zibel_type_code,
       "Zibel.dll",
       "1, 3, 0, 0",
       {"ZibelGetUnitInfo", "ZibelOpenUnit", "ZibelOpenUnitAsync", "ZibelOpenUnitProgress", "ZibelCloseUnit",
        "ZibelGetSingleValue"},
       {{"1", zibel_variant, probe_name_id}},
       platform::constants::usb_pid_zibel,
       0},
      {7, 7, 8, UINT32_MAX, UINT32_MAX});
  p.numbered_variants = true;
  return p;
}

class zibel_frame final : public enumerated::binding {
 public:
  zibel_frame() : binding(zibel_profile()) {}

  void* new_settings(int32_t) override { return new zibel_settings{}; }
  // The frame holds records as void pointers, so the cast back to the type made by new_settings is
  // needed before the delete.
  void delete_settings(void* settings) override { delete static_cast<zibel_settings*>(settings); }
  void load_row_settings(int row) override { zibel_load_row_settings(row); }
  void reset(int row) override;
  void stop_marks(int row) override {
    if (zibel_settings* s = zibel_record(row)) s->reset_word = 0;
  }
  reconnect_procedure reconnect_proc() const override { return zibel_device_reconnect; }

  // The probe's lines, each after its label, one a line.
  std::string unit_info_text(int16_t handle) override {
    if (handle == 0 || !driver_loaded()) return "";
    static const struct {
      const char* label;
      int line;
    } shown[] = {{"Driver Version: ", 0},   {"Hardware Version: ", 2}, {"Unit Variant: ", 3},
                 {"Serial and Batch: ", 4}, {"Cal Date: ", 5}};
    std::string text;
    for (const auto& l : shown) {
      // The break goes before each line but the first, so the text does not end in an empty line.
      if (!text.empty()) text += "\r\n";
      text += l.label + info_line(handle, l.line);
    }
    return text;
  }

  // The newest pair: the driver's reading state (2 new), 0 when not loaded.
  int16_t get_single(int16_t h, float& temperature, int32_t filter0, float& humidity, int32_t filter1) {
    // The result 0 for a missing driver differs from pair_new, so the sampling pass treats it as
    // no new pair and leaves both output values unused.
    auto f = entry<get_single_fn>(e_get_single);
    return f ? f(h, &temperature, int16_t(filter0), &humidity, int16_t(filter1)) : 0;
  }
};

zibel_frame& frame() {
  // Built on first use and then shared by all the functions below, so they work on the same driver
  // and unit list.
  static zibel_frame f;
  return f;
}

int16_t handle_of(int row) { return int16_t(converter_table[row].port); }

// ---- the channel dialogs ----

int editing_row = -1;
// The dialog procedure is given no row or channel of its own, so zibel_edit_channel sets these
// before it opens the dialog.
int editing_channel = 0;
zibel_channel work;

// Fills only the working copy, but the parameter itself is defined at once. A number of 0, as for
// a channel not yet in use, gets a new parameter, and its number ends up in the copy.
void read_details(hwnd dlg) {
  const std::string name = sb::name_field(dlg, 901);
  work.enabled = 1;
  work.filter_enable = ui::button_state(dlg, 904) == 1 ? 1 : 0;
  param_define(sb::climate_range(editing_channel), 0, name.c_str(), work.param_no);
}

// The serial the proposed name starts with: the probe's line 4, else the
// row's (a probe that is away).
std::string row_serial(int row) {
  if (!converter_row_valid(row)) return "";
  std::string serial;
  if (handle_of(row) != 0 && frame().driver_loaded()) serial = frame().info_line(handle_of(row), 4);
  return serial.empty() ? std::string(converter_table[row].serial) : serial;
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2070, dlg);
      char title[300];
      std::snprintf(title, sizeof title, "Edit %s Channel", lang_text(probe_name_id).c_str());
      ui::set_window_text(dlg, title);
      if (work.enabled) {
        ui::set_item_text(dlg, 901, param_name(work.param_no));
      } else {
        // A channel that is off can still carry a number, since loading reads ParamNo whatever
        // Enabled says. Clearing it here keeps the dialog from redefining that old parameter.
        work.param_no = 0;
        work.filter_enable = 0;
        std::string name = sb::climate_name(editing_channel);
        // With several converters the serial keeps the names apart: probe ZB1 proposes "ZB1
        // Humidity" for channel 1.
        if (sampling.multi_converter) name = row_serial(editing_row) + " " + name;
        ui::set_item_text(dlg, 901, name);
      }
      ui::check_button(dlg, 904, work.filter_enable ? 1 : 0);
      return 1;
    }
    case ui::msg_command:
      return sb::channel_dialog_command(dlg, ui::loword(wp), read_details, work.param_no, 0, 57) ? 1 : 0;
    // Undoes the registration made at initialisation, so the registry does not keep the handle of
    // a destroyed window.
    case ui::msg_destroy: window_registry_set(2070, nullptr); return 0;
    default: return 0;
  }
}

class zibel_list : public sb::channel_list {
 public:
  int count() const override { return 2; }
  std::string line(int c) const override {
    const zibel_settings* s = zibel_record(row);
    if (s && s->channel[c].enabled) return param_name(s->channel[c].param_no);
    return sb::climate_unused_line(c);
  }
  // Works on the row's record directly, unlike an edit: the parameter is dropped at once, and
  // cancelling the list afterwards does not bring the channel back.
  void remove(int c) override {
    if (zibel_settings* s = zibel_record(row)) {
      sb::drop_param(s->channel[c].param_no);
      s->channel[c].enabled = 0;
    }
  }
  int edit(hwnd dlg, int c) override { return zibel_edit_channel(dlg, row, c); }
  void init(hwnd dlg) override {
    // The list names no converter: its title names the probe.
    ui::show_item(dlg, 909, false);
    ui::show_item(dlg, -1, false);
    ui::set_window_text(dlg, lang_text(probe_name_id));
  }
};

// ---- settings ----

std::string channel_section(int row, int channel) {
  char text[48];
  // Rows count from 1 in the file but channels from 0, so row 0, channel 1 gives "Unit 1 Channel
  // 1". Saving and loading both take the name from here and must keep doing so to find each
  // other's keys.
  std::snprintf(text, sizeof text, "Unit %d Channel %d", row + 1, channel);
  return text;
}

}  // namespace

enumerated::binding& zibel_binding() { return frame(); }

zibel_settings* zibel_record(int row) {
  if (!converter_row_valid(row)) return nullptr;
  const converter_row& r = converter_table[row];
  // The type code is checked before the cast because the settings pointer of another converter
  // type leads to a different structure. Loops over all rows rely on the nullptr to pass over such
  // rows.
  return r.type_code == zibel_type_code ? static_cast<zibel_settings*>(r.settings) : nullptr;
}

void zibel_frame::reset(int row) {
  zibel_settings* s = zibel_record(row);
  if (!s) return;
  s->reset_word = 0;
  for (zibel_channel& c : s->channel)
    if (c.enabled) {
      param_delete(c.param_no);
      // Cleared after the deletion so that the record no longer names a parameter that is gone.
      c.param_no = 0;
      c.filter_enable = 0;
    }
}

int zibel_edit_channel(hwnd owner, int row, int channel) {
  zibel_settings* s = zibel_record(row);
  // The channel indexes an array of two, so anything but 0 or 1 is turned away before the record
  // is touched.
  if (s == nullptr || channel < 0 || channel > 1) return 0;
  editing_row = row;
  editing_channel = channel;
  return sb::edit_on_copy(s->channel[channel], work, [&] { return int(lang_dialog_box(owner, details_proc, 2070)); });
}

// ---- the frame's operations ----

int zibel_device_count_units() { return frame().count_units(); }
int zibel_device_enum_step(int16_t* progress, int32_t* count) { return frame().enum_step(progress, count); }
int zibel_device_unit_serial(int index, char* out, int size) { return frame().unit_serial(index, out, size); }
int zibel_device_unit_variant(int index, char* out) {
  // This signature carries no size, so the caller's buffer must hold at least 256 characters.
  const int variant = frame().unit_variant(index, out, 256);
  return variant > 0 ? variant : 0;
}
int zibel_device_variant_name(int variant, char* out) { return frame().variant_name(variant, out); }
int zibel_device_open_unit(int index, int row, int drop_rest) { return frame().open_unit(index, row, drop_rest); }
void zibel_device_keep_units(uint8_t drop_now) { frame().keep_units(drop_now != 0); }
void zibel_device_drop_units() { frame().drop_units(); }
int zibel_device_unit_info(hwnd owner, int index, int row) { return frame().unit_info(owner, index, row); }
void zibel_device_close(int row) { frame().close(row); }
void zibel_device_reset(int row) { frame().reset(row); }
void zibel_device_disconnect(int row) { frame().disconnect(row); }
void* zibel_device_create_offline() { return frame().create_offline(zibel_variant); }
int32_t zibel_device_reconnect(converter_row* table, int row, hwnd progress, int product_id) {
  return frame().reconnect(table, row, progress, product_id);
}

// ---- sampling ----

void zibel_device_request(int row) {
  zibel_settings* s = zibel_record(row);
  if (!s) return;
  // Checked before the driver is asked: while the link is not normal the handle is not used, and
  // each pass stores the invalid value again.
  if (converter_table[row].link_state != link_normal) {
    s->reset_word = 0;
    for (const zibel_channel& c : s->channel)
      if (c.enabled) param_store_reading(c.param_no, reading_invalid, 0);
    return;
  }
  const int16_t h = handle_of(row);
  float temperature = 0, humidity = 0;
  // Both filter settings go along with each read, so a change in the dialog takes effect on the
  // next pass. Without a new pair nothing is stored and the previous readings stand.
  if (frame().get_single(h, temperature, s->channel[0].filter_enable, humidity, s->channel[1].filter_enable) !=
      pair_new) {
    // No new pair: a probe that no longer answers is lost.
    if (frame().unit_gone(h)) enumerated::mark_row_lost(row);
    return;
  }
  // The driver gives Celsius, and the conversion must come before the store: 30.36 becomes 86.648.
  // The preference is read on each pass, while the parameter's unit and range change only in
  // zibel_device_update_units.
  if (prefs.fahrenheit) temperature = temperature * 1.8f + 32;
  if (s->channel[0].enabled) param_store_reading(s->channel[0].param_no, temperature, 0);
  if (s->channel[1].enabled) param_store_reading(s->channel[1].param_no, humidity, 0);
}

// ---- dialogs ----

int zibel_device_setup(hwnd owner, int row) {
  zibel_list list;
  // A result of 0 does not mean that nothing changed, since removals made in the list have already
  // reached the record.
  return sb::setup_list(owner, row, zibel_record(row) != nullptr, list, 2071, 56);
}

int zibel_device_edit_param(hwnd owner, int param) {
  // Each channel that feeds the parameter is edited as the kind it is.
  return sb::edit_param_rows<zibel_settings>(
      zibel_type_code, param, [owner](int row, zibel_settings&, int c) { return zibel_edit_channel(owner, row, c); });
}

void zibel_device_update_units() {
  for (int r = 0; r < converter_rows; ++r) {
    zibel_settings* s = zibel_record(r);
    // Only channel 0 is redefined, because humidity is in percent under either temperature
    // preference. A channel without a parameter is passed over, as number 0 would make a new one.
    if (s && s->channel[0].enabled && s->channel[0].param_no != 0)
      param_define(sb::climate_range(0), 0, nullptr, s->channel[0].param_no);
  }
}

// ---- settings sections ----

void zibel_load_row_settings(int row) {
  zibel_settings* s = zibel_record(row);
  if (!s) return;
  for (int c = 0; c < 2; ++c) {
    const std::string section = channel_section(row, c);
    zibel_channel& ch = s->channel[c];
    // A missing section reads as a channel that is off with its filter off.
    ch.enabled = profile_read_bool(section.c_str(), "Enabled", false) ? 1 : 0;
    // A damaged number comes back as 0, meaning no parameter: -40 in the file reads as 0.
    ch.param_no = sb::read_param_no(section.c_str());
    ch.filter_enable = profile_read_bool(section.c_str(), "FilterEnable", false) ? 1 : 0;
  }
}

void zibel_device_load_settings() {
  frame().keep_units(false);
  for (int r = 0; r < converter_rows; ++r) zibel_load_row_settings(r);
}

void zibel_device_save_settings() {
  for (int r = 0; r < converter_rows; ++r) {
    const zibel_settings* s = zibel_record(r);
    if (!s) continue;
    for (int c = 0; c < 2; ++c) {
      const std::string section = channel_section(r, c);
      // Channels that are off are written too; otherwise an earlier "Enabled" in the file would
      // switch them on again at the next load.
      const zibel_channel& ch = s->channel[c];
      profile_write_bool(section.c_str(), "Enabled", ch.enabled != 0);
      profile_write_int(section.c_str(), "ParamNo", ch.param_no);
      profile_write_bool(section.c_str(), "FilterEnable", ch.filter_enable != 0);
    }
  }
}
