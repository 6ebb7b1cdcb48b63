// The Ethernet exchange's pieces: discovery answers parsed field by field,
// reply classes, network addresses and ports checked, and the lock and
// calibration-memory exchanges against a scripted peer on loopback that
// answers late, short, long, from elsewhere or not at all.
#include "drivers/usb/corvo/ethernet_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drivers/usb/corvo/logger_device.h"
#include "platform/bytes/bytes.h"
#include "platform/testing/fast_clock.h"

namespace {

using namespace corvo;
using namespace usblib;
using bytes = std::vector<uint8_t>;

bytes text(const std::string& t) { return bytes(t.begin(), t.end()); }
// Takes `a` by value and returns it extended, so chained sums leave the named operands unchanged.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const bytes mac{0x00, 0x0C, 0x5E, 0x01, 0x02, 0x03};
// Builds an answer in the layout the parser expects. `gap` goes before "Mac:", "Lock:" and "Port:"
// but not before "Serial:", where the parser skips no spaces.
bytes answer(const std::string& tag, uint8_t lock, uint8_t hi, uint8_t lo, const std::string& serial,
             const std::string& gap = " ") {
  return text(tag + gap + "Mac:") + mac + text(gap + "Lock:") + bytes{lock} + text(gap + "Port:") + bytes{hi, lo} +
         text("Serial:" + serial);
}

TEST(EthernetProtocol, DiscoveryAnswersAreParsedFieldByField) {
  const pn::address from{0x7F000005, 23};
  auto parse = [&](const bytes& b, const char* tag = "CORVO") {
    // include_locked is false here, so an answer with lock byte 1 comes back as nullptr.
    return parseDiscoveryReply(b.data(), b.size(), from, false, tag);
  };
  auto u = parse(answer("CORVO", 0, 0x13, 0x88, "AB123/456"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->listening_port, 5000);
  EXPECT_EQ(u->serial, "AB123/456");
  EXPECT_EQ(u->address_text, "127.0.0.5");
  EXPECT_EQ(bytes(u->mac.begin(), u->mac.end()), mac);
  // The same two port bytes swapped: 0x8813 is 34835, which proves that the high byte is read
  // first.
  ASSERT_TRUE(parse(answer("CORVO", 0, 0x88, 0x13, "AB123/456")));
  EXPECT_EQ(parse(answer("CORVO", 0, 0x88, 0x13, "AB123/456"))->listening_port, 34835);
  // Edges that must pass: a lock byte other than 1, no gap at all, a serial of exactly ten
  // characters, several spaces, and another tag when that tag is asked for.
  EXPECT_TRUE(parse(answer("CORVO", 2, 0x13, 0x88, "A", "")));
  EXPECT_TRUE(parse(answer("CORVO", 0, 0x13, 0x88, "ABCDEFGHIJ", "    ")));
  EXPECT_TRUE(parse(answer("WLD", 0, 0x13, 0x88, "WD1", " "), "WLD"));

  // Each entry departs from a good answer in one respect, so a failure points at one check of the
  // parser. The serial with a NUL is built with an explicit length, or the string would end at
  // "AB".
  const bytes refused[] = {
      answer("CORVO", 1, 0x13, 0x88, "AB123/456"),    // held by a computer
      answer("WLD", 0, 0x13, 0x88, "AB123/456"),      // another product
      answer("CORVO", 0, 0x13, 0x88, "ABCDEFGHIJK"),  // a serial longer than its field
      answer("CORVO", 0, 0x13, 0x88, ""),
      answer("CORVO", 0, 0x13, 0x88, std::string("AB\0CD", 5)),
      answer("CORV", 0, 0x13, 0x88, "AB123/456"),
      text("CORVO Mac:") + mac + text(" Lock:") + bytes{0} + text(" Port:") + bytes{0x13, 0x88} + text(" Serial:A"),
      text("CORVO Mac:") + mac + text(" Lock:") + bytes{0} + text(" Port:") + bytes{0x13},
      text("CORVO Mac:") + mac + text(" Lock:"),
      text("CORVO Mac:") + bytes{1, 2, 3},
      text("CORVO"),
      bytes{},
  };
  for (size_t i = 0; i < std::size(refused); ++i) EXPECT_FALSE(parse(refused[i])) << i;
  // Every shorter piece of a good answer is refused too (never a read past its end).
  const bytes good = answer("CORVO", 0, 0x13, 0x88, "AB123/456");
  // The serial has 9 characters, so size() - 9 is the length up to and including "Serial:". Pieces
  // longer than that hold a shorter but valid serial and would be accepted.
  for (size_t n = 0; n < good.size() - 9; ++n) EXPECT_FALSE(parse(bytes(good.begin(), good.begin() + long(n)))) << n;
  // The first refused answer fails only by its lock byte, so include_locked alone must let it
  // through.
  EXPECT_TRUE(parseDiscoveryReply(refused[0].data(), refused[0].size(), from, true, "CORVO")) << "locked, when asked";
}

TEST(EthernetProtocol, RepliesAreClassifiedInTheirOrder) {
  struct row {
    bytes b;
    ReplyClass c;
  };
  // Covers exact texts, a text ended by a NUL, one letter too many, and "Lock:" found behind a
  // NUL, where the text part is only "xx".
  const row rows[] = {
      {text("Alive"), reply_alive},
      {text("Lock Success"), reply_lock_success},
      {text("Lock Success (already locked to this machine)"), reply_lock_success},
      {text("Lock:") + bytes{1}, reply_lock},
      {text("xx") + bytes{0} + text("Lock:"), reply_lock},
      {text("Eeprom=") + bytes(128, 0x55), reply_eeprom},
      {text("Converting"), reply_converting},
      {text("Mains Changed"), reply_mains},
      {text("Alive") + bytes{0, 1, 2}, reply_alive},
      {text("Alivee"), reply_other},
      {bytes(20, 0), reply_other},
      {bytes{}, reply_other},
  };
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(classifyReply(rows[i].b.data(), rows[i].b.size()), rows[i].c) << i;
}

TEST(EthernetProtocol, AUnitsAddressAndPortAreChecked) {
  struct row {
    const char* text;
    uint16_t length;
    VeskStatus status;
  };
  const row rows[] = {
      {"192.168.1.254", 14, VESK_OK},         {"10.0.0.1", 100, VESK_OK},
      {"192.168.1.255", 14, VESK_INVALID_IP_ADDRESS}, {"192.168.1.0", 14, VESK_INVALID_IP_ADDRESS},
      {"192.168.1.256", 14, VESK_INVALID_IP_ADDRESS}, {"1.2.3", 14, VESK_INVALID_IP_ADDRESS},
      {"1234.1.1.1", 14, VESK_INVALID_IP_ADDRESS},    {"127.0.0.1", 14, VESK_INVALID_IP_ADDRESS},
      {"255.255.255.255", 16, VESK_INVALID_IP_ADDRESS}, {"1a.2.3.4", 14, VESK_INVALID_IP_ADDRESS},
      {"1..2.3", 14, VESK_INVALID_IP_ADDRESS},        {"", 14, VESK_INVALID_IP_ADDRESS},
      {"192.168.1.254", 9, VESK_INVALID_IP_ADDRESS},  // only as far as its length
      {"192.168.1.25", 11, VESK_OK},                  // "192.168.1.2"
  };
  for (const row& r : rows) {
    uint8_t ip[4] = {};
    EXPECT_EQ(parseUnitAddress(r.text, r.length, ip), r.status) << r.text << " " << r.length;
  }
  uint8_t ip[4] = {};
  ASSERT_EQ(parseUnitAddress("192.168.1.254", 14, ip), VESK_OK);
  EXPECT_EQ(bytes(ip, ip + 4), (bytes{192, 168, 1, 254}));
  EXPECT_EQ(parseUnitAddress(nullptr, 14, ip), VESK_NULL_PARAMETER);

  struct port_row {
    const char* text;
    long port;
  };
  // 0 means that no port was given, -1 that one was given but is unusable; probeUnitAt does
  // nothing for the first and throws for the second. 65535 and 65536 sit on either side of the
  // limit.
  const port_row ports[] = {{"1.2.3.4", 0},        {"1.2.3.4:", 0},          {"1.2.3.4:5000", 5000},
                            {"1.2.3.4:65535", 65535}, {"1.2.3.4:65536", -1},    {"1.2.3.4:70000", -1},
                            {"1.2.3.4:0", -1},     {"1.2.3.4:50x", -1},      {"1.2.3.4:-1", -1},
                            {"1.2.3.4:99999999999999999999", -1}};
  for (const port_row& p : ports) EXPECT_EQ(portOfAddressText(p.text), p.port) << p.text;
}

// A unit's connection end on loopback that answers as a test tells it.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any exchange, so that the driver's waits already run on the fast clock.
    platform::clock::set_source(&fast_);
    ASSERT_TRUE(peer_.open() && peer_.bind({pn::loopback_ip, 0}) && peer_.set_nonblocking(true));
    ASSERT_TRUE(other_.open() && other_.bind({pn::loopback_ip, 0}));
    unit_.ip = pn::loopback_ip;
    // Bound to port 0, peer_ gets its port from the system. Copying it here makes Destination()
    // equal to the peer's address, so its datagrams count as the unit's and those of other_ do
    // not.
    unit_.listening_port = peer_.local().port;
    unit_.address_text = "127.0.0.1";
    ASSERT_EQ(bindSessionSocket(unit_), VESK_OK);
  }
  void TearDown() override {
    unit_.CloseSocket();
    // The clock source points into this fixture and must be withdrawn before fast_ is destroyed.
    platform::clock::set_source(nullptr);
  }
  // The request the driver sent, and the answers (from the unit unless `from_other`).
  bytes Request() {
    uint8_t buf[2048];
    pn::address from;
    // Bounded to 200 tries, so a request that never comes gives empty bytes, not a hang.
    for (int i = 0; i < 200; ++i) {
      if (!peer_.wait_readable(10)) continue;
      const long n = peer_.receive_from(buf, sizeof buf, from);
      if (n >= 0) {
        // The driver's local port is chosen by the system and known only from its request, so
        // Request must run before Answer or AnswerFromOther.
        driver_ = from;
        return bytes(buf, buf + n);
      }
    }
    return {};
  }
  void Answer(const bytes& b) { ASSERT_TRUE(peer_.send_to(b.data(), b.size(), driver_)); }
  void AnswerFromOther(const bytes& b) { ASSERT_TRUE(other_.send_to(b.data(), b.size(), driver_)); }
  template <class F>
  void Serve(F f) {
    // Call Join before the next Serve: assigning to a std::thread that is still joinable ends the
    // program.
    server_ = std::thread(f);
  }
  void Join() {
    if (server_.joinable()) server_.join();
  }

  platform::testing::fast_clock fast_{50};  // the 5000 ms watchdog in 100
  pn::udp_socket peer_, other_;
  pn::address driver_;
  DiscoveredUnit unit_;
  std::thread server_;
};

TEST_F(Exchange, TheLockIsGrantedOnlyByTheUnitsOwnSuccessText) {
  struct row {
    bytes reply;
    bool granted;
  };
  // The last reply is 300 bytes, more than the 260 that are peeked; it is cut and must still count
  // as a refusal, not as a failed exchange.
  const row rows[] = {{text("Lock Success"), true},
                      {text("Lock Success (already locked to this machine)"), true},
                      {text("Lock:") + bytes{1}, false},
                      {text("Lock Succes"), false},
                      {bytes(300, 'L'), false}};
  for (const row& r : rows) {
    Serve([&] {
      EXPECT_EQ(Request(), text(std::string("lock\0", 5)));
      AnswerFromOther(text("Lock Success"));  // from elsewhere: never the unit's
      Answer(r.reply);
    });
    // Starts as the opposite of the expected value, so the check below passes only if requestLock
    // writes it.
    bool granted = !r.granted;
    EXPECT_EQ(requestLock(unit_, granted), VESK_OK);
    // Also keeps `r` alive for the thread, which holds it by reference.
    Join();
    EXPECT_EQ(granted, r.granted) << std::string(r.reply.begin(), r.reply.end());
    EXPECT_EQ(unit_.locked, r.granted);
  }
}

TEST_F(Exchange, TheCalibrationMemoryMustBeWholeAndSealed) {
  EepromBlock good{};
  setDefaultCalibrationBlock(good.data(), 0x1011);
  // The check word fills the last two bytes, 126 and 127, and is stored after the defaults because
  // it is computed from them.
  platform::bytes::put_u16(&good[126], EepromChecksum(good.data()));
  EepromBlock wrong = good;
  // One flipped bit in the stored word, with the contents intact, must be enough to refuse the
  // block.
  wrong[126] ^= 1;
  struct row {
    bytes reply;
    VeskStatus status;
  };
  // 7 prefix bytes and 128 of memory are needed: two bytes more are ignored, one byte less is
  // refused. "Eeprom:" fails on its last character although the block behind it is good.
  const row rows[] = {
      {text("Eeprom=") + bytes(good.begin(), good.end()), VESK_OK},
      {text("Eeprom=") + bytes(good.begin(), good.end()) + bytes{9, 9}, VESK_OK},
      {text("Eeprom=") + bytes(good.begin(), good.end() - 1), VESK_INVALID_EEPROM},
      {text("Eeprom=") + bytes(wrong.begin(), wrong.end()), VESK_INVALID_EEPROM},
      {text("Eeprom:") + bytes(good.begin(), good.end()), VESK_INVALID_EEPROM},
      {text("Alive"), VESK_INVALID_EEPROM},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    Serve([&] {
      EXPECT_EQ(Request(), text("2"));
      Answer(rows[i].reply);
    });
    uint8_t block[128] = {};
    bool valid = rows[i].status != VESK_OK;
    EXPECT_EQ(readEepromOverIp(unit_, block, valid), rows[i].status) << i;
    Join();
    EXPECT_EQ(valid, rows[i].status == VESK_OK) << i;
    if (rows[i].status == VESK_OK) {
      EXPECT_EQ(bytes(block, block + 128), bytes(good.begin(), good.end()));
    }
  }
}

TEST_F(Exchange, ALateOrMissingReplyEndsAfterTheWatchdogAndClosesTheConnection) {
  Serve([&] {
    Request();
    // A success text from another sender must neither grant the lock nor end the wait.
    AnswerFromOther(text("Lock Success"));
  });
  bool granted = true;
  // Real time, not the platform clock: at 50 times the speed the 5000 ms watchdog takes about 100
  // ms, far below the bound of 10 seconds.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(requestLock(unit_, granted), VESK_NOT_RESPONDING);
  Join();
  EXPECT_FALSE(granted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(unit_.socket_open);
  // Send sees the closed flag and returns false, so this call fails at once without a second wait.
  EXPECT_EQ(requestLock(unit_, granted), VESK_NOT_RESPONDING) << "nothing more goes out";
  size_t size = 0;
  // Called directly on a closed connection, it reports the missing socket, not a silent unit.
  EXPECT_EQ(receiveWithWatchdog(unit_, size), VESK_SOCKET_FAILED);
}

TEST(EthernetDiscovery, NoUnitOnTheNetworkEndsWithinItsTime) {
  platform::testing::fast_clock_scope fast(10);
  // The fixed port and the broadcast moved onto loopback, where nobody answers.
  pn::map_local_port(discovery_port, {pn::loopback_ip, 0});
  pn::add_destination({pn::broadcast_ip, discovery_port}, {pn::loopback_ip, 9});
  pn::remove_destination({pn::broadcast_ip, discovery_port}, {pn::loopback_ip, 9});
  const auto start = std::chrono::steady_clock::now();
  // The three timed calls wait 500, 500 and 500 + 2000 ms of platform time, 3500 in all; only the
  // last one names a port and so goes on to a probe.
  EXPECT_TRUE(filterDiscoveredUnits(nullptr, "CORVO").empty());
  EXPECT_TRUE(filterDiscoveredUnits("127.0.0.1", "CORVO").empty()) << "a bare address is not probed";
  // A probe binds the same local port number as the one in the address, so that port is mapped as
  // well.
  pn::map_local_port(40999, {pn::loopback_ip, 0});
  EXPECT_TRUE(filterDiscoveredUnits("127.0.0.1:40999", "CORVO").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The broadcast runs first and finds nobody; only then is the port read and refused. The thrown
  // type is const char*, not an exception class.
  EXPECT_THROW(filterDiscoveredUnits("127.0.0.1:70000", "CORVO"), const char*);
  // Keeps the mapping from outlasting this test.
  pn::clear_port_map();
}

}  // namespace
