// A Pellar unit behind the USB-to-parallel-port adapter, reached as the
// Pellar driver reaches it: the kernel-mode driver's requests
// on "\\.\veskpp-0" (descriptor, vendor request and RAM download of the
// adapter's firmware, pipe information, alternate setting, bulk writes on
// the command pipe and bulk reads of the reply pipe), the Pellar firmware's
// commands answered byte for byte, the same signal and knobs as on an LPT
// port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/bytes/bytes.h"
#include "platform/project_constants.h"
#include "platform/usb/kernel_driver.h"
#include "sim/parallel/families/pellar.h"
#include "sim/usb/firmware_units.h"
#include "sim/usb/parport_adapter.h"
#include "sim/usb/parport_families.h"
#include "sim/usb/sim_file.h"
#include "sim/usb/test_bus.h"

namespace {

namespace pk = platform::usb::kernel;
namespace pb = platform::bytes;
namespace sp = sim::parallel;
namespace ids = sim::usb::ppadapter_ids;
using sim::usb::ppadapter;
using bytes = std::vector<uint8_t>;

class PellarAdapter : public sim::usb::test_bus {
 protected:
  void TearDown() override {
    if (h_ != pk::invalid_handle) pk::close(h_);
    sim::usb::test_bus::TearDown();
  }
  // An adapter arriving with `release`, a Pellar unit of `variant` behind it.
  void plug(uint16_t release, uint8_t variant = 13) {
    ppadapter::options o;
    o.release = release;
    o.replug_ms = 3000;
    adapter_ = std::make_shared<ppadapter>(o);
    unit_ = std::make_shared<sp::pellar_unit>(variant);
    adapter_->set_family(sim::usb::behind_adapter(unit_));
    if (attached_) bus_->detach(attached_);
    attached_ = ppadapter::attach(*bus_, adapter_);
    reopen();
  }
  void reopen() {
    if (h_ != pk::invalid_handle) pk::close(h_);
    h_ = pk::open(pk::device_name(0));
    ASSERT_NE(h_, pk::invalid_handle);
  }
  uint16_t release() {
    uint8_t d[18] = {};
    uint32_t n = 0;
    EXPECT_TRUE(pk::io_control(h_, pk::IOCTL_USB_GET_DEVICE_DESCRIPTOR, nullptr, 0, d, 18, &n));
    EXPECT_EQ(n, 18u);
    EXPECT_EQ(pb::get_u16(&d[10]), ids::adapter);
    return pb::get_u16(&d[12]);
  }
  // The 10-byte set-up of IOCTL_USB_VENDOR_REQUEST: request 0xA0, value
  // 0x7F92, one data byte.
  bool vendor(uint8_t data) {
    uint8_t setup[10] = {0xA0, 0, 0x92, 0x7F, 0, 0, 1, 0, 0, data};
    return pk::io_control(h_, pk::IOCTL_USB_VENDOR_REQUEST, setup, 10, nullptr, 0, nullptr);
  }
  bool ram(uint16_t address, const bytes& data) {
    uint8_t in[2];
    pb::put_u16(in, address);
    bytes copy = data;
    return pk::io_control(h_, pk::IOCTL_USB_RAM_DOWNLOAD, in, 2, copy.data(), uint32_t(copy.size()), nullptr);
  }
  void send(const bytes& b) {
    uint8_t in[8] = {};
    pb::put_u32(in, 1);  // the command pipe of a three-pipe adapter
    bytes copy = b;
    uint32_t n = 0;
    ASSERT_TRUE(pk::io_control(h_, pk::IOCTL_USB_BULK_WRITE, in, 8, copy.data(), uint32_t(copy.size()), &n));
    EXPECT_EQ(n, b.size());
  }
  bytes receive(uint32_t length) {
    uint8_t in[8] = {};
    pb::put_u32(in, 2);  // the reply pipe
    bytes b(length);
    uint32_t n = 0;
    pk::io_control(h_, pk::IOCTL_USB_BULK_TRANSFER, in, 8, b.data(), length, &n);
    b.resize(n);
    return b;
  }
  // The configuration in packets of 62 bytes with their sequence numbers;
  // the byte the last read gets.
  bytes configure(size_t n) {
    for (size_t at = 0, seq = 0; at < n; at += 62, ++seq) {
      bytes p = {2, uint8_t(seq)};
      for (size_t i = at; i < std::min(n, at + 62); ++i) p.push_back(uint8_t(i));
      send(p);
    }
    return receive(64);
  }
  static bytes start_command(uint8_t variant, uint32_t control, uint8_t mode, uint8_t timebase, uint32_t first,
                             uint32_t second) {
    bytes b = {3, variant, 0, uint8_t(control >> 8), uint8_t(control), uint8_t(control >> 24),
               uint8_t(control >> 16), 5, 125, mode, 0x80, timebase};
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(first >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(second >> (8 * i)));
    return b;
  }
  static bytes block_command(uint8_t variant, uint32_t position, uint32_t samples) {
    bytes b = {6, variant};
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(position >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(samples >> (8 * i)));
    return b;
  }

  std::shared_ptr<ppadapter> adapter_;
  std::shared_ptr<sp::pellar_unit> unit_;
  std::shared_ptr<sim::usb::unit> attached_;
  pk::handle h_ = pk::invalid_handle;
};

TEST_F(PellarAdapter, TakesItsFirmwareThroughTheVendorRequestAndRamDownload) {
  plug(ids::telva);
  EXPECT_EQ(release(), ids::telva);
  // The generation-1 image: 16-byte records, the placeholder marker and the
  // release 0x1009 in them.
  const std::string marker = sim::usb::firmware_marker;
  bytes image(marker.begin(), marker.end());
  image.push_back(0x09);
  image.push_back(0x10);
  image.resize(96, 0x5A);
  ASSERT_TRUE(vendor(1));
  for (size_t at = 0; at < image.size(); at += 16)
    ASSERT_TRUE(ram(uint16_t(0x0100 + at), bytes(image.begin() + long(at), image.begin() + long(at + 16))));
  ASSERT_TRUE(vendor(0));
  clock_.advance(3000);
  reopen();
  EXPECT_EQ(release(), ids::pellar1);
  // Three pipes (the 16-bit count at byte 12), alternate setting 1.
  bytes info(1024, 0xEE);
  uint32_t n = 0;
  ASSERT_TRUE(pk::io_control(h_, pk::IOCTL_USB_GET_PIPE_INFO, nullptr, 0, info.data(), 1024, &n));
  EXPECT_EQ(pb::get_u16(&info[12]), 3);
  uint8_t alt[2] = {0, 1};
  EXPECT_TRUE(pk::io_control(h_, pk::IOCTL_USB_SET_INTERFACE, alt, 2, nullptr, 0, nullptr));
  send({1});
  EXPECT_EQ(receive(64), (bytes{62, 13, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PellarAdapter, IdentifyCalibrationMemoryAndConfiguration) {
  plug(ids::pellar0, 8);
  unit_->set_hw_version(60);
  send({1});
  EXPECT_EQ(receive(64), (bytes{60, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  send({1, 2, 1});  // 128 bytes, addressing mode 1
  const bytes nvr = receive(128);
  ASSERT_EQ(nvr.size(), 128u);
  EXPECT_TRUE(std::equal(nvr.begin(), nvr.end(), unit_->nvr().begin()));
  // 1854 bytes: 29 packets of 62 and one of 56, sequence 0 to 29.
  EXPECT_EQ(configure(1854), (bytes{1}));
  EXPECT_EQ(unit_->configurations(), 1u);
  EXPECT_EQ(adapter_->commands().size(), 2u + 30u);
  EXPECT_EQ(adapter_->commands().back().size(), 58u);
  EXPECT_EQ(adapter_->commands().back()[1], 29);
  EXPECT_EQ(unit_->last_configuration()[1853], uint8_t(1853));
  // Another size, or packets out of order, are refused.
  EXPECT_EQ(configure(11968), (bytes{0}));
  bytes full(64, 7);
  full[0] = 2;
  full[1] = 0;
  send(full);
  send({2, 5, 3});
  EXPECT_EQ(receive(64), (bytes{0}));
  send({8, 1});
  send({8, 0});
  EXPECT_EQ(unit_->inits(), (std::vector<uint16_t>{1, 0}));
  EXPECT_EQ(unit_->complaints().size(), 2u);  // the size, the sequence
}

TEST_F(PellarAdapter, BlockOfGenerationOneAndItsPieces) {
  plug(ids::pellar1, 13);
  ASSERT_EQ(configure(11968), (bytes{1}));
  const uint32_t f = 65535, c = 17500, h = 25, g = 40;
  send(start_command(13, 0x20008001, 8, 3, sp::lfsr17_state(f - g), sp::lfsr17_state(f - h - c)));
  bytes r = receive(64);
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(r[0], 1);
  const auto s = unit_->starts().back();
  EXPECT_EQ(s.control_word, 0x20008001u);
  EXPECT_EQ(s.prescaler, 5);
  EXPECT_EQ(s.divider, 125);
  EXPECT_EQ(s.timebase, 3);
  send({5});
  EXPECT_EQ(receive(64)[0], 0);
  send({5});
  EXPECT_EQ(receive(64), (bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  send({4, 13, 0});
  r = receive(64);
  ASSERT_EQ(r.size(), 10u);
  const uint32_t state = uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16;
  const int32_t p = sp::lfsr17_index(state);
  EXPECT_EQ(p, int32_t(g + h + c));
  EXPECT_EQ(sp::lfsr14_index(pb::get_u16(&r[4])), 400);
  EXPECT_EQ(r[3], 0);
  // 17500 samples of 4 bytes: 70000 bytes, read as 32768, 32768 and 4464.
  const uint32_t from = sp::lfsr17_state(uint32_t(p) - h - 6 - c);  // T(3) = 6
  send(block_command(13, from, c));
  const bytes a = receive(32768), b = receive(32768), rest = receive(32768);
  ASSERT_EQ(a.size(), 32768u);
  ASSERT_EQ(b.size(), 32768u);
  ASSERT_EQ(rest.size(), 4464u);
  bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), rest.begin(), rest.end());
  for (uint32_t i = 0; i < c; ++i) {
    const uint32_t w = pb::get_u32(&all[4 * i]);
    ASSERT_EQ(4094 - int32_t(w & 0xFFF) - 2048, sp::pellar_unit::signal(0, i, 16)) << i;
    ASSERT_EQ(4094 - int32_t((w >> 12) & 0xFFF) - 2048, sp::pellar_unit::signal(1, i, 16)) << i;
  }
  EXPECT_TRUE(unit_->complaints().empty());
}

TEST_F(PellarAdapter, EtsPhasesAndFaults) {
  plug(ids::pellar1, 13);
  bytes ets = {9, 13, 16, 128, 0};
  for (int i = 0; i < 8; ++i) ets.push_back(0);
  ets.push_back(4);
  ets.push_back(0);
  send(ets);
  EXPECT_EQ(receive(64), (bytes{0}));  // not configured: one byte
  ASSERT_EQ(configure(11968), (bytes{1}));
  send(ets);
  bytes r = receive(64);
  ASSERT_EQ(r.size(), 8u);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(sp::lfsr14_index(pb::get_u16(&r[2 * j])), 400 + int32_t(797 * j % 601));
  // Replies of the wrong length.
  unit_->wrong_length(-9, 1);
  send({1});
  EXPECT_EQ(receive(64), (bytes{62}));
  // Never ready; then unplugged mid-run.
  unit_->set_never_ready(true);
  send(start_command(13, 0, 0, 0, 0, 0));
  EXPECT_EQ(receive(64)[0], 1);
  for (int i = 0; i < 5; ++i) {
    send({5});
    EXPECT_EQ(receive(64)[0], 0);
  }
  unit_->set_never_ready(false);
  unit_->unplug_after_starts(1);
  send(start_command(13, 0, 0, 0, 0, 0));
  EXPECT_EQ(receive(64)[0], 1);
  send({5});
  EXPECT_EQ(receive(64)[0], 0);
  send({1});
  EXPECT_EQ(receive(64), (bytes{255, 255, 0, 0, 0, 0, 0, 0, 0, 0}));
  send(block_command(13, 0, 2));
  EXPECT_EQ(receive(64), bytes(8, 0xFF));
}

TEST_F(PellarAdapter, TheOtherGenerationsImageIdentifiesTheUnitAndNoMore) {
  // A generation-1 unit under the generation-0 image: identified and
  // initialised (the driver's open learns the generation so), every other
  // command answers nothing.
  plug(ids::pellar0, 13);
  send({1});
  EXPECT_EQ(receive(64), (bytes{62, 13, 0, 0, 0, 0, 0, 0, 0, 0}));
  send({8, 1});
  send({8, 0});
  EXPECT_EQ(unit_->inits(), (std::vector<uint16_t>{1, 0}));
  EXPECT_TRUE(unit_->complaints().empty());
  send({5});
  EXPECT_TRUE(receive(64).empty());
  send({1, 2, 4});
  EXPECT_TRUE(receive(64).empty());
  EXPECT_EQ(unit_->complaints().size(), 2u);
  // And the other way round.
  plug(ids::pellar1, 6);
  send({1});
  EXPECT_EQ(receive(64), (bytes{62, 6, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(unit_->complaints().empty());
  EXPECT_TRUE(configure(1854).empty());
  // Another family's firmware answers not even the identification.
  plug(ids::telva, 6);
  send({1});
  EXPECT_TRUE(receive(64).empty());
}

TEST_F(PellarAdapter, SimulationFileLine) {
  sim::usb::sim_plan p;
  std::string error;
  ASSERT_TRUE(sim::usb::parse_sim_text(
      "usb ql1 pid=0x0100 rel=0x1008 model=ppadapter family=pellar variant=3 hw=59 batch=Q0001\n", p, error))
      << error;
  auto s = sim::usb::simulation::start(p);
  h_ = pk::open(pk::device_name(0));
  ASSERT_NE(h_, pk::invalid_handle);
  send({1});
  EXPECT_EQ(receive(64), (bytes{59, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
  send({1, 2, 1});
  const bytes nvr = receive(128);
  ASSERT_EQ(nvr.size(), 128u);
  EXPECT_EQ(std::string(nvr.begin() + 7, nvr.begin() + 12), "Q0001");
  pk::close(h_);
  h_ = pk::invalid_handle;
  s.reset();
}

}  // namespace
