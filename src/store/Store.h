// Store owns the spool directory: it decides whether a session may be
// opened (the session queue lets at most `capacity` connections hold a
// session, the rest wait in arrival order), keeps the register of open
// sessions, accounts in kilobytes for every byte uploaded, and makes room
// by deleting the least recently used closed sessions when the spool
// directory reaches its limits. Every write of session data goes through
// write(): its charge and the room it needs are settled under the store
// lock, so accounting and clean-up never race, and the data then goes to
// disk outside the lock, so that uploads of different sessions write at
// the same time (clean-up deletes only closed sessions, and writes go only
// into open ones). While a writer is burning with a buffer that is not
// full, writes and deletions pause (waitWhileWriting).
//
// One Store exists per process, made by the daemon's service set-up
// and handed to the command sessions in their services record. It reads
// no configuration: it is built from the StoreLimits it is given and keeps
// its capacity, spool limits and image file placement until the process
// ends; what the sessions read (their size limit, removeSessions) follows
// the limits a reload hands it through applyLimits.
// Locks: lock_ guards the register, the counters and every charge; the
// session queue has its own mutex, which may be taken while lock_ is held
// but never the other way round. Waiting for a session slot happens
// without lock_. The figures for the status page are atomics, read without
// the lock.
//
// Deleting a session: under the store lock its directory is renamed aside
// to a dot name without a "-" (".deleting.N"), which no session directory
// name can take, and the counts are settled at once; the files are then
// deleted outside the lock, so uploads of other sessions go on meanwhile.
// Until such a deletion ends its blocks are not free yet: a room check
// that finds too little space waits for the deletions under way before it
// deletes further sessions. The start-up finishes off aside directories a
// killed server left and never counts them as sessions.
//
// Free space: a write asks the file system (statfs) only when the room
// found at the last check could be used up by what the store has written
// since, or when that check is older than kRoomCheckInterval; clean-up,
// a failed write and freeSpace() always ask afresh.
//
// Open sessions' info files are kept current: a thread of the store
// (the info writer) looks once every kInfoInterval at the registered
// sessions and, under the store lock, rewrites the info file of each one
// whose counters changed since its file was last written (skipping a
// look while a writer's buffer is not full, as uploads wait then). A
// server that dies without a word (SIGKILL, a power cut) thus leaves
// every open session's counts at most about that interval behind, and a
// restart finds them; closing a session and stopping the server still
// write at once.
//
// Layering: store includes core and config (StoreLimits::of and the drive
// count), never burn or audio; the writers' buffer check (setWriterCheck)
// and the audio converters (store/TrackConverter.h) are installed by the
// daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/DriveLimit.h"
#include "core/String.h"
#include "store/StoreLimits.h"

namespace vel {

class QueueClient;
class Session;
class WaitingQueue;

class Store {
 public:
  // The longest session directory name and the longest user part of it.
  static constexpr int kMaxNameLength = 64;
  static constexpr int kMaxUserLength = 63;

  // Takes its spool directory, session and connection bounds, sizes and
  // the writers' image files from `limits`, creates (truncates) the image
  // files when they are used, and counts the session directories already
  // in the spool directory, repairing those a server left open
  // (Session::repair) first. Throws
  // "spoolDir does not exist", "can't create imageFile", "can't stat
  // imageFile", "can't stat spoolDir", "internal error: can't read
  // sessionInfo".
  explicit Store(const StoreLimits& limits);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Takes the limits a reload found: the sessions' size limit
  // (maxMBytesPerSession) and removeSessions apply from the next upload and
  // the next session end on. The spool directory, the session and
  // connection bounds, maxMBytesInSpoolDir, reservedMBytes and
  // imageOnTheFly stay as the store was built until the next start (the
  // room kept for image files, too, stays a session's worth as built); a
  // change of one of them is logged at level 1. Any thread.
  void applyLimits(const StoreLimits& limits);
  // The limits in force that sessions read: the most a session may hold
  // and whether a closed session is deleted.
  int maxMBytesPerSession() const { return sessionMBytes_; }
  bool removesSessions() const { return removeSessions_; }

  // The session directory name of `user` and `sessionName`: user + "-" +
  // session, each "/", "-" and control character inside them replaced by
  // "_", the user part
  // cut to 63 and the whole to 64 characters. A new heap String (not
  // temporary) that the caller deletes.
  static String* sessionDirectoryName(const char* user, const char* sessionName);

  // Opens the session of `user` named `sessionName` for the connection
  // `server`, waiting (with rank hints) for a free slot. `fresh` deletes a
  // stored session of that name first; otherwise a stored one is reopened
  // and becomes the most recently used. Returns the new registered Session,
  // owned by the caller (deleting it closes and unregisters it). Throws
  // "too many users at the same time", "Waiting for session cancelled.",
  // "The session ID is already active.", "Cannot get session directory.",
  // "internal error in Store::createSession3" and the Session
  // constructor's errors; on any error the connection is not left queued.
  Session* createSession(QueueClient* server, const char* user, const char* sessionName,
                         bool fresh);
  // Takes the session out of the register and its connection out of the
  // session queue. Called by the Session destructor.
  void unregister(Session* session);
  // Deletes the closed session directory `name` (a session directory
  // name as above). Throws "Cannot remove an active session." when it is
  // registered. A name with "/", a "." / ".." name and the name of an
  // entry already set aside for deletion are ignored. The files are
  // deleted after the store lock is released.
  void remove(const char* name);

  // Fills names[0..] with at most `max` session names of the user's
  // stored sessions (the part after user + "-"), each a new heap String
  // (not temporary) owned by the caller; returns the count. Throws "can't
  // open spoolDir".
  int listSessions(const char* user, String** names, int max);
  // The counters recorded in the info file of the user's session, all 0
  // when it does not exist. Logs "dir = " + path at level 3.
  void getSessionInfo(const char* user, const char* sessionName, int& files, int& tracks,
                      long long& sizeInKBytes);

  // Waits while a writer's buffer is low, charges `length` bytes (in
  // kilobytes, rounded up) and makes room under the store lock, then
  // writes all bytes to the open descriptor outside it (an ENOSPC takes
  // the lock again to make room). Throws "out of disk space",
  // "can't open spoolDir", "bad file descriptor", "file to big", "hardware
  // error", "unknown error"; the charge stays counted after a failure.
  void write(const char* data, int length, int descriptor);
  // Deletes closed sessions, oldest first, until the limits hold. Takes
  // the store lock, and releases it while it deletes files or waits for
  // deletions under way. Throws "out of disk space", "can't open spoolDir".
  void freeSpace();
  // Takes back a charge whose data has been deleted again (a whole-file
  // upload that failed).
  void uncharge(long long kiloBytes);

  // Writes the info file of `session` under the store lock, so that it
  // never races with prepareForExit; false when it could not be written.
  bool writeSessionInfo(Session* session);
  // The server stops: writes the info file of every open session, so a
  // restart finds their counts, and keeps the store lock for good, so no
  // further charge or deletion follows (a write charged before may still
  // finish its data). Only the process's end comes after.
  // A write waiting for a writer's buffer stops waiting, so the lock comes
  // free within a second.
  void prepareForExit();

  // Waits, one second at a time, while some writer is writing with its
  // buffer below 100 %, as the installed check tells (no check: no wait).
  static void waitWhileWriting();
  // Installs the check of the writers' buffers; the daemon installs the
  // drive table's at service set-up, before any connection exists. Null
  // removes it.
  using WriterCheck = bool (*)();
  static void setWriterCheck(WriterCheck someWriterBelowFull);
  // Kilobytes a write of `length` bytes is charged: (length + 1023) / 1024,
  // 0 for length 0 or less.
  static long long kiloBytes(long long length) { return length > 0 ? (length + 1023) / 1024 : 0; }
  // How long the room found by a free-space check is trusted at most;
  // other programs may fill the file system meanwhile.
  static constexpr std::chrono::milliseconds kRoomCheckInterval{100};
  // How often the info writer looks for open sessions whose info file is
  // behind their counters.
  static constexpr std::chrono::milliseconds kInfoInterval{1000};

  // Figures for the status page.
  int getOpenSessions() const { return openSessions_; }
  int getSessionsTotal() const { return sessionsTotal_; }
  long long getSizeInKBytes() const { return sizeInKBytes_; }
  long long getMaxSizeInKBytes() const { return maxSizeInKBytes_; }
  const char* getSpoolDir() const { return spoolDirText_; }
  WaitingQueue* getSessionQueue() { return sessionQueue_; }

 private:
  // All below: lock_ held.
  bool isRegistered(const char* name) const;
  // May release `held` while deletions run; holds it again on return.
  void freeSpaceLocked(std::unique_lock<std::mutex>& held);
  // True when the room found at the last check still covers a write of
  // `length` bytes (with what was written since counted twice over, for
  // the blocks the file system adds), so that no statfs is needed.
  bool roomStillCovers(int length);
  // An entry set aside for deletion: its aside and its own path, and the
  // charge and count taken off for it, given back if it cannot be deleted.
  struct Deletion {
    std::unique_ptr<String> aside;
    std::unique_ptr<String> path;
    long long kiloBytes = 0;
    bool session = false;
  };
  // Sets the entry `name` aside (into `deletion`) and takes a session's
  // charge and count off, for finishDeletion after the lock is released.
  // False when a session could not be set aside (it stays, and keeps its
  // place in the figures).
  bool removeInternal(const char* name, Deletion& deletion);
  // Renames `path` to a free aside name; the new path, null on failure.
  String* setAside(const char* path);
  // Sets the least recently used closed session aside into `deletion`;
  // "out of disk space" when there is none.
  void removeOldestClosed(Deletion& deletion);
  // After the tree of `deletion` was deleted: false, with the entry put
  // back under its name and its charge and count given back, when it is
  // still there. Wakes the room checks waiting for deletions.
  bool endDeletion(Deletion& deletion);
  // Adds `sessions` to the session count and `kiloBytes` to the size
  // (never below 0).
  void charge(int sessions, long long kiloBytes);
  long long imageReserveBlocks() const;
  long long blocks(long long bytes) const;
  // Without lock_: writes all bytes, making room after ENOSPC.
  void writeAll(const char* data, int length, int descriptor);
  void makeRoomAfterNoSpace();
  // Null, with the stored session set aside into `replaced`, when `fresh`
  // must delete one first.
  Session* openRegistered(QueueClient* server, const char* name, bool fresh, Deletion& replaced);

  void releaseAll();
  // The info writer's thread: see the header paragraph. Ends when
  // stopInfoWriter() has been called.
  void keepInfoFilesCurrent();
  void stopInfoWriter();
  // Rewrites the info files that are behind their session's counters.
  void writeChangedSessionInfos();
  // Creates the image files and notes which lie in the spool file system.
  void createImageFiles(const StoreLimits& limits);
  // maxMBytesInSpoolDir in kilobytes, less a session's worth for each
  // image file in the spool file system.
  long long spoolLimitInKBytes() const;
  void logLimitsKeptUntilRestart(const StoreLimits& limits) const;
  void countSessions();
  String* pathOf(const char* name) const;
  // Without lock_: deletes the aside tree (after a writer's buffer is
  // full again), then ends the deletion (endDeletion). True when nothing
  // was set aside.
  bool finishDeletion(Deletion& deletion);
  static void deleteSessionTree(const char* path);

  std::mutex lock_;
  char* spoolDirText_;
  int capacity_;
  int maxOpenConnections_;
  int maxMBytesInSpoolDir_;
  int reservedMBytes_;
  std::atomic<int> openSessions_;
  std::atomic<int> sessionsTotal_;
  Session** register_;
  WaitingQueue* sessionQueue_;
  long long blockSize_;
  long long reservedBlocks_;
  // Kilobytes in 64 bits: spools of more than 2 TB.
  std::atomic<long long> maxSizeInKBytes_;
  std::atomic<long long> sizeInKBytes_;
  bool imageOnTheFly_;
  // As built: the room kept for each image file in the spool.
  int maxMBytesPerSession_;
  // Changed by applyLimits; sessions read them without a lock.
  std::atomic<int> sessionMBytes_;
  std::atomic<bool> removeSessions_;
  int writers_;
  bool imageInSpool_[kMaxDrives];
  char* imageFile_[kMaxDrives];
  // The last free-space check that found enough room: the blocks by which
  // the free blocks exceeded the reserve, the blocks written since and
  // when it was made. Valid only while roomKnown_.
  bool roomKnown_;
  long long roomBlocks_;
  long long spentBlocks_;
  std::chrono::steady_clock::time_point roomCheckedAt_;
  // Blocks of writes charged and not yet finished (written outside the
  // lock): a free-space check does not count them as free.
  std::atomic<long long> inFlightBlocks_;
  // Deletions set aside and not yet ended, and their end's signal (both
  // under lock_); the number of the next aside name.
  int pendingDeletions_;
  std::condition_variable deletionDone_;
  unsigned asideNumber_;
  // The info writer; infoLock_ guards infoWriterStops_ and its wake-up.
  std::mutex infoLock_;
  std::condition_variable infoWake_;
  bool infoWriterStops_;
  std::thread infoWriter_;
};

}  // namespace vel
