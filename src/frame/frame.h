// What both streams share: the block size, the result codes, the PCM format record, the
// diagnostic channel and the open mark that guards a stream's state.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wave/wave.h"

namespace zq {

// The unit of audio in both directions, whatever the format.
inline constexpr std::uint32_t kBlockBytes = 640;

// Results of the exported functions; any other value is a platform MMRESULT passed on.
inline constexpr std::int32_t kDone = 0;
inline constexpr std::int32_t kRefused = 1;

using PcmFormat = WAVEFORMATEX;

// Builds the PCM record from the openers' three format arguments, without judging them: the
// device accepts or rejects the format.
PcmFormat MakePcmFormat(std::int32_t channels, std::int32_t bitsPerSample,
                        std::uint32_t samplesPerSec) noexcept;

// The byte that sounds as silence in this format: unsigned 8-bit PCM (and narrower) is centred on
// 0x80, every wider sample width is signed and silent at 0.
[[nodiscard]] inline std::byte SilenceByte(const PcmFormat& format) noexcept {
  return format.wBitsPerSample <= 8 ? std::byte{0x80} : std::byte{0};
}

// Whether a 640-byte block holds whole frames of this format: only then can blocks, and the
// silent blocks put between them, follow one another without breaking the frame grid.
[[nodiscard]] inline bool BlocksHoldWholeFrames(const PcmFormat& format) noexcept {
  return format.nBlockAlign != 0 && kBlockBytes % format.nBlockAlign == 0;
}

// Audio the playback stream keeps queued where the platform's mixer sets the need, whatever a
// block lasts. A platform's mixer takes a buffer about a period (10 ms or more) before it is
// heard: two blocks of 3.3 ms (48 kHz stereo) do not cover it. Where a block lasts 20 ms or
// more, two blocks already hold this much.
inline constexpr std::uint32_t kQueuedMs = 40;
// Audio the capture stream keeps queued at its device: room for the most a platform hands over
// at once, with a platform period (10 ms) beside it. Wine hands over what its mixer gathered
// since the start at once and drops what the queued buffers cannot hold: 29 ms 12 ms after the
// start on an idle machine, and the first 50 ms (five of its 10 ms packets) 44 ms after it on
// another, where 12 buffers at 44.1 kHz stereo lost 285 frames and 14 lost none. A server's
// cycle is up to 2 048 frames (42.7 ms at 48 kHz). A queued buffer is handed back once it is
// full, so an empty one waits on nothing: this costs memory, never delay.
inline constexpr std::uint32_t kCapturedMs = 60;
// The most blocks a stream keeps at its device (40 ms up to 1 024 000 bytes a second).
inline constexpr std::uint32_t kMostDeviceBlocks = 64;

// Bytes a second: from the frame and the rate, not nAvgBytesPerSec, which wraps for absurd rates.
[[nodiscard]] constexpr std::uint64_t BytesPerSecond(const PcmFormat& format) noexcept {
  return std::uint64_t{format.nBlockAlign} * format.nSamplesPerSec;
}

// How many 640-byte blocks a stream keeps at its device in this format to cover `queuedUs`
// microseconds of audio, never fewer than two: the one rule, with a figure per platform and
// direction (for playback what the device says it needs now, kQueuedMs where the platform's
// mixer sets it; kCapturedMs for capture).
[[nodiscard]] constexpr std::uint32_t DeviceBlocks(const PcmFormat& format,
                                                   std::uint64_t queuedUs) noexcept {
  const std::uint64_t bytes = BytesPerSecond(format) * queuedUs / 1'000'000;
  const std::uint64_t blocks = (bytes + kBlockBytes - 1) / kBlockBytes;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(blocks, 2, kMostDeviceBlocks));
}

// One fixed text to the debugger output channel, as it stands (no line end is added).
void DebugLine(const char* text) noexcept;

// A stream's open mark, together with a count of the calls that are working on the stream's
// state right now (completion handlers on the platform's thread, data calls on the host's).
//
// A call that touches the stream's state holds a StreamGate::Pass for the whole time. Close
// clears the mark with Shut(); from then on no pass is granted, and WaitUntilIdle() returns
// once every pass granted before has been given back. A refused pass gives its place back
// before the constructor returns, and one that finds the mark cleared never takes a place, so
// calls that keep arriving after Shut() (a host storing from several threads while another
// closes) cannot hold close up: each thread can be counted at most once, for a few
// instructions, after the mark is cleared. Both sides use sequentially consistent operations,
// so either the closer sees the pass or the pass sees the cleared mark.
class StreamGate {
 public:
  constexpr StreamGate() noexcept = default;

  [[nodiscard]] bool IsOpen() const noexcept { return open_.load(std::memory_order_seq_cst) != 0; }
  void Open() noexcept { open_.store(1, std::memory_order_seq_cst); }
  void Shut() noexcept { open_.store(0, std::memory_order_seq_cst); }

  // Sleeps in short steps while a granted pass is out. Never call it while holding a pass.
  void WaitUntilIdle() const noexcept;

  class Pass {
   public:
    explicit Pass(StreamGate& gate) noexcept : gate_(gate) {
      if (!gate_.IsOpen()) {
        return;  // refused without being counted
      }
      gate_.inside_.fetch_add(1, std::memory_order_seq_cst);
      granted_ = gate_.IsOpen();
      if (!granted_) {
        gate_.inside_.fetch_sub(1, std::memory_order_seq_cst);
      }
    }
    ~Pass() {
      if (granted_) {
        gate_.inside_.fetch_sub(1, std::memory_order_seq_cst);
      }
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass(Pass&&) = delete;
    Pass& operator=(Pass&&) = delete;

    // False when the stream is not open: the caller must then leave the state alone.
    explicit operator bool() const noexcept { return granted_; }

   private:
    StreamGate& gate_;
    bool granted_ = false;
  };

 private:
  std::atomic<std::uint32_t> open_{0};
  std::atomic<std::uint32_t> inside_{0};
};

// What a close answer says of the device: closed, or a handle the platform no longer knows. Any
// other answer leaves a device that may still read or fill the blocks it was given.
[[nodiscard]] inline bool DeviceIsGone(MMRESULT closeResult) noexcept {
  return closeResult == MMSYSERR_NOERROR || closeResult == MMSYSERR_INVALHANDLE;
}

// The block of bytes that a device which could not be closed may still read or fill. It is never
// released under it: it is kept with its device, and released only once a later try closes that
// device. When every slot is taken the block is given up unreleased (a bounded leak is safe; a
// release under a live device is not).
template <typename Handle>
class Retired {
 public:
  // After a close: releases a stream's device block when its device closed (`unclosed` null), or
  // keeps it with the device that would not.
  void ReleaseOrKeep(Handle unclosed, void* block) noexcept {
    if (unclosed == nullptr) {
      wave::Release(block);
      return;
    }
    for (Slot& slot : slots_) {
      if (slot.device == nullptr) {
        slot = Slot{unclosed, block};
        return;
      }
    }
  }

  // Tries every kept device again with `tryClose`, which answers whether the device is closed
  // now, and releases the block of each that is.
  template <typename TryClose>
  void Retry(TryClose tryClose) noexcept {
    for (Slot& slot : slots_) {
      if (slot.device != nullptr && tryClose(slot.device)) {
        wave::Release(slot.block);
        slot = Slot{};
      }
    }
  }

 private:
  struct Slot {
    Handle device = nullptr;
    void* block = nullptr;
  };
  std::array<Slot, 4> slots_{};
};

// The platform owns a header between a successful write (or add) and its completion.
inline bool IsQueued(WAVEHDR& header) noexcept {
  return (std::atomic_ref<DWORD>(header.dwFlags).load(std::memory_order_acquire) & WHDR_INQUEUE) !=
         0;
}

}  // namespace zq
