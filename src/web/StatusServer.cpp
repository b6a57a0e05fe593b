#include "web/StatusServer.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/ServerSocket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"
#include "web/MachinePages.h"
#include "web/Status.h"

namespace vel {

namespace {

// The pages for programs are answered here; every other request is sent
// on to the main port.
void answerOrRedirect(Socket& socket) {
  HTTPRequest request(socket.getInputStream(), StatusServer::kHeadTimeLimitMs);
  std::unique_ptr<String> normal(request.uri.startsWith("/") ? HTTPServer::normalise(request.uri) : nullptr);
  if (request.isGetOrHead() && normal != nullptr && MachinePages::names(normal->c_str())) {
    request.uri = *normal;
    PrintWriter writer(socket.getDescriptor());
    MachinePages::answer(request, writer);
    socket.setDrainWait(0);
    return;
  }
  String& target = String::empty + "http://" + request.host + ":" + status.config().getActiveInt("portNo");
  std::unique_ptr<HTTPResponse> response(HTTPResponse::redirect(target.c_str()));
  String::free(target);
  PrintWriter writer(socket.getDescriptor());
  response->send(writer);
  // Answered: the connection closes without waiting for the browser.
  socket.setDrainWait(0);
}

// Peers being answered now, and the wait for a free place among them.
// Made once and never destroyed: answering threads may still end while
// the process exits.
struct Places {
  std::mutex lock;
  std::condition_variable left;
  int taken = 0;
};

Places& places() {
  static Places* const all = new Places();
  return *all;
}

void takePlace() {
  Places& all = places();
  std::unique_lock<std::mutex> guard(all.lock);
  all.left.wait(guard, [&] { return all.taken < StatusServer::kMaxPeers; });
  all.taken++;
}

void leavePlace() {
  Places& all = places();
  {
    std::lock_guard<std::mutex> guard(all.lock);
    all.taken--;
  }
  all.left.notify_one();
}

// One peer of the status port, answered on a thread of its own, so that
// a slow or silent one holds up nobody else. Its place among the
// kMaxPeers is given back when it is deleted (also when its thread could
// not start).
class StatusRequest : public Thread {
 public:
  StatusRequest(Socket* socket, int number) : socket_(socket), number_(number) {}
  ~StatusRequest() override {
    socket_.reset();
    leavePlace();
  }

  void run() override {
    try {
      answerOrRedirect(*socket_);
      logger.debug("StatusServer", "Status-Request %d terminated", number_);
    } catch (Exception* e) {
      std::unique_ptr<Exception> error(e);
      logger.debug("StatusServer", "Exception: %s", error->what());
    }
  }

 private:
  std::unique_ptr<Socket> socket_;
  int number_;
};

}  // namespace

void StatusServer::run() {
  logger.debug("StatusServer", "started");
  bool reported = false;
  for (;;) {
    try {
      ServerSocket listener(status.config().statusPortNo, 1, 0);
      if (reported) {
        logger.log(1, String::empty + "StatusServer: listening on port " + status.config().statusPortNo);
      }
      serve(listener);
    } catch (Exception* e) {
      std::unique_ptr<Exception> error(e);
      if (!reported) {
        logger.log(1, String::empty + "StatusServer: " + error->getMessage() + " (" + error->getDetail() +
                          "); the status port stays closed, trying again every " + kRetrySeconds +
                          " seconds");
        reported = true;
      }
    }
    sleep(kRetrySeconds);
  }
}

void StatusServer::serve(ServerSocket& listener) {
  for (int requestNumber = 1;; requestNumber++) {
    // A place first: beyond kMaxPeers, new peers wait in the backlog.
    takePlace();
    std::unique_ptr<Socket> socket;
    try {
      socket.reset(listener.accept());
    } catch (Exception* e) {
      std::unique_ptr<Exception> error(e);
      leavePlace();
      if (!listener.acceptFailureIsTransient()) throw error.release();
      sleep(1);
      continue;
    }
    logger.debug("StatusServer", "Status-Request %d accepted", requestNumber);
    int failure = Thread::start(new StatusRequest(socket.release(), requestNumber));
    if (failure != 0) logger.log(1, String::empty + "StatusServer: cannot start a thread: " + failure);
  }
}

}  // namespace vel
