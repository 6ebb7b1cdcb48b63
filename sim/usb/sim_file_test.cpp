// The simulation file of a run: its lines, its refusals, the units it
// attaches and its timed events, and its loading through the platform.
#include "sim/usb/sim_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/simfile/simfile.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pc = platform::constants;
namespace pu = platform::usb;
using sim::usb::parse_sim_text;
using sim::usb::sim_plan;

// The text mixes this family's lines with those of another, and the parser has to pick out its own
// without refusing the rest: the serial line adds no unit. Numbers come in both forms, so pid=4102
// is the same as 0x1006.
TEST(SimFile, ReadsUnitsAndEvents) {
  const std::string text =
      "# two units\n"
      "usb logger kernel pid=0x100C serial=AB12345 model=stm32 version=1.5.6.0\n"
      "usb probe generic vid=0xF3A7 pid=4102 rel=0x100 model=fx2   # an FX2 unit\n"
      "usb orrin pid=0x100C model=orrin variant=3 version=1.5.7.0\n"
      "\n"
      "at 500 logger detach\n"
      "at 100 probe silent on\n"
      "serial COM3 ivrel type=4   # another family's unit and event\n"
      "at 200 COM3 silent\n";
  sim_plan plan;
  std::string error;
  ASSERT_TRUE(parse_sim_text(text, plan, error)) << error;
  ASSERT_EQ(plan.units.size(), 3u);
  EXPECT_EQ(plan.units[2].model, "orrin");
  EXPECT_EQ(plan.units[2].variant, 3);
  EXPECT_EQ(plan.units[0].product, 0x100C);
  EXPECT_FALSE(plan.units[0].generic);
  EXPECT_EQ(plan.units[0].version, (std::array<uint8_t, 4>{1, 5, 6, 0}));
  EXPECT_EQ(plan.units[1].product, 4102);
  EXPECT_EQ(plan.units[1].release, 0x100);
  EXPECT_TRUE(plan.units[1].generic);
  // Of the three events, the one for COM3 names no usb unit and is left out. The two kept stay in
  // the order of the text, not of their times: the detach at 500 comes first, the silent at 100
  // second.
  ASSERT_EQ(plan.events.size(), 2u);
  EXPECT_EQ(plan.events[1].action, "silent");
  EXPECT_TRUE(plan.events[1].on);
}

// Rows of two lines show that the count goes on past a good line, and that a good first line
// leaves nothing behind in the plan.
TEST(SimFile, BadLinesAreRefusedWithTheirNumber) {
  struct row {
    const char* text;
    const char* reason;
  };
  const row rows[] = {
      {"usb\n", "line 1: a unit needs a name"},
      {"usb a kernel\n", "line 1: a unit needs pid="},
      {"usb a pid=0x10000\n", "line 1: not a 16-bit number"},
      {"usb a pid=-1\n", "line 1: not a 16-bit number"},
      {"usb a pid=12ab\n", "line 1: not a 16-bit number"},
      {"usb a pid=1 model=thing\n", "line 1: no such model"},
      {"usb a pid=1 version=1.2.3\n", "line 1: not a version"},
      {"usb a pid=1 version=1.2.3.256\n", "line 1: not a version"},
      {"usb a pid=1 page=512\n", "line 1: page is 1024 or 2048"},
      {"usb a pid=1 model=orrin variant=5\n", "line 1: variant is 3 or 4"},
      {"usb a pid=1 model=orrin variant=2\n", "line 1: variant is 3 or 4"},
      {"usb a pid=1 model=orrin level=0\n", "line 1: level is 1 to 255: 0"},
      {"usb a pid=1 variant=256\n", "line 1: variant is 3 or 4"},
      {"usb a model=telva1002 serial=NT12345/678\n", "line 1: an older Telva serial is at most 10 characters"},
      {"usb a pid=1 colour=red\n", "line 1: not understood"},
      {"usb a pid=1\nusb a pid=2\n", "line 2: a second unit named a"},
      {"usb a pid=1\nat soon a detach\n", "line 2: at MS TARGET EVENT"},
      {"usb a pid=1\nat 5 a\n", "line 2: at MS TARGET EVENT"},
      {"at 5 a explode\nusb a pid=1\n", "line 1: no such event"},
      {"usb a pid=1\nat 5 a silent maybe\n", "line 2: NAME silent on|off"},
      {"usb a pid=1\nat 5 a detach now\n", "line 2: no such event"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    sim_plan plan;
    std::string error;
    EXPECT_FALSE(parse_sim_text(r.text, plan, error));
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    EXPECT_TRUE(plan.units.empty());
  }
}

// check_events looks at the events of the whole text, across families. So it can refuse a name
// that no line declares, yet it lets through words such as garble longer 3, which belong to the
// serial family.
TEST(SimFileEvents, OneFormForEveryFamily) {
  struct row {
    const char* text;
    const char* reason;  // nullptr: accepted
  };
  // The second row names its unit before the usb line, so an event may come ahead of its target.
  // 99999999999 is refused because a time has to fit in 32 bits, whose largest value is
  // 4294967295.
  const row rows[] = {
      {"usb a pid=1\nserial COM3 ivrel\nat 5 a detach\nat 7 COM3 garble longer 3\n", nullptr},
      {"at 5 a detach\nusb a pid=1\n", nullptr},
      {"usb a pid=1\nat 5 b detach\n", "line 2: no unit named b"},
      {"usb a pid=1\nat -5 a detach\n", "line 2: at MS TARGET EVENT"},
      {"usb a pid=1\nat 5 a\n", "line 2: at MS TARGET EVENT"},
      {"usb a pid=1\nat 99999999999 a detach\n", "line 2: at MS TARGET EVENT"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string error;
    EXPECT_EQ(platform::simfile::check_events(r.text, error), r.reason == nullptr);
    if (r.reason) {
      EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    }
  }
}

class SimRun : public sim::usb::test_bus {};

// The events run on the simulation's own thread but by a clock that the test moves by hand. Two
// kinds of waiting are needed: advance makes an event due, and a real pause lets the thread get to
// it.
TEST_F(SimRun, AttachesItsUnitsAndRunsItsEvents) {
  sim_plan plan;
  std::string error;
  ASSERT_TRUE(parse_sim_text("usb a pid=0x100C serial=AB1\nusb b generic pid=0x1014\n"
                             "at 20 a detach\nat 40 a attach\nat 30 b silent on\n",
                             plan, error))
      << error;
  auto sim = sim::usb::simulation::start(plan);
  std::vector<pu::device_entry> list;
  ASSERT_EQ(pu::current()->list(list), pu::result::ok);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kernel_index, 0);
  EXPECT_FALSE(list[1].interface_path.empty());
  // 25 ms is past the detach at 20 but short of the attach at 40, so the loop cannot miss the time
  // when a is away.
  clock_.advance(25);
  for (int i = 0; i < 1000 && sim->unit_named("a"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sim->unit_named("a"), nullptr);
  clock_.advance(50);
  EXPECT_TRUE(sim->wait_for_events(5000));
  ASSERT_NE(sim->unit_named("a"), nullptr);
  EXPECT_TRUE(sim->unit_named("a")->attached());
  ASSERT_EQ(pu::current()->list(list), pu::result::ok);
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(SimRun, AZibelLineAttachesAProbeThatWaitsForItsProgram) {
  sim_plan plan;
  std::string error;
  ASSERT_TRUE(parse_sim_text("usb z pid=0x1006 model=zibel serial=ZB9 sot=6000 sorh=-5\n", plan, error)) << error;
  // 40000 does not fit the signed 16-bit raw value, whose largest is 32767. The good line is read
  // again so that the run starts from a plan whose parse succeeded.
  EXPECT_FALSE(parse_sim_text("usb z pid=0x1006 model=zibel sot=40000\n", plan, error));
  ASSERT_TRUE(parse_sim_text("usb z pid=0x1006 model=zibel serial=ZB9 sot=6000 sorh=-5\n", plan, error)) << error;
  auto sim = sim::usb::simulation::start(plan);
  auto probe = sim->unit_named("z");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->config().descriptor[10] | probe->config().descriptor[11] << 8, 0x8613);
  std::vector<pu::device_entry> list;
  ASSERT_EQ(pu::current()->list(list), pu::result::ok);
  ASSERT_EQ(list.size(), 1u);
  auto d = pu::current()->open(list[0].id);
  // Vendor request 0xA0 writes the FX2's memory, and bit 0 of the register at 0xE600 holds its
  // processor in reset. Writing 1 and then 0 is how a firmware load ends; the model takes the
  // release as the start of its program and comes back under the identity from its line.
  const uint8_t hold = 1, run = 0;
  ASSERT_EQ(d->control_out(0x40, 0xA0, 0xE600, 0, &hold, 1), pu::result::ok);
  ASSERT_EQ(d->control_out(0x40, 0xA0, 0xE600, 0, &run, 1), pu::result::ok);
  // The unit returns after a delay, and with a new id. The old list entry and the open device
  // belong to the earlier arrival, so both have to be fetched again.
  clock_.advance(200);
  ASSERT_EQ(pu::current()->list(list), pu::result::ok);
  ASSERT_EQ(list.size(), 1u);
  d = pu::current()->open(list[0].id);
  uint8_t cmd = 0x01, reply[4] = {};
  uint32_t moved = 0;
  ASSERT_EQ(d->transfer(pc::usb_ep_command_out, &cmd, 1, 100, moved), pu::result::ok);
  ASSERT_EQ(d->transfer(pc::usb_ep_reply_in, reply, 4, 100, moved), pu::result::ok);
  // The raw values come high byte first: 6000 is 0x1770, and -5 as a signed 16-bit number is
  // 0xFFFB.
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), (std::vector<uint8_t>{0x17, 0x70, 0xFF, 0xFB}));
}

TEST_F(SimRun, AnOlderTelvaLineAttachesTheUnitAndStreamsAgainAfterItsReturn) {
  sim_plan plan;
  std::string error;
  ASSERT_TRUE(parse_sim_text("usb old model=telva1002 serial=NT9/001 variant=2 level=100\n"
                             "at 20 old detach\nat 40 old attach\n",
                             plan, error))
      << error;
  auto sim = sim::usb::simulation::start(plan);
  clock_.advance(50);
  ASSERT_TRUE(sim->wait_for_events(5000));
  std::vector<pu::device_entry> list;
  ASSERT_EQ(pu::current()->list(list), pu::result::ok);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hardware_id, "USB\\VID_F3A7&PID_1002&REV_0001");
  auto d = pu::current()->open(list[0].id);
  ASSERT_TRUE(d);
  uint8_t read = 0x04;
  std::vector<uint8_t> e(64);
  uint32_t moved = 0;
  ASSERT_EQ(d->transfer(pc::usb_ep_command_out, &read, 1, 100, moved), pu::result::ok);
  ASSERT_EQ(d->transfer(pc::usb_ep_reply_in, e.data(), 64, 100, moved), pu::result::ok);
  ASSERT_EQ(moved, 64u);
  EXPECT_EQ(e[11], 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e[19])), "NT9/001");

  // The unit that came back streams: channel 5 (code 0x60) reads 500.
  ASSERT_EQ(d->iso_start(pc::usb_ep_iso_in, 100, 400), pu::result::ok);
  // Bytes 2 and 3 hold the reload value, low byte first: 65536 - 400 is 65136, or 0xFE70, sent as
  // 0x70 and 0xFE.
  std::vector<uint8_t> start(17, 0);
  start[0] = 0x01, start[2] = 0x70, start[3] = 0xFE, start[5] = 1, start[6] = 0x60;  // reload 65536 - 400
  ASSERT_EQ(d->transfer(pc::usb_ep_command_out, start.data(), 17, 100, moved), pu::result::ok);
  clock_.advance(3);
  std::vector<uint8_t> stream;
  // iso_read does not wait and may return no packets, so the loop polls in real time. The clock
  // was moved by 3 ms and then stands still, so the stream stops at exactly 90 bytes, 30 for each
  // millisecond.
  for (int i = 0; i < 5000 && stream.size() < 90; ++i) {
    std::vector<pu::iso_packet> f;
    ASSERT_EQ(d->iso_read(pc::usb_ep_iso_in, 100, f), pu::result::ok);
    for (const auto& p : f) stream.insert(stream.end(), p.data.begin(), p.data.end());
    if (stream.size() < 90) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(stream.size(), 90u);
  // The value is split into 7-bit parts, each shifted up by one bit: 500 is 3 x 128 + 116, so the
  // low part gives 116 x 2 + 1 = 0xE9 and the high part 3 x 2 = 0x06.
  EXPECT_EQ((std::vector<uint8_t>(stream.begin(), stream.begin() + 3)),
            (std::vector<uint8_t>{0x01, (500 & 0x7F) << 1 | 1, (500 >> 7) << 1}));
}

// The range of level depends on the model: 300 is refused for an orrin unit, while 2000 is
// accepted for a corvo. On the corvo line level stands before model, so it cannot be judged until
// the whole line is read.
TEST_F(SimRun, CorvoAndWoldeLinesAttachLoggersOfTheirOwnProducts) {
  sim_plan plan;
  std::string error;
  EXPECT_FALSE(parse_sim_text("usb o pid=0x100C model=orrin level=300\n", plan, error)) << "a Telva level is 1 to 255";
  ASSERT_TRUE(parse_sim_text("usb c level=2000 model=corvo serial=CV111/222\nusb w model=wolde version=0.9.0.0\n", plan,
                             error))
      << error;
  auto sim = sim::usb::simulation::start(plan);
  struct row {
    const char* name;
    uint16_t pid;
    std::vector<uint8_t> version;
  };
  for (const row& r : {row{"c", 0x1011, {1, 1, 0, 0}}, row{"w", 0x1015, {0, 9, 0, 0}}}) {
    SCOPED_TRACE(r.name);
    auto u = sim->unit_named(r.name);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->config().descriptor[10] | u->config().descriptor[11] << 8, r.pid);
    std::vector<pu::device_entry> list;
    ASSERT_EQ(pu::current()->list(list), pu::result::ok);
    std::shared_ptr<pu::device> d;
    // attached returns the units in the order of their lines, c at 0 and w at 1, and its numbers
    // are the ids that list gives. That is how this unit's entry is found.
    for (const auto& e : list)
      if (e.id == sim->the_bus()->attached()[r.name[0] == 'c' ? 0 : 1].first) d = pu::current()->open(e.id);
    ASSERT_TRUE(d);
    uint8_t cmd = 0x01, reply[64] = {};
    uint32_t moved = 0;
    ASSERT_EQ(d->transfer(pc::usb_ep_command_out, &cmd, 1, 100, moved), pu::result::ok);
    ASSERT_EQ(d->transfer(pc::usb_ep_reply_in, reply, 8, 100, moved), pu::result::ok);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), r.version);
    if (r.pid != 0x1011) continue;
    uint8_t read[4] = {0xC4, 0, 0x00, 0x40};
    ASSERT_EQ(d->transfer(pc::usb_ep_command_out, read, 4, 100, moved), pu::result::ok);
    ASSERT_EQ(d->transfer(pc::usb_ep_reply_in, reply, 64, 100, moved), pu::result::ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply + 19)), "CV111/222");
    uint8_t mask[4] = {0xC0, 0x02, 0, 0};
    ASSERT_EQ(d->transfer(pc::usb_ep_command_out, mask, 4, 100, moved), pu::result::ok);
    ASSERT_EQ(d->transfer(pc::usb_ep_data_in, reply, 20, 1000, moved), pu::result::ok);
    ASSERT_EQ(moved, 20u);
    // The 20 bytes are four sub-readings of 5 bytes, so the fourth starts at 15. Its last two
    // bytes carry the value high byte first: 2 x 2000 is 4000, or 0x0FA0.
    EXPECT_EQ(std::vector<uint8_t>(reply + 15, reply + 20), (std::vector<uint8_t>{0x07, 0x20, 0x00, 0x0F, 0xA0}))
        << "input 2 reads 2 x 2000 in its fourth sub-reading";
  }
}

// The refused files come first, so the good file at the end also shows that a refusal leaves the
// loader usable. The program folder outlives the test and has to be put back at its end.
TEST_F(SimRun, LoadedByThePlatformFromTheFileNamed) {
  platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
  const std::string file = runtime_.path() + "/run.sim";
  std::ofstream(file) << "usb logger pid=0x100C model=stm32 version=1.5.7.0\n";
  EXPECT_FALSE(platform::simfile::load(runtime_.path() + "/missing.sim"));
  std::ofstream(runtime_.path() + "/bad.sim") << "usb logger\n";
  EXPECT_FALSE(platform::simfile::load(runtime_.path() + "/bad.sim"));
  // An event for a unit no line names refuses the whole file.
  std::ofstream(runtime_.path() + "/orphan.sim") << "usb logger pid=0x100C\nat 5 other detach\n";
  EXPECT_FALSE(platform::simfile::load(runtime_.path() + "/orphan.sim"));
  // Only a regular file of a sensible size is read: a FIFO is not waited
  // on, a device not read without end, a huge file not read at all.
  const std::string fifo = runtime_.path() + "/fifo.sim";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = runtime_.path() + "/huge.sim";
  std::ofstream(huge) << "usb logger pid=0x100C\n";
  // truncate stretches the file to one byte over the limit. Its first line is a good unit, so the
  // refusal has to rest on the size.
  ASSERT_EQ(truncate(huge.c_str(), off_t(platform::simfile::max_file_size) + 1), 0);
  for (const std::string& refused : {fifo, std::string("/dev/zero"), huge}) {
    const auto start = std::chrono::steady_clock::now();
    // The load runs on another thread, so one that blocks on the FIFO is reported after 10 seconds
    // instead of hanging the test.
    auto loading = std::async(std::launch::async, [&] { return platform::simfile::load(refused); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      const int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // lets a waiting open end
      ADD_FAILURE() << refused << ": the load waited";
      // The future of std::async waits in its destructor anyway, so a load still blocked on the
      // FIFO would hang here without the open above.
      loading.wait();
      if (w >= 0) ::close(w);
      continue;
    }
    EXPECT_FALSE(loading.get()) << refused;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << refused;
  }
  ASSERT_TRUE(platform::simfile::load(file));
  EXPECT_EQ(platform::simfile::loaded_families(), "usb");
  std::vector<pu::device_entry> list;
  ASSERT_EQ(pu::current()->list(list), pu::result::ok);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].hardware_id.find("PID_100C&REV_0001"), std::string::npos) << list[0].hardware_id;
  platform::fs::set_program_folder("");
}

}  // namespace
