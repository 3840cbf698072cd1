#include "playback/playback_ring.h"

#include <cstring>

namespace zq {

void PlaybackRing::Reset(std::byte* storage, std::byte* silence, SoundOutCallback fill,
                         std::byte silenceByte) noexcept {
  storage_ = storage;
  silence_ = silence;
  fill_ = fill;
  silenceByte_ = silenceByte;
  writePos_.store(0, std::memory_order_relaxed);
  readPos_.store(0, std::memory_order_relaxed);
  pulledBytes_.store(0, std::memory_order_relaxed);
  priming_ = 1;
  trimAbove_ = kTrimAbove;
  std::memset(silence_, std::to_integer<int>(silenceByte_), kBlockBytes);
  std::memset(storage_, std::to_integer<int>(silenceByte_), kRingBytes);
}

// Pull mode: the stored bytes are never played (the next pulled block lands behind them), so
// only their span is counted, against other host threads storing at the same time. The read
// position is loaded before the pulled bytes (a pull moves them before Advance moves it), so
// the fill is never underestimated.
void PlaybackRing::StorePulled(std::uint32_t count) noexcept {
  if (count == 0) {
    return;
  }
  std::uint64_t stored = writePos_.load(std::memory_order_acquire);
  do {
    const std::uint64_t read = readPos_.load(std::memory_order_acquire);
    const std::uint64_t pulled = pulledBytes_.load(std::memory_order_acquire);
    if (count > Room(stored + pulled, read)) {
      return;
    }
  } while (!writePos_.compare_exchange_weak(stored, stored + count, std::memory_order_acq_rel));
}

void PlaybackRing::Clear() noexcept {
  std::memset(storage_, std::to_integer<int>(silenceByte_), kRingBytes);
}

PlaybackRing::Block PlaybackRing::SelectPulled() noexcept {
  const std::uint64_t pulled = pulledBytes_.load(std::memory_order_relaxed);
  const std::uint64_t write = writePos_.load(std::memory_order_acquire) + pulled;
  std::byte* block = storage_ + write % kRingBytes;
  fill_(block, kBlockBytes);
  pulledBytes_.store(pulled + kBlockBytes, std::memory_order_release);
  return {block, true};
}

// The block at `place` crosses the ring's end: its wrapped part goes behind the end, so that
// the device gets 640 contiguous bytes.
void PlaybackRing::CopyWrapped(std::uint32_t place) noexcept {
  std::memcpy(storage_ + kRingBytes, storage_, place + kBlockBytes - kRingBytes);
}

void PlaybackRing::SeekForTest(std::uint64_t position) noexcept {
  writePos_.store(position, std::memory_order_relaxed);
  readPos_.store(position, std::memory_order_relaxed);
  pulledBytes_.store(0, std::memory_order_relaxed);
}

void PlaybackRing::MoveWriteBackForTest(std::uint64_t bytes) noexcept {
  const std::uint64_t write = writePos_.load(std::memory_order_relaxed) - bytes;
  writePos_.store(write, std::memory_order_release);
}

}  // namespace zq
