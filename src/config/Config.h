// Config is the server's one configuration object, the global `config`,
// constructed before main (before the log) and alive until exit. It holds
// the 22 registered typed items (ConfigItem, looked up by name ignoring
// case), the plain settings as typed fields, and what a reload learns about
// the machine: user and group numbers, the drives, the tools' versions.
//
// It has no lock: it is filled before any thread starts and afterwards only
// changed by a reload (at start-up, and from the status page while a
// configuration error is pending). Every thread reads it directly, except
// the burning engine: each disc operation reads a copy taken under
// reloadLock_ when it starts (burn/BurnSettings.h), so a reload cannot
// change a value under a running burn.
// Text fields are NUL-terminated copies owned by the object (replace them
// only through setText); the item values belong to their ConfigItem. The
// one exception is the page writer: pageText and pageIsHTML are guarded by
// pageLock_, and newConfigPage builds a page in a buffer of the caller's
// under reloadLock_, so that it never reads texts a reload is replacing.
// A reload keeps the storage of every text it finds unchanged.
//
// A reload's checks of the machine are classes of their own that work on
// the Config they are handed: EnvironmentChecks (identity, directories,
// permissions, the computed session limits) and ToolDetection (programs,
// versions, drives); ConfigPage writes the settings out as page or file.
//
// Layering: config includes core only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "config/DriveLimit.h"
#include "core/Exception.h"
#include "core/String.h"

namespace vel {

class ConfigItem;

class Config {
 public:
  static constexpr int kMaxDrives = vel::kMaxDrives;
  static constexpr int kMaxItems = 100;

  // Reads the environment, sets the defaults, registers the items, looks up
  // the built-in user and group and reads the file; a read error becomes
  // configError instead of being thrown.
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Reads configFile (writing the default files first when missing or
  // empty). Every good line takes effect; the first error is logged at
  // level 1 and thrown afterwards as "error in <file>: line N:
  // \"name=value\": <reason>"; or "can't open configFile %s", or the
  // "can't create ..." of a default file. The thrown exception belongs to
  // the caller (configError is left alone; reload stores it there).
  void readFile();
  // Applies one name/value pair of file line `line`; throws the line's
  // error text ("unknown symbol", "invalid boolean", ...).
  void setEntry(int line, const char* name, const char* value);

  // Registered item accessors. An unknown name throws name + " does not
  // exist"; a value of another class throws "invalid item in <accessor>".
  // The text accessors return the item's own String (no copy).
  String& getActiveValue(const char* name);
  bool getActiveBoolean(const char* name);
  int getActiveInt(const char* name);
  String& getConfigValue(const char* name);
  String& getDefaultValue(const char* name);
  // Sets an item's active text, clears isDefault, logs name = text (level 2).
  void setActiveValue(const char* name, const char* text);
  // Index of the item in the sorted table, or -1.
  int findItem(const char* name) const;
  ConfigItem* item(int index) const { return items_[index]; }
  // The registered item `name`; throws name + " does not exist".
  ConfigItem& itemNamed(const char* name) const;
  int numberOfItems() const { return numberOfItems_; }

  // Re-reads the file and checks the environment; never throws. Leaves the
  // first problem in configError. Hands the log its settings afterwards.
  void reload();
  // Hands the log the logLevel, debug and logDir settings (the log keeps
  // copies; see Log::configure).
  void configureLog() const;
  // Held by reload while it runs, so that reloads from several status page
  // requests run one after the other. A thread that reads configError
  // while others may reload takes it too, so the error cannot be deleted
  // under its hands.
  std::mutex& reloadLock() { return reloadLock_; }

  // Keeps `refusal` (takes ownership) as the outcome of this start as root:
  // every reload raises it again, since only a new start as root can
  // prepare the private tools. Only the first refusal is kept.
  void refuseRootStart(Exception* refusal);
  // Whether writer `writer` can write the DVD family (any writer that
  // answered the inquiry, as growisofs finds out the rest itself) or, with
  // `blueRay`, the BD family.
  bool writerCanWrite(int writer, bool blueRay) const;

  // The configuration page (HTML) in pageText; valid until the next call,
  // so callers on several threads use newConfigPage instead.
  String& configPage();
  // The same page in a new heap String (not temporary) that the caller
  // deletes; safe to call from several threads at once. Waits for a
  // running reload (it takes reloadLock(), so the caller must not hold it).
  String* newConfigPage();
  // The seven sections alone in their HTML form, for the page template's
  // "<!-- config -->" marker. A new heap String (not temporary) that the
  // caller deletes; waits for a running reload like newConfigPage.
  String* newConfigForm();
  // Write the file form of the settings, the greeting and the reservation
  // text. Throw "can't create configFile %s" / "can't create %s".
  void writeDefaultConfigFile();
  void writeDefaultGreeting();
  void writeDefaultReservationText();
  // Appends the seven sections to pageText in the form pageIsHTML names
  // (see ConfigPage).
  void writeSettings();

  // Replaces configError (takes ownership; null clears it).
  void setConfigError(Exception* error);

  // User and group file lookups. The String results are new heap Strings
  // (not temporary); the caller deletes them.
  static String* lookupColonFile(const char* file, const char* key, int keyField,
                                 int resultField);
  static int userId(const char* name);
  static int groupId(const char* name);
  static String* userName(int number);
  static String* groupName(int number);

  // Replaces a text field with a copy of `value` (null stays null). An
  // equal text is left in place, so readers on other threads keep a valid
  // pointer across a reload that changes nothing.
  static void setText(char*& field, const char* value);

  // Tool versions, learned at reload.
  String cdrdaoVersion;
  String cdrecordVersion;
  String mkisofsVersion;
  String mpg123Version;
  String ogg123Version;
  String soxVersion;

  char* configDir = nullptr;
  char* configFile = nullptr;
  Exception* configError = nullptr;
  int numberOfReaders;
  int numberOfWriters;
  String pageText;
  bool pageIsHTML;
  char* readerType[kMaxDrives] = {};
  char* writerType[kMaxDrives] = {};
  // accountsDir + "/accounts"; configDir + "accounts" unless the
  // accountsDir setting names another directory.
  char* accountsFile = nullptr;
  // The accountsDir setting as written, null when the file has none.
  char* accountsDir = nullptr;
  bool anonymousUse;
  bool burnProof;
  char* cdrdaoArgs = nullptr;
  char* cdrecordArgs = nullptr;
  char* readers[kMaxDrives] = {};
  bool copySupport;
  char* debug = nullptr;
  char* defaultFilesDir = nullptr;
  int defaultSpeed;
  int writerInquired[kMaxDrives] = {};
  int writerWritesBD[kMaxDrives] = {};
  bool ejectOnDone;
  bool ejectOnReservation;
  char* eMailOnError = nullptr;
  bool exportArchive;
  int gid;
  char* group = nullptr;
  char* homeDir = nullptr;
  char* imageFile[kMaxDrives] = {};
  bool imageOnTheFly;
  char* greetingFile = nullptr;
  bool laser;
  char* logDir = nullptr;
  char* logoURL = nullptr;
  int logLevel;
  int maxCopies;
  // Connections not yet told apart or served as HTTP, at most.
  int maxHTTPConnections;
  int maxMBytesInSpoolDir;
  int maxMBytesPerSession;
  int maxOpenConnections;
  // A command connection that sends nothing for this long while it waits
  // for its next line (or for upload data) is ended; 0: no bound.
  int maxIdleSeconds;
  int maxOpenSessions;
  int maxSpeed;
  char* mkisofsArgs = nullptr;
  bool MP3decoding;
  char* organization = nullptr;
  char* readerRawDevice[kMaxDrives] = {};
  bool removeSessions;
  int reservedMBytes;
  bool showUsers;
  char* spoolDir = nullptr;
  unsigned short statusPortNo;
  int uid;
  char* user = nullptr;
  bool verify;
  int waitForCD;
  char* waitForCDFile = nullptr;
  char* writers[kMaxDrives] = {};
  char* writerRawDevice[kMaxDrives] = {};

 private:
  // Inserts an item in name order; throws name + " already exists".
  void addItem(ConfigItem* item);
  void registerItems();
  void setFileNames();
  void lookUpBuiltInIdentity();
  // Applies one line of the file; a failure becomes the "error in" text,
  // kept in `firstError` when it is the first.
  void applyLine(int line, char* text, std::unique_ptr<Exception>& firstError);
  void writeDefaultFileIfMissing(const char* path, void (Config::*writer)());
  // Reload steps after the file was read, in their order.
  void logActiveValues();
  void raiseRootStartRefusal();

  ConfigItem* items_[kMaxItems] = {};
  int numberOfItems_ = 0;
  Exception* rootStartRefusal_ = nullptr;
  std::mutex pageLock_;
  std::mutex reloadLock_;
};

// The configuration, constructed before main ahead of the log.
extern Config config;

}  // namespace vel
