// The playback ring: PCM chunks of any size and timing go in on the host's thread, even blocks
// of 640 bytes come out on the platform's completion thread.
//
// Concurrency contract (no lock; each counter is a lock-free 64-bit atomic, so it cannot wrap
// in practice and the place of a counter in the ring, counter % kRingBytes, never jumps):
//  - push mode: writePos_ is written only by Store (host thread), after the chunk's bytes are in
//    place, with release ordering; SelectBlock reads it with acquire before it touches the bytes.
//    readPos_ is written only by SelectBlock/Advance (completion thread) with release; Store
//    reads it with acquire before it decides whether a chunk fits.
//    One producer: push-mode stores come from one host thread at a time. Two stores racing
//    each other can lose or mix their chunks and move writePos_ backwards, behind readPos_;
//    both sides then treat a backlog larger than the capacity as none (SelectBlock plays
//    silence, the next Store starts again at readPos_), so the fault lasts one store.
//  - pull mode: the write position is the sum of two counters with one writer side each. The
//    completion side alone moves pulledBytes_, by a block per pull (a load and a store, no locked
//    instruction on the block's path); stores move writePos_ by their span with a
//    compare-and-swap among themselves (several host threads may store). A pulled block lands at
//    the sum it read: a store that races it counts as made after it, and the next pull lands
//    behind both. Stored bytes are never written, so a span is only a number to both sides.
//  - priming_ and trimAbove_ belong to the completion side. Reset runs while no completion can
//    arrive (before the device is opened).
//  - Clear zeroes the ring without synchronisation: a block being copied out may hold part of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/frame.h"
#include "zqsound.h"

namespace zq {

class PlaybackRing {
 public:
  static constexpr std::uint32_t kRingBytes = 30 * kBlockBytes;  // 19 200
  static constexpr std::uint32_t kSpareBytes = 5000;
  static constexpr std::uint32_t kStorageBytes = kRingBytes + kSpareBytes;  // 24 200
  // Fill never exceeds this after a store: a store stays off the block being handed out, at the
  // read position, which the completion copies out of the ring after the read position moved.
  static constexpr std::uint32_t kCapacity = kRingBytes - 2 * kBlockBytes;  // 17 920
  // A backlog of more than 15 blocks is cut by 10 blocks at once (beyond what a device's late
  // start left waiting, see AllowLateStart).
  static constexpr std::uint32_t kTrimAbove = 15 * kBlockBytes;  // 9 600
  static constexpr std::uint32_t kTrimBytes = 10 * kBlockBytes;  // 6 400
  // Play starts, and restarts after running dry, with two blocks buffered.
  static constexpr std::uint32_t kPrimeBytes = 2 * kBlockBytes;  // 1 280

  struct Block {
    const std::byte* bytes;  // 640 contiguous bytes, for the device's next block
    bool fromRing;           // false: the silence block
  };

  constexpr PlaybackRing() noexcept = default;

  // Open (host thread): counters to 0, priming on, ring and silence block set to the format's
  // silence byte. `fill` selects pull mode when it is not null.
  void Reset(std::byte* storage, std::byte* silence, SoundOutCallback fill,
             std::byte silenceByte) noexcept;

  // Host thread: keeps the chunk whole if it fits, or drops it whole. Defined below.
  void Store(const void* data, std::uint32_t count) noexcept;

  // Host thread: the buffered backlog turns into silence (the silence byte); counters stay.
  void Clear() noexcept;

  // Completion thread: what the device plays next.
  Block SelectBlock() noexcept;

  // Completion thread: after a ring block was handed to the device.
  void Advance() noexcept;

  // Completion thread, while a stream starts: the device hands its blocks back late, and a host
  // storing by its own clock has stored `bytes` more than it leads by. The most of them waits
  // on top of the trim's bound for the life of the stream: a late start costs that much delay,
  // not audio (up to the capacity, which bounds every backlog).
  void AllowLateStart(std::uint32_t bytes) noexcept {
    trimAbove_ = std::max(trimAbove_, kTrimAbove + std::min(bytes, kCapacity - kTrimAbove));
  }

  // Bytes stored since open, and in pull mode the blocks pulled besides.
  [[nodiscard]] std::uint64_t WritePos() const noexcept {
    return writePos_.load(std::memory_order_acquire) + pulledBytes_.load(std::memory_order_acquire);
  }
  [[nodiscard]] std::uint64_t ReadPos() const noexcept {
    return readPos_.load(std::memory_order_acquire);
  }
  [[nodiscard]] bool Priming() const noexcept { return priming_ != 0; }
  [[nodiscard]] std::uint64_t Fill() const noexcept { return WritePos() - ReadPos(); }

  // Test seam: moves both counters to `position` with an empty backlog, as if that many bytes
  // had been played. Only while no completion runs.
  void SeekForTest(std::uint64_t position) noexcept;
  // Test seam: what two stores racing each other leave behind, the write position moved back by
  // `bytes` (behind readPos_ when `bytes` exceeds the backlog).
  void MoveWriteBackForTest(std::uint64_t bytes) noexcept;

 private:
  // The most a chunk may hold now: the capacity rule.
  [[nodiscard]] static std::uint64_t Room(std::uint64_t write, std::uint64_t read) noexcept;
  void StorePulled(std::uint32_t count) noexcept;
  Block SelectPulled() noexcept;                   // SelectBlock in pull mode
  void CopyWrapped(std::uint32_t place) noexcept;  // a block that crosses the ring's end

  // Written by the host thread, on a cache line apart from the completion side's;
  // beside them what Reset sets and both sides only read afterwards.
  alignas(64) std::atomic<std::uint64_t> writePos_{0};
  std::byte* storage_ = nullptr;
  std::byte* silence_ = nullptr;
  SoundOutCallback fill_ = nullptr;
  std::byte silenceByte_{0};

  // Written by the completion thread, on a cache line of their own.
  alignas(64) std::atomic<std::uint64_t> readPos_{0};
  // Pull mode: bytes of the blocks handed to the host's function so far.
  std::atomic<std::uint64_t> pulledBytes_{0};
  std::uint32_t priming_ = 1;
  std::uint32_t trimAbove_ = kTrimAbove;
};

// Store, SelectBlock and Advance are inlined into their callers (the exported store and the
// completion handler among them): a block pays for its copy and a few loads and stores, not for
// calls and the registers they save. What is rare, a pulled block and a block crossing the
// ring's end, stays out of line, so that the common path saves no registers.
[[gnu::always_inline]] inline std::uint64_t PlaybackRing::Room(std::uint64_t write,
                                                               std::uint64_t read) noexcept {
  // read was loaded before write, so the fill is never underestimated; anything out of range
  // (which a race could only make look larger) counts as full.
  const std::uint64_t fill = write - read;
  return fill >= kCapacity ? 0 : kCapacity - fill;
}

[[gnu::always_inline]] inline void PlaybackRing::Store(const void* data,
                                                       std::uint32_t count) noexcept {
  if (fill_ != nullptr) {
    StorePulled(count);
    return;
  }
  // Push mode: this is the only writer of writePos_.
  const std::uint64_t read = readPos_.load(std::memory_order_acquire);
  std::uint64_t write = writePos_.load(std::memory_order_relaxed);
  if (write - read > kCapacity) [[unlikely]] {
    write = read;  // left behind by stores that raced each other: start again, empty
  }
  if (count == 0 || count > Room(write, read)) {
    return;  // nothing, or dropped whole
  }
  // The place is worked out from the write position at every store, never kept beside it: stores
  // racing each other could leave a kept place and the position disagreeing for good.
  const auto place = static_cast<std::uint32_t>(write % kRingBytes);
  const auto* bytes = static_cast<const std::byte*>(data);
  const std::uint32_t toEnd = kRingBytes - place;
  if (count <= toEnd) [[likely]] {
    std::memcpy(storage_ + place, bytes, count);
  } else {
    std::memcpy(storage_ + place, bytes, toEnd);
    std::memcpy(storage_, bytes + toEnd, count - toEnd);
  }
  writePos_.store(write + count, std::memory_order_release);
}

[[gnu::always_inline]] inline PlaybackRing::Block PlaybackRing::SelectBlock() noexcept {
  if (fill_ != nullptr) {
    return SelectPulled();
  }

  std::uint64_t read = readPos_.load(std::memory_order_relaxed);
  const std::uint64_t write = writePos_.load(std::memory_order_acquire);
  std::uint64_t fill = write - read;
  if (fill > kCapacity) {
    fill = 0;  // writePos_ behind readPos_: racing stores; heard as an underrun until the next
  }
  if (fill > trimAbove_) {
    // The oldest ten blocks go at once. A store that sees the new read position may reach
    // further round the ring, but never onto the block handed out now, which starts there.
    read += kTrimBytes;
    fill -= kTrimBytes;
    readPos_.store(read, std::memory_order_release);
  }

  if (fill < kBlockBytes || (priming_ != 0 && fill < kPrimeBytes)) {
    priming_ = 1;
    return {silence_, false};
  }

  if (priming_ != 0) {
    priming_ = 0;
  }
  const auto place = static_cast<std::uint32_t>(read % kRingBytes);
  if (place + kBlockBytes > kRingBytes) [[unlikely]] {
    CopyWrapped(place);
  }
  return {storage_ + place, true};
}

[[gnu::always_inline]] inline void PlaybackRing::Advance() noexcept {
  readPos_.store(readPos_.load(std::memory_order_relaxed) + kBlockBytes, std::memory_order_release);
}

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the ring's counters must be lock-free on every target");

}  // namespace zq
