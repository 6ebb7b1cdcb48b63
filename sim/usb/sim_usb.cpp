/*
 * Simulates a USB bus and its units in memory: an installed bus answers list and open, and
 * transfers on an open unit are served from queues. A model fills those queues ahead of time, or
 * from its behaviour when bytes or control requests arrive. A unit gets a new arrival number
 * whenever it arrives and has 0 while it is away; an open device whose number no longer matches
 * reports gone. The bus's mutex is taken before a unit's, and behaviours are called with the
 * unit's mutex free.
 */
#include "sim/usb/sim_usb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/project_constants.h"
#include "platform/sync/sync.h"

namespace sim::usb {

namespace pc = platform::constants;
namespace pb = platform::bytes;
namespace pk = platform::clock;

// Offsets follow the standard 18-byte device descriptor, with 16-bit fields low byte first. The
// bus reads bytes 8, 10 and 12 back to build hardware ids and paths, and byte 16 names string 3,
// where make_unit puts the serial.
std::vector<uint8_t> device_descriptor(uint16_t vendor, uint16_t product, uint16_t release, uint8_t configurations) {
  std::vector<uint8_t> d(18, 0);
  d[0] = 18;
  d[1] = 1;
  pb::put_u16(&d[2], 0x0200);
  d[7] = 64;
  pb::put_u16(&d[8], vendor);
  pb::put_u16(&d[10], product);
  pb::put_u16(&d[12], release);
  d[16] = 3;  // serial string index
  d[17] = configurations;
  return d;
}

std::vector<pu::pipe_info> standard_pipes(uint16_t max_packet, uint32_t max_transfer) {
  const uint8_t addresses[] = {pc::usb_ep_command_out, pc::usb_ep_reply_in, pc::usb_ep_data_in,
                               pc::usb_ep_second_out};
  std::vector<pu::pipe_info> pipes;
  for (uint8_t a : addresses) {
    pu::pipe_info p;
    p.address = a;
    p.max_packet = max_packet;
    p.type = pu::pipe_type::bulk;
    p.max_transfer = max_transfer;
    pipes.push_back(p);
  }
  return pipes;
}

unit_config make_unit(uint16_t vendor, uint16_t product, uint16_t release, const std::string& serial) {
  unit_config c;
  c.descriptor = device_descriptor(vendor, product, release);
  c.iface.pipes = standard_pipes();
  if (!serial.empty()) {
    c.strings[3] = serial;
    c.instance = serial;
  }
  return c;
}

// Does nothing by default. transfer keeps sent bytes for take_out when a unit has no behaviour, so
// a behaviour that does not override this loses them.
void behaviour::on_out(unit& u, uint8_t address, const uint8_t* data, size_t n) {
  (void)u, (void)address, (void)data, (void)n;
}
void behaviour::on_control(unit& u, uint8_t, uint8_t, uint16_t, uint16_t, const uint8_t*, size_t) { (void)u; }

// ---- unit ----

unit::unit(bus* b) : bus_(b) {}
unit::~unit() = default;

void unit::queue_in(uint8_t address, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;  // nothing sent; a zero-length packet is queue_zlp
  std::lock_guard<std::mutex> g(m_);
  push_in(address, bytes);
}

void unit::queue_zlp(uint8_t address) {
  std::lock_guard<std::mutex> g(m_);
  push_in(address, {});
}

// The caller holds m_. The due time is fixed here, so a later delay_in does not move bytes already
// queued. in_bytes is the total of unread bytes and must follow whatever takes or drops some. An
// empty chunk stands for a zero-length packet.
void unit::push_in(uint8_t address, std::vector<uint8_t> bytes) {
  auto& p = pipe(address);
  in_chunk c;
  c.bytes = std::move(bytes);
  c.due = pk::tick_count() + p.delay;
  p.in_bytes += c.bytes.size();
  p.in.push_back(std::move(c));
}

// A pipe that is missing or has no packet size counts as 64, not 0, because transfer divides by
// this value.
uint16_t unit::packet_size(uint8_t address) const {
  for (const auto& p : config_.iface.pipes)
    if (p.address == address && p.max_packet) return p.max_packet;
  return 64;
}

void unit::stall(uint8_t address) {
  std::lock_guard<std::mutex> g(m_);
  auto& p = pipe(address);
  p.halted = true;
  ++p.wakes;  // a transfer under way ends with the stall
}

bool unit::stalled(uint8_t address) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = pipes_.find(address);
  return it != pipes_.end() && it->second.halted;
}

void unit::delay_in(uint8_t address, uint32_t ms) {
  std::lock_guard<std::mutex> g(m_);
  pipe(address).delay = ms;
}

// A reported_length of 0 or more is passed on whatever the data holds, so a model can report a
// length that differs from the bytes; a negative one means the size of the data.
void unit::queue_iso_packet(uint8_t address, const std::vector<uint8_t>& bytes, int64_t reported_length) {
  std::lock_guard<std::mutex> g(m_);
  pu::iso_packet p;
  p.data = bytes;
  p.length = reported_length < 0 ? uint32_t(bytes.size()) : uint32_t(reported_length);
  pipe(address).iso.push_back(std::move(p));
}

// An IN transfer calls the source when the queue is empty, with m_ held. The source must hand its
// bytes back through its argument: calling queue_in from it would lock the same mutex twice.
void unit::set_in_source(uint8_t address, in_source source) {
  std::lock_guard<std::mutex> g(m_);
  pipe(address).source = std::move(source);
}

std::vector<uint8_t> unit::take_out(uint8_t address) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<uint8_t> out;
  out.swap(pipe(address).out);
  return out;
}

std::vector<uint32_t> unit::requests(uint8_t address) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = pipes_.find(address);
  return it == pipes_.end() ? std::vector<uint32_t>{} : it->second.requests;
}

size_t unit::queued_in(uint8_t address) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = pipes_.find(address);
  return it == pipes_.end() ? 0 : it->second.in_bytes;
}

uint32_t unit::resets(uint8_t address) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = pipes_.find(address);
  return it == pipes_.end() ? 0 : it->second.resets;
}

uint32_t unit::aborts(uint8_t address) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = pipes_.find(address);
  return it == pipes_.end() ? 0 : it->second.aborts;
}

std::vector<std::vector<uint8_t>> unit::controls() const {
  std::lock_guard<std::mutex> g(m_);
  return controls_;
}

bool unit::streaming(uint8_t address) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = pipes_.find(address);
  return it != pipes_.end() && it->second.streaming;
}

void unit::short_transfer(uint8_t address, uint32_t fewer) {
  std::lock_guard<std::mutex> g(m_);
  pipe(address).fewer = fewer;
}

void unit::silence(uint8_t address, bool on) {
  std::lock_guard<std::mutex> g(m_);
  pipe(address).silent = on;
}

// Sets the count instead of adding to it, so 0 cancels faults still waiting.
void unit::fail_next(request kind, int count) {
  std::lock_guard<std::mutex> g(m_);
  faults_[kind] = count;
}

// The caller holds m_. A fault set for this kind is used up before one set for any kind: with one
// of each waiting, a control request takes its own and leaves the other for a later request.
bool unit::take_fault(request kind) {
  for (request k : {kind, request::any}) {
    auto it = faults_.find(k);
    if (it != faults_.end() && it->second > 0) {
      --it->second;
      return true;
    }
  }
  return false;
}

void unit::hold_claim(const std::string& mutex_name) {
  std::lock_guard<std::mutex> g(m_);
  claim_ = std::make_unique<platform::sync::named_mutex>(mutex_name);
}

void unit::release_claim() {
  std::lock_guard<std::mutex> g(m_);
  claim_.reset();
}

// No timer brings the unit back: arrive_due does so when list, open or attached is called after
// the delay. Devices already open stay gone, since the return gets a new arrival number. The
// kernel index is left for arrive to keep. Queued input, halts and streaming end here, while
// delays, silence, the source and the counters carry over.
void unit::reenumerate(const unit_config& next, uint32_t delay_ms) {
  std::lock_guard<std::mutex> gb(bus_->m_);
  std::lock_guard<std::mutex> g(m_);
  config_ = next;
  arrival_ = 0;
  pending_ = true;
  due_tick_ = pk::tick_count() + delay_ms;
  for (auto& [address, p] : pipes_) {
    p.in.clear();
    p.in_bytes = 0;
    p.halted = false;
    p.iso.clear();
    p.streaming = false;
    ++p.wakes;
  }
}

unit_config unit::config() const {
  std::lock_guard<std::mutex> g(m_);
  return config_;
}

int unit::kernel_index() const {
  std::lock_guard<std::mutex> g(m_);
  return kernel_index_;
}

std::string unit::interface_path() const {
  std::lock_guard<std::mutex> gb(bus_->m_);
  std::lock_guard<std::mutex> g(m_);
  return bus_->path_of(*this);
}

bool unit::attached() const {
  std::lock_guard<std::mutex> g(m_);
  return arrival_ != 0;
}

// ---- an open unit ----

class sim_device : public pu::device {
 public:
  sim_device(std::shared_ptr<unit> u, uint64_t arrival) : u_(std::move(u)), arrival_(arrival) {}

  pu::result get_descriptor(uint8_t type, uint8_t index, uint16_t language, std::vector<uint8_t>& out) override {
    (void)language;
    std::lock_guard<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    if (u_->take_fault(request::descriptor)) return pu::result::failed;
    out.clear();
    if (type == 1) {
      out = u_->config_.descriptor;
      return pu::result::ok;
    }
    if (type != 3) return pu::result::failed;
    if (index == 0) {
      out = {4, 3, 0x09, 0x04};
      return pu::result::ok;
    }
    auto it = u_->config_.strings.find(index);
    if (it == u_->config_.strings.end()) return pu::result::failed;
    // The length byte counts two header bytes and two for each character: 126 characters give 254,
    // while 127 would give 256 and wrap to 0.
    const size_t n = std::min<size_t>(it->second.size(), 126);
    out.push_back(uint8_t(2 + 2 * n));
    out.push_back(3);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(uint8_t(it->second[i]));
      out.push_back(0);
    }
    return pu::result::ok;
  }

  pu::result get_interface(pu::interface_info& out) override {
    std::lock_guard<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    if (u_->take_fault(request::interface)) return pu::result::failed;
    out = u_->config_.iface;
    return pu::result::ok;
  }

  pu::result set_interface(uint8_t number, uint8_t alternate) override {
    std::lock_guard<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    if (u_->take_fault(request::set_interface)) return pu::result::failed;
    const auto& i = u_->config_.iface;
    return number == i.number && alternate == i.alternate ? pu::result::ok : pu::result::failed;
  }

  // The length is noted before the halt and fault checks, so requests shows those refused attempts
  // too. The halt comes before the fault, so a halted pipe does not use up a planned one.
  pu::result transfer(uint8_t address, uint8_t* data, uint32_t length, uint32_t timeout_ms, uint32_t& moved) override {
    moved = 0;
    std::unique_lock<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    if (!has_pipe(address)) return pu::result::failed;
    auto& p = u_->pipe(address);
    p.requests.push_back(length);
    if (p.halted) return pu::result::stalled;
    if (u_->take_fault(request::transfer)) return pu::result::failed;
    const uint32_t fewer = std::min(p.fewer, length);
    p.fewer = 0;
    if (!(address & 0x80)) {
      moved = length - fewer;
      std::vector<uint8_t> bytes(data, data + moved);
      // The behaviour is fetched under the lock but called after it, because it may answer with
      // queue_in, which locks m_ itself.
      auto b = u_->behaviour_;
      if (!b) p.out.insert(p.out.end(), bytes.begin(), bytes.end());
      g.unlock();
      if (b) b->on_out(*u_, address, bytes.data(), bytes.size());
      return pu::result::ok;
    }
    // IN: take packets until a short one, a full buffer, an overflow, an
    // abort or reset, a stall, or the time-out.
    const uint32_t packet = u_->packet_size(address);
    // stall, reset and abort raise wakes, so a difference from this copy tells the loop that the
    // pipe was stopped meanwhile. The halt flag then tells a stall from the other two.
    const uint32_t wakes = p.wakes;
    const uint32_t start = pk::tick_count();
    auto done = [&](pu::result r) {
      // The `fewer` last bytes of a shortened transfer never arrive.
      moved -= std::min(fewer, moved);
      return r;
    };
    for (;;) {
      // Checked before wakes, because detach and reenumerate raise that count too and have to end
      // as gone, not as aborted.
      if (!here()) return pu::result::gone;
      auto& q = u_->pipe(address);
      if (q.wakes != wakes) return done(q.halted ? pu::result::stalled : pu::result::aborted);
      if (!q.silent && q.in.empty() && q.source) {
        std::vector<uint8_t> made;
        q.source(made, length - moved);
        if (!made.empty()) u_->push_in(address, std::move(made));
      }
      const uint32_t now = pk::tick_count();
      // The signed difference keeps the test right when the tick count wraps: due at 5 with now at
      // 0xFFFFFFFE gives -7, so not yet. The front chunk alone is tested, so later data waits
      // behind a delayed one.
      while (!q.silent && !q.in.empty() && int32_t(now - q.in.front().due) >= 0) {
        unit::in_chunk& c = q.in.front();
        const uint32_t room = length - moved;
        if (c.left() == 0) {  // a zero-length packet
          q.in.pop_front();
          return done(pu::result::ok);
        }
        const uint32_t next = uint32_t(std::min<size_t>(packet, c.left()));
        // With 64-byte packets, 150 bytes queued and a buffer of 100, the first 64 fit but the
        // next packet does not fit in the 36 left: it is dropped, 22 bytes stay queued and moved
        // remains 64.
        if (next > room) {
          // The packet does not fit: it is lost and the transfer fails.
          c.offset += next;
          q.in_bytes -= next;
          if (c.left() == 0) q.in.pop_front();
          return done(pu::result::overflow);
        }
        // Every whole packet that fits at once, or the short one.
        uint32_t n = next;
        // Takes several whole packets in one step: with room for 200 and 150 queued, 128 bytes go
        // now and the next pass takes the last 22 as a short packet.
        if (next == packet) n = uint32_t(std::min<size_t>((room / packet) * packet, (c.left() / packet) * packet));
        std::copy(c.bytes.begin() + ptrdiff_t(c.offset), c.bytes.begin() + ptrdiff_t(c.offset + n), data + moved);
        c.offset += n;
        q.in_bytes -= n;
        moved += n;
        const bool short_packet = next < packet;
        if (c.left() == 0) q.in.pop_front();
        // Data that ends on a whole packet does not end the transfer: 128 bytes into a buffer of
        // 200 wait for more data, a zero-length packet or the time-out.
        if (short_packet || moved == length) return done(pu::result::ok);
      }
      if (pk::elapsed(start, now) >= timeout_ms) return done(pu::result::timed_out);
      // The mutex is free during the pause so that other threads can queue data, abort or detach.
      // The loop looks the pipe up again afterwards.
      g.unlock();
      pk::sleep_ms(1);
      g.lock();
    }
  }

  pu::result reset_pipe(uint8_t address) override { return stop_pipe(address, true); }
  pu::result abort_pipe(uint8_t address) override { return stop_pipe(address, false); }

  pu::result control_out(uint8_t request_type, uint8_t req, uint16_t value, uint16_t index, const uint8_t* data,
                         uint16_t length) override {
    std::unique_lock<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    if (u_->take_fault(request::control)) return pu::result::failed;
    std::vector<uint8_t> bytes(data, data + length);
    u_->controls_.push_back(bytes);
    auto b = u_->behaviour_;
    g.unlock();
    if (b) b->on_control(*u_, request_type, req, value, index, bytes.data(), bytes.size());
    return pu::result::ok;
  }

  pu::result iso_start(uint8_t address, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    if (!has_pipe(address) || u_->take_fault(request::iso)) return pu::result::failed;
    u_->pipe(address).streaming = true;
    return pu::result::ok;
  }

  pu::result iso_stop(uint8_t address) override {
    std::lock_guard<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    u_->pipe(address).streaming = false;
    return pu::result::ok;
  }

  // Does not wait: with nothing queued it returns ok and an empty list, and the reader has to
  // poll.
  pu::result iso_read(uint8_t address, uint32_t max_packets, std::vector<pu::iso_packet>& out) override {
    std::lock_guard<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    auto& p = u_->pipe(address);
    if (!p.streaming || u_->take_fault(request::iso)) return pu::result::failed;
    out.clear();
    while (!p.iso.empty() && out.size() < max_packets) {
      out.push_back(std::move(p.iso.front()));
      p.iso.pop_front();
    }
    return pu::result::ok;
  }

  pu::result frame_number(uint32_t& out) override {
    std::lock_guard<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    // One frame a millisecond of the platform clock, as on a full-speed bus.
    out = platform::clock::tick_count();
    return pu::result::ok;
  }

 private:
  bool here() const { return u_->arrival_ == arrival_; }
  bool has_pipe(uint8_t address) const {
    for (const auto& p : u_->config_.iface.pipes)
      if (p.address == address) return true;
    return false;
  }
  // Both kinds end a transfer under way through wakes. A reset also drops queued input, while an
  // abort leaves it for the next transfer to read. A planned fault returns earlier and leaves the
  // transfer running.
  pu::result stop_pipe(uint8_t address, bool reset) {
    std::lock_guard<std::mutex> g(u_->m_);
    if (!here()) return pu::result::gone;
    if (u_->take_fault(reset ? request::reset : request::abort)) return pu::result::failed;
    auto& p = u_->pipe(address);
    ++p.wakes;
    if (reset) {
      ++p.resets;
      p.in.clear();
      p.in_bytes = 0;
      p.halted = false;  // a reset clears the halt
    } else {
      ++p.aborts;
    }
    return pu::result::ok;
  }

  std::shared_ptr<unit> u_;
  uint64_t arrival_;
};

// ---- bus ----

std::shared_ptr<bus> bus::install() {
  auto b = std::make_shared<bus>();
  pu::install(b);
  return b;
}

void bus::uninstall() { pu::install(nullptr); }

// The unit gets its arrival number and index before it joins units_, so list cannot meet it half
// set up. The notice is built inside the locks because arrival_notice takes none itself.
std::shared_ptr<unit> bus::attach(const unit_config& config, std::shared_ptr<behaviour> b) {
  std::shared_ptr<unit> u(new unit(this));
  std::string notice;
  {
    std::lock_guard<std::mutex> g(m_);
    {
      std::lock_guard<std::mutex> gu(u->m_);
      u->config_ = config;
      u->behaviour_ = std::move(b);
      arrive(*u);
      notice = arrival_notice(*u);
    }
    units_.push_back(u);
  }
  // Told without the bus's locks, so a listener may look at the bus.
  pu::notify_arrival(notice);
  return u;
}

// Without a configured instance one is built from the arrival number, for example 6&1a2b&0&3 for
// arrival 3, which keeps such units apart. path_of uses the same form, and the two have to agree.
std::string bus::arrival_notice(const unit& u) const {
  const unit_config& c = u.config_;
  const uint16_t vendor = c.descriptor.size() >= 10 ? pb::get_u16(&c.descriptor[8]) : 0;
  const uint16_t product = c.descriptor.size() >= 12 ? pb::get_u16(&c.descriptor[10]) : 0;
  const std::string instance = c.instance.empty() ? "6&1a2b&0&" + std::to_string(u.arrival_) : c.instance;
  return pu::arrival_path(vendor, product, instance);
}

// The caller holds the bus's mutex and u's. The lowest free index from 0 to 63 is given, and a
// pending unit still holds its own: with units at 0 and 1, a new one gets 2 even while the first
// is re-enumerating.
void bus::arrive(unit& u) {
  u.arrival_ = next_arrival_++;
  u.pending_ = false;
  if (u.config_.bound != binding::kernel) {
    u.kernel_index_ = -1;
    return;
  }
  if (u.kernel_index_ >= 0) return;  // a unit coming back keeps its index
  for (int i = 0; i < 64; ++i) {
    bool taken = false;
    for (const auto& other : units_) {
      // The caller already holds u's mutex, so locking it again below would deadlock.
      if (other.get() == &u) continue;
      std::lock_guard<std::mutex> g(other->m_);
      if (other->kernel_index_ == i && (other->arrival_ || other->pending_)) taken = true;
    }
    if (!taken) {
      u.kernel_index_ = i;
      return;
    }
  }
}

// Unlike reenumerate, this gives the kernel index back and removes the unit from the bus, so it
// does not return by itself.
void bus::detach(const std::shared_ptr<unit>& u) {
  std::lock_guard<std::mutex> g(m_);
  {
    std::lock_guard<std::mutex> gu(u->m_);
    u->arrival_ = 0;
    u->pending_ = false;
    u->kernel_index_ = -1;
    for (auto& [address, p] : u->pipes_) ++p.wakes;
  }
  units_.erase(std::remove(units_.begin(), units_.end(), u), units_.end());
}

void bus::arrive_due() {
  const uint32_t now = pk::tick_count();
  for (const auto& u : units_) {
    std::lock_guard<std::mutex> g(u->m_);
    if (u->pending_ && int32_t(now - u->due_tick_) >= 0) arrive(*u);
  }
}

void bus::fail_enumeration(bool on) {
  std::lock_guard<std::mutex> g(m_);
  fail_enumeration_ = on;
}

void bus::set_kernel_driver_version(pu::driver_version v) {
  std::lock_guard<std::mutex> g(m_);
  version_ = v;
}

pu::driver_version bus::kernel_driver_version() {
  std::lock_guard<std::mutex> g(m_);
  return version_;
}

std::string bus::path_of(const unit& u) const {
  const unit_config& c = u.config_;
  const uint16_t vendor = c.descriptor.size() >= 10 ? pb::get_u16(&c.descriptor[8]) : 0;
  const uint16_t product = c.descriptor.size() >= 12 ? pb::get_u16(&c.descriptor[10]) : 0;
  char ids[32];
  std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", vendor, product);
  const auto& k = pc::usb_interface_class;
  const std::string instance = c.instance.empty() ? "6&1a2b&0&" + std::to_string(u.arrival_) : c.instance;
  return "\\\\?\\usb#" + std::string(ids) + "#" + instance + "#" + pu::guid_text(k.data1, k.data2, k.data3, k.data4);
}

// A failed enumeration returns before arrive_due, so it brings no unit back. Units that are away
// are skipped; the others come in the order they were attached.
pu::result bus::list(std::vector<pu::device_entry>& out) {
  std::lock_guard<std::mutex> g(m_);
  out.clear();
  if (fail_enumeration_) return pu::result::failed;
  arrive_due();
  const auto& k = pc::usb_interface_class;
  for (const auto& u : units_) {
    std::lock_guard<std::mutex> gu(u->m_);
    if (!u->arrival_) continue;
    pu::device_entry e;
    e.id = u->arrival_;
    const unit_config& c = u->config_;
    if (c.bound == binding::kernel) {
      e.kernel_index = u->kernel_index_;
      e.service = c.service.empty() ? "veskpp" : c.service;
    } else {
      e.interface_path = path_of(*u);
      e.interface_class = pu::guid_text(k.data1, k.data2, k.data3, k.data4);
      e.service = c.service.empty() ? "WinUSB" : c.service;
    }
    char hw[64];
    const auto& d = c.descriptor;
    std::snprintf(hw, sizeof hw, "USB\\VID_%04X&PID_%04X&REV_%04X", d.size() >= 10 ? pb::get_u16(&d[8]) : 0,
                  d.size() >= 12 ? pb::get_u16(&d[10]) : 0, d.size() >= 14 ? pb::get_u16(&d[12]) : 0);
    e.hardware_id = hw;
    out.push_back(std::move(e));
  }
  return pu::result::ok;
}

// The id is the arrival number that list gave, so one taken before the unit left or re-enumerated
// matches nothing and ends as gone.
std::shared_ptr<pu::device> bus::open(uint64_t id, pu::result* why, std::string* detail) {
  std::lock_guard<std::mutex> g(m_);
  arrive_due();
  if (why) *why = pu::result::gone;
  for (const auto& u : units_) {
    std::lock_guard<std::mutex> gu(u->m_);
    if (u->arrival_ != id) continue;
    if (u->refused_) {
      if (why) *why = pu::result::refused;
      if (detail) *detail = "access denied";
      return nullptr;
    }
    return std::make_shared<sim_device>(u, id);
  }
  return nullptr;
}

std::vector<std::pair<uint64_t, std::shared_ptr<unit>>> bus::attached() {
  std::lock_guard<std::mutex> g(m_);
  arrive_due();
  std::vector<std::pair<uint64_t, std::shared_ptr<unit>>> out;
  for (const auto& u : units_) {
    std::lock_guard<std::mutex> gu(u->m_);
    if (u->arrival_) out.emplace_back(u->arrival_, u);
  }
  return out;
}

// Affects later opens; a device that is already open goes on working.
void bus::refuse_open(const std::shared_ptr<unit>& u, bool on) {
  std::lock_guard<std::mutex> g(u->m_);
  u->refused_ = on;
}

}  // namespace sim::usb
