// The blank command and the plain cdrecord blanking run of
// DiscOperations.h.
#include <cstring>
#include <ctime>
#include <memory>

#include "burn/BurnConnection.h"
#include "burn/Cdrecord.h"
#include "burn/DiscInfo.h"
#include "burn/DiscOperations.h"
#include "burn/DriveTable.h"
#include "burn/Media.h"
#include "burn/Reservation.h"
#include "burn/WriteProgress.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/String.h"

namespace vel {

namespace {

// Picks the mode by whole words: the added space lets the last word match, so "blank fast" gives
// "fast", while a word needs a space before it too. With several modes "all" wins over "fast" and
// "fast" over "session"; null or no mode gives "help".
const char* blankMode(const char* commandLine) {
  String line(String::empty + (commandLine != nullptr ? commandLine : "") + " ");
  const char* text = line.c_str();
  if (strstr(text, " all ") != nullptr) return "all";
  if (strstr(text, " fast ") != nullptr) return "fast";
  if (strstr(text, " session ") != nullptr) return "session";
  return "help";
}

bool isTimeout(Exception* error) { return strcmp(error->what(), "timeout") == 0; }

// Progress is guessed from elapsed time: 41 of 82 expected seconds give 50. It stops at 99,
// because 100 is reported only when the run has succeeded.
void sendEstimate(BurnConnection& connection, const char* mode, time_t started) {
  double percent = (time(nullptr) - started) * 100.0 / expectedBlankSeconds(mode, connection.getDiscInfo());
  if (percent >= 100) percent = 99;
  connection.message("HINT", "percentDone %f", percent);
  writerTable[connection.writerIndex].percent = static_cast<int>(percent);
}

// The next line of the blanking run, sending an estimate for every silent
// second. A drive silent for much longer than the blanking should take is
// given up (the silence bound plus the expected time).
const char* nextBlankLine(BurnConnection& connection, Cdrecord& cdrecord, const char* mode, time_t started) {
  int limit = toolSilenceSeconds() + expectedBlankSeconds(mode, connection.getDiscInfo());
  // Set anew on each call, so the limit measures the silence since the last line and not the
  // length of the run.
  time_t lastLine = time(nullptr);
  for (;;) {
    try {
      return cdrecord.nextLine(1);
    } catch (Exception* thrown) {
      std::unique_ptr<Exception> error(thrown);
      // Only the one-second timeout is swallowed and freed here; any other error goes on to the
      // caller, who then owns it.
      if (!isTimeout(error.get())) throw error.release();
    }
    if (time(nullptr) - lastLine > limit) {
      cdrecord.terminate();
      throw newSilenceError("cdrecord", limit);
    }
    sendEstimate(connection, mode, started);
  }
}

// A CD-R cannot be blanked: refused before the blanking run, instead of
// the drive's error after it. A DVD+RW (the ATIP's manufacturer index -1)
// is blanked by its own handler.
void refuseUnlessRewritable(BurnConnection& connection) {
  const DiscInfo& info = connection.getDiscInfo();
  if (connection.getOptions().medium != Options::kMediumCD || info.erasable != 0 ||
      info.manufacturerIndex == -1)
    return;
  throw new Exception("medium is not rewritable: a CD-R cannot be blanked");
}

void blankReserved(BurnConnection& connection, const char* commandLine) {
  const char* mode = blankMode(commandLine);
  waitForCD(connection);
  readATIP(connection);
  refuseUnlessRewritable(connection);
  readTOC(connection);
  connection.message("HINT", "cdrecord started");
  writerTable[connection.writerIndex].medium = mediumByCode(connection.getOptions().medium).word;
  connection.run_cdrecordBlank(mode);
  writerTable[connection.writerIndex].percent = 100;
  readTOC(connection);
  if (connection.settings().ejectOnDone) ejectWriter(connection);
  logger.log(3, "cdrecord success");
}

}  // namespace

// Adds a fifth to a rough time, in whole numbers: "fast" at speed 4 is 240 / 4 + 9 = 69, so 82
// seconds; 360000 blocks at speed 4 are 1209, so 1450. A speed below 1 counts as 1. The result is
// at least 10, so sendEstimate can divide by it.
int expectedBlankSeconds(const char* mode, const DiscInfo& info) {
  int speed = info.writeSpeed < 1 ? 1 : info.writeSpeed;
  int seconds;
  if (strstr(mode, "fast") != nullptr) {
    seconds = 240 / speed + 9;
  } else if (info.blocksTotal > 0) {
    seconds = info.blocksTotal / 75 / speed + 9;
  } else {
    seconds = 4800;
  }
  return seconds * 12 / 10;
}

void blank(BurnConnection& connection, const char* commandLine) {
  WaitingQueue* queue = connection.writerQueue();
  // Joined outside the try: if this throws, leaveQueue is not called.
  joinQueue(connection, queue);
  try {
    waitForWriter(connection);
    blankReserved(connection, commandLine);
    releaseWriter(connection);
    leaveQueue(connection, queue);
    // Replied once the writer is free, so the client's next command finds
    // it free.
    connection.sendOK("cdrecord success");
  } catch (Exception*) {
    releaseWriterAfterError(connection, false);
    leaveQueue(connection, queue);
    throw;
  }
}

void run_cdrecordBlank(BurnConnection& connection, const char* mode) {
  DriveStatus& status = writerTable[connection.writerIndex];
  status.fill = 100;
  status.percent = 0;
  status.state = kDriveBlanking;
  logger.log(4, "Server::run_cdrecordBlank");
  Cdrecord cdrecord(connection.settings(), connection.writerIndex, &connection.getDiscInfo());
  cdrecord.addArg("blank=%s", mode);
  addGracetime(connection.settings(), cdrecord);
  cdrecord.addArg("speed=%d", connection.getOptions().speed);
  cdrecord.addArg("-v");
  cdrecord.logCommand();
  setRunLog(connection, cdrecord);
  cdrecord.start(nullptr, false);
  time_t started = time(nullptr);
  while (const char* line = nextBlankLine(connection, cdrecord, mode, started)) {
    connection.message("CDRECORD", "%s", line);
  }
  if (cdrecord.getResult() != 0) throwWriterError(cdrecord);
  connection.message("HINT", "percentDone %f", 100.0);
  status.percent = 100;
}

}  // namespace vel
