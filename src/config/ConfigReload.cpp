// Reloading: re-reads the file, then checks the machine step by step (the
// identity, the directories, the programs, the permissions, the tools'
// versions, the drives, the audio tools) and computes the settings that
// depend on others. The first problem stops the reload and becomes the
// pending configuration error; a reload never throws.
#include <exception>
#include <memory>
#include <mutex>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/EnvironmentChecks.h"
#include "config/ToolDetection.h"
#include "core/Log.h"

namespace vel {

void Config::configureLog() const { logger.configure(logLevel, debug, logDir); }

void Config::reload() {
  std::lock_guard<std::mutex> guard(reloadLock_);
  logger.info("Config::reload() started");
  logActiveValues();
  setConfigError(nullptr);
  try {
    readFile();
    raiseRootStartRefusal();
    EnvironmentChecks environment(*this);
    ToolDetection tools(*this);
    environment.checkIdentity();
    environment.checkDirectories();
    tools.checkPrograms();
    environment.checkPermissions();
    tools.checkDrives();
    tools.checkAudioTools();
    environment.computeMaxOpenSessions();
  } catch (Exception* e) {
    setConfigError(e);
  } catch (const std::exception& e) {
    setConfigError(new Exception("Config::reload: %s", e.what()));
  }
  configureLog();
  // A file error was logged while the file was read; the others are
  // logged here so that the log tells why the server does not serve.
  if (configError != nullptr && !configError->getMessage().startsWith("error in ")) {
    logger.log(1, String::empty + "Config::reload(): " + configError->getMessage());
  }
}

void Config::logActiveValues() {
  for (int i = 0; i < numberOfItems_; i++) {
    std::unique_ptr<String> value(items_[i]->activeValue->toString());
    logger.log(5, String::empty + "<" + items_[i]->name + "> <" + *value + ">");
  }
}

void Config::refuseRootStart(Exception* refusal) {
  if (rootStartRefusal_ != nullptr) {
    delete refusal;
    return;
  }
  rootStartRefusal_ = refusal;
}

void Config::raiseRootStartRefusal() {
  if (rootStartRefusal_ == nullptr) return;
  Exception* copy = new Exception(rootStartRefusal_->getMessage());
  throw copy->setDetail("%s", rootStartRefusal_->getDetail().c_str());
}

}  // namespace vel
