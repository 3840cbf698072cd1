#include "wave/linux/alsa_pcm.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "wave/linux/verbose.h"

namespace zq::alsa {
namespace {

constexpr unsigned kBlockBytes = 640;
constexpr unsigned kHoldMs = 50;
constexpr unsigned kPeriodMs = 10;
constexpr snd_pcm_uframes_t kMostCycleFrames = 2048;  // PipeWire's largest quantum by default
constexpr snd_pcm_uframes_t kGraphRate = 48000;       // a desktop graph's rate
constexpr int kRealTimePriority = 10;                 // below a sound server's own threads

// What a failed snd_pcm_open means to a wave services caller.
MMRESULT OpenError(int error) {
  switch (-error) {
    case EBUSY:
    case EAGAIN:
      return MMSYSERR_ALLOCATED;
    case ENOMEM:
      return MMSYSERR_NOMEM;
    default:
      return MMSYSERR_BADDEVICEID;  // no such device, or none that can be opened
  }
}

// Exactly the format asked for and a start as soon as the first frame is there. A device that
// keeps time gets a period of 10 ms (or a block, where a block is longer) and room for what it
// may hold; one that does not gets four periods of a block, as it never fills.
bool Configure(snd_pcm_t* pcm, bool capture, snd_pcm_format_t format, const PcmShape& shape,
               bool paced, OpenPcm& opened) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t period = paced ? shape.periodFrames : shape.blockFrames;
  snd_pcm_uframes_t buffer = paced ? shape.HoldFrames(capture) + period : 4 * shape.blockFrames;
  if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, format) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw, shape.channels) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, hw, shape.rate, 0) < 0) {
    return false;
  }
  int dir = 0;
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (snd_pcm_hw_params(pcm, hw) < 0 ||
      snd_pcm_hw_params_get_buffer_size(hw, &opened.bufferFrames) < 0 ||
      snd_pcm_hw_params_get_period_size(hw, &opened.periodFrames, &dir) < 0) {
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

std::mutex g_messageLock;
char g_lastMessage[256] = {};

void OnAlsaMessage(const char* /*file*/, int /*line*/, const char* function, int /*error*/,
                   const char* format, ...) {
  char text[sizeof g_lastMessage];
  va_list args;
  va_start(args, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::scoped_lock guard(g_messageLock);
  std::string message = function != nullptr ? function : "";
  message += ": ";
  message += text;
  std::snprintf(g_lastMessage, sizeof g_lastMessage, "%s", message.c_str());
}

// What a plugin may wait in without end: the open and the configuration, on the thread Open
// starts.
MMRESULT OpenNow(bool capture, snd_pcm_format_t format, const PcmShape& shape, OpenPcm& opened) {
  snd_pcm_t* pcm = nullptr;
  const int result =
      snd_pcm_open(&pcm, "default", capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                   SND_PCM_NONBLOCK);
  if (result < 0) {
    return OpenError(result);
  }
  const snd_pcm_type_t type = snd_pcm_type(pcm);
  opened.paced = type != SND_PCM_TYPE_NULL && type != SND_PCM_TYPE_FILE;
  opened.server = type == SND_PCM_TYPE_IOPLUG;
  if (!Configure(pcm, capture, format, shape, opened.paced, opened)) {
    snd_pcm_close(pcm);
    return WAVERR_BADFORMAT;
  }
  opened.pcm = pcm;
  return MMSYSERR_NOERROR;
}

// An open on its thread, shared by the thread and the caller that waits for it: whichever lets
// go of it last frees it.
struct Opening {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;  // the thread has answered
  bool givenUp = false;   // the caller's deadline passed first: the thread closes what it opened
  MMRESULT result = MMSYSERR_ERROR;
  OpenPcm opened;
};

// Open threads whose caller gave up on them, still in the plugin.
std::atomic<int> g_held{0};

}  // namespace

bool ShapeOf(const WAVEFORMATEX& f, snd_pcm_format_t& alsaFormat, PcmShape& shape) {
  if (f.wFormatTag != WAVE_FORMAT_PCM || f.nChannels == 0 || f.nSamplesPerSec == 0) {
    return false;
  }
  switch (f.wBitsPerSample) {
    case 8:
      alsaFormat = SND_PCM_FORMAT_U8;
      break;
    case 16:
      alsaFormat = SND_PCM_FORMAT_S16_LE;
      break;
    case 24:
      alsaFormat = SND_PCM_FORMAT_S24_3LE;
      break;
    case 32:
      alsaFormat = SND_PCM_FORMAT_S32_LE;
      break;
    default:
      return false;
  }
  // A frame wider than the streams' blocks could never be played or recorded from one: each
  // block would complete at once, empty, and the stream would spin.
  if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8 || f.nBlockAlign > kBlockBytes) {
    return false;
  }
  shape.channels = f.nChannels;
  shape.frameBytes = f.nBlockAlign;
  shape.rate = f.nSamplesPerSec;
  shape.blockFrames = kBlockBytes / f.nBlockAlign;
  shape.periodFrames = std::max<snd_pcm_uframes_t>(
      shape.blockFrames, snd_pcm_uframes_t{f.nSamplesPerSec} * kPeriodMs / 1000);
  // At least a server's largest cycle and a period: a sound server's plugin takes a playback's
  // frames and hands a capture its own a cycle at a time, and PipeWire's graph at 8 kHz with its
  // quantum raised to 2 048 runs a cycle of 256 ms. A capture holds two such cycles (PcmShape).
  shape.holdFrames = std::max<snd_pcm_uframes_t>(
      snd_pcm_uframes_t{f.nSamplesPerSec} * kHoldMs / 1000 + 3 * shape.blockFrames,
      kMostCycleFrames + shape.periodFrames);
  shape.captureHoldFrames =
      std::max<snd_pcm_uframes_t>(shape.holdFrames, 2 * kMostCycleFrames + shape.periodFrames);
  shape.serverCycleFrames = kMostCycleFrames * snd_pcm_uframes_t{f.nSamplesPerSec} / kGraphRate;
  return true;
}

MMRESULT Open(bool capture, snd_pcm_format_t format, const PcmShape& shape,
              std::chrono::steady_clock::time_point deadline, OpenPcm& opened) {
  if (g_held.load(std::memory_order_acquire) >= kMostHeld) {
    // The plugin holds that many already: it would hold this one too.
    lx::Verbose("ALSA: the default PCM's plugin still holds %d opens: none more until one ends",
                kMostHeld);
    return MMSYSERR_ERROR;
  }
  std::shared_ptr<Opening> opening;
  std::thread thread;
  try {
    opening = std::make_shared<Opening>();
    // The thread owns only what it shares with this call and what it opens: past the
    // deadline the caller, its backend and its stream may be gone.
    thread = std::thread([opening, capture, format, shape] {
      pthread_setname_np(pthread_self(), "zqsound-open");
      OpenPcm pcm;
      const MMRESULT result = OpenNow(capture, format, shape, pcm);
      std::unique_lock held(opening->lock);
      if (opening->givenUp) {
        held.unlock();
        if (pcm.pcm != nullptr) {
          snd_pcm_close(pcm.pcm);
        }
        g_held.fetch_sub(1, std::memory_order_release);
        return;
      }
      opening->result = result;
      opening->opened = pcm;
      opening->finished = true;
      opening->done.notify_one();
    });
  } catch (...) {
    return MMSYSERR_NOMEM;  // no memory, or no thread to be had
  }
  std::unique_lock held(opening->lock);
  if (opening->done.wait_until(held, deadline, [&opening] { return opening->finished; })) {
    held.unlock();
    thread.join();  // it has answered, and only returns
    opened = opening->opened;
    return opening->result;
  }
  opening->givenUp = true;
  g_held.fetch_add(1, std::memory_order_acq_rel);
  held.unlock();
  thread.detach();
  lx::Verbose(
      "ALSA: the default PCM did not open by the deadline: its plugin still holds the open");
  return MMSYSERR_ERROR;
}

bool Recover(snd_pcm_t* pcm, int error) {
  switch (error) {
    case -EAGAIN:  // nothing to do now: the device is only full (or empty)
    case -EINTR:
      return true;
    case -EPIPE:
      return snd_pcm_prepare(pcm) == 0;
    case -ESTRPIPE:
      // Not snd_pcm_recover: for a card that says it is not awake yet (-EAGAIN) it waits a
      // second at a time, for as long as the card says so, on a thread that must not wait.
      return snd_pcm_resume(pcm) == 0 || snd_pcm_prepare(pcm) == 0;
    default:
      return false;  // the device is gone, or in a state no recovery clears
  }
}

void TakeAlsaMessages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&OnAlsaMessage); });
}

std::string LastAlsaMessage() {
  const std::scoped_lock guard(g_messageLock);
  return g_lastMessage;
}

void Say(const std::string& line) { syslog(LOG_USER | LOG_WARNING, "%s", line.c_str()); }

void AskRealTime() {
  sched_param param{};
  param.sched_priority = std::min(kRealTimePriority, sched_get_priority_max(SCHED_FIFO));
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
    return;
  }
  // Without the right to raise priorities, RLIMIT_RTPRIO may still allow a lower one.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
    param.sched_priority =
        static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(kRealTimePriority)));
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }
}

}  // namespace zq::alsa
