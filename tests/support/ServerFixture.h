// Helpers for tests that start the real Velserver binary with a private
// configuration and talk to it over loopback: a temporary directory, a
// free port, a running server process with its output captured in files,
// and small socket verbs (connect, send, read with a time limit).
// Everything here belongs to the test thread that made it.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>
#include "support/TempDir.h"

namespace vel::test {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on which nothing listens at the moment of the call, handed
// to no other test program running on the machine (see the definition).
int freePort();
// A listening socket on `port` (all interfaces), or -1.
int listenOn(int port);
// A connected loopback socket to `port`, or -1.
int connectTo(int port);
bool sendAll(int descriptor, const std::string& data);
// Reads until the peer closes or `timeoutMs` pass without data; `closed`
// (when given) tells which of the two happened.
std::string readAvailable(int descriptor, int timeoutMs, bool* closed = nullptr);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
// Polls `condition` every 20 ms; true as soon as it holds, false after
// `timeoutMs`.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);
// Number of open descriptors of process `pid` (entries of /proc/pid/fd),
// or -1.
int openDescriptors(pid_t pid);
// Number of those that are sockets, or -1. Connections are sockets, so this
// is the count to follow where only connections come and go: it leaves out
// what a sanitizer's runtime opens for itself while the process runs.
int openSockets(pid_t pid);

// Number of threads of process `pid` (entries of /proc/pid/task), or 0.
int threadsOf(pid_t pid);

// The value of "Name:\tvalue" in /proc/pid/status, or "".
std::string procStatus(pid_t pid, const std::string& name);
// True once no signal waits for delivery to the process or any of its
// threads, i.e. every signal sent has reached its handler.
bool signalsDelivered(pid_t pid);

// A process whose parent was asked for: its program name (as /proc shows
// it) and whether it has ended without being reaped.
struct ChildProcess {
  std::string name;
  bool zombie = false;
  pid_t pid = 0;
};
// The children of process `parent` now.
std::vector<ChildProcess> childrenOf(pid_t parent);
// True when no child of process `parent` has ended without being reaped.
bool noZombieChildren(pid_t parent);

// The default wait of the server process's verbs below: long enough for a
// server of a sanitizer build starting on a loaded machine of two cores;
// each wait ends as soon as its condition holds.
constexpr int kServerWaitMs = 60000;

// How a test server is set up. The configuration places spool, log, home,
// export and default-files directories inside the server's temporary
// directory, runs the server as the calling user and group, and uses a
// free port.
struct ServerSetup {
  std::vector<std::string> arguments = {"--fg", "--stdout"};
  int logLevel = 4;
  std::string debug = "threads";
  // Further configuration lines, appended as they stand.
  std::string extraConfig;
  // The server's user and group; empty means the caller's.
  std::string user;
  std::string group;
  // Environment variables set for the server on top of the caller's
  // (name, value), for example PATH or the drive emulator's state
  // directory.
  std::vector<std::pair<std::string, std::string>> environment;
  // A program and its arguments that start the server: the server's
  // path and arguments follow them (empty: the server is run itself).
  std::vector<std::string> launcher;
};

// One Velserver process. The configuration is written by the constructor;
// start() runs the binary with VelserverConfig and pidFile pointing into
// the temporary directory and its standard output and error in files
// there. The destructor kills and reaps a server still running.
class ServerProcess {
 public:
  explicit ServerProcess(const ServerSetup& setup = ServerSetup());
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the binary; false when fork failed.
  bool start();
  // start() and waits until the server logs, on standard output or in its
  // log file, that it waits for requests (needs logLevel 4 or more).
  bool startAndWaitReady(int timeoutMs = kServerWaitMs);

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const TempDir& dir() const { return dir_; }
  std::string configPath() const { return dir_ / "etc/config"; }
  std::string pidFilePath() const { return dir_ / "Velserver.pid"; }
  std::string logFilePath() const { return dir_ / "log/log"; }
  std::string output() const { return readFile(dir_ / "stdout"); }
  std::string errors() const { return readFile(dir_ / "stderr"); }

  // Waits until standard output (or the log file) contains `text`.
  bool waitForOutput(const std::string& text, int timeoutMs = kServerWaitMs) const;
  bool waitForLogFile(const std::string& text, int timeoutMs = kServerWaitMs) const;

  // Waits for the process to end; its wait status, or -1 after `timeoutMs`.
  int waitForExit(int timeoutMs = kServerWaitMs);
  // Sends `signal` and waits for the end; the wait status or -1.
  int stop(int signal, int timeoutMs = kServerWaitMs);

 private:
  TempDir dir_;
  int port_;
  std::vector<std::string> arguments_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::vector<std::string> launcher_;
  pid_t pid_;
};

}  // namespace vel::test
