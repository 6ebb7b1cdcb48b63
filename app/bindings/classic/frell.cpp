// The Frell thermocouple logger on a serial port (type 4) through the
// frell32 driver: eight thermocouple inputs, each with its type letter and
// filter factor, the cold junction, and one resolution for the unit.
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
  e_version, e_open, e_close, e_poll, e_channel, e_resolution, e_temp, e_cold, e_unit_version, e_filters, e_cycle
};
serial_driver driver("frell32.dll", 518, 20,
                     {"frell_get_driver_version", "frell_open_unit", "frell_close_unit", "frell_poll_driver",
                      "frell_set_channel", "frell_set_resolution", "frell_get_temp", "frell_get_cold_junction",
                      "frell_get_version", "frell_update_filters", "frell_get_cycle"},
                     "FRELL");
using poll_fn = void (*)();
using channel_fn = int16_t (*)(int16_t, int16_t, char, int16_t, int16_t, int16_t);
using resolution_fn = int16_t (*)(int16_t, int16_t);
using temp_fn = int16_t (*)(int32_t*, int16_t, int16_t, int16_t);
using cold_fn = int16_t (*)(int32_t*, int16_t);
using version_word_fn = int16_t (*)(uint16_t*, int16_t);

struct tc_type {
  char letter;
  int name_id;
  param_range celsius, fahrenheit;
};
const tc_type types[] = {
    {' ', 13, make_range("\xB0" "C", 7, 2, 0, 0), make_range("\xB0" "F", 7, 2, 0, 0)},
    {'B', 14, make_range("\xB0" "C", 7, 2, 100, 1800), make_range("\xB0" "F", 7, 2, 200, 3300)},
    {'K', 17, make_range("\xB0" "C", 7, 2, -270, 1370), make_range("\xB0" "F", 7, 2, -450, 2500)},
    {'E', 15, make_range("\xB0" "C", 7, 2, -270, 790), make_range("\xB0" "F", 7, 2, -450, 1450)},
    {'J', 16, make_range("\xB0" "C", 7, 2, -210, 1050), make_range("\xB0" "F", 7, 2, -350, 2000)},
    {'R', 19, make_range("\xB0" "C", 7, 2, -50, 1760), make_range("\xB0" "F", 7, 2, -60, 3200)},
    {'T', 21, make_range("\xB0" "C", 7, 2, -270, 400), make_range("\xB0" "F", 7, 2, -450, 750)},
    {'S', 20, make_range("\xB0" "C", 7, 2, -50, 1760), make_range("\xB0" "F", 7, 2, -60, 3200)},
    {'N', 18, make_range("\xB0" "C", 7, 2, -50, 1760), make_range("\xB0" "F", 7, 2, -60, 3200)},
    {'X', 382, make_range("mV", 8, 4, -60, 60), make_range("mV", 7, 2, -60, 60)},
};
constexpr int type_count = int(sizeof types / sizeof types[0]);

// The table row of a letter, or -1.
int type_row(int32_t letter) {
  for (int i = 0; i < type_count; ++i)
    if (types[i].letter == char(letter)) return i;
  return -1;
}
const param_range& type_range(int row) { return prefs.fahrenheit ? types[row].fahrenheit : types[row].celsius; }
param_range cold_junction_range() {
  return prefs.fahrenheit ? make_range("\xB0" "F", 7, 2, 0, 150) : make_range("\xB0" "C", 7, 2, 0, 60);
}

frell_settings* settings_of(int row) { return block<frell_settings>(row, frell_type_code); }

// The channel dialogs' state.
int current_channel = 0;
frell_channel work;
bool pending = false;  // the channel dialog has changes not yet applied

void update_parameter_button(hwnd dlg) { ui::enable_item(dlg, 905, combo_get_sel(dlg, 902) > 0); }

// 1 when the channel is on, 0 when set to none (its parameter deleted).
int read_channel_dialog(hwnd dlg) {
  const std::string name = name_field(dlg, 901);
  work.filter_enable = ui::button_state(dlg, 904) == 1;
  int factor = 0;
  if (dlg_get_int_clamped(factor, dlg, 903, 1, 100)) work.filter_factor = factor;
  work.filter_factor = std::clamp(work.filter_factor, 1, 100);
  const int row = std::clamp(combo_get_sel(dlg, 902), 0, type_count - 1);
  if (row == 0) {
    work.enabled = 0;
    drop_param(work.param_no);
    return 0;
  }
  work.enabled = 1;
  work.tc_type = types[row].letter;
  param_define(type_range(row), 0, name.c_str(), work.param_no);
  return 1;
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  intptr_t handled = 0;
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2006, dlg);
      pending = !work.enabled;
      if (work.enabled) {
        ui::set_item_text(dlg, 901, param_name(work.param_no));
      } else {
        work.tc_type = ' ';
        work.filter_enable = 0;
        work.filter_factor = 10;
        work.param_no = 0;
        ui::set_item_text(dlg, 901, lang_format(149, "d", current_channel + 1));
      }
      ui::check_button(dlg, 904, work.filter_enable ? 1 : 0);
      dlg_set_int(dlg, 903, work.filter_factor);
      ui::enable_item(dlg, 903, work.filter_enable != 0);
      ui::list_reset(dlg, 902);
      for (const tc_type& t : types) ui::list_add(dlg, 902, lang_text(t.name_id));
      ui::list_select(dlg, 902, std::max(0, type_row(work.tc_type)));
      update_parameter_button(dlg);
      handled = 1;
      break;
    }
    case ui::msg_command: {
      const int id = ui::loword(wp), code = ui::hiword(wp);
      handled = 1;
      switch (id) {
        case 1: read_channel_dialog(dlg); ui::end_dialog(dlg, 1); break;
        case 2: ui::end_dialog(dlg, 0); break;
        case 110:
          if (read_channel_dialog(dlg) == 1) {
            pending = false;
            ui::focus_item(dlg, 1);
          }
          break;
        case 901: if (code == ui::en_change) pending = true; break;
        case 902:
          if (code == ui::cbn_selchange) {
            pending = true;
            update_parameter_button(dlg);
          }
          break;
        case 904:
          if (code == ui::bn_clicked) {
            pending = true;
            ui::enable_item(dlg, 903, ui::button_state(dlg, 904) == 1);
          }
          break;
        case 905:
          if (pending) {
            if (lang_message_box(dlg, 500, lang_text(23).c_str(), ui::mb_okcancel) != ui::id_ok) break;
            read_channel_dialog(dlg);
            pending = false;
          }
          param_edit_dialog(dlg, work.param_no, 1, 0, 0);
          ui::set_item_text(dlg, 901, param_name(work.param_no));
          break;
        case 900: help_show_topic(dlg, 63); break;
        default: handled = 0; break;
      }
      break;
    }
    case ui::msg_destroy: window_registry_set(2006, nullptr); return 0;
    default: break;
  }
  if (msg != ui::msg_destroy) ui::enable_item(dlg, 110, pending);
  return handled;
}

void read_cold_junction_dialog(hwnd dlg) {
  const std::string name = name_field(dlg, 901);
  work.enabled = 1;
  param_define(cold_junction_range(), 0, name.c_str(), work.param_no);
}

intptr_t cold_junction_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2074, dlg);
      if (work.enabled) {
        ui::set_item_text(dlg, 901, param_name(work.param_no));
      } else {
        work = {0, 'K', 0, 1, 0};
        ui::set_item_text(dlg, 901, "Cold Junction");
      }
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        default:
          return channel_dialog_command(dlg, ui::loword(wp), read_cold_junction_dialog, work.param_no, 0, 63) ? 1 : 0;
      }
    case ui::msg_destroy: window_registry_set(2074, nullptr); return 0;
    default: return 0;
  }
}

int edit_channel(hwnd owner, frell_settings& s, int channel) {
  current_channel = channel;
  const bool cold = channel == frell_cold_junction;
  const int ok = edit_on_copy(s.channel[channel], work, [&] {
    return int(lang_dialog_box(owner, cold ? cold_junction_proc : details_proc, cold ? 2074 : 2006));
  });
  if (ok) s.reconfigure = 1;
  return ok;
}

class frell_list : public channel_list {
 public:
  int count() const override { return 9; }
  std::string line(int c) const override {
    const frell_settings* s = settings_of(row);
    if (s && s->channel[c].enabled) return param_name(s->channel[c].param_no);
    if (c == frell_cold_junction) return lang_text(284);
    return lang_format(171, "d", c + 1);
  }
  void remove(int c) override {
    if (frell_settings* s = settings_of(row)) {
      drop_param(s->channel[c].param_no);
      s->channel[c].enabled = 0;
      s->reconfigure = 1;
    }
  }
  int edit(hwnd dlg, int c) override {
    frell_settings* s = settings_of(row);
    return s ? edit_channel(dlg, *s, c) : 0;
  }
  void init(hwnd dlg) override {
    selection = 0;
    const frell_settings* s = settings_of(row);
    ui::enable_item(dlg, 401, s && s->resolution_selectable);
    ui::set_item_text(dlg, 910, lang_text(509));
    ui::set_item_text(dlg, 911, lang_text(511));
  }
  void refreshed(hwnd dlg) override {
    const frell_settings* s = settings_of(row);
    update_delete(dlg);
    combo_fill_string_range(dlg, 401, 223, 226, s ? std::clamp(s->resolution, 13, 16) - 13 : 3);
  }
  bool command(hwnd dlg, int id, int code) override {
    frell_settings* s = settings_of(row);
    if (id == 401 && s) {
      const int sel = combo_get_sel(dlg, 401);
      if (sel >= 0 && sel + 13 != s->resolution) {
        s->resolution = sel + 13;
        s->reconfigure = 1;
      }
      return true;
    }
    if (id == 903 && code != ui::lbn_dblclk) {
      update_delete(dlg);
      return true;
    }
    return false;
  }

 private:
  void update_delete(hwnd dlg) const {
    const frell_settings* s = settings_of(row);
    const int sel = ui::list_selection(dlg, 903);
    ui::enable_item(dlg, 902, s && sel >= 0 && sel < 9 && s->channel[sel].enabled);
  }
};

}  // namespace

frell_settings* frell_record(int row) { return settings_of(row); }
bool frell_driver_loaded() { return driver.loaded(); }

extern "C" int frell_device_open(int row) {
  const int opened = open_row(row, driver, sizeof(frell_settings), lang_text(246, 79));
  if (frell_settings* s = settings_of(row); s && opened) {
    uint16_t version = 0;
    driver.fn<version_word_fn>(e_unit_version)(&version, int16_t(converter_table[row].port));
    s->resolution_selectable = (version & 0xFF) != 10;
    s->resolution = 16;
    s->reconfigure = 1;
  }
  return opened;
}

extern "C" void frell_device_close(int row) {
  close_channels<frell_settings>(row, driver, frell_type_code, [](const frell_channel& c) { return c.enabled != 0; });
}

extern "C" void frell_device_reset(int row) {
  if (frell_settings* s = settings_of(row)) {
    s->resolution = 16;
    for (auto& c : s->channel) {
      drop_param(c.param_no);
      c.enabled = 0;
    }
    s->reconfigure = 1;
  }
}

namespace {
// The cycle the driver plans: a window of 1000 ms and Turnround for each
// thermocouple channel in use and for the cold-junction reading of the cycle.
uint32_t planned_cycle_ms(int row, const frell_settings& s) {
  uint32_t slots = 1;
  for (int c = 0; c < frell_cold_junction; ++c) slots += s.channel[c].enabled ? 1 : 0;
  return slots * (1000 + row_turnround(row));
}
}  // namespace

extern "C" int frell_device_status(int row) {
  return status_dialog(row, [row] {
    return version_status(row, driver, e_unit_version, "FRELL driver V%d.%d\n", "FRELL Unit v%d",
                          "FRELL " + lang_text(231));
  }, 64);
}

extern "C" int frell_device_setup(hwnd owner, int row) {
  frell_list list;
  return setup_list(owner, row, settings_of(row) != nullptr, list, 2008, 62);
}

extern "C" int frell_device_edit_param(hwnd owner, int param) {
  return edit_param_rows<frell_settings>(frell_type_code, param,
                                         [owner](int, frell_settings& s, int c) { return edit_channel(owner, s, c); });
}

extern "C" void frell_device_request(int row) {
  frell_settings* s = request_block<frell_settings>(row, frell_type_code, driver);
  if (s == nullptr) return;
  const int16_t port = int16_t(converter_table[row].port);
  if (s->reconfigure) {
    for (int c = 0; c < 8; ++c) {
      const frell_channel& ch = s->channel[c];
      if (ch.enabled)
        driver.fn<channel_fn>(e_channel)(port, int16_t(c + 1), char(ch.tc_type), int16_t(ch.filter_factor), 0, 0);
    }
    driver.fn<resolution_fn>(e_resolution)(port, int16_t(s->resolution));
    s->reconfigure = 0;
  }
  driver.fn<poll_fn>(e_poll)();
  const cycle_news news = next_cycle(row, driver, e_cycle, s->last_cycle, planned_cycle_ms(row, *s));
  if (news == cycle_news::none) return;
  for (int c = 0; c <= frell_cold_junction; ++c) {
    const frell_channel& ch = s->channel[c];
    if (!ch.enabled) continue;
    if (news == cycle_news::stale) {
      param_store_reading(ch.param_no, READING_INVALID, 0.0f);
      continue;
    }
    int32_t value = 0;
    if (c == frell_cold_junction) {
      if (driver.fn<cold_fn>(e_cold)(&value, port))
        param_store_reading(ch.param_no, float(temperature_from_hundredths(value)), 0.0f);
      continue;
    }
    if (!driver.fn<temp_fn>(e_temp)(&value, port, int16_t(c + 1), int16_t(ch.filter_enable ? 1 : 0))) continue;
    const double reading = char(ch.tc_type) == 'X' ? double(value) / 1000.0 : temperature_from_hundredths(value);
    param_store_reading(ch.param_no, float(reading), 0.0f);
  }
}

extern "C" void frell_device_load_settings() {
  for_each_row<frell_settings>(frell_type_code, [](int row, frell_settings& s) {
    s.resolution = read_clamped(unit_section(row).c_str(), "Resolution", 16, 13, 16);
  });
  for_each_channel_section<frell_settings>(frell_type_code, [](int, frell_settings& s, int c, const char* section) {
    frell_channel& ch = s.channel[c];
    ch.param_no = read_param_no(section);
    ch.enabled = profile_read_bool(section, "Enabled", false);
    ch.tc_type = profile_read_int(section, "TcType", ' ');
    // A letter the table does not know is none (the cold junction keeps its own).
    if (c != frell_cold_junction && type_row(ch.tc_type) < 0) ch.tc_type = ' ';
    ch.filter_enable = profile_read_bool(section, "FilterEnable", false);
    ch.filter_factor = read_clamped(section, "FilterFactor", 10, 1, 100);
    if (!ch.enabled) ch.param_no = 0;
  });
}

extern "C" void frell_device_save_settings() {
  for_each_row<frell_settings>(frell_type_code, [](int row, frell_settings& s) {
    profile_write_int(unit_section(row).c_str(), "Resolution", s.resolution);
  });
  for_each_channel_section<frell_settings>(frell_type_code, [](int, frell_settings& s, int c, const char* section) {
    const frell_channel& ch = s.channel[c];
    if (!keep_section(section, ch.enabled)) return;
    profile_write_int(section, "ParamNo", ch.param_no);
    profile_write_bool(section, "Enabled", true);
    profile_write_int(section, "TcType", ch.tc_type);
    profile_write_bool(section, "FilterEnable", ch.filter_enable != 0);
    profile_write_int(section, "FilterFactor", ch.filter_factor);
  });
}

extern "C" void frell_device_update_units() {
  for_each_row<frell_settings>(frell_type_code, [](int, frell_settings& s) {
    frell_channel& cj = s.channel[frell_cold_junction];
    if (cj.enabled && cj.param_no != 0) param_define(cold_junction_range(), 0, nullptr, cj.param_no);
    for (int c = 0; c < 8; ++c) {
      frell_channel& ch = s.channel[c];
      const int t = type_row(ch.tc_type);
      if (ch.enabled && ch.param_no != 0 && t >= 0) param_define(type_range(t), 0, nullptr, ch.param_no);
    }
  });
}
