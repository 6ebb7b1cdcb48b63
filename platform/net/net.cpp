/*
 * Wraps IPv4 UDP sockets and host lookup, keeping addresses in host byte order and swapping them
 * where they meet the system's structures. A process-wide port map sits between callers and the
 * kernel: bind consults it for a fixed local port and send_to for a destination, so one send can
 * become several datagrams or none. The map and the test resolver have a mutex each and the
 * availability flag is atomic, but a socket's descriptor has no lock. A socket needs a successful
 * open before its other calls can do anything but fail.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace platform::net {

namespace {

std::atomic<bool> service_available{true};
std::mutex resolver_mu;
resolver test_resolver;

std::mutex map_mu;
std::map<uint16_t, address> local_ports;
// Keyed by fixed ip and port. A key with an empty list is not the same as no key: the first drops
// datagrams, the second lets them go out unmapped.
std::map<std::pair<uint32_t, uint16_t>, std::vector<address>> destinations;

sockaddr_in to_sockaddr(const address& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  s.sin_addr.s_addr = htonl(a.ip);
  return s;
}

}  // namespace

void map_local_port(uint16_t fixed, const address& to) {
  std::lock_guard<std::mutex> lk(map_mu);
  local_ports[fixed] = to;
}
void unmap_local_port(uint16_t fixed) {
  std::lock_guard<std::mutex> lk(map_mu);
  local_ports.erase(fixed);
}
void add_destination(const address& fixed, const address& to) {
  std::lock_guard<std::mutex> lk(map_mu);
  auto& list = destinations[{fixed.ip, fixed.port}];
  for (const address& a : list)
    if (a == to) return;
  list.push_back(to);
}
void remove_destination(const address& fixed, const address& to) {
  std::lock_guard<std::mutex> lk(map_mu);
  auto it = destinations.find({fixed.ip, fixed.port});
  if (it == destinations.end()) return;
  auto& list = it->second;
  // The index steps back after an erase because the next element slides into the gap. At i = 0 it
  // wraps to the largest size_t and ++i brings it back to 0.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == to) list.erase(list.begin() + ptrdiff_t(i--));
}
void clear_port_map() {
  std::lock_guard<std::mutex> lk(map_mu);
  local_ports.clear();
  destinations.clear();
}

bool is_mapped(const address& fixed) {
  std::lock_guard<std::mutex> lk(map_mu);
  return destinations.count({fixed.ip, fixed.port}) != 0;
}

std::string dotted(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                ip & 0xFF);
  return text;
}

bool available() { return service_available.load(); }
void set_available_for_test(bool on) { service_available = on; }

void set_resolver_for_test(resolver r) {
  std::lock_guard<std::mutex> lk(resolver_mu);
  test_resolver = std::move(r);
}

bool resolve(const std::string& host, uint32_t& ip) {
  {
    // The test resolver runs with this lock held, so it must not call resolve or
    // set_resolver_for_test itself. It is asked before the empty-name check and sees empty names
    // too.
    std::lock_guard<std::mutex> lk(resolver_mu);
    if (test_resolver) return test_resolver(host, ip);
  }
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      ok = true;
      break;
    }
  }
  freeaddrinfo(found);
  return ok;
}

udp_socket& udp_socket::operator=(udp_socket&& o) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

bool udp_socket::open() {
  // Closing comes before the availability check, so a failed open leaves the object closed, never
  // holding its former socket.
  close();
  if (!available()) return false;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0;
}

bool udp_socket::bind(const address& wanted) {
  if (fd_ < 0) return false;
  address local = wanted;
  // Only the any-address with a fixed port is looked up. With port 23 mapped to loopback port 0, a
  // bind to {0, 23} becomes loopback on a port the system picks.
  if (local.ip == 0 && local.port != 0) {
    std::lock_guard<std::mutex> lk(map_mu);
    if (auto it = local_ports.find(local.port); it != local_ports.end()) local = it->second;
  }
  const sockaddr_in s = to_sockaddr(local);
  return ::bind(fd_, reinterpret_cast<const sockaddr*>(&s), sizeof s) == 0;
}

bool udp_socket::set_nonblocking(bool on) {
  if (fd_ < 0) return false;
  // The current flags are read first so that only O_NONBLOCK changes.
  const int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd_, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool udp_socket::set_broadcast(bool on) {
  if (fd_ < 0) return false;
  const int v = on ? 1 : 0;
  return setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

address udp_socket::local() const {
  address a;
  if (fd_ < 0) return a;
  sockaddr_in s{};
  socklen_t n = sizeof s;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &n) != 0) return a;
  a.ip = ntohl(s.sin_addr.s_addr);
  a.port = ntohs(s.sin_port);
  return a;
}

bool udp_socket::send_to(const void* data, size_t size, const address& to) {
  if (fd_ < 0) return false;
  // The list is copied so that the sends run without the lock, whatever happens to the map
  // meanwhile.
  std::vector<address> mapped;
  bool is_mapped = false;
  {
    std::lock_guard<std::mutex> lk(map_mu);
    if (auto it = destinations.find({to.ip, to.port}); it != destinations.end()) is_mapped = true, mapped = it->second;
  }
  if (is_mapped) {
    bool all = true;
    // send_one stands before the && so that one failed address does not keep the rest from being
    // tried. An empty list leaves the result true: a dropped datagram counts as sent.
    for (const address& a : mapped) all = send_one(data, size, a) && all;
    return all;
  }
  return send_one(data, size, to);
}

bool udp_socket::send_one(const void* data, size_t size, const address& to) {
  const sockaddr_in s = to_sockaddr(to);
  ssize_t n;
  do {
    n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s), sizeof s);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(size);
}

long udp_socket::receive_from(void* data, size_t size, address& from, bool* truncated) {
  return receive(data, size, from, truncated, 0);
}

long udp_socket::peek_from(void* data, size_t size, address& from, bool* truncated) {
  return receive(data, size, from, truncated, MSG_PEEK);
}

long udp_socket::receive(void* data, size_t size, address& from, bool* truncated, int flags) {
  if (truncated) *truncated = false;
  if (fd_ < 0) return -1;
  sockaddr_in s{};
  socklen_t n = sizeof s;
  // recvmsg is used because it reports a cut datagram in msg_flags: 40 bytes read into a 16-byte
  // buffer return 16 with MSG_TRUNC set. An empty datagram returns 0, which is not an error.
  msghdr m{};
  iovec v{data, size};
  m.msg_name = &s;
  m.msg_namelen = n;
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  ssize_t got;
  do {
    got = ::recvmsg(fd_, &m, flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  if (truncated) *truncated = (m.msg_flags & MSG_TRUNC) != 0;
  from.ip = ntohl(s.sin_addr.s_addr);
  from.port = ntohs(s.sin_port);
  return long(got);
}

bool udp_socket::wait_readable(int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  // poll can also wake for an error condition alone, which does not count as a waiting datagram.
  return r > 0 && (p.revents & POLLIN);
}

void udp_socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second close, or the destructor after one, do nothing.
  fd_ = -1;
}

}  // namespace platform::net
