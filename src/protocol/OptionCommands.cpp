/*
 * Turns option commands into changes of the connection's Options record, checking each value
 * before it is stored. Bad input is reported in two ways: some handlers send the error themselves
 * and return, others throw an Exception. The protocol number stored by setProtocol also decides
 * how setVolumeID decodes its argument, so a client has to set the protocol first.
 */
#include "protocol/OptionCommands.h"

#include <cstring>
#include <strings.h>

#include "burn/BurnConnection.h"
#include "burn/Media.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "protocol/Arguments.h"
#include "protocol/CommandContext.h"
#include "protocol/CommandTable.h"
#include "protocol/Escapes.h"

namespace vel {

namespace {

constexpr int kHighestSpeed = 50;
constexpr size_t kVolumeIDLength = 32;

}  // namespace

void OptionCommands::setFlag(CommandContext& context, const Command& command) {
  // The member pointer comes from the table row, so this handler may stand only in rows whose flag
  // is not null.
  context.getOptions().*command.flag = 1;
  context.sendOK("%s", "");
}

void OptionCommands::setShowCdrecord(CommandContext& context, const Command&) {
  context.setShowCdrecord();
  context.sendOK("%s", "");
}

void OptionCommands::setShowMkisofs(CommandContext& context, const Command&) {
  context.setShowMkisofs();
  context.sendOK("%s", "");
}

void OptionCommands::setVerify(CommandContext& context, const Command&) {
  if (!config.verify) {
    context.sendError("not supported");
    return;
  }
  context.getOptions().verify = 1;
  context.sendOK("%s", "");
}

// Both bounds are included. The target of value is written only on success, so callers must not
// read it after false.
bool OptionCommands::numberArgument(CommandContext& context, int low, int high, int* value) {
  int number;
  if (context.argumentCount() != 1 || !parseLeadingInt(context.word(1), &number)) return false;
  if (number < low || number > high) return false;
  *value = number;
  return true;
}

void OptionCommands::setCopies(CommandContext& context, const Command&) {
  int copies;
  if (!numberArgument(context, 1, config.maxCopies, &copies)) {
    // Parses the word again only to choose the error text: with maxCopies 5, a request for 9 is
    // told the limit, while 0 or a word that is no number gets the short text.
    int asked = 0;
    if (context.argumentCount() == 1 && parseLeadingInt(context.word(1), &asked) &&
        asked > config.maxCopies) {
      context.sendError("missing or invalid argument: this server makes at most %d copies", config.maxCopies);
    } else {
      context.sendError("missing or invalid argument");
    }
    return;
  }
  context.getOptions().copies = copies;
  context.sendOK("%s", "");
}

void OptionCommands::setSpeed(CommandContext& context, const Command&) {
  int speed;
  if (!numberArgument(context, 1, kHighestSpeed, &speed)) {
    context.sendError("missing or invalid argument");
    return;
  }
  // A speed above the configured maximum is lowered, not refused: with maxSpeed 16, a request for
  // 40 stores 16, while 51 has already failed the range check.
  context.getOptions().speed = speed > config.maxSpeed ? config.maxSpeed : speed;
  context.sendOK("%s", "");
}

void OptionCommands::setProtocol(CommandContext& context, const Command&) {
  int protocol;
  if (context.argumentCount() != 1 || !parseLeadingInt(context.word(1), &protocol)) {
    throw new Exception("invalid");
  }
  context.getOptions().protocol = protocol;
  // Nothing here switches the two show settings off again, so a later setProtocol 1 leaves them
  // on.
  if (protocol > 1) {
    context.setShowCdrecord();
    context.setShowMkisofs();
  }
  context.sendOK("%s", "");
}

void OptionCommands::setMedium(CommandContext& context, const Command&) {
  if (context.argumentCount() != 1) throw new Exception("setMedium [%s]", mediumWords());
  const MediumKind* medium = mediumByWord(context.word(1));
  if (medium != nullptr) context.connection().checkWriter(medium->code);
  // A word that names no medium is not an error: it skips the writer check and selects CD.
  context.getOptions().medium = medium != nullptr ? medium->code : Options::kMediumCD;
  context.sendOK("%s", "");
}

void OptionCommands::setBootImage(CommandContext& context, const Command&) {
  if (context.argumentCount() != 1) throw new Exception("setBootImage <filename>");
  const char* name = context.word(1);
  // Throws on a ".." component before the option is touched. The leading slashes are dropped
  // afterwards, so "/boot/a.img" is stored as "boot/a.img".
  checkPath(name);
  while (*name == '/') name++;
  context.getOptions().setBootImage(name);
  context.sendOK("%s", "");
}

void OptionCommands::setVolumeID(CommandContext& context, const Command&) {
  if (context.argumentCount() != 1) throw new Exception("setVolumeID <ID>");
  // Decoding works in place, so it is done on a copy of the word.
  char id[CommandChannel::kLineSize];
  snprintf(id, sizeof id, "%s", context.word(1));
  decodeArgument(id, context.getOptions().protocol, config.getActiveBoolean("useUTF8"));
  // The limit applies to the decoded bytes: under a protocol above 3, "%41" counts as one, not
  // three.
  if (strlen(id) > kVolumeIDLength) id[kVolumeIDLength] = '\0';
  context.getOptions().setVolumeID(id);
  context.sendOK("%s", "");
}

void OptionCommands::resetOptions(CommandContext& context, const Command&) {
  // The speed returns to the configured default, which is why reset needs it as an argument.
  context.getOptions().reset(config.defaultSpeed);
  context.sendOK("%s", "");
}

}  // namespace vel
