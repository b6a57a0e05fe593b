// A test folder with home, log and spool directories, a bin directory of
// stand-in drive tools (tests/config/fixtures/tool.sh copied under each
// tool's name, printing what the test chose), and a configuration file
// that points at them. mkisofs, mpg123, ogg123 and sox stay the installed
// programs, found through PATH.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ConfigFixture.h"
#include "core/Exception.h"

namespace vel::test {

// The message and detail of what `action` throws ("" when nothing).
struct Thrown {
  std::string message;
  std::string detail;
};
inline Thrown thrownBy(const std::function<void()>& action) {
  try {
    action();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return {text(e->getMessage()), text(e->getDetail())};
  }
  return {};
}

inline Thrown pendingError(Config& c) {
  if (c.configError == nullptr) return {};
  return {text(c.configError->getMessage()), text(c.configError->getDetail())};
}

// The raw device the bus scan gives the n-th drive on this machine.
inline std::string rawDevice(int n) {
  struct stat info;
  std::string scd = "/dev/scd" + std::to_string(n);
  std::string sr = "/dev/sr" + std::to_string(n);
  return stat(scd.c_str(), &info) != 0 && stat(sr.c_str(), &info) == 0 ? sr : scd;
}

constexpr const char* kScanWithReaderAndWriter =
    "scsibus0:\n"
    "\t0,0,0\t  0) 'ATAPI   ' 'CD-ROM XM-6201B ' '1.00' Removable CD-ROM\n"
    "\t0,1,0\t  1) 'YAMAHA  ' 'CRW8424S        ' '1.0j' Removable CD-ROM\n"
    "\t0,2,0\t  2) *\n";

constexpr const char* kYamahaInquiry =
    "Device type    : Removable CD-ROM\n"
    "Vendor_info    : 'YAMAHA  '\n"
    "Identifikation : 'CRW8424S        '\n"
    "Revision       : '1.0j'\n";

class ToolFixture : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    chmod(dir_.c_str(), 0755);
    for (const char* sub : {"home", "log", "spool", "bin"}) mkdir((dir_ + "/" + sub).c_str(), 0755);
    savedPath_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    ConfigFixture::TearDown();
  }

  std::string bin(const std::string& name) const { return dir_ + "/bin/" + name; }

  // Copies the stand-in tool to `path` with `mode`.
  static void installToolAt(const std::string& path, mode_t mode = 0755) {
    writeFile(path, fileContents(std::string(VEL_SOURCE_DIR) + "/tests/config/fixtures/tool.sh"));
    chmod(path.c_str(), mode);
  }
  void installTool(const std::string& name, mode_t mode = 0755) const { installToolAt(bin(name), mode); }
  // What tool `name` prints when `option` is its last argument, and its
  // exit code then.
  void setOutput(const std::string& name, const std::string& option, const std::string& output,
                 int exitCode = 0) const {
    writeFile(bin(name) + option + ".out", output);
    writeFile(bin(name) + option + ".rc", std::to_string(exitCode) + "\n");
  }
  // The argument lines the tool was started with, one per run.
  std::string argsOf(const std::string& name) const { return fileContents(bin(name) + ".args"); }

  // A stand-in cdrecord (under `name`) with a version, the grace time
  // option, a scan with a reader and a writer and the writer's inquiry.
  void installCdrecord(const std::string& name) const {
    installTool(name);
    setOutput(name, "-version", "Cdrecord-Clone 3.01 (x86_64-pc-linux-gnu)\n");
    setOutput(name, "-help", "Usage: cdrecord [options] track1...trackn\n\tgracetime=#\tset the grace time\n", 1);
    setOutput(name, "-scanbus", kScanWithReaderAndWriter);
    setOutput(name, "-inq", kYamahaInquiry);
  }
  // Every stand-in a simulated reload runs, and a configuration that uses
  // them with the folder's directories. `extra` lines are appended.
  std::string simulationConfig(const std::string& extra = "") const {
    installCdrecord("cdrecord-dummy");
    for (const char* name : {"cdrdao-dummy", "dvd+rw-format-dummy", "Velverify-dummy", "setScheduler"}) {
      installTool(name);
    }
    installTool("growisofs-dummy");
    setOutput("growisofs-dummy", "--version", "* growisofs by <someone>, version 7.1,\n");
    return "homeDir = " + dir_ + "/home\n" + "logDir = " + dir_ + "/log\n" + "spoolDir = " + dir_ + "/spool\n" +
           "simulation = on\n" + "cdrecordPath = " + bin("cdrecord") + "\n" + "cdrdaoPath = " + bin("cdrdao") +
           "\n" + "growisofsPath = " + bin("growisofs") + "\n" + "DVDplusRW_formatPath = " + bin("dvd+rw-format") +
           "\n" + "setSchedulerPath = " + bin("setScheduler") + "\n" + "verifyPath = " + bin("Velverify") + "\n" +
           extra;
  }

  // Runs `action` in a child process as user nobody and group nogroup and
  // returns what it wrote to the descriptor it was given.
  static std::string asNobody(const std::function<void(int)>& action) {
    int channel[2];
    if (pipe(channel) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
      close(channel[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      action(channel[1]);
      _exit(0);
    }
    close(channel[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) result.append(buffer, n);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that did not finish cleanly shows in the result.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child status " + std::to_string(status) + ")";
    return result;
  }
  static void send(int descriptor, const std::string& text) {
    if (write(descriptor, text.data(), text.size()) < 0) _exit(3);
  }

  std::string savedPath_;
};

}  // namespace vel::test
