// A PulseAudio server of a test's own, as a desktop runs one: its own runtime folder, a pipe sink
// whose output a reader of the test's takes, a pipe source that a writer of the test's feeds,
// and ALSA's default PCM routed to it through the pulse plugin. Every process it starts is
// ended by its id.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  // it, at `readRate` bytes per second: a device with a clock of its own.
  bool systemClock = true;
  double readRate = 0;
  // The source is fed at this many bytes per second (0: the nominal rate).
  double feedRate = 0;
};

class PulseServer {
 public:
  explicit PulseServer(std::string dir) : dir_(std::move(dir)) {
    // The source's writer may still write for a moment after the server is killed.
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    std::ofstream conf(dir_ + "/asound.conf");
    conf << "pcm_type.pulse { lib \"" << PluginPath() << "\" }\n"
         << "pcm.!default { type pulse }\n";
  }
  ~PulseServer() { Stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  PulseServer(PulseServer&&) = delete;
  PulseServer& operator=(PulseServer&&) = delete;

  // This process becomes the server's client (before any stream opens).
  void UseAsDefault() const {
    // NOLINTBEGIN(concurrency-mt-unsafe): set before any stream thread exists
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
  }

  // Starts the server with its sink and source, and the test's reader and writer; false if it
  // did not come up.
  bool Start(const SinkFormat& format) {
    format_ = format;
    std::filesystem::remove(dir_ + "/sink.fifo");
    std::filesystem::remove(dir_ + "/source.fifo");
    std::filesystem::remove(dir_ + "/run/pulse/native");
    const std::string samples = " rate=" + std::to_string(format.rate) +
                                " channels=" + std::to_string(format.channels) + " format=s16le";
    const std::string sink = "module-pipe-sink sink_name=zqout file=" + dir_ + "/sink.fifo" +
                             samples +
                             " use_system_clock_for_timing=" + (format.systemClock ? "yes" : "no");
    const std::string source =
        "module-pipe-source source_name=zqin file=" + dir_ + "/source.fifo" + samples;
    const std::string home = "HOME=" + dir_ + "/home";
    const std::string run = "XDG_RUNTIME_DIR=" + dir_ + "/run";
    const std::string log = dir_ + "/pulse.log";
    pid_ = fork();
    if (pid_ == 0) {
      // The server ends with the test's process, even one that dies before it could end it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      char* const env[] = {const_cast<char*>(home.c_str()), const_cast<char*>(run.c_str()),
                           nullptr};
      char* const args[] = {
          const_cast<char*>("pulseaudio"), const_cast<char*>("-n"),
          const_cast<char*>("--daemonize=no"), const_cast<char*>("--exit-idle-time=-1"),
          const_cast<char*>("--disable-shm=yes"),
          // As a desktop runs its server: raised above clients (nice -11 here,
          // real time where rtkit grants it).
          const_cast<char*>("--realtime=yes"), const_cast<char*>("--high-priority=yes"),
          const_cast<char*>("-L"), const_cast<char*>("module-native-protocol-unix"),
          const_cast<char*>("-L"), const_cast<char*>(sink.c_str()), const_cast<char*>("-L"),
          const_cast<char*>(source.c_str()), nullptr};
      execve("/usr/bin/pulseaudio", args, env);
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(dir_ + "/run/pulse/native") ||
           !std::filesystem::exists(dir_ + "/sink.fifo") ||
           !std::filesystem::exists(dir_ + "/source.fifo")) {
      if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) != 0) {
        Kill();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    running_ = true;
    reader_ = std::thread([this] {
      readerId_ = gettid();
      AsADevice();
      Read();
    });
    writer_ = std::thread([this] {
      writerId_ = gettid();
      AsADevice();
      Feed();
    });
    return true;
  }

  // SIGKILL, as when a desktop's sound server crashes; the readers stop with it.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    running_ = false;
    if (reader_.joinable()) {
      reader_.join();
    }
    if (writer_.joinable()) {
      writer_.join();
    }
  }
  void Stop() { Kill(); }

  // SIGSTOP and SIGCONT: a server that hangs (stopped in a debugger, starved, deadlocked) keeps
  // its socket open and answers nothing until it goes on.
  void Freeze() const {
    if (pid_ > 0) {
      ::kill(pid_, SIGSTOP);
    }
  }
  void Thaw() const {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
    }
  }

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

 private:
  static std::string PluginPath() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so",
                             "/usr/lib/aarch64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so",
                             "/usr/lib/alsa-lib/libasound_module_pcm_pulse.so"}) {
      if (std::filesystem::exists(path)) {
        return path;
      }
    }
    return "libasound_module_pcm_pulse.so";
  }

  // The reader and the writer are the sink's and the source's clock: where the process may, they
  // run at a real-time priority above the library's, as a card's clock is not held up by a busy
  // machine (and a sound server's threads run above a client's).
  static void AsADevice() {
    sched_param param{};
    param.sched_priority = 20;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }

  void Read() {
    const int fd = ::open((dir_ + "/sink.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      return;
    }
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

  void Feed() {
    int fd = -1;
    while (running_ && fd < 0) {
      fd = ::open((dir_ + "/source.fifo").c_str(), O_WRONLY | O_NONBLOCK);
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
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * rate;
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

  std::string dir_;
  SinkFormat format_;
  pid_t pid_ = -1;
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

// How far ahead of its time a host that pushes stores its audio. Two bounds: on a desktop the
// layer hands blocks back as soon as they are in the server with its cushion and a batch kept
// (at 48 kHz stereo 20 + 10 ms, 8 blocks of the host's beyond the two silent ones), so a host
// must be further ahead than that; and the ring cuts a backlog of more than 15 blocks, which a
// host far ahead reaches while a sound server starts (its position stands still for up to
// 30 ms on a busy machine). 12 blocks lies between the two, nearer the cut, as a thread's
// lateness is the larger risk (with the CPUs oversubscribed, 12 played 10 of 10 clean); at
// 8 kHz mono, 100 ms is 2.5 blocks against the 2 the cushion takes. This is when such a host,
// which began at `start`, stores the chunk that begins `sent` bytes into its audio.
inline std::chrono::steady_clock::time_point StoreDue(std::chrono::steady_clock::time_point start,
                                                      std::uint64_t sent, double bytesPerSecond) {
  const double lead = std::min(12.0 * 640, bytesPerSecond * 0.1);
  const double due = std::max(0.0, (static_cast<double>(sent) - lead) / bytesPerSecond);
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(due));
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
};

inline Heard Listen(const Bytes& played, unsigned rate, unsigned channels) {
  const std::size_t frames = played.size() / (2 * channels);
  auto loud = [&](std::size_t frame) {
    const auto v = static_cast<std::int16_t>(played[frame * 2 * channels] |
                                             (played[frame * 2 * channels + 1] << 8));
    return v > 200 || v < -200;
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
      }
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return heard;
}

}  // namespace zq::desktop
