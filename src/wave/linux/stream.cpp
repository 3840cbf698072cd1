#include "wave/linux/stream.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "wave/linux/alsa_pcm.h"
#include "wave/linux/verbose.h"

namespace zq::lx {
namespace {

// The streams alive now, so that a stale or foreign handle is answered, not followed.
std::mutex g_registryLock;
std::set<const void*> g_registry;

void SetFlags(WAVEHDR* header, DWORD set, DWORD clear) {
  std::atomic_ref<DWORD> flags(header->dwFlags);
  flags.store((flags.load(std::memory_order_relaxed) & ~clear) | set, std::memory_order_release);
}

DWORD Flags(WAVEHDR* header) {
  return std::atomic_ref<DWORD>(header->dwFlags).load(std::memory_order_acquire);
}

}  // namespace

Stream::Stream(const Format& format, DWORD_PTR callback, DWORD_PTR instance)
    : format_(format),
      callback_(callback),
      instance_(instance),
      recorded_(format.capture ? kHeldBytes : 0) {
  returned_.reserve(Handover::kSlots);
}

Stream::~Stream() = default;

MMRESULT Stream::Open(Maker make, const Format& format, DWORD_PTR callback, DWORD_PTR instance,
                      Stream** stream) {
  Stream* s = nullptr;
  bool registered = false;
  try {
    s = new Stream(format, callback, instance);
    {
      const std::scoped_lock guard(g_registryLock);
      g_registry.insert(s);
      registered = true;
    }
    s->thread_ = std::thread([s, make] { s->Run(make); });
  } catch (...) {
    if (registered) {
      const std::scoped_lock guard(g_registryLock);
      g_registry.erase(s);
    }
    delete s;
    return MMSYSERR_NOMEM;
  }
  // The thread opens the backend, which answers by its deadline; this wait is only the last
  // guard against one that does not.
  MMRESULT result = MMSYSERR_NOERROR;
  {
    std::unique_lock held(s->lock_);
    if (!s->wake_.wait_for(held, kOpenWait + kCloseWait, [s] { return !s->opening_; })) {
      {
        const std::scoped_lock guard(g_registryLock);
        g_registry.erase(s);  // no caller will ever name it
      }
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
    s->thread_.join();
    delete s;
    return result;
  }
  *stream = s;
  s->Deliver(format.capture ? WIM_OPEN : WOM_OPEN, nullptr);
  return MMSYSERR_NOERROR;
}

bool Stream::Owns(const void* stream) {
  const std::scoped_lock guard(g_registryLock);
  return g_registry.count(stream) != 0;
}

Stream* Stream::Find(const void* stream, bool capture) {
  const std::scoped_lock guard(g_registryLock);
  if (g_registry.count(stream) == 0) {
    return nullptr;
  }
  auto* s = static_cast<Stream*>(const_cast<void*>(stream));
  if (s->format_.capture != capture) {
    return nullptr;
  }
  ++s->users_;
  return s;
}

void Stream::Release() {
  const std::scoped_lock guard(g_registryLock);
  --users_;
}

MMRESULT Stream::Prepare(const void* stream, bool capture, WAVEHDR* header, UINT size) {
  return WithStream(stream, capture, [&](Stream& /*s*/) {
    if (header == nullptr || size < sizeof(WAVEHDR) || header->lpData == nullptr) {
      return MMSYSERR_INVALPARAM;
    }
    SetFlags(header, WHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Stream::Unprepare(const void* stream, bool capture, WAVEHDR* header, UINT size) {
  return WithStream(stream, capture, [&](Stream& /*s*/) {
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

MMRESULT Stream::Queue(const void* stream, bool capture, WAVEHDR* header, UINT size) {
  return WithStream(stream, capture, [&](Stream& s) {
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
    header->lpNext = nullptr;
    if (s.waitingTail_ == nullptr) {
      s.waiting_ = header;
    } else {
      s.waitingTail_->lpNext = header;
    }
    s.waitingTail_ = header;
    if (capture) {
      s.Collect();  // what waits for a buffer goes into it now
    } else {
      s.Send();
    }
    s.news_ = true;  // to go to the backend at the thread's next look
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Stream::Start(const void* stream) {
  return WithStream(stream, true, [](Stream& s) {
    if (!s.started_) {
      s.started_ = true;
      s.recorded_.Run(true);
    }
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Stream::Stop(const void* stream) {
  return WithStream(stream, true, [](Stream& s) {
    s.Collect();
    s.started_ = false;
    s.recorded_.Run(false);
    // The buffer being filled is handed back with what it holds; empty ones stay queued.
    if (s.waiting_ != nullptr && s.waiting_->dwBytesRecorded > 0) {
      s.Done(s.PopWaiting());
    }
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Stream::Reset(const void* stream, bool capture) {
  return WithStream(stream, capture, [capture](Stream& s) {
    if (capture) {
      s.Collect();  // the buffers go back with what was recorded into them
      s.started_ = false;
      s.recorded_.Run(false);
    } else {
      const Handover::Exclusive inside(s.handover_);
      inside.FinishAll();
    }
    while (s.handover_.Finished() > 0) {
      s.Done(s.handover_.Return());
    }
    while (s.waiting_ != nullptr) {
      s.Done(s.PopWaiting());
    }
    s.flushPending_ = true;
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Stream::Close(const void* stream, bool capture) {
  Stream* s = Find(stream, capture);
  if (s == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  {
    std::unique_lock held(s->lock_);
    if (s->Queued()) {
      held.unlock();
      s->Release();
      return WAVERR_STILLPLAYING;
    }
    const auto wait = s->closing_ ? Clock::duration::zero() : Clock::duration(kCloseWait);
    s->closing_ = true;
    s->wake_.notify_all();
    if (!s->wake_.wait_for(held, wait, [s] { return s->ended_; })) {
      held.unlock();
      s->Release();
      return MMSYSERR_ERROR;  // may be tried again
    }
  }
  {
    // One close frees the stream: the first to take it off the registry, once every other call
    // working on it has left. The others find it gone.
    std::unique_lock guard(g_registryLock);
    if (g_registry.erase(s) == 0) {
      --s->users_;
      return MMSYSERR_INVALHANDLE;
    }
    while (s->users_ > 1) {
      guard.unlock();
      std::this_thread::yield();
      guard.lock();
    }
  }
  s->thread_.join();
  delete s;
  return MMSYSERR_NOERROR;
}

std::uint32_t Stream::QueuedMicroseconds(const void* stream) {
  return static_cast<const Stream*>(stream)->queuedUs_.load(std::memory_order_acquire);
}

// ---- What the backend calls -----------------------------------------------------------------

std::size_t Stream::Take(std::byte* into, std::size_t most) {
  return handover_.Take(into, most - most % format_.frameBytes, format_.frameBytes);
}

void Stream::Recorded(const std::byte* from, std::size_t bytes) { recorded_.Write(from, bytes); }

void Stream::Wake() {
  {
    const std::scoped_lock guard(lock_);
    news_ = true;
  }
  wake_.notify_all();
}

// ---- The queue ---------------------------------------------------------------------------

WAVEHDR* Stream::PopWaiting() {
  WAVEHDR* header = waiting_;
  waiting_ = header->lpNext;
  if (waiting_ == nullptr) {
    waitingTail_ = nullptr;
  }
  header->lpNext = nullptr;
  return header;
}

void Stream::Send() {
  while (waiting_ != nullptr && !handover_.Full()) {
    WAVEHDR* header = PopWaiting();
    handover_.Push(header, Length(header));
  }
}

void Stream::Done(WAVEHDR* header) {
  SetFlags(header, WHDR_DONE, WHDR_INQUEUE);
  returned_.push_back(header);
}

DWORD Stream::Length(const WAVEHDR* header) const {
  return header->dwBufferLength / format_.frameBytes * format_.frameBytes;
}

void Stream::Deliver(UINT message, WAVEHDR* header) {
  if (callback_ == 0) {
    return;
  }
  using Proc = void (*)(void*, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
  reinterpret_cast<Proc>(callback_)(this, message, instance_, reinterpret_cast<DWORD_PTR>(header),
                                    0);
}

void Stream::DeliverReturned(std::unique_lock<std::mutex>& held) {
  // In order, one at a time, without the lock: the handler may queue again from inside.
  std::size_t next = 0;
  while (next < returned_.size()) {
    WAVEHDR* header = returned_[next++];
    held.unlock();
    Deliver(format_.capture ? WIM_DATA : WOM_DONE, header);
    held.lock();
  }
  returned_.clear();
}

// ---- The thread ----------------------------------------------------------------------------

std::uint64_t Stream::Played(Clock::time_point now) {
  std::uint64_t played = played_;
  Position where;
  if (lost_) {
    // By the steady clock from the loss, without a stop: a header queued again late counts as
    // played up to now, so the host's time goes on while the server is away.
    played = lostFrom_ + alsa::FramesIn(now - lostAt_, format_.rate);
  } else if (const bool known = backend_->Where(where); known && where.stalled) {
    // A server that stopped asking: by the steady clock from there, as while it is away.
    if (!stalled_) {
      stalled_ = true;
      stalledFrom_ = played_;
      stalledAt_ = now;
      Verbose("playback on %s: the server stopped asking; what is queued goes nowhere",
              backend_->Name());
    }
    played = stalledFrom_ + alsa::FramesIn(now - stalledAt_, format_.rate);
  } else if (known) {
    if (stalled_) {
      stalled_ = false;
      Verbose("playback on %s: the server asks again", backend_->Name());
    }
    played = base_ + where.frames;
    if (where.moving && now > where.at) {
      played += alsa::FramesIn(now - where.at, format_.rate);
    }
  }
  // Never past what the backend has taken: a position carried on by the clock stops where the
  // audio does.
  played_ = std::max(played_, std::min(played, handover_.Frames()));
  return played_;
}

Clock::time_point Stream::Complete(Clock::time_point now) {
  const std::uint64_t played = Played(now);
  while (handover_.Finished() > 0 && handover_.Oldest().end <= played) {
    Done(handover_.Return());
  }
  Send();
  if (handover_.Outstanding() == 0) {
    return Clock::time_point::max();
  }
  // The oldest header is due when the position reaches its end at the stream's rate: no sooner
  // than that, if it is not yet taken whole (it will end no sooner than where it began and its
  // length). What moves it to the server meanwhile is the server's asking, or the backend's
  // own pumps (NextPump).
  const std::uint64_t end = handover_.EndOfOldest(format_.frameBytes);
  return now + std::chrono::duration_cast<Clock::duration>(
                   alsa::DurationOf(end - std::min(end, played), format_.rate));
}

void Stream::Collect() {
  if (!started_) {
    return;
  }
  // Every byte once, in order, into the oldest buffer first; a full one goes back.
  while (waiting_ != nullptr && recorded_.Held() > 0) {
    WAVEHDR* header = waiting_;
    const DWORD length = Length(header);
    header->dwBytesRecorded += static_cast<DWORD>(
        recorded_.Read(reinterpret_cast<std::byte*>(header->lpData) + header->dwBytesRecorded,
                       length - header->dwBytesRecorded));
    if (header->dwBytesRecorded < length) {
      break;
    }
    Done(PopWaiting());
  }
}

std::uint64_t Stream::TakeAll() {
  // The bytes go nowhere; a scratch block on the stack takes them a piece at a time.
  std::array<std::byte, 1024> sink{};
  std::uint64_t frames = 0;
  for (std::size_t n = 0; (n = Take(sink.data(), sink.size())) > 0;) {
    frames += n / format_.frameBytes;
  }
  return frames;
}

void Stream::FollowCycle() {
  const std::uint32_t cycle = backend_->CycleFrames();
  if (cycle == cycleFrames_ && queuedUs_.load(std::memory_order_relaxed) != 0) {
    return;
  }
  cycleFrames_ = cycle;
  // A header goes back at the first look after it is due: where blocks are no longer than a
  // period the looks are a period apart, and it may go back that late; where they are longer
  // each is looked at when due, as late as the thread wakes.
  const std::uint64_t block = 640 / format_.frameBytes;
  const auto late = alsa::DurationOf(block, format_.rate) <= kPeriod
                        ? std::chrono::duration_cast<std::chrono::nanoseconds>(kPeriod)
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(kLate);
  const std::uint64_t frames = cycleFrames_ + alsa::FramesIn(late, format_.rate) + block;
  const auto queuedUs = static_cast<std::uint32_t>(frames * 1'000'000 / format_.rate);
  queuedUs_.store(queuedUs, std::memory_order_release);
  // A graph that resamples asks a frame more or less from one cycle to the next: said once it
  // moves by more than an eighth.
  const std::uint32_t said = saidCycle_;
  if (said != 0 && cycle <= said + said / 8 && cycle + said / 8 >= said) {
    return;
  }
  saidCycle_ = cycle;
  if (format_.capture) {
    Verbose("capture on %s: the server's cycle is %u frames (%.1f ms)", backend_->Name(), cycle,
            1000.0 * cycle / format_.rate);
  } else {
    Verbose(
        "playback on %s: the server's cycle is %u frames (%.1f ms); the device needs %.1f ms "
        "queued",
        backend_->Name(), cycle, 1000.0 * cycle / format_.rate, queuedUs / 1000.0);
  }
}

void Stream::Lose(Clock::time_point now) {
  alsa::Say(std::string("zqsound: ") + Direction() + " on " + backend_->Name() +
            " lost; opened again when it is back");
  Verbose("%s on %s: lost; opened again when it is back", Direction(), backend_->Name());
  // Ended without lock_: its threads may be waiting for it in Take or Recorded.
  backend_.reset();
  const std::scoped_lock guard(lock_);
  lost_ = true;
  lostFrom_ = played_;
  lostAt_ = now;
  nextReopen_ = now + kReopenEvery;
}

bool Stream::TryReopen(Maker make, Clock::time_point now, bool run) {
  nextReopen_ = now + kReopenEvery;
  if (!format_.capture) {
    // A server being opened again takes nothing yet: it starts from what the lost clock has
    // not played, which is known once it is open.
    const Handover::Exclusive inside(handover_);
    inside.Pause(true);
  }
  std::unique_ptr<Backend> backend = make(format_, *this);
  const bool opened = backend != nullptr && backend->Open(now + kReopenWait) == MMSYSERR_NOERROR;
  if (!opened) {
    backend.reset();  // its threads are ended before the lost clock takes again
    if (!format_.capture) {
      const Handover::Exclusive inside(handover_);
      inside.Pause(false);
    }
    return false;
  }
  if (format_.capture) {
    backend->Run(run);
  }
  const std::scoped_lock guard(lock_);
  if (!format_.capture) {
    // What the clock played while the server opened goes back; the rest went nowhere, and goes
    // to the new server from its first byte, as at an open. (Handed back at once, a device's
    // queue of blocks would be taken from the host's ring ahead of time, and the ring would
    // run dry a queue's length after the sound came back.)
    Complete(Clock::now());
    const Handover::Exclusive inside(handover_);
    inside.Untake();
    base_ = handover_.Frames();
    played_ = base_;  // what went nowhere counts as played: a loss again resumes from here
    inside.Pause(false);
  }
  backend_ = std::move(backend);
  lost_ = false;
  stalled_ = false;
  Verbose("%s on %s: opened again", Direction(), backend_->Name());
  FollowCycle();
  return true;
}

void Stream::EndAbandoned(std::unique_ptr<Backend> backend) {
  // The backend's threads may be in Take or Recorded until it has ended.
  backend.reset();
  backend_.reset();
  delete this;
}

void Stream::Run(Maker make) {
  pthread_setname_np(pthread_self(), format_.capture ? "zqsound-in" : "zqsound-out");
  alsa::AskRealTime();
  std::unique_ptr<Backend> backend = make(format_, *this);
  const MMRESULT result =
      backend == nullptr ? MMSYSERR_NODRIVER : backend->Open(Clock::now() + kOpenWait);
  std::unique_lock held(lock_);
  if (abandoned_) {
    held.unlock();
    EndAbandoned(std::move(backend));
    return;
  }
  if (result == MMSYSERR_NOERROR) {
    backend_ = std::move(backend);
    FollowCycle();
  }
  openResult_ = result;
  opening_ = false;
  wake_.notify_all();
  if (result != MMSYSERR_NOERROR) {
    return;  // the caller joins this thread, and the backend has ended with it
  }
  bool running = false;  // capture: as the backend was last told
  for (;;) {
    if (!returned_.empty()) {
      DeliverReturned(held);
      continue;
    }
    if (closing_) {
      break;
    }
    const Clock::time_point now = Clock::now();
    // A look the host's calls brought forward does not move the next timed one.
    if (now >= nextLook_) {
      lastTimedLook_ = now;
    }
    news_ = false;
    const bool flush = flushPending_;
    flushPending_ = false;
    const bool run = started_;
    held.unlock();
    // The backend is called with lock_ dropped: it calls Take and Recorded from inside.
    if (lost_ && now >= nextReopen_ && TryReopen(make, now, run)) {
      running = run;
    }
    if (!lost_) {
      if (flush) {
        backend_->Flush();
      }
      if (format_.capture && run != running) {
        backend_->Run(run);
        running = run;
      }
      backend_->Pump();
      if (backend_->Lost()) {
        Lose(now);
      }
    }
    if ((lost_ || stalled_) && !format_.capture) {
      const std::uint64_t dropped = TakeAll();
      if (!lost_) {
        // Frames the server never took count as read by it: its position goes on from there.
        const std::scoped_lock guard(lock_);
        base_ += dropped;
      }
    }
    held.lock();
    if (!lost_) {
      FollowCycle();
    }
    Clock::time_point next = Clock::time_point::max();
    if (format_.capture) {
      Collect();
      if (!lost_ && started_ && waiting_ != nullptr) {
        // The buffers fill as the server records: looked at again once the oldest should be
        // full, and no sooner than a period on.
        const DWORD missing = Length(waiting_) - waiting_->dwBytesRecorded;
        const auto full = std::chrono::duration_cast<Clock::duration>(
            alsa::DurationOf(missing / format_.frameBytes, format_.rate));
        next = now + std::max<Clock::duration>(full, kPeriod);
      }
    } else {
      next = Complete(now);
      if (!lost_) {
        next = std::min(next, backend_->NextPump(now));
      }
      // No more than once a period (a late server is looked at again a period on).
      if (next != Clock::time_point::max()) {
        next = std::max(next, lastTimedLook_ + kPeriod);
      }
    }
    if (!returned_.empty()) {
      continue;
    }
    if (lost_) {
      next = std::min(next, nextReopen_);
    }
    if (closing_ || news_ || flushPending_ || (!lost_ && started_ != running)) {
      continue;
    }
    nextLook_ = next;
    if (next == Clock::time_point::max()) {
      wake_.wait(held);
    } else {
      wake_.wait_until(held, next);
    }
  }
  held.unlock();
  backend_.reset();
  Deliver(format_.capture ? WIM_CLOSE : WOM_CLOSE, nullptr);
  held.lock();
  ended_ = true;
  wake_.notify_all();
}

}  // namespace zq::lx
