// The general-purpose allocator on Windows; the wave calls, OutputDebugStringA and Sleep are the
// platform's own.
#include <cstdlib>

#include "frame/frame.h"
#include "wave/wave.h"

namespace zq::wave {

void* Allocate(std::size_t bytes) noexcept { return std::malloc(bytes); }
void Release(void* block) noexcept { std::free(block); }

// The platform's mixer takes a buffer about a period (10 ms or more) before it is heard. The
// figure is fixed: the room made for no device is what every open device keeps, and a
// completion's look at it costs nothing.
std::uint32_t QueuedMicroseconds(HWAVEOUT /*device*/) noexcept { return kQueuedMs * 1000; }

}  // namespace zq::wave
