// Ctrl-C for the client: SIGINT is caught (without restarting system
// calls), counted, and announced on a pipe that the waiting loops watch
// beside the server's socket, so that a client waiting in the queue or for
// a medium can tell the server to cancel instead of dying silently.
// Installed once by main; the counter may be read from any thread.
#pragma once

namespace vel::client::interrupt {

// Installs the SIGINT handler and makes the pipe.
void install();
// The read end of the pipe (readable after each Ctrl-C), or -1 when not
// installed.
int descriptor();
// Ctrl-C presses so far.
int count();
// Empties the pipe (the presses stay counted).
void drain();

}  // namespace vel::client::interrupt
