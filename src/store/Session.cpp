#include "store/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "config/Config.h"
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

// Installed by the daemon before connections exist (see TrackConverter.h).
ConverterFactory converterFactory = nullptr;
CDFormatCheck cdFormatCheck = nullptr;


String* infoPath(const char* directory) {
  return new String(String::empty + directory + "/" + kInfoFile);
}

// Opens `path` as a stdio stream without following a symbolic link in its
// last component, so that client data never lands in a linked file.
FILE* openNoFollow(const char* path, int flags, const char* mode) {
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, mode);
  if (file == nullptr) close(fd);
  return file;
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
      openFile_(nullptr),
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
    int files = 0, tracks = 0;
    long long size = 0;
    if (!readInfo(directoryText_, files, tracks, size)) {
      throw new Exception("internal error: Cannot read sessionInfo.");
    }
    files_ = writtenFiles_ = files;
    tracks_ = writtenTracks_ = tracks;
    sizeInKBytes_ = writtenSizeInKBytes_ = size;
    logger.info("read previous session: files=%d, tracks=%d, size_KB=%lld", files, tracks, size);
    return;
  }
  makeDirectories(directoryText_);
  std::unique_ptr<String> info(infoPath(directoryText_));
  FILE* created = openNoFollow(info->c_str(), O_WRONLY | O_CREAT | O_TRUNC, "w");
  if (created == nullptr) throw new Exception("internal error: Cannot create infofile.");
  fclose(created);
}

Session::~Session() {
  closeAudioTrackQuietly();
  closeOpenFile();
  if (store_ == nullptr) {
    writeInfo();
  } else {
    store_->writeSessionInfo(this);
    store_->unregister(this);
    if (config.removeSessions) {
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

void Session::writeInfo() {
  // Written beside the old file and renamed over it: a full disk or an
  // end of the process halfway leaves the previous counts, never an empty
  // file that a restart would read as an empty session.
  std::unique_ptr<String> path(infoPath(directoryText_));
  String fresh(String::empty + *path + ".new");
  FILE* file = openNoFollow(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, "w");
  if (file == nullptr) return;
  long long size = sizeInKBytes_;
  int files = files_, tracks = tracks_;
  int written = fprintf(file, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n", size, files, tracks);
  bool complete = fclose(file) == 0 && written > 0;
  if (!complete || rename(fresh.c_str(), path->c_str()) != 0) {
    unlink(fresh.c_str());
    return;
  }
  writtenSizeInKBytes_ = size;
  writtenFiles_ = files;
  writtenTracks_ = tracks;
}

bool Session::infoIsCurrent() const {
  return writtenSizeInKBytes_ == sizeInKBytes_ && writtenFiles_ == files_ && writtenTracks_ == tracks_;
}

bool Session::isSessionDirectory(const char* path) {
  std::unique_ptr<String> info(infoPath(path));
  struct stat status;
  return stat(info->c_str(), &status) == 0;
}

// A count of the info file as an int (a damaged file may hold anything).
static int boundedCount(long long value) {
  if (value < 0) return 0;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool Session::readInfo(const char* path, int& files, int& tracks, long long& sizeInKBytes) {
  std::unique_ptr<String> info(infoPath(path));
  FileHandle file(fopen(info->c_str(), "r"));
  if (!file) return false;
  files = tracks = 0;
  sizeInKBytes = 0;
  long long count[2] = {0, 0};
  const struct {
    const char* key;
    long long* value;
  } keys[] = {{"files", &count[0]}, {"tracks", &count[1]}, {"sizeInKBytes", &sizeInKBytes}};
  char line[1024];
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    if (line[0] == '#') continue;
    size_t nameLength = strcspn(line, " \t=\r\n");
    const char* value = line + nameLength + strspn(line + nameLength, " \t=");
    for (const auto& key : keys) {
      if (strlen(key.key) == nameLength && strncasecmp(line, key.key, nameLength) == 0) {
        if (sscanf(value, "%lld", key.value) != 1) *key.value = 0;
      }
    }
  }
  files = boundedCount(count[0]);
  tracks = boundedCount(count[1]);
  return true;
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
  if (openFile_ == nullptr) return;
  fclose(openFile_);
  openFile_ = nullptr;
}

void Session::setTimes(const char* path, long long time) {
  struct timespec times[2];
  bothTimes(times, time);
  utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

FILE* Session::createInCheckedDirectory(const char* name) {
  if (!hasCurrentTrack_ || checkedParent_.length() == 0 || !checkedTrack_.equals(currentTrack_)) {
    return nullptr;
  }
  String joined(String::empty + currentTrack_ + "/" + name);
  std::unique_ptr<String> path(toPath(joined.c_str()));
  std::unique_ptr<String> parent(parentOf(path->c_str()));
  if (!parent->equals(checkedParent_)) return nullptr;
  // O_EXCL: only a name that does not exist yet takes this way, so there
  // is nothing to delete and no link in the last component to refuse.
  FILE* file = openNoFollow(path->c_str(), O_WRONLY | O_CREAT | O_EXCL, "w");
  if (file != nullptr) filePath_ = *path;
  return file;
}

FILE* Session::replaceAndOpen(const char* name) {
  checkedParent_ = "";
  std::unique_ptr<String> path(dataPath(name, false));
  std::unique_ptr<String> parent(parentOf(path->c_str()));
  makeDirectories(parent->c_str());
  removeTree(path->c_str());
  FILE* file = openNoFollow(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, "w");
  if (file == nullptr) return nullptr;
  filePath_ = *path;
  // The parent has just been checked for links and made a directory.
  checkedTrack_ = currentTrack_;
  checkedParent_ = *parent;
  return file;
}

long long Session::openFileLength() const {
  if (openFile_ == nullptr) return 0;
  off_t position = ftello(openFile_);
  return position > 0 ? position : 0;
}

void Session::putFileStart(const char* name) {
  closeOpenFile();
  if (name == nullptr) name = "";
  if (!checkName(name)) throw new Exception("invalid file name");
  // Many files go into the directory the last one went into: that one
  // needs no new track, link check or directory walk, and a new name
  // needs nothing deleted. Every other case, and a name that exists
  // already, takes the full way.
  FILE* file = createInCheckedDirectory(name);
  if (file == nullptr) file = replaceAndOpen(name);
  if (file == nullptr) {
    logger.log(3, "Session::putFileStart: fopen");
    throw new Exception("cannot open file");
  }
  openFile_ = file;
  files_++;
}

void Session::putFileContinue(FILE* input, long long length) {
  if (length < 0) throw new Exception("error in command");
  if (openFile_ == nullptr) {
    skipBytes(input, static_cast<long>(length));
    logger.log(3, "Session::putFileContinue: no open file");
    throw new Exception("no open file");
  }
  copyDraining(input, openFile_, length);
}

void Session::putFileEnd(int mode, long long time) {
  if (openFile_ == nullptr) return;
  if (mode >= 0) {
    // Through the descriptor: the file written is the one changed, and no
    // path is looked up twice. Closing changes neither mode nor times.
    int fd = fileno(openFile_);
    fchmod(fd, static_cast<mode_t>(mode) & 07777);
    struct timespec times[2];
    bothTimes(times, time);
    futimens(fd, times);
  }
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
  long long sizeAtStart = sizeInKBytes_;
  try {
    putFileContinue(input, length);
  } catch (Exception*) {
    discardOpenFile(sizeAtStart);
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
  tracks_++;
  char trackName[32];
  snprintf(trackName, sizeof trackName, "track%03d%s", tracks_.load(), ending);
  currentTrack_ = String::empty + directoryText_ + "/" + trackName;
  hasCurrentTrack_ = true;
  currentTrackNumber_ = tracks_;
}

void Session::putTrackData(FILE* input, long long length) {
  if (length < 0) throw new Exception("error in command");
  FILE* opened = hasCurrentTrack_ ? openNoFollow(currentTrack_.c_str(),
                                                 O_WRONLY | O_CREAT | O_APPEND, "a")
                                  : nullptr;
  if (opened == nullptr) {
    skipBytes(input, static_cast<long>(length));
    throw new Exception("cannot store track");
  }
  FileHandle file(opened);
  if (audioToWAV_ == nullptr) {
    copyDraining(input, file.get(), length);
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
  FileHandle file(openNoFollow(currentTrack_.c_str(), O_RDWR | O_CREAT, "r+"));
  bool noAudio = false;
  if (file) {
    fseek(file.get(), 0, SEEK_END);
    try {
      const char* block;
      int n;
      while ((n = converter->getData(&block)) > 0) copy(block, n, file.get());
    } catch (Exception* e) {
      // The samples so far stay; the header is written all the same.
      std::unique_ptr<Exception> dropped(e);
      logger.log(1, String::empty + "Session::closeAudioTrack: " + dropped->getMessage());
    }
    converter->writeHeader(file.get());
    struct stat status;
    noAudio = fstat(fileno(file.get()), &status) == 0 && status.st_size <= kTrackHeaderSize;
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
    FileHandle source(fopen(target, "r"));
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
  currentTrackNumber_ = 0;
  return nextTrack();
}

const char* Session::nextTrack() {
  DirHandle dir(opendir(directoryText_));
  if (!dir) return nullptr;
  while (struct dirent* entry = readdir(dir.get())) {
    int number;
    if (sscanf(entry->d_name, "track%d", &number) != 1 || number != currentTrackNumber_ + 1) {
      continue;
    }
    String path(String::empty + directoryText_ + "/" + entry->d_name);
    struct stat status;
    if (stat(path.c_str(), &status) != 0) continue;
    currentTrack_ = path;
    hasCurrentTrack_ = true;
    currentTrackNumber_++;
    return currentTrack_.c_str();
  }
  return nullptr;
}

// ---- accounting

int Session::checkCharge(long long bytes, const char* fdMessage, FILE* file) const {
  long long limit = static_cast<long long>(config.maxMBytesPerSession) * 1024;
  if (sizeInKBytes_ + Store::kiloBytes(bytes) > limit) throw new Exception("session to big");
  int fd = file != nullptr ? fileno(file) : -1;
  if (fd == -1) throw new Exception("%s", fdMessage);
  return fd;
}

void Session::copy(const char* data, int length, FILE* file) {
  int fd = checkCharge(length, "Session::copy: fd == -1", file);
  sizeInKBytes_ += Store::kiloBytes(length);
  store_->write(data, length, fd);
}

void Session::copy2(FILE* input, FILE* file, long long remaining) {
  copyCounted(input, file, remaining);
}

void Session::copyCounted(FILE* input, FILE* file, long long& remaining) {
  int fd = checkCharge(remaining, "Session::copy2: fd == -1", file);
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

void Session::copyDraining(FILE* input, FILE* file, long long remaining) {
  try {
    copyCounted(input, file, remaining);
  } catch (Exception*) {
    if (remaining > 0) skipBytes(input, static_cast<long>(remaining));
    throw;
  }
}

}  // namespace vel
