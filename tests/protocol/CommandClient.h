// Test helpers for the command protocol: a Velserver started with a
// configuration whose reload passes on this machine (emulated drives,
// the build's scheduler program), and a client that speaks the protocol
// over loopback, switching with "VelP" so that no test waits ten seconds.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ServerFixture.h"

namespace vel::test {

// Configuration lines that make the server's environment checks pass:
// the drive emulator in simulation mode, the scheduler program of the
// build, no verification and no DVD tools.
inline std::string passingConfig() {
  return "simulation = on\n"
         "cdrecordPath = " VEL_BUILD_DIR "/tools/emulator/cdrecord\n"
         "setSchedulerPath = " VEL_BUILD_DIR "/tools/setScheduler/setScheduler\n"
         "verify = off\n"
         "DVDSupport = off\n";
}

// A started server for one test. `extra` is appended to the configuration.
class ProtocolServer {
 public:
  explicit ProtocolServer(const std::string& extra = "") : process_(setup(extra)) {
    setenv("VEL_EMULATOR_DIR", (process_.dir() / "emulator").c_str(), 1);
    writeFile(process_.dir() / "etc/accounts", "");
    writeFile(process_.dir() / "etc/greeting", "Welcome.\n100% sure\n");
    ready_ = process_.startAndWaitReady();
  }
  bool ready() const { return ready_; }
  int port() const { return process_.port(); }
  const TempDir& dir() const { return process_.dir(); }
  ServerProcess& process() { return process_; }
  std::string log() const { return process_.output(); }

 private:
  static ServerSetup setup(const std::string& extra) {
    ServerSetup s;
    s.extraConfig = passingConfig() + extra;
    return s;
  }

  ServerProcess process_;
  bool ready_ = false;
};

// One client connection. Lines are read with a time limit so that a
// missing reply fails the test instead of hanging it.
class CommandClient {
 public:
  // Generous: a reply can wait for a tool run of a sanitizer build on a
  // loaded machine; a reply that comes ends the wait at once.
  static constexpr int kTimeoutMs = kServerWaitMs;

  explicit CommandClient(int port) : descriptor_(connectTo(port)) {}
  ~CommandClient() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  // Switches to the command protocol and returns the greeting up to and
  // including its final line.
  std::vector<std::string> open() {
    send("VelP\n");
    return replies();
  }

  bool send(const std::string& data) { return descriptor_ >= 0 && sendAll(descriptor_, data); }

  // The next line without its line feed; "<timeout>" or "<closed>" when
  // none comes.
  std::string readLine(int timeoutMs = kTimeoutMs) {
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd entry = {descriptor_, POLLIN, 0};
      if (poll(&entry, 1, timeoutMs) <= 0) return "<timeout>";
      char piece[4096];
      ssize_t n = read(descriptor_, piece, sizeof piece);
      if (n <= 0) return "<closed>";
      buffer_.append(piece, static_cast<size_t>(n));
    }
  }

  // Lines up to and including the next final reply ("OK ..." or "ERR ...").
  std::vector<std::string> replies() {
    std::vector<std::string> lines;
    for (;;) {
      std::string line = readLine();
      lines.push_back(line);
      if (isFinal(line) || line[0] == '<') return lines;
    }
  }

  // Sends one command line (and the data behind it) and returns its lines.
  std::vector<std::string> command(const std::string& line, const std::string& data = "") {
    send(line + "\n" + data);
    return replies();
  }
  // The final reply of a command whose other lines do not matter.
  std::string last(const std::string& line, const std::string& data = "") {
    return command(line, data).back();
  }

  // True when the server closed the connection (within the time limit).
  bool closedByServer() { return readLine() == "<closed>"; }

  static bool isFinal(const std::string& line) {
    return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
  }

 private:
  int descriptor_;
  std::string buffer_;
};

using Lines = std::vector<std::string>;

}  // namespace vel::test
