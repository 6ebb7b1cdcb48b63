/*
 * Puts a logger model on a loopback UDP socket. start() binds it and runs loop() on a worker
 * thread, where handle() turns datagrams into replies and into changes of the lock or the logger.
 * Replies and the logger's data packets share the queue out_: answer() fills it, and flush() sends
 * the entries whose time has come. The mutex m_ guards the lock, the queue and the request log
 * against callers on other threads.
 */
#include "sim/net/corvo_ethernet.h"

#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"

namespace sim::net {

namespace pk = platform::clock;

namespace {

// The size is passed in so that a NUL inside the text counts: "lock" sent as 4 bytes does not
// match the 5-byte form. Comparing sizes first keeps memcmp inside the datagram.
bool text_is(const uint8_t* d, size_t n, const char* text, size_t size) {
  return n == size && std::memcmp(d, text, size) == 0;
}
void append(std::vector<uint8_t>& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text)); }
bool on_loopback(uint32_t ip) { return (ip >> 24) == 127; }

}  // namespace

corvo_ethernet::corvo_ethernet(std::shared_ptr<sim::usb::corvo_logger> logger, const options& o)
    : logger_(std::move(logger)), o_(o) {}

corvo_ethernet::~corvo_ethernet() { stop(); }

// The socket is prepared in a local and moved in only once every step has worked, so a failed
// start leaves the unit's state as it was.
bool corvo_ethernet::start() {
  if (running_) return true;
  if (!on_loopback(o_.ip)) return false;  // a model never leaves loopback
  pn::udp_socket s;
  if (!s.open() || !s.bind({o_.ip, o_.port}) || !s.set_nonblocking(true)) return false;
  {
    std::lock_guard<std::mutex> g(m_);
    socket_ = std::move(s);
    bound_ = socket_.local();
    o_.port = bound_.port;  // it comes back where it was
    // A unit that comes back has forgotten its lock and its conversion.
    locked_ = false;
    holder_ = {};
    out_.clear();
  }
  logger_->set_mask(0);
  if (o_.map_discovery && !mapped_) {
    pn::map_local_port(discovery_port, {pn::loopback_ip, 0});
    // A directed probe binds the unit's own port number on the finder's side.
    pn::map_local_port(bound_.port, {pn::loopback_ip, 0});
    pn::add_destination({pn::broadcast_ip, discovery_port}, bound_);
    mapped_ = true;
  }
  // A previous leave() left this true, and loop() would end at once if the thread started before
  // it was cleared.
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

// The worker uses socket_ without m_, so it must be joined before the socket closes. The join must
// also come before m_ is taken: handle() and flush() lock it, and the two threads would wait for
// each other.
void corvo_ethernet::leave() {
  if (!running_) return;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(m_);
  socket_.close();
  running_ = false;
}

void corvo_ethernet::stop() {
  leave();
  if (mapped_) {
    pn::remove_destination({pn::broadcast_ip, discovery_port}, bound_);
    pn::unmap_local_port(bound_.port);
    mapped_ = false;
  }
}

pn::address corvo_ethernet::address() const {
  std::lock_guard<std::mutex> g(m_);
  return bound_;
}

bool corvo_ethernet::locked() const {
  std::lock_guard<std::mutex> g(m_);
  return locked_;
}
pn::address corvo_ethernet::holder() const {
  std::lock_guard<std::mutex> g(m_);
  return holder_;
}
void corvo_ethernet::lock_to(const pn::address& peer) {
  std::lock_guard<std::mutex> g(m_);
  locked_ = true;
  holder_ = peer;
}
void corvo_ethernet::release_lock() {
  std::lock_guard<std::mutex> g(m_);
  locked_ = false;
  holder_ = {};
}
std::vector<std::vector<uint8_t>> corvo_ethernet::requests() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}

void corvo_ethernet::loop() {
  uint8_t buf[1500];
  // Bounded: every pass waits at most 5 ms, and stop() ends it.
  while (!stop_) {
    socket_.wait_readable(5);
    // At most 64 datagrams a pass, so a steady stream of them cannot hold up the data packets and
    // the flush below.
    for (int i = 0; i < 64; ++i) {
      pn::address from;
      const long n = socket_.receive_from(buf, sizeof buf, from);
      if (n < 0) break;
      handle(buf, size_t(n), from);
    }
    if (!silent_ && logger_->net().ethernet) {
      std::lock_guard<std::mutex> g(m_);
      if (locked_)
        for (auto& p : logger_->due_packets(16)) {
          answer(std::move(p), holder_);
          ++packets_;
        }
    }
    flush();
  }
}

// Needs m_ held. Replies and data packets both pass here, so both use up garble_; an empty one
// does not. With garbling on, "Alive" leaves with 0x41 ^ 0x5A = 0x1B as its first byte.
void corvo_ethernet::answer(std::vector<uint8_t> bytes, const pn::address& to) {
  if (garble_ > 0 && !bytes.empty()) {
    --garble_;
    bytes[0] ^= 0x5A;
  }
  out_.push_back({pk::tick_count() + late_, std::move(bytes), to});
}

void corvo_ethernet::flush() {
  std::vector<outgoing> now;
  {
    std::lock_guard<std::mutex> g(m_);
    const uint32_t tick = pk::tick_count();
    // The signed difference survives the tick counter's wrap: with due = 5 and tick = 0xFFFFFFFB
    // it is -10, so the entry waits. Only the front is tested, so datagrams leave in the order
    // they were queued, even after late_ is lowered.
    while (!out_.empty() && int32_t(tick - out_.front().due) >= 0) {
      now.push_back(std::move(out_.front()));
      out_.pop_front();
    }
  }
  for (const outgoing& o : now) socket_.send_to(o.bytes.data(), o.bytes.size(), o.to);
}

std::vector<uint8_t> corvo_ethernet::discovery_answer() const {
  const std::array<uint8_t, 128> e = logger_->eeprom();
  std::vector<uint8_t> a;
  append(a, logger_->product().tag);
  append(a, " Mac:");
  a.insert(a.end(), e.begin() + 53, e.begin() + 59);
  append(a, " Lock:");
  a.push_back(locked_ ? 1 : 0);
  append(a, " Port:");
  a.push_back(uint8_t(bound_.port >> 8));
  a.push_back(uint8_t(bound_.port));
  append(a, "Serial:");
  // The serial ends at its first zero byte, but one of 10 characters fills the field and has none,
  // hence the bound.
  size_t len = 0;
  while (len < 10 && e[19 + len]) ++len;
  a.insert(a.end(), e.begin() + 19, e.begin() + 19 + ptrdiff_t(len));
  return a;
}

void corvo_ethernet::handle(const uint8_t* d, size_t n, const pn::address& from) {
  if (!on_loopback(from.ip) || silent_ || !logger_->net().ethernet) {
    ++ignored_;
    return;
  }
  std::lock_guard<std::mutex> g(m_);
  if (text_is(d, n, "fff", 3)) {
    log_.emplace_back(d, d + n);
    answer(discovery_answer(), from);
    return;
  }
  if (text_is(d, n, "lock\0", 5)) {
    log_.emplace_back(d, d + n);
    std::vector<uint8_t> a;
    if (!locked_) {
      locked_ = true;
      holder_ = from;
      append(a, "Lock Success");
    } else if (holder_.ip == from.ip) {
      // Data packets now go to the new port, and commands from the old one are ignored.
      holder_ = from;
      append(a, "Lock Success (already locked to this machine)");
    } else {
      append(a, "Lock:");
      a.push_back(1);
    }
    answer(std::move(a), from);
    return;
  }
  // Beyond this point the sender is the holder, port included, and d[0] exists; d[1] may be read
  // only where n == 2 is checked.
  if (!locked_ || from != holder_ || n == 0 || n > 2) {
    ++ignored_;
    return;
  }
  std::vector<uint8_t> a;
  const uint8_t cmd = d[0];
  if (n == 1 && cmd == '2') {
    append(a, "Eeprom=");
    const auto e = logger_->eeprom();
    a.insert(a.end(), e.begin(), e.end());
  } else if (n == 2 && cmd == '0') {
    logger_->set_mains(d[1] == 1);
    append(a, "Mains Changed");
  } else if (n == 2 && cmd == '1') {
    // The whole byte goes to the logger, but the low four bits decide the answer: 0x05 gets
    // "Converting", 0x00 gets none.
    logger_->set_mask(d[1]);
    if (d[1] & 0x0F) append(a, "Converting");
  } else if (n == 1 && cmd == '3') {
    logger_->set_mask(0);
    locked_ = false;
    holder_ = {};
  } else if (n == 1 && cmd == '4') {
    append(a, "Alive");
  } else {
    ++ignored_;
    return;
  }
  log_.emplace_back(d, d + n);
  if (!a.empty()) answer(std::move(a), from);
}

}  // namespace sim::net
