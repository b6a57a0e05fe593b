// The burnCopy command and its two copy runs (cdrecord, cdrdao) of
// DiscOperations.h.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "burn/BurnConnection.h"
#include "burn/Cdrdao.h"
#include "burn/Cdrecord.h"
#include "burn/DiscInfo.h"
#include "burn/DiscOperations.h"
#include "burn/DriveTable.h"
#include "burn/Reservation.h"
#include "burn/ToolArgs.h"
#include "burn/Verify.h"
#include "burn/WriteProgress.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/String.h"

namespace vel {

namespace {

// `devices` must be one of the settings' reader arrays: cdrecord is given the raw device, cdrdao
// the name from `readers`. The index is checked against both the configured count and the table
// size before the array is read.
const char* readerDevice(BurnConnection& connection, const SettingText* devices) {
  int index = connection.readerIndex;
  if (index < 0 || index >= connection.settings().numberOfReaders || index >= kMaxDrives ||
      devices[index].get() == nullptr) {
    throw new Exception("no reader reserved");
  }
  return devices[index].get();
}

// Needs a reserved writer, because writerIndex indexes the table directly. Setting the percentage
// to 0 keeps the figure of an earlier copy from showing.
void startWriting(BurnConnection& connection, const char* logLine) {
  connection.writeStartTime = time(nullptr);
  DriveStatus& status = writerTable[connection.writerIndex];
  status.fill = 100;
  status.percent = 0;
  status.state = kDriveWriting;
  logger.log(4, logLine);
}

// One copy onto the medium in the writer, with its statistics line.
void copyOnce(BurnConnection& connection) {
  Options& options = connection.getOptions();
  try {
    if (options.blankTOC != 0) {
      connection.message("HINT", "blanking TOC");
      connection.run_cdrecordBlank("fast");
    }
    connection.message("HINT", "cdrecord started");
    readerTable[connection.readerIndex].state = kDriveCopying;
    if (connection.settings().copyWithCdrdao) {
      run_cdrdaoCopy(connection);
      // After cdrdao only a disc whose first track is data is verified; after cdrecord the option
      // alone decides.
      if (options.verify != 0 && connection.getDiscInfo().firstTrackIsData == 1) verifyCopy(connection);
    } else {
      run_cdrecordCopy(connection);
      if (options.verify != 0) verifyCopy(connection);
    }
  } catch (Exception* thrown) {
    // Exceptions are thrown as pointers, so the catcher owns them. The holder keeps the error
    // alive through the TOC read, and release() hands it to the next catcher.
    std::unique_ptr<Exception> error(thrown);
    try {
      readTOC(connection);
    } catch (Exception* tocError) {
      // A failure to read the TOC is dropped, so that the copy's own error is the one recorded and
      // thrown.
      delete tocError;
    }
    connection.recordResult("C", error->what());
    throw error.release();
  }
  connection.recordResult("C", laserIsOff(connection) ? kSimulatedResult : "OK");
}

void copyReserved(BurnConnection& connection) {
  waitForMaster(connection);
  int copies = connection.getOptions().copies;
  // Every copy waits for its own medium and ejects it, while the source stays in the reader until
  // the last is done. A throw ends the loop, so the remaining copies are not tried.
  for (int copy = 1; copy <= copies; copy++) {
    waitForCD(connection);
    copyOnce(connection);
    ejectWriter(connection);
    if (copies > 1) {
      logger.info("cdrecord success (copy %d)", copy);
    } else {
      logger.info("cdrecord success");
    }
  }
  ejectReader(connection);
}

// Called while another error is being handled: a throw from here would replace that error and skip
// the release of the reader and the leaving of both queues.
void ejectReaderQuietly(BurnConnection& connection) {
  try {
    ejectReader(connection);
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    logger.log(2, String::empty + "releasing the reader: " + error->getMessage());
  }
}

}  // namespace

void followCdrdaoLine(BurnConnection& connection, const CdrdaoParser& cdrdao, const char* line) {
  connection.message("CDRECORD", "%s", line);
  if (cdrdao.lineKind() != CdrdaoParser::kProgressLine) return;
  int written = cdrdao.written();
  int total = cdrdao.total();
  connection.message("HINT", "Track 01: %d of %d", written, total);
  DriveStatus& status = writerTable[connection.writerIndex];
  // 175 of 700 gives 25. The product is made in long long, so large figures do not overflow, and a
  // total of 0 counts as complete instead of dividing by zero.
  status.percent = total == 0 ? 100 : static_cast<int>(written * 100LL / total);
  status.fill = cdrdao.buffer();
}

// Takes the reader first and then the writer, so two copies cannot each hold the drive that the
// other is waiting for. The drives are given back in the opposite order.
void burnCopy(BurnConnection& connection) {
  WaitingQueue* readers = connection.readerQueue();
  WaitingQueue* writers = connection.writerQueue();
  // Stands outside the try block: if joining fails, the cleanup below does not run.
  joinQueue(connection, readers);
  try {
    waitForReader(connection);
    joinQueue(connection, writers);
    waitForWriter(connection);
    connection.writeStartTime = time(nullptr);
    copyReserved(connection);
    releaseWriter(connection);
    leaveQueue(connection, writers);
    releaseReader(connection);
    leaveQueue(connection, readers);
    // Replied once the drives are free, so the client's next command
    // finds them free.
    connection.sendOK("%s", laserIsOff(connection) ? kSimulatedSuccess : "cdrecord success");
  } catch (Exception*) {
    releaseWriterAfterError(connection, true);
    // The failure may have come while still waiting for a reader; a negative index means there is
    // none to eject.
    if (connection.readerIndex >= 0) ejectReaderQuietly(connection);
    releaseReader(connection);
    leaveQueue(connection, writers);
    leaveQueue(connection, readers);
    // Passes on the same exception pointer, which is why this handler must not delete it.
    throw;
  }
}

void run_cdrecordCopy(BurnConnection& connection) {
  startWriting(connection, "Server::run_cdrecordCopy");
  Cdrecord cdrecord(connection.settings(), connection.writerIndex, &connection.getDiscInfo());
  addArgs(cdrecord, connection.settings().cdrecordArgs.get());
  addWriterOptions(connection, cdrecord);
  cdrecord.addArg("-v");
  // Makes cdrecord take the track's length from the ISO 9660 file system on the source, so the raw
  // device that follows can be read as a track.
  cdrecord.addArg("-isosize");
  cdrecord.addArg("%s", readerDevice(connection, connection.settings().readerRawDevice));
  cdrecord.logCommand();
  setRunLog(connection, cdrecord);
  cdrecord.start(nullptr, false);
  while (const char* line = nextToolLine(cdrecord, "cdrecord")) {
    followCdrecordLine(connection, cdrecord, line);
  }
  finishCdrecord(connection, cdrecord);
}

void run_cdrdaoCopy(BurnConnection& connection) {
  startWriting(connection, "Server::run_cdrdaoCopy");
  Options& options = connection.getOptions();
  Cdrdao cdrdao(connection.settings(), &connection.getDiscInfo());
  cdrdao.addArg("copy");
  cdrdao.addArg("-n");
  cdrdao.addArg("--on-the-fly");
  addArgs(cdrdao, connection.settings().cdrdaoArgs.get());
  if (laserIsOff(connection)) cdrdao.addArg("--simulate");
  cdrdao.addArg("--speed");
  cdrdao.addArg("%d", options.speed);
  cdrdao.addArg("-v");
  cdrdao.addArg("2");
  cdrdao.addArg("--source-device");
  cdrdao.addArg("%s", readerDevice(connection, connection.settings().readers));
  cdrdao.addArg("--device");
  // The writer is named by its cdrecord device here too, and an index outside the configured
  // writers throws before cdrdao is started.
  cdrdao.addArg("%s", Cdrecord::writerDevice(connection.settings(), connection.writerIndex));
  cdrdao.logCommand();
  setRunLog(connection, cdrdao);
  cdrdao.start(nullptr, false);
  // The copy fails when cdrdao fails; its last "ERROR:" line says why.
  std::string lastError;
  while (const char* line = nextToolLine(cdrdao, "cdrdao")) {
    followCdrdaoLine(connection, cdrdao.parser(), line);
    // Later errors overwrite earlier ones. The text is copied because it is used after the loop,
    // when `line` is gone.
    if (strncmp(line, "ERROR: ", 7) == 0) lastError = line + 7;
  }
  // The exit result alone decides: an "ERROR:" line followed by result 0 still counts as a good
  // copy.
  int result = cdrdao.getResult();
  if (result == 0) return;
  if (!lastError.empty()) throw new Exception("%s", lastError.c_str());
  throw new Exception("cdrdao failed with result %d", result);
}

}  // namespace vel
