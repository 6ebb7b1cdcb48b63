// What the converter families' register models share: a unit on an LPT
// port (sim_parallel.h) that keeps its own view of the PC's register writes
// apart from the writes of the layer's conversion sequence, answers each
// conversion with a reading of a signal tests can predict, can stop
// answering, and notes every request it cannot make sense of.
//
// The signal. Channel `ch` reads its level: a fixed reading set for it
// (set_level, or a `ch<N>=` word of a simulation-file line), else the
// family's default level for it; with a ramp of `step`, the k-th
// conversion of the channel (k = 0, 1, ...) reads
//   (level + step x k) mod (full scale + 1).
// A sequence set for a channel (set_sequence, or `ch<N>=A,B,C...`) takes
// the place of both: its k-th conversion reads element k mod length.
// k counts every conversion of that channel since the model was made, on
// the LPT port and behind the adapter alike.
//
// Complaints. A request the unit could not take (a conversion request of
// another family, a channel code it has no channel for, a control byte,
// output byte or register write that does not fit its protocol) is noted
// in words; a test that drives a driver against the model expects none.
//
// Faults. A unit that stops answering drives all status lines high and
// reads 0xFFFF on every conversion, as a port with nothing on it does;
// unplugging it is the port's (lpt_port::plug(nullptr)).
//
// Every call comes with the port's lock (or the adapter's) held, and the
// model takes its own lock inside, so tests may set it up from another
// thread.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/parallel/sim_parallel.h"

namespace sim::parallel {

class unit_model : public family {
 public:
  // ---- faults ----
  void set_answering(bool on);
  bool answering() const;

  // ---- the signal ----
  void set_level(int channel, uint16_t reading);
  void clear_level(int channel);
  uint16_t level(int channel) const;
  void set_ramp(uint16_t step);
  void set_sequence(int channel, std::vector<uint16_t> readings);  // empty: none
  uint64_t conversions() const;  // every conversion the unit made
  uint64_t conversions(int channel) const;

  // ---- what tests look at ----
  std::vector<std::string> complaints() const;
  void clear_complaints();

  // ---- how the family meets its port ----
  // Whether each reading answers the request before it (the port's
  // pipelining); the time one conversion takes inside the unit.
  virtual bool answers_late() const = 0;
  virtual uint32_t conversion_us() const = 0;
  // Plugs a model into a port and sets the port's pipelining as the
  // family answers (the first late reading answers 0).
  static void attach(lpt_port& p, const std::shared_ptr<unit_model>& model);

  // Words of a simulation-file line: "silent", "ramp=N", "ch<N>=V" and the
  // family's own. False with a text when a word is not understood.
  bool configure(const std::vector<std::string>& words, std::string& error);

  // ---- family ----
  void on_write(lpt_port& p, int reg, uint8_t value) final;
  uint8_t status(lpt_port& p) final;
  uint16_t on_conversion(lpt_port& p, uint32_t code, const uint8_t control[3]) final;

 protected:
  // ---- for the families, every one called with m_ held ----
  // A write of the PC to data (0) or control (2) outside a conversion.
  virtual void written(int reg, uint8_t value);
  // The status register as the unit drives it (bits 3 to 7), given the
  // PC's last data and control bytes.
  virtual uint8_t drive_status(uint8_t data, uint8_t control);
  // The reading of one conversion (before the port's pipelining).
  virtual uint16_t convert(uint32_t code, const uint8_t control[3]) = 0;
  // The level of a channel without a fixed reading.
  virtual uint16_t default_level(int channel) const = 0;
  // Whether the unit has a channel of that number (for `ch<N>=` words).
  virtual bool has_channel(int channel) const = 0;
  // One option word of the family ("key=value", or a flag with an empty
  // value and `flag` set); false with `error` when it is not its own.
  virtual bool option(const std::string& key, const std::string& value, bool flag, std::string& error);

  // The next reading of a channel: its level plus the ramp, counted. A
  // level above the full scale is answered as it stands (no ramp).
  uint16_t take(int channel, uint16_t full_scale);
  void complain(const std::string& what);
  uint64_t count_of(int channel) const;  // conversions of a channel so far
  bool is_answering() const { return answering_; }
  uint8_t last_data() const { return data_; }
  uint8_t last_control() const { return control_; }

  mutable std::mutex m_;

 private:
  bool answering_ = true;
  std::map<int, uint16_t> levels_;
  std::map<int, std::vector<uint16_t>> sequences_;
  std::map<int, uint64_t> counts_;
  uint64_t total_ = 0;
  uint16_t ramp_ = 0;
  std::vector<std::string> complaints_;
  // Register writes still to come from the conversion sequence in progress.
  int sequence_writes_ = 0;
  uint8_t data_ = 0, control_ = 0;
};

// "0x1F" or "31" into a number up to `limit`; false when it is not one.
bool option_number(const std::string& text, uint32_t limit, uint32_t& out);
// A hexadecimal byte as the complaints write it ("0x1F").
std::string hex(uint32_t v);

}  // namespace sim::parallel
