// Status page rate: wrk against "/status.html" on a Velserver started for
// the run, and against nginx serving a static file of the same size on the
// same machine in the same run; then both again while four command
// clients upload into the server. Prints each rate, its errors and the
// ratio server / nginx (goal: at least 0.5 with no errors).
//
// Both servers close the connection after every answer (the status page
// is HTTP/1.0 with "Connection: close"; nginx runs with keepalive_timeout
// 0), so both pay for a connection per request, and both write an access
// log line per request. Needs wrk and nginx on PATH (scripts/packages.txt).
//
// First 500 connections are opened in a row and each then asked for the
// page (the time the connects take shows whether the listen backlog
// holds them).
//
//   build/bench/webBench [seconds per run] [wrk connections]
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LoadSupport.h"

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

Rate runWrk(int port, int seconds, int connections) {
  std::string output;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status.html";
  if (runProgram({"wrk", "-t4", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s", url},
                 &output) != 0) {
    fail("wrk failed: " + output);
  }
  Rate rate;
  size_t at = output.find("Requests/sec:");
  if (at != std::string::npos) rate.perSecond = atof(output.c_str() + at + 13);
  rate.errors = sumAfter(output, "Socket errors:", "Socket errors: connect %ld, read %ld, write %ld, timeout %ld") +
                sumAfter(output, "Non-2xx or 3xx responses:", "Non-2xx or 3xx responses: %ld");
  return rate;
}

// nginx on `port` serving `root`, as a child process of this program.
class Nginx {
 public:
  Nginx(const std::string& dir, int port) {
    std::string conf = dir + "/nginx.conf";
    writeFile(conf, "worker_processes auto;\ndaemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                        "/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log " + dir +
                        "/access.log;\n  keepalive_timeout 0;\n  server {\n    listen 127.0.0.1:" +
                        std::to_string(port) + ";\n    root " + dir + "/root;\n  }\n}\n");
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ChildrenToStop::add(pid_);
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

void report(const char* label, const Rate& server, const Rate& nginx) {
  printf("%-28s Velserver %9.0f req/s (%ld errors)   nginx %9.0f req/s (%ld errors)   ratio %.2f\n", label,
         server.perSecond, server.errors, nginx.perSecond, nginx.errors,
         nginx.perSecond > 0 ? server.perSecond / nginx.perSecond : 0.0);
}

}  // namespace
}  // namespace vel::bench

int main(int argc, char** argv) {
  using namespace vel::bench;
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  int connections = argc > 2 ? atoi(argv[2]) : 50;
  signal(SIGPIPE, SIG_IGN);
  auto server = std::make_unique<BenchServer>();
  std::unique_ptr<Nginx> nginx;
  if (!server->start("webbench", "maxOpenConnections = 20\n")) fail("server did not start: " + server->output());
  std::string page = fetch(server->port(), "/status.html");
  size_t body = page.find("\r\n\r\n");
  if (page.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) fail("no status page: " + page);
  // nginx's workers run as an unprivileged user: its folder must be open
  // to them.
  std::string pattern = vel::test::makeTempDir("webbench-nginx-");
  if (pattern.empty()) fail("no folder for nginx");
  std::string root = pattern;
  chmod(root.c_str(), 0755);
  mkdir((root + "/root").c_str(), 0755);
  writeFile(root + "/root/status.html", page.substr(body + 4));
  int nginxPort = freePort();
  nginx = std::make_unique<Nginx>(root, nginxPort);
  for (int i = 0; i < 100 && fetch(nginxPort, "/status.html").empty(); i++) usleep(50000);
  printf("status page %zu bytes; wrk -t4 -c%d, %d s per run\n", page.size() - body - 4, connections, seconds);

  burst(server->port());
  Rate idleServer = runWrk(server->port(), seconds, connections);
  Rate idleNginx = runWrk(nginxPort, seconds, connections);
  report("idle:", idleServer, idleNginx);

  // Four command clients upload 16 MB files, a fresh session for each.
  Uploaders uploads(*server, 4, 16 << 20, 1);
  Rate busyServer = runWrk(server->port(), seconds, connections);
  Rate busyNginx = runWrk(nginxPort, seconds, connections);
  uploads.stop();
  if (uploads.errors() > 0) fail("upload answered: " + uploads.firstError());
  report("while 4 clients upload:", busyServer, busyNginx);
  printf("%-28s %.0f MB uploaded, %.0f MB/s\n", "", uploads.megabytes(), uploads.rate());
  nginx.reset();
  server.reset();
  std::string remove = "rm -rf '" + root + "'";
  if (system(remove.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
  return 0;
}
