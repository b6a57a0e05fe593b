// The burn option commands: the flag commands (each sets one option to 1),
// setVerify, setCopies, setSpeed, setProtocol, setMedium, setBootImage,
// setVolumeID and resetOptions. They change the Server's option record
// (and its two show flags); the burning operations read it later.
// Handlers of the command table, run on the connection's thread.
#pragma once

namespace vel {

class Server;
struct Command;

class OptionCommands {
 public:
  // Sets the option named by the table entry's flag to 1.
  static void setFlag(Server& server, const Command& command);
  static void setShowCdrecord(Server& server, const Command& command);
  static void setShowMkisofs(Server& server, const Command& command);
  static void setVerify(Server& server, const Command& command);
  static void setCopies(Server& server, const Command& command);
  static void setSpeed(Server& server, const Command& command);
  static void setProtocol(Server& server, const Command& command);
  static void setMedium(Server& server, const Command& command);
  static void setBootImage(Server& server, const Command& command);
  static void setVolumeID(Server& server, const Command& command);
  static void resetOptions(Server& server, const Command& command);

 private:
  // The single argument as a number from `low` to `high`, else false.
  static bool numberArgument(Server& server, int low, int high, int* value);
};

}  // namespace vel
