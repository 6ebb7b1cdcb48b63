#include "sim/usb/telva_older_unit.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/project_constants.h"

namespace sim::usb {

namespace pc = platform::constants;
namespace pb = platform::bytes;
namespace tw = telva_wire;

namespace {
constexpr size_t command_size = 17;
constexpr uint8_t first_code = 6;  // where a start's or single's codes begin
}  // namespace

int telva_older_unit::channel_of(uint8_t code) {
  for (int c = 0; c < channels; ++c)
    if (codes[size_t(c)] == code) return c + 1;
  return 0;
}

int32_t telva_older_unit::default_signal(int channel, uint64_t n) {
  return int32_t((256u * uint64_t(channel) + n) % 4096u);
}

// The stream's conversions, slot after slot, with the unit's lock held.
struct telva_older_unit::stream_source : iso_frames::source {
  explicit stream_source(telva_older_unit& m) : m(m) {}
  uint64_t conversions(uint64_t frame) override {
    return tw::conversions_in_frame(frame, m.reload_, tw::stride / tw::conversion_bytes);
  }
  void encode(std::vector<uint8_t>& out) override {
    if (m.slots_.empty()) return;
    const size_t slot = size_t(m.conversions_ % m.slots_.size());
    tw::put_conversion(out, slot, m.reading(m.slots_[slot], m.conversions_ / m.slots_.size()));
    ++m.conversions_;
  }
  void skip(uint64_t count) override { m.conversions_ += count; }
  telva_older_unit& m;
};

telva_older_unit::telva_older_unit(const options& o)
    : o_(o), eeprom_(make_eeprom(o)), signal_(default_signal), pump_([this](unit& u) { produce(u); }) {}

telva_older_unit::~telva_older_unit() = default;

telva_older_unit::eeprom_image telva_older_unit::make_eeprom(const options& o) {
  eeprom_image e{};
  e[0] = 0xB4;
  pb::put_u16(&e[1], pc::usb_vendor_id);
  pb::put_u16(&e[3], pc::usb_pid_telva_older);
  pb::put_u16(&e[5], 1);
  e[7] = 0;
  e[8] = 1;
  pb::put_u16(&e[9], o.hardware_version);
  e[11] = o.variant_code;
  std::memcpy(&e[19], o.serial.data(), std::min<size_t>(o.serial.size(), 10));
  std::memcpy(&e[29], o.date.data(), std::min<size_t>(o.date.size(), 8));
  tw::seal(e);
  if (o.bad_checksum) e[62] = uint8_t(e[62] + 1);
  return e;
}

unit_config telva_older_unit::config() const {
  unit_config c = make_unit(pc::usb_vendor_id, pc::usb_pid_telva_older, o_.release);
  c.iface.number = 0;
  c.iface.pipes = tw::pipes();
  c.bound = binding::kernel;
  return c;
}

std::shared_ptr<unit> telva_older_unit::attach(bus& b, const std::shared_ptr<telva_older_unit>& model) {
  auto u = b.attach(model->config(), model);
  model->bind(u);
  return u;
}

void telva_older_unit::bind(const std::shared_ptr<unit>& u) {
  {
    std::lock_guard<std::mutex> g(m_);
    unit_ = u;
    stream_.stop();
  }
  pump_.bind(u);
}

void telva_older_unit::set_signal(signal_fn f) {
  std::lock_guard<std::mutex> g(m_);
  signal_ = f ? std::move(f) : signal_fn(default_signal);
}

int32_t telva_older_unit::reading(uint8_t code, uint64_t n) const {
  const int c = channel_of(code);
  return c ? tw::clamp_reading(signal_(c, n)) : 0x3FFF;
}

// ---- commands ----

void telva_older_unit::command(const uint8_t* d, size_t n, std::vector<uint8_t>& reply) {
  if (tw::block_command(0x04, eeprom_, d, n, reply)) {
    // {0x04} and {0x05, s} only, as the unit takes them.
    if ((d[0] == 0x04 && n != 1) || (d[0] == 0x05 && n != 2)) {
      reply.clear();
      ++complaints_;
    } else if (d[0] == 0x05) {
      led_ = d[1] != 0;
    }
    return;
  }
  switch (d[0]) {
    case 0x00:
      if (n != 1) break;
      stream_.stop();
      return;
    case 0x01: {
      if (n != command_size || d[1] != 0 || d[5] < 1 || d[5] > channels) break;
      reload_ = pb::get_u16(&d[2]);
      outputs_ = d[4];
      slots_.assign(d + first_code, d + first_code + d[5]);
      conversions_ = 0;
      stream_.start();
      return;
    }
    case 0x02:
      if (n != command_size || d[1] != 0 || d[2] != 0 || d[3] != 0 || d[5] != 1) break;
      outputs_ = d[4];
      reply = tw::single_answer(reading(d[first_code], 0), 3);
      return;
    case 0x03: {
      if (n != tw::block_size || d[1] >= tw::block_size) {
        reply = {0};
        break;
      }
      const size_t off = d[1], count = std::min<size_t>(61, tw::block_size - off);
      for (size_t i = 0; i < count; ++i) eeprom_[off + i] = uint8_t(d[2 + i] ^ (spoil_ && i == 0 ? 1 : 0));
      reply = {1};
      return;
    }
    case 0x06:
      if (n != 2) break;
      outputs_ = d[1];
      return;
    default:
      break;
  }
  ++complaints_;
}

void telva_older_unit::on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) {
  if (address != pc::usb_ep_command_out || n == 0) return;
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> g(m_);
    log_.emplace_back(data, data + n);
    if (silent_) return;
    command(data, n, reply);
    if (reply.empty()) return;
    if (length_count_ > 0) {
      --length_count_;
      reply.resize(size_t(std::max<int64_t>(0, int64_t(reply.size()) + length_delta_)), 0);
    }
  }
  u.queue_in(pc::usb_ep_reply_in, reply);
}

// ---- the stream ----

void telva_older_unit::pump() {
  std::shared_ptr<unit> u;
  {
    std::lock_guard<std::mutex> g(m_);
    u = unit_.lock();
  }
  if (u && u->attached()) produce(*u);
}

void telva_older_unit::produce(unit& u) {
  int64_t leave_for = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    stream_source s(*this);
    if (!stream_.produce(u, pc::usb_ep_iso_in, !silent_ && !silent_stream_, s)) return;
    leave_for = stream_.replug_ms();
  }
  u.reenumerate(config(), leave_for < 0 ? away_forever_ms : uint32_t(leave_for));
}

// ---- faults ----

void telva_older_unit::leave(uint32_t delay_ms) {
  std::shared_ptr<unit> u;
  {
    std::lock_guard<std::mutex> g(m_);
    stream_.stop();
    u = unit_.lock();
  }
  if (u) u->reenumerate(config(), delay_ms);
}

void telva_older_unit::unplug() { leave(away_forever_ms); }
void telva_older_unit::replug(uint32_t delay_ms) { leave(delay_ms); }

void telva_older_unit::silent(bool on) {
  std::lock_guard<std::mutex> g(m_);
  silent_ = on;
}
void telva_older_unit::silent_stream(bool on) {
  std::lock_guard<std::mutex> g(m_);
  silent_stream_ = on;
}
void telva_older_unit::wrong_length(int delta, int count) {
  std::lock_guard<std::mutex> g(m_);
  length_delta_ = delta;
  length_count_ = count;
}
void telva_older_unit::spoil_eeprom_writes(bool on) {
  std::lock_guard<std::mutex> g(m_);
  spoil_ = on;
}
void telva_older_unit::frame_bytes(uint32_t n) {
  std::lock_guard<std::mutex> g(m_);
  stream_.fixed_length(n);
}
void telva_older_unit::claim_extra(int32_t delta) {
  std::lock_guard<std::mutex> g(m_);
  stream_.claim_extra(delta);
}
void telva_older_unit::unplug_after_frames(uint32_t frames, int64_t replug_ms) {
  std::lock_guard<std::mutex> g(m_);
  stream_.unplug_after(frames, replug_ms);
}

// ---- what it was told ----

telva_older_unit::eeprom_image telva_older_unit::eeprom() const {
  std::lock_guard<std::mutex> g(m_);
  return eeprom_;
}
void telva_older_unit::set_eeprom(const eeprom_image& e) {
  std::lock_guard<std::mutex> g(m_);
  eeprom_ = e;
}
std::vector<std::vector<uint8_t>> telva_older_unit::commands() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}
void telva_older_unit::clear_commands() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
}
bool telva_older_unit::streaming() const {
  std::lock_guard<std::mutex> g(m_);
  return stream_.running();
}
uint16_t telva_older_unit::reload() const {
  std::lock_guard<std::mutex> g(m_);
  return reload_;
}
std::vector<uint8_t> telva_older_unit::slots() const {
  std::lock_guard<std::mutex> g(m_);
  return slots_;
}
uint8_t telva_older_unit::outputs() const {
  std::lock_guard<std::mutex> g(m_);
  return outputs_;
}
bool telva_older_unit::led() const {
  std::lock_guard<std::mutex> g(m_);
  return led_;
}
uint32_t telva_older_unit::complaints() const {
  std::lock_guard<std::mutex> g(m_);
  return complaints_;
}
uint64_t telva_older_unit::frames_sent() const {
  std::lock_guard<std::mutex> g(m_);
  return stream_.frames_sent();
}
uint64_t telva_older_unit::conversions() const {
  std::lock_guard<std::mutex> g(m_);
  return conversions_;
}

}  // namespace sim::usb
