// What the block and streaming dialogs of the enumerated bindings share:
// the checks of their samples and times, with the question when the
// driver cannot give the time asked. `S` is a binding's per-row record
// (its total_time, samples and streaming_interval); `granted(total, n)`
// is the time the driver grants for n samples over `total` us on the
// record's channels (the time asked when the driver is not there); `any`
// says whether a channel is used, `used` how many are.
#pragma once
#include <cstdint>
#include <string>

#include "app/core/dlgfields.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"

namespace enumerated {

// Puts the nearest allowed value into the edit and says why.
inline bool refuse_value(hwnd dlg, int item, int32_t value) {
  namespace ui = platform::ui;
  dlg_set_long(dlg, item, value);
  ui::focus_item(dlg, item);
  ui::select_item_text(dlg, item, 0, -1);
  lang_message_box(dlg, 354, lang_text(23).c_str(), ui::mb_ok | ui::mb_iconwarning);
  return false;
}

// The time the driver grants for `samples` over `total` us, put to the
// user when it is not the time asked (with "keep the sample interval"
// ticked, for as many samples as keep it): Yes takes it into `total` and
// `samples`, No puts it into the dialog to look at, Cancel keeps the
// dialog as it is; false for No and Cancel.
template <typename Granted>
bool confirm_granted(hwnd dlg, int32_t& samples, int32_t& total, Granted granted_time) {
  namespace ui = platform::ui;
  uint32_t granted = granted_time(uint32_t(total), uint32_t(samples));
  if (granted == uint32_t(total)) return true;
  if (ui::button_state(dlg, 130) == 1 && granted > 0) {
    samples = int32_t(int64_t(samples) * total / int64_t(granted));
    granted = granted_time(uint32_t(total), uint32_t(samples));
  }
  const std::string text = lang_format(452, "ll", long(samples), long(granted));
  const int answer = ui::message_box(dlg, text, lang_text(23), ui::mb_yesnocancel | ui::mb_iconquestion);
  if (answer == ui::id_cancel) return false;
  if (answer == ui::id_no) {
    dlg_set_long(dlg, 910, int32_t(granted));
    dlg_set_long(dlg, 914, samples);
    return false;
  }
  total = int32_t(granted);
  return true;
}

template <typename S, typename Granted>
bool validate_block(hwnd dlg, S& s, bool any, Granted granted_time) {
  int32_t samples = 0, total = 0;
  if (!dlg_get_long_checked(samples, dlg, 914, 10, 200000)) return refuse_value(dlg, 914, samples);
  dlg_get_long_checked(total, dlg, 910, INT32_MIN, INT32_MAX);
  if (total < samples) return refuse_value(dlg, 910, samples);
  if (total > 100000000) return refuse_value(dlg, 910, 100000000);
  if (any && !confirm_granted(dlg, samples, total, granted_time)) return false;
  s.total_time = total;
  s.samples = samples;
  return true;
}

template <typename S, typename Granted>
bool validate_streaming(hwnd dlg, S& s, int used, Granted granted_time) {
  int32_t samples = 0, interval = 0;
  if (!dlg_get_long_checked(interval, dlg, 910, 1, streaming_interval_max_ms)) return refuse_value(dlg, 910, interval);
  if (!dlg_get_long_checked(samples, dlg, 914, 1, 1000000)) return refuse_value(dlg, 914, samples);
  s.streaming_interval = interval;
  uint32_t total = uint32_t(int64_t(interval) * 1000);
  // One sample per channel.
  if (used > 0) total = granted_time(total, uint32_t(used));
  s.total_time = int32_t(total);
  s.samples = samples;
  sampling.interval = std::max<int32_t>(1, s.total_time / 1000);
  sampling.time_units = units_ms;
  sampling.max_samples = samples;
  settings_mark_changed();
  return true;
}

}  // namespace enumerated
