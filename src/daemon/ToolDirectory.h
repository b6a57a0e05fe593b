// The private tool directory: while the server is still root, it makes
// private set-user-ID copies of the writing tools in homeDir + "/bin", so
// that the server, after dropping its privileges, can still start them
// with root rights while nobody else can. Runs on the main thread during
// start-up only.
#pragma once

namespace vel {

// Prepares the private copy of the program named by the configuration item
// `item` ("cdrdaoPath", "cdrecordPath", "mkisofsPath"); with `simulation`
// the "-dummy" variant. Returns nothing; a failure only ends the
// preparation of that one program. The copy, ownership and mode commands
// run without a shell, inside the opened private directory. Throws the
// configuration's error for an unknown or non-text item.
void prepareTool(const char* item, bool simulation);

}  // namespace vel
