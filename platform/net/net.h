// UDP sockets: a thin layer over BSD sockets for the program's text
// protocol between copies and for the drivers that talk to units over
// Ethernet. Addresses are IPv4, held in host byte order; every socket can
// be switched to non-blocking mode, in which a receive with nothing waiting
// returns at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::net {

struct address {
  uint32_t ip = 0;    // host byte order; 0 = any
  uint16_t port = 0;  // host byte order; 0 = any
  bool operator==(const address& o) const { return ip == o.ip && port == o.port; }
  bool operator!=(const address& o) const { return !(*this == o); }
};

constexpr uint32_t loopback_ip = 0x7F000001u;

// "a.b.c.d" of an address in host byte order.
std::string dotted(uint32_t ip);

// Whether the socket service is there. Always true on this system; a test
// can make it report missing, to reach the paths of a machine without it.
bool available();
void set_available_for_test(bool on);

// The first IPv4 address of a host name (or of a dotted address); false
// when none is found. A test can stand a resolver of its own in (an empty
// function restores the system's).
bool resolve(const std::string& host, uint32_t& ip);
using resolver = std::function<bool(const std::string& host, uint32_t& ip)>;
void set_resolver_for_test(resolver r);

// The port map (set only by tests and simulation files, never in a
// production run): moves the fixed ports and the broadcast target of
// Ethernet discovery onto loopback, where device models listen. A bind to
// the any-address on a mapped local port binds the mapped address instead;
// a datagram sent to a mapped destination goes to each address mapped to it
// (none: it is dropped). The datagrams themselves are never changed.
void map_local_port(uint16_t fixed, const address& to);
void unmap_local_port(uint16_t fixed);
void add_destination(const address& fixed, const address& to);
// Removes one address of a destination (the destination stays mapped,
// so its datagrams are dropped rather than sent out, until clear_port_map).
void remove_destination(const address& fixed, const address& to);
void clear_port_map();
// Whether datagrams to `fixed` are moved (a test checks before it sends).
bool is_mapped(const address& fixed);
constexpr uint32_t broadcast_ip = 0xFFFFFFFFu;

// One UDP socket; closed when destroyed. Moves, never copies.
class udp_socket {
 public:
  udp_socket() = default;
  ~udp_socket() { close(); }
  udp_socket(udp_socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  udp_socket& operator=(udp_socket&& o) noexcept;
  udp_socket(const udp_socket&) = delete;
  udp_socket& operator=(const udp_socket&) = delete;

  // Creates the socket (closing one already held); false on failure.
  bool open();
  bool is_open() const { return fd_ >= 0; }
  // Binds to a local address (ip 0: any, port 0: one the system picks).
  bool bind(const address& local);
  bool set_nonblocking(bool on);
  // Allows datagrams to a broadcast address.
  bool set_broadcast(bool on);
  // The bound local address (port 0 when not bound).
  address local() const;
  // Sends one datagram; false unless all of it went.
  bool send_to(const void* data, size_t size, const address& to);
  bool send_to(const std::string& text, const address& to) { return send_to(text.data(), text.size(), to); }
  // Reads one waiting datagram of at most `size` bytes (a longer one is
  // cut) and its sender: the number of bytes, or -1 when none is waiting
  // (non-blocking) or on an error. `truncated`, when given, tells whether
  // the datagram was longer than `size`.
  long receive_from(void* data, size_t size, address& from, bool* truncated = nullptr);
  // The same without taking the datagram: it stays queued for the next read.
  long peek_from(void* data, size_t size, address& from, bool* truncated = nullptr);
  // Waits at most `timeout_ms` for a datagram to be waiting.
  bool wait_readable(int timeout_ms);
  void close();
  int fd() const { return fd_; }

 private:
  bool send_one(const void* data, size_t size, const address& to);
  long receive(void* data, size_t size, address& from, bool* truncated, int flags);
  int fd_ = -1;
};

}  // namespace platform::net
