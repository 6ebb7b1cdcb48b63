// The Hulst thermistor logger on a serial port (type 3) through the hulst32
// driver: three channels, each with a sensor type from a fixed table and a
// filter factor.
#include <algorithm>
#include <cstdio>

#include "app/bindings/classic/serial_binding.h"
#include "app/bindings/classic/serial_loggers.h"
#include "app/core/bindings.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;
using namespace serial_binding;

namespace {

enum entry {
  e_version, e_open, e_close, e_poll, e_channel, e_ref_update, e_temp, e_unit_version, e_filters, e_cycle
};
serial_driver driver("hulst32.dll", 517, 20,
                     {"hulst_get_driver_version", "hulst_open_unit", "hulst_close_unit", "hulst_poll_driver",
                      "hulst_set_channel", "hulst_set_ref_update", "hulst_get_temp", "hulst_get_version",
                      "hulst_update_filters", "hulst_get_cycle"},
                     "HULST");
using channel_fn = int16_t (*)(int16_t, int16_t, int16_t, int16_t);
using temp_fn = int16_t (*)(int32_t*, int16_t, int16_t, int16_t);

struct sensor_type {
  int name_id;
  int code;
  param_range celsius, fahrenheit;
};
const sensor_type types[] = {
    {130, 0, make_range("\xB0" "C", 7, 2, 0, 0), make_range("\xB0" "F", 7, 2, 0, 0)},
    {1127, 1, make_range("\xB0" "C", 7, 2, -40, 72), make_range("\xB0" "F", 7, 2, -40, 162)},
    {235, 7, make_range("\xB0" "C", 7, 2, -40, 72), make_range("\xB0" "F", 7, 2, -40, 162)},
    {137, 4, make_range("%", 7, 2, 0, 100), make_range("%", 7, 2, 0, 100)},
    {138, 5, make_range("%", 7, 0, 0, 100), make_range("%", 7, 2, 0, 100)},
    {131, 2, make_range("\xB0" "C", 7, 2, 0, 70), make_range("\xB0" "F", 7, 2, 30, 160)},
    {132, 3, make_range("\xB0" "C", 7, 2, 0, 300), make_range("\xB0" "F", 7, 2, 100, 550)},
    {220, 6, make_range("\xB0" "C", 7, 2, 0, 0), make_range("\xB0" "F", 7, 2, 0, 0)},
};
constexpr int type_count = int(sizeof types / sizeof types[0]);

int type_row(int32_t code) {
  for (int i = 0; i < type_count; ++i)
    if (types[i].code == code) return i;
  return -1;
}
bool is_humidity(int32_t code) { return code == 4 || code == 5; }
// The driver's value for a unit whose reference resistors are out of
// tolerance: it comes as a successful read, and is no reading.
constexpr int32_t reference_fault = -32766;
const param_range& type_range(int row) { return prefs.fahrenheit ? types[row].fahrenheit : types[row].celsius; }

hulst_settings* settings_of(int row) { return block<hulst_settings>(row, hulst_type_code); }

// The longest cycle the driver plans: a window of 1500 ms and Turnround for
// each channel in use and the two references it reads again in some cycles.
uint32_t planned_cycle_ms(int row, const hulst_settings& s) {
  uint32_t slots = 2;
  for (const hulst_channel& ch : s.channel) slots += ch.enabled ? 1 : 0;
  return slots * (1500 + row_turnround(row));
}

// The channel dialog's state.
int current_channel = 0;
hulst_channel work;

void read_channel_dialog(hwnd dlg) {
  const std::string name = name_field(dlg, 901);
  work.filter_enable = ui::button_state(dlg, 904) == 1;
  int factor = 0;
  if (dlg_get_int_clamped(factor, dlg, 903, 1, 100)) work.filter_factor = factor;
  work.filter_factor = std::clamp(work.filter_factor, 1, 100);
  const int row = std::clamp(combo_get_sel(dlg, 902), 0, type_count - 1);
  if (row == 0) {
    work.enabled = 0;
    drop_param(work.param_no);
    return;
  }
  work.enabled = 1;
  work.th_type = types[row].code;
  param_define(type_range(row), 0, name.c_str(), work.param_no);
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2041, dlg);
      if (work.enabled) {
        ui::set_item_text(dlg, 901, param_name(work.param_no));
      } else {
        work = {0, 0, 0, 10, 0};
        char name[32];
        std::snprintf(name, sizeof name, "Channel %d", current_channel + 1);
        ui::set_item_text(dlg, 901, name);
      }
      ui::check_button(dlg, 904, work.filter_enable ? 1 : 0);
      dlg_set_int(dlg, 903, work.filter_factor);
      ui::list_reset(dlg, 902);
      for (const sensor_type& t : types) ui::list_add(dlg, 902, lang_text(t.name_id));
      ui::list_select(dlg, 902, std::max(0, type_row(work.th_type)));
      ui::enable_item(dlg, 905, work.th_type > 0);
      return 1;
    }
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 902:
          // The parameter follows the sensor type at once.
          read_channel_dialog(dlg);
          ui::enable_item(dlg, 905, work.th_type > 0);
          return 1;
        default: return channel_dialog_command(dlg, ui::loword(wp), read_channel_dialog, work.param_no, 0, 60) ? 1 : 0;
      }
    case ui::msg_destroy: window_registry_set(2041, nullptr); return 0;
    default: return 0;
  }
}

int edit_channel(hwnd owner, hulst_settings& s, int channel) {
  current_channel = channel;
  const int ok = edit_on_copy(s.channel[channel], work,
                              [&] { return int(lang_dialog_box(owner, details_proc, 2041)); });
  if (ok) s.reconfigure = 1;
  return ok;
}

class hulst_list : public channel_list {
 public:
  int count() const override { return 3; }
  std::string line(int c) const override {
    const hulst_settings* s = settings_of(row);
    if (s && s->channel[c].enabled) return param_name(s->channel[c].param_no);
    return unused_line("Ch%d Unused", c);
  }
  void remove(int c) override {
    if (hulst_settings* s = settings_of(row)) {
      drop_param(s->channel[c].param_no);
      s->channel[c].enabled = 0;
      s->reconfigure = 1;
    }
  }
  int edit(hwnd dlg, int c) override {
    hulst_settings* s = settings_of(row);
    return s ? edit_channel(dlg, *s, c) : 0;
  }
};

}  // namespace

hulst_settings* hulst_record(int row) { return settings_of(row); }
bool hulst_driver_loaded() { return driver.loaded(); }

extern "C" int hulst_device_open(int row) {
  const int opened = open_row(row, driver, sizeof(hulst_settings), "unit not opened");
  if (hulst_settings* s = settings_of(row); s && opened) s->reconfigure = 1;
  return opened;
}

extern "C" void hulst_device_close(int row) {
  close_channels<hulst_settings>(row, driver, hulst_type_code, [](const hulst_channel& c) { return c.enabled != 0; });
}

extern "C" void hulst_device_reset(int row) {
  if (hulst_settings* s = settings_of(row)) {
    for (auto& c : s->channel) {
      drop_param(c.param_no);
      c.enabled = 0;
    }
    s->reconfigure = 1;
  }
}

extern "C" int hulst_device_status(int row) {
  return status_dialog(row, [row] {
    return version_status(row, driver, e_unit_version, "HULST driver version %d.%d\n", "HULST Unit V%d",
                          "HULST Unit not found");
  }, 61);
}

extern "C" int hulst_device_setup(hwnd owner, int row) {
  hulst_list list;
  return setup_list(owner, row, settings_of(row) != nullptr, list, 2042, 59);
}

extern "C" int hulst_device_edit_param(hwnd owner, int param) {
  return edit_param_rows<hulst_settings>(hulst_type_code, param,
                                         [owner](int, hulst_settings& s, int c) { return edit_channel(owner, s, c); });
}

extern "C" void hulst_device_request(int row) {
  hulst_settings* s = request_block<hulst_settings>(row, hulst_type_code, driver);
  if (s == nullptr) return;
  const int16_t port = int16_t(converter_table[row].port);
  if (s->reconfigure) {
    for (int c = 0; c < 3; ++c) {
      const hulst_channel& ch = s->channel[c];
      if (ch.enabled)
        driver.fn<channel_fn>(e_channel)(port, int16_t(c + 1), int16_t(ch.th_type), int16_t(ch.filter_factor));
    }
    s->reconfigure = 0;
  }
  const cycle_news news = next_cycle(row, driver, e_cycle, s->last_cycle, planned_cycle_ms(row, *s));
  if (news == cycle_news::none) return;
  for (int c = 0; c < 3; ++c) {
    const hulst_channel& ch = s->channel[c];
    if (!ch.enabled) continue;
    int32_t value = 0;
    const bool ok = news == cycle_news::fresh &&
                    driver.fn<temp_fn>(e_temp)(&value, port, int16_t(c + 1), int16_t(ch.filter_enable ? 1 : 0)) &&
                    value != reference_fault;
    // Humidity stays in percent whatever the temperature unit.
    const double reading = is_humidity(ch.th_type) ? double(value) / 100.0 : temperature_from_hundredths(value);
    param_store_reading(ch.param_no, ok ? float(reading) : READING_INVALID, 0.0f);
  }
}

extern "C" void hulst_device_load_settings() {
  for_each_channel_section<hulst_settings>(hulst_type_code, [](int, hulst_settings& s, int c, const char* section) {
    hulst_channel& ch = s.channel[c];
    ch.param_no = read_param_no(section);
    ch.enabled = profile_read_bool(section, "Enabled", false);
    // A sensor type the table does not know is none.
    ch.th_type = profile_read_int(section, "ThType", 0);
    if (type_row(ch.th_type) < 0) ch.th_type = 0;
    ch.filter_enable = profile_read_bool(section, "FilterEnable", false);
    ch.filter_factor = read_clamped(section, "FilterFactor", 10, 1, 100);
    if (!ch.enabled) ch.param_no = 0;
  });
}

extern "C" void hulst_device_save_settings() {
  for_each_channel_section<hulst_settings>(hulst_type_code, [](int, hulst_settings& s, int c, const char* section) {
    const hulst_channel& ch = s.channel[c];
    // The driver gets the channels again at the next request.
    s.reconfigure = 1;
    if (!keep_section(section, ch.enabled)) return;
    profile_write_int(section, "ParamNo", ch.param_no);
    profile_write_bool(section, "Enabled", true);
    profile_write_int(section, "ThType", ch.th_type);
    profile_write_bool(section, "FilterEnable", ch.filter_enable != 0);
    profile_write_int(section, "FilterFactor", ch.filter_factor);
  });
}

extern "C" void hulst_device_update_units() {
  for_each_row<hulst_settings>(hulst_type_code, [](int, hulst_settings& s) {
    for (auto& ch : s.channel) {
      const int t = type_row(ch.th_type);
      if (ch.enabled && ch.param_no != 0 && t >= 0 && !is_humidity(ch.th_type))
        param_define(type_range(t), 0, nullptr, ch.param_no);
    }
  });
}
