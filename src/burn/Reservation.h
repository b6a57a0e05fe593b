// Reservation of writers and readers for one connection: the first-come
// queues, taking a free drive from the drive tables, waiting until the
// user has put a medium into the reserved writer (with the reservation
// text and a time limit), and giving the drives back.
//
// Functions on the connection's thread. The queues and the choice of a
// free table entry are locked inside WaitingQueue and DriveTable; nothing
// here holds a lock while it waits.
#pragma once

namespace vel {

class BurnConnection;
class WaitingQueue;
struct BurnSettings;

// Appends the connection to `queue`; "too many users at the same time"
// when it is full.
void joinQueue(BurnConnection& connection, WaitingQueue* queue);
// Removes the connection from `queue` (nothing when it is not queued).
void leaveQueue(BurnConnection& connection, WaitingQueue* queue);

// Waits for the turn at a writer (any input cancels: "waiting for writer
// cancelled"), then reserves the first free writer into
// connection.writerIndex.
void waitForWriter(BurnConnection& connection);
// The same for a reader ("waiting for reader cancelled"), into
// connection.readerIndex.
void waitForReader(BurnConnection& connection);

// After waitForWriter: opens the tray (ejectOnReservation), sends the
// reservation text, goes offline when the client asked to burn offline
// ("OK burning offline") or sends "writer reserved", and waits until a
// medium is in the writer, checking every 5 seconds. Input cancels:
// "reservation cancelled"; after waitForCD minutes: "reservation
// timeout" (the tray is closed first in both cases). Then sends "CD
// detected" and resets the medium record's per-disc fields.
void waitForCD(BurnConnection& connection);
// Seconds a reservation lasts: 60 x the operation's waitForCD, or what a test set (the
// positive number in the environment variable VEL_RESERVATION_SECONDS,
// read once, or setReservationSecondsForTesting).
int reservationSeconds(const BurnSettings& settings);
void setReservationSecondsForTesting(int seconds);

// After the reader is reserved for a copy: a master already in the
// reader is used as it is (no tray moves under it). Otherwise the
// reader's tray opens, the client is asked for the master (INFO "Please
// insert the master CD into the CD-ROM drive No. %d!", HINT "waiting for
// master CD") and the reader is checked every second until a disc is in
// it ("master CD detected"). Any input from the client cancels ("reservation
// cancelled"); after reservationSeconds() it ends with "reservation timeout:
// no master CD in the reader"; both close the reader's tray first.
void waitForMaster(BurnConnection& connection);

// The reservation text: the lines of the waitForCD file as INFO lines
// with the first "%d" and "$reservedMinutes" replaced by the minutes,
// "$writerNo" by the writer number from 1 and "$writerType" by its
// description; "Please insert a CD-R(W)!" when the file cannot be read.
void reservationMessage(BurnConnection& connection);

// Frees the connection's writer (state 0, owner cleared, writerIndex back
// to -1) or reader; nothing when none is held.
void releaseWriter(BurnConnection& connection);
void releaseReader(BurnConnection& connection);
// After a failed operation: when a writer is held, its tray is opened if
// a medium is in it and ejectOnDone is on (or `ejectAlways`), then the
// writer is freed. Never throws: a drive error here is only logged, so
// the operation's own error reaches the client.
void releaseWriterAfterError(BurnConnection& connection, bool ejectAlways);

}  // namespace vel
