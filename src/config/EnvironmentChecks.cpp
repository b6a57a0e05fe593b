// The environment checks of the reload that look at the machine itself:
// the identity of the process, the directories, the permissions and
// ownership below them, and the session limits computed from the spool
// size.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool pathExists(const char* text) {
  std::unique_ptr<String> path(toPath(text));
  struct stat info;
  return stat(path->c_str(), &info) == 0;
}

}  // namespace

bool Config::isReadWritable(const char* path, int user, int group, int depth) {
  Visited visited;
  return path != nullptr && readWritable(path, user, group, depth, visited);
}

bool Config::isOwnedBy(const char* path, int user) { return path != nullptr && ownedBy(path, user); }

void Config::checkIdentity() {
  if (static_cast<int>(geteuid()) != uid || static_cast<int>(getegid()) != gid) {
    throw new Exception("Restart %s as root (enter /etc/init.d/Velserver restart) to set user %s and group %s!",
                        "Velserver", user, group);
  }
}

void Config::checkDirectories() {
  struct Directory {
    const char* name;
    char* Config::*field;
  };
  static const Directory kDirectories[] = {
      {"homeDir", &Config::homeDir}, {"logDir", &Config::logDir}, {"spoolDir", &Config::spoolDir}};
  for (const Directory& directory : kDirectories) {
    const char* path = this->*directory.field;
    if (!pathExists(path)) throw new Exception("%s %s does not exist", directory.name, path);
  }
}

void Config::checkPermissions() {
  constexpr int kDepth = 1024;
  if (uid == 0) return;
  if (!isReadWritable(accountsFile, uid, gid, kDepth)) {
    throw (new Exception("accountsFile %s is not read and writable by user %s / group %s.", accountsFile, user,
                         group))
        ->setDetail("Try\n<ul>\n<li>run<br>[chown %s %s]</li></ul>", user, accountsFile);
  }
  if (!isReadWritable(logDir, uid, gid, kDepth)) {
    throw (new Exception("logDir %s or a file below it is not read and writable by user %s / group %s.", logDir,
                         user, group))
        ->setDetail(
            "Try one of\n<ul>\n<li>change <b>logDir</b> in %s</li>\n<li>run<br>[chown %s %s -R]</li></ul>",
            configFile, user, logDir);
  }
  if (!isOwnedBy(spoolDir, uid)) {
    throw (new Exception("spoolDir %s or a file below it is not owned by user %s.", spoolDir, user))
        ->setDetail(
            "Try one of\n<ul>\n<li>change <b>spoolDir</b> in %s</li>\n<li>run<br>[chown %s %s -R]</li></ul>",
            configFile, user, spoolDir);
  }
}

void Config::computeMaxOpenSessions() {
  if (maxOpenSessions != 0) return;
  int perSession = maxMBytesPerSession;
  // Without images on the fly one image needs room besides the sessions.
  int imagesBesides = imageOnTheFly ? 0 : 1;
  int smallestSpool = imageOnTheFly ? 1 : 2;
  if (imageOnTheFly) {
    if (maxMBytesInSpoolDir < perSession) perSession = maxMBytesInSpoolDir;
  } else {
    if (maxMBytesInSpoolDir < 2LL * perSession) perSession = maxMBytesInSpoolDir / 2;
  }
  // The division below needs at least one megabyte per session.
  if (perSession < 1) {
    throw (new Exception("maxMBytesInSpoolDir = %d and maxMBytesPerSession = %d leave no room for a session.",
                         maxMBytesInSpoolDir, maxMBytesPerSession))
        ->setDetail(
            "Try\n<ul>\n<li>set <b>maxMBytesPerSession</b> to at least 1 and <b>maxMBytesInSpoolDir</b> to at "
            "least %d in %s</li></ul>",
            smallestSpool, configFile);
  }
  int sessions = (maxMBytesInSpoolDir - imagesBesides * perSession) / perSession;
  maxMBytesPerSession = perSession;
  maxOpenSessions = sessions;
}

}  // namespace vel
