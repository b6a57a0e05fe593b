// The short drive runs of DiscOperations.h: tray moves, the disc check and
// the medium, TOC and multi-session queries.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "burn/BurnConnection.h"
#include "burn/Cdrecord.h"
#include "burn/DiscInfo.h"
#include "burn/DiscOperations.h"
#include "burn/WriteProgress.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/String.h"

namespace vel {

namespace {

// Bounds the checks in noDisc that ask to be repeated. With the 2 s pause after each one, a drive
// that keeps becoming ready holds the caller for about 40 s plus the runs themselves.
constexpr int kDiscChecks = 20;
int pauseMsForTesting = 0;

void pause(int milliseconds) {
  if (pauseMsForTesting > 0) milliseconds = pauseMsForTesting;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Starts `process` and reads its output to the end (each line parsed by
// the process's own nextLine, silence bounded); returns the result.
int runToEnd(Process& process) {
  process.answersAQuestion();
  process.start(nullptr, false);
  // The body is empty because callers use only what the process's own parser gathered, such as
  // unitReady(), and the result.
  while (nextToolLine(process, "cdrecord") != nullptr) {
  }
  return process.getResult();
}

void trayCommand(BurnConnection& connection, const char* option) {
  Cdrecord cdrecord(connection.settings(), connection.writerIndex, nullptr);
  cdrecord.addArg("%s", option);
  runToEnd(cdrecord);
}

// One "-inq -V" check. Returns 1 for a medium, 0 for none, -1 to ask
// again (after its pause).
int checkOnce(BurnConnection& connection, bool ejectAllowed, int attempt) {
  Cdrecord cdrecord(connection.settings(), connection.writerIndex, nullptr);
  cdrecord.addArg("-inq");
  cdrecord.addArg("-V");
  int result = runToEnd(cdrecord);
  logger.debug("Server::noDisc()", "1 %d", result);
  // Both conditions are needed: a run that ends with 0 but did not report the unit ready goes on
  // to the tests below.
  if (result == 0 && cdrecord.unitReady()) return 1;
  logger.debug("Server::noDisc()", "2");
  // The first such answer is only asked again after 1 s. From the second on, the tray is opened if
  // allowed and control falls through, so an empty drive that is not becoming ready ends noDisc
  // after two checks, at attempt 1.
  if (cdrecord.mediumAbsent() && cdrecord.trayClosedOrReady()) {
    if (attempt == 0) {
      logger.debug("Server::noDisc()", "5");
      pause(1000);
      return -1;
    }
    if (ejectAllowed) ejectWriter(connection);
  }
  logger.debug("Server::noDisc()", "3");
  // Reads the output of this check's run, not of an eject just made, which had a Cdrecord of its
  // own.
  if (cdrecord.becomingReady()) {
    logger.debug("Server::noDisc()", "4");
    pause(2000);
    return -1;
  }
  return 0;
}

}  // namespace

void setDiscCheckPauseMsForTesting(int milliseconds) { pauseMsForTesting = milliseconds; }

void ejectWriter(BurnConnection& connection) { trayCommand(connection, "-eject"); }

void loadWriter(BurnConnection& connection) { trayCommand(connection, "-load"); }

// The returned text belongs to the connection's settings; the caller must not free it.
const char* reservedReader(BurnConnection& connection) {
  int index = connection.readerIndex;
  const BurnSettings& settings = connection.settings();
  // The order matters: the index is tested against both bounds before it is used on the array, and
  // an entry without a device counts as not reserved.
  if (index < 0 || index >= settings.numberOfReaders || index >= kMaxDrives ||
      settings.readers[index].get() == nullptr) {
    // Thrown as a pointer, so a handler has to catch Exception*, not a reference.
    throw new Exception("no reader reserved");
  }
  return settings.readers[index].get();
}

void readerTrayCommand(BurnConnection& connection, const char* option) {
  Process process(connection.settings().cdrecordPath.c_str());
  process.addArg("dev=%s", reservedReader(connection));
  process.addArg("%s", option);
  runToEnd(process);
}

void ejectReader(BurnConnection& connection) { readerTrayCommand(connection, "-eject"); }

void loadReader(BurnConnection& connection) { readerTrayCommand(connection, "-load"); }

bool masterInReader(BurnConnection& connection) {
  Cdrecord cdrecord(connection.settings(), Cdrecord::Device{reservedReader(connection)}, nullptr);
  cdrecord.addArg("-inq");
  cdrecord.addArg("-V");
  return runToEnd(cdrecord) == 0 && cdrecord.unitReady();
}

bool noDisc(BurnConnection& connection, bool ejectAllowed) {
  for (int attempt = 0; attempt < kDiscChecks; attempt++) {
    int found = checkOnce(connection, ejectAllowed, attempt);
    // Turns the answer round: 1 (medium found) returns false, 0 (none) returns true, and -1 goes
    // to the next attempt.
    if (found >= 0) return found == 0;
  }
  return true;
}

void readATIP(BurnConnection& connection) {
  Cdrecord cdrecord(connection.settings(), connection.writerIndex, &connection.getDiscInfo());
  cdrecord.addArg("-atip");
  setRunLog(connection, cdrecord);
  runToEnd(cdrecord);
}

void readTOC(BurnConnection& connection) {
  logger.log(5, "Server::readTOC() start");
  DiscInfo& info = connection.getDiscInfo();
  // Set before the run, so output without a track line, or no output, leaves the medium counted as
  // blank.
  info.isBlank = 1;
  Cdrecord cdrecord(connection.settings(), connection.writerIndex, &info);
  cdrecord.addArg("-toc");
  setRunLog(connection, cdrecord);
  // The loop is written out here instead of calling runToEnd because each line has to be looked
  // at.
  cdrecord.answersAQuestion();
  cdrecord.start(nullptr, false);
  while (const char* line = nextToolLine(cdrecord, "cdrecord")) {
    if (strncmp(line, "track:", 6) == 0) info.isBlank = 0;
  }
  cdrecord.getResult();
  logger.log(5, String::empty + "Server::readTOC() isBlank = " + info.isBlank);
}

void readMultiSessionInfo(BurnConnection& connection) {
  Cdrecord cdrecord(connection.settings(), connection.writerIndex, nullptr);
  cdrecord.addArg("-msinfo");
  setRunLog(connection, cdrecord);
  cdrecord.answersAQuestion();
  cdrecord.start(nullptr, false);
  const char* line = nextToolLine(cdrecord, "cdrecord");
  // The line buffer is the process's: the first line is kept while the
  // rest is read.
  std::string first = line != nullptr ? line : "";
  // Reads the remaining output to its end. Afterwards `line` serves only as a flag that there was
  // a first line; its text may have been overwritten, hence the copy in `first`.
  while (line != nullptr && nextToolLine(cdrecord, "cdrecord") != nullptr) {
  }
  cdrecord.getResult();
  takeMultiSessionInfo(connection, line != nullptr ? first.c_str() : nullptr);
}

void takeMultiSessionInfo(BurnConnection& connection, const char* firstLine) {
  int start = 0;
  int next = 0;
  // A half-read pair is dropped whole: "11702,x" fills only start, sscanf returns 1, and both
  // become 0. The pair 0,0 then passes the order check below.
  if (firstLine == nullptr || sscanf(firstLine, "%d,%d", &start, &next) != 2) start = next = 0;
  DiscInfo& info = connection.getDiscInfo();
  // Stored before the check, so a refused pair stays in the medium record when the exception is
  // thrown.
  info.msinfoStart = start;
  info.msinfoNext = next;
  if (start > next) throw new Exception("invalid session offset");
  // Doubled in 64 bits, since twice a large int would overflow: "0,11702" is sent as "msinfo 0
  // 23404".
  connection.message("HINT", "msinfo %lld %lld", 2LL * start, 2LL * next);
}

}  // namespace vel
