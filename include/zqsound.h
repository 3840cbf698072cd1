/*
 * zqsound: one capture stream and one playback stream of plain PCM audio on the
 * default devices, behind six C functions.
 *
 * Results (every function returns a signed 32-bit value):
 *   0      done, or nothing to do
 *   1      refused by the library: a missing argument, the wrong state, or memory not obtained
 *   other  the error code of the platform's wave call that failed, passed on unchanged
 *          (for example 2 no such device, 32 format not supported)
 *
 * Audio moves in blocks of 640 bytes (40 ms of 8 kHz 16-bit mono). Playback takes a format
 * whose frame (channels x bytes per sample) divides 640: 8, 16 and 32-bit samples, mono or
 * stereo; 24-bit frames (3 and 6 bytes) do not, and ZQ_SoundOutOpen refuses them with 32.
 * Capture takes them, and hands over the whole frames a block holds (639 bytes for 24-bit
 * mono). Silence is the format's own: 0x80 bytes for 8-bit samples, 0 for wider ones.
 *
 * Threads: call the open, close and clear functions of one stream from one thread at a time,
 * and ZQ_SoundOutSetData from one thread at a time (one producer): stores racing each other
 * can lose or mix their chunks (the next store from one thread plays as it should again).
 * The host's functions (SoundInCallback, SoundOutCallback) are called on a thread of the sound
 * platform, never on the host's; they must return quickly and must not call the close functions.
 *
 * A host closes both streams before it unloads the library.
 */
#ifndef ZQSOUND_H
#define ZQSOUND_H

#include <stdint.h> /* NOLINT(modernize-deprecated-headers): a C header */

/* The stdcall convention exists on 32-bit x86 Windows only; elsewhere this is empty. */
#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define ZQ_STDCALL __stdcall
#else
#define ZQ_STDCALL
#endif

#if defined(ZQSOUND_BUILDING) && !defined(_WIN32)
#define ZQ_EXPORT __attribute__((visibility("default")))
#else
#define ZQ_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Receives one recorded block: `data` points to `count` bytes (1 to 640). The bytes are valid
 * only during the call; the buffer is queued for recording again as soon as it returns.
 * The result is ignored.
 */
typedef int32_t(ZQ_STDCALL* SoundInCallback)(const void* data, uint32_t count); /* NOLINT */

/*
 * Pull mode: writes exactly `count` bytes (always 640) of the next block to play, starting at
 * `data`, a place inside the library's playback ring. The pointer is valid only during the call.
 * The result is ignored.
 */
typedef int32_t(ZQ_STDCALL* SoundOutCallback)(void* data, uint32_t count); /* NOLINT */

/*
 * Opens the default input device and starts recording blocks of 640 bytes; each block is handed
 * to `callback` on the platform's thread until ZQ_SoundInClose.
 * The format is PCM with `channels` and `bitsPerSample` (low 16 bits of each) and
 * `samplesPerSec`; the device accepts or rejects it. `reserved` is not read.
 * 0 capture started; 1 callback null, capture already open, or memory not obtained;
 * otherwise the platform's error code (capture stays closed).
 */
ZQ_EXPORT int32_t ZQ_STDCALL ZQ_SoundInOpen(SoundInCallback callback, int32_t channels,
                                            int32_t bitsPerSample, uint32_t samplesPerSec,
                                            int32_t reserved);

/*
 * Stops recording, closes the input device and releases the buffers. Waits 500 ms for blocks
 * in flight when a device was open. No block reaches the callback once it has returned.
 * Always 0, in any state.
 */
ZQ_EXPORT int32_t ZQ_STDCALL ZQ_SoundInClose(void);

/*
 * Opens the default output device. With `callback` null (push mode) the host stores audio with
 * ZQ_SoundOutSetData; with a callback (pull mode) the library asks it for every block on the
 * platform's thread. Playback starts with two silent blocks.
 * 0 playback started, or already open (nothing changes, the first callback stays);
 * 1 memory not obtained; 32 a frame that does not divide a 640-byte block;
 * otherwise the platform's error code (playback stays closed).
 */
ZQ_EXPORT int32_t ZQ_STDCALL ZQ_SoundOutOpen(SoundOutCallback callback, int32_t channels,
                                             int32_t bitsPerSample, uint32_t samplesPerSec,
                                             int32_t reserved);

/*
 * Push mode: copies `count` bytes into the playback ring; the pointer need only be valid during
 * the call. Play starts (and restarts after running dry) once 1 280 bytes are buffered; a
 * backlog over 9 600 bytes is cut by 6 400 bytes of the oldest audio; a chunk that does not fit
 * (17 920 bytes of backlog at most) is dropped whole.
 * 0 stored or dropped; 1 playback not open, or data null.
 */
ZQ_EXPORT int32_t ZQ_STDCALL ZQ_SoundOutSetData(const void* data, uint32_t count);

/*
 * Turns everything buffered into silence (the backlog still plays out, as the format's
 * silence).
 * 0 done; 1 playback not open.
 */
ZQ_EXPORT int32_t ZQ_STDCALL ZQ_SoundOutClearBuf(void);

/*
 * Stops playback, closes the output device and releases the ring. Waits 300 ms for the blocks
 * in flight when a device was open. No callback is made once it has returned.
 * Always 0, in any state.
 */
ZQ_EXPORT int32_t ZQ_STDCALL ZQ_SoundOutClose(void);

#ifdef __cplusplus
}
#endif

#endif /* ZQSOUND_H */
