// StatusServer is the thread of the status port (statusPortNo): every
// browser that connects there is sent, with a 301 answer, to the main port
// of the host it asked for, where the status page is served. Connections
// are handled one after another on this one thread; errors of one request
// end that request only. When the port cannot be bound the reason is
// logged and binding is tried again every kRetrySeconds; the main port is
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
  // sooner than on the main port: it holds up every other status request.
  static constexpr int kHeadTimeLimitMs = 5000;

  void run() override;

 private:
  [[noreturn]] void serve(ServerSocket& listener);
};

}  // namespace vel
