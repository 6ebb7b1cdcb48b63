// Streaming from a simulated oscilloscope through its binding into a
// recording: a unit of each series (the second series through the
// driver's callback) streams two channels at 1 ms a value on a hand-driven
// clock, ten seconds of values a pass, until the recording holds its
// million samples. Counters: samples recorded per second of wall time and
// CPU seconds per million samples.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <string>

#include "app/bindings/enumerated/nardo.h"
#include "app/core/datafile.h"
#include "app/core/devices.h"
#include "app/core/params.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "bench/bench_home.h"
#include "platform/clock/clock.h"
#include "platform/dynlib/dynlib.h"

namespace {

std::string folder;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void stream(benchmark::State& state, const char* series, int type, int variant) {
  platform::clock::manual_clock clock(1000);
  platform::clock::set_source(&clock);
  auto lib = platform::dynlib::load(std::string(TARVEL_BIN_DIR) + "/nardo" + series + ".so");
  if (!lib.lib) {
    state.SkipWithError("no stand-in driver");
    return;
  }
  const std::string sim = folder + "/scope.sim";
  std::ofstream(sim) << "nardo" << series << " u1 variant=" << variant << " serial=u1 amp=400 freq=37\n";
  platform::dynlib::bind<int (*)(const char*)>(lib.lib, "tarvel_sim_load")(sim.c_str());
  constexpr uint32_t samples = 1000000;
  for (auto _ : state) {
    param_table_clear();
    converter_count = 1;
    sampling.mode = 2;
    sampling.interval = 1;
    sampling.time_units = units_ms;
    sampling.max_samples = int32_t(samples);
    if (device_count_units(type) < 1 || !device_open_unit(type, 0, 0, 1)) {
      state.SkipWithError("no unit");
      break;
    }
    scope_settings* s = type == nardob_type_code ? nardob_record(0) : nardoa_record(0);
    for (int c = 0; c < 2; ++c) {
      param_range r;
      r.units[0] = 'V';
      r.width = 8;
      r.places = 4;
      r.min = -2;
      r.max = 2;
      int number = 0;
      param_define(r, 0, c ? "B" : "A", number);
      s->channels[c] = {1, 1, 0, number, 7};
    }
    s->stream_interval_ms = 1;
    datafile_set_recording_file((folder + "/stream.dqx").c_str());
    recording_start();
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    while (recording_active()) {
      device_collect();
      clock.advance(10000);
    }
    const double used = cpu_seconds() - cpu;
    const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    state.counters["samples_per_s"] = double(datafile_hdr.samples_held) / passed;
    state.counters["cpu_s_per_million"] = used * 1e6 / double(std::max<uint32_t>(datafile_hdr.samples_held, 1));
    device_close_all();
  }
  platform::dynlib::bind<void (*)()>(lib.lib, "tarvel_sim_stop")();
  platform::dynlib::free(lib.lib);
  platform::clock::set_source(nullptr);
}

void BM_NardoBStreamingIntoARecording(benchmark::State& state) { stream(state, "b", nardob_type_code, 306); }
BENCHMARK(BM_NardoBStreamingIntoARecording)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NardoABufferedStreamingIntoARecording(benchmark::State& state) { stream(state, "a", nardoa_type_code, 2304); }
BENCHMARK(BM_NardoABufferedStreamingIntoARecording)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  folder = bench_home_create();
  if (folder.empty()) return 1;
  param_table_create();
  block_cache_create();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
