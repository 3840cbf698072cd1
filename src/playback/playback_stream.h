// The playback stream: owns the output device and keeps as many 640-byte blocks queued at it as it
// says it needs now (at least two), within the room made at open for the most any device asks.
#pragma once

#include "playback/playback_ring.h"

namespace zq::playback {

// Test seam: the ring of the one playback stream, for moving its counters.
PlaybackRing& RingForTest() noexcept;

}  // namespace zq::playback
