// HTTPServer serves a connection whose peer spoke first. It reads the
// first word of the request (the method); the method "VelP" (any case)
// turns the connection into a command session at once, so a client need
// not wait for the ten seconds of silence. Web pages are not served yet:
// any other request is closed without an answer. One HTTPServer per
// connection, on the connection thread's stack; the socket is not owned.
#pragma once

namespace vel {

class Socket;
class String;

class HTTPServer {
 public:
  explicit HTTPServer(Socket* socket) : socket_(socket) {}

  // Handles the one request of the connection. Throws Exception* "method
  // expected" when the request does not start with a word; the connection
  // thread logs it and nothing is answered.
  void run();

 private:
  // The first word of the request into `method` (at most 1024 characters;
  // a colon or comma ends it) and the byte read behind it into *next (-1
  // at the end of input). False when no word comes first.
  bool readMethod(String& method, int* next);

  Socket* socket_;
};

}  // namespace vel
