// The number of drives of each kind (writers, readers) that the server
// knows at most: the size of the configuration's drive lists and of the
// drive status tables. Constant data; any thread.
#pragma once

namespace vel {

constexpr int kMaxDrives = 10;

}  // namespace vel
