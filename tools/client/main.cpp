// Velclient: the command-line client of Velserver. Reads its command line,
// runs the command, and ends with the exit status scripts rely on:
// 0 success, 1 the server refused or the burn failed, 2 usage error,
// 3 cannot connect.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "BurnCommands.h"
#include "ClientError.h"
#include "CommandLine.h"
#include "Fleet.h"
#include "InfoCommands.h"
#include "Interrupt.h"

namespace {

using namespace vel::client;

struct CommandEntry {
  const char* name;
  int (*run)(const ClientOptions&, ProgressDisplay&);
};

const CommandEntry kCommandEntries[] = {
    {"burn", runBurn},         {"audio", runAudio},         {"iso", runIso},
    {"copy", runCopy},         {"blank", runBlank},         {"upload", runUpload},
    {"status", runStatus},     {"sessions", runSessions},   {"projects", runProjects},
    {"account-new", runAccountNew}, {"password", runPassword},
};

}  // namespace

int main(int argc, char** argv) {
  ClientOptions options;
  try {
    options = parseCommandLine(argc, argv);
  } catch (const ClientError& e) {
    fprintf(e.status() == kExitSuccess ? stdout : stderr, "%s", e.what());
    return e.status();
  }
  ProgressDisplay display(stdout, isatty(STDOUT_FILENO) != 0, options.verbosity);
  interrupt::install();
  try {
    pickStation(options, display);
    for (const CommandEntry& entry : kCommandEntries) {
      if (options.command == entry.name) return entry.run(options, display);
    }
    return kExitUsage;
  } catch (const ClientError& e) {
    display.endStatus();
    display.error(std::string("Velclient: ") + e.what());
    return e.status();
  }
}
