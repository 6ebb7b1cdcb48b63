// Streaming through the USB device library from a simulated unit that makes
// its samples as fast as they are read: the data pipe is read into a ring
// of buffers by the streaming reader, the mode turns full buffers into
// samples on its own thread, and the caller takes them out with GetValues
// (the streaming method: each sample once). Counters: samples per second,
// and the CPU time of the whole process (every thread) per million samples.
// The orrin and UsbEbbla cases go through a driver's exports instead.
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>
#include <thread>

#include "drivers/usblib/testing/stream_models.h"
#include "platform/dynlib/dynlib.h"
#include "sim/usb/telva_unit.h"
#include "sim/usb/usbebbla_unit.h"
#include "drivers/usblib/vesk_usb_device.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/testing/temp_folder.h"
#include "platform/usb/kernel_driver.h"
#include "sim/usb/sim_usb.h"

namespace {

namespace pc = platform::constants;
using usblib::testing::CountingStream;
using usblib::testing::CountingUnit;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Takes 2^20 values out per iteration through `take` (which returns how
// many it took) and sets the counters.
template <class Take>
void take_out(benchmark::State& state, Take take) {
  const uint64_t per_iteration = 1u << 20;
  uint64_t taken = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    uint64_t got = 0;
    while (got < per_iteration) {
      const uint64_t n = take();
      got += n;
      if (!n) std::this_thread::yield();
    }
    taken += got;
  }
  const double cpu = process_cpu_seconds() - cpu_start;
  state.counters["samples_per_second"] = benchmark::Counter(double(taken), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_million_samples"] = cpu * 1000.0 / (double(taken) / 1e6);
}

// Argument 0: 0 kernel back end, 1 generic back end; argument 1: buffer bytes.
void BM_UsbStreaming(benchmark::State& state) {
  const bool generic = state.range(0) != 0;
  const uint32_t buffer_bytes = uint32_t(state.range(1));
  platform::testing::temp_folder runtime{"tarvel-usb-bench"};
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
  usblib::VeskUsbDevice::SetCloseDelay(0);
  platform::usb::kernel::set_request_timeout(0x7FFFFFFF);
  auto bus = sim::usb::bus::install();
  auto cfg = sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_orrin, 1, "AB12345");
  cfg.bound = generic ? sim::usb::binding::generic : sim::usb::binding::kernel;
  cfg.iface.pipes = sim::usb::standard_pipes(512, 65536);
  auto unit = bus->attach(cfg);
  CountingUnit source(~uint64_t(0) >> 1);  // as much as is read
  source.install(*unit);

  usblib::OperationManager manager;
  if (manager.AttachDevice(nullptr, 1, nullptr) != usblib::VESK_OK) {
    state.SkipWithError("no unit");
    return;
  }
  manager.Start();
  CountingStream mode(8, buffer_bytes);
  usblib::ModeSettings settings;
  settings.active_channels = 1;
  settings.channels[0] = 1;
  settings.method = 2;
  settings.variant = 4;
  mode.SetOwner(&settings);
  mode.SetOperationManager(&manager);
  mode.AllocateBuffers(1u << 20);
  manager.SetMode(&mode);
  manager.Step();
  while (!mode.HasStarted()) std::this_thread::yield();

  std::vector<uint16_t> out(1u << 16);
  take_out(state, [&]() -> uint64_t {
    uint32_t sets = uint32_t(out.size());
    mode.GetValues(out.data(), nullptr, &sets, nullptr, nullptr);
    benchmark::DoNotOptimize(out.data());
    return sets;
  });
  manager.Stop();
  manager.Step();
  mode.Stop();
  sim::usb::bus::uninstall();
  platform::fs::set_program_folder("");
}

BENCHMARK(BM_UsbStreaming)
    ->ArgNames({"generic", "buffer_bytes"})
    ->Args({0, 8192})
    ->Args({0, 65536})
    ->Args({1, 8192})
    ->Args({1, 65536})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Streaming through a status-returning driver's exports, as a program that
// loads it sees it: the driver `file` with exports named `prefix` + the
// verb, a unit that `attach` puts on the bus streaming as fast as it is
// read, at the fastest interval the unit streams at (180 ticks, 100,000
// conversions a second on the unit), every value handed over once (method
// 2). `Channel` and `Trigger` are the types of the driver's channel list
// and trigger index. Argument: the number of channels (1 up).
template <class Channel, class Trigger, class Attach>
void DriverStreaming(benchmark::State& state, const char* file, const std::string& prefix, Attach attach) {
  const int channels = int(state.range(0));
  platform::testing::temp_folder runtime{"tarvel-driver-bench"};
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
  auto bus = sim::usb::bus::install();
  auto unit = attach(*bus);
  platform::dynlib::load_result lib = platform::dynlib::load(file);
  using open_fn = uint32_t (*)(int16_t*);
  using close_fn = uint32_t (*)(int16_t);
  using interval_fn = uint32_t (*)(int16_t, uint32_t*, uint32_t, Channel*, int16_t);
  using run_fn = uint32_t (*)(int16_t, uint32_t, int32_t);
  using values_fn = uint32_t (*)(int16_t, int16_t*, uint32_t*, uint16_t*, Trigger*);
  auto open = platform::dynlib::bind<open_fn>(lib.lib, (prefix + "OpenUnit").c_str());
  auto close = platform::dynlib::bind<close_fn>(lib.lib, (prefix + "CloseUnit").c_str());
  auto interval = platform::dynlib::bind<interval_fn>(lib.lib, (prefix + "SetInterval").c_str());
  auto run = platform::dynlib::bind<run_fn>(lib.lib, (prefix + "Run").c_str());
  auto values = platform::dynlib::bind<values_fn>(lib.lib, (prefix + "GetValues").c_str());
  int16_t h = 0;
  if (!open || open(&h) != 0) {
    state.SkipWithError("no unit");
    return;
  }
  std::vector<Channel> list;
  for (int c = 1; c <= channels; ++c) list.push_back(Channel(c));
  const uint32_t per_channel = 1000000;
  uint32_t us = 0;
  interval(h, &us, per_channel, list.data(), int16_t(channels));  // the fastest streaming timer
  if (run(h, per_channel, 2) != 0) {
    state.SkipWithError("no run");
    return;
  }
  std::vector<int16_t> out(1u << 16);
  take_out(state, [&]() -> uint64_t {
    uint32_t sets = uint32_t(out.size()) / uint32_t(channels);
    uint16_t overflow = 0;
    Trigger trigger = 0;
    values(h, out.data(), &sets, &overflow, &trigger);
    benchmark::DoNotOptimize(out.data());
    return uint64_t(sets) * channels;
  });
  state.counters["unit_samples_per_second"] = 18000000.0 / 180;
  close(h);
  platform::dynlib::free(lib.lib);
  sim::usb::bus::uninstall();
  platform::fs::set_program_folder("");
}

// The orrin driver with a simulated Orrin unit.
void BM_OrrinStreaming(benchmark::State& state) {
  DriverStreaming<int16_t, uint32_t>(state, "orrin.dll", "orrin", [](sim::usb::bus& bus) {
    sim::usb::telva_unit::options o;
    o.paced = false;
    return sim::usb::telva_unit::attach(bus, std::make_shared<sim::usb::telva_unit>(o));
  });
}

BENCHMARK(BM_OrrinStreaming)->ArgNames({"channels"})->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The UsbEbbla driver with a simulated USB Ebbla unit: its samples
// calibrated and scaled (user channels 1 up).
void BM_UsbEbblaStreaming(benchmark::State& state) {
  DriverStreaming<int32_t, int32_t>(state, "UsbEbbla.dll", "UsbEbbla", [](sim::usb::bus& bus) {
    sim::usb::usbebbla_unit::options o;
    o.paced = false;
    return sim::usb::usbebbla_unit::attach(bus, std::make_shared<sim::usb::usbebbla_unit>(o));
  });
}

BENCHMARK(BM_UsbEbblaStreaming)->ArgNames({"channels"})->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
