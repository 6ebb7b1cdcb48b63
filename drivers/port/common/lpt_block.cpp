/*
 * Collects one block of samples into a ring, waits for a trigger in it and copies out the samples
 * around that trigger. collector::run gets its sizes from plan, calls the driver's take once a
 * sample, and after the trigger counts down the post-trigger samples. Only a full countdown yields
 * a block; an abort, a stop or the time bound leaves the caller's buffers untouched. The ring's
 * globals are released before run returns. The loop estimate is plain arithmetic that shares no
 * state with the collector.
 */
#include "drivers/port/common/lpt_block.h"

#include <algorithm>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/trace/trace.h"

namespace port::lpt {

namespace pk = platform::clock;

trigger make_trigger(int16_t enabled, int16_t auto_trigger, int16_t auto_ms, int16_t direction, int16_t threshold,
                     int16_t delay) {
  trigger t;
  t.enabled = enabled != 0;
  t.auto_trigger = auto_trigger != 0;
  // Going through uint16_t reads a negative argument as a large time: -1 becomes 65535 ms.
  t.auto_ms = uint16_t(auto_ms);
  t.direction = direction;
  t.threshold = threshold;
  t.delay = delay;
  return t;
}

counts plan(uint32_t count, const trigger& t, bool post_only_when_enabled) {
  counts c;
  // Worked in 64 bits, since count times percent can pass 32. A delay of -50 on 100 samples gives
  // 50; a delay of -300 gives a negative count, raised to 1 below.
  int64_t post = (!post_only_when_enabled || t.enabled) ? (int64_t(t.delay) + 100) * count / 100 : count;
  if (post < 1) post = 1;
  c.post = uint32_t(post);
  c.pre = count > c.post ? count - c.post : 1;
  // A delay above 0 makes post larger than count. The ring must hold all of it, or the trigger
  // sample, whose time is the zero point, would be overwritten.
  c.ring = std::max(c.post, count) + 1;
  return c;
}

int32_t ticks_to_us(int64_t ticks, uint32_t frequency) {
  if (!frequency) return 0;
  return int32_t(ticks * 1000000 / int64_t(frequency));
}

void busy_loop(uint32_t turns) {
  // Volatile keeps the compiler from removing a loop that has no other effect.
  volatile uint32_t i = 0;
  while (i < turns) i = uint32_t(i + 1);
}

estimate loop_estimate(uint32_t time, uint32_t f, uint32_t s, uint32_t span) {
  estimate e;
  e.time = f;
  if (time <= f || s <= f || span < 2) return e;
  // Time 3000 with f 1000, s 6000 and span 5000 gives 2000 x 4999 / 5000 + 2 = 2001, and an
  // achieved time of 3000.
  const uint64_t factor = uint64_t(time - f) * (span - 1) / (s - f) + 2;
  e.factor = uint16_t(std::min<uint64_t>(factor, 0xFFFF));
  e.time = uint32_t(f + uint64_t(e.factor - 1) * (s - f) / span);
  return e;
}

bool collector::overdue() const {
  // The stop count is compared with its value at the start, so a stop made before this run does
  // not end it.
  return stops_ != stops_at_start_ || pk::elapsed(start_ms_, pk::tick_count()) > bound_ms_;
}

result collector::run(const options& o, int32_t first, const std::function<bool(sample&)>& take, int32_t* times,
                      uint16_t* values) {
  result r;
  if (o.count == 0 || o.channels < 1 || !times || !values) return r;
  const counts c = plan(o.count, o.trig, o.post_only_when_enabled);
  const size_t width = size_t(o.channels);
  memmgr::handle hv = MEMMGR_GLOBAL_ALLOC(mm_, uint32_t(c.ring * width * 2));
  memmgr::handle ht = MEMMGR_GLOBAL_ALLOC(mm_, c.ring * 4);
  auto* ring_v = hv ? static_cast<uint16_t*>(MEMMGR_GLOBAL_LOCK(mm_, hv)) : nullptr;
  auto* ring_t = ht ? static_cast<uint32_t*>(MEMMGR_GLOBAL_LOCK(mm_, ht)) : nullptr;
  // One of the two may have succeeded, so each is unlocked and freed on its own.
  if (!ring_v || !ring_t) {
    if (ring_v) MEMMGR_GLOBAL_UNLOCK(mm_, hv);
    if (ring_t) MEMMGR_GLOBAL_UNLOCK(mm_, ht);
    if (hv) MEMMGR_GLOBAL_FREE(mm_, hv);
    if (ht) MEMMGR_GLOBAL_FREE(mm_, ht);
    return r;
  }

  const uint32_t frequency = port_.counter_frequency();
  const uint64_t auto_ticks = uint64_t(o.trig.auto_ms) * frequency / 1000;
  const uint32_t bound_ms = uint32_t(std::min<uint64_t>(
      (frequency ? o.planned_ticks * 1000 / frequency : 0) + (o.trig.auto_trigger ? o.trig.auto_ms : 0) + margin_ms,
      0x7FFFFFFF));
  const uint64_t bound_ticks = uint64_t(bound_ms) * frequency / 1000;
  stops_at_start_ = stops_;
  start_ms_ = pk::tick_count();
  bound_ms_ = bound_ms;
  const uint32_t start = port_.port_read_counter();

  bool previous_above = first > o.trig.threshold;
  bool triggered = false, auto_spent = !o.trig.auto_trigger, ended = false, pulse_seen = false;
  uint32_t write = 0, trigger_at = 0, remaining = c.post;
  uint64_t taken = 0;
  while (!ended) {
    // The driver writes its values straight into the ring slot.
    sample s{ring_v + size_t(write) * width};
    if (!take(s)) break;
    ring_t[write] = s.time;
    const uint32_t index = write;
    write = (write + 1) % c.ring;
    ++taken;
    const bool above = s.trigger_value > o.trig.threshold;
    const bool pre_in = taken > uint64_t(c.pre) + o.arm_after;
    // The unsigned difference stays right when the counter wraps once during the collection.
    const int64_t since = int64_t(uint32_t(s.time - start));
    if (!triggered) {
      if (pre_in) {
        if (!o.trig.enabled) triggered = true;
        else if (o.trig.direction == 0) triggered = above && !previous_above;
        else triggered = !above && previous_above;
      }
      if (!auto_spent && uint64_t(since) > auto_ticks && (pre_in || !o.auto_needs_pre)) {
        triggered = triggered || o.trig.auto_trigger;
        auto_spent = true;
      } else if (!auto_spent && uint64_t(since) > auto_ticks) {
        auto_spent = true;  // spent either way
      }
      if (!triggered && port_.port_mode(port_.current_port()) == parallel::mode_vxd &&
          (o.abort_every <= 1 || taken % o.abort_every == 0) && port_.abort_word() != 0) {
        if (o.abort_ends) break;
        triggered = true;
      }
      if (triggered) trigger_at = index;
    }
    previous_above = above;
    if (triggered && o.pulse_slot >= 0 && o.pulse_slot < o.channels) {
      pulse_seen = pulse_seen || int32_t(s.values[o.pulse_slot]) > o.pulse_level;
      // With 100 post-trigger samples this takes effect from 19 remaining.
      if (remaining < c.post / 5 && !pulse_seen) {
        triggered = false;
        remaining = c.post;
      }
    }
    if (triggered && --remaining == 0) {
      r.collected = true;
      break;
    }
    // The bound: a trigger that never comes, a unit that stopped answering.
    if (uint64_t(since) > bound_ticks || overdue()) {
      platform::trace::line("block collection ended without a block");
      break;
    }
  }
  const uint32_t end = port_.port_read_counter();

  if (r.collected) {
    // An auto-trigger or an abort may fire before the pre-trigger samples are in, so fewer than
    // count can exist.
    const uint32_t n = uint32_t(std::min<uint64_t>(o.count, taken));
    // The newest sample lies just before write. With a ring of 21, 61 samples taken and 20 wanted,
    // write is 19 and the copy starts at slot 20.
    const uint32_t from = (write + c.ring - n) % c.ring;
    const uint32_t zero = ring_t[trigger_at];
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t k = (from + i) % c.ring;
      // The signed difference makes samples before the trigger negative.
      times[i] = ticks_to_us(int32_t(ring_t[k] - zero), frequency);
      std::memcpy(values + size_t(i) * width, ring_v + size_t(k) * width, width * 2);
    }
    r.samples = n;
    r.block_us = ticks_to_us(int64_t(uint32_t(end - start)), frequency);
  }
  MEMMGR_GLOBAL_UNLOCK(mm_, hv);
  MEMMGR_GLOBAL_UNLOCK(mm_, ht);
  MEMMGR_GLOBAL_FREE(mm_, hv);
  MEMMGR_GLOBAL_FREE(mm_, ht);
  return r;
}

}  // namespace port::lpt
