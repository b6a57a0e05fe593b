// What the upload benchmarks share: the raw baseline (the same bytes over
// a loopback socket into files of the spool directory, as fast as the
// machine moves them without any protocol), `tar c | socat | tar x` pipes
// over loopback, running the same work in N parallel streams, the figures
// of several rounds (min, median, max; judged by the median), the server
// build to compare with, sending a repeated pattern, and waiting until the
// server has removed a finished session. Inline, as each benchmark is one
// program; one thread except where stated.
//
// Environment shared by the upload benchmarks:
//   VEL_BENCH_SMOKE=1      tiny sizes and one round (a smoke test of the
//                          program, no figures worth keeping)
//   VEL_BENCH_BASELINE_SERVER=path/to/Velserver
//                          a second server (an older build) measured in the
//                          same rounds beside this build's, as "before"
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace vel::bench {

inline constexpr size_t kPiece = 65536;

inline void sendOrFail(int s, const char* data, size_t size) {
  if (!sendAll(s, data, size)) fail("send failed");
}

// Sends `size` bytes of `pattern` (repeated) in pieces of kPiece.
inline void sendBytes(int s, const std::vector<char>& pattern, size_t size) {
  while (size > 0) {
    size_t n = size < pattern.size() ? size : pattern.size();
    sendOrFail(s, pattern.data(), n);
    size -= n;
  }
}

// Waits until `directory` is empty: the server deletes a temporary session
// after its connection has gone, and that work must not overlap the next
// measurement.
inline void waitUntilEmpty(const std::string& directory) {
  for (int i = 0; i < 60000; i++) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) fail("cannot list " + directory);
    int entries = 0;
    while (struct dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) entries++;
    }
    closedir(dir);
    if (entries == 0) return;
    usleep(1000);
  }
  fail(directory + " was not emptied");
}

// The same bytes over a loopback socket into `directory`, written in
// whole kPiece pieces (less only at the end of a file): into one file, or
// with `fileEach` into one file per size with the mode and time set, as an
// upload must. Returns seconds.
inline double rawBaseline(const std::string& directory, const std::vector<size_t>& sizes,
                   const std::vector<char>& pattern, bool fileEach) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string root = directory + "/raw";
  mkdir(root.c_str(), 0700);
  Clock::time_point start = Clock::now();
  std::thread receiver([&] {
    int s = accept(listener, nullptr, nullptr);
    std::vector<char> piece(kPiece);
    int file = -1;
    for (size_t i = 0; i < sizes.size(); i++) {
      if (fileEach || file < 0) {
        std::string sub = root + "/d" + std::to_string(i / 256);
        if (i % 256 == 0) mkdir(sub.c_str(), 0700);
        std::string path = fileEach ? sub + "/f" + std::to_string(i) + ".bin" : root + "/one.bin";
        file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      }
      size_t left = sizes[i];
      while (left > 0) {
        // Whole pieces, as the server reads them before each write.
        ssize_t n = recv(s, piece.data(), left < piece.size() ? left : piece.size(), MSG_WAITALL);
        if (n <= 0) break;
        if (write(file, piece.data(), static_cast<size_t>(n)) != n) break;
        left -= static_cast<size_t>(n);
      }
      if (fileEach) {
        fchmod(file, 0644);
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        futimens(file, times);
        close(file);
      }
    }
    if (!fileEach) close(file);
    close(s);
  });
  int s = connectTo(ntohs(address.sin_port), true);
  for (size_t size : sizes) sendBytes(s, pattern, size);
  receiver.join();
  double elapsed = secondsSince(start);
  close(s);
  close(listener);
  removeOrWarn(root);
  return elapsed;
}

// The seconds of several rounds of one measurement.
struct Rounds {
  std::vector<double> seconds;

  void add(double s) { seconds.push_back(s); }
  double median() const {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double min() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  double max() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
  // "median (min .. max)" of the rates `amount` / seconds.
  std::string rates(double amount, const char* unit) const {
    char text[128];
    snprintf(text, sizeof text, "%8.1f %s (%.1f .. %.1f)", amount / median(), unit, amount / max(),
             amount / min());
    return text;
  }
};

inline bool smokeRun() {
  const char* smoke = getenv("VEL_BENCH_SMOKE");
  return smoke != nullptr && smoke[0] != '\0' && smoke[0] != '0';
}

// The server binary to compare with, or null.
inline const char* baselineServer() {
  const char* binary = getenv("VEL_BENCH_BASELINE_SERVER");
  return binary != nullptr && binary[0] != '\0' ? binary : nullptr;
}

// Runs `work(i)` for i in 0..n-1 in n threads started together; returns
// the seconds until the last one has finished.
inline double inParallel(int n, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < n; i++) threads.emplace_back([&work, i] { work(i); });
  for (std::thread& thread : threads) thread.join();
  return secondsSince(start);
}

// The raw baseline in `n` parallel streams, each into a folder of its own
// below `directory`. Returns seconds until the last stream has finished.
inline double rawBaselines(const std::string& directory, int n, const std::vector<size_t>& sizes,
                           const std::vector<char>& pattern, bool fileEach) {
  return inParallel(n, [&](int i) {
    std::string own = directory + "/raw" + std::to_string(i);
    mkdir(own.c_str(), 0700);
    rawBaseline(own, sizes, pattern, fileEach);
    rmdir(own.c_str());
  });
}

// `count` files of `size` bytes of `pattern` in subfolders of 256
// (d0/f0.bin ...), as the benchmarks upload them. Returns the folder.
inline std::string makeSourceTree(const std::string& tree, size_t count, size_t size,
                                  const std::vector<char>& pattern) {
  mkdir(tree.c_str(), 0755);
  std::string data;
  while (data.size() < size) data.append(pattern.data(), std::min(pattern.size(), size - data.size()));
  for (size_t i = 0; i < count; i++) {
    std::string sub = tree + "/d" + std::to_string(i / 256);
    if (i % 256 == 0) mkdir(sub.c_str(), 0755);
    writeFile(sub + "/f" + std::to_string(i) + ".bin", data);
  }
  return tree;
}

// True once a socket listens on loopback `port` (read from /proc/net/tcp),
// waiting at most ten seconds.
inline bool waitListening(int port) {
  char wanted[32];
  snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
  for (int i = 0; i < 10000; i++) {
    if (readFile("/proc/net/tcp").find(wanted) != std::string::npos) return true;
    usleep(1000);
  }
  return false;
}

// `n` pipes `tar c -C tree . | socat - TCP:...` into `socat TCP-LISTEN |
// tar x -C destination/tarN` at once, over loopback. The receivers listen
// before the clock starts; returns seconds until every receiving tar has
// finished. The destinations are removed afterwards (not timed).
inline double tarPipes(const std::string& tree, const std::string& destination, int n) {
  std::vector<pid_t> receivers;
  std::vector<int> ports;
  for (int i = 0; i < n; i++) {
    std::string into = destination + "/tar" + std::to_string(i);
    mkdir(into.c_str(), 0700);
    int port = freePort();
    while (std::find(ports.begin(), ports.end(), port) != ports.end()) port = freePort();
    ports.push_back(port);
    receivers.push_back(startScript("socat -u TCP-LISTEN:\"$1\",bind=127.0.0.1,reuseaddr - | tar xf - -C \"$2\"",
                                    {std::to_string(port), into}));
  }
  for (int port : ports) {
    if (!waitListening(port)) fail("socat did not listen (are socat and tar installed?)");
  }
  Clock::time_point start = Clock::now();
  std::vector<pid_t> senders;
  for (int port : ports) {
    senders.push_back(
        startScript("tar cf - -C \"$1\" . | socat -u - TCP:127.0.0.1:\"$2\"", {tree, std::to_string(port)}));
  }
  bool ok = true;
  for (pid_t pid : receivers) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double seconds = secondsSince(start);
  for (pid_t pid : senders) waitpid(pid, nullptr, 0);
  if (!ok) fail("a tar pipe failed");
  for (int i = 0; i < n; i++) removeOrWarn(destination + "/tar" + std::to_string(i));
  return seconds;
}

}  // namespace vel::bench
