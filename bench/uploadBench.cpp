// Upload throughput of the command protocol with 1, 4 and 16 clients at
// once: each client sends one large file, then many small files (waiting
// for each reply, and pipelined), with putFile over loopback into a
// session of its own on a Velserver started for the run. Baselines in the
// same rounds: for the large file the raw copy (the same bytes over a
// loopback socket into a file) in as many parallel streams, for the small
// files as many `tar c | socat | tar x` pipes of the same folder at once.
// Every figure is the median over the rounds, with the slowest and the
// fastest round in brackets; ratios are of medians.
//
//   uploadBench [largeMB [smallFiles [smallKB [rounds]]]]   defaults: 64 2000 8 3
//
// VEL_BENCH_SMOKE=1 runs tiny sizes (2 MB, 50 files of 8 KB) once, as a
// smoke test; VEL_BENCH_BASELINE_SERVER=path also measures that server
// build (an older one) in the same rounds and prints this build's figure
// as a ratio of it. Needs tar and socat.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "RawBaseline.h"

namespace {

using namespace vel::bench;

const char kSettings[] =
    "logLevel = 1\nmaxMBytesPerSession = 1000\nmaxMBytesInSpoolDir = 40000\n"
    "maxOpenConnections = 64\n";
const int kClientCounts[] = {1, 4, 16};

// The next final reply; the run ends when the server closes instead.
std::string replyOf(BenchClient& client) {
  std::string reply = client.reply();
  if (reply == BenchClient::kClosed) fail("server closed the connection");
  return reply;
}

// Sends each size as one putFile, waiting for each reply, or with
// `pipelined` sending on while a second thread reads the replies.
void sendFiles(BenchClient& client, int s, const std::vector<size_t>& sizes, const std::vector<char>& pattern,
               bool pipelined) {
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
    size_t first = std::min(sizes[i], pattern.size() - static_cast<size_t>(n));
    std::vector<char> head(line, line + n);
    head.insert(head.end(), pattern.begin(), pattern.begin() + static_cast<long>(first));
    sendOrFail(s, head.data(), head.size());
    sendBytes(s, pattern, sizes[i] - first);
    if (pipelined) continue;
    std::string reply = replyOf(client);
    if (reply != "OK file stored") fail("putFile answered: " + reply);
  }
  if (pipelined) replies.join();
}

// `clients` connections, each with a fresh session, send `sizes` at once.
// Seconds from the first byte sent to the last reply; the sessions are
// opened before and closed (and removed by the server) after.
double upload(BenchServer& server, int clients, const std::vector<size_t>& sizes,
              const std::vector<char>& pattern, int& round, bool pipelined) {
  std::vector<std::unique_ptr<BenchClient>> connections;
  std::vector<int> sockets;
  for (int i = 0; i < clients; i++) {
    int s = server.connect();
    if (s < 0) fail("no greeting from the server (see " + server.dir() + "/stdout)");
    connections.push_back(std::make_unique<BenchClient>(s));
    sockets.push_back(s);
    std::string open = "newSession bench" + std::to_string(round) + "-" + std::to_string(i) + "\n";
    sendOrFail(s, open.data(), open.size());
    if (replyOf(*connections.back()) != "OK ") fail("newSession failed");
  }
  round++;
  double seconds =
      inParallel(clients, [&](int i) { sendFiles(*connections[i], sockets[i], sizes, pattern, pipelined); });
  for (int i = 0; i < clients; i++) {
    sendOrFail(sockets[i], "closeSession\nquit\n", 18);
    replyOf(*connections[i]);
    replyOf(*connections[i]);
  }
  connections.clear();
  waitUntilEmpty(server.dir() + "/spool");
  return seconds;
}

// The servers measured: this build's and, when named, the one compared with.
struct Servers {
  BenchServer now;
  std::unique_ptr<BenchServer> before;
};

// One table row: the baseline and the upload(s), each over the rounds.
struct Row {
  std::string what;
  int clients;
  Rounds baseline, now, before;
};

void printRow(const Row& row, double megabytes, bool withBefore) {
  double total = megabytes * row.clients;
  printf("%-22s %3d  %s  %s  ratio %5.2f", row.what.c_str(), row.clients,
         row.baseline.rates(total, "MB/s").c_str(), row.now.rates(total, "MB/s").c_str(),
         row.baseline.median() / row.now.median());
  if (withBefore) {
    printf("  before %s  now/before %5.2f", row.before.rates(total, "MB/s").c_str(),
           row.before.median() / row.now.median());
  }
  printf("\n");
}

void runRounds(Servers& servers, int rounds, const std::vector<size_t>& large,
               const std::vector<size_t>& small, const std::string& tree, const std::vector<char>& pattern) {
  std::vector<Row> rows;
  for (int clients : kClientCounts) {
    rows.push_back({"large / raw streams", clients, {}, {}, {}});
    rows.push_back({"small / tar pipes", clients, {}, {}, {}});
    rows.push_back({"small pipelined / tar", clients, {}, {}, {}});
  }
  int round = 0;
  std::string spool = servers.now.dir() + "/spool";
  std::string scratch = servers.now.dir() + "/scratch";
  mkdir(scratch.c_str(), 0700);
  for (int r = 0; r < rounds; r++) {
    for (Row& row : rows) {
      bool isLarge = row.what.rfind("large", 0) == 0;
      bool pipelined = row.what.find("pipelined") != std::string::npos;
      row.baseline.add(isLarge ? rawBaselines(scratch, row.clients, large, pattern, false)
                               : tarPipes(tree, scratch, row.clients));
      const std::vector<size_t>& sizes = isLarge ? large : small;
      // The two builds take turns at going first, so that neither always
      // follows the baseline's writes.
      bool beforeFirst = servers.before && r % 2 == 1;
      if (beforeFirst) row.before.add(upload(*servers.before, row.clients, sizes, pattern, round, pipelined));
      row.now.add(upload(servers.now, row.clients, sizes, pattern, round, pipelined));
      if (servers.before && !beforeFirst) {
        row.before.add(upload(*servers.before, row.clients, sizes, pattern, round, pipelined));
      }
    }
    fprintf(stderr, "round %d of %d done\n", r + 1, rounds);
  }
  double largeMB = static_cast<double>(large[0]) / 1048576.0;
  double smallMB = 0;
  for (size_t size : small) smallMB += static_cast<double>(size) / 1048576.0;
  printf("%-22s %3s  %-30s  %-30s  %s\n", "", "clients", "baseline MB/s, median (min .. max)", "putFile MB/s",
         "baseline s / putFile s (medians)");
  for (const Row& row : rows) {
    printRow(row, row.what.rfind("large", 0) == 0 ? largeMB : smallMB, servers.before != nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = smokeRun();
  size_t largeMB = argc > 1 ? strtoul(argv[1], nullptr, 10) : smoke ? 2 : 64;
  size_t smallCount = argc > 2 ? strtoul(argv[2], nullptr, 10) : smoke ? 50 : 2000;
  size_t smallKB = argc > 3 ? strtoul(argv[3], nullptr, 10) : 8;
  int rounds = argc > 4 ? atoi(argv[4]) : smoke ? 1 : 3;
  if (largeMB == 0 || smallCount == 0 || smallKB == 0 || rounds <= 0) {
    fprintf(stderr, "usage: %s [largeMB [smallFiles [smallKB [rounds]]]]\n", argv[0]);
    return 2;
  }
  std::vector<char> pattern(kPiece);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i * 131 + 7);

  Servers servers;
  if (!servers.now.start("velserver-uploadbench", kSettings)) {
    fail("server did not start (see " + servers.now.dir() + "/stdout and stderr)");
  }
  if (const char* before = baselineServer()) {
    servers.before = std::make_unique<BenchServer>();
    servers.before->binary = before;
    if (!servers.before->start("velserver-uploadbench-before", kSettings)) {
      fail(std::string("the server ") + before + " did not start");
    }
  }
  std::vector<size_t> small(smallCount, smallKB << 10);
  std::string tree = makeSourceTree(servers.now.dir() + "/source", smallCount, smallKB << 10, pattern);
  printf(
      "uploadBench: %d round(s); each client: 1 file of %zu MB, then %zu files of %zu KB\n"
      "(putFile waiting for each reply, then pipelined); load: %s",
      rounds, largeMB, smallCount, smallKB, readFile("/proc/loadavg").c_str());
  runRounds(servers, rounds, std::vector<size_t>{largeMB << 20}, small, tree, pattern);
  return 0;
}
