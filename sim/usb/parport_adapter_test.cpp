#include "sim/usb/parport_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/bytes/bytes.h"
#include "platform/project_constants.h"
#include "platform/usb/kernel_driver.h"
#include "sim/usb/firmware_units.h"
#include "sim/usb/sim_file.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pc = platform::constants;
namespace pu = platform::usb;
namespace pk = platform::usb::kernel;
namespace pb = platform::bytes;
namespace ids = sim::usb::ppadapter_ids;
using sim::usb::ppadapter;
using bytes = std::vector<uint8_t>;

class Adapter : public sim::usb::test_bus {
 protected:
  std::shared_ptr<ppadapter> plug(uint16_t release, uint16_t product = ids::adapter, uint32_t replug_ms = 700) {
    ppadapter::options o;
    o.product = product;
    o.release = release;
    o.replug_ms = replug_ms;
    model_ = std::make_shared<ppadapter>(o);
    unit_ = ppadapter::attach(*bus_, model_);
    return model_;
  }
  // The attached unit opened through the bus, or nullptr when none is there.
  std::shared_ptr<pu::device> open() {
    std::vector<pu::device_entry> list;
    if (bus_->list(list) != pu::result::ok || list.empty()) return nullptr;
    return bus_->open(list[0].id);
  }
  uint16_t shown_release() {
    auto d = open();
    bytes desc;
    if (!d || d->get_descriptor(1, 0, 0, desc) != pu::result::ok || desc.size() < 14) return 0xFFFF;
    return pb::get_u16(&desc[12]);
  }
  static void send(pu::device& d, const bytes& b) {
    bytes copy = b;
    uint32_t moved = 0;
    ASSERT_EQ(d.transfer(ids::command_out, copy.data(), uint32_t(copy.size()), 100, moved), pu::result::ok);
  }
  static bytes receive(pu::device& d, uint32_t n, pu::result* r = nullptr) {
    bytes b(n);
    uint32_t moved = 0;
    const pu::result got = d.transfer(ids::reply_in, b.data(), n, 50, moved);
    if (r) *r = got;
    b.resize(moved);
    return b;
  }
  // The 28-byte command block of the Telva firmware.
  static bytes telva(uint8_t command, uint8_t variant, uint16_t divider, uint8_t outputs, const bytes& codes) {
    bytes b(28, 0);
    b[0] = command;
    b[1] = uint8_t(variant - 1);
    pb::put_u16(&b[2], divider);
    b[4] = outputs;
    b[5] = uint8_t(codes.size());
    std::copy(codes.begin(), codes.end(), b.begin() + 6);
    return b;
  }
  std::vector<pu::iso_packet> frames(pu::device& d) {
    model_->pump();
    std::vector<pu::iso_packet> out;
    EXPECT_EQ(d.iso_read(ids::iso_in, 1000, out), pu::result::ok);
    return out;
  }

  std::shared_ptr<ppadapter> model_;
  std::shared_ptr<sim::usb::unit> unit_;
};

// Telva readings of a byte stream: (slot, reading) per three bytes.
std::vector<std::pair<int, int>> telva_readings(const bytes& s) {
  std::vector<std::pair<int, int>> out;
  uint8_t earlier = 0, last = 0;
  for (uint8_t b : s) {
    if (b & 1) {
      earlier = last;
      last = b;
    } else {
      out.emplace_back(earlier >> 1, (b >> 1) * 128 + (last >> 1));
    }
  }
  return out;
}

TEST_F(Adapter, ShowsItsReleaseAndComesBackWithTheProgrammedOne) {
  plug(ids::tesca);
  auto d = open();
  ASSERT_TRUE(d);
  bytes desc;
  ASSERT_EQ(d->get_descriptor(1, 0, 0, desc), pu::result::ok);
  ASSERT_EQ(desc.size(), 18u);
  EXPECT_EQ(pb::get_u16(&desc[8]), pc::usb_vendor_id);
  EXPECT_EQ((bytes{desc[10], desc[11], desc[12], desc[13]}), (bytes{0x00, 0x01, 0x05, 0x10}));

  pu::interface_info iface;
  ASSERT_EQ(d->get_interface(iface), pu::result::ok);
  ASSERT_EQ(iface.pipes.size(), 3u);
  EXPECT_EQ(iface.pipes[0].address, ids::iso_in);
  EXPECT_EQ(iface.pipes[0].type, pu::pipe_type::isochronous);
  EXPECT_EQ(iface.pipes[1].address, ids::command_out);
  EXPECT_EQ(iface.pipes[2].address, ids::reply_in);
  EXPECT_EQ(d->set_interface(0, 1), pu::result::ok);
  EXPECT_EQ(d->set_interface(0, 0), pu::result::failed);
  EXPECT_EQ(d->reset_pipe(ids::iso_in), pu::result::ok);
  EXPECT_EQ(unit_->resets(ids::iso_in), 1u);

  // An unknown release is refused and the adapter stays.
  bytes wrong = {0x22, 0x22, 0, 0};
  EXPECT_EQ(d->control_out(0x40, ids::request_program, 0x2222, 0, wrong.data(), 4), pu::result::ok);
  EXPECT_EQ(model_->refused(), 1u);
  EXPECT_EQ(shown_release(), ids::tesca);

  // The wanted release as the 4-byte value: it leaves and comes back after
  // the re-plug delay, under the same adapter number.
  bytes want = {0x02, 0x10, 0, 0};
  EXPECT_EQ(d->control_out(0x40, ids::request_program, 0, 0, want.data(), 4), pu::result::ok);
  EXPECT_EQ(d->get_descriptor(1, 0, 0, desc), pu::result::gone);
  EXPECT_FALSE(open());
  clock_.advance(699);
  EXPECT_FALSE(open());
  clock_.advance(1);
  std::vector<pu::device_entry> list;
  bus_->list(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kernel_index, 0);
  EXPECT_EQ(list[0].hardware_id, "USB\\VID_F3A7&PID_0100&REV_1002");
  EXPECT_EQ(model_->programs(), 1u);

  // With the fault, a programmed release shows only after a renumeration.
  model_->program_needs_renumerate(true);
  d = open();
  EXPECT_EQ(d->control_out(0x40, ids::request_program, ids::dravo, 0, nullptr, 0), pu::result::ok);
  clock_.advance(700);
  EXPECT_EQ(shown_release(), ids::telva);
  d = open();
  EXPECT_EQ(d->control_out(0x40, ids::request_renumerate, 0, 0, nullptr, 0), pu::result::ok);
  EXPECT_FALSE(open());
  clock_.advance(700);
  EXPECT_EQ(shown_release(), ids::dravo);
  EXPECT_EQ(model_->protocol(), sim::usb::pp_protocol::dravo);
}

// A family that records what it was asked and answers one fixed reading.
class fixed_family : public sim::usb::pp_family {
 public:
  explicit fixed_family(int32_t v) : v_(v) {}
  int32_t reading(const sim::usb::pp_conversion& c) override {
    asked.push_back(c);
    return v_;
  }
  uint8_t accessory() override { return 1; }
  std::vector<sim::usb::pp_conversion> asked;

 private:
  int32_t v_;
};

TEST_F(Adapter, TelvaSingleConversionAnswersTenBytes) {
  plug(ids::telva);
  auto d = open();
  ASSERT_TRUE(d);
  // Reading 16 x 0x93 = 2352: low seven bits 48, high seven bits 18.
  send(*d, telva(2, 3, 0, 0x05, {0x93}));
  EXPECT_EQ(receive(*d, 10), (bytes{0, 96, 36, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(model_->outputs(), 0x05);
  EXPECT_EQ(model_->variant(), 3);

  // The family's reading, at the top of the 14 bits the reply can carry;
  // the output change goes out as a conversion of code 0xA0.
  auto family = std::make_shared<fixed_family>(0x3FFF);
  model_->set_family(family);
  send(*d, telva(2, 1, 0, 0x03, {0xA0}));
  const bytes r = receive(*d, 10);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ((r[2] >> 1) * 128 + (r[1] >> 1), 0x3FFF);
  ASSERT_EQ(family->asked.size(), 1u);
  EXPECT_EQ(family->asked[0].code, 0xA0);
  EXPECT_TRUE(family->asked[0].single);
  EXPECT_EQ(family->asked[0].outputs, 0x03);
  EXPECT_EQ(family->asked[0].variant, 1);

  // A stop answers nothing; commands of the USB unit are not the adapter's.
  send(*d, telva(0, 3, 0, 0, {}));
  send(*d, {4});
  send(*d, {5, 1});
  pu::result got;
  EXPECT_TRUE(receive(*d, 64, &got).empty());
  EXPECT_EQ(got, pu::result::timed_out);
}

TEST_F(Adapter, TelvaStreamCarriesEachMillisecondsConversionsInOrder) {
  plug(ids::telva);
  auto d = open();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->iso_start(ids::iso_in, ids::telva_stride, ids::telva_frames), pu::result::ok);
  // 4 MHz / 400 = 10000 conversions a second over three channels: ten a
  // millisecond, one channel after the other.
  const bytes codes = {0xA0, 0x90, 0x80};
  send(*d, telva(1, 3, 65536 - 400, 0, codes));
  EXPECT_EQ(model_->divider(), 65136);
  uint32_t before = 0, after = 0;
  ASSERT_EQ(d->frame_number(before), pu::result::ok);
  clock_.advance(5);
  auto f = frames(*d);
  ASSERT_EQ(f.size(), 5u);
  // One frame a millisecond, as the bus counts them.
  ASSERT_EQ(d->frame_number(after), pu::result::ok);
  EXPECT_EQ(after - before, 5u);
  EXPECT_EQ(model_->frame_number(), after);
  bytes all;
  for (const auto& p : f) {
    EXPECT_EQ(p.data.size(), 30u);
    EXPECT_EQ(p.length, 30u);
    all.insert(all.end(), p.data.begin(), p.data.end());
  }
  EXPECT_EQ((bytes(all.begin(), all.begin() + 6)), (bytes{0x01, 0x01, 0x28, 0x03, 0x01, 0x24}));
  const auto readings = telva_readings(all);
  ASSERT_EQ(readings.size(), 50u);
  for (size_t k = 0; k < readings.size(); ++k) {
    const int slot = int(k % 3), n = int(k / 3);
    EXPECT_EQ(readings[k], std::make_pair(slot, 16 * codes[slot] + n)) << "reading " << k;
  }

  // 4000 / 3000 conversions a millisecond: frames of one, one and two.
  send(*d, telva(1, 3, 65536 - 3000, 0, {0x10}));
  clock_.advance(3);
  f = frames(*d);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].data, (bytes{0x01, 0x01, 0x04}));
  EXPECT_EQ(f[1].data, (bytes{0x01, 0x03, 0x04}));
  EXPECT_EQ(f[2].data, (bytes{0x01, 0x05, 0x04, 0x01, 0x07, 0x04}));

  // At the fastest divider the unit converts no more than a frame holds:
  // 33 readings of three bytes in the 100-byte stride.
  send(*d, telva(1, 3, 65535, 0, {0x10, 0x20}));
  clock_.advance(2);
  f = frames(*d);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].data.size(), 99u);
  EXPECT_EQ(telva_readings(f[1].data).front(), std::make_pair(1, 16 * 0x20 + 16));

  // Stopped: no more frames.
  send(*d, telva(0, 3, 0, 0, {}));
  clock_.advance(10);
  EXPECT_TRUE(frames(*d).empty());
  EXPECT_FALSE(model_->converting());
}

// The frame buffer of one read through the kernel driver: frame i's data at
// i x stride, then one 12-byte descriptor a frame whose second u32 is the
// number of valid bytes. A fixed frame length gives frames shorter than,
// equal to or longer than the stride.
TEST_F(Adapter, FrameBufferHoldsFramesAtTheStrideThenTheirDescriptors) {
  plug(ids::telva);
  const pk::handle h = pk::open(pk::device_name(0));
  ASSERT_NE(h, pk::invalid_handle);
  uint8_t setup[20];
  const uint32_t values[5] = {0, 100, 400, 1, 2};
  for (int i = 0; i < 5; ++i) pb::put_u32(setup + 4 * i, values[i]);
  ASSERT_TRUE(pk::io_control(h, pk::IOCTL_USB_START_ISO_STREAM, setup, 20, nullptr, 0, nullptr));
  uint8_t pipe1[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  bytes start = telva(1, 3, 65536 - 400, 0, {0x10, 0x20});
  ASSERT_TRUE(pk::io_control(h, pk::IOCTL_USB_BULK_TRANSFER, pipe1, 8, start.data(), 28, nullptr));

  struct shape {
    uint32_t frame_bytes;
    int32_t claim_extra;
    uint32_t valid;    // what the descriptor says
    uint32_t carried;  // what the buffer holds
  };
  const shape shapes[] = {
      {0, 0, 30, 30},     // natural: ten readings a millisecond
      {0, 20, 50, 30},    // a descriptor that claims more than the frame carries
      {64, 0, 64, 64},    // shorter than the stride, readings cut at its end
      {100, 0, 100, 100},  // exactly the stride
      {130, 0, 130, 100},  // longer: the buffer keeps the stride's worth
  };
  std::vector<uint8_t> buffer(44800);
  for (const shape& s : shapes) {
    SCOPED_TRACE("frame bytes " + std::to_string(s.frame_bytes) + ", claim " + std::to_string(s.claim_extra));
    model_->frame_bytes(s.frame_bytes);
    model_->claim_extra(s.claim_extra);
    clock_.advance(4);
    model_->pump();
    uint32_t returned = 0;
    ASSERT_TRUE(pk::io_control(h, pk::IOCTL_USB_READ_ISO_BUFFER, setup, 20, buffer.data(), 44800, &returned));
    ASSERT_EQ(returned, 4u * 112);
    const uint32_t frames = returned / 112;
    bytes stream;
    for (uint32_t i = 0; i < frames; ++i) {
      const uint8_t* desc = buffer.data() + frames * 100 + 12 * i;
      EXPECT_EQ(pb::get_u32(desc), i * 100);
      EXPECT_EQ(pb::get_u32(desc + 4), s.valid);
      const uint8_t* data = buffer.data() + i * 100;
      stream.insert(stream.end(), data, data + s.carried);
      for (uint32_t j = s.carried; j < 100; ++j) EXPECT_EQ(data[j], 0) << "frame " << i << " byte " << j;
    }
    // Whatever the frame length, the readings run on without a gap where
    // the whole frame reaches the buffer.
    if (s.carried == s.frame_bytes || s.frame_bytes == 0) {
      const auto r = telva_readings(stream);
      ASSERT_FALSE(r.empty());
      for (size_t k = 1; k < r.size(); ++k) {
        EXPECT_EQ(r[k].first, 1 - r[k - 1].first);
        if (r[k].first == 0) {
          EXPECT_EQ(r[k].second, r[k - 1].second - 16 * 0x20 + 16 * 0x10 + 1);
        }
      }
    }
  }
  pk::close(h);
}

TEST_F(Adapter, DravoIdentifiesConvertsAndStreamsBothChannels) {
  plug(ids::dravo);
  auto d = open();
  ASSERT_TRUE(d);
  send(*d, {1, 0x35, 16});
  EXPECT_EQ(receive(*d, 10), (bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Single: A = 0 - 2048, B = 16 - 2048 as sign-extended 16-bit words.
  send(*d, {1, 0x35, 4, 0, 0});
  EXPECT_EQ(receive(*d, 10), (bytes{0x00, 0xF8, 0x10, 0xF8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(model_->range(), 0x35);

  auto family = std::make_shared<fixed_family>(-1);
  model_->set_family(family);
  send(*d, {1, 0x35, 16});
  EXPECT_EQ(receive(*d, 10)[0], 1);  // the accessory
  send(*d, {1, 0x35, 12, 0, 0});
  EXPECT_EQ(receive(*d, 10), (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(family->asked.back().accessory);
  model_->set_family(nullptr);

  // Both channels at 4 MHz / 80: fifty points a millisecond, A then B,
  // B's data byte marked with 64.
  ASSERT_EQ(d->iso_start(ids::iso_in, ids::dravo_stride, ids::dravo_frames), pu::result::ok);
  send(*d, {1, 0x35, 2, 0xB0, 0xFF});
  EXPECT_EQ(model_->divider(), 0xFFB0);
  EXPECT_EQ(model_->selector(), 2);
  clock_.advance(1);
  auto f = frames(*d);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f[0].data.size(), 200u);
  // Point 0: A = -2048 (0x800), B = -2032 (0x810).
  EXPECT_EQ((bytes(f[0].data.begin(), f[0].data.begin() + 4)), (bytes{0x01, 0x20, 0x21, 0x60}));
  for (size_t p = 0; p < 50; ++p) {
    for (int ch = 0; ch < 2; ++ch) {
      const uint8_t marker = f[0].data[4 * p + 2 * ch], data = f[0].data[4 * p + 2 * ch + 1];
      ASSERT_EQ(marker & 1, 1);
      ASSERT_EQ(data & 1, 0);
      EXPECT_EQ(data >= 64, ch == 1);
      int x = (marker >> 1) | ((data >> 1) & 0x1F) << 7;
      if (x & 0x800) x -= 0x1000;
      EXPECT_EQ(x, int(16 * ch + p) - 2048) << "point " << p << " channel " << ch;
    }
  }
  // Channel B alone: two bytes a point, not marked.
  send(*d, {1, 0x35, 1, 0xB0, 0xFF});
  clock_.advance(1);
  f = frames(*d);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f[0].data.size(), 100u);
  EXPECT_EQ((bytes(f[0].data.begin(), f[0].data.begin() + 4)), (bytes{0x21, 0x20, 0x23, 0x20}));
}

TEST_F(Adapter, QuarnStreamsOneOrTwoBytesAReadingByRelease) {
  struct row {
    uint16_t product, release;
    bytes first;  // the first three readings' bytes
    size_t per_frame;
  };
  // 4 MHz / 250 = sixteen readings a millisecond.
  const row rows[] = {
      {ids::adapter, ids::quarn8, {0, 1, 2}, 16},
      {ids::adapter, ids::quarn12, {0x01, 0x00, 0x03, 0x00, 0x05, 0x00}, 32},
      {ids::usb_quarn, ids::usb_unit, {0, 1, 2}, 16},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("release " + std::to_string(r.release));
    plug(r.release, r.product);
    auto d = open();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->iso_start(ids::iso_in, ids::quarn_stride, ids::quarn_frames), pu::result::ok);
    send(*d, {1, 0x06, 0xFF});
    clock_.advance(2);
    auto f = frames(*d);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].data.size(), r.per_frame);
    EXPECT_EQ((bytes(f[0].data.begin(), f[0].data.begin() + ptrdiff_t(r.first.size()))), r.first);
    bus_->detach(unit_);
  }
}

TEST_F(Adapter, UsbUnitsTakeTheirImageAndAnswerTheirStoredBlock) {
  plug(ids::blank, ids::usb_telva, 300);
  auto d = open();
  ASSERT_TRUE(d);
  // No firmware: nothing answers.
  send(*d, {4});
  pu::result got;
  EXPECT_TRUE(receive(*d, 64, &got).empty());
  // The USB unit takes no release to program.
  EXPECT_EQ(d->control_out(0x40, ids::request_program, ids::telva, 0, nullptr, 0), pu::result::ok);
  EXPECT_EQ(model_->refused(), 1u);

  // A 6380-byte image written while the processor is held; without the
  // marker it is refused when let run.
  auto load = [&](const bytes& image) {
    uint8_t hold = 1, run = 0;
    ASSERT_EQ(d->control_out(0x40, ids::request_load, ids::cpucs, 0, &hold, 1), pu::result::ok);
    for (size_t at = 0; at < image.size(); at += 1024) {
      const uint16_t n = uint16_t(std::min<size_t>(1024, image.size() - at));
      ASSERT_EQ(d->control_out(0x40, ids::request_load, uint16_t(at), 0, image.data() + at, n), pu::result::ok);
    }
    ASSERT_EQ(d->control_out(0x40, ids::request_load, ids::cpucs, 0, &run, 1), pu::result::ok);
  };
  bytes image(6380, 0x5A);
  load(image);
  EXPECT_EQ(model_->refused(), 2u);
  EXPECT_EQ(shown_release(), ids::blank);
  const std::string marker = sim::usb::firmware_marker;
  std::copy(marker.begin(), marker.end(), image.begin() + 2000);
  image[2000 + marker.size()] = 0;
  image[2001 + marker.size()] = 0;
  load(image);
  EXPECT_EQ(model_->images(), 1u);
  EXPECT_FALSE(open());
  clock_.advance(300);
  EXPECT_EQ(shown_release(), ids::usb_unit);

  d = open();
  ASSERT_TRUE(d);
  auto block = ppadapter::make_stored_block(true, "QL123456", "Rev 2");
  model_->set_stored_block(block);
  send(*d, {4});
  const bytes b = receive(*d, 64);
  ASSERT_EQ(b.size(), 64u);
  uint16_t sum = 188;
  for (int i = 0; i < 62; ++i) sum = uint16_t(sum + int8_t(b[i]));
  EXPECT_EQ(sum, pb::get_u16(&b[62]));
  EXPECT_EQ(b[11] & 1, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[19])), "QL123456");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[29])), "Rev 2");
  send(*d, {5, 0});
  EXPECT_EQ(receive(*d, 1), (bytes{1}));
  // It speaks the Telva firmware's commands as well.
  send(*d, telva(2, 1, 0, 0, {0x20}));
  EXPECT_EQ(receive(*d, 10), (bytes{0, 0, 8, 0, 0, 0, 0, 0, 0, 0}));

  // The USB Quarn unit: command 3 for its block (bytes 11 to 18 clear),
  // command 4 with its argument.
  bus_->detach(unit_);
  plug(ids::usb_unit, ids::usb_quarn);
  d = open();
  send(*d, {3});
  const bytes q = receive(*d, 64);
  ASSERT_EQ(q.size(), 64u);
  EXPECT_EQ(bytes(q.begin() + 11, q.begin() + 19), bytes(8, 0));
  send(*d, {4, 1});
  EXPECT_EQ(receive(*d, 1), (bytes{1}));
}

// A family whose firmware this model does not speak answers its commands.
class identify_family : public sim::usb::pp_family {
 public:
  bool command(uint16_t release, const uint8_t* data, size_t n, std::vector<uint8_t>& reply) override {
    if (release != ids::pellar1 || n != 1 || data[0] != 1) return false;
    reply = {61, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    return true;
  }
};

TEST_F(Adapter, AnImageNamesTheAdaptersNewReleaseAndItsFamilyAnswers) {
  plug(ids::telva, ids::adapter, 100);
  model_->set_family(std::make_shared<identify_family>());
  auto d = open();
  ASSERT_TRUE(d);
  // Records written at their load addresses while the processor is held;
  // the marker and the release 0x1009 end up in RAM at 0x0200.
  const std::string marker = sim::usb::firmware_marker;
  bytes named(marker.begin(), marker.end());
  named.push_back(0x09);
  named.push_back(0x10);
  uint8_t hold = 1, run = 0;
  ASSERT_EQ(d->control_out(0x40, ids::request_load, ids::cpucs, 0, &hold, 1), pu::result::ok);
  for (size_t at = 0; at < named.size(); at += 16) {
    const uint16_t n = uint16_t(std::min<size_t>(16, named.size() - at));
    ASSERT_EQ(d->control_out(0x40, ids::request_load, uint16_t(0x0200 + at), 0, named.data() + at, n), pu::result::ok);
  }
  ASSERT_EQ(d->control_out(0x40, ids::request_load, ids::cpucs, 0, &run, 1), pu::result::ok);
  clock_.advance(100);
  EXPECT_EQ(shown_release(), ids::pellar1);
  d = open();
  send(*d, {1});
  EXPECT_EQ(receive(*d, 10), (bytes{61, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A Telva command is nothing to this firmware.
  send(*d, telva(2, 3, 0, 0, {0x10}));
  pu::result got;
  EXPECT_TRUE(receive(*d, 10, &got).empty());
}

TEST_F(Adapter, FaultsSilenceShortRepliesAndUnplugMidStream) {
  plug(ids::telva, ids::adapter, 200);
  auto d = open();
  ASSERT_TRUE(d);
  model_->silent(true);
  send(*d, telva(2, 3, 0, 0, {0x10}));
  pu::result got;
  EXPECT_TRUE(receive(*d, 10, &got).empty());
  EXPECT_EQ(got, pu::result::timed_out);
  model_->silent(false);

  model_->wrong_length(-1);
  send(*d, telva(2, 3, 0, 0, {0x10}));
  EXPECT_EQ(receive(*d, 10).size(), 9u);
  model_->wrong_length(+3);
  send(*d, telva(2, 3, 0, 0, {0x10}));
  EXPECT_EQ(receive(*d, 20).size(), 13u);
  send(*d, telva(2, 3, 0, 0, {0x10}));
  EXPECT_EQ(receive(*d, 20).size(), 10u);

  // Unplugged after 30 frames of its stream, back 200 ms later, idle.
  ASSERT_EQ(d->iso_start(ids::iso_in, ids::telva_stride, ids::telva_frames), pu::result::ok);
  send(*d, telva(1, 3, 65536 - 400, 0, {0x10}));
  model_->unplug_after_frames(30, 200);
  clock_.advance(20);
  EXPECT_EQ(frames(*d).size(), 20u);
  clock_.advance(20);
  model_->pump();
  std::vector<pu::iso_packet> out;
  EXPECT_EQ(d->iso_read(ids::iso_in, 400, out), pu::result::gone);
  EXPECT_FALSE(open());
  EXPECT_FALSE(model_->converting());
  clock_.advance(200);
  d = open();
  ASSERT_TRUE(d);
  EXPECT_FALSE(unit_->streaming(ids::iso_in));
  EXPECT_EQ(shown_release(), ids::telva);

  // Unplugged for good, then re-plugged with another release.
  model_->unplug();
  clock_.advance(100000);
  EXPECT_FALSE(open());
  model_->replug(50, ids::quarn12);
  clock_.advance(50);
  EXPECT_EQ(shown_release(), ids::quarn12);
}

// A simulation file's adapter streams on its own (the model's pump runs
// with the clock), and again after the file's detach and attach events.
TEST_F(Adapter, SimulationFileAttachesAnAdapterThatStreamsOnItsOwn) {
  sim::usb::sim_plan plan;
  std::string error;
  ASSERT_TRUE(sim::usb::parse_sim_text(
      "usb QL1 model=ppadapter pid=0x0100 rel=0x1006\n"
      "at 100 QL1 detach\n"
      "at 200 QL1 attach\n",
      plan, error))
      << error;
  auto simulation = sim::usb::simulation::start(plan);
  auto b = simulation->the_bus();
  auto opened = [&]() -> std::shared_ptr<pu::device> {
    std::vector<pu::device_entry> list;
    if (b->list(list) != pu::result::ok || list.size() != 1) return nullptr;
    return b->open(list[0].id);
  };
  // Frames of a Dravo stream of channel A, 4 MHz / 4000 = one point a
  // millisecond, as the pump delivers them.
  auto stream_three_frames = [&](pu::device& d) {
    EXPECT_EQ(d.iso_start(ids::iso_in, ids::dravo_stride, ids::dravo_frames), pu::result::ok);
    send(d, {1, 0, 0, 0x60, 0xF0});
    clock_.advance(3);
    std::vector<pu::iso_packet> got;
    for (int i = 0; i < 2000 && got.size() < 3; ++i) {
      std::vector<pu::iso_packet> more;
      EXPECT_EQ(d.iso_read(ids::iso_in, 400, more), pu::result::ok);
      got.insert(got.end(), more.begin(), more.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got.size(), 3u);
    for (size_t m = 0; m < 3; ++m) EXPECT_EQ(got[m].data, (bytes{uint8_t(m << 1 | 1), 0x20})) << "frame " << m;
  };
  auto d = opened();
  ASSERT_TRUE(d);
  bytes desc;
  ASSERT_EQ(d->get_descriptor(1, 0, 0, desc), pu::result::ok);
  EXPECT_EQ(pb::get_u16(&desc[10]), ids::adapter);
  EXPECT_EQ(pb::get_u16(&desc[12]), ids::dravo);
  stream_three_frames(*d);

  clock_.advance(200);
  for (int i = 0; i < 2000 && !simulation->wait_for_events(0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(d->get_descriptor(1, 0, 0, desc), pu::result::gone);
  d = opened();
  ASSERT_TRUE(d);
  // It arrives idle: no frames until it is told to start.
  ASSERT_EQ(d->iso_start(ids::iso_in, ids::dravo_stride, ids::dravo_frames), pu::result::ok);
  clock_.advance(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<pu::iso_packet> idle;
  EXPECT_EQ(d->iso_read(ids::iso_in, 400, idle), pu::result::ok);
  EXPECT_TRUE(idle.empty());
  stream_three_frames(*d);
}

}  // namespace
