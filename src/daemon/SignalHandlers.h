// The daemon's signal handlers. Each writes one line to the program log
// through the log's async-signal-safe entry points: the handlers never
// take the log's lock, since the interrupted thread may hold it. The
// hang-up handler hands the reopening of the log file to the log's reopen
// service thread.
#pragma once

namespace vel {

// Records the calling thread as the main thread; the termination handler
// ends the process normally (exit handlers run) only on that thread.
void recordMainThread();

// Installs, in this order, the handlers for SIGABRT, SIGBUS, SIGHUP,
// SIGPIPE, SIGSEGV, SIGTERM and SIGINT (Ctrl-C on a foreground server
// stops it as SIGTERM does, with its own log line). They stay installed
// after they run, and interrupted system calls are restarted. The log's
// reopen service must be started before (Log::startReopenService).
void installSignalHandlers();

}  // namespace vel
