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
#include "protocol/Escapes.h"
#include "protocol/Server.h"
#include "store/Store.h"

namespace vel {

namespace {


}  // namespace

void ProjectCommands::record(Server& server) {
  fprintf(server.getProjectFile(), "%s\n", server.line());
  fflush(server.getProjectFile());
  server.sendOK("%s", "");
}

String* ProjectCommands::userDirectory(Server& server) {
  std::unique_ptr<String> user(pathComponent(server.getUser().c_str()));
  std::string path = std::string(config.homeDir) + "/" + user->c_str();
  return toPath(path.c_str());
}

String* ProjectCommands::projectPath(Server& server) {
  const char* name = server.word(1);
  if (strchr(name, '/') != nullptr || strstr(name, "..") != nullptr) {
    throw new Exception("invalid project name");
  }
  std::unique_ptr<String> directory(userDirectory(server));
  std::string path = std::string(directory->c_str()) + "/" + name;
  if (path.size() > 1023) throw new Exception(String::empty + "Cannot open " + path.c_str());
  return new String(path.c_str());
}

void ProjectCommands::saveProject(Server& server, const Command&) {
  server.checkLogin();
  server.closeProjectFile();
  std::unique_ptr<String> path(projectPath(server));
  const char* text = path->c_str();
  makeParentDirs(text);
  FILE* file = fopen(text, "w");
  if (file == nullptr) throw new Exception(String::empty + "Cannot open " + text);
  server.startProject(file);
  logger.info("project %s started", text);
  server.sendOK("%s", "");
}

void ProjectCommands::loadProject(Server& server, const Command&) {
  server.checkLogin();
  server.closeProjectFile();
  std::unique_ptr<String> path(projectPath(server));
  const char* text = path->c_str();
  FILE* file = fopen(text, "r");
  if (file == nullptr) throw new Exception(String::empty + "Cannot open " + text);
  server.sendLines("HINT", file);
  fclose(file);
  server.sendOK("%s", "");
}

void ProjectCommands::listProjects(Server& server, const Command&) {
  server.checkLogin();
  std::unique_ptr<String> directoryPath(userDirectory(server));
  std::string directoryText = directoryPath->c_str();
  DirHandle directory(opendir(directoryText.c_str()));
  if (!directory) {
    throw new Exception(String::empty + "Cannot open the directory " + directoryText.c_str());
  }
  while (struct dirent* entry = readdir(directory.get())) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    int files = 0, tracks = 0;
    long long size = 0;
    Store* store = server.services().store;
    if (store != nullptr) store->getSessionInfo(server.getUser().c_str(), name, files, tracks, size);
    std::unique_ptr<String> escaped(escapeName(name));
    std::string entryPath = directoryText + "/" + name;
    struct stat status;
    long long modified = stat(entryPath.c_str(), &status) == 0 ? status.st_mtime : 0;
    server.message("HINT", "%s %d %d %lld %lld", escaped->c_str(), files, tracks, size, modified);
  }
  server.sendOK("%s", "");
}

}  // namespace vel
