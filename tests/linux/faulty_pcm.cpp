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
// took the connection and never answers. Told to, it stands for a sound server's plugin instead
// of a card: a device that moves a cycle of frames at once (faulty_pcm.h, Plan::cycleFrames).
// An answered call moves nothing: the file plugin's infile goes on from the same byte afterwards,
// and its output file gets every frame written, so a test sees exactly what the layer lost.
#include "linux/faulty_pcm.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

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

// ---- A sound server's plugin: a cycle's frames at once -------------------------------------

template <typename Function>
Function RealOnce(const char* name) {
  static const auto real = Real<Function>(name);
  return real;
}

// Inside a call to ALSA's own function: the stand-in lets the plugin's calls pass.
thread_local bool t_inAlsa = false;
struct InAlsa {
  InAlsa() { t_inAlsa = true; }
  ~InAlsa() { t_inAlsa = false; }
  InAlsa(const InAlsa&) = delete;
  InAlsa& operator=(const InAlsa&) = delete;
  InAlsa(InAlsa&&) = delete;
  InAlsa& operator=(InAlsa&&) = delete;
};

// The one PCM opened while a cycle was planned (a test opens one stream at a time). Frames are
// counted from the stream's start: `device` those the device has moved (taken, or brought),
// `app` those the application has written or read. The server's graph runs on from the first
// start; a prepare starts the stream again on it, not the graph.
struct Cycled {
  snd_pcm_t* pcm = nullptr;
  bool capture = false;
  // The plan's cycle, as it was at the open.
  unsigned cycleFrames = 0;
  unsigned changedFrames = 0;
  std::chrono::milliseconds changeAt{0};
  bool known = false;  // the configuration below has been read
  unsigned rate = 0;
  std::size_t frameBytes = 0;
  std::uint64_t buffer = 0;
  bool scheduled = false;  // the graph runs
  bool running = false;    // the stream runs on it
  bool xrun = false;
  bool lacked = false;  // the last playback cycle found less than a cycle
  Clock::time_point start{};
  Clock::time_point next{};  // the next cycle
  bool changed = false;
  std::uint64_t device = 0;
  std::uint64_t app = 0;
  std::vector<std::byte> ring;  // capture: what was brought and not yet read
};
std::mutex g_cycleLock;
Cycled g_cycled;
long g_lacks = 0;  // what Counts says of the cycled PCM, under g_cycleLock
long g_lackedFrames = 0;
long g_lostFrames = 0;
std::array<long, 8> g_lackAfter{};
long g_written = 0;  // frames written to the PCM, all its starts together

using Read = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
using Write = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);

// No call into ALSA is made with g_cycleLock held: ALSA takes a lock of its own inside its calls,
// and calls the stand-in's snd_pcm_prepare with it held (while it configures a PCM).

// With g_cycleLock held: the cycled PCM, once its configuration is read, or null.
Cycled* CycledOf(snd_pcm_t* pcm) {
  return pcm != nullptr && g_cycled.pcm == pcm && g_cycled.known ? &g_cycled : nullptr;
}

// The cycled PCM's configuration, read once it is configured.
void ReadConfiguration(snd_pcm_t* pcm) {
  {
    const std::scoped_lock guard(g_cycleLock);
    if (pcm == nullptr || g_cycled.pcm != pcm || g_cycled.known) {
      return;
    }
  }
  // By calls ALSA has kept one version of: this library is not linked against it, and a
  // versioned one (snd_pcm_hw_params_get_rate) would be bound to its oldest.
  const InAlsa inside;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t period = 0;
  unsigned num = 0;
  unsigned den = 0;
  if (snd_pcm_hw_params_current(pcm, hw) < 0 ||
      snd_pcm_hw_params_get_rate_numden(hw, &num, &den) < 0 || den == 0 || num < den ||
      snd_pcm_get_params(pcm, &buffer, &period) < 0) {
    return;  // not configured yet
  }
  const auto frameBytes = static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1));
  const std::scoped_lock guard(g_cycleLock);
  if (g_cycled.pcm == pcm && !g_cycled.known) {
    g_cycled.rate = num / den;
    g_cycled.buffer = buffer;
    g_cycled.frameBytes = frameBytes;
    g_cycled.ring.assign(buffer * frameBytes, std::byte{0});
    g_cycled.known = true;
  }
}

Clock::duration CycleTime(const Cycled& c, std::uint64_t frames) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(frames * 1'000'000'000 / c.rate));
}

// The stream starts (again) on the graph, which starts with it the first time: a server's
// plugin takes all there is at a playback's start, and a capture's first cycle comes a cycle
// after it.
void Run(Cycled& c) {
  c.running = true;
  if (!c.scheduled) {
    c.scheduled = true;
    c.start = Clock::now();
    c.next = c.capture ? c.start + CycleTime(c, c.cycleFrames) : c.start;
  }
}

void Stop(Cycled& c) {
  c.running = false;
  c.xrun = false;
  c.device = 0;
  c.app = 0;
}

// One playback cycle of `frames`: what is written, up to a cycle.
void Take(Cycled& c, std::uint64_t frames) {
  const std::uint64_t take = c.running && !c.xrun ? std::min(frames, c.app - c.device) : 0;
  c.device += take;
  if (take < frames) {
    g_lackedFrames += static_cast<long>(frames - take);
    if (!c.lacked) {
      if (static_cast<std::size_t>(g_lacks) < g_lackAfter.size()) {
        g_lackAfter[static_cast<std::size_t>(g_lacks)] = g_written;
      }
      ++g_lacks;
    }
    c.xrun = c.running;
  }
  c.lacked = take < frames;
}

// One capture cycle of `frames`, read from the infile at `from`: those the buffer has no room
// for are lost.
void Bring(Cycled& c, const std::byte* from, std::uint64_t frames) {
  if (!c.running || c.xrun) {
    return;
  }
  const std::uint64_t kept = std::min(frames, c.buffer - (c.device - c.app));
  for (std::uint64_t i = 0; i < kept; ++i) {
    std::copy_n(from + i * c.frameBytes, c.frameBytes,
                c.ring.data() + (c.device + i) % c.buffer * c.frameBytes);
  }
  c.device += kept;
  if (kept < frames) {
    g_lostFrames += static_cast<long>(frames - kept);
    c.xrun = true;
  }
}

// The graph's cycles due by now, in order: playback's taken at once, capture's sizes added to
// `brought` for the caller to bring.
void Advance(Cycled& c, std::vector<std::uint64_t>& brought) {
  if (!c.scheduled) {
    return;
  }
  const Clock::time_point now = Clock::now();
  const auto cycle = [&](std::uint64_t frames) {
    if (!c.capture) {
      Take(c, frames);
    } else if (c.running && !c.xrun) {
      brought.push_back(frames);
    }
  };
  while (now >= c.next) {
    if (!c.changed && c.changedFrames > 0 && c.next >= c.start + c.changeAt) {
      // The first cycle at the new size, and the next at once.
      c.changed = true;
      cycle(c.changedFrames);
    }
    const std::uint64_t frames = c.changed ? c.changedFrames : c.cycleFrames;
    cycle(frames);
    c.next += CycleTime(c, frames);
  }
}

// The cycled PCM brought up to now; false for any other PCM. A capture's cycles are read from
// the infile in order, outside the lock.
bool CatchUp(snd_pcm_t* pcm) {
  ReadConfiguration(pcm);
  std::vector<std::uint64_t> brought;
  std::size_t frameBytes = 0;
  {
    const std::scoped_lock guard(g_cycleLock);
    Cycled* c = CycledOf(pcm);
    if (c == nullptr) {
      return false;
    }
    Advance(*c, brought);
    frameBytes = c->frameBytes;
  }
  if (brought.empty()) {
    return true;
  }
  std::uint64_t total = 0;
  for (const std::uint64_t frames : brought) {
    total += frames;
  }
  std::vector<std::byte> piece(total * frameBytes);
  std::uint64_t got = 0;
  {
    const InAlsa inside;
    const Read real = RealOnce<Read>("snd_pcm_readi");
    while (got < total) {
      const snd_pcm_sframes_t n = real(pcm, piece.data() + got * frameBytes, total - got);
      if (n <= 0) {
        break;
      }
      got += static_cast<std::uint64_t>(n);
    }
  }
  const std::scoped_lock guard(g_cycleLock);
  if (Cycled* c = CycledOf(pcm)) {
    std::uint64_t at = 0;
    for (const std::uint64_t frames : brought) {
      const std::uint64_t n = std::min(frames, got - std::min(got, at));
      Bring(*c, piece.data() + at * frameBytes, n);
      at += frames;
    }
  }
  return true;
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
  const std::scoped_lock cycled(g_cycleLock);
  g_lacks = 0;
  g_lackedFrames = 0;
  g_lostFrames = 0;
  g_lackAfter = {};
  g_written = 0;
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
  const std::scoped_lock cycled(g_cycleLock);
  counts->lacks = g_lacks;
  counts->lackedFrames = g_lackedFrames;
  counts->lostFrames = g_lostFrames;
  counts->lackAfter = g_lackAfter;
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
    if (g_plan.cycleFrames > 0) {
      const std::scoped_lock cycled(g_cycleLock);
      g_cycled = Cycled{};
      g_cycled.pcm = *pcm;
      g_cycled.capture = stream == SND_PCM_STREAM_CAPTURE;
      g_cycled.cycleFrames = static_cast<unsigned>(g_plan.cycleFrames);
      g_cycled.changedFrames = static_cast<unsigned>(g_plan.changedFrames);
      g_cycled.changeAt = std::chrono::milliseconds(g_plan.changeAtMs);
    }
  }
  return result;
}

snd_pcm_type_t snd_pcm_type(snd_pcm_t* pcm) {
  using Type = snd_pcm_type_t (*)(snd_pcm_t*);
  static const auto real = Real<Type>("snd_pcm_type");
  if (!t_inAlsa) {
    const std::scoped_lock guard(g_cycleLock);
    if (pcm != nullptr && g_cycled.pcm == pcm) {
      return SND_PCM_TYPE_IOPLUG;  // a server's plugin, which keeps time
    }
  }
  return real(pcm);
}

int snd_pcm_close(snd_pcm_t* pcm) {
  using Close = int (*)(snd_pcm_t*);
  static const auto real = Real<Close>("snd_pcm_close");
  {
    const std::scoped_lock guard(g_lock);
    g_counts.closes += static_cast<long>(g_opened.erase(pcm));
    Leave(pcm);
  }
  if (!t_inAlsa) {
    const std::scoped_lock guard(g_cycleLock);
    if (g_cycled.pcm == pcm) {
      g_cycled = Cycled{};
    }
  }
  return real(pcm);
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  static const auto real = Real<Read>("snd_pcm_readi");
  if (t_inAlsa) {
    return real(pcm, buffer, size);
  }
  const int answer = Transfer(pcm, Call::kRead);
  if (answer != 0) {
    return answer;
  }
  if (CatchUp(pcm)) {
    // What the device has brought, from the ring it was brought into.
    const std::scoped_lock guard(g_cycleLock);
    if (Cycled* c = CycledOf(pcm); c != nullptr && c->capture) {
      if (c->xrun) {
        return -EPIPE;
      }
      const std::uint64_t n = std::min<std::uint64_t>(size, c->device - c->app);
      if (n == 0) {
        return -EAGAIN;
      }
      auto* into = static_cast<std::byte*>(buffer);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::copy_n(c->ring.data() + (c->app + i) % c->buffer * c->frameBytes, c->frameBytes,
                    into + i * c->frameBytes);
      }
      c->app += n;
      return static_cast<snd_pcm_sframes_t>(n);
    }
  }
  return real(pcm, buffer, size);
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  static const auto real = Real<Write>("snd_pcm_writei");
  if (t_inAlsa) {
    return real(pcm, buffer, size);
  }
  const int answer = Transfer(pcm, Call::kWrite);
  if (answer != 0) {
    return answer;
  }
  if (CatchUp(pcm)) {
    // As far as the device's buffer has room; what is written goes to the file, in order.
    std::uint64_t n = 0;
    {
      const std::scoped_lock guard(g_cycleLock);
      Cycled* c = CycledOf(pcm);
      if (c != nullptr && !c->capture) {
        if (c->xrun) {
          return -EPIPE;
        }
        n = std::min<std::uint64_t>(size, c->buffer - (c->app - c->device));
        if (n == 0) {
          return -EAGAIN;
        }
      }
    }
    if (n > 0) {
      snd_pcm_sframes_t written = 0;
      {
        const InAlsa inside;
        written = real(pcm, buffer, n);
      }
      const std::scoped_lock guard(g_cycleLock);
      if (Cycled* c = CycledOf(pcm); c != nullptr && written > 0) {
        c->app += static_cast<std::uint64_t>(written);
        g_written += static_cast<long>(written);
        if (!c->running) {
          Run(*c);
        }
      }
      return written;
    }
  }
  return real(pcm, buffer, size);
}

snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t* pcm) {
  using Avail = snd_pcm_sframes_t (*)(snd_pcm_t*);
  static const auto real = Real<Avail>("snd_pcm_avail_update");
  if (t_inAlsa) {
    return real(pcm);
  }
  if (CatchUp(pcm)) {
    const std::scoped_lock guard(g_cycleLock);
    if (Cycled* c = CycledOf(pcm)) {
      if (c->xrun) {
        return -EPIPE;
      }
      return static_cast<snd_pcm_sframes_t>(c->capture ? c->device - c->app
                                                       : c->buffer - (c->app - c->device));
    }
  }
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
  if (!t_inAlsa) {
    const std::scoped_lock guard(g_cycleLock);
    if (Cycled* c = CycledOf(pcm)) {
      Stop(*c);  // playback starts again with the next write, capture when it is started
    }
  }
  return real(pcm);
}

int snd_pcm_drop(snd_pcm_t* pcm) {
  using Drop = int (*)(snd_pcm_t*);
  static const auto real = Real<Drop>("snd_pcm_drop");
  if (!t_inAlsa) {
    const std::scoped_lock guard(g_cycleLock);
    if (Cycled* c = CycledOf(pcm)) {
      Stop(*c);
    }
  }
  return real(pcm);
}

int snd_pcm_start(snd_pcm_t* pcm) {
  using Start = int (*)(snd_pcm_t*);
  static const auto real = Real<Start>("snd_pcm_start");
  if (t_inAlsa) {
    return real(pcm);
  }
  {
    const std::scoped_lock guard(g_lock);
    ++g_counts.starts;
    const int state = StateOf(pcm);
    if (state != 0) {
      return state;
    }
  }
  ReadConfiguration(pcm);
  {
    const std::scoped_lock guard(g_cycleLock);
    if (Cycled* c = CycledOf(pcm); c != nullptr && c->capture && !c->running) {
      Run(*c);
    }
  }
  return real(pcm);
}

}  // extern "C"
