// What the library costs per block on the host's and the completion thread, over the scripted
// wave device, next to the physical limit (memcpy) and to JACK's lock-free ring buffer.
//
// Every size reaches the copies as a runtime value, so that the C library's memcpy runs as it
// does inside the ring (a constant 640 would let the compiler inline a copy of its own).
#include <benchmark/benchmark.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "playback/playback_ring.h"
#include "playback/playback_stream.h"
#include "wave/scripted/scripted_device.h"
#include "zqsound.h"

// Every allocation of the process through operator new is counted, so that a benchmark can show
// how many happen per block.
namespace {
std::atomic<std::uint64_t> g_news{0};
}  // namespace

// Kept out of line: inlined into a caller, GCC pairs the free with the malloc and warns.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }

namespace {

using zq::PlaybackRing;
constexpr std::size_t kBlock = zq::kBlockBytes;

// Every copy measured here, the baseline's and the ring's, reads from the same source buffer and
// writes into storage placed alike (both start on a 4 KiB page, as the scripted device's
// allocator gives the library's ring), so that the 4 KiB aliasing between a copy's loads and
// earlier stores, which slows memmove by up to half, falls on both sides of a comparison the
// same way.
struct RingStorage {
  alignas(
      4096) std::array<std::byte, PlaybackRing::kStorageBytes + PlaybackRing::kCapacity> storage{};
  alignas(64) std::array<std::byte, kBlock> silence{};
};

const std::byte* Source(std::size_t count) {
  alignas(4096) static std::array<std::byte, 18000> bytes = [] {
    std::array<std::byte, 18000> b{};
    for (std::size_t i = 0; i < b.size(); ++i) {
      b[i] = static_cast<std::byte>(i * 7);
    }
    return b;
  }();
  return count <= bytes.size() ? bytes.data() : nullptr;
}

// Every benchmark reports the lowest and highest of its repetitions beside the median, so that
// the table shows when a ratio is not to be trusted.
void Spread(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
     return *std::min_element(v.begin(), v.end());
   })->ComputeStatistics("max", [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
  });
}

// The physical limit: memcpy of `range(0)` bytes into a ring of 19 200 bytes (with room behind
// its end) at the offsets the ring uses, rotating by the size.
void BM_Memcpy(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  static RingStorage ring;
  const std::byte* source = Source(count);
  std::uint64_t position = 0;
  for (auto _ : state) {
    std::memcpy(ring.storage.data() + position % PlaybackRing::kRingBytes, source, count);
    benchmark::ClobberMemory();
    position += count;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(160)->Arg(640)->Arg(4000)->Arg(17920)->Apply(Spread);

// Push mode, one block through the ring: the host stores 640 bytes, the completion side selects
// the block and advances. Two blocks of backlog keep it on the ring-data path.
void BM_RingPushBlock(benchmark::State& state) {
  static RingStorage mem;
  static PlaybackRing ring;
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const std::byte* source = Source(count);
  ring.Reset(mem.storage.data(), mem.silence.data(), nullptr, std::byte{0});
  ring.Store(source, count);
  ring.Store(source, count);
  for (auto _ : state) {
    ring.Store(source, count);
    const PlaybackRing::Block block = ring.SelectBlock();
    benchmark::DoNotOptimize(block.bytes);
    ring.Advance();
  }
  if (ring.Fill() != 2 * kBlock) {
    state.SkipWithError("the ring left the ring-data path");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_RingPushBlock)->Arg(640)->Apply(Spread);

// The same traffic through JACK's ring: write 640 bytes in, read 640 bytes out to a block the
// device would play.
void BM_JackRingBlock(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  jack_ringbuffer_t* ring = jack_ringbuffer_create(32768);
  const std::byte* source = Source(count);
  std::vector<char> block(count);
  const auto* in = reinterpret_cast<const char*>(source);
  for (auto _ : state) {
    jack_ringbuffer_write(ring, in, count);
    jack_ringbuffer_read(ring, block.data(), count);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  jack_ringbuffer_free(ring);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_JackRingBlock)->Arg(640)->Apply(Spread);

// The exported store: a chunk of `range(0)` bytes per call into open playback. Whenever the next
// chunk would not fit, the backlog is emptied as if it had been played, so that every call
// copies rather than drops.
void BM_SetData(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const std::byte* source = Source(count);
  zq::scripted::Reset();
  zq::scripted::KeepRecords(false);
  if (ZQ_SoundOutOpen(nullptr, 1, 16, 8000, 0) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  PlaybackRing& ring = zq::playback::RingForTest();
  std::int32_t failed = 0;
  for (auto _ : state) {
    failed |= ZQ_SoundOutSetData(source, count);
    if (ring.Fill() + count > PlaybackRing::kCapacity) {
      ring.SeekForTest(ring.WritePos());
    }
  }
  ZQ_SoundOutClose();
  if (failed != 0) {
    state.SkipWithError("a store was refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_SetData)->Arg(1)->Arg(160)->Arg(640)->Arg(4000)->Arg(17920)->Apply(Spread);

std::int32_t ZQ_STDCALL EmptyFill(void* /*data*/, std::uint32_t /*count*/) { return 0; }
std::int32_t ZQ_STDCALL EmptyTake(const void* /*data*/, std::uint32_t /*count*/) { return 0; }

// Pull mode, one block: the ring asks the host's (empty) function to write the block in place.
void BM_RingPullBlock(benchmark::State& state) {
  static RingStorage mem;
  static PlaybackRing ring;
  ring.Reset(mem.storage.data(), mem.silence.data(), &EmptyFill, std::byte{0});
  for (auto _ : state) {
    const PlaybackRing::Block block = ring.SelectBlock();
    benchmark::DoNotOptimize(block.bytes);
    ring.Advance();
  }
}
BENCHMARK(BM_RingPullBlock)->Apply(Spread);

// Reports allocations per block in the timed loop: the library's allocator and operator new.
class AllocationCount {
 public:
  AllocationCount()
      : library_(zq::scripted::Heap().allocations), news_(g_news.load(std::memory_order_relaxed)) {}
  void Report(benchmark::State& state) const {
    const auto library = zq::scripted::Heap().allocations - library_;
    const auto news = g_news.load(std::memory_order_relaxed) - news_;
    state.counters["allocations_per_block"] =
        static_cast<double>(library + news) / static_cast<double>(state.iterations());
  }

 private:
  std::size_t library_;
  std::uint64_t news_;
};

// The playback completion handler, one WOM_DONE at a time as the device finishes each block:
// `range(0)` 1 is pull mode (empty host function), 0 is push mode with the host storing a block
// per block played (the store is part of the figure).
void BM_SoundOutProc(benchmark::State& state) {
  const bool pull = state.range(0) != 0;
  const std::byte* source = Source(kBlock);
  zq::scripted::Reset();
  zq::scripted::KeepRecords(false);
  if (ZQ_SoundOutOpen(pull ? &EmptyFill : nullptr, 1, 16, 8000, 0) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  if (!pull) {
    ZQ_SoundOutSetData(source, kBlock);
    ZQ_SoundOutSetData(source, kBlock);
  }
  const AllocationCount allocations;
  bool delivered = true;
  for (auto _ : state) {
    if (!pull) {
      ZQ_SoundOutSetData(source, kBlock);
    }
    delivered = zq::scripted::CompleteOut() && delivered;
  }
  allocations.Report(state);
  ZQ_SoundOutClose();
  if (!delivered) {
    state.SkipWithError("the device ran out of blocks");
  }
}
BENCHMARK(BM_SoundOutProc)->Arg(0)->Arg(1)->Apply(Spread);

// The capture completion handler: a full 640-byte buffer handed to the (empty) host function
// and queued again.
void BM_SoundInProc(benchmark::State& state) {
  zq::scripted::Reset();
  zq::scripted::KeepRecords(false);
  if (ZQ_SoundInOpen(&EmptyTake, 1, 16, 8000, 0) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const AllocationCount allocations;
  bool delivered = true;
  for (auto _ : state) {
    delivered = zq::scripted::CompleteIn(kBlock) && delivered;
  }
  allocations.Report(state);
  ZQ_SoundInClose();
  if (!delivered) {
    state.SkipWithError("the device ran out of buffers");
  }
}
BENCHMARK(BM_SoundInProc)->Apply(Spread);

}  // namespace

BENCHMARK_MAIN();
