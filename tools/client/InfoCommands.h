// InfoCommands: the client's commands that ask or change something
// without writing a disc: status (the server's greeting, its writer and
// capabilities, and its status page when it serves one), sessions,
// projects, account-new and password. Each returns the exit status;
// errors are thrown as ClientError.
#pragma once

#include "CommandLine.h"
#include "ProgressDisplay.h"

namespace vel::client {

int runStatus(const ClientOptions& options, ProgressDisplay& display);
int runSessions(const ClientOptions& options, ProgressDisplay& display);
int runProjects(const ClientOptions& options, ProgressDisplay& display);
int runAccountNew(const ClientOptions& options, ProgressDisplay& display);
int runPassword(const ClientOptions& options, ProgressDisplay& display);

// The text of an HTML page as lines: head, style sheets, scripts and
// tags dropped, entities &amp; &lt;
// &gt; &quot; &nbsp; &middot; undone, blank lines left out.
std::string pageText(const std::string& html);

}  // namespace vel::client
