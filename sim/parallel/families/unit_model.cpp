/*
 * Keeps a simulated unit's signal, fault and complaint state behind one mutex and serves it to a
 * port. Tests set the state through the public methods or configure; the port enters through
 * on_write, status and on_conversion, which lock m_ and then call the family's virtual hooks. The
 * mutex is not recursive, so a hook must use take, count_of and complain, which do not lock, and
 * not the public methods that do.
 */
#include "sim/parallel/families/unit_model.h"

#include <algorithm>
#include <cstdio>

namespace sim::parallel {

namespace {
// The register writes of the layer's default conversion sequence: data,
// control, data, then the control register for each of the four nibbles.
constexpr int default_sequence_writes = 3 + 4;
constexpr size_t complaint_limit = 1000;
}  // namespace

// Signs are refused first because stoull would wrap a negative number. Base 0 reads 0x1F as 31 and
// 010 as 8; trailing text leaves used short of the end and fails, and out is untouched on failure.
bool option_number(const std::string& text, uint32_t limit, uint32_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used, 0);
  } catch (...) {
    return false;
  }
  if (used != text.size() || v > limit) return false;
  out = uint32_t(v);
  return true;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%02X", v);
  return b;
}

void unit_model::set_answering(bool on) {
  std::lock_guard<std::mutex> g(m_);
  answering_ = on;
}

bool unit_model::answering() const {
  std::lock_guard<std::mutex> g(m_);
  return answering_;
}

void unit_model::set_level(int channel, uint16_t reading) {
  std::lock_guard<std::mutex> g(m_);
  levels_[channel] = reading;
}

void unit_model::clear_level(int channel) {
  std::lock_guard<std::mutex> g(m_);
  levels_.erase(channel);
}

uint16_t unit_model::level(int channel) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = levels_.find(channel);
  return it != levels_.end() ? it->second : default_level(channel);
}

void unit_model::set_sequence(int channel, std::vector<uint16_t> readings) {
  std::lock_guard<std::mutex> g(m_);
  // Erasing here keeps stored sequences non-empty, which take needs for its modulo. The channel's
  // count is not reset: after 4 conversions a new sequence of 3 starts at element 1.
  if (readings.empty()) sequences_.erase(channel);
  else sequences_[channel] = std::move(readings);
}

void unit_model::set_ramp(uint16_t step) {
  std::lock_guard<std::mutex> g(m_);
  ramp_ = step;
}

uint64_t unit_model::conversions() const {
  std::lock_guard<std::mutex> g(m_);
  return total_;
}

uint64_t unit_model::conversions(int channel) const {
  std::lock_guard<std::mutex> g(m_);
  return count_of(channel);
}

std::vector<std::string> unit_model::complaints() const {
  std::lock_guard<std::mutex> g(m_);
  return complaints_;
}

void unit_model::clear_complaints() {
  std::lock_guard<std::mutex> g(m_);
  complaints_.clear();
}

void unit_model::attach(lpt_port& p, const std::shared_ptr<unit_model>& model) {
  p.set_pipelined(model && model->answers_late(), 0);
  p.plug(model);
}

bool unit_model::configure(const std::vector<std::string>& words, std::string& error) {
  std::lock_guard<std::mutex> g(m_);
  // Words take effect one by one, so those before a refused word stay applied.
  for (const std::string& w : words) {
    const size_t eq = w.find('=');
    const std::string key = w.substr(0, eq), value = eq == std::string::npos ? "" : w.substr(eq + 1);
    const bool flag = eq == std::string::npos;
    uint32_t n = 0;
    if (flag && key == "silent") {
      answering_ = false;
    } else if (!flag && key == "ramp") {
      if (!option_number(value, 0xFFFF, n)) return error = "not a number in range: " + w, false;
      ramp_ = uint16_t(n);
    } else if (!flag && key.size() > 2 && key.compare(0, 2, "ch") == 0 &&
               key.find_first_not_of("0123456789", 2) == std::string::npos) {
      uint32_t ch = 0;
      std::vector<uint16_t> readings;
      bool good = option_number(key.substr(2), 64, ch) && has_channel(int(ch));
      // The bound includes value.size() so that an empty value or a trailing comma yields an empty
      // element, which option_number refuses.
      for (size_t at = 0; good && at <= value.size();) {
        const size_t comma = std::min(value.find(',', at), value.size());
        good = option_number(value.substr(at, comma - at), 0xFFFF, n);
        readings.push_back(uint16_t(n));
        at = comma + 1;
      }
      if (!good) return error = "not a channel level: " + w, false;
      if (readings.size() == 1) levels_[int(ch)] = readings[0];
      else sequences_[int(ch)] = readings;
    } else {
      error.clear();
      if (!option(key, value, flag, error)) {
        if (error.empty()) error = "not understood: " + w;
        return false;
      }
    }
  }
  return true;
}

void unit_model::on_write(lpt_port&, int reg, uint8_t value) {
  std::lock_guard<std::mutex> g(m_);
  // The countdown comes before the register test, so any write uses it up, and a skipped byte
  // reaches neither data_, control_ nor written.
  if (sequence_writes_ > 0) {
    --sequence_writes_;
    return;
  }
  if (reg == 1) return;  // the status register takes no writes
  if (reg == 0) data_ = value;
  else control_ = value;
  written(reg, value);
}

uint8_t unit_model::status(lpt_port&) {
  std::lock_guard<std::mutex> g(m_);
  if (!answering_) return 0xFF;
  return drive_status(data_, control_);
}

uint16_t unit_model::on_conversion(lpt_port&, uint32_t code, const uint8_t control[3]) {
  std::lock_guard<std::mutex> g(m_);
  // Set before the silent test, so a silent unit also skips the sequence's 7 writes; any other
  // routine clears a leftover count.
  sequence_writes_ = pp::routine_for(code) == &pp::default_conversion ? default_sequence_writes : 0;
  if (!answering_) return 0xFFFF;
  return convert(code, control);
}

void unit_model::written(int, uint8_t) {}

uint8_t unit_model::drive_status(uint8_t, uint8_t) { return 0x7F; }

bool unit_model::option(const std::string&, const std::string&, bool, std::string&) { return false; }

// Needs m_ held. k is the count before this conversion and advances for sequences too. With level
// 4090, ramp 10 and full scale 4095, the first reading is 4090 and the second 4100 mod 4096 = 4.
uint16_t unit_model::take(int channel, uint16_t full_scale) {
  const uint64_t k = counts_[channel]++;
  ++total_;
  if (auto s = sequences_.find(channel); s != sequences_.end()) return s->second[k % s->second.size()];
  auto it = levels_.find(channel);
  const uint32_t lvl = it != levels_.end() ? it->second : default_level(channel);
  if (lvl > full_scale) return uint16_t(lvl);
  return uint16_t((lvl + uint64_t(ramp_) * k) % (uint64_t(full_scale) + 1));
}

uint64_t unit_model::count_of(int channel) const {
  auto it = counts_.find(channel);
  return it == counts_.end() ? 0 : it->second;
}

// At the limit the earliest complaints are kept and new ones dropped until clear_complaints makes
// room.
void unit_model::complain(const std::string& what) {
  if (complaints_.size() < complaint_limit) complaints_.push_back(what);
}

}  // namespace sim::parallel
