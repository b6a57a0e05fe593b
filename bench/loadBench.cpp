// Load held while a burn runs, on a Velserver started for the run with its
// emulated writer at a real drive's speed (52x CD: 7.8 MB/s):
//
// - a data session burnt on the fly (mkisofs piped into the writer) and
//   verified, big enough to outlast the load window, which opens with the
//   burnSession command (the writer's reservation, the image maker's
//   start and the writing all happen under load);
// - during the window, ten command clients upload 8 MB files over and over,
//   each on its own connection and in its own session, and two hundred
//   HTTP clients at once ask for the status page, the other generated
//   pages and static files of three sizes, as HTTP/1.0 and as HTTP/1.1
//   keep-alive requests (the client closes once the whole answer has
//   come), GET and HEAD.
//
// Baselines measured in the same run: the same burn with no load, and the
// same load with the writer idle. Printed: HTTP requests served and the
// errors by kind (refused, reset, bad status or short answer, timeout),
// uploads done, their rate and errors, the writer's lowest fifo (from the
// writer's own progress lines, one exact sample of its input pipe per
// megabyte), the burn's result and verify, and the server's descriptors,
// threads and children before and after (after: once the load has ended
// and the connections have closed, waiting up to kSettleSeconds for the
// pooled connection threads to retire, which idle ones do after a minute,
// or after VEL_THREAD_IDLE_SECONDS when that is set to fewer seconds).
//
// The run is one window of each phase, so there are no rounds to take a
// median of.
//
//   loadBench [seconds [httpClients [uploaders]]]    defaults: 20 200 10
//   VEL_BENCH_QUICK=1 loadBench                      3 s, 20 HTTP clients, 2 uploaders
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

constexpr size_t kBurnFileBytes = 10 * 1000 * 1000;
constexpr size_t kUploadBytes = 8 * 1000 * 1000;
constexpr int kUploadsPerSession = 4;
constexpr int kBurnSpeed = 52;
constexpr double kCdBytesPerSecond = 153600.0 * kBurnSpeed;
// The burn writes this much longer than the window lasts (the window
// opens a few seconds before the writing starts).
constexpr int kBurnMarginSeconds = 6;
constexpr int kHttpTimeoutMs = 15000;
constexpr int kSettleSeconds = 90;

// One kind of HTTP request of the mix.
struct Request {
  const char* label;
  const char* method;
  const char* path;
  bool keepAlive;  // HTTP/1.1 with "Connection: keep-alive", else HTTP/1.0
};

const std::array<Request, 9> kRequests = {{
    {"status page", "GET", "/status.html", false},
    {"status page (/)", "GET", "/", true},
    {"status page, refresh", "GET", "/status.html?interval=5", true},
    {"status page HEAD", "HEAD", "/status.html", false},
    {"configuration page", "GET", "/config.html", false},
    {"about page", "GET", "/about.html", true},
    {"static 1 KB", "GET", "/files/note.txt", false},
    {"static 64 KB", "GET", "/files/picture.png", true},
    {"static 512 KB", "GET", "/files/archive.jar", false},
}};

std::string requestText(const Request& request) {
  std::string text = std::string(request.method) + " " + request.path +
                     (request.keepAlive ? " HTTP/1.1\r\nConnection: keep-alive\r\n" : " HTTP/1.0\r\n");
  return text + "Host: 127.0.0.1\r\nAccept-Language: de-de,en;q=0.5\r\n\r\n";
}

// Static files the HTTP clients fetch, in the server's configuration
// folder (from where it serves files).
void writeStaticFiles(BenchServer& server) {
  std::string folder = server.dir() + "/etc/files";
  mkdir(folder.c_str(), 0755);
  writeFile(folder + "/note.txt", std::string(1024, 'n'));
  writeFile(folder + "/picture.png", std::string(64 << 10, 'p'));
  writeFile(folder + "/archive.jar", std::string(512 << 10, 'j'));
  // Not asked for by the load: the server's count of live text buffers,
  // read before and after it.
  writeFile(folder + "/buffers.html", "<!-- StringBufferExisting -->\n");
}

// The text buffers (StringBuffer) alive in the server while it makes a
// page, or -1 when the page does not come.
long liveBuffers(int port) {
  HttpAnswer answer = httpExchange(port, "GET /files/buffers.html HTTP/1.0\r\n\r\n", kHttpTimeoutMs);
  size_t body = answer.text.find("\r\n\r\n");
  if (answer.outcome != HttpOutcome::kServed || body == std::string::npos) return -1;
  return strtol(answer.text.c_str() + body + 4, nullptr, 10);
}

// `clients` threads, each asking for the requests of the mix in turn (a
// new connection each) until stop(); the outcomes counted.
class HttpClients {
 public:
  HttpClients(int port, int clients) : start_(Clock::now()) {
    for (int i = 0; i < clients; i++) threads_.emplace_back([this, port, i] { run(port, i); });
  }
  ~HttpClients() { stop(); }

  void stop() {
    stopping_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    if (seconds_ == 0) seconds_ = secondsSince(start_);
  }

  long count(HttpOutcome outcome) const { return outcomes_[static_cast<int>(outcome)]; }
  double served() const { return static_cast<double>(count(HttpOutcome::kServed)); }
  double rate() const { return served() / seconds_; }
  double slowestSeconds() const { return slowestMicroseconds_ / 1e6; }
  long servedOf(size_t kind) const { return servedByKind_[kind]; }

 private:
  void run(int port, int client) {
    for (size_t n = static_cast<size_t>(client); !stopping_; n++) {
      size_t kind = n % kRequests.size();
      const Request& request = kRequests[kind];
      Clock::time_point asked = Clock::now();
      HttpAnswer answer = httpExchange(port, requestText(request), kHttpTimeoutMs, request.method[0] == 'H');
      long micros = static_cast<long>(secondsSince(asked) * 1e6);
      for (long slowest = slowestMicroseconds_; micros > slowest;) {
        if (slowestMicroseconds_.compare_exchange_weak(slowest, micros)) break;
      }
      outcomes_[static_cast<int>(answer.outcome)]++;
      if (answer.outcome == HttpOutcome::kServed) servedByKind_[kind]++;
    }
  }

  Clock::time_point start_;
  double seconds_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::array<std::atomic<long>, 5> outcomes_{};
  std::array<std::atomic<long>, kRequests.size()> servedByKind_{};
  std::atomic<long> slowestMicroseconds_{0};
};

// What the load reached.
struct LoadFigures {
  long served = 0;
  double requestRate = 0;
  std::array<long, 5> outcomes{};
  double slowest = 0;
  std::array<long, kRequests.size()> servedByKind{};
  long uploads = 0;
  double uploadRate = 0;
  long uploadErrors = 0;
  std::string firstUploadError;
};

// The HTTP clients and the uploaders together for `seconds`.
LoadFigures runLoad(BenchServer& server, int seconds, int httpClients, int uploaders) {
  Uploaders uploads(server, uploaders, kUploadBytes, kUploadsPerSession);
  HttpClients http(server.port(), httpClients);
  Clock::time_point start = Clock::now();
  while (secondsSince(start) < seconds) usleep(20000);
  http.stop();
  uploads.stop();
  LoadFigures figures;
  figures.served = http.count(HttpOutcome::kServed);
  figures.requestRate = http.rate();
  for (size_t i = 0; i < figures.outcomes.size(); i++) figures.outcomes[i] = http.count(static_cast<HttpOutcome>(i));
  figures.slowest = http.slowestSeconds();
  for (size_t i = 0; i < kRequests.size(); i++) figures.servedByKind[i] = http.servedOf(i);
  figures.uploads = uploads.files();
  figures.uploadRate = uploads.rate();
  figures.uploadErrors = uploads.errors();
  figures.firstUploadError = uploads.firstError();
  return figures;
}

// A blank CD-R in the writer at kBurnSpeed, and a client whose session
// holds `files` files and asks, as Velclient does, for Rock Ridge names,
// and for verify.
std::unique_ptr<BenchClient> prepareBurn(BenchServer& server, size_t files) {
  server.emulate("eject 0");
  server.emulate("insert 0 cd-r");
  server.emulate("speed 0 " + std::to_string(kBurnSpeed));
  auto client = server.sessionClient();
  uploadTree(*client, files, kBurnFileBytes);
  for (const char* option : {"setRockRidge", "setVerify"}) {
    if (client->command(option) != "OK ") fail(std::string(option) + " failed");
  }
  client->setTimeout(120);
  return client;
}

// Takes the written disc out (the emulator keeps it in output/).
void removeDisc(BenchServer& server) {
  server.emulate("eject 0");
  std::filesystem::remove_all(server.dir() + "/emulator/output");
}

// The server process's resources, from /proc.
struct ProcessFigures {
  int descriptors = 0;
  int sockets = 0;
  int threads = 0;
  long residentKB = 0;
  int children = 0;
  int zombies = 0;
};

// The entries of `folder` (without "." and ".."); with `sockets` the
// number of them that are links to sockets.
int entriesOf(const std::string& folder, int* sockets = nullptr) {
  int count = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      count++;
      char target[64] = "";
      if (sockets != nullptr && readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
          strncmp(target, "socket:", 7) == 0) {
        ++*sockets;
      }
    }
    closedir(dir);
  }
  return count;
}

ProcessFigures processFigures(pid_t pid) {
  ProcessFigures figures;
  std::string self = "/proc/" + std::to_string(pid);
  figures.descriptors = entriesOf(self + "/fd", &figures.sockets);
  figures.threads = entriesOf(self + "/task");
  std::string status = readFile(self + "/status");
  size_t rss = status.find("VmRSS:");
  if (rss != std::string::npos) figures.residentKB = strtol(status.c_str() + rss + 6, nullptr, 10);
  DIR* proc = opendir("/proc");
  while (struct dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // "pid (name) state ppid ...": the name may hold blanks, so read
    // after its last parenthesis.
    std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    size_t close = stat.rfind(')');
    char state = 0;
    int parent = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent != pid) continue;
    figures.children++;
    figures.zombies += state == 'Z';
  }
  if (proc != nullptr) closedir(proc);
  return figures;
}

// The figures of the idle server: once only its listening socket is left
// (the last connections have closed) and it has no child, at most ten
// seconds.
ProcessFigures idleFigures(pid_t pid) {
  Clock::time_point start = Clock::now();
  ProcessFigures now = processFigures(pid);
  while ((now.sockets > 1 || now.children > 0) && secondsSince(start) < 10) {
    usleep(20000);
    now = processFigures(pid);
  }
  return now;
}

// Waits until the server holds no more descriptors and threads than
// `before` and has no child (pooled connection threads retire after their
// idle time), at most kSettleSeconds; the figures then, and the seconds
// it took in `waited`.
ProcessFigures settledFigures(pid_t pid, const ProcessFigures& before, double& waited) {
  Clock::time_point start = Clock::now();
  ProcessFigures now = processFigures(pid);
  while ((now.descriptors > before.descriptors || now.threads > before.threads || now.children > 0) &&
         secondsSince(start) < kSettleSeconds) {
    usleep(100000);
    now = processFigures(pid);
  }
  waited = secondsSince(start);
  return now;
}

// printf into a std::string.
template <typename... Values>
std::string text(const char* format, Values... values) {
  char line[256];
  snprintf(line, sizeof line, format, values...);
  return line;
}

// One line of figures: what was measured beside its baseline.
void row(const std::string& label, const std::string& measured, const std::string& baseline) {
  printf("  %-38s %-30s %s\n", label.c_str(), measured.c_str(), baseline.c_str());
}

std::string burnResult(const BurnFigures& burn) {
  return burn.reply + (burn.verified ? ", verified" : ", NOT verified");
}

void printBurn(const BurnFigures& loaded, const BurnFigures& idle, int seconds) {
  printf("\nburn on the fly at %dx with verify       %-30s %s\n", kBurnSpeed, "during the load", "baseline: no load");
  row("result", burnResult(loaded), burnResult(idle));
  row("burnSession to reply", text("%.1f s", loaded.seconds), text("%.1f s", idle.seconds));
  row(text("writing, first to last MB (window %d s)", seconds), text("%.1f s", loaded.writingSeconds),
      text("%.1f s", idle.writingSeconds));
  row("lowest fifo (one sample per MB)", text("%d%% (%d samples)", loaded.lowestFifo, loaded.progressLines),
      text("%d%% (%d samples)", idle.lowestFifo, idle.progressLines));
}

void printLoad(const LoadFigures& loaded, const LoadFigures& idle, int httpClients, int uploaders) {
  static const char* const kOutcomes[] = {"served", "refused", "reset", "bad status", "timeout"};
  printf("\n%d HTTP clients, %d uploaders %*s %-30s %s\n", httpClients, uploaders, 13, "", "during the burn",
         "baseline: writer idle");
  row("HTTP requests served", text("%ld (%.0f/s)", loaded.served, loaded.requestRate),
      text("%ld (%.0f/s)", idle.served, idle.requestRate));
  for (size_t i = 1; i < loaded.outcomes.size(); i++) {
    row(text("HTTP errors: %s", kOutcomes[i]), text("%ld", loaded.outcomes[i]), text("%ld", idle.outcomes[i]));
  }
  row("slowest answer", text("%.3f s", loaded.slowest), text("%.3f s", idle.slowest));
  for (size_t i = 0; i < kRequests.size(); i++) {
    row(text("  served: %s", kRequests[i].label), text("%ld", loaded.servedByKind[i]),
        text("%ld", idle.servedByKind[i]));
  }
  row(text("uploads done (%zu MB each)", kUploadBytes / 1000000), text("%ld", loaded.uploads),
      text("%ld", idle.uploads));
  row("upload rate, all clients", text("%.0f MB/s", loaded.uploadRate), text("%.0f MB/s", idle.uploadRate));
  row("upload errors", text("%ld", loaded.uploadErrors), text("%ld", idle.uploadErrors));
  for (const std::string& error : {loaded.firstUploadError, idle.firstUploadError}) {
    if (!error.empty()) printf("  first upload error: %s\n", error.c_str());
  }
}

bool leaked(const ProcessFigures& before, const ProcessFigures& settled) {
  return settled.descriptors > before.descriptors || settled.threads > before.threads || settled.children > 0;
}

void printProcess(const ProcessFigures& before, const ProcessFigures& after, const ProcessFigures& settled,
                  double waited, const std::vector<long>& buffers) {
  printf("\nserver process %*s %-30s %s\n", 25, "", "before / after the load", "settled");
  row("descriptors", text("%d / %d", before.descriptors, after.descriptors), text("%d", settled.descriptors));
  row("threads", text("%d / %d", before.threads, after.threads), text("%d", settled.threads));
  row("children", text("%d / %d", before.children, after.children), text("%d", settled.children));
  row("zombies", text("%d / %d", before.zombies, after.zombies), text("%d", settled.zombies));
  row("resident memory", text("%ld / %ld MB", before.residentKB / 1024, after.residentKB / 1024),
      text("%ld MB", settled.residentKB / 1024));
  std::string steps;
  for (long count : buffers) steps += (steps.empty() ? "" : " / ") + std::to_string(count);
  printf("  live text buffers (StringBuffer) at the start, after the burn alone, the load alone, both: %s\n",
         steps.c_str());
  printf("  settled after %.1f s: %s\n", waited,
         leaked(before, settled) ? "NOT back to the figures before (a leak, or still busy)"
                                 : "back to the figures before");
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = quickRun();
  int seconds = argc > 1 ? atoi(argv[1]) : quick ? 3 : 20;
  int httpClients = argc > 2 ? atoi(argv[2]) : quick ? 20 : 200;
  int uploaders = argc > 3 ? atoi(argv[3]) : quick ? 2 : 10;
  if (seconds <= 0 || httpClients < 0 || uploaders < 0) fail("usage: loadBench [seconds [httpClients [uploaders]]]");
  signal(SIGPIPE, SIG_IGN);
  // Writing must outlast the window; a disc holds about 700 MB.
  size_t files = static_cast<size_t>(kCdBytesPerSecond * (seconds + kBurnMarginSeconds) / kBurnFileBytes) + 1;
  if (files * kBurnFileBytes > 650 * 1000 * 1000) fail("a window of " + std::to_string(seconds) + " s needs more than a CD");

  BenchServer server;
  server.verify = true;
  std::string settings = "imageOnTheFly = on\nejectOnReservation = off\nejectOnDone = off\n"
                         "mkisofsPath = " VEL_BUILD_DIR "/tools/emulator/mkisofs-dummy\n"
                         "maxMBytesInSpoolDir = 20000\nmaxMBytesPerSession = 1000\n"
                         "maxOpenSessions = " + std::to_string(uploaders + 10) +
                         "\nmaxOpenConnections = " + std::to_string(uploaders + 10) + "\nremoveSessions = on\n";
  if (!server.start("loadBench", settings)) fail("the server did not start: " + server.output());
  writeStaticFiles(server);
  printf("load window %d s; burn of %zu MB (%zu files of 10 MB) at %dx; server in %s\n", seconds,
         files * kBurnFileBytes / 1000000, files, kBurnSpeed, server.dir().c_str());
  ProcessFigures before = idleFigures(server.pid());
  std::vector<long> buffers = {liveBuffers(server.port())};

  BurnFigures idleBurn = burnSession(*prepareBurn(server, files));
  removeDisc(server);
  buffers.push_back(liveBuffers(server.port()));
  LoadFigures idleLoad = runLoad(server, seconds, httpClients, uploaders);
  idleFigures(server.pid());
  buffers.push_back(liveBuffers(server.port()));

  auto burner = prepareBurn(server, files);
  LoadFigures load;
  std::thread loadThread([&] { load = runLoad(server, seconds, httpClients, uploaders); });
  BurnFigures loadedBurn = burnSession(*burner);
  loadThread.join();
  burner.reset();
  removeDisc(server);

  ProcessFigures after = processFigures(server.pid());
  double waited = 0;
  ProcessFigures settled = settledFigures(server.pid(), before, waited);
  buffers.push_back(liveBuffers(server.port()));
  printLoad(load, idleLoad, httpClients, uploaders);
  printBurn(loadedBurn, idleBurn, seconds);
  if (loadedBurn.seconds < seconds) printf("  (the burn ended before the load window closed)\n");
  printProcess(before, after, settled, waited, buffers);
  bool held = loadedBurn.ok && loadedBurn.verified && load.uploadErrors == 0 && load.served > 0 &&
              !leaked(before, settled) && settled.zombies == 0;
  return held ? 0 : 1;
}
