/*
 * Plays the adapter's firmware on the simulated bus: command-pipe writes set firmware fields,
 * control requests swap the release it runs, and a started stream turns the family's readings into
 * isochronous frames. on_out parses a command by the protocol of the current release and queues
 * any reply at once; a start only sets the stream going, and produce later has frames filled
 * through stream_source and encode_next. One mutex guards this state against the pump's thread. It
 * is not recursive, so a method that locks, such as config, must not be called with it held, and
 * re-enumeration begins only after its release.
 */
#include "sim/usb/parport_adapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "sim/usb/firmware_units.h"
#include "sim/usb/telva_wire.h"

namespace sim::usb {

namespace ids = ppadapter_ids;
namespace pc = platform::constants;
namespace pk = platform::clock;
namespace pb = platform::bytes;
namespace tw = telva_wire;

namespace {

// The releases a program request may name. The blank release and a USB unit's own 0x0001 are left
// out, so programming either is refused.
bool adapter_release(uint16_t r) {
  switch (r) {
    case ids::quarn8:
    case ids::telva:
    case ids::quarn12:
    case ids::tesca:
    case ids::dravo:
    case ids::pellar0:
    case ids::pellar1:
      return true;
    default:
      return false;
  }
}

// Saturates a family's reading to what the wire field holds; without it the excess high bits would
// be cut off and the value would wrap.
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// ---- the default family ----

int32_t pp_family::reading(const pp_conversion& c) {
  // Code 1 with n = 5 gives 21, which Dravo sends as 21 - 2048 = -2027. The modulo keeps v in
  // 0..4095, so the Dravo value stays within its signed 12 bits.
  const int32_t v = int32_t((16u * c.code + c.n) % 4096u);
  switch (c.protocol) {
    case pp_protocol::dravo: return v - 2048;
    case pp_protocol::quarn8: return int32_t(c.n % 256u);
    case pp_protocol::quarn12: return int32_t(c.n % 4096u);
    default: return v;
  }
}

bool pp_family::command(uint16_t, const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }

// ---- the adapter ----

// The stream's conversions, with the adapter's lock held.
struct ppadapter::stream_source : iso_frames::source {
  explicit stream_source(ppadapter& a) : a(a) {}
  // The cap is whole conversions per stride: 100 / 3 = 33 for Telva, 220 / 4 = 55 for Dravo with
  // both channels. A protocol without a conversion size gives 0 here, which also avoids the
  // division by zero.
  uint64_t conversions(uint64_t frame) override {
    const uint32_t per = a.bytes_per_conversion();
    return per ? tw::conversions_in_frame(frame, a.divider_, a.stride() / per) : 0;
  }
  void encode(std::vector<uint8_t>& out) override { a.encode_next(out); }
  // Skipped conversions still advance the count, so the readings after a gap carry the n they
  // would have had without it.
  void skip(uint64_t count) override { a.conversions_ += count; }
  ppadapter& a;
};

// The pump's callback captures this and finds converting_ false until a start command arrives, so
// it does nothing before then. The stored block is marked twelve-bit for every product but the USB
// Quarn unit.
ppadapter::ppadapter(const options& o)
    : o_(o),
      family_(std::make_shared<pp_family>()),
      release_(o.release),
      stored_release_(o.release),
      pump_([this](unit& u) { produce(u); }) {
  stored_ = make_stored_block(o.product != ids::usb_quarn, "QL000001", "V1.00");
}

ppadapter::~ppadapter() = default;

// The bus needs the configuration before there is a unit, so the unit is bound only afterwards;
// until then pump() has nothing to send to.
std::shared_ptr<unit> ppadapter::attach(bus& b, const std::shared_ptr<ppadapter>& model) {
  auto u = b.attach(model->config(), model);
  model->bind(u);
  return u;
}

void ppadapter::bind(const std::shared_ptr<unit>& u) {
  {
    // Another unit is another arrival: the firmware starts afresh.
    std::lock_guard<std::mutex> g(m_);
    // Binding the same unit again leaves a running stream alone.
    if (unit_.lock() != u) reset_firmware();
    unit_ = u;
  }
  pump_.bind(u);
}

// Reads only its argument and the options, which do not change after construction, so it may be
// called with or without the lock.
unit_config ppadapter::config_for(uint16_t release) const {
  unit_config c = make_unit(pc::usb_vendor_id, o_.product, release, o_.serial);
  c.iface.number = 0;
  c.iface.alternate = 1;
  c.iface.pipes = tw::pipes();
  c.bound = binding::kernel;
  return c;
}

unit_config ppadapter::config() const {
  std::lock_guard<std::mutex> g(m_);
  return config_for(release_);
}

// A null family brings back the default signal, so family_ is never null and its callers need no
// check.
void ppadapter::set_family(std::shared_ptr<pp_family> f) {
  std::lock_guard<std::mutex> g(m_);
  family_ = f ? std::move(f) : std::make_shared<pp_family>();
}

void ppadapter::seal(std::array<uint8_t, 64>& b) { tw::seal(b); }

std::array<uint8_t, 64> ppadapter::make_stored_block(bool twelve_bit, const std::string& text19,
                                                     const std::string& text29) {
  std::array<uint8_t, 64> b{};
  b[11] = twelve_bit ? 1 : 0;
  // The texts are cut to 9 and 32 bytes, so bytes 28 and 61 stay zero after them and bytes 62-63
  // stay free for the check word. Sealing comes last, once the contents are final.
  std::memcpy(&b[19], text19.data(), std::min<size_t>(text19.size(), 9));
  std::memcpy(&b[29], text29.data(), std::min<size_t>(text29.size(), 32));
  seal(b);
  return b;
}

// Keeps the block exactly as given; the check word is not recomputed, so a caller who edits a
// block must seal it first if it is to be valid.
void ppadapter::set_stored_block(const std::array<uint8_t, 64>& block) {
  std::lock_guard<std::mutex> g(m_);
  stored_ = block;
}

// The product decides first: a USB unit speaks its protocol only at release 0x0001, and at any
// other release it speaks none, even one an adapter would understand.
pp_protocol ppadapter::protocol_of(uint16_t r) const {
  if (o_.product == ids::usb_telva) return r == ids::usb_unit ? pp_protocol::telva : pp_protocol::none;
  if (o_.product == ids::usb_quarn) return r == ids::usb_unit ? pp_protocol::quarn8 : pp_protocol::none;
  switch (r) {
    case ids::quarn8: return pp_protocol::quarn8;
    case ids::telva:
    case ids::tesca: return pp_protocol::telva;
    case ids::quarn12: return pp_protocol::quarn12;
    case ids::dravo: return pp_protocol::dravo;
    case ids::pellar0:
    case ids::pellar1: return pp_protocol::pellar;
    default: return pp_protocol::none;
  }
}

uint32_t ppadapter::stride() const {
  switch (protocol_of(release_)) {
    case pp_protocol::dravo: return ids::dravo_stride;
    case pp_protocol::quarn8:
    case pp_protocol::quarn12: return ids::quarn_stride;
    default: return ids::telva_stride;
  }
}

uint32_t ppadapter::bytes_per_conversion() const {
  switch (protocol_of(release_)) {
    case pp_protocol::telva: return 3;
    // Selector 2 converts A and B as one point of two bytes each, and that point counts as a
    // single conversion.
    case pp_protocol::dravo: return selector_ >= 2 ? 4 : 2;
    case pp_protocol::quarn8: return 1;
    case pp_protocol::quarn12: return 2;
    default: return 0;
  }
}

// Ends the stream and any processor hold, as on a new arrival. The divider, codes and other
// command fields keep their last values, and conversions_ is cleared only by the next start.
void ppadapter::reset_firmware() {
  converting_ = false;
  stream_.stop();
  held_ = false;
}

void ppadapter::shape(std::vector<uint8_t>& bytes) {
  if (length_count_ <= 0) return;
  --length_count_;
  // Signed arithmetic with a floor of 0 keeps a large negative delta from wrapping: a 10-byte
  // reply with delta -3 becomes 7 bytes, with -12 it becomes empty. Added bytes are zeros.
  bytes.resize(size_t(std::max<int64_t>(0, int64_t(bytes.size()) + length_delta_)), 0);
}

// A start during a running stream begins again from conversion 0, so n and the channel order
// restart too.
void ppadapter::start_stream() {
  converting_ = true;
  conversions_ = 0;
  stream_.start();
}

// ---- commands ----

// The USB units' own two commands: the stored block, and the one that
// takes an argument byte and answers 1.
bool ppadapter::unit_command(const uint8_t* d, size_t n, std::vector<uint8_t>& reply) {
  // Block 0 stands for the plain adapter, which has no such commands; its bytes go on to the
  // family's parser.
  const uint8_t block = o_.product == ids::usb_telva ? 4 : o_.product == ids::usb_quarn ? 3 : 0;
  return block && tw::block_command(block, stored_, d, n, reply);
}

void ppadapter::telva_command(const uint8_t* d, size_t n, std::vector<uint8_t>& reply) {
  // Bytes missing from a short command read as 0. The caller has already ruled out an empty one,
  // so d[0] exists.
  auto at = [&](size_t i) -> uint8_t { return i < n ? d[i] : 0; };
  const uint8_t cmd = d[0];
  if (cmd > 2) return;
  // Set by stop and single commands as well as by a start, so a single conversion during a stream
  // changes what the stream's later readings are asked with. The sum wraps in a byte: 255 gives 0.
  variant_ = uint8_t(at(1) + 1);
  outputs_ = at(4);
  if (cmd == 0) {
    converting_ = false;
    return;
  }
  // The codes taken are limited by the count byte, by the bytes really present and by 22. A 9-byte
  // command that claims 5 channels yields 3 codes.
  const size_t count = std::min<size_t>({at(5), n > 6 ? n - 6 : 0, 22});
  std::vector<uint8_t> codes(d + std::min<size_t>(n, 6), d + std::min<size_t>(n, 6) + count);
  // A single conversion uses the first code, or 0 without one, and leaves converting_, the divider
  // and the stream's codes as they were.
  if (cmd == 2) {
    pp_conversion c;
    c.protocol = pp_protocol::telva;
    c.code = codes.empty() ? 0 : codes[0];
    c.single = true;
    c.variant = variant_;
    c.outputs = outputs_;
    reply = tw::single_answer(family_->reading(c), 10);
    return;
  }
  // Little-endian: bytes 0x18, 0xFC give 64536, thus 4000000 / 1000 = 4000 conversions a second,
  // or 4 a frame.
  divider_ = uint16_t(at(2) | at(3) << 8);
  codes_ = codes;
  start_stream();
}

void ppadapter::dravo_command(const uint8_t* d, size_t n, std::vector<uint8_t>& reply) {
  auto at = [&](size_t i) -> uint8_t { return i < n ? d[i] : 0; };
  const uint8_t cmd = d[0], mode = at(2);
  // Taken from every command, even a stop, and used by a running stream from its next conversion.
  range_ = at(1);
  if (cmd == 0) {
    converting_ = false;
    return;
  }
  if (cmd != 1) return;
  // The mode bits are tested in order: identify wins over a single conversion, and that over a
  // start. Identify returns before accessory_ is touched.
  if (mode & 16) {
    reply.assign(10, 0);
    reply[0] = family_->accessory();
    return;
  }
  accessory_ = (mode & 8) != 0;
  if (mode & 4) {
    reply.assign(10, 0);
    for (uint8_t ch = 0; ch < 2; ++ch) {
      pp_conversion c;
      c.protocol = pp_protocol::dravo;
      c.code = ch;
      c.single = true;
      c.range = range_;
      c.accessory = accessory_;
      pb::put_i16(&reply[2 * ch], int16_t(clamp(family_->reading(c), -2048, 2047)));
    }
    return;
  }
  // Selector value 3 is folded into 2, so both mean A and B together.
  selector_ = uint8_t(std::min(mode & 3, 2));
  divider_ = uint16_t(at(3) | at(4) << 8);
  start_stream();
}

void ppadapter::quarn_command(const uint8_t* d, size_t n) {
  auto at = [&](size_t i) -> uint8_t { return i < n ? d[i] : 0; };
  const uint8_t cmd = d[0];
  if (cmd == 0) {
    converting_ = false;
  } else if (cmd == 1) {
    divider_ = uint16_t(at(1) | at(2) << 8);
    start_stream();
  }
}

// Runs with the lock held through parsing, the family's calls and the queueing of the reply.
void ppadapter::on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) {
  if (address != ids::command_out || n == 0) return;
  std::vector<uint8_t> reply;
  std::lock_guard<std::mutex> g(m_);
  // Logged before the silent check and before parsing, so commands() also shows writes that were
  // ignored or not understood.
  log_.emplace_back(data, data + n);
  if (silent_) return;
  const pp_protocol p = protocol_of(release_);
  // The unit's own commands are tried first, and a command they take never reaches the family's
  // parser.
  const bool unit_own = p != pp_protocol::none && unit_command(data, n, reply);
  if (!unit_own) {
    switch (p) {
      case pp_protocol::telva: telva_command(data, n, reply); break;
      case pp_protocol::dravo: dravo_command(data, n, reply); break;
      case pp_protocol::quarn8:
      case pp_protocol::quarn12: quarn_command(data, n); break;
      case pp_protocol::pellar:
        if (!family_->command(release_, data, n, reply)) reply.clear();
        break;
      case pp_protocol::none: break;
    }
  }
  // Tested before shape, so only real replies use up the wrong-length count, while a reply cut to
  // nothing is still queued.
  if (reply.empty()) return;
  shape(reply);
  u.queue_in(ids::reply_in, reply);
}

// ---- programming ----

void ppadapter::on_control(unit& u, uint8_t request_type, uint8_t request, uint16_t value, uint16_t,
                           const uint8_t* data, size_t n) {
  if (request_type != 0x40) return;
  // Wider than a release so that -1 can mean "stays" while release 0 remains a possible value.
  int64_t leave_with = -1;  // the release it comes back with, when it leaves
  {
    std::lock_guard<std::mutex> g(m_);
    if (request == ids::request_program) {
      // Data win over the value field: bytes 06 10 00 00 give 0x1006. Only the low 16 bits of a
      // four-byte release are used.
      const uint16_t want = n >= 4 ? uint16_t(pb::get_u32(data)) : n >= 2 ? pb::get_u16(data) : value;
      if (o_.product != ids::adapter || !adapter_release(want)) {
        ++refused_;
        return;
      }
      ++programs_;
      stored_release_ = want;
      // With the renumeration fault on, the unit still leaves and returns, but with its old
      // release; the new one waits in stored_release_ for a renumerate request.
      if (!needs_renumerate_) release_ = want;
      leave_with = release_;
    } else if (request == ids::request_renumerate) {
      ++renumerations_;
      release_ = stored_release_;
      leave_with = release_;
    } else if (request == ids::request_load) {
      if ((value == ids::cpucs || value == 0xE600) && n == 1) {
        const bool hold = (data[0] & 1) != 0;
        // Cleared only on the change from running to held, so repeating the hold does not wipe an
        // image being loaded.
        if (hold && !held_) std::fill(ram_.begin(), ram_.end(), 0);
        if (!hold && held_) {
          const std::string marker = firmware_marker;
          auto it = std::search(ram_.begin(), ram_.end(), marker.begin(), marker.end());
          // The marker counts only when the two release bytes after it also lie inside RAM, which
          // keeps the read below within bounds.
          const bool found = it != ram_.end() && ram_.end() - it >= ptrdiff_t(marker.size() + 2);
          uint16_t named = found ? pb::get_u16(&*(it + ptrdiff_t(marker.size()))) : 0;
          if (o_.product != ids::adapter && found && named == 0) named = ids::usb_unit;
          if (named == 0) {
            ++refused_;
          } else {
            ++images_;
            release_ = stored_release_ = named;
            leave_with = release_;
          }
        }
        held_ = hold;
      } else if (held_) {
        // Bytes beyond the top of RAM are dropped, not wrapped: four bytes at 0xFFFE store two.
        for (size_t i = 0; i < n && size_t(value) + i < ram_.size(); ++i) ram_[value + i] = data[i];
      }
    }
    if (leave_with >= 0) reset_firmware();
  }
  // The lock is released by now; leave_with carries the decision out of the locked block.
  if (leave_with >= 0) u.reenumerate(config_for(uint16_t(leave_with)), o_.replug_ms);
}

// ---- the stream ----

void ppadapter::encode_next(std::vector<uint8_t>& out) {
  const uint64_t k = conversions_;
  pp_conversion c;
  c.protocol = protocol_of(release_);
  c.variant = variant_;
  c.outputs = outputs_;
  c.range = range_;
  c.accessory = accessory_;
  switch (c.protocol) {
    case pp_protocol::telva: {
      if (codes_.empty()) return;
      // Channels take turns. With codes {3, 7}, conversion k = 5 falls in slot 1, code 7, with n =
      // 2, which the default family reads as 16 x 7 + 2 = 114.
      const size_t slot = size_t(k % codes_.size());
      c.code = codes_[slot];
      c.n = k / codes_.size();
      tw::put_conversion(out, slot, family_->reading(c));
      break;
    }
    case pp_protocol::dravo: {
      c.n = k;
      const bool both = selector_ >= 2;
      for (uint8_t ch = 0; ch < 2; ++ch) {
        if (!both && ch != selector_) continue;
        c.code = ch;
        // The mask turns a negative reading into 12-bit two's complement: -2048 becomes 0x800 and
        // goes out as 0x01, 0x20, or 0x01, 0x60 for B when both channels run. Bit 0 is set only in
        // the first byte of a reading.
        const uint32_t x = uint32_t(clamp(family_->reading(c), -2048, 2047)) & 0xFFF;
        out.push_back(uint8_t((x & 0x7F) << 1 | 1));
        out.push_back(uint8_t(((x >> 7) & 0x1F) << 1 | (both && ch == 1 ? 64 : 0)));
      }
      break;
    }
    case pp_protocol::quarn8:
      c.n = k;
      out.push_back(uint8_t(clamp(family_->reading(c), 0, 255)));
      break;
    case pp_protocol::quarn12: {
      c.n = k;
      const int32_t v = clamp(family_->reading(c), 0, 4095);
      // A reading of 1000 has low seven bits 104 and high bits 7, so it goes out as 0xD1, 0x0E.
      out.push_back(uint8_t((v & 0x7F) << 1 | 1));
      out.push_back(uint8_t(((v >> 7) & 0x7F) << 1));
      break;
    }
    default:
      return;
  }
  ++conversions_;
}

// Copies the unit pointer under the lock and lets go before produce, which locks for itself. The
// shared pointer keeps the unit alive meanwhile.
void ppadapter::pump() {
  std::shared_ptr<unit> u;
  {
    std::lock_guard<std::mutex> g(m_);
    u = unit_.lock();
  }
  if (u && u->attached()) produce(*u);
}

// Reached from the pump's thread and from pump(); the lock lets one at a time advance the stream.
// A true result from the stream means its unplug fault is due, so the firmware is reset and the
// unit leaves.
void ppadapter::produce(unit& u) {
  int64_t away = -1;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!converting_) return;
    stream_source s(*this);
    if (!stream_.produce(u, ids::iso_in, !silent_, s)) return;
    reset_firmware();
    away = stream_.replug_ms();
  }
  // config() locks for itself, so it has to wait until the block above ends. A negative delay
  // means no return until a replug.
  u.reenumerate(config(), away < 0 ? away_forever_ms : uint32_t(away));
}

// The platform's tick itself, not a count from the stream's start, so it advances without a stream
// too.
uint32_t ppadapter::frame_number() const { return pk::tick_count(); }

// ---- faults ----

void ppadapter::silent(bool on) {
  std::lock_guard<std::mutex> g(m_);
  silent_ = on;
}
// Replaces any earlier setting; a count of 0 or less turns the fault off.
void ppadapter::wrong_length(int delta, int count) {
  std::lock_guard<std::mutex> g(m_);
  length_delta_ = delta;
  length_count_ = count;
}
void ppadapter::frame_bytes(uint32_t n) {
  std::lock_guard<std::mutex> g(m_);
  stream_.fixed_length(n);
}
void ppadapter::claim_extra(int32_t delta) {
  std::lock_guard<std::mutex> g(m_);
  stream_.claim_extra(delta);
}
// The configuration keeps the current release, and the unit stays bound, so replug can bring the
// same one back.
void ppadapter::unplug() {
  std::shared_ptr<unit> u;
  unit_config c;
  {
    std::lock_guard<std::mutex> g(m_);
    reset_firmware();
    u = unit_.lock();
    c = config_for(release_);
  }
  if (u) u->reenumerate(c, away_forever_ms);
}
void ppadapter::replug(uint32_t delay_ms, int32_t release) {
  std::shared_ptr<unit> u;
  unit_config c;
  {
    std::lock_guard<std::mutex> g(m_);
    reset_firmware();
    // A given release replaces both the running and the stored one, so a later renumeration keeps
    // it; a negative one changes neither. This happens even with no unit bound.
    if (release >= 0) release_ = stored_release_ = uint16_t(release);
    u = unit_.lock();
    c = config_for(release_);
  }
  if (u) u->reenumerate(c, delay_ms);
}
void ppadapter::unplug_after_frames(uint32_t frames, int64_t replug_ms) {
  std::lock_guard<std::mutex> g(m_);
  stream_.unplug_after(frames, replug_ms);
}
void ppadapter::program_needs_renumerate(bool on) {
  std::lock_guard<std::mutex> g(m_);
  needs_renumerate_ = on;
}

// ---- what it was told ----

uint16_t ppadapter::release() const { return locked(release_); }
uint16_t ppadapter::stored_release() const { return locked(stored_release_); }
pp_protocol ppadapter::protocol() const {
  std::lock_guard<std::mutex> g(m_);
  return protocol_of(release_);
}
std::vector<std::vector<uint8_t>> ppadapter::commands() const { return locked(log_); }
bool ppadapter::converting() const { return locked(converting_); }
uint16_t ppadapter::divider() const { return locked(divider_); }
std::vector<uint8_t> ppadapter::codes() const { return locked(codes_); }
uint8_t ppadapter::outputs() const { return locked(outputs_); }
uint8_t ppadapter::variant() const { return locked(variant_); }
uint8_t ppadapter::range() const { return locked(range_); }
uint8_t ppadapter::selector() const { return locked(selector_); }
uint32_t ppadapter::programs() const { return locked(programs_); }
uint32_t ppadapter::renumerations() const { return locked(renumerations_); }
uint32_t ppadapter::images() const { return locked(images_); }
uint32_t ppadapter::refused() const { return locked(refused_); }
uint64_t ppadapter::frames_sent() const {
  std::lock_guard<std::mutex> g(m_);
  return stream_.frames_sent();
}
// Includes skipped conversions as well as encoded ones, and keeps its value after a stop until the
// next start.
uint64_t ppadapter::conversions() const { return locked(conversions_); }

}  // namespace sim::usb
