// The burn flow: writing a client's spool session to disc. burnSession
// queues for a writer, waits for a medium, and for each copy makes the ISO
// image (data sessions), runs cdrecord (on the fly: mkisofs feeding
// cdrecord through a pipe, both children multiplexed with poll), verifies
// and ejects; DVD media go to the connection's DVD write.
//
// Whatever ends a burn, the writer is freed, its image file released, the
// connection has left the writer queue and no child is left: each tool
// run is a Process on this thread's stack, killed and reaped by its
// destructor. The reply "OK cdrecord success" is sent only after the
// writer and the queue place have been given back, so a client that is
// told the burn succeeded finds the writer free.
//
// A writer that prints nothing for toolSilenceSeconds() (WriteProgress.h),
// while on the fly the image maker is silent too, is terminated and the
// write fails with "cdrecord gives no output for N seconds": a hung drive
// can no longer hold the writer for ever.
//
// Functions on the connection's thread.
#pragma once

#include <sys/types.h>

namespace vel {

class BurnConnection;
class Cdrecord;

// Writes all copies of the open session; replies "OK cdrecord success"
// or throws the failure ("empty session", the reservation's errors,
// "medium is not empty", "can't make CD-image", the writer's errors).
void burnSession(BurnConnection& connection);

// run_cdrecord2, repeated once with the close-CD option set when the
// first run stopped for lack of room for another session; "perhaps a
// DVD+RW" becomes "Invalid medium!".
void writeWithRestart(BurnConnection& connection);

// One cdrecord run of the current copy; returns on result 0, else throws.
void run_cdrecord2(BurnConnection& connection);

// The cdrecord arguments after "dev=": cdrecordArgs, overburn, the writer
// options, "-v" and the track part for this session. Exposed for tests.
void addWriteArguments(BurnConnection& connection, Cdrecord& cdrecord);

// With removeSessions on and images not made on the fly, empties the
// reserved writer's image file; otherwise nothing.
void releaseImage(BurnConnection& connection);

// Gives `pid` real-time round-robin priority 97; when the system refuses,
// runs `setSchedulerPath` (the operation's setting) with the pid, "RR"
// and 97 as separate words.
// Failures are only logged.
void setRealTimePriority(pid_t pid, const char* setSchedulerPath);

}  // namespace vel
