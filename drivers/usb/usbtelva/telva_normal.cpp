/*
 * Drives the older unit of the family: a worker thread opens it, serves state requests and turns
 * its isochronous byte stream into averaged frames in a ring buffer, while the public operations
 * run on the caller's thread. A caller puts a wanted state in requested_, and the worker answers
 * by setting state_ and clearing the request, both under stream_lock_; command_lock_ keeps each
 * command together with its reply. A collection needs SetInterval first, for the channel list and
 * the timing, then StartRun, and GetValues once Ready reports 1. The streamed bytes pass through
 * ReadStream to NormalFrames, which averages the readings of each slot, watches the trigger and
 * pushes whole frames into the ring.
 */
#include "drivers/usb/usbtelva/telva_normal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "drivers/usblib/exceptions.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "platform/trace/trace.h"
#include "platform/usb/kernel_driver.h"

namespace telva {

using namespace usblib;
namespace pk = platform::clock;
namespace pb = platform::bytes;
namespace kd = platform::usb::kernel;

// ---- EEPROM ----

uint16_t NormalEepromChecksum(const NormalEeprom& e) { return EepromChecksum(e.data(), 62); }
// The checksum covers bytes 0 to 61 and is stored in bytes 62 and 63, outside the range it sums,
// so sealing an image does not change its own checksum.
bool NormalEepromValid(const NormalEeprom& e) { return pb::get_u16(&e[62]) == NormalEepromChecksum(e); }
void SealNormalEeprom(NormalEeprom& e) { pb::put_u16(&e[62], NormalEepromChecksum(e)); }

// The image used when the unit's own cannot be read or fails its checksum. It is not sealed: bytes
// 62 and 63 stay zero until SealNormalEeprom is called on it. Byte 11 is 2, so NormalVariant gives
// 1 for it.
NormalEeprom DefaultNormalEeprom() {
  NormalEeprom e{};
  e[0] = 0xB4;
  pb::put_u16(&e[1], MakerVendorId());
  pb::put_u16(&e[3], platform::constants::usb_pid_telva_older);
  pb::put_u16(&e[5], 1);
  e[7] = 0;
  e[8] = 1;
  pb::put_u16(&e[9], 1);
  e[11] = 2;
  // Nine characters in a field of ten bytes, and below seven in a field of eight, so a zero is
  // left to end each text for FieldText.
  std::memcpy(&e[19], "DEFLT/000", 9);
  std::memcpy(&e[29], "01Jan01", 7);
  return e;  // zero from byte 37
}

uint8_t NormalVariant(const NormalEeprom& e) { return e[11] == 1 ? 2 : 1; }

namespace {
// The text of a field, up to its zero and never past the field.
std::string FieldText(const NormalEeprom& e, size_t at, size_t size) {
  size_t n = 0;
  while (n < size && e[at + n]) ++n;
  return std::string(reinterpret_cast<const char*>(&e[at]), n);
}
}  // namespace

// The codes run downwards: the highest channel has code 0 and each lower one adds 0x10. The
// channel must lie in 1 to normal_channels, which the callers check.
uint8_t MultiplexerCode(int channel) { return uint8_t((normal_channels - channel) * 0x10); }

// ---- timing ----

NormalTiming ChooseNormalTiming(uint32_t us, uint32_t n, uint32_t slots) {
  // Tries each reload value from the slowest rate up and keeps the one whose total time for n
  // values comes nearest to us. With 100 values in 1000 us on one slot, the fastest rate allowed
  // is 20000 per second (reload 65336), which gives oversampling 1 and 5000 us, so the caller gets
  // a longer time than it asked for.
  NormalTiming best;
  if (n == 0 || slots == 0) return best;
  // An integer division, so the limit is rounded down before it is compared. With 3 slots it is
  // 6666, a period of 200 counts would give 6666.67 and is refused, and the fastest period left is
  // 201 counts.
  const double limit = double(20000 / slots);
  double best_distance = -1;
  for (uint32_t r = 0; r < 65536; ++r) {
    const double rate = 4000000.0 / (double(65536 - r) * slots);
    // The rate grows with r, so once one is above the limit all later ones are too.
    if (rate > limit) break;
    // How many readings of each slot fit into one of the n values, rounded down. A result of 0 is
    // raised to 1 below, which is the case where the requested time is too short to be met.
    const double per_n = std::floor(std::floor(double(us) * rate / 1000000.0) / n);
    const double m = std::clamp(per_n, 1.0, 4294967295.0);
    const double achieved = std::min(std::floor(double(n) * 1000000.0 * m / rate), 4294967295.0);
    const double distance = std::fabs(achieved - double(us));
    // On equal distance the later r wins, that is the faster rate, with at least as many readings
    // in each average.
    if (best_distance < 0 || distance <= best_distance) {
      best_distance = distance;
      best.reload = uint16_t(r);
      best.oversampling = uint32_t(m);
      best.achieved_us = uint32_t(achieved);
    }
  }
  return best;
}

// The time of one frame in microseconds, from a count of 4 per microsecond. Reload 65336 with one
// slot and oversampling 1 gives 200 / 4 = 50 us, which agrees with the 5000 us that
// ChooseNormalTiming finds for 100 values.
double NormalFrameUs(const NormalTiming& t, uint32_t slots) {
  return double(t.oversampling) * slots * (65536.0 - t.reload) / 4.0;
}

// ---- frames ----

void NormalFrames::Start(const NormalRun& run, SampleRingBuffer* ring) {
  run_ = run;
  // At least one slot, because Process compares with slots - 1 and the sums need an entry. listed
  // is capped below so that EndFrame stays inside the sums.
  if (run_.slots == 0) run_.slots = 1;
  if (run_.oversampling == 0) run_.oversampling = 1;
  run_.listed = std::min(run_.listed, run_.slots);
  ring_ = ring;
  sum_.assign(run_.slots, 0);
  count_.assign(run_.slots, 0);
  have_last_ = have_previous_ = false;
  last_header_ = previous_header_ = 0;
  pre_left_ = run_.pre;
  // At least one frame after the trigger: EndFrame finishes a run when this count drops to 0, and
  // a count that began there would never finish it.
  post_left_ = std::max<uint32_t>(run_.post, 1);
  above_ = compared_ = fired_ = force_ = false;
  outcome_ = Outcome::running;
  frames_ = dropped_ = 0;
  out_.clear();
}

// Forgets the half-read reading and the half-filled frame after lost bytes. The trigger state and
// the counts of frames before and after it are kept, so the run goes on where it was.
void NormalFrames::Resynchronise() {
  have_last_ = have_previous_ = false;
  std::fill(sum_.begin(), sum_.end(), 0);
  std::fill(count_.begin(), count_.end(), 0);
}

void NormalFrames::ForceTrigger() { force_ = true; }

// Decodes readings of three bytes: an odd one with the slot, an odd one with the low seven bits,
// an even one with the high bits. 0x03, 0x0B, 0x06 means slot 1 and 3 * 128 + 5 = 389. The last
// two odd bytes are members, so a reading may be split between two calls. Once the outcome is
// done, further bytes are ignored.
NormalFrames::Outcome NormalFrames::Process(const uint8_t* bytes, size_t n) {
  if (outcome_ == Outcome::done) return outcome_;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    if (b & 1) {
      // Both kinds of odd byte look alike. Their meaning comes from their place before the even
      // byte: the nearer one is the low part of the value, the one before it names the slot.
      previous_header_ = last_header_;
      have_previous_ = have_last_;
      last_header_ = b;
      have_last_ = true;
      continue;
    }
    if (!have_previous_) continue;  // no slot named yet
    const uint32_t slot = previous_header_ >> 1;
    if (slot >= run_.slots) continue;
    sum_[slot] += uint32_t(b >> 1) * 128 + (last_header_ >> 1);
    ++count_[slot];
    // The last slot closes the frame. If a reading of another slot was lost, its average is still
    // right, since each sum is divided by its own count.
    if (slot == run_.slots - 1 && count_[slot] >= run_.oversampling) {
      if (EndFrame() == Outcome::done) return outcome_;
    }
  }
  return outcome_;
}

NormalFrames::Outcome NormalFrames::EndFrame() {
  // A frame that lacks a reading of a listed channel (the stream began or
  // lost bytes inside it) is dropped whole, so that every frame in the
  // ring holds one value of each listed channel in their order.
  bool whole = true;
  for (uint32_t s = 0; s < run_.listed; ++s) whole = whole && count_[s] > 0;
  const int t = run_.trigger_slot;
  const uint32_t trigger_average =
      t >= 0 && uint32_t(t) < run_.slots && count_[size_t(t)] ? sum_[size_t(t)] / count_[size_t(t)] : 0xFFFF;
  // The trigger average is taken before the sums are cleared, and the sums are cleared before the
  // early return, so a dropped frame leaves nothing behind for the next one.
  out_.clear();
  if (whole) {
    for (uint32_t s = 0; s < run_.listed; ++s) {
      uint32_t v = sum_[s] / count_[s];
      // Variant A gives up the two lowest bits of the average: 1023 becomes 1020. The trigger
      // compares the average before this step.
      if (run_.variant_a) v &= ~3u;
      out_.push_back(uint16_t(v));
    }
  }
  std::fill(sum_.begin(), sum_.end(), 0);
  std::fill(count_.begin(), count_.end(), 0);
  if (!whole) {
    ++dropped_;
    return outcome_;
  }
  ++frames_;
  // A value equal to the threshold counts as below. With threshold 1000 and a rising trigger, 1000
  // followed by 1001 fires.
  const bool above = trigger_average > run_.threshold;
  // The first pre frames cannot fire the trigger, not even a forced one, but they still update
  // above_, so the first frame that may fire has a neighbour to compare with.
  if (pre_left_ > 0) {
    --pre_left_;
  } else if (!fired_) {
    bool fire = force_ || !run_.trigger_on;
    if (!fire && compared_) fire = run_.falling ? (above_ && !above) : (!above_ && above);
    if (fire) {
      fired_ = true;
      // A streaming collection keeps only the frames before the trigger
      // that it promised.
      if (run_.method == 2 && ring_) {
        uint32_t keep = run_.pre * run_.listed, have = ring_->Count();
        if (have > keep) {
          uint32_t drop = have - keep;
          ring_->SkipValues(drop);
        }
      }
    }
  }
  above_ = above;
  compared_ = true;
  // The frame that fires is itself the first one counted after the trigger, so post = 1 ends the
  // run on it. Method 0 stops there; the others report collected and keep filling the ring.
  if (fired_ && post_left_ > 0 && --post_left_ == 0)
    outcome_ = run_.method == 0 ? Outcome::done : Outcome::collected;
  // Pushed after the trimming above, so the trigger frame is not counted among the frames before
  // it, and before the return, so the ring already holds the last frame when the outcome is seen.
  if (ring_) ring_->PushValues(out_.data(), uint32_t(out_.size()));
  return outcome_;
}

// ---- the unit ----

namespace {
constexpr uint32_t state_wait_ms = 5000;   // a handshake the worker does not confirm fails
constexpr uint32_t set_up_wait_ms = 20000; // the worker's own set-up, every step of it bounded
constexpr uint32_t packet_size = 100, packet_count = 400;

bool Gone(uint32_t error) { return error == kd::error_device_not_connected || error == kd::error_invalid_handle; }

// Whether the unit left the bus, after a request of the stream failed with
// `error`: a failure that does not say so is asked again of the frame
// number, which only a unit that is gone does not give.
bool UnitGone(IsocEndpoint& iso, uint32_t error) {
  if (Gone(error)) return true;
  if (error == 0) return false;
  // Cleared first, so that the error read below belongs to this request and not to an earlier one.
  kd::set_last_error(0);
  iso.GetFrameNumber();
  return Gone(kd::last_error());
}
}  // namespace

TelvaNormal::TelvaNormal() {
  try {
    worker_.Start(this);
  } catch (...) {
    failed_ = true;
    return;
  }
  const uint32_t start = pk::tick_count();
  std::unique_lock<std::mutex> l(stream_lock_);
  // Waits for the worker to settle opened_ or failed_. The short wait is repeated so that a worker
  // that ended without a notification is noticed too.
  while (!opened_ && !failed_ && worker_.IsRunning()) {
    if (pk::elapsed(start, pk::tick_count()) > set_up_wait_ms) {
      running_ = false;  // too late: a set-up that still ends counts for nothing
      break;
    }
    changed_.wait_for(l, std::chrono::milliseconds(5));
  }
}

TelvaNormal::~TelvaNormal() {
  if (opened_) {
    // These need a running worker and an open device, so they come before running_ is cleared.
    SetWorkerState(idle);
    SetLed(0);
  }
  {
    std::lock_guard<std::mutex> g(stream_lock_);
    running_ = false;
    changed_.notify_all();
  }
  if (!worker_.Join(1000)) {
    // A worker still inside a transfer: its pipes are aborted so that it
    // comes out, and it ends before the device goes.
    if (device_)
      for (Endpoint* e : {static_cast<Endpoint*>(device_->IsocInEndpoint()),
                          static_cast<Endpoint*>(device_->CommandEndpoint()),
                          static_cast<Endpoint*>(device_->ReplyEndpoint())})
        if (e) e->AbortPipe(own_handle_index);
    worker_.Join(platform::sync::infinite);
  }
  if (device_) device_->Close();
  device_.reset();
}

int TelvaNormal::Requested() {
  std::lock_guard<std::mutex> g(stream_lock_);
  return requested_;
}

// The worker takes a state of its own accord.
void TelvaNormal::Become(int state) {
  std::lock_guard<std::mutex> g(stream_lock_);
  state_ = state;
  changed_.notify_all();
}

// The worker takes a state and, with it, the request it served.
void TelvaNormal::Report(int state) {
  std::lock_guard<std::mutex> g(stream_lock_);
  state_ = state;
  requested_ = no_request;
  changed_.notify_all();
}

// Asks the worker for a state and waits until the request is cleared. Clearing it does not mean
// consent: the worker may have taken another state, so state_ is compared at the end. Asking for
// done while idle, for instance, leaves the worker idle and returns VESK_NOT_RESPONDING. Must not
// be called on the worker itself, which would wait for its own answer.
VeskStatus TelvaNormal::SetWorkerState(int state) {
  std::unique_lock<std::mutex> l(stream_lock_);
  if (!opened_ || !worker_.IsRunning()) return VESK_NOT_RESPONDING;
  requested_ = state;
  changed_.notify_all();
  const uint32_t start = pk::tick_count();
  while (requested_ != no_request) {
    if (!worker_.IsRunning() || pk::elapsed(start, pk::tick_count()) > state_wait_ms) {
      requested_ = no_request;  // withdrawn, so that it is not served late
      return VESK_NOT_RESPONDING;
    }
    changed_.wait_for(l, std::chrono::milliseconds(5));
  }
  return state_ == state ? VESK_OK : VESK_NOT_RESPONDING;
}

// Sends a command and, when reply_n is not 0, reads its reply. The lock spans both, because the
// worker and the callers use the same pipes and could otherwise take each other's replies. A short
// transfer or an exception counts as failure.
bool TelvaNormal::Command(const uint8_t* bytes, uint32_t n, uint8_t* reply, uint32_t reply_n) {
  std::lock_guard<std::mutex> g(command_lock_);
  if (!device_) return false;
  BulkOrInterruptEndpoint* out = device_->CommandEndpoint();
  BulkOrInterruptEndpoint* in = device_->ReplyEndpoint();
  try {
    std::vector<uint8_t> c(bytes, bytes + n);
    if (!out || out->Transfer(c.data(), n, false, false) != n) return false;
    if (reply_n && (!in || in->Transfer(reply, reply_n, false, false) != reply_n)) return false;
  } catch (...) {
    return false;
  }
  return true;
}

bool TelvaNormal::Single(uint8_t code, uint16_t& value) {
  // The same layout as the start command in StartCollecting: the outputs in byte 4, the number of
  // slots in byte 5 and the slot codes from byte 6.
  uint8_t c[17] = {0x02, 0x00, 0x00, 0x00, outputs_, 0x01, code};
  uint8_t r[3] = {};
  if (!Command(c, sizeof c, r, sizeof r)) return false;
  // The value comes in the seven-bit parts that the stream uses, so bytes 0x0B and 0x06 at r[1]
  // and r[2] give 389.
  value = uint16_t((r[2] / 2) * 128 + r[1] / 2);
  return true;
}

bool TelvaNormal::ReadEepromImage(NormalEeprom& e) {
  const uint8_t c = 0x04;
  return Command(&c, 1, e.data(), uint32_t(e.size()));
}

// Opens the unit by itself, apart from any TelvaNormal, and closes it again even when a transfer
// throws. A unit counts as present when it answers both commands and its EEPROM passes the
// checksum, which is stricter than SetUp, where a bad image is replaced by the default.
bool ProbeNormalUnit() {
  VeskUsbDevice probe;
  if (!probe.OpenProduct(platform::constants::usb_pid_telva_older, 0)) return false;
  BulkOrInterruptEndpoint* out = probe.CommandEndpoint();
  BulkOrInterruptEndpoint* in = probe.ReplyEndpoint();
  NormalEeprom e{};
  bool ok = out && in;
  try {
    uint8_t read = 0x04, led[2] = {0x05, 1}, lit = 0;
    ok = ok && out->Transfer(&read, 1, false, false) == 1 &&
         in->Transfer(e.data(), uint32_t(e.size()), false, false) == e.size();
    ok = ok && out->Transfer(led, 2, false, false) == 2 && in->Transfer(&lit, 1, false, false) == 1;
  } catch (...) {
    ok = false;
  }
  probe.Close();
  return ok && NormalEepromValid(e);
}

// ---- the worker ----

bool TelvaNormal::SetUp() {
  device_ = std::make_unique<VeskUsbDevice>();
  if (!device_->OpenProduct(platform::constants::usb_pid_telva_older, 0)) return false;
  if (!device_->CommandEndpoint() || !device_->ReplyEndpoint() || !device_->IsocInEndpoint()) return false;
  pk::sleep_ms(200);
  // Switches the LED off and on four times and ends with it on. With the pauses this takes at
  // least 550 ms, which the constructor waits for.
  for (int i = 0; i < 8; ++i) {
    if (i) pk::sleep_ms(50);
    const uint8_t c[2] = {0x05, uint8_t(i & 1)};
    uint8_t r = 0;
    if (!Command(c, 2, &r, 1)) return false;  // a unit that does not answer is not set up
  }
  // The handle is the device index plus one, so index 0 gives handle 1.
  SetHandle(uint16_t(device_->GetDeviceIndex() + 1));
  device_->GetDriverVersion(&driver_version_);
  NormalEeprom e{};
  if (ReadEepromImage(e) && NormalEepromValid(e)) {
    eeprom_ = e;
  } else {
    eeprom_ = DefaultNormalEeprom();
  }
  variant_ = NormalVariant(eeprom_);
  return true;
}

// The worker's thread: set-up, then service until running_ is cleared or something throws. The
// result of the set-up is published under the lock, and opened_ is set only if the constructor has
// not given up meanwhile.
uint32_t TelvaNormal::Run() {
  bool ok = false;
  try {
    ok = SetUp();
  } catch (...) {
    ok = false;
  }
  {
    std::lock_guard<std::mutex> g(stream_lock_);
    state_ = idle;
    requested_ = no_request;
    if (ok && running_) opened_ = true;
    else failed_ = true;
    changed_.notify_all();
  }
  if (!ok) return 1;
  try {
    Serve();
  } catch (...) {
    platform::trace::line("usbtelva: the older unit's worker ended on a failure");
  }
  // Sent on each way out of Serve, so that the unit does not go on streaming after its reader has
  // ended.
  const uint8_t stop = 0x00;
  Command(&stop, 1);
  StopStream();
  Become(idle);
  return 0;
}

// Requests are looked at between two reads, so one is served after at most the transfer in
// progress. A collected run is still read, because methods 1 and 2 go on filling the ring until a
// request ends them.
void TelvaNormal::Serve() {
  while (running_) {
    const int request = Requested();
    const int state = state_;
    if (state == collecting || state == collected) {
      if (request == idle || request == done) {
        StopStream();
        Report(request);
      } else if (request == collecting) {
        StopStream();
        StartCollecting();
      } else if (request != no_request) {
        // A request that has no meaning here is cleared with the state unchanged, so that its
        // caller stops waiting.
        Report(state);
      } else {
        ReadStream();
      }
      continue;
    }
    if (request == no_request) {
      std::unique_lock<std::mutex> l(stream_lock_);
      changed_.wait_for(l, std::chrono::milliseconds(20), [&] { return requested_ != no_request || !running_; });
      continue;
    }
    if (state == lost) {
      Report(lost);  // nothing more comes from a unit that left
    } else if (request == collecting) {
      // From idle or done a new run may start; done can be asked for again and stays, and other
      // requests lead to idle. A lost unit stays lost.
      StartCollecting();
    } else if (state == done && request == done) {
      Report(done);
    } else {
      Report(idle);
    }
  }
}

void TelvaNormal::StopStream() {
  IsocEndpoint* iso = device_ ? device_->IsocInEndpoint() : nullptr;
  if (iso && iso->IsStreaming()) iso->StopStream();
  stream_buffer_.clear();
  stream_buffer_.shrink_to_fit();
}

void TelvaNormal::StartCollecting() {
  IsocEndpoint* iso = device_->IsocInEndpoint();
  // The unit may still stream the collection before (one that ended by
  // itself sent no stop): it stops, and what it sent until then is read
  // and dropped, so that no byte of it joins the new frames.
  const uint8_t stop = 0x00;
  // The order matters: stop, open the stream, read one buffer of leftovers, then send the start
  // command. The stream is already open when the unit starts, so its first readings have somewhere
  // to go.
  Command(&stop, 1);
  kd::set_last_error(0);
  if (!iso->StartStream(packet_size, packet_count, 1, 2)) {
    Report(UnitGone(*iso, kd::last_error()) ? lost : idle);
    return;
  }
  stream_buffer_.assign(iso->GetStreamBufferSize(), 0);
  try {
    iso->Transfer(stream_buffer_.data(), uint32_t(stream_buffer_.size()), false, false);
  } catch (const char*) {
    // a spoilt frame among the dropped ones
  }
  uint8_t c[17] = {0x01, 0x00, uint8_t(timing_.reload), uint8_t(timing_.reload >> 8), outputs_,
                   uint8_t(slot_codes_.size())};
  // Six bytes of header and room for 11 codes fill the 17 bytes. SetInterval refuses repeated
  // channels, which bounds the list.
  for (size_t i = 0; i < slot_codes_.size() && i < 11; ++i) c[6 + i] = slot_codes_[i];
  kd::set_last_error(0);
  if (!Command(c, sizeof c)) {
    const bool gone = UnitGone(*iso, kd::last_error());
    StopStream();
    Report(gone ? lost : idle);
    return;
  }
  NormalRun run;
  run.slots = uint32_t(slot_codes_.size());
  run.listed = listed_;
  run.trigger_slot = trigger_on_ ? trigger_slot_ : -1;
  run.oversampling = timing_.oversampling;
  run.variant_a = variant_ != 2;
  run.method = method_;
  run.trigger_on = trigger_on_;
  run.falling = falling_;
  run.threshold = threshold_;
  const double n = count_;
  // The delay is a percentage of the run. With 1000 values and a delay of -50, 500 frames follow
  // the trigger and 503 precede it; with a delay of 0 it is 1000 and the minimum of 5. pre is
  // worked out from the unclamped post.
  if (trigger_on_) {
    const double post = std::floor((double(delay_) + 100.0) * n / 100.0);
    run.post = uint32_t(std::clamp(post, 1.0, 4294967295.0));
    run.pre = uint32_t(std::clamp(n - post + 3.0, 5.0, 4294967295.0));
  } else {
    run.post = count_;
    run.pre = 5;
  }
  // A streaming run reports collected 10 frames after its trigger, whatever count and delay say;
  // pre keeps the value from above.
  if (method_ == 2) run.post = 10;
  frames_.Start(run, ring_.get());
  // The start for the automatic trigger's time, taken after the unit was told to start.
  start_frame_ = iso->GetFrameNumber();
  // The worker's own copy: a caller may set the trigger again meanwhile.
  auto_due_ = trigger_on_ && auto_trigger_;
  auto_frames_ = auto_ms_;
  Report(collecting);
}

// Reads one buffer and passes it on. Only a const char* exception is handled here; others leave
// Serve and end the worker.
void TelvaNormal::ReadStream() {
  IsocEndpoint* iso = device_->IsocInEndpoint();
  uint32_t got = 0;
  kd::set_last_error(0);
  try {
    got = iso->Transfer(stream_buffer_.data(), uint32_t(stream_buffer_.size()), false, false);
  } catch (const char* text) {
    // A packet claimed more bytes than it can hold: the transfer is lost,
    // and the bytes after it start afresh.
    platform::trace::linef("usbtelva: %s", text ? text : "iso transfer failed");
    last_status_ = IsoLengthException().GetStatus();
    frames_.Resynchronise();
    return;
  }
  if (got == 0) {
    if (UnitGone(*iso, kd::last_error())) {
      StopStream();
      Become(lost);
      return;
    }
  } else {
    const NormalFrames::Outcome o = frames_.Process(stream_buffer_.data(), got);
    if (o == NormalFrames::Outcome::done) {
      StopStream();
      Become(done);
      return;
    }
    // The outcome stays collected for each later buffer, so the state is announced just once.
    if (o == NormalFrames::Outcome::collected && state_ == collecting) {
      Become(collected);
    }
  }
  if (auto_due_) {
    const uint32_t now = iso->GetFrameNumber();
    // Frames of a USB 1.1 bus last 1 ms, so the frame number serves as a millisecond clock. The
    // difference is taken as a signed number and survives a wrap: from 0xFFFFFFF0 to 0x10 is 32.
    if (int32_t(now - start_frame_) > int32_t(auto_frames_)) {
      frames_.ForceTrigger();
      auto_due_ = false;
    }
  }
  if (got == 0) pk::sleep_ms(2);
}

// ---- operations ----

VeskStatus TelvaNormal::SetInterval(uint32_t* us, uint32_t n, const int16_t* channels, int16_t c) {
  if (!us) return Done(VESK_NULL_PARAMETER);
  if (!channels || c < 1 || c > normal_channels) return Done(VESK_INVALID_CHANNEL);
  // One bit for each channel seen. All checks come before the first change, so a refused call
  // leaves the earlier list and timing in force.
  uint32_t seen = 0;
  for (int i = 0; i < c; ++i) {
    const int16_t ch = channels[i];
    // A channel listed twice would also make the start command longer than it is.
    if (ch < 1 || ch > normal_channels || (seen & (1u << ch))) return Done(VESK_INVALID_CHANNEL);
    seen |= 1u << ch;
  }
  if (n == 0) return Done(VESK_INVALID_PARAMETER);
  slot_codes_.clear();
  trigger_slot_ = -1;
  for (int i = 0; i < c; ++i) {
    slot_codes_.push_back(MultiplexerCode(channels[i]));
    if (trigger_on_ && channels[i] == int16_t(trigger_channel_) && trigger_slot_ < 0) trigger_slot_ = i;
  }
  listed_ = uint32_t(c);
  // A trigger channel outside the list gets a slot of its own at the end. Channels 1 and 2 with a
  // trigger on 3 make three slots but listed_ = 2: the third is converted and compared but not
  // stored, and it slows the timing, which is chosen for all three.
  if (trigger_on_ && trigger_slot_ < 0) {
    trigger_slot_ = int(slot_codes_.size());
    slot_codes_.push_back(MultiplexerCode(trigger_channel_));
  }
  timing_ = ChooseNormalTiming(*us, n, uint32_t(slot_codes_.size()));
  *us = timing_.achieved_us;
  return Done(VESK_OK);
}

VeskStatus TelvaNormal::SetTrigger(uint16_t enabled, uint16_t auto_trigger, uint16_t auto_ms, uint16_t channel,
                                   uint16_t direction, uint16_t threshold, uint16_t, float delay) {
  // Switching the trigger off keeps its other settings. Neither path touches the slot list, so a
  // trigger on an unlisted channel must be set before SetInterval to get its slot.
  if (!enabled) {
    trigger_on_ = false;
    return Done(VESK_OK);
  }
  if (channel < 1 || channel > normal_channels) return Done(VESK_INVALID_CHANNEL);
  trigger_on_ = true;
  auto_trigger_ = auto_trigger != 0;
  auto_ms_ = auto_ms;
  trigger_channel_ = channel;
  falling_ = direction != 0;
  threshold_ = threshold;
  // A delay that is no finite number becomes 0, because StartCollecting computes frame counts from
  // it.
  delay_ = std::isfinite(delay) ? delay : 0.0f;
  return Done(VESK_OK);
}

VeskStatus TelvaNormal::StartRun(uint32_t count, int32_t method) {
  if (method < 0 || method > 2 || count < 1 || count > max_values) return Done(VESK_INVALID_PARAMETER);
  if (listed_ == 0) return Done(VESK_INVALID_CHANNEL);
  // The trigger watches a slot of the channel list (a trigger set after
  // the list has its slot only when its channel is listed).
  int trigger = -1;
  if (trigger_on_) {
    const uint8_t code = MultiplexerCode(trigger_channel_);
    for (size_t i = 0; i < slot_codes_.size() && trigger < 0; ++i)
      if (slot_codes_[i] == code) trigger = int(i);
    if (trigger < 0) return Done(VESK_INVALID_TRIGGER_CHANNEL);
  }
  // The worker must be idle before the ring and the run's settings change, since it fills that
  // ring while collecting.
  VeskStatus s = SetWorkerState(idle);
  if (s != VESK_OK) return Done(s);
  trigger_slot_ = trigger;
  method_ = method;
  count_ = count;
  // Room for the run's values and at least 4, in whole frames, so that a
  // full ring drops whole frames.
  const uint32_t wanted = std::max<uint32_t>(count * listed_, 4);
  // Rounded up to a multiple of the listed channels: 100 values of 3 channels need 300 + 4, which
  // becomes 306. An existing ring is kept only if it is large enough and also divides into whole
  // frames.
  const uint32_t capacity = (wanted + 4 + listed_ - 1) / listed_ * listed_;
  try {
    if (ring_ && ring_->Capacity() >= capacity && ring_->Capacity() % listed_ == 0) {
      ring_->Reset();
    } else {
      ring_.reset();
      ring_ = std::make_unique<SampleRingBuffer>(capacity - 4);
    }
  } catch (const std::bad_alloc&) {
    ring_.reset();
    return Done(VESK_MEMORY_FAIL);
  }
  // The frame width of what the ring holds. It is kept apart from listed_, which a later
  // SetInterval may change before the values are read.
  ring_values_ = listed_;
  return Done(SetWorkerState(collecting));
}

VeskStatus TelvaNormal::Ready(int16_t* ready) {
  if (!ready) return Done(VESK_NULL_PARAMETER);
  const int s = state_;
  *ready = int16_t(s == collected || s == done ? 1 : 0);
  return Done(VESK_OK);
}

VeskStatus TelvaNormal::StopRun() {
  VeskStatus s = SetWorkerState(idle);
  const uint8_t stop = 0x00;
  if (!Command(&stop, 1) && s == VESK_OK) s = VESK_NOT_RESPONDING;
  return Done(s);
}

VeskStatus TelvaNormal::GetValues(double* times, uint16_t* values, uint32_t* count, uint16_t*, int32_t*) {
  if (!values || !count) return Done(VESK_INVALID_PARAMETER);
  if (*count == 0) return Done(VESK_INVALID_PARAMETER);
  if (!ring_ || ring_values_ == 0) return Done(VESK_NO_SAMPLES_AVAILABLE);
  const uint32_t per = ring_values_;
  if (state_ == lost) return Done(VESK_NOT_RESPONDING);
  // Computed in 64 bits, because the caller's count times the channels may not fit in 32.
  const uint64_t asked = uint64_t(*count) * per;
  uint32_t n = uint32_t(std::min<uint64_t>(asked, ring_->Capacity()));
  if (method_ == 2) {
    // Cut to whole frames, so that the next read starts again with the first channel.
    n -= n % per;
    ring_->PopOldest(values, n);
  } else {
    // Reading during a collection ends it early: the worker is brought to done, so nothing is
    // added while the newest values are copied.
    if (state_ == collecting) {
      const VeskStatus s = SetWorkerState(done);
      if (s != VESK_OK) return Done(s);
    }
    n -= n % per;
    ring_->CopyNewest(values, n);
    if (method_ == 0) {
      const VeskStatus s = SetWorkerState(idle);
      if (s != VESK_OK) return Done(s);
    }
  }
  const uint32_t frames = n / per;
  if (times) {
    const double f = NormalFrameUs(timing_, uint32_t(slot_codes_.size()));
    // The first time is the delay's share of the run, negative for frames before the trigger: 1000
    // values, a delay of -50 and 50 us per frame start at -25000 us. Both parts are cut to whole
    // microseconds, so frames of 150.75 us without a trigger fall at 0, 150 and 301.
    const double g = trigger_on_ ? std::trunc(double(count_) * delay_ / 100.0) : 0.0;
    for (uint32_t i = 0; i < frames; ++i) times[i] = std::trunc(g * f) + std::trunc(f * i);
  }
  *count = frames;
  return Done(VESK_OK);
}

VeskStatus TelvaNormal::GetSingle(int16_t channel, int16_t* value) {
  if (!value) return Done(VESK_INVALID_PARAMETER);
  if (channel < 1 || channel > normal_channels) return Done(VESK_INVALID_CHANNEL);
  // A single reading needs the unit at rest, so a run in progress or a finished one not yet
  // cleared is ended first.
  if (state_ != idle) {
    const VeskStatus s = StopRun();
    if (s != VESK_OK) return Done(s);
  }
  uint16_t v = 0;
  if (!Single(MultiplexerCode(channel), v)) return Done(VESK_NOT_RESPONDING);
  *value = int16_t(v);
  return Done(VESK_OK);
}

VeskStatus TelvaNormal::SetDo(int16_t state, int16_t output) {
  // outputs_ remembers all eight lines, one bit each, and also travels in the start and
  // single-reading commands, so a later run does not reset what was set here.
  if (output < 0 || output > 7) return Done(VESK_INVALID_PARAMETER);
  if (state)
    outputs_ |= uint8_t(1u << output);
  else
    outputs_ &= uint8_t(~(1u << output));
  const uint8_t c[2] = {0x06, outputs_};
  if (!Command(c, 2)) return Done(VESK_NOT_RESPONDING);
  uint16_t v = 0;
  // While idle, a reading of channel 1 follows, whose command carries the outputs again. Its value
  // is dropped, but its failure fails the call. During a run this is left out.
  if (state_ == idle && !Single(MultiplexerCode(1), v)) return Done(VESK_NOT_RESPONDING);
  return Done(VESK_OK);
}

VeskStatus TelvaNormal::SetLed(int16_t state) {
  const uint8_t c[2] = {0x05, uint8_t(state ? 1 : 0)};
  uint8_t r = 0;
  if (!Command(c, 2, &r, 1) || r != 1) return Done(VESK_NOT_RESPONDING);
  return Done(VESK_OK);
}

VeskStatus TelvaNormal::MaxValue(int16_t* max_value) {
  if (max_value) *max_value = int16_t(normal_full_scale);
  return Done(VESK_OK);
}

// Returns 1 or 0, not a status. The bytes reach the caller even when the checksum is wrong, but
// eeprom_ and variant_ are replaced only by a valid image.
int TelvaNormal::ReadEeprom(uint8_t* image) {
  VeskStatus s = state_ == idle ? VESK_OK : SetWorkerState(idle);
  NormalEeprom e{};
  if (s == VESK_OK && !ReadEepromImage(e)) s = VESK_NOT_RESPONDING;
  if (s == VESK_OK && image) std::memcpy(image, e.data(), e.size());
  if (s == VESK_OK && !NormalEepromValid(e)) s = VESK_INVALID_EEPROM;
  if (s == VESK_OK) {
    eeprom_ = e;
    variant_ = NormalVariant(e);
  }
  return Done(s) == VESK_OK ? 1 : 0;
}

VeskStatus TelvaNormal::WriteEeprom(uint8_t* image, uint32_t length, bool write_to_device) {
  if (!image) return Done(VESK_NULL_PARAMETER);
  if (length != normal_eeprom_size) return Done(VESK_INVALID_PARAMETER);
  NormalEeprom e;
  std::memcpy(e.data(), image, e.size());
  // The caller's checksum is replaced, and the sealed image is copied back so that the caller
  // holds what is stored.
  SealNormalEeprom(e);
  std::memcpy(image, e.data(), e.size());
  if (write_to_device) {
    if (state_ != idle && SetWorkerState(idle) != VESK_OK) return Done(VESK_NOT_RESPONDING);
    // A command carries at most 61 bytes of data after its two-byte head, so the image goes in two
    // parts, the second from byte 61 with the checksum in it.
    for (uint8_t offset : {uint8_t(0), uint8_t(61)}) {
      uint8_t c[64] = {0x03, offset};
      const size_t n = std::min<size_t>(61, e.size() - offset);
      std::memcpy(c + 2, &e[offset], n);
      uint8_t r = 0;
      if (!Command(c, sizeof c, &r, 1)) return Done(VESK_NOT_RESPONDING);
    }
    NormalEeprom back{};
    if (!ReadEepromImage(back)) return Done(VESK_NOT_RESPONDING);
    // The cached copy changes only once the unit returns exactly what was written; a failure
    // before that leaves eeprom_ and variant_ as they were.
    if (back != e) return Done(VESK_INVALID_EEPROM);
  }
  eeprom_ = e;
  variant_ = NormalVariant(e);
  return Done(VESK_OK);
}

// Answers from the cached EEPROM image and the driver version read at set-up, without asking the
// unit. An unknown number leaves line untouched and returns false.
bool TelvaNormal::InfoLine(int32_t info, std::string& line) {
  char text[64] = {};
  switch (info) {
    case 1:
      std::snprintf(text, sizeof text, "USB 1.1");
      break;
    case 2:
      std::snprintf(text, sizeof text, "%d", int(pb::get_u16(&eeprom_[9])));
      break;
    case 3:
      std::snprintf(text, sizeof text, "%s", variant_ == 2 ? "USB TelvaB" : "USB TelvaA");
      break;
    case 4:
      std::snprintf(text, sizeof text, "%s", FieldText(eeprom_, 19, 10).c_str());
      break;
    case 5:
      std::snprintf(text, sizeof text, "%s", FieldText(eeprom_, 29, 8).c_str());
      break;
    case 6:
      std::snprintf(text, sizeof text, "VESKPP.SYS V%u.%u", driver_version_.major, driver_version_.minor);
      break;
    default:
      return false;
  }
  line = text;
  return true;
}

VeskStatus TelvaNormal::GetUnitInfo(char* string, int16_t length, int16_t* required, int32_t info) {
  std::string text;
  if (!InfoLine(info, text)) return Done(VESK_INVALID_PARAMETER);
  usbdrv::CopyInfoLine(text, string, length, required);
  return Done(VESK_OK);
}

}  // namespace telva
