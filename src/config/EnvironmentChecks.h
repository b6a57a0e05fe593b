// EnvironmentChecks is the part of a reload that looks at the machine
// itself: the identity of the process, the directories, the permissions
// and ownership below them, and the session limits computed from the
// spool size; and, for a start as root, whether anyone else could change
// the configuration. The checks read the Config they were given (and
// computeMaxOpenSessions writes two of its settings); each throws
// Exception* with the message (and HTML detail) of the check that failed.
//
// A short-lived object on the thread that checks, made by Config::reload
// (under the reload lock) or by the daemon's start as root; the Config
// outlives it. The static checks take what they look at as arguments.
#pragma once

#include <string>

namespace vel {

class Config;

class EnvironmentChecks {
 public:
  explicit EnvironmentChecks(Config& config) : config_(config) {}

  // The process runs as the configured user and group.
  void checkIdentity();
  // homeDir, logDir and spoolDir exist.
  void checkDirectories();
  // Unless the server is root: the accounts file and the log directory
  // are readable and writable, and the spool directory is owned, by the
  // configured user.
  void checkPermissions();
  // With maxOpenSessions 0 ("auto"), computes it from the spool limits,
  // lowering maxMBytesPerSession when the spool cannot hold it. Throws
  // (changing nothing) when the limits leave no room for a session.
  void computeMaxOpenSessions();
  // Start as root: throws when someone other than root could change the
  // configuration file or its directory.
  void checkRootOnlyConfiguration();

  // Read-and-write check: `path` (links followed) is readable and writable
  // by `user`/`group` through the permission class that applies; a
  // directory, while depth > 0, also every entry below it. A directory
  // reached twice (through links) is checked once.
  static bool isReadWritable(const char* path, int user, int group, int depth);
  // Ownership check: `path` (links not followed) and, for a directory,
  // everything below it belongs to `user`; a directory that cannot be
  // read fails.
  static bool isOwnedBy(const char* path, int user);
  // Start as root: the first place on the way from "/" to `path` (a
  // directory passed, the file itself) that someone other than root could
  // change, or "" when there is none. Each step is opened on its own
  // descriptor without following links; a link's text is walked in its
  // place. A directory writable by others counts only without its sticky
  // bit or when the entry in it is not root's.
  static std::string changeableByOthers(const char* path);
  // The HTML advice of a refusal for such a place (it holds no path).
  static const char* const kRootOnlyAdvice;

 private:
  Config& config_;
};

}  // namespace vel
