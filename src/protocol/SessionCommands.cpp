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
#include "burn/BurnConnection.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Handles.h"
#include "core/Log.h"
#include "core/StreamUtil.h"
#include "core/PathOps.h"
#include "protocol/Arguments.h"
#include "protocol/CommandContext.h"
#include "protocol/Escapes.h"
#include "store/Session.h"
#include "store/Store.h"

namespace vel {

namespace {

// Both the length of the array in listSessions and the limit handed to the store, so the two
// cannot drift apart.
constexpr int kMaxListedSessions = 100;

Store& theStore(CommandContext& context) {
  Store* store = context.services().store;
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
void checkBeforeData(CommandContext& context, long long size, Checks checks) {
  context.awaitData(size);
  try {
    checks();
  } catch (Exception*) {
    skipBytes(context.getInStream(), size);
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
void checkFileSizeForMedium(CommandContext& context, long long fileLength) {
  if (fileLength > kLargestISOFile && context.getOptions().medium == Options::kMediumCD) {
    throw new Exception("a file of 4 GB or more needs a DVD or BD medium");
  }
}

// Matches in any letter case. "continue" is not among the types, so later chunks of a track are
// not held to the audio setting again.
bool isAudioType(const char* type) {
  return strcasecmp(type, "wav") == 0 || strcasecmp(type, "mp3") == 0 ||
         strcasecmp(type, "ogg") == 0;
}

// exportDir + "/" + name without trailing slashes; a new heap String.
String* exportPath(const char* exportDir, const char* name) {
  std::string joined = std::string(exportDir) + "/" + name;
  return toPath(joined.c_str());
}

// Follows symbolic links, so a link whose target is gone counts as missing, and a directory counts
// as existing.
bool exists(const char* path) {
  struct stat status;
  return stat(path, &status) == 0;
}

// The length test keeps the pointer inside the name: for "a" and ".mp3", 1 >= 4 fails before name
// + 1 - 4 is formed. Case matters, so "x.Mp3" matches neither spelling that audioSuffix tries.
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
    // Swallowed and freed here, so that one unreadable audio file costs its own suffix and not the
    // rest of the listing.
    delete thrown;
  }
  return "";
}


}  // namespace

void SessionCommands::newSession(CommandContext& context, const Command&) { openSpoolSession(context, true); }

void SessionCommands::openSession(CommandContext& context, const Command&) {
  openSpoolSession(context, false);
}

void SessionCommands::openSpoolSession(CommandContext& context, bool fresh) {
  Store& spool = theStore(context);
  bool named = context.argumentCount() == 1;
  bool loggedIn = context.isLoggedIn();
  char number[16];
  snprintf(number, sizeof number, "%04d", context.connection().getConnectionNumber());
  // Anonymous sessions are always named after the connection and owned by
  // ":" + the anonymous name, so they can never meet an account's.
  std::string sessionName = named && loggedIn ? context.word(1) : number;
  std::string owner = context.ownerName();
  checkSessionName(owner, sessionName);
  context.closeSession();
  context.adoptSession(spool.createSession(&context.connection(), owner.c_str(), sessionName.c_str(), fresh));
  context.replaceTemporarySession(context.getSession()->getName(), !loggedIn || !named);
  if (!fresh) {
    context.message("HINT", "files %d", context.getSession()->getFiles());
    context.message("HINT", "tracks %d", context.getSession()->getTracks());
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
  context.getOptions().reset(config.defaultSpeed);
  context.getOptions().setVolumeID(named ? sessionName.c_str() : volume);
  context.sendOK("%s", "");
}

void SessionCommands::closeSession(CommandContext& context, const Command&) {
  context.closeSession();
  context.sendOK("%s", "");
}

void SessionCommands::getSessionInfo(CommandContext& context, const Command&) {
  if (context.argumentCount() != 1) {
    context.sendError("in command %s", context.word(0));
    return;
  }
  int files = 0, tracks = 0;
  long long size = 0;
  theStore(context).getSessionInfo(context.ownerName().c_str(), context.word(1), files, tracks, size);
  context.message("HINT", "files %d", files);
  context.message("HINT", "tracks %d", tracks);
  context.sendOK("%s", "");
}

void SessionCommands::listSessions(CommandContext& context, const Command&) {
  String* names[kMaxListedSessions];
  int count = theStore(context).listSessions(context.ownerName().c_str(), names, kMaxListedSessions);
  for (int i = 0; i < count; i++) {
    std::unique_ptr<String> name(names[i]);
    context.message("HINT", "%s", name->c_str());
  }
  context.sendOK("%s", "");
}

void SessionCommands::putFile(CommandContext& context, const Command&) {
  long long size = countArgument(context.word(2));
  context.countReceived(size);
  // From here on the size is known: whatever else is wrong with the line,
  // the data behind it is read, so the next line is a command again.
  int mode = 0;
  long long when = 0;
  checkBeforeData(context, size, [&] {
    mode = modeArgument(context.word(3));
    when = countArgument(context.word(4));
    context.checkSession();
    checkPath(context.word(1));
    checkFileSizeForMedium(context, size);
  });
  context.getSession()->putFile(context.getInStream(), context.word(1), size, mode, when);
  context.sendOK("file stored");
}

void SessionCommands::putFileStart(CommandContext& context, const Command&) {
  context.checkSession();
  checkPath(context.word(1));
  context.getSession()->putFileStart(context.word(1));
  context.sendOK("file created");
}

void SessionCommands::putFileContinue(CommandContext& context, const Command&) {
  long long size = countArgument(context.word(1));
  context.countReceived(size);
  checkBeforeData(context, size, [&] {
    context.checkSession();
    checkFileSizeForMedium(context, context.getSession()->openFileLength() + size);
  });
  context.getSession()->putFileContinue(context.getInStream(), size);
  context.sendOK("file continued");
}

void SessionCommands::putFileEnd(CommandContext& context, const Command&) {
  int mode = modeArgument(context.word(1));
  long long when = countArgument(context.word(2));
  context.checkSession();
  context.getSession()->putFileEnd(mode, when);
  context.sendOK("file closed");
}

void SessionCommands::mkdir(CommandContext& context, const Command&) {
  int mode = modeArgument(context.word(2));
  long long when = countArgument(context.word(3));
  context.checkSession();
  checkPath(context.word(1));
  // A directory's mode is the server's own; -1 also leaves its times.
  context.getSession()->mkdir(context.word(1), mode < 0 ? -1 : when);
  context.sendOK("directory created");
}

void SessionCommands::remove(CommandContext& context, const Command&) {
  context.checkSession();
  checkPath(context.word(1));
  context.getSession()->remove(context.word(1));
  context.sendOK("file removed");
}

void SessionCommands::putTrack(CommandContext& context, const Command&) {
  const char* type = context.word(1);
  long long size = countArgument(context.word(2));
  context.countReceived(size);
  checkBeforeData(context, size, [&] {
    context.checkSession();
    if (isAudioType(type) && !config.getActiveBoolean("audioCDSupport")) {
      throw new Exception("no audio CD support");
    }
  });
  if (strcmp(type, "continue") == 0) {
    context.getSession()->putTrackData(context.getInStream(), size);
  } else {
    context.getSession()->putNewTrack(context.getInStream(), type, size);
  }
  context.sendOK("file stored");
}

void SessionCommands::list(CommandContext& context, const Command&) {
  checkPath(context.word(1));
  std::unique_ptr<String> directoryPath(
      exportPath(config.getActiveValue("exportDir").c_str(), context.word(1)));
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
    context.message("HINT", "%s %lld %s%s", kind, size, escaped->c_str(), suffix.c_str());
  }
  context.sendOK("list done");
}

void SessionCommands::linkFile(CommandContext& context, const Command&) {
  context.checkSession();
  checkPath(context.word(1));
  checkPath(context.word(2));
  // A file the active export directory lacks may still be found in the
  // built-in one.
  const std::string directories[] = {config.getActiveValue("exportDir").c_str(),
                                     config.getDefaultValue("exportDir").c_str()};
  for (const std::string& directory : directories) {
    std::unique_ptr<String> target(exportPath(directory.c_str(), context.word(1)));
    if (!exists(target->c_str())) continue;
    context.getSession()->linkFile(target->c_str(), context.word(2));
    context.sendOK("file linked");
    return;
  }
  throw new Exception(String::empty + "File " + context.word(1) + " does not exist on the server");
}

void SessionCommands::linkTrack(CommandContext& context, const Command&) {
  context.checkSession();
  checkPath(context.word(1));
  std::unique_ptr<String> target(
      exportPath(config.getActiveValue("exportDir").c_str(), context.word(1)));
  if (!exists(target->c_str())) {
    throw new Exception(String::empty + "Track " + context.word(1) + " does not exist on the server");
  }
  context.getSession()->linkTrack(target->c_str(), context.word(2));
  context.sendOK("track linked");
}

}  // namespace vel
