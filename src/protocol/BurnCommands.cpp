/*
 * Turns one burn command into option changes and a call into the burning engine, then closes the
 * session on success and on a thrown Exception* alike.
 */
#include "protocol/BurnCommands.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "burn/BurnConnection.h"
#include "burn/BurnFlow.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "protocol/CommandContext.h"

namespace vel {

void BurnCommands::burnSession(CommandContext& context, const Command&) {
  context.checkSession();
  Options& options = context.getOptions();
  if (strstr(context.line(), "multi") != nullptr) options.closeCD = 0;
  if (strstr(context.line(), "offline") != nullptr) options.burnOffline = 1;
  // The search for "offline" above is case-sensitive and misses the capital O in this word, so
  // burnOffline is set separately here.
  if (context.argumentCount() == 1 && strcasecmp(context.word(1), "--reserveWriterOffline") == 0) {
    // The reply must go first: after setOffline nothing more is sent.
    context.sendOK("%s", "reserving and burning offline");
    context.setOffline();
    options.burnOffline = 1;
  }
  context.connection().takeSettings(config);
  try {
    vel::burnSession(context.connection());
  } catch (Exception* thrown) {
    std::unique_ptr<Exception> error(thrown);
    context.closeSession();
    throw error.release();
  }
  context.closeSession();
}

}  // namespace vel
