// What libzqsound.so's ALSA layer costs while audio flows, through ALSA's `null` device (which
// takes and gives data at once, so the layer's own clock paces it). The comparison with other
// audio libraries is made on a real route, in desktop_bench.cpp.
//
// Each run opens a stream, lets it play or record for kSeconds while the benchmark's thread
// sleeps, and closes it. The figures are the process's CPU time and context switches over the
// run minus those of the benchmark's own thread: what the stream's threads used, per second of
// the run (audio flows from open until close returns, including the close's own wait).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zqsound.h"

namespace {

constexpr double kSeconds = 4.0;
constexpr int kRate = 8000;

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long Switches(const rusage& u) { return u.ru_nvcsw + u.ru_nivcsw; }

// CPU and context switches of every thread but the caller's, between Start and Stop.
class OtherThreads {
 public:
  void Start() {
    start_ = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &process_);
    getrusage(RUSAGE_THREAD, &thread_);
  }
  void Stop(benchmark::State& state) {
    rusage process{};
    rusage thread{};
    getrusage(RUSAGE_SELF, &process);
    getrusage(RUSAGE_THREAD, &thread);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start_;
    const double cpu =
        (CpuSeconds(process) - CpuSeconds(process_)) - (CpuSeconds(thread) - CpuSeconds(thread_));
    const long switches =
        (Switches(process) - Switches(process_)) - (Switches(thread) - Switches(thread_));
    cpu_ += cpu;
    switches_ += static_cast<double>(switches);
    seconds_ += wall.count();
    state.counters["cpu_s_per_audio_s"] = cpu_ / seconds_;
    state.counters["wakeups_per_s"] = switches_ / seconds_;
  }

 private:
  rusage process_{};
  rusage thread_{};
  std::chrono::steady_clock::time_point start_;
  double cpu_ = 0;
  double switches_ = 0;
  double seconds_ = 0;
};

std::atomic<long> g_blocks{0};

std::int32_t ZQ_STDCALL Fill(void* data, std::uint32_t count) {
  auto* p = static_cast<std::int16_t*>(data);
  const long block = g_blocks.fetch_add(1, std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < count / 2; ++i) {
    p[i] = static_cast<std::int16_t>(((block * 320 + i) % 40) * 500 - 10000);
  }
  return 0;
}

std::int32_t ZQ_STDCALL Take(const void* /*data*/, std::uint32_t /*count*/) {
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void Sleep() { std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds)); }

// Playback in pull mode, so that the host's thread does nothing while it plays.
void BM_LayerPlayback(benchmark::State& state) {
  OtherThreads usage;
  for (auto _ : state) {
    usage.Start();
    if (ZQ_SoundOutOpen(&Fill, 1, 16, kRate, 0) != 0) {
      state.SkipWithError("playback open failed");
      return;
    }
    Sleep();
    ZQ_SoundOutClose();
    usage.Stop(state);
  }
}
BENCHMARK(BM_LayerPlayback)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LayerCapture(benchmark::State& state) {
  OtherThreads usage;
  for (auto _ : state) {
    usage.Start();
    if (ZQ_SoundInOpen(&Take, 1, 16, kRate, 0) != 0) {
      state.SkipWithError("capture open failed");
      return;
    }
    Sleep();
    ZQ_SoundInClose();
    usage.Stop(state);
  }
}
BENCHMARK(BM_LayerCapture)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // ALSA's default device is `null` for this process alone.
  char path[] = "/tmp/zqsound-bench-alsa-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  const std::string config = "pcm.!default { type null }\n";
  if (write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
    std::perror("write");
    return 1;
  }
  close(fd);
  setenv("ALSA_CONFIG_PATH", path, 1);  // NOLINT(concurrency-mt-unsafe): before any thread
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(path);
  return 0;
}
