/*
 * Stores what a client says about itself in the context's ClientNames and answers OK. The order of
 * the commands matters: user composes the anonymous name from the values present at that moment,
 * so a system command that arrives later changes the stored names but not the composed one.
 */
#include "protocol/ConnectionCommands.h"

#include <cstdio>
#include <strings.h>

#include "core/Log.h"
#include "protocol/CommandContext.h"

namespace vel {

void ConnectionCommands::acknowledge(CommandContext& context, const Command&) { context.sendOK("%s", ""); }

void ConnectionCommands::system(CommandContext& context, const Command&) {
  ClientNames& names = context.clientNames();
  if (context.argumentCount() >= 1) names.systemName = context.word(1);
  if (context.argumentCount() == 2) names.systemDetail = context.word(2);
  context.sendOK("%s", "");
}

void ConnectionCommands::user(CommandContext& context, const Command&) {
  ClientNames& names = context.clientNames();
  // The word noID, in upper or lower case, leaves the stored client ID as it was.
  if (context.argumentCount() >= 1 && strcasecmp(context.word(1), "noID") != 0) {
    names.clientID = context.word(1);
  }
  if (context.argumentCount() == 2) names.clientUser = context.word(2);
  // A logged-in account keeps its name, whatever it is called.
  if (!context.isLoggedIn() && context.getUser().equals("unknown")) {
    char name[CommandChannel::kLineSize];
    // With system name linux, ID host1 and user bob the result is linux-host1-bob; while the ID is
    // still "unknown" it is linux-bob.
    if (!names.clientID.equals("unknown")) {
      snprintf(name, sizeof name, "%s-%s-%s", names.systemName.c_str(), names.clientID.c_str(),
               names.clientUser.c_str());
    } else {
      snprintf(name, sizeof name, "%s-%s", names.systemName.c_str(), names.clientUser.c_str());
    }
    context.getUser() = name;
  }
  context.sendOK("%s", "");
}

void ConnectionCommands::quit(CommandContext& context, const Command&) {
  logger.info("connection terminated by client");
  context.sendOK("%s", "");
  context.finish();
}

}  // namespace vel
