/*
 * Drives one kind of USB logger through its driver library and turns what it returns into stored
 * parameter readings, recordings and alarm outputs. Requests made in sampling modes 0, 1 and 3 go
 * through usbebbla_device_request, which runs captures across several ticks or takes single
 * readings; streaming and the blocking capture of row 0 have their own entry points. They share
 * the row's settings record, found by usbebbla_record, whose flags say whether a run is under way,
 * must start afresh, or has output lines still to write. A driver status of not_responding marks
 * the row lost, and later calls check that first. Values from the unit are divided by the
 * channel's divider before they are stored.
 */
#include "app/bindings/enumerated/usbebbla.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/bindings/enumerated/row_keys.h"
#include "app/core/datafile.h"
#include "app/core/dialogs.h"
#include "app/core/helpers.h"
#include "app/core/measure.h"
#include "app/core/params.h"
#include "app/core/prefs.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "platform/project_constants.h"
#include "platform/ui/dialog.h"

namespace {

// ---- the driver's entries, in binding order ----

enum entry : size_t {
  // The order must match the list of names given to the base constructor below: e_set_do is 5 and
  // UsbEbblaSetDO is the sixth name. A new entry goes at the same place in both lists, or calls
  // reach the wrong function through the wrong signature.
  e_info, e_open, e_open_async, e_open_progress, e_close, e_set_do, e_set_interval, e_run, e_stop, e_ready,
  e_set_trigger, e_get_values, e_get_values_f, e_get_single, e_get_single_f, e_channel_info, e_get_scalings,
  e_set_scalings, e_get_input, e_get_pulse_count, e_start_pulse_count,
};

using set_do_fn = uint32_t (*)(int16_t, int16_t, uint16_t);
using set_interval_fn = uint32_t (*)(int16_t, uint32_t*, uint32_t, int32_t*, int16_t);
using run_fn = uint32_t (*)(int16_t, uint32_t, int32_t);
using stop_fn = uint32_t (*)(int16_t);
using ready_fn = uint32_t (*)(int16_t, int16_t*);
using set_trigger_fn = uint32_t (*)(int16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, int16_t, uint16_t,
                                    float);
using get_values_f_fn = uint32_t (*)(int16_t, float*, uint32_t*, uint16_t*, int32_t*);
using get_single_fn = uint32_t (*)(int16_t, int16_t, int16_t*, uint16_t*);
using get_single_f_fn = uint32_t (*)(int16_t, int16_t, float*, uint16_t*);
using channel_info_fn = uint32_t (*)(int16_t, float*, float*, int16_t*, int16_t*, int16_t);
using get_scalings_fn = uint32_t (*)(int16_t, int16_t, int16_t*, int16_t*, char*, int16_t);
using set_scalings_fn = uint32_t (*)(int16_t, int16_t, int16_t);
using get_input_fn = uint32_t (*)(int16_t, int16_t, uint16_t, int16_t*);
using get_pulse_count_fn = uint32_t (*)(int16_t, int16_t, uint16_t*);
using start_pulse_count_fn = uint32_t (*)(int16_t, int16_t, uint16_t);

// The one status the callers treat as a lost unit. Other failures leave the row's link state as it
// is.
constexpr uint32_t not_responding = enumerated::status_not_responding;
constexpr int32_t method_block = 0;
constexpr int32_t method_streaming = 2;

// Values stored in place of a reading. They must not be divided by a channel's divider: -1e30 over
// 100 would be -1e28 and no longer be recognised, so the code below stores them undivided.
constexpr float reading_disconnected = -5e30f;
constexpr float reading_invalid = -1e30f;
constexpr float reading_failed = 65535.0f;

// Wraps each driver entry in a typed call. The pointer is looked up at each call and tested there,
// so callers handle a missing entry like any other failing status. The casts narrow to the widths
// of the driver's signatures.
class usbebbla_frame final : public enumerated::binding {
 public:
  usbebbla_frame()
      : binding({usbebbla_type_code,
                 "UsbEbbla.dll",
                 "1, 0, 0, 0",
                 {"UsbEbblaGetUnitInfo", "UsbEbblaOpenUnit", "UsbEbblaOpenUnitAsync", "UsbEbblaOpenUnitProgress",
                  "UsbEbblaCloseUnit", "UsbEbblaSetDO", "UsbEbblaSetInterval", "UsbEbblaRun", "UsbEbblaStop",
                  "UsbEbblaReady", "UsbEbblaSetTrigger", "UsbEbblaGetValues", "UsbEbblaGetValuesF",
                  "UsbEbblaGetSingle", "UsbEbblaGetSingleF", "UsbEbblaGetChannelInfo", "UsbEbblaGetScalings",
                  "UsbEbblaSetScalings", "UsbEbblaGetInput", "UsbEbblaGetPulseCount", "UsbEbblaStartPulseCount"},
                 {{"USB Ebbla", usbebbla_variant, 300}},
                 platform::constants::usb_pid_ebbla,
                 124}) {}

  void* new_settings(int32_t variant) override { return usbebbla_new_settings(variant); }
  // The base holds the record as an untyped pointer. It must be cast back to the type
  // usbebbla_new_settings allocates, since deleting through void* is undefined.
  void delete_settings(void* settings) override { delete static_cast<usbebbla_settings*>(settings); }
  void load_row_settings(int row) override { usbebbla_load_row_settings(row); }
  void reset(int row) override;
  // Changes the record without calling the driver. The restart flag makes the next measuring tick
  // stop the unit and begin again with the first measure.
  void stop_marks(int row) override {
    if (usbebbla_settings* s = usbebbla_record(row)) {
      s->capture_running = 0;
      s->streaming_running = 0;
      s->restart = 1;
    }
  }
  // Handed out as a free function, which calls back into this same frame.
  reconnect_procedure reconnect_proc() const override { return usbebbla_device_reconnect; }

  // The driver's calls; a status of 1 (no driver) when not loaded.
  uint32_t set_do(int16_t h, int output, int state) {
    auto f = entry<set_do_fn>(e_set_do);
    return f ? f(h, int16_t(output), uint16_t(state)) : 1;
  }
  // The time goes in as asked for and comes back as granted, so callers pass a variable of their
  // own and use its new value.
  uint32_t set_interval(int16_t h, uint32_t& us, uint32_t samples, std::vector<int32_t>& channels) {
    auto f = entry<set_interval_fn>(e_set_interval);
    return f ? f(h, &us, samples, channels.data(), int16_t(channels.size())) : 1;
  }
  uint32_t run(int16_t h, uint32_t samples, int32_t method) {
    auto f = entry<run_fn>(e_run);
    return f ? f(h, samples, method) : 1;
  }
  uint32_t stop(int16_t h) {
    auto f = entry<stop_fn>(e_stop);
    return f ? f(h) : 1;
  }
  uint32_t ready(int16_t h, bool& is_ready) {
    auto f = entry<ready_fn>(e_ready);
    int16_t r = 0;
    const uint32_t s = f ? f(h, &r) : 1;
    // A failing status reads as not ready, whatever the driver wrote, so the flag alone can decide
    // whether to fetch.
    is_ready = s == 0 && r != 0;
    return s;
  }
  // The threshold is clamped to 16 bits because the block capture multiplies it by the channel's
  // divider: 400 with a divider of 100 gives 40000, which would wrap to a negative number but is
  // passed as 32767.
  uint32_t set_trigger(int16_t h, int enabled, int auto_trigger, int auto_ms, int source, int falling,
                       int threshold, int hysteresis, float delay) {
    auto f = entry<set_trigger_fn>(e_set_trigger);
    return f ? f(h, uint16_t(enabled), uint16_t(auto_trigger), uint16_t(auto_ms), uint16_t(source),
                 uint16_t(falling), int16_t(std::clamp(threshold, -32768, 32767)), uint16_t(hysteresis), delay)
             : 1;
  }
  // The count goes in as the room per channel and comes back as what the driver says it gave.
  // Callers must limit it to their buffer again before they index by it. The overflow mask is
  // cleared first, so a missing entry leaves no bits set.
  uint32_t get_values_f(int16_t h, float* values, uint32_t& count, uint16_t& overflow) {
    auto f = entry<get_values_f_fn>(e_get_values_f);
    overflow = 0;
    return f ? f(h, values, &count, &overflow, nullptr) : 1;
  }
  uint32_t get_single(int16_t h, int channel, int16_t& value, uint16_t& overflow) {
    auto f = entry<get_single_fn>(e_get_single);
    overflow = 0;
    return f ? f(h, int16_t(channel), &value, &overflow) : 1;
  }
  uint32_t get_single_f(int16_t h, int channel, float& value, uint16_t& overflow) {
    auto f = entry<get_single_f_fn>(e_get_single_f);
    overflow = 0;
    return f ? f(h, int16_t(channel), &value, &overflow) : 1;
  }
  // The divider is at least 1 on return, even after a failure, so callers may ignore the status
  // and divide without a test.
  uint32_t channel_info(int16_t h, int channel, usbebbla_channel_range& r) {
    auto f = entry<channel_info_fn>(e_channel_info);
    const uint32_t s = f ? f(h, &r.min, &r.max, &r.places, &r.divider, int16_t(channel)) : 1;
    // A divider the driver does not give divides by 1.
    if (s != 0 || r.divider < 1) r.divider = 1;
    return s;
  }
  uint32_t get_scalings(int16_t h, int channel, int16_t& count, int16_t& current, char* names, int16_t size) {
    auto f = entry<get_scalings_fn>(e_get_scalings);
    return f ? f(h, int16_t(channel), &count, &current, names, size) : 1;
  }
  uint32_t set_scalings(int16_t h, int channel, int16_t scaling) {
    auto f = entry<set_scalings_fn>(e_set_scalings);
    return f ? f(h, int16_t(channel), scaling) : 1;
  }
  uint32_t get_input(int16_t h, int line, bool& high) {
    auto f = entry<get_input_fn>(e_get_input);
    int16_t state = 0;
    const uint32_t s = f ? f(h, int16_t(line), 0, &state) : 1;
    high = state != 0;
    return s;
  }
  uint32_t get_pulse_count(int16_t h, int line, uint16_t& count) {
    auto f = entry<get_pulse_count_fn>(e_get_pulse_count);
    return f ? f(h, int16_t(line), &count) : 1;
  }
  uint32_t start_pulse_count(int16_t h, int line, int direction) {
    auto f = entry<start_pulse_count_fn>(e_start_pulse_count);
    return f ? f(h, int16_t(line), uint16_t(direction)) : 1;
  }
};

// The single instance, built at the first call. The functions of this binding all reach the driver
// through it.
usbebbla_frame& frame() {
  static usbebbla_frame f;
  return f;
}

// The row's port holds the driver's handle; 0 is taken as no open unit by the functions that test
// it.
int16_t handle_of(int row) { return int16_t(converter_table[row].port); }

void mark_lost(int row) { enumerated::mark_row_lost(row); }
// A link state other than normal counts as lost, so the row is left alone until that state is set
// back.
bool is_lost(int row) { return converter_table[row].link_state != link_normal; }

// Decides which list of the record is in use: the measures in modes 0 and 1, the per-channel
// entries otherwise. Loading, saving, resetting and the alarm lookup must agree on this.
bool uses_measures(int mode) { return mode == 0 || mode == 1; }

bool over_range(uint16_t overflow, int channel) {
  // Bit n-1 of the mask belongs to channel n: channel 3 is over range when the mask holds 4.
  // Channels outside 1-16 have no bit and are never over range.
  return channel >= 1 && channel <= 16 && ((overflow >> (channel - 1)) & 1);
}

// The dividers of channels 1-10 (index 0 unused), asked once.
struct dividers {
  int16_t of[usbebbla_channels + 1];
  // Asks the driver once per channel, so an instance is made per block of values and not per
  // value. It must be made anew after a scaling changes.
  explicit dividers(int16_t h) {
    for (int c = 0; c <= usbebbla_channels; ++c) {
      usbebbla_channel_range r;
      if (c > 0) frame().channel_info(h, c, r);
      of[c] = r.divider;
    }
  }
  // The mask covers a whole block, so a channel flagged in it gets the invalid reading for each
  // value of that block. Otherwise 2150 with a divider of 100 becomes 21.5.
  float value(float v, int channel, uint16_t overflow) const {
    if (over_range(overflow, channel)) return reading_invalid;
    return v / float(of[std::clamp(channel, 0, usbebbla_channels)]);
  }
};

// The enabled block channels' numbers, ascending, and their parameters.
void enabled_channels(const usbebbla_settings& s, std::vector<int32_t>& list, std::vector<int>& params) {
  // Both lists are appended to, so callers pass empty ones. They grow together: params[c] belongs
  // to list[c], and to column c of the interleaved values the driver returns for this list.
  for (int i = 0; i < usbebbla_channels; ++i)
    if (s.channels[i].enabled) {
      list.push_back(i + 1);
      params.push_back(s.channels[i].param);
    }
}

// Reads a digital measure: line state or pulse count. False when the row
// was found lost (nothing stored).
bool read_digital(int row, usbebbla_measure& m) {
  usbebbla_frame& f = frame();
  const int16_t h = handle_of(row);
  const int line = m.channel - usbebbla_channels;
  float value = reading_invalid;
  if (m.method == usbebbla_kind_pulses_up || m.method == usbebbla_kind_pulses_down) {
    const uint32_t now = tick_count();
    // The count is read and started again at most once per 1000 ticks, so a reading is the pulses
    // of about the last second. A pulse time of 0 means no count was started yet. The unsigned
    // difference survives a wrap of the tick counter: from 0xFFFFFF00 to 0x00000300 gives 1024,
    // which is due.
    if (int32_t(now - m.pulse_time) >= 1000 || m.pulse_time == 0) {
      uint16_t count = 0;
      const uint32_t status = f.get_pulse_count(h, line, count);
      if (status == not_responding) {
        mark_lost(row);
        return false;
      }
      const bool read = status == 0;
      // The count is kept in a signed field and cast back when read: 40000 is held as -25536 and
      // comes out as 40000 again.
      if (read) m.pulse_count = int16_t(count);
      // Counting is started again even when the read failed, so the next second has a fresh count
      // to read.
      if (f.start_pulse_count(h, line, m.method == usbebbla_kind_pulses_down ? 1 : 0) == not_responding) {
        mark_lost(row);
        return false;
      }
      m.pulse_time = now;
      value = read ? float(uint16_t(m.pulse_count)) : reading_invalid;
    } else {
      // Between two counts the last one is stored again, which gives the parameter a reading at
      // each call.
      value = float(uint16_t(m.pulse_count));
    }
  } else {
    bool high = false;
    const uint32_t status = f.get_input(h, line, high);
    if (status == not_responding) {
      mark_lost(row);
      return false;
    }
    value = status != 0 ? reading_invalid : high ? 1.0f : 0.0f;
  }
  param_store_reading(m.param, value, 0);
  return true;
}

// Moves to the next measure and wraps to the first. The test keeps an empty list from dividing by
// zero.
void advance(usbebbla_settings& s) {
  if (s.measure_count > 0) s.current_measure = (s.current_measure + 1) % s.measure_count;
}

}  // namespace

enumerated::binding& usbebbla_binding() { return frame(); }

// Null for a row out of range, of another type or without settings. The type code is checked
// before the cast, since the pointer is right for this type only when the code matches. Callers
// take null as nothing to do.
usbebbla_settings* usbebbla_record(int row) {
  if (!converter_row_valid(row)) return nullptr;
  const converter_row& r = converter_table[row];
  return r.type_code == usbebbla_type_code ? static_cast<usbebbla_settings*>(r.settings) : nullptr;
}

// The caller owns the record; the frame's delete_settings frees it.
usbebbla_settings* usbebbla_new_settings(int32_t) { return new usbebbla_settings{}; }

std::string usbebbla_channel_name(int channel) {
  static const char* const names[usbebbla_channels] = {"External 1",  "External 2",     "External 3",
                                                       "Oscilloscope", "pH/Redox",       "Resistance",
                                                       "Light",        "Temperature",    "Sound Waveform",
                                                       "Sound Level"};
  // Names are indexed from 0 and channels from 1. Channel 11 becomes Digital Input 1, and a number
  // past the digital lines gives an empty name.
  if (channel >= 1 && channel <= usbebbla_channels) return names[channel - 1];
  if (usbebbla_is_digital(channel)) return "Digital Input " + std::to_string(channel - usbebbla_channels);
  return "";
}

bool usbebbla_is_digital(int channel) {
  return channel > usbebbla_channels && channel <= usbebbla_channels + usbebbla_digital_lines;
}

bool usbebbla_kind_allowed(int channel, int32_t kind) {
  if (!usbebbla_is_digital(channel)) return false;
  if (kind == usbebbla_kind_state) return true;
  // Pulses can be counted on the first two lines, channels 11 and 12. The other digital lines
  // offer their state alone, and analog channels none of these kinds.
  return (kind == usbebbla_kind_pulses_up || kind == usbebbla_kind_pulses_down) && channel <= usbebbla_channels + 2;
}

// Asks the unit for a channel's scalings. The driver's text holds names parted by carriage
// returns, each a short and a long name parted by a colon: "a:b", a return and "c" with a count of
// 2 give {a, b} and {c, empty}. A name's index is its scaling number. Without an open unit the
// list stays empty.
usbebbla_scalings usbebbla_channel_scalings(int row, int channel) {
  usbebbla_scalings out;
  if (!converter_row_valid(row) || converter_table[row].port == 0 || !frame().driver_loaded()) return out;
  std::vector<char> text(4096, '\0');
  int16_t count = 0, current = 0;
  // The driver is told of one byte less than the buffer has, and the last byte is set to zero
  // below, so the text ends even when the driver fills all the room it was given.
  if (frame().get_scalings(handle_of(row), channel, count, current, text.data(), int16_t(text.size() - 1)) != 0)
    return out;
  text.back() = '\0';
  out.current = current;
  const std::string names(text.data());
  size_t at = 0;
  // Stops at the driver's count or at the end of the text, whichever comes first; a negative count
  // is taken as zero. An empty piece still takes its place, so later names keep their numbers.
  while (at < names.size() && int(out.names.size()) < std::max<int>(count, 0)) {
    size_t end = names.find('\r', at);
    if (end == std::string::npos) end = names.size();
    const std::string one = names.substr(at, end - at);
    const size_t colon = one.find(':');
    out.names.push_back({one.substr(0, colon), colon == std::string::npos ? "" : one.substr(colon + 1)});
    // After the last name this steps past the end of the text, which ends the loop.
    at = end + 1;
  }
  return out;
}

bool usbebbla_channel_info(int row, int channel, usbebbla_channel_range& out) {
  // Cleared first, so a caller that ignores the result sees the type's defaults and not what an
  // earlier call left.
  out = {};
  if (!converter_row_valid(row) || converter_table[row].port == 0) return false;
  return frame().channel_info(handle_of(row), channel, out) == 0;
}

void usbebbla_set_scaling(int row, int channel, int16_t scaling) {
  if (converter_row_valid(row) && converter_table[row].port != 0) frame().set_scalings(handle_of(row), channel, scaling);
}

// The scaling number picks the units' name alone. The limits are those the driver reports for the
// channel at the time, so the scaling must be set on the unit before this is called. Limits are
// divided as readings are: 0 to 1000 with a divider of 10 gives 0 to 100.
param_range usbebbla_scaling_range(int row, int channel, int16_t scaling) {
  param_range r;
  const usbebbla_scalings list = usbebbla_channel_scalings(row, channel);
  if (scaling >= 0 && size_t(scaling) < list.names.size())
    std::snprintf(r.units, sizeof r.units, "%s", list.names[size_t(scaling)].short_name.c_str());
  usbebbla_channel_range info;
  usbebbla_channel_info(row, channel, info);
  r.min = info.min / float(info.divider);
  r.max = info.max / float(info.divider);
  r.places = info.places;
  r.width = 6;
  return r;
}

void usbebbla_install_hooks(int param) {
  // Parameter 0 means unassigned and gets no hooks.
  if (param > 0)
    param_set_binding_hooks(usbebbla_alarm_outputs_show, usbebbla_alarm_output_select, usbebbla_alarm_outputs_switch,
                            param);
}

void usbebbla_frame::reset(int row) {
  usbebbla_settings* s = usbebbla_record(row);
  if (!s) return;
  // Parameters are deleted through the list the current mode uses, while the entries still hold
  // their numbers. Both lists are cleared afterwards, whichever mode is on.
  if (uses_measures(sampling_mode())) {
    for (usbebbla_measure& m : s->measures) {
      param_delete(m.param);
      m.param = 0;
    }
  } else {
    for (usbebbla_block_channel& c : s->channels)
      if (c.param) {
        param_delete(c.param);
        c = {};
      }
  }
  s->capture_running = s->streaming_running = 0;
  // The unit is not stopped here; this leaves the stop to the next measuring tick.
  s->restart = 1;
  s->measure_count = 0;
  for (usbebbla_measure& m : s->measures) m = {};
  for (usbebbla_block_channel& c : s->channels) c = {};
}

// ---- the frame's operations ----

int usbebbla_device_count_units() { return frame().count_units(); }
int usbebbla_device_enum_step(int16_t* progress, int32_t* count) { return frame().enum_step(progress, count); }
int usbebbla_device_unit_serial(int index, char* out, int size) { return frame().unit_serial(index, out, size); }
int usbebbla_device_unit_variant(int index, char* out, int size) { return frame().unit_variant(index, out, size); }
int usbebbla_device_variant_name(int variant, char* out) { return frame().variant_name(variant, out); }
int usbebbla_device_open_unit(int index, int row, int drop_rest) { return frame().open_unit(index, row, drop_rest); }
void usbebbla_device_keep_units(uint8_t drop_now) { frame().keep_units(drop_now != 0); }
void usbebbla_device_drop_units() { frame().drop_units(); }
int usbebbla_device_unit_info(hwnd owner, int index, int row) { return frame().unit_info(owner, index, row); }
void usbebbla_device_close(int row) { frame().close(row); }
void usbebbla_device_reset(int row) { frame().reset(row); }
void usbebbla_device_disconnect(int row) { frame().disconnect(row); }
void* usbebbla_device_create_offline(int variant) { return frame().create_offline(variant); }
int32_t usbebbla_device_reconnect(converter_row* table, int row, hwnd progress, int product_id) {
  return frame().reconnect(table, row, progress, product_id);
}

// ---- the outputs ----

void usbebbla_update_outputs(int row) {
  usbebbla_settings* s = usbebbla_record(row);
  if (!s || !s->outputs_changed) return;
  for (int i = 0; i < usbebbla_digital_lines; ++i)
    if (frame().set_do(handle_of(row), i + 1, (s->output_mask >> i) & 1) == not_responding) {
      mark_lost(row);
      return;
    }
  s->outputs_changed = 0;
}

// ---- real time ----

void usbebbla_measure_block(int row) {
  // One tick of the measuring cycle. It finishes the running capture if the unit is ready, writes
  // changed outputs, then starts the next capture. A capture spans several ticks, so the call does
  // not wait for it.
  usbebbla_settings* s = usbebbla_record(row);
  if (!s) return;
  usbebbla_frame& f = frame();
  const uint32_t entry_tick = tick_count();
  // The count bounds the indexes into the measures below, so it is limited before the first use.
  s->measure_count = std::clamp(s->measure_count, 0, usbebbla_max_measures);
  if (is_lost(row)) {
    // A lost row stores the disconnected reading for one measure per tick, in turn. The flags
    // below make the unit stop, begin with the first measure and write its outputs again once the
    // link is back.
    if (s->measure_count > 0) {
      const int i = std::clamp(s->current_measure, 0, s->measure_count - 1);
      param_store_reading(s->measures[i].param, reading_disconnected, 0);
      s->current_measure = i;
      advance(*s);
    }
    s->capture_running = 0;
    s->restart = 1;
    s->outputs_changed = 1;
    return;
  }
  const int16_t h = handle_of(row);
  if (s->restart) {
    s->restart = 0;
    s->current_measure = 0;
    f.stop(h);
    s->capture_running = 0;
  }
  // The list may have become shorter since the last tick.
  if (s->current_measure >= s->measure_count) s->current_measure = 0;
  // A digital measure is served at once, one per tick.
  if (s->measure_count > 0 && usbebbla_is_digital(s->measures[s->current_measure].channel)) {
    // A unit lost here keeps its place in the list, as the measure is not advanced.
    if (!read_digital(row, s->measures[s->current_measure])) return;
    advance(*s);
    s->capture_running = 0;
  } else if (s->capture_running) {
    usbebbla_measure& m = s->measures[s->current_measure];
    bool ready = false;
    if (f.ready(h, ready) == not_responding) {
      mark_lost(row);
      return;
    }
    if (ready) {
      // At least one value, so the buffer is never empty. Its size is also the room the driver is
      // told of.
      std::vector<float> values(size_t(std::max(s->capture_samples, 1)));
      uint32_t count = uint32_t(values.size());
      uint16_t overflow = 0;
      const uint32_t status = f.get_values_f(h, values.data(), count, overflow);
      if (status == not_responding) {
        mark_lost(row);
        return;
      }
      // A failing status counts as no values, which gives the invalid reading below. A count above
      // the buffer is cut to it: 4000 claimed for 1000 asked is read as 1000.
      count = std::min<uint32_t>(status == 0 ? count : 0, uint32_t(values.size()));
      float result = reading_invalid;
      if (count > 0 && !over_range(overflow, m.channel)) {
        std::vector<int32_t> times(count);
        // Times are in microseconds from the first value: 10000 granted over 1000 values is a step
        // of 10.
        const int32_t step = int32_t(m.granted_scan_time / count);
        for (uint32_t i = 0; i < count; ++i) times[i] = int32_t(i) * step;
        // Over the values the driver gave: a short block leaves no stale values in the result.
        result = measure_block_float(times.data(), values.data(), 1.0f, nullptr, 0, count, 0,
                                     float(m.granted_scan_time) * 1e-6f, 1e-6f, uint32_t(m.method), false);
        usbebbla_channel_range r;
        f.channel_info(h, m.channel, r);
        // Results at or below -9e29 are markers and are stored undivided.
        if (result > -9e29f) result /= float(r.divider);
      }
      param_store_reading(m.param, result, 0);
      // The cycle moves on after an invalid result too, so one failing channel does not hold up
      // the others.
      advance(*s);
      // The limit is 5000 ticks beyond the granted time, which is turned from microseconds to
      // milliseconds: a 60 s scan is given up after 65000. The signed difference holds across a
      // wrap of the tick counter.
      s->capture_running = 0;
    } else if (int32_t(entry_tick - s->capture_start) > int32_t(5000 + m.granted_scan_time / 1000)) {
      // Counted from the end of the scan: a long scan is not cut short.
      f.stop(h);
      // The measure is not advanced, so the start below tries the same one again.
      s->capture_running = 0;
    }
  }
  // Outputs are written between captures: after one has ended and before the next is started.
  if (s->outputs_changed && !s->capture_running) usbebbla_update_outputs(row);
  if (is_lost(row) || s->measure_count == 0) return;
  if (usbebbla_is_digital(s->measures[s->current_measure].channel)) return;
  // If this tick has already taken 50 or more, the next capture is left to the following tick.
  if (int32_t(tick_count() - entry_tick) >= 50 || s->capture_running) return;
  usbebbla_measure& m = s->measures[s->current_measure];
  // Turns the trigger off, since a block capture may have set one, and a measure must start at
  // once.
  f.set_trigger(h, 0, 0, 0, 1, 0, 0, 0, 0.0f);
  uint32_t granted = m.scan_time;
  std::vector<int32_t> channel{m.channel};
  f.set_interval(h, granted, 1000, channel);
  // Two measures may read one channel with different scalings, so the scaling is set before each
  // run.
  f.set_scalings(h, m.channel, m.scaling);
  m.granted_scan_time = granted;
  // When the driver grants more time than was asked for, fewer samples are taken to keep to the
  // time asked: 10000 asked and 20000 granted gives 500 instead of 1000. The product is 64-bit
  // because 60000000 times 1000 does not fit in 32.
  s->capture_samples = m.scan_time < granted && granted > 0 ? int32_t(uint64_t(m.scan_time) * 1000 / granted) : 1000;
  if (s->capture_samples < 1) s->capture_samples = 1;
  const uint32_t status = f.run(h, uint32_t(s->capture_samples), method_block);
  if (status == not_responding) {
    mark_lost(row);
    return;
  }
  // Another failing status leaves the flag clear, so the next tick tries to start this measure
  // again.
  if (status == 0) {
    s->capture_running = 1;
    s->capture_start = tick_count();
  }
}

void usbebbla_device_single_read(int row) {
  usbebbla_settings* s = usbebbla_record(row);
  if (!s || is_lost(row)) return;
  usbebbla_frame& f = frame();
  const int16_t h = handle_of(row);
  // A capture begun by usbebbla_measure_block may still run when quick sampling takes over; it is
  // stopped before single readings.
  if (s->capture_running) {
    f.stop(h);
    s->capture_running = 0;
  }
  if (s->outputs_changed) usbebbla_update_outputs(row);
  const int n = std::clamp(s->measure_count, 0, usbebbla_max_measures);
  if (n <= 0 || is_lost(row)) return;
  int i = std::clamp(s->quick_position, 0, n - 1);
  // At most three measures are read per call, and the position is kept for the next one. Five
  // measures are read as 0 to 2, then 3 and 4, then from 0 again.
  for (int k = 0; k < 3 && i < n; ++k, ++i) {
    usbebbla_measure& m = s->measures[i];
    if (usbebbla_is_digital(m.channel)) {
      if (!read_digital(row, m)) return;
      continue;
    }
    int16_t value = 0;
    uint16_t overflow = 0;
    const uint32_t status = f.get_single(h, m.channel, value, overflow);
    if (status == not_responding) {
      mark_lost(row);
      return;
    }
    // A read the driver refuses stores 65535, which sets it apart from a channel over range,
    // stored as -1e30.
    float reading = reading_failed;
    if (status == 0) {
      usbebbla_channel_range r;
      f.channel_info(h, m.channel, r);
      reading = over_range(overflow, m.channel) ? reading_invalid : float(value) / float(r.divider);
    }
    param_store_reading(m.param, reading, 0);
  }
  s->quick_position = i >= n ? 0 : i;
}

// Reads each enabled channel once, in mode 3. On a lost row they all get the disconnected reading
// in the same call, unlike the measures, which take turns.
void usbebbla_read_single_values(int row) {
  usbebbla_settings* s = usbebbla_record(row);
  if (!s) return;
  if (is_lost(row)) {
    s->capture_running = 0;
    s->restart = 1;
    s->outputs_changed = 1;
    for (const usbebbla_block_channel& c : s->channels)
      if (c.enabled) param_store_reading(c.param, reading_disconnected, 0);
    return;
  }
  // The flag is set during streaming as well as a block capture, so single reads keep off a unit
  // that is running either.
  if (s->capture_running) return;
  s->restart = 0;
  const int16_t h = handle_of(row);
  for (int i = 0; i < usbebbla_channels; ++i) {
    const usbebbla_block_channel& c = s->channels[i];
    if (!c.enabled) continue;
    float value = 0;
    uint16_t overflow = 0;
    const uint32_t status = frame().get_single_f(h, i + 1, value, overflow);
    if (status == not_responding) {
      mark_lost(row);
      // The channels after this one keep their old readings until the next call finds the row
      // lost.
      break;
    }
    float reading = reading_failed;
    if (status == 0) {
      usbebbla_channel_range r;
      frame().channel_info(h, i + 1, r);
      reading = over_range(overflow, i + 1) ? reading_invalid : value / float(r.divider);
    }
    param_store_reading(c.param, reading, 0);
  }
}

// Quick single reads are used in mode 1 while no recording is active; a recording goes back to the
// full measuring cycle. Other modes do nothing here, since streaming goes through
// usbebbla_device_collect.
void usbebbla_device_request(int row) {
  switch (sampling_mode()) {
    case 0: usbebbla_measure_block(row); break;
    case 1:
      if (!recording_active() && sampling_is_quick())
        usbebbla_device_single_read(row);
      else
        usbebbla_measure_block(row);
      break;
    case 3: usbebbla_read_single_values(row); break;
    default: break;
  }
}

void usbebbla_collect_quick(int) {}

// ---- streaming ----

void usbebbla_device_collect(int row) {
  // One tick of streaming. The first tick of a recording starts the run and returns; later ones
  // fetch what has gathered. Without an active recording the unit is stopped instead.
  usbebbla_settings* s = usbebbla_record(row);
  if (!s) return;
  usbebbla_frame& f = frame();
  if (is_lost(row)) {
    // A lost unit ends the recording through the core's stop, which writes
    // the file's last block, header and settings.
    if (recording_active()) recording_stop();
    s->restart = 1;
    s->streaming_running = 0;
    return;
  }
  const int16_t h = handle_of(row);
  if (!recording_active()) {
    f.stop(h);
    s->restart = 1;
    s->streaming_running = s->capture_running = 0;
    return;
  }
  std::vector<int32_t> list;
  std::vector<int> params;
  // The list is built again at each tick. It must stay the same during a run, since the columns of
  // the values follow the list given when the run was set up.
  enabled_channels(*s, list, params);
  if (!s->streaming_running) {
    if (list.empty()) return;
    const orrin_stream_frame frame_asked = orrin_streaming_frame(s->total_time);
    uint32_t interval = frame_asked.us;
    f.set_interval(h, interval, frame_asked.samples, list);
    const uint32_t status = f.run(h, uint32_t(std::max(s->samples, 1)), method_streaming);
    if (status == not_responding) {
      mark_lost(row);
    } else if (status == 0) {
      // The capture flag is set too, so that usbebbla_read_single_values leaves the streaming unit
      // alone.
      s->streaming_running = s->capture_running = 1;
    }
    return;
  }
  bool ready = false;
  if (f.ready(h, ready) == not_responding) {
    mark_lost(row);
    return;
  }
  if (!ready || list.empty()) return;
  std::vector<float> values(size_t(usbebbla_channels) * 500);
  const size_t n = list.size();
  // The 5000 places are shared among the channels: three channels get 1666 samples each, 4998
  // values. The list was found not empty above, so the division is defined.
  uint32_t count = uint32_t(values.size() / n);
  uint16_t overflow = 0;
  const uint32_t status = f.get_values_f(h, values.data(), count, overflow);
  if (status == not_responding) {
    mark_lost(row);
    return;
  }
  // The run goes on, and the next tick tries to fetch again.
  if (status != 0) return;
  const dividers d(h);
  // The driver may claim more than it was asked for, so the count is cut back to what the buffer
  // holds.
  count = std::min<uint32_t>(count, uint32_t(values.size() / n));
  for (uint32_t k = 0; k < count; ++k) {
    // Values are interleaved by channel: with three channels, sample 2 of the second is at 2 * 3 +
    // 1 = 7. A sample's channels are all stored before the recorder takes them below.
    for (size_t c = 0; c < n; ++c) param_store_reading(params[c], d.value(values[k * n + c], list[c], overflow), 0);
    // Near the recording's end the next tick sets up a new run (or stops the unit).
    s->streaming_running = uint64_t(datafile_hdr.next_sample) + 1 < uint64_t(datafile_hdr.max_samples);
    recording_take_streamed_sample(row);
  }
}

// ---- the recorder's block capture ----

void usbebbla_device_block_capture(hwnd owner) {
  // Captures one block from row 0 and records it. The call holds its caller until the unit is
  // ready, fails or the user aborts.
  usbebbla_settings* s = usbebbla_record(0);
  if (!s) return;
  if (is_lost(0)) {
    s->capture_running = 0;
    s->restart = 1;
    s->outputs_changed = 1;
    return;
  }
  s->restart = 0;
  usbebbla_frame& f = frame();
  const int16_t h = handle_of(0);
  std::vector<int32_t> list;
  std::vector<int> params;
  enabled_channels(*s, list, params);
  if (list.empty()) return;
  // A run left from before is stopped before the unit is set up again.
  f.stop(h);
  usbebbla_channel_range source;
  f.channel_info(h, s->source, source);
  // The record's threshold is in the channel's shown units and the driver's is not divided: 25
  // with a divider of 10 is passed as 250. The divider must therefore be asked for first.
  f.set_trigger(h, s->trigger, s->auto_trigger, s->auto_trigger_ms, s->source, s->falling,
                s->threshold * source.divider, 1, float(s->delay));
  const int32_t samples = std::max(s->samples, 1);
  uint32_t granted = uint32_t(std::max(s->total_time, 1));
  f.set_interval(h, granted, uint32_t(samples), list);
  // The granted time, not the one asked for, sets the spacing of the recorded samples.
  s->block_granted = int32_t(granted);
  s->capture_running = 1;
  if (const uint32_t status = f.run(h, uint32_t(samples), method_block); status != 0) {
    // A start the driver refuses is told of and records nothing.
    s->capture_running = 0;
    if (status == not_responding)
      mark_lost(0);
    else
      f.driver_error(status);
    return;
  }
  busy_dialog_show(owner, 199);
  bool ready = false, aborted = false, lost = false;
  // A trigger may be long in coming, so the wait has no time limit of its own.
  for (;;) {
    const uint32_t status = f.ready(h, ready);
    if (status != 0 && !ready) {
      // A unit that cannot answer ends the wait, as an abort does.
      aborted = true;
      lost = status == not_responding;
      break;
    }
    if (ready) break;
    if (busy_dialog_poll()) {
      aborted = true;
      break;
    }
  }
  // All ways out of the loop pass here, so this pairs with the call above before any return.
  busy_dialog_show(owner, 0);
  s->capture_running = 0;
  if (lost) mark_lost(0);
  if (aborted) return;
  const size_t n = list.size();
  std::vector<float> values(size_t(samples) * n);
  uint32_t count = uint32_t(samples);
  uint16_t overflow = 0;
  const uint32_t status = f.get_values_f(h, values.data(), count, overflow);
  if (status == not_responding) mark_lost(0);
  if (status != 0) return;
  // Fewer samples than asked for give a shorter recording; more are cut to the buffer.
  count = std::min<uint32_t>(count, uint32_t(samples));
  const enumerated::block_times times(samples, s->delay, s->block_granted);
  const dividers d(h);
  std::vector<int> recorded;
  {
    auto lock = datafile_lock();
    // The parameter list is copied inside this scope, so the lock is released before the block is
    // recorded.
    recorded.assign(datafile_hdr.params, datafile_hdr.params + std::min<uint32_t>(datafile_hdr.param_count, 250));
  }
  // The record has at least one place, so its pointer is valid even with no recorded parameters.
  std::vector<float> record(std::max<size_t>(recorded.size(), 1), reading_invalid);
  block_recording_begin(times.dt, times.units, int32_t(count), int16_t(s->delay));
  for (uint32_t j = 0; j < count; ++j) {
    // A record follows the header's list of parameters, not the channels' order: with 7 and 4 in
    // the header, the channel for parameter 7 fills place 0. A recorded parameter that belongs to
    // no enabled channel here stays invalid.
    for (size_t k = 0; k < recorded.size(); ++k) {
      record[k] = reading_invalid;
      for (size_t c = 0; c < n; ++c)
        if (params[c] != 0 && params[c] == recorded[k]) record[k] = d.value(values[j * n + c], list[c], overflow);
    }
    block_recording_add(times.at(j), record.data());
  }
  block_recording_end();
}

// ---- temperature units ----

void usbebbla_device_update_units() {
  for (int row = 0; row < converter_rows; ++row) {
    usbebbla_settings* s = usbebbla_record(row);
    if (!s) continue;
    // Changes a channel to the preferred temperature unit, 0 or 1. Just channels 1 and 8 qualify,
    // and a channel on another scaling keeps it. The scaling is a reference, so the choice also
    // reaches the record. It is set on the unit before the range is asked for, because the limits
    // follow the unit's scaling.
    auto update = [&](int channel, int16_t& scaling, int param) {
      if (param == 0 || (channel != 1 && channel != 8)) return;
      const usbebbla_scalings list = usbebbla_channel_scalings(row, channel);
      if (list.current != 0 && list.current != 1) return;
      scaling = prefs.fahrenheit ? 1 : 0;
      usbebbla_set_scaling(row, channel, scaling);
      param_range r = usbebbla_scaling_range(row, channel, scaling);
      // The units: the first two characters of the scaling's short name.
      r.units[std::min<size_t>(2, sizeof r.units - 1)] = '\0';
      param_define(r, 0, nullptr, param);
    };
    const int mode = sampling_mode();
    if (uses_measures(mode)) {
      for (int i = 0; i < std::clamp(s->measure_count, 0, usbebbla_max_measures); ++i)
        update(s->measures[i].channel, s->measures[i].scaling, s->measures[i].param);
    } else if (mode == 3) {
      // Channels are numbered from 1 and the entries from 0.
      for (int c : {1, 8})
        if (s->channels[c - 1].param) update(c, s->channels[c - 1].scaling, s->channels[c - 1].param);
    }
  }
}

// ---- alarm outputs ----

namespace {

// Not owned, and set from outside through usbebbla_editing_measure. While it is not null, alarm
// choices go to this measure instead of the row's own, so it must not outlive the measure it
// points to.
usbebbla_measure* editing_measure = nullptr;

// The pointers lead into the row's settings record and are valid as long as it is. A null record
// means no match; callers test that alone.
struct alarm_source {
  int row = -1;
  usbebbla_settings* s = nullptr;
  uint16_t* outputs = nullptr;
  uint16_t* states = nullptr;
};

alarm_source find_source(int param) {
  const bool measures = uses_measures(sampling_mode());
  for (int r = 0; r < converter_rows; ++r) {
    const converter_row& row = converter_table[r];
    if (row.type_code != usbebbla_type_code || !row.is_open) continue;
    usbebbla_settings* s = usbebbla_record(r);
    if (!s) continue;
    if (measures) {
      for (int i = 0; i < std::clamp(s->measure_count, 0, usbebbla_max_measures); ++i)
        if (s->measures[i].param == param)
          return {r, s, &s->measures[i].alarm_outputs, &s->measures[i].alarm_states};
    } else {
      // Unused channels hold parameter 0, which must not match.
      for (usbebbla_block_channel& c : s->channels)
        if (c.param == param && c.param != 0) return {r, s, &c.alarm_outputs, &c.alarm_states};
    }
  }
  return {};
}

// The digital lines the row's measures read as inputs (bit n-1: line n).
uint16_t input_lines(const usbebbla_settings& s) {
  uint16_t lines = 0;
  for (int i = 0; i < std::clamp(s.measure_count, 0, usbebbla_max_measures); ++i)
    if (usbebbla_is_digital(s.measures[i].channel))
      lines = uint16_t(lines | (1u << (s.measures[i].channel - usbebbla_channels - 1)));
  return lines;
}

}  // namespace

void usbebbla_alarm_outputs_show(hwnd dialog, int param) {
  const alarm_source a = find_source(param);
  if (!a.s) return;
  // Lines are read as inputs by measures alone, so the other modes leave all of them free. An
  // input's box is disabled and unchecked, whatever the stored mask says.
  const uint16_t inputs = uses_measures(sampling_mode()) ? input_lines(*a.s) : 0;
  for (int i = 0; i < usbebbla_digital_lines; ++i) {
    const bool input = (inputs >> i) & 1;
    platform::ui::enable_item(dialog, 210 + i, !input);
    platform::ui::check_button(dialog, 210 + i, !input && ((*a.outputs >> i) & 1));
  }
}

void usbebbla_alarm_output_select(int param, int output, int on) {
  // The parameter must belong to an open row even when the choice goes to the measure being
  // edited.
  const alarm_source a = find_source(param);
  if (!a.s || output < 0 || output >= usbebbla_digital_lines) return;
  uint16_t* mask = a.outputs;
  if (uses_measures(sampling_mode()) && editing_measure) mask = &editing_measure->alarm_outputs;
  // Output 1 is bit value 2: a mask of 5 becomes 7 when it is turned on and stays 5 when it is
  // turned off.
  const uint16_t bit = uint16_t(1u << output);
  *mask = on ? uint16_t(*mask | bit) : uint16_t(*mask & ~bit);
}

void usbebbla_alarm_outputs_switch(int param, int on) {
  const alarm_source a = find_source(param);
  if (!a.s) return;
  // A line read as an input is never driven.
  enumerated::switch_alarm_outputs(*a.s, *a.outputs, *a.states, on, usbebbla_max_measures, input_lines(*a.s));
}

usbebbla_measure*& usbebbla_editing_measure() { return editing_measure; }

// ---- settings sections ----

namespace {

using enumerated::measure_section;
using enumerated::unit_section;

using enumerated::numbered;
using enumerated::read_long;
using enumerated::read_param;
using enumerated::read_short;

// A scaling number read back: one the unit does not list reads as its first.
int16_t checked_scaling(int row, int channel, int32_t value) {
  // With three scalings listed, 2 is kept and 3 becomes 0. Without an open unit, or when it gives
  // no names, a number from 0 to 255 is kept as it stands, since there is nothing to check it
  // against.
  if (value < 0 || value > 255) return 0;
  if (converter_table[row].port != 0 && frame().driver_loaded()) {
    const usbebbla_scalings list = usbebbla_channel_scalings(row, channel);
    if (!list.names.empty() && size_t(value) >= list.names.size()) return 0;
  }
  return int16_t(value);
}

// The channel's scaling as the driver reports it, else the record's.
int16_t current_scaling(int row, int channel, int16_t kept) {
  if (converter_table[row].port == 0 || is_lost(row) || !frame().driver_loaded()) return kept;
  int16_t count = 0, current = 0;
  // The names are not used, but the driver's call needs a place to write them.
  std::vector<char> text(4096, '\0');
  if (frame().get_scalings(handle_of(row), channel, count, current, text.data(), int16_t(text.size() - 1)) != 0)
    return kept;
  return current;
}

// The key holding block channel c's scaling: numbered one above the channel.
std::string scaling_key(int channel) { return numbered("ScalingNo", channel + 1); }

void read_row(int row, usbebbla_settings& s) {
  const std::string unit = unit_section(row);
  // One low bit for each line, so a stored bit for a line the unit does not have is dropped.
  const uint16_t outputs = uint16_t((1u << usbebbla_digital_lines) - 1);
  const bool driven = converter_table[row].port != 0 && frame().driver_loaded();
  if (uses_measures(sampling_mode())) {
    s.measure_count = read_short(unit, "NoOfMeasures", 0, 0, usbebbla_max_measures);
    for (int i = 0; i < s.measure_count; ++i) {
      const std::string sec = measure_section(row, i);
      usbebbla_measure& m = s.measures[i];
      // Clears the state kept between ticks as well, such as the pulse count and its time.
      m = {};
      m.param = read_param(sec, "ParamNo");
      m.channel = read_short(sec, "Channel", 1, 1, usbebbla_channels + usbebbla_digital_lines);
      const int32_t method = read_short(sec, "Measurement", 0, -32768, 32767);
      if (usbebbla_is_digital(m.channel)) {
        // The channel is read first because it decides which methods are allowed. A digital
        // channel with another kind reads its state.
        m.method = usbebbla_kind_allowed(m.channel, method) ? method : usbebbla_kind_state;
      } else {
        m.method = method == 0 || method == 1 || method == 3 ? method : 0;
      }
      // In microseconds: 10 ms when not stored, with limits of 200 microseconds and 60 s.
      m.scan_time = uint32_t(read_long(sec, "ScanTime", 10000, 200, 60000000));
      m.scaling = usbebbla_is_digital(m.channel)
                      ? 0
                      : checked_scaling(row, m.channel, read_short(sec, "Scaling", 1, -32768, 32767));
      m.alarm_outputs = uint16_t(read_short(sec, "MeasurementAlarmOutputs", 0, 0, 0xFFFF) & outputs);
      usbebbla_install_hooks(m.param);
    }
  } else {
    const int mode = sampling_mode();
    // The key without a number serves as the default for channels that have no numbered key of
    // their own.
    const uint16_t shared = uint16_t(read_short(unit, "ChannelAlarmOutputs", 0, 0, 0xFFFF) & outputs);
    for (int c = 0; c < usbebbla_channels; ++c) {
      usbebbla_block_channel& ch = s.channels[c];
      ch = {};
      ch.param = read_param(unit, numbered("ParamNo", c + 1).c_str());
      // Saving writes 0 for a channel that is not enabled, so it comes back as not enabled.
      ch.enabled = ch.param != 0;
      ch.alarm_outputs = uint16_t(
          read_short(unit, numbered("ChannelAlarmOutputs", c + 1).c_str(), shared, 0, 0xFFFF) & outputs);
      ch.scaling = checked_scaling(row, c + 1, read_short(unit, scaling_key(c + 1).c_str(), 0, -32768, 32767));
      // Block captures and streaming do not set scalings before a run, so they are set on the unit
      // here. Measures set theirs each time.
      if (driven) frame().set_scalings(handle_of(row), c + 1, ch.scaling);
      if (ch.enabled) usbebbla_install_hooks(ch.param);
    }
    enumerated::read_block_keys(unit, s, mode, usbebbla_channels);
  }
  // The next update writes the loaded output mask to the unit's lines.
  s.outputs_changed = 1;
}

}  // namespace

// The row asked for is not used: all rows of this type are read again, and the others are skipped
// because they give no record.
void usbebbla_load_row_settings(int) {
  for (int r = 0; r < converter_rows; ++r)
    if (usbebbla_settings* s = usbebbla_record(r)) read_row(r, *s);
}

void usbebbla_device_load_settings() {
  frame().keep_units(false);
  usbebbla_load_row_settings(0);
}

void usbebbla_device_save_settings() {
  const int mode = sampling_mode();
  for (int r = 0; r < converter_rows; ++r) {
    usbebbla_settings* s = usbebbla_record(r);
    if (!s) continue;
    const std::string unit = unit_section(r);
    const char* u = unit.c_str();
    if (uses_measures(mode)) {
      const int n = std::clamp(s->measure_count, 0, usbebbla_max_measures);
      profile_write_int(u, "NoOfMeasures", n);
      for (int i = 0; i < n; ++i) {
        const std::string sec = measure_section(r, i);
        const char* m = sec.c_str();
        usbebbla_measure& x = s->measures[i];
        profile_write_int(m, "ParamNo", x.param);
        profile_write_int(m, "Channel", x.channel);
        profile_write_int(m, "Measurement", x.method);
        profile_write_long(m, "ScanTime", int32_t(x.scan_time));
        if (!usbebbla_is_digital(x.channel)) {
          // The measure's scaling is set on the unit when it is measured:
          // the unit's current one is this measure's only while it runs.
          profile_write_int(m, "Scaling", x.scaling);
        }
        profile_write_int(m, "MeasurementAlarmOutputs", x.alarm_outputs);
      }
    } else {
      // Channel 1 has its scaling under number 2, so number 1 belongs to no channel and is written
      // as 0.
      profile_write_int(u, "ScalingNo1", 0);
      for (int c = 0; c < usbebbla_channels; ++c) {
        usbebbla_block_channel& ch = s->channels[c];
        profile_write_int(u, numbered("ParamNo", c + 1).c_str(), ch.enabled ? ch.param : 0);
        profile_write_int(u, numbered("ChannelAlarmOutputs", c + 1).c_str(), ch.alarm_outputs);
        // The unit's own scaling is saved when it can be asked for, and the record is brought into
        // line with it. A lost or closed unit keeps the record's number.
        ch.scaling = current_scaling(r, c + 1, ch.scaling);
        profile_write_int(u, scaling_key(c + 1).c_str(), ch.scaling);
      }
      enumerated::write_block_keys(u, *s);
    }
    // The next measuring tick drops a capture begun before the save and starts with the first
    // measure.
    s->restart = 1;
  }
}
