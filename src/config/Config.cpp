#include "config/Config.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "config/ConfigItem.h"
#include "config/PlainSetting.h"
#include "core/Boolean.h"
#include "core/Handles.h"
#include "core/Integer.h"
#include "core/Log.h"
#include "core/PathOps.h"

namespace vel {

// Built after String::empty (101) and the test environment (102), before
// the log (104), whatever the link order.
__attribute__((init_priority(103))) Config config;

namespace {

// The log is constructed after the configuration: until it exists (and
// again once it is gone at exit) nothing may be written to it. The log is
// still closed at that time, so no line is lost.
std::atomic<bool> logReady{false};
struct LogReadyMark {
  LogReadyMark() { logReady = true; }
  ~LogReadyMark() { logReady = false; }
};
__attribute__((init_priority(105))) LogReadyMark logReadyMark;

struct ItemRow {
  enum Kind { kFlag, kNumber, kText };
  const char* name;
  Kind kind;
  int number;
  const char* text;
};

const ItemRow kItems[] = {
    {"audioCDSupport", ItemRow::kFlag, 1, nullptr},
    {"cdrdao", ItemRow::kFlag, 0, nullptr},
    {"cdrdaoPath", ItemRow::kText, 0, "cdrdao"},
    {"cdrecordPath", ItemRow::kText, 0, "cdrecord"},
    {"DVDplusRW_formatPath", ItemRow::kText, 0, "dvd+rw-format"},
    {"DVDSupport", ItemRow::kFlag, 1, nullptr},
    {"exportDir", ItemRow::kText, 0, "/etc/Velserver/export"},
    {"gracetime", ItemRow::kNumber, 9, nullptr},
    {"growisofsPath", ItemRow::kText, 0, "growisofs"},
    {"maxVerifySpeed", ItemRow::kNumber, 64, nullptr},
    {"mkisofsPath", ItemRow::kText, 0, "mkisofs"},
    {"mpg123Path", ItemRow::kText, 0, "mpg123"},
    {"ogg123Path", ItemRow::kText, 0, "ogg123"},
    {"overburnSupport", ItemRow::kFlag, 0, nullptr},
    {"overburnSupportArgs", ItemRow::kText, 0, "-dao -overburn"},
    {"portNo", ItemRow::kNumber, 12411, nullptr},
    {"setSchedulerPath", ItemRow::kText, 0, "/usr/bin/setScheduler"},
    {"simulation", ItemRow::kFlag, 0, nullptr},
    {"soxPath", ItemRow::kText, 0, "sox"},
    {"useUTF8", ItemRow::kFlag, 0, nullptr},
    {"verifyPath", ItemRow::kText, 0, "/usr/bin/Velverify"},
    {"webSocketOrigins", ItemRow::kText, 0, ""},
    {"QuillonDir", ItemRow::kText, 0, "Quillon"},
};

// Every text the object owns, released by the destructor.
char* Config::* const kOwnedTexts[] = {
    &Config::configDir,   &Config::configFile,     &Config::accountsFile, &Config::accountsDir, &Config::cdrdaoArgs,
    &Config::cdrecordArgs, &Config::debug,          &Config::defaultFilesDir, &Config::eMailOnError,
    &Config::group,       &Config::homeDir,        &Config::greetingFile, &Config::logDir,
    &Config::logoURL,     &Config::mkisofsArgs,    &Config::organization, &Config::spoolDir,
    &Config::user,        &Config::waitForCDFile,
};
char* (Config::* const kOwnedTables[])[Config::kMaxDrives] = {
    &Config::readerType, &Config::writerType,      &Config::readers,        &Config::imageFile,
    &Config::writers,    &Config::readerRawDevice, &Config::writerRawDevice,
};

// Item names are ordered letter by letter without regard to case, other
// characters by their code. Reads the String by position only, so that
// lookups from several threads never touch its text copy.
int compareName(const String& itemName, const char* name) {
  int length = itemName.length();
  for (int i = 0;; i++) {
    int a = i < length ? tolower(static_cast<unsigned char>(itemName.charAt(i))) : 0;
    int b = tolower(static_cast<unsigned char>(name[i]));
    if (a != b || a == 0) return a - b;
  }
}

String& asString(Object* value, const char* accessor) {
  if (!value->instanceOf("String")) throw new Exception("invalid item in %s", accessor);
  return *static_cast<String*>(value);
}

// Splits a line of the file in place: a "#" in the first column makes a
// comment (both empty); otherwise the name runs up to a blank, tab, "=" or
// the line end, then blanks, tabs and "=" are skipped, and the value runs
// to the line end without trailing blanks and tabs.
void splitLine(char* text, char*& name, char*& value) {
  auto isSeparator = [](char c) { return c == ' ' || c == '\t' || c == '='; };
  auto isLineEnd = [](char c) { return c == '\0' || c == '\n' || c == '\r'; };
  if (text[0] == '#') {
    name = value = text + strlen(text);
    return;
  }
  char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  name = p;
  while (!isSeparator(*p) && !isLineEnd(*p)) p++;
  char* nameEnd = p;
  while (isSeparator(*p)) p++;
  value = p;
  while (!isLineEnd(*p)) p++;
  while (p > value && (p[-1] == ' ' || p[-1] == '\t')) p--;
  *p = '\0';
  *nameEnd = '\0';
}

// True when `path` (trailing slashes removed, one character kept) names a
// file that exists and is not empty.
bool existsWithContent(const char* path) {
  std::unique_ptr<String> file(toPath(path));
  struct stat info;
  return stat(file->c_str(), &info) == 0 && info.st_size > 0;
}

// The number in field 2 of the line of `file` whose field 0 is `name`;
// false when there is none.
bool findNumber(const char* file, const char* name, int& number) {
  std::unique_ptr<String> field(Config::lookupColonFile(file, name, 0, 2));
  if (field->length() == 0) return false;
  number = ConfigItem::parseInteger(field->c_str());
  return true;
}

String* findName(const char* file, int number) {
  char key[16];
  snprintf(key, sizeof key, "%d", number);
  return Config::lookupColonFile(file, key, 2, 0);
}

}  // namespace

Config::Config()
    : cdrdaoVersion(""),
      cdrecordVersion("cdrecord"),
      mkisofsVersion("mkisofs"),
      mpg123Version(""),
      ogg123Version(""),
      soxVersion(""),
      numberOfReaders(0),
      numberOfWriters(0),
      pageIsHTML(false),
      gid(0),
      uid(0) {
  setFileNames();
  PlainSetting::setDefaults(*this);
  for (char*& type : writerType) setText(type, "unknown");
  registerItems();
  lookUpBuiltInIdentity();
  try {
    readFile();
  } catch (Exception* e) {
    setConfigError(e);
  }
}

Config::~Config() {
  for (int i = 0; i < numberOfItems_; i++) delete items_[i];
  delete configError;
  delete rootStartRefusal_;
  for (char* Config::*field : kOwnedTexts) {
    free(this->*field);
    this->*field = nullptr;
  }
  for (auto table : kOwnedTables) {
    for (char*& text : this->*table) {
      free(text);
      text = nullptr;
    }
  }
}

void Config::setFileNames() {
  const char* environment = getenv("VelserverConfig");
  setText(configFile, environment != nullptr ? environment : "/etc/Velserver/config");
  const char* slash = strrchr(configFile, '/');
  setText(configDir, configFile);
  configDir[slash != nullptr ? slash - configFile + 1 : 0] = '\0';
  struct Derived {
    char* Config::*field;
    const char* name;
  };
  static const Derived kDerived[] = {
      {&Config::accountsFile, "accounts"},
      {&Config::greetingFile, "greeting"},
      {&Config::waitForCDFile, "waitForCD"},
  };
  for (const Derived& derived : kDerived) {
    String& path = String::empty + configDir + derived.name;
    setText(this->*derived.field, path.c_str());
    String::free(path);
  }
}

void Config::registerItems() {
  for (const ItemRow& row : kItems) {
    switch (row.kind) {
      case ItemRow::kFlag: addItem(new ConfigItem(row.name, row.number != 0)); break;
      case ItemRow::kNumber: addItem(new ConfigItem(row.name, row.number)); break;
      case ItemRow::kText: addItem(new ConfigItem(row.name, row.text)); break;
    }
  }
}

// When the built-in user or group does not exist the server falls back to
// number 0 under the name the system files give it.
void Config::lookUpBuiltInIdentity() {
  struct Identity {
    const char* file;
    char* Config::*name;
    int Config::*number;
  };
  static const Identity kIdentities[] = {
      {"/etc/group", &Config::group, &Config::gid},
      {"/etc/passwd", &Config::user, &Config::uid},
  };
  for (const Identity& identity : kIdentities) {
    int number = 0;
    bool known = false;
    try {
      known = findNumber(identity.file, this->*identity.name, number);
    } catch (Exception* e) {
      delete e;
    }
    this->*identity.number = known ? number : 0;
    if (known) continue;
    std::unique_ptr<String> fallback(findName(identity.file, 0));
    setText(this->*identity.name, fallback->length() > 0 ? fallback->c_str() : "root");
  }
}

void Config::addItem(ConfigItem* item) {
  std::unique_ptr<ConfigItem> owned(item);
  const char* name = item->name.c_str();
  if (findItem(name) >= 0) throw new Exception(String::empty + name + " already exists");
  if (numberOfItems_ >= kMaxItems) throw new Exception("too many configuration items");
  int position = 0;
  while (position < numberOfItems_ && compareName(items_[position]->name, name) <= 0) position++;
  for (int i = numberOfItems_; i > position; i--) items_[i] = items_[i - 1];
  items_[position] = owned.release();
  numberOfItems_++;
  item->isDefault = true;
}

int Config::findItem(const char* name) const {
  int low = 0;
  int high = numberOfItems_ - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    int order = compareName(items_[middle]->name, name);
    if (order == 0) return middle;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return -1;
}

ConfigItem& Config::itemNamed(const char* name) const {
  int index = findItem(name);
  if (index < 0) throw new Exception(String::empty + name + " does not exist");
  return *items_[index];
}

String& Config::getActiveValue(const char* name) {
  return asString(itemNamed(name).activeValue, "getActiveValue");
}

String& Config::getConfigValue(const char* name) {
  return asString(itemNamed(name).configValue, "getConfigValue");
}

String& Config::getDefaultValue(const char* name) {
  return asString(itemNamed(name).defaultValue, "getDefaultValue");
}

bool Config::getActiveBoolean(const char* name) {
  Object* value = itemNamed(name).activeValue;
  if (!value->instanceOf("Boolean")) throw new Exception("invalid item in getActiveBoolean");
  return static_cast<Boolean*>(value)->booleanValue();
}

int Config::getActiveInt(const char* name) {
  Object* value = itemNamed(name).activeValue;
  if (!value->instanceOf("Integer")) throw new Exception("invalid item in getActiveInt");
  return static_cast<Integer*>(value)->intValue();
}

void Config::setActiveValue(const char* name, const char* text) {
  ConfigItem& item = itemNamed(name);
  String& value = asString(item.activeValue, "setActiveValue");
  if (!value.equals(text)) value = text;
  item.isDefault = false;
  if (logReady) logger.log(2, String::empty + name + " = " + text);
}

void Config::readFile() {
  writeDefaultFileIfMissing(configFile, &Config::writeDefaultConfigFile);
  writeDefaultFileIfMissing(greetingFile, &Config::writeDefaultGreeting);
  writeDefaultFileIfMissing(waitForCDFile, &Config::writeDefaultReservationText);
  FileHandle file(fopen(configFile, "r"));
  struct stat info;
  // A directory opens for reading but yields no lines: refuse it as well.
  if (!file || fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) {
    throw new Exception("can't open configFile %s", configFile);
  }
  for (int i = 0; i < numberOfItems_; i++) items_[i]->resetLine();
  numberOfReaders = 0;
  numberOfWriters = 0;
  std::unique_ptr<Exception> firstError;
  // A line longer than the buffer comes in pieces that count as lines.
  char text[1024];
  int line = 0;
  while (fgets(text, sizeof text, file.get()) != nullptr) applyLine(++line, text, firstError);
  if (firstError) throw firstError.release();
}

void Config::applyLine(int line, char* text, std::unique_ptr<Exception>& firstError) {
  char* name;
  char* value;
  splitLine(text, name, value);
  if (*name == '\0' && *value == '\0') return;
  try {
    setEntry(line, name, value);
  } catch (Exception* caught) {
    std::unique_ptr<Exception> reason(caught);
    if (firstError) return;
    firstError.reset(new Exception(String::empty + "error in " + configFile + ": line " + line + ": \"" +
                                   name + "=" + value + "\": " + reason->getMessage()));
    if (logReady) logger.log(1, firstError->getMessage());
  }
}

void Config::setEntry(int line, const char* name, const char* value) {
  int index = findItem(name);
  if (index >= 0) {
    ConfigItem& item = *items_[index];
    if (item.line != -1) throw new Exception(String::empty + name + " already set in line " + item.line);
    item.setFromFile(value, line);
    return;
  }
  const PlainSetting* row = PlainSetting::find(name);
  if (row == nullptr) throw new Exception("unknown symbol");
  row->apply(*this, *row, value);
}

void Config::writeDefaultFileIfMissing(const char* path, void (Config::*writer)()) {
  if (!existsWithContent(path)) (this->*writer)();
}

void Config::setConfigError(Exception* error) {
  if (error != configError) delete configError;
  configError = error;
}

String* Config::lookupColonFile(const char* file, const char* key, int keyField, int resultField) {
  FileHandle input(fopen(file, "r"));
  if (!input) return new String();
  char line[1024];
  while (fgets(line, sizeof line, input.get()) != nullptr) {
    // A line is read up to 1023 characters; the rest of a longer one is
    // skipped, so that it is never taken for an entry of its own.
    if (strchr(line, '\n') == nullptr) {
      int c;
      while ((c = fgetc(input.get())) != EOF && c != '\n') {
      }
    }
    line[strcspn(line, "\r\n")] = '\0';
    const char* fields[16] = {};
    int count = 0;
    char* rest = line;
    while (count < 16) {
      fields[count++] = strsep(&rest, ":");
      if (rest == nullptr) break;
    }
    if (keyField >= count || strcmp(fields[keyField], key) != 0) continue;
    return new String(resultField < count ? fields[resultField] : "");
  }
  return new String();
}

int Config::userId(const char* name) {
  int number = 0;
  if (!findNumber("/etc/passwd", name, number)) throw new Exception(String::empty + "unknown user: " + name);
  return number;
}

int Config::groupId(const char* name) {
  int number = 0;
  if (!findNumber("/etc/group", name, number)) throw new Exception(String::empty + "unknown group: " + name);
  return number;
}

String* Config::userName(int number) { return findName("/etc/passwd", number); }

String* Config::groupName(int number) { return findName("/etc/group", number); }

void Config::setText(char*& field, const char* value) {
  // An unchanged text keeps its storage, so that a reload that reads the
  // same file frees nothing that another thread may be reading.
  if (field == value || (field != nullptr && value != nullptr && strcmp(field, value) == 0)) return;
  char* copy = value != nullptr ? strdup(value) : nullptr;
  free(field);
  field = copy;
}

bool Config::writerCanWrite(int writer, bool blueRay) const {
  if (writer < 0 || writer >= kMaxDrives || !writerInquired[writer]) return false;
  return !blueRay || writerWritesBD[writer] != 0;
}

}  // namespace vel
