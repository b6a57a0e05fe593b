/*
 * Runs one client connection from greeting to teardown. The constructor counts and numbers the
 * connection, sends the greeting and admits or refuses the client; run() then loops over
 * readCommand, which takes a line from the channel and lets dispatch find and call its handler.
 * Exceptions thrown on the way become the error reply, and the loop ends once the context is
 * marked finished. A refused command that announced upload data has that data skipped, so the next
 * line read is again a command. The counters at the top are shared by all connections of the
 * process and are therefore atomic.
 */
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
#include <unistd.h>

#include "burn/DiscOperations.h"
#include "burn/Media.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Handles.h"
#include "core/Log.h"
#include "core/StreamUtil.h"
#include "protocol/Arguments.h"
#include "protocol/CommandTable.h"
#include "protocol/ConnectionServices.h"
#include "protocol/Escapes.h"
#include "protocol/ProjectCommands.h"
#include "protocol/Statistics.h"

namespace vel {

namespace {

// Raised in the constructor and lowered in the destructor, so a refused connection counts too
// until it is destroyed.
std::atomic<int> openConnectionCount{0};
// Numbers go up from 1 and are not handed back when a connection ends; unnamed sessions are named
// after them.
std::atomic<int> nextConnectionNumber{1};
// Goes on counting past kMaxSavedLines, which lets saveLineStr log the limit just once.
std::atomic<int> savedLineCounter{0};

// Unknown command lines kept per process: enough for diagnosis, and a
// client that sends nothing but junk cannot fill the log directory.
constexpr int kMaxSavedLines = 1000;

// Line dumps kept in logDir/lineStr, all processes together.
constexpr size_t kKeptLineDumps = 100;

// What the log shows in place of a password.
const char kPasswordMask[] = "********";

// Returns a new heap String; the callers wrap it in a unique_ptr to free it.
String* dateTime(time_t when) {
  char text[64];
  Statistics::formatDateTime(when, text);
  return new String(text);
}

// Both members are plain functions called for each greeting, so the hints follow the configuration
// as it stands then.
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

// A refused client still gets the whole greeting before its error. The object is complete in that
// case too: run() finds it finished and reads nothing, and the destructor balances the count.
Server::Server(int descriptor, const ConnectionServices& services, const char* peerName)
    : connectionNumber_(0),
      admissionPlace_(0),
      connectionStart_(time(nullptr)),
      runCounter_(0),
      services_(services),
      channel_(descriptor),
      context_(channel_, services, *this) {
  context_.getOptions().reset(config.defaultSpeed);
  logger.log(2, String::empty + "Server::Server started " + *std::unique_ptr<String>(dateTime(connectionStart_)));
  admissionPlace_ = ++openConnectionCount;
  connectionNumber_ = nextConnectionNumber++;
  if (!channel_.isOpen()) context_.finish();
  lookUpPeer(peerName);
  // Keep-alive probes let the system notice a peer that vanished without closing. A failure here
  // is logged and the connection goes on.
  int on = 1;
  if (setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    logger.log(1, String::empty + "setsockopt SO_KEEPALIVE: " + errnoText(errno));
  }
  channel_.setIdleBound(config.maxIdleSeconds);
  // Each reply line leaves at once: without this, a line that follows
  // another would wait for the client's delayed acknowledgement.
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  greet();
  // The "connected" or error line is a final reply like any command's, so it is opened the same
  // way as in dispatch and refuseLine.
  context_.openCommand();
  admit();
  channel_.flushReplies();
}

// A given name wins over the socket's address. Otherwise the name is set only for an IPv4 peer; if
// the lookup fails or the address is of another family, it stays as the context made it.
void Server::lookUpPeer(const char* given) {
  if (given != nullptr) {
    context_.getPeerName() = given;
    logger.log(2, String::empty + "peerName <" + context_.getPeerName() + "> (WebSocket)");
    return;
  }
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<struct sockaddr*>(&address);
  if (getpeername(channel_.getDescriptor(), generic, &length) != 0) return;
  if (address.ss_family != AF_INET) return;
  const auto* ipv4 = reinterpret_cast<const struct sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) return;
  context_.getPeerName() = text;
  logger.log(2, String::empty + "peerName <" + context_.getPeerName() + "> port = " +
                    static_cast<int>(ntohs(ipv4->sin_port)));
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
    // With maxCopies at 3 the text is "maxCopies 3"; at 1 the row is not offered and nothing is
    // sent. A row without a figure sends its name alone.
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
  context_.sendLines("INFO", file);
  fclose(file);
}

// A configuration error is reported ahead of the connection limit. With maxOpenConnections at 10,
// place 10 is admitted and place 11 refused.
void Server::admit() {
  if (services_.configurationError) {
    char host[4097];
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
    // gethostname need not terminate a name it had to cut, so the last byte is set here.
    host[sizeof host - 1] = '\0';
    sendError("server configuration error - see http://%s:%d/ for details", host,
              config.getActiveInt("portNo"));
    context_.finish();
  } else if (admissionPlace_ > config.maxOpenConnections) {
    sendError("%d users (the maximum) are already connected", admissionPlace_);
    context_.finish();
  } else {
    sendOK("connected");
  }
}

// The statistics line is written first because figures() reads the session time, the user and
// other values from the context, which endConnection then winds up. The count drops only after
// that, so a closing connection holds its place until its session is closed.
Server::~Server() {
  channel_.closeInput();
  recordConnection();
  // Before the members go: closing a session may still ask this
  // connection for its number.
  context_.endConnection();
  --openConnectionCount;
  logger.log(2, String::empty + "Server::~Server terminated " + *std::unique_ptr<String>(dateTime(time(nullptr))));
}

void Server::run() {
  while (!isFinished()) readCommand();
  // Sends replies still held back when the loop ends, such as the error of a refused line.
  channel_.flushReplies();
}

// Handles one line with one of three outcomes: end of input or an expired wait finishes the
// connection without a reply, an unusable line gets one error and finishes it, and an exception
// from dispatch gives an error but leaves the connection open.
void Server::readCommand() {
  if (!channel_.awaitLine()) {
    context_.finish();
    return;
  }
  CommandChannel::LineRead read = channel_.readLine();
  if (read == CommandChannel::LineRead::kEnd) {
    logger.info("fgets(..., inStream) == NULL");
    context_.finish();
    return;
  }
  if (read == CommandChannel::LineRead::kTooLong) {
    // The rest of the line could be anything, upload data included: none
    // of it may run as a command, and where it ends cannot be known.
    logger.log(1, String::empty + "command line longer than " + (kLineSize - 1) + " bytes: connection ended");
    refuseLine("command line too long");
    return;
  }
  if (channel_.lineHasControlCharacters()) {
    refuseLine("command contains control-characters");
    return;
  }
  try {
    dispatch();
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    // The text goes through "%s" because it may contain words from the client, and a percent sign
    // in them must not act as a format.
    sendError("%s", error->what());
    logger.log(1, String::empty + "exception: " + error->getMessage());
  }
}

// Serves lines that never reach dispatch, so it has to open the command itself before the final
// reply.
void Server::refuseLine(const char* reason) {
  context_.openCommand();
  sendError("%s", reason);
  context_.finish();
}

void Server::hidePasswords(const Command* command) {
  // The password word and every word after it (a password with blanks
  // arrives as several) are masked in the line that is logged and kept;
  // the words themselves stay for the handler.
  int passwordWord = command != nullptr ? command->facts.passwordWord : 0;
  // Word 0 is the command, so 0 can stand for "no password". A line too short to contain the
  // password has nothing to mask.
  if (passwordWord == 0 || passwordWord >= channel_.wordCount()) return;
  channel_.maskWords(passwordWord, kPasswordMask);
}

void Server::logCommandLine(const Command* command) {
  int words = channel_.wordCount();
  if (command == nullptr && words > 0) {
    // A mistyped command may be a login with its password: its word alone.
    logger.info("command: <%s> (unknown, %d more word(s) not logged)", channel_.word(0), words - 1);
  } else if (command != nullptr && command->facts.bulkyLog) {
    logger.verbose("command: <%s>", channel_.line());
  } else {
    logger.info("command: <%s>", channel_.line());
  }
}

// The order of the steps matters. Masking precedes logging and saveLineStr, which both use the
// channel's line. The login check precedes recording and handlers, so neither is reached without
// permission. An empty line is logged and passes the login check before it is reported as empty.
void Server::dispatch() {
  context_.openCommand();
  int words = channel_.splitWords();
  channel_.decodeArguments(context_.getOptions().protocol, config.getActiveBoolean("useUTF8"));
  const Command* command = words > 0 ? CommandTable::find(channel_.word(0)) : nullptr;
  hidePasswords(command);
  logCommandLine(command);
  bool permitted = command != nullptr && command->withoutLogin;
  if (!context_.isLoggedIn() && !config.anonymousUse && !permitted) {
    // The client may send its data without waiting for the reply; left unread, those bytes would
    // be taken for commands.
    drainAnnouncedData(command);
    throw new Exception("Anonymous use is not permitted.");
  }
  if (context_.getProjectFile() != nullptr && words > 0) {
    // A recorded command is written to the project instead of being run, and returns before the
    // argument count is checked.
    if (command != nullptr && command->facts.recordedInProject) {
      ProjectCommands::record(context_);
      return;
    }
    // Other commands, unknown ones included, end the recording unless their table row keeps it. An
    // empty line leaves it open, since it does not enter this block.
    if (command == nullptr || !command->facts.keepsProject) context_.closeProjectFile();
  }
  if (words == 0) throw new Exception("empty command");
  // Words that only a project recording knows are unknown elsewhere.
  if (command == nullptr || command->handler == nullptr) {
    saveLineStr();
    throw new Exception("unknown command");
  }
  if (!CommandTable::acceptsArguments(*command, channel_.argumentCount())) {
    drainAnnouncedData(command);
    throw new Exception("error in command");
  }
  command->handler(context_, *command);
}

// If a row names word 2 as the size, "putFile a.txt 5000 644 0" makes this drop 5000 bytes.
// Nothing is read when the row names no size word, or when the word is absent or not a count up to
// INT_MAX. The check against the word count is needed because dispatch also calls this for lines
// with the wrong number of arguments.
void Server::drainAnnouncedData(const Command* command) {
  int word = command != nullptr ? command->facts.dataSizeWord : 0;
  long long size = 0;
  if (word > 0 && word < channel_.wordCount() && parseCount(channel_.word(word), INT_MAX, &size)) {
    skipBytes(channel_.getInStream(), size);
  }
}

void Server::saveLineStr() {
  // Each call takes its own number, so two connection threads do not write to the same file.
  // Numbers 0 to 999 are saved, 1000 logs the notice, and later ones return silently.
  int number = savedLineCounter++;
  if (number >= kMaxSavedLines) {
    if (number == kMaxSavedLines) logger.info("saveLineStr(): %d lines saved, no more", number);
    return;
  }
  std::string directory = std::string(config.logDir) + "/lineStr";
  char path[1200];
  // Process 812 saving its eighth line gives "pid0812.007".
  snprintf(path, sizeof path, "%s/pid%04d.%03d", directory.c_str(), static_cast<int>(getpid()), number);
  // Comes before pruning and opening, as both need the directory to exist.
  makeParentDirs(path);
  pruneLineDumps(directory);
  // The line alone, readable by the server's user only: a mistyped line
  // may hold a password.
  int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    logger.info("saveLineStr(): cannot save lineStr");
    return;
  }
  std::string text = std::string(channel_.line()) + "\n";
  bool written = write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close is tested first so that it runs even after a failed or short write.
  if (close(descriptor) != 0 || !written) logger.info("saveLineStr(): cannot write lineStr");
}

void Server::pruneLineDumps(const std::string& directory) {
  // The oldest dumps go first once kKeptLineDumps are there, whichever
  // process saved them.
  std::vector<std::pair<time_t, std::string>> dumps;
  DirHandle dir(opendir(directory.c_str()));
  if (!dir) return;
  while (struct dirent* entry = readdir(dir.get())) {
    // Only names starting with "pid" are candidates, and lstat with the regular-file test leaves
    // out symbolic links and directories.
    if (strncmp(entry->d_name, "pid", 3) != 0) continue;
    std::string path = directory + "/" + entry->d_name;
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      dumps.emplace_back(status.st_mtime, path);
  }
  if (dumps.size() < kKeptLineDumps) return;
  // Pairs sort by time first and by path where times are equal.
  std::sort(dumps.begin(), dumps.end());
  // Makes room for the dump about to be written: of 103 files the 4 oldest go, leaving 99, and the
  // new one makes 100. The result of unlink is ignored, since another process may have pruned the
  // same file already.
  for (size_t i = 0; i + kKeptLineDumps <= dumps.size(); i++) unlink(dumps[i].second.c_str());
}

void Server::sendOK(const char* format, ...) {
  va_list values;
  va_start(values, format);
  context_.finalReply("OK", format, values);
  va_end(values);
}

void Server::sendError(const char* format, ...) {
  va_list values;
  va_start(values, format);
  context_.finalReply("ERR", format, values);
  va_end(values);
}

void Server::message(const char* tag, const char* format, ...) {
  va_list values;
  va_start(values, format);
  context_.vmessage(tag, format, values);
  va_end(values);
}

// Does no probing: the call ends in the throw whatever the medium, which only selects the word in
// the message.
void Server::checkWriter(int medium) {
  const char* writer = config.writerType[0] != nullptr ? config.writerType[0] : "unknown";
  bool plus = medium == Options::kMediumDVDplusRW || medium == Options::kMediumDVDplusR;
  const char* word = plus ? "DVD+RW" : mediumByCode(medium).word;
  throw new Exception(String::empty + writer + " does not seem to be a " + word + " writer");
}

// The vel:: prefix is needed because the member's name hides the free function inside the class.
void Server::run_cdrecordBlank(const char* mode) { vel::run_cdrecordBlank(*this, mode); }

void Server::sendRank(int rank) { message("HINT", "rank %d", rank); }

// The time in the name is the connection's start, not the run's, so all logs of one connection
// share it and the counter tells them apart: the second run ends in ".002". localtime_r fills a
// local struct, as connections run on separate threads.
String* Server::newRunLogName() {
  runCounter_++;
  struct tm parts;
  localtime_r(&connectionStart_, &parts);
  std::unique_ptr<String> userPart(pathComponent(context_.ownerName().c_str()));
  char name[2048];
  snprintf(name, sizeof name, "%s/%s/%4d%02d%02d%02d%02d%02d.%03d", config.logDir,
           userPart->c_str(), parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
           parts.tm_hour, parts.tm_min, parts.tm_sec, runCounter_);
  return new String(name);
}

// Takes a snapshot to be used at once: the text pointers last only as long as the context's
// Strings stay unchanged.
ConnectionFigures Server::figures() {
  ConnectionFigures figures;
  figures.connectionStart = connectionStart_;
  figures.sessionOpen = context_.sessionOpenTime();
  figures.burnStart = burnStartTime;
  figures.writeStart = writeStartTime;
  figures.bytesReceived = context_.bytesReceived();
  figures.user = context_.getUser().c_str();
  figures.clientUser = context_.getClientUser().c_str();
  figures.peerName = context_.getPeerName().c_str();
  figures.medium = &context_.getDiscInfo();
  return figures;
}

void Server::recordConnection() { Statistics::recordConnection(figures(), time(nullptr)); }

void Server::recordResult(const char* kind, const char* text) {
  Statistics::recordResult(figures(), kind, text, time(nullptr));
}

}  // namespace vel
