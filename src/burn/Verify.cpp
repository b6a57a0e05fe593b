/*
 * Runs the external verify program over a freshly written medium and turns its output into client
 * messages, drive status and a final verdict. verify and verifyCopy differ only in the flag that
 * makes verifyFrom take the reader as the source. verifyFrom picks the source, reloads the writer,
 * starts the program and hands each line to followVerifyLine, which classifies it and collects
 * errors and the last text in a VerifyRun. That record decides, together with the exit status,
 * whether the run ends in an exception.
 */
#include "burn/Verify.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "burn/BurnConnection.h"
#include "burn/DiscInfo.h"
#include "burn/DiscOperations.h"
#include "burn/DriveTable.h"
#include "core/Process.h"
#include "burn/WriteProgress.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "store/Session.h"

namespace vel {

namespace {

bool isDirectory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// The index tests come before the array access, so an unreserved or out-of-range drive ends in the
// `missing` text and never in a read past the table.
const char* deviceOf(const SettingText* devices, int count, int index, const char* missing) {
  if (index < 0 || index >= count || index >= kMaxDrives || devices[index].get() == nullptr) {
    throw new Exception("%s", missing);
  }
  return devices[index].get();
}

// What is verified: the session's first track (a data directory or an
// image whose path contains ".iso"), or, without a session, the master in
// the reader. False when there is nothing to verify (an audio session).
bool findSource(BurnConnection& connection, bool fromReader, std::string& source, bool& isDataDirectory) {
  isDataDirectory = false;
  Session* session = connection.getSession();
  if (session == nullptr || fromReader) {
    const BurnSettings& settings = connection.settings();
    source = deviceOf(settings.readerRawDevice, settings.numberOfReaders, connection.readerIndex,
                      "no reader reserved");
    return true;
  }
  const char* track = session->firstTrack();
  if (track == nullptr) return false;
  source = track;
  isDataDirectory = isDirectory(track);
  // The match is anywhere in the path: "/tmp/disc.iso" is verified, "/tmp/track.wav" is not.
  return isDataDirectory || source.find(".iso") != std::string::npos;
}

void verifyFrom(BurnConnection& connection, bool fromReader) {
  logger.log(4, "Server::verify()");
  if (laserIsOff(connection)) return;
  std::string source;
  bool isDataDirectory = false;
  // Leaving here comes before the first change to the writer's table entry, so an audio session
  // neither alters the drive status nor moves the tray.
  if (!findSource(connection, fromReader, source, isDataDirectory)) return;
  writerTable[connection.writerIndex].percent = 0;
  writerTable[connection.writerIndex].state = kDriveVerifying;
  connection.message("HINT", "verifying");
  ejectWriter(connection);
  loadWriter(connection);
  const BurnSettings& settings = connection.settings();
  Process program(settings.verifyPath.c_str());
  if (settings.maxVerifySpeedSet) program.addArg("maxSpeed=%d", settings.maxVerifySpeed);
  program.addArg("%s", source.c_str());
  program.addArg("%s", deviceOf(settings.writerRawDevice, settings.numberOfWriters, connection.writerIndex,
                                "no writer reserved"));
  program.logCommand();
  setRunLog(connection, program);
  program.start(nullptr, false);
  VerifyRun run;
  while (const char* line = nextToolLine(program, "Velverify")) followVerifyLine(connection, run, line);
  // For a data directory the error count decides before the exit status is looked at. For an image
  // or a copy only the exit status counts, and an error line serves just as the failure text.
  if (run.errors > 0 && isDataDirectory) throw new Exception("%d verify errors", run.errors);
  if (program.getResult() != 0) throw new Exception("%s", run.lastText.c_str());
}

}  // namespace

void followVerifyLine(BurnConnection& connection, VerifyRun& run, const char* line) {
  if (line[0] != '\0') connection.message("Velverify", "%s", line);
  int megabytes = 0;
  switch (classifyVerifyLine(line, megabytes)) {
    case kVerifyProgress: {
      int percent = verifyPercent(connection.getDiscInfo(), megabytes);
      connection.message("HINT", "percentDone %d", percent);
      writerTable[connection.writerIndex].percent = percent;
      break;
    }
    case kVerifyError:
      if (logger.level() <= 4) logger.log(2, line);
      run.lastText = line;
      run.errors++;
      break;
    case kVerifyText:
      run.lastText = line;
      break;
  }
}

VerifyLineKind classifyVerifyLine(const char* line, int& megabytes) {
  // On a failed match `megabytes` keeps the caller's value. A text line that happens to start with
  // a digit counts as progress too.
  if (sscanf(line, "%d", &megabytes) == 1) return kVerifyProgress;
  if (strncmp(line, "error:", 6) == 0) return kVerifyError;
  return kVerifyText;
}

int verifyPercent(const DiscInfo& info, int megabytes) {
  long long kilobytes = 0;
  if (info.blocksCurrent > info.blocksRemaining) {
    // With 2048-byte sectors the factor is 4, halved to 2 KB a block: 51200 written blocks give
    // 102400 KB.
    kilobytes = (static_cast<long long>(info.blocksCurrent) - info.blocksRemaining) * (info.sectorSize / 512) / 2;
  }
  if (kilobytes <= 0) kilobytes = 102400;
  // 102400 is 100 percent times 1024 KB per megabyte, so 25 MB of 102400 KB gives 25. With the
  // fallback amount the megabyte number itself is the percent. The result is not capped at 100.
  return static_cast<int>(megabytes * 102400LL / kilobytes);
}

void verify(BurnConnection& connection) { verifyFrom(connection, false); }

void verifyCopy(BurnConnection& connection) { verifyFrom(connection, true); }

}  // namespace vel
