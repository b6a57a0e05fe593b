// Projects: scripts of file-layout commands that a logged-in user records
// on the server (saveProject, then add, mkdir, mv, rm and type lines: the
// commands whose table rows say they are recorded),
// lists (listProjects) and plays back to the client (loadProject). A
// project is the file homeDir/<user>/<name>; a name with "/" or ".." is
// refused, and the user part is made safe as one path component, so no
// project reaches outside the user's directory. The open project file
// belongs to the connection's CommandContext; handlers run on its thread.
#pragma once

namespace vel {

class CommandContext;
struct Command;
class String;

class ProjectCommands {
 public:
  static void saveProject(CommandContext& context, const Command& command);
  static void loadProject(CommandContext& context, const Command& command);
  static void listProjects(CommandContext& context, const Command& command);

  // Appends the current command line to the open project; OK.
  static void record(CommandContext& context);

 private:
  // homeDir/<user> as a new heap String (caller deletes).
  static String* userDirectory(CommandContext& context);
  // The project file of the single argument; throws "invalid project
  // name" for names with "/" or "..". A new heap String (caller deletes).
  static String* projectPath(CommandContext& context);
};

}  // namespace vel
