// The process-wide services that the connections share, and their start.
// The main thread runs startServices() once, before any connection thread
// exists. setUpServices() may run again later on one connection thread,
// when the status page has reloaded a configuration that had an error and
// the reload succeeded; until then every command client is refused, so
// nobody uses the store or the accounts while their pointers change.
// The values below are plain process-wide variables written by that one
// thread; nothing else writes them.
#pragma once

namespace vel {

class Accounts;
class Store;
class WaitingQueue;

// True while the configuration holds a pending error (config.configError);
// the command session refuses clients while it is set.
extern bool configurationError;
// The spool store; null until the service setup created one.
extern Store* store;
// The user accounts; created by the service setup.
extern Accounts* accounts;
// The waiting queues for writers and readers, created by the first service
// setup with room for maxOpenConnections connections and never replaced.
extern WaitingQueue* writerQueue;
extern WaitingQueue* readerQueue;

// Logs PATH (level 3), reloads the configuration, records whether an error
// is pending, starts the status page and then, when no error is pending,
// runs setUpServices(). Never throws for configuration problems: those
// stay in config.configError.
void startServices();

// Records the configuration error state, creates the queues when they do
// not exist yet, logs the writer in use, creates the store (a failure is
// logged and leaves the store as it was) and new accounts.
void setUpServices();

}  // namespace vel
