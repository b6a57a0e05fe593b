/*
 * Finds the external programs the server depends on, tests that they can be run, and asks them for
 * their versions and for the drives of the machine. checkPrograms resolves the configured names
 * and stores the paths as active values; checkDrives and checkAudioTools run those paths, so they
 * belong after it. A probe goes through runTool, whose collected lines are handed to a parser, and
 * the findings are written to the shared Config. The first failed check ends the sequence with a
 * thrown Exception*, leaving what was stored before it in place.
 */
#include "config/ToolDetection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/ToolOutput.h"
#include "core/Integer.h"
#include "core/Log.h"
#include "core/PathOps.h"
#include "core/Process.h"

namespace vel {

namespace {

// A tool that says nothing for this long is taken as hanging, so that a
// stuck drive cannot keep the server from coming up.
constexpr int kSilenceSeconds = 120;
// More output than any of the probes prints: the rest is not read.
constexpr size_t kMaxLines = 10000;

// Shown as the detail of the error when cdrecord -scanbus ends with a result other than 0.
constexpr const char* kScanbusHelp =
    "Do you use SuSE Linux 8.2?\n<br>\n"
    "-> Use a cdrecord without the <b>resmgr</b> patch!\n"
    "<a href=\"/help/scanbus.html\">Help</a>";

// The run half of every check: runs `program` with `args` and collects
// its output for the parsers.
ToolOutput runTool(const char* program, const std::vector<const char*>& args) {
  Process process(program);
  for (const char* arg : args) process.addArg("%s", arg);
  process.answersAQuestion();
  // Starting lies outside the try block, so an exception thrown here keeps its own message and is
  // not reported as silence.
  process.start(nullptr, false);
  ToolOutput output;
  try {
    // The limit applies to the wait for one line, not to the whole run: a slow bus scan may take
    // longer than 120 seconds as long as it keeps printing.
    while (const char* line = process.nextLine(kSilenceSeconds)) {
      if (output.lines.size() >= kMaxLines) break;
      output.lines.emplace_back(line);
    }
  } catch (Exception* e) {
    // Takes ownership of the caught exception, so it is freed when the more specific one below
    // replaces it.
    std::unique_ptr<Exception> timeout(e);
    std::string command = program;
    for (const char* arg : args) command += std::string(" ") + arg;
    throw new Exception("%s gives no output for %d seconds", command.c_str(), kSilenceSeconds);
  }
  // A tool that talks without end is stopped; its result is then not 0.
  output.result = output.lines.size() >= kMaxLines ? process.terminate() : process.getResult();
  return output;
}

// A program that audio CDs need, and how to ask it for its version.
struct AudioTool {
  const char* name;
  const char* item;     // the configuration item naming the program
  const char* package;  // what to install, as the advice says it
  // Must make the program print something, because runAudioTool takes silence as a failure.
  const char* argument;
};

// Runs `path` as `tool`. Throws "Cannot run <name> (<path>)", with the
// advice to install the program or to turn audio CDs off in `configFile`,
// when it prints nothing.
ToolOutput runAudioTool(const AudioTool& tool, const char* path, const char* configFile) {
  ToolOutput output = runTool(path, {tool.argument});
  // Only missing output counts as a failure; the exit result is not looked at here and remains in
  // the returned ToolOutput for the caller.
  if (output.lines.empty()) {
    // What is thrown is the value setDetail returns, so the message and its advice travel in one
    // exception.
    throw (new Exception(String::empty + "Cannot run " + tool.name + " (" + path + ")"))
        ->setDetail(
            "Try one of\n<ul>\n<li>install %s and/or adjust <b>%s</b> in %s</li>\n"
            "<li>set <b>audioCDSupport=off</b> in %s</li></ul>",
            tool.package, tool.item, configFile, configFile);
  }
  return output;
}

// Follows links, so a dangling link counts as missing, and so does a path that cannot be reached.
// Directories and devices count as existing.
bool fileExists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

std::string lastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The raw device of the n-th CD-class drive: "/dev/scd" + n, or, where
// the system names the drives "/dev/sr" + n only, that name.
std::string rawDeviceName(int cdNumber) {
  std::string scd = "/dev/scd" + std::to_string(cdNumber);
  std::string sr = "/dev/sr" + std::to_string(cdNumber);
  // The scd name wins when both names exist and also when neither does; in the latter case
  // checkRawDevices reports it for a writer.
  return !fileExists(scd.c_str()) && fileExists(sr.c_str()) ? sr : scd;
}

// Compares the text exactly, so "0,1,0" does not match "0, 1,0"; configured entries are stored
// without blanks for this reason. Empty slots are skipped, and -1 means not found.
int findSpecification(char* const* table, int count, const char* specification) {
  for (int i = 0; i < count; i++) {
    if (table[i] != nullptr && strcmp(table[i], specification) == 0) return i;
  }
  return -1;
}

}  // namespace

void ToolDetection::checkProgram(const char* name, int rules) {
  std::string value = config_.getConfigValue(name).c_str();
  // The suffix is added before the search, so in simulation the path lookup is for the name with
  // "-dummy", not for the real program.
  if ((rules & kSimulationVariant) != 0 && config_.getActiveBoolean("simulation")) value += "-dummy";
  std::unique_ptr<String> resolved(findInPath(value.c_str()));
  std::string path = resolved->c_str();
  if ((rules & kPrivateCopy) != 0) {
    // With homeDir /home/Velserver, a program found as /usr/bin/cdrecord is replaced by
    // /home/Velserver/bin/cdrecord if that file exists.
    std::string privateCopy = std::string(config_.homeDir) + "/bin/" + lastComponent(path);
    if (fileExists(privateCopy.c_str())) path = privateCopy;
  }
  // Comes after the possible switch to the private copy, so the rights are tested on the file that
  // will be run. kPrivateCopy asks for this test even when no private copy was found.
  if ((rules & (kPrivateCopy | kRootRights)) != 0) checkRootRights(path.c_str());
  // Reached only when the checks above have passed; the probes read the path back with
  // getActiveValue.
  config_.setActiveValue(name, path.c_str());
}

void ToolDetection::checkRootRights(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) throw new Exception("Cannot find %s.", path);
  // A server configured as root needs no set-user-id bit, but a missing file has already been
  // reported by then.
  if (config_.uid == 0) return;
  // Both conditions are needed: the set-user-id bit gives the program the rights of the file's
  // owner, which helps only if that owner is root.
  if (info.st_uid != 0 || (info.st_mode & S_ISUID) == 0) {
    throw (new Exception("Cannot run %s as root.", path))
        ->setDetail(
            "Try one of\n<ul>\n<li>run<br>[chown root.%s %s<br>\nchmod 4750 %s]</li>\n"
            "<li>set <b>user=root</b> in %s</li></ul>",
            config_.group, path, path, config_.configFile);
  }
  // The file's group is compared with the configured gid alone. Mode 4750 passes when the file
  // belongs to that group; mode 4711 passes for any group through the execute bit for others.
  bool groupMayRun = (info.st_mode & S_IXGRP) != 0 && static_cast<int>(info.st_gid) == config_.gid;
  if (groupMayRun || (info.st_mode & S_IXOTH) != 0) return;
  // The advice names the group of the file, since making it the configured group lets the server
  // use the group's execute permission.
  std::unique_ptr<String> fileGroup(Config::groupName(static_cast<int>(info.st_gid)));
  throw (new Exception("Cannot run %s as root.", path))
      ->setDetail(
          "Try one of\n<ul>\n<li>set <b>group=%s</b> in %s</li>\n<li>set <b>user=root</b> in %s</li></ul>",
          fileGroup->c_str(), config_.configFile, config_.configFile);
}

void ToolDetection::checkMkisofs() {
  ToolVersion version =
      parseMkisofsVersion(runTool(config_.getActiveValue("mkisofsPath").c_str(), {"-version"}));
  config_.mkisofsVersion = version.version.c_str();
  logger.log(3, version.line.c_str());
}

void ToolDetection::checkCdrecord() {
  ToolVersion version =
      parseCdrecordVersion(runTool(config_.getActiveValue("cdrecordPath").c_str(), {"-version"}));
  config_.cdrecordVersion = version.version.c_str();
  logger.log(3, version.line.c_str());
}

void ToolDetection::checkGracetime() {
  ToolOutput output = runTool(config_.getActiveValue("cdrecordPath").c_str(), {"-help"});
  int index = config_.findItem("gracetime");
  if (index < 0) return;
  if (!offersGracetime(output)) return;
  ConfigItem* gracetime = config_.item(index);
  // The cast is unchecked and relies on the gracetime item holding an Integer; changing that
  // item's type in the configuration table means changing this line.
  static_cast<Integer*>(gracetime->activeValue)->setValue(2);
  gracetime->isDefault = false;
}

void ToolDetection::checkGrowisofs() {
  std::string path = config_.getActiveValue("growisofsPath").c_str();
  ToolOutput output = runTool(path.c_str(), {"--version"});
  std::string advice = std::string("Install the dvd+rw-tools 5.2 or above") +
                       " and/or adjust <b>growisofsPath</b> in " + config_.configFile;
  // Must stay ahead of the parser call, which reads lines[0].
  if (output.lines.empty()) {
    throw (new Exception(String::empty + "Cannot run growisofs (" + path.c_str() + ")"))
        ->setDetail("%s", advice.c_str());
  }
  int major = 0;
  int minor = 0;
  if (!parseGrowisofsVersion(output.lines[0], &major, &minor)) throw (new Exception("growisofs --version failed"))->setDetail("%s", advice.c_str());
  // Major and minor are compared as numbers: 5.1 is refused, 5.2 and 5.10 pass, and 6.0 passes
  // without its minor number being considered.
  if (major < 5 || (major == 5 && minor < 2)) {
    throw (new Exception(String::empty + "growisofs " + major + "." + minor + " is to old"))
        ->setDetail("%s", advice.c_str());
  }
}

void ToolDetection::checkMpg123() {
  std::string path = config_.getActiveValue("mpg123Path").c_str();
  ToolOutput output = runTool(path.c_str(), {"--longhelp"});
  if (output.lines.empty()) throw new Exception(String::empty + "cannot run mpg123 (" + path.c_str() + ")");
  std::string version = parseMpg123Version(output);
  // Output without a recognisable version is not an error; mpg123Version then keeps its earlier
  // content. The ogg123 and sox checks do the same.
  if (!version.empty()) config_.mpg123Version = version.c_str();
}

void ToolDetection::checkOgg123() {
  AudioTool ogg123 = {"ogg123", "ogg123Path", "the vorbis-tools", "--version"};
  ToolOutput output = runAudioTool(ogg123, config_.getActiveValue(ogg123.item).c_str(), config_.configFile);
  std::string version = parseOgg123Version(output);
  if (!version.empty()) config_.ogg123Version = version.c_str();
}

void ToolDetection::checkSox() {
  AudioTool sox = {"sox", "soxPath", "sox", "-h"};
  ToolOutput output = runAudioTool(sox, config_.getActiveValue(sox.item).c_str(), config_.configFile);
  std::string version = parseSoxVersion(output);
  if (!version.empty()) config_.soxVersion = version.c_str();
}

void ToolDetection::findDrives() {
  ToolOutput output = runTool(config_.getActiveValue("cdrecordPath").c_str(), {"-scanbus"});
  // Clearing the raw devices first lets checkFoundDrives recognise a configured drive that this
  // scan did not see: its entry is still null.
  for (int i = 0; i < kMaxDrives; i++) {
    Config::setText(config_.readerRawDevice[i], nullptr);
    Config::setText(config_.writerRawDevice[i], nullptr);
  }
  // Both decisions are taken before the loop because takeScannedDrive increases the counts. Tested
  // inside it, detection would switch itself off after the first drive found.
  bool detectReaders = config_.numberOfReaders == 0;
  bool detectWriters = config_.numberOfWriters == 0;
  int cdNumber = 0;
  for (const ScannedDrive& drive : parseScanbus(output)) {
    logger.log(3, drive.line.c_str());
    // Such an entry is logged but uses up no number, so the raw device names count only entries
    // with a specification.
    if (drive.specification.empty()) continue;
    takeScannedDrive(drive, cdNumber, detectReaders, detectWriters);
    // Counts drives that were not taken as well: the second one scanned is number 1, normally
    // /dev/scd1, whatever happened to the first.
    cdNumber++;
  }
  logger.info("CDROMs = %d, writers = %d", config_.numberOfReaders, config_.numberOfWriters);
  // Tested only now, so the log already shows the drives and counts when the scan has failed.
  if (output.result != 0) throw (new Exception("error running cdrecord -scanbus"))->setDetail("%s", kScanbusHelp);
  checkFoundDrives();
}

void ToolDetection::takeScannedDrive(const ScannedDrive& drive, int cdNumber, bool detectReaders,
                                     bool detectWriters) {
  const char* specification = drive.specification.c_str();
  const std::string& productName = drive.product;
  bool isWriter = drive.isWriter;
  std::string rawDevice = rawDeviceName(cdNumber);

  // A list from the configuration is never extended, only completed with what the scan knows. If
  // writers is set to 0,1,0 and the readers are detected, the scanned 0,1,0 receives its raw
  // device here and a scanned 0,0,0 goes on to the readers.
  if (!detectWriters) {
    int writer = findSpecification(config_.writers, config_.numberOfWriters, specification);
    if (writer >= 0) {
      Config::setText(config_.writerRawDevice[writer], rawDevice.c_str());
      return;
    }
  }
  if (!detectReaders) {
    int reader = findSpecification(config_.readers, config_.numberOfReaders, specification);
    if (reader >= 0) {
      Config::setText(config_.readerType[reader], productName.c_str());
      Config::setText(config_.readerRawDevice[reader], rawDevice.c_str());
      // Leaving here keeps a drive configured as a reader out of the detected writers, even if it
      // can write.
      return;
    }
  }
  // The tables hold kMaxDrives drives; further ones are not used.
  if (isWriter && detectWriters) {
    // A writer that no longer fits is dropped, not added to the readers. A writer missing from a
    // configured writer list does become a reader when readers are detected, and when neither list
    // is detected the drive is ignored.
    if (config_.numberOfWriters >= kMaxDrives) return;
    Config::setText(config_.writers[config_.numberOfWriters], specification);
    Config::setText(config_.writerRawDevice[config_.numberOfWriters], rawDevice.c_str());
    config_.numberOfWriters++;
  } else if (detectReaders) {
    if (config_.numberOfReaders >= kMaxDrives) return;
    Config::setText(config_.readers[config_.numberOfReaders], specification);
    Config::setText(config_.readerType[config_.numberOfReaders], productName.c_str());
    Config::setText(config_.readerRawDevice[config_.numberOfReaders], rawDevice.c_str());
    config_.numberOfReaders++;
  }
}

void ToolDetection::checkFoundDrives() {
  // A writer is required, whereas an empty reader list is accepted.
  if (config_.numberOfWriters == 0) throw new Exception("Cannot autodetect the CDwriter.");
  for (int i = 0; i < config_.numberOfReaders; i++) {
    // Detected drives received their raw device when they were added, so this concerns a
    // configured reader absent from the scan.
    if (config_.readerRawDevice[i] == nullptr)
      throw new Exception("Cannot find reader %s", config_.readers[i]);
    logger.info("reader = %s, readerRawDevice = %s", config_.readers[i], config_.readerRawDevice[i]);
  }
  for (int i = 0; i < config_.numberOfWriters; i++) {
    if (config_.writerRawDevice[i] == nullptr)
      throw new Exception("Cannot find writer %s", config_.writers[i]);
    char image[4096];
    // Every writer has an image file of its own: with spoolDir /var/spool/Velserver, writer 1 gets
    // /var/spool/Velserver/cdimage1.iso.
    snprintf(image, sizeof image, "%s/cdimage%d.iso", config_.spoolDir, i);
    Config::setText(config_.imageFile[i], image);
    Config::setText(config_.writerType[i], "unknown");
    // Marks the writer as not yet asked; inquire sets this to 1 and replaces the "unknown" type.
    config_.writerInquired[i] = 0;
    config_.writerWritesBD[i] = 0;
    logger.info("writer = %s, writerRawDevice = %s", config_.writers[i], config_.writerRawDevice[i]);
  }
}

// `writer` must be an index below numberOfWriters. The Config entries change only after cdrecord
// has succeeded, so a failed inquiry leaves the writer marked as not asked.
void ToolDetection::inquire(int writer) {
  std::string device = std::string("dev=") + config_.writers[writer];
  ToolOutput output = runTool(config_.getActiveValue("cdrecordPath").c_str(), {device.c_str(), "-inq"});
  if (output.result != 0) throw new Exception("error running cdrecord dev=%s -inq", config_.writers[writer]);
  std::string description = parseInquiry(output);
  Config::setText(config_.writerType[writer], description.c_str());
  config_.writerInquired[writer] = 1;
  // Looks for the capital letters "BD" anywhere in the description, not only as a separate word.
  config_.writerWritesBD[writer] = description.find("BD") != std::string::npos ? 1 : 0;
}

void ToolDetection::checkRawDevices() {
  if (config_.getActiveBoolean("simulation")) return;
  for (int i = 0; i < config_.numberOfWriters; i++) {
    const char* device = config_.writerRawDevice[i] != nullptr ? config_.writerRawDevice[i] : "";
    if (!fileExists(device)) {
      throw new Exception(String::empty + "The raw device " + device + " does not exist!");
    }
    // AT_EACCESS tests the effective user and group, which decide when the device is opened; the
    // default would test the real ones. Read and write permission are both required.
    if (faccessat(AT_FDCWD, device, R_OK | W_OK, AT_EACCESS) != 0) {
      throw (new Exception(String::empty + "Cannot read and write the raw device " + device + "!"))
          ->setDetail(
              "Try\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%%><tr><td><pre>"
              "$ chown %s %s\n$ chmod u+rw %s</pre></td></tr></table>",
              config_.user, device, device);
    }
  }
}

void ToolDetection::checkPrograms() {
  struct ProgramCheck {
    const char* name;
    // Bits combined with "or"; kNoRule only resolves the path and stores it.
    int rules;
    const char* onlyWith;           // Boolean item that enables the check, or null
    void (ToolDetection::*then)();  // a check that follows this one, or null
  };
  static const ProgramCheck kChecks[] = {
      {"cdrdaoPath", kPrivateCopy | kSimulationVariant, "cdrdao", nullptr},
      {"cdrecordPath", kPrivateCopy | kSimulationVariant, nullptr, nullptr},
      {"DVDplusRW_formatPath", kSimulationVariant, "DVDSupport", nullptr},
      {"growisofsPath", kSimulationVariant, "DVDSupport", &ToolDetection::checkGrowisofs},
      {"mkisofsPath", kPrivateCopy, nullptr, nullptr},
      {"mpg123Path", kNoRule, nullptr, nullptr},
      {"ogg123Path", kNoRule, nullptr, nullptr},
      {"setSchedulerPath", kRootRights, nullptr, nullptr},
      {"soxPath", kNoRule, nullptr, nullptr},
  };
  for (const ProgramCheck& check : kChecks) {
    if (check.onlyWith != nullptr && !config_.getActiveBoolean(check.onlyWith)) continue;
    checkProgram(check.name, check.rules);
    // Runs straight after checkProgram because checkGrowisofs reads the active path that was just
    // stored.
    if (check.then != nullptr) (this->*check.then)();
  }
  // Kept out of the table because verify is a field of Config, while onlyWith names an item to be
  // read with getActiveBoolean.
  if (config_.verify) checkProgram("verifyPath", kSimulationVariant | kRootRights);
}

void ToolDetection::checkDrives() {
  checkMkisofs();
  checkCdrecord();
  checkGracetime();
  // Has to come before the loop and checkRawDevices, which use the writers and raw devices it puts
  // into Config.
  findDrives();
  for (int i = 0; i < config_.numberOfWriters; i++) inquire(i);
  checkRawDevices();
}

void ToolDetection::checkAudioTools() {
  // MP3 decoding has its own switch, so mpg123 is checked even when audio CDs are turned off.
  if (config_.MP3decoding) checkMpg123();
  if (!config_.getActiveBoolean("audioCDSupport")) return;
  checkOgg123();
  // Refuses release candidates such as "1.0rc3" but accepts "1.0". It reads the version
  // checkOgg123 has just stored, so it must follow that call.
  if (config_.ogg123Version.indexOf("1.0rc") >= 0) {
    throw new Exception(String::empty + "ogg123 " + config_.ogg123Version +
                        " does not work with Pellinor. Get 1.0!");
  }
  checkSox();
}

}  // namespace vel
