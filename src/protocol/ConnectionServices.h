// ConnectionServices is the record of the process-wide services that a
// command session uses: the configuration-error state, the spool store,
// the user accounts and the drive set (the drive tables and their waiting
// queues). The daemon owns the one record of the process, fills it at
// service set-up and hands it by reference to every command session it
// creates, so the command layer never reaches up into the daemon. The
// record's fields are written only by the service set-up, while no
// admitted session uses them (see daemon/Services.h); sessions read them
// on their own threads. The services pointed to are not owned by the
// record.
#pragma once

namespace vel {

class Accounts;
class Drives;
class Store;

struct ConnectionServices {
  // True while the configuration holds a pending error; sessions refuse
  // their clients while it is set.
  bool configurationError = false;
  // The spool store; null while none could be made.
  Store* store = nullptr;
  // The user accounts; null until the service set-up.
  Accounts* accounts = nullptr;
  // The drives: their tables and waiting queues; set by the daemon before
  // any session is created, its queues opened by the service set-up.
  Drives* drives = nullptr;
};

}  // namespace vel
