#include "daemon/Services.h"

#include <cstdlib>

#include "config/Config.h"
#include "core/Log.h"

namespace vel {

bool configurationError = false;
Store* store = nullptr;
Accounts* accounts = nullptr;
WaitingQueue* writerQueue = nullptr;
WaitingQueue* readerQueue = nullptr;

namespace {

const char* firstWriterDescription() {
  const char* description = config.writerType[0];
  return description != nullptr ? description : "unknown";
}

}  // namespace

void startServices() {
  const char* searchPath = getenv("PATH");
  logger.info("PATH=%s", searchPath != nullptr ? searchPath : "");
  config.reload();
  configurationError = config.configError != nullptr;
  store = nullptr;
  // The status page is initialised here (it starts the status server when
  // statusPortNo is not 0) once the web subsystem provides it.
  if (!configurationError) setUpServices();
}

void setUpServices() {
  configurationError = config.configError != nullptr;
  // The reader queue and then the writer queue are created here, each
  // with room for config.maxOpenConnections entries, once the drive
  // reservation provides them.
  logger.log(1, String::empty + "CD-writer used: \"" + firstWriterDescription() + "\"");
  // The spool store is created and published here once it exists; a
  // constructor failure is logged at level 1 and leaves `store` as it was.
  // A new Accounts object is created and published here once the
  // accounts exist.
}

}  // namespace vel
