// Preloaded in place of ALSA's reads and writes (and the calls that bring a PCM back): a card
// that overruns, underruns, is suspended, has no room, or goes away, on the test's command
// (faulty_pcm.h). The plan's Nth snd_pcm_readi or snd_pcm_writei answers the fault, and the PCM
// then behaves as a card in that state does until it is brought back:
//  - -EPIPE (an xrun): reads, writes, snd_pcm_avail_update and snd_pcm_delay answer -EPIPE until
//    snd_pcm_prepare;
//  - -ESTRPIPE (suspended): reads, writes and snd_pcm_delay answer -ESTRPIPE; snd_pcm_resume
//    answers the plan's `resume` (0: resumed), snd_pcm_prepare the plan's `prepare` (0: the real
//    one, and the card is back);
//  - -EAGAIN: every read (or write) answers it for the plan's `forMs` from the Nth call;
//  - another error (-EIO: the card gone): every call on the PCM answers it until it is closed.
// An open it is told to hold waits before it opens, as the pulse plugin waits for a server that
// took the connection and never answers.
// An answered call moves nothing: the file plugin's infile goes on from the same byte afterwards,
// and its output file gets every frame written, so a test sees exactly what the layer lost.
#include "linux/faulty_pcm.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

using Clock = std::chrono::steady_clock;
using zq::fault::Call;

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

struct Faulted {
  snd_pcm_t* pcm = nullptr;
  int error = 0;
};

std::mutex g_lock;
zq::fault::Plan g_plan;
zq::fault::Counts g_counts;
int g_calls = 0;  // of the plan's call since the arming
int g_opens = 0;  // snd_pcm_open calls since the arming
long g_holding = 0;
bool g_released = false;        // since the arming
std::set<snd_pcm_t*> g_opened;  // the PCMs snd_pcm_open opened (not a plugin's slaves)
long g_arming = 0;              // armings so far: a new one lets the held opens go on too
std::condition_variable g_release;
Clock::time_point g_againUntil{};
std::array<Faulted, 8> g_faulted{};  // a PCM in a fault's state (few are open at a time)

// With g_lock held.
Faulted* Find(snd_pcm_t* pcm) {
  for (Faulted& f : g_faulted) {
    if (f.pcm == pcm) {
      return &f;
    }
  }
  return nullptr;
}

int StateOf(snd_pcm_t* pcm) {
  const Faulted* f = Find(pcm);
  return f != nullptr ? f->error : 0;
}

void Enter(snd_pcm_t* pcm, int error) {
  Faulted* f = Find(pcm);
  if (f == nullptr) {
    f = Find(nullptr);
  }
  if (f != nullptr) {
    *f = Faulted{pcm, error};
  }
}

void Leave(snd_pcm_t* pcm) {
  if (Faulted* f = Find(pcm)) {
    *f = Faulted{};
  }
}

// A read or a write: 0 to pass it on, or what it answers.
int Transfer(snd_pcm_t* pcm, Call call) {
  const std::scoped_lock guard(g_lock);
  ++(call == Call::kRead ? g_counts.reads : g_counts.writes);
  int answer = StateOf(pcm);
  if (answer == 0 && call == g_plan.call) {
    ++g_calls;
    if (g_calls == g_plan.at) {
      if (g_plan.error == -EAGAIN) {
        g_againUntil = Clock::now() + std::chrono::milliseconds(g_plan.forMs);
      } else {
        Enter(pcm, g_plan.error);
        answer = g_plan.error;
      }
    }
    if (g_plan.error == -EAGAIN && g_calls >= g_plan.at && Clock::now() < g_againUntil) {
      answer = -EAGAIN;
      ++g_counts.again;
    }
  }
  g_counts.faults += answer != 0 ? 1 : 0;
  return answer;
}

}  // namespace

extern "C" {

void zq_fault_arm(const zq::fault::Plan* plan) {
  const std::scoped_lock guard(g_lock);
  g_plan = *plan;
  g_counts = {};
  g_calls = 0;
  g_opens = 0;
  g_released = false;
  ++g_arming;
  g_release.notify_all();
  g_againUntil = {};
}

void zq_fault_release() {
  const std::scoped_lock guard(g_lock);
  g_released = true;
  g_release.notify_all();
}

void zq_fault_counts(zq::fault::Counts* counts) {
  const std::scoped_lock guard(g_lock);
  *counts = g_counts;
  counts->holding = g_holding;
}

int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  using Open = int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int);
  static const auto real = Real<Open>("snd_pcm_open");
  {
    std::unique_lock guard(g_lock);
    ++g_counts.opens;
    const int nth = ++g_opens;
    if (g_plan.holdAt > 0 && nth >= g_plan.holdAt && nth < g_plan.holdAt + g_plan.holdCount) {
      ++g_holding;
      const long arming = g_arming;
      g_release.wait_for(guard, std::chrono::milliseconds(g_plan.holdMs),
                         [arming] { return g_released || g_arming != arming; });
      --g_holding;
    }
  }
  const int result = real(pcm, name, stream, mode);
  const std::scoped_lock guard(g_lock);
  if (result == 0) {
    ++g_counts.opened;
    g_opened.insert(*pcm);
    Leave(*pcm);  // a handle of a closed PCM, used again
  }
  return result;
}

int snd_pcm_close(snd_pcm_t* pcm) {
  using Close = int (*)(snd_pcm_t*);
  static const auto real = Real<Close>("snd_pcm_close");
  {
    const std::scoped_lock guard(g_lock);
    g_counts.closes += static_cast<long>(g_opened.erase(pcm));
    Leave(pcm);
  }
  return real(pcm);
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  using Read = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
  static const auto real = Real<Read>("snd_pcm_readi");
  const int answer = Transfer(pcm, Call::kRead);
  return answer != 0 ? answer : real(pcm, buffer, size);
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  using Write = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
  static const auto real = Real<Write>("snd_pcm_writei");
  const int answer = Transfer(pcm, Call::kWrite);
  return answer != 0 ? answer : real(pcm, buffer, size);
}

snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t* pcm) {
  using Avail = snd_pcm_sframes_t (*)(snd_pcm_t*);
  static const auto real = Real<Avail>("snd_pcm_avail_update");
  int state = 0;
  {
    const std::scoped_lock guard(g_lock);
    state = StateOf(pcm);
  }
  // A suspended card still says what it holds; it is the read or write that answers.
  return state != 0 && state != -ESTRPIPE ? state : real(pcm);
}

int snd_pcm_delay(snd_pcm_t* pcm, snd_pcm_sframes_t* delay) {
  using Delay = int (*)(snd_pcm_t*, snd_pcm_sframes_t*);
  static const auto real = Real<Delay>("snd_pcm_delay");
  int state = 0;
  {
    const std::scoped_lock guard(g_lock);
    state = StateOf(pcm);
  }
  return state != 0 ? state : real(pcm, delay);
}

int snd_pcm_resume(snd_pcm_t* pcm) {
  using Resume = int (*)(snd_pcm_t*);
  static const auto real = Real<Resume>("snd_pcm_resume");
  {
    const std::scoped_lock guard(g_lock);
    const int state = StateOf(pcm);
    if (state != 0) {
      ++g_counts.resumes;
    }
    if (state == -ESTRPIPE) {
      if (g_plan.resume == 0) {
        Leave(pcm);  // back as it was when suspended: running
      }
      return g_plan.resume;
    }
    if (state != 0 && state != -EPIPE) {
      return state;
    }
  }
  return real(pcm);
}

int snd_pcm_prepare(snd_pcm_t* pcm) {
  using Prepare = int (*)(snd_pcm_t*);
  static const auto real = Real<Prepare>("snd_pcm_prepare");
  {
    const std::scoped_lock guard(g_lock);
    const int state = StateOf(pcm);
    if (state != 0) {
      ++g_counts.prepares;
    }
    if (state == -ESTRPIPE && g_plan.prepare != 0) {
      return g_plan.prepare;
    }
    if (state != 0 && state != -ESTRPIPE && state != -EPIPE) {
      return state;
    }
    Leave(pcm);
  }
  return real(pcm);
}

int snd_pcm_start(snd_pcm_t* pcm) {
  using Start = int (*)(snd_pcm_t*);
  static const auto real = Real<Start>("snd_pcm_start");
  {
    const std::scoped_lock guard(g_lock);
    ++g_counts.starts;
    const int state = StateOf(pcm);
    if (state != 0) {
      return state;
    }
  }
  return real(pcm);
}

}  // extern "C"
