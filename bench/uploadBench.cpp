// Upload throughput of the command protocol: one large file and many
// small files sent with putFile over loopback to a Velserver started for
// the run, beside a raw baseline measured in the same run (the same bytes
// over a loopback socket into a file in the same directory). Prints MB/s
// for both and the ratio.
//
//   uploadBench [largeMB [smallFiles [smallKB]]]    defaults: 256 4096 8
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 65536;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "uploadBench: %s\n", what.c_str());
  exit(1);
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

int connectTo(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void sendAll(int s, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(s, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send failed");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Sends `size` bytes of `pattern` (repeated) in pieces of kPiece.
void sendBytes(int s, const std::vector<char>& pattern, size_t size) {
  while (size > 0) {
    size_t n = size < pattern.size() ? size : pattern.size();
    sendAll(s, pattern.data(), n);
    size -= n;
  }
}

class LineReader {
 public:
  explicit LineReader(int s) : s_(s) {}
  std::string line() {
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      char piece[4096];
      ssize_t n = read(s_, piece, sizeof piece);
      if (n <= 0) fail("server closed the connection");
      buffer_.append(piece, static_cast<size_t>(n));
    }
  }
  // The next final reply ("OK ..." or "ERR ...").
  std::string reply() {
    for (;;) {
      std::string text = line();
      if (text.rfind("OK ", 0) == 0 || text.rfind("ERR ", 0) == 0) return text;
    }
  }

 private:
  int s_;
  std::string buffer_;
};

struct Server {
  std::string dir;
  int port = 0;
  pid_t pid = -1;

  void start() {
    char pattern[] = "/tmp/velserver-uploadbench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
    dir = pattern;
    for (const char* sub : {"etc", "spool", "log", "home", "export", "default_files", "baseline"}) {
      mkdir((dir + "/" + sub).c_str(), 0755);
    }
    port = freePort();
    std::string config =
        "portNo = " + std::to_string(port) + "\nlogLevel = 1\nuser = root\ngroup = root\n" +
        "spoolDir = " + dir + "/spool\nlogDir = " + dir + "/log\nhomeDir = " + dir + "/home\n" +
        "exportDir = " + dir + "/export\ndefaultFilesDir = " + dir + "/default_files\n" +
        "simulation = on\ncdrecordPath = " VEL_BUILD_DIR "/tools/emulator/cdrecord\n"
        "setSchedulerPath = " VEL_BUILD_DIR "/tools/setScheduler/setScheduler\n"
        "verify = off\nDVDSupport = off\nmaxMBytesPerSession = 4000\n"
        "maxMBytesInSpoolDir = 16000\n";
    FILE* file = fopen((dir + "/etc/config").c_str(), "w");
    fputs(config.c_str(), file);
    fclose(file);
    fclose(fopen((dir + "/etc/accounts").c_str(), "w"));
    pid = fork();
    if (pid == 0) {
      setenv("VelserverConfig", (dir + "/etc/config").c_str(), 1);
      setenv("pidFile", (dir + "/pid").c_str(), 1);
      setenv("VEL_EMULATOR_DIR", (dir + "/emulator").c_str(), 1);
      int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execl(VEL_BINARY, VEL_BINARY, "--fg", "--stdout", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // A command connection after the greeting.
  int connect() {
    for (int i = 0; i < 200; i++) {
      int s = connectTo(port);
      if (s >= 0) {
        sendAll(s, "VelP\n", 5);
        LineReader reader(s);
        std::string greeting = reader.reply();
        if (greeting != "OK connected") fail("server answered: " + greeting);
        return s;
      }
      usleep(50000);
    }
    fail("server did not start (see " + dir + "/stdout)");
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) {
      std::string command = "rm -rf '" + dir + "'";
      if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
  }
};

// Waits until `directory` is empty: the server deletes a temporary session
// after its connection has gone, and that work must not overlap the next
// measurement.
void waitUntilEmpty(const std::string& directory) {
  for (int i = 0; i < 60000; i++) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) fail("cannot list " + directory);
    int entries = 0;
    while (struct dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) entries++;
    }
    closedir(dir);
    if (entries == 0) return;
    usleep(1000);
  }
  fail(directory + " was not emptied");
}

// The same bytes over a loopback socket into `directory`, written in
// whole kPiece pieces (less only at the end of a file): into one file, or
// with `fileEach` into one file per size with the mode and time set, as an
// upload must. Returns seconds.
double rawBaseline(const std::string& directory, const std::vector<size_t>& sizes,
                   const std::vector<char>& pattern, bool fileEach) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string root = directory + "/raw";
  mkdir(root.c_str(), 0700);
  Clock::time_point start = Clock::now();
  std::thread receiver([&] {
    int s = accept(listener, nullptr, nullptr);
    std::vector<char> piece(kPiece);
    int file = -1;
    for (size_t i = 0; i < sizes.size(); i++) {
      if (fileEach || file < 0) {
        std::string sub = root + "/d" + std::to_string(i / 256);
        if (i % 256 == 0) mkdir(sub.c_str(), 0700);
        std::string path = fileEach ? sub + "/f" + std::to_string(i) + ".bin" : root + "/one.bin";
        file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      }
      size_t left = sizes[i];
      while (left > 0) {
        // Whole pieces, as the server reads them before each write.
        ssize_t n = recv(s, piece.data(), left < piece.size() ? left : piece.size(), MSG_WAITALL);
        if (n <= 0) break;
        if (write(file, piece.data(), static_cast<size_t>(n)) != n) break;
        left -= static_cast<size_t>(n);
      }
      if (fileEach) {
        fchmod(file, 0644);
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        futimens(file, times);
        close(file);
      }
    }
    if (!fileEach) close(file);
    close(s);
  });
  int s = connectTo(ntohs(address.sin_port));
  for (size_t size : sizes) sendBytes(s, pattern, size);
  receiver.join();
  double elapsed = seconds(start);
  close(s);
  close(listener);
  std::string command = "rm -rf '" + root + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
  return elapsed;
}

// Each size as one putFile into a fresh session, waiting for each reply,
// or with `pipelined` sending on while a second thread reads the replies.
double upload(Server& server, const std::vector<size_t>& sizes, const std::vector<char>& pattern,
              int round, bool pipelined) {
  int s = server.connect();
  LineReader reader(s);
  std::string open = "newSession bench" + std::to_string(round) + "\n";
  sendAll(s, open.data(), open.size());
  if (reader.reply() != "OK ") fail("newSession failed");
  Clock::time_point start = Clock::now();
  std::thread replies;
  if (pipelined) {
    replies = std::thread([&] {
      for (size_t i = 0; i < sizes.size(); i++) {
        std::string reply = reader.reply();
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
    size_t first = sizes[i] < pattern.size() - static_cast<size_t>(n) ? sizes[i]
                                                                      : pattern.size() - n;
    std::vector<char> head(line, line + n);
    head.insert(head.end(), pattern.begin(), pattern.begin() + static_cast<long>(first));
    sendAll(s, head.data(), head.size());
    sendBytes(s, pattern, sizes[i] - first);
    if (pipelined) continue;
    std::string reply = reader.reply();
    if (reply != "OK file stored") fail("putFile answered: " + reply);
  }
  if (pipelined) replies.join();
  double elapsed = seconds(start);
  sendAll(s, "closeSession\nquit\n", 18);
  reader.reply();
  reader.reply();
  close(s);
  waitUntilEmpty(server.dir + "/spool");
  return elapsed;
}

void measure(Server& server, const char* name, const std::vector<size_t>& sizes,
             const std::vector<char>& pattern, int& round) {
  double megabytes = 0;
  for (size_t size : sizes) megabytes += static_cast<double>(size) / 1048576.0;
  double bestUpload = 1e9, bestPipelined = 1e9, bestRaw = 1e9, bestRawEach = 1e9;
  for (int i = 0; i < 3; i++) {
    bestRaw = std::min(bestRaw, rawBaseline(server.dir + "/spool", sizes, pattern, false));
    if (sizes.size() > 1) {
      bestRawEach = std::min(bestRawEach, rawBaseline(server.dir + "/spool", sizes, pattern, true));
    }
    bestUpload = std::min(bestUpload, upload(server, sizes, pattern, round++, false));
    if (sizes.size() > 1) {
      bestPipelined = std::min(bestPipelined, upload(server, sizes, pattern, round++, true));
    }
  }
  double uploadRate = megabytes / bestUpload;
  double rawRate = megabytes / bestRaw;
  printf("%-22s %7.1f MB  putFile %8.1f MB/s  raw %8.1f MB/s  ratio %5.1f %%\n", name, megabytes,
         uploadRate, rawRate, 100.0 * uploadRate / rawRate);
  if (sizes.size() > 1) {
    double eachRate = megabytes / bestRawEach;
    printf("%-22s %7s     raw, one file each %8.1f MB/s  ratio %5.1f %%   (%.0f us per putFile)\n",
           "", "", eachRate, 100.0 * uploadRate / eachRate,
           1e6 * bestUpload / static_cast<double>(sizes.size()));
    double pipelinedRate = megabytes / bestPipelined;
    printf("%-22s %7s     putFile pipelined %9.1f MB/s  ratio %5.1f %% of one file each\n", "",
           "", pipelinedRate, 100.0 * pipelinedRate / eachRate);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t largeMB = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
  size_t smallCount = argc > 2 ? strtoul(argv[2], nullptr, 10) : 4096;
  size_t smallKB = argc > 3 ? strtoul(argv[3], nullptr, 10) : 8;
  std::vector<char> pattern(kPiece);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i * 131 + 7);

  Server server;
  server.start();
  int round = 0;
  printf("best of 3 runs each; raw = the same bytes over loopback into one file of the spool\n"
         "directory; putFile waits for each reply\n");
  measure(server, ("1 file of " + std::to_string(largeMB) + " MB").c_str(),
          std::vector<size_t>{largeMB << 20}, pattern, round);
  measure(server,
          (std::to_string(smallCount) + " files of " + std::to_string(smallKB) + " KB").c_str(),
          std::vector<size_t>(smallCount, smallKB << 10), pattern, round);
  return 0;
}
