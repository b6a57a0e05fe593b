// Helpers for the client's end-to-end tests: a Velserver set up as the
// demo sets it up (simulation on, the drive emulator's tools first on
// PATH, autoload on the emulated writer, useUTF8 on, an account), the
// real Velclient binary run with its output captured in files, and a
// probe that tells whether the server has a burning engine. Everything
// belongs to the test thread that made it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/String.h"
#include "protocol/Accounts.h"
#include "protocol/CommandClient.h"
#include "support/ChildProgram.h"
#include "support/ServerFixture.h"

namespace vel::test {

inline const char* kClientBinary = VEL_BUILD_DIR "/tools/client/Velclient";
inline const char* kEmulatorBinary = VEL_BUILD_DIR "/tools/emulator/Velemu";

// Runs `words` (no shell) with the extra environment, output into files
// of `dir`; waits up to `timeoutMs` (then kills it). The exit status, or
// -1 when it was killed or did not start.
inline pid_t startProgram(const std::vector<std::string>& words,
                          const std::vector<std::pair<std::string, std::string>>& environment,
                          const std::string& outPath, const std::string& errPath) {
  ChildProgram child;
  ChildProgram::Output output;
  output.outPath = outPath;
  output.errPath = errPath;
  if (!child.start(words, environment, output)) return -1;
  return child.release();
}

// Waits up to `timeoutMs` for `pid` (then kills it). The exit status, or
// -1 when it was killed.
inline int waitForProgram(pid_t pid, int timeoutMs) {
  if (pid < 0) return -1;
  int status = -1;
  bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int runProgram(const std::vector<std::string>& words,
                      const std::vector<std::pair<std::string, std::string>>& environment,
                      const std::string& outPath, const std::string& errPath, int timeoutMs) {
  return waitForProgram(startProgram(words, environment, outPath, errPath), timeoutMs);
}

// Everything below `root` by its path ("/a/b"): a folder as "<folder>", a
// symbolic link as "-> target", a file as its content. Links are not
// followed.
inline void collectTree(const std::string& root, const std::string& prefix,
                        std::map<std::string, std::string>& tree) {
  DIR* dir = opendir((root + prefix).c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = prefix + "/" + name;
    struct stat info;
    if (lstat((root + path).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      tree[path] = "<folder>";
      collectTree(root, path, tree);
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096];
      ssize_t n = readlink((root + path).c_str(), target, sizeof target);
      tree[path] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      tree[path] = readFile(root + path);
    }
  }
  closedir(dir);
}

inline std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  collectTree(root, "", tree);
  return tree;
}

struct ClientResult {
  int status = -1;
  std::string out, err;
};

// A Velserver on the demo's setup in its own temporary directory.
class DemoServer {
 public:
  static constexpr const char* kUser = "anna";
  static constexpr const char* kPassword = "s3cret";

  using Environment = std::vector<std::pair<std::string, std::string>>;

  // `extra` is added to the configuration, `environment` to the server's
  // (VEL_RESERVATION_SECONDS, ...).
  explicit DemoServer(const std::string& extra = "", const Environment& environment = {})
      : process_(setup(extra, environment)) {
    // The mail stand-in the server finds first on its PATH keeps the
    // message in mail.txt beside it.
    writeFile(bin_ / "mail", "#!/bin/sh\n{ echo \"$@\"; cat; } > \"$(dirname \"$0\")/mail.txt\"\n");
    chmod((bin_ / "mail").c_str(), 0755);
    writeFile(process_.dir() / "etc/accounts", accountLine());
    mkdir(emulatorDir().c_str(), 0755);
    // The server's children (the emulated tools) find the drives here.
    setenv("VEL_EMULATOR_DIR", emulatorDir().c_str(), 1);
    velemu({"autoload", "0", "on"});
    ready_ = process_.startAndWaitReady(60000);
  }

  bool ready() const { return ready_; }
  int port() const { return process_.port(); }
  const TempDir& dir() const { return process_.dir(); }
  std::string log() const { return process_.output(); }
  std::string emulatorDir() const { return process_.dir() / "emulator"; }
  // Where the emulator puts written discs: output/discNNN/.
  std::string disc(int number) const {
    char name[32];
    snprintf(name, sizeof name, "output/disc%03d", number);
    return emulatorDir() + "/" + name;
  }
  std::string spool(const std::string& session) const {
    return process_.dir() / ("spool/" + std::string(kUser) + "-" + session + "/track001");
  }

  // The drive emulator's control command; its exit status.
  int velemu(const std::vector<std::string>& words) const {
    std::vector<std::string> all = {kEmulatorBinary};
    all.insert(all.end(), words.begin(), words.end());
    return runProgram(all, {{"VEL_EMULATOR_DIR", emulatorDir()}}, process_.dir() / "velemu.out",
                      process_.dir() / "velemu.err", 60000);
  }

  // Velclient with -P port (and -u/-p when `logIn`) before `words`.
  ClientResult client(const std::vector<std::string>& words, bool logIn = true,
                      int timeoutMs = 180000) const {
    ClientResult result;
    result.status = waitForProgram(startClient(words, logIn), timeoutMs);
    result.out = clientOut();
    result.err = clientErr();
    return result;
  }
  // The same started in the background; its pid. Its output goes to
  // files named after `name` (clientOut/clientErr with the same name).
  pid_t startClient(const std::vector<std::string>& words, bool logIn = true,
                    const std::string& name = "client") const {
    std::vector<std::string> all = {kClientBinary, "-P", std::to_string(port())};
    if (logIn) all.insert(all.end(), {"-u", kUser, "-p", kPassword});
    all.insert(all.end(), words.begin(), words.end());
    return startProgram(all, {}, process_.dir() / (name + ".out"), process_.dir() / (name + ".err"));
  }
  // The last message the server mailed ("" when none).
  std::string mail() const { return readFile(bin_ / "mail.txt"); }
  std::string clientOut(const std::string& name = "client") const {
    return readFile(process_.dir() / (name + ".out"));
  }
  std::string clientErr(const std::string& name = "client") const {
    return readFile(process_.dir() / (name + ".err"));
  }

 private:
  static std::string accountLine() {
    std::unique_ptr<String> encrypted(Accounts::encrypt(kPassword));
    return std::string(kUser) + ":" + encrypted->c_str() + ":anna@example.org\n";
  }

  ServerSetup setup(const std::string& extra, const Environment& environment) const {
    ServerSetup s;
    s.extraConfig = "simulation = on\n"
                    "mkisofsPath = mkisofs-dummy\n"
                    "setSchedulerPath = " VEL_BUILD_DIR "/tools/setScheduler/setScheduler\n"
                    "verifyPath = " VEL_BUILD_DIR "/tools/verify/Velverify\n"
                    "useUTF8 = on\n"
                    "ejectOnReservation = off\n" +
                    extra;
    const char* path = getenv("PATH");
    s.environment = {{"PATH", bin_.path() + ":" VEL_BUILD_DIR "/tools/emulator:" VEL_BUILD_DIR
                                                    "/tools/verify:" +
                                  (path != nullptr ? path : "/usr/bin:/bin")}};
    s.environment.insert(s.environment.end(), environment.begin(), environment.end());
    return s;
  }

  TempDir bin_;  // before process_, whose setup names it
  ServerProcess process_;
  bool ready_ = false;
};

}  // namespace vel::test
