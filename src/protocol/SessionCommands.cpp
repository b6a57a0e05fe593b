#include "protocol/SessionCommands.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "audio/Mp3Info.h"
#include "audio/OggInfo.h"
#include "audio/WavInfo.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Handles.h"
#include "core/Log.h"
#include "core/StreamUtil.h"
#include "core/PathOps.h"
#include "protocol/Arguments.h"
#include "protocol/Escapes.h"
#include "protocol/Server.h"
#include "store/Session.h"
#include "store/Store.h"

namespace vel {

namespace {

constexpr int kMaxListedSessions = 100;

Store& theStore(Server& server) {
  Store* store = server.services().store;
  if (store == nullptr) throw new Exception("The spool store is not available.");
  return *store;
}

// "error in command" unless `word` is a size or a time (0 .. 2^31-1).
long long countArgument(const char* word) {
  long long count;
  if (!parseCount(word, INT_MAX, &count)) throw new Exception("error in command");
  return count;
}

// An octal file mode, or -1: leave the permissions and times as the
// system made them.
int modeArgument(const char* word) {
  if (strcmp(word, "-1") == 0) return -1;
  int mode;
  if (!parseMode(word, &mode)) throw new Exception("error in command");
  // The permission bits only: no set-user-ID, set-group-ID or sticky
  // file in the spool.
  return mode & 0777;
}

// Runs the checks that precede an upload (held replies leave first unless
// all of the data is buffered already); when one throws, the announced
// bytes are read and dropped first, so the next command line is in step.
template <typename Checks>
void checkBeforeData(Server& server, long long size, Checks checks) {
  server.awaitData(size);
  try {
    checks();
  } catch (Exception*) {
    skipBytes(server.getInStream(), size);
    throw;
  }
}

// Session directory names are cut to Store::kMaxNameLength characters: a
// name that would be cut could meet another session's directory, so it
// is refused instead.
void checkSessionName(const std::string& owner, const std::string& sessionName) {
  size_t userPart = std::min(owner.size(), static_cast<size_t>(Store::kMaxUserLength));
  size_t room = Store::kMaxNameLength - userPart - 1;
  if (sessionName.size() > room) {
    throw new Exception("session name too long (at most %d characters for this user)",
                        static_cast<int>(room));
  }
}

// A file of 4 GiB or more: ISO 9660 cannot hold it, only the UDF part of
// a DVD or BD image can.
constexpr long long kLargestISOFile = (1LL << 32) - 1;

// Refuses a file that reaches 4 GiB while the client's medium is a CD, so
// that such an upload is stopped before its data is stored.
void checkFileSizeForMedium(Server& server, long long fileLength) {
  if (fileLength > kLargestISOFile && server.getOptions().medium == Options::kMediumCD) {
    throw new Exception("a file of 4 GB or more needs a DVD or BD medium");
  }
}

bool isAudioType(const char* type) {
  return strcasecmp(type, "wav") == 0 || strcasecmp(type, "mp3") == 0 ||
         strcasecmp(type, "ogg") == 0;
}

// exportDir + "/" + name without trailing slashes; a new heap String.
String* exportPath(const char* exportDir, const char* name) {
  std::string joined = std::string(exportDir) + "/" + name;
  return toPath(joined.c_str());
}

bool exists(const char* path) {
  struct stat status;
  return stat(path, &status) == 0;
}

bool endsWith(const char* name, const char* ending) {
  size_t n = strlen(name);
  size_t m = strlen(ending);
  return n >= m && strcmp(name + n - m, ending) == 0;
}

// The audio suffix of a listing line: " MP3 <seconds>" and the like, or
// "" when the name has no audio ending or the file is not what it says.
std::string audioSuffix(const char* name, const char* path) {
  try {
    if (endsWith(name, ".mp3") || endsWith(name, ".MP3")) {
      Mp3Info info;
      mp3Info(info, path);
      return " MP3 " + std::to_string(mp3Seconds(info));
    }
    if (endsWith(name, ".ogg") || endsWith(name, ".OGG")) {
      OggInfo info;
      oggInfo(info, path);
      return " OGG " + std::to_string(oggSeconds(info));
    }
    if (endsWith(name, ".wav") || endsWith(name, ".WAV")) {
      WavInfo info;
      wavInfo(info, path);
      return " WAV " + std::to_string(wavSeconds(info));
    }
  } catch (Exception* thrown) {
    delete thrown;
  }
  return "";
}


}  // namespace

void SessionCommands::newSession(Server& server, const Command&) { openSpoolSession(server, true); }

void SessionCommands::openSession(Server& server, const Command&) {
  openSpoolSession(server, false);
}

void SessionCommands::openSpoolSession(Server& server, bool fresh) {
  Store& spool = theStore(server);
  bool named = server.argumentCount() == 1;
  bool loggedIn = server.isLoggedIn();
  char number[16];
  snprintf(number, sizeof number, "%04d", server.getConnectionNumber());
  // Anonymous sessions are always named after the connection and owned by
  // ":" + the anonymous name, so they can never meet an account's.
  std::string sessionName = named && loggedIn ? server.word(1) : number;
  std::string owner = server.ownerName();
  checkSessionName(owner, sessionName);
  server.closeSession();
  server.adoptSession(spool.createSession(&server, owner.c_str(), sessionName.c_str(), fresh));
  server.replaceTemporarySession(server.getSession()->getName(), !loggedIn || !named);
  if (!fresh) {
    server.message("HINT", "files %d", server.getSession()->getFiles());
    server.message("HINT", "tracks %d", server.getSession()->getTracks());
  }
  // The volume is named after the session, or after the time to the
  // minute for an unnamed one.
  char volume[64];
  snprintf(volume, sizeof volume, "%s", sessionName.c_str());
  if (!named) {
    time_t now = time(nullptr);
    struct tm parts;
    localtime_r(&now, &parts);
    snprintf(volume, sizeof volume, "%4d%02d%02d_%02d%02d", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min);
  }
  server.getOptions().reset(config.defaultSpeed);
  server.getOptions().setVolumeID(named ? sessionName.c_str() : volume);
  server.sendOK("%s", "");
}

void SessionCommands::closeSession(Server& server, const Command&) {
  server.closeSession();
  server.sendOK("%s", "");
}

void SessionCommands::getSessionInfo(Server& server, const Command&) {
  if (server.argumentCount() != 1) {
    server.sendError("in command %s", server.word(0));
    return;
  }
  int files = 0, tracks = 0;
  long long size = 0;
  theStore(server).getSessionInfo(server.ownerName().c_str(), server.word(1), files, tracks, size);
  server.message("HINT", "files %d", files);
  server.message("HINT", "tracks %d", tracks);
  server.sendOK("%s", "");
}

void SessionCommands::listSessions(Server& server, const Command&) {
  String* names[kMaxListedSessions];
  int count = theStore(server).listSessions(server.ownerName().c_str(), names, kMaxListedSessions);
  for (int i = 0; i < count; i++) {
    std::unique_ptr<String> name(names[i]);
    server.message("HINT", "%s", name->c_str());
  }
  server.sendOK("%s", "");
}

void SessionCommands::putFile(Server& server, const Command&) {
  long long size = countArgument(server.word(2));
  server.countReceived(size);
  // From here on the size is known: whatever else is wrong with the line,
  // the data behind it is read, so the next line is a command again.
  int mode = 0;
  long long when = 0;
  checkBeforeData(server, size, [&] {
    mode = modeArgument(server.word(3));
    when = countArgument(server.word(4));
    server.checkSession();
    checkPath(server.word(1));
    checkFileSizeForMedium(server, size);
  });
  server.getSession()->putFile(server.getInStream(), server.word(1), size, mode, when);
  server.sendOK("file stored");
}

void SessionCommands::putFileStart(Server& server, const Command&) {
  server.checkSession();
  checkPath(server.word(1));
  server.getSession()->putFileStart(server.word(1));
  server.sendOK("file created");
}

void SessionCommands::putFileContinue(Server& server, const Command&) {
  long long size = countArgument(server.word(1));
  server.countReceived(size);
  checkBeforeData(server, size, [&] {
    server.checkSession();
    checkFileSizeForMedium(server, server.getSession()->openFileLength() + size);
  });
  server.getSession()->putFileContinue(server.getInStream(), size);
  server.sendOK("file continued");
}

void SessionCommands::putFileEnd(Server& server, const Command&) {
  int mode = modeArgument(server.word(1));
  long long when = countArgument(server.word(2));
  server.checkSession();
  server.getSession()->putFileEnd(mode, when);
  server.sendOK("file closed");
}

void SessionCommands::mkdir(Server& server, const Command&) {
  int mode = modeArgument(server.word(2));
  long long when = countArgument(server.word(3));
  server.checkSession();
  checkPath(server.word(1));
  // A directory's mode is the server's own; -1 also leaves its times.
  server.getSession()->mkdir(server.word(1), mode < 0 ? -1 : when);
  server.sendOK("directory created");
}

void SessionCommands::remove(Server& server, const Command&) {
  server.checkSession();
  checkPath(server.word(1));
  server.getSession()->remove(server.word(1));
  server.sendOK("file removed");
}

void SessionCommands::putTrack(Server& server, const Command&) {
  const char* type = server.word(1);
  long long size = countArgument(server.word(2));
  server.countReceived(size);
  checkBeforeData(server, size, [&] {
    server.checkSession();
    if (isAudioType(type) && !config.getActiveBoolean("audioCDSupport")) {
      throw new Exception("no audio CD support");
    }
  });
  if (strcmp(type, "continue") == 0) {
    server.getSession()->putTrackData(server.getInStream(), size);
  } else {
    server.getSession()->putNewTrack(server.getInStream(), type, size);
  }
  server.sendOK("file stored");
}

void SessionCommands::list(Server& server, const Command&) {
  checkPath(server.word(1));
  std::unique_ptr<String> directoryPath(
      exportPath(config.getActiveValue("exportDir").c_str(), server.word(1)));
  std::string directoryText = directoryPath->c_str();
  DirHandle directory(opendir(directoryText.c_str()));
  if (!directory) throw new Exception("not a directory");
  while (struct dirent* entry = readdir(directory.get())) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::unique_ptr<String> entryPath(exportPath(directoryText.c_str(), name));
    const char* path = entryPath->c_str();
    std::string suffix = audioSuffix(name, path);
    struct stat status;
    bool known = stat(path, &status) == 0;
    long long size = known ? static_cast<long long>(status.st_size) : 0;
    const char* kind = known && S_ISDIR(status.st_mode) ? "d" : "f";
    std::unique_ptr<String> escaped(escapeName(name));
    server.message("HINT", "%s %lld %s%s", kind, size, escaped->c_str(), suffix.c_str());
  }
  server.sendOK("list done");
}

void SessionCommands::linkFile(Server& server, const Command&) {
  server.checkSession();
  checkPath(server.word(1));
  checkPath(server.word(2));
  // A file the active export directory lacks may still be found in the
  // built-in one.
  const std::string directories[] = {config.getActiveValue("exportDir").c_str(),
                                     config.getDefaultValue("exportDir").c_str()};
  for (const std::string& directory : directories) {
    std::unique_ptr<String> target(exportPath(directory.c_str(), server.word(1)));
    if (!exists(target->c_str())) continue;
    server.getSession()->linkFile(target->c_str(), server.word(2));
    server.sendOK("file linked");
    return;
  }
  throw new Exception(String::empty + "File " + server.word(1) + " does not exist on the server");
}

void SessionCommands::linkTrack(Server& server, const Command&) {
  server.checkSession();
  checkPath(server.word(1));
  std::unique_ptr<String> target(
      exportPath(config.getActiveValue("exportDir").c_str(), server.word(1)));
  if (!exists(target->c_str())) {
    throw new Exception(String::empty + "Track " + server.word(1) + " does not exist on the server");
  }
  server.getSession()->linkTrack(target->c_str(), server.word(2));
  server.sendOK("track linked");
}

}  // namespace vel
