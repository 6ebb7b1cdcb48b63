// pellar32: the Pellar family, parallel-port oscilloscope-type converters
// (one to four inputs, ranges and couplings, a timebase, an analogue
// trigger, block capture into the unit's memory, a square-wave output and,
// on the newest variant, equivalent-time sampling), on LPT1..LPT3 through
// the Pellar kernel driver and on ports 101..107 through the USB adapter.
// One record per port; one is current; every other export works on it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/port/pellar32/pellar_calc.h"
#include "drivers/port/pellar32/pellar_gate.h"
#include "drivers/port/pellar32/pellar_transport.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"
#include "platform/profile/profile.h"
#include "platform/sysinfo/sysinfo.h"

TARVEL_VERSION_RECORD(4, 87, 0, 0);

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace pellar;
namespace pk = platform::clock;

constexpr uint16_t driver_version = 0x457;
// Three printer ports and seven adapter ports; index_of maps them onto 0 to 9.
constexpr int unit_count = 10;
// The longest wait for a single reading's block.
constexpr uint32_t single_wait_ms = 5000;
// The most raw words a block read takes: the largest block with double rate.
constexpr uint32_t max_block_words = 524288;

// pellar_set_rapid moves off to on, and the first run that succeeds moves on to running. Only runs
// begun in running carry the rapid flag. pellar_get_single leaves single behind, which the next
// successful pellar_run turns back to off.
enum class rapid_mode { off, on, running, single };

// One converted block of an ETS capture. fine is its trigger position within a sample interval in
// picoseconds, by which ets_values sorts blocks into the finer time grid.
struct ets_record {
  int64_t fine = 0;
  int overflow = 0;
  std::vector<int16_t> a, b;
};

// Everything known about one port. Opening replaces the whole record except fix; closing clears
// port, the transport and the ETS data but keeps status, calibration and driver file, so the
// information exports can still explain a failed open.
struct unit {
  int port = 0;  // 0: closed
  int32_t ok = 0;
  int16_t status = status_no_device;
  uint8_t variant = 0, hw_version = 0;
  uint8_t kind = kind_kernel;
  uint8_t generation = 0;
  std::string driver_file;
  uint16_t driver_version = 0;
  std::unique_ptr<transport> t;
  // Set by pellar_apply_fix, and carried over when the record is reset on opening.
  int16_t fix[10] = {};
  int pullup = 0, force_bit = 0, write_bit = 0;
  nvr cal;
  // Null until open_unit has recognised the variant, so exports that can run earlier have to test
  // it.
  const variant_info* v = nullptr;

  // settings
  int channels = 0;
  // Indexes into range_mv, not millivolts.
  int range[2] = {8, 8};
  bool dc[2] = {false, false};
  int timebase = 3, oversample = 1, time_units = 2;
  trigger trig;
  uint8_t prescaler = 0, divider = 0;
  rapid_mode rapid = rapid_mode::off;
  bool rapid_flag = false;
  int ets_cycles = 0, ets_interleave = 0, ets_mode = 0;
  bool double_rate = false;
  int interleave = 1;
  int hw_timebase = 0;
  uint32_t interval_ns = 0;
  uint64_t interval_ps = 0;

  // what a run built and sent
  uint32_t control = 0;
  // What the last control word was built from. pellar_get_single compares the ranges and couplings
  // with the present ones; -1 matches no range, so the first comparison fails.
  int built_range[2] = {-1, -1};
  bool built_dc[2] = {false, false};
  int built_channels = -1;
  // The settings in the gate array's last generated stream. On generation 0 a run reloads the
  // array only when settings_now differs from this.
  gate_settings built;
  bool built_double_rate = false;
  run_counts counts;
  uint32_t n = 0;
  bool last_single = false;

  // the last block
  bool started = false;
  int64_t trigger_count = 0;
  int64_t fine = 0;
  int overflow = 0;

  // ETS
  ets_limits limits;
  std::vector<uint16_t> ring;  // phase counts, at most 5000
  size_t ring_next = 0;
  std::vector<ets_record> records;
  size_t record_count = 0, record_next = 0;
  uint32_t block_length = 0;
  bool drop_next = true;
};

struct driver {
  unit units[unit_count];
  int current = 0;  // the current record's port (0: none)
};

// The records are allocated once and not deleted, so no transport is torn down by static
// destructors when the process ends.
driver& drv() {
  static driver* d = new driver;
  return *d;
}

// Ports 1 to 3 give 0 to 2 and ports 101 to 107 give 3 to 9, so 107 is the last of the ten
// records. Any other number gives -1, which the callers take as an invalid port.
int index_of(int port) {
  if (port >= 1 && port <= 3) return port - 1;
  if (port >= 101 && port <= 107) return port - 101 + 3;
  return -1;
}

unit* record_of(int port) {
  const int i = index_of(port);
  return i < 0 ? nullptr : &drv().units[i];
}

// The current record, open or not (nullptr when none is current).
unit* current() { return record_of(drv().current); }
// The current record when its unit is open.
unit* open_current() {
  unit* u = current();
  return u && u->port ? u : nullptr;
}

std::string port_text(int port) {
  char t[32];
  if (port > 100) std::snprintf(t, sizeof t, "USB-QL%d", port - 100);
  else std::snprintf(t, sizeof t, "LPT%d", port);
  return t;
}

// Reading and writing the memory both take their mode from here, so the two stay in step for each
// variant.
uint8_t nvr_mode(const unit& u) { return u.variant == 11 || u.variant == 13 ? 4 : 1; }

// ---- the gate array ----

gate_settings settings_now(const unit& u) {
  // steps comes from u.counts, so the counts of the coming run must be worked out before this is
  // called.
  gate_settings s;
  s.timebase = u.hw_timebase;
  s.source = u.trig.source;
  s.direction = u.trig.direction;
  s.selection = u.channels;
  s.steps = u.counts.q;
  s.double_rate = u.double_rate;
  s.interleave = u.interleave;
  return s;
}

// Generation 1 loads one of the ready images, picked by the double rate. Generation 0 makes its
// stream from u.built, not from the present settings, so the caller has to store the new settings
// there first. That load is tried up to three times; an empty stream is not sent and counts as a
// failure.
bool configure(unit& u) {
  if (u.generation == 1) {
    u.ok = u.t->configure(u.variant, 1, spartan_image(u.double_rate, u.force_bit != 0)) ? 1 : 0;
    u.built_double_rate = u.double_rate;
    return u.ok != 0;
  }
  const std::vector<uint8_t> stream = configuration_stream(u.variant, u.built, u.force_bit != 0, u.write_bit != 0);
  u.ok = 0;
  for (int i = 0; i < 3 && !u.ok && !stream.empty(); ++i) u.ok = u.t->configure(u.variant, 0, stream) ? 1 : 0;
  return u.ok != 0;
}

// ---- runs ----

start_block block_of(const unit& u) {
  // Gathers what the transport needs to start a block. Control word, counts and hardware timebase
  // are taken as they stand, so run_block must have filled them in. The trigger level is worked
  // out afresh from the calibration and the present ranges.
  start_block b;
  b.variant = u.variant;
  b.generation = u.generation;
  b.control_word = u.control;
  b.prescaler = u.prescaler;
  b.divider = u.divider;
  b.level = level_byte(u.variant, u.cal, u.trig, u.range);
  b.timebase = uint8_t(u.hw_timebase);
  b.rapid = u.rapid_flag ? 1 : 0;
  b.first = u.counts.first_state;
  b.second = u.counts.second_state;
  b.mode = u.counts.mode;
  return b;
}

void build_control(unit& u) {
  control_inputs in;
  in.variant = u.variant;
  in.channel_index = u.double_rate ? u.channels : 2;
  in.range[0] = u.range[0];
  in.range[1] = u.range[1];
  in.dc[0] = u.dc[0];
  in.dc[1] = u.dc[1];
  in.relays = u.cal.relays();
  in.mode_flag = u.counts.mode_flag;
  // The last control word is an input to the next one, so u.control has to keep its value between
  // runs.
  in.previous = u.control;
  u.control = control_word(in);
  u.built_range[0] = u.range[0], u.built_range[1] = u.range[1];
  u.built_dc[0] = u.dc[0], u.built_dc[1] = u.dc[1];
  u.built_channels = u.channels;
}

run_inputs inputs_of(const unit& u, uint32_t n, bool ets) {
  run_inputs in;
  in.v = u.v;
  // The calibration memory gives the size in units of 1024 samples: 32 means 32768.
  in.memory_samples = uint32_t(u.cal.memory_size()) * 1024u;
  in.n = n;
  in.oversample = u.oversample;
  in.interleave = u.interleave;
  in.double_rate = u.double_rate;
  in.timebase = u.hw_timebase;
  in.trig = u.trig;
  in.ets = ets;
  return in;
}

// A start that fails gets one reload of the gate array and a second try. The second start alone
// decides the result, since run_block overwrites the ok that configure leaves.
bool start_with_retry(unit& u, const start_block& b) {
  if (u.t->start(b)) return true;
  configure(u);
  return u.t->start(b);
}

// The order matters: the counts feed both the gate settings (steps) and the control word
// (mode_flag), and the array has to be loaded before the block is started. Generation 0 compares
// all gate settings, generation 1 only the double rate, because that alone selects its image.
bool run_block(unit& u, uint32_t n, bool ets) {
  if (u.generation == 0) {
    u.counts = generation0_counts(inputs_of(u, n, false));
    const gate_settings now = settings_now(u);
    if (!(now == u.built)) {
      // Stored before the call because configure builds the stream from u.built.
      u.built = now;
      configure(u);
    }
    build_control(u);
    u.ok = start_with_retry(u, block_of(u)) ? 1 : 0;
  } else {
    u.counts = generation1_counts(inputs_of(u, n, ets));
    if (u.double_rate != u.built_double_rate) configure(u);
    build_control(u);
    u.ok = start_with_retry(u, block_of(u)) ? 1 : 0;
  }
  return u.ok != 0;
}

// Describes how raw words become values. Ranges, oversample and channel selection are read from
// the record as it is now, so they must still be those the block was captured with.
conversion conversion_of(const unit& u) {
  conversion c;
  c.variant = u.variant;
  c.oversample = u.oversample;
  c.interleave = u.interleave;
  c.double_rate = u.double_rate;
  c.selection = u.channels == 1 ? 1 : u.channels == 0 ? 0 : 2;
  c.mode_flag = u.counts.mode_flag;
  for (int ch = 0; ch < 2; ++ch) {
    c.offset[ch] = u.cal.offset(ch, u.range[ch]);
    c.gain[ch] = u.cal.gain(ch, u.range[ch]);
  }
  c.io = u.cal.interleave_offset();
  c.ig = u.cal.interleave_gain();
  return c;
}

// The block's stop: the trigger position (and on generation 1 the fine
// position within a sample).
void stop_block(unit& u) {
  // On generation 1 the unit reports its counters as shift-register states, which do not run in
  // numeric order; the two conversions turn them into plain indexes before any arithmetic.
  // Clearing started afterwards keeps a later read of the same block from stopping it again.
  const stop_result s = u.t->stop(u.variant, u.generation, u.rapid_flag);
  if (u.generation == 1) {
    u.trigger_count = lfsr17_to_index(s.trigger);
    u.fine = fine_position(u.hw_timebase, u.interval_ps, u.limits, lfsr14_to_index(s.phase));
  } else {
    u.trigger_count = s.trigger;
    u.fine = 0;
  }
  u.started = false;
}

// Reads the last block's n values per channel into a and b.
void read_values(unit& u, int16_t* a, int16_t* b, uint32_t n) {
  const conversion c = conversion_of(u);
  // No more words than the unit's memory holds, and no more than its
  // largest block takes (a calibration memory may name any size).
  const uint32_t memory = std::clamp<uint32_t>(uint32_t(u.cal.memory_size()) * 1024u, 1, max_block_words);
  const uint32_t words = std::min(raw_words(c, n), memory);
  // The start address depends on the trigger count and on the run's read offset, so the block must
  // have been stopped first.
  const uint32_t start = read_start(u.generation, u.v->counter_range, u.interleave, u.trigger_count, u.counts.read_offset);
  std::vector<uint32_t> raw;
  u.t->read_block(u.variant, u.generation, start, words, raw);
  u.overflow = convert_values(c, raw, a, b, n);
}

// ---- ETS ----

void free_ets_records(unit& u) {
  // Leaves records empty, and ets_ready stores nothing while they are. Whoever goes on collecting
  // has to resize them to ets_interleave afterwards.
  u.records.clear();
  u.record_count = u.record_next = 0;
}

// Measures count trigger phases and adds them to the ring, from which the limits for fine_position
// are worked out again. It changes only a copy of the start block, so the settings of the next run
// are untouched.
bool ets_calibrate_unit(unit& u, uint32_t count) {
  const int saved_tb = u.hw_timebase;
  const bool saved_rapid = u.rapid_flag;
  start_block b = block_of(u);
  b.timebase = 0;
  // The unit takes its counts as shift-register states, hence the conversion from plain numbers.
  b.first = index_to_lfsr17(int64_t(u.v->counter_range) - 1000);
  b.second = index_to_lfsr17(10);
  b.mode = 16;
  b.level = 128;
  b.rapid = 1;
  std::vector<uint16_t> phases;
  const bool ok = u.t->ets_phases(b, count, phases);
  u.hw_timebase = saved_tb;
  u.rapid_flag = saved_rapid;
  if (!ok) return false;
  if (u.ring.size() < 5000) u.ring.reserve(5000);
  for (uint16_t p : phases) {
    const uint16_t c = uint16_t(lfsr14_to_index(p));
    if (u.ring.size() < 5000) u.ring.push_back(c);
    else u.ring[u.ring_next] = c;
    // The index advances during filling too, so it is back at 0 when the ring reaches 5000 and the
    // oldest phase is overwritten first. With 500 phases from the open and 100 from each ETS run,
    // that is after 45 runs.
    u.ring_next = (u.ring_next + 1) % 5000;
  }
  u.limits = ets_calibrate(u.ring);
  return true;
}

bool ets_run(unit& u, uint32_t n) {
  // The comma stores 0 in ok and then returns false.
  if (u.ets_cycles < 1 || u.ets_interleave < 1 || n < 1) return u.ok = 0, false;
  u.oversample = 1;
  if (!ets_calibrate_unit(u, 100)) return u.ok = 0, false;
  // The samples each block must supply, rounded up, and six spare ones: for n = 500 and 10 cycles,
  // 499 / 10 + 7 = 56, which is 50 + 6. ets_values takes the same 6 off again.
  const uint32_t b = (n - 1) / uint32_t(u.ets_cycles) + 7;
  // Blocks of different lengths cannot be merged, so a new length drops those collected so far.
  // With an unchanged length they stay and the next run adds to them.
  if (b != u.block_length) free_ets_records(u);
  u.block_length = b;
  if (u.records.size() != size_t(u.ets_interleave)) {
    free_ets_records(u);
    u.records.resize(size_t(u.ets_interleave));
  }
  u.drop_next = true;
  return run_block(u, b, true);
}

// Does the collecting for ETS: each finished block is stopped, read into the next record and
// followed by a new start. One call makes at most ets_interleave polls and begins none after 50
// ms; a poll that finds nothing ready uses up a pass as well. The first block after ets_run is
// dropped.
bool ets_ready(unit& u) {
  const uint32_t began = pk::tick_count();
  bool ready = false;
  for (int i = 0; i < u.ets_interleave && pk::elapsed(began, pk::tick_count()) < 50; ++i) {
    ready = u.t->ready(u.generation);
    if (!ready) continue;
    stop_block(u);
    if (!u.drop_next && !u.records.empty()) {
      ets_record& r = u.records[u.record_next];
      r.a.assign(u.block_length, 0);
      r.b.assign(u.block_length, 0);
      read_values(u, r.a.data(), r.b.data(), u.block_length);
      r.fine = u.fine;
      r.overflow = u.overflow;
      // The records form a ring: once all are filled, a new block replaces the oldest.
      u.record_next = (u.record_next + 1) % u.records.size();
      u.record_count = std::min(u.record_count + 1, u.records.size());
    }
    u.drop_next = false;
    // Counts, control word and gate array are still those of ets_run, so the block is started
    // directly and not through run_block.
    u.t->start(block_of(u));
  }
  // Mode 1 is ready as soon as there is a record for each cycle; mode 2 waits until every record
  // is filled.
  if (u.ets_mode == 1) return u.record_count >= size_t(u.ets_cycles);
  if (u.ets_mode == 2) return u.record_count >= size_t(u.ets_interleave);
  return ready;
}

// Builds one fine waveform from count blocks. Each of the count slots within a sample interval
// takes the block whose fine position is nearest, and the blocks' samples are then interleaved,
// count positions apart. One block may serve several slots when the phases are unevenly spread.
int32_t ets_values(unit& u, int32_t* times, int16_t* a, int16_t* b, int32_t n) {
  const int64_t count = std::min<int64_t>(u.ets_cycles, int64_t(u.record_count));
  if (count < 1 || n < 1) return 0;
  const int64_t P = int64_t(u.interval_ps), N = u.interval_ns;
  const int64_t d = (int64_t(u.block_length) - 6) * u.trig.delay / 100 - 3;
  // For n = 500, 10 cycles, blocks of 56 and no delay, d is -3 and the shift is 0 + 7 + 30 = 37.
  // Sample 3 of slot 7 then lands on position 0, and the samples before it are cut off below.
  const int64_t shift = int64_t(n) * u.trig.delay / 100 + 6 * count / 8 - count * d;
  int first_filled = -1;
  int overflow = 0;
  for (int64_t i = 0; i < count; ++i) {
    // Slot i's ideal phase, rounded: with an interval of 20000 ps and 10 blocks, slot 3 aims at (5
    // + 60000) / 10 = 6000 ps.
    const int64_t target = (count / 2 + P * i) / count;
    size_t best = 0;
    int64_t best_distance = -1;
    // Records fill from index 0 after each clearing, so the first record_count of them are the
    // valid ones.
    for (size_t k = 0; k < u.record_count; ++k) {
      const int64_t dist = std::llabs(u.records[k].fine - target);
      if (best_distance < 0 || dist < best_distance) best = k, best_distance = dist;
    }
    const ets_record& r = u.records[best];
    overflow |= r.overflow;
    for (size_t j = 0; j < r.a.size(); ++j) {
      const int64_t pos = i - shift + int64_t(j) * count;
      if (pos < 0 || pos >= n) continue;
      if (a) a[pos] = r.a[j];
      if (b) b[pos] = r.b[j];
      if (times) {
        if (u.time_units == 1) times[pos] = int32_t(d * P + r.fine - 15000 + int64_t(j) * P);
        else if (u.time_units == 2) times[pos] = int32_t(P * d / 1000 + r.fine / 1000 - 15 + int64_t(j) * N);
        else times[pos] = 0;
      }
      if (first_filled < 0 || pos < first_filled) first_filled = int(pos);
    }
  }
  if (first_filled < 0) return 0;
  // Positions ahead of the first sample repeat it, so the caller's arrays do not begin with
  // whatever they held before.
  for (int p = 0; p < first_filled; ++p) {
    if (a) a[p] = a[first_filled];
    if (b) b[p] = b[first_filled];
    if (times) times[p] = times[first_filled];
  }
  u.overflow = overflow;
  // Mode 2 uses each set of blocks once, so the next result needs a complete new set. The resize
  // gives ets_ready records to fill again.
  if (u.ets_mode == 2) free_ets_records(u), u.records.resize(size_t(u.ets_interleave));
  return n;
}

// ---- settings ----

bool set_timebase(unit& u, int32_t* sample_time, char* is_slow, int t) {
  // The choice depends on channels, ETS mode, trigger and oversample as they are now, and the
  // interleave, double rate and intervals it yields stay until the next call. A change to any of
  // those inputs therefore needs the timebase set again.
  const timebase_choice c =
      choose_timebase(u.variant, u.cal, u.channels, u.ets_mode != 0, u.trig, t, u.oversample);
  if (c.valid) {
    u.timebase = t;
    u.interleave = c.interleave;
    u.double_rate = c.double_rate;
    u.hw_timebase = c.hw_timebase;
    u.interval_ns = c.interval_ns;
    u.interval_ps = c.interval_ps;
  }
  // Written for a refused timebase too, and then it is the interval still in force, so the caller
  // has to look at the result.
  if (sample_time) *sample_time = int32_t(u.interval_ns);
  if (is_slow) *is_slow = 0;
  return c.valid;
}

// ---- open and close ----

void close_record(unit& u) {
  // A record without a transport passes through unharmed, which lets open_unit's failure path and
  // repeated closes share this.
  if (u.t) u.t->close();
  u.t.reset();
  u.port = 0;
  u.started = false;
  u.ring.clear();
  u.ring_next = 0;
  free_ets_records(u);
  u.block_length = 0;
}

bool open_unit(int port) {
  unit* up = record_of(port);
  if (!up) return false;
  unit& u = *up;
  // Made current before anything can fail, so that pellar_get_status reports on this port after a
  // failed open.
  drv().current = port;
  if (u.port) close_record(u);
  const int16_t fix0 = u.fix[0], fix1 = u.fix[1], fix2 = u.fix[2];
  int16_t fixes[10];
  // Saved around the reset, because the fixes are applied to a closed unit and must last into the
  // open that uses them.
  std::memcpy(fixes, u.fix, sizeof fixes);
  u = unit{};
  std::memcpy(u.fix, fixes, sizeof fixes);
  u.port = port;
  if (port > 100) {
    u.kind = kind_adapter;
    u.t = make_adapter_transport(port);
  } else if (platform::sysinfo::version().nt_family) {
    u.kind = kind_kernel;
    u.t = make_kernel_transport(port);
  } else {
    u.kind = kind_direct;
    u.t = make_direct_transport(port);
  }
  u.driver_file = u.t->driver_file();
  u.ok = 1;
  // The fixes serve as the defaults for these entries, so a value in the system profile takes
  // precedence over pellar_apply_fix.
  u.pullup = platform::profile::read_system_int("PELLAR", "PullupDelay", fix0);
  u.force_bit = platform::profile::read_system_int("PELLAR", "ForceBit", fix1);
  u.write_bit = platform::profile::read_system_int("PELLAR", "WriteBit", fix2);
  // The gate array generation found by an earlier open. The port is opened on that assumption, and
  // again further down if the unit turns out to be of the other one.
  const int assumed = platform::profile::read_system_int("PELLAR", "GateArray", 0);
  auto fail = [&](int16_t status) {
    u.status = status;
    close_record(u);
    return false;
  };
  int16_t s = u.t->open(assumed);
  u.driver_version = u.t->driver_version();
  if (s != status_open) return fail(s);
  u.t->identify(u.variant, u.hw_version);
  u.t->init(1);
  if (u.variant == 255) return fail(status_no_unit);
  if (!valid_variant(u.variant)) return fail(status_bad_variant);
  u.t->init(0);
  if (!valid_hw_version(u.hw_version)) return fail(status_bad_hw_version);
  u.v = variant_of(u.variant);
  u.generation = u.v->generation;
  // The defaults serve while the unit is being set up; the memory's own record replaces them near
  // the end if it is accepted.
  u.cal = default_nvr(u.variant);
  u.range[1] = 8;
  u.oversample = 1;
  u.time_units = 2;
  if (u.generation != assumed) {
    // Remembered so that the next open starts with the right generation and needs no second one.
    platform::profile::write_system_string("PELLAR", "GateArray", std::to_string(u.generation));
    u.t->close();
    s = u.t->open(u.generation);
    u.driver_version = u.t->driver_version();
    if (s != status_open) return fail(s);
  }
  u.built = gate_settings{};
  u.built.timebase = 1;
  u.built.selection = u.channels;
  u.built.double_rate = u.double_rate;
  u.built.interleave = u.interleave;
  u.built_double_rate = u.double_rate;
  if (!configure(u)) return fail(status_configure_failed);
  u.t->init(0);
  if (u.generation == 1 && !ets_calibrate_unit(u, 500)) return fail(status_ets_failed);
  nvr_bytes read{};
  const bool got = u.t->read_nvr(read, nvr_mode(u));
  nvr accepted;
  const bool valid = got && accept_nvr(read, u.variant, accepted);
  // An unreadable or rejected memory does not fail the open: the defaults stay in use and the
  // status says so.
  u.status = valid ? status_open : status_nvr_defaults;
  if (valid) u.cal = accepted;
  // Last, because the choice of timebase rests on the calibration record just settled.
  set_timebase(u, nullptr, nullptr, 3);
  return true;
}

// ---- unit information ----

std::string description(const unit& u, int port) {
  char t[96];
  const int fastest = u.cal.fastest_ns();
  const uint16_t product = u.v ? u.v->product : 0;
  const std::string where = port_text(port);
  if (product == 200 || product == 212) {
    const char* family = product == 200 ? "Pellar" : "Pelwin";
    int rate = 0;
    if (fastest > 0) {
      // For product 200, a fastest interval of 10 ns gives 100 with interleave and 50 without; 20
      // ns gives 1000 / 20 = 50. For product 212, 20 ns gives 100 with interleave and 50 without.
      if (product == 200) rate = fastest == 10 && !u.cal.interleave_capable() ? 50 : 1000 / fastest;
      else rate = (u.cal.interleave_capable() ? 2000 : 1000) / fastest;
    }
    // A memory that names no fastest interval gives no rate.
    if (fastest > 0) std::snprintf(t, sizeof t, "%s-%d V%d on %s", family, rate, u.hw_version, where.c_str());
    else std::snprintf(t, sizeof t, "%s V%d on %s", family, u.hw_version, where.c_str());
  } else {
    std::snprintf(t, sizeof t, "Pelwin%d V%d on %s", product, u.hw_version, where.c_str());
  }
  return t;
}

std::string info_line(const unit& u, int line, int port) {
  char t[96];
  // Batch and calibration date are given only after a successful open, with the memory's own
  // record or with the defaults.
  const bool usable = u.status == status_open || u.status == status_nvr_defaults;
  switch (line) {
    case 0: std::snprintf(t, sizeof t, "Pellar Driver V%d.%02d", 4, 87); return t;
    case 1:
      switch (u.status) {
        case status_open:
        case status_nvr_defaults: return description(u, port);
        case status_no_device: return port_text(port) + " not found";
        case status_no_unit: return "Pellar unit not found on " + port_text(port);
        case status_no_vxd: return u.driver_file + " not found";
        case status_no_adapter: return "USB adapter " + port_text(port) + " not found";
        case status_adapter_not_set_up: return "USB adapter " + port_text(port) + " not configured";
      }
      // Reached by each status that has no text of its own, such as a bad variant or a failed
      // configuration.
      std::snprintf(t, sizeof t, "Error %d (H%d S%d)", u.status, u.variant, u.hw_version);
      return t;
    case 2:
      if (!usable) return "";
      {
        const std::string batch = u.cal.batch();
        std::snprintf(t, sizeof t, "Batch %c%c%c%c%c", batch[0], batch[1], batch[2], batch[3], batch[4]);
      }
      return t;
    case 3: return usable ? "Cal date " + u.cal.date() : "";
    case 4:
      std::snprintf(t, sizeof t, "%s V%d.%d", u.driver_file.c_str(), u.driver_version >> 8, u.driver_version & 0xFF);
      return t;
  }
  return "";
}

int16_t copy_text(char* text, int16_t length, const std::string& s) {
  // Without a buffer the result is the length of the text, so a caller can ask for the size first.
  // With one, the text is cut to fit and the result leaves out the closing zero: a length of 5
  // turns "LPT1 not found" into "LPT1" and returns 4.
  if (!text || length <= 0) return int16_t(std::min<size_t>(s.size(), 0x7FFF));
  const size_t n = std::min<size_t>(s.size(), size_t(length) - 1);
  std::memcpy(text, s.data(), n);
  text[n] = 0;
  return int16_t(n);
}

}  // namespace

// ---- exports ----

EXPORT uint16_t pellar_get_driver_version() { return driver_version; }

EXPORT int16_t pellar_open_unit(int16_t port) { return open_unit(port) ? 1 : 0; }

EXPORT void pellar_close_unit(int16_t port) {
  unit* u = record_of(port);
  if (!u) return;
  // The closed port becomes the current one, so exports that need an open unit return 0 until
  // another port is chosen or opened.
  drv().current = port;
  close_record(*u);
}

// The port only has to be a valid number, not open. This is how a closed port is made current so
// that fixes can be given to it before its open.
EXPORT int16_t pellar_set_unit(int16_t port) {
  if (index_of(port) < 0) return 0;
  drv().current = port;
  return 1;
}

EXPORT int16_t pellar_get_unit_info(char* text, int16_t length, int16_t line, int16_t port) {
  const unit* u = record_of(port);
  if (!u) {
    char t[32];
    std::snprintf(t, sizeof t, "Invalid port (%d)", port);
    return copy_text(text, length, t);
  }
  if (text && length > 0) text[0] = 0;
  return copy_text(text, length, info_line(*u, line, port));
}

EXPORT int16_t pellar_get_status() {
  // Uses the current record even when it is closed, since a failed open leaves the unit closed
  // with the reason in status.
  const unit* u = current();
  return u ? u->status : int16_t(status_no_device);
}
EXPORT int16_t pellar_get_product() {
  const unit* u = open_current();
  return u && u->v ? int16_t(u->v->product) : 0;
}
EXPORT int16_t pellar_get_hw_version() {
  const unit* u = open_current();
  return u ? u->hw_version : 0;
}

// Works on a closed record as well, because open_unit reads fixes 0 to 2. The fix number comes
// back whether or not it was stored.
EXPORT int16_t pellar_apply_fix(int16_t fix, int16_t value) {
  unit* u = current();
  if (u && fix >= 0 && fix < 10) u->fix[fix] = value;
  return fix;
}

EXPORT int16_t pellar_set_range(int16_t channel, int16_t r) {
  unit* u = open_current();
  if (!u || channel < 0 || channel > 1) return 0;
  const int lowest = lowest_range(u->variant);
  int index = -1;
  // The argument may be a range index or a full scale in millivolts. The index is tried first, so
  // a number from lowest up to range_count - 1 is never looked up as millivolts. The result is the
  // range in millivolts, or 0 with the old range kept.
  if (r >= lowest && r < range_count) {
    index = r;
  } else {
    for (int i = lowest; i < range_count; ++i)
      if (range_mv[i] == r) index = i;
  }
  if (index < 0) return 0;
  u->range[channel] = index;
  return int16_t(range_mv[index]);
}

EXPORT int16_t pellar_set_dc(int16_t channel, int16_t dc) {
  unit* u = open_current();
  if (!u || channel < 0 || channel > 1) return 0;
  u->dc[channel] = dc != 0;
  return 1;
}

EXPORT int16_t pellar_has_relays() {
  const unit* u = open_current();
  return u && u->cal.relays() ? 1 : 0;
}

EXPORT int16_t pellar_set_channels(int16_t s) {
  unit* u = open_current();
  if (!u) return 0;
  const int n = channels_of(u->variant, s);
  // A selection that the variant does not have gives 0 and leaves the old one in force.
  if (n) u->channels = s;
  return int16_t(n);
}

EXPORT int16_t pellar_set_time_units(int16_t units) {
  unit* u = open_current();
  // 1 to 4 stand for picoseconds, nanoseconds, microseconds and milliseconds, as the conversions
  // in pellar_get_ets_time show.
  if (!u || units < 1 || units > 4) return 0;
  u->time_units = units;
  return 1;
}

EXPORT int16_t pellar_set_timebase(int32_t* sample_time, char* is_slow, int16_t t) {
  unit* u = open_current();
  if (!u) return 0;
  return set_timebase(*u, sample_time, is_slow, t) ? 1 : 0;
}

EXPORT int16_t pellar_get_timebase(int16_t channels, int16_t ets, int16_t trig, int16_t source, int16_t timebase,
                                   int16_t oversample, int32_t* sample_time, uint32_t* max_samples) {
  const unit* u = open_current();
  if (!u) return 0;
  // The question is answered with a copy of the trigger, so nothing in the record changes.
  trigger tr = u->trig;
  tr.enabled = trig != 0;
  tr.source = source;
  const timebase_choice c = choose_timebase(u->variant, u->cal, channels, ets != 0, tr, timebase, oversample);
  if (sample_time) *sample_time = int32_t(c.interval_ns);
  if (max_samples) *max_samples = c.max_block;
  return c.valid ? 1 : 0;
}

EXPORT int16_t pellar_set_oversample(int16_t k) {
  unit* u = open_current();
  if (!u || k < 1 || k > 16) return 0;
  u->oversample = k;
  return 1;
}

EXPORT void pellar_set_trigger(int16_t enabled, int16_t source, int16_t direction, int16_t delay, int16_t threshold) {
  unit* u = open_current();
  if (!u) return;
  u->trig.enabled = enabled != 0;
  u->trig.source = source;
  u->trig.direction = direction;
  // A percentage of the block: -50 puts the first sample half a block before the trigger.
  u->trig.delay = delay;
  u->trig.threshold = threshold;
}

EXPORT int16_t pellar_get_max_ets() {
  const unit* u = open_current();
  return u && u->v ? int16_t(u->v->max_ets) : 0;
}

EXPORT int32_t pellar_get_ets_time() {
  const unit* u = open_current();
  if (!u) return 0;
  // Whole numbers only: 20 ns is 20000 in units 1, 20 in units 2 and 0 in the two coarser ones.
  const int32_t ns = u->cal.fastest_ns();
  switch (u->time_units) {
    case 1: return ns * 1000;
    case 2: return ns;
    case 3: return ns / 1000;
    case 4: return ns / 1000000;
  }
  return 0;
}

EXPORT int16_t pellar_set_ets(int16_t cycles, int16_t interleave, int16_t mode) {
  unit* u = open_current();
  if (!u) return 0;
  if (cycles != u->ets_cycles || interleave != u->ets_interleave || mode != u->ets_mode) {
    free_ets_records(*u);
    // No block has length 0, so the next ets_run is sure to start its records afresh.
    u->block_length = 0;
  }
  u->ets_cycles = cycles;
  u->ets_interleave = interleave;
  u->ets_mode = mode;
  // ETS works at timebase 0. The mode has to be stored first because set_timebase reads it. Mode 0
  // does not bring the earlier timebase back.
  if (mode) set_timebase(*u, nullptr, nullptr, 0);
  const int max = u->v ? u->v->max_ets : 0;
  return cycles <= max && interleave >= cycles ? 1 : 0;
}

EXPORT int16_t pellar_read_nvr(uint8_t* record) {
  unit* u = open_current();
  if (!u || !record) return 0;
  nvr_bytes read{};
  const bool got = u->t->read_nvr(read, nvr_mode(*u));
  nvr out;
  const bool valid = got && accept_nvr(read, u->variant, out);
  // The caller's record is filled even when the result is 0. The calibration in use is not touched
  // by this read.
  if (!got) out = default_nvr(u->variant);
  std::memcpy(record, out.b.data(), nvr_size);
  return valid ? 1 : 0;
}

EXPORT int16_t pellar_write_nvr(uint8_t* record) {
  unit* u = open_current();
  if (!u || !record) return 0;
  nvr_bytes b;
  std::memcpy(b.data(), record, nvr_size);
  seal(b);
  // Sealing works on the copy, so its first two bytes are handed back for the caller's record to
  // match what was sent.
  record[0] = b[0];
  record[1] = b[1];
  // On the adapter nothing is written, and the result says so.
  return u->t->write_nvr(b, nvr_mode(*u)) ? 1 : 0;
}

EXPORT void pellar_set_nvr(const uint8_t* record) {
  unit* u = open_current();
  if (!u || !record) return;
  // Changes only the calibration in use. The unit's memory stays as it is, and the next open
  // replaces this record.
  std::memcpy(u->cal.b.data(), record, nvr_size);
}

EXPORT void pellar_read_default_nvr(uint8_t* record) {
  const unit* u = open_current();
  if (!record) return;
  const nvr d = default_nvr(u ? u->variant : 0);
  std::memcpy(record, d.b.data(), nvr_size);
}

EXPORT int16_t pellar_read_variant() {
  const unit* u = open_current();
  return u ? u->cal.variant_byte() : 0;
}

EXPORT int16_t pellar_write_variant(int16_t value) {
  unit* u = open_current();
  if (!u) return 0;
  u->cal.b[117] = uint8_t(value);
  // Sealed after the change and before the write, so the seal covers the new byte.
  seal(u->cal.b);
  return u->t->write_nvr(u->cal.b, nvr_mode(*u)) ? 1 : 0;
}

EXPORT int32_t pellar_max_samples() {
  const unit* u = open_current();
  if (!u) return 0;
  return int32_t(max_samples(u->variant, u->cal, u->trig, u->double_rate, u->interleave, u->oversample));
}

EXPORT int32_t pellar_set_frequency(int32_t hz) {
  unit* u = open_current();
  if (!u) return 0;
  if (hz <= 0) {
    u->prescaler = 0;
    u->divider = 0;
    return 0;
  }
  const frequency_choice f = choose_frequency(hz);
  // Only stored here; block_of sends both values with the next start, so a new frequency takes
  // effect then. The result is the frequency that can be reached, not the one asked for.
  u->prescaler = f.code;
  u->divider = f.divider;
  return int32_t(f.achieved);
}

EXPORT void pellar_stop();

EXPORT void pellar_set_rapid(int16_t on) {
  unit* u = open_current();
  if (!u) return;
  if (on) {
    // Only off moves to on, so repeating the call does not throw a running sequence back to its
    // first run.
    if (u->rapid == rapid_mode::off) u->rapid = rapid_mode::on;
  } else {
    u->rapid = rapid_mode::off;
    pellar_stop();
  }
}

EXPORT int32_t pellar_run(int32_t n) {
  unit* u = open_current();
  if (!u) return 0;
  // A block of no values is no block.
  if (n < 1) return u->ok = 0;
  u->n = uint32_t(n);
  u->last_single = false;
  // Decided before the state moves on below, so the first run after pellar_set_rapid is a full
  // start and only the later ones are flagged.
  u->rapid_flag = u->rapid == rapid_mode::running;
  const bool ok = u->ets_mode ? ets_run(*u, uint32_t(n)) : run_block(*u, uint32_t(n), false);
  if (ok) {
    if (u->rapid == rapid_mode::on) u->rapid = rapid_mode::running;
    else if (u->rapid == rapid_mode::single) u->rapid = rapid_mode::off;
  }
  u->started = ok;
  return u->ok;
}

EXPORT int32_t pellar_ready() {
  unit* u = open_current();
  if (!u) return 0;
  // In ETS mode the blocks are collected inside this call, so a caller that does not keep polling
  // gets no records.
  u->ok = u->ets_mode ? (ets_ready(*u) ? 1 : 0) : (u->t->ready(u->generation) ? 1 : 0);
  return u->ok;
}

EXPORT void pellar_stop() {
  unit* u = open_current();
  if (!u) return;
  // Cleared first because stop_block passes the flag on to the transport.
  u->rapid_flag = false;
  stop_block(*u);
  free_ets_records(*u);
  if (u->ets_interleave > 0) u->records.resize(size_t(u->ets_interleave));
}

EXPORT int16_t pellar_get_values(int16_t* a, int16_t* b, int32_t n) {
  unit* u = open_current();
  if (!u || n < 1) return 0;
  // Only the first read stops the block; later calls read the same one again.
  if (u->started) stop_block(*u);
  read_values(*u, a, b, uint32_t(n));
  return 0;
}

EXPORT int32_t pellar_get_times_and_values(int32_t* times, int16_t* a, int16_t* b, int32_t n) {
  unit* u = open_current();
  if (!u || n < 1) return 0;
  if (u->ets_mode) return ets_values(*u, times, a, b, n);
  if (u->started) stop_block(*u);
  read_values(*u, a, b, uint32_t(n));
  if (!times) return n;
  const int64_t P = int64_t(u->interval_ps), N = u->interval_ns, d = u->trig.delay;
  // The fine position is held within one sample interval, so it cannot move the times by more than
  // one sample.
  const int64_t F = std::max<int64_t>(0, std::min<int64_t>(P, u->fine));
  for (int64_t i = 0; i < n; ++i) {
    int64_t t = 0;
    switch (u->time_units) {
      // The first term puts the trigger at zero: 1000 samples of 20000 ps with a delay of -50
      // begin at -10000000 ps, and units 2 give -10000 ns for the same block.
      case 1: t = int64_t(n) * P * d / 100 + F + i * P; break;
      case 2: t = (P * n / 1000) * d / 100 + F / 1000 + i * N; break;
      case 3: t = (N * n / 1000) * d / 100 + N * i / 1000; break;
      case 4: t = (N * n / 1000000) * d / 100 + N * i / 1000000; break;
      default: return n;
    }
    times[i] = int32_t(t);
  }
  return n;
}

// Takes a block of ten samples on both channels and returns the two means. Only the double rate is
// put back afterwards; channels, hardware timebase, oversample, interleave and the disabled
// trigger stay as set here, so a caller going on to block runs has to set them again.
EXPORT int32_t pellar_get_single(int16_t* values) {
  unit* u = open_current();
  if (!u || !values) return 0;
  const bool saved_double_rate = u->double_rate;
  // Compared before run_block, which overwrites the built values. When the last run was also a
  // single one with the same ranges and couplings, the start carries the rapid flag.
  const bool same = u->last_single && u->built_range[0] == u->range[0] && u->built_range[1] == u->range[1] &&
                    u->built_dc[0] == u->dc[0] && u->built_dc[1] == u->dc[1];
  u->channels = 2;
  u->hw_timebase = 2;
  u->oversample = 1;
  u->trig.enabled = false;
  u->double_rate = false;
  u->interleave = u->variant == 8 || u->variant == 9 || u->variant == 11 ? 2 : 1;
  u->rapid_flag = same;
  const bool ok = run_block(*u, 10, false);
  u->last_single = true;
  u->rapid = rapid_mode::single;
  bool done = false;
  if (ok) {
    const uint32_t began = pk::tick_count();
    while (!(done = u->t->ready(u->generation)) && pk::elapsed(began, pk::tick_count()) < single_wait_ms)
      pk::sleep_ms(1);
  }
  int16_t a[10] = {}, b[10] = {};
  // The block is stopped even when it never completed. Its values are read only after a completed
  // one.
  stop_block(*u);
  if (ok && done) read_values(*u, a, b, 10);
  // Restored only now because the conversion in read_values still needs the rate the block was
  // taken with.
  u->double_rate = saved_double_rate;
  if (!ok || !done) return u->ok = 0;  // the block never completed
  int32_t sa = 0, sb = 0;
  // Summed in 32 bits, as ten 16-bit values can reach 327670. The division drops the fraction
  // towards zero, so a sum of -19 gives -1.
  for (int i = 0; i < 10; ++i) sa += a[i], sb += b[i];
  values[0] = int16_t(sa / 10);
  values[1] = int16_t(sb / 10);
  return u->ok = 1;
}

EXPORT int16_t pellar_get_overflow(int16_t channel) {
  const unit* u = open_current();
  if (!u) return 0;
  // Bit 0 belongs to channel 0 and bit 1 to the other; any channel number but 0 reads bit 1.
  return int16_t(channel == 0 ? u->overflow & 1 : (u->overflow >> 1) & 1);
}

EXPORT int32_t pellar_test(int32_t, int32_t) {
  unit* u = open_current();
  if (!u) return 0;
  u->ok = u->t->init(0) ? 1 : 0;
  return u->ok;
}

EXPORT int16_t pellar_get_four_values(int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
