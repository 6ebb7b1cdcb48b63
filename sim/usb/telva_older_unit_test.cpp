#include "sim/usb/telva_older_unit.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/bytes/bytes.h"
#include "platform/project_constants.h"
#include "platform/usb/kernel_driver.h"
#include "sim/usb/eeprom_sum.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pc = platform::constants;
namespace pu = platform::usb;
namespace pb = platform::bytes;
using sim::usb::telva_older_unit;
using bytes = std::vector<uint8_t>;

class OlderTelva : public sim::usb::test_bus {
 protected:
  void plug(telva_older_unit::options o = {}) {
    model_ = std::make_shared<telva_older_unit>(o);
    unit_ = telva_older_unit::attach(*bus_, model_);
    std::vector<pu::device_entry> list;
    ASSERT_EQ(bus_->list(list), pu::result::ok);
    ASSERT_EQ(list.size(), 1u);
    dev_ = bus_->open(list[0].id);
    ASSERT_TRUE(dev_);
  }
  void send(const bytes& b) {
    bytes copy = b;
    uint32_t moved = 0;
    ASSERT_EQ(dev_->transfer(pc::usb_ep_command_out, copy.data(), uint32_t(copy.size()), 100, moved),
              pu::result::ok);
  }
  bytes receive(uint32_t n = 64) {
    bytes b(n);
    uint32_t moved = 0;
    dev_->transfer(pc::usb_ep_reply_in, b.data(), n, 20, moved);
    b.resize(moved);
    return b;
  }
  bytes exchange(const bytes& command, uint32_t n = 64) {
    send(command);
    return receive(n);
  }
  // The 17-byte start and single commands.
  static bytes start(uint16_t reload, uint8_t outputs, const bytes& codes) {
    bytes b(17, 0xEE);  // the bytes after the codes carry no meaning
    b[0] = 0x01;
    b[1] = 0x00;
    pb::put_u16(&b[2], reload);
    b[4] = outputs;
    b[5] = uint8_t(codes.size());
    std::copy(codes.begin(), codes.end(), b.begin() + 6);
    return b;
  }
  static bytes single(uint8_t outputs, uint8_t code) {
    bytes b{0x02, 0x00, 0x00, 0x00, outputs, 0x01, code};
    b.resize(17, 0x55);
    return b;
  }
  std::vector<pu::iso_packet> frames() {
    model_->pump();
    std::vector<pu::iso_packet> out;
    EXPECT_EQ(dev_->iso_read(pc::usb_ep_iso_in, 1000, out), pu::result::ok);
    return out;
  }

  std::shared_ptr<telva_older_unit> model_;
  std::shared_ptr<sim::usb::unit> unit_;
  std::shared_ptr<pu::device> dev_;
};

// (slot, reading) pairs of a stream, read as the driver reads it: a byte
// with bit 0 set is a header, a byte with bit 0 clear is the data of slot
// (previous header / 2), reading = data / 2 x 128 + last header / 2.
std::vector<std::pair<int, int>> readings(const bytes& s) {
  std::vector<std::pair<int, int>> out;
  uint8_t previous = 0, last = 0;
  for (uint8_t b : s) {
    if (b & 1) {
      previous = last;
      last = b;
    } else {
      out.emplace_back(previous / 2, b / 2 * 128 + last / 2);
    }
  }
  return out;
}

TEST_F(OlderTelva, ShowsItsIdentityPipesAndEepromImage) {
  telva_older_unit::options o;
  o.variant_code = 1;
  o.serial = "NT456/789";
  o.date = "03Mar04";
  o.hardware_version = 0x0102;
  plug(o);
  bytes desc;
  ASSERT_EQ(dev_->get_descriptor(1, 0, 0, desc), pu::result::ok);
  EXPECT_EQ(pb::get_u16(&desc[8]), pc::usb_vendor_id);
  EXPECT_EQ(pb::get_u16(&desc[10]), 0x1002);
  EXPECT_EQ(pb::get_u16(&desc[12]), 1);
  pu::interface_info iface;
  ASSERT_EQ(dev_->get_interface(iface), pu::result::ok);
  ASSERT_EQ(iface.pipes.size(), 3u);
  EXPECT_EQ(iface.pipes[0].type, pu::pipe_type::isochronous);
  EXPECT_EQ(iface.pipes[0].address, pc::usb_ep_iso_in);
  EXPECT_EQ(iface.pipes[1].address, pc::usb_ep_command_out);
  EXPECT_EQ(iface.pipes[2].address, pc::usb_ep_reply_in);

  const bytes e = exchange({0x04});
  ASSERT_EQ(e.size(), 64u);
  bytes head(e.begin(), e.begin() + 12);
  EXPECT_EQ(head, (bytes{0xB4, uint8_t(pc::usb_vendor_id), uint8_t(pc::usb_vendor_id >> 8), 0x02, 0x10, 1, 0, 0, 1,
                         0x02, 0x01, 1}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e[19])), "NT456/789");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e[29])), "03Mar04");
  for (size_t i = 37; i < 62; ++i) EXPECT_EQ(e[i], 0) << i;
  // 188 plus bytes 0-61 as signed bytes: 0xB4 counts as -76.
  EXPECT_EQ(pb::get_u16(&e[62]), sim::usb::eeprom_sum(e.data(), 62));
  int sum = 188;
  for (size_t i = 0; i < 62; ++i) sum += int8_t(e[i]);
  EXPECT_EQ(pb::get_u16(&e[62]), uint16_t(sum));

  o.bad_checksum = true;
  const auto bad = telva_older_unit::make_eeprom(o);
  EXPECT_NE(pb::get_u16(&bad[62]), sim::usb::eeprom_sum(bad.data(), 62));
  EXPECT_EQ(model_->complaints(), 0u);
}

TEST_F(OlderTelva, AnswersItsCommandsByteForByte) {
  plug();
  // The LED, on and off: one byte, 1.
  EXPECT_EQ(exchange({0x05, 0x01}), bytes{1});
  EXPECT_TRUE(model_->led());
  EXPECT_EQ(exchange({0x05, 0x00}), bytes{1});
  EXPECT_FALSE(model_->led());
  // A single conversion answers three bytes; channel 1 (0xA0) reads 256,
  // channel 11 (0x00) 2816, and a code of no channel 0x3FFF.
  EXPECT_EQ(exchange(single(0x03, 0xA0)), (bytes{0x00, 0x00, 0x04}));
  EXPECT_EQ(model_->outputs(), 0x03);
  EXPECT_EQ(exchange(single(0, 0x00)), (bytes{0x00, 0x00, 0x2C}));
  EXPECT_EQ(exchange(single(0, 0x05)), (bytes{0x00, 0xFE, 0xFE}));
  model_->set_signal([](int, uint64_t) { return 4031; });
  EXPECT_EQ(exchange(single(0, 0x60)), (bytes{0x00, 0x7E, 0x3E}));
  // The outputs and the stop answer nothing.
  send({0x06, 0x81});
  EXPECT_EQ(model_->outputs(), 0x81);
  send({0x00});
  EXPECT_TRUE(receive().empty());
  EXPECT_EQ(model_->complaints(), 0u);

  // Commands of other lengths or fixed bytes are not taken.
  const std::vector<bytes> refused = {
      {0x04, 0x00},                                  // EEPROM read with an argument
      {0x05},                                        // LED without its state
      bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0xA0},  // a single of 7 bytes
      [] { auto b = single(0, 0xA0); b[5] = 2; return b; }(),
      [] { auto b = start(0, 0, {0xA0}); b[1] = 1; return b; }(),
      start(0, 0, {}),                               // no slots
      {0x06},
      {0x07},
  };
  for (const bytes& c : refused) {
    const uint32_t before = model_->complaints();
    EXPECT_TRUE(exchange(c).empty());
    EXPECT_EQ(model_->complaints(), before + 1);
  }
  EXPECT_FALSE(model_->streaming());
  EXPECT_EQ(model_->commands().size(), 8u + refused.size());
}

TEST_F(OlderTelva, TakesEepromWritesInTwoPackets) {
  plug();
  auto image = telva_older_unit::make_eeprom({});
  image[11] = 1;
  image[19] = 'X';
  sim::usb::telva_wire::seal(image);
  bytes first(64, 0), second(64, 0xCC);
  first[0] = 0x03, first[1] = 0;
  std::copy(image.begin(), image.begin() + 61, first.begin() + 2);
  second[0] = 0x03, second[1] = 61;
  std::copy(image.begin() + 61, image.end(), second.begin() + 2);
  EXPECT_EQ(exchange(first), bytes{1});
  EXPECT_EQ(exchange(second), bytes{1});
  EXPECT_EQ(exchange({0x04}), bytes(image.begin(), image.end()));

  // A packet that is not 64 bytes, or one beyond the image, is refused.
  EXPECT_EQ(exchange(bytes{0x03, 0, 1, 2}), bytes{0});
  bytes beyond(64, 0);
  beyond[0] = 0x03, beyond[1] = 64;
  EXPECT_EQ(exchange(beyond), bytes{0});
  EXPECT_EQ(model_->eeprom(), image);

  // Spoiled writes store their first byte changed.
  model_->spoil_eeprom_writes(true);
  EXPECT_EQ(exchange(first), bytes{1});
  EXPECT_EQ(model_->eeprom()[0], uint8_t(image[0] ^ 1));
}

TEST_F(OlderTelva, StreamsEachMillisecondsConversionsSlotAfterSlot) {
  plug();
  ASSERT_EQ(dev_->iso_start(pc::usb_ep_iso_in, 100, 400), pu::result::ok);
  // 65536 - 400: 10,000 conversions a second, ten a millisecond.
  send(start(65536 - 400, 0x02, {0xA0, 0x60, 0x00}));
  EXPECT_TRUE(model_->streaming());
  EXPECT_EQ(model_->reload(), 65536 - 400);
  EXPECT_EQ(model_->slots(), (bytes{0xA0, 0x60, 0x00}));
  EXPECT_EQ(model_->outputs(), 0x02);
  clock_.advance(4);
  auto f = frames();
  ASSERT_EQ(f.size(), 4u);
  bytes all;
  for (const auto& p : f) {
    EXPECT_EQ(p.data.size(), 30u);
    EXPECT_EQ(p.length, 30u);
    all.insert(all.end(), p.data.begin(), p.data.end());
  }
  const auto r = readings(all);
  ASSERT_EQ(r.size(), 40u);
  const int channel_of_slot[] = {1, 5, 11};
  for (size_t k = 0; k < r.size(); ++k) {
    EXPECT_EQ(r[k].first, int(k % 3)) << k;
    EXPECT_EQ(r[k].second, telva_older_unit::default_signal(channel_of_slot[k % 3], k / 3)) << k;
  }
  EXPECT_EQ(model_->conversions(), 40u);

  // The fastest reload fills a frame with 33 conversions at most.
  send(start(65535, 0, {0x10}));
  clock_.advance(2);
  f = frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].data.size(), 99u);
  EXPECT_EQ(readings(f[1].data).front(), std::make_pair(0, 256 * 10 + 33));

  // The stop ends the frames.
  send({0x00});
  EXPECT_FALSE(model_->streaming());
  clock_.advance(5);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(model_->complaints(), 0u);
}

// What the driver reads through the kernel-mode driver: 400 packet areas
// of 100 bytes, then a 12-byte descriptor per packet (its offset, its
// length, its status).
TEST_F(OlderTelva, AKernelDriverReadHoldsTheFramesThenTheirDescriptors) {
  plug();
  namespace pk = platform::usb::kernel;
  const pk::handle h = pk::open(pk::device_name(0));
  ASSERT_NE(h, pk::invalid_handle);
  uint8_t setup[20];
  const uint32_t values[5] = {0, 100, 400, 1, 2};  // pipe 0, the stream
  for (int i = 0; i < 5; ++i) pb::put_u32(setup + 4 * i, values[i]);
  ASSERT_TRUE(pk::io_control(h, pk::IOCTL_USB_START_ISO_STREAM, setup, 20, nullptr, 0, nullptr));
  uint8_t pipe1[8] = {1, 0, 0, 0, 0, 0, 0, 0};     // pipe 1, the commands
  bytes go = start(65536 - 800, 0, {0x90, 0x10});  // five conversions a millisecond
  ASSERT_TRUE(pk::io_control(h, pk::IOCTL_USB_BULK_TRANSFER, pipe1, 8, go.data(), 17, nullptr));
  clock_.advance(3);
  model_->pump();
  std::vector<uint8_t> buffer((100 + 12) * 400);
  uint32_t returned = 0;
  ASSERT_TRUE(pk::io_control(h, pk::IOCTL_USB_READ_ISO_BUFFER, setup, 20, buffer.data(), uint32_t(buffer.size()),
                             &returned));
  ASSERT_EQ(returned, 3u * 112);
  bytes stream;
  for (uint32_t i = 0; i < 3; ++i) {
    const uint8_t* desc = buffer.data() + 3 * 100 + 12 * i;
    EXPECT_EQ(pb::get_u32(desc), i * 100);
    EXPECT_EQ(pb::get_u32(desc + 4), 15u);
    EXPECT_EQ(pb::get_u32(desc + 8), 0u);
    stream.insert(stream.end(), buffer.begin() + i * 100, buffer.begin() + i * 100 + 15);
  }
  const auto r = readings(stream);
  ASSERT_EQ(r.size(), 15u);
  for (size_t k = 0; k < r.size(); ++k)
    EXPECT_EQ(r[k], std::make_pair(int(k % 2), telva_older_unit::default_signal(k % 2 ? 10 : 2, k / 2))) << k;
  pk::close(h);
}

TEST_F(OlderTelva, FaultsOfTheStream) {
  plug();
  ASSERT_EQ(dev_->iso_start(pc::usb_ep_iso_in, 100, 400), pu::result::ok);
  send(start(65536 - 400, 0, {0xA0}));
  // A silent stream sends nothing while commands are still answered.
  model_->silent_stream(true);
  clock_.advance(3);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(exchange({0x05, 0x01}), bytes{1});
  model_->silent_stream(false);
  // Frames of a fixed length, longer than the stride, and descriptors that
  // claim more than a frame carries.
  model_->frame_bytes(101);
  model_->claim_extra(5);
  clock_.advance(2);
  auto f = frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].data.size(), 101u);
  EXPECT_EQ(f[0].length, 106u);
  model_->frame_bytes(0);
  model_->claim_extra(0);

  // Answers of the wrong length.
  model_->wrong_length(-1, 1);
  EXPECT_EQ(exchange({0x04}).size(), 63u);
  EXPECT_EQ(exchange({0x04}).size(), 64u);

  // Whole silence: no answers, no frames.
  model_->silent(true);
  EXPECT_TRUE(exchange({0x04}).empty());
  clock_.advance(2);
  EXPECT_TRUE(frames().empty());
  model_->silent(false);
}

TEST_F(OlderTelva, LeavesMidStreamAndComesBack) {
  plug();
  ASSERT_EQ(dev_->iso_start(pc::usb_ep_iso_in, 100, 400), pu::result::ok);
  model_->unplug_after_frames(3, 200);
  send(start(65536 - 400, 0, {0xA0}));
  clock_.advance(2);
  EXPECT_EQ(frames().size(), 2u);
  clock_.advance(10);
  model_->pump();
  EXPECT_FALSE(unit_->attached());
  EXPECT_FALSE(model_->streaming());
  EXPECT_EQ(model_->frames_sent(), 3u);
  std::vector<pu::iso_packet> none;
  EXPECT_EQ(dev_->iso_read(pc::usb_ep_iso_in, 10, none), pu::result::gone);
  clock_.advance(199);
  std::vector<pu::device_entry> away;
  ASSERT_EQ(bus_->list(away), pu::result::ok);
  EXPECT_TRUE(away.empty());
  clock_.advance(1);
  std::vector<pu::device_entry> list;
  ASSERT_EQ(bus_->list(list), pu::result::ok);
  ASSERT_EQ(list.size(), 1u);
  dev_ = bus_->open(list[0].id);
  ASSERT_TRUE(dev_);
  EXPECT_EQ(exchange({0x05, 0x01}), bytes{1});

  // Unplugged for good: it does not come back.
  model_->unplug();
  clock_.advance(100000);
  ASSERT_EQ(bus_->list(list), pu::result::ok);
  EXPECT_TRUE(list.empty());
}

}  // namespace
