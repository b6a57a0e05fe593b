// The private configuration directory of a test program (empty when the
// caller's environment already named a configuration file).
#pragma once

#include <string>

namespace vel::test {

std::string testConfigDir();

}  // namespace vel::test
