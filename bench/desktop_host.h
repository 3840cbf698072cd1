// What the desktop benchmarks share (desktop_bench.cpp, peers_bench.cpp): a host that pushes
// audio as a voice program does, and this process's threads as the kernel counts them.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/sound_server.h"
#include "zqsound.h"

namespace zq::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double Median(std::vector<double> v) {
  if (v.empty()) {
    return NAN;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- The pushing host -------------------------------------------------------------------------

// How late the host itself woke for a store, at most, and how many of its stores came later
// than its lead: a dropout then is the host's, whatever the library does.
struct Pushed {
  double lateMs = 0;
  std::size_t dryStores = 0;
};

// A host storing 640 bytes of `audio` (a whole number of blocks, from its start, round again) as
// each block's time comes, a little ahead (zq::desktop::StoreDue), for `seconds` or until it has
// stored `most` bytes. `beforeStore`, where given, is told the offset of each store in the host's
// audio just before it is made.
inline Pushed Push(const zq::desktop::Bytes& audio, double seconds, double bytesPerSecond,
                   std::uint64_t most = std::numeric_limits<std::uint64_t>::max(),
                   const std::function<void(std::uint64_t)>& beforeStore = {}) {
  const auto start = Clock::now();
  const double leadMs = 1e3 * zq::desktop::LeadBytes(bytesPerSecond, 640) / bytesPerSecond;
  Pushed pushed;
  for (std::uint64_t sent = 0; Seconds(Clock::now() - start) < seconds && sent < most;
       sent += 640) {
    const Clock::time_point due = zq::desktop::StoreDue(start, sent, bytesPerSecond);
    std::this_thread::sleep_until(due);
    const double lateMs = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
    pushed.lateMs = std::max(pushed.lateMs, lateMs);
    pushed.dryStores += lateMs > leadMs ? 1 : 0;
    if (beforeStore) {
      beforeStore(sent);
    }
    ZQ_SoundOutSetData(audio.data() + sent % audio.size(), 640);
  }
  return pushed;
}

// ---- This process's threads -------------------------------------------------------------------

// A thread as /proc/self/task tells it: its name, its real-time priority (0: none), the
// scheduler's run time so far (schedstat's first field, in ns) and its context switches so far:
// voluntary (it waited: each one a wake-up after it) and involuntary (it was preempted).
struct ThreadTimes {
  pid_t tid = 0;
  std::string name;
  int realTime = 0;
  std::uint64_t runNs = 0;
  long voluntary = 0;
  long involuntary = 0;
};

inline std::vector<ThreadTimes> Threads() {
  std::vector<ThreadTimes> threads;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ThreadTimes t;
    t.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream schedstat(entry.path() / "schedstat");
    if (!(schedstat >> t.runNs)) {
      continue;  // ended meanwhile
    }
    // stat: the fields after the name's closing parenthesis, from the third (the state); the
    // 40th is the real-time priority.
    std::ifstream statLine(entry.path() / "stat");
    std::string stat;
    std::getline(statLine, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int at = 3; fields >> field; ++at) {
      if (at == 40) {
        t.realTime = std::atoi(field.c_str());
        break;
      }
    }
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        t.voluntary = std::stol(line.substr(24));
      } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        t.involuntary = std::stol(line.substr(27));
      }
    }
    threads.push_back(std::move(t));
  }
  return threads;
}

// Voluntary context switches of this process's thread called `name` (-1: none by that name).
inline long SwitchesOf(const std::string& name) {
  for (const ThreadTimes& t : Threads()) {
    if (t.name == name) {
      return t.voluntary;
    }
  }
  return -1;
}

}  // namespace zq::bench
