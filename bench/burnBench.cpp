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
// 3. A tree of many small files (100,000 of 4 KB) with Joliet and Rock
//    Ridge, as Velclient asks for them, burnt on the fly, beside
//    genisoimage writing it to a file; and how long the image maker's
//    size pass alone (-print-size, which the on-the-fly burn runs before
//    the write to learn the track size) takes on that tree, as a share of
//    the burn.
//
//   burnBench [MB [rounds [slowMB [treeFiles]]]]    defaults: 680 3 150 100000
//   VEL_BENCH_QUICK=1 burnBench                      20 MB, 1 round, 10 MB, 1000 files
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
#include "Spread.h"

namespace {

using namespace vel::bench;

constexpr size_t kFileBytes = 10 * 1000 * 1000;
constexpr size_t kUploadBytes = 32 * 1000 * 1000;
constexpr int kUploaders = 8;

// The session's data track directory (the only track001 in the spool).
std::string dataTrack(BenchServer& server) {
  std::error_code error;
  for (const auto& session : std::filesystem::directory_iterator(server.dir() + "/spool", error)) {
    std::string track = session.path().string() + "/track001";
    if (std::filesystem::is_directory(track, error)) return track;
  }
  fail("no data track in the spool");
}

// genisoimage with the server's options on `track` (`extra` before
// them): to `output`, or only its size pass when `output` is empty.
double genisoimageSeconds(const std::string& track, const std::string& output,
                          const std::string& extra = "") {
  std::vector<std::string> words = {"genisoimage", "-quiet"};
  std::istringstream split(extra);
  for (std::string word; split >> word;) words.push_back(word);
  for (const char* option : {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui"}) words.push_back(option);
  if (output.empty()) {
    words.push_back("-print-size");
  } else {
    words.insert(words.end(), {"-o", output});
  }
  words.push_back(".");
  ChildFiles files;
  files.out = files.err = "/dev/null";
  files.dir = track;
  Clock::time_point start = Clock::now();
  if (!runProgram(words, files)) fail("genisoimage failed");
  double seconds = secondsSince(start);
  if (!output.empty()) unlink(output.c_str());
  return seconds;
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
  printf("on-the-fly burn of %.0f MB at full speed:   %s s (median %.0f MB/s)\n", mb,
         spreadText(spreadOf(burns), "%.2f").c_str(), mb / spreadOf(burns).median);
  printf("genisoimage of the same tree to a file:     %s s (median %.0f MB/s)\n",
         spreadText(spreadOf(baselines), "%.2f").c_str(), mb / spreadOf(baselines).median);
  printf("ratio (genisoimage time / burn time):        %s (goal: median >= 0.90)\n",
         spreadText(spreadOf(ratios), "%.2f").c_str());
}

// The tree of many small files with Joliet and Rock Ridge, burnt on the
// fly, beside genisoimage writing it and its size pass alone.
void treeBurn(BenchServer& server, size_t files, int rounds) {
  constexpr size_t kSmallBytes = 4096;
  const std::string options = "-joliet -rational-rock";
  std::vector<double> burns, baselines, sizePasses, ratios, shares;
  for (int round = 0; round < rounds; round++) {
    server.emulate("eject 0");
    server.emulate("insert 0 cd-r");
    auto client = server.sessionClient();
    for (const char* option : {"setJoliet", "setRockRidge"}) {
      if (client->command(option) != "OK ") fail(std::string(option) + " failed");
    }
    Clock::time_point upload = Clock::now();
    uploadTree(*client, files, kSmallBytes);
    double uploadSeconds = secondsSince(upload);
    sync();
    std::string track = dataTrack(server);
    baselines.push_back(genisoimageSeconds(track, server.dir() + "/baseline.iso", options));
    sizePasses.push_back(genisoimageSeconds(track, "", options));
    sync();
    BurnFigures figures = burnSession(*client);
    if (!figures.ok) fail("the tree burn failed: " + figures.reply + " (see " + server.dir() + "/stdout)");
    burns.push_back(figures.seconds);
    ratios.push_back(baselines.back() / burns.back());
    shares.push_back(100 * sizePasses.back() / burns.back());
    printf(
        "  round %d: upload %.1f s, burn %.2f s, genisoimage %.2f s, size pass %.2f s (%.0f%% of the burn)\n",
        round + 1, uploadSeconds, burns.back(), baselines.back(), sizePasses.back(), shares.back());
    client.reset();
    server.emulate("eject 0");
    std::filesystem::remove_all(server.dir() + "/emulator/output");
  }
  printf("tree of %zu files of 4 KB, Joliet and Rock Ridge, on the fly: %s s\n", files,
         spreadText(spreadOf(burns), "%.2f").c_str());
  printf("genisoimage of the same tree to a file:       %s s\n",
         spreadText(spreadOf(baselines), "%.2f").c_str());
  printf("ratio (genisoimage time / burn time):         %s\n", spreadText(spreadOf(ratios), "%.2f").c_str());
  printf("size pass alone (-print-size):                %s s, %s %% of the burn\n",
         spreadText(spreadOf(sizePasses), "%.2f").c_str(), spreadText(spreadOf(shares), "%.0f").c_str());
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

void slowBurnWithUploads(BenchServer& server, size_t megabytes, int idleSeconds) {
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    sleep(idleSeconds);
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
  bool quick = quickRun();
  size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : quick ? 20 : 680;
  int rounds = argc > 2 ? atoi(argv[2]) : quick ? 1 : 3;
  size_t slowMegabytes = argc > 3 ? strtoul(argv[3], nullptr, 10) : quick ? 10 : 150;
  size_t treeFiles = argc > 4 ? strtoul(argv[4], nullptr, 10) : quick ? 1000 : 100000;
  BenchServer server;
  std::string settings = "imageOnTheFly = on\nejectOnReservation = off\nejectOnDone = off\n"
                         "mkisofsPath = " VEL_BUILD_DIR "/tools/emulator/mkisofs-dummy\n"
                         "maxMBytesInSpoolDir = 20000\nmaxMBytesPerSession = 1000\nmaxOpenSessions = 20\n"
                         "removeSessions = on\n";
  if (!server.start("burnBench", settings)) fail("the server did not start: " + server.output());
  fullSpeedBurn(server, megabytes, rounds);
  treeBurn(server, treeFiles, rounds);
  slowBurnWithUploads(server, slowMegabytes, quick ? 2 : 10);
  return 0;
}
