// Helpers of the tests that talk HTTP to the real Velserver binary: one
// request on a fresh connection, the parts of an answer, the server set up
// on the project's drive emulator, and counts read from /proc.
#pragma once

#include <unistd.h>

#include <string>

#include "support/ServerFixture.h"

namespace vel::test {

inline const std::string kEmulatorBin = std::string(VEL_BUILD_DIR) + "/tools/emulator";
inline const std::string kVerifyBin = std::string(VEL_BUILD_DIR) + "/tools/verify";
inline const std::string kSetSchedulerProgram = std::string(VEL_BUILD_DIR) + "/tools/setScheduler/setScheduler";

// Sends `request` on a new connection to `port` and returns everything
// the server sent until it closed (or a minute passed).
inline std::string talk(int port, const std::string& request) {
  int descriptor = connectTo(port);
  if (descriptor < 0) return "";
  sendAll(descriptor, request);
  std::string answer;
  bool closed = false;
  waitUntil(
      [&] {
        answer += readAvailable(descriptor, 100, &closed);
        return closed;
      },
      kServerWaitMs);
  close(descriptor);
  return answer;
}

inline std::string get(int port, const std::string& uri, const std::string& headers = "") {
  return talk(port, "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
}

inline std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string bodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A server on emulated drives (simulation on, the emulator first on PATH,
// its state in `emulatorState`), using `setScheduler` as its scheduler
// program.
inline ServerSetup emulatedSetup(const std::string& emulatorState, const std::string& setScheduler = kSetSchedulerProgram) {
  ServerSetup setup;
  setup.extraConfig = "simulation = on\nmkisofsPath = mkisofs-dummy\nsetSchedulerPath = " + setScheduler +
                      "\nverifyPath = " + kVerifyBin + "/Velverify\n";
  setup.environment = {{"PATH", kEmulatorBin + ":" + kVerifyBin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                       {"VEL_EMULATOR_DIR", emulatorState}};
  return setup;
}

// The number of threads of process `pid`, or -1.
inline int threadsOf(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

}  // namespace vel::test
