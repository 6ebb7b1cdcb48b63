// The parallel-port families behind the adapter: the adapter's commands
// and stream carry the readings of the same register models the LPT ports
// hold, by the adapter codes of each family.
#include "sim/usb/parport_families.h"

#include <gtest/gtest.h>

#include "platform/bytes/bytes.h"
#include "sim/parallel/families/dravo.h"
#include "sim/parallel/families/ebbla.h"
#include "sim/parallel/families/quarn.h"
#include "sim/parallel/families/telva.h"
#include "sim/usb/sim_file.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pu = platform::usb;
namespace pb = platform::bytes;
namespace sp = sim::parallel;
namespace ids = sim::usb::ppadapter_ids;
using sim::usb::ppadapter;
using bytes = std::vector<uint8_t>;

// Drives the adapter with raw firmware command bytes and checks both what comes back and what the
// register model recorded. A test keeps its own pointer to the model, which is how it sets levels
// and reads complaints.
class Behind : public sim::usb::test_bus {
 protected:
  // An adapter with `release` and a family over `model`, opened.
  std::shared_ptr<pu::device> plug(const std::shared_ptr<sp::unit_model>& model, uint16_t release,
                                   uint16_t product = ids::adapter) {
    ppadapter::options o;
    o.product = product;
    o.release = release;
    adapter_ = std::make_shared<ppadapter>(o);
    adapter_->set_family(sim::usb::behind_adapter(model));
    // Tests that loop over rows plug again and again. Without the detach the earlier adapter would
    // stay on the bus, and list[0] below could be that one.
    if (unit_) bus_->detach(unit_);
    unit_ = ppadapter::attach(*bus_, adapter_);
    std::vector<pu::device_entry> list;
    if (bus_->list(list) != pu::result::ok || list.empty()) return nullptr;
    return bus_->open(list[0].id);
  }
  // Works on a copy because transfer wants a writable buffer. A failed ASSERT leaves this helper,
  // not the test that called it.
  static void send(pu::device& d, const bytes& b) {
    bytes copy = b;
    uint32_t moved = 0;
    ASSERT_EQ(d.transfer(ids::command_out, copy.data(), uint32_t(copy.size()), 100, moved), pu::result::ok);
  }
  // The transfer's result is dropped on purpose of the return value: a missing or short reply
  // shows as a vector shorter than `n`, which callers check by size.
  static bytes receive(pu::device& d, uint32_t n) {
    bytes b(n);
    uint32_t moved = 0;
    d.transfer(ids::reply_in, b.data(), n, 50, moved);
    b.resize(moved);
    return b;
  }
  // The stream's bytes over `ms` milliseconds.
  bytes stream(pu::device& d, uint32_t ms) {
    // Time is simulated, so nothing is produced until the clock moves and the adapter is pumped;
    // the read comes last to collect what that made.
    clock_.advance(ms);
    adapter_->pump();
    std::vector<pu::iso_packet> out;
    EXPECT_EQ(d.iso_read(ids::iso_in, 1000, out), pu::result::ok);
    bytes all;
    for (const auto& p : out) all.insert(all.end(), p.data.begin(), p.data.end());
    return all;
  }

  // The Telva firmware's command block.
  static bytes telva(uint8_t command, uint8_t variant, uint16_t divider, uint8_t outputs, const bytes& codes) {
    // The block has a fixed 28 bytes with the codes from byte 6 on, so `codes` may hold 22 at
    // most. The variant travels as one less than its number: 3 goes out as 2.
    bytes b(28, 0);
    b[0] = command;
    b[1] = uint8_t(variant - 1);
    pb::put_u16(&b[2], divider);
    b[4] = outputs;
    b[5] = uint8_t(codes.size());
    std::copy(codes.begin(), codes.end(), b.begin() + 6);
    return b;
  }
  // The one unit of a started simulation, opened (nullptr when there is not one).
  static std::shared_ptr<pu::device> open_one(sim::usb::simulation& sim) {
    // Demanding exactly one entry makes a leftover or missing unit fail the caller's ASSERT
    // instead of opening the wrong device.
    std::vector<pu::device_entry> list;
    if (sim.the_bus()->list(list) != pu::result::ok || list.size() != 1) return nullptr;
    return sim.the_bus()->open(list[0].id);
  }
  // A Telva single conversion's reading.
  int telva_single(pu::device& d, uint8_t code, uint8_t outputs = 0, uint8_t variant = 3) {
    send(d, telva(2, variant, 0, outputs, {code}));
    // Seven bits of the reading sit above bit 0 in each of two bytes, low part first: 2816 is 22 x
    // 128 + 0. The largest value is 127 x 128 + 127 = 0x3FFF, so -1 cannot be mistaken for a
    // reading.
    const bytes r = receive(d, 10);
    if (r.size() != 10) return -1;
    return (r[2] >> 1) * 128 + (r[1] >> 1);
  }

  // Kept beside the bus attachment so that stream can pump the adapter directly.
  std::shared_ptr<ppadapter> adapter_;
  std::shared_ptr<sim::usb::unit> unit_;
};

TEST_F(Behind, TelvaSinglesReadTheChannelsTheAdapterCodesName) {
  struct row {
    sp::telva_variant v;
    uint8_t code;
    int reading;
    bool complaint;
  };
  // Ordinary channels read their number times a step: 256 on the 12-bit variants (11 x 256 =
  // 2816), 64 on the 10-bit one (3 x 64 = 192) and 40 on the Tesca (22 x 40 = 880). Channels 12
  // and 14 have levels of their own. The same code can name different channels: 0x20 is 9 on one
  // variant and 3 on another.
  const row rows[] = {
      {sp::telva_variant::twelve_bit_second, 0xA0, 256, false},   // channel 1
      {sp::telva_variant::twelve_bit_second, 0x00, 2816, false},  // 11
      {sp::telva_variant::twelve_bit_second, 0xB0, 2048, false},  // 12
      {sp::telva_variant::twelve_bit_second, 0xD0, 4095, false},  // 14
      {sp::telva_variant::twelve_bit_first, 0xD0, 4092, false},
      {sp::telva_variant::twelve_bit_first, 0x20, 2304, false},   // 9
      {sp::telva_variant::ten_bit, 0x20, 192, false},             // 3
      {sp::telva_variant::ten_bit, 0xB0, 512, false},             // 12
      {sp::telva_variant::ten_bit, 0xE0, 0x3FFF, true},           // no channel
      {sp::telva_variant::tesca, 0x91, 240, false},               // 6
      {sp::telva_variant::tesca, 0x21, 880, false},               // 22
      {sp::telva_variant::tesca, 0xB0, 0x3FFF, true},
  };
  for (const row& r : rows) {
    // A fresh model for every row, because complaints pile up in the model and would spoil the
    // check of the rows after.
    auto m = std::make_shared<sp::telva_unit>(r.v);
    auto d = plug(m, r.v == sp::telva_variant::tesca ? ids::tesca : ids::telva);
    ASSERT_TRUE(d);
    EXPECT_EQ(telva_single(*d, r.code), r.reading) << int(r.v) << " " << int(r.code);
    EXPECT_EQ(!m->complaints().empty(), r.complaint) << int(r.v) << " " << int(r.code);
  }
}

TEST_F(Behind, TelvaOutputByteSetsTheUnitsOutputsAndLevelsMoveTheDetection) {
  auto m = std::make_shared<sp::telva_unit>(sp::telva_variant::twelve_bit_first);
  auto d = plug(m, ids::telva);
  ASSERT_TRUE(d);
  // Ending on 0x00 after 0x03 shows that a clear bit switches an output off, not just that a set
  // bit switches it on.
  for (uint8_t outputs : {0x01, 0x02, 0x03, 0x00}) {
    telva_single(*d, 0xA0, outputs);
    EXPECT_EQ(m->output1(), (outputs & 1) != 0);
    EXPECT_EQ(m->output2(), (outputs & 2) != 0);
  }
  m->set_level(12, 2041);
  m->set_level(14, 4091);
  EXPECT_EQ(telva_single(*d, 0xB0), 2041);
  EXPECT_EQ(telva_single(*d, 0xD0), 4091);
  // A silent unit reads all ones, the same 0x3FFF that a code without a channel gives.
  m->set_answering(false);
  EXPECT_EQ(telva_single(*d, 0xB0), 0x3FFF);
}

TEST_F(Behind, TelvaStreamCarriesTheModelsRampSlotBySlot) {
  auto m = std::make_shared<sp::telva_unit>();
  m->set_ramp(1);
  auto d = plug(m, ids::telva);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->iso_start(ids::iso_in, ids::telva_stride, ids::telva_frames), pu::result::ok);
  // 4 MHz / 400: ten conversions a millisecond over the two channels 1 and 12.
  send(*d, telva(1, 3, 65536 - 400, 0, {0xA0, 0xB0}));
  const bytes all = stream(*d, 3);
  // Ten conversions a millisecond over 3 ms make 30, at three bytes each.
  ASSERT_EQ(all.size(), 30u * 3);
  std::vector<int> slot0, slot1;
  uint8_t earlier = 0, last = 0;
  for (uint8_t b : all) {
    // Bit 0 marks the first two bytes of a conversion: the slot, then the low seven bits. The
    // unmarked third byte carries the high bits and completes it. A reading of 2049 ends in the
    // bytes 3 and 32, that is 1 + 16 x 128.
    if (b & 1) {
      earlier = last;
      last = b;
      continue;
    }
    const int v = (b >> 1) * 128 + (last >> 1);
    ((earlier >> 1) == 0 ? slot0 : slot1).push_back(v);
  }
  ASSERT_EQ(slot0.size(), 15u);
  ASSERT_EQ(slot1.size(), 15u);
  // The ramp follows the conversions of its own channel, so both slots climb by 1 and not by 2
  // although they alternate in the stream.
  for (int k = 0; k < 15; ++k) {
    EXPECT_EQ(slot0[size_t(k)], 256 + k);
    EXPECT_EQ(slot1[size_t(k)], 2048 + k);
  }
  EXPECT_EQ(m->conversions(1), 15u);
}

TEST_F(Behind, AUsbTelvaUnitTakesTheTwelveBitCodesAndItsTenBitVariantFourCounts) {
  struct row {
    sp::telva_variant v;
    uint8_t code;
    int first, second;  // two singles of the channel
  };
  // The 10-bit unit's readings go out times four, which puts channel 1 at 64 x 4 = 256, level with
  // the 12-bit unit. The second single tells them apart: 257 against an unchanged 256.
  const row rows[] = {
      {sp::telva_variant::ten_bit, 0xA0, 64 * 4 + 0, 64 * 4 + 1},     // channel 1, low bits noise
      {sp::telva_variant::ten_bit, 0xB0, 512 * 4 + 0, 512 * 4 + 1},   // 12
      {sp::telva_variant::twelve_bit_first, 0xA0, 256, 256},
  };
  for (const row& r : rows) {
    auto m = std::make_shared<sp::telva_unit>(r.v);
    m->set_usb(true);
    auto d = plug(m, ids::usb_unit, ids::usb_telva);
    ASSERT_TRUE(d);
    // Two separate statements fix the order of the conversions, on which the low bits depend.
    EXPECT_EQ(telva_single(*d, r.code, 0, 1), r.first);
    EXPECT_EQ(telva_single(*d, r.code, 0, 1), r.second);
    EXPECT_TRUE(m->complaints().empty());
  }
}

TEST_F(Behind, OneModelKeepsItsCountsOnThePortAndBehindTheAdapter) {
  // The signal counts every conversion of a channel, wherever it was made.
  auto m = std::make_shared<sp::telva_unit>();
  m->set_ramp(10);
  auto d = plug(m, ids::telva);
  ASSERT_TRUE(d);
  // The first conversion gets the bare level and the ramp's step of 10 shows from the second on.
  EXPECT_EQ(telva_single(*d, 0xA0), 256);
  EXPECT_EQ(telva_single(*d, 0xA0), 266);
  EXPECT_EQ(m->conversions(1), 2u);
}

// The Dravo firmware's 5-byte command: a single conversion's two values
// (A, B) as the driver stores them, 2048 minus each.
std::pair<int, int> dravo_single(pu::device& d, uint8_t range, bool accessory) {
  // Byte 2 selects the work: 4 is a single conversion, with 8 added for the accessory mode. The
  // tests below use 16 to identify and 2 to stream.
  bytes cmd = {1, range, uint8_t(accessory ? 12 : 4), 0, 0};
  uint32_t moved = 0;
  EXPECT_EQ(d.transfer(ids::command_out, cmd.data(), 5, 100, moved), pu::result::ok);
  bytes r(10);
  d.transfer(ids::reply_in, r.data(), 10, 50, moved);
  if (moved != 10) return {-1, -1};
  return {2048 - pb::get_i16(&r[0]), 2048 - pb::get_i16(&r[2])};
}

TEST_F(Behind, DravoIdentifiesItsAccessoryAndReadsOnTheRangesOfTheCommand) {
  for (bool accessory : {false, true}) {
    auto m = std::make_shared<sp::dravo_unit>(accessory);
    auto d = plug(m, ids::dravo);
    ASSERT_TRUE(d);
    send(*d, {1, 0x00, 16, 0, 0});
    const bytes id = receive(*d, 10);
    ASSERT_EQ(id.size(), 10u);
    EXPECT_EQ(id[0], accessory ? 1 : 0);
    // +1000 mV on A and -500 mV on B: on 5000 mV, then 1000 mV each.
    EXPECT_EQ(dravo_single(*d, 0x00, accessory), std::make_pair(2458, 1843));
    // On 5000 mV, A is 2048 + 2048 x 1000 / 5000 = 2458 rounded, and B is 2048 - 205 = 1843. On
    // 1000 mV, A would be 4096 and stops at 4095, while B is 2048 - 1024.
    EXPECT_EQ(dravo_single(*d, 0xAC, accessory), std::make_pair(4095, 1024));
    EXPECT_EQ(m->range_byte(), 0xAC);
    EXPECT_EQ(m->range_mv(1), 1000u);
    // Checked before the wrong mode is tried, so the two complaints counted below can come from
    // nothing else.
    EXPECT_TRUE(m->complaints().empty());
    // The other accessory mode is not this unit's.
    dravo_single(*d, 0x00, !accessory);
    EXPECT_EQ(m->complaints().size(), 2u);  // one for each channel
  }
}

TEST_F(Behind, DravoStreamCarriesBothChannelsLevels) {
  auto m = std::make_shared<sp::dravo_unit>();
  m->set_level(0, 3000);
  m->set_level(1, 100);
  auto d = plug(m, ids::dravo);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->iso_start(ids::iso_in, ids::dravo_stride, ids::dravo_frames), pu::result::ok);
  // 4 MHz / 4000: one point of both channels a millisecond.
  send(*d, {1, 0x00, 2, uint8_t((65536 - 4000) & 0xFF), uint8_t((65536 - 4000) >> 8)});
  const bytes all = stream(*d, 4);
  // One point a millisecond for 4 ms, with two bytes for each of the two channels.
  ASSERT_EQ(all.size(), 16u);
  // The 12-bit value is signed. Shifting it left by 4 puts bit 11 in the sign bit of an int16_t,
  // and shifting back extends it: 3000 travels as 2048 - 3000 = -952, which is 0xC48, and would
  // read as 3144 without this.
  for (size_t i = 0; i < all.size(); i += 4) {
    // Two bytes a reading: low seven bits in the marker, bits 7-11 in the
    // data byte (plus 64 for B); the value is 2048 - reading.
    const int a = int16_t(uint16_t(((all[i] >> 1) | ((all[i + 1] >> 1) & 0x1F) << 7) << 4)) >> 4;
    // For B the mask 0x1F also drops the added 64, which sits at bit 5 after the shift. 2048 - 100
    // = 1948 arrives as 28 + 15 x 128.
    const int b = int16_t(uint16_t(((all[i + 2] >> 1) | ((all[i + 3] >> 1) & 0x1F) << 7) << 4)) >> 4;
    EXPECT_EQ(2048 - a, 3000);
    EXPECT_EQ(2048 - b, 100);
    EXPECT_GE(all[i + 3], 64);
  }
}

TEST_F(Behind, QuarnStreamsItsReadingsInTheFirmwaresBytes) {
  struct row {
    uint16_t model;
    uint16_t release;
    uint16_t product;
    bool complaint;
  };
  // The last row puts a 12-bit model under the 8-bit firmware. It still streams, but with
  // complaints.
  const row rows[] = {
      {10, ids::quarn8, ids::adapter, false},
      {42, ids::quarn12, ids::adapter, false},
      {40, ids::usb_unit, ids::usb_quarn, false},
      {12, ids::quarn8, ids::adapter, true},
  };
  for (const row& r : rows) {
    auto m = std::make_shared<sp::quarn_unit>(r.model);
    m->set_ramp(7);
    auto d = plug(m, r.release, r.product);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->iso_start(ids::iso_in, ids::quarn_stride, ids::quarn_frames), pu::result::ok);
    // 4 MHz / 2000: two readings a millisecond.
    send(*d, {1, uint8_t((65536 - 2000) & 0xFF), uint8_t((65536 - 2000) >> 8)});
    const bytes all = stream(*d, 3);
    std::vector<int> readings;
    // The 12-bit firmware splits a reading into two seven-bit halves, low first and both above bit
    // 0: 3000 is 56 + 23 x 128. The 8-bit ones send one plain byte a reading.
    if (r.release == ids::quarn12) {
      for (size_t i = 0; i + 1 < all.size(); i += 2) readings.push_back((all[i] >> 1) | (all[i + 1] >> 1) << 7);
    } else {
      readings.assign(all.begin(), all.end());
    }
    ASSERT_EQ(readings.size(), 6u) << r.model;
    const int full = r.release == ids::quarn12 ? 4095 : 255;
    const int start = r.model == 12 || r.model == 42 ? 3000 : 200;
    for (int k = 0; k < 6; ++k) {
      // The ramp wraps at the model's own full scale, and then the firmware's width caps it. Model
      // 12 starts at 3000, so all six of its readings under the 8-bit firmware are 255.
      const int own = (start + 7 * k) % ((r.model == 12 || r.model == 42 ? 4095 : 255) + 1);
      EXPECT_EQ(readings[size_t(k)], std::min(own, full)) << r.model << " " << k;
    }
    EXPECT_EQ(!m->complaints().empty(), r.complaint) << r.model;
  }
}

TEST_F(Behind, EbblaSinglesReadItsChannelsAndCarryItsOutputs) {
  auto m = std::make_shared<sp::ebbla_unit>();
  m->plug_sensor(2, 150);
  auto d = plug(m, ids::telva);
  ASSERT_TRUE(d);
  struct row {
    uint8_t code;
    int reading;
  };
  const row rows[] = {{0x70, 400}, {0x00, 2800}, {0x50, 1000}, {0x40, 4095}, {0x20, 2457},
                      {0xB0, 2047}, {0xC0, 1024}, {0xD0, 3071}, {0xE0, 0x3FFF}};
  // Variant 2 puts 1 in byte 1, as this unit wants. All rows share one model, so the single
  // complaint counted after the loop covers the other eight codes too.
  for (const row& r : rows) EXPECT_EQ(telva_single(*d, r.code, 0, 2), r.reading) << int(r.code);
  ASSERT_EQ(m->complaints().size(), 1u);  // 0xE0 is no adapter code
  for (uint8_t outputs : {0x01, 0x02, 0x03, 0x00}) {
    telva_single(*d, 0xA0, outputs, 2);
    EXPECT_EQ(m->digital_output(), (outputs & 1) != 0);
    EXPECT_EQ(m->led(), (outputs & 2) != 0);
  }
  // Drops the complaint about 0xE0 so that the next count shows the wrong byte 1 alone.
  m->clear_complaints();
  telva_single(*d, 0xB0, 0, 3);  // byte 1 is always 1
  EXPECT_EQ(m->complaints().size(), 1u);
}

TEST_F(Behind, UsbLinesNameAFamilyWithItsWords) {
  sim::usb::sim_plan plan;
  std::string error;
  ASSERT_TRUE(sim::usb::parse_sim_text(
      "usb ql1 pid=0x0100 rel=0x1002 model=ppadapter family=telva variant=111 ch3=700\n", plan, error))
      << error;
  ASSERT_EQ(plan.units.size(), 1u);
  EXPECT_EQ(plan.units[0].family, "telva");
  {
    // The inner block ends this simulation before the loop below starts others.
    auto sim = sim::usb::simulation::start(plan);
    auto d = open_one(*sim);
    ASSERT_TRUE(d);
    // The word ch3=700 replaces the 192 that channel 3 reads by default.
    EXPECT_EQ(telva_single(*d, 0x20), 700);  // 10-bit channel 3
  }
  // The USB Telva unit's line: a USB unit whose stored block names its variant.
  for (const char* variant : {"111", "113"}) {
    ASSERT_TRUE(sim::usb::parse_sim_text(
        std::string("usb t pid=0x1002 rel=1 model=ppadapter family=telva variant=") + variant + "\n", plan, error))
        << error;
    auto sim = sim::usb::simulation::start(plan);
    auto d = open_one(*sim);
    ASSERT_TRUE(d);
    // Command 4 fetches the unit's stored block of 64 bytes; bit 0 of byte 11 is set for the
    // 12-bit variant.
    send(*d, {4});
    const bytes block = receive(*d, 64);
    ASSERT_EQ(block.size(), 64u);
    EXPECT_EQ(block[11] & 1, std::string(variant) == "113" ? 1 : 0);
    EXPECT_EQ(telva_single(*d, 0xB0, 0, 1), 2048);  // the reference: 2048, or 512 x 4 + 0
    // The first reading is 2048 for both variants, so this second one is what proves the variant
    // was taken: the 10-bit unit's low bits have moved on by 1.
    EXPECT_EQ(telva_single(*d, 0xB0, 0, 1), std::string(variant) == "113" ? 2048 : 2049);
  }
  struct bad {
    const char* text;
    const char* reason;
  };
  // The lines fail at different points: an unknown family, a bad word for a known one, a family on
  // a model that takes none, and a word the adapter does not know.
  const bad rows[] = {
      {"usb q pid=0x0100 model=ppadapter family=nothing\n", "no parallel unit model named nothing"},
      {"usb q pid=0x0100 model=ppadapter family=telva variant=5\n", "variant is 111, 112, 113 or 22: 5"},
      {"usb q pid=0x0100 model=plain family=telva\n", "family= needs model=ppadapter"},
      {"usb q pid=0x0100 model=ppadapter speed=3\n", "not understood: speed=3"},
  };
  for (const bad& r : rows) {
    EXPECT_FALSE(sim::usb::parse_sim_text(r.text, plan, error)) << r.text;
    // Looks for the reason inside the message, which leaves the parser free to put other text
    // around it.
    EXPECT_NE(error.find(r.reason), std::string::npos) << r.text << " -> " << error;
  }
}

}  // namespace
