// The program's name and version, as the start line, the HTTP server
// header and the web pages show them. Constants only; any thread.
#pragma once

namespace vel {

constexpr const char* kProgramName = "Velserver";
constexpr const char* kProgramVersion = "2.5.2";

}  // namespace vel
