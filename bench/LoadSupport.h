// The pieces of load that several benchmarks put on a Velserver started
// for the run: a burn followed line by line (its fifo levels, its result
// and verify), command clients that upload files in a loop, and single
// HTTP exchanges with their outcome told apart (served, refused, reset,
// bad status, timeout). Inline, as each benchmark is one program.
//
// Threads: burnSession runs on its caller's thread. Uploaders runs one
// thread per client; its counters are atomics and its first error has a
// lock, so they may be read from any thread while it runs. httpExchange
// touches nothing shared.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace vel::bench {

// What a burn showed its client.
struct BurnFigures {
  double seconds = 0;         // from burnSession to the final reply
  double writingSeconds = 0;  // from the first progress line to the last
  int lowestFifo = 100;       // lowest fifo of the progress lines, the last megabyte left out
  int progressLines = 0;      // one per megabyte written
  bool ok = false;            // "OK cdrecord success"
  bool verified = false;      // the verify program reported no error
  std::string reply;
};

// Sends burnSession on a protocol-3 connection and reads up to its reply,
// noting the fifo levels of the writer's progress lines ("Track 01: w of t
// MB written (fifo NN%)"): the emulated writer measures the fill of its
// input pipe at every megabyte, so these are exact samples, one per
// megabyte. With VERBOSE set in the environment every other line goes to
// standard error.
inline BurnFigures burnSession(BenchClient& client) {
  BurnFigures figures;
  Clock::time_point start = Clock::now();
  Clock::time_point writing;
  bool verbose = getenv("VERBOSE") != nullptr;
  if (!client.send("burnSession\n")) fail("send failed");
  for (;;) {
    std::string line = client.line();
    if (line == BenchClient::kClosed) fail("the server closed the burning connection");
    int track, written, total, fifo;
    bool progress = sscanf(line.c_str(), "CDRECORD Track %d: %d of %d MB written (fifo %d%%)", &track, &written,
                           &total, &fifo) == 4;
    if (verbose && !progress && line.rfind("HINT Track 01:", 0) != 0) fprintf(stderr, "burn: %s\n", line.c_str());
    if (progress) {
      if (figures.progressLines++ == 0) writing = Clock::now();
      figures.writingSeconds = secondsSince(writing);
      // The line of the last megabyte comes when the image maker is done
      // and the fifo drains: it does not count.
      if (written < total) figures.lowestFifo = std::min(figures.lowestFifo, fifo);
    }
    if (line == "Velverify Verify finished: 0 errors") figures.verified = true;
    if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
      figures.reply = line;
      figures.ok = line == "OK cdrecord success";
      break;
    }
  }
  figures.seconds = secondsSince(start);
  return figures;
}

// Uploads `files` files of `fileBytes` into the client's session, in
// folders of 16; the run fails on any error.
inline void uploadTree(BenchClient& client, size_t files, size_t fileBytes) {
  for (size_t i = 0; i < files; i++) {
    std::string reply = client.putFile("d" + std::to_string(i / 16) + "/f" + std::to_string(i), fileBytes);
    if (reply != "OK file stored") fail("putFile answered " + reply);
  }
}

// `count` command clients, each on a connection and in a session of its
// own, uploading files of `fileBytes` one after another until stop(); a
// client starts a fresh temporary session (the store removes the last
// one) after every `filesPerSession` files. An error reply is counted and
// the client goes on; a lost connection is counted and replaced.
class Uploaders {
 public:
  Uploaders(BenchServer& server, int count, size_t fileBytes, int filesPerSession)
      : server_(server), fileBytes_(fileBytes), filesPerSession_(filesPerSession), start_(Clock::now()) {
    for (int i = 0; i < count; i++) threads_.emplace_back([this] { run(); });
  }
  ~Uploaders() { stop(); }
  Uploaders(const Uploaders&) = delete;
  Uploaders& operator=(const Uploaders&) = delete;

  // Lets every client finish the file it is sending and waits for them;
  // their connections are closed when it returns.
  void stop() {
    stopping_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    if (seconds_ == 0) seconds_ = secondsSince(start_);
  }

  long files() const { return files_; }
  double megabytes() const { return static_cast<double>(files_) * static_cast<double>(fileBytes_) / 1e6; }
  // MB/s from the start to stop() (or to now while running).
  double rate() const { return megabytes() / (seconds_ > 0 ? seconds_ : secondsSince(start_)); }
  long errors() const { return errors_; }
  std::string firstError() {
    std::lock_guard<std::mutex> hold(errorLock_);
    return firstError_;
  }

 private:
  void run() {
    auto client = server_.sessionClient();
    client->setTimeout(60);
    for (int n = 1; !stopping_; n++) {
      std::string reply = client->putFile("upload" + std::to_string(n) + ".bin", fileBytes_);
      if (reply == "OK file stored") {
        files_++;
      } else {
        noteError(reply);
        if (reply == BenchClient::kClosed) client = server_.sessionClient();
        continue;
      }
      if (n % filesPerSession_ == 0 && client->command("newSession") != "OK ") noteError("newSession failed");
    }
  }

  void noteError(const std::string& what) {
    errors_++;
    std::lock_guard<std::mutex> hold(errorLock_);
    if (firstError_.empty()) firstError_ = what;
  }

  BenchServer& server_;
  size_t fileBytes_;
  int filesPerSession_;
  Clock::time_point start_;
  double seconds_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> files_{0};
  std::atomic<long> errors_{0};
  std::mutex errorLock_;
  std::string firstError_;
};

// How one HTTP exchange ended.
enum class HttpOutcome { kServed, kRefused, kReset, kBadStatus, kTimeout };

struct HttpAnswer {
  HttpOutcome outcome = HttpOutcome::kBadStatus;
  std::string text;  // the whole answer as far as it came
};

// The outcome of a failed socket call by its errno.
inline HttpOutcome outcomeOf(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == ETIMEDOUT) {
    return HttpOutcome::kTimeout;
  }
  if (error == ECONNRESET || error == EPIPE) return HttpOutcome::kReset;
  return HttpOutcome::kRefused;
}

// A complete "200" answer: status line, head, and as many body bytes as
// its Content-Length says (none for HEAD).
inline bool completeAnswer(const std::string& text, bool head) {
  if (text.rfind("HTTP/1.0 200 ", 0) != 0 && text.rfind("HTTP/1.1 200 ", 0) != 0) return false;
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t body = text.size() - end - 4;
  size_t at = text.find("\r\nContent-Length: ");
  if (at == std::string::npos || at > end) return head ? body == 0 : true;
  return body == (head ? 0 : strtoul(text.c_str() + at + 18, nullptr, 10));
}

// Sends `request` on a new loopback connection to `port` and reads the
// answer until it is complete by its Content-Length or the server closes
// (a server that keeps the connection would otherwise be waited for);
// every step waits at most `timeoutMs`. `head` says the request was a
// HEAD (no body expected).
inline HttpAnswer httpExchange(int port, const std::string& request, int timeoutMs, bool head = false) {
  HttpAnswer answer;
  int s = connectTo(port, false, timeoutMs);
  if (s < 0) {
    answer.outcome = outcomeOf(errno);
    return answer;
  }
  if (!sendAll(s, request.data(), request.size())) {
    answer.outcome = outcomeOf(errno);
    close(s);
    return answer;
  }
  char piece[65536];
  for (;;) {
    ssize_t n = read(s, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      answer.outcome = outcomeOf(errno);
      close(s);
      return answer;
    }
    if (n == 0) break;
    answer.text.append(piece, static_cast<size_t>(n));
    if (completeAnswer(answer.text, head) && answer.text.find("\r\nContent-Length: ") != std::string::npos)
      break;
  }
  close(s);
  answer.outcome = completeAnswer(answer.text, head) ? HttpOutcome::kServed : HttpOutcome::kBadStatus;
  return answer;
}

}  // namespace vel::bench
