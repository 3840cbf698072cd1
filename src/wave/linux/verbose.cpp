#include "wave/linux/verbose.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zq::lx {

bool VerboseOn() {
  // Read at each line: a host may set it before any open, or a user for one run.
  const char* asked = std::getenv("ZQ_VERBOSE");  // NOLINT(concurrency-mt-unsafe)
  return asked != nullptr && asked[0] != '\0' && std::strcmp(asked, "0") != 0;
}

void Verbose(const char* format, ...) {
  if (!VerboseOn()) {
    return;
  }
  char line[512] = "zqsound: ";
  const std::size_t prefix = std::strlen(line);
  va_list args;
  va_start(args, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
  const int wrote = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, args);
  va_end(args);
  if (wrote < 0) {
    return;
  }
  std::size_t length = std::strlen(line);
  line[length++] = '\n';
  // One write, so that lines from two streams' threads never interleave.
  for (std::size_t at = 0; at < length;) {
    const ssize_t n = ::write(STDERR_FILENO, line + at, length - at);
    if (n <= 0) {
      return;
    }
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace zq::lx
