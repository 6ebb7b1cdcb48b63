// The Telva and Tesca register models, driven through the port kernel
// driver's requests: channel codes, the late readings, the detection
// channels, settling and output bytes, the registers, faults, and their
// simulation-file lines.
#include "sim/parallel/families/telva.h"

#include <gtest/gtest.h>

#include "sim/parallel/families/families.h"
#include "sim/parallel/families/test_rig.h"
#include "sim/parallel/sim_file.h"

namespace {

namespace sp = sim::parallel;
namespace pp = platform::parport;
namespace pb = platform::bytes;
using sp::telva_variant;
using sp::testing::lpt_rig;

constexpr uint32_t A = pp::IOCTL_PORT_CONVERT_TELVA_A, B = pp::IOCTL_PORT_CONVERT_TELVA_B,
                   E = pp::IOCTL_PORT_CONVERT_EBBLA, T = pp::IOCTL_PORT_CONVERT_TESCA;

// A reading as the driver takes one: the same request twice, the second
// reply (the first only selects the channel).
uint16_t read_channel(lpt_rig& rig, uint32_t request, uint8_t code) {
  rig.convert(request, code);
  return rig.convert(request, code);
}

TEST(TelvaModel, EachVariantReadsItsChannelsByItsOwnRequestAndCodeTable) {
  struct row {
    telva_variant v;
    uint32_t request;
    uint8_t code;
    uint16_t reading;
    bool complaint;
  };
  // Readings follow from the position of the code: 0xE0 is fourth in its table and reads 4 x 256 =
  // 1024, 0x20 is third in the 10-bit table and reads 3 x 64 = 192, and the ninth Tesca code reads
  // 9 x 40 = 360.
  const row rows[] = {
      {telva_variant::twelve_bit_second, A, 0x50, 256, false},    // channel 1
      {telva_variant::twelve_bit_second, A, 0xE0, 1024, false},   // channel 4
      {telva_variant::twelve_bit_second, A, 0x00, 2816, false},   // channel 11
      {telva_variant::twelve_bit_second, A, 0xD0, 2048, false},   // 12: the reference
      {telva_variant::twelve_bit_second, A, 0x30, 3328, false},   // 13
      {telva_variant::twelve_bit_second, A, 0xB0, 4095, false},   // 14
      {telva_variant::twelve_bit_second, E, 0x50, 0xFFFF, true},  // not its request
      {telva_variant::twelve_bit_second, A, 0x55, 0xFFFF, true},  // no such code
      {telva_variant::twelve_bit_first, E, 0x90, 512, false},     // channel 2
      {telva_variant::twelve_bit_first, A, 0xB0, 4092, false},    // 14 by the detection request
      {telva_variant::twelve_bit_first, A, 0xD0, 2048, false},    // 12 by the detection request
      {telva_variant::twelve_bit_first, A, 0x90, 0xFFFF, true},   // channel 2 only by its own
      {telva_variant::ten_bit, B, 0x20, 192, false},              // channel 3
      {telva_variant::ten_bit, B, 0x58, 1023, false},             // 14
      {telva_variant::ten_bit, A, 0xD0, 512, false},              // 12 by the detection request
      {telva_variant::ten_bit, A, 0xB0, 1023, false},             // 14 by the detection request
      {telva_variant::ten_bit, A, 0x50, 0xFFFF, true},
      {telva_variant::tesca, T, 0x02, 40, false},                 // channel 1 (12 shares its code)
      {telva_variant::tesca, T, 0x0E, 360, false},                // channel 9
      {telva_variant::tesca, T, 0x04, 120, false},                // channel 3 (22 shares it)
      {telva_variant::tesca, T, 0x0D, 0xFFFF, true},              // only past the 22 channels
      {telva_variant::tesca, A, 0xD0, 0xFFFF, true},              // a Tesca is not detected
      {telva_variant::twelve_bit_second, pp::IOCTL_PORT_CONVERT_DRAVO, 0x1F, 0xFFFF, true},
  };
  for (const row& r : rows) {
    // Each row gets a fresh unit, so neither complaints nor a remembered previous channel carry
    // over.
    auto m = std::make_shared<sp::telva_unit>(r.v);
    lpt_rig rig(m);
    EXPECT_EQ(read_channel(rig, r.request, r.code), r.reading) << int(r.v) << " code " << int(r.code);
    EXPECT_EQ(!m->complaints().empty(), r.complaint) << int(r.v) << " code " << int(r.code);
  }
}

TEST(TelvaModel, AReadingAnswersThePreviousRequest) {
  auto m = std::make_shared<sp::telva_unit>();
  lpt_rig rig(m);
  EXPECT_EQ(rig.convert(A, 0x50), 0);           // nothing before it
  EXPECT_EQ(rig.convert(A, 0x90, 0, 0x08), 256);  // channel 1's
  EXPECT_EQ(rig.convert(A, 0x10, 0, 0x08), 512);  // channel 2's
  // Channel 3 is requested again only to fetch its reading, so this extra conversion counts for
  // channel 3 too: two there, four in all. The reading it starts is never collected.
  EXPECT_EQ(rig.convert(A, 0x10, 0, 0x08), 768);  // channel 3's
  EXPECT_EQ(m->conversions(), 4u);
  EXPECT_EQ(m->conversions(3), 2u);
  EXPECT_TRUE(m->complaints().empty());
}

TEST(TelvaModel, DetectionChannelsTakeTheLevelsATestGivesThem) {
  // Both sides of the bands the driver's detection draws: channel 12 in
  // 2042..2054, channel 14 above 4094 or above 4090.
  const uint16_t twelve[] = {2041, 2042, 2054, 2055};
  const uint16_t fourteen[] = {4090, 4091, 4094, 4095};
  // All 48 combinations must read back exactly as set, even on the 10-bit variant, where these
  // levels lie above its full scale of 1023.
  for (telva_variant v : {telva_variant::ten_bit, telva_variant::twelve_bit_first, telva_variant::twelve_bit_second}) {
    for (uint16_t c12 : twelve) {
      for (uint16_t c14 : fourteen) {
        auto m = std::make_shared<sp::telva_unit>(v);
        m->set_level(12, c12);
        m->set_level(14, c14);
        lpt_rig rig(m);
        EXPECT_EQ(read_channel(rig, A, 0xD0), c12);
        // Selecting channel 14 returns one more reading of channel 12, so the settling byte is
        // still 12's. The next request then carries 14's entry, 0x08.
        EXPECT_EQ(rig.convert(A, 0xB0, 0, 0x10), c12);  // 12's settling, then 14 selected
        EXPECT_EQ(rig.convert(A, 0xB0, 0, 0x08), c14);
        EXPECT_TRUE(m->complaints().empty()) << m->complaints()[0];
      }
    }
  }
}

TEST(TelvaModel, ASequenceGivesEachConversionOfAChannelItsNextReading) {
  // Nine readings of channel 12 whose sixth smallest is 2042 and whose
  // median is not.
  const std::vector<uint16_t> nine = {2060, 2030, 2042, 2100, 2035, 2041, 2043, 2044, 2090};
  auto m = std::make_shared<sp::telva_unit>();
  m->set_sequence(12, nine);
  lpt_rig rig(m);
  // Starts the first sequence reading; its own reply belongs to no earlier conversion and is
  // ignored.
  rig.convert(A, 0xD0);
  // Two passes over the nine values show that the sequence starts again from its first value after
  // the last.
  for (size_t k = 0; k < 2 * nine.size(); ++k)
    EXPECT_EQ(rig.convert(A, 0xD0, 0, 0x10), nine[k % nine.size()]) << k;
  // An empty sequence removes the old one and channel 12 falls back to its default of 2048. The
  // reply after it still carries a sequence value, so it is dropped.
  m->set_sequence(12, {});
  rig.convert(A, 0xD0, 0, 0x10);
  EXPECT_EQ(rig.convert(A, 0xD0, 0, 0x10), 2048);

  // The same from a simulation-file word.
  std::string error;
  auto w = sp::make_unit_model("telva", {"ch12=5,6,7"}, error);
  ASSERT_TRUE(w) << error;
  lpt_rig rig2(w);
  rig2.convert(A, 0xD0);
  // The fourth reply is 5 again, so a sequence given in a file word repeats as well.
  for (uint16_t v : {5, 6, 7, 5}) EXPECT_EQ(rig2.convert(A, 0xD0, 0, 0x10), v);
  // An empty element is refused both between two commas and after a trailing one.
  EXPECT_FALSE(sp::make_unit_model("telva", {"ch12=5,,7"}, error));
  EXPECT_FALSE(sp::make_unit_model("telva", {"ch12=5,"}, error));
}

TEST(TelvaModel, TheSettlingByteMustBeThePreviousChannelsEntry) {
  struct row {
    uint8_t first_code;  // the channel converted first
    uint8_t settling;    // sent with the next conversion
    bool complaint;
  };
  const row rows[] = {
      {0x50, 0x08, false},  // channel 1: 08
      {0x50, 0x10, true},
      {0xA0, 0x10, false},  // channel 6: 10
      {0xA0, 0x08, true},
      {0xD0, 0x10, false},  // channel 12: 10
      {0xB0, 0x08, false},  // channel 14: 08
      {0xB0, 0x00, false},  // 0: no previous conversion known
      {0xB0, 0x04, true},
  };
  for (const row& r : rows) {
    auto m = std::make_shared<sp::telva_unit>();
    lpt_rig rig(m);
    rig.convert(A, r.first_code, 0, 0x33);  // the first conversion's byte is not looked at
    // The settling byte here is judged by first_code, not by the code sent with it. Code 0x50 is
    // valid for this unit, so a settling mismatch is the only complaint that can arise.
    rig.convert(A, 0x50, 0, r.settling);
    EXPECT_EQ(m->complaints().size(), r.complaint ? 1u : 0u) << int(r.first_code) << " " << int(r.settling);
  }
  // On the Tesca channels 1 and 12 share code 02: either's entry fits.
  for (uint8_t settling : {0x08, 0x10}) {
    auto m = std::make_shared<sp::telva_unit>(telva_variant::tesca);
    lpt_rig rig(m);
    rig.convert(T, 0x02);
    rig.convert(T, 0x0C, 0, settling);
    EXPECT_TRUE(m->complaints().empty()) << int(settling);
  }
}

TEST(TelvaModel, OutputsFollowTheRegistersAndTheConversionsCarryThem) {
  struct row {
    telva_variant v;
    int reg;
    uint8_t value;
    bool out1, out2, complaint;
  };
  // Register 0 is the data register and 2 the control register. On the Tesca, 185 + 1 = 186 has
  // the 64 bit clear, so output 1 stays off and the rest does not match the parameter byte.
  // Control value 4 complains and leaves output 2 off.
  const row rows[] = {
      {telva_variant::twelve_bit_second, 0, 205, true, false, false},
      {telva_variant::twelve_bit_second, 0, 204, false, false, false},
      {telva_variant::twelve_bit_second, 0, 114, false, false, true},  // the 10-bit unit's byte
      {telva_variant::ten_bit, 0, 115, true, false, false},
      {telva_variant::tesca, 0, 185 + 64, true, false, false},
      {telva_variant::tesca, 0, 185 + 1, false, false, true},
      {telva_variant::twelve_bit_first, 2, 0, false, true, false},
      {telva_variant::twelve_bit_first, 2, 1, false, false, false},
      {telva_variant::twelve_bit_first, 2, 4, false, false, true},
  };
  for (const row& r : rows) {
    auto m = std::make_shared<sp::telva_unit>(r.v);
    lpt_rig rig(m);
    rig.write(r.reg, r.value);
    EXPECT_EQ(m->output1(), r.out1) << int(r.v) << " " << int(r.value);
    EXPECT_EQ(m->output2(), r.out2) << int(r.v) << " " << int(r.value);
    EXPECT_EQ(!m->complaints().empty(), r.complaint) << int(r.v) << " " << int(r.value);
  }

  // A conversion's own register writes are not output changes, and its
  // output byte must carry output 1 as it is.
  auto m = std::make_shared<sp::telva_unit>();
  lpt_rig rig(m);
  rig.write(0, 205);
  rig.write(2, 1);
  rig.convert(A, 0x50, 205, 0);
  // Output byte 1 lacks the parameter bits but has the output bit set, and only that bit is
  // compared, so no complaint follows.
  rig.convert(A, 0x50, 1, 0x08);
  EXPECT_TRUE(m->output1());
  EXPECT_FALSE(m->output2());
  EXPECT_TRUE(m->complaints().empty());
  // 204 has bit 0 clear while output 1 is on. The settling byte is right for channel 1, which
  // leaves the output byte as the one complaint.
  rig.convert(A, 0x50, 204, 0x08);
  ASSERT_EQ(m->complaints().size(), 1u);
  EXPECT_NE(m->complaints()[0].find("output byte"), std::string::npos);
}

TEST(TelvaModel, ARampAddsItsStepPerConversionOfTheChannel) {
  auto m = std::make_shared<sp::telva_unit>(telva_variant::ten_bit);
  m->set_ramp(300);
  lpt_rig rig(m);
  rig.convert(B, 0x00);                      // channel 1: 64
  EXPECT_EQ(rig.convert(B, 0x00, 0, 8), 64);   // 364 next
  // The channel 2 request in between does not move channel 1's ramp, which goes on from 364 to 664
  // with its next conversion.
  EXPECT_EQ(rig.convert(B, 0x40, 0, 8), 364);  // channel 2: 128
  EXPECT_EQ(rig.convert(B, 0x00, 0, 8), 128);  // channel 1: 664
  EXPECT_EQ(rig.convert(B, 0x00, 0, 8), 664);  // 964, then 1264 mod 1024
  EXPECT_EQ(rig.convert(B, 0x00, 0, 8), 964);
  // 1264 passes the 10-bit scale and wraps to 240.
  EXPECT_EQ(rig.convert(B, 0x00, 0, 8), 1264 % 1024);
}

TEST(TelvaModel, AUnitThatStopsAnsweringOrIsUnpluggedReadsAllOnes) {
  auto m = std::make_shared<sp::telva_unit>();
  lpt_rig rig(m);
  EXPECT_NE(rig.read(1), 0xFF);
  // A silent unit shows in two places: the register read gives 0xFF and conversions give 0xFFFF.
  m->set_answering(false);
  EXPECT_EQ(rig.read(1), 0xFF);
  rig.convert(A, 0x50);
  EXPECT_EQ(rig.convert(A, 0x50), 0xFFFF);
  m->set_answering(true);
  // The first reply after the unit answers again belongs to a request made while it was silent, so
  // only the second is checked.
  rig.convert(A, 0x50);
  EXPECT_EQ(rig.convert(A, 0x50), 256);
  // With no unit plugged in the port still replies, with all ones. Once the port itself is gone
  // the request fails, which is why ok is checked instead of a reading.
  rig.port().plug(nullptr);
  rig.convert(A, 0x50);
  EXPECT_EQ(rig.convert(A, 0x50), 0xFFFF);
  rig.port().set_gone(true);
  bool ok = true;
  rig.convert(A, 0x50, 0, 0, nullptr, &ok);
  EXPECT_FALSE(ok);
}

TEST(TelvaModel, SimulationFileLinesNameTheVariantAndItsLevels) {
  sp::plan plan;
  std::string error;
  ASSERT_TRUE(sp::parse_sim_text("parallel LPT1 family=telva variant=112 ch12=2041 ramp=0\n"
                                 "at 0 LPT1 silent\n",
                                 plan, error))
      << error;
  ASSERT_EQ(plan.ports.size(), 1u);
  // The plan keeps the unit's words as text in the order of the line; they take effect when the
  // simulation is started.
  EXPECT_EQ(plan.ports[0].options, (std::vector<std::string>{"variant=112", "ch12=2041", "ramp=0"}));
  ASSERT_EQ(plan.events.size(), 1u);
  EXPECT_EQ(plan.events[0].action, "silent");
  {
    auto sim = sp::simulation::start(plan);
    auto port = sim->the_board()->port(1);
    auto m = std::dynamic_pointer_cast<sp::telva_unit>(port->unit());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->variant(), telva_variant::twelve_bit_first);
    EXPECT_EQ(m->level(12), 2041);
    // The silent event runs on the simulation's own schedule, so the test waits for it before
    // looking at answering().
    ASSERT_TRUE(sim->wait_for_events(5000));
    EXPECT_FALSE(m->answering());
    sp::board::uninstall();
  }

  struct bad {
    const char* text;
    const char* reason;
  };
  // Each row fails for its own reason: an unknown variant, a stray word, channel 0 where a Telva
  // starts at 1, a level beyond 16 bits, a ramp that is no number, a Telva option on another unit,
  // and a bad word in an event line.
  const bad rows[] = {
      {"parallel LPT1 unit=telva variant=114\n", "variant is 111, 112, 113 or 22: 114"},
      {"parallel LPT1 unit=tesca loud\n", "not understood: loud"},
      {"parallel LPT1 unit=telva ch0=5\n", "not a channel level: ch0=5"},
      {"parallel LPT1 unit=telva ch3=70000\n", "not a channel level: ch3=70000"},
      {"parallel LPT1 unit=telva ramp=x\n", "not a number in range: ramp=x"},
      {"parallel LPT1 unit=fixed variant=112\n", "not understood: variant=112"},
      {"parallel LPT1 unit=telva\nat 5 LPT1 silent maybe\n", "LPT<n> silent [on|off]"},
  };
  for (const bad& r : rows) {
    EXPECT_FALSE(sp::parse_sim_text(r.text, plan, error)) << r.text;
    // Looks for the reason as part of the message, so any text around it is free to change.
    EXPECT_NE(error.find(r.reason), std::string::npos) << r.text << " -> " << error;
  }
}

TEST(TelvaModel, AFamilyLineSetsTheLateReadingsAndACounterStep) {
  sp::plan plan;
  std::string error;
  ASSERT_TRUE(sp::parse_sim_text("parallel LPT1 unit=tesca frequency=1000000\n", plan, error)) << error;
  auto sim = sp::simulation::start(plan);
  auto port = sim->the_board()->port(1);
  // Device index 0 reaches the unit placed on LPT1, which the board calls port 1.
  const pp::handle h = pp::open(pp::device_name(0));
  // The same buffer carries the request in and the reply out. Going in, byte 2 is the channel
  // code, here the Tesca's channel 9, and byte 4 the settling byte. Coming back, the first four
  // bytes are a counter and the next two the reading.
  uint8_t r[8] = {0x78, 0x03, 0x0E, 0, 0, 0, 0, 0};
  ASSERT_TRUE(pp::io_control(h, T, r, 8, r, 8, nullptr));
  const uint32_t t0 = pb::get_u32(r);
  EXPECT_EQ(pb::get_u16(r + 4), 0);  // the first late reading
  // Byte 4 is now 0x10, the settling entry of channel 9, which the first request named.
  uint8_t s[8] = {0x78, 0x03, 0x0E, 0, 0x10, 0, 0, 0};
  ASSERT_TRUE(pp::io_control(h, T, s, 8, s, 8, nullptr));
  EXPECT_EQ(pb::get_u16(s + 4), 360);
  // The counter advances by conversion_us() times the frequency: 100 us at 1,000,000 ticks a
  // second is 100. The unsigned difference holds even if the counter wraps between the two
  // requests.
  EXPECT_EQ(pb::get_u32(s) - t0, 100u);  // 100 us at 1 MHz
  pp::close(h);
  sp::board::uninstall();
}

}  // namespace
