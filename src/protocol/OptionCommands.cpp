#include "protocol/OptionCommands.h"

#include <cstring>
#include <strings.h>

#include "burn/Media.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "protocol/Arguments.h"
#include "protocol/CommandTable.h"
#include "protocol/Escapes.h"
#include "protocol/Server.h"

namespace vel {

namespace {

constexpr int kHighestSpeed = 50;
constexpr size_t kVolumeIDLength = 32;

}  // namespace

void OptionCommands::setFlag(Server& server, const Command& command) {
  server.getOptions().*command.flag = 1;
  server.sendOK("%s", "");
}

void OptionCommands::setShowCdrecord(Server& server, const Command&) {
  server.setShowCdrecord();
  server.sendOK("%s", "");
}

void OptionCommands::setShowMkisofs(Server& server, const Command&) {
  server.setShowMkisofs();
  server.sendOK("%s", "");
}

void OptionCommands::setVerify(Server& server, const Command&) {
  if (!config.verify) {
    server.sendError("not supported");
    return;
  }
  server.getOptions().verify = 1;
  server.sendOK("%s", "");
}

bool OptionCommands::numberArgument(Server& server, int low, int high, int* value) {
  int number;
  if (server.argumentCount() != 1 || !parseLeadingInt(server.word(1), &number)) return false;
  if (number < low || number > high) return false;
  *value = number;
  return true;
}

void OptionCommands::setCopies(Server& server, const Command&) {
  int copies;
  if (!numberArgument(server, 1, config.maxCopies, &copies)) {
    int asked = 0;
    if (server.argumentCount() == 1 && parseLeadingInt(server.word(1), &asked) && asked > config.maxCopies) {
      server.sendError("missing or invalid argument: this server makes at most %d copies", config.maxCopies);
    } else {
      server.sendError("missing or invalid argument");
    }
    return;
  }
  server.getOptions().copies = copies;
  server.sendOK("%s", "");
}

void OptionCommands::setSpeed(Server& server, const Command&) {
  int speed;
  if (!numberArgument(server, 1, kHighestSpeed, &speed)) {
    server.sendError("missing or invalid argument");
    return;
  }
  server.getOptions().speed = speed > config.maxSpeed ? config.maxSpeed : speed;
  server.sendOK("%s", "");
}

void OptionCommands::setProtocol(Server& server, const Command&) {
  int protocol;
  if (server.argumentCount() != 1 || !parseLeadingInt(server.word(1), &protocol)) {
    throw new Exception("invalid");
  }
  server.getOptions().protocol = protocol;
  if (protocol > 1) {
    server.setShowCdrecord();
    server.setShowMkisofs();
  }
  server.sendOK("%s", "");
}

void OptionCommands::setMedium(Server& server, const Command&) {
  if (server.argumentCount() != 1) throw new Exception("setMedium [%s]", mediumWords());
  const MediumKind* medium = mediumByWord(server.word(1));
  if (medium != nullptr) server.checkWriter(medium->code);
  server.getOptions().medium = medium != nullptr ? medium->code : Options::kMediumCD;
  server.sendOK("%s", "");
}

void OptionCommands::setBootImage(Server& server, const Command&) {
  if (server.argumentCount() != 1) throw new Exception("setBootImage <filename>");
  const char* name = server.word(1);
  checkPath(name);
  while (*name == '/') name++;
  server.getOptions().setBootImage(name);
  server.sendOK("%s", "");
}

void OptionCommands::setVolumeID(Server& server, const Command&) {
  if (server.argumentCount() != 1) throw new Exception("setVolumeID <ID>");
  char id[Server::kLineSize];
  snprintf(id, sizeof id, "%s", server.word(1));
  decodeArgument(id, server.getOptions().protocol, config.getActiveBoolean("useUTF8"));
  if (strlen(id) > kVolumeIDLength) id[kVolumeIDLength] = '\0';
  server.getOptions().setVolumeID(id);
  server.sendOK("%s", "");
}

void OptionCommands::resetOptions(Server& server, const Command&) {
  server.getOptions().reset(config.defaultSpeed);
  server.sendOK("%s", "");
}

}  // namespace vel
