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
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace vel::bench;

constexpr size_t kFileBytes = 10 * 1000 * 1000;
constexpr size_t kUploadBytes = 32 * 1000 * 1000;
constexpr int kUploaders = 8;
const std::string kEmulator = VEL_BUILD_DIR "/tools/emulator/Velemu";

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "burnBench: %s\n", what.c_str());
  exit(1);
}

// Runs the emulator's control command on the server's drives.
void emulate(BenchServer& server, const std::string& arguments) {
  std::string command = "VEL_EMULATOR_DIR='" + server.dir() + "/emulator' '" + kEmulator + "' " + arguments +
                        " > /dev/null";
  if (system(command.c_str()) != 0) fail("Velemu " + arguments + " failed");
}

// A logged-in-free (anonymous) client with a fresh session.
int sessionClient(BenchServer& server, BenchClient*& client) {
  int s = server.connect();
  if (s < 0) fail("no greeting (see " + server.dir() + "/stdout)");
  client = new BenchClient(s);
  if (client->command("setProtocol 3") != "OK ") fail("setProtocol failed");
  if (client->command("newSession") != "OK ") fail("newSession failed");
  return s;
}

// Sends `size` bytes of a repeating pattern as one putFile.
void putFile(BenchClient& client, const std::string& name, size_t size) {
  static const std::vector<char> pattern = [] {
    std::vector<char> bytes(65536);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>((i * 7919) % 251);
    return bytes;
  }();
  if (!client.send("putFile " + name + " " + std::to_string(size) + " 644 1000000000\n")) fail("send failed");
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, pattern.size());
    if (!client.send(pattern.data(), n)) fail("send failed");
    left -= n;
  }
  std::string reply = client.reply();
  if (reply != "OK file stored") fail("putFile answered " + reply);
}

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

struct BurnFigures {
  double seconds = 0;
  int lowestFifo = 100;
  bool ok = false;
};

// Sends burnSession and reads up to its reply, noting the fifo levels of
// the writer's progress lines ("Track 01: w of t MB written (fifo NN%)").
BurnFigures burn(BenchClient& client) {
  BurnFigures figures;
  Clock::time_point start = Clock::now();
  if (!client.send("burnSession\n")) fail("send failed");
  for (;;) {
    std::string line = client.line();
    if (line == BenchClient::kClosed) fail("server closed the burning connection");
    // The line of the last megabyte comes when the image maker is done
    // and the fifo drains: it does not count.
    int track, written, total, fifo;
    if (sscanf(line.c_str(), "CDRECORD Track %d: %d of %d MB written (fifo %d%%)", &track, &written, &total,
               &fifo) == 4 &&
        written < total) {
      figures.lowestFifo = std::min(figures.lowestFifo, fifo);
    }
    if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
      figures.ok = line == "OK cdrecord success";
      if (!figures.ok) fprintf(stderr, "burn: %s\n", line.c_str());
      break;
    }
  }
  figures.seconds = secondsSince(start);
  return figures;
}

// Uploads `files` files of kFileBytes into a new session of `client`.
void uploadTree(BenchClient& client, size_t files) {
  for (size_t i = 0; i < files; i++) putFile(client, "d" + std::to_string(i / 16) + "/f" + std::to_string(i), kFileBytes);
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

void fullSpeedBurn(BenchServer& server, size_t megabytes, int rounds) {
  size_t files = megabytes * 1000 * 1000 / kFileBytes;
  double bestBurn = 1e9;
  double bestBaseline = 1e9;
  for (int round = 0; round < rounds; round++) {
    emulate(server, "eject 0");
    emulate(server, "insert 0 cd-r");
    BenchClient* client = nullptr;
    sessionClient(server, client);
    uploadTree(*client, files);
    bestBaseline = std::min(bestBaseline, genisoimageSeconds(dataTrack(server), server.dir() + "/baseline.iso"));
    BurnFigures figures = burn(*client);
    if (!figures.ok) fail("the burn failed (see " + server.dir() + "/stdout)");
    bestBurn = std::min(bestBurn, figures.seconds);
    delete client;
    emulate(server, "eject 0");
  }
  double mb = static_cast<double>(files * kFileBytes) / 1e6;
  printf("on-the-fly burn of %.0f MB at full speed: %.2f s (%.0f MB/s)\n", mb, bestBurn, mb / bestBurn);
  printf("genisoimage of the same tree to a file:  %.2f s (%.0f MB/s)\n", bestBaseline, mb / bestBaseline);
  printf("ratio (genisoimage time / burn time): %.2f (goal >= 0.90)\n", bestBaseline / bestBurn);
}

// Eight clients upload kUploadBytes files, each into a fresh session per
// file, until `stop` is set; returns MB/s over the time they ran.
double uploadRate(BenchServer& server, std::atomic<bool>& stop) {
  std::atomic<size_t> bytes{0};
  Clock::time_point start = Clock::now();
  std::vector<std::thread> uploaders;
  for (int i = 0; i < kUploaders; i++) {
    uploaders.emplace_back([&] {
      BenchClient* client = nullptr;
      sessionClient(server, client);
      while (!stop) {
        putFile(*client, "upload.bin", kUploadBytes);
        bytes += kUploadBytes;
        // A fresh temporary session: the previous one is removed.
        if (client->command("newSession") != "OK ") fail("newSession failed");
      }
      delete client;
    });
  }
  for (std::thread& uploader : uploaders) uploader.join();
  return static_cast<double>(bytes) / 1e6 / secondsSince(start);
}

void slowBurnWithUploads(BenchServer& server, size_t megabytes) {
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    sleep(10);
    stop = true;
  });
  double idleRate = uploadRate(server, stop);
  idle.join();

  emulate(server, "eject 0");
  emulate(server, "insert 0 cd-r");
  emulate(server, "speed 0 52");
  BenchClient* burner = nullptr;
  sessionClient(server, burner);
  uploadTree(*burner, megabytes * 1000 * 1000 / kFileBytes);
  stop = false;
  double busyRate = 0;
  std::thread uploads([&] { busyRate = uploadRate(server, stop); });
  BurnFigures figures = burn(*burner);
  stop = true;
  uploads.join();
  delete burner;
  emulate(server, "speed 0 0");
  if (!figures.ok) fail("the slow burn failed (see " + server.dir() + "/stdout)");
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
