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
    checkIdentity();
    checkDirectories();
    checkPrograms();
    checkPermissions();
    checkDrives();
    checkAudioTools();
    computeMaxOpenSessions();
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

void Config::checkPrograms() {
  struct ProgramCheck {
    const char* name;
    int rules;
    const char* onlyWith;     // Boolean item that enables the check, or null
    void (Config::*then)();  // a check that follows this one, or null
  };
  static const ProgramCheck kChecks[] = {
      {"cdrdaoPath", kPrivateCopy | kSimulationVariant, "cdrdao", nullptr},
      {"cdrecordPath", kPrivateCopy | kSimulationVariant, nullptr, nullptr},
      {"DVDplusRW_formatPath", kSimulationVariant, "DVDSupport", nullptr},
      {"growisofsPath", kSimulationVariant, "DVDSupport", &Config::checkGrowisofs},
      {"mkisofsPath", kPrivateCopy, nullptr, nullptr},
      {"mpg123Path", kNoRule, nullptr, nullptr},
      {"ogg123Path", kNoRule, nullptr, nullptr},
      {"setSchedulerPath", kRootRights, nullptr, nullptr},
      {"soxPath", kNoRule, nullptr, nullptr},
  };
  for (const ProgramCheck& check : kChecks) {
    if (check.onlyWith != nullptr && !getActiveBoolean(check.onlyWith)) continue;
    checkProgram(check.name, check.rules);
    if (check.then != nullptr) (this->*check.then)();
  }
  if (verify) checkProgram("verifyPath", kSimulationVariant | kRootRights);
}

void Config::checkDrives() {
  checkMkisofs();
  checkCdrecord();
  checkGracetime();
  findDrives();
  for (int i = 0; i < numberOfWriters; i++) inquire(i);
  checkRawDevices();
}

void Config::checkAudioTools() {
  if (MP3decoding) checkMpg123();
  if (!getActiveBoolean("audioCDSupport")) return;
  checkOgg123();
  if (ogg123Version.indexOf("1.0rc") >= 0) {
    throw new Exception(String::empty + "ogg123 " + ogg123Version + " does not work with Pellinor. Get 1.0!");
  }
  checkSox();
}

}  // namespace vel
