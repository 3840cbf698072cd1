// One wave device over an ALSA PCM: the header queue, and the stream's own thread, which moves
// the headers' bytes to or from ALSA and hands the headers back.
//
// Threads: the wave calls run on the caller's thread and only touch the queue under lock_. All
// ALSA calls (the device's open among them: an open waits for the thread's answer) and every
// completion message happen on the stream's thread, one at a time, and never with lock_ held;
// block bytes move between a header and ALSA through the stream's scratch buffer, copied under
// lock_, so a header handed back by a reset is never touched again.
//
// The thread's story (Run):
//  - Running on a device that keeps time (a card, a sound server): playback writes each queued
//    header into ALSA as soon as there is room, and hands a header back once the device has
//    played it, as a platform's mixer does; so what waits at the device is what the caller has
//    queued, and nothing besides, and the device follows its own clock, never the system's.
//    Where blocks are shorter than 10 ms, a wake-up hands back a batch of about 10 ms at once
//    (the blocks ending within it), and the blocks it takes go to ALSA in one write before the
//    thread sleeps (one message to a sound server, not one per block). The device's position is
//    what ALSA reports, kept from running ahead of time: a sound server's room rises in lumps
//    (several periods at once when the server was late), and handing back a lump's blocks at
//    once would take more than a pushing host has stored. Capture reads what the device has
//    recorded as soon as a buffer's worth (and a batch) is there.
//  - Running on a device that does not keep time (ALSA's null and file plugins): the same, with
//    the position kept by the steady clock: a block is done when its last frame is due.
//  - A device that is late to start (a sound server's graph takes a stream that joins it at its
//    next cycle, up to a quantum or two later, and may take a piece and stand still again):
//    for kSettling from the first write, and until its position has moved, the blocks go by the
//    clock, kept (in ALSA, and beyond its room in the scratch buffer) for the device. The most
//    it fell behind the clock meanwhile is then added to what waits at it, for the life of the
//    stream: a late start costs that much delay, and no audio. The position then goes on from
//    where the clock had it, at the device's pace. One that has not begun after kLateStartMost
//    counts as lost. Where a block lasts under kWatchBlocksUnder (3.3 to 10 ms: 32 kHz mono
//    16-bit and faster), until kLateWatch from the first write, what the device falls further
//    behind the clock while it plays (what it reports heard moves at three quarters of its pace or
//    more) is added as well, and kept in the scratch buffer beyond ALSA's room: pipewire-pulse
//    reports a new stream taken and heard at 46 to 47 frames a millisecond at 48 kHz for its first
//    second or so, and a little slow for up to three seconds more, while its sink plays the audio
//    whole and on pitch; a host that keeps its lead by its own clock (or plays what it records)
//    would run the ring past its trim. A server that fills up to where it starts (PulseAudio at 8
//    kHz holds what it is given for a few hundred milliseconds and plays nothing) is not playing
//    meanwhile, and adds nothing; a device whose clock is slow adds its drift over kLateWatch (5 ms
//    at 1000 ppm), and from then on sets the pace. Only there: the ring cuts above 15 blocks, 50 to
//    150 ms of them, which pipewire-pulse's slow seconds alone pass (a host with no lead lost a
//    trim in nearly every play at 6.7 to 10 ms blocks); 217 ms and more where a block lasts 14.5 ms
//    or longer, which they do not, and what the watch adds is delay for the life of the stream (on
//    PulseAudio at 16 kHz mono, 30 ms of it).
//  - A device whose position stops moving while audio waits at it (a sound server stopped or
//    starved, seen through a plugin that reports no error), a capture device that records
//    nothing, and one whose every call fails though each recovery succeeds, count as lost after
//    kStillMost.
//  - Device lost (an error recovery cannot clear, as when the sound server dies): the PCM is
//    closed; playback goes on completing its headers by the clock, the audio going nowhere;
//    capture hands nothing back; every half second the device is opened again, and the stream
//    goes on there when it is back (playback with the headers queued then, after kQuietStart of
//    silence written alone, so that a server's first cycle is not a first block of audio and
//    then silence). Each open again is made on a thread of its own and waited for up to
//    kReopenWait: through pipewire-pulse the pulse plugin's prepare may wait without end for a
//    stream the server took and never answers (after a restart, one its session manager did
//    not link). An attempt given up closes what it opened if it ever returns; a new one starts
//    at once, while fewer than kMostStuck are held so in the process.
//  - Closing: every state waits with a deadline or a wake-up, so a close is answered at once,
//    unless the thread is inside an ALSA call that waits for a sound server which has stopped
//    answering (its socket open, the process stopped or starved). The plugin waits for it
//    without end; a close then answers MMSYSERR_ERROR after kCloseWait and may be tried again,
//    and an open answers MMSYSERR_ERROR after kOpenWait, its thread ending on its own.
#pragma once

#include <alsa/asoundlib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wave/alsa/frame_clock.h"
#include "wave/alsa/pcm.h"
#include "wave/wave_api.h"

namespace zq::alsa {

// An open of the device again, on a thread of its own: what it got, once it returns, for the
// stream that started it, or closed by the thread itself where the stream gave it up.
struct Reopening {
  std::mutex lock;
  bool finished = false;
  bool givenUp = false;
  MMRESULT result = MMSYSERR_ERROR;
  OpenPcm opened;
};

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
  static constexpr Clock::time_point kAgain = Clock::time_point::min();  // step again at once
  static constexpr Clock::time_point kUntilWoken = Clock::time_point::max();
  static constexpr auto kReopenEvery = std::chrono::milliseconds(500);
  static constexpr auto kReopenWait = std::chrono::seconds(1);
  static constexpr auto kReopenLook = std::chrono::milliseconds(20);
  static constexpr int kMostStuck = 4;
  static constexpr auto kShortestWait = std::chrono::milliseconds(1);
  static constexpr auto kOpenWait = std::chrono::seconds(3);
  static constexpr auto kCloseWait = std::chrono::seconds(1);
  static constexpr auto kLateStartMost = std::chrono::milliseconds(200);
  static constexpr auto kSettling = std::chrono::milliseconds(100);
  static constexpr auto kStillMost = std::chrono::milliseconds(750);
  static constexpr auto kLateWatch = std::chrono::seconds(5);
  static constexpr auto kWatchStep = std::chrono::milliseconds(100);
  static constexpr auto kStallMost = std::chrono::milliseconds(25);
  static constexpr auto kWatchBlocksUnder = std::chrono::milliseconds(12);
  // The silence a device back after a loss starts on, before the audio queued for it.
  static constexpr auto kQuietStart = std::chrono::milliseconds(2);
  // Room for a batch of blocks on their way to ALSA, and for what a late start keeps.
  static constexpr std::size_t kScratchBytes = 16384;
  // Headers taken and not yet handed back: the wave services' callers queue up to 64 blocks.
  static constexpr std::size_t kMostInFlight = 64;

  AlsaStream(bool capture, snd_pcm_format_t format, const PcmShape& shape, DWORD_PTR callback,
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
  // One step of each direction, with lock_ held (dropped while ALSA or the callback is called):
  // when to step again, kAgain or kUntilWoken.
  Clock::time_point PlayStep(std::unique_lock<std::mutex>& held);
  Clock::time_point RecordStep(std::unique_lock<std::mutex>& held);
  // Playback: writes the scratch buffer's pending frames to ALSA (lock_ dropped meanwhile).
  Clock::time_point Flush(std::unique_lock<std::mutex>& held);
  // Playback, nothing pending: `frames` of the format's silence written as Flush writes.
  Clock::time_point WriteSilence(std::unique_lock<std::mutex>& held, snd_pcm_uframes_t frames);
  // Playback: a header's bytes into the scratch buffer after its pending frames, as the device
  // takes them (8-bit widened to 16 where it was opened so).
  void Stage(const char* from, DWORD bytes);
  [[nodiscard]] unsigned DeviceFrameBytes() const {
    return widened_ ? 2 * shape_.frameBytes : shape_.frameBytes;
  }
  void DeliverReturned(std::unique_lock<std::mutex>& held);
  void Deliver(UINT message, WAVEHDR* header);

  // The device: where it is, what it takes, and what happens when it fails or comes back.
  [[nodiscard]] bool Lost() const { return pcm_ == nullptr; }
  [[nodiscard]] bool KeepsTime() const { return pcm_ != nullptr && paced_; }
  // Playback on a device that keeps time, started and settled, with nothing queued to write:
  // it is kept fed with silence.
  [[nodiscard]] bool Dry() const {
    return !capture_ && KeepsTime() && running_ && settled_ && head_ == nullptr &&
           pendingFrames_ == 0;
  }
  // Playback: frames played so far by the device's clock (no faster than time passes), or by
  // ours; where the device has not begun yet, by ours from the first write. May find that the
  // device is to be given up (giveUp_), as one that stands still.
  std::uint64_t Position(Clock::time_point now);
  // Settled, until kLateWatch: the position of a device at `shown`. Where it plays (what it
  // reports heard moves at about its pace, looked at once a kWatchStep) and yet falls further
  // behind the clock, that much more waits at it from then on (never more than
  // kLateStartMost); between looks at one seen playing, the clock goes on for it.
  std::uint64_t Watch(std::uint64_t shown, Clock::time_point now);
  // Frames the device has taken, by the room ALSA reports, but never fewer than it has played
  // (a sound server grants room at its own requests: pipewire-pulse may play all it holds and
  // grant nothing, and wait for more). Not capped by what it has played: a server's buffer
  // beyond what is heard may be large (a sink's hardware buffer, a pipe).
  [[nodiscard]] std::uint64_t Taken() const;
  // Frames the device has played, by ALSA's delay (0 where unknown). A sound server plays
  // before it first grants room, so a start shows here first.
  [[nodiscard]] std::uint64_t Heard() const;
  // Frames ALSA can take (playback, beyond what waits in the scratch buffer) or has recorded
  // (capture) now; 0 after a failure handled.
  snd_pcm_uframes_t Room();
  // Asks snd_pcm_avail, once per wake-up (a sound server's plugin takes a lock and may talk to
  // the server for it), first starting capture where it is to run.
  void Ask(bool startCapture);
  // Handles an error of an ALSA call: recovered, or the device is lost.
  void Failed(int error);
  void Lose(int error);
  void Lose(const std::string& why);
  // Starts an attempt to open the device again, or looks whether the one under way is done
  // (taking the device if it opened), or gives it up after kReopenWait.
  void TryReopen();
  void Take(const OpenPcm& opened);  // the device opened (at the start, or again)
  void StartCapture();
  void Restart();  // after a reset or stop: ALSA emptied, nothing in flight
  // What the thread knows of the device goes: it is asked again, and starts (late or not)
  // from where the frames handed over stand now.
  void StartAfresh();

  // Playback: everything queued is written (`next`, the first header not yet taken, is none)
  // and what the device has still to take is no more than its largest recent step: the oldest
  // header goes back now, so that the caller queues the next before the device comes for it
  // (a caller that queues nothing more, as at a close, leaves the device fed with silence).
  [[nodiscard]] bool Short(const WAVEHDR* next) const;
  // Playback: everything queued is written, on a settled device that keeps time.
  [[nodiscard]] bool AllWritten(const WAVEHDR* next) const;
  // The largest of the device's last few steps of what it has taken (0 before any).
  [[nodiscard]] std::uint64_t LargestStep() const;

  void Push(WAVEHDR* header);
  WAVEHDR* PopFront();
  void Complete(WAVEHDR* header);                           // done, and onto the returned list
  [[nodiscard]] DWORD Length(const WAVEHDR* header) const;  // whole frames only

  const bool capture_;
  const snd_pcm_format_t format_;
  const PcmShape shape_;
  const DWORD_PTR callback_;
  const DWORD_PTR instance_;

  std::mutex lock_;
  std::condition_variable wake_;
  WAVEHDR* head_ = nullptr;  // queued headers, linked through lpNext
  WAVEHDR* tail_ = nullptr;
  std::vector<WAVEHDR*> returned_;  // done, message not yet sent (capacity reserved at open)
  std::uint64_t generation_ = 0;    // moves on at every reset
  bool opening_ = true;             // until the thread has opened the device, or failed to
  MMRESULT openResult_ = MMSYSERR_NOERROR;
  bool abandoned_ = false;  // the open was answered before the device was: the thread owns it
  bool closing_ = false;
  bool ended_ = false;    // the thread has delivered its last message
  bool started_ = false;  // capture: waveInStart given
  bool dropPending_ = false;

  // The stream thread's own state.
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_uframes_t bufferFrames_ = 0;
  // snd_pcm_avail as asked this wake-up, less what the thread has moved since; -1 when not
  // asked, or after a failure (handled).
  snd_pcm_sframes_t avail_ = -1;
  snd_pcm_sframes_t delay_ = -1;  // snd_pcm_delay as asked, with what was written since; -1 unknown
  Clock::time_point nextReopen_{};
  std::shared_ptr<Reopening> reopening_;  // an open again under way, started at reopenedAt_
  Clock::time_point reopenedAt_{};
  FrameClock clock_;       // frames handed to the device; their play position where it keeps none
  SteadyPosition steady_;  // the device's own position, where it keeps time
  std::uint64_t played_ = 0;  // playback: the device's position as last found
  // Playback since the device was opened or reset: where it started, when the first frame went
  // to it, whether it has settled (run for kSettling), and the most it fell behind the clock
  // until kLateWatch (frames).
  std::uint64_t startFrames_ = 0;
  Clock::time_point firstWrite_{};
  bool settled_ = false;
  std::uint64_t late_ = 0;
  // Watch: when it last looked at the pace, what was heard then and whether it was playing;
  // when the device was last not seen playing, and its position then (shown and late_).
  struct {
    Clock::time_point lookedAt;
    std::uint64_t heard = 0;
    bool playing = false;
    Clock::time_point from;
    std::uint64_t at = 0;
  } watch_;
  std::uint64_t lastTaken_ = 0;  // as last found, and when it last moved (capture: recorded)
  // Playback since the device settled: its last few steps of what it has taken. A sound server
  // takes a cycle's worth at a time (PipeWire a quantum: 341 frames at 8 kHz with its graph at
  // 2048), and one that finds less than a cycle's worth plays nothing and waits.
  std::array<std::uint64_t, 4> steps_{};
  std::size_t nextStep_ = 0;
  Clock::time_point movedAt_{};
  bool failing_ = false;  // every ALSA call has failed since failingSince_
  Clock::time_point failingSince_{};
  const char* giveUp_ = nullptr;  // why the device is to be taken as lost (closed without lock_)
  std::vector<std::byte> scratch_;
  std::uint64_t seenGeneration_ = 0;
  // Playback: the first inFlight_ queued headers are taken whole (into the scratch buffer, and
  // from there into ALSA), ending at these frames.
  std::array<std::uint64_t, kMostInFlight> ends_{};
  std::size_t inFlight_ = 0;
  snd_pcm_uframes_t pendingFrames_ = 0;  // taken into the scratch buffer, not yet written
  DWORD partial_ = 0;                    // bytes of the next queued header already taken
  bool paced_ = false;
  bool widened_ = false;     // 8-bit playback written as 16-bit (OpenPcm)
  bool asked_ = false;       // avail_ asked this wake-up
  bool running_ = false;     // written to since the open or the last reset
  bool quietStart_ = false;  // playback back after a loss: begin on a moment of silence

  std::thread thread_;
};

}  // namespace zq::alsa
