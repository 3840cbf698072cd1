// The general-purpose allocator on Windows; the wave calls, OutputDebugStringA and Sleep are the
// platform's own.
#include <cstdlib>

#include "wave/wave.h"

namespace zq::wave {

void* Allocate(std::size_t bytes) noexcept { return std::malloc(bytes); }
void Release(void* block) noexcept { std::free(block); }

}  // namespace zq::wave
