// The library's verbose channel on Linux: what a user asks to see of how a stream was opened
// (the backend and why, the server, its default devices) and of how it goes on. It prints
// nothing unless asked: ZQ_VERBOSE set to anything but empty or "0" in the host's environment
// when the line is said. Lines go to standard error, each whole, prefixed "zqsound: ".
//
// The backends and the core say their lines through Verbose, from any thread of the library's
// own or a server's main loop; never from a server's real-time thread (it makes a system call).
#pragma once

namespace zq::lx {

// Whether the channel is on now: a line that costs something to gather is gathered only then.
[[nodiscard]] bool VerboseOn();

// One line (printf's format, no newline), where the channel is on. It obtains no memory and
// takes no lock: the line is formatted on the stack (up to 511 bytes; the rest is cut) and
// written by one write(2).
void Verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zq::lx
