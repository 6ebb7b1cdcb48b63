#include "app/bindings/classic/serial_binding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/core/dialogs.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "platform/dynlib/dynlib.h"
#include "platform/profile/profile.h"
#include "platform/trace/trace.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;
namespace dynlib = platform::dynlib;

namespace serial_binding {

serial_driver::serial_driver(const char* file, uint16_t min_version, int max_port,
                             std::vector<const char*> entries, const char* profile_section)
    : file_(file),
      profile_section_(profile_section),
      min_version_(min_version),
      max_port_(max_port),
      names_(std::move(entries)),
      slots_(names_.size()) {}

void serial_driver::unload() {
  if (lib_ != nullptr) dynlib::free(lib_);
  lib_ = nullptr;
  std::fill(slots_.begin(), slots_.end(), nullptr);
}

bool serial_driver::load(int row) {
  if (loaded()) return true;
  const dynlib::load_result r = dynlib::load(file_);
  if (r.lib == nullptr) {
    platform::trace::line("serial binding: " + r.detail);
    if (missing_format_ != nullptr) {
      char text[160];
      std::snprintf(text, sizeof text, missing_format_, file_);
      set_status(row, text);
    } else {
      set_status(row, lang_format(292, "s", file_));
    }
    return false;
  }
  lib_ = r.lib;
  const auto bind = [&](size_t i) {
    slots_[i] = dynlib::symbol(lib_, names_[i]);
    if (slots_[i] != nullptr) return true;
    set_status(row, lang_format(291, "ss", names_[i], file_));
    unload();
    return false;
  };
  if (!bind(entry_version)) return false;
  // Versions compare part by part: the major number in the high byte first.
  const uint16_t v = fn<version_fn>(entry_version)();
  if ((v >> 8) < (min_version_ >> 8) || ((v >> 8) == (min_version_ >> 8) && (v & 0xFF) < (min_version_ & 0xFF))) {
    set_status(row, lang_format(356, "s", file_));
    unload();
    return false;
  }
  for (size_t i = 1; i < names_.size(); ++i)
    if (!bind(i)) return false;
  return true;
}

void serial_driver::release_unless_open(int type_code) {
  if (!loaded()) return;
  for (int row = 0; row < converter_rows; ++row)
    if (converter_table[row].type_code == type_code && converter_table[row].is_open) return;
  unload();
}

void set_status(int row, const std::string& text) {
  if (!converter_row_valid(row)) return;
  std::snprintf(converter_table[row].status_text, sizeof converter_table[row].status_text, "%s", text.c_str());
}

namespace {
uint32_t cycle_tick[converter_rows] = {};  // when each row's cycle count last moved
uint32_t turnround[converter_rows] = {};   // each row's driver's Turnround at its open
}

cycle_news check_cycle(int row, bool got, uint32_t cycle, int32_t& last_cycle, uint32_t cycle_ms) {
  if (!converter_row_valid(row)) return cycle_news::none;
  const uint32_t now = tick_count();
  if (got && int32_t(cycle) != last_cycle) {
    last_cycle = int32_t(cycle);
    cycle_tick[row] = now;
    return cycle_news::fresh;
  }
  const int64_t allowed = std::min<int64_t>(int64_t(cycle_ms) + stale_margin_ms, INT32_MAX);
  return int64_t(int32_t(now - cycle_tick[row])) > allowed ? cycle_news::stale : cycle_news::none;
}

cycle_news next_cycle(int row, const serial_driver& driver, int cycle_entry, int32_t& last_cycle,
                      uint32_t cycle_ms) {
  uint32_t cycle = 0;
  const bool got =
      driver.fn<int16_t (*)(uint32_t*, int16_t)>(cycle_entry)(&cycle, int16_t(converter_table[row].port)) != 0;
  return check_cycle(row, got, cycle, last_cycle, cycle_ms);
}

uint32_t row_turnround(int row) { return converter_row_valid(row) ? turnround[row] : 0; }

bool keep_section(const char* section, bool used) {
  if (!used) profile_delete_section(section);
  return used;
}

int open_row(int row, serial_driver& driver, size_t size, const std::string& failed_text) {
  if (!converter_row_valid(row)) return 0;
  converter_row& r = converter_table[row];
  cycle_tick[row] = tick_count();
  const int32_t t =
      driver.profile_section() ? platform::profile::read_system_int(driver.profile_section(), "Turnround", 0) : 0;
  turnround[row] = t > 0 ? uint32_t(t) : 0;
  if (r.settings != nullptr) mem_free(r.settings);
  r.settings = mem_alloc(size);
  r.is_open = 0;
  if (!driver.load(row)) return 0;
  // A port the driver does not take is not passed on cut to 16 bits (it
  // would name another port).
  const int opened = driver.port_ok(r.port) ? driver.fn<open_fn>(entry_open)(int16_t(r.port)) : 0;
  set_status(row, opened ? "" : failed_text);
  r.is_open = opened ? 1 : 0;
  return r.is_open;
}

void close_row(int row, serial_driver& driver, int type_code) {
  if (!converter_row_valid(row)) return;
  converter_row& r = converter_table[row];
  if (r.is_open && driver.loaded()) driver.fn<close_fn>(entry_close)(int16_t(r.port));
  r.is_open = 0;
  if (r.settings != nullptr) mem_free(r.settings);
  r.settings = nullptr;
  driver.release_unless_open(type_code);
}

void drop_param(int32_t& param_no) {
  if (param_no != 0) param_delete(param_no);
  param_no = 0;
}

param_range make_range(const char* units, int width, int places, float min, float max) {
  param_range r;
  std::snprintf(r.units, sizeof r.units, "%s", units);
  r.width = width;
  r.places = places;
  r.min = min;
  r.max = max;
  return r;
}

param_range climate_range(int channel) {
  if (channel == 1) return make_range("%", 7, 2, 0, 100);
  return prefs.fahrenheit ? make_range("\xB0" "F", 7, 2, 30, 160) : make_range("\xB0" "C", 7, 2, 0, 70);
}

const char* climate_unused_line(int channel) { return channel == 0 ? "Temp unused" : "Humidity unused"; }
const char* climate_name(int channel) { return channel == 0 ? "Temperature" : "Humidity"; }

const char* celsius_units() { return prefs.fahrenheit ? "\xB0" "F" : "\xB0" "C"; }

double temperature_from_hundredths(int32_t value) {
  return prefs.fahrenheit ? double(value) * 9.0 / 500.0 + 32.0 : double(value) / 100.0;
}

std::string unit_section(int row) {
  char text[32];
  std::snprintf(text, sizeof text, "Unit %d", row + 1);
  return text;
}

std::string channel_section(int row, int channel) {
  char text[48];
  std::snprintf(text, sizeof text, "Unit %d Channel %d", row + 1, channel);
  return text;
}

int32_t read_clamped(const char* section, const char* key, int32_t def, int32_t low, int32_t high) {
  return std::clamp(profile_read_int(section, key, def), low, high);
}

int32_t read_param_no(const char* section) { return read_clamped(section, "ParamNo", 0, 0, param_max); }

// ---- status dialog ----

namespace {

const std::function<std::string()>* status_text = nullptr;
int status_help = 0;

intptr_t status_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2064, dlg);
      ui::set_item_text(dlg, 2001, status_text ? (*status_text)() : std::string());
      return 1;
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 1: ui::end_dialog(dlg, 1); return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900:
          if (status_help == 0) return 0;
          help_show_topic(dlg, status_help);
          return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2064, nullptr); return 0;
    default: return 0;
  }
}

}  // namespace

int status_dialog(int, const std::function<std::string()>& text, int help_topic) {
  const auto* outer = status_text;
  const int outer_help = status_help;
  status_text = &text;
  status_help = help_topic;
  const intptr_t result = lang_notice_box(nullptr, status_proc, 2064, 2001);
  status_text = outer;
  status_help = outer_help;
  return int(result);
}

std::string join_info_lines(const std::function<int(int, char*)>& line, bool keep_empty, size_t limit) {
  std::string text;
  for (int i = 0; i <= 4; ++i) {
    char buffer[80] = {};
    const int n = line(i, buffer);
    buffer[sizeof buffer - 1] = 0;
    if (n > 0 || keep_empty) text += std::string(buffer) + "\r\n";
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

// ---- channel list ----

namespace {

channel_list* current_list = nullptr;

void list_refresh(hwnd dlg, channel_list& l) {
  char port[80] = {};
  if (converter_row_valid(l.row)) lang_load_string(port, sizeof port, 7000 + converter_table[l.row].port);
  ui::set_item_text(dlg, 909, port);
  ui::list_reset(dlg, 903);
  for (int c = 0; c < l.count(); ++c) ui::list_add(dlg, 903, l.line(c));
  if (l.selection >= 0 && l.selection < l.count()) ui::list_select(dlg, 903, l.selection);
  l.refreshed(dlg);
}

// The channel the list has selected, or -1.
int selected(hwnd dlg, channel_list& l) {
  const int sel = ui::list_selection(dlg, 903);
  if (sel < 0 || sel >= l.count()) return -1;
  l.selection = sel;
  return sel;
}

intptr_t list_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  channel_list* l = current_list;
  if (l == nullptr) return 0;
  if (msg == ui::msg_initdialog) {
    window_registry_set(l->template_id, dlg);
    l->init(dlg);
    list_refresh(dlg, *l);
    return 1;
  }
  if (msg == uint32_t(l->refresh_message)) {
    list_refresh(dlg, *l);
    return 1;
  }
  if (msg == ui::msg_destroy) {
    window_registry_set(l->template_id, nullptr);
    return 0;
  }
  if (msg != ui::msg_command) return 0;
  const int id = ui::loword(wp);
  const int code = ui::hiword(wp);
  if (l->command(dlg, id, code)) return 1;
  switch (id) {
    case 902: {
      const int c = selected(dlg, *l);
      if (c >= 0) {
        l->remove(c);
        list_refresh(dlg, *l);
      }
      return 1;
    }
    case 903:
      if (code != ui::lbn_dblclk) return 1;
      [[fallthrough]];
    case 907: {
      const int c = selected(dlg, *l);
      if (c >= 0 && l->edit(dlg, c)) list_refresh(dlg, *l);
      return 1;
    }
    case 1:
      l->confirmed(dlg);
      views_notify(1);
      ui::end_dialog(dlg, 1);
      return 1;
    case 2:
      views_notify(1);
      ui::end_dialog(dlg, 0);
      return 1;
    case 900:
      if (l->help_topic == 0) return 0;
      help_show_topic(dlg, l->help_topic);
      return 1;
    default: return 0;
  }
}

}  // namespace

int run_channel_list(hwnd owner, channel_list& list) {
  channel_list* outer = current_list;
  current_list = &list;
  const intptr_t result = lang_dialog_box(owner, list_proc, list.template_id);
  current_list = outer;
  return result == 1 ? 1 : 0;
}

int setup_list(hwnd owner, int row, bool has_block, channel_list& list, int template_id, int help_topic,
               int refresh_message) {
  if (!has_block) return 0;
  list.row = row;
  list.template_id = template_id;
  list.help_topic = help_topic;
  list.refresh_message = refresh_message;
  return run_channel_list(owner, list);
}

std::string unused_line(const char* format, int channel) {
  char text[48];
  std::snprintf(text, sizeof text, format, channel + 1);
  return text;
}

std::string version_status(int row, const serial_driver& driver, int unit_entry, const char* driver_format,
                           const char* unit_format, const std::string& unit_missing) {
  if (!driver.loaded()) return converter_table[row].status_text;
  const uint16_t v = driver.version();
  char text[160];
  std::snprintf(text, sizeof text, driver_format, v >> 8, v & 0xFF);
  std::string shown = text;
  uint16_t unit = 0;
  if (driver.fn<int16_t (*)(uint16_t*, int16_t)>(unit_entry)(&unit, int16_t(converter_table[row].port))) {
    std::snprintf(text, sizeof text, unit_format, unit & 0xFF);
    shown += text;
  } else {
    shown += unit_missing;
  }
  return shown;
}

bool channel_dialog_command(hwnd dlg, int id, void (*read)(hwnd), const int32_t& param_no, int allow_sensor,
                            int help_topic) {
  switch (id) {
    case 1: read(dlg); ui::end_dialog(dlg, 1); return true;
    case 2: ui::end_dialog(dlg, 0); return true;
    case 905:
      read(dlg);
      param_edit_dialog(dlg, param_no, 1, allow_sensor, 0);
      ui::set_item_text(dlg, 901, param_name(param_no));
      return true;
    case 900:
      if (help_topic == 0) return false;
      help_show_topic(dlg, help_topic);
      return true;
    default: return false;
  }
}

std::string name_field(hwnd dlg, int item) {
  std::string name = ui::item_text(dlg, item);
  if (name.size() > 79) name.resize(79);
  return name;
}

}  // namespace serial_binding
