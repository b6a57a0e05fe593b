// Page rates: wrk against a Velserver started for the run and against
// nginx serving files of the same sizes on the same machine in the same
// run, round after round, the two in turn, so both see the same load.
// For each of: keep-alive off (wrk sends "Connection: close"; nginx has
// keepalive_timeout 0) and on (nginx with its default of 1000 requests per
// connection, 5 s idle), 10, 50 and 500 connections, the status page, a
// static file of the same size, and /metrics when the server has it. Each
// line gives min, median and max over the rounds of both and the ratio of
// the medians; the goals (status page at 50 connections: 0.8 of nginx with
// keep-alive off, 0.5 with it on) are judged by the medians. Then the
// status page again while four command clients upload.
//
// Both servers write an access log line per request. Needs wrk and nginx
// on PATH (scripts/packages.txt).
//
// First 500 connections are opened in a row and each then asked for the
// page (the time the connects take shows whether the listen backlog
// holds them).
//
//   build/bench/webBench [seconds per run [rounds]]     defaults: 3 3
//   VEL_BENCH_QUICK=1 build/bench/webBench              one round of 1 s, 10 and 50 connections
//   VEL_BENCH_FOCUS=1 build/bench/webBench              the status page at 50 connections only
//
// VEL_BENCH_BASELINE_SERVER=path also measures that server build (an
// older one) in the same rounds, between this build and nginx, and gives
// this build's median as a ratio of its median as well.
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LoadSupport.h"
#include "RawBaseline.h"
#include "Spread.h"

namespace vel::bench {
namespace {

// One HTTP GET on a fresh connection: the whole answer ("" when none came).
std::string fetch(int port, const std::string& path) {
  return httpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 10000).text;
}

// Runs `words` with its standard output in `output`; the exit status.
int runProgram(const std::vector<std::string>& words, std::string* output) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], 1);
    close(ends[0]);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(ends[1]);
  char piece[4096];
  ssize_t n;
  while ((n = read(ends[0], piece, sizeof piece)) > 0) output->append(piece, static_cast<size_t>(n));
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Rate {
  double perSecond = 0;
  long errors = 0;
};

// The numbers wrk prints after `label`, read with `format`, summed.
long sumAfter(const std::string& text, const char* label, const char* format) {
  size_t at = text.find(label);
  if (at == std::string::npos) return 0;
  long values[4] = {0, 0, 0, 0};
  sscanf(text.c_str() + at, format, &values[0], &values[1], &values[2], &values[3]);
  return values[0] + values[1] + values[2] + values[3];
}

Rate runWrk(int port, const std::string& path, int seconds, int connections, bool keepAlive) {
  std::string output;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::vector<std::string> words = {"wrk", "-t4", "-c" + std::to_string(connections),
                                    "-d" + std::to_string(seconds) + "s"};
  if (!keepAlive) {
    words.push_back("-H");
    words.push_back("Connection: close");
  }
  words.push_back(url);
  if (runProgram(words, &output) != 0) fail("wrk failed: " + output);
  Rate rate;
  size_t at = output.find("Requests/sec:");
  if (at != std::string::npos) rate.perSecond = atof(output.c_str() + at + 13);
  rate.errors = sumAfter(output, "Socket errors:", "Socket errors: connect %ld, read %ld, write %ld, timeout %ld") +
                sumAfter(output, "Non-2xx or 3xx responses:", "Non-2xx or 3xx responses: %ld");
  return rate;
}

// `path` as one quoted word of nginx's configuration (blanks, quotes and
// semicolons stay part of it).
std::string nginxWord(const std::string& path) {
  std::string word = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') word += '\\';
    word += c;
  }
  return word + "\"";
}

// nginx serving `root`, as a child process of this program: on `closing`
// it closes after every answer, on `keeping` it keeps connections as it
// does by default.
class Nginx {
 public:
  Nginx(const std::string& dir, int closing, int keeping) {
    std::string conf = dir + "/nginx.conf";
    std::string root = "    root " + nginxWord(dir + "/root") + ";\n";
    writeFile(conf, "worker_processes auto;\ndaemon off;\npid " + nginxWord(dir + "/nginx.pid") +
                        ";\nerror_log " + nginxWord(dir + "/error.log") +
                        ";\nevents { worker_connections 4096; }\nhttp {\n  access_log " +
                        nginxWord(dir + "/access.log") +
                        ";\n  server {\n    listen 127.0.0.1:" + std::to_string(closing) +
                        ";\n    keepalive_timeout 0;\n" + root + "  }\n  server {\n    listen 127.0.0.1:" +
                        std::to_string(keeping) + ";\n    keepalive_timeout 5s;\n" + root + "  }\n}\n");
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ChildrenToStop::add(pid_);
  }
  // How many worker processes it runs (its children).
  int workers() const {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (struct dirent* entry = readdir(proc)) {
      std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
      size_t end = stat.rfind(')');
      int parent = 0;
      if (end != std::string::npos && sscanf(stat.c_str() + end + 1, " %*c %d", &parent) == 1 && parent == pid_)
        count++;
    }
    closedir(proc);
    return count;
  }
  ~Nginx() {
    if (pid_ > 0) {
      ChildrenToStop::remove(pid_);
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// 500 connections opened in a row, then a request on each: how long the
// connects took (a listen backlog that overflows makes them wait for the
// peer's retries, a second and more each) and how many were answered.
void burst(int port) {
  constexpr int kConnections = 500;
  std::vector<int> sockets;
  auto start = Clock::now();
  for (int i = 0; i < kConnections; i++) sockets.push_back(connectTo(port));
  double connected = secondsSince(start);
  int answered = 0;
  for (int s : sockets) {
    if (s < 0) continue;
    std::string request = "GET /status.html HTTP/1.0\r\n\r\n";
    sendAll(s, request.data(), request.size());
  }
  for (int s : sockets) {
    if (s < 0) continue;
    char piece[16];
    if (read(s, piece, sizeof piece) > 0 && strncmp(piece, "HTTP/1.0 200", 12) == 0) answered++;
    close(s);
  }
  printf("%-28s %d connections opened in %.3f s, %d answered in %.3f s\n", "burst:", kConnections, connected, answered,
         secondsSince(start));
}

// The machine's load averages, as /proc/loadavg gives them.
std::string loadAverages() {
  std::string text = readFile("/proc/loadavg");
  size_t third = 0;
  for (int i = 0; i < 3 && third != std::string::npos; i++) third = text.find(' ', third + 1);
  return third == std::string::npos ? text : text.substr(0, third);
}

// The processors this program and its children may run on.
int usableProcessors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// The rates of both over the rounds, with the ratio of the medians.
struct Comparison {
  std::vector<double> server;
  std::vector<double> before;  // the baseline server build, when one is measured
  std::vector<double> nginx;
  long errors = 0;
  long beforeErrors = 0;
  long nginxErrors = 0;

  static double ratioOf(const std::vector<double>& measured, const std::vector<double>& base) {
    double median = spreadOf(base).median;
    return median > 0 ? spreadOf(measured).median / median : 0.0;
  }
  double ratio() const { return ratioOf(server, nginx); }
};

void report(const std::string& label, const Comparison& c) {
  printf("%-34s Velserver %s req/s (%ld errors)\n", label.c_str(),
         spreadText(spreadOf(c.server), "%7.0f").c_str(), c.errors);
  if (!c.before.empty()) {
    printf("%-34s before    %s req/s (%ld errors)   ratio of medians %.2f, before/nginx %.2f\n", "",
           spreadText(spreadOf(c.before), "%7.0f").c_str(), c.beforeErrors,
           Comparison::ratioOf(c.server, c.before), Comparison::ratioOf(c.before, c.nginx));
  }
  printf("%-34s nginx     %s req/s (%ld errors)   ratio of medians %.2f\n", "",
         spreadText(spreadOf(c.nginx), "%7.0f").c_str(), c.nginxErrors, c.ratio());
  fflush(stdout);
}

// One thing to ask for: its path on each server.
struct Target {
  std::string name;
  std::string serverPath;
  std::string nginxPath;
};

struct Ports {
  int server;
  int before;  // 0: no baseline server
  int nginxClosing;
  int nginxKeeping;
};

Comparison compare(const Ports& ports, const Target& target, int seconds, int rounds, int connections,
                   bool keepAlive) {
  Comparison c;
  for (int round = 0; round < rounds; round++) {
    Rate server = runWrk(ports.server, target.serverPath, seconds, connections, keepAlive);
    if (ports.before > 0) {
      Rate before = runWrk(ports.before, target.serverPath, seconds, connections, keepAlive);
      c.before.push_back(before.perSecond);
      c.beforeErrors += before.errors;
    }
    Rate nginx = runWrk(keepAlive ? ports.nginxKeeping : ports.nginxClosing, target.nginxPath, seconds,
                        connections, keepAlive);
    c.server.push_back(server.perSecond);
    c.nginx.push_back(nginx.perSecond);
    c.errors += server.errors;
    c.nginxErrors += nginx.errors;
  }
  return c;
}

// The body of a 200 answer for `path`, or "" when there is none.
std::string bodyOf(int port, const std::string& path) {
  std::string answer = fetch(port, path);
  size_t body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) return "";
  return answer.substr(body + 4);
}

}  // namespace
}  // namespace vel::bench

int main(int argc, char** argv) {
  using namespace vel::bench;
  bool quick = quickRun();
  const char* focusSetting = getenv("VEL_BENCH_FOCUS");
  bool focus = focusSetting != nullptr && focusSetting[0] != '\0' && focusSetting[0] != '0';
  int seconds = argc > 1 ? atoi(argv[1]) : quick ? 1 : 3;
  int rounds = argc > 2 ? atoi(argv[2]) : quick ? 1 : 3;
  std::vector<int> connectionCounts = focus   ? std::vector<int>{50}
                                      : quick ? std::vector<int>{10, 50}
                                              : std::vector<int>{10, 50, 500};
  signal(SIGPIPE, SIG_IGN);
  auto server = std::make_unique<BenchServer>();
  std::unique_ptr<Nginx> nginx;
  if (!server->start("webbench", "maxOpenConnections = 20\n")) fail("server did not start: " + server->output());
  std::unique_ptr<BenchServer> before;
  if (const char* binary = baselineServer()) {
    before = std::make_unique<BenchServer>();
    before->binary = binary;
    if (!before->start("webbench-before", "maxOpenConnections = 20\n"))
      fail("baseline server did not start: " + before->output());
  }
  std::string page = bodyOf(server->port(), "/status.html");
  if (page.empty()) fail("no status page");
  // A static file of the page's size in the server's configuration
  // directory (not a page: served as it is).
  writeFile(server->dir() + "/etc/static.txt", std::string(page.size(), 's'));
  // nginx's workers run as an unprivileged user: its folder must be open
  // to them.
  std::string pattern = vel::test::makeTempDir("webbench-nginx-");
  if (pattern.empty()) fail("no folder for nginx");
  std::string root = pattern;
  chmod(root.c_str(), 0755);
  mkdir((root + "/root").c_str(), 0755);
  writeFile(root + "/root/status.html", page);
  writeFile(root + "/root/static.txt", std::string(page.size(), 's'));
  std::vector<Target> targets = {{"status page", "/status.html", "/status.html"}};
  if (!focus) targets.push_back({"static file", "/static.txt", "/static.txt"});
  if (before != nullptr) writeFile(before->dir() + "/etc/static.txt", std::string(page.size(), 's'));
  std::string metrics = focus ? "" : bodyOf(server->port(), "/metrics");
  if (!metrics.empty()) {
    writeFile(root + "/root/metrics.txt", metrics);
    targets.push_back({"/metrics", "/metrics", "/metrics.txt"});
  }
  Ports ports{server->port(), before != nullptr ? before->port() : 0, freePort(), freePort()};
  nginx = std::make_unique<Nginx>(root, ports.nginxClosing, ports.nginxKeeping);
  for (int i = 0; i < 100 && fetch(ports.nginxClosing, "/status.html").empty(); i++) usleep(50000);
  printf("status page %zu bytes%s; wrk -t4, %d s per run, %d rounds, min/median/max over the rounds\n",
         page.size(), metrics.empty() ? " (no /metrics)" : "", seconds, rounds);
  printf("%d processors usable, nginx with %d workers; load average %s\n", usableProcessors(), nginx->workers(),
         loadAverages().c_str());

  if (!focus) burst(server->port());
  double closingRatio = 0, keepingRatio = 0;
  for (bool keepAlive : {false, true}) {
    for (int connections : connectionCounts) {
      for (const Target& target : targets) {
        Comparison c = compare(ports, target, seconds, rounds, connections, keepAlive);
        std::string label = target.name + ", keep-alive " + (keepAlive ? "on" : "off") + ", -c" +
                            std::to_string(connections) + ":";
        report(label, c);
        if (connections == 50 && target.serverPath == "/status.html")
          (keepAlive ? keepingRatio : closingRatio) = c.ratio();
      }
    }
  }

  if (!focus) {
    // Four command clients upload 16 MB files, a fresh session for each.
    Uploaders uploads(*server, 4, 16 << 20, 1);
    Ports alone = ports;
    alone.before = 0;
    Comparison busy = compare(alone, targets[0], seconds, rounds, 50, false);
    uploads.stop();
    if (uploads.errors() > 0) fail("upload answered: " + uploads.firstError());
    report("status page while 4 clients upload:", busy);
    printf("%-34s %.0f MB uploaded, %.0f MB/s\n", "", uploads.megabytes(), uploads.rate());
  }
  printf("load average at the end %s\n", loadAverages().c_str());
  printf(
      "status page at -c50, ratio of medians: keep-alive off %.2f (goal >= 0.80), on %.2f (goal >= 0.50)\n",
      closingRatio, keepingRatio);
  nginx.reset();
  before.reset();
  server.reset();
  removeOrWarn(root);
  return 0;
}
