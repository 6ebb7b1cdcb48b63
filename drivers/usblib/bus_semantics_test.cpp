// The library's transfers over the simulated bus and over the libusb
// backend on a double with libusb's behaviour, on both driver sides: whole
// packets, zero-length packets, overflows, stalls that last until the pipe
// is reset, late replies, a read that gets part of its bytes, and reads
// that only an abort (a cancel, on libusb) ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <tuple>

#include "drivers/usblib/operation_manager.h"
#include "drivers/usblib/vesk_usb_device.h"
#include "drivers/usblib/winusb_device.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "sim/usb/libusb_double.h"
#include "sim/usb/test_bus.h"

namespace {

using namespace usblib;
namespace pc = platform::constants;
namespace kd = platform::usb::kernel;

// Answers command n with the reply {n, n+1, ..., n+7}.
class Numbered : public sim::usb::behaviour {
 public:
  void on_out(sim::usb::unit& u, uint8_t address, const uint8_t* data, size_t n) override {
    if (address != pc::usb_ep_command_out || n == 0) return;
    std::vector<uint8_t> reply(8);
    for (int i = 0; i < 8; ++i) reply[i] = uint8_t(data[0] + i);
    u.queue_in(pc::usb_ep_reply_in, reply);
  }
};

struct Bus {
  bool libusb;   // the libusb backend over the double, else the simulated bus itself
  bool generic;  // the generic driver's side, else the kernel driver's
};

class OverBothBuses : public sim::usb::test_bus, public ::testing::WithParamInterface<Bus> {
 protected:
  void SetUp() override {
    sim::usb::test_bus::SetUp();
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
    VeskUsbDevice::SetCloseDelay(0);
    if (GetParam().libusb) {
      double_ = std::make_unique<sim::usb::libusb_double>(bus_);
      double_->install(GetParam().generic);
    }
  }
  void TearDown() override {
    platform::usb::install(nullptr);
    double_.reset();
    platform::fs::set_program_folder("");
    sim::usb::test_bus::TearDown();
  }
  std::shared_ptr<sim::usb::unit> attach(std::shared_ptr<sim::usb::behaviour> b = std::make_shared<Numbered>()) {
    auto cfg = sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_orrin, 1, "AB12345");
    cfg.bound = GetParam().generic ? sim::usb::binding::generic : sim::usb::binding::kernel;
    return bus_->attach(cfg, std::move(b));
  }
  // One command/reply exchange; true when the reply of `n` came.
  static bool exchange(OperationManager& m, uint8_t n) {
    uint8_t reply[8] = {};
    if (!m.WriteCommand(&n, 1, true) || !m.ReadReply(reply, 8, true)) return false;
    for (int i = 0; i < 8; ++i)
      if (reply[i] != uint8_t(n + i)) return false;
    return true;
  }
  // The error the last transfer of an endpoint ended with, as the back end keeps it.
  static uint32_t last_error(Endpoint* e, uint32_t thread_error) {
    auto* generic = dynamic_cast<WinUsbBulkOrInterruptEndpoint*>(e);
    return generic ? generic->LastError() : thread_error;
  }
  std::unique_ptr<sim::usb::libusb_double> double_;
};

TEST_P(OverBothBuses, PacketsEndReadsAndOverflowThem) {
  auto u = attach(nullptr);
  // Long enough for a loaded machine; only the read without its zero-length
  // packet waits it out.
  kd::set_request_timeout(500);
  OperationManager m;
  ASSERT_EQ(m.AttachDevice(nullptr, 1, nullptr), VESK_OK);
  Endpoint* data = m.GetDevice()->DataEndpoint();
  std::vector<uint8_t> buffer(4096);
  // A short packet ends a read that asked for more.
  u->queue_in(pc::usb_ep_data_in, std::vector<uint8_t>(100, 1));
  EXPECT_EQ(data->Transfer(buffer.data(), 4096, true, false), 100u);
  // Whole packets need a zero-length packet to end the read early.
  u->queue_in(pc::usb_ep_data_in, std::vector<uint8_t>(128, 2));
  u->queue_zlp(pc::usb_ep_data_in);
  EXPECT_EQ(data->Transfer(buffer.data(), 4096, true, false), 128u);
  // Without it the read gets its part and then its time-out: a failed read.
  u->queue_in(pc::usb_ep_data_in, std::vector<uint8_t>(128, 3));
  EXPECT_EQ(data->Transfer(buffer.data(), 4096, true, false), 0u);
  EXPECT_EQ(u->queued_in(pc::usb_ep_data_in), 0u);
  // A reply longer than the read overflows; the next exchange is whole.
  u->queue_in(pc::usb_ep_reply_in, std::vector<uint8_t>(9, 4));
  uint8_t reply[8];
  EXPECT_FALSE(m.ReadReply(reply, 8, false));
  u->queue_in(pc::usb_ep_reply_in, {5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_TRUE(m.ReadReply(reply, 8, false));
  EXPECT_EQ(reply[0], 5);
}

TEST_P(OverBothBuses, AStallLastsUntilThePipeIsResetAndLateRepliesArrive) {
  auto u = attach();
  kd::set_request_timeout(1000);
  OperationManager m;
  ASSERT_EQ(m.AttachDevice(nullptr, 1, nullptr), VESK_OK);
  EXPECT_TRUE(exchange(m, 10));
  u->stall(pc::usb_ep_reply_in);
  EXPECT_FALSE(exchange(m, 20));
  EXPECT_FALSE(exchange(m, 30));  // still halted
  EXPECT_TRUE(m.ResetAllPipes());
  EXPECT_FALSE(u->stalled(pc::usb_ep_reply_in));
  EXPECT_TRUE(exchange(m, 40));
  // A reply that comes 300 ms after its command is waited for.
  u->delay_in(pc::usb_ep_reply_in, 300);
  EXPECT_TRUE(exchange(m, 50));
}

// A read the unit never answers ends only by its abort (the request's own
// time-out is far away); afterwards the pipe carries the next exchange.
TEST_P(OverBothBuses, AnAbortEndsAWaitingReadAndThePipeWorksAgain) {
  auto u = attach();
  kd::set_request_timeout(0x7FFFFFFF);
  OperationManager m;
  ASSERT_EQ(m.AttachDevice(nullptr, 1, nullptr), VESK_OK);
  Endpoint* reply = m.GetDevice()->ReplyEndpoint();
  u->silence(pc::usb_ep_reply_in, true);
  std::atomic<uint32_t> error{0};
  auto read = std::async(std::launch::async, [&] {
    uint8_t b[8];
    const uint32_t n = reply->Transfer(b, 8, false, false);
    error = last_error(reply, kd::last_error());
    return n;
  });
  while (u->requests(pc::usb_ep_reply_in).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(m.AbortAllPipes());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the abort did not end the read";
  EXPECT_EQ(read.get(), 0u);
  EXPECT_EQ(error.load(), kd::error_operation_aborted);
  u->silence(pc::usb_ep_reply_in, false);
  EXPECT_TRUE(exchange(m, 60));
  EXPECT_TRUE(exchange(m, 70));
}

// A read that times out leaves nothing behind: the next reply goes to the
// next read, and once the unit is closed no request and no handle of it is left.
TEST_P(OverBothBuses, ATimedOutReadLeavesNothingBehind) {
  auto u = attach();
  kd::set_request_timeout(50);
  {
    OperationManager m;
    ASSERT_EQ(m.AttachDevice(nullptr, 1, nullptr), VESK_OK);
    u->silence(pc::usb_ep_reply_in, true);
    EXPECT_FALSE(exchange(m, 80));
    u->silence(pc::usb_ep_reply_in, false);
    u->take_out(pc::usb_ep_command_out);
    platform::usb::kernel::set_request_timeout(1000);
    // The late reply to 80 is still in the pipe: the first read after gets it.
    uint8_t late[8] = {};
    EXPECT_TRUE(m.ReadReply(late, 8, false));
    EXPECT_EQ(late[0], 80);
    EXPECT_TRUE(exchange(m, 90));
  }
  if (double_) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((double_->pending() || double_->open_handles()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(double_->pending(), 0);
    EXPECT_EQ(double_->open_handles(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Buses, OverBothBuses,
                         ::testing::Values(Bus{false, false}, Bus{false, true}, Bus{true, false}, Bus{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.libusb ? "Libusb" : "Simulated") +
                                  (info.param.generic ? "Generic" : "Kernel");
                         });

}  // namespace
