// What both streams share: the block size, the result codes, the PCM format record, the
// diagnostic channel and the open mark that guards a stream's state.
#pragma once

#include <atomic>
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

// One fixed text to the debugger output channel, as it stands (no line end is added).
void DebugLine(const char* text) noexcept;

// A stream's open mark, together with a count of the calls that are working on the stream's
// state right now (completion handlers on the platform's thread, data calls on the host's).
//
// A call that touches the stream's state holds a StreamGate::Pass for the whole time. Close
// clears the mark with Shut(); from then on no pass is granted, and WaitUntilIdle() returns
// once every pass granted before has been given back. Both sides use sequentially consistent
// operations, so either the closer sees the pass or the pass sees the cleared mark.
class StreamGate {
 public:
  constexpr StreamGate() noexcept = default;

  [[nodiscard]] bool IsOpen() const noexcept { return open_.load(std::memory_order_seq_cst) != 0; }
  void Open() noexcept { open_.store(1, std::memory_order_seq_cst); }
  void Shut() noexcept { open_.store(0, std::memory_order_seq_cst); }

  // Sleeps in short steps while a pass is out. Never call it while holding a pass.
  void WaitUntilIdle() const noexcept;

  class Pass {
   public:
    explicit Pass(StreamGate& gate) noexcept : gate_(gate) {
      gate_.inside_.fetch_add(1, std::memory_order_seq_cst);
      granted_ = gate_.IsOpen();
    }
    ~Pass() { gate_.inside_.fetch_sub(1, std::memory_order_seq_cst); }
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

// The platform owns a header between a successful write (or add) and its completion.
inline bool IsQueued(WAVEHDR& header) noexcept {
  return (std::atomic_ref<DWORD>(header.dwFlags).load(std::memory_order_acquire) & WHDR_INQUEUE) !=
         0;
}

}  // namespace zq
