// The operation manager and the open sequence on the simulated bus:
// command/reply exchanges from several threads, a failed reply freeing the
// command lock, the worker's steps and its end, attaching on either back
// end, the version query, the open with its firmware check and update, the
// threads' refusals and the asynchronous open with progress.
#include "drivers/usblib/operation_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "drivers/usblib/modes.h"
#include "drivers/usblib/vesk_usb_device.h"
#include "drivers/usblib/winusb_device.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/sync/sync.h"
#include "platform/testing/temp_folder.h"
#include "sim/usb/firmware_units.h"
#include "sim/usb/test_bus.h"

namespace {

using namespace usblib;
namespace pc = platform::constants;
namespace kd = platform::usb::kernel;

// Answers each 4-byte command with 8 bytes that repeat it, and counts a
// command that arrives while the answer to the one before is still unread.
class EchoUnit : public sim::usb::behaviour {
 public:
  void on_out(sim::usb::unit& u, uint8_t address, const uint8_t* data, size_t n) override {
    if (address != pc::usb_ep_command_out) return;
    if (u.queued_in(pc::usb_ep_reply_in) != 0) ++interleaved;
    std::vector<uint8_t> reply(data, data + n);
    reply.insert(reply.end(), data, data + n);
    u.queue_in(pc::usb_ep_reply_in, reply);
  }
  std::atomic<int> interleaved{0};
};

class Manager : public sim::usb::test_bus {
 protected:
  void SetUp() override {
    sim::usb::test_bus::SetUp();
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
    VeskUsbDevice::SetCloseDelay(0);
    SetUnitFirmwareSettings(UnitFirmwareSettings{});
  }
  void TearDown() override {
    platform::fs::set_program_folder("");
    SetWindowsMajorVersion(6);
    SetWindowsMinorVersion(1);
    sim::usb::test_bus::TearDown();
  }
  std::shared_ptr<sim::usb::unit> attach(std::shared_ptr<sim::usb::behaviour> b, bool generic = false) {
    auto cfg = sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_orrin, 1, "AB12345");
    cfg.bound = generic ? sim::usb::binding::generic : sim::usb::binding::kernel;
    return bus_->attach(cfg, std::move(b));
  }
};

TEST_F(Manager, ExchangesFromSeveralThreadsNeverInterleave) {
  auto echo = std::make_shared<EchoUnit>();
  attach(echo);
  OperationManager m;
  uint16_t handle = 0;
  ASSERT_EQ(m.AttachDevice(nullptr, 1, &handle), VESK_OK);
  EXPECT_EQ(handle, 1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint16_t i = 0; i < 150; ++i) {
        const uint8_t cmd[4] = {t, uint8_t(i), uint8_t(i >> 8), 0x5A};
        uint8_t reply[8] = {};
        if (!m.WriteCommand(cmd, 4, true) || !m.ReadReply(reply, 8, true)) {
          ++wrong;
          continue;
        }
        if (std::memcmp(reply, cmd, 4) != 0 || std::memcmp(reply + 4, cmd, 4) != 0) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(echo->interleaved.load(), 0);
}

TEST_F(Manager, AFailedReplyFreesTheCommandLock) {
  auto u = attach(nullptr);
  OperationManager m;
  ASSERT_EQ(m.AttachDevice(nullptr, 1, nullptr), VESK_OK);
  kd::set_request_timeout(20);
  const uint8_t cmd[1] = {7};
  uint8_t reply[8];
  ASSERT_TRUE(m.WriteCommand(cmd, 1, true));
  EXPECT_FALSE(m.ReadReply(reply, 8, true));  // nothing comes
  // Another thread gets through at once.
  std::atomic<bool> done{false};
  std::thread other([&] { done = m.WriteCommand(cmd, 1, false); });
  other.join();
  EXPECT_TRUE(done.load());
  // A short write keeps nothing either.
  u->short_transfer(pc::usb_ep_command_out, 1);
  EXPECT_FALSE(m.WriteCommand(cmd, 1, true));
  EXPECT_TRUE(m.WriteCommand(cmd, 1, false));
  // The second channel passes while an exchange holds the lock.
  ASSERT_TRUE(m.WriteCommand(cmd, 1, true));
  std::thread stop([&] { done = m.WriteCommand(cmd, 1, false, true); });
  stop.join();
  EXPECT_TRUE(done.load());
  m.ReadReply(reply, 0, true);
  // The fourth pipe, under the same command lock.
  EXPECT_TRUE(m.WriteFourthPipe(cmd, 1, false));
  EXPECT_EQ(u->take_out(pc::usb_ep_second_out), std::vector<uint8_t>{7});
  // A unit that does not answer the version command.
  EXPECT_EQ(m.CheckFirmwareVersion(), VESK_NOT_RESPONDING);
  u->queue_in(pc::usb_ep_reply_in, {1, 5, 7, 0, 0, 0, 0, 0});
  EXPECT_EQ(m.CheckFirmwareVersion(), VESK_OK);
}

class CountingMode : public BlockMode {
 public:
  void Collect() override { ++collects; }
  void Stop() override { ++stops; }
  VeskStatus Ready(int16_t* r) override {
    *r = IsReady();
    return VESK_OK;
  }
  void ProcessData(int, int, int) override {}
  std::atomic<int> collects{0}, stops{0};
};

TEST_F(Manager, TheWorkerRunsOneStepPerStepAndEnds) {
  attach(nullptr);
  CountingMode mode;
  {
    OperationManager m;
    ASSERT_EQ(m.AttachDevice(nullptr, 1, nullptr), VESK_OK);
    m.Start();
    EXPECT_TRUE(m.IsWorkerRunning());
    EXPECT_TRUE(m.GetDevice()->HoldsLock());  // the claim stays with the unit throughout
    m.SetMode(&mode);
    for (int i = 0; i < 3; ++i) {
      m.Step();
      while (mode.collects.load() < i + 1) std::this_thread::yield();
    }
    EXPECT_EQ(mode.collects.load(), 3);
  }  // the destruction stops the worker and waits for it
  EXPECT_EQ(mode.collects.load(), 3);
  EXPECT_EQ(mode.stops.load(), 0);  // the stop clears the mode before the last step
}

TEST_F(Manager, AttachesOnEitherBackEndOrReportsNoUnit) {
  {
    OperationManager m;
    uint16_t handle = 99;
    EXPECT_EQ(m.AttachDevice(nullptr, 1, &handle), VESK_FIRMWARE_FAIL);
    EXPECT_EQ(handle, 0);
  }
  auto u = attach(nullptr, true);
  OperationManager m;
  uint16_t handle = 0;
  ASSERT_EQ(m.AttachDevice(nullptr, 1, &handle), VESK_OK);
  EXPECT_EQ(handle, 0x4000);
  EXPECT_EQ(m.GetDevice()->GetDriverKind(), 2u);
  EXPECT_EQ(u->resets(pc::usb_ep_data_in), 2u);  // configured, then attached
  float v = 0;
  EXPECT_EQ(m.GetUsbVersion(&v), VESK_OK);
  EXPECT_FLOAT_EQ(v, 1.1f);
  EXPECT_TRUE(m.AbortAllPipes());
  EXPECT_GE(u->aborts(pc::usb_ep_reply_in), 1u);
  EXPECT_TRUE(m.ResetAllPipes());
}

TEST_F(Manager, VersionQueryWithAndWithoutAStaleByte) {
  struct row {
    std::vector<uint8_t> answer;
    VeskStatus status;
    FirmwareVersion version;
    bool update;
  };
  const row rows[] = {
      {{1, 5, 7, 0, 0, 0, 0, 0}, VESK_OK, {1, 5, 7, 0}, false},
      {{1, 5, 8, 0, 0, 0, 0, 0}, VESK_OK, {1, 5, 8, 0}, true},  // newer: put back too
      {{1, 5, 6, 9, 0, 0, 0, 0}, VESK_OK, {1, 5, 6, 9}, true},
      {{0xFF, 0xFF, 0xFF, 0xFF, 1, 5, 7, 0, 3}, VESK_OK, {0xFF, 0xFF, 0xFF, 3}, true},  // shifted, one more read
      {{9, 1, 5, 7, 0, 0, 0, 0, 0}, VESK_OK, {1, 5, 7, 0}, false},
      {{2, 1, 0, 0, 0, 0, 0, 0}, VESK_OK, {2, 1, 0, 0}, true},  // a firmware 2.x: no stale byte follows
      {{1, 5, 7}, VESK_NOT_RESPONDING, {}, false},
  };
  kd::set_request_timeout(20);
  for (const row& r : rows) {
    auto u = attach(nullptr);
    VeskUsbDevice d;
    ASSERT_TRUE(d.OpenProduct(pc::usb_pid_orrin, 1));
    u->queue_in(pc::usb_ep_reply_in, r.answer);
    bool update = true;
    FirmwareVersion v;
    EXPECT_EQ(QueryFirmwareVersion(d, update, &v), r.status);
    if (r.status == VESK_OK) {
      EXPECT_EQ(v.Text(), r.version.Text());
      EXPECT_EQ(update, r.update);
      EXPECT_EQ(u->queued_in(pc::usb_ep_reply_in), 0u);
    }
    EXPECT_EQ(u->take_out(pc::usb_ep_command_out), std::vector<uint8_t>{1});
    d.Close();
    bus_->detach(u);
  }
  EXPECT_EQ((FirmwareVersion{1, 5, 8, 0}).Compare({1, 5, 7, 0}), 1);
  EXPECT_EQ((FirmwareVersion{0, 255, 0, 0}).Compare({1, 0, 0, 0}), -1);
  EXPECT_EQ((FirmwareVersion{1, 5, 7, 0}).Text(), "1.5.7.0");
}

struct OpenCase {
  bool generic;
  std::array<uint8_t, 4> version;
  bool in_bootloader;
  bool updated;
};

class OpenSequence : public Manager, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenSequence, FindsChecksUpdatesAndOpens) {
  const OpenCase c = GetParam();
  kd::set_request_timeout(200);
  sim::usb::stm32_unit::settings s;
  s.product = pc::usb_pid_orrin;
  s.generic = c.generic;
  s.version = c.version;
  auto model = std::make_shared<sim::usb::stm32_unit>(s);
  sim::usb::stm32_unit::attach(*bus_, model, c.in_bootloader);
  std::unique_ptr<UsbDevice> device;
  FirmwareVersion v;
  ASSERT_EQ(OpenUnitDevice(device, false, &v), 2);
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->IsOpen());
  EXPECT_EQ(device->GetDriverKind(), c.generic ? 2u : 1u);
  EXPECT_EQ(v.Text(), "1.5.7.0");
  EXPECT_EQ(model->version(), (std::array<uint8_t, 4>{1, 5, 7, 0}));
  EXPECT_EQ(model->writes() > 0, c.updated);
  // The opened unit goes to a manager as it is.
  OperationManager m;
  uint16_t handle = 0;
  EXPECT_EQ(m.AttachDevice(std::move(device), 1, &handle), VESK_OK);
  EXPECT_EQ(handle, c.generic ? 0x4000 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Units, OpenSequence,
    ::testing::Values(OpenCase{false, {1, 5, 7, 0}, false, false}, OpenCase{false, {1, 5, 6, 0}, false, true},
                      OpenCase{false, {1, 5, 8, 0}, false, true}, OpenCase{false, {1, 0, 0, 0}, true, true},
                      OpenCase{false, {2, 0, 0, 0}, false, true}, OpenCase{true, {2, 1, 3, 0}, false, true},
                      OpenCase{true, {1, 5, 7, 0}, false, false}, OpenCase{true, {1, 4, 0, 0}, false, true},
                      OpenCase{true, {1, 0, 0, 0}, true, true}),
    [](const auto& info) {
      const OpenCase& c = info.param;
      return std::string(c.generic ? "Generic" : "Kernel") + (c.in_bootloader ? "Bootloader" : "Version") +
             std::to_string(c.version[0]) + std::to_string(c.version[1]) + std::to_string(c.version[2]) +
             std::to_string(c.version[3]);
    });

TEST_F(Manager, OpenSequenceWithoutAUnitOrWithAFailedUpdate) {
  std::unique_ptr<UsbDevice> device;
  FirmwareVersion v;
  EXPECT_EQ(OpenUnitDevice(device, false, &v), 0);
  EXPECT_FALSE(device);
  {
    // A unit that does not tell its version is not opened as if it had the right one.
    kd::set_request_timeout(50);
    auto u = attach(nullptr);
    VeskStatus failure = VESK_OK;
    EXPECT_EQ(OpenUnitDevice(device, false, &v, &failure), 0);
    EXPECT_FALSE(device);
    EXPECT_EQ(failure, VESK_NOT_RESPONDING);
    bus_->detach(u);
  }
  {
    // A unit on the generic driver, whose library is absent: no unit found.
    platform::testing::temp_folder empty{"tarvel-nowinusb"};
    platform::fs::set_program_folder(empty.path() + "/");
    auto u = attach(nullptr, true);
    EXPECT_EQ(OpenUnitDevice(device, false, &v), 0);
    OperationManager m;
    uint16_t handle = 5;
    EXPECT_EQ(m.AttachDevice(nullptr, 1, &handle), VESK_FIRMWARE_FAIL);
    EXPECT_EQ(handle, 0);
    bus_->detach(u);
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
  }
  kd::set_request_timeout(200);
  sim::usb::stm32_unit::settings s;
  s.product = pc::usb_pid_orrin;
  s.version = {1, 5, 6, 0};
  auto model = std::make_shared<sim::usb::stm32_unit>(s);
  model->corrupt_reads_at(0x08000010);
  sim::usb::stm32_unit::attach(*bus_, model);
  EXPECT_EQ(OpenUnitDevice(device, false, &v), 0);
  EXPECT_FALSE(device);
  EXPECT_TRUE(model->in_bootloader());
  // The next open finds it in its bootloader and programs it again.
  model->corrupt_reads_at(-1);
  EXPECT_EQ(OpenUnitDevice(device, false, &v), 2);
  EXPECT_EQ(model->version(), (std::array<uint8_t, 4>{1, 5, 7, 0}));
}

TEST(Threads, StartRefusals) {
  Thread t;
  EXPECT_THROW(
      {
        try {
          t.Start();
        } catch (const char* text) {
          EXPECT_STREQ(text, "An object implementing the IRunnable interface required.");
          throw;
        }
      },
      const char*);
  struct Waiting : IRunnable {
    platform::sync::event go{true, false};
    uint32_t Run() override {
      go.wait();
      return 5;
    }
    void Stop() override { go.set(); }
  } body;
  t.Start(&body);
  EXPECT_TRUE(t.IsRunning());
  try {
    t.Start();
    ADD_FAILURE() << "a second start was taken";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Thread already started.");
  }
  body.Stop();
  EXPECT_TRUE(t.Join(5000));
  EXPECT_FALSE(t.IsRunning());
  t.Start();  // the stored runnable again, once it has ended
  EXPECT_TRUE(t.Join(5000));
}

TEST_F(Manager, LocksNamedAndUnnamed) {
  Lock plain;
  EXPECT_TRUE(plain.Wait(10));
  std::atomic<bool> other{true};
  std::thread t([&] { other = plain.Wait(10); });
  t.join();
  EXPECT_FALSE(other.load());  // held by this thread
  plain.Release();
  std::thread u([&] {
    other = plain.Wait(10);
    plain.Release();
  });
  u.join();
  EXPECT_TRUE(other.load());
  plain.ReleaseAndClose();
  EXPECT_FALSE(plain.Wait(0));  // holds nothing any more

  Lock first("Global\\veskpp-9"), second("Global\\veskpp-9");
  EXPECT_TRUE(first.Wait());
  EXPECT_FALSE(second.Wait(100));  // the name is held elsewhere
  first.ReleaseAndClose();
  Lock third("Global\\veskpp-9");
  EXPECT_TRUE(third.Wait());
}

TEST(Threads, WindowsVersionRule) {
  struct row {
    int major, minor;
    bool supported;
  };
  for (const row& r : {row{6, 1, true}, row{5, 0, true}, row{4, 10, true}, row{4, 9, false}, row{4, 0, false},
                       row{3, 95, false}}) {
    SetWindowsMajorVersion(r.major);
    SetWindowsMinorVersion(r.minor);
    EXPECT_EQ(IsWindowsVersionSupported(), r.supported) << r.major << "." << r.minor;
  }
  SetWindowsMajorVersion(6);
  SetWindowsMinorVersion(1);
}

TEST(AsyncOpenTest, ReportsProgressAndCanBePolledToItsEnd) {
  platform::clock::manual_clock clock{5000};
  platform::clock::set_source(&clock);
  AsyncOpen open;
  int16_t handle = 7, percent = -1, complete = -1, status = -1;
  EXPECT_EQ(open.Progress(&handle, &percent, &complete), VESK_OPERATION_FAILED);  // none yet
  EXPECT_EQ(open.Progress(nullptr, &percent, &complete), VESK_NULL_PARAMETER);
  platform::sync::event finish(true, false);
  ASSERT_EQ(open.Start(
                [&](int16_t& h) {
                  finish.wait();
                  h = 3;
                  return VESK_OK;
                },
                &status),
            VESK_OK);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(open.Start([](int16_t&) { return VESK_OK; }, &status), VESK_OPEN_OPERATION_IN_PROGRESS);
  clock.advance(5000);
  ASSERT_EQ(open.Progress(&handle, &percent, &complete), VESK_OK);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(percent, 25);
  EXPECT_EQ(complete, 0);
  clock.advance(30000);
  open.Progress(&handle, &percent, &complete);
  EXPECT_EQ(percent, 100);  // never past the end
  finish.set();
  do {
    ASSERT_EQ(open.Progress(&handle, &percent, &complete), VESK_OK);
  } while (!complete);
  EXPECT_EQ(handle, 3);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(open.Progress(&handle, &percent, &complete), VESK_OPERATION_FAILED);  // let go

  // A failed open ends with handle 0 (the start lets it go itself when it
  // has already ended).
  ASSERT_EQ(open.Start([](int16_t& h) { h = 9; return VESK_NOT_FOUND; }, &status), VESK_OK);
  if (status == 1) {
    do {
      ASSERT_EQ(open.Progress(&handle, &percent, &complete), VESK_OK);
    } while (!complete);
    EXPECT_EQ(handle, 0);
  } else {
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(open.Progress(&handle, &percent, &complete), VESK_OPERATION_FAILED);
  platform::clock::set_source(nullptr);
}

}  // namespace
