#include "daemon/Daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "config/Config.h"
#include "config/EnvironmentChecks.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ServerSocket.h"
#include "core/StreamUtil.h"
#include "daemon/ConnectionHandlers.h"
#include "daemon/Services.h"
#include "daemon/SignalHandlers.h"
#include "daemon/ToolDirectory.h"
#include "daemon/Velserver.h"
#include "web/ChangeWatch.h"
#include "web/WebContent.h"

namespace vel {

namespace {

struct OptionEntry {
  const char* name;
  bool Options::*flag;
};

const OptionEntry kOptions[] = {
    {"--fg", &Options::foreground},
    {"--stdout", &Options::toStdout},
};

// The parent returns to the shell at once; the child carries on. A failed
// fork leaves the server in the foreground.
void moveToBackground() {
  pid_t child = fork();
  if (child > 0) exit(0);
}

void writePidFile() {
  const char* path = getenv("pidFile");
  if (path == nullptr) path = kDefaultPidFile;
  FILE* file = fopen(path, "w");
  if (file == nullptr) return;
  fprintf(file, "%d\n", static_cast<int>(getpid()));
  fclose(file);
}

// Gives one file of the log directory to the server's user and group. The
// log directory may be writable by that user, so a link planted there must
// not make root hand over some other file: symbolic links are not
// followed and files with further hard links are left alone.
void giveToServerUser(const char* name) {
  String& path = String::empty + config.logDir + "/" + name;
  int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  String::free(path);
  if (descriptor < 0) return;
  struct stat info;
  if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
    if (fchown(descriptor, config.uid, config.gid) != 0) {
      // Not root, or not permitted: the server then keeps what it has.
    }
  }
  close(descriptor);
}

// Supplementary groups are replaced by those of the server's user before
// the ids change, so that root's groups do not survive the drop. Results
// are not checked: the reload reports a server that did not start as root.
void dropPrivileges() {
  if (geteuid() == 0 && config.uid != 0) {
    if (config.user == nullptr || initgroups(config.user, config.gid) != 0) {
      gid_t only = config.gid;
      if (setgroups(1, &only) != 0) {
      }
    }
  }
  if (setgid(config.gid) != 0) {
  }
  if (setuid(config.uid) != 0) {
  }
  umask(077);
  unsetenv("HOME");
}

void logStartLines() {
  time_t now = time(nullptr);
  char started[32];
  if (ctime_r(&now, started) == nullptr) started[0] = '\0';
  logger.log(1, String::empty + "*** " + kProgramName + " " + kProgramVersion + ", " + started);
  logger.log(1, String::empty + "uid = " + static_cast<int>(getuid()) + ", euid = " +
                    static_cast<int>(geteuid()) + ", gid = " + static_cast<int>(getgid()) +
                    ", egid = " + static_cast<int>(getegid()));
}

// The next connection; signals that arrive meanwhile are served at once.
// A failure that leaves the listening socket usable (such as running out
// of descriptors) is logged and retried after a pause, so the server
// outlives a burst of connections; any other failure ends the server.
Socket* nextConnection(ServerSocket& serverSocket) {
  for (;;) {
    try {
      Socket* socket = serverSocket.accept(signalDescriptor());
      if (socket != nullptr) return socket;
      serveSignals(0);
    } catch (Exception* e) {
      std::unique_ptr<Exception> error(e);
      if (!serverSocket.acceptFailureIsTransient()) throw error.release();
      logger.log(1, String::empty + "Exception: " + error->getMessage() + ": " +
                        errnoText(serverSocket.acceptError()));
      serveSignals(1000);
    }
  }
}

// Accepts for ever.
[[noreturn]] void acceptLoop(ServerSocket& serverSocket) {
  unsigned int counter = 1;
  for (;;) {
    logger.verbose("waiting for request...");
    Socket* socket = nextConnection(serverSocket);
    logger.verbose("Connection %d accepted", static_cast<int>(counter));
    if (!WebConnections::admit(socket)) {
      logger.log(2, String::empty + "connection closed at once: " + config.maxHTTPConnections +
                        " connections (maxHTTPConnections) are not yet told apart or served as HTTP");
      socket->setDrainWait(0);
      delete socket;
      counter++;
      continue;
    }
    Thread::start(new Velserver(socket));
    counter++;
  }
}

// The private tools, prepared while still root. Started as root, they are
// prepared only from a configuration that nobody but root can change (the
// program checks its own file); otherwise nothing is copied and the start
// is refused: every reload shows the refusal as the configuration error.
void prepareTools() {
  if (geteuid() == 0) {
    try {
      EnvironmentChecks(config).checkRootOnlyConfiguration();
    } catch (Exception* e) {
      config.refuseRootStart(e);
      return;
    }
  }
  bool simulation = config.getActiveBoolean("simulation");
  prepareTool("cdrdaoPath", simulation);
  prepareTool("cdrecordPath", simulation);
  prepareTool("mkisofsPath", false);
}

[[noreturn]] void runServer(const Options& options) {
  if (!options.foreground) moveToBackground();
  recordMainThread();
  writePidFile();
  giveToServerUser("connects");
  giveToServerUser("log");
  prepareTools();
  ServerSocket serverSocket(config.getActiveInt("portNo"));
  // The default web files go into the configuration directory: while
  // still root when it is root's alone (as usual), else only with the
  // server user's rights.
  bool rootsDirectory = geteuid() != 0 || EnvironmentChecks::changeableByOthers(config.configDir).empty();
  std::unique_ptr<String> webContentError;
  if (rootsDirectory) webContentError.reset(writeDefaultWebContent(config.configDir));
  dropPrivileges();
  if (!rootsDirectory) webContentError.reset(writeDefaultWebContent(config.configDir));
  // The pages' files are watched with the server user's rights.
  ChangeWatch::start();
  config.configureLog();
  logger.open(options.toStdout);
  logStartLines();
  if (webContentError != nullptr) logger.log(1, *webContentError);
  startServices();
  installSignalHandlers();
  acceptLoop(serverSocket);
}

// An error that ends the server: on standard error while the log is not
// open yet, in the log afterwards.
int reportFatal(const char* message) {
  if (logger.isOpen()) {
    logger.log(1, String::empty + "fatal error: " + message);
  } else {
    fprintf(stderr, "%s: fatal error: %s\n", kProgramName, message);
  }
  return 1;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i++) {
    const OptionEntry* match = nullptr;
    for (const OptionEntry& entry : kOptions) {
      if (strcmp(argv[i], entry.name) == 0) match = &entry;
    }
    if (match == nullptr) return false;
    options.*(match->flag) = true;
  }
  return true;
}

void printUsage(const char* invokedAs) {
  printf("%s %s\n", kProgramName, kProgramVersion);
  printf("Usage: %s [options]\n", invokedAs != nullptr ? invokedAs : kProgramName);
  printf("\t--fg\t\tdo not go to the background\n");
  printf("\t--stdout\twrite the log to stdout\n");
  printf("\n");
}

int daemonMain(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    printUsage(argc > 0 ? argv[0] : nullptr);
    return 0;
  }
  try {
    runServer(options);
  } catch (Exception* e) {
    std::unique_ptr<Exception> error(e);
    return reportFatal(error->what());
  } catch (const std::exception& e) {
    return reportFatal(e.what());
  }
}

}  // namespace vel
