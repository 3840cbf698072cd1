// The ALSA side of a stream: opening ALSA's default PCM for a wave format without blocking and
// by a deadline, its configuration, whether it keeps time itself, and what ALSA says when it
// fails.
#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "wave/wave_api.h"

namespace zq::alsa {

struct PcmShape {
  unsigned channels = 0;
  unsigned frameBytes = 0;
  unsigned rate = 0;
  snd_pcm_uframes_t blockFrames = 0;  // frames in one of the caller's 640-byte blocks
  // What ALSA may hold on a device that keeps time: 50 ms and three blocks, and no less than a
  // server's largest cycle (2 048 frames) and a period. Playback holds only
  // what the caller has queued (a block is handed back once the device has played it), so this
  // is room, not a cushion.
  snd_pcm_uframes_t holdFrames = 0;
  // What a capture lets wait there: as much, and no less than two of a server's largest cycles
  // and a period. A graph whose cycle grows hands over its first cycle at the new size and the
  // next at once (PipeWire's quantum raised to 2 048 brought 4 096 frames within one look, at
  // 8 and 48 kHz).
  snd_pcm_uframes_t captureHoldFrames = 0;
  // A device's period where it keeps time: 10 ms, or a block where a block is longer.
  snd_pcm_uframes_t periodFrames = 0;
  // What a sound server's plugin may take at once, in the stream's frames: a graph's largest
  // cycle at 48 kHz (2 048 frames, 42.7 ms), as PipeWire's plugin takes with its quantum raised
  // and the pulse plugin after its server was held up (a sink's catch-up, a move to a sink that
  // asks more).
  snd_pcm_uframes_t serverCycleFrames = 0;

  [[nodiscard]] snd_pcm_uframes_t HoldFrames(bool capture) const {
    return capture ? captureHoldFrames : holdFrames;
  }
};

// The wave format as ALSA names it, and the shape of a stream in it; false for a format the
// layer cannot take (not PCM, a sample width ALSA has no name for, a frame wider than a block).
bool ShapeOf(const WAVEFORMATEX& format, snd_pcm_format_t& alsaFormat, PcmShape& shape);

struct OpenPcm {
  snd_pcm_t* pcm = nullptr;
  bool paced = false;  // a card or a sound server keeps time; ALSA's null and file plugins do not
  // A sound server's plugin (an external I/O plugin: ALSA's pulse plugin, PipeWire's), not a
  // card, dmix or ALSA's own plugins over one.
  bool server = false;
  snd_pcm_uframes_t bufferFrames = 0;
  snd_pcm_uframes_t periodFrames = 0;
};

// Opens and configures ALSA's default PCM without blocking (a busy device answers at once), and
// answers by `deadline` whatever its plugin does: a plugin may wait without end inside
// snd_pcm_open or the configuration (the pulse plugin, on a server that took the connection
// and never answers), so both run on a thread of their own. Past the deadline the answer is
// MMSYSERR_ERROR, and that thread, once the plugin lets it go, closes what it opened and ends
// by itself. While kMostHeld of them are still held in a plugin, an open answers MMSYSERR_ERROR
// at once rather than leave another. The result is the wave services' code for the caller.
MMRESULT Open(bool capture, snd_pcm_format_t format, const PcmShape& shape,
              std::chrono::steady_clock::time_point deadline, OpenPcm& opened);
inline constexpr int kMostHeld = 8;

// Brings a PCM back after an underrun or overrun (prepared again) or a suspend (resumed, or
// prepared again where the card cannot resume or is not awake yet), at once, never waiting;
// false for any other error, or where it cannot. A PCM prepared again starts as it did at the
// open: playback with the first frame written, capture when it is started.
bool Recover(snd_pcm_t* pcm, int error);

// ALSA's error messages come to the layer instead of the host's standard error; the last one is
// kept for the line that says a device went away.
void TakeAlsaMessages();
std::string LastAlsaMessage();

// The layer's own lines, apart from the library's diagnostics: to syslog, at warning level.
void Say(const std::string& line);

// Asks real-time scheduling (SCHED_FIFO, a modest priority) for the calling thread where the
// process may have it; otherwise the thread runs as it is.
void AskRealTime();

}  // namespace zq::alsa
