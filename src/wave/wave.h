// The boundary between the streams and the platform's wave services.
//
// The streams call the platform's own functions by their own names: waveOutOpen, waveOutWrite,
// waveInAddBuffer and the rest, with WAVEHDR and WAVEFORMATEX records, MMRESULT codes and
// completion messages through a function callback. On Windows those are the real winmm calls;
// on other systems the declarations below stand in for the platform's, and one of the
// implementations in the folders beside this file (linux/, scripted/) provides them.
//
// What the streams rely on:
//  - open: a usable handle on success; completion messages then reach the handler on a thread of
//    the platform, one at a time;
//  - prepare: the header may be queued; preparing a prepared header succeeds;
//  - waveOutWrite: blocks play in order; WOM_DONE follows with the header once it has been played
//    (its bytes are read when played, not when queued); WHDR_INQUEUE is set while queued;
//  - waveInAddBuffer: buffers fill in order; WIM_DATA follows with dwBytesRecorded set when full
//    or on reset;
//  - reset returns every queued header (through the completion message); unprepare of a queued
//    header fails with WAVERR_STILLPLAYING;
//  - the handlers may call waveOutPrepareHeader, waveOutWrite and waveInAddBuffer from inside.
//
// The same place provides the other services the library uses: OutputDebugStringA for the
// diagnostic lines, Sleep for the close waits, timeGetTime for how late a device starts, and the
// general-purpose allocator.
#pragma once

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on
#else
#include "wave/wave_api.h"
#endif

#include <cstddef>

namespace zq::wave {

// The general-purpose allocator; every buffer the library holds comes from here.
void* Allocate(std::size_t bytes) noexcept;
void Release(void* block) noexcept;

// The audio an open playback device needs queued to play on without a gap, in microseconds: the
// platform mixer's figure, or what the device's server says its cycle needs now (it follows the
// server as its cycle changes). Cheap and lock-free for a device the caller holds open: a
// completion handler asks it for its own device. For no device (nullptr): the most any device
// here asks, which a stream makes room for before it opens one.
std::uint32_t QueuedMicroseconds(HWAVEOUT device) noexcept;

}  // namespace zq::wave
