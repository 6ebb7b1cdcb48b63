/*
 * Exercises the port request layer from open through io_control down to registers, against a
 * simulated board and then against the ppdev back end. In the fixture tests each request's reply
 * bytes are compared with fixed layouts, and the simulated LPT1 is inspected for the register
 * writes that the request caused. The ppdev tests use paths that yield no usable port, so they
 * need no hardware. The installed back end is shared by the whole process, so the board goes in
 * before a handle is opened and comes out after it is closed.
 */
#include "platform/parport/parport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/bytes/bytes.h"
#include "platform/testing/temp_folder.h"
#include "sim/parallel/sim_parallel.h"

namespace pp = platform::parport;
namespace pb = platform::bytes;
namespace sp = sim::parallel;

namespace {

class ParportRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = sp::board::install();
    h_ = pp::open(pp::device_name(0));
    ASSERT_NE(h_, pp::invalid_handle);
  }
  void TearDown() override {
    pp::close(h_);
    sp::board::uninstall();
  }
  std::shared_ptr<sp::lpt_port> lpt1() { return board_->port(1); }

  // A conversion request for LPT1 with three control bytes.
  static void request(uint8_t* b, uint16_t base, uint8_t c0, uint8_t c1, uint8_t c2) {
    // The 0xEE fill leaves bytes 5 to 7 non-zero, so a zero found there after an in-place
    // conversion must have been written by the reply.
    std::memset(b, 0xEE, 8);
    pb::put_u16(b, base);
    b[2] = c0;
    b[3] = c1;
    b[4] = c2;
  }

  std::shared_ptr<sp::board> board_;
  pp::handle h_ = pp::invalid_handle;
};

TEST_F(ParportRequests, ReplyBytesFollowTheLayouts) {
  board_->set_driver_version(0x0307);
  lpt1()->set_frequency(1234567);
  lpt1()->set_counter(sp::counter_mode::stepped, 0xA1B2C3D4);
  uint8_t out[8];
  uint32_t n = 0;

  std::memset(out, 0xEE, 8);
  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_GET_VERSION, nullptr, 0, out, 8, &n));
  EXPECT_EQ(n, 8u);
  // The version word sits at offset 4, low byte first: 0x0307 becomes 07 03. The leading zeros
  // also show that the reply overwrites the 0xEE fill.
  const uint8_t version[8] = {0, 0, 0, 0, 0x07, 0x03, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, version, 8));

  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_GET_BASE_ADDRESS, nullptr, 0, out, 8, &n));
  const uint8_t base[8] = {0, 0, 0, 0, 0x78, 0x03, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, base, 8));

  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_READ_COUNTER, nullptr, 0, out, 8, &n));
  // Unlike version and base address, the counter starts at offset 0.
  const uint8_t counter[8] = {0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, counter, 8));

  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_GET_COUNTER_FREQUENCY, nullptr, 0, out, 8, &n));
  EXPECT_EQ(pb::get_u32(out), 1234567u);

  // Write byte: address at 0, the byte at 3; read byte: the byte at 0.
  uint8_t in[8] = {0x7A, 0x03, 0x55, 0x0B, 0x66, 0, 0, 0};
  // 0x37A is the control register, base 0x378 plus 2. The neighbours 0x55 and 0x66 differ from
  // 0x0B, so a value taken from the wrong offset would show in the log.
  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_WRITE_BYTE, in, 8, nullptr, 0, &n));
  EXPECT_EQ(lpt1()->control(), 0x0B);
  ASSERT_EQ(lpt1()->log().size(), 1u);
  EXPECT_EQ(lpt1()->log()[0].address, 0x37A);
  EXPECT_EQ(lpt1()->log()[0].value, 0x0B);
  // The output starts as a copy of the request, where byte 0 is 0x7A, so finding 0x0B there proves
  // the in-place reply replaced the address.
  std::memcpy(out, in, 8);
  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_READ_BYTE, out, 8, out, 8, &n));
  EXPECT_EQ(out[0], 0x0B);
}

TEST_F(ParportRequests, EveryConversionCodeTakesItsControlBytesAndAnswersTimeAndReading) {
  std::vector<std::pair<uint32_t, std::array<uint8_t, 3>>> seen;
  lpt1()->plug(std::make_shared<sp::function_family>([&](uint32_t code, const uint8_t* c) {
    seen.push_back({code, {c[0], c[1], c[2]}});
    return uint16_t(0xBEEF);
  }));
  // The counter starts at 1000 and moves on 7 per conversion. It is not reset between codes, so
  // the expected times run 1000, 1007, 1014 and so on.
  lpt1()->set_counter(sp::counter_mode::stepped, 1000, 7);
  uint32_t time = 1000;
  for (uint32_t code : pp::conversion_codes) {
    SCOPED_TRACE(code);
    // Cleared per code so that the size check below proves exactly one call for this request.
    seen.clear();
    uint8_t b[8];
    request(b, 0x378, 0x12, 0x34, 0x00);
    uint32_t n = 0;
    ASSERT_TRUE(pp::io_control(h_, code, b, 8, b, 8, &n));  // the same buffer in and out
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(pb::get_u32(b), time);
    EXPECT_EQ(pb::get_u16(b + 4), 0xBEEF);
    EXPECT_EQ(b[6], 0);
    EXPECT_EQ(b[7], 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, code);
    EXPECT_EQ(seen[0].second, (std::array<uint8_t, 3>{0x12, 0x34, 0x00}));
    time += 7;
  }
}

TEST_F(ParportRequests, TheDefaultSequenceWritesTheControlBytesThenReadsFourNibbles) {
  lpt1()->plug(std::make_shared<sp::function_family>([](uint32_t, const uint8_t*) { return uint16_t(0x9A5C); }));
  uint8_t b[8];
  request(b, 0x378, 0xA0, 0x06, 0x3C);
  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_CONVERT_EBBLA, b, 8, b, 8, nullptr));
  EXPECT_EQ(pb::get_u16(b + 4), 0x9A5C);
  // The first and third control bytes go to the data register and the second to the control
  // register. The control values 3 down to 0 then step through the four nibbles of the 16-bit
  // reading. Register reads leave no log entry, hence seven entries in all.
  const std::vector<std::pair<uint16_t, uint8_t>> want = {{0x378, 0xA0}, {0x37A, 0x06}, {0x378, 0x3C}, {0x37A, 3},
                                                          {0x37A, 2},    {0x37A, 1},    {0x37A, 0}};
  const auto log = lpt1()->log();
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].address, want[i].first) << i;
    EXPECT_EQ(log[i].value, want[i].second) << i;
  }
}

TEST_F(ParportRequests, AFamilysOwnRoutineReplacesTheDefaultSequence) {
  // The routine writes 0x1F to the data register, then reads the status register at base + 1,
  // which yields 0x5F. Its time of 42 must reach the reply in place of the port's counter.
  pp::set_conversion_routine(pp::IOCTL_PORT_CONVERT_DRAVO, [](pp::port& p, const uint8_t* r, pp::conversion& c) {
    p.write(pb::get_u16(r), r[2]);
    c.time = 42;
    c.reading = p.read(pb::get_u16(r) + 1);
    return true;
  });
  lpt1()->set_status(0x5F);
  uint8_t b[8];
  request(b, 0x378, 0x1F, 0, 0);
  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_CONVERT_DRAVO, b, 8, b, 8, nullptr));
  // Routines are registered per request code and not on the board, so uninstalling the board is no
  // substitute for this reset. Null brings back default_conversion, as the last check confirms.
  pp::set_conversion_routine(pp::IOCTL_PORT_CONVERT_DRAVO, nullptr);
  EXPECT_EQ(pb::get_u32(b), 42u);
  EXPECT_EQ(pb::get_u16(b + 4), 0x5F);
  ASSERT_EQ(lpt1()->log().size(), 1u);
  EXPECT_EQ(pp::routine_for(pp::IOCTL_PORT_CONVERT_DRAVO), &pp::default_conversion);
}

TEST_F(ParportRequests, APipelinedPortAnswersEachRequestWithThePreviousReading) {
  lpt1()->plug(std::make_shared<sp::function_family>([](uint32_t, const uint8_t* c) { return uint16_t(c[0] * 100); }));
  // The 7 is what the pipeline holds before any conversion. Channel 1 therefore answers 7, channel
  // 2 answers 100 and channel 3 answers 200, while the 300 stays in the pipeline.
  lpt1()->set_pipelined(true, 7);
  std::vector<uint16_t> got;
  for (uint8_t channel : {1, 2, 3}) {
    uint8_t b[8];
    request(b, 0x378, channel, 0, 0);
    ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_CONVERT_TELVA_A, b, 8, b, 8, nullptr));
    got.push_back(pb::get_u16(b + 4));
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{7, 100, 200}));
}

TEST_F(ParportRequests, TheCounterWrapsAcrossTwoToTheThirtySecond) {
  // Here the step of 0x10 applies to each counter read, after the value is taken: 0xFFFFFFF0 is
  // returned first, then the sum overflows 32 bits to 0.
  lpt1()->set_counter(sp::counter_mode::stepped, 0xFFFFFFF0u, 0, 0x10);
  uint8_t out[8];
  std::vector<uint32_t> times;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_READ_COUNTER, nullptr, 0, out, 8, nullptr));
    times.push_back(pb::get_u32(out));
  }
  EXPECT_EQ(times, (std::vector<uint32_t>{0xFFFFFFF0u, 0u, 0x10u}));
  // Spans taken by unsigned difference stay right across the wrap.
  EXPECT_EQ(times[2] - times[0], 0x20u);

  // Starting at the largest value makes the real-time counter wrap on its next tick.
  lpt1()->set_counter(sp::counter_mode::real_time, 0xFFFFFFFFu);
  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_READ_COUNTER, nullptr, 0, out, 8, nullptr));
  const uint32_t a = pb::get_u32(out);
  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_READ_COUNTER, nullptr, 0, out, 8, nullptr));
  // The elapsed ticks depend on the machine, so only a loose upper bound is checked. A span that
  // went backwards would appear as a huge unsigned number and fail.
  EXPECT_LT(pb::get_u32(out) - a, 0x10000000u);
}

TEST_F(ParportRequests, ShortBuffersAndUnknownCodesFailWithoutWriting) {
  uint8_t b[16];
  uint32_t n = 99;
  struct bad {
    uint32_t code;
    uint32_t in_len, out_len;
  };
  // EBBLA is short on input and QUARN_A on output. WRITE_BYTE must fail with 4 input bytes even
  // though its address and value lie within bytes 0 to 3.
  for (const bad& c : {bad{pp::IOCTL_PORT_GET_VERSION, 0, 7}, bad{pp::IOCTL_PORT_GET_BASE_ADDRESS, 0, 5},
                       bad{pp::IOCTL_PORT_READ_COUNTER, 0, 3}, bad{pp::IOCTL_PORT_CONVERT_EBBLA, 7, 8},
                       bad{pp::IOCTL_PORT_CONVERT_QUARN_A, 8, 6}, bad{pp::IOCTL_PORT_READ_BYTE, 2, 8},
                       bad{pp::IOCTL_PORT_WRITE_BYTE, 4, 0}}) {
    SCOPED_TRACE(c.code);
    std::memset(b, 0xAB, sizeof b);
    // A valid base address leaves the buffer sizes as the reason for the failure.
    pb::put_u16(b, 0x378);
    EXPECT_FALSE(pp::io_control(h_, c.code, b, c.in_len, b + 8, c.out_len, &n));
    EXPECT_EQ(pp::last_error(), pp::error_insufficient_buffer);
    EXPECT_EQ(n, 0u);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(b[i], 0xAB);
  }
  EXPECT_TRUE(lpt1()->log().empty());
  EXPECT_FALSE(pp::io_control(h_, 0x9C416404, b, 8, b, 8, &n));
  EXPECT_EQ(pp::last_error(), pp::error_invalid_parameter);
  EXPECT_FALSE(pp::io_control(12345, pp::IOCTL_PORT_GET_VERSION, nullptr, 0, b, 8, &n));
  EXPECT_EQ(pp::last_error(), pp::error_invalid_handle);
}

TEST_F(ParportRequests, DeviceNamesOutsideTheThreePortsDoNotOpen) {
  // Only the indexes 0 to 2 exist, and the prefix and a complete number are both required, so a
  // trailing letter is refused too.
  for (const char* name : {"\\\\.\\Vesk3", "\\\\.\\Vesk-1", "\\\\.\\Vesk", "\\\\.\\Vesk00x", "Vesk0", "", "\\\\.\\Vesk99"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pp::open(name), pp::invalid_handle);
    EXPECT_EQ(pp::last_error(), pp::error_file_not_found);
  }
  // The device name is matched without regard to case.
  const pp::handle h = pp::open("\\\\.\\vESK2");
  EXPECT_NE(h, pp::invalid_handle);
  pp::close(h);
  board_->set_driver_missing(true);
  EXPECT_EQ(pp::open(pp::device_name(0)), pp::invalid_handle);
}

TEST_F(ParportRequests, APortWithBaseZeroOrGoneAnswersBaseZeroAndFailsConversions) {
  const pp::handle h2 = pp::open(pp::device_name(1));  // LPT2: no port at all
  uint8_t out[8];
  // A handle opens even where there is no port. Callers learn of the absence from base address 0
  // in a successful reply, not from a failed request.
  ASSERT_TRUE(pp::io_control(h2, pp::IOCTL_PORT_GET_BASE_ADDRESS, nullptr, 0, out, 8, nullptr));
  EXPECT_EQ(pb::get_u16(out + 4), 0);
  pp::close(h2);

  lpt1()->set_gone(true);
  ASSERT_TRUE(pp::io_control(h_, pp::IOCTL_PORT_GET_BASE_ADDRESS, nullptr, 0, out, 8, nullptr));
  EXPECT_EQ(pb::get_u16(out + 4), 0);
  uint8_t b[8];
  request(b, 0x378, 1, 2, 0);
  EXPECT_FALSE(pp::io_control(h_, pp::IOCTL_PORT_CONVERT_TELVA_B, b, 8, b, 8, nullptr));
  // Input and output share this buffer, and a reply's time would cover bytes 0 to 3, so an intact
  // base shows nothing was written on failure.
  EXPECT_EQ(pb::get_u16(b), 0x378);  // the request is left as it was
}

// ---- the ppdev back end ----

TEST(ParportPpdev, NoPortGivesBaseAddressZeroAndNoCrash) {
  auto b = pp::make_ppdev_backend("/nonexistent/parport%d");
  for (int lpt = 1; lpt <= 3; ++lpt) {
    auto p = b->open(lpt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->base_address(), 0);
    EXPECT_EQ(p->read(0x378), 0xFF);
    p->write(0x378, 1);
  }
  // A port number outside 1 to 3 gives a null pointer, whereas a valid number with no device gives
  // a port object with base address 0.
  EXPECT_FALSE(b->open(0));
  EXPECT_FALSE(b->open(4));
}

TEST(ParportPpdev, AFileThatIsNotAParallelPortIsNotClaimed) {
  platform::testing::temp_folder dir;
  const std::string file = dir.path() + "/parport0";
  // The temporary stream closes at the end of this statement, so the file exists before the back
  // end opens it. LPT1 maps to parport0 because the pattern receives the port number minus one.
  std::ofstream(file) << "not a port";
  auto b = pp::make_ppdev_backend(dir.path() + "/parport%d");
  auto p = b->open(1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->base_address(), 0);
  // This path opens for reading and writing, so it is the refused claim that leaves the base
  // address at 0.
  auto null_port = pp::make_ppdev_backend("/dev/null")->open(1);  // a character device, not a port
  EXPECT_EQ(null_port->base_address(), 0);
  // A pattern's other conversions are taken as plain text.
  EXPECT_EQ(pp::make_ppdev_backend("/nonexistent/%s%n%d")->open(1)->base_address(), 0);
}

TEST(ParportPpdev, TheDefaultBackEndOnThisMachineAnswersEveryRequest) {
  pp::install(nullptr);
  const pp::handle h = pp::open(pp::device_name(0));
  ASSERT_NE(h, pp::invalid_handle);
  uint8_t out[8];
  ASSERT_TRUE(pp::io_control(h, pp::IOCTL_PORT_GET_BASE_ADDRESS, nullptr, 0, out, 8, nullptr));
  // CI machines have no parallel port: base address 0 there.
  if (pb::get_u16(out + 4) == 0) {
    uint8_t b[8] = {0x78, 0x03, 1, 2, 0, 0, 0, 0};
    // An absent ppdev port reads 0xFF and drops writes, so the conversion still succeeds here,
    // unlike one on a simulated port that is gone.
    EXPECT_TRUE(pp::io_control(h, pp::IOCTL_PORT_CONVERT_QUARN_B, b, 8, b, 8, nullptr));
  }
  ASSERT_TRUE(pp::io_control(h, pp::IOCTL_PORT_GET_COUNTER_FREQUENCY, nullptr, 0, out, 8, nullptr));
  EXPECT_EQ(pb::get_u32(out), pp::default_counter_frequency);
  pp::close(h);
}

}  // namespace
