#include "wave/alsa/alsa_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "frame/frame.h"

namespace zq::alsa {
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

// The PCM formats a wave format record can name, as ALSA calls them.
bool AlsaFormat(const WAVEFORMATEX& f, snd_pcm_format_t& format) {
  if (f.wFormatTag != WAVE_FORMAT_PCM || f.nChannels == 0 || f.nSamplesPerSec == 0) {
    return false;
  }
  switch (f.wBitsPerSample) {
    case 8:
      format = SND_PCM_FORMAT_U8;
      break;
    case 16:
      format = SND_PCM_FORMAT_S16_LE;
      break;
    case 24:
      format = SND_PCM_FORMAT_S24_3LE;
      break;
    case 32:
      format = SND_PCM_FORMAT_S32_LE;
      break;
    default:
      return false;
  }
  // A frame wider than the streams' blocks could never be played or recorded from one: each
  // block would complete at once, empty, and the stream would spin.
  return f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 && f.nBlockAlign <= kBlockBytes;
}

// What a failed snd_pcm_open means to a wave services caller.
MMRESULT OpenError(int error) {
  switch (-error) {
    case EBUSY:
      return MMSYSERR_ALLOCATED;
    case ENOMEM:
      return MMSYSERR_NOMEM;
    default:
      return MMSYSERR_BADDEVICEID;  // no such device, or none that can be opened
  }
}

// Exactly the format asked for, one period per block of the caller's size (640 bytes), and a
// start as soon as the first block is there.
bool Configure(snd_pcm_t* pcm, const WAVEFORMATEX& f, snd_pcm_format_t format) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = f.nSamplesPerSec;
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(1, 640 / f.nBlockAlign);
  snd_pcm_uframes_t buffer = period * 4;
  if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, format) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw, f.nChannels) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0) {
    return false;
  }
  int dir = 0;
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (snd_pcm_hw_params(pcm, hw) < 0) {
    return false;
  }
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm, sw) == 0) {
    snd_pcm_sw_params_set_start_threshold(pcm, sw, 1);
    snd_pcm_sw_params(pcm, sw);
  }
  return snd_pcm_prepare(pcm) == 0;
}

}  // namespace

AlsaStream::AlsaStream(bool capture, snd_pcm_t* pcm, unsigned frameBytes, unsigned rate,
                       DWORD_PTR callback, DWORD_PTR instance)
    : capture_(capture),
      pcm_(pcm),
      frameBytes_(frameBytes),
      rate_(rate),
      callback_(callback),
      instance_(instance),
      scratch_(kScratchBytes / frameBytes * frameBytes) {
  returned_.reserve(64);
}

AlsaStream::~AlsaStream() { snd_pcm_close(pcm_); }

MMRESULT AlsaStream::Open(bool capture, const WAVEFORMATEX* format, DWORD_PTR callback,
                          DWORD_PTR instance, AlsaStream** stream) {
  snd_pcm_format_t alsaFormat{};
  if (format == nullptr || stream == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  if (!AlsaFormat(*format, alsaFormat)) {
    return WAVERR_BADFORMAT;
  }
  snd_pcm_t* pcm = nullptr;
  const int opened =
      snd_pcm_open(&pcm, "default", capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
  if (opened < 0) {
    return OpenError(opened);
  }
  if (!Configure(pcm, *format, alsaFormat)) {
    snd_pcm_close(pcm);
    return WAVERR_BADFORMAT;
  }
  auto* s =
      new AlsaStream(capture, pcm, format->nBlockAlign, format->nSamplesPerSec, callback, instance);
  {
    const std::scoped_lock guard(g_registryLock);
    g_registry.insert(s);
  }
  *stream = s;
  s->thread_ = std::thread([s] { s->Run(); });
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
    const std::scoped_lock guard(s->lock_);
    if (s->head_ != nullptr) {
      return WAVERR_STILLPLAYING;
    }
    s->closing_ = true;
    s->wake_.notify_all();
  }
  {
    const std::scoped_lock guard(g_registryLock);
    g_registry.erase(s);
  }
  s->thread_.join();  // delivers what is still to be returned, then the close message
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
  if (!capture_ && written_ > 0) {
    // The oldest written block leaves ALSA's share of the queue.
    std::rotate(dueFrames_.begin(), dueFrames_.begin() + 1, dueFrames_.end());
    --written_;
  }
  return header;
}

void AlsaStream::Complete(WAVEHDR* header) {
  SetFlags(header, WHDR_DONE, WHDR_INQUEUE);
  returned_.push_back(header);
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

AlsaStream::Clock::time_point AlsaStream::Due(std::uint64_t frames) const {
  return clockStart_ + std::chrono::nanoseconds(frames * 1'000'000'000ULL / rate_);
}

void AlsaStream::StartClockIfStopped() {
  if (!clockRunning_) {
    clockRunning_ = true;
    clockStart_ = Clock::now();
    clockFrames_ = 0;
  }
}

void AlsaStream::Recover(snd_pcm_sframes_t error) {
  // An underrun or overrun (or a suspend) is recovered; the stream goes on.
  if (snd_pcm_recover(pcm_, static_cast<int>(error), 1) < 0) {
    snd_pcm_prepare(pcm_);
  }
}

void AlsaStream::Run() {
  std::unique_lock held(lock_);
  for (;;) {
    if (dropPending_ || seenGeneration_ != generation_) {
      dropPending_ = false;
      seenGeneration_ = generation_;
      written_ = 0;
      clockRunning_ = false;
      held.unlock();
      snd_pcm_drop(pcm_);
      snd_pcm_prepare(pcm_);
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
    if (capture_) {
      RecordStep(held);
    } else {
      PlayStep(held);
    }
  }
  held.unlock();
  if (!capture_) {
    snd_pcm_drain(pcm_);
  }
  Deliver(capture_ ? WIM_CLOSE : WOM_CLOSE, nullptr);
}

// Copies the header's bytes to ALSA piece by piece through the scratch buffer. False when a
// reset took the header back meanwhile.
bool AlsaStream::WriteHeader(std::unique_lock<std::mutex>& held, WAVEHDR* header,
                             std::uint64_t generation) {
  const DWORD length = header->dwBufferLength / frameBytes_ * frameBytes_;
  for (DWORD offset = 0; offset < length;) {
    if (generation != generation_) {
      return false;
    }
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(length - offset, scratch_.size()));
    std::memcpy(scratch_.data(), header->lpData + offset, piece);
    held.unlock();
    snd_pcm_uframes_t frames = piece / frameBytes_;
    const std::byte* at = scratch_.data();
    while (frames > 0) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, at, frames);
      if (n < 0) {
        Recover(n);
        continue;
      }
      frames -= static_cast<snd_pcm_uframes_t>(n);
      at += static_cast<std::size_t>(n) * frameBytes_;
    }
    held.lock();
    offset += piece;
  }
  return generation == generation_;
}

// Playback: ALSA is kept kAheadBlocks blocks ahead; a block is done once its last frame is due
// by the clock, which starts with the first block written after the queue ran dry.
void AlsaStream::PlayStep(std::unique_lock<std::mutex>& held) {
  // Write what is queued and not yet written, up to kAheadBlocks.
  std::size_t index = 0;
  WAVEHDR* header = head_;
  for (; header != nullptr && index < written_; ++index) {
    header = header->lpNext;
  }
  if (header != nullptr && written_ < kAheadBlocks) {
    const std::uint64_t generation = generation_;
    StartClockIfStopped();
    if (WriteHeader(held, header, generation)) {
      clockFrames_ += header->dwBufferLength / frameBytes_;
      dueFrames_[written_++] = clockFrames_;
    }
    return;
  }
  if (written_ == 0) {
    clockRunning_ = false;  // ran dry: the next block starts the clock again
    wake_.wait(held);
    return;
  }
  const Clock::time_point due = Due(dueFrames_[0]);
  if (Clock::now() < due) {
    wake_.wait_until(held, due);
    return;
  }
  Complete(PopFront());
}

// Capture: fills the oldest queued buffer from ALSA; it is handed back once full and once its
// last frame was due to be recorded by the clock.
void AlsaStream::RecordStep(std::unique_lock<std::mutex>& held) {
  if (!started_ || head_ == nullptr) {
    wake_.wait(held);
    return;
  }
  WAVEHDR* header = head_;
  const DWORD length = header->dwBufferLength / frameBytes_ * frameBytes_;
  if (header->dwBytesRecorded >= length) {
    const Clock::time_point due = Due(clockFrames_);
    if (Clock::now() < due) {
      wake_.wait_until(held, due);
      return;
    }
    Complete(PopFront());
    return;
  }
  const std::uint64_t generation = generation_;
  StartClockIfStopped();
  const auto want = static_cast<snd_pcm_uframes_t>(
      std::min<std::size_t>(length - header->dwBytesRecorded, scratch_.size()) / frameBytes_);
  held.unlock();
  const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, scratch_.data(), want);
  if (n < 0) {
    Recover(n);
  }
  held.lock();
  if (n <= 0 || generation != generation_ || head_ != header) {
    return;  // nothing read, or the buffer was taken back meanwhile
  }
  const auto bytes = static_cast<DWORD>(n) * frameBytes_;
  std::memcpy(header->lpData + header->dwBytesRecorded, scratch_.data(), bytes);
  header->dwBytesRecorded += bytes;
  clockFrames_ += static_cast<std::uint64_t>(n);
}

}  // namespace zq::alsa
