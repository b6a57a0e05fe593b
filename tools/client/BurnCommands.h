// BurnCommands: the client's commands that write or prepare a disc
// (burn, audio, iso, copy, blank, upload). Each opens a ClientSession,
// sends the option commands its options ask for, uploads what it has to
// (pipelined, with progress), asks for the burn, follows the server's
// progress lines until the final reply, and ends with a clear final line.
// Ctrl-C while the burn waits in the queue or for a medium tells the
// server to cancel (any line cancels such a wait) and waits for its
// answer; once writing has begun the server cannot stop, so a first
// Ctrl-C only says so and a second one leaves. Each returns the exit
// status; errors are thrown as ClientError.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ProgressDisplay.h"

namespace vel::client {

int runBurn(const ClientOptions& options, ProgressDisplay& display);
int runAudio(const ClientOptions& options, ProgressDisplay& display);
int runIso(const ClientOptions& options, ProgressDisplay& display);
int runCopy(const ClientOptions& options, ProgressDisplay& display);
int runBlank(const ClientOptions& options, ProgressDisplay& display);
int runUpload(const ClientOptions& options, ProgressDisplay& display);

// The option commands for a disc of `kind` ("data", "audio", "image",
// "copy"), in the order they are sent. `encode` escapes an argument.
std::vector<std::string> optionCommands(const ClientOptions& options, const std::string& kind,
                                        const std::function<std::string(const std::string&)>& encode);

}  // namespace vel::client
