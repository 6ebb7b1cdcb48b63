// The Ethernet face of the Corvo and Wolde loggers through real loopback
// UDP sockets, as a driver and other computers reach it: every answer
// checked byte by byte.
#include "sim/net/corvo_ethernet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/project_constants.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pn = platform::net;
using sim::net::corvo_ethernet;
using sim::usb::corvo_logger;
using sim::usb::logger_kind;

using bytes = std::vector<uint8_t>;
// Takes a std::string so that a text built with an explicit length keeps its NUL; a plain literal
// "lock\0" would be cut to four bytes.
bytes text(const std::string& t) { return bytes(t.begin(), t.end()); }
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A computer on the loopback network: a socket at `ip`, port of its own.
struct peer {
  // Port 0 lets the system choose, so two peers at the same address differ by port. The unit tells
  // its holder from another program on the same machine that way.
  explicit peer(uint32_t ip = pn::loopback_ip) {
    EXPECT_TRUE(s.open() && s.bind({ip, 0}) && s.set_nonblocking(true));
  }
  void send(const bytes& b, const pn::address& to) { ASSERT_TRUE(s.send_to(b.data(), b.size(), to)); }
  // The next datagram from `from` within `ms` (empty when none came).
  bytes next(const pn::address& from, int ms = 1000) {
    uint8_t buf[2048];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (!s.wait_readable(10)) continue;
      pn::address sender;
      const long n = s.receive_from(buf, sizeof buf, sender);
      if (n >= 0 && sender == from) return bytes(buf, buf + n);
    }
    return {};
  }
  bytes ask(const bytes& b, const pn::address& to, int ms = 1000) {
    send(b, to);
    return next(to, ms);
  }
  pn::udp_socket s;
};

// Decodes one 5-byte group; g[0] is its label and is not used here. Bit 0x20 of g[1] marks a value
// of zero or more; without it the upper bits are filled with ones. So 20 00 4E 20 gives 20000, and
// 1F FF FF FF gives -1.
int32_t decode(const uint8_t* g) {
  const uint8_t b1 = (g[1] & 0x20) ? uint8_t(g[1] & 0x1F) : uint8_t(g[1] | 0xF0);
  return int32_t(uint32_t(b1) << 24 | uint32_t(g[2]) << 16 | uint32_t(g[3]) << 8 | g[4]);
}

class CorvoEthernet : public ::testing::Test {
 protected:
  void make(const corvo_logger::options& o) {
    logger_ = std::make_shared<corvo_logger>(o);
    unit_ = std::make_unique<corvo_ethernet>(logger_);
    ASSERT_TRUE(unit_->start());
    // The port is known only after the bind, so at_ is read after start(); discovery_answer() and
    // the tests depend on it.
    at_ = unit_->address();
  }
  // The unit is stopped first, while its entries are still on the map; clearing the map then keeps
  // one test's ports from reaching the next.
  void TearDown() override {
    if (unit_) unit_->stop();
    pn::clear_port_map();
  }
  // Builds the expected bytes apart from the unit's own code. Only the 6 address bytes come from
  // the logger's memory; the lock byte and the serial are given by the test.
  bytes discovery_answer(const std::string& tag, uint8_t lock, const std::string& serial) {
    const auto e = logger_->eeprom();
    return text(tag + " Mac:") + bytes(e.begin() + 53, e.begin() + 59) + text(" Lock:") + bytes{lock} +
           text(" Port:") + bytes{uint8_t(at_.port >> 8), uint8_t(at_.port)} + text("Serial:" + serial);
  }
  std::shared_ptr<corvo_logger> logger_;
  std::unique_ptr<corvo_ethernet> unit_;
  pn::address at_;
};

struct discovery_case {
  logger_kind kind;
  const char* tag;
  const char* serial;
};
class CorvoEthernetDiscovery : public CorvoEthernet, public ::testing::WithParamInterface<discovery_case> {};

TEST_P(CorvoEthernetDiscovery, AnswersTheBroadcastThroughThePortMapAndADirectedProbe) {
  corvo_logger::options o;
  o.kind = GetParam().kind;
  o.serial = GetParam().serial;
  // The leading zero byte would cut the answer short if any step treated it as a C string.
  o.mac = {0x00, 0x0C, 0x5E, 0x80, 0xFF, 0x01};
  make(o);
  EXPECT_EQ(at_.ip, pn::loopback_ip);
  const bytes want = discovery_answer(GetParam().tag, 0, GetParam().serial);

  // As a finder does it: its fixed port, the broadcast target (moved onto
  // loopback; nothing is sent unless the map holds it).
  const pn::address broadcast{pn::broadcast_ip, sim::net::discovery_port};
  ASSERT_TRUE(pn::is_mapped(broadcast));
  pn::udp_socket finder;
  // The port map redirects this bind to loopback, as the check of local().ip below confirms.
  ASSERT_TRUE(finder.open() && finder.set_nonblocking(true) && finder.bind({0, 23}) && finder.set_broadcast(true));
  ASSERT_EQ(finder.local().ip, pn::loopback_ip);
  ASSERT_TRUE(finder.send_to("fff", broadcast));
  // Every unit on the map answers; this one's answer is among them.
  uint8_t buf[1024];
  pn::address from;
  bytes got;
  // Up to 100 waits of 10 ms, about a second in all. An answer from another unit uses up a turn
  // but is not taken.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    if (!finder.wait_readable(10)) continue;
    const long n = finder.receive_from(buf, sizeof buf, from);
    if (n > 0 && from == at_) got.assign(buf, buf + n);
  }
  EXPECT_EQ(got, want);

  // A directed probe binds the unit's own port number on its side.
  pn::udp_socket probe;
  // The unit already listens on this port number. The bind can succeed beside it because start()
  // mapped the number to a loopback port of the system's choice.
  ASSERT_TRUE(probe.open() && probe.bind({0, at_.port}) && probe.set_nonblocking(true));
  ASSERT_TRUE(probe.send_to("fff", at_));
  ASSERT_TRUE(probe.wait_readable(1000));
  EXPECT_EQ(probe.receive_from(buf, sizeof buf, from), long(want.size()));
}

// The two serials cover both ends of the field: 9 characters, ended by a zero byte, and 10
// characters, which fill it.
INSTANTIATE_TEST_SUITE_P(BothLoggers, CorvoEthernetDiscovery,
                         ::testing::Values(discovery_case{logger_kind::corvo, "CORVO", "AB123/456"},
                                           discovery_case{logger_kind::wolde, "WLD", "WD0000/001"}));

// A unit that left the network keeps its port on the map: a finder's
// directed probe meanwhile (which binds the unit's port number on its own
// side) does not take the port the unit comes back to.
TEST_F(CorvoEthernet, AUnitThatLeftComesBackAtItsPortWhateverProbedMeanwhile) {
  make(corvo_logger::options{});
  // leave() and not stop(): stop() would take the port off the map, and the probe below could then
  // bind the very port the unit needs.
  unit_->leave();
  peer finder;
  EXPECT_TRUE(finder.ask(text("fff"), at_, 100).empty()) << "away";
  pn::udp_socket probe;
  ASSERT_TRUE(probe.open() && probe.bind({0, at_.port}) && probe.set_nonblocking(true));
  // The probe's socket is still open here, so this start() would fail if the probe had been given
  // the unit's real port.
  ASSERT_TRUE(unit_->start()) << "its port is free for it";
  EXPECT_EQ(unit_->address(), at_);
  EXPECT_FALSE(finder.ask(text("fff"), at_).empty()) << "back";
}

TEST_F(CorvoEthernet, ASessionLocksReadsTheCalibrationConvertsKeepsAliveAndUnlocks) {
  corvo_logger::options o;
  o.level = 7000;
  o.ref = 20000;
  o.step = 3;
  o.period_ms = 5;
  make(o);
  peer driver;
  EXPECT_EQ(driver.ask(text(std::string("lock\0", 5)), at_), text("Lock Success"));
  EXPECT_TRUE(unit_->locked());
  EXPECT_EQ(driver.ask(text("fff"), at_), discovery_answer("CORVO", 1, "AB123/456")) << "now it is held";

  // The same machine from another port keeps it; another machine is refused.
  peer again;
  EXPECT_EQ(again.ask(text(std::string("lock\0", 5)), at_), text("Lock Success (already locked to this machine)"));
  EXPECT_EQ(unit_->holder(), again.s.local());
  peer elsewhere(0x7F000002);
  EXPECT_EQ(elsewhere.ask(text(std::string("lock\0", 5)), at_), text("Lock:") + bytes{1});
  // Locking again moves the holder back to the driver's port. Without it the unit would go on
  // listening to `again` and ignore every command below.
  EXPECT_EQ(driver.ask(text(std::string("lock\0", 5)), at_), text("Lock Success (already locked to this machine)"));

  const auto e = logger_->eeprom();
  const bytes block = driver.ask(text("2"), at_);
  ASSERT_EQ(block.size(), 7u + 128u);
  EXPECT_EQ(block, text("Eeprom=") + bytes(e.begin(), e.end()));
  // The checksum starts at 188 and adds the first 126 bytes as signed values, so 0xFF counts as -1
  // and not 255. The low 16 bits are stored in the last two bytes, low byte first.
  int32_t sum = 188;
  for (int i = 0; i < 126; ++i) sum += int8_t(block[7 + i]);
  EXPECT_EQ(block[7 + 126] | block[7 + 127] << 8, uint16_t(sum)) << "signed bytes";

  EXPECT_EQ(driver.ask(bytes{'0', 1}, at_), text("Mains Changed"));
  EXPECT_TRUE(logger_->sixty_hertz());
  EXPECT_EQ(driver.ask(bytes{'0', 0}, at_), text("Mains Changed"));
  EXPECT_FALSE(logger_->sixty_hertz());

  EXPECT_EQ(driver.ask(bytes{'1', 0x05}, at_), text("Converting"));  // inputs 1 and 3
  // One sample counter per input, because each input's reading climbs by `step` on its own.
  uint64_t k[2] = {0, 0};
  // Packets alternate between inputs 1 and 3, four of each. A label byte holds the input from bit
  // 2 up and the group below it: input 3, group 2 gives 2 << 2 | 2 = 10. The reading is in group
  // 3: the second packet of input 3 carries 7000 * 3 + 3 * 1 = 21003.
  for (int i = 0; i < 8; ++i) {
    const bytes p = driver.next(at_);
    ASSERT_EQ(p.size(), 20u);
    const int input = i % 2 ? 3 : 1;
    for (int g = 0; g < 4; ++g) EXPECT_EQ(p[5 * g], uint8_t((input - 1) << 2 | g));
    EXPECT_EQ(decode(&p[0]), 0);
    EXPECT_EQ(decode(&p[5]), 20000);
    EXPECT_EQ(decode(&p[10]), 0);
    EXPECT_EQ(decode(&p[15]), int32_t(7000 * input + 3 * k[i % 2]++));
  }

  // Keep-alive while packets flow: an "Alive" among them.
  driver.send(text("4"), at_);
  bool alive = false;
  // Data packets arrive between the request and its answer, so up to 100 datagrams are read and
  // passed over.
  for (int i = 0; i < 100 && !alive; ++i) alive = driver.next(at_) == text("Alive");
  EXPECT_TRUE(alive);

  driver.send(bytes{'1', 0x00}, at_);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Reads off the packets that were sent before the stop took effect, until 30 ms pass without
  // one; only then does silence prove anything.
  while (!driver.next(at_, 30).empty()) {
  }
  EXPECT_TRUE(driver.next(at_, 100).empty()) << "a stop has no answer and nothing follows";
  // A stop ends the conversion but not the lock, so the holder is still answered.
  EXPECT_EQ(driver.ask(text("4"), at_), text("Alive"));

  driver.send(text("3"), at_);
  EXPECT_TRUE(driver.next(at_, 100).empty());
  EXPECT_FALSE(unit_->locked());
  EXPECT_EQ(driver.ask(text("fff"), at_), discovery_answer("CORVO", 0, "AB123/456")) << "free again";
}

TEST_F(CorvoEthernet, DatagramsFromAnotherPortOrAddressAndMalformedOnesAreIgnored) {
  make({});
  peer driver, other_port, other_host(0x7F000003);
  EXPECT_TRUE(driver.ask(text("2"), at_, 100).empty()) << "nothing before the lock";
  ASSERT_EQ(driver.ask(text(std::string("lock\0", 5)), at_), text("Lock Success"));
  const uint32_t before = unit_->ignored();
  struct row {
    peer* from;
    bytes datagram;
  };
  // The first four rows have a wrong sender. The others come from the holder but fail on form:
  // "22" and a lone '1' have the wrong length for their command, '5' is no command, three bytes
  // are too many, and "lock" lacks its NUL.
  const row rows[] = {
      {&other_port, text("2")}, {&other_port, text("4")},    {&other_host, text("4")},
      {&other_host, bytes{'1', 0x0F}}, {&driver, text("22")}, {&driver, text("5")},
      {&driver, bytes{'1'}},   {&driver, bytes{'0', 1, 0}}, {&driver, text("lock")},
  };
  for (const row& r : rows) EXPECT_TRUE(r.from->ask(r.datagram, at_, 60).empty());
  // An exact count: each datagram must be ignored once, and none may be counted twice or acted on.
  EXPECT_EQ(unit_->ignored(), before + std::size(rows));
  EXPECT_FALSE(logger_->converting()) << "the other host's mask was not taken";
  EXPECT_EQ(driver.ask(text("4"), at_), text("Alive")) << "the session goes on";
}

TEST_F(CorvoEthernet, SilentLateGarbledGoneAndBackAndEthernetSwitchedOff) {
  make({});
  peer driver;
  ASSERT_EQ(driver.ask(text(std::string("lock\0", 5)), at_), text("Lock Success"));

  unit_->silent(true);
  EXPECT_TRUE(driver.ask(text("4"), at_, 100).empty());
  unit_->silent(false);
  EXPECT_EQ(driver.ask(text("4"), at_), text("Alive"));

  unit_->late(150);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(driver.ask(text("4"), at_), text("Alive"));
  // The limit is 10 ms below the delay because the unit counts in tick_count() and the test in
  // steady_clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  unit_->late(0);

  // A count of 1 spoils one datagram, so the second answer below must be whole again.
  unit_->garble_replies(1);
  bytes spoilt = text("Alive");
  spoilt[0] ^= 0x5A;
  EXPECT_EQ(driver.ask(text("4"), at_), spoilt);
  EXPECT_EQ(driver.ask(text("4"), at_), text("Alive"));

  unit_->stop();
  EXPECT_TRUE(driver.ask(text("4"), at_, 100).empty());
  ASSERT_TRUE(unit_->start());
  EXPECT_EQ(unit_->address(), at_) << "back at the same address";
  EXPECT_TRUE(driver.ask(text("4"), at_, 100).empty()) << "it has forgotten the lock";
  EXPECT_EQ(driver.ask(text(std::string("lock\0", 5)), at_), text("Lock Success"));

  // Its Ethernet switched off (as over USB): it answers nothing.
  logger_->set_ethernet(false);
  EXPECT_TRUE(driver.ask(text("fff"), at_, 100).empty());
  logger_->set_ethernet(true);
  EXPECT_FALSE(driver.ask(text("fff"), at_).empty());
}

// One logger behind both faces: its Ethernet switched off and on over USB.
class CorvoBothFaces : public sim::usb::test_bus {};

TEST_F(CorvoBothFaces, EthernetSwitchedOverUsbStopsAndStartsTheUdpAnswers) {
  auto logger = std::make_shared<corvo_logger>(corvo_logger::options{});
  auto usb = std::make_shared<sim::usb::corvo_unit>(logger, logger->product().firmware);
  // Both faces hold the same logger object, so a command that arrives over USB changes what the
  // UDP side sees.
  sim::usb::corvo_unit::attach(*bus_, usb);
  corvo_ethernet eth(logger);
  ASSERT_TRUE(eth.start());
  std::vector<platform::usb::device_entry> list;
  ASSERT_EQ(bus_->list(list), platform::usb::result::ok);
  ASSERT_EQ(list.size(), 1u);
  auto d = bus_->open(list[0].id);
  ASSERT_TRUE(d);
  // The ASSERT inside leaves only the lambda; the test itself goes on after a failed transfer.
  auto command = [&](uint8_t c) {
    uint32_t moved = 0;
    ASSERT_EQ(d->transfer(platform::constants::usb_ep_command_out, &c, 1, 100, moved), platform::usb::result::ok);
  };
  peer finder;
  EXPECT_FALSE(finder.ask(text("fff"), eth.address()).empty());
  command(0xC8);
  // The UDP thread keeps running and its socket stays open; handle() drops the request because the
  // logger reports Ethernet off.
  EXPECT_TRUE(finder.ask(text("fff"), eth.address(), 100).empty()) << "Ethernet off";
  command(0xC7);
  EXPECT_FALSE(finder.ask(text("fff"), eth.address()).empty()) << "Ethernet on";
  eth.stop();
  pn::clear_port_map();
}

}  // namespace
