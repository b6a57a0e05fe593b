/*
 * Keeps a failure count and an end time per peer. A login attempt calls awaitTurn first and
 * reports its outcome through failed or succeeded afterwards.
 */
#include "protocol/LoginDelay.h"

#include <algorithm>
#include <thread>

namespace vel {

LoginDelay& LoginDelay::instance() {
  // Never destroyed: connection threads may still log in while the
  // process exits.
  static LoginDelay* const table = new LoginDelay();
  return *table;
}

void LoginDelay::awaitTurn(const std::string& peer) {
  Clock::time_point until;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = peers_.find(peer);
    if (found == peers_.end()) return;
    // Copied out because the entry may be erased by another thread once the lock is released.
    until = found->second.until;
  }
  std::this_thread::sleep_until(until);
}

void LoginDelay::failed(const std::string& peer) {
  std::lock_guard<std::mutex> guard(lock_);
  // Only a new peer needs room; a known one reuses its entry.
  if (peers_.find(peer) == peers_.end() && peers_.size() >= kMaxPeers) makeRoom();
  Entry& entry = peers_[peer];
  entry.failures = std::min(entry.failures + 1, 16);
  // Failures 1, 2 and 5 give 1, 2 and 16 s; the sixth would give 32 and is cut to 30. Capping the
  // count at 16 keeps the shift within an int.
  int seconds = std::min(1 << (entry.failures - 1), kMaxDelaySeconds);
  entry.until = Clock::now() + std::chrono::seconds(seconds);
}

void LoginDelay::succeeded(const std::string& peer) {
  std::lock_guard<std::mutex> guard(lock_);
  peers_.erase(peer);
}

// Expects the caller to hold lock_.
void LoginDelay::makeRoom() {
  auto first = std::min_element(peers_.begin(), peers_.end(),
                                [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
  if (first != peers_.end()) peers_.erase(first);
}

}  // namespace vel
