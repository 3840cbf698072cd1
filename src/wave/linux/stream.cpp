#include "wave/linux/stream.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "wave/linux/alsa_pcm.h"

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
      held_(format.capture ? kHeldBytes : 0) {
  returned_.reserve(kMostInFlight);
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
  return s->format_.capture == capture ? s : nullptr;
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
    s.Push(header);
    if (capture && s.started_) {
      s.FillFromHeld();
    }
    s.news_ = true;  // to go to the backend at the thread's next look
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Stream::Start(const void* stream) {
  return WithStream(stream, true, [](Stream& s) {
    s.started_ = true;
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Stream::Stop(const void* stream) {
  return WithStream(stream, true, [](Stream& s) {
    s.started_ = false;
    s.heldBytes_ = 0;
    // The buffer being filled is handed back with what it holds; empty ones stay queued.
    if (s.head_ != nullptr && s.head_->dwBytesRecorded > 0) {
      s.Done(s.PopFront());
    }
    s.wake_.notify_all();
    return MMSYSERR_NOERROR;
  });
}

MMRESULT Stream::Reset(const void* stream, bool capture) {
  return WithStream(stream, capture, [](Stream& s) {
    while (s.head_ != nullptr) {
      s.Done(s.PopFront());
    }
    s.inFlight_ = 0;
    s.partial_ = 0;
    s.heldBytes_ = 0;
    s.started_ = false;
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
    if (s->head_ != nullptr) {
      return WAVERR_STILLPLAYING;
    }
    const auto wait = s->closing_ ? Clock::duration::zero() : Clock::duration(kCloseWait);
    s->closing_ = true;
    s->wake_.notify_all();
    if (!s->wake_.wait_for(held, wait, [s] { return s->ended_; })) {
      return MMSYSERR_ERROR;  // may be tried again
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

std::uint32_t Stream::QueuedMicroseconds(const void* stream) {
  Stream* s = Find(stream, false);
  if (s == nullptr) {
    return 0;
  }
  const std::scoped_lock guard(s->lock_);
  // The thread looks at most once a period, so a header may go back up to a period late.
  const std::uint64_t frames =
      s->cycleFrames_ + alsa::FramesIn(kPeriod, s->format_.rate) + 640 / s->format_.frameBytes;
  return static_cast<std::uint32_t>(frames * 1'000'000 / s->format_.rate);
}

// ---- What the backend calls -----------------------------------------------------------------

std::size_t Stream::Take(std::byte* into, std::size_t most) {
  const std::scoped_lock guard(lock_);
  if (reopening_) {
    return 0;  // a server being opened again starts from what the lost clock has not played
  }
  std::size_t copied = 0;
  WAVEHDR* header = head_;
  for (std::size_t i = 0; header != nullptr && i < inFlight_; ++i) {
    header = header->lpNext;
  }
  const bool idle = inFlight_ == 0;
  most -= most % format_.frameBytes;
  while (header != nullptr && copied < most && inFlight_ < kMostInFlight) {
    const DWORD length = Length(header);
    const std::size_t n = std::min<std::size_t>(length - partial_, most - copied);
    std::memcpy(into + copied, header->lpData + partial_, n);
    copied += n;
    partial_ += static_cast<DWORD>(n);
    if (partial_ == length) {
      ends_[inFlight_++] = taken_ + copied / format_.frameBytes;
      partial_ = 0;
      header = header->lpNext;
    }
  }
  if (copied > 0) {
    taken_ += copied / format_.frameBytes;
    if (idle) {
      wake_.notify_all();  // the thread waits for a first header to be due
    }
  }
  return copied;
}

void Stream::Recorded(const std::byte* from, std::size_t bytes) {
  const std::scoped_lock guard(lock_);
  if (!started_) {
    return;  // recorded while stopped: not the host's
  }
  const bool filled = Fill(from, bytes);
  // What no queued buffer has room for now waits for the next one queued, as it would in the
  // server: a burst larger than the buffers queued (a source's first delivery) loses nothing.
  const std::size_t kept = std::min(bytes, held_.size() - heldBytes_);
  std::memcpy(held_.data() + heldBytes_, from, kept);
  heldBytes_ += kept;
  if (filled) {
    wake_.notify_all();
  }
}

bool Stream::Fill(const std::byte*& from, std::size_t& bytes) {
  bool filled = false;
  while (bytes > 0 && head_ != nullptr) {
    WAVEHDR* header = head_;
    const DWORD length = Length(header);
    const std::size_t n = std::min<std::size_t>(length - header->dwBytesRecorded, bytes);
    std::memcpy(header->lpData + header->dwBytesRecorded, from, n);
    header->dwBytesRecorded += static_cast<DWORD>(n);
    from += n;
    bytes -= n;
    if (header->dwBytesRecorded == length) {
      Done(PopFront());
      filled = true;
    }
  }
  return filled;
}

void Stream::FillFromHeld() {
  const std::byte* from = held_.data();
  std::size_t bytes = heldBytes_;
  if (bytes == 0 || !Fill(from, bytes)) {
    return;
  }
  std::memmove(held_.data(), from, bytes);
  heldBytes_ = bytes;
  wake_.notify_all();
}

void Stream::Wake() {
  {
    const std::scoped_lock guard(lock_);
    news_ = true;
  }
  wake_.notify_all();
}

// ---- The queue ---------------------------------------------------------------------------

void Stream::Push(WAVEHDR* header) {
  header->lpNext = nullptr;
  if (tail_ == nullptr) {
    head_ = header;
  } else {
    tail_->lpNext = header;
  }
  tail_ = header;
}

WAVEHDR* Stream::PopFront() {
  WAVEHDR* header = head_;
  head_ = header->lpNext;
  if (head_ == nullptr) {
    tail_ = nullptr;
  }
  header->lpNext = nullptr;
  return header;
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
  const std::uint64_t taken = taken_;
  std::uint64_t played = played_;
  Position where;
  if (lost_) {
    // By the steady clock from the loss, without a stop: a header queued again late counts as
    // played up to now, so the host's time goes on while the server is away.
    played = lostFrom_ + alsa::FramesIn(now - lostAt_, format_.rate);
  } else if (backend_->Where(where)) {
    played = base_ + where.frames;
    if (where.moving && now > where.at) {
      played += alsa::FramesIn(now - where.at, format_.rate);
    }
  }
  played_ = std::max(played_, std::min(played, taken));
  return played_;
}

Clock::time_point Stream::Complete(Clock::time_point now) {
  const std::uint64_t played = Played(now);
  while (inFlight_ > 0 && ends_[0] <= played) {
    Done(PopFront());
    std::move(ends_.begin() + 1, ends_.begin() + static_cast<std::ptrdiff_t>(inFlight_),
              ends_.begin());
    --inFlight_;
  }
  if (inFlight_ == 0) {
    return Clock::time_point::max();
  }
  // The next header is due when the position reaches its end at the stream's rate; a late
  // server is looked at again a period on.
  const auto due = now + std::chrono::duration_cast<Clock::duration>(
                             alsa::DurationOf(ends_[0] - played, format_.rate));
  return std::max(due, lastLook_ + kPeriod);
}

void Stream::TakeAll() {
  // The bytes go nowhere; a scratch block on the stack takes them a piece at a time.
  std::array<std::byte, 1024> sink{};
  while (Take(sink.data(), sink.size()) > 0) {
  }
}

void Stream::Lose(Clock::time_point now) {
  alsa::Say(std::string("zqsound: ") + (format_.capture ? "capture" : "playback") + " on " +
            backend_->Name() + " lost; opened again when it is back");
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
  {
    const std::scoped_lock guard(lock_);
    reopening_ = true;
  }
  std::unique_ptr<Backend> backend = make(format_, *this);
  const bool opened = backend != nullptr && backend->Open(now + kReopenWait) == MMSYSERR_NOERROR;
  if (!opened) {
    backend.reset();  // without lock_: its threads may be waiting for it in Take
    const std::scoped_lock guard(lock_);
    reopening_ = false;
    return false;
  }
  if (format_.capture) {
    backend->Run(run);
  }
  const std::scoped_lock guard(lock_);
  reopening_ = false;
  if (!format_.capture) {
    // What the clock played while the server opened goes back; the rest went nowhere, and goes
    // to the new server from its first byte, as at an open. (Handed back at once, a device's
    // queue of blocks would be taken from the host's ring ahead of time, and the ring would
    // run dry a queue's length after the sound came back.)
    Complete(Clock::now());
    inFlight_ = 0;
    partial_ = 0;
    base_ = taken_;
    played_ = base_;  // what went nowhere counts as played: a loss again resumes from here
  }
  backend_ = std::move(backend);
  lost_ = false;
  cycleFrames_ = backend_->CycleFrames();
  return true;
}

void Stream::Run(Maker make) {
  pthread_setname_np(pthread_self(), format_.capture ? "zqsound-in" : "zqsound-out");
  alsa::AskRealTime();
  std::unique_ptr<Backend> backend = make(format_, *this);
  const MMRESULT result =
      backend == nullptr ? MMSYSERR_NODRIVER : backend->Open(Clock::now() + kOpenWait);
  std::unique_lock held(lock_);
  if (result == MMSYSERR_NOERROR) {
    backend_ = std::move(backend);
    cycleFrames_ = backend_->CycleFrames();
  }
  if (abandoned_) {
    held.unlock();
    {
      const std::scoped_lock guard(g_registryLock);
      g_registry.erase(this);
    }
    delete this;
    return;
  }
  openResult_ = result;
  opening_ = false;
  wake_.notify_all();
  if (result != MMSYSERR_NOERROR) {
    return;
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
    lastLook_ = now;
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
    if (lost_ && !format_.capture) {
      TakeAll();
    }
    held.lock();
    if (!returned_.empty()) {
      continue;
    }
    Clock::time_point next = format_.capture ? Clock::time_point::max() : Complete(now);
    if (!returned_.empty()) {
      continue;
    }
    if (lost_) {
      next = std::min(next, nextReopen_);
    }
    if (format_.capture && !lost_ && started_ && head_ != nullptr) {
      // A backend that records by being asked is asked again once the buffer being filled
      // should be full, and no sooner than a period on.
      const DWORD missing = Length(head_) - head_->dwBytesRecorded;
      const auto full = std::chrono::duration_cast<Clock::duration>(
          alsa::DurationOf(missing / format_.frameBytes, format_.rate));
      next = std::min(next, now + std::max<Clock::duration>(full, kPeriod));
    }
    if (closing_ || news_ || flushPending_ || (!lost_ && started_ != running)) {
      continue;
    }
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
