// The backend for ALSA's default PCM, where no sound server answers: a card, dmix, or the null
// and file plugins.
//
// Everything moves on the core's thread, in Pump: playback writes what is queued as far as the
// device has room, capture reads what it has recorded. The position of a device that keeps time
// is what it has been handed less what its buffer still holds (its pointer, by
// snd_pcm_avail_update); the null and file plugins keep none, and a steady clock from the first
// frame stands in for theirs.
//
// Nothing here waits for the device: the core's thread runs at real-time priority, and the open
// answers by its deadline whatever the plugin does (alsa_pcm.h). What the device does not take at a
// look (no room, a fault) waits in scratch_ for the next, ahead of anything taken later; it counts
// as played only once written. An underrun, an overrun or a suspend is recovered at once, and the
// look tried once more, so the device goes on without waiting a look: playback starts again with
// the first frame written, capture is started again (a prepared capture PCM records nothing, and a
// read of nothing never starts it). An error no recovery clears marks the stream lost, and the core
// opens it again.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "wave/linux/alsa_pcm.h"
#include "wave/linux/backend.h"
#include "wave/linux/frame_clock.h"

namespace zq::lx {
namespace {

// How long with no larger take before the device's queue gives back what it grew by.
constexpr auto kGiveBackAfter = std::chrono::seconds(2);
constexpr auto kSettled = std::chrono::milliseconds(500);

class AlsaBackend final : public Backend {
 public:
  AlsaBackend(const Format& format, snd_pcm_format_t alsaFormat, const alsa::PcmShape& shape,
              Source& source)
      : format_(format),
        alsaFormat_(alsaFormat),
        shape_(shape),
        source_(source),
        clock_(format.rate),
        scratch_(std::size_t{shape.HoldFrames(format.capture) + shape.blockFrames} *
                 format.frameBytes) {}
  ~AlsaBackend() override {
    if (pcm_ == nullptr) {
      return;
    }
    if (!format_.capture && !opened_.paced && !lost_) {
      // A file keeps what was written to it: let it have the whole of it.
      snd_pcm_nonblock(pcm_, 0);
      snd_pcm_drain(pcm_);
    }
    snd_pcm_close(pcm_);
  }
  AlsaBackend(const AlsaBackend&) = delete;
  AlsaBackend& operator=(const AlsaBackend&) = delete;
  AlsaBackend(AlsaBackend&&) = delete;
  AlsaBackend& operator=(AlsaBackend&&) = delete;

  [[nodiscard]] const char* Name() const override { return "ALSA"; }

  MMRESULT Open(Clock::time_point deadline) override {
    alsa::TakeAlsaMessages();
    const MMRESULT result = alsa::Open(format_.capture, alsaFormat_, shape_, deadline, opened_);
    pcm_ = opened_.pcm;
    return result;
  }

  // A card's period, or what the device was found to take at once (Follow); a device without a
  // clock takes what it is given at once. A sound server's plugin, from the open, at least what
  // its server may take at once (PcmShape::serverCycleFrames).
  [[nodiscard]] std::uint32_t CycleFrames() const override {
    if (!opened_.paced) {
      return 0;
    }
    const std::uint64_t floor = opened_.server ? shape_.serverCycleFrames : 0;
    return static_cast<std::uint32_t>(
        std::max({std::uint64_t{opened_.periodFrames}, takesAtOnce_, floor}));
  }
  [[nodiscard]] bool Lost() const override { return lost_; }

  void Pump() override {
    if (lost_) {
      return;
    }
    if (format_.capture) {
      Record();
    } else {
      Play();
    }
  }

  // What the device had no room for waits: looked at again once it has played half of what it
  // holds (a card's interrupt comes a period at a time; the queue a host keeps here is far
  // less than the device holds, so this is for a header larger than its room).
  [[nodiscard]] Clock::time_point NextPump(Clock::time_point now) const override {
    if (format_.capture || lost_ || !full_) {
      return Clock::time_point::max();
    }
    const std::uint64_t played = opened_.paced ? heard_ : clock_.Played(now);
    const std::uint64_t held = written_ - std::min(written_, played);
    return now +
           std::chrono::duration_cast<Clock::duration>(alsa::DurationOf(held / 2, format_.rate));
  }

  bool Where(Position& position) override {
    const Clock::time_point now = Clock::now();
    if (!opened_.paced) {
      position = Position{clock_.Played(now), now, false};
      return true;
    }
    position = Position{heard_, heardAt_, false};
    return true;
  }

  void Flush() override {
    if (lost_) {
      return;
    }
    snd_pcm_drop(pcm_);
    Check(snd_pcm_prepare(pcm_));
    // What waited to be written goes with the rest: the frames taken so far count as played.
    const Clock::time_point now = Clock::now();
    written_ += pending_;
    clock_.Hand(pending_, now);
    pending_ = 0;
    clock_.Stop(now);
    heard_ = written_;
    running_ = false;
  }

  void Run(bool on) override {
    if (lost_ || on == running_) {
      return;
    }
    running_ = on;  // first: a start that fails and is recovered starts again
    if (on) {
      started_ = Clock::now();
      recorded_ = 0;
      Check(snd_pcm_start(pcm_));
    } else {
      snd_pcm_drop(pcm_);
      Check(snd_pcm_prepare(pcm_));
    }
  }

 private:
  // After an error the device reported: true once it is recovered (an underrun, an overrun, a
  // suspend) and running capture is started again; otherwise the stream is lost.
  bool Recovered(long result) {
    const int error = static_cast<int>(result);
    if (alsa::Recover(pcm_, error) &&
        (!format_.capture || !running_ || snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED ||
         snd_pcm_start(pcm_) == 0)) {
      return true;
    }
    const std::string said = alsa::LastAlsaMessage();
    alsa::Say("zqsound: ALSA: " + std::string(snd_strerror(error)) +
              (said.empty() ? "" : "; " + said));
    lost_ = true;
    source_.Wake();
    return false;
  }
  void Check(long result) {
    if (result < 0) {
      Recovered(result);
    }
  }

  void Play() {
    snd_pcm_uframes_t frames = 0;
    // Once more after a recovery, so that the device does not wait a look for what it lacks.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const long result = Write(frames);
      if (result >= 0 || result == -EAGAIN || !Recovered(result)) {
        break;
      }
    }
    if (lost_) {
      return;
    }
    written_ += frames;
    const Clock::time_point now = Clock::now();
    if (frames > 0) {
      clock_.Hand(frames, now);
      if (!running_) {
        playingSince_ = now;
      }
      running_ = true;
    }
    if (!opened_.paced) {
      return;
    }
    // What the device has taken of what was written: its buffer's pointer, where a card's DMA
    // or a server's mixer has read (the pulse plugin's is libpulse's read index). Not
    // snd_pcm_delay: through a server's plugin that is the server's latency, its sink's with it,
    // audio the stream no longer holds; blocks would go back that much late and the device's
    // queue be spent on audio already mixed (the pulse plugin on a sink that renders as it is
    // read ran dry every few of its cycles).
    const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
    if (room >= 0) {
      heard_ = std::max(heard_, TakenBy(static_cast<snd_pcm_uframes_t>(room)));
    } else {
      heard_ = written_;  // stopped: what was written has played, or was lost in an underrun
    }
    heardAt_ = now;
  }

  // What waited from the last look, then what is queued as far as the device has room, taken
  // once a look; `frames` counts what was written. 0, or the device's error.
  long Write(snd_pcm_uframes_t& frames) {
    bool took = false;
    full_ = pending_ > 0;
    for (;;) {
      if (pending_ == 0) {
        if (took) {
          return 0;
        }
        const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
        if (room < 0) {
          return room;
        }
        if (opened_.paced) {
          Follow(static_cast<snd_pcm_uframes_t>(room), Clock::now());
        }
        const std::size_t most = std::min<std::size_t>(
            scratch_.size(), static_cast<std::size_t>(room) * format_.frameBytes);
        const std::size_t bytes = source_.Take(scratch_.data(), most);
        // All it had room for was taken: more may wait for room.
        full_ = bytes == most;
        took = true;
        pending_ = bytes / format_.frameBytes;
        pendingFrom_ = 0;
        if (pending_ == 0) {
          return 0;
        }
      }
      const snd_pcm_sframes_t n =
          snd_pcm_writei(pcm_, scratch_.data() + pendingFrom_ * format_.frameBytes, pending_);
      if (n <= 0) {
        full_ = true;
        return n;  // no room (-EAGAIN), a fault, or nothing taken: the rest waits
      }
      const auto done = std::min(static_cast<snd_pcm_uframes_t>(n), pending_);
      pendingFrom_ += done;
      pending_ -= done;
      frames += done;
    }
  }

  // What the device takes at once, from what it took between looks. A server's plugin whose
  // graph runs a cycle larger than the period asked (PipeWire's at a quantum raised to 2 048)
  // takes a cycle at a time, and through a buffer that holds less it runs dry at every cycle.
  // Found dry (its buffer empty: the pulse plugin, which moves the buffer on into libpulse's
  // stream, always shows a frame held, and the server holds the rest), playing, the device is
  // taken to need twice what it took, as the most it took may be all there was; a while with
  // no such take gives back what it no longer needs. Not in its first half second: a server's
  // plugin takes all there is at a start, to fill its sink's latency (the pulse plugin to a
  // pipe sink with 340 ms of room). It grows only once the device ran dry: a queue grown on a
  // guess takes blocks a pushing host keeps in the ring (the pulse plugin's takes wander from
  // one period to two).
  void Follow(snd_pcm_uframes_t room, Clock::time_point now) {
    const std::uint64_t played = TakenBy(room);
    const std::uint64_t took = played - std::min(played, heard_);
    mostTaken_ = std::max(mostTaken_, took);
    if (running_ && now - playingSince_ >= kSettled && took > 0 && played == written_) {
      takesAtOnce_ = std::min<std::uint64_t>(std::max(takesAtOnce_, 2 * took), shape_.holdFrames);
      mostTaken_ = 0;
      takenSince_ = now;
    } else if (now - takenSince_ >= kGiveBackAfter) {
      takesAtOnce_ = std::min(takesAtOnce_, mostTaken_);
      mostTaken_ = 0;
      takenSince_ = now;
    }
  }

  // What the device has taken of what was written, its buffer showing `room` free.
  [[nodiscard]] std::uint64_t TakenBy(snd_pcm_uframes_t room) const {
    const std::uint64_t held =
        opened_.bufferFrames - std::min<std::uint64_t>(opened_.bufferFrames, room);
    return written_ - std::min(written_, held);
  }

  void Record() {
    if (!running_) {
      return;
    }
    // Once more after a recovery, as for playback.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const long result = Read();
      if (result >= 0 || result == -EAGAIN || !Recovered(result)) {
        return;
      }
    }
  }

  // What the device has recorded (on one without a clock, what is due by ours). 0, or the
  // device's error.
  long Read() {
    snd_pcm_sframes_t ready = snd_pcm_avail_update(pcm_);
    if (ready < 0) {
      return ready;
    }
    if (!opened_.paced) {
      // Nothing records there in real time: take what is due by the clock.
      const std::uint64_t due = alsa::FramesIn(Clock::now() - started_, format_.rate);
      ready = static_cast<snd_pcm_sframes_t>(std::min<std::uint64_t>(
          static_cast<std::uint64_t>(ready), due - std::min(due, recorded_)));
    }
    if (ready == 0) {
      return 0;
    }
    const auto most = static_cast<snd_pcm_uframes_t>(scratch_.size() / format_.frameBytes);
    const snd_pcm_sframes_t n =
        snd_pcm_readi(pcm_, scratch_.data(),
                      std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(ready), most));
    if (n < 0) {
      return n;
    }
    recorded_ += static_cast<std::uint64_t>(n);
    source_.Recorded(scratch_.data(), static_cast<std::size_t>(n) * format_.frameBytes);
    return 0;
  }

  const Format format_;
  const snd_pcm_format_t alsaFormat_;
  const alsa::PcmShape shape_;
  Source& source_;
  alsa::OpenPcm opened_;
  snd_pcm_t* pcm_ = nullptr;
  bool lost_ = false;
  bool running_ = false;
  alsa::FrameClock clock_;     // a device without a clock: what it has played by ours
  std::uint64_t written_ = 0;  // frames handed to ALSA
  // Playback: frames taken from the core that the device has not taken yet, from pendingFrom_
  // in scratch_.
  snd_pcm_uframes_t pending_ = 0;
  snd_pcm_uframes_t pendingFrom_ = 0;
  bool full_ = false;        // the last look found no room for all there was
  std::uint64_t heard_ = 0;  // a device with a clock: frames it has played, as last asked
  // What the device takes at once, past its period (0: its period), and the most it took at a
  // look since takenSince_.
  std::uint64_t takesAtOnce_ = 0;
  std::uint64_t mostTaken_ = 0;
  Clock::time_point takenSince_{};
  Clock::time_point playingSince_{};  // the first write after a start
  Clock::time_point heardAt_{};
  Clock::time_point started_{};  // capture: when it started
  std::uint64_t recorded_ = 0;
  std::vector<std::byte> scratch_;
};

}  // namespace

std::unique_ptr<Backend> MakeAlsa(const Format& format, Source& source) {
  snd_pcm_format_t alsaFormat = SND_PCM_FORMAT_S16_LE;
  switch (format.sample) {
    case Sample::kU8:
      alsaFormat = SND_PCM_FORMAT_U8;
      break;
    case Sample::kS16:
      break;
    case Sample::kS24:
      alsaFormat = SND_PCM_FORMAT_S24_3LE;
      break;
    case Sample::kS32:
      alsaFormat = SND_PCM_FORMAT_S32_LE;
      break;
  }
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = static_cast<WORD>(format.channels);
  wave.nSamplesPerSec = format.rate;
  wave.nBlockAlign = static_cast<WORD>(format.frameBytes);
  wave.wBitsPerSample = static_cast<WORD>(format.frameBytes / format.channels * 8);
  snd_pcm_format_t checked{};
  alsa::PcmShape shape;
  if (!alsa::ShapeOf(wave, checked, shape)) {
    return nullptr;
  }
  return std::make_unique<AlsaBackend>(format, alsaFormat, shape, source);
}

}  // namespace zq::lx
