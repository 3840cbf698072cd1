// A PipeWire server of a test's own, headless as a test machine has it (no system bus, no
// user session): the graph driven by a null sink on the system timer, whose monitor pw-record
// hands to the test's reader; a loopback whose source side is the default source and whose sink
// side pw-play feeds from the test's writer; WirePlumber linking streams as a desktop's session
// does. ALSA's default PCM reaches it by either of a desktop's two routes: PipeWire's own ALSA
// plugin, or ALSA's pulse plugin talking to pipewire-pulse.
//
// The graph runs at a desktop's 48 kHz stereo, or at the test's rate and channels where it asks
// (so that a count fed to the source comes back as it was); its quantum is a desktop's (1024
// frames at 48 kHz, lower when a client asks), or held where the test puts it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/pulse_server.h"
#include "linux/sound_server.h"

namespace zq::desktop {

class PipewireServer final : public SoundServer {
 public:
  enum class Route : std::uint8_t { Plugin, Pulse };

  PipewireServer(std::string dir, Route route) : dir_(std::move(dir)), route_(route) {
    for (const char* sub :
         {"home", "run", "state", "data", "cache", "config/pulse",
          "config/pipewire/pipewire.conf.d", "config/pipewire/pipewire-pulse.conf.d",
          "config/wireplumber/main.lua.d", "config/wireplumber/bluetooth.lua.d"}) {
      std::filesystem::create_directories(dir_ + "/" + sub);
    }
    ::chmod((dir_ + "/run").c_str(), 0700);
    // Without a system bus: PipeWire's own use of it off, and WirePlumber's portal and device
    // monitors (before its last file turns them on).
    std::ofstream(dir_ + "/config/pipewire/pipewire-pulse.conf.d/zq.conf")
        << "context.properties = { support.dbus = false }\n";
    std::ofstream(dir_ + "/config/wireplumber/main.lua.d/51-zq.lua")
        << "default_access.properties[\"enable-flatpak-portal\"] = false\n"
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
        << "libcamera_monitor.enabled = false\n";
    std::ofstream(dir_ + "/config/wireplumber/bluetooth.lua.d/51-zq.lua")
        << "bluez_monitor.enabled = false\n";
    std::ofstream(dir_ + "/config/pulse/client.conf") << "autospawn = no\n";
    std::ofstream conf(dir_ + "/asound.conf");
    if (route_ == Route::Plugin) {
      conf << "pcm_type.pipewire { lib \"" << PluginPath() << "\" }\n"
           << "pcm.!default { type pipewire playback_node \"-1\" capture_node \"-1\" }\n";
    } else {
      conf << "pcm_type.pulse { lib \"" << AlsaPluginPath("pulse") << "\" }\n"
           << "pcm.!default { type pulse }\n";
    }
    for (const char* name :
         {"HOME=/home", "XDG_RUNTIME_DIR=/run", "PIPEWIRE_RUNTIME_DIR=/run",
          "PULSE_RUNTIME_PATH=/run/pulse", "XDG_CONFIG_HOME=/config", "XDG_STATE_HOME=/state",
          "XDG_DATA_HOME=/data", "XDG_CACHE_HOME=/cache"}) {
      const std::string pair = name;
      const std::size_t eq = pair.find('=');
      env_.push_back(pair.substr(0, eq + 1) + dir_ + pair.substr(eq + 1));
    }
  }
  ~PipewireServer() override { PipewireServer::Kill(); }
  PipewireServer(const PipewireServer&) = delete;
  PipewireServer& operator=(const PipewireServer&) = delete;
  PipewireServer(PipewireServer&&) = delete;
  PipewireServer& operator=(PipewireServer&&) = delete;

  [[nodiscard]] std::string Name() const override {
    // Reached by its own socket: pw_stream, or ALSA's default PCM through PipeWire's plugin.
    return route_ == Route::Plugin ? "PipeWire" : "PipeWire through pipewire-pulse";
  }
  [[nodiscard]] bool OwnClock() const override { return false; }
  [[nodiscard]] int Quiet() const override { return 1000; }
  // Only pipewire-pulse is reached through the pulse socket.
  [[nodiscard]] bool ThroughThePulseSocket() const override { return route_ == Route::Pulse; }
  [[nodiscard]] unsigned HelpersStartedAgain() const override { return startedAgain_.load(); }
  [[nodiscard]] bool PluginSetsItsOwnPolicies() const override { return route_ == Route::Plugin; }

  // Where the tests find PipeWire's ALSA plugin: installed, or unpacked by the project's driver
  // beside the build (its package would remove PulseAudio).
  static std::string PluginPath() {
    std::string path = AlsaPluginPath("pipewire");
    if (std::filesystem::exists(path)) {
      return path;
    }
#ifdef ZQ_PIPEWIRE_UNPACKED
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ZQ_PIPEWIRE_UNPACKED)) {
      if (entry.path().filename() == "libasound_module_pcm_pipewire.so") {
        return entry.path().string();
      }
    }
#endif
    return path;
  }

  void UseAsDefault() const override {
    // NOLINTBEGIN(concurrency-mt-unsafe): set before any stream thread exists
    for (const std::string& pair : env_) {
      const std::size_t eq = pair.find('=');
      setenv(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), 1);
    }
    setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("PULSE_SERVER");
    // NOLINTEND(concurrency-mt-unsafe)
  }

  bool Start(const SinkFormat& format) override {
    graph_ = format;
    secondSink_ = false;
    // What a killed server leaves behind: its sockets, locks and pid file.
    for (const char* stale :
         {"/run/pipewire-0", "/run/pipewire-0.lock", "/run/pipewire-0-manager",
          "/run/pipewire-0-manager.lock", "/run/pulse/native", "/run/pulse/pid"}) {
      std::filesystem::remove(dir_ + stale);
    }
    WriteGraph(format);
    // A server started again just after it was killed now and then comes up with its nodes
    // there but nothing linked by WirePlumber, whose own start again does not mend it; the
    // whole server started once more does.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (Begin(format)) {
        return true;
      }
    }
    // Say why, on standard output (a test may hold standard error): the end of the servers' log.
    std::ifstream log(dir_ + "/pipewire.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      lines.push_back(line);
    }
    for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) {
      std::printf("pipewire log: %s\n", lines[i].c_str());
    }
    return false;
  }

 private:
  bool Begin(const SinkFormat& format) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto waitFor = [&](const std::string& path) {
      while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline || Died()) {
          return false;
        }
        std::this_thread::sleep_for(20ms);
      }
      return true;
    };
    server_ = Spawn({"pipewire"}, -1, -1);
    if (!waitFor(dir_ + "/run/pipewire-0")) {
      Kill();
      return false;
    }
    session_ = Spawn({"wireplumber"}, -1, -1);
    if (route_ == Route::Pulse) {
      pulse_ = Spawn({"pipewire-pulse"}, -1, -1);
      if (!waitFor(dir_ + "/run/pulse/native")) {
        Kill();
        return false;
      }
    }
    rate_ = std::to_string(format.rate);
    channels_ = std::to_string(format.channels);
    int sinkOut[2] = {-1, -1};
    int sourceIn[2] = {-1, -1};
    if (pipe2(sinkOut, O_CLOEXEC) != 0 || pipe2(sourceIn, O_CLOEXEC) != 0) {
      Kill();
      return false;
    }
    // The recorder and the player stand for the sink's and the source's devices; their ends of
    // the pipes stay open here too, so that either can be started again on the same pipe. The
    // recorder writes through stdio, which into a pipe holds the frames back 4 096 bytes at a
    // time (256 ms at 8 kHz mono, 21 ms at 48 kHz stereo): unbuffered (stdbuf), each cycle's
    // frames reach the reader in that cycle, and its reads say when they came out of the sink.
    ear_ = {
        {"stdbuf", "-o0", "pw-record", "--target", "zqout", "-P", "{ stream.capture.sink = true }",
         "--rate", rate_, "--channels", channels_, "--format", "s16", "-"},
        -1,
        sinkOut[1],
        -1};
    mouth_ = {{"pw-play", "--target", "zqfeed", "--rate", rate_, "--channels", channels_,
               "--format", "s16", "-"},
              sourceIn[0],
              -1,
              -1};
    for (Helper* helper : {&ear_, &mouth_}) {
      helper->pid = Spawn(helper->args, helper->in, helper->out);
    }
    const int feed = sourceIn[1];
    StartDevices(format, sinkOut[0], [feed] { return feed; });
    // Up once WirePlumber has linked the recorder to the sink and the graph runs: its silence
    // reaches the reader.
    while (ReadSoFar() == 0) {
      if (std::chrono::steady_clock::now() > deadline || Died()) {
        std::printf("pipewire: the recorder heard nothing in 10 s (%s)\n",
                    Died() ? "a process of the server's died" : "nothing linked");
        Kill();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    // And once WirePlumber's "default" metadata is there, which is how a client of the daemon
    // tells a session manager runs (the library's scan for a server that carries the audio):
    // just after a start it links the recorder before it publishes the metadata, and a stream
    // opened then would go on to the next server.
    for (std::string said; !Tool({"pw-metadata", "-n", "default"}, &said) ||
                           said.find("default.audio.sink") == std::string::npos;) {
      if (std::chrono::steady_clock::now() > deadline || Died()) {
        std::printf("pipewire: no default metadata in 10 s\n");
        Kill();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    TakePlayed();
    Keep();
    return true;
  }

  // WirePlumber (0.4) now and then refuses the recorder or the player a target a moment after a
  // start, while the test's own streams join the graph ("no node available" in the log), and
  // pw-cat ends: the sink goes on playing with nobody listening (a test then heard nothing of a
  // stream that played), or the source goes quiet. Each is started again when it ends, on the
  // same pipe; what passed meanwhile is missed, and a line says so.
  void Keep() {
    keeping_ = true;
    keeper_ = std::thread([this] {
      while (keeping_) {
        std::this_thread::sleep_for(20ms);
        for (Helper* helper : {&ear_, &mouth_}) {
          if (helper->pid > 0 && waitpid(helper->pid, nullptr, WNOHANG) == helper->pid) {
            std::printf("pipewire: %s ended (its log says why); started again\n",
                        helper->args[helper->args[0] == "stdbuf" ? 2 : 0].c_str());
            ++startedAgain_;
            helper->pid = Spawn(helper->args, helper->in, helper->out);
          }
        }
      }
    });
  }

 public:
  void Kill() override {
    keeping_ = false;
    if (keeper_.joinable()) {
      keeper_.join();
    }
    for (pid_t* pid : {&mouth_.pid, &ear_.pid, &pulse_, &session_, &server_}) {
      if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
    for (int* fd : {&ear_.out, &mouth_.in}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
    StopDevices();
  }

  // pw-record of the source for up to 1.5 s (linked by WirePlumber as any client): whether it
  // got a byte. After the server was stopped for seconds, the loopback that carries the feed to
  // the source now and then runs no more (about one thaw in several hundred under load): the
  // source and the feed's sink give nothing to any recorder, and the graph shows every node
  // running and linked.
  [[nodiscard]] bool SourceGivesAudio() const override {
    int out[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
      return true;  // cannot tell
    }
    const pid_t pid = Spawn({"pw-record", "--target", "zqin", "--rate", rate_, "--channels",
                             channels_, "--format", "s16", "-"},
                            -1, out[1]);
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (got == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      char piece[4096];
      for (ssize_t n = 0; (n = ::read(out[0], piece, sizeof piece)) > 0;) {
        got += static_cast<std::size_t>(n);
      }
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ::close(out[0]);
    return got > 0;
  }

  // The graph's cycle, as `pw-metadata -n settings 0 clock.force-quantum N` sets it.
  [[nodiscard]] bool HasQuantum() const override { return true; }
  bool ForceQuantum(unsigned frames) override {
    return Tool(
        {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)});
  }

  // The second sink: a null sink of the graph's format made at run time, as a desktop's new
  // device appears, driven by the first (it joins the first's graph through the recorder). Its
  // monitor is linked to the recorder's inputs as the first's is, so the recorder hears both.
  bool AddSecondSink() override {
    if (secondSink_) {
      return true;
    }
    const bool mono = GraphChannels() == 1;
    if (!Tool({"pw-cli", "create-node", "adapter",
               "{ factory.name = support.null-audio-sink node.name = zqother media.class = "
               "Audio/Sink audio.rate = " +
                   std::to_string(GraphRate()) +
                   " audio.channels = " + std::to_string(GraphChannels()) +
                   " audio.position = " + (mono ? "[ MONO ]" : "[ FL FR ]") +
                   " priority.session = 1000 priority.driver = 1000 object.linger = true }"})) {
      return false;
    }
    // The first sink's monitor ports and where they go ("zqout:monitor_FL" then "  |-> peer"
    // lines in pw-link's list of links), once the new sink's ports are there (in its list of
    // output ports: a port with no link is not in the other).
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::vector<std::pair<std::string, std::string>> links;  // monitor port, recorder's input
    while (links.empty() && std::chrono::steady_clock::now() < deadline) {
      std::string ports;
      std::string list;
      if (Tool({"pw-link", "-o"}, &ports) && ports.find("zqother:monitor_") != std::string::npos &&
          Tool({"pw-link", "-l"}, &list)) {
        std::istringstream lines(list);
        std::string port;
        for (std::string line; std::getline(lines, line);) {
          if (line.rfind("  |-> ", 0) == 0) {
            if (port.rfind("zqout:monitor_", 0) == 0) {
              links.emplace_back(port.substr(std::string("zqout:").size()), line.substr(6));
            }
          } else if (line.rfind("  ", 0) != 0) {
            port = line;
          }
        }
      }
      if (links.empty()) {
        std::this_thread::sleep_for(50ms);
      }
    }
    secondSink_ = !links.empty();
    for (const auto& [monitor, input] : links) {
      secondSink_ = Tool({"pw-link", "zqother:" + monitor, input}) && secondSink_;
    }
    return secondSink_;
  }
  // WirePlumber moves the streams that named no target to the configured default.
  bool MoveDefaultSink(bool toSecond) override {
    const std::string name = std::string("{\"name\":\"") + (toSecond ? "zqother" : "zqout") + "\"}";
    return Tool({"pw-metadata", "0", "default.configured.audio.sink", name, "Spa:String:JSON"}) &&
           Tool({"pw-metadata", "0", "default.audio.sink", name, "Spa:String:JSON"});
  }
  [[nodiscard]] unsigned StreamsOnSecondSink() const override {
    std::string list;
    if (!Tool({"pw-link", "-l"}, &list)) {
      return 0;
    }
    std::vector<std::string> nodes;  // the nodes linked to the second sink's inputs
    std::istringstream lines(list);
    std::string port;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  |<- ", 0) == 0) {
        const std::string node = line.substr(6, line.find(':') - 6);
        if (port.rfind("zqother:playback_", 0) == 0 &&
            std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
          nodes.push_back(node);
        }
      } else if (line.rfind("  ", 0) != 0) {
        port = line;
      }
    }
    return static_cast<unsigned>(nodes.size());
  }

  // pw-play and pw-record ask the graph the node latency the library's stream asks (12 ms), so
  // that the graph runs at the same quantum under both before a change (their own 100 ms would
  // hold it at its largest, and a change to 2 048 would be none); on the pulse route, paplay
  // and parec, the server's clients of the protocol the library speaks there, paplay asking the
  // target length the library's stream keeps (kPaplayLatency) and parec 10 ms fragments (left
  // to pipewire-pulse, they come in lumps of about 300 ms).
  [[nodiscard]] std::string NativeClient() const override {
    return route_ == Route::Plugin ? "pw-play" : "paplay";
  }
  [[nodiscard]] pid_t StartNativePlayer(const std::string& wav) const override {
    if (route_ == Route::Plugin) {
      return Spawn({"pw-play", "--latency", "12ms", wav}, -1, -1);
    }
    return Spawn({"paplay", kPaplayLatency, wav}, -1, -1);
  }
  [[nodiscard]] pid_t StartNativeRecorder(unsigned rate, unsigned channels,
                                          int out) const override {
    if (route_ == Route::Plugin) {
      return Spawn({"pw-record", "--latency", "12ms", "--rate", std::to_string(rate), "--channels",
                    std::to_string(channels), "--format", "s16", "-"},
                   -1, out);
    }
    return Spawn({"parec", "--latency-msec=10", "--rate=" + std::to_string(rate),
                  "--channels=" + std::to_string(channels), "--format=s16le", "--raw"},
                 -1, out);
  }

  // The server as a whole: the graph and, on the pulse route, the daemon clients talk to.
  void Freeze() const override { Signal(SIGSTOP); }
  void Thaw() const override { Signal(SIGCONT); }

 private:
  void Signal(int signal) const {
    for (const pid_t pid : {server_, pulse_}) {
      if (pid > 0) {
        ::kill(pid, signal);
      }
    }
  }

  // The quantum at the graph's rate: the nearest power of two to that many frames at 48 kHz.
  static unsigned QuantumAt(unsigned rate, unsigned at48k) {
    const double frames = static_cast<double>(at48k) * rate / 48000.0;
    return 1U << static_cast<unsigned>(std::lround(std::log2(std::max(frames, 32.0))));
  }

  void WriteGraph(const SinkFormat& format) const {
    const unsigned graphRate = format.graphAtRate ? format.rate : 48000;
    const unsigned channels = format.graphAtRate ? format.channels : 2;
    const unsigned quantum = QuantumAt(graphRate, format.quantum == 0 ? 1024 : format.quantum);
    // Held there where the test asks for a quantum; otherwise as a desktop runs it, down to
    // what the clients ask for.
    const std::string force =
        format.quantum == 0 ? "" : " default.clock.force-quantum = " + std::to_string(quantum);
    const std::string position = channels == 1 ? "[ MONO ]" : "[ FL FR ]";
    const std::string rate = std::to_string(graphRate);
    std::ofstream(dir_ + "/config/pipewire/pipewire.conf.d/zq.conf")
        << "context.properties = { support.dbus = false default.clock.rate = " << rate
        << " default.clock.allowed-rates = [ " << rate << " ] default.clock.quantum = " << quantum
        << force << " }\n"
        << "context.objects = [ { factory = adapter args = { factory.name = "
           "support.null-audio-sink node.name = zqout media.class = Audio/Sink audio.rate = "
        << rate << " audio.channels = " << channels << " audio.position = " << position
        << " priority.session = 2000 priority.driver = 2000 } } ]\n"
        << "context.modules = [ { name = libpipewire-module-loopback args = { audio.channels = "
        << channels << " audio.position = " << position
        << " capture.props = { node.name = zqfeed media.class = Audio/Sink priority.session = 10"
           " } playback.props = { node.name = zqin media.class = Audio/Source priority.session"
           " = 2000 } } } ]\n";
  }

  [[nodiscard]] unsigned GraphRate() const { return graph_.graphAtRate ? graph_.rate : 48000; }
  [[nodiscard]] unsigned GraphChannels() const { return graph_.graphAtRate ? graph_.channels : 2; }
  // A tool of the server's run to its end: whether it succeeded, and what it printed.
  bool Tool(const std::vector<std::string>& args, std::string* printed = nullptr) const {
    return RunTool(args, env_, dir_ + "/pipewire.log", printed);
  }

  // A process of the server's, its output to the log unless given a descriptor.
  pid_t Spawn(const std::vector<std::string>& args, int in, int out) const {
    return SpawnTool(args, env_, in, out, dir_ + "/pipewire.log");
  }

  [[nodiscard]] bool Died() const {
    for (const pid_t pid : {server_, session_, pulse_, ear_.pid}) {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0) {
        return true;
      }
    }
    return false;
  }

  std::string dir_;
  Route route_;
  std::vector<std::string> env_;
  pid_t server_ = -1;
  pid_t session_ = -1;
  pid_t pulse_ = -1;
  // A process of the kit's own, and its ends of the pipes (-1: none).
  struct Helper {
    std::vector<std::string> args;
    int in = -1;
    int out = -1;
    pid_t pid = -1;
  };
  Helper ear_;
  Helper mouth_;
  std::string rate_;  // the recorder's and the player's format
  std::string channels_;
  SinkFormat graph_;  // as started
  bool secondSink_ = false;
  std::atomic<bool> keeping_{false};
  std::atomic<unsigned> startedAgain_{0};
  std::thread keeper_;
};

// The server a desktop test runs on: ZQ_DESKTOP_SERVER names it (pulseaudio, the default;
// pipewire, through PipeWire's ALSA plugin; pipewire-pulse), and after a colon the backend the
// library is to take there, set as ZQ_AUDIO_DRIVER (ctest gives a discovered case one
// environment variable: a second in the same property is lost).
inline std::unique_ptr<SoundServer> MakeDesktopServer(const std::string& dir) {
  const char* named = std::getenv("ZQ_DESKTOP_SERVER");  // NOLINT(concurrency-mt-unsafe)
  std::string server = named != nullptr ? named : "pulseaudio";
  if (const std::size_t colon = server.find(':'); colon != std::string::npos) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set before any stream thread exists
    setenv("ZQ_AUDIO_DRIVER", server.substr(colon + 1).c_str(), 1);
    server.resize(colon);
  }
  if (server == "pipewire") {
    return std::make_unique<PipewireServer>(dir, PipewireServer::Route::Plugin);
  }
  if (server == "pipewire-pulse") {
    return std::make_unique<PipewireServer>(dir, PipewireServer::Route::Pulse);
  }
  return std::make_unique<PulseServer>(dir);
}

}  // namespace zq::desktop
