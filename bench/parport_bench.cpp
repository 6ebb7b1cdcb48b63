// The parallel ports and the adapter path: one conversion request through
// the port kernel driver's layer to the register model (the default
// register sequence, answered by a family model), and the adapter
// stream's decoding from a full frame buffer of each family into readings.
// Counters: samples per second, and the CPU time per million samples.
#include <benchmark/benchmark.h>
#include <time.h>

#include "drivers/port/common/adapter.h"
#include "platform/bytes/bytes.h"
#include "platform/parport/parport.h"
#include "sim/parallel/sim_parallel.h"

namespace {

namespace pp = platform::parport;
namespace ad = port::adapter;
namespace pb = platform::bytes;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void set_counters(benchmark::State& state, uint64_t samples, double cpu) {
  state.counters["samples_per_s"] = benchmark::Counter(double(samples), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_Msample"] = samples ? cpu * 1e3 / (double(samples) / 1e6) : 0;
}

void BM_ConversionRequest(benchmark::State& state) {
  auto board = sim::parallel::board::install();
  auto lpt1 = board->port(1);
  lpt1->plug(std::make_shared<sim::parallel::function_family>([](uint32_t, const uint8_t* c) {
    return uint16_t(c[0] * 16 + c[1]);
  }));
  lpt1->set_counter(sim::parallel::counter_mode::stepped, 0, 10, 1);
  lpt1->set_log_limit(1024);
  const pp::handle h = pp::open(pp::device_name(0));
  uint8_t b[8] = {};
  uint64_t n = 0;
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    pb::put_u16(b, 0x378);
    b[2] = uint8_t(n);
    b[3] = 4;
    b[4] = 0;
    pp::io_control(h, pp::IOCTL_PORT_CONVERT_EBBLA, b, 8, b, 8, nullptr);
    benchmark::DoNotOptimize(b);
    ++n;
  }
  set_counters(state, n, cpu_seconds() - cpu0);
  pp::close(h);
  sim::parallel::board::uninstall();
}
BENCHMARK(BM_ConversionRequest);

// A full frame buffer of a family: every frame filled to its stride.
std::vector<uint8_t> full_buffer(ad::stream_kind kind, uint32_t& bytes) {
  const ad::stream_setup& s = ad::setup_of(kind);
  const uint32_t stride = s.stride(), frames = s.values[2];
  std::vector<uint8_t> b(s.buffer_bytes, 0);
  uint16_t v = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    uint8_t* p = b.data() + f * stride;
    uint32_t used = 0;
    const uint32_t per = kind == ad::stream_kind::telva ? 3 : kind == ad::stream_kind::quarn8 ? 1 : 2;
    while (used + per <= stride) {
      ++v;
      if (kind == ad::stream_kind::telva) {
        p[used] = uint8_t((v % 4) << 1 | 1);
        p[used + 1] = uint8_t((v & 0x7F) << 1 | 1);
        p[used + 2] = uint8_t(((v >> 7) & 0x7F) << 1);
      } else if (kind == ad::stream_kind::quarn8) {
        p[used] = uint8_t(v);
      } else {
        p[used] = uint8_t((v & 0x7F) << 1 | 1);
        p[used + 1] = uint8_t(((v >> 7) & 0x1F) << 1);
      }
      used += per;
    }
    uint8_t* d = b.data() + frames * stride + 12 * f;
    pb::put_u32(d, f * stride);
    pb::put_u32(d + 4, used);
  }
  bytes = frames * (stride + 12);
  return b;
}

void BM_StreamDecoding(benchmark::State& state) {
  const auto kind = ad::stream_kind(state.range(0));
  uint32_t bytes = 0;
  const std::vector<uint8_t> buffer = full_buffer(kind, bytes);
  const uint32_t stride = ad::setup_of(kind).stride();
  ad::stream_decoder d(kind, kind == ad::stream_kind::dravo);
  uint64_t samples = 0, sum = 0;
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    ad::for_each_frame(buffer.data(), bytes, stride, [&](const ad::frame& f) {
      d.decode(f.data, f.length, [&](const ad::reading& r) {
        sum += r.value;
        ++samples;
        return true;
      });
      return true;
    });
  }
  benchmark::DoNotOptimize(sum);
  set_counters(state, samples, cpu_seconds() - cpu0);
}
BENCHMARK(BM_StreamDecoding)->Arg(int(ad::stream_kind::telva))->Arg(int(ad::stream_kind::dravo))
    ->Arg(int(ad::stream_kind::quarn8))->Arg(int(ad::stream_kind::quarn12));

}  // namespace

BENCHMARK_MAIN();
