/*
 * Captures samples in two ways that share PrePost and end in the sample ring. A block step writes
 * one command, waits for the unit's reply, then fetches the values in a single transfer. A stream
 * step starts a processor and a reader thread; full buffers go from the chain through ProcessData,
 * Split and Deliver, which drop frames, look for the trigger and fill the ring. Frame position,
 * carried values and trigger state live in the object between buffers, so Collect resets them
 * before the threads start. In both modes Stop asks the unit to end before it sets state 0.
 */
#include "drivers/usb/telva/telva_modes.h"

#include <algorithm>
#include <cmath>

#include "platform/clock/clock.h"

namespace telva {

using namespace usblib;
namespace pk = platform::clock;
namespace ps = platform::sync;

// Divides each channel's share at the trigger, with delay as a percentage of that share. For 1000
// values over 4 channels per is 250, and a delay of -25 gives post = ceil(187.5) = 188 and pre =
// 62. From a delay of 0 upwards post is at least per, so pre is clamped to 0.
void PrePost(const TelvaUnitInfo& info, uint32_t total, uint32_t& pre, uint32_t& post, uint16_t& trigger_index) {
  const uint32_t c = std::max<uint32_t>(info.enabled_count, 1);
  const uint32_t per = total / c;
  post = per;
  trigger_index = 0;
  if (info.trigger_enabled) {
    post = uint32_t(std::ceil(double(post) * (double(info.delay) / 100.0 + 1.0)));
    // A frame holds enabled channels only, so the index counts the set mask bits below the trigger
    // channel: mask 0b1011 with channel 4 gives 2.
    for (int ch = 1; ch <= 16 && ch < info.trig_channel; ++ch)
      if (info.mask & (1u << (ch - 1))) ++trigger_index;
  }
  const int64_t p = int64_t(per) - int64_t(post);
  pre = uint32_t(std::clamp<int64_t>(p, 0, per));
}

// How long a stop or a step waits for the unit or the worker.
constexpr uint32_t wait_limit_ms = 5000;

// ---- block ----

TelvaBlock::TelvaBlock(OperationManager* m, TelvaUnitInfo* info, TelvaCommands* commands)
    : info_(info), auto_([this] { return uint32_t(info_->auto_ms); }, [this] { Force(); }) {
  SetOperationManager(m);
  SetOwner(info);
  SetCommandSet(commands);
}

TelvaBlock::~TelvaBlock() = default;

// Wide fields go high byte first, so a pre_ of 300 becomes 0x01, 0x2C. PrePost has to fill pre_,
// post_ and trigger_index_ beforehand, as Collect does; byte 10 counts the trigger channel from 1.
std::array<uint8_t, 11> TelvaBlock::Command() const {
  std::array<uint8_t, 11> c{};
  c[0] = 0x0D;
  c[1] = uint8_t(uint16_t(info_->level_b) >> 8);
  c[2] = uint8_t(info_->level_b);
  c[3] = uint8_t(uint16_t(info_->level_a) >> 8);
  c[4] = uint8_t(info_->level_a);
  c[5] = uint8_t(pre_ >> 8);
  c[6] = uint8_t(pre_);
  c[7] = uint8_t(post_ >> 8);
  c[8] = uint8_t(post_);
  c[9] = info_->trigger_enabled ? (info_->trigger_direction ? 0 : 1) : 0xFF;
  c[10] = uint8_t(std::max<int>(trigger_index_ + 1, 1));
  return c;
}

void TelvaBlock::Collect() {
  // Covers the whole step, because Stop waits for this flag to fall before it returns.
  collecting_ = true;
  SetState(0, wait_limit_ms);
  stop_requested_ = false;
  PrePost(*info_, total_, pre_, post_, trigger_index_);
  SetTriggerSets(pre_, post_);
  trigger_values_valid_ = false;
  const std::array<uint8_t, 11> c = Command();
  DebugOut("***Start Block collection bytes***\n");
  for (size_t i = 0; i < c.size(); ++i) DebugOut("%d: 0x%x\n", int(i), c[i]);
  DebugOut("***End Block collection bytes***\n");
  bool failed = !manager_->WriteCommand(c.data(), uint32_t(c.size()), false);
  if (failed) SetLastStatus(VESK_NOT_RESPONDING);
  SetState(3, wait_limit_ms);
  if (!failed) {
    const bool autotrig = info_->trigger_enabled && info_->trig_auto;
    // Armed only once the command is out. The read below holds this thread until the unit answers,
    // so a forced trigger has to come from auto_ meanwhile. Only the reply's arrival counts, not
    // its value.
    if (autotrig) auto_.Arm();
    uint8_t reply = 0;
    if (!manager_->ReadReply(&reply, 1, false)) {
      failed = true;
      SetLastStatus(VESK_NOT_RESPONDING);
    }
    if (autotrig) auto_.End();  // the auto-trigger's wait ends with the block
  }
  if (!stop_requested_ && !failed) {
    const uint8_t fetch[3] = {0x3B, uint8_t(total_ >> 8), uint8_t(total_)};
    std::vector<uint8_t> bytes(size_t(total_) * 2);
    if (info_->build.fetch_pause_before_ms) pk::sleep_ms(info_->build.fetch_pause_before_ms);
    const bool sent = manager_->WriteCommand(fetch, 3, false);
    if (sent && info_->build.fetch_pause_after_ms) pk::sleep_ms(info_->build.fetch_pause_after_ms);
    if (!sent || !manager_->ReadData(bytes.data(), uint32_t(bytes.size()), false)) {
      SetLastStatus(VESK_NOT_RESPONDING);
    } else if (!stop_requested_) {
      std::vector<uint16_t> v(total_);
      for (uint32_t i = 0; i < total_; ++i) v[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
      Ring()->PushValues(v.data(), total_);
      const uint32_t c_count = std::max<uint32_t>(info_->enabled_count, 1);
      if (info_->trigger_enabled && pre_ != 0) {
        // Frame pre_ is the first one after the trigger: with pre_ 62, 4 channels and
        // trigger_index_ 2, before is 246 and at is 250. A delay of -100 puts every whole frame
        // before the trigger, and at can then lie past the end, hence the bounds test.
        const size_t before = size_t(pre_ - 1) * c_count + trigger_index_;
        const size_t at = size_t(pre_) * c_count + trigger_index_;
        if (at < v.size()) SetTriggerValues(true, v[before] & 0x7FFF, v[at] & 0x7FFF, trigger_index_);
      } else {
        trigger_position_ = trigger_index_;
      }
    }
  }
  // A failed step counts as ready too, so a polling caller gets out of its loop and finds the last
  // status; a stopped step does not.
  SetReady(!stop_requested_);
  collecting_ = false;
}

void TelvaBlock::Force() {
  const uint8_t force[3] = {0x00, 0xFF, 0x00};
  if (!manager_->WriteCommand(force, 3, false, true)) SetLastStatus(VESK_NOT_RESPONDING);
}

void TelvaBlock::Stop() {
  // The flag goes up before the abort, because Collect must find it set when its read returns and
  // then skip the fetch. Ending auto_ next keeps a forced trigger from following the abort.
  stop_requested_ = true;
  auto_.End();
  const uint8_t abort[3] = {0xFF, 0xFF, 0xFF};
  SetLastStatus(manager_->WriteCommand(abort, 3, false, true) ? VESK_OK : VESK_NOT_RESPONDING);
  if (info_->build.abort_pause_ms) pk::sleep_ms(info_->build.abort_pause_ms);
  // A step that is still under way ends before another may start.
  const uint32_t start = pk::tick_count();
  while (collecting_ && pk::elapsed(start, pk::tick_count()) < wait_limit_ms) pk::sleep_ms(1);
  SetState(0, wait_limit_ms);
}

VeskStatus TelvaBlock::Ready(int16_t* ready) {
  *ready = IsReady() ? 1 : 0;
  return VESK_OK;
}

// ---- stream ----

TelvaStream::TelvaStream(OperationManager* m, TelvaUnitInfo* info, TelvaCommands* commands) : info_(info) {
  SetOperationManager(m);
  SetOwner(info);
  SetCommandSet(commands);
}

// In a destructor this resolves to the class's own Stop. It has to run before the members go,
// since the threads work with reader_, chain_ and data_ready_.
TelvaStream::~TelvaStream() { Stop(); }

void TelvaStream::Collect() {
  started_ = false;
  const uint32_t c = std::max<uint32_t>(info_->enabled_count, 1);
  const uint32_t timer = std::max<uint32_t>(info_->timer, 1);
  // Transfers of a size that has the unit read about 30 times a second at most.
  size_ = info_->transfer_step;
  // Counts transfers per second. With one channel, timer 180 and a transfer_step of 64 there are
  // 100000 values a second, and the size grows to 6464 bytes, where 100000 / 3232 gives 30. Growth
  // also ends once the size has passed 8192, whatever the rate is then.
  uint64_t rate = uint64_t(c) * 18000000ull / ((size_ / 2) * uint64_t(timer));
  while (rate > 30 && size_ <= 8192) {
    size_ += 64;
    rate = (uint64_t(c) * 18000000ull / timer) / (size_ / 2);
  }
  const uint32_t needed = total_ / (size_ / 2) + 1;
  const uint32_t count = needed + 10 > 100 ? needed + 10 : 100;
  chain_.reset();
  chain_ = std::make_unique<BufferChain>();
  for (uint32_t i = 0; i < count; ++i) {
    if (i + 1 < count)
      chain_->Append(new uint8_t[size_], size_, true);
    else
      chain_->AppendAfterCurrent(new uint8_t[size_], size_, true);
  }
  raw_.assign(size_t(size_) * 2, 0);
  data_ready_ = std::make_unique<ps::semaphore>(0, 0x7FFFFFFF);
  to_count_ = info_->method == 0;
  PrePost(*info_, total_, pre_, post_, trigger_index_);
  SetTriggerSets(pre_, post_);
  if (info_->trigger_enabled) {
    // A positive delay needs more than the channel's share: 1000 values over 2 channels with a
    // delay of 50 give post_ 750, so total_ grows to 1500.
    total_ = std::max(total_, c * post_);
    pre_countdown_ = pre_;
    fired_ = false;
    armed_ = false;
  }
  // pending_, position_ and the drop state start from zero together; otherwise the first value
  // would be taken for a channel in mid-frame.
  pending_.clear();
  countdown_ = 0;
  position_ = 0;
  dropping_ = false;
  delivered_ = 0;
  done_ = false;
  searching_ = false;
  info_->auto_expired = false;
  reader_ = std::make_unique<StreamingCollection>(manager_, size_);
  reader_->SetChain(chain_.get());
  reader_->SetDataReadySemaphore(data_ready_.get());
  reader_->SetStopOnOverrun(true);
  reader_->SetHold(true);
  try {
    // Nothing in this method clears finished_, so seeing it turn false shows that the processor
    // side has begun. Only then is the reader started, so filled buffers find someone to take
    // them.
    finished_ = true;
    processor_.Start(this);
    const uint32_t begun = pk::tick_count();
    while (finished_ && pk::elapsed(begun, pk::tick_count()) < wait_limit_ms) pk::sleep_ms(0);
    reader_thread_.Start(reader_.get());
  } catch (const char*) {
    // A thread of the last run that never ended: this run does not start.
    reader_.reset();
    SetLastStatus(VESK_OPERATION_FAILED);
    started_ = true;
    return;
  }
  const uint32_t start = pk::tick_count();
  while (reader_->GetState() == StreamingCollection::made && pk::elapsed(start, pk::tick_count()) < wait_limit_ms)
    pk::sleep_ms(0);
  DebugOut("Run Time : %ld\n", long(pk::tick_count()));
  const uint8_t go = 0x0A;
  if (manager_->WriteCommand(&go, 1, false)) {
    reader_->SetHold(false);
    SetState(3, wait_limit_ms);
  } else {
    SetLastStatus(VESK_NOT_RESPONDING);
    reader_->SetHold(false);
  }
  started_ = true;
}

void TelvaStream::ProcessData(int, int, int) {
  if (!reader_ || !data_ready_) {
    pk::sleep_ms(10);
    return;
  }
  const uint32_t wait = std::max<uint32_t>(uint32_t(uint64_t(size_ / 2) * info_->time_per_sample / 1000), 10);
  const uint16_t error = reader_->GetError();
  if (reader_->GetState() == StreamingCollection::usb_error || error > 1) {
    SetLastStatus(VESK_NOT_RESPONDING);
    return;
  }
  if (data_ready_->wait(wait) != ps::wait_result::signalled) return;
  if (chain_->GetReadState() != 1) {
    if (data_ready_->wait(wait) != ps::wait_result::signalled || chain_->GetReadState() != 1) return;
  }
  // After a single collection is done, buffers are still taken and handed back, only no longer
  // split, so the chain keeps moving.
  if (!(done_ && to_count_)) Split(chain_->CurrentBuffer(), size_);
  if (info_->trigger_enabled && info_->trig_auto && !fired_ && pre_countdown_ == 0 && searching_ &&
      pk::elapsed(search_start_, pk::tick_count()) >= info_->auto_ms)
    info_->auto_expired = true;
  chain_->SetReadState(0);
  chain_->AdvanceRead();
}

void TelvaStream::Split(const uint8_t* bytes, uint32_t n_bytes) {
  const uint32_t c = std::max<uint32_t>(info_->enabled_count, 1);
  const uint16_t mask = info_->variant == 4 ? 0xFFF : 0xFFC;
  const uint32_t n = n_bytes / 2;
  const uint32_t divider = info_->divider;
  // Decimation: keep one frame, drop the next `divider`; a frame cut by the
  // buffer's end goes on in the next buffer.
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t v = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (!dropping_) pending_.push_back(v);
    if (++position_ < c) continue;
    position_ = 0;
    if (dropping_) {
      if (--countdown_ == 0) dropping_ = false;
    } else if (divider) {
      countdown_ = divider;
      dropping_ = true;
    }
  }
  // With 3 channels and 32 values, 30 go on and 2 wait; the next 32 make 34, of which 33 go on.
  const uint32_t whole = uint32_t(pending_.size() / c) * c;
  Deliver(pending_.data(), whole);
  pending_.erase(pending_.begin(), pending_.begin() + whole);
  (void)mask;
}

void TelvaStream::Deliver(const uint16_t* values, uint32_t n) {
  const uint32_t c = std::max<uint32_t>(info_->enabled_count, 1);
  const uint16_t mask = info_->variant == 4 ? 0xFFF : 0xFFC;
  SampleRingBuffer* ring = Ring();
  if (!ring) return;
  auto push = [&](const uint16_t* from, uint32_t count) {
    if (to_count_) count = uint32_t(std::min<uint64_t>(count, total_ > delivered_ ? total_ - delivered_ : 0));
    if (!count) return;
    ring->PushValues(from, count);
    delivered_ += count;
  };
  uint32_t frame = 0;
  const uint32_t frames = n / c;
  if (info_->trigger_enabled && !fired_) {
    std::vector<uint16_t> copy(values, values + n);
    for (; frame < frames; ++frame) {
      if (pre_countdown_ > 0) {
        if (--pre_countdown_ == 0) {
          searching_ = true;
          search_start_ = pk::tick_count();
        }
        continue;
      }
      if (!searching_) {
        searching_ = true;
        search_start_ = pk::tick_count();
      }
      uint16_t& t = copy[size_t(frame) * c + trigger_index_];
      const uint16_t s = t & mask;
      bool fire = false;
      if (info_->auto_expired) {
        fire = true;
      } else if (!info_->trigger_direction) {
        // Two levels keep noise from firing. With level_b 1000 and level_a 1100, the samples 1050,
        // 990, 1080, 1105 arm at 990 and fire at 1105, with 1080 kept as the value before. armed_
        // lasts between calls, so a crossing may span two buffers.
        if (!armed_) {
          if (s <= info_->level_b) armed_ = true, trigger_before_ = s;
        } else if (s >= info_->level_a) {
          fire = true;
        } else {
          trigger_before_ = s;
        }
      } else {
        if (!armed_) {
          if (s >= info_->level_a) armed_ = true, trigger_before_ = s;
        } else if (s <= info_->level_b) {
          fire = true;
        } else {
          trigger_before_ = s;
        }
      }
      if (fire) {
        t |= 0x8000;
        trigger_after_ = s;
        trigger_seen_ = true;
        trigger_position_ = trigger_index_;
        trigger_values_valid_ = true;
        fired_ = true;
        break;
      }
    }
    if (!fired_) {
      ring->PushValues(copy.data(), frames * c);  // the ring keeps the newest
    } else {
      // The frames before the trigger go in as they are; in a single
      // collection at most `pre` of them stay.
      ring->PushValues(copy.data(), frame * c);
      if (to_count_) {
        const uint32_t held = ring->Count();
        const uint32_t keep = pre_ * c;
        // Drops the oldest values beyond the wanted pre-trigger part: with pre_ 62, 4 channels and
        // 400 values held, 248 stay and 152 are skipped.
        if (held > keep) {
          uint32_t drop = held - keep;
          ring->SkipValues(drop);
        }
        delivered_ = ring->Count();  // the values before the trigger count towards the total
      }
      push(copy.data() + size_t(frame) * c, (frames - frame) * c);
    }
  } else {
    push(values, frames * c);
  }
  // Method 2 is ready with its first values; the others need the full total and, with a trigger
  // enabled, the trigger as well.
  const bool have = info_->method == 2 ? delivered_ > 0
                                      : delivered_ >= total_ && (!info_->trigger_enabled || fired_);
  if (have) {
    SetReady(true);
    if (to_count_) done_ = true;
  }
}

void TelvaStream::Stop() {
  const bool idle = GetState() == 0;
  if (idle && !reader_) {
    SetLastStatus(VESK_OK);
    return;
  }
  // The processor ends first, because ProcessData uses reader_; the chain is released last, after
  // both joins.
  running_ = false;
  processor_.Join(wait_limit_ms);
  if (reader_) {
    reader_->Stop();
    reader_thread_.Join(wait_limit_ms);
    reader_.reset();
  }
  started_ = false;
  VeskStatus status = VESK_OK;
  if (!idle) {
    SetState(6, wait_limit_ms);
    const uint8_t stop = 0x1A;
    if (!manager_->WriteCommand(&stop, 1, false)) {
      status = VESK_NOT_RESPONDING;
    } else {
      pk::sleep_ms(5);
      // The unit answers 3 once it has stopped; one that does not answer
      // within the limit is not responding.
      const uint32_t start = pk::tick_count();
      for (;;) {
        const uint8_t ask = 0x1B;
        uint8_t state = 0;
        const bool ok = manager_->WriteCommand(&ask, 1, true) && manager_->ReadReply(&state, 1, true);
        if (ok) DebugOut("State: %d\n", state);
        // Only this answer brings the state to 0. After a failure it stays 6, so the next Stop
        // does not take the stream for idle and asks the unit again.
        if (ok && state == 3) {
          SetState(0, wait_limit_ms);
          break;
        }
        if (!ok || pk::elapsed(start, pk::tick_count()) >= 2000) {
          status = VESK_NOT_RESPONDING;
          break;
        }
        pk::sleep_ms(5);
      }
    }
  }
  SetLastStatus(status);
  ReleaseBuffers();
}

void TelvaStream::ReleaseBuffers() {
  chain_.reset();
  raw_.clear();
}

VeskStatus TelvaStream::Ready(int16_t* ready) {
  *ready = IsReady() ? 1 : 0;
  return VESK_OK;
}

}  // namespace telva
