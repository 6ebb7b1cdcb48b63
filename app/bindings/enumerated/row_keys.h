// The settings keys the Orrin-shaped bindings share: numbered keys, keys
// read back cut to 16 bits and clamped to what their dialogs allow,
// parameter numbers, and the block capture's and the stream's keys of
// the "Unit %d" section. `S` is a binding's per-row record (samples,
// total_time, streaming_interval and the trigger fields).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/core/profile_helpers.h"
#include "app/core/sampling.h"

namespace enumerated {

inline std::string numbered(const char* key, int n) {
  char text[48];
  std::snprintf(text, sizeof text, "%s%d", key, n);
  return text;
}

// An integer key cut to 16 bits, then to the range its dialog allows.
inline int32_t read_short(const std::string& section, const char* key, int32_t def, int32_t low, int32_t high) {
  return std::clamp<int32_t>(int16_t(profile_read_long(section.c_str(), key, def)), low, high);
}

inline int32_t read_long(const std::string& section, const char* key, int32_t def, int32_t low, int32_t high) {
  return std::clamp<int32_t>(profile_read_long(section.c_str(), key, def), low, high);
}

// A parameter number; one outside the table reads as none. (The
// parameters themselves are read after the converters.)
inline int32_t read_param(const std::string& section, const char* key) {
  const int32_t p = int16_t(profile_read_long(section.c_str(), key, 0));
  return p >= 1 && p <= 250 ? p : 0;
}

// The trigger's keys of a block capture, the source among channels 1 to
// `channels`.
template <typename S>
void read_trigger_keys(const std::string& unit, S& s, int channels) {
  s.trigger = profile_read_bool(unit.c_str(), "Trigger", false);
  s.falling = profile_read_bool(unit.c_str(), "Falling", false);
  s.source = read_short(unit, "Source", 1, 1, channels);
  s.threshold = read_short(unit, "Threshold", 0, 0, 2500);
  s.delay = read_short(unit, "Delay", 0, -100, 100);
  s.auto_trigger = profile_read_bool(unit.c_str(), "AutoTrigger", true);
  s.auto_trigger_ms = read_short(unit, "AutoTriggerMs", 1000, 100, 30000);
}

template <typename S>
void write_trigger_keys(const char* u, const S& s) {
  profile_write_bool(u, "Trigger", s.trigger != 0);
  profile_write_bool(u, "Falling", s.falling != 0);
  profile_write_int(u, "Source", s.source);
  profile_write_int(u, "Threshold", s.threshold);
  profile_write_int(u, "Delay", s.delay);
  profile_write_bool(u, "AutoTrigger", s.auto_trigger != 0);
  profile_write_int(u, "AutoTriggerMs", s.auto_trigger_ms);
}

// The block capture's and the stream's keys, read in sampling mode `mode`
// (2 or 3) with the trigger source among channels 1 to `channels`.
template <typename S>
void read_block_keys(const std::string& unit, S& s, int mode, int channels) {
  s.samples = mode == 3 ? read_long(unit, "NoOfSamples", 500, 10, 200000)
                        : read_long(unit, "NoOfSamples", 500, 1, 1000000);
  s.total_time = read_long(unit, "TotalTime", 1000, mode == 3 ? s.samples : 1, 100000000);
  s.streaming_interval = read_long(unit, "StreamingTime", 1000, 1, streaming_interval_max_ms);
  read_trigger_keys(unit, s, channels);
}

template <typename S>
void write_block_keys(const char* u, const S& s) {
  profile_write_long(u, "TotalTime", s.total_time);
  profile_write_long(u, "StreamingTime", s.streaming_interval);
  profile_write_long(u, "NoOfSamples", s.samples);
  write_trigger_keys(u, s);
}

}  // namespace enumerated

namespace enumerated {

// An alarm of the parameter whose masks are `outputs` and `states` turns
// on or off: its outputs take its state in `states`, and each output of
// the record that no other measure or channel holds on, and that is not
// in `never` (lines read as inputs), follows it in the output mask; the
// record's outputs-changed mark is set when the mask changed. `S` holds
// measures, channels, measure_count, output_count, output_mask and
// outputs_changed.
template <typename S>
void switch_alarm_outputs(S& s, const uint16_t& outputs, uint16_t& states, int on, int max_measures,
                          uint16_t never = 0) {
  for (int i = 0; i < s.output_count; ++i)
    if ((outputs >> i) & 1) {
      const uint16_t bit = uint16_t(1u << i);
      states = on ? uint16_t(states | bit) : uint16_t(states & ~bit);
    }
  uint16_t others = 0;
  for (int i = 0; i < std::clamp(s.measure_count, 0, max_measures); ++i)
    if (&s.measures[i].alarm_states != &states) others |= s.measures[i].alarm_states;
  for (const auto& c : s.channels)
    if (&c.alarm_states != &states) others |= c.alarm_states;
  const uint16_t before = s.output_mask;
  for (int i = 0; i < s.output_count; ++i) {
    const uint16_t bit = uint16_t(1u << i);
    if ((others & bit) || (never & bit)) continue;
    s.output_mask = (states & bit) ? uint16_t(s.output_mask | bit) : uint16_t(s.output_mask & ~bit);
  }
  if (s.output_mask != before) s.outputs_changed = 1;
}

}  // namespace enumerated
