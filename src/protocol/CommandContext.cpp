/*
 * Formats the replies of one connection and releases what its commands leave open. Text goes
 * through finalReply or vmessage to the channel, and each final reply sent uses up one count added
 * by openCommand, which must therefore come first. The session, the temporary session ID and the
 * project file are raw pointers where null means none. Their release methods reset them to null,
 * so endConnection can run early and again from the destructor.
 */
#include "protocol/CommandContext.h"

#include <cstring>
#include <memory>

#include "burn/BurnConnection.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/OperationCounters.h"
#include "store/Session.h"
#include "store/Store.h"

namespace vel {

CommandContext::CommandContext(CommandChannel& channel, const ConnectionServices& services,
                               BurnConnection& connection)
    : channel_(channel),
      services_(services),
      connection_(connection),
      openCommands_(0),
      sessionOpenTime_(0),
      bytesReceived_(0),
      peerName_("unknown"),
      user_("unknown"),
      loggedIn_(false),
      showCdrecord_(false),
      showMkisofs_(false),
      session_(nullptr),
      temporarySessionID_(nullptr),
      projectFile_(nullptr),
      finished_(false) {}

CommandContext::~CommandContext() { endConnection(); }

// The session is closed before its temporary entry is removed from the store, so the entry is no
// longer open here when it goes.
void CommandContext::endConnection() {
  closeSession();
  removeTemporarySession();
  closeProjectFile();
}

void CommandContext::finalReply(const char* tag, const char* format, va_list values) {
  // Offline, the pending count stays as it is and the session's notice is not taken.
  if (channel_.isOffline()) return;
  if (openCommands_ == 0) {
    logger.info("error: openCommands = %d", openCommands_);
    return;
  }
  // One byte is kept for the terminator: a reply of 9000 bytes is cut to its first 8191.
  char text[kMaxReplyText + 1];
  vsnprintf(text, sizeof text, format, values);
  // What the session noticed on the way (a track that holds no audio)
  // comes just ahead of the reply.
  std::unique_ptr<String> notice(session_ != nullptr ? session_->takeNotice() : nullptr);
  if (notice) message("INFO", "%s", notice->c_str());
  channel_.sendFinalLine(tag, text);
  openCommands_--;
}

void CommandContext::sendOK(const char* format, ...) {
  va_list values;
  va_start(values, format);
  finalReply("OK", format, values);
  va_end(values);
}

void CommandContext::sendError(const char* format, ...) {
  va_list values;
  va_start(values, format);
  finalReply("ERR", format, values);
  va_end(values);
}

bool CommandContext::suppressed(const char* tag) const {
  if (channel_.isOffline()) return true;
  if (strcmp(tag, "CDRECORD") == 0 && !showCdrecord_) return true;
  return strcmp(tag, "MKISOFS") == 0 && !showMkisofs_;
}

void CommandContext::message(const char* tag, const char* format, ...) {
  va_list values;
  va_start(values, format);
  vmessage(tag, format, values);
  va_end(values);
}

void CommandContext::vmessage(const char* tag, const char* format, va_list values) {
  if (suppressed(tag)) return;
  char text[kMaxReplyText + 1];
  vsnprintf(text, sizeof text, format, values);
  channel_.sendLine(tag, text);
}

void CommandContext::toClient(const char* tag, String* text) {
  // Ownership is taken before the checks, so both early returns delete the text too.
  std::unique_ptr<String> owned(text);
  if (suppressed(tag)) return;
  const char* plain = owned->c_str();
  if (strchr(plain, '\n') != nullptr) {
    logger.log(1, "Server::toClient: str contains \\n");
    return;
  }
  channel_.sendLine(tag, plain);
}

void CommandContext::sendLines(const char* tag, FILE* file) {
  char piece[CommandChannel::kLineSize];
  // A line of 1500 characters leaves as two lines, of 1023 and 477 characters, since fgets keeps
  // one byte for the terminator.
  while (fgets(piece, sizeof piece, file) != nullptr) {
    piece[strcspn(piece, "\n")] = '\0';
    message(tag, "%s", piece);
  }
}

void CommandContext::checkLogin() {
  if (!isLoggedIn()) throw new Exception("Not logged in.");
}

void CommandContext::checkSession() {
  if (session_ == nullptr) throw new Exception("no open session");
}

void CommandContext::logIn(const char* user) {
  user_ = user;
  loggedIn_ = true;
}

std::string CommandContext::ownerName() {
  // For the user "bob" this gives "bob" after a login and ":bob" before it.
  return loggedIn_ ? std::string(user_.c_str()) : std::string(":") + user_.c_str();
}

void CommandContext::adoptSession(Session* session) {
  closeSession();
  session_ = session;
  sessionOpenTime_ = time(nullptr);
}

void CommandContext::closeSession() {
  delete session_;
  session_ = nullptr;
}

void CommandContext::replaceTemporarySession(const char* openedID, bool temporary) {
  // Reopening the temporary session drops only the remembered ID. Removing it from the store here
  // would delete the session just opened; with `temporary` false it now outlives the connection.
  if (temporarySessionID_ != nullptr && temporarySessionID_->equals(openedID)) {
    delete temporarySessionID_;
    temporarySessionID_ = nullptr;
  } else {
    removeTemporarySession();
  }
  if (temporary) temporarySessionID_ = new String(openedID);
}

void CommandContext::removeTemporarySession() {
  if (temporarySessionID_ == nullptr) return;
  std::unique_ptr<String> id(temporarySessionID_);
  // Cleared before the removal, so a failed removal is not tried again by a later call.
  temporarySessionID_ = nullptr;
  if (services_.store == nullptr) return;
  try {
    services_.store->remove(id->c_str());
  } catch (Exception* thrown) {
    // The error is logged and goes no further, because the destructor also comes through here.
    std::unique_ptr<Exception> error(thrown);
    logger.log(1, String::empty + "exception: " + error->getMessage());
  }
}

void CommandContext::countReceived(long long bytes) {
  bytesReceived_ += bytes;
  operationCounters.countUpload(bytes);
}

void CommandContext::startProject(FILE* file) {
  closeProjectFile();
  projectFile_ = file;
}

void CommandContext::closeProjectFile() {
  // fclose must not be given null, and both startProject and endConnection call this with no
  // project open.
  if (projectFile_ == nullptr) return;
  fclose(projectFile_);
  projectFile_ = nullptr;
}

}  // namespace vel
