// The Corvo driver through its exports, over the simulated bus and over
// loopback UDP, with a simulated logger that sends its packets as fast as
// they are taken (no pacing of its own):
// - the round trip of one reading: an input switched on, its first reading
//   through UsbCorvoGetValue, the input switched off again;
// - a stream: readings taken through the driver's receive thread while the
//   caller polls, counted as readings per second.
// Argument: 0 USB, 1 Ethernet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/dynlib/dynlib.h"
#include "platform/fs/fs.h"
#include "platform/net/net.h"
#include "platform/testing/temp_folder.h"
#include "sim/net/corvo_ethernet.h"
#include "sim/usb/corvo_unit.h"
#include "sim/usb/sim_usb.h"

namespace {

namespace pd = platform::dynlib;

struct corvo_fixture {
  using open_fn = uint32_t (*)(int16_t*, char*);
  using open_ip_fn = uint32_t (*)(int16_t*, char*, char*);
  using close_fn = uint32_t (*)(int16_t);
  using channel_fn = uint32_t (*)(int16_t, int32_t, int32_t, int16_t);
  using value_fn = uint32_t (*)(int16_t, int32_t, int32_t*, int16_t);

  explicit corvo_fixture(bool ethernet) {
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
    bus = sim::usb::bus::install();
    sim::usb::corvo_logger::options o;
    o.period_ms = 0;
    o.step = 1;
    logger = std::make_shared<sim::usb::corvo_logger>(o);
    if (ethernet) {
      net = std::make_unique<sim::net::corvo_ethernet>(logger);
      net->start();
    } else {
      auto model = std::make_shared<sim::usb::corvo_unit>(logger, sim::usb::product_of(o.kind).firmware);
      unit = sim::usb::corvo_unit::attach(*bus, model);
    }
    lib = pd::load("UsbCorvo.dll").lib;
    auto open = pd::bind<open_fn>(lib, "UsbCorvoOpenUnit");
    auto open_ip = pd::bind<open_ip_fn>(lib, "UsbCorvoOpenUnitViaIp");
    close = pd::bind<close_fn>(lib, "UsbCorvoCloseUnit");
    set_channel = pd::bind<channel_fn>(lib, "UsbCorvoSetChannel");
    get_value = pd::bind<value_fn>(lib, "UsbCorvoGetValue");
    if (open && open_ip) (ethernet ? open_ip(&handle, nullptr, nullptr) : open(&handle, nullptr));
  }
  ~corvo_fixture() {
    if (handle > 0) close(handle);
    if (lib) pd::free(lib);
    if (net) net->stop();
    platform::net::clear_port_map();
    sim::usb::bus::uninstall();
    platform::fs::set_program_folder("");
  }
  // Polls until a new reading comes (status 0).
  bool next_reading(int32_t& v) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (get_value(handle, 1, &v, 0) != 0)
      if (std::chrono::steady_clock::now() > until) return false;
    return true;
  }

  platform::testing::temp_folder runtime{"tarvel-corvo-bench"};
  std::shared_ptr<sim::usb::bus> bus;
  std::shared_ptr<sim::usb::corvo_logger> logger;
  std::shared_ptr<sim::usb::unit> unit;
  std::unique_ptr<sim::net::corvo_ethernet> net;
  pd::library* lib = nullptr;
  close_fn close = nullptr;
  channel_fn set_channel = nullptr;
  value_fn get_value = nullptr;
  int16_t handle = 0;
};

void BM_CorvoReadingRoundTrip(benchmark::State& state) {
  corvo_fixture f(state.range(0) != 0);
  if (f.handle <= 0) {
    state.SkipWithError("no unit");
    return;
  }
  for (auto _ : state) {
    int32_t v = 0;
    f.set_channel(f.handle, 1, 3, 4);
    if (!f.next_reading(v)) {
      state.SkipWithError("no reading");
      break;
    }
    benchmark::DoNotOptimize(v);
    f.set_channel(f.handle, 1, 0, 4);
  }
}
BENCHMARK(BM_CorvoReadingRoundTrip)->ArgName("ethernet")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CorvoStream(benchmark::State& state) {
  corvo_fixture f(state.range(0) != 0);
  if (f.handle <= 0) {
    state.SkipWithError("no unit");
    return;
  }
  f.set_channel(f.handle, 1, 3, 4);
  int32_t v = 0;
  f.next_reading(v);
  const uint64_t sent_before = f.logger->readings_sent(1);
  uint64_t taken = 0;
  for (auto _ : state) {
    if (!f.next_reading(v)) {
      state.SkipWithError("no reading");
      break;
    }
    ++taken;
  }
  // Readings the unit sent while the caller took `taken` new ones.
  state.counters["unit_readings_per_second"] =
      benchmark::Counter(double(f.logger->readings_sent(1) - sent_before), benchmark::Counter::kIsRate);
  state.counters["new_values_per_second"] = benchmark::Counter(double(taken), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CorvoStream)->ArgName("ethernet")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
