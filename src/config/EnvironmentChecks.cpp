#include "config/EnvironmentChecks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Handles.h"
#include "core/PathOps.h"

namespace vel {

namespace {

using Visited = std::set<std::pair<dev_t, ino_t>>;

// The permission class that applies to user/group must allow reading and
// writing; execute is not looked at.
bool permitsReadWrite(const struct stat& info, int user, int group) {
  mode_t wanted;
  if (static_cast<int>(info.st_uid) == user) {
    wanted = S_IRUSR | S_IWUSR;
  } else if (static_cast<int>(info.st_gid) == group) {
    wanted = S_IRGRP | S_IWGRP;
  } else {
    wanted = S_IROTH | S_IWOTH;
  }
  return (info.st_mode & wanted) == wanted;
}

// The entry names of a directory except "." and ".."; false when it cannot
// be read. The directory is closed before the caller descends, so a deep
// tree holds one descriptor at a time.
bool entryNames(const std::string& directory, std::vector<std::string>& names) {
  DirHandle dir(opendir(directory.c_str()));
  if (!dir) return false;
  while (struct dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return true;
}

bool readWritable(const std::string& path, int user, int group, int depth, Visited& visited) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !permitsReadWrite(info, user, group)) return false;
  if (!S_ISDIR(info.st_mode) || depth <= 0) return true;
  // Links may lead back into the tree: each directory is looked at once.
  if (!visited.insert({info.st_dev, info.st_ino}).second) return true;
  std::vector<std::string> names;
  if (!entryNames(path, names)) return false;
  for (const std::string& name : names) {
    if (!readWritable(path + "/" + name, user, group, depth - 1, visited)) return false;
  }
  return true;
}

bool ownedBy(const std::string& path, int user) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || static_cast<int>(info.st_uid) != user) return false;
  if (!S_ISDIR(info.st_mode)) return true;
  std::vector<std::string> names;
  if (!entryNames(path, names)) return false;
  for (const std::string& name : names) {
    if (!ownedBy(path + "/" + name, user)) return false;
  }
  return true;
}

bool othersMayWrite(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The names of `text` between its slashes, but "" and ".", pushed so that
// the first comes off the back first.
void pushComponents(const std::string& text, std::vector<std::string>& pending) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('/', start), text.size());
    std::string name = text.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// One directory of the walk of changeableByOthers: its descriptor and
// what it is.
struct WalkedDirectory {
  std::unique_ptr<DescriptorHandle> descriptor;
  struct stat info;
  std::string path;
};

// True when someone other than root could replace an entry of `directory`
// that looks like `entry`.
bool replaceableIn(const struct stat& directory, const struct stat& entry) {
  bool sticky = (directory.st_mode & S_ISVTX) != 0;
  return othersMayWrite(directory) && !(sticky && entry.st_uid == 0);
}

// True for a directory that only root can change (a writable one only
// with the sticky bit, which keeps root's entries root's).
bool rootOnlyDirectory(const struct stat& info) {
  return info.st_uid == 0 && (!othersMayWrite(info) || (info.st_mode & S_ISVTX) != 0);
}

// The walk of changeableByOthers: the directories passed (a stack, for
// ".."), the names still to walk, and the place where it failed.
class RootOnlyWalk {
 public:
  // Opens "/"; false when it is not root's alone. A relative `path` is
  // taken from the current directory.
  bool start(std::string path) {
    walk_.resize(1);
    walk_[0].descriptor.reset(new DescriptorHandle(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (!walk_[0].descriptor->isOpen() || fstat(walk_[0].descriptor->get(), &walk_[0].info) != 0 ||
        !rootOnlyDirectory(walk_[0].info))
      return fail("/");
    if (path.empty() || path[0] != '/') {
      char here[4096];
      if (getcwd(here, sizeof here) == nullptr) return fail(path);
      path = std::string(here) + "/" + path;
    }
    pushComponents(path, pending_);
    return true;
  }
  bool done() const { return pending_.empty(); }
  const std::string& failed() const { return failed_; }

  // Walks the next name; false when someone other than root could change
  // it (failed() then names it).
  bool step() {
    std::string name = pending_.back();
    pending_.pop_back();
    if (name == "..") {
      if (walk_.size() > 1) walk_.pop_back();
      return true;
    }
    const WalkedDirectory& parent = walk_.back();
    std::string here = parent.path + "/" + name;
    auto entry = std::make_unique<DescriptorHandle>(
        openat(parent.descriptor->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    bool opened = entry->isOpen() && fstat(entry->get(), &info) == 0;
    if (!opened || replaceableIn(parent.info, info)) return fail(here);
    if (S_ISLNK(info.st_mode)) return followLink(entry->get()) || fail(here);
    if (S_ISDIR(info.st_mode)) {
      if (!rootOnlyDirectory(info)) return fail(here);
      walk_.push_back(WalkedDirectory{std::move(entry), info, here});
      return true;
    }
    // A file: only the last name, root's, and writable by root alone.
    return (info.st_uid == 0 && !othersMayWrite(info) && pending_.empty()) || fail(here);
  }

 private:
  static constexpr int kMaxLinks = 40;

  // Walks the text of the link open as `link` in its place.
  bool followLink(int link) {
    char target[4096];
    ssize_t length = readlinkat(link, "", target, sizeof target - 1);
    if (length <= 0 || ++links_ > kMaxLinks) return false;
    target[length] = '\0';
    if (target[0] == '/') walk_.resize(1);
    pushComponents(target, pending_);
    return true;
  }
  bool fail(const std::string& place) {
    failed_ = place;
    return false;
  }

  std::vector<WalkedDirectory> walk_;
  std::vector<std::string> pending_;
  int links_ = 0;
  std::string failed_;
};

bool pathExists(const char* text) {
  std::unique_ptr<String> path(toPath(text));
  struct stat info;
  return stat(path->c_str(), &info) == 0;
}

}  // namespace

bool EnvironmentChecks::isReadWritable(const char* path, int user, int group, int depth) {
  Visited visited;
  return path != nullptr && readWritable(path, user, group, depth, visited);
}

const char* const EnvironmentChecks::kRootOnlyAdvice =
    "Try\n<ul>\n<li>give the place named in parentheses to root and let nobody else write to it, "
    "for example with<br>[chown root: PLACE; chmod go-w PLACE]</li>\n<li>do the same for each folder "
    "above it that someone else may change</li>\n<li>then restart Velserver as root</li></ul>";

std::string EnvironmentChecks::changeableByOthers(const char* path) {
  RootOnlyWalk walk;
  if (!walk.start(path != nullptr ? path : "")) return walk.failed();
  while (!walk.done()) {
    if (!walk.step()) return walk.failed();
  }
  return "";
}

void EnvironmentChecks::checkRootOnlyConfiguration() {
  for (const char* path : {config_.configDir, config_.configFile}) {
    std::string open = changeableByOthers(path);
    if (open.empty()) continue;
    // The paths may come from someone else: they stay in the message, which
    // the status page escapes, and out of the HTML advice.
    throw (new Exception("%s can be changed by someone other than root (%s): a start as root with it "
                         "could give root's rights away.",
                         path, open.c_str()))
        ->setDetail("%s", kRootOnlyAdvice);
  }
}

bool EnvironmentChecks::isOwnedBy(const char* path, int user) {
  return path != nullptr && ownedBy(path, user);
}

void EnvironmentChecks::checkIdentity() {
  if (static_cast<int>(geteuid()) != config_.uid || static_cast<int>(getegid()) != config_.gid) {
    throw new Exception(
        "Restart %s as root (enter /etc/init.d/Velserver restart) to set user %s and group %s!", "Velserver",
        config_.user, config_.group);
  }
}

void EnvironmentChecks::checkDirectories() {
  struct Directory {
    const char* name;
    char* Config::*field;
  };
  static const Directory kDirectories[] = {
      {"homeDir", &Config::homeDir}, {"logDir", &Config::logDir}, {"spoolDir", &Config::spoolDir}};
  for (const Directory& directory : kDirectories) {
    const char* path = config_.*directory.field;
    if (!pathExists(path)) throw new Exception("%s %s does not exist", directory.name, path);
  }
}

void EnvironmentChecks::checkPermissions() {
  constexpr int kDepth = 1024;
  if (config_.uid == 0) return;
  if (!isReadWritable(config_.accountsFile, config_.uid, config_.gid, kDepth)) {
    throw (new Exception("accountsFile %s is not read and writable by user %s / group %s.",
                        config_.accountsFile, config_.user, config_.group))
        ->setDetail("Try\n<ul>\n<li>run<br>[chown %s %s]</li></ul>", config_.user, config_.accountsFile);
  }
  if (!isReadWritable(config_.logDir, config_.uid, config_.gid, kDepth)) {
    throw (new Exception("logDir %s or a file below it is not read and writable by user %s / group %s.",
                        config_.logDir, config_.user, config_.group))
        ->setDetail(
            "Try one of\n<ul>\n<li>change <b>logDir</b> in %s</li>\n<li>run<br>[chown %s %s -R]</li></ul>",
            config_.configFile, config_.user, config_.logDir);
  }
  if (!isOwnedBy(config_.spoolDir, config_.uid)) {
    throw (new Exception("spoolDir %s or a file below it is not owned by user %s.", config_.spoolDir,
                        config_.user))
        ->setDetail(
            "Try one of\n<ul>\n<li>change <b>spoolDir</b> in %s</li>\n<li>run<br>[chown %s %s -R]</li></ul>",
            config_.configFile, config_.user, config_.spoolDir);
  }
}

void EnvironmentChecks::computeMaxOpenSessions() {
  if (config_.maxOpenSessions != 0) return;
  int perSession = config_.maxMBytesPerSession;
  // Without images on the fly one image needs room besides the sessions.
  int imagesBesides = config_.imageOnTheFly ? 0 : 1;
  int smallestSpool = config_.imageOnTheFly ? 1 : 2;
  if (config_.imageOnTheFly) {
    if (config_.maxMBytesInSpoolDir < perSession) perSession = config_.maxMBytesInSpoolDir;
  } else {
    if (config_.maxMBytesInSpoolDir < 2LL * perSession) perSession = config_.maxMBytesInSpoolDir / 2;
  }
  // The division below needs at least one megabyte per session.
  if (perSession < 1) {
    throw (new Exception("maxMBytesInSpoolDir = %d and maxMBytesPerSession = %d leave no room for a session.",
                        config_.maxMBytesInSpoolDir, config_.maxMBytesPerSession))
        ->setDetail(
            "Try\n<ul>\n<li>set <b>maxMBytesPerSession</b> to at least 1 and <b>maxMBytesInSpoolDir</b> to "
            "at least %d in %s</li></ul>",
            smallestSpool, config_.configFile);
  }
  int sessions = (config_.maxMBytesInSpoolDir - imagesBesides * perSession) / perSession;
  config_.maxMBytesPerSession = perSession;
  config_.maxOpenSessions = sessions;
}

}  // namespace vel
