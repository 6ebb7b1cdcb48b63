/*
 * Runs each adapter through a small state machine on its own worker thread, and lets the caller's
 * thread steer it. An open, a run, a read-out or a close writes a request word while holding the
 * unit's token; the worker's next pass acts on it, moves the state on and clears the word. While a
 * block runs, each pass polls the stream, averages the readings into points and writes them to a
 * ring, which the read-out copies from under the same token. The order of calls is open, progress
 * until done, trigger settings, interval, run, then values. The interval needs the trigger
 * settings first because it adds the trigger channel to the channel list.
 */
#include "drivers/port/common/adapter_unit.h"

#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#include "drivers/port/common/parallel_port.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/trace/trace.h"

namespace port::adapter {

namespace {
namespace pb = platform::bytes;
namespace pk = platform::clock;
namespace ps = platform::sync;

// The worker's own take of the token.
bool worker_take(usb_unit& u, uint32_t ms) { return u.token && u.token->wait(ms) == ps::wait_result::signalled; }
// A caller's take: counted, so that the worker lets it have the token.
bool take(usb_unit& u, uint32_t ms) {
  ++u.callers_waiting;
  const bool taken = worker_take(u, ms);
  --u.callers_waiting;
  return taken;
}
void release(usb_unit& u) {
  if (u.token) u.token->release();
}

// Waits that the written code leaves without a limit are bounded.
constexpr uint32_t bounded_wait = 5000;

}  // namespace

// The length is tested before anything is read, so a short reply fails without touching bytes past
// its end. With bytes 0..61 all 0xFF, each counts as -1 and the sum is 188 - 62 = 126, so the
// block passes only with 0x7E at 62 and 0 at 63.
bool stored_block_valid(const uint8_t* block, uint32_t n) {
  if (n < 64) return false;
  uint16_t sum = 188;
  for (int i = 0; i < 62; ++i) sum = uint16_t(sum + int8_t(block[i]));
  return sum == pb::get_u16(block + 62);
}

// The rules object is kept by pointer and not owned, so it must outlive this one; null selects the
// built-in default rules.
usb_units::usb_units(memmgr::manager& mm, const stream_policy& policy, const family_rules* rules)
    : mm_(mm), policy_(policy), rules_(rules ? rules : &default_rules_) {
  for (int i = 0; i < unit_count; ++i) units_[i].adapter = i;
}

// A worker's thread function refers to this object and to its record in units_, so units still
// open are told to close before either goes away.
usb_units::~usb_units() {
  for (int i = 0; i < unit_count; ++i)
    if (units_[i].worker) usb_close_unit(first_port + i);
}

// A port in range becomes the current unit even when it is closed and the result is false; a port
// out of range leaves the current unit as it was.
bool usb_units::select_usb_unit(int port) {
  if (port < first_port || port >= first_port + unit_count) return false;
  current_ = &unit_of(port);
  return current_->state != US_CLOSED;
}

// ---- the token ----

void usb_units::give_back(usb_unit& u) {
  // pending counts a token that the calling side keeps between calls. The count and the release go
  // together, and with nothing kept this does nothing, so it can be called ahead of any take.
  if (u.pending > 0) {
    --u.pending;
    release(u);
  }
}

// The word is written under the token, so it cannot change in the middle of a worker's pass. The
// caller must not hold the token itself, or the take waits for its own release until the time runs
// out and the request is dropped.
void usb_units::post_worker_request(usb_unit& u, int32_t req, uint32_t timeout_ms) {
  if (take(u, timeout_ms)) u.request = req;
  else return;  // the worker did not let go: the request is not posted
  release(u);
  pk::sleep_ms(100);
  // The worker may not have run yet on a busy machine: a later request
  // written over this one before it was seen would lose it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A close is not waited for here, because the word is reset only at the end of the worker's
  // teardown; those who post a close join the thread instead.
  while (req != request_close && u.request == req && u.running && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The word is cleared inside a pass, before the worker lets go. Getting the token once more
  // therefore waits until that pass has ended and its new state is set.
  if (take(u, timeout_ms)) release(u);
}

// ---- the worker ----

uint32_t usb_units::worker(usb_unit& u) {
  u.running = true;
  bool held = true;  // the token starts with the worker
  while (u.request != request_close) {
    if (held) release(u);
    held = false;
    std::this_thread::yield();
    // A semaphore hands no token in turn: on a busy machine the worker
    // would take it back before a waiting caller woke, and the caller's
    // request would time out and be lost.
    while (u.callers_waiting > 0 && u.request != request_close)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    // A time-out only goes round the loop again, where the request is tested. With wait_ms at
    // no_limit, as set when the open is done, a parked worker sleeps here until the caller gives
    // the token back.
    if (!worker_take(u, u.wait_ms)) continue;
    held = true;
    pass(u);
  }
  // Reached with the token when a pass ended the loop, or without it when the request was seen
  // between passes; held tells which, so that the token is released only if it is owned.
  if (u.iso_opened) {
    iso_stop(u);
    iso_close(u);
    for (int i = 0; i < 5; ++i) pk::sleep_ms(50);
  }
  free_buffers(u);
  u.dev.close();
  u.iso.reset();
  // State and request are reset before the token goes, so a caller that then gets it finds a
  // closed unit and not a half torn-down one.
  u.state = US_CLOSED;
  u.request = request_none;
  if (held) release(u);
  u.running = false;
  return 0;
}

// Leaving the switch by break marks the request as done and clears it below; returning leaves the
// word for the next pass or for the worker's loop. A close is left standing for that reason, since
// the loop ends on it.
void usb_units::pass(usb_unit& u) {
  const int32_t req = u.request;
  if (req == request_close) return;
  switch (u.state) {
    case US_CLOSED:
      if (req != request_idle) return;
      if (!usb_open_device(u)) {
        // A failed open ends the worker by its own request; open_progress then sees a closed unit
        // whose request is no longer idle and reports the failure.
        u.request = request_close;
        return;
      }
      iso_stop(u);
      u.state = US_IDLE;
      break;
    case US_IDLE:
      if (req != request_start) {
        if (u.iso_opened) u.iso->flush();
        if (req == request_none) return;
        break;
      }
      // Without a ring the start is dropped: the request is cleared and the unit stays idle.
      if (!get_buffers(u)) break;
      start_block(u);
      // The stream can still be open here after a block that completed by itself, as the step from
      // completed to idle does not close it.
      if (u.iso_opened) {
        iso_restart(u);
      } else {
        iso_open(u);
        iso_start(u);
        if (u.iso_opened) u.iso->flush();
      }
      u.state = US_RUNNING;
      break;
    case US_RUNNING:
    case US_BLOCK_FULL:
      if (req == request_idle) {
        iso_stop(u);
        iso_close(u);
        u.state = US_IDLE;
      } else if (req == request_stop) {
        // A stop ends the block early but keeps the ring, so usb_get_values can read what was
        // collected so far.
        iso_stop(u);
        iso_close(u);
        u.state = US_BLOCK_COMPLETED;
      } else {
        iso_poll(u);
        return;
      }
      break;
    // A start has no effect in this state and is merely cleared, which is why usb_run asks for
    // idle first.
    case US_BLOCK_COMPLETED:
      if (req == request_idle) u.state = US_IDLE;
      else if (req == request_none) return;
      break;
  }
  // Cleared only if it is still the request this pass began with, so a newer one survives for the
  // next pass.
  if (u.request == req) u.request = request_none;
}

// ---- opening ----

open_plan usb_units::plan_for(const usb_unit& u) const {
  open_plan p;
  p.product = u.product;
  p.release = u.release;
  if (u.release == 0x0001) p.image = image_;  // a USB unit takes its image
  p.tries = tries_;
  p.while_waiting = while_waiting_;
  // The family's plan comes last, so it can override whatever was filled in above.
  rules_->plan(u, p);
  return p;
}

bool usb_units::usb_open_device(usb_unit& u) {
  const open_result r = open_device(u.dev, u.adapter, plan_for(u));
  u.error = r.error;
  // The versions are kept even when the open failed, so the information line can still show them.
  std::memcpy(u.versions, r.versions, sizeof u.versions);
  if (r.error != open_ok) return false;
  u.iso = std::make_unique<stream>(u.dev, u.kind, u.both_channels, policy_.recovery_frames, policy_.over_long);
  return true;
}

short usb_units::usb_open_unit(int port, int model_code) {
  if (port < first_port || port >= first_port + unit_count) return 0;
  usb_unit& u = unit_of(port);
  {
    std::lock_guard<std::mutex> g(open_m_);
    // The lock makes the test and the claim through open_start one step, so of two callers opening
    // the same port only one goes on. A unit that is already open gives 0, an open under way gives
    // -1.
    if (u.open_start != 0 || u.worker) return u.open_start != 0 ? -1 : 0;
    u.kind = policy_.kind;
    if (!rules_->model(model_code, u)) return 0;
    u.model = model_code;
    // Zero means that no open is under way, so the low bit is forced on: a tick count of 0 becomes
    // 1, at a cost of one tick at most.
    u.open_start = pk::tick_count() | 1;
  }
  u.adapter = port - first_port;
  u.iso_opened = false;
  u.request = request_none;
  u.error = 0;
  // Made with a count of 0: the token belongs to the worker from the start, and the take below
  // succeeds only once the worker has run and let go.
  u.token = std::make_unique<ps::semaphore>(0, 1);
  u.pending = 0;
  u.wait_ms = 50;
  u.state = US_CLOSED;
  current_ = &u;
  u.worker = std::make_unique<ps::thread>([this, &u] { return worker(u); });
  if (!take(u, 2000)) {
    // The worker never let go: the open fails here rather than looking
    // as if it were still under way.
    u.request = request_close;
    u.worker->join(bounded_wait);
    u.worker.reset();
    u.open_start = 0;
    return 0;
  }
  u.request = request_idle;
  release(u);
  pk::sleep_ms(100);
  const int p = open_progress(nullptr);
  // Done already: the open start is set again, so that the caller's own
  // progress call finds the open and finishes it.
  if (p == progress_done) u.open_start = pk::tick_count() | 1;
  return p == progress_failed ? 0 : 1;
}

int usb_units::open_progress(int* percent) {
  if (percent) *percent = 0;
  usb_unit* up = current_;
  if (!up || up->open_start == 0) return progress_failed;
  usb_unit& u = *up;
  // After a finished open the token is still kept by the caller, and it has to go back before it
  // can be taken again below.
  give_back(u);
  // The worker holds the token all through the device's open, so failing to get it without waiting
  // means that the open is still going on.
  const bool taken = take(u, 0);
  if (!taken || (u.state == US_CLOSED && u.request == request_idle)) {
    if (taken) release(u);  // the worker has not begun the open yet
    const uint32_t passed = pk::elapsed(u.open_start, pk::tick_count());
    // Half the base is added to round to the nearest percent: 300 ms gives (30000 + 20000) / 40000
    // = 1. The product is 64 bits wide so that a long wait cannot overflow it. Nothing caps the
    // figure, and 60000 ms gives 150.
    if (percent) *percent = int((uint64_t(passed) * 100 + open_base_ms / 2) / open_base_ms);
    return progress_opening;
  }
  if (u.state == US_IDLE && !rules_->finish_open(*this, u)) {
    // The token must be free before the close is posted, because posting takes it again.
    release(u);
    post_worker_request(u, request_close, 2000);
    u.open_start = 0;
    if (u.worker) u.worker->join(bounded_wait);
    u.worker.reset();
    return progress_failed;
  }
  if (percent) *percent = 100;
  u.open_start = 0;
  if (u.state == US_IDLE) {
    // The token is not released on success: it is counted as kept, which parks the worker and lets
    // single conversions run straight after the open.
    ++u.pending;
    u.wait_ms = no_limit;
    return progress_done;
  }
  release(u);
  if (u.worker) u.worker->join(bounded_wait);
  u.worker.reset();
  return progress_failed;
}

bool usb_units::open_sync(int port, int model_code) {
  if (port < first_port || port >= first_port + unit_count) return false;
  usb_unit& u = unit_of(port);
  if (u.worker) return false;
  {
    // The programming happens here, on the caller's thread.
    usb_unit probe;
    probe.adapter = port - first_port;
    if (!rules_->model(model_code, probe)) return false;
    // The result is not looked at, since the worker opens the device again and reports the
    // outcome. The probe is closed first so that the worker's open finds the device free of it.
    open_device(probe.dev, probe.adapter, plan_for(probe));
    probe.dev.close();
  }
  if (usb_open_unit(port, model_code) != 1) return false;
  const uint32_t start = pk::tick_count();
  int p;
  while ((p = open_progress(nullptr)) == progress_opening) {
    // Twice the open's base time, 80 seconds, is the limit before the attempt is closed again.
    if (pk::elapsed(start, pk::tick_count()) > 2 * open_base_ms) {
      usb_close_unit(port);
      return false;
    }
    pk::sleep_ms(50);
  }
  return p == progress_done;
}

void usb_units::usb_close_unit(int port) {
  if (port < first_port || port >= first_port + unit_count) return;
  usb_unit& u = unit_of(port);
  if (!u.worker) return;
  // The family's closing commands run on this thread and need the token, so they come before the
  // kept token is given back.
  if (u.state == US_IDLE && u.pending > 0) rules_->closing(*this, u);
  while (u.pending > 0) give_back(u);
  post_worker_request(u, request_close, 5000);
  // If the join times out the worker stays on record, and usb_open_unit then refuses the port
  // instead of running a second thread over the same unit.
  if (u.worker->join(bounded_wait) == ps::wait_result::signalled) u.worker.reset();
  u.open_start = 0;
}

// ---- buffers and blocks ----

bool usb_units::get_buffers(usb_unit& u) {
  // One slot more than the block, so that a full block does not bring the write index round to the
  // read index, which would look empty. 1000 points take 1001 slots; with 3 converted channels
  // that is 1001 x 3 x 2 = 6006 bytes.
  const uint32_t length = u.no_of_values + 1;
  const uint32_t bytes = length * uint32_t(u.converted > 0 ? u.converted : 1) * 2;
  // A ring that is large enough is reused, and only its length in points changes.
  if (u.ring && u.ring_bytes >= bytes) {
    u.ring_length = length;
    return true;
  }
  free_buffers(u);
  u.ring = MEMMGR_GLOBAL_ALLOC(mm_, bytes);
  if (!u.ring) return false;
  u.ring_bytes = bytes;
  u.ring_length = length;
  return true;
}

void usb_units::free_buffers(usb_unit& u) {
  if (u.ring) MEMMGR_GLOBAL_FREE(mm_, u.ring);
  u.ring = memmgr::no_handle;
  u.ring_bytes = u.ring_length = 0;
}

uint32_t usb_units::usb_get_frame(usb_unit& u) {
  uint32_t f = 0;
  u.dev.frame_number(f);
  return f;
}

void usb_units::start_block(usb_unit& u) {
  u.start_frame = usb_get_frame(u);
  u.write_index = 0;
  u.read_index = 0;
  u.total = 0;
  const int32_t points = int32_t(u.no_of_values);
  if (u.trigger_enabled) {
    // The delay is a percentage of the block: 1000 points with a delay of -50 leave 50 x 1000 /
    // 100 = 500 points to collect from the trigger on. The countdown is then 1000 - 500 + 3 = 503
    // points that must pass before a trigger edge is looked for, so that the part before the
    // trigger is filled.
    u.remaining = (u.delay + 100) * points / 100;
    u.countdown = points - u.remaining + 3;
    if (u.countdown < rules_->countdown_floor()) u.countdown = rules_->countdown_floor();
  } else {
    u.remaining = points;
    // With the default floor of 5 and 1000 points, five points pass uncounted, the sixth is the
    // first that counts, and the block is complete at point 1005.
    u.countdown = rules_->untriggered_from_start() ? 0 : rules_->countdown_floor();
  }
  // Continuous collection has no block end: after ten counted points the state becomes
  // US_BLOCK_FULL, ready() turns true and the stream runs on.
  if (u.method == 2) u.remaining = 10;
  u.previous_above = u.direction != 0;
  u.triggered = 0;
  // A USB frame lasts a millisecond, so iso_poll compares the setting directly with a number of
  // frames. The largest value can never be exceeded and so means no automatic trigger.
  u.auto_frames = u.auto_trigger ? u.auto_ms : 0xFFFFFFFFu;
  std::memset(u.sums, 0, sizeof u.sums);
  std::memset(u.counts, 0, sizeof u.counts);
  if (u.iso) {
    // The stream was made at the open, and usb_set_interval may have changed both_channels since,
    // so the decoder is built anew for each block.
    u.iso->decoder() = stream_decoder(u.kind, u.both_channels);
    u.iso->note_start_frame();
  }
}

// ---- the stream ----

void family_rules::command(const usb_unit& u, uint8_t command, int channels, const uint8_t* codes,
                           uint8_t* out) const {
  // The caller passes a zeroed buffer, so bytes not written here go out as 0, the divider bytes of
  // a stop or single command among them. With 22 channels the last code lands in byte 27, the end
  // of the 28-byte block.
  out[0] = command;
  out[1] = uint8_t(u.variant - 1);
  if (command == 1) pb::put_u16(out + 2, u.divider);
  out[4] = u.outputs;
  out[5] = uint8_t(channels);
  for (int i = 0; i < channels && i < max_channels; ++i) out[6 + i] = codes[i];
}

void usb_units::send_command(usb_unit& u, uint8_t command, int channels, const uint8_t* codes) {
  std::memset(u.command, 0, sizeof u.command);
  rules_->command(u, command, channels, codes, u.command);
  u.dev.write_command(u.command, u.command_bytes);
  // Only a start is remembered. Any other command clears the flag, so iso_restart cannot take a
  // stopped stream for one that is still running.
  u.last_was_start = command == 1;
  if (command == 1) std::memcpy(u.last_start, u.command, command_size);
}

bool usb_units::exchange(usb_unit& u, const uint8_t* command, uint32_t n, uint8_t* reply, uint32_t reply_n,
                         uint32_t& got) {
  got = 0;
  if (!u.dev.write_command(command, n)) return false;
  return u.dev.read_reply(reply, reply_n, got);
}

void usb_units::leave_stream(usb_unit& u) {
  if (u.iso_opened) {
    iso_stop(u);
    iso_close(u);
  }
}

bool usb_units::iso_open(usb_unit& u) {
  u.iso_opened = u.iso && u.iso->open();
  return u.iso_opened;
}

void usb_units::iso_close(usb_unit& u) {
  if (u.iso) u.iso->close();
  u.iso_opened = false;
}

void usb_units::iso_start(usb_unit& u) { send_command(u, 1, u.converted, u.codes); }

void usb_units::iso_stop(usb_unit& u) { send_command(u, 0, 0, nullptr); }

void usb_units::iso_restart(usb_unit& u) {
  uint8_t wanted[command_size] = {};
  rules_->command(u, 1, u.converted, u.codes, wanted);
  // The same start command as last time, with no other sent since, means the stream can simply go
  // on. A new divider, output byte or channel list changes the bytes and leads to a restart.
  if (u.last_was_start && std::memcmp(wanted, u.last_start, u.command_bytes) == 0) return;
  if (rules_->restart_sends_start_only()) {
    iso_start(u);
    return;
  }
  iso_stop(u);
  iso_close(u);
  iso_open(u);
  iso_start(u);
  if (u.iso_opened) u.iso->flush();
}

void usb_units::iso_poll(usb_unit& u) {
  // The unsigned difference holds across a wrap of the frame number: from 0xFFFFFFF0 to 0x10 is 32
  // frames.
  const uint32_t frames = usb_get_frame(u) - u.start_frame;
  if (frames > u.auto_frames) {
    u.triggered |= u.auto_trigger ? 1 : 0;
    u.auto_frames = 0xFFFFFFFFu;
  }
  if (u.converted <= 0 || !u.ring) return;
  auto* ring = static_cast<uint8_t*>(MEMMGR_GLOBAL_LOCK(mm_, u.ring));
  if (!ring) return;
  const poll_status s = u.iso->poll(
      [&](const reading& r) {
        const uint32_t slot = r.slot;
        // Readings for slots beyond the converted channels are dropped, which keeps the sums and
        // counts within their arrays.
        if (slot < uint32_t(u.converted)) {
          u.sums[slot] += r.value;
          ++u.counts[slot];
        }
        // The last converted channel decides when a point is full. A channel that missed readings
        // is averaged over those it did get, and one with none is stored as 0xFFFF.
        if (u.counts[u.converted - 1] < u.oversampling) return true;
        // A point is complete.
        const int t = u.trigger_slot;
        const uint32_t trig = u.counts[t] ? u.sums[t] / u.counts[t] : 0xFFFF;
        uint8_t* point = ring + size_t(u.write_index) * size_t(u.converted) * 2;
        // A trigger channel added by usb_set_interval is converted and takes room in each point,
        // but is not stored. Readers must therefore step by converted and copy only listed.
        for (int c = 0; c < u.listed; ++c) {
          uint16_t v = u.counts[c] ? uint16_t(u.sums[c] / u.counts[c]) : uint16_t(0xFFFF);
          // A 10-bit unit's two low bits are cleared, so 1023 becomes 1020; the 0xFFFF of a
          // channel without readings is left whole.
          if (u.ten_bit && u.counts[c]) v = uint16_t(v & ~3u);
          pb::put_u16(point + 2 * c, v);
        }
        std::memset(u.sums, 0, sizeof u.sums);
        std::memset(u.counts, 0, sizeof u.counts);
        // Moved on only after the point is written, so the index names the slot after the newest
        // point.
        u.write_index = (u.write_index + 1) % u.ring_length;
        const bool above = int32_t(trig) > u.threshold;
        if (u.countdown > 0) {
          --u.countdown;
        } else if (u.trigger_enabled) {
          // Direction 0 fires on a rise and any other on a fall. With a threshold of 500, a point
          // of 498 followed by 503 fires a rise; 503 followed by 505 does not.
          u.triggered |= u.direction == 0 ? (above && !u.previous_above) : (!above && u.previous_above);
        } else {
          u.triggered = 1;
        }
        // Kept up during the countdown too, so the first point tested for an edge is compared with
        // its real predecessor.
        u.previous_above = above;
        // The triggering point itself counts. Once remaining is 0 it is not decremented again, so
        // a stream that runs on passes this only once per block.
        if (u.triggered && u.remaining > 0 && --u.remaining == 0) {
          if (u.method == 0) {
            u.state = US_BLOCK_COMPLETED;
            return false;
          }
          u.state = US_BLOCK_FULL;
        }
        return true;
      },
      [&] {
        // A restart begins the block afresh and discards the points so far, so no block spans the
        // gap.
        start_block(u);
        u.iso_opened = u.iso->opened();
        iso_start(u);
      },
      [&] { iso_stop(u); });
  MEMMGR_GLOBAL_UNLOCK(mm_, u.ring);
  if (s == poll_status::lost) {
    // The unit left the bus: it is not found any more, and the worker ends.
    platform::trace::linef("USB-QL%d: the adapter is gone", u.adapter + 1);
    u.iso_opened = false;
    u.error = error_not_found;
    u.request = request_close;
  }
}

// ---- the driver's calls ----

uint32_t usb_units::usb_set_interval(uint32_t block_us, uint32_t points, const uint8_t* codes, int channels) {
  usb_unit* up = current_;
  if (!up || up->state == US_CLOSED || !codes || channels < 1 || points == 0) return 0;
  usb_unit& u = *up;
  if (channels > max_channels) channels = max_channels;
  u.listed = channels;
  u.converted = channels;
  std::memcpy(u.codes, codes, size_t(channels));
  u.trigger_slot = 0;
  // With three listed channels and a trigger code not among them, listed stays 3, converted
  // becomes 4 and the trigger slot is 3. The codes array has one entry more than max_channels for
  // this.
  if (u.trigger_enabled) {
    int found = -1;
    for (int i = 0; i < channels; ++i)
      if (codes[i] == u.trigger_code) found = i;
    if (found < 0) {
      u.codes[u.converted] = u.trigger_code;
      found = u.converted++;
    }
    u.trigger_slot = found;
  }
  // Set before the family's interval is worked out and used by start_block, so the new shape takes
  // effect with the next block.
  u.both_channels = u.converted > 1 && u.kind == stream_kind::dravo;
  return rules_->interval(u, block_us, points);
}

uint32_t search_divider(usb_unit& u, uint32_t block_us, uint32_t points, uint32_t limit, double allowed,
                        const std::function<double(uint32_t)>& rate) {
  if (points == 0) return 0;
  double best = -1;
  for (uint32_t d = 0; d < limit; ++d) {
    const double r = rate(d);
    // Stopping at the first rate above the cap relies on the rate growing with the divider; a
    // family that passes a cap must keep to that.
    if (allowed > 0 && r > allowed) break;
    if (r <= 0) continue;
    uint32_t g = uint32_t(double(block_us) * r / 1000000.0 / points);
    if (g < 1) g = 1;
    if (g > 65535) g = 65535;
    const double t = double(g) * points * 1000000.0 / r;
    // Letting a later divider win a tie favours the faster rate and so more oversampling. For 1000
    // points in 1000000 us on one channel under the default rules, divider 61536 gives 1000 points
    // a second and g = 1, an exact match; with a cap of 10000, divider 65136 matches as well with
    // g = 10 and is kept.
    if (best < 0 || std::fabs(t - block_us) <= std::fabs(best - block_us)) {
      best = t;
      u.divider = uint16_t(d);
      u.oversampling = uint16_t(g);
    }
  }
  return best < 0 ? 0 : uint32_t(std::min(best, 2147483647.0));
}

uint32_t family_rules::interval(usb_unit& u, uint32_t block_us, uint32_t points) const {
  // The cap applies to all conversions together, so each converted channel, an added trigger
  // channel included, lowers the point rate allowed.
  const double allowed = (u.product == 0x0100 ? 10000.0 : 20000.0) / u.converted;
  return search_divider(u, block_us, points, 65536, allowed,
                        [&u](uint32_t d) { return 4000000.0 / ((65536.0 - d) * u.converted); });
}

void usb_units::usb_set_trigger(bool enabled, bool auto_trigger, uint32_t auto_ms, uint8_t code, int direction,
                                int16_t threshold, int16_t delay) {
  usb_unit* up = current_;
  if (!up) return;
  // The values are only stored. The interval reads the trigger code, the start of a block reads
  // the delay and the automatic time, and the threshold is compared point by point while the block
  // runs.
  up->trigger_enabled = enabled;
  up->auto_trigger = auto_trigger;
  up->auto_ms = auto_ms;
  up->trigger_code = code;
  up->direction = direction;
  up->threshold = threshold;
  up->delay = delay;
}

void usb_units::usb_run(uint32_t points, int method) {
  usb_unit* up = current_;
  if (!up || up->state == US_CLOSED) return;
  usb_unit& u = *up;
  // A block starts only from the idle state, so a running or completed one is brought there first.
  if (u.state == US_RUNNING || u.state == US_BLOCK_COMPLETED) post_worker_request(u, request_idle, 1000);
  give_back(u);
  if (!take(u, 1000)) return;
  // Method and point count are written under the token, as the worker sizes the ring and sets up
  // the block from them. The token is released before the start is posted, which takes it again.
  u.method = method;
  u.no_of_values = points;
  release(u);
  post_worker_request(u, request_start, 1000);
}

bool usb_units::ready() {
  usb_unit* up = current_;
  return up && (up->state == US_BLOCK_FULL || up->state == US_BLOCK_COMPLETED);
}

void usb_units::stop() {
  usb_unit* up = current_;
  if (!up || !up->worker) return;
  post_worker_request(*up, request_idle, 1000);
  // Any token kept earlier goes back before a new one is taken, so pending does not grow with
  // repeated stops. The one taken next is kept, and the worker stays parked until a later call
  // gives it back.
  give_back(*up);
  if (take(*up, bounded_wait)) ++up->pending;
}

double family_rules::point_time_us(const usb_unit& u) const {
  // The inverse of the rate used in the divider search: divider 65136 with oversampling 10 on one
  // channel gives 10 x 400 x 1000000 / 4000000 = 1000 us.
  return double(u.oversampling) * u.converted * (65536.0 - u.divider) * 1000000.0 / 4000000.0;
}

int32_t usb_units::usb_get_values(int32_t* times, uint16_t* values, uint32_t count) {
  usb_unit* up = current_;
  if (!up || up->state == US_CLOSED) return 0;
  usb_unit& u = *up;
  const double p = rules_->point_time_us(u);
  if (u.method == 2) {
    // When the caller already keeps the token, taking it again would only time out. For the same
    // reason it is released below only if it was taken here.
    const bool held = u.pending > 0 || take(u, 1000);
    if (!held) return 0;
    if (!u.ring || u.ring_length == 0) {  // the worker has not begun the collection
      if (u.pending == 0) release(u);
      return 0;
    }
    int64_t n = int64_t(u.write_index) - int64_t(u.read_index);
    // The write index may have wrapped past the end: write 3 and read 998 in a ring of 1001 give
    // -995 + 1001 = 6 new points.
    if (n < 0) n += u.ring_length;
    if (n > int64_t(count)) n = count;  // never past the caller's buffers
    const auto* ring = static_cast<const uint8_t*>(MEMMGR_GLOBAL_LOCK(mm_, u.ring));
    for (int64_t i = 0; ring && values && i < n; ++i) {
      // total runs on from call to call, so the times continue through a whole collection and do
      // not begin at 0 with each read.
      if (times) times[i] = int32_t(p * u.total);
      ++u.total;
      const uint8_t* point = ring + size_t(u.read_index) * size_t(u.converted) * 2;
      for (int c = 0; c < u.listed; ++c) values[i * u.listed + c] = pb::get_u16(point + 2 * c);
      u.read_index = (u.read_index + 1) % u.ring_length;
    }
    MEMMGR_GLOBAL_UNLOCK(mm_, u.ring);
    if (u.pending == 0) release(u);
    return int32_t(n);
  }
  if (u.state == US_RUNNING) post_worker_request(u, request_stop, 1000);
  const bool held = u.pending > 0 || take(u, 1000);
  if (held && (!u.ring || u.ring_length == 0)) {
    if (u.pending == 0) release(u);
    return 0;
  }
  if (held) {
    const auto* ring = static_cast<const uint8_t*>(MEMMGR_GLOBAL_LOCK(mm_, u.ring));
    // A delay of -50 with 1000 points of 1000 us gives -500000 us, so times before the trigger are
    // negative and the trigger lies near 0.
    const double offset = u.trigger_enabled ? p * count * u.delay / 100.0 : 0.0;
    // The newest count points end just before the write index. After 1005 points in a ring of 1001
    // the index is 4, and 1000 points start at (4 + 1001 - 1000) % 1001 = 5. Adding the length
    // first keeps the unsigned subtraction from going below 0.
    const uint32_t first = uint32_t((uint64_t(u.write_index) + u.ring_length - count % u.ring_length) % u.ring_length);
    for (uint32_t i = 0; ring && i < count; ++i) {
      if (times) times[i] = int32_t(offset + p * i);
      const uint8_t* point = ring + size_t((first + i) % u.ring_length) * size_t(u.converted) * 2;
      if (values)
        for (int c = 0; c < u.listed; ++c) values[size_t(i) * u.listed + c] = pb::get_u16(point + 2 * c);
    }
    MEMMGR_GLOBAL_UNLOCK(mm_, u.ring);
    if (u.pending == 0) release(u);
  }
  // Method 1 is left collecting for further reads; the others return to idle. The result is then
  // the block's time in microseconds, whereas method 2 returned a number of points above.
  if (u.method != 1) post_worker_request(u, request_idle, 500);
  return int32_t(p * count);
}

bool usb_units::park() {
  usb_unit* up = current_;
  if (!up || up->state == US_CLOSED) return false;
  if (up->pending == 0 || up->state != US_IDLE) stop();
  // Tested again because the stop's waits can time out without the token being gained.
  return up->pending > 0 && up->state == US_IDLE;
}

uint16_t usb_units::usb_get_single(uint8_t code) {
  usb_unit* up = current_;
  // Only while the worker is parked by this caller, on an idle unit.
  if (!up || up->pending == 0 || up->state != US_IDLE) return 0;
  usb_unit& u = *up;
  // A block that completed by itself may have left its stream open, so it is stopped and closed
  // before the single command goes to the same device.
  leave_stream(u);
  return rules_->single(*this, u, code);
}

uint16_t family_rules::single(usb_units& units, usb_unit& u, uint8_t code) const {
  units.send_command(u, 2, 1, &code);
  uint8_t reply[10] = {};
  uint32_t got = 0;
  if (!u.dev.read_reply(reply, sizeof reply, got) || got < 3) return 0;  // a short reply holds no reading
  // Each byte carries seven bits above an unused low bit: 0x10 in reply[2] and 0x22 in reply[1]
  // give 8 x 128 + 17 = 1041.
  return uint16_t((reply[2] >> 1) * 128 + (reply[1] >> 1));
}

void usb_units::usb_set_output_bit(int bit, bool on) {
  usb_unit* up = current_;
  if (!up || bit < 0 || bit > 7) return;
  if (on) up->outputs = uint8_t(up->outputs | (1u << bit));
  else up->outputs = uint8_t(up->outputs & ~(1u << bit));
  // The output byte travels in every command block, so a conversion whose result is ignored sends
  // it at once. If the worker is not parked on an idle unit, nothing is sent here and the bit goes
  // out with the next command.
  usb_get_single(0xA0);
}

bool read_stored_block(usb_units& units, usb_unit& u, uint8_t command) {
  uint8_t block[64] = {};
  uint32_t got = 0;
  if (!units.exchange(u, &command, 1, block, sizeof block, got) || !stored_block_valid(block, got)) return false;
  // Copied only after the check, so a failed read leaves the earlier stored block as it was.
  std::memcpy(u.stored, block, sizeof block);
  return true;
}

// ---- the Telva driver's rules ----

bool family_rules::model(int code, usb_unit& u) const {
  // Release 0x0001 is what the other rules test for: it brings the image into the plan and the
  // extra commands at open and close. An unknown code leaves the record untouched.
  switch (code) {
    case 11: u.product = 0x0100, u.release = 0x1002, u.variant = 3; break;
    case 22: u.product = 0x0100, u.release = 0x1005, u.variant = 1; break;
    case 111: u.product = 0x1002, u.release = 0x0001, u.variant = 1; break;
    default: return false;
  }
  return true;
}

bool family_rules::finish_open(usb_units& units, usb_unit& u) const {
  if (u.release != 0x0001) return true;
  if (!read_stored_block(units, u, 4)) {
    u.error = error_stored_block;
    return false;
  }
  u.ten_bit = !(u.stored[11] & 1);
  // Gives 11 for a 10-bit unit and 12 otherwise; the command block then carries one less, 10 or
  // 11.
  u.variant = uint8_t((u.ten_bit ? 121 : 122) - 110);
  send_alternating(units, u, 5);
  return true;
}

void send_alternating(usb_units& units, usb_unit& u, uint8_t command) {
  // The replies are not examined, and the caller's thread is held for at least 8 x 50 = 400 ms.
  // The last argument sent is 1.
  for (int i = 0; i < 8; ++i) {
    const uint8_t cmd[2] = {command, uint8_t(i & 1)};
    uint8_t reply[1];
    uint32_t got = 0;
    units.exchange(u, cmd, 2, reply, 1, got);
    pk::sleep_ms(50);
  }
}

void family_rules::closing(usb_units& units, usb_unit& u) const {
  if (u.release != 0x0001) return;
  // The open's alternating sends of this command ended with 1; this one sends 0.
  const uint8_t cmd[2] = {5, 0};
  uint8_t reply[1];
  uint32_t got = 0;
  units.exchange(u, cmd, 2, reply, 1, got);
}

std::string family_rules::open_line(const usb_unit& u, int ql) const {
  char out[128] = "";
  if (u.release == 0x0001) {
    // The fields are ten bytes with no terminator of their own, so each buffer has an eleventh
    // byte that stays 0.
    char a[11] = {}, b[11] = {};
    std::memcpy(a, u.stored + 19, 10);
    std::memcpy(b, u.stored + 29, 10);
    std::snprintf(out, sizeof out, "USB TELVA/%d on QL%d, %s %s", u.ten_bit ? 10 : 12, ql, a, b);
  } else if (u.release == 0x1002) {
    std::snprintf(out, sizeof out, "TELVA V%d on USB-QL%d", u.variant, ql);
  } else if (u.release == 0x1005) {
    std::snprintf(out, sizeof out, "Tesca on USB-QL%d", ql);
  }
  return out;
}

std::string family_rules::closed_line(const usb_unit& u, int ql) const {
  const char* why = u.error == error_not_found        ? ", device not found"
                    : u.error == error_driver_too_old ? ", veskpp.sys too old"
                    : u.error == error_stored_block   ? ", device corrupt"
                                                      : "";
  char out[128];
  std::snprintf(out, sizeof out, "USB-QL%d not opened%s", ql, why);
  return out;
}

std::string family_rules::other_line(const usb_unit& u, int line) const {
  if (line != 2) return "";
  char out[64];
  std::snprintf(out, sizeof out, "VESKPP.SYS V%d.%d", u.versions[0], u.versions[1]);
  return out;
}

int usb_units::usb_get_unit_info(char* text, int length, int line, int port) {
  // Tested before unit_of, which indexes the records without a check of its own.
  if (port < first_port || port >= first_port + unit_count) return parallel::copy_info(text, length, "Invalid port");
  const usb_unit& u = unit_of(port);
  const int ql = port - 100;
  std::string out;
  if (line == 1) out = u.state != US_CLOSED ? rules_->open_line(u, ql) : rules_->closed_line(u, ql);
  else out = rules_->other_line(u, line);
  return parallel::copy_info(text, length, out);
}

}  // namespace port::adapter
