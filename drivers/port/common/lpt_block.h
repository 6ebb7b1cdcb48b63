// Block collections of the parallel-port drivers on an LPT port, on the
// caller's thread and the port's time counter: the pre- and post-trigger
// counts, the ring of samples (memory-manager globals for the values and
// the times), the trigger with its auto-trigger and abort, and the times
// of the returned samples relative to the trigger sample. Each driver
// supplies how one sample is taken (timed and averaged, or one conversion
// after a busy loop); the shared busy loop and the interval estimate from
// its two calibration times live here too.
//
// A collection is bounded: when the trigger never comes (a unit that
// stopped answering, a level never crossed, no auto-trigger) it ends once
// its planned time, the auto-trigger time and a margin have passed on the
// counter or on the platform clock, or when it is stopped from another
// thread, and reports that no block was collected.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "drivers/port/common/memmgr.h"
#include "drivers/port/common/parallel_port.h"

namespace port::lpt {

struct trigger {
  bool enabled = false;
  bool auto_trigger = false;
  uint32_t auto_ms = 0;
  int direction = 0;  // 0 rising, non-zero falling
  int32_t threshold = 0;
  int32_t delay = 0;  // percent of the block
};

// The trigger settings as a driver's set-trigger export takes them.
trigger make_trigger(int16_t enabled, int16_t auto_trigger, int16_t auto_ms, int16_t direction, int16_t threshold,
                     int16_t delay);

// The pre- and post-trigger counts of a block of `count` samples.
struct counts {
  uint32_t post = 1, pre = 1, ring = 2;
};
// post = (delay + 100) x count / 100, at least 1 (`post_only_when_enabled`:
// the whole count when the trigger is off); pre = count - post, at least 1.
counts plan(uint32_t count, const trigger& t, bool post_only_when_enabled = false);

// One sample as a driver takes it: `channels` values, the counter time of
// the sample and the value the trigger compares. False: the collection
// ends at once (an abort).
struct sample {
  uint16_t* values;
  uint32_t time = 0;
  int32_t trigger_value = 0;
};

struct options {
  uint32_t count = 0;
  int channels = 1;
  trigger trig;
  bool post_only_when_enabled = false;
  // Quarn: the auto-trigger fires only once the pre-trigger samples are in.
  bool auto_needs_pre = false;
  // Samples beyond the pre-trigger ones that must precede a trigger
  // sample (ebbla32: 2).
  uint32_t arm_after = 0;
  // The VxD's abort word: ends the collection (dravo32) or triggers it.
  bool abort_ends = false;
  // How often (in samples) the abort word is looked at while not triggered.
  uint32_t abort_every = 1;
  // The time the driver planned for the block, in counter ticks (for the bound).
  uint64_t planned_ticks = 0;
  // Pulse mode (dravo32): while fewer than a fifth of the post-trigger
  // samples remain and the value in `pulse_slot` has not passed
  // `pulse_level` since the trigger, the count starts again and the
  // trigger is re-armed. -1: off.
  int pulse_slot = -1;
  int32_t pulse_level = 0;
};

struct result {
  bool collected = false;
  int32_t block_us = 0;  // the whole collection's time
  uint32_t samples = 0;
};

// The collection's ring and its trigger; `take` fills one sample.
class collector {
 public:
  collector(parallel::access& port, memmgr::manager& mm) : port_(port), mm_(mm) {}
  // `first` is the trigger value before the first sample (previously above).
  result run(const options& o, int32_t first, const std::function<bool(sample&)>& take, int32_t* times,
             uint16_t* values);
  // Stops a running collection from another thread (it reports no block).
  static void stop_all() { ++stops_; }
  // Whether the running collection has passed its bound or was stopped
  // (for a driver's sampling loops, which may wait on the counter).
  bool overdue() const;
  // Margin of the bound beyond the planned and auto-trigger times.
  static constexpr uint32_t margin_ms = 5000;

 private:
  parallel::access& port_;
  memmgr::manager& mm_;
  uint32_t start_ms_ = 0, bound_ms_ = 0, stops_at_start_ = 0;
  static inline std::atomic<uint32_t> stops_{0};
};

// Microseconds between two counter times (negative when `t` is earlier).
int32_t ticks_to_us(int64_t ticks, uint32_t frequency);

// An empty loop of `turns` turns (the busy loop of the fast collections).
void busy_loop(uint32_t turns);

// The interval estimate from two calibration times of `values` values
// (f at loop factor 1, s at loop factor `span`): the loop factor and the
// achieved time. Equal (or falling) calibration times give factor 1 and f.
struct estimate {
  uint16_t factor = 1;
  uint32_t time = 0;
};
estimate loop_estimate(uint32_t time, uint32_t f, uint32_t s, uint32_t span);

}  // namespace port::lpt
