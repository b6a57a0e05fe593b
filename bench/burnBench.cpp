// Burning throughput and its effect on other clients, on the emulated
// writer of a Velserver started for the run.
//
// 1. A data session of about 700 MB of files burnt on the fly (mkisofs
//    piped into the emulated writer at full speed), timed from burnSession
//    to its reply, beside genisoimage writing the same tree with the same
//    options to a file in the same run. Best of `rounds`; the figure is
//    the baseline's time over the burn's (goal: at least 0.9).
// 2. The emulated writer at a real drive's speed (52x CD: 7.8 MB/s) while
//    eight other clients upload into their own sessions: the lowest fifo
//    level the writer reported (goal: never below 90%), and the upload
//    rate the eight reach during the burn beside their rate with the
//    writer idle, measured in the same run.
//
//   burnBench [MB [rounds [slowMB]]]    defaults: 680 3 150
#include <sys/stat.h>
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

constexpr size_t kFileBytes = 10 * 1000 * 1000;
constexpr size_t kUploadBytes = 32 * 1000 * 1000;
constexpr int kUploaders = 8;

// The session's data track directory (the only track001 in the spool).
std::string dataTrack(BenchServer& server) {
  std::string command = "ls -d '" + server.dir() + "'/spool/*/track001 2>/dev/null | head -1";
  FILE* pipe = popen(command.c_str(), "r");
  char line[4096] = "";
  if (pipe == nullptr || fgets(line, sizeof line, pipe) == nullptr) fail("no data track in the spool");
  pclose(pipe);
  line[strcspn(line, "\n")] = '\0';
  return line;
}

double genisoimageSeconds(const std::string& track, const std::string& output) {
  std::string command = "cd '" + track + "' && genisoimage -quiet -follow-links -full-iso9660-filenames -verbose "
                        "-gui -o '" + output + "' . 2>/dev/null";
  Clock::time_point start = Clock::now();
  if (system(command.c_str()) != 0) fail("genisoimage failed");
  double seconds = secondsSince(start);
  unlink(output.c_str());
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void fullSpeedBurn(BenchServer& server, size_t megabytes, int rounds) {
  size_t files = megabytes * 1000 * 1000 / kFileBytes;
  std::vector<double> burns;
  std::vector<double> baselines;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; round++) {
    server.emulate("eject 0");
    server.emulate("insert 0 cd-r");
    auto client = server.sessionClient();
    uploadTree(*client, files, kFileBytes);
    // Both runs start with nothing left to write back: the disc of the
    // previous round (removed) would otherwise be flushed to the disk
    // while the burn runs and throttle its writes.
    sync();
    baselines.push_back(genisoimageSeconds(dataTrack(server), server.dir() + "/baseline.iso"));
    sync();
    BurnFigures figures = burnSession(*client);
    if (!figures.ok) fail("the burn failed: " + figures.reply + " (see " + server.dir() + "/stdout)");
    burns.push_back(figures.seconds);
    ratios.push_back(baselines.back() / burns.back());
    printf("  round %d: burn %.3f s, genisoimage %.3f s, ratio %.2f\n", round + 1, burns.back(), baselines.back(),
           ratios.back());
    client.reset();
    server.emulate("eject 0");
    std::filesystem::remove_all(server.dir() + "/emulator/output");
  }
  double mb = static_cast<double>(files * kFileBytes) / 1e6;
  double bestBurn = *std::min_element(burns.begin(), burns.end());
  double bestBaseline = *std::min_element(baselines.begin(), baselines.end());
  printf("on-the-fly burn of %.0f MB at full speed: best %.2f s (%.0f MB/s), median %.2f s\n", mb, bestBurn,
         mb / bestBurn, median(burns));
  printf("genisoimage of the same tree to a file:  best %.2f s (%.0f MB/s), median %.2f s\n", bestBaseline,
         mb / bestBaseline, median(baselines));
  printf("ratio (genisoimage time / burn time): best times %.2f, rounds best %.2f, median %.2f (goal >= 0.90)\n",
         bestBaseline / bestBurn, *std::max_element(ratios.begin(), ratios.end()), median(ratios));
}

// Eight clients upload kUploadBytes files, each into a fresh session per
// file, until `stop` is set; returns MB/s over the time they ran.
double uploadRate(BenchServer& server, std::atomic<bool>& stop) {
  Uploaders uploaders(server, kUploaders, kUploadBytes, 1);
  while (!stop) usleep(10000);
  uploaders.stop();
  if (uploaders.errors() > 0) fail("upload failed: " + uploaders.firstError());
  return uploaders.rate();
}

void slowBurnWithUploads(BenchServer& server, size_t megabytes) {
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    sleep(10);
    stop = true;
  });
  double idleRate = uploadRate(server, stop);
  idle.join();

  server.emulate("eject 0");
  server.emulate("insert 0 cd-r");
  server.emulate("speed 0 52");
  auto burner = server.sessionClient();
  uploadTree(*burner, megabytes * 1000 * 1000 / kFileBytes, kFileBytes);
  stop = false;
  double busyRate = 0;
  std::thread uploads([&] { busyRate = uploadRate(server, stop); });
  BurnFigures figures = burnSession(*burner);
  stop = true;
  uploads.join();
  burner.reset();
  server.emulate("speed 0 0");
  if (!figures.ok) fail("the slow burn failed: " + figures.reply + " (see " + server.dir() + "/stdout)");
  printf("52x burn of %zu MB with %d clients uploading: %.1f s, lowest fifo %d%% (goal: never below 90%%)\n",
         megabytes, kUploaders, figures.seconds, figures.lowestFifo);
  printf("upload rate of the %d clients: %.0f MB/s during the burn, %.0f MB/s with the writer idle (%.0f%%)\n",
         kUploaders, busyRate, idleRate, 100 * busyRate / idleRate);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 680;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  size_t slowMegabytes = argc > 3 ? strtoul(argv[3], nullptr, 10) : 150;
  BenchServer server;
  std::string settings = "imageOnTheFly = on\nejectOnReservation = off\nejectOnDone = off\n"
                         "mkisofsPath = " VEL_BUILD_DIR "/tools/emulator/mkisofs-dummy\n"
                         "maxMBytesInSpoolDir = 20000\nmaxMBytesPerSession = 1000\nmaxOpenSessions = 20\n"
                         "removeSessions = on\n";
  if (!server.start("burnBench", settings)) fail("the server did not start: " + server.output());
  fullSpeedBurn(server, megabytes, rounds);
  slowBurnWithUploads(server, slowMegabytes);
  return 0;
}
