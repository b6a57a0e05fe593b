/*
 * Builds one disc operation's private copy of the configuration. take() locks out reloads, then
 * three helpers fill the tools, the rules and the drive lists into a local value that is returned.
 * The helpers lock nothing themselves and rely on take() holding the lock. Texts that may be unset
 * go through SettingText, which keeps null apart from empty.
 */
#include "burn/BurnSettings.h"

#include <mutex>

#include "config/Config.h"
#include "config/ConfigItem.h"

namespace vel {

namespace {

// Whether the item named `name` got its value from the file (or a test)
// rather than the built-in default.
bool itemIsSet(const Config& from, const char* name) {
  // A negative index, for a name that is not found, counts as not set and must not reach item().
  int index = from.findItem(name);
  return index >= 0 && !from.item(index)->isDefault;
}

void takeTools(Config& from, BurnSettings& to) {
  to.cdrdaoPath = from.getActiveValue("cdrdaoPath").c_str();
  to.cdrecordPath = from.getActiveValue("cdrecordPath").c_str();
  to.formatPath = from.getActiveValue("DVDplusRW_formatPath").c_str();
  to.growisofsPath = from.getActiveValue("growisofsPath").c_str();
  to.mkisofsPath = from.getActiveValue("mkisofsPath").c_str();
  to.setSchedulerPath = from.getActiveValue("setSchedulerPath").c_str();
  to.verifyPath = from.getActiveValue("verifyPath").c_str();
  to.cdrdaoArgs = SettingText(from.cdrdaoArgs);
  to.cdrecordArgs = SettingText(from.cdrecordArgs);
  to.mkisofsArgs = SettingText(from.mkisofsArgs);
  to.overburnSupportArgs = from.getActiveValue("overburnSupportArgs").c_str();
  to.copyWithCdrdao = from.getActiveBoolean("cdrdao");
  // The flag is kept beside the number because a default and the same value written in the file
  // look alike as an int.
  to.gracetimeSet = itemIsSet(from, "gracetime");
  to.gracetime = from.getActiveInt("gracetime");
  to.maxVerifySpeedSet = itemIsSet(from, "maxVerifySpeed");
  to.maxVerifySpeed = from.getActiveInt("maxVerifySpeed");
}

void takeRules(const Config& from, BurnSettings& to) {
  to.burnProof = from.burnProof;
  to.ejectOnDone = from.ejectOnDone;
  to.ejectOnReservation = from.ejectOnReservation;
  to.imageOnTheFly = from.imageOnTheFly;
  to.laser = from.laser;
  to.removeSessions = from.removeSessions;
  to.waitForCD = from.waitForCD;
  to.waitForCDFile = SettingText(from.waitForCDFile);
  to.organization = SettingText(from.organization);
  to.defaultFilesDir = SettingText(from.defaultFilesDir);
}

void takeDrives(const Config& from, BurnSettings& to) {
  to.numberOfWriters = from.numberOfWriters;
  to.numberOfReaders = from.numberOfReaders;
  // Copies every slot up to kMaxDrives, not just the configured count; a gap stays null and later
  // drives keep their index.
  for (int i = 0; i < kMaxDrives; i++) {
    to.writers[i] = SettingText(from.writers[i]);
    to.writerRawDevice[i] = SettingText(from.writerRawDevice[i]);
    to.writerType[i] = SettingText(from.writerType[i]);
    to.imageFile[i] = SettingText(from.imageFile[i]);
    to.readers[i] = SettingText(from.readers[i]);
    to.readerRawDevice[i] = SettingText(from.readerRawDevice[i]);
  }
}

}  // namespace

BurnSettings BurnSettings::take(Config& from) {
  // Held until return, across all three helpers; a caller already holding this mutex would
  // deadlock here.
  std::lock_guard<std::mutex> reloading(from.reloadLock());
  BurnSettings settings;
  takeTools(from, settings);
  takeRules(from, settings);
  takeDrives(from, settings);
  return settings;
}

}  // namespace vel
