// The playback stream: owns the output device and keeps about 40 ms of 640-byte blocks queued at
// it (at least two).
#pragma once

#include "playback/playback_ring.h"

namespace zq::playback {

// Test seam: the ring of the one playback stream, for moving its counters.
PlaybackRing& RingForTest() noexcept;

}  // namespace zq::playback
