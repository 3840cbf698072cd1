// A desktop's sound server of a test's own, as the tests and the desktop bench run one: its own
// runtime folder, a sink whose output a reader of the test's takes, a source that a writer of the
// test's feeds, and ALSA's default PCM routed to it the way a desktop routes it. Every process
// a server starts is ended by its id. PulseServer and PipewireServer are the two kinds.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq::desktop {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct SinkFormat {
  unsigned rate = 8000;
  unsigned channels = 1;
  // The sink renders on the system clock (read as it comes), or only as fast as the test reads
  // it, at `readRate` bytes per second: a device with a clock of its own (where the server
  // allows one: see OwnClock()).
  bool systemClock = true;
  double readRate = 0;
  // The source is fed at this many bytes per second (0: the nominal rate), and this many seconds
  // ahead of its time: PipeWire's player takes what waits in its pipe each cycle, so a graph
  // cycle longer than the writer's 5 ms steps finds it short and the source plays silence,
  // unless a cycle's worth waits there.
  double feedRate = 0;
  double feedAhead = 0;
  // PipeWire: the graph's quantum in frames at 48 kHz (scaled to the rate), 0 for 1024; and
  // whether the graph runs at this rate and channel count (so that what is fed to the source is
  // recorded unresampled, a count as it was) rather than a desktop's 48 kHz stereo.
  unsigned quantum = 0;
  bool graphAtRate = false;
};

// paplay beside the library asks the target length the library's libpulse stream keeps (two
// 10 ms requests and twice the 12 ms it asks of the sink): left to itself it keeps 2 s, which
// no change of the server's reaches, and the two would not be compared at one latency.
inline constexpr const char* kPaplayLatency = "--latency-msec=44";

class SoundServer {
 public:
  SoundServer() {
    // The source's writer may still write for a moment after the server is killed.
    ::signal(SIGPIPE, SIG_IGN);
  }
  virtual ~SoundServer() = default;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  SoundServer(SoundServer&&) = delete;
  SoundServer& operator=(SoundServer&&) = delete;

  // What the server is, and by which route ALSA reaches it, for a test's output.
  [[nodiscard]] virtual std::string Name() const = 0;
  // This process becomes the server's client (before any stream opens).
  virtual void UseAsDefault() const = 0;
  // Starts the server with its sink and source, and the test's reader and writer; false if it
  // did not come up.
  virtual bool Start(const SinkFormat& format) = 0;
  // SIGKILL, as when a desktop's sound server crashes; the reader and the writer stop with it.
  virtual void Kill() = 0;
  void Stop() { Kill(); }
  // SIGSTOP and SIGCONT: a server that hangs (stopped in a debugger, starved, deadlocked) keeps
  // its socket open and answers nothing until it goes on.
  virtual void Freeze() const = 0;
  virtual void Thaw() const = 0;
  // Whether the sink can be read at a rate of the test's own (SinkFormat::systemClock false).
  [[nodiscard]] virtual bool OwnClock() const = 0;
  // Whether an open through the route waits for the server (and so fails when it has stopped
  // answering), and whether the route's plugin starts threads with scheduling of its own.
  // Clients reach the server through its pulse socket (run/pulse/native).
  [[nodiscard]] virtual bool ThroughThePulseSocket() const = 0;
  [[nodiscard]] virtual bool PluginSetsItsOwnPolicies() const = 0;
  // Whether the source gives audio to a recorder of the server's own: where it does not, nothing
  // a client records from it can get a frame, whatever the client does.
  [[nodiscard]] virtual bool SourceGivesAudio() const { return true; }
  // How many times the kit has had to start the sink's recorder or the source's player again
  // (PipeWire's session manager now and then ends one just after a start): while one was down,
  // what the sink played went unheard, or the source was fed nothing.
  [[nodiscard]] virtual unsigned HelpersStartedAgain() const { return 0; }
  // Below this, a 16-bit sample read from the sink is silence: a resampler rings at a gap's
  // edges, so silence between two stretches of tone may read as a few hundred.
  [[nodiscard]] virtual int Quiet() const = 0;

  // ---- The desktop as it changes under a stream, and the server's own clients beside it ----
  // Whether the server runs a graph whose cycle a test can force (PipeWire's quantum).
  [[nodiscard]] virtual bool HasQuantum() const { return false; }
  // Holds the graph's cycle at `frames` of its own rate, as a desktop's user or a client asking
  // a larger one does (0 lifts it); false if not done.
  virtual bool ForceQuantum(unsigned /*frames*/) { return false; }
  // Makes a second sink (once) whose output the reader hears with the first's, so that a stream
  // moved to it is still heard; false if not made.
  virtual bool AddSecondSink() { return false; }
  // The default sink set to the second (true) or back to the first, as a desktop's sound
  // settings do: the streams that named no sink follow it. False if not done.
  virtual bool MoveDefaultSink(bool /*toSecond*/) { return false; }
  // How many client streams play into the second sink now.
  [[nodiscard]] virtual unsigned StreamsOnSecondSink() const { return 0; }
  // The server's own command-line client, as its users run it: what it is called, and it
  // started playing a WAV file to the default sink, or recording the default source to `out` as
  // raw 16-bit samples. Its process id (-1: not started); the caller ends it by that id.
  [[nodiscard]] virtual std::string NativeClient() const = 0;
  [[nodiscard]] virtual pid_t StartNativePlayer(const std::string& wav) const = 0;
  [[nodiscard]] virtual pid_t StartNativeRecorder(unsigned rate, unsigned channels,
                                                  int out) const = 0;

  // Everything the sink has played so far (taken: the next call starts afresh).
  Bytes TakePlayed() { return TakePlayed(nullptr); }

  // When the sink's output reached the reader: the byte count of the played bytes read by then.
  struct Arrival {
    std::size_t bytes;
    std::chrono::steady_clock::time_point at;
  };
  // The same, with when each stretch of it came out of the sink (the reader's reads).
  Bytes TakePlayed(std::vector<Arrival>* arrivals) {
    const std::scoped_lock guard(lock_);
    Bytes played;
    played.swap(played_);
    if (arrivals != nullptr) {
      arrivals->swap(arrivals_);
    }
    arrivals_.clear();
    return played;
  }
  [[nodiscard]] std::size_t PlayedSize() {
    const std::scoped_lock guard(lock_);
    return played_.size();
  }
  [[nodiscard]] std::uint64_t Fed() const { return fed_.load(); }

  // The kernel's ids of the reader's and the writer's threads while they run (0 before): they
  // stand for the sink's and the source's devices, and are no client's work.
  [[nodiscard]] std::vector<pid_t> DeviceThreads() const { return {readerId_, writerId_}; }

  // Bytes the source is fed: 16-bit samples counting up, one count per frame, so that any
  // stretch of recorded audio shows where it came from.
  static std::uint16_t FedSample(std::uint64_t frame) {
    return static_cast<std::uint16_t>(frame % 65521);
  }

 protected:
  // The reader takes the sink's output from `readFd` (its own from here); the writer feeds the
  // source through the descriptor `openFeed` gives (-1: not yet, asked again).
  void StartDevices(const SinkFormat& format, int readFd, std::function<int()> openFeed) {
    format_ = format;
    running_ = true;
    reader_ = std::thread([this, readFd] {
      readerId_ = gettid();
      AsADevice();
      Read(readFd);
    });
    writer_ = std::thread([this, feed = std::move(openFeed)] {
      writerId_ = gettid();
      AsADevice();
      Feed(feed);
    });
  }
  void StopDevices() {
    running_ = false;
    if (reader_.joinable()) {
      reader_.join();
    }
    if (writer_.joinable()) {
      writer_.join();
    }
  }
  [[nodiscard]] std::size_t ReadSoFar() {
    const std::scoped_lock guard(lock_);
    return played_.size();
  }

 private:
  // The reader and the writer are the sink's and the source's clock: where the process may, they
  // run at a real-time priority above the library's, as a card's clock is not held up by a busy
  // machine (and a sound server's threads run above a client's).
  static void AsADevice() {
    sched_param param{};
    param.sched_priority = 20;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }

  void Read(int fd) {
    if (fd < 0) {
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<std::uint8_t> piece(4096);
    const auto start = std::chrono::steady_clock::now();
    double taken = 0;
    while (running_) {
      std::size_t want = piece.size();
      if (!format_.systemClock) {
        // Take the bytes at exactly the device's rate, as its clock would.
        const double due =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
            format_.readRate;
        const double frameBytes = 2.0 * format_.channels;
        want = static_cast<std::size_t>(
            std::min<double>(static_cast<double>(piece.size()),
                             std::floor((due - taken) / frameBytes) * frameBytes));
        if (want == 0) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
      }
      const ssize_t n = ::read(fd, piece.data(), want);
      if (n > 0) {
        taken += static_cast<double>(n);
        const auto now = std::chrono::steady_clock::now();
        const std::scoped_lock guard(lock_);
        played_.insert(played_.end(), piece.begin(), piece.begin() + n);
        arrivals_.push_back({played_.size(), now});
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    ::close(fd);
  }

  void Feed(const std::function<int()>& openFeed) {
    int fd = -1;
    while (running_ && fd < 0) {
      fd = openFeed();
      if (fd < 0) {
        std::this_thread::sleep_for(5ms);
      }
    }
    const double rate =
        format_.feedRate > 0 ? format_.feedRate : 2.0 * format_.channels * format_.rate;
    // Paced from this start, on top of what earlier runs of the server were fed (a restarted
    // server's source is fed at once, not once the new run has caught up with the old).
    const auto start = std::chrono::steady_clock::now();
    const auto before = static_cast<double>(fed_.load());
    std::uint64_t frame = 0;
    std::vector<std::uint8_t> piece;
    while (running_) {
      std::this_thread::sleep_for(5ms);
      const double due =
          before +
          (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() +
           format_.feedAhead) *
              rate;
      piece.clear();
      while (static_cast<double>(fed_.load() + piece.size()) + 2.0 * format_.channels <= due) {
        const std::uint16_t sample = FedSample(frame++);
        for (unsigned c = 0; c < format_.channels; ++c) {
          piece.push_back(static_cast<std::uint8_t>(sample & 0xFF));
          piece.push_back(static_cast<std::uint8_t>(sample >> 8));
        }
      }
      std::size_t at = 0;
      while (at < piece.size() && running_) {
        const ssize_t n = ::write(fd, piece.data() + at, piece.size() - at);
        if (n > 0) {
          at += static_cast<std::size_t>(n);
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
      fed_ += at;
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }

  SinkFormat format_;
  std::atomic<bool> running_{false};
  std::thread reader_;
  std::thread writer_;
  std::atomic<pid_t> readerId_{0};
  std::atomic<pid_t> writerId_{0};
  std::mutex lock_;
  Bytes played_;
  std::vector<Arrival> arrivals_;  // one a read, in order
  std::atomic<std::uint64_t> fed_{0};
};

// CPU time used so far by the process (RUSAGE_SELF) or the calling thread (RUSAGE_THREAD).
inline double CpuOf(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A process of the kit's (a server's command-line tool or client) with `env` and a PATH: its
// standard input and output from the descriptors given (-1: nothing, and `log`), its standard
// error to `log`. It ends with the test's process, even one that dies before it could end it.
inline pid_t SpawnTool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       int in, int out, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(in >= 0 ? in : ::open("/dev/null", O_RDONLY), 0);
    dup2(out >= 0 ? out : fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> all = env;
    all.emplace_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (std::string& e : all) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Waits for a process of the kit's until `deadline`, then kills it: its exit code (-1 if it
// was killed or did not end in time).
inline int EndOf(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  if (pid <= 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tool run to its end (within 5 s): whether it succeeded, and what it printed (if asked).
inline bool RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& log, std::string* printed = nullptr) {
  int out[2] = {-1, -1};
  if (printed != nullptr && pipe2(out, O_CLOEXEC) != 0) {
    return false;
  }
  const pid_t pid = SpawnTool(args, env, -1, out[1], log);
  if (printed != nullptr) {
    ::close(out[1]);
    printed->clear();
    char piece[4096];
    for (ssize_t n = 0; (n = ::read(out[0], piece, sizeof piece)) > 0;) {
      printed->append(piece, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  return EndOf(pid, std::chrono::steady_clock::now() + 5s) == 0;
}

// How far ahead of its time a host that pushes stores its audio, as a real one keeps it: inside
// the ring's window with room on both sides. A block goes back once the server has read it, so
// the ring holds about the lead and the two silent blocks the open queued first when a block is
// taken, and cuts above 15 blocks: the window is 0 to 13 blocks of lead, and the thread may
// hand blocks back up to 10 ms late. A host of 640-byte chunks keeps 8 blocks (27 ms at 48 kHz
// stereo, 16 ms below the cut) or 100 ms where that is less (2.5 blocks at 8 kHz mono). A host of
// 20 ms packets (3 840 bytes at 48 kHz stereo, six blocks at once) keeps 10 ms: just after a
// store its ring holds the packet too, 6 + 3 + 2 blocks. This is when such a host, which began
// at `start`, stores the chunk that begins `sent` bytes into its audio.
inline double LeadBytes(double bytesPerSecond, std::size_t chunk) {
  return chunk > 640 ? bytesPerSecond * 0.010 : std::min(8.0 * 640, bytesPerSecond * 0.1);
}
inline std::chrono::steady_clock::time_point StoreDue(std::chrono::steady_clock::time_point start,
                                                      std::uint64_t sent, double bytesPerSecond,
                                                      std::size_t chunk = 640) {
  const double lead = LeadBytes(bytesPerSecond, chunk);
  const double due = std::max(0.0, (static_cast<double>(sent) - lead) / bytesPerSecond);
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(due));
}

// A 16-bit PCM WAV file of `audio`.
inline void WriteWav(const std::string& path, const Bytes& audio, unsigned rate,
                     unsigned channels) {
  std::ofstream wav(path, std::ios::binary);
  const auto size = static_cast<std::uint32_t>(audio.size());
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      wav.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  };
  auto u16 = [&](std::uint32_t v) {
    wav.put(static_cast<char>(v & 0xFF));
    wav.put(static_cast<char>((v >> 8) & 0xFF));
  };
  wav.write("RIFF", 4);
  u32(36 + size);
  wav.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(channels * 2);
  u16(16);
  wav.write("data", 4);
  u32(size);
  wav.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(size));
}

// A sine tone as 16-bit samples, every channel the same.
inline Bytes Tone(unsigned rate, unsigned channels, double seconds, double hertz = 1000) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  Bytes bytes;
  bytes.reserve(frames * channels * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(
        8000.0 * std::sin(2.0 * 3.14159265358979 * hertz * static_cast<double>(i) / rate));
    for (unsigned c = 0; c < channels; ++c) {
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    }
  }
  return bytes;
}

// What a tone sounded like: how long from its first to its last loud sample, and each stretch
// of silence inside longer than a millisecond (a dropout).
struct Heard {
  double seconds = 0;
  std::vector<double> gapsAt;  // seconds from the tone's start
  double silent = 0;           // seconds, all the gaps together
};

inline Heard Listen(const Bytes& played, unsigned rate, unsigned channels, int quietBelow = 200) {
  const std::size_t frames = played.size() / (2 * channels);
  auto loud = [&](std::size_t frame) {
    const auto v = static_cast<std::int16_t>(played[frame * 2 * channels] |
                                             (played[frame * 2 * channels + 1] << 8));
    return v > quietBelow || v < -quietBelow;
  };
  std::size_t first = 0;
  while (first < frames && !loud(first)) {
    ++first;
  }
  std::size_t last = frames;
  while (last > first && !loud(last - 1)) {
    --last;
  }
  Heard heard;
  if (first >= last) {
    return heard;
  }
  heard.seconds = static_cast<double>(last - first) / rate;
  std::size_t quiet = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (loud(i)) {
      if (quiet > rate / 1000) {
        heard.gapsAt.push_back(static_cast<double>(i - quiet - first) / rate);
        heard.silent += static_cast<double>(quiet) / rate;
      }
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return heard;
}

}  // namespace zq::desktop
