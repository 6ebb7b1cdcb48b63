/*
 * Finds units by UDP and runs the first exchanges with a chosen one. A discovery sends a request
 * from a bound socket, sleeps a fixed time, then parses the queued answers into units that carry
 * the address and port to talk to. A session needs bindSessionSocket first; requestLock and
 * readEepromOverIp then send a short request and take the reply through receiveWithWatchdog, which
 * closes the socket when none comes. Discovery reports trouble by throwing text constants, the
 * session calls by status.
 */
#include "drivers/usb/corvo/ethernet_protocol.h"

#include <cstring>

#include "drivers/usb/corvo/logger_device.h"
#include "platform/clock/clock.h"
#include "platform/trace/trace.h"

namespace corvo {

namespace pk = platform::clock;
using namespace usblib;

namespace {

// A read slice of the socket waits: short, so that a stop or a deadline
// of the platform clock is seen at once.
constexpr int slice_ms = 5;

// pos must not exceed n, or n - pos would wrap. It moves only on a match.
bool matches(const uint8_t* d, size_t n, size_t& pos, const char* text) {
  const size_t k = std::strlen(text);
  if (n - pos < k || std::memcmp(d + pos, text, k) != 0) return false;
  pos += k;
  return true;
}
void skip_spaces(const uint8_t* d, size_t n, size_t& pos) {
  while (pos < n && d[pos] == ' ') ++pos;
}

// Reads the answers waiting on a discovery socket; only from `only` when given.
void drain_answers(pn::udp_socket& s, UnitList& list, bool include_locked, const char* tag, const pn::address* only) {
  uint8_t buf[discovery_read_size];
  // Bounded: a flood of answers ends after this many.
  for (int i = 0; i < 4096; ++i) {
    pn::address from;
    bool truncated = false;
    const long n = s.receive_from(buf, sizeof buf, from, &truncated);
    if (n < 0) break;
    if (truncated || (only && from != *only)) continue;
    if (auto u = parseDiscoveryReply(buf, size_t(n), from, include_locked, tag)) list.push_back(std::move(u));
  }
}

// Returns only with a bound, non-blocking socket; every failure throws a const char*. Non-blocking
// mode is what lets drain_answers end at an empty queue.
void open_discovery_socket(pn::udp_socket& s, uint16_t local_port, bool broadcast) {
  if (!pn::available()) throw text_startup_socket;
  if (!s.open()) throw text_invalid_socket;
  if (!s.set_nonblocking(true) || !s.bind({0, local_port})) {
    s.close();
    throw text_bind_failed;
  }
  if (broadcast && !s.set_broadcast(true)) {
    s.close();
    throw text_broadcast_failed;
  }
}

bool parse_dotted(const std::string& text, uint32_t& ip) {
  uint32_t parts[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    size_t digits = 0;
    uint32_t v = 0;
    // Takes up to four digits so that "1234" is refused below as too long, while v stays at 9999
    // or less and cannot overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      v = v * 10 + uint32_t(text[pos++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || v > 255) return false;
    parts[i] = v;
    if (i < 3) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  if (pos != text.size()) return false;
  ip = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  return true;
}

}  // namespace

// ---- the connection ----

bool DiscoveredUnit::Send(const void* data, size_t size) {
  // Held over both the check and the send, so that CloseSocket on another thread cannot come
  // between them.
  std::lock_guard<std::mutex> g(send_lock_);
  if (!socket_open) return false;
  return socket.send_to(data, size, Destination());
}

void DiscoveredUnit::MarkClosed() {
  std::lock_guard<std::mutex> g(send_lock_);
  socket_open = false;
}

void DiscoveredUnit::CloseSocket() {
  // Must come before the guard below: MarkClosed locks the same mutex, which is not recursive, so
  // calling it under the guard would deadlock.
  MarkClosed();
  std::lock_guard<std::mutex> g(send_lock_);
  socket.close();
}

long DiscoveredUnit::ReceiveFromUnit(uint8_t* data, size_t size, uint32_t timeout_ms, const std::atomic<bool>* going,
                                     bool* truncated, bool peek) {
  if (truncated) *truncated = false;
  const uint32_t start = pk::tick_count();
  for (;;) {
    // Looked at again before each slice, so a cleared flag ends the wait after about one slice.
    // The deadline is tested after a wait, so a timeout of 0 still looks once.
    if (!socket_open || (going && !*going)) return 0;
    if (socket.wait_readable(slice_ms)) {
      pn::address from;
      bool cut = false;
      const long n = peek ? socket.peek_from(data, size, from, &cut) : socket.receive_from(data, size, from, &cut);
      if (n >= 0 && from == Destination()) {
        if (truncated) *truncated = cut;
        return n;
      }
      if (n >= 0 && peek) {
        // Another sender's datagram: taken off the queue and dropped.
        uint8_t drop[1];
        // One byte is enough, since receiving takes the whole datagram off the queue. Left there,
        // it would be peeked again and again and hide the unit's reply behind it.
        socket.receive_from(drop, sizeof drop, from);
      }
      if (n >= 0) platform::trace::linef("corvo: a datagram from %s:%u ignored", pn::dotted(from.ip).c_str(), from.port);
      if (n >= 0) continue;
    }
    if (pk::elapsed(start, pk::tick_count()) >= timeout_ms) return 0;
  }
}

// ---- discovery ----

std::unique_ptr<DiscoveredUnit> parseDiscoveryReply(const uint8_t* d, size_t n, const pn::address& sender,
                                                    bool include_locked, const char* tag) {
  if (!d || !tag) return nullptr;
  // pos walks the layout: tag, "Mac:" and 6 raw bytes, "Lock:" and 1 byte, "Port:" and 2 bytes,
  // "Serial:" and the rest. Spaces may stand before each label except "Serial:", which must follow
  // the port at once.
  size_t pos = 0;
  if (!matches(d, n, pos, tag)) return nullptr;
  skip_spaces(d, n, pos);
  if (!matches(d, n, pos, "Mac:") || n - pos < 6) return nullptr;
  auto u = std::make_unique<DiscoveredUnit>();
  std::memcpy(u->mac.data(), d + pos, 6);
  pos += 6;
  skip_spaces(d, n, pos);
  if (!matches(d, n, pos, "Lock:") || n - pos < 1) return nullptr;
  // Only the value 1 counts as held; a 2, for example, passes as free.
  const bool held = d[pos++] == 1;
  skip_spaces(d, n, pos);
  if (!matches(d, n, pos, "Port:") || n - pos < 2) return nullptr;
  // High byte first: 0x13 0x88 is 0x1388, port 5000.
  u->listening_port = uint16_t(d[pos] << 8 | d[pos + 1]);
  pos += 2;
  if (!matches(d, n, pos, "Serial:")) return nullptr;
  // The serial has no length field; it is whatever remains of the datagram.
  const size_t len = n - pos;
  if (len < 1 || len > serial_field_size) return nullptr;
  if (std::memchr(d + pos, 0, len)) return nullptr;  // a serial is text
  if (held && !include_locked) return nullptr;
  u->serial.assign(reinterpret_cast<const char*>(d + pos), len);
  u->tag = tag;
  u->ip = sender.ip;
  u->address_text = pn::dotted(sender.ip);
  // False even for a held unit let in by include_locked: the flag records a lock granted to this
  // driver, which requestLock sets.
  u->locked = false;
  return u;
}

void broadcastDiscovery(UnitList& list, bool include_locked, const char* tag) {
  pn::udp_socket s;
  open_discovery_socket(s, discovery_port, true);
  if (!s.send_to("fff", {pn::broadcast_ip, discovery_port})) {
    s.close();
    throw text_send_broadcast;
  }
  // Answers queue in the socket during the sleep and are read together afterwards.
  pk::sleep_ms(broadcast_wait_ms);
  drain_answers(s, list, include_locked, tag, nullptr);
}

long portOfAddressText(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return 0;
  long port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    port = port * 10 + (text[i] - '0');
    // Tested at each digit, so a long run of digits cannot overflow: "99999999999999999999" ends
    // at its fifth digit.
    if (port > 65535) return -1;
  }
  return port == 0 ? -1 : port;
}

void probeUnitAt(const std::string& address_text, UnitList& list, bool include_locked, const char* tag) {
  const long port = portOfAddressText(address_text);
  if (port == 0) return;
  if (port < 0) throw text_invalid_port;
  uint32_t ip = 0;
  // Text that is not four numbers adds no unit and does not throw, unlike a bad port.
  if (!parse_dotted(address_text.substr(0, address_text.find(':')), ip)) return;
  pn::udp_socket s;
  open_discovery_socket(s, uint16_t(port), false);
  const pn::address at{ip, uint16_t(port)};
  if (!s.send_to("fff", at)) {
    s.close();
    throw text_send_broadcast;
  }
  pk::sleep_ms(probe_wait_ms);
  drain_answers(s, list, include_locked, tag, &at);
}

UnitList filterDiscoveredUnits(const char* address_text, const char* tag) {
  UnitList all;
  broadcastDiscovery(all, false, tag);
  if (!address_text) return all;
  const std::string wanted(address_text);
  const size_t colon = wanted.find(':');
  const bool with_port = colon != std::string::npos && colon + 1 < wanted.size();
  UnitList kept;
  for (auto& u : all) {
    const std::string name = with_port ? u->address_text + ":" + std::to_string(u->listening_port) : u->address_text;
    if (name == wanted) kept.push_back(std::move(u));
  }
  if (!kept.empty()) return kept;
  UnitList probed;
  probeUnitAt(wanted, probed, false, tag);
  if (probed.size() >= 2) throw text_multiple_devices;
  return probed;
}

// ---- the connection's exchanges ----

VeskStatus bindSessionSocket(DiscoveredUnit& u) {
  pn::udp_socket s;
  // Port 0 lets the system choose a free local port. Blocking mode suits ReceiveFromUnit, which
  // reads only after wait_readable. On failure the unit's own socket is left untouched.
  if (!s.open() || !s.set_nonblocking(false) || !s.bind({0, 0})) return VESK_SOCKET_FAILED;
  u.socket = std::move(s);
  u.socket_open = true;
  return VESK_OK;
}

VeskStatus receiveWithWatchdog(DiscoveredUnit& u, size_t& size) {
  size = 0;
  if (!u.socket_open) return VESK_SOCKET_FAILED;
  uint8_t buf[peek_size];
  const long n = u.ReceiveFromUnit(buf, sizeof buf, reply_watchdog_ms, nullptr, nullptr, true);
  if (n <= 0) {
    // The watchdog ran out: the socket goes, and the open cannot go on.
    u.CloseSocket();
    return VESK_NOT_RESPONDING;
  }
  size = size_t(n);
  return VESK_OK;
}

namespace {
// Takes the reply whose size receiveWithWatchdog gave: its bytes, or false.
bool take_reply(DiscoveredUnit& u, std::vector<uint8_t>& reply) {
  size_t size = 0;
  if (receiveWithWatchdog(u, size) != VESK_OK) return false;
  reply.assign(size + 1, 0);
  // The size came from a peek, so the same datagram is still queued and is taken off here.
  const long n = u.ReceiveFromUnit(reply.data(), size, reply_watchdog_ms);
  if (n <= 0) return false;
  reply.resize(size_t(n));
  return true;
}
}  // namespace

VeskStatus requestLock(DiscoveredUnit& u, bool& granted) {
  granted = false;
  if (!u.Send("lock\0", 5)) return VESK_NOT_RESPONDING;
  std::vector<uint8_t> reply;
  if (!take_reply(u, reply)) return VESK_NOT_RESPONDING;
  granted = classifyReply(reply.data(), reply.size()) == reply_lock_success;
  // A refusal is still VESK_OK with granted false; the status tells only whether a reply came.
  u.locked = granted;
  return VESK_OK;
}

VeskStatus readEepromOverIp(DiscoveredUnit& u, uint8_t block[128], bool& valid) {
  valid = false;
  if (!u.Send("2", 1)) return VESK_NOT_RESPONDING;
  std::vector<uint8_t> reply;
  if (!take_reply(u, reply)) return VESK_NOT_RESPONDING;
  static const char prefix[] = "Eeprom=";
  const size_t k = sizeof prefix - 1;
  if (reply.size() < k || std::memcmp(reply.data(), prefix, k) != 0) return VESK_INVALID_EEPROM;
  if (reply.size() - k < eeprom_size) return VESK_INVALID_EEPROM;
  std::memcpy(block, reply.data() + k, eeprom_size);
  // The block is already overwritten here, so on a bad check word only `valid` and the status tell
  // the caller not to use it.
  if (!EepromChecksumHolds(block)) return VESK_INVALID_EEPROM;
  valid = true;
  return VESK_OK;
}

ReplyClass classifyReply(const uint8_t* d, size_t n) {
  if (!d || n == 0) return reply_other;
  // The text ends at the first NUL, so "Alive" followed by 0, 1, 2 is still reply_alive.
  const std::string text(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), n));
  if (text == "Alive") return reply_alive;
  // Comes before the search for "Lock:" below, so memory contents that happen to hold those bytes
  // stay reply_eeprom.
  if (text.compare(0, 7, "Eeprom=") == 0) return reply_eeprom;
  if (text == "Lock Success" || text == "Lock Success (already locked to this machine)") return reply_lock_success;
  if (text == "Converting") return reply_converting;
  if (text == "Mains Changed") return reply_mains;
  // "Lock:" anywhere in the datagram, not only in its text part.
  for (size_t i = 0; i + 5 <= n; ++i)
    if (std::memcmp(d + i, "Lock:", 5) == 0) return reply_lock;
  return reply_other;
}

}  // namespace corvo
