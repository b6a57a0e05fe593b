// Tool detection of the reload: which program file each program item
// really is, whether the programs that need root rights get them, the
// programs' versions, and the drives found by the bus scan and their
// inquiries. Every program runs through Process with stderr joined to
// stdout, and its output is read by the parsers of config/ToolOutput.h;
// failures are thrown as Exception* with HTML advice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Process.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/ToolOutput.h"
#include "core/Integer.h"
#include "core/Log.h"
#include "core/PathOps.h"

namespace vel {

namespace {

// A tool that says nothing for this long is taken as hanging, so that a
// stuck drive cannot keep the server from coming up.
constexpr int kSilenceSeconds = 120;
// More output than any of the probes prints: the rest is not read.
constexpr size_t kMaxLines = 10000;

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
  process.start(nullptr, false);
  ToolOutput output;
  try {
    while (const char* line = process.nextLine(kSilenceSeconds)) {
      if (output.lines.size() >= kMaxLines) break;
      output.lines.emplace_back(line);
    }
  } catch (Exception* e) {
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
  const char* argument;
};

// Runs `path` as `tool`. Throws "Cannot run <name> (<path>)", with the
// advice to install the program or to turn audio CDs off in `configFile`,
// when it prints nothing.
ToolOutput runAudioTool(const AudioTool& tool, const char* path, const char* configFile) {
  ToolOutput output = runTool(path, {tool.argument});
  if (output.lines.empty()) {
    throw (new Exception(String::empty + "Cannot run " + tool.name + " (" + path + ")"))
        ->setDetail(
            "Try one of\n<ul>\n<li>install %s and/or adjust <b>%s</b> in %s</li>\n"
            "<li>set <b>audioCDSupport=off</b> in %s</li></ul>",
            tool.package, tool.item, configFile, configFile);
  }
  return output;
}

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
  return !fileExists(scd.c_str()) && fileExists(sr.c_str()) ? sr : scd;
}

int findSpecification(char* const* table, int count, const char* specification) {
  for (int i = 0; i < count; i++) {
    if (table[i] != nullptr && strcmp(table[i], specification) == 0) return i;
  }
  return -1;
}

}  // namespace

void Config::checkProgram(const char* name, int rules) {
  std::string value = getConfigValue(name).c_str();
  if ((rules & kSimulationVariant) != 0 && getActiveBoolean("simulation")) value += "-dummy";
  std::unique_ptr<String> resolved(findInPath(value.c_str()));
  std::string path = resolved->c_str();
  if ((rules & kPrivateCopy) != 0) {
    std::string privateCopy = std::string(homeDir) + "/bin/" + lastComponent(path);
    if (fileExists(privateCopy.c_str())) path = privateCopy;
  }
  if ((rules & (kPrivateCopy | kRootRights)) != 0) checkRootRights(path.c_str());
  setActiveValue(name, path.c_str());
}

void Config::checkRootRights(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) throw new Exception("Cannot find %s.", path);
  if (uid == 0) return;
  if (info.st_uid != 0 || (info.st_mode & S_ISUID) == 0) {
    throw (new Exception("Cannot run %s as root.", path))
        ->setDetail(
            "Try one of\n<ul>\n<li>run<br>[chown root.%s %s<br>\nchmod 4750 %s]</li>\n"
            "<li>set <b>user=root</b> in %s</li></ul>",
            group, path, path, configFile);
  }
  bool groupMayRun = (info.st_mode & S_IXGRP) != 0 && static_cast<int>(info.st_gid) == gid;
  if (groupMayRun || (info.st_mode & S_IXOTH) != 0) return;
  std::unique_ptr<String> fileGroup(groupName(static_cast<int>(info.st_gid)));
  throw (new Exception("Cannot run %s as root.", path))
      ->setDetail("Try one of\n<ul>\n<li>set <b>group=%s</b> in %s</li>\n<li>set <b>user=root</b> in %s</li></ul>",
                  fileGroup->c_str(), configFile, configFile);
}

void Config::checkMkisofs() {
  ToolVersion version = parseMkisofsVersion(runTool(getActiveValue("mkisofsPath").c_str(), {"-version"}));
  mkisofsVersion = version.version.c_str();
  logger.log(3, version.line.c_str());
}

void Config::checkCdrecord() {
  ToolVersion version = parseCdrecordVersion(runTool(getActiveValue("cdrecordPath").c_str(), {"-version"}));
  cdrecordVersion = version.version.c_str();
  logger.log(3, version.line.c_str());
}

void Config::checkGracetime() {
  ToolOutput output = runTool(getActiveValue("cdrecordPath").c_str(), {"-help"});
  int index = findItem("gracetime");
  if (index < 0) return;
  if (!offersGracetime(output)) return;
  ConfigItem* gracetime = item(index);
  static_cast<Integer*>(gracetime->activeValue)->setValue(2);
  gracetime->isDefault = false;
}

void Config::checkGrowisofs() {
  std::string path = getActiveValue("growisofsPath").c_str();
  ToolOutput output = runTool(path.c_str(), {"--version"});
  std::string advice = std::string("Install the dvd+rw-tools 5.2 or above") +
                       " and/or adjust <b>growisofsPath</b> in " + configFile;
  if (output.lines.empty()) {
    throw (new Exception(String::empty + "Cannot run growisofs (" + path.c_str() + ")"))
        ->setDetail("%s", advice.c_str());
  }
  int major = 0;
  int minor = 0;
  if (!parseGrowisofsVersion(output.lines[0], &major, &minor)) throw (new Exception("growisofs --version failed"))->setDetail("%s", advice.c_str());
  if (major < 5 || (major == 5 && minor < 2)) {
    throw (new Exception(String::empty + "growisofs " + major + "." + minor + " is to old"))
        ->setDetail("%s", advice.c_str());
  }
}

void Config::checkMpg123() {
  std::string path = getActiveValue("mpg123Path").c_str();
  ToolOutput output = runTool(path.c_str(), {"--longhelp"});
  if (output.lines.empty()) throw new Exception(String::empty + "cannot run mpg123 (" + path.c_str() + ")");
  std::string version = parseMpg123Version(output);
  if (!version.empty()) mpg123Version = version.c_str();
}

void Config::checkOgg123() {
  AudioTool ogg123 = {"ogg123", "ogg123Path", "the vorbis-tools", "--version"};
  ToolOutput output = runAudioTool(ogg123, getActiveValue(ogg123.item).c_str(), configFile);
  std::string version = parseOgg123Version(output);
  if (!version.empty()) ogg123Version = version.c_str();
}

void Config::checkSox() {
  AudioTool sox = {"sox", "soxPath", "sox", "-h"};
  ToolOutput output = runAudioTool(sox, getActiveValue(sox.item).c_str(), configFile);
  std::string version = parseSoxVersion(output);
  if (!version.empty()) soxVersion = version.c_str();
}

void Config::findDrives() {
  ToolOutput output = runTool(getActiveValue("cdrecordPath").c_str(), {"-scanbus"});
  for (int i = 0; i < kMaxDrives; i++) {
    setText(readerRawDevice[i], nullptr);
    setText(writerRawDevice[i], nullptr);
  }
  bool detectReaders = numberOfReaders == 0;
  bool detectWriters = numberOfWriters == 0;
  int cdNumber = 0;
  for (const ScannedDrive& drive : parseScanbus(output)) {
    logger.log(3, drive.line.c_str());
    if (drive.specification.empty()) continue;
    takeScannedDrive(drive, cdNumber, detectReaders, detectWriters);
    cdNumber++;
  }
  logger.info("CDROMs = %d, writers = %d", numberOfReaders, numberOfWriters);
  if (output.result != 0) throw (new Exception("error running cdrecord -scanbus"))->setDetail("%s", kScanbusHelp);
  checkFoundDrives();
}

void Config::takeScannedDrive(const ScannedDrive& drive, int cdNumber, bool detectReaders, bool detectWriters) {
  const char* specification = drive.specification.c_str();
  const std::string& productName = drive.product;
  bool isWriter = drive.isWriter;
  std::string rawDevice = rawDeviceName(cdNumber);

  if (!detectWriters) {
    int writer = findSpecification(writers, numberOfWriters, specification);
    if (writer >= 0) {
      setText(writerRawDevice[writer], rawDevice.c_str());
      return;
    }
  }
  if (!detectReaders) {
    int reader = findSpecification(readers, numberOfReaders, specification);
    if (reader >= 0) {
      setText(readerType[reader], productName.c_str());
      setText(readerRawDevice[reader], rawDevice.c_str());
      return;
    }
  }
  // The tables hold kMaxDrives drives; further ones are not used.
  if (isWriter && detectWriters) {
    if (numberOfWriters >= kMaxDrives) return;
    setText(writers[numberOfWriters], specification);
    setText(writerRawDevice[numberOfWriters], rawDevice.c_str());
    numberOfWriters++;
  } else if (detectReaders) {
    if (numberOfReaders >= kMaxDrives) return;
    setText(readers[numberOfReaders], specification);
    setText(readerType[numberOfReaders], productName.c_str());
    setText(readerRawDevice[numberOfReaders], rawDevice.c_str());
    numberOfReaders++;
  }
}

void Config::checkFoundDrives() {
  if (numberOfWriters == 0) throw new Exception("Cannot autodetect the CDwriter.");
  for (int i = 0; i < numberOfReaders; i++) {
    if (readerRawDevice[i] == nullptr) throw new Exception("Cannot find reader %s", readers[i]);
    logger.info("reader = %s, readerRawDevice = %s", readers[i], readerRawDevice[i]);
  }
  for (int i = 0; i < numberOfWriters; i++) {
    if (writerRawDevice[i] == nullptr) throw new Exception("Cannot find writer %s", writers[i]);
    char image[4096];
    snprintf(image, sizeof image, "%s/cdimage%d.iso", spoolDir, i);
    setText(imageFile[i], image);
    setText(writerType[i], "unknown");
    writerInquired[i] = 0;
    writerWritesBD[i] = 0;
    logger.info("writer = %s, writerRawDevice = %s", writers[i], writerRawDevice[i]);
  }
}

void Config::inquire(int writer) {
  std::string device = std::string("dev=") + writers[writer];
  ToolOutput output = runTool(getActiveValue("cdrecordPath").c_str(), {device.c_str(), "-inq"});
  if (output.result != 0) throw new Exception("error running cdrecord dev=%s -inq", writers[writer]);
  std::string description = parseInquiry(output);
  setText(writerType[writer], description.c_str());
  writerInquired[writer] = 1;
  writerWritesBD[writer] = description.find("BD") != std::string::npos ? 1 : 0;
}

bool Config::writerCanWrite(int writer, bool blueRay) const {
  if (writer < 0 || writer >= kMaxDrives || !writerInquired[writer]) return false;
  return !blueRay || writerWritesBD[writer] != 0;
}

void Config::checkRawDevices() {
  if (getActiveBoolean("simulation")) return;
  for (int i = 0; i < numberOfWriters; i++) {
    const char* device = writerRawDevice[i] != nullptr ? writerRawDevice[i] : "";
    if (!fileExists(device)) {
      throw new Exception(String::empty + "The raw device " + device + " does not exist!");
    }
    if (faccessat(AT_FDCWD, device, R_OK | W_OK, AT_EACCESS) != 0) {
      throw (new Exception(String::empty + "Cannot read and write the raw device " + device + "!"))
          ->setDetail(
              "Try\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%%><tr><td><pre>"
              "$ chown %s %s\n$ chmod u+rw %s</pre></td></tr></table>",
              user, device, device);
    }
  }
}

}  // namespace vel
