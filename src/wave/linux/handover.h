// What the core hands a backend's thread and takes back from it, without a lock: a server's
// real-time thread (PipeWire's graph) takes the bytes to play, or gives what it recorded, through
// here, and never waits for another thread, wakes none, and obtains no memory.
//
// Playback (Handover): the queued headers go into a ring of slots, in order. The core pushes
// them (with its own lock held, so one pusher at a time) and publishes the count with release;
// the backend's side takes their bytes, one slot after another, and publishes how many it has
// taken whole the same way, with the frame count at each one's end. A slot is used again only
// once the core has handed its header back. How far the backend's side is into its current
// slot is changed by the core only under Exclusive, which the backend's side tries to enter at
// every call: a call that finds the core inside takes nothing (the core is inside only for a
// reset and a reopen, which drop what is queued or take it again).
//
// Capture (RecordRing): the backend's side writes what was recorded into a ring of bytes; the
// core reads it out into the queued buffers at its looks.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "wave/wave_api.h"

namespace zq::lx {

class Handover {
 public:
  static constexpr std::size_t kSlots = 64;

  struct Slot {
    WAVEHDR* header = nullptr;
    std::byte* data = nullptr;
    std::uint32_t length = 0;  // whole frames' bytes
    std::uint64_t end = 0;     // frames taken when its last byte was
  };

  Handover() = default;

  // ---- The core's side (with the core's lock held) ------------------------------------------

  [[nodiscard]] bool Full() const noexcept {
    return pushed_.load(std::memory_order_relaxed) - returned_ >= kSlots;
  }
  // Slots pushed and not yet handed back.
  [[nodiscard]] std::uint64_t Outstanding() const noexcept {
    return pushed_.load(std::memory_order_relaxed) - returned_;
  }
  // Slots finished by the backend's side and not yet handed back.
  [[nodiscard]] std::uint64_t Finished() const noexcept {
    return popped_.load(std::memory_order_acquire) - returned_;
  }
  // Of the finished ones, the oldest (Finished() > 0).
  [[nodiscard]] const Slot& Oldest() const noexcept { return slots_[returned_ % kSlots]; }
  // Frames taken once the oldest outstanding slot is taken whole (Outstanding() > 0): its end
  // if finished, otherwise where it began and its length. Slots are taken in order, so it
  // began where the last one handed back ended, or where a reopen's Untake started again.
  [[nodiscard]] std::uint64_t EndOfOldest(unsigned frameBytes) const noexcept {
    return Finished() > 0 ? Oldest().end : startOfOldest_ + Oldest().length / frameBytes;
  }
  void Push(WAVEHDR* header, std::uint32_t length) noexcept {
    const std::uint64_t at = pushed_.load(std::memory_order_relaxed);
    slots_[at % kSlots] = Slot{header, reinterpret_cast<std::byte*>(header->lpData), length, 0};
    pushed_.store(at + 1, std::memory_order_release);
  }
  // The oldest finished slot's header goes back to the host.
  WAVEHDR* Return() noexcept {
    const Slot& slot = slots_[returned_++ % kSlots];
    startOfOldest_ = slot.end;
    return slot.header;
  }
  // Frames the backend's side has taken since the open (playback).
  [[nodiscard]] std::uint64_t Frames() const noexcept {
    return frames_.load(std::memory_order_acquire);
  }

  // Keeps the backend's side out while the core changes what it keeps; it spins for the few
  // instructions a call of the backend's side lasts.
  class Exclusive {
   public:
    explicit Exclusive(Handover& h) : h_(h) {
      while (h_.busy_.exchange(true, std::memory_order_acquire)) {
        std::this_thread::yield();
      }
    }
    ~Exclusive() { h_.busy_.store(false, std::memory_order_release); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    Exclusive(Exclusive&&) = delete;
    Exclusive& operator=(Exclusive&&) = delete;

    // Every pushed slot counts as taken (a reset: they go back unplayed).
    void FinishAll() const noexcept {
      const std::uint64_t pushed = h_.pushed_.load(std::memory_order_relaxed);
      const std::uint64_t frames = h_.frames_.load(std::memory_order_relaxed);
      for (std::uint64_t at = h_.popped_.load(std::memory_order_relaxed); at < pushed; ++at) {
        h_.slots_[at % kSlots].end = frames;
      }
      h_.popped_.store(pushed, std::memory_order_relaxed);
      h_.offset_ = 0;
    }
    // Playback: what was taken and not handed back is to be taken again from its first byte.
    void Untake() const noexcept {
      h_.popped_.store(h_.returned_, std::memory_order_relaxed);
      h_.offset_ = 0;
      h_.startOfOldest_ = h_.frames_.load(std::memory_order_relaxed);
    }
    // While paused, the backend's side takes and gives nothing (a backend being opened again).
    void Pause(bool on) const noexcept { h_.paused_ = on; }

   private:
    Handover& h_;
  };

  // ---- The backend's side: one thread at a time (the server's, or the core's in its pump) ----

  // Playback: copies up to `most` bytes (whole frames of `frameBytes`) of the pushed slots into
  // `into`; the bytes copied.
  std::size_t Take(std::byte* into, std::size_t most, unsigned frameBytes) noexcept {
    if (busy_.exchange(true, std::memory_order_acquire)) {
      return 0;
    }
    std::size_t copied = 0;
    if (!paused_) {
      const std::uint64_t pushed = pushed_.load(std::memory_order_acquire);
      std::uint64_t popped = popped_.load(std::memory_order_relaxed);
      std::uint64_t frames = frames_.load(std::memory_order_relaxed);
      while (popped < pushed) {
        Slot& slot = slots_[popped % kSlots];
        const std::size_t n = std::min<std::size_t>(slot.length - offset_, most - copied);
        std::memcpy(into + copied, slot.data + offset_, n);
        copied += n;
        offset_ += static_cast<std::uint32_t>(n);
        frames += n / frameBytes;
        if (offset_ < slot.length) {
          break;  // `most` is reached
        }
        slot.end = frames;
        offset_ = 0;
        popped_.store(++popped, std::memory_order_release);
      }
      frames_.store(frames, std::memory_order_release);
    }
    busy_.store(false, std::memory_order_release);
    return copied;
  }

 private:
  std::array<Slot, kSlots> slots_{};
  alignas(64) std::atomic<std::uint64_t> pushed_{0};
  std::uint64_t returned_ = 0;       // the core's
  std::uint64_t startOfOldest_ = 0;  // the core's: frames taken when slot returned_ began
  alignas(64) std::atomic<std::uint64_t> popped_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> busy_{false};
  // The backend's side's own, and the core's under Exclusive.
  bool paused_ = false;
  std::uint32_t offset_ = 0;  // bytes taken of the slot at popped_
};

class RecordRing {
 public:
  explicit RecordRing(std::size_t bytes) : ring_(bytes) {}

  // ---- The backend's side: one thread at a time ----

  // `bytes` recorded, after what the ring holds; what finds no room is dropped (as a server
  // drops what its client does not read), and so is everything while the ring is not running.
  void Write(const std::byte* from, std::size_t bytes) noexcept {
    if (!running_.load(std::memory_order_acquire) || ring_.empty()) {
      return;
    }
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    const std::uint64_t room = ring_.size() - (written - read_.load(std::memory_order_acquire));
    const std::size_t n = std::min<std::uint64_t>(bytes, room);
    const std::size_t at = written % ring_.size();
    const std::size_t first = std::min(n, ring_.size() - at);
    std::memcpy(ring_.data() + at, from, first);
    std::memcpy(ring_.data(), from + first, n - first);
    written_.store(written + n, std::memory_order_release);
  }

  // ---- The core's side (with the core's lock held) ----

  [[nodiscard]] std::size_t Held() const noexcept {
    return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
  }
  // Copies up to `most` of the held bytes, in order, into `into`; the bytes copied.
  std::size_t Read(std::byte* into, std::size_t most) noexcept {
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    const std::size_t n = std::min<std::uint64_t>(most, Held());
    const std::size_t at = read % ring_.size();
    const std::size_t first = std::min(n, ring_.size() - at);
    std::memcpy(into, ring_.data() + at, first);
    std::memcpy(into + first, ring_.data(), n - first);
    read_.store(read + n, std::memory_order_release);
    return n;
  }
  // Recording starts afresh (what was held before is not the host's), or stops.
  void Run(bool on) noexcept {
    if (!on) {
      running_.store(false, std::memory_order_release);
    }
    read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
    if (on) {
      running_.store(true, std::memory_order_release);
    }
  }

 private:
  std::vector<std::byte> ring_;
  alignas(64) std::atomic<std::uint64_t> written_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
  std::atomic<bool> running_{false};
};

}  // namespace zq::lx
