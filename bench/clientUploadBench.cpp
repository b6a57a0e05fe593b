// Small-file upload through Velclient's own code with 1, 4, 8 and 16 clients
// at once: each client connects, logs in, opens a session, walks a folder
// of many small files (default 2,000 of 8 KB, 256 to a subfolder), sends
// them with the client's pipelined Uploader, closes the session and quits;
// all of that is timed. Baseline in the same rounds: as many
// `tar c | socat | tar x` pipes of the same folder over loopback at once.
// Every figure is the median over the rounds, with the slowest and the
// fastest round in brackets; ratios are of medians (above 1: faster than
// the pipes).
//
//   clientUploadBench [files [KB [window [rounds]]]]    defaults: 2000 8 256 3
//
// VEL_BENCH_SMOKE=1 runs 50 files once, as a smoke test;
// VEL_BENCH_BASELINE_SERVER=path also measures that server build (an
// older one) in the same rounds. Needs tar and socat.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ClientSession.h"
#include "Connection.h"
#include "RawBaseline.h"
#include "UploadPlan.h"
#include "Uploader.h"
#include "core/String.h"
#include "protocol/Accounts.h"

namespace {

using namespace vel::bench;
namespace client = vel::client;

const char kSettings[] =
    "logLevel = 1\nmaxMBytesPerSession = 1000\nmaxMBytesInSpoolDir = 40000\n"
    "maxOpenConnections = 64\n";
const int kClientCounts[] = {1, 4, 8, 16};

void require(client::Connection& connection, const std::string& line) {
  client::Reply reply = connection.command(line);
  if (!reply.ok) fail(line.substr(0, line.find(' ')) + " answered: " + reply.text);
}

// Logs in as Velclient does: the server takes a login only from a client
// that has said it speaks a protocol with accounts (older ones have none,
// and their login changes nothing).
void logIn(client::Connection& connection) {
  require(connection, "setProtocol " + std::to_string(client::kProtocolVersion));
  require(connection, "login bench pw");
}

// One client's whole upload of the tree into the session `name`.
void clientUpload(BenchServer& server, const std::string& tree, size_t window, const std::string& name) {
  client::Connection connection("127.0.0.1", server.port());
  logIn(connection);
  require(connection, "newSession " + name);
  std::vector<client::UploadItem> items = client::dataItems({tree + "/"}, nullptr);
  client::Uploader uploader(connection, client::NameEncoding::kUtf8, window);
  size_t failed = uploader.upload(items);
  if (failed > 0) fail(std::to_string(failed) + " files failed");
  require(connection, "closeSession");
  connection.command("quit");
}

// Deletes the session `name` through the protocol: a fresh session of the
// same name replaces it, and that one is empty.
void emptySession(BenchServer& server, const std::string& name) {
  client::Connection connection("127.0.0.1", server.port());
  logIn(connection);
  require(connection, "newSession " + name);
  require(connection, "closeSession");
  connection.command("quit");
}

// The sessions are deleted after the timed part, as the tar copies are:
// deleting is no part of an upload, and a spool that only grows would
// have the file system allocate fresh inode blocks for every round.
double clientsUpload(BenchServer& server, int clients, const std::string& tree, size_t window, int& round) {
  int r = round++;
  auto name = [r](int i) { return "client" + std::to_string(r) + "-" + std::to_string(i); };
  double seconds = inParallel(clients, [&](int i) { clientUpload(server, tree, window, name(i)); });
  inParallel(clients, [&](int i) { emptySession(server, name(i)); });
  return seconds;
}

void startServer(BenchServer& server, const char* name) {
  if (!server.start(name, kSettings)) fail(std::string(name) + ": the server did not start");
  std::unique_ptr<vel::String> password(vel::Accounts::encrypt("pw"));
  writeFile(server.dir() + "/etc/accounts",
            std::string("bench:") + password->c_str() + ":bench@example.org\n");
}

struct Row {
  int clients;
  Rounds tar, now, before;
};

}  // namespace

int main(int argc, char** argv) {
  bool smoke = smokeRun();
  size_t count = argc > 1 ? strtoul(argv[1], nullptr, 10) : smoke ? 50 : 2000;
  size_t kilobytes = argc > 2 ? strtoul(argv[2], nullptr, 10) : 8;
  size_t window = argc > 3 ? strtoul(argv[3], nullptr, 10) : client::Uploader::kDefaultWindow;
  int rounds = argc > 4 ? atoi(argv[4]) : smoke ? 1 : 3;
  if (count == 0 || kilobytes == 0 || window == 0 || rounds <= 0) {
    fprintf(stderr, "usage: %s [files [KB [window [rounds]]]]\n", argv[0]);
    return 2;
  }
  std::vector<char> pattern(kPiece);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i * 131 + 7);

  BenchServer now;
  startServer(now, "velserver-clientbench");
  std::unique_ptr<BenchServer> before;
  if (const char* binary = baselineServer()) {
    before = std::make_unique<BenchServer>();
    before->binary = binary;
    startServer(*before, "velserver-clientbench-before");
  }
  std::string tree = makeSourceTree(now.dir() + "/source", count, kilobytes << 10, pattern);
  std::string scratch = now.dir() + "/scratch";
  mkdir(scratch.c_str(), 0700);

  std::vector<Row> rows;
  for (int clients : kClientCounts) rows.push_back({clients, {}, {}, {}});
  int round = 0;
  for (int r = 0; r < rounds; r++) {
    for (Row& row : rows) {
      row.tar.add(tarPipes(tree, scratch, row.clients));
      // The two builds take turns at going first.
      bool beforeFirst = before && r % 2 == 1;
      if (beforeFirst) row.before.add(clientsUpload(*before, row.clients, tree, window, round));
      row.now.add(clientsUpload(now, row.clients, tree, window, round));
      if (before && !beforeFirst) row.before.add(clientsUpload(*before, row.clients, tree, window, round));
    }
    fprintf(stderr, "round %d of %d done\n", r + 1, rounds);
  }
  double megabytes = static_cast<double>(count * (kilobytes << 10)) / 1048576.0;
  printf("clientUploadBench: %d round(s); each client %zu files of %zu KB, window %zu; load: %s", rounds,
         count, kilobytes, window, readFile("/proc/loadavg").c_str());
  printf("timed: connect, login, newSession, folder walk, upload, closeSession; median (min .. max)\n");
  printf("%7s  %-30s  %-30s  %s\n", "clients", "tar pipes MB/s", "Velclient MB/s", "ratio of medians");
  for (const Row& row : rows) {
    double total = megabytes * row.clients;
    printf("%7d  %s  %s  ratio %5.2f", row.clients, row.tar.rates(total, "MB/s").c_str(),
           row.now.rates(total, "MB/s").c_str(), row.tar.median() / row.now.median());
    if (before) {
      printf("  before %s  now/before %5.2f", row.before.rates(total, "MB/s").c_str(),
             row.before.median() / row.now.median());
    }
    printf("\n");
  }
  return 0;
}
