// End-to-end burn fixture: the real Velserver on the project's drive
// emulator, a client that uploads a session and asks for a burn, and the
// checks every burn test makes afterwards (the written disc read with a
// real ISO reader, the server's children, the statistics files).
//
// BurnServer starts the binary with simulation on, mkisofs-dummy as the
// image maker, the emulator's and the verify program's build folders first
// on PATH, a private emulator state directory (also set in the test's own
// environment, so `emulator(...)` and the server see the same drives), and
// the build's scheduler and verify programs. Programs are always started
// with their arguments as separate words, never through a shell, so the
// checkout path may hold blanks or any other letters.
//
// Everything belongs to the test thread that made it; a BurnClient is one
// connection (several may run at once from different threads).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProgram.h"
#include "protocol/CommandClient.h"
#include "support/ServerFixture.h"

namespace vel::test {

inline const std::string kEmulatorBinDir = std::string(VEL_BUILD_DIR) + "/tools/emulator";
inline const std::string kVerifyBinDir = std::string(VEL_BUILD_DIR) + "/tools/verify";
inline const std::string kSetSchedulerBin = std::string(VEL_BUILD_DIR) + "/tools/setScheduler/setScheduler";

// What a program printed (standard output and error together) and its
// exit status (-1 when it did not exit normally or was stopped at the
// time limit).
struct ProgramResult {
  std::string output;
  int status = -1;
};

// Runs `arguments` (the first word is the program, found on PATH) with
// `environment` added, its standard input empty; stops it after
// `timeoutMs`. Standard error goes to the output too unless
// `withErrors` is false (then it is dropped).
inline ProgramResult runProgram(const std::vector<std::string>& arguments,
                                const std::vector<std::pair<std::string, std::string>>& environment = {},
                                int timeoutMs = 60000, bool withErrors = true) {
  ProgramResult result;
  ChildProgram child;
  ChildProgram::Output output;
  output.capture = true;
  output.captureErrors = withErrors;
  if (!child.start(arguments, environment, output)) return result;
  result.output = child.captured(timeoutMs);
  // Its output has ended; the exit may still take a moment (a
  // sanitizer's checks at the end).
  result.status = child.wait(30000);
  return result;
}

// The text split at line feeds (a last line without one counts too).
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}


// A file system tree for an upload: relative path -> contents. A path
// ending in "/" is an empty directory.
using Tree = std::map<std::string, std::string>;

// What a burn (or any long command) sent: every line, the HINT texts in
// order (without "HINT "), and the final reply.
struct BurnResult {
  Lines lines;
  Lines hints;
  std::string reply;
  // The HINT texts without the repeated progress figures ("percentDone",
  // "KByte", "Track 01: ..."), which depend on sizes and timing, and with
  // the capacity hint's last figure (the room left, which depends on the
  // image size) given as "*".
  Lines statusHints() const {
    Lines words;
    for (const std::string& hint : hints) {
      if (hint.rfind("percentDone", 0) == 0 || hint.rfind("KByte ", 0) == 0 || hint.rfind("Track 01: ", 0) == 0)
        continue;
      if (hint.rfind("capacity ", 0) == 0) {
        words.push_back(hint.substr(0, hint.rfind(' ')) + " *");
        continue;
      }
      words.push_back(hint);
    }
    return words;
  }
  // The texts of the hints that start with `prefix`.
  Lines hintsStartingWith(const std::string& prefix) const {
    Lines found;
    for (const std::string& hint : hints) {
      if (hint.rfind(prefix, 0) == 0) found.push_back(hint);
    }
    return found;
  }
  bool hasHint(const std::string& prefix) const {
    return std::any_of(hints.begin(), hints.end(), [&](const std::string& h) { return h.rfind(prefix, 0) == 0; });
  }
};

// One client connection for burning: an anonymous session (anonymous use
// is on by default), uploads, option commands and the burn itself.
class BurnClient : public CommandClient {
 public:
  static constexpr int kBurnTimeoutMs = 120000;

  explicit BurnClient(int port) : CommandClient(port) {}

  // Greeting, protocol 3 (HINT lines and tool lines on request) and a new
  // session; true when all were answered with OK.
  bool start(const std::string& session = "") {
    if (open().back() != "OK connected") return false;
    if (last("setProtocol 3") != "OK ") return false;
    return last(session.empty() ? "newSession" : "newSession " + session) == "OK ";
  }

  // `text` as one argument word of protocol 3: a backslash takes the next
  // character literally, "\_" is a blank.
  static std::string argument(const std::string& text) {
    std::string word;
    for (char c : text) {
      if (c == ' ') {
        word += "\\_";
      } else {
        if (c == '\\') word += '\\';
        word += c;
      }
    }
    return word;
  }

  // Uploads every file of `tree` (mode 644, a fixed time) and makes its
  // empty directories; the first reply that is not OK, or "".
  std::string upload(const Tree& tree) {
    for (const auto& [path, contents] : tree) {
      std::string name = argument(path.back() == '/' ? path.substr(0, path.size() - 1) : path);
      std::string reply = path.back() == '/' ? last("mkdir " + name + " 755 1000000000")
                                             : last("putFile " + name + " " + std::to_string(contents.size()) +
                                                        " 644 1000000000",
                                                    contents);
      if (reply.rfind("OK ", 0) != 0) return path + ": " + reply;
    }
    return "";
  }

  // An audio track of `type` (wav, ogg, mp3) with `data`; the reply.
  std::string putTrack(const std::string& type, const std::string& data) {
    return last("putTrack " + type + " " + std::to_string(data.size()), data);
  }

  // Sends `command` and collects its lines up to the final reply, waiting
  // at most `timeoutMs` for each line.
  BurnResult run(const std::string& command, int timeoutMs = kBurnTimeoutMs) {
    send(command + "\n");
    return collect(timeoutMs);
  }
  BurnResult burn(const std::string& arguments = "", int timeoutMs = kBurnTimeoutMs) {
    return run(arguments.empty() ? "burnSession" : "burnSession " + arguments, timeoutMs);
  }

  // The lines up to and including the next final reply.
  BurnResult collect(int timeoutMs = kBurnTimeoutMs) {
    BurnResult result;
    for (;;) {
      std::string line = readLine(timeoutMs);
      result.lines.push_back(line);
      if (line.rfind("HINT ", 0) == 0) result.hints.push_back(line.substr(5));
      if (isFinal(line) || line.empty() || line[0] == '<') {
        result.reply = line;
        return result;
      }
    }
  }
};

// The server on emulated drives. `extraConfig` is appended to the
// configuration (an item may be set only once; a verifyPath there takes
// the place of the build's verify program).
class BurnServer {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // `environment` is added to the server's (VEL_TOOL_SILENCE_SECONDS,
  // VEL_MKISOFS, ...).
  // `launcher` starts the server (see ServerSetup::launcher).
  explicit BurnServer(const std::string& extraConfig = "", bool start = true, const Environment& environment = {},
                      const std::vector<std::string>& launcher = {})
      : process_(setup(extraConfig, emulatorDir_.path(), environment, launcher)) {
    setenv("VEL_EMULATOR_DIR", emulatorState().c_str(), 1);
    writeFile(process_.dir() / "etc/accounts", "");
    writeFile(process_.dir() / "etc/greeting", "");
    if (start) this->start();
  }

  // Starts the server (when the constructor was told not to, so a test
  // can prepare the emulated drives first).
  bool start() {
    ready_ = process_.startAndWaitReady(60000);
    return ready_;
  }
  bool ready() const { return ready_; }
  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  const TempDir& dir() const { return process_.dir(); }
  ServerProcess& process() { return process_; }
  std::string log() const { return process_.output() + process_.errors(); }
  std::string emulatorState() const { return emulatorDir_ / "state"; }

  // A new client whose greeting, protocol and session succeeded (the test
  // fails otherwise).
  std::unique_ptr<BurnClient> client(const std::string& session = "") {
    auto connection = std::make_unique<BurnClient>(port());
    EXPECT_TRUE(connection->start(session)) << log();
    return connection;
  }

  // The control command of the emulator: `Velemu list`, `insert 0 cd-rw`,
  // `fault 0 writefail=1`, ...
  ProgramResult emulator(const std::vector<std::string>& arguments) const {
    std::vector<std::string> words = {kEmulatorBinDir + "/Velemu"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return runProgram(words, {{"VEL_EMULATOR_DIR", emulatorState()}});
  }
  // Runs the control command and fails the test when it fails.
  void emulate(const std::vector<std::string>& arguments) const {
    ProgramResult result = emulator(arguments);
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(arguments) << ": " << result.output;
  }

  // The folders of the discs written and moved out (output/discNNN), in
  // the order they were written.
  std::vector<std::string> writtenDiscs() const {
    std::vector<std::string> discs;
    std::string output = emulatorState() + "/output";
    DIR* folder = opendir(output.c_str());
    if (folder == nullptr) return discs;
    while (struct dirent* entry = readdir(folder)) {
      if (std::string(entry->d_name).rfind("disc", 0) == 0) discs.push_back(output + "/" + entry->d_name);
    }
    closedir(folder);
    std::sort(discs.begin(), discs.end());
    return discs;
  }

  // A readable ISO image of the medium now in `drive` (the newest
  // session's descriptors at block 16); its path, or "" when the emulator
  // refused.
  std::string mediumImage(int drive = 0) const {
    std::string image = emulatorDir_ / ("medium" + std::to_string(imageCounter_++) + ".iso");
    ProgramResult result = emulator({"image", std::to_string(drive), image});
    return result.status == 0 ? image : "";
  }

  // The server's children now (should be none between burns).
  std::vector<std::string> children() const {
    std::vector<std::string> names;
    for (const ChildProcess& child : childrenOf(pid())) names.push_back(child.name + (child.zombie ? " (zombie)" : ""));
    return names;
  }
  // True once the server has no child (waits a little: a child may be
  // finishing its exit when the reply arrives).
  bool noChildLeft() const {
    return waitUntil([&] { return children().empty(); }, 60000);
  }

  // The argument lists (without the program) of every run of `program`
  // (a base name such as "cdrecord-dummy") that the server logged, in
  // order.
  std::vector<Lines> toolRuns(const std::string& program) const {
    std::vector<Lines> runs;
    bool inRun = false;
    for (const std::string& line : splitLines(log())) {
      size_t at = line.find("Process: <");
      if (at != std::string::npos) {
        std::string path = line.substr(at + 10, line.size() - at - 11);
        inRun = path.substr(path.rfind('/') + 1) == program;
        if (inRun) runs.emplace_back();
        continue;
      }
      size_t open = line.find(": <");
      if (!inRun || open == std::string::npos || line.back() != '>') {
        inRun = inRun && open != std::string::npos;
        continue;
      }
      runs.back().push_back(line.substr(open + 3, line.size() - open - 4));
    }
    return runs;
  }

  // Waits until the server has logged `burns` successful burns ("cdrecord
  // success", written once a burn has ejected its disc): for a burn whose
  // client hears nothing more (offline, gone).
  bool waitForSuccessfulBurns(int burns, int timeoutMs = 60000) const {
    return waitUntil(
        [&] {
          int found = 0;
          for (const std::string& line : splitLines(log())) {
            size_t at = line.find(" cdrecord success");
            if (at != std::string::npos && at + 17 == line.size()) found++;
          }
          return found >= burns;
        },
        timeoutMs);
  }

  // The lines of the statistics file "sessions" in the log directory.
  Lines sessionsLines() const { return splitLines(readFile(process_.dir() / "log/sessions")); }

  // Asserts what every burn test checks afterwards: no child left, and a
  // next client gets the writer at once (its queue is empty and the
  // writer free): a blank check through `blank`-free means, a short burn of
  // a one-file session onto a fresh blank CD-R that must succeed.
  void expectWriterFreeAndNoChild() {
    EXPECT_TRUE(noChildLeft()) << ::testing::PrintToString(children());
    emulate({"eject", "0"});
    emulate({"insert", "0", "cd-r"});
    auto next = client("next-burn");
    ASSERT_EQ(next->upload({{"probe.txt", "probe"}}), "");
    BurnResult result = next->burn("", 60000);
    EXPECT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << log();
    ASSERT_FALSE(result.hints.empty());
    EXPECT_EQ(result.hints.front(), "writer reserved") << "the next burn had to wait";
    EXPECT_TRUE(noChildLeft()) << ::testing::PrintToString(children());
  }

 private:
  static ServerSetup setup(const std::string& extraConfig, const std::string& emulatorDir,
                           const Environment& environment, const std::vector<std::string>& launcher) {
    ServerSetup s;
    s.launcher = launcher;
    // The tray stays closed at the reservation, so a burn onto the medium
    // already inserted goes straight through (tests of the reservation
    // switch it back on).
    s.extraConfig = "simulation = on\n"
                    "ejectOnReservation = off\n"
                    "mkisofsPath = mkisofs-dummy\n"
                    "setSchedulerPath = " + kSetSchedulerBin + "\n" +
                    (extraConfig.find("verifyPath") == std::string::npos
                         ? "verifyPath = " + kVerifyBinDir + "/Velverify\n"
                         : std::string()) +
                    extraConfig;
    const char* systemPath = getenv("PATH");
    s.environment = {{"PATH", kEmulatorBinDir + ":" + kVerifyBinDir + ":" +
                                  (systemPath != nullptr ? systemPath : "/usr/sbin:/usr/bin:/sbin:/bin")},
                     {"VEL_EMULATOR_DIR", emulatorDir + "/state"}};
    s.environment.insert(s.environment.end(), environment.begin(), environment.end());
    return s;
  }

  TempDir emulatorDir_;
  ServerProcess process_;
  bool ready_ = false;
  mutable int imageCounter_ = 0;
};

// Reading a written disc with genisoimage's isoinfo: the file list (Rock
// Ridge names when the disc has them) and one file's contents.
struct IsoReader {
  // "-R" for Rock Ridge names, "-J" for Joliet, "" for plain ISO names.
  static std::vector<std::string> files(const std::string& image, const std::string& names = "-R") {
    std::vector<std::string> words = {"isoinfo", "-i", image, "-f"};
    if (!names.empty()) words.push_back(names);
    std::vector<std::string> found;
    for (const std::string& line : splitLines(runProgram(words).output)) {
      if (!line.empty() && line[0] == '/') found.push_back(line);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  static std::string file(const std::string& image, const std::string& path, const std::string& names = "-R") {
    std::vector<std::string> words = {"isoinfo", "-i", image, "-x", path};
    if (!names.empty()) words.insert(words.begin() + 3, names);
    ProgramResult result = runProgram(words, {}, 60000, false);
    return result.status == 0 ? result.output : "<isoinfo failed: " + result.output + ">";
  }
  // The primary volume descriptor's text (isoinfo -d).
  static std::string descriptor(const std::string& image) { return runProgram({"isoinfo", "-d", "-i", image}).output; }

  // Expects every file of `tree` on the disc with the same bytes.
  static void expectTree(const std::string& image, const Tree& tree) {
    for (const auto& [path, contents] : tree) {
      if (path.back() == '/') continue;
      // Compared whole, reported briefly: the contents may be megabytes.
      std::string found = file(image, "/" + path);
      EXPECT_TRUE(found == contents) << path << " in " << image << ": " << found.size() << " bytes instead of "
                                     << contents.size() << (found.size() < 200 ? ": " + found : "");
    }
  }
};

}  // namespace vel::test
