/*
 * Takes a connection from a queue to a drive and back. waitForWriter or waitForReader stores the
 * reserved index in the connection; waitForCD or waitForMaster then polls that drive until a disc
 * is found, the client cancels or the time runs out. These two throw without giving the drive
 * back, so the caller must still release it with the functions at the end. The connection's
 * indexes and the drive tables are the state they share.
 */
#include "burn/Reservation.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "burn/BurnConnection.h"
#include "burn/DiscInfo.h"
#include "burn/DiscOperations.h"
#include "burn/DriveTable.h"
#include "core/WaitingQueue.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/String.h"

namespace vel {

namespace {

constexpr int kMediumCheckSeconds = 5;
// The reader's check is one short inquiry: a master put in is seen soon.
constexpr int kMasterCheckSeconds = 1;
constexpr int kReservationLineSize = 1024;
int reservationSecondsForTesting = 0;

// Reserves the first free drive of `table` after the turn in `queue` has
// come; returns its index.
int waitForDrive(BurnConnection& connection, WaitingQueue* queue, DriveTable& table, int drives,
                 const char* cancelled) {
  // Also keeps the count passed below from becoming negative: two drives pass 1, none would pass
  // -1.
  if (drives <= 0) throw new Exception("no drive configured");
  if (connection.waitForService(queue, drives - 1)) throw new Exception("%s", cancelled);
  int index = table.reserveFreeDrive(drives);
  if (index < 0) throw new Exception("no free drive");
  return index;
}

void replaceFirst(std::string& line, const char* word, const std::string& value) {
  size_t at = line.find(word);
  if (at != std::string::npos) line.replace(at, strlen(word), value);
}

// Takes the line by value because it edits its own copy. The finished text is sent through "%s",
// so percent signs left in it are not read as formats.
void sendReservationLine(BurnConnection& connection, std::string line) {
  std::string minutes = std::to_string(connection.settings().waitForCD);
  const char* type = connection.settings().writerType[connection.writerIndex].get();
  replaceFirst(line, "%d", minutes);
  replaceFirst(line, "$reservedMinutes", minutes);
  replaceFirst(line, "$writerNo", std::to_string(connection.writerIndex + 1));
  replaceFirst(line, "$writerType", type != nullptr ? type : "");
  connection.message("INFO", "%s", line.c_str());
}

// Any input cancels the wait (an offline client only sleeps).
bool clientCancelled(BurnConnection& connection, int seconds) {
  if (!connection.isOffline()) return connection.inputArrived(seconds);
  sleep(static_cast<unsigned>(seconds));
  return false;
}

// Forgets the figures of the previous disc. Setting both msinfo offsets to -1 makes startMkisofs
// query them again on a CD.
void resetMediumRecord(DiscInfo& info) {
  info.blocksTotal = info.blocksCurrent = info.blocksRemaining = 0;
  info.imageExtents = info.singleSession = info.erasable = 0;
  info.imageKBytes = info.firstTrackIsData = 0;
  info.sectorSize = 2048;
  info.msinfoStart = info.msinfoNext = -1;
  info.manufacturerIndex = -2;
  info.writeSpeed = 1;
}

void announceReservation(BurnConnection& connection) {
  if (connection.settings().ejectOnReservation) ejectWriter(connection);
  reservationMessage(connection);
  if (connection.getOptions().burnOffline != 0) {
    // Answered once: the next copies' reservations find it offline.
    if (!connection.isOffline()) connection.sendOK("burning offline");
    connection.setOffline();
  } else {
    connection.message("HINT", "writer reserved");
  }
  DriveStatus& status = writerTable[connection.writerIndex];
  // This deadline goes into the drive table; waitForCD computes its own for the loop after this
  // function returns.
  status.deadline = static_cast<int>(time(nullptr) + reservationSeconds(connection.settings()));
  writerTable.setOwner(connection.writerIndex, &connection, connection.userName(), connection.peerName());
  status.state = kDriveReserved;
  logger.log(2, "writer reserved - waiting for CD");
}

}  // namespace

void joinQueue(BurnConnection& connection, WaitingQueue* queue) {
  queue->joinQueue(connection.getConnectionNumber());
}

void leaveQueue(BurnConnection& connection, WaitingQueue* queue) {
  queue->leaveQueue(connection.getConnectionNumber());
}

// The index is assigned only on success; when the wait throws, writerIndex keeps its old value.
void waitForWriter(BurnConnection& connection) {
  int writers = connection.settings().numberOfWriters;
  connection.writerIndex = waitForDrive(connection, connection.writerQueue(), writerTable, writers,
                                        "waiting for writer cancelled");
}

void waitForReader(BurnConnection& connection) {
  int readers = connection.settings().numberOfReaders;
  connection.readerIndex = waitForDrive(connection, connection.readerQueue(), readerTable, readers,
                                        "waiting for reader cancelled");
}

// VEL_RESERVATION_SECONDS, when set to a positive number, replaces the
// configured reservation time (read once): the end-to-end tests use it to
// see a reservation run out without waiting whole minutes.
int reservationSecondsFromEnvironment() {
  // atoi gives 0 for text without a leading number, so "abc" and "-5" both mean no override, while
  // "90" means 90 seconds.
  const char* text = getenv("VEL_RESERVATION_SECONDS");
  int seconds = text != nullptr ? atoi(text) : 0;
  return seconds > 0 ? seconds : 0;
}

// The test setter wins over the environment, which wins over the configuration, where a waitForCD
// of 30 gives 1800 seconds. The environment is read at the first call and kept.
int reservationSeconds(const BurnSettings& settings) {
  static const int fromEnvironment = reservationSecondsFromEnvironment();
  if (reservationSecondsForTesting > 0) return reservationSecondsForTesting;
  return fromEnvironment > 0 ? fromEnvironment : 60 * settings.waitForCD;
}

void setReservationSecondsForTesting(int seconds) { reservationSecondsForTesting = seconds; }

void waitForCD(BurnConnection& connection) {
  announceReservation(connection);
  time_t deadline = time(nullptr) + reservationSeconds(connection.settings());
  bool cancelled = false;
  bool timedOut = false;
  // A medium already present skips the loop. The clock is read after each pause, so the wait can
  // run some seconds past the deadline.
  while (noDisc(connection, true)) {
    cancelled = clientCancelled(connection, kMediumCheckSeconds);
    timedOut = time(nullptr) > deadline;
    if (cancelled || timedOut) break;
  }
  if (cancelled || timedOut) {
    loadWriter(connection);
    // When input and deadline coincide, the cancellation is what gets reported.
    throw new Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  connection.message("HINT", "CD detected");
  resetMediumRecord(connection.getDiscInfo());
}

void waitForMaster(BurnConnection& connection) {
  if (masterInReader(connection)) return;
  ejectReader(connection);
  connection.message("INFO", "Please insert the master CD into the CD-ROM drive No. %d!",
                     connection.readerIndex + 1);
  connection.message("HINT", "waiting for master CD");
  time_t deadline = time(nullptr) + reservationSeconds(connection.settings());
  // Pauses before looking, because the reader was just found without a master. The disc check
  // comes before the clock, so a master inserted in the last second still counts; after a cancel
  // the reader is not checked again.
  for (;;) {
    bool cancelled = clientCancelled(connection, kMasterCheckSeconds);
    if (!cancelled && masterInReader(connection)) break;
    if (cancelled || time(nullptr) > deadline) {
      loadReader(connection);
      throw new Exception(cancelled ? "reservation cancelled"
                                    : "reservation timeout: no master CD in the reader");
    }
  }
  connection.message("HINT", "master CD detected");
}

void reservationMessage(BurnConnection& connection) {
  const char* path = connection.settings().waitForCDFile.get();
  FILE* file = path != nullptr ? fopen(path, "re") : nullptr;
  if (file == nullptr) {
    connection.message("INFO", "Please insert a CD-R(W)!");
    return;
  }
  // Closes the file on return and also when sending a line throws.
  std::unique_ptr<FILE, int (*)(FILE*)> owned(file, fclose);
  char buffer[kReservationLineSize];
  // fgets reserves room for the terminator, so a piece holds at most 1023 characters.
  while (fgets(buffer, sizeof buffer, file) != nullptr) {
    size_t length = strlen(buffer);
    bool ended = length > 0 && buffer[length - 1] == '\n';
    // A last line without its line end is not sent; a line longer than
    // the buffer arrives in pieces.
    if (!ended && feof(file)) break;
    if (ended) buffer[length - 1] = '\0';
    sendReservationLine(connection, buffer);
  }
}

void releaseWriter(BurnConnection& connection) {
  int index = connection.writerIndex;
  // An index of -1 makes a second call do nothing. Resetting it below keeps this connection from
  // later freeing a drive that another one has reserved since.
  if (index < 0 || index >= DriveTable::kEntries) return;
  writerTable.release(index);
  connection.writerIndex = -1;
}

void releaseWriterAfterError(BurnConnection& connection, bool ejectAlways) {
  if (connection.writerIndex < 0) return;
  try {
    bool eject = ejectAlways || connection.settings().ejectOnDone;
    // noDisc is asked only when an eject is wanted; otherwise the drive is left alone.
    if (eject && !noDisc(connection, false)) ejectWriter(connection);
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    logger.log(2, String::empty + "releasing the writer: " + error->getMessage());
  }
  // Stands outside the try block, so the writer is freed even when ejecting failed.
  releaseWriter(connection);
}

void releaseReader(BurnConnection& connection) {
  int index = connection.readerIndex;
  if (index < 0 || index >= DriveTable::kEntries) return;
  readerTable.release(index);
  connection.readerIndex = -1;
}

}  // namespace vel
