// The USB Ebbla model through the simulated bus, as a driver reaches it:
// every exchange goes through the platform's USB device interface.
#include "sim/usb/usbebbla_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/project_constants.h"
#include "sim/usb/sim_file.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pc = platform::constants;
namespace pu = platform::usb;
using sim::usb::usbebbla_unit;
using bytes = std::vector<uint8_t>;

// Fixture that holds both ends of one unit: dev_ is the driver's side, through which traffic goes,
// while model_ shows what the unit recorded. unit_ is kept so a test can silence a pipe or detach
// the unit. All three stay null until plug() runs, except that a test may fill dev_ alone through
// open_only().
class UsbEbblaUnit : public sim::usb::test_bus {
 protected:
  std::shared_ptr<usbebbla_unit> plug(const usbebbla_unit::options& o = {}) {
    model_ = std::make_shared<usbebbla_unit>(o);
    unit_ = usbebbla_unit::attach(*bus_, model_);
    dev_ = open_only();
    return model_;
  }
  // Opens the one device on the bus and expects exactly one. An empty list gives a null pointer,
  // so callers check dev_ before using it. It is called again after a change of identity, since it
  // lists the devices afresh.
  std::shared_ptr<pu::device> open_only() {
    std::vector<pu::device_entry> list;
    EXPECT_EQ(pu::current()->list(list), pu::result::ok);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? nullptr : pu::current()->open(list[0].id);
  }
  // Sends one whole command and fails on a short transfer. The ASSERT macros return from this
  // helper only, so the calling test runs on after a failure here.
  void send(const bytes& b, uint8_t pipe = pc::usb_ep_command_out) {
    uint32_t moved = 0;
    bytes copy = b;
    ASSERT_EQ(dev_->transfer(pipe, copy.data(), uint32_t(copy.size()), 100, moved), pu::result::ok);
    ASSERT_EQ(moved, copy.size());
  }
  // What the unit answers on a pipe within `ms` (nothing when it answers nothing).
  bytes read(uint8_t pipe, uint32_t length, uint32_t ms = 100) {
    bytes b(length);
    uint32_t moved = 0;
    // The result code is ignored on purpose: on a timeout moved stays 0 and the caller gets an
    // empty vector, which is how the tests check for silence.
    dev_->transfer(pipe, b.data(), length, ms, moved);
    b.resize(moved);
    return b;
  }
  bytes ask(const bytes& command, uint32_t answer) {
    send(command);
    return read(pc::usb_ep_reply_in, answer);
  }
  // Samples high byte first, as this unit sends them.
  static bytes be(const std::vector<uint16_t>& v) {
    bytes b;
    for (uint16_t x : v) b.push_back(uint8_t(x >> 8)), b.push_back(uint8_t(x));
    return b;
  }
  // Repeats the unit's default signal so expected values are computed apart from the model. Values
  // run from 1 to 4000 and wrap: channel 16 at scan 0 gives 1 + 4800 mod 4000 = 801.
  static uint16_t pattern(int ch, uint64_t scan) { return uint16_t(1 + (scan * 7 + uint64_t(ch) * 300) % 4000); }

  std::shared_ptr<usbebbla_unit> model_;
  std::shared_ptr<sim::usb::unit> unit_;
  std::shared_ptr<pu::device> dev_;
};

TEST_F(UsbEbblaUnit, ShowsItsProductAndFirmwareAndUpdatesThroughItsBootloaderIn2048BytePages) {
  usbebbla_unit::options o;
  o.version = {1, 0, 9, 3};
  plug(o);
  ASSERT_TRUE(dev_);
  std::vector<uint8_t> desc;
  // Type 1 is the device descriptor, whose vendor id is at bytes 8-9 and product id at bytes
  // 10-11, low byte first.
  ASSERT_EQ(dev_->get_descriptor(1, 0, 0, desc), pu::result::ok);
  EXPECT_EQ(desc[8] | desc[9] << 8, pc::usb_vendor_id);
  EXPECT_EQ(desc[10] | desc[11] << 8, 0x1014);
  EXPECT_EQ(ask({0x01}, 8), (bytes{1, 0, 9, 3, 0, 0, 0, 0}));
  EXPECT_EQ(usbebbla_unit::options{}.version, (std::array<uint8_t, 4>{1, 1, 0, 0}));

  // The unit comes back as a newly listed device, so the clock moves on 100 ms and dev_ is opened
  // again before any write.
  send({0x1F});  // into the bootloader
  clock_.advance(100);
  dev_ = open_only();
  ASSERT_TRUE(dev_ && model_->in_bootloader());
  // Writes of 16 bytes at 0x08000400 (inside the first 2048-byte page) and
  // 0x08000800 (the start of the second): only the second erases a page.
  for (uint32_t a : {0x08000400u, 0x08000800u}) {
    // Six header bytes (command, four address bytes high first, length) and 16 data bytes make 22.
    bytes w(22, 0);
    w[0] = 0x0B, w[1] = uint8_t(a >> 24), w[2] = uint8_t(a >> 16), w[3] = uint8_t(a >> 8), w[4] = uint8_t(a);
    w[5] = 16;
    send(w);
  }
  // With 1024-byte pages both addresses would start a page and two erases would be listed, so this
  // one-entry list pins the page size.
  EXPECT_EQ(model_->erased_pages(), (std::vector<uint32_t>{0x08000800}));
}

TEST_F(UsbEbblaUnit, AnswersItsCalibrationRecordInTwoPiecesWithItsChecksum) {
  usbebbla_unit::options o;
  // Nine and seven characters are the longest texts allowed, so the checks below also show that a
  // zero byte still follows each.
  o.cal.serial = "B07/12345";
  o.cal.date = "04May26";
  // Only the outer slots differ from zero here, which would expose a reversed or shifted table.
  o.cal.offsets = {-3, 2, 0, 0, 0, 0, 0, 0, 0, 300};
  o.cal.gains[0] = 16000;
  o.cal.gains[9] = 0x4123;
  o.cal.ga = 16500;
  o.cal.ob = -7;
  o.cal.gb = 16200;
  plug(o);
  // The record is 128 bytes and one command fetches 64, hence two reads. The declarators run in
  // order, so each answer is read before the next command goes out.
  const bytes lo = ask({0x3D, 0x00, 0x00, 0x40}, 64), hi = ask({0x3D, 0x40, 0x00, 0x40}, 64);
  ASSERT_EQ(lo.size(), 64u);
  ASSERT_EQ(hi.size(), 64u);
  bytes e = lo;
  e.insert(e.end(), hi.begin(), hi.end());
  EXPECT_EQ(e[0], 0xB4);
  EXPECT_EQ(e[1] | e[2] << 8, pc::usb_vendor_id);
  EXPECT_EQ(e[3] | e[4] << 8, 0x1014);
  EXPECT_EQ(e[9] | e[10] << 8, 1) << "hardware version";
  EXPECT_EQ(bytes(e.begin() + 19, e.begin() + 29), (bytes{'B', '0', '7', '/', '1', '2', '3', '4', '5', 0}));
  EXPECT_EQ(bytes(e.begin() + 29, e.begin() + 37), (bytes{'0', '4', 'M', 'a', 'y', '2', '6', 0}));
  // -3 is 0xFFFD, stored as FD FF.
  EXPECT_EQ(bytes(e.begin() + 37, e.begin() + 41), (bytes{0xFD, 0xFF, 0x02, 0x00}));  // offsets 1 and 2
  // 300 is 0x012C, 16000 is 0x3E80 and the default gain 16384 is 0x4000, each low byte first.
  EXPECT_EQ(bytes(e.begin() + 55, e.begin() + 61), (bytes{0x2C, 0x01, 0x80, 0x3E, 0x00, 0x40}));  // offset 10, gains 1, 2
  // Gain 10, the two zero bytes 77-78, then GA 16500 (0x4074), OB -7 (0xFFF9) and GB 16200
  // (0x3F48).
  EXPECT_EQ(bytes(e.begin() + 75, e.begin() + 85), (bytes{0x23, 0x41, 0, 0, 0x74, 0x40, 0xF9, 0xFF, 0x48, 0x3F}));
  int sum = 188;
  // Bytes count as signed, so 0xFD adds -3 and not 253. The total can be negative, hence the
  // 16-bit mask in the comparison.
  for (int i = 0; i < 114; ++i) sum += int8_t(e[size_t(i)]);
  EXPECT_EQ(e[114] | e[115] << 8, sum & 0xFFFF);

  // Bytes 0 to 113 all 0xFF seal to 188 - 114.
  std::array<uint8_t, 128> ff{};
  // This tells signed from unsigned addition: unsigned bytes would give 188 + 114 x 255 = 29258.
  std::fill(ff.begin(), ff.begin() + 114, 0xFF);
  usbebbla_unit::seal(ff);
  EXPECT_EQ(ff[114] | ff[115] << 8, 74);

  o.bad_checksum = true;
  usbebbla_unit bad(o);
  const auto b = bad.eeprom();
  EXPECT_NE(b[114] | b[115] << 8, sum & 0xFFFF);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 114, e.begin())) << "only the checksum is off";
}

// The type the identification windows give a resistor computed from a
// single conversion as a driver computes it (count AND 0x0FFC).
int type_of(const bytes& reply) {
  // The mask clears the two lowest bits, so a count of 41 becomes 40. It also caps the count at
  // 4092, which keeps the divisor below from reaching zero when no sensor is fitted.
  const int count = (reply[0] | reply[1] << 8) & 0x0FFC;
  const double v = count / 4095.0 * 2.5;
  // Reduces to 100000 x f / (1 - f) with f = count / 4095. A count of 40 gives about 986 ohms,
  // inside the 900 to 1100 window of type 0.
  const double r = v * 100000 / 2.5 / (1 - v / 2.5);
  const struct {
    double lo, hi;
    int type;
  } windows[] = {{108000, 132000, 14}, {81900, 100100, 17}, {297000, 363000, 10}, {135000, 165000, 13},
                 {900, 1100, 0},       {1980, 2420, 1},     {2970, 3630, 2},     {5040, 6160, 3},
                 {6750, 8250, 4},      {9000, 11000, 5}};
  for (const auto& w : windows)
    if (r > w.lo && r < w.hi) return w.type;
  // No window matched: 4092, the masked count of an empty socket, gives over 100 megohms, and
  // 47000 ohms falls between two windows.
  return 19;
}

TEST_F(UsbEbblaUnit, ItsSocketsShowTheirSensorsOnTheIdentificationChannels) {
  plug();
  struct row {
    int socket;
    uint32_t ohms;
    int type;
  };
  // Every window is hit once at its nominal resistor, and the last two rows, an empty socket and a
  // value outside all windows, must both give 19.
  const row rows[] = {{1, 1000, 0},   {2, 2200, 1},     {3, 3300, 2},     {1, 5600, 3},   {2, 7500, 4},
                      {3, 10000, 5},  {1, 120000, 14},  {2, 91000, 17},   {3, 330000, 10}, {1, 150000, 13},
                      {2, 0, 19},     {3, 47000, 19}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "socket " << r.socket << ", " << r.ohms << " ohms");
    model_->plug_sensor(r.socket, r.ohms);
    const int ch = usbebbla_unit::id_channel(r.socket);
    // Channel n is bit n-1, so channel 7 gives 0x0040.
    const uint16_t bit = uint16_t(1u << (ch - 1));
    send({0x0C, 0x00, 0xB4});
    send({0x0F, uint8_t(bit >> 8), uint8_t(bit), 0x01});
    EXPECT_EQ(model_->mask(), bit) << "the mask high byte first";
    EXPECT_EQ(model_->timer(), 180) << "the ticks high byte first";
    const bytes reply = ask({0x2A}, 2);
    ASSERT_EQ(reply.size(), 2u);
    const uint16_t count = usbebbla_unit::id_count(r.ohms);
    EXPECT_EQ(reply, (bytes{uint8_t(count), uint8_t(count >> 8)})) << "low byte first";
    EXPECT_EQ(type_of(reply), r.type);
  }
  EXPECT_EQ(usbebbla_unit::id_channel(1), 7);
  EXPECT_EQ(usbebbla_unit::id_channel(2), 2);
  EXPECT_EQ(usbebbla_unit::id_channel(3), 4);
  // A measuring channel reads its pattern: hardware channel 8 (0x0080) gives 2401.
  send({0x0F, 0x00, 0x80, 0x01});
  EXPECT_EQ(ask({0x2A}, 2), (bytes{0x61, 0x09}));
  // Hardware channel 16 is the mask's top bit.
  send({0x0F, 0x80, 0x00, 0x01});
  EXPECT_EQ(ask({0x2A}, 2), (bytes{uint8_t(pattern(16, 0)), uint8_t(pattern(16, 0) >> 8)}));
}

TEST_F(UsbEbblaUnit, CapturesBlocksOnItsOwnTriggerAndAnswersTheirEndWithOneZero) {
  plug();
  send({0x0C, 0x00, 0x12});               // 18 ticks
  // 0x0085 has bits 0, 2 and 7 set.
  send({0x0F, 0x00, 0x85, 0x03});         // hardware channels 1, 3 and 8
  // No trigger: complete at once; the fetch gives scans 0 to 3, ascending channels, high byte first.
  EXPECT_EQ(ask({0x0D, 0, 0, 0, 0, 0, 0, 0, 4, 0xFF, 1}, 4), (bytes{0x00}));
  // The fetch counts samples, not bytes: 4 scans of 3 channels are 12 samples, read below as 24
  // bytes.
  send({0x3B, 0x00, 0x0C});
  std::vector<uint16_t> want;
  for (int s = 0; s < 4; ++s)
    for (int ch : {1, 3, 8}) want.push_back(pattern(ch, uint64_t(s)));
  EXPECT_EQ(read(pc::usb_ep_data_in, 24), be(want));

  // Rising through 1000 / 1100 on channel 3 (position 2), pre 5, post 5:
  // channel 3 reads 10 x scan (up to 4000), so it fires at scan 110 and the
  // block starts at 105.
  model_->set_signal([](int ch, uint64_t s) { return uint16_t(ch == 3 ? std::min<uint64_t>(s * 10, 4000) : 100 * ch); });
  EXPECT_EQ(ask({0x0D, 0x03, 0xE8, 0x04, 0x4C, 0x00, 0x05, 0x00, 0x05, 0x01, 0x02}, 4), (bytes{0x00}));
  // 10 scans (5 before the trigger, 5 from it on) of 3 channels are 30 samples, or 60 bytes.
  send({0x3B, 0x00, 0x1E});
  want.clear();
  // Channel 3 runs from 1050 to 1140, and the trigger value 1100 is in the sixth scan, after the
  // five pre-trigger ones.
  for (int s = 105; s < 115; ++s) want.insert(want.end(), {100, uint16_t(s * 10), 800});
  EXPECT_EQ(read(pc::usb_ep_data_in, 60), be(want)) << "the trigger sample is not marked";

  // Falling on the ramp after a rise: never; the block waits. The force on
  // the second OUT pipe completes it from scan 0.
  send({0x0D, 0x00, 0x10, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02});
  EXPECT_TRUE(read(pc::usb_ep_reply_in, 1, 50).empty());
  EXPECT_TRUE(model_->block_pending());
  send({0x00, 0xFF, 0x00}, pc::usb_ep_second_out);
  EXPECT_EQ(read(pc::usb_ep_reply_in, 1), (bytes{0x00}));
  EXPECT_EQ(model_->forced(), 1);
  // Two scans of three channels: channel 3 reads 0 and then 10, which shows that the forced block
  // began at scan 0.
  send({0x3B, 0x00, 0x06});
  EXPECT_EQ(read(pc::usb_ep_data_in, 12), be({100, 0, 800, 100, 10, 800}));

  // Stopped while its answer is pending, on the command pipe: one 0x00 too;
  // a stop with no block pending answers nothing.
  send({0x0D, 0x00, 0x10, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02});
  EXPECT_TRUE(read(pc::usb_ep_reply_in, 1, 50).empty());
  send({0xFF, 0xFF, 0xFF});
  EXPECT_EQ(read(pc::usb_ep_reply_in, 1), (bytes{0x00}));
  send({0xFF, 0xFF, 0xFF}, pc::usb_ep_second_out);
  EXPECT_TRUE(read(pc::usb_ep_reply_in, 1, 50).empty());
  EXPECT_FALSE(model_->block_pending());
  EXPECT_EQ(model_->stopped_blocks(), 2);
}

TEST_F(UsbEbblaUnit, StreamsAt18MHzOverTicksInAscendingChannelOrder) {
  plug();
  send({0x0C, 0x07, 0x08});        // 1800 ticks: 10,000 conversions a second
  // 0x0104 has bits 2 and 8 set. The two channels share the 10,000 conversions, so each is read
  // 5,000 times a second.
  send({0x0F, 0x01, 0x04, 0x02});  // hardware channels 3 and 9
  // The status byte reads 0x03 while idle and 0x01 while streaming.
  EXPECT_EQ(ask({0x1B}, 1), (bytes{0x03}));
  send({0x0A});
  EXPECT_EQ(ask({0x1B}, 1), (bytes{0x01}));
  clock_.advance(100);  // 1000 conversions due
  std::vector<uint16_t> want;
  // Even conversions belong to channel 3 and odd ones to channel 9; both of a pair share scan k /
  // 2.
  for (int k = 0; k < 1000; ++k) want.push_back(pattern(k % 2 ? 9 : 3, uint64_t(k / 2)));
  EXPECT_EQ(read(pc::usb_ep_data_in, 2000, 0), be(want));
  EXPECT_TRUE(read(pc::usb_ep_data_in, 20, 0).empty()) << "no conversion ahead of its time";
  // One more millisecond makes 10 conversions due, which is 20 bytes.
  clock_.advance(1);
  EXPECT_EQ(read(pc::usb_ep_data_in, 20, 0).size(), 20u);
  EXPECT_EQ(model_->values_streamed(), 1010u);
  send({0x1A});
  EXPECT_EQ(ask({0x1B}, 1), (bytes{0x03}));
  clock_.advance(100);
  EXPECT_TRUE(read(pc::usb_ep_data_in, 20, 0).empty());
}

TEST_F(UsbEbblaUnit, RecordsItsOutputsAndAnswersItsInputsByteForByte) {
  plug();
  // The inputs and counts must be set before the commands run, since the replies in the table
  // depend on them.
  model_->set_input(3, true);
  model_->set_pulse_count(1, 0x0102);
  model_->set_pulse_count(2, 0xBEEF);
  struct row {
    bytes command;
    bytes reply;
  };
  const row rows[] = {
      {{0x4B, 0x01}, {}},         {{0x4C, 0x00}, {}},      {{0x55, 0x01}, {}},        {{0x57, 0x01}, {}},
      {{0x4D, 0x03, 0xE8, 0x00, 0xFA}, {}},                {{0x4E, 0x00, 0x64, 0x00, 0x32}, {}},
      {{0x4F, 0x01}, {0x00}},     {{0x50, 0x00}, {0x00}},  {{0x56, 0x01}, {0x01}},    {{0x58, 0x00}, {0x00}},
      {{0x51, 0x01}, {}},         {{0x53, 0x00}, {}},      {{0x52}, {0x01, 0x02}},    {{0x54}, {0xBE, 0xEF}},
      {{0x5B}, {}},               {{0x59, 0xFF, 0x00, 0x10, 0x00, 0x20, 0x00}, {}},
      {{0x43, 0x00, 0x1E, 0x02, 0x08, 0x00, 0x07, 0xFF}, {}},
      {{0x48, 0x07, 0xFB}, {}},   {{0x3E, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x47}, {}},
      {{0x5C, 0x00}, {}},         {{0x5D, 0x00}, {}},
  };
  std::vector<bytes> sent;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(r.command[0]));
    sent.push_back(r.command);
    // Two bytes are asked for even where one or none is due, so a surplus byte would show. Reading
    // after each command also keeps a stray answer from reaching the next row.
    EXPECT_EQ(ask(r.command, 2), r.reply);
  }
  // The log must match in content and order, so this comes before the 0x5A sent at the end.
  EXPECT_EQ(model_->commands(), sent);
  EXPECT_EQ(model_->output(1), 1);
  EXPECT_EQ(model_->output(2), 0);
  EXPECT_EQ(model_->output(3), 1);
  EXPECT_EQ(model_->output(4), 1);
  EXPECT_EQ(model_->pwm(1).period, 1000);
  EXPECT_EQ(model_->pwm(1).on_time, 250);
  EXPECT_EQ(model_->pwm(2).period, 100);
  EXPECT_EQ(model_->pwm(2).on_time, 50);
  EXPECT_EQ(model_->pull_up(1), 1);
  EXPECT_EQ(model_->pull_up(2), 0);
  EXPECT_EQ(model_->pulse_start(1), 1);
  EXPECT_EQ(model_->pulse_start(2), 0);
  EXPECT_TRUE(model_->rgb_enabled());
  // Colours sit at bytes 1, 3 and 5 of the command; the zeros between them are skipped.
  EXPECT_EQ(model_->rgb(), (std::array<uint8_t, 3>{255, 16, 32}));
  const auto g = model_->sig_gen();
  // Start 0x001E is point 30, and two points follow. Point 29 must keep its initial zero.
  EXPECT_EQ(g.points[30], 2048);
  EXPECT_EQ(g.points[31], 2047);
  EXPECT_EQ(g.points[29], 0);
  EXPECT_EQ(g.offset, 2043);
  EXPECT_EQ(g.length, 1000);
  EXPECT_EQ(g.prescaler, 0);
  // Prescaler 0 and divider 71 give 72 MHz / (1 x 72), one million points a second, so 1000 points
  // last 1 ms.
  EXPECT_EQ(g.divider, 71);
  EXPECT_EQ(g.runs, 1);
  EXPECT_EQ(model_->claims(), 1);
  EXPECT_EQ(model_->releases(), 1);
  send({0x5A});
  EXPECT_FALSE(model_->rgb_enabled());
}

TEST_F(UsbEbblaUnit, FallsSilentAndLeavesTheBus) {
  plug();
  // Only the reply pipe is silenced, so the command itself must still go through.
  unit_->silence(pc::usb_ep_reply_in, true);
  EXPECT_TRUE(ask({0x2A}, 2).empty());
  unit_->silence(pc::usb_ep_reply_in, false);
  EXPECT_EQ(ask({0x2A}, 2).size(), 2u) << "the held answer arrives once the pipe speaks again";
  bus_->detach(unit_);
  uint8_t cmd = 0x2A;
  uint32_t moved = 0;
  // Calls transfer directly because send() insists on success, while a handle to a detached unit
  // must report gone.
  EXPECT_EQ(dev_->transfer(pc::usb_ep_command_out, &cmd, 1, 100, moved), pu::result::gone);
}

TEST_F(UsbEbblaUnit, ASimulationLineAttachesOneWithItsSensorsAndRecord) {
  sim::usb::sim_plan plan;
  std::string error;
  // There are only three sockets, so sensor4 is refused, as is an eeprom value the parser does not
  // know.
  EXPECT_FALSE(sim::usb::parse_sim_text("usb e pid=0x1014 model=usbebbla sensor4=10\n", plan, error));
  EXPECT_FALSE(sim::usb::parse_sim_text("usb e pid=0x1014 model=usbebbla eeprom=maybe\n", plan, error));
  ASSERT_TRUE(sim::usb::parse_sim_text(
      "usb e pid=0x1014 model=usbebbla serial=EB9/00042 sensor1=330000 sensor3=1000 eeprom=bad version=1.0.0.0\n",
      plan, error))
      << error;
  // The unit comes from the text alone. plug() is not called and model_ stays null, so everything
  // below is checked over the wire.
  auto sim = sim::usb::simulation::start(plan);
  dev_ = open_only();
  ASSERT_TRUE(dev_);
  EXPECT_EQ(ask({0x01}, 8), (bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  const bytes e = ask({0x3D, 0x00, 0x00, 0x40}, 64);
  ASSERT_EQ(e.size(), 64u);
  // Reads up to the first zero byte, which byte 28 supplies after nine characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e[19])), "EB9/00042");
  bytes rest = ask({0x3D, 0x40, 0x00, 0x40}, 64);
  ASSERT_EQ(rest.size(), 64u);
  int sum = 188;
  for (int i = 0; i < 114; ++i) sum += int8_t(i < 64 ? e[size_t(i)] : rest[size_t(i - 64)]);
  // Bytes 50-51 of the second piece are bytes 114-115 of the record.
  EXPECT_NE(rest[50] | rest[51] << 8, sum & 0xFFFF) << "eeprom=bad";
  for (const auto& [socket, type] : {std::pair{1, 10}, std::pair{2, 19}, std::pair{3, 0}}) {
    const uint16_t bit = uint16_t(1u << (usbebbla_unit::id_channel(socket) - 1));
    send({0x0F, uint8_t(bit >> 8), uint8_t(bit), 0x01});
    EXPECT_EQ(type_of(ask({0x2A}, 2)), type) << "socket " << socket;
  }
}

}  // namespace
