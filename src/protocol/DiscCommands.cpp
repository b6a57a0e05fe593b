/*
 * Hands the disc requests to the burning engine, after the connection has taken its settings from
 * the configuration.
 */
#include "protocol/DiscCommands.h"

#include "burn/BurnConnection.h"
#include "burn/DiscOperations.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "protocol/CommandContext.h"

namespace vel {

void DiscCommands::blank(CommandContext& context, const Command& /*command*/) {
  context.connection().takeSettings(config);
  vel::blank(context.connection(), context.line());
}

void DiscCommands::burnCopy(CommandContext& context, const Command& /*command*/) {
  context.connection().takeSettings(config);
  // Tests the reader count of the settings just taken, so takeSettings has to run before this
  // line.
  if (!config.copySupport || context.connection().settings().numberOfReaders < 1) {
    throw new Exception("not supported");
  }
  vel::burnCopy(context.connection());
}

}  // namespace vel
