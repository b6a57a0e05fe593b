// The systemd unit's sandbox: systemd's own rating of the unit file, and
// the real server burning on the emulated writer inside the unit's file
// system and capability sandbox. Where systemd runs as process 1 the unit
// could be started with systemd-run; the test machines run without it, so
// the sandbox is made by SandboxRun from the unit's own directives (the
// file system, the capability bounding set, the system call and address
// family filters; what it does not reproduce is said there).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "burn/BurnServer.h"

namespace vel::test {
namespace {

const std::string kUnit = std::string(VEL_SOURCE_DIR) + "/data/admin/Velserver.service";

TEST(Sandbox, SystemdRatesTheUnitBelowFive) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0)
    GTEST_SKIP() << "systemd-analyze is needed (package systemd)";
  ProgramResult result = runProgram({"/usr/bin/systemd-analyze", "security", "--offline=yes", kUnit});
  if (result.output.find("--offline") != std::string::npos && result.status != 0) {
    GTEST_SKIP() << "this systemd-analyze cannot rate a unit file offline: " << result.output;
  }
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(result.output, match, std::regex("Overall exposure level for [^:]*: ([0-9.]+)")))
      << result.output;
  EXPECT_LT(std::stod(match[1]), 5.0) << result.output;
}

// The capability bounding set of process `pid`, as a bit mask.
unsigned long long boundingSet(pid_t pid) { return std::stoull(procStatus(pid, "CapBnd"), nullptr, 16); }

// The mount at `path` in process `pid`'s view: its options ("ro,..."),
// or "" when none is mounted exactly there.
std::string mountOptions(pid_t pid, const std::string& path) {
  std::ifstream mounts("/proc/" + std::to_string(pid) + "/mountinfo");
  std::string line, options;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, flags;
    fields >> id >> parent >> device >> root >> point >> flags;
    if (point == path) options = flags;
  }
  return options;
}

// The folders of the files that the sanitizers' options name with `key`
// ("log_path=": the test command collects their reports there, so they stay
// writable in the sandbox; "suppressions=": read at the start, so they stay
// readable; the checkout may lie under /tmp, which the sandbox replaces).
std::vector<std::string> sanitizerFolders(const std::string& key) {
  std::vector<std::string> folders;
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* options = getenv(variable);
    std::string text = options != nullptr ? options : "";
    size_t at = text.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    bool quoted = at < text.size() && text[at] == '"';
    size_t end = quoted ? text.find('"', at + 1) : text.find_first_of(": ", at);
    std::string path =
        text.substr(quoted ? at + 1 : at, end == std::string::npos ? std::string::npos : end - at - quoted);
    std::string folder = path.substr(0, path.rfind('/'));
    struct stat info;
    if (!folder.empty() && stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      folders.push_back(folder);
  }
  return folders;
}

TEST(Sandbox, ServerBurnsOnTheEmulatorInTheUnitsSandbox) {
  if (geteuid() != 0) GTEST_SKIP() << "making the sandbox needs root";
  TempDir probe;
  ProgramResult check = runProgram({VEL_SANDBOX_RUN, kUnit, "--", "/bin/true"});
  if (check.status != 0) GTEST_SKIP() << "this machine cannot make mount namespaces: " << check.output;

  // The folders the unit leaves writable are the test server's own; the
  // build tree stays readable wherever it lies.
  BurnServer::Environment environment;
#if defined(__SANITIZE_ADDRESS__)
  // The leak checker stops the program's threads with ptrace, which the
  // unit's system call filter refuses (as it should): the sanitizer build
  // runs the sandboxed server and its tools without it.
  const char* options = getenv("ASAN_OPTIONS");
  environment.push_back({"ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":detect_leaks=0"});
#endif
  std::vector<std::string> launcher = {
      VEL_SANDBOX_RUN,    kUnit, "--rw-env", "VelserverConfig", "2", "--rw-env",
      "VEL_EMULATOR_DIR", "1",   "--ro",     VEL_BUILD_DIR};
  for (const std::string& folder : sanitizerFolders("log_path="))
    launcher.insert(launcher.end(), {"--rw", folder});
  for (const std::string& folder : sanitizerFolders("suppressions="))
    launcher.insert(launcher.end(), {"--ro", folder});
  launcher.push_back("--");
  BurnServer server("", true, environment, launcher);
  ASSERT_TRUE(server.ready()) << server.log();
  writeFile(probe / "outside", "x");

  auto client = server.client();
  ASSERT_EQ(client->upload({{"a.txt", "sandboxed\n"}, {"dir/b.txt", "b\n"}}), "");
  ASSERT_EQ(client->last("setRockRidge"), "OK ");
  BurnResult result = client->burn();
  EXPECT_EQ(result.reply, "OK cdrecord success") << ::testing::PrintToString(result.lines) << server.log();
  std::string image = server.mediumImage(0);
  ASSERT_NE(image, "");
  EXPECT_EQ(IsoReader::file(image, "/a.txt"), "sandboxed\n");

  // The server really ran sandboxed: the tree read-only, /tmp its own
  // (the test's file there unseen), /home empty, the capabilities cut,
  // its system calls filtered.
  pid_t pid = server.pid();
  EXPECT_EQ(mountOptions(pid, "/").rfind("ro", 0), 0u) << mountOptions(pid, "/");
  EXPECT_EQ(mountOptions(pid, "/home").rfind("ro", 0), 0u) << mountOptions(pid, "/home");
  EXPECT_NE(mountOptions(pid, "/tmp"), "");
  struct stat info;
  EXPECT_NE(stat(("/proc/" + std::to_string(pid) + "/root" + probe.path() + "/outside").c_str(), &info), 0);
  EXPECT_EQ(boundingSet(pid) & (1ULL << 21), 0u) << "CAP_SYS_ADMIN kept";
  EXPECT_EQ(procStatus(pid, "Seccomp"), "2") << "no system call filter";
  EXPECT_NE(boundingSet(pid) & (1ULL << 23), 0u) << "CAP_SYS_NICE dropped";
}

}  // namespace
}  // namespace vel::test
