#include "wave/alsa/alsa_stream.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <string>

namespace zq::alsa {
namespace {

// The streams alive now, so that a stale or foreign handle is answered, not followed.
std::mutex g_registryLock;
std::set<const void*> g_registry;

// Attempts to open a device again that were given up and have not returned.
std::atomic<int> g_stuck{0};

// Gives an attempt up: what it opened is closed, now if it is back, or by its thread when it is.
void GiveUp(const std::shared_ptr<Reopening>& attempt) {
  const std::scoped_lock guard(attempt->lock);
  attempt->givenUp = true;
  if (!attempt->finished) {
    g_stuck.fetch_add(1);
  } else if (attempt->result == MMSYSERR_NOERROR) {
    snd_pcm_close(attempt->opened.pcm);
  }
}

void SetFlags(WAVEHDR* header, DWORD set, DWORD clear) {
  std::atomic_ref<DWORD> flags(header->dwFlags);
  flags.store((flags.load(std::memory_order_relaxed) & ~clear) | set, std::memory_order_release);
}

DWORD Flags(WAVEHDR* header) {
  return std::atomic_ref<DWORD>(header->dwFlags).load(std::memory_order_acquire);
}

const char* Direction(bool capture) { return capture ? "capture" : "playback"; }

}  // namespace

AlsaStream::AlsaStream(bool capture, snd_pcm_format_t format, const PcmShape& shape,
                       DWORD_PTR callback, DWORD_PTR instance)
    : capture_(capture),
      format_(format),
      shape_(shape),
      callback_(callback),
      instance_(instance),
      clock_(shape.rate),
      steady_(shape.rate),
      scratch_(std::max<std::size_t>(
                   kScratchBytes / shape.frameBytes,
                   FramesIn(kLateStartMost, shape.rate) + shape.holdFrames + shape.batchFrames) *
               shape.frameBytes * (Widens(capture, format) ? 2 : 1)) {
  returned_.reserve(64);
}

AlsaStream::~AlsaStream() {
  if (reopening_ != nullptr) {
    GiveUp(reopening_);
  }
  if (pcm_ != nullptr) {
    snd_pcm_close(pcm_);
  }
}

MMRESULT AlsaStream::Open(bool capture, const WAVEFORMATEX* format, DWORD_PTR callback,
                          DWORD_PTR instance, AlsaStream** stream) {
  if (format == nullptr || stream == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  snd_pcm_format_t alsaFormat{};
  PcmShape shape;
  if (!ShapeOf(*format, alsaFormat, shape)) {
    return WAVERR_BADFORMAT;
  }
  TakeAlsaMessages();
  // Nothing may throw out of here: memory or a thread not had is an answer, with nothing left
  // behind. The stream is registered before its thread starts, which no caller can reach yet.
  AlsaStream* s = nullptr;
  bool registered = false;
  try {
    s = new AlsaStream(capture, alsaFormat, shape, callback, instance);
    {
      const std::scoped_lock guard(g_registryLock);
      g_registry.insert(s);
      registered = true;
    }
    s->thread_ = std::thread([s] { s->Run(); });
  } catch (...) {
    if (registered) {
      const std::scoped_lock guard(g_registryLock);
      g_registry.erase(s);
    }
    delete s;
    return MMSYSERR_NOMEM;
  }
  // The thread opens the device and answers. A sound server that has stopped answering keeps
  // its socket open, and the plugin's open waits for it without end: the caller is answered
  // after a while, and the thread, once the open returns, ends on its own.
  MMRESULT result = MMSYSERR_NOERROR;
  {
    std::unique_lock held(s->lock_);
    if (!s->wake_.wait_for(held, kOpenWait, [s] { return !s->opening_; })) {
      s->abandoned_ = true;
      s->thread_.detach();
      return MMSYSERR_ERROR;  // from here the thread owns the stream
    }
    result = s->openResult_;
  }
  if (result != MMSYSERR_NOERROR) {
    {
      const std::scoped_lock guard(g_registryLock);
      g_registry.erase(s);
    }
    s->thread_.join();  // it ended at the failed open, with no message
    delete s;
    return result;
  }
  *stream = s;
  s->Deliver(capture ? WIM_OPEN : WOM_OPEN, nullptr);
  return MMSYSERR_NOERROR;
}

AlsaStream* AlsaStream::Find(const void* stream, bool capture) {
  const std::scoped_lock guard(g_registryLock);
  if (g_registry.count(stream) == 0) {
    return nullptr;
  }
  auto* s = static_cast<AlsaStream*>(const_cast<void*>(stream));
  return s->capture_ == capture ? s : nullptr;
}

MMRESULT AlsaStream::Prepare(const void* stream, bool capture, WAVEHDR* header, UINT size) {
  return WithStream(stream, capture, [&](AlsaStream& /*s*/) {
    if (header == nullptr || size < sizeof(WAVEHDR) || header->lpData == nullptr) {
      return MMSYSERR_INVALPARAM;
    }
    SetFlags(header, WHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
  });
}

MMRESULT AlsaStream::Unprepare(const void* stream, bool capture, WAVEHDR* header, UINT size) {
  return WithStream(stream, capture, [&](AlsaStream& /*s*/) {
    if (header == nullptr || size < sizeof(WAVEHDR)) {
      return MMSYSERR_INVALPARAM;
    }
    if ((Flags(header) & WHDR_INQUEUE) != 0) {
      return WAVERR_STILLPLAYING;
    }
    SetFlags(header, 0, WHDR_PREPARED);
    return MMSYSERR_NOERROR;
  });
}

MMRESULT AlsaStream::Queue(const void* stream, bool capture, WAVEHDR* header, UINT size) {
  return WithStream(stream, capture, [&](AlsaStream& s) {
    if (header == nullptr || size < sizeof(WAVEHDR) || header->lpData == nullptr) {
      return MMSYSERR_INVALPARAM;
    }
    const DWORD flags = Flags(header);
    if ((flags & WHDR_PREPARED) == 0) {
      return WAVERR_UNPREPARED;
    }
    if ((flags & WHDR_INQUEUE) != 0) {
      return WAVERR_STILLPLAYING;
    }
    if (capture) {
      header->dwBytesRecorded = 0;
    }
    SetFlags(header, WHDR_INQUEUE, WHDR_DONE);
    s.Push(header);
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT AlsaStream::Start(const void* stream) {
  return WithStream(stream, true, [](AlsaStream& s) {
    s.started_ = true;
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT AlsaStream::Stop(const void* stream) {
  return WithStream(stream, true, [](AlsaStream& s) {
    s.started_ = false;
    // The buffer being filled is handed back with what it holds; empty ones stay queued.
    if (s.head_ != nullptr && s.head_->dwBytesRecorded > 0) {
      s.Complete(s.PopFront());
    }
    s.dropPending_ = true;
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT AlsaStream::Reset(const void* stream, bool capture) {
  return WithStream(stream, capture, [](AlsaStream& s) {
    while (s.head_ != nullptr) {
      s.Complete(s.PopFront());
    }
    s.started_ = false;
    ++s.generation_;
    s.dropPending_ = true;
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT AlsaStream::Close(const void* stream, bool capture) {
  AlsaStream* s = Find(stream, capture);
  if (s == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  {
    std::unique_lock held(s->lock_);
    if (s->head_ != nullptr) {
      return WAVERR_STILLPLAYING;
    }
    // The thread delivers what is still to be returned, then the close message. One held in a
    // call to a device that has stopped answering leaves the stream open, for a later close,
    // which only looks whether it has ended since.
    const auto wait = s->closing_ ? Clock::duration::zero() : Clock::duration(kCloseWait);
    s->closing_ = true;
    s->wake_.notify_all();
    if (!s->wake_.wait_for(held, wait, [s] { return s->ended_; })) {
      return MMSYSERR_ERROR;
    }
  }
  {
    const std::scoped_lock guard(g_registryLock);
    g_registry.erase(s);
  }
  s->thread_.join();
  delete s;
  return MMSYSERR_NOERROR;
}

void AlsaStream::Push(WAVEHDR* header) {
  header->lpNext = nullptr;
  if (tail_ == nullptr) {
    head_ = header;
  } else {
    tail_->lpNext = header;
  }
  tail_ = header;
}

WAVEHDR* AlsaStream::PopFront() {
  WAVEHDR* header = head_;
  head_ = header->lpNext;
  if (head_ == nullptr) {
    tail_ = nullptr;
  }
  header->lpNext = nullptr;
  return header;
}

void AlsaStream::Complete(WAVEHDR* header) {
  SetFlags(header, WHDR_DONE, WHDR_INQUEUE);
  returned_.push_back(header);
}

DWORD AlsaStream::Length(const WAVEHDR* header) const {
  return header->dwBufferLength / shape_.frameBytes * shape_.frameBytes;
}

void AlsaStream::Deliver(UINT message, WAVEHDR* header) {
  if (callback_ == 0) {
    return;
  }
  using Proc = void (*)(void*, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
  reinterpret_cast<Proc>(callback_)(this, message, instance_, reinterpret_cast<DWORD_PTR>(header),
                                    0);
}

void AlsaStream::DeliverReturned(std::unique_lock<std::mutex>& held) {
  // In order, one at a time, without the lock: the handler may queue again from inside.
  std::size_t next = 0;
  while (next < returned_.size()) {
    WAVEHDR* header = returned_[next++];
    held.unlock();
    Deliver(capture_ ? WIM_DATA : WOM_DONE, header);
    held.lock();
  }
  returned_.clear();
}

// ---- The device ---------------------------------------------------------------------------

std::uint64_t AlsaStream::Heard() const {
  if (delay_ < 0) {
    return 0;
  }
  return clock_.Handed() -
         std::min<std::uint64_t>(static_cast<std::uint64_t>(delay_), clock_.Handed());
}

std::uint64_t AlsaStream::Taken() const {
  const auto free =
      std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail_), bufferFrames_);
  const std::uint64_t taken =
      clock_.Handed() - std::min<std::uint64_t>(bufferFrames_ - free, clock_.Handed());
  return std::max(taken, Heard());
}

std::uint64_t AlsaStream::Position(Clock::time_point now) {
  if (!KeepsTime()) {
    played_ = clock_.Played(now);
    return played_;
  }
  const std::uint64_t kept = clock_.Handed() + pendingFrames_;
  if (avail_ < 0) {
    // An underrun played everything: nothing waits at the device but what the thread has kept.
    steady_.Restart(clock_.Handed(), now);
    late_ = 0;
    played_ = clock_.Handed();
    return played_;
  }
  const std::uint64_t taken = Taken();
  if (!running_) {
    played_ = startFrames_;  // nothing written yet
    return played_;
  }
  const auto since = now - firstWrite_;
  if (!settled_) {
    // Until the device has run for a while, by the clock; the most the device fell behind it
    // meanwhile is what waits at the device from then on.
    const std::uint64_t byClock = std::min(startFrames_ + FramesIn(since, shape_.rate), kept);
    late_ = std::max(late_, byClock > taken ? byClock - taken : 0);
    if (taken <= startFrames_ && since > kLateStartMost) {
      giveUp_ = "it did not start";
    }
    if (taken <= startFrames_ || since < kSettling) {
      played_ = byClock;
      return played_;
    }
    // Settled: from here by the device's position, at no more than its pace from where the
    // clock had it (a report that ran ahead in a lump, as a sound server's first grants do, is
    // caught up at the pace, not handed back at once).
    settled_ = true;
    steady_.Restart(byClock - std::min(late_, byClock), now);
    lastTaken_ = taken;
    movedAt_ = now;
    watch_ = {now, Heard(), false, now, std::max(byClock, late_)};
  }
  if (taken != lastTaken_) {
    steps_[nextStep_++ % steps_.size()] = taken > lastTaken_ ? taken - lastTaken_ : 0;
    lastTaken_ = taken;
    movedAt_ = now;
  } else if (taken < clock_.Handed() && now - movedAt_ > kStillMost) {
    giveUp_ = "it stood still";
  }
  const std::uint64_t shown = steady_.Show(taken, now);
  const bool watch =
      since < kLateWatch && shape_.blockFrames < FramesIn(kWatchBlocksUnder, shape_.rate);
  played_ = std::min(watch ? Watch(shown, now) : shown + late_, kept);
  return played_;
}

std::uint64_t AlsaStream::Watch(std::uint64_t shown, Clock::time_point now) {
  const bool look = now - watch_.lookedAt >= kWatchStep;
  if (look) {
    // Playing at its pace, by what it reports heard? If not (a server filling up to where it
    // starts plays nothing meanwhile), what it falls behind the clock is counted from here,
    // and what the clock was followed by meanwhile stays.
    const std::uint64_t due = FramesIn(now - watch_.lookedAt, shape_.rate);
    const std::uint64_t heard = Heard();
    const std::uint64_t moved = heard - std::min(watch_.heard, heard);
    watch_.lookedAt = now;
    watch_.heard = heard;
    watch_.playing = moved * 4 >= due * 3;
    if (!watch_.playing) {
      late_ = std::max(late_, played_ - std::min(played_, shown));
      watch_.from = now;
      watch_.at = shown + late_;
      return shown + late_;
    }
  }
  if (!watch_.playing) {
    return shown + late_;
  }
  const std::uint64_t byClock = watch_.at + FramesIn(now - watch_.from, shape_.rate);
  if (look && byClock > shown + late_) {
    late_ = std::min(byClock - shown, std::max(late_, FramesIn(kLateStartMost, shape_.rate)));
  }
  // Between looks, a standstill of what a playing device reports (pipewire-pulse's position
  // stands still for 12 to 19 ms now and then) is followed by the clock, for up to kStallMost.
  return std::max(shown + late_,
                  std::min(byClock, shown + late_ + FramesIn(kStallMost, shape_.rate)));
}

snd_pcm_uframes_t AlsaStream::Room() {
  // A device without a clock never fills (nor, lost, holds anything); one that has not begun
  // yet has what the scratch buffer keeps for it besides.
  if (KeepsTime() && !capture_ && !settled_) {
    return static_cast<snd_pcm_uframes_t>(scratch_.size() / DeviceFrameBytes());
  }
  snd_pcm_uframes_t free = bufferFrames_;
  if (KeepsTime()) {
    // What the device is behind the clock waits here, beside what ALSA has room for.
    free = avail_ < 0 ? 0 : static_cast<snd_pcm_uframes_t>(avail_) + late_;
  }
  return free - std::min(free, pendingFrames_);
}

void AlsaStream::Ask(bool startCapture) {
  asked_ = true;
  if (startCapture) {
    StartCapture();
  }
  avail_ = snd_pcm_avail(pcm_);
  if (avail_ < 0) {
    Failed(static_cast<int>(avail_));
    return;
  }
  failing_ = false;
  if (!capture_ && snd_pcm_delay(pcm_, &delay_) < 0) {
    delay_ = -1;
  }
}

void AlsaStream::Failed(int error) {
  avail_ = -1;
  // A failure recovered from is an underrun or a suspend; one that comes back at every call for
  // kStillMost is a device gone (PipeWire's plugin, its server dead, answers every call with
  // an underrun, and every recovery succeeds).
  const Clock::time_point now = Clock::now();
  if (!failing_) {
    failing_ = true;
    failingSince_ = now;
  }
  if (now - failingSince_ > kStillMost || !Recover(pcm_, error)) {
    Lose(error);
  }
}

void AlsaStream::Lose(int error) {
  std::string why = snd_strerror(error);
  if (const std::string alsa = LastAlsaMessage(); !alsa.empty()) {
    why += "; ALSA said: " + alsa;
  }
  Lose(why);
}

void AlsaStream::Lose(const std::string& why) {
  Say(std::string("zqsound: ") + Direction(capture_) + " device lost (" + why + ")");
  giveUp_ = nullptr;
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
  // What ALSA held is gone; from where the device was, the clock plays what is handed over, so
  // that the blocks it held are handed back when they were due, not all at once (which would
  // take as much from a pushing host in one go).
  clock_.Resume(played_, Clock::now());
  nextReopen_ = Clock::now() + kReopenEvery;
}

void AlsaStream::TryReopen() {
  const Clock::time_point now = Clock::now();
  nextReopen_ = now + kReopenEvery;
  if (reopening_ == nullptr) {
    if (g_stuck.load() >= kMostStuck) {
      return;  // the plugin holds that many already: the next look may find one back
    }
    try {
      auto attempt = std::make_shared<Reopening>();
      std::thread([attempt, capture = capture_, format = format_, shape = shape_] {
        AskRealTime();  // the plugin's own thread, started inside the open, shares it
        OpenPcm opened;
        const MMRESULT result = alsa::Open(capture, format, shape, opened);
        const std::scoped_lock guard(attempt->lock);
        attempt->finished = true;
        attempt->result = result;
        attempt->opened = opened;
        if (attempt->givenUp) {
          g_stuck.fetch_sub(1);
          if (result == MMSYSERR_NOERROR) {
            snd_pcm_close(opened.pcm);
          }
        }
      }).detach();
      reopening_ = std::move(attempt);
      reopenedAt_ = now;
    } catch (...) {
      return;  // no memory or no thread now: tried again later
    }
  }
  std::unique_lock held(reopening_->lock);
  if (!reopening_->finished) {
    held.unlock();
    if (now - reopenedAt_ >= kReopenWait) {
      GiveUp(reopening_);
      reopening_ = nullptr;
      nextReopen_ = now;  // another at once: a new connection may be answered
    } else {
      nextReopen_ = now + kReopenLook;
    }
    return;
  }
  const MMRESULT result = reopening_->result;
  const OpenPcm opened = reopening_->opened;
  held.unlock();
  reopening_ = nullptr;
  if (result != MMSYSERR_NOERROR) {
    return;
  }
  Take(opened);
  Say(std::string("zqsound: ") + Direction(capture_) + " device back");
  // Capture starts again at the next question to the device; playback writes the headers
  // queued now, which go on being handed back as the device plays them, after a moment of
  // silence.
  Restart();
  quietStart_ = !capture_;
}

void AlsaStream::Take(const OpenPcm& opened) {
  pcm_ = opened.pcm;
  StartAfresh();
  paced_ = opened.paced;
  widened_ = opened.widened;
  bufferFrames_ = opened.bufferFrames;
  steady_.Restart(clock_.Handed(), Clock::now());
}

void AlsaStream::StartCapture() {
  if (pcm_ != nullptr && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
    snd_pcm_start(pcm_);
  }
}

void AlsaStream::StartAfresh() {
  avail_ = -1;
  delay_ = -1;
  asked_ = false;
  settled_ = false;
  late_ = 0;
  giveUp_ = nullptr;
  startFrames_ = clock_.Handed();
  steps_ = {};
  movedAt_ = Clock::now();
  failing_ = false;
}

void AlsaStream::Restart() {
  StartAfresh();
  if (pcm_ != nullptr) {
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
  }
  clock_.Stop(Clock::now());
  steady_.Restart(clock_.Handed(), Clock::now());
  inFlight_ = 0;
  partial_ = 0;
  pendingFrames_ = 0;
  running_ = false;
}

// ---- The thread ---------------------------------------------------------------------------

void AlsaStream::Run() {
  pthread_setname_np(pthread_self(), capture_ ? "zqsound-in" : "zqsound-out");
  AskRealTime();
  // Opened here, as every ALSA call is made here: a sound server's plugin starts a thread of its
  // own inside the open, which so shares this thread's priority.
  OpenPcm opened;
  const MMRESULT result = alsa::Open(capture_, format_, shape_, opened);
  std::unique_lock held(lock_);
  if (result == MMSYSERR_NOERROR) {
    Take(opened);
  }
  if (abandoned_) {
    // The caller was answered long ago: nobody knows this stream but its thread.
    held.unlock();
    {
      const std::scoped_lock guard(g_registryLock);
      g_registry.erase(this);
    }
    delete this;  // closing the device, if it did open
    return;
  }
  openResult_ = result;
  opening_ = false;
  wake_.notify_all();
  if (result != MMSYSERR_NOERROR) {
    return;
  }
  // Every ALSA call below is made with lock_ dropped: a sound server's plugin may wait for the
  // server in any of them, and the wave calls must not wait with it.
  for (;;) {
    if (dropPending_ || seenGeneration_ != generation_) {
      dropPending_ = false;
      seenGeneration_ = generation_;
      held.unlock();
      Restart();
      held.lock();
      continue;
    }
    if (!returned_.empty()) {
      DeliverReturned(held);
      continue;
    }
    if (closing_) {
      break;
    }
    if (giveUp_ != nullptr) {
      const char* why = giveUp_;  // cleared by Lose
      held.unlock();
      Lose(why);
      held.lock();
      continue;
    }
    if (Lost() && Clock::now() >= nextReopen_) {
      held.unlock();
      TryReopen();
      held.lock();
      continue;
    }
    const bool recording = capture_ && started_ && head_ != nullptr;
    if (KeepsTime() && !asked_ && (recording || (!capture_ && (head_ != nullptr || Dry())))) {
      held.unlock();
      Ask(recording);
      held.lock();
      continue;
    }
    Clock::time_point next = capture_ ? RecordStep(held) : PlayStep(held);
    if (next == kAgain) {
      continue;
    }
    if (Lost()) {
      next = std::min(next, nextReopen_);
    }
    asked_ = false;  // the device moves on while the thread sleeps
    if (next == kUntilWoken) {
      wake_.wait(held);
    } else {
      wake_.wait_until(held, next);
    }
  }
  if (pendingFrames_ > 0) {
    Flush(held);  // blocks already handed back are in it
  }
  held.unlock();
  if (pcm_ != nullptr && !capture_ && !paced_) {
    // A file keeps what was written to it: let it have the whole of it.
    snd_pcm_nonblock(pcm_, 0);
    snd_pcm_drain(pcm_);
  }
  Deliver(capture_ ? WIM_CLOSE : WOM_CLOSE, nullptr);
  held.lock();
  ended_ = true;
  wake_.notify_all();
}

// Playback: copies the first queued header not yet taken into the scratch buffer, as far as
// ALSA has room; hands the oldest taken one back once the device has played it (where blocks
// are short, a batch of them at once: those ending within a batch), or at once where everything
// queued is written and the device has no more of it left to take than its largest recent step; and
// before the thread sleeps, writes what the scratch buffer holds to ALSA in one call, so that the
// blocks of a wake-up cost one write and one message to a sound server.
AlsaStream::Clock::time_point AlsaStream::PlayStep(std::unique_lock<std::mutex>& held) {
  WAVEHDR* next = head_;
  for (std::size_t i = 0; next != nullptr && i < inFlight_; ++i) {
    next = next->lpNext;
  }
  const auto scratchFrames = static_cast<snd_pcm_uframes_t>(scratch_.size() / DeviceFrameBytes());
  snd_pcm_uframes_t room = 0;
  if (next != nullptr && inFlight_ < kMostInFlight) {
    room = std::min(Room(), scratchFrames - pendingFrames_);
  }
  if (room > 0 && quietStart_ && !running_ && pendingFrames_ == 0) {
    // A device back after a loss starts on a moment of the format's silence, written alone;
    // the queued audio follows in the next write. A sound server that takes its first cycle
    // between the two writes fills the rest of that cycle with silence: after a first block of
    // audio that is a gap (through PulseAudio at 48 kHz stereo, 3.3 ms of audio and then 20 ms
    // of silence, in 4 of 89 restarts); after silence it is a moment's delay. (At an
    // open the first blocks are the stream's own silence.)
    quietStart_ = false;
    return WriteSilence(
        held, std::min(static_cast<snd_pcm_uframes_t>(FramesIn(kQuietStart, shape_.rate)), room));
  }
  if (room > 0) {
    const auto piece =
        std::min<DWORD>(Length(next) - partial_, static_cast<DWORD>(room * shape_.frameBytes));
    Stage(next->lpData + partial_, piece);
    pendingFrames_ += piece / shape_.frameBytes;
    partial_ += piece;
    if (partial_ >= Length(next)) {
      ends_[inFlight_++] = clock_.Handed() + pendingFrames_;
      partial_ = 0;
    }
    // The first block after an open or a reset goes at once, and starts the device. (Started by
    // a whole batch in one write, the pulse plugin's stream ran dry at the end of it under load,
    // a batch into the audio.)
    return running_ ? kAgain : Flush(held);
  }
  if (Dry() && avail_ > 0) {
    // Nothing is queued: the device plays the format's silence meanwhile, as a platform's
    // mixer does, rather than run dry (a sound server fills an underrun with zero bytes, which
    // in unsigned 8-bit is the most negative sample: a buzz until the stream closes).
    return WriteSilence(held, std::min(static_cast<snd_pcm_uframes_t>(avail_), scratchFrames));
  }

  const Clock::time_point now = Clock::now();
  // Awake, hand back what the device has played, and what it plays within a batch.
  const std::uint64_t batch = KeepsTime() ? shape_.batchFrames : 0;
  const std::uint64_t played = inFlight_ > 0 ? Position(now) : 0;
  if (inFlight_ > 0 && (ends_[0] <= played + batch || Short(next))) {
    std::rotate(ends_.begin(), ends_.begin() + 1,
                ends_.begin() + static_cast<std::ptrdiff_t>(inFlight_));
    --inFlight_;
    Complete(PopFront());
    return kAgain;
  }
  if (pendingFrames_ > 0 && (!KeepsTime() || avail_ > 0)) {
    return Flush(held);
  }

  // Then sleep until the oldest block ends within a batch of what has been played.
  Clock::time_point wakeAt = kUntilWoken;
  if (inFlight_ > 0) {
    wakeAt = KeepsTime() ? now + DurationOf(ends_[0] - batch - played, shape_.rate)
                         : clock_.When(ends_[0]);
  }
  if ((next != nullptr || pendingFrames_ > 0) && KeepsTime()) {
    // Waiting for room: about one block's worth of the device's progress.
    wakeAt = std::min(wakeAt, now + DurationOf(shape_.blockFrames, shape_.rate));
  }
  if (inFlight_ == 1 && AllWritten(next) && LargestStep() > 0) {
    // The last block at the device, nothing behind it: looked at again within half a step of
    // the device's, it goes back (see Short) before the device is left with less than a step.
    // Slept to its end, the device had less than a step left for a cycle and played nothing in
    // it: through pipewire-pulse at 8 kHz, 11 ms of silence before the last 9 ms of audio.
    wakeAt = std::min(wakeAt,
                      now + DurationOf(std::max<std::uint64_t>(LargestStep() / 2, 1), shape_.rate));
  }
  if (Dry()) {
    wakeAt = now + DurationOf(shape_.playPeriodFrames, shape_.rate);  // to keep it fed
  }
  if (wakeAt != kUntilWoken && KeepsTime()) {
    wakeAt = std::max(wakeAt, now + kShortestWait);  // the device reports progress in steps
  }
  return wakeAt;
}

AlsaStream::Clock::time_point AlsaStream::WriteSilence(std::unique_lock<std::mutex>& held,
                                                       snd_pcm_uframes_t frames) {
  snd_pcm_format_set_silence(widened_ ? kWidenedFormat : format_, scratch_.data(),
                             static_cast<unsigned>(frames * shape_.channels));
  pendingFrames_ = frames;
  return Flush(held);
}

void AlsaStream::Stage(const char* from, DWORD bytes) {
  std::byte* to = scratch_.data() + pendingFrames_ * DeviceFrameBytes();
  if (!widened_) {
    std::memcpy(to, from, bytes);
    return;
  }
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto wide = static_cast<std::uint16_t>(Widened(static_cast<std::uint8_t>(from[i])));
    to[2 * i] = static_cast<std::byte>(wide & 0xFF);
    to[2 * i + 1] = static_cast<std::byte>(wide >> 8);
  }
}

bool AlsaStream::AllWritten(const WAVEHDR* next) const {
  return next == nullptr && pendingFrames_ == 0 && KeepsTime() && settled_;
}

std::uint64_t AlsaStream::LargestStep() const {
  return *std::max_element(steps_.begin(), steps_.end());
}

bool AlsaStream::Short(const WAVEHDR* next) const {
  const std::uint64_t lump = LargestStep();
  return AllWritten(next) && lump > 0 && clock_.Handed() <= lastTaken_ + lump;
}

AlsaStream::Clock::time_point AlsaStream::Flush(std::unique_lock<std::mutex>& held) {
  snd_pcm_uframes_t frames = pendingFrames_;
  if (KeepsTime() && avail_ >= 0) {
    frames = std::min(frames, static_cast<snd_pcm_uframes_t>(avail_));  // the rest waits here
  }
  held.unlock();
  auto taken = static_cast<snd_pcm_sframes_t>(frames);  // where it goes nowhere
  if (pcm_ != nullptr && frames > 0) {
    taken = snd_pcm_writei(pcm_, scratch_.data(), frames);
    if (taken == -EAGAIN) {
      taken = 0;  // full after all
      avail_ = 0;
    } else if (taken < 0) {
      Failed(static_cast<int>(taken));
      taken = Lost() ? static_cast<snd_pcm_sframes_t>(frames) : 0;
    } else {
      avail_ = std::max<snd_pcm_sframes_t>(avail_ - taken, 0);
      if (delay_ >= 0) {
        delay_ += taken;
      }
    }
  }
  held.lock();
  const auto written = static_cast<snd_pcm_uframes_t>(taken);
  const Clock::time_point now = Clock::now();
  if (!running_ && written > 0) {
    running_ = true;
    firstWrite_ = now;
  }
  clock_.Hand(written, now);
  pendingFrames_ -= written;
  if (pendingFrames_ > 0) {
    // What ALSA did not take stays first in line.
    std::memmove(scratch_.data(), scratch_.data() + written * DeviceFrameBytes(),
                 pendingFrames_ * DeviceFrameBytes());
  }
  // Nothing taken (a failure recovered, or no room): the device is asked again after a moment.
  return written > 0 ? kAgain : now + kShortestWait;
}

// Capture: fills the oldest queued buffer from ALSA and hands it back once full (on a device
// without a clock, once its last frame was due to be recorded).
AlsaStream::Clock::time_point AlsaStream::RecordStep(std::unique_lock<std::mutex>& held) {
  if (!started_ || head_ == nullptr || Lost()) {
    movedAt_ = Clock::now();  // not recording: nothing is due from the device
    return kUntilWoken;
  }
  WAVEHDR* header = head_;
  const DWORD length = Length(header);
  const Clock::time_point now = Clock::now();
  if (header->dwBytesRecorded >= length) {
    if (!KeepsTime() && now < clock_.When(clock_.Handed())) {
      return clock_.When(clock_.Handed());
    }
    Complete(PopFront());
    return kAgain;
  }
  const auto wanted = static_cast<snd_pcm_uframes_t>(
      std::min<std::size_t>(length - header->dwBytesRecorded, scratch_.size()) / shape_.frameBytes);
  const snd_pcm_uframes_t ready = std::min(Room(), wanted);
  if (Lost()) {
    return kAgain;
  }
  if (ready > 0) {
    movedAt_ = now;
  } else if (KeepsTime() && now - movedAt_ > kStillMost) {
    giveUp_ = "it recorded nothing";
  }
  if (ready == 0 || (KeepsTime() && ready < wanted && ready < shape_.blockFrames)) {
    // Not a buffer's worth yet: wait for what is missing to be recorded, and a batch more where
    // blocks are short, to take them in one wake-up.
    const std::uint64_t missing = wanted - ready + (KeepsTime() ? shape_.batchFrames : 0);
    return now + std::max<Clock::duration>(DurationOf(missing, shape_.rate), kShortestWait);
  }
  const std::uint64_t generation = generation_;
  held.unlock();
  const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, scratch_.data(), ready);
  if (n < 0) {
    Failed(static_cast<int>(n));  // asked again (and started) after a moment
  } else {
    avail_ = std::max<snd_pcm_sframes_t>(avail_ - n, 0);
  }
  held.lock();
  if (n <= 0 || generation != generation_ || head_ != header) {
    return now + kShortestWait;  // nothing read, or the buffer was taken back
  }
  const auto bytes = static_cast<DWORD>(n) * shape_.frameBytes;
  std::memcpy(header->lpData + header->dwBytesRecorded, scratch_.data(), bytes);
  header->dwBytesRecorded += bytes;
  clock_.Hand(static_cast<std::uint64_t>(n), now);
  return kAgain;
}

}  // namespace zq::alsa
