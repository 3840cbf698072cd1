// A PulseAudio server of a test's own: a pipe sink whose output the test's reader takes, a pipe
// source that the test's writer feeds, and ALSA's default PCM routed to it through the pulse
// plugin. Beside it, where a test asks, a PipeWire daemon that carries no audio in the same
// runtime folder, as Ubuntu 22.04 runs one for screen sharing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/sound_server.h"

namespace zq::desktop {

// Where this machine's ALSA keeps the plugin named (lib..._pcm_NAME.so): the first of the
// usual places that has it.
inline std::string AlsaPluginPath(const std::string& name) {
  // The places are tried in order and the first hit wins. Where none has the plugin, the bare file
  // name comes back rather than an empty string, so a caller that must know whether it is there
  // tests the path, as PipewireServer::PluginPath does.
  const std::string file = "libasound_module_pcm_" + name + ".so";
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/alsa-lib/",
                          "/usr/lib/aarch64-linux-gnu/alsa-lib/", "/usr/lib/alsa-lib/"}) {
    if (std::filesystem::exists(dir + file)) {
      return dir + file;
    }
  }
  return file;
}

class PulseServer final : public SoundServer {
 public:
  explicit PulseServer(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    std::ofstream conf(dir_ + "/asound.conf");
    conf << "pcm_type.pulse { lib \"" << AlsaPluginPath("pulse") << "\" }\n"
         << "pcm.!default { type pulse }\n";
  }
  // The threads must be joined while the object is still whole: destroying a joinable std::thread
  // ends the test's process.
  ~PulseServer() override { PulseServer::Kill(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  PulseServer(PulseServer&&) = delete;
  PulseServer& operator=(PulseServer&&) = delete;

  [[nodiscard]] std::string Name() const override { return "PulseAudio"; }
  [[nodiscard]] bool OwnClock() const override { return true; }
  [[nodiscard]] int Quiet() const override { return 200; }
  [[nodiscard]] bool ThroughThePulseSocket() const override { return true; }
  [[nodiscard]] bool PluginSetsItsOwnPolicies() const override { return false; }

  void UseAsDefault() const override {
    // NOLINTBEGIN(concurrency-mt-unsafe): set before any stream thread exists
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
  }

  bool Start(const SinkFormat& format) override {
    secondSink_ = false;
    samples_ = {"--rate=" + std::to_string(format.rate),
                "--channels=" + std::to_string(format.channels)};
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
    const std::string feed = dir_ + "/source.fifo";
    StartDevices(format, ::open((dir_ + "/sink.fifo").c_str(), O_RDONLY | O_NONBLOCK),
                 [feed] { return ::open(feed.c_str(), O_WRONLY | O_NONBLOCK); });
    return true;
  }

  void Kill() override {
    for (pid_t* pid : {&keeper_, &pipewire_, &pid_}) {
      if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
    StopDevices();
  }

  // What the PipeWire daemon beside the server holds besides its own drivers.
  struct BesidePipewire {
    bool sink = false;      // an audio sink on the system timer, which nothing links to
    bool defaults = false;  // the "default" metadata a session manager keeps (none runs)
  };
  // Starts `pipewire` in the server's runtime folder, with no session manager and no system
  // bus; false if its socket did not come up in 10 s. Kill() ends it with the server.
  bool StartPipewireBeside(const BesidePipewire& beside) {
    const std::string conf = dir_ + "/home/.config/pipewire/pipewire.conf.d";
    std::filesystem::create_directories(conf);
    std::ofstream fragment(conf + "/zq.conf");
    fragment << "context.properties = { support.dbus = false }\n";
    fragment << "context.objects = [\n";
    if (beside.sink) {
      fragment << "  { factory = adapter args = { factory.name = support.null-audio-sink "
                  "node.name = zqbeside media.class = Audio/Sink audio.position = [ FL FR ] } }\n";
    }
    if (beside.defaults) {
      fragment << "  { factory = metadata args = { metadata.name = default } }\n";
    }
    fragment << "]\n";
    fragment.close();
    std::filesystem::remove(dir_ + "/run/pipewire-0");
    std::filesystem::remove(dir_ + "/run/pipewire-0.lock");
    pipewire_ = SpawnTool({"pipewire"}, Environment(), -1, -1, dir_ + "/pipewire.log");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(dir_ + "/run/pipewire-0")) {
      if (std::chrono::steady_clock::now() > deadline ||
          waitpid(pipewire_, nullptr, WNOHANG) != 0) {
        ::kill(pipewire_, SIGKILL);
        waitpid(pipewire_, nullptr, 0);
        pipewire_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The second sink: a remap sink over the first, so that what is moved to it still comes out
  // of the pipe the reader takes (with the remap's own stream between).
  //
  // A move takes a stream off one sink and then puts it on the other, on the pipe sink's
  // thread. Between the two no stream would ask the pipe sink for a latency (the remap's own
  // stream asks what the remap's streams ask), and a pipe sink on the system clock then renders
  // its whole pipe buffer at its next wake-up (4 096 bytes: 256 ms at 8 kHz mono), which it
  // cannot rewind once the moved stream arrives: silence for any client, now and then. A sink
  // of a desktop rewinds it. A stream of silence kept on the pipe sink, named there so that it
  // stays, asks it a latency of its own throughout, so the most that goes out between the two
  // steps is that (under a millisecond), as little as a rewinding sink leaves.
  bool AddSecondSink() override {
    if (!secondSink_) {
      // A sink loaded later may become the default: the first is made it again.
      secondSink_ =
          Pactl({"load-module", "module-remap-sink", "sink_name=zqother", "master=zqout"}) &&
          Pactl({"set-default-sink", "zqout"});
      if (secondSink_ && keeper_ <= 0) {
        std::vector<std::string> args = {
            "pacat", "--playback", "--device=zqout", "--latency-msec=2", "--raw", "--format=s16le"};
        args.insert(args.end(), samples_.begin(), samples_.end());
        const int zeros = ::open("/dev/zero", O_RDONLY);
        keeper_ = SpawnTool(args, Environment(), zeros, -1, dir_ + "/pulse.log");
        ::close(zeros);
        secondSink_ = keeper_ > 0;
      }
    }
    return secondSink_;
  }
  // PulseAudio moves the streams that named no sink to the new default (from version 14).
  bool MoveDefaultSink(bool toSecond) override {
    return Pactl({"set-default-sink", toSecond ? "zqother" : "zqout"});
  }
  [[nodiscard]] unsigned StreamsOnSecondSink() const override {
    // pactl's short lists: "index name ..." for sinks, "index sink client ..." for the streams;
    // the remap sink's own stream has no client ("-").
    std::string sinks;
    std::string inputs;
    if (!Pactl({"list", "short", "sinks"}, &sinks) ||
        !Pactl({"list", "short", "sink-inputs"}, &inputs)) {
      return 0;
    }
    std::string index;
    std::istringstream sinkLines(sinks);
    for (std::string line; std::getline(sinkLines, line);) {
      std::istringstream fields(line);
      std::string at;
      std::string name;
      fields >> at >> name;
      if (name == "zqother") {
        index = at;
      }
    }
    unsigned on = 0;
    std::istringstream inputLines(inputs);
    for (std::string line; std::getline(inputLines, line);) {
      std::istringstream fields(line);
      std::string at;
      std::string sink;
      std::string client;
      fields >> at >> sink >> client;
      on += !index.empty() && sink == index && client != "-" ? 1 : 0;
    }
    return on;
  }
  [[nodiscard]] std::string NativeClient() const override { return "paplay"; }
  [[nodiscard]] pid_t StartNativePlayer(const std::string& wav) const override {
    return SpawnTool({"paplay", kPaplayLatency, wav}, Environment(), -1, -1, dir_ + "/pulse.log");
  }
  [[nodiscard]] pid_t StartNativeRecorder(unsigned rate, unsigned channels,
                                          int out) const override {
    return SpawnTool({"parec", "--latency-msec=10", "--rate=" + std::to_string(rate),
                      "--channels=" + std::to_string(channels), "--format=s16le", "--raw"},
                     Environment(), -1, out, dir_ + "/pulse.log");
  }

  void Freeze() const override {
    // The check matters: kill with -1 would signal every process this one may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGSTOP);
    }
  }
  void Thaw() const override {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
    }
  }

 private:
  // What the server's own tools need to find it.
  [[nodiscard]] std::vector<std::string> Environment() const {
    return {"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run"};
  }
  bool Pactl(std::vector<std::string> args, std::string* printed = nullptr) const {
    args.insert(args.begin(), "pactl");
    return RunTool(args, Environment(), dir_ + "/pulse.log", printed);
  }

  std::string dir_;
  pid_t pid_ = -1;
  pid_t pipewire_ = -1;  // the daemon beside the server, where a test started one
  bool secondSink_ = false;
  pid_t keeper_ = -1;                 // the stream of silence kept on the pipe sink
  std::vector<std::string> samples_;  // the sink's rate and channels, for the kit's tools
};

}  // namespace zq::desktop
