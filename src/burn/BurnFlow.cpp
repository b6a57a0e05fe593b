#include "burn/BurnFlow.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "burn/BurnConnection.h"
#include "burn/Cdrecord.h"
#include "burn/DiscOperations.h"
#include "burn/DriveTable.h"
#include "burn/ImageMaker.h"
#include "burn/Media.h"
#include "core/Process.h"
#include "burn/Reservation.h"
#include "burn/ToolArgs.h"
#include "burn/Verify.h"
#include "burn/WriteProgress.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "store/Session.h"

namespace vel {

namespace {

constexpr int kImageMakerPriority = 97;

bool isDataSession(BurnConnection& connection) { return !dataTrackOf(connection).empty(); }

bool writesOnTheFly(BurnConnection& connection) {
  return connection.settings().imageOnTheFly && isDataSession(connection);
}

void addTrackPaths(BurnConnection& connection, Cdrecord& cdrecord) {
  Session* session = connection.getSession();
  for (const char* track = session->firstTrack(); track != nullptr; track = session->nextTrack()) {
    cdrecord.addArg("%s", track);
  }
}

void addTrackPart(BurnConnection& connection, Cdrecord& cdrecord) {
  DiscInfo& info = connection.getDiscInfo();
  if (isDataSession(connection)) {
    if (connection.settings().imageOnTheFly) {
      cdrecord.addArg("tsize=%ds", info.imageExtents);
      cdrecord.addArg("-waiti");
      if (info.imageExtents < 512) cdrecord.addArg("padsize=%ds", 512 - info.imageExtents);
      cdrecord.addArg("-data");
      cdrecord.addArg("-");
    } else {
      cdrecord.addArg("-data");
      cdrecord.addArg("%s", imageFileOf(connection));
    }
    return;
  }
  const char* first = connection.getSession()->firstTrack();
  if (first != nullptr && strstr(first, ".wav") != nullptr) {
    cdrecord.addArg("-pad");
    if (connection.getOptions().DAO) cdrecord.addArg("-dao");
  } else {
    cdrecord.addArg("-data");
  }
  addTrackPaths(connection, cdrecord);
}

// The image maker's standard error on the fly: copied to its run log by
// nextLine only.
void drainImageMakerLines(Process& mkisofs, bool& open, int& counter, ImageMakerComplaint& complaint) {
  do {
    const char* line = mkisofs.nextLine(0);
    if (line == nullptr) {
      open = false;
      return;
    }
    complaint.take(line);
    logger.debug("imageOTF", "mkisofs %d", ++counter);
  } while (mkisofs.lineReady());
}

// Reads the writer's buffered lines; false once its output has ended.
bool followWriterLines(BurnConnection& connection, Cdrecord& cdrecord, int& counter) {
  do {
    logger.debug("imageOTF", "cdrecord %d", ++counter);
    const char* line = cdrecord.nextLine(0);
    if (line == nullptr) return false;
    followCdrecordLine(connection, cdrecord, line);
  } while (cdrecord.lineReady());
  return true;
}

// Waits until the writer's output (or the image maker's stderr, when
// `mkisofs` is given and still open) is readable. Throws the silence
// error, after terminating the writer, when both stay silent for
// toolSilenceSeconds() after `lastOutput` (a writer waiting for the image
// while the image maker still scans a large tree is not hung).
int waitForOutput(Cdrecord& cdrecord, Process* mkisofs, bool mkisofsOpen, time_t lastOutput) {
  int silence = toolSilenceSeconds();
  for (;;) {
    if (cdrecord.lineReady()) return 1;
    if (mkisofs != nullptr && mkisofsOpen && mkisofs->lineReady()) return 2;
    time_t left = lastOutput + silence - time(nullptr);
    if (left <= 0) {
      cdrecord.terminate();
      throw newSilenceError("cdrecord", silence);
    }
    pollfd entries[2] = {{cdrecord.stdoutFd(), POLLIN, 0},
                         {mkisofs != nullptr && mkisofsOpen ? mkisofs->stderrFd() : -1, POLLIN, 0}};
    int ready = poll(entries, 2, static_cast<int>(left > 60 ? 60000 : left * 1000));
    if (ready < 0 && errno != EINTR) throw new Exception("poll failed");
    if (ready <= 0) continue;
    if (entries[0].revents != 0) return 1;
    if (entries[1].revents != 0) return 2;
  }
}

void followWrite(BurnConnection& connection, Cdrecord& cdrecord, Process* mkisofs,
                 ImageMakerComplaint& complaint) {
  bool mkisofsOpen = mkisofs != nullptr;
  int writerLines = 0;
  int imageMakerLines = 0;
  time_t lastOutput = time(nullptr);
  for (;;) {
    if (waitForOutput(cdrecord, mkisofs, mkisofsOpen, lastOutput) == 2) {
      drainImageMakerLines(*mkisofs, mkisofsOpen, imageMakerLines, complaint);
    } else if (!followWriterLines(connection, cdrecord, writerLines)) {
      return;
    }
    lastOutput = time(nullptr);
  }
}

// After a successful write on the fly: the image maker must have ended
// well too, or the disc holds a broken image.
void checkImageMaker(Process& mkisofs, ImageMakerComplaint& complaint) {
  while (const char* line = nextToolLine(mkisofs, "mkisofs")) complaint.take(line);
  if (mkisofs.getResult() != 0) throw complaint.newError();
}

// The largest pipe an unprivileged process may ask for (1 MB unless the
// administrator changed it).
int largestPipeSize() {
  int size = 1 << 20;
  FILE* file = fopen("/proc/sys/fs/pipe-max-size", "re");
  if (file == nullptr) return size;
  if (fscanf(file, "%d", &size) != 1 || size <= 0) size = 1 << 20;
  fclose(file);
  return size;
}

// The pipe between image maker and writer holds 64 KB by default: a
// larger one lets the image maker run ahead while the writer is busy, so
// neither waits for the other at every few blocks. A refusal (the user's
// pipe quota) only leaves the default.
void enlargeImagePipe(int descriptor) {
  if (fcntl(descriptor, F_SETPIPE_SZ, largestPipeSize()) < 0) {
    logger.log(3, String::empty + "cannot enlarge the image pipe: " + strerror(errno));
  }
}

void startImageMaker(BurnConnection& connection, Process& mkisofs, Cdrecord& cdrecord) {
  startMkisofs(connection, mkisofs);
  enlargeImagePipe(mkisofs.stdoutFd());
  setRealTimePriority(mkisofs.pid(), connection.settings().setSchedulerPath.c_str());
  int image = fcntl(mkisofs.stdoutFd(), F_DUPFD_CLOEXEC, 0);
  if (image < 0) throw new Exception("dup failed");
  cdrecord.setStdin(image);
}

void setWriterStatus(BurnConnection& connection, int fill, int percent, int state) {
  DriveStatus& status = writerTable[connection.writerIndex];
  status.fill = fill;
  status.percent = percent;
  status.state = state;
}

// Runs `step` and ignores what it throws: clean-up after a failure must not
// replace the failure.
template <typename Step>
void quietly(Step step) {
  try {
    step();
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    logger.log(2, String::empty + "after a failed burn: " + error->getMessage());
  }
}

void blankTOCFirst(BurnConnection& connection) {
  connection.message("HINT", "blanking TOC");
  try {
    connection.run_cdrecordBlank("fast");
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    if (connection.getDiscInfo().erasable) throw error.release();
    logger.log(3, String::empty + "blanking TOC of a medium that is not erasable: " + error->getMessage());
  }
}

// Steps 2 to 7 of one copy: the checks, the image, the write, the verify.
void writeOneCopy(BurnConnection& connection, bool data) {
  Options& options = connection.getOptions();
  if (options.warnIfNotEmpty) {
    readTOC(connection);
    if (!connection.getDiscInfo().isBlank) throw new Exception("medium is not empty");
  }
  if (options.medium != Options::kMediumCD) {
    connection.writeDVD();
  } else {
    if (data) checkBootImage(connection);
    if (options.blankTOC) blankTOCFirst(connection);
    if (data) {
      connection.message("HINT", "making image");
      run_mkisofs(connection);
      connection.message("HINT", "image ready");
    }
    connection.message("HINT", "cdrecord started");
    writeWithRestart(connection);
  }
  if (options.verify) verify(connection);
}

void burnCopyNumber(BurnConnection& connection, bool data, int copy) {
  const char* kind = data ? "S" : "I";
  waitForCD(connection);
  writerTable[connection.writerIndex].medium = mediumByCode(connection.getOptions().medium).word;
  try {
    writeOneCopy(connection, data);
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    quietly([&] { readTOC(connection); });
    connection.recordResult(kind, error->what());
    throw error.release();
  }
  connection.recordResult(kind, laserIsOff(connection) ? kSimulatedResult : "OK");
  if (connection.settings().ejectOnDone) ejectWriter(connection);
  if (connection.getOptions().copies > 1) {
    logger.info("cdrecord success (copy %d)", copy);
  } else {
    logger.info("cdrecord success");
  }
}

// Gives back what a burn holds: the writer (after opening its tray when
// a medium is in it and ejectOnDone is on, for a failed burn), its image
// file, the queue place.
void releaseBurn(BurnConnection& connection, bool failed) {
  if (connection.writerIndex >= 0) {
    if (failed && connection.settings().ejectOnDone) {
      quietly([&] {
        if (!noDisc(connection, false)) ejectWriter(connection);
      });
    }
    // The entry stays this connection's until releaseWriter: marked free
    // earlier, another burn could take it and have its owner cleared.
    quietly([&] { releaseImage(connection); });
    releaseWriter(connection);
  }
  leaveQueue(connection, connection.writerQueue());
}

}  // namespace

void setRealTimePriority(pid_t pid, const char* setSchedulerPath) {
  sched_param parameter = {};
  parameter.sched_priority = kImageMakerPriority;
  if (sched_setscheduler(pid, SCHED_RR, &parameter) == 0) return;
  int result = -1;
  try {
    Process scheduler(setSchedulerPath);
    scheduler.addArg("%d", static_cast<int>(pid));
    scheduler.addArg("RR");
    scheduler.addArg("%d", kImageMakerPriority);
    result = scheduler.run();
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
  }
  if (result != 0) logger.verbose("Cannot set scheduler to RR %d", kImageMakerPriority);
}

void releaseImage(BurnConnection& connection) {
  const BurnSettings& settings = connection.settings();
  if (!settings.removeSessions || settings.imageOnTheFly || connection.writerIndex < 0) return;
  const char* image = settings.imageFile[connection.writerIndex].get();
  if (image == nullptr) return;
  int descriptor = open(image, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor >= 0) close(descriptor);
}

void addWriteArguments(BurnConnection& connection, Cdrecord& cdrecord) {
  addArgs(cdrecord, connection.settings().cdrecordArgs.get());
  if (connection.getOptions().overburn) {
    addArgs(cdrecord, connection.settings().overburnSupportArgs.c_str());
    cdrecord.allowOverburn();
  }
  addWriterOptions(connection, cdrecord);
  cdrecord.addArg("-v");
  addTrackPart(connection, cdrecord);
}

void run_cdrecord2(BurnConnection& connection) {
  connection.writeStartTime = time(nullptr);
  setWriterStatus(connection, 100, 0, kDriveWriting);
  logger.verbose("Server::run_cdrecord2");
  Cdrecord cdrecord(connection.settings(), connection.writerIndex, &connection.getDiscInfo());
  addWriteArguments(connection, cdrecord);
  std::unique_ptr<Process> mkisofs;
  if (writesOnTheFly(connection)) {
    mkisofs = std::make_unique<Process>(connection.settings().mkisofsPath.c_str());
    startImageMaker(connection, *mkisofs, cdrecord);
  }
  cdrecord.logCommand();
  std::unique_ptr<String> runLog(connection.newRunLogName());
  cdrecord.setLogFile(runLog->c_str());
  cdrecord.start(nullptr, false);
  ImageMakerComplaint complaint;
  followWrite(connection, cdrecord, mkisofs.get(), complaint);
  finishCdrecord(connection, cdrecord);
  if (mkisofs) checkImageMaker(*mkisofs, complaint);
}

void writeWithRestart(BurnConnection& connection) {
  try {
    run_cdrecord2(connection);
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    if (error->getMessage().equals("perhaps a DVD+RW")) throw new Exception("Invalid medium!");
    if (!error->getMessage().equals("restartWithoutMulti")) throw error.release();
    logger.info("restarting cdrecord without -multi");
    connection.getOptions().closeCD = 1;
    error.reset();
    run_cdrecord2(connection);
  }
}

void burnSession(BurnConnection& connection) {
  Session* session = connection.getSession();
  if (session == nullptr || session->firstTrack() == nullptr) throw new Exception("empty session");
  connection.burnStartTime = time(nullptr);
  joinQueue(connection, connection.writerQueue());
  try {
    waitForWriter(connection);
    connection.writeStartTime = time(nullptr);
    bool data = isDataSession(connection);
    for (int copy = 1; copy <= connection.getOptions().copies; copy++) burnCopyNumber(connection, data, copy);
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    releaseBurn(connection, true);
    throw error.release();
  }
  releaseBurn(connection, false);
  connection.sendOK("%s", laserIsOff(connection) ? kSimulatedSuccess : "cdrecord success");
}

}  // namespace vel
