// The graph rendering against one read of its data file: a recording of
// 1,000,000 samples of 16 parameters drawn whole into a 1000-pixel-wide
// graph (the window's paint sequence on a bitmap), and the same file read
// once sample by sample through the by-time walker the rendering uses.
// The rendering reads each sample once per drawing, so a drawing should
// cost at most a few times one read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/core/datafile.h"
#include "app/core/params.h"
#include "app/core/sampling.h"
#include "app/views/graph_render.h"
#include "bench/bench_home.h"

namespace {

constexpr uint32_t sample_count = 1000000;
constexpr int param_count = 16;
std::string folder;

// `count` parameters from -100 to 100, all shown in the graph; with mixed
// units every other one is in degC.
void define_graph_params(int count, bool mixed_units) {
  param_table_create();
  param_table_clear();
  graph_settings = graph_settings_record{};
  for (int k = 0; k < count; ++k) {
    param_range r;
    std::snprintf(r.units, sizeof r.units, "%s", mixed_units && k % 2 == 0 ? "degC" : "mV");
    r.width = 8;
    r.places = 2;
    r.min = -100;
    r.max = 100;
    int number = 0;
    const std::string name = "Channel " + std::to_string(k + 1);
    param_define(r, 0, name.c_str(), number);
    graph_settings.params[graph_settings.param_count++] = number;
  }
}

bool make_file(const std::string& path) {
  define_graph_params(param_count, true);
  datafile_set_recording_file(path.c_str());
  if (!datafile_is_open()) return false;
  for (uint32_t i = 0; i < sample_count; ++i) {
    auto lock = datafile_lock();
    uint8_t* rec = block_cache_record(int32_t(datafile_hdr.next_sample), true);
    if (!rec) return false;
    record_set_time(rec, int32_t(i));
    for (int k = 0; k < param_count; ++k)
      record_set_value(rec, k, float(50 * std::sin(double(i) * 1e-4 * (k + 1))));
    ++datafile_hdr.next_sample;
    datafile_hdr.last_sample_time = int32_t(i);
    if (datafile_hdr.samples_held < datafile_hdr.max_samples) ++datafile_hdr.samples_held;
  }
  return datafile_finish(1) && datafile_open(path.c_str());
}

void BM_ReadFileOnce(benchmark::State& state) {
  double sum = 0;
  for (auto _ : state) {
    int64_t seen = 0;
    datafile_for_each_sample(
        0, int32_t(sample_count), [&](const float* row, int32_t) {
          sum += row[0];
          ++seen;
          return 0;
        },
        0, true);
    benchmark::DoNotOptimize(sum);
    state.counters["samples"] = double(seen);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * sample_count);
}
BENCHMARK(BM_ReadFileOnce)->Unit(benchmark::kMillisecond)->Iterations(5);

// A full drawing: the columns kept from the drawing before are forgotten
// first, so every sample is binned again.
void BM_RenderWholeFile(benchmark::State& state) {
  auto surface = std::make_shared<platform::gdi::surface>(1000, 600);
  platform::gdi::dc target(surface);
  target.set_recording(false);
  graph_settings.time_scale_mode = 1;
  graph_settings.value_scale_mode = 1;
  for (auto _ : state) {
    graph_forget_columns();
    graph_draw_picture(target, platform::gdi::rect{0, 0, 1000, 600});
    benchmark::DoNotOptimize(surface->pixel(500, 300));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * sample_count);
}
BENCHMARK(BM_RenderWholeFile)->Unit(benchmark::kMillisecond)->Iterations(5);

// The graph following a recording at 1 ms: 500 new samples (half a
// second) between two repaints of a 1000-pixel-wide window in follow mode
// that spans the whole recording, with 10,000 or 10,000,000 samples held
// (4 parameters, one sample a millisecond, the same curves stretched over
// either size, so both pictures are alike). The drawing's cost should
// follow its width, not the samples held: the counter "per_repaint_ms" of
// the two sizes compares them.
constexpr int follow_params = 4;
std::string follow_path(int64_t held) { return folder + "/follow" + std::to_string(held) + ".dqx"; }

int64_t follow_held = 1;

bool append_follow_samples(uint32_t n) {
  auto lock = datafile_lock();
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t i = datafile_hdr.next_sample;
    uint8_t* rec = block_cache_record(i, true);
    if (!rec) return false;
    record_set_time(rec, int32_t(i));
    // The same curves at both sizes: a few periods over the samples held.
    for (int k = 0; k < follow_params; ++k)
      record_set_value(rec, k, float(50 * std::sin(6.2831853 * (k + 1) * double(i) / double(follow_held))));
    ++datafile_hdr.next_sample;
    datafile_hdr.last_sample_time = int32_t(i);
    if (datafile_hdr.samples_held < datafile_hdr.max_samples) ++datafile_hdr.samples_held;
  }
  return true;
}

void BM_RepaintWhileFollowing(benchmark::State& state) {
  const int64_t held = state.range(0);
  follow_held = held;
  define_graph_params(follow_params, false);
  // Milliseconds, as at the 1-ms interval: both windows get a time axis of
  // about as many ticks (seconds for the small one, thousands of seconds for
  // the large one).
  sampling.max_samples = 20000000;
  sampling.time_units = 4;
  datafile_set_recording_file(follow_path(held).c_str());
  sampling.time_units = 5;
  if (!datafile_is_open() || !append_follow_samples(uint32_t(held))) {
    state.SkipWithError("the data file could not be made");
    return;
  }
  auto surface = std::make_shared<platform::gdi::surface>(1000, 600);
  platform::gdi::dc target(surface);
  target.set_recording(false);
  graph_settings.time_scale_mode = 3;
  graph_settings.value_scale_mode = 1;
  // The newest sample at nine tenths of the window, as after a shift.
  graph_settings.start = 0;
  graph_settings.end = int32_t(held * 10 / 9);
  graph_draw_picture(target, platform::gdi::rect{0, 0, 1000, 600});
  double drawing = 0;
  const uint64_t read_before = graph_samples_read;
  for (auto _ : state) {
    state.PauseTiming();
    append_follow_samples(500);
    state.ResumeTiming();
    const auto a = std::chrono::steady_clock::now();
    graph_draw_picture(target, platform::gdi::rect{0, 0, 1000, 600});
    drawing += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    benchmark::DoNotOptimize(surface->pixel(500, 300));
  }
  state.counters["per_repaint_ms"] = drawing / double(state.iterations()) * 1000;
  state.counters["samples_read"] = double(graph_samples_read - read_before) / double(state.iterations());
  datafile_finish(1);
  std::filesystem::remove(follow_path(held));
}
BENCHMARK(BM_RepaintWhileFollowing)->Arg(10000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  folder = bench_home_create();
  if (folder.empty()) return 1;
  profile_write_string("Sampling", "Mode", "1");
  sampling.max_samples = int32_t(sample_count);
  sampling.time_units = 5;
  block_cache_create();
  if (!make_file(folder + "/graph.dqx")) {
    std::fprintf(stderr, "graph_bench: the data file could not be made\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
