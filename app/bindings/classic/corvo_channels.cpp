#include "app/bindings/classic/corvo_channels.h"

#include <algorithm>
#include <cstdio>

#include "app/bindings/classic/serial_binding.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/prefs.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace ui = platform::ui;
using namespace serial_binding;

namespace corvo_channels {

param_range corvo_range(int data_type) {
  switch (data_type) {
    case 1: case 2:
      return prefs.fahrenheit ? make_range("\xB0" "F", 7, 3, -328, 1562) : make_range("\xB0" "C", 7, 3, -200, 850);
    case 3: return make_range("ohms", 9, 6, 0, 400);
    case 4: return make_range("k", 8, 6, 0, 10);
    case 5: case 7: return make_range("mV", 9, 6, 0, 100);
    default: return make_range("V", 10, 8, 0, 3);
  }
}

double corvo_value(int data_type, int32_t reading) {
  switch (data_type) {
    case 1: case 2:
      return prefs.fahrenheit ? double(reading) * 9.0 / 5000.0 + 32.0 : double(reading) / 1000.0;
    case 6: case 8: return double(reading) / 1e8;
    default: return double(reading) / 1e6;
  }
}

const channel_form corvo_form{0, 266, 8, true, corvo_range};

namespace {

// The dialog's state (it is modal: one at a time).
corvo_channel* work = nullptr;
const channel_form* form = nullptr;
int current_channel = 0;

// The wire count is for the resistance and temperature types only.
void enable_for_type(hwnd dlg) {
  ui::enable_item(dlg, 903, form->wires_and_filter && work->data_type < 5);
  ui::enable_item(dlg, 905, work->data_type > 0);
}

int selected_type(hwnd dlg) { return std::clamp(combo_get_sel(dlg, 902), 0, form->max_data_type); }

void read_dialog(hwnd dlg) {
  const std::string name = name_field(dlg, 901);
  work->data_type = selected_type(dlg);
  if (form->wires_and_filter) {
    work->filter_enable = ui::button_state(dlg, 904) == 1;
    work->wires = std::clamp(combo_get_sel(dlg, 903), 0, 2) + 2;
  }
  if (work->data_type > 0)
    param_define(form->range(work->data_type), 0, name.c_str(), work->param_no);
  else
    drop_param(work->param_no);
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2082, dlg);
      if (form->title_id) ui::set_window_text(dlg, lang_text(form->title_id));
      if (work->data_type != 0) {
        ui::set_item_text(dlg, 901, param_name(work->param_no));
      } else {
        // A channel not in use starts as the first data type on four wires.
        *work = {1, 0, 0, 4};
        char name[32];
        std::snprintf(name, sizeof name, "Channel %d", current_channel + 1);
        ui::set_item_text(dlg, 901, name);
      }
      combo_fill_string_range(dlg, 902, form->first_type_text, form->first_type_text + form->max_data_type,
                              std::clamp(work->data_type, 0, form->max_data_type));
      if (form->wires_and_filter) {
        combo_fill_string_range(dlg, 903, 281, 283, std::clamp(work->wires, 2, 4) - 2);
        ui::check_button(dlg, 904, work->filter_enable ? 1 : 0);
      } else {
        ui::show_item(dlg, 903, false);
        ui::show_item(dlg, 258, false);
        ui::show_item(dlg, 904, false);
      }
      enable_for_type(dlg);
      return 1;
    }
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 902:
          work->data_type = selected_type(dlg);
          enable_for_type(dlg);
          return 1;
        default: return channel_dialog_command(dlg, ui::loword(wp), read_dialog, work->param_no, 0, 0) ? 1 : 0;
      }
    case ui::msg_destroy: window_registry_set(2082, nullptr); return 0;
    default: return 0;
  }
}

}  // namespace

int channel_dialog(hwnd owner, corvo_channel& channel_work, int channel, const channel_form& f) {
  corvo_channel* outer_work = work;
  const channel_form* outer_form = form;
  const int outer_channel = current_channel;
  work = &channel_work;
  form = &f;
  current_channel = channel;
  const int result = int(lang_dialog_box(owner, details_proc, 2082));
  work = outer_work;
  form = outer_form;
  current_channel = outer_channel;
  return result == 1 ? 1 : 0;
}

}  // namespace corvo_channels
