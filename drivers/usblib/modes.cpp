#include "drivers/usblib/modes.h"

#include <algorithm>
#include <cmath>

#include "platform/clock/clock.h"
#include "platform/sync/sync.h"

namespace usblib {

namespace pk = platform::clock;
namespace ps = platform::sync;

// The most samples one ring is made for.
constexpr uint32_t max_ring_samples = 64u * 1024 * 1024;

// ---- ring ----

SampleRingBuffer::SampleRingBuffer(uint32_t n) : slots_(size_t(n) + 4, 0) {}

void SampleRingBuffer::PushValue(uint16_t v) {
  const uint32_t cap = Capacity();
  if (count_ == cap) {  // full: the oldest goes
    oldest_ = (oldest_ + 1) % cap;
    --count_;
  }
  slots_[(oldest_ + count_) % cap] = v;
  ++count_;
}

bool SampleRingBuffer::PushValues(const uint16_t* values, uint32_t n) {
  CriticalSectionGuard g(*this);
  if (!initialised_) return false;
  const uint32_t cap = Capacity();
  // The same as a push of each in turn, done in at most two copies: of
  // more than the ring holds only the last `cap` stay, and as many of the
  // oldest go as there is no room for.
  if (n >= cap) {
    values += n - cap;
    n = cap;
    oldest_ = 0;
    count_ = 0;
  }
  if (n > cap - count_) {
    const uint32_t drop = n - (cap - count_);
    oldest_ = (oldest_ + drop) % cap;
    count_ -= drop;
  }
  const uint32_t at = (oldest_ + count_) % cap;
  const uint32_t first = std::min(n, cap - at);
  std::copy(values, values + first, slots_.begin() + at);
  std::copy(values + first, values + n, slots_.begin());
  count_ += n;
  return true;
}

// Copies n samples from slot `from` on, in ring order.
static void copy_out(const std::vector<uint16_t>& slots, uint32_t from, uint32_t n, uint16_t* out) {
  const uint32_t cap = uint32_t(slots.size());
  const uint32_t first = std::min(n, cap - from);
  std::copy(slots.begin() + from, slots.begin() + from + first, out);
  std::copy(slots.begin(), slots.begin() + (n - first), out + first);
}

void SampleRingBuffer::PopOldest(uint16_t* values, uint32_t& n) {
  if (!Lock()) {
    n = 0;
    return;
  }
  n = std::min(n, count_);
  copy_out(slots_, oldest_, n, values);
  oldest_ = (oldest_ + n) % Capacity();
  count_ -= n;
  Unlock();
}

void SampleRingBuffer::CopyNewest(uint16_t* values, uint32_t& n) {
  if (!Lock()) {
    n = 0;
    return;
  }
  n = std::min(n, count_);
  copy_out(slots_, (oldest_ + count_ - n) % Capacity(), n, values);
  Unlock();
}

void SampleRingBuffer::SkipValues(uint32_t& n) {
  CriticalSectionGuard g(*this);
  n = std::min(n, count_);
  oldest_ = (oldest_ + n) % Capacity();
  count_ -= n;
}

void SampleRingBuffer::AdvanceRead() {
  uint32_t one = 1;
  SkipValues(one);
}

void SampleRingBuffer::Reset() {
  CriticalSectionGuard g(*this);
  oldest_ = 0;
  count_ = 0;
}

uint32_t SampleRingBuffer::Count() {
  CriticalSectionGuard g(*this);
  return count_;
}

// ---- modes ----

IMode::IMode(int32_t kind) : state_lock_(std::make_unique<ps::semaphore>(1, 1)), kind_(kind) {}

IMode::~IMode() = default;

VeskStatus IMode::AllocateBuffers(uint32_t n) {
  if (n == 0) return VESK_INVALID_PARAMETER;
  if (ring_ && ring_size_ != n) {
    ring_.reset();
    ring_size_ = 0;
  }
  if (ring_) {
    ring_->Reset();
  } else {
    try {
      if (n > max_ring_samples) throw std::bad_alloc();
      ring_ = std::make_unique<SampleRingBuffer>(n);
      ring_size_ = n;
    } catch (const std::bad_alloc&) {
      ring_size_ = 0;
      return VESK_MEMORY_FAIL;
    }
  }
  samples_collected_ = 0;
  ready_ = false;
  return VESK_OK;
}

bool IMode::SetState(uint16_t state, uint32_t timeout_ms) {
  if (state_lock_->wait(timeout_ms) != ps::wait_result::signalled) return false;
  state_ = state;
  state_lock_->release();
  return state_ == state;
}

VeskStatus IMode::ReadValues(uint16_t* values, uint32_t* count, uint16_t* overflow, int32_t* trigger) {
  if (!values || !count) return VESK_NULL_PARAMETER;
  if (last_status_ == VESK_NOT_RESPONDING) return VESK_NOT_RESPONDING;
  if (!ring_) return VESK_NO_SAMPLES_AVAILABLE;
  if (!owner_ || owner_->active_channels == 0 || owner_->active_channels > max_mode_channels)
    return VESK_INVALID_PARAMETER;
  const ModeSettings& o = *owner_;
  const uint32_t channels = o.active_channels;
  const uint64_t want64 = uint64_t(channels) * *count;
  const uint32_t want = want64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(want64);
  const uint32_t held = ring_->Count();
  uint32_t n = std::min(held - held % channels, want);
  if (o.method == 2)
    ring_->PopOldest(values, n);
  else
    ring_->CopyNewest(values, n);
  if (overflow) *overflow = 0;
  if (trigger) {
    *trigger = -1;
    if (o.method == 0 && o.trigger_enabled)
      *trigger = int32_t(channels * run_pre_trigger_ + trigger_position_);
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t c = o.channels[i % channels];
    if (c > max_mode_channels) c = 0;  // a channel without calibration reads uncorrected
    uint16_t raw = values[i];
    if (o.trigger_enabled && (raw & 0x8000)) {
      if (trigger) *trigger = int32_t(i);
      raw &= 0x7FFF;
    }
    const double g = (c ? o.gain[c] : 16384) / 16384.0;
    double v = (double(raw) + (c ? o.offset[c] : 0)) * g;
    // A value below zero stays zero through the 12-bit mask.
    if (v < 0) v = 0;
    if (o.variant != 4) v = double(int64_t(v) & 0xFFC);
    if (g < 1 && raw >= o.max_value) v = o.max_value;
    int64_t whole = int64_t(v);
    whole = std::clamp<int64_t>(whole, 0, o.max_value);
    values[i] = uint16_t(whole);
    // The mask has a bit for each of the channels 1 to 16.
    if (overflow && c >= 1 && c <= 16 && (whole == o.max_value || whole == 0)) *overflow |= uint16_t(1u << (c - 1));
  }
  *count = n / channels;
  return VESK_OK;
}

VeskStatus IMode::GetValues(uint16_t* values, double* times, uint32_t* count, uint16_t* overflow, int32_t* trigger) {
  if (!values || !count) return VESK_NULL_PARAMETER;
  if (*count == 0) return VESK_INVALID_PARAMETER;
  if (state_ == 7) return VESK_NOT_RESPONDING;
  const VeskStatus s = ReadValues(values, count, overflow, trigger);
  if (s == VESK_OK && times && owner_ && owner_->method == 0) {
    int64_t offset = 0;
    GetTriggerTimeOffset(&offset);
    const double interval = owner_->interval_us;
    const double pre_scale = owner_->times_in_us ? 1.0 : 1000.0;
    const double base = -(interval * pre_scale * run_pre_trigger_) - double(offset) / 1000.0;
    for (uint32_t i = 0; i < *count; ++i) times[i] = base + i * interval;
  }
  return s;
}

VeskStatus IMode::GetTriggerTimeOffset(int64_t* out) {
  if (!out) return VESK_NULL_PARAMETER;
  *out = 0;
  if (!owner_ || owner_->method != 0 || !owner_->trigger_enabled || !trigger_values_valid_ || !trigger_seen_)
    return VESK_OK;
  const int32_t threshold = owner_->trigger_direction ? owner_->threshold[1] : owner_->threshold[0];
  const int16_t d = int16_t(trigger_after_ - trigger_before_);
  if (d == 0) return VESK_OK;
  *out = int64_t(double(owner_->interval_us) * 1000.0 * (threshold - int32_t(trigger_after_)) / d);
  return VESK_OK;
}

uint32_t StreamingMode::Run() {
  running_ = true;
  finished_ = false;
  while (running_) {
    if (last_status_ != VESK_OK || pause_)
      pk::sleep_ms(50);
    else
      ProcessData(0, 0, 0);
  }
  finished_ = true;
  return 0;
}

// ---- buffer chain ----

BufferChain::~BufferChain() {
  while (first_) RemoveHead();
}

void BufferChain::Delete(BufferNode* n) {
  if (owns_buffers_) delete[] n->data;
  delete n;
}

BufferNode* BufferChain::Append(uint8_t* data, uint32_t size, bool owns_buffers) {
  std::lock_guard<std::mutex> g(m_);
  owns_buffers_ = owns_buffers;
  auto* n = new BufferNode;
  n->data = data;
  n->size = size;
  n->sequence = sequence_++;
  const bool ring = last_ && last_->next == first_;
  n->previous = last_;
  n->next = ring ? first_ : nullptr;
  if (last_) last_->next = n;
  if (ring) first_->previous = n;
  if (!first_) first_ = n;
  last_ = n;
  if (!write_) write_ = n;
  if (!read_) read_ = n;
  ++count_;
  return n;
}

BufferNode* BufferChain::AppendAfterCurrent(uint8_t* data, uint32_t size, bool owns_buffers) {
  BufferNode* n = Append(data, size, owns_buffers);
  std::lock_guard<std::mutex> g(m_);
  n->next = first_;
  first_->previous = n;
  return n;
}

void BufferChain::RemoveHead() {
  std::lock_guard<std::mutex> g(m_);
  BufferNode* n = first_;
  if (!n) return;
  BufferNode* next = n->next == n ? nullptr : n->next;
  const bool ring = last_->next == first_;
  if (ring && next) {
    last_->next = next;
    next->previous = last_;
  } else if (next) {
    next->previous = nullptr;
  }
  if (write_ == n) write_ = next;
  if (read_ == n) read_ = next;
  if (marked_ == n) marked_ = nullptr;
  first_ = next;
  if (!first_) last_ = nullptr;
  --count_;
  Delete(n);
}

uint8_t* BufferChain::CurrentBuffer() {
  std::lock_guard<std::mutex> g(m_);
  return read_ ? read_->data : nullptr;
}

bool BufferChain::AdvanceRead() {
  std::lock_guard<std::mutex> g(m_);
  if (!read_ || !read_->next) return false;
  read_ = read_->next;
  return true;
}

bool BufferChain::AdvanceWrite() {
  std::lock_guard<std::mutex> g(m_);
  if (!write_ || !write_->next) return false;
  write_ = write_->next;
  return true;
}

void BufferChain::SetReadState(int32_t s) {
  std::lock_guard<std::mutex> g(m_);
  if (read_) read_->state = s;
}
int32_t BufferChain::GetReadState() {
  std::lock_guard<std::mutex> g(m_);
  return read_ ? read_->state : -1;
}
void BufferChain::SetWriteState(int32_t s) {
  std::lock_guard<std::mutex> g(m_);
  if (write_) write_->state = s;
}
int32_t BufferChain::GetWriteState() {
  std::lock_guard<std::mutex> g(m_);
  return write_ ? write_->state : -1;
}
bool BufferChain::IsWriteMarked() {
  std::lock_guard<std::mutex> g(m_);
  return write_ && write_->mark;
}

void BufferChain::MarkHead(bool flag) {
  std::lock_guard<std::mutex> g(m_);
  if (marked_) marked_->mark = false;
  marked_ = last_;
  if (marked_) marked_->mark = flag;
}

void BufferChain::AdvanceMark() {
  std::lock_guard<std::mutex> g(m_);
  if (!marked_) return;
  marked_->mark = false;
  marked_ = marked_->next;
  if (marked_) marked_->mark = true;
}

// ---- streaming reader ----

StreamingCollection::StreamingCollection(OperationManager* manager, uint32_t read_length)
    : manager_(manager), read_length_(read_length) {}

int32_t StreamingCollection::GetState() {
  std::lock_guard<std::mutex> g(state_m_);
  return state_;
}
void StreamingCollection::SetState(int32_t s) {
  std::lock_guard<std::mutex> g(state_m_);
  state_ = s;
}
uint16_t StreamingCollection::GetError() {
  std::lock_guard<std::mutex> g(error_m_);
  return error_;
}
void StreamingCollection::SetError(uint16_t e) {
  std::lock_guard<std::mutex> g(error_m_);
  error_ = e;
}

uint32_t StreamingCollection::Run() {
  SetState(chain_ && manager_ ? running : chain_done);
  exit_ = false;
  buffers_read_ = 0;
  while (GetState() == running) {
    if (!chain_) {
      pk::sleep_ms(1);
      continue;
    }
    const int32_t ws = chain_->GetWriteState();
    if (stop_on_overrun_ && ws == 2) break;
    if (ws == 1 || chain_->IsWriteMarked()) {
      pk::sleep_ms(1);  // the mode has not processed it yet
      continue;
    }
    SetError(1);
    chain_->SetWriteState(0);
    while (hold_) pk::sleep_ms(0);
    BufferNode* node = chain_->WriteNode();
    const uint32_t length = std::min(read_length_, node->size);
    if (manager_->ReadData(node->data, length, false)) {
      chain_->SetWriteState(1);
      ++buffers_read_;
      if (data_ready_) data_ready_->release();
      if (!chain_->AdvanceWrite()) SetState(chain_done);
    } else {
      std::lock_guard<std::mutex> g(state_m_);
      if (state_ == running) {
        SetError(2);
        state_ = usb_error;
      }
    }
  }
  if (data_ready_) data_ready_->release();
  SetState(stopped);
  exit_ = true;
  return 1;
}

void StreamingCollection::Stop() {
  {
    std::lock_guard<std::mutex> g(state_m_);
    if (state_ == made)
      state_ = stopped;
    else if (state_ != stopped)
      state_ = stop_asked;
  }
  // The reader may wait on a read the unit will never finish: abort the
  // data pipe until the reader has left.
  UsbDevice* device = manager_ ? manager_->GetDevice() : nullptr;
  BulkOrInterruptEndpoint* data = device ? device->DataEndpoint() : nullptr;
  while (!exit_) {
    if (data) data->AbortPipe(device->GetDeviceIndex());
    pk::sleep_ms(1);
  }
}

}  // namespace usblib
