// A unit's isochronous stream as the kernel-driver units send it: from its
// start, one frame a millisecond of the platform clock, each carrying the
// conversions of its millisecond (the model says how many and encodes
// them). Frames the host does not take are lost; a catch-up after a long
// pause delivers at most a second of them.
//
// Faults: frames of a fixed length (conversions are cut at the frame's end
// and continue in the next), frames whose descriptor claims more or fewer
// bytes than they carry, and the unit leaving the bus after a number of
// frames.
//
// frame_pump calls a model every millisecond of real time, so that frames
// are queued while a run reads them; a test with a manual clock calls the
// model's own pump after advancing the clock instead.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/usb/sim_usb.h"

namespace sim::usb {

class iso_frames {
 public:
  // What fills the frames; called with the model's lock held.
  class source {
   public:
    virtual ~source() = default;
    virtual uint64_t conversions(uint64_t frame) = 0;  // the conversions frame `frame` (1 up) carries
    virtual void encode(std::vector<uint8_t>& out) = 0;  // appends the next conversion (nothing when it has none)
    virtual void skip(uint64_t count) = 0;               // `count` conversions pass unsent
  };

  // Starts (or restarts) the stream now; stop() ends it.
  void start();
  void stop() { running_ = false; }
  bool running() const { return running_; }

  // Queues the frames due by now on pipe `address` of `u`; with `deliver`
  // false they pass unsent. True when the unplug fault fired: the stream
  // has stopped and the caller takes the unit off the bus for replug_ms()
  // (negative: for good).
  bool produce(unit& u, uint8_t address, bool deliver, source& s);

  // Faults.
  void fixed_length(uint32_t n);  // 0: natural frames; else every frame carries exactly n bytes
  void claim_extra(int32_t delta) { claim_extra_ = delta; }
  void unplug_after(uint32_t frames, int64_t replug_ms);
  int64_t replug_ms() const { return replug_ms_; }

  uint64_t frames_sent() const { return frames_sent_; }

 private:
  bool running_ = false;
  uint32_t start_tick_ = 0;
  uint64_t frames_done_ = 0;
  uint64_t frames_sent_ = 0;
  std::vector<uint8_t> carry_;
  uint32_t fixed_ = 0;
  int32_t claim_extra_ = 0;
  int64_t unplug_after_ = -1, replug_ms_ = -1;
};

// The time it takes to replug a unit that is away for good.
constexpr uint32_t away_forever_ms = 0x7FFFFFFF;

class frame_pump {
 public:
  using tick = std::function<void(unit&)>;
  // Calls `t` with the bound unit every millisecond while it is attached.
  explicit frame_pump(tick t);
  ~frame_pump();
  frame_pump(const frame_pump&) = delete;
  frame_pump& operator=(const frame_pump&) = delete;
  void bind(const std::shared_ptr<unit>& u);

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace sim::usb
