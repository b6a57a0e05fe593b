// Helpers of the web tests: a request head parsed from bytes (fed through
// a pipe into the socket stream class the server reads with), the text of
// heap Strings and buffers, and files in the test program's private
// configuration directory, where the page code looks for its templates.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <sys/socket.h>

#include "config/Config.h"
#include "core/BufferedInputStream.h"
#include "core/String.h"
#include "core/StringBuffer.h"
#include "support/ServerFixture.h"
#include "web/HTTPRequest.h"

namespace vel::test {

inline std::string text(String* owned) {
  std::unique_ptr<String> holder(owned);
  return holder->c_str();
}

inline std::string text(const StringBuffer& buffer) {
  std::string out(static_cast<size_t>(buffer.length()), '\0');
  buffer.copyBytes(out.data());
  return out;
}

// Parses `head` as the server would read it from a socket; the peer
// closes after the bytes, so the parser sees the end of input.
inline HTTPRequest parseHead(const std::string& head, int timeLimitMs = HTTPRequest::kHeadTimeLimitMs,
                             int byteLimit = HTTPRequest::kHeadByteLimit) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw new Exception("socketpair");
  struct Closer {
    int* fds;
    ~Closer() {
      close(fds[0]);
      close(fds[1]);
    }
  } closer{ends};
  sendAll(ends[1], head);
  shutdown(ends[1], SHUT_WR);
  BufferedInputStream input(ends[0], 4096);
  return HTTPRequest(&input, timeLimitMs, byteLimit);
}

// A file of the configuration directory (created or replaced).
inline void writeContent(const std::string& name, const std::string& contents) {
  std::string path = std::string(config.configDir) + "/" + name;
  size_t slash = path.rfind('/');
  std::string parent = path.substr(0, slash);
  for (size_t i = 1; i <= parent.size(); i++) {
    if (i == parent.size() || parent[i] == '/') mkdir(parent.substr(0, i).c_str(), 0755);
  }
  writeFile(path, contents);
}

inline void removeContent(const std::string& name) {
  unlink((std::string(config.configDir) + "/" + name).c_str());
}

}  // namespace vel::test
