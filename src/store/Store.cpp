#include "store/Store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "core/Handles.h"
#include "core/Log.h"
#include "core/PathOps.h"
#include "core/QueueClient.h"
#include "core/WaitingQueue.h"
#include "store/Session.h"

namespace vel {

namespace {

// Installed once by the daemon before connections exist; read by any thread.
std::atomic<Store::WriterCheck> writerCheck{nullptr};

// ENOSPC retries of one write before it gives up, although clean-up found
// enough room each time.
constexpr int kNoSpaceRetries = 10;

// Set when the server stops: writes and deletions no longer pause for a
// writer, so the store lock is free within a second for prepareForExit.
std::atomic<bool> stopping{false};

// Closes a directory stream on every path out.

bool isDotEntry(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Session directories set aside for deletion: a dot name without "-",
// while every session directory name holds the "-" after its user part.
constexpr char kAsidePrefix[] = ".deleting.";
// Stored sessions a fresh one deletes before it gives up (one more may
// be stored under its name while the last is deleted).
constexpr int kReplaceAttempts = 3;
// Names tried for one rename aside before it gives up.
constexpr int kAsideAttempts = 100;

bool isAsideName(const char* name) { return strncmp(name, kAsidePrefix, sizeof kAsidePrefix - 1) == 0; }

// A name that can only stand for an entry directly inside the spool
// directory, and not for one already being deleted.
bool isPlainEntryName(const char* name) {
  return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr && !isDotEntry(name) &&
         !isAsideName(name);
}

// A null text gives an empty string. The copy comes from strdup, so releaseAll gives it back with
// free, not delete.
char* copyText(const char* text) { return strdup(text != nullptr ? text : ""); }

// Control characters (a "%0A" decodes to a line feed) would cut the name
// in listings and log lines: they become "_" like the separators.
bool needsReplacing(unsigned char c) { return c == '/' || c == '-' || c < 0x20 || c == 0x7F; }

// `limit` bounds the position in `out`, not the length of `text`: characters already there count
// against it. No terminator is written; the caller adds it.
void appendSanitized(char* out, int& n, const char* text, int limit) {
  for (const char* p = text != nullptr ? text : ""; *p != '\0' && n < limit; p++) {
    out[n++] = needsReplacing(static_cast<unsigned char>(*p)) ? '_' : *p;
  }
}

}  // namespace

Store::Store(const StoreLimits& limits)
    : spoolDirText_(nullptr),
      capacity_(limits.maxOpenSessions > 0 ? limits.maxOpenSessions : 1),
      maxOpenConnections_(limits.maxOpenConnections),
      maxMBytesInSpoolDir_(limits.maxMBytesInSpoolDir),
      reservedMBytes_(limits.reservedMBytes),
      openSessions_(0),
      sessionsTotal_(0),
      register_(nullptr),
      sessionQueue_(nullptr),
      blockSize_(1),
      reservedBlocks_(0),
      maxSizeInKBytes_(0),
      sizeInKBytes_(0),
      imageOnTheFly_(limits.imageOnTheFly),
      maxMBytesPerSession_(limits.maxMBytesPerSession),
      sessionMBytes_(limits.maxMBytesPerSession),
      removeSessions_(limits.removeSessions),
      writers_(std::min(static_cast<int>(limits.imageFiles.size()), kMaxDrives)),
      imageInSpool_(),
      imageFile_(),
      roomKnown_(false),
      roomBlocks_(0),
      spentBlocks_(0),
      inFlightBlocks_(0),
      pendingDeletions_(0),
      asideNumber_(0),
      infoWriterStops_(false) {
  std::unique_ptr<String> spool(toPath(limits.spoolDir.c_str()));
  spoolDirText_ = copyText(spool->c_str());
  register_ = new Session*[capacity_]();
  sessionQueue_ = new WaitingQueue(maxOpenConnections_);
  try {
    struct statfs fs;
    if (statfs(spoolDirText_, &fs) != 0 || fs.f_bsize <= 0) {
      throw new Exception("spoolDir does not exist");
    }
    blockSize_ = fs.f_bsize;
    reservedBlocks_ = (static_cast<long long>(reservedMBytes_) << 20) / blockSize_;
    if (!imageOnTheFly_) createImageFiles(limits);
    maxSizeInKBytes_ = spoolLimitInKBytes();
    countSessions();
  } catch (Exception*) {
    releaseAll();
    throw;
  }
  logger.info("sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %d", sessionsTotal_.load(),
              sizeInKBytes_.load(), static_cast<int>(reservedBlocks_));
  infoWriter_ = std::thread([this] { keepInfoFilesCurrent(); });
}

void Store::applyLimits(const StoreLimits& limits) {
  logLimitsKeptUntilRestart(limits);
  sessionMBytes_ = limits.maxMBytesPerSession;
  removeSessions_ = limits.removeSessions;
}

void Store::logLimitsKeptUntilRestart(const StoreLimits& limits) const {
  std::unique_ptr<String> spool(toPath(limits.spoolDir.c_str()));
  const struct {
    const char* name;
    bool changed;
  } kept[] = {
      {"spoolDir", strcmp(spool->c_str(), spoolDirText_) != 0},
      {"maxOpenSessions", (limits.maxOpenSessions > 0 ? limits.maxOpenSessions : 1) != capacity_},
      {"maxOpenConnections", limits.maxOpenConnections != maxOpenConnections_},
      {"maxMBytesInSpoolDir", limits.maxMBytesInSpoolDir != maxMBytesInSpoolDir_},
      {"reservedMBytes", limits.reservedMBytes != reservedMBytes_},
      {"imageOnTheFly", limits.imageOnTheFly != imageOnTheFly_},
  };
  for (const auto& setting : kept) {
    if (setting.changed) {
      logger.log(1, String::empty + "Store: the new " + setting.name + " takes effect at the next start");
    }
  }
}

long long Store::spoolLimitInKBytes() const {
  long long limit = static_cast<long long>(maxMBytesInSpoolDir_) * 1024;
  if (imageOnTheFly_) return limit;
  for (int i = 0; i < writers_; i++) {
    if (imageInSpool_[i]) limit -= static_cast<long long>(maxMBytesPerSession_) * 1024;
  }
  return limit;
}

Store::~Store() {
  stopInfoWriter();
  releaseAll();
}

void Store::stopInfoWriter() {
  {
    // The flag changes under infoLock_, so the thread cannot test it, miss the wake-up and then
    // sleep through a whole interval.
    std::lock_guard<std::mutex> guard(infoLock_);
    infoWriterStops_ = true;
  }
  infoWake_.notify_all();
  if (infoWriter_.joinable()) infoWriter_.join();
}

// wait_for returns false when the interval passes without a stop, which runs one round, and true
// once the stop flag is set, which ends the loop. infoLock_ is released during the round, so it is
// not held while lock_ is taken and a stop can be requested meanwhile; the join then waits for the
// round to end.
void Store::keepInfoFilesCurrent() {
  std::unique_lock<std::mutex> waiting(infoLock_);
  while (!infoWake_.wait_for(waiting, kInfoInterval, [this] { return infoWriterStops_; })) {
    waiting.unlock();
    writeChangedSessionInfos();
    waiting.lock();
  }
}

void Store::writeChangedSessionInfos() {
  // Like uploads, the info files give way to a writer whose buffer is
  // not full; they are written at a later look.
  WriterCheck someWriterBelowFull = writerCheck.load();
  if (someWriterBelowFull != nullptr && someWriterBelowFull()) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (int i = 0; i < capacity_; i++) {
    Session* session = register_[i];
    if (session != nullptr && !session->infoIsCurrent()) session->writeInfo();
  }
}

void Store::releaseAll() {
  for (int i = 0; i < kMaxDrives; i++) {
    free(imageFile_[i]);
    imageFile_[i] = nullptr;
  }
  delete sessionQueue_;
  sessionQueue_ = nullptr;
  delete[] register_;
  register_ = nullptr;
  free(spoolDirText_);
  spoolDirText_ = nullptr;
}

void Store::createImageFiles(const StoreLimits& limits) {
  for (int i = 0; i < writers_; i++) {
    const char* file = limits.imageFiles[i].c_str();
    FILE* created = fopen(file, "w");
    if (created == nullptr) throw new Exception("can't create imageFile");
    fclose(created);
    struct stat image, spool;
    if (stat(file, &image) != 0) throw new Exception("can't stat imageFile");
    if (stat(spoolDirText_, &spool) != 0) throw new Exception("can't stat spoolDir");
    logger.info("imageFileDevice = %d, spoolDirDevice = %d", static_cast<int>(image.st_dev),
                static_cast<int>(spool.st_dev));
    imageFile_[i] = copyText(file);
    imageInSpool_[i] = image.st_dev == spool.st_dev;
  }
}

void Store::countSessions() {
  DirHandle dir(opendir(spoolDirText_));
  if (!dir) throw new Exception("spoolDir does not exist");
  sessionsTotal_ = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    if (isDotEntry(entry->d_name)) continue;
    std::unique_ptr<String> path(pathOf(entry->d_name));
    if (isAsideName(entry->d_name)) {
      // A deletion a killed server did not finish: its counts were
      // already taken off.
      deleteSessionTree(path->c_str());
      continue;
    }
    bool leftOpen = Session::wasLeftOpen(path->c_str());
    if (!leftOpen && !Session::isSessionDirectory(path->c_str())) continue;
    sessionsTotal_++;
    int files = 0, tracks = 0;
    long long size = 0;
    // A session no server holds yet: one that still has its open marker
    // or lacks a whole info file was left by a server that ended without
    // closing it.
    if (leftOpen || !Session::readWholeInfo(path->c_str(), files, tracks, size)) {
      // Marked as left open until its counts are written.
      if (Session::repair(path->c_str(), files, tracks, size)) Session::clearOpenMarker(path->c_str());
    }
    sizeInKBytes_ += size;
  }
}

String* Store::pathOf(const char* name) const {
  return new String(String::empty + spoolDirText_ + "/" + name);
}

// The first "-" separates user and session, because any "-" within either part becomes "_": user
// "a-b" and session "x/1" give "a_b-x_1". The user part is cut at kMaxUserLength, the whole name
// at kMaxNameLength. The caller deletes the result.
String* Store::sessionDirectoryName(const char* user, const char* sessionName) {
  char name[kMaxNameLength + 1];
  int n = 0;
  appendSanitized(name, n, user, kMaxUserLength);
  name[n++] = '-';
  appendSanitized(name, n, sessionName, kMaxNameLength);
  name[n] = '\0';
  return new String(name);
}

// Reads the register, so the caller must hold lock_.
bool Store::isRegistered(const char* name) const {
  for (int i = 0; i < capacity_; i++) {
    if (register_[i] != nullptr && strcmp(register_[i]->getName(), name) == 0) return true;
  }
  return false;
}

Session* Store::createSession(QueueClient* server, const char* user, const char* sessionName,
                              bool fresh) {
  std::unique_ptr<String> name(sessionDirectoryName(user, sessionName));
  int number = server->getConnectionNumber();
  sessionQueue_->joinQueue(number);
  try {
    if (server->waitForService(sessionQueue_, capacity_ - 1)) {
      throw new Exception("Waiting for session cancelled.");
    }
    // A stored session that a fresh one replaces is deleted outside the
    // lock first; another one of that name may have been stored meanwhile.
    for (int attempt = 0; attempt < kReplaceAttempts; attempt++) {
      Deletion replaced;
      Session* session = nullptr;
      {
        std::lock_guard<std::mutex> guard(lock_);
        session = openRegistered(server, name->c_str(), fresh, replaced);
      }
      if (session != nullptr) return session;
      if (!finishDeletion(replaced)) break;
    }
    throw new Exception("Cannot get session directory.");
  } catch (Exception*) {
    sessionQueue_->leaveQueue(number);
    throw;
  }
}

Session* Store::openRegistered(QueueClient* server, const char* name, bool fresh, Deletion& replaced) {
  if (isRegistered(name)) throw new Exception("The session ID is already active.");
  std::unique_ptr<String> path(pathOf(name));
  bool kept = false;
  if (Session::isSessionDirectory(path->c_str())) {
    if (fresh) {
      if (!removeInternal(name, replaced)) throw new Exception("Cannot get session directory.");
      if (replaced.aside) return nullptr;
    } else {
      utime(path->c_str(), nullptr);
      kept = true;
    }
  } else {
    struct stat existing;
    if (lstat(path->c_str(), &existing) == 0) throw new Exception("Cannot get session directory.");
  }
  // The slot is chosen before the session exists: a session that cannot
  // be registered would have to unregister itself under this same lock.
  int slot = 0;
  while (slot < capacity_ && register_[slot] != nullptr) slot++;
  if (slot == capacity_) throw new Exception("internal error in Store::createSession3");
  Session* session = new Session(this, server, name, path->c_str());
  if (!kept) sessionsTotal_++;
  register_[slot] = session;
  openSessions_++;
  return session;
}

void Store::unregister(Session* session) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    int slot = 0;
    while (slot < capacity_ && register_[slot] != session) slot++;
    if (slot < capacity_) {
      register_[slot] = nullptr;
      openSessions_--;
    } else {
      logger.log(3, "internal error in Store::unregister");
    }
    // Runs after the slot is cleared, and also when the session was not found, so the queue place
    // is given back either way.
    sessionQueue_->leaveQueue(session->getConnectionNumber());
  }
}

bool Store::writeSessionInfo(Session* session) {
  std::lock_guard<std::mutex> guard(lock_);
  return session->writeInfo();
}

void Store::prepareForExit() {
  stopping = true;
  // Holding the lock from here on keeps later calls of write from adding data that the info files
  // just written would not account for.
  lock_.lock();  // never released: the process ends holding it
  for (int i = 0; i < capacity_; i++) {
    if (register_[i] != nullptr) register_[i]->writeInfo();
  }
}

void Store::uncharge(long long kiloBytes) {
  if (kiloBytes <= 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  long long left = sizeInKBytes_ - kiloBytes;
  sizeInKBytes_ = left < 0 ? 0 : left;
}

void Store::remove(const char* name) {
  if (!isPlainEntryName(name)) return;
  Deletion deletion;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (isRegistered(name)) throw new Exception("Cannot remove an active session.");
    removeInternal(name, deletion);
  }
  finishDeletion(deletion);
}

bool Store::removeInternal(const char* name, Deletion& deletion) {
  std::unique_ptr<String> path(pathOf(name));
  bool session = Session::isSessionDirectory(path->c_str());
  long long size = 0;
  if (session) {
    try {
      size = Session::readSizeInKBytes(path->c_str());
    } catch (Exception* e) {
      // The directory goes anyway; its charge is unknown.
      std::unique_ptr<Exception> dropped(e);
      logger.log(1, String::empty + "Store::remove: " + dropped->getMessage());
    }
  }
  logger.log(3, String::empty + "remove(" + *path + ")");
  deletion.aside.reset(setAside(path->c_str()));
  // A session that could not be set aside keeps its place in the figures.
  if (!deletion.aside) {
    struct stat status;
    if (lstat(path->c_str(), &status) != 0) return true;
    logger.log(1, String::empty + "Store::remove: cannot delete " + *path);
    return !session;
  }
  deletion.path.reset(path.release());
  deletion.session = session;
  deletion.kiloBytes = size;
  pendingDeletions_++;
  if (session) charge(-1, -size);
  return true;
}

void Store::charge(int sessions, long long kiloBytes) {
  sessionsTotal_ += sessions;
  long long left = sizeInKBytes_ + kiloBytes;
  sizeInKBytes_ = left < 0 ? 0 : left;
}

String* Store::setAside(const char* path) {
  for (int attempt = 0; attempt < kAsideAttempts; attempt++) {
    char name[sizeof kAsidePrefix + 16];
    snprintf(name, sizeof name, "%s%u", kAsidePrefix, asideNumber_++);
    std::unique_ptr<String> aside(pathOf(name));
    struct stat existing;
    // rename() would replace an empty directory or a file of that name.
    if (lstat(aside->c_str(), &existing) == 0) continue;
    if (rename(path, aside->c_str()) == 0) return aside.release();
    if (errno != EEXIST && errno != ENOTEMPTY) return nullptr;
  }
  return nullptr;
}

bool Store::endDeletion(Deletion& deletion) {
  pendingDeletions_--;
  deletionDone_.notify_all();
  struct stat status;
  if (lstat(deletion.aside->c_str(), &status) != 0) return true;
  logger.log(1, String::empty + "Store::remove: cannot delete " + *deletion.path);
  // The name is free again unless a new session took it meanwhile; the
  // entry stays counted either way, as long as it lies on disk.
  bool nameTaken = lstat(deletion.path->c_str(), &status) == 0;
  if (nameTaken || rename(deletion.aside->c_str(), deletion.path->c_str()) != 0) {
    logger.log(1, String::empty + "Store::remove: left as " + *deletion.aside);
  }
  if (deletion.session) charge(1, deletion.kiloBytes);
  return false;
}

bool Store::finishDeletion(Deletion& deletion) {
  if (!deletion.aside) return true;
  deleteSessionTree(deletion.aside->c_str());
  std::lock_guard<std::mutex> guard(lock_);
  return endDeletion(deletion);
}

void Store::deleteSessionTree(const char* path) {
  waitWhileWriting();
  removeTree(path);
}

void Store::setWriterCheck(WriterCheck someWriterBelowFull) { writerCheck = someWriterBelowFull; }

// write and removeInternal come here with lock_ held, so other uploads and deletions wait as well.
// Without an installed check there is no pause.
void Store::waitWhileWriting() {
  WriterCheck check = writerCheck.load();
  if (check == nullptr) return;
  while (!stopping && check()) sleep(1);
}

// Fills `names` with at most `max` new Strings, which the caller deletes. The user prefix is
// stripped: for user "a-b" the prefix is "a_b-", and directory "a_b-x_1" is returned as "x_1".
int Store::listSessions(const char* user, String** names, int max) {
  std::unique_ptr<String> prefix(sessionDirectoryName(user, ""));
  const char* prefixText = prefix->c_str();
  size_t prefixLength = strlen(prefixText);
  DirHandle dir(opendir(spoolDirText_));
  if (!dir) throw new Exception("can't open spoolDir");
  int count = 0;
  while (count < max) {
    struct dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    if (isDotEntry(entry->d_name) || strncmp(entry->d_name, prefixText, prefixLength) != 0) continue;
    std::unique_ptr<String> path(pathOf(entry->d_name));
    if (!Session::isSessionDirectory(path->c_str())) continue;
    names[count++] = new String(entry->d_name + prefixLength);
  }
  return count;
}

void Store::getSessionInfo(const char* user, const char* sessionName, int& files, int& tracks,
                           long long& sizeInKBytes) {
  files = tracks = sizeInKBytes = 0;
  std::unique_ptr<String> name(sessionDirectoryName(user, sessionName));
  std::unique_ptr<String> path(pathOf(name->c_str()));
  logger.log(3, String::empty + "dir = " + *path);
  if (!Session::readInfo(path->c_str(), files, tracks, sizeInKBytes)) {
    files = tracks = sizeInKBytes = 0;
  }
}

// Rounds up without adding to `bytes` first: with 4096-byte blocks, 4096 bytes give 4095 / 4096 +
// 1 = 1 and 4097 give 2.
long long Store::blocks(long long bytes) const {
  return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1;
}

long long Store::imageReserveBlocks() const {
  if (imageOnTheFly_) return 0;
  long long reserve = 0;
  for (int i = 0; i < writers_; i++) {
    if (!imageInSpool_[i]) continue;
    reserve += blocks(static_cast<long long>(maxMBytesPerSession_) << 20);
    struct stat image;
    // What the image already occupies is missing from the free blocks, so only its possible growth
    // is reserved. With an 800 MB limit, 4096-byte blocks and 100 MB written, that is 204800 -
    // 25600 = 179200 blocks.
    if (imageFile_[i] != nullptr && stat(imageFile_[i], &image) == 0) {
      reserve -= blocks(image.st_size);
    }
  }
  return reserve;
}

void Store::freeSpace() {
  std::unique_lock<std::mutex> held(lock_);
  freeSpaceLocked(held);
}

void Store::freeSpaceLocked(std::unique_lock<std::mutex>& held) {
  roomKnown_ = false;
  for (;;) {
    struct statfs fs;
    long long available =
        statfs(spoolDirText_, &fs) == 0 ? static_cast<long long>(fs.f_bavail) : 0;
    long long needed = imageReserveBlocks() + reservedBlocks_;
    if (available > needed && sizeInKBytes_ <= maxSizeInKBytes_) {
      roomKnown_ = true;
      // Blocks charged to writes still under way may not show in statfs yet.
      roomBlocks_ = available - needed - inFlightBlocks_;
      spentBlocks_ = 0;
      roomCheckedAt_ = std::chrono::steady_clock::now();
      return;
    }
    logger.verbose("freeSpace: free = %lld, reserved = %lld", available, needed);
    if (sizeInKBytes_ > maxSizeInKBytes_) {
      logger.verbose("sizeInKBytes = %lld, maxSizeInKBytes = %lld", sizeInKBytes_.load(),
                     maxSizeInKBytes_.load());
    }
    // Blocks of deletions under way are not free yet: they are waited
    // for before a further session goes for the same room.
    if (pendingDeletions_ > 0 && sizeInKBytes_ <= maxSizeInKBytes_) {
      deletionDone_.wait(held);
      continue;
    }
    Deletion oldest;
    removeOldestClosed(oldest);
    held.unlock();
    deleteSessionTree(oldest.aside->c_str());
    held.lock();
    // A session that stays however often it is deleted makes no room.
    if (!endDeletion(oldest)) throw new Exception("out of disk space");
  }
}

// Spares most writes the statfs call by counting against the last measurement. Only half the
// measured room is used up this way, which leaves a margin for space taken by others. With 1000
// blocks of room and 64 KB writes on 4096-byte blocks, each costs 16 + 1 = 17, so the 30th write
// (2 * 510 >= 1000) measures again.
bool Store::roomStillCovers(int length) {
  if (!roomKnown_ || sizeInKBytes_ > maxSizeInKBytes_) return false;
  // A block more per write for the extent and directory blocks it may add.
  spentBlocks_ += blocks(length) + 1;
  if (2 * spentBlocks_ >= roomBlocks_) return false;
  return std::chrono::steady_clock::now() - roomCheckedAt_ < kRoomCheckInterval;
}

void Store::removeOldestClosed(Deletion& deletion) {
  DirHandle dir(opendir(spoolDirText_));
  if (!dir) throw new Exception("can't open spoolDir");
  String* oldest = nullptr;
  time_t oldestTime = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    if (!isPlainEntryName(entry->d_name) || isRegistered(entry->d_name)) continue;
    std::unique_ptr<String> path(pathOf(entry->d_name));
    struct stat status;
    if (!Session::isSessionDirectory(path->c_str()) || stat(path->c_str(), &status) != 0) continue;
    if (oldest == nullptr || status.st_mtime < oldestTime) {
      delete oldest;
      oldest = new String(entry->d_name);
      oldestTime = status.st_mtime;
    }
  }
  std::unique_ptr<String> victim(oldest);
  // Nothing to delete, or a session that cannot be set aside: no room can
  // be made.
  if (!victim || !removeInternal(victim->c_str(), deletion) || !deletion.aside) {
    throw new Exception("out of disk space");
  }
}

void Store::write(const char* data, int length, int descriptor) {
  // Every writer gives way by itself, so all uploads still pause while a
  // writer's buffer is low, without one of them holding the lock asleep.
  waitWhileWriting();
  long long inFlight = blocks(length) + 1;
  {
    std::unique_lock<std::mutex> held(lock_);
    if (length > 0) sizeInKBytes_ += kiloBytes(length);
    if (!roomStillCovers(length)) freeSpaceLocked(held);
    inFlightBlocks_ += inFlight;
  }
  // The data goes to disk outside the lock: uploads of different sessions
  // write at the same time. What is charged stays charged, as before.
  try {
    writeAll(data, length, descriptor);
  } catch (Exception*) {
    inFlightBlocks_ -= inFlight;
    throw;
  }
  inFlightBlocks_ -= inFlight;
}

void Store::makeRoomAfterNoSpace() {
  std::unique_lock<std::mutex> held(lock_);
  freeSpaceLocked(held);
}

void Store::writeAll(const char* data, int length, int descriptor) {
  int noSpace = 0;
  while (length > 0) {
    ssize_t n = ::write(descriptor, data, static_cast<size_t>(length));
    if (n > 0) {
      data += n;
      length -= static_cast<int>(n);
      continue;
    }
    int error = n == 0 ? 0 : errno;
    if (error == EINTR) continue;
    if (error == ENOSPC) {
      if (++noSpace > kNoSpaceRetries) throw new Exception("out of disk space");
      makeRoomAfterNoSpace();
      continue;
    }
    if (error == EBADF) throw new Exception("bad file descriptor");
    if (error == EFBIG) throw new Exception("file to big");
    if (error == EIO) throw new Exception("hardware error");
    throw new Exception("unknown error");
  }
}

}  // namespace vel
