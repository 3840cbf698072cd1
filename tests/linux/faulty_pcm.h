// What the faulty PCM stand-in (faulty_pcm.cpp, preloaded into the ALSA tests) is told to do, and
// what it counts. The test finds the functions below by dlsym; without the stand-in they are
// not there.
#pragma once

#include <cstdint>

namespace zq::fault {

enum class Call : std::uint8_t { kNone, kRead, kWrite };

struct Plan {
  Call call = Call::kNone;  // the snd_pcm_readi or snd_pcm_writei that answers the fault
  int at = 1;               // its Nth call from the arming, 1 the next
  // -EPIPE: an overrun or underrun; -ESTRPIPE: the card suspended; -EAGAIN: no room (or nothing
  // recorded) for forMs milliseconds; another error: the card gone until the PCM is closed.
  int error = 0;
  int forMs = 0;
  int resume = 0;   // what snd_pcm_resume answers while suspended: 0 resumed, -ENOSYS, -EAGAIN
  int prepare = 0;  // what snd_pcm_prepare answers while suspended: 0 the real one, or an error
  // snd_pcm_open's holdAt-th call from the arming (1 the next, 0 none) and the holdCount - 1
  // after it wait before they open, as a plugin waits for a server that never answers: until
  // zq_fault_release or the next arming, or for holdMs at most.
  int holdAt = 0;
  int holdCount = 1;
  int holdMs = 0;
};

struct Counts {
  long opens = 0;
  long reads = 0;   // snd_pcm_readi calls, the answered ones included
  long writes = 0;  // snd_pcm_writei calls
  long faults = 0;  // calls that answered the fault or the state it left (EAGAIN included)
  long again = 0;   // calls answered -EAGAIN
  long resumes = 0;
  long prepares = 0;  // of a PCM in a fault's state
  long starts = 0;
  long opened = 0;   // snd_pcm_open calls that opened a PCM
  long closes = 0;   // snd_pcm_close calls of those (a plugin closes its slaves by it too)
  long holding = 0;  // opens waiting now, whatever the arming (not cleared by it)
};

}  // namespace zq::fault

extern "C" {
using ZqFaultArm = void (*)(const zq::fault::Plan* plan);  // also clears the counts
using ZqFaultCounts = void (*)(zq::fault::Counts* counts);
using ZqFaultRelease = void (*)();  // the held opens go on, now and from here on
}
