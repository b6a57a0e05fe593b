/*
 * Writes, blanks and formats DVD media by running growisofs or dvd+rw-format and turning their
 * output into client messages, drive status and capacity figures. A run resets its figures, starts
 * the tool, reads it line by line until the output ends and only then checks the exit result. The
 * parse functions only classify a line; the follow functions act on it and throw on the lines that
 * end a write. writeDVD() stands on top and repeats a failed write, choosing between appending,
 * starting afresh and formatting first by what the failure and the medium show.
 */
#include "burn/DVDWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "burn/BurnConnection.h"
#include "burn/DiscOperations.h"
#include "burn/DriveTable.h"
#include "burn/ImageMaker.h"
#include "burn/Media.h"
#include "core/Process.h"
#include "burn/WriteProgress.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "store/Session.h"

namespace vel {

namespace {

// The longest wait for one line, not for the run: a tool that keeps printing may take as long as
// it needs.
constexpr int kDVDSilenceSeconds = 120;
constexpr int kWriteAttempts = 3;
// The reply when growisofs finds the session larger than the room on the
// medium: the words a CD write uses for the same.
constexpr const char* kNoRoomText = "may not fit";

const char* devicePath(BurnConnection& connection) {
  const char* device = connection.settings().writerRawDevice[connection.writerIndex].get();
  if (device == nullptr) throw new Exception("no writer reserved");
  return device;
}

DriveStatus& writerStatus(BurnConnection& connection) { return writerTable[connection.writerIndex]; }

const MediumKind& mediumOf(BurnConnection& connection) { return mediumByCode(connection.getOptions().medium); }

// Sets blocksCurrent equal to blocksTotal, which followGrowisofsLine() later reads as "no earlier
// session seen". As it runs for every write attempt, the figures of a failed one do not carry
// over.
void startDVDRun(BurnConnection& connection, const std::string& logLine) {
  DiscInfo& info = connection.getDiscInfo();
  info.blocksTotal = mediumBlocks(mediumOf(connection));
  info.blocksCurrent = info.blocksTotal;
  connection.writeStartTime = time(nullptr);
  writerStatus(connection).tool = "growisofs";
  connection.message("HINT", "growisofs started");
  logger.log(3, logLine.c_str());
}

// An empty directory of this run only (mkdtemp: private, never a name
// another user could plant first), removed when the run ends.
class EmptyDirectory {
 public:
  EmptyDirectory() {
    const char* base = getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path. mkdtemp() replaces the six X in place, so
    // path_ holds the real name afterwards.
    path_ = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/Velserver-blank-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) throw new Exception("cannot create a directory to blank from");
  }
  // rmdir() removes only an empty directory, so anything put in there would make it stay behind.
  ~EmptyDirectory() { rmdir(path_.c_str()); }
  EmptyDirectory(const EmptyDirectory&) = delete;
  EmptyDirectory& operator=(const EmptyDirectory&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

void startTool(BurnConnection& connection, Process& process) {
  process.logCommand();
  // The name is owned here and must live until start() has been called, since the process is given
  // only its characters.
  std::unique_ptr<String> runLog(connection.newRunLogName());
  process.setLogFile(runLog->c_str());
  process.start(nullptr, false);
}

// The next line within the DVD tools' 120 seconds; `timeoutText` after
// terminating the tool when none comes.
const char* nextDVDLine(Process& process, const char* timeoutText) {
  try {
    return process.nextLine(kDVDSilenceSeconds);
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    // Only the line reader's "timeout" is turned into the caller's text; any other error goes on
    // unchanged, with its ownership.
    if (!error->getMessage().equals("timeout")) throw error.release();
    process.terminate();
    throw new Exception("%s", timeoutText);
  }
}

void sendPercent(BurnConnection& connection, double percent) {
  // The client gets the figure as computed, while the drive status gets it through
  // boundedPercent().
  connection.message("HINT", "%s %f", "percentDone", percent);
  writerStatus(connection).percent = boundedPercent(percent);
}

// A growisofs result other than 0 fails the run (the tool's own exit
// code 1 for every fatal error, and anything else it may report).
// The tool's own last complaint (":-( media is not recognized as
// recordable DVD: 9") follows the text, so the client learns the cause.
void checkGrowisofsResult(Process& process, const std::string& complaint) {
  // Asked for only after the output has ended. A complaint does not fail the run by itself; it
  // only explains a result other than 0, and at most 200 characters of it are sent.
  int result = process.getResult();
  if (result == 0) return;
  logger.log(1, String::empty + "result of growisofs = " + result);
  if (!complaint.empty()) throw new Exception("growisofs failed: %.200s", complaint.c_str());
  throw new Exception("growisofs failed");
}

// Keeps the text of a growisofs complaint line (":-( ..." or ":-[ ...").
void takeComplaint(const char* line, std::string& complaint) {
  if (strncmp(line, ":-(", 3) == 0 || strncmp(line, ":-[", 3) == 0)
    complaint = line + 3 + strspn(line + 3, " ");
}

bool hasVideoDirectory(const std::string& dataTrack) {
  struct stat status;
  return stat((dataTrack + "/VIDEO_TS").c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void addGrowisofsOptions(BurnConnection& connection, Process& process, const std::string& dataTrack,
                         bool mediumFoundBlank) {
  Options& options = connection.getOptions();
  bool data = !dataTrack.empty();
  // -Z starts a new first session and -M appends to the existing ones. Appending is chosen only
  // for a data track on a medium not found blank, with neither blanking nor formatting asked for.
  bool fresh = options.blankTOC || options.format || !data || mediumFoundBlank;
  process.addArg(fresh ? "-Z" : "-M");
  if (data) {
    // With a data track the bare device is given, as growisofs then has the image made from the
    // arguments that follow. Otherwise the finished first track is written directly, in the form
    // device=file.
    process.addArg("%s", devicePath(connection));
  } else {
    process.addArg("%s=%s", devicePath(connection), connection.getSession()->firstTrack());
  }
  if (options.blankTOC) process.addArg("-use-the-force-luke");
  if (options.closeCD && mediumOf(connection).closedWithDVDCompat) process.addArg("-dvd-compat");
  if (options.DVDVideo && data && hasVideoDirectory(dataTrack)) process.addArg("-dvd-video");
  if (laserIsOff(connection)) process.addArg("-dry-run");
}

void sendDVDCapacity(BurnConnection& connection) {
  DiscInfo& info = connection.getDiscInfo();
  // Blocks are 2048 bytes, so twice the count is KBytes: 1000 blocks are sent as 2000. The long
  // long factor keeps the doubling from overflowing an int.
  connection.message("HINT", "capacity %lld %lld %lld", 2LL * info.blocksTotal, 2LL * info.blocksCurrent,
                     2LL * info.blocksRemaining);
  logger.verbose("blocks0 = %d, blocks1 = %d, blocks2 = %d", info.blocksTotal, info.blocksCurrent,
                 info.blocksRemaining);
}

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// A format before another try; false when it failed (a DVD+R cannot be
// formatted): the write's own error is then the reply.
bool formatForRetry(BurnConnection& connection) {
  // A failure here is logged and swallowed, because the caller still holds the write error that
  // the client should get.
  try {
    formatDVD(connection);
    return true;
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    logger.log(2, String::empty + "no further DVD write attempt: " + error->getMessage());
    return false;
  }
}

// One failed attempt of writeDVD: true when it is worth another try.
bool prepareRetry(BurnConnection& connection, Exception& error, bool& mediumFoundBlank) {
  if (startsWith(error.what(), "unable to open")) return true;
  if (strcmp(error.what(), kNoRoomText) == 0) return false;
  if (connection.getOptions().blankTOC || mediumFoundBlank) return formatForRetry(connection);
  readTOC(connection);
  if (!connection.getDiscInfo().isBlank) return false;
  // The next attempt then uses -Z in place of -M, and if that fails too, the test above leads to a
  // format.
  mediumFoundBlank = true;
  return true;
}

void followImageMakerPart(BurnConnection& connection, const char* line, GrowisofsProgress& state) {
  MkisofsLine parsed = parseMkisofsLine(line);
  DiscInfo& info = connection.getDiscInfo();
  if (parsed.extentsWritten >= 0) {
    connection.message("HINT", "%s", "percentDone 100");
    // An extent is 2048 bytes: 358400 of them are 716800 KBytes, logged as 700 MB.
    info.imageKBytes = 2 * parsed.extentsWritten;
    info.blocksRemaining = info.blocksTotal - parsed.extentsWritten;
    logger.log(2, String::empty + "mkisofs extentsWritten = " + 2 * parsed.extentsWritten / 1024 + " MB");
  }
  if (parsed.kiloBytes >= 0) {
    connection.message("HINT", "KByte %ld", parsed.kiloBytes);
  } else if (parsed.percent >= 0) {
    // The first percentage seen becomes the zero point, so that an appended session runs from 0 to
    // 100. With a base of 40, a reading of 70 is shown as (70 - 40) * 100 / 60 = 50. A base of 100
    // would divide by zero, so the reading is then shown as it is.
    if (state.base < 0) state.base = parsed.percent;
    double shown = state.base < 100 ? (parsed.percent - state.base) * 100 / (100 - state.base) : parsed.percent;
    sendPercent(connection, shown);
  }
}

}  // namespace

// The line goes to the client before it is judged, so the client also sees the one that ends the
// write. Lines that do not throw are passed on to the image maker's parser, since both tools print
// into the same output.
void followGrowisofsLine(BurnConnection& connection, const char* line, GrowisofsProgress& state) {
  connection.message("MKISOFS", "%s", line);
  GrowisofsLine parsed = parseGrowisofsLine(line);
  DiscInfo& info = connection.getDiscInfo();
  switch (parsed.kind) {
    case GrowisofsLine::kCannotOpen:
      throw new Exception("unable to open %s", devicePath(connection));
    case GrowisofsLine::kSenseError:
      throw new Exception("%s", line);
    case GrowisofsLine::kNoRoom:
      // The drive's own figure of the room left.
      info.blocksRemaining = boundedFigure(parsed.done);
      // Equal figures mean that no earlier session was reported, so the nominal size gives way to
      // the drive's. After a multi-session line they differ, and only the remaining blocks change.
      if (info.blocksCurrent == info.blocksTotal) info.blocksTotal = info.blocksCurrent = info.blocksRemaining;
      sendDVDCapacity(connection);
      throw new Exception("%s", kNoRoomText);
    case GrowisofsLine::kMultiSession:
      // The next session's start is the space already used: of 2295104 blocks with a start at
      // 512000, 1783104 are left, and 512000 / 512 is logged as 1000 MB. The base is cleared so
      // that the new image's first percentage sets it.
      info.blocksCurrent = boundedFigure(static_cast<long long>(info.blocksTotal) - parsed.sessionNext);
      state.base = -1;
      logger.log(2, String::empty + parsed.sessionNext / 512 + " MB already in use");
      break;
    case GrowisofsLine::kProgress:
      sendPercent(connection, static_cast<double>(bytesPercent(parsed.done, parsed.total)));
      // `done` is in bytes, hence the division by the block size of 2048.
      info.blocksRemaining = boundedFigure(info.blocksTotal - parsed.done / 2048);
      if (parsed.ringBuffer >= 0) writerStatus(connection).fill = boundedPercent(parsed.ringBuffer);
      break;
    case GrowisofsLine::kOther:
      break;
  }
  followImageMakerPart(connection, line, state);
}

void followDVDBlankLine(BurnConnection& connection, const char* line) {
  connection.message("MKISOFS", "%s", line);
  GrowisofsLine parsed = parseGrowisofsLine(line);
  if (parsed.kind == GrowisofsLine::kProgress) sendPercent(connection, bytesPercent(parsed.done, parsed.total));
}

void followFormatLine(BurnConnection& connection, const char* line) {
  connection.message("MKISOFS", "%s", line);
  double percent = parseFormatLine(line);
  if (percent >= 0) sendPercent(connection, percent);
}

// The tests run from the particular to the general. A line that has the right beginning but lacks
// its figures stays kOther; done, total or the session numbers may then be partly filled, so they
// mean something only together with the kind.
GrowisofsLine parseGrowisofsLine(const char* line) {
  GrowisofsLine parsed;
  if (startsWith(line, ":-( unable to open64(")) {
    parsed.kind = GrowisofsLine::kCannotOpen;
  } else if (startsWith(line, ":-[ ") &&
             (startsWith(line, ":-[ SENSE KEY=") || startsWith(line, ":-[ LBA=") ||
              strstr(line, "@LBA=") != nullptr || strstr(line, " failed with SK=") != nullptr)) {
    parsed.kind = GrowisofsLine::kSenseError;
  } else if (startsWith(line, ":-( ") && strstr(line, " blocks are free, ") != nullptr) {
    // The last colon is the one before the figures; the line itself starts with a colon and the
    // device name may hold more.
    const char* figures = strrchr(line, ':');
    if (figures != nullptr && sscanf(figures, ": %lld blocks are free, %lld", &parsed.done, &parsed.total) == 2) {
      parsed.kind = GrowisofsLine::kNoRoom;
    }
  } else if (startsWith(line, "Executing '")) {
    const char* program = line + strlen("Executing '");
    // Skips the program's name or path up to a blank or quote. The -C pair is found only as the
    // first argument: "Executing 'mkisofs -C 16,512000 ..." gives a start of 16 and a next session
    // at 512000.
    const char* after = program + strcspn(program, " '");
    if (after > program && sscanf(after, " -C %d,%d", &parsed.sessionStart, &parsed.sessionNext) == 2) {
      parsed.kind = GrowisofsLine::kMultiSession;
    }
  } else if (sscanf(line, "%lld/%lld", &parsed.done, &parsed.total) == 2 && parsed.total > 0) {
    parsed.kind = GrowisofsLine::kProgress;
    const char* ring = strstr(line, " RBU ");
    float fill;
    if (ring != nullptr && sscanf(ring, " RBU %f%%", &fill) == 1) parsed.ringBuffer = fill;
  }
  return parsed;
}

long long bytesPercent(long long done, long long total) {
  // Both figures are cut to whole KBytes before the division: 1048576 of 4194304 bytes becomes
  // 1024 * 100 / 4096 = 25. A total under 1024 bytes gives 0 and no division by zero.
  long long totalKB = total / 1024;
  return totalKB > 0 ? (done / 1024) * 100 / totalKB : 0;
}

double parseFormatLine(const char* line) {
  float percent;
  // The -1 marks a line without a percentage, which followFormatLine() skips; 0 is a valid
  // reading.
  return sscanf(line, "* formatting %f", &percent) == 1 ? percent : -1;
}

// Chooses the way by medium: dvd+rw-format where the medium is blanked by formatting, cdrecord for
// CDs and for media that cannot be rewritten. What remains is overwritten with growisofs, with
// zeros for mode "all" and otherwise with the small file system of an empty directory.
void blankDVD(BurnConnection& connection, const char* mode) {
  const MediumKind& medium = mediumOf(connection);
  if (medium.blankedByFormat) {
    blankWithFormat(connection, mode);
    return;
  }
  if (medium.family == MediumFamily::kCD || !medium.rewritable) {
    run_cdrecordBlank(connection, mode);
    return;
  }
  startDVDRun(connection, std::string("DVDplusRW::run_cdrecordBlank ") + mode);
  DriveStatus& status = writerStatus(connection);
  status.fill = 100;
  status.percent = 0;
  status.state = kDriveBlanking;
  // Declared before the process so that it is destroyed after it: the tool is gone before its
  // source directory is removed, also when a line throws.
  std::unique_ptr<EmptyDirectory> empty;
  Process process(connection.settings().growisofsPath.c_str());
  process.addArg("-Z");
  if (strcmp(mode, "all") == 0) {
    process.addArg("%s=/dev/zero", devicePath(connection));
  } else {
    empty = std::make_unique<EmptyDirectory>();
    process.addArg("%s", devicePath(connection));
    process.addArg("%s", empty->path());
  }
  process.addArg("-use-the-force-luke");
  if (laserIsOff(connection)) process.addArg("-dry-run");
  startTool(connection, process);
  std::string complaint;
  while (const char* line = nextDVDLine(process, "growisofs timeout")) {
    // Copied at once, as the next read replaces the line.
    takeComplaint(line, complaint);
    followDVDBlankLine(connection, line);
  }
  checkGrowisofsResult(process, complaint);
}

// One dvd+rw-format run with `option` (none when null) before the device.
static void runFormatTool(BurnConnection& connection, const char* option, int state) {
  DriveStatus& status = writerStatus(connection);
  status.fill = 100;
  status.percent = 0;
  status.state = state;
  status.tool = "dvd+rw-format";
  connection.writeStartTime = time(nullptr);
  connection.message("HINT", "dvd-format started");
  logger.info("Server::run_DVDplusRW_format");
  Process process(connection.settings().formatPath.c_str());
  if (option != nullptr) process.addArg("%s", option);
  process.addArg("%s", devicePath(connection));
  startTool(connection, process);
  while (const char* line = nextDVDLine(process, "run_DVDplusRW_format timeout")) followFormatLine(connection, line);
  int result = process.getResult();
  if (result == 0) return;
  logger.log(1, String::empty + "result of dvd+rw-format = " + result);
  throw new Exception("dvd+rw-format failed");
}

// Also the step before a repeated write, which is why the drive is shown as writing and not as
// blanking.
void formatDVD(BurnConnection& connection) { runFormatTool(connection, nullptr, kDriveWriting); }

void blankWithFormat(BurnConnection& connection, const char* mode) {
  logger.log(3, String::empty + "DVD blank " + mode);
  runFormatTool(connection, strcmp(mode, "all") == 0 ? "-blank=full" : "-blank", kDriveBlanking);
  // The tool's last reading may fall short of 100, so completion is reported here, after
  // runFormatTool() has returned without throwing.
  connection.message("HINT", "%s %f", "percentDone", 100.0);
  writerStatus(connection).percent = 100;
}

void growisofs(BurnConnection& connection, bool mediumFoundBlank) {
  std::string dataTrack = dataTrackOf(connection);
  const char* first = connection.getSession()->firstTrack();
  startDVDRun(connection, std::string("DVDplusRW::growisofs ") + (first != nullptr ? first : ""));
  writerStatus(connection).state = kDriveWriting;
  Process process(connection.settings().growisofsPath.c_str());
  addGrowisofsOptions(connection, process, dataTrack, mediumFoundBlank);
  // A data track needs the image maker's arguments behind the growisofs options, so startMkisofs()
  // goes on with the same process; a ready image needs no more arguments.
  if (!dataTrack.empty()) {
    startMkisofs(connection, process);
  } else {
    startTool(connection, process);
  }
  GrowisofsProgress state;
  std::string complaint;
  while (const char* line = nextDVDLine(process, "growisofs timeout")) {
    takeComplaint(line, complaint);
    followGrowisofsLine(connection, line, state);
  }
  // Comes before the result check, so the client gets the capacity even when the tool then turns
  // out to have failed.
  sendDVDCapacity(connection);
  checkGrowisofsResult(process, complaint);
}

void writeDVD(BurnConnection& connection, bool& mediumFoundBlank) {
  mediumFoundBlank = false;
  // Stands outside the loop: a requested format that fails ends the operation at once, without a
  // write attempt.
  if (connection.getOptions().format) formatDVD(connection);
  std::unique_ptr<Exception> last;
  for (int attempt = 1; attempt <= kWriteAttempts; attempt++) {
    try {
      growisofs(connection, mediumFoundBlank);
      return;
    } catch (Exception* thrown) {
      // Takes ownership and deletes the error of the attempt before, so the last write error is
      // the one thrown at the end.
      last.reset(thrown);
    }
    logger.log(2, String::empty + "DVD write attempt " + attempt + " failed: " + last->getMessage());
    // The attempt count is tested first, so no format or TOC read is spent after the third
    // failure. The flag set by prepareRetry() goes into the next growisofs() call and is also left
    // for the caller.
    if (attempt == kWriteAttempts || !prepareRetry(connection, *last, mediumFoundBlank)) break;
  }
  throw last.release();
}

}  // namespace vel
