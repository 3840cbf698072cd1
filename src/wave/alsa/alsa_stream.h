// One wave device over an ALSA PCM: the header queue, the completion thread, and the clock that
// makes a device that does not pace (ALSA's null and file plugins) behave like a sound card.
//
// Threads: the wave calls run on the caller's thread and only touch the queue under lock_. All
// ALSA calls and every completion message happen on the stream's own thread, one at a time;
// block bytes move between a header and ALSA through the stream's scratch buffer, copied under
// lock_, so a header handed back by a reset is never touched again.
#pragma once

#include <alsa/asoundlib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "wave/wave_api.h"

namespace zq::alsa {

class AlsaStream {
 public:
  static MMRESULT Open(bool capture, const WAVEFORMATEX* format, DWORD_PTR callback,
                       DWORD_PTR instance, AlsaStream** stream);

  // Every call below checks that `stream` is a live stream of the right direction.
  static MMRESULT Prepare(const void* stream, bool capture, WAVEHDR* header, UINT size);
  static MMRESULT Unprepare(const void* stream, bool capture, WAVEHDR* header, UINT size);
  static MMRESULT Queue(const void* stream, bool capture, WAVEHDR* header, UINT size);
  static MMRESULT Start(const void* stream);  // capture
  static MMRESULT Stop(const void* stream);   // capture
  static MMRESULT Reset(const void* stream, bool capture);
  static MMRESULT Close(const void* stream, bool capture);

  AlsaStream(const AlsaStream&) = delete;
  AlsaStream& operator=(const AlsaStream&) = delete;
  AlsaStream(AlsaStream&&) = delete;
  AlsaStream& operator=(AlsaStream&&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  // A block written to ALSA stays with ALSA until this many blocks are ahead of it; two keeps a
  // card fed while the next one is queued, and adds no buffering to the two the caller queues.
  static constexpr std::size_t kAheadBlocks = 2;
  static constexpr std::size_t kScratchBytes = 16384;

  AlsaStream(bool capture, snd_pcm_t* pcm, unsigned frameBytes, unsigned rate, DWORD_PTR callback,
             DWORD_PTR instance);
  ~AlsaStream();

  static AlsaStream* Find(const void* stream, bool capture);
  // Runs `change` on the stream behind a handle, under the stream's lock, and returns its answer;
  // a handle that names no open stream of that kind is answered, not followed.
  template <typename Change>
  static MMRESULT WithStream(const void* stream, bool capture, Change change) {
    AlsaStream* s = Find(stream, capture);
    if (s == nullptr) {
      return MMSYSERR_INVALHANDLE;
    }
    const std::scoped_lock guard(s->lock_);
    return change(*s);
  }

  void Run();
  // Both run with lock_ held and may drop it while they talk to ALSA or the callback.
  void PlayStep(std::unique_lock<std::mutex>& held);
  void RecordStep(std::unique_lock<std::mutex>& held);
  void DeliverReturned(std::unique_lock<std::mutex>& held);
  void Deliver(UINT message, WAVEHDR* header);
  bool WriteHeader(std::unique_lock<std::mutex>& held, WAVEHDR* header, std::uint64_t generation);
  void Recover(snd_pcm_sframes_t error);
  [[nodiscard]] Clock::time_point Due(std::uint64_t frames) const;
  void StartClockIfStopped();

  void Push(WAVEHDR* header);
  WAVEHDR* PopFront();
  void Complete(WAVEHDR* header);  // done, and onto the returned list

  const bool capture_;
  snd_pcm_t* const pcm_;
  const unsigned frameBytes_;
  const unsigned rate_;
  const DWORD_PTR callback_;
  const DWORD_PTR instance_;

  std::mutex lock_;
  std::condition_variable wake_;
  WAVEHDR* head_ = nullptr;  // queued headers, linked through lpNext
  WAVEHDR* tail_ = nullptr;
  std::vector<WAVEHDR*> returned_;  // done, message not yet sent (capacity reserved at open)
  std::uint64_t generation_ = 0;    // moves on at every reset
  bool closing_ = false;
  bool started_ = false;  // capture: waveInStart given
  bool dropPending_ = false;

  // The stream thread's own state.
  std::vector<std::byte> scratch_;
  std::uint64_t seenGeneration_ = 0;
  bool clockRunning_ = false;
  Clock::time_point clockStart_{};
  std::uint64_t clockFrames_ = 0;  // frames moved since clockStart_
  std::size_t written_ = 0;        // playback: queued headers already written to ALSA
  std::array<std::uint64_t, kAheadBlocks> dueFrames_{};  // their ends, oldest first

  std::thread thread_;
};

}  // namespace zq::alsa
