// The platform services the library uses, on Linux.
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "wave/wave.h"

// Diagnostic lines go to syslog at debug level, under the host's own identity: watch them with
// `journalctl -p debug` (or the syslog daemon's debug file). Nothing reaches the host's output.
void OutputDebugStringA(LPCSTR text) { syslog(LOG_USER | LOG_DEBUG, "%s", text); }

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD timeGetTime() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

namespace zq::wave {

void* Allocate(std::size_t bytes) noexcept { return std::malloc(bytes); }
void Release(void* block) noexcept { std::free(block); }

}  // namespace zq::wave
