/*
 * Keeps a logged-in user's projects as text files: saveProject creates the file and hands it to
 * the CommandContext, Server::dispatch then passes recordable lines to record(), and loadProject
 * sends the stored lines back as HINT lines. The three handlers check the login before anything
 * else. Errors leave as a thrown Exception*, which Server::readCommand turns into the error reply.
 */
#include "protocol/ProjectCommands.h"

#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Handles.h"
#include "core/Log.h"
#include "core/StreamUtil.h"
#include "core/PathOps.h"
#include "protocol/CommandContext.h"
#include "protocol/Escapes.h"
#include "store/Store.h"

namespace vel {

namespace {


}  // namespace

// Needs an open project file, which Server::dispatch checks before calling. The flush comes before
// the OK, so an acknowledged line does not linger in the stdio buffer.
void ProjectCommands::record(CommandContext& context) {
  fprintf(context.getProjectFile(), "%s\n", context.line());
  fflush(context.getProjectFile());
  context.sendOK("%s", "");
}

String* ProjectCommands::userDirectory(CommandContext& context) {
  std::unique_ptr<String> user(pathComponent(context.ownerName().c_str()));
  std::string path = std::string(config.homeDir) + "/" + user->c_str();
  return toPath(path.c_str());
}

String* ProjectCommands::projectPath(CommandContext& context) {
  const char* name = context.word(1);
  // The two dots are looked for anywhere in the name, so "a..b" is refused as well as "..".
  if (strchr(name, '/') != nullptr || strstr(name, "..") != nullptr) {
    throw new Exception("invalid project name");
  }
  std::unique_ptr<String> directory(userDirectory(context));
  std::string path = std::string(directory->c_str()) + "/" + name;
  // A path of 1023 bytes still passes; 1024 is refused.
  if (path.size() > 1023) throw new Exception(String::empty + "Cannot open " + path.c_str());
  return new String(path.c_str());
}

void ProjectCommands::saveProject(CommandContext& context, const Command&) {
  context.checkLogin();
  // Closing comes before the name is checked, so a refused name still ends the recording in
  // progress.
  context.closeProjectFile();
  std::unique_ptr<String> path(projectPath(context));
  const char* text = path->c_str();
  makeParentDirs(text);
  // Mode "w" empties an existing project of the same name.
  FILE* file = fopen(text, "w");
  if (file == nullptr) throw new Exception(String::empty + "Cannot open " + text);
  context.startProject(file);
  logger.info("project %s started", text);
  context.sendOK("%s", "");
}

void ProjectCommands::loadProject(CommandContext& context, const Command&) {
  context.checkLogin();
  context.closeProjectFile();
  std::unique_ptr<String> path(projectPath(context));
  const char* text = path->c_str();
  FILE* file = fopen(text, "r");
  if (file == nullptr) throw new Exception(String::empty + "Cannot open " + text);
  context.sendLines("HINT", file);
  fclose(file);
  context.sendOK("%s", "");
}

void ProjectCommands::listProjects(CommandContext& context, const Command&) {
  context.checkLogin();
  std::unique_ptr<String> directoryPath(userDirectory(context));
  std::string directoryText = directoryPath->c_str();
  DirHandle directory(opendir(directoryText.c_str()));
  // A missing directory is an error reply, not an empty list.
  if (!directory) {
    throw new Exception(String::empty + "Cannot open the directory " + directoryText.c_str());
  }
  while (struct dirent* entry = readdir(directory.get())) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    int files = 0, tracks = 0;
    long long size = 0;
    Store* store = context.services().store;
    // The figures are those of the user's session with the same name as the project; without a
    // store they stay 0.
    if (store != nullptr) store->getSessionInfo(context.ownerName().c_str(), name, files, tracks, size);
    std::unique_ptr<String> escaped(escapeName(name));
    std::string entryPath = directoryText + "/" + name;
    struct stat status;
    // An entry that cannot be examined is still listed, with time 0.
    long long modified = stat(entryPath.c_str(), &status) == 0 ? status.st_mtime : 0;
    context.message("HINT", "%s %d %d %lld %lld", escaped->c_str(), files, tracks, size, modified);
  }
  context.sendOK("%s", "");
}

}  // namespace vel
