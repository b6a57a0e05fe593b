#include "core/Version.h"
#include "protocol/Server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "burn/DiscOperations.h"
#include "burn/Media.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Handles.h"
#include "core/Log.h"
#include "core/StreamUtil.h"
#include "protocol/Accounts.h"
#include "protocol/Arguments.h"
#include "protocol/CommandTable.h"
#include "protocol/ConnectionServices.h"
#include "protocol/Escapes.h"
#include "protocol/ProjectCommands.h"
#include "protocol/Statistics.h"
#include "store/Session.h"
#include "store/Store.h"

namespace vel {

namespace {

std::atomic<int> openConnectionCount{0};
std::atomic<int> nextConnectionNumber{1};
std::atomic<int> savedLineCounter{0};

// Unknown command lines kept per process: enough for diagnosis, and a
// client that sends nothing but junk cannot fill the log directory.
constexpr int kMaxSavedLines = 1000;

// Line dumps kept in logDir/lineStr, all processes together.
constexpr size_t kKeptLineDumps = 100;

// What the log shows in place of a password.
const char kPasswordMask[] = "********";

// Input buffer of the command stream; uploads are read in large pieces.
constexpr int kInputBufferSize = 262144;
// Held final replies are written once they reach this size.
constexpr size_t kHeldRepliesLimit = 16384;

String* dateTime(time_t when) {
  char text[64];
  Statistics::formatDateTime(when, text);
  return new String(text);
}

struct Capability {
  const char* hint;
  bool (*offered)();
  // The figure sent behind the hint, or null for a hint alone.
  int (*figure)();
};

bool itemOn(const char* name) { return config.getActiveBoolean(name); }
bool always() { return true; }

// The capability hints of the greeting, in the order the clients expect.
const Capability kCapabilities[] = {
    {"anonymousUse", [] { return config.anonymousUse; }, nullptr},
    {"audioCDSupport", [] { return itemOn("audioCDSupport"); }, nullptr},
    {"cdrdao", [] { return itemOn("cdrdao"); }, nullptr},
    {"copySupport", [] { return config.copySupport && config.numberOfReaders > 0; }, nullptr},
    {"defaultSpeed", always, [] { return config.defaultSpeed; }},
    {"DVDplusRWSupport", [] { return itemOn("DVDSupport"); }, nullptr},
    {"maxCopies", [] { return config.maxCopies > 1; }, [] { return config.maxCopies; }},
    // The session limit, so a client can say what a "session to big" means.
    {"maxMBytesPerSession", always, [] { return config.maxMBytesPerSession; }},
    {"maxSpeed", always, [] { return config.maxSpeed; }},
    {"mp3", [] { return config.MP3decoding; }, nullptr},
    {"overburnSupport", [] { return itemOn("overburnSupport"); }, nullptr},
    {"verify", [] { return config.verify; }, nullptr},
};

}  // namespace

int Server::openConnections() { return openConnectionCount.load(); }

Server::Server(int descriptor, const ConnectionServices& services, const char* peerName)
    : connectionNumber_(0),
      admissionPlace_(0),
      connectionStart_(time(nullptr)),
      sessionOpenTime_(0),
      descriptor_(descriptor),
      inStream_(nullptr),
      runCounter_(0),
      idleSeconds_(config.maxIdleSeconds > 0 ? config.maxIdleSeconds : 0),
      bytesReceived_(0),
      openCommands_(0),
      offline_(false),
      services_(services),
      peerName_("unknown"),
      user_("unknown"),
      loggedIn_(false),
      showCdrecord_(false),
      showMkisofs_(false),
      session_(nullptr),
      temporarySessionID_(nullptr),
      projectFile_(nullptr),
      finished_(false),
      wordCount_(0) {
  memset(lineStr_, 0, sizeof lineStr_);
  memset(words_, 0, sizeof words_);
  logger.log(2, String::empty + "Server::Server started " + *std::unique_ptr<String>(dateTime(connectionStart_)));
  admissionPlace_ = ++openConnectionCount;
  connectionNumber_ = nextConnectionNumber++;
  // The stream reads a duplicate, so closing it leaves the socket's
  // descriptor to the socket.
  int copy = fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) inStream_ = fdopen(copy, "r");
  if (inStream_ == nullptr) {
    if (copy >= 0) close(copy);
    logger.log(1, String::empty + "Server::Server: cannot open inStream: " + errnoText(errno));
    finished_ = true;
  } else {
    // glibc ignores the size unless the buffer is given, so the session
    // owns one: command lines and upload data are read in 256 KB pieces
    // (a pipelining client's next commands then arrive with the data and
    // their replies leave together).
    inBuffer_.reset(new char[kInputBufferSize]);
    setvbuf(inStream_, inBuffer_.get(), _IOFBF, kInputBufferSize);
  }
  lookUpPeer(peerName);
  int on = 1;
  if (setsockopt(descriptor_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    logger.log(1, String::empty + "setsockopt SO_KEEPALIVE: " + errnoText(errno));
  }
  setIdleBound();
  // Each reply line leaves at once: without this, a line that follows
  // another would wait for the client's delayed acknowledgement.
  setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  greet();
  openCommands_++;
  admit();
  flushReplies();
}

void Server::lookUpPeer(const char* given) {
  if (given != nullptr) {
    peerName_ = given;
    logger.log(2, String::empty + "peerName <" + peerName_ + "> (WebSocket)");
    return;
  }
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getpeername(descriptor_, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return;
  if (address.ss_family != AF_INET) return;
  const auto* ipv4 = reinterpret_cast<const struct sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) return;
  peerName_ = text;
  logger.log(2, String::empty + "peerName <" + peerName_ + "> port = " +
                    static_cast<int>(ntohs(ipv4->sin_port)));
}

void Server::setIdleBound() {
  if (idleSeconds_ <= 0) return;
  // A read that waits this long for a byte fails: a client silent in the
  // middle of a line or of upload data ends its connection too. Waits for
  // a queue or a burn poll and are not bounded by it.
  struct timeval limit = {idleSeconds_, 0};
  if (setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 && errno != ENOTSOCK) {
    logger.log(1, String::empty + "setsockopt SO_RCVTIMEO: " + errnoText(errno));
  }
}

void Server::greet() {
  message("INFO", "%s %s", kProgramName, kProgramVersion);
  const char* writer = config.writerType[0] != nullptr ? config.writerType[0] : "unknown";
  message("INFO", "using \"%s\"", writer);
  sendCapabilityHints();
  sendGreetingFile();
}

void Server::sendCapabilityHints() {
  for (const Capability& capability : kCapabilities) {
    if (!capability.offered()) continue;
    if (capability.figure != nullptr) {
      message("HINT", "%s %d", capability.hint, capability.figure());
    } else {
      message("HINT", "%s", capability.hint);
    }
  }
}

void Server::sendGreetingFile() {
  if (config.greetingFile == nullptr) return;
  FILE* file = fopen(config.greetingFile, "r");
  if (file == nullptr) return;
  sendLines("INFO", file);
  fclose(file);
}

void Server::sendLines(const char* tag, FILE* file) {
  char piece[kLineSize];
  while (fgets(piece, sizeof piece, file) != nullptr) {
    piece[strcspn(piece, "\n")] = '\0';
    message(tag, "%s", piece);
  }
}

void Server::admit() {
  if (services_.configurationError) {
    char host[4097];
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';
    sendError("server configuration error - see http://%s:%d/ for details", host,
              config.getActiveInt("portNo"));
    finished_ = true;
  } else if (admissionPlace_ > config.maxOpenConnections) {
    sendError("%d users (the maximum) are already connected", admissionPlace_);
    finished_ = true;
  } else {
    sendOK("connected");
  }
}

Server::~Server() {
  flushReplies();
  if (inStream_ != nullptr) fclose(inStream_);
  inStream_ = nullptr;
  recordConnection();
  closeSession();
  removeTemporarySession();
  closeProjectFile();
  --openConnectionCount;
  logger.log(2, String::empty + "Server::~Server terminated " + *std::unique_ptr<String>(dateTime(time(nullptr))));
}

void Server::run() {
  while (!finished_) readCommand();
  flushReplies();
}

void Server::readCommand() {
  if (inStream_ == nullptr || !lineBuffered(inStream_)) flushReplies();
  if (inStream_ == nullptr || !awaitCommand()) {
    finished_ = true;
    return;
  }
  LineRead read = readLine();
  if (read == LineRead::kEnd) {
    logger.info("fgets(..., inStream) == NULL");
    finished_ = true;
    return;
  }
  if (read == LineRead::kTooLong) {
    // The rest of the line could be anything, upload data included: none
    // of it may run as a command, and where it ends cannot be known.
    logger.log(1, String::empty + "command line longer than " + (kLineSize - 1) + " bytes: connection ended");
    refuseLine("command line too long");
    return;
  }
  lineStr_[strcspn(lineStr_, "\n\r")] = '\0';
  for (const unsigned char* p = reinterpret_cast<unsigned char*>(lineStr_); *p != '\0'; p++) {
    if (*p < 32) {
      refuseLine("command contains control-characters");
      return;
    }
  }
  try {
    dispatch();
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    sendError("%s", error->what());
    logger.log(1, String::empty + "exception: " + error->getMessage());
  }
}

void Server::refuseLine(const char* reason) {
  openCommands_++;
  sendError("%s", reason);
  finished_ = true;
}

bool Server::awaitCommand() {
  if (idleSeconds_ <= 0 || waitReadable(inStream_, idleSeconds_) != 0) return true;
  logger.log(
      1, String::empty + "no command for " + idleSeconds_ + " seconds (maxIdleSeconds): connection ended");
  return false;
}

Server::LineRead Server::readLine() {
  // Cleared first, so that a line feed found below is this line's and no
  // byte of an earlier line stays behind it.
  memset(lineStr_, 0, sizeof lineStr_);
  if (fgets(lineStr_, sizeof lineStr_, inStream_) == nullptr) return LineRead::kEnd;
  if (readFailed()) return LineRead::kEnd;
  if (memchr(lineStr_, '\n', sizeof lineStr_ - 1) != nullptr || feof(inStream_)) return LineRead::kWhole;
  // The buffer is full: the line fits only when its line feed (or the end
  // of the input) comes next.
  int next = getc(inStream_);
  if (readFailed()) return LineRead::kEnd;
  if (next == '\n' || next == EOF) return LineRead::kWhole;
  return LineRead::kTooLong;
}

bool Server::readFailed() {
  if (!ferror(inStream_)) return false;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // The socket's receive time limit ran out in the middle of a line.
    logger.log(
        1, String::empty + "no input for " + idleSeconds_ + " seconds (maxIdleSeconds): connection ended");
  } else {
    logger.info("reading the command line failed: %s", errnoText(errno));
  }
  return true;
}

void Server::splitWords() {
  wordCount_ = splitCommandLine(lineStr_, &words_[0][0], kLineSize, kMaxWords);
}

void Server::decodeWords() {
  bool useUTF8 = config.getActiveBoolean("useUTF8");
  for (int i = 1; i < wordCount_; i++) decodeArgument(words_[i], options_.protocol, useUTF8);
}

void Server::hidePasswords(const Command* command) {
  // The password word and every word after it (a password with blanks
  // arrives as several) are masked in the line that is logged and kept;
  // the words themselves stay for the handler.
  int passwordWord = command != nullptr ? command->facts.passwordWord : 0;
  if (passwordWord == 0 || passwordWord >= wordCount_) return;
  rebuildLine(passwordWord);
}

void Server::rebuildLine(int maskedFrom) {
  std::string line;
  for (int i = 0; i < wordCount_; i++) {
    if (i > 0) line += ' ';
    line += i >= maskedFrom ? kPasswordMask : words_[i];
  }
  // The whole buffer is cleared first: the tail of a longer clear password
  // would otherwise stay behind the new end and reach a saved line dump.
  memset(lineStr_, 0, sizeof lineStr_);
  snprintf(lineStr_, sizeof lineStr_, "%s", line.c_str());
}

void Server::logCommandLine(const Command* command) {
  if (command == nullptr && wordCount_ > 0) {
    // A mistyped command may be a login with its password: its word alone.
    logger.info("command: <%s> (unknown, %d more word(s) not logged)", words_[0], wordCount_ - 1);
  } else if (command != nullptr && command->facts.bulkyLog) {
    logger.verbose("command: <%s>", lineStr_);
  } else {
    logger.info("command: <%s>", lineStr_);
  }
}

void Server::dispatch() {
  openCommands_++;
  splitWords();
  decodeWords();
  const Command* command = wordCount_ > 0 ? CommandTable::find(words_[0]) : nullptr;
  hidePasswords(command);
  logCommandLine(command);
  bool permitted = command != nullptr && command->withoutLogin;
  if (!isLoggedIn() && !config.anonymousUse && !permitted) {
    drainAnnouncedData(command);
    throw new Exception("Anonymous use is not permitted.");
  }
  if (projectFile_ != nullptr && wordCount_ > 0) {
    if (command != nullptr && command->facts.recordedInProject) {
      ProjectCommands::record(*this);
      return;
    }
    if (command == nullptr || !command->facts.keepsProject) closeProjectFile();
  }
  if (wordCount_ == 0) throw new Exception("empty command");
  // Words that only a project recording knows are unknown elsewhere.
  if (command == nullptr || command->handler == nullptr) {
    saveLineStr();
    throw new Exception("unknown command");
  }
  if (!CommandTable::acceptsArguments(*command, argumentCount())) {
    drainAnnouncedData(command);
    throw new Exception("error in command");
  }
  command->handler(*this, *command);
}

void Server::drainAnnouncedData(const Command* command) {
  int word = command != nullptr ? command->facts.dataSizeWord : 0;
  long long size = 0;
  if (word > 0 && word < wordCount_ && parseCount(words_[word], INT_MAX, &size)) {
    skipBytes(inStream_, size);
  }
}

void Server::saveLineStr() {
  int number = savedLineCounter++;
  if (number >= kMaxSavedLines) {
    if (number == kMaxSavedLines) logger.info("saveLineStr(): %d lines saved, no more", number);
    return;
  }
  std::string directory = std::string(config.logDir) + "/lineStr";
  char path[1200];
  snprintf(path, sizeof path, "%s/pid%04d.%03d", directory.c_str(), static_cast<int>(getpid()), number);
  makeParentDirs(path);
  pruneLineDumps(directory);
  // The line alone, readable by the server's user only: a mistyped line
  // may hold a password.
  int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    logger.info("saveLineStr(): cannot save lineStr");
    return;
  }
  std::string text = std::string(lineStr_) + "\n";
  bool written = write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(descriptor) != 0 || !written) logger.info("saveLineStr(): cannot write lineStr");
}

void Server::pruneLineDumps(const std::string& directory) {
  // The oldest dumps go first once kKeptLineDumps are there, whichever
  // process saved them.
  std::vector<std::pair<time_t, std::string>> dumps;
  DirHandle dir(opendir(directory.c_str()));
  if (!dir) return;
  while (struct dirent* entry = readdir(dir.get())) {
    if (strncmp(entry->d_name, "pid", 3) != 0) continue;
    std::string path = directory + "/" + entry->d_name;
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      dumps.emplace_back(status.st_mtime, path);
  }
  if (dumps.size() < kKeptLineDumps) return;
  std::sort(dumps.begin(), dumps.end());
  for (size_t i = 0; i + kKeptLineDumps <= dumps.size(); i++) unlink(dumps[i].second.c_str());
}

void Server::writeLine(const char* tag, const char* text, bool final) {
  heldReplies_ += tag;
  heldReplies_ += ' ';
  heldReplies_.append(text, strcspn(text, "\n"));
  heldReplies_ += '\n';
  bool nextLineWaiting = inStream_ != nullptr && lineBuffered(inStream_);
  if (!final || !nextLineWaiting || heldReplies_.size() >= kHeldRepliesLimit) flushReplies();
}

void Server::flushReplies() {
  const char* p = heldReplies_.data();
  size_t left = heldReplies_.size();
  while (left > 0) {
    ssize_t n = send(descriptor_, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(descriptor_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A peer that has gone is noticed at the next read.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  heldReplies_.clear();
}

void Server::awaitData(long long bytes) {
  if (inStream_ == nullptr || bufferedBytes(inStream_) < bytes) flushReplies();
}

void Server::setOffline() {
  flushReplies();
  offline_ = true;
}

void Server::finalReply(const char* tag, const char* format, va_list values) {
  if (offline_) return;
  if (openCommands_ == 0) {
    logger.info("error: openCommands = %d", openCommands_);
    return;
  }
  char text[kMaxReplyText + 1];
  vsnprintf(text, sizeof text, format, values);
  // What the session noticed on the way (a track that holds no audio)
  // comes just ahead of the reply.
  std::unique_ptr<String> notice(session_ != nullptr ? session_->takeNotice() : nullptr);
  if (notice) message("INFO", "%s", notice->c_str());
  writeLine(tag, text, true);
  openCommands_--;
}

void Server::sendOK(const char* format, ...) {
  va_list values;
  va_start(values, format);
  finalReply("OK", format, values);
  va_end(values);
}

void Server::sendError(const char* format, ...) {
  va_list values;
  va_start(values, format);
  finalReply("ERR", format, values);
  va_end(values);
}

bool Server::suppressed(const char* tag) const {
  if (offline_) return true;
  if (strcmp(tag, "CDRECORD") == 0 && !showCdrecord_) return true;
  return strcmp(tag, "MKISOFS") == 0 && !showMkisofs_;
}

void Server::message(const char* tag, const char* format, ...) {
  if (suppressed(tag)) return;
  char text[kMaxReplyText + 1];
  va_list values;
  va_start(values, format);
  vsnprintf(text, sizeof text, format, values);
  va_end(values);
  writeLine(tag, text);
}

void Server::toClient(const char* tag, String* text) {
  std::unique_ptr<String> owned(text);
  if (suppressed(tag)) return;
  const char* plain = owned->c_str();
  if (strchr(plain, '\n') != nullptr) {
    logger.log(1, "Server::toClient: str contains \\n");
    return;
  }
  writeLine(tag, plain);
}

void Server::checkLogin() {
  if (!isLoggedIn()) throw new Exception("Not logged in.");
}

void Server::checkSession() {
  if (session_ == nullptr) throw new Exception("no open session");
}

void Server::checkWriter(int medium) {
  const char* writer = config.writerType[0] != nullptr ? config.writerType[0] : "unknown";
  bool plus = medium == Options::kMediumDVDplusRW || medium == Options::kMediumDVDplusR;
  const char* word = plus ? "DVD+RW" : mediumByCode(medium).word;
  throw new Exception(String::empty + writer + " does not seem to be a " + word + " writer");
}

Drives& Server::drives() { return *services_.drives; }

void Server::run_cdrecordBlank(const char* mode) { vel::run_cdrecordBlank(*this, mode); }

bool Server::inputArrived(int seconds) {
  flushReplies();
  if (inStream_ == nullptr) return true;
  return waitReadable(inStream_, seconds) != 0;
}

void Server::sendRank(int rank) { message("HINT", "rank %d", rank); }

void Server::closeSession() {
  delete session_;
  session_ = nullptr;
}

void Server::removeTemporarySession() {
  if (temporarySessionID_ == nullptr) return;
  std::unique_ptr<String> id(temporarySessionID_);
  temporarySessionID_ = nullptr;
  if (services_.store == nullptr) return;
  try {
    services_.store->remove(id->c_str());
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    logger.log(1, String::empty + "exception: " + error->getMessage());
  }
}

std::string Server::ownerName() {
  return loggedIn_ ? std::string(user_.c_str()) : std::string(":") + user_.c_str();
}

void Server::logIn(const char* user) {
  user_ = user;
  loggedIn_ = true;
}

void Server::adoptSession(Session* session) {
  closeSession();
  session_ = session;
  sessionOpenTime_ = time(nullptr);
}

void Server::replaceTemporarySession(const char* openedID, bool temporary) {
  if (temporarySessionID_ != nullptr && temporarySessionID_->equals(openedID)) {
    delete temporarySessionID_;
    temporarySessionID_ = nullptr;
  } else {
    removeTemporarySession();
  }
  if (temporary) temporarySessionID_ = new String(openedID);
}

void Server::startProject(FILE* file) {
  closeProjectFile();
  projectFile_ = file;
}

void Server::closeProjectFile() {
  if (projectFile_ == nullptr) return;
  fclose(projectFile_);
  projectFile_ = nullptr;
}

String* Server::newRunLogName() {
  runCounter_++;
  struct tm parts;
  localtime_r(&connectionStart_, &parts);
  std::unique_ptr<String> userPart(pathComponent(ownerName().c_str()));
  char name[2048];
  snprintf(name, sizeof name, "%s/%s/%4d%02d%02d%02d%02d%02d.%03d", config.logDir,
           userPart->c_str(), parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
           parts.tm_hour, parts.tm_min, parts.tm_sec, runCounter_);
  return new String(name);
}

ConnectionFigures Server::figures() {
  ConnectionFigures figures;
  figures.connectionStart = connectionStart_;
  figures.sessionOpen = sessionOpenTime_;
  figures.burnStart = burnStartTime;
  figures.writeStart = writeStartTime;
  figures.bytesReceived = bytesReceived_;
  figures.user = user_.c_str();
  figures.clientUser = names_.clientUser.c_str();
  figures.peerName = peerName_.c_str();
  figures.medium = &discInfo_;
  return figures;
}

void Server::recordConnection() { Statistics::recordConnection(figures(), time(nullptr)); }

void Server::recordResult(const char* kind, const char* text) {
  Statistics::recordResult(figures(), kind, text, time(nullptr));
}

}  // namespace vel
