// LoginDelay slows down password guessing: after a failed login, the next
// login of the same peer address waits until a delay has passed since
// that failure, 1 s after the first failure, doubling with each further
// one up to kMaxDelaySeconds. A successful login clears the peer's entry.
// The table holds at most kMaxPeers addresses; when it is full the entry
// whose delay ended first makes room. One process-wide object, shared by
// the connection threads under its own mutex; the wait itself happens
// outside the lock, on the waiting connection's thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace vel {

class LoginDelay {
 public:
  static constexpr int kMaxDelaySeconds = 30;
  static constexpr size_t kMaxPeers = 4096;

  // The one table of the process.
  static LoginDelay& instance();

  // Waits until `peer` may try again (returns at once for a peer without
  // a recent failure).
  void awaitTurn(const std::string& peer);
  void failed(const std::string& peer);
  void succeeded(const std::string& peer);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int failures = 0;
    Clock::time_point until;
  };
  void makeRoom();

  std::mutex lock_;
  std::map<std::string, Entry> peers_;
};

}  // namespace vel
