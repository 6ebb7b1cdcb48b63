// The UDP exchange between the driver and a Corvo or Wolde unit on the
// network: discovery (a broadcast, or a probe at a given address), the
// connection socket, the lock that reserves a unit for this computer, the
// calibration memory read over the connection and the classes of the
// unit's replies. Every datagram is taken only from the unit it was asked
// of (address and port), bounded to its buffer and parsed with range
// checks; anything else is ignored. Waits follow the platform clock.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/usblib/status.h"
#include "platform/net/net.h"

namespace corvo {

using usblib::VeskStatus;
namespace pn = platform::net;

// The fixed ports and times of the exchange.
constexpr uint16_t discovery_port = 23;
constexpr size_t discovery_read_size = 1024;
constexpr size_t peek_size = 260;
constexpr uint32_t broadcast_wait_ms = 500;
constexpr uint32_t probe_wait_ms = 2000;
constexpr uint32_t reply_watchdog_ms = 5000;
constexpr size_t serial_field_size = 10;

// Texts thrown by discovery.
constexpr const char* text_startup_socket = "Exception: Startup socket";
constexpr const char* text_invalid_socket = "Exception: Invalid Socket";
constexpr const char* text_bind_failed = "Exception: Socket bind failed";
constexpr const char* text_broadcast_failed = "Exception: Broadcast failed";
constexpr const char* text_send_broadcast = "Failed to send broadcast.\n";
constexpr const char* text_invalid_port = "VESK_INVALID_IP_PORT";
constexpr const char* text_multiple_devices = "Exception: Multple devices found";

// One answering unit.
class DiscoveredUnit {
 public:
  std::string address_text;  // sender of the answer, "a.b.c.d"
  uint32_t ip = 0;           // the same, host byte order
  uint16_t listening_port = 0;
  std::string tag;
  std::array<uint8_t, 6> mac{};
  std::string serial;  // 1 to 10 characters

  // The connection: its socket (used by one thread at a time: the open's
  // exchanges, then the receive thread; sends go through Send).
  pn::udp_socket socket;
  std::atomic<bool> socket_open{false};
  bool locked = false;

  pn::address Destination() const { return {ip, listening_port}; }
  // Sends one datagram to the unit under the send lock; false when the
  // socket is closed or not all of it went.
  bool Send(const void* data, size_t size);
  // Marks the socket closed for every later send (under the send lock).
  void MarkClosed();
  // Closes the socket itself (call only when no thread waits on it).
  void CloseSocket();
  // Receives the next datagram from the unit itself within `timeout_ms`
  // (datagrams from anyone else are dropped): its size (cut to `size`,
  // `truncated` set when it was longer), 0 when none came in time or the
  // socket is closed, and stops early when `going` (when given) is cleared.
  long ReceiveFromUnit(uint8_t* data, size_t size, uint32_t timeout_ms, const std::atomic<bool>* going = nullptr,
                       bool* truncated = nullptr, bool peek = false);

 private:
  std::mutex send_lock_;
};

using UnitList = std::vector<std::unique_ptr<DiscoveredUnit>>;

// A unit from one discovery answer, or nullptr when the answer departs
// from the layout, carries another product's tag, or (unless
// include_locked) reports its lock held.
std::unique_ptr<DiscoveredUnit> parseDiscoveryReply(const uint8_t* datagram, size_t length, const pn::address& sender,
                                                    bool include_locked, const char* tag);

// Broadcast discovery; appends every valid answer. Throws the texts above.
void broadcastDiscovery(UnitList& list, bool include_locked, const char* tag);
// Directed discovery at "a.b.c.d:port" (no port: nothing). Throws the
// texts above; a port that is not a number from 1 to 65535 throws
// text_invalid_port.
void probeUnitAt(const std::string& address_text, UnitList& list, bool include_locked, const char* tag);
// The discovery of an open or an enumeration: the broadcast, kept to the
// units at the address text when one is given, else (when it names a port)
// a probe there, which must find one unit.
UnitList filterDiscoveredUnits(const char* address_text, const char* tag);

// The connection socket: 0 or VESK_SOCKET_FAILED.
VeskStatus bindSessionSocket(DiscoveredUnit& unit);
// The size of the next datagram from the unit (left queued) within the
// reply watchdog's 5000 ms: 0, or VESK_NOT_RESPONDING when none came (the
// socket is then closed), or VESK_SOCKET_FAILED when the socket is gone.
VeskStatus receiveWithWatchdog(DiscoveredUnit& unit, size_t& size);
// 0 with `granted`, or VESK_NOT_RESPONDING.
VeskStatus requestLock(DiscoveredUnit& unit, bool& granted);
// 0, VESK_NOT_RESPONDING or VESK_INVALID_EEPROM (no prefix, too short, bad check word).
VeskStatus readEepromOverIp(DiscoveredUnit& unit, uint8_t block[128], bool& valid);

// Reply classes of the connection.
enum ReplyClass { reply_alive = 0, reply_lock_success, reply_lock, reply_eeprom, reply_converting, reply_mains,
                  reply_other };
ReplyClass classifyReply(const uint8_t* datagram, size_t length);

// Port of an address text after its first colon: 0 when there is no colon
// or nothing after it, -1 when it is not a number from 1 to 65535.
long portOfAddressText(const std::string& text);

}  // namespace corvo
