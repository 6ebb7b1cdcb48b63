// The Pellar unit model through the Pellar kernel driver's device
// "\\.\PELLAR0" of platform/parport: its replies byte for byte against the
// request layouts, the counters and the signal formula of
// families/pellar.h, and its faults.
#include "sim/parallel/families/pellar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/parport/parport.h"
#include "platform/parport/pellar.h"
#include "sim/parallel/families/families.h"
#include "sim/parallel/sim_file.h"
#include "sim/parallel/sim_parallel.h"

namespace sim::parallel {
namespace {

namespace pb = platform::bytes;

constexpr uint16_t base = 0x378;

class PellarSys : public ::testing::Test {
 protected:
  void SetUp() override { plug(13); }
  void TearDown() override {
    pp::close(h_);
    board::uninstall();
  }
  void plug(uint8_t variant) {
    if (h_ != pp::invalid_handle) pp::close(h_);
    board_ = board::install();
    unit_ = std::make_shared<pellar_unit>(variant);
    board_->port(1)->plug(unit_);
    h_ = pp::open(pp::pellar_device_name(0));
    ASSERT_NE(h_, pp::invalid_handle);
  }
  // One request; the reply's bytes (as many as came back).
  std::vector<uint8_t> ask(uint32_t code, std::vector<uint8_t> in, uint32_t out_len, bool* ok = nullptr) {
    std::vector<uint8_t> out(out_len, 0xEE);
    uint32_t n = 0xDEAD;
    const bool done = pp::io_control(h_, code, in.data(), uint32_t(in.size()), out.data(), out_len, &n);
    if (ok) *ok = done;
    else EXPECT_TRUE(done) << std::hex << code;
    out.resize(done ? n : 0);
    return out;
  }
  std::vector<uint8_t> head(uint8_t variant, uint8_t generation, size_t size) {
    std::vector<uint8_t> in(size, 0);
    pb::put_u16(in.data(), base);
    in[2] = variant;
    in[3] = generation;
    return in;
  }
  bool configure(uint8_t variant, uint8_t generation, size_t n) {
    auto in = head(variant, generation, 4 + n);
    for (size_t i = 0; i < n; ++i) in[4 + i] = uint8_t(i * 7);
    auto r = ask(pp::IOCTL_PELLAR_CONFIGURE, in, 2);
    return r.size() == 2 && pb::get_u16(r.data()) != 0;
  }
  bool start(const ppl::start_block& s) {
    std::vector<uint8_t> in(24);
    ppl::encode(s, in.data());
    auto r = ask(pp::IOCTL_PELLAR_START, in, 2);
    return r.size() == 2 && pb::get_u16(r.data()) != 0;
  }
  bool ready(uint8_t generation) {
    auto in = head(0, generation, 4);
    auto r = ask(pp::IOCTL_PELLAR_READY, in, 2);
    return r.size() == 2 && pb::get_u16(r.data()) != 0;
  }
  ppl::stop_reply stop(uint8_t variant, uint8_t generation) {
    auto in = head(variant, generation, 6);
    auto r = ask(pp::IOCTL_PELLAR_STOP, in, 8);
    EXPECT_EQ(r.size(), 8u);
    r.resize(8);
    return ppl::decode_stop(r.data());
  }
  std::vector<uint8_t> read(uint8_t variant, uint8_t generation, uint32_t position, uint32_t samples) {
    auto in = head(variant, generation, 8);
    pb::put_u32(&in[4], position);
    prepared_ = ask(pp::IOCTL_PELLAR_PREPARE_READ, in, 2);
    const uint32_t bps = generation ? 4 : 2;
    pb::put_u32(&in[4], bps);
    return ask(pp::IOCTL_PELLAR_READ_DATA, in, samples * bps);
  }
  static ppl::start_block block(uint8_t variant, uint8_t generation) {
    ppl::start_block s;
    s.base = base;
    s.variant = variant;
    s.generation = generation;
    return s;
  }

  std::shared_ptr<board> board_;
  std::shared_ptr<pellar_unit> unit_;
  pp::handle h_ = pp::invalid_handle;
  std::vector<uint8_t> prepared_;  // the last PREPARE_READ's reply
};

TEST(PellarRequests, CodesAndStartBlockFollowThePart) {
  EXPECT_EQ(pp::IOCTL_PELLAR_GET_VERSION, 0x9C426400u);
  EXPECT_EQ(pp::IOCTL_PELLAR_READ_DATA, 0x9C426428u);
  for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(pp::pellar_codes[i], 0x9C426400u + 4 * i);
  ppl::start_block s;
  s.base = 0x278;
  s.variant = 13;
  s.generation = 1;
  s.control_word = 0x44332211;
  s.prescaler = 5;
  s.divider = 125;
  s.mode = 0x39;
  s.level = 0x80;
  s.timebase = 2;
  s.rapid = 1;
  s.first = 0x0001E240;
  s.second = 0x00ABCDEF;
  uint8_t b[24];
  std::memset(b, 0xEE, 24);
  ppl::encode(s, b);
  const uint8_t want[24] = {0x78, 0x02, 13, 1, 0x22, 0x11, 0x44, 0x33, 5, 125, 0x39, 0x80,
                            2,    1,    0,  0, 0x40, 0xE2, 0x01, 0,   0xEF, 0xCD, 0xAB, 0};
  EXPECT_EQ(0, std::memcmp(b, want, 24));
  const ppl::start_block d = ppl::decode_start(b);
  EXPECT_EQ(d.control_word, s.control_word);
  EXPECT_EQ(d.first, s.first);
  EXPECT_EQ(d.second, s.second);
  EXPECT_EQ(d.rapid, 1);
}

TEST(PellarRequests, TheDeviceNeedsTheDriverAndThePort) {
  auto b = board::install();
  EXPECT_NE(pp::open("\\\\.\\pellar0"), pp::invalid_handle);  // case ignored
  EXPECT_EQ(pp::open("\\\\.\\PELLAR1"), pp::invalid_handle);  // LPT2 has base 0
  EXPECT_EQ(pp::last_error(), pp::error_file_not_found);
  EXPECT_EQ(pp::open("\\\\.\\PELLAR3"), pp::invalid_handle);
  b->set_pellar_driver(false);
  EXPECT_EQ(pp::open(pp::pellar_device_name(0)), pp::invalid_handle);
  b->set_pellar_driver(true);
  b->port(2)->set_base_address(0x278);
  const pp::handle h = pp::open(pp::pellar_device_name(1));
  ASSERT_NE(h, pp::invalid_handle);
  // A Pellar handle takes none of the port driver's requests.
  uint8_t buf[8] = {};
  EXPECT_FALSE(pp::io_control(h, pp::IOCTL_PORT_GET_VERSION, nullptr, 0, buf, 8, nullptr));
  EXPECT_EQ(pp::last_error(), pp::error_invalid_parameter);
  pp::close(h);
  // And a port driver handle none of the Pellar requests.
  const pp::handle v = pp::open(pp::device_name(0));
  EXPECT_FALSE(pp::io_control(v, pp::IOCTL_PELLAR_GET_VERSION, nullptr, 0, buf, 8, nullptr));
  pp::close(v);
  board::uninstall();
}

TEST(PellarRequests, PpdevHasNoPellarDevice) {
  auto b = pp::make_ppdev_backend("/nonexistent/parport%d");
  EXPECT_EQ(b->open_pellar(1), nullptr);
}

TEST_F(PellarSys, VersionAndIdentify) {
  board_->set_pellar_version(0x0204);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_GET_VERSION, {}, 2), (std::vector<uint8_t>{0x04, 0x02}));
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 4), (std::vector<uint8_t>{0, 0, 13, 62}));
  unit_->set_hw_version(58);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 4), (std::vector<uint8_t>{3, 0, 13, 58}));
  unit_->set_variant(14);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 4)[0], 2);
  unit_->set_answering(false);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 4), (std::vector<uint8_t>{7, 0, 255, 255}));
  // Another base address reaches no unit, and the unit notes it.
  unit_->set_answering(true);
  unit_->set_variant(13);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x02, 0, 0}, 4), (std::vector<uint8_t>{7, 0, 255, 255}));
  EXPECT_EQ(unit_->complaints().size(), 1u);
  // A port that went away after the open; then nothing on the port.
  board_->port(1)->set_gone(true);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 4), (std::vector<uint8_t>{7, 0, 255, 255}));
  EXPECT_EQ(unit_->complaints().size(), 1u);
  board_->port(1)->set_gone(false);
  board_->port(1)->plug(nullptr);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 4), (std::vector<uint8_t>{7, 0, 255, 255}));
}

TEST_F(PellarSys, ShortBuffersAndUnknownCodesAreRefused) {
  bool ok = true;
  ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03}, 4, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(pp::last_error(), pp::error_insufficient_buffer);
  ask(pp::IOCTL_PELLAR_STOP, head(13, 1, 6), 7, &ok);
  EXPECT_FALSE(ok);
  ask(pp::IOCTL_PELLAR_READ_NVR, {0x78, 0x03, 128, 0, 4, 0}, 127, &ok);
  EXPECT_FALSE(ok);
  ask(pp::IOCTL_PELLAR_WRITE_NVR, head(13, 1, 259), 4, &ok);
  EXPECT_FALSE(ok);
  ask(0x9C42642C, head(13, 1, 8), 8, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(pp::last_error(), pp::error_invalid_parameter);
}

}  // namespace
}  // namespace sim::parallel

namespace sim::parallel {
namespace {

TEST(PellarSequences, FollowTheirStepRules) {
  EXPECT_EQ(lfsr17_state(0), 0u);
  EXPECT_EQ(lfsr17_state(1), 1u);
  EXPECT_EQ(lfsr17_state(2), 3u);
  EXPECT_EQ(lfsr17_state(3), 7u);
  for (uint32_t k = 0; k < lfsr17_period; ++k) ASSERT_EQ(lfsr17_index(lfsr17_state(k)), int32_t(k));
  EXPECT_EQ(lfsr17_index(0x1FFFF), -1);  // the one state outside the sequence
  EXPECT_EQ(lfsr14_state(0), 0u);
  EXPECT_EQ(lfsr14_state(1), 1u);  // (0 + 1) XOR parity(0)
  for (uint32_t k = 0; k < lfsr14_period; ++k) ASSERT_EQ(lfsr14_index(lfsr14_state(k)), int32_t(k));
}

TEST(PellarSignal, TheFormula) {
  EXPECT_EQ(pellar_unit::signal(0, 0, 16), -1600);
  EXPECT_EQ(pellar_unit::signal(0, 199, 16), 99 * 16);
  EXPECT_EQ(pellar_unit::signal(0, 200, 16), -1600);
  EXPECT_EQ(pellar_unit::signal(0, -1, 16), 99 * 16);
  EXPECT_EQ(pellar_unit::signal(1, 0, 16), 99 * 16);
  EXPECT_EQ(pellar_unit::signal(1, 5, 256), 94 * 256);
}

}  // namespace
}  // namespace sim::parallel

namespace sim::parallel {
namespace {

TEST_F(PellarSys, CalibrationMemoryReadAndWritten) {
  // Variant 13: addressing mode 4; the memory as families/pellar.h makes it.
  auto r = ask(pp::IOCTL_PELLAR_READ_NVR, {0x78, 0x03, 128, 0, 4, 0}, 128);
  ASSERT_EQ(r.size(), 128u);
  pellar_unit::nvr_image n;
  std::copy(r.begin(), r.end(), n.begin());
  EXPECT_EQ(n, unit_->nvr());
  EXPECT_EQ(pb::get_u16(&n[0]), pellar_unit::nvr_checksum(n));
  EXPECT_EQ(n[4], 3);                        // layout
  EXPECT_EQ(n[5], 1);                        // interleave-capable
  EXPECT_EQ(std::string(&n[7], &n[12]), "A1234");
  EXPECT_EQ(pb::get_i16(&n[12]), 2048);      // A offset, range 0
  EXPECT_EQ(pb::get_i16(&n[34 + 20]), 2048); // B offset, range 10
  EXPECT_EQ(pb::get_i16(&n[56]), 16384);     // A gain
  EXPECT_EQ(pb::get_i16(&n[78 + 20]), 16384);
  EXPECT_EQ(pb::get_u16(&n[100]), 128);      // memory size
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&n[102])), "12Mar05");
  EXPECT_EQ(n[110], 1);
  EXPECT_EQ(pb::get_u16(&n[112]), 2048);
  EXPECT_EQ(pb::get_u16(&n[114]), 5);
  EXPECT_EQ(n[116], 3);
  EXPECT_EQ(n[117], 13);

  // The other addressing mode reads nothing and is a complaint.
  r = ask(pp::IOCTL_PELLAR_READ_NVR, {0x78, 0x03, 128, 0, 1, 0}, 128);
  EXPECT_EQ(r, std::vector<uint8_t>(128, 0xFF));
  EXPECT_EQ(unit_->complaints().size(), 1u);
  unit_->clear_complaints();

  // A write: length byte, mode, data; the 4-byte reply 1.
  auto in = head(0, 0, 260);
  in[2] = 128;
  in[3] = 4;
  for (int i = 0; i < 128; ++i) in[4 + i] = uint8_t(i);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_WRITE_NVR, in, 4), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(unit_->nvr()[77], 77);
  EXPECT_EQ(unit_->nvr_writes(), 1u);
  in[3] = 1;
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_WRITE_NVR, in, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(unit_->nvr_writes(), 1u);

  // Variant 3 reads in mode 1; a spoilt checksum no longer matches.
  plug(3);
  unit_->spoil_nvr_checksum();
  r = ask(pp::IOCTL_PELLAR_READ_NVR, {0x78, 0x03, 128, 0, 1, 0}, 128);
  ASSERT_EQ(r.size(), 128u);
  std::copy(r.begin(), r.end(), n.begin());
  EXPECT_NE(pb::get_u16(&n[0]), pellar_unit::nvr_checksum(n));
  EXPECT_EQ(pb::get_u16(&n[100]), 8);
  EXPECT_TRUE(unit_->complaints().empty());
}

TEST(PellarNvr, ChecksumAsThePartGivesIt) {
  pellar_unit::nvr_image n{};
  n[4] = 3;
  EXPECT_EQ(pellar_unit::nvr_checksum(n), 0xDEB0);
  n[5] = 0xFF;  // a signed byte: -1
  EXPECT_EQ(pellar_unit::nvr_checksum(n), 0xDEAF);
}

TEST_F(PellarSys, ConfigurationsAcceptedBySize) {
  auto s = block(13, 1);
  EXPECT_FALSE(start(s));  // not configured yet
  EXPECT_FALSE(configure(13, 1, 1854));
  EXPECT_EQ(unit_->complaints().size(), 1u);
  EXPECT_TRUE(configure(13, 1, 11968));
  EXPECT_EQ(unit_->last_configuration().size(), 11968u);
  EXPECT_EQ(unit_->last_configuration()[100], uint8_t(700));
  EXPECT_TRUE(start(s));
  unit_->forget_configuration();
  EXPECT_FALSE(start(s));

  unit_->refuse_configurations(true);
  EXPECT_FALSE(configure(13, 1, 11968));
  EXPECT_FALSE(unit_->configured());

  plug(6);
  EXPECT_FALSE(configure(6, 0, 11968));
  EXPECT_FALSE(configure(6, 1, 1854));  // not this unit's generation
  EXPECT_TRUE(configure(6, 0, 1854));
  EXPECT_EQ(unit_->configurations(), 1u);
  EXPECT_EQ(unit_->complaints().size(), 2u);
}

TEST_F(PellarSys, InitsAreTaken) {
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_INIT, {0x78, 0x03, 1, 0}, 2), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_INIT, {0x78, 0x03, 0, 0}, 2), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(unit_->inits(), (std::vector<uint16_t>{1, 0}));
}

// The driver's generation-1 run without the trigger delay (n = c = 1000,
// timebase 2, trigger on): the driver reads from the stop position plus
// -h - T(t) - c and finds sample k = i at its value i.
TEST_F(PellarSys, GenerationOneBlockLinesUpWithItsTrigger) {
  ASSERT_TRUE(configure(13, 1, 11968));
  const int64_t f = 65535, c = 1000, h = 25, g = 40, T = 5;
  auto s = block(13, 1);
  s.timebase = 2;
  s.mode = 8;  // trigger enabled
  s.first = lfsr17_state(uint32_t(f - g));
  s.second = lfsr17_state(uint32_t(f - h - c));
  unit_->set_trigger_wait(300);
  ASSERT_TRUE(start(s));
  EXPECT_FALSE(ready(1));  // ready at the second request
  EXPECT_TRUE(ready(1));
  const ppl::stop_reply r = stop(13, 1);
  const int32_t p = lfsr17_index(r.trigger);
  EXPECT_EQ(p, int32_t(g + 300 + h + c));  // from write position 0
  EXPECT_EQ(lfsr14_index(r.phase), 400);   // the first phase
  const uint32_t from = uint32_t((p - h - T - c + f) % f);
  auto bytes = read(13, 1, lfsr17_state(from), uint32_t(c));
  ASSERT_EQ(bytes.size(), size_t(4 * c));
  for (int64_t i = 0; i < c; ++i) {
    const uint32_t w = pb::get_u32(&bytes[size_t(4 * i)]);
    ASSERT_EQ(w >> 24, 0u);
    // The inverted converters: the driver's 2L - r less the offset 2048.
    ASSERT_EQ(4094 - int32_t(w & 0xFFF) - 2048, pellar_unit::signal(0, i, 16)) << i;
    ASSERT_EQ(4094 - int32_t((w >> 12) & 0xFFF) - 2048, pellar_unit::signal(1, i, 16)) << i;
  }
  // The next stop answers the next phase: lo + 797 mod 601.
  ASSERT_TRUE(start(s));
  EXPECT_EQ(lfsr14_index(stop(13, 1).phase), 400 + 797 % 601);
  EXPECT_TRUE(unit_->complaints().empty());
}

// The driver's generation-0 run without trigger, f = 32768, margin
// 1500, timebase 0, n = 1000: first count 13849, read offset -1024.
TEST_F(PellarSys, GenerationZeroBlockWithoutTrigger) {
  plug(6);
  ASSERT_TRUE(configure(6, 0, 1854));
  auto s = block(6, 0);
  s.first = 13849;
  unit_->set_ready_after(1);
  ASSERT_TRUE(start(s));
  EXPECT_TRUE(ready(0));
  const ppl::stop_reply r = stop(6, 0);
  EXPECT_EQ(r.trigger, 16384u);
  EXPECT_EQ(r.phase, 0u);
  auto bytes = read(6, 0, r.trigger - 1024, 1000);
  ASSERT_EQ(bytes.size(), 2000u);
  for (int i = 0; i < 1000; ++i) {
    // k = 1 - h - c + 5 + i; inverted 8-bit converters with zero code 2046.
    const int64_t k = i - 1019;
    const uint16_t w = pb::get_u16(&bytes[size_t(2 * i)]);
    ASSERT_EQ(4094 - ((w & 0xFF) << 4) - 2046, pellar_unit::signal(0, k, 16)) << i;
    ASSERT_EQ(4094 - ((w >> 8) << 4) - 2046, pellar_unit::signal(1, k, 16)) << i;
  }
  EXPECT_TRUE(unit_->complaints().empty());
}

// Generation 0 with the trigger: variant 3 (r = 256), c = 1000, delay 50:
// m = 1500, q = 6, read offset m - r q - c - 5 = -1041; the unit told the
// r x q post-trigger samples answers k = c x delay / 100 + i.
TEST_F(PellarSys, GenerationZeroTriggeredBlock) {
  plug(3);
  ASSERT_TRUE(configure(3, 0, 1854));
  unit_->set_post_trigger(1536);
  auto s = block(3, 0);
  s.first = 4096 - 10;
  ASSERT_TRUE(start(s));
  const ppl::stop_reply r = stop(3, 0);
  EXPECT_EQ(r.trigger, 4096u + 1536u);
  auto bytes = read(3, 0, r.trigger - 1041, 1000);
  for (int i = 0; i < 1000; ++i) {
    const uint16_t w = pb::get_u16(&bytes[size_t(2 * i)]);
    ASSERT_EQ(((w & 0xFF) << 4) - 2048, pellar_unit::signal(0, 500 + i, 16)) << i;
    ASSERT_EQ(((w >> 8) << 4) - 2048, pellar_unit::signal(1, 500 + i, 16)) << i;
  }
}

TEST_F(PellarSys, OneSampleWordsAndFixedValues) {
  plug(8);
  ASSERT_TRUE(configure(8, 0, 1854));
  ASSERT_TRUE(start(block(8, 0)));
  const uint32_t p = stop(8, 0).trigger;
  EXPECT_EQ(p, 16384u);
  // 12-bit two's complement, zero code 0; even positions slot 0, odd slot 1.
  auto bytes = read(8, 0, p - 1, 2);
  EXPECT_EQ(prepared_, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(pb::get_i16(&bytes[0]), pellar_unit::signal(1, 4, 16));
  EXPECT_EQ(pb::get_i16(&bytes[2]), pellar_unit::signal(0, 5, 16));
  // The position after the stop holds the oldest sample of the ring.
  EXPECT_EQ(unit_->sample_at(p + 1), 5 - 32767);
  unit_->set_value(0, 5000);  // beyond 12 bits: clamped
  unit_->set_value(1, -7);
  bytes = read(8, 0, p, 2);
  EXPECT_EQ(pb::get_i16(&bytes[0]), 2047);
  EXPECT_EQ(pb::get_i16(&bytes[2]), -7);
  plug(9);
  ASSERT_TRUE(configure(9, 0, 1854));
  ASSERT_TRUE(start(block(9, 0)));
  bytes = read(9, 0, stop(9, 0).trigger - 1, 1);
  EXPECT_EQ(pb::get_i16(&bytes[0]), pellar_unit::signal(1, 4, 256));
}

TEST_F(PellarSys, NeverReadyAndUnpluggedMidRun) {
  ASSERT_TRUE(configure(13, 1, 11968));
  unit_->set_never_ready(true);
  ASSERT_TRUE(start(block(13, 1)));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(ready(1));
  unit_->set_never_ready(false);
  unit_->unplug_after_starts(1);
  ASSERT_TRUE(start(block(13, 1)));  // taken, then the unit is gone
  EXPECT_TRUE(unit_->gone());
  EXPECT_FALSE(ready(1));
  EXPECT_FALSE(ready(1));
  const ppl::stop_reply r = stop(13, 1);
  EXPECT_EQ(r.trigger, 0x1FFFFu);
  EXPECT_EQ(r.phase, 0x3FFFu);
  EXPECT_EQ(read(13, 1, 0, 2), std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(prepared_, (std::vector<uint8_t>{0, 0}));
  EXPECT_FALSE(start(block(13, 1)));
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 4), (std::vector<uint8_t>{7, 0, 255, 255}));
}

// 500 phases as the driver's ETS calibration takes them at the open: the
// first 20-count window from below (and from above) holding more than 2 %
// of them, with the window before it holding more than a tenth of that,
// lies at the edges of the unit's phase range.
TEST(PellarPhases, TheirEdgesAreFoundByTheCalibrationsSearch) {
  pellar_unit u;
  u.configure(13, 1, std::vector<uint8_t>(11968).data(), 11968);
  std::vector<int> count(1500, 0);
  int total = 0;
  for (int j = 0; j < 500; ++j) {
    const int32_t p = lfsr14_index(u.ets_phase());
    ASSERT_GE(p, 400);
    ASSERT_LE(p, 1000);
    ++count[size_t(p)];
    ++total;
  }
  auto window = [&](int from, int to) {  // counts in (from, to]
    int n = 0;
    for (int i = std::max(from + 1, 1); i <= std::min(to, 1499); ++i) n += count[size_t(i)];
    return n;
  };
  int lo = 1480, hi = 20;
  for (int i = 20; i < 1480; ++i)
    if (window(i, i + 20) * 50 > total && window(i - 20, i) * 10 > window(i, i + 20)) {
      lo = i;
      break;
    }
  for (int i = 1479; i > 20; --i)
    if (window(i - 20, i) * 50 > total && window(i, i + 20) * 10 > window(i - 20, i)) {
      hi = i;
      break;
    }
  EXPECT_GE(lo, 400);
  EXPECT_LE(lo, 410);
  EXPECT_GE(hi, 990);
  EXPECT_LE(hi, 1000);
}

TEST_F(PellarSys, WrongReplyLengths) {
  unit_->wrong_length(-1, 2);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 4).size(), 3u);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_READ_NVR, {0x78, 0x03, 128, 0, 4, 0}, 128).size(), 127u);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 4).size(), 4u);
  unit_->wrong_length(+2, 1);
  EXPECT_EQ(ask(pp::IOCTL_PELLAR_IDENTIFY, {0x78, 0x03, 0, 0}, 6), (std::vector<uint8_t>{0, 0, 13, 62, 0, 0}));
}

TEST(PellarLine, TheSimulationFileTakesAPellarUnit) {
  plan p;
  std::string error;
  ASSERT_TRUE(parse_sim_text("parallel LPT1 unit=pellar variant=8 hw=60 batch=B7777 date=1Jan06 memory=16 "
                             "a=-32 nvr=bad ready=1\n", p, error)) << error;
  auto sim = simulation::start(p);
  auto unit = std::dynamic_pointer_cast<pellar_unit>(sim->the_board()->port(1)->unit());
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->variant(), 8);
  EXPECT_EQ(unit->hw_version(), 60);
  EXPECT_EQ(unit->ring(), 16384u);
  const auto n = unit->nvr();
  EXPECT_EQ(std::string(&n[7], &n[12]), "B7777");
  EXPECT_NE(pb::get_u16(&n[0]), pellar_unit::nvr_checksum(n));
  EXPECT_EQ(unit->value(0, 3), -32);
  EXPECT_FALSE(parse_sim_text("parallel LPT1 unit=pellar variant=x\n", p, error));
  EXPECT_FALSE(parse_sim_text("parallel LPT1 unit=pellar date=12345678\n", p, error));
  sim.reset();
  board::uninstall();
}

}  // namespace
}  // namespace sim::parallel
