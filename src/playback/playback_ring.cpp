#include "playback/playback_ring.h"

#include <algorithm>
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
  heldPos_.store(0, std::memory_order_relaxed);
  priming_ = 1;
  lastBlock_ = kNoBlock;
  std::memset(silence_, std::to_integer<int>(silenceByte_), kBlockBytes);
  std::memset(storage_, std::to_integer<int>(silenceByte_), kRingBytes);
}

// Pull mode: the stored bytes are never played (the next pulled block lands behind them), so
// only their span is taken from the ring, against pulls that move writePos_ at the same time.
void PlaybackRing::StorePulled(std::uint32_t count) noexcept {
  if (count == 0) {
    return;
  }
  std::uint64_t write = writePos_.load(std::memory_order_acquire);
  std::uint64_t read = 0;
  do {
    read = readPos_.load(std::memory_order_acquire);
    write = std::max(write, writePos_.load(std::memory_order_acquire));
    if (count > Room(write, read, 0)) {
      return;
    }
  } while (!writePos_.compare_exchange_weak(write, write + count, std::memory_order_acq_rel));
}

void PlaybackRing::Clear() noexcept {
  std::memset(storage_, std::to_integer<int>(silenceByte_), kRingBytes);
}

PlaybackRing::Block PlaybackRing::SelectPulled() noexcept {
  const std::uint64_t write = writePos_.fetch_add(kBlockBytes, std::memory_order_acq_rel);
  std::byte* block = storage_ + write % kRingBytes;
  fill_(block, kBlockBytes);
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
  heldPos_.store(position, std::memory_order_relaxed);
  lastBlock_ = kNoBlock;
}

void PlaybackRing::MoveWriteBackForTest(std::uint64_t bytes) noexcept {
  const std::uint64_t write = writePos_.load(std::memory_order_relaxed) - bytes;
  writePos_.store(write, std::memory_order_release);
}

}  // namespace zq
