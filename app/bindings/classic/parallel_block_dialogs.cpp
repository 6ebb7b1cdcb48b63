// The block capture's dialogs of the parallel-port converters, on the
// first converter row: the block dialog (channels and their parameters,
// the number of samples and the total time, checked against what the unit
// can give), the block channel dialog and the trigger dialog.
#include <algorithm>
#include <cstdio>
#include <string>

#include "app/bindings/classic/parallel_binding.h"
#include "app/core/convtable.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

namespace parallel_binding {

namespace {

// The model whose dialog is open. trigger_setup and block_setup set it just before their modal
// dialog and put the former value back after it. The dialog procedures dereference it without a
// check, so they may run only between those two steps; the channel and trigger dialogs opened from
// block_proc rely on the value already set there.
model* current = nullptr;
// Index into param_no. block_proc sets it from the list selection, already checked against
// block_channels, right before it opens the channel dialog.
int channel_slot = 0;        // the block channel dialog's slot
// Lets Cancel tell a parameter defined on opening, which is dropped again, from one the slot
// already had, which stays.
bool channel_created = false;  // the block channel dialog made the slot's parameter
bool single_had_param = false;  // the one input had its parameter when the block dialog opened

// The block dialogs work on row 0 whichever row is being set up. Null means no model or no
// settings for that row.
settings* first_row() { return current ? current->block(0) : nullptr; }

using namespace dialog_help;
int warn(hwnd dlg, int text_id) {
  return lang_message_box(dlg, text_id, text(23).c_str(), ui::mb_ok | ui::mb_iconwarning);
}

// Puts the bound into the edit, selects it and says why.
bool refuse(hwnd dlg, int item, int32_t bound) {
  // With the bound in the edit, a second OK passes the check that failed, and the selection lets
  // typing replace the number. The constant false lets read_block return this call directly.
  dlg_set_long(dlg, item, bound);
  ui::focus_item(dlg, item);
  ui::select_item_text(dlg, item, 0, -1);
  warn(dlg, 354);
  return false;
}

// A slot is on when its param_no is not 0. read_block asks the unit for an achievable time only if
// at least one slot is on.
bool any_channel(const model& m, const settings& s) {
  for (int c = 0; c < m.block_channels; ++c)
    if (s.param_no[c] != 0) return true;
  return false;
}

// ---- trigger ----

intptr_t trigger_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  model& m = *current;
  settings* s = first_row();
  const int id = m.block_dialog.trigger_template;
  switch (msg) {
    case ui::msg_initdialog: {
      registry_set(id, dlg);
      if (s == nullptr) return 1;
      ui::check_button(dlg, 912, s->trigger ? 1 : 0);
      fill(dlg, 909, {text(123), text(124)}, s->falling ? 1 : 0);
      const auto sources = m.trigger_sources(*s);
      // The settings hold the channel number and the list a zero-based index: with first_channel
      // 1, source 3 selects entry 2, and OK adds first_channel back. fill clamps an index outside
      // the list.
      fill(dlg, 906, sources, s->source - m.first_channel);
      ui::enable_item(dlg, 906, !sources.empty());
      double low = 0, high = 0;
      int places = 0;
      m.threshold_limits(*s, low, high, places);
      dlg_set_float(dlg, 910, s->threshold, places);
      dlg_set_int(dlg, 915, s->delay);
      // Zero milliseconds counts as not set yet: the wait becomes 1000 and the auto trigger is
      // switched on. This goes into the settings as the dialog opens, so Cancel does not take it
      // back.
      if (s->auto_trigger_ms == 0) {
        s->auto_trigger_ms = 1000;
        s->auto_trigger = 1;
      }
      ui::check_button(dlg, 902, s->auto_trigger ? 1 : 0);
      dlg_set_int(dlg, 901, s->auto_trigger_ms);
      return 1;
    }
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 1: {
          if (s == nullptr) return 1;
          s->trigger = ui::button_state(dlg, 912) == 1;
          s->falling = ui::list_selection(dlg, 909) == 1;
          // With no sources the list is empty and the stored source stays as it was. Without a
          // selection the first source is taken.
          if (!m.trigger_sources(*s).empty()) s->source = std::max(0, ui::list_selection(dlg, 906)) + m.first_channel;
          double low = 0, high = 0;
          int places = 0;
          // Asked after the source is stored, so limits that depend on the source belong to the
          // one just chosen.
          m.threshold_limits(*s, low, high, places);
          if (m.block_dialog.threshold_integer) {
            int v = 0;
            // The limits lose their fraction here, toward zero: 2.7 becomes 2 and -0.5 becomes 0.
            // The old threshold stays when the call reports false.
            if (dlg_get_int_clamped(v, dlg, 910, int(low), int(high))) s->threshold = float(v);
          } else {
            float v = 0;
            const bool inside = dlg_get_float_checked(v, dlg, 910, float(low), float(high));
            // With threshold_keeps_old a failed check leaves the old threshold in place; otherwise
            // v is taken as the call left it.
            if (inside || !m.block_dialog.threshold_keeps_old) s->threshold = v;
          }
          int v = 0;
          if (dlg_get_int_clamped(v, dlg, 915, -100, 100)) s->delay = v;
          s->auto_trigger = ui::button_state(dlg, 902) == 1;
          if (dlg_get_int_clamped(v, dlg, 901, 100, 30000)) s->auto_trigger_ms = v;
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 900: return help(dlg, m.block_dialog.trigger_help);
        default: return 0;
      }
    case ui::msg_destroy: registry_set(id, nullptr); return 0;
    default: return 0;
  }
}

// ---- block channel ----

intptr_t channel_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  model& m = *current;
  settings* s = first_row();
  const int id = m.block_dialog.channel_template;
  switch (msg) {
    case ui::msg_initdialog:
      registry_set(id, dlg);
      if (s == nullptr) return 1;
      ui::set_item_text(dlg, 906, m.slot_name(*s, channel_slot));
      // A slot that is off gets a parameter under its slot name at once, so that the name edit and
      // the parameter dialog behind 905 have one to work on.
      channel_created = s->param_no[channel_slot] == 0;
      if (channel_created) param_define(m.block_range(*s, channel_slot), 0, m.slot_name(*s, channel_slot).c_str(),
                                        s->param_no[channel_slot]);
      ui::set_item_text(dlg, 901, param_name(s->param_no[channel_slot]));
      ui::focus_item(dlg, 901);
      return 1;
    case ui::msg_command:
      if (s == nullptr) return 0;
      switch (ui::loword(wp)) {
        case 1: {
          std::string name = serial_binding::name_field(dlg, 901);
          // An emptied name edit falls back to the slot's own name, so the parameter is not
          // defined without one.
          if (name.empty()) name = m.slot_name(*s, channel_slot);
          param_define(m.block_range(*s, channel_slot), 0, name.c_str(), s->param_no[channel_slot]);
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case 2:
          if (channel_created) serial_binding::drop_param(s->param_no[channel_slot]);
          ui::end_dialog(dlg, 0);
          return 1;
        case 905: param_edit_dialog(dlg, s->param_no[channel_slot], 1, 0, 0); return 1;
        case 900: return help(dlg, m.block_dialog.block_help);
        default: return 0;
      }
    case ui::msg_destroy: registry_set(id, nullptr); return 0;
    default: return 0;
  }
}

// ---- block ----

std::vector<std::string> range_texts(const model& m, const settings& s) {
  // Two fixed entries stand before the unit's ranges, so range_a and range_b hold list positions
  // and not indexes into range_names: position 2 is range_names entry 0. read_channels treats
  // position 0 as off and replaces position 1.
  std::vector<std::string> texts = {text(108), text(109)};
  for (const std::string& r : m.range_names(s)) texts.push_back(r);
  return texts;
}

void refresh_list(hwnd dlg, const model& m, const settings& s) {
  // The reset clears the selection, so it is read first and set again at the end.
  const int selected = ui::list_selection(dlg, 903);
  ui::list_reset(dlg, 903);
  const int slots = m.block_slots_saved(s);
  // Entries are added in slot order from 0, so a list position is the slot number, and block_proc
  // uses it as such. The smaller of the two counts keeps c inside the model's channels.
  for (int c = 0; c < std::min(slots, m.block_channels); ++c)
    ui::list_add(dlg, 903, s.param_no[c] ? std::string(param_name(s.param_no[c])) : m.slot_name(s, c) + " (off)");
  if (selected >= 0) ui::list_select(dlg, 903, selected);
}

// The channels' parameters from the dialog (the shapes with names in it).
void read_channels(hwnd dlg, model& m, settings& s) {
  // Writes straight into the settings, before read_block has checked any number, so a refused
  // number leaves the channel changes in place. For channel_list there is nothing to read, since
  // the channel dialog has already stored its parameter. In the two-channel shape the range must
  // be stored before param_define, because block_range is worked out from the settings.
  if (m.block_dialog.shape == block_shape::two_channels) {
    int32_t* ranges[2] = {&s.range_a, &s.range_b};
    for (int c = 0; c < 2; ++c) {
      int r = std::max(0, ui::list_selection(dlg, 905 + c));
      if (r == 1) {
        show_info_box_58(dlg);
        // Position 1 is not kept: after the info box the channel gets position 8, which is
        // range_names entry 6 in a list built by range_texts.
        r = 8;
      }
      *ranges[c] = r;
      if (r > 0) {
        const std::string name = serial_binding::name_field(dlg, 901 + c);
        param_define(m.block_range(s, c), 0, name.empty() ? m.slot_name(s, c).c_str() : name.c_str(), s.param_no[c]);
      } else {
        serial_binding::drop_param(s.param_no[c]);
      }
    }
  } else if (m.block_dialog.shape == block_shape::single) {
    const std::string name = serial_binding::name_field(dlg, 901);
    param_define(m.block_range(s, 0), 0, name.empty() ? m.slot_name(s, 0).c_str() : name.c_str(), s.param_no[0]);
  }
}

// The whole dialog: the channels, the bounds of the numbers, then what the
// unit can give (asked when it differs).
bool read_block(hwnd dlg, model& m, settings& s) {
  // The channels come first because any_channel and block_achieved below look at the settings they
  // leave.
  read_channels(dlg, m, s);
  const block_dialogs& b = m.block_dialog;
  int32_t samples = 0, total = 0;
  // Read over the full int32 range, so that the bounds are checked here and refuse can put the
  // missed bound into the edit.
  dlg_get_long_checked(samples, dlg, 914, INT32_MIN, INT32_MAX);
  if (samples < b.samples_min) return refuse(dlg, 914, b.samples_min);
  if (samples > b.samples_max) return refuse(dlg, 914, b.samples_max);
  dlg_get_long_checked(total, dlg, 910, INT32_MIN, INT32_MAX);
  // With total_min_per_sample the least total is ten per sample: 1000 samples need at least 10000.
  // The product is 64-bit because 500000000 samples would give 5000000000, past int32, and the cap
  // keeps the minimum from exceeding total_max.
  const int32_t total_min = b.total_min_per_sample ? int32_t(std::min<int64_t>(int64_t(samples) * 10, b.total_max)) : b.total_min;
  if (total < total_min) return refuse(dlg, 910, total_min);
  if (total > b.total_max) return refuse(dlg, 910, b.total_max);
  if (any_channel(m, s)) {
    m.keep_total_time = ui::button_state(dlg, 130) == 1;
    int32_t achieved = m.block_achieved(s, total, samples);
    // Without a unit there is no time to offer: the values stay in the dialog.
    if (achieved <= 0) {
      warn(dlg, 453);
      return false;
    }
    if (achieved != total) {
      if (m.keep_total_time) {
        // Keeping the total time means changing the samples in proportion: 1000 samples asked for
        // in 10000 but achieved in 12500 become 1000 * 10000 / 12500 = 800. The product needs 64
        // bits, and the clamp keeps the result within the sample bounds. The time is then asked
        // again for the new number.
        samples = int32_t(std::clamp<int64_t>(int64_t(samples) * total / achieved, b.samples_min, b.samples_max));
        achieved = m.block_achieved(s, total, samples);
        if (achieved <= 0) {
          warn(dlg, 453);
          return false;
        }
      }
      // Asked even if the second achieved time equals the total, since the samples may have
      // changed. Yes stores the offered values, No puts them into the edits and keeps the dialog
      // open, and Cancel leaves the edits as typed.
      const std::string question = lang_format(452, "ll", long(samples), long(achieved));
      const int answer = ui::message_box(dlg, question, text(23), ui::mb_yesnocancel | ui::mb_iconwarning);
      if (answer == ui::id_cancel) return false;
      if (answer == ui::id_no) {
        dlg_set_long(dlg, 910, achieved);
        dlg_set_long(dlg, 914, samples);
        return false;
      }
      total = achieved;
    }
  }
  // The numbers reach the settings only here, so each refusal above leaves the stored ones as they
  // were.
  s.total_time = total;
  s.no_of_samples = samples;
  return true;
}

void enable_channels(hwnd dlg) {
  for (int c = 0; c < 2; ++c) {
    // Position 0 is off, and an off channel has neither a name to type nor a parameter to edit.
    const bool on = ui::list_selection(dlg, 905 + c) > 0;
    ui::enable_item(dlg, 901 + c, on);
    ui::enable_item(dlg, 920 + c, on);
  }
}

intptr_t block_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  model& m = *current;
  settings* s = first_row();
  const int id = m.block_dialog.block_template;
  switch (msg) {
    case ui::msg_initdialog:
      registry_set(id, dlg);
      if (s == nullptr) return 1;
      // Zero counts as not set yet and is replaced in the settings by the model's starting value,
      // which stays there after a Cancel.
      if (s->no_of_samples == 0) s->no_of_samples = m.block_dialog.fresh_samples;
      if (s->total_time == 0) s->total_time = m.block_dialog.fresh_total;
      dlg_set_long(dlg, 910, s->total_time);
      dlg_set_long(dlg, 914, s->no_of_samples);
      ui::check_radio_button(dlg, 130, 131, m.keep_total_time ? 130 : 131);
      if (m.block_dialog.shape == block_shape::two_channels) {
        const auto ranges = range_texts(m, *s);
        fill(dlg, 905, ranges, s->range_a);
        fill(dlg, 906, ranges, s->range_b);
        ui::set_item_text(dlg, 901, s->param_no[0] ? param_name(s->param_no[0]) : "");
        ui::set_item_text(dlg, 902, s->param_no[1] ? param_name(s->param_no[1]) : "");
        enable_channels(dlg);
      } else if (m.block_dialog.shape == block_shape::single) {
        single_had_param = s->param_no[0] != 0;
        ui::set_item_text(dlg, 901, s->param_no[0] ? param_name(s->param_no[0]) : "");
      } else {
        refresh_list(dlg, m, *s);
      }
      return 1;
    case ui::msg_command: {
      if (s == nullptr) return 0;
      const int item = ui::loword(wp);
      const bool list = m.block_dialog.shape == block_shape::channel_list;
      switch (item) {
        case 905:
        case 906:
          // Item numbers mean different controls by shape: 905 and 906 are the range lists of the
          // two-channel shape, while 905 opens the parameter dialog of the single shape.
          if (m.block_dialog.shape == block_shape::two_channels) {
            enable_channels(dlg);
            return 0;
          }
          if (item != 905 || m.block_dialog.shape != block_shape::single) return 0;
          // Defines the parameter from the name edit first, so there is one to edit. The name is
          // shown again afterwards because the parameter dialog may change it.
          read_channels(dlg, m, *s);
          param_edit_dialog(dlg, s->param_no[0], 1, 1, 0);
          ui::set_item_text(dlg, 901, param_name(s->param_no[0]));
          return 1;
        case 920:
        case 921:
        case 907:
        case 903: {
          // In the list shape a double click works like the edit buttons; other notifications of
          // the list end here.
          if (item == 903 && (!list || ui::hiword(wp) != ui::lbn_dblclk)) return 1;
          if (list) {
            const int sel = ui::list_selection(dlg, 903);
            if (sel < 0 || sel >= m.block_channels) return 1;
            channel_slot = sel;
            lang_dialog_box(dlg, channel_proc, m.block_dialog.channel_template);
            refresh_list(dlg, m, *s);
            return 1;
          }
          const int slot = item == 921 ? 1 : 0;
          // Brings the settings up to the current ranges and names first. A channel switched off
          // has no parameter afterwards, so nothing opens for it.
          read_channels(dlg, m, *s);
          if (s->param_no[slot] != 0) param_edit_dialog(dlg, s->param_no[slot], 1, 1, 0);
          return 1;
        }
        case 902:
          if (!list) return 0;
          if (const int sel = ui::list_selection(dlg, 903); sel >= 0 && sel < m.block_channels) {
            serial_binding::drop_param(s->param_no[sel]);
            refresh_list(dlg, m, *s);
          }
          return 1;
        // Opened without trigger_setup, since current already points to this model.
        case 1001: lang_dialog_box(dlg, trigger_proc, m.block_dialog.trigger_template); return 1;
        case 1:
          if (read_block(dlg, m, *s)) {
            views_notify(1);
            ui::end_dialog(dlg, 1);
          }
          return 1;
        case 2:
          // The one input's parameter made in this dialog goes with a Cancel.
          if (m.block_dialog.shape == block_shape::single && !single_had_param) serial_binding::drop_param(s->param_no[0]);
          // Views are told on Cancel too, because channels read or edited while the dialog was
          // open are already in the settings.
          views_notify(1);
          ui::end_dialog(dlg, 0);
          return 1;
        case 900: return help(dlg, m.block_dialog.block_help);
        default: return 0;
      }
    }
    case ui::msg_destroy: registry_set(id, nullptr); return 0;
    default: return 0;
  }
}

}  // namespace

// Returns 1 only after OK; Cancel, a missing first row and a model without a trigger dialog give
// 0. The former model is put back, so a call from within another dialog leaves that one working.
int trigger_setup(model& m, hwnd owner) {
  if (m.block(0) == nullptr || m.block_dialog.trigger_template == 0) return 0;
  model* outer = current;
  current = &m;
  const intptr_t result = lang_dialog_box(owner, trigger_proc, m.block_dialog.trigger_template);
  current = outer;
  return result == 1 ? 1 : 0;
}

int block_setup(model& m, hwnd owner) {
  if (m.block(0) == nullptr) return 0;
  converter_current = 0;
  // A model may run a block dialog of its own: a result of 0 or more is final, and a negative one
  // goes on to the common dialog.
  if (const int own = m.block_dialog_own(owner); own >= 0) return own;
  if (m.block_dialog.shape == block_shape::none) return 0;
  model* outer = current;
  current = &m;
  converter_current = 0;
  const intptr_t result = lang_dialog_box(owner, block_proc, m.block_dialog.block_template);
  current = outer;
  return result == 1 ? 1 : 0;
}

}  // namespace parallel_binding
