/*
 * Turns the text of one plain setting into a typed field of Config, driven by a constant table
 * that pairs a name with a member pointer, a default and a rule. A caller looks the name up with
 * find and calls the row's apply with that same row, so one rule can serve many settings.
 * setDefaults belongs before the file's values: it overwrites the plain fields, whereas the device
 * rule appends to the list it finds and the log flags only raise the level they find. A bad value
 * is reported by throwing a pointer to a new Exception, which whoever catches it has to free.
 */
#include "config/PlainSetting.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/Exception.h"
#include "core/StreamUtil.h"

namespace vel {

namespace {

// Goes through the row's member pointer without testing it, as the rules below do with theirs, so
// a row that names a rule must also set the field that rule uses.
void applyFlag(Config& config, const PlainSetting& row, const char* value) {
  config.*row.flag = parseBoolean(value);
}

void applyNumber(Config& config, const PlainSetting& row, const char* value) {
  config.*row.number = PlainSetting::parseNumber(value);
}

// Passes an empty value on as it is; applyOptionalText is the rule for settings where empty means
// unset.
void applyText(Config& config, const PlainSetting& row, const char* value) {
  Config::setText(config.*row.text, value);
}

// An optional text ("none" by default): an empty value clears it, so that
// nothing is mailed to, or shown from, an empty address.
void applyOptionalText(Config& config, const PlainSetting& row, const char* value) {
  Config::setText(config.*row.text, *value == '\0' ? nullptr : value);
}

void applyHomeDir(Config& config, const PlainSetting& row, const char* value) {
  Config::setText(config.*row.text, value);
  // The final 1 replaces a HOME that is already set, so programs started later inherit the
  // configured directory by default. setDefaults does not come through here and leaves the
  // environment alone.
  setenv("HOME", value, 1);
}

void applyUser(Config& config, const PlainSetting& row, const char* value) {
  // The id is looked up before the name is stored, so if the lookup throws, uid and user both keep
  // their previous values.
  config.uid = Config::userId(value);
  Config::setText(config.*row.text, value);
}

void applyGroup(Config& config, const PlainSetting& row, const char* value) {
  config.gid = Config::groupId(value);
  Config::setText(config.*row.text, value);
}

void applySessions(Config& config, const PlainSetting& row, const char* value) {
  // 0 stands for "auto" in the field; EnvironmentChecks::computeMaxOpenSessions later replaces it
  // with a number worked out from the spool limits. A literal 0 or an empty value therefore also
  // means "auto".
  config.*row.number = strcasecmp(value, "auto") == 0 ? 0 : PlainSetting::parseNumber(value);
}

void applyReserve(Config& config, const PlainSetting& row, const char* value) {
  int megabytes = PlainSetting::parseNumber(value);
  // Raises anything below 10 to 10: "5", an empty value and a negative number all give 10, while
  // "25" stays 25.
  config.*row.number = megabytes < 10 ? 10 : megabytes;
}

void applyPort(Config& config, const PlainSetting& row, const char* value) {
  // Only the low 16 bits are kept, as the field is an unsigned short: 8080 stays 8080 and 65536
  // becomes 0.
  config.*row.port = static_cast<unsigned short>(PlainSetting::parseNumber(value) & 0xffff);
}

void applyLogFlag(Config& config, const PlainSetting& row, const char* value) {
  // The flag has no field of its own; it can only lift logLevel. With logLevel 1, logRequests on
  // gives 3 and logSubProcess on gives 5, whichever comes first; "off" lowers nothing. A logLevel
  // line read afterwards still overwrites the result.
  if (parseBoolean(value) && config.logLevel < row.defaultNumber) config.logLevel = row.defaultNumber;
}

void applyRetired(Config&, const PlainSetting& row, const char*) {
  // The advice is passed as an argument, not as the format, so a percent sign in a table text
  // would be printed as it stands.
  throw new Exception("%s", row.defaultText);
}

// One decimal number of a device specification, as "%d" reads it: blanks
// first, an optional sign, at least one digit. Moves `p` behind it.
bool readDeviceNumber(const char*& p, int& number) {
  char* end = nullptr;
  long value = strtol(p, &end, 10);
  if (end == p) return false;
  // strtol limits the value to the range of long, which may be wider than int; the second limit
  // keeps the cast from changing the number.
  number = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
  p = end;
  return true;
}

// "bus,target,lun" at the start of `spec`; anything behind is ignored.
bool readDeviceSpec(const char* spec, int numbers[3]) {
  const char* p = spec;
  for (int i = 0; i < 3; i++) {
    // A comma must follow the previous number directly: "0, 1,0" is accepted because blanks may
    // precede a number, but "0 ,1,0" is not. At the end of the text the mismatch returns at once,
    // so nothing behind the terminator is read.
    if (i > 0 && *p++ != ',') return false;
    if (!readDeviceNumber(p, numbers[i])) return false;
  }
  return true;
}

// "auto" leaves the list alone; otherwise each ";"-separated specification
// is appended in the form "%d,%d,%d". The ones in front of a bad one stay.
void applyDeviceList(Config& config, const PlainSetting& row, const char* value) {
  if (strcasecmp(value, "auto") == 0) return;
  char* (&table)[Config::kMaxDrives] = config.*row.devices;
  // A reference to the count in Config, so every accepted piece is recorded immediately. Names
  // that share a list, such as CDROM and CDROMs, and repeated lines add to the same entries.
  int& count = config.*row.deviceCount;
  const char* piece = value;
  while (true) {
    const char* end = strchr(piece, ';');
    size_t length = end ? static_cast<size_t>(end - piece) : strlen(piece);
    char spec[1024];
    if (length >= sizeof spec) length = sizeof spec - 1;
    memcpy(spec, piece, length);
    spec[length] = '\0';
    int numbers[3];
    // The room is tested first, so table[count] below stays within kMaxDrives. An empty piece has
    // no digits and is refused, which makes "0,1,0;" an error after 0,1,0 has been added.
    if (count >= Config::kMaxDrives || !readDeviceSpec(spec, numbers)) throw new Exception("invalid value");
    // Three ints of at most 11 characters, two commas and the terminator need 36 bytes. The
    // uniform spelling matters because ToolDetection compares specifications as plain text.
    char normalised[40];
    snprintf(normalised, sizeof normalised, "%d,%d,%d", numbers[0], numbers[1], numbers[2]);
    Config::setText(table[count++], normalised);
    if (end == nullptr) return;
    piece = end + 1;
  }
}

using C = Config;

// The fields a row leaves out stay null, and setDefaults relies on that: log flags and retired
// names give no member pointer, so their default number or message is never written to Config.
// Several names may point to one field; their defaults must then agree, since the last row wins.
const PlainSetting kSettings[] = {
    {.name = "anonymousUse", .apply = applyFlag, .flag = &C::anonymousUse, .defaultNumber = 1},
    {.name = "burnProof", .apply = applyFlag, .flag = &C::burnProof, .defaultNumber = 0},
    {.name = "cdrdaoArgs",
     .apply = applyText,
     .text = &C::cdrdaoArgs,
     .defaultText = "--source-driver generic-mmc-raw --driver generic-mmc"},
    {.name = "cdrecordArgs", .apply = applyText, .text = &C::cdrecordArgs, .defaultText = ""},
    {.name = "CDROM", .apply = applyDeviceList, .devices = &C::readers, .deviceCount = &C::numberOfReaders},
    {.name = "CDROMs", .apply = applyDeviceList, .devices = &C::readers, .deviceCount = &C::numberOfReaders},
    {.name = "copySupport", .apply = applyFlag, .flag = &C::copySupport, .defaultNumber = 1},
    {.name = "debug", .apply = applyText, .text = &C::debug, .defaultText = ""},
    {.name = "defaultFilesDir",
     .apply = applyText,
     .text = &C::defaultFilesDir,
     .defaultText = "/etc/Velserver/default_files"},
    {.name = "defaultSpeed", .apply = applyNumber, .number = &C::defaultSpeed, .defaultNumber = 4},
    {.name = "ejectOnDone", .apply = applyFlag, .flag = &C::ejectOnDone, .defaultNumber = 1},
    {.name = "ejectOnReservation", .apply = applyFlag, .flag = &C::ejectOnReservation, .defaultNumber = 1},
    {.name = "eMailOnError", .apply = applyOptionalText, .text = &C::eMailOnError},
    {.name = "exportArchive", .apply = applyFlag, .flag = &C::exportArchive, .defaultNumber = 1},
    {.name = "group", .apply = applyGroup, .text = &C::group, .defaultText = "cdwriter"},
    {.name = "homeDir", .apply = applyHomeDir, .text = &C::homeDir, .defaultText = "/home/Velserver"},
    {.name = "imageOnTheFly", .apply = applyFlag, .flag = &C::imageOnTheFly, .defaultNumber = 1},
    {.name = "laser", .apply = applyFlag, .flag = &C::laser, .defaultNumber = 1},
    {.name = "logDir", .apply = applyText, .text = &C::logDir, .defaultText = "/var/log/Velserver"},
    {.name = "logLevel", .apply = applyNumber, .number = &C::logLevel, .defaultNumber = 1},
    {.name = "logoURL", .apply = applyOptionalText, .text = &C::logoURL},
    {.name = "logRequests", .apply = applyLogFlag, .defaultNumber = 3},
    {.name = "logSubProcess", .apply = applyLogFlag, .defaultNumber = 5},
    {.name = "logVerbose", .apply = applyLogFlag, .defaultNumber = 4},
    {.name = "maxCopies", .apply = applyNumber, .number = &C::maxCopies, .defaultNumber = 10},
    {.name = "maxHTTPConnections",
     .apply = applyNumber,
     .number = &C::maxHTTPConnections,
     .defaultNumber = 512},
    {.name = "maxMBytesInSpoolDir",
     .apply = applyNumber,
     .number = &C::maxMBytesInSpoolDir,
     .defaultNumber = 1600},
    {.name = "maxMBytesPerSession",
     .apply = applyNumber,
     .number = &C::maxMBytesPerSession,
     .defaultNumber = 800},
    {.name = "maxOpenConnections",
     .apply = applyNumber,
     .number = &C::maxOpenConnections,
     .defaultNumber = 10},
    {.name = "maxOpenSessions", .apply = applySessions, .number = &C::maxOpenSessions, .defaultNumber = 0},
    {.name = "maxSpeed", .apply = applyNumber, .number = &C::maxSpeed, .defaultNumber = 8},
    {.name = "mkisofsArgs", .apply = applyText, .text = &C::mkisofsArgs, .defaultText = ""},
    {.name = "MP3decoding", .apply = applyFlag, .flag = &C::MP3decoding, .defaultNumber = 1},
    {.name = "organization", .apply = applyText, .text = &C::organization, .defaultText = "unknown"},
    {.name = "removeSessions", .apply = applyFlag, .flag = &C::removeSessions, .defaultNumber = 0},
    {.name = "reservedMBytes", .apply = applyReserve, .number = &C::reservedMBytes, .defaultNumber = 10},
    {.name = "showUsers", .apply = applyFlag, .flag = &C::showUsers, .defaultNumber = 1},
    {.name = "spoolDir", .apply = applyText, .text = &C::spoolDir, .defaultText = "/var/spool/Velserver"},
    {.name = "statusPortNo", .apply = applyPort, .port = &C::statusPortNo, .defaultNumber = 0},
    {.name = "user", .apply = applyUser, .text = &C::user, .defaultText = "cdwriter"},
    {.name = "verify", .apply = applyFlag, .flag = &C::verify, .defaultNumber = 1},
    {.name = "waitForCD", .apply = applyNumber, .number = &C::waitForCD, .defaultNumber = 10},
    {.name = "CDwriter",
     .apply = applyDeviceList,
     .devices = &C::writers,
     .deviceCount = &C::numberOfWriters},
    {.name = "CDwriters",
     .apply = applyDeviceList,
     .devices = &C::writers,
     .deviceCount = &C::numberOfWriters},
    {.name = "cdrecordDevArg",
     .apply = applyDeviceList,
     .devices = &C::writers,
     .deviceCount = &C::numberOfWriters},
    // Retired names: the line is refused with the advice as its error.
    {.name = "imageFile", .apply = applyRetired, .defaultText = "now internal, remove line"},
    {.name = "mkisofsMArg", .apply = applyRetired, .defaultText = "now internal, remove line"},
    {.name = "maxStoreMBs",
     .apply = applyRetired,
     .defaultText = ": use maxMBytesInSpoolDir (see Velserver/config.eg)"},
    {.name = "speed", .apply = applyRetired, .defaultText = "use defaultSpeed and maxSpeed"},
};

}  // namespace

const PlainSetting* PlainSetting::find(const char* name) {
  for (const PlainSetting& row : kSettings) {
    // The first match is returned, so names must differ by more than case. The pointer leads into
    // the static table and remains valid for the whole run.
    if (strcasecmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

void PlainSetting::setDefaults(Config& config) {
  for (const PlainSetting& row : kSettings) {
    if (row.flag) config.*row.flag = row.defaultNumber != 0;
    if (row.number) config.*row.number = row.defaultNumber;
    if (row.port) config.*row.port = static_cast<unsigned short>(row.defaultNumber);
    // A row without a defaultText, such as eMailOnError, passes null here and so starts out unset.
    if (row.text) Config::setText(config.*row.text, row.defaultText);
    // Only the count is reset; the entries behind it are no longer part of the list. Without this,
    // applying the file again to the same Config would add its drives to the old ones.
    if (row.deviceCount) config.*row.deviceCount = 0;
  }
}

int PlainSetting::parseNumber(const char* value) {
  const char* p = value;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '\0') return 0;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  // Refuses a sign with no digit behind it, such as "-" or "+ 5", which would otherwise pass as 0.
  if (*p < '0' || *p > '9') throw new Exception("invalid integer value");
  long long magnitude = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    // Stop growing once past the 32-bit range; the result is clamped.
    if (magnitude <= static_cast<long long>(INT_MAX) + 1) magnitude = magnitude * 10 + (*p - '0');
  }
  // Trailing blanks count as an error too: "10 " and "10MB" are both refused.
  if (*p != '\0') throw new Exception("invalid integer value");
  // The magnitude is kept positive in 64 bits, so "-2147483648" reaches INT_MIN exactly, while
  // "2147483648" is limited to INT_MAX.
  long long number = negative ? -magnitude : magnitude;
  if (number > INT_MAX) return INT_MAX;
  if (number < INT_MIN) return INT_MIN;
  return static_cast<int>(number);
}

}  // namespace vel
