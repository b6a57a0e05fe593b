#include "daemon/Services.h"

#include <cstdlib>
#include <memory>

#include "audio/AudioToWAV.h"
#include "burn/Drives.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "protocol/Accounts.h"
#include "protocol/Statistics.h"
#include "store/Store.h"
#include "web/Status.h"

namespace vel {

ConnectionServices services;

namespace {

// Every result the sessions file records also goes to the status page.
void showResult(const char* date, const char* time, const char* user, int kilobytes, const char* text) {
  status.addResult(date, time, user, kilobytes, text);
}

const char* firstWriterDescription() {
  const char* description = config.writerType[0];
  return description != nullptr ? description : "unknown";
}

// The process's drive set, made once and handed to the status pages. It
// is never deleted: detached connection threads may still use it while
// the process exits.
Drives& daemonDrives() {
  if (drives == nullptr) {
    drives = new Drives();
    status.setDrives(drives);
  }
  return *drives;
}

}  // namespace

void startServices() {
  const char* searchPath = getenv("PATH");
  logger.info("PATH=%s", searchPath != nullptr ? searchPath : "");
  config.reload();
  configurationError = config.configError != nullptr;
  // The status page reads the results so far and starts the status port;
  // a reload from the page that clears an error sets the services up.
  Statistics::setResultListener(showResult);
  daemonDrives();
  status.setServiceStarter(setUpServices);
  status.init();
  if (!configurationError) setUpServices();
}

void setUpServices() {
  configurationError = config.configError != nullptr;
  Drives& set = daemonDrives();
  set.openQueues(config.maxOpenConnections);
  logger.log(1, String::empty + "CD-writer used: \"" + firstWriterDescription() + "\"");
  // A store made earlier takes the limits the reload found; otherwise one
  // is built. A failure leaves `store` as it was.
  Store::setWriterCheck([] { return drives->writers.someWriterBelowFull(); });
  installAudioConverters();
  if (store != nullptr) {
    store->applyLimits(StoreLimits::of(config));
  } else {
    try {
      store = new Store(StoreLimits::of(config));
      status.setStore(store);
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
