// The Ivrel temperature and humidity logger on a serial port (type 2)
// through the ivrel32 driver: a temperature and a humidity channel, read
// whenever the driver has finished a measuring cycle.
#include "app/bindings/classic/serial_loggers.h"

#include <cstdio>

#include "app/bindings/classic/serial_binding.h"
#include "app/core/bindings.h"
#include "app/core/dialogs.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;
using namespace serial_binding;

namespace {

enum entry { e_version, e_open, e_close, e_poll, e_value, e_unit_version, e_filters, e_cycle, e_info };
serial_driver driver("ivrel32.dll", 259, 50,
                     {"ivrel_get_driver_version", "ivrel_open_unit", "ivrel_close_unit", "ivrel_poll_driver",
                      "ivrel_get_value", "ivrel_get_version", "ivrel_update_filters", "ivrel_get_cycle",
                      "ivrel_get_unit_info"});
using value_fn = int16_t (*)(int32_t*, int16_t, int16_t, int16_t);
using info_fn = int16_t (*)(char*, int16_t, int16_t, int16_t);

ivrel_settings* settings_of(int row) { return block<ivrel_settings>(row, ivrel_type_code); }


// The channel dialog's state.
int current_row = -1;
int current_channel = 0;
ivrel_channel work;

void read_channel_dialog(hwnd dlg) {
  const std::string name = name_field(dlg, 901);
  work.enabled = 1;
  work.filter_enable = ui::button_state(dlg, 904) == 1;
  param_define(climate_range(current_channel), 0, name.c_str(), work.param_no);
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2070, dlg);
      if (work.enabled) {
        ui::set_item_text(dlg, 901, param_name(work.param_no));
      } else {
        work.filter_enable = 0;
        work.param_no = 0;
        ui::set_item_text(dlg, 901, climate_name(current_channel));
      }
      ui::check_button(dlg, 904, work.filter_enable ? 1 : 0);
      return 1;
    case ui::msg_command:
      return channel_dialog_command(dlg, ui::loword(wp), read_channel_dialog, work.param_no, 0, 57) ? 1 : 0;
    case ui::msg_destroy: window_registry_set(2070, nullptr); return 0;
    default: return 0;
  }
}

int edit_channel(hwnd owner, int row, int channel) {
  ivrel_settings* s = settings_of(row);
  if (s == nullptr) return 0;
  current_row = row;
  current_channel = channel;
  return edit_on_copy(s->channel[channel], work,
                      [&] { return int(lang_dialog_box(owner, details_proc, 2070)); });
}

class ivrel_list : public channel_list {
 public:
  int count() const override { return 2; }
  std::string line(int c) const override {
    const ivrel_settings* s = settings_of(row);
    if (s && s->channel[c].enabled) return param_name(s->channel[c].param_no);
    return climate_unused_line(c);
  }
  void remove(int c) override {
    if (ivrel_settings* s = settings_of(row)) {
      drop_param(s->channel[c].param_no);
      s->channel[c].enabled = 0;
    }
  }
  int edit(hwnd dlg, int c) override { return edit_channel(dlg, row, c); }
};

}  // namespace

ivrel_settings* ivrel_record(int row) { return settings_of(row); }
bool ivrel_driver_loaded() { return driver.loaded(); }

extern "C" int ivrel_device_open(int row) {
  return open_row(row, driver, sizeof(ivrel_settings), "unit not opened");
}

extern "C" void ivrel_device_close(int row) {
  close_channels<ivrel_settings>(row, driver, ivrel_type_code, [](const ivrel_channel& c) { return c.enabled != 0; });
}

extern "C" void ivrel_device_reset(int row) {
  if (ivrel_settings* s = settings_of(row))
    for (auto& c : s->channel) {
      drop_param(c.param_no);
      c.enabled = 0;
    }
}

extern "C" int ivrel_device_status(int row) {
  return status_dialog(row, [row] {
    if (!driver.loaded()) return std::string(converter_table[row].status_text);
    const int16_t port = int16_t(converter_table[row].port);
    return join_info_lines(
        [&](int line, char* b) { return int(driver.fn<info_fn>(e_info)(b, 80, int16_t(line), port)); }, false, 199);
  }, 58);
}

extern "C" int ivrel_device_setup(hwnd owner, int row) {
  ivrel_list list;
  return setup_list(owner, row, settings_of(row) != nullptr, list, 2071, 56);
}

extern "C" int ivrel_device_edit_param(hwnd owner, int param) {
  return edit_param_rows<ivrel_settings>(
      ivrel_type_code, param, [owner](int row, ivrel_settings&, int c) { return edit_channel(owner, row, c); });
}

namespace {
// The cycle the driver plans: a window of 2000 ms for each of the logger's
// two channels per sensor (a four-sensor logger's type byte is 4; all
// eight slots while it is not known).
uint32_t planned_cycle_ms(int16_t port) {
  uint16_t version = 0;
  const bool known = driver.fn<int16_t (*)(uint16_t*, int16_t)>(e_unit_version)(&version, port) != 0;
  const uint32_t slots = known && (version >> 8) == 2 ? 2 : 8;
  return slots * 2000;
}
}  // namespace

extern "C" void ivrel_device_request(int row) {
  ivrel_settings* s = request_block<ivrel_settings>(row, ivrel_type_code, driver);
  if (s == nullptr) return;
  const int16_t port = int16_t(converter_table[row].port);
  const cycle_news news = next_cycle(row, driver, e_cycle, s->last_cycle, planned_cycle_ms(port));
  if (news == cycle_news::none) return;
  for (int c = 0; c < 2; ++c) {
    const ivrel_channel& ch = s->channel[c];
    if (!ch.enabled) continue;
    if (news == cycle_news::stale) {
      param_store_reading(ch.param_no, READING_INVALID, 0.0f);
      continue;
    }
    int32_t value = 0;
    if (!driver.fn<value_fn>(e_value)(&value, port, int16_t(c + 1), int16_t(ch.filter_enable ? 1 : 0))) continue;
    const double reading = c == 0 ? temperature_from_hundredths(value) : double(value) / 100.0;
    param_store_reading(ch.param_no, float(reading), 0.0f);
  }
}

extern "C" void ivrel_device_load_settings() {
  for_each_channel_section<ivrel_settings>(ivrel_type_code, [](int, ivrel_settings& s, int c, const char* section) {
    ivrel_channel& ch = s.channel[c];
    ch.param_no = read_param_no(section);
    ch.enabled = profile_read_bool(section, "Enabled", false);
    ch.filter_enable = profile_read_bool(section, "FilterEnable", false);
    if (!ch.enabled) ch.param_no = 0;
  });
}

extern "C" void ivrel_device_save_settings() {
  for_each_channel_section<ivrel_settings>(ivrel_type_code, [](int, ivrel_settings& s, int c, const char* section) {
    const ivrel_channel& ch = s.channel[c];
    if (!keep_section(section, ch.enabled)) return;
    profile_write_int(section, "ParamNo", ch.param_no);
    profile_write_bool(section, "Enabled", true);
    profile_write_bool(section, "FilterEnable", ch.filter_enable != 0);
  });
}

extern "C" void ivrel_device_update_units() {
  for_each_row<ivrel_settings>(ivrel_type_code, [](int, ivrel_settings& s) {
    if (s.channel[0].enabled && s.channel[0].param_no != 0)
      param_define(climate_range(0), 0, nullptr, s.channel[0].param_no);
  });
}
