// The adapter path: its frame walk and the families' stream decoding on
// hand-made buffers, then its requests, its open with programming and
// re-plug, and its stream against the adapter's model on the simulated bus.
#include "drivers/port/common/adapter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/bytes/bytes.h"
#include "sim/usb/parport_adapter.h"
#include "sim/usb/test_bus.h"

namespace {

namespace ad = port::adapter;
namespace pb = platform::bytes;
namespace ids = sim::usb::ppadapter_ids;
using bytes = std::vector<uint8_t>;

// A reply buffer of frames with their descriptors, exactly as long as the
// kernel driver returns it: each frame's stride slot holds at most the
// stride of its bytes; `claimed` overrides a frame's valid count.
bytes reply_of(const std::vector<bytes>& frames, uint32_t stride, const std::vector<int64_t>& claimed = {}) {
  const uint32_t n = uint32_t(frames.size());
  bytes b(n * (stride + 12), 0xCC);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t copy = std::min<size_t>(frames[i].size(), stride);
    std::copy(frames[i].begin(), frames[i].begin() + long(copy), b.begin() + long(i * stride));
    uint8_t* d = &b[n * stride + 12 * i];
    pb::put_u32(d, i * stride);
    const int64_t c = i < claimed.size() && claimed[i] >= 0 ? claimed[i] : int64_t(frames[i].size());
    pb::put_u32(d + 4, uint32_t(c));
    pb::put_u32(d + 8, 0);
  }
  return b;
}

// The three bytes of a Telva reading.
void telva_reading(bytes& out, uint8_t slot, uint16_t v) {
  out.push_back(uint8_t(slot << 1 | 1));
  out.push_back(uint8_t((v & 0x7F) << 1 | 1));
  out.push_back(uint8_t((v >> 7) << 1));
}

std::vector<ad::reading> decode_all(ad::stream_decoder& d, const bytes& b) {
  std::vector<ad::reading> out;
  d.decode(b.data(), b.size(), [&](const ad::reading& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

TEST(AdapterFrames, FramesShorterEqualAndLongerThanTheStrideAreReadWithinTheirSlot) {
  const uint32_t stride = ad::telva_setup.stride();
  bytes shorter, equal, longer;
  for (int i = 0; i < 10; ++i) telva_reading(shorter, 0, uint16_t(i));
  for (int i = 0; i < 33; ++i) telva_reading(equal, 1, uint16_t(100 + i));
  equal.push_back(0x01);  // 99 bytes of readings and a marker: 100 bytes
  for (int i = 0; i < 40; ++i) telva_reading(longer, 2, uint16_t(4000 + i));  // 120 bytes
  const bytes reply = reply_of({shorter, equal, longer}, stride);
  std::vector<ad::frame> seen;
  const uint32_t n = ad::for_each_frame(reply.data(), uint32_t(reply.size()), stride, [&](const ad::frame& f) {
    seen.push_back(f);
    return true;
  });
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(seen[0].length, 30u);
  EXPECT_EQ(seen[1].length, 100u);
  EXPECT_EQ(seen[2].length, 100u);  // cut to its slot
  EXPECT_EQ(seen[2].claimed, 120u);
  EXPECT_EQ(seen[2].data, reply.data() + 2 * stride);

  ad::stream_decoder d(ad::stream_kind::telva);
  std::vector<ad::reading> got;
  for (const auto& f : seen)
    d.decode(f.data, f.length, [&](const ad::reading& r) {
      got.push_back(r);
      return true;
    });
  ASSERT_EQ(got.size(), 10u + 33u + 33u);
  EXPECT_EQ(got[9].value, 9);
  EXPECT_EQ(got[10].slot, 1);
  EXPECT_EQ(got[42].value, 132);
  EXPECT_EQ(got[43].slot, 2);  // the marker closing frame 2 began no reading of its own
  EXPECT_EQ(got.back().value, 4032);
}

TEST(AdapterFrames, ARepliesByteCountNamesWholeFramesOnly) {
  EXPECT_EQ(ad::frame_count(44800, 100), 400u);  // 112 bytes a frame
  EXPECT_EQ(ad::frame_count(46400, 220), 200u);
  EXPECT_EQ(ad::frame_count(30400, 64), 400u);
  EXPECT_EQ(ad::frame_count(111, 100), 0u);
  // A reply cut inside its descriptors: only the frames it holds whole.
  const bytes reply = reply_of({bytes(5, 2), bytes(5, 2), bytes(5, 2)}, 100);
  bytes cut(reply.begin(), reply.begin() + 2 * 112 + 5);
  int frames = 0;
  EXPECT_EQ(ad::for_each_frame(cut.data(), uint32_t(cut.size()), 100, [&](const ad::frame&) { return ++frames, true; }),
            2u);
  // A descriptor that claims more than the stride, or everything.
  const bytes lying = reply_of({bytes(10, 2)}, 100, {0xFFFFFFFFll});
  ad::for_each_frame(lying.data(), uint32_t(lying.size()), 100, [&](const ad::frame& f) {
    EXPECT_EQ(f.length, 100u);
    return true;
  });
}

TEST(AdapterDecoding, EachFamilysMarkerAndDataBytes) {
  {  // telva: slot marker, low marker, high data byte; markers carry over
    ad::stream_decoder d(ad::stream_kind::telva);
    bytes b;
    telva_reading(b, 5, 0x3FFF);
    telva_reading(b, 0, 0);
    const auto r = decode_all(d, {b.begin(), b.begin() + 4});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].slot, 5);
    EXPECT_EQ(r[0].value, 0x3FFF);
    const auto rest = decode_all(d, {b.begin() + 4, b.end()});
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].slot, 0);
    EXPECT_EQ(rest[0].value, 0);
  }
  {  // dravo: low seven bits in the marker, five high bits in the data byte
    ad::stream_decoder both(ad::stream_kind::dravo, true);
    // A = +5, B = -3 (two's complement 0xFFD), A = -2048, B = 2047
    const bytes b = {5 << 1 | 1, 0, 0x7D << 1 | 1, 0x1F << 1 | 64, 1, 0x10 << 1, 0x7F << 1 | 1, 0x0F << 1 | 64};
    const auto r = decode_all(both, b);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].slot, 0);
    EXPECT_EQ(r[0].value, 2048 - 5);
    EXPECT_EQ(r[1].slot, 1);
    EXPECT_EQ(r[1].value, 2048 + 3);
    EXPECT_EQ(r[2].value, 4096);
    EXPECT_EQ(r[3].value, 1);
    ad::stream_decoder one(ad::stream_kind::dravo, false);
    EXPECT_EQ(decode_all(one, {1, 64})[0].slot, 0);  // one channel: no B mark
  }
  {  // quarn: one byte a reading, or a marker and a data byte
    ad::stream_decoder q8(ad::stream_kind::quarn8);
    const auto r8 = decode_all(q8, {0, 1, 255});
    ASSERT_EQ(r8.size(), 3u);
    EXPECT_EQ(r8[1].value, 1);
    EXPECT_EQ(r8[2].value, 255);
    ad::stream_decoder q12(ad::stream_kind::quarn12);
    const auto r12 = decode_all(q12, {0x55 << 1 | 1, 0x1F << 1});
    ASSERT_EQ(r12.size(), 1u);
    EXPECT_EQ(r12[0].value, 0x1F << 7 | 0x55);
  }
  {  // a decoder told to stop gives back the bytes it used
    ad::stream_decoder d(ad::stream_kind::quarn8);
    const bytes b = {1, 2, 3, 4};
    int n = 0;
    EXPECT_EQ(d.decode(b.data(), b.size(), [&](const ad::reading&) { return ++n < 2; }), 2u);
  }
}

// ---- against the adapter's model ----

class AdapterPath : public sim::usb::test_bus {
 protected:
  // The models (and their stream threads) end before the clock does.
  void TearDown() override {
    if (unit_) bus_->detach(unit_);
    unit_.reset();
    model_.reset();
    sim::usb::test_bus::TearDown();
  }
  std::shared_ptr<sim::usb::ppadapter> plug(uint16_t release, uint16_t product = ids::adapter, uint32_t replug = 700) {
    sim::usb::ppadapter::options o;
    o.product = product;
    o.release = release;
    o.replug_ms = replug;
    model_ = std::make_shared<sim::usb::ppadapter>(o);
    unit_ = sim::usb::ppadapter::attach(*bus_, model_);
    return model_;
  }
  static ad::open_plan telva_plan(uint16_t release = ids::telva) {
    ad::open_plan p;
    p.product = ids::adapter;
    p.release = release;
    p.tries = 5;
    return p;
  }
  // The Telva start command of the listed channel codes.
  static bytes telva_start(uint16_t divider, const bytes& codes) {
    bytes b(28, 0);
    b[0] = 1;
    b[1] = 2;  // variant 3
    pb::put_u16(&b[2], divider);
    b[5] = uint8_t(codes.size());
    std::copy(codes.begin(), codes.end(), b.begin() + 6);
    return b;
  }
  std::shared_ptr<sim::usb::ppadapter> model_;
  std::shared_ptr<sim::usb::unit> unit_;
};

TEST_F(AdapterPath, AnAdapterWithTheWantedReleaseIsOpenedWithoutProgramming) {
  plug(ids::telva);
  ad::device dev;
  const ad::open_result r = ad::open_device(dev, 0, telva_plan());
  EXPECT_EQ(r.error, ad::open_ok);
  EXPECT_FALSE(r.programmed);
  EXPECT_EQ(r.versions[0], 1);
  EXPECT_EQ(r.versions[1], 13);
  EXPECT_TRUE(dev.is_open());
  EXPECT_EQ(model_->programs(), 0u);
  uint32_t frame = 0;
  EXPECT_TRUE(dev.frame_number(frame));
}

TEST_F(AdapterPath, AnotherReleaseIsProgrammedAndTheAdapterIsFoundAgainAfterItsReplug) {
  plug(ids::dravo);
  ad::device dev;
  int served = 0;
  ad::open_plan p = telva_plan();
  p.while_waiting = [&] { return ++served, true; };
  const ad::open_result r = ad::open_device(dev, 0, p);
  EXPECT_EQ(r.error, ad::open_ok);
  EXPECT_TRUE(r.programmed);
  EXPECT_EQ(r.release, ids::telva);
  EXPECT_EQ(r.tries, 1);  // 3000 ms wait; the adapter was back after 700
  EXPECT_GT(served, 0);
  EXPECT_EQ(model_->programs(), 1u);
  EXPECT_EQ(model_->release(), ids::telva);
  EXPECT_TRUE(dev.is_open());
}

TEST_F(AdapterPath, AProgrammingThatShowsOnlyAfterARenumerationIsRenumerated) {
  plug(ids::quarn8);
  model_->program_needs_renumerate(true);
  ad::device dev;
  const ad::open_result r = ad::open_device(dev, 0, telva_plan());
  EXPECT_EQ(r.error, ad::open_ok);
  EXPECT_GE(model_->renumerations(), 1u);
  EXPECT_EQ(model_->release(), ids::telva);
}

TEST_F(AdapterPath, OpenFailuresGiveTheirErrorCodes) {
  ad::device dev;
  EXPECT_EQ(ad::open_device(dev, 0, telva_plan()).error, ad::error_not_found);  // nothing attached
  plug(ids::telva, ids::usb_quarn);
  EXPECT_EQ(ad::open_device(dev, 0, telva_plan()).error, ad::error_not_found);  // another product
  EXPECT_FALSE(dev.is_open());
  bus_->set_kernel_driver_version({1, 6, 0});
  EXPECT_EQ(ad::open_device(dev, 0, telva_plan()).error, ad::error_driver_too_old);
  bus_->set_kernel_driver_version({1, 13, 0});
  bus_->detach(unit_);

  plug(ids::telva);
  ad::open_plan never = telva_plan(0x1234);  // a release the adapter refuses
  never.tries = 3;
  const ad::open_result r = ad::open_device(dev, 0, never);
  EXPECT_EQ(r.error, ad::error_program);
  EXPECT_EQ(r.tries, 3);
  EXPECT_FALSE(dev.is_open());
  clock_.advance(1000);  // back from the last try's renumeration
  ad::open_plan given_up = telva_plan(ids::dravo);
  given_up.while_waiting = [] { return false; };
  EXPECT_EQ(ad::open_device(dev, 0, given_up).error, ad::error_program);
  clock_.advance(1000);  // back with the release it was given
  ASSERT_EQ(model_->release(), ids::dravo);
  unit_->fail_next(sim::usb::request::set_interface);
  EXPECT_EQ(ad::open_device(dev, 0, telva_plan(ids::dravo)).error, ad::error_interface);
}

TEST_F(AdapterPath, CommandsAndRepliesOfTheWrongLengthAreToldByTheirCount) {
  plug(ids::telva);
  ad::device dev;
  ASSERT_EQ(ad::open_device(dev, 0, telva_plan()).error, ad::open_ok);
  bytes single(28, 0);
  single[0] = 2;
  single[1] = 2;
  single[5] = 1;
  single[6] = 7;
  ASSERT_TRUE(dev.write_command(single.data(), 28));
  uint8_t reply[10];
  uint32_t got = 0;
  ASSERT_TRUE(dev.read_reply(reply, 10, got));
  EXPECT_EQ(got, 10u);
  EXPECT_EQ((reply[2] >> 1) * 128 + (reply[1] >> 1), 16 * 7);
  model_->wrong_length(-4);
  ASSERT_TRUE(dev.write_command(single.data(), 28));
  dev.read_reply(reply, 10, got);
  EXPECT_EQ(got, 6u);
  model_->wrong_length(+6);
  ASSERT_TRUE(dev.write_command(single.data(), 28));
  dev.read_reply(reply, 10, got);  // never more than the buffer
  EXPECT_LE(got, 10u);
  EXPECT_EQ(model_->commands().size(), 3u);
}

TEST_F(AdapterPath, AStreamIsDecodedFrameByFrameIntoItsChannelsReadings) {
  plug(ids::telva);
  ad::device dev;
  ASSERT_EQ(ad::open_device(dev, 0, telva_plan()).error, ad::open_ok);
  ad::stream s(dev, ad::stream_kind::telva);
  ASSERT_TRUE(s.open());
  const bytes start = telva_start(65136, {3, 5});  // 10000 conversions a second
  ASSERT_TRUE(dev.write_command(start.data(), uint32_t(start.size())));
  s.note_start_frame();
  clock_.advance(20);
  model_->pump();
  std::vector<ad::reading> got;
  ASSERT_EQ(s.poll([&](const ad::reading& r) { return got.push_back(r), true; }), ad::poll_status::data);
  ASSERT_GE(got.size(), 150u);
  // Slots alternate; each channel's readings count up from its code x 16.
  uint16_t next[2] = {3 * 16, 5 * 16};
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].slot, i % 2) << i;
    ASSERT_EQ(got[i].value, next[i % 2]++) << i;
  }
  EXPECT_EQ(s.poll([](const ad::reading&) { return true; }), ad::poll_status::no_data);
  s.close();
  EXPECT_FALSE(s.opened());
}

TEST_F(AdapterPath, FixedLengthFramesShorterEqualOrLongerThanTheStride) {
  struct row {
    uint32_t frame_bytes;
    ad::stream::over_long policy;
    ad::poll_status status;
    bool any;
  };
  for (const row& c : {row{30, ad::stream::over_long::recover, ad::poll_status::data, true},
                       row{100, ad::stream::over_long::recover, ad::poll_status::data, true},
                       row{130, ad::stream::over_long::recover, ad::poll_status::bad_read, false},
                       row{130, ad::stream::over_long::drop_rest, ad::poll_status::data, false},
                       row{130, ad::stream::over_long::cut, ad::poll_status::data, true}}) {
    SCOPED_TRACE(c.frame_bytes);
    plug(ids::telva);
    ad::device dev;
    ASSERT_EQ(ad::open_device(dev, 0, telva_plan()).error, ad::open_ok);
    ad::stream s(dev, ad::stream_kind::telva, false, 20, c.policy);
    model_->frame_bytes(c.frame_bytes);
    ASSERT_TRUE(s.open());
    const bytes start = telva_start(60000, {1});
    ASSERT_TRUE(dev.write_command(start.data(), uint32_t(start.size())));
    s.note_start_frame();
    clock_.advance(5);
    model_->pump();
    std::vector<ad::reading> got;
    EXPECT_EQ(s.poll([&](const ad::reading& r) { return got.push_back(r), true; }), c.status);
    EXPECT_EQ(!got.empty(), c.any);
    // Whatever was decoded counts up without a gap inside a frame's slot.
    for (size_t i = 1; i < got.size() && c.frame_bytes <= 100; ++i) EXPECT_EQ(got[i].value, got[i - 1].value + 1);
    s.close();
    bus_->detach(unit_);
  }
}

TEST_F(AdapterPath, AStreamWithoutGoodReadsIsRestartedAfterTheRecoveryLimit) {
  plug(ids::telva);
  ad::device dev;
  ASSERT_EQ(ad::open_device(dev, 0, telva_plan()).error, ad::open_ok);
  ad::stream s(dev, ad::stream_kind::telva, false, 20);
  ASSERT_TRUE(s.open());
  s.note_start_frame();
  model_->frame_bytes(150);
  const bytes start = telva_start(60000, {1});
  dev.write_command(start.data(), uint32_t(start.size()));
  int restarts = 0;
  clock_.advance(10);
  model_->pump();
  EXPECT_EQ(s.poll([](const ad::reading&) { return true; }), ad::poll_status::bad_read);
  clock_.advance(15);
  model_->pump();
  EXPECT_EQ(s.poll([](const ad::reading&) { return true; },
                   [&] {
                     ++restarts;
                     dev.write_command(start.data(), uint32_t(start.size()));
                   }),
            ad::poll_status::restarted);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(s.opened());
}

TEST_F(AdapterPath, AnAdapterUnpluggedMidStreamIsLostAtOnceAndNothingWaits) {
  plug(ids::telva);
  ad::device dev;
  ASSERT_EQ(ad::open_device(dev, 0, telva_plan()).error, ad::open_ok);
  ad::stream s(dev, ad::stream_kind::telva);
  ASSERT_TRUE(s.open());
  const bytes start = telva_start(65136, {2});
  ASSERT_TRUE(dev.write_command(start.data(), uint32_t(start.size())));
  model_->unplug_after_frames(8);
  const auto began = std::chrono::steady_clock::now();
  ad::poll_status last = ad::poll_status::data;
  size_t readings = 0;
  for (int i = 0; i < 10 && last != ad::poll_status::lost; ++i) {
    clock_.advance(5);
    model_->pump();
    last = s.poll([&](const ad::reading&) { return ++readings, true; });
  }
  EXPECT_EQ(last, ad::poll_status::lost);
  EXPECT_GT(readings, 0u);
  EXPECT_FALSE(s.opened());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  // Every later request fails at once as well.
  uint32_t f = 0;
  EXPECT_FALSE(dev.frame_number(f));
  EXPECT_TRUE(dev.gone());
  uint8_t reply[10];
  uint32_t got = 0;
  EXPECT_FALSE(dev.read_reply(reply, 10, got));
}

}  // namespace
