// One wave device on Linux: the header queue, the byte order, completions, loss and reconnect,
// and the closes with their deadlines, over a backend that moves the frames (backend.h).
//
// Threads: the wave calls run on the caller's thread and touch the queue only under lock_. The
// stream's own thread opens the backend, hands headers back and delivers the completion
// messages (WOM_DONE, WIM_DATA and the close's), one at a time, never with lock_ held; the open's
// message is delivered on the caller's thread before waveOutOpen or waveInOpen returns. A
// backend's threads never take lock_: they take the bytes of queued headers and give recorded
// bytes through the handover (handover.h), which the core fills and empties under lock_; a
// header handed back by a reset is never touched again.
//
// The thread's story (Run):
//  - Playback: the bytes of each queued header go to the backend in order. A header goes back
//    once the server's position, carried on to now at the stream's rate, has passed its last
//    frame: the one rule. It is checked at the thread's wake-ups, which come when the oldest
//    header is due (for one not yet taken whole, the earliest it could be), but no more than
//    once a kPeriod; when the backend has news; and when a backend that moves the frames on
//    this thread needs its pump (Backend::NextPump). Nothing else wakes it: one look a block
//    at most where blocks are longer than a period.
//  - Capture: the backend's recorded bytes fill the oldest queued buffer; the full ones go back
//    at the thread's next look, a buffer's time on or a kPeriod, whichever is longer.
//  - The device's queue: what the playback device needs queued (QueuedMicroseconds) follows the
//    server's cycle as the backend reports it at every look.
//  - Lost (the server went away, or the stream with it): playback goes on handing headers back
//    by the steady clock, the audio going nowhere; capture hands nothing back; every
//    kReopenEvery the backend is opened again, and the stream goes on there, from the first
//    header the clock had not finished.
//  - Closing: everything waits with a deadline, so a close is answered at once; a backend is
//    never given longer than kOpenWait to open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wave/linux/backend.h"
#include "wave/linux/frame_clock.h"
#include "wave/linux/handover.h"
#include "wave/wave_api.h"

namespace zq::lx {

class Stream final : public Source {
 public:
  using Maker = std::unique_ptr<Backend> (*)(const Format&, Source&);

  // Opens a stream on the backend `make` makes; MMSYSERR_NODRIVER where it has no server here.
  static MMRESULT Open(Maker make, const Format& format, DWORD_PTR callback, DWORD_PTR instance,
                       Stream** stream);
  // Whether `stream` is a live stream of this kind.
  static bool Owns(const void* stream);

  // Every call below is for a stream Owns() has named, of the right direction.
  static MMRESULT Prepare(const void* stream, bool capture, WAVEHDR* header, UINT size);
  static MMRESULT Unprepare(const void* stream, bool capture, WAVEHDR* header, UINT size);
  static MMRESULT Queue(const void* stream, bool capture, WAVEHDR* header, UINT size);
  static MMRESULT Start(const void* stream);  // capture
  static MMRESULT Stop(const void* stream);   // capture
  static MMRESULT Reset(const void* stream, bool capture);
  static MMRESULT Close(const void* stream, bool capture);
  // Playback: the audio the device needs queued now, in microseconds: the server's cycle, what
  // the thread may be late by, and a block. It follows the server as it changes. Read without a
  // lock, for a stream the caller holds open (a completion handler asks it for its own device).
  static std::uint32_t QueuedMicroseconds(const void* stream);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  Stream(Stream&&) = delete;
  Stream& operator=(Stream&&) = delete;

  // Source
  std::size_t Take(std::byte* into, std::size_t most) override;
  void Recorded(const std::byte* from, std::size_t bytes) override;
  void Wake() override;

 private:
  static constexpr auto kPeriod = std::chrono::milliseconds(10);
  // How late a look the thread makes when a header is due may come, where blocks are longer
  // than a period and so the period does not hold it back: the wake-up's own lateness on a busy
  // machine (under twice the cores busy, at real-time priority: 3 to 5 ms now and then, 7.5 ms
  // once in 30 000 looks). The queue is whole blocks, which leave 8 ms or more to spare at
  // 8 and 16 kHz on the servers measured.
  static constexpr auto kLate = std::chrono::milliseconds(5);
  static constexpr auto kOpenWait = std::chrono::seconds(3);
  static constexpr auto kCloseWait = std::chrono::seconds(1);
  static constexpr auto kReopenEvery = std::chrono::milliseconds(500);
  static constexpr auto kReopenWait = std::chrono::milliseconds(300);
  // Capture: what may wait for a buffer to be queued (about 340 ms at 48 kHz stereo).
  static constexpr std::size_t kHeldBytes = 65536;

  Stream(const Format& format, DWORD_PTR callback, DWORD_PTR instance);
  ~Stream();

  // A live stream of this kind, held in use (so that a close beside cannot free it) until
  // Release; null for anything else.
  static Stream* Find(const void* stream, bool capture);
  void Release();
  template <typename Change>
  static MMRESULT WithStream(const void* stream, bool capture, Change change) {
    Stream* s = Find(stream, capture);
    if (s == nullptr) {
      return MMSYSERR_INVALHANDLE;
    }
    MMRESULT result = MMSYSERR_NOERROR;
    {
      const std::scoped_lock guard(s->lock_);
      result = change(*s);
    }
    s->Release();
    return result;
  }

  void Run(Maker make);
  // The thread's end when the open was answered before the backend was: nobody else holds the
  // stream.
  void EndAbandoned(std::unique_ptr<Backend> backend);
  // Playback: hands back what the position has passed; when the oldest header still out is
  // due, at the earliest.
  Clock::time_point Complete(Clock::time_point now);
  // Capture: what was recorded goes into the queued buffers; the full ones go back.
  void Collect();
  // Frames played by `now`, by the backend's position or, while it is lost, by ours; never
  // past what the backend has taken.
  std::uint64_t Played(Clock::time_point now);
  // Lost, or the server stalled: what is queued goes nowhere; the frames taken.
  std::uint64_t TakeAll();
  void Lose(Clock::time_point now);  // with lock_ not held
  // The backend opened again (capture running if `run`); false while it does not answer.
  bool TryReopen(Maker make, Clock::time_point now, bool run);
  // The server's cycle as the backend now says, and what the device needs queued with it.
  void FollowCycle();
  void DeliverReturned(std::unique_lock<std::mutex>& held);
  void Deliver(UINT message, WAVEHDR* header);
  // Playback: queued headers go to the handover as it has room.
  void Send();
  WAVEHDR* PopWaiting();
  [[nodiscard]] bool Queued() const { return waiting_ != nullptr || handover_.Outstanding() > 0; }
  void Done(WAVEHDR* header);  // onto the returned list
  [[nodiscard]] DWORD Length(const WAVEHDR* header) const;
  [[nodiscard]] const char* Direction() const { return format_.capture ? "capture" : "playback"; }

  const Format format_;
  const DWORD_PTR callback_;
  const DWORD_PTR instance_;

  std::mutex lock_;
  std::condition_variable wake_;
  // Queued headers, linked through lpNext: capture's all, playback's those not yet in the
  // handover (it holds at most Handover::kSlots), which come after those in it.
  WAVEHDR* waiting_ = nullptr;
  WAVEHDR* waitingTail_ = nullptr;
  Handover handover_;               // playback
  RecordRing recorded_;             // capture: recorded, waiting for a buffer
  std::vector<WAVEHDR*> returned_;  // done, message not yet sent (capacity reserved at open)
  int users_ = 0;                   // under the registry's lock: calls working on the stream
  bool opening_ = true;
  MMRESULT openResult_ = MMSYSERR_NOERROR;
  bool abandoned_ = false;  // the open was answered before the backend was: the thread owns it
  bool closing_ = false;
  bool ended_ = false;
  bool started_ = false;       // capture: waveInStart given
  bool flushPending_ = false;  // a reset: the backend drops what it holds
  bool news_ = false;          // a backend's Wake, or a header queued, since the thread looked

  // Playback, in frames since the open.
  std::uint64_t base_ = 0;  // taken when the backend's stream began
  std::uint64_t played_ = 0;
  std::uint64_t lostFrom_ = 0;  // lost: frames played when the server went away, at lostAt_
  Clock::time_point lostAt_{};
  bool stalled_ = false;  // the server stopped asking: frames played then, at stalledAt_
  std::uint64_t stalledFrom_ = 0;
  Clock::time_point stalledAt_{};
  std::atomic<std::uint32_t> queuedUs_{0};

  // The stream thread's own.
  std::unique_ptr<Backend> backend_;
  bool lost_ = false;
  Clock::time_point nextReopen_{};
  std::uint32_t cycleFrames_ = 0;
  std::uint32_t saidCycle_ = 0;        // the cycle the verbose channel last said
  Clock::time_point lastTimedLook_{};  // the last look made at the time it was set for
  Clock::time_point nextLook_{};       // the time the thread last waited for

  std::thread thread_;
};

}  // namespace zq::lx
