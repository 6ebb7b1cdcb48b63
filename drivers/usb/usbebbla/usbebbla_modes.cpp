/*
 * Runs a block or a stream capture and turns what it leaves in the ring into calibrated counts.
 * Collect works out the pre- and post-trigger scans and starts the unit. A block is fetched within
 * that same call, while a stream goes on in two threads: the reader fills a chain of buffers and
 * the processor empties it through ProcessData, ProcessSamples and Deliver. GetValues then reads
 * the ring through CalibratedValues, where the top bit of a stream's sample marks the trigger.
 * Stop has to end the threads before their buffers are released.
 */
#include "drivers/usb/usbebbla/usbebbla_modes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/clock/clock.h"

namespace usbebbla {

using namespace usblib;
namespace pk = platform::clock;
namespace ps = platform::sync;

// How long a stop or a start waits for the unit or the mode's threads.
constexpr uint32_t wait_limit_ms = 5000;

// The delay is a percentage of the run counted from the trigger. With 1000 scans, a delay of -50
// gives 500 before and 500 after; a delay of +50 gives 1500 after and, by the clamp, none before.
void TriggerGeometry(const EbblaSettings& s, uint32_t total, uint32_t& pre, uint32_t& post) {
  const uint32_t n = total / std::max<uint32_t>(s.count, 1);
  post = n;
  if (s.trigger_enabled) post = uint32_t(std::ceil((double(s.delay) / 100.0 + 1.0) * n));
  const int64_t p = int64_t(n) - int64_t(post);
  pre = uint32_t(std::clamp<int64_t>(p, 0, n));
}

void SamplesFromWire(const uint8_t* b, uint32_t n, uint16_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
}

namespace {

// The ring's samples as calibrated counts: each by the calibration slot of
// the user channel whose sample it is (the samples of a scan arrive in
// ascending hardware order), bipolar channels centred.
VeskStatus CalibratedValues(IMode& m, const EbblaSettings& s, uint32_t pre, uint16_t* values, uint32_t* count,
                            uint16_t* overflow, int32_t* trigger) {
  SampleRingBuffer* ring = m.Ring();
  const uint32_t c = s.count;
  if (!ring || c == 0) return VESK_NO_SAMPLES_AVAILABLE;
  const uint64_t want = std::min<uint64_t>(uint64_t(c) * *count, 0xFFFFFFFFu);
  const uint32_t held = ring->Count();
  // Only whole scans are read, so that position k of a scan stays the same channel throughout.
  // With 3 channels, 100 samples held and 50 scans asked for, n is 99 and the caller gets 33
  // scans.
  uint32_t n = std::min<uint32_t>(held - held % c, uint32_t(want));
  if (s.method == 2)
    ring->PopOldest(values, n);
  else
    ring->CopyNewest(values, n);
  if (overflow) *overflow = 0;
  // This is the index the trigger sample has in a complete single capture: 500 pre-trigger scans
  // of 3 channels with the trigger channel second in the scan give 1501. A marked sample found
  // below replaces it.
  if (trigger) *trigger = s.method == 0 && s.trigger_enabled ? int32_t(pre * c + s.TriggerPosition()) : -1;
  // Each position's channel, calibration and limits, once.
  struct position {
    uint16_t bit;
    int32_t centre, offset, lo, hi;
    double gain;
  };
  std::array<position, user_channels> at{};
  const auto order = s.ArrivalOrder();
  for (uint32_t k = 0; k < c && k < user_channels; ++k) {
    // An empty slot of the order is 0, which would make the shift below negative, so it counts as
    // channel 1.
    const uint16_t u = std::max<uint16_t>(order[k], 1);
    const bool bipolar = u == 4 || u == 5;
    // A gain of 0 in the unit's record counts as 1.0.
    at[k] = {uint16_t(1u << (u - 1)), bipolar ? 2048 : 0, s.cal_offset[u], bipolar ? -2048 : 0, bipolar ? 2048 : 4095,
             s.cal_gain[u] ? s.cal_gain[u] / 16384.0 : 1.0};
  }
  for (uint32_t i = 0, k = 0; i < n; ++i, k = k + 1 == c ? 0 : k + 1) {
    const position& p = at[k];
    uint16_t raw = values[i];
    // Deliver sets this bit on the scan that fired. It has to be cleared before the overflow test
    // and the calibration, which expect a plain count. The index is relative to the first sample
    // of this read.
    if (raw & 0x8000) {
      if (trigger) *trigger = int32_t(i);
      raw &= 0x7FFF;
    }
    // Overflow is judged on the raw count, because after offset and gain a sample at the
    // converter's end no longer reads 0 or 4095.
    if (overflow && (raw == 4095 || raw == 0)) *overflow |= p.bit;
    // For a bipolar channel, a raw count of 3000 with offset 5 and gain 1.0 gives 3000 - 2048 + 5
    // = 957.
    double v = (double(int32_t(raw) - p.centre) + p.offset) * p.gain;
    // A gain below 1 would keep a full-scale sample from reaching the top: 4095 at 0.99 gives
    // 4054. It is set to 4095 here, and the clamp brings that down to 2048 on a bipolar channel.
    if (p.gain < 1 && raw >= 4095) v = 4095;
    const int32_t whole = std::clamp<int32_t>(int16_t(int32_t(v)), p.lo, p.hi);
    values[i] = uint16_t(int16_t(whole));
  }
  *count = n / c;
  return VESK_OK;
}

}  // namespace

// ---- block ----

EbblaBlock::EbblaBlock(OperationManager* m, EbblaSettings* s, EbblaCommands* commands)
    : s_(s), commands_(commands), auto_([this] { return uint32_t(s_->auto_ms); }, [this] { Force(); }) {
  SetOperationManager(m);
  SetOwner(s);
  SetCommandSet(commands);
}

EbblaBlock::~EbblaBlock() = default;

// Arms the unit, blocks until its one-byte reply says the block is over, then fetches the samples
// in one transfer. Stop may come from another thread meanwhile, so stop_ is looked at again after
// each long wait.
void EbblaBlock::Collect() {
  collecting_ = true;
  stop_ = false;
  TriggerGeometry(*s_, total_, pre_, post_);
  const EbblaSettings& s = *s_;
  const uint16_t position = s.TriggerPosition();
  // The unit takes 1 for a rising edge, 0 for a falling one and 0xFF for no trigger.
  const uint8_t edge = s.trigger_enabled ? (s.trigger_direction ? 0 : 1) : 0xFF;
  // Words go high byte first: 500 pre-trigger scans are sent as 0x01, 0xF4. The levels pass
  // through uint16_t so that a negative one keeps its bit pattern, and the trigger position is
  // sent counted from 1.
  const uint8_t c[11] = {0x0D,
                         uint8_t(uint16_t(s.lower) >> 8), uint8_t(s.lower),
                         uint8_t(uint16_t(s.upper) >> 8), uint8_t(s.upper),
                         uint8_t(pre_ >> 8), uint8_t(pre_),
                         uint8_t(post_ >> 8), uint8_t(post_),
                         edge, uint8_t(std::max<int>(position + 1, 1))};
  bool failed = commands_->Send(c, 11) != VESK_OK;
  SetState(3, wait_limit_ms);
  if (!failed) {
    const bool autotrig = s.trigger_enabled && s.trigger_auto;
    // Armed only after the command has gone out, so that a forced trigger cannot reach the unit
    // ahead of the block it belongs to.
    if (autotrig) auto_.Arm();
    uint8_t reply = 0;
    failed = !manager_->ReadReply(&reply, 1, false);
    auto_.End();  // the auto-trigger's wait ends with the block
  }
  if (!stop_ && !failed) {
    SetState(3, wait_limit_ms);
    const uint8_t fetch[3] = {0x3B, uint8_t(total_ >> 8), uint8_t(total_)};
    std::vector<uint8_t> bytes(size_t(total_) * 2);
    failed = commands_->Send(fetch, 3) != VESK_OK || !manager_->ReadData(bytes.data(), uint32_t(bytes.size()), false);
    // A stop during the fetch leaves the ring as it was.
    if (!failed && !stop_) {
      std::vector<uint16_t> v(total_);
      SamplesFromWire(bytes.data(), total_, v.data());
      Ring()->PushValues(v.data(), total_);
      const uint32_t ch = std::max<uint32_t>(s.count, 1);
      // The pair around the trigger needs a scan before it, hence the test of pre_. With pre_ 500,
      // 3 channels and position 1 the two indexes are 1498 and 1501. A delay of -100 puts the
      // second past the end of the block, which the size test catches.
      if (s.trigger_enabled && pre_ != 0) {
        const size_t before = size_t(pre_ - 1) * ch + position, at = size_t(pre_) * ch + position;
        if (at < v.size()) SetTriggerValues(true, v[before] & 0x7FFF, v[at] & 0x7FFF, position);
      }
    }
  }
  if (failed) {
    s_->status = VESK_NOT_RESPONDING;
    SetLastStatus(VESK_NOT_RESPONDING);
    // After a stop the state is left alone, since Stop sets it to 0 itself.
    if (!stop_) SetState(7, wait_limit_ms);
  }
  // Ready is set after a failure too, so that a caller polling for it does not wait for ever; the
  // failure is in the status.
  SetReady(!stop_);
  // Cleared last, because Stop takes it as the sign that this step no longer touches the ring or
  // the state.
  collecting_ = false;
}

// Called by the auto-trigger while Collect is still waiting for its reply, so the command goes
// over the second channel.
void EbblaBlock::Force() {
  const uint8_t force[3] = {0x00, 0xFF, 0x00};
  if (commands_->Send(force, 3, true) != VESK_OK) s_->status = VESK_NOT_RESPONDING;
}

// The flag is set before the abort is sent: the abort may end Collect's wait, and Collect must
// then find stop_ set and skip the fetch. The auto-trigger ends first too, so that no force
// follows the abort.
void EbblaBlock::Stop() {
  stop_ = true;
  auto_.End();
  const uint8_t abort[3] = {0xFF, 0xFF, 0xFF};
  const VeskStatus st = commands_->Send(abort, 3, true);
  s_->status = st;
  // A step still under way ends before another may start.
  const uint32_t start = pk::tick_count();
  while (collecting_ && pk::elapsed(start, pk::tick_count()) < wait_limit_ms) pk::sleep_ms(1);
  SetState(0, wait_limit_ms);
  SetLastStatus(st);
}

VeskStatus EbblaBlock::Ready(int16_t* ready) {
  *ready = IsReady() ? 1 : 0;
  return VESK_OK;
}

VeskStatus EbblaBlock::GetValues(uint16_t* values, uint32_t* count, uint16_t* overflow, int32_t* trigger) {
  return CalibratedValues(*this, *s_, pre_, values, count, overflow, trigger);
}

VeskStatus EbblaBlock::TriggerTimeOffset(int64_t* ns) {
  *ns = 0;  // the unit's own trigger: the trigger sample is the crossing
  return VESK_OK;
}

// ---- stream ----

EbblaStream::EbblaStream(OperationManager* m, EbblaSettings* s, EbblaCommands* commands)
    : s_(s), commands_(commands) {
  SetOperationManager(m);
  SetOwner(s);
  SetCommandSet(commands);
}

// The threads use members of this object, so they have to end before those are destroyed.
EbblaStream::~EbblaStream() { Stop(); }

// Starts a run in a fixed order: settings and counters, buffers, processor thread, reader thread,
// and only then the unit's go command, so that the first data finds both threads at work. started_
// is set at the end on the failing path as well.
void EbblaStream::Collect() {
  started_ = false;
  const EbblaSettings& s = *s_;
  run_.channels = std::max<uint32_t>(s.count, 1);
  run_.multiplier = s.multiplier;
  run_.method = s.method;
  run_.scan_time_us = s.scan_time_us;
  run_.trigger = s.trigger_enabled;
  run_.falling = s.trigger_direction;
  run_.auto_trigger = s.trigger_auto;
  run_.auto_ms = s.auto_ms;
  run_.position = s.TriggerPosition();
  run_.upper = s.upper;
  run_.lower = s.lower;
  const uint32_t c = run_.channels;
  const uint64_t ticks = std::max<uint16_t>(s.ticks, 1);
  carry_.clear();
  carry_.reserve(c);
  position_ = 0;
  countdown_ = 0;
  dropping_ = false;
  collected_ = 0;
  done_ = false;
  lower_seen_ = upper_seen_ = fired_ = level_fired_ = false;
  // A request left over from the last run would fire this one on its first tested scan.
  s_->auto_due = false;
  // Transfers of a size that has the unit send about 30 of them a second at most.
  size_ = 64;
  bool first = true;
  // Grows the transfer in steps of 64 bytes up to 8192. One channel at 180 ticks gives 100000
  // samples a second, so the loop ends at 6720 bytes, which is 3360 samples and just under 30
  // transfers a second.
  while (size_ < 8192 &&
         (first ? double(c) * 18000000.0 / (64.0 * ticks) > 30 : (18000000.0 / ticks) / (size_ / 2) > 30)) {
    size_ += 64;
    first = false;
  }
  const uint32_t k = total_ / size_ + 1;
  // At least 100 buffers, and 10 to spare for long runs: a total of 1000010 with transfers of 6720
  // gives k = 149 and 159 buffers.
  const uint32_t buffers = k < 91 ? 100 : k + 10;
  chain_ = std::make_unique<BufferChain>();
  for (uint32_t i = 0; i < buffers; ++i) chain_->Append(new uint8_t[size_], size_, true);
  chain_->AppendAfterCurrent(new uint8_t[2 * size_], 2 * size_, true);
  wire_.assign(size_ / 2, 0);
  TriggerGeometry(s, total_, pre_, post_);
  // A positive delay needs more samples than were asked for. With 3000 samples on 3 channels and a
  // delay of 50, post_ is 1500 scans and the total rises to 4500, so the run is not ready before
  // the delay has passed.
  if (uint64_t(post_) * c > total_) total_ = post_ * c;
  pre_countdown_ = pre_;
  pre_complete_ = pre_ == 0;
  // With no pre-trigger scans the auto-trigger's time runs from here; otherwise Deliver sets this
  // tick again when the countdown ends.
  pre_complete_tick_ = pk::tick_count();
  data_ready_ = std::make_unique<ps::semaphore>(0, 0x7FFFFFFF);
  reader_ = std::make_unique<StreamingCollection>(manager_, size_);
  reader_->SetChain(chain_.get());
  reader_->SetDataReadySemaphore(data_ready_.get());
  reader_->SetStopOnOverrun(true);
  reader_->SetHold(true);
  SetLastStatus(VESK_OK);
  try {
    // Set before the start so that the loop below can see the processor's thread clear it.
    finished_ = true;
    processor_.Start(this);
    const uint32_t begun = pk::tick_count();
    while (finished_ && pk::elapsed(begun, pk::tick_count()) < wait_limit_ms) pk::sleep_ms(0);
    reader_thread_.Start(reader_.get());
  } catch (const char*) {
    // A thread of the last run that never ended: this run does not start.
    reader_.reset();
    s_->status = VESK_OPERATION_FAILED;
    started_ = true;
    return;
  }
  const uint32_t start = pk::tick_count();
  // The unit is not told to send until the reader's thread has left its initial state.
  while (reader_->GetState() == StreamingCollection::made && pk::elapsed(start, pk::tick_count()) < wait_limit_ms)
    pk::sleep_ms(0);
  const uint8_t go = 0x0A;
  const VeskStatus st = commands_->Send(&go, 1);
  reader_->SetHold(false);
  if (st == VESK_OK) SetState(3, wait_limit_ms);
  s_->status = st;
  started_ = true;
}

// Handles at most one full transfer a call on the processor's thread. It returns early when there
// is no reader, when the reader has not begun and when nothing is full.
void EbblaStream::ProcessData(int, int, int) {
  if (!reader_ || !chain_) {
    pk::sleep_ms(10);
    return;
  }
  const int32_t rs = reader_->GetState();
  if (rs == StreamingCollection::made) return;
  // Ready is set so that a polling caller stops waiting; Ready and GetValues then hand it the
  // failure from the last status.
  if (rs == StreamingCollection::usb_error || reader_->GetError() > 1) {
    SetReady(true);
    SetLastStatus(VESK_NOT_RESPONDING);
    return;
  }
  if (chain_->GetReadState() != 1) {
    // Nothing full yet: wait for the reader's next buffer.
    data_ready_->wait(10);
    return;
  }
  // A finished single capture ignores further samples, but its buffers are still released below so
  // that the reader can go on filling them.
  if (!(done_ && run_.method == 0)) {
    SamplesFromWire(chain_->CurrentBuffer(), size_ / 2, wire_.data());
    ProcessSamples(wire_.data(), size_ / 2);
  }
  // The auto-trigger's time counts from the end of the pre-trigger scans and is checked once per
  // transfer. Deliver takes the request up at the next scan it tests.
  if (run_.trigger && run_.auto_trigger && !fired_ && pre_complete_ &&
      pk::elapsed(pre_complete_tick_, pk::tick_count()) >= run_.auto_ms)
    s_->auto_due = true;
  // The buffer is given back only now, after its samples have been copied to wire_.
  chain_->SetReadState(0);
  chain_->AdvanceRead();
}

// Keeps one scan in multiplier + 1. With 2 channels and a multiplier of 1, the samples a0 a1 b0 b1
// c0 leave a0 a1 for Deliver and c0 in carry_, and position_ stays at 1 for the next buffer.
void EbblaStream::ProcessSamples(const uint16_t* samples, uint32_t n) {
  const uint32_t c = run_.channels;
  const uint32_t m = run_.multiplier;
  // Decimation: after a retained scan the next m are dropped; a scan cut
  // by the buffer's end goes on in the next one.
  std::vector<uint16_t> scans;
  scans.reserve(n + c);
  scans.swap(carry_);
  for (uint32_t i = 0; i < n; ++i) {
    if (!dropping_) scans.push_back(samples[i]);
    // Dropped samples are counted as well; otherwise the scans after them would start on the wrong
    // channel.
    if (++position_ < c) continue;
    position_ = 0;
    if (dropping_) {
      if (--countdown_ == 0) dropping_ = false;
    } else if (m) {
      countdown_ = m;
      dropping_ = true;
    }
  }
  const uint32_t whole = uint32_t(scans.size() / c);
  carry_.assign(scans.begin() + size_t(whole) * c, scans.end());
  Deliver(scans.data(), whole);
}

// Puts whole scans into the ring and looks for the software trigger until it has fired. The scans
// are changed in place, as the trigger's mark is written into them before they are pushed.
void EbblaStream::Deliver(uint16_t* v, uint32_t frames) {
  const RunSettings& s = run_;
  const uint32_t c = s.channels;
  SampleRingBuffer* ring = Ring();
  if (!ring || frames == 0) return;
  const bool single = s.method == 0;
  auto push = [&](const uint16_t* from, uint32_t count) {
    // A single capture stops exactly at its total, even in the middle of a transfer.
    if (single) count = uint32_t(std::min<uint64_t>(count, total_ > collected_ ? total_ - collected_ : 0));
    if (!count) return;
    ring->PushValues(from, count);
    collected_ += count;
  };
  uint32_t frame = 0;
  if (s.trigger && !fired_) {
    const uint16_t pos = s.position;
    for (; frame < frames; ++frame) {
      // Scans within the countdown are not tested. With pre_ at 500 the 501st scan is the first
      // that can fire, so the trigger has its full 500 scans before it.
      if (pre_countdown_ > 0) {
        if (--pre_countdown_ == 0) {
          pre_complete_ = true;
          pre_complete_tick_ = pk::tick_count();
        }
        continue;
      }
      uint16_t& t = v[size_t(frame) * c + pos];
      const uint16_t x = t & 0x0FFF;
      bool fire = false;
      // The exchange uses up the request, so it fires once.
      if (s_->auto_due.exchange(false)) {
        fire = true;
      } else if (!s.falling) {
        // The signal must first be at or below the lower level and later reach the upper one. With
        // levels 1990 and 2000, the samples 1985, 1995, 2003 fire at 2003, while 1995, 2003 do
        // not, which keeps noise around one level from firing. The falling case is the mirror
        // image.
        if (x <= s.lower) {
          lower_seen_ = true;
          before_ = x;
        } else if (lower_seen_ && x >= s.upper) {
          upper_seen_ = fire = true;
        }
      } else {
        if (x >= s.upper) {
          upper_seen_ = true;
          before_ = x;
        } else if (upper_seen_ && x <= s.lower) {
          lower_seen_ = fire = true;
        }
      }
      if (fire) {
        t |= 0x8000;
        at_ = x;
        fired_ = true;
        // The second of the two flags is set only when the level itself fires, so this stays false
        // after an auto-trigger and TriggerTimeOffset then reports 0.
        level_fired_ = lower_seen_ && upper_seen_;
        break;
      }
    }
    if (!fired_) {
      ring->PushValues(v, frames * c);  // the newest pre-trigger scans stay
      // Taken from the ring and not summed up, since older scans drop out of it while the trigger
      // is awaited.
      collected_ = ring->Count();
    } else {
      ring->PushValues(v, frame * c);
      if (single) {
        // A single capture keeps only its pre-trigger window before the trigger.
        const uint32_t held = ring->Count(), keep = pre_ * c;
        // With 500 pre-trigger scans of 3 channels and 2400 values held, 900 are skipped. The
        // trigger scan then starts at index 1500, which is where CalibratedValues expects it.
        if (held > keep) {
          uint32_t drop = held - keep;
          ring->SkipValues(drop);
        }
      }
      // Has to be brought up to date before the push, which works out from it how many samples the
      // capture still lacks.
      collected_ = ring->Count();
      push(v + size_t(frame) * c, (frames - frame) * c);
    }
  } else {
    push(v, frames * c);
  }
  // Method 2 is ready with the first samples. The others need the total and, when triggered, the
  // trigger too, because pre-trigger scans alone can fill the total.
  const bool have = s.method == 2 ? collected_ > 0 : collected_ >= total_ && (!s.trigger || fired_);
  if (have) {
    SetReady(true);
    if (single) done_ = true;
  }
}

// The processor ends first, as it uses the reader and the chain; then the reader is stopped,
// joined and deleted, and only then is the unit told to stop.
void EbblaStream::Stop() {
  if (GetState() == 0 && !reader_) return;
  running_ = false;
  processor_.Join(wait_limit_ms);
  if (reader_) {
    reader_->Stop();
    const uint32_t start = pk::tick_count();
    while (reader_->GetState() != StreamingCollection::stopped && pk::elapsed(start, pk::tick_count()) < wait_limit_ms)
      pk::sleep_ms(1);
    reader_thread_.Join(wait_limit_ms);
    reader_.reset();
  }
  started_ = false;
  VeskStatus st = VESK_OK;
  if (GetState() != 0) {
    SetState(6, wait_limit_ms);
    const uint8_t stop = 0x1A;
    st = commands_->Send(&stop, 1);
    if (st == VESK_OK) {
      // The unit answers 3 once it has stopped; one that does not within
      // the limit is not responding.
      const uint32_t start = pk::tick_count();
      for (;;) {
        pk::sleep_ms(5);
        const uint8_t ask = 0x1B;
        uint8_t state = 0;
        if (commands_->Ask(&ask, 1, &state, 1) != VESK_OK) {
          st = VESK_NOT_RESPONDING;
          break;
        }
        // Only this answer sets the state to 0. After a failure it stays at 6, so a later Stop
        // sends the command again.
        if (state == 3) {
          SetState(0, wait_limit_ms);
          break;
        }
        if (pk::elapsed(start, pk::tick_count()) >= wait_limit_ms) {
          st = VESK_NOT_RESPONDING;
          break;
        }
      }
    }
  }
  ReleaseBuffers();
  s_->status = st;
  if (st == VESK_OK) SetLastStatus(VESK_OK);
}

// Call it only once the threads have ended. The ring is not touched, so samples can still be read
// after a stop.
void EbblaStream::ReleaseBuffers() {
  chain_.reset();
  wire_.clear();
}

VeskStatus EbblaStream::Ready(int16_t* ready) {
  *ready = IsReady() ? 1 : 0;
  return LastStatus();
}

VeskStatus EbblaStream::GetValues(uint16_t* values, uint32_t* count, uint16_t* overflow, int32_t* trigger) {
  if (LastStatus() == VESK_NOT_RESPONDING) return VESK_NOT_RESPONDING;
  return CalibratedValues(*this, *s_, pre_, values, count, overflow, trigger);
}

VeskStatus EbblaStream::TriggerTimeOffset(int64_t* ns) {
  *ns = 0;
  const RunSettings& s = run_;
  // Only a single capture fired by its level has a crossing between two known samples.
  if (s.method != 0 || !s.trigger || !fired_ || !level_fired_) return VESK_OK;
  const int32_t level = s.falling ? s.lower : s.upper;
  const int32_t a = at_, b = before_;
  if (a == b) return VESK_OK;
  // Linear interpolation between the two samples, counted from the trigger sample. For a rising
  // level of 2000, samples 1985 and 2005 and a scan time of 100 us it gives 100000 * -5 / 20 =
  // -25000 ns: the crossing came 25 us earlier.
  const double v = double(s.scan_time_us) * 1000.0 * (level - a) / (a - b);
  *ns = v >= -9.2e18 && v <= 9.2e18 ? int64_t(v) : std::numeric_limits<int64_t>::min();
  return VESK_OK;
}

}  // namespace usbebbla
