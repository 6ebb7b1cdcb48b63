// The parallel lines of a simulation file: what they set up, what they
// refuse, their timed events, and their loading through the platform.
#include "sim/parallel/sim_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "platform/fs/fs.h"
#include "platform/simfile/simfile.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace sp = sim::parallel;
namespace pp = platform::parport;
namespace pb = platform::bytes;

TEST(ParallelSimFile, ReadsPortsAndTheirEventsAndLeavesOtherFamiliesAlone) {
  const std::string text =
      "parallel LPT1 unit=fixed reading=0x800 pipelined counter=stepped start=0xFFFFFF00 step=50 read_step=2\n"
      "parallel lpt2 base=0x278 version=0x0203 frequency=1000000 counter=real\n"
      "usb adapter1 pid=0x0100 rel=0x1002   # another family's unit\n"
      "at 20 LPT1 unplug\n"
      "at 10 LPT2 gone\n"
      "at 30 adapter1 detach\n";
  sp::plan plan;
  std::string error;
  ASSERT_TRUE(sp::parse_sim_text(text, plan, error)) << error;
  ASSERT_EQ(plan.ports.size(), 2u);
  EXPECT_EQ(plan.ports[0].unit, "fixed");
  EXPECT_EQ(plan.ports[0].reading, 0x800);
  EXPECT_TRUE(plan.ports[0].pipelined);
  EXPECT_EQ(plan.ports[0].start, 0xFFFFFF00u);
  EXPECT_EQ(plan.ports[0].step, 50u);
  EXPECT_EQ(plan.ports[0].read_step, 2u);
  EXPECT_EQ(plan.ports[1].lpt, 2);
  EXPECT_EQ(plan.ports[1].base, 0x278);
  EXPECT_EQ(plan.ports[1].mode, sp::counter_mode::real_time);
  // The version stands on LPT2's line but lands in the plan itself, since one driver serves the
  // whole board.
  EXPECT_EQ(plan.version, 0x0203);
  // Three lines start with "at", yet two events are kept, as adapter1 is no parallel port. They
  // stay in file order, not time order: the unplug at 20 ms comes before the gone at 10 ms.
  ASSERT_EQ(plan.events.size(), 2u);
  EXPECT_EQ(plan.events[0].action, "unplug");
  EXPECT_EQ(plan.events[1].lpt, 2);
}

TEST(ParallelSimFile, BadLinesAreRefusedWithTheirNumber) {
  struct row {
    const char* text;
    const char* reason;
  };
  const row rows[] = {
      {"parallel\n", "line 1: a parallel port is LPT1, LPT2 or LPT3"},
      {"parallel LPT0\n", "line 1: a parallel port is LPT1, LPT2 or LPT3"},
      {"parallel LPT4\n", "line 1: a parallel port is LPT1, LPT2 or LPT3"},
      {"parallel LPT1\nparallel LPT1\n", "line 2: a second line for LPT1"},
      {"parallel LPT1 base=0x10000\n", "line 1: not a number in range: base=0x10000"},
      {"parallel LPT1 base=-1\n", "line 1: not a number in range: base=-1"},
      {"parallel LPT1 start=0x100000000\n", "line 1: not a number in range: start=0x100000000"},
      {"parallel LPT1 unit=nothing\n", "line 1: no parallel unit model named nothing"},
      {"parallel LPT1 counter=fast\n", "line 1: counter=real or counter=stepped"},
      {"parallel LPT1 speed=3\n", "line 1: not understood: speed=3"},
      {"parallel LPT1 loud\n", "line 1: not understood: loud"},
      {"parallel LPT1\nat 5 LPT1 explode\n", "line 2: a parallel port's event is unplug, plug, gone or back"},
  };
  for (const row& r : rows) {
    sp::plan plan;
    std::string error;
    EXPECT_FALSE(sp::parse_sim_text(r.text, plan, error)) << r.text;
    EXPECT_NE(error.find(r.reason), std::string::npos) << r.text << " -> " << error;
    // Two rows have a good first line and fail on the second; the port read from that first line
    // must not reach the plan either.
    EXPECT_TRUE(plan.ports.empty());
  }
}

// A conversion through the platform on LPT1.
bool convert(uint16_t& reading) {
  const pp::handle h = pp::open(pp::device_name(0));
  // The request opens with the port's base address, low byte first (0x78, 0x03 is 0x378), then the
  // three control bytes 1, 0, 0. The same buffer takes the answer.
  uint8_t b[8] = {0x78, 0x03, 1, 0, 0, 0, 0, 0};
  const bool ok = pp::io_control(h, pp::IOCTL_PORT_CONVERT_QUARN_A, b, 8, b, 8, nullptr);
  pp::close(h);
  // The reading lies at offset 4 of the answer. It is fetched even when the request failed, so
  // callers must check the result before they use it.
  reading = pb::get_u16(b + 4);
  return ok;
}

TEST(ParallelSimFile, TimedEventsUnplugTheUnitAndTakeThePortAway) {
  sp::plan plan;
  std::string error;
  ASSERT_TRUE(sp::parse_sim_text("parallel LPT1 unit=fixed reading=321\nat 0 LPT1 unplug\nat 0 LPT1 plug\n"
                                 "at 0 LPT1 gone\n",
                                 plan, error))
      << error;
  // The parsed events only prove that their lines are accepted. Left in, they could take the port
  // away before the first conversion, which has to read 321.
  plan.events.erase(plan.events.begin(), plan.events.end());
  auto sim = sp::simulation::start(plan);
  uint16_t r = 0;
  ASSERT_TRUE(convert(r));
  EXPECT_EQ(r, 321);

  // Each event gets a simulation of its own, because a gone port would hide what a port without
  // its unit reads.
  for (const char* step : {"unplug", "gone"}) {
    sp::plan p2 = plan;
    p2.events.push_back({0, 1, step});
    sim = sp::simulation::start(p2);
    // The conversion must come after the event, even one due at 0 ms; 5000 is only the limit on
    // that wait.
    ASSERT_TRUE(sim->wait_for_events(5000));
    if (std::string(step) == "unplug") {
      ASSERT_TRUE(convert(r));
      EXPECT_EQ(r, 0xFFFF);  // nothing answers: the status lines float high
    } else {
      EXPECT_FALSE(convert(r));
      EXPECT_EQ(sim->the_board()->port(1)->base_address(), 0);
    }
  }
  // The simulation ends before its board is uninstalled, so that the tests that follow do not meet
  // this board.
  sim.reset();
  sp::board::uninstall();
}

TEST(ParallelSimFile, LoadedByThePlatformFromTheFileNamed) {
  platform::testing::temp_folder dir;
  platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
  const std::string file = dir.path() + "/run.sim";
  std::ofstream(file) << "parallel LPT1 unit=fixed reading=0x1234\nparallel LPT2 base=0x278\n"
                          "parallel LPT3 base=0x3BC unit=pellar variant=5 hw=61\n";
  std::ofstream(dir.path() + "/bad.sim") << "parallel LPT9\n";
  EXPECT_FALSE(platform::simfile::load(dir.path() + "/bad.sim"));
  ASSERT_TRUE(platform::simfile::load(file));
  EXPECT_NE(platform::simfile::loaded_families().find("parallel"), std::string::npos);
  uint16_t r = 0;
  ASSERT_TRUE(convert(r));
  EXPECT_EQ(r, 0x1234);
  const pp::handle h = pp::open(pp::device_name(1));
  uint8_t out[8];
  ASSERT_TRUE(pp::io_control(h, pp::IOCTL_PORT_GET_BASE_ADDRESS, nullptr, 0, out, 8, nullptr));
  EXPECT_EQ(pb::get_u16(out + 4), 0x278);
  pp::close(h);
  // The Pellar unit on LPT3 answers through the Pellar kernel driver's device.
  const pp::handle p = pp::open(pp::pellar_device_name(2));
  ASSERT_NE(p, pp::invalid_handle);
  const uint8_t identify[4] = {0xBC, 0x03, 0, 0};
  ASSERT_TRUE(pp::io_control(p, pp::IOCTL_PELLAR_IDENTIFY, identify, 4, out, 4, nullptr));
  // The answer holds zero bytes, so it is compared as memory, not as text. Its last two bytes are
  // the line's variant=5 and hw=61 (0x3D).
  EXPECT_EQ(0, std::memcmp(out, "\0\0\x05\x3D", 4));
  pp::close(p);
  // The folder and the back end outlive the test's own objects, so both are reset by hand.
  platform::fs::set_program_folder("");
  pp::install(nullptr);
}

}  // namespace
