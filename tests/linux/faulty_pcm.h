// What the faulty PCM stand-in (faulty_pcm.cpp, preloaded into the ALSA tests) is told to do, and
// what it counts. The test finds the functions below by dlsym; without the stand-in they are
// not there.
#pragma once

#include <array>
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
  // A sound server's plugin rather than a card (cycleFrames > 0): the PCM says it is an external
  // plugin, and moves a cycle's frames at once, once a cycle (that many frames at the stream's
  // rate), from its start (playback: the first write; capture: snd_pcm_start). From changeAtMs
  // after the start its cycle is changedFrames, and at the change it moves two of them at once,
  // as PipeWire's graph does when its quantum is raised. A playback cycle takes what is written
  // up to a cycle, and one that finds less is an underrun (snd_pcm_avail_update and the writes
  // answer -EPIPE until snd_pcm_prepare, as PipeWire's plugin does); a capture cycle brings a
  // cycle of the infile, and what finds no room in the buffer is lost (an overrun, the same).
  int cycleFrames = 0;
  int changedFrames = 0;
  int changeAtMs = 0;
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
  // A server's plugin (Plan::cycleFrames): playback cycles that found less than a cycle written,
  // where the one before did not (each a gap heard), and the frames they lacked; capture frames
  // that found no room.
  long lacks = 0;
  long lackedFrames = 0;
  long lostFrames = 0;
  // Where the first gaps came: the frames written before each, of all the PCM was given.
  std::array<long, 8> lackAfter{};
};

}  // namespace zq::fault

extern "C" {
using ZqFaultArm = void (*)(const zq::fault::Plan* plan);  // also clears the counts
using ZqFaultCounts = void (*)(zq::fault::Counts* counts);
using ZqFaultRelease = void (*)();  // the held opens go on, now and from here on
}
