// BD-R writing on the emulated BD writer of a Velserver started for the
// run.
//
// 1. A data session of MB megabytes (default 24700: a full 25 GB BD-R,
//    whose pre-format by growisofs keeps 256 MB of spare area) written on
//    the fly (the image maker piped into growisofs at full speed), timed
//    from burnSession to its reply, beside genisoimage writing the same
//    tree with the same options in the same round. The figure is the
//    baseline's time over the burn's (goal: at least 0.9); the server's
//    resident size is printed at the start and at the end of each write.
// 2. The emulated writer at BD 6x (27 MB/s) while eight other clients
//    upload into their own sessions: the lowest ring buffer fill growisofs
//    reported (goal: never below 90%).
//
// The session's files are sparse files of zeros in the export directory,
// linked into the session, so that 25 GB take no disk space: the image
// maker reads them from the page cache (or the holes), the emulated writer
// drops what it is sent (its fault switch "discard"), and the baseline
// genisoimage writes into a pipe whose data is dropped, so neither side
// writes the data to the disk. The run
// checks the free space it still needs (the uploads of part 2) first.
//
//   bdBurnBench [MB [rounds [slowMB]]]    defaults: 24700 3 1000; smoke test: 1000 1 100
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "LoadSupport.h"

namespace {

using namespace vel::bench;

constexpr long long kFileBytes = 1000LL * 1000 * 1000;
constexpr size_t kUploadBytes = 32 * 1000 * 1000;
constexpr int kUploaders = 8;
constexpr int kBDSpeed = 6;  // 6 x 4.5 MB/s
constexpr long long kRingBytes = 32 << 20;  // growisofs's ring buffer

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The resident size of process `pid` in MB, from /proc.
double residentMB(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atof(status.c_str() + at + 6) / 1024;
}

// `bytes` of sparse zeros in files of kFileBytes (the last one shorter)
// in the export directory, linked into the client's session.
void linkSparseTree(BenchServer& server, BenchClient& client, long long bytes) {
  std::string folder = server.dir() + "/export/tree";
  std::filesystem::create_directories(folder);
  for (long long i = 0, left = bytes; left > 0; i++, left -= kFileBytes) {
    std::string name = "f" + std::to_string(i);
    std::string path = folder + "/" + name;
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr || ftruncate(fileno(file), std::min(left, kFileBytes)) != 0) fail("cannot make " + path);
    fclose(file);
    std::string reply = client.command("linkFile tree/" + name + " " + name);
    if (reply.rfind("OK ", 0) != 0) fail("linkFile answered " + reply);
  }
}

// genisoimage on the tree with the burn's options, its image read from a
// pipe of 1 MB in pieces of 1 MB and dropped: the road the image takes
// into the emulated writer (which reads its image maker the same way),
// without the writer.
double genisoimageSeconds(const std::string& tree) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail("no pipe");
  fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);
  Clock::time_point start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    int nothing = open("/dev/null", O_WRONLY);
    dup2(ends[1], 1);
    dup2(nothing, 2);
    if (chdir(tree.c_str()) != 0) _exit(126);
    execlp("genisoimage", "genisoimage", "-quiet", "-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", ".",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  std::vector<char> piece(1 << 20);
  while (read(ends[0], piece.data(), piece.size()) > 0) {
  }
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("genisoimage failed");
  return secondsSince(start);
}

struct BDBurn {
  double seconds = 0;
  double residentAtStart = -1, residentAtEnd = -1;
  double lowestRing = 100;  // lowest RBU of the progress lines, the ring's final drain left out
  int progressLines = 0;
  std::string reply;
};

// burnSession as a BD-R, reading to its reply: the growisofs progress
// lines ("MKISOFS done/total (...) ... RBU n%") give the ring buffer fill,
// the first of them the start of the write.
BDBurn burnBD(BenchServer& server, BenchClient& client) {
  BDBurn burn;
  if (client.command("setMedium BD-R") != "OK ") fail("setMedium BD-R refused (see " + server.dir() + "/stdout)");
  Clock::time_point start = Clock::now();
  if (!client.send("burnSession\n")) fail("send failed");
  for (;;) {
    std::string line = client.line();
    if (line == BenchClient::kClosed) fail("the server closed the burning connection");
    long long done = 0, total = 0;
    if (sscanf(line.c_str(), "MKISOFS %lld/%lld", &done, &total) == 2 && total > 0) {
      if (burn.progressLines++ == 0) burn.residentAtStart = residentMB(server.pid());
      const char* ring = strstr(line.c_str(), " RBU ");
      float fill = 0;
      // The last 32 MB are the drain of growisofs's ring once the image
      // maker is done: they do not count.
      if (ring != nullptr && sscanf(ring, " RBU %f%%", &fill) == 1 && total - done > kRingBytes) {
        burn.lowestRing = std::min<double>(burn.lowestRing, fill);
      }
    }
    if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
      burn.residentAtEnd = residentMB(server.pid());
      burn.reply = line;
      break;
    }
  }
  burn.seconds = secondsSince(start);
  if (burn.reply != "OK cdrecord success") fail("the burn failed: " + burn.reply + " (see " + server.dir() + "/stdout)");
  return burn;
}

void fullSpeedBurn(BenchServer& server, long long megabytes, int rounds) {
  std::vector<double> burns, baselines, ratios;
  for (int round = 0; round < rounds; round++) {
    server.emulate("insert 0 bd-r");
    auto client = server.sessionClient();
    linkSparseTree(server, *client, megabytes * 1000 * 1000);
    // The tree is read once untimed, and the two runs take turns to go
    // first: the second reader of a tree the page cache holds is faster.
    std::string tree = server.dir() + "/export/tree";
    if (!succeeded(startScript("cat \"$1\"/* > /dev/null", {tree}))) fail("cannot read the tree");
    BDBurn burn;
    if (round % 2 == 0) baselines.push_back(genisoimageSeconds(tree));
    burn = burnBD(server, *client);
    if (round % 2 == 1) baselines.push_back(genisoimageSeconds(tree));
    burns.push_back(burn.seconds);
    ratios.push_back(baselines.back() / burns.back());
    printf("  round %d: burn %.2f s, genisoimage %.2f s, ratio %.2f; server resident %.1f MB at the start of the "
           "write, %.1f MB at its end\n",
           round + 1, burns.back(), baselines.back(), ratios.back(), burn.residentAtStart, burn.residentAtEnd);
    client.reset();
    server.emulate("eject 0");
    std::filesystem::remove_all(server.dir() + "/emulator/output");
    fflush(stdout);
  }
  printf("BD-R on the fly, %lld MB at full speed: median %.2f s (%.0f MB/s); genisoimage into a "
         "pipe: median %.2f s (%.0f MB/s)\n",
         megabytes, median(burns), megabytes / median(burns), median(baselines), megabytes / median(baselines));
  printf("ratio (genisoimage time / burn time): median %.2f, best %.2f (goal >= 0.90)\n", median(ratios),
         *std::max_element(ratios.begin(), ratios.end()));
}

void slowBurnWithUploads(BenchServer& server, long long megabytes) {
  server.emulate("insert 0 bd-r");
  server.emulate("speed 0 " + std::to_string(kBDSpeed));
  auto burner = server.sessionClient();
  linkSparseTree(server, *burner, megabytes * 1000 * 1000);
  Uploaders uploaders(server, kUploaders, kUploadBytes, 1);
  BDBurn burn = burnBD(server, *burner);
  uploaders.stop();
  burner.reset();
  server.emulate("speed 0 0");
  if (uploaders.errors() > 0) fail("upload failed: " + uploaders.firstError());
  printf("BD 6x burn of %lld MB with %d clients uploading (%.0f MB/s): %.1f s, lowest ring buffer %.1f%% of %d "
         "progress lines (goal: never below 90%%)\n",
         megabytes, kUploaders, uploaders.rate(), burn.seconds, burn.lowestRing, burn.progressLines);
}

long long freeMB(const std::string& path) {
  struct statvfs status;
  return statvfs(path.c_str(), &status) == 0 ? static_cast<long long>(status.f_bavail) * status.f_frsize / 1000000 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  long long megabytes = argc > 1 ? atoll(argv[1]) : 24700;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  long long slowMegabytes = argc > 3 ? atoll(argv[3]) : 1000;
  if (megabytes <= 0 || megabytes > 24700 || rounds <= 0 || slowMegabytes <= 0) {
    fprintf(stderr, "usage: bdBurnBench [MB (up to 24700) [rounds [slowMB]]]\n");
    return 2;
  }
  // The uploads of part 2 write real files (sessions of one file each).
  if (freeMB("/tmp") < 4000) fail("fewer than 4 GB free in /tmp");
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) printf("load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  fflush(stdout);
  BenchServer server;
  std::string settings = "imageOnTheFly = on\nejectOnReservation = off\nejectOnDone = off\nDVDSupport = on\n"
                         "mkisofsPath = " VEL_BUILD_DIR "/tools/emulator/mkisofs-dummy\n"
                         "growisofsPath = " VEL_BUILD_DIR "/tools/emulator/growisofs\n"
                         "DVDplusRW_formatPath = " VEL_BUILD_DIR "/tools/emulator/dvd+rw-format\n"
                         "maxMBytesInSpoolDir = 200000\nmaxMBytesPerSession = 60000\nmaxOpenSessions = 20\n"
                         "removeSessions = on\n";
  if (!server.start("bdBurnBench", settings, "writes 0 bd; fault 0 discard")) fail("the server did not start: " + server.output());
  fullSpeedBurn(server, megabytes, rounds);
  slowBurnWithUploads(server, slowMegabytes);
  if (getloadavg(load, 3) == 3) printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
