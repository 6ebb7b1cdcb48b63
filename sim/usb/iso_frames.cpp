#include "sim/usb/iso_frames.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"

namespace sim::usb {

namespace pk = platform::clock;

namespace {
// The frames one catch-up delivers at most; older ones are lost, as a unit
// whose host does not read loses them.
constexpr uint64_t max_backlog = 1000;
}  // namespace

void iso_frames::start() {
  running_ = true;
  start_tick_ = pk::tick_count();
  frames_done_ = 0;
  frames_sent_ = 0;
  carry_.clear();
}

void iso_frames::fixed_length(uint32_t n) {
  fixed_ = n;
  carry_.clear();
}

void iso_frames::unplug_after(uint32_t frames, int64_t replug_ms) {
  unplug_after_ = frames;
  replug_ms_ = replug_ms < 0 ? -1 : std::min<int64_t>(replug_ms, away_forever_ms);
}

bool iso_frames::produce(unit& u, uint8_t address, bool deliver, source& s) {
  if (!running_) return false;
  const uint64_t due = pk::elapsed(start_tick_, pk::tick_count());
  if (due <= frames_done_) return false;
  deliver = deliver && u.streaming(address);
  const uint64_t first_kept = due > max_backlog ? due - max_backlog + 1 : 1;
  for (uint64_t m = frames_done_ + 1; m <= due; ++m) {
    std::vector<uint8_t> f;
    const bool kept = deliver && m >= first_kept;
    if (fixed_ == 0) {
      const uint64_t count = s.conversions(m);
      if (kept) {
        for (uint64_t i = 0; i < count; ++i) s.encode(f);
      } else {
        s.skip(count);
      }
    } else {
      while (carry_.size() < fixed_) {
        const size_t before = carry_.size();
        s.encode(carry_);
        if (carry_.size() == before) break;
      }
      const size_t take = std::min<size_t>(fixed_, carry_.size());
      f.assign(carry_.begin(), carry_.begin() + ptrdiff_t(take));
      carry_.erase(carry_.begin(), carry_.begin() + ptrdiff_t(take));
    }
    frames_done_ = m;
    if (!kept) continue;
    const int64_t claimed = std::max<int64_t>(0, int64_t(f.size()) + claim_extra_);
    u.queue_iso_packet(address, f, claimed);
    ++frames_sent_;
    if (unplug_after_ >= 0 && frames_sent_ >= uint64_t(unplug_after_)) {
      unplug_after_ = -1;
      running_ = false;
      carry_.clear();
      return true;
    }
  }
  return false;
}

struct frame_pump::state {
  std::mutex m;
  bool stop = false;
  std::weak_ptr<unit> u;
  tick t;
  std::thread thread;
};

frame_pump::frame_pump(tick t) : s_(std::make_shared<state>()) {
  s_->t = std::move(t);
  s_->thread = std::thread([st = s_] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::shared_ptr<unit> held;
      {
        std::lock_guard<std::mutex> g(st->m);
        if (st->stop) return;
        held = st->u.lock();
      }
      if (held && held->attached()) st->t(*held);
      // When this was the last hold of the unit, its model (and this pump)
      // ends here, on the pump's own thread; the loop then sees the stop.
    }
  });
}

frame_pump::~frame_pump() {
  {
    std::lock_guard<std::mutex> g(s_->m);
    s_->stop = true;
  }
  if (s_->thread.get_id() == std::this_thread::get_id())
    s_->thread.detach();
  else if (s_->thread.joinable())
    s_->thread.join();
}

void frame_pump::bind(const std::shared_ptr<unit>& u) {
  std::lock_guard<std::mutex> g(s_->m);
  s_->u = u;
}

}  // namespace sim::usb
