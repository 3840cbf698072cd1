// A wave device that tests drive: it records every call, fails the calls a test chooses, and
// completes queued blocks only when the test asks, reading a playback block's bytes at that
// moment (as a sound card reads them when it plays them). It also records Sleep calls instead
// of sleeping, collects the diagnostic lines and counts what is obtained from the allocator.
//
// Completions are delivered on whichever thread calls CompleteOut/CompleteIn, outside the
// device's own lock, so the library's handlers may call back into the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "wave/wave.h"

namespace zq::scripted {

enum class Op : std::uint8_t {
  OutOpen,
  OutPrepare,
  OutUnprepare,
  OutWrite,
  OutReset,
  OutClose,
  InOpen,
  InPrepare,
  InUnprepare,
  InAddBuffer,
  InStart,
  InStop,
  InReset,
  InClose,
};

const char* Name(Op op);

struct Call {
  Op op;
  const void* handle;     // device handle (null for a failed open)
  const WAVEHDR* header;  // for header calls
  const char* data;       // the header's lpData at the call
  DWORD length;           // the header's dwBufferLength at the call
  DWORD flags;            // the header's dwFlags after the call
  MMRESULT result;
  WAVEFORMATEX format;  // for the openers
  UINT deviceId;        // for the openers
  DWORD openFlags;      // for the openers
};

// Forgets every record, failure, device and counter. Devices still open are dropped.
void Reset();

// With false, calls and played blocks are no longer logged (for long runs such as benchmarks:
// the device then obtains no memory per block). Reset turns logging back on.
void KeepRecords(bool keep);
// With false, only the calls are no longer logged; played blocks still are. Reset turns it on.
void KeepCalls(bool keep);

// The `nth` next call of `op` from now (1 = the very next) returns `code` and does nothing.
void Fail(Op op, MMRESULT code, int nth = 1);

std::vector<Call> Calls();
std::vector<Op> Ops();  // just the operations, in order
int Count(Op op);

// Forgets the failures still to come.
void ClearFailures();

// Plays the oldest queued playback block of the output device opened last: copies its bytes as they
// are now into the heard log, marks it done and sends WOM_DONE. False when nothing is queued
// there, or once a close was tried for that device. Older devices (ones the library could not
// close) complete only when asked by handle.
bool CompleteOut();
bool CompleteOut(const void* device);

// The device handles opened so far, oldest first (closed ones included).
std::vector<const void*> Opened();

// With true, a playback header's bytes are read from where lpData pointed when the header was
// prepared, as a platform that converts the format binds its source at prepare time; preparing
// a header that is already prepared changes nothing, unpreparing it lets it go.
void BindAtPrepare(bool bind);

// Runs `action` once, right after the `nth` next call of `op` from now has done its work, on the
// calling thread and outside the device's lock: a completion, say, that arrives while the
// library is still inside an open.
void After(Op op, std::function<void()> action, int nth = 1);
// Forgets the After actions that have not run.
void CancelAfter();

// Runs `action` inside each later diagnostic line, after it is recorded. Empty removes it.
void OnDebugLine(std::function<void(const char*)> action);
// Records into the oldest queued capture buffer of the input device opened last: copies `bytes` (up
// to its length) into it, sets dwBytesRecorded to `recorded`, marks it done and sends WIM_DATA.
// False when none is queued.
bool CompleteIn(std::uint32_t recorded, std::span<const std::uint8_t> bytes = {});

std::size_t QueuedOut();
std::size_t QueuedIn();
int OpenDevices();  // output and input devices open now

// The blocks played so far, each as it was read when it completed.
std::vector<std::vector<std::uint8_t>> Heard();

std::vector<std::string> DebugLines();

// For long runs that compare as they go, without copying out: how many blocks were heard since
// the last take, and the take of a single block, compared where it lies (true when exactly one
// block was heard and `same` says it is the one expected).
std::size_t HeardCount();
bool TakeHeardBlock(const std::function<bool(const std::vector<std::uint8_t>&)>& same);
// Whether the lines said since they were last forgotten are exactly `expected`, compared where
// they lie; and forgetting them (their storage is kept for the next ones).
bool DebugLinesAre(std::span<const char* const> expected);
void ForgetDebugLines();
void ForgetCalls();
std::vector<DWORD> Sleeps();
// Runs `action` inside each later Sleep, after it is recorded: what the device does while the
// library waits. An empty function removes it.
void OnSleep(std::function<void(DWORD)> action);

// What wave::QueuedMicroseconds answers: `most` for no device (the room a stream makes before it
// opens one), and for an open device what it needs queued now, read at every call, so a test
// changes it mid-stream as a server's cycle changes. Reset sets both to kQueuedMs.
void SetMostQueued(std::uint32_t microseconds);
void SetQueued(std::uint32_t microseconds);

// The device's clock (timeGetTime) stands still until a test moves it on; Reset sets it to 0.
void AdvanceTime(DWORD milliseconds);

struct HeapCounts {
  std::size_t liveBlocks;
  std::size_t liveBytes;
  std::size_t allocations;  // every successful Allocate so far
};
HeapCounts Heap();
// The `nth` next Allocate from now returns null.
void FailAllocation(int nth = 1);

}  // namespace zq::scripted
