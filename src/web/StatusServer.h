// StatusServer is the thread of the status port (statusPortNo): every
// browser that connects there is sent, with a 301 answer, to the main port
// of the host it asked for, where the status page is served (the pages
// for programs are answered here). This thread accepts; each connection
// is answered on a thread of its own, at most kMaxPeers at a time (further
// ones wait to be accepted), so a silent peer delays no other; errors of
// one request end that request only. When the port cannot be bound the
// reason is logged and binding is tried again every kRetrySeconds; the main port is
// not affected. Created on the heap by Status::init and started with
// Thread::start; it runs until the process ends.
#pragma once

#include "core/Thread.h"

namespace vel {

class ServerSocket;

class StatusServer : public Thread {
 public:
  static constexpr int kRetrySeconds = 30;
  // A redirect needs only the Host line, so a slow head is cut short
  // sooner than on the main port: it holds a place among kMaxPeers.
  static constexpr int kHeadTimeLimitMs = 5000;
  static constexpr int kMaxPeers = 32;

  void run() override;

 private:
  [[noreturn]] void serve(ServerSocket& listener);
};

}  // namespace vel
