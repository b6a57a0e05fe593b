// What the benchmark programs share: the clock they time with, loopback
// sockets, a protocol client that reads whole lines, a Velserver started
// for the run in a directory of its own under /tmp, and the way a run
// fails (the children it started are stopped first). Each benchmark is
// one program, so everything here is inline. Nothing is shared between
// threads except a BenchClient, whose send may run in one thread while
// reply runs in another (they touch no common state), and the list of
// children to stop, which has its own lock.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include "support/TempDir.h"

namespace vel::bench {

using Clock = std::chrono::steady_clock;

// The processes a failing run stops before it ends (servers, nginx):
// each starter adds its child and removes it once it has stopped it.
class ChildrenToStop {
 public:
  static void add(pid_t pid) {
    std::lock_guard<std::mutex> hold(lock());
    pids().push_back(pid);
  }
  static void remove(pid_t pid) {
    std::lock_guard<std::mutex> hold(lock());
    pids().erase(std::remove(pids().begin(), pids().end(), pid), pids().end());
  }
  static void stopAll() {
    std::lock_guard<std::mutex> hold(lock());
    for (pid_t pid : pids()) kill(pid, SIGTERM);
    for (pid_t pid : pids()) waitpid(pid, nullptr, 0);
    pids().clear();
  }

 private:
  static std::mutex& lock() {
    static std::mutex shared;
    return shared;
  }
  static std::vector<pid_t>& pids() {
    static std::vector<pid_t> shared;
    return shared;
  }
};

// Ends the run with `what` on standard error, from any thread: the
// children are stopped, and the process ends without running destructors
// under threads that may still work.
[[noreturn]] inline void fail(const std::string& what) {
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  ChildrenToStop::stopAll();
  fflush(nullptr);
  _exit(1);
}

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Where a benchmark's child reads, writes and starts ("": as the caller).
struct ChildFiles {
  std::string in, out, err, dir;
};

// Starts `words` without a shell (the first a path or a name on PATH);
// the child's pid, or -1 when it cannot be forked.
inline pid_t startProgram(const std::vector<std::string>& words, const ChildFiles& files = ChildFiles()) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    auto into = [](const std::string& path, int target, int flags) {
      if (path.empty()) return true;
      int fd = open(path.c_str(), flags, 0644);
      return fd >= 0 && dup2(fd, target) >= 0;
    };
    if (!into(files.in, 0, O_RDONLY) || !into(files.out, 1, O_WRONLY | O_CREAT | O_TRUNC) ||
        !into(files.err, 2, O_WRONLY | O_CREAT | O_TRUNC) || (!files.dir.empty() && chdir(files.dir.c_str()) != 0))
      _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pid`; true when it exited with status 0.
inline bool succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool runProgram(const std::vector<std::string>& words, const ChildFiles& files = ChildFiles()) {
  return succeeded(startProgram(words, files));
}

// Starts the shell script `script`, a pipeline of fixed words, with
// `arguments` as its "$1", "$2", ...: a path goes in as an argument,
// never into the script's text.
inline pid_t startScript(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"sh", "-c", script, "sh"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return startProgram(words);
}

// Removes a benchmark's folder; says so on standard error when it cannot.
inline void removeOrWarn(const std::string& path) {
  std::string problem = vel::test::removeFolder(path);
  if (!problem.empty()) fprintf(stderr, "could not remove %s\n", problem.c_str());
}

// A loopback port that was free a moment ago.
inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// A socket connected to `port` on loopback (the caller closes it), or -1
// with errno telling why. With `noDelay` small writes leave at once; with
// `timeoutMs` the connect and every later read and write wait at most
// that long.
inline int connectTo(int port, bool noDelay = false, int timeoutMs = 0) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (noDelay) {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (timeoutMs > 0) {
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(s);
    errno = error;
    return -1;
  }
  return s;
}

// Writes all `size` bytes; false when the connection fails.
inline bool sendAll(int s, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(s, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A protocol connection that it owns and closes: whole lines; final
// replies start with "OK " or "ERR ".
class BenchClient {
 public:
  static constexpr const char* kClosed = "<closed>";

  explicit BenchClient(int descriptor) : descriptor_(descriptor) {}
  ~BenchClient() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;

  // The descriptor, which the caller then owns; lines already read are dropped.
  int release() {
    int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }

  // A read or write that waits longer than `seconds` fails (the line then
  // reads as kClosed).
  void setTimeout(int seconds) {
    timeval limit{seconds, 0};
    setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  bool send(const std::string& data) { return sendAll(descriptor_, data.data(), data.size()); }
  bool send(const char* data, size_t size) { return sendAll(descriptor_, data, size); }

  // The next line without its line feed, or kClosed when the connection ends.
  std::string line() {
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      char piece[4096];
      ssize_t n = read(descriptor_, piece, sizeof piece);
      if (n <= 0) return kClosed;
      buffer_.append(piece, static_cast<size_t>(n));
    }
  }

  // The next final reply, or kClosed.
  std::string reply() {
    for (;;) {
      std::string text = line();
      if (text == kClosed || text.rfind("OK ", 0) == 0 || text.rfind("ERR ", 0) == 0) return text;
    }
  }

  // Sends a command line and the data behind it; returns the final reply.
  std::string command(const std::string& line, const std::string& data = "") {
    if (!send(line + "\n") || !send(data)) return kClosed;
    return reply();
  }

  // Uploads `size` bytes of a repeating pattern as the file `name`; the
  // final reply ("OK file stored" when it was stored).
  std::string putFile(const std::string& name, size_t size) {
    static const std::vector<char> pattern = [] {
      std::vector<char> bytes(65536);
      for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>((i * 7919) % 251);
      return bytes;
    }();
    if (!send("putFile " + name + " " + std::to_string(size) + " 644 1000000000\n")) return kClosed;
    for (size_t left = size; left > 0;) {
      size_t n = std::min(left, pattern.size());
      if (!send(pattern.data(), n)) return kClosed;
      left -= n;
    }
    return reply();
  }

 private:
  int descriptor_;
  std::string buffer_;
};

// A Velserver started for the run, with emulated drives in simulation
// mode, run by the current user. The destructor stops it with
// `stopSignal` and removes its directory, unless KEEP is set in the
// environment. A failing run (fail()) stops it too and leaves the
// directory for a look at its log.
class BenchServer {
 public:
  BenchServer() = default;
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;
  ~BenchServer() {
    if (pid_ > 0) {
      ChildrenToStop::remove(pid_);
      kill(pid_, stopSignal);
      waitpid(pid_, nullptr, 0);
    }
    if (getenv("KEEP") == nullptr && !dir_.empty()) {
      removeOrWarn(dir_);
    }
  }

  // Starts the server in a new directory /tmp/<name>-XXXXXX with the
  // configuration lines `settings` beside those every benchmark needs,
  // and waits for it to greet. False when the directory cannot be made or
  // no greeting comes within ten seconds (output() then tells why).
  // `emulatorSetup` (control commands separated by ";", such as "writes 0
  // bd; insert 0 bd-r") prepares the emulated drives before the server
  // looks at them; settings may name DVDSupport themselves.
  bool start(const char* name, const std::string& settings, const std::string& emulatorSetup = "") {
    std::string pattern = vel::test::makeTempDir(std::string(name) + "-");
    if (pattern.empty()) return false;
    dir_ = pattern;
    for (const char* sub : {"etc", "spool", "log", "home", "export", "default_files", "emulator"}) {
      mkdir((dir_ + "/" + sub).c_str(), 0755);
    }
    for (size_t at = 0; at < emulatorSetup.size();) {
      size_t end = std::min(emulatorSetup.find(';', at), emulatorSetup.size());
      emulate(emulatorSetup.substr(at, end - at));
      at = end + 1;
    }
    port_ = freePort();
    std::ostringstream config;
    config << "portNo = " << port_ << "\nspoolDir = " << dir_ << "/spool\nlogDir = " << dir_
           << "/log\nhomeDir = " << dir_ << "/home\nexportDir = " << dir_
           << "/export\ndefaultFilesDir = " << dir_ << "/default_files\nuser = " << getpwuid(getuid())->pw_name
           << "\ngroup = " << getgrgid(getgid())->gr_name
           << "\nsimulation = on\ncdrecordPath = " VEL_BUILD_DIR "/tools/emulator/cdrecord\n"
              "setSchedulerPath = " VEL_BUILD_DIR "/tools/setScheduler/setScheduler\n"
           << (settings.find("DVDSupport") == std::string::npos ? "DVDSupport = off\n" : "")
           << (verify ? "verify = on\nverifyPath = " VEL_BUILD_DIR "/tools/verify/Velverify\n" : "verify = off\n")
           << settings;
    writeFile(dir_ + "/etc/config", config.str());
    writeFile(dir_ + "/etc/accounts", "");
    pid_ = fork();
    if (pid_ == 0) {
      setenv("VelserverConfig", (dir_ + "/etc/config").c_str(), 1);
      setenv("pidFile", (dir_ + "/Velserver.pid").c_str(), 1);
      setenv("VEL_EMULATOR_DIR", (dir_ + "/emulator").c_str(), 1);
      if (freopen((dir_ + "/stdout").c_str(), "w", stdout) == nullptr ||
          freopen((dir_ + "/stderr").c_str(), "w", stderr) == nullptr) {
        _exit(126);
      }
      // VEL_BENCH_SERVER names another server binary to measure (an older
      // build, for a before-and-after figure).
      const char* binary = this->binary != nullptr ? this->binary : getenv("VEL_BENCH_SERVER");
      if (binary == nullptr || binary[0] == '\0') binary = VEL_BINARY;
      execl(binary, binary, "--fg", "--stdout", static_cast<char*>(nullptr));
      _exit(127);
    }
    ChildrenToStop::add(pid_);
    int probe = connect();
    if (probe < 0) return false;
    close(probe);
    return true;
  }

  // A new command connection after the greeting "OK connected" (the
  // caller closes it), or -1 when none comes within ten seconds.
  int connect() {
    for (int i = 0; i < 200; i++) {
      int s = connectTo(port_, true);
      if (s >= 0) {
        BenchClient probe(s);
        std::string greeting = probe.command("VelP");
        if (greeting == "OK connected") return probe.release();
        if (i % 40 == 39) fprintf(stderr, "greeting: %s\n", greeting.c_str());
      }
      usleep(50000);
    }
    return -1;
  }

  // A new command connection with protocol 3 (progress and tool lines)
  // and a fresh temporary session; the run fails when any step does.
  std::unique_ptr<BenchClient> sessionClient() {
    int s = connect();
    if (s < 0) fail("no greeting (see " + dir_ + "/stdout)");
    auto client = std::make_unique<BenchClient>(s);
    if (client->command("setProtocol 3") != "OK ") fail("setProtocol failed");
    if (client->command("newSession") != "OK ") fail("newSession failed");
    return client;
  }

  // Runs the emulator's control command (`eject 0`, `speed 0 52`, ...) on
  // the server's drives; the run fails when it fails.
  void emulate(const std::string& arguments) const {
    std::vector<std::string> words = {"env", "VEL_EMULATOR_DIR=" + dir_ + "/emulator",
                                      VEL_BUILD_DIR "/tools/emulator/Velemu"};
    std::istringstream split(arguments);
    for (std::string word; split >> word;) words.push_back(word);
    ChildFiles quiet;
    quiet.out = "/dev/null";
    if (!runProgram(words, quiet)) fail("Velemu " + arguments + " failed");
  }

  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What the server printed so far.
  std::string output() const { return readFile(dir_ + "/stdout") + readFile(dir_ + "/stderr"); }

  int stopSignal = SIGTERM;
  // Set before start(): the server binary to run (a benchmark comparing
  // two builds in one run); otherwise VEL_BENCH_SERVER or this build's.
  const char* binary = nullptr;
  // Set before start(): the server verifies burns with the build's verify
  // program (its emulator variant).
  bool verify = false;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vel::bench
