// What a server's real-time thread did inside the calls it made into the wave core: the test's
// backends mark those calls, and the process's own pthread_mutex_lock, pthread_cond_signal and
// pthread_cond_broadcast and operator new, replaced by server_thread_probe.cpp in the plain build
// (the sanitizers' own interceptors stay in place in theirs), count what happened inside them. A
// graph thread may wait for no other thread, wake none through the kernel, and obtain no memory.
#pragma once

#include <atomic>
#include <cstdint>

namespace zq::probe {

struct Counts {
  std::atomic<std::uint64_t> locks{0};
  std::atomic<std::uint64_t> wakes{0};
  std::atomic<std::uint64_t> allocations{0};
  std::atomic<std::uint64_t> calls{0};  // marked calls made
};
Counts& Seen();

// Whether the probe counts in this build.
bool Watching();

// Marks the calls into the core made by the current thread while it lives.
class ServerCall {
 public:
  ServerCall();
  ~ServerCall();
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;
  ServerCall(ServerCall&&) = delete;
  ServerCall& operator=(ServerCall&&) = delete;
};

bool InServerCall();

}  // namespace zq::probe
