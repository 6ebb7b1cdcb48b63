// The "ethernet" lines of a run's simulation file: their refusals, the
// units they start on loopback, their timed events, and their loading
// through the platform.
#include "sim/net/sim_file.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/simfile/simfile.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace pn = platform::net;
using sim::net::ethernet_plan;
using sim::net::parse_ethernet_text;

// A loopback port free a moment ago.
uint16_t free_port() {
  // Port 0 asks the system to pick a port, and local() then tells which one it chose.
  pn::udp_socket s;
  EXPECT_TRUE(s.open() && s.bind({pn::loopback_ip, 0}));
  return s.local().port;
}

// Sends one request from a fresh loopback socket and returns the bytes of the first datagram that
// comes back. The result is empty when nothing arrives within ms, and also when that datagram came
// from any address other than the one asked, so an empty answer is how the tests below see a unit
// that is off the network.
std::vector<uint8_t> ask(const std::string& request, const pn::address& to, int ms = 1000) {
  pn::udp_socket s;
  EXPECT_TRUE(s.open() && s.bind({pn::loopback_ip, 0}) && s.set_nonblocking(true));
  EXPECT_TRUE(s.send_to(request, to));
  uint8_t buf[1024];
  pn::address from;
  if (!s.wait_readable(ms)) return {};
  const long n = s.receive_from(buf, sizeof buf, from);
  return n > 0 && from == to ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
}

// One good text first, then a table of bad ones parsed into the same plan. The good text leaves
// out port for w and model for c, so the defaults are tried along with the written values.
TEST(EthernetSimFile, ReadsUnitsAndEventsAndRefusesBadLinesWithTheirNumber) {
  ethernet_plan plan;
  std::string error;
  ASSERT_TRUE(parse_ethernet_text("# two loggers\n"
                                  "ethernet c serial=CV111/222 ip=127.0.0.5 port=5001 mac=00:0C:5E:01:02:AB level=5\n"
                                  "ethernet w model=wolde period=100\n"
                                  "usb u pid=0x1011 model=corvo   # another family's\n"
                                  "at 10 c late 40\nat 20 w garble 2\nat 30 c silent on\nat 40 u detach\n",
                                  plan, error))
      << error;
  ASSERT_EQ(plan.units.size(), 2u);
  EXPECT_EQ(plan.units[0].unit.ip, 0x7F000005u);
  EXPECT_EQ(plan.units[0].unit.port, 5001);
  EXPECT_EQ(plan.units[0].logger.serial, "CV111/222");
  EXPECT_EQ(plan.units[0].logger.mac, (std::array<uint8_t, 6>{0, 0x0C, 0x5E, 1, 2, 0xAB}));
  EXPECT_EQ(plan.units[0].logger.level, 5);
  EXPECT_EQ(plan.units[1].logger.kind, sim::usb::logger_kind::wolde);
  EXPECT_EQ(plan.units[1].unit.port, 5000);
  EXPECT_EQ(plan.units[1].logger.period_ms, 100u);
  ASSERT_EQ(plan.events.size(), 3u) << "the usb unit's event is not ours";
  // The one value field carries what each action needs: 40 ms of delay, 2 spoiled datagrams, and 1
  // for "on".
  EXPECT_EQ(plan.events[0].value, 40u);
  EXPECT_EQ(plan.events[1].value, 2u);
  EXPECT_EQ(plan.events[2].value, 1u);

  // Each reason is a fragment looked for inside the error text, so the wording around it may
  // change freely.
  const struct {
    const char* text;
    const char* reason;
  } rows[] = {
      {"ethernet\n", "line 1: a unit needs a name"},
      {"ethernet a ip=192.168.1.20\n", "loopback"},
      {"ethernet a ip=127.0.0.1.1\n", "loopback"},
      {"ethernet a port=23\n", "not 23"},
      {"ethernet a port=70000\n", "port"},
      {"ethernet a serial=ABCDEFGHIJK\n", "1 to 10"},
      {"ethernet a model=orrin\n", "corvo or wolde"},
      {"ethernet a mac=00:11:22\n", "mac"},
      {"ethernet a period=0\n", "period"},
      {"ethernet a fast\n", "not understood"},
      {"ethernet a\nethernet a\n", "line 2: a second unit"},
      {"ethernet a\nat 5 a explode\n", "line 2: no such event"},
      {"ethernet a\nat 5 a silent\n", "silent on|off"},
      {"ethernet a\nat 5 a late\n", "late MS"},
  };
  // The plan still holds the two good units when the first row is parsed, so finding it empty
  // shows that a refusal clears what was there. The rows with a good first line show that the
  // units read before the bad line go too.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_FALSE(parse_ethernet_text(r.text, plan, error));
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    EXPECT_TRUE(plan.units.empty());
  }
}

// The waits are fitted to the events. The first request has to be answered before the detach at
// 100 ms; the sleep puts the second one at about 150 ms, and its 50 ms wait ends near 200 ms,
// before the attach at 300. Changing one of these times means checking the others.
TEST(EthernetSimFile, ARunsUnitsAnswerAndTheirEventsTakeThemAwayAndBack) {
  const uint16_t port = free_port();
  ethernet_plan plan;
  std::string error;
  ASSERT_TRUE(parse_ethernet_text("ethernet c serial=CV9 port=" + std::to_string(port) +
                                      "\nat 100 c detach\nat 300 c attach\n",
                                  plan, error))
      << error;
  auto sim = sim::net::ethernet_simulation::start(plan);
  const pn::address at{pn::loopback_ip, port};
  const auto answer = ask("fff", at);
  ASSERT_GT(answer.size(), 5u);
  EXPECT_EQ(std::string(answer.begin(), answer.begin() + 5), "CORVO");
  // "Serial:CV9" is ten characters, hence the ten bytes from the end.
  EXPECT_EQ(std::string(answer.end() - 10, answer.end()), "Serial:CV9");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(ask("fff", at, 50).empty()) << "detached";
  // The attach must have happened before the last request; 5000 ms is only the longest wait.
  ASSERT_TRUE(sim->wait_for_events(5000));
  EXPECT_FALSE(ask("fff", at).empty()) << "attached again";
  // The units stop first, then the port map is emptied so that the next test does not inherit this
  // one's entries.
  sim.reset();
  pn::clear_port_map();
}

// The program folder has to be set before load(), since the family's library is looked for there;
// the same path is used further down to find the loaded library again.
TEST(EthernetSimFile, LoadedByThePlatformDiscoveryReachesItOnLoopback) {
  platform::testing::temp_folder folder{"tarvel-ethernet-sim"};
  platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
  const std::string file = folder.path() + "/run.sim";
  std::ofstream(file) << "ethernet w model=wolde serial=WD1 port=" << free_port() << "\n";
  ASSERT_TRUE(platform::simfile::load(file));
  EXPECT_NE(platform::simfile::loaded_families().find("ethernet"), std::string::npos);
  const pn::address broadcast{pn::broadcast_ip, 23};
  // Checked before anything is sent: without a mapping the request would be a real broadcast.
  ASSERT_TRUE(pn::is_mapped(broadcast)) << "never sent off loopback";
  pn::udp_socket finder;
  ASSERT_TRUE(finder.open() && finder.bind({0, 23}) && finder.set_broadcast(true) && finder.set_nonblocking(true));
  ASSERT_TRUE(finder.send_to("fff", broadcast));
  ASSERT_TRUE(finder.wait_readable(1000));
  uint8_t buf[1024];
  pn::address from;
  const long n = finder.receive_from(buf, sizeof buf, from);
  ASSERT_GT(n, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "WLD");
  EXPECT_EQ(from.ip, pn::loopback_ip);
  // The run's end stops its units.
  void* lib = dlopen((std::string(TARVEL_BIN_DIR) + "/tarvel_sim_ethernet.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so this also proves
  // that load() brought it in, and the stop function found is the one that owns the running unit.
  // The extra reference is given back by dlclose below.
  ASSERT_TRUE(lib);
  auto stop = reinterpret_cast<void (*)()>(dlsym(lib, "tarvel_sim_stop"));
  ASSERT_TRUE(stop);
  stop();
  dlclose(lib);
  // The port map is still set here, so the silence comes from the stopped unit and not from a lost
  // route.
  ASSERT_TRUE(finder.send_to("fff", broadcast));
  EXPECT_FALSE(finder.wait_readable(100));
  pn::clear_port_map();
  platform::fs::set_program_folder("");
}

}  // namespace
