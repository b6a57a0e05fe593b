// Upload throughput of the command protocol: one large file and many
// small files sent with putFile over loopback to a Velserver started for
// the run, beside a raw baseline measured in the same run (the same bytes
// over a loopback socket into a file in the same directory). Prints MB/s
// for both and the ratio.
//
//   uploadBench [largeMB [smallFiles [smallKB]]]    defaults: 256 4096 8
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "RawBaseline.h"

namespace {

using namespace vel::bench;

// The next final reply; the run ends when the server closes instead.
std::string replyOf(BenchClient& client) {
  std::string reply = client.reply();
  if (reply == BenchClient::kClosed) fail("server closed the connection");
  return reply;
}

// Each size as one putFile into a fresh session, waiting for each reply,
// or with `pipelined` sending on while a second thread reads the replies.
double upload(BenchServer& server, const std::vector<size_t>& sizes, const std::vector<char>& pattern,
              int round, bool pipelined) {
  int s = server.connect();
  if (s < 0) fail("no greeting from the server (see " + server.dir() + "/stdout)");
  BenchClient client(s);
  std::string open = "newSession bench" + std::to_string(round) + "\n";
  sendOrFail(s, open.data(), open.size());
  if (replyOf(client) != "OK ") fail("newSession failed");
  Clock::time_point start = Clock::now();
  std::thread replies;
  if (pipelined) {
    replies = std::thread([&] {
      for (size_t i = 0; i < sizes.size(); i++) {
        std::string reply = replyOf(client);
        if (reply != "OK file stored") fail("putFile answered: " + reply);
      }
    });
  }
  for (size_t i = 0; i < sizes.size(); i++) {
    char line[128];
    int n = snprintf(line, sizeof line, "putFile d%zu/f%zu.bin %zu 644 1000000000\n", i / 256, i,
                     sizes[i]);
    // The command line and the start of its data leave in one piece, as a
    // client writing through a buffered stream sends them.
    size_t first = sizes[i] < pattern.size() - static_cast<size_t>(n) ? sizes[i]
                                                                      : pattern.size() - n;
    std::vector<char> head(line, line + n);
    head.insert(head.end(), pattern.begin(), pattern.begin() + static_cast<long>(first));
    sendOrFail(s, head.data(), head.size());
    sendBytes(s, pattern, sizes[i] - first);
    if (pipelined) continue;
    std::string reply = replyOf(client);
    if (reply != "OK file stored") fail("putFile answered: " + reply);
  }
  if (pipelined) replies.join();
  double elapsed = secondsSince(start);
  sendOrFail(s, "closeSession\nquit\n", 18);
  replyOf(client);
  replyOf(client);
  close(client.release());
  waitUntilEmpty(server.dir() + "/spool");
  return elapsed;
}

void measure(BenchServer& server, const char* name, const std::vector<size_t>& sizes,
             const std::vector<char>& pattern, int& round) {
  double megabytes = 0;
  for (size_t size : sizes) megabytes += static_cast<double>(size) / 1048576.0;
  double bestUpload = 1e9, bestPipelined = 1e9, bestRaw = 1e9, bestRawEach = 1e9;
  for (int i = 0; i < 3; i++) {
    bestRaw = std::min(bestRaw, rawBaseline(server.dir() + "/spool", sizes, pattern, false));
    if (sizes.size() > 1) {
      bestRawEach = std::min(bestRawEach, rawBaseline(server.dir() + "/spool", sizes, pattern, true));
    }
    bestUpload = std::min(bestUpload, upload(server, sizes, pattern, round++, false));
    if (sizes.size() > 1) {
      bestPipelined = std::min(bestPipelined, upload(server, sizes, pattern, round++, true));
    }
  }
  double uploadRate = megabytes / bestUpload;
  double rawRate = megabytes / bestRaw;
  printf("%-22s %7.1f MB  putFile %8.1f MB/s  raw %8.1f MB/s  ratio %5.1f %%\n", name, megabytes,
         uploadRate, rawRate, 100.0 * uploadRate / rawRate);
  if (sizes.size() > 1) {
    double eachRate = megabytes / bestRawEach;
    printf("%-22s %7s     raw, one file each %8.1f MB/s  ratio %5.1f %%   (%.0f us per putFile)\n",
           "", "", eachRate, 100.0 * uploadRate / eachRate,
           1e6 * bestUpload / static_cast<double>(sizes.size()));
    double pipelinedRate = megabytes / bestPipelined;
    printf("%-22s %7s     putFile pipelined %9.1f MB/s  ratio %5.1f %% of one file each\n", "",
           "", pipelinedRate, 100.0 * pipelinedRate / eachRate);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t largeMB = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
  size_t smallCount = argc > 2 ? strtoul(argv[2], nullptr, 10) : 4096;
  size_t smallKB = argc > 3 ? strtoul(argv[3], nullptr, 10) : 8;
  std::vector<char> pattern(kPiece);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i * 131 + 7);

  BenchServer server;
  if (!server.start("velserver-uploadbench",
                    "logLevel = 1\nmaxMBytesPerSession = 4000\nmaxMBytesInSpoolDir = 16000\n")) {
    fail("server did not start (see " + server.dir() + "/stdout and stderr)");
  }
  int round = 0;
  printf("best of 3 runs each; raw = the same bytes over loopback into one file of the spool\n"
         "directory; putFile waits for each reply\n");
  measure(server, ("1 file of " + std::to_string(largeMB) + " MB").c_str(),
          std::vector<size_t>{largeMB << 20}, pattern, round);
  measure(server,
          (std::to_string(smallCount) + " files of " + std::to_string(smallKB) + " KB").c_str(),
          std::vector<size_t>(smallCount, smallKB << 10), pattern, round);
  return 0;
}
