#include "app/bindings/classic/demo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/bindings/classic/demo_tables.inc"
#include "app/core/convtable.h"
#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/dlgfields.h"
#include "app/core/helpers.h"
#include "app/core/lang.h"
#include "app/core/outside.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/ui/dialog.h"

namespace ui = platform::ui;

namespace {

// ---- ranges ----

struct demo_range {
  const char* units;
  int32_t width, places;
  float min, max;
  float clamp;  // the block capture's limit (0: the channel is off there)
};
// Ranges 0 and 1 are raw values, 2..5 millivolt and 6..10 volt ranges.
constexpr demo_range ranges[demo_range_count] = {
    {"x", 7, 3, -50, 50, 0},       {"x", 7, 3, -50, 50, 0},    {"mV", 7, 3, -50, 50, 50},
    {"mV", 7, 3, -100, 100, 100},  {"mV", 7, 2, -200, 200, 200}, {"mV", 7, 1, -500, 500, 500},
    {"V", 7, 3, -1, 1, 1},         {"V", 7, 3, -2, 2, 2},        {"V", 7, 3, -5, 5, 5},
    {"V", 7, 2, -10, 10, 10},      {"V", 7, 1, -20, 20, 20},
};
constexpr demo_range decibel_range = {"dB", 7, 2, -80, 10, 0};
constexpr demo_range frequency_range = {"Hz", 5, 0, 0, 10000, 0};
constexpr int first_volt_range = 6;
constexpr int first_block_range = 2;

int clamp_int(int32_t v, int32_t low, int32_t high) { return int(std::clamp(v, low, high)); }
int range_index(int32_t range) { return clamp_int(range, 0, demo_range_count - 1); }

param_range make_range(const demo_range& d) {
  param_range r;
  std::snprintf(r.units, sizeof r.units, "%s", d.units);
  r.width = d.width;
  r.places = d.places;
  r.min = d.min;
  r.max = d.max;
  return r;
}

// The range a measure's parameter is defined with: its own range for the
// averaging kinds, decibels or hertz for the others.
param_range measure_range(const demo_measure& m) {
  switch (m.kind) {
    case 2: return make_range(decibel_range);
    case 3: return make_range(frequency_range);
    default: return make_range(ranges[clamp_int(m.range, 2, 10)]);
  }
}

// ---- the streaming generator (one for the whole binding) ----

bool stream_started = false;   // some pass has run
uint32_t stream_last_tick = 0;
uint32_t stream_carried = 0;   // milliseconds carried to the next pass
int stream_position = 0;       // 0..1006

constexpr const char* unit_section_format = "Unit %d";
constexpr const char* measure_section_format = "Unit %d Measure %d";

std::string section_name(const char* format, int a, int b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

bool is_demo_row(int row) {
  return converter_row_valid(row) && converter_table[row].type_code == demo_type_code &&
         converter_table[row].settings != nullptr;
}

}  // namespace

demo_settings* demo_record(int row) {
  if (!is_demo_row(row)) return nullptr;
  return static_cast<demo_settings*>(converter_table[row].settings);
}

// ---- operations ----

extern "C" int demo_device_open(int row) {
  if (!converter_row_valid(row)) return 0;
  converter_row& r = converter_table[row];
  // A row keeps its record across a close; a reopen finds it again.
  auto* s = static_cast<demo_settings*>(r.settings);
  if (s == nullptr) {
    s = static_cast<demo_settings*>(mem_alloc(sizeof(demo_settings)));
    r.settings = s;
  }
  // The tables are part of the program, so they can always be had: the
  // resource failures of other builds (missing, not loaded, not locked)
  // cannot happen here.
  static const int16_t* const tables[4] = {demo_table_101, demo_table_102, demo_table_103,
                                           demo_table_104};
  for (int i = 0; i < 4; ++i) {
    s->real_time_handle[i] = tables[i];
    s->real_time_table[i] = tables[i];
  }
  s->open = 1;
  s->timebase_count = demo_timebase_count;
  for (int k = 0; k < demo_timebase_count; ++k) s->timebase_ns[k] = int32_t(10) << k;
  r.is_open = 1;
  return 1;
}

extern "C" void demo_device_close(int row) {
  if (!converter_row_valid(row)) return;
  converter_row& r = converter_table[row];
  auto* s = static_cast<demo_settings*>(r.settings);
  if (s == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    s->real_time_handle[i] = nullptr;
    s->real_time_table[i] = nullptr;
  }
  mem_free(s);
  r.settings = nullptr;
}

extern "C" void demo_device_reset(int row) {
  demo_settings* s = demo_record(row);
  if (s == nullptr) return;
  s->measure_count = 0;
  s->block = demo_block_settings{};
}

int demo_version_text(int line, char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
  const int n = std::snprintf(out, size_t(size), "%s", line == 0 ? "DQX Demo V1.0" : "");
  return std::min(n, size - 1);
}

namespace {

intptr_t status_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2064, dlg);
      std::string text;
      char line[80];
      for (int i = 0; i < 5; ++i)
        if (demo_version_text(i, line, sizeof line) > 0) text += std::string(line) + "\r\n";
      ui::set_item_text(dlg, 2001, text);
      return 1;
    }
    case ui::msg_command:
      switch (ui::loword(wp)) {
        case 1: case 2: ui::end_dialog(dlg, ui::loword(wp) == 1); return 1;
        case 900: help_show_topic(dlg, 101); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2064, nullptr); return 0;
    default: return 0;
  }
}

}  // namespace

extern "C" int demo_device_status(int) { return int(lang_notice_box(nullptr, status_proc, 2064, 2001)); }

// ---- sampling passes ----

void demo_read_real_time(int row) {
  demo_settings* s = demo_record(row);
  if (s == nullptr) return;
  s->changed = 0;
  const int index = int((tick_count() / 1000) % demo_real_time_used);
  s->real_time_index = index;
  const int count = clamp_int(s->measure_count, 0, demo_max_measures);
  for (int i = 0; i < count; ++i) {
    const int16_t* table = s->real_time_table[i % 4];
    if (table == nullptr) continue;
    param_store_reading(s->measures[i].param, float(table[index]) / 1000.0f, 0.0f);
  }
}

void demo_read_block_params(int row) {
  demo_settings* s = demo_record(row);
  if (s == nullptr) return;
  s->changed = 0;
  s->changed_value = 0;
  const int32_t channel_range[2] = {s->block.range_a, s->block.range_b};
  const int32_t channel_param[2] = {s->block.param_a, s->block.param_b};
  for (int c = 0; c < 2; ++c) {
    const int range = range_index(channel_range[c]);
    if (range < first_block_range) continue;
    const uint32_t first = tick_count();
    const uint32_t second = tick_count();
    float value = float(957 * int(first % 2) - 413 + int(second % 10));
    if (range >= first_volt_range) value /= 1000.0f;
    param_store_reading(channel_param[c], value, 0.0f);
  }
}

void demo_stream_reset() {
  stream_started = false;
  stream_last_tick = 0;
  stream_carried = 0;
  stream_position = 0;
}

void demo_stream_values() {
  demo_settings* s = demo_record(0);
  if (s == nullptr) return;
  s->changed = 0;
  s->changed_value = 0;
  const uint32_t interval = uint32_t(clamp_int(s->stream.sample_interval, 1, 1000));
  const uint32_t now = tick_count();
  const uint32_t elapsed = stream_started ? now - stream_last_tick + stream_carried : 0;
  stream_carried = elapsed % interval;
  stream_last_tick = now;
  stream_started = true;

  const int32_t channel_range[2] = {s->stream.range_a, s->stream.range_b};
  const int32_t channel_param[2] = {s->stream.param_a, s->stream.param_b};
  const float* const waves[2] = {demo_wave_a, demo_wave_b};
  int last_position = 0;
  // One sample for every started interval.
  for (uint64_t t = 0; t < elapsed; t += interval) {
    const int position = int((uint64_t(stream_position) + t) % demo_wave_length);
    last_position = position;
    for (int c = 0; c < 2; ++c) {
      const int range = range_index(channel_range[c]);
      if (range < 1) continue;
      float x = waves[c][position];
      if (range >= first_volt_range) x /= 1000.0f;
      if (x < ranges[range].min || x > ranges[range].max) x = READING_INVALID;
      param_store_reading(channel_param[c], x, 0.0f);
    }
    if (recording_active()) recording_take_streamed_sample(0);
  }
  stream_position = last_position;
  if (recording_active()) busy_wait_ms(10 * interval);
}

extern "C" void demo_device_request(int row) {
  switch (sampling_mode()) {
    case 2: demo_stream_values(); break;
    case 3: demo_read_block_params(row); break;
    default: demo_read_real_time(row); break;
  }
}

// ---- block capture ----

namespace {

// The simulated signal at step u of its period (steps of 10 ns): the stored
// step response, held high, a small second step, then held low.
int step_value(int64_t u) {
  const int high = demo_table_105[690 + int(u % 6)];
  if (u < demo_step_length) return demo_table_105[u];
  if (u < 7949) return high;
  if (u < 8647) return 17500 - high;
  return demo_table_105[u % 6];
}

int64_t positive_mod(int64_t a, int64_t m) { return ((a % m) + m) % m; }

}  // namespace

namespace {

struct block_channel {
  int64_t start;
  float clamp;
  float divisor;
};

// The phase of the signal at the first sample, the sample interval and the
// first sample's time; and the active channels.
demo_block_plan plan_block(const demo_settings& s, uint32_t tick, int64_t& phase,
                           block_channel (&active)[2]) {
  const demo_block_settings& b = s.block;
  demo_block_plan plan;
  plan.dt_ns = int64_t(10) << clamp_int(b.timebase, 0, demo_timebase_count - 1);
  plan.samples = clamp_int(b.samples, 0, 1000000);
  const int64_t period_ns = demo_step_period * 10;
  if (b.trigger) {
    plan.t0_ns = int64_t(clamp_int(b.delay, -100, 100)) * plan.dt_ns * plan.samples / 100;
    // The written phase; kept positive for every delay.
    phase = positive_mod(plan.t0_ns + 1000 * period_ns, period_ns);
  } else {
    plan.t0_ns = 0;
    phase = int64_t(tick % 1571) * 100;
  }
  const int32_t channel_range[2] = {b.range_a, b.range_b};
  for (int c = 0; c < 2; ++c) {
    const int range = range_index(channel_range[c]);
    if (range < first_block_range) continue;
    active[plan.channels++] = {phase + (c == 1 ? 30000 : 0), ranges[range].clamp,
                               range >= first_volt_range ? 15000.0f : 15.0f};
  }
  return plan;
}

}  // namespace

demo_block_plan demo_generate_block(const demo_settings& s, uint32_t tick, const demo_block_sink& sink) {
  int64_t phase = 0;
  block_channel active[2];
  const demo_block_plan plan = plan_block(s, tick, phase, active);
  float values[2];
  for (int32_t n = 0; n < plan.samples; ++n) {
    for (int i = 0; i < plan.channels; ++i) {
      const int64_t u = ((active[i].start + int64_t(n) * plan.dt_ns) / 10) % demo_step_period;
      const float x = float(step_value(u) + 1000) / active[i].divisor;
      values[i] = std::clamp(x, -active[i].clamp, active[i].clamp);
    }
    if (sink) sink(n, values, plan.channels);
  }
  return plan;
}

extern "C" void demo_device_block_capture(hwnd owner) {
  if (!converter_row_valid(0) || converter_table[0].type_code != demo_type_code) return;
  demo_settings* s = demo_record(0);
  if (s == nullptr) return;
  s->changed = 0;
  s->changed_value = 0;
  busy_dialog_show(owner, 199);
  // Sample times are recorded in the finest unit in which the last one
  // fits 31 bits.
  const demo_settings copy = *s;
  const uint32_t tick = tick_count();
  int64_t phase = 0;
  block_channel active[2];
  const demo_block_plan plan = plan_block(copy, tick, phase, active);
  if (plan.samples > 0) {
    const int64_t last = std::max(std::llabs(plan.t0_ns),
                                  std::llabs(int64_t(plan.samples - 1) * plan.dt_ns + plan.t0_ns));
    const block_time_unit unit = block_time_unit_for(last);
    const int units = unit.units;
    const int64_t scale = unit.ns_per_unit;
    const auto in_units = [scale](int64_t ns) {
      return int32_t(std::llround(double(ns) / double(scale)));
    };
    block_recording_begin(int32_t(std::max<int64_t>(1, in_units(plan.dt_ns))), units, plan.samples,
                          uint16_t(int16_t(clamp_int(copy.block.delay, -100, 100))));
    // The recording takes one value per recorded parameter, in the file's
    // order: each gets its channel's value, a parameter the capture does not
    // feed the invalid value.
    std::vector<int> recorded;
    {
      auto lock = datafile_lock();
      const uint32_t n = std::min<uint32_t>(datafile_hdr.param_count, param_max);
      recorded.assign(datafile_hdr.params, datafile_hdr.params + n);
    }
    int channel_param[2] = {0, 0};
    {
      int i = 0;
      if (range_index(copy.block.range_a) >= first_block_range) channel_param[i++] = copy.block.param_a;
      if (range_index(copy.block.range_b) >= first_block_range) channel_param[i++] = copy.block.param_b;
    }
    std::vector<float> row(std::max<size_t>(recorded.size(), 1), READING_INVALID);
    demo_generate_block(copy, tick, [&](int32_t n, const float* values, int count) {
      for (size_t k = 0; k < recorded.size(); ++k) {
        row[k] = READING_INVALID;
        for (int c = 0; c < count; ++c)
          if (channel_param[c] != 0 && recorded[k] == channel_param[c]) row[k] = values[c];
      }
      block_recording_add(in_units(int64_t(n) * plan.dt_ns + plan.t0_ns), row.data());
    });
  }
  recording_stop();
  busy_dialog_show(owner, 0);
}

// ---- dialogs ----

namespace {

constexpr int item_help = 900;

int command_id(ui::wparam wp) { return ui::loword(wp); }
int notification(ui::wparam wp) { return ui::hiword(wp); }

// The measure the details dialog works on, and the rows of the others.
demo_measure* details_measure = nullptr;
int list_row = -1;
int list_selection = 0;  // kept from one opening of the list to the next
int channel_row = -1;
int trigger_row = -1;

void set_name_field(hwnd dlg, int item, int param) { ui::set_item_text(dlg, item, param_name(param)); }

// Defines or updates the measure's parameter from the dialog's items.
void details_read(hwnd dlg, demo_measure& m) {
  int v = 0;
  if ((v = combo_get_sel(dlg, 906)) >= 0) m.channel = std::min(v, 1);
  if ((v = combo_get_sel(dlg, 903)) >= 0) m.range = std::min(v + 2, 10);
  if ((v = combo_get_sel(dlg, 902)) >= 0) m.kind = std::min(v, 3);
  if (dlg_get_int_clamped(v, dlg, 904, 10, 1000000)) m.scan_time = v;
  m.scan_time = clamp_int(m.scan_time, 10, 1000000);
  const std::string name = ui::item_text(dlg, 901);
  param_define(measure_range(m), 0, name.c_str(), m.param);
}

intptr_t details_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  demo_measure* m = details_measure;
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2059, dlg);
      if (m == nullptr) return 1;
      set_name_field(dlg, 901, m->param);
      combo_fill_string_range(dlg, 906, 104, 105, clamp_int(m->channel, 0, 1));
      combo_fill_string_range(dlg, 903, 110, 118, clamp_int(m->range, 2, 10) - 2);
      combo_fill_string_range(dlg, 902, 91, 94, clamp_int(m->kind, 0, 3));
      dlg_set_long(dlg, 904, m->scan_time);
      return 1;
    case ui::msg_command:
      switch (command_id(wp)) {
        case 1:
          if (m) details_read(dlg, *m);
          ui::end_dialog(dlg, 1);
          return 1;
        case 2: ui::end_dialog(dlg, 0); return 1;
        case 905:
          if (m) {
            details_read(dlg, *m);
            param_edit_dialog(dlg, m->param, 1, 0, 0);
            set_name_field(dlg, 901, m->param);
          }
          return 1;
        case 10101: ui::set_item_text(dlg, 901, "My voltage"); return 1;
        case item_help: help_show_topic(dlg, 89); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2059, nullptr); return 0;
    default: return 0;
  }
}

int run_details(hwnd owner, demo_measure& m) {
  demo_measure* outer = details_measure;
  details_measure = &m;
  const intptr_t result = lang_dialog_box(owner, details_proc, 2059);
  details_measure = outer;
  return result > 0 ? int(result) : 0;
}

void list_fill(hwnd dlg) {
  demo_settings* s = demo_record(list_row);
  ui::list_reset(dlg, 903);
  const int count = s ? clamp_int(s->measure_count, 0, demo_max_measures) : 0;
  for (int i = 0; i < count; ++i) ui::list_add(dlg, 903, param_name(s->measures[i].param));
  if (list_selection >= count) list_selection = count - 1;
  if (list_selection < 0) list_selection = 0;
  if (count > 0) ui::list_select(dlg, 903, list_selection);
  ui::enable_item(dlg, 907, count > 0);
  ui::enable_item(dlg, 905, count > 0);
}

void list_edit(hwnd dlg, demo_settings& s) {
  const int sel = ui::list_selection(dlg, 903);
  if (sel < 0 || sel >= clamp_int(s.measure_count, 0, demo_max_measures)) return;
  list_selection = sel;
  demo_measure copy = s.measures[sel];
  if (run_details(dlg, copy)) {
    s.measures[sel] = copy;
    s.changed = 1;
  }
  list_fill(dlg);
}

void list_add_measure(hwnd dlg, demo_settings& s) {
  const int count = clamp_int(s.measure_count, 0, demo_max_measures);
  if (count >= demo_max_measures) return;
  demo_measure m{0, 8, 0, 100000, 0};
  if (run_details(dlg, m)) {
    s.measures[count] = m;
    s.measure_count = count + 1;
    s.changed = 1;
    list_selection = count;
  } else if (m.param != 0) {
    param_delete(m.param);
  }
  list_fill(dlg);
}

void list_delete_measure(hwnd dlg, demo_settings& s) {
  const int count = clamp_int(s.measure_count, 0, demo_max_measures);
  const int sel = ui::list_selection(dlg, 903);
  if (sel < 0 || sel >= count) return;
  param_delete(s.measures[sel].param);
  for (int i = sel; i + 1 < count; ++i) s.measures[i] = s.measures[i + 1];
  s.measures[count - 1] = demo_measure{};
  s.measure_count = count - 1;
  list_fill(dlg);
}

intptr_t list_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  switch (msg) {
    case ui::msg_initdialog: {
      window_registry_set(2060, dlg);
      char port[80];
      converter_port_text(port, sizeof port, list_row);
      ui::set_item_text(dlg, 909, port);
      list_fill(dlg);
      return 1;
    }
    case ui::msg_command: {
      demo_settings* s = demo_record(list_row);
      switch (command_id(wp)) {
        case 901: if (s) list_add_measure(dlg, *s); return 1;
        case 907: if (s) list_edit(dlg, *s); return 1;
        case 905: if (s) list_delete_measure(dlg, *s); return 1;
        case 903:
          if (notification(wp) == ui::lbn_dblclk && s) list_edit(dlg, *s);
          else if (notification(wp) == ui::lbn_selchange)
            list_selection = std::max(0, ui::list_selection(dlg, 903));
          return 1;
        case 1: case 2:
          views_notify(1);
          ui::end_dialog(dlg, command_id(wp) == 1 ? 1 : 0);
          return 1;
        case item_help: help_show_topic(dlg, 88); return 1;
        default: return 0;
      }
    }
    case ui::msg_destroy: window_registry_set(2060, nullptr); return 0;
    default: return 0;
  }
}

// ---- the two-channel dialogs (streaming 2095, block 2061) ----

struct channel_fields {
  int32_t* param;
  int32_t* range;
};

void channel_enable(hwnd dlg, int c, bool on) {
  ui::enable_item(dlg, 901 + c, on);
  ui::enable_item(dlg, 920 + c, on);
}

void channel_fill(hwnd dlg, int c, const channel_fields& f) {
  set_name_field(dlg, 901 + c, *f.param);
  const int range = range_index(*f.range);
  combo_fill_string_range(dlg, 905 + c, 108, 118, range);
  channel_enable(dlg, c, range != 0);
}

// Range 0 deletes the channel's parameter; another range defines it with
// that range and the name typed.
void channel_read(hwnd dlg, int c, const channel_fields& f) {
  const int sel = combo_get_sel(dlg, 905 + c);
  const int range = sel < 0 ? 0 : std::min(sel, demo_range_count - 1);
  *f.range = range;
  if (range == 0) {
    if (*f.param != 0) param_delete(*f.param);
    *f.param = 0;
    channel_enable(dlg, c, false);
    return;
  }
  const std::string name = ui::item_text(dlg, 901 + c);
  param_define(make_range(ranges[range]), 0, name.c_str(), *f.param);
  channel_enable(dlg, c, true);
}

channel_fields stream_channel(demo_settings& s, int c) {
  return c == 0 ? channel_fields{&s.stream.param_a, &s.stream.range_a}
                : channel_fields{&s.stream.param_b, &s.stream.range_b};
}
channel_fields block_channel_fields(demo_settings& s, int c) {
  return c == 0 ? channel_fields{&s.block.param_a, &s.block.range_a}
                : channel_fields{&s.block.param_b, &s.block.range_b};
}

// The commands both dialogs share: a range change greys or enables the
// channel, a parameter button defines the parameter and opens its dialog.
bool channel_command(hwnd dlg, int id, int code, channel_fields (*fields)(demo_settings&, int),
                     demo_settings& s) {
  if ((id == 905 || id == 906) && code == ui::cbn_selchange) {
    channel_enable(dlg, id - 905, combo_get_sel(dlg, id) > 0);
    return true;
  }
  if (id == 920 || id == 921) {
    const int c = id - 920;
    const channel_fields f = fields(s, c);
    channel_read(dlg, c, f);
    if (*f.param != 0) {
      param_edit_dialog(dlg, *f.param, 1, 0, 0);
      set_name_field(dlg, 901 + c, *f.param);
    }
    return true;
  }
  return false;
}

intptr_t stream_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  demo_settings* s = demo_record(channel_row);
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2095, dlg);
      if (s == nullptr) return 1;
      for (int c = 0; c < 2; ++c) channel_fill(dlg, c, stream_channel(*s, c));
      dlg_set_long(dlg, 914, s->stream.samples == 0 ? 1000 : s->stream.samples);
      dlg_set_int(dlg, 207, s->stream.sample_interval == 0 ? 1 : s->stream.sample_interval);
      return 1;
    case ui::msg_command: {
      const int id = command_id(wp);
      if (s && channel_command(dlg, id, notification(wp), stream_channel, *s)) return 1;
      switch (id) {
        case 1: {
          if (s) {
            for (int c = 0; c < 2; ++c) channel_read(dlg, c, stream_channel(*s, c));
            int v = 0;
            if (dlg_get_int_clamped(v, dlg, 914, 1, 1000000)) s->stream.samples = v;
            if (dlg_get_int_clamped(v, dlg, 207, 1, 1000)) s->stream.sample_interval = v;
            s->stream.samples = clamp_int(s->stream.samples, 1, 1000000);
            s->stream.sample_interval = clamp_int(s->stream.sample_interval, 1, 1000);
            // The recording plan: one sample every SampleInterval ms.
            sampling.interval = s->stream.sample_interval;
            sampling.time_units = units_ms;
            sampling.max_samples = s->stream.samples;
            datafile_hdr.interval = uint32_t(s->stream.sample_interval);
            datafile_hdr.time_units = uint16_t(units_ms);
            datafile_hdr.max_samples = uint32_t(s->stream.samples);
            header_changed = true;
            settings_mark_changed();
          }
          views_notify(1);
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        // The streaming dialog's help: the demo converter's page.
        case item_help: help_show_topic(dlg, 54); return 1;
        default: return 0;
      }
    }
    case ui::msg_destroy: window_registry_set(2095, nullptr); return 0;
    default: return 0;
  }
}

intptr_t trigger_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  demo_settings* s = demo_record(trigger_row);
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2062, dlg);
      if (s == nullptr) return 1;
      ui::check_button(dlg, 912, s->block.trigger ? 1 : 0);
      combo_fill_string_range(dlg, 909, 123, 124, s->block.falling ? 1 : 0);
      combo_fill_string_range(dlg, 906, 104, 105, clamp_int(s->block.source, 0, 1));
      dlg_set_int(dlg, 910, s->block.threshold);
      dlg_set_int(dlg, 915, s->block.delay);
      ui::check_button(dlg, 902, s->block.auto_trigger ? 1 : 0);
      dlg_set_int(dlg, 901, s->block.auto_trigger_ms);
      return 1;
    case ui::msg_command:
      switch (command_id(wp)) {
        case 1: {
          if (s) {
            demo_block_settings& b = s->block;
            int v = 0;
            b.trigger = ui::button_state(dlg, 912) == 1;
            if ((v = combo_get_sel(dlg, 909)) >= 0) b.falling = v == 1;
            if ((v = combo_get_sel(dlg, 906)) >= 0) b.source = std::min(v, 1);
            if (dlg_get_int_clamped(v, dlg, 910, -20000, 20000)) b.threshold = v;
            if (dlg_get_int_clamped(v, dlg, 915, -100, 100)) b.delay = v;
            b.auto_trigger = ui::button_state(dlg, 902) == 1;
            if (dlg_get_int_clamped(v, dlg, 901, 100, 30000)) b.auto_trigger_ms = v;
          }
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case 2: ui::end_dialog(dlg, 0); return 1;
        case item_help: help_show_topic(dlg, 91); return 1;
        default: return 0;
      }
    case ui::msg_destroy: window_registry_set(2062, nullptr); return 0;
    default: return 0;
  }
}

intptr_t block_proc(hwnd dlg, uint32_t msg, ui::wparam wp, ui::lparam) {
  demo_settings* s = demo_record(channel_row);
  switch (msg) {
    case ui::msg_initdialog:
      window_registry_set(2061, dlg);
      if (s == nullptr) return 1;
      for (int c = 0; c < 2; ++c) channel_fill(dlg, c, block_channel_fields(*s, c));
      ui::list_reset(dlg, 913);
      for (int k = 0; k < demo_timebase_count; ++k) {
        char text[32];
        std::snprintf(text, sizeof text, "%ld ns", long(s->timebase_ns[k]));
        ui::list_add(dlg, 913, text);
      }
      ui::list_select(dlg, 913, clamp_int(s->block.timebase, 0, demo_timebase_count - 1));
      dlg_set_long(dlg, 914, s->block.samples == 0 ? 1000 : s->block.samples);
      return 1;
    case ui::msg_command: {
      const int id = command_id(wp);
      if (s && channel_command(dlg, id, notification(wp), block_channel_fields, *s)) return 1;
      switch (id) {
        case 1: {
          if (s) {
            for (int c = 0; c < 2; ++c) channel_read(dlg, c, block_channel_fields(*s, c));
            const int tb = combo_get_sel(dlg, 913);
            if (tb >= 0) s->block.timebase = std::min(tb, demo_timebase_count - 1);
            int v = 0;
            if (dlg_get_int_clamped(v, dlg, 914, 10, 1000000)) s->block.samples = v;
            s->block.samples = clamp_int(s->block.samples, 10, 1000000);
          }
          views_notify(1);
          ui::end_dialog(dlg, 1);
          return 1;
        }
        case 2: views_notify(1); ui::end_dialog(dlg, 0); return 1;
        case 1001: {
          const int outer = trigger_row;
          trigger_row = channel_row;
          lang_dialog_box(dlg, trigger_proc, 2062);
          trigger_row = outer;
          return 1;
        }
        case item_help: help_show_topic(dlg, 90); return 1;
        default: return 0;
      }
    }
    case ui::msg_destroy: window_registry_set(2061, nullptr); return 0;
    default: return 0;
  }
}

int run_row_dialog(hwnd owner, int row, ui::dialog_proc proc, int template_id, int& row_state) {
  const int outer = row_state;
  row_state = row;
  const intptr_t result = lang_dialog_box(owner, proc, template_id);
  row_state = outer;
  return result > 0 ? int(result) : 0;
}

}  // namespace

extern "C" int demo_device_setup(hwnd owner, int row) {
  if (demo_record(row) == nullptr) return 0;
  switch (sampling_mode()) {
    case 0: case 1: return run_row_dialog(owner, row, list_proc, 2060, list_row);
    case 2: return run_row_dialog(owner, row, stream_proc, 2095, channel_row);
    case 3: return run_row_dialog(owner, row, block_proc, 2061, channel_row);
    default: return 0;
  }
}

extern "C" int demo_device_edit_param(hwnd owner, int param) {
  if (param <= 0) return 0;
  int result = 0;
  for (int row = 0; row < converter_rows; ++row) {
    demo_settings* s = demo_record(row);
    if (s == nullptr || !converter_table[row].is_open) continue;
    if (sampling_mode() == 1) {
      const int count = clamp_int(s->measure_count, 0, demo_max_measures);
      for (int i = 0; i < count; ++i) {
        if (s->measures[i].param != param) continue;
        demo_measure copy = s->measures[i];
        result = run_details(owner, copy);
        if (result) {
          s->measures[i] = copy;
          s->changed = 1;
        }
      }
    } else if (param == s->block.param_a || param == s->block.param_b) {
      result = run_row_dialog(owner, row, block_proc, 2061, channel_row);
    }
  }
  return result;
}

// ---- settings ----

extern "C" void demo_device_save_settings() {
  const int mode = sampling_mode();
  if (mode < 1 || mode > 3) return;
  for (int row = 0; row < converter_rows; ++row) {
    const demo_settings* s = demo_record(row);
    if (s == nullptr) continue;
    const std::string unit = section_name(unit_section_format, row + 1);
    const char* u = unit.c_str();
    if (mode == 1) {
      const int count = clamp_int(s->measure_count, 0, demo_max_measures);
      profile_write_int(u, "NoOfMeasures", count);
      for (int i = 0; i < count; ++i) {
        const demo_measure& m = s->measures[i];
        const std::string section = section_name(measure_section_format, row + 1, i + 1);
        const char* sec = section.c_str();
        profile_write_int(sec, "ParamNo", m.param);
        profile_write_int(sec, "Channel", m.channel);
        profile_write_int(sec, "Range", m.range);
        profile_write_int(sec, "Measurement", m.kind);
        profile_write_long(sec, "ScanTime", m.scan_time);
      }
    } else if (mode == 2) {
      const demo_stream_settings& st = s->stream;
      profile_write_int(u, "ParamA", st.param_a);
      profile_write_int(u, "ParamB", st.param_b);
      profile_write_int(u, "RangeA", st.range_a);
      profile_write_int(u, "RangeB", st.range_b);
      profile_write_int(u, "SampleInterval", st.sample_interval);
      profile_write_long(u, "NoOfSamples", st.samples);
    } else {
      const demo_block_settings& b = s->block;
      profile_write_int(u, "ParamA", b.param_a);
      profile_write_int(u, "ParamB", b.param_b);
      profile_write_int(u, "RangeA", b.range_a);
      profile_write_int(u, "RangeB", b.range_b);
      profile_write_int(u, "Timebase", b.timebase);
      profile_write_long(u, "NoOfSamples", b.samples);
      profile_write_bool(u, "Trigger", b.trigger != 0);
      profile_write_bool(u, "Falling", b.falling != 0);
      profile_write_int(u, "Source", b.source);
      profile_write_int(u, "Threshold", b.threshold);
      profile_write_int(u, "Delay", b.delay);
      profile_write_bool(u, "AutoTrigger", b.auto_trigger != 0);
      profile_write_int(u, "AutoTriggerMs", b.auto_trigger_ms);
    }
  }
}

// Every value read is held to the limits of its dialog, so that a hand-made
// or damaged file can neither index past a table nor divide by zero.
extern "C" void demo_device_load_settings() {
  const int mode = sampling_mode();
  if (mode < 1 || mode > 3) return;
  for (int row = 0; row < converter_rows; ++row) {
    demo_settings* s = demo_record(row);
    if (s == nullptr) continue;
    const std::string unit = section_name(unit_section_format, row + 1);
    const char* u = unit.c_str();
    if (mode == 1) {
      s->measure_count = clamp_int(profile_read_int(u, "NoOfMeasures", 0), 0, demo_max_measures);
      for (int i = 0; i < s->measure_count; ++i) {
        demo_measure& m = s->measures[i];
        const std::string section = section_name(measure_section_format, row + 1, i + 1);
        const char* sec = section.c_str();
        m.param = clamp_int(profile_read_int(sec, "ParamNo", 0), 0, param_max);
        m.channel = clamp_int(profile_read_int(sec, "Channel", 0), 0, 1);
        m.range = clamp_int(profile_read_int(sec, "Range", 8), 2, 10);
        m.kind = clamp_int(profile_read_int(sec, "Measurement", 0), 0, 3);
        m.scan_time = clamp_int(profile_read_long(sec, "ScanTime", 10000), 10, 1000000);
      }
    } else if (mode == 2) {
      demo_stream_settings& st = s->stream;
      st.param_a = clamp_int(profile_read_int(u, "ParamA", 0), 0, param_max);
      st.param_b = clamp_int(profile_read_int(u, "ParamB", 0), 0, param_max);
      st.range_a = range_index(profile_read_int(u, "RangeA", 8));
      st.range_b = range_index(profile_read_int(u, "RangeB", 0));
      st.sample_interval = clamp_int(profile_read_int(u, "SampleInterval", 1), 1, 1000);
      st.samples = clamp_int(profile_read_long(u, "NoOfSamples", 500), 1, 1000000);
      sampling.max_samples = st.samples;
    } else {
      demo_block_settings& b = s->block;
      b.param_a = clamp_int(profile_read_int(u, "ParamA", 0), 0, param_max);
      b.param_b = clamp_int(profile_read_int(u, "ParamB", 0), 0, param_max);
      b.range_a = range_index(profile_read_int(u, "RangeA", 8));
      b.range_b = range_index(profile_read_int(u, "RangeB", 0));
      b.timebase = clamp_int(profile_read_int(u, "Timebase", 0), 0, demo_timebase_count - 1);
      b.samples = clamp_int(profile_read_long(u, "NoOfSamples", 500), 10, 1000000);
      b.trigger = profile_read_bool(u, "Trigger", false);
      b.falling = profile_read_bool(u, "Falling", false);
      b.source = clamp_int(profile_read_int(u, "Source", 0), 0, 1);
      b.threshold = clamp_int(profile_read_int(u, "Threshold", 0), -20000, 20000);
      b.delay = clamp_int(profile_read_int(u, "Delay", 0), -100, 100);
      b.auto_trigger = profile_read_bool(u, "AutoTrigger", true);
      b.auto_trigger_ms = clamp_int(profile_read_int(u, "AutoTriggerMs", 1000), 100, 30000);
    }
  }
}
