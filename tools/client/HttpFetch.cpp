/*
 * Fetches a page over a non-blocking TCP socket, using poll for every wait so that a silent peer
 * cannot hold the caller in connect or read. connectWithin hands over a connected socket or -1,
 * and fetchPage owns it from then on and closes it before looking at the response. Failures are
 * not told apart: each gives an empty string.
 */
#include "HttpFetch.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vel::client {

namespace {

// A socket connected to the first IPv4 address of `host`, or -1 when
// that fails or takes longer than `timeoutMs`.
int connectWithin(const std::string& host, int port, int timeoutMs) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool connected = false;
  if (s >= 0) {
    int result = connect(s, found->ai_addr, found->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      pollfd entry = {s, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      // poll also reports a refused connection as ready, so SO_ERROR has to be read to learn
      // whether the connect succeeded.
      result = poll(&entry, 1, timeoutMs) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                       error == 0
                   ? 0
                   : -1;
    }
    connected = result == 0;
  }
  freeaddrinfo(found);
  if (!connected && s >= 0) {
    close(s);
    s = -1;
  }
  return s;
}

}  // namespace

std::string fetchPage(const std::string& host, int port, const std::string& path, int timeoutMs) {
  int s = connectWithin(host, port, timeoutMs);
  if (s < 0) return "";
  std::string response;
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that would end the
  // process. A short send counts as failure and leaves the response empty.
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char piece[8192];
    pollfd entry = {s, POLLIN, 0};
    // The time limit starts anew with each wait, so it bounds a silence, not the whole transfer.
    while (response.size() < kPageLimit && poll(&entry, 1, timeoutMs) > 0) {
      ssize_t n = read(s, piece, sizeof piece);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      response.append(piece, static_cast<size_t>(n));
    }
  }
  close(s);
  // The status must stand in the first line: in "HTTP/1.0 200 OK" the " 200" is at 8 and the
  // newline at 16. When " 200" is missing, npos is greater than the newline's position and the
  // answer is refused.
  if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200") > response.find('\n')) return "";
  size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

}  // namespace vel::client
