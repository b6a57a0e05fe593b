// What the upload benchmarks share: the raw baseline (the same bytes over
// a loopback socket into files of the spool directory, as fast as the
// machine moves them without any protocol), sending a repeated pattern,
// and waiting until the server has removed a finished session. Inline, as
// each benchmark is one program; one thread except where stated.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  std::string command = "rm -rf '" + root + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
  return elapsed;
}

}  // namespace vel::bench
