// Rates of the pages for programs beside the status page, in the same run
// on the same server: wrk with the same connections against
// "/status.html" (the baseline), "/metrics" and "/status.json", the three
// one after the other in each round; prints min, median and max of each
// and each median's ratio to the page's (goal: at least 1.0, no errors).
// Needs wrk on PATH (scripts/packages.txt).
//
//   build/bench/machinePagesBench [seconds per run] [rounds] [wrk connections]
//   build/bench/machinePagesBench 1 1 4     (a smoke run)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace vel::bench {
namespace {

struct Run {
  double perSecond = 0;
  long errors = 0;
};

// The figure after `label` in wrk's report, 0 when it has none.
double figureAfter(const std::string& report, const char* label) {
  size_t at = report.find(label);
  return at == std::string::npos ? 0 : atof(report.c_str() + at + strlen(label));
}

// wrk against `path`; the port is a number and the paths are the fixed
// ones below, so the command line holds nothing from outside.
Run wrk(int port, const char* path, int seconds, int connections) {
  char command[256];
  snprintf(command, sizeof command, "wrk -t2 -c%d -d%ds http://127.0.0.1:%d%s 2>&1", connections, seconds,
           port, path);
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) fail("cannot run wrk");
  std::string report;
  char piece[4096];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, pipe)) > 0) report.append(piece, n);
  if (pclose(pipe) != 0) fail("wrk failed: " + report);
  Run run;
  run.perSecond = figureAfter(report, "Requests/sec:");
  run.errors = static_cast<long>(figureAfter(report, "Non-2xx or 3xx responses:"));
  size_t socketErrors = report.find("Socket errors:");
  if (socketErrors != std::string::npos) {
    long connect = 0, readErrors = 0, write = 0, timeout = 0;
    sscanf(report.c_str() + socketErrors, "Socket errors: connect %ld, read %ld, write %ld, timeout %ld",
           &connect, &readErrors, &write, &timeout);
    run.errors += connect + readErrors + write + timeout;
  }
  return run;
}

struct Series {
  const char* path = "";
  std::vector<double> rates;
  long errors = 0;
  double median() const {
    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

}  // namespace
}  // namespace vel::bench

int main(int argc, char** argv) {
  using namespace vel::bench;
  int seconds = argc > 1 ? atoi(argv[1]) : 5;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  int connections = argc > 3 ? atoi(argv[3]) : 50;
  if (seconds < 1 || rounds < 1 || connections < 1)
    fail("usage: machinePagesBench [seconds] [rounds] [connections]");
  signal(SIGPIPE, SIG_IGN);
  BenchServer server;
  if (!server.start("machinepages", "maxOpenConnections = 20\n"))
    fail("server did not start: " + server.output());
  std::vector<Series> series(3);
  series[0].path = "/status.html";
  series[1].path = "/metrics";
  series[2].path = "/status.json";
  printf("wrk -t2 -c%d, %d s per run, %d rounds\n", connections, seconds, rounds);
  for (int round = 0; round < rounds; round++) {
    for (Series& s : series) {
      Run run = wrk(server.port(), s.path, seconds, connections);
      s.rates.push_back(run.perSecond);
      s.errors += run.errors;
    }
  }
  double baseline = series[0].median();
  for (const Series& s : series) {
    printf("%-14s min %8.0f  median %8.0f  max %8.0f req/s  %ld errors  ratio to the page %.2f\n", s.path,
           *std::min_element(s.rates.begin(), s.rates.end()), s.median(),
           *std::max_element(s.rates.begin(), s.rates.end()), s.errors,
           baseline > 0 ? s.median() / baseline : 0.0);
  }
  return 0;
}
