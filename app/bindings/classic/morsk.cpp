// The Morsk voltage logger on a serial port (type 10) through the morsk32
// driver: eight channels with resolution, single-ended or differential
// input and filter; the signal conditioner plugged into a channel is
// identified by its voltages before the channel's dialog opens.
#include <algorithm>
#include <cstdio>

#include "app/bindings/classic/serial_binding.h"
#include "app/bindings/classic/serial_loggers.h"
#include "app/core/bindings.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/profile_helpers.h"
#include "app/core/sensors.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;
using namespace serial_binding;

namespace {

// These values index the export names handed to the driver below, so the two lists must keep the
// same order: e_value, the fifth here, fetches morsk_get_value, the fifth name.
enum entry {
  e_version, e_open, e_close, e_channel, e_value, e_filtered, e_unit_version, e_filters, e_cycle
};
serial_driver driver("morsk32.dll", 516, 20,
                     {"morsk_get_driver_version", "morsk_open_unit", "morsk_close_unit", "morsk_set_channel",
                      "morsk_get_value", "morsk_get_filtered_value", "morsk_get_version", "morsk_update_filters",
                      "morsk_get_cycle"},
                     "MORSK");
using channel_fn = int16_t (*)(int16_t, int16_t, int16_t, int16_t, int16_t);
using value_fn = int16_t (*)(int32_t*, int16_t, int16_t);

// The full-scale count of each resolution, 2^n - 1.
int32_t full_scale(int32_t bits) { return (int32_t(1) << std::clamp(bits, 0, 16)) - 1; }
// The limits are the same 2500 mV that full scale stands for when request turns counts into a
// reading.
param_range millivolt_range() { return make_range("mV", 8, 2, -2500, 2500); }

morsk_settings* settings_of(int row) { return block<morsk_settings>(row, morsk_type_code); }

// The driver counts channels from 1 while s.channel is indexed from 0, so a caller with an index
// passes c + 1. A resolution of 0 switches the channel off; the identification relies on that.
void set_channel(int16_t port, int n, int resolution, int single_ended, int factor) {
  driver.fn<channel_fn>(e_channel)(port, int16_t(n), int16_t(resolution), int16_t(single_ended), int16_t(factor));
}

// The channel dialog's state.
int current_channel = 0;
// edit_channel sets this and current_channel before it opens the dialog, because details_proc gets
// no other word of which channel it serves.
int current_conditioner = 0;
morsk_channel work;

// Takes the controls into work, not into the row's channel, and then defines the parameter with
// the name, the range and the conditioner found beforehand.
void read_channel_dialog(hwnd dlg) {
  const std::string name = name_field(dlg, 901);
  work.enabled = 1;
  work.filter_enable = ui::button_state(dlg, 904) == 1;
  work.differential = ui::button_state(dlg, 906) == 1;
  int factor = 0;
  // An entry that is not accepted leaves the former factor in work; the clamp that follows holds
  // even that one to 1 to 100, as the factor is later a divisor.
  if (dlg_get_int_clamped(factor, dlg, 903, 1, 100)) work.filter_factor = factor;
  work.filter_factor = std::clamp(work.filter_factor, 1, 100);
  // The list's indexes 0 to 3 stand for 13 to 16 bits, so index 1 gives 14. An index of -1, with
  // nothing selected, is clamped to 0 and gives 13.
  work.resolution = std::clamp(combo_get_sel(dlg, 401), 0, 3) + 13;
  param_define(millivolt_range(), current_conditioner, name.c_str(), work.param_no);
}

// Shows and edits work alone. The channel's number and conditioner come from the two variables
// above, so they must be set before the dialog is created.
intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2014, dlg);
      if (work.enabled) {
        ui::set_item_text(dlg, 901, param_name(work.param_no));
      } else {
        // A channel not yet in use starts at 16 bits, single-ended, unfiltered, with factor 10 and
        // no parameter. Its enabled flag stays 0 until read_channel_dialog sets it.
        work = {0, 16, 0, 0, 10, 0};
        char name[32];
        std::snprintf(name, sizeof name, "Channel %d", current_channel + 1);
        ui::set_item_text(dlg, 901, name);
      }
      ui::check_button(dlg, 904, work.filter_enable ? 1 : 0);
      ui::check_button(dlg, 906, work.differential ? 1 : 0);
      dlg_set_int(dlg, 903, work.filter_factor);
      // The four strings fill indexes 0 to 3, the reverse of the + 13 in read_channel_dialog: 16
      // bits selects index 3. The clamp keeps the selection inside the list.
      combo_fill_string_range(dlg, 401, 133, 136, std::clamp(work.resolution, 13, 16) - 13);
      // Differential inputs pair a channel with the next: channels 1, 3, 5, 7.
      ui::enable_item(dlg, 906, current_channel % 2 == 0);
      ui::set_item_text(dlg, 101, lang_text(conditioner_name_id(current_conditioner)));
      return 1;
    }
    case ui::msg_command:
      switch (ui::loword(wp)) {
        default: return channel_dialog_command(dlg, ui::loword(wp), read_channel_dialog, work.param_no, 1, 76) ? 1 : 0;
      }
    case ui::msg_destroy: window_registry_set(2014, nullptr); return 0;
    default: return 0;
  }
}

// Reads a channel set to 12 bits as whole millivolts, then switches it off.
int identification_millivolts(int16_t port, int n) {
  // The result of the call is not looked at, so the starting 0 makes a failed read count as 0 mV.
  int32_t value = 0;
  driver.fn<value_fn>(e_value)(&value, port, int16_t(n));
  set_channel(port, n, 0, 1, 10);
  // 4095 is the full scale of 12 bits, and the integer division drops the fraction: 3899 counts
  // give 9747500 / 4095, which is 2380.
  return int(value * 2500 / 4095);
}

// The identification runs first and takes at least a second when the driver is loaded. For a row
// with a block it also sets reconfigure, so the channels are sent again even if the dialog is then
// cancelled.
int edit_channel(hwnd owner, int row, morsk_settings& s, int channel) {
  current_channel = channel;
  current_conditioner = morsk_identify_conditioner(row, channel);
  const int ok = edit_on_copy(s.channel[channel], work,
                              [&] { return int(lang_dialog_box(owner, details_proc, 2014)); });
  if (ok) s.reconfigure = 1;
  return ok;
}

class morsk_list : public channel_list {
 public:
  int count() const override { return 8; }
  std::string line(int c) const override {
    // The block is looked up by row at each call instead of being kept in the list, and a row
    // without one shows its channels as unused.
    const morsk_settings* s = settings_of(row);
    if (s && s->channel[c].enabled) return param_name(s->channel[c].param_no);
    return unused_line("Ch%d Unused", c);
  }
  void remove(int c) override {
    if (morsk_settings* s = settings_of(row)) {
      // The parameter is dropped while the channel still holds its number; after that the channel
      // is marked as unused.
      drop_param(s->channel[c].param_no);
      s->channel[c].enabled = 0;
      s->reconfigure = 1;
    }
  }
  int edit(hwnd dlg, int c) override {
    morsk_settings* s = settings_of(row);
    return s ? edit_channel(dlg, row, *s, c) : 0;
  }
};

}  // namespace

morsk_settings* morsk_record(int row) { return settings_of(row); }
bool morsk_driver_loaded() { return driver.loaded(); }

// Tries the inputs j + 4 and j + 5 for the channel with index j: index 0 reads channel 5 alone,
// index 1 reads channels 5 and 6. Returns 0 when there is no block, no driver or no match.
int morsk_identify_conditioner(int row, int j) {
  morsk_settings* s = settings_of(row);
  if (s == nullptr) return 0;
  s->reconfigure = 1;  // the next request restores the channels
  if (!driver.loaded()) return 0;
  const int16_t port = int16_t(converter_table[row].port);
  // With all eight switched off first, only the channels wanted here are left for the driver to
  // convert. This overwrites the user's setup in the driver, hence the reconfigure flag above.
  for (int n = 1; n <= 8; ++n) set_channel(port, n, 0, 1, 10);
  if (j > 0) set_channel(port, j + 4, 12, 1, 10);
  set_channel(port, j + 5, 12, 1, 10);
  // The driver needs time to fetch the new 12-bit values. The unsigned difference stays right when
  // the tick counter wraps, and the poll's result is ignored, so the wait runs its full second.
  const uint32_t start = tick_count();
  while (int32_t(tick_count() - start) < 1000) busy_dialog_poll();
  int conditioner = 0;
  // A match on j + 4 is turned into its second-channel number, so 1886 mV there, conditioner 13,
  // becomes 113. A result of 0 falls through to j + 5, whose number is used as it is.
  if (j > 0) conditioner = conditioner_second(conditioner_identify(float(identification_millivolts(port, j + 4))));
  if (conditioner == 0) conditioner = conditioner_identify(float(identification_millivolts(port, j + 5)));
  return conditioner;
}

extern "C" int morsk_device_open(int row) {
  const int opened = open_row(row, driver, sizeof(morsk_settings), "unit not opened");
  // A freshly opened unit has not been given the row's channels, so the next request must send
  // them.
  if (morsk_settings* s = settings_of(row); s && opened) s->reconfigure = 1;
  return opened;
}

extern "C" void morsk_device_close(int row) {
  close_channels<morsk_settings>(row, driver, morsk_type_code, [](const morsk_channel& c) { return c.enabled != 0; });
}

extern "C" void morsk_device_reset(int row) {
  // The type is tested before the block, so a row of another type is left alone, while a Morsk row
  // without a block is a fatal error.
  if (!converter_row_valid(row) || converter_table[row].type_code != morsk_type_code) return;
  morsk_settings* s = settings_of(row);
  if (s == nullptr) fatal_error(106);
  for (auto& c : s->channel) {
    drop_param(c.param_no);
    c.enabled = 0;
  }
  s->reconfigure = 1;
}

extern "C" int morsk_device_status(int row) {
  return status_dialog(row, [row] {
    return version_status(row, driver, e_unit_version, "MORSK driver version %d.%d", "\nMORSK Unit V%d",
                          "\nMORSK Unit not found");
  }, 77);
}

extern "C" int morsk_device_setup(hwnd owner, int row) {
  morsk_list list;
  return setup_list(owner, row, settings_of(row) != nullptr, list, 2015, 75, 1024);
}

extern "C" int morsk_device_edit_param(hwnd owner, int param) {
  return edit_param_rows<morsk_settings>(
      morsk_type_code, param, [owner](int row, morsk_settings& s, int c) { return edit_channel(owner, row, s, c); });
}

namespace {
// The cycle the driver plans: each channel in use in the reply window of
// its resolution, then the version request, each with Turnround added.
uint32_t planned_cycle_ms(int row, const morsk_settings& s) {
  // Indexed by the resolution in bits and given in milliseconds; the clamp to 8 to 16 below keeps
  // clear of the zero entries.
  static const uint32_t window[17] = {0, 0, 0, 0, 0, 0, 0, 0, 10, 20, 25, 30, 50, 90, 160, 310, 750};
  const uint32_t turnround = row_turnround(row);
  // The 100 ms are the version request's share. Eight channels at 16 bits with a Turnround of 0
  // plan 100 + 8 * 750 = 6100 ms.
  uint32_t ms = 100 + turnround;
  for (const morsk_channel& ch : s.channel)
    if (ch.enabled) ms += window[std::clamp(ch.resolution, 8, 16)] + turnround;
  return ms;
}
}  // namespace

// Sends changed channel settings first, then asks for the state of the driver's cycle, and stores
// readings only when there is news. The calls for values come last because they depend on both.
extern "C" void morsk_device_request(int row) {
  morsk_settings* s = request_block<morsk_settings>(row, morsk_type_code, driver);
  if (s == nullptr) return;
  const int16_t port = int16_t(converter_table[row].port);
  if (s->reconfigure) {
    for (int c = 0; c < 8; ++c) {
      const morsk_channel& ch = s->channel[c];
      // The driver's flag means single-ended, the opposite of the stored differential flag, so it
      // is inverted here.
      if (ch.enabled) set_channel(port, c + 1, ch.resolution, ch.differential ? 0 : 1, ch.filter_factor);
    }
    s->reconfigure = 0;
  }
  const cycle_news news = next_cycle(row, driver, e_cycle, s->last_cycle, planned_cycle_ms(row, *s));
  // Without news the parameters keep their last readings; storing here would repeat a value
  // already stored.
  if (news == cycle_news::none) return;
  for (int c = 0; c < 8; ++c) {
    const morsk_channel& ch = s->channel[c];
    if (!ch.enabled) continue;
    // A stale cycle marks each enabled channel invalid without asking the driver for values.
    if (news == cycle_news::stale) {
      param_store_reading(ch.param_no, READING_INVALID, 0.0f);
      continue;
    }
    const int n = c + 1;
    // The resolution and factor are held to the dialog's limits, so that no
    // full scale or factor can be 0.
    const double scale = double(full_scale(std::clamp(ch.resolution, 13, 16)));
    const int factor = std::clamp(ch.filter_factor, 1, 100);
    int32_t value = 0;
    double reading = 0;
    if (ch.filter_enable) {
      // A failed call skips the channel, which keeps its last reading until a later cycle.
      if (!driver.fn<value_fn>(e_filtered)(&value, port, int16_t(n))) continue;
      // The filtered value is a sum over factor readings, so it is divided by the factor as well:
      // at 16 bits and factor 10, -163840 gives about -625.01 mV.
      reading = double(value) * 2500.0 / (scale * factor);
    } else {
      if (!driver.fn<value_fn>(e_value)(&value, port, int16_t(n))) continue;
      reading = double(value) * 2500.0 / scale;
    }
    double second = 0;
    int32_t value2 = 0;
    if (n % 2 == 0 && driver.fn<value_fn>(e_value)(&value2, port, int16_t(n + 1)))
      second = double(value2) * 2500.0 / scale;
    param_store_reading(ch.param_no, float(reading), float(second));
  }
}

extern "C" void morsk_device_load_settings() {
  for_each_channel_section<morsk_settings>(morsk_type_code, [](int, morsk_settings& s, int c, const char* section) {
    morsk_channel& ch = s.channel[c];
    // The channel is cleared before the Enabled test, so a disabled one keeps nothing of its
    // former settings. The return leaves this channel only, and the next section is still read.
    ch = {};
    if (!profile_read_bool(section, "Enabled", false)) return;
    ch.enabled = 1;
    ch.param_no = read_param_no(section);
    // A missing key gives 16 bits and a stored number is forced into 13 to 16: 40 becomes 16 and 0
    // becomes 13.
    ch.resolution = read_clamped(section, "Resolution", 16, 13, 16);
    ch.differential = profile_read_bool(section, "Differential", false);
    ch.filter_enable = profile_read_bool(section, "FilterEnable", false);
    ch.filter_factor = read_clamped(section, "FilterFactor", 10, 1, 100);
  });
}

extern "C" void morsk_device_save_settings() {
  for_each_channel_section<morsk_settings>(morsk_type_code, [](int, morsk_settings& s, int c, const char* section) {
    const morsk_channel& ch = s.channel[c];
    // A channel that is not kept has no keys written; on loading, a missing Enabled key reads as
    // false, so the channel stays off.
    if (!keep_section(section, ch.enabled)) return;
    profile_write_int(section, "ParamNo", ch.param_no);
    profile_write_bool(section, "Enabled", true);
    profile_write_int(section, "Resolution", ch.resolution);
    profile_write_bool(section, "Differential", ch.differential != 0);
    profile_write_bool(section, "FilterEnable", ch.filter_enable != 0);
    profile_write_int(section, "FilterFactor", ch.filter_factor);
  });
}
