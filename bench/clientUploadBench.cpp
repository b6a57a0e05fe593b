// Small-file upload through Velclient's own upload code: a folder of many
// small files (default 10,000 of 8 KB, 256 to a subfolder) sent with the
// client's pipelined Uploader into a session of a Velserver started for
// the run, beside the raw "one file each" baseline measured in the same
// run (the same bytes over a loopback socket into one file each, with mode
// and time set, no protocol). Prints MB/s, files per second and the ratio;
// the goal is a ratio of at least 0.9.
//
//   clientUploadBench [files [KB [window]]]    defaults: 10000 8 256
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Connection.h"
#include "RawBaseline.h"
#include "UploadPlan.h"
#include "Uploader.h"

namespace {

using namespace vel::bench;
namespace client = vel::client;

// The source folder: `count` files of `size` bytes in subfolders of 256.
std::string makeSourceTree(const std::string& root, size_t count, size_t size,
                           const std::vector<char>& pattern) {
  std::string tree = root + "/source";
  mkdir(tree.c_str(), 0755);
  for (size_t i = 0; i < count; i++) {
    std::string sub = tree + "/d" + std::to_string(i / 256);
    if (i % 256 == 0) mkdir(sub.c_str(), 0755);
    std::string data(pattern.begin(), pattern.begin() + static_cast<long>(std::min(size, pattern.size())));
    while (data.size() < size) data += data.substr(0, std::min(data.size(), size - data.size()));
    writeFile(sub + "/f" + std::to_string(i) + ".bin", data);
  }
  return tree;
}

// One upload of the tree into a fresh session; seconds for the upload
// alone and (in `withWalk`) including the walk of the folder.
double clientUpload(BenchServer& server, const std::string& tree, size_t window, int round,
                    double* withWalk) {
  client::Connection connection("127.0.0.1", server.port());
  std::string open = "newSession client" + std::to_string(round);
  if (!connection.command(open).ok) fail("newSession failed");
  Clock::time_point start = Clock::now();
  std::vector<client::UploadItem> items = client::dataItems({tree + "/"}, nullptr);
  Clock::time_point walked = Clock::now();
  client::Uploader uploader(connection, client::NameEncoding::kUtf8, window);
  size_t failed = uploader.upload(items);
  double seconds = secondsSince(walked);
  *withWalk = secondsSince(start);
  if (failed > 0) fail(std::to_string(failed) + " files failed");
  connection.command("closeSession");
  connection.command("quit");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? strtoul(argv[1], nullptr, 10) : 10000;
  size_t kilobytes = argc > 2 ? strtoul(argv[2], nullptr, 10) : 8;
  size_t window = argc > 3 ? strtoul(argv[3], nullptr, 10) : client::Uploader::kDefaultWindow;
  std::vector<char> pattern(kPiece);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i * 131 + 7);

  BenchServer server;
  if (!server.start("velserver-clientbench",
                    "logLevel = 1\nmaxMBytesPerSession = 4000\nmaxMBytesInSpoolDir = 16000\n")) {
    fail("server did not start (see " + server.dir() + "/stdout and stderr)");
  }
  std::string tree = makeSourceTree(server.dir(), count, kilobytes << 10, pattern);
  std::vector<size_t> sizes(count, kilobytes << 10);
  double megabytes = static_cast<double>(count * (kilobytes << 10)) / 1048576.0;

  double bestRaw = 1e9, bestUpload = 1e9, bestWithWalk = 1e9;
  for (int round = 0; round < 3; round++) {
    bestRaw = std::min(bestRaw, rawBaseline(server.dir() + "/spool", sizes, pattern, true));
    double withWalk = 0;
    bestUpload = std::min(bestUpload, clientUpload(server, tree, window, round, &withWalk));
    bestWithWalk = std::min(bestWithWalk, withWalk);
    waitUntilEmpty(server.dir() + "/spool");
  }
  printf("%zu files of %zu KB, best of 3; window %zu commands\n", count, kilobytes, window);
  printf("raw, one file each   %8.1f MB/s  %8.0f files/s\n", megabytes / bestRaw,
         static_cast<double>(count) / bestRaw);
  printf("Velclient upload     %8.1f MB/s  %8.0f files/s  ratio %.2f\n", megabytes / bestUpload,
         static_cast<double>(count) / bestUpload, bestRaw / bestUpload);
  printf("  with folder walk   %8.1f MB/s  %8.0f files/s  ratio %.2f\n", megabytes / bestWithWalk,
         static_cast<double>(count) / bestWithWalk, bestRaw / bestWithWalk);
  return 0;
}
