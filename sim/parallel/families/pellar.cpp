/*
 * Simulates a Pellar unit: its calibration memory, a ring of samples and the capture cycle around
 * them. A configuration must be accepted before a start succeeds; start works out where in the
 * ring writing ends, ready counts polls, stop reports that position, and prepare_read then
 * read_data walk the ring. Samples are not stored: a ring position becomes a sample number, and
 * that becomes a value. Operations such as start and stop take m_ and call _locked helpers that
 * expect it held. Generation 1 exchanges positions as shift-register states, generation 0 as plain
 * numbers.
 */
#include "sim/parallel/families/pellar.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/bytes/bytes.h"

namespace sim::parallel {

namespace pb = platform::bytes;

// ---- the counter sequences ----

namespace {

// Both counter sequences are tabulated in both directions, so that a state or an index is found by
// one lookup instead of by stepping the register.
struct sequences {
  std::vector<uint32_t> s17;  // index -> state
  std::vector<int32_t> i17;   // state -> index (-1: none)
  std::vector<uint16_t> s14;
  std::vector<int32_t> i14;
  sequences() : s17(lfsr17_period), i17(1u << 17, -1), s14(lfsr14_period), i14(1u << 14, -1) {
    uint32_t s = 0;
    for (uint32_t i = 0; i < lfsr17_period; ++i) {
      s17[i] = s;
      // The first index is kept if a state comes round again, so the reverse lookup gives the
      // lowest index.
      if (i17[s] < 0) i17[s] = int32_t(i);
      // The new low bit is 1 when bits 13 and 16 are equal, which lets the sequence leave zero: 0,
      // 1, 3, 7. The all-ones state would follow itself and is not reached from zero, so its index
      // stays -1.
      const uint32_t feedback = ((s >> 13) & 1) == ((s >> 16) & 1) ? 1 : 0;
      s = ((2 * s) & 0x1FFFF) | feedback;
    }
    s = 0;
    for (uint32_t i = 0; i < lfsr14_period; ++i) {
      s14[i] = uint16_t(s);
      if (i14[s] < 0) i14[s] = int32_t(i);
      // The new low bit is the inverted parity of bits 0, 2, 4 and 13: 0, 1, 2, 5 are the first
      // states. All ones again leads to itself.
      const uint32_t parity = uint32_t(__builtin_parity(s & 0x2015));
      s = ((2 * s + 1) ^ parity) & 0x3FFF;
    }
  }
};

// Built on first use, which the language makes thread-safe for a local static, and never freed, so
// it remains valid while other statics are destroyed at exit.
const sequences& seq() {
  static const sequences* s = new sequences;
  return *s;
}

// The converters' lead T(t) by timebase: -1, 3, 5, 6, 6, ...
int32_t latency_of_timebase(uint8_t t) {
  static const int32_t early[] = {-1, 3, 5};
  return t < 3 ? early[t] : 6;
}

// The % operator keeps the sign of a, so a negative remainder is lifted into 0 to m - 1: -1 with m
// = 200 gives 199. m must be positive.
int64_t floor_mod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Base 0 accepts decimal, 0x and leading-zero octal, so 010 is 8. Trailing characters fail through
// the used count, and stoll throws on text without a number or on overflow. out may already be
// overwritten when the range check fails.
bool signed_number(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    out = std::stoll(text, &used, 0);
  } catch (...) {
    return false;
  }
  return used == text.size() && out >= lo && out <= hi;
}

}  // namespace

// An index past the period wraps round, so any index is accepted.
uint32_t lfsr17_state(uint32_t index) { return seq().s17[index % lfsr17_period]; }
// States wider than the register give -1, the same answer as a state outside the sequence.
int32_t lfsr17_index(uint32_t state) { return state < (1u << 17) ? seq().i17[state] : -1; }
uint16_t lfsr14_state(uint32_t index) { return seq().s14[index % lfsr14_period]; }
int32_t lfsr14_index(uint32_t state) { return state < (1u << 14) ? seq().i14[state] : -1; }

// ---- calibration memory ----

pellar_nvr_fields pellar_nvr_fields::for_variant(uint8_t v) {
  pellar_nvr_fields f;
  f.variant = v;
  f.interleave = v == 8 || v == 11 || v == 13;
  // These offsets repeat the choices in zero(). The two must change together, or the calibration
  // memory would describe another zero than the one the samples are built on.
  f.offset = v == 6 || v == 7 ? 2046 : v == 8 || v == 9 || v == 11 ? 0 : 2048;
  f.gain = 16384;
  // Counted in units of 1024 words. The defaults give a ring as long as the counter range: 8 x
  // 1024 is 8192 and 32 x 1024 is 32768, while 128 for variant 13 is cut to 65535 by ring_locked.
  f.memory = v == 13 ? 128 : v >= 6 && v <= 12 ? 32 : 8;
  f.relays = v >= 5;
  switch (v) {
    case 5: f.fastest_ns = 20; break;
    case 6: case 7: case 8: case 10: case 11: case 12: f.fastest_ns = 10; break;
    case 9: f.fastest_ns = 1000; break;
    case 13: f.fastest_ns = 5; break;
    default: f.fastest_ns = 100; break;
  }
  return f;
}

uint16_t pellar_unit::nvr_checksum(const nvr_image& nvr) {
  // The sum starts at byte 2 because bytes 0 and 1 hold the result. Bytes are added as signed
  // values, so 0xFF takes 1 away, and the total wraps at 16 bits.
  uint16_t sum = 0xDEAD;
  for (size_t i = 2; i < nvr_size; ++i) sum = uint16_t(sum + int16_t(int8_t(nvr[i])));
  return sum;
}

pellar_unit::nvr_image pellar_unit::make_nvr(const pellar_nvr_fields& f) {
  // The image starts zeroed, so bytes not set below are zero and still enter the checksum.
  nvr_image n{};
  n[2] = 'P';
  n[3] = 'L';
  n[4] = 3;
  n[5] = f.interleave ? 1 : 0;
  // A short batch is padded with spaces to five characters and a longer one is cut. The date
  // further down is padded with zeros instead.
  for (size_t i = 0; i < 5; ++i) n[7 + i] = i < f.batch.size() ? uint8_t(f.batch[i]) : ' ';
  // Four tables of eleven 16-bit entries lie back to back, 22 bytes each: two of offsets from 12
  // and 34, two of gains from 56 and 78, ending where the memory size begins at 100.
  for (int r = 0; r < 11; ++r) {
    pb::put_i16(&n[12 + 2 * r], f.offset);
    pb::put_i16(&n[34 + 2 * r], f.offset);
    pb::put_i16(&n[56 + 2 * r], f.gain);
    pb::put_i16(&n[78 + 2 * r], f.gain);
  }
  pb::put_u16(&n[100], f.memory);
  for (size_t i = 0; i < 7 && i < f.date.size(); ++i) n[102 + i] = uint8_t(f.date[i]);
  n[110] = f.relays ? 1 : 0;
  pb::put_u16(&n[112], 2048);
  pb::put_u16(&n[114], f.fastest_ns);
  n[116] = 3;
  n[117] = f.variant;
  // The checksum has to come last, since it covers the bytes written above.
  pb::put_u16(&n[0], nvr_checksum(n));
  return n;
}

// ---- the unit ----

pellar_unit::pellar_unit(uint8_t variant) : variant_(variant) { rebuild_nvr(); }

// Starts from the variant's defaults and lays the overrides on top, so memory=4 survives a variant
// word that follows it. The whole image is replaced, which drops anything put there by set_nvr or
// write_nvr. Apart from the constructor, a caller that shares the unit between threads must hold
// m_.
void pellar_unit::rebuild_nvr() {
  fields_ = pellar_nvr_fields::for_variant(variant_);
  if (over_.memory) fields_.memory = *over_.memory;
  if (over_.fastest) fields_.fastest_ns = *over_.fastest;
  if (over_.batch) fields_.batch = *over_.batch;
  if (over_.date) fields_.date = *over_.date;
  if (over_.interleave) fields_.interleave = *over_.interleave;
  if (over_.relays) fields_.relays = *over_.relays;
  nvr_ = make_nvr(fields_);
  // Flipping bits of the stored sum alone spoils the checksum and leaves the fields readable.
  if (over_.bad) nvr_[0] ^= 0x5A;
}

void pellar_unit::set_variant(uint8_t variant) {
  std::lock_guard<std::mutex> g(m_);
  variant_ = variant;
  rebuild_nvr();
}

void pellar_unit::set_hw_version(uint8_t v) {
  std::lock_guard<std::mutex> g(m_);
  hw_ = v;
}

uint8_t pellar_unit::variant() const {
  std::lock_guard<std::mutex> g(m_);
  return variant_;
}

uint8_t pellar_unit::hw_version() const {
  std::lock_guard<std::mutex> g(m_);
  return hw_;
}

uint8_t pellar_unit::generation() const {
  std::lock_guard<std::mutex> g(m_);
  return gen();
}

uint8_t pellar_unit::nvr_mode() const {
  std::lock_guard<std::mutex> g(m_);
  // read_nvr and write_nvr spell out the same rule instead of calling this, because they already
  // hold m_. Change all three together.
  return variant_ == 11 || variant_ == 13 ? 4 : 1;
}

uint32_t pellar_unit::f() const {
  if (variant_ == 13) return 65535;
  if (variant_ >= 6 && variant_ <= 12) return 32768;
  return 8192;
}

uint32_t pellar_unit::ring_locked() const {
  // The size is taken from the memory image, not from fields_, so a written or replaced image
  // changes the ring at once. A size of 4 on a counter range of 8192 gives a ring of 4096, and a
  // size of 0 falls back to the full range.
  const uint32_t words = uint32_t(pb::get_u16(&nvr_[100])) * 1024u;
  return words ? std::min(f(), words) : f();
}

uint32_t pellar_unit::counter_range() const {
  std::lock_guard<std::mutex> g(m_);
  return f();
}

uint32_t pellar_unit::ring() const {
  std::lock_guard<std::mutex> g(m_);
  return ring_locked();
}

uint32_t pellar_unit::configuration_size() const {
  std::lock_guard<std::mutex> g(m_);
  return gen() ? ppl::image_size_generation1 : ppl::stream_size_generation0;
}

pellar_unit::nvr_image pellar_unit::nvr() const {
  std::lock_guard<std::mutex> g(m_);
  return nvr_;
}

void pellar_unit::set_nvr(const nvr_image& nvr) {
  std::lock_guard<std::mutex> g(m_);
  nvr_ = nvr;
}

void pellar_unit::spoil_nvr_checksum() {
  std::lock_guard<std::mutex> g(m_);
  // This is an exclusive or, so a second call restores the checksum.
  nvr_[0] ^= 0x5A;
}

uint32_t pellar_unit::nvr_writes() const {
  std::lock_guard<std::mutex> g(m_);
  return nvr_writes_;
}

// ---- the signal ----

int32_t pellar_unit::signal(int slot, int64_t k, uint32_t step) {
  // The signal repeats every 200 samples, for negative k too. Slot 0 climbs from -100 to 99 steps
  // while slot 1 falls from 99 to -100; k = -1 gives m = 199, so 99 and -100.
  const int32_t m = int32_t(floor_mod(k, 200));
  const int32_t u = slot == 0 ? m - 100 : 99 - m;
  return int32_t(step) * u;
}

int16_t pellar_unit::zero() const {
  if (variant_ == 6 || variant_ == 7) return 2046;
  if (variant_ == 8 || variant_ == 9 || variant_ == 11) return 0;
  return 2048;
}

int16_t pellar_unit::zero_code() const {
  std::lock_guard<std::mutex> g(m_);
  return zero();
}

int32_t pellar_unit::value_locked(int slot, int64_t k) const {
  // A fixed value replaces the ramp for its slot. Masking the slot with 1 keeps the index within
  // the two entries.
  if (fixed_[slot & 1]) return *fixed_[slot & 1];
  return signal(slot & 1, k, step());
}

int32_t pellar_unit::value(int slot, int64_t k) const {
  std::lock_guard<std::mutex> g(m_);
  return value_locked(slot, k);
}

void pellar_unit::set_value(int slot, std::optional<int32_t> v) {
  std::lock_guard<std::mutex> g(m_);
  fixed_[slot & 1] = v;
}

int64_t pellar_unit::sample_locked(uint32_t x) const {
  // Counts how far x lies behind the stop position, going round the ring, and subtracts that from
  // the samples after the trigger plus the lead. With a ring of 8192, position 5096, post 1000 and
  // latency 5, x = 5096 is sample 1005, x = 5095 is 1004, and x = 5097 is the oldest, -7186.
  const uint32_t r = ring_locked();
  return int64_t(post_) - floor_mod(int64_t(position_) - int64_t(x % r), r) + latency_;
}

int64_t pellar_unit::sample_at(uint32_t position) const {
  std::lock_guard<std::mutex> g(m_);
  return sample_locked(position);
}

uint32_t pellar_unit::word_locked(uint32_t x) const {
  const int64_t k = sample_locked(x);
  const bool inverted = variant_ == 6 || variant_ == 7 || variant_ == 13;
  const int32_t z = zero();
  auto code = [&](int slot) -> int32_t {
    const int32_t v = value_locked(slot, k);
    // Inverted variants mirror the code about 2047. For variant 6, whose zero is 2046, a value of
    // 100 gives 4094 - 2046 - 100 = 1948; an upright unit with zero 2048 gives 2148.
    return inverted ? 2 * 2047 - z - v : z + v;
  };
  switch (variant_) {
    case 8:
    case 11:
      // One slot per position: even positions carry slot 0 and odd ones slot 1. A negative code
      // travels as 16-bit two's complement, so -5 becomes 0xFFFB.
      return uint16_t(int16_t(std::clamp(code(int(x & 1)), -2048, 2047)));
    case 9:
      return uint16_t(int16_t(std::clamp(code(int(x & 1)), -32768, 32767)));
    case 13:
      // Both slots share one 24-bit word, slot 0 in the low 12 bits. Clamping first keeps a large
      // value from spilling into the other slot.
      return uint32_t(std::clamp(code(0), 0, 4095)) | uint32_t(std::clamp(code(1), 0, 4095)) << 12;
    default: {
      // The 12-bit codes lose their low four bits to fit a byte each: 2148 becomes 134, and two
      // codes of 2048 give the word 0x8080.
      const uint32_t b0 = uint32_t(std::clamp(code(0), 0, 4095)) >> 4;
      const uint32_t b1 = uint32_t(std::clamp(code(1), 0, 4095)) >> 4;
      return b0 | b1 << 8;
    }
  }
}

uint32_t pellar_unit::word_at(uint32_t position) const {
  std::lock_guard<std::mutex> g(m_);
  return word_locked(position);
}

uint32_t pellar_unit::stop_position() const {
  std::lock_guard<std::mutex> g(m_);
  return position_;
}

uint32_t pellar_unit::post_samples() const {
  std::lock_guard<std::mutex> g(m_);
  return post_;
}

// ---- knobs ----

void pellar_unit::set_trigger_wait(uint32_t samples) {
  std::lock_guard<std::mutex> g(m_);
  wait_ = samples;
}
void pellar_unit::set_post_trigger(uint32_t samples) {
  std::lock_guard<std::mutex> g(m_);
  post_trigger_ = samples;
}
void pellar_unit::set_ready_after(uint32_t requests) {
  std::lock_guard<std::mutex> g(m_);
  ready_after_ = requests;
}
void pellar_unit::set_never_ready(bool on) {
  std::lock_guard<std::mutex> g(m_);
  never_ready_ = on;
}
void pellar_unit::unplug_after_starts(uint32_t n) {
  std::lock_guard<std::mutex> g(m_);
  unplug_after_ = n;
}
void pellar_unit::set_phase_range(uint32_t lo, uint32_t hi) {
  std::lock_guard<std::mutex> g(m_);
  // The bounds are put in order so that the subtraction in next_phase does not wrap when they are
  // passed the wrong way round.
  phase_lo_ = std::min(lo, hi);
  phase_hi_ = std::max(lo, hi);
}
void pellar_unit::forget_configuration() {
  std::lock_guard<std::mutex> g(m_);
  configured_ = false;
}
void pellar_unit::refuse_configurations(bool on) {
  std::lock_guard<std::mutex> g(m_);
  refuse_ = on;
}
void pellar_unit::wrong_length(int delta, int count) {
  std::lock_guard<std::mutex> g(m_);
  length_delta_ = delta;
  length_count_ = count;
}
int pellar_unit::take_length_fault() {
  std::lock_guard<std::mutex> g(m_);
  // Spends one of the faults announced by wrong_length and returns its length change. Once they
  // are used up the result is 0, a transfer of normal length.
  if (length_count_ <= 0) return 0;
  --length_count_;
  return length_delta_;
}

// ---- operations ----

bool pellar_unit::answers() const { return is_answering() && !gone_; }

// Reports a request addressed to another variant or generation and changes nothing else. Whether
// the request then fails is up to the caller: stop_locked carries on.
bool pellar_unit::check(uint8_t variant, uint8_t generation, const char* request) {
  if (variant == variant_ && generation == gen()) return true;
  complain(std::string(request) + " for variant " + std::to_string(variant) + " generation " +
           std::to_string(generation) + " on a variant " + std::to_string(variant_) + " unit");
  return false;
}

ppl::identify_reply pellar_unit::identify() {
  std::lock_guard<std::mutex> g(m_);
  if (!answers()) return {7, 255, 255};
  uint16_t result = 0;
  // The variant is judged before the hardware version, so a unit with both out of range reports 2.
  // The actual numbers are returned in either case.
  if (variant_ < 3 || variant_ > 13) result = 2;
  else if (hw_ < 59 || hw_ > 62) result = 3;
  return {result, variant_, hw_};
}

bool pellar_unit::init_locked(uint16_t flag) {
  // The flag is recorded even when the unit does not answer.
  inits_.push_back(flag);
  return answers();
}

std::vector<uint8_t> pellar_unit::read_nvr(uint32_t length, uint8_t mode) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<uint8_t> out(length, 0xFF);
  if (!answers()) return out;
  const uint8_t own = variant_ == 11 || variant_ == 13 ? 4 : 1;
  if (mode != own) {
    complain("calibration memory read in addressing mode " + std::to_string(mode) + "; the unit takes " +
             std::to_string(own));
    return out;
  }
  // A read longer than the image starts again from its first byte.
  for (uint32_t i = 0; i < length; ++i) out[i] = nvr_[i % nvr_size];
  return out;
}

bool pellar_unit::write_nvr(const uint8_t* data, uint32_t length, uint8_t mode) {
  std::lock_guard<std::mutex> g(m_);
  if (!answers()) return false;
  const uint8_t own = variant_ == 11 || variant_ == 13 ? 4 : 1;
  if (mode != own) {
    complain("calibration memory write in addressing mode " + std::to_string(mode) + "; the unit takes " +
             std::to_string(own));
    return false;
  }
  if (length > nvr_size) complain("a calibration memory write of " + std::to_string(length) + " bytes");
  // An overlong write is complained about but still carried out, its tail overwriting the start of
  // the image. The checksum is not recomputed; the data must bring its own in bytes 0 and 1.
  for (uint32_t i = 0; i < length; ++i) nvr_[i % nvr_size] = data[i];
  ++nvr_writes_;
  return true;
}

bool pellar_unit::configure_locked(uint8_t variant, uint8_t generation, const uint8_t* bytes, size_t n) {
  if (!answers()) return false;
  if (!check(variant, generation, "a configuration")) return false;
  const uint32_t want = gen() ? ppl::image_size_generation1 : ppl::stream_size_generation0;
  if (n != want) {
    complain("a configuration of " + std::to_string(n) + " bytes; generation " + std::to_string(gen()) +
             " takes " + std::to_string(want));
    // A wrong length or a refusal loses the earlier configuration, whereas a request for the wrong
    // variant, turned away above, leaves it in force.
    configured_ = false;
    return false;
  }
  if (refuse_) {
    configured_ = false;
    return false;
  }
  configured_ = true;
  ++configurations_;
  last_configuration_.assign(bytes, bytes + n);
  return true;
}

bool pellar_unit::start_locked(const ppl::start_block& s) {
  if (!answers()) return false;
  if (!check(s.variant, s.generation, "a start")) return false;
  // Recorded before the configuration is tested, so starts() also lists starts that fail for want
  // of one, but not those for another variant.
  starts_.push_back(s);
  if (!configured_) return false;
  const int64_t fr = f();
  const uint32_t r = ring_locked();
  if (gen() == 0) {
    if (s.first >= fr) complain("a first count of " + std::to_string(s.first) + " beyond the counter range");
    post_ = post_trigger_;
    // Generation 0 places the stop afresh for each start: half the counter range plus the wait and
    // the samples after the trigger. With a range and ring of 8192, no wait and 1000 samples that
    // is 5096.
    position_ = uint32_t(floor_mod(fr / 2 + int64_t(wait_) + int64_t(post_trigger_), r));
    latency_ = 5;
  } else {
    const int32_t a = lfsr17_index(s.first), b = lfsr17_index(s.second);
    if (a < 0) complain("a first count state " + hex(s.first) + " not in the 17-bit sequence");
    if (b < 0) complain("a second count state " + hex(s.second) + " not in the 17-bit sequence");
    // A counter runs from its loaded index up to the range, so the difference is the number of
    // samples: index 32268 of 32768 leaves 500. A state outside the sequence counts as index 0,
    // which gives none.
    const int64_t pre = floor_mod(fr - std::max(a, 0), fr);
    const int64_t post = floor_mod(fr - std::max(b, 0), fr);
    // The configured trigger wait counts only when bit 3 of the mode is set.
    const int64_t wait = (s.mode & 8) ? int64_t(wait_) : 0;
    // Generation 1 carries on from the previous stop position, so where one capture ends depends
    // on the captures before it.
    position_ = uint32_t(floor_mod(int64_t(position_) + pre + wait + post, r));
    post_ = uint32_t(post);
    latency_ = latency_of_timebase(s.timebase);
  }
  started_ = true;
  polls_ = 0;
  // Zero means no unplugging. The start that brings the count to zero still succeeds; the unit
  // stops answering from the next request on.
  if (unplug_after_ > 0 && --unplug_after_ == 0) gone_ = true;
  return true;
}

bool pellar_unit::ready_locked() {
  ++ready_requests_;
  if (!answers() || !started_ || never_ready_) return false;
  // Polls are counted from the latest start, unlike ready_requests_, which also counts requests
  // that could not succeed. With ready_after_ at 3 the third poll is the first to say ready; 0 and
  // 1 both mean the first.
  ++polls_;
  return polls_ >= ready_after_;
}

uint16_t pellar_unit::next_phase() {
  const uint64_t j = phases_++;
  // Striding by 797 scatters successive phases over the range in a repeatable order: for 0 to 999
  // they are 0, 797, 594, 391. The index is then turned into a 14-bit state.
  const uint32_t p = phase_lo_ + uint32_t((j * 797u) % uint64_t(phase_hi_ - phase_lo_ + 1));
  return lfsr14_state(p);
}

ppl::stop_reply pellar_unit::stop_locked(uint8_t variant, uint8_t generation, bool) {
  ++stops_;
  // A silent unit answers with all bits set. In generation 1 neither state belongs to its
  // sequence, so a lookup gives -1.
  if (!answers()) return gen() ? ppl::stop_reply{0x1FFFF, 0x3FFF} : ppl::stop_reply{0x7FFF, 0};
  check(variant, generation, "a stop");
  started_ = false;
  if (gen() == 0) return {position_, 0};
  return {lfsr17_state(position_), next_phase()};
}

uint16_t pellar_unit::ets_phase() {
  std::lock_guard<std::mutex> g(m_);
  // Needs a configuration but no running capture. Zero is also the state of index 0, so it does
  // not by itself prove a failure. A successful request advances the same counter that stop uses.
  if (!answers() || never_ready_ || !configured_) return 0;
  return next_phase();
}

bool pellar_unit::prepare_read_locked(uint8_t variant, uint8_t generation, uint32_t position) {
  if (!answers()) return false;
  if (!check(variant, generation, "a read")) return false;
  const uint32_t r = ring_locked();
  if (gen() == 0) {
    read_at_ = position % r;
  } else {
    const int32_t i = lfsr17_index(position);
    if (i < 0) complain("a read from state " + hex(position) + " not in the 17-bit sequence");
    // An unknown state is complained about, yet the read is prepared from index 0 and reported as
    // successful.
    read_at_ = uint32_t(std::max(i, 0)) % r;
  }
  return true;
}

size_t pellar_unit::read_data_locked(uint8_t variant, uint8_t generation, uint32_t bps, uint8_t* out, size_t samples) {
  if (!answers()) {
    // A silent unit still delivers the full length, all 0xFF. The refusals below return 0 and
    // leave the buffer untouched.
    std::memset(out, 0xFF, samples * bps);
    return samples * bps;
  }
  if (!check(variant, generation, "a block read")) return 0;
  if (bps != ppl::bytes_per_sample(gen())) {
    complain("a block read of " + std::to_string(bps) + " bytes a sample; generation " + std::to_string(gen()) +
             " sends " + std::to_string(ppl::bytes_per_sample(gen())));
    return 0;
  }
  const uint32_t r = ring_locked();
  for (size_t i = 0; i < samples; ++i) {
    const uint32_t w = word_locked(read_at_);
    // Words are sent low byte first, so out must hold samples x bps bytes.
    for (uint32_t b = 0; b < bps; ++b) out[i * bps + b] = uint8_t(w >> (8 * b));
    // The place is kept between calls, so successive block reads continue where the last one ended
    // and wrap at the end of the ring.
    read_at_ = (read_at_ + 1) % r;
  }
  return samples * bps;
}

bool pellar_unit::init(uint16_t flag) {
  std::lock_guard<std::mutex> g(m_);
  return init_locked(flag);
}

bool pellar_unit::configure(uint8_t variant, uint8_t generation, const uint8_t* bytes, size_t n) {
  std::lock_guard<std::mutex> g(m_);
  return configure_locked(variant, generation, bytes, n);
}

bool pellar_unit::start(const ppl::start_block& s) {
  std::lock_guard<std::mutex> g(m_);
  return start_locked(s);
}

bool pellar_unit::ready() {
  std::lock_guard<std::mutex> g(m_);
  return ready_locked();
}

ppl::stop_reply pellar_unit::stop(uint8_t variant, uint8_t generation, bool rapid) {
  std::lock_guard<std::mutex> g(m_);
  // The rapid argument makes no difference to the reply; stop_locked does not use it.
  return stop_locked(variant, generation, rapid);
}

bool pellar_unit::prepare_read(uint8_t variant, uint8_t generation, uint32_t position) {
  std::lock_guard<std::mutex> g(m_);
  return prepare_read_locked(variant, generation, position);
}

size_t pellar_unit::read_data(uint8_t variant, uint8_t generation, uint32_t bps, uint8_t* out, size_t samples) {
  std::lock_guard<std::mutex> g(m_);
  return read_data_locked(variant, generation, bps, out, samples);
}

// ---- what it was told ----

void pellar_unit::note(const std::string& complaint) {
  std::lock_guard<std::mutex> g(m_);
  complain(complaint);
}

std::vector<uint16_t> pellar_unit::inits() const {
  std::lock_guard<std::mutex> g(m_);
  return inits_;
}
uint32_t pellar_unit::configurations() const {
  std::lock_guard<std::mutex> g(m_);
  return configurations_;
}
std::vector<uint8_t> pellar_unit::last_configuration() const {
  std::lock_guard<std::mutex> g(m_);
  return last_configuration_;
}
std::vector<ppl::start_block> pellar_unit::starts() const {
  std::lock_guard<std::mutex> g(m_);
  return starts_;
}
uint32_t pellar_unit::stops() const {
  std::lock_guard<std::mutex> g(m_);
  return stops_;
}
uint32_t pellar_unit::ready_requests() const {
  std::lock_guard<std::mutex> g(m_);
  return ready_requests_;
}
bool pellar_unit::configured() const {
  std::lock_guard<std::mutex> g(m_);
  return configured_;
}
bool pellar_unit::started() const {
  std::lock_guard<std::mutex> g(m_);
  return started_;
}
bool pellar_unit::gone() const {
  std::lock_guard<std::mutex> g(m_);
  return gone_;
}

// ---- unit_model ----

uint16_t pellar_unit::convert(uint32_t code, const uint8_t*) {
  complain("conversion request " + hex(code) + ": a Pellar unit takes none");
  return 0xFFFF;
}

bool pellar_unit::option(const std::string& key, const std::string& value, bool flag, std::string& error) {
  uint32_t n = 0;
  int64_t v = 0;
  // A bad value returns false with a text in error, while an unknown key returns false and leaves
  // error as it was.
  auto number = [&](uint32_t limit) {
    if (option_number(value, limit, n)) return true;
    error = "not a number in range: " + key + "=" + value;
    return false;
  };
  auto boolean = [&](std::optional<bool>& out) {
    if (value != "0" && value != "1") return error = key + "=0 or " + key + "=1", false;
    out = value == "1";
    return true;
  };
  if (flag) {
    if (key == "never_ready") return never_ready_ = true, true;
    if (key == "noconfig") return refuse_ = true, true;
    return false;
  }
  if (key == "variant") {
    if (!number(255)) return false;
    variant_ = uint8_t(n);
  } else if (key == "hw") {
    if (!number(255)) return false;
    hw_ = uint8_t(n);
  } else if (key == "memory") {
    if (!number(0xFFFF)) return false;
    over_.memory = uint16_t(n);
  } else if (key == "fastest") {
    if (!number(0xFFFF)) return false;
    over_.fastest = uint16_t(n);
  } else if (key == "batch") {
    if (value.size() > 5) return error = "a batch has 5 characters: " + value, false;
    over_.batch = value;
  } else if (key == "date") {
    if (value.size() > 7) return error = "a calibration date has at most 7 characters: " + value, false;
    over_.date = value;
  } else if (key == "interleave") {
    if (!boolean(over_.interleave)) return false;
  } else if (key == "relays") {
    if (!boolean(over_.relays)) return false;
  } else if (key == "a" || key == "b") {
    if (!signed_number(value, -0x8000, 0x7FFF, v)) return error = "not a value: " + key + "=" + value, false;
    fixed_[key == "a" ? 0 : 1] = int32_t(v);
    // Words that do not concern the calibration memory return at once; the others fall through to
    // rebuild_nvr at the end.
    return true;
  } else if (key == "wait") {
    if (!number(0xFFFFFF)) return false;
    wait_ = n;
    return true;
  } else if (key == "post") {
    if (!number(0xFFFFFF)) return false;
    post_trigger_ = n;
    return true;
  } else if (key == "ready") {
    if (!number(0xFFFFFF)) return false;
    ready_after_ = n;
    return true;
  } else if (key == "unplug") {
    if (!number(0xFFFFFF)) return false;
    unplug_after_ = n;
    return true;
  } else if (key == "nvr") {
    if (value != "bad" && value != "good") return error = "nvr=bad or nvr=good", false;
    // Writing nvr=good clears an earlier nvr=bad, since the image is built anew below.
    over_.bad = value == "bad";
  } else {
    return false;
  }
  rebuild_nvr();
  return true;
}

}  // namespace sim::parallel
