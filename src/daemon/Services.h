// The process-wide services that the connections share, and their start.
// The main thread runs startServices() once, before any connection thread
// exists. setUpServices() may run again later on one connection thread,
// when the status page has reloaded a configuration that had an error and
// the reload succeeded; until then every command client is refused, so
// nobody uses the store or the accounts while their pointers change.
// The record below is written by that one thread; nothing else writes it.
#pragma once

#include "protocol/ConnectionServices.h"

namespace vel {

// The services of the process, handed to every command session.
extern ConnectionServices services;

// Short names of the record's fields for the daemon's own code.
// True while the configuration holds a pending error (config.configError);
// the command session refuses clients while it is set.
inline bool& configurationError = services.configurationError;
// The spool store; null until the service setup created one.
inline Store*& store = services.store;
// The user accounts; created by the service setup.
inline Accounts*& accounts = services.accounts;
// The drives of the process, made by the first service start (or set-up)
// and kept until the process ends: its queues are opened by the first
// service set-up with room for maxOpenConnections connections and never
// replaced. Sessions, the status pages and the store's writer check are
// handed this one set.
inline Drives*& drives = services.drives;

// Logs PATH (level 3), reloads the configuration, records whether an error
// is pending, starts the status page and then, when no error is pending,
// runs setUpServices(). Never throws for configuration problems: those
// stay in config.configError.
void startServices();

// Records the configuration error state, makes the drive set and opens its
// queues when that has not been done yet, logs the writer in use, creates
// the store (a failure is logged and leaves the store as it was) and new
// accounts.
void setUpServices();

}  // namespace vel
