// The server's main thread: command-line options, the move into the
// background, the pid file, the start-up as root (log file ownership,
// private tool copies, the listening socket), the privilege drop, the log,
// the shared services, the signal handlers and the accept loop that hands
// every connection to its own connection thread (Velserver).
//
// Layering: daemon is the top folder and may include every other one;
// no other folder includes daemon.
#pragma once

#include "core/Version.h"

namespace vel {

constexpr const char* kDefaultPidFile = "/var/run/Velserver.pid";

struct Options {
  bool foreground = false;  // "--fg": do not fork
  bool toStdout = false;    // "--stdout": the log goes to standard output
};

// Reads argv[1..argc-1] from left to right into `options`, each compared
// exactly. Returns false at the first argument that is not an option.
bool parseOptions(int argc, char** argv, Options& options);

// Writes the usage text for the program invoked as `invokedAs` to standard
// output.
void printUsage(const char* invokedAs);

// The whole life of the server. Returns 0 after printing the usage text;
// otherwise it only returns (nonzero) when an error ends the server, after
// reporting it on standard error (before the log is open) or in the log.
int daemonMain(int argc, char** argv);

}  // namespace vel
