// The data file's write path and text export on a recording of 1,000,000
// samples of 4 parameters, each beside a plain write of the same bytes in
// the same run (the counter "ratio" is the data file's time over the plain
// write's): samples go through the block cache as the recording engine
// writes them (each block move writes the block it leaves), then the final
// writes of a stop, against the file's bytes written in blocks of 16384;
// the export writes every sample as a text (or comma-separated) line,
// against its bytes written in chunks of 1 MiB.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <string>

#include "app/core/datafile.h"
#include "app/core/lang.h"
#include "app/core/params.h"
#include "app/core/profile_helpers.h"
#include "app/core/recording.h"
#include "app/core/sampling.h"
#include "app/core/settings.h"
#include "app/core/userdir.h"
#include "bench/bench_home.h"
#include "platform/fs/file.h"
#include "platform/fs/fs.h"

namespace {

namespace fs = platform::fs;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t sample_count = 1000000;
constexpr int param_count = 4;
std::string folder;

// The four parameters, also saved as the working settings, so that every
// recording's settings text holds them and opening a recorded file loads
// them again.
void define_params() {
  param_table_create();
  param_table_clear();
  for (int k = 0; k < param_count; ++k) {
    param_range r;
    std::snprintf(r.units, sizeof r.units, "%s", "mV");
    r.width = 8;
    r.places = 3;
    r.min = -10000;
    r.max = 10000;
    int number = 0;
    const std::string name = "Channel " + std::to_string(k + 1);
    param_define(r, 0, name.c_str(), number);
  }
  sampling.max_samples = int32_t(sample_count);
  settings_save("");
}

// Sample i through the block cache as the recording engine writes it, a
// record of the file's own parameter count.
bool put_sample(uint32_t i) {
  auto lock = datafile_lock();
  uint8_t* rec = block_cache_record(datafile_hdr.next_sample, true);
  if (!rec) return false;
  record_set_time(rec, int32_t(i));
  for (uint32_t k = 0; k < datafile_hdr.param_count; ++k)
    record_set_value(rec, int(k), float(i % 1000) * 0.125f + float(k));
  ++datafile_hdr.next_sample;
  datafile_hdr.last_sample_time = int32_t(i);
  if (datafile_hdr.samples_held < datafile_hdr.max_samples) ++datafile_hdr.samples_held;
  return true;
}

// One recording of sample_count samples into `path` (the parameters
// defined before).
bool record_file(const std::string& path) {
  datafile_set_recording_file(path.c_str());
  if (!datafile_is_open() || datafile_hdr.param_count != param_count) return false;
  for (uint32_t i = 0; i < sample_count; ++i)
    if (!put_sample(i)) return false;
  return datafile_finish(1);
}

// The bytes written to a new file in pieces of `chunk`, as a plain program
// would write them.
bool plain_write(const std::string& path, const std::string& bytes, size_t chunk) {
  fs::file f = fs::file::open(path, fs::access::write, fs::share::none, fs::disposition::create_always);
  if (!f.is_open()) return false;
  for (size_t at = 0; at < bytes.size(); at += chunk)
    if (!f.write_exact(at, bytes.data() + at, std::min(chunk, bytes.size() - at))) return false;
  return true;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void report(benchmark::State& state, double own, double plain, size_t bytes) {
  const double n = double(state.iterations());
  state.counters["own_ms"] = own / n * 1000;
  state.counters["plain_ms"] = plain / n * 1000;
  state.counters["ratio"] = plain > 0 ? own / plain : 0;
  state.counters["bytes"] = double(bytes);
}

// Times `record` (which writes a recording of sample_count samples into
// `path`) against a plain write of the same bytes in blocks of 16384.
template <typename Record>
void time_recording(benchmark::State& state, const std::string& path, Record record) {
  const std::string plain_path = path + ".plain";
  double own = 0, plain = 0;
  std::string bytes;
  // Once untimed, so that both timed writes replace a file of their size.
  define_params();
  if (!record() || !fs::read_whole_file(path, bytes) || !plain_write(plain_path, bytes, datafile_block_bytes)) {
    state.SkipWithError("the recording file could not be written");
    return;
  }
  for (auto _ : state) {
    define_params();
    const auto a = clock_type::now();
    const bool recorded = record();
    own += seconds_since(a);
    if (!recorded || !fs::read_whole_file(path, bytes)) {
      state.SkipWithError("the recording file could not be written");
      return;
    }
    const auto b = clock_type::now();
    const bool written = plain_write(plain_path, bytes, datafile_block_bytes);
    plain += seconds_since(b);
    if (!written) {
      state.SkipWithError("the plain file could not be written");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * sample_count);
  report(state, own, plain, bytes.size());
}

void BM_RecordingWriteAgainstPlainWrite(benchmark::State& state) {
  const std::string path = folder + "/write.dqx";
  time_recording(state, path, [&] { return record_file(path); });
}
BENCHMARK(BM_RecordingWriteAgainstPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// The recording at an interval of a second or more: a periodic save every
// 10 samples (100,000 samples), against a plain program that appends each
// 10 records to its file and rewrites a header of the same size.
void BM_RecordingWithPeriodicSavesAgainstPlainWrite(benchmark::State& state) {
  constexpr uint32_t samples = 100000;
  const std::string path = folder + "/saved.dqx";
  const std::string plain_path = folder + "/plain_saved.dqx";
  double own = 0, plain = 0;
  uint64_t size = 0;
  for (auto _ : state) {
    define_params();
    const auto a = clock_type::now();
    datafile_set_recording_file(path.c_str());
    bool ok = datafile_is_open();
    for (uint32_t i = 0; ok && i < samples; ++i) {
      ok = put_sample(i);
      if (ok && datafile_hdr.next_sample % 10 == 0) ok = datafile_periodic_save();
    }
    ok = ok && datafile_finish(1);
    own += seconds_since(a);
    if (!ok) {
      state.SkipWithError("the recording file could not be written");
      return;
    }
    size = std::filesystem::file_size(path);
    const std::vector<uint8_t> header = datafile_header_encode(datafile_hdr);
    const std::string records(size_t(10) * datafile_hdr.record_size, 'r');
    const auto b = clock_type::now();
    fs::file f = fs::file::open(plain_path, fs::access::write, fs::share::none, fs::disposition::create_always);
    uint64_t at = header.size();
    for (uint32_t i = 0; f.is_open() && i < samples; i += 10) {
      ok = ok && f.write_exact(at, records.data(), records.size()) && f.write_exact(0, header.data(), header.size());
      at += records.size();
    }
    f.close();
    plain += seconds_since(b);
    if (!ok) {
      state.SkipWithError("the plain file could not be written");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * samples);
  report(state, own, plain, size_t(size));
}
BENCHMARK(BM_RecordingWithPeriodicSavesAgainstPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// The recording engine's own write path: each sample is taken by the
// engine from the parameters' readings (the averages, the record through
// the block cache, the end test), against a plain write of the file's
// bytes in blocks of 16384.
void BM_EngineWriteAgainstPlainWrite(benchmark::State& state) {
  const std::string path = folder + "/engine.dqx";
  time_recording(state, path, [&] {
    // One sample a millisecond: the data reach the file at the block moves
    // and the stop (the periodic saves of longer intervals are timed above).
    sampling.interval = 1;
    sampling.time_units = 4;
    datafile_set_recording_file(path.c_str());
    if (!datafile_is_open() || datafile_hdr.param_count != param_count) return false;
    // A reading of each parameter, stored once: every sample takes it as
    // the parameter's last reading (the binding's own work is not timed).
    for (int k = 0; k < param_count; ++k) param_store_reading(k + 1, 0.125f * float(k + 1), 0.0f);
    for (uint32_t i = 0; i < sample_count; ++i) recording_take_sample(int32_t(i));
    const bool ok = datafile_hdr.samples_held == sample_count && datafile_finish(1);
    sampling.time_units = 5;
    return ok;
  });
}
BENCHMARK(BM_EngineWriteAgainstPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// Argument: the export kind (0 text, 1 comma-separated).
void BM_ExportAgainstPlainWrite(benchmark::State& state) {
  const std::string path = folder + "/export.dqx";
  define_params();
  if (!record_file(path) || !datafile_open(path.c_str()) || datafile_hdr.param_count != param_count) {
    state.SkipWithError("the file to export could not be made");
    return;
  }
  const int kind = int(state.range(0));
  const std::string out = folder + (kind == 0 ? "/export.txt" : "/export.csv");
  double own = 0, plain = 0;
  std::string bytes;
  // Once untimed, so that both timed writes replace a file of their size.
  datafile_export_text(out.c_str(), kind);
  if (!fs::read_whole_file(out, bytes) || !plain_write(folder + "/plain.txt", bytes, size_t(1) << 20)) {
    state.SkipWithError("the export was not written");
    return;
  }
  for (auto _ : state) {
    const auto a = clock_type::now();
    datafile_export_text(out.c_str(), kind);
    own += seconds_since(a);
    if (!fs::read_whole_file(out, bytes) || bytes.empty()) {
      state.SkipWithError("the export was not written");
      return;
    }
    const auto b = clock_type::now();
    const bool written = plain_write(folder + "/plain.txt", bytes, size_t(1) << 20);
    plain += seconds_since(b);
    if (!written) {
      state.SkipWithError("the plain file could not be written");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * sample_count);
  report(state, own, plain, bytes.size());
}
BENCHMARK(BM_ExportAgainstPlainWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The export on one core (the line making is not shared among threads):
// as BM_ExportAgainstPlainWrite with kind 0, on a machine of one core.
void BM_ExportOneCoreAgainstPlainWrite(benchmark::State& state) {
  cpu_set_t all, one;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  sched_setaffinity(0, sizeof one, &one);
  BM_ExportAgainstPlainWrite(state);
  sched_setaffinity(0, sizeof all, &all);
}
BENCHMARK(BM_ExportOneCoreAgainstPlainWrite)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  folder = bench_home_create();
  if (folder.empty()) return 1;
  profile_write_string("Sampling", "Mode", "1");
  define_params();
  block_cache_create();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
