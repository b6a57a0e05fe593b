// The daemon's signal handlers and the main thread's side of them.
//
// The fatal signals (SIGABRT, SIGBUS, SIGSEGV) write their line through
// the log's async-signal-safe entry point and end the process at once.
// Every other handled signal (SIGHUP, SIGPIPE, SIGTERM, SIGINT) only
// writes one byte naming it into a pipe, whatever thread it interrupted;
// the handlers take no lock and allocate nothing. The main thread's accept
// loop waits on that pipe beside the listening socket, so every signal
// wakes it at once, and serves the signals there: their log lines go
// through the log's normal path (folded with the lines around them), a
// hang-up reopens the log, a termination stops the server.
//
// Stopping (SIGTERM, and Ctrl-C on a foreground server): the line
// "sigTermHandler: preparing for termination" is logged, the store writes
// the info file of every open session and keeps its lock, so no spool
// write follows, and the process ends with status 0 without running the
// exit handlers: connection threads still run and read the configuration
// and write the log, which therefore are never destroyed. The log is
// flushed after every line anyway.
#pragma once

namespace vel {

// Records the calling thread as the main thread (the one that serves the
// signals).
void recordMainThread();

// Creates the signal pipe and installs, in this order, the handlers for
// SIGABRT, SIGBUS, SIGHUP, SIGPIPE, SIGSEGV, SIGTERM and SIGINT. They stay
// installed after they run, and interrupted system calls are restarted.
void installSignalHandlers();

// The read end of the signal pipe (-1 before installSignalHandlers): it
// becomes readable when a signal waits to be served.
int signalDescriptor();

// Main thread: waits up to `timeoutMs` (0: not at all) for a signal and
// serves every one that is pending. Does not return after a termination
// signal.
void serveSignals(int timeoutMs);

}  // namespace vel
