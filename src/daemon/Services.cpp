#include "daemon/Services.h"

#include <cstdlib>
#include <memory>

#include "audio/AudioToWAV.h"
#include "burn/DriveTable.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/WaitingQueue.h"
#include "protocol/Accounts.h"
#include "store/Store.h"

namespace vel {

ConnectionServices services;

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
  // The status page is initialised here (it starts the status server when
  // statusPortNo is not 0) once the web subsystem provides it.
  if (!configurationError) setUpServices();
}

void setUpServices() {
  configurationError = config.configError != nullptr;
  if (readerQueue == nullptr) readerQueue = new WaitingQueue(config.maxOpenConnections);
  if (writerQueue == nullptr) writerQueue = new WaitingQueue(config.maxOpenConnections);
  logger.log(1, String::empty + "CD-writer used: \"" + firstWriterDescription() + "\"");
  // The store keeps the limits it was built with; a later reload only
  // builds one when none exists yet. A failure leaves `store` as it was.
  Store::setWriterCheck([] { return writerTable.someWriterBelowFull(); });
  installAudioConverters();
  if (store == nullptr) {
    try {
      store = new Store();
    } catch (Exception* e) {
      std::unique_ptr<Exception> failure(e);
      logger.log(1, failure->getMessage());
    }
  }
  // The accounts object keeps no configuration of its own (it reads the
  // accounts file's path at every operation), so one made earlier stays.
  if (accounts == nullptr) accounts = new Accounts();
}

}  // namespace vel
