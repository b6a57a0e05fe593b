// BurnSettings is the part of the configuration that one disc operation
// (a burn, a blank, a copy, and the verify, eject and reservation steps
// inside them) reads: the tools the reload found, their extra arguments,
// the drive lists, the reservation and eject rules. It is a plain copy,
// taken once when the operation starts and kept on the connection
// (BurnConnection::settings()), so a reload that runs meanwhile cannot
// change or tear a value the operation is using; the next operation sees
// the new values.
//
// take() copies under the configuration's reload lock: it waits for a
// running reload and never sees half of one (a drive list already cleared,
// a tool path not yet found). The copy owns its texts; nothing in it points
// into the configuration.
//
// Layering: burn includes config; the copy is handed down from whoever
// starts the operation, the engine never reads the configuration itself.
#pragma once

#include <string>

#include "config/DriveLimit.h"

namespace vel {

class Config;

// A copied text setting that keeps apart "not set" (null) and "empty".
class SettingText {
 public:
  SettingText() = default;
  explicit SettingText(const char* text) : set_(text != nullptr), text_(text != nullptr ? text : "") {}
  // The text, or null when the setting had none.
  const char* get() const { return set_ ? text_.c_str() : nullptr; }

 private:
  bool set_ = false;
  std::string text_;
};

struct BurnSettings {
  // Copies the settings from `from` under its reload lock (the caller must
  // not hold that lock).
  static BurnSettings take(Config& from);

  // The tool programs as the reload resolved them.
  std::string cdrdaoPath;
  std::string cdrecordPath;
  std::string formatPath;  // DVDplusRW_formatPath
  std::string growisofsPath;
  std::string mkisofsPath;
  std::string setSchedulerPath;
  std::string verifyPath;
  // Extra words for the tools (split by addArgs).
  SettingText cdrdaoArgs;
  SettingText cdrecordArgs;
  SettingText mkisofsArgs;
  std::string overburnSupportArgs;
  // Copies run cdrdao instead of cdrecord.
  bool copyWithCdrdao = false;
  // gracetime= and maxSpeed= are passed only when the file set them.
  bool gracetimeSet = false;
  int gracetime = 0;
  bool maxVerifySpeedSet = false;
  int maxVerifySpeed = 0;

  bool burnProof = false;
  bool ejectOnDone = false;
  bool ejectOnReservation = false;
  bool imageOnTheFly = false;
  bool laser = true;
  bool removeSessions = false;
  // Minutes a reservation lasts, and the file of its text.
  int waitForCD = 0;
  SettingText waitForCDFile;
  // The image's publisher and the files every data disc gets.
  SettingText organization;
  SettingText defaultFilesDir;

  // The drive lists (the first numberOfWriters / numberOfReaders entries
  // are configured; a null device is a gap).
  int numberOfWriters = 0;
  int numberOfReaders = 0;
  SettingText writers[kMaxDrives];
  SettingText writerRawDevice[kMaxDrives];
  SettingText writerType[kMaxDrives];
  SettingText imageFile[kMaxDrives];
  SettingText readers[kMaxDrives];
  SettingText readerRawDevice[kMaxDrives];
};

}  // namespace vel
