// The burn option commands: the flag commands (each sets one option to 1),
// setVerify, setCopies, setSpeed, setProtocol, setMedium, setBootImage,
// setVolumeID and resetOptions. They change the connection's option record
// (and its two show flags); the burning operations read it later.
// Handlers of the command table, run on the connection's thread.
#pragma once

namespace vel {

class CommandContext;
struct Command;

class OptionCommands {
 public:
  // Sets the option named by the table entry's flag to 1.
  static void setFlag(CommandContext& context, const Command& command);
  static void setShowCdrecord(CommandContext& context, const Command& command);
  static void setShowMkisofs(CommandContext& context, const Command& command);
  static void setVerify(CommandContext& context, const Command& command);
  static void setCopies(CommandContext& context, const Command& command);
  static void setSpeed(CommandContext& context, const Command& command);
  static void setProtocol(CommandContext& context, const Command& command);
  static void setMedium(CommandContext& context, const Command& command);
  static void setBootImage(CommandContext& context, const Command& command);
  static void setVolumeID(CommandContext& context, const Command& command);
  static void resetOptions(CommandContext& context, const Command& command);

 private:
  // The single argument as a number from `low` to `high`, else false.
  static bool numberArgument(CommandContext& context, int low, int high, int* value);
};

}  // namespace vel
