// The UsbCorvo and Wolde drivers as any program sees them: each library
// loaded by file name and called through its plain exports against
// simulated loggers on the simulated bus and on loopback UDP. Enumeration
// of both kinds together, opens by serial and by address, information
// lines, channel set-ups, readings against the loggers' own, streams,
// network settings, units that go silent or away, stray and spoilt
// datagrams, and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynlib/dynlib.h"
#include "platform/fs/fs.h"
#include "platform/net/net.h"
#include "platform/project_constants.h"
#include "platform/testing/fast_clock.h"
#include "sim/net/corvo_ethernet.h"
#include "sim/usb/corvo_unit.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pd = platform::dynlib;
namespace pn = platform::net;
namespace pc = platform::constants;
using sim::net::corvo_ethernet;
using sim::usb::corvo_logger;
using sim::usb::corvo_unit;
using sim::usb::logger_kind;
using bytes = std::vector<uint8_t>;
using clk = std::chrono::steady_clock;

// The statuses are spelled out here as plain numbers, so a library that starts returning a
// different one fails these tests. OK does not always mean a unit was opened: OpenUnit also
// returns it with handle 0 when no USB unit matches.
constexpr uint32_t OK = 0, NOT_FOUND = 3, NOT_RESPONDING = 7, INVALID_EEPROM = 10, INVALID_HANDLE = 12,
                   INVALID_PARAMETER = 13, INVALID_CHANNEL = 16, NULL_PARAMETER = 22, NO_SAMPLES = 37,
                   INVALID_INFO = 41, INFO_UNAVAILABLE = 42, NOT_SUPPORTED = 63, INVALID_IP_ADDRESS = 261,
                   INVALID_IP_PORT = 267, NO_NEW_DATA = 280, HARDWARE_VERSION = 304;

struct build_case {
  const char* file;
  const char* prefix;
  logger_kind kind;
  const char* version;
  const char* usb_type;
  const char* ip_type;
};
const build_case corvo_case{"UsbCorvo.dll", "UsbCorvo", logger_kind::corvo, "1, 0, 0, 4", "CORVO (USB)",
                            "CORVO (Ethernet)"};
const build_case wolde_case{"Wolde.dll", "Wolde", logger_kind::wolde, "1, 0, 0, 0", "Wolde (USB)",
                            "Wolde (Ethernet)"};

// The exports of one build, bound by name; SetChannel and GetValue take
// each build's own arguments.
struct Logger {
  // Null until Load succeeds in loading the file, and set back to null by the test that unloads
  // it. TearDown frees the library only when this is set.
  pd::library* lib = nullptr;
  bool wolde = false;
  uint32_t (*OpenUnit)(int16_t*, char*) = nullptr;
  uint32_t (*OpenUnitViaIp)(int16_t*, char*, char*) = nullptr;
  uint32_t (*CloseUnit)(int16_t) = nullptr;
  uint32_t (*GetUnitInfo)(int16_t, char*, int16_t, int16_t*, int32_t) = nullptr;
  uint32_t (*SetMains)(int16_t, int16_t) = nullptr;
  uint32_t (*Enumerate)(char*, uint32_t*, int32_t) = nullptr;
  uint32_t (*IpDetails)(int16_t, int16_t*, char*, uint16_t*, uint16_t*, int32_t) = nullptr;
  // Only the pair belonging to the loaded build is bound; the other two pointers stay null. Tests
  // therefore go through SetChannel and GetValue below, which pick the right pair.
  uint32_t (*CorvoSetChannel)(int16_t, int32_t, int32_t, int16_t) = nullptr;
  uint32_t (*CorvoGetValue)(int16_t, int32_t, int32_t*, int16_t) = nullptr;
  uint32_t (*WoldeSetChannel)(int16_t, int32_t, int32_t) = nullptr;
  uint32_t (*WoldeGetValue)(int16_t, int32_t, int32_t*) = nullptr;

  // Returns false when the file does not load or when one export is missing. Binding goes on after
  // a missing export, and lib stays set, so TearDown still frees the library.
  bool Load(const build_case& c) {
    lib = pd::load(c.file).lib;
    if (!lib) return false;
    wolde = c.kind == logger_kind::wolde;
    bool all = true;
    // Takes the function type from the pointer being filled, so the declaration above is the one
    // place where a signature is written. With prefix "UsbCorvo" and name "OpenUnit" it looks up
    // "UsbCorvoOpenUnit".
    auto bind = [&](auto& f, const char* name) {
      f = pd::bind<std::remove_reference_t<decltype(f)>>(lib, (std::string(c.prefix) + name).c_str());
      all = all && f;
    };
    bind(OpenUnit, "OpenUnit");
    bind(OpenUnitViaIp, "OpenUnitViaIp");
    bind(CloseUnit, "CloseUnit");
    bind(GetUnitInfo, "GetUnitInfo");
    bind(SetMains, "SetMains");
    bind(Enumerate, "Enumerate");
    bind(IpDetails, "IpDetails");
    // Both builds use the same export suffixes with different argument lists. A call through the
    // other build's pointer type would pass the wrong arguments, hence the separate pointers.
    if (wolde) {
      bind(WoldeSetChannel, "SetChannel");
      bind(WoldeGetValue, "GetValue");
    } else {
      bind(CorvoSetChannel, "SetChannel");
      bind(CorvoGetValue, "GetValue");
    }
    return all;
  }
  // Wolde has no wires argument, so it is dropped there; GetValue drops the filter flag in the
  // same way.
  uint32_t SetChannel(int16_t h, int32_t channel, int32_t type, int16_t wires = 4) {
    return wolde ? WoldeSetChannel(h, channel, type) : CorvoSetChannel(h, channel, type, wires);
  }
  uint32_t GetValue(int16_t h, int32_t channel, int32_t* value, bool filtered = false) {
    return wolde ? WoldeGetValue(h, channel, value) : CorvoGetValue(h, channel, value, filtered ? 1 : 0);
  }
  // Fetches one information line and checks the reported length with it. The buffer starts full of
  // 'x', so a text left without its terminating zero comes back with trailing x's instead of
  // passing by luck.
  std::string Line(int16_t h, int32_t info, uint32_t* status = nullptr) {
    char text[128];
    std::memset(text, 'x', sizeof text);
    int16_t required = -1;
    const uint32_t s = GetUnitInfo(h, text, sizeof text, &required, info);
    if (status) *status = s;
    const std::string line(text, strnlen(text, sizeof text));
    // The required size counts the terminating zero: "1.1" must report 4. On another status it is
    // not checked here, and the caller can look at the status through the pointer.
    if (s == OK) {
      EXPECT_EQ(size_t(required), line.size() + 1) << info;
    }
    return line;
  }
  // Tells the driver it has room bytes and expects status 0 even when entries do not fit. The
  // length goes in as the room and comes out as the driver's count, whose meaning depends on the
  // kinds asked for. The search for the zero stops at room, so an unterminated text cannot run on.
  std::string Enumerated(int32_t kinds, uint32_t* length_out = nullptr, uint32_t room = 256) {
    std::vector<char> text(room + 1, 'x');
    uint32_t length = room;
    EXPECT_EQ(Enumerate(text.data(), &length, kinds), OK);
    if (length_out) *length_out = length;
    return std::string(text.data(), strnlen(text.data(), room));
  }
};

// The last command with this code, or nothing.
bytes Last(const std::vector<bytes>& log, uint8_t code) {
  // Searches from the newest command back. The test for an empty command has to come before its
  // first byte is read.
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (!it->empty() && (*it)[0] == code) return *it;
  return {};
}

// Fixture for both builds. Tests open units through the helpers below, which record each handle,
// USB unit and Ethernet logger, so that TearDown can release them even after a test has stopped at
// a failed ASSERT.
class LoggerDriver : public sim::usb::test_bus, public ::testing::WithParamInterface<build_case> {
 protected:
  void SetUp() override {
    sim::usb::test_bus::SetUp();
    // Only time taken from the platform clock runs faster. The waits in this fixture use
    // steady_clock, so their limits are real time.
    platform::clock::set_source(&fast_);  // keep-alives, watchdogs and discovery waits at five times speed
    // Set before Load, which is given a bare file name without a folder.
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
    ASSERT_TRUE(d.Load(GetParam()));
    // Discovery's fixed port and broadcast on loopback from the start, so
    // that nothing of a test ever leaves this machine; the loggers started
    // later join the broadcast's destinations.
    pn::map_local_port(23, {pn::loopback_ip, 0});
    // Port 9 is no logger. The entry is taken out again by the next line, so broadcasts do not go
    // there; loggers are added as they start.
    pn::add_destination({pn::broadcast_ip, 23}, {pn::loopback_ip, 9});
    pn::remove_destination({pn::broadcast_ip, 23}, {pn::loopback_ip, 9});
  }
  // The order matters: handles are closed while the library is loaded and the loggers still run,
  // so closing can reach them. Then the loggers stop and the library is freed, and the port map is
  // cleared last of the network parts. Close statuses are not checked, as a unit may be gone by
  // now.
  void TearDown() override {
    for (int16_t h : opened_) d.CloseUnit(h);
    for (auto& e : ethernet_) e->stop();
    if (d.lib) pd::free(d.lib);
    pn::clear_port_map();
    platform::fs::set_program_folder("");
    sim::usb::test_bus::TearDown();
  }
  corvo_logger::options Options(const std::string& serial) {
    corvo_logger::options o;
    o.kind = GetParam().kind;
    o.serial = serial;
    // Corvo keeps the simulator's default level; only Wolde needs its own to give the round values
    // in Expected.
    if (o.kind == logger_kind::wolde) o.level = 1 << 26;  // input c reads c x 0.625 V
    return o;
  }
  // Attached units are kept in order of attachment, so a test can detach one through usb_. The
  // returned object shows the commands the unit received and the state of its logger.
  std::shared_ptr<corvo_unit> AttachUsb(const corvo_logger::options& o) {
    auto m = std::make_shared<corvo_unit>(o);
    usb_.push_back(corvo_unit::attach(*bus_, m));
    return m;
  }
  // A second logger in the same test is given another loopback address, such as 0x7F000002 for
  // 127.0.0.2. A failed start is recorded but does not stop the test here.
  std::shared_ptr<corvo_ethernet> StartEthernet(const corvo_logger::options& o, uint32_t ip = pn::loopback_ip) {
    corvo_ethernet::options eo;
    eo.ip = ip;
    auto e = std::make_shared<corvo_ethernet>(std::make_shared<corvo_logger>(o), eo);
    EXPECT_TRUE(e->start());
    ethernet_.push_back(e);
    return e;
  }
  // Gives the "address:port" form that OpenUnitViaIp takes and the enumeration prints. The logger
  // must have been started, as its port is read from it.
  static std::string At(const corvo_ethernet& e) {
    return pn::dotted(e.address().ip) + ":" + std::to_string(e.address().port);
  }
  // Opens over USB, checks the status and returns the handle. It starts at -1 so that a handle the
  // driver never wrote differs from the 0 it gives when no unit is found. Only positive handles
  // are recorded for closing.
  int16_t Open(uint32_t expect = OK, const char* serial = nullptr) {
    int16_t h = -1;
    EXPECT_EQ(d.OpenUnit(&h, const_cast<char*>(serial)), expect);
    if (h > 0) opened_.push_back(h);
    return h;
  }
  int16_t OpenIp(const std::string& address, uint32_t expect = OK, const char* serial = nullptr) {
    int16_t h = -1;
    // An empty address is passed as null, which leaves the driver to find a unit by discovery. The
    // export takes char* although the text is only input, hence the casts.
    EXPECT_EQ(d.OpenUnitViaIp(&h, const_cast<char*>(serial), address.empty() ? nullptr : const_cast<char*>(address.c_str())),
              expect);
    if (h > 0) opened_.push_back(h);
    return h;
  }
  void Close(int16_t h) {
    EXPECT_EQ(d.CloseUnit(h), OK);
    // Forgotten here so that TearDown does not close it again; by then the same number may belong
    // to a unit opened later.
    opened_.erase(std::remove(opened_.begin(), opened_.end(), h), opened_.end());
  }
  template <class F>
  static bool Eventually(F f, int ms = 5000) {
    const auto until = clk::now() + std::chrono::milliseconds(ms);
    while (!f()) {
      if (clk::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The status a channel's readings come to within a bounded real time.
  uint32_t WaitStatus(int16_t h, int channel, uint32_t want, int ms) {
    int32_t v = 0;
    uint32_t s = 0;
    Eventually([&] { return (s = d.GetValue(h, channel, &v)) == want; }, ms);
    return s;
  }
  // The first new reading (status 0) of a channel within a bounded real time.
  uint32_t WaitValue(int16_t h, int channel, int32_t& v, int ms = 5000) {
    uint32_t s = NO_SAMPLES;
    const auto until = clk::now() + std::chrono::milliseconds(ms);
    // Statuses such as NO_SAMPLES and NO_NEW_DATA mean try again. NOT_RESPONDING ends the wait at
    // once, because a unit that is gone stays gone and the full time would be lost.
    while ((s = d.GetValue(h, channel, &v)) != OK && s != NOT_RESPONDING && clk::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s;
  }
  // An Ethernet and a USB logger, both open with input 1 converting.
  struct both_open {
    // Tests unpack this with structured bindings, which go by position, so the order of the
    // members must stay as it is: hi is the Ethernet handle, hu the USB one.
    std::shared_ptr<corvo_ethernet> e;
    std::shared_ptr<corvo_unit> unit;
    int16_t hi, hu;
  };
  // A failed open does not stop this helper, since it returns a value and so cannot use ASSERT.
  // Callers assert that both handles are positive before relying on them.
  both_open OpenBoth() {
    both_open b{StartEthernet(Options("EE000/001")), AttachUsb(Options("UU000/001")), 0, 0};
    b.hi = OpenIp("");
    b.hu = Open();
    for (int16_t h : {b.hi, b.hu}) EXPECT_EQ(d.SetChannel(h, 1, ResistanceType(), 4), OK);
    return b;
  }
  // What a default logger's input reads: Corvo type 3 in micro-ohms, Wolde in microvolts.
  int32_t Expected(int input) const {
    // Input 2 reads 1250000 microvolts (1.25 V) on Wolde and 200000000 micro-ohms (200 ohms) on
    // Corvo. Corvo's eighth input gives 800000000, which still fits 32 bits.
    return GetParam().kind == logger_kind::wolde ? 625000 * input : 100000000 * input;
  }
  // The type passed to SetChannel to get the values in Expected. Despite the name, Wolde's type 1
  // gives microvolts.
  int ResistanceType() const { return GetParam().kind == logger_kind::wolde ? 1 : 3; }
  // Each input sets one bit in the low half of the byte and its partner four places up: input 1
  // gives 0x11, input 2 gives 0x22. It holds for inputs 1 to 4; from 5 on the upper bit falls off
  // the byte.
  uint8_t MaskOf(int input) const { return uint8_t((1u << (input - 1)) | (1u << (input + 3))); }

  // At factor 5, a wait of 500 ms by the platform clock passes in 100 ms of real time.
  platform::testing::fast_clock fast_{5};
  Logger d;
  std::vector<int16_t> opened_;
  std::vector<std::shared_ptr<sim::usb::unit>> usb_;
  std::vector<std::shared_ptr<corvo_ethernet>> ethernet_;
};

// Kinds are bits: 1 for USB, 2 for Ethernet, 3 for both. The length counts the terminating zero
// when only USB is asked for and leaves it out otherwise, and callers depend on that difference.
TEST_P(LoggerDriver, EnumeratesUnitsOnUsbAndEthernetInOneText) {
  EXPECT_EQ(d.Enumerated(3), "") << "nothing attached";
  AttachUsb(Options("AA111/001"));
  auto e = StartEthernet(Options("BB222/002"));
  const std::string usb = "USB:AA111/001";
  const std::string ip = "IP:BB222/002[" + At(*e) + ":]";
  uint32_t length = 0;
  EXPECT_EQ(d.Enumerated(3, &length), usb + "," + ip);
  EXPECT_EQ(length, (usb + "," + ip).size());
  EXPECT_EQ(d.Enumerated(1, &length), usb);
  EXPECT_EQ(length, usb.size() + 1) << "USB entries only: with the terminating zero";
  EXPECT_EQ(d.Enumerated(2, &length), ip);
  EXPECT_EQ(length, ip.size());
  // USB:AA111/001 has 13 characters, so the room is 16: enough for it and a comma, not for the
  // Ethernet entry. An entry that does not fit is left out whole, never cut.
  EXPECT_EQ(d.Enumerated(3, &length, uint32_t(usb.size() + 3)), usb) << "the Ethernet entry does not fit";
  EXPECT_EQ(d.Enumerated(3, &length, 8), "");
  EXPECT_EQ(length, 0u);
  // 0x12345 does not fit 16 bits, so the result shows the upper part being dropped, 0x2345, rather
  // than the value being left untouched.
  uint32_t kept = 0x12345;
  EXPECT_EQ(d.Enumerate(nullptr, &kept, 3), OK);
  EXPECT_EQ(kept, 0x2345u) << "no text: the length's 16 bits stay";
  kept = 77;
  EXPECT_EQ(d.Enumerate(nullptr, &kept, 2), OK);
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(d.Enumerate(nullptr, nullptr, 3), NULL_PARAMETER);
  // The enumeration left both units free.
  const int16_t h = Open();
  EXPECT_GT(h, 0);
  EXPECT_EQ(OpenIp(""), 0x6000);
  EXPECT_EQ(d.Enumerated(3), "") << "open units are not offered";
}

TEST_P(LoggerDriver, AUsbUnitOpensBySerialTellsItsLinesReadsStreamsAndCloses) {
  int16_t none = -1;
  EXPECT_EQ(d.OpenUnit(nullptr, nullptr), INVALID_HANDLE);
  EXPECT_EQ(Open(), 0) << "no unit: status 0 and handle 0";
  auto o = Options("AB123/456");
  // Makes each reading one count higher than the one before, so the stream below can show that
  // readings arrive in order.
  o.step = 1;
  auto unit = AttachUsb(o);
  EXPECT_EQ(Open(OK, "XY999/999"), 0) << "another serial";
  // Over USB the serial matches regardless of case; the Ethernet test below expects the opposite.
  const int16_t h = Open(OK, "ab123/456");
  ASSERT_GT(h, 0);
  EXPECT_EQ(d.OpenUnit(&none, nullptr), OK);
  EXPECT_EQ(none, 0) << "the only unit is taken";

  EXPECT_EQ(d.Line(0x77, 0), GetParam().version);
  EXPECT_EQ(d.Line(h, 1), "1.1");
  EXPECT_EQ(d.Line(h, 2), "1");
  EXPECT_EQ(d.Line(h, 3), GetParam().usb_type);
  EXPECT_EQ(d.Line(h, 4), "AB123/456");
  EXPECT_EQ(d.Line(h, 5), "12Mar26");
  EXPECT_EQ(d.Line(h, 6), "1.13");
  EXPECT_EQ(d.Line(h, 11), "00:0C:5E:10:20:30");

  EXPECT_EQ(d.SetChannel(h, 2, ResistanceType(), 4), OK);
  // The set-up reaches the unit as command 0xC0 followed by the input mask, here 0x22 for input 2.
  EXPECT_EQ(Last(unit->commands(), 0xC0), (bytes{0xC0, MaskOf(2), 0, 0}));
  int32_t v = 0;
  ASSERT_EQ(WaitValue(h, 2, v), OK);
  // The logger's reading k of input 2, counted from its mask: level x 2 + k.
  const int32_t per_count = GetParam().kind == logger_kind::wolde ? 0 : 100;
  if (per_count) {
    EXPECT_GE(v, Expected(2));
    EXPECT_EQ((v - Expected(2)) % per_count, 0);
    // The sent count is read after the value, so it can only have grown since. A value further on
    // than that would be a reading the logger never sent.
    EXPECT_LE((v - Expected(2)) / per_count, int32_t(unit->logger().readings_sent(2)));
  } else {
    EXPECT_NEAR(v, Expected(2), 10);
  }
  // A stream: new readings keep coming, each at least as far on as the last.
  int fresh = 0;
  int32_t last = v;
  const auto until = clk::now() + std::chrono::seconds(5);
  while (fresh < 20 && clk::now() < until) {
    const uint32_t s = d.GetValue(h, 2, &v);
    ASSERT_TRUE(s == OK || s == NO_NEW_DATA) << s;
    if (s == OK) ++fresh;
    // Checked on NO_NEW_DATA too: the value then must not fall below the last one either.
    EXPECT_GE(v, last);
    last = v;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fresh, 20);
  EXPECT_EQ(d.GetValue(h, 1, &v), NO_SAMPLES) << "input 1 is off";

  // Any value other than 0 and 1 might have been refused; 5 is accepted here and selects 60 Hz.
  EXPECT_EQ(d.SetMains(h, 5), OK);
  EXPECT_TRUE(unit->logger().sixty_hertz());
  ASSERT_EQ(WaitValue(h, 2, v), OK) << "still converting after mains";

  Close(h);
  EXPECT_FALSE(unit->logger().converting()) << "the close stopped its conversion";
  EXPECT_EQ(d.GetValue(h, 2, &v), INVALID_HANDLE);
  // Closing a handle that is not open succeeds, here and for numbers never given out.
  EXPECT_EQ(d.CloseUnit(h), OK) << "a handle no longer open";
  EXPECT_GT(Open(), 0) << "free again";
}

TEST_P(LoggerDriver, AnEthernetUnitOpensByAddressTellsItsLinesReadsAndUnlocksAtClose) {
  auto e = StartEthernet(Options("AB123/456"));
  // Over Ethernet a serial that matches nothing gives NOT_FOUND, where OpenUnit over USB gives
  // status 0. The handle is 0 in both cases.
  EXPECT_EQ(OpenIp("", NOT_FOUND, "ab123/456"), 0) << "over Ethernet a serial is compared exactly";
  const int16_t h = OpenIp(At(*e));
  ASSERT_EQ(h, 0x6000);
  EXPECT_TRUE(e->locked());
  EXPECT_EQ(d.Line(h, 1), "0.0");
  EXPECT_EQ(d.Line(h, 3), GetParam().ip_type);
  EXPECT_EQ(d.Line(h, 4), "AB123/456");
  EXPECT_EQ(d.Line(h, 6), "1.0");
  EXPECT_EQ(d.Line(h, 11), "00:0C:5E:10:20:30");

  char address[32] = {};
  uint16_t length = sizeof address, port = 0;
  int16_t enabled = 0;
  // The last argument picks the action: 0 reads the settings, 1 writes them. Writing is refused
  // for a unit opened over Ethernet, and 2 is no action at all.
  EXPECT_EQ(d.IpDetails(h, &enabled, address, &length, &port, 0), OK);
  EXPECT_EQ(std::string(address), "127.0.0.1");
  EXPECT_EQ(port, e->address().port);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(d.IpDetails(h, &enabled, address, &length, &port, 1), NOT_SUPPORTED);
  EXPECT_EQ(d.IpDetails(h, &enabled, address, &length, &port, 2), INVALID_PARAMETER);
  EXPECT_EQ(d.IpDetails(h, &enabled, address, nullptr, &port, 0), NULL_PARAMETER);

  EXPECT_EQ(d.SetChannel(h, 1, ResistanceType(), 4), OK);
  int32_t v = 0;
  ASSERT_EQ(WaitValue(h, 1, v), OK);
  EXPECT_NEAR(v, Expected(1), 10);
  EXPECT_EQ(d.SetMains(h, 1), OK);
  // The setting travels as a datagram, so the logger may take it up after the call has returned;
  // over USB it is checked directly.
  EXPECT_TRUE(Eventually([&] { return e->logger().sixty_hertz(); }));
  ASSERT_EQ(WaitValue(h, 1, v), OK);
  const auto before = e->requests().size();
  Close(h);
  EXPECT_TRUE(Eventually([&] { return e->requests().size() > before && !e->locked(); })) << "unlocked";
  // Leaves time for a straggling request to arrive. Without it the next check could pass although
  // something was sent after the unlock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(e->requests().back(), bytes{'3'}) << "the last thing it was told: unlock";
  EXPECT_EQ(OpenIp(At(*e)), 0x6000) << "found again";
}

TEST_P(LoggerDriver, EthernetUnitsTakeTheLowestFreeHandleFrom6000) {
  auto a = StartEthernet(Options("AA000/001"));
  auto b = StartEthernet(Options("BB000/002"), 0x7F000002);
  const int16_t ha = OpenIp("", OK, "AA000/001");
  const int16_t hb = OpenIp("", OK, "BB000/002");
  EXPECT_EQ(ha, 0x6000);
  EXPECT_EQ(hb, 0x6001);
  Close(ha);
  // Handle 0x6000 is free again while 0x6001 is still in use, so the lowest free number is given,
  // not the next one up.
  EXPECT_EQ(OpenIp(pn::dotted(a->address().ip)), 0x6000) << "by its address alone";
  EXPECT_EQ(OpenIp("", NOT_FOUND), 0) << "both taken";
}

TEST_P(LoggerDriver, AUnitLockedToAnotherComputerIsNotFoundUntilItIsFree) {
  auto e = StartEthernet(Options("AB123/456"));
  // The lock names a holder that is not this driver. Such a unit is left out of the enumeration as
  // well as refused by the open.
  e->lock_to({0x7F000009, 4000});
  EXPECT_EQ(OpenIp("", NOT_FOUND), 0);
  EXPECT_EQ(d.Enumerated(2), "");
  e->release_lock();
  EXPECT_EQ(d.Enumerated(2), "IP:AB123/456[" + At(*e) + ":]");
  EXPECT_EQ(OpenIp(""), 0x6000);
}

TEST_P(LoggerDriver, AUnitThatGoesSilentOrAwayReportsNotRespondingSoon) {
  auto [e, unit, hi, hu] = OpenBoth();
  ASSERT_GT(hi, 0);
  ASSERT_GT(hu, 0);
  int32_t v = 0;
  ASSERT_EQ(WaitValue(hi, 1, v), OK);
  ASSERT_EQ(WaitValue(hu, 1, v), OK);

  e->silent(true);
  // The first entry is the USB logger that OpenBoth attached, the only one in this test.
  bus_->detach(usb_.front());
  // The keep-alive finds the Ethernet unit gone within two periods (6000
  // ms), the USB read within the library's transfer time-out.
  const auto start = clk::now();
  EXPECT_EQ(WaitStatus(hi, 1, NOT_RESPONDING, 10000), NOT_RESPONDING);
  EXPECT_EQ(WaitStatus(hu, 1, NOT_RESPONDING, 10000), NOT_RESPONDING);
  EXPECT_LT(clk::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(d.GetValue(hi, 1, &v), NOT_RESPONDING) << "and stays so";
  EXPECT_EQ(d.SetMains(hi, 0), NOT_RESPONDING);
  EXPECT_EQ(d.GetValue(hu, 1, &v), NOT_RESPONDING);
  // Closing still succeeds for a unit that no longer answers, so a program can always give its
  // handle back.
  Close(hi);
  Close(hu);
}

TEST_P(LoggerDriver, ASecondCallOnABusyUnitGetsCallInProgressAtOnce) {
  auto e = StartEthernet(Options("EE000/001"));
  const int16_t h = OpenIp("");
  ASSERT_EQ(h, 0x6000);
  ASSERT_EQ(d.SetChannel(h, 1, ResistanceType(), 4), OK);
  int32_t v = 0;
  ASSERT_EQ(WaitValue(h, 1, v), OK);
  // A unit that stops answering holds a command until its receive gives
  // up or the keep-alive finds it gone: seconds, during which the unit is busy.
  e->silent(true);
  uint32_t mains = OK;
  // Between here and the join there must be no ASSERT: it would return with the thread still
  // joinable, and its destructor would end the whole test program. The main thread reads mains
  // only after the join, so it needs no lock.
  std::thread slow([&] {
    // Until it is the one inside (the loop below may be, for a moment).
    while ((mains = d.SetMains(h, 1)) == 67) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  bool busy = false;
  auto longest = clk::duration::zero();
  const auto until = clk::now() + std::chrono::seconds(5);
  while (!busy && clk::now() < until) {
    const auto t0 = clk::now();
    const uint32_t s = d.GetValue(h, 1, &v);
    longest = std::max(longest, clk::now() - t0);
    // 67 is the status of a call refused because another is inside the same unit. Until the thread
    // gets in, this loop sees ordinary statuses and keeps trying.
    busy = s == 67;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  slow.join();
  EXPECT_TRUE(busy);
  EXPECT_LT(longest, std::chrono::milliseconds(500)) << "never a wait for the other call";
  // The command went once the receive gave up (0), or not when the keep-alive found the unit gone first (7).
  EXPECT_TRUE(mains == OK || mains == NOT_RESPONDING) << mains;
}

TEST_P(LoggerDriver, DatagramsFromAnyoneButTheUnitAreIgnored) {
  auto e = StartEthernet(Options("EE000/001"));
  const int16_t h = OpenIp("");
  ASSERT_EQ(h, 0x6000);
  ASSERT_EQ(d.SetChannel(h, 1, ResistanceType(), 4), OK);
  int32_t v = 0;
  ASSERT_EQ(WaitValue(h, 1, v), OK);
  // The driver's connection, as the unit sees it; datagrams to it from
  // another port and from another address.
  const pn::address session = e->holder();
  pn::udp_socket here, elsewhere;
  ASSERT_TRUE(here.open() && here.bind({pn::loopback_ip, 0}));
  ASSERT_TRUE(elsewhere.open() && elsewhere.bind({0x7F000003, 0}));
  // Built by the logger's own encoder, so its form does not give it away; only the sender's
  // address differs. The texts sent with it are an "Alive" and three characters of junk.
  const bytes packet = corvo_logger::encode_packet(1, {0, 1, 0, 99999});
  for (int i = 0; i < 20; ++i) {
    for (pn::udp_socket* s : {&here, &elsewhere}) {
      ASSERT_TRUE(s->send_to(packet.data(), packet.size(), session));
      ASSERT_TRUE(s->send_to("Alive", session));
      ASSERT_TRUE(s->send_to(std::string(3, 'x'), session));
    }
    // The pauses spread the strangers' datagrams over time, so they mix with the unit's own
    // packets instead of arriving in one burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Readings go on, and none of them is the strangers'.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(WaitValue(h, 1, v), OK);
    EXPECT_NEAR(v, Expected(1), 10);
  }
}

TEST_P(LoggerDriver, SpoiltAnswersAndMemoriesAtTheOpen) {
  auto e = StartEthernet(Options("EE000/001"));
  e->garble_replies(1);  // the discovery answer
  EXPECT_EQ(OpenIp("", NOT_FOUND), 0);
  e->late(1000);  // the answer after discovery's wait
  EXPECT_EQ(OpenIp("", NOT_FOUND), 0);
  // Without this wait the late answer could arrive during the next discovery and be taken for an
  // answer to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the late answer has gone out
  e->late(0);
  // A calibration memory that fails its check: over Ethernet the default
  // one takes its place; over USB the open fails.
  auto bad = corvo_logger::make_eeprom(Options("EE000/001"));
  // Flipping all the bits of one byte changes it whatever it held, so the stored check no longer
  // matches.
  bad[126] ^= 0xFF;
  e->logger().set_eeprom(bad);
  const int16_t h = OpenIp("");
  ASSERT_EQ(h, 0x6000);
  EXPECT_EQ(d.Line(h, 4), "Default");
  EXPECT_EQ(d.Line(h, 5), "00Jan00");
  auto unit = AttachUsb(Options("UU000/001"));
  unit->logger().set_eeprom(bad);
  EXPECT_EQ(Open(INVALID_EEPROM), 0) << "no unit chosen: handle 0 with the last unit's status";
  // A type word other than 1: on both.
  auto other = Options("TT000/001");
  other.type_word = 2;
  auto e2 = StartEthernet(other, 0x7F000004);
  EXPECT_EQ(OpenIp("", HARDWARE_VERSION, "TT000/001"), 0);
  // This memory passes its check, so the open gets as far as the type word and fails for that
  // reason, not with INVALID_EEPROM.
  unit->logger().set_eeprom(corvo_logger::make_eeprom(other));
  EXPECT_EQ(Open(HARDWARE_VERSION), 0);
}

TEST_P(LoggerDriver, NetworkSettingsAreReadAndWrittenOverUsb) {
  auto unit = AttachUsb(Options("AB123/456"));
  const int16_t h = Open();
  ASSERT_GT(h, 0);
  char text[32] = "192.168.1.254";
  uint16_t length = sizeof text, port = 5000;
  int16_t enabled = 1;
  ASSERT_EQ(d.IpDetails(h, &enabled, text, &length, &port, 1), OK);
  const auto c = unit->commands();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[c.size() - 2], (bytes{0xC5, 0x00, 0xC0, 0xA8, 0x01, 0xFE, 0x88, 0x13}));
  EXPECT_EQ(c.back(), bytes{0xC7});
  // Everything is overwritten before reading back, so the values checked must come from the unit
  // and not from the write above.
  std::memset(text, 'x', sizeof text);
  port = 0;
  enabled = 0;
  length = sizeof text;
  ASSERT_EQ(d.IpDetails(h, &enabled, text, &length, &port, 0), OK);
  EXPECT_EQ(std::string(text), "192.168.1.254");
  EXPECT_EQ(port, 5000);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(length, 14);

  std::strcpy(text, "10.1.2.3");
  port = 6001;
  enabled = 0;
  length = sizeof text;
  ASSERT_EQ(d.IpDetails(h, &enabled, text, &length, &port, 1), OK);
  EXPECT_EQ(unit->commands().back(), bytes{0xC8});
  EXPECT_FALSE(unit->logger().net().ethernet);
  length = 4;
  ASSERT_EQ(d.IpDetails(h, &enabled, text, &length, &port, 0), OK);
  EXPECT_EQ(std::string(text), "10.") << "cut to the caller's buffer";
  EXPECT_EQ(length, 9);
  EXPECT_EQ(enabled, 0);

  // Taken before the refused writes, so the check after them can show that none of them sent the
  // unit anything.
  const size_t sent = unit->commands().size();
  struct row {
    const char* text;
    uint16_t port;
    uint32_t status;
  };
  // Each row has one fault. Refused are a last part of 0 or 255, a part above 255, three parts
  // instead of four, a part of four digits, loopback and broadcast; then, with a good address,
  // port 23, which discovery uses, and port 0.
  const row rows[] = {{"192.168.1.255", 5000, INVALID_IP_ADDRESS}, {"192.168.1.0", 5000, INVALID_IP_ADDRESS},
                      {"192.168.1.256", 5000, INVALID_IP_ADDRESS}, {"1.2.3", 5000, INVALID_IP_ADDRESS},
                      {"1234.1.1.1", 5000, INVALID_IP_ADDRESS},    {"127.0.0.1", 5000, INVALID_IP_ADDRESS},
                      {"255.255.255.255", 5000, INVALID_IP_ADDRESS}, {"192.168.1.9", 23, INVALID_IP_PORT},
                      {"192.168.1.9", 0, INVALID_IP_PORT}};
  for (const row& r : rows) {
    std::strcpy(text, r.text);
    length = sizeof text;
    port = r.port;
    // The enabled flag is still 0 from the read above, so address and port are checked even when
    // Ethernet is being switched off.
    EXPECT_EQ(d.IpDetails(h, &enabled, text, &length, &port, 1), r.status) << r.text << ":" << r.port;
  }
  EXPECT_EQ(d.IpDetails(h, nullptr, text, &length, &port, 1), NULL_PARAMETER);
  EXPECT_EQ(d.IpDetails(h, &enabled, nullptr, &length, &port, 1), NULL_PARAMETER);
  EXPECT_EQ(d.IpDetails(h, &enabled, text, &length, nullptr, 1), NULL_PARAMETER);
  EXPECT_EQ(unit->commands().size(), sent) << "nothing written";
  EXPECT_EQ(d.IpDetails(0x55, &enabled, text, &length, &port, 0), INVALID_HANDLE);
}

TEST_P(LoggerDriver, BadArgumentsGetTheirStatusesNeverAnOverrun) {
  int16_t required = -1;
  char text[16];
  EXPECT_EQ(d.GetUnitInfo(0x77, text, sizeof text, nullptr, 0), NULL_PARAMETER);
  std::strcpy(text, "abc");
  EXPECT_EQ(d.GetUnitInfo(0x77, text, sizeof text, &required, 3), INFO_UNAVAILABLE);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(required, 0);
  EXPECT_EQ(d.GetUnitInfo(0x77, nullptr, 0, &required, 11), INVALID_INFO);
  // A null text is allowed and only asks for the size: "1, 0, 0, 4" has 10 characters, so 11.
  EXPECT_EQ(d.GetUnitInfo(0x77, nullptr, 0, &required, 0), OK);
  EXPECT_EQ(required, int16_t(std::strlen(GetParam().version) + 1));

  AttachUsb(Options("AB123/456"));
  // A serial of exactly its field's length with nothing after it: read no further.
  auto serial = std::make_unique<char[]>(10);
  std::memcpy(serial.get(), "AB123/456Z", 10);
  EXPECT_EQ(Open(OK, serial.get()), 0);
  std::memcpy(serial.get(), "AB123/456\0", 10);
  const int16_t h = Open(OK, serial.get());
  ASSERT_GT(h, 0);
  uint32_t s = 0;
  EXPECT_EQ(d.Line(h, 12, &s), "");
  EXPECT_EQ(s, INVALID_INFO);
  std::memset(text, 'x', sizeof text);
  // Told of 4 bytes, the driver writes three characters and a zero. Byte 4 must still be 'x', and
  // the required size is that of the whole line: 12 for "CORVO (USB)".
  EXPECT_EQ(d.GetUnitInfo(h, text, 4, &required, 3), OK);
  EXPECT_EQ(std::string(text), std::string(GetParam().usb_type).substr(0, 3));
  EXPECT_EQ(text[4], 'x');
  EXPECT_EQ(required, int16_t(std::strlen(GetParam().usb_type) + 1));

  const int channels = GetParam().kind == logger_kind::wolde ? 3 : 8;
  // The same bad channel number gives INVALID_PARAMETER from SetChannel but INVALID_CHANNEL from
  // GetValue.
  EXPECT_EQ(d.SetChannel(h, 0, 1, 4), INVALID_PARAMETER);
  EXPECT_EQ(d.SetChannel(h, channels + 1, 1, 4), INVALID_PARAMETER);
  EXPECT_EQ(d.SetChannel(h, 1, GetParam().kind == logger_kind::wolde ? 5 : 9, 4), INVALID_PARAMETER);
  int32_t v = 0;
  EXPECT_EQ(d.GetValue(h, 0, &v), INVALID_CHANNEL);
  EXPECT_EQ(d.GetValue(h, channels + 1, &v), INVALID_CHANNEL);
  EXPECT_EQ(d.GetValue(h, 1, &v), NO_SAMPLES);
  ASSERT_EQ(d.SetChannel(h, 1, ResistanceType(), 4), OK);
  EXPECT_EQ(d.GetValue(h, 1, nullptr), NULL_PARAMETER);
  EXPECT_EQ(d.SetChannel(0x55, 1, 1, 4), INVALID_HANDLE);
  EXPECT_EQ(d.SetMains(0x55, 1), INVALID_HANDLE);
  EXPECT_EQ(d.CloseUnit(0x55), OK);

  // Addresses whose port is not one; an Ethernet serial longer than its field.
  int16_t kept = 99;
  // 70000 is above 65535, and the last number is too long for 32 bits, so a port that wrapped
  // round while being parsed would show here. The handle must keep its 99.
  for (const char* a : {"127.0.0.9:70000", "127.0.0.9:0", "127.0.0.9:abc", "127.0.0.9:99999999999999999"}) {
    EXPECT_EQ(d.OpenUnitViaIp(&kept, nullptr, const_cast<char*>(a)), INVALID_IP_PORT) << a;
    EXPECT_EQ(kept, 99) << a;
  }
  EXPECT_EQ(OpenIp("127.0.0.9:", NOT_FOUND), 0) << "no port: no probe";
  EXPECT_EQ(d.OpenUnitViaIp(nullptr, nullptr, nullptr), INVALID_HANDLE);
  StartEthernet(Options("EE000/001"));
  auto longer = std::make_unique<char[]>(11);
  // Eleven characters with no zero after them. The first nine match the logger's serial, but the
  // longer text must not be taken for it.
  std::memcpy(longer.get(), "EE000/001XY", 11);
  EXPECT_EQ(OpenIp("", NOT_FOUND, longer.get()), 0);
}

TEST_P(LoggerDriver, AUnitWithOtherFirmwareIsUpdatedThroughItsBootloader) {
  const auto wanted = sim::usb::product_of(GetParam().kind).firmware;
  auto m = std::make_shared<corvo_unit>(std::make_shared<corvo_logger>(Options("FW000/001")),
                                        std::array<uint8_t, 4>{0, 9, 0, 0});
  usb_.push_back(corvo_unit::attach(*bus_, m));
  const int16_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_GT(m->erases(), 0u);
  EXPECT_EQ(m->version(), wanted);
  EXPECT_EQ(d.Line(h, 4), "FW000/001");
}

TEST_P(LoggerDriver, DiscoveryThatCannotStartGivesItsStatus) {
  AttachUsb(Options("AB123/456"));
  pn::set_available_for_test(false);
  char text[64] = "stale";
  uint32_t length = sizeof text;
  // A USB unit is attached, yet the call fails as a whole: a discovery that cannot start gives 266
  // and length 0 instead of a partial list.
  EXPECT_EQ(d.Enumerate(text, &length, 3), 266u);
  EXPECT_EQ(length, 0u);
  int16_t kept = 99;
  EXPECT_EQ(d.OpenUnitViaIp(&kept, nullptr, nullptr), 266u);
  EXPECT_EQ(kept, 99);
  // Nothing above is an ASSERT, so this line is reached even after a failure and the network does
  // not stay off.
  pn::set_available_for_test(true);
  EXPECT_GT(Open(), 0) << "the USB unit the enumeration found was let go";
}

TEST_P(LoggerDriver, AUnitOnTheGenericDriverIsSearchedWhenTheKernelDriverHasNone) {
  auto m = std::make_shared<corvo_unit>(Options("GG000/001"), true);
  usb_.push_back(corvo_unit::attach(*bus_, m));
  EXPECT_EQ(d.Enumerated(1), "USB:GG000/001");
  const int16_t h = Open();
  // Handles tell how a unit is reached: those of the generic driver start at 0x4000, Ethernet ones
  // at 0x6000.
  EXPECT_GE(h, 0x4000) << "a handle of the generic driver's range";
  ASSERT_EQ(d.SetChannel(h, 1, ResistanceType(), 4), OK);
  int32_t v = 0;
  ASSERT_EQ(WaitValue(h, 1, v), OK);
  EXPECT_NEAR(v, Expected(1), 10);
}

TEST_P(LoggerDriver, UnloadingTheLibraryClosesItsUnits) {
  auto [e, unit, hi, hu] = OpenBoth();
  ASSERT_GT(hi, 0);
  ASSERT_GT(hu, 0);
  EXPECT_TRUE(unit->logger().converting());
  // Cleared before the library goes, since TearDown would otherwise call CloseUnit through a
  // pointer into unloaded code. Setting lib to null below keeps it from being freed twice.
  opened_.clear();
  pd::free(d.lib);
  d.lib = nullptr;
  // The USB unit must have stopped by the time the unload returns. The Ethernet unlock is a
  // datagram still on its way, so that check waits.
  EXPECT_FALSE(unit->logger().converting());
  EXPECT_TRUE(Eventually([&] { return !e->locked(); }));
}

// The prefix becomes the end of each test's name, so it must be unique and hold only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(BothBuilds, LoggerDriver, ::testing::Values(corvo_case, wolde_case),
                         [](const auto& info) { return std::string(info.param.prefix); });

}  // namespace
