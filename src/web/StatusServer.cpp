#include "web/StatusServer.h"

#include <memory>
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
  String& target = String::empty + "http://" + request.host + ":" + config.getActiveInt("portNo");
  std::unique_ptr<HTTPResponse> response(HTTPResponse::redirect(target.c_str()));
  String::free(target);
  PrintWriter writer(socket.getDescriptor());
  response->send(writer);
  // Answered: the next browser need not wait until this one closes.
  socket.setDrainWait(0);
}

}  // namespace

void StatusServer::run() {
  logger.debug("StatusServer", "started");
  bool reported = false;
  for (;;) {
    try {
      ServerSocket listener(config.statusPortNo, 1, 0);
      if (reported) logger.log(1, String::empty + "StatusServer: listening on port " + config.statusPortNo);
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
    std::unique_ptr<Socket> socket;
    try {
      socket.reset(listener.accept());
    } catch (Exception* e) {
      std::unique_ptr<Exception> error(e);
      if (!listener.acceptFailureIsTransient()) throw error.release();
      sleep(1);
      continue;
    }
    logger.debug("StatusServer", "Status-Request %d accepted", requestNumber);
    try {
      answerOrRedirect(*socket);
      logger.debug("StatusServer", "Status-Request %d terminated", requestNumber);
    } catch (Exception* e) {
      std::unique_ptr<Exception> error(e);
      logger.debug("StatusServer", "Exception: %s", error->what());
    }
  }
}

}  // namespace vel
