/*
 * Exercises the socket layer with real datagrams on loopback, each test opening its own sockets
 * and learning their ports from local(). Receivers are non-blocking, so wait_readable comes before
 * a read that expects data, and a bare read proves that nothing is queued. The resolver, the
 * availability flag and the port map are shared by the whole process, so the tests that change
 * them put them back before they end.
 */
#include "platform/net/net.h"

#include <gtest/gtest.h>

#include <string>

namespace net = platform::net;

namespace {

TEST(Net, DatagramsCrossLoopbackWithTheirSender) {
  net::udp_socket a, b;
  // Port 0 lets the system pick a free port, so runs side by side do not collide.
  ASSERT_TRUE(a.open() && a.bind({net::loopback_ip, 0}) && a.set_nonblocking(true));
  ASSERT_TRUE(b.open() && b.bind({net::loopback_ip, 0}) && b.set_nonblocking(true));
  char buf[16];
  net::address from;
  EXPECT_EQ(a.receive_from(buf, sizeof buf, from), -1) << "nothing waiting: no wait";

  ASSERT_TRUE(b.send_to("version\n", a.local()));
  ASSERT_TRUE(a.wait_readable(1000));
  ASSERT_EQ(a.receive_from(buf, sizeof buf, from), 8);
  EXPECT_EQ(std::string(buf, 8), "version\n");
  EXPECT_EQ(from, b.local());

  // A datagram longer than the buffer is cut and says so.
  bool truncated = false;
  ASSERT_TRUE(b.send_to(std::string(40, 'x'), a.local()));
  ASSERT_TRUE(a.wait_readable(1000));
  // 40 bytes were sent and buf holds 16, so 16 is the cut length and the other 24 bytes are lost.
  EXPECT_EQ(a.receive_from(buf, sizeof buf, from, &truncated), 16);
  EXPECT_TRUE(truncated);
}

TEST(Net, APeekLeavesTheDatagramForTheNextRead) {
  net::udp_socket a, b;
  ASSERT_TRUE(a.open() && a.bind({net::loopback_ip, 0}) && a.set_nonblocking(true));
  ASSERT_TRUE(b.open() && b.bind({net::loopback_ip, 0}));
  ASSERT_TRUE(b.send_to(std::string("Eeprom=") + std::string(30, 'e'), a.local()));
  ASSERT_TRUE(a.wait_readable(1000));
  char buf[64];
  net::address from;
  // Starts out true so that the check below shows the peek cleared it.
  bool truncated = true;
  // 7 characters of "Eeprom=" and 30 of filler make 37, which fits in 64.
  EXPECT_EQ(a.peek_from(buf, sizeof buf, from, &truncated), 37);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(from, b.local());
  EXPECT_EQ(a.peek_from(buf, 7, from, &truncated), 7) << "a short peek is cut";
  EXPECT_TRUE(truncated);
  EXPECT_EQ(a.receive_from(buf, sizeof buf, from), 37) << "still queued after the peeks";
  EXPECT_EQ(std::string(buf, 7), "Eeprom=");
  EXPECT_EQ(a.peek_from(buf, sizeof buf, from), -1) << "then gone";
}

TEST(Net, ResolvesDottedAndLocalNamesAndReportsAMissingService) {
  uint32_t ip = 0;
  ASSERT_TRUE(net::resolve("127.0.0.1", ip));
  EXPECT_EQ(ip, net::loopback_ip);
  EXPECT_EQ(net::dotted(ip), "127.0.0.1");
  EXPECT_FALSE(net::resolve("", ip));

  net::set_resolver_for_test([](const std::string& h, uint32_t& out) {
    out = 0x0A000001;
    return h == "known";
  });
  EXPECT_TRUE(net::resolve("known", ip));
  EXPECT_EQ(ip, 0x0A000001u);
  EXPECT_FALSE(net::resolve("unknown", ip));
  // A null function is empty, which sends resolve back to the system's lookup.
  net::set_resolver_for_test(nullptr);

  net::set_available_for_test(false);
  net::udp_socket s;
  EXPECT_FALSE(s.open());
  net::set_available_for_test(true);
  EXPECT_TRUE(s.open());
}

TEST(Net, ThePortMapMovesFixedPortsAndTheBroadcastOntoLoopback) {
  net::udp_socket unit_a, unit_b, other;
  ASSERT_TRUE(unit_a.open() && unit_a.bind({net::loopback_ip, 0}) && unit_a.set_nonblocking(true));
  ASSERT_TRUE(unit_b.open() && unit_b.bind({net::loopback_ip, 0}) && unit_b.set_nonblocking(true));
  ASSERT_TRUE(other.open() && other.bind({net::loopback_ip, 0}) && other.set_nonblocking(true));
  const net::address broadcast{net::broadcast_ip, 23};
  // Mapping to port 0 also spares the test from binding port 23 itself, which is in the range that
  // usually needs privileges.
  net::map_local_port(23, {net::loopback_ip, 0});
  net::add_destination(broadcast, unit_a.local());
  net::add_destination(broadcast, unit_b.local());
  net::add_destination(broadcast, unit_b.local());  // once is enough

  net::udp_socket finder;
  ASSERT_TRUE(finder.open() && finder.bind({0, 23}) && finder.set_broadcast(true));
  EXPECT_EQ(finder.local().ip, net::loopback_ip) << "the fixed port is moved onto loopback";
  EXPECT_NE(finder.local().port, 23);
  ASSERT_TRUE(finder.send_to("fff", broadcast));
  char buf[8];
  net::address from;
  // Both units were added as destinations, so a single send_to must reach each of them, with the
  // finder as the sender.
  for (auto* s : {&unit_a, &unit_b}) {
    ASSERT_TRUE(s->wait_readable(1000));
    ASSERT_EQ(s->receive_from(buf, sizeof buf, from), 3);
    EXPECT_EQ(std::string(buf, 3), "fff") << "the bytes as sent";
    EXPECT_EQ(from, finder.local());
    EXPECT_EQ(s->receive_from(buf, sizeof buf, from), -1) << "exactly one copy";
  }
  // This socket is on loopback too but was never added, so it shows that the map sends to listed
  // addresses only.
  EXPECT_EQ(other.receive_from(buf, sizeof buf, from), -1);

  // An address that leaves the map is no longer sent to; a bind to a given
  // address is never moved.
  net::remove_destination(broadcast, unit_a.local());
  ASSERT_TRUE(finder.send_to("fff", broadcast));
  ASSERT_TRUE(unit_b.wait_readable(1000));
  EXPECT_EQ(unit_b.receive_from(buf, sizeof buf, from), 3);
  // unit_b already has its copy of the same send, so a short wait is enough to show that unit_a
  // gets none.
  EXPECT_FALSE(unit_a.wait_readable(50));
  net::udp_socket pinned;
  ASSERT_TRUE(pinned.open() && pinned.bind({net::loopback_ip, 0}));
  EXPECT_EQ(pinned.local().ip, net::loopback_ip);
  net::clear_port_map();
  net::udp_socket plain;
  ASSERT_TRUE(plain.open() && plain.bind({0, 0}));
  EXPECT_EQ(plain.local().ip, 0u) << "port 0 is never mapped";
}

}  // namespace
