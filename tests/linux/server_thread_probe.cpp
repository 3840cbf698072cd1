/*
 * Counts the mutex locks, condition wakes and heap allocations a thread makes while it holds a
 * ServerCall. The mark is per thread and the totals are shared by the process; each replacement
 * tests the mark, adds to a total, then does the real work.
 */
#include "linux/server_thread_probe.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <new>

namespace zq::probe {
namespace {

// A depth, not a flag: with two nested marks it goes 1, 2, 1, 0, so the inner one's end leaves the
// outer in force.
thread_local int t_inServerCall = 0;

}  // namespace

Counts& Seen() {
  static Counts counts;
  return counts;
}

ServerCall::ServerCall() {
  ++t_inServerCall;
  Seen().calls.fetch_add(1, std::memory_order_relaxed);
}
ServerCall::~ServerCall() { --t_inServerCall; }

bool InServerCall() { return t_inServerCall > 0; }

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The replacements below are compiled out here, so locks, wakes and allocations stay 0 whatever
// the thread does; only calls still counts.
bool Watching() { return false; }
#else
bool Watching() { return true; }
#endif

}  // namespace zq::probe

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace {

template <typename Fn>
Fn Next(const char* name) {
  // RTLD_NEXT skips this program's own definition, which would otherwise call itself without end.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using MutexFn = int (*)(pthread_mutex_t*);
using CondFn = int (*)(pthread_cond_t*);

}  // namespace

extern "C" {

// NOLINTBEGIN(readability-identifier-naming): the C library's names
int pthread_mutex_lock(pthread_mutex_t* mutex) {
  static const MutexFn next = Next<MutexFn>("pthread_mutex_lock");
  if (zq::probe::InServerCall()) {
    // Counted before the lock is tried, so an uncontended one counts too.
    zq::probe::Seen().locks.fetch_add(1, std::memory_order_relaxed);
  }
  return next(mutex);
}

int pthread_cond_signal(pthread_cond_t* cond) {
  static const CondFn next = Next<CondFn>("pthread_cond_signal");
  if (zq::probe::InServerCall()) {
    zq::probe::Seen().wakes.fetch_add(1, std::memory_order_relaxed);
  }
  return next(cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  static const CondFn next = Next<CondFn>("pthread_cond_broadcast");
  if (zq::probe::InServerCall()) {
    // One per broadcast, however many threads wait.
    zq::probe::Seen().wakes.fetch_add(1, std::memory_order_relaxed);
  }
  return next(cond);
}
// NOLINTEND(readability-identifier-naming)

}  // extern "C"

void* operator new(std::size_t bytes) {
  if (zq::probe::InServerCall()) {
    zq::probe::Seen().allocations.fetch_add(1, std::memory_order_relaxed);
  }
  // malloc(0) may return null, which would be taken for exhausted memory.
  if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) {
    return block;
  }
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*bytes*/) noexcept { std::free(block); }
#endif
