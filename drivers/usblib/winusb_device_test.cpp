// The generic-driver back end over the stand-in library on the simulated
// bus: the library loaded by name (absent, or lacking one entry point),
// configuration and chunking, overlapped transfers with time-outs and
// aborts, string descriptors and control transfers; and the same
// transfers on both back ends.
#include "drivers/usblib/winusb_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drivers/usblib/vesk_usb_device.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/testing/temp_folder.h"
#include "sim/usb/test_bus.h"

namespace {

using namespace usblib;
namespace pc = platform::constants;
namespace pu = platform::usb;
namespace kd = platform::usb::kernel;

constexpr uint16_t maker = pc::usb_vendor_id;

class GenericBackEnd : public sim::usb::test_bus {
 protected:
  void SetUp() override {
    sim::usb::test_bus::SetUp();
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
  }
  void TearDown() override {
    platform::fs::set_program_folder("");
    sim::usb::test_bus::TearDown();
  }
  std::shared_ptr<sim::usb::unit> attach(uint16_t product = pc::usb_pid_ebbla, uint16_t max_packet = 64,
                                         const std::string& serial = "AB12345") {
    auto cfg = sim::usb::make_unit(maker, product, 1, serial);
    cfg.iface.pipes = sim::usb::standard_pipes(max_packet);
    cfg.bound = sim::usb::binding::generic;
    return bus_->attach(cfg);
  }
  // Finds, opens and configures the first free unit of a product.
  static bool open(WinUsbDevice& d, uint16_t product = pc::usb_pid_ebbla) {
    return d.FindFreeDevice(maker, product) && d.OpenProduct(product, 1);
  }
};

TEST_F(GenericBackEnd, LoadsTheLibraryByName) {
  WinUsbDevice d;
  EXPECT_TRUE(d.Library().IsUsable());
  EXPECT_TRUE(d.IsDriverAvailable());
  EXPECT_NE(d.Library().ParseDescriptors, nullptr);  // all 21 resolved
  DriverVersion v;
  ASSERT_TRUE(d.GetDriverVersion(&v));
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(d.GetDriverKind(), 2u);
  EXPECT_EQ(d.GetServiceNames(), std::vector<std::string>{"WinUSB"});
}

TEST_F(GenericBackEnd, AbsentOrIncompleteLibraryFindsNoUnit) {
  attach();
  platform::testing::temp_folder empty{"tarvel-nowinusb"};
  const std::string folders[] = {empty.path() + "/", std::string(TARVEL_BIN_DIR) + "/../tests/winusb-partial/"};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    platform::fs::set_program_folder(folder);
    WinUsbDevice d;
    EXPECT_FALSE(d.Library().IsUsable());
    EXPECT_EQ(d.Library().Initialize, nullptr);
    EXPECT_EQ(d.Library().WritePipe, nullptr);
    EXPECT_FALSE(d.IsDriverAvailable());
    EXPECT_EQ(d.CountDevices(2), 0);
    EXPECT_FALSE(d.FindFreeDevice(maker, pc::usb_pid_ebbla));
    EXPECT_FALSE(d.OpenProduct(pc::usb_pid_ebbla, 1));
    EXPECT_FALSE(d.IsOpen());
    EXPECT_EQ(d.ProbeUnit(0x4000), 0);
  }
}

TEST_F(GenericBackEnd, OpensByStoredPathAndClaims) {
  auto u = attach();
  WinUsbDevice d, other;
  ASSERT_TRUE(open(d));
  EXPECT_EQ(d.GetDeviceIndex(), 0x3FFF);
  EXPECT_EQ(d.GetProductId(), pc::usb_pid_ebbla);
  EXPECT_EQ(d.GetEndpointCount(), 4);
  // Claimed: a second object finds no free unit.
  EXPECT_FALSE(other.FindFreeDevice(maker, pc::usb_pid_ebbla));
  // Every pipe was reset once by the configuration.
  for (uint8_t a : {pc::usb_ep_command_out, pc::usb_ep_reply_in, pc::usb_ep_data_in, pc::usb_ep_second_out})
    EXPECT_EQ(u->resets(a), 1u) << int(a);
  d.Close();
  EXPECT_TRUE(other.FindFreeDevice(maker, pc::usb_pid_ebbla));
  // A probe opens the stored path under the unit number's index and closes it again.
  EXPECT_EQ(other.ProbeUnit(0x4000), 4);
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(other.CountDevices(0), 0);
}

TEST_F(GenericBackEnd, ChunkSizesAndUsbVersion) {
  struct row {
    uint16_t max_packet;
    float version;
    uint32_t data_chunk;
  };
  for (const row& r : {row{64, 1.1f, 32768}, row{512, 2.0f, 32768}, row{1024, 3.0f, 524288}}) {
    SCOPED_TRACE(r.max_packet);
    auto u = attach(pc::usb_pid_ebbla, r.max_packet);
    WinUsbDevice d;
    ASSERT_TRUE(open(d));
    EXPECT_FLOAT_EQ(d.GetUsbVersion(), r.version);
    auto* cmd = static_cast<WinUsbBulkOrInterruptEndpoint*>(d.CommandEndpoint());
    auto* data = static_cast<WinUsbBulkOrInterruptEndpoint*>(d.DataEndpoint());
    EXPECT_EQ(cmd->ChunkSize(), 64u);
    EXPECT_EQ(static_cast<WinUsbBulkOrInterruptEndpoint*>(d.ReplyEndpoint())->ChunkSize(), 64u);
    EXPECT_EQ(data->ChunkSize(), r.data_chunk);
    EXPECT_EQ(static_cast<WinUsbBulkOrInterruptEndpoint*>(d.SecondOutEndpoint())->ChunkSize(), r.data_chunk);
    EXPECT_FALSE(cmd->HasTimeout());  // infinite at the start
    d.Close();
    bus_->detach(u);
  }
}

TEST_F(GenericBackEnd, TransfersGoInOverlappedChunks) {
  auto u = attach(pc::usb_pid_ebbla, 512);
  WinUsbDevice d;
  ASSERT_TRUE(open(d));
  std::vector<uint8_t> out(200);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i);
  EXPECT_EQ(d.CommandEndpoint()->Transfer(out.data(), 200, false, false), 200u);
  EXPECT_EQ(u->requests(pc::usb_ep_command_out), (std::vector<uint32_t>{64, 64, 64, 8}));
  EXPECT_EQ(u->take_out(pc::usb_ep_command_out), out);

  std::vector<uint8_t> stream(100000);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 7);
  u->queue_in(pc::usb_ep_data_in, stream);
  std::vector<uint8_t> in(100000);
  EXPECT_EQ(d.DataEndpoint()->Transfer(in.data(), 100000, false, false), 100000u);
  EXPECT_EQ(u->requests(pc::usb_ep_data_in), (std::vector<uint32_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(in, stream);

  // First chunk only.
  u->queue_in(pc::usb_ep_data_in, stream);
  EXPECT_EQ(d.DataEndpoint()->Transfer(in.data(), 100000, true, false), 32768u);
}

TEST_F(GenericBackEnd, APipeRequestIsPendingThenDoneOnItsEvent) {
  auto u = attach();
  WinUsbDevice d;
  ASSERT_TRUE(open(d));
  // A request waits as long as its time-out lets it (the test's clock runs fast).
  kd::set_request_timeout(platform::sync::infinite);
  const WinUsbDelayLoad& lib = d.Library();
  kd::handle file = kd::open(u->interface_path());
  winusb::interface_handle h = nullptr;
  ASSERT_TRUE(lib.Initialize(file, &h));
  uint8_t b[4] = {};
  uint32_t n = 99;
  {
    winusb::overlapped ov;
    EXPECT_FALSE(lib.ReadPipe(h, pc::usb_ep_reply_in, b, 4, &n, &ov));
    EXPECT_EQ(kd::last_error(), winusb::error_io_pending);
    EXPECT_EQ(ov.wait(20), platform::sync::wait_result::timed_out);
    EXPECT_FALSE(ov.result(n));
    EXPECT_EQ(kd::last_error(), winusb::error_io_incomplete);
    u->queue_in(pc::usb_ep_reply_in, {4, 3, 2, 1});
    EXPECT_EQ(ov.wait(5000), platform::sync::wait_result::signalled);
    ASSERT_TRUE(ov.result(n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(b[0], 4);
  }
  // Without a record the request completes at once; a pending one ends
  // with "aborted" when its pipe is aborted.
  const uint8_t out[2] = {9, 9};
  EXPECT_TRUE(lib.WritePipe(h, pc::usb_ep_command_out, const_cast<uint8_t*>(out), 2, &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(lib.WritePipe(h, pc::usb_ep_reply_in, b, 1, &n, nullptr));  // not an OUT pipe
  {
    winusb::overlapped ov;
    EXPECT_FALSE(lib.ReadPipe(h, pc::usb_ep_data_in, b, 4, &n, &ov));
    while (u->requests(pc::usb_ep_data_in).empty()) std::this_thread::yield();
    EXPECT_TRUE(lib.AbortPipe(h, pc::usb_ep_data_in));
    EXPECT_EQ(ov.wait(5000), platform::sync::wait_result::signalled);
    EXPECT_FALSE(ov.result(n));
    EXPECT_EQ(kd::last_error(), kd::error_operation_aborted);
  }
  EXPECT_FALSE(lib.GetAssociatedInterface(h, 0, nullptr));
  EXPECT_TRUE(lib.Free(h));
  kd::close(file);
}

TEST_F(GenericBackEnd, SilentUnitTimesOutAndIsAborted) {
  auto u = attach();
  WinUsbDevice d;
  ASSERT_TRUE(open(d));
  auto* reply = static_cast<WinUsbBulkOrInterruptEndpoint*>(d.ReplyEndpoint());
  reply->SetTimeout(false, 100, false);
  uint8_t b[8];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reply->Transfer(b, 8, false, false), 0u);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // The request ends at its own time-out (or is aborted when the wait ends first).
  EXPECT_TRUE(reply->LastError() == kd::error_sem_timeout || reply->LastError() == winusb::error_wait_timeout)
      << reply->LastError();
  EXPECT_EQ(u->requests(pc::usb_ep_reply_in).size(), 1u);
  // With extend the chunk waits 5000 ms more.
  reply->SetTimeout(false, 100, true);
  EXPECT_EQ(reply->ChunkTimeout(), 5100u);
  // The pipe works again afterwards.
  u->queue_in(pc::usb_ep_reply_in, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(reply->Transfer(b, 8, false, false), 8u);
  EXPECT_EQ(reply->LastError(), 0u);
}

TEST_F(GenericBackEnd, AnAbortFromAnotherThreadEndsAWaitingRead) {
  auto u = attach();
  WinUsbDevice d;
  ASSERT_TRUE(open(d));
  auto* data = d.DataEndpoint();
  std::atomic<uint32_t> got{99};
  std::thread reader([&] {
    uint8_t b[64];
    got = data->Transfer(b, 64, false, false);  // infinite: waits for the unit
  });
  while (u->requests(pc::usb_ep_data_in).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(data->AbortPipe(0));
  reader.join();
  EXPECT_EQ(got.load(), 0u);
  EXPECT_TRUE(data->ResetPipe(0));
}

TEST_F(GenericBackEnd, UnboundedWaitIsBoundedByTheRequestTimeout) {
  auto u = attach();
  WinUsbDevice d;
  ASSERT_TRUE(open(d));
  kd::set_request_timeout(50);
  uint8_t b[4];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.ReplyEndpoint()->Transfer(b, 4, false, false), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(static_cast<WinUsbBulkOrInterruptEndpoint*>(d.ReplyEndpoint())->LastError(), kd::error_sem_timeout);
}

TEST_F(GenericBackEnd, StringDescriptorsAreCutAndRetried) {
  auto u = attach(pc::usb_pid_ebbla, 64, "ABCDEFGHIJKL");
  WinUsbDevice d;
  ASSERT_TRUE(open(d));
  std::string text;
  ASSERT_TRUE(d.GetStringDescriptor(3, text));
  EXPECT_EQ(text, "ABCDEFGHIJ");

  const uint32_t before = platform::clock::tick_count();
  u->fail_next(sim::usb::request::descriptor, 2);
  text.clear();
  EXPECT_TRUE(d.GetStringDescriptor(3, text));
  EXPECT_EQ(text, "ABCDEFGHIJ");
  EXPECT_GE(platform::clock::tick_count() - before, 200u);  // 100 ms after each failure

  u->fail_next(sim::usb::request::descriptor, 3);
  text.clear();
  EXPECT_FALSE(d.GetStringDescriptor(3, text));
  EXPECT_EQ(text, "");
  char serial[16];
  ASSERT_TRUE(d.GetSerialNumber(serial, sizeof serial));
  EXPECT_STREQ(serial, "ABCDE/FGHIJ");
}

TEST_F(GenericBackEnd, ControlTransfersCarryTheKernelRequests) {
  auto u = attach();
  WinUsbDevice d;
  ASSERT_TRUE(open(d));
  EXPECT_TRUE(d.ControlTransfer(kd::IOCTL_USB_VENDOR_REQUEST, 0xE600, 0, nullptr, 0, false));
  EXPECT_TRUE(d.ControlTransfer(kd::IOCTL_USB_VENDOR_REQUEST, 0xE600, 0, nullptr, 0, true));
  uint8_t ram[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(d.ControlTransfer(kd::IOCTL_USB_RAM_DOWNLOAD, 0x1000, 0, ram, sizeof ram, false));
  const auto controls = u->controls();
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(controls[0], std::vector<uint8_t>{1});
  EXPECT_EQ(controls[1], std::vector<uint8_t>{0});
  EXPECT_EQ(controls[2], std::vector<uint8_t>(ram, ram + 5));
  EXPECT_THROW(d.ControlTransfer(kd::IOCTL_USB_BULK_TRANSFER, 0, 0, ram, 1, false), NotSupportedException);
  d.CreateFirmwareDownloader();
  EXPECT_NE(d.GetFirmwareDownloader(), nullptr);
  d.SetDeviceType(3);
  EXPECT_THROW(d.CreateFirmwareDownloader(), NotSupportedException);
}

TEST_F(GenericBackEnd, RunsOverLibusbToo) {
  platform::usb::install(platform::usb::make_libusb_backend(true));
  WinUsbDevice d;
  EXPECT_TRUE(d.IsDriverAvailable());
  EXPECT_FALSE(d.FindFreeDevice(maker, pc::usb_pid_ebbla));  // no unit on this machine
  EXPECT_FALSE(d.OpenProduct(pc::usb_pid_ebbla, 1));
  std::vector<platform::usb::device_entry> list;
  const auto& k = pc::usb_interface_class;
  EXPECT_TRUE(platform::usb::enumerate_interfaces(platform::usb::guid_text(k.data1, k.data2, k.data3, k.data4), list));
  EXPECT_TRUE(list.empty());
}

// ---- the same transfers on both back ends ----

class BothBackEnds : public GenericBackEnd, public ::testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<UsbDevice> make_and_open(std::shared_ptr<sim::usb::unit>& u) {
    const bool generic = GetParam();
    auto cfg = sim::usb::make_unit(maker, pc::usb_pid_orrin, 1, "AB12345");
    cfg.bound = generic ? sim::usb::binding::generic : sim::usb::binding::kernel;
    u = bus_->attach(cfg);
    std::unique_ptr<UsbDevice> d;
    if (generic) {
      auto w = std::make_unique<WinUsbDevice>();
      EXPECT_TRUE(w->FindFreeDevice(maker, pc::usb_pid_orrin));
      d = std::move(w);
    } else {
      VeskUsbDevice::SetCloseDelay(0);
      d = std::make_unique<VeskUsbDevice>();
    }
    EXPECT_TRUE(d->OpenProduct(pc::usb_pid_orrin, 1));
    return d;
  }
};

TEST_P(BothBackEnds, SameTransfersSameOutcome) {
  std::shared_ptr<sim::usb::unit> u;
  auto d = make_and_open(u);
  ASSERT_TRUE(d->IsOpen());
  // A command out, a reply in, a block on the data pipe.
  uint8_t command[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(d->CommandEndpoint()->Transfer(command, 3, false, false), 3u);
  EXPECT_EQ(u->take_out(pc::usb_ep_command_out), std::vector<uint8_t>(command, command + 3));
  u->queue_in(pc::usb_ep_reply_in, {9, 8, 7, 6, 5, 4, 3, 2});
  uint8_t reply[8] = {};
  EXPECT_EQ(d->ReplyEndpoint()->Transfer(reply, 8, false, false), 8u);
  EXPECT_EQ(reply[0], 9);
  EXPECT_EQ(reply[7], 2);
  std::vector<uint8_t> block(10000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i ^ 0x5A);
  u->queue_in(pc::usb_ep_data_in, block);
  std::vector<uint8_t> in(10000);
  EXPECT_EQ(d->DataEndpoint()->Transfer(in.data(), 10000, false, false), 10000u);
  EXPECT_EQ(in, block);
  // A short answer: fewer bytes, not more.
  u->queue_in(pc::usb_ep_reply_in, {1, 2});
  d->SetEndpointTimeouts(2, false, 50, false);
  kd::set_request_timeout(50);
  EXPECT_LT(d->ReplyEndpoint()->Transfer(reply, 8, false, false), 8u);
  // Reset and abort both reach the unit.
  EXPECT_TRUE(d->ReplyEndpoint()->ResetPipe(own_handle_index));
  EXPECT_TRUE(d->ReplyEndpoint()->AbortPipe(own_handle_index));
  EXPECT_GE(u->resets(pc::usb_ep_reply_in), 2u);
  EXPECT_GE(u->aborts(pc::usb_ep_reply_in), 1u);
  d->Close();
}

INSTANTIATE_TEST_SUITE_P(Kernel_Generic, BothBackEnds, ::testing::Bool());

}  // namespace
