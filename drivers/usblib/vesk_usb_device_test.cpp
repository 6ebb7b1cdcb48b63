// The kernel-driver back end on the simulated bus: search and
// classification, claiming across objects and processes, configuration,
// transfers on every endpoint kind, the driver version rule and bad input.
#include "drivers/usblib/vesk_usb_device.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/project_constants.h"
#include "sim/usb/test_bus.h"

namespace {

using namespace usblib;
namespace pc = platform::constants;
namespace pu = platform::usb;
namespace kd = platform::usb::kernel;

constexpr uint16_t maker = pc::usb_vendor_id;

pu::pipe_info make_pipe(uint8_t address, pu::pipe_type type, uint16_t max_packet = 64, uint32_t max_transfer = 4096) {
  pu::pipe_info p;
  p.address = address;
  p.type = type;
  p.max_packet = max_packet;
  p.max_transfer = max_transfer;
  return p;
}

class KernelBackEnd : public sim::usb::test_bus {
 protected:
  std::shared_ptr<sim::usb::unit> attach(uint16_t vendor, uint16_t product, uint16_t release,
                                         std::vector<pu::pipe_info> pipes = sim::usb::standard_pipes()) {
    auto cfg = sim::usb::make_unit(vendor, product, release);
    cfg.iface.pipes = std::move(pipes);
    return bus_->attach(cfg);
  }
  // A configured unit at index 0.
  std::shared_ptr<sim::usb::unit> open_configured(VeskUsbDevice& d,
                                                  std::vector<pu::pipe_info> pipes = sim::usb::standard_pipes()) {
    auto u = attach(maker, pc::usb_pid_orrin, 1, std::move(pipes));
    EXPECT_TRUE(d.OpenProduct(pc::usb_pid_orrin, 1));
    return u;
  }
  static std::string mutex_name(VeskUsbDevice& d, int index) {
    char name[mutex_name_limit + 1];
    EXPECT_TRUE(d.GetMutexName(kd::device_name(index).c_str(), name, mutex_name_limit));
    return name;
  }
};

// ---- search and classification ----

TEST_F(KernelBackEnd, NoUnitFindsNothing) {
  VeskUsbDevice d;
  uint16_t product = pc::usb_pid_orrin, release = 0;
  EXPECT_EQ(d.FindAndClassify(product, maker, release, true), 0);
  EXPECT_EQ(release, 0xFFFF);
  EXPECT_FALSE(d.OpenByIdentity(pc::usb_pid_orrin, 0, maker));
  EXPECT_EQ(d.CountDevices(2), 0);

  // A bus whose enumeration fails shows no unit either.
  attach(maker, pc::usb_pid_orrin, 1);
  bus_->fail_enumeration(true);
  EXPECT_EQ(d.FindAndClassify(product, maker, release, false), 0);
  EXPECT_EQ(d.CountDevices(2), 0);
  bus_->fail_enumeration(false);
  EXPECT_EQ(d.FindAndClassify(product, maker, release, false), 1);
}

TEST_F(KernelBackEnd, ClassifiesEachIdentity) {
  struct row {
    uint16_t vendor, product, release;
    bool include_unconfigured;
    int unit;                  // 0: not found
    uint16_t found_release, found_product;
  };
  const row rows[] = {
      {maker, pc::usb_pid_orrin, 1, false, 1, 1, pc::usb_pid_orrin},
      {maker, pc::usb_pid_orrin, 2, false, 1, 2, pc::usb_pid_orrin},  // its own bootloader
      {maker, 0xFFFA, 2, false, 0, 0xFFFF, pc::usb_pid_orrin},
      {maker, 0xFFFA, 2, true, 1, 2, pc::usb_pid_orrin},              // product id stays
      {maker, 0xFFFF, 7, true, 1, 7, pc::usb_pid_orrin},
      {maker, 0xFFEE, 3, true, 1, 3, pc::usb_pid_orrin},
      {maker, pc::usb_pid_alternate, 1, false, 0, 0xFFFF, pc::usb_pid_orrin},
      {maker, pc::usb_pid_alternate, 1, true, 1, 1, pc::usb_pid_alternate},
      {0x0547, 0x2235, 0x0042, true, 1, 0x0100, pc::usb_pid_orrin},
      {0x04B4, 0x6473, 0x0042, true, 1, 0x0200, pc::usb_pid_orrin},
      {0x04B4, 0x8613, 0x0042, true, 1, 0x0042, pc::usb_pid_orrin},
      {0x04B4, 0x0053, 0x0001, true, 1, 0x0001, pc::usb_pid_orrin},
      {0x04B4, 0x00F3, 0x0001, true, 1, 0x0001, pc::usb_pid_orrin},
      {0x04B4, 0x1234, 0x0001, true, 0, 0xFFFF, pc::usb_pid_orrin},
      {maker, pc::usb_pid_ebbla, 1, true, 0, 0xFFFF, pc::usb_pid_orrin},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.vendor << ":" << r.product << " unconfigured "
                                    << r.include_unconfigured);
    auto u = attach(r.vendor, r.product, r.release);
    VeskUsbDevice d;
    d.SetAlternateProductId(pc::usb_pid_alternate);
    uint16_t product = pc::usb_pid_orrin, release = 0;
    EXPECT_EQ(d.FindAndClassify(product, maker, release, r.include_unconfigured), r.unit);
    EXPECT_EQ(release, r.found_release);
    EXPECT_EQ(product, r.found_product);
    EXPECT_FALSE(d.IsOpen());  // the unit is closed again
    bus_->detach(u);
  }
}

TEST_F(KernelBackEnd, SeveralUnitsAreWalkedInIndexOrder) {
  attach(maker, pc::usb_pid_ebbla, 1);
  attach(maker, pc::usb_pid_orrin, 2);
  attach(maker, pc::usb_pid_orrin, 1);
  VeskUsbDevice d;
  uint16_t product = pc::usb_pid_orrin, release = 0;
  EXPECT_EQ(d.FindAndClassify(product, maker, release, false), 2);
  EXPECT_EQ(release, 2);
  ASSERT_TRUE(d.OpenByIdentity(pc::usb_pid_orrin, 1, maker));
  EXPECT_EQ(d.GetDeviceIndex(), 2);
  EXPECT_TRUE(d.IsOpen());
  ASSERT_TRUE(d.OpenByIdentity(pc::usb_pid_orrin, 0, maker));
  EXPECT_EQ(d.GetDeviceIndex(), 1);
  EXPECT_EQ(d.GetRelease(), 2);
  EXPECT_FALSE(d.OpenByIdentity(pc::usb_pid_corvo, 0, maker));
  EXPECT_FALSE(d.IsOpen());
  EXPECT_EQ(d.CountDevices(2), 3);
  EXPECT_EQ(d.ProbeUnit(1), 4);
  EXPECT_EQ(d.ProbeUnit(0), 0);
  EXPECT_EQ(d.ProbeUnit(65), 0);
  EXPECT_EQ(d.ProbeUnit(4), 0);
}

// A count or a search takes the claims of the names that have a unit, and
// no others: the runtime folder gets a lock file for each of those only.
TEST_F(KernelBackEnd, ACountTakesOnlyTheClaimsItNeeds) {
  auto count_files = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(runtime_.path())) n += e.is_regular_file();
    return n;
  };
  attach(maker, pc::usb_pid_orrin, 1);
  attach(maker, pc::usb_pid_orrin, 1);
  VeskUsbDevice d;
  EXPECT_EQ(d.CountDevices(1), 2);
  EXPECT_EQ(d.CountDevices(0), 0);
  EXPECT_EQ(count_files(), 2u);
  uint16_t product = pc::usb_pid_corvo, release = 0;
  EXPECT_EQ(d.FindAndClassify(product, maker, release, false), 0);
  EXPECT_FALSE(d.OpenByIdentity(pc::usb_pid_corvo, 0, maker));
  EXPECT_FALSE(d.OpenByIndex(40));
  EXPECT_EQ(count_files(), 2u);
}

TEST_F(KernelBackEnd, UnconfiguredSearchWithoutAnyUnitRaisesFirmware) {
  attach(maker, 0xFFFF, 1);
  const uint8_t image = 0;
  const auto* records = reinterpret_cast<const FirmwareRecord*>(&image);
  VeskUsbDevice d;
  uint16_t product = pc::usb_pid_zibel;
  bool needs_firmware = false;
  // Asked for no unconfigured units: the unit without firmware is not tried.
  EXPECT_THROW(d.OpenOrFindUnconfigured(product, 1, records, 1, needs_firmware), FirmwareException);
  EXPECT_FALSE(d.IsOpen());
  bool without_records = true;
  EXPECT_THROW(d.OpenOrFindUnconfigured(product, 1, nullptr, 0, without_records), FirmwareException);

  // Asked for them, it is opened; with no loader made the download refuses.
  needs_firmware = true;
  try {
    d.OpenOrFindUnconfigured(product, 1, records, 1, needs_firmware);
    ADD_FAILURE() << "no loader, yet the download went on";
  } catch (const NullArgumentException& e) {
    EXPECT_EQ(e.GetStatus(), VESK_FIRMWARE_FAIL);
  }

  // The product itself present: open, version read, true.
  attach(maker, pc::usb_pid_zibel, 1);
  needs_firmware = true;
  EXPECT_TRUE(d.OpenOrFindUnconfigured(product, 1, records, 1, needs_firmware));
  EXPECT_FALSE(needs_firmware);
  EXPECT_EQ(d.GetProductId(), pc::usb_pid_zibel);
}

// ---- claiming ----

TEST_F(KernelBackEnd, ASecondObjectCannotClaimAnOpenUnit) {
  attach(maker, pc::usb_pid_orrin, 1);
  attach(maker, pc::usb_pid_orrin, 1);
  VeskUsbDevice first, second;
  ASSERT_TRUE(first.OpenByIndex(0));
  EXPECT_TRUE(first.HoldsLock());
  EXPECT_FALSE(second.OpenByIndex(0));
  second.SetDeviceIndex(0);
  EXPECT_FALSE(second.TakeLock());
  // The walks pass over it to the next unit.
  uint16_t product = pc::usb_pid_orrin, release = 0;
  EXPECT_EQ(second.FindAndClassify(product, maker, release, false), 2);
  EXPECT_EQ(second.CountDevices(1), 1);
  EXPECT_EQ(second.CountDevices(0), 1);
  first.Close();
  EXPECT_FALSE(first.HoldsLock());
  EXPECT_TRUE(second.OpenByIndex(0));
}

TEST_F(KernelBackEnd, AUnitClaimedElsewhereIsSkipped) {
  auto u = attach(maker, pc::usb_pid_orrin, 1);
  VeskUsbDevice d;
  u->hold_claim(mutex_name(d, 0));
  EXPECT_FALSE(d.OpenByIndex(0));
  EXPECT_FALSE(d.OpenByIdentity(pc::usb_pid_orrin, 0, maker));
  u->release_claim();
  EXPECT_TRUE(d.OpenByIdentity(pc::usb_pid_orrin, 0, maker));
}

TEST_F(KernelBackEnd, AnotherProcessHoldsTheClaimUntilItIsKilled) {
  attach(maker, pc::usb_pid_orrin, 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    VeskUsbDevice held;
    const char c = held.OpenByIndex(0) ? '1' : '0';
    if (write(fds[1], &c, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  ASSERT_EQ(c, '1');

  VeskUsbDevice d;
  EXPECT_FALSE(d.OpenByIndex(0));
  uint16_t product = pc::usb_pid_orrin, release = 0;
  EXPECT_EQ(d.FindAndClassify(product, maker, release, false), 0);

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(d.OpenByIndex(0));
}

// ---- driver version ----

TEST_F(KernelBackEnd, DriverVersionRule) {
  struct row {
    uint16_t major, minor;
    bool accepted;
  };
  // 2.0 is accepted: the pair is compared, not each word on its own.
  const row rows[] = {{1, 13, true}, {1, 14, true}, {1, 12, false}, {0, 20, false},
                      {2, 0, true},  {2, 12, true}, {0, 0, false},  {1, 0, false}};
  attach(maker, pc::usb_pid_orrin, 1);
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.major << "." << r.minor);
    EXPECT_EQ(KernelDriverVersionAccepted(r.major, r.minor), r.accepted);
    bus_->set_kernel_driver_version({r.major, r.minor, 7});
    VeskUsbDevice d;
    ASSERT_TRUE(d.OpenByIndex(0));
    DriverVersion v;
    if (r.accepted) {
      EXPECT_TRUE(d.GetDriverVersion(&v));
      EXPECT_EQ(v.major, r.major);
      EXPECT_EQ(v.minor, r.minor);
      EXPECT_EQ(v.third, 7u);
      EXPECT_TRUE(d.IsOpen());
    } else {
      try {
        d.GetDriverVersion(&v);
        ADD_FAILURE() << "accepted";
      } catch (const VeskException& e) {
        EXPECT_EQ(e.GetStatus(), VESK_KERNEL_DRIVER_TOO_OLD);
      }
      EXPECT_FALSE(d.IsOpen());
      EXPECT_FALSE(d.HoldsLock());
    }
  }
}

// ---- configuration ----

TEST_F(KernelBackEnd, PipesFillTheSlotsInTableOrder) {
  VeskUsbDevice d;
  auto u = open_configured(d, {make_pipe(0x81, pu::pipe_type::bulk), make_pipe(0x01, pu::pipe_type::bulk),
                               make_pipe(0x82, pu::pipe_type::bulk, 512), make_pipe(0x02, pu::pipe_type::bulk),
                               make_pipe(0x03, pu::pipe_type::bulk), make_pipe(0x83, pu::pipe_type::interrupt),
                               make_pipe(0x84, pu::pipe_type::interrupt), make_pipe(0x86, pu::pipe_type::isochronous),
                               make_pipe(0x00, pu::pipe_type::control)});
  ASSERT_TRUE(d.ReplyEndpoint() && d.CommandEndpoint() && d.DataEndpoint() && d.SecondOutEndpoint());
  EXPECT_EQ(d.ReplyEndpoint()->GetPipeNumber(), 0u);
  EXPECT_EQ(d.CommandEndpoint()->GetPipeNumber(), 1u);
  EXPECT_EQ(d.DataEndpoint()->GetPipeNumber(), 2u);
  EXPECT_EQ(d.SecondOutEndpoint()->GetPipeNumber(), 3u);
  EXPECT_EQ(d.GetEndpoint(InterruptInSlot)->GetPipeNumber(), 5u);
  EXPECT_EQ(d.GetEndpoint(InterruptOutSlot)->GetPipeNumber(), 6u);  // an IN pipe, its slot taken
  ASSERT_TRUE(d.IsocInEndpoint());
  EXPECT_EQ(d.IsocInEndpoint()->GetPipeNumber(), 7u);
  EXPECT_EQ(d.GetEndpoint(IsocOutSlot), nullptr);
  EXPECT_EQ(d.ReplyEndpoint()->GetDirection(), direction_in);
  EXPECT_EQ(d.CommandEndpoint()->GetDirection(), direction_out);
  EXPECT_EQ(d.GetUsbVersion(), 2.0f);
  for (auto* e : {d.ReplyEndpoint(), d.CommandEndpoint(), d.DataEndpoint(), d.SecondOutEndpoint()}) {
    EXPECT_EQ(e->GetDefaultChunkSize(), 64u);
    EXPECT_TRUE(e->IsKernelDriverPipe());
  }
  // Each endpoint made was reset once; the fifth bulk pipe got none.
  for (uint8_t a : {0x81, 0x01, 0x82, 0x02, 0x83, 0x84, 0x86}) EXPECT_EQ(u->resets(a), 1u) << int(a);
  EXPECT_EQ(u->resets(0x03), 0u);
  EXPECT_EQ(d.GetEndpointCount(), 9);
  DeviceInfo info;
  d.GetDeviceInfo(&info);
  EXPECT_EQ(info.length, 36);
}

TEST_F(KernelBackEnd, ConfigureRefusesWhatDoesNotHoldTogether) {
  VeskUsbDevice d;
  auto u = open_configured(d);
  EXPECT_FALSE(d.Configure(2, 0));  // more than the unit's configurations
  EXPECT_FALSE(d.Configure(0, 1));  // an alternate setting it lacks
  u->fail_next(sim::usb::request::reset);
  EXPECT_FALSE(d.Configure(0, 0));
  EXPECT_TRUE(d.CommandEndpoint());  // made, though one reset failed
  u->fail_next(sim::usb::request::interface);
  EXPECT_FALSE(d.Configure(0, 0));
  EXPECT_TRUE(d.Configure(0, 0));
  d.Close();
  EXPECT_FALSE(d.Configure(0, 0));
}

TEST_F(KernelBackEnd, BadDescriptorsAndPipeTablesFailCleanly) {
  struct row {
    const char* what;
    std::vector<uint8_t> descriptor;
    size_t pipes;
    bool opens, configures;
    int endpoints;
  };
  auto good = sim::usb::device_descriptor(maker, pc::usb_pid_orrin, 1);
  auto wrong_length = good;
  wrong_length[0] = 9;
  auto wrong_type = good;
  wrong_type[1] = 2;
  const row rows[] = {
      {"good", good, 4, true, true, 4},
      {"short descriptor", std::vector<uint8_t>(good.begin(), good.begin() + 17), 4, false, false, 0},
      {"empty descriptor", {}, 4, false, false, 0},
      {"descriptor of another length", wrong_length, 4, false, false, 0},
      {"descriptor of another type", wrong_type, 4, false, false, 0},
      {"no pipes", good, 0, true, true, 0},
      {"more pipes than the table holds", good, 18, true, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    sim::usb::unit_config cfg;
    cfg.descriptor = r.descriptor;
    for (size_t i = 0; i < r.pipes; ++i)
      cfg.iface.pipes.push_back(make_pipe(uint8_t((i % 2 ? 0x80 : 0) | (i / 2 + 1)), pu::pipe_type::bulk));
    auto u = bus_->attach(cfg);
    VeskUsbDevice d;
    EXPECT_EQ(d.OpenByIndex(0), r.opens);
    EXPECT_EQ(d.Configure(0, 0), r.configures);
    EXPECT_EQ(d.GetEndpointCount(), r.endpoints);
    EXPECT_EQ(d.ProbeUnit(1), r.endpoints);
    bus_->detach(u);
  }
  // A descriptor request that fails leaves the unit unopened, and unclaimed.
  auto u = attach(maker, pc::usb_pid_orrin, 1);
  u->fail_next(sim::usb::request::descriptor);
  VeskUsbDevice d;
  EXPECT_FALSE(d.OpenByIndex(0));
  EXPECT_FALSE(d.HoldsLock());
  EXPECT_TRUE(d.OpenByIndex(0));
}

// ---- transfers ----

TEST_F(KernelBackEnd, BulkTransfersGoInChunks) {
  VeskUsbDevice d;
  auto u = open_configured(d, {make_pipe(0x01, pu::pipe_type::bulk), make_pipe(0x81, pu::pipe_type::bulk),
                               make_pipe(0x82, pu::pipe_type::bulk, 512, 4096), make_pipe(0x02, pu::pipe_type::bulk, 64, 1000)});
  std::vector<uint8_t> out(200);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i);
  EXPECT_EQ(d.CommandEndpoint()->Transfer(out.data(), 200, false, false), 200u);
  EXPECT_EQ(u->requests(0x01), (std::vector<uint32_t>{64, 64, 64, 8}));
  EXPECT_EQ(u->take_out(0x01), out);
  EXPECT_EQ(d.CommandEndpoint()->Transfer(out.data(), 200, true, false), 64u);
  EXPECT_EQ(u->requests(0x01).size(), 5u);

  // Other endpoints: the largest multiple of the packet size within the transfer size.
  std::vector<uint8_t> in(10000, 0x5A);
  u->queue_in(0x82, in);
  std::vector<uint8_t> got(10000);
  EXPECT_EQ(d.DataEndpoint()->Transfer(got.data(), 10000, false, false), 10000u);
  EXPECT_EQ(u->requests(0x82), (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(got, in);
  EXPECT_EQ(d.SecondOutEndpoint()->Transfer(out.data(), 200, false, false), 200u);
  EXPECT_EQ(u->requests(0x02), (std::vector<uint32_t>{200}));
  std::vector<uint8_t> big(2000);
  EXPECT_EQ(d.SecondOutEndpoint()->Transfer(big.data(), 2000, false, false), 2000u);
  EXPECT_EQ(u->requests(0x02), (std::vector<uint32_t>{200, 960, 960, 80}));

  // One read request: at most one chunk.
  u->queue_in(0x82, std::vector<uint8_t>(5000, 1));
  EXPECT_EQ(d.DataEndpoint()->ReadOnce(got.data(), 10000), 4096u);
  EXPECT_EQ(d.DataEndpoint()->ReadOnceFlagged(got.data(), 512, 2.0f), 512u);
  // A read that ends inside a packet overflows, as on a real bus.
  EXPECT_EQ(d.DataEndpoint()->ReadOnceFlagged(got.data(), 100, 2.0f), 0u);
  EXPECT_EQ(d.CommandEndpoint()->ReadOnce(got.data(), 10), 0u);  // not an IN pipe
}

TEST_F(KernelBackEnd, InterruptPipesMoveDataLikeBulkOnes) {
  VeskUsbDevice d;
  auto pipes = sim::usb::standard_pipes();
  pipes.push_back(make_pipe(pc::usb_ep_interrupt_in, pu::pipe_type::interrupt, 16, 16));
  pipes.push_back(make_pipe(pc::usb_ep_interrupt_out, pu::pipe_type::interrupt, 8, 64));
  auto u = open_configured(d, pipes);
  auto* in = static_cast<BulkOrInterruptEndpoint*>(d.GetEndpoint(InterruptInSlot));
  auto* out = static_cast<BulkOrInterruptEndpoint*>(d.GetEndpoint(InterruptOutSlot));
  ASSERT_TRUE(in && out);
  EXPECT_EQ(in->GetDefaultChunkSize(), 64u);
  u->queue_in(pc::usb_ep_interrupt_in, std::vector<uint8_t>(40, 6));
  uint8_t buffer[40] = {};
  EXPECT_EQ(in->Transfer(buffer, 40, false, false), 40u);
  EXPECT_EQ(u->requests(pc::usb_ep_interrupt_in), (std::vector<uint32_t>{16, 16, 8}));
  EXPECT_EQ(buffer[39], 6);
  EXPECT_EQ(out->Transfer(buffer, 40, false, false), 40u);
  EXPECT_EQ(u->requests(pc::usb_ep_interrupt_out), (std::vector<uint32_t>{40}));
  EXPECT_EQ(u->take_out(pc::usb_ep_interrupt_out).size(), 40u);
}

TEST_F(KernelBackEnd, ShortAndSilentReadsEndAtTheirTimeOut) {
  VeskUsbDevice d;
  auto u = open_configured(d);
  uint8_t reply[8] = {};
  u->queue_in(0x81, {1, 2, 3, 4, 5});
  uint32_t start = clock_.tick();
  EXPECT_EQ(d.ReplyEndpoint()->Transfer(reply, 8, false, false), 5u);  // the caller sees it short
  EXPECT_GE(clock_.tick() - start, kd::request_timeout());
  EXPECT_EQ(reply[4], 5);

  u->silence(0x81, true);
  u->queue_in(0x81, {9});
  start = clock_.tick();
  EXPECT_EQ(d.ReplyEndpoint()->Transfer(reply, 8, false, false), 0u);
  EXPECT_GE(clock_.tick() - start, kd::request_timeout());

  // A request that moves less is followed by one for the rest.
  u->short_transfer(0x01, 3);
  uint8_t cmd[8] = {};
  EXPECT_EQ(d.CommandEndpoint()->Transfer(cmd, 8, false, false), 8u);
  EXPECT_EQ(u->requests(0x01), (std::vector<uint32_t>{8, 3}));
  // With the first chunk only, the caller sees it short.
  u->short_transfer(0x01, 3);
  EXPECT_EQ(d.CommandEndpoint()->Transfer(cmd, 8, true, false), 5u);
  u->fail_next(sim::usb::request::transfer);
  EXPECT_EQ(d.CommandEndpoint()->Transfer(cmd, 8, false, false), 0u);
}

TEST_F(KernelBackEnd, AnAbortOrResetEndsABlockedRead) {
  kd::set_request_timeout(0xFFFFFFFF);
  VeskUsbDevice d;
  auto u = open_configured(d);
  for (bool reset : {false, true}) {
    for (uint16_t index : {own_handle_index, uint16_t(0)}) {
      SCOPED_TRACE(testing::Message() << (reset ? "reset" : "abort") << " through " << index);
      const size_t asked = u->requests(0x81).size();
      std::atomic<uint32_t> moved{99};
      std::thread reader([&] {
        uint8_t reply[8];
        moved = d.ReplyEndpoint()->Transfer(reply, 8, false, false);
      });
      while (u->requests(0x81).size() == asked) std::this_thread::yield();
      const uint32_t resets = u->resets(0x81), aborts = u->aborts(0x81);
      EXPECT_TRUE(reset ? d.ReplyEndpoint()->ResetPipe(index) : d.ReplyEndpoint()->AbortPipe(index));
      reader.join();
      EXPECT_EQ(moved, 0u);
      EXPECT_EQ(u->resets(0x81), resets + (reset ? 1 : 0));
      EXPECT_EQ(u->aborts(0x81), aborts + (reset ? 0 : 1));
    }
  }
  // No request where the other index's name does not open.
  EXPECT_FALSE(d.ReplyEndpoint()->AbortPipe(9));
  // A reset drops what was queued.
  u->queue_in(0x81, {1, 2});
  EXPECT_TRUE(d.ReplyEndpoint()->ResetPipe(own_handle_index));
  kd::set_request_timeout(10);
  uint8_t reply[2];
  EXPECT_EQ(d.ReplyEndpoint()->Transfer(reply, 2, false, false), 0u);
}

TEST_F(KernelBackEnd, TimeoutTriplesAndTheSecondHandle) {
  VeskUsbDevice d;
  auto u = open_configured(d);
  EXPECT_TRUE(d.CommandEndpoint()->HasTimeout());
  EXPECT_EQ(d.CommandEndpoint()->ChunkTimeout(), 5000u);
  EXPECT_EQ(d.SetEndpointTimeouts(0x5, false, 100, false), 100u);
  EXPECT_EQ(d.CommandEndpoint()->ChunkTimeout(), 100u);
  EXPECT_EQ(d.DataEndpoint()->ChunkTimeout(), 100u);
  EXPECT_EQ(d.ReplyEndpoint()->ChunkTimeout(), 5000u);
  d.SetEndpointTimeouts(0xF, true, 0, true);
  EXPECT_FALSE(d.ReplyEndpoint()->HasTimeout());

  d.OpenSecondHandle();
  uint8_t cmd[3] = {7, 8, 9};
  EXPECT_EQ(d.CommandEndpoint()->Transfer(cmd, 3, false, true), 3u);
  EXPECT_EQ(u->take_out(0x01), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_TRUE(d.CommandEndpoint()->SetPipeParameter(1));
  EXPECT_TRUE(d.CommandEndpoint()->SetPipeParameterEx(2, nullptr));
  EXPECT_TRUE(d.CommandEndpoint()->SendPipeRequest(3));
}

TEST_F(KernelBackEnd, ATransferLongerThanItsBufferIsRefused) {
  VeskUsbDevice d;
  auto u = open_configured(d);
  uint8_t buffer[16];
  try {
    d.ReplyEndpoint()->TransferChecked(buffer, sizeof buffer, 17);
    ADD_FAILURE() << "accepted";
  } catch (const VeskException& e) {
    EXPECT_EQ(e.GetStatus(), VESK_ARRAY_TOO_SHORT);
  }
  EXPECT_THROW(d.ReplyEndpoint()->TransferChecked(nullptr, 0, 1), ArrayLengthException);
  EXPECT_TRUE(u->requests(0x81).empty());
  u->queue_in(0x81, std::vector<uint8_t>(16, 3));
  EXPECT_EQ(d.ReplyEndpoint()->TransferChecked(buffer, sizeof buffer, 16), 16u);
  // The platform side bounds a request by the buffer it is given too: the
  // unit's 64-byte packet does not fit 4 bytes and overflows.
  u->queue_in(0x81, std::vector<uint8_t>(100, 4));
  uint8_t request[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  uint32_t returned = 0;
  uint8_t small[4] = {};
  EXPECT_FALSE(kd::io_control(d.GetHandle(), kd::IOCTL_USB_BULK_TRANSFER, request, 8, small, 4, &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(u->queued_in(0x81), 36u);  // the packet that overflowed is gone
}

TEST_F(KernelBackEnd, PipesThatAllowNoTransferMoveNothing) {
  VeskUsbDevice d;
  auto u = open_configured(d, {make_pipe(0x01, pu::pipe_type::bulk), make_pipe(0x81, pu::pipe_type::bulk),
                               make_pipe(0x82, pu::pipe_type::bulk, 0, 4096), make_pipe(0x02, pu::pipe_type::bulk, 512, 100)});
  uint8_t buffer[64] = {};
  EXPECT_EQ(d.DataEndpoint()->Transfer(buffer, 64, false, false), 0u);
  EXPECT_EQ(d.SecondOutEndpoint()->Transfer(buffer, 64, false, false), 0u);
  EXPECT_TRUE(u->requests(0x82).empty());
  EXPECT_TRUE(u->requests(0x02).empty());
}

TEST_F(KernelBackEnd, ControlTransfersOfTheTwoKnownRequests) {
  VeskUsbDevice d;
  auto u = open_configured(d);
  EXPECT_TRUE(d.ControlTransfer(kd::IOCTL_USB_VENDOR_REQUEST, 0xE600, 0, nullptr, 0, false));
  EXPECT_TRUE(d.ControlTransfer(kd::IOCTL_USB_VENDOR_REQUEST, 0xE600, 0, nullptr, 0, true));
  uint8_t image[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(d.ControlTransfer(kd::IOCTL_USB_RAM_DOWNLOAD, 0x0100, 0, image, 5, false));
  const auto c = u->controls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (std::vector<uint8_t>{1}));
  EXPECT_EQ(c[1], (std::vector<uint8_t>{0}));
  EXPECT_EQ(c[2], (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_THROW(d.ControlTransfer(kd::IOCTL_USB_BULK_TRANSFER, 0, 0, nullptr, 0, false), NotSupportedException);
}

// ---- isochronous ----

class Isochronous : public KernelBackEnd {
 protected:
  void SetUp() override {
    KernelBackEnd::SetUp();
    auto pipes = sim::usb::standard_pipes();
    pipes.push_back(make_pipe(pc::usb_ep_iso_in, pu::pipe_type::isochronous, 100));
    u_ = open_configured(d_, pipes);
    ASSERT_TRUE(d_.IsocInEndpoint());
  }
  VeskUsbDevice d_;
  std::shared_ptr<sim::usb::unit> u_;
};

TEST_F(Isochronous, ASmallBufferGetsWholePacketsOnly) {
  const uint8_t iso = pc::usb_ep_iso_in;
  for (int i = 0; i < 3; ++i) u_->queue_iso_packet(iso, std::vector<uint8_t>(100, uint8_t(i + 1)));
  std::vector<uint8_t> buffer(250, 0xEE);
  IsocEndpoint* e = d_.IsocInEndpoint();
  EXPECT_EQ(e->Transfer(buffer.data(), 250, false, false), 200u);
  EXPECT_EQ(buffer[99], 1);
  EXPECT_EQ(buffer[100], 2);
  EXPECT_EQ(buffer[199], 2);
  EXPECT_EQ(buffer[200], 0xEE);  // nothing past what was copied
  EXPECT_TRUE(e->IsStreaming());
  uint32_t s[5];
  e->GetStreamSettings(s);
  EXPECT_EQ(s[0], 4u);
  EXPECT_EQ(s[1], 100u);
  EXPECT_EQ(s[2], 400u);
  EXPECT_EQ(s[3], 1u);
  EXPECT_EQ(s[4], 2u);
  EXPECT_EQ(e->GetStreamBufferSize(), 44800u);
}

TEST_F(Isochronous, AFullBufferGetsThePacketsEndToEnd) {
  const uint8_t iso = pc::usb_ep_iso_in;
  IsocEndpoint* e = d_.IsocInEndpoint();
  ASSERT_TRUE(e->StartStream(16, 4, 0, 0));
  u_->queue_iso_packet(iso, std::vector<uint8_t>(10, 1));
  u_->queue_iso_packet(iso, std::vector<uint8_t>(16, 2));
  u_->queue_iso_packet(iso, {});
  u_->queue_iso_packet(iso, std::vector<uint8_t>(3, 3));
  std::vector<uint8_t> buffer(e->GetStreamBufferSize());
  EXPECT_EQ(e->Transfer(buffer.data(), uint32_t(buffer.size()), false, false), 29u);
  EXPECT_EQ(buffer[9], 1);
  EXPECT_EQ(buffer[10], 2);
  EXPECT_EQ(buffer[25], 2);
  EXPECT_EQ(buffer[26], 3);
  EXPECT_EQ(e->Transfer(buffer.data(), uint32_t(buffer.size()), false, false), 0u);
  EXPECT_NE(e->GetFrameNumber(), 0u);
  EXPECT_TRUE(e->StopStream());
  EXPECT_FALSE(e->IsStreaming());
  EXPECT_FALSE(u_->streaming(iso));
  EXPECT_TRUE(e->StopStream());
}

TEST_F(Isochronous, APacketLongerThanItsSizeIsALengthError) {
  IsocEndpoint* e = d_.IsocInEndpoint();
  ASSERT_TRUE(e->StartStream(16, 4, 0, 0));
  u_->queue_iso_packet(pc::usb_ep_iso_in, std::vector<uint8_t>(16, 1), 17);
  std::vector<uint8_t> buffer(64);
  try {
    e->Transfer(buffer.data(), 64, false, false);
    ADD_FAILURE() << "no error";
  } catch (const char* text) {
    EXPECT_STREQ(text, "iso Length Error");
  }
  // Zero packets asked for: nothing is read.
  EXPECT_TRUE(e->StartStream(0, 0, 0, 0));
  EXPECT_EQ(e->Transfer(buffer.data(), 64, false, false), 0u);
}

TEST_F(Isochronous, StartResetsThroughTheGivenDeviceIndex) {
  IsocEndpoint* e = d_.IsocInEndpoint();
  const uint8_t iso = pc::usb_ep_iso_in;
  const uint32_t resets = u_->resets(iso);
  ASSERT_TRUE(e->StartStream(16, 4, 0, 0));
  EXPECT_EQ(u_->resets(iso), resets + 1);  // through its own handle
  e->SetDeviceIndex(0);
  ASSERT_TRUE(e->StartStream(16, 4, 0, 0));
  EXPECT_EQ(u_->resets(iso), resets + 2);
  e->SetDeviceIndex(5);  // a name that does not open: no reset
  ASSERT_TRUE(e->StartStream(16, 4, 0, 0));
  EXPECT_EQ(u_->resets(iso), resets + 2);
  d_.DataEndpoint();
  EXPECT_EQ(e->ReadOnce(nullptr, 0), 0u);
}

// ---- re-enumeration ----

TEST_F(KernelBackEnd, WaitForReconnectFindsTheUnitBackAtItsIndex) {
  VeskUsbDevice d;
  auto u = open_configured(d);
  auto next = u->config();
  next.descriptor = sim::usb::device_descriptor(maker, pc::usb_pid_orrin, 2);
  u->reenumerate(next, 3000);
  EXPECT_TRUE(d.WaitForReconnect(pc::usb_pid_orrin));
  EXPECT_TRUE(d.IsOpen());
  EXPECT_EQ(d.GetRelease(), 2);

  // Back without pipes (no firmware yet), or never back: given up after 20 s.
  next.iface.pipes.clear();
  u->reenumerate(next, 100);
  const uint32_t start = clock_.tick();
  EXPECT_FALSE(d.WaitForReconnect(pc::usb_pid_orrin));
  EXPECT_GE(clock_.tick() - start, 20000u);
  EXPECT_FALSE(d.IsOpen());
}

}  // namespace
