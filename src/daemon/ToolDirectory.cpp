#include "daemon/ToolDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "core/Process.h"
#include "config/Config.h"
#include "config/EnvironmentChecks.h"
#include "core/Exception.h"
#include "core/Handles.h"
#include "core/Log.h"
#include "core/PathOps.h"

namespace vel {

namespace {

// The private directory, opened without following a link and made the
// server's own (mode 0700) before anything is written into it. Its parent,
// the home directory, belongs to the unprivileged server user, who could
// swap the directory for a link at any moment; all work therefore goes
// through the opened directory ("/proc/self/fd/N"), never through its name.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(const std::string& path)
      : descriptor_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    int descriptor = descriptor_.get();
    struct stat info;
    bool ours = descriptor >= 0 && fstat(descriptor, &info) == 0 &&
                (info.st_uid == geteuid() || fchown(descriptor, geteuid(), static_cast<gid_t>(-1)) == 0) &&
                fchmod(descriptor, 0700) == 0;
    if (!ours) descriptor_.reset();
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  bool isOpen() const { return descriptor_.isOpen(); }
  // A name of the opened directory itself, valid in this process and in
  // its children until they execute a program.
  std::string path() const { return "/proc/self/fd/" + std::to_string(descriptor_.get()); }

 private:
  DescriptorHandle descriptor_;
};

// Runs one command, each word a separate argument (no shell), in
// `directory`, and waits for it. Its result is not looked at.
void runCommand(const std::string& directory, std::initializer_list<std::string> words) {
  Process command(words.begin()->c_str());
  try {
    for (auto word = words.begin() + 1; word != words.end(); ++word) command.addArg("%s", word->c_str());
    command.start(directory.c_str(), false);
    while (command.nextLine(0) != nullptr) {
    }
    command.getResult();
  } catch (Exception* e) {
    std::unique_ptr<Exception> failure(e);
  }
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

// Started as root, a program that someone other than root could change
// (the file or a folder on its way) is not copied: its copy would run as
// root for the server's group. The refusal becomes the start's
// configuration error.
bool refusedAsChangeable(const char* item, const std::string& program) {
  std::string open = EnvironmentChecks::changeableByOthers(program.c_str());
  if (open.empty()) return false;
  config.refuseRootStart(
      (new Exception("%s %s can be changed by someone other than root (%s), so it is not made a "
                     "set-user-ID root copy.",
                     item, program.c_str(), open.c_str()))
          ->setDetail("%s", EnvironmentChecks::kRootOnlyAdvice));
  return true;
}

}  // namespace

void prepareTool(const char* item, bool simulation) {
  std::string value = config.getActiveValue(item).c_str();
  if (simulation) value += "-dummy";
  std::unique_ptr<String> path(toPath(value.c_str()));
  std::unique_ptr<String> found(findInPath(path->c_str()));
  std::string program = found->c_str();
  // Only a regular file is a program: copying a device or a pipe as root
  // could fill the disk or wait for ever.
  struct stat info;
  if (stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (geteuid() == 0 && refusedAsChangeable(item, absolute(program))) return;
  size_t slash = program.rfind('/');
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  if (name.empty()) return;

  std::unique_ptr<String> binDir(toPath((std::string(config.homeDir) + "/" + "bin").c_str()));
  std::string privateDir = binDir->c_str();
  std::string target = privateDir + "/" + name;
  makeDirectories(privateDir.c_str());
  PrivateDirectory directory(privateDir);
  if (!directory.isOpen()) return;
  removeTree((directory.path() + "/" + name).c_str());

  // The commands run inside the private directory, so the source must not
  // depend on the current directory.
  program = absolute(program);
  logger.log(4, String::empty + "cp -p " + program.c_str() + " " + target.c_str());
  runCommand(directory.path(), {"cp", "-p", "--", program, name});
  runCommand(directory.path(), {"chown", std::string("root:") + config.group, "--", name});
  runCommand(directory.path(), {"chmod", "4710", "--", name});
  runCommand(directory.path(), {"chmod", "755", "."});
  logger.log(2, String::empty + "prepared " + item + " = " + target.c_str());
}

}  // namespace vel
