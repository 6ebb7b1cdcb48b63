// The Corvo platinum-resistance logger on a serial port (type 21) through
// the corvo32 driver: four channels, each with a kind of measurement and a
// wire count, and the mains frequency of the whole logger.
#include <algorithm>
#include <cstdio>

#include "app/bindings/classic/corvo_channels.h"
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

enum entry { e_version, e_open, e_close, e_poll, e_mains, e_channel, e_value, e_unit_version, e_cycle, e_info };
serial_driver driver("corvo32.dll", 263, 20,
                     {"corvo_get_driver_version", "corvo_open_unit", "corvo_close_unit", "corvo_poll_driver",
                      "corvo_set_mains", "corvo_set_channel", "corvo_get_value", "corvo_get_version",
                      "corvo_get_cycle", "corvo_get_unit_info"});
using mains_fn = void (*)(int16_t);
using channel_fn = int16_t (*)(int16_t, int16_t, int16_t, int16_t);
using value_fn = int16_t (*)(int32_t*, int16_t, int16_t, int16_t);
using info_fn = int16_t (*)(char*, int16_t, int16_t);  // a line of at most 79 characters and its NUL

corvo_settings* settings_of(int row) { return block<corvo_settings>(row, corvo_type_code); }

bool is_temperature(int data_type) { return data_type == 1 || data_type == 2; }

param_range data_type_range(int data_type) { return corvo_channels::corvo_range(data_type); }
double reading_of(int data_type, int32_t value) { return corvo_channels::corvo_value(data_type, value); }

corvo_channel work;

int edit_channel(hwnd owner, corvo_settings& s, int channel) {
  const int ok = edit_on_copy(s.channel[channel], work, [&] {
    return corvo_channels::channel_dialog(owner, work, channel, corvo_channels::corvo_form);
  });
  if (ok) s.reconfigure = 1;
  return ok;
}

class corvo_list : public channel_list {
 public:
  int count() const override { return 4; }
  std::string line(int c) const override {
    const corvo_settings* s = settings_of(row);
    if (s && s->channel[c].data_type > 0) return param_name(s->channel[c].param_no);
    return unused_line("Ch%d unused", c);
  }
  void remove(int c) override {
    if (corvo_settings* s = settings_of(row)) {
      drop_param(s->channel[c].param_no);
      s->channel[c].data_type = 0;
      s->reconfigure = 1;
    }
  }
  int edit(hwnd dlg, int c) override {
    corvo_settings* s = settings_of(row);
    return s ? edit_channel(dlg, *s, c) : 0;
  }
  void init(hwnd dlg) override {
    const corvo_settings* s = settings_of(row);
    ui::check_radio_button(dlg, 1901, 1902, s && s->sixty_hertz ? 1902 : 1901);
  }
  void confirmed(hwnd dlg) override {
    if (corvo_settings* s = settings_of(row)) s->sixty_hertz = ui::button_state(dlg, 1902) == 1;
  }
};

}  // namespace

corvo_settings* corvo_record(int row) { return settings_of(row); }
bool corvo_driver_loaded() { return driver.loaded(); }

extern "C" int corvo_device_open(int row) {
  return open_row(row, driver, sizeof(corvo_settings), "unit not opened");
}

extern "C" void corvo_device_close(int row) {
  close_channels<corvo_settings>(row, driver, corvo_type_code, [](const corvo_channel& c) { return c.data_type > 0; });
}

extern "C" void corvo_device_reset(int row) {
  if (corvo_settings* s = settings_of(row))
    for (auto& c : s->channel) {
      drop_param(c.param_no);
      c.data_type = 0;
      c.wires = 4;
    }
}

extern "C" int corvo_device_status(int row) {
  return status_dialog(row, [row] {
    if (!driver.loaded()) return std::string(converter_table[row].status_text);
    const int16_t port = int16_t(converter_table[row].port);
    return join_info_lines([&](int line, char* b) { return int(driver.fn<info_fn>(e_info)(b, int16_t(line), port)); },
                           true, 1000);
  }, 0);
}

extern "C" int corvo_device_setup(hwnd owner, int row) {
  corvo_list list;
  return setup_list(owner, row, settings_of(row) != nullptr, list, 2081, 0);
}

extern "C" int corvo_device_edit_param(hwnd owner, int param) {
  return edit_param_rows<corvo_settings>(corvo_type_code, param,
                                         [owner](int, corvo_settings& s, int c) { return edit_channel(owner, s, c); });
}

extern "C" void corvo_device_request(int row) {
  corvo_settings* s = request_block<corvo_settings>(row, corvo_type_code, driver);
  if (s == nullptr) return;
  const int16_t port = int16_t(converter_table[row].port);
  if (s->reconfigure) {
    for (int c = 0; c < 4; ++c)
      driver.fn<channel_fn>(e_channel)(port, int16_t(c + 1), int16_t(s->channel[c].data_type),
                                       int16_t(std::clamp(s->channel[c].wires, 2, 4)));
    driver.fn<mains_fn>(e_mains)(int16_t(s->sixty_hertz ? 1 : 0));
    s->reconfigure = 0;
  }
  // The logger streams at its own pace: no reply windows to plan by.
  const cycle_news news = next_cycle(row, driver, e_cycle, s->last_cycle, 0);
  if (news == cycle_news::none) return;
  for (int c = 0; c < 4; ++c) {
    const corvo_channel& ch = s->channel[c];
    if (ch.data_type < 1 || ch.data_type > 8) continue;
    int32_t value = 0;
    const bool ok = news == cycle_news::fresh &&
                    driver.fn<value_fn>(e_value)(&value, port, int16_t(c + 1), int16_t(ch.filter_enable ? 1 : 0));
    param_store_reading(ch.param_no, ok ? float(reading_of(ch.data_type, value)) : READING_INVALID, 0.0f);
  }
}

extern "C" void corvo_device_load_settings() {
  for_each_row<corvo_settings>(corvo_type_code, [](int row, corvo_settings& s) {
    s.sixty_hertz = profile_read_bool(unit_section(row).c_str(), "SixtyHertz", false);
    s.reconfigure = 1;
  });
  for_each_channel_section<corvo_settings>(corvo_type_code, [](int, corvo_settings& s, int c, const char* section) {
    corvo_channel& ch = s.channel[c];
    ch.param_no = read_param_no(section);
    // An unknown measurement reads as off; the wires as the dialog offers them.
    ch.data_type = profile_read_int(section, "DataType", 0);
    if (ch.data_type < 0 || ch.data_type > 8) ch.data_type = 0;
    ch.filter_enable = profile_read_bool(section, "FilterEnable", false);
    ch.wires = read_clamped(section, "NoOfWires", 0, 2, 4);
    if (ch.data_type == 0) ch.param_no = 0;
  });
}

extern "C" void corvo_device_save_settings() {
  for_each_row<corvo_settings>(corvo_type_code, [](int row, corvo_settings& s) {
    profile_write_bool(unit_section(row).c_str(), "SixtyHertz", s.sixty_hertz != 0);
  });
  for_each_channel_section<corvo_settings>(corvo_type_code, [](int, corvo_settings& s, int c, const char* section) {
    const corvo_channel& ch = s.channel[c];
    if (!keep_section(section, ch.data_type > 0)) return;
    profile_write_int(section, "ParamNo", ch.param_no);
    profile_write_int(section, "DataType", ch.data_type);
    profile_write_bool(section, "FilterEnable", ch.filter_enable != 0);
    profile_write_int(section, "NoOfWires", ch.wires);
  });
}

extern "C" void corvo_device_update_units() {
  for_each_row<corvo_settings>(corvo_type_code, [](int, corvo_settings& s) {
    for (auto& ch : s.channel)
      if (ch.param_no != 0 && is_temperature(ch.data_type))
        param_define(data_type_range(ch.data_type), 0, nullptr, ch.param_no);
  });
}
