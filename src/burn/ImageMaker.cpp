/*
 * Assembles the image maker's command line from burn options, settings and the medium record, runs
 * it and interprets its output. startMkisofs adds arguments to a Process its caller constructed
 * and starts it, so extra arguments such as -print-size must be added before that call.
 * run_mkisofs then hands each output line to followMkisofsLine, which updates the client, DiscInfo
 * and the drive table, and to an ImageMakerComplaint, which keeps a reason in case the exit status
 * is bad. Errors are thrown as Exception pointers owned by whoever catches them.
 */
#include "burn/ImageMaker.h"

#include <ftw.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "burn/BurnConnection.h"
#include "burn/Cdrecord.h"
#include "burn/DiscOperations.h"
#include "burn/DriveTable.h"
#include "core/Process.h"
#include "burn/ToolArgs.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Version.h"
#include "store/Session.h"

namespace vel {

namespace {

constexpr int kMkisofsSilenceSeconds = 120;

bool onTheFlyToCD(BurnConnection& connection) {
  return connection.settings().imageOnTheFly && connection.getOptions().medium == Options::kMediumCD;
}

bool isDirectory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// `path` without trailing slashes (one character always kept).
std::string withoutTrailingSlashes(const char* path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// True when `path` exists and its real location lies inside `directory`
// (both resolved, links followed); a missing file is left to mkisofs.
bool staysInside(const std::string& directory, const std::string& path) {
  std::unique_ptr<char, decltype(&free)> base(realpath(directory.c_str(), nullptr), free);
  std::unique_ptr<char, decltype(&free)> target(realpath(path.c_str(), nullptr), free);
  if (!target) return true;
  if (!base) return false;
  size_t length = strlen(base.get());
  // The slash test keeps siblings out: for base /data/track, /data/track2/boot.img agrees in the
  // first 11 characters but has '2' next, so it is refused. The prefix test runs first, so the
  // index never passes the target's terminator.
  return strncmp(target.get(), base.get(), length) == 0 && target.get()[length] == '/';
}

// The boot image's size; throws when it leads out of the data track or is
// no file of it. The image maker's size pass does not look for the boot
// image: a missing one would only fail the image once the writer has
// started.
long long bootImageSize(const std::string& dataTrack, const char* bootImage) {
  // The boot image is named relative to the data track. Trailing slashes are dropped because
  // "boot.img/" would not resolve to a regular file.
  std::string path = withoutTrailingSlashes((dataTrack + "/" + bootImage).c_str());
  if (!staysInside(dataTrack, path)) throw new Exception("invalid boot image");
  struct stat status;
  // A path that cannot be resolved passes staysInside, so a missing file is caught here;
  // directories and devices fail here too.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw new Exception("can't make CD-image: boot image %s is not a file of the session", bootImage);
  }
  return status.st_size;
}

// The size is taken first, so a refused boot image throws before any argument is added. For floppy
// sizes no emulation argument follows the path.
void addBootImage(Process& process, const std::string& dataTrack, const char* bootImage) {
  long long size = bootImageSize(dataTrack, bootImage);
  process.addArg("-eltorito-boot");
  process.addArg("%s", bootImage);
  const char* emulation = bootEmulationOption(size);
  if (emulation != nullptr) process.addArg("%s", emulation);
}

void addFileSystemOptions(Process& process, const Options& options) {
  if (options.HFS) process.addArg("-hfs");
  if (options.joliet) process.addArg("-joliet");
  process.addArg("-follow-links");
  process.addArg("-full-iso9660-filenames");
  if (options.rockRidge) process.addArg("-rational-rock");
  process.addArg("-verbose");
  process.addArg("-gui");
}

void addLabels(BurnConnection& connection, Process& process) {
  const char* volumeID = connection.getOptions().volumeID();
  if (volumeID != nullptr) {
    process.addArg("-volid");
    // ISO 9660 gives the volume identifier 32 bytes; a longer one is cut.
    process.addArg("%.32s", volumeID);
  }
  process.addArg("-p");
  process.addArg("%s %.100s", kProgramName, kProgramVersion);
  struct tm parts;
  time_t start = connection.burnStartTime;
  localtime_r(&start, &parts);
  const char* organization = connection.settings().organization.get();
  char publisher[1024];
  // struct tm counts years from 1900 and months from 0, so January (tm_mon 0) prints as 01. The
  // organization stands last and is the first to be lost when -P below cuts the text to 128
  // characters.
  snprintf(publisher, sizeof publisher, "%4d%02d%02d %02d:%02d:%02d, User: %s, Org: %s",
           parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
           parts.tm_sec, connection.userName(), organization != nullptr ? organization : "");
  process.addArg("-P");
  process.addArg("%.128s", publisher);
}

// Adds nothing when msinfoNext is 0 or still -1, or when the medium is not a CD. Otherwise -C
// names the start of the last session and the address where the new one begins, for example
// "0,11702".
void addMultiSession(BurnConnection& connection, Process& process) {
  DiscInfo& info = connection.getDiscInfo();
  if (info.msinfoNext <= 0 || connection.getOptions().medium != Options::kMediumCD) return;
  process.addArg("-C");
  process.addArg("%d,%d", info.msinfoStart, info.msinfoNext);
  const Options& options = connection.getOptions();
  // -M makes mkisofs merge the earlier session's directory, read from the writer, so old files
  // stay visible. With blankTOC or hideContents only -C remains, and the new directory leaves the
  // old files out.
  if (options.blankTOC || options.hideContents) return;
  process.addArg("-M");
  process.addArg("%s", Cdrecord::writerDevice(connection.settings(), connection.writerIndex));
}

void addSources(const BurnSettings& settings, Process& process) {
  const char* defaultFilesDir = settings.defaultFilesDir.get();
  if (defaultFilesDir != nullptr && defaultFilesDir[0] != '\0') {
    std::string defaults = withoutTrailingSlashes(defaultFilesDir);
    struct stat status;
    if (stat(defaults.c_str(), &status) == 0) process.addArg("%s", defaults.c_str());
  }
  process.addArg(".");
}

// The largest file ISO 9660 holds: 4 GiB - 1 bytes.
constexpr long long kLargestISOFile = (1LL << 32) - 1;

// Set by the walk below (nftw has no user argument; one walk per thread).
thread_local bool foundLargeFile = false;

// FTW_PHYS reports links as themselves, so a link's target is measured instead, in keeping with
// -follow-links. 4294967295 bytes still pass, 4294967296 do not. Returning 1 ends the walk at the
// first hit.
int noteLargeFile(const char* path, const struct stat* status, int type, FTW*) {
  struct stat target;
  if (type == FTW_SL && stat(path, &target) == 0) status = &target;
  if (S_ISREG(status->st_mode) && status->st_size > kLargestISOFile) foundLargeFile = true;
  return foundLargeFile ? 1 : 0;
}

bool holdsLargeFile(const std::string& dataTrack) {
  // The flag outlives a walk in its thread, so an earlier result must be cleared first.
  foundLargeFile = false;
  nftw(dataTrack.c_str(), noteLargeFile, 16, FTW_PHYS);
  return foundLargeFile;
}

// A file of 4 GiB or more: genisoimage writes it whole only into the
// image's UDF part (-allow-limited-size, which adds UDF; its ISO 9660
// entry shows the size modulo 4 GiB), so such a session goes to a DVD or
// BD only.
void addLargeFileOption(BurnConnection& connection, Process& process, const std::string& dataTrack) {
  if (!holdsLargeFile(dataTrack)) return;
  if (connection.getOptions().medium == Options::kMediumCD) {
    throw new Exception("a file of 4 GB or more needs a DVD or BD medium");
  }
  process.addArg("-allow-limited-size");
}

// Image maker lines that are figures or notes rather than a complaint.
bool isProgressOrNote(const char* line) {
  const char* start = line + strspn(line, " \t");
  if (*start == '\0' || (*start >= '0' && *start <= '9')) return true;
  static const char* const kNotes[] = {"I: ",
                                       "Warning",
                                       "Total ",
                                       "Scanning ",
                                       "Using ",
                                       "Writing:",
                                       "Done with",
                                       "Path table",
                                       "Max brk",
                                       "Size of boot",
                                       "Setting input-charset"};
  for (const char* note : kNotes) {
    if (strncmp(start, note, strlen(note)) == 0) return true;
  }
  return strstr(start, " (Linux)") != nullptr || strstr(start, "extents written") != nullptr;
}

void setWriterStatus(BurnConnection& connection, int state, int percent) {
  // Without a reserved writer the index is -1 and there is no table entry to update.
  if (connection.writerIndex < 0) return;
  writerTable[connection.writerIndex].percent = percent;
  writerTable[connection.writerIndex].state = state;
}

}  // namespace

void ImageMakerComplaint::take(const char* line) {
  if (isProgressOrNote(line)) return;
  const char* text = line + strspn(line, " \t");
  // "genisoimage: Uh oh, ..." reads better without the program's name.
  const char* colon = strstr(text, ": ");
  // A prefix is cut only when it holds no blank: "genisoimage: Uh oh" becomes "Uh oh", while "Uh
  // oh, bad file: x" stays whole.
  if (colon != nullptr && memchr(text, ' ', static_cast<size_t>(colon - text)) == nullptr) text = colon + 2;
  last_ = text;
  if (last_.size() > kLongest) last_.resize(kLongest);
}

// The reason goes through "%s", so a percent sign in a file name is not read as a format. The
// caller throws the new object and so passes on its ownership.
Exception* ImageMakerComplaint::newError() const {
  if (last_.empty()) return new Exception("can't make CD-image");
  return new Exception("can't make CD-image: %s", last_.c_str());
}

void followMkisofsLine(BurnConnection& connection, const char* line) {
  connection.message("MKISOFS", "%s", line);
  MkisofsLine parsed = parseMkisofsLine(line);
  DiscInfo& info = connection.getDiscInfo();
  if (parsed.scheduledExtents >= 0) info.imageExtents = parsed.scheduledExtents;
  if (parsed.extentsWritten >= 0) {
    // An extent is 2048 bytes, so 332800 extents are 665600 KB, logged as 650 MB. parseMkisofsLine
    // drops numbers above INT_MAX / 2, which keeps the doubling within int.
    info.imageKBytes = 2 * parsed.extentsWritten;
    logger.info("mkisofs extentsWritten = %d MB", 2 * parsed.extentsWritten / 1024);
  }
  if (parsed.kiloBytes >= 0) {
    connection.message("HINT", "KByte %ld", parsed.kiloBytes);
  } else if (parsed.percent >= 0) {
    connection.message("HINT", "%s %f", "percentDone", parsed.percent);
    if (connection.writerIndex >= 0) writerTable[connection.writerIndex].percent = boundedPercent(parsed.percent);
  }
}

// The character after the leading number decides its meaning. "332800 extents written" stops at a
// blank and gives extentsWritten 332800 and kiloBytes 665600; " 12.34% done" stops at the point
// and is read again as 12.34. A number followed by anything else sets nothing.
MkisofsLine parseMkisofsLine(const char* line) {
  MkisofsLine parsed;
  int number = 0;
  if (sscanf(line, "Total extents scheduled to be written = %d", &number) == 1) parsed.scheduledExtents = number;
  char* end = nullptr;
  const char* start = line + strspn(line, " \t");
  // Rejects signs, which strtol would accept. The "Total extents" line also ends here, its figure
  // already stored.
  if (*start < '0' || *start > '9') return parsed;
  long value = strtol(start, &end, 10);
  if (value > INT_MAX / 2) return parsed;
  if (strncmp(end, " extents written", 16) == 0) parsed.extentsWritten = static_cast<int>(value);
  if (*end == ' ') {
    parsed.kiloBytes = 2 * value;
  } else if (*end == '.') {
    double percent;
    if (sscanf(line, "%lf", &percent) == 1) parsed.percent = percent;
  }
  return parsed;
}

void checkBootImage(BurnConnection& connection) {
  const char* bootImage = connection.getOptions().bootImage();
  std::string dataTrack = dataTrackOf(connection);
  if (bootImage != nullptr && !dataTrack.empty()) bootImageSize(dataTrack, bootImage);
}

const char* bootEmulationOption(long long size) {
  // These are 1200, 1440 and 2880 KB, for which mkisofs's default floppy emulation fits. A
  // 2048-byte loader gets -no-emul-boot, and 10485760 bytes is the first size to get
  // -hard-disk-boot.
  if (size == 1228800 || size == 1474560 || size == 2949120) return nullptr;
  if (size > 10485759) return "-hard-disk-boot";
  return "-no-emul-boot";
}

const char* imageFileOf(BurnConnection& connection) {
  int writer = connection.writerIndex;
  // The index is tested before the array is touched, so an unreserved writer (-1) ends in the
  // exception. The returned pointer belongs to the settings.
  const char* image = writer >= 0 ? connection.settings().imageFile[writer].get() : nullptr;
  if (image == nullptr) throw new Exception("no image file for the writer");
  return image;
}

std::string dataTrackOf(BurnConnection& connection) {
  Session* session = connection.getSession();
  if (session == nullptr) return "";
  const char* track = session->firstTrack();
  return track != nullptr && isDirectory(track) ? track : "";
}

void startMkisofs(BurnConnection& connection, Process& process) {
  DiscInfo& info = connection.getDiscInfo();
  bool cd = connection.getOptions().medium == Options::kMediumCD;
  // waitForCD sets both offsets to -1 for a new disc; they must be known before addMultiSession
  // reads them below.
  if (cd && (info.msinfoStart < 0 || info.msinfoNext < 0)) readMultiSessionInfo(connection);
  std::string dataTrack = dataTrackOf(connection);
  if (dataTrack.empty()) throw new Exception("no data track");
  std::unique_ptr<String> runLog(connection.newRunLogName());
  process.setLogFile(runLog->c_str());
  addArgs(process, connection.settings().mkisofsArgs.get());
  const char* bootImage = connection.getOptions().bootImage();
  if (bootImage != nullptr) addBootImage(process, dataTrack, bootImage);
  addFileSystemOptions(process, connection.getOptions());
  addLargeFileOption(connection, process, dataTrack);
  // growisofs runs the image maker itself and takes its output: only a
  // CD write from the image file names one.
  if (!connection.settings().imageOnTheFly && cd) {
    process.addArg("-o");
    process.addArg("%s", imageFileOf(connection));
  }
  addLabels(connection, process);
  addMultiSession(connection, process);
  addSources(connection.settings(), process);
  process.logCommand();
  process.start(dataTrack.c_str(), onTheFlyToCD(connection));
}

void run_mkisofs(BurnConnection& connection) {
  setWriterStatus(connection, kDriveMakingImage, 0);
  std::string dataTrack = dataTrackOf(connection);
  logger.log(2, String::empty + "Server::run_mkisofs " + dataTrack.c_str());
  Process process(connection.settings().mkisofsPath.c_str());
  // Has to precede startMkisofs, which starts the process.
  if (connection.settings().imageOnTheFly) process.addArg("-print-size");
  startMkisofs(connection, process);
  ImageMakerComplaint complaint;
  try {
    while (const char* line = process.nextLine(kMkisofsSilenceSeconds)) {
      followMkisofsLine(connection, line);
      complaint.take(line);
    }
  } catch (Exception* thrown) {
    // Takes ownership of the caught exception: a timeout is freed and replaced after the process
    // is terminated, anything else is released and thrown on.
    std::unique_ptr<Exception> error(thrown);
    if (!error->getMessage().equals("timeout")) throw error.release();
    process.terminate();
    throw new Exception("mkisofs timeout");
  }
  // A complaint alone does not fail the run; a nonzero exit status does, and then the last
  // complaint supplies the reason.
  if (process.getResult() != 0) throw complaint.newError();
}

}  // namespace vel
