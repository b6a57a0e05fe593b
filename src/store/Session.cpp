#include "store/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "core/Exception.h"
#include "core/Handles.h"
#include "core/Log.h"
#include "core/PathOps.h"
#include "core/QueueClient.h"
#include "core/StreamUtil.h"
#include "store/Store.h"

namespace vel {

namespace {

const char kInfoFile[] = "Velserver.info";
// Present while a server holds the session open: a session directory that
// still has it when no server holds it was left by a server that ended
// without closing it (SIGKILL, a crash, a stop), and is repaired.
const char kOpenMarker[] = "Velserver.open";

// The mark of an upload that has not arrived whole: the sticky bit. Files
// and tracks are created with it and lose it once all their data is
// there (a file at its end, where its mode is set anyway; an image track
// after each chunk; an audio track once its header is written). A marked
// file never goes into a burn, and a restart removes what it finds marked.
constexpr mode_t kIncomplete = S_ISVTX;
constexpr mode_t kCreatedIncomplete = 0666 | kIncomplete;

// Installed by the daemon before connections exist (see TrackConverter.h).
ConverterFactory converterFactory = nullptr;
CDFormatCheck cdFormatCheck = nullptr;


String* infoPath(const char* directory) {
  return new String(String::empty + directory + "/" + kInfoFile);
}

String* markerPath(const char* directory) {
  return new String(String::empty + directory + "/" + kOpenMarker);
}

// Opens `path` without following a symbolic link in its last component,
// so that client data never lands in a linked file. Uploads use plain
// descriptors: a stdio stream per file would take the C library's global
// stream list lock at every open and close.
int openNoFollow(const char* path, int flags, mode_t mode = 0666) {
  return open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool isMarked(const struct stat& status) {
  return S_ISREG(status.st_mode) && (status.st_mode & kIncomplete) != 0;
}

// Sets or clears the mark of the open file `descriptor`.
void setMark(int descriptor, bool marked) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return;
  mode_t mode = status.st_mode & 07777;
  mode_t wanted = marked ? (mode | kIncomplete) : (mode & ~kIncomplete);
  if (wanted != mode) fchmod(descriptor, wanted);
}

// What a session directory holds, counted as the session charges it.
struct DiskCounts {
  int files = 0;
  int tracks = 0;
  long long kiloBytes = 0;
};

// Deletes a file marked incomplete, with a log line; true when it was one.
bool removeIfMarked(const char* path, const struct stat& status) {
  if (!isMarked(status)) return false;
  unlink(path);
  logger.log(1, String::empty + "removed the incomplete upload " + path);
  return true;
}

// Counts the files of a data track directory, deleting the marked ones.
void countDataTree(const char* directory, DiskCounts& counts) {
  DirHandle dir(opendir(directory));
  if (!dir) return;
  while (struct dirent* entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    String path(String::empty + directory + "/" + entry->d_name);
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      countDataTree(path.c_str(), counts);
    } else if (S_ISREG(status.st_mode) && !removeIfMarked(path.c_str(), status)) {
      counts.files++;
      counts.kiloBytes += Store::kiloBytes(status.st_size);
    }
  }
}

// The session directory as it lies on disk, after deleting every upload
// marked incomplete: files of the data tracks, the highest track number
// (the next track must not take the name of one that exists) and the
// kilobytes of the files and track files (linked ones are not charged).
DiskCounts countOnDisk(const char* directory) {
  DiskCounts counts;
  DirHandle dir(opendir(directory));
  if (!dir) return counts;
  while (struct dirent* entry = readdir(dir.get())) {
    int number = 0;
    if (sscanf(entry->d_name, "track%d", &number) != 1 || number <= 0) continue;
    String path(String::empty + directory + "/" + entry->d_name);
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      countDataTree(path.c_str(), counts);
    } else if (S_ISREG(status.st_mode)) {
      if (removeIfMarked(path.c_str(), status)) continue;
      counts.kiloBytes += Store::kiloBytes(status.st_size);
    }
    if (number > counts.tracks) counts.tracks = number;
  }
  return counts;
}

// Calls `visit` for each "/"-separated component of `name` (runs of "/"
// and empty components skipped) with the component and the length of the
// name up to its end.
template <typename Visit>
void forEachComponent(const char* name, Visit visit) {
  const char* p = name;
  while (*p != '\0') {
    while (*p == '/') p++;
    const char* start = p;
    while (*p != '\0' && *p != '/') p++;
    if (p > start) visit(start, static_cast<int>(p - start), static_cast<int>(p - name));
  }
}

// Refuses a ".." component; true when the name has a component other
// than ".", i.e. names an entry below the directory it is relative to.
bool checkName(const char* name) {
  bool namesEntry = false;
  forEachComponent(name, [&](const char* part, int length, int) {
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      throw new Exception("file name contains /../");
    }
    if (!(length == 1 && part[0] == '.')) namesEntry = true;
  });
  return namesEntry;
}

// The part of `path` before its last "/", or "/" when there is none.
String* parentOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash == path) return new String("/");
  std::unique_ptr<String> whole(new String(path));
  return whole->substring(0, static_cast<int>(slash - path));
}

// Access and modification time both `time`, whole seconds.
void bothTimes(struct timespec times[2], long long time) {
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(time);
  times[0].tv_nsec = times[1].tv_nsec = 0;
}

bool isType(const char* type, const char* const* names) {
  for (; *names != nullptr; names++) {
    if (strcasecmp(type, *names) == 0) return true;
  }
  return false;
}

const char* const kImageTypes[] = {"image", "iso", nullptr};
const char* const kAudioTypes[] = {"wav", "mp3", "ogg", nullptr};
const char* const kDecodedTypes[] = {"mp3", "ogg", nullptr};

}  // namespace

Session::Session(Store* store, QueueClient* server, const char* name, const char* path)
    : server_(server),
      connectionNumber_(server != nullptr ? server->getConnectionNumber() : 0),
      store_(store),
      nameText_(strdup(name)),
      directoryText_(nullptr),
      openFile_(-1),
      hasCurrentTrack_(false),
      currentTrackNumber_(0),
      files_(0),
      tracks_(0),
      sizeInKBytes_(0),
      writtenFiles_(0),
      writtenTracks_(0),
      writtenSizeInKBytes_(0),
      links_(0),
      audioToWAV_(nullptr),
      audioTrackFailed_(false),
      audioTrackCut_(false),
      sizeAtFileStart_(0),
      chunk_(nullptr) {
  std::unique_ptr<String> directory(toPath(path));
  directoryText_ = strdup(directory->c_str());
  try {
    openDirectory();
  } catch (Exception*) {
    free(nameText_);
    free(directoryText_);
    throw;
  }
}

void Session::openDirectory() {
  struct stat status;
  if (stat(directoryText_, &status) == 0) {
    // A marker already there: the server that held the session last
    // ended without closing it.
    bool leftOpen = !placeOpenMarker();
    int files = 0, tracks = 0;
    long long size = 0;
    if (leftOpen || !readWholeInfo(directoryText_, files, tracks, size)) {
      if (!repair(directoryText_, files, tracks, size)) {
        removeOpenMarker();
        throw new Exception("internal error: Cannot read sessionInfo.");
      }
    }
    files_ = writtenFiles_ = files;
    tracks_ = writtenTracks_ = tracks;
    sizeInKBytes_ = writtenSizeInKBytes_ = size;
    logger.info("read previous session: files=%d, tracks=%d, size_KB=%lld", files, tracks, size);
    return;
  }
  makeDirectories(directoryText_);
  // The marker first: a server that ends before the info file exists
  // leaves a directory that the next start recognises and repairs.
  placeOpenMarker();
  if (!writeInfo()) {
    removeOpenMarker();
    throw new Exception("internal error: Cannot create infofile.");
  }
}

bool Session::placeOpenMarker() {
  std::unique_ptr<String> marker(markerPath(directoryText_));
  int fd = openNoFollow(marker->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errno != EEXIST;
  close(fd);
  return true;
}

void Session::removeOpenMarker() { clearOpenMarker(directoryText_); }

void Session::clearOpenMarker(const char* path) {
  std::unique_ptr<String> marker(markerPath(path));
  unlink(marker->c_str());
}

bool Session::wasLeftOpen(const char* path) {
  std::unique_ptr<String> marker(markerPath(path));
  struct stat status;
  return lstat(marker->c_str(), &status) == 0;
}

bool Session::repair(const char* path, int& files, int& tracks, long long& sizeInKBytes) {
  DiskCounts counts = countOnDisk(path);
  files = counts.files;
  tracks = counts.tracks;
  sizeInKBytes = counts.kiloBytes;
  logger.log(1, String::empty + "session " + path +
                    " left open or without a whole info file: counted again from its files");
  return writeInfoFile(path, sizeInKBytes, files, tracks);
}

Session::~Session() {
  closeAudioTrackQuietly();
  discardUnfinishedFile();
  bool written = store_ == nullptr ? writeInfo() : store_->writeSessionInfo(this);
  // Without its final info file the session stays marked as left open,
  // so that the next start counts it from its files.
  if (written) removeOpenMarker();
  if (store_ != nullptr) {
    store_->unregister(this);
    if (store_->removesSessions()) {
      try {
        store_->remove(nameText_);
      } catch (Exception* e) {
        std::unique_ptr<Exception> dropped(e);
        logger.log(1, String::empty + "Session::~Session: " + dropped->getMessage());
      }
    }
  }
  delete[] chunk_;
  free(nameText_);
  free(directoryText_);
}

// ---- info file

bool Session::writeInfo() {
  long long size = sizeInKBytes_;
  int files = files_, tracks = tracks_;
  if (!writeInfoFile(directoryText_, size, files, tracks)) return false;
  writtenSizeInKBytes_ = size;
  writtenFiles_ = files;
  writtenTracks_ = tracks;
  return true;
}

bool Session::writeInfoFile(const char* directory, long long sizeInKBytes, int files, int tracks) {
  // Written whole to a side file and renamed over the old one: a full
  // disk or an end of the process halfway leaves the previous counts,
  // never an empty or half file that a restart would misread.
  std::unique_ptr<String> path(infoPath(directory));
  String fresh(String::empty + *path + ".new");
  char text[96];
  int length =
      snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n", sizeInKBytes, files, tracks);
  int fd = openNoFollow(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool complete = ::write(fd, text, static_cast<size_t>(length)) == length;
  complete = close(fd) == 0 && complete;
  if (!complete || rename(fresh.c_str(), path->c_str()) != 0) {
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

bool Session::infoIsCurrent() const {
  return writtenSizeInKBytes_ == sizeInKBytes_ && writtenFiles_ == files_ && writtenTracks_ == tracks_;
}

bool Session::isSessionDirectory(const char* path) {
  std::unique_ptr<String> info(infoPath(path));
  struct stat status;
  return stat(info->c_str(), &status) == 0;
}

bool Session::readInfo(const char* path, int& files, int& tracks, long long& sizeInKBytes) {
  return readInfoKeys(path, files, tracks, sizeInKBytes) >= 0;
}

bool Session::readWholeInfo(const char* path, int& files, int& tracks, long long& sizeInKBytes) {
  return readInfoKeys(path, files, tracks, sizeInKBytes) == 3;
}

int Session::readInfoKeys(const char* path, int& files, int& tracks, long long& sizeInKBytes) {
  std::unique_ptr<String> info(infoPath(path));
  FileHandle file(fopen(info->c_str(), "r"));
  if (!file) return -1;
  files = tracks = 0;
  sizeInKBytes = 0;
  bool found[3] = {false, false, false};
  // Read in 64 bits; the two counts go back as ints (a damaged file may
  // hold anything).
  long long counts[2] = {0, 0};
  const struct {
    const char* key;
    long long* value;
  } keys[] = {{"files", &counts[0]}, {"tracks", &counts[1]}, {"sizeInKBytes", &sizeInKBytes}};
  char line[1024];
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    if (line[0] == '#') continue;
    size_t nameLength = strcspn(line, " \t=\r\n");
    const char* value = line + nameLength + strspn(line + nameLength, " \t=");
    for (int k = 0; k < 3; k++) {
      if (strlen(keys[k].key) == nameLength && strncasecmp(line, keys[k].key, nameLength) == 0) {
        found[k] = sscanf(value, "%lld", keys[k].value) == 1;
        if (!found[k]) *keys[k].value = 0;
      }
    }
  }
  files = static_cast<int>(std::clamp<long long>(counts[0], INT_MIN, INT_MAX));
  tracks = static_cast<int>(std::clamp<long long>(counts[1], INT_MIN, INT_MAX));
  return found[0] + found[1] + found[2];
}

long long Session::readSizeInKBytes(const char* path) {
  int files = 0, tracks = 0;
  long long size = 0;
  if (!readInfo(path, files, tracks, size)) {
    throw new Exception("internal error: can't read sessionInfo");
  }
  return size;
}

void Session::setConverterFactory(ConverterFactory factory) { converterFactory = factory; }

void Session::setCDFormatCheck(CDFormatCheck check) { cdFormatCheck = check; }

// ---- data track

void Session::ensureDataTrack() {
  // lstat: a track linked to an exported directory is never the data
  // track, or uploads would land in (and removals reach into) the export.
  struct stat status;
  if (hasCurrentTrack_ && lstat(currentTrack_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return;
  }
  newTrack("dir");
  // The directory is made at once, so that an operation that fails before
  // it places anything does not leave the next one starting yet another
  // track.
  makeDirectories(currentTrack_.c_str());
}

void Session::checkLinks(const char* name) {
  // Checked whatever the link counter says: a session reopened after a
  // crash may hold links from before that its counters do not show, the
  // data track itself among them.
  auto refuseLink = [](const char* path) {
    struct stat status;
    if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode)) {
      throw new Exception("file name contains link");
    }
  };
  refuseLink(currentTrack_.c_str());
  String whole(String::empty + currentTrack_ + "/" + name);
  int baseLength = currentTrack_.length() + 1;
  forEachComponent(name, [&](const char*, int, int end) {
    std::unique_ptr<String> path(whole.substring(0, baseLength + end));
    refuseLink(path->c_str());
  });
}

String* Session::dataPath(const char* name, bool mayBeTrack) {
  if (name == nullptr) name = "";
  if (!checkName(name) && !mayBeTrack) throw new Exception("invalid file name");
  ensureDataTrack();
  checkLinks(name);
  std::unique_ptr<String> joined(new String(String::empty + currentTrack_ + "/" + name));
  return toPath(joined->c_str());
}

void Session::closeOpenFile() {
  if (openFile_ < 0) return;
  close(openFile_);
  openFile_ = -1;
}

void Session::closeOpenFileWhole() {
  if (openFile_ < 0) return;
  setMark(openFile_, false);
  closeOpenFile();
}

void Session::discardUnfinishedFile() {
  if (openFile_ < 0) return;
  // A file begun with putFileStart whose end never came: it did not
  // arrive whole.
  logger.log(1, String::empty + "Session: the unfinished upload " + filePath_ + " is deleted");
  discardOpenFile(sizeAtFileStart_);
}

void Session::setTimes(const char* path, long long time) {
  struct timespec times[2];
  bothTimes(times, time);
  utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

int Session::createInCheckedDirectory(const char* name) {
  if (!hasCurrentTrack_ || checkedParent_.length() == 0 || !checkedTrack_.equals(currentTrack_)) {
    return -1;
  }
  String joined(String::empty + currentTrack_ + "/" + name);
  std::unique_ptr<String> path(toPath(joined.c_str()));
  std::unique_ptr<String> parent(parentOf(path->c_str()));
  if (!parent->equals(checkedParent_)) return -1;
  // O_EXCL: only a name that does not exist yet takes this way, so there
  // is nothing to delete and no link in the last component to refuse.
  // The new file is created marked incomplete.
  int fd = openNoFollow(path->c_str(), O_WRONLY | O_CREAT | O_EXCL, kCreatedIncomplete);
  if (fd >= 0) filePath_ = *path;
  return fd;
}

int Session::replaceAndOpen(const char* name) {
  checkedParent_ = "";
  std::unique_ptr<String> path(dataPath(name, false));
  std::unique_ptr<String> parent(parentOf(path->c_str()));
  makeDirectories(parent->c_str());
  removeTree(path->c_str());
  int fd = openNoFollow(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, kCreatedIncomplete);
  if (fd < 0) return -1;
  // Marked also when something that could not be deleted was truncated.
  setMark(fd, true);
  filePath_ = *path;
  // The parent has just been checked for links and made a directory.
  checkedTrack_ = currentTrack_;
  checkedParent_ = *parent;
  return fd;
}

long long Session::openFileLength() const {
  if (openFile_ < 0) return 0;
  off_t position = lseek(openFile_, 0, SEEK_CUR);
  return position > 0 ? position : 0;
}

void Session::putFileStart(const char* name) {
  // The file still open is ended as putFileEnd(-1, 0) ends it.
  closeOpenFileWhole();
  if (name == nullptr) name = "";
  if (!checkName(name)) throw new Exception("invalid file name");
  // Many files go into the directory the last one went into: that one
  // needs no new track, link check or directory walk, and a new name
  // needs nothing deleted. Every other case, and a name that exists
  // already, takes the full way.
  int fd = createInCheckedDirectory(name);
  if (fd < 0) fd = replaceAndOpen(name);
  if (fd < 0) {
    logger.log(3, "Session::putFileStart: fopen");
    throw new Exception("cannot open file");
  }
  openFile_ = fd;
  sizeAtFileStart_ = sizeInKBytes_;
  files_++;
}

void Session::putFileContinue(FILE* input, long long length) {
  if (length < 0) throw new Exception("error in command");
  if (openFile_ < 0) {
    skipBytes(input, static_cast<long>(length));
    logger.log(3, "Session::putFileContinue: no open file");
    throw new Exception("no open file");
  }
  copyDraining(input, openFile_, length);
}

void Session::putFileEnd(int mode, long long time) {
  if (openFile_ < 0) return;
  if (mode < 0) {
    closeOpenFileWhole();
    return;
  }
  // Through the descriptor: the file written is the one changed, and no
  // path is looked up twice. Closing changes neither mode nor times. The
  // mode given clears the mark of an incomplete upload: the file is whole.
  fchmod(openFile_, static_cast<mode_t>(mode) & 07777 & ~kIncomplete);
  struct timespec times[2];
  bothTimes(times, time);
  futimens(openFile_, times);
  closeOpenFile();
}

void Session::putFile(FILE* input, const char* name, long long length, int mode,
                      long long time) {
  if (length < 0) throw new Exception("error in command");
  try {
    putFileStart(name);
  } catch (Exception*) {
    skipBytes(input, static_cast<long>(length));
    throw;
  }
  try {
    putFileContinue(input, length);
  } catch (Exception*) {
    discardOpenFile(sizeAtFileStart_);
    throw;
  }
  putFileEnd(mode, time);
}

void Session::discardOpenFile(long long sizeAtStart) {
  closeOpenFile();
  unlink(filePath_.c_str());
  files_--;
  long long charged = sizeInKBytes_ - sizeAtStart;
  sizeInKBytes_ -= charged;
  if (store_ != nullptr) store_->uncharge(charged);
}

void Session::mkdir(const char* name, long long time) {
  std::unique_ptr<String> path(dataPath(name, true));
  if (!makeDirectories(path->c_str())) throw new Exception("cannot create directory");
  if (time >= 0) setTimes(path->c_str(), time);
}

void Session::remove(const char* name) {
  checkedParent_ = "";
  std::unique_ptr<String> path(dataPath(name, false));
  std::unique_ptr<String> parent(parentOf(path->c_str()));
  makeDirectories(parent->c_str());
  removeTree(path->c_str());
}

void Session::linkFile(const char* target, const char* name) {
  checkedParent_ = "";
  checkName(target);
  std::unique_ptr<String> path(dataPath(name, false));
  std::unique_ptr<String> parent(parentOf(path->c_str()));
  makeDirectories(parent->c_str());
  struct stat existing;
  if (lstat(path->c_str(), &existing) == 0) return;
  if (symlink(target, path->c_str()) == 0) links_++;
}

// ---- tracks

void Session::newTrack(const char* type, bool linked) {
  if (audioToWAV_ != nullptr) closeAudioTrackNoting();
  const char* ending = "";
  TrackConverter* converter = nullptr;
  if (isType(type, kImageTypes)) {
    ending = ".iso";
  } else if (isType(type, kAudioTypes)) {
    ending = ".wav";
    if (!linked) {
      if (converterFactory == nullptr) {
        throw new Exception("no audio converter for %s tracks", type);
      }
      converter = converterFactory(type);
    }
  }
  audioToWAV_ = converter;
  audioTrackFailed_ = false;
  audioTrackCut_ = false;
  tracks_++;
  char trackName[32];
  snprintf(trackName, sizeof trackName, "track%03d%s", tracks_.load(), ending);
  currentTrack_ = String::empty + directoryText_ + "/" + trackName;
  hasCurrentTrack_ = true;
  currentTrackNumber_ = tracks_;
}

void Session::putTrackData(FILE* input, long long length) {
  if (length < 0) throw new Exception("error in command");
  // A new track file is created marked incomplete.
  DescriptorHandle file(hasCurrentTrack_ ? openNoFollow(currentTrack_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                                        kCreatedIncomplete)
                                         : -1);
  if (!file.isOpen()) {
    skipBytes(input, static_cast<long>(length));
    throw new Exception("cannot store track");
  }
  if (audioToWAV_ == nullptr) {
    // Any other track is whole after each chunk that arrived whole; one
    // that ends early leaves it marked.
    setMark(file.get(), true);
    copyDraining(input, file.get(), length);
    setMark(file.get(), false);
    return;
  }
  audioToWAV_->setInput(input);
  // Announced in int-sized parts: a linked file may be longer than that.
  for (long long left = length; left > 0;) {
    int part = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    audioToWAV_->addInput(part);
    left -= part;
  }
  try {
    const char* block;
    int n;
    while ((n = audioToWAV_->getData(&block)) > 0) copy(block, n, file.get());
  } catch (Exception*) {
    // The client has been told about this track's trouble.
    audioTrackFailed_ = true;
    // A stream that ended before the announced bytes: the client is gone
    // and the track did not arrive whole; it keeps its mark when closed.
    if (feof(input) || ferror(input)) audioTrackCut_ = true;
    // Let the converter consume the rest of the chunk so that the command
    // stream stays in step.
    try {
      const char* block;
      while (audioToWAV_->getData(&block) > 0) {
      }
    } catch (Exception* again) {
      delete again;
    }
    throw;
  }
}

void Session::putNewTrack(FILE* input, const char* type, long long length) {
  if (length < 0) throw new Exception("error in command");
  try {
    newTrack(type);
  } catch (Exception*) {
    skipBytes(input, static_cast<long>(length));
    throw;
  }
  putTrackData(input, length);
}

void Session::closeAudioTrack() {
  logger.debug("audioToWAV", "Session::closeAudioTrack()");
  if (audioToWAV_ == nullptr) {
    logger.log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  std::unique_ptr<TrackConverter> converter(audioToWAV_);
  audioToWAV_ = nullptr;
  converter->endOfInput();
  // Not O_APPEND: the header goes to the start of the file (pwrite).
  DescriptorHandle file(openNoFollow(currentTrack_.c_str(), O_WRONLY | O_CREAT, kCreatedIncomplete));
  bool noAudio = false;
  if (file.isOpen()) {
    lseek(file.get(), 0, SEEK_END);
    try {
      const char* block;
      int n;
      while ((n = converter->getData(&block)) > 0) copy(block, n, file.get());
    } catch (Exception* e) {
      // The samples so far stay; the header is written all the same.
      std::unique_ptr<Exception> dropped(e);
      logger.log(1, String::empty + "Session::closeAudioTrack: " + dropped->getMessage());
    }
    noAudio = writeTrackHeader(*converter, file.get());
  }
  logger.debug("audioToWAV", "Session::closeAudioTrack() end");
  // A decoder that found nothing to decode (mpg123 reads junk to its end
  // and exits 0 without a sample) leaves a track that is of no use on a
  // CD: say so, unless an error about this track was already reported.
  if (noAudio && !audioTrackFailed_) {
    throw new Exception("no audio in track %d", currentTrackNumber_);
  }
  // A decoder killed after it had taken all the bytes sent so far leaves
  // a track that may lack its end, without any other sign.
  int result = converter->getConverterResult();
  if (result >= 1000 && !audioTrackFailed_) {
    throw new Exception("decoder of track %d ended by signal %d", currentTrackNumber_, result - 1000);
  }
}

bool Session::writeTrackHeader(TrackConverter& converter, int descriptor) {
  struct stat status;
  long long size = fstat(descriptor, &status) == 0 ? status.st_size : 0;
  // A track whose first block never came is shorter than its header: the
  // bytes the header adds are charged like the placeholder they stand for.
  if (size < kTrackHeaderSize) {
    char zeros[kTrackHeaderSize] = {};
    try {
      copy(zeros, static_cast<int>(kTrackHeaderSize - size), descriptor);
    } catch (Exception* e) {
      std::unique_ptr<Exception> dropped(e);
      logger.log(1, String::empty + "Session::closeAudioTrack: " + dropped->getMessage());
    }
  }
  converter.writeHeader(descriptor);
  // With its header the track is whole, unless its data was cut off.
  if (!audioTrackCut_) setMark(descriptor, false);
  return size <= kTrackHeaderSize;
}

void Session::closeAudioTrackQuietly() {
  if (audioToWAV_ == nullptr) return;
  try {
    closeAudioTrack();
  } catch (Exception* e) {
    std::unique_ptr<Exception> dropped(e);
    logger.log(1, String::empty + "Session::closeAudioTrack: " + dropped->getMessage());
  }
}

void Session::closeAudioTrackNoting() {
  try {
    closeAudioTrack();
  } catch (Exception* e) {
    std::unique_ptr<Exception> noted(e);
    logger.log(1, String::empty + "Session::closeAudioTrack: " + noted->getMessage());
    notice_ = String::empty + noted->getMessage();
  }
}

String* Session::takeNotice() {
  if (notice_.length() == 0) return nullptr;
  String* taken = new String(notice_);
  notice_ = "";
  return taken;
}

bool Session::isCDFormatWav(const char* target) {
  return cdFormatCheck != nullptr && cdFormatCheck(target);
}

void Session::linkTrack(const char* target, const char* type) {
  checkName(target);
  bool wav = strcasecmp(type, "wav") == 0;
  bool decode = isType(type, kDecodedTypes) || (wav && !isCDFormatWav(target));
  if (decode) {
    FileHandle source(fopen(target, "re"));
    if (!source) throw new Exception(String::empty + "Cannot open track " + target + " on the server");
    newTrack(type);
    struct stat status;
    // The size of the file opened, not of whatever the name means now.
    long long size = fstat(fileno(source.get()), &status) == 0 ? status.st_size : 0;
    putTrackData(source.get(), size);
    // The whole file has been handed over: finish the track now, so that
    // its errors answer this command and no decoder waits for more.
    closeAudioTrack();
    return;
  }
  newTrack(type, true);
  if (symlink(target, currentTrack_.c_str()) != 0) throw new Exception("cannot store track");
}

const char* Session::firstTrack() {
  if (audioToWAV_ != nullptr) closeAudioTrack();
  // A file begun with putFileStart is ended as the next putFileStart
  // would end it: the client asks for the burn.
  closeOpenFileWhole();
  currentTrackNumber_ = 0;
  return nextTrack();
}

const char* Session::nextTrack() {
  for (;;) {
    bool marked = false;
    const char* track = findTrack(currentTrackNumber_ + 1, marked);
    if (track == nullptr) return nullptr;
    currentTrackNumber_++;
    if (!marked) return track;
    // A track that did not arrive whole never goes into a burn.
    logger.log(1, String::empty + "Session: track " + track + " is incomplete and left out");
  }
}

const char* Session::findTrack(int number, bool& marked) {
  DirHandle dir(opendir(directoryText_));
  if (!dir) return nullptr;
  while (struct dirent* entry = readdir(dir.get())) {
    int found;
    if (sscanf(entry->d_name, "track%d", &found) != 1 || found != number) continue;
    String path(String::empty + directoryText_ + "/" + entry->d_name);
    struct stat status;
    if (stat(path.c_str(), &status) != 0) continue;
    currentTrack_ = path;
    hasCurrentTrack_ = true;
    marked = isMarked(status);
    return currentTrack_.c_str();
  }
  return nullptr;
}

// ---- accounting

void Session::checkCharge(long long bytes, const char* fdMessage, int fd) const {
  long long limit = static_cast<long long>(store_->maxMBytesPerSession()) * 1024;
  if (sizeInKBytes_ + Store::kiloBytes(bytes) > limit) throw new Exception("session to big");
  if (fd < 0) throw new Exception("%s", fdMessage);
}

void Session::copy(const char* data, int length, int fd) {
  checkCharge(length, "Session::copy: fd == -1", fd);
  sizeInKBytes_ += Store::kiloBytes(length);
  store_->write(data, length, fd);
}

void Session::copy2(FILE* input, int fd, long long remaining) { copyCounted(input, fd, remaining); }

void Session::copyCounted(FILE* input, int fd, long long& remaining) {
  checkCharge(remaining, "Session::copy2: fd == -1", fd);
  if (chunk_ == nullptr) chunk_ = new char[kChunkSize];
  while (remaining > 0) {
    size_t want = remaining < kChunkSize ? static_cast<size_t>(remaining) : kChunkSize;
    size_t got = fread(chunk_, 1, want, input);
    remaining -= static_cast<long long>(got);
    if (got < want) throw new Exception("unexpected end of inStream");
    sizeInKBytes_ += Store::kiloBytes(static_cast<long long>(got));
    store_->write(chunk_, static_cast<int>(got), fd);
  }
}

void Session::copyDraining(FILE* input, int fd, long long remaining) {
  try {
    copyCounted(input, fd, remaining);
  } catch (Exception*) {
    if (remaining > 0) skipBytes(input, static_cast<long>(remaining));
    throw;
  }
}

}  // namespace vel
