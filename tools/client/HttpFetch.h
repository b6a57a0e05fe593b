// HttpFetch: one HTTP/1.0 GET to a Velserver's port for a page the
// client reads (the status page, /status.json): the body of a 200 answer,
// or "" when the server cannot be reached, answers otherwise, or is
// silent for longer than the time limit. Connecting is bounded by the
// same limit. Any thread; nothing shared.
#pragma once

#include <string>

namespace vel::client {

// At most this much of an answer is read.
constexpr size_t kPageLimit = 1 << 20;

std::string fetchPage(const std::string& host, int port, const std::string& path, int timeoutMs);

}  // namespace vel::client
