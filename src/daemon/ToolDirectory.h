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
// preparation of that one program.
//
// Not built yet: the call is in its place in the start-up order, the
// copies are not made.
void prepareTool(const char* item, bool simulation);

}  // namespace vel
